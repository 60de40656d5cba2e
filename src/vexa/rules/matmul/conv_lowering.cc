// Matrix products over 4-D data lowered to one convolution for tables that list them: a
// Reshape and a Gemm, and a Reshape-wrapped uxMatMul with a constant matrix.
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

namespace {

// The largest kernel the row-wise form writes: one W-vector per output channel and input
// row, the rest zeros.
constexpr int64_t kMaxRowWiseKernel = int64_t{1} << 26;

DimList dims_of(const Shape& s) { return DimList(s.begin(), s.end()); }

}  // namespace

// Reshape(x [B0, C, H, W]) -> Gemm(., w, [b])  ->  Conv(x, kernel [., C, H, W], [b]) -> Reshape
// Row-wise form, x [1, C, H, W] as [C H, W]: output channel j N + i holds row i of the
// weight at input row j (channel j / H, row j % H). Flatten form, x as [B0, C H W]: output
// channel n holds column n of the weight laid out as [C, H, W].
RuleResult _p_replace_gemm_by_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape = *nodes[0];
  const onnx::NodeProto& gemm = *nodes[1];
  const std::string b_name = gemm.input_size() > 2 ? gemm.input(2) : "";
  if (!b_name.empty() && !ir.is_const(b_name))
    return decline(Cond("computed"), "the bias '{}' is computed, and the Conv takes a constant one", b_name);
  const std::string& x = reshape.input(0);
  const auto in_shape = known_dims(ir, x), out_shape = known_dims(ir, gemm.output(0));
  if (!in_shape || in_shape->empty() || !out_shape || out_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is not known, so the kernel cannot be laid out",
                   !in_shape || in_shape->empty() ? x : gemm.output(0));
  if (in_shape->size() != 4)
    return decline(Cond("rank"), "the Reshape's input '{}' is of rank {}, not 4, so it is no feature map for a Conv", x,
                   in_shape->size());
  const int64_t C = (*in_shape)[1], H = (*in_shape)[2], W = (*in_shape)[3];
  if (H == 1 || W == 1)
    return decline(Cond("form"), "the map '{}' is {} x {}, and a map of one row or column stays a Gemm", x, H, W);
  if (H > 31 || W > 31) return decline(Cond("limit"), "the {} x {} kernel would exceed the side limit 31", H, W);
  if (!ir.is_const(gemm.input(1))) {
    if (ir.is_const(gemm.input(0))) fail("Need debug! in_shape={}!", *in_shape);
    return decline(Cond("computed"), "the weight '{}' is computed, and the Conv takes a constant one", gemm.input(1));
  }
  if (gemm.input(0) != reshape.output(0))
    return decline(Cond("shape"), "'{}' does not read the Reshape as its matrix A, so the map is not its rows",
                   gemm.name());
  const std::string& w_name = gemm.input(1);
  const double alpha = attr<double>(ir, gemm, "alpha").value_or(1.0),
               beta = attr<double>(ir, gemm, "beta").value_or(1.0);
  const int64_t trans_a = int_attr(ir, gemm, "transA").value_or(0), trans_b = int_attr(ir, gemm, "transB").value_or(0);
  if (alpha != 1) return decline(Cond("scale"), "alpha is {}, not 1, and the Conv does not scale its product", alpha);
  if (!b_name.empty() && beta != 0 && beta != 1)
    return decline(Cond("bias"), "beta is {}, not 0 or 1, and the Conv does not scale its bias", beta);
  if (trans_a != 0)
    return decline(Cond("form"), "'{}' transposes its matrix A (transA 1), so the map is not its rows", gemm.name());
  const auto inter_shape = known_dims(ir, reshape.output(0));
  if (!inter_shape || inter_shape->size() != 2 || out_shape->size() != 2)
    return decline(Cond("rank"),
                   "the matrix '{}' or the product has no known 2-D shape, so the kernel cannot be laid out",
                   reshape.output(0));
  const bool row_wise = (*in_shape)[0] == 1 && W == (*inter_shape)[1];
  if (!row_wise && (*in_shape)[0] != (*inter_shape)[0])
    return decline(Cond("shape"),
                   "the Reshape of {} to {} keeps neither the batch nor the rows, so neither Conv form applies",
                   *in_shape, *inter_shape);
  const int64_t M = (*out_shape)[0], N = (*out_shape)[1];
  if (row_wise && M * N * M * W > kMaxRowWiseKernel)
    return decline(Cond("limit"), "the row-wise kernel would hold {} values, above the limit {}", M * N * M * W,
                   kMaxRowWiseKernel);

  const Array weight = *ir.get_const(w_name);
  const Array wt = trans_b == 0 ? transpose(weight, {1, 0}) : weight;  // [N, K]
  Array kernel;
  if (row_wise) {
    const std::vector<double> wv = wt.to_vector<double>();
    std::vector<double> k(static_cast<size_t>(M * N * M * W), 0.0);
    for (int64_t j = 0; j < M; ++j)
      for (int64_t i = 0; i < N; ++i) std::copy_n(wv.begin() + i * W, W, k.begin() + ((j * N + i) * M + j) * W);
    kernel = Array::from_vector(k, {M * N, C, H, W}).astype(weight.dtype());
  } else {
    kernel = wt.reshape({N, C, H, W});
  }
  std::optional<Array> bias;
  if (!b_name.empty() && beta == 1) {
    const Array b = *ir.get_const(b_name);
    if (b.ndim() > 2)
      return decline(Cond("bias"), "the bias has {} dimensions, above the two of a Gemm's bias", b.ndim());
    if (row_wise) {
      bias = add(filled(b.dtype(), {M, N}, 0.0), b).reshape({M * N});  // one value per element of the product
    } else {
      if (b.ndim() == 2 && b.dim(0) != 1 && M != 1)
        return decline(Cond("bias"), "the bias varies along the {} rows, and the Conv adds one value per channel", M);
      bias = add(filled(b.dtype(), {1, N}, 0.0), b).reshape({N});
    }
  }

  Patch p(ir);
  const std::string name = p.node_name(gemm.name(), "_2conv");
  std::vector<Input> conv_in = {x, p.rewrite_const(w_name, kernel, "_conv")};
  if (bias) conv_in.emplace_back(p.rewrite_const(b_name, *bias, "_conv"));
  const std::string conv_out = p.name_join(name, "_output");
  p.op("Conv", std::move(conv_in),
       {.outputs = conv_out,
        .name = name,
        .attrs = {{"kernel_shape", Ints{H, W}},
                  {"dilations", Ints{1, 1}},
                  {"strides", Ints{1, 1}},
                  {"pads", Ints{0, 0, 0, 0}}}});
  const std::string rs = p.node_name(name, "_reshape");
  p.op("Reshape", {conv_out, p.add_const(rs, "_shape", Array::from_vector(*out_shape))},
       {.outputs = gemm.output(0), .name = rs});
  p.remove(nodes);
  return p;
}

