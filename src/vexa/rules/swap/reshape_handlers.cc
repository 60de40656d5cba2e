// What the neighbour of a moving Reshape must change: one handler per op family, each
// working on the engine's copy of the neighbour and on the map of new constants.
#include <fmt/ranges.h>
#include <algorithm>

#include "vexa/rules/swap/swap_rules.h"
#include "vexa/rules/swap/swap_support.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// Both sizes are taken in bytes and the limit itself still passes: a constant that grows by
// exactly 1048576 bytes is accepted, one byte more is refused.
constexpr size_t kMaxConstGrowth = 1048576;  // bytes a rewritten element-wise constant may grow

// The shape handed back is the one that will lie between the two nodes after the exchange. It
// starts from i_shape, the far side of the Reshape, and a handler whose op changes an extent
// adjusts that axis first. With rs_idx 0 the Reshape feeds the op, so this is the op's new output;
// otherwise the op feeds the Reshape, and it is the op's new input.
SwapShape accepted(const Shape& m_shape) { return {.ok = true, .m_shape = m_shape}; }

std::vector<int64_t> int_values(const Array& a) { return a.astype(DType::int64).to_vector<int64_t>(); }

// The axis of the other shape that `axis` of `m_shape` passes into whole: the first part
// whose m side is exactly [axis] and whose i side holds one axis.
std::optional<int64_t> whole_axis(const ShapeMap& map_im, int64_t axis) {
  // With the parts {0} to {0}, {1} to {1, 2} and {2} to {3}, i side first, axis 3 gives 2, while
  // axes 1 and 2 give nothing because they share a part. The axis is compared as it stands, with
  // no wrapping of a negative number here.
  for (const IndependentPart& p : map_im)
    if (p.out_axes == AxisList{axis} && p.in_axes.size() == 1) return p.in_axes[0];
  return std::nullopt;
}

