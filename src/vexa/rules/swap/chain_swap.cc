// Transpose and Reshape chains reordered, also behind a 1x1 Conv on a batch of vectors or a
// uxMatMul, so that layout operators meet and fuse or cancel.
#include <fmt/ranges.h>
#include <algorithm>
#include <optional>

#include "support/array_math.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/rules/swap/swap_support.h"
#include "vexa/vexa_utils/pointwise_const.h"

namespace vexa::rules {

namespace {

// A value that is not in the list gives the list's length, so callers pass only values known to be
// present.
int64_t position(const Ints& list, int64_t value) {
  return static_cast<int64_t>(std::find(list.begin(), list.end(), value) - list.begin());
}

// The swap is decided by the neighbours (`forced`), else the bypass verdicts and the
// marked direction: a new bypass Reshape always moves, a matched bypass one never.
bool swap_decision(bool forced, bool bypass_after, bool bypass_before, bool swap_dir_same) {
  // `forced` outranks the mark, and so does a Reshape that would become a bypass one. For example,
  // with nothing forced and both bypass flags false, the mark alone decides; with `bypass_before`
  // true the answer is no even when the mark agrees.
  if (forced || bypass_after) return true;
  return !bypass_before && swap_dir_same;
}

}  // namespace

// Transpose -> Reshape  ->  Reshape -> Transpose, 4-D throughout: the new Reshape groups
// the input's own axes, the new Transpose moves whole groups.
//   x [1, 3, 4, 5] -> Transpose [0, 2, 3, 1] -> Reshape [4, 5, 3, 1]
//   x [1, 3, 4, 5] -> Reshape [3, 4, 1, 5] -> Transpose [1, 3, 0, 2]
const Pattern _pat_swap_transpose_reshape = {{"t", "Transpose", {"x"}},
                                             {"r", "Reshape", {"t", "s"}, Readers::not_output}};

// The rule drops the unit axes, finds which output axes each independent group of the Reshape
// forms, lays the groups out in input order to get the new Reshape, and puts the unit axes back at
// the end. It declines before building a patch, so a refusal leaves the graph as it was.
RuleResult _p_swap_transpose_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& tp = m.node("t");
  const onnx::NodeProto& rs = m.node("r");
  const auto in_shape = sized_shape(ir, tp.input(0)), mid_shape = sized_shape(ir, rs.input(0)),
             out_shape = sized_shape(ir, rs.output(0));
  if (!in_shape || !mid_shape || !out_shape)
    return decline(Cond("shape"),
                   "the shape of '{}' is unknown or not in positive sizes, so the axes of the pair cannot be matched",
                   first_unsized(ir, {tp.input(0), rs.input(0), rs.output(0)}));
  if (in_shape->size() != 4 || mid_shape->size() != 4 || out_shape->size() != 4)
    return decline(Cond("rank"),
                   "the pair '{}', '{}' is not 4-D on every side ({}, {}, {}), so the new Reshape has no 4-D axes to "
                   "group",
                   tp.name(), rs.name(), *in_shape, *mid_shape, *out_shape);
  const std::optional<Ints> perm = perm_of(ir, tp);
  if (const auto fault = perm_fault(perm, tp, 4))
    return decline(Cond("perm"), "{}, so the axes it moves are unknown", *fault);
  if (is_identity(*perm))
    return decline(Cond("identity_perm"),
                   "the Transpose '{}' keeps the axes in order, so there is no reordering to move", tp.name());

  // Neighbours of the same type are left alone first, so that a pair which could simply fuse is
  // not pulled apart by the swap.
  if (count_around(ir, tp, "Transpose") > 0)
    return decline(Cond("transpose_pair"),
                   "a Transpose feeds the Transpose '{}': the pair is left to fuse_two_transpose first", tp.name());
  if (count_around(ir, rs, "Reshape") > 0)
    return decline(Cond("reshape_pair"),
                   "the Reshape '{}' touches another Reshape: they are left to fuse_two_reshape first", rs.name());
  const bool bypass_before = reshape_is_bypass(ir, *mid_shape, *out_shape);
  // The reverse rule below reads the same mark the other way round. When nothing is forced and no
  // bypass Reshape is involved, only one of the two rules therefore moves a given Transpose, and
  // they do not undo each other.
  const bool swap_dir_same = !contains(ir.node_swap_up, tp.name());
  if (bypass_before && !swap_dir_same)
    return decline(Cond("direction"),
                   "the Reshape '{}' only inserts or drops unit axes and the Transpose '{}' is marked to move towards "
                   "the inputs, so moving it down would go against its mark",
                   rs.name(), tp.name());
  // The move brings two Reshapes or two Transposes together.
  const bool forced = count_around(ir, tp, "Reshape") > 1 || count_around(ir, rs, "Transpose") > 1;

