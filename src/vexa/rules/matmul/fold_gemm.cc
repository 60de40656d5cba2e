// Constant arithmetic and layout nodes next to a Gemm or MatMul folded into its constant
// weight and bias: a Mul by a constant, an Add of a constant, a channel-reordering
// Transpose before the flattening Reshape, a column-reordering Gather behind it.
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

// The weight stands at either operand, the Mul's product at the other.
const Pattern _pat_fuse_mul_into_gemm = {{"mul", "Mul", {"x", Const::any().as("c")}},
                                         {"gemm", "Gemm", {"mul", Const::any().as("w"), "b?"}, Order::either}};
const Pattern _pat_fuse_mul_into_matmul = {{"gemm", "MatMul", {"x", Const::any().as("w")}, Order::either},
                                           {"mul", "Mul", {"gemm", Const::any().as("c")}}};

// Gemm(Mul(x, c), W)  ->  Gemm(x, W c);   Mul(MatMul(x, W), c)  ->  MatMul(x, W c)
// c scales the weight where it scales the product: one value anywhere; before a Gemm with
// transB 1 one value per K column ([K], [1, K]) meets the weight's last axis; after a
// MatMul one value per output column ([N], [1, N], or more axes of size 1 in front, which
// the product then takes too) meets it as well.
RuleResult _p_fuse_mul_into_gemm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mul = m.node("mul");
  const onnx::NodeProto& gemm = m.node("gemm");
  const bool mul_first = gemm.op_type() == "Gemm";
  const int w_idx = m.index("gemm", "w");
  const std::string& w_name = m.value("w");
  const Array weight = m.array("w");
  const Array c = m.array("c");
  const int64_t w_rank = weight.ndim();
  if (w_rank < 2)
    return decline(Cond("axes"), "the weight '{}' is of rank {}, below 2, so it has no column axis", w_name, w_rank);

  const bool one_value = c.size() == 1;
  if (mul_first) {
    const StaticShape var = shape_of(ir, m.value("x")), out = shape_of(ir, mul.output(0));
    if (!var.ranked() || var.dims() != out.dims())
      return decline(Cond("shape"),
                     "the constant broadcasts '{}' to another shape (or it is not known), which the Gemm's input keeps",
                     m.value("x"));
    if (!one_value) {
      const int64_t k = weight.dim(-1);
      const bool per_k = w_idx == 1 && int_attr(ir, gemm, "transB").value_or(0) == 1 &&
                         int_attr(ir, gemm, "transA").value_or(0) == 0 && c.dim(-1) == k && c.size() == k &&
                         c.ndim() <= 2;
      if (!per_k)
        return decline(
            Cond("constant"),
            "the constant of shape {} is neither one value nor one per K column ({}) of a Gemm with transB 1",
            c.shape(), k);
    } else if (c.ndim() > 2) {
      return decline(Cond("axes"), "the one-value constant has {} axes, above the two the Gemm's input keeps",
                     c.ndim());
    }
  } else {
    const auto x_rank = rank_of(ir, m.value("x"));
    if (!x_rank || *x_rank < 2)
      return decline(Cond("shape"),
                     "the data '{}' has fewer than two axes or an unknown rank, so the columns are not known",
                     m.value("x"));
    if (!one_value) {
      const bool per_column =
          w_idx == 1 && (c.dim(-1) == weight.dim(-1) || c.dim(-1) == 1) && (c.ndim() < 2 || c.dim(-2) == 1);
      if (!per_column)
        return decline(Cond("constant"),
                       "the constant of shape {} is neither one value nor one per output column ({}) of the weight",
                       c.shape(), weight.dim(-1));
    }
  }

  const Array w_new = multiply(weight, c);
  Patch p(ir);
  const std::string written = p.rewrite_input(gemm, w_idx, w_new, "_mul");
  p.clear_range(written);
  if (mul_first)
    p.edit(gemm).set_input(1 - w_idx, m.value("x"));
  else
    p.edit(gemm).set_output(0, mul.output(0));
  p.remove(mul);
  return p;
}

const Pattern _pat_fuse_add_into_gemm = {{"gemm", "Gemm", {"a", "b", "c?"}},
                                         {"add", "Add", {"gemm", Const::any().as("k")}}};