// The size tests must come first: std::equal takes its length from `a` alone and would read past
// the end of a shorter `b`.
bool prefix_equal(const Shape& a, const Shape& b, size_t n) {
  return a.size() >= n && b.size() >= n && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

// ---- element-wise ops and batch normalisation -------------------------------------------

// op(Reshape(x), c)  ->  Reshape(op(x, c')): c' broadcasts against x as c did against the
// reshaped x, element for element.
SwapShape _swap_reshape_pointwise(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape,
                                  const Shape& m_shape, const Shape& o_shape, ConstsNew& consts_new) {
  // The comparison is exact, so the op must keep the shape of its data. Past this point m_shape
  // serves for both sides of the op, and the new middle shape is simply i_shape.
  if (m_shape != o_shape)
    return swap_refused(fmt::format(
        "the constant enlarges the data {} to {}, so the Reshape would meet the larger result", m_shape, o_shape));
  std::string const_name;
  // PRelu is not symmetric: its slope is input 1 and nothing else will do, so it is taken by
  // position. The other ops may hold their constant on either side, which const_operand looks up.
  if (op.op_type() == "PRelu") {
    if (op.input_size() < 2)
      return swap_refused("it has no slope input, so there is no slope to re-cut for the new shape");
    const_name = op.input(1);
  } else if (const auto pc = const_operand(ir, op, Operands::either)) {
    const_name = pc->const_name;
  }
  if (const_name.empty())
    return swap_refused("it has no constant operand, so a computed one would need a Reshape of its own");
  // For PRelu the name found above may still belong to a computed tensor, since it was read from
  // the input list without asking whether it is constant. This lookup settles that.
  const std::optional<Array> c = ir.get_const(const_name);
  if (!c)
    return swap_refused(
        fmt::format("its slope '{}' is computed, so it cannot be re-cut for the new shape", const_name));
  const std::optional<Array> c_new = pointwise_const_map(*c, calc_shape_map(i_shape, m_shape), i_shape, m_shape);
  if (c_new) {
    // The sizes are compared before they are subtracted, so a constant that shrinks never reaches
    // the difference, which would wrap around in unsigned arithmetic.
    if (c_new->nbytes() > c->nbytes() && c_new->nbytes() - c->nbytes() > kMaxConstGrowth)
      return swap_refused(fmt::format("its re-cut constant would grow by {} bytes, past the {} allowed",
                                      c_new->nbytes() - c->nbytes(), kMaxConstGrowth));
    // The new value is filed under the old constant's name and the op's input list stays as it is.
    // When the mapping returns no array, nothing is filed and the op goes on with the constant it
    // has.
    consts_new.insert_or_assign(const_name, *c_new);
  }
  return accepted(i_shape);
}

SwapShape _swap_reshape_bn(const Shape& i_shape, const Shape& m_shape) {
  const ShapeMap map_im = calc_shape_map(i_shape, m_shape);
  // Axes 0 and 1 must each form a part of their own, so the per-channel statistics still meet the
  // same elements. The later axes may regroup freely: (2, 3, 4, 5) against (2, 3, 20) passes, (2,
  // 3, 20) against (6, 20) does not. The size test guards the two index accesses.
  if (map_im.size() >= 2 && map_im[0] == IndependentPart{{0}, {0}} && map_im[1] == IndependentPart{{1}, {1}})
    return accepted(i_shape);
  return swap_refused(fmt::format(
      "the Reshape between {} and {} does not keep the batch and channel axes, and it normalises per channel", i_shape,
      m_shape));
}

// ---- softmax, normalisation and GLU -----------------------------------------------------

SwapShape _swap_reshape_softmax(const IRGraph& ir, onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape) {
  const std::optional<int64_t> axis = int_attr(ir, op, "axis");
  if (!axis) return swap_refused("it has no axis attribute, so there is no axis to carry across the Reshape");
  // Only the axis the op works along has to survive whole. The others merely enumerate independent
  // runs of elements, so they may be merged or split without changing any result.
  const std::optional<int64_t> axis_new = whole_axis(calc_shape_map(i_shape, m_shape, /*ignore_one=*/true), *axis);
  if (!axis_new)
    return swap_refused(
        fmt::format("its axis {} does not pass the Reshape between {} and {} whole, so it would work on other elements",
                    *axis, m_shape, i_shape));
  if (*axis_new != *axis) set_attr(op, "axis", *axis_new);
  return accepted(i_shape);
}

SwapShape _swap_reshape_norm(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape) {
  if (i_shape.size() != 4 || m_shape.size() != 4)
    return swap_refused(fmt::format(
        "the Reshape between {} and {} is not between 4-D tensors, and it works on 4-D data only", m_shape, i_shape));
  // Its scale and bias are laid out for the height and width it reads now: one that varies
  // over them would scale other elements once they are regrouped.
  for (int k = 1; k < op.input_size(); ++k) {
    // An empty name is how ONNX marks an optional input that is left out, so there is nothing to
    // check for it.
    if (op.input(k).empty()) continue;
    const std::optional<Array> c = ir.get_const(op.input(k));
    if (!c) return swap_refused(fmt::format("its input '{}' is computed, laid out for {} alone", op.input(k), m_shape));
    const Shape& cs = c->shape();
    // One that widens the data makes a result of another shape than the Reshape is for.
    if (!cs.empty() && !can_broadcast_to(cs, m_shape))
      return swap_refused(
          fmt::format("its input '{}' of shape {} does not broadcast into the data {}, so the result "
                      "is of another shape than the Reshape is written for",
                      op.input(k), cs, m_shape));
    // Broadcasting aligns shapes from the right, so the last two entries are the ones that meet
    // height and width. (1, 8, 1, 1) and (8, 1, 1) pass, while (8) is refused because its single
    // axis lines up with the width. With fewer than two entries the loop starts at 0, and a scalar
    // skips it.
    for (size_t d = cs.size() >= 2 ? cs.size() - 2 : 0; d < cs.size(); ++d)
      if (cs[d] != 1)
        return swap_refused(fmt::format("its input '{}' of shape {} varies over height and width, laid out for {}",
                                        op.input(k), cs, m_shape));
  }
  // Batch and channels stay, and height and width may trade extents as long as their product
  // holds: (1, 8, 4, 6) against (1, 8, 2, 12) passes, with 24 positions per channel on both sides.
  if (prefix_equal(i_shape, m_shape, 2) && i_shape[2] * i_shape[3] == m_shape[2] * m_shape[3]) return accepted(i_shape);
  return swap_refused(fmt::format(
      "the Reshape between {} and {} changes more than height and width, so it would normalise other groups", m_shape,
      i_shape));
}

// uxGlu halves its data along `axis`: the axis must lead its group of the Reshape, and the
// group's first axis on the other side takes the halving.
SwapShape _swap_reshape_glu(const IRGraph& ir, onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                            const Shape& m_shape) {
  if ((i_shape.size() == 4) != (m_shape.size() == 4))
    return swap_refused(
        fmt::format("the Reshape between {} and {} would take it onto or off a 4-D tensor, and it keeps its rank",
                    m_shape, i_shape));
  const std::optional<int64_t> axis = int_attr(ir, op, "axis");
  if (!axis) return swap_refused("it has no axis attribute, so there is no axis to carry across the Reshape");
  std::optional<int64_t> new_axis;
  // The arguments run from m_shape to i_shape, the reverse of the calc_shape_map calls elsewhere,
  // so here in_axes are the op's current axes. Only a leading axis splits its group into two
  // contiguous halves: for (2, 6, 4) against (2, 24), halving axis 1 cuts each run of 24 at 12,
  // just as halving the 24 does. Halving axis 2 would interleave the halves.
  for (const IndependentPart& p : seperate_independent_part_for_reshape(m_shape, i_shape))
    if (!p.in_axes.empty() && p.in_axes[0] == *axis) {
      new_axis = p.out_axes[0];
      break;
    }
  if (!new_axis)
    return swap_refused(
        fmt::format("its axis {} leads no group of the Reshape between {} and {}, so no axis on the other side takes "
                    "the halving",
                    *axis, m_shape, i_shape));
  if (*axis == 1 && *new_axis != 1)
    return swap_refused(
        fmt::format("its channel axis 1 would become axis {} across the Reshape between {} and {}, off "
                    "the channel axis it halves",
                    *new_axis, m_shape, i_shape));
  Shape m_shape_new = i_shape;
  int64_t& n = m_shape_new[static_cast<size_t>(*new_axis)];
  // With rs_idx 0 the op will read i_shape and the middle shape is its halved output, so (2, 24)
  // gives (2, 12). The extent must be even: (2, 6, 4) against (2, 3, 8) maps axis 1 onto an extent
  // of 3 and is refused. Otherwise the op will write i_shape and must read twice as much, (2, 48),
  // which always divides.
  if (rs_idx == 0) {
    if (n % 2 != 0)
      return swap_refused(
          fmt::format("axis {} of {} has the odd extent {}, which does not halve", *new_axis, i_shape, n));
    n /= 2;
  } else {
    n *= 2;
  }
  set_attr(op, "axis", *new_axis);
  return accepted(m_shape_new);
}

// ---- Gather -------------------------------------------------------------------------------

// The gathered axis moves onto the one non-unit axis of its group on the other side; where
// that axis stands for several, the indices address every element of the block around the
// gathered axis (b * length * width + index * width + w).
SwapShape _swap_reshape_gather(const IRGraph& ir, onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                               const Shape& m_shape, const Shape& o_shape, ConstsNew& consts_new) {
  if (op.input_size() < 2) return swap_refused("it has no indices input, so there are no indices to carry across");
  int64_t axis = int_attr(ir, op, "axis").value_or(0);
  // The rank of m_shape serves for wrapping whichever side of the op it is, because the 1-D
  // indices required below leave the rank of the data unchanged.
  if (axis < 0) axis += static_cast<int64_t>(m_shape.size());
  const std::optional<DimList> in_dims = shape_of(ir, op.input(0)).dims();
  const std::optional<Array> gather_index = ir.get_const(op.input(1));
  if (!gather_index)
    return swap_refused(
        fmt::format("its indices '{}' are computed, so they cannot be widened for the new shape", op.input(1)));
  if (gather_index->ndim() != 1)
    return swap_refused(
        fmt::format("its indices '{}' are {}-D, not a 1-D list, so they cannot be widened for the new "
                    "shape",
                    op.input(1), gather_index->ndim()));
  if (!in_dims || axis < 0 || axis >= static_cast<int64_t>(in_dims->size()) || !(*in_dims)[axis].has_value())
    return swap_refused(fmt::format("its axis {} has no known extent, so its indices cannot be widened", axis));
  // The extent comes from the op's own data input and not from m_shape. When the op feeds the
  // Reshape, m_shape is the gathered result and holds the number of indices on this axis, which
  // would give wrong offsets below.
  const int64_t length = (*in_dims)[static_cast<size_t>(axis)].value();

  const ShapeMap map_im = calc_shape_map(i_shape, m_shape);
  const auto part = std::find_if(map_im.begin(), map_im.end(), [&](const IndependentPart& p) {
    return std::find(p.out_axes.begin(), p.out_axes.end(), axis) != p.out_axes.end();
  });
  if (part == map_im.end())
    return swap_refused(
        fmt::format("its axis {} is in no group of the Reshape between {} and {}, so it has no axis on the other side",
                    axis, m_shape, i_shape));
  AxisList i_axes_non_1;
  for (int64_t a : part->in_axes)
    if (i_shape[static_cast<size_t>(a)] != 1) i_axes_non_1.push_back(a);
  // Unit axes in the group do not matter, since they hold no choice of position. Two or more
  // larger axes would need indices in several dimensions at once, and a group of unit axes only
  // leaves no axis to pick, so both are refused.
  if (i_axes_non_1.size() != 1)
    return swap_refused(fmt::format(
        "its axis {} meets {} axes of other sizes than 1 across the Reshape, not the one axis to gather along", axis,
        i_axes_non_1.size()));
  const int64_t axis_new = i_axes_non_1[0];

  Array index_new = gather_index->copy();
  // When the gathered axis is alone in its group, the axis on the other side has the same extent,
  // so the indices carry over as they are, negative ones included.
  if (part->out_axes.size() > 1) {
    int64_t batch = 1, width = 1;
    for (int64_t a : part->out_axes) {
      if (a < axis) batch *= m_shape[static_cast<size_t>(a)];
      if (a > axis) width *= m_shape[static_cast<size_t>(a)];
    }
    const std::vector<int64_t> index = int_values(*gather_index);
    const auto n = static_cast<int64_t>(index.size());
    const int64_t n_new = batch * n * width;
    // The ten-times limit applies only above 1024 indices, and the limit on added indices applies
    // to every list. For 1000 indices the widened list may reach 11240; for 1025 the ten-times
    // limit is the tighter one and stops it at 10250.
    if ((n > 1024 && static_cast<double>(n_new) > 10.0 * static_cast<double>(n)) || n_new - n > 10240)
      return swap_refused(
          fmt::format("its {} indices would widen to {}, past the limit of 10 times or 10240 more", n, n_new));
    std::vector<int64_t> widened;
    widened.reserve(static_cast<size_t>(n_new));
    // The nesting follows the row-major order of the gathered block, so the Reshape afterwards
    // sees the elements in the same sequence as before. Take data (2, 3, 4), axis 1 and index 2:
    // length is 3 and width 4, so block 0 gives 8 to 11 and block 1 gives 20 to 23. An index of -1
    // first becomes 2 and gives the same list.
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t l : index)
        for (int64_t w = 0; w < width; ++w)
          widened.push_back(b * length * width + (l < 0 ? l + length : l) * width + w);
    index_new = Array::from_vector(widened);
  }

  Shape m_shape_new = i_shape;
  // With rs_idx 0 the middle shape is the op's output, so the axis is as long as the index list.
  // Otherwise it is the op's input, a reshaped o_shape, and the axis takes whatever the other axes
  // leave: o_shape (2, 3, 4) against i_shape (8) gives 24 / 1 = 24.
  if (rs_idx == 0) {
    m_shape_new[static_cast<size_t>(axis_new)] = index_new.size();
  } else {
    int64_t others = 1;
    for (size_t k = 0; k < m_shape_new.size(); ++k)
      if (static_cast<int64_t>(k) != axis_new) others *= m_shape_new[k];
    m_shape_new[static_cast<size_t>(axis_new)] = dims_product(o_shape) / others;
  }
  set_attr(op, "axis", axis_new);
  consts_new.insert_or_assign(op.input(1), index_new);
  return accepted(m_shape_new);
}

