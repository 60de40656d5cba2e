// What the neighbour of a moving Transpose must change: one adjustment per op family, each
// working on the engine's copies and naming the new values of constants for the engine.
#include <algorithm>

#include <fmt/format.h>

#include "support/array_math.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

std::vector<int64_t> int_values(const Array& a) { return a.astype(DType::int64).to_vector<int64_t>(); }

// The position of axis `a` in `op_perm` (a negative axis counted from the end); none when
// it is out of range.
std::optional<int64_t> new_axis(const Ints& op_perm, int64_t a) {
  const auto n = static_cast<int64_t>(op_perm.size());
  if (a < 0) a += n;
  if (a < 0 || a >= n) return std::nullopt;
  return std::find(op_perm.begin(), op_perm.end(), a) - op_perm.begin();
}

// The `axis` attribute renumbered on the copy (written even when it keeps its value).
Verdict renumber_axis(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm) {
  const std::optional<int64_t> axis = int_attr(ir, op, "axis");
  if (!axis) return refuse("no axis");
  const std::optional<int64_t> axis_new = new_axis(op_perm, *axis);
  if (!axis_new) return refuse(fmt::format("axis {} is out of range", *axis));
  set_attr(op, "axis", *axis_new);
  return accept;
}

// `c` filled up with leading unit axes to the rank of `op_perm` and transposed by it; none
// for a constant of larger rank.
std::optional<Array> permuted_const(const Array& c, const Ints& op_perm) {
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
  if (op.op_type() == "PRelu") {
    if (op.input_size() > 1) const_name = op.input(1);
  } else if (op.input_size() >= 2) {
    if (const auto pc = get_pointwise_const(ir, op)) const_name = pc->const_name;
  }
  const std::optional<Array> c = const_name.empty() ? std::nullopt : ir.get_const(const_name);
  if (!c) return refuse("no constant operand");  // a computed PRelu slope among them
  if (c->ndim() == 0) return accept;
  const std::optional<Array> c_new = permuted_const(*c, op_perm);
  if (!c_new) return refuse("the constant has more axes than the data");
  consts_new.insert_or_assign(const_name, *c_new);
  return accept;
}

Verdict _swap_transpose_bn(const Ints& op_perm) {
  if (op_perm.size() > 1 && op_perm[1] == 1) return accept;
  return refuse("the channel axis would move");
}

// A 1x1 Conv computes each position from that position alone: any layout of the other axes
// passes it, as long as no stride or pad picks positions by axis.
Verdict _swap_transpose_conv(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm) {
  if (attr<Ints>(ir, op, "kernel_shape") != Ints{1, 1}) return refuse("the kernel is not 1x1");
  if (op_perm.size() != 4 || op_perm[1] != 1) return refuse("the channel axis would move");
  const std::optional<Ints> strides = attr<Ints>(ir, op, "strides");
  const std::optional<Ints> pads = attr<Ints>(ir, op, "pads");
  if (strides && std::any_of(strides->begin(), strides->end(), [](int64_t s) { return s != 1; }))
    return refuse("the Conv is strided");
  if (pads && std::any_of(pads->begin(), pads->end(), [](int64_t q) { return q != 0; })) return refuse("the Conv pads");
  return accept;
}

// ---- type conversions -------------------------------------------------------------------

Verdict _swap_transpose_uxdtypecast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx) {
  // The element type the Transpose works on now, and the one it would work on.
  const auto i_dtype = attr<std::string>(ir, op, tp_idx == 0 ? "i_dtype" : "o_dtype");
  const auto o_dtype = attr<std::string>(ir, op, tp_idx == 0 ? "o_dtype" : "i_dtype");
  static constexpr std::string_view dtype_int[] = {"int4", "int8", "int16"};
  if (i_dtype && in_ops(dtype_int, *i_dtype) && !(o_dtype && in_ops(dtype_int, *o_dtype)))
    return refuse(fmt::format("it would leave {} data for {}", *i_dtype, o_dtype.value_or("another type")));
  return accept;
}

Verdict _swap_transpose_cast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx) {
  const std::optional<int64_t> to = int_attr(ir, op, "to");
  const bool to_float = to == onnx::TensorProto::FLOAT;
  if ((tp_idx == 0 && to_float) || (tp_idx == 1 && !to_float)) return accept;
  return refuse(tp_idx == 0 ? "the Cast is not to float32" : "the Cast is to float32");
}

// ---- axis ops -------------------------------------------------------------------------------

Verdict _swap_transpose_softmax(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm) {
  // Before opset 13 these two flatten from the axis on: no single axis to renumber.
  if ((op.op_type() == "Softmax" || op.op_type() == "LogSoftmax") && ir.opset < 13)
    return refuse(fmt::format("opset {} flattens from the axis on", ir.opset));
  return renumber_axis(ir, op, op_perm);
}

Verdict _swap_transpose_gather(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, const Shape& m_shape,
                               const Shape& o_shape) {
  if (m_shape.size() != o_shape.size()) return refuse("the indices change the rank");
  return renumber_axis(ir, op, op_perm);
}

