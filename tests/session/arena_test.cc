// The evaluator's activation arena: repeated runs served from the plan, results that stay
// the caller's (held across runs, after the evaluator is gone), in-place kernels, views,
// sub-graphs and runs from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "../common/model_builder.h"
#include "evaluator/session.h"

// After the headers above: a macro of mman.h clashes with ONNX's parser.
#include <sys/mman.h>
#include <unistd.h>

namespace vexa::test {
using namespace session;
namespace {

std::vector<float> values(const Array& a) { return a.to_vector<float>(); }

Array ramp(int64_t n, float from) {
  Array a(DType::float32, {n});
  for (int64_t i = 0; i < n; ++i) a.mutable_values<float>()[static_cast<size_t>(i)] = from + static_cast<float>(i);
  return a;
}

// y = -relu(x) * relu(x) + x, z = reshape(y) (a view of y's buffer), w = y + x: values
// written in place at their last read, one that is not, a result that views another.
onnx::ModelProto chain_model() {
  ModelBuilder b(17);
  b.input("x", {"N"}, DType::float32).init("shape", Array::from_vector<int64_t>({-1, 2}), false);
  b.output("z", kUntyped).output("w", kUntyped);
  b.node("Relu", {"x"}, {"r"});
  b.node("Neg", {"r"}, {"n"});
  b.node("Mul", {"n", "r"}, {"m"});
  b.node("Add", {"m", "x"}, {"y"});
  b.node("Reshape", {"y", "shape"}, {"z"});
  b.node("Add", {"y", "x"}, {"w"});
  return b.model;
}

std::vector<float> chain_z(const Array& x) {
  std::vector<float> z;
  for (float v : values(x)) {
    const volatile float m = -std::max(v, 0.0f) * std::max(v, 0.0f);  // rounded as the Mul node rounds it
    z.push_back(m + v);
  }
  return z;
}

TEST(Arena, RepeatedRunsTakeEveryValueFromThePlan) {
  const Evaluator s(chain_model());
  const Array x = ramp(4096, -100);
  std::set<const void*> last;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    std::vector<Array> r = s.run({{"x", x}});
    EXPECT_EQ(values(r[0]), chain_z(x));
    EXPECT_EQ(r[0].shape(), (Shape{2048, 2}));
    const ArenaStats st = s.arena_stats();
    if (run == 0) {
      EXPECT_EQ(st.served, 0u);  // the first run is recorded, not planned
    }
    if (run >= 1) {
      EXPECT_GT(st.served, 0u);  // the intermediate from the slab
      EXPECT_GE(st.slab_bytes, x.nbytes());
    }
    // The second run makes its results for recycling; the later ones take them back.
    if (run == 1) {
      EXPECT_EQ(st.apart, 2u);
    }
    const std::set<const void*> mine{r[0].raw(), r[1].raw()};
    if (run >= 2) {
      EXPECT_EQ(st.apart, 0u);
      EXPECT_EQ(mine, last);
    }
    last = mine;
  }
}

TEST(Arena, ResultsHeldAcrossRunsStayUnchanged) {
  const Evaluator s(chain_model());
  const Array x1 = ramp(4096, -100), x2 = ramp(4096, 7);
  for (int i = 0; i < 2; ++i) s.run({{"x", x1}});  // planned
  const std::vector<Array> held = s.run({{"x", x1}});
  const std::vector<float> want_z = values(held[0]), want_w = values(held[1]);
  for (int run = 0; run < 3; ++run) {
    const std::vector<Array> r = s.run({{"x", x2}});
    EXPECT_EQ(values(r[0]), chain_z(x2));
    // The held results are not recycled: the first run makes its results afresh, the next
    // ones take those back.
    EXPECT_EQ(s.arena_stats().apart, run == 0 ? 2u : 0u);
  }
  // Another shape: a larger plan, a fresh slab; the held results keep the old one alive.
  const Array big = ramp(20000, -3);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(values(s.run({{"x", big}})[0]), chain_z(big));
  EXPECT_EQ(s.arena_stats().apart, 0u);
  EXPECT_EQ(values(held[0]), want_z);
  EXPECT_EQ(values(held[1]), want_w);
  // A result written by the caller changes nothing the next run computes.
  Array mine = held[0];
  mine.mutable_values<float>()[0] = 1e9f;
  EXPECT_EQ(values(s.run({{"x", x1}})[0]), chain_z(x1));
}

// The caller keeps each result until the next run has returned (out = run(...)): the held
// result takes no place that the next run's first values need.
TEST(Arena, AResultHeldIntoTheNextRunDisplacesOnlyItself) {
  ModelBuilder b(13);
  b.input("x", {8192}, DType::float32).output("s", kUntyped);
  b.node("Relu", {"x"}, {"r"}).node("Less", {"r", "x"}, {"l"}).node("Where", {"l", "r", "x"}, {"w"});
  b.node("ReduceSum", {"w"}, {"s"});
  const Evaluator s(b.model);
  const Array x = ramp(8192, -4000);
  std::vector<Array> out;
  for (int run = 0; run < 5; ++run) {
    out = s.run({{"x", x}});
    EXPECT_EQ(out[0].at<float>(0), -4000.0f * 8192 + 8191.0f * 4096) << run;  // exact in float
    if (run >= 2) {
      EXPECT_LE(s.arena_stats().apart, 1u) << run;
    }
  }
}

TEST(Arena, ResultsOutliveTheEvaluator) {
  auto s = std::make_unique<Evaluator>(chain_model());
  const Array x = ramp(4096, -50);
  for (int i = 0; i < 2; ++i) s->run({{"x", x}});
  std::vector<Array> r = s->run({{"x", x}});
  ASSERT_GT(s->arena_stats().served, 0u);
  s.reset();
  EXPECT_EQ(values(r[0]), chain_z(x));
  r[1].mutable_values<float>()[1] = 5;  // still writable storage
  EXPECT_EQ(r[1].at<float>(1), 5);
  r.clear();  // the last holders give the storage back to an arena nobody else holds
}

// Layer-wise: evaluators sharing one arena run one after another, each reading the results
// of the one before, which the caller drops after their last reader.
TEST(Arena, SharedByEvaluatorsThatRunInTurn) {
  EvaluatorOptions o;
  o.arena = std::make_shared<ActivationArena>();
  const Evaluator first(chain_model(), o);
  ModelBuilder b(17);
  b.input("z", {"N", 2}, DType::float32).output("q", kUntyped);
  b.node("Relu", {"z"}, {"r"}).node("Mul", {"r", "z"}, {"q"});
  const Evaluator second(b.model, o);
  const Array x = ramp(6000, -3000);
  for (int run = 0; run < 4; ++run) {
    std::vector<Array> zw = first.run({{"x", x}});
    if (run > 1) {
      EXPECT_EQ(first.arena_stats().apart, 0u) << run;
    }
    const std::vector<Array> q = second.run({{"z", zw[0]}});
    if (run > 1) {
      EXPECT_EQ(second.arena_stats().apart, 0u) << run;
    }
    const std::vector<float> z = chain_z(x), got = values(q[0]);
    for (size_t i = 0; i < z.size(); i += 997) EXPECT_EQ(got[i], std::max(z[i], 0.0f) * z[i]) << i;
  }
  EXPECT_GT(o.arena->stats().cached_bytes, 0u);
}

// An arena with a page cache takes the buffers it allocates apart (a new key's first run)
// from the cache and gives them back to it: the pages of one key's buffer serve the next's.
TEST(Arena, PagesServeTheBuffersAllocatedApart) {
  constexpr size_t kBytes = size_t{256} << 10;
  auto pages = std::make_shared<PageCache>();
  auto arena = std::make_shared<ActivationArena>(true, 1.25, pages);
  const std::byte* first = nullptr;
  for (uint64_t key = 1; key <= 2; ++key) {
    ActivationArena::Run r(*arena, key);
    Buffer b(kBytes, false);
    if (!first) first = b.data();
    EXPECT_EQ(b.data(), first) << key;
    EXPECT_EQ(pages->stats().in_use, kBytes) << key;
    std::memset(b.mutable_data(), static_cast<int>(key), kBytes);
    EXPECT_EQ(std::to_integer<int>(b.data()[kBytes - 1]), static_cast<int>(key));
  }
  EXPECT_EQ(arena->stats().apart, 1u);
  EXPECT_EQ(pages->stats().reused, 1u);
  EXPECT_EQ(pages->stats().in_use, 0u);
}

// Two output selections and two shapes take turns: each keeps a plan of its own.
TEST(Arena, PlansPerShapeAndOutputSelection) {
  const Evaluator s(chain_model());
  const Array a = ramp(1000, -10), b = ramp(3000, -10);
  for (int round = 0; round < 4; ++round) {
    for (const Array* x : {&a, &b}) {
      EXPECT_EQ(values(s.run({{"x", *x}})[0]), chain_z(*x));
      if (round > 1) {
        EXPECT_EQ(s.arena_stats().apart, 0u);
      }
      const std::vector<Array> only = s.run({{"x", *x}}, {"m"});
      ASSERT_EQ(only.size(), 1u);
      EXPECT_EQ(only[0].size(), x->size());
      if (round > 1) {
        EXPECT_EQ(s.arena_stats().apart, 0u);
      }
    }
  }
}

// Two shapes take turns and the caller drops each run's results at once, so the most bytes
// of results alive at once are those of the larger shape. A lean cache keeps no more than
// that; the default one keeps the results of both shapes. Values are the same either way.
TEST(Arena, LeanCacheStaysWithinTheResultsHeldAtOnce) {
  const Array a = ramp(4096, -10), b = ramp(20000, -10);
  const size_t larger = 2 * b.nbytes();  // y (which z views) and w
  for (const bool lean : {false, true}) {
    SCOPED_TRACE(lean);
    EvaluatorOptions o;
    o.arena = std::make_shared<ActivationArena>(lean);
    const Evaluator s(chain_model(), o);
    for (int round = 0; round < 4; ++round)
      for (const Array* x : {&a, &b}) EXPECT_EQ(values(s.run({{"x", *x}})[0]), chain_z(*x));
    const size_t cached = o.arena->stats().cached_bytes;
    if (lean)
      EXPECT_LE(cached, larger);
    else
      EXPECT_EQ(cached, larger + 2 * a.nbytes());
  }
}

// A result that finds no cached buffer of its size: a lean arena serves it from a larger one
// (and caches that one at its own size when it comes back); other arenas allocate it apart.
TEST(Arena, LeanCacheServesAResultFromALargerBuffer) {
  constexpr size_t kSmall = size_t{4} << 10, kLarge = size_t{16} << 10;
  struct Case {
    bool lean;
    uint64_t apart;
    size_t cached;
  };
  for (const Case& c : {Case{false, 1, kLarge + 2 * kSmall}, Case{true, 0, kLarge + kSmall}}) {
    SCOPED_TRACE(c.lean);
    auto arena = std::make_shared<ActivationArena>(c.lean, 1.5);
    auto result = [&](uint64_t key, size_t bytes, std::byte v) {  // held past its run
      ActivationArena::Run r(*arena, key);
      auto b = std::make_unique<Buffer>(bytes, false);
      std::memset(b->mutable_data(), static_cast<int>(v), bytes);
      r.finished();
      return b;
    };
    for (int run = 0; run < 2; ++run) {  // planned, then cached at their sizes
      result(1, kSmall, std::byte{0}).reset();
      result(2, kLarge, std::byte{0}).reset();
    }
    auto first = result(1, kSmall, std::byte{1});  // the cached one of its size
    EXPECT_EQ(arena->stats().apart, 0u);
    auto second = result(1, kSmall, std::byte{2});
    EXPECT_EQ(arena->stats().apart, c.apart);
    EXPECT_TRUE(first->data() + kSmall <= second->data() || second->data() + kSmall <= first->data());
    EXPECT_TRUE(std::all_of(first->data(), first->data() + kSmall, [](std::byte x) { return x == std::byte{1}; }));
    EXPECT_TRUE(std::all_of(second->data(), second->data() + kSmall, [](std::byte x) { return x == std::byte{2}; }));
    EXPECT_EQ(arena->stats().cached_bytes, c.lean ? 0 : kLarge);
    first.reset();
    second.reset();
    EXPECT_EQ(arena->stats().cached_bytes, c.cached);
  }
}

// The first run of a new key (a layer session's first run) has no plan: a lean arena serves
// its results from the buffers cached, mapped already, each once; other arenas allocate
// them apart.
TEST(Arena, LeanCacheServesTheFirstRunOfANewKey) {
  constexpr size_t kBytes = size_t{256} << 10;
  struct Case {
    bool lean;
    uint64_t apart;  // of the new key's two results, with one buffer cached
  };
  for (const Case& c : {Case{false, 2}, Case{true, 1}}) {
    SCOPED_TRACE(c.lean);
    auto arena = std::make_shared<ActivationArena>(c.lean, 1.5);
    auto results = [&](uint64_t key, int n) {  // held past their run, each filled with its number
      ActivationArena::Run r(*arena, key);
      std::vector<std::unique_ptr<Buffer>> out;
      for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<Buffer>(kBytes, false));
        std::memset(out.back()->mutable_data(), i + 1, kBytes);
      }
      r.finished();
      return out;
    };
    for (int run = 0; run < 2; ++run) results(1, 1).clear();  // planned, then its buffer cached
    ASSERT_EQ(arena->stats().cached_bytes, kBytes);
    std::vector<std::unique_ptr<Buffer>> got = results(2, 2);
    EXPECT_EQ(arena->stats().apart, c.apart);
    EXPECT_NE(got[0]->data(), got[1]->data());
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(std::all_of(got[static_cast<size_t>(i)]->data(), got[static_cast<size_t>(i)]->data() + kBytes,
                              [&](std::byte x) { return x == static_cast<std::byte>(i + 1); }))
          << i;
  }
}

