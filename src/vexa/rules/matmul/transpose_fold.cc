// Transposes folded into matrix products by (A B)^T = B^T A^T.
#include <numeric>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"

namespace vexa::rules {

namespace {

const Ints kSwapLast2 = {0, 1, 3, 2};
const Ints kSwapKept = {0, 3, 2, 1};

bool has_shape(const IRGraph& ir, const std::string& t) { return ir.get_shape(t).has_value(); }

}  // namespace

// Transpose(MatMul(Transpose(X, p), B), q)  ->  MatMul(Transpose(B, q), X), where p and q
// exchange the two matrix axes and q undoes p on the batch axes (X side at input 1 the
// mirror image). The leading Transpose may have other readers, which keep it; the chain
// already has the trailing one read the product.
const Pattern _pat_fuse_transpose_matmul_transpose_a = {
    {"mm", "MatMul", {"t0", "b"}, Readers::any}, {"t1", "Transpose", {"_"}}, {"t0", "Transpose", {"x"}, Readers::any}};
const Pattern _pat_fuse_transpose_matmul_transpose_b = {
    {"mm", "MatMul", {"b", "t0"}, Readers::any}, {"t1", "Transpose", {"_"}}, {"t0", "Transpose", {"x"}, Readers::any}};

RuleResult _p_fuse_transpose_matmul_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& matmul = m.node("mm");
  const onnx::NodeProto& transpose_1 = m.node("t1");
  const onnx::NodeProto* transpose_0 = &m.node("t0");
  const int tp_idx = m.alternative() == "a" ? 0 : 1;
  const int another_in_idx = 1 - tp_idx;
  const std::string other = m.value("b");
  // The new Transpose of the other operand would read the leading one's output.
  if (other == matmul.input(tp_idx))
    return decline(Cond("twice"), "both operands of '{}' are the output of the leading Transpose '{}'", matmul.name(),
                   transpose_0->name());
  if (!single_reader(ir, matmul))
    return decline(Cond("graph_output"), "the MatMul's output is a graph output or read by several nodes");
  std::set<size_t> ranks;
  for (const auto* names : {&matmul.input(), &matmul.output()})
    for (const std::string& t : *names) {
      const auto r = rank_of(ir, t);
      if (!r) return decline(Cond("shape"), "the rank of '{}' is unknown", t);
      ranks.insert(*r);
    }
  if (ranks.size() != 1)
    return decline(Cond("perm"), "the operands and output of '{}' differ in rank, so one perm cannot serve them all",
                   matmul.name());
  if (ir.next_nodes(transpose_1).size() != 1 && !ir.is_const(other))
    return decline(Cond("computed"), "the trailing Transpose has several readers and the other operand is computed");

  const int64_t ndim = static_cast<int64_t>(*ranks.begin());
  const Ints perm_in = perm_of(ir, *transpose_0).value_or(Ints{}), perm_out = perm_of(ir, transpose_1).value_or(Ints{});
  if (ndim < 2 || static_cast<int64_t>(perm_in.size()) != ndim || static_cast<int64_t>(perm_out.size()) != ndim)
    return decline(Cond("perm"), "the perms {} and {} are not of the operands' rank {}, so they do not compose",
                   perm_in, perm_out, ndim);
  const std::vector<int64_t> need_last_2_dim = {ndim - 1, ndim - 2};
  if (!std::equal(need_last_2_dim.begin(), need_last_2_dim.end(), perm_in.end() - 2) ||
      !std::equal(need_last_2_dim.begin(), need_last_2_dim.end(), perm_out.end() - 2))
    return decline(
        Cond("perm"),
        "the perm {} or {} moves the last two axes otherwise than swapping them, so the MatMul cannot absorb it",
        perm_in, perm_out);
  std::vector<int64_t> inverse(static_cast<size_t>(ndim - 2));
  for (int64_t i = 0; i < ndim - 2; ++i) {
    const auto it = std::find(perm_in.begin(), perm_in.end() - 2, i);
    if (it == perm_in.end() - 2)
      return decline(Cond("perm"),
                     "the leading perm {} moves batch axis {} into the last two, so the matrices would change", perm_in,
                     i);
    inverse[static_cast<size_t>(i)] = it - perm_in.begin();
  }
  if (!std::equal(inverse.begin(), inverse.end(), perm_out.begin()))
    return decline(
        Cond("perm"),
        "the trailing perm {} does not undo the batch axes of the leading perm {}, so the batches would move", perm_out,
        perm_in);

  Patch p(ir);
  p.remove(nodes);
  onnx::NodeProto new_matmul = matmul;
  const std::string new_in_name = p.name_join(other, "_tp");
  const std::optional<Array> other_value = ir.get_const(other);
  if (other_value) p.set_const(new_in_name, transpose(*other_value, perm_out));
  new_matmul.set_input(tp_idx, new_in_name);
  new_matmul.set_input(another_in_idx, transpose_0->input(0));
  new_matmul.set_output(0, transpose_1.output(0));
  if (single_reader(ir, *transpose_0)) p.remove(*transpose_0);
  p.add(std::move(new_matmul));
  if (!other_value)
    p.op("Transpose", {other}, {.outputs = new_in_name, .name = new_in_name, .attrs = {{"perm", perm_out}}});
  return p;
}