// Reshape(x [b, K, H, W]) -> uxMatMul(A [1, K, 1, N], ., [C]) -> Reshape
//   ->  Conv(x, A as [N, K, 1, 1], C as bias) [-> Reshape]
// Both Reshapes keep batch and channels, so the product takes, at every spatial position,
// a weighted sum over the channels of x. The second Reshape goes when its output has x's
// spatial extents, else it reshapes the Conv's output.
RuleResult _p_convert_rs_uxmatmul_rs_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {
      {"rs0", "Reshape", {"x", "_"}},
      {"mm", "uxMatMul", {Const::any().as("A"), "rs0", "c?"}},
      {"rs1", "Reshape", {"mm", "_"}},
  };
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const onnx::NodeProto& mm = m.node("mm");
  const onnx::NodeProto& rs1 = m.node("rs1");
  std::array<Shape, 5> s;
  const std::array<std::string, 5> names = {m.value("x"), m.value("rs0"), m.value("mm"), rs1.output(0), m.value("A")};
  for (size_t k = 0; k < names.size(); ++k) {
    const auto d = known_dims(ir, names[k]);
    if (!d || d->size() != 4)
      return decline(Cond("rank"), "'{}' has no known 4-D shape, so the chain cannot be read as a Conv", names[k]);
    s[k] = *d;
  }
  const auto& [rs0_in, rs0_out, rs1_in, rs1_out, a_shape] = s;
  if (rs0_in[0] != rs0_out[0] || rs0_in[1] != rs0_out[1] || rs1_in[0] != rs1_out[0] || rs1_in[1] != rs1_out[1])
    return decline(Cond("shape"),
                   "a Reshape changes the batch or the channels, so the product is no 1x1 Conv of its input");
  if (a_shape[0] > 1)
    return decline(Cond("form"), "the matrix has a batch of {}, and the 1x1 Conv form holds one", a_shape[0]);
  if (a_shape[2] != 1)
    return decline(Cond("shape"), "the matrix {} is not of shape [1, K, 1, N], the layout of a 1x1 Conv", a_shape);
  const int64_t n_out = a_shape[3];
  const Array A = m.array("A");
  Array bias = filled(A.dtype(), {n_out}, 0.0);
  if (m.has("c")) {
    const auto c = ir.get_const(m.value("c"));
    if (!c)
      return decline(Cond("computed"), "the third input '{}' is computed, and the Conv takes a constant bias",
                     mm.input(2));
    const Shape& cs = c->shape();
    if (cs.size() != 4 || cs[1] != c->size())
      return decline(Cond("bias"),
                     "the third input of shape {} is not of shape [1, c, 1, 1], so it is no per-channel bias", cs);
    if (ir.get_attr_str(mm, "c_type") != "add")
      return decline(Cond("c_type"), "the third input is combined by c_type '{}', not added, so it is no bias",
                     ir.get_attr_str(mm, "c_type"));
    if (c->size() == 1) {
      bias = add(bias, c->reshape({1}));  // one value for every output channel
    } else {
      if (c->size() != n_out)
        return decline(Cond("bias"), "the third input holds {} values for {} channels, so it is no per-channel bias",
                       c->size(), n_out);
      bias = c->reshape({n_out});
    }
  }
  const bool keep_rs1 = rs0_in[2] != rs1_out[2] || rs0_in[3] != rs1_out[3];
  const std::string conv_out = keep_rs1 ? m.value("mm") : rs1.output(0);

  Patch p(ir);
  Graph g(p);
  g.op("Conv", {m.value("x"), transpose(A, {3, 1, 2, 0}), bias},
       {.outputs = conv_out, .name = mm.name(), .attrs = {{"kernel_shape", Ints{1, 1}}, {"strides", Ints{1, 1}}}});
  // The product's tensor now holds the Conv's layout, which the kept Reshape reads.
  if (keep_rs1) p.set_shape(conv_out, dims_of({rs0_in[0], n_out, rs0_in[2], rs0_in[3]}));
  p.remove(m.node("rs0"));
  p.remove(mm);
  if (!keep_rs1) p.remove(rs1);
  return p;
}

}  // namespace vexa::rules
