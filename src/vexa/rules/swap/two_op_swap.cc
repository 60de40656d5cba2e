// The two-op swap: one rule for many kinds of pair, standing in no table.
//
//   inp -> A -> mid -> B -> outp   ->   inp -> B' -> mid_new -> A' -> outp
//
// B' is a copy of B (named as B), A' a copy of A (named as A); one branch per kind of pair
// re-expresses the attributes and constants for the new order, and only the tail rewires.
#include <fmt/ranges.h>
#include <algorithm>

#include "support/array_math.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/rules/swap/swap_support.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// The working values of one call.
struct TwoOp {
  const IRGraph& ir;
  const onnx::NodeProto& n0;  // the first node of the pair as found
  const onnx::NodeProto& n1;
  std::string inp, mid, outp;
  onnx::NodeProto new_node_0;  // copy of n1: first after the exchange
  onnx::NodeProto new_node_1;  // copy of n0: second after the exchange
  Shape inp_shape, mid_shape;
  std::optional<Shape> out_shape;
  // Per axis of mid_shape: the axis of inp_shape carrying the same extent, -1 for a unit axis.
  std::vector<int64_t> idx_map_input;
  // Gather and Reshape pairs: the new middle's shape.
  std::optional<Shape> new_mid_outshape;
  // New values of constants the copies read, written by the tail once the pair is accepted.
  ConstsNew consts_new;
};

Array int64_array(const Shape& shape) { return Array::from_vector(std::vector<int64_t>(shape)); }

// The Reshape set-up: the k-th non-unit axis of mid maps to the k-th non-unit axis of inp.
std::vector<int64_t> reshape_axis_map(const Shape& inp_shape, const Shape& mid_shape) {
  std::vector<int64_t> map(mid_shape.size(), -1);
  Shape temp = inp_shape;
  for (size_t idx = 0; idx < mid_shape.size(); ++idx) {
    if (mid_shape[idx] == 1) continue;
    const auto it = std::find(temp.begin(), temp.end(), mid_shape[idx]);
    if (it == temp.end()) continue;  // squeeze_same rules this out
    map[idx] = it - temp.begin();
    *it = -1;
  }
  return map;
}

// A broadcast operand of `shape` against mid, laid against inp through the axis map: each
// axis lines up with mid's axis len(mid) - len(shape) + idx (counted once more from the end
// when negative); one on an unmapped unit axis of mid is dropped. None when a position
// stays negative or a non-unit extent lands on an unmapped axis.
std::optional<Shape> relay_through_map(const TwoOp& c, const Shape& shape) {
  Shape out(c.inp_shape.size(), 1);
  const int64_t n = static_cast<int64_t>(c.mid_shape.size());
  const int64_t start_idx = n - static_cast<int64_t>(shape.size());
  for (size_t idx = 0; idx < shape.size(); ++idx) {
    int64_t pos = start_idx + static_cast<int64_t>(idx);
    if (pos < 0) pos += n;
    if (pos < 0) return std::nullopt;
    const int64_t to = c.idx_map_input[static_cast<size_t>(pos)];
    if (to == -1) {
      if (shape[idx] != 1) return std::nullopt;
      continue;
    }
    out[static_cast<size_t>(to)] = shape[idx];
  }
  return out;
}

// ---- Reshape moved past BatchNormalization, Add, Mul and PRelu ------------------------

Verdict reshape_bn(TwoOp& c) {
  if (c.inp_shape.size() != 4)
    return refuse(
        fmt::format("the BatchNormalization '{}' would read '{}' of shape {}, not 4-D, and it works on 4-D "
                    "data only",
                    c.n1.name(), c.inp, c.inp_shape));
  if (c.mid_shape.size() >= 2 && c.inp_shape[1] != c.mid_shape[1])
    return refuse(
        fmt::format("the Reshape '{}' changes the channel extent {} to {}, so the BatchNormalization '{}' "
                    "would scale other channels",
                    c.n0.name(), c.inp_shape[1], c.mid_shape[1], c.n1.name()));
  return accept;
}

Verdict reshape_add_mul(TwoOp& c) {
  if (c.n1.input_size() < 2)
    return refuse(fmt::format("the {} '{}' has no second operand, so there is no operand to re-lay for the Reshape",
                              c.n1.op_type(), c.n1.name()));
  const auto pw = get_pointwise_const(c.ir, c.n1);
  if (!pw || pw->const_name.empty())
    return refuse(fmt::format("the {} '{}' has no constant operand, so a computed one would need a Reshape of its own",
                              c.n1.op_type(), c.n1.name()));
  const std::string& const_name = pw->const_name;
  const std::optional<Shape> old_shape = known_dims(c.ir, const_name);
  const std::optional<Array> value = c.ir.get_const(const_name);
  if (!old_shape || !value)
    return refuse(
        fmt::format("the constant '{}' of the {} '{}' has no known shape, so it cannot be re-laid for the "
                    "Reshape",
                    const_name, c.n1.op_type(), c.n1.name()));
  if (old_shape->size() > c.inp_shape.size() && c.mid_shape.size() > c.inp_shape.size())
    return refuse(
        fmt::format("the constant '{}' {} and the middle {} both have more axes than the Reshape's input {}, "
                    "so the constant would broadcast the moved {} to more axes",
                    const_name, *old_shape, c.mid_shape, c.inp_shape, c.n1.op_type()));
  if (old_shape->empty()) return accept;
  std::optional<Shape> new_shape = relay_through_map(c, *old_shape);
  if (!new_shape && old_shape->size() > 2 * c.mid_shape.size())
    return refuse(
        fmt::format("the constant '{}' {} has more than twice the axes of the middle {}, so it cannot be "
                    "laid against the Reshape's input",
                    const_name, *old_shape, c.mid_shape));
  if (new_shape)
    while (new_shape->size() > 1 && new_shape->front() == 1) new_shape->erase(new_shape->begin());
  if (!new_shape || shape_size(*new_shape) != shape_size(*old_shape))
    return refuse(
        fmt::format("the constant '{}' {} cannot be laid against the Reshape's input {} without changing its "
                    "element count",
                    const_name, *old_shape, c.inp_shape));
  c.consts_new.insert_or_assign(const_name, value->reshape(*new_shape));
  return accept;
}