Verdict _swap_transpose_concat(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, int op_inp_idx,
                               ConstsNew& consts_new) {
  for (int i = 0; i < op.input_size(); ++i) {
    if (i == op_inp_idx) continue;
    const std::optional<Array> c = ir.get_const(op.input(i));
    if (!c || static_cast<size_t>(c->ndim()) != op_perm.size()) return refuse("an input is not a constant of the rank");
    consts_new.insert_or_assign(op.input(i), transpose(*c, op_perm));
  }
  return renumber_axis(ir, op, op_perm);
}

Verdict _swap_transpose_slice(Patch& p, onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new) {
  const IRGraph& ir = p.ir();
  if (op.input_size() < 3) return refuse("starts and ends are attributes");
  const bool has_axes = op.input_size() > 3 && !op.input(3).empty();
  const std::optional<Array> axes_arr = ir.get_const_optional(op, 3);
  if (!axes_arr) return refuse("the axes are computed");
  const std::vector<int64_t> axes = int_values(*axes_arr);
  std::vector<int64_t> axes_new;
  for (int64_t a : axes) {
    const std::optional<int64_t> a_new = new_axis(op_perm, a);
    if (!a_new) return refuse(fmt::format("axis {} is out of range", a));
    axes_new.push_back(*a_new);
  }
  if (axes_new == axes) return accept;
  // Absent axes, or axes left empty before the steps, get a constant of their own.
  const std::string axes_name = has_axes ? op.input(3) : p.node_name(op.name(), "axes");
  consts_new.insert_or_assign(axes_name, Array::from_vector(axes_new));
  if (op.input_size() <= 3)
    op.add_input(axes_name);
  else
    op.set_input(3, axes_name);
  return accept;
}

Verdict _swap_transpose_pad(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new) {
  // Pads listed per axis of an `axes` input do not hold a begin and an end per dimension.
  if (op.input_size() < 2 || (op.input_size() > 3 && !op.input(3).empty()))
    return refuse("the pads are an attribute or name only some axes");
  const std::optional<Array> pads_arr = ir.get_const(op.input(1));
  if (!pads_arr) return refuse("the pads are computed");
  const std::vector<int64_t> pads = int_values(*pads_arr);
  const size_t n = op_perm.size();
  if (pads.size() != 2 * n) return refuse("the pads are not two per axis");
  if (std::any_of(pads.begin(), pads.end(), [](int64_t q) { return q < 0; })) return refuse("a negative pad crops");
  std::vector<int64_t> pads_new(2 * n);
  for (size_t i = 0; i < n; ++i) {
    pads_new[i] = pads[static_cast<size_t>(op_perm[i])];
    pads_new[n + i] = pads[n + static_cast<size_t>(op_perm[i])];
  }
  if (pads_new != pads)
    consts_new.insert_or_assign(op.input(1), Array::from_vector(pads_new).astype(pads_arr->dtype()));
  return accept;
}

// ---- the system's own operators ---------------------------------------------------------------

Verdict _swap_transpose_uxnorm(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm,
                               ConstsNew& consts_new) {
  if (op_perm.size() != 4 || op_perm[1] != 1) return refuse("the perm is not 4-D or moves the channel axis");
  // The normalised axes keep their numbers: the set must map onto itself.
  if (const std::optional<Ints> axes = attr<Ints>(ir, op, "axes")) {
    Ints kept;
    for (int64_t a : *axes) kept.push_back(a < 0 ? a + 4 : a);
    for (int64_t a : kept) {
      const std::optional<int64_t> a_new = new_axis(op_perm, a);
      if (!a_new || !contains(kept, *a_new)) return refuse("the normalised axes would move");
    }
  }
  if (op.input_size() < 2) return accept;
  // An empty optional input counts as computed here.
  const auto computed =
      std::count_if(op.input().begin(), op.input().end(), [&](const std::string& name) { return !ir.is_const(name); });
  if (computed > 1) return refuse("more than the data is computed or left out");
  for (const std::string& name : op.input()) {
    const std::optional<size_t> rank = rank_of(ir, name);
    if (rank && *rank > op_perm.size()) return refuse("an input has more than 4 axes");
  }
  for (const std::string& name : op.input()) {
    if (!ir.is_const(name)) continue;
    const std::optional<Array> c = ir.get_const(name);
    const std::optional<Array> c_new = c ? permuted_const(*c, op_perm) : std::nullopt;
    if (!c_new) return refuse("a constant has more than 4 axes");
    consts_new.insert_or_assign(name, *c_new);
  }
  return accept;
}

Verdict _swap_transpose_glu(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm) {
  if (op_perm.size() == 4 && op_perm[1] == 1 && int_attr(ir, op, "axis") == 1) return accept;
  return refuse("not a 4-D perm keeping the halved channel axis");
}