  // On the non-unit axes: mid axis j comes from non-unit input axis reindex[j].
  Shape mid_non_1;
  Ints perm_non_1;
  // Unit axes hold no data order, so they are left out here and placed freely later. In the
  // example above mid [1, 4, 5, 3] gives mid_non_1 [4, 5, 3] and perm_non_1 [2, 3, 1].
  for (size_t i = 0; i < 4; ++i)
    if ((*mid_shape)[i] != 1) {
      mid_non_1.push_back((*mid_shape)[i]);
      perm_non_1.push_back((*perm)[i]);
    }
  if (mid_non_1.empty())
    return decline(Cond("one_element"), "the data '{}' holds one element, so there is no order to move", rs.input(0));
  // Ranking the kept input axes closes the gaps left by the unit axes. For perm_non_1 [2, 3, 1]
  // the sorted list is [1, 2, 3], so reindex is [1, 2, 0] and its inverse [2, 0, 1].
  Ints sorted = perm_non_1;
  std::sort(sorted.begin(), sorted.end());
  Ints reindex;
  for (int64_t p : perm_non_1) reindex.push_back(position(sorted, p));
  const Ints reindex_inverse = inverse_perm(reindex);
  const Shape out_non_1 = non_unit(*out_shape);
  const ShapeMap parts = seperate_independent_part_for_reshape(mid_non_1, out_non_1);

  // Each output group must come from adjacent input axes in ascending order; the groups are
  // laid out in input order (slot: the group's first input axis).
  std::vector<Shape> mid_slots(mid_non_1.size());
  std::vector<Ints> inverse_slots(mid_non_1.size());
  for (const IndependentPart& part : parts) {
    Ints idx;
    // Looking up `a` in the inverse gives the non-unit input axis that mid axis `a` comes from.
    for (int64_t a : part.in_axes) idx.push_back(position(reindex_inverse, a));
    // Merged axes must already be neighbours in the input. For mid [2, 5, 4, 3] made by perm [0,
    // 3, 2, 1] and reshaped to [2, 20, 3, 1], the group of 5 and 4 comes from input axes 3 and 2,
    // a step of -1, so the rule declines.
    for (size_t k = 0; k + 1 < idx.size(); ++k)
      if (idx[k + 1] - idx[k] != 1)
        return decline(
            Cond("groups"),
            "a group of the Reshape comes from input axes apart or out of order, so no Reshape before the Transpose "
            "forms it");
    // Groups hold distinct input axes, so no two of them share a slot. Slots that are not the
    // first axis of a group stay empty and add nothing when they are joined.
    const auto slot = static_cast<size_t>(idx[0]);
    inverse_slots[slot] = part.out_axes;
    for (int64_t a : part.out_axes) mid_slots[slot].push_back(out_non_1[static_cast<size_t>(a)]);
  }
  Shape new_mid;
  Ints new_perm_inverse;
  // Joining the slots gives the new Reshape's axes and, for each, the output axis it ends up on.
  // The example gives new_mid [3, 4, 5] and new_perm_inverse [2, 0, 1], so new_perm is [1, 2, 0].
  for (size_t s = 0; s < mid_slots.size(); ++s) {
    new_mid.insert(new_mid.end(), mid_slots[s].begin(), mid_slots[s].end());
    new_perm_inverse.insert(new_perm_inverse.end(), inverse_slots[s].begin(), inverse_slots[s].end());
  }
  Ints new_perm = inverse_perm(new_perm_inverse);

