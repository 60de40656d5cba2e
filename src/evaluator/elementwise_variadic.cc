// Variadic kernels (Max, Min, Sum, Mean) and Where.
#include <optional>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"

namespace vexa::session::ew {
// NaN wins in Max and Min, as numpy's maximum and minimum.
void max(KernelContext& ctx) {
  // The first lambda folds the inputs pairwise; the second finishes each element from the folded
  // value and the input count, which is of no use here.
  variadic<kNumericTypes>(
      ctx, []<class T>(T a, T b) -> T { return nan_max(a, b); }, []<class T>(T v, T) { return v; });
}
void min(KernelContext& ctx) {
  variadic<kNumericTypes>(
      ctx, []<class T>(T a, T b) -> T { return nan_min(a, b); }, []<class T>(T v, T) { return v; });
}
void sum(KernelContext& ctx) {
  variadic<kFloatTypes>(
      ctx, []<class T>(T a, T b) -> T { return a + b; }, []<class T>(T v, T) { return v; });
}
// Shares sum's fold and divides only at the end: inputs 1, 2 and 6 fold to 9, and 9 / 3 gives 3.
void mean(KernelContext& ctx) {
  variadic<kFloatTypes>(
      ctx, []<class T>(T a, T b) -> T { return a + b; }, []<class T>(T v, T n) { return v / n; });
}

void where(KernelContext& ctx) {
  const Array& cond = ctx.input(0);
  if (cond.dtype() != DType::bool_) ctx.fail("condition must be bool, not {}", dtype_name(cond.dtype()));
  const Array& x = ctx.input(1);
  const Array& y = ctx.input(2);
  // Needed before the dispatch below, which picks T from x alone and reads y through the same T.
  if (x.dtype() != y.dtype())
    ctx.fail("inputs 1 and 2 differ in element type ({} and {})", dtype_name(x.dtype()), dtype_name(y.dtype()));
  // The three shapes are resolved in one go, so the condition can widen the result too: [2, 1],
  // [1, 3] and a scalar give [2, 3].
  const Shape* shapes[] = {&cond.shape(), &x.shape(), &y.shape()};
  const std::optional<Shape> out_shape = broadcast_shapes(shapes);
  if (!out_shape)
    ctx.fail("shapes {}, {} and {} do not broadcast", shape_str(cond.shape()), shape_str(x.shape()),
             shape_str(y.shape()));
  // Values are moved, not computed: dispatch on the storage type.
  visit_dtype(x.dtype(), [&]<class T>() {
    // The output takes its type from x, not from T, since T stands only for how the elements are
    // stored.
    Array out = new_output(ctx, x.dtype(), *out_shape);
    broadcast_ternary(
        cond.data<bool>(), cond.shape(), x.data<T>(), x.shape(), y.data<T>(), y.shape(), out.mutable_data<T>(),
        *out_shape, [](bool c, T a, T b) { return c ? a : b; }, kPool);
    ctx.outputs = {std::move(out)};
  });
}

}  // namespace vexa::session::ew