// ---- Slice and Pad --------------------------------------------------------------------------

// Only the axes change: each cut axis passes the Reshape whole, with the same length.
SwapShape _swap_reshape_slice(Patch& p, onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape,
                              const Shape& o_shape, ConstsNew& consts_new) {
  const IRGraph& ir = p.ir();
  if (op.input_size() < 3)
    return swap_refused("it takes its cuts as attributes, a form whose axes this exchange does not renumber");
  const bool has_axes = op.input_size() > 3 && !op.input(3).empty();
  // Computed axes are unknown here: the defaults would cut other dimensions.
  if (has_axes && !ir.is_const(op.input(3)))
    return swap_refused(
        fmt::format("its axes '{}' are computed, so they cannot be renumbered for the new shape", op.input(3)));
  const std::optional<Array> axes_arr = ir.get_const_optional(op, 3);
  if (!axes_arr) return swap_refused("its axes are not known, so they cannot be renumbered for the new shape");
  const std::vector<int64_t> axes = int_values(*axes_arr);

  const ShapeMap map_im = calc_shape_map(i_shape, m_shape);
  std::vector<int64_t> axes_new;
  Shape m_shape_new = i_shape;
  for (int64_t axis : axes) {
    const std::optional<int64_t> axis_new = whole_axis(map_im, axis);
    if (!axis_new)
      return swap_refused(fmt::format(
          "its axis {} does not pass the Reshape between {} and {} whole, so the cut has no axis on the other "
          "side",
          axis, m_shape, i_shape));
    axes_new.push_back(*axis_new);
    // o_shape is the far side of the Slice, so its extent on this axis is the one the middle shape
    // needs in either direction. With i_shape (2, 12, 10), m_shape (2, 3, 4, 10) and o_shape (2,
    // 3, 4, 6), a cut on axis 3 moves to axis 2 and gives (2, 12, 6). Starts, ends and steps stay
    // valid because the axis keeps its length.
    m_shape_new[static_cast<size_t>(*axis_new)] = o_shape[static_cast<size_t>(axis)];
  }
  if (axes_new != axes) {
    // An absent axes input (or one left empty before the steps) gets a constant of its own.
    const std::string axes_name = has_axes ? op.input(3) : p.name_join(op.name(), "axes");
    // The axes take the element type of the starts (Slice binds its index inputs to one type).
    const DType index_type = ir.get_dtype(op.input(1)).value_or(DType::int64);
    consts_new.insert_or_assign(axes_name, Array::from_vector(axes_new).astype(index_type));
    // The check at the top ensures at least three inputs, so an appended name lands exactly at
    // position 3, where Slice expects its axes. A fourth input that is present but empty is
    // overwritten in place.
    if (op.input_size() <= 3)
      op.add_input(axes_name);
    else
      op.set_input(3, axes_name);
  }
  return accepted(m_shape_new);
}