// Transpose(MatMul(Transpose(a), Transpose(b)), [0, 1, 3, 2])
//   ->  MatMul(Transpose(Transpose(b), [0, 1, 3, 2]), Transpose(Transpose(a), [0, 1, 3, 2]))
// The new Transposes each follow an operand Transpose, for the two-Transpose fusion. The
// trailing Transpose's readers move to the MatMul's output: a graph output would lose its
// writer. The right operand's Transpose is one of its own ("two") or the leading one ("one").
const Pattern _pat_fuse_transpose_transpose_matmul_transpose_two = {
    {"tl", "Transpose", {"a"}},
    {"mm", "MatMul", {"tl", "tr"}, {Val::rank("tl", 4), Val::rank("tr", 4)}},
    {"tt",
     "Transpose",
     {"mm"},
     {Attr::ints("perm", kSwapLast2), Val::where("tt", has_shape, "of a recorded shape")},
     Readers::not_output},
    {"tr", "Transpose", {"_"}, Readers::any}};
const Pattern _pat_fuse_transpose_transpose_matmul_transpose_one = {
    {"tl", "Transpose", {"a"}},
    {"mm", "MatMul", {"tl", "tl"}, {Val::rank("tl", 4)}},
    {"tt",
     "Transpose",
     {"mm"},
     {Attr::ints("perm", kSwapLast2), Val::where("tt", has_shape, "of a recorded shape")},
     Readers::not_output}};

RuleResult _p_fuse_transpose_transpose_matmul_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& prev_left_transpose = m.node("tl");
  const onnx::NodeProto& n_matmul = m.node("mm");
  const onnx::NodeProto& last_transpose = m.node("tt");
  const onnx::NodeProto& prev_right_transpose = m.node(m.alternative() == "one" ? "tl" : "tr");
  const DimList out_shape = *ir.get_shape(last_transpose.output(0));

  Patch p(ir);
  const std::string new_in1 = p.op("Transpose", {prev_left_transpose.output(0)}, {.attrs = {{"perm", kSwapLast2}}});
  const std::string new_in0 = p.op("Transpose", {prev_right_transpose.output(0)}, {.attrs = {{"perm", kSwapLast2}}});
  onnx::NodeProto& mm = p.edit(n_matmul);
  mm.set_input(1, new_in1);
  mm.set_input(0, new_in0);
  p.set_shape(n_matmul.output(0), out_shape);
  // The trailing Transpose's readers read the product, which now has its layout.
  p.replace_value(last_transpose.output(0), n_matmul.output(0));
  p.remove(last_transpose);
  return p;
}

// Transpose(uxMatMul(A, B, C), [0, 3, 2, 1])  ->  uxMatMul(B, A, C^T). When a Transpose of
// that perm lies further down a chain it can move across, the chain is marked for the swap
// rules to bring it up, and a later firing folds it.
// Matched by hand: a decline marks a Transpose found down any number of Reshapes, which a failed pattern cannot.
RuleResult _p_fuse_uxmatmul_transpose2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& U = *nodes[0];
  if (ir.is_const(U.input(0)))
    return decline(Cond("computed"), "A '{}' is a constant, and the exchange takes a computed A", U.input(0));
  if (const auto fault = uxmatmul_operand_fault(ir, U)) return decline(Cond("layout"), "{}", *fault);
  if (const auto fault = exchange_batch_fault(ir, U)) return decline(Cond("batch"), *fault);
  const std::string C = U.input_size() > 2 ? U.input(2) : "";
  if (!C.empty() && !ir.is_const(C))
    return decline(Cond("computed"), "C '{}' is computed, so it cannot be transposed in place", C);
  const std::string& Y = U.output(0);
  // The fold takes Y out of the graph: a graph output is neither folded nor marked for it.
  if (ir.is_graph_output(Y)) return decline(Cond("graph_output"), "the product '{}' is a graph output", Y);
  const auto consumers = ir.next_nodes(Y);
  if (consumers.size() != 1)
    return decline(Cond("readers"), "the product '{}' has {} readers, not one Transpose alone to fold", Y,
                   consumers.size());
  if (consumers[0]->op_type() != "Transpose") {
    // Not a firing: the chain is marked for the swap rules, and a later walk folds it.
    RuleResult r = decline(Cond("readers"), "the product is not read by a Transpose");
    const ConnectedNode found = get_connected_node(ir, U, {"Transpose"}, "swap", {"Reshape"});
    if (found.node && perm_of(ir, *found.node) == kSwapKept) r.swap_up = found.names;
    return r;
  }
  const onnx::NodeProto& X = *consumers[0];
  if (perm_of(ir, X) != kSwapKept)
    return decline(Cond("perm"), "the perm {} of '{}' is not [0, 3, 2, 1], the one the exchange gives",
                   perm_of(ir, X).value_or(Ints{}), X.name());
  std::optional<Array> c_value;
  if (!C.empty()) {
    c_value = ir.get_const(C);
    if (c_value->shape().size() > 4) return decline(Cond("form"), "C has more than 4 dimensions");
  }

  Patch p(ir);
  onnx::NodeProto U2 = U;
  if (c_value && !c_value->shape().empty())
    U2.set_input(2, p.rewrite_const(C, transpose(const_shape_fillup(*c_value, 4), kSwapKept), "_tp"));
  U2.set_input(0, U.input(1));
  U2.set_input(1, U.input(0));
  U2.set_output(0, X.output(0));
  p.remove(U);
  p.remove(X);
  p.add(std::move(U2));
  return p;
}

}  // namespace vexa::rules
