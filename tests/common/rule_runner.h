// The rule-module test runner: a table of cases, each a small model, goes through the rule
// engine with the module's tables, and every case is checked the same way.
//
//   const RuleCase cases[] = {
//       {.name = "two reshapes fuse", .model = two_reshapes({2, 3, 4}), .op_counts = {{"Reshape", 1}}},
//       {.name = "a graph output between them", .model = two_reshapes_with_output(), .fires = false},
//   };
//   run_rule_cases(cases, {.fuse = rules::fuse_reduce(), .convert = rules::cvt_reduce()});
//
// Per case (each under SCOPED_TRACE of its name):
//   - the model becomes an IRGraph (case `options`), every graph input gets seeded data of its
//     element type and shape, and the evaluator runs the graph before the rewrite;
//   - GraphOptimizer::fuse_ops runs the tables (with the case's quantisation table when given);
//   - fires: at least one rule fired (and exactly `fired`, in order, when listed); the op types
//     listed in `op_counts` occur exactly that often; the graph outputs keep their names and
//     order; the evaluator gives the same outputs within the tolerance of their element type
//     (float32 1e-5, float16 and bfloat16 1e-3, integers and bool exactly; `atol`/`rtol` of a
//     case replace the float ones);
//   - does not fire: no rule fired and the node list is the one the same rebuild gives without
//     the rules (op types, names, inputs, outputs and attributes);
//   - convergence: a second fuse_ops run over the result fires nothing;
//   - `passes` limits both runs to those rule keys; `check` inspects the rewritten graph.
// A failed check prints the reasons rules recorded with decline() during the run.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "platform/session/ir/ir_session.h"
#include "run_graph.h"
#include "support/array.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace vexa::test {

struct RuleCase {
  std::string name;
  onnx::ModelProto model;
  bool fires = true;
  // Exact counts of the listed op types after the run (others unchecked).
  std::map<std::string, int64_t> op_counts;
  // The rule keys expected to fire, in firing order (empty: not checked).
  std::vector<std::string> fired;
  IRGraphOptions options;
  std::optional<QuantTab> quant_tab;
  // Float tolerances replacing the element type's own.
  std::optional<double> atol, rtol;
  // Only these rule keys are tried (none: every row of the tables).
  std::optional<std::vector<std::string>> passes;
  // Further checks of the rewritten graph (perms, constants' layout), run when it fired.
  std::function<void(const IRGraph&)> check;
};

// Calls `proc` on the nodes named `names` (pattern order) and applies a result as the rule
// engine does (the removed nodes first, then the inserted ones); true when it fired. For
// rules that no table lists.
inline bool apply_rule(IRGraph& ir, const RuleProc& proc, const std::vector<std::string>& names, QuantTab& tab) {
  MatchedNodes nodes;
  for (const std::string& name : names)
    for (int i = 0; i < ir.node().size(); ++i)
      if (ir.node().Get(i).name() == name) nodes.push_back(ir.node().Mutable(i));
  if (nodes.size() != names.size()) ADD_FAILURE() << "not every node of " << ::testing::PrintToString(names);
  if (nodes.size() != names.size()) return false;
  RuleResult r = proc(ir, nodes, tab);
  if (!r.fired()) return false;
  ir.remove_nodes(r.nodes_rm);
  ir.insert_nodes(r.nodes_add);
  return true;
}

inline std::string declines_text(const GraphOptimizer& opt) {
  std::string s;
  for (const RuleDecline& d : opt.rule_declines) s += "  " + d.rule + " at '" + d.node + "': " + d.reason + "\n";
  return s.empty() ? "  (no decline reasons recorded)\n" : s;
}

inline void run_rule_cases(std::span<const RuleCase> cases, const RuleGroups& tables, uint64_t seed = 0) {
  install_op_extension_hooks();
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model, c.options);
    IRGraph untouched(c.model, c.options);
    untouched.rebuild({.sort_nodes = true});
    const SessionFeed feed = seeded_feed(ir, seed);
    const std::vector<std::string> outputs = ir.outputs;
    const std::vector<Array> before = Session(ir).run(feed);

    QuantTab tab = c.quant_tab.value_or(QuantTab{});
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    opt.rule_groups = tables;
    opt.fuse_ops(tab, {.passes = c.passes});
    SCOPED_TRACE("decline reasons:\n" + declines_text(opt));

    if (!c.fires) {
      EXPECT_TRUE(opt.rules_fired.empty()) << "fired: " << ::testing::PrintToString(opt.rules_fired);
      ASSERT_EQ(ir.node().size(), untouched.node().size());
      for (int i = 0; i < ir.node().size(); ++i)
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ir.node().Get(i), untouched.node().Get(i)))
            << "node " << i << " changed: " << ir.node().Get(i).ShortDebugString();
      continue;
    }
    EXPECT_FALSE(opt.rules_fired.empty()) << "no rule fired";
    if (!c.fired.empty()) EXPECT_EQ(opt.rules_fired, c.fired);
    for (const auto& [op, want] : c.op_counts) {
      int64_t n = 0;
      for (const auto& node : ir.node()) n += node.op_type() == op ? 1 : 0;
      EXPECT_EQ(n, want) << "count of " << op;
    }
    EXPECT_EQ(ir.outputs, outputs);
    if (c.check) c.check(ir);
    const std::vector<Array> after = Session(ir).run(feed);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE("output " + outputs[i]);
      expect_outputs_close(after[i], before[i], c.atol, c.rtol);
    }
    opt.fuse_ops(tab, {.passes = c.passes});
    EXPECT_TRUE(opt.rules_fired.empty()) << "a second run still fires: " << ::testing::PrintToString(opt.rules_fired);
  }
}

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}