Verdict reshape_prelu(TwoOp& c) {
  if (c.n1.input_size() < 2)
    return refuse(
        fmt::format("the PRelu '{}' has no slope, so there is no slope to re-lay for the Reshape", c.n1.name()));
  const std::string& slope = c.new_node_0.input(1);
  const std::optional<Shape> old_shape = known_dims(c.ir, slope);
  if (!old_shape || old_shape->empty()) return accept;
  const std::optional<Array> value = c.ir.get_const(slope);
  if (!value)
    return refuse(fmt::format("the slope '{}' of the PRelu '{}' is computed, so it cannot be re-laid for the Reshape",
                              slope, c.n1.name()));
  if (old_shape->size() > 2 * c.mid_shape.size())
    return refuse(
        fmt::format("the slope '{}' {} has more than twice the axes of the middle {}, so it cannot be laid "
                    "against the Reshape's input",
                    slope, *old_shape, c.mid_shape));
  const std::optional<Shape> new_shape = relay_through_map(c, *old_shape);
  if (!new_shape)
    return refuse(
        fmt::format("the slope '{}' {} has an extent on a unit axis the Reshape '{}' drops, so it cannot be "
                    "laid against the Reshape's input {}",
                    slope, *old_shape, c.n0.name(), c.inp_shape));
  c.consts_new.insert_or_assign(slope, value->reshape(*new_shape));
  return accept;
}

// ---- Reshape moved past Softmax, Gather and Slice ------------------------------------

// An axis of mid (negative: from the end) as the axis of inp carrying it; none for a unit
// axis of mid or one out of range.
std::optional<int64_t> through_reshape(const TwoOp& c, int64_t axis) {
  const int64_t n = static_cast<int64_t>(c.mid_shape.size());
  if (axis < 0) axis += n;
  if (axis < 0 || axis >= n) return std::nullopt;
  const int64_t to = c.idx_map_input[static_cast<size_t>(axis)];
  if (to == -1) return std::nullopt;
  return to;
}

Verdict reshape_axis_op(TwoOp& c) {
  const std::optional<int64_t> axis = int_attr(c.ir, c.n1, "axis");
  if (!axis)
    return refuse(fmt::format("the {} '{}' has no axis attribute, so there is no axis to carry across the Reshape",
                              c.n1.op_type(), c.n1.name()));
  const std::optional<int64_t> new_axis = through_reshape(c, *axis);
  if (!new_axis)
    return refuse(
        fmt::format("the {} '{}' works along axis {} of {}, a unit axis the Reshape '{}' inserts, so it has "
                    "no axis before the Reshape",
                    c.n1.op_type(), c.n1.name(), *axis, c.mid_shape, c.n0.name()));
  if (c.n1.op_type() == "Gather") {
    if (c.inp_shape.size() != c.mid_shape.size())
      return refuse(
          fmt::format("the Reshape '{}' before the Gather '{}' changes the rank ({} to {}), so the Gather's "
                      "output would take another rank",
                      c.n0.name(), c.n1.name(), c.inp_shape, c.mid_shape));
    if (*axis == 1)
      return refuse(
          fmt::format("the Gather '{}' works along axis 1, where the exchange of a Gather with a following "
                      "Reshape puts it, so this exchange would undo that one",
                      c.n1.name()));
    const std::optional<Shape> indices = known_dims(c.ir, c.n1.input(1));
    if (!indices || indices->size() != 1)
      return refuse(
          fmt::format("the indices '{}' of the Gather '{}' are not one-dimensional, so the gathered axis "
                      "would change the rank",
                      c.n1.input(1), c.n1.name()));
    if (!c.out_shape || c.out_shape->size() != c.mid_shape.size())
      return refuse(
          fmt::format("the output '{}' of the Gather '{}' has no known shape of the middle's rank, so the "
                      "new middle's shape is unknown",
                      c.outp, c.n1.name()));
    const int64_t at = *axis < 0 ? *axis + static_cast<int64_t>(c.out_shape->size()) : *axis;
    c.new_mid_outshape = c.inp_shape;
    (*c.new_mid_outshape)[static_cast<size_t>(*new_axis)] = (*c.out_shape)[static_cast<size_t>(at)];
  }
  set_attr(c.new_node_0, "axis", *new_axis);
  return accept;
}

// The Slice's axes: the constant at input 3, negative ones counted from the end of `rank`;
// none when the Slice has no axes input or computes them.
std::optional<Ints> slice_axes(const TwoOp& c, const onnx::NodeProto& slice, int64_t rank) {
  if (slice.input_size() < 4 || slice.input(3).empty()) return std::nullopt;
  const std::optional<Array> axes = c.ir.get_const(slice.input(3));
  if (!axes) return std::nullopt;
  Ints out = axes->astype(DType::int64).to_vector<int64_t>();
  for (int64_t& a : out)
    if (a < 0) a += rank;
  return out;
}

// The renumbered axes of `slice` as a constant of the element type its starts and ends
// have (int32 or int64), which ONNX binds the axes to.
Array slice_axes_const(const TwoOp& c, const onnx::NodeProto& slice, const Ints& axes) {
  const std::optional<DType> type = c.ir.get_dtype(slice.input(1));
  return Array::from_vector(axes).astype(type ? *type : c.ir.get_const(slice.input(3))->dtype());
}

// Why `slice_axes` gives none for `slice`.
std::string no_const_axes(const onnx::NodeProto& slice) {
  if (slice.input_size() < 4 || slice.input(3).empty())
    return fmt::format("the Slice '{}' has no axes input, so there are no axes to renumber for the new order",
                       slice.name());
  return fmt::format("the axes '{}' of the Slice '{}' are computed, so they cannot be renumbered for the new order",
                     slice.input(3), slice.name());
}

