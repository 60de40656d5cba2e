// Rank lowering of 5-D nodes by one size-1 dimension: the dimension goes from every tensor the
// node reads and writes, its axes, pads, scales and index tuples renumbered; and the 5-D
// Transpose between Reshapes that no table lists.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

// Negative entries count from rank 5, and entries above axis_rm move down by one: with axis_rm 1,
// {-1, 0, 3} becomes {3, 0, 2}. The list must not hold the removed axis, which would come out as
// axis_rm - 1, a different dimension or -1. The fault checks further down turn such nodes away
// before this is called.
Ints _new_axes(const Ints& axes, int64_t axis_rm, std::string_view) {
  Ints out;
  out.reserve(axes.size());
  for (int64_t axis : axes) {
    if (axis < 0) axis += 5;
    out.push_back(axis >= axis_rm ? axis - 1 : axis);
  }
  return out;
}

// Pads list all begins, then all ends, so a dimension owns the entries axis_rm and n_pad +
// axis_rm. With axis_rm 1, [0, 0, 1, 2, 3, 0, 0, 4, 5, 6] becomes [0, 1, 2, 3, 0, 4, 5, 6]. The
// two values are dropped without a look at them; for a Pad, pad_fault has already required them to
// be 0.
Ints _new_pads(const Ints& pads, int64_t axis_rm, std::string_view name) {
  const int64_t n_pad = static_cast<int64_t>(pads.size()) / 2;
  if (axis_rm >= n_pad) fail(logged, "The axis_rm = {} is out of range of 'pads' in '{}'!", axis_rm, name);
  Ints out = pads;
  // The end entry goes first: erasing the begin entry would shift the end one place to the left.
  out.erase(out.begin() + n_pad + axis_rm);
  out.erase(out.begin() + axis_rm);
  return out;
}

// Serves the roi of a Resize, which is also laid out as begins and then ends, but in floating
// point.
std::vector<double> _new_pads(const std::vector<double>& pads, int64_t axis_rm, std::string_view name) {
  const int64_t n_pad = static_cast<int64_t>(pads.size()) / 2;
  if (axis_rm >= n_pad) fail(logged, "The axis_rm = {} is out of range of 'pads' in '{}'!", axis_rm, name);
  std::vector<double> out = pads;
  out.erase(out.begin() + n_pad + axis_rm);
  out.erase(out.begin() + axis_rm);
  return out;
}

// Takes out one entry whatever its value, so a caller that passes a shape must already know the
// dimension is 1. [1, 8, 16, 32, 32] without entry 0 is [8, 16, 32, 32]. An axis_rm past the end
// raises an error, where the erase would be undefined.
template <class T>
std::vector<T> drop_entry(const std::vector<T>& shape, int64_t axis_rm, std::string_view name) {
  if (axis_rm >= static_cast<int64_t>(shape.size()))
    fail(logged, "The axis_rm = {} is out of range of 'shape' in '{}'!", axis_rm, name);
  std::vector<T> out = shape;
  out.erase(out.begin() + axis_rm);
  return out;
}
Ints _new_shape(const Ints& shape, int64_t axis_rm, std::string_view name) { return drop_entry(shape, axis_rm, name); }
// The floating-point form takes the scales of a Resize, which hold one value per dimension just as
// a shape does.
std::vector<double> _new_shape(const std::vector<double>& shape, int64_t axis_rm, std::string_view name) {
  return drop_entry(shape, axis_rm, name);
}

