// Softmax: decomposed chains rebuilt, Softmax as the single-axis uxSoftmaxV13, the softmax and
// masked-softmax axis moved to 1, and a Reshape before a masked softmax folded into the
// Transpose after it.
#include <numeric>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// The one reduced axis (the pattern keeps it) inside `rank`, made non-negative; none
// otherwise, with `why` the decline.
std::optional<int64_t> one_axis(const IRGraph& ir, const onnx::NodeProto& reduce, size_t rank,
                                std::optional<RuleResult>& why) {
  const Ints axes = get_reduce_axes(ir, reduce).value_or(Ints{});
  if (axes.size() != 1) {
    why = decline(Cond("axes"), "'{}' reduces {}, not one, so it is no softmax's sum", reduce.name(),
                  counted(axes.size(), "axis", "axes"));
    return std::nullopt;
  }
  const int64_t r = static_cast<int64_t>(rank);
  if (axes[0] < -r || axes[0] >= r) {
    why = decline(Cond("axis"), "the axis {} of '{}' is out of range for rank {}, so it names no axis to divide along",
                  axes[0], reduce.name(), r);
    return std::nullopt;
  }
  return axes[0] < 0 ? axes[0] + r : axes[0];
}

// A reduction that keeps its axis.
const Attr kKeepdims = Attr::is("keepdims", int64_t{1}, 1, 0);

// The shape with a rank: none for an unknown shape or a scalar.
std::optional<Shape> ranked_dims(const IRGraph& ir, const std::string& name) {
  auto s = known_dims(ir, name);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// `op` copied under another op type (its name, inputs, outputs and attributes kept).
onnx::NodeProto retyped(const onnx::NodeProto& op, const char* op_type) {
  onnx::NodeProto n = op;
  n.set_op_type(op_type);
  return n;
}

Ints inverse(const Ints& perm) {
  Ints inv(perm.size());
  for (size_t k = 0; k < perm.size(); ++k) inv[static_cast<size_t>(perm[k])] = static_cast<int64_t>(k);
  return inv;
}

// The permutation that brings `axis` to position 1 by one exchange and, when the
// dimension then in front is larger than 1, a unit dimension (of positions 2 .. rank-1,
// the axis skipped) to the front by a second exchange. The axis stays at 1, so a softmax
// along 1 of the permuted data is the softmax along `axis`.
Ints axis_to_1_perm(const Shape& shape, int64_t axis) {
  Ints perm(shape.size());
  std::iota(perm.begin(), perm.end(), 0);
  std::swap(perm[1], perm[static_cast<size_t>(axis)]);
  if (shape[static_cast<size_t>(perm[0])] > 1)
    for (size_t i = 2; i < perm.size(); ++i)
      if (static_cast<int64_t>(i) != axis && shape[static_cast<size_t>(perm[i])] == 1) {
        std::swap(perm[0], perm[i]);
        break;
      }
  return perm;
}

bool first_is(const std::vector<const onnx::NodeProto*>& nodes, std::string_view op) {
  return !nodes.empty() && nodes[0]->op_type() == op;
}

// `axis` made non-negative for `rank`; none outside the rank.
std::optional<int64_t> within(int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank) return std::nullopt;
  return axis < 0 ? axis + rank : axis;
}

// `op_type` along axis 1 of the inputs of `node`, each transposed by `perm` (named after the
// node with its suffix), its result transposed back into the node's output 0: the Transposes
// "<node>_pre_tp" (...), the new node "<node>_new", the Transpose "<node>_after_tp".
void along_axis_1(Patch& p, const onnx::NodeProto& node, const Ints& perm,
                  std::initializer_list<std::pair<int, const char*>> inputs, const char* op_type, Attrs attrs) {
  std::vector<Input> permuted;
  for (const auto& [idx, suffix] : inputs) {
    const std::string tp = p.name_join(node.name(), suffix);
    p.op("Transpose", {node.input(idx)}, {.outputs = tp, .name = tp, .attrs = {{"perm", perm}}});
    permuted.emplace_back(tp);
  }
  const std::string mid = p.name_join(node.name(), "_new");
  p.op(op_type, std::move(permuted), {.outputs = mid, .name = mid, .attrs = std::move(attrs)});
  p.op("Transpose", {mid},
       {.outputs = node.output(0), .name = p.name_join(node.name(), "_after_tp"), .attrs = {{"perm", inverse(perm)}}});
  p.remove(node);
}

}  // namespace

