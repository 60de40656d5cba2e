// A Reshape next to a Transpose: merged into one node, or the tensor between them given a
// layout with batch 1; Reshapes that give a tensor back its own shape bypassed.
#include <fmt/ranges.h>
#include <algorithm>

#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa::rules {

using namespace reduce_detail;

namespace {

using Ints = std::vector<int64_t>;

// Position of `v` in `list` (the lists here are permutations, so it is there).
int64_t position_of(const Ints& list, int64_t v) { return std::find(list.begin(), list.end(), v) - list.begin(); }

// Two recorded shapes that are the same: equal entries, none of them unknown or unnamed.
bool same_dims(const DimList& a, const DimList& b) {
  if (a != b) return false;
  return std::all_of(a.begin(), a.end(),
                     [](const Dim& d) { return d.has_value() || (d.is_symbol() && !d.symbol().empty()); });
}

// The Reshape's target is a constant with a 0 that copies an extent of its input.
bool copies_extents(const IRGraph& ir, const onnx::NodeProto& reshape) {
  if (!const_target(ir, reshape) || int_attr(ir, reshape, "allowzero").value_or(0) != 0) return false;
  const Ints dims = ir.get_const(reshape.input(1))->to_vector<int64_t>();
  return std::find(dims.begin(), dims.end(), 0) != dims.end();
}

// The 4-D layout with batch 1 holding the non-unit entries of `m` in their order; none when
// a batch below 8 would take the place of a channel count that is a multiple of 8.
std::optional<Ints> best_layout(const Ints& m) {
  const Ints a = _list_pop_1(m);
  Ints l;
  if (a.size() == 1)
    l = {1, a[0], 1, 1};
  else if (a.size() == 2)
    l = {1, a[0], 1, a[1]};
  else if (a.size() == 3)
    l = {1, a[0], a[1], a[2]};
  else
    return std::nullopt;
  if (m[1] % 8 == 0 && l[1] < 8) return std::nullopt;
  return l;
}

// The 4-D middle tensor of a pair that the batch-avoiding layouts apply to.
bool batch_to_avoid(const Ints& m) { return m.size() == 4 && m[0] != 1 && std::find(m.begin(), m.end(), 1) != m.end(); }

}  // namespace

// Reshape(x) -> Reshape(back to x's shape) -> ...  ->  x read directly; the first Reshape
// goes too when every consumer was such a Reshape. A restoring Reshape that writes a graph
// output has x's producer write that output instead.
// Matched by hand: the restoring Reshapes are picked among the readers by shape, and a pattern binds no reader.
RuleResult _p_bypass_two_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape0 = *nodes[0];
  const std::string& x = reshape0.input(0);
  const std::optional<DimList> in_shape = shape_of(ir, x).dims();
  if (!in_shape || in_shape->empty())
    return decline("the shape of '{}' is {}, so no Reshape is known to restore it", x,
                   in_shape ? "a scalar" : "unknown");
  if (const size_t producers = ir.pre_nodes(reshape0).size(); producers >= 2)
    return decline(
        "'{}' reads {} producers, its data and a computed target shape, so the shape it gives is not known "
        "to be the recorded one at every run",
        reshape0.name(), producers);

  std::vector<const onnx::NodeProto*> remove_ops;
  const onnx::NodeProto* writes_output = nullptr;
  const auto consumers = ir.next_nodes(reshape0);
  for (const onnx::NodeProto* rs : consumers) {
    if (rs->op_type() != "Reshape" || rs->input(0) != reshape0.output(0)) continue;
    const std::optional<DimList> o_shape = shape_of(ir, rs->output(0)).dims();
    if (!o_shape || !same_dims(*o_shape, *in_shape)) continue;
    if (ir.is_graph_output(rs->output(0))) {
      if (ir.is_graph_input(x) || ir.is_graph_output(x))
        return decline("'{}' is a graph {}, so it cannot take over the name of the graph output '{}'", x,
                       ir.is_graph_input(x) ? "input" : "output", rs->output(0));
      if (writes_output)
        return decline(
            "'{}' and '{}' both restore the shape and are graph outputs, and '{}' can take over one name only",
            writes_output->output(0), rs->output(0), x);
      if (ir.pre_nodes(x).empty()) return decline("'{}' has no producer to write the graph output", x);
      writes_output = rs;
    }
    remove_ops.push_back(rs);
  }
  if (remove_ops.empty())
    return decline("no Reshape reading '{}' restores the shape of '{}', so there is nothing to bypass",
                   reshape0.output(0), x);

  // x takes the graph output's name first (its readers follow), then the others bypass.
  Patch p(ir);
  if (writes_output && !p.replace_value(writes_output->output(0), x))
    return decline("'{}' cannot take over the name of the graph output '{}', so the restoring Reshape stays", x,
                   writes_output->output(0));
  for (const onnx::NodeProto* rs : remove_ops)
    if (rs != writes_output) p.replace_value(rs->output(0), writes_output ? writes_output->output(0) : x);
  if (remove_ops.size() == consumers.size() && !ir.is_graph_output(reshape0.output(0))) remove_ops.push_back(&reshape0);
  p.remove(remove_ops);
  return p;
}