namespace {

// axis_fault and renumber_axes both depend on this list: the first makes sure of the axis
// attribute that the second dereferences without a test.
constexpr std::string_view kAxisOps[] = {"Split", "Concat", "Softmax", "uxSoftmaxV13", "LogSoftmax", "TopK"};

// What input i of a Resize holds: the roi (a begin and an end per axis), the scales or the
// sizes (one per axis); opset 10 takes the scales at input 1.
struct ResizeParam {
  // More than message text: lower_parameter compares it with "sizes" to choose the integer path.
  const char* name;
  // Times 5, this is the number of values a filled input must have: 10 for a roi, 5 for scales or
  // sizes.
  int64_t per_axis;
};
ResizeParam resize_param(const IRGraph& ir, int i) {
  if (ir.opset < 11 || i == 2) return {"scales", 1};
  return i == 1 ? ResizeParam{"roi", 2} : ResizeParam{"sizes", 1};
}

// These ops are judged by what they read: a reduction may drop dimensions from its output, and a 1
// in the output of a Split or Slice may come from the cut itself. Other ops are judged by their
// outputs.
bool input_examined(std::string_view op) { return in_ops(REDUCE_OPS, op) || op == "Split" || op == "Slice"; }

// A decline of the lowering: its condition id and text.
struct Refusal {
  std::string cond, text;
};
using Fault = std::optional<Refusal>;

// The 5-D shape the node is lowered from has a 1 among its first two dimensions: the position
// of the first one, or why the node stays 5-D.
struct Removal {
  // Becomes 0 or 1 once a tensor has passed; -1 means that none was examined.
  int64_t axis_rm = -1;
  Fault declined;
};

// Runs the chosen tensors through examine and returns the first refusal. Constant inputs are
// skipped, but a computed input that is not 5-D, such as the computed starts of a Slice, refuses
// the whole node.
Removal unit_dimension(const IRGraph& ir, const onnx::NodeProto& nod) {
  const auto refuse = [](std::string cond, std::string why) {
    return Removal{.declined = Refusal{std::move(cond), std::move(why)}};
  };
  Removal r;
  const auto examine = [&](const std::string& t) -> bool {
    const std::optional<Shape> s = sizes_of(ir, t);
    if (!s || s->empty()) {
      r = refuse("shape", fmt::format("the shape of '{}' is {}, so its unit dimension is unknown", t,
                                      !s ? "unknown" : "that of a scalar"));
      return false;
    }
    if (s->size() != 5) {
      r = refuse("rank", fmt::format("'{}' is of rank {}, not the 5 this lowering takes to 4-D", t, s->size()));
      return false;
    }
    // A 1 further back does not count: [4, 8, 1, 16, 16] is refused.
    if ((*s)[0] != 1 && (*s)[1] != 1) {
      r = refuse("no_unit",
                 fmt::format("'{}' has no 1 among its first two dimensions {}, so none of them can go", t, *s));
      return false;
    }
    // The leading dimension wins when both are 1, so [1, 1, 8, 8, 8] gives 0.
    r.axis_rm = (*s)[0] == 1 ? 0 : 1;
    return true;
  };
  if (input_examined(nod.op_type())) {
    for (const std::string& inp : nod.input())
      if (!inp.empty() && !ir.is_const(inp) && !examine(inp)) return r;
  } else {
    for (const std::string& outp : nod.output())
      if (!examine(outp)) return r;
  }
  // A node fed by constants alone never reaches examine and arrives here with -1, which later code
  // must not use as an index.
  if (r.axis_rm < 0)
    return refuse("all_const", fmt::format("no input of '{}' is computed, so there is no tensor to lower", nod.name()));
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty() && r.axis_rm != 0)
    return refuse("dynamic",
                  fmt::format("with dynamic shapes only the leading dimension goes, and in the tensors of '{}' it is "
                              "not of size 1",
                              nod.name()));
  return r;
}

// Both spellings of an axis have to be caught: 0 and -5 name the first dimension, 1 and -4 the
// second.
bool names_axis(const Ints& axes, int64_t axis_rm) {
  return std::any_of(axes.begin(), axes.end(), [&](int64_t a) { return (a < 0 ? a + 5 : a) == axis_rm; });
}

Refusal refusal(std::string cond, std::string text) { return {std::move(cond), std::move(text)}; }

Fault resize_fault(const IRGraph& ir, const onnx::NodeProto& nod) {
  const std::optional<Shape> i_shape = sizes_of(ir, nod.input(0)), o_shape = sizes_of(ir, nod.output(0));
  for (const auto& [t, shape] : {std::pair{&nod.input(0), &i_shape}, {&nod.output(0), &o_shape}})
    if (!*shape || (*shape)->size() != 5)
      return refusal("resize_shape",
                     fmt::format("'{}' is {}, not of a known 5-D shape, so the dimensions the Resize keeps are unknown",
                                 *t, !*shape ? "of unknown shape" : fmt::format("of rank {}", (*shape)->size())));
  // Only dimensions 0 and 3 may change: [1, 8, 16, 20, 32] to [1, 8, 16, 40, 32] passes, while a
  // change of the last one does not. When axis_rm is 0, the input's leading size is tested later,
  // in lowered_input.
  for (size_t k : {1, 2, 4})
    if ((*i_shape)[k] != (*o_shape)[k])
      return refusal("resize_dim",
                     fmt::format("the Resize '{}' changes dimension {} ({} to {}), which the 4-D form cannot resize",
                                 nod.name(), k, (*i_shape)[k], (*o_shape)[k]));
  // An absent or empty roi, scales or sizes is left as it is (an absent roi is the default);
  // a given one loses the removed dimension's entries.
  for (int i = 1; i < std::min(nod.input_size(), 4); ++i) {
    const ResizeParam what = resize_param(ir, i);
    if (!has_input(nod, i)) continue;
    const std::optional<Array> v = ir.get_const(nod.input(i));
    if (!v)
      return refusal("resize_computed",
                     fmt::format("the {} '{}' of '{}' are computed, so they cannot lose the removed dimension's "
                                 "entries",
                                 what.name, nod.input(i), nod.name()));
    // The count must be exact because entries are later erased by position, which would hit the
    // wrong dimension in a list of another length.
    if (v->size() != 0 && v->size() != what.per_axis * 5)
      return refusal("resize_count", fmt::format("the {} '{}' of '{}' hold {} values, not {} for the 5 dimensions",
                                                 what.name, nod.input(i), nod.name(), v->size(), what.per_axis * 5));
  }
  return std::nullopt;
}