// Both reductions keep their axis: a sum without it would divide along another one.
const Pattern _pat_replace_torch_softmax = {
    {"max", "ReduceMax", {"x", "..."}, {kKeepdims}},   {"sub", "Sub", {"x", "max"}},   {"exp", "Exp", {"sub"}},
    {"sum", "ReduceSum", {"exp", "..."}, {kKeepdims}}, {"div", "Div", {"exp", "sum"}},
};

// Div(Exp(Sub(x, ReduceMax(x))), ReduceSum(...)) over the last axis  ->  Softmax(x, last)
// Below opset 13 a Softmax normalises over every dimension from its axis on: the last axis
// alone is the chain's reduction.
RuleResult _p_replace_torch_softmax(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  if (ir.opset > 12) {
    VEXALog::w("Not support convert to softmax in opset15!");
    return decline(Cond("opset"),
                   "the graph's opset {} is above 12, and the chain is rewritten for opsets up to 12 only", ir.opset);
  }
  const Match& m = cx.match();
  const std::string& x = m.value("x");
  const auto max_axes = get_reduce_axes(ir, m.node("max")), axes = get_reduce_axes(ir, m.node("sum"));
  if (max_axes != axes || !axes || axes->size() != 1)
    return decline(Cond("axes"),
                   "the maximum '{}' and the sum '{}' are not over one and the same axis, so the chain is no softmax",
                   m.node("max").name(), m.node("sum").name());
  const auto in_shape = ranked_dims(ir, x);
  if (!in_shape) return decline(Cond("shape"), "the shape of '{}' is not known, so the last axis is not known", x);
  std::optional<RuleResult> why;
  const auto dim = one_axis(ir, m.node("sum"), in_shape->size(), why);
  if (!dim) return std::move(*why);
  if (*dim + 1 != static_cast<int64_t>(in_shape->size()))
    return decline(Cond("last_axis"),
                   "the axis {} of '{}' is not the last of rank {}, which a Softmax below opset 13 would need", *dim,
                   m.node("sum").name(), in_shape->size());
  Patch p(ir);
  p.op("Softmax", {x},
       {.outputs = m.node("div").output(),
        .name = p.node_name(m.node("max").name(), "_2sm"),
        .attrs = {{"axis", *dim}}});
  p.remove(m.nodes());
  return p;
}

// The sum keeps its axis, so that the division is along it.
const Pattern _pat_replace_mxnet_softmax = {
    {"exp", "Exp", {"x"}},
    {"sum", "ReduceSum", {"exp", "..."}, {kKeepdims}},
    {"div", "Div", {"exp", "sum"}},
};

// Div(Exp(x), ReduceSum(Exp(x))) over one axis  ->  uxSoftmaxV13 below opset 13, else Softmax
RuleResult _p_replace_mxnet_softmax(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const auto in_shape = ranked_dims(ir, m.value("x"));
  if (!in_shape)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the sum's axis cannot be checked", m.value("x"));
  std::optional<RuleResult> why;
  const auto dim = one_axis(ir, m.node("sum"), in_shape->size(), why);
  if (!dim) return std::move(*why);
  Patch p(ir);
  p.op(ir.opset < 13 ? "uxSoftmaxV13" : "Softmax", {m.value("x")},
       {.outputs = m.node("div").output(),
        .name = p.node_name(m.node("sum").name(), "_2sm"),
        .attrs = {{"axis", *dim}}});
  p.remove(m.nodes());
  return p;
}

// Softmax  ->  uxSoftmaxV13, from opset 13 on, where both normalise along the one axis.
RuleResult _p_convert_softmax_to_uxsoftmaxv13(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  if (ir.opset < 13)
    return decline(Cond("opset"),
                   "below opset 13 (here {}) a Softmax normalises from its axis on, and uxSoftmaxV13 along it alone",
                   ir.opset);
  Patch p(ir);
  p.add(retyped(*nodes[0], "uxSoftmaxV13"));
  p.remove(*nodes[0]);
  return p;
}

