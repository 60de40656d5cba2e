// Pow and Mod.
#include <cmath>
#include <type_traits>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"

namespace vexa::session::ew {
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

}  // namespace vexa::session::ew
