// Constant operands merged: two chained constant Adds or Muls, a constant Add or Mul folded
// into a plain BatchNormalization, and a uniform constant shrunk to one element.
#include <string_view>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

bool uniform(const Array& a) {
  if (is_integer_dtype(a.dtype())) {
    const auto values = a.to_vector<int64_t>();
    return std::all_of(values.begin(), values.end(), [&](int64_t x) { return x == values[0]; });
  }
  return all_equal(a, a.to_vector<double>()[0]);
}

// `op`(`op`(x, constant a), constant b).
Pattern two_pointwise(const char* op) {
  return Pattern({{"first", op, {"x", Const::any().as("a")}}, {"second", op, {"first", Const::any().as("b")}}});
}

// BatchNormalization(x, scale, constant bias, mean 0, variance 1) -> `op`(·, constant c); a
// Mul is folded into the scale too, which must then be a constant.
Pattern bn_then(const char* op) {
  const bool is_mul = std::string_view(op) == "Mul";
  return Pattern({{"bn",
                   "BatchNormalization",
                   {"x", is_mul ? In(Const::any().as("scale")) : In("scale"), Const::any().as("bias"),
                    Const::all(0, 0).as("mean"), Const::all(1, 0)}},
                  {"op", op, {"bn", Const::any().as("c")}}});
}

}  // namespace

const Pattern _pat_fuse_two_add = two_pointwise("Add");
const Pattern _pat_fuse_two_mul = two_pointwise("Mul");

// Add(Add(x, a), b)  ->  Add(x, a + b); Mul(Mul(x, a), b)  ->  Mul(x, a * b)
RuleResult _p_fuse_two_pointwise(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& second = m.node("second");
  const Array merged =
      m.node("first").op_type() == "Mul" ? multiply(m.array("a"), m.array("b")) : add(m.array("a"), m.array("b"));
  Patch p(ir);
  p.rewrite_input(second, m.index("second", "b"), merged, "_merged");
  p.edit(second).set_input(m.index("second", "first"), m.value("x"));
  p.remove(m.node("first"));
  return p;
}

const Pattern _pat_fuse_add_into_bn = bn_then("Add");
const Pattern _pat_fuse_mul_into_bn = bn_then("Mul");

// Add/Mul(BatchNormalization(x) with mean 0 and variance 1, c)  ->  BatchNormalization with
// the bias (and for Mul the scale) taking c in.
RuleResult _p_fuse_add_into_bn(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& bn = m.node("bn");
  const onnx::NodeProto& op = m.node("op");
  const bool is_mul = op.op_type() == "Mul";
  const Array c = m.array("c"), mean = m.array("mean"), bias = m.array("bias");
  const int64_t C = mean.shape().empty() ? 1 : mean.dim(0);
  const Shape& s = c.shape();
  const bool per_channel =
      c.size() == C && s.size() >= 3 && s[s.size() - 3] == C && s[s.size() - 2] == 1 && s.back() == 1;
  if (c.size() != 1 && !per_channel)
    return decline(Cond("per_channel"),
                   "the constant '{}' of shape {} is neither one value nor one for each of the {} channels, which "
                   "the normalisation holds",
                   m.value("c"), s, C);
  // The fold must leave the output shape as it is, with the channels of c on axis 1.
  const StaticShape bn_shape = shape_of(ir, bn.output(0));
  if (!bn_shape.ranked() || bn_shape.dims() != shape_of(ir, op.output(0)).dims())
    return decline(
        Cond("broadcast"),
        "the constant '{}' changes the output shape (or it is not known), which the folded normalisation keeps",
        m.value("c"));
  if (c.size() != 1 && bn_shape.rank() != 4)
    return decline(Cond("rank"), "the output of '{}' is not 4-D, so the channels of '{}' are not known to be on axis 1",
                   bn.name(), m.value("c"));
  const Array f = c.reshape({c.size()});
  Patch p(ir);
  if (is_mul) {
    p.rewrite_input(bn, 1, multiply(m.array("scale"), f), "_scaled");
    p.rewrite_input(bn, 2, multiply(bias, f), "_scaled");
  } else {
    p.rewrite_input(bn, 2, add(bias, f), "_shifted");
  }
  p.edit(bn).set_output(0, op.output(0));
  p.remove(op);
  return p;
}

// Mul/Add(x, c) with every element of c equal and x of the output's shape  ->  the same node
// with c of one element (its rank kept).
RuleResult _p_shrink_pointwise_op_const(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& node = *nodes[0];
  const auto pc = const_operand(ir, node);
  if (!pc)
    return decline(Cond("no_const"), "no operand of '{}' is a constant, so there is nothing to shrink", node.name());
  // The shapes compared are records: a window's record the operator does not give says
  // nothing of how the constant broadcasts.
  if (const auto why = record_disagrees(ir, pc->other_name)) return decline(Cond("recorded-size"), *why);
  if (shape_of(ir, pc->other_name).dims() != shape_of(ir, node.output(0)).dims())
    return decline(Cond("broadcast"),
                   "the constant '{}' broadcasts '{}' to another shape, which a one-element constant would not",
                   pc->const_name, pc->other_name);
  const Array& c = pc->value;
  if (c.size() <= 1)
    return decline(Cond("one_element"),
                   "the constant '{}' of '{}' has one element already, so there is nothing to shrink", pc->const_name,
                   node.name());
  if (!uniform(c))
    return decline(Cond("varies"),
                   "the {} elements of the constant '{}' of '{}' differ, so no one element stands for them", c.size(),
                   pc->const_name, node.name());
  const Array one = slice(c.reshape({c.size()}), {0}, {1}).reshape(Shape(c.shape().size(), 1));
  Patch p(ir);
  p.rewrite_input(node, pc->const_idx, one, "_shrunk");
  return p;
}

}  // namespace vexa::rules
