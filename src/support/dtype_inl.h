// Inline part of dtype.h: conversions between storage types.
#pragma once

#include <cmath>
#include <limits>

namespace vexa {
namespace detail {

template <class T>
inline constexpr bool is_half_like_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;
template <class T>
inline constexpr bool is_int4_like_v = std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>;

// Widened value of any storage type: double for floats, int64/uint64 for integers.
template <class T>
inline auto widen(T x) {
  if constexpr (is_half_like_v<T>)
    return static_cast<double>(static_cast<float>(x));
  else if constexpr (is_int4_like_v<T>)
    return static_cast<int64_t>(static_cast<int>(x));
  else if constexpr (std::is_same_v<T, bool>)
    return static_cast<int64_t>(x ? 1 : 0);
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<double>(x);
  else if constexpr (std::is_signed_v<T>)
    return static_cast<int64_t>(x);
  else
    return static_cast<uint64_t>(x);
}

// Float to integer type I: NaN gives 0, out-of-range values saturate (no UB).
template <class I>
inline I float_to_int(double d) {
  if (std::isnan(d)) return I(0);
  using L = std::numeric_limits<I>;
  if (d <= static_cast<double>(L::lowest())) return L::lowest();
  if (d >= static_cast<double>(L::max())) return L::max();
  return static_cast<I>(d);
}

}  // namespace detail

template <class To, class From>
inline To cast_value(From x) {
  using namespace detail;
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, bool>) {
    if constexpr (std::is_floating_point_v<From> || is_half_like_v<From>)
      return widen(x) != 0.0;
    else
      return widen(x) != 0;
  } else if constexpr (is_half_like_v<To>) {
    if constexpr (std::is_same_v<From, double> && std::is_same_v<To, float16_t>) {
      return float16_t::from_bits(double_to_half_bits(x));  // one rounding, as numpy
    } else if constexpr (std::is_same_v<From, double>) {
      return To(static_cast<float>(x));  // bfloat16 from double goes through float
    } else {
      return To(static_cast<float>(widen(x)));
    }
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(widen(x));
  } else if constexpr (is_int4_like_v<To>) {
    // Wrap as integers do in numpy-style unsafe casts.
    if constexpr (std::is_floating_point_v<From> || is_half_like_v<From>)
      return To(static_cast<int>(float_to_int<int64_t>(widen(x))));
    else
      return To(static_cast<int>(widen(x)));
  } else {
    // To is a standard integer type.
    if constexpr (std::is_floating_point_v<From> || is_half_like_v<From>)
      return static_cast<To>(float_to_int<int64_t>(widen(x)));  // then wraps like numpy
    else
      return static_cast<To>(widen(x));  // modular, as numpy
  }
}

}  // namespace vexa
