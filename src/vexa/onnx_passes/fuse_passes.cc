// Passes that merge a producer into its only consumer.
#include <algorithm>

#include "vexa/onnx_passes/passes.h"

namespace vexa::onnx_passes {

namespace {

// Known rank of a value, -1 when unknown.
int64_t rank_of(const PassGraph& g, const std::string& name) {
  auto s = g.shape(name);
  return s ? static_cast<int64_t>(s->size()) : -1;
}

bool same_axis(int64_t a, int64_t b, int64_t rank) {
  if (a == b) return true;
  // With rank 3, -1 becomes 2 and matches 2. With an unknown rank the axes match just when they
  // are written alike.
  if (rank <= 0) return false;
  if (a < 0) a += rank;
  if (b < 0) b += rank;
  return a == b;
}

// Concat(..., Concat(a, b), ...) on the same axis -> Concat(..., a, b, ...)
bool fuse_concats(PassGraph& g, int n) {
  const auto* node = g.node(n);
  if (!is_op(node, "Concat")) return false;
  auto axis = attr_int(*node, "axis");
  if (!axis) return false;
  int64_t rank = node->output_size() > 0 ? rank_of(g, node->output(0)) : -1;
  std::vector<std::string> inputs;
  std::vector<int> inner;
  // Gathers the flat list without editing: Concat(x, Concat(a, b), y) yields x, a, b, y. An inner
  // Concat that this node reads twice has two uses and stays an input.
  for (const auto& in : node->input()) {
    int p = g.producer_op(in, "Concat");
    const auto* c = p >= 0 ? g.node(p) : nullptr;
    std::optional<int64_t> c_axis = c ? attr_int(*c, "axis") : std::nullopt;
    if (c && g.uses(in) == 1 && c_axis && same_axis(*c_axis, *axis, rank)) {
      inputs.insert(inputs.end(), c->input().begin(), c->input().end());
      inner.push_back(p);
    } else {
      inputs.push_back(in);
    }
  }
  if (inner.empty()) return false;
  // The outer node stops reading the inner outputs before their producers are removed.
  g.set_inputs(n, inputs);
  for (int p : inner) g.remove_node(p);
  return true;
}

// Log(Softmax(x)) -> LogSoftmax(x), same axis attribute
bool fuse_log_softmax(PassGraph& g, int n) {
  const auto* log = g.node(n);
  if (!is_op(log, "Log") || log->input_size() != 1 || log->output_size() != 1) return false;
  int p = g.producer_op(log->input(0), "Softmax");
  if (p < 0 || g.node(p)->input_size() != 1 || g.uses(log->input(0)) != 1) return false;
  const auto* sm = g.node(p);
  // The fused node takes Log's slot and output name, so readers and graph outputs need no change.
  // It is built in full first, because `log` points into the slot that replace_node overwrites.
  onnx::NodeProto fused;
  fused.set_op_type("LogSoftmax");
  fused.set_name(sm->name());
  fused.add_input(sm->input(0));
  fused.add_output(log->output(0));
  *fused.mutable_attribute() = sm->attribute();
  g.replace_node(n, std::move(fused));
  g.remove_node(p);
  return true;
}

// Transpose(Transpose(x, p1), p2) -> Transpose(x, p1[p2[i]]); two default perms cancel.
bool fuse_transposes(PassGraph& g, int n) {
  const auto* t2 = g.node(n);
  if (!is_op(t2, "Transpose") || t2->input_size() != 1 || t2->output_size() != 1) return false;
  int p = g.producer_op(t2->input(0), "Transpose");
  if (p < 0 || g.node(p)->input_size() != 1) return false;
  const auto* t1 = g.node(p);
  auto p1 = attr_ints(*t1, "perm");
  auto p2 = attr_ints(*t2, "perm");
  // Copies, since the edits below overwrite the strings held in node n.
  std::string mid = t2->input(0), x = t1->input(0), out = t2->output(0);
  if (!p1 && !p2) {
    // Two reversals cancel, so the readers of `out` take x. Node n has to go before the check of
    // `mid` below, where it would still count as a reader.
    if (!g.replace_value(out, x)) return false;
    g.remove_node(n);
  } else if (p1 && p2 && p1->size() == p2->size()) {
    std::vector<int64_t> perm(p2->size());
    auto rank = static_cast<int64_t>(p1->size());
    // Output axis i is axis p2[i] of mid, which is axis p1[p2[i]] of x: p1 = [1, 2, 0] and p2 =
    // [0, 2, 1] give [1, 0, 2]. The range check runs before any edit, so a false return leaves the
    // graph as it was.
    for (size_t i = 0; i < perm.size(); ++i) {
      int64_t j = (*p2)[i];
      if (j < 0 || j >= rank) return false;
      perm[i] = (*p1)[static_cast<size_t>(j)];
    }
    g.set_input(n, 0, x);
    onnx::NodeProto updated = *g.node(n);
    set_attr_ints(updated, "perm", perm);
    g.replace_node(n, std::move(updated));
  } else {
    // A default perm next to an explicit one, or perms of different lengths, are left alone.
    return false;
  }
  // The first Transpose may have other readers; it then stays for them while this node reads x
  // directly.
  if (g.uses(mid) == 0) g.remove_node(p);
  return true;
}

bool gemm_accepts(int32_t elem, int64_t opset) {
  using T = onnx::TensorProto;
  // Element type 0, which elem_type() gives for an unknown type, passes none of these tests.
  if (elem == T::FLOAT || elem == T::DOUBLE || elem == T::FLOAT16) return true;
  if (opset >= 9 && (elem == T::INT32 || elem == T::INT64 || elem == T::UINT32 || elem == T::UINT64)) return true;
  return opset >= 13 && elem == T::BFLOAT16;
}

// True when `bias` broadcasts to [m, n] without widening it, as Gemm's C must.
bool bias_fits(const DimList& bias, Dim m, Dim n) {
  if (bias.size() > 2) return false;
  const Dim target[2] = {m, n};
  // Dims line up from the right, i = 0 against n and i = 1 against m. For a [3, 5] product the
  // biases [5], [3, 1] and a scalar fit, while [3] does not.
  for (size_t i = 0; i < bias.size(); ++i) {
    const Dim& b = bias[bias.size() - 1 - i];
    const Dim& t = target[1 - i];
    if (!b.has_value()) return false;
    // Add would stretch a [1, 5] product to [3, 5] for a [3, 5] bias, but Gemm cannot, so 3
    // against 1 fails. An unknown product dim accepts a bias dim of 1 and no other.
    if (b != 1 && t != b) return false;
  }
  return true;
}

// Add(MatMul(A, B), C) -> Gemm(A, B, C) for 2-D A and B and a constant C that Gemm
// broadcasts exactly as Add does.
bool fuse_matmul_add(PassGraph& g, int n) {
  const auto* add = g.node(n);
  if (!is_op(add, "Add") || add->input_size() != 2 || add->output_size() != 1 || g.opset() < 7) return false;
  // The product may be either operand of Add; each `continue` moves on to the other order.
  for (int k = 0; k < 2; ++k) {
    const std::string& prod = add->input(k);
    const std::string& bias = add->input(1 - k);
    int p = g.producer_op(prod, "MatMul");
    // A single use means that Add alone reads the product, so the MatMul can be removed
    // afterwards.
    if (p < 0 || g.node(p)->input_size() != 2 || g.uses(prod) != 1 || !g.is_constant(bias)) continue;
    const auto* mm = g.node(p);
    auto a = g.shape(mm->input(0));
    auto b = g.shape(mm->input(1));
    auto c = g.shape(bias);
    if (!a || !b || !c || a->size() != 2 || b->size() != 2 || !bias_fits(*c, (*a)[0], (*b)[1])) continue;
    int32_t elem = g.elem_type(mm->input(0));
    if (!gemm_accepts(elem, g.opset()) || g.elem_type(bias) != elem) continue;
    onnx::NodeProto gemm;
    gemm.set_op_type("Gemm");
    gemm.set_name(mm->name());
    gemm.add_input(mm->input(0));
    gemm.add_input(mm->input(1));
    gemm.add_input(bias);
    gemm.add_output(add->output(0));
    // Factors of 1 leave both the product and the bias unscaled, as in the Add.
    for (const char* f : {"alpha", "beta"}) {
      auto* at = gemm.add_attribute();
      at->set_name(f);
      at->set_type(onnx::AttributeProto::FLOAT);
      at->set_f(1.0f);
    }
    set_attr_int(gemm, "transA", 0);
    set_attr_int(gemm, "transB", 0);
    // `add`, `prod` and `bias` refer into slot n, so the Gemm has to be complete before it
    // overwrites them.
    g.replace_node(n, std::move(gemm));
    g.remove_node(p);
    return true;
  }
  return false;
}

// Gemm(Transpose(A), B) -> Gemm(A, B, transA = !transA); likewise for B.
bool fuse_transpose_gemm(PassGraph& g, int n) {
  const auto* gemm = g.node(n);
  if (!is_op(gemm, "Gemm")) return false;
  bool changed = false;
  // Covers A and B but not C. The node is read anew on each turn, so the second turn builds on the
  // first one's edit.
  for (int i = 0; i < 2 && i < g.node(n)->input_size(); ++i) {
    std::string in = g.node(n)->input(i);
    int p = g.producer_op(in, "Transpose");
    if (p < 0 || g.node(p)->input_size() != 1) continue;
    const auto* t = g.node(p);
    auto perm = attr_ints(*t, "perm");  // Gemm's inputs are 2-D, so no perm means [1, 0]
    if (perm && *perm != std::vector<int64_t>{1, 0}) continue;
    onnx::NodeProto updated = *g.node(n);
    updated.set_input(i, t->input(0));
    const char* flag = i == 0 ? "transA" : "transB";
    // Flips the flag, because two transposes cancel: transA = 1 becomes 0, and a missing flag
    // counts as 0 and becomes 1.
    set_attr_int(updated, flag, attr_int(updated, flag).value_or(0) ? 0 : 1);
    g.replace_node(n, std::move(updated));
    // When one Transpose feeds both A and B, the first turn leaves one use and the second removes
    // the node.
    if (g.uses(in) == 0) g.remove_node(p);
    changed = true;
  }
  return changed;
}

}  // namespace

// walk goes forward, so for Concats c1 -> c2 -> c3 in that order c2 absorbs c1 and then c3 absorbs
// c2, all in one run.
int fuse_consecutive_concats(PassGraph& g) { return walk(g, fuse_concats); }
int fuse_consecutive_log_softmax(PassGraph& g) { return walk(g, fuse_log_softmax); }
int fuse_consecutive_transposes(PassGraph& g) { return walk(g, fuse_transposes); }
int fuse_matmul_add_bias_into_gemm(PassGraph& g) { return walk(g, fuse_matmul_add); }
int fuse_transpose_into_gemm(PassGraph& g) { return walk(g, fuse_transpose_gemm); }

}  // namespace vexa::onnx_passes