// Gemm(A, B[, C]) + c  ->  Gemm(A, B, C + c), for c that broadcasts into the Gemm's output
// [M, N] and beta 1 (beta would scale c too).
RuleResult _p_fuse_add_into_gemm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& gemm = m.node("gemm");
  const onnx::NodeProto& add_node = m.node("add");
  if (attr<double>(ir, gemm, "beta").value_or(1.0) != 1.0)
    return decline(Cond("beta"), "beta of '{}' is {}, not 1, so it would scale the added constant too", gemm.name(),
                   attr<double>(ir, gemm, "beta").value_or(1.0));
  const auto out = known_dims(ir, gemm.output(0));
  if (!out)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the constant's broadcast cannot be checked",
                   gemm.output(0));
  const Array k = m.array("k");
  if (k.ndim() > 0 && !can_broadcast_to(k.shape(), *out))
    return decline(Cond("broadcast"), "the constant '{}' {} grows the Gemm's output {}, which its bias cannot",
                   m.value("k"), k.shape(), *out);

  Patch p(ir);
  if (m.has("c")) {
    const std::optional<Array> bias = ir.get_const(m.value("c"));
    if (!bias)
      return decline(Cond("bias"), "the bias '{}' is computed, so the constant cannot be added into it", m.value("c"));
    p.clear_range(p.rewrite_input(gemm, 2, add(*bias, k), "_add"));
  } else {
    set_input(p.edit(gemm), 2, m.value("k"));
  }
  p.edit(gemm).set_output(0, add_node.output(0));
  p.remove(add_node);
  return p;
}

// A computed target shape would leave the rebuilt Reshape, and the Gemm behind it, without a
// shape.
const Pattern _pat_fuse_transpose_into_gemm = {{"tp", "Transpose", {"x"}},
                                               {"rs", "Reshape", {"tp", Const::any()}},
                                               {"gemm",
                                                "Gemm",
                                                {"rs", Const::any().as("w"), "c?"},
                                                {Attr::is("transA", 0, 0, 1), Attr::is("transB", 0, 0, 1)},
                                                Readers::auto_,
                                                Order::fixed}};

// Gemm(Reshape(Transpose(x, perm) -> [b, K]), W [K, N])  ->  Gemm(Reshape(x -> [b, K]), W')
// with perm[0] 0: row j of W' (j the row-major position of an index of x without its first
// axis) is the row of W that met x's value at that index after the Transpose.
RuleResult _p_fuse_transpose_into_gemm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& tp = m.node("tp");
  const onnx::NodeProto& gemm = m.node("gemm");
  if (m.has("c") && !ir.is_const(m.value("c")))
    return decline(Cond("bias"), "the bias '{}' is computed, and the rebuilt Gemm takes a constant one", m.value("c"));
  if (const double alpha = attr<double>(ir, gemm, "alpha").value_or(1.0); alpha != 1.0)
    return decline(Cond("alpha"), "'{}' scales the product by alpha {}, which the row order does not follow",
                   gemm.name(), alpha);
  const double beta = attr<double>(ir, gemm, "beta").value_or(1.0);
  if (m.has("c") && beta != 0.0 && beta != 1.0)
    return decline(Cond("beta"), "beta of '{}' is {}, neither 0 nor 1, and the rebuilt Gemm does not scale its bias",
                   gemm.name(), beta);
  const auto perm = perm_of(ir, tp);
  if (!perm || perm->empty() || (*perm)[0] != 0)
    return decline(Cond("perm"),
                   "the perm {} of '{}' moves the first (batch) axis, or is not known, so the rows would mix",
                   perm.value_or(Ints{}), tp.name());
  const auto t_shape = known_dims(ir, tp.output(0));
  const Array w = m.array("w");
  if (!t_shape || t_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the rows of the weight cannot be reordered",
                   tp.output(0));
  if (w.ndim() != 2)
    return decline(Cond("rank"), "the weight '{}' is of rank {}, not 2, so it is no Gemm matrix", m.value("w"),
                   w.ndim());
  const int64_t r = static_cast<int64_t>(t_shape->size());
  const Shape tail(t_shape->begin() + 1, t_shape->end());
  if (shape_size(tail) != w.dim(0))
    return decline(Cond("flatten"),
                   "the Reshape '{}' does not flatten all but the first axis of {} into the K of {}, so the rows do "
                   "not line up",
                   m.node("rs").name(), *t_shape, w.dim(0));

  // W viewed as [t1, ..., t(r-1), N], its leading axes put back into x's order.
  const Ints perm_t = inverse_perm(*perm);
  Ints axes;
  for (int64_t d = 1; d < r; ++d) axes.push_back(perm_t[static_cast<size_t>(d)] - 1);
  axes.push_back(r - 1);
  Shape view = tail;
  view.push_back(w.dim(1));
  const Array w_new = transpose(w.reshape(view), axes).reshape(w.shape());

  Patch p(ir);
  p.rewrite_input(gemm, 1, w_new, "_tp");
  p.edit(m.node("rs")).set_input(0, m.value("x"));
  p.remove(tp);
  return p;
}

const Pattern _pat_replace_gemm_reshape_gather_to_gemm_reshape = {
    {"gemm", "Gemm", {"a", Const::any().as("w"), "c?"}, {Attr::is("transA", 0, 0, 1)}, Readers::auto_, Order::fixed},
    {"rs", "Reshape", {"gemm", "_"}},
    {"gather", "Gather", {"rs", Const::any().as("idx")}}};

