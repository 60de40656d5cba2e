// The PyTorch load check: the TorchScript module run in a PyTorch child process beside the
// converted graph, on the same check inputs.
#include <string>

#include "evaluator/ir/ir_session.h"
#include "platform/torch2onnx/torch2onnx.h"
#include "support/format.h"
#include "vexa/host_package/host_package.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa {

// Built from ROOT_DIR() at each call. No code here tests that the directory exists.
std::string torch_scripts_dir() { return ROOT_DIR() + "/base/convertor/torch2onnx"; }

// Logs the child's text line by line. Empty lines are dropped and the last line needs no newline:
// "a\n\nb" logs "a", skips the empty stretch at index 2, then logs "b" and stops with start past
// the end.
void log_child_output(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) VEXALog::d(text.substr(start, end - start));
    start = end + 1;
  }
}

TorchCheckResult torch_check(IRGraph& ir, const TorchModel& torch_model, const Map& inputs_meta,
                             const QuantTab& qat_inf, const std::string& dir) {
  VEXALog::d("torch check ...");
  TorchCheckResult r;
  std::tie(r.onnx_inputs, r.ori_inputs) = check_inputs(inputs_meta);
  std::vector<Array> torch_inputs;
  // Only the arrays go to the child, so their order in onnx_inputs decides which argument each
  // becomes. They are copies; onnx_inputs itself is used again below for the session and the saved
  // files.
  for (const auto& [name, a] : r.onnx_inputs) torch_inputs.push_back(a.copy());

  const torch2onnx::ForwardReport rep =
      torch2onnx::forward(torch_model.scripts_dir, torch_model.path, torch_model.quantized_engine, torch_inputs);
  // Logged before the error is tested, so what the child printed ahead of a failure still reaches
  // the log. The traceback goes there too, while the raised message carries just the brief.
  log_child_output(rep.log);
  if (rep.error) {
    log_child_output(rep.error->traceback);
    fail("The PyTorch check of '{}' failed: {}", torch_model.path, rep.error->brief);
  }
  // Scale and zero point travel with each flattened output, so that a quint8 output is
  // dequantised with its own parameters.
  std::vector<QuantizedTensor> quantized;
  bool any_quantized = false;
  // One entry per output in both lists, so that index k means the same output in each.
  for (const torch2onnx::ForwardOutput& o : rep.outputs) {
    r.outputs.push_back(o.array);
    any_quantized = any_quantized || o.quant.has_value();
    quantized.push_back(o.quant ? QuantizedTensor{o.array, o.quant->first, o.quant->second} : QuantizedTensor{o.array});
  }

  const Session sess(ir);
  const std::vector<Array> onnx_outputs = sess.run(r.onnx_inputs);
  const std::vector<std::string> names = session_output_names(sess, r.outputs.size(), "PyTorch model");
  // The quantised list is handed over when at least one output carries a scale and zero point;
  // plain outputs in it then hold just their array.
  r.check_flag = print_check_results("torch", names, optional_arrays(r.outputs), optional_arrays(onnx_outputs),
                                     any_quantized ? std::optional(quantized) : std::nullopt);
  VEXALog::d("");
  _save_inputs_and_outputs(r.onnx_inputs, r.outputs, r.ori_inputs, qat_inf, dir);
  return r;
}

}  // namespace vexa
