// What the neighbour of a moving Transpose must change: one adjustment per op family, each
// working on the engine's copies and naming the new values of constants for the engine.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/array_math.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/rules/swap/swap_support.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// Index constants may be stored as int32 or int64, so the values are converted before they are
// read as int64.
std::vector<int64_t> int_values(const Array& a) { return a.astype(DType::int64).to_vector<int64_t>(); }

// The position of axis `a` in `op_perm` (a negative axis counted from the end); none when
// it is out of range.
std::optional<int64_t> new_axis(const Ints& op_perm, int64_t a) {
  const auto n = static_cast<int64_t>(op_perm.size());
  if (a < 0) a += n;
  if (a < 0 || a >= n) return std::nullopt;
  // With op_perm {0,3,1,2}, axis 3 and axis -1 both give 1, since entry 1 holds 3. The search
  // relies on op_perm being a permutation: a missing value would give n, which is no axis.
  return std::find(op_perm.begin(), op_perm.end(), a) - op_perm.begin();
}

// The `axis` attribute renumbered on the copy (written even when it keeps its value).
Verdict renumber_axis(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm) {
  const std::optional<int64_t> axis = int_attr(ir, op, "axis");
  if (!axis) return refuse("it has no axis attribute, so there is no axis to renumber for the new layout");
  const std::optional<int64_t> axis_new = new_axis(op_perm, *axis);
  if (!axis_new)
    return refuse(fmt::format("its axis {} is out of range for rank {}, so it cannot be renumbered for the new layout",
                              *axis, op_perm.size()));
  // Written after both checks, so a refusal leaves the copy's attribute as it was.
  set_attr(op, "axis", *axis_new);
  return accept;
}

// `c` filled up with leading unit axes to the rank of `op_perm` and transposed by it; none
// for a constant of larger rank.
std::optional<Array> permuted_const(const Array& c, const Ints& op_perm) {
  // Broadcasting lines shapes up from the last axis, so leading unit axes change nothing in how
  // the constant meets the data, but they give the permutation an entry for each axis. A constant
  // [8] at rank 4 becomes [1,1,1,8], and op_perm {0,3,1,2} turns that into [1,8,1,1].
  if (static_cast<size_t>(c.ndim()) > op_perm.size()) return std::nullopt;
  return transpose(const_shape_fillup(c, static_cast<int64_t>(op_perm.size())), op_perm);
}

}  // namespace

// ---- element-wise ops, batch normalisation, 1x1 Conv --------------------------------------

// op(T(x), c) = T(op(x, c')) with c' = transpose(c, op_perm): c' meets x's elements as c
// met them in the other layout. A 0-d constant broadcasts alike in both.
Verdict _swap_transpose_pointwise(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm,
                                  ConstsNew& consts_new) {
  std::string const_name;
  // The slope of a PRelu is named by its position, without asking yet whether it is constant; a
  // computed slope is turned away by the get_const test below.
  if (op.op_type() == "PRelu") {
    if (op.input_size() > 1) const_name = op.input(1);
  } else if (op.input_size() >= 2) {
    if (const auto pc = get_pointwise_const(ir, op)) const_name = pc->const_name;
  }
  // Reached with an empty name when a PRelu has no second input, when another op has fewer than
  // two, or when get_pointwise_const finds nothing.
  if (const_name.empty())
    return refuse("it has no constant operand, so there is no operand to transpose into the new layout");
  const std::optional<Array> c = ir.get_const(const_name);
  if (!c)
    return refuse(
        fmt::format("its operand '{}' is computed, so it cannot be transposed into the new layout", const_name));
  if (c->ndim() == 0) return accept;
  const std::optional<Array> c_new = permuted_const(*c, op_perm);
  if (!c_new)
    return refuse(fmt::format(
        "its constant '{}' has {} axes, more than the {} of the data, so the new axis order {} cannot transpose it",
        const_name, c->ndim(), op_perm.size(), op_perm));
  // Recorded under the constant's present name. The engine hands the map to write_swap_consts
  // after this verdict and its own rank check, so values gathered before a refusal are dropped.
  consts_new.insert_or_assign(const_name, *c_new);
  return accept;
}

