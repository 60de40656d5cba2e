// PRelu and LeakyRelu: the TensorFlow PRelu form as one PRelu, Abs as a LeakyRelu, and
// (in no table) a one-value PRelu as LeakyRelu and a per-element PRelu taken apart.
#include "support/array_math.h"
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

Array negated(const Array& a) { return multiply(a, Array::scalar(-1.0).astype(a.dtype())); }

}  // namespace

const Pattern _pat_replace_tf_prelu = {{"neg", "Mul", {Const::scalar(-1, 0), "x"}},
                                       {"r1", "Relu", {"neg"}},
                                       {"scaled", "Mul", {"r1", Const::any().as("b")}},
                                       {"r2", "Relu", {"x"}},
                                       {"add", "Add", {"r2", "scaled"}}};

// Add(Relu(x), Mul(Relu(Mul(-1, x)), B))  ->  PRelu(x, -B)
RuleResult _p_replace_tf_prelu(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const std::string& x = m.value("x");
  if (!keeps_shape(ir, x, m.value("add")))
    return decline(Cond("broadcast"),
                   "the slope '{}' broadcasts '{}' to another shape, which a PRelu of it cannot give", m.value("b"), x);
  Patch p(ir);
  p.op("PRelu", {x, negated(m.array("b"))}, {.outputs = m.value("add"), .name = m.node("add").name() + "_2prelu"});
  p.remove(m.nodes());
  return p;
}

// Abs(x)  ->  LeakyRelu(x, alpha=-1)
RuleResult _p_convert_abs_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& abs = *nodes[0];
  const auto dtype = ir.get_dtype(abs.input(0));
  if (dtype && !is_float_dtype(*dtype))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which a LeakyRelu needs", abs.input(0));
  Patch p(ir);
  p.op("LeakyRelu", {abs.input(0)},
       {.outputs = abs.output(), .name = p.node_name(abs.name(), "_2leakyrelu"), .attrs = {{"alpha", -1.0}}});
  p.remove(nodes);
  return p;
}

// PRelu(x, s) with one slope value  ->  LeakyRelu(x, alpha=s)
RuleResult _p_convert_prelu_to_leakyrelu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& prelu = *nodes[0];
  if (prelu.input_size() != 2)
    return decline(Cond("arity"), "'{}' has no slope input, so there is no alpha to take", prelu.name());
  if (!is_float(ir.get_dtype(prelu.input(0))))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which a LeakyRelu needs", prelu.input(0));
  const auto slope = scalar_value(ir, prelu.input(1));
  if (!slope)
    return decline(Cond("slope"), "the slope '{}' is no one-element constant, so no single alpha holds it",
                   prelu.input(1));
  if (!keeps_shape(ir, prelu.input(0), prelu.output(0)))
    return decline(Cond("broadcast"), "the slope broadcasts '{}' to another shape, which a LeakyRelu cannot give",
                   prelu.input(0));
  Patch p(ir);
  p.op("LeakyRelu", {prelu.input(0)}, {.outputs = prelu.output(), .attrs = {{"alpha", *slope}}});
  p.remove(nodes);
  return p;
}

// PRelu(x, s) with s of shape [C, H, W] varying over H or W  ->  relu(x) + (-s) * relu(-x)
RuleResult _p_split_per_element_prelu(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& prelu = *nodes[0];
  if (prelu.input_size() != 2)
    return decline(Cond("arity"), "'{}' has no slope input, so there is nothing to split", prelu.name());
  const auto slope = ir.get_const(prelu.input(1));
  if (!slope || slope->ndim() != 3 || (slope->dim(1) == 1 && slope->dim(2) == 1))
    return decline(
        Cond("slope"),
        "the slope '{}' is no constant of shape [C, H, W] varying over H or W, so the target runs the PRelu as it is",
        prelu.input(1));
  const std::string& x = prelu.input(0);
  // The [1, C, H, W] slope keeps the data's shape only on rank-4 data.
  if (rank_of(ir, x) != 4)
    return decline(Cond("rank"), "'{}' is not known to be of rank 4, so the [1, C, H, W] slope could change its shape",
                   x);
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