// A phase that holds many results at once, then runs that hold one at a time: a lean cache
// follows the recent runs, giving back what only the earlier phase needed (within two windows
// of 32 runs); the default one keeps all it ever cached. Each result holds what its run wrote.
TEST(Arena, LeanCacheFollowsTheResultsTheRecentRunsHeld) {
  constexpr size_t kBytes = size_t{256} << 10;
  constexpr int kMany = 8;
  struct Case {
    bool lean;
    size_t most_cached, least_cached;  // after the runs holding one result each
  };
  for (const Case& c : {Case{false, kMany * kBytes, kMany * kBytes}, Case{true, kBytes * 3 / 2, kBytes}}) {
    SCOPED_TRACE(c.lean);
    auto arena = std::make_shared<ActivationArena>(c.lean, 1.5);
    auto results = [&](uint64_t key, int n, int fill) {  // held past their run
      ActivationArena::Run r(*arena, key);
      std::vector<std::unique_ptr<Buffer>> out;
      for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<Buffer>(kBytes, false));
        std::memset(out.back()->mutable_data(), (fill + i) & 0x7f, kBytes);
      }
      r.finished();
      return out;
    };
    for (int run = 0; run < 3; ++run) results(1, kMany, run).clear();  // planned, then cached
    ASSERT_EQ(arena->stats().cached_bytes, kMany * kBytes);
    for (int run = 0; run < 70; ++run) {
      const std::vector<std::unique_ptr<Buffer>> one = results(2, 1, run);
      ASSERT_TRUE(std::all_of(one[0]->data(), one[0]->data() + kBytes,
                              [&](std::byte x) { return x == static_cast<std::byte>(run & 0x7f); }))
          << run;
    }
    EXPECT_LE(arena->stats().cached_bytes, c.most_cached);
    EXPECT_GE(arena->stats().cached_bytes, c.least_cached);
    EXPECT_EQ(arena->stats().apart, 0u);  // the one result still from the cache
  }
}