// Scale, bias, mean and variance hold one value per channel, so with axis 1 in place they need no
// change and the other axes may move freely: {0,1,3,2} passes, {0,3,1,2} is refused. The size test
// comes first because a perm of rank 1 has no entry 1 to read.
Verdict _swap_transpose_bn(const Ints& op_perm) {
  if (op_perm.size() > 1 && op_perm[1] == 1) return accept;
  return refuse(fmt::format("the new axis order {} would move its channel axis 1, along which it normalises", op_perm));
}

// A 1x1 Conv computes each position from that position alone: any layout of the other axes
// passes it, as long as no stride or pad picks positions by axis.
Verdict _swap_transpose_conv(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm) {
  // The Conv's weight is not rewritten on any path here. That holds because the kernel is 1x1 and,
  // by the later test, the channel axis stays at 1, so the weight's channel and spatial axes mean
  // the same in both layouts.
  const std::optional<Ints> kernel = attr<Ints>(ir, op, "kernel_shape");
  if (!kernel) return refuse("it gives no kernel_shape, so it is not known to be 1x1 and to keep each position apart");
  if (kernel != Ints{1, 1})
    return refuse(fmt::format(
        "its kernel {} is not 1x1, so it mixes neighbouring positions, which the new layout reorders", *kernel));
  if (op_perm.size() != 4)
    return refuse(
        fmt::format("the new axis order {} is not 4-D, so the data is no 4-D Conv input in the new layout", op_perm));
  if (op_perm[1] != 1)
    return refuse(fmt::format(
        "the new axis order {} would move its channel axis 1, which it reads as its input channels", op_perm));
  // Strides or pads that are left out pass the tests below, as ONNX gives them the defaults 1 and
  // 0.
  const std::optional<Ints> strides = attr<Ints>(ir, op, "strides");
  const std::optional<Ints> pads = attr<Ints>(ir, op, "pads");
  if (strides && std::any_of(strides->begin(), strides->end(), [](int64_t s) { return s != 1; }))
    return refuse(fmt::format(
        "its strides {} are not all 1, so it picks positions per axis, which the new layout reorders", *strides));
  if (pads && std::any_of(pads->begin(), pads->end(), [](int64_t q) { return q != 0; }))
    return refuse(fmt::format("its pads {} are not all 0, so it pads per axis, which the new layout reorders", *pads));
  // The batch never grows: swap_conv_reshape_transpose lays a batch of vectors along the
  // width, and moving its Transpose back would hand it the same chain again.
  if (const std::optional<Shape> data = known_dims(ir, op.input(0)); data && data->size() == 4) {
    // New axis 0 is old axis op_perm[0]. Data [1,16,1,32] under {3,1,2,0} would go from batch 1 to
    // batch 32 and is refused; [32,16,1,1] under the same order goes from 32 to 1 and passes. An
    // equal batch passes too.
    const int64_t batch = (*data)[0], batch_new = (*data)[static_cast<size_t>(op_perm[0])];
    if (batch_new > batch)
      return refuse(fmt::format(
          "the new axis order {} would give the Conv a batch of {} where it has {}, one map that would run as "
          "separate vectors",
          op_perm, batch_new, batch));
  }
  return accept;
}

// ---- type conversions -------------------------------------------------------------------

Verdict _swap_transpose_uxdtypecast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx) {
  // The element type the Transpose works on now, and the one it would work on.
  const auto i_dtype = attr<std::string>(ir, op, tp_idx == 0 ? "i_dtype" : "o_dtype");
  // With the Transpose behind the cast (tp_idx 1) the attributes are read crosswise, so in both
  // directions the local i_dtype is the type the Transpose handles now and o_dtype the type it
  // would handle after the move.
  const auto o_dtype = attr<std::string>(ir, op, tp_idx == 0 ? "o_dtype" : "i_dtype");
  static constexpr std::string_view dtype_int[] = {"int4", "int8", "int16"};
  // Just the step out of the small integers is refused. From int8 to float32 is refused, also when
  // the target type is not named; int8 to int16, or float32 to int8, is accepted. A present type
  // that is not named is accepted as well.
  if (i_dtype && in_ops(dtype_int, *i_dtype) && !(o_dtype && in_ops(dtype_int, *o_dtype)))
    return refuse(fmt::format("the Transpose would leave its {} data for {}, and it stays on int4/8/16 data", *i_dtype,
                              o_dtype ? *o_dtype + " data" : std::string("data of no named type")));
  return accept;
}