// Once this passes, input 3 is a constant that does not mention axis_rm, and lower_parameter
// dereferences and renumbers it on that basis. An absent list is refused although ONNX defines a
// default for it.
Fault slice_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  if (!has_input(nod, 3))
    return refusal(
        "slice_axes_absent",
        fmt::format("the Slice '{}' has no axes input, so its cut cannot be renumbered for the 4-D form", nod.name()));
  const std::optional<Array> axes = ir.get_const(nod.input(3));
  if (!axes)
    return refusal("slice_axes_computed",
                   fmt::format("the axes '{}' of '{}' are computed, so they cannot be renumbered for the 4-D form",
                               nod.input(3), nod.name()));
  // Starts, ends and steps are matched to the axes by position. As long as no axis has to leave
  // the list, renumbering the axes is enough and the other three stay untouched.
  if (names_axis(axes->to_vector<int64_t>(), axis_rm))
    return refusal(
        "slice_cuts",
        fmt::format("the Slice '{}' cuts the dimension {}, so that dimension cannot be removed", nod.name(), axis_rm));
  return std::nullopt;
}

// A node without the attribute must stop here, since renumber_axes reads it again without a test.
// An axis equal to axis_rm must stop too, because _new_axes has no valid number to give it.
Fault axis_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  const std::optional<int64_t> axis = int_attr(ir, nod, "axis");
  if (!axis)
    return refusal("axis_absent", fmt::format("'{}' has no axis attribute, so its axis cannot be renumbered for the "
                                              "4-D form",
                                              nod.name()));
  if (names_axis({*axis}, axis_rm))
    return refusal("axis_removed", fmt::format("the axis {} of '{}' is the dimension {} to remove, so the node would "
                                               "lose the axis it works along",
                                               *axis, nod.name(), axis_rm));
  return std::nullopt;
}

// Unknown axes must stop here, since renumber_axes dereferences them. Reducing over the size-1
// dimension is refused as well, even for a sum, whose values it would not change.
Fault reduce_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  const std::optional<Ints> axes = get_reduce_axes(ir, nod);
  if (!axes)
    return refusal("reduce_axes", fmt::format("the axes of '{}' are not known, so they cannot be renumbered for the "
                                              "4-D form",
                                              nod.name()));
  if (names_axis(*axes, axis_rm))
    return refusal("reduce_removed", fmt::format("'{}' reduces axes {}, among them the dimension {} to remove, so that "
                                                 "axis would be lost",
                                                 nod.name(), *axes, axis_rm));
  return std::nullopt;
}

// A Pad could change the size of the removed dimension, so both of its entries must be 0: with
// axis_rm 1 and ten pads, these are entries 1 and 6.
Fault pad_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  if (!has_input(nod, 1)) return std::nullopt;
  if (!ir.is_const(nod.input(1)))
    return refusal("pads_computed",
                   fmt::format("the pads '{}' of '{}' are computed, so they cannot lose the removed dimension's pair",
                               nod.input(1), nod.name()));
  const Ints pads = ir.get_const(nod.input(1))->to_vector<int64_t>();
  const size_t n = pads.size() / 2, k = static_cast<size_t>(axis_rm);
  // The test k < n keeps a short list from being read past its end; _new_pads raises the error for
  // such a list.
  if (k < n && (pads[k] != 0 || pads[n + k] != 0))
    return refusal("pads_removed",
                   fmt::format("the Pad '{}' pads the dimension {} by {} and {}, so that dimension cannot be removed",
                               nod.name(), axis_rm, pads[k], pads[n + k]));
  return std::nullopt;
}