// Softmax(x, axis) with only 1s after the axis  ->  uxSoftmaxV13(x, axis) in any opset
RuleResult _p_convert_convert_softmax_to_uxsoftmaxv13_equal(const IRGraph& ir, const MatchedNodes& nodes,
                                                            const RuleContext&) {
  const onnx::NodeProto& softmax = *nodes[0];
  const auto in_shape = ranked_dims(ir, softmax.input(0));
  if (!in_shape || !ranked_dims(ir, softmax.output(0)))
    return decline(Cond("shape"),
                   "the shapes of '{}' are not known, so the dimensions after its axis cannot be checked",
                   softmax.name());
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  const int64_t axis_attr = int_attr(ir, softmax, "axis").value_or(-1);
  const auto axis = within(axis_attr, rank);
  if (!axis)
    return decline(Cond("axis"),
                   "the axis {} of '{}' is out of range for rank {}, so no dimension after it can be checked",
                   axis_attr, softmax.name(), rank);
  for (int64_t i = *axis + 1; i < rank; ++i)
    if ((*in_shape)[static_cast<size_t>(i)] != 1)
      return decline(Cond("after_axis"),
                     "dimension {} of '{}', after the axis {}, is {}, not 1, so the Softmax does not normalise along "
                     "its axis alone",
                     i, softmax.input(0), *axis, (*in_shape)[static_cast<size_t>(i)]);
  onnx::NodeProto n = retyped(softmax, "uxSoftmaxV13");
  set_attr(n, "axis", *axis);
  Patch p(ir);
  p.add(std::move(n));
  p.remove(softmax);
  return p;
}

// Softmax or uxSoftmaxV13 along an axis other than 1  ->
//   Transpose(perm) -> uxSoftmaxV13(axis 1) -> Transpose(perm⁻¹)        (uxSoftmaxV13, rank 4 or more)
//   Reshape([outer, inner]) -> Softmax(axis 1) -> Reshape(output shape)  (Softmax next to a Reshape)
RuleResult _p_convert_softmax_axis_to_1(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& softmax = *nodes[0];
  const std::string& name = softmax.name();
  const auto input_shape = ranked_dims(ir, softmax.input(0));
  const auto output_shape = ranked_dims(ir, softmax.output(0));
  if (!input_shape || !output_shape)
    return decline(Cond("shape"), "the shapes of '{}' are not known, so no permutation or view can be built", name);
  const int64_t rank = static_cast<int64_t>(input_shape->size());
  const int64_t axis_attr = int_attr(ir, softmax, "axis").value_or(-1);
  const auto within_rank = within(axis_attr, rank);
  if (!within_rank)
    return decline(Cond("axis"), "the axis {} of '{}' is out of range for rank {}, so there is no axis to move to 1",
                   axis_attr, name, rank);
  const int64_t axis = *within_rank;
  if (axis == 1) return decline(Cond("axis_1"), "'{}' is along axis 1 already, so there is nothing to move", name);
  if (axis == 3 && cx.caps.runs_softmax_axis_3)
    return decline(Cond("target"), "'{}' is along axis 3, which the target {} runs as it is", name,
                   enum_text(cx.caps.target));
  const auto pre_node = ir.pre_nodes(softmax);
  const auto next_node = ir.next_nodes(softmax);

  const bool tp_case = rank > 3 && softmax.op_type() == "uxSoftmaxV13" &&
                       ((*input_shape)[0] > 1 || first_is(pre_node, "Transpose") || first_is(next_node, "Transpose"));
  if (tp_case) {
    Patch p(ir);
    along_axis_1(p, softmax, axis_to_1_perm(*input_shape, axis), {{0, "_pre_tp"}}, "uxSoftmaxV13", {{"axis", 1}});
    return p;
  }
  if (softmax.op_type() != "Softmax" || (*input_shape)[0] != 1 ||
      !(first_is(pre_node, "Reshape") || first_is(next_node, "Reshape")))
    return decline(Cond("form"),
                   "'{}' is neither a uxSoftmaxV13 of rank 4 or more with batch above 1 or a Transpose beside it, "
                   "nor a Softmax of batch 1 beside a Reshape, so neither form applies",
                   name);
  // From opset 13 the softmax is along the axis alone: a view of [outer, inner] equals it
  // only when every dimension after the axis is 1.
  if (ir.opset >= 13)
    for (int64_t i = axis + 1; i < rank; ++i)
      if ((*input_shape)[static_cast<size_t>(i)] != 1)
        return decline(Cond("after_axis"),
                       "from opset 13 dimension {} of '{}', after the axis {}, must be 1 for the reshaped form, not {}",
                       i, softmax.input(0), axis, (*input_shape)[static_cast<size_t>(i)]);
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < rank; ++i) (i < axis ? outer : inner) *= (*input_shape)[static_cast<size_t>(i)];
  Patch p(ir);
  const std::string rs1 = p.name_join(name, "_pre_reshape");
  const std::string shape1 = p.add_const(rs1, "_shape", Array::from_vector(Ints{outer, inner}));
  p.op("Reshape", {softmax.input(0), shape1}, {.outputs = rs1, .name = rs1});
  const std::string mid = p.name_join(name, "_new");
  p.op("Softmax", {rs1}, {.outputs = mid, .name = mid, .attrs = {{"axis", 1}}});
  const std::string rs2 = p.name_join(name, "_after_reshape");
  const std::string shape2 = p.add_const(rs2, "_shape", Array::from_vector(Ints(*output_shape)));
  p.op("Reshape", {mid, shape2}, {.outputs = softmax.output(0), .name = rs2});
  p.remove(softmax);
  return p;
}

