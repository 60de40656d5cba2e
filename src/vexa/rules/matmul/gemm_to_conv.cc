// Fully connected layers lowered to convolutions, and MatMul raised to Gemm: rules that no
// table lists, for callers that name them.
#include <numeric>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/common/conv_layout.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

constexpr int64_t kMaxConvChannels = 8192;

Array int64_list(const Shape& shape) { return Array::from_vector(std::vector<int64_t>(shape.begin(), shape.end())); }

// How the Gemm's third input enters the convolution.
struct Bias {
  std::string name;   // "" : no bias term
  bool fold = false;  // the Conv's bias input (else a separate Add)
};

// The element type the compiler is asked about: the first input's record's, else int8.
std::string conv_dtype(const QuantTab& quant_tab, const std::string& tensor) {
  const auto it = quant_tab.find(tensor);
  if (it == quant_tab.end()) return "int8";
  const auto d = it->second.find("dtype");
  if (d == it->second.end() || !d->second.is_text())
    fail("The quantisation record of '{}' has no dtype for the convolution layout query", tensor);
  return d->second.as_text();
}

// The first Reshape, the Conv and the second Reshape of a lowering (with the Transposes of
// the wrapped layout), the bias Add and the conversion history.
struct Lowering {
  Shape reshape1_shape;
  std::string data;  // what the first Reshape reads
  std::string weight;
  std::string bias;  // folded bias, "" for none
  Ints kernel = {1, 1};
  bool transposes = false;
};

RuleResult finish(Patch& p, const onnx::NodeProto& gemm, const std::string& name, const Shape& out_shape,
                  const Lowering& l, const Bias& bias) {
  const size_t first = p.added().size();
  const std::string reshape1_name = p.fresh(name + "_reshape1");
  const std::string reshape1_shape = p.fresh(reshape1_name + "_shape");
  p.set_const(reshape1_shape, int64_list(l.reshape1_shape));
  std::string cur =
      p.op("Reshape", {l.data, reshape1_shape}, {.outputs = p.fresh(reshape1_name + "_output"), .name = reshape1_name});
  if (l.transposes) {
    const std::string t1 = p.fresh(name + "_transpose1");
    cur = p.op("Transpose", {cur},
               {.outputs = p.fresh(t1 + "_output"), .name = t1, .attrs = {{"perm", Ints{0, 2, 3, 1}}}});
  }
  std::vector<Input> conv_in = {cur, l.weight};
  if (!l.bias.empty()) conv_in.emplace_back(l.bias);
  cur = p.op("Conv", std::move(conv_in),
             {.outputs = p.fresh(gemm.output(0) + "_conv"),
              .name = p.fresh(name),
              .attrs = {{"kernel_shape", l.kernel},
                        {"dilations", Ints{1, 1}},
                        {"strides", Ints{1, 1}},
                        {"pads", Ints{0, 0, 0, 0}}}});
  if (l.transposes) {
    const std::string t2 = p.fresh(name + "_transpose2");
    cur = p.op("Transpose", {cur},
               {.outputs = p.fresh(t2 + "_output"), .name = t2, .attrs = {{"perm", Ints{0, 3, 1, 2}}}});
  }
  const std::string reshape2_name = p.fresh(name + "_reshape2");
  const std::string reshape2_shape = p.fresh(reshape2_name + "_shape");
  p.set_const(reshape2_shape, int64_list(out_shape));
  const bool add_after = !bias.name.empty() && !bias.fold;
  const std::string out =
      p.op("Reshape", {cur, reshape2_shape},
           {.outputs = add_after ? p.fresh(reshape2_name + "_output") : gemm.output(0), .name = reshape2_name});
  if (add_after) p.op("Add", {out, bias.name}, {.outputs = gemm.output(), .name = p.fresh(name + "_add")});
  for (size_t i = first; i < p.added().size(); ++i) p.record_conversion(p.added()[i].name(), gemm);
  p.remove(gemm);
  return std::move(p);
}

// The bias as one value per output channel: a single value spread over them, else the
// entries flattened; none when they are not `channels` values.
std::optional<Array> channel_bias(const Array& b, int64_t channels) {
  if (b.ndim() == 0) return filled(b.dtype(), {channels}, b.at<double>(0)).astype(b.dtype());
  if (b.size() != channels) return std::nullopt;
  return b.reshape({channels});
}

