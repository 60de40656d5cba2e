// Normalisations written out as elementary operators: layer normalisation as uxNorm, an L2
// normalisation as LpNormalization.
#include <algorithm>

#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/graph_tools/graph_tools.h"  // get_reduce_axes
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

// The single reader of `node` when it is of `op_type` with a constant operand: that
// operand's name.
std::optional<std::string> const_consumer(const IRGraph& ir, const onnx::NodeProto& node, const char* op_type,
                                          const onnx::NodeProto** consumer) {
  const onnx::NodeProto* next = single_reader(ir, node);
  if (!next || next->op_type() != op_type) return std::nullopt;
  const auto pc = const_operand(ir, *next);
  if (!pc) return std::nullopt;
  *consumer = next;
  return pc->const_name;
}

// A layer norm around `square` (the nodes from x - mean to the square "sq"): x - mean and
// d / root in this order (the other orders negate or invert the result), eps either side.
Pattern layer_norm(std::vector<Pattern::Node> square) {
  std::vector<Pattern::Node> n = {{"mean", "ReduceMean", {"x", "..."}}, {"sub", "Sub", {"x", "mean"}}};
  n.insert(n.end(), square.begin(), square.end());
  for (Pattern::Node t : {Pattern::Node{"var", "ReduceMean", {"sq", "..."}},
                          Pattern::Node{"add", "Add", {"var", Const::scalar().as("eps")}},
                          Pattern::Node{"sqrt", "Sqrt", {"add"}}, Pattern::Node{"div", "Div", {"sub", "sqrt"}}})
    n.push_back(std::move(t));
  return Pattern(n);
}

}  // namespace

// The three rows of the layer norm: the square as Pow(d, 2), as Pow(Cast(d), 2), as Mul(d, d).
const Pattern _pat_replace_torch_layernorm = layer_norm({{"sq", "Pow", {"sub", Const::scalar(2, 0)}}});
const Pattern _pat_replace_torch_layernorm2 =
    layer_norm({{"cast", "Cast", {"sub"}}, {"sq", "Pow", {"cast", Const::scalar(2, 0)}}});
const Pattern _pat_replace_torch_layernorm3 = layer_norm({{"sq", "Mul", {"sub", "sub"}}});

// ReduceMean, Sub, [Cast], Pow(2) or Mul(d, d), ReduceMean, Add(eps), Sqrt, Div
// [, Mul(scale) [, Add(bias)]]  ->  uxNorm "layer" over the ReduceMean's axes
// Matched by hand: the optional scale Mul and bias Add read the Div, and a pattern binds no node below its last.
RuleResult _p_replace_torch_layernorm2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const std::string& i_name = m.value("x");
  const auto i_shape = known_dims(ir, i_name);
  if (!i_shape || i_shape->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the normalised axes are not known",
                   i_name);
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  const auto axes_0 = get_reduce_axes(ir, m.node("mean")), axes_1 = get_reduce_axes(ir, m.node("var"));
  if (axes_0 != axes_1)
    return decline(Cond("axes"),
                   "the two means '{}' and '{}' reduce axes {} and {}, not the same ones, so the chain is no layer "
                   "norm",
                   m.node("mean").name(), m.node("var").name(), axes_0.value_or(Ints{}), axes_1.value_or(Ints{}));
  for (const char* k : {"mean", "var"})
    if (axes_0.value_or(Ints{}).empty() && int_attr(ir, m.node(k), "noop_with_empty_axes").value_or(0) == 1)
      return decline(Cond("noop"), "'{}' names no axes and passes its input through, so it takes no mean",
                     m.node(k).name());
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  std::vector<int64_t> axes;
  for (int64_t a = 0; axes_0.value_or(Ints{}).empty() && a < rank; ++a) axes.push_back(a);  // no axes: every axis
  for (int64_t a : axes_0.value_or(std::vector<int64_t>{})) {
    if (a < -rank || a >= rank)
      return decline(Cond("axes"), "the axis {} of '{}' is out of range for rank {}, so the mean is over no known axes",
                     a, m.node("mean").name(), rank);
    axes.push_back(a < 0 ? a + rank : a);
  }

  MatchedNodes nodes_rm = nodes;
  std::vector<std::string> scale_bias;
  const onnx::NodeProto* scale_mul = nullptr;
  const onnx::NodeProto* bias_add = nullptr;
  if (const auto scale = const_consumer(ir, m.node("div"), "Mul", &scale_mul)) {
    scale_bias.push_back(*scale);
    nodes_rm.push_back(scale_mul);
    if (const auto bias = const_consumer(ir, *scale_mul, "Add", &bias_add)) {
      scale_bias.push_back(*bias);
      nodes_rm.push_back(bias_add);
    }
  }
  const std::string& out = nodes_rm.back()->output(0);
  if (known_dims(ir, out) != i_shape)
    return decline(Cond("broadcast"),
                   "'{}' has another shape than '{}' (eps, scale or bias broadcast it), which the uxNorm keeps", out,
                   i_name);
  Patch p(ir);
  if (const auto no = _make_tp_rs_uxnorm(p, p.name_join(m.node("mean").name(), "_2ln"), i_name, out, *i_shape, axes,
                                         m.scalar("eps"), scale_bias, "layer", cx.caps.names_norm_intermediates))
    return decline(Cond("uxnorm"), *no);
  p.remove(nodes_rm);
  return p;
}

