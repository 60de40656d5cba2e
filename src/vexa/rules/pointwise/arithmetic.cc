// Reciprocal, Div, Neg, Sub and Sum as Mul and Add; a constant Mul and Add as one
// BatchNormalization.
#include "platform/rules_utils/rules_utils.h"
#include "support/array_math.h"
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

bool is_float(DType t) { return t == DType::float16 || t == DType::float32 || t == DType::float64; }

// A computed first operand and a constant second one.
std::optional<Array> const_second_operand(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.input_size() < 2 || ir.is_const(node.input(0)) || !ir.is_const(node.input(1))) return std::nullopt;
  return ir.get_const(node.input(1));
}

}  // namespace

// Reciprocal(x)  ->  Div(1.0, x), the 1.0 in x's type (float32 when the graph does not know
// it): a Div of two element types is no valid model.
RuleResult _p_convert_reciprocal_to_div(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& reciprocal = *nodes[0];
  const DType t = ir.get_dtype(reciprocal.input(0)).value_or(DType::float32);
  Graph g(ir);
  g.op("Div", {Array::scalar(1.0f).astype(t), reciprocal.input(0)},
       {.outputs = reciprocal.output(0), .name = reciprocal.name()});
  return {.nodes_rm = {&reciprocal}, .nodes_add = std::move(g.nodes)};
}

// Div(x, constant c)  ->  Mul(x, 1 / c), the reciprocal in c's own type
RuleResult _p_convert_div_to_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& div = *nodes[0];
  const auto c = const_second_operand(ir, div);
  if (!c || is_integer_dtype(c->dtype())) return {};
  Graph g(ir);
  g.op("Mul", {div.input(0), divide(Array::scalar(1.0).astype(c->dtype()), *c)},
       {.outputs = div.output(0), .name = div.name() + "_2mul"});
  return {.nodes_rm = {&div}, .nodes_add = std::move(g.nodes)};
}

// Neg(x)  ->  Mul(x, -1) in x's type
RuleResult _p_convert_neg_to_mul(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& neg = *nodes[0];
  // A -1 of a guessed type would make the Mul mix element types.
  const auto dtype = ir.get_dtype(neg.input(0));
  if (!dtype) return decline("the input's element type is unknown");
  Graph g(ir);
  g.op("Mul", {neg.input(0), Array::scalar(-1.0).astype(*dtype)}, {.outputs = neg.output(0), .name = neg.name()});
  return {.nodes_rm = {&neg}, .nodes_add = std::move(g.nodes)};
}

// Sub(x, constant c)  ->  Add(x, -c); integers wrap as the Sub does (3 in uint8 gives 253)
RuleResult _p_convert_sub_to_add(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& sub = *nodes[0];
  const auto c = const_second_operand(ir, sub);
  if (!c) return {};
  Graph g(ir);
  g.op("Add", {sub.input(0), subtract(Array(c->dtype(), c->shape()), *c)},
       {.outputs = sub.output(0), .name = sub.name() + "_2add"});
  return {.nodes_rm = {&sub}, .nodes_add = std::move(g.nodes)};
}

// Sum(x0, x1, ..., xn)  ->  Add(...Add(Add(x0, x1), x2)..., xn)
RuleResult _p_convert_sum_to_add(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& sum = *nodes[0];
  if (sum.input_size() < 2) return {};
  Graph g(ir);
  std::string running = sum.input(0);
  for (int i = 1; i < sum.input_size(); ++i)
    running = g.op("Add", {running, sum.input(i)}, {.name = sum.name() + "_2add" + std::to_string(i)});
  g.nodes.back().set_output(0, sum.output(0));
  return {.nodes_rm = {&sum}, .nodes_add = std::move(g.nodes)};
}

// Add(Mul(x, s), b), s and b per channel or one value  ->  BatchNormalization(x, s, b, 0, 1)
RuleResult _p_replace_mul_add_by_bn(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& mul = *nodes[0];
  onnx::NodeProto& add = *nodes[1];
  if (!ir.is_const(mul.input(1)) || !ir.is_const(add.input(1))) return {};
  Array mul_b = *ir.get_const(mul.input(1)), add_b = *ir.get_const(add.input(1));
  if (mul_b.dtype() != add_b.dtype() || !is_float(mul_b.dtype())) return {};
  const auto all_equal_to = [](const Array& a, double v) {
    const auto values = a.to_vector<double>();
    return std::all_of(values.begin(), values.end(), [v](double x) { return x == v; });
  };
  if (all_equal_to(mul_b, 1.0) || all_equal_to(add_b, 0.0)) return {};
  const auto in_shape = known_dims(ir, mul.input(0));
  if (!in_shape || in_shape->size() < 3) return {};
  const int64_t C = (*in_shape)[1];
  const auto expand_scalar = [C](const Array& a) {
    return a.size() == 1 ? concat(std::vector<Array>(static_cast<size_t>(C), a.reshape({1})), 0).reshape({1, C, 1, 1})
                         : a;
  };
  mul_b = expand_scalar(mul_b);
  add_b = expand_scalar(add_b);
  if (mul_b.shape() != add_b.shape()) return {};
  const Shape& s = mul_b.shape();
  if (s.size() < 3 || mul_b.size() != s[s.size() - 3] || C != s[s.size() - 3]) return {};
  const DType t = mul_b.dtype();
  const Array var = vexa::add(Array(t, {C}), Array::scalar(1.0).astype(t));
  Graph g(ir);
  g.op("BatchNormalization", {mul.input(0), mul_b.reshape({C}), add_b.reshape({C}), Array(t, {C}), var},
       {.outputs = add.output(0), .name = mul.name() + "_2bn", .attrs = {{"epsilon", 0.0}, {"momentum", 1.0}}});
  return {.nodes_rm = {&mul, &add}, .nodes_add = std::move(g.nodes)};
}

}  // namespace vexa::rules
