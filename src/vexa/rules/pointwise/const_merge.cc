// Constant operands merged: two chained constant Adds or Muls, a constant Add or Mul folded
// into a plain BatchNormalization, and a uniform constant shrunk to one element.
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

bool uniform(const Array& a) {
  if (is_integer_dtype(a.dtype())) {
    const auto values = a.to_vector<int64_t>();
    return std::all_of(values.begin(), values.end(), [&](int64_t x) { return x == values[0]; });
  }
  return all_equal(a, a.to_vector<double>()[0]);
}

}  // namespace

// Add(Add(x, a), b)  ->  Add(x, a + b); Mul(Mul(x, a), b)  ->  Mul(x, a * b)
RuleResult _p_fuse_two_pointwise(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& first = *nodes[0];
  const onnx::NodeProto& second = *nodes[1];
  const auto c1 = const_operand(ir, first), c2 = const_operand(ir, second);
  if (!c1 || !c2) return {};
  Array merged;
  if (first.op_type() == "Mul")
    merged = multiply(c1->value, c2->value);
  else if (first.op_type() == "Add")
    merged = add(c1->value, c2->value);
  else
    fail(logged, "Not support {}!", first.op_type());
  Patch p(ir);
  p.rewrite_input(second, c2->const_idx, merged, "_merged");
  p.edit(second).set_input(c2->other_idx, first.input(c1->other_idx));
  p.remove(first);
  return p;
}

// Add/Mul(BatchNormalization(x) with mean 0 and variance 1, c)  ->  BatchNormalization with
// the bias (and for Mul the scale) taking c in.
RuleResult _p_fuse_add_into_bn(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& bn = *nodes[0];
  const onnx::NodeProto& op = *nodes[1];
  const auto pc = const_operand(ir, op);
  if (!pc || bn.input_size() < 5) return {};
  const auto mean = ir.get_const(bn.input(3));
  if (!mean || !all_equal(*mean, 0.0)) return {};
  const auto var = ir.get_const(bn.input(4));
  if (!var || !all_equal(*var, 1.0)) return {};
  const auto bias = ir.get_const(bn.input(2));
  if (!bias) return {};
  const bool is_mul = op.op_type() == "Mul";
  std::optional<Array> scale;
  if (is_mul && !(scale = ir.get_const(bn.input(1)))) return {};
  const Array& c = pc->value;
  const int64_t C = mean->shape().empty() ? 1 : mean->dim(0);
  const Shape& s = c.shape();
  const bool per_channel =
      c.size() == C && s.size() >= 3 && s[s.size() - 3] == C && s[s.size() - 2] == 1 && s.back() == 1;
  if (c.size() != 1 && !per_channel) return {};
  // The fold must leave the output shape as it is, with the channels of c on axis 1.
  const auto bn_shape = ir.get_shape(bn.output(0));
  if (!bn_shape || bn_shape != ir.get_shape(op.output(0))) return decline("the constant changes the output shape");
  if (c.size() != 1 && bn_shape->size() != 4) return decline("the constant's channels are not on axis 1");
  const Array f = c.reshape({c.size()});
  Patch p(ir);
  if (is_mul) {
    p.rewrite_input(bn, 1, multiply(*scale, f), "_scaled");
    p.rewrite_input(bn, 2, multiply(*bias, f), "_scaled");
  } else {
    p.rewrite_input(bn, 2, add(*bias, f), "_shifted");
  }
  p.edit(bn).set_output(0, op.output(0));
  p.remove(op);
  return p;
}

// Mul/Add(x, c) with every element of c equal and x of the output's shape  ->  the same node
// with c of one element (its rank kept).
RuleResult _p_shrink_pointwise_op_const(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& node = *nodes[0];
  const auto pc = const_operand(ir, node);
  if (!pc) return {};
  if (ir.get_shape(pc->other_name) != ir.get_shape(node.output(0))) return {};
  const Array& c = pc->value;
  if (c.size() <= 1 || !uniform(c)) return {};
  const Array one = slice(c.reshape({c.size()}), {0}, {1}).reshape(Shape(c.shape().size(), 1));
  Patch p(ir);
  onnx::NodeProto copy = node;
  copy.set_input(pc->const_idx, p.rewrite_const(pc->const_name, one, "_shrunk"));
  p.remove(node);
  p.add(std::move(copy));
  return p;
}

}  // namespace vexa::rules
