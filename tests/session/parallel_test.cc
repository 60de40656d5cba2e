// The parallel loop: coverage, chunking, nesting, errors, concurrent callers, fork children,
// its default thread count, a pool handed to another library's copy, the BLAS library holding
// no threads of its own, and the nodes too small to share (their
// work estimate, and their runs on the calling thread alone).
#include <cblas.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/nn_common.h"
#include "evaluator/node_work.h"
#include "evaluator/parallel.h"
#include "evaluator/session.h"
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

// Of two bad items, the first one's error comes back at every thread count, also when a later
// chunk fails first.
TEST(Parallel, TheFirstFailingChunksErrorAtEveryThreadCount) {
  const int64_t cores = parallel_threads();
  for (const int64_t threads : {int64_t{1}, int64_t{2}, int64_t{4}, cores}) {
    SCOPED_TRACE(threads);
    parallel_set_threads(threads);
    for (int rep = 0; rep < 3; ++rep) {
      const std::string error = test_common::error_of([] {
        parallel_for(1000, 1, [](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            if (i == 300) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
              fail("bad item {}", i);
            }
            if (i == 700) fail("bad item {}", i);
          }
        });
      });
      EXPECT_EQ(error, "bad item 300");
    }
  }
  parallel_set_threads(1 << 20);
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

// The threads a loop takes by default: OMP_NUM_THREADS's count (its first level) within the cores,
// the cores where it names no count.
TEST(Parallel, TheDefaultThreadsFollowOmpNumThreadsWithinTheCores) {
  struct Case {
    const char* omp;
    int64_t cores, threads;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 15, 15},
                                         {"4", 15, 4},
                                         {"32", 8, 8},
                                         {"1", 8, 1},
                                         {"2,1", 15, 2},
                                         {" 3 ", 15, 3},
                                         {"", 15, 15},
                                         {"0", 15, 15},
                                         {"-2", 15, 15},
                                         {"4x", 15, 15},
                                         {"four", 15, 15},
                                         {"99999999999999999999", 15, 15}}) {
    SCOPED_TRACE(c.omp ? c.omp : "(unset)");
    EXPECT_EQ(default_threads(c.omp, c.cores), c.threads);
  }
}