// Only ranks are tested here. Whether a 5-D operand has size 1 at the removed dimension is left to
// lowered_input, which works out its new shape.
Fault matmul_fault(const IRGraph& ir, const onnx::NodeProto& nod) {
  for (const std::string& inp : nod.input()) {
    const std::optional<size_t> rank = rank_of(ir, inp);
    if (!rank || *rank < 3 || *rank > 5)
      return refusal("matmul_rank",
                     fmt::format("'{}' is of rank {}, and the 4-D form takes the MatMul's inputs of rank 3 to 5 only",
                                 inp, rank ? std::to_string(*rank) : "unknown"));
  }
  return std::nullopt;
}

// The indices lose two things together: the batch axis axis_rm of their shape and the entry
// axis_rm of each tuple. These tests make sure that both exist and that a coordinate remains. The
// indices must be constant, because the tuples are rewritten value by value.
Fault scatter_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  if (!ir.is_const(nod.input(1)))
    return refusal("indices_computed", fmt::format("the indices '{}' are computed, so their tuples cannot drop the "
                                                   "dimension",
                                                   nod.input(1)));
  const Shape s = ir.get_const(nod.input(1))->shape();
  const bool accepted =
      axis_rm == 0 ? s.size() >= 1 && s.size() <= 6 && s[0] == 1 : s.size() >= 2 && s.size() <= 6 && s[1] == 1;
  if (!accepted)
    return refusal("indices_shape",
                   fmt::format("the indices '{}' of shape {} have no size-1 dimension {} to drop with the data's, so "
                               "'{}' stays 5-D",
                               nod.input(1), s, axis_rm, nod.name()));
  // With axis_rm 1 a tuple needs at least two entries. This also stops indices of shape [n, 1],
  // which pass the test above although their second axis is the tuple itself and not a batch axis.
  if (s.back() < axis_rm + 1)
    return refusal("tuples_short",
                   fmt::format("the index tuples of '{}' have length {}, too short to hold the dimension {} to "
                               "remove, so there is no entry to drop",
                               nod.input(1), s.back(), axis_rm));
  if (s.back() == 1)
    return refusal("tuples_one", fmt::format("the index tuples of '{}' hold the removed dimension's coordinate alone, "
                                             "so no coordinate would be left to address the 4-D data",
                                             nod.input(1)));
  if (s.back() > 5)
    return refusal("tuples_long",
                   fmt::format("the index tuples of '{}' have length {}, longer than the data's rank 5, so they are "
                               "no indices of it",
                               nod.input(1), s.back()));
  return std::nullopt;
}

// What keeps the node's own parameters from the 4-D form once `axis_rm` goes.
Fault op_fault(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  // The first matching op decides, and each check secures what the rewriting helpers later
  // dereference. An op that matches none has no parameter to test here; its tensor shapes are
  // still tested in lowered_input.
  const std::string& op = nod.op_type();
  if (op == "Resize") return resize_fault(ir, nod);
  if (op == "uxDtypeCast" && ir.is_graph_input(nod.input(0)) && !ir.is_const(nod.input(0)))
    return refusal("dtypecast_input",
                   fmt::format("'{}' reads the graph input '{}', whose shape must stay", nod.name(), nod.input(0)));
  if (op == "Slice") return slice_fault(ir, nod, axis_rm);
  if (in_ops(kAxisOps, op)) return axis_fault(ir, nod, axis_rm);
  if (in_ops(REDUCE_OPS, op)) return reduce_fault(ir, nod, axis_rm);
  if (op == "Pad") return pad_fault(ir, nod, axis_rm);
  if (op == "MatMul") return matmul_fault(ir, nod);
  if (op == "ScatterND") return scatter_fault(ir, nod, axis_rm);
  return std::nullopt;
}

