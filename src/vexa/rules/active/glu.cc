// The gated linear unit: Split, Sigmoid and Mul as one uxGlu, and every uxGlu in the 4-D
// form gated along axis 1.
#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules {

// Output 1 of the Split must be the gate and output 0 the data, since the two halves are not
// interchangeable in a GLU. The "..." admits further Split inputs, such as the sizes.
const Pattern _pat_fuse_split_sigmoid_mul_to_glu = {
    {"split", "Split", {"x", "..."}},
    {"sigmoid", "Sigmoid", {"split:1"}},
    {"mul", "Mul", {"split:0", "sigmoid"}},
};

// Split(x) -> (a, b); Mul(a, Sigmoid(b))  ->  uxGlu(x, axis)
RuleResult _p_fuse_split_sigmoid_mul_to_glu(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& split = m.node("split");
  // The pattern names outputs 0 and 1 only, so the count has to be checked here.
  if (split.output_size() != 2)
    return decline(Cond("outputs"), "the Split '{}' has {}, not the two halves of a GLU", split.name(),
                   counted(split.output_size(), "output", "outputs"));
  // An absent axis means 0, the ONNX default for Split.
  int64_t axis = int_attr(ir, split, "axis").value_or(0);
  // The rank matters only for a negative axis: -1 on rank 3 becomes 2, while an axis of 0 or more
  // passes even when the rank is unknown.
  if (axis < 0) {
    const auto rank = rank_of(ir, m.value("x"));
    if (!rank)
      return decline(Cond("rank"),
                     "the axis {} counts from the end of '{}' of unknown rank, so the uxGlu axis is not known", axis,
                     m.value("x"));
    axis += static_cast<int64_t>(*rank);
  }
  // Sizes 3 and 1 along the axis would still multiply by broadcasting, yet a uxGlu would cut the 4
  // into 2 and 2, so equal shapes must be proved.
  const auto a = known_dims(ir, split.output(0)), b = known_dims(ir, split.output(1));
  if (!a || !b)
    return decline(Cond("shape"), "the shapes of the halves of '{}' are not known, so an even split cannot be checked",
                   split.name());
  if (*a != *b)
    return decline(Cond("uneven"), "the halves of '{}' differ in shape, so the split is not the even one a uxGlu makes",
                   split.name());
  Patch p(ir);
  p.op("uxGlu", {m.value("x")},
       {.outputs = m.node("mul").output(0),
        .name = p.node_name(m.node("sigmoid").name(), "_2glu"),
        .attrs = {{"axis", axis}}});
  p.remove(m.nodes());
  return p;
}

// uxGlu(x [d0, .., dn], axis a)  ->  Reshape(uxGlu(Reshape(x, [d0..d(a-1), da, ...]), 1), out shape)
// The dimensions before the axis multiply into the first, those after it into the last two.
RuleResult _p_standardize_4d_glu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& glu = *nodes[0];
  const auto in_shape = known_dims(ir, glu.input(0)), out_shape = known_dims(ir, glu.output(0));
  if (!in_shape || !out_shape || in_shape->empty())
    return decline(Cond("shape"), "the shapes of '{}' are not known, so the 4-D view cannot be built", glu.name());
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  int64_t axis = int_attr(ir, glu, "axis").value_or(0);
  // This comes before the axis is normalised and used as an index into the shape below.
  if (axis < -rank || axis >= rank)
    return decline(Cond("axis"), "the axis {} of '{}' is out of range for rank {}, so there is no axis to halve", axis,
                   glu.name(), rank);
  if (axis < 0) axis += rank;
  // The uxGlu built below has this very form, so declining it also keeps the rule from rewriting
  // its own result.
  if (rank == 4 && axis == 1)
    return decline(Cond("standard"), "'{}' is 4-D along axis 1 already, so there is nothing to standardise",
                   glu.name());
  // An empty range gives 1, so axis 0 gets a leading dimension of 1.
  const auto product = [&](int64_t from, int64_t to) {
    int64_t n = 1;
    for (int64_t i = from; i < to; ++i) n *= (*in_shape)[static_cast<size_t>(i)];
    return n;
  };
  // Only neighbouring dimensions are merged and the gated one stays whole at position 1, so the
  // element order holds and the halves are the same.
  Ints new_shape = {product(0, axis), (*in_shape)[static_cast<size_t>(axis)]};
  const int64_t after = rank - axis - 1;
  // Padding with 1s fills the view up to rank 4: [8, 16] on axis 1 becomes [8, 16, 1, 1], and [2,
  // 3, 8, 5] on axis 2 becomes [6, 8, 1, 5].
  if (after == 0) {
    new_shape.insert(new_shape.end(), {1, 1});
  } else if (after == 1) {
    new_shape.insert(new_shape.end(), {1, (*in_shape)[static_cast<size_t>(axis + 1)]});
  } else {
    // For example, [2, 8, 4, 5, 6] on axis 1 becomes [2, 8, 4, 30].
    new_shape.insert(new_shape.end(), {(*in_shape)[static_cast<size_t>(axis + 1)], product(axis + 2, rank)});
  }
  Patch p(ir);
  const std::string rs = p.op("Reshape", {glu.input(0), new_shape});
  const std::string new_glu = p.op("uxGlu", {rs}, {.attrs = {{"axis", 1}}});
  // The second Reshape restores the original rank with the axis halved, [2, 4, 4, 5, 6] in that
  // example, and takes over the old output name for its readers.
  p.op("Reshape", {new_glu, Ints(*out_shape)}, {.outputs = glu.output(0)});
  p.remove(glu);
  return p;
}

}  // namespace vexa::rules
