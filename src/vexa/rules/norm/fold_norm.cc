// A Mul or Add after a uxNorm folded into its scale or bias.
#include "platform/rules_utils/rules_utils.h"
#include "support/array_math.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

// uxNorm(x, s) * c  ->  uxNorm(x, s * c);   uxNorm(x, s, b) + c  ->  uxNorm(x, s, b + c)
// (y * s + b) * c would scale the bias too, so a Mul folds only before there is one; an
// empty slot takes the operand itself, constant or not.
RuleResult _p_fuse_uxnorm_mul_add(IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  onnx::NodeProto& norm = *nodes[0];
  onnx::NodeProto& op = *nodes[1];
  const bool mul = op.op_type() == "Mul";
  if (op.input_size() != 2) return {};
  const std::string& y = norm.output(0);
  if (op.input(0) == y && op.input(1) == y) return decline("both operands are the uxNorm's output");
  const std::string op_inp = op.input(0) == y ? op.input(1) : op.input(0);
  if (mul && norm.input_size() >= 3) return {};
  if (!mul && norm.input_size() < 2) return {};
  // The operand may not widen the output: the uxNorm keeps its data's shape.
  const auto y_shape = ir.get_shape(y), out_shape = ir.get_shape(op.output(0));
  if (!y_shape || !out_shape || *y_shape != *out_shape) return decline("the operand broadcasts the output");
  const int64_t update_idx = mul ? 1 : 2;
  if (update_idx < norm.input_size()) {
    const std::optional<Array> const_old = ir.const_input(norm, static_cast<int>(update_idx));
    const std::optional<Array> c = ir.get_const(op_inp);
    if (!const_old || !c) return {};
    const Array const_new = mul ? multiply(*const_old, *c) : add(*const_old, *c);
    own_const(ir, norm, update_idx, const_new, "_fuse");
  } else {
    ir.add_input(norm, op_inp);
  }
  ir.set_output(norm, 0, op.output(0));
  return {.nodes_rm = {&op}};
}

}  // namespace vexa::rules
