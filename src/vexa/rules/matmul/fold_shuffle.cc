// A channel shuffle (a Reshape splitting the channel axis, a Transpose reordering the
// split axes) behind a Conv or uxMatMul with a constant weight, folded into the weight's
// channel order.
#include <algorithm>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"
#include "vexa/vexa_utils/gather_gen.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

// Transpose(Reshape(N(x, W[, b]), [.., c1, c2, ..]), perm)  ->  [Transpose](Reshape(N(x, W', b')))
// N a Conv (channels on axis 1) or a uxMatMul (on axis 1 with A constant, 3 with B
// constant). W' and b' hold the channels in the order the shuffle emits them, so the new
// Reshape splits them with the split axes already in that order and a Transpose is left
// only where perm also moved other axes.
// The weight is the constant "w": a Conv's at input 1, a uxMatMul's at B, else at A.
const Pattern _pat_merge_conv_channel_inner_perm = {
    {"n", "Conv", {"x", Const::any().as("w"), "b?"}, {Attr::is("group", 1, 1, 2)}},
    {"rs", "Reshape", {"n", "..."}},
    {"tp", "Transpose", {"rs"}}};
const Pattern _pat_merge_uxmatmul_inner_perm_b = {{"n", "uxMatMul", {"_", Const::any().as("w"), "..."}},
                                                  {"rs", "Reshape", {"n", "..."}},
                                                  {"tp", "Transpose", {"rs"}}};
const Pattern _pat_merge_uxmatmul_inner_perm_a = {{"n", "uxMatMul", {Const::any().as("w"), "_", "..."}},
                                                  {"rs", "Reshape", {"n", "..."}},
                                                  {"tp", "Transpose", {"rs"}}};