// Index tuples without their entry `axis_rm`, the size-1 batch axis `axis_rm` dropped.
Array scatter_indices_without(const Array& indices, int64_t axis_rm) {
  // The tuples lie end to end, so entry j of tuple t is at t * k + j. With axis_rm 0, (0, 2, 4, 6,
  // 7) becomes (2, 4, 6, 7). No information goes with it: a valid coordinate in a size-1 dimension
  // can name just the one position.
  const Shape& s = indices.shape();
  const int64_t k = s.back();
  // A tuple length of 0 would otherwise divide by zero.
  const int64_t n = k ? indices.size() / k : 0;
  const std::vector<int64_t> v = indices.to_vector<int64_t>();
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n * (k - 1)));
  for (int64_t t = 0; t < n; ++t)
    for (int64_t j = 0; j < k; ++j)
      if (j != axis_rm) out.push_back(v[static_cast<size_t>(t * k + j)]);
  // The tuple length is set while it is still the last entry. The batch axis erased next has size
  // 1, so [1, 3, 5] becomes [3, 4], which matches the 12 values collected.
  Shape shape = s;
  shape.back() = k - 1;
  shape.erase(shape.begin() + axis_rm);
  return Array::from_vector(out, shape).astype(indices.dtype());
}

// ScatterND's updates follow the new index tuples: their batch dimensions, then the data's
// dimensions after the addressed ones.
Shape scatter_updates_shape(const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  const Shape indices = ir.get_const(nod.input(1))->shape();
  // ScatterND's output has the shape of its data, and unit_dimension has already found that output
  // to be known and 5-D.
  const Shape data = *sizes_of(ir, nod.output(0));
  // The shortened tuples address k leading dimensions of the 4-D data. Indices [1, 4, 3] on data
  // [1, 8, 16, 32, 32] with axis_rm 0 give k = 2: the batch part is [4], the data [8, 16, 32, 32]
  // adds its last two sizes, and the updates become [4, 32, 32].
  const int64_t k = indices.back() - 1;
  Shape updates(indices.begin(), indices.end() - 1);
  updates.erase(updates.begin() + axis_rm);
  const Shape data_new = _new_shape(data, axis_rm, nod.output(0));
  updates.insert(updates.end(), data_new.begin() + k, data_new.end());
  return updates;
}

// Input i >= 1 of the node is a parameter the lowering rewrites (Slice axes, Pad pads, a
// Resize's roi, scales or sizes, ScatterND indices) or keeps (reduction axes, split sizes, K):
// true when it is one, the rewrite in `p`.
bool lower_parameter(Patch& p, const IRGraph& ir, const onnx::NodeProto& nod, int i, int64_t axis_rm) {
  // Returning false hands the input back to _p_squeeze_to_4d, which reshapes it as an ordinary
  // tensor. The constants dereferenced below are the ones op_fault has demanded.
  const std::string& op = nod.op_type();
  const std::string& inp = nod.input(i);
  if (op == "Slice") {
    if (i == 3) {
      // In the element type of the starts and ends beside it.
      const Array value = *ir.get_const(inp);
      const Ints axes = value.to_vector<int64_t>();
      const Ints axes_new = _new_axes(axes, axis_rm, inp);
      // Axes that all lie before axis_rm keep their numbers, such as [0] with axis_rm 1, and then
      // no new constant is made.
      if (axes_new != axes) p.rewrite_input(nod, i, Array::from_vector(axes_new).astype(value.dtype()), "_4d");
    }
    // Starts, ends and steps also count as handled; taken for tensors, these one-dimensional lists
    // would be given leading 1s.
    return true;
  }
  if (op == "Pad") {
    if (i == 1) {
      const Ints v = ir.get_const(inp)->to_vector<int64_t>();
      const Ints pads_new = _new_pads(v, axis_rm, inp);
      if (pads_new != v) p.rewrite_input(nod, i, Array::from_vector(pads_new), "_4d");
    }
    // This covers the scalar fill value at input 2 as well, which belongs to no dimension and
    // would, when computed, otherwise be reshaped to [1, 1, 1, 1].
    return true;
  }
  if (op == "Resize") {
    if (i > 3 || inp.empty()) return true;
    const Array rss = *ir.get_const(inp);
    // An empty list has no entry to give up, and _new_pads or _new_shape would raise an error on
    // it.
    if (rss.size() == 0) return true;
    const ResizeParam what = resize_param(ir, i);
    if (std::string_view(what.name) == "sizes") {
      const Ints v = rss.to_vector<int64_t>();
      const Ints v_new = _new_shape(v, axis_rm, inp);
      if (v_new != v) p.rewrite_input(nod, i, Array::from_vector(v_new).astype(rss.dtype()), "_4d");
    } else {
      // The roi and scales keep their element type: ONNX takes float32 scales only.
      const std::vector<double> v = rss.to_vector<double>();
      // With axis_rm 0, scales [1, 1, 1, 2, 1] become [1, 1, 2, 1], while a roi of 10 values loses
      // its begin and its end and keeps 8.
      const std::vector<double> v_new = what.per_axis == 2 ? _new_pads(v, axis_rm, inp) : _new_shape(v, axis_rm, inp);
      if (v_new != v) p.rewrite_input(nod, i, Array::from_vector(v_new).astype(rss.dtype()), "_4d");
    }
    return true;
  }
  // Input 2, the updates, falls through to false and gets its shape from scatter_updates_shape.
  if (op == "ScatterND" && i == 1) {
    p.rewrite_input(nod, i, scatter_indices_without(*ir.get_const(inp), axis_rm), "_4d");
    return true;
  }
  // Reduction axes are left alone here because renumber_axes writes them. Split sizes and K count
  // along an axis that stays, so its new number does not affect them.
  return in_ops(REDUCE_OPS, op) || op == "Split" || op == "TopK";
}

