// Gathers made and merged: chained Gathers on one axis, two Gathers a Reshape merges, a
// Split-Concat shuffle, a Transpose inside one merged dimension and a strided 1x1 pooling
// become one Gather; a Gather on a uxMatMul output folds into its constant operand.
#include <fmt/ranges.h>
#include <algorithm>
#include <numeric>
#include <set>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/gather_gen.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// Turns chains that only select or reorder positions into one Gather or into a re-indexed
// constant. Rules with a `_pat_` constant beside them read their nodes by label from the match in
// the context; the two without one take them by position from `nodes`. A rule checks recorded
// shapes, axes and constants first and returns a decline with its reason at the first test that
// fails; otherwise it returns its edits in a Patch, as the graph is taken const. This helper hands
// back the axis as stored, 0 when absent and possibly negative, so the rules handle negative axes
// themselves.
int64_t axis_of(const IRGraph& ir, const onnx::NodeProto& node) { return int_attr(ir, node, "axis").value_or(0); }

// A negative axis counted from the end of a known rank; none when it lies outside.
std::optional<int64_t> axis_in(int64_t axis, std::optional<size_t> rank) {
  // Without a rank a negative axis cannot be placed, while one of 0 or more is passed on with no
  // upper bound checked.
  if (!rank) return axis >= 0 ? std::optional<int64_t>(axis) : std::nullopt;
  const auto r = static_cast<int64_t>(*rank);
  if (axis < -r || axis >= r) return std::nullopt;
  // With rank 4, -1 becomes 3 and 2 stays 2; -5 and 4 were turned away above.
  return axis < 0 ? axis + r : axis;
}

}  // namespace

const Pattern _pat_fuse_two_gather = {{"g0", "Gather", {"x", Const::any().as("i0")}},
                                      {"g1", "Gather", {"g0", Const::any().as("i1")}}};

// Gather(Gather(x, i0, axis=a), i1, axis=a)  ->  Gather(x, i0[i1], axis=a)
RuleResult _p_fuse_two_gather(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& g0 = m.node("g0");
  const onnx::NodeProto& g1 = m.node("g1");
  const int64_t a0 = axis_of(ir, g0), a1 = axis_of(ir, g1);
  // The axes are compared as stored, so -1 and 3 on rank 4 data count as different and are
  // declined, although they name one dimension.
  if (a0 != a1) return decline("the axes {} and {} differ, so the two selections do not compose into one", a0, a1);
  const Array i0 = m.array("i0"), i1 = m.array("i1");
  // A scalar index has no leading dimension either, so this test must come before the reads of
  // i0.shape()[0] and i0.shape().begin() + 1 below.
  if (i0.ndim() < 1 || i1.ndim() < 1)
    return decline("a scalar index (ranks {} and {}) drops the axis, so the second Gather reads another one", i0.ndim(),
                   i1.ndim());
  // Counted from the end, one axis names different dimensions of the two data when the
  // first index has more than one dimension.
  if (a0 < 0 && axis_in(a0, rank_of(ir, g0.input(0))) != axis_in(a1, rank_of(ir, g1.input(0))))
    return decline(
        "the axis {} names different dimensions of the two data, so the two selections do not compose "
        "into one",
        a0);
  // The first Gather puts the dimensions of i0 in place of the axis, so the second one selects
  // along the leading dimension of i0. That extent, not the one of x, is the bound for i1.
  const std::optional<Ints> rows = positions_on_axis(i1, i0.shape()[0]);
  if (!rows)
    return decline("an index of '{}' lies outside the {} indices of '{}', so it selects nothing the first one gave",
                   g1.name(), i0.shape()[0], g0.name());
  Shape shape = i1.shape();
  // The dimensions of i1 replace the leading one of i0. With i0 = [5, 7, 9] and i1 = [2, 0] the
  // merged index is [9, 5]. With i0 of shape {3, 2} and i1 of shape {2, 2}, take gives {4, 2},
  // which is reshaped to {2, 2, 2}.
  shape.insert(shape.end(), i0.shape().begin() + 1, i0.shape().end());
  const Array merged = take(i0, *rows, 0).reshape(shape);

  Patch p(ir);
  // Copying the second Gather keeps its output name and axis, so what reads the chain's result
  // needs no change; just the data and the index inputs are replaced.
  onnx::NodeProto copy = g1;
  copy.set_input(0, g0.input(0));
  copy.set_input(1, p.add_const(g1.input(1), "_fuse", merged));
  p.remove(m.nodes());
  p.add(std::move(copy));
  return p;
}

const Pattern _pat_fuse_gather_gather_reshape = {{"g0", "Gather", {"x", Const::any().as("i0")}},
                                                 {"g1", "Gather", {"g0", Const::any().as("i1")}},
                                                 {"rs", "Reshape", {"g1", "_"}}};

// Reshape(Gather(Gather(x, i, axis=a), j, axis=b)) merging a and b into one axis c
//   ->  Gather(Reshape(x), i * |b| + j, axis=c)
RuleResult _p_fuse_gather_gather_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& g0 = m.node("g0");
  const onnx::NodeProto& rs = m.node("rs");
  // in_shape is the shape after both Gathers, while `data` is the one before them. The Reshape is
  // analysed on the first, but the merged index has to be computed with the extents of the second.
  const std::optional<Shape> in_shape = known_dims(ir, rs.input(0)), out_shape = known_dims(ir, rs.output(0));
  const std::optional<Shape> data = known_dims(ir, g0.input(0));
  if (!in_shape || in_shape->empty() || !out_shape || out_shape->empty() || !data)
    return decline("a shape of the chain '{}' to '{}' is not recorded, so the axes it merges are unknown", g0.name(),
                   rs.name());
  const int64_t a0 = axis_of(ir, g0), a1 = axis_of(ir, m.node("g1"));
  if (a0 == a1) return decline("both Gathers take axis {}, so there are no two axes to merge", a0);
  if (a0 < 0 || a1 < 0) return decline("a negative axis ({} and {}), whose dimension is not read here", a0, a1);
  const Array i0 = m.array("i0"), i1 = m.array("i1");
  // With 1-D indices both Gathers keep the rank, so axis numbers mean the same dimension in the
  // data, in the Reshape's input and in the part found below.
  if (i0.ndim() != 1 || i1.ndim() != 1)
    return decline("an index constant is not 1-D (ranks {} and {}), so the indices do not merge", i0.ndim(), i1.ndim());
  // Each part pairs a run of input axes with the output axes they turn into. The rule needs one
  // part that holds both gathered axes and yields a single output axis; for {2, 3, 4} to {2, 12}
  // with axes 1 and 2, that axis is 1.
  const ShapeMap parts = seperate_independent_part_for_reshape(*in_shape, *out_shape);
  const IndependentPart* part = nullptr;
  for (const IndependentPart& pt : parts)
    if (contains(pt.in_axes, a0) && contains(pt.in_axes, a1) && pt.out_axes.size() == 1) {
      part = &pt;
      break;
    }
  if (!part)
    return decline(
        "the Reshape {} to {} merges the axes {} and {} into no single axis, so there is no axis for the "
        "merged Gather",
        *in_shape, *out_shape, a0, a1);
  // The index formula has terms for two axes alone, so a third axis in the part is tolerated just
  // when its size is 1 and it adds nothing to the position.
  for (int64_t a : part->in_axes)
    if (a != a0 && a != a1 && (*in_shape)[a] != 1)
      return decline("the merged axis also holds axis {} of size {}, whose entries the merged index would skip", a,
                     (*in_shape)[a]);
  // The two Gathers work on different axes, so their order in the chain does not matter. What
  // matters is which axis is the outer one in row-major order: `first` belongs to the lower axis
  // and `second` to the higher.
  const Array& first = a0 < a1 ? i0 : i1;
  const Array& second = a0 < a1 ? i1 : i0;
  const int64_t lo = std::min(a0, a1), hi = std::max(a0, a1);
  // This guards the reads of (*data)[lo] and (*data)[hi] below; lo needs no test of its own, being
  // smaller than hi and not negative.
  if (hi >= static_cast<int64_t>(data->size()))
    return decline("axis {} lies outside the data of rank {}, so it names no dimension to merge", hi, data->size());
  // Negative indices are legal for a Gather but break the arithmetic below. With an inner extent
  // of 4, row 1 and index -1 would give 1 * 4 - 1 = 3, the end of row 0, where 7 is meant.
  const Ints p = first.to_vector<int64_t>(), q = second.to_vector<int64_t>();
  for (int64_t v : p)
    if (v < 0 || v >= (*data)[lo])
      return decline("the index {} is negative or outside axis {} of size {}, so the merged index would misplace it", v,
                     lo, (*data)[lo]);
  for (int64_t v : q)
    if (v < 0 || v >= (*data)[hi])
      return decline("the index {} is negative or outside axis {} of size {}, so the merged index would misplace it", v,
                     hi, (*data)[hi]);
  // The lower axis runs in the outer loop, which matches the order in which the old Reshape laid
  // out the gathered entries. With an inner extent of 4, p = [2, 0] and q = [1, 3] give [9, 11, 1,
  // 3].
  Ints merged;
  for (int64_t a : p)
    for (int64_t b : q) merged.push_back(a * (*data)[hi] + b);
  if (std::set<int64_t>(merged.begin(), merged.end()).size() != merged.size())
    return decline("the merged indices repeat a position, which one Reshape of the data cannot select twice");
  const int64_t new_axis = part->out_axes.front();
  // The new Reshape runs before any selection, so its merged axis needs the full extents of the
  // data, not the gathered ones in out_shape. For data extents 3 and 4 it is 12, even if the old
  // output had 4 entries there.
  Shape target = *out_shape;
  target[new_axis] = 1;
  for (int64_t a : part->in_axes) target[new_axis] *= (*data)[a];
  // The merged index takes the wider of the two index types; on a tie it is that of i0.
  const DType idx_type = itemsize(i0.dtype()) >= itemsize(i1.dtype()) ? i0.dtype() : i1.dtype();

  Patch pt(ir);
  const OpResult r = pt.op("Reshape", {g0.input(0), Ints(target)});
  // The Gather writes the old Reshape's output name, so its readers stay connected.
  pt.op("Gather", {r, Array::from_vector(merged).astype(idx_type)},
        {.outputs = rs.output(0), .name = g0.name(), .attrs = {{"axis", new_axis}}});
  pt.remove(m.nodes());
  return pt;
}

const Pattern _pat_fuse_uxmatmul_gather = {{"mm", "uxMatMul", {"a", "b", "c?"}},
                                           {"g", "Gather", {"mm", Const::any().as("i")}}};

// uxMatMul(A, B) -> Gather on the output axis that runs over the constant operand alone
//   ->  uxMatMul with that operand (and a constant third input varying there) re-indexed.
RuleResult _p_fuse_uxmatmul_gather(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mm = m.node("mm");
  const onnx::NodeProto& gather = m.node("g");
  const std::optional<Shape> s0 = known_dims(ir, mm.input(0)), s1 = known_dims(ir, mm.input(1));
  if (!s0 || !s1 || s0->size() != 4 || s1->size() != 4)
    return decline("the operands of '{}' are not of known 4-D shapes, so the axis the Gather picks is unknown",
                   mm.name());
  // The kernel reads other layouts as runs of K x N blocks, whose batch the recorded one is not.
  if (const auto fault = uxmatmul_operand_fault(ir, mm)) return decline(Cond("operands"), "{}", *fault);
  const int64_t axis = axis_of(ir, gather);
  const Array indices = m.array("i");
  if (indices.ndim() != 1)
    return decline("the indices of '{}' are of rank {}, not 1-D, so they add axes the re-indexed constant would lack",
                   gather.name(), indices.ndim());
  const bool has_bias = m.has("c");
  std::optional<Shape> bias_shape;
  if (has_bias) {
    bias_shape = known_dims(ir, m.value("c"));
    if (!bias_shape || bias_shape->size() != 4)
      return decline("the third input '{}' is not of a known 4-D shape, so it is not known to vary along the axis",
                     m.value("c"));
  }
  const bool const_bias = has_bias && ir.is_const(m.value("c"));
  // This range test has to precede the lookup of the third input's extent at `axis` on the next
  // test.
  if (axis < 0 || axis > 3) return decline("the Gather's axis {} is no output axis counted from 0", axis);
  // A computed third input of extent 1 along the axis broadcasts over the selected entries
  // unchanged, so it may stay as it is.
  if (has_bias && !const_bias && (*bias_shape)[axis] != 1)
    return decline("the computed third input '{}' varies along axis {}, so it cannot be re-indexed ahead", m.value("c"),
                   axis);
  // Input 0 is taken when it is constant, also when both operands are; the test below then fails
  // just when neither is.
  const int const_idx = ir.is_const(mm.input(0)) ? 0 : 1;
  if (!ir.is_const(mm.input(const_idx)))
    return decline("neither operand of '{}' is a constant, so there is nothing to re-index ahead", mm.name());
  const Shape& cs = const_idx == 0 ? *s0 : *s1;
  const Shape& fs = const_idx == 0 ? *s1 : *s0;
  // The constant alone carries the batch when the other operand has batch 1 and is broadcast
  // against it. With equal batches, a pick on axis 0 would have to re-index both operands.
  const bool const_batch = cs[0] > fs[0] && fs[0] == 1;
  // Output axis 3 comes from the last axis of input 1 and output axis 1 from the last axis of
  // input 0. A Gather on the axis that belongs to the computed operand is declined.
  const bool mergeable = (const_idx == 1 && axis == 3) || (const_idx == 0 && axis == 1) || (const_batch && axis == 0);
  if (!mergeable) return decline("output axis {} does not run over the constant operand alone", axis);
  // This translates the output axis into an axis of the constant: the batch stays axis 0, and both
  // other accepted cases land on the last one. A constant input 0 whose last extent is 32,
  // gathered on output axis 1, has those 32 entries re-indexed.
  const int64_t const_axis = axis == 0 ? 0 : 3;
  const std::optional<Ints> pos = positions_on_axis(indices, cs[const_axis]);
  if (!pos)
    return decline("an index of '{}' lies outside the constant's axis of {}, so it selects nothing", gather.name(),
                   cs[const_axis]);

  Patch p(ir);
  onnx::NodeProto copy = mm;
  const std::string& cname = mm.input(const_idx);
  copy.set_input(const_idx, p.rewrite_const(cname, take(*ir.get_const(cname), *pos, const_axis), "_gather"));
  // The third input is laid out like the output, so it is taken along `axis` and not along
  // const_axis. An extent of 1 is left alone, since positions above 0 would fall outside it.
  if (const_bias && (*bias_shape)[axis] != 1) {
    const std::string& bname = m.value("c");
    copy.set_input(2, p.rewrite_const(bname, take(*ir.get_const(bname), *pos, axis), "_gather"));
  }
  // The copy takes over the Gather's output name, so the readers of the selection now read the
  // multiplication directly.
  copy.set_output(0, gather.output(0));
  p.remove(m.nodes());
  p.add(std::move(copy));
  return p;
}

namespace {

// Transpose -> Reshape (`tp_first`) or Reshape -> Transpose whose Transpose only reorders
// dimensions that the Reshape merges into (or splits off) one dimension
//   ->  Reshape -> Gather (or Gather -> Reshape) along that dimension.
// Matched by hand: a Reshape beyond one end or a Conv on the channels; alternatives report only the first's miss.
RuleResult inner_dim_shuffle_to_gather(const IRGraph& ir, const onnx::NodeProto& tp, const onnx::NodeProto& rs,
                                       bool tp_first) {
  const onnx::NodeProto& first = tp_first ? tp : rs;
  const onnx::NodeProto& second = tp_first ? rs : tp;
  // The pair has a Reshape on one side of the Transpose only. The side without one is given an
  // empty shape, so the test below rejects an empty shape just on the side where a real Reshape
  // stands.
  std::optional<Shape> src_shape = tp_first ? Shape{} : known_dims(ir, rs.input(0));
  const std::optional<Shape> tp_in = known_dims(ir, tp.input(0));
  const std::optional<Ints> perm = perm_of(ir, tp);
  const std::optional<Shape> out_shape = tp_first ? known_dims(ir, rs.output(0)) : Shape{};
  if (!tp_in || tp_in->empty() || !perm || !out_shape || !src_shape || (tp_first && out_shape->empty()) ||
      (!tp_first && src_shape->empty()))
    return decline(
        Cond("shape"),
        "a shape of the pair or the perm of '{}' is not recorded, so the Gather that does its work is unknown",
        tp.name());
  if (!is_permutation(*perm) || perm->size() != tp_in->size())
    return decline(Cond("perm"), "the perm {} of '{}' is no permutation of its {} axes", *perm, tp.name(),
                   tp_in->size());
  const std::vector<const onnx::NodeProto*> prev = ir.pre_nodes(first);
  const std::vector<const onnx::NodeProto*> next = ir.next_nodes(second);
  // A neighbour counts only when it is the single one, and a following node only when the pair's
  // result is not a graph output as well.
  const std::string prev_op = prev.size() == 1 ? prev[0]->op_type() : "";
  const std::string next_op = next.size() == 1 && !ir.is_graph_output(second.output(0)) ? next[0]->op_type() : "";
  const GatherPlan plan = gen_gather_for_rs_tp_rs(*src_shape, *tp_in, *perm, *out_shape);
  if (!plan.found())
    return decline(Cond("no_gather"), "no Gather along one dimension does the work of '{}' ({} on {})", tp.name(),
                   *perm, *tp_in);
  const int64_t gather_axis = *plan.gather_axis;
  // The Conv has to stand on the side where the new Gather will be: after the pair when the
  // Transpose comes first, before it otherwise. A Reshape is looked for on the opposite side,
  // where the kept Reshape ends up.
  const bool channel_op = gather_axis == 1 && (tp_first ? next_op : prev_op) == "Conv";
  if ((tp_first ? prev_op : next_op) != "Reshape" && !channel_op)
    return decline(Cond("neighbours"),
                   "'{}' and '{}' are neither between Reshapes nor next to a Conv on the channels, the only places "
                   "this rewrite takes",
                   first.name(), second.name());

  Patch p(ir);
  onnx::NodeProto reshape = rs;
  if (tp_first) {
    const OpResult g =
        p.op("Gather", {none, *plan.gather_index}, {.outputs = rs.output(0), .attrs = {{"axis", gather_axis}}});
    reshape.set_input(0, tp.input(0));
    // The recorded output shape as the target: a 0 in the old one would copy an extent of
    // the Transpose's input in place of its output's.
    reshape.set_input(1, p.add_const(rs.name(), "_shape", Array::from_vector(Ints(*out_shape))));
    reshape.set_output(0, g.name);
  } else {
    const std::optional<Shape> z = known_dims(ir, tp.output(0));
    if (!z || z->empty())
      return decline(Cond("output_shape"),
                     "the output shape of '{}' is not recorded, so the kept Reshape has no target", tp.name());
    // Here the selection happens before the dimension is split, so the Gather reads the Reshape's
    // own input and the kept Reshape follows it.
    const OpResult g = p.op("Gather", {rs.input(0), *plan.gather_index}, {.attrs = {{"axis", gather_axis}}});
    reshape.set_input(0, g.name);
    // The kept Reshape targets the shape after the Transpose.
    reshape.set_input(1, p.add_const(rs.name(), "_shape", Array::from_vector(Ints(*z))));
    // Writing the Transpose's old output name keeps its readers connected.
    reshape.set_output(0, tp.output(0));
  }
  p.remove(tp);
  p.remove(rs);
  p.add(std::move(reshape));
  return p;
}

}  // namespace