namespace {

// A Reshape and a Transpose in either order (the Reshape first with `rs_first`):
//   A. the Reshape only moves unit axes: it folds into the Transpose's perm;
//   B. the Transpose only moves unit axes: it folds into the Reshape;
//   C. both 4-D, and a reorder of the middle tensor that moves only unit axes gives it the
//      channel and spatial roles of the Reshape's other side: the middle tensor takes that
//      reorder and the Transpose a perm that absorbs it.
RuleResult fuse_pair(const IRGraph& ir, const onnx::NodeProto& reshape, const onnx::NodeProto& transpose,
                     bool rs_first) {
  const size_t rs_idx = rs_first ? 0 : 1;
  const auto rs_i_shape = known_dims(ir, reshape.input(0)), rs_o_shape = known_dims(ir, reshape.output(0));
  const auto tp_i_shape = known_dims(ir, transpose.input(0)), tp_o_shape = known_dims(ir, transpose.output(0));
  const auto tp_perm = perm_of(ir, transpose);
  if (!rs_i_shape || !rs_o_shape || !tp_i_shape || !tp_o_shape || rs_i_shape->empty() || rs_o_shape->empty() ||
      tp_i_shape->empty() || tp_o_shape->empty()) {
    std::string unknown;
    for (const std::string& name : {reshape.input(0), reshape.output(0), transpose.input(0), transpose.output(0)})
      if (const auto d = known_dims(ir, name); unknown.empty() && (!d || d->empty())) unknown = name;
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the axes the pair moves are unknown", unknown);
  }
  if (!tp_perm || tp_perm->size() != tp_i_shape->size() || !is_permutation(*tp_perm))
    return decline(Cond("perm"), "{}, so the axes it moves are unknown",
                   *perm_fault(tp_perm, transpose, tp_i_shape->size()));
  // Only a Reshape read first writes its target shape; a computed one stays as it is.
  const bool may_write_target = rs_idx == 0 && const_target(ir, reshape);
  Patch p(ir);
  // A Reshape read second keeps its target but reads another tensor: a 0 in a constant target
  // would copy an extent of that one, so the target is written out as the recorded output.
  const auto keep_target_meaning = [&] {
    if (rs_idx == 1 && copies_extents(ir, reshape)) rewrite_target(p, reshape, *rs_o_shape);
  };

  if (reshape_to_transpose(*rs_i_shape, *rs_o_shape)) {
    Ints rs_perm;
    std::vector<bool> taken(rs_i_shape->size(), false);
    for (int64_t s : *rs_o_shape)
      for (size_t j = 0; j < rs_i_shape->size(); ++j)
        if (!taken[j] && (*rs_i_shape)[j] == s) {
          taken[j] = true;
          rs_perm.push_back(static_cast<int64_t>(j));
          break;
        }
    Ints perm_new;
    onnx::NodeProto& tp = p.edit(transpose);
    if (rs_idx == 0) {
      for (int64_t q : *tp_perm) perm_new.push_back(rs_perm[static_cast<size_t>(q)]);
      tp.set_input(0, reshape.input(0));
    } else {
      for (int64_t i : rs_perm) perm_new.push_back((*tp_perm)[static_cast<size_t>(i)]);
      tp.set_output(0, reshape.output(0));
    }
    set_attr(tp, "perm", perm_new);
    p.remove(reshape);
    return p;
  }

  if (transpose_to_reshape(*tp_perm, *tp_i_shape)) {
    if (rs_idx == 0) {
      if (!may_write_target)
        return decline(Cond("target"),
                       "the target shape '{}' of '{}' is computed, so the Transpose cannot fold into it",
                       reshape.input(1), reshape.name());
      rewrite_target(p, reshape, *tp_o_shape);
      p.edit(reshape).set_output(0, transpose.output(0));
    } else {
      keep_target_meaning();
      p.edit(reshape).set_input(0, transpose.input(0));
    }
    p.remove(transpose);
    return p;
  }

  const Ints& i_shape = rs_idx == 0 ? *rs_i_shape : *rs_o_shape;
  const Ints& o_shape = rs_idx == 0 ? *rs_o_shape : *rs_i_shape;
  const std::string o_name = rs_idx == 0 ? reshape.output(0) : reshape.input(0);
  std::string why;
  const Ints rs_perm = bypass_reshape_perm2(i_shape, o_shape, align_sub_c(ir), why);
  if (rs_perm.empty())
    return decline(Cond("no_reorder"), "the Reshape '{}' from {} to {} moves no axes the Transpose could take over: {}",
                   reshape.name(), i_shape, o_shape, why);
  Ints perm_new;
  if (rs_idx == 0)
    for (int64_t q : *tp_perm) perm_new.push_back(position_of(rs_perm, q));
  else
    for (int64_t i : rs_perm) perm_new.push_back((*tp_perm)[static_cast<size_t>(i)]);
  if (perm_new == *tp_perm)
    return decline(Cond("same_perm"),
                   "the reorder {} leaves the perm {} of '{}' as it is, so the pair would not change", rs_perm,
                   *tp_perm, transpose.name());
  if (rs_idx == 0 && !may_write_target)
    return decline(Cond("target"),
                   "the target shape '{}' of '{}' is computed, so it cannot be rewritten to the reordered shape",
                   reshape.input(1), reshape.name());

  Ints o_shape_new;
  for (int64_t j : rs_perm) o_shape_new.push_back(o_shape[static_cast<size_t>(j)]);
  onnx::NodeProto tp_new = transpose;
  set_attr(tp_new, "perm", perm_new);
  p.set_shape(o_name, to_dims(o_shape_new));
  if (rs_idx == 0)
    rewrite_target(p, reshape, o_shape_new);
  else
    keep_target_meaning();
  p.remove(transpose);
  p.add(std::move(tp_new));
  return p;
}

}  // namespace

