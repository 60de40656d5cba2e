// Loading an MXNet model: the path and shape checks, the conversion of the symbol and
// params files into the temporary directory, IR creation and the MXNet load check.
#include <filesystem>
#include <string>

#include "platform/frameworks/frameworks.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

int VEXABase::load_mxnet(const Value& symbol, const Value& params, const Value& input_size_list) {
  return error_catch([&] { return load_mxnet_impl(symbol, params, input_size_list); });
}

int VEXABase::load_mxnet_impl(const Value& symbol_arg, const Value& params_arg, const Value& input_size_list) {
  TraceScope scope;
  _renew_released_for_load();
  const std::string symbol = checked_model_path(symbol_arg, "Model file {} not exists!", ".json");
  std::error_code ec;
  if (!params_arg.is_text() || !std::filesystem::exists(params_arg.as_text(), ec))
    fail(logged, "Params file {:s} not exists!", params_arg);
  const std::string params = params_arg.as_text();
  if (const std::string why = file_refusal(params, "the params file"); !why.empty()) fail(logged, "{}", why);
  if (input_size_list.is_none()) fail(logged, "input_size_list should not be empty.");

  // Each entry becomes the tuple of its elements; an entry that is no sequence of integers
  // ends the load.
  std::vector<Shape> shapes;
  if (!input_size_list.is_list() && !input_size_list.is_tuple())
    fail("input_size_list {} is no sequence of shapes!", input_size_list);
  for (const Value& e : input_size_list.is_list() ? input_size_list.as_list() : input_size_list.as_tuple()) {
    if (!e.is_list() && !e.is_tuple()) fail("The entry {} of input_size_list is no sequence!", e);
    Shape s;
    for (const Value& d : e.is_list() ? e.as_list() : e.as_tuple()) {
      if (!d.is_int()) fail("The entry {} of input_size_list holds {}, no integer!", e, d);
      s.push_back(d.as_int());
    }
    shapes.push_back(std::move(s));
  }
  const std::string tmp = temp_dir->path() + "/" + "tmp.onnx";
  ori_model_path = symbol;
  add_source_file("the model file", symbol);
  add_source_file("the params file", params);
  frameworks::seams().mxnet_export_model(symbol, params, shapes, DType::float32, tmp);
  _create_ir_and_inputs_meta(read_onnx_model(tmp));

  if (check) {
    CheckResult r = mxnet_check(*ir, symbol, params, inputs_meta, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
  }
  return 0;
}

}  // namespace vexa