Verdict reshape_slice(TwoOp& c) {
  const std::optional<Ints> axes = slice_axes(c, c.n1, static_cast<int64_t>(c.mid_shape.size()));
  if (!axes) return refuse(no_const_axes(c.n1));
  Ints new_axes;
  for (const int64_t axis : *axes) {
    const std::optional<int64_t> to = through_reshape(c, axis);
    if (!to)
      return refuse(
          fmt::format("the Slice '{}' cuts axis {} of {}, a unit axis the Reshape '{}' inserts, so the cut has "
                      "no axis before the Reshape",
                      c.n1.name(), axis, c.mid_shape, c.n0.name()));
    new_axes.push_back(*to);
  }
  c.consts_new.insert_or_assign(c.n1.input(3), slice_axes_const(c, c.n1, new_axes));
  return accept;
}

// ---- Reshape moved past Pad ----------------------------------------------------------

Verdict reshape_pad(TwoOp& c) {
  if (c.n1.input_size() > 3 && !c.n1.input(3).empty())
    return refuse(
        fmt::format("the Pad '{}' pads only the axes '{}', so its pads hold no begin and end per axis to "
                    "re-lay",
                    c.n1.name(), c.n1.input(3)));
  if (c.n1.input_size() < 2)
    return refuse(
        fmt::format("the Pad '{}' takes its pads as an attribute, a form whose pads this exchange does not "
                    "re-lay",
                    c.n1.name()));
  const std::optional<Array> pads = c.ir.get_const(c.n1.input(1));
  if (!pads)
    return refuse(fmt::format("the pads '{}' of the Pad '{}' are computed, so they cannot be re-laid for the Reshape",
                              c.n1.input(1), c.n1.name()));
  const Ints v = pads->astype(DType::int64).to_vector<int64_t>();
  const size_t n = c.mid_shape.size();
  if (v.size() != 2 * n)
    return refuse(
        fmt::format("the pads {} of the Pad '{}' are not two per axis of its input {}, so they cannot be "
                    "re-laid",
                    v, c.n1.name(), c.mid_shape));
  if (std::any_of(v.begin(), v.end(), [](int64_t x) { return x < 0; }))
    return refuse(
        fmt::format("the pads {} of the Pad '{}' hold a negative amount, which crops, and only padding "
                    "crosses the Reshape",
                    v, c.n1.name()));
  const size_t n_new = c.inp_shape.size();
  Ints pads_new(2 * n_new, 0);
  for (size_t k = 0; k < n; ++k) {
    if (v[k] == 0 && v[n + k] == 0) continue;
    const int64_t idx = c.idx_map_input[k];
    if (idx == -1)
      return refuse(
          fmt::format("the Pad '{}' pads axis {} of {}, a unit axis the Reshape '{}' inserts, so the padding "
                      "has no axis before the Reshape",
                      c.n1.name(), k, c.mid_shape, c.n0.name()));
    pads_new[static_cast<size_t>(idx)] = v[k];
    pads_new[n_new + static_cast<size_t>(idx)] = v[n + k];
  }
  c.consts_new.insert_or_assign(c.n1.input(1), Array::from_vector(pads_new));
  return accept;
}

// ---- Reshape moved past Transpose ----------------------------------------------------

// A Transpose's unusable perm (`fault`) as a refusal.
Verdict refuse_perm(const std::string& fault) { return refuse(fault + ", so the axes it moves cannot be followed"); }

// The Transpose permutes inp instead: each permuted axis of mid becomes the run of inp's
// axes that make it up.
Verdict reshape_transpose(TwoOp& c) {
  for (const onnx::NodeProto* reader : c.ir.next_nodes(c.n1))
    if (reader->op_type() == "Transpose")
      return refuse(fmt::format("the Transpose '{}' feeds the Transpose '{}', a pair left to fuse_two_transpose first",
                                c.n1.name(), reader->name()));
  const Shape& i = c.inp_shape;
  const Shape& m = c.mid_shape;
  if (i.size() == 4 && m.size() == 4 && i[0] * i[1] == m[0] * m[1] && i[2] == m[2] && i[3] == m[3])
    return refuse(
        fmt::format("the Reshape '{}' from {} to {} only regroups the first two axes, a form left to the "
                    "Reshape and Transpose fusions",
                    c.n0.name(), i, m));
  const std::optional<AxisMap> map_fuse = calc_map_fuse(m, i);
  if (!map_fuse)
    return refuse(
        fmt::format("the Reshape '{}' from {} to {} splits an axis of its input, so the Transpose cannot "
                    "permute whole input axes",
                    c.n0.name(), i, m));
  const std::optional<Ints> perm = perm_of(c.ir, c.n1);
  if (const auto fault = perm_fault(perm, c.n1, m.size())) return refuse_perm(*fault);
  Ints perm_new;
  for (const int64_t p : *perm) {
    const auto& group = (*map_fuse)[static_cast<size_t>(p)];
    perm_new.insert(perm_new.end(), group.begin(), group.end());
  }
  if (perm_new.size() != 4 || perm_new.size() != i.size())
    return refuse(fmt::format("the moved Transpose would have the perm {} on {}, not a 4-D one", perm_new, i));
  set_attr(c.new_node_0, "perm", perm_new);
  return accept;
}

// ---- Transpose moved past a constant Mul or Add ---------------------------------------

Verdict transpose_const(TwoOp& c) {
  if (c.n1.input_size() < 2 || !c.ir.is_const(c.n1.input(1)))
    return refuse(
        fmt::format("the second operand of the {} '{}' is computed, so it cannot be transposed back for the "
                    "moved Transpose",
                    c.n1.op_type(), c.n1.name()));
  const std::string& const_name = c.n1.input(1);
  const std::optional<Ints> perm = perm_of(c.ir, c.n0);
  if (const auto fault = perm_fault(perm, c.n0)) return refuse_perm(*fault);
  Array value = *c.ir.get_const(const_name);
  if (value.shape().size() > perm->size())
    return refuse(
        fmt::format("the constant '{}' has {} axes, more than the {} of the perm {}, so it cannot be "
                    "transposed back",
                    const_name, value.shape().size(), perm->size(), *perm));
  Shape padded(perm->size() - value.shape().size(), 1);
  padded.insert(padded.end(), value.shape().begin(), value.shape().end());
  c.consts_new.insert_or_assign(const_name, transpose(value.reshape(padded), inverse_perm(*perm)));
  return accept;
}

