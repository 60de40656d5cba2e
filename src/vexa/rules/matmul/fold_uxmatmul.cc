// Element-wise constants around uxMatMul folded into it: a Mul or Add behind it becomes or
// joins its third input C, a multiplicative C folds into the constant operand, a Mul in
// front moves into the other operand or into C. uxMatMul(A [b, K, 1, N], B [b, K, 1, M])
// is [b, N, 1, M]: the product's axis 1 runs along A's last axis, its axis 3 along B's.
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"

namespace vexa::rules {

namespace {

// A factor laid out like the product scales the constant operand (index `idx`, shape s):
// one value per batch [s0, 1, 1, 1], or one per product channel [s0, N, 1, 1] with A
// constant, or one per product column [s0, 1, 1, M] with B constant.
bool can_mul_mm_const(const Shape& shape, const Shape& s, int idx) {
  if (shape.size() != 4 || s.size() != 4) return false;
  if (shape == Shape{s[0], 1, 1, 1}) return true;
  return idx == 0 ? shape == Shape{s[0], s[3], 1, 1} : shape == Shape{s[0], 1, 1, s[3]};
}

// That factor in the constant operand's layout: A's channels lie along its last axis.
Array mul_const(const Array& factor, int idx) {
  return factor.ndim() == 4 && idx == 0 ? transpose(factor, {0, 2, 3, 1}) : factor;
}

bool has_c(const onnx::NodeProto& mm) { return has_input(mm, 2); }

}  // namespace

const Pattern _pat_fuse_uxmatmul_mul = {{"mm", "uxMatMul", {"a", "b", "c?"}}, {"op", "Mul", {"mm", "d"}}};
const Pattern _pat_fuse_uxmatmul_add = {{"mm", "uxMatMul", {"a", "b", "c?"}}, {"op", "Add", {"mm", "d"}}};

// uxMatMul(A, B[, C]) (*|+) D  ->  uxMatMul(A', B', C'), the Mul or Add gone:
//   no C: C = D, c_type the op's;  same c_type: C' = C (*|+) D;
//   (P + C) D = P D + C D: C' = C D, the constant operand takes D;
//   P C + D: the constant operand takes C, C' = D, c_type "add".
RuleResult _p_fuse_uxmatmul_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mm = m.node("mm");
  const onnx::NodeProto& op = m.node("op");
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), *fault);
  const std::string op_type = op.op_type() == "Mul" ? "mul" : "add";
  const std::string& d = m.value("d");
  if (d == mm.output(0))
    return decline(Cond("self"), "'{}' combines the product with itself, so there is no operand to take in", op.name());
  const auto mm_o_shape = known_dims(ir, mm.output(0)), d_shape = known_dims(ir, d);
  if (!mm_o_shape || !d_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the operand's broadcast cannot be checked",
                   !mm_o_shape ? mm.output(0) : d);
  if (mm_o_shape->size() != d_shape->size())
    return decline(Cond("rank"), "the operand '{}' is of rank {}, not the product's {}, so it is no C of the product",
                   d, d_shape->size(), mm_o_shape->size());
  for (size_t i = 0; i < mm_o_shape->size(); ++i)
    if ((*mm_o_shape)[i] == 1 && (*d_shape)[i] != 1)
      return decline(Cond("broadcast"),
                     "the operand '{}' widens the product on axis {} (1 to {}), which the uxMatMul keeps", d, i,
                     (*d_shape)[i]);

  Patch p(ir);
  onnx::NodeProto& e = p.edit(mm);
  if (!has_c(mm)) {
    set_attr(e, "c_type", op_type);
    set_input(e, 2, d);
  } else {
    const std::string c_type = ir.get_attr_str(mm, "c_type");
    if (c_type != "add" && c_type != "mul")
      return decline(Cond("c_type"),
                     "the c_type '{}' of '{}' is neither add nor mul, so the operand has no known way in", c_type,
                     mm.name());
    const std::optional<Array> c = ir.get_const(mm.input(2)), dv = ir.get_const(d);
    if (!c || !dv)
      return decline(Cond("computed"), "{} '{}' is computed, so the two cannot be merged into one constant",
                     !c ? "C" : "the operand", !c ? mm.input(2) : d);
    if (c_type == op_type) {
      p.rewrite_input(mm, 2, op_type == "add" ? add(*c, *dv) : multiply(*c, *dv), "_fused");
    } else {
      const bool a_const = ir.is_const(mm.input(0)), b_const = ir.is_const(mm.input(1));
      if (!a_const && !b_const)
        return decline(Cond("operand"), "neither A nor B of '{}' is a constant, so no operand can take the factor",
                       mm.name());
      if (a_const && b_const) fail("The number of constants in {} should be 1.", mm.name());
      const int idx = a_const ? 0 : 1;
      const Array w = *ir.get_const(mm.input(idx));
      const Shape& s = w.shape();
      Array c_new, w_new;
      if (c_type == "add") {
        if (*d_shape != c->shape())
          return decline(Cond("c_shape"),
                         "the factor '{}' of shape {} is not C's {}, so C times the factor changes shape", d, *d_shape,
                         c->shape());
        if (!can_mul_mm_const(*d_shape, s, idx))
          return decline(Cond("scales"),
                         "the factor '{}' {} does not scale the constant operand {} along its kept axis", d, *d_shape,
                         s);
        c_new = multiply(*c, *dv);
        w_new = multiply(w, mul_const(*dv, idx));
      } else {
        if (!can_mul_mm_const(c->shape(), s, idx))
          return decline(Cond("scales"), "C '{}' {} does not scale the constant operand {} along its kept axis",
                         mm.input(2), c->shape(), s);
        w_new = multiply(w, mul_const(*c, idx));
        c_new = *dv;
        set_attr(e, "c_type", "add");
      }
      p.rewrite_input(mm, 2, c_new, "_fused");
      p.rewrite_input(mm, idx, w_new, "_fused");
    }
  }
  p.edit(mm).set_output(0, op.output(0));
  p.remove(op);
  return p;
}