RuleResult _p_merge_weight_inner_perm(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& n = m.node("n");
  const onnx::NodeProto& rs = m.node("rs");
  const onnx::NodeProto& tp = m.node("tp");
  const bool is_conv = n.op_type() == "Conv";
  const int const_idx = m.index("n", "w");
  if (!is_conv)
    if (const auto fault = uxmatmul_operand_fault(ir, n)) return decline(Cond("layout"), *fault);
  const auto shape_1 = known_dims(ir, n.output(0)), shape_2 = known_dims(ir, rs.output(0)),
             shape_3 = known_dims(ir, tp.output(0));
  if (!shape_1 || !shape_2 || !shape_3 || shape_1->empty() || shape_2->empty() || shape_3->empty())
    return decline(Cond("shape"), "a shape of the chain is unknown");
  const size_t a = !is_conv && const_idx == 1 ? 3 : 1;
  if (a >= shape_1->size() || (*shape_1)[a] == 1) return decline(Cond("axes"), "the channel axis has one channel");
  const int64_t channels = (*shape_1)[a];

  // The part of the Reshape that splits the channel axis into two or more axes above 1.
  std::vector<int64_t> out_axes, out_non_1;
  for (const IndependentPart& part : seperate_independent_part_for_reshape(*shape_1, *shape_2)) {
    std::vector<int64_t> in_non_1, outs_non_1;
    for (int64_t i : part.in_axes)
      if ((*shape_1)[static_cast<size_t>(i)] != 1) in_non_1.push_back(i);
    for (int64_t i : part.out_axes)
      if ((*shape_2)[static_cast<size_t>(i)] != 1) outs_non_1.push_back(i);
    if (in_non_1 == std::vector<int64_t>{static_cast<int64_t>(a)} && outs_non_1.size() > 1) {
      out_axes = part.out_axes;
      out_non_1 = outs_non_1;
      break;
    }
  }
  if (out_non_1.empty()) return decline(Cond("axes"), "the Reshape does not split the channel axis");
  const auto perm = perm_of(ir, tp);
  if (!perm || perm->size() != shape_2->size()) return decline(Cond("shape"), "the Transpose's perm is unknown");
  Ints axes_perm, non_1_perm;
  for (int64_t d : *perm) {
    if (contains(out_axes, d)) axes_perm.push_back(d);
    if (contains(out_non_1, d)) non_1_perm.push_back(d);
  }
  if (std::is_sorted(non_1_perm.begin(), non_1_perm.end()))
    return decline(Cond("axes"), "the Transpose keeps the split channel axes in order");

  Shape inner;
  for (int64_t i : out_non_1) inner.push_back((*shape_2)[static_cast<size_t>(i)]);
  Ints sorted = non_1_perm, from_0;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t d : non_1_perm) from_0.push_back(std::find(sorted.begin(), sorted.end(), d) - sorted.begin());
  const GatherPlan plan = gen_gather_for_rs_tp_rs({channels}, inner, from_0, {});
  if (!plan.gather_index) return decline(Cond("form"), "no channel order reproduces the shuffle");
  const std::vector<int64_t>& order = *plan.gather_index;

  const Array w = *ir.get_const(n.input(const_idx));
  std::optional<Array> bias;
  if (is_conv) {
    if (w.ndim() < 4) return decline(Cond("axes"), "the weight has fewer than four axes");
    if (has_input(n, 2)) {
      bias = ir.get_const(n.input(2));
      if (!bias) return decline(Cond("computed"), "the Conv's bias is computed");
      if (bias->ndim() != 1 || bias->size() != channels)
        return decline(Cond("bias"), "the bias is not one value per channel");
      bias = take(*bias, order, 0);
    }
  } else if (has_input(n, 2)) {
    // The third input follows the channels unless it is the same along them.
    const auto c_shape = known_dims(ir, n.input(2));
    if (!c_shape || c_shape->size() > 4) return decline(Cond("shape"), "C has no known shape of at most four axes");
    Shape c4 = *c_shape;
    c4.insert(c4.begin(), 4 - c4.size(), 1);
    if (shape_size(c4) != 1 && c4[a] != 1) {
      const std::optional<Array> c = ir.get_const(n.input(2));
      if (!c) return decline(Cond("computed"), "C is computed and varies along the channels");
      if (c4[a] != channels) return decline(Cond("form"), "C's extent along the channels is not the channel count");
      bias = take(c->reshape(c4), order, static_cast<int64_t>(a));
    }
  }
  if (!is_conv && w.ndim() != 4) return decline(Cond("rank"), "the constant operand is not 4-D");

  // The split axes carry their sizes in the order the Transpose emits them; the new perm
  // keeps them in place and moves the other axes as perm did.
  Shape new_shape_2 = *shape_2;
  size_t next = 0;
  for (size_t i = 0; i < new_shape_2.size(); ++i)
    if (contains(axes_perm, static_cast<int64_t>(i)))
      new_shape_2[i] = (*shape_2)[static_cast<size_t>(axes_perm[next++])];
  Ints axes_sorted = axes_perm;
  std::sort(axes_sorted.begin(), axes_sorted.end());
  Ints new_perm = *perm;
  for (int64_t& d : new_perm) {
    const auto it = std::find(axes_perm.begin(), axes_perm.end(), d);
    if (it != axes_perm.end()) d = axes_sorted[static_cast<size_t>(it - axes_perm.begin())];
  }

  Patch p(ir);
  p.rewrite_input(n, const_idx, take(w, order, is_conv ? 0 : 3), "_shuffled");
  if (bias) p.rewrite_input(n, 2, *bias, "_shuffled");
  const Ints shape_ints(new_shape_2.begin(), new_shape_2.end());
  p.remove(rs);
  p.remove(tp);
  if (std::is_sorted(new_perm.begin(), new_perm.end())) {
    p.op("Reshape", {n.output(0), shape_ints}, {.outputs = tp.output(), .name = tp.name()});
  } else {
    p.op("Reshape", {n.output(0), shape_ints}, {.outputs = rs.output(), .name = rs.name()});
    p.op("Transpose", {rs.output(0)}, {.outputs = tp.output(), .name = tp.name(), .attrs = {{"perm", new_perm}}});
    p.set_shape(rs.output(0), to_dims(new_shape_2));
  }
  return p;
}

}  // namespace vexa::rules
