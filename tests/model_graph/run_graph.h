// Runs graphs and single-layer models of a graph through the evaluator.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/session/session.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

// A session over `model` whose held-apart weights come from the graph's store.
inline session::Evaluator graph_session(const IRGraph& ir, const onnx::ModelProto& model) {
  session::EvaluatorOptions o;
  o.weight_lookup = [&ir](const std::string& name) -> std::optional<Array> {
    if (!ir.initializer_dat) return std::nullopt;
    auto it = ir.initializer_dat->find(name);
    if (it == ir.initializer_dat->end()) return std::nullopt;
    return it->second;
  };
  return session::Evaluator(model, std::move(o));
}

// Seeded values in [-1, 1).
inline Array random_floats(Shape shape, uint64_t seed) {
  Array a(DType::float32, std::move(shape));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : a.mutable_values<float>()) v = dist(rng);
  return a;
}

// Same shape and every element within `tol`.
inline void expect_close(const Array& got, const Array& want, float tol) {
  ASSERT_EQ(got.shape(), want.shape());
  const auto g = got.to_vector<float>(), w = want.to_vector<float>();
  for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], tol) << "element " << i;
}

}  // namespace vexa::test