// ---- Transpose moved past LpNormalization, Gather and Slice ---------------------------

// An operation along axis a of the Transpose's output works along axis perm[a] of its input.
Verdict transpose_axis_op(TwoOp& c) {
  const std::optional<Ints> perm = perm_of(c.ir, c.n0);
  if (const auto fault = perm_fault(perm, c.n0)) return refuse_perm(*fault);
  if (!c.out_shape)
    return refuse(fmt::format("the output '{}' of the {} '{}' has no known shape, so the new middle's shape is unknown",
                              c.outp, c.n1.op_type(), c.n1.name()));
  if (c.out_shape->size() != c.mid_shape.size())
    return refuse(
        fmt::format("the {} '{}' changes the rank ({} to {}), so the moved Transpose's perm would not fit its "
                    "output",
                    c.n1.op_type(), c.n1.name(), c.mid_shape, *c.out_shape));
  const std::optional<int64_t> axis = int_attr(c.ir, c.n1, "axis");
  if (!axis || *axis == 0)
    return refuse(
        fmt::format("the {} '{}' works along axis 0 or gives no axis, and only an op along another axis "
                    "is moved past a Transpose here",
                    c.n1.op_type(), c.n1.name()));
  const int64_t n = static_cast<int64_t>(perm->size());
  const int64_t a = *axis < 0 ? *axis + n : *axis;
  if (a < 0 || a >= n)
    return refuse(fmt::format("the axis {} of the {} '{}' is out of range for rank {}, so it cannot be renumbered",
                              *axis, c.n1.op_type(), c.n1.name(), n));
  set_attr(c.new_node_0, "axis", (*perm)[static_cast<size_t>(a)]);
  return accept;
}

// Why the Slice's axis `a` (counted from 0) stops the exchange: out of range for rank `n`.
std::string slice_axis_out_of_range(const onnx::NodeProto& slice, int64_t a, int64_t n) {
  return fmt::format("the Slice '{}' cuts axis {}, out of range for rank {}, so it cannot be renumbered", slice.name(),
                     a, n);
}

// The axes keep their order, so starts, ends and steps still pair with them.
Verdict transpose_slice(TwoOp& c) {
  const std::optional<Ints> perm = perm_of(c.ir, c.n0);
  if (const auto fault = perm_fault(perm, c.n0)) return refuse_perm(*fault);
  const int64_t n = static_cast<int64_t>(perm->size());
  const std::optional<Ints> axes = slice_axes(c, c.n1, n);
  if (!axes) return refuse(no_const_axes(c.n1));
  Ints new_axes;
  for (const int64_t a : *axes) {
    if (a < 0 || a >= n) return refuse(slice_axis_out_of_range(c.n1, a, n));
    new_axes.push_back((*perm)[static_cast<size_t>(a)]);
  }
  c.consts_new.insert_or_assign(c.n1.input(3), slice_axes_const(c, c.n1, new_axes));
  return accept;
}

// ---- Gather exchanged with a following Reshape or Transpose ---------------------------

// Why a Reshape whose shape is not a constant stops the exchange.
std::string reshape_shape_computed(const onnx::NodeProto& reshape) {
  return fmt::format("the shape of the Reshape '{}' is computed, so it cannot be rewritten for the new order",
                     reshape.name());
}

// The Reshape or Transpose moves up and lays the gathered axis at position 1, where the
// Gather then works.
Verdict gather_then_layout(TwoOp& c) {
  const std::optional<Shape> indices = known_dims(c.ir, c.n0.input_size() > 1 ? c.n0.input(1) : "");
  if (!indices || indices->size() != 1)
    return refuse(
        fmt::format("the indices of the Gather '{}' are not known to be one-dimensional, so the gathered "
                    "axis may change the rank",
                    c.n0.name()));
  if (c.inp_shape.size() != c.mid_shape.size())
    return refuse(
        fmt::format("the Gather '{}' changes the rank ({} to {}), so the {} would meet another rank before it",
                    c.n0.name(), c.inp_shape, c.mid_shape, c.n1.op_type()));
  Ints map;
  if (c.n1.op_type() == "Reshape") {
    if (!c.out_shape)
      return refuse(
          fmt::format("the output '{}' of the Reshape '{}' has no known shape, so its axes cannot be "
                      "followed",
                      c.outp, c.n1.name()));
    const Shape& out = *c.out_shape;
    if (!squeeze_same(c.mid_shape, out) || c.mid_shape == out || c.mid_shape.size() != out.size() || out.size() != 4)
      return refuse(
          fmt::format("the Reshape '{}' from {} to {} does not only move unit axes of a 4-D tensor, so it is "
                      "no reordering the Gather can take",
                      c.n1.name(), c.mid_shape, out));
    Shape temp = c.mid_shape;
    for (const int64_t e : out) {
      const auto it = std::find(temp.begin(), temp.end(), e);
      map.push_back(it - temp.begin());
      *it = -1;
    }
  } else {
    const std::optional<Ints> perm = perm_of(c.ir, c.n1);
    if (const auto fault = perm_fault(perm, c.n1, c.inp_shape.size())) return refuse_perm(*fault);
    map = *perm;
  }
  if (map.size() < 2 || map[1] != int_attr(c.ir, c.n0, "axis"))
    return refuse(fmt::format(
        "the {} '{}' lays the axes out as {}, which does not bring the gathered axis {} to "
        "position 1, where the moved Gather works",
        c.n1.op_type(), c.n1.name(), map,
        int_attr(c.ir, c.n0, "axis") ? std::to_string(*int_attr(c.ir, c.n0, "axis")) : std::string("(none given)")));
  Shape new_mid;
  for (const int64_t m : map) new_mid.push_back(c.inp_shape[static_cast<size_t>(m)]);
  // A Reshape keeps the element order: inp's extents other than 1 must keep theirs.
  if (c.n1.op_type() == "Reshape") {
    if (!squeeze_same(c.inp_shape, new_mid))
      return refuse(fmt::format("the moved Reshape would take the Gather's input {} to {}, which reorders its elements",
                                c.inp_shape, new_mid));
    if (c.n1.input_size() < 2 || !c.ir.is_const(c.n1.input(1))) return refuse(reshape_shape_computed(c.n1));
    c.consts_new.insert_or_assign(c.n1.input(1), int64_array(new_mid));
  }
  set_attr(c.new_node_1, "axis", int64_t{1});
  c.new_mid_outshape = new_mid;
  return accept;
}