// Gather(Reshape(Gemm(A, W, C)), idx, axis)  ->  Reshape(Gemm(A, W', C')), where the Gather
// reorders the Gemm's columns (the Reshape only splits or merges its rows): W' and C' take
// their columns in the order of idx.
RuleResult _p_replace_gemm_reshape_gather_to_gemm_reshape(const IRGraph& ir, const MatchedNodes& nodes,
                                                          const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& gemm = m.node("gemm");
  const onnx::NodeProto& gather = m.node("gather");
  const auto in_shape = known_dims(ir, gemm.output(0)), mid_shape = known_dims(ir, m.value("rs")),
             out_shape = known_dims(ir, gather.output(0));
  if (!in_shape || !mid_shape || !out_shape || in_shape->size() != 2 || out_shape->empty())
    return decline(Cond("shape"),
                   "a shape of the chain '{}' to '{}' is unknown or the Gemm's output not 2-D, so its columns are not "
                   "known",
                   gemm.name(), gather.name());
  if (*mid_shape != *out_shape)
    return decline(Cond("gather_shape"),
                   "the Gather '{}' changes the shape {} to {}, so it does more than reorder columns", gather.name(),
                   *mid_shape, *out_shape);
  const int64_t rank = static_cast<int64_t>(out_shape->size());
  int64_t axis = int_attr(ir, gather, "axis").value_or(0);
  if (axis < 0) axis += rank;
  // The columns are the Reshape's last axis; with as many rows as columns no other axis
  // could be told apart from them.
  if (axis != rank - 1)
    return decline(Cond("axis"),
                   "the Gather '{}' takes axis {}, not the last (column) axis of rank {}, so it "
                   "reorders no columns",
                   gather.name(), axis, rank);
  const int64_t n = (*in_shape)[1];
  if ((*out_shape)[static_cast<size_t>(axis)] != n)
    return decline(Cond("columns"),
                   "the Reshape '{}' makes the last axis {}, not the {} columns, so the Gather does not pick columns",
                   m.node("rs").name(), (*out_shape)[static_cast<size_t>(axis)], n);
  if (ir.is_const(m.value("a")))
    return decline(Cond("const_a"), "the data input '{}' is a constant, which constant folding handles", m.value("a"));
  if (const double alpha = attr<double>(ir, gemm, "alpha").value_or(1.0); alpha != 1.0)
    return decline(Cond("alpha"), "'{}' scales the product by alpha {}, which the reordered weight does not follow",
                   gemm.name(), alpha);
  const Array idx_array = m.array("idx");
  if (idx_array.ndim() != 1 || idx_array.size() != n)
    return decline(Cond("indices"),
                   "the indices '{}' of shape {} are not one list of the {} columns, so they are no column order",
                   m.value("idx"), idx_array.shape(), n);
  const std::vector<int64_t> idx = idx_array.to_vector<int64_t>();

  std::optional<Array> bias;
  if (m.has("c")) {
    bias = ir.get_const(m.value("c"));
    if (!bias)
      return decline(Cond("bias"), "the bias '{}' is computed, so its columns cannot be reordered", m.value("c"));
    const double beta = attr<double>(ir, gemm, "beta").value_or(1.0);
    if (beta != 0.0 && beta != 1.0)
      return decline(Cond("beta"), "beta of '{}' is {}, neither 0 nor 1, and the reordered bias is not scaled",
                     gemm.name(), beta);
    // One value per column along the bias's last axis ([N] or [1, N]); a single value is
    // the same for every column and stays.
    if (bias->size() != 1 && (bias->dim(-1) != n || bias->size() != n))
      return decline(Cond("bias_shape"),
                     "the bias '{}' of shape {} is not one value for each of the {} columns, so it has no column "
                     "order",
                     m.value("c"), bias->shape(), n);
  }
  const bool trans_b = int_attr(ir, gemm, "transB").value_or(0) != 0;
  const Array w = m.array("w");
  if (w.ndim() != 2 || w.dim(trans_b ? 0 : 1) != n)
    return decline(Cond("weight"),
                   "the weight '{}' of shape {} does not hold the {} columns of the Gemm, so they cannot be reordered",
                   m.value("w"), w.shape(), n);

  Patch p(ir);
  onnx::NodeProto& e = p.edit(gemm);
  e.set_input(1, p.add_const(m.value("w"), "_after_gather", take(w, idx, trans_b ? 0 : 1)));
  if (bias && bias->size() != 1) e.set_input(2, p.add_const(m.value("c"), "_after_gather", take(*bias, idx, -1)));
  p.edit(m.node("rs")).set_output(0, gather.output(0));
  p.remove(gather);
  return p;
}

}  // namespace vexa::rules