const Pattern _pat_replace_inner_dim_shuffle_tp_rs_to_rs_gather = {{"tp", "Transpose", {"x"}},
                                                                   {"rs", "Reshape", {"tp", "..."}}};
RuleResult _p_replace_inner_dim_shuffle_tp_rs_to_rs_gather(const IRGraph& ir, const MatchedNodes&,
                                                           const RuleContext& cx) {
  const Match& m = cx.match();
  // The last argument tells the shared function which node comes first in data order; true means
  // the Transpose feeds the Reshape.
  return inner_dim_shuffle_to_gather(ir, m.node("tp"), m.node("rs"), true);
}

const Pattern _pat_replace_inner_dim_shuffle_rs_tp_to_gather_rs = {{"rs", "Reshape", {"x", "..."}},
                                                                   {"tp", "Transpose", {"rs"}}};
RuleResult _p_replace_inner_dim_shuffle_rs_tp_to_gather_rs(const IRGraph& ir, const MatchedNodes&,
                                                           const RuleContext& cx) {
  const Match& m = cx.match();
  // Here the Reshape feeds the Transpose, so the shared function puts the Gather ahead of the kept
  // Reshape.
  return inner_dim_shuffle_to_gather(ir, m.node("tp"), m.node("rs"), false);
}

// Split(x) -> pieces; Concat of pieces in any order on the same axis  ->  Gather(x, positions)
// Matched by hand: the Concat reads the Split's outputs in any order; a repeated input is output 0 of its own node.
RuleResult _p_fuse_dim_shuffle_split_concat_to_gather(const IRGraph& ir, const MatchedNodes& nodes,
                                                      const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  const onnx::NodeProto& concat = *nodes[1];
  const std::optional<Shape> in_shape = known_dims(ir, split.input(0));
  if (!in_shape)
    return decline("the shape of the Split's input '{}' is not recorded, so the pieces' positions are unknown",
                   split.input(0));
  if (in_shape->size() != 4)
    return decline("the Split's input is of rank {}, not 4-D, the only rank the shuffle is turned into a Gather",
                   in_shape->size());
  const int64_t split_axis = axis_of(ir, split), concat_axis = axis_of(ir, concat);
  if (split_axis != concat_axis) return decline("the axes {} and {} differ", split_axis, concat_axis);
  // Holds, for each Concat input in order, the number of the Split output it reads. A piece may
  // occur twice or not at all; its positions are then repeated or left out of the index.
  std::vector<size_t> pieces;
  for (const std::string& in : concat.input()) {
    const auto at = std::find(split.output().begin(), split.output().end(), in);
    if (at == split.output().end()) return decline("the Concat joins '{}', no piece of the Split", in);
    pieces.push_back(static_cast<size_t>(at - split.output().begin()));
  }
  // Comparing the node's address ensures that the one reader is the matched Concat itself, not
  // another node that looks the same.
  const std::vector<const onnx::NodeProto*> readers = ir.next_nodes(split);
  if (readers.size() != 1 || readers[0] != &concat)
    return decline("a piece of '{}' is read beside the Concat, which needs the pieces as they are", split.name());
  for (const std::string& out : split.output())
    if (ir.is_graph_output(out))
      return decline("the piece '{}' is a graph output, which the Gather would not write", out);
  Ints sizes;
  // ONNX moved the Split's sizes from an attribute to an optional second input in opset 13, so the
  // place to read them depends on the model's opset.
  if (default_opset(ir) < 13) {
    sizes = attr<Ints>(ir, split, "split").value_or(Ints{});
  } else {
    if (!has_input(split, 1))
      return decline("the Split '{}' gives no sizes, so the pieces' positions are unknown", split.name());
    const std::optional<Array> s = ir.get_const(split.input(1));
    if (!s || s->ndim() != 1)
      return decline("the sizes of '{}' are no 1-D constant, so the pieces' positions are unknown", split.name());
    sizes = s->to_vector<int64_t>();
  }
  const std::optional<int64_t> axis = axis_in(split_axis, 4);
  if (!axis) return decline("the axis {} lies outside the input", split_axis);
  if (sizes.empty())
    return decline("the Split '{}' gives no sizes, so the pieces' positions are unknown", split.name());
  // One size per output keeps points[piece + 1] within bounds below, and a sum equal to the axis
  // extent keeps the positions inside the input.
  if (sizes.size() != static_cast<size_t>(split.output_size()) ||
      std::any_of(sizes.begin(), sizes.end(), [](int64_t v) { return v < 0; }) ||
      std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) != (*in_shape)[*axis])
    return decline("the sizes {} do not cut the axis of {} into the {} pieces, so the positions are unknown", sizes,
                   (*in_shape)[*axis], split.output_size());
  // Running sums give the start of each piece. Sizes {2, 3, 1} give points {0, 2, 5, 6}; a Concat
  // of pieces 2, 0, 1 then yields the index [5, 0, 1, 2, 3, 4].
  Ints points = {0};
  for (int64_t s : sizes) points.push_back(points.back() + s);
  Ints index;
  for (size_t piece : pieces)
    for (int64_t v = points[piece]; v < points[piece + 1]; ++v) index.push_back(v);

  Patch p(ir);
  // The axis is passed on as stored and may be negative. The index is 1-D, so the rank stays 4 and
  // the axis still names the same dimension.
  p.op("Gather", {split.input(0), index},
       {.outputs = concat.output(0), .name = p.node_name(concat.name(), "_2gather"), .attrs = {{"axis", concat_axis}}});
  p.remove(nodes);
  return p;
}

