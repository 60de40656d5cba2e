// Binary and variadic kernels: arithmetic, logic, comparisons, Max/Min/Sum/Mean, Where.
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::ew {

namespace {

// A float32 sum of two inputs of one shape with the evaluator's step on it: each block summed
// and stepped while in cache. False for anything else (nothing done).
bool add_with_step(KernelContext& ctx) {
  if (!ctx.has_output_step() || !ctx.has_input(0) || !ctx.has_input(1) || ctx.input_dtype(0) != DType::float32 ||
      ctx.input_dtype(1) != DType::float32 || ctx.input_shape(0) != ctx.input_shape(1))
    return false;
  const Array& a = ctx.input(0);
  const Array& b = ctx.input(1);
  Array out = output_over(ctx, 0, DType::float32, a.shape());  // before any other handle to the inputs
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* py = out.mutable_data<float>();
  const int64_t total = out.size();
  constexpr int64_t kBlock = 2048;  // 8 KB: in the first-level cache from the sum to the step
  // The output may be an input's buffer: element k is written after it is read (ivdep).
  parallel_for((total + kBlock - 1) / kBlock, grain_for(8 * kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t blk = b0; blk < b1; ++blk) {
      const int64_t begin = blk * kBlock, end = std::min(total, begin + kBlock);
#pragma GCC ivdep
      for (int64_t i = begin; i < end; ++i) py[i] = pa[i] + pb[i];
      ctx.output_step(out, begin, end - begin);
    }
  });
  ctx.output_step_done = true;
  ctx.outputs = {std::move(out)};
  return true;
}

}  // namespace

void add(KernelContext& ctx) {
  if (add_with_step(ctx)) return;
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_add(a, b); });
}
void sub(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_sub(a, b); });
}
namespace {

// A float32 product over a channels-last input, kept channels-last: of two inputs of one
// shape both held so, or of one held so by a per-channel operand (N or 1, C, 1, ...), whose
// values lie in the same order in either layout (a squeeze-and-excitation scale). False for
// anything else, which the plain kernel then takes.
bool mul_channels_last(KernelContext& ctx) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  if (ctx.input_dtype(0) != DType::float32 || ctx.input_dtype(1) != DType::float32) return false;
  // The larger input held channels-last (a per-channel scale may be held so too).
  const Shape s0 = ctx.input_shape(0), s1 = ctx.input_shape(1);
  const size_t big = shape_size(s1) > shape_size(s0) || (s1 == s0 && !ctx.input_is_cl(0)) ? 1 : 0, other = 1 - big;
  if (!ctx.input_is_cl(big)) return false;
  const Shape& shape = big == 0 ? s0 : s1;
  const Shape& small = big == 0 ? s1 : s0;
  const Array& x = ctx.input_cl(big);
  const int64_t n = shape[0], c = shape[1], pixels = x.size() / std::max<int64_t>(n * c, 1);
  const bool same = small == shape && ctx.input_is_cl(other);
  bool per_channel = small.size() == shape.size() && (small[0] == n || small[0] == 1) && small[1] == c;
  for (size_t d = 2; per_channel && d < small.size(); ++d) per_channel = small[d] == 1;
  if (!same && !per_channel) return false;
  const Array& s = ctx.input_is_cl(other) ? ctx.input_cl(other) : ctx.input(other);
  std::optional<Array> reused = ctx.reuse_input_cl(big);
  Array out = reused ? *reused : Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  const float* ps = s.data<float>();
  float* py = out.mutable_data<float>();
  // The output may be an input's buffer: element k is written after it is read (ivdep).
  if (same) {
    parallel_for(x.size(), int64_t{1} << 15, [&](int64_t i0, int64_t i1) {
#pragma GCC ivdep
      for (int64_t i = i0; i < i1; ++i) py[i] = px[i] * ps[i];
    });
  } else {
    const int64_t s_step = small[0] == 1 ? 0 : c;
    parallel_for(n * pixels, grain_for(c), [&](int64_t q0, int64_t q1) {
      for (int64_t q = q0; q < q1; ++q) {
        const float* sc = ps + q / pixels * s_step;
        const float* xq = px + q * c;
        float* yq = py + q * c;
        if (big == 0) {
#pragma GCC ivdep
          for (int64_t k = 0; k < c; ++k) yq[k] = xq[k] * sc[k];
        } else {
#pragma GCC ivdep
          for (int64_t k = 0; k < c; ++k) yq[k] = sc[k] * xq[k];
        }
      }
    });
  }
  fast::note_taken();
  ctx.set_output_cl(0, std::move(out));
  return true;
}

}  // namespace

void mul(KernelContext& ctx) {
  if (mul_channels_last(ctx)) return;
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T { return wrap_mul(a, b); });
}

// Integers divide truncating toward zero; a zero divisor gives 0 and the one overflowing
// quotient (lowest / -1) wraps.
void div(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      return a / b;
    } else {
      if (b == T(0)) return T(0);
      if constexpr (std::is_signed_v<T>)
        if (b == T(-1)) return wrap_neg(a);
      return static_cast<T>(a / b);
    }
  });
}

