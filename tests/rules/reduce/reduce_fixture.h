// Small models for the reduce module's rules and the module's tables as the rule engine
// walks them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

inline RuleGroups reduce_tables() { return rules::reduce_rules(); }

// The rows of fuse_reduce with these keys, in table order (to try a rule that an earlier
// row would otherwise take the match from).
inline std::vector<RuleRow> fuse_reduce_rows(const std::vector<std::string>& keys) {
  std::vector<RuleRow> out;
  for (const RuleRow& row : rules::reduce_rules().fuse)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) out.push_back(row);
  return out;
}

// The keys the tables fire on `ir`, run to their fixed point.
inline std::vector<std::string> run_fuse_reduce(IRGraph& ir, const RuleGroups& tables = reduce_tables()) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = tables;
  opt.fuse_ops();
  return opt.rules_fired;
}

// One node of a chain: a Transpose with its perm or a Reshape with its target shape.
struct Step {
  std::string op;
  std::vector<int64_t> param;
};

// x of shape `in` through the steps (nodes n0, n1, ...; tensors t0, t1, ...), then `tail`
// to the graph output y; with an empty `tail` the last step's output is the graph output.
inline ModelBuilder chain_builder(const std::vector<int64_t>& in, const std::vector<Step>& steps,
                                  const std::string& tail = "Relu") {
  ModelBuilder b;
  b.input("x", in);
  std::string cur = "x";
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string out = "t" + std::to_string(k), name = "n" + std::to_string(k);
    if (steps[k].op == "Transpose") {
      b.node("Transpose", {cur}, {out}, name, {attr("perm", steps[k].param)});
    } else {
      b.init("s" + std::to_string(k), Array::from_vector(steps[k].param));
      b.node(steps[k].op, {cur, "s" + std::to_string(k)}, {out}, name);
    }
    cur = out;
  }
  if (!tail.empty()) {
    b.node(tail, {cur}, {"y"}, "tail");
    cur = "y";
  }
  b.output(cur);
  return b;
}
inline onnx::ModelProto chain_model(const std::vector<int64_t>& in, const std::vector<Step>& steps,
                                    const std::string& tail = "Relu") {
  return chain_builder(in, steps, tail).build();
}

}  // namespace vexa::test
