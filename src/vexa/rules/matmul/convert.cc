// MatMul and Gemm to uxMatMul, and a MatMul by a constant vector to a matrix product.
//
// A uxMatMul operand is [batch, K, 1, kept]: for MatMul(X [..., M, K], Y [..., K, N]) the X
// side is X with its last two axes exchanged as [bX, K, 1, M], the Y side Y as [bY, K, 1, N].
// (X side, Y side) gives [b, M, 1, N]; (Y side, X side) gives [b, N, 1, M], turned back by a
// Transpose [0, 3, 2, 1]. A constant weight goes first, so the hardware stage can make it a
// convolution weight.
#include <functional>
#include <numeric>
#include <set>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

namespace {

int64_t product(std::vector<int64_t>::const_iterator b, std::vector<int64_t>::const_iterator e) {
  return std::accumulate(b, e, int64_t{1}, std::multiplies<>());
}

bool has_dynamic_sets(const IRGraph& ir) { return ir.dynamic_shapes && !ir.dynamic_shapes->empty(); }

// The Einsum of a MatMul whose batch axes broadcast on both sides; empty above 23 axes
// (the letters left after x, y, z).
std::string einsum_equation(size_t n1, size_t n2) {
  const size_t max_ndim = std::max(n1, n2);
  std::string batch;
  for (size_t i = 0; i + 2 < max_ndim; ++i) batch += static_cast<char>('a' + i);
  const auto tail = [&](size_t n) { return batch.substr(batch.size() - (n - 2)); };
  std::string left0 = n1 > 1 ? "xy" : "y", left1 = n2 > 1 ? "yz" : "y", right = n2 > 1 ? "z" : "";
  if (n1 > 2) left0 = tail(n1) + left0;
  if (n2 > 2) left1 = tail(n2) + left1;
  if (n1 > 1) right = "x" + right;
  return left0 + "," + left1 + "->" + batch + right;
}

Array scaled(const Array& a, double factor) { return multiply(a, Array::scalar(factor).astype(a.dtype())); }

}  // namespace

