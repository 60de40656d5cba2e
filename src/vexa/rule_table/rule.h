// What a rewrite rule is: its function, its result and the table row that names it.
//
//   // Reshape(Reshape(x, s1), s2)  ->  Reshape(x, s2)
//   RuleResult _p_fuse_two_reshape(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
//     if (!ir.get_const(nodes[1]->input(1))) return decline("the second shape is not constant");
//     rules::Graph g(ir);
//     g.op("Reshape", {nodes[0]->input(0), nodes[1]->input(1)}, {.outputs = nodes[1]->output()});
//     return {.nodes_rm = {nodes[0], nodes[1]}, .nodes_add = std::move(g.nodes)};
//   }
//
//   std::span<const RuleRow> fuse_reduce() {
//     static const RuleRow rows[] = {
//         {.key = "fuse_two_reshape", .ops = {"Reshape", "Reshape"}, .proc = _p_fuse_two_reshape},
//     };
//     return rows;
//   }
//
// The rule engine calls `proc(ir, nodes, quant_tab)` with the live graph, the matched nodes
// (the graph's own messages, in pattern order; the rule may edit them in place) and the
// run's quantisation table. The rule has fired when its result removes or inserts anything;
// edits it made in place stay even when it declines. Declining is an empty result, never an
// exception: an exception means the model itself is bad.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/quant_tab.h"
#include "vexa/vexa_log/rule_log.h"

namespace vexa {

// The matched nodes, one per element of the row's op pattern, in pattern order.
using MatchedNodes = std::vector<onnx::NodeProto*>;

// What a rule returns: the graph's nodes to remove and the new nodes to insert (made with
// the node builder rules::Graph). Both empty: the rule declined.
struct RuleResult {
  std::vector<onnx::NodeProto*> nodes_rm;
  std::vector<onnx::NodeProto> nodes_add;

  bool fired() const { return !nodes_rm.empty() || !nodes_add.empty(); }
};

// The one rule-function signature: _p_<name>(ir, nodes, quant_tab).
using RuleProc = std::function<RuleResult(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab)>;

// Declines, recording why (the rule engine keeps the reason with the rule key and the node,
// so "why did nothing fire here" has an answer). Use it where the reason is not obvious
// from the check; a plain `return {};` declines without a reason.
inline RuleResult decline(std::string reason) {
  note_rule_decline(std::move(reason));
  return {};
}
template <class... Args>
requires(sizeof...(Args) > 0) RuleResult decline(fmt::format_string<Args...> f, Args&&... args) {
  return decline(fmt::format(f, std::forward<Args>(args)...));
}

// One row of a rule table.
struct RuleRow {
  std::string key;               // lower case, names the ops ("fuse_two_gather")
  std::vector<std::string> ops;  // op-type pattern, at least one; element 0 is the walk's node
  RuleProc proc;
  // Empty: the pattern follows single consumers (every element but the last feeds no graph
  // output and has exactly one consumer node, the next element). Given: one number per
  // element of `ops`; the elements are consecutive positions of the node list and every
  // element but the last has exactly that many producers (distinct producer nodes plus
  // graph-input slots) and feeds no graph output.
  std::vector<int> n_pre_nodes;
  // False: not tried on a match quantised to int8 or int16 below optimisation level 3.
  bool q_equal = true;
  // True: the loop guard refuses it after 11 firings on the same node names in one run.
  bool limit = false;
  // NPU generation codes ("t3", "w1", ...) on which the row never runs.
  std::vector<std::string> excl_npu;
};

// A table as the rule engine walks it: rows in the order they are tried at a node.
using RuleTableView = std::span<const RuleRow>;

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
// another length than ops); throws ValueError naming the key.
void check_rule_row(const RuleRow& row);

}  // namespace vexa
