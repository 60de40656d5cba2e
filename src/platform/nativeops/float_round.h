// Scalar rounding of binary32/binary64 values to the narrower float formats, expressed
// again in the input's type: round to nearest, ties to even; NaN stays a quiet NaN with the
// payload bits the narrow format keeps, infinities stay, overflow gives infinity.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/vec_math.h"

namespace vexa::nativeops {

// A NaN of binary16 made from a binary32 NaN and widened back (quiet bit set, top ten
// payload bits kept).
inline uint32_t half_nan_bits(uint32_t x) {
  return (x & 0x80000000u) | 0x7F800000u | (((0x200u | ((x & 0x7FFFFFu) >> 13)) & 0x3FFu) << 13);
}

// x rounded to binary16, as a double; NaNs pass through the caller's own rule.
inline double round_to_half(double x) {
  const double a = std::fabs(x);
  if (!(a < 65520.0)) return std::copysign(HUGE_VAL, x);  // the midpoint to 65536 rounds up
  int e = 0;
  std::frexp(a, &e);                                  // a = m * 2^e, 0.5 <= m < 1
  const int step = (e - 1 < -14 ? -14 : e - 1) - 10;  // exponent of one unit in the last place
  return std::copysign(std::ldexp(std::nearbyint(std::ldexp(a, -step)), step), x);
}

inline float fp16_round(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu)) return std::bit_cast<float>(half_nan_bits(x));
  return static_cast<float>(round_to_half(f));
}

inline double fp16_round(double d) {
  if (std::isnan(d)) {
    const uint64_t x = std::bit_cast<uint64_t>(d);
    const auto hi =
        static_cast<uint32_t>((x >> 32) & 0x80000000u) | 0x7F800000u | static_cast<uint32_t>(((x >> 29) & 0x7FFFFFu));
    return static_cast<double>(std::bit_cast<float>(half_nan_bits(hi)));
  }
  return round_to_half(d);
}

// bfloat16: the top 16 bits of binary32, rounded; a NaN keeps its top bits, made quiet.
inline uint32_t bf16_round_bits(uint32_t x) {
  const bool nan = (x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu);
  const uint32_t rounded = (x + 0x7FFFu + ((x >> 16) & 1u)) & 0xFFFF0000u;
  return nan ? ((x & 0xFFFF0000u) | 0x00400000u) : rounded;
}

// TF32: binary32 with ten fraction bits (the low 13 bits dropped, rounded).
inline uint32_t tf32_round_bits(uint32_t x) {
  const bool nan = (x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu);
  const uint32_t rounded = (x + 0xFFFu + ((x >> 13) & 1u)) & 0xFFFFE000u;
  return nan ? ((x & 0xFFFFE000u) | 0x00400000u) : rounded;
}

inline float bf16_round(float f) { return std::bit_cast<float>(bf16_round_bits(std::bit_cast<uint32_t>(f))); }
inline float tf32_round(float f) { return std::bit_cast<float>(tf32_round_bits(std::bit_cast<uint32_t>(f))); }
// Wider inputs go through binary32 first, as the array conversions do.
inline double bf16_round(double d) { return bf16_round(static_cast<float>(d)); }
inline double tf32_round(double d) { return tf32_round(static_cast<float>(d)); }

// Eight float lanes (support/vec_math.h) for the kernels' loops.
using vmath::f32x8;
using vmath::i32x8;
using vmath::load_f32x8;
using vmath::store_f32x8;

}  // namespace vexa::nativeops