SwapShape _swap_reshape_pad(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape,
                            const Shape& o_shape, ConstsNew& consts_new) {
  // Pads listed per axis of an `axes` input do not hold two entries per dimension.
  if (op.input_size() < 2)
    return swap_refused("it takes its pads as an attribute, a form whose pads this exchange does not re-lay");
  if (op.input_size() > 3 && !op.input(3).empty())
    return swap_refused(
        fmt::format("its pads name only the axes '{}', so they hold no begin and end per axis to re-lay", op.input(3)));
  const std::optional<Array> pads_arr = ir.get_const(op.input(1));
  if (!pads_arr)
    return swap_refused(
        fmt::format("its pads '{}' are computed, so they cannot be re-laid for the new shape", op.input(1)));
  const std::vector<int64_t> pads = int_values(*pads_arr);
  const size_t n_dims = m_shape.size();
  // The length test also protects the indexing below, which reads both pads[i] and pads[n_dims +
  // i]. Negative entries crop instead of padding and are not carried across.
  if (pads.size() != 2 * n_dims || std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p < 0; }))
    return swap_refused(fmt::format(
        "its pads {} are not two non-negative entries per axis of rank {}, so they cannot be re-laid for the new shape",
        pads, n_dims));

  const ShapeMap map_im = calc_shape_map(i_shape, m_shape);
  const size_t n_new = i_shape.size();
  std::vector<int64_t> pads_new(2 * n_new, 0);
  Shape m_shape_new = i_shape;
  // ONNX lists all begins first and then all ends, so both offsets change with the rank. For
  // i_shape (2, 12, 10) and m_shape (2, 3, 4, 10), the pads 0, 0, 0, 1, 0, 0, 0, 2 become 0, 0, 1,
  // 0, 0, 2. Axes without padding are skipped and may regroup.
  for (size_t i = 0; i < n_dims; ++i) {
    if (pads[i] == 0 && pads[n_dims + i] == 0) continue;
    const std::optional<int64_t> axis_new = whole_axis(map_im, static_cast<int64_t>(i));
    if (!axis_new)
      return swap_refused(fmt::format(
          "its padded axis {} does not pass the Reshape between {} and {} whole, so the padding has no axis "
          "on the other side",
          i, m_shape, i_shape));
    const auto a = static_cast<size_t>(*axis_new);
    pads_new[a] = pads[i];
    pads_new[n_new + a] = pads[n_dims + i];
    m_shape_new[a] = o_shape[i];
  }
  // Vectors of different length compare unequal, so a change of rank writes new pads even when all
  // entries are zero.
  if (pads_new != pads) consts_new.insert_or_assign(op.input(1), Array::from_vector(pads_new));
  return accepted(m_shape_new);
}