// The 4-D shape of input i (of shape `in_shape`): without `axis_rm` above rank 4, with leading
// 1s below; a MatMul's rank-4 operand as it is, ScatterND's updates after the new tuples.
struct Lowered {
  // Meaningful only while declined is empty.
  Shape shape;
  Fault declined;
};
Lowered lowered_input(const onnx::NodeProto& nod, int i, const Shape& in_shape, int64_t axis_rm,
                      const std::optional<Shape>& updates_shape) {
  const std::string& inp = nod.input(i);
  const size_t r = in_shape.size();
  // A Pad or Resize can change the removed dimension: the input it reads must hold the 1 too.
  const auto unit_kept = [&] {
    return Lowered{.declined = refusal("input_unit", fmt::format("the input '{}' of '{}' is {}, of size {} in the "
                                                                 "dimension {} to remove",
                                                                 inp, nod.name(), in_shape,
                                                                 in_shape[static_cast<size_t>(axis_rm)], axis_rm))};
  };
  // Only a ScatterND supplies updates_shape. The element counts must agree, since the Reshape to
  // the new form cannot add or drop values.
  if (updates_shape && i == 2) {
    const auto count = [](const Shape& v) {
      return std::accumulate(v.begin(), v.end(), int64_t{1}, std::multiplies<>());
    };
    if (count(*updates_shape) != count(in_shape))
      return {.declined = refusal("updates", fmt::format("the updates {} do not fit the index tuples' {}, so they "
                                                         "cannot follow them",
                                                         in_shape, *updates_shape))};
    return {.shape = *updates_shape};
  }
  if (nod.op_type() == "MatMul") {
    // MatMul aligns batch dimensions from the right, so a rank-4 operand already fits beside the
    // lowered one, and a rank-3 [8, 16, 32] means the same as [1, 8, 16, 32].
    if (r == 4) return {.shape = in_shape};
    if (r == 5 && in_shape[static_cast<size_t>(axis_rm)] != 1) return unit_kept();
    if (r == 5) return {.shape = _new_shape(in_shape, axis_rm, inp)};
    if (r == 3) {
      Shape s = in_shape;
      s.insert(s.begin(), 1);
      return {.shape = s};
    }
    return {.declined = refusal("matmul_rank", fmt::format("'{}' is of rank {}, and the 4-D form takes the MatMul's "
                                                           "inputs of rank 3 to 5 only",
                                                           inp, r))};
  }
  if (r > 4) {
    if (in_shape[static_cast<size_t>(axis_rm)] != 1) return unit_kept();
    return {.shape = _new_shape(in_shape, axis_rm, inp)};
  }
  // Broadcasting aligns shapes from the right, so leading 1s change no result: [8, 1, 1] becomes
  // [1, 8, 1, 1]. A rank-4 shape gets none and comes back equal, which tells the caller to leave
  // the input alone.
  Shape s(4 - r, 1);
  s.insert(s.end(), in_shape.begin(), in_shape.end());
  return {.shape = s};
}