// Gemm(A [M, K], constant B) as Reshape(A -> [M, K, 1, 1]), Conv(W [N, K, 1, 1]), Reshape:
// in the wrapped layout the M rows lie along the width of one image ([1, K, 1, M]); above
// 8192 channels K splits into [K / (h w), h, w] under an h x w kernel.
RuleResult second_input_case(const IRGraph& ir, const onnx::NodeProto& gemm, const std::string& name,
                             const Shape& out_shape, const Bias& bias, const RuleContext& cx) {
  const auto in_shape = known_dims(ir, gemm.input(0));
  if (!in_shape || in_shape->size() != 2)
    return decline(Cond("rank"),
                   "the first input '{}' has no known 2-D shape, so it cannot be laid out as [M, K, 1, 1]",
                   gemm.input(0));
  const int64_t m = (*in_shape)[0], k = (*in_shape)[1];
  Lowering l{.reshape1_shape = {m, k, 1, 1}, .data = gemm.input(0)};

  ConvLayoutShape query{.target = "QZNPU " + std::string(enum_text(cx.caps.target)),
                        .conv_dtype = conv_dtype(cx.quant_tab, gemm.input(0)),
                        .input_shape = Ints{m, k, 1, 1},
                        .output_shape = Ints{out_shape[0], out_shape[1], 1, 1},
                        .group = 1,
                        .kernel_size = {1, 1},
                        .strides = {1, 1},
                        .dilations = {1, 1},
                        .pads = {0, 0, 0, 0}};
  bool transposes = conv_needs_transpose(cx.queries.conv_layout, query);
  // A first input above the target's limit is not wrapped in Transposes.
  if (transposes && cx.caps.layout_transpose_elems && m * k > *cx.caps.layout_transpose_elems) transposes = false;
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) transposes = false;
  if (ir.expand_batch_size > 1 && m > 1) transposes = true;
  if (transposes) l.reshape1_shape = {1, m, k, 1};
  if (k > kMaxConvChannels) {
    // w: the smallest divisor of K from 16 to 31; h: the largest divisor of K / w up to w.
    int64_t remains = k, w = 1, h = 1;
    for (int64_t c = 16; c < 32; ++c)
      if (remains % c == 0) {
        w = c;
        remains /= c;
        break;
      }
    for (int64_t c = w; c >= 1; --c)
      if (remains % c == 0) {
        h = c;
        remains /= c;
        break;
      }
    l.reshape1_shape = {m, remains, h, w};
    l.kernel = {h, w};
    transposes = false;
  }
  l.transposes = transposes;

  if (attr<double>(ir, gemm, "alpha").value_or(1.0) != 1.0 || int_attr(ir, gemm, "transA").value_or(0) != 0)
    return decline(Cond("scale"), "'{}' scales or transposes A (alpha {}, transA {}), which the Conv of A does not",
                   gemm.name(), attr<double>(ir, gemm, "alpha").value_or(1.0),
                   int_attr(ir, gemm, "transA").value_or(0));
  const Array b = *ir.get_const(gemm.input(1));
  if (b.ndim() != 2)
    return decline(Cond("rank"), "the weight '{}' is of rank {}, not 2, so it is no Gemm matrix", gemm.input(1),
                   b.ndim());
  const bool trans_b = int_attr(ir, gemm, "transB").value_or(0) != 0;
  const int64_t n = trans_b ? b.dim(0) : b.dim(1);
  std::optional<Array> bias_value;
  if (bias.fold) {
    bias_value = channel_bias(*ir.get_const(bias.name), n);
    if (!bias_value)
      return decline(Cond("bias"),
                     "the bias '{}' of shape {} is neither a scalar nor one value for each of the {} output columns",
                     bias.name, ir.get_const(bias.name)->shape(), n);
  }

  Patch p(ir);
  const Shape w_shape = {n, k / (l.kernel[0] * l.kernel[1]), l.kernel[0], l.kernel[1]};
  l.weight = p.rewrite_const(gemm.input(1), (trans_b ? b : transpose(b, {1, 0})).reshape(w_shape), "_conv");
  if (bias_value) l.bias = p.rewrite_const(bias.name, *bias_value, "_conv");
  return finish(p, gemm, name, out_shape, l, bias);
}

