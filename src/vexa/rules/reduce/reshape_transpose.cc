// Chains of Reshape and Transpose nodes: two of a kind fused, undoing Transposes bypassed,
// a Reshape at the top of a fan-out of Reshapes removed, Transpose-Reshape-Transpose
// folded into Reshape-Transpose, and a Squeeze folded into the Reshape before it.
#include <fmt/ranges.h>
#include <algorithm>
#include <numeric>

#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

using namespace reduce_detail;

namespace {

const Dim kUnit{int64_t{1}};

// True when `perm` leaves every axis of `shape` whose size is not 1 in its place: the
// Transpose moves unit axes only, so shape and element order stay (no shape: the identity).
bool identity_on_non_unit(const Ints& perm, const std::optional<DimList>& shape) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] == static_cast<int64_t>(i)) continue;
    if (!shape || shape->size() != perm.size() || (*shape)[i] != kUnit) return false;
  }
  return true;
}

}  // namespace

// Transpose(Transpose(x, p), inverse of p)  ->  x, for every consumer that undoes it; the
// first Transpose goes too once nothing else reads it.
// Matched by hand: the undoing Transposes are picked among the readers by perm, and a pattern binds no reader.
RuleResult _p_bypass_two_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& transpose0 = *nodes[0];
  const auto perm = perm_of(ir, transpose0);
  if (!perm || !is_permutation(*perm))
    return decline("{}, so no reader is known to undo it", *perm_fault(perm, transpose0));
  Ints perm_inv(perm->size());
  for (size_t i = 0; i < perm->size(); ++i) perm_inv[static_cast<size_t>((*perm)[i])] = static_cast<int64_t>(i);
  const std::optional<DimList> in_shape = shape_of(ir, transpose0.output(0)).dims();
  if (!in_shape || in_shape->empty() || in_shape->size() != perm->size())
    return decline("the transposed shape is unknown");

  Patch p(ir);
  const auto consumers = ir.next_nodes(transpose0);
  for (const onnx::NodeProto* tp : consumers) {
    if (tp->op_type() != "Transpose" || ir.is_graph_output(tp->output(0))) continue;
    const auto perm_out = perm_of(ir, *tp);
    if (!perm_out || perm_out->size() != perm_inv.size()) continue;
    // tp undoes transpose0 when it agrees with the inverse on every axis that is not a
    // unit axis: the unit axes may land anywhere among themselves.
    bool undoes = true;
    for (size_t j = 0; j < perm_out->size() && undoes; ++j)
      if ((*in_shape)[static_cast<size_t>((*perm_out)[j])] != kUnit) undoes = (*perm_out)[j] == perm_inv[j];
    if (!undoes || !p.replace_value(tp->output(0), transpose0.input(0))) continue;
    p.remove(*tp);
  }
  if (!p.removed().empty() && consumers.size() == p.removed().size() && !ir.is_graph_output(transpose0.output(0)))
    p.remove(transpose0);
  if (p.empty()) return decline("no consumer Transpose undoes the Transpose");
  return p;
}

