// Helpers of the element-wise kernels: float16/bfloat16 computed through float32, and the
// unary, binary and variadic drivers over the support library's broadcasting loops, run
// on the thread pool. Kernels pick their element types with a type mask (support/dtype.h)
// and dispatch with kHalfAsFloat.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "evaluator/broadcast.h"
#include "evaluator/kernel_util.h"

namespace vexa::session::ew {

// `a` in its compute type (the same array unless it is float16/bfloat16).
inline Array to_compute(const Array& a) { return compute_dtype(a.dtype()) == a.dtype() ? a : a.astype(DType::float32); }
// A result of the compute type of `d` brought back to `d` (rounded to nearest even).
inline Array from_compute(Array r, DType d) { return r.dtype() == d ? r : r.astype(d); }

// Input i, failing unless its element type equals that of input 0.
const Array& same_type_input(const KernelContext& ctx, size_t i);

// Shapes of a binary operator: numpy broadcasting from opset 7; before, the second input
// is broadcast onto the first when the `broadcast` attribute is set (aligned at `axis`,
// or at the trailing dimensions), else both shapes must be equal. Returns the second
// input's shape as aligned and the output shape.
struct BinaryShapes {
  Shape b;
  Shape out;
};
BinaryShapes binary_shapes(const KernelContext& ctx, const Shape& a, const Shape& b);

// An output of `dtype` and `shape` that the kernel writes in full: input i's buffer when the
// kernel may overwrite it (same element type and shape), else a new array left unfilled.
inline Array output_over(const KernelContext& ctx, size_t i, DType dtype, const Shape& shape) {
  if (ctx.has_input(i) && ctx.input(i).dtype() == dtype && ctx.input(i).shape() == shape)
    if (std::optional<Array> r = ctx.reuse_input(i)) return *r;
  check_output(ctx, dtype, shape);
  return Array::uninitialized(dtype, shape);
}

// Unary operator: out = f(x) elementwise; f is generic over the compute type and costs
// `cost` simple operations an element (the loop's grain). A result of the compute type goes
// back to a float16/bfloat16 input's type.
template <TypeMask Allowed, class F>
void unary(KernelContext& ctx, F&& f, int64_t cost = 1) {
  const Array& x = ctx.input(0);
  visit_dtype<Allowed | kHalfAsFloat>(x.dtype(), [&]<class T>() {
    using R = decltype(f(T{}));
    Array out = output_over(ctx, 0, dtype_v<R>, x.shape());  // before any other handle to x
    const Array xc = to_compute(x);
    map_elements(xc.data<T>(), out.mutable_data<R>(), x.size(), f, kPool, cost);
    if constexpr (std::is_same_v<R, T>)
      ctx.outputs = {from_compute(std::move(out), x.dtype())};
    else
      ctx.outputs = {std::move(out)};
  });
}

// Binary operator over two inputs of one element type (numpy broadcasting). A float32 result
// takes the run's output step (where one is set) on each share of it as it is made.
template <TypeMask Allowed, class F>
void binary(KernelContext& ctx, F&& f) {
  const Array& a = ctx.input(0);
  const Array& b = same_type_input(ctx, 1);
  visit_dtype<Allowed | kHalfAsFloat>(a.dtype(), [&]<class T>() {
    using R = decltype(f(T{}, T{}));
    const BinaryShapes s = binary_shapes(ctx, a.shape(), b.shape());
    // The output may take the buffer of an input of its own shape (asked for before any
    // other handle to the inputs exists): each output element is written after the
    // elements read at its own index.
    Array out = a.shape() == s.out || b.shape() != s.out ? output_over(ctx, 0, dtype_v<R>, s.out)
                                                         : output_over(ctx, 1, dtype_v<R>, s.out);
    const Array ac = to_compute(a), bc = to_compute(b);
    if constexpr (std::is_same_v<R, float>) {
      RangeDone step;
      if (ctx.has_output_step() && a.dtype() == DType::float32)
        step = [&](int64_t begin, int64_t n) { ctx.output_step(out, begin, n); };
      broadcast_binary(ac.data<T>(), ac.shape(), bc.data<T>(), s.b, out.mutable_data<R>(), s.out, f, kPool,
                       step ? &step : nullptr);
      ctx.output_step_done = static_cast<bool>(step);
    } else {
      broadcast_binary(ac.data<T>(), ac.shape(), bc.data<T>(), s.b, out.mutable_data<R>(), s.out, f, kPool);
    }
    if constexpr (std::is_same_v<R, T>)
      ctx.outputs = {from_compute(std::move(out), a.dtype())};
    else
      ctx.outputs = {std::move(out)};
  });
}

// Variadic operator: the inputs folded left to right with f, all broadcast together
// (before opset 8 the shapes must be equal); `finish` maps the folded result of n inputs.
template <TypeMask Allowed, class F, class G>
void variadic(KernelContext& ctx, F&& f, G&& finish) {
  if (ctx.num_inputs() == 0 || !ctx.has_input(0)) ctx.fail("needs at least one input");
  const Array& first = ctx.input(0);
  std::vector<const Shape*> shapes;
  for (size_t i = 0; i < ctx.num_inputs(); ++i) shapes.push_back(&same_type_input(ctx, i).shape());
  const std::optional<Shape> out_shape = broadcast_shapes(shapes);
  if (!out_shape || (ctx.opset() < 8 &&
                     std::any_of(shapes.begin(), shapes.end(), [&](const Shape* s) { return *s != first.shape(); })))
    ctx.fail("input shapes do not broadcast");
  visit_dtype<Allowed | kHalfAsFloat>(first.dtype(), [&]<class T>() {
    // The sum may build up in input 0's buffer unless a later input reads that buffer.
    bool shared = false;
    for (size_t i = 1; i < ctx.num_inputs(); ++i) shared = shared || ctx.input(i).shares_buffer_with(first);
    Array acc = shared ? new_output(ctx, dtype_v<T>, *out_shape) : output_over(ctx, 0, dtype_v<T>, *out_shape);
    const Array x0 = to_compute(first);
    broadcast_binary(
        x0.data<T>(), x0.shape(), x0.data<T>(), x0.shape(), acc.mutable_data<T>(), *out_shape, [](T x, T) { return x; },
        kPool);
    for (size_t i = 1; i < ctx.num_inputs(); ++i) {
      const Array xi = to_compute(ctx.input(i));
      T* p = acc.mutable_data<T>();
      broadcast_binary(p, *out_shape, xi.data<T>(), xi.shape(), p, *out_shape, f, kPool);
    }
    T* p = acc.mutable_data<T>();
    const T n = static_cast<T>(ctx.num_inputs());
    map_elements(
        p, p, acc.size(), [&](T v) { return finish(v, n); }, kPool);
    ctx.outputs = {from_compute(std::move(acc), first.dtype())};
  });
}

}  // namespace vexa::session::ew