// Gemm(constant A [M, K], B [K, N]) as Reshape(B -> [1, K, N, 1]), Conv(W [M, K, 1, 1]),
// Reshape. The Conv's channels are the Gemm's rows: a bias folds when it is one value or
// one per row; one per column goes to the Add.
RuleResult first_input_case(const IRGraph& ir, const onnx::NodeProto& gemm, const std::string& name,
                            const Shape& out_shape, Bias bias) {
  const auto in_shape = known_dims(ir, gemm.input(1));
  if (!in_shape || in_shape->size() != 2)
    return decline(Cond("rank"),
                   "the second input '{}' has no known 2-D shape, so it cannot be laid out as [1, K, N, 1]",
                   gemm.input(1));
  const int64_t k = (*in_shape)[0];
  if (k > kMaxConvChannels)
    return decline(Cond("limit"), "K of {} is above the {} channels a Conv takes", k, kMaxConvChannels);
  if (attr<double>(ir, gemm, "alpha").value_or(1.0) != 1.0 || int_attr(ir, gemm, "transB").value_or(0) != 0)
    return decline(Cond("scale"), "'{}' scales or transposes B (alpha {}, transB {}), which the Conv of B does not",
                   gemm.name(), attr<double>(ir, gemm, "alpha").value_or(1.0),
                   int_attr(ir, gemm, "transB").value_or(0));
  const Array a = *ir.get_const(gemm.input(0));
  if (a.ndim() != 2)
    return decline(Cond("rank"), "the weight '{}' is of rank {}, not 2, so it is no Gemm matrix", gemm.input(0),
                   a.ndim());
  const bool trans_a = int_attr(ir, gemm, "transA").value_or(0) == 1;
  const int64_t m = trans_a ? a.dim(1) : a.dim(0);
  std::optional<Array> bias_value;
  if (!bias.name.empty()) {
    const std::optional<Array> b = ir.get_const(bias.name);
    const bool per_row = b && b->ndim() == 2 && b->dim(0) == m && b->dim(1) == 1;
    bias.fold = b && (b->size() == 1 || per_row);
    if (bias.fold) {
      bias_value = channel_bias(*b, m);
      if (!bias_value)
        return decline(Cond("bias"),
                       "the bias '{}' of shape {} is neither a scalar nor one value for each of the {} rows", bias.name,
                       b->shape(), m);
    }
  }

  Patch p(ir);
  Lowering l{.reshape1_shape = {1, k, (*in_shape)[1], 1}, .data = gemm.input(1)};
  l.weight = p.rewrite_const(gemm.input(0), (trans_a ? transpose(a, {1, 0}) : a).reshape({m, k, 1, 1}), "_conv");
  if (bias_value) l.bias = p.rewrite_const(bias.name, *bias_value, "_conv");
  return finish(p, gemm, name, out_shape, l, bias);
}

}  // namespace

// Gemm(A, B, C)  ->  Reshape, Conv, Reshape (and an Add for a bias the Conv cannot take),
// with B or else A the constant weight.
RuleResult _p_convert_gemm_by_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& gemm = *nodes[0];
  const std::string name = gemm.name() + "_2conv";
  if (!is_float(ir.get_dtype(gemm.input(0))))
    return decline(Cond("dtype"), "'{}' is not of a floating type, which a Conv needs", gemm.input(0));
  const auto out_shape = known_dims(ir, gemm.output(0));
  if (!out_shape || out_shape->size() != 2)
    return decline(Cond("rank"), "the output '{}' has no known 2-D shape, so the Reshape back has no shape",
                   gemm.output(0));
  Bias bias;
  if (has_input(gemm, 2)) {
    const double beta = attr<double>(ir, gemm, "beta").value_or(1.0);
    if (beta != 0.0 && beta != 1.0)
      return decline(Cond("bias"), "beta is {}, neither 0 nor 1, and the Conv does not scale its bias", beta);
    // beta 0 drops the third input from the Gemm's result.
    if (beta == 1.0) {
      bias.name = gemm.input(2);
      const auto b = ir.get_const(bias.name);
      bias.fold = b && (b->ndim() <= 1 || b->dim(0) == 1);
    }
  }
  if (ir.is_const(gemm.input(1))) return second_input_case(ir, gemm, name, *out_shape, bias, cx);
  if (ir.is_const(gemm.input(0))) return first_input_case(ir, gemm, name, *out_shape, bias);
  return decline(Cond("constant"), "neither operand of '{}' is a constant, so there is no Conv weight", gemm.name());
}

