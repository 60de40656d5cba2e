// Kernels that cut and join tensors: concat, split, slice, pad.
#include <algorithm>
#include <limits>

#include "evaluator/layout.h"
#include "evaluator/parallel.h"
#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// in[..., start:start+len, ...] along `axis`.
Array axis_range(const Array& in, size_t axis, int64_t start, int64_t len) {
  Shape shape = in.shape();
  shape[axis] = len;
  const std::vector<int64_t> strides = strides_of(in.shape());
  Array out(in.dtype(), shape);
  // The strides are those of the whole input, not of the shorter output, so each step on an outer
  // axis still crosses the full extent of the cut one. The caller must keep start + len within the
  // axis; nothing is checked here.
  strided_copy(in, start * strides[axis], strides, out, kPool);
  return out;
}

void split_impl(KernelContext& ctx, const std::optional<std::vector<int64_t>>& split) {
  const Array& in = ctx.input(0);
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 0), in.ndim()));
  const int64_t dim = in.shape()[axis];
  const auto n = static_cast<int64_t>(ctx.num_outputs());
  std::vector<int64_t> parts;
  // Without a split, or with an empty one, the axis is divided equally over the outputs.
  if (split && !split->empty()) {
    parts = *split;
    if (static_cast<int64_t>(parts.size()) != n) ctx.fail("split has {} entries for {} outputs", parts.size(), n);
    int64_t total = 0;
    for (int64_t p : parts) {
      // Checking each entry matters besides checking the sum: {5, -1} adds up to 4 but would read
      // past an axis of size 4. An entry of 0 is allowed and gives an empty output.
      if (p < 0 || p > dim) ctx.fail("split entry {} is out of range for axis size {}", p, dim);
      total += p;
    }
    if (total != dim) ctx.fail("split {} does not sum to the axis size {}", shape_str(parts), dim);
  } else {
    // The n == 0 test comes first because it guards the modulo.
    if (n == 0 || dim % n != 0) ctx.fail("axis size {} cannot be split into {} equal parts", dim, n);
    parts.assign(static_cast<size_t>(n), dim / n);
  }
  ctx.outputs.clear();
  int64_t start = 0;
  for (int64_t p : parts) {
    ctx.outputs.push_back(axis_range(in, axis, start, p));
    start += p;
  }
}

void slice_impl(KernelContext& ctx, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
                std::vector<int64_t> axes, std::vector<int64_t> steps) {
  // The rank is taken from input_shape, and input(0) is not requested until the channels-last path
  // has declined.
  const int64_t rank = static_cast<int64_t>(ctx.input_shape(0).size());
  if (starts.size() != ends.size()) ctx.fail("starts has {} entries but ends has {}", starts.size(), ends.size());
  // Without axes, the entries apply to the leading axes in order. These defaults must be filled in
  // before the length check, which would otherwise reject the empty lists.
  if (axes.empty())
    for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size())
    ctx.fail("starts, ends, axes and steps differ in length ({}, {}, {}, {})", starts.size(), ends.size(), axes.size(),
             steps.size());
  axes = norm_axes(ctx, axes, rank);
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i] == 0) ctx.fail("step of axis {} is 0", axes[i]);
  // Both this path and the general one below receive normalized axes, lists of equal length and
  // nonzero steps. starts and ends are passed on as given, with no clamping here.
  if (slice_channels_last(ctx, starts, ends, axes, steps)) return;
  ctx.outputs = {vexa::slice(ctx.input(0), starts, ends, axes, steps, kPool)};
}