const Pattern _pat_fuse_reshape_transpose = {{"rs", "Reshape", {"x", "..."}}, {"tp", "Transpose", {"rs"}}};
RuleResult _p_fuse_reshape_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return fuse_pair(ir, m.node("rs"), m.node("tp"), true);
}

const Pattern _pat_fuse_transpose_reshape = {{"tp", "Transpose", {"x"}}, {"rs", "Reshape", {"tp", "..."}}};
RuleResult _p_fuse_transpose_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return fuse_pair(ir, m.node("rs"), m.node("tp"), false);
}

// Reshape(x) -> [m0 != 1, ..., 1, ...] -> Transpose  ->  the Reshape writes the batch-1
// layout of the middle tensor and the Transpose reads it with a perm renumbered for it.
// Matched by hand: no reader of the Transpose is a Transpose: Down::readers_are names types allowed, not refused.
RuleResult _p_fuse_reshape_transpose_avoid_batch(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape = *nodes[0];
  const onnx::NodeProto& transpose = *nodes[1];
  for (const onnx::NodeProto* n : ir.next_nodes(transpose))
    if (n->op_type() == "Transpose")
      return decline("'{}' is read by the Transpose '{}', a pair left to fuse_two_transpose first", transpose.name(),
                     n->name());
  const auto r = known_dims(ir, reshape.input(0)), m = known_dims(ir, transpose.input(0));
  const auto t = known_dims(ir, transpose.output(0));
  if (!r || !m || !t) return decline("a shape of the pair is unknown, so no layout can be chosen");
  if (*r == *m) return decline("the Reshape keeps the shape {}, so there is no layout of its own to choose", *r);
  if (r->size() != 4)
    return decline("the input of '{}' is of rank {}, not 4, so the pair is no 4-D pair whose batch a layout avoids",
                   reshape.name(), r->size());
  if (!batch_to_avoid(*m))
    return decline(
        "the middle tensor {} is not 4-D with a batch above 1 and a unit axis, so there is no batch to avoid", *m);
  const auto l = best_layout(*m);
  if (!l)
    return decline(
        "no batch-1 layout of the middle tensor {}: a batch below 8 would take the place of its "
        "channel count {}, a multiple of 8",
        *m, (*m)[1]);
  // sort_index[k]: the position of m holding l[k], equal sizes taken in increasing order.
  Ints sort_index;
  std::vector<bool> taken(4, false);
  for (int64_t v : *l)
    for (size_t j = 0; j < 4; ++j)
      if (!taken[j] && (*m)[j] == v) {
        taken[j] = true;
        sort_index.push_back(static_cast<int64_t>(j));
        break;
      }
  const auto src_perm = perm_of(ir, transpose);
  if (!src_perm || src_perm->size() != 4 || !is_permutation(*src_perm))
    return decline("{}, so the axes it moves are unknown", *perm_fault(src_perm, transpose, 4));
  Ints new_perm, t_new;
  for (int64_t q : *src_perm) new_perm.push_back(position_of(sort_index, q));
  for (int64_t q : new_perm) t_new.push_back((*l)[static_cast<size_t>(q)]);
  if (t_new != *t)
    return decline(
        "the recorded output shape {} disagrees with the renumbered perm's {}, so the layout would change "
        "the output",
        *t, t_new);
  if (!const_target(ir, reshape))
    return decline("the target shape '{}' of '{}' is computed, so it cannot be rewritten to the batch-1 layout {}",
                   reshape.input(1), reshape.name(), *l);

  Patch p(ir);
  onnx::NodeProto rs_new = reshape, tp_new = transpose;
  rs_new.set_input(1, p.rewrite_const(reshape.input(1), Array::from_vector(*l), "_shape", reshape.name()));
  p.set_shape(reshape.output(0), to_dims(*l));
  set_attr(tp_new, "perm", new_perm);
  p.remove(nodes);
  p.add(std::move(rs_new));
  p.add(std::move(tp_new));
  return p;
}

