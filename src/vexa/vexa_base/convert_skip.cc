// The debug conversion skip: with the switch on, a load reuses the base-optimised model
// and the reference data an earlier run left in the check folder.
#include <filesystem>
#include <string>

#include "vexa/import_verifier/load_check.h"
#include "vexa/import_verifier/value_file.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

bool VEXABase::_debug_convert_skip(const std::string& model_path, const std::vector<Shape>& input_size_list) {
  TraceScope scope;
  if (!debug_convert_skip) return false;
  std::error_code ec;
  for (std::string_view name : {kCheckBaseOptimize, kCheckOnnxInputs, kCheckOriOutputs}) {
    if (!std::filesystem::exists(check_file(name), ec)) {
      check = true;
      return false;
    }
  }
  ori_model_path = std::filesystem::absolute(model_path, ec).lexically_normal().generic_string();
  onnx::ModelProto model = read_onnx_model(check_file(kCheckBaseOptimize));
  if (!input_size_list.empty()) {
    // Channels last -> channels first: the last dimension moves to the third place from
    // the end.
    std::vector<Shape> sizes = input_size_list;
    for (Shape& s : sizes) {
      if (s.empty()) fail(logged, "An entry of input_size_list without dimensions cannot be reordered!");
      const int64_t last = s.back();
      s.pop_back();
      const auto pos = s.size() >= 2 ? s.end() - 2 : s.begin();
      s.insert(pos, last);
    }
    _create_ir_and_inputs_meta(std::move(model), {}, sizes);
  } else {
    _create_ir_and_inputs_meta(std::move(model));
  }
  input_feed = array_map_of(load_value_file(check_file(kCheckOnnxInputs)), kCheckOnnxInputs);
  ori_outputs = array_list_of(load_value_file(check_file(kCheckOriOutputs)), kCheckOriOutputs);
  if (std::filesystem::exists(check_file(kCheckOriInputs), ec))
    ori_inputs = array_map_of(load_value_file(check_file(kCheckOriInputs)), kCheckOriInputs);
  if (std::filesystem::exists(check_file(kCheckQatInf), ec)) {
    const Value q = load_value_file(check_file(kCheckQatInf));
    if (!q.is_map()) fail(logged, "The {} does not hold a map!", kCheckQatInf);
    qat_inf.clear();
    for (const auto& [name, rec] : q.as_map()) {
      if (!rec.is_map()) fail(logged, "The {} holds no record for '{}'!", kCheckQatInf, name);
      qat_inf.insert_or_assign(name, rec.as_map());
    }
  }
  return true;
}

}  // namespace vexa