// ---- Slice exchanged with a following Transpose ---------------------------------------

// Only when inp already feeds a Transpose of the same perm (the moved one joins it).
Verdict slice_then_transpose(TwoOp& c) {
  const std::optional<Ints> perm = perm_of(c.ir, c.n1);
  if (const auto fault = perm_fault(perm, c.n1, c.inp_shape.size())) return refuse_perm(*fault);
  const auto readers = c.ir.next_nodes(c.inp);
  if (std::none_of(readers.begin(), readers.end(),
                   [&](const onnx::NodeProto* n) { return n->op_type() == "Transpose" && perm_of(c.ir, *n) == perm; }))
    return refuse(
        fmt::format("no Transpose of the perm {} reads the Slice's input '{}', so the moved one would join "
                    "none and add a Transpose",
                    *perm, c.inp));
  const std::optional<Ints> axes = slice_axes(c, c.n0, static_cast<int64_t>(perm->size()));
  if (!axes) return refuse(no_const_axes(c.n0));
  Ints new_axes;
  for (const int64_t a : *axes) {
    const auto it = std::find(perm->begin(), perm->end(), a);
    if (it == perm->end()) return refuse(slice_axis_out_of_range(c.n0, a, static_cast<int64_t>(perm->size())));
    new_axes.push_back(it - perm->begin());
  }
  c.consts_new.insert_or_assign(c.n0.input(3), slice_axes_const(c, c.n0, new_axes));
  return accept;
}

// ---- Slice exchanged with a following Reshape ----------------------------------------

// Whether axis `a` of `in` is axis `j` of `out` in a row-major Reshape: the same extent,
// with as many elements before it and after it.
bool intact_at(const Shape& in, const Shape& out, size_t a, size_t j) {
  const auto product = [](const Shape& s, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p *= s[i];
    return p;
  };
  return j < out.size() && in[a] == out[j] && product(in, 0, a) == product(out, 0, j) &&
         product(in, a + 1, in.size()) == product(out, j + 1, out.size());
}

// `shape` without the positions in `skip`.
Shape without(const Shape& shape, const Ints& skip) {
  Shape out;
  for (size_t i = 0; i < shape.size(); ++i)
    if (!contains(skip, static_cast<int64_t>(i))) out.push_back(shape[i]);
  return out;
}

// The Reshape goes first, taking a shape the graph already gives the uncut input: that of
// a sibling Reshape of inp, else the input shape of the Reshape producing inp. Every sliced
// axis must pass the Reshape whole, and the new shape must hold, at its new position, the
// uncut extent of that axis (with several sliced axes the rest of the shape does not force it).
Verdict slice_then_reshape(TwoOp& c) {
  const auto readers = c.ir.next_nodes(c.inp);
  const bool parallel_has_reshape =
      std::any_of(readers.begin(), readers.end(), [](const onnx::NodeProto* n) { return n->op_type() == "Reshape"; });
  const auto producers = c.ir.pre_nodes(c.inp);
  const bool pre_is_reshape = !producers.empty() && producers[0]->op_type() == "Reshape";
  if (!parallel_has_reshape && !pre_is_reshape)
    return refuse(
        fmt::format("the Slice's input '{}' is neither read nor made by another Reshape, so no shape for the "
                    "uncut input is known",
                    c.inp));
  const auto rank = static_cast<int64_t>(c.inp_shape.size());
  const std::optional<Ints> axes = slice_axes(c, c.n0, rank);
  if (!axes) return refuse(no_const_axes(c.n0));
  if (!c.out_shape)
    return refuse(
        fmt::format("the output '{}' of the Reshape '{}' has no known shape, so the sliced axes cannot be "
                    "followed",
                    c.outp, c.n1.name()));
  if (c.n1.input_size() < 2 || !c.ir.is_const(c.n1.input(1))) return refuse(reshape_shape_computed(c.n1));
  const Shape& reshape_out = *c.out_shape;
  Ints new_axes;
  for (const int64_t a : *axes) {
    if (a < 0 || a >= rank) return refuse(slice_axis_out_of_range(c.n0, a, rank));
    const auto [unchanged, at] = reshape_unchanged_on_axis(c.mid_shape, reshape_out, a);
    if (!unchanged)
      return refuse(
          fmt::format("the sliced axis {} does not pass the Reshape '{}' from {} to {} whole, so the cut has "
                      "no axis after it",
                      a, c.n1.name(), c.mid_shape, reshape_out));
    if (contains(new_axes, *at))
      return refuse(
          fmt::format("two sliced axes land on position {} of the Reshape '{}', so one cut would overwrite "
                      "the other",
                      *at, c.n1.name()));
    new_axes.push_back(*at);
  }
  // The new shape of the moved Reshape keeps every sliced axis whole on the uncut input.
  const auto fits = [&](const Shape& shape) {
    if (without(shape, new_axes) != without(reshape_out, new_axes)) return false;
    for (size_t k = 0; k < axes->size(); ++k)
      if (!intact_at(c.inp_shape, shape, static_cast<size_t>((*axes)[k]), static_cast<size_t>(new_axes[k])))
        return false;
    return true;
  };
  std::optional<Array> new_shape;
  if (parallel_has_reshape) {
    // The last matching sibling with a constant shape wins.
    for (const onnx::NodeProto* pl_op : readers) {
      if (pl_op->op_type() != "Reshape" || pl_op->input_size() < 2) continue;
      const auto pl_reshape_out = known_dims(c.ir, pl_op->output(0));
      std::optional<Array> pl_shape = c.ir.get_const(pl_op->input(1));
      if (pl_reshape_out && pl_shape && fits(*pl_reshape_out)) {
        new_shape = std::move(pl_shape);
        c.new_mid_outshape = *pl_reshape_out;
      }
    }
    if (!new_shape)
      return refuse(
          fmt::format("no Reshape beside the Slice '{}' gives its uncut input '{}' a shape that keeps the "
                      "sliced axes whole, so the moved Reshape has no known target",
                      c.n0.name(), c.inp));
  } else {
    const auto prev_in_shape = known_dims(c.ir, producers[0]->input(0));
    if (!prev_in_shape)
      return refuse(
          fmt::format("the Reshape '{}' making the Slice's input reads '{}' of unknown shape, so the moved "
                      "Reshape has no known target",
                      producers[0]->name(), producers[0]->input(0)));
    if (!fits(*prev_in_shape))
      return refuse(
          fmt::format("the Reshape '{}' making the Slice's input starts from {}, which does not keep the "
                      "sliced axes whole as the Reshape '{}' does",
                      producers[0]->name(), *prev_in_shape, c.n1.name()));
    new_shape = int64_array(*prev_in_shape);
    c.new_mid_outshape = *prev_in_shape;
  }
  c.consts_new.insert_or_assign(c.n0.input(3), slice_axes_const(c, c.n0, new_axes));
  c.consts_new.insert_or_assign(c.n1.input(1), std::move(*new_shape));
  return accept;
}