  // The unit axes of the output: a 1 in front of the last group for three groups, else at
  // the end; the first unit axis of the output takes the highest unit position.
  const size_t num_of_1 = out_shape->size() - out_non_1.size();
  if (num_of_1 > 0) {
    // The inserted 1 pushes the last group from axis 2 to axis 3, so the perm entry that named it
    // must follow. In the example new_mid becomes [3, 4, 1, 5] and new_perm [1, 3, 0].
    if (new_mid.size() == 3 && num_of_1 == 1) {
      new_mid.insert(new_mid.begin() + 2, 1);
      for (int64_t& e : new_perm)
        if (e == 2) e = 3;
    } else {
      new_mid.insert(new_mid.end(), num_of_1, 1);
    }
    Ints idx_of_1;
    for (size_t i = 0; i < new_mid.size(); ++i)
      if (new_mid[i] == 1) idx_of_1.push_back(static_cast<int64_t>(i));
    // Going through the output axes in ascending order keeps each insertion point valid, because
    // the entries in front of it are already in place. Both shapes have as many unit axes as each
    // other, so `idx_of_1` does not run out. The example inserts 2 at position 3 and ends at [1,
    // 3, 0, 2].
    for (size_t i = 0; i < out_shape->size(); ++i)
      if ((*out_shape)[i] == 1) {
        new_perm.insert(new_perm.begin() + static_cast<std::ptrdiff_t>(i), idx_of_1.back());
        idx_of_1.pop_back();
      }
  }
  // This can be decided only now, since whether the new Reshape is a bypass one depends on the
  // shape just built.
  if (!swap_decision(forced, reshape_is_bypass(ir, *in_shape, new_mid), bypass_before, swap_dir_same))
    return decline(Cond("direction"), "the Transpose '{}' would move against its marked direction", tp.name());

  Patch p(ir);
  // Working on copies carries over the names and the attributes that are not set below.
  onnx::NodeProto rs_new = rs, tp_new = tp;
  set_attr(tp_new, "perm", new_perm);
  const std::string mid = p.name_join(tp.output(0), "_sw");
  tp_new.set_input(0, mid);
  // The last node takes over the old result name, so readers of the pair need no change.
  tp_new.set_output(0, rs.output(0));
  rs_new.set_input(0, tp.input(0));
  rs_new.set_output(0, mid);
  rs_new.set_input(1, p.add_const(rs.input(1), "_sw", shape_const(new_mid)));
  // Neither op changes the element type, so the type of the pair's input also holds for the tensor
  // between the new nodes.
  if (const auto dtype = ir.get_dtype(tp.input(0))) p.set_shape(mid, to_dims(new_mid), dtype);
  p.remove(m.nodes());
  p.add(std::move(rs_new));
  p.add(std::move(tp_new));
  return p;
}

// Reshape -> Transpose  ->  Transpose -> Reshape: when the perm moves whole groups of the
// Reshape and keeps each group's axes in order, the input axes move group by group.
//   x [6, 5] -> Reshape [2, 3, 5] -> Transpose [2, 0, 1]
//   x [6, 5] -> Transpose [1, 0] -> Reshape [5, 2, 3]
const Pattern _pat_swap_reshape_transpose = {{"r", "Reshape", {"x", "s"}},
                                             {"t", "Transpose", {"r"}, Readers::not_output}};

