// Loops split across the cores: one process-wide pool of worker threads, created on first
// use. Kernels call parallel_for; nested calls (from inside a chunk) run serially, and a
// call made while another thread holds the pool runs serially on the caller.
#pragma once

#include <cstdint>
#include <functional>

namespace vexa::session {

// Threads that work on one loop, the caller included (at least 1).
int64_t parallel_threads();
// Caps the threads of later loops at n (at least 1, at most the cores the process may use).
void parallel_set_threads(int64_t n);

// Runs fn(begin, end) over chunks covering [0, n); every chunk but the last holds at
// least `grain` items. The first exception thrown by a chunk is rethrown here once every
// chunk has ended.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// Items per chunk so that a chunk does about `work_per_chunk` units when one item costs
// `cost_per_item` units (at least 1).
inline int64_t grain_for(int64_t cost_per_item, int64_t work_per_chunk = 32768) {
  return cost_per_item <= 0 ? work_per_chunk : (work_per_chunk + cost_per_item - 1) / cost_per_item;
}

}  // namespace vexa::session
