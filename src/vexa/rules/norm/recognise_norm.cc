// Normalisations written out as elementary operators: layer normalisation as uxNorm, an L2
// normalisation as LpNormalization.
#include <algorithm>

#include "support/onnx_node.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

// The single consumer of `node` when it is of `op_type` and has a constant operand: that
// operand's name.
std::optional<std::string> const_consumer(const IRGraph& ir, const onnx::NodeProto& node, const char* op_type,
                                          const onnx::NodeProto** consumer) {
  const auto next = ir.next_nodes(node);
  if (next.size() != 1 || next[0]->op_type() != op_type || next[0]->input_size() != 2) return std::nullopt;
  const auto pc = const_operand(ir, *next[0]);
  if (!pc) return std::nullopt;
  *consumer = next[0];
  return pc->const_name;
}

}  // namespace

// ReduceMean, Sub, [Cast], Pow(2) or Mul(d, d), ReduceMean, Add(eps), Sqrt, Div
// [, Mul(scale) [, Add(bias)]]  ->  uxNorm "layer" over the ReduceMean's axes
RuleResult _p_replace_torch_layernorm2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  if (nodes.size() != 7 && nodes.size() != 8) return {};
  const bool cast = nodes.size() == 8;
  const onnx::NodeProto& mean = *nodes[0];
  const onnx::NodeProto& sub = *nodes[1];
  const onnx::NodeProto& square = *nodes[cast ? 3 : 2];
  const onnx::NodeProto& var = *nodes[cast ? 4 : 3];
  const onnx::NodeProto& add_eps = *nodes[cast ? 5 : 4];
  const onnx::NodeProto& sqrt_ = *nodes[cast ? 6 : 5];
  const onnx::NodeProto& div = *nodes[cast ? 7 : 6];
  const std::string i_name = mean.input(0);
  const auto i_shape = known_dims(ir, i_name);
  if (!i_shape || i_shape->empty()) return {};

  // x - mean and d / root in this order: the other orders negate or invert the result.
  if (sub.input_size() != 2 || sub.input(0) != i_name || sub.input(1) != mean.output(0)) return {};
  const std::string& d = sub.output(0);
  if (!reads(cast ? *nodes[2] : square, d) || div.input_size() != 2 || div.input(0) != d) return {};
  if (var.input(0) != square.output(0) || !reads(add_eps, var.output(0)) || sqrt_.input(0) != add_eps.output(0) ||
      div.input(1) != sqrt_.output(0))
    return {};
  // Both means keep their axes, so that they broadcast back over x.
  for (const onnx::NodeProto* m : {&mean, &var})
    if (attr_int(*m, "keepdims").value_or(1) != 1) return {};
  if (square.op_type() == "Pow") {
    if (square.input_size() < 2 || ir.get_size(square.input(1)).value_or(0) != 1) return {};
    const std::optional<Array> e = ir.get_const(square.input(1));
    if (!e || e->at<double>(0) != 2.0) return {};
  } else if (square.op_type() == "Mul" && (square.input_size() != 2 || square.input(0) != square.input(1))) {
    return {};
  }
  const auto pc = const_operand(ir, add_eps);
  if (!pc) return {};
  const Array& eps = pc->value;
  if (eps.size() != 1) return {};
  const auto axes_0 = get_reduce_axes(ir, mean), axes_1 = get_reduce_axes(ir, var);
  if (axes_0 != axes_1) return {};
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  std::vector<int64_t> axes;
  for (int64_t a = 0; !axes_0 && a < rank; ++a) axes.push_back(a);  // no axes: every axis
  for (int64_t a : axes_0.value_or(std::vector<int64_t>{})) {
    if (a < -rank || a >= rank) return {};
    axes.push_back(a < 0 ? a + rank : a);
  }

  MatchedNodes nodes_rm = nodes;
  std::vector<std::string> scale_bias;
  const onnx::NodeProto* mul = nullptr;
  const onnx::NodeProto* bias_add = nullptr;
  if (const auto scale = const_consumer(ir, div, "Mul", &mul)) {
    scale_bias.push_back(*scale);
    nodes_rm.push_back(mul);
    if (const auto bias = const_consumer(ir, *mul, "Add", &bias_add)) {
      scale_bias.push_back(*bias);
      nodes_rm.push_back(bias_add);
    }
  }
  // Removing the chain must leave no reader of its intermediates without a producer.
  if (!positional_match_closed(ir, nodes_rm, {})) return decline("an intermediate of the chain is read elsewhere");
  Patch p(ir);
  _make_tp_rs_uxnorm(p, p.name_join(mean.name(), "_2ln"), i_name, nodes_rm.back()->output(0), *i_shape, axes,
                     eps.at<double>(0), scale_bias, "layer");
  p.remove(nodes_rm);
  return p;
}

// Div(x, [Expand(Clip(] ReduceL2(x, axis, keepdims 1) [, eps, max))])  ->  LpNormalization(x, axis, p 2)
// The Clip's bounds are dropped: only a lower bound in (0, 1e-5] and an upper one of at least
// 1e10 are accepted, which change the result only where the norm lies outside them.
RuleResult _p_fuse_reducel2_div_to_lpnormalization(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  for (const onnx::NodeProto* n : nodes)
    if (quant_tab.contains(n->name())) return {};
  if (nodes.size() != 2 && nodes.size() != 4) return {};
  const onnx::NodeProto& reducel2 = *nodes[0];
  const onnx::NodeProto& div = *nodes.back();
  const auto input_shape = known_dims(ir, reducel2.input(0));
  for (size_t i = 0; i + 1 < nodes.size(); ++i)
    if (ir.next_nodes(*nodes[i]).size() != 1) return {};
  if (div.input(0) != reducel2.input(0)) return {};
  if (nodes.size() == 4) {
    const onnx::NodeProto& clip = *nodes[1];
    if (div.input(1) != nodes[2]->output(0) || clip.input_size() < 3) return {};
    const std::optional<Array> lo = ir.const_input(clip, 1), hi = ir.const_input(clip, 2);
    if (!lo || !hi || lo->size() != 1 || hi->size() != 1) return decline("the Clip's bounds are not constant");
    if (hi->at<double>(0) < 1e10 || lo->at<double>(0) == 0 || lo->at<double>(0) > 1e-05) return {};
  }
  const AttrValue keep = ir.get_attr(reducel2, "keepdims");
  if (!std::holds_alternative<int64_t>(keep) || std::get<int64_t>(keep) != 1) return {};
  const auto axes = get_reduce_axes(ir, reducel2);
  if (!axes || axes->size() != 1) return {};
  int64_t axis = (*axes)[0];
  if (axis < 0) {
    if (!input_shape) return decline("a negative axis on an input of unknown rank");
    axis += static_cast<int64_t>(input_shape->size());
  }
  // The Expand must not widen the quotient beyond x.
  const auto out_shape = ir.get_shape(div.output(0)), x_shape = ir.get_shape(reducel2.input(0));
  if (!out_shape || !x_shape || *out_shape != *x_shape) return decline("the quotient is broadcast beyond x");

  Patch p(ir);
  onnx::NodeProto lpnorm;
  lpnorm.set_op_type("LpNormalization");
  lpnorm.set_name(p.node_name(reducel2.name(), "_2lpnorm"));
  lpnorm.add_input(reducel2.input(0));
  for (const std::string& out : div.output()) lpnorm.add_output(out);
  set_attr_int(lpnorm, "p", 2);
  set_attr_int(lpnorm, "axis", axis);
  p.remove(nodes);
  p.add(std::move(lpnorm));
  return p;
}

}  // namespace vexa::rules
