// A Mul or Add after a uxNorm folded into its scale or bias.
#include "support/array_math.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

const Pattern _pat_fuse_uxnorm_mul = {{"norm", "uxNorm", {"x", "..."}}, {"op", "Mul", {"norm", "d"}}};
const Pattern _pat_fuse_uxnorm_add = {{"norm", "uxNorm", {"x", "..."}}, {"op", "Add", {"norm", "d"}}};

// uxNorm(x, s) * c  ->  uxNorm(x, s * c);   uxNorm(x, s, b) + c  ->  uxNorm(x, s, b + c)
// (y * s + b) * c would scale the bias too, so a Mul folds only before there is one; an
// empty slot takes the operand itself, constant or not.
RuleResult _p_fuse_uxnorm_mul_add(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& norm = m.node("norm");
  const onnx::NodeProto& op = m.node("op");
  const bool mul = op.op_type() == "Mul";
  const std::string& y = norm.output(0);
  const std::string& op_inp = m.value("d");
  if (op_inp == y)
    return decline(Cond("self"), "both operands of '{}' are '{}', so there is no parameter to fold", op.name(), y);
  if (mul && norm.input_size() >= 3)
    return decline(Cond("bias"), "the uxNorm '{}' has a bias already, which the scale would have to take in",
                   norm.name());
  if (!mul && norm.input_size() < 2)
    return decline(Cond("scale"), "'{}' has no scale, so the Add's bias has no place to go after it", norm.name());
  // The operand may not widen the output: the uxNorm keeps its data's shape.
  const StaticShape y_shape = shape_of(ir, y), out_shape = shape_of(ir, op.output(0));
  if (!y_shape.ranked() || y_shape.dims() != out_shape.dims())
    return decline(Cond("broadcast"),
                   "'{}' broadcasts '{}' to another shape (or it is not known), which the uxNorm keeps", op_inp, y);
  const int update_idx = mul ? 1 : 2;
  Patch p(ir);
  if (update_idx < norm.input_size()) {
    const std::optional<Array> const_old = ir.const_input(norm, update_idx);
    const std::optional<Array> c = ir.get_const(op_inp);
    if (!const_old || !c)
      return decline(Cond("computed"), "{} '{}' is computed, so the two cannot be merged into one constant",
                     !const_old ? "the uxNorm's parameter" : "the operand",
                     !const_old ? norm.input(update_idx) : op_inp);
    p.rewrite_input(norm, update_idx, mul ? multiply(*const_old, *c) : add(*const_old, *c), "_fuse");
  } else {
    p.edit(norm).add_input(op_inp);
  }
  p.edit(norm).set_output(0, op.output(0));
  p.remove(op);
  return p;
}

}  // namespace vexa::rules
