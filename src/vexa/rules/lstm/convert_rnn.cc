// LSTM and GRU as uxLSTM and uxGRU, whose output 0 is laid out "snc": [S, B, D x H], the
// ONNX Y [S, D, B, H] transposed by [0, 2, 1, 3].
#include <fmt/ranges.h>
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
// "snc" layout does (a Transpose [0, 2, 1, 3] of Y, else nothing but order-keeping steps):
// the chain's nodes in walk order, or none, with `why` saying where it stops.
std::optional<MatchedNodes> snc_chain(const IRGraph& ir, const std::string& y, const Ints& y_shape, const Ints& snc,
                                      std::string& why) {
  const auto stop = [&](std::string reason) -> std::optional<MatchedNodes> {
    why = std::move(reason);
    return std::nullopt;
  };
  // Without both a second direction and a second batch element Y's own order is "snc".
  bool ordered = y_shape[1] == 1 || y_shape[2] == 1;
  MatchedNodes chain;
  std::string cur = y;
  for (;;) {
    const auto next = ir.next_nodes(cur);
    if (next.size() != 1 || next[0]->output_size() != 1 || next[0]->input(0) != cur)
      return stop(
          fmt::format("'{}' has {}, not one reading it as its data", cur, counted(next.size(), "reader", "readers")));
    const onnx::NodeProto* n = next[0];
    const auto in_shape = known_dims(ir, cur);
    if (!in_shape) return stop(fmt::format("the shape of '{}' is not known, so its layout cannot be followed", cur));
    if (n->op_type() == "Transpose") {
      const auto perm = perm_of(ir, *n);
      if (!perm || perm->size() != in_shape->size())
        return stop(fmt::format("the perm of '{}' does not fit its data {}, so the order it gives is unknown",
                                n->name(), *in_shape));
      if (!moves_unit_axes_only(*perm, *in_shape)) {
        if (ordered || *in_shape != y_shape || *perm != Ints{0, 2, 1, 3})
          return stop(fmt::format("'{}' reorders the data of {} by {}, which is not the snc order", n->name(),
                                  *in_shape, *perm));
        ordered = true;
      }
    } else if (n->op_type() != "Reshape") {
      return stop(fmt::format("'{}' is a {}, not a Reshape or Transpose", n->name(), n->op_type()));
    }
    chain.push_back(n);
    if (known_dims(ir, n->output(0)) == snc) {
      if (!ordered) return stop(fmt::format("'{}' reaches {} without the Transpose [0, 2, 1, 3] of Y", n->name(), snc));
      return chain;
    }
    cur = n->output(0);
    if (ir.is_graph_output(cur))
      return stop(fmt::format("'{}' is a graph output before the chain reaches {}", cur, snc));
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
// Matched by hand: the order-keeping Reshapes and Transposes below Y, a chain of any length, which no pattern binds.
RuleResult _p_fuse_rnn_transpose_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& node = *nodes[0];
  if (const auto why = extra_recurrent_setting(node))
    return decline(Cond("setting"), "{}, which the system's {} node lacks", *why,
                   node.op_type() == "LSTM" ? "uxLSTM" : "uxGRU");
  const AttrValue direction = ir.get_attr(node, "direction");
  if (std::holds_alternative<std::string>(direction) && std::get<std::string>(direction) == "reverse")
    return decline(Cond("direction"), "'{}' runs in reverse, a direction the system's node lacks", node.name());
  const std::string& y = node.output(0);
  const auto y_shape = known_dims(ir, y);
  if (!y_shape || y_shape->size() != 4)
    return decline(Cond("shape"), "the shape of Y '{}' is not known in four dimensions, so its snc layout is unknown",
                   y);
  if (ir.is_graph_output(y))
    return decline(Cond("graph-output"), "Y '{}' is a graph output, which must keep its layout", y);
  const Ints snc = {(*y_shape)[0], (*y_shape)[2], (*y_shape)[1] * (*y_shape)[3]};

  Patch p(ir);
  std::string chain_why;
  if (const std::optional<MatchedNodes> chain = snc_chain(ir, y, *y_shape, snc, chain_why)) {
    p.add(recurrent_node(node, chain->back()->output(0), *y_shape, true));
    p.remove(*chain);
    p.remove(node);
    p.need_op_extensions();
    return p;
  }

  const auto next = ir.next_nodes(node);
  if (next.size() != 1 || next[0]->op_type() != "Transpose" || next[0]->input(0) != y)
    return decline(Cond("chain"), "no chain from Y lays out {} ({}), and Y is not read by one Transpose alone", snc,
                   chain_why);
  const onnx::NodeProto& tp = *next[0];
  const auto tp_shape = known_dims(ir, tp.output(0));
  if (const auto perm = perm_of(ir, tp); perm != Ints{0, 2, 1, 3})
    return decline(Cond("perm"),
                   "no chain from Y lays out {} ({}), and the perm of '{}' is {}, not the snc order [0, 2, 1, 3]", snc,
                   chain_why, tp.name(), perm.value_or(Ints{}));
  if (!tp_shape)
    return decline(Cond("shape"), "the shape of '{}' is not known, so there is no shape to reshape to", tp.output(0));
  const std::string y_new = p.name_join(y, "_snc");
  p.add(recurrent_node(node, y_new, *y_shape, false));
  p.op("Reshape", {y_new, *tp_shape}, {.outputs = tp.output(0)});
  p.remove(node);
  p.remove(tp);
  p.need_op_extensions();
  return p;
}

}  // namespace vexa::rules