namespace {

// Integer power with wrap-around; a negative exponent truncates 1 / a^-e toward zero.
template <class T, class E>
T int_pow(T a, E e) {
  if constexpr (std::is_signed_v<E>) {
    if (e < 0) {
      if (a == T(1)) return T(1);
      if constexpr (std::is_signed_v<T>)
        if (a == T(-1)) return (e % 2) ? T(-1) : T(1);
      return T(0);
    }
  }
  T result = T(1), base = a;
  for (auto n = static_cast<std::make_unsigned_t<E>>(e); n; n >>= 1) {
    if (n & 1) result = wrap_mul(result, base);
    base = wrap_mul(base, base);
  }
  return result;
}

template <class T, class E>
T pow_value(T a, E e) {
  if constexpr (std::is_floating_point_v<T>) {
    // A square is one rounding of the exact product (pow may be off by one unit there).
    if (e == E(2)) return a * a;
    return std::pow(a, static_cast<T>(e));
  } else if constexpr (std::is_floating_point_v<E>) {
    return cast_value<T>(std::pow(static_cast<double>(a), static_cast<double>(e)));
  } else {
    return int_pow(a, e);
  }
}

}  // namespace

// The exponent may be of another numeric type (opset 12); the result has the base's type.
void pow(KernelContext& ctx) {
  const Array& a = ctx.input(0);
  const Array& e = ctx.opset() >= 12 ? ctx.input(1) : same_type_input(ctx, 1);
  constexpr TypeMask kBase = kFloatTypes | kSignedTypes;
  visit_dtype<kBase | kHalfAsFloat>(a.dtype(), [&]<class T>() {
    if (!std::is_floating_point_v<T> && a.dtype() != DType::int32 && a.dtype() != DType::int64)
      throw_unsupported_dtype(a.dtype());
    const Array ac = to_compute(a);
    visit_dtype<kNumericTypes | kHalfAsFloat>(e.dtype(), [&]<class E>() {
      const Array ec = to_compute(e);
      const BinaryShapes s = binary_shapes(ctx, a.shape(), e.shape());
      Array out = new_output(ctx, dtype_v<T>, s.out);
      broadcast_binary(
          ac.data<T>(), a.shape(), ec.data<E>(), s.b, out.mutable_data<T>(), s.out,
          [](T x, E y) { return pow_value(x, y); }, kPool);
      ctx.outputs = {from_compute(std::move(out), a.dtype())};
    });
  });
}

// fmod = 0: the remainder takes the divisor's sign (integers only); fmod = 1: the
// dividend's sign. A zero divisor gives 0 for integers.
void mod(KernelContext& ctx) {
  const bool fmod = ctx.attr_int("fmod", 0) != 0;
  if (!fmod && is_float_dtype(ctx.input(0).dtype())) ctx.fail("fmod must be 1 for floating-point inputs");
  binary<kNumericTypes>(ctx, [fmod]<class T>(T a, T b) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      return std::fmod(a, b);
    } else {
      if (b == T(0)) return T(0);
      if constexpr (std::is_signed_v<T>)
        if (b == T(-1)) return T(0);
      const T r = static_cast<T>(a % b);
      if constexpr (std::is_signed_v<T>)
        if (!fmod && r != T(0) && ((r < T(0)) != (b < T(0)))) return static_cast<T>(r + b);
      return r;
    }
  });
}

void and_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a && b; });
}
void or_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a || b; });
}
void xor_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a != b; });
}

void equal(KernelContext& ctx) {
  binary<kNumericTypes | kBoolType>(ctx, []<class T>(T a, T b) -> bool { return a == b; });
}
void less(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a < b; });
}
void less_or_equal(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a <= b; });
}
void greater(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a > b; });
}
void greater_or_equal(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a >= b; });
}

// NaN wins in Max and Min, as numpy's maximum and minimum.
void max(KernelContext& ctx) {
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
void mean(KernelContext& ctx) {
  variadic<kFloatTypes>(
      ctx, []<class T>(T a, T b) -> T { return a + b; }, []<class T>(T v, T n) { return v / n; });
}

void where(KernelContext& ctx) {
  const Array& cond = ctx.input(0);
  if (cond.dtype() != DType::bool_) ctx.fail("condition must be bool, not {}", dtype_name(cond.dtype()));
  const Array& x = ctx.input(1);
  const Array& y = ctx.input(2);
  if (x.dtype() != y.dtype())
    ctx.fail("inputs 1 and 2 differ in element type ({} and {})", dtype_name(x.dtype()), dtype_name(y.dtype()));
  const Shape* shapes[] = {&cond.shape(), &x.shape(), &y.shape()};
  const std::optional<Shape> out_shape = broadcast_shapes(shapes);
  if (!out_shape)
    ctx.fail("shapes {}, {} and {} do not broadcast", shape_str(cond.shape()), shape_str(x.shape()),
             shape_str(y.shape()));
  // Values are moved, not computed: dispatch on the storage type.
  visit_dtype(x.dtype(), [&]<class T>() {
    Array out = new_output(ctx, x.dtype(), *out_shape);
    broadcast_ternary(
        cond.data<bool>(), cond.shape(), x.data<T>(), x.shape(), y.data<T>(), y.shape(), out.mutable_data<T>(),
        *out_shape, [](bool c, T a, T b) { return c ? a : b; }, kPool);
    ctx.outputs = {std::move(out)};
  });
}

}  // namespace vexa::session::ew