// The layout does not matter to a Cast, so the verdict rests on the direction and the target type
// alone. For a given Cast exactly one direction is accepted, so an exchange made here is not
// undone by the opposite one. The Expand and Cast exchange calls this too, with the Expand's
// position as tp_idx, so a change here alters both rules.
Verdict _swap_transpose_cast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx) {
  const std::optional<int64_t> to = int_attr(ir, op, "to");
  // A missing `to` compares unequal to FLOAT: it is refused with the Transpose in front and
  // accepted with the Transpose behind.
  const bool to_float = to == onnx::TensorProto::FLOAT;
  if ((tp_idx == 0 && to_float) || (tp_idx == 1 && !to_float)) return accept;
  const std::string to_name = to ? elem_type_name(*to) : std::string("no named type");
  if (tp_idx == 0)
    return refuse(fmt::format(
        "it casts to {}, not float32, and a layout node moves across a Cast only onto float32 data", to_name));
  return refuse("it casts to float32, and a layout node moves across a Cast only onto float32 data, never off it");
}

// ---- axis ops -------------------------------------------------------------------------------

Verdict _swap_transpose_softmax(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm) {
  // Before opset 13 these two flatten from the axis on: no single axis to renumber.
  if ((op.op_type() == "Softmax" || op.op_type() == "LogSoftmax") && ir.opset < 13)
    return refuse(fmt::format(
        "at opset {} it works on the axes from its axis on flattened into one, which the new layout would reorder",
        ir.opset));
  // The output has the shape of the input, so one renumbered axis serves both sides. The opset
  // test above names two op types; the others sent here by the dispatch go straight to the
  // renumbering.
  return renumber_axis(ir, op, op_perm);
}

// The result's rank is the data's rank less one plus the rank of the indices, so equal ranks mean
// 1-D indices. Data [2,5,7] gathered on axis 1 by three indices gives [2,3,7], and one perm fits
// both sides; a scalar index gives [2,7] and is refused. The indices themselves stay, since they
// count along the gathered axis wherever it stands.
Verdict _swap_transpose_gather(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, const Shape& m_shape,
                               const Shape& o_shape) {
  if (m_shape.size() != o_shape.size())
    return refuse(fmt::format("its indices change the rank ({} and {} axes), so no one perm fits both its sides",
                              m_shape.size(), o_shape.size()));
  return renumber_axis(ir, op, op_perm);
}

// The inputs beside the moving one must be constants of the full rank, as they are joined to it in
// the new layout. For data [1,8,8,16] and a constant [1,8,8,4] on axis 3, op_perm {0,3,1,2} turns
// the constant into [1,4,8,8] and the axis into 1.
Verdict _swap_transpose_concat(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, int op_inp_idx,
                               ConstsNew& consts_new) {
  for (int i = 0; i < op.input_size(); ++i) {
    if (i == op_inp_idx) continue;
    const std::optional<Array> c = ir.get_const(op.input(i));
    if (!c)
      return refuse(fmt::format("its input {} '{}' is no constant, so it cannot be transposed into the new layout", i,
                                op.input(i)));
    // Concat does not broadcast, so a constant of smaller rank is not filled up with unit axes as
    // it is for the element-wise ops.
    if (static_cast<size_t>(c->ndim()) != op_perm.size())
      return refuse(fmt::format("its constant input '{}' has {}, not the {} of the perm, so it cannot be transposed",
                                op.input(i), counted(c->ndim(), "axis", "axes"), op_perm.size()));
    // A constant that stands at several inputs is simply recorded again with the same value.
    consts_new.insert_or_assign(op.input(i), transpose(*c, op_perm));
  }
  return renumber_axis(ir, op, op_perm);
}