// ---- Softmax or scalar Mul exchanged with a Transpose next to a uxMatMul ---------------

const Ints kSwap13 = {0, 3, 2, 1};

// Why a Transpose of another perm than kSwap13 stops the exchange.
std::string not_swap13(const onnx::NodeProto& tp, const std::optional<Ints>& perm) {
  return fmt::format(
      "the Transpose '{}' has the perm {}, not [0, 3, 2, 1], the exchange of axes 1 and 3 this move is "
      "for",
      tp.name(), perm ? fmt::format("{}", *perm) : std::string("(not known)"));
}

// The Softmax moves next to the uxMatMul that reads the Transpose, its axis carried along.
Verdict softmax_then_transpose(TwoOp& c) {
  // Before opset 13 a Softmax normalises the flattened trailing axes, which a Transpose reorders.
  if (c.n0.op_type() == "Softmax" && c.ir.opset < 13)
    return refuse(
        fmt::format("the Softmax '{}' is of opset {}, before 13, and works on the trailing axes flattened "
                    "into one, which the Transpose reorders",
                    c.n0.name(), c.ir.opset));
  const std::optional<int64_t> axis = int_attr(c.ir, c.n0, "axis");
  if (axis != 1 && axis != 3)
    return refuse(fmt::format("the {} '{}' works along axis {}, neither 1 nor 3, the axes the Transpose exchanges",
                              c.n0.op_type(), c.n0.name(), axis ? std::to_string(*axis) : std::string("(none given)")));
  if (const std::optional<Ints> perm = perm_of(c.ir, c.n1); perm != kSwap13) return refuse(not_swap13(c.n1, perm));
  const auto next = c.ir.next_nodes(c.n1);
  if (next.size() != 1 || next[0]->op_type() != "uxMatMul")
    return refuse(
        fmt::format("the Transpose '{}' is not read by one uxMatMul alone ({} readers), so the move brings "
                    "it next to no product",
                    c.n1.name(), next.size()));
  set_attr(c.new_node_1, "axis", int64_t{*axis == 1 ? 3 : 1});
  return accept;
}

// A one-element factor is the same in any layout: the Transpose moves next to the uxMatMul.
Verdict mul_then_transpose(TwoOp& c) {
  if (c.n0.input_size() < 2 || !c.ir.is_const(c.n0.input(1)))
    return refuse(
        fmt::format("the Mul '{}' has no constant second operand, so it is no one-element factor the same "
                    "in any layout",
                    c.n0.name()));
  const std::optional<Array> k = c.ir.get_const(c.n0.input(1));
  if (!k || k->size() != 1)
    return refuse(
        fmt::format("the constant '{}' of the Mul '{}' has {} elements, not one, so it differs between the "
                    "layouts",
                    c.n0.input(1), c.n0.name(), k ? k->size() : 0));
  if (const std::optional<Ints> perm = perm_of(c.ir, c.n1); perm != kSwap13) return refuse(not_swap13(c.n1, perm));
  const auto pre = c.ir.pre_nodes(c.n0);
  if (pre.size() != 1 || pre[0]->op_type() != "uxMatMul" || c.ir.is_graph_output(pre[0]->output(0)))
    return refuse(
        fmt::format("the Mul '{}' does not follow a uxMatMul whose output only it reads, so the move brings "
                    "the Transpose next to no product",
                    c.n0.name()));
  return accept;
}

// ---- Reshape and uxDtypeCast exchanged ------------------------------------------------

// An integer to float conversion, which moves only below a Reshape; any other only above.
bool int_to_float(const TwoOp& c, const onnx::NodeProto& cast) {
  const auto i_dtype = attr<std::string>(c.ir, cast, "i_dtype", false);
  const auto o_dtype = attr<std::string>(c.ir, cast, "o_dtype", false);
  return (i_dtype == "int8" || i_dtype == "int16") && (o_dtype == "float16" || o_dtype == "float32");
}

Verdict reshape_dtype_cast(TwoOp& c) {
  const bool reshape_first = c.n0.op_type() == "Reshape";
  const onnx::NodeProto& cast = reshape_first ? c.n1 : c.n0;
  if (!attr<std::string>(c.ir, cast, "i_dtype", false) || !attr<std::string>(c.ir, cast, "o_dtype", false))
    return refuse(
        fmt::format("the uxDtypeCast '{}' does not name both element types, so the direction it may move "
                    "is not known",
                    cast.name()));
  if (int_to_float(c, cast) == reshape_first)
    return refuse(
        fmt::format("the uxDtypeCast '{}' converts {} to {}: {}", cast.name(),
                    *attr<std::string>(c.ir, cast, "i_dtype", false), *attr<std::string>(c.ir, cast, "o_dtype", false),
                    reshape_first ? "an integer to float conversion moves only below a Reshape, never above it"
                                  : "only an integer to float conversion moves below a Reshape"));
  const std::optional<Shape>& o_shape = reshape_first ? std::optional<Shape>(c.mid_shape) : c.out_shape;
  const Shape& i_shape = reshape_first ? c.inp_shape : c.mid_shape;
  if (i_shape.size() != 4 || !o_shape || o_shape->size() != 4)
    return refuse(
        fmt::format("the Reshape is not between 4-D tensors ({} and {}), and the uxDtypeCast moves on 4-D "
                    "data only",
                    i_shape, o_shape ? fmt::format("{}", *o_shape) : std::string("an unknown shape")));
  return accept;
}

