// Layouts: the NHWC blocks of TensorFlow-converted models moved to NCHW, a Gather that keeps
// its axis, and a broadcasting Mul made explicit.
#include <fmt/ranges.h>

#include "support/array_math.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"

namespace vexa::rules {

namespace {

const std::vector<int64_t> kToNchw = {0, 3, 1, 2}, kToNhwc = {0, 2, 3, 1};

// True when the TensorFlow layout change covers `nod` in the forms the converters write:
// 4-D data, Mul/Add constants of at most 4 dimensions, Pad with eight constant pads.
bool nhwc_form(const IRGraph& ir, const onnx::NodeProto& nod) {
  const std::string& op = nod.op_type();
  if (op == "Mul" || op == "Add") {
    for (const std::string& in : nod.input()) {
      if (ir.is_const(in) ? ir.get_const(in)->shape().size() > 4 : rank_of(ir, in) != 4u) return false;
    }
    return true;
  }
  if (op == "Pad") {
    if (nod.input_size() != 2 || !ir.is_const(nod.input(1)) || ir.get_const(nod.input(1))->size() != 8) return false;
    return rank_of(ir, nod.input(0)) == 4u;
  }
  if (op == "Clip" || op == "LeakyRelu") return rank_of(ir, nod.input(0)) == 4u;
  return false;
}

// Moves consumer `nod` to NCHW: data inputs through Transpose [0, 3, 1, 2], constants and pads
// rewritten to NCHW order, outputs back through Transpose [0, 2, 3, 1] under their names.
void add_transpose(Patch& p, const onnx::NodeProto& nod) {
  const IRGraph& ir = p.ir();
  const std::string& op = nod.op_type();
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    if ((op == "Mul" || op == "Add") && ir.is_const(inp)) {
      const Array c = transpose(const_shape_fillup(*ir.get_const(inp), 4), kToNchw);
      p.rewrite_input(nod, i, c, "_nchw");
      continue;
    }
    if (op == "Pad" && i == 1) {
      std::vector<int64_t> pads = ir.get_const(inp)->to_vector<int64_t>();
      std::rotate(pads.begin() + 1, pads.begin() + 3, pads.begin() + 4);
      std::rotate(pads.begin() + 5, pads.begin() + 7, pads.begin() + 8);
      p.rewrite_input(nod, i, Array::from_vector(pads), "_nchw");
      continue;
    }
    if (op == "Clip" && i != 0) continue;
    const std::string moved = p.op("Transpose", {inp}, {.attrs = {{"perm", kToNchw}}});
    p.edit(nod).set_input(i, moved);
  }
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string back = p.op("Transpose", {none}, {.outputs = nod.output(i), .attrs = {{"perm", kToNhwc}}});
    p.edit(nod).set_output(i, back);
  }
}

}  // namespace

// In a TensorFlow-converted model: Transpose(x, [0, 2, 3, 1]) -> op(..)  becomes
// Transpose(x) -> Transpose([0, 3, 1, 2]) -> op in NCHW -> Transpose([0, 2, 3, 1]); the
// change moves down the chain one consumer per firing, and the reduce rules cancel the
// pairs it leaves. A graph output stays NHWC: moving its readers would only add Transposes,
// which the reduce rules move back again and again.
const Pattern _pat_convert_tf_nhwc_to_nchw = {
    {"tp", "Transpose", {"x"}, {Attr::ints("perm", kToNhwc), Down::graph_output(false)}}};