// ---- type conversions -----------------------------------------------------------------------

SwapShape _swap_reshape_uxdtypecast(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                                    const Shape& m_shape) {
  // The element type the Reshape works on now, and the one it would work on.
  const auto i_dtype = attr<std::string>(ir, op, rs_idx == 0 ? "i_dtype" : "o_dtype", false);
  // The two attribute names trade places with the direction: a Reshape ahead of the cast works on
  // its input type and would move to its output type, and one behind it the other way round.
  const auto o_dtype = attr<std::string>(ir, op, rs_idx == 0 ? "o_dtype" : "i_dtype", false);
  if (!i_dtype || !o_dtype)
    return swap_refused("it gives no i_dtype or o_dtype, so the element types on the two sides are not known");
  static constexpr std::string_view dtype_int[] = {"int4", "int8", "int16"};
  // Only the move from the listed integer types to some other type is refused. Moving onto them,
  // or between two of them, goes on to the rank check.
  if (in_ops(dtype_int, *i_dtype) && !in_ops(dtype_int, *o_dtype))
    return swap_refused(fmt::format(
        "the Reshape would move from its {} data onto {} data, and it stays on int4/8/16 data", *i_dtype, *o_dtype));
  if (i_shape.size() != 4 || m_shape.size() != 4)
    return swap_refused(fmt::format(
        "the Reshape between {} and {} is not between 4-D tensors, and a uxDtypeCast moves on 4-D data only", m_shape,
        i_shape));
  return accepted(i_shape);
}