// The rule follows groups of Reshape axes through the Transpose. Each group has to come out whole
// and in order; its input axes then stand for it in the new perm. The new Transpose works on the
// input's rank, which may differ from that of the old one.
RuleResult _p_swap_reshape_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& rs = m.node("r");
  const onnx::NodeProto& tp = m.node("t");
  const auto in_shape = sized_shape(ir, rs.input(0)), mid_shape = sized_shape(ir, rs.output(0)),
             out_shape = sized_shape(ir, tp.output(0));
  if (!in_shape || !mid_shape || !out_shape)
    return decline(Cond("shape"),
                   "the shape of '{}' is unknown or not in positive sizes, so the axes of the pair cannot be matched",
                   first_unsized(ir, {rs.input(0), rs.output(0), tp.output(0)}));
  const std::optional<Ints> perm = perm_of(ir, tp);
  if (const auto fault = perm_fault(perm, tp, mid_shape->size()))
    return decline(Cond("perm"), "{}, so the axes it moves are unknown", *fault);
  if (is_identity(*perm))
    return decline(Cond("identity_perm"),
                   "the Transpose '{}' keeps the axes in order, so there is no reordering to move", tp.name());

  if (count_around(ir, rs, "Reshape") > 0)
    return decline(Cond("reshape_pair"), "a Reshape feeds the Reshape '{}': the pair is left to fuse_two_reshape first",
                   rs.name());
  if (count_around(ir, tp, "Transpose") > 0)
    return decline(Cond("transpose_pair"),
                   "the Transpose '{}' feeds a Transpose: the pair is left to fuse_two_transpose first", tp.name());
  const bool bypass_before = reshape_is_bypass(ir, *in_shape, *mid_shape);
  // The mark is read as in the rule above but with the opposite sense, because here the Transpose
  // moves towards the inputs.
  const bool swap_dir_same = contains(ir.node_swap_up, tp.name());
  if (bypass_before && !swap_dir_same)
    return decline(Cond("direction"),
                   "the Reshape '{}' only inserts or drops unit axes and the Transpose '{}' is not marked to move "
                   "towards the inputs, so moving it up would go against its mark",
                   rs.name(), tp.name());
  const bool forced = count_around(ir, rs, "Transpose") > 1 || count_around(ir, tp, "Reshape") > 1;

  Shape mid_non_1;
  Ints non_1_axes;  // the mid axis of each entry of mid_non_1
  // The original axis numbers are kept beside the sizes, because the group indices count non-unit
  // axes only while the perm counts all of them.
  for (size_t i = 0; i < mid_shape->size(); ++i)
    if ((*mid_shape)[i] != 1) {
      mid_non_1.push_back((*mid_shape)[i]);
      non_1_axes.push_back(static_cast<int64_t>(i));
    }
  if (mid_non_1.empty())
    return decline(Cond("one_element"), "the data '{}' holds one element, so there is no order to move", rs.input(0));
  // The input keeps its unit axes here, so that `in_axes` are real input axes and can go straight
  // into the new perm.
  const ShapeMap parts = seperate_independent_part_for_reshape(*in_shape, mid_non_1);

  // The axes of a group keep their order through the Transpose.
  const Ints out_pos = inverse_perm(*perm);
  for (const IndependentPart& part : parts) {
    Ints after;
    // This turns a group member into its original mid axis and then into its place after the
    // Transpose. In the example the group {0, 1} of [2, 3, 5] lands at places 1 and 2 under perm
    // [2, 0, 1], which is ascending.
    for (int64_t k : part.out_axes) after.push_back(out_pos[static_cast<size_t>(non_1_axes[static_cast<size_t>(k)])]);
    if (!std::is_sorted(after.begin(), after.end()))
      return decline(Cond("groups"),
                     "the Transpose '{}' reorders the axes of a group of the Reshape '{}', so the group cannot form "
                     "before it",
                     tp.name(), rs.name());
  }
  // The non-unit axes in Transpose order, renumbered 0 .. n-1; whole groups are peeled off
  // the front.
  Ints rest;
  for (int64_t a : *perm)
    if ((*mid_shape)[static_cast<size_t>(a)] != 1) rest.push_back(position(non_1_axes, a));
  Ints new_perm;
  // Order alone is not enough, as another axis may sit inside a group. For mid [2, 3, 5] with perm
  // [0, 2, 1], the group {0, 1} lands at 0 and 2 in order, but no group matches the front of [0,
  // 2, 1], so the rule declines.
  while (!rest.empty()) {
    const IndependentPart* found = nullptr;
    // `n` stays within the length of `rest`, so the comparison does not read past its end. In the
    // example `rest` is [2, 0, 1]: group {2} goes first and adds input axis 1, then {0, 1} adds
    // input axis 0, giving new_perm [1, 0].
    for (size_t n = 1; n <= rest.size() && !found; ++n)
      for (const IndependentPart& part : parts)
        if (part.out_axes.size() == n && std::equal(part.out_axes.begin(), part.out_axes.end(), rest.begin())) {
          found = &part;
          break;
        }
    if (!found)
      return decline(Cond("groups"),
                     "the Transpose '{}' splits a group of the Reshape '{}', so no Reshape after it forms the same "
                     "groups",
                     tp.name(), rs.name());
    // The erased length is that of a matched group, which is at least 1, so the loop ends.
    new_perm.insert(new_perm.end(), found->in_axes.begin(), found->in_axes.end());
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(found->out_axes.size()));
  }
  // Other ranks may change: the example goes from a 3-D Transpose to a 2-D one.
  if (perm->size() == 4 && new_perm.size() != 4)
    return decline(Cond("rank"), "the 4-D Transpose '{}' would move onto another rank ({}), off its 4-D form",
                   tp.name(), new_perm.size());
  Shape mid_new;
  for (int64_t a : new_perm) mid_new.push_back((*in_shape)[static_cast<size_t>(a)]);
  if (!swap_decision(forced, reshape_is_bypass(ir, mid_new, *out_shape), bypass_before, swap_dir_same))
    return decline(Cond("direction"), "the Transpose '{}' would move against its marked direction", tp.name());

  Patch p(ir);
  onnx::NodeProto tp_new = tp, rs_new = rs;
  set_attr(tp_new, "perm", new_perm);
  tp_new.set_input(0, rs.input(0));
  const std::string mid = p.name_join(rs.output(0), "_sw");
  tp_new.set_output(0, mid);
  if (const auto dtype = ir.get_dtype(rs.input(0))) p.set_shape(mid, to_dims(mid_new), dtype);
  rs_new.set_input(0, mid);
  rs_new.set_output(0, tp.output(0));
  // The Reshape now comes last, so its target is the old Transpose's result shape and not the
  // shape it used to form.
  rs_new.set_input(1, p.add_const(rs.input(1), "_sw", shape_const(*out_shape)));
  p.remove(m.nodes());
  p.add(std::move(tp_new));
  p.add(std::move(rs_new));
  return p;
}

