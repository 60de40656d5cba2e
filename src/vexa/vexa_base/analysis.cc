// The engine's accuracy analysis: the checks of the call, the board dump for a target, and
// the simulator's per-layer comparison with its report.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "support/interrupt.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/core_helpers/engine_access.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

namespace {

using platform_detail::lower;

bool truthy(const std::optional<std::string>& s) { return s && !s->empty(); }

// The user's inputs as the simulator takes them: arrays and file paths by input position.
InputList simulator_inputs(const List& inputs) {
  // No entry is skipped: each one is appended or refused, so `out` keeps the length and the
  // positions of `inputs`, and the position is what ties an entry to its model input.
  InputList out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Value& v = inputs[i];
    if (v.is_array())
      out.emplace_back(v.as_array());
    else if (v.is_text())
      out.emplace_back(v.as_text());
    else
      fail(logged, "Invalid inputs[{}]={}!", i, repr(v));
  }
  return out;
}

}  // namespace

int VEXABase::accuracy_analysis(const Value& inputs, const std::optional<std::string>& output_dir,
                                std::optional<std::string> target, const std::optional<std::string>& device_id) {
  // Ctrl-C stops the analysis between its layers and within one, as it stops a build.
  const InterruptScope stop([this] { temp_dir.reset(); });
  return error_catch([&] { return accuracy_analysis_impl(inputs, output_dir, std::move(target), device_id); });
}

// Refusals take two forms: a logged error with -1, or fail(), which leaves through the error_catch
// of accuracy_analysis. With a target the board dump runs first and the simulator's comparison
// then gets the same target; without one only the simulator runs.
int VEXABase::accuracy_analysis_impl(const Value& inputs, const std::optional<std::string>& output_dir,
                                     std::optional<std::string> target, const std::optional<std::string>& device_id) {
  TraceScope scope;
  if (!inputs.is_list() || inputs.as_list().empty()) {
    VEXALog::e("Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']", false);
    return -1;
  }
  std::error_code ec;
  // The error_code overload of exists() does not throw, so a path that can't be examined counts as
  // no device model. The general message follows only if report_temp_dir_gone() returned false.
  if (!ir || !check_vexa_path || !std::filesystem::exists(*check_vexa_path, ec)) {
    if (report_temp_dir_gone()) return -1;
    VEXALog::e("Please load & build model first!", false);
    return -1;
  }
  // An empty text counts as unset for both values. This has to come before the dump below, which
  // dereferences output_dir.
  if (truthy(target) && !truthy(output_dir)) {
    VEXALog::e("Please set output_dir!", false);
    return -1;
  }
  // Only the exact value "1" lifts the demand for a target on a QAT model. getenv gives null for
  // an unset variable, hence the pointer test before the comparison.
  const char* full = std::getenv("FULL_MODEL_TEST");
  if (!(full && std::string_view(full) == "1") && !target && ir->qat) {
    VEXALog::e("The QAT model need set 'target'!", false);
    return -1;
  }
  if (truthy(target) && lower(*target) == "qz0100")
    fail(logged, "The {} does not support accuracy_analysis with NPU by toolkit!", *target);

  const List& input_list = inputs.as_list();
  // One entry per model input: an entry more would be left out without a word.
  if (const std::vector<std::string> model_inputs = described_inputs(inputs_meta);
      !model_inputs.empty() && input_list.size() != model_inputs.size())
    fail(logged,
         "accuracy_analysis: the inputs hold {} entries, but the model has {} input(s) {}: one array or file per input "
         "is expected!{}",
         input_list.size(), model_inputs.size(), model_inputs,
         dropped_inputs_note(input_list.size(), model_inputs.size()));
  // A colour picture for a one-channel input is taken as grey, as the calibration takes it.
  if (const std::vector<std::string> names = described_inputs(inputs_meta); !names.empty())
    for (size_t i = 0; i < input_list.size() && i < names.size(); ++i)
      if (input_list[i].is_text() &&
          picture_channels(inputs_meta.at("attrs").as_map().at(names[i]).as_map()) == std::optional<int64_t>(1) &&
          colour_picture(input_list[i].as_text()))
        VEXALog::w(grey_picture_note(input_list[i].as_text(), names[i]));
  const std::optional<int64_t> dynamic_idx = _get_dynamic_idx(input_list);
  if (target) {
    set_vexa_model(*this, *check_vexa_path);
    // Lower case from here on: the lookup, the dump and the simulator all get this spelling, so
    // the case the user typed does not matter.
    target = lower(*target);
    if (!support_soc_npu_target().contains(*target)) {
      VEXALog::e(fmt::format("Not support target = {}!", *target), false);
      return -1;
    }
    _runtime_dump(input_list, *output_dir, *target, device_id, dynamic_idx);
  }

  Simulator simulator(*this, {.init_ori_sess = true, .out_dir = output_dir, .board_names = limit_name_map(*ir)});
  check_interrupt();
  simulator.accuracy_analysis(simulator_inputs(input_list), target, dynamic_idx);
  return 0;
}