// Starts, ends and steps are listed entry by entry alongside the axes. Renumbering the axes in
// their given order therefore leaves the other three inputs valid as they are. Under op_perm
// {0,3,1,2}, axes {1,2} become {2,3}.
Verdict _swap_transpose_slice(Patch& p, onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new) {
  const IRGraph& ir = p.ir();
  if (op.input_size() < 3)
    return refuse("it takes its starts and ends as attributes, a form whose axes this exchange does not renumber");
  // False both for a missing fourth input and for one with an empty name; it picks the wording of
  // the refusal and, further down, the name the new axes are stored under.
  const bool has_axes = op.input_size() > 3 && !op.input(3).empty();
  const std::optional<Array> axes_arr = ir.get_const_optional(op, 3);
  if (!axes_arr)
    return refuse(has_axes ? fmt::format("its axes '{}' are computed, so they cannot be renumbered for the new layout",
                                         op.input(3))
                           : std::string("its axes are left out and not known, so they cannot be renumbered"));
  const std::vector<int64_t> axes = int_values(*axes_arr);
  std::vector<int64_t> axes_new;
  for (int64_t a : axes) {
    const std::optional<int64_t> a_new = new_axis(op_perm, a);
    if (!a_new)
      return refuse(fmt::format(
          "its axis {} is out of range for rank {}, so it cannot be renumbered for the new layout", a, op_perm.size()));
    axes_new.push_back(*a_new);
  }
  // The comparison is on the values as written. An axis -1 that keeps its place at rank 4 comes
  // out as 3, counts as changed and is written in its positive form.
  if (axes_new == axes) return accept;
  // Absent axes, or axes left empty before the steps, get a constant of their own.
  const std::string axes_name = has_axes ? op.input(3) : p.node_name(op.name(), "axes");
  // In the starts' element type: a Slice binds its starts, ends, axes and steps to one type.
  const DType index_type = ir.get_dtype(op.input(1)).value_or(DType::int64);
  // The length test at the top leaves at least three inputs here: with exactly three, the added
  // input becomes input 3, and with more, slot 3 is overwritten so that steps keep their place
  // behind it.
  consts_new.insert_or_assign(axes_name, Array::from_vector(axes_new).astype(index_type));
  if (op.input_size() <= 3)
    op.add_input(axes_name);
  else
    op.set_input(3, axes_name);
  return accept;
}

// Only the pads are rewritten; the fill value is not tied to an axis and stays. The checks
// establish that each axis has one begin and one end amount before the permutation indexes into
// them.
Verdict _swap_transpose_pad(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new) {
  // Pads listed per axis of an `axes` input do not hold a begin and an end per dimension.
  if (op.input_size() < 2)
    return refuse("it takes its pads as an attribute, a form whose pads this exchange does not permute");
  if (op.input_size() > 3 && !op.input(3).empty())
    return refuse(fmt::format("its pads name only the axes '{}', so they hold no begin and end per axis to permute",
                              op.input(3)));
  const std::optional<Array> pads_arr = ir.get_const(op.input(1));
  if (!pads_arr)
    return refuse(
        fmt::format("its pads '{}' are computed, so they cannot be permuted for the new layout", op.input(1)));
  const std::vector<int64_t> pads = int_values(*pads_arr);
  const size_t n = op_perm.size();
  // The list holds the begins of all n axes and then their ends. This test is what keeps the
  // indices up to 2n - 1 below in range.
  if (pads.size() != 2 * n)
    return refuse(fmt::format("its pads {} are not two per axis of rank {}, so they cannot be permuted", pads, n));
  if (std::any_of(pads.begin(), pads.end(), [](int64_t q) { return q < 0; }))
    return refuse(fmt::format(
        "its pads {} hold a negative amount: a negative pad crops, and only padding crosses a Transpose", pads));
  std::vector<int64_t> pads_new(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // Begins and ends are permuted as two separate halves. With op_perm {0,3,1,2}, pads {0,1,2,0,
    // 0,3,4,0} become {0,0,1,2, 0,0,3,4}: the amounts of axes 1 and 2 move to positions 2 and 3.
    pads_new[i] = pads[static_cast<size_t>(op_perm[i])];
    pads_new[n + i] = pads[n + static_cast<size_t>(op_perm[i])];
  }
  // Pads that come out the same are not recorded, so the input keeps its constant; changed ones go
  // back in the element type they were stored in.
  if (pads_new != pads)
    consts_new.insert_or_assign(op.input(1), Array::from_vector(pads_new).astype(pads_arr->dtype()));
  return accept;
}

