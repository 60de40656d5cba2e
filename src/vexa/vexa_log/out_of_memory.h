// The report of an allocation that failed: the step it failed in, the memory the process held
// and a way out, in place of a bare std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/vexa_log/trace.h"

namespace vexa {

// What a call asks of memory, for the report of its failure: set for the length of the call
// (the innermost one on the thread counts; one that a failure unwinds is kept for its report).
struct MemoryNeed {
  std::string work;             // "a float build", "a w8a8 build", "the load"
  uint64_t weight_bytes = 0;    // the model's weights
  double times = 0;             // what the work takes at most, in multiples of the weights
  bool calibrates = false;      // it runs calibration samples
  bool weights_held = false;    // the process holds the weights before the work (a build, not a load)
  int64_t samples_at_once = 0;  // calibration samples whose values the work holds at once (note_samples_at_once)
};

class MemoryNeedScope {
 public:
  explicit MemoryNeedScope(MemoryNeed need);
  ~MemoryNeedScope();
  MemoryNeedScope(const MemoryNeedScope&) = delete;
  MemoryNeedScope& operator=(const MemoryNeedScope&) = delete;

  const MemoryNeed& need() const { return need_; }
  MemoryNeed& need() { return need_; }
  uint64_t resident_before() const { return before_; }
  uint64_t mapped_before() const { return mapped_before_; }

 private:
  MemoryNeed need_;
  uint64_t before_;
  uint64_t mapped_before_;  // the address space the process had mapped
  MemoryNeedScope* outer_;
  int uncaught_at_open_;
};

// Notes on the innermost MemoryNeedScope of this thread (none: nothing) that the work holds
// the values of `n` calibration samples at once from here on.
void note_samples_at_once(int64_t n);

// "Out of memory while <step>: ...": the innermost step of `frames` (outermost first) that the
// report knows, else the engine call `call`; what the process holds and has held; what ran
// out (the process's address-space limit, its control group's memory limit or the machine's
// memory: the one that leaves it the least room) with its figures; and what may be done, only
// where the figures show it helps: fewer calibration samples where calibration held several
// at once, the memory the work takes (of the innermost MemoryNeedScope on this thread) where
// that is more than the process reached, else room beyond the bound that ran out.
// `detail`: where within the step, when the failure says so ("Node 'conv1' (Conv): out of memory").
std::string out_of_memory_text(const std::vector<TraceFrame>& frames, std::string_view call,
                               std::string_view detail = {});

}  // namespace vexa