// Source index of each output position along one axis, -1 for the constant border.
std::vector<int64_t> pad_map(const KernelContext& ctx, int64_t n, int64_t before, int64_t out_len,
                             std::string_view mode) {
  std::vector<int64_t> map(static_cast<size_t>(out_len));
  // An empty axis has no element to repeat or mirror. Past this check, n - 1 would be -1, which is
  // no valid upper bound for the clamp and gives a negative period.
  if (n == 0 && out_len > 0 && mode != "constant") ctx.fail("cannot pad an empty axis in {} mode", mode);
  for (int64_t o = 0; o < out_len; ++o) {
    // A negative before crops instead of padding: with before = -1, output 0 reads source 1.
    int64_t i = o - before;
    if (i < 0 || i >= n) {
      if (mode == "constant") {
        i = -1;
      } else if (mode == "edge") {
        i = std::clamp(i, int64_t{0}, n - 1);
      } else if (n == 1) {
        // A single element mirrors onto itself. It is handled apart because the period below would
        // be 0 and the modulo would divide by it.
        i = 0;
      } else {
        // Reflection does not repeat the border element, so indexes recur every 2 * (n - 1) steps.
        // For n = 4 the period is 6: index -2 becomes 4 and folds to 2, and -7 becomes -1, then 5,
        // and folds to 1. Padding wider than the axis therefore works too.
        const int64_t period = 2 * (n - 1);
        i %= period;
        // The remainder keeps the sign of the dividend, so a negative index needs one more period.
        if (i < 0) i += period;
        if (i >= n) i = period - i;
      }
    }
    map[static_cast<size_t>(o)] = i;
  }
  return map;
}

// `value`: one element of the input's type, the constant border.
void pad_impl(KernelContext& ctx, const std::vector<int64_t>& pads, const std::string& mode, const Array& value) {
  const auto r = static_cast<size_t>(ctx.input_shape(0).size());
  // pad_map treats any mode other than constant and edge as reflect, so unknown names have to be
  // stopped here.
  if (mode != "constant" && mode != "reflect" && mode != "edge") ctx.fail("unknown mode '{}'", mode);
  // All the leading amounts come first, then all the trailing ones: axis d uses pads[d] and pads[d
  // + r].
  if (pads.size() != 2 * r) ctx.fail("pads has {} entries for an input of rank {}", pads.size(), r);
  if (std::all_of(pads.begin(), pads.end(), [](int64_t p) { return p == 0; })) {
    // No padding (an export's Pad before a pooling that pads nothing): the input as it is, in
    // the form it comes in when the readers take that form.
    if (ctx.input_is_cl(0) && ctx.output_prefers_cl(0))
      ctx.set_output_cl(0, ctx.input_cl(0));
    else
      ctx.outputs = {ctx.input(0)};
    return;
  }
  const Array& in = ctx.input(0);
  Shape out_shape(r);
  std::vector<std::vector<int64_t>> maps(r);
  constexpr int64_t kLimit = int64_t{1} << 62;
  for (size_t d = 0; d < r; ++d) {
    const int64_t n = in.shape()[d], b = pads[d], e = pads[d + r];
    if (b > kLimit || e > kLimit || b < -kLimit || e < -kLimit || b + n + e < 0)
      ctx.fail("pads {} and {} of axis {} (size {}) are out of range", b, e, d, n);
    // Negative amounts shorten the axis: size 5 with pads -1 and 2 gives 6. Size 3 with -2 and -2
    // would give -1 and has been rejected above.
    out_shape[d] = b + n + e;
  }
  Array out = new_output(ctx, in.dtype(), out_shape);
  for (size_t d = 0; d < r; ++d) maps[d] = pad_map(ctx, in.shape()[d], pads[d], out_shape[d], mode);
  // A map holds -1 only in constant mode, so value matters only there.
  mapped_copy(in, out, maps, value);
  ctx.outputs = {std::move(out)};
}

}  // namespace