namespace {

// One array per graph output, named by `what` in the refusals.
std::vector<Array> output_arrays(const Value& v, const std::vector<std::string>& outputs, std::string_view what) {
  if (!v.is_list())
    fail(logged, "compare_outputs: {} must be a list of arrays, one per model output {}, not {}!", what, outputs,
         repr(v));
  const List& list = v.as_list();
  // Equal counts are what lets compare_outputs use one index for the output names, the outputs and
  // the references.
  if (list.size() != outputs.size())
    fail(logged, "compare_outputs: {} holds {} arrays, but the model has {} output(s) {}!", what, list.size(),
         outputs.size(), outputs);
  std::vector<Array> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_array()) fail(logged, "compare_outputs: {}[{}] is no array but {}!", what, i, repr(list[i]));
    out.push_back(list[i].as_array());
  }
  return out;
}

}  // namespace

std::optional<std::vector<OutputFigure>> VEXABase::compare_outputs(const Value& outputs, const Value& reference) {
  return error_catch([&]() -> std::optional<std::vector<OutputFigure>> {
    TraceScope scope;
    if (!ir || !check_vexa_path) {
      VEXALog::e("Please load & build model first!", false);
      return std::nullopt;
    }
    const std::vector<Array> got = output_arrays(outputs, ir->outputs, "outputs");
    const std::vector<Array> ref = output_arrays(reference, ir->outputs, "reference");
    // Element counts are compared, not shapes: a {1, 10} output passes against a {10} reference,
    // since both hold 10 values.
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].size() != ref[i].size())
        fail(logged, "compare_outputs: the output '{}' holds {} values, its reference {}: they can't be compared!",
             ir->outputs[i], got[i].size(), ref[i].size());
    // A model of several shape sets: the one set whose outputs have these sizes.
    std::optional<int64_t> set;
    int64_t fitting = 0;
    // With n_dynamic at 0 or 1 the body never runs, `fitting` stays 0 and no set is passed on.
    for (int64_t k = 0; k < ir->n_dynamic && ir->n_dynamic > 1; ++k) {
      bool fits = true;
      for (size_t i = 0; i < got.size() && fits; ++i) {
        const std::optional<Shape> shape = set_sizes(*ir, ir->outputs[i], k);
        // An output without a known shape in set k rules that set out. Testing `got` is enough,
        // since the references were just found to have the same sizes.
        fits = shape && shape_size(*shape) == got[i].size();
      }
      if (fits) set = k, ++fitting;
    }
    // `set` holds the last fit, so it counts only if it was the sole one. With one output of {1,
    // 10} in set 0 and {2, 10} in set 1, 20 values pick set 1; had set 1 been {10, 1}, 10 values
    // would fit both and no set would be given.
    if (fitting != 1) set.reset();
    // The reference goes before the outputs here, the reverse of this method's own parameters;
    // both are vectors of Array, so a swap would compile unnoticed.
    return OutputJudge(*ir).judge(ir->outputs, ref, got, set);
  });
}

}  // namespace vexa