// Reshape(Reshape(x, s0), s1)  ->  Reshape(x, s1). When a 4-D x comes back to its own 4-D
// shape through a middle of another rank, the producer of x writes the middle tensor
// instead, so the tensor keeps the middle name.
RuleResult _p_fuse_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape0 = *nodes[0];
  const onnx::NodeProto& reshape1 = *nodes[1];
  const std::string& input0 = reshape0.input(0);
  const std::string& mid = reshape0.output(0);
  const auto i_shape = named_dims(ir, input0), o_shape = named_dims(ir, reshape1.output(0));
  Patch p(ir);
  if (i_shape && o_shape && *i_shape == *o_shape && (!ir.dynamic_shapes || ir.dynamic_shapes->empty())) {
    const StaticShape m_shape = shape_of(ir, mid);
    const auto producers = ir.pre_nodes(input0);
    const bool retain_mid = m_shape.ranked() && !m_shape.scalar() && m_shape.rank() != 4u && i_shape->size() == 4;
    if (retain_mid && !producers.empty() && !ir.is_graph_input(input0) && !ir.is_graph_output(input0)) {
      // The tensor x takes the middle name: its producer writes it, its readers read it.
      onnx::NodeProto& pre = p.edit(*producers[0]);
      for (int k = 0; k < pre.output_size(); ++k)
        if (pre.output(k) == input0) pre.set_output(k, mid);
      p.replace_value(input0, mid);
      p.set_shape(mid, *i_shape);
      p.remove(reshape0);
      return p;
    }
  }
  // A 0 in the second target copies that extent of the middle tensor, which x may not share.
  if (const auto target = ir.get_const(reshape1.input(1))) {
    const auto m_dims = named_dims(ir, mid);
    const std::vector<int64_t> t = target->to_vector<int64_t>();
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k] == 0 &&
          (!i_shape || !m_dims || k >= i_shape->size() || k >= m_dims->size() || (*i_shape)[k] != (*m_dims)[k]))
        return decline("the second target's 0 copies extent {} of '{}', which '{}' does not share", k, mid, input0);
  }
  if (!p.bypass(reshape0)) return decline("the middle tensor can't be bypassed");
  p.remove(reshape0);
  return p;
}

const Pattern _pat_fuse_two_transpose = {{"t0", "Transpose", {"x"}}, {"t1", "Transpose", {"t0"}}};

// Transpose(Transpose(x, p0), p1)  ->  x when the composition moves unit axes only, else
// Transpose(x, p0 . p1).
RuleResult _p_fuse_two_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& transpose0 = m.node("t0");
  const onnx::NodeProto& transpose1 = m.node("t1");
  const auto perm0 = perm_of(ir, transpose0), perm1 = perm_of(ir, transpose1);
  if (!perm0 || !perm1)
    return decline(Cond("perm"), "the perm of '{}' is not known, so the two do not compose",
                   perm0 ? transpose1.name() : transpose0.name());
  if (perm0->size() != perm1->size())
    return decline(Cond("ranks"), "the perms {} of '{}' and {} of '{}' are of two ranks, so they do not compose",
                   *perm0, transpose0.name(), *perm1, transpose1.name());
  Ints perm;
  for (int64_t q : *perm1) perm.push_back((*perm0)[static_cast<size_t>(q)]);
  Patch p(ir);
  // Without a known input shape only the identity cancels.
  const bool cancels = identity_on_non_unit(perm, shape_of(ir, transpose0.input(0)).dims());
  if (cancels && !ir.is_graph_output(transpose1.output(0)) &&
      p.replace_value(transpose1.output(0), transpose0.input(0))) {
    p.remove(m.nodes());
    return p;
  }
  onnx::NodeProto& t1 = p.edit(transpose1);
  set_attr(t1, "perm", perm);
  t1.set_input(0, transpose0.input(0));
  p.remove(transpose0);
  return p;
}