// MatMul(A, B) [+ c]  ->  Gemm(A, B[, c]) for 2-D operands, one of them constant; for A of
// more axes and B constant (of 2-D matrices) Reshape(A -> [rows, K]), Gemm, Reshape back.
// Matched by hand: in no table (called on a MatMul, or a MatMul and its Add), so no row states a pattern.
RuleResult _p_convert_matmul_to_gemm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& matmul = *nodes[0];
  const onnx::NodeProto* add_node = nodes.size() > 1 && nodes[1]->op_type() == "Add" ? nodes[1] : nullptr;
  const std::string& a = matmul.input(0);
  const std::string& b = matmul.input(1);
  const auto a_shape = known_dims(ir, a), b_shape = known_dims(ir, b);
  if (!a_shape || !b_shape || a_shape->empty() || b_shape->empty())
    return decline(Cond("shape"),
                   "the operand '{}' has no known shape of rank 1 or more, so the Gemm form cannot be checked",
                   !a_shape || a_shape->empty() ? a : b);
  std::string bias;
  if (add_node) {
    if (ir.single_consumer(matmul) != add_node)
      return decline(Cond("readers"), "'{}' is not the one reader of '{}', which still needs the product alone",
                     add_node->name(), matmul.output(0));
    const int at = add_node->input(0) == matmul.output(0) ? 1 : 0;
    if (add_node->input_size() != 2 || add_node->input(1 - at) != matmul.output(0) || !ir.is_const(add_node->input(at)))
      return decline(Cond("constant"), "'{}' does not add a constant to the product, so there is no Gemm bias",
                     add_node->name());
    bias = add_node->input(at);
  }
  if (a_shape->size() < 2 || b_shape->size() < 2)
    return decline(Cond("axes"), "the operands are of ranks {} and {}, and a Gemm takes two axes or more of each",
                   a_shape->size(), b_shape->size());
  const auto o_shape = known_dims(ir, matmul.output(0));
  if (!o_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the Reshape back has no shape", matmul.output(0));
  const auto& outputs = add_node ? add_node->output() : matmul.output();
  const std::string gemm_name = matmul.name() + "_2gemm";
  const Attrs gemm_attrs = {{"alpha", 1.0}, {"beta", 1.0}, {"transA", 0}, {"transB", 0}};

  if (a_shape->size() == 2 && b_shape->size() == 2) {
    if (!ir.is_const(a) && !ir.is_const(b))
      return decline(Cond("constant"), "neither operand of '{}' is a constant, so there is no Gemm weight",
                     matmul.name());
    if (!bias.empty()) {
      const auto c = known_dims(ir, bias);
      const Shape& o = *o_shape;
      if (!c || c->size() != 2 || (*c != Shape{1, o[1]} && *c != Shape{o[0], 1} && *c != o && *c != Shape{1, 1}))
        return decline(Cond("bias"),
                       "the bias '{}' is neither a row, a column, the whole output {} nor one value, which a Gemm adds",
                       bias, *o_shape);
    }
    Patch p(ir);
    std::vector<Input> in = {a, b};
    if (!bias.empty()) in.emplace_back(bias);
    p.op("Gemm", std::move(in), {.outputs = outputs, .name = p.fresh(gemm_name), .attrs = gemm_attrs});
    if (!bias.empty()) p.clear_range(bias);
    p.remove(matmul);
    if (add_node) p.remove(*add_node);
    return p;
  }

  if (ir.is_const(a) || !ir.is_const(b))
    return decline(Cond("computed"), "{} '{}' is {}, and the flattened form takes a computed A and a constant B",
                   ir.is_const(a) ? "A" : "B", ir.is_const(a) ? a : b, ir.is_const(a) ? "a constant" : "computed");
  const Shape& bs = *b_shape;
  if (std::any_of(bs.begin(), bs.end() - 2, [](int64_t d) { return d != 1; }))
    return decline(Cond("shape"), "B '{}' of shape {} holds more than one matrix, and a Gemm takes one", b, bs);
  const int64_t rows = std::accumulate(a_shape->begin(), a_shape->end() - 1, int64_t{1}, std::multiplies<>());
  std::optional<Shape> bias_2d;
  if (!bias.empty()) {
    const Shape c = ir.get_const(bias)->shape();
    if (!c.empty() && !can_broadcast_to(c, *o_shape))
      return decline(Cond("bias"), "the bias {} grows the product {}, which the Gemm keeps", c, *o_shape);
    if (c.size() > 2 && std::any_of(c.begin(), c.end() - 2, [](int64_t d) { return d != 1; }))
      return decline(Cond("axes"), "the bias {} varies along the leading axes, which the Gemm merges into rows", c);
    // A bias of one row per output row only fits the flattened rows when those are all.
    const int64_t bias_rows = c.size() >= 2 ? c[c.size() - 2] : 1;
    if (bias_rows != 1 && bias_rows != rows)
      return decline(Cond("bias"), "the bias has {} rows, not 1 or the {} rows the Gemm merges, so it does not line up",
                     bias_rows, rows);
    if (c.size() > 2) bias_2d = Shape(c.end() - 2, c.end());
  }

  Patch p(ir);
  const std::string gemm = p.fresh(gemm_name);
  const std::string b2 = p.rewrite_const(b, ir.get_const(b)->reshape(Shape(bs.end() - 2, bs.end())), "_2d");
  std::string c2 = bias;
  if (bias_2d) c2 = p.rewrite_const(bias, ir.get_const(bias)->reshape(*bias_2d), "_2d");
  const std::string reshape1 = p.fresh(gemm_name + "_reshape1");
  const std::string reshape1_shape = p.fresh(reshape1 + "_shape");
  p.set_const(reshape1_shape, int64_list({rows, a_shape->back()}));
  const std::string flat =
      p.op("Reshape", {a, reshape1_shape}, {.outputs = p.fresh(reshape1 + "_output"), .name = reshape1});
  std::vector<Input> in = {flat, b2};
  if (!c2.empty()) in.emplace_back(c2);
  const std::string product =
      p.op("Gemm", std::move(in), {.outputs = p.fresh(matmul.output(0) + "_gemm"), .name = gemm, .attrs = gemm_attrs});
  if (!bias.empty()) p.clear_range(c2);
  const std::string reshape2 = p.fresh(gemm_name + "_reshape2");
  const std::string reshape2_shape = p.fresh(reshape2 + "_shape");
  p.set_const(reshape2_shape, int64_list(*o_shape));
  p.op("Reshape", {product, reshape2_shape}, {.outputs = outputs, .name = reshape2});
  p.remove(matmul);
  if (add_node) p.remove(*add_node);
  return p;
}