// uxSoftmaxMask(x, m; axis 0 or 2) on 4-D data  ->
//   uxSoftmaxMask(Transpose(x, perm), Transpose(m, perm); axis 1) -> Transpose(perm⁻¹)
RuleResult _p_convert_uxsoftmaxmask_axis_to_1(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& sm = *nodes[0];
  const auto input_shape = ranked_dims(ir, sm.input(0));
  if (!input_shape || !ranked_dims(ir, sm.output(0)))
    return decline(Cond("shape"), "the shapes of '{}' are not known, so no permutation can be built", sm.name());
  if (input_shape->size() != 4) VEXALog::raise("uxSoftmaxMask only support 4D");
  const auto axis_attr = attr<int64_t>(ir, sm, "axis", false);
  const auto mask_value = attr<int64_t>(ir, sm, "mask_value", false);
  if (!axis_attr || !mask_value)
    return decline(Cond("attribute"), "'{}' lacks its {} attribute, which the rebuilt node needs", sm.name(),
                   !axis_attr ? "axis" : "mask_value");
  const auto axis = within(*axis_attr, 4);
  if (!axis)
    return decline(Cond("axis"), "the axis {} of '{}' is out of range for rank 4, so there is no axis to move to 1",
                   *axis_attr, sm.name());
  if (axis == 1 || axis == 3)
    return decline(Cond("axis_1"), "'{}' is along axis {}, which the target runs as it is", sm.name(), *axis);
  // The mask takes the data's permutation.
  if (sm.input_size() < 2 || rank_of(ir, sm.input(1)) != size_t{4})
    return decline(Cond("mask"), "the mask of '{}' is not 4-D (or not known), so it cannot take the data's permutation",
                   sm.name());
  Patch p(ir);
  along_axis_1(p, sm, axis_to_1_perm(*input_shape, *axis), {{0, "_pre_tp"}, {1, "_mask_pre_tp"}}, "uxSoftmaxMask",
               {{"axis", 1}, {"mask_value", *mask_value}});
  return p;
}