// ---- the system's own operators ---------------------------------------------------------------

Verdict _swap_transpose_uxnorm(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm,
                               ConstsNew& consts_new) {
  if (op_perm.size() != 4)
    return refuse(
        fmt::format("the new axis order {} is not 4-D, so the data is no 4-D uxNorm input in the new layout", op_perm));
  if (op_perm[1] != 1)
    return refuse(fmt::format("the new axis order {} moves the channel axis 1, which it keeps in place", op_perm));
  // The normalised axes keep their numbers: the set must map onto itself.
  if (const std::optional<Ints> axes = attr<Ints>(ir, op, "axes")) {
    // Negative axes are counted from 4, the rank established above, so that they compare with the
    // positions new_axis returns.
    Ints kept;
    for (int64_t a : *axes) kept.push_back(a < 0 ? a + 4 : a);
    // Two axes cannot land on the same position, so finding each new position inside the set
    // proves that the set maps onto itself. Axes {2,3} under {0,1,3,2} trade places and pass; axes
    // {3} alone would land on 2 and are refused.
    for (int64_t a : kept) {
      const std::optional<int64_t> a_new = new_axis(op_perm, a);
      if (!a_new || !contains(kept, *a_new))
        return refuse(
            fmt::format("the normalised axes {} would move in the new axis order {}, so it would normalise other axes",
                        *axes, op_perm));
    }
  }
  if (op.input_size() < 2) return accept;
  // An empty optional input counts as computed here.
  const auto computed =
      std::count_if(op.input().begin(), op.input().end(), [&](const std::string& name) { return !ir.is_const(name); });
  // One such input is allowed for, the data. A computed input with a constant weight and an empty
  // bias slot counts two and is refused.
  if (computed > 1)
    return refuse(
        fmt::format("{} of its inputs are computed or left out, so its weight and bias cannot be transposed "
                    "with the data",
                    computed));
  for (const std::string& name : op.input()) {
    const std::optional<size_t> rank = rank_of(ir, name);
    if (rank && *rank > op_perm.size())
      return refuse(fmt::format("its input '{}' has {} axes, more than 4, so the new axis order {} cannot transpose it",
                                name, *rank, op_perm));
  }
  for (const std::string& name : op.input()) {
    // The computed input is the data, which gets the new layout from the Transpose itself.
    if (!ir.is_const(name)) continue;
    const std::optional<Array> c = ir.get_const(name);
    const std::optional<Array> c_new = c ? permuted_const(*c, op_perm) : std::nullopt;
    if (!c_new)
      return refuse(fmt::format("its constant '{}' has more than 4 axes, so the new axis order {} cannot transpose it",
                                name, op_perm));
    // Lower ranks are filled up in front first, so a weight [C,1,1] is recorded as [1,C,1,1],
    // unchanged by any order accepted above.
    consts_new.insert_or_assign(name, *c_new);
  }
  return accept;
}

Verdict _swap_transpose_glu(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm) {
  const std::optional<int64_t> axis = int_attr(ir, op, "axis");
  // The one accepting case is tested first, and what follows picks the reason for the refusal. An
  // absent axis compares unequal to 1 and is refused.
  if (op_perm.size() == 4 && op_perm[1] == 1 && axis == 1) return accept;
  if (op_perm.size() != 4)
    return refuse(
        fmt::format("the new axis order {} is not 4-D, so the data is no 4-D uxGlu input in the new layout", op_perm));
  if (op_perm[1] != 1)
    return refuse(fmt::format("the new axis order {} moves the channel axis 1, which it halves", op_perm));
  return refuse(
      fmt::format("it halves along axis {}, not the channel axis 1, the one axis it halves across a Transpose",
                  axis ? std::to_string(*axis) : std::string("(none given)")));
}

