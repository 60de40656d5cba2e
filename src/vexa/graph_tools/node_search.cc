// Looking downstream of a node: the next node of wanted types through pass-through nodes,
// breadth-first runs of consumers and their match against op-type patterns.
#include <algorithm>
#include <deque>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

namespace {

bool in_list(const std::vector<std::string>& list, std::string_view op) {
  return std::find(list.begin(), list.end(), op) != list.end();
}

bool writes_graph_output(const IRGraph& ir, const onnx::NodeProto& node) {
  for (const auto& out : node.output())
    if (ir.is_graph_output(out)) return true;
  return false;
}

// Looks at the first two inputs only, enough for the two operands of Add and Mul and for the slope
// of PRelu at input 1; the minimum covers nodes with fewer inputs.
bool has_const_operand(const IRGraph& ir, const onnx::NodeProto& node) {
  for (int i = 0; i < std::min(node.input_size(), 2); ++i)
    if (ir.is_const(node.input(i))) return true;
  return false;
}

// exclude_ops has an effect in "swap" mode only, and skip_ops only in a mode that is neither
// "no_change" nor "swap".
std::vector<std::string> pass_through_set(std::string_view skip_mode, const std::vector<std::string>& exclude_ops,
                                          const std::vector<std::string>& skip_ops) {
  std::vector<std::string> pass;
  if (skip_mode == "no_change") {
    pass.assign(std::begin(NO_CHANGE_NODE), std::end(NO_CHANGE_NODE));
    for (const char* op : {"AveragePool", "GlobalAveragePool", "Relu", "Clip", "uxDtypeCast", "Cast"})
      pass.emplace_back(op);
  } else if (skip_mode == "swap") {
    for (std::string_view op : SWAP_OPS)
      if (!in_list(exclude_ops, op)) pass.emplace_back(op);
  } else {
    pass = skip_ops;
  }
  return pass;
}

}  // namespace

// From a Conv followed by Relu and another Conv, a "no_change" search for Conv steps over the Relu
// and returns the second Conv, with the names of the Relu and that Conv. The start node is never
// tested itself.
ConnectedNode get_connected_node(const IRGraph& ir, const onnx::NodeProto& node,
                                 const std::vector<std::string>& op_types, std::string_view skip_mode,
                                 const std::vector<std::string>& exclude_ops, const std::vector<std::string>& skip_ops,
                                 bool allow_output) {
  const std::vector<std::string> pass = pass_through_set(skip_mode, exclude_ops, skip_ops);
  ConnectedNode found;
  const onnx::NodeProto* current = &node;
  // A walk longer than the node list runs in a cycle of a malformed graph.
  const size_t max_steps = static_cast<size_t>(ir.node().size());
  // Each pass that goes on adds one name, so the count of names bounds the number of steps.
  while (found.names.size() <= max_steps) {
    if (current->output_size() == 0) break;
    const auto next = ir.next_nodes(current->output(0));
    // No consumer or several consumers end the walk, as there is no single path to follow.
    if (next.size() != 1) break;
    const onnx::NodeProto* step = next[0];
    current = step;
    // Comes before the type test, so with allow_output false even a node of a wanted type is not
    // found when it writes a graph output.
    if (!allow_output && writes_graph_output(ir, *step)) break;
    found.names.push_back(step->name());
    const std::string& op = step->op_type();
    // Comes before the pass-through tests: a type both wanted and passable ends the walk as found,
    // and a wanted Add matches without a constant operand.
    if (in_list(op_types, op)) {
      found.node = step;
      return found;
    }
    if (skip_mode == "swap" && (op == "Add" || op == "Mul" || op == "PRelu") && !has_const_operand(ir, *step)) break;
    if (!in_list(pass, op)) break;
  }
  // A fresh result, so the names gathered on a failed walk are dropped.
  return {};
}

std::vector<onnx::NodeProto*> get_continuous_nodes(IRGraph& ir, onnx::NodeProto* node, int64_t n) {
  std::vector<onnx::NodeProto*> visited;
  std::deque<onnx::NodeProto*> queue{node};
  // Queued nodes count as seen too; otherwise a node read from two branches could enter the queue
  // twice and take two places in the run.
  auto seen = [&](const onnx::NodeProto* x) {
    return std::find(visited.begin(), visited.end(), x) != visited.end() ||
           std::find(queue.begin(), queue.end(), x) != queue.end();
  };
  // The run is shorter than n when the consumers run out, and empty for n of 0 or below.
  while (n > 0 && !queue.empty()) {
    onnx::NodeProto* cur = queue.front();
    queue.pop_front();
    visited.push_back(cur);
    --n;
    for (onnx::NodeProto* next : ir.next_nodes(*cur))
      if (!seen(next)) queue.push_back(next);
  }
  return visited;
}

bool OpSet::accepts(std::string_view op) const { return std::find(types.begin(), types.end(), op) != types.end(); }

bool match_sub_graph(const std::vector<onnx::NodeProto*>& nodes, const OpPattern& pattern) {
  // Equal sizes also keep pattern[i] in range below.
  if (nodes.size() != pattern.size()) return false;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!pattern[i].accepts(nodes[i]->op_type())) return false;
  return true;
}

std::optional<std::vector<onnx::NodeProto*>> get_subgraph_nodes(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes,
                                                                const OpPattern& pattern) {
  // A first element with several alternatives gives none at once, even where a match exists.
  if (pattern.empty() || pattern[0].types.size() != 1) return std::nullopt;
  for (onnx::NodeProto* cand : nodes) {
    if (cand->op_type() != pattern[0].types[0]) continue;
    // Breadth-first order puts all consumers of one node before theirs. If Conv feeds Relu and
    // Sigmoid, and Relu feeds Add, a run of three holds Conv, Relu and Sigmoid, so the pattern
    // Conv, Relu, Add does not match. Side branches therefore have to appear in the pattern.
    auto run = get_continuous_nodes(ir, cand, static_cast<int64_t>(pattern.size()));
    if (match_sub_graph(run, pattern)) return run;
  }
  return std::nullopt;
}

}  // namespace vexa