// MatMul(X, Y)  ->  Reshape(uxMatMul(Y side, X side) [Transpose]), or an Einsum when the
// batch axes broadcast on both sides.
RuleResult _p_convert_matmul_to_uxmatmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& matmul = *nodes[0];
  const std::string X = matmul.input(0), Y = matmul.input(1);
  const auto in_1_shape = known_dims(ir, X), in_2_shape = known_dims(ir, Y);
  if (!in_1_shape || !in_2_shape || in_1_shape->empty() || in_2_shape->empty())
    return decline(Cond("shape"), "an operand shape is unknown");
  const size_t in_1_ndim = in_1_shape->size(), in_2_ndim = in_2_shape->size();
  const size_t max_ndim = std::max(in_1_ndim, in_2_ndim);
  auto align = [&](std::vector<int64_t> s) {
    s.insert(s.begin(), max_ndim - s.size(), 1);
    return std::vector<int64_t>(s.begin(), s.end() - std::min<size_t>(2, s.size()));
  };
  const auto batch_1 = align(*in_1_shape), batch_2 = align(*in_2_shape);
  const auto all_ones = [](const std::vector<int64_t>& v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](int64_t d) { return d == 1; });
  };
  if (batch_1 != batch_2 && !all_ones(batch_1) && !all_ones(batch_2)) {
    if (max_ndim > 23) return decline(Cond("axes"), "the Einsum form would need {} axes", max_ndim);
    Patch p(ir);
    p.op("Einsum", {X, Y},
         {.outputs = matmul.output(),
          .name = matmul.name(),
          .attrs = {{"equation", einsum_equation(in_1_ndim, in_2_ndim)}}});
    p.remove(matmul);
    return p;
  }
  const auto out_shape = known_dims(ir, matmul.output(0));
  if (!out_shape) return decline(Cond("shape"), "the output shape is unknown");
  const std::vector<int64_t>& s1 = *in_1_shape;
  const std::vector<int64_t>& s2 = *in_2_shape;

  // X side.
  std::vector<int64_t> in_1_perm, in_1_rs_shape;
  bool fake_nd_in_1 = false;
  if (in_1_ndim > 1) {
    in_1_perm.resize(in_1_ndim);
    std::iota(in_1_perm.begin(), in_1_perm.end(), 0);
    std::vector<size_t> non_1_idx;
    for (size_t i = 0; i < in_1_ndim; ++i)
      if (s1[i] != 1) non_1_idx.push_back(i);
    // X of rank above 2 laid out as one matrix (two extents other than 1, the last of them
    // K, axis 1 of size 1): its rows keep their order. Two row extents (K of 1) would come
    // out exchanged, so they take the batched layout.
    if (in_2_ndim == 2 && in_1_ndim > 2 && non_1_idx.size() == 2 && non_1_idx[1] == in_1_ndim - 1 && s1[1] == 1) {
      const size_t j = non_1_idx[0], a = in_1_ndim - 2, b = in_1_ndim - 1;
      const int64_t va = in_1_perm[a], vb = in_1_perm[b], vj = in_1_perm[j];
      in_1_perm[j] = va;
      in_1_perm[a] = vb;
      in_1_perm[b] = vj;
      in_1_rs_shape = {1, s1.back(), 1, product(s1.begin(), s1.end() - 1)};
      fake_nd_in_1 = true;
    } else {
      std::swap(in_1_perm[in_1_ndim - 2], in_1_perm[in_1_ndim - 1]);
    }
  }
  if (!fake_nd_in_1)
    in_1_rs_shape = in_1_ndim > 1
                        ? std::vector<int64_t>{product(s1.begin(), s1.end() - 2), s1.back(), 1, s1[in_1_ndim - 2]}
                        : std::vector<int64_t>{1, s1.back(), 1, 1};
  // Y side.
  const std::vector<int64_t> in_2_rs_shape =
      in_2_ndim > 1 ? std::vector<int64_t>{product(s2.begin(), s2.end() - 2), s2[in_2_ndim - 2], 1, s2.back()}
                    : std::vector<int64_t>{1, s2.back(), 1, 1};

  // Both constants are read before either is rewritten: X and Y may be one constant.
  const std::optional<Array> x_value = ir.get_const(X), y_value = ir.get_const(Y);
  Patch p(ir);
  std::string rs1_;
  if (x_value) {
    Array v = in_1_perm.empty() ? *x_value : transpose(*x_value, in_1_perm);
    rs1_ = p.rewrite_const(X, v.reshape(in_1_rs_shape), "_x4d");
  } else {
    std::string x = X;
    if (!in_1_perm.empty()) x = p.op("Transpose", {x}, {.attrs = {{"perm", in_1_perm}}});
    rs1_ = p.op("Reshape", {x, in_1_rs_shape});
  }
  std::string rs2_;
  bool swap_input = false;
  if (Y == X && in_1_ndim == 1) {
    rs2_ = rs1_;
  } else if (y_value) {
    rs2_ = p.rewrite_const(Y, y_value->reshape(in_2_rs_shape), "_y4d");
    swap_input = true;
  } else {
    rs2_ = p.op("Reshape", {Y, in_2_rs_shape});
  }
  const bool single_row =
      in_1_ndim >= 2 && s1[in_1_ndim - 2] == 1 && in_2_ndim != 1 && s2.back() != 1 && !has_dynamic_sets(ir);
  const bool y_first = swap_input || single_row;
  const std::string mm_ = p.op("uxMatMul", {y_first ? rs2_ : rs1_, y_first ? rs1_ : rs2_},
                               {.name = matmul.name(), .outputs_ref = matmul.output()});
  std::string tp2_ = mm_;
  // With X laid out as one matrix and Y first, the product [1, N, 1, M'] goes to
  // [M', N, 1, 1]; with X first it is [1, M', 1, N], already in the MatMul's order.
  if (fake_nd_in_1 && y_first)
    tp2_ = p.op("Transpose", {mm_}, {.attrs = {{"perm", std::vector<int64_t>{3, 1, 2, 0}}}});
  else if (!fake_nd_in_1 && swap_input)
    tp2_ = p.op("Transpose", {mm_}, {.attrs = {{"perm", std::vector<int64_t>{0, 3, 2, 1}}}});
  p.op("Reshape", {tp2_, *out_shape}, {.outputs = matmul.output()});
  p.remove(matmul);
  return p;
}