// Conv 1x1 on a batch of vectors [N, C, 1, 1] -> Reshape -> Transpose that puts the batch
// axis last and the channel axes, in order, in front  ->  Transpose [3, 1, 2, 0] to
// [1, C, 1, N] -> the same Conv once over the batch -> Reshape to the old result.
//   x [6, 16, 1, 1] -> Conv -> [6, 32, 1, 1] -> Reshape [6, 4, 8, 1] -> Transpose [1, 2, 3, 0]
//   x -> Transpose -> [1, 16, 1, 6] -> Conv -> [1, 32, 1, 6] -> Reshape [4, 8, 1, 6]
const Pattern _pat_swap_conv_reshape_transpose = {
    {"c", "Conv", {"x", "w", "b?"}}, {"r", "Reshape", {"c", "_"}}, {"t", "Transpose", {"r"}}};

// A 1x1 Conv treats each spatial position alone, so N batch entries give the same numbers as N
// positions along the width. The checks establish that the old chain ends with the channels in
// front and the batch last, which a single Reshape can then form from [1, C, 1, N].
RuleResult _p_swap_conv_reshape_transpose(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const onnx::NodeProto& tp = m.node("t");
  const auto conv_in = sized_shape(ir, conv.input(0)), rs_in = sized_shape(ir, conv.output(0)),
             tp_in = sized_shape(ir, tp.input(0)), tp_out = sized_shape(ir, tp.output(0));
  if (!conv_in || !rs_in || !tp_in || !tp_out)
    return decline(
        Cond("shape"),
        "the shape of '{}' is unknown or not in positive sizes, so the batch of the chain cannot be followed",
        first_unsized(ir, {conv.input(0), conv.output(0), tp.input(0), tp.output(0)}));
  if (conv_in->size() != 4 || rs_in->size() != 4 || tp_in->size() != 4 || tp_out->size() != 4)
    return decline(Cond("rank"),
                   "the chain from '{}' to '{}' is not 4-D ({}, {}, {}, {}), so the batch cannot be laid along the "
                   "width for one Conv",
                   conv.name(), tp.name(), *conv_in, *rs_in, *tp_in, *tp_out);
  // With N equal to 1 the batch already takes a single Conv step, so only N above 1 is worth
  // moving.
  if ((*conv_in)[2] != 1 || (*conv_in)[3] != 1 || (*conv_in)[0] == 1)
    return decline(Cond("batch"),
                   "the input {} of the Conv '{}' is no batch of vectors [N, C, 1, 1] with N above 1, so there is no "
                   "batch to move",
                   *conv_in, conv.name());
  if ((*tp_out)[2] != 1)
    return decline(Cond("unit_axis"), "the output {} of the Transpose '{}' has no unit axis 2 for the new chain",
                   *tp_out, tp.name());
  // A larger kernel, a stride or a pad would mix or drop entries once the batch lies along the
  // width.
  if (attr<Ints>(ir, conv, "kernel_shape") != Ints{1, 1} || attr<Ints>(ir, conv, "dilations") != Ints{1, 1} ||
      attr<Ints>(ir, conv, "pads") != Ints{0, 0, 0, 0} || attr<Ints>(ir, conv, "strides") != Ints{1, 1})
    return decline(Cond("kernel"),
                   "the Conv '{}' is not a 1x1 one with unit strides and dilations and no pads, so it does not work "
                   "on each batch entry's vector alone",
                   conv.name());

  // Without unit axes the Conv's result is [N, C], so exactly two groups means the Reshape merges
  // nothing across the two. A single output channel leaves only the batch axis and does not pass.
  const ShapeMap parts = seperate_independent_part_for_reshape(non_unit(*rs_in), non_unit(*tp_in));
  if (parts.size() != 2)
    return decline(Cond("groups"),
                   "the Reshape '{}' from {} to {} does not keep the batch and the channels apart, so the batch cannot "
                   "move on its own",
                   m.node("r").name(), *rs_in, *tp_in);
  // The first group must be the batch axis kept whole. From [6, 32] to [6, 4, 8] this holds, while
  // [2, 3, 32] would split the 6 and is refused.
  if (parts[0] != IndependentPart{{0}, {0}})
    return decline(Cond("groups"),
                   "the Reshape '{}' from {} to {} splits the batch axis, so the batch cannot move as one axis",
                   m.node("r").name(), *rs_in, *tp_in);
  const std::optional<Ints> perm = perm_of(ir, tp);
  if (const auto fault = perm_fault(perm, tp, 4))
    return decline(Cond("perm"), "{}, so the axes it moves are unknown", *fault);
  // Axis 2 of the output is 1 by now, so once the first two axes hold the channels the last one
  // must hold the batch. In the example 4 * 8 = 32 channels leave 6 for axis 3.
  if ((*tp_out)[0] * (*tp_out)[1] != (*rs_in)[1])
    return decline(Cond("channels"),
                   "the first two axes of the output {} of the Transpose '{}' do not hold the {} channels, so the new "
                   "chain would lay them out otherwise",
                   *tp_out, tp.name(), (*rs_in)[1]);
  if ((*perm)[0] > (*perm)[1])
    return decline(Cond("perm_order"),
                   "the Transpose '{}' (perm {}) exchanges its first two axes, which the new chain keeps in order",
                   tp.name(), *perm);
  // The new chain lays the batch along the last axis and the channels, split as the Reshape
  // splits them, in front: the Transpose must do the same.
  int64_t batch_axis = -1;
  // The batch is the first non-unit axis, because N is above 1 and its group comes first and
  // unsplit. Unit axes in front of it are skipped.
  for (size_t i = 0; i < 4 && batch_axis < 0; ++i)
    if ((*tp_in)[i] != 1) batch_axis = static_cast<int64_t>(i);
  if ((*perm)[3] != batch_axis)
    return decline(Cond("perm_order"),
                   "the Transpose '{}' (perm {}) does not move the batch axis {} last, where the new chain lays it",
                   tp.name(), *perm, batch_axis);
  Ints channel_axes;
  // Unit axes are passed over, since their place does not change the data order. For [6, 4, 8, 1]
  // and perm [1, 2, 3, 0] the channel axes are [1, 2], which is ascending.
  for (size_t j = 0; j < 3; ++j)
    if ((*tp_in)[static_cast<size_t>((*perm)[j])] != 1) channel_axes.push_back((*perm)[j]);
  if (!std::is_sorted(channel_axes.begin(), channel_axes.end()))
    return decline(Cond("perm_order"),
                   "the Transpose '{}' (perm {}) reorders the channel axes {}, which the new chain keeps in order",
                   tp.name(), *perm, channel_axes);

  Patch p(ir);
  const int64_t n = (*conv_in)[0], c = (*conv_in)[1], o = (*rs_in)[1];
  // This perm takes [6, 16, 1, 1] to [1, 16, 1, 6]. The channels stay on axis 1, so the weights
  // and the bias are used as they are.
  const std::string tp_new = p.op("Transpose", {conv.input(0)}, {.attrs = {{"perm", Ints{3, 1, 2, 0}}}});
  onnx::NodeProto conv_new = conv;
  conv_new.set_input(0, tp_new);
  const std::string conv_out = p.name_join(conv.output(0), "_sw");
  conv_new.set_output(0, conv_out);
  p.add(std::move(conv_new));
  // One Reshape replaces the old Reshape and Transpose: in [1, 32, 1, 6] the batch already varies
  // fastest, which is the order of [4, 8, 1, 6]. It takes over the old result name.
  p.op("Reshape", {conv_out, shape_const(*tp_out)}, {.outputs = tp.output(0)});
  if (const auto dtype = ir.get_dtype(conv.input(0))) p.set_shape(tp_new, to_dims({1, c, 1, n}), dtype);
  if (const auto dtype = ir.get_dtype(conv.output(0))) p.set_shape(conv_out, to_dims({1, o, 1, n}), dtype);
  p.remove(m.nodes());
  return p;
}