// uxMatMul(A, B[, C]) with the Transpose on A or B (or on the product): A [b, K, 1, N] and
// B [b, K, 1, M] give [b, N, 1, M]. An operand holding two unit axes lets its batch trade
// places with axis 1 or 3; the Transpose then carries that exchange on the other side.
Verdict _swap_transpose_uxmatmul(const IRGraph& ir, const onnx::NodeProto& op, onnx::NodeProto& tp, TransposeFrame& f,
                                 ConstsNew& consts_new) {
  if (op.input_size() < 2)
    return refuse(fmt::format("it has {} operand, not the two of a product, so no operand can carry the exchange",
                              op.input_size()));
  // In the frame, op_perm is the inverse of the Transpose's perm when the Transpose comes first,
  // and the perm itself when it comes second. So this is the Transpose's own perm for tp_idx 0 and
  // its inverse for tp_idx 1; for an exchange of two axes the two are equal.
  Ints perm = inverse_perm(f.op_perm);
  const std::optional<Shape> in_1_shape = known_dims(ir, op.input(0));
  const std::optional<Shape> in_2_shape = known_dims(ir, op.input(1));
  const std::optional<Shape> out_shape = known_dims(ir, op.output(0));
  for (const auto& [name, shape] :
       {std::pair{op.input(0), in_1_shape}, std::pair{op.input(1), in_2_shape}, std::pair{op.output(0), out_shape}}) {
    if (!shape) return refuse(fmt::format("the shape of '{}' is unknown, so the exchange cannot be placed", name));
    if (shape->size() != 4)
      return refuse(fmt::format("'{}' is of shape {}, not 4-D, so the exchange cannot be placed", name, *shape));
  }
  if (perm.size() != 4)
    return refuse(fmt::format("the new axis order {} is not 4-D, so the exchange cannot be placed", f.op_perm));
  const Ints p3120 = {3, 1, 2, 0}, p1023 = {1, 0, 2, 3};
  if (f.tp_idx == 0) {
    const Shape& mid_shape = f.mid == op.input(0) ? *in_1_shape : *in_2_shape;
    // Perms that differ just in where unit axes go move the elements alike. On [N,K,1,1],
    // {2,1,3,0} and {3,1,2,0} both give [1,K,1,N], but the first displaces three axes and would
    // fail the count below, so the perm is brought to the form the cases know.
    if (contains(get_equivalent_perm_for_tp(perm, std::nullopt, mid_shape), p3120)) perm = p3120;
  } else {
    // Behind the product either exchange can be carried, and {1,0,2,3} is taken where both are
    // equivalent.
    const std::vector<Ints> eq = get_equivalent_perm_for_tp(perm, *out_shape);
    if (contains(eq, p1023))
      perm = p1023;
    else if (contains(eq, p3120))
      perm = p3120;
  }
  const auto ones = [](const Shape& s) { return std::count(s.begin(), s.end(), 1); };
  const bool non_adjustable = ones(*in_1_shape) < 2 && ones(*in_2_shape) < 2;
  // The displaced axes in order of position: {3,1,2,0} gives {3,0} and {1,0,2,3} gives {1,0}. The
  // case selection compares against these literal orders.
  Ints dims_swap;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) dims_swap.push_back(perm[i]);
  const bool extra_in_is_const = !has_input(op, 2) || ir.is_const(op.input(2));
  if (non_adjustable)
    return refuse(
        fmt::format("neither operand ({} and {}) has two unit axes, so no batch can trade places with axis 1 "
                    "or 3",
                    *in_1_shape, *in_2_shape));
  if (dims_swap.size() != 2)
    return refuse(fmt::format("the perm {} moves {}, not the two of one exchange", perm,
                              counted(dims_swap.size(), "axis", "axes")));
  if (!extra_in_is_const)
    return refuse(fmt::format("its third input '{}' is computed, so it cannot follow the exchange", op.input(2)));
  if (const auto fault = uxmatmul_operand_fault(ir, op)) return refuse(*fault);

  const int64_t b1 = (*in_1_shape)[0], b2 = (*in_2_shape)[0];
  // The operand with the larger batch carries the exchange, and with both batches 1 either may.
  // For batches 8 and 1 that is the first operand; for 8 and 8 neither flag holds, and the
  // exchange is refused.
  const bool in_1_batch = b1 > b2 || std::max(b1, b2) == 1;
  const bool in_2_batch = b1 < b2 || std::max(b1, b2) == 1;
  Ints new_perm;
  std::string new_inp = f.mid;
  std::optional<Ints> extra_in_perm;
  // Take x [32,16,1,1] turned by {3,1,2,0} into A [1,16,1,32], and B [1,16,1,4]: the product is
  // [1,32,1,4]. Multiplying x directly gives [32,1,1,4], so the N axis now stands in the batch,
  // and {1,0,2,3} behind the product restores the old result.
  if (f.tp_idx == 0 && dims_swap == Ints{3, 0} && f.mid == op.input(0) && in_1_batch) {
    new_perm = p1023;
  } else if (f.tp_idx == 0 && dims_swap == Ints{3, 0} && f.mid == op.input(1) && in_2_batch) {
    // The same move on B puts its M axis in the batch: the product comes out as [M,N,1,b], and
    // {3,1,2,0} brings it back to [b,N,1,M].
    new_perm = p3120;
  } else if (f.tp_idx == 1 && dims_swap == Ints{1, 0} && in_1_batch) {
    new_perm = p3120;
    new_inp = op.input(0);
    // Here the Transpose lands on the first operand with {3,1,2,0}, while the product changes by
    // {1,0,2,3}. The third input lines up with the product, so it needs that perm; in the other
    // cases the product changes by new_perm itself.
    extra_in_perm = p1023;
  } else if (f.tp_idx == 1 && dims_swap == Ints{3, 0} && in_2_batch) {
    new_perm = p3120;
    new_inp = op.input(1);
  } else {
    return refuse(
        fmt::format("the exchange of axes {} (the perm {}, operands {} and {}) is none of the batch with "
                    "axis 1 or 3 of the operand of the larger batch, so no operand can carry it",
                    dims_swap, perm, *in_1_shape, *in_2_shape));
  }
  // This matters for a Transpose behind the product: the operand chosen by batch size may be the
  // constant one, while the engine links the Transpose to the one computed input. In front of it,
  // new_inp is the Transpose's own output.
  if (ir.is_const(new_inp))
    return refuse(
        fmt::format("the Transpose would land on the constant operand '{}', and it moves onto computed data "
                    "only",
                    new_inp));
  // The exchanged chain must give the shape the old one gave, not only its element order.
  {
    const auto permuted = [](const Shape& s, const Ints& perm) {
      Shape out;
      for (int64_t a : perm) out.push_back(s[static_cast<size_t>(a)]);
      return out;
    };
    // These start as the operand shapes of the old product, and the one that changes is then
    // replaced: by the Transpose's input when the Transpose came first, or by the operand permuted
    // with new_perm when it came second.
    Shape a = *in_1_shape, b = *in_2_shape;
    std::optional<Shape> want;
    if (f.tp_idx == 0) {
      const std::optional<Shape> before = known_dims(ir, tp.input(0));
      if (before && before->size() == 4) (f.mid == op.input(0) ? a : b) = *before;
      want = out_shape;
      // Without a known 4-D shape in front of the Transpose there is nothing to compare, so `want`
      // is cleared and the test below refuses.
      if (!before || before->size() != 4) want.reset();
    } else {
      (new_inp == op.input(0) ? a : b) = permuted(new_inp == op.input(0) ? a : b, new_perm);
      want = known_dims(ir, tp.output(0));
    }
    // The product's shape by the layout rule: the batch from the operand whose batch is not 1,
    // then N and M from the last axes.
    Shape got = {a[0] == 1 ? b[0] : a[0], a[3], 1, b[3]};
    // With the Transpose now behind the product, its perm still has to be applied; in the other
    // direction it is already contained in the operand's shape.
    if (f.tp_idx == 0) got = permuted(got, new_perm);
    if (!want || a[1] != b[1] || got != *want)
      return refuse(fmt::format(
          "the exchanged product of {} and {} (the Transpose's perm {}) would not give the shape {} of the old chain, "
          "so the exchange does not hold",
          a, b, new_perm, want ? fmt::format("{}", *want) : std::string("(unknown)")));
  }
  if (has_input(op, 2)) {
    const std::optional<Array> c = ir.get_const(op.input(2));
    if (!c)
      return refuse(
          fmt::format("its third input '{}' is no known constant, so it cannot follow the exchange", op.input(2)));
    if (c->ndim() > 4)
      return refuse(fmt::format("its third input '{}' has {} axes, more than 4, so it cannot follow the exchange",
                                op.input(2), c->ndim()));
    // A third input of shape [1,32,1,1] follows a product going from [1,32,1,4] to [32,1,1,4] and
    // becomes [32,1,1,1].
    consts_new.insert_or_assign(op.input(2), transpose(const_shape_fillup(*c, 4), extra_in_perm.value_or(new_perm)));
  }
  // Written after the last check, so a refusal leaves the Transpose copy and the frame as they
  // came.
  set_attr(tp, "perm", new_perm);
  // The engine computes the new middle tensor's shape from the frame's op_perm, so it has to agree
  // with the perm just set. Both possible perms are their own inverse, so one value fits either
  // direction.
  f.op_perm = new_perm;
  return accept;
}

