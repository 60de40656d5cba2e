// Attention blocks written with the system's own operators fused into uxSDPAttention.
//
// uxMatMul(k, q[, mask]) [Mul | Div by a constant] uxSoftmaxV13(axis 1) uxMatMul(softmax, v[, c])
// (or uxMatMul(v, softmax[, c])), k [b, D, 1, Lk], q [b, D, 1, Lq], v [b, Lk, 1, Dv]
//   ->  uxSDPAttention(q, k, v^T[, mask]) [Transpose] [Add | Mul c]
// The scores [b, Lk, 1, Lq] are already in the attention layout: query and key enter as they
// are and the first product's third input is the mask.
#include "vexa/rules/matmul/attention.h"

namespace vexa::rules {

using namespace attention;

namespace {

const Ints kSwapKept = {0, 3, 2, 1};

// Phase 2: the operands and the scale.
struct UxTensors {
  std::string src_q, src_k, src_v;
  std::optional<std::string> mask_in;  // the first product's third input, added to the scores
  std::optional<std::string> c;        // the value product's third input
  std::string c_type;                  // how the value product applies it: "add" or "mul"
  std::optional<Scale> scale;
  bool insert_tp_after_matmul_2 = false;  // the softmax is the value product's input 0
};

Phase<UxTensors> tensors(const IRGraph& ir, const Chain& c) {
  if (c.add)
    return refuse(Cond("mask"),
                  "the chain adds a mask by an Add node: only the first uxMatMul's own third input is taken");
  const bool softmax_first = c.matmul_2->input_size() > 0 && c.matmul_2->input(0) == c.softmax->output(0);
  const Match m = chain_pattern(Family::uxmatmul, c.middle, softmax_first ? 0 : 1).match(ir, c.nodes);
  if (!m) return m;
  UxTensors o;
  o.src_q = m.value("q");
  o.src_k = m.value("k");
  o.src_v = m.value("v");
  o.insert_tp_after_matmul_2 = softmax_first;
  if (o.src_v == c.softmax->output(0))
    return refuse(Cond("value"), "the value is the softmax's own output '{}', so there is no value tensor to weigh",
                  o.src_v);
  const std::pair<const char*, const std::string*> operands[] = {
      {"query", &o.src_q}, {"key", &o.src_k}, {"value", &o.src_v}};
  Shape s[3];
  for (size_t i = 0; i < 3; ++i) {
    const auto& [what, name] = operands[i];
    if (ir.is_const(*name))
      return refuse(Cond("computed"), "the {} '{}' is a constant, and the attention node takes computed operands", what,
                    *name);
    const std::optional<Shape> dims = known_dims(ir, *name);
    if (!dims)
      return refuse(Cond("shape"), "the shape of the {} '{}' is not known, so the attention layout cannot be set", what,
                    *name);
    if (dims->size() != 4)
      return refuse(Cond("rank"), "the {} '{}' of shape {} is not 4-D, the layout of the attention node", what, *name,
                    shape_str(*dims));
    s[i] = *dims;
  }
  const Shape &q = s[0], &k = s[1], &v = s[2];
  if (q[1] != k[1] || k[3] != v[1])
    return refuse(Cond("depth"),
                  "query {}, key {} and value {} do not share the depth and the key length, so the products are no "
                  "attention",
                  shape_str(q), shape_str(k), shape_str(v));
  // The attention operator repeats nothing across the batch.
  if (q[0] != k[0] || q[0] != v[0])
    return refuse(Cond("batch"),
                  "query {}, key {} and value {} differ in their batch, which the attention operator does not repeat",
                  shape_str(q), shape_str(k), shape_str(v));
  if (const std::optional<int64_t> axis = int_attr(ir, *c.softmax, "axis"); axis != 1)
    return refuse(Cond("axes"), "the softmax '{}' is taken on axis {}, not 1, so the weights are not over the keys",
                  c.softmax->name(), axis.value_or(-99));
  if (m.has("mask")) {
    if (attr<std::string>(ir, *c.matmul_1, "c_type") == "mul")
      return refuse(Cond("mask"),
                    "the first uxMatMul '{}' multiplies its third input into the scores, and the attention node adds "
                    "its mask",
                    c.matmul_1->name());
    o.mask_in = m.value("mask");
    const std::optional<Shape> mask = known_dims(ir, *o.mask_in);
    const Shape scores = {q[0], k[3], 1, q[3]};
    bool fits = mask && mask->size() == 4;
    for (size_t i = 0; fits && i < 4; ++i) fits = (*mask)[i] == 1 || (*mask)[i] == scores[i];
    if (!fits)
      return refuse(Cond("broadcast"),
                    "the mask '{}' of shape {} is no [1 or {}, {}, 1, {}] mask of the scores, so it does not broadcast "
                    "over them",
                    *o.mask_in, mask ? shape_str(*mask) : "unknown", scores[0], scores[1], scores[3]);
  }
  if (m.has("c")) {
    o.c = m.value("c");
    o.c_type = attr<std::string>(ir, *c.matmul_2, "c_type").value_or("add");
    if (o.c_type != "add" && o.c_type != "mul")
      return refuse(Cond("c_type"),
                    "the value uxMatMul '{}' applies its third input by '{}', which the fusion does not carry over "
                    "(only 'add' and 'mul')",
                    c.matmul_2->name(), o.c_type);
  }
  o.scale = scale_of(m, c);
  return o;
}

RuleResult rewrite(const IRGraph& ir, const Chain& c, const UxTensors& o) {
  Patch p(ir);
  std::vector<Input> attn_inputs = {o.src_q, o.src_k};
  attn_inputs.emplace_back(p.op("Transpose", {o.src_v}, {.attrs = {{"perm", kSwapKept}}}));
  if (o.mask_in) {
    // The product adds the mask before the chain scales it; the operator scales first.
    std::string mask = *o.mask_in;
    if (o.scale) {
      const std::optional<Array> value = ir.get_const(mask);
      mask = value ? p.add_const(mask, "_mul", scaled_values(*value, *o.scale)) : scaled_mask(p, mask, *o.scale);
    }
    attn_inputs.emplace_back(mask);
  }
  const onnx::NodeProto& matmul_2 = *c.matmul_2;
  const bool direct = !o.insert_tp_after_matmul_2 && !o.c;
  std::string out = attention_node(p, matmul_2, std::move(attn_inputs), o.scale ? o.scale->value : 1.0, direct);
  if (o.insert_tp_after_matmul_2) {
    OpArgs args{.attrs = {{"perm", kSwapKept}}};
    if (!o.c) args.outputs = matmul_2.output(0);
    out = p.op("Transpose", {out}, std::move(args));
  }
  if (o.c) p.op(o.c_type == "mul" ? "Mul" : "Add", {out, *o.c}, {.outputs = matmul_2.output(0)});
  p.remove(c.nodes);
  return p;
}

}  // namespace

// Matched by hand: the block is walked down from the first uxMatMul, and a pattern reaches other nodes only upwards.
RuleResult _p_fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa(const IRGraph& ir, const MatchedNodes& nodes,
                                                                  const RuleContext& cx) {
  const Phase<Chain> chain = find_chain(ir, nodes, cx.caps, Family::uxmatmul);
  if (!chain) return chain.decline();
  const Phase<UxTensors> ops = tensors(ir, *chain);
  if (!ops) return ops.decline();
  return rewrite(ir, *chain, *ops);
}

}  // namespace vexa::rules