// uxMatMul(W, B, C, c_type mul)  ->  uxMatMul(W C', B) for a constant W that C scales: with
// A constant C [c0, c1, 1, 1] scales A's last axis, with B constant C [c0, 1, 1, c3] B's;
// each extent of C is 1 or the operand's own.
const Pattern _pat_fuse_uxmatmul_const_scale_mul = {
    {"mm", "uxMatMul", {"a", "b", Const::any().as("c")}, {Attr::is("c_type", "mul", "add", "add")}}};

RuleResult _p_fuse_uxmatmul_const_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mm = m.node("mm");
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), *fault);
  const int idx = ir.is_const(mm.input(0)) ? 0 : 1;
  if (!ir.is_const(mm.input(idx)))
    return decline(Cond("operand"), "neither A nor B of '{}' is a constant, so C cannot be folded into one", mm.name());
  for (const std::string& in : mm.input()) {
    const auto dims = known_dims(ir, in);
    if (!dims || dims->empty())
      return decline(Cond("shape"), "the shape of '{}' is unknown, so the scaled axes cannot be checked", in);
  }
  const Array w = *ir.get_const(mm.input(idx)), c = m.array("c");
  const Shape &s = w.shape(), &t = c.shape();
  if (s.size() != 4 || t.size() != 4)
    return decline(Cond("rank"), "the operand {} or C {} is not 4-D, the layout the fold reads", s, t);
  const auto fits = [](int64_t c_dim, int64_t w_dim) { return c_dim == 1 || c_dim == w_dim; };
  // The axis of C that runs along the operand's last axis.
  const size_t along = idx == 0 ? 1 : 3;
  const size_t flat = idx == 0 ? 3 : 1;
  if (t[2] != 1 || t[flat] != 1)
    return decline(Cond("axis"),
                   "C {} varies along an axis the constant operand {} does not carry, so it cannot take C", t, s);
  if (!fits(t[0], s[0]) || !fits(t[along], s[3]))
    return decline(Cond("extents"),
                   "the extents of C {} are neither 1 nor those of the operand {}, so C does not scale it", t, s);

  Patch p(ir);
  p.rewrite_input(mm, idx, multiply(w, c.reshape({t[0], 1, 1, t[along]})), "_scaled");
  p.edit(mm).mutable_input()->RemoveLast();
  return p;
}

