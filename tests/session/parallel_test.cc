// The parallel loop: coverage, chunking, nesting, errors, concurrent callers, fork children,
// and the BLAS library holding no threads of its own.
#include <cblas.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "evaluator/nn_common.h"
#include "evaluator/parallel.h"
#include "support/error.h"

namespace vexa::session {
namespace {

struct Chunks {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::set<std::thread::id> threads;
  void add(int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(mu);
    ranges.emplace_back(b, e);
    threads.insert(std::this_thread::get_id());
  }
};

TEST(Parallel, CoversEveryIndexOnceInChunksOfAtLeastTheGrain) {
  for (const auto& [n, grain] :
       std::vector<std::pair<int64_t, int64_t>>{{100003, 1000}, {7, 1}, {1999, 1000}, {5, 3}}) {
    SCOPED_TRACE(std::to_string(n) + " by " + std::to_string(grain));
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    Chunks c;
    parallel_for(n, grain, [&](int64_t b, int64_t e) {
      c.add(b, e);
      for (int64_t i = b; i < e; ++i) ++hits[static_cast<size_t>(i)];
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
    const int64_t expected = n < 2 * grain ? 1 : std::min(n / grain, 4 * parallel_threads());
    EXPECT_EQ(static_cast<int64_t>(c.ranges.size()), parallel_threads() > 1 ? expected : 1);
    if (c.ranges.size() > 1) {
      for (const auto& [b, e] : c.ranges) EXPECT_GE(e - b, grain);
    }
  }
  parallel_for(0, 1, [](int64_t, int64_t) { FAIL() << "no chunk for an empty loop"; });
}

// Loops of a few chunks back to back, some empty: a worker that arrives late for one loop
// takes the next one's chunks or none, so every loop still runs each chunk exactly once.
TEST(Parallel, BackToBackLoopsRunEveryChunkOnce) {
  std::vector<std::atomic<int>> hits(64);
  for (int rep = 0; rep < 20000; ++rep) {
    const int64_t n = 2 + rep % 63;
    for (int64_t i = 0; i < n; ++i) hits[static_cast<size_t>(i)] = 0;
    parallel_for(n, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) ++hits[static_cast<size_t>(i)];
    });
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "loop " << rep << " index " << i;
  }
}

TEST(Parallel, NestedLoopsRunOnTheCallingThreadAndErrorsComeBack) {
  const int64_t n = 64;
  std::vector<std::atomic<int>> hits(static_cast<size_t>(n * n));
  parallel_for(n, 1, [&](int64_t b, int64_t e) {
    const std::thread::id self = std::this_thread::get_id();
    for (int64_t i = b; i < e; ++i)
      parallel_for(n, 1, [&](int64_t b2, int64_t e2) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        for (int64_t j = b2; j < e2; ++j) ++hits[static_cast<size_t>(i * n + j)];
      });
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_THROW(parallel_for(1000, 10,
                            [](int64_t b, int64_t e) {
                              if (e == 1000) fail("chunk at {}", b);
                            }),
               ValueError);
  // The pool stays usable after an error.
  std::atomic<int64_t> total{0};
  parallel_for(100000, 10, [&](int64_t b, int64_t e) { total += e - b; });
  EXPECT_EQ(total.load(), 100000);
}

// Loops posted from several threads at once all complete; a slow chunk holds up only its
// own loop.
TEST(Parallel, ConcurrentCallersAllFinish) {
  std::vector<std::thread> callers;
  std::atomic<int64_t> total{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep)
        parallel_for(4096, 16, [&](int64_t b, int64_t e) {
          if (t == 0 && b == 0 && rep % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          total += e - b;
        });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4 * 50 * 4096);
}

TEST(Parallel, ThreadCapAndForkChild) {
  const int64_t threads = parallel_threads();
  parallel_set_threads(1);
  EXPECT_EQ(parallel_threads(), 1);
  Chunks one;
  parallel_for(100000, 10, [&](int64_t b, int64_t e) { one.add(b, e); });
  EXPECT_EQ(one.ranges.size(), 1u);
  parallel_set_threads(1 << 20);
  EXPECT_EQ(parallel_threads(), threads);

  // Start the workers, then fork: the child's loops run on its only thread.
  parallel_for(100000, 10, [](int64_t, int64_t) {});
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int64_t> total{0};
    std::set<std::thread::id> seen;
    parallel_for(100000, 10, [&](int64_t b, int64_t e) {
      total += e - b;
      seen.insert(std::this_thread::get_id());
    });
    _exit(total.load() == 100000 && seen.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int process_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(Parallel, BlasRunsOnOneThreadAndKeepsNoWorkers) {
  // A product split into tiles on the pool: only the pool's threads exist afterwards (the
  // threaded BLAS build would otherwise hold a worker per core from the start).
  const int64_t n = 256;
  std::vector<float> a(n * n, 1.0f), b(n * n, 2.0f), c(n * n, 0.0f);
  nn::gemm<float>(false, false, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  EXPECT_FLOAT_EQ(c[n * n - 1], 2.0f * n);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  EXPECT_LE(process_threads(), parallel_threads());
}

}  // namespace
}  // namespace vexa::session
