/*
 * Checks and converts the values kernels take from model data: output shapes, axes and integer or
 * single-element inputs. Failures go through the context's fail(), so they name the node, and
 * `what` tells which value was wrong. The scalar readers build on one another: element count
 * first, then type, then the read.
 */
#include "evaluator/kernel_util.h"

#include <limits>

namespace vexa::session {

void check_output(const KernelContext& ctx, DType dtype, const Shape& shape, std::string_view what) {
  // Empty axes count as 1: kernels size per-axis tables and loops by the other axes.
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) ctx.fail("{} of shape {} has a negative dimension", what, shape_str(shape));
    if (d == 0) continue;
    // Divides instead of multiplying, so the test itself cannot overflow; zero dimensions were
    // skipped above, so d is at least 1 here.
    if (n > std::numeric_limits<int64_t>::max() / d) ctx.fail("{} of shape {} is too large", what, shape_str(shape));
    n *= d;
  }
  // For a 4-byte type the cap of 2^32 bytes allows 2^30 elements. Comparing counts avoids a
  // product that could overflow.
  if (n > kMaxOutputBytes / static_cast<int64_t>(itemsize(dtype)))
    ctx.fail("{} of shape {} exceeds {} bytes", what, shape_str(shape), kMaxOutputBytes);
}

Array new_output(const KernelContext& ctx, DType dtype, const Shape& shape, std::string_view what) {
  check_output(ctx, dtype, shape, what);
  return Array(dtype, shape);
}

int64_t norm_axis(const KernelContext& ctx, int64_t axis, int64_t rank, std::string_view what) {
  // For rank 4, -1 becomes 3 and 4 fails. Rank 0 has no valid axis, so every value fails.
  if (axis < -rank || axis >= rank) ctx.fail("{} {} is out of range for rank {}", what, axis, rank);
  return axis < 0 ? axis + rank : axis;
}

std::vector<int64_t> norm_axes(const KernelContext& ctx, const std::vector<int64_t>& axes, int64_t rank) {
  std::vector<int64_t> out;
  out.reserve(axes.size());
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  for (int64_t a : axes) {
    const int64_t n = norm_axis(ctx, a, rank);
    // Tested after normalising, so {-1, 3} at rank 4 counts as a repeat; the message shows the
    // axis as given.
    if (seen[static_cast<size_t>(n)]) ctx.fail("axis {} is repeated", a);
    seen[static_cast<size_t>(n)] = true;
    out.push_back(n);
  }
  return out;
}

std::vector<int64_t> int_values(const KernelContext& ctx, const Array& a, std::string_view what) {
  if (!is_integer_dtype(a.dtype())) ctx.fail("{} must be an integer tensor, not {}", what, dtype_name(a.dtype()));
  return a.to_vector<int64_t>();
}

std::vector<int64_t> int_input(const KernelContext& ctx, size_t i, std::string_view what) {
  return int_values(ctx, ctx.input(i), what);
}

const Array& single_value(const KernelContext& ctx, const Array& a, std::string_view what) {
  if (a.size() != 1) ctx.fail("{} must hold one value, not shape {}", what, shape_str(a.shape()));
  return a;
}

int64_t int_scalar(const KernelContext& ctx, size_t i, std::string_view what) {
  // single_value() runs first, which guarantees that element [0] exists.
  return int_values(ctx, single_value(ctx, ctx.input(i), what), what)[0];
}

double num_scalar(const KernelContext& ctx, size_t i, std::string_view what) {
  const Array& a = single_value(ctx, ctx.input(i), what);
  if (a.dtype() == DType::bool_) ctx.fail("{} must be a number, not bool", what);
  return a.at<double>(0);
}

int64_t prod(const Shape& shape, size_t begin, size_t end) {
  int64_t n = 1;
  // An `end` past the rank is cut off and an empty range gives 1: for {2, 3, 4}, begin 1 and end 9
  // give 12.
  for (size_t i = begin; i < end && i < shape.size(); ++i) n *= shape[i];
  return n;
}

}  // namespace vexa::session
