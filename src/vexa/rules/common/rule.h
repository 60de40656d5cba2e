// What a rewrite rule is: its function, what it is called with and the table row that
// names it (its result, RuleResult: vexa/rules/common/result.h).
//
//   // Reshape(Reshape(x, s1), s2)  ->  Reshape(x, s2)
//   RuleResult _p_fuse_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
//     if (!ir.is_const(nodes[1]->input(1))) return decline("the second shape is computed");
//     Patch p(ir);
//     p.op("Reshape", {nodes[0]->input(0), nodes[1]->input(1)}, {.outputs = nodes[1]->output()});
//     p.remove(nodes);
//     return p;
//   }
//
//   RuleGroups reduce_rules() {
//     static const RuleRow fuse[] = {
//         {.key = "fuse_two_reshape", .ops = {"Reshape", "Reshape"}, .proc = _p_fuse_two_reshape},
//     };
//     return {.fuse = fuse};
//   }
//
// A rule that needs more than the chain states it as the row's pattern (pattern.h); the
// engine matches it first, declines with its failed condition, and the rule reads the match:
//
//   // Mul(x, Sigmoid(x))  ->  uxSwish(x)
//   const Pattern _pat_fuse_swish = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};
//   RuleResult _p_fuse_swish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
//     const Match& m = cx.match();
//     if (rank_of(ir, m.value("x")) > 4) return decline(Cond("rank"), "...");  // an id a test can pin
//     ...
//   }
//   {.key = "fuse_swish", .ops = {"Sigmoid", "Mul"}, .proc = _p_fuse_swish, .pattern = &_pat_fuse_swish},
//
// A rule function is declared by no hand: the build scans each rule module's sources for
// `RuleResult _p_<name>(const IRGraph&, const MatchedNodes&, const RuleContext&)` definitions (and
// `const Pattern _pat_<name>` row patterns) and declares them in vexa/rules/<module>/rule_decls.h, which the module's
// header includes. Adding a rule is its function, its row and its test row.
//
// The rule engine calls `proc(ir, nodes, cx)` with the graph and the matched nodes, both
// read-only, and the firing's context (RuleContext: the run's quantisation table, what the
// generation can do, the opset, the queries of the layers above the rules). The result is
// the whole change as a patch (vexa/rules/common/patch.h), which the engine applies, or a
// decline with its reason: a rule that declines has changed nothing.
// Declining is a result, never an exception: an exception means the model itself is bad.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/rules/common/conv_layout.h"
#include "vexa/rules/common/float16_ops.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/result.h"
#include "vexa/rules/common/target_caps.h"

namespace vexa {

// What the rules ask the layers above them (the compiler library, the quantisation layer):
// handed over by whoever runs the rules (the engine's owner fills its optimizer's, a test
// its own). A query left empty is not known: a rule that needs it declines or fails as its
// header says.
struct RuleQueries {
  rules::ConvLayoutQuery conv_layout = nullptr;
  rules::Float16OpsQuery float16_ops = nullptr;
};

// What a rule is called with besides the graph and its matched nodes, built once per run
// from the graph's settings (rule_context).
struct RuleContext {
  QuantTab& quant_tab;     // the run's table: read it; carries of records go into the patch
  const TargetCaps& caps;  // what the graph's generation can do
  int64_t opset = 0;       // the graph's default-domain opset
  bool quantized = false;  // the model is to be quantised, or is a QAT model
  RuleQueries queries;     // the layers above the rules
  // The match of the row's pattern (RuleRow::pattern), bound before the call.
  const rules::Match* bound = nullptr;

  // The match of the row's pattern; an error naming the fault when the row has none.
  const rules::Match& match() const;
};

// The context of a run on `ir`.
RuleContext rule_context(const IRGraph& ir, QuantTab& quant_tab, RuleQueries queries = {});

struct RuleRow;
// Calls the row's rule on `nodes` as the rule engine does: the row's pattern matched first
// (a failed match is the row's decline, the rule not called), then the rule with the match
// in its context. The engine and the tests' direct calls both go through here.
RuleResult call_rule_row(const RuleRow& row, const IRGraph& ir, const MatchedNodes& nodes, RuleContext cx);

// The one rule-function signature: _p_<name>(ir, nodes, cx).
class RuleProc {
 public:
  using Fn = std::function<RuleResult(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx)>;

  RuleProc() = default;
  template <class F>
  requires std::is_invocable_r_v<RuleResult, F&, const IRGraph&, const MatchedNodes&, const RuleContext&> RuleProc(F f)
      : fn_(std::move(f)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  RuleResult operator()(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) const {
    return fn_(ir, nodes, cx);
  }
  const Fn& fn() const { return fn_; }

 private:
  Fn fn_;
};

// One row of a rule table.
struct RuleRow {
  std::string key;               // lower case, names the ops ("fuse_two_gather")
  std::vector<std::string> ops;  // op-type pattern, at least one; element 0 is the walk's node
  RuleProc proc;
  // What the rule needs beyond the chain (vexa/rules/common/pattern.h): its first nodes are
  // the chain's. The engine matches it after the chain; when it fails the row declines with
  // the match's reason and condition, else the rule reads the match from its context.
  const rules::Pattern* pattern = nullptr;
  // Or several patterns by name (rules::NamedPattern), each with the chain as its first
  // nodes: the first that matches is the rule's match, and Match::alternative names it.
  std::vector<rules::NamedPattern> patterns;
  // Empty: the pattern follows single consumers (every element but the last feeds no graph
  // output and has exactly one consumer node, the next element). Given: one number per
  // element of `ops`; every element but the last has exactly that many producers (distinct
  // producer nodes plus graph-input slots) and feeds no graph output. With a pattern the
  // elements are the nodes its links reach from the walk's node (Pattern::find_chain), in
  // whatever order the node list holds them; else (and without a pattern) consecutive
  // positions of the list, on which a pattern declines.
  std::vector<int> n_pre_nodes;
  // False: not tried on a match quantised to int8 or int16 below optimisation level 3.
  bool q_equal = true;
  // True: the loop guard refuses it after 11 firings on the same node names in one run.
  bool limit = false;
  // NPU generations on which the row never runs.
  std::vector<NpuTarget> excl_npu;
};

// A table as the rule engine walks it: rows in the order they are tried at a node.
using RuleTableView = std::span<const RuleRow>;

// The three tables the rule engine walks, in this order; what a rule module publishes.
struct RuleGroups {
  RuleTableView fuse;
  RuleTableView convert;
  RuleTableView hardware;
};

// A merged table: rows with unique keys, in first-appearance order.
class RuleTable {
 public:
  RuleTable() = default;
  // Appends the rows of `rows` in order; a key already present keeps its first position
  // and takes the later row (the last one wins).
  void update(RuleTableView rows);

  const std::vector<RuleRow>& rows() const { return rows_; }
  operator RuleTableView() const { return rows_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // The row of `key`, nullptr when absent.
  const RuleRow* find(std::string_view key) const;

 private:
  std::vector<RuleRow> rows_;
};

// Checks one row for authoring faults (no key, no ops, no function, an n_pre_nodes list of
// another length than ops, a pattern or alternative whose first nodes are not the op chain,
// both a pattern and alternatives, an alternative without a name or twice); throws
// ValueError naming the key.
void check_rule_row(const RuleRow& row);

}  // namespace vexa