// Results held while larger ones are made that the cache has no buffer for: a lean cache
// gives back what the buffers alive and cached together hold beyond its bound (the most held
// at once), the default one keeps what it cached. Each result holds what its run wrote.
TEST(Arena, LeanCacheCountsTheResultsAlive) {
  constexpr size_t kBytes = size_t{256} << 10;
  struct Case {
    bool lean;
    size_t cached_while_held;  // with the four larger results alive
  };
  for (const Case& c : {Case{false, 4 * kBytes}, Case{true, 0}}) {
    SCOPED_TRACE(c.lean);
    auto arena = std::make_shared<ActivationArena>(c.lean);
    auto results = [&](uint64_t key, size_t bytes, int fill) {  // held past their run
      ActivationArena::Run r(*arena, key);
      std::vector<std::unique_ptr<Buffer>> out;
      for (int i = 0; i < 4; ++i) {
        out.push_back(std::make_unique<Buffer>(bytes, false));
        std::memset(out.back()->mutable_data(), fill + i, bytes);
      }
      r.finished();
      return out;
    };
    for (int run = 0; run < 2; ++run) results(1, kBytes, 1).clear();  // planned, then cached
    results(2, 2 * kBytes, 1).clear();  // planned (its first run's buffers are apart)
    ASSERT_EQ(arena->stats().cached_bytes, 4 * kBytes);
    const std::vector<std::unique_ptr<Buffer>> larger = results(2, 2 * kBytes, 11);
    EXPECT_EQ(arena->stats().cached_bytes, c.cached_while_held);
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(std::all_of(larger[static_cast<size_t>(i)]->data(),
                              larger[static_cast<size_t>(i)]->data() + 2 * kBytes,
                              [&](std::byte x) { return x == static_cast<std::byte>(11 + i); }))
          << i;
  }
}