// uxMatMul(A, B) [b, n, 1, m] -> Transpose -> Reshape to two non-unit axes  ->
// uxMatMul(B, A) [b, m, 1, n] -> Reshape [1, b*m, 1, n] -> Transpose, when the old chain
// lays out (b, m) merged and n, in either order: operands exchanged, the product comes
// transposed by (0, 3, 2, 1), and so does a constant C.
//   [1, 64, 1, 49] -> Transpose [0, 3, 2, 1] -> Reshape [1, 1, 49, 64]
//   uxMatMul(B, A) [1, 49, 1, 64] -> Reshape [1, 49, 1, 64] -> Transpose [0, 2, 1, 3]
const Pattern _pat_swap_uxmatmul_transpose_reshape = {
    {"mm", "uxMatMul", {"a", "b", "c?"}}, {"t", "Transpose", {"mm"}}, {"r", "Reshape", {"t", "_"}}};

// Exchanging the operands yields the product with n and m swapped, so the old Transpose is
// absorbed and a plain Reshape can merge b and m. The rule labels the axes of the old result,
// checks that they read as merged b and m beside n, and builds a last Transpose that restores
// their order and the unit axes.
RuleResult _p_swap_uxmatmul_transpose_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mm = m.node("mm");
  const onnx::NodeProto& tp = m.node("t");
  const onnx::NodeProto& rs = m.node("r");
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("operands"), "{}", *fault);
  const auto tp_in = sized_shape(ir, tp.input(0)), rs_in = sized_shape(ir, rs.input(0)),
             rs_out = sized_shape(ir, rs.output(0));
  if (!tp_in || !rs_in || !rs_out)
    return decline(
        Cond("shape"),
        "the shape of '{}' is unknown or not in positive sizes, so the axes of the product cannot be followed",
        first_unsized(ir, {tp.input(0), rs.input(0), rs.output(0)}));
  if (tp_in->size() != 4 || rs_in->size() != 4 || rs_out->size() != 4 || (*tp_in)[2] != 1)
    return decline(
        Cond("rank"),
        "the chain is not 4-D with the product [b, n, 1, m] ({}, {}, {}), so the exchange, made for that form, does "
        "not apply",
        *tp_in, *rs_in, *rs_out);
  if (ir.is_const(mm.input(0)))
    return decline(Cond("const_operand"),
                   "the first operand '{}' of '{}' is a constant, and the exchanged product would read it second",
                   mm.input(0), mm.name());
  const int64_t b = (*tp_in)[0], n = (*tp_in)[1], mdim = (*tp_in)[3];
  const std::optional<Ints> perm = perm_of(ir, tp);
  if (const auto fault = perm_fault(perm, tp, 4))
    return decline(Cond("perm"), "{}, so the axes it moves are unknown", *fault);
  const Shape out_non_1 = non_unit(*rs_out);
  // The output list has no 1 in it, so finding n there also proves that n is above 1. The labels
  // below rely on that.
  if (out_non_1.size() != 2 || !contains(out_non_1, n))
    return decline(Cond("layout"),
                   "the output {} of the Reshape '{}' does not leave two non-unit axes, one of them n = {}, so it is "
                   "no layout of the merged b and m and of n",
                   *rs_out, rs.name(), n);
  // at[k] is the place of product axis k after the Transpose. Axis b must come before axis m,
  // because the new Reshape merges them with m varying fastest.
  const Ints at = inverse_perm(*perm);
  if (at[0] > at[3])
    return decline(Cond("perm_order"),
                   "the Transpose '{}' (perm {}) puts the batch axis after the m axis, so b and m do not merge in the "
                   "order of the exchanged product",
                   tp.name(), *perm);
  if (seperate_independent_part_for_reshape(*rs_in, out_non_1).size() != 2)
    return decline(Cond("layout"),
                   "the Reshape '{}' from {} to {} does not form two independent groups, so it is no layout of the "
                   "merged b and m and of n",
                   rs.name(), *rs_in, *rs_out);

  // The non-unit axes of the Transpose's result by what they hold: b, n or m.
  std::string labels;
  // The letters follow the product's axes b, n, unit and m. Axis 2 has size 1 by the check above,
  // so `u` does not enter the labels. For [1, 64, 1, 49] with perm [0, 3, 2, 1] the result is
  // "mn".
  for (int64_t a : *perm)
    if ((*tp_in)[static_cast<size_t>(a)] != 1) labels += "bnum"[a];
  // Axes of size 1 are missing from `labels`, so they must also be missing from the order it is
  // compared with. With b = 1, "bmn" becomes "mn", which matches the example.
  const auto present = [&](std::string order) {
    std::erase_if(order, [&](char l) { return (l == 'b' && b == 1) || (l == 'm' && mdim == 1); });
    return order;
  };
  const int64_t merged = b * mdim;
  bool merged_first = false;
  // The sizes are compared together with the labels: labels alone would accept a Reshape that cuts
  // the data at another place. In the example merged is 1 * 49 and the output without unit axes is
  // [49, 64].
  if (labels == present("bmn") && out_non_1 == Shape{merged, n})
    merged_first = true;
  else if (!(labels == present("nbm") && out_non_1 == Shape{n, merged}))
    return decline(Cond("layout"),
                   "the chain lays out its axes as '{}' into {}, not the merged b and m axes and the n axis as one "
                   "group each, so the exchanged product does not give the same layout",
                   labels, out_non_1);
  std::optional<Array> c_new;
  if (m.has("c")) {
    const std::optional<Array> c = ir.get_const(m.value("c"));
    if (!c)
      return decline(Cond("computed_c"),
                     "the third operand '{}' is computed, so it cannot be transposed for the exchanged product",
                     m.value("c"));
    if (c->ndim() > 4)
      return decline(Cond("rank_c"),
                     "the third operand '{}' has {} axes, more than four, so it cannot be transposed for the "
                     "exchanged product",
                     m.value("c"), c->ndim());
    // The constant must follow the product's transposition to be added to the same entries, and it
    // is brought to four axes first so that the 4-D perm applies.
    c_new = transpose(const_shape_fillup(*c, 4), {0, 3, 2, 1});
  }

  // Output axis i of the new Transpose: the first unit axis takes axis 0 and the second
  // axis 2 of [1, b*m, 1, n]; the non-unit ones take axes 1 and 3 in the order found.
  Ints new_perm;
  Ints units = {0, 2}, groups = merged_first ? Ints{1, 3} : Ints{3, 1};
  // The 4-D output has two non-unit axes and therefore two unit ones, so neither list runs empty.
  // For [1, 1, 49, 64] the entries are taken as 0, 2, 1, 3.
  for (int64_t d : *rs_out) {
    Ints& from = d == 1 ? units : groups;
    new_perm.push_back(from.front());
    from.erase(from.begin());
  }

  Patch p(ir);
  onnx::NodeProto mm_new = mm, rs_new = rs, tp_new = tp;
  mm_new.set_input(0, mm.input(1));
  mm_new.set_input(1, mm.input(0));
  if (c_new) mm_new.set_input(2, p.rewrite_const(m.value("c"), *c_new, "_sw"));
  // The product keeps its name but now has m and n exchanged, so the shape recorded for that name
  // has to be replaced.
  p.set_shape(mm.output(0), to_dims({b, mdim, 1, n}));
  rs_new.set_input(0, mm.output(0));
  // Only b and m are merged, which are adjacent in [b, m, 1, n], so the Reshape leaves the data
  // order alone and the Transpose after it does the reordering.
  const Shape rs_shape = {1, merged, 1, n};
  rs_new.set_input(1, p.add_const(rs.input(1), "_sw", shape_const(rs_shape)));
  const std::string rs_out_new = p.name_join(rs.output(0), "_sw");
  rs_new.set_output(0, rs_out_new);
  if (const auto dtype = ir.get_dtype(mm.output(0))) p.set_shape(rs_out_new, to_dims(rs_shape), dtype);
  tp_new.set_input(0, rs_out_new);
  // The chain ends on the old Reshape's result name, while the tensor before it gets a new one, so
  // readers of the chain stay connected.
  tp_new.set_output(0, rs.output(0));
  set_attr(tp_new, "perm", new_perm);
  p.remove(m.nodes());
  p.add(std::move(mm_new));
  p.add(std::move(rs_new));
  p.add(std::move(tp_new));
  return p;
}

}  // namespace vexa::rules
