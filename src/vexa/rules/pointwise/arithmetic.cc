// Reciprocal, Div, Neg, Sub and Sum as Mul and Add; a constant Mul and Add as one
// BatchNormalization.
#include <cmath>
#include <limits>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

// A computed first operand and a constant second one; none otherwise, with `why` the
// decline.
std::optional<Array> const_second_operand(const IRGraph& ir, const onnx::NodeProto& node,
                                          std::optional<RuleResult>& why) {
  if (node.input_size() < 2) {
    why = decline(Cond("arity"), "'{}' has {}, not two, so it has no second operand to rewrite", node.name(),
                  counted(node.input_size(), "input", "inputs"));
    return std::nullopt;
  }
  if (ir.is_const(node.input(0))) {
    why = decline(Cond("const_first"), "the first operand '{}' of '{}' is a constant, which constant folding handles",
                  node.input(0), node.name());
    return std::nullopt;
  }
  if (!ir.is_const(node.input(1))) {
    why = decline(Cond("computed"), "the second operand '{}' of '{}' is computed, so there is no constant to rewrite",
                  node.input(1), node.name());
    return std::nullopt;
  }
  return ir.get_const(node.input(1));
}

// A constant of shape `c` broadcast against data of rank `rank` varies along axis 1 at most:
// it adds no axis, and every other axis it lines up with is of size 1.
bool along_channels_only(const Shape& c, size_t rank) {
  if (c.size() > rank) return false;
  for (size_t j = 0; j < c.size(); ++j)
    if (c[j] != 1 && j + rank - c.size() != 1) return false;
  return true;
}

// The smallest normal magnitude of a floating element type.
double smallest_normal(DType t) {
  switch (t) {
    case DType::float16: return 6.103515625e-05;
    case DType::float64: return std::numeric_limits<double>::min();
    default: return std::numeric_limits<float>::min();  // float32, bfloat16
  }
}

// The first element (position and value) of a finite, nonzero divisor `c` whose reciprocal
// `r` overflows or falls below the normal range in the divisor's type: there x * r is no
// longer x / c (infinite, or rounded to a few bits). A zero divisor's infinite reciprocal
// is exact.
std::optional<std::pair<size_t, double>> unfaithful_reciprocal(const Array& c, const Array& r) {
  const std::vector<double> cv = c.to_vector<double>(), rv = r.to_vector<double>();
  const double lo = smallest_normal(c.dtype());
  for (size_t i = 0; i < cv.size(); ++i)
    if (std::isfinite(cv[i]) && cv[i] != 0 && (!std::isfinite(rv[i]) || std::abs(rv[i]) < lo))
      return std::pair{i, cv[i]};
  return std::nullopt;
}

}  // namespace

// Reciprocal(x)  ->  Div(1.0, x), the 1.0 in x's type (float32 when the graph does not know
// it): a Div of two element types is no valid model.
RuleResult _p_convert_reciprocal_to_div(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reciprocal = *nodes[0];
  const DType t = ir.get_dtype(reciprocal.input(0)).value_or(DType::float32);
  Patch p(ir);
  p.op("Div", {Array::scalar(1.0f).astype(t), reciprocal.input(0)},
       {.outputs = reciprocal.output(0), .name = reciprocal.name()});
  p.remove(reciprocal);
  return p;
}

// Div(x, constant c)  ->  Mul(x, 1 / c), the reciprocal in c's own type
RuleResult _p_convert_div_to_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& div = *nodes[0];
  std::optional<RuleResult> why;
  const auto c = const_second_operand(ir, div, why);
  if (!c) return std::move(*why);
  if (is_integer_dtype(c->dtype()))
    return decline(Cond("integer"), "the divisor '{}' is an integer, whose reciprocal rounds to another quotient",
                   div.input(1));
  const Array r = divide(Array::scalar(1.0).astype(c->dtype()), *c);
  if (const auto at = unfaithful_reciprocal(*c, r))
    return decline(Cond("reciprocal"),
                   "the divisor '{}' holds {} (element {}), whose reciprocal is {} in {}, so the product would not "
                   "keep the quotient",
                   div.input(1), at->second, at->first, r.to_vector<double>()[at->first], c->dtype());
  Patch p(ir);
  p.op("Mul", {div.input(0), r}, {.outputs = div.output(0), .name = div.name() + "_2mul"});
  p.remove(div);
  return p;
}

std::optional<std::string> mul_refuses(const IRGraph& ir, DType t) {
  if (t == DType::bool_) return "is boolean, which a Mul does not take";
  const bool narrow = t == DType::int8 || t == DType::uint8 || t == DType::int16 || t == DType::uint16;
  if (narrow && ir.opset < 14)
    return fmt::format("is of element type {}, which a Mul takes only from opset 14 (the model's is {})", dtype_name(t),
                       ir.opset);
  return std::nullopt;
}

// Neg(x)  ->  Mul(x, -1) in x's type
RuleResult _p_convert_neg_to_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& neg = *nodes[0];
  // A -1 of a guessed type would make the Mul mix element types.
  const auto dtype = ir.get_dtype(neg.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "the element type of '{}' is unknown, so the -1 would have no type", neg.input(0));
  if (const auto no = mul_refuses(ir, *dtype)) return decline(Cond("mul_type"), "'{}' {}", neg.input(0), *no);
  Patch p(ir);
  p.op("Mul", {neg.input(0), Array::scalar(-1.0).astype(*dtype)}, {.outputs = neg.output(0), .name = neg.name()});
  p.remove(neg);
  return p;
}