// Reshape(MatMul(W [1, 1, c_out, c_in], Reshape(x [1, c_in, H, W] -> [1, 1, c_in, H W])))
//   ->  Reshape(Conv(x, W as [c_out, c_in, 1, 1])), W computed: a 1x1 Conv with a weight
// computed at run time, its output [1, c_out, H, W] holding the product's values in order.
// Matched by hand: in no table, so no row states a pattern; and the Reshape reading the product is found looking down.
RuleResult _p_fuse_reshape_matmul_reshape_to_dynamic_conv(const IRGraph& ir, const MatchedNodes& nodes,
                                                          const RuleContext&) {
  const onnx::NodeProto& matmul = *nodes[0];
  const std::string& in_1 = matmul.input(0);
  const std::string& in_2 = matmul.input(1);
  const auto s1 = known_dims(ir, in_1), s2 = known_dims(ir, in_2);
  if (!s1 || !s2 || s1->size() != 4 || s2->size() != 4)
    return decline(Cond("rank"), "the operand '{}' has no known 4-D shape, so it is no [1, 1, r, c] matrix",
                   !s1 || s1->size() != 4 ? in_1 : in_2);
  if (ir.is_const(in_1) || ir.is_const(in_2))
    return decline(Cond("constant"), "the operand '{}' is a constant, which the static Conv rules take",
                   ir.is_const(in_1) ? in_1 : in_2);
  if ((*s1)[0] != 1 || (*s1)[1] != 1 || (*s2)[0] != 1 || (*s2)[1] != 1)
    return decline(Cond("form"),
                   "the operands {} and {} are not single matrices [1, 1, r, c], so the product is no one Conv", *s1,
                   *s2);
  const int64_t c_out = (*s1)[2], c_in = (*s2)[2];
  const auto in_2_prev = ir.pre_nodes(in_2);
  if (in_2_prev.size() != 1 || in_2_prev[0]->op_type() != "Reshape")
    return decline(Cond("writer"),
                   "the second operand '{}' is not written by a Reshape, so there is no feature map to convolve", in_2);
  const onnx::NodeProto& feature = *in_2_prev[0];
  const auto x_shape = known_dims(ir, feature.input(0));
  if (!x_shape || x_shape->size() != 4 || (*x_shape)[0] != 1 || (*x_shape)[1] != c_in)
    return decline(Cond("shape"),
                   "the feature Reshape does not flatten a [1, {}, H, W] map, so its input is no Conv input", c_in);
  const auto next = ir.next_nodes(matmul);
  if (next.size() != 1 || next[0]->op_type() != "Reshape" || !known_dims(ir, next[0]->output(0)))
    return decline(Cond("readers"),
                   "the product is not read by one Reshape of known output shape, which would take the Conv's output");
  // The product takes the Conv's shape: a graph output would change, and a Reshape that
  // copies input extents (0 in its shape) would copy other ones.
  if (ir.is_graph_output(matmul.output(0)))
    return decline(Cond("graph_output"), "the product '{}' is a graph output, whose shape the Conv would change",
                   matmul.output(0));
  const std::optional<Array> target = ir.const_input(*next[0], 1);
  if (!target)
    return decline(Cond("computed"), "the shape of '{}' is computed, so it may copy input extents the Conv changes",
                   next[0]->name());
  const std::vector<int64_t> t = target->to_vector<int64_t>();
  if (std::find(t.begin(), t.end(), 0) != t.end())
    return decline(Cond("shape"), "the shape {} of '{}' copies input extents (0), which the Conv changes", t,
                   next[0]->name());
  const auto in_1_prev = ir.pre_nodes(in_1);
  if (in_1_prev.size() != 1) return decline(Cond("form"), "the first operand has no producer to name the weight after");
  const onnx::NodeProto& producer = *in_1_prev[0];

  Patch p(ir);
  const auto removable = [&](const onnx::NodeProto& n) {
    return ir.next_nodes(n).size() == 1 && !ir.is_graph_output(n.output(0));
  };
  if (removable(feature)) p.remove(feature);
  const Shape weight_shape = {c_out, c_in, 1, 1};
  std::string weight;
  if (producer.op_type() == "Reshape" && known_dims(ir, producer.input(0)) == weight_shape) {
    if (removable(producer)) p.remove(producer);
    weight = producer.input(0);
  } else {
    const std::string& t_name = producer.output(0);
    weight = p.fresh(t_name + "_reshape_for_" + matmul.name());
    const std::string shape_name = p.fresh(t_name + "_weight_shape_for_" + matmul.name());
    p.set_const(shape_name, int64_list(weight_shape));
    p.op("Reshape", {in_1, shape_name}, {.outputs = weight, .name = p.fresh(producer.name() + "_weight_reshape")});
  }
  p.op("Conv", {feature.input(0), weight},
       {.outputs = matmul.output(),
        .name = p.fresh(matmul.name() + "_dynamic_conv"),
        .attrs = {{"kernel_shape", Ints{1, 1}},
                  {"strides", Ints{1, 1}},
                  {"pads", Ints{0, 0, 0, 0}},
                  {"dilations", Ints{1, 1}},
                  {"group", 1}}});
  p.set_shape(matmul.output(0), DimList{1, c_out, (*x_shape)[2], (*x_shape)[3]});
  p.remove(matmul);
  return p;
}

}  // namespace vexa::rules
