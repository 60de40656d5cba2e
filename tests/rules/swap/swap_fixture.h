// Small models of a Reshape next to one neighbour, and the swap module's tables as the rule
// engine walks them.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/swap/swap_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

// Float32 start, start + 0.25, ... of the given shape.
// The module's row of `key`, for a direct call (its pattern matched first, as the engine does).
inline const RuleRow& swap_row(const std::string& key) {
  static const RuleGroups tables = rules::swap_rules();
  for (const RuleRow& r : tables.fuse)
    if (r.key == key) return r;
  throw std::invalid_argument("no row '" + key + "' in the swap table");
}

inline Array f32(Shape shape, double start = 0.5) {
  Array a = iota(std::move(shape));
  std::vector<float> v = a.to_vector<float>();
  for (float& e : v) e = static_cast<float>(start + 0.25 * e);
  return Array::from_vector(v, a.shape());
}
inline Array i64(Ints v) { return Array::from_vector(v); }
inline Array i64(Ints v, Shape shape) { return Array::from_vector(v, std::move(shape)); }

// A Reshape and its neighbour `op`.
//   order 0:  x -> Reshape(target) -> a -> op(a, consts...) -> y
//   order 1:  x -> Sigmoid -> p -> op(p, consts...) -> a -> Reshape(target) -> y, with p also
//             read by a side Relu (a graph output): the fan-out marks the Reshape to travel
//             towards the inputs.
// With `const_first` the op reads its first constant before the data.
struct Pair {
  std::string op;
  int order = 0;
  Shape x;
  Shape target;
  std::vector<std::pair<std::string, Array>> consts = {};
  std::vector<onnx::AttributeProto> attrs = {};
  bool const_first = false;
  int32_t out_elem = kF;  // element type of y
};

inline Chain pair_chain(const Pair& p) {
  Chain c(p.x);
  c.constant("shape", Array::from_vector(std::vector<int64_t>(p.target)));
  std::vector<In> op_in = {data_in};
  for (const auto& [name, value] : p.consts) op_in.push_back(cst(name, value));
  if (p.const_first && op_in.size() > 1) std::swap(op_in[0], op_in[1]);
  if (p.order == 0) {
    c.op("Reshape", {tensor("shape")}).named("rs");
    c.op(p.op, op_in, p.attrs).named("op");
  } else {
    c.op("Sigmoid").named("pre");
    c.side("Relu", "y2");
    c.op(p.op, op_in, p.attrs).named("op");
    c.op("Reshape", {tensor("shape")}).named("rs");
  }
  return c;
}
inline onnx::ModelProto pair_model(const Pair& p) { return pair_chain(p).build("y", std::nullopt, p.out_elem); }

// x [1, 4, h, w] -> Conv 1x1 -> c -> {side Sigmoid, Relu -> a -> last}: the compiler fuses
// the Conv with the Relu; `last` reads a (and the constants added to `b`) and writes y.
inline onnx::ModelProto conv_relu_then(Shape x, const std::function<void(ModelBuilder& b)>& last) {
  ModelBuilder b;
  b.input("x", x)
      .init("w", iota({4, 4, 1, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Sigmoid", {"c"}, {"y2"}, "side")
      .node("Relu", {"c"}, {"a"}, "op");
  last(b);
  b.output("y2").output("y");
  return b.build();
}

// The keys the module's tables fire on `ir`, run to their fixed point.
inline std::vector<std::string> run_fuse_swap(IRGraph& ir) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = rules::swap_rules();
  opt.fuse_ops();
  return opt.rules_fired;
}

}  // namespace vexa::test