// One-layer sessions in turn reach different parts of the slab: a lean arena gives back the
// pages no run of the last window reached, never those of a buffer it still holds.
TEST(Arena, LeanSlabGivesBackPagesTheRunsNoLongerReach) {
  constexpr size_t kLarge = size_t{1} << 20, kSmall = size_t{64} << 10;
  auto whole = [](const Buffer& b, std::byte v) {
    return std::all_of(b.data(), b.data() + b.size(), [&](std::byte x) { return x == v; });
  };
  for (const bool lean : {false, true}) {
    SCOPED_TRACE(lean);
    auto arena = std::make_shared<ActivationArena>(lean, 1.5);
    auto run = [&](uint64_t key, size_t bytes, bool hold = false) {
      ActivationArena::Run r(*arena, key);
      auto b = std::make_unique<Buffer>(bytes, false);  // planned to go back within the run
      std::memset(b->mutable_data(), 7, bytes);
      r.finished();
      if (!hold) b.reset();
      return b;
    };
    auto small_runs = [&] {
      for (int i = 0; i < 64; ++i) run(2, kSmall);
      return arena->stats().slab_touched_bytes;
    };
    run(1, kLarge);
    run(1, kLarge);
    EXPECT_GE(arena->stats().slab_touched_bytes, kLarge);
    auto held = run(1, kLarge, true);  // kept past its run, in the slab
    EXPECT_GE(small_runs(), kLarge);
    EXPECT_TRUE(whole(*held, std::byte{7}));
    held.reset();
    if (lean)
      EXPECT_LE(small_runs(), kSmall);
    else
      EXPECT_GE(small_runs(), kLarge);
    EXPECT_EQ(run(1, kLarge, true)->size(), kLarge);
    EXPECT_GE(arena->stats().slab_touched_bytes, kLarge);
  }
}