SwapShape _swap_reshape_cast(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape) {
  const std::optional<int64_t> to = int_attr(ir, op, "to");
  if (!to) return swap_refused("it gives no target type, so the side of the float32 data is not known");
  // The Reshape moves onto the float32 side only.
  const bool to_float = *to == onnx::TensorProto::FLOAT;
  // With rs_idx 0 the Reshape ends up behind the Cast, so the target type must be float32.
  // Otherwise it ends up ahead of the Cast, and a Cast to float32 is refused because the Reshape
  // already works on its float32 result.
  if (rs_idx == 0 ? !to_float : to_float)
    return swap_refused(
        fmt::format("the Reshape would move off the float32 side (it casts to {}), and it moves across a Cast only "
                    "onto float32 data",
                    elem_type_name(*to)));
  if (i_shape.size() <= 3)
    return swap_refused(fmt::format(
        "the other side is of rank {}, 3 or less, and the Reshape moves across a Cast only onto more than 3 axes",
        i_shape.size()));
  return accepted(i_shape);
}

// ---- Conv -----------------------------------------------------------------------------------

// A 1x1 Conv with unit strides and no pads computes each position from that position alone,
// so a Reshape of the spatial axes crosses it unchanged.
SwapShape _swap_reshape_conv(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                             const Shape& m_shape) {
  if (op.input_size() < 2) return swap_refused("it has no weight input, so its channel counts are not known");
  // An absent kernel_shape also compares unequal to 1x1 and is refused, with an empty list in the
  // message.
  if (attr<Ints>(ir, op, "kernel_shape") != Ints{1, 1})
    return swap_refused(
        fmt::format("its kernel {} is not 1x1, so it mixes neighbouring positions, which the Reshape regroups",
                    attr<Ints>(ir, op, "kernel_shape").value_or(Ints{})));
  if (i_shape.size() != 4 || m_shape.size() != 4 || !prefix_equal(i_shape, m_shape, 2))
    return swap_refused(fmt::format(
        "the Reshape between {} and {} is not between 4-D tensors of the same batch and channels, and only the "
        "spatial axes may be reshaped across it",
        m_shape, i_shape));
  for (const char* name : {"strides", "pads"}) {
    const std::optional<Ints> list = attr<Ints>(ir, op, name);
    const int64_t want = std::string_view(name) == "strides" ? 1 : 0;
    // An absent attribute passes, because the ONNX defaults are strides of 1 and pads of 0, the
    // same values demanded here.
    if (list && std::any_of(list->begin(), list->end(), [&](int64_t e) { return e != want; }))
      return swap_refused(
          fmt::format("its {} {} are not all {}, so it picks positions per axis, which the Reshape "
                      "regroups",
                      name, *list, want));
  }
  const std::optional<DimList> w = shape_of(ir, op.input(1)).dims();
  if (!w || w->size() != 4 || !(*w)[0].has_value() || !(*w)[1].has_value())
    return swap_refused(fmt::format(
        "the shape of its weight '{}' is not known in 4-D, so its channel counts are not known", op.input(1)));
  // A Conv weight is laid out as output channels, input channels per group, then the kernel. A
  // weight of (16, 4, 1, 1) with group 2 gives 16 channels when the Conv writes the middle shape,
  // and 4 * 2 = 8 when it reads it.
  Shape m_shape_new = i_shape;
  // After the exchange the Conv restores its output channels, or reads its input channels.
  m_shape_new[1] = rs_idx == 0 ? (*w)[0].value() : (*w)[1].value() * int_attr(ir, op, "group").value_or(1);
  return accepted(m_shape_new);
}