// The Clip's bounds are dropped: only a lower bound other than 0 and at most 1e-5 and an upper
// one of at least 1e10 are accepted, which change the result only where the norm lies outside them.
const Pattern _pat_fuse_reducel2_div_to_lpnormalization = {
    {"l2", "ReduceL2", {"x", "..."}},
    {"clip",
     "Clip",
     {"l2",
      Const::where([](const Array& a) { return a.size() == 1 && a.at<double>(0) != 0 && a.at<double>(0) <= 1e-05; },
                   "one value other than 0 and at most 1e-05"),
      Const::where([](const Array& a) { return a.size() == 1 && a.at<double>(0) >= 1e10; },
                   "one value of at least 1e10")}},
    {"expand", "Expand", {"clip", "_"}},
    {"div", "Div", {"x", "expand"}}};
const Pattern _pat_fuse_reducel2_div_to_lpnormalization2 = {{"l2", "ReduceL2", {"x", "..."}},
                                                            {"div", "Div", {"x", "l2"}}};

// Div(x, [Expand(Clip(] ReduceL2(x, axis, keepdims 1) [, eps, max))])  ->  LpNormalization(x, axis, p 2)
RuleResult _p_fuse_reducel2_div_to_lpnormalization(const IRGraph& ir, const MatchedNodes& nodes,
                                                   const RuleContext& cx) {
  const Match& m = cx.match();
  for (const onnx::NodeProto* n : nodes)
    if (cx.quant_tab.contains(n->name()))
      return decline(Cond("quantised"),
                     "'{}' is quantised, and one LpNormalization in its place would lose its quantisation", n->name());
  const onnx::NodeProto& reducel2 = m.node("l2");
  const AttrValue keep = ir.get_attr(reducel2, "keepdims");
  if (!std::holds_alternative<int64_t>(keep) || std::get<int64_t>(keep) != 1)
    return decline(Cond("keepdims"), "'{}' drops its axis, so the norm does not broadcast back over '{}'",
                   reducel2.name(), m.value("x"));
  const auto axes = get_reduce_axes(ir, reducel2);
  if (!axes || axes->size() != 1)
    return decline(Cond("axes"), "'{}' reduces axes {}, not one axis, and LpNormalization takes one", reducel2.name(),
                   axes.value_or(Ints{}));
  int64_t axis = (*axes)[0];
  const std::string& x = m.value("x");
  if (axis < 0) {
    const std::optional<size_t> rank = rank_of(ir, x);
    if (!rank)
      return decline(Cond("rank"), "the axis {} counts from the end of '{}' of unknown rank, so it is not known", axis,
                     x);
    axis += static_cast<int64_t>(*rank);
  }
  // The Expand must not widen the quotient beyond x.
  const StaticShape out_shape = shape_of(ir, m.value("div")), x_shape = shape_of(ir, x);
  if (!out_shape.ranked() || !x_shape.ranked() || out_shape.dims() != x_shape.dims())
    return decline(Cond("broadcast"),
                   "the quotient '{}' is broadcast beyond '{}' (or a shape is not known), which LpNormalization keeps",
                   m.value("div"), x);

  Patch p(ir);
  p.op("LpNormalization", {x},
       {.outputs = m.node("div").output(),
        .name = p.node_name(reducel2.name(), "_2lpnorm"),
        .attrs = {{"p", 2}, {"axis", axis}}});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules
