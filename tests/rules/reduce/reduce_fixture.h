// Runs the reduce module's fuse table through the rule engine on small graphs: the op
// types, graph output names and outputs (through the evaluator) before and after.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../opt_engine/correct_fixture.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::test {

struct RuleCase {
  std::string what;
  std::function<std::unique_ptr<IRGraph>()> graph;
  std::vector<std::string> fired;  // keys fired, in order (empty: nothing fires)
  std::vector<std::string> ops;    // op types after (compared as counts, in any order)
  std::function<void(const IRGraph&)> after = nullptr;
};

inline std::vector<std::string> graph_ops(const IRGraph& ir) {
  std::vector<std::string> out;
  for (const auto& n : ir.node()) out.push_back(n.op_type());
  return out;
}
inline std::vector<std::string> graph_outputs(const IRGraph& ir) {
  std::vector<std::string> out;
  for (const auto& o : ir.graph().output()) out.push_back(o.name());
  return out;
}

// The fuse table of the module through the engine, to its fixed point.
inline std::vector<std::string> run_fuse_reduce(IRGraph& ir) {
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {rules::fuse_reduce(), rules::cvt_reduce(), {}};
  opt.fuse_ops();
  return opt.rules_fired;
}

inline void run_rule_cases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = c.graph();
    const auto names = graph_outputs(*ir);
    NumericCheck numbers(*ir);
    EXPECT_EQ(run_fuse_reduce(*ir), c.fired);
    auto ops = graph_ops(*ir), want = c.ops;
    std::sort(ops.begin(), ops.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ops, want);
    EXPECT_EQ(graph_outputs(*ir), names);
    if (c.after) c.after(*ir);
    numbers.expect_unchanged(0);
    // The table's fixed point: a second run fires nothing.
    EXPECT_EQ(run_fuse_reduce(*ir), std::vector<std::string>{});
  }
}

// x -> Transpose(p0) -> ... as a chain of nodes given as (op, attrs / shape input).
struct Step {
  std::string op;
  std::vector<int64_t> param;  // perm of a Transpose, target shape of a Reshape
};

// x of shape `in` through the steps, then Relu (unless `tail` is empty) to the graph output y.
inline std::unique_ptr<IRGraph> chain_graph(const std::vector<int64_t>& in, const std::vector<Step>& steps,
                                            const std::string& tail = "Relu") {
  ModelBuilder b;
  b.input("x", in);
  std::string cur = "x";
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string out = "t" + std::to_string(k), name = "n" + std::to_string(k);
    const Step& s = steps[k];
    if (s.op == "Transpose") {
      b.node("Transpose", {cur}, {out}, name, {attr("perm", s.param)});
    } else {
      b.init("s" + std::to_string(k), Array::from_vector(s.param));
      b.node(s.op, {cur, "s" + std::to_string(k)}, {out}, name);
    }
    cur = out;
  }
  if (!tail.empty()) {
    b.node(tail, {cur}, {"y"}, "tail");
    cur = "y";
  }
  b.output(cur);
  return std::make_unique<IRGraph>(b.build());
}

}  // namespace vexa::test