// A library that links this code too (the runtime's and the compiler's) runs its loops on the
// pool it is handed, with that pool's thread count and cap; handed none, on its own again.
TEST(Parallel, LoopsRunOnThePoolTheLibraryIsHanded) {
  static std::atomic<int64_t> runs{0}, cap{0};
  static const PoolHooks other{sizeof(PoolHooks), [] { return int64_t{3}; }, [](int64_t n) { cap = n; },
                               [](int64_t n, int64_t, void (*fn)(const void*, int64_t, int64_t), const void* context) {
                                 ++runs;
                                 fn(context, 0, n);
                               }};
  const int64_t threads = parallel_threads();
  take_pool(&other);
  std::atomic<int64_t> total{0};
  parallel_for(100000, 10, [&](int64_t b, int64_t e) { total += e - b; });
  EXPECT_EQ(parallel_threads(), 3);
  parallel_set_threads(2);
  take_pool(nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(total, 100000);
  EXPECT_EQ(cap, 2);
  EXPECT_EQ(parallel_threads(), threads);
  // Its own pool and another layout are not taken.
  take_pool(&pool_hooks());
  PoolHooks wrong = other;
  wrong.size = 0;
  take_pool(&wrong);
  parallel_for(100000, 10, [](int64_t, int64_t) {});
  EXPECT_EQ(runs, 1);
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
  // A product split into BLAS tiles on the pool (double: large float products take the
  // register kernel): only the pool's threads exist afterwards (the threaded BLAS build would
  // otherwise hold a worker per core from the start).
  const int64_t n = 256;
  std::vector<double> a(n * n, 1.0), b(n * n, 2.0), c(n * n, 0.0);
  nn::gemm<double>(false, false, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
  EXPECT_DOUBLE_EQ(c[n * n - 1], 2.0 * n);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  // A BLAS worker ended and joined at load can stay listed in /proc for a moment after its join.
  int threads = process_threads();
  for (int i = 0; i < 500 && threads > parallel_threads(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = process_threads();
  }
  EXPECT_LE(threads, parallel_threads());
}

// Inside CallerOnly (nested too) loops run as one chunk on the calling thread and the pool
// counts one thread; leaving it restores the pool.
TEST(Parallel, CallerOnlyKeepsLoopsOnTheCaller) {
  const int64_t threads = parallel_threads();
  {
    const CallerOnly alone;
    EXPECT_EQ(parallel_threads(), 1);
    { const CallerOnly again; }
    Chunks inside;
    parallel_for(100000, 10, [&](int64_t b, int64_t e) { inside.add(b, e); });
    ASSERT_EQ(inside.ranges.size(), 1u);
    EXPECT_EQ(inside.ranges[0], std::make_pair(int64_t{0}, int64_t{100000}));
    EXPECT_EQ(*inside.threads.begin(), std::this_thread::get_id());
  }
  EXPECT_EQ(parallel_threads(), threads);
  if (threads < 2) return;
  Chunks after;
  parallel_for(100000, 10, [&](int64_t b, int64_t e) { after.add(b, e); });
  EXPECT_GT(after.ranges.size(), 1u);
}

TEST(Parallel, NodeWorkFromOpAttributesAndShapes) {
  using test::attr;
  using Ints = std::vector<int64_t>;
  struct Case {
    std::string name, op;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<std::optional<Shape>> inputs;
    std::optional<int64_t> work;
  };
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      // 1x16x8x8 in, 32 filters of 3x3: 32 * 8 * 8 outputs of 16 * 9 products each.
      {"conv", "Conv", {}, {Shape{1, 16, 8, 8}, Shape{32, 16, 3, 3}}, 1024 * 32 * 9},
      {"conv, stride 2, groups",
       "Conv",
       {attr("strides", Ints{2, 2}), attr("group", int64_t{4})},
       {Shape{1, 16, 8, 8}, Shape{32, 4, 3, 3}},
       1024 * 32 * 9 / 16},
      {"matmul", "MatMul", {}, {Shape{2, 5, 7}, Shape{7, 3}}, 70 * 3},
      {"gemm, B transposed", "Gemm", {attr("transB", int64_t{1})}, {Shape{4, 64}, Shape{10, 64}}, 256 * 10},
      {"max pool 3x3, stride 2",
       "MaxPool",
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2})},
       {Shape{1, 8, 10, 10}},
       800 * 9 / 4},
      {"add broadcast to both", "Add", {}, {Shape{1, 8, 1, 1}, Shape{1, 1, 5, 6}}, 240},
      {"concat: an element read from another thread's cache",
       "Concat",
       {attr("axis", int64_t{1})},
       {Shape{1, 3, 4, 4}, Shape{1, 5, 4, 4}},
       128 * 4},
      {"slice: an element read from another thread's cache", "Slice", {}, {Shape{1, 8, 4, 4}, Shape{1}}, 128 * 4},
      {"sum: an element of each input", "Sum", {}, {Shape{1, 3, 4, 4}, Shape{1, 3, 4, 4}}, 96},
      {"relu", "Relu", {}, {Shape{2, 3}}, 6},
      {"softmax: an exponential and three passes an element", "Softmax", {}, {Shape{3, 197, 197}}, 3 * 197 * 197 * 16},
      {"global pooling: an element read from another thread's cache",
       "GlobalAveragePool",
       {},
       {Shape{1, 1280, 7, 7}},
       1280 * 49 * 4},
      {"global max pooling", "GlobalMaxPool", {}, {Shape{2, 8, 3, 3}}, 144 * 4},
      {"an input left out", "Clip", {}, {Shape{4, 4}, std::nullopt, Shape{}}, 16},
      {"shapes that do not broadcast", "Mul", {}, {Shape{3, 4}, Shape{5}}, std::nullopt},
      {"output may outgrow the inputs", "Resize", {}, {Shape{1, 3, 4, 4}}, std::nullopt},
      {"loop over a sequence", "LSTM", {}, {Shape{20, 1, 32}, Shape{1, 256, 32}}, std::nullopt},
      // A crafted model's extents past int64 in the products: held at the largest.
      {"matmul of 2^62 columns", "MatMul", {}, {Shape{2, 49}, Shape{49, int64_t{1} << 62}}, kMost},
      {"conv of 2^62 filters", "Conv", {}, {Shape{1, 16, 8, 8}, Shape{int64_t{1} << 62, 16, 3, 3}}, kMost},
      {"max pool of a 2^40 x 2^40 window",
       "MaxPool",
       {attr("kernel_shape", Ints{int64_t{1} << 40, int64_t{1} << 40})},
       {Shape{1, 8, 10, 10}},
       kMost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::NodeProto n;
    n.set_op_type(c.op);
    for (const onnx::AttributeProto& a : c.attrs) *n.add_attribute() = a;
    std::vector<const Shape*> ptrs;
    for (const auto& s : c.inputs) ptrs.push_back(s ? &*s : nullptr);
    EXPECT_EQ(node_work(n, ptrs), c.work);
  }
  onnx::NodeProto custom;
  custom.set_op_type("Relu");
  custom.set_domain("com.example");
  const Shape x{2, 3};
  const Shape* in[] = {&x};
  EXPECT_EQ(node_work(custom, in), std::nullopt);
}

// With every node under the threshold, a run on every core gives the one-thread run's values
// bit for bit (each node runs on the caller with its one-thread plan: the Winograd kernel at
// 32 input channels, oneDNN's at more than one thread); with none under it, the pool's.
TEST(Parallel, NodesUnderTheWorkThresholdRunWithOneThreadPlans) {
  const int64_t threads = parallel_threads();
  if (threads < 2) GTEST_SKIP() << "one core";
  test::ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w1", test::random_floats({32, 32, 3, 3}, 2), false);
  b.init("w2", test::random_floats({16, 32, 1, 1}, 3), false);
  b.node("Conv", {"x", "w1"}, {"c1"});
  *b.last().add_attribute() = test::attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  b.node("Relu", {"c1"}, {"r"});
  b.node("Conv", {"r", "w2"}, {"c2"});
  b.node("MaxPool", {"c2"}, {"y"});
  *b.last().add_attribute() = test::attr("kernel_shape", std::vector<int64_t>{2, 2});
  b.output("y", test::kUntyped);
  const Feed feed{{"x", test::random_floats({1, 32, 40, 40}, 1)}};
  auto run = [&](int64_t caller_work) {
    EvaluatorOptions o;
    o.caller_work = caller_work;
    return Evaluator(onnx::ModelProto(b.model), std::move(o)).run(feed)[0];
  };
  parallel_set_threads(1);
  const Array one = run(0);
  parallel_set_threads(threads);
  const Array alone = run(std::numeric_limits<int64_t>::max());
  ASSERT_EQ(alone.shape(), one.shape());
  EXPECT_EQ(std::memcmp(alone.raw(), one.raw(), static_cast<size_t>(one.nbytes())), 0);
  const Array shared = run(0);
  test::expect_close(shared, one, 1e-3f);
}

}  // namespace
}  // namespace vexa::session