// uxMatMul(A, B[, C]) with the Transpose on A or B (or on the product): A [b, K, 1, N] and
// B [b, K, 1, M] give [b, N, 1, M]. An operand holding two unit axes lets its batch trade
// places with axis 1 or 3; the Transpose then carries that exchange on the other side.
Verdict _swap_transpose_uxmatmul(const IRGraph& ir, const onnx::NodeProto& op, onnx::NodeProto& tp, TransposeFrame& f,
                                 ConstsNew& consts_new) {
  if (op.input_size() < 2) return refuse("fewer than two operands");
  Ints perm = inverse_perm(f.op_perm);
  const std::optional<Shape> in_1_shape = known_dims(ir, op.input(0));
  const std::optional<Shape> in_2_shape = known_dims(ir, op.input(1));
  const std::optional<Shape> out_shape = known_dims(ir, op.output(0));
  if (!in_1_shape || !in_2_shape || !out_shape || in_1_shape->size() != 4 || in_2_shape->size() != 4 ||
      out_shape->size() != 4 || perm.size() != 4)
    return refuse("an operand's shape is not a known 4-D one");
  const Ints p3120 = {3, 1, 2, 0}, p1023 = {1, 0, 2, 3};
  if (f.tp_idx == 0) {
    const Shape& mid_shape = f.mid == op.input(0) ? *in_1_shape : *in_2_shape;
    if (contains(get_equivalent_perm_for_tp(perm, std::nullopt, mid_shape), p3120)) perm = p3120;
  } else {
    const std::vector<Ints> eq = get_equivalent_perm_for_tp(perm, *out_shape);
    if (contains(eq, p1023))
      perm = p1023;
    else if (contains(eq, p3120))
      perm = p3120;
  }
  const auto ones = [](const Shape& s) { return std::count(s.begin(), s.end(), 1); };
  const bool non_adjustable = ones(*in_1_shape) < 2 && ones(*in_2_shape) < 2;
  Ints dims_swap;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) dims_swap.push_back(perm[i]);
  const bool extra_in_is_const = !has_input(op, 2) || ir.is_const(op.input(2));
  if (non_adjustable) return refuse("no operand has two unit axes");
  if (dims_swap.size() != 2) return refuse("the perm exchanges more than two axes");
  if (!extra_in_is_const) return refuse("the third input is computed");

  const int64_t b1 = (*in_1_shape)[0], b2 = (*in_2_shape)[0];
  const bool in_1_batch = b1 > b2 || std::max(b1, b2) == 1;
  const bool in_2_batch = b1 < b2 || std::max(b1, b2) == 1;
  Ints new_perm;
  std::string new_inp = f.mid;
  std::optional<Ints> extra_in_perm;
  if (f.tp_idx == 0 && dims_swap == Ints{3, 0} && f.mid == op.input(0) && in_1_batch) {
    new_perm = p1023;
  } else if (f.tp_idx == 0 && dims_swap == Ints{3, 0} && f.mid == op.input(1) && in_2_batch) {
    new_perm = p3120;
  } else if (f.tp_idx == 1 && dims_swap == Ints{1, 0} && in_1_batch) {
    new_perm = p3120;
    new_inp = op.input(0);
    extra_in_perm = p1023;
  } else if (f.tp_idx == 1 && dims_swap == Ints{3, 0} && in_2_batch) {
    new_perm = p3120;
    new_inp = op.input(1);
  } else {
    return refuse("the exchange is none of batch with axis 1 or 3 on the larger batch");
  }
  if (ir.is_const(new_inp)) return refuse("the Transpose would land on a constant operand");
  if (has_input(op, 2)) {
    const std::optional<Array> c = ir.get_const(op.input(2));
    if (!c || c->ndim() > 4) return refuse("the third input is not a constant of at most 4 axes");
    consts_new.insert_or_assign(op.input(2), transpose(const_shape_fillup(*c, 4), extra_in_perm.value_or(new_perm)));
  }
  set_attr(tp, "perm", new_perm);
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
  if (t == "Slice") return _swap_transpose_slice(p, op, f.op_perm, consts_new);
  if (in_ops(kPointwise, t)) return _swap_transpose_pointwise(ir, op, f.op_perm, consts_new);
  if (t == "Gather") return _swap_transpose_gather(ir, op, f.op_perm, f.mid_shape, f.o_shape);
  if (t == "Cast") return _swap_transpose_cast(ir, op, f.tp_idx);
  if (in_ops(kSoftmax, t)) return _swap_transpose_softmax(ir, op, f.op_perm);
  if (t == "BatchNormalization") return _swap_transpose_bn(f.op_perm);
  if (t == "Pad") return _swap_transpose_pad(ir, op, f.op_perm, consts_new);
  if (t == "uxDtypeCast") return _swap_transpose_uxdtypecast(ir, op, f.tp_idx);
  if (t == "uxMatMul") return _swap_transpose_uxmatmul(ir, op, tp, f, consts_new);
  if (t == "Concat") return _swap_transpose_concat(ir, op, f.op_perm, f.op_inp_idx, consts_new);
  if (t == "Conv") return _swap_transpose_conv(ir, op, f.op_perm);
  if (t == "uxNorm") return _swap_transpose_uxnorm(ir, op, f.op_perm, consts_new);
  if (t == "uxGlu") return _swap_transpose_glu(ir, op, f.op_perm);
  return accept;  // the shape-keeping activations
}

}  // namespace vexa::rules
