// Loading a Darknet model: the path checks, the conversion of the configuration and its
// weights, ONNX shape inference and model check, IR creation and the Darknet load check.
#include <filesystem>
#include <string>

#include "platform/yolo2onnx/onnx_util.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

int VEXABase::load_darknet(const Value& darknet_model, const Value& darknet_weight) {
  return error_catch([&] { return load_darknet_impl(darknet_model, darknet_weight); });
}

// Both files are required: a weight argument of none is not text and fails like a missing file.
// The paths are checked before the debug skip, so they must be valid even when the conversion is
// skipped.
int VEXABase::load_darknet_impl(const Value& darknet_model, const Value& darknet_weight) {
  TraceScope scope;
  _renew_released_for_load();
  std::error_code ec;
  if (!darknet_model.is_text() || !std::filesystem::exists(darknet_model.as_text(), ec))
    fail(logged, "Model file {:s} not exists!", darknet_model);
  const std::string cfg = darknet_model.as_text();
  // The comparison is case-sensitive, so "net.CFG" is refused.
  if (!cfg.ends_with(".cfg"))
    fail(logged, "The extension of '{}' is not '.cfg', please check if the model is correct!", path_basename(cfg));
  if (const std::string why = file_refusal(cfg, "the model"); !why.empty()) fail(logged, "{}", why);
  if (!darknet_weight.is_text() || !std::filesystem::exists(darknet_weight.as_text(), ec))
    fail(logged, "Weight file {:s} not exists!", darknet_weight);
  const std::string weights = darknet_weight.as_text();
  if (const std::string why = file_refusal(weights, "the weight file"); !why.empty()) fail(logged, "{}", why);

  if (_debug_convert_skip(cfg)) return 0;

  const yolo2onnx::LayerConfigs layer_configs = yolo2onnx::DarkNetParser().parse_cfg_file(cfg);
  // The builder is kept beyond the build because has_custom_node is read from it further down.
  yolo2onnx::GraphBuilderONNX builder;
  onnx::ModelProto model = builder.build_onnx_graph(layer_configs, weights);
  // The input check and the guarded model check both come before shape inference, so a model they
  // refuse never reaches it.
  check_inference_input(model);
  guarded_onnx_check_model(model, fmt::format("converted from '{}'", cfg));
  std::string error;
  if (!onnx_infer_shapes(model, &error)) fail("ONNX shape inference fails on the converted Darknet model: {}", error);
  // Models with custom nodes skip this checker, but they have already passed the guarded check and
  // shape inference above.
  if (!builder.has_custom_node) run_checker(model);
  const std::string tmp = temp_dir->path() + "/tmp.onnx";
  // IR creation works on the model read back from this file, not on the one in memory, so the
  // write must come first.
  write_file_atomic(tmp, model.SerializeAsString());
  // The source is recorded only once conversion and checks have succeeded; a failure above leaves
  // before these lines.
  ori_model_path = absolute_normal_path(cfg);
  add_source_file("the model file", cfg);
  add_source_file("the weight file", weights);
  _create_ir_and_inputs_meta(read_onnx_model(tmp));

  if (check) {
    // The check gets the original configuration and weights beside the new IR, not the temporary
    // ONNX file. Its inputs and outputs then become the engine's feed and reference outputs; with
    // check off, neither is set here.
    CheckResult r = darknet_check(*ir, cfg, weights, inputs_meta, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
  }
  return 0;
}

}  // namespace vexa