// ---- dispatch -------------------------------------------------------------------------------

SwapShape reshape_swap_handler(Patch& p, onnx::NodeProto& op, const SwapFrame& f, ConstsNew& consts_new) {
  // The handlers edit `op` and `consts_new` only after their last refusal, so a refused exchange
  // leaves both as they came in. Keep that order when adding a check. Slice receives the whole
  // patch because it may need a fresh name for its axes.
  const IRGraph& ir = p.ir();
  static constexpr std::string_view kPointwise[] = {"Add", "Sub", "Mul", "Div", "PRelu"};
  static constexpr std::string_view kSoftmax[] = {"Softmax", "uxSoftmaxV13", "LogSoftmax", "LpNormalization"};
  const std::string& t = op.op_type();
  if (in_ops(kPointwise, t)) return _swap_reshape_pointwise(ir, op, f.i_shape, f.m_shape, f.o_shape, consts_new);
  if (t == "BatchNormalization") return _swap_reshape_bn(f.i_shape, f.m_shape);
  if (in_ops(kSoftmax, t)) return _swap_reshape_softmax(ir, op, f.i_shape, f.m_shape);
  if (t == "Gather") return _swap_reshape_gather(ir, op, f.rs_idx, f.i_shape, f.m_shape, f.o_shape, consts_new);
  if (t == "Slice") return _swap_reshape_slice(p, op, f.i_shape, f.m_shape, f.o_shape, consts_new);
  if (t == "Pad") return _swap_reshape_pad(ir, op, f.i_shape, f.m_shape, f.o_shape, consts_new);
  if (t == "uxDtypeCast") return _swap_reshape_uxdtypecast(ir, op, f.rs_idx, f.i_shape, f.m_shape);
  if (t == "Cast") return _swap_reshape_cast(ir, op, f.rs_idx, f.i_shape);
  if (t == "Conv") return _swap_reshape_conv(ir, op, f.rs_idx, f.i_shape, f.m_shape);
  if (t == "uxGlu") return _swap_reshape_glu(ir, op, f.rs_idx, f.i_shape, f.m_shape);
  if (t == "uxNorm") return _swap_reshape_norm(ir, op, f.i_shape, f.m_shape);
  // Any op type not named above lands here and is accepted unchecked. This holds only for ops that
  // treat each element alone, so an op that depends on an axis, a position or a constant's layout
  // needs its own branch before this line.
  return accepted(f.i_shape);  // the shape-keeping activations
}

}  // namespace vexa::rules
