// PRelu and LeakyRelu: the TensorFlow PRelu form as one PRelu, Abs as a LeakyRelu, and
// (in no table) a one-value PRelu as LeakyRelu and a per-element PRelu taken apart.
#include "support/array_math.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

Array negated(const Array& a) { return multiply(a, Array::scalar(-1.0).astype(a.dtype())); }

}  // namespace

// Add(Relu(x), Mul(Relu(Mul(-1, x)), B))  ->  PRelu(x, -B)
RuleResult _p_replace_tf_prelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& mul_1 = *nodes[0];
  const onnx::NodeProto& relu_1 = *nodes[1];
  const onnx::NodeProto& mul_2 = *nodes[2];
  const onnx::NodeProto& relu_2 = *nodes[3];
  const onnx::NodeProto& add = *nodes[4];
  if (mul_1.input_size() != 2 || mul_2.input_size() != 2 || add.input_size() != 2) return {};
  const std::string& x = relu_2.input(0);
  if (mul_1.input(1) != x || mul_2.output(0) != add.input(1) || relu_2.output(0) != add.input(0)) return {};
  if (relu_1.input(0) != mul_1.output(0) || mul_2.input(0) != relu_1.output(0)) return {};
  if (!const_is(ir, mul_1.input(0), -1)) return {};
  const auto b = ir.get_const(mul_2.input(1));
  if (!b) return {};
  if (!positional_match_closed(ir, nodes, {{0, 1}, {1, 2}, {2, 4}, {3, 4}}))
    return decline("an intermediate is read outside");
  if (!keeps_shape(ir, x, add.output(0))) return decline("the slope broadcasts the data to another shape");
  Patch p(ir);
  p.op("PRelu", {x, negated(*b)}, {.outputs = add.output(0), .name = add.name() + "_2prelu"});
  p.remove(nodes);
  return p;
}

// Abs(x)  ->  LeakyRelu(x, alpha=-1)
RuleResult _p_convert_abs_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& abs = *nodes[0];
  const auto dtype = ir.get_dtype(abs.input(0));
  if (dtype && !is_float_dtype(*dtype)) return {};
  Patch p(ir);
  p.op("LeakyRelu", {abs.input(0)},
       {.outputs = abs.output(), .name = p.node_name(abs.name(), "_2leakyrelu"), .attrs = {{"alpha", -1.0}}});
  p.remove(nodes);
  return p;
}

// PRelu(x, s) with one slope value  ->  LeakyRelu(x, alpha=s)
RuleResult _p_convert_prelu_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& prelu = *nodes[0];
  if (prelu.input_size() != 2) return {};
  const auto slope = scalar_const(ir, prelu.input(1));
  if (!slope) return {};
  if (!keeps_shape(ir, prelu.input(0), prelu.output(0))) return decline("the slope broadcasts the data");
  Patch p(ir);
  p.op("LeakyRelu", {prelu.input(0)}, {.outputs = prelu.output(), .attrs = {{"alpha", *slope}}});
  p.remove(nodes);
  return p;
}

// PRelu(x, s) with s of shape [C, H, W] varying over H or W  ->  relu(x) + (-s) * relu(-x)
RuleResult _p_split_per_element_prelu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& prelu = *nodes[0];
  if (prelu.input_size() != 2) return {};
  const auto slope = ir.get_const(prelu.input(1));
  if (!slope || slope->ndim() != 3 || (slope->dim(1) == 1 && slope->dim(2) == 1)) return {};
  const std::string& x = prelu.input(0);
  // The [1, C, H, W] slope keeps the data's shape only on rank-4 data.
  const auto x_shape = ir.get_shape(x);
  if (!x_shape || x_shape->size() != 4) return decline("the data is not of rank 4");
  Patch p(ir);
  const std::string& base = prelu.name();
  const auto name = [&](const char* suffix) { return p.name_join(base, suffix); };
  const std::string relu_1 = name("_relu_1"), mul_m1 = name("_mul_-1"), relu_2 = name("_relu_2");
  const std::string mul_ms = name("_mul_-slope"), minus1 = name("_mul_-1_const"),
                    minus_slope = name("_mul_-slope_const");
  p.set_const(minus1, Array::from_vector(std::vector<float>{-1.0f}).astype(ir.get_dtype(x).value_or(DType::float32)));
  Shape s4{1};
  s4.insert(s4.end(), slope->shape().begin(), slope->shape().end());
  p.set_const(minus_slope, negated(*slope).reshape(s4));
  p.op("Relu", {x}, {.outputs = relu_1, .name = relu_1});
  p.op("Mul", {x, minus1}, {.outputs = mul_m1, .name = mul_m1});
  p.op("Relu", {mul_m1}, {.outputs = relu_2, .name = relu_2});
  p.op("Mul", {relu_2, minus_slope}, {.outputs = mul_ms, .name = mul_ms});
  // The Add writes the PRelu's own output, so its readers and a graph output stay fed.
  p.op("Add", {mul_ms, relu_1}, {.outputs = prelu.output(0), .name = name("_add")});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules
