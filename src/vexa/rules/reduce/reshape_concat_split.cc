// Layout nodes around a Concat or Split that no table lists: the Reshapes on every input of
// a Concat moved behind it, a Reshape behind a Concat folded into the Reshapes and
// constants that feed it, the Reshapes or the most common Transpose behind a Split moved in
// front of it.
#include <algorithm>
#include <map>
#include <numeric>

#include <fmt/ranges.h>

#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

int64_t product(const Shape& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to && i < s.size(); ++i) p *= s[i];
  return p;
}
Shape before(const Shape& s, size_t pos) { return Shape(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos)); }
Shape after(const Shape& s, size_t pos) { return Shape(s.begin() + static_cast<std::ptrdiff_t>(pos) + 1, s.end()); }

// The node's axis counted from the front for a shape of `rank`; none when out of range.
std::optional<size_t> axis_for(const IRGraph& ir, const onnx::NodeProto& node, size_t rank) {
  const std::optional<int64_t> a = int_attr(ir, node, "axis");
  if (!a) return std::nullopt;
  const int64_t axis = *a < 0 ? *a + static_cast<int64_t>(rank) : *a;
  if (axis < 0 || axis >= static_cast<int64_t>(rank)) return std::nullopt;
  return static_cast<size_t>(axis);
}

// How one Reshape carries the axis across: by products around one position of the other
// side (no perm), or as a Transpose of size-1 axes (its perm).
struct AxisCarry {
  size_t axis = 0;  // the position on the other side
  Shape pre, post;  // the extents of the other side around it
  Ints perm;        // empty: found by products
  friend bool operator==(const AxisCarry&, const AxisCarry&) = default;
};

// The common way every branch carries the axis: each must agree with the first.
class CarryAgreement {
 public:
  // Why the Reshape `name` carrying the axis as `c` disagrees with the first; none when it agrees.
  std::optional<std::string> add(const AxisCarry& c, const std::string& name) {
    if (!first_) {
      first_ = c;
      first_name_ = name;
      return std::nullopt;
    }
    const auto how = [](const Ints& perm) {
      return perm.empty() ? std::string("by products") : fmt::format("as the perm {}", perm);
    };
    if (c.perm != first_->perm)
      return fmt::format("'{}' carries the axis {} and '{}' {}, so one Reshape cannot stand for both", first_name_,
                         how(first_->perm), name, how(c.perm));
    if (c.axis != first_->axis)
      return fmt::format(
          "the axis lands at position {} of '{}' and at {} of '{}', so one Reshape cannot stand for both", first_->axis,
          first_name_, c.axis, name);
    if (c.pre != first_->pre || c.post != first_->post)
      return fmt::format(
          "the extents around the axis are {} and {} at '{}' but {} and {} at '{}', so one Reshape "
          "cannot stand for both",
          first_->pre, first_->post, first_name_, c.pre, c.post, name);
    return std::nullopt;
  }
  const AxisCarry& carry() const { return *first_; }

 private:
  std::optional<AxisCarry> first_;
  std::string first_name_;
};

}  // namespace

// Every input of the Concat is a Reshape of its own, which the Concat alone reads (no other
// of the Reshapes either) and which writes no graph output.
const Pattern _pat_remove_reshape_before_concat = {{"concat", "Concat", {"*rs"}},
                                                   {"rs", "Reshape", {"_", "..."}, Readers::single}};

// Concat(Reshape(a1), ..., Reshape(an)) on `axis`  ->  Reshape(Concat(a1, ..., an) on the
// inputs' matching axis) to the former output shape, or a Transpose of it when the
// Reshapes only move size-1 axes.
RuleResult _p_remove_reshape_before_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& concat = *nodes[0];
  const std::vector<const onnx::NodeProto*> pre_nodes = cx.match().nodes("rs");
  const auto out_shape = known_dims(ir, concat.output(0));
  if (!out_shape || out_shape->empty())
    return decline(Cond("output_shape"), "the output shape of '{}' is unknown, so its axis cannot be followed",
                   concat.name());
  const std::optional<size_t> axis = axis_for(ir, concat, out_shape->size());
  if (!axis)
    return decline(Cond("axis"), "the axis of '{}' is missing or out of range, so it names no axis to follow",
                   concat.name());
  CarryAgreement agree;
  for (const onnx::NodeProto* rs : pre_nodes) {
    const auto i_shape = known_dims(ir, rs->input(0)), o_shape = known_dims(ir, rs->output(0));
    if (!i_shape || !o_shape || i_shape->empty() || o_shape->empty() || o_shape->size() != out_shape->size())
      return decline(Cond("shape"),
                     "the shapes of '{}' are unknown or of another rank than the Concat's, so the joined axis cannot "
                     "be followed through it",
                     rs->name());
    const int64_t axis_dim = (*o_shape)[*axis];
    AxisCarry c;
    bool found = false;
    for (size_t i = 0; i < i_shape->size() && !found; ++i) {
      if ((*i_shape)[i] != axis_dim) continue;
      found = product(*o_shape, 0, *axis) == product(*i_shape, 0, i) &&
              product(*o_shape, *axis + 1, o_shape->size()) == product(*i_shape, i + 1, i_shape->size());
      if (found) c.axis = i;
    }
    if (!found) {
      c.perm = get_equivalent_perm_for_reshape(*i_shape, *o_shape);
      if (c.perm.empty())
        return decline(Cond("spread"),
                       "'{}' spreads the concatenated axis over other axes, so the Concat cannot run on its input",
                       rs->name());
      const Perm perm_o_i = get_equivalent_perm_for_reshape(*o_shape, *i_shape);
      const auto at = std::find(perm_o_i.begin(), perm_o_i.end(), static_cast<int64_t>(*axis));
      if (at == perm_o_i.end())
        return decline(Cond("spread"),
                       "'{}' spreads the concatenated axis over other axes, so the Concat cannot run on its input",
                       rs->name());
      c.axis = static_cast<size_t>(at - perm_o_i.begin());
    }
    c.pre = before(*i_shape, c.axis);
    c.post = after(*i_shape, c.axis);
    if (const auto why = agree.add(c, rs->name())) return decline(Cond("carry"), "{}", *why);
    if (i_shape->size() != 4 && o_shape->size() == 4)
      return decline(Cond("rank"), "'{}' lifts its input to 4-D, which moving it would undo", rs->name());
  }
  if (pre_nodes.size() < 2)
    return decline(Cond("count"), "only one Reshape feeds '{}', and this rewrite merges two or more into one",
                   concat.name());
  const AxisCarry& carry = agree.carry();
  if (carry.axis == 1) {
    // Concatenated channels: at most a third of the inputs off the target's alignment.
    const int64_t ci_align = cx.caps.concat_channel_align;
    size_t need_tiling_num = 0;
    for (const onnx::NodeProto* rs : pre_nodes) need_tiling_num += (*known_dims(ir, rs->input(0)))[1] % ci_align != 0;
    if (3 * need_tiling_num > pre_nodes.size())
      return decline(Cond("alignment"), "{} of {} inputs of '{}' have channels off the alignment {}", need_tiling_num,
                     pre_nodes.size(), concat.name(), ci_align);
  }

  Patch p(ir);
  onnx::NodeProto& new_concat = p.edit(concat);
  for (int k = 0; k < concat.input_size(); ++k)
    for (const onnx::NodeProto* rs : pre_nodes)
      if (rs->output(0) == concat.input(k)) new_concat.set_input(k, rs->input(0));
  const std::string& out_name = concat.output(0);
  const std::string joined = p.fresh(out_name + "_before_reshape");
  new_concat.set_output(0, joined);
  set_attr(new_concat, "axis", static_cast<int64_t>(carry.axis));
  if (!carry.perm.empty()) {
    p.op("Transpose", {joined},
         {.outputs = out_name, .name = p.node_name(concat.name(), "_tp"), .attrs = {{"perm", carry.perm}}});
  } else {
    const std::string name = p.node_name(concat.name(), "_reshape");
    const std::string shape = p.add_const(name, "_shape", Array::from_vector(*out_shape));
    p.op("Reshape", {joined, shape}, {.outputs = out_name, .name = name});
  }
  p.remove(pre_nodes);
  return p;
}

// Reshape(Concat(Reshape(a), c, ...) on `axis`) to a 4-D shape keeping the axis' extent as
// one dimension  ->  Concat(Reshape(a), c', ...) on that dimension, writing the Reshape's
// output; the producers' targets and the constants take the final layout.
// Matched by hand: each input of the Concat is a Reshape or a constant; a repeated input takes copies of one node.
RuleResult _p_remove_reshape_after_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& concat = *nodes[0];
  const onnx::NodeProto& reshape = *nodes[1];
  for (const std::string& in : concat.input())
    if (ir.is_graph_input(in) && !ir.is_const(in))
      return decline("'{}' is a graph input, which has no Reshape to take the final layout", in);
  const auto nods_pre = ir.pre_nodes(concat);
  const auto n_reshape = std::count_if(nods_pre.begin(), nods_pre.end(),
                                       [](const onnx::NodeProto* n) { return n->op_type() == "Reshape"; });
  if (n_reshape == 0 || static_cast<size_t>(n_reshape) != nods_pre.size())
    return decline(
        "the inputs are not Reshape outputs and constants ({} Reshapes among {} producers), so not every input can "
        "take the final layout",
        n_reshape, nods_pre.size());
  for (const onnx::NodeProto* n : nods_pre) {
    if (ir.next_nodes(*n).size() != 1)
      return decline("'{}' is read beside the Concat, so its layout must stay for that reader", n->name());
    if (ir.is_graph_output(n->output(0)))
      return decline("'{}' writes the graph output '{}', whose layout must stay", n->name(), n->output(0));
    if (!reduce_detail::const_target(ir, *n))
      return decline("'{}' has a computed target, so it cannot be given the final layout", n->name());
  }
  const auto m_shape = known_dims(ir, reshape.input(0)), o_shape = known_dims(ir, reshape.output(0));
  if (!m_shape || m_shape->size() != 4 || !o_shape || o_shape->size() != m_shape->size())
    return decline("the Concat's and the Reshape's outputs are not both 4-D, the only layout the Concat is moved in");
  const std::optional<size_t> axis = axis_for(ir, concat, 4);
  if (!axis)
    return decline("the axis of '{}' is missing or out of range, so it names no axis to follow", concat.name());
  const int64_t m_size_pre = product(*m_shape, 0, *axis);
  std::optional<size_t> axis_new;
  int64_t o_size_pre = 1;
  for (size_t i = 0; i < o_shape->size(); ++i) {
    o_size_pre *= (*o_shape)[i];
    if (o_size_pre > m_size_pre) {
      axis_new = i;
      break;
    }
  }
  if (!axis_new || (*o_shape)[*axis_new] != (*m_shape)[*axis])
    return decline("the concatenated extent {} is no dimension of the final shape {}, so the Concat has no axis there",
                   (*m_shape)[*axis], *o_shape);
  if (product(*o_shape, 0, *axis_new) != m_size_pre)
    return decline(
        "the final shape {} regroups the dimensions in front of the axis {} of {}, so the inputs would interleave",
        *o_shape, *axis, *m_shape);
  // Each input in the final layout: the final shape with its own extent on the new axis.
  std::vector<Shape> new_shapes;
  for (const std::string& in : concat.input()) {
    const auto s = known_dims(ir, in);
    if (!s || s->size() != 4)
      return decline("the shape of '{}' is not known in four dimensions, so its final layout is not known", in);
    for (size_t k = 0; k < 4; ++k)
      if (k != *axis && (*s)[k] != (*m_shape)[k])
        return decline("'{}' of {} differs from the Concat's output {} on axis {}, so it has no final layout", in, *s,
                       *m_shape, k);
    Shape shape = *o_shape;
    shape[*axis_new] = (*s)[*axis];
    new_shapes.push_back(shape);
  }

  Patch p(ir);
  onnx::NodeProto& new_concat = p.edit(concat);
  set_attr(new_concat, "axis", static_cast<int64_t>(*axis_new));
  std::vector<const onnx::NodeProto*> done;
  for (int k = 0; k < concat.input_size(); ++k) {
    const std::string& in = concat.input(k);
    const Shape& shape = new_shapes[static_cast<size_t>(k)];
    if (ir.is_const(in)) {
      p.rewrite_input(concat, k, ir.get_const(in)->reshape(shape), "_reshape", in);
      continue;
    }
    const onnx::NodeProto& rs = *ir.pre_nodes(in)[0];
    if (contains(done, &rs)) continue;  // read at an earlier position too
    done.push_back(&rs);
    reduce_detail::rewrite_target(p, rs, shape);
    p.set_shape(rs.output(0), to_dims(shape));
  }
  new_concat.set_output(0, reshape.output(0));
  p.remove(reshape);
  return p;
}

// Split(x) -> Reshape per output, each keeping the split extent whole at one common position
//   ->  Split(Reshape(x)) (or Split(Transpose(x)) when the Reshapes only move size-1 axes)
// on that position, writing the former Reshape outputs.
// Matched by hand: an output may go unread, which a repeated reader of every output cannot say.
RuleResult _p_remove_reshape_after_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  std::vector<const onnx::NodeProto*> next;
  std::vector<std::string> invalid_outp;
  for (const std::string& out : split.output()) {
    if (ir.is_graph_output(out)) return decline("'{}' is a graph output, whose shape must stay", out);
    const auto readers = ir.next_nodes(out);
    if (readers.size() > 1) return decline("'{}' has several readers, which need its shape", out);
    if (readers.empty())
      invalid_outp.push_back(out);
    else
      next.push_back(readers[0]);
  }
  if (next.empty()) return decline("no output of '{}' is read, so there is no Reshape to move before it", split.name());
  const auto x_shape = known_dims(ir, split.input(0));
  if (!x_shape || x_shape->empty())
    return decline("the shape of the Split's input '{}' is unknown, so its axis cannot be followed", split.input(0));
  const std::optional<size_t> axis = axis_for(ir, split, x_shape->size());
  if (!axis) return decline("the axis of '{}' is missing or out of range, so it names no axis to follow", split.name());
  CarryAgreement agree;
  std::vector<Shape> new_split_o_shape;
  for (const onnx::NodeProto* rs : next) {
    if (rs->op_type() != "Reshape" || !contains(split.output(), rs->input(0)))
      return decline("'{}' is a {} reading the Split, no Reshape of an output to move before it", rs->name(),
                     rs->op_type());
    const auto i_shape = known_dims(ir, rs->input(0)), o_shape = known_dims(ir, rs->output(0));
    if (!i_shape || !o_shape || i_shape->empty() || o_shape->empty() || i_shape->size() != x_shape->size())
      return decline(
          "the shapes of '{}' are unknown or of another rank than the Split's, so the split axis cannot be "
          "followed through it",
          rs->name());
    new_split_o_shape.push_back(*o_shape);
    const int64_t axis_dim = (*i_shape)[*axis];
    AxisCarry c;
    bool found = false;
    for (size_t o = 0; o < o_shape->size() && !found; ++o) {
      if ((*o_shape)[o] != axis_dim) continue;
      found = product(*i_shape, 0, *axis) == product(*o_shape, 0, o) &&
              product(*i_shape, *axis + 1, i_shape->size()) == product(*o_shape, o + 1, o_shape->size());
      if (found) c.axis = o;
    }
    if (!found) {
      c.perm = get_equivalent_perm_for_reshape(*i_shape, *o_shape);
      const auto at = std::find(c.perm.begin(), c.perm.end(), static_cast<int64_t>(*axis));
      if (at == c.perm.end())
        return decline("'{}' does not keep the split extent {} whole, so the Split cannot cut its output", rs->name(),
                       axis_dim);
      c.axis = static_cast<size_t>(at - c.perm.begin());
    }
    c.pre = before(*o_shape, c.axis);
    c.post = after(*o_shape, c.axis);
    if (const auto why = agree.add(c, rs->name())) return decline(*why);
    if (i_shape->size() == 4 && o_shape->size() != 4)
      return decline("'{}' leaves 4-D, which moving it would take into the Split", rs->name());
  }
  const AxisCarry& carry = agree.carry();
  // The outputs nothing reads take the new layout too.
  std::vector<Shape> invalid_shapes;
  for (const std::string& out : invalid_outp) {
    const auto s = known_dims(ir, out);
    if (!s || s->size() != x_shape->size())
      return decline("the shape of the unread output '{}' is unknown, so it cannot take the new layout", out);
    Shape shape;
    if (carry.perm.empty()) {
      shape = new_split_o_shape[0];
      shape[carry.axis] = (*s)[*axis];
    } else {
      for (int64_t k : carry.perm) shape.push_back((*s)[static_cast<size_t>(k)]);
    }
    invalid_shapes.push_back(shape);
  }

  Patch p(ir);
  onnx::NodeProto& new_split = p.edit(split);
  for (int k = 0; k < split.output_size(); ++k)
    for (const onnx::NodeProto* rs : next)
      if (rs->input(0) == split.output(k)) new_split.set_output(k, rs->output(0));
  const std::string& in_name = split.input(0);
  const std::string joined = p.fresh(in_name + "_after_reshape_" + split.name());
  new_split.set_input(0, joined);
  set_attr(new_split, "axis", static_cast<int64_t>(carry.axis));
  for (size_t k = 0; k < invalid_outp.size(); ++k) p.set_shape(invalid_outp[k], to_dims(invalid_shapes[k]));
  if (!carry.perm.empty()) {
    p.op("Transpose", {in_name},
         {.outputs = joined,
          .name = p.node_name(split.name(), fmt::format("_tp{}", carry.perm.size())),
          .attrs = {{"perm", carry.perm}}});
  } else {
    Shape new_split_i_shape = new_split_o_shape[0];
    new_split_i_shape[carry.axis] = 0;
    for (const Shape& s : new_split_o_shape) new_split_i_shape[carry.axis] += s[carry.axis];
    for (const Shape& s : invalid_shapes) new_split_i_shape[carry.axis] += s[carry.axis];
    const std::string name = p.node_name(split.name(), fmt::format("_reshape{}", new_split_i_shape.size()));
    const std::string shape = p.add_const(name, "_shape", Array::from_vector(new_split_i_shape));
    p.op("Reshape", {in_name, shape}, {.outputs = joined, .name = name});
  }
  p.remove(next);
  return p;
}

const Pattern _pat_remove_transpose_after_split = {{"split", "Split", {"x", "..."}, Readers::not_output},
                                                   {"tp", "Transpose", {"split:*"}}};

// Split(x) -> Transpose per output  ->  Split(Transpose(x, perm)) on perm's image of the
// axis, perm the most common of the Transposes' perms: the Transposes carrying it go, the
// others take the perm that remains.
RuleResult _p_remove_transpose_after_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& split = *nodes[0];
  const std::vector<const onnx::NodeProto*> transposes = cx.match().nodes("tp");
  std::vector<Ints> perms;
  for (const onnx::NodeProto* t : transposes) {
    const onnx::NodeProto& tp = *t;
    const auto i_shape = known_dims(ir, tp.input(0)), o_shape = known_dims(ir, tp.output(0));
    if (!i_shape || !o_shape || i_shape->empty() || o_shape->empty())
      return decline("the shapes of '{}' are unknown, so the split axis cannot be followed through it", tp.name());
    if (i_shape->size() == 4 && o_shape->size() != 4)
      return decline("'{}' leaves 4-D, which moving it would take into the Split", tp.name());
    const std::optional<Ints> perm = perm_of(ir, tp);
    if (!perm || perm->size() != i_shape->size() || !is_permutation(*perm))
      return decline("{}, so the split axis cannot be followed through it", *perm_fault(perm, tp, i_shape->size()));
    perms.push_back(*perm);
  }
  if (transposes.empty()) return decline("the Split has no outputs, so there is no Transpose to move before it");
  const size_t rank = perms[0].size();
  for (const Ints& pm : perms)
    if (pm.size() != rank)
      return decline("the perms are of different ranks ({} and {}), so no one perm moves before the Split", pm.size(),
                     rank);
  // The most common perm; of equally common ones the first met.
  std::map<Ints, int> counts;
  for (const Ints& pm : perms) ++counts[pm];
  const Ints* perm = &perms[0];
  for (const Ints& pm : perms)
    if (counts[pm] > counts[*perm]) perm = &pm;
  const std::optional<size_t> axis = axis_for(ir, split, rank);
  if (!axis) return decline("the axis of '{}' is missing or out of range, so it names no axis to follow", split.name());

  Patch p(ir);
  onnx::NodeProto& new_split = p.edit(split);
  const Ints perm_inv = inverse_perm(*perm);
  for (size_t i = 0; i < transposes.size(); ++i) {
    const onnx::NodeProto& tp = *transposes[i];
    if (perms[i] == *perm && !ir.is_graph_output(tp.output(0))) {
      new_split.set_output(static_cast<int>(i), tp.output(0));
      p.remove(tp);
      continue;
    }
    Ints perm_new;
    for (int64_t k : perms[i]) perm_new.push_back(perm_inv[static_cast<size_t>(k)]);
    set_attr(p.edit(tp), "perm", perm_new);
    const Shape i_shape = *known_dims(ir, tp.input(0));
    Shape i_shape_new;
    for (int64_t k : *perm) i_shape_new.push_back(i_shape[static_cast<size_t>(k)]);
    p.set_shape(tp.input(0), to_dims(i_shape_new));
  }
  const std::string& in_name = split.input(0);
  const std::string joined = p.fresh(in_name + "_after_tp_" + split.name());
  new_split.set_input(0, joined);
  const auto new_axis = std::find(perm->begin(), perm->end(), static_cast<int64_t>(*axis)) - perm->begin();
  set_attr(new_split, "axis", static_cast<int64_t>(new_axis));
  p.op("Transpose", {in_name},
       {.outputs = joined, .name = p.node_name(split.name(), fmt::format("_tp{}", rank)), .attrs = {{"perm", *perm}}});
  return p;
}

}  // namespace vexa::rules
