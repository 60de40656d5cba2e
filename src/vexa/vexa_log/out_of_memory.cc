/*
 * Turns a failed allocation into a message that names the step, the bound that was reached and a
 * remedy. Scopes opened around heavy work form a per-thread stack through t_need and measure the
 * process before the work starts. When an exception unwinds a scope, its destructor copies the
 * figures into t_unwound, because the report may be written after the scope is gone.
 * out_of_memory_text reads an open scope first and that record second, measures memory again, and
 * clears the record. Both variables are thread-local, so the report must be built on the thread
 * that failed.
 */
#include "vexa/vexa_log/out_of_memory.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "support/memory_info.h"

namespace vexa {

namespace {

// Borrowed, not owned: it points at a scope object living elsewhere, so scopes must close in
// reverse order of opening, on the thread that opened them.
thread_local MemoryNeedScope* t_need = nullptr;
// The need of the innermost scope that a failure unwound, and what the process held before it.
struct Unwound {
  MemoryNeed need;
  uint64_t before = 0;
  uint64_t mapped_before = 0;
};
thread_local std::optional<Unwound> t_unwound;

// The steps a report names, by the function whose frame runs them, each said as what it does:
// the optimizer's stages run in every build, whatever a setting asks of the features that
// share their names.
struct Step {
  // Compared for equality with TraceFrame::function, so a function renamed without its entry here
  // silently drops out, and the report names an outer step or the call instead.
  std::string_view function;
  std::string_view text;
  // Marks a step that may calibrate; a need whose `calibrates` is false overrules it.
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
  // Tenths of a GiB appear only from 16 GiB up: 20 GiB gives "20.0 GiB", while 3 GiB gives "3072
  // MiB".
  if (b >= 16.0 * 1073741824.0) return fmt::format("{:.1f} GiB", b / 1073741824.0);
  if (b >= 1048576.0) return fmt::format("{:.0f} MiB", b / 1048576.0);
  // Rounded up, so that a single byte reads "1 KiB" and only zero reads "0 KiB".
  return fmt::format("{:.0f} KiB", std::ceil(b / 1024.0));
}

}  // namespace

MemoryNeedScope::MemoryNeedScope(MemoryNeed need)
    : need_(std::move(need)), outer_(t_need), uncaught_at_open_(std::uncaught_exceptions()) {
  // Measured before the work runs: the report adds the work's own demand to these figures.
  const MemoryInfo m = memory_info();
  before_ = m.resident;
  mapped_before_ = m.address_space;
  t_need = this;
  // Drops the record of an earlier failure that was handled without a report, which would
  // otherwise keep this scope's own failure from being recorded.
  t_unwound.reset();
}

MemoryNeedScope::~MemoryNeedScope() {
  t_need = outer_;
  // Comparing with the count at opening tells a failure of this scope from an exception already in
  // flight when it was opened. Inner scopes are destroyed first, so the test for an empty record
  // keeps the innermost need and outer scopes leave it alone.
  if (std::uncaught_exceptions() > uncaught_at_open_ && !t_unwound) t_unwound = Unwound{need_, before_, mapped_before_};
}

void note_samples_at_once(int64_t n) {
  if (t_need) t_need->need().samples_at_once = n;
}

std::string out_of_memory_text(const std::vector<TraceFrame>& frames, std::string_view call, std::string_view detail) {
  const Step* step = nullptr;
  for (const TraceFrame& f : frames)
    for (const Step& s : kSteps)
      if (f.function == s.function) step = &s;  // the innermost known frame wins
  // No frame matched, so the name of the engine call gets its chance; if that is unknown too, the
  // message quotes it as it stands.
  if (!step)
    for (const Step& s : kSteps)
      if (s.function == call) step = &s;
  // May stay null when no scope was opened; the figures below are then 0 and the advice falls back
  // to its general form.
  const MemoryNeed* need = t_need ? &t_need->need() : t_unwound ? &t_unwound->need : nullptr;
  const uint64_t before = t_need ? t_need->resident_before() : t_unwound ? t_unwound->before : 0;
  const uint64_t mapped_before = t_need ? t_need->mapped_before() : t_unwound ? t_unwound->mapped_before : 0;
  // Without a need the step's own flag decides. With one, both must agree: `_quantize` under a
  // need that does not calibrate is reported as "setting the layers' number formats".
  const bool calibrating = step && step->calibration && (!need || need->calibrates);
  const std::string what = !step ? fmt::format("'{}'", call)
                           : step->calibration && !calibrating && !step->without_calibration.empty()
                               ? std::string(step->without_calibration)
                               : std::string(step->text);

  // These are the figures at the time of the report, when unwinding may already have released
  // memory. The remedies below are therefore compared with the peak, not with what is held now.
  const MemoryInfo m = memory_info();
  const MemoryBound bound = reached_bound(m);
  std::string text =
      fmt::format("Out of memory while {}{}: an allocation failed with the process holding {} ({} at the most)", what,
                  detail.empty() ? std::string() : fmt::format(" ({})", detail), mib(m.resident), mib(m.peak));
  const std::string machine = m.available ? fmt::format("the machine has {} more available", mib(*m.available))
                                          : std::string("the machine does not tell what it has left");
  // The limits are dereferenced unchecked here and below, so reached_bound must name a bound only
  // where memory_info has filled in its limit.
  switch (bound) {
    case MemoryBound::address_space:
      text += fmt::format(
          ", at its address-space limit of {} (RLIMIT_AS, as `ulimit -v` sets it): it had {} of address space mapped "
          "({} at the most), while {}.",
          mib(*m.address_limit), mib(m.address_space), mib(m.address_peak), machine);
      break;
    case MemoryBound::group:
      text += fmt::format(", at the memory limit of {} of its control group '{}', which holds {}, while {}.",
                          mib(*m.group_limit), m.group, mib(m.group_usage), machine);
      break;
    case MemoryBound::machine:
      text += m.available ? fmt::format(" and {} more available on the machine.", mib(*m.available)) : ".";
      break;
  }
  // Fewer samples take less only where calibration held several at once.
  if (calibrating && need && need->samples_at_once > 1)
    text += fmt::format(
        " Calibration held the values of {} samples at once here: a dataset of fewer samples (lines of the dataset "
        "file), or of smaller batches in its files, takes less.",
        need->samples_at_once);
  // What the work takes: the process as it was before it, less the weights it held then, and
  // its multiple of the weights (with the mappings beyond the memory held, in address space).
  std::optional<uint64_t> takes;
  std::string work;
  // Without a weight size or a multiple there is nothing to estimate from, and `takes` stays
  // empty.
  if (need && need->weight_bytes > 0 && need->times > 0) {
    // The multiple already covers the weights, so those held beforehand are taken off to avoid
    // counting them twice. With 1500 MiB before, 1000 MiB of weights and a multiple of 3, the
    // estimate is 1500 - 1000 + 3000 = 3500 MiB. The min keeps the unsigned subtraction from
    // wrapping when less was resident than the weights' size.
    const uint64_t held = need->weights_held ? std::min(before, need->weight_bytes) : 0;
    takes = before - held + static_cast<uint64_t>(std::ceil(static_cast<double>(need->weight_bytes) * need->times));
    work = need->work;
    if (!work.empty()) work[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(work[0])));
  }
  // Dereferences `need`, so call it only where `takes` is set, which implies a need.
  const auto of_weights = [&] {
    return fmt::format("{:g} times its {} of weights", need->times, mib(need->weight_bytes));
  };
  switch (bound) {
    case MemoryBound::address_space: {
      // Adds what was mapped but not resident before the work, since the limit counts mappings.
      // The comparison guards the unsigned subtraction. The `ulimit -v` figure below is in KiB and
      // rounded up, so that it never falls short of `space`.
      const uint64_t space = takes ? *takes + (mapped_before > before ? mapped_before - before : 0) : 0;
      // A figure within the limit that failed, or below what the process reached, is no way out.
      if (takes && space > *m.address_limit && *takes > m.peak)
        text += fmt::format(
            " {} of this model takes about {} of address space here ({}, with what the process held and mapped "
            "before it): raise the limit to that or more (`ulimit -v {}`), or lift it.",
            work, mib(space), of_weights(), (space + 1023) / 1024);
      else
        text += fmt::format(" Raise the limit above its {} (`ulimit -v`), or lift it.", mib(*m.address_limit));
      break;
    }
    case MemoryBound::group:
      // An estimate is offered only if it exceeds both the peak and the limit; a smaller one would
      // suggest a limit that has already proved too low.
      if (takes && *takes > m.peak && *takes > *m.group_limit)
        text += fmt::format(
            " {} of this model takes about {} here ({}, with what the process held before it): raise the group's "
            "limit to that or more, or run it outside the group.",
            work, mib(*takes), of_weights());
      else
        text += fmt::format(" Raise the group's limit above its {}, or run it outside the group.", mib(*m.group_limit));
      break;
    case MemoryBound::machine:
      // There is no configured limit to compare with here, so the peak alone decides whether the
      // estimate tells the user anything.
      if (takes && *takes > m.peak)
        text += fmt::format(
            " {} of this model takes about {} in all ({}, with what the process held before it): free memory for "
            "it, or run it on a machine that has it.",
            work, mib(*takes), of_weights());
      else
        text += " Free memory, or run it on a machine that has more.";
      break;
  }
  // The record serves one report; left in place, it could lend its figures to a later, unrelated
  // failure on this thread.
  t_unwound.reset();
  return text;
}

}  // namespace vexa
