// uxMatMul lowered: an outer product (K = 1) to Mul, a constant weight of batch 1 to a 1x1
// Conv.
#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

// uxMatMul(A [bA, 1, 1, P], B [bB, 1, 1, Q])  ->  Mul(A as [bA, P, 1, 1], B)
RuleResult _p_convert_uxmatmul_to_mul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& mm = *nodes[0];
  if (mm.input_size() > 2) return decline("the uxMatMul has a C input");
  const std::string& A = mm.input(0);
  const auto s = known_dims(ir, A);
  if (!s || s->size() != 4) return decline("A has no known 4-D shape");
  if ((*s)[1] != 1) return decline("A is not of shape [b, 1, 1, P]");
  Patch p(ir);
  std::string first;
  if (const auto a = ir.get_const(A)) {
    first = p.rewrite_const(A, transpose(*a, {0, 3, 1, 2}), "_col");
  } else {
    first = p.op("Reshape", {A, Ints{(*s)[0], (*s)[3], 1, 1}});
  }
  p.op("Mul", {first, mm.input(1)}, {.outputs = mm.output(), .name = mm.name()});
  p.remove(mm);
  return p;
}

// uxMatMul(constant A [1, K, 1, P], B [bB, K, 1, Q], constant C)  ->  Conv(B, W [P, K, 1, 1], bias [P])
RuleResult _p_convert_uxmatmul_to_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& mm = *nodes[0];
  const auto A = ir.get_const(mm.input(0));
  const auto C = ir.get_const_optional(mm, 2);
  if (!A || A->shape().size() != 4 || A->dim(0) != 1) return decline("A is no constant of shape [1, K, 1, P]");
  const int64_t P = A->dim(3);
  std::optional<Array> bias;
  if (C) {
    if (ir.get_attr_str(mm, "c_type") != "add") return decline("C is not added");
    if (C->size() == 1) {
      bias = concat(std::vector<Array>(static_cast<size_t>(P), C->reshape({1})), 0);
    } else {
      if (C->shape().size() != 4 || C->dim(1) != P || C->dim(1) != C->size())
        return decline("C is no per-channel bias");
      bias = C->reshape({P});
    }
  } else if (mm.input_size() > 2) {
    return decline("C is computed");
  }
  Patch p(ir);
  const std::string weight = p.rewrite_const(mm.input(0), transpose(*A, {3, 1, 0, 2}), "_w");
  std::vector<Input> inputs = {mm.input(1), weight};
  if (bias) inputs.emplace_back(p.rewrite_const(mm.input(2), *bias, "_bias"));
  p.op("Conv", std::move(inputs),
       {.outputs = mm.output(), .name = mm.name(), .attrs = {{"kernel_shape", Ints{1, 1}}, {"strides", Ints{1, 1}}}});
  p.remove(mm);
  return p;
}

}  // namespace vexa::rules
