// Broadcast arithmetic, clip and rounding over Array.
#include "support/array_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "support/format.h"
#include "support/scalar_ops.h"

namespace vexa {

namespace {

enum class Kind { boolean, sint, uint, floating, other };

Kind kind_of(DType d) {
  if (d == DType::bool_) return Kind::boolean;
  if (in_mask(kSignedTypes, d)) return Kind::sint;
  if (in_mask(kUnsignedTypes, d)) return Kind::uint;
  if (in_mask(kFloatTypes, d)) return Kind::floating;
  return Kind::other;
}

DType signed_of_size(size_t bytes) {
  switch (bytes) {
    case 1: return DType::int8;
    case 2: return DType::int16;
    case 4: return DType::int32;
    case 8: return DType::int64;
    default: return DType::float64;  // no signed type holds uint64
  }
}

// The smallest float holding every value of an integer of `bytes` bytes exactly.
DType float_for_int(size_t bytes) { return bytes == 1 ? DType::float16 : bytes == 2 ? DType::float32 : DType::float64; }

// The wider of two floats; float16 and bfloat16 meet in float32.
DType wider_float(DType a, DType b) {
  if (a == b) return a;
  const auto rank = [](DType d) { return d == DType::float64 ? 3 : d == DType::float32 ? 2 : 1; };
  if (rank(a) == 1 && rank(b) == 1) return DType::float32;
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace

DType promote_types(DType a, DType b) {
  const Kind ka = kind_of(a), kb = kind_of(b);
  if (ka == Kind::other || kb == Kind::other)
    fail("no common element type for {} and {}", dtype_name(a), dtype_name(b));
  if (a == b) return a;
  if (ka == Kind::boolean) return b;
  if (kb == Kind::boolean) return a;
  if (ka == Kind::floating && kb == Kind::floating) return wider_float(a, b);
  if (ka == Kind::floating || kb == Kind::floating) {
    const DType f = ka == Kind::floating ? a : b;
    const DType i = ka == Kind::floating ? b : a;
    const DType need = float_for_int(itemsize(i));
    // bfloat16 holds 8-bit integers as float16 does.
    const DType held = f == DType::bfloat16 && need == DType::float16 ? DType::bfloat16 : need;
    return wider_float(f, held);
  }
  const size_t sa = itemsize(a), sb = itemsize(b);
  if (ka == kb) return sa >= sb ? a : b;
  const size_t s_signed = ka == Kind::sint ? sa : sb, s_unsigned = ka == Kind::uint ? sa : sb;
  if (s_signed > s_unsigned) return ka == Kind::sint ? a : b;
  return signed_of_size(s_unsigned * 2);
}

namespace {

// The two operands converted to one compute type, the output shape and the result type.
struct Operands {
  Array a, b;
  Shape shape;
  DType result;  // the promoted type the result is stored in
};

Operands operands(const Array& a, const Array& b, DType compute, DType result) {
  const Shape* shapes[] = {&a.shape(), &b.shape()};
  std::optional<Shape> out = broadcast_shapes(shapes);
  if (!out)
    fail("operands could not be broadcast together with shapes {} {}", shape_str(a.shape()), shape_str(b.shape()));
  const auto as = [compute](const Array& x) { return x.dtype() == compute ? x : x.astype(compute); };
  return {as(a), as(b), std::move(*out), result};
}

// out = f(a, b) over the broadcast in the compute type of the operands' common type (or
// `compute` when given), stored in that common type.
template <TypeMask Mask, class F>
Array binary(const Array& a, const Array& b, const char* name, LoopRunner runner, F f,
             std::optional<DType> compute = std::nullopt) {
  const DType common = promote_types(a.dtype(), b.dtype());
  const DType ct = compute.value_or(compute_dtype(common));
  if (!in_mask(Mask, ct)) fail("{}: element type {} is not supported", name, dtype_name(common));
  Operands o = operands(a, b, ct, compute ? ct : common);
  return visit_dtype<Mask | kHalfAsFloat>(ct, [&]<class T>() {
    using R = decltype(f(T{}, T{}));
    Array out = Array::uninitialized(dtype_v<R>, o.shape);
    broadcast_binary(o.a.data<T>(), o.a.shape(), o.b.data<T>(), o.b.shape(), out.mutable_data<R>(), o.shape, f, runner);
    return out.dtype() == o.result ? out : out.astype(o.result);
  });
}

constexpr TypeMask kArith = kNumericTypes | kBoolType;

}  // namespace

Array add(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kArith>(a, b, "add", runner, []<class T>(T x, T y) -> T {
    if constexpr (std::is_same_v<T, bool>)
      return x || y;
    else
      return wrap_add(x, y);
  });
}

Array subtract(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kNumericTypes>(a, b, "subtract", runner, []<class T>(T x, T y) -> T { return wrap_sub(x, y); });
}

Array multiply(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kArith>(a, b, "multiply", runner, []<class T>(T x, T y) -> T {
    if constexpr (std::is_same_v<T, bool>)
      return x && y;
    else
      return wrap_mul(x, y);
  });
}

Array divide(const Array& a, const Array& b, LoopRunner runner) {
  const DType common = promote_types(a.dtype(), b.dtype());
  const std::optional<DType> compute =
      in_mask(kFloatTypes, common) ? std::nullopt : std::optional<DType>(DType::float64);
  return binary<kFloatTypes>(
      a, b, "divide", runner, []<class T>(T x, T y) -> T { return x / y; }, compute);
}

Array floor_divide(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kNumericTypes>(a, b, "floor_divide", runner, []<class T>(T x, T y) -> T {
    if constexpr (std::is_floating_point_v<T>) {
      // numpy's floor division of floats: through the remainder, so that 1 // 0.1 is 9.
      if (y == T(0)) return x / y;
      const T mod = std::fmod(x, y);
      T div = (x - mod) / y;
      if (mod != T(0) && ((y < T(0)) != (mod < T(0)))) div -= T(1);
      if (div == T(0)) return std::copysign(T(0), x / y);
      const T floor_div = std::floor(div);
      return div - floor_div > T(0.5) ? floor_div + T(1) : floor_div;
    } else {
      if (y == T(0)) return T(0);
      if constexpr (std::is_signed_v<T>)
        if (y == T(-1)) return wrap_neg(x);
      const T q = static_cast<T>(x / y);
      if constexpr (std::is_signed_v<T>)
        if (static_cast<T>(x % y) != T(0) && ((x < T(0)) != (y < T(0)))) return static_cast<T>(q - T(1));
      return q;
    }
  });
}

Array maximum(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kArith>(a, b, "maximum", runner, []<class T>(T x, T y) -> T { return nan_max(x, y); });
}

Array minimum(const Array& a, const Array& b, LoopRunner runner) {
  return binary<kArith>(a, b, "minimum", runner, []<class T>(T x, T y) -> T { return nan_min(x, y); });
}

namespace {

// out = f(x) in the compute type of a's element type, stored back in a's element type.
template <TypeMask Mask, class F>
Array unary(const Array& a, const char* name, LoopRunner runner, F f) {
  if (!in_mask(Mask, a.dtype())) fail("{}: element type {} is not supported", name, dtype_name(a.dtype()));
  const DType ct = compute_dtype(a.dtype());
  const Array x = a.dtype() == ct ? a : a.astype(ct);
  return visit_dtype<Mask | kHalfAsFloat>(a.dtype(), [&]<class T>() {
    Array out = Array::uninitialized(ct, a.shape());
    map_elements(x.data<T>(), out.mutable_data<T>(), a.size(), f, runner);
    return ct == a.dtype() ? out : out.astype(a.dtype());
  });
}

}  // namespace

Array clip(const Array& a, std::optional<double> lo, std::optional<double> hi, LoopRunner runner) {
  if (!in_mask(kNumericTypes, a.dtype())) fail("clip: element type {} is not supported", dtype_name(a.dtype()));
  if (!in_mask(kFloatTypes, a.dtype()) && ((lo && std::isnan(*lo)) || (hi && std::isnan(*hi))))
    fail("clip: a NaN bound for an array of {}", dtype_name(a.dtype()));
  const DType ct = compute_dtype(a.dtype());
  const Array x = a.dtype() == ct ? a : a.astype(ct);
  return visit_dtype<kNumericTypes | kHalfAsFloat>(a.dtype(), [&]<class T>() {
    // A bound in a's own element type (saturating; a half type rounds it), read as T.
    const auto bound = [&](std::optional<double> v, T open) {
      if (!v) return open;
      double b = *v;
      if constexpr (std::is_integral_v<T>)
        b = std::clamp(b, static_cast<double>(std::numeric_limits<T>::lowest()),
                       static_cast<double>(std::numeric_limits<T>::max()));
      return Array::scalar(b).astype(a.dtype()).template at<T>(0);
    };
    using L = std::numeric_limits<T>;
    const T l = bound(lo, L::has_infinity ? -L::infinity() : L::lowest());
    const T h = bound(hi, L::has_infinity ? L::infinity() : L::max());
    Array out = Array::uninitialized(ct, a.shape());
    map_elements(
        x.data<T>(), out.mutable_data<T>(), a.size(), [=](T v) { return clip_value(v, l, h); }, runner);
    return ct == a.dtype() ? out : out.astype(a.dtype());
  });
}

std::optional<int64_t> first_value_not_held(const Array& a, DType to) {
  if (!in_mask(kIntTypes | kBoolType, to)) fail("first_value_not_held: {} is no integer or bool type", dtype_name(to));
  if (a.dtype() == to || a.dtype() == DType::bool_) return std::nullopt;
  const Array& x = a.dtype() == DType::float16 || a.dtype() == DType::bfloat16 ? a.astype(DType::float32) : a;
  constexpr TypeMask wide = kIntTypes | type_bit(DType::float32) | type_bit(DType::float64);
  return visit_dtype<wide>(x.dtype(), [&]<class T>() -> std::optional<int64_t> {
    return visit_dtype<kIntTypes | kBoolType>(to, [&]<class U>() -> std::optional<int64_t> {
      const auto held = [](T v) {
        if constexpr (std::is_same_v<U, bool>) {
          return v == T(0) || v == T(1);
        } else if constexpr (std::is_floating_point_v<T>) {
          // The bounds as doubles: the lowest is a power of two (or 0), one past the highest too.
          constexpr double lo = static_cast<double>(std::numeric_limits<U>::min());
          constexpr double past = static_cast<double>(std::numeric_limits<U>::max() / 2 + 1) * 2.0;
          const double d = static_cast<double>(v);
          return d >= lo && d < past && std::trunc(d) == d;
        } else {
          return std::in_range<U>(v);
        }
      };
      const T* p = x.data<T>();
      for (int64_t i = 0; i < x.size(); ++i)
        if (!held(p[i])) return i;
      return std::nullopt;
    });
  });
}

Array round_half_even(const Array& a, LoopRunner runner) {
  return unary<kNumericTypes>(a, "round", runner, []<class T>(T v) { return vexa::round_half_even(v); });
}

Array round_half_away(const Array& a, LoopRunner runner) {
  return unary<kNumericTypes>(a, "round", runner, []<class T>(T v) { return vexa::round_half_away(v); });
}

Array sqrt(const Array& a, LoopRunner runner) {
  if (!in_mask(kFloatTypes, a.dtype())) return sqrt(a.astype(DType::float64), runner);
  return unary<kFloatTypes>(a, "sqrt", runner, []<class T>(T v) { return static_cast<T>(std::sqrt(v)); });
}

}  // namespace vexa
