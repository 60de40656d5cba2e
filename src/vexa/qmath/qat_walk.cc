// The tensors that share one quantisation record of a quantisation-aware-trained model
// through operators that keep the record valid.
#include <algorithm>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Membership is a linear search over a vector rather than a set because callers rely on names
// staying in the order they were found.
void add_new(std::vector<std::string>& names, const std::string& name) {
  if (!has(names, name)) names.push_back(name);
}

// An unset direction allows both ways.
bool goes(std::optional<WalkDir> dir, WalkDir way) { return !dir || *dir == way; }

}  // namespace

bool no_broadcast_node(const IRGraph& ir, const onnx::NodeProto& src_nod, const QuantTab& tab,
                       std::optional<WalkDir> dir) {
  // Down and unset directions never block a node, so only producers can be dropped by this test.
  if (dir != WalkDir::up) return false;
  int up_cnt = 0;
  for (const onnx::NodeProto& n : ir.node()) {
    // The node is recognised by its address, so src_nod must be the graph's own element: a copy
    // would be counted as another reader of its own inputs.
    if (&n == &src_nod) continue;
    for (const std::string& name : src_nod.input()) {
      // A reader counts once per input position of src_nod, however often it reads that name
      // itself. One float16 input read by two other nodes reaches 2 and answers true, as do two
      // float16 inputs with one other reader each.
      if (std::find(n.input().begin(), n.input().end(), name) == n.input().end()) continue;
      const auto rec = tab.find(name);
      if (rec == tab.end() || get_text(rec->second, qkey::dtype, name) != "float16") continue;
      if (++up_cnt > 1) return true;
    }
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<const onnx::NodeProto*>> _get_qat_broadcast(
    const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& quant_tab, const std::vector<std::string>& op_type,
    std::optional<WalkDir> dir) {
  std::vector<std::string> in_outs;
  // Constants are left out on the way up, since they have no producer to walk to and their records
  // are not shared this way.
  if (goes(dir, WalkDir::up))
    for (const std::string& in : node.input())
      if (!ir.is_const(in)) in_outs.push_back(in);
  if (goes(dir, WalkDir::down)) in_outs.insert(in_outs.end(), node.output().begin(), node.output().end());

  std::vector<const onnx::NodeProto*> node_up, node_down;
  for (const std::string& t : in_outs) {
    const auto it = ir.operands.find(t);
    if (it == ir.operands.end()) continue;
    const Operand& oper = it->second;
    if (goes(dir, WalkDir::up) && oper.input) {
      node_up.clear();
      // With an empty op_type nothing matches, so the step yields the node's own tensors and no
      // neighbours.
      if (has(op_type, oper.input->op_type())) node_up.push_back(oper.input);
    }
    if (goes(dir, WalkDir::down) && !oper.outputs.empty()) {
      node_down.clear();
      for (const onnx::NodeProto* m : oper.outputs)
        if (m && has(op_type, m->op_type())) node_down.push_back(m);
    }
  }

  std::vector<const onnx::NodeProto*> ret_nodes;
  for (const onnx::NodeProto* m : node_up)
    if (!no_broadcast_node(ir, *m, quant_tab, WalkDir::up)) ret_nodes.push_back(m);
  for (const onnx::NodeProto* m : node_down)
    if (!no_broadcast_node(ir, *m, quant_tab, WalkDir::down)) ret_nodes.push_back(m);

  std::vector<std::string> ret_opers;
  // Names the graph has no operand for are dropped here, while the neighbours' names below are
  // added without that check.
  for (const std::string& t : in_outs)
    if (ir.operands.contains(t)) add_new(ret_opers, t);
  // An accepted neighbour contributes its inputs and its outputs whichever way the walk goes, so a
  // step up also picks up the producer's other outputs. Inputs that are constant or for which
  // skip_no_quant holds stay out.
  for (const onnx::NodeProto* m : ret_nodes) {
    for (int i = 0; i < m->input_size(); ++i)
      if (!ir.is_const(m->input(i)) && !skip_no_quant(ir, *m, i)) add_new(ret_opers, m->input(i));
    for (const std::string& out : m->output()) add_new(ret_opers, out);
  }
  return {std::move(ret_opers), std::move(ret_nodes)};
}

std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const QuantTab& quant_tab, const std::vector<std::string>& op_type,
                                                    std::optional<WalkDir> dir) {
  std::vector<std::string> opers;
  // Each way starts again from node, but opers is shared: a name found going up is not new to the
  // walk down.
  for (WalkDir way : {WalkDir::up, WalkDir::down}) {
    if (!goes(dir, way)) continue;
    std::vector<const onnx::NodeProto*> cur_node = {&node};
    // The walk ends at the first level that adds no name. Names are finite, so it stops even where
    // branches meet again.
    for (bool update = true; update;) {
      update = false;
      std::vector<const onnx::NodeProto*> update_node;
      for (const onnx::NodeProto* n : cur_node) {
        auto [names, next] = _get_qat_broadcast(ir, *n, quant_tab, op_type, way);
        // An omitted optional output has an empty name in ONNX, and the step can return it, so it
        // is filtered here.
        for (const std::string& name : names)
          if (!name.empty() && !has(opers, name)) {
            opers.push_back(name);
            update = true;
          }
        // A node reached along two branches may be listed twice; this repeats work but adds no
        // name twice.
        update_node.insert(update_node.end(), next.begin(), next.end());
      }
      cur_node = std::move(update_node);
    }
  }
  return opers;
}

}  // namespace vexa