// Gemm(A, B, C)  ->  Reshape([Transpose] uxMatMul(B side, A side, C side)), alpha folded
// into a constant operand or applied as a "mul" third input.
RuleResult _p_convert_gemm_by_uxmatmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& gemm = *nodes[0];
  double alpha = ir.get_attr_float(gemm, "alpha");
  const double beta = ir.get_attr_float(gemm, "beta");
  const bool trans_a = ir.get_attr_int(gemm, "transA") != 0, trans_b = ir.get_attr_int(gemm, "transB") != 0;
  const std::string A = gemm.input(0), B = gemm.input(1);
  const std::string C = gemm.input_size() > 2 ? gemm.input(2) : "";
  const auto a_shape = known_dims(ir, A), b_shape = known_dims(ir, B);
  if (!a_shape || a_shape->size() != 2 || !b_shape || b_shape->size() != 2)
    return decline(Cond("rank"), "A or B has no known 2-D shape");
  std::optional<std::vector<int64_t>> c_shape;
  if (!C.empty()) {
    const std::optional<DimList> dims = shape_of(ir, C).dims();
    if (!dims || !all_values(*dims) || dims->size() > 2)
      return decline(Cond("shape"), "C has no known shape of at most 2 dimensions");
    c_shape = known_dims(ir, C);
  }
  const int64_t m = trans_a ? (*a_shape)[1] : (*a_shape)[0];
  const int64_t k = trans_b ? (*b_shape)[1] : (*b_shape)[0];
  const int64_t n = trans_b ? (*b_shape)[0] : (*b_shape)[1];
  const DType dtype = ir.get_dtype(A).value_or(DType::float32);

  Patch p(ir);
  std::string a_side;
  if (const auto a = ir.get_const(A)) {
    Array v = trans_a ? *a : transpose(*a, {1, 0});
    if (alpha != 1.0) {
      v = scaled(v, alpha);
      alpha = 1.0;
    }
    a_side = p.rewrite_const(A, v.reshape({1, k, 1, m}), "_a4d");
  } else {
    std::string a_in = A;
    if (!trans_a) a_in = p.op("Transpose", {a_in}, {.attrs = {{"perm", std::vector<int64_t>{1, 0}}}});
    a_side = p.op("Reshape", {a_in, std::vector<int64_t>{1, k, 1, m}});
  }
  const bool m1_swap = m == 1 && n != 1 && !has_dynamic_sets(ir);
  int swap_input = 0;
  std::string first, second;
  if (const auto b = ir.get_const(B)) {
    Array v = trans_b ? transpose(*b, {1, 0}) : *b;
    if (alpha != 1.0) {
      v = scaled(v, alpha);
      alpha = 1.0;
    }
    first = p.rewrite_const(B, v.reshape({1, k, 1, n}), "_b4d");
    second = a_side;
    swap_input = 2;
  } else {
    std::string b_in = B;
    if (trans_b) b_in = p.op("Transpose", {b_in}, {.attrs = {{"perm", std::vector<int64_t>{1, 0}}}});
    const std::string b_side = p.op("Reshape", {b_in, std::vector<int64_t>{1, k, 1, n}});
    swap_input = m1_swap ? 1 : 0;
    first = m1_swap ? b_side : a_side;
    second = m1_swap ? a_side : b_side;
  }

  // beta * C in the product's layout ([1, c0, 1, c1], exchanged when B comes first).
  const auto reshape_C = [&]() -> std::string {
    const auto c = ir.get_const(C);
    if (c_shape->empty()) {
      if (c) return p.rewrite_const(C, scaled(*c, beta), "_c4d");
      return beta == 1.0 ? C : std::string(p.op("Mul", {C, Array::scalar(beta).astype(dtype)}));
    }
    std::vector<int64_t> s = *c_shape;
    if (s.size() < 2) s.insert(s.begin(), 1);
    const std::vector<int64_t> target{1, s[0], 1, s[1]};
    if (c) {
      Array v = c->reshape(target);
      if (swap_input != 0) v = transpose(v, {0, 3, 2, 1});
      return p.rewrite_const(C, scaled(v, beta), "_c4d");
    }
    std::string out = p.op("Reshape", {C, target});
    if (swap_input != 0) out = p.op("Transpose", {out}, {.attrs = {{"perm", std::vector<int64_t>{0, 3, 2, 1}}}});
    if (beta != 1.0) out = p.op("Mul", {out, Array::scalar(beta).astype(dtype)});
    return out;
  };

  std::vector<Input> inputs = {first, second};
  Attrs attrs;
  const bool ins_add = alpha != 1.0 && !C.empty();
  if (alpha == 1.0 && !C.empty()) {
    inputs.emplace_back(reshape_C());
    attrs.emplace_back("c_type", "add");
  } else if (alpha != 1.0) {
    inputs.emplace_back(Array::scalar(alpha).astype(dtype));
    attrs.emplace_back("c_type", "mul");
  }
  std::string out = p.op("uxMatMul", inputs, {.name = gemm.name(), .outputs_ref = gemm.output(0), .attrs = attrs});
  if (ins_add) {
    const std::string c_side = reshape_C();
    out = p.op("Add", {out, c_side});
  }
  if (swap_input == 2) out = p.op("Transpose", {out}, {.attrs = {{"perm", std::vector<int64_t>{0, 3, 2, 1}}}});
  p.op("Reshape", {out, std::vector<int64_t>{m, n}}, {.outputs = gemm.output()});
  p.remove(gemm);
  return p;
}

// MatMul(A [m, k], constant B [k])  ->  Reshape(MatMul(A, B [k, 1]), [m])
RuleResult _p_convert_matmul_to_matmul_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& matmul = *nodes[0];
  const std::string A = matmul.input(0), B = matmul.input(1), Y = matmul.output(0);
  if (!ir.is_const(B))
    return decline(Cond("computed"), "B '{}' is computed, so there is no constant to reshape to [k, 1]", B);
  const auto a_shape = known_dims(ir, A), b_shape = known_dims(ir, B), y_shape = known_dims(ir, Y);
  if (!a_shape || a_shape->size() != 2 || !b_shape || b_shape->size() != 1)
    return decline(Cond("rank"), "A is not 2-D or B not 1-D");
  if (!y_shape || y_shape->empty()) return decline(Cond("shape"), "the output shape is unknown");
  const Array b = *ir.get_const(B);
  Patch p(ir);
  p.rewrite_input(matmul, 1, b.reshape({(*b_shape)[0], 1}), "_col");
  const std::string t = p.op("Reshape", {none, *y_shape}, {.outputs = Y});
  p.edit(matmul).set_output(0, t);
  return p;
}

}  // namespace vexa::rules
