// Element functions shared by the array maths, the evaluator's kernels, the folds and the
// quantiser, so that every one of them computes an element alike: integer arithmetic that
// wraps as two's complement (numpy's) instead of overflowing, NaN-propagating maximum and
// minimum, the two roundings and clipping.
#pragma once

#include <cmath>
#include <type_traits>

namespace vexa {

// a + b, a - b, a * b, -a; integers wrap instead of overflowing.
template <class T>
inline T wrap_add(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}
template <class T>
inline T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}
template <class T>
inline T wrap_mul(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    // Promote below int width through unsigned so the product cannot overflow a signed int.
    using P = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
    return static_cast<T>(static_cast<U>(static_cast<P>(static_cast<U>(a)) * static_cast<P>(static_cast<U>(b))));
  } else {
    return a * b;
  }
}
template <class T>
inline T wrap_neg(T a) {
  return wrap_sub(T(0), a);
}

template <class T>
inline bool is_nan_value(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::isnan(v);
  else
    return false;
}

// numpy's maximum and minimum: a NaN operand wins.
template <class T>
inline T nan_max(T a, T b) {
  return is_nan_value(a) || a >= b ? a : b;
}
template <class T>
inline T nan_min(T a, T b) {
  return is_nan_value(a) || a <= b ? a : b;
}

// Round half to even (numpy's round and rint) in the default rounding mode: the one rounding
// of the system. Equal to nearbyint (signed zeros and quiet NaN payloads included) in a form
// that vectorises; integers are integral already.
template <class T>
inline T round_half_even(T v) {
  if constexpr (std::is_same_v<T, float>) {
    constexpr float kTwo23 = 8388608.0f;
    const float a = std::fabs(v);
    return std::copysign(a < kTwo23 ? (a + kTwo23) - kTwo23 : a, v);
  } else if constexpr (std::is_same_v<T, double>) {
    constexpr double kTwo52 = 4503599627370496.0;
    const double a = std::fabs(v);
    return std::copysign(a < kTwo52 ? (a + kTwo52) - kTwo52 : a, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::nearbyint(v);
  } else {
    return v;
  }
}
// Round half away from zero (C's round).
template <class T>
inline T round_half_away(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::round(v);
  else
    return v;
}

// numpy's clip: min(max(v, lo), hi), so a NaN v stays NaN and lo > hi gives hi.
template <class T>
inline T clip_value(T v, T lo, T hi) {
  const T m = v < lo ? lo : v;
  return hi < m ? hi : m;
}

}  // namespace vexa
