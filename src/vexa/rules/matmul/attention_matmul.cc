// Attention blocks written with MatMul fused into uxSDPAttention.
//
// MatMul(q, k) [Add mask] [Mul | Div by a constant] Softmax MatMul(., v), q [a, b, n, dk],
// k [a, b, dk, m], v [a, b, m, c]  ->  uxSDPAttention on q^T, k and v^T with batch and heads
// merged ([a b, depth, 1, length]), its result turned back to [a, b, n, c] under the block's
// output name.
#include "support/array_math.h"
#include "vexa/rules/matmul/attention.h"

namespace vexa::rules {

using namespace attention;

namespace {

const Ints kSwapLast2 = {0, 1, 3, 2};

// Phase 2: the operands, their shapes and the scale.
struct Tensors {
  std::string src_q, src_k, src_v;
  std::optional<std::string> mask_in;
  std::optional<Scale> scale;
  // Query, key, value and, with a mask, the mask: as recorded, and with 1s in front up to
  // four dimensions.
  std::vector<Shape> qkva_shape_list, qkva_shape_list_pad;
  Shape mask_in_shape_unpad;
};

// Phase 3: the query's dimensions (batch, heads, length, depth), the key's length and the
// value's depth.
struct Dims {
  int64_t dim_a, dim_b, dim_n, dim_k, dim_m, dim_c;
};

Shape padded(const Shape& s) {
  Shape out(s.size() < 4 ? 4 - s.size() : 0, 1);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Phase<Tensors> tensors(const IRGraph& ir, const Chain& c) {
  const Match m = chain_pattern(Family::matmul, c.middle).match(ir, c.nodes);
  if (!m) return m;
  Tensors o;
  o.src_q = m.value("q");
  o.src_k = m.value("k");
  o.src_v = m.value("v");
  if (o.src_v == c.softmax->output(0))
    return refuse(Cond("value"), "the value is the softmax's own output '{}', so there is no value tensor to weigh",
                  o.src_v);
  if (c.add) {
    // The Add's input that is not the chain's tensor, whichever place it takes.
    o.mask_in = m.value("mask");
    if (*o.mask_in == c.add_prev->output(0))
      return refuse(Cond("mask"), "the Add '{}' adds the scores to themselves, so it adds no mask", c.add->name());
  }
  o.scale = scale_of(m, c);
  std::vector<std::string> names = {o.src_q, o.src_k, o.src_v};
  if (o.mask_in) names.push_back(*o.mask_in);
  for (const std::string& name : names) {
    const std::optional<Shape> dims = known_dims(ir, name);
    if (!dims)
      return refuse(Cond("shape"), "the shape of '{}' is not known, so the attention layout cannot be set", name);
    o.qkva_shape_list.push_back(*dims);
    o.qkva_shape_list_pad.push_back(padded(*dims));
  }
  const char* what[] = {"query", "key", "value"};
  for (size_t i = 0; i < 3; ++i)
    if (o.qkva_shape_list[i].size() != 4)
      return refuse(Cond("rank"),
                    "the {} '{}' of shape {} is not 4-D, the [batch, heads, length, depth] the layout is set from",
                    what[i], names[i], shape_str(o.qkva_shape_list[i]));
  if (o.mask_in) {
    o.mask_in_shape_unpad = o.qkva_shape_list[3];
    if (o.mask_in_shape_unpad.size() > 4)
      return refuse(Cond("shape"),
                    "the mask '{}' of shape {} has more than four dimensions, more than the scores it is added to",
                    *o.mask_in, shape_str(o.mask_in_shape_unpad));
  }
  return o;
}

// A MatMul of two computed operands, directly or through a Mul by a one-element constant.
bool from_computed_product(const IRGraph& ir, const std::string& tensor) {
  const auto writers = ir.pre_nodes(tensor);
  if (writers.empty()) return false;
  const onnx::NodeProto* w = writers[0];
  if (w->op_type() == "Mul" && ir.pre_nodes(*w).size() == 1) {
    const auto c = const_operand(ir, *w, Operands::either);
    if (c && c->value.size() == 1) w = ir.pre_nodes(*w)[0];
  }
  return w->op_type() == "MatMul" && ir.pre_nodes(*w).size() == 2;
}

// The mask's padded entries 0 and 1 are neither [1, 1] nor [a, b]: it is widened to [a, b].
bool widens(const Shape& mask_pad, const Dims& d) {
  return !(mask_pad[0] == 1 && mask_pad[1] == 1) && !(mask_pad[0] == d.dim_a && mask_pad[1] == d.dim_b);
}

Phase<Dims> layout(const IRGraph& ir, const Chain& c, const Tensors& o) {
  const Shape &q = o.qkva_shape_list_pad[0], &k = o.qkva_shape_list_pad[1], &v = o.qkva_shape_list_pad[2];
  if (o.mask_in) {
    const Shape scores = {q[0], q[1], q[2], k[3]};
    const Shape& mask = o.qkva_shape_list_pad[3];
    for (size_t i = 0; i < 4; ++i)
      if (mask[i] != 1 && mask[i] != scores[i])
        return refuse(Cond("broadcast"),
                      "the mask '{}' of shape {} does not broadcast over the scores {}, so it is no mask of them",
                      *o.mask_in, shape_str(o.mask_in_shape_unpad), shape_str(scores));
  }
  if (q[0] != k[0] || q[0] != v[0] || q[1] != k[1] || q[1] != v[1])
    return refuse(Cond("batch"),
                  "query {}, key {} and value {} differ in their first two dimensions, so batch and heads cannot be "
                  "merged into one",
                  shape_str(q), shape_str(k), shape_str(v));
  if (k[2] != q[3] || v[2] != k[3])
    return refuse(Cond("depth"),
                  "the key {} and the value {} do not fit the query {} (depth of query and key, length of key and "
                  "value), so the products are no attention",
                  shape_str(k), shape_str(v), shape_str(q));
  const std::optional<int64_t> axis = int_attr(ir, *c.softmax, "axis");
  if (axis != -1 && axis != 3)
    return refuse(Cond("axes"),
                  "the softmax '{}' is taken on axis {}, not the last, so the weights are not over the keys",
                  c.softmax->name(), axis.value_or(-99));
  if (const size_t readers = ir.next_nodes(*c.matmul_2).size(); readers > 1)
    return refuse(Cond("readers"),
                  "the block's result is read by {} nodes ('{}'), and the fused result is given to one reader only",
                  readers, c.matmul_2->output(0));
  if (o.mask_in && (ir.is_const(o.src_q) || ir.is_const(o.src_k)) && from_computed_product(ir, *o.mask_in))
    return refuse(Cond("computed"),
                  "the mask '{}' is a product of computed tensors while the query-key product has a constant "
                  "operand, a block the attention node is not given",
                  *o.mask_in);
  const Dims d{q[0], q[1], q[2], q[3], k[3], v[3]};
  // A computed 3-D mask [b', n', m'] stays 3-D: it is transposed as such, so it must not widen.
  if (o.mask_in && !ir.is_const(*o.mask_in) && o.mask_in_shape_unpad.size() == 3 && widens(o.qkva_shape_list_pad[3], d))
    return refuse(Cond("computed"),
                  "the computed 3-D mask of shape {} would have to widen to [{}, {}, ...], and it is transposed as "
                  "3-D",
                  shape_str(o.mask_in_shape_unpad), d.dim_a, d.dim_b);
  return d;
}

// The mask in the attention layout [1 or a b, m, 1, n]: a new constant for a constant mask,
// new nodes for a computed one; scaled first when the chain adds it before its scale.
std::string attention_mask(Patch& p, const Chain& c, const Tensors& o, const Dims& d) {
  const IRGraph& ir = p.ir();
  const std::string& mask_in = *o.mask_in;
  Shape shape = o.qkva_shape_list_pad[3];
  const bool widen = widens(shape, d);
  if (std::optional<Array> value = ir.get_const(mask_in)) {
    Array mask_const = value->reshape(shape);
    if (c.insert_mul) mask_const = scaled_values(mask_const, *o.scale);
    if (widen) mask_const = multiply(mask_const, filled(mask_const.dtype(), {d.dim_a, d.dim_b, 1, 1}, 1.0));
    mask_const = transpose(mask_const, kSwapLast2);
    const Shape out = {mask_const.dim(0) * mask_const.dim(1), mask_const.dim(2), 1, mask_const.dim(3)};
    return p.add_const(mask_in, "_cvt4sdpa", mask_const.reshape(out));
  }
  std::string mask = c.insert_mul ? scaled_mask(p, mask_in, *o.scale) : mask_in;
  if (widen) {
    mask = p.op("Expand", {mask, Ints{d.dim_a, d.dim_b, shape[2], shape[3]}});
    shape[0] = d.dim_a;
    shape[1] = d.dim_b;
  }
  // The last two axes exchanged at the mask's own rank.
  static const Ints perms[] = {{}, {}, {1, 0}, {0, 2, 1}, kSwapLast2};
  const Ints& perm = perms[o.mask_in_shape_unpad.size()];
  if (!perm.empty()) mask = p.op("Transpose", {mask}, {.attrs = {{"perm", perm}}});
  return p.op("Reshape", {mask, Ints{shape[0] * shape[1], shape[3], 1, shape[2]}});
}

RuleResult rewrite(const IRGraph& ir, const Chain& c, const Tensors& o, const Dims& d) {
  Patch p(ir);
  const int64_t nb = d.dim_a * d.dim_b;
  const std::string qt = p.op("Transpose", {o.src_q}, {.attrs = {{"perm", kSwapLast2}}});
  const std::string q = p.op("Reshape", {qt, Ints{nb, d.dim_k, 1, d.dim_n}});
  const std::string k = p.op("Reshape", {o.src_k, Ints{nb, d.dim_k, 1, d.dim_m}});
  const std::string vt = p.op("Transpose", {o.src_v}, {.attrs = {{"perm", kSwapLast2}}});
  const std::string v = p.op("Reshape", {vt, Ints{nb, d.dim_c, 1, d.dim_m}});
  std::vector<Input> attn_inputs = {q, k, v};
  if (o.mask_in) attn_inputs.emplace_back(attention_mask(p, c, o, d));
  const std::string attn_output =
      attention_node(p, *c.matmul_2, std::move(attn_inputs), o.scale ? o.scale->value : 1.0);
  const std::string attn_output_tp = p.op("Transpose", {attn_output}, {.attrs = {{"perm", Ints{0, 2, 3, 1}}}});
  p.op("Reshape", {attn_output_tp, Ints{d.dim_a, d.dim_b, d.dim_n, d.dim_c}}, {.outputs = c.matmul_2->output(0)});
  p.remove(c.nodes);
  return p;
}

}  // namespace

// Matched by hand: the block is walked down from the first MatMul, and a pattern reaches other nodes only upwards.
RuleResult _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa(const IRGraph& ir, const MatchedNodes& nodes,
                                                         const RuleContext& cx) {
  const Phase<Chain> chain = find_chain(ir, nodes, cx.caps, Family::matmul);
  if (!chain) return chain.decline();
  const Phase<Tensors> ops = tensors(ir, *chain);
  if (!ops) return ops.decline();
  const Phase<Dims> dims = layout(ir, *chain, *ops);
  if (!dims) return dims.decline();
  return rewrite(ir, *chain, *ops, *dims);
}

}  // namespace vexa::rules
