// uxMatMul lowered: an outer product (K = 1) to Mul, a constant weight of batch 1 to a 1x1
// Conv.
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

// uxMatMul(A [bA, 1, 1, P], B [bB, 1, 1, Q])  ->  Mul(A as [bA, P, 1, 1], B)
RuleResult _p_convert_uxmatmul_to_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& mm = *nodes[0];
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), "{}", *fault);
  // The count alone decides, so a third input declines here even when it is constant.
  if (mm.input_size() > 2) return decline(Cond("c_input"), "'{}' has a C input, which a Mul would drop", mm.name());
  // A Mul binds both operands to one element type, and takes no bool.
  const auto ta = ir.get_dtype(mm.input(0)), tb = ir.get_dtype(mm.input(1));
  // An unknown type on either side declines too: the first test covers A, and a known A never
  // equals an unknown B.
  if (!ta || ta != tb || *ta == DType::bool_)
    return decline(Cond("dtype"), "the operands '{}' and '{}' are not of one element type a Mul takes", mm.input(0),
                   mm.input(1));
  const std::string& A = mm.input(0);
  const auto s = known_dims(ir, A);
  if (!s || s->size() != 4)
    return decline(Cond("rank"), "A '{}' has no known 4-D shape, so it cannot be laid out as [b, P, 1, 1]", A);
  // With K = 1 the sum over K has a single term, so each output element is one product. A [2, 1,
  // 1, 3] laid out as [2, 3, 1, 1] broadcasts against B [2, 1, 1, 5] to [2, 3, 1, 5].
  if ((*s)[1] != 1)
    return decline(Cond("shape"), "A '{}' of shape {} is not [b, 1, 1, P], so the product is no element-wise Mul", A,
                   *s);
  Patch p(ir);
  std::string first;
  if (const auto a = ir.get_const(A)) {
    // A constant is rearranged now, which leaves no extra node in the graph. The Reshape in the
    // other branch gives the same values, since P only moves past axes of size 1.
    first = p.rewrite_const(A, transpose(*a, {0, 3, 1, 2}), "_col");
  } else {
    first = p.op("Reshape", {A, Ints{(*s)[0], (*s)[3], 1, 1}});
  }
  p.op("Mul", {first, mm.input(1)}, {.outputs = mm.output(), .name = mm.name()});
  p.remove(mm);
  return p;
}

// uxMatMul(constant A [1, K, 1, P], B [bB, K, 1, Q], constant C)  ->  Conv(B, W [P, K, 1, 1], bias [P])
RuleResult _p_convert_uxmatmul_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& mm = *nodes[0];
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), "{}", *fault);
  const auto A = ir.get_const(mm.input(0));
  const auto C = ir.get_const_optional(mm, 2);
  // One Conv weight serves every batch of its input, so A may not vary by batch.
  if (!A || A->shape().size() != 4 || A->dim(0) != 1)
    return decline(Cond("constant"), "A '{}' is no constant of shape [1, K, 1, P], so it is no Conv weight",
                   mm.input(0));
  // A Conv multiplies floats only.
  for (const std::string& in : {mm.input(0), mm.input(1)})
    if (!is_float(ir.get_dtype(in)))
      return decline(Cond("dtype"), "'{}' is not of a floating type, which a Conv needs", in);
  const int64_t P = A->dim(3);
  std::optional<Array> bias;
  if (C) {
    if (ir.get_attr_str(mm, "c_type") != "add")
      return decline(Cond("c_type"), "C is combined by c_type '{}', not added, so it is no Conv bias",
                     ir.get_attr_str(mm, "c_type"));
    // A Conv bias holds one value per output channel, so a single value is repeated: with P = 3,
    // 0.5 becomes [0.5, 0.5, 0.5].
    if (C->size() == 1) {
      bias = concat(std::vector<Array>(static_cast<size_t>(P), C->reshape({1})), 0);
    } else {
      // An axis 1 as large as the whole array forces the other axes to 1. For P = 4, [1, 4, 1, 1]
      // passes, while [1, 4, 1, 2] has 8 values and is declined.
      if (C->shape().size() != 4 || C->dim(1) != P || C->dim(1) != C->size())
        return decline(Cond("bias"),
                       "C of shape {} is not one value for each of the {} channels, so it is no Conv bias", C->shape(),
                       P);
      bias = C->reshape({P});
    }
  } else if (mm.input_size() > 2) {
    return decline(Cond("computed"), "C '{}' is computed, and the Conv takes a constant bias", mm.input(2));
  }
  Patch p(ir);
  // P becomes the output channels and K the input channels: [1, 8, 1, 16] turns into [16, 8, 1,
  // 1]. Q stays behind as the spatial width that the 1x1 kernel slides over.
  const std::string weight = p.rewrite_const(mm.input(0), transpose(*A, {3, 1, 0, 2}), "_w");
  std::vector<Input> inputs = {mm.input(1), weight};
  if (bias) inputs.emplace_back(p.rewrite_const(mm.input(2), *bias, "_bias"));
  p.op("Conv", std::move(inputs),
       {.outputs = mm.output(), .name = mm.name(), .attrs = {{"kernel_shape", Ints{1, 1}}, {"strides", Ints{1, 1}}}});
  p.remove(mm);
  return p;
}

}  // namespace vexa::rules