// ---- Cast exchanged with Reshape, Transpose or Expand ---------------------------------

constexpr int64_t kFloat = onnx::TensorProto::FLOAT;

Verdict layout_then_cast(TwoOp& c) {
  if (const std::optional<int64_t> to = int_attr(c.ir, c.n1, "to"); to != kFloat)
    return refuse(fmt::format("the Cast '{}' casts to {}, and only a Cast to float32 moves towards the inputs",
                              c.n1.name(), to ? elem_type_name(*to) : std::string("no named type")));
  if (c.n0.op_type() == "Reshape" && c.inp_shape.size() <= 3)
    return refuse(
        fmt::format("the Cast '{}' would read '{}' of shape {}, 3 or fewer axes, and a Cast moves past a "
                    "Reshape only onto more",
                    c.n1.name(), c.inp, c.inp_shape));
  return accept;
}

Verdict cast_then_layout(TwoOp& c) {
  if (int_attr(c.ir, c.n0, "to") == kFloat)
    return refuse(fmt::format("the Cast '{}' casts to float32, and a Cast to float32 does not move towards the outputs",
                              c.n0.name()));
  if (c.n1.op_type() == "Reshape" && !c.out_shape)
    return refuse(fmt::format("the Cast '{}' would read '{}' of no known shape, so its rank is not known to exceed 3",
                              c.n0.name(), c.outp));
  if (c.n1.op_type() == "Reshape" && c.out_shape->size() <= 3)
    return refuse(
        fmt::format("the Cast '{}' would read '{}' of shape {}, 3 or fewer axes, and a Cast moves past a "
                    "Reshape only onto more",
                    c.n0.name(), c.outp, *c.out_shape));
  return accept;
}

// ---- pairs no row names ---------------------------------------------------------------

constexpr std::string_view kUnaryMath[] = {"Abs", "Neg", "Exp", "Log", "Sqrt", "Reciprocal", "Floor", "Ceil", "Round"};
constexpr std::string_view kLayoutOps[] = {"Reshape", "Transpose", "Gather", "Slice", "Expand"};

// Element-wise on its input 0, any other input a one-element constant of no more axes than
// the data has on either side of the pair.
bool light_elementwise(const TwoOp& c, const onnx::NodeProto& n) {
  if (!in_ops(ACTIVATION_OPS, n.op_type()) && !in_ops(ELEMENTWISE_ALU_OPS, n.op_type()) &&
      !in_ops(kUnaryMath, n.op_type()))
    return false;
  const size_t rank = std::min(c.inp_shape.size(), c.mid_shape.size());
  for (int i = 1; i < n.input_size(); ++i) {
    if (n.input(i).empty()) continue;
    const std::optional<Array> v = c.ir.get_const(n.input(i));
    if (!v || v->size() != 1 || v->shape().size() > rank) return false;
  }
  return true;
}

Verdict unnamed_pair(TwoOp& c) {
  const bool commute = (light_elementwise(c, c.n0) && in_ops(kLayoutOps, c.n1.op_type())) ||
                       (light_elementwise(c, c.n1) && in_ops(kLayoutOps, c.n0.op_type()));
  if (!commute)
    return refuse(
        fmt::format("the {} '{}' and the {} '{}' are not known to commute, so exchanging them could change "
                    "the result",
                    c.n0.op_type(), c.n0.name(), c.n1.op_type(), c.n1.name()));
  return accept;
}

// ---- dispatch -------------------------------------------------------------------------

constexpr std::string_view kReshapeRow[] = {"BatchNormalization", "PRelu", "Add",    "Mul",  "Softmax",
                                            "uxSoftmaxV13",       "Pad",   "Gather", "Slice"};
constexpr std::string_view kLayoutCast[] = {"Reshape", "Transpose", "Expand"};

// The branch of the first row naming the pair (the Reshape set-up done for row 1).
Verdict dispatch(TwoOp& c) {
  const std::string& a = c.n0.op_type();
  const std::string& b = c.n1.op_type();
  if (a == "Reshape" && in_ops(kReshapeRow, b)) {
    if (!squeeze_same(c.inp_shape, c.mid_shape))
      return refuse(
          fmt::format("the Reshape '{}' from {} to {} does more than insert or remove unit axes, so the {}'s "
                      "axes cannot be followed through it",
                      c.n0.name(), c.inp_shape, c.mid_shape, b));
    c.idx_map_input = reshape_axis_map(c.inp_shape, c.mid_shape);
    if (b == "BatchNormalization") return reshape_bn(c);
    if (b == "PRelu") return reshape_prelu(c);
    if (b == "Add" || b == "Mul") return reshape_add_mul(c);
    if (b == "Softmax" || b == "uxSoftmaxV13" || b == "Gather") return reshape_axis_op(c);
    if (b == "Slice") return reshape_slice(c);
    return reshape_pad(c);
  }
  if (a == "Reshape" && b == "Transpose") return reshape_transpose(c);
  if ((a == "Reshape" && b == "uxDtypeCast") || (a == "uxDtypeCast" && b == "Reshape")) return reshape_dtype_cast(c);
  if (a == "Transpose" && (b == "Mul" || b == "Add")) return transpose_const(c);
  if (a == "Transpose" && (b == "LpNormalization" || b == "Gather")) return transpose_axis_op(c);
  if (a == "Transpose" && b == "Slice") return transpose_slice(c);
  if (in_ops(kLayoutCast, a) && b == "Cast") return layout_then_cast(c);
  if (a == "Cast" && in_ops(kLayoutCast, b)) return cast_then_layout(c);
  if (a == "Gather" && (b == "Reshape" || b == "Transpose")) return gather_then_layout(c);
  if (a == "Slice" && b == "Transpose") return slice_then_transpose(c);
  if (a == "Slice" && b == "Reshape") return slice_then_reshape(c);
  if ((a == "Softmax" || a == "uxSoftmaxV13") && b == "Transpose") return softmax_then_transpose(c);
  if (a == "Mul" && b == "Transpose") return mul_then_transpose(c);
  return unnamed_pair(c);
}