// Between runs the slab's free pages and the cached results go back to the system; a buffer
// still held keeps its bytes, and a run that is open is left alone.
TEST(Arena, PagesGivenBackBetweenRunsLeaveWhatIsHeld) {
  constexpr size_t kLarge = size_t{1} << 20;
  const long page = sysconf(_SC_PAGESIZE);
  auto resident = [&](const std::byte* p, size_t n) {
    const auto from = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - from + page - 1) / page;
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(from), pages * page, in.data()), 0);
    return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
  };
  auto whole = [](const Buffer& b, std::byte v) {
    return std::all_of(b.data(), b.data() + b.size(), [&](std::byte x) { return x == v; });
  };
  auto arena = std::make_shared<ActivationArena>();
  auto run = [&](uint64_t key, bool hold) {
    ActivationArena::Run r(*arena, key);
    auto b = std::make_unique<Buffer>(kLarge, false);
    std::memset(b->mutable_data(), 7, kLarge);
    r.finished();
    if (!hold) b.reset();
    return b;
  };
  run(1, false);
  run(1, false);
  auto held = run(1, true);  // in the slab, past its run
  arena->give_back_pages();
  EXPECT_TRUE(whole(*held, std::byte{7}));
  const std::byte* at = held->data();
  held.reset();
  EXPECT_GT(resident(at, kLarge), 0u);
  arena->give_back_pages();
  EXPECT_EQ(resident(at, kLarge), 0u);
  EXPECT_TRUE(whole(*run(1, true), std::byte{7}));

  // Results given back wait in the cache for the next run; then they go too, and the next
  // run makes them afresh.
  EvaluatorOptions o;
  o.arena = arena;
  const Evaluator chain(chain_model(), o);
  const Array x = ramp(4096, -100);
  for (int i = 0; i < 3; ++i) chain.run({{"x", x}});
  EXPECT_GT(arena->stats().cached_bytes, 0u);
  arena->give_back_pages();
  EXPECT_EQ(arena->stats().cached_bytes, 0u);
  EXPECT_EQ(values(chain.run({{"x", x}})[0]), chain_z(x));
  EXPECT_EQ(chain.arena_stats().apart, 2u);

  // Within an open run nothing goes.
  {
    ActivationArena::Run r(*arena, 1);
    Buffer b(kLarge, false);
    std::memset(b.mutable_data(), 9, kLarge);
    arena->give_back_pages();
    EXPECT_TRUE(whole(b, std::byte{9}));
    r.finished();
  }
}

