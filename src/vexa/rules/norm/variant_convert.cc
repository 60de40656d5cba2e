// Conversions between normalisation forms for tables that list them: uxLayerNorm brought
// to 4-D layouts, a 1x1 mean-variance normalisation, InstanceNormalization and
// LayerNormalization as uxLayerNorm.
#include <algorithm>

#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/rules/norm/variant_shapes.h"

namespace vexa::rules {

namespace {

// The shape of input 0 of `node` when every extent is fixed and it has a rank.
std::optional<Shape> input_shape(const IRGraph& ir, const onnx::NodeProto& node) {
  auto s = node.input_size() > 0 ? known_dims(ir, node.input(0)) : std::nullopt;
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// uxLayerNorm(x [d0, ..., dk], normalized_shape of n trailing extents)
//   ->  Reshape to [Q, P, 1, 1], uxLayerNorm(normalized_shape [P, 1, 1]), Reshape back
// P is the product of the normalised extents and Q of the others; weight and bias become
// [P, 1, 1]. Inputs of rank 2 or 3 and a generation that keeps the uxLayerNorm keep their form.
RuleResult _p_convert_layernorm_to_reshape_layernorm(const IRGraph& ir, const MatchedNodes& nodes,
                                                     const RuleContext& cx) {
  const onnx::NodeProto& ln = *nodes[0];
  const auto i_shape = input_shape(ir, ln);
  if (!i_shape)
    return decline(Cond("shape"), "the input of '{}' has no known shape of rank 1 or more, so no 4-D view can be built",
                   ln.name());
  // The trailing extents are checked against the input below, so P and Q can be taken from the
  // shape without a remainder.
  const Ints normalized_shape = ir.get_attr_ints(ln, "normalized_shape");
  const size_t rank = i_shape->size(), n = normalized_shape.size();
  if (rank == 2 || rank == 3)
    return decline(Cond("target"), "the input is of rank {}, which the target normalises as it is", rank);
  if (cx.caps.keeps_uxlayernorm)
    return decline(Cond("target"), "the {} generation keeps the uxLayerNorm in its form", enum_text(cx.caps.target));
  if (n == 0)
    return decline(Cond("shape"), "normalized_shape of '{}' is empty, so there is no region to view as [P, 1, 1]",
                   ln.name());
  // The rank test comes first: with n above rank, the iterator end() - n would lie before the
  // start of the shape.
  if (n > rank ||
      !std::equal(normalized_shape.begin(), normalized_shape.end(), i_shape->end() - static_cast<int64_t>(n)))
    return decline(Cond("shape"),
                   "normalized_shape {} is not the trailing extents of the input {}, so the region is not known",
                   normalized_shape, *i_shape);
  // For an input [2, 3, 8, 8] with normalized_shape [8, 8], P is 64 and other is [2, 3], so Q is 6
  // and the view is [6, 64, 1, 1].
  const int64_t P = dims_product(normalized_shape);
  const Ints other(i_shape->begin(), i_shape->end() - static_cast<int64_t>(n));
  const Ints target = {P, 1, 1};
  // The node this rule leaves behind has this very form, so the check also keeps the rule from
  // applying to its own result.
  if (other.size() == 1 && normalized_shape == target)
    return decline(Cond("rank"), "'{}' is in the 4-D form [Q, P, 1, 1] already, so there is nothing to reshape",
                   ln.name());
  std::vector<Array> affine;
  // Weight and bias are both optional: a node with the data input alone skips the loop, and affine
  // stays empty.
  for (int k = 1; k < std::min(ln.input_size(), 3); ++k) {
    const auto c = ir.get_const(ln.input(k));
    if (!c)
      return decline(Cond("computed"), "input {} '{}' is computed, so it cannot be reshaped to [P, 1, 1]", k,
                     ln.input(k));
    // The count of values is enough. A Reshape keeps the order of the elements, so a weight [8, 8]
    // lines up with the 64 flattened values of its region.
    if (c->size() != P)
      return decline(Cond("shape"), "input {} '{}' holds {}, not the {} of the region, so it does not reshape to it", k,
                     ln.input(k), counted(c->size(), "value", "values"), P);
    affine.push_back(c->reshape(target));
  }
  // A normalized_shape that covers the whole input leaves no other extents, and the view is then a
  // single row, [1, P, 1, 1].
  const int64_t Q = other.empty() ? 1 : dims_product(other);

  // The patch is started after the last decline, so no refusal leaves nodes or constants half
  // made.
  Patch p(ir);
  const std::string& N = ln.name();
  const std::string rs0 = p.node_name(N, "_reshape_0"), rs1 = p.node_name(N, "_reshape_1");
  const std::string i_new = p.name_join(ln.input(0), "_shape_0"), o_new = p.name_join(ln.output(0), "_shape_1");
  p.op("Reshape", {ln.input(0), p.add_const(rs0, "_shape", Array::from_vector(Ints{Q, P, 1, 1}))},
       {.outputs = i_new, .name = rs0});
  // The node is edited, not rebuilt, so that attributes this rule does not set, such as eps, stay
  // as they are.
  onnx::NodeProto& edit = p.edit(ln);
  if (normalized_shape != target) set_attr(edit, "normalized_shape", target);
  // affine[k] was read from input k + 1, as input 0 is the data.
  for (size_t k = 0; k < affine.size(); ++k)
    edit.set_input(static_cast<int>(k) + 1, p.rewrite_const(ln.input(static_cast<int>(k) + 1), affine[k], "_ln"));
  edit.set_input(0, i_new);
  edit.set_output(0, o_new);
  // The Reshape back writes the old output name, taken from ln and not from the edited node, so
  // the readers of that tensor need no change. Its target is the full input shape, since layer
  // normalisation keeps the shape.
  p.op("Reshape", {o_new, p.add_const(rs1, "_shape", Array::from_vector(*i_shape))},
       {.outputs = ln.output(0), .name = rs1});
  return p;
}

// Transpose -> uxLayerNorm(x [1, C, V, 1], normalized_shape [V, 1]) -> Transpose
//   ->  Transpose -> Transpose to [C, V, 1, 1] -> uxLayerNorm([V, 1, 1]) -> Transpose back
//       -> Transpose
// Each channel's V values are normalised together in both layouts.
// A Transpose writes the data, and one Transpose alone reads the result.
const Pattern _pat_convert_uxlayernorm_to_transpose_layernorm = {
    {"ln", "uxLayerNorm", {"tp", "w?", "b?"}, {Down::readers_are("Transpose"), Down::readers(1)}},
    {"tp", "Transpose", {"_"}, Readers::any}};
RuleResult _p_convert_uxlayernorm_to_transpose_layernorm(const IRGraph& ir, const MatchedNodes&,
                                                         const RuleContext& cx) {
  // The node is taken by its pattern name from the context's match; the list of matched nodes is
  // not used.
  const onnx::NodeProto& ln = cx.match().node("ln");
  const auto in_shape = input_shape(ir, ln);
  if (!in_shape)
    return decline(Cond("shape"), "the input of '{}' has no known shape of rank 1 or more, so its layout is not known",
                   ln.name());
  // The leading 1 matters as much as the rank: it is the axis that moves behind C and V, where it
  // has to be an extent of 1 for the region [V, 1, 1].
  if (in_shape->size() != 4 || (*in_shape)[0] != 1)
    return decline(Cond("shape"), "the input {} is not of shape [1, C, A, B], the layout this rewrite moves",
                   *in_shape);
  const Ints norm_shape = ir.get_attr_ints(ln, "normalized_shape");
  // [1, V] would normalise over the last axis of the new layout, which is 1.
  if (norm_shape.size() != 2 || norm_shape[0] == 1 || norm_shape[1] != 1)
    return decline(
        Cond("shape"),
        "normalized_shape {} is not [V, 1] with V above 1, so the new layout would not normalise the V values",
        norm_shape);
  // With V equal to the third extent and the last one 1, the input is exactly [1, C, V, 1], which
  // the two permutations below rely on.
  if ((*in_shape)[2] != norm_shape[0] || (*in_shape)[3] != 1)
    return decline(
        Cond("shape"),
        "normalized_shape {} is not the trailing extents of the input {}, so the new layout would normalise other "
        "values",
        norm_shape, *in_shape);
  if (ln.input_size() < 3)
    return decline(Cond("bias"), "'{}' lacks its weight or bias, which the rebuilt node needs in the new layout",
                   ln.name());
  std::vector<Array> affine;
  for (int k = 1; k < 3; ++k) {
    const auto c = ir.get_const(ln.input(k));
    if (!c)
      return decline(Cond("computed"), "input {} '{}' is computed, so it cannot be reshaped to the new layout", k,
                     ln.input(k));
    // The shape has to match in full, not by count alone, because the new one is made by appending
    // a 1: [V, 1] becomes [V, 1, 1].
    if (c->shape() != Shape(norm_shape.begin(), norm_shape.end()))
      return decline(Cond("shape"),
                     "input {} '{}' is of shape {}, not normalized_shape {}, so it does not reshape with it", k,
                     ln.input(k), c->shape(), norm_shape);
    Shape s = c->shape();
    s.push_back(1);
    affine.push_back(c->reshape(s));
  }

  Patch p(ir);
  const std::string& x = ln.input(0);
  const std::string tp1_out = p.name_join(x, "tp_1_out"), tp2_in = p.name_join(ln.output(0), "tp_2_in");
  // The permutation takes [1, C, V, 1] to [C, V, 1, 1], for example [1, 8, 64, 1] to [8, 64, 1,
  // 1]: each channel becomes a row of 64 values.
  p.op("Transpose", {x},
       {.outputs = tp1_out, .name = p.node_name(ln.name(), "tp_1"), .attrs = {{"perm", Ints{1, 2, 0, 3}}}});
  onnx::NodeProto& edit = p.edit(ln);
  set_attr(edit, "normalized_shape", Ints{norm_shape[0], 1, 1});
  edit.set_input(0, tp1_out);
  edit.set_output(0, tp2_in);
  // affine starts at the weight, so input k finds its reshaped constant at k - 1.
  for (int k = 1; k < 3; ++k)
    edit.set_input(k, p.rewrite_const(ln.input(k), affine[static_cast<size_t>(k) - 1], "_ln"));
  // This is not the inverse of the first permutation, which would be [2, 0, 1, 3]. It takes [C, V,
  // 1, 1] to [1, C, V, 1] all the same, because the two axes it picks differently both have extent
  // 1. With another extent in either place the two would no longer agree.
  p.op("Transpose", {tp2_in},
       {.outputs = ln.output(0), .name = p.node_name(ln.name(), "tp_2"), .attrs = {{"perm", Ints{3, 0, 1, 2}}}});
  return p;
}

// uxMeanVarianceNormalization(x [N, C, 1, ..., 1]; axes [1])  ->  uxLayerNorm(x; [C, 1, ..., 1])
// Over axis 1 with every later extent 1, both normalise the same C values.
RuleResult _p_convert_1x1_mean_variance_norm_by_layernorm(const IRGraph& ir, const MatchedNodes& nodes,
                                                          const RuleContext&) {
  const onnx::NodeProto& mvn = *nodes[0];
  const auto i_shape = input_shape(ir, mvn);
  if (!i_shape)
    return decline(
        Cond("shape"),
        "the input of '{}' has no known shape of rank 1 or more, so the extents after its axis are not known",
        mvn.name());
  // A node without the attribute is declined along with one that lists several axes; the message
  // then shows an empty list.
  const auto axes = attr<Ints>(ir, mvn, "axes");
  if (!axes || axes->size() != 1)
    return decline(Cond("axes"), "'{}' normalises axes {}, not one axis, so it is no 1x1 normalisation", mvn.name(),
                   axes.value_or(Ints{}));
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  int64_t axis = (*axes)[0];
  if (axis < -rank || axis >= rank)
    return decline(Cond("axis"), "the axis {} is out of range for rank {}, so it names no axis to normalise from", axis,
                   rank);
  // Negative axes count from the end, so -3 on a rank 4 input is axis 1 and passes the next check.
  if (axis < 0) axis += rank;
  if (axis != 1)
    return decline(Cond("axes"), "'{}' normalises axis {}, not 1, the axis a uxLayerNorm of [C, 1, ...] covers",
                   mvn.name(), axis);
  // A uxLayerNorm of [C, 1, ...] covers all axes from 1 on, the mean-variance form axis 1 alone.
  // They agree just when the later axes add no values. For an input [N, C] there are none and the
  // loop does not run.
  for (int64_t d = axis + 1; d < rank; ++d)
    if ((*i_shape)[static_cast<size_t>(d)] != 1)
      return decline(Cond("axes"), "extent {} of the input {} after axis 1 is not 1, so the normalised values differ",
                     d, *i_shape);
  const bool affine = ir.get_attr_int(mvn, "elementwise_affine") != 0;
  // The flag alone decides whether weight and bias are read, so both have to be present when it is
  // set. Without it, inputs that happen to be there are dropped.
  if (affine && (!has_input(mvn, 1) || !has_input(mvn, 2)))
    return decline(Cond("form"), "'{}' is elementwise_affine but lacks its {}, which the uxLayerNorm would read",
                   mvn.name(), !has_input(mvn, 1) ? "weight" : "bias");
  // An input [4, 16, 1, 1] gives [16, 1, 1]. The rank is at least 2 here, since axis 1 was found
  // in range, so element 0 exists.
  Ints normalized_shape(static_cast<size_t>(rank - 1), 1);
  normalized_shape[0] = (*i_shape)[1];
  std::vector<Input> inputs = {mvn.input(0)};
  // Weight and bias are handed on under their own names, with neither their shape nor their being
  // constant checked here.
  if (affine) inputs.insert(inputs.end(), {mvn.input(1), mvn.input(2)});
  Patch p(ir);
  p.need_op_extensions();
  p.op("uxLayerNorm", std::move(inputs),
       {.outputs = mvn.output(0),
        .name = p.node_name(mvn.name(), "_2_layernorm"),
        .attrs = {{"eps", ir.get_attr_float(mvn, "eps")},
                  {"normalized_shape", normalized_shape},
                  {"elementwise_affine", affine ? 1 : 0}}});
  p.remove(mvn);
  return p;
}

// InstanceNormalization(x [1, C, d2, ..., dk], scale, bias)
//   ->  Reshape to [C, S, 1, 1], uxLayerNorm([S, 1, 1]), Reshape back [, Mul scale, Add bias]
// S is d2 x ... x dk; the scale and bias, [C, 1, ..., 1] then, apply after the Reshape
// unless they are ones and zeros.
RuleResult _p_convert_in_to_ln(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& in = *nodes[0];
  const auto i_shape = input_shape(ir, in);
  if (!i_shape)
    return decline(Cond("shape"),
                   "the input of '{}' has no known shape of rank 1 or more, so no [C, S, 1, 1] view can be built",
                   in.name());
  // The view gives the leading place to the channels. With a larger batch, C rows could not hold
  // the values of every sample apart.
  if ((*i_shape)[0] != 1)
    return decline(Cond("form"), "the batch of the input {} is {}, not 1, so its channels do not view as [C, S, 1, 1]",
                   *i_shape, (*i_shape)[0]);
  // This also makes begin() + 2 below a valid start of the spatial extents.
  if (i_shape->size() < 3)
    return decline(Cond("axes"),
                   "the input {} has no spatial axis, so there is nothing for the instance norm to normalise over",
                   *i_shape);
  const auto scale = in.input_size() > 1 ? ir.get_const(in.input(1)) : std::nullopt;
  const auto bias = in.input_size() > 2 ? ir.get_const(in.input(2)) : std::nullopt;
  if (!scale || !bias)
    return decline(Cond("computed"),
                   "the {} of '{}' is computed, so it cannot be applied per channel after the Reshape",
                   !scale ? "scale" : "bias", in.name());
  // The Reshape back takes its target from the recorded output shape, not from the input's, so
  // that shape has to be fixed as well.
  const auto o_shape = known_dims(ir, in.output(0));
  if (!o_shape || o_shape->empty())
    return decline(Cond("shape"),
                   "the output of '{}' has no known shape of rank 1 or more, so the Reshape back has no shape",
                   in.name());
  const int64_t C = (*i_shape)[1];
  if (scale->size() != C || bias->size() != C)
    return decline(
        Cond("bias"),
        "the scale and the bias hold {} and {} values, not one for each of the {} channels, so they do not reshape to "
        "[C, 1, 1]",
        scale->size(), bias->size(), C);
  const Ints spatial(i_shape->begin() + 2, i_shape->end());
  // An input [1, 32, 8, 8] has S = 64 and is viewed as [32, 64, 1, 1]. Each row is one channel, so
  // normalising over the 64 values of a row gives the instance norm's mean and variance per
  // channel.
  const int64_t S = dims_product(spatial);

  Patch p(ir);
  p.need_op_extensions();
  const std::string base = in.name() + "_2ln";
  const std::string& X = in.input(0);
  const std::string& Y = in.output(0);
  const std::string rs1 = p.node_name(base, "_reshape1"), ln = p.node_name(base, ""),
                    rs2 = p.node_name(base, "_reshape2");
  const std::string i_new = p.name_join(X, "_chw11"), o_new = p.name_join(Y, "_chw11");
  p.op("Reshape", {X, p.add_const(rs1, "_shape", Array::from_vector(Ints{C, S, 1, 1}))},
       {.outputs = i_new, .name = rs1});
  // The node gets no weight or bias: its own would hold S values, one per position, while the
  // instance norm has one per channel. They follow as Mul and Add instead.
  p.op(
      "uxLayerNorm", {i_new},
      {.outputs = o_new,
       .name = ln,
       .attrs = {
           {"eps", ir.get_attr_float(in, "epsilon")}, {"normalized_shape", Ints{S, 1, 1}}, {"elementwise_affine", 0}}});
  // One of the two being non-trivial brings in both nodes: a scale of ones with a real bias still
  // gets its Mul.
  const bool affine = !all_equal(*scale, 1.0) || !all_equal(*bias, 0.0);
  // The last node has to write Y. That is the Reshape when no Mul and Add follow, else the Add,
  // and the Reshape then writes a tensor of its own.
  const std::string restored = affine ? p.name_join(Y, "_reshape") : Y;
  p.op("Reshape", {o_new, p.add_const(rs2, "_shape", Array::from_vector(*o_shape))},
       {.outputs = restored, .name = rs2});
  if (affine) {
    // Broadcasting aligns from the last axis, so [C] would meet the last spatial axis. With two
    // spatial axes the shape is [C, 1, 1], which lines up with axis 1 of [1, C, d2, d3].
    Shape per_channel = {C};
    per_channel.insert(per_channel.end(), spatial.size(), 1);
    const std::string s = p.rewrite_const(in.input(1), scale->reshape(per_channel), "_ln");
    const std::string b = p.rewrite_const(in.input(2), bias->reshape(per_channel), "_ln");
    const std::string mul_out = p.name_join(Y, "_mul");
    p.op("Mul", {restored, s}, {.outputs = mul_out, .name = p.node_name(base, "_mul")});
    p.op("Add", {mul_out, b}, {.outputs = Y, .name = p.node_name(base, "_add")});
  }
  p.remove(in);
  return p;
}

// LayerNormalization(x, scale, [bias]; axis)  ->  Reshape to [rows, region, 1, 1],
//   uxLayerNorm(normalized_shape [region, 1, 1]), Reshape back
// The region is the extents from `axis` on; scale and bias become [region, 1, 1] (a
// missing bias zeros).
RuleResult _p_convert_layernorm_to_uxlayernorm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  if (ir.opset < 17)
    return decline(Cond("opset"), "opset {} has no LayerNormalization, so this node is no standard one", ir.opset);
  const onnx::NodeProto& ln = *nodes[0];
  const auto scale = ln.input_size() > 1 ? ir.get_const(ln.input(1)) : std::nullopt;
  if (!scale)
    return decline(Cond("computed"), "the scale of '{}' is computed, so it cannot be reshaped to [region, 1, 1]",
                   ln.name());
  // An absent bias is fine and is replaced by zeros below; one that is present but computed is
  // not. The two cases need separate tests, since bias is none in both.
  const bool has_bias = has_input(ln, 2);
  const auto bias = has_bias ? ir.get_const(ln.input(2)) : std::nullopt;
  if (has_bias && !bias)
    return decline(Cond("computed"), "the bias of '{}' is computed, so it cannot be reshaped to [region, 1, 1]",
                   ln.name());
  // LayerNormalization may also give the mean and the inverse standard deviation. These outputs
  // may be declared as long as nothing reads them.
  for (int k = 1; k < ln.output_size(); ++k)
    if (!ln.output(k).empty() && is_read(ir, ln.output(k)))
      return decline(Cond("readers"), "'{}' of '{}' is read, and the uxLayerNorm does not give it", ln.output(k),
                     ln.name());
  const auto input_shape_ = input_shape(ir, ln);
  if (!input_shape_)
    return decline(Cond("shape"), "the input of '{}' has no known shape of rank 1 or more, so the region is not known",
                   ln.name());
  const Shape& i_shape = *input_shape_;
  const int64_t rank = static_cast<int64_t>(i_shape.size());
  // The default of the standard is the last axis, so a node without the attribute normalises over
  // that one alone.
  int64_t axis = attr_int(ln, "axis").value_or(-1);
  if (axis < -rank || axis >= rank)
    return decline(Cond("axis"), "the axis {} is out of range for rank {}, so it names no axis to normalise from", axis,
                   rank);
  if (axis < 0) axis += rank;
  // For an input [2, 3, 8] and axis -1, rows is [2, 3] and region [8], so the view is [6, 8, 1,
  // 1]. Axis 0 leaves rows empty, and the view has one row.
  const Ints rows(i_shape.begin(), i_shape.begin() + axis), region(i_shape.begin() + axis, i_shape.end());
  const int64_t shape_1 = rows.empty() ? 1 : dims_product(rows), shape_2 = dims_product(region);
  // A scale that merely broadcasts to the region, such as a single value, is refused too: the
  // reshape to [region, 1, 1] needs one value for each element.
  if (scale->size() != shape_2 || (bias && bias->size() != shape_2))
    return decline(
        Cond("axes"),
        "the scale or the bias holds {}, not the {} of the region from axis {}, so it does not reshape to [region, 1, "
        "1]",
        counted(scale->size() != shape_2 ? scale->size() : bias->size(), "value", "values"), shape_2, axis);
  const Shape target = {shape_2, 1, 1};

  Patch p(ir);
  p.need_op_extensions();
  const std::string new_name = p.node_name(ln.name(), "_2uxlayernorm");
  // The bias input is filled in every case, as the new node is written with elementwise_affine 1.
  // The zeros take the element type of the scale so that the two agree.
  const std::string s = p.rewrite_const(ln.input(1), scale->reshape(target), "_ln");
  const std::string b = bias ? p.rewrite_const(ln.input(2), bias->reshape(target), "_ln")
                             : p.add_const(new_name, "_B", filled(scale->dtype(), target, 0.0));
  const std::string in_rs = p.node_name(new_name, "_input_reshape"), out_rs = p.node_name(new_name, "_output_reshape");
  // The first Reshape's output bears its node's name.
  const std::string& in_rs_out = in_rs;
  const std::string ln_out = p.name_join(new_name, "_output");
  p.op("Reshape", {ln.input(0), p.add_const(in_rs, "_shape", Array::from_vector(Ints{shape_1, shape_2, 1, 1}))},
       {.outputs = in_rs_out, .name = in_rs});
  // LayerNormalization's default epsilon when the node gives none.
  p.op("uxLayerNorm", {in_rs_out, s, b},
       {.outputs = ln_out,
        .name = new_name,
        .attrs = {{"eps", static_cast<double>(attr_float(ln, "epsilon").value_or(1e-05f))},
                  {"normalized_shape", target},
                  {"elementwise_affine", 1}}});
  // The normalisation keeps the shape of its input, so i_shape is the right target, and the old
  // output name passes to this Reshape.
  p.op("Reshape", {ln_out, p.add_const(out_rs, "_shape", Array::from_vector(i_shape))},
       {.outputs = ln.output(0), .name = out_rs});
  p.remove(ln);
  return p;
}

}  // namespace vexa::rules