// Matched by hand: the readers are sorted by whether each has an NCHW form, a test per reader no pattern word makes.
RuleResult _p_convert_tf_nhwc_to_nchw(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const onnx::NodeProto& transpose = cx.match().node("tp");
  const std::string& producer = ir.model.producer_name();
  if (producer != "tf2onnx" && producer != "tflite2onnx")
    return decline(Cond("producer"),
                   "the model comes from '{}', not a TensorFlow export, so its layout is NCHW already", producer);
  const std::vector<const onnx::NodeProto*> readers = ir.next_nodes(transpose);
  const auto no_form =
      std::find_if(readers.begin(), readers.end(), [&](const onnx::NodeProto* nod) { return !nhwc_form(ir, *nod); });
  // The tensor stays for such a reader: the Transposes moved past the others could not
  // cancel, and the swap rules would carry them back up again and again.
  if (no_form != readers.end() &&
      std::any_of(readers.begin(), readers.end(), [&](const onnx::NodeProto* nod) { return nhwc_form(ir, *nod); }))
    return decline(Cond("reader"),
                   "the {} '{}' reads the NHWC tensor '{}' too and has no NCHW form, so the tensor stays and the "
                   "conversion of its other readers cannot finish",
                   (*no_form)->op_type(), (*no_form)->name(), transpose.output(0));
  Patch p(ir);
  for (const onnx::NodeProto* nod : readers)
    if (nhwc_form(ir, *nod)) add_transpose(p, *nod);
  if (p.empty())
    return decline(Cond("no-form"), "no reader of '{}' has an NCHW form, so no Transpose would be moved",
                   transpose.name());
  return p;
}

// Gather(x, constant indices of rank other than 1)  ->  Reshape(Gather(x, flat indices), out)
RuleResult _p_keepdims(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& op = *nodes[0];
  const auto o_shape = known_dims(ir, op.output(0));
  const auto indices = ir.get_const(op.input(1));
  if (!indices)
    return decline(Cond("indices"), "the indices '{}' of '{}' are computed, so they cannot be flattened", op.input(1),
                   op.name());
  if (indices->shape().size() == 1)
    return decline(Cond("indices-1d"), "the indices '{}' of '{}' are one-dimensional already", op.input(1), op.name());
  if (!o_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so there is no shape to reshape back to",
                   op.output(0));
  Patch p(ir);
  p.rewrite_input(op, 1, indices->reshape({indices->size()}), "_flat");
  const std::string t = p.op("Reshape", {none, *o_shape}, {.outputs = op.output(0)});
  p.edit(op).set_output(0, t);
  return p;
}

// Mul(a, b) of 4-D operands of different shapes  ->  Mul(Expand(a), Expand(b)), each operand
// that is not the broadcast shape expanded to it.
RuleResult _p_broadcast_mul_expand(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& mul = *nodes[0];
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    warn_rule_left_out_for_dynamic_input("broadcast_mul_expand");
    return decline(Cond("dynamic"),
                   "the model has dynamic input shapes, so the broadcast shape to expand to is not fixed");
  }
  const auto in_0_shape = known_dims(ir, mul.input(0)), in_1_shape = known_dims(ir, mul.input(1));
  if (!in_0_shape || !in_1_shape)
    return decline(Cond("shape"), "an operand shape of '{}' is unknown, so the broadcast shape is unknown", mul.name());
  if (in_0_shape->size() != 4 || in_1_shape->size() != 4)
    return decline(Cond("rank"), "the operands of '{}' are of shapes {} and {}, not both 4-D", mul.name(), *in_0_shape,
                   *in_1_shape);
  if (*in_0_shape == *in_1_shape)
    return decline(Cond("same-shape"), "the operands of '{}' are both of shape {}, so nothing broadcasts", mul.name(),
                   *in_0_shape);
  std::vector<int64_t> broadcast_shape(4);
  for (size_t i = 0; i < 4; ++i) broadcast_shape[i] = std::max((*in_0_shape)[i], (*in_1_shape)[i]);
  Patch p(ir);
  for (int in_index = 0; in_index < 2; ++in_index) {
    const std::string in_name = mul.input(in_index);
    const Shape& in_shape = in_index == 0 ? *in_0_shape : *in_1_shape;
    if (in_shape == broadcast_shape) continue;
    Ints expand_size = {1, 1, 1, 1};
    for (size_t i = 0; i < 4; ++i)
      if (in_shape[i] < broadcast_shape[i] && in_shape[i] == 1) expand_size[i] = broadcast_shape[i];
    const std::string expand_name = p.name_join(in_name, "_exp_for_" + mul.name());
    const std::string size_name = p.add_const(expand_name, "_size", Array::from_vector(expand_size));
    p.edit(mul).set_input(in_index, expand_name);
    p.op("Expand", {in_name, size_name}, {.outputs = expand_name, .name = expand_name});
  }
  return p;
}

}  // namespace vexa::rules