// ---- dispatch ---------------------------------------------------------------------------------

Verdict transpose_swap_adjust(Patch& p, onnx::NodeProto& op, onnx::NodeProto& tp, TransposeFrame& f,
                              ConstsNew& consts_new) {
  const IRGraph& ir = p.ir();
  static constexpr std::string_view kPointwise[] = {"Add", "Sub", "Mul", "Div", "PRelu"};
  static constexpr std::string_view kSoftmax[] = {"Softmax", "uxSoftmaxV13", "LogSoftmax", "LpNormalization"};
  const std::string& t = op.op_type();
  // Slice is handed the patch itself, since it may need a node name for a new axes constant.
  if (t == "Slice") return _swap_transpose_slice(p, op, f.op_perm, consts_new);
  if (in_ops(kPointwise, t)) return _swap_transpose_pointwise(ir, op, f.op_perm, consts_new);
  // Which of the two shapes is the Gather's input depends on the direction, but just their ranks
  // are compared, so the order does not matter.
  if (t == "Gather") return _swap_transpose_gather(ir, op, f.op_perm, f.mid_shape, f.o_shape);
  if (t == "Cast") return _swap_transpose_cast(ir, op, f.tp_idx);
  if (in_ops(kSoftmax, t)) return _swap_transpose_softmax(ir, op, f.op_perm);
  if (t == "BatchNormalization") return _swap_transpose_bn(f.op_perm);
  if (t == "Pad") return _swap_transpose_pad(ir, op, f.op_perm, consts_new);
  if (t == "uxDtypeCast") return _swap_transpose_uxdtypecast(ir, op, f.tp_idx);
  // The one branch that receives the Transpose copy and a frame it may write to; the other
  // adjustments leave the perm as the engine set it.
  if (t == "uxMatMul") return _swap_transpose_uxmatmul(ir, op, tp, f, consts_new);
  if (t == "Concat") return _swap_transpose_concat(ir, op, f.op_perm, f.op_inp_idx, consts_new);
  if (t == "Conv") return _swap_transpose_conv(ir, op, f.op_perm);
  if (t == "uxNorm") return _swap_transpose_uxnorm(ir, op, f.op_perm, consts_new);
  if (t == "uxGlu") return _swap_transpose_glu(ir, op, f.op_perm);
  // An op type without a branch above is accepted with nothing changed. One that has an axis
  // attribute or constants laid out per axis needs a branch of its own before it may come through
  // here.
  return accept;  // the shape-keeping activations
}

}  // namespace vexa::rules
