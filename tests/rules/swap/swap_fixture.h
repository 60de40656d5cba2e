// Small models of a Reshape next to one neighbour, and the swap module's tables as the rule
// engine walks them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/swap/swap_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

inline RuleGroups swap_tables() { return rules::swap_rules(); }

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

inline ModelBuilder pair_builder(const Pair& p) {
  ModelBuilder b;
  b.input("x", p.x);
  b.init("shape", Array::from_vector(std::vector<int64_t>(p.target)));
  for (const auto& [name, value] : p.consts) b.init(name, value);
  auto op_inputs = [&](const std::string& data) {
    std::vector<std::string> in = {data};
    for (const auto& c : p.consts) in.push_back(c.first);
    if (p.const_first && in.size() > 1) std::swap(in[0], in[1]);
    return in;
  };
  if (p.order == 0) {
    b.node("Reshape", {"x", "shape"}, {"a"}, "rs");
    b.node(p.op, op_inputs("a"), {"y"}, "op", p.attrs);
  } else {
    b.node("Sigmoid", {"x"}, {"p"}, "pre");
    b.node("Relu", {"p"}, {"y2"}, "side");
    b.node(p.op, op_inputs("p"), {"a"}, "op", p.attrs);
    b.node("Reshape", {"a", "shape"}, {"y"}, "rs");
    b.output("y2");
  }
  b.output("y", std::nullopt, p.out_elem);
  return b;
}
inline onnx::ModelProto pair_model(const Pair& p) { return pair_builder(p).build(); }

// The keys the module's tables fire on `ir`, run to their fixed point.
inline std::vector<std::string> run_fuse_swap(IRGraph& ir) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = swap_tables();
  opt.fuse_ops();
  return opt.rules_fired;
}

}  // namespace vexa::test