// Between runs of one plan, the cached results of other sizes (values that earlier runs of
// another plan handed out, given back since) go back to the system; those of the sizes the
// last run handed out stay for the next run, which takes them.
TEST(Arena, CacheBeyondTheLastRunsResultsGoesBack) {
  constexpr size_t kA = size_t{1} << 20, kB = size_t{2} << 20;
  auto arena = std::make_shared<ActivationArena>();
  auto run = [&](uint64_t key, size_t bytes) {
    ActivationArena::Run r(*arena, key);
    auto b = std::make_unique<Buffer>(bytes, false);
    r.finished();
    return b;
  };
  run(2, kB);  // the first runs of each plan make their plans
  run(1, kA);
  auto b1 = run(2, kB), b2 = run(2, kB);
  auto a1 = run(1, kA), a2 = run(1, kA);
  a1.reset();
  b1.reset();
  b2.reset();
  EXPECT_EQ(arena->stats().cached_bytes, kA + 2 * kB);
  arena->give_back_cache_beyond_last_run();
  EXPECT_EQ(arena->stats().cached_bytes, kA);
  auto a3 = run(1, kA);
  EXPECT_EQ(arena->stats().cached_bytes, 0u);
  EXPECT_EQ(arena->stats().apart, 0u);
  EXPECT_EQ(arena->stats().served, 1u);
}