// Transpose(x) -> [m0 != 1, ..., 1, ...] -> Reshape  ->  the Transpose puts the unit axis
// first, which writes the batch-1 layout of the middle tensor; the Reshape stays.
// Matched by hand: no reader of the Reshape is a Reshape: Down::readers_are names types allowed, not refused.
RuleResult _p_fuse_transpose_reshape_avoid_batch(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& transpose = *nodes[0];
  for (const onnx::NodeProto* n : ir.next_nodes(*nodes[1]))
    if (n->op_type() == "Reshape")
      return decline("'{}' is read by the Reshape '{}', a pair left to fuse_two_reshape first", nodes[1]->name(),
                     n->name());
  const onnx::NodeProto& reshape = *nodes[1];
  const auto i = known_dims(ir, transpose.input(0)), m = known_dims(ir, transpose.output(0));
  if (!i || !m) return decline("a shape of the pair is unknown, so no layout can be chosen");
  // The Reshape stays: its target must not read the middle tensor's layout.
  const std::optional<Array> target = const_target(ir, reshape) ? ir.get_const(reshape.input(1)) : std::nullopt;
  if (!target)
    return decline("the target shape of '{}' is computed, so it may read the layout that the Transpose changes",
                   reshape.name());
  const Ints dims = target->to_vector<int64_t>();
  if (int_attr(ir, reshape, "allowzero").value_or(0) == 0 && std::find(dims.begin(), dims.end(), 0) != dims.end())
    return decline("the target shape {} of '{}' copies dimensions of the middle tensor (a 0), which the layout changes",
                   dims, reshape.name());
  if (i->size() != 4)
    return decline("the input of '{}' is of rank {}, not 4, so the pair is no 4-D pair whose batch a layout avoids",
                   transpose.name(), i->size());
  if (!batch_to_avoid(*m))
    return decline(
        "the middle tensor {} is not 4-D with a batch above 1 and a unit axis, so there is no batch to avoid", *m);
  const auto l = best_layout(*m);
  if (!l)
    return decline(
        "no batch-1 layout of the middle tensor {}: a batch below 8 would take the place of its "
        "channel count {}, a multiple of 8",
        *m, (*m)[1]);
  const auto src_perm = perm_of(ir, transpose);
  if (!src_perm || src_perm->size() != 4 || !is_permutation(*src_perm))
    return decline("{}, so the axes it moves are unknown", *perm_fault(src_perm, transpose, 4));
  Ints new_perm, i_new;
  for (size_t k = 0; k < 4; ++k)
    if ((*m)[k] == 1) new_perm.push_back((*src_perm)[k]);
  for (size_t k = 0; k < 4; ++k)
    if ((*m)[k] != 1) new_perm.push_back((*src_perm)[k]);
  for (int64_t q : new_perm) i_new.push_back((*i)[static_cast<size_t>(q)]);
  if (i_new != *l)
    return decline("the Transpose cannot write the batch-1 layout {}: unit axes first gives {}", *l, i_new);

  Patch p(ir);
  onnx::NodeProto tp_new = transpose;
  set_attr(tp_new, "perm", new_perm);
  p.set_shape(transpose.output(0), to_dims(*l));
  p.remove(transpose);
  p.add(std::move(tp_new));
  return p;
}

}  // namespace vexa::rules