// Transpose(Reshape(Transpose(x, p0), s), p1), the Reshape keeping the rank
//   ->  Transpose(Reshape(x, s'), p1')
// where the Reshape builds the old output's axes in the order they arise from x's axes
// and p1' puts them where Transpose p1 wanted them.
RuleResult _p_fuse_transpose_reshape_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& transpose0 = *nodes[0];
  const onnx::NodeProto& reshape = *nodes[1];
  const onnx::NodeProto& transpose1 = *nodes[2];
  const auto mid1_shape = known_dims(ir, reshape.input(0)), mid2_shape = known_dims(ir, reshape.output(0));
  if (!mid1_shape || !mid2_shape || mid1_shape->empty() || mid2_shape->empty())
    return decline("the Reshape's shapes are unknown");
  if (mid1_shape->size() != mid2_shape->size())
    return decline("the Reshape changes the rank from {} to {}, so no one perm follows it", mid1_shape->size(),
                   mid2_shape->size());
  if (!const_target(ir, reshape)) return decline("the target shape is computed");
  const auto map_fuse = calc_map_fuse(*mid1_shape, *mid2_shape);
  if (!map_fuse)
    return decline("the Reshape {} to {} maps no axes one by one, so the perms cannot follow it", *mid1_shape,
                   *mid2_shape);
  const auto perm0 = perm_of(ir, transpose0), perm1 = perm_of(ir, transpose1);
  const auto out_shape = known_dims(ir, transpose1.output(0));
  if (!perm0 || !perm1 || !out_shape || out_shape->empty() || map_fuse->size() < perm0->size() ||
      perm1->size() != out_shape->size())
    return decline("a perm or the output shape is unknown or does not fit the Reshape's axis map");

  std::vector<Ints> map0(perm0->size());
  for (size_t i = 0; i < perm0->size(); ++i)
    if (!(*map_fuse)[i].empty()) map0[static_cast<size_t>((*perm0)[i])] = (*map_fuse)[i];
  Ints joined;
  for (const auto& m : map0) joined.insert(joined.end(), m.begin(), m.end());
  // The joined map must name every axis of the Reshape's output once, else the rewrite
  // would not be exact.
  if (joined.size() != mid2_shape->size() || !is_permutation(joined))
    return decline("the axis map does not cover the Reshape's output once");
  Ints perm0_new(joined.size());
  std::iota(perm0_new.begin(), perm0_new.end(), 0);
  std::stable_sort(perm0_new.begin(), perm0_new.end(), [&](int64_t a, int64_t b) {
    return joined[static_cast<size_t>(a)] < joined[static_cast<size_t>(b)];
  });
  Ints perm1_new;
  for (int64_t k : *perm1) perm1_new.push_back(perm0_new.at(static_cast<size_t>(k)));
  Shape mid_shape(out_shape->size(), 0);
  for (size_t i = 0; i < perm1_new.size(); ++i) mid_shape.at(static_cast<size_t>(perm1_new[i])) = (*out_shape)[i];

  Patch p(ir);
  p.edit(reshape).set_input(0, transpose0.input(0));
  rewrite_target(p, reshape, mid_shape);
  p.set_shape(reshape.output(0), to_dims(mid_shape));
  set_attr(p.edit(transpose1), "perm", perm1_new);
  p.remove(transpose0);
  return p;
}

// The Reshape writes no graph output and only Reshapes read it.
const Pattern _pat_remove_top_reshape = {
    {"top", "Reshape", {"x", "..."}, {Down::graph_output(false), Down::readers_are("Reshape")}, Readers::any}};

// Reshape(x) -> { Reshape, Reshape, ... }  ->  every consumer reads x.
RuleResult _p_remove_top_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const onnx::NodeProto& top = cx.match().node("top");
  const auto nodes_next = ir.next_nodes(top);
  if (nodes_next.size() < 2)
    return decline(Cond("reader_count"), "'{}' has {}, fewer than the two the Reshape fusion takes", top.name(),
                   counted(nodes_next.size(), "reader", "readers"));
  // A consumer reading the output as its target shape would keep naming a removed tensor.
  for (const onnx::NodeProto* n : nodes_next)
    for (int k = 1; k < n->input_size(); ++k)
      if (n->input(k) == top.output(0))
        return decline(Cond("as_shape"), "{} '{}' reads '{}' as its shape", n->op_type(), n->name(), top.output(0));
  Patch p(ir);
  if (!p.bypass(top)) return decline(Cond("bypass"), "'{}' can't be bypassed", top.name());
  p.remove(top);
  return p;
}

// Squeeze(Reshape(x, s))  ->  Reshape(x, squeezed shape), writing the Squeeze's output.
RuleResult _p_fuse_squeeze_into_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape = *nodes[0];
  const onnx::NodeProto& squeeze = *nodes[1];
  const auto out_shape = known_dims(ir, squeeze.output(0));
  if (!out_shape || out_shape->empty()) return decline("the Squeeze's output shape is unknown");
  if (!const_target(ir, reshape)) return decline("the target shape is computed");
  Patch p(ir);
  rewrite_target(p, reshape, *out_shape);
  p.edit(reshape).set_output(0, squeeze.output(0));
  p.remove(squeeze);
  return p;
}

}  // namespace vexa::rules
