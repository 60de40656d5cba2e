// Runs a model at several thread counts and checks that every output is the same bit for bit:
// the thread count may change the speed of a run, never a value. Each count runs in a fresh
// evaluator (the plans it makes for that count) and again in the same one (the plans it kept),
// fused as a plain run fuses and node by node as the layer-wise runs go.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "evaluator/parallel.h"
#include "evaluator/session.h"
#include "support/array.h"

namespace vexa::test {

// The counts at which a split or a kernel choice could change: one, a few, the ones on
// either side of eight and every core the process may use (at most the machine's).
inline std::vector<int64_t> thread_counts() {
  session::parallel_set_threads(int64_t{1} << 20);
  const int64_t cores = session::parallel_threads();
  std::vector<int64_t> counts;
  for (int64_t t : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, int64_t{8}, int64_t{9}, cores})
    if (t <= cores && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
  return counts;
}

// Seeded normal values.
inline Array seeded_normal(Shape shape, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, scale);
  Array a(DType::float32, std::move(shape));
  for (float& v : a.mutable_values<float>()) v = n(rng);
  return a;
}

// Restores every core to the pool when a check ends, failed or not.
struct AllCores {
  ~AllCores() { session::parallel_set_threads(int64_t{1} << 20); }
};

inline bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// The first index at which two arrays of one type and shape differ bitwise (-1: none).
inline int64_t first_difference(const Array& a, const Array& b) {
  const auto* p = static_cast<const unsigned char*>(a.raw());
  const auto* q = static_cast<const unsigned char*>(b.raw());
  const size_t item = a.itemsize();
  for (size_t i = 0; i < a.nbytes(); ++i)
    if (p[i] != q[i]) return static_cast<int64_t>(i / item);
  return -1;
}

// Every output of `model` on `feed`, and in node-by-node runs every value each node makes, at
// each of thread_counts() against one thread. `make` builds the options of each evaluator
// (custom operators, weight lookups); the mode's flag is set on top of them.
inline void expect_same_at_every_thread_count(
    const onnx::ModelProto& model, const session::Feed& feed,
    const std::function<session::EvaluatorOptions()>& make = [] { return session::EvaluatorOptions{}; },
    const session::CustomKernel& custom = nullptr) {
  const AllCores restore;
  for (const bool by_node : {false, true}) {
    SCOPED_TRACE(by_node ? "node by node" : "fused");
    auto run = [&](int64_t threads) {
      session::parallel_set_threads(threads);
      session::EvaluatorOptions options = make();
      options.node_by_node = by_node;
      const session::Evaluator e{onnx::ModelProto(model), std::move(options)};
      std::vector<std::vector<Array>> runs;
      for (int pass = 0; pass < 2; ++pass) {
        std::vector<Array> values;
        if (by_node) {
          session::ValueSteps steps;
          steps.output = [&](int, size_t, Array& value, bool) {
            values.push_back(value.copy());
            return true;
          };
          for (Array& o : e.run(feed, {}, custom, steps)) values.push_back(std::move(o));
        } else {
          values = e.run(feed, {}, custom);
        }
        runs.push_back(std::move(values));
      }
      return runs;
    };
    const std::vector<std::vector<Array>> ref = run(1);
    for (const int64_t threads : thread_counts()) {
      const std::vector<std::vector<Array>> got = run(threads);
      std::string differ;
      for (size_t pass = 0; pass < got.size(); ++pass) {
        ASSERT_EQ(got[pass].size(), ref[0].size()) << "threads " << threads;
        for (size_t k = 0; k < got[pass].size(); ++k) {
          const Array& a = ref[0][k];
          const Array& b = got[pass][k];
          ASSERT_TRUE(a.dtype() == b.dtype() && a.shape() == b.shape()) << "threads " << threads << ", value " << k;
          if (const int64_t at = first_difference(a, b); at >= 0)
            differ += " value " + std::to_string(k) + (pass ? " (kept plans)" : "") + " at element " +
                      std::to_string(at) + " of " + std::to_string(a.size()) + ";";
        }
      }
      EXPECT_TRUE(differ.empty()) << "threads " << threads << ":" << differ;
    }
  }
}

}  // namespace vexa::test