// The node's axis attribute or reduction axes renumbered without `axis_rm`; a reduction keeps
// its axes (the output Reshape drops them).
void renumber_axes(Patch& p, const IRGraph& ir, const onnx::NodeProto& nod, int64_t axis_rm) {
  // Both branches dereference without a test, relying on axis_fault and reduce_fault having passed
  // for the same node.
  if (in_ops(kAxisOps, nod.op_type())) {
    const std::optional<int64_t> axis = int_attr(ir, nod, "axis");
    const int64_t axis_new = _new_axes({*axis}, axis_rm, nod.name())[0];
    if (axis_new != *axis) set_attr(p.edit(nod), "axis", axis_new);
  } else if (in_ops(REDUCE_OPS, nod.op_type())) {
    const Ints axes = *get_reduce_axes(ir, nod);
    const Ints axes_new = _new_axes(axes, axis_rm, nod.name());
    if (axes_new != axes) write_reduce_axes(p, nod, axes_new);
    // The reduction then yields a 4-D result whatever it reduces. Summing [1, 8, 16, 32, 32] over
    // axis 4 without kept dimensions becomes a sum of [8, 16, 32, 32] over axis 3 to [8, 16, 32,
    // 1], and the closing Reshape restores [1, 8, 16, 32].
    if (int_attr(ir, nod, "keepdims") == 0) set_attr(p.edit(nod), "keepdims", 1);
  }
}

}  // namespace

// A uxDtypeCast writes no graph output: that shape must stay.
const Pattern _pat_squeeze_to_4d_dtypecast = {{"n", "uxDtypeCast", {"x"}, Readers::not_output}};

// op(x [1, C, D, H, W], ...)  ->  Reshape(op(Reshape(x, [C, D, H, W]), ...), [1, C, D, H, W]):
// one size-1 dimension among the first two goes from every tensor; the node is kept, its
// axes renumbered, its constants rewritten for the 4-D form.
RuleResult _p_squeeze_to_4d(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  Removal removal = unit_dimension(ir, nod);
  // op_fault is asked only after a dimension was found, since its checks use axis_rm as an index.
  if (!removal.declined) removal.declined = op_fault(ir, nod, removal.axis_rm);
  if (removal.declined) return decline(Cond(removal.declined->cond), removal.declined->text);
  const int64_t axis_rm = removal.axis_rm;
  // The closing Reshapes dereference these shapes, so an unknown one has to decline now. Outputs
  // that nothing reads get no Reshape and are exempt.
  for (const std::string& outp : nod.output())
    if (!outp.empty() && is_read(ir, outp) && !sizes_of(ir, outp))
      return decline(Cond("output_shape"),
                     "the shape of the output '{}' is unknown, so its 5-D form cannot be restored", outp);
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  std::optional<Shape> updates_shape;
  if (nod.op_type() == "ScatterND") updates_shape = scatter_updates_shape(ir, nod, axis_rm);

  // Declines further down return without p, so the rewrites gathered in it by then are not handed
  // on.
  Patch p(ir);
  // An input read twice is lowered once.
  std::map<std::string, std::string> inp_processed;
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    if (auto it = inp_processed.find(inp); it != inp_processed.end()) {
      if (it->second != inp) p.edit(nod).set_input(i, it->second);
      continue;
    }
    // Parameters must be sorted out before the general path below, which would treat a list of
    // axes or pads as a tensor to reshape. Input 0 is the data and skips this step.
    if (i >= 1 && lower_parameter(p, ir, nod, i, axis_rm)) continue;
    if (inp.empty()) continue;
    const std::optional<Array> value = ir.get_const(inp);
    // A constant's shape comes from the value itself; other inputs depend on the sizes known for
    // the graph.
    const std::optional<Shape> known = value ? std::optional<Shape>(value->shape()) : sizes_of(ir, inp);
    if (!known)
      return decline(Cond("input_shape"), "the shape of the input '{}' is unknown, so its 4-D form is not known", inp);
    if (const auto why = record_disagrees(ir, inp)) return decline(Cond("recorded-size"), *why);
    const Lowered lowered = lowered_input(nod, i, *known, axis_rm, updates_shape);
    if (lowered.declined) return decline(Cond(lowered.declined->cond), lowered.declined->text);
    if (value) {
      // A constant is reshaped in place of adding a Reshape node, with the same elements in the
      // same order. A scalar stays a scalar, as it broadcasts to any rank.
      if (!known->empty() && lowered.shape != *known)
        inp_processed.emplace(inp, p.rewrite_input(nod, i, value->reshape(lowered.shape), "_4d"));
      continue;
    }
    if (lowered.shape == *known) continue;
    const std::string t = p.op("Reshape", {inp, lowered.shape});
    p.edit(nod).set_input(i, t);
    inp_processed.emplace(inp, t);
  }
  renumber_axes(p, ir, nod, axis_rm);
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string outp = nod.output(i);
    if (outp.empty() || !is_read(ir, outp)) continue;
    // The node now writes t, and the Reshape gives the old name its former shape again, so readers
    // of the output see no difference.
    const std::string t = p.op("Reshape", {none, *sizes_of(ir, outp)}, {.outputs = outp});
    p.edit(nod).set_output(i, t);
  }
  if (p.empty())
    return decline(Cond("nothing"),
                   "no input, attribute or read output of '{}' changes rank, so there is nothing to lower", nod.name());
  return p;
}

