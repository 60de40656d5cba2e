// Loops split across the cores: one process-wide pool of worker threads, started on the
// first loop worth sharing. The evaluator's kernels and the quantiser's reductions call
// parallel_for (or hand kPool to the array maths); nested calls (from inside a chunk) run
// serially, and so does a call made while another thread's loop holds the pool, or one made
// in a forked child (whose copy of the pool has no threads).
//
// The kernel libraries underneath (BLAS, oneDNN) run single-threaded inside the chunks:
// this pool is the only one that puts threads on the cores.
#pragma once

#include <cstdint>
#include <functional>

#include "support/loops.h"

namespace vexa {

// Threads that work on one loop, the caller included (at least 1; 1 inside a CallerOnly).
int64_t parallel_threads();
// Caps the threads of later loops at n (at least 1, at most the cores the process may use).
void parallel_set_threads(int64_t n);

// Runs fn(begin, end) over chunks covering [0, n): at most four per thread, each of at least
// `grain` items; a loop of fewer than two grains runs on the caller alone. Chunks are handed
// out one by one to whichever thread asks first (the caller takes them too), so a worker
// that starts late never holds the loop up. The exception of the first chunk (in index
// order) that throws is rethrown here once every chunk has ended, whichever thread ends
// first: a loop that stops at its first bad item fails alike at every thread count.
//
// The chunks' bounds move with the thread count (a loop run on the caller alone is one
// chunk): a value that fn computes must not depend on where its chunk begins or ends.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// While one lives, the loops of the thread that made it run on that thread alone and
// parallel_threads() says 1 there: for work too small to wake the pool for (the plans a
// kernel makes there are its one-thread plans).
class CallerOnly {
 public:
  CallerOnly();
  ~CallerOnly();
  CallerOnly(const CallerOnly&) = delete;
  CallerOnly& operator=(const CallerOnly&) = delete;

 private:
  bool was_;
};

// The support library's loops (broadcasting driver, element maps, array maths) on the pool.
inline constexpr LoopRunner kPool{&parallel_for};

}  // namespace vexa