// Sub(x, constant c)  ->  Add(x, -c); integers wrap as the Sub does (3 in uint8 gives 253)
RuleResult _p_convert_sub_to_add(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& sub = *nodes[0];
  std::optional<RuleResult> why;
  const auto c = const_second_operand(ir, sub, why);
  if (!c) return std::move(*why);
  Patch p(ir);
  p.op("Add", {sub.input(0), subtract(Array(c->dtype(), c->shape()), *c)},
       {.outputs = sub.output(0), .name = sub.name() + "_2add"});
  p.remove(sub);
  return p;
}

// Sum(x0, x1, ..., xn)  ->  Add(...Add(Add(x0, x1), x2)..., xn)
RuleResult _p_convert_sum_to_add(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& sum = *nodes[0];
  if (sum.input_size() < 2)
    return decline(Cond("arity"), "'{}' has {}, so there is no Add to make", sum.name(),
                   counted(sum.input_size(), "input", "inputs"));
  Patch p(ir);
  std::string running = sum.input(0);
  for (int i = 1; i < sum.input_size(); ++i) {
    const bool last = i + 1 == sum.input_size();
    running =
        p.op("Add", {running, sum.input(i)},
             {.outputs = last ? Outputs(sum.output(0)) : Outputs(), .name = sum.name() + "_2add" + std::to_string(i)});
  }
  p.remove(sum);
  return p;
}

// Add(Mul(x, s), b), s and b per channel or one value  ->  BatchNormalization(x, s, b, 0, 1).
// The constants may vary along axis 1 of x only: anywhere else, or adding an axis, they would
// not be the normalisation's per-channel parameters.
const Pattern _pat_replace_mul_add_by_bn = {{"mul", "Mul", {"x", Const::any().as("s")}},
                                            {"add", "Add", {"mul", Const::any().as("b")}}};

RuleResult _p_replace_mul_add_by_bn(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mul = m.node("mul");
  const onnx::NodeProto& add = m.node("add");
  Array mul_b = m.array("s"), add_b = m.array("b");
  if (mul_b.dtype() != add_b.dtype() || !is_float(mul_b.dtype()))
    return decline(Cond("dtype"),
                   "the scale '{}' and the bias '{}' are not of one floating type, which a BatchNormalization takes",
                   m.value("s"), m.value("b"));
  if (all_near(mul_b, 1.0, 0) || all_near(add_b, 0.0, 0))
    return decline(Cond("neutral"), "the {} '{}' is all {}, so the pair is no more than one node and stays as it is",
                   all_near(mul_b, 1.0, 0) ? "scale" : "bias", m.value(all_near(mul_b, 1.0, 0) ? "s" : "b"),
                   all_near(mul_b, 1.0, 0) ? 1 : 0);
  const auto in_shape = known_dims(ir, m.value("x"));
  if (!in_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so its channels are not known", m.value("x"));
  if (in_shape->size() < 3)
    return decline(Cond("rank"), "'{}' is of rank {}, below 3, so it has no channels for a BatchNormalization",
                   m.value("x"), in_shape->size());
  for (const char* k : {"s", "b"})
    if (!along_channels_only(m.array(k).shape(), in_shape->size()))
      return decline(Cond("channels"),
                     "the {} '{}' varies along another axis than the channels, which a BatchNormalization cannot",
                     k[0] == 's' ? "scale" : "bias", m.value(k));
  const int64_t C = (*in_shape)[1];
  const auto expand_scalar = [C](const Array& a) {
    return a.size() == 1 ? concat(std::vector<Array>(static_cast<size_t>(C), a.reshape({1})), 0).reshape({1, C, 1, 1})
                         : a;
  };
  mul_b = expand_scalar(mul_b);
  add_b = expand_scalar(add_b);
  if (mul_b.shape() != add_b.shape())
    return decline(Cond("shapes"),
                   "the scale '{}' {} and the bias '{}' {} differ in shape, so they are no one pair of channel "
                   "parameters",
                   m.value("s"), mul_b.shape(), m.value("b"), add_b.shape());
  const Shape& s = mul_b.shape();
  if (s.size() < 3 || mul_b.size() != s[s.size() - 3] || C != s[s.size() - 3])
    return decline(Cond("per_channel"),
                   "the constants '{}' and '{}' of shape {} are not one value for each of the {} channels, so they "
                   "are no per-channel scale and bias",
                   m.value("s"), m.value("b"), s, C);
  const DType t = mul_b.dtype();
  const Array var = vexa::add(Array(t, {C}), Array::scalar(1.0).astype(t));
  Patch p(ir);
  p.op("BatchNormalization", {m.value("x"), mul_b.reshape({C}), add_b.reshape({C}), Array(t, {C}), var},
       {.outputs = add.output(0), .name = mul.name() + "_2bn", .attrs = {{"epsilon", 0.0}, {"momentum", 1.0}}});
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