// An If and a Loop whose bodies make values in the run's arena; the branch taken changes
// from run to run, so the sequence of buffers does too.
TEST(Arena, SubgraphRunsThatChangeBetweenRuns) {
  ModelBuilder b(13);
  b.input("c", {}, DType::bool_).input("x", {256}, DType::float32).input("n", {}, DType::int64);
  b.output("y", kUntyped).output("acc", kUntyped);
  onnx::GraphProto then_g, else_g, body;
  GraphBuilder(&then_g).output("t_out", kUntyped).node("Neg", {"sq"}, {"t_out"});
  GraphBuilder(&else_g).output("e_out", kUntyped).node("Relu", {"x"}, {"e1"}).node("Add", {"e1", "sq"}, {"e_out"});
  GraphBuilder l(&body);
  l.input("i", {}, DType::int64).input("cond", {}, DType::bool_).input("s", DType::float32);
  l.output("cond_out", kUntyped).output("s_out", kUntyped);
  l.node("Identity", {"cond"}, {"cond_out"}).node("Mul", {"s", "x"}, {"p"}).node("Add", {"p", "sq"}, {"s_out"});
  b.node("Mul", {"x", "x"}, {"sq"});
  b.node("If", {"c"}, {"y"});
  *b.last().add_attribute() = attr("then_branch", then_g);
  *b.last().add_attribute() = attr("else_branch", else_g);
  b.node("Loop", {"n", "", "x"}, {"acc"});
  *b.last().add_attribute() = attr("body", body);
  const Evaluator s(b.model);
  Array x(DType::float32, {256});
  for (int64_t i = 0; i < 256; ++i)
    x.mutable_values<float>()[static_cast<size_t>(i)] = 0.25f * static_cast<float>(i % 5 - 2);
  std::vector<Array> held;
  std::vector<float> held_y;
  for (int run = 0; run < 8; ++run) {
    const bool c = run % 3 == 0;
    const int64_t n = 1 + run % 4;
    std::vector<Array> r = s.run({{"c", Array::scalar(c)}, {"x", x}, {"n", Array::scalar(n)}});
    const std::vector<float> xs = values(x);
    std::vector<float> want_y, want_acc;
    for (float v : xs) {
      want_y.push_back(c ? -(v * v) : std::max(v, 0.0f) + v * v);
      float acc = v;
      for (int64_t k = 0; k < n; ++k) acc = acc * v + v * v;
      want_acc.push_back(acc);
    }
    EXPECT_EQ(values(r[0]), want_y) << run;
    EXPECT_EQ(values(r[1]), want_acc) << run;
    if (run == 2) {
      held = r;
      held_y = want_y;
    }
  }
  EXPECT_EQ(values(held[0]), held_y);
}