// MaxPool / AveragePool with a 1x1 window, no padding and one stride s > 1
//   ->  Gather(x, [0, s, 2s, ...]) along that axis.
RuleResult _p_replace_step_pick_pool_to_gather(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& pool = *nodes[0];
  const std::optional<Shape> in_shape = known_dims(ir, pool.input(0));
  // An attribute that comes back absent turns into an empty list and fails the tests below, so a
  // pool without explicit pads is declined.
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints{});
  const Ints pads = attr<Ints>(ir, pool, "pads").value_or(Ints{});
  if (kernel != Ints{1, 1} || pads != Ints{0, 0, 0, 0})
    return decline("the window {} with pads {} is not an unpadded 1x1 one, so the pool does more than pick", kernel,
                   pads);
  if (strides.size() != 2 || strides[0] < 1 || strides[1] < 1)
    return decline("the strides {} are not two values of 1 or more", strides);
  // Exactly one stride must be 1: {1, 2} passes, {1, 1} picks nothing and {2, 2} would need a
  // Gather on each axis. The step is therefore at least 2 from here on, and the division by it is
  // sound.
  if (std::count(strides.begin(), strides.end(), 1) != 1)
    return decline("the strides {} step not along exactly one axis, which one Gather picks", strides);
  if (pool.output_size() > 1 && is_read(ir, pool.output(1)))
    return decline("the MaxPool's indices output is read, which a Gather does not write");
  // The two strides belong to axes 2 and 3 of the 4-D input. Strides {2, 1} give step 2 on axis 2,
  // and {1, 2} give step 2 on axis 3.
  const size_t at = strides[0] == 1 ? 1 : 0;
  const int64_t step = strides[at];
  const int64_t axis = static_cast<int64_t>(at) + 2;
  if (!in_shape || in_shape->size() != 4)
    return decline("the input '{}' is not of a known 4-D shape, so the picked positions are unknown", pool.input(0));
  const int64_t size = (*in_shape)[axis];
  if (size % step != 0) return decline("{} is no multiple of the stride {}", size, step);
  // An output shape that is not recorded is accepted; a recorded one must show size / step entries
  // on the axis, the same number the loop below produces.
  const std::optional<Shape> out_shape = known_dims(ir, pool.output(0));
  if (out_shape && (out_shape->size() != 4 || (*out_shape)[axis] != size / step))
    return decline("the output does not take every {}th position", step);
  Ints index;
  // For size 8 and step 2 the index is [0, 2, 4, 6], which has 8 / 2 = 4 entries.
  for (int64_t v = 0; v < size; v += step) index.push_back(v);
  Patch p(ir);
  p.op("Gather", {pool.input(0), index},
       {.outputs = pool.output(0), .name = p.node_name(pool.name(), "_2gather"), .attrs = {{"axis", axis}}});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules
