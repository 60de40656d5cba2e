// Loading a TensorFlow Lite model: the version check, the path checks, the model opened in
// the Lite interpreter for its input and output names and the opset (a failure there warns
// and answers -1), the conversion, IR creation and the Lite load check.
#include <filesystem>
#include <string>

#include "platform/frameworks/frameworks.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

// Turns a .tflite file into the engine's graph, with load_tflite wrapping the working method in
// error_catch. The interpreter pass fills the conversion request and may raise ir_opset, so it has
// to run before the converter. The converted ONNX model is checked before the IR is created from
// it. With check set, tflite_check then supplies the engine's reference inputs and outputs.
int VEXABase::load_tflite(const Value& tflite_model, const Value& input_is_nchw) {
  return error_catch([&] { return load_tflite_impl(tflite_model, input_is_nchw); });
}

// A failed TensorFlow check or interpreter pass answers -1 here; an exception from the conversion
// or a later step is not caught and passes to load_tflite's error_catch.
int VEXABase::load_tflite_impl(const Value& tflite_model, const Value& input_is_nchw_arg) {
  TraceScope scope;
  _renew_released_for_load();
  std::string tf_version, import_error;
  if (tf_ver_check_impl(Value(true), &tf_version, &import_error) != 0) {
    VEXALog::e(tensorflow_missing("load_tflite", import_error,
                                  "python3 -m tf2onnx.convert --tflite model.tflite --output model.onnx"),
               false);
    return -1;
  }
  const std::string path = checked_model_path(tflite_model, "Model file {} not exists!", ".tflite");
  const bool input_is_nchw = input_is_nchw_arg.truthy();
  if (_debug_convert_skip(path)) return 0;

  ori_model_path = absolute_normal_path(path);
  add_source_file("the model file", path);
  frameworks::TfliteConvert req;
  {
    TraceScope region("inspection");
    try {
      // Owned by the try block, so the interpreter is gone before the converter is called on the
      // same path.
      std::unique_ptr<frameworks::LiteInterpreter> interpreter = frameworks::seams().open_lite_interpreter(path, false);
      for (const frameworks::TensorDetail& d : interpreter->get_input_details()) req.input_names.push_back(d.name);
      for (const frameworks::TensorDetail& d : interpreter->get_output_details()) req.output_names.push_back(d.name);
      // Per-axis quantisation needs opset 13.
      if (ir_opset < 13)
        for (const frameworks::TensorDetail& d : interpreter->get_tensor_details())
          if (d.quantization_parameters && d.quantization_parameters->first.size() > 1) {
            // One such tensor settles it for the whole model: 12 becomes 13, and the raised value
            // stays in the engine after this load.
            ir_opset = 13;
            break;
          }
    } catch (const std::exception& ex) {
      const std::string trace = format_trace(take_trace(region), ex);
      warn_tf_load_failure("tflite", path, tf_version, trace);
      return -1;
    }
  }
  req.tflite_path = path;
  // Caps the request alone: an ir_opset of 19 asks the converter for 18 and itself stays 19.
  req.opset = std::min<int64_t>(ir_opset, 18);
  req.dequantize = false;
  // Lists every input or none; the same condition is passed to _create_ir_and_inputs_meta below,
  // and the two must agree.
  if (!input_is_nchw) req.inputs_as_nchw = req.input_names;
  onnx::ModelProto model = frameworks::seams().convert_tflite(req);
  guarded_onnx_check_model(model, fmt::format("converted from '{}'", path));
  _create_ir_and_inputs_meta(std::move(model), {}, {}, false, false, std::nullopt, !input_is_nchw);

  if (check) {
    TfliteCheckResult r = tflite_check(*ir, path, inputs_meta, qat_inf, false, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = reference_arrays(r.outputs);
    ori_inputs = std::move(r.ori_inputs);
  }
  return 0;
}

}  // namespace vexa