// Reshape (moving unit dimensions only) -> uxSoftmaxMask(axis 3, mask [1, 1, 1, L]) -> Transpose
//   ->  uxSoftmaxMask on the Reshape's input -> one Transpose (none when the two cancel)
// The Reshape is a Transpose that keeps axis 3 in place, so the masked softmax along 3
// gives the same values before it, and the two Transposes compose.
const Pattern _pat_fuse_reshape_uxsoftmaxmask_transpose = {
    {"reshape", "Reshape", {"x", "_"}},
    {"sm", "uxSoftmaxMask", {"reshape", "mask"}, {Attr::is("axis", int64_t{3}, -1, 1)}},
    {"tp", "Transpose", {"sm"}},
};

RuleResult _p_fuse_reshape_uxsoftmaxmask_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& sm = m.node("sm");
  const auto x_shape = known_dims(ir, m.value("x"));
  const auto sm_in_shape = known_dims(ir, m.value("reshape"));
  const auto mask_shape = known_dims(ir, m.value("mask"));
  const auto tp_out_shape = known_dims(ir, m.value("tp"));
  if (!x_shape || !sm_in_shape || !mask_shape || !tp_out_shape)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the Reshape cannot be read as a Transpose",
                   !x_shape       ? m.value("x")
                   : !sm_in_shape ? m.value("reshape")
                   : !mask_shape  ? m.value("mask")
                                  : m.value("tp"));
  if (x_shape->size() != 4 || sm_in_shape->size() != 4 || mask_shape->size() != 4 || tp_out_shape->size() != 4)
    return decline(Cond("rank"),
                   "the shapes are of ranks {}, {}, {} and {}, not all 4, so the Reshape is no 4-D Transpose",
                   x_shape->size(), sm_in_shape->size(), mask_shape->size(), tp_out_shape->size());
  if ((*x_shape)[3] != (*sm_in_shape)[3] || (*x_shape)[3] != (*mask_shape)[3])
    return decline(Cond("last_dim"),
                   "'{}' does not keep the last dimension of '{}' and its mask, so the Reshape does not leave the "
                   "softmax axis 3 in place",
                   m.node("reshape").name(), m.value("x"));
  if (dims_product(*mask_shape) != (*mask_shape)[3])
    return decline(Cond("mask"),
                   "the mask '{}' of shape {} varies along another axis than 3, so it would not follow the moved data",
                   m.value("mask"), *mask_shape);
  if (!squeeze_same(*x_shape, *sm_in_shape))
    return decline(Cond("not_transpose"),
                   "the Reshape '{}' from {} to {} does more than move unit dimensions, so it is no Transpose",
                   m.node("reshape").name(), *x_shape, *sm_in_shape);
  const Perm equivalent = get_equivalent_perm_for_reshape(*x_shape, *sm_in_shape);
  if (equivalent.empty())
    return decline(Cond("identity"), "the Reshape '{}' keeps the shape, so there is no Transpose to merge",
                   m.node("reshape").name());
  const auto tp_perm = perm_of(ir, m.node("tp"));
  if (!tp_perm || tp_perm->size() != 4)
    return decline(Cond("perm"), "the permutation of '{}' is not known (or not 4-D), so it cannot be merged",
                   m.node("tp").name());
  Ints new_perm, expected;
  for (int64_t i : *tp_perm) new_perm.push_back(equivalent[static_cast<size_t>(i)]);
  for (int64_t i : new_perm) expected.push_back((*x_shape)[static_cast<size_t>(i)]);
  if (Shape(expected) != *tp_out_shape)
    return decline(Cond("merged_shape"),
                   "the merged Transpose gives {}, not the output {} of '{}', so it would change the result",
                   Shape(expected), *tp_out_shape, m.node("tp").name());

  Patch p(ir);
  onnx::NodeProto new_sm = sm;
  new_sm.set_input(0, m.value("x"));
  if (new_perm == Ints{0, 1, 2, 3}) {
    new_sm.set_output(0, m.value("tp"));
    p.add(std::move(new_sm));
  } else {
    p.set_shape(sm.output(0), DimList(x_shape->begin(), x_shape->end()));
    p.add(std::move(new_sm));
    onnx::NodeProto new_tp = m.node("tp");
    set_attr(new_tp, "perm", new_perm);
    p.add(std::move(new_tp));
  }
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