void concat(KernelContext& ctx) {
  // Tried before input(0) is requested; when it returns true, nothing more is done here.
  if (concat_channels_last(ctx)) return;
  if (ctx.num_inputs() == 0) ctx.fail("needs at least one input");
  const Array& first = ctx.input(0);
  const int64_t rank = first.ndim();
  if (rank == 0) ctx.fail("cannot concatenate rank-0 tensors");
  // From opset 4 on the axis must be given; for earlier ones the default of 1 below applies.
  if (ctx.opset() >= 4 && !ctx.has_attr("axis")) ctx.fail("needs the axis attribute");
  const auto axis = static_cast<size_t>(norm_axis(ctx, ctx.attr_int("axis", 1), rank));
  Shape shape = first.shape();
  // Starts at 0 because the loop runs over input 0 as well and adds each extent. Joining (2, 3)
  // and (2, 5) on axis 1 gives (2, 8).
  shape[axis] = 0;
  for (size_t i = 0; i < ctx.num_inputs(); ++i) {
    const Array& x = ctx.input(i);
    if (x.dtype() != first.dtype())
      ctx.fail("input {} is {} but input 0 is {}", i, dtype_name(x.dtype()), dtype_name(first.dtype()));
    if (x.ndim() != rank) ctx.fail("input {} has rank {} but input 0 has rank {}", i, x.ndim(), rank);
    for (size_t d = 0; d < static_cast<size_t>(rank); ++d)
      if (d != axis && x.shape()[d] != first.shape()[d])
        ctx.fail("input {} of shape {} does not match input 0 of shape {} outside axis {}", i, shape_str(x.shape()),
                 shape_str(first.shape()), axis);
    shape[axis] += x.shape()[axis];
  }
  check_output(ctx, first.dtype(), shape);
  std::vector<Array> parts;
  for (size_t i = 0; i < ctx.num_inputs(); ++i) parts.push_back(ctx.input(i));
  ctx.outputs = {vexa::concat(parts, static_cast<int64_t>(axis), kPool)};
}

// The sizes come from input 1 when it is present, otherwise from the attribute.
void split_v1(KernelContext& ctx) {
  if (ctx.has_input(1))
    split_impl(ctx, int_input(ctx, 1, "split"));
  else
    split_impl(ctx, ctx.attr_ints("split"));
}

void split_v2(KernelContext& ctx) { split_impl(ctx, ctx.attr_ints("split")); }

void split_v13(KernelContext& ctx) {
  split_impl(ctx, ctx.has_input(1) ? std::optional(int_input(ctx, 1, "split")) : std::nullopt);
}

// This form has no steps; the empty list becomes a step of 1 for each axis.
void slice_v1(KernelContext& ctx) {
  slice_impl(ctx, ctx.attr_ints("starts"), ctx.attr_ints("ends"), ctx.attr_ints("axes"), {});
}

// Axes and steps are optional inputs, and a missing one is passed as an empty list so that
// slice_impl fills in its defaults.
void slice_v10(KernelContext& ctx) {
  slice_impl(ctx, int_input(ctx, 1, "starts"), int_input(ctx, 2, "ends"),
             ctx.has_input(3) ? int_input(ctx, 3, "axes") : std::vector<int64_t>{},
             ctx.has_input(4) ? int_input(ctx, 4, "steps") : std::vector<int64_t>{});
}

// Differs from pad_v2 only in the attribute name, paddings instead of pads.
void pad_v1(KernelContext& ctx) {
  pad_impl(ctx, ctx.attr_ints("paddings"), ctx.attr_string("mode", "constant"),
           scalar_of(ctx.input_dtype(0), ctx.attr_float("value", 0.0f)));
}

void pad_v2(KernelContext& ctx) {
  pad_impl(ctx, ctx.attr_ints("pads"), ctx.attr_string("mode", "constant"),
           scalar_of(ctx.input_dtype(0), ctx.attr_float("value", 0.0f)));
}

void pad_v11(KernelContext& ctx) {
  const DType dtype = ctx.input_dtype(0);
  Array value = scalar_of(dtype, 0.0);
  // A constant input that is missing or has no elements leaves the border at zero.
  if (ctx.has_input(2) && ctx.input(2).size() > 0) {
    const Array& v = single_value(ctx, ctx.input(2), "constant_value");
    // pad_impl expects the border in the input's own element type, so a constant of another type
    // is converted first.
    value = v.dtype() == dtype ? v : v.astype(dtype);
  }
  pad_impl(ctx, int_input(ctx, 1, "pads"), ctx.attr_string("mode", "constant"), value);
}

}  // namespace vexa::session::tensor
