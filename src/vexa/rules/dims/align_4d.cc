// Element-wise Add, Sub, Mul and Div between a 4-D operand and one of lower rank: the lower
// rank brought to 4-D with leading unit dimensions, where broadcasting puts them.
#include <fmt/ranges.h>

#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

namespace {

// [a, b] -> [1, 1, a, b]
Shape lead_ones(const Shape& s) {
  Shape out(4 - s.size(), 1);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

DimList as_dims(const Shape& s) { return DimList(s.begin(), s.end()); }

}  // namespace

const Pattern _pat_unsqueeze_to_4d_reshape_with_elementwise_op = {{"reshape",
                                                                   "Reshape",
                                                                   {"x", Const::any().as("shape")},
                                                                   {Down::readers_are("Add|Sub|Mul|Div")},
                                                                   Readers::not_output}};

// Reshape(x, [a, b]) read only by Add/Sub/Mul/Div(., 4-D)  ->  Reshape(x, [1, 1, a, b]): the
// data and its order are the same, the readers see two 4-D operands. No node is added or
// removed: the shape constant and the recorded output shape change.
// Matched by hand: each reader's other operand is 4-D, and a pattern binds no reader's inputs.
RuleResult _p_unsqueeze_to_4d_reshape_with_elementwise_op(const IRGraph& ir, const MatchedNodes&,
                                                          const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& reshape = m.node("reshape");
  const std::string& out = reshape.output(0);
  const std::vector<const onnx::NodeProto*> next_nodes = ir.next_nodes(reshape);
  if (next_nodes.empty())
    return decline(Cond("unread"), "nothing reads '{}', so there is no 4-D operand to align it to", out);
  const std::optional<Shape> src_reshape_out_shape = known_dims(ir, out);
  if (!src_reshape_out_shape)
    return decline(Cond("shape"), "the shape of '{}', the output of '{}', is unknown", out, reshape.name());
  if (src_reshape_out_shape->size() > 3)
    return decline(Cond("rank"), "'{}' writes '{}' of rank {}, so there is nothing to lift to 4-D", reshape.name(), out,
                   src_reshape_out_shape->size());
  for (const onnx::NodeProto* next : next_nodes) {
    const auto other =
        std::find_if(next->input().begin(), next->input().end(), [&](const std::string& in) { return in != out; });
    if (other == next->input().end())
      return decline(Cond("operand"), "'{}' reads the Reshape alone, so it has no 4-D operand to align it to",
                     next->name());
    const std::optional<size_t> non_reshape_in_dims = rank_of(ir, *other);
    if (!non_reshape_in_dims)
      return decline(Cond("operand-shape"), "the shape of '{}' is unknown, so it is not known to be 4-D", *other);
    if (*non_reshape_in_dims != 4)
      return decline(Cond("operand-rank"), "'{}' is of rank {}, not 4-D, so '{}' gains nothing from a 4-D operand",
                     *other, *non_reshape_in_dims, next->name());
  }
  const Shape new_reshape_out_shape = lead_ones(*src_reshape_out_shape);
  Patch p(ir);
  p.rewrite_input(reshape, 1, Array::from_vector(new_reshape_out_shape), "_4d");
  p.set_shape(out, as_dims(new_reshape_out_shape));
  return p;
}

const Pattern _pat_input_align_4D = {{"op", "Mul|Add|Sub|Div", {"a", "b"}, Order::fixed}};

// Mul(x [N, C, H, W], c [H, W])  ->  Mul(x, c [1, 1, H, W]); a computed operand through a
// Reshape in front of the node.
RuleResult _p_input_align_4D(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& op = m.node("op");
  const std::optional<Shape> o_shape = known_dims(ir, op.output(0));
  if (!o_shape)
    return decline(Cond("shape"), "the shape of '{}', the output of '{}', is unknown", op.output(0), op.name());
  if (o_shape->size() != 4)
    return decline(Cond("rank"), "the output '{}' is of rank {}, not 4-D, so there is no 4-D form to align to",
                   op.output(0), o_shape->size());
  for (int align_index = 0; align_index < 2; ++align_index) {
    const std::string& inp = op.input(align_index);
    const std::optional<Array> _const = ir.get_const(inp);
    const std::optional<Shape> _shape = _const ? _const->shape() : recorded_shape(ir, inp).sizes();
    if (!_shape) return decline(Cond("operand-shape"), "the shape of '{}' is unknown", inp);
    if (_shape->size() > 3) continue;
    if (const auto why = record_disagrees(ir, inp)) return decline(Cond("recorded-size"), *why);
    const Shape new_align_shape = lead_ones(*_shape);
    Patch p(ir);
    if (_const) {
      p.rewrite_input(op, align_index, _const->reshape(new_align_shape), "_4d");
    } else {
      const std::string r = p.op("Reshape", {inp, new_align_shape});
      p.edit(op).set_input(align_index, r);
    }
    return p;
  }
  return decline(Cond("aligned"), "both operands of '{}' are 4-D, so neither needs aligning", op.name());
}

}  // namespace vexa::rules
