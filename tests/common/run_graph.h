// Runs graphs through the evaluator and compares what they give: seeded inputs, a session over
// a graph's model, outputs compared within the tolerance of their element type.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator/ir/ir_session.h"
#include "evaluator/session.h"
#include "support/array.h"
#include "vexa/core_helpers/core_helpers.h"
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

// Seeded data of `dtype` and `shape`: floats in [-1, 1), integers in [0, 4), bools at random.
inline Array seeded_array(DType dtype, const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Array a(DType::float64, shape);
  if (is_float_dtype(dtype)) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& x : a.mutable_values<double>()) x = u(rng);
  } else {
    std::uniform_int_distribution<int> u(0, dtype == DType::bool_ ? 1 : 3);
    for (double& x : a.mutable_values<double>()) x = u(rng);
  }
  return a.astype(dtype);
}

// Seeded data for every graph input that is not a constant; a symbolic dimension of an input
// takes its size from `shapes` (by input name), else 2.
inline SessionFeed seeded_feed(const IRGraph& ir, uint64_t seed, const std::map<std::string, Shape>& shapes = {}) {
  SessionFeed feed;
  for (const std::string& name : ir.inputs) {
    const std::optional<DimList> dims = ir.get_shape(name);
    const std::optional<DType> dtype = ir.get_dtype(name);
    if (!dims || !dtype) ADD_FAILURE() << "input '" << name << "' has no shape or element type";
    if (!dims || !dtype) continue;
    Shape shape;
    if (auto it = shapes.find(name); it != shapes.end()) {
      shape = it->second;
    } else {
      for (const Dim& d : *dims) shape.push_back(d.value_or(2));
    }
    feed.insert_or_assign(name, seeded_array(*dtype, shape, seed++));
  }
  return feed;
}

// The input-shape sets `sets` (each graph input's shape by name, in set order) registered on
// the graph as a build with dynamic_input registers them: per-set mode, every tensor's shape
// per set (refreshed twice, as the rule engine refreshes it again after a walk).
inline void register_shape_sets(IRGraph& ir, const std::vector<std::map<std::string, Shape>>& sets) {
  DynamicShapes table;
  for (const std::string& name : ir.inputs) {
    ShapeSets per_set;
    for (const auto& set : sets)
      if (const auto it = set.find(name); it != set.end()) per_set.emplace_back(to_dims(it->second));
    if (per_set.size() == sets.size()) table.insert_or_assign(name, std::move(per_set));
  }
  if (!ir.dynamic_diff) ir.dynamic_diff = DynamicDiff{};
  ir.update_dynamic_shapes(table);
  ir.update_dynamic_shapes();
  ir.update_dynamic_shapes();
}

// Shape set `s` of the graph as a model of its own: the set's sizes and constants, the
// graph's outputs (typed by element alone).
inline onnx::ModelProto shape_set_model(const IRGraph& ir, int64_t s) {
  onnx::ModelProto m = ir.shape_set_models().at(static_cast<size_t>(s));
  for (const auto& o : ir.model.graph().output()) {
    auto* v = m.mutable_graph()->add_output();
    v->set_name(o.name());
    v->mutable_type()->mutable_tensor_type()->set_elem_type(o.type().tensor_type().elem_type());
  }
  return m;
}

// Same shape and element type; every element within atol + rtol * |want| (exact for
// integers and bool). NaN equals NaN only with `nan_equal`.
inline void expect_outputs_close(const Array& got, const Array& want, std::optional<double> atol = std::nullopt,
                                 std::optional<double> rtol = std::nullopt, bool nan_equal = false) {
  ASSERT_EQ(got.dtype(), want.dtype());
  ASSERT_EQ(got.shape(), want.shape());
  double a = 0, r = 0;
  if (want.dtype() == DType::float16 || want.dtype() == DType::bfloat16)
    a = r = 1e-3;
  else if (is_float_dtype(want.dtype()))
    a = r = 1e-5;
  if (is_float_dtype(want.dtype())) {
    a = atol.value_or(a);
    r = rtol.value_or(r);
  }
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  for (size_t i = 0; i < g.size(); ++i) {
    if (nan_equal && std::isnan(w[i]) && std::isnan(g[i])) continue;
    ASSERT_LE(std::abs(g[i] - w[i]), a + r * std::abs(w[i]))
        << "element " << i << ": got " << g[i] << ", want " << w[i];
  }
}

// Seeded float32 values in [-1, 1).
inline Array random_floats(Shape shape, uint64_t seed) { return seeded_array(DType::float32, shape, seed); }

// Same shape and every element within `tol`.
inline void expect_close(const Array& got, const Array& want, float tol) {
  ASSERT_EQ(got.shape(), want.shape());
  const auto g = got.to_vector<float>(), w = want.to_vector<float>();
  for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], tol) << "element " << i;
}

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}