// Scratch of a least size up to more: planned at the least, granted in later runs the slab's
// bytes above it that no buffer alive beside it is planned in (here a value and a second
// request), and only the least where a buffer of another plan is still alive in the bytes
// above it. Every buffer written whole leaves the others' bytes as they were.
TEST(Arena, ScratchUpToMoreTakesOnlyBytesFreeAtItsStep) {
  auto arena = std::make_shared<ActivationArena>();
  constexpr size_t kMB = size_t{1} << 20, kLeast = size_t{64} << 10, kMost = 8 * kMB;
  auto fill = [](Buffer& b, std::byte v) { std::memset(b.mutable_data(), static_cast<int>(v), b.size()); };
  auto whole = [](const Buffer& b, std::byte v) {
    return std::all_of(b.data(), b.data() + b.size(), [&](std::byte x) { return x == v; });
  };
  auto apart = [](const Buffer& p, const Buffer& q) {
    return p.data() + p.size() <= q.data() || q.data() + q.size() <= p.data();
  };
  struct Sizes {
    size_t a, b;
  };
  auto run = [&] {
    ActivationArena::Run r(*arena, 1);
    {
      Buffer x(kMB), y(kMB);  // the slab's extent, dead by the scratch's step
    }
    Buffer v(size_t{256} << 10, false);
    fill(v, std::byte{1});
    Buffer a(kLeast, Buffer::UpTo{kMost}), b(kLeast, Buffer::UpTo{kMost});
    fill(a, std::byte{2});
    fill(b, std::byte{3});
    EXPECT_TRUE(apart(v, a) && apart(v, b) && apart(a, b));
    EXPECT_TRUE(whole(v, std::byte{1}) && whole(a, std::byte{2}));
    r.finished();
    return Sizes{a.size(), b.size()};
  };
  const Sizes first = run();
  EXPECT_EQ(first.a, kLeast);  // recorded, not planned
  EXPECT_EQ(first.b, kLeast);
  const Sizes planned = run();
  EXPECT_EQ(arena->stats().apart, 0u);
  EXPECT_EQ(planned.a, kLeast);  // the second request is planned right above the first
  EXPECT_GT(planned.b, kMB);
  EXPECT_LE(planned.b, arena->stats().slab_bytes);
  EXPECT_EQ(run().b, planned.b);

  // Another plan's buffer held past its run, in the bytes above b's place.
  std::optional<Buffer> held;
  for (int i = 0; i < 2; ++i) {
    ActivationArena::Run r(*arena, 2);
    Buffer low(kMB);
    held.emplace(size_t{384} << 10, false);
    fill(*held, std::byte{4});
    if (i == 0) held.reset();
    r.finished();
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(run().b, kLeast);
  EXPECT_TRUE(whole(*held, std::byte{4}));
  held.reset();
  EXPECT_EQ(run().b, planned.b);
}

// Scratch up to more where nothing alive beside it lies above it: room past the slab's extent
// up to twice the run's largest live set less the results it keeps (those lie beside the
// slab), never past it, nothing past the extent from a lean arena, and no more than asked.
// The scratch written whole leaves the value beside it as it was.
TEST(Arena, ScratchUpToMoreReachesTwiceTheLargestLiveSet) {
  constexpr size_t kK = size_t{1} << 10, kM = kK << 10;
  struct Case {
    const char* what;
    bool lean;
    bool result_first;  // the result alive from the start (in the largest set) or made last
    size_t most;
    size_t want;  // the scratch's bytes in planned runs; the value beside it is at 0
  };
  const Case cases[] = {
      {"result in the largest set", false, true, 8 * kM, 2 * (2 * kM + 128 * kK) - 128 * kK - 256 * kK},
      {"result made last", false, false, 8 * kM, 2 * (2 * kM) - 128 * kK - 256 * kK},
      {"lean arena: the extent", true, true, 8 * kM, 2 * kM - 256 * kK},
      {"less asked than the room", false, true, kM, kM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto arena = std::make_shared<ActivationArena>(c.lean);
    std::optional<Buffer> result;
    auto run = [&] {
      ActivationArena::Run r(*arena, 1);
      if (c.result_first) result.emplace(128 * kK);
      {
        Buffer x(kM), y(kM);  // the largest live set, and the extent
      }
      Buffer v(256 * kK, false);
      std::memset(v.mutable_data(), 1, v.size());
      size_t got = 0;
      {
        Buffer a(64 * kK, Buffer::UpTo{c.most});
        std::memset(a.mutable_data(), 2, a.size());
        EXPECT_TRUE(a.data() + a.size() <= v.data() || v.data() + v.size() <= a.data());
        got = a.size();
      }
      EXPECT_TRUE(std::all_of(v.data(), v.data() + v.size(), [](std::byte b) { return b == std::byte{1}; }));
      if (!c.result_first) result.emplace(128 * kK);
      r.finished();
      return got;
    };
    EXPECT_EQ(run(), 64 * kK);  // recorded, not planned
    for (int i = 0; i < 2; ++i) {
      result.reset();  // the caller drops the last run's result
      EXPECT_EQ(run(), c.want);
      EXPECT_LE(256 * kK + c.want, arena->stats().slab_bytes);
    }
    EXPECT_EQ(arena->stats().apart, 0u);  // the result too once one was recycled
  }
}

// Runs from two threads at once: one takes the arena, the other the heap; all stay right.
TEST(Arena, ConcurrentRuns) {
  const Evaluator s(chain_model());
  const Array x1 = ramp(4096, -100), x2 = ramp(4096, 3);
  auto work = [&](const Array& x, bool& ok) {
    ok = true;
    for (int i = 0; i < 30; ++i) ok = ok && values(s.run({{"x", x}})[0]) == chain_z(x);
  };
  bool ok1 = false, ok2 = false;
  std::thread t([&] { work(x1, ok1); });
  work(x2, ok2);
  t.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
}  // namespace vexa::test
