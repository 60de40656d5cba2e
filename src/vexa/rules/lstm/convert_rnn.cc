// LSTM and GRU as uxLSTM and uxGRU, whose output 0 is laid out "snc": [S, B, D x H], the
// ONNX Y [S, D, B, H] transposed by [0, 2, 1, 3].
#include <algorithm>

#include "support/onnx_node.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/lstm/lstm_rules.h"
#include "vexa/rules/lstm/recurrent_settings.h"

namespace vexa::rules {

namespace {

// A Transpose that moves unit axes only keeps the order of the data.
bool moves_unit_axes_only(const Ints& perm, const Ints& in_shape) {
  Ints moved;
  for (int64_t p : perm)
    if (in_shape.at(static_cast<size_t>(p)) != 1) moved.push_back(p);
  return std::is_sorted(moved.begin(), moved.end());
}

// The Reshape/Transpose chain after Y that ends at [S, B, D x H] and moves the data as the
// "snc" layout does (a Transpose [0, 2, 1, 3] of Y, else nothing but order-keeping steps);
// the chain's nodes in walk order, empty when there is none.
MatchedNodes snc_chain(const IRGraph& ir, const std::string& y, const Ints& y_shape, const Ints& snc) {
  // Without both a second direction and a second batch element Y's own order is "snc".
  bool ordered = y_shape[1] == 1 || y_shape[2] == 1;
  MatchedNodes chain;
  std::string cur = y;
  for (;;) {
    const auto next = ir.next_nodes(cur);
    if (next.size() != 1 || next[0]->output_size() != 1 || next[0]->input(0) != cur) return {};
    const onnx::NodeProto* n = next[0];
    const auto in_shape = known_dims(ir, cur);
    if (!in_shape) return {};
    if (n->op_type() == "Transpose") {
      const auto perm = perm_of(ir, *n);
      if (!perm || perm->size() != in_shape->size()) return {};
      if (!moves_unit_axes_only(*perm, *in_shape)) {
        if (ordered || *in_shape != y_shape || *perm != Ints{0, 2, 1, 3}) return {};
        ordered = true;
      }
    } else if (n->op_type() != "Reshape") {
      return {};
    }
    chain.push_back(n);
    if (known_dims(ir, n->output(0)) == snc) return ordered ? chain : MatchedNodes{};
    cur = n->output(0);
    if (ir.is_graph_output(cur)) return {};
  }
}

// The recurrent custom node: the old node's inputs and outputs (output 0 named `y`), the
// added attributes, then the old node's own.
onnx::NodeProto recurrent_node(const onnx::NodeProto& node, const std::string& y, const Ints& y_shape, bool ascending) {
  const bool lstm = node.op_type() == "LSTM";
  onnx::NodeProto n;
  n.set_op_type(lstm ? "uxLSTM" : "uxGRU");
  n.set_name(node.name());
  n.mutable_input()->CopyFrom(node.input());
  n.add_output(y);
  for (int i = 1; i < node.output_size(); ++i) n.add_output(node.output(i));
  const auto text = [&](const char* name) {
    onnx::AttributeProto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s("snc");
  };
  if (ascending) {
    set_attr_int(n, "batch_size", y_shape[2]);
    if (lstm) set_attr_int(n, "has_dropout", 0);
    text("input_layout");
    text("output_layout");
    set_attr_int(n, "sequence_size", y_shape[0]);
  } else {
    text("input_layout");
    text("output_layout");
    set_attr_int(n, "sequence_size", y_shape[0]);
    set_attr_int(n, "batch_size", y_shape[2]);
    if (lstm) set_attr_int(n, "has_dropout", 0);
  }
  for (const auto& a : node.attribute()) *n.add_attribute() = a;
  return n;
}

}  // namespace

// LSTM/GRU -> Y [S, D, B, H] -> Reshape/Transpose chain -> [S, B, D*H]   ->  uxLSTM/uxGRU
// LSTM/GRU -> Transpose [0, 2, 1, 3] -> ...   ->  uxLSTM/uxGRU -> Reshape to [S, B, D, H]
RuleResult _p_fuse_rnn_transpose_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& node = *nodes[0];
  if (!plain_recurrent(node)) return decline("the recurrent node has settings the system's node lacks");
  const AttrValue direction = ir.get_attr(node, "direction");
  if (std::holds_alternative<std::string>(direction) && std::get<std::string>(direction) == "reverse")
    return decline("a reverse recurrent node");
  const std::string& y = node.output(0);
  const auto y_shape = known_dims(ir, y);
  if (!y_shape || y_shape->size() != 4) return decline("Y's shape is not known in four dimensions");
  if (ir.is_graph_output(y)) return decline("Y is a graph output");
  const Ints snc = {(*y_shape)[0], (*y_shape)[2], (*y_shape)[1] * (*y_shape)[3]};

  Patch p(ir);
  const MatchedNodes chain = snc_chain(ir, y, *y_shape, snc);
  if (!chain.empty()) {
    p.add(recurrent_node(node, chain.back()->output(0), *y_shape, true));
    p.remove(chain);
    p.remove(node);
    p.need_op_extensions();
    return p;
  }

  const auto next = ir.next_nodes(node);
  if (next.size() != 1 || next[0]->op_type() != "Transpose" || next[0]->input(0) != y)
    return decline("Y is not read by one Transpose alone");
  const onnx::NodeProto& tp = *next[0];
  const auto tp_shape = known_dims(ir, tp.output(0));
  if (perm_of(ir, tp) != Ints{0, 2, 1, 3} || !tp_shape)
    return decline("the Transpose's perm is not [0, 2, 1, 3] or its shape is unknown");
  const std::string y_new = p.name_join(y, "_snc");
  p.add(recurrent_node(node, y_new, *y_shape, false));
  p.op("Reshape", {y_new, *tp_shape}, {.outputs = tp.output(0)});
  p.remove(node);
  p.remove(tp);
  p.need_op_extensions();
  return p;
}

}  // namespace vexa::rules