// Transpose(x [5-D], perm)  ->  Reshape(Transpose(Reshape(x, 4-D), perm without one axis), 5-D):
// the first size-1 input axis goes, else the second of two neighbouring axes that the
// permutation keeps together, multiplied into the first.
RuleResult _p_squeeze_to_4d_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  const std::optional<Shape> i_shape = sizes_of(ir, nod.input(0));
  if (!i_shape || i_shape->size() != 5)
    return decline(Cond("rank"), "the input '{}' is {}, not of a known 5-D shape, the rank this lowering takes to 4-D",
                   nod.input(0), !i_shape ? "of unknown shape" : fmt::format("of rank {}", i_shape->size()));
  const std::optional<Shape> o_shape = sizes_of(ir, nod.output(0));
  if (!o_shape)
    return decline(Cond("output_shape"), "the shape of the output '{}' is unknown, so its 5-D form cannot be restored",
                   nod.output(0));
  const std::optional<Ints> perm = perm_of(ir, nod);
  if (!perm || perm->size() != 5 || !is_permutation(*perm))
    return decline(Cond("perm"), "the perm {} is no permutation of 5 axes", perm.value_or(Ints{}));

  Shape i_shape_new = *i_shape;
  int64_t idx_i = -1;
  // A size-1 axis in any of the five positions will do, because moving it never changes the order
  // of the elements. For [2, 3, 1, 4, 5] with perm [0, 3, 4, 1, 2], axis 2 goes, leaving [2, 3, 4,
  // 5] and perm [0, 2, 3, 1].
  if (auto it = std::find(i_shape->begin(), i_shape->end(), 1); it != i_shape->end()) {
    idx_i = it - i_shape->begin();
    i_shape_new.erase(i_shape_new.begin() + idx_i);
  } else {
    for (size_t i = 0; i + 1 < perm->size(); ++i)
      if ((*perm)[i + 1] == (*perm)[i] + 1) {
        // The second axis of the pair is at least 1, so idx_i - 1 is a valid index when the sizes
        // are multiplied.
        idx_i = (*perm)[i + 1];
        break;
      }
    if (idx_i < 0)
      return decline(Cond("no_axis"),
                     "no axis of {} has size 1 and no two axes move together under the perm {}, so none can go",
                     *i_shape, *perm);
    // Axes that stay adjacent and in order move as one block. For [2, 3, 4, 5, 6] with perm [0, 3,
    // 1, 2, 4], axes 1 and 2 stay together: the shape becomes [2, 12, 5, 6] and the perm [0, 2, 1,
    // 3].
    i_shape_new[static_cast<size_t>(idx_i - 1)] *= (*i_shape)[static_cast<size_t>(idx_i)];
    i_shape_new.erase(i_shape_new.begin() + idx_i);
  }
  // Dropping idx_i and lowering the larger entries by one leaves a permutation of 0 to 3 with the
  // relative order unchanged.
  Ints perm_new;
  for (int64_t a : *perm)
    if (a != idx_i) perm_new.push_back(a > idx_i ? a - 1 : a);

  Patch p(ir);
  // The Transpose itself is kept and edited; only its perm, input and output names change, between
  // one Reshape to the 4-D shape and one back.
  onnx::NodeProto& e = p.edit(nod);
  set_attr(e, "perm", perm_new);
  const std::string name0 = p.node_name(nod.name(), "_squeeze0");
  const std::string shape0 = p.add_const(name0, "_shape", Array::from_vector(i_shape_new));
  const std::string out_name = p.fresh(nod.input(0) + "_shape4" + nod.name());
  p.op("Reshape", {nod.input(0), shape0}, {.outputs = out_name, .name = name0});
  e.set_input(0, out_name);
  const std::string name1 = p.node_name(nod.name(), "_squeeze1");
  // The original output shape brings back the size-1 axis or splits the merged pair again, under
  // the old output name.
  const std::string shape1 = p.add_const(name1, "_shape", Array::from_vector(*o_shape));
  const std::string in_name = p.fresh(nod.output(0) + "_shape4");
  p.op("Reshape", {in_name, shape1}, {.outputs = nod.output(0), .name = name1});
  e.set_output(0, in_name);
  return p;
}

}  // namespace vexa::rules
