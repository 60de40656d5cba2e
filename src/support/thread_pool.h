// Loops split across the cores: one process-wide pool of worker threads, started on the
// first loop worth sharing. The evaluator's kernels and the quantiser's reductions call
// parallel_for (or hand kPool to the array maths); nested calls (from inside a chunk) run
// serially, and so does a call made while another thread's loop holds the pool, or one made
// in a forked child (whose copy of the pool has no threads).
//
// The kernel libraries underneath (BLAS, oneDNN) run single-threaded inside the chunks:
// this pool is the only one that puts threads on the cores. A library of the package that
// links this code too (the runtime and compiler libraries) takes the loading library's pool
// (PoolHooks), so that a process has one pool whatever it loads.
//
// Its threads: OMP_NUM_THREADS where it names a count (its first level), as the OpenMP
// runtimes beside the toolkit read it, within the cores the process may run on; each worker
// has a stack of kWorkerStack (the system's default under AddressSanitizer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/loops.h"

namespace vexa {

// A worker's stack: its deepest frames are a kernel's chunk and a call into oneDNN or BLAS
// (tens of kilobytes).
inline constexpr size_t kWorkerStack = size_t{2} << 20;

// The threads a loop takes when nothing caps them: OMP_NUM_THREADS's count (`omp`, its first
// level where it lists several), within `cores`; `cores` where it names none.
int64_t default_threads(const char* omp, int64_t cores);

// Runs `fn` before this copy's pool starts its first worker (at once where it has started one):
// a library underneath whose own threads would compete with the pool's ends them there.
void at_pool_start(void (*fn)());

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

// A pool in a form that crosses the boundary between two libraries that each link this code:
// the loader hands its own (pool_hooks) to the library it opened, through that library's
// entry point kTakePoolEntry, and the library's loops run there from then on.
struct PoolHooks {
  uint32_t size;  // sizeof(PoolHooks): a taker refuses another layout
  int64_t (*threads)();
  void (*set_threads)(int64_t n);
  void (*run)(int64_t n, int64_t grain, void (*fn)(const void* context, int64_t begin, int64_t end),
              const void* context);
};
const PoolHooks& pool_hooks();
// This copy's loops run on `other` from now on (none: on its own pool; its own: no change).
void take_pool(const PoolHooks* other);

// The entry point of a library of the package that takes its loader's pool; a library without
// it keeps its own threads.
inline constexpr const char* kTakePoolEntry = "vexa_take_thread_pool";
using TakePoolFn = void(const PoolHooks*);
// Hands this copy's pool to the library `handle` (from dlopen) where it has the entry point.
void share_pool_with(void* handle);

}  // namespace vexa

extern "C" {
// The entry point kTakePoolEntry: the runtime's and compiler's libraries list it among their exports.
__attribute__((visibility("default"))) void vexa_take_thread_pool(const vexa::PoolHooks* hooks);
}