// uxMatMul(X f, B) -> uxMatMul(X, B f) for f of last extent 1 (it scales the summed K rows)
// and B constant, the mirror image for a Mul before B; otherwise f scales the product's
// channels (before A: f's last axis turned onto axis 1) or columns (before B) through a
// multiplicative C. The chain has the Mul read by the uxMatMul alone; f is its input 0
// when both are constants.
const Pattern _pat_fuse_mul_uxmatmul_a = {{"op", "Mul", {Const::any().as("f"), "x"}, Readers::any},
                                          {"mm", "uxMatMul", {"op", "_", "..."}}};
const Pattern _pat_fuse_mul_uxmatmul_b = {{"op", "Mul", {Const::any().as("f"), "x"}, Readers::any},
                                          {"mm", "uxMatMul", {"_", "op", "..."}}};

RuleResult _p_fuse_mul_uxmatmul(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& op = m.node("op");
  const onnx::NodeProto& mm = m.node("mm");
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("layout"), *fault);
  const int op_idx = m.index("op", "f");
  const std::string& x = m.value("x");
  const bool feeds_a = m.alternative() == "a";
  if (mm.input(0) == op.output(0) && mm.input(1) == op.output(0))
    return decline(Cond("twice"), "'{}' feeds both A and B of '{}', so the factor would be applied twice", op.name(),
                   mm.name());
  const StaticShape x_shape = shape_of(ir, x), out_shape = shape_of(ir, op.output(0));
  if (!x_shape.fixed() || x_shape.dims() != out_shape.dims())
    return decline(Cond("broadcast"),
                   "the factor broadcasts '{}' to another shape (or it is not fixed), which the operand keeps", x);
  const int mm_idx = feeds_a ? 1 : 0;  // the operand the Mul does not feed
  const Array f = m.array("f");
  if (f.ndim() > 4)
    return decline(Cond("axes"), "the factor has {} axes, above the four of a uxMatMul operand", f.ndim());

  Patch p(ir);
  const std::optional<Array> other = ir.get_const(mm.input(mm_idx));
  if (other && (f.ndim() == 0 || f.dim(-1) == 1)) {
    p.rewrite_input(mm, mm_idx, multiply(*other, f), "_scaled");
  } else {
    Shape f4 = f.shape();
    f4.insert(f4.begin(), 4 - f4.size(), 1);
    if (f4[1] != 1)
      return decline(Cond("axes"), "the factor {} varies along the summed axis K, so no C after the sum gives it", f4);
    const Array factor = feeds_a ? transpose(f.reshape(f4), {0, 3, 2, 1}) : f;
    if (!has_c(mm)) {
      onnx::NodeProto& e = p.edit(mm);
      set_input(e, 2, feeds_a ? p.rewrite_const(op.input(op_idx), factor, "_c") : op.input(op_idx));
      set_attr(e, "c_type", "mul");
    } else {
      if (ir.get_attr_str(mm, "c_type") != "mul")
        return decline(Cond("c_type"), "C is combined by c_type '{}', not multiplied, so the factor cannot join it",
                       ir.get_attr_str(mm, "c_type"));
      const std::optional<Array> c = ir.get_const(mm.input(2));
      if (!c)
        return decline(Cond("computed"), "C '{}' is computed, so the factor cannot be merged into it", mm.input(2));
      p.rewrite_input(mm, 2, multiply(*c, factor), "_scaled");
    }
  }
  p.edit(mm).set_input(1 - mm_idx, x);
  p.remove(op);
  return p;
}

}  // namespace vexa::rules
