#include "vexa/vexa_log/out_of_memory.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "support/memory_info.h"

namespace vexa {

namespace {

thread_local MemoryNeedScope* t_need = nullptr;
// The need of the innermost scope that a failure unwound, and what the process held before it.
struct Unwound {
  MemoryNeed need;
  uint64_t before = 0;
};
thread_local std::optional<Unwound> t_unwound;

// The steps a report names, by the function whose frame runs them, each said as what it does:
// the optimizer's stages run in every build, whatever a setting asks of the features that
// share their names.
struct Step {
  std::string_view function;
  std::string_view text;
  bool calibration = false;
  std::string_view without_calibration = {};  // the text where the work calibrates nothing
};
constexpr Step kSteps[] = {
    {"load_onnx", "loading the model"},
    {"_create_ir_and_inputs_meta", "reading the model's graph and weights"},
    {"load_vexa", "loading the device model"},
    {"build", "building"},
    {"base_optimize", "optimising the graph (its base passes)"},
    {"fold_constant", "folding the graph's constants"},
    {"correct_ops", "correcting the graph's operators"},
    {"fuse_ops", "rewriting the graph"},
    {"sparsifier", "working out the value ranges of the graph's channels (a step of every build)"},
    {"pruner", "pruning channels (the 'pruner' setting)"},
    {"_quantize", "calibrating the quantisation over the dataset", true, "setting the layers' number formats"},
    {"hybrid_quantization_step1", "running the first hybrid quantisation step", true},
    {"hybrid_quantization_step2", "running the second hybrid quantisation step", true},
    {"_generate_vexa", "writing the compiler's input"},
    {"compile_vexa", "compiling the device model"},
    {"export_vexa", "exporting the device model"},
    {"init_runtime", "starting the runtime"},
    {"inference", "running the inference"},
    {"accuracy_analysis", "analysing the accuracy", true},
};

// "3072 MiB", "9.4 GiB", "512 KiB".
std::string mib(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 16.0 * 1073741824.0) return fmt::format("{:.1f} GiB", b / 1073741824.0);
  if (b >= 1048576.0) return fmt::format("{:.0f} MiB", b / 1048576.0);
  return fmt::format("{:.0f} KiB", std::ceil(b / 1024.0));
}

}  // namespace

MemoryNeedScope::MemoryNeedScope(MemoryNeed need)
    : need_(std::move(need)),
      before_(memory_info().resident),
      outer_(t_need),
      uncaught_at_open_(std::uncaught_exceptions()) {
  t_need = this;
  t_unwound.reset();
}

MemoryNeedScope::~MemoryNeedScope() {
  t_need = outer_;
  if (std::uncaught_exceptions() > uncaught_at_open_ && !t_unwound) t_unwound = Unwound{need_, before_};
}

std::string out_of_memory_text(const std::vector<TraceFrame>& frames, std::string_view call, std::string_view detail) {
  const Step* step = nullptr;
  for (const TraceFrame& f : frames)
    for (const Step& s : kSteps)
      if (f.function == s.function) step = &s;  // the innermost known frame wins
  if (!step)
    for (const Step& s : kSteps)
      if (s.function == call) step = &s;
  const MemoryNeed* need = t_need ? &t_need->need() : t_unwound ? &t_unwound->need : nullptr;
  const uint64_t before = t_need ? t_need->resident_before() : t_unwound ? t_unwound->before : 0;
  const bool calibrating = step && step->calibration && (!need || need->calibrates);
  const std::string what = !step ? fmt::format("'{}'", call)
                           : step->calibration && !calibrating && !step->without_calibration.empty()
                               ? std::string(step->without_calibration)
                               : std::string(step->text);

  const MemoryInfo m = memory_info();
  std::string text =
      fmt::format("Out of memory while {}{}: an allocation failed with the process holding {} ({} at the most)", what,
                  detail.empty() ? std::string() : fmt::format(" ({})", detail), mib(m.resident), mib(m.peak));
  text += m.available ? fmt::format(" and {} more available on the machine.", mib(*m.available)) : ".";
  if (calibrating)
    text +=
        " Calibration holds the model's values for the samples it runs at once: give fewer calibration samples "
        "(lines of the dataset file) or smaller batches in the dataset's files.";
  if (need && need->weight_bytes > 0 && need->times > 0) {
    std::string work = need->work;
    if (!work.empty()) work[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(work[0])));
    const auto takes = static_cast<uint64_t>(std::ceil(static_cast<double>(need->weight_bytes) * need->times));
    text += fmt::format(
        " {} of this model takes up to about {} ({:g} times its {} of weights) beside the {} the process held "
        "before it: free that much memory, or run it on a machine that has it.",
        work, mib(takes), need->times, mib(need->weight_bytes), mib(before));
  } else {
    text += " Free memory, or run it on a machine that has more.";
  }
  t_unwound.reset();
  return text;
}

}  // namespace vexa
