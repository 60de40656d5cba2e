/*
 * Checks element types and works out broadcast shapes for kernels with two operands. The shape
 * result pairs the second operand's shape, as the broadcast loop must read it, with the output
 * shape. Before opset 7 only the second operand may stretch, placed by attributes; later both may.
 * Mismatches go to ctx.fail, which the code relies on not to return.
 */
#include "evaluator/elementwise.h"

namespace vexa::session::ew {

const Array& same_type_input(const KernelContext& ctx, size_t i) {
  const Array& x = ctx.input(i);
  // Input 0 sets the type, so it is never compared with itself.
  if (i > 0 && x.dtype() != ctx.input(0).dtype())
    ctx.fail("input {} is {} but input 0 is {}", i, dtype_name(x.dtype()), dtype_name(ctx.input(0).dtype()));
  return x;
}

BinaryShapes binary_shapes(const KernelContext& ctx, const Shape& a, const Shape& b) {
  Shape bs = b;
  if (ctx.opset() < 7) {
    if (!ctx.attr_int("broadcast", 0)) {
      if (a != b) ctx.fail("shapes {} and {} differ and broadcast is not set", shape_str(a), shape_str(b));
      return {b, a};
    }
    // The second shape matches a run of the first starting at `axis` (default: the tail).
    const int64_t ra = static_cast<int64_t>(a.size()), rb = static_cast<int64_t>(b.size());
    // A one-element operand keeps its own shape and ignores `axis`.
    const bool scalar = shape_size(b) == 1;
    int64_t axis = ctx.attr_int("axis", ra - rb);
    if (axis < 0) axis += ra;
    if (!scalar && (rb > ra || axis < 0 || axis + rb > ra))
      ctx.fail("shape {} cannot be broadcast onto {} at axis {}", shape_str(b), shape_str(a), axis);
    if (!scalar) {
      // Pads with ones around the run: a = [2, 3, 4, 5], b = [3, 4] and axis 1 (or -3) give [1, 3,
      // 4, 1].
      bs.assign(static_cast<size_t>(ra), 1);
      for (int64_t i = 0; i < rb; ++i) bs[static_cast<size_t>(axis + i)] = b[static_cast<size_t>(i)];
    }
    for (size_t i = 0; i < bs.size() && i < a.size(); ++i)
      if (bs[bs.size() - 1 - i] != 1 && bs[bs.size() - 1 - i] != a[a.size() - 1 - i])
        ctx.fail("shape {} cannot be broadcast onto {}", shape_str(b), shape_str(a));
    // Only a one-element b can get here with a higher rank, such as [1, 1] onto [3]; other shapes
    // were padded to a's rank.
    if (bs.size() > a.size()) ctx.fail("shape {} cannot be broadcast onto {}", shape_str(b), shape_str(a));
    return {bs, a};
  }
  const Shape* both[] = {&a, &b};
  const std::optional<Shape> out = broadcast_shapes(both);
  if (!out) ctx.fail("shapes {} and {} do not broadcast", shape_str(a), shape_str(b));
  return {bs, *out};
}

}  // namespace vexa::session::ew
