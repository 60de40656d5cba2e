// Constant operands merged: two chained constant Adds or Muls, a constant Add or Mul folded
// into a plain BatchNormalization, and a uniform constant shrunk to one element.
#include "platform/rules_utils/rules_utils.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/pointwise_const.h"

namespace vexa::rules {

namespace {

// Every element equal to `v` (numerically: -0.0 equals 0.0, NaN equals nothing).
bool all_equal(const Array& a, double v) {
  const auto values = a.to_vector<double>();
  return std::all_of(values.begin(), values.end(), [v](double x) { return x == v; });
}

bool uniform(const Array& a) {
  if (is_integer_dtype(a.dtype())) {
    const auto values = a.to_vector<int64_t>();
    return std::all_of(values.begin(), values.end(), [&](int64_t x) { return x == values[0]; });
  }
  const auto values = a.to_vector<double>();
  return all_equal(a, values[0]);
}

// Stores `value` for the constant `node` reads at `idx`, anew when others read it too.
void rewrite_input_const(IRGraph& ir, onnx::NodeProto& node, int64_t idx, const Array& value, const char* suffix) {
  own_const(ir, node, idx, value, suffix);
}

}  // namespace

// Add(Add(x, a), b)  ->  Add(x, a + b); Mul(Mul(x, a), b)  ->  Mul(x, a * b)
RuleResult _p_fuse_two_pointwise(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& first = *nodes[0];
  onnx::NodeProto& second = *nodes[1];
  const auto c1 = get_pointwise_const(ir, first), c2 = get_pointwise_const(ir, second);
  if (!c1 || !c2) return {};
  const Array a = *ir.get_const(c1->const_name), b = *ir.get_const(c2->const_name);
  Array merged;
  if (first.op_type() == "Mul")
    merged = multiply(a, b);
  else if (first.op_type() == "Add")
    merged = add(a, b);
  else
    fail(logged, "Not support {}!", first.op_type());
  rewrite_input_const(ir, second, c2->const_idx, merged, "_merged");
  ir.set_input(second, c2->other_idx, first.input(static_cast<int>(c1->other_idx)));
  return {.nodes_rm = {&first}};
}

// Add/Mul(BatchNormalization(x) with mean 0 and variance 1, c)  ->  BatchNormalization with
// the bias (and for Mul the scale) taking c in.
RuleResult _p_fuse_add_into_bn(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& bn = *nodes[0];
  onnx::NodeProto& op = *nodes[1];
  const auto pc = get_pointwise_const(ir, op);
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
  const Array c = *ir.get_const(pc->const_name);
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
  if (is_mul) {
    rewrite_input_const(ir, bn, 1, multiply(*scale, f), "_scaled");
    rewrite_input_const(ir, bn, 2, multiply(*bias, f), "_scaled");
  } else {
    rewrite_input_const(ir, bn, 2, add(*bias, f), "_shifted");
  }
  ir.set_output(bn, 0, op.output(0));
  return {.nodes_rm = {&op}};
}

// Mul/Add(x, c) with every element of c equal and x of the output's shape  ->  the same node
// with c of one element (its rank kept).
RuleResult _p_shrink_pointwise_op_const(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& node = *nodes[0];
  const auto pc = get_pointwise_const(ir, node);
  if (!pc) return {};
  if (ir.get_shape(pc->other_name) != ir.get_shape(node.output(0))) return {};
  const Array c = *ir.get_const(pc->const_name);
  if (c.size() <= 1 || !uniform(c)) return {};
  const Array one = slice(c.reshape({c.size()}), {0}, {1}).reshape(Shape(c.shape().size(), 1));
  onnx::NodeProto copy = node;
  copy.set_input(static_cast<int>(pc->const_idx), own_const(ir, pc->const_name, one, "_shrunk"));
  RuleResult r{.nodes_rm = {&node}};
  r.nodes_add.push_back(std::move(copy));
  return r;
}

}  // namespace vexa::rules