// The middle tensor's new name: mid + "_new", then "_new1", "_new2", ..., the first that no
// tensor of the graph bears.
std::string new_mid_name(Patch& p, const TwoOp& c) {
  std::string name = c.mid + "_new";
  for (int k = 1; p.taken(name) || name == c.inp || name == c.outp; ++k) name = c.mid + "_new" + std::to_string(k);
  p.reserve(name);
  return name;
}

}  // namespace

// Matched by hand: in no table (called directly on any two chained nodes), so no row states a pattern.
RuleResult _p_swap_two_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const onnx::NodeProto& n0 = *nodes[0];
  const onnx::NodeProto& n1 = *nodes[1];
  if (n0.input_size() == 0 || n0.output_size() == 0 || n1.input_size() == 0 || n1.output_size() == 0)
    return decline(Cond("arity"), "'{}' or '{}' has no input or no output", n0.name(), n1.name());
  TwoOp c{.ir = ir,
          .n0 = n0,
          .n1 = n1,
          .inp = n0.input(0),
          .mid = n0.output(0),
          .outp = n1.output(0),
          .new_node_0 = n1,
          .new_node_1 = n0};
  if (n1.input(0) != c.mid)
    return decline(Cond("data_input"), "the {} '{}' does not read the {} '{}' at its first input", n1.op_type(),
                   n1.name(), n0.op_type(), n0.name());
  const auto pre_nodes = ir.pre_nodes(c.inp);
  if (pre_nodes.empty()) return decline(Cond("no_producer"), "the pair's input '{}' has no producer", c.inp);
  const auto inp_shape = known_dims(ir, c.inp);
  const auto mid_shape = known_dims(ir, c.mid);
  if (!inp_shape || inp_shape->empty() || !mid_shape || mid_shape->empty())
    return decline(Cond("shape"), "'{}' has no known shape, so the axes of the pair cannot be followed",
                   !inp_shape || inp_shape->empty() ? c.inp : c.mid);
  c.inp_shape = *inp_shape;
  c.mid_shape = *mid_shape;
  c.out_shape = known_dims(ir, c.outp);
  if (c.inp_shape.size() > 4 && c.mid_shape.size() <= 4)
    return decline(Cond("rank"),
                   "the {} would move from {} onto {}, a rank above 4, and an op moves onto at most 4 axes",
                   n1.op_type(), c.mid_shape, c.inp_shape);
  if (n0.op_type() == "Reshape") {
    if (c.inp_shape.size() != 4 && c.mid_shape.size() == 4)
      return decline(Cond("rank_4d"),
                     "the {} would leave its 4-D tensor {} for {}, and an op on 4-D data is not moved off it",
                     n1.op_type(), c.mid_shape, c.inp_shape);
    if (contains(ir.node_swap_up, n0.name()))
      return decline(Cond("direction"), "the Reshape '{}' is marked to move towards the inputs", n0.name());
  }
  if (!quant_tab.empty() && ir.opt_level < 3 && ir.can_fuse(*pre_nodes[0], n1))
    return decline(Cond("producer_fusion"), "the compiler fuses the {} '{}' with the producer of the pair's input '{}'",
                   n1.op_type(), n1.name(), c.inp);
  if (const Verdict v = dispatch(c); !v) return decline(Cond("pair"), v.why);

  // The tail: rewire the copies, write the constants and the middle's record.
  if (c.new_node_1.op_type() == "Reshape") {
    if (!c.out_shape)
      return decline(Cond("shape"),
                     "the output '{}' has no recorded shape, so the Reshape moved second has no known target", c.outp);
    if (c.new_node_1.input_size() < 2 || !ir.is_const(c.new_node_1.input(1)))
      return decline(Cond("computed_shape"), reshape_shape_computed(c.new_node_1));
  }
  Patch p(ir);
  onnx::NodeProto& first = c.new_node_0;
  onnx::NodeProto& second = c.new_node_1;
  // A rewritten constant that other nodes read too goes under a new name for the copies.
  for (const auto& [name, value] : c.consts_new) {
    const std::string target = p.rewrite_const(name, value, "_new");
    for (onnx::NodeProto* copy : {&first, &second})
      for (int i = 0; i < copy->input_size(); ++i)
        if (copy->input(i) == name) copy->set_input(i, target);
  }
  first.set_input(0, c.inp);
  const std::string mid_new = new_mid_name(p, c);
  first.set_output(0, mid_new);
  second.set_input(0, mid_new);
  second.set_output(0, c.outp);
  if (second.op_type() == "Reshape")
    second.set_input(1, p.rewrite_const(second.input(1), int64_array(*c.out_shape), "_new"));
  // A Reshape exchanged with a Gather, or moved before a Slice, makes a middle of the shape the branch found.
  const bool gather_reshape = (first.op_type() == "Gather" && second.op_type() == "Reshape") ||
                              (first.op_type() == "Reshape" && second.op_type() == "Gather") ||
                              (first.op_type() == "Reshape" && second.op_type() == "Slice");
  if (gather_reshape && c.new_mid_outshape)
    p.set_shape(mid_new, to_dims(*c.new_mid_outshape), ir.get_dtype(c.outp));
  else if (c.out_shape && c.mid_shape == *c.out_shape && ir.get_dtype(c.mid) == ir.get_dtype(c.outp) &&
           n1.op_type() != "Transpose")
    p.set_shape(mid_new, to_dims(c.inp_shape), ir.get_dtype(c.inp));
  p.remove(nodes);
  p.add(std::move(first));
  p.add(std::move(second));
  return p;
}

RuleResult _p_swap_two_op(const IRGraph& ir, const MatchedNodes& nodes) {
  QuantTab quant_tab;
  return _p_swap_two_op(ir, nodes, rule_context(ir, quant_tab));
}

}  // namespace vexa::rules
