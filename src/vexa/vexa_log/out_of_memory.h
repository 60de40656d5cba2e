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
  std::string work;           // "a float build", "a w8a8 build", "the load"
  uint64_t weight_bytes = 0;  // the model's weights
  double times = 0;           // what the work takes at most, in multiples of the weights
  bool calibrates = false;    // it runs calibration samples
};

class MemoryNeedScope {
 public:
  explicit MemoryNeedScope(MemoryNeed need);
  ~MemoryNeedScope();
  MemoryNeedScope(const MemoryNeedScope&) = delete;
  MemoryNeedScope& operator=(const MemoryNeedScope&) = delete;

  const MemoryNeed& need() const { return need_; }
  uint64_t resident_before() const { return before_; }

 private:
  MemoryNeed need_;
  uint64_t before_;
  MemoryNeedScope* outer_;
  int uncaught_at_open_;
};

// "Out of memory while <step>: ...": the innermost step of `frames` (outermost first) that the
// report knows, else the engine call `call`; what the process holds, has held and what the
// machine has left; and what may be done: fewer calibration samples at once in calibration,
// else the memory the work takes (of the innermost MemoryNeedScope on this thread).
// `detail`: where within the step, when the failure says so ("Node 'conv1' (Conv): out of memory").
std::string out_of_memory_text(const std::vector<TraceFrame>& frames, std::string_view call,
                               std::string_view detail = {});

}  // namespace vexa
