// float32 maths on eight lanes at once (GCC vector extensions): exp and erfc, accurate to a
// few units in the last place over the whole float range, for kernels that map large arrays.
// A caller compiles its loop for the wider instruction sets (target_clones) and these inline
// into it; map_f32x8 runs a lane function over an array, the tail padded.
#pragma once

#include <cstdint>
#include <cstring>

// The lanes pass by value only inside inlined code: no call crosses an ABI boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Loops over eight-lane values are built for AVX2 and for the baseline, the one the machine
// takes chosen at load time. clang clones no function templates and refuses eight-float
// values passed between the AVX2 clone and baseline helpers: there (and off x86-64) the loops
// are built for the baseline alone.
#if defined(__clang__) || !defined(__x86_64__)
#define VEXA_AVX2_CLONES
#else
#define VEXA_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

namespace vexa::vmath {

using f32x8 = float __attribute__((vector_size(32)));
using i32x8 = int32_t __attribute__((vector_size(32)));
using u32x8 = uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline f32x8 splat(float v) { return f32x8{} + v; }
[[gnu::always_inline]] inline f32x8 load_f32x8(const float* p) {
  f32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store_f32x8(float* p, f32x8 v) { std::memcpy(p, &v, sizeof v); }

// Lanes of a and b (8 + i for b) picked by constant indices, in either compiler's spelling.
#if defined(__clang__)
#define VEXA_SHUFFLE8(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VEXA_SHUFFLE8(a, b, ...) __builtin_shuffle(a, b, vexa::vmath::i32x8{__VA_ARGS__})
#endif

// Eight pixels of three channels: the planes' lanes into 24 interleaved values and back.
[[gnu::always_inline]] inline void interleave3(f32x8 x, f32x8 y, f32x8 z, float* dst) {
  store_f32x8(dst, VEXA_SHUFFLE8(VEXA_SHUFFLE8(x, y, 0, 8, 0, 1, 9, 0, 2, 10), z, 0, 1, 8, 3, 4, 9, 6, 7));
  store_f32x8(dst + 8, VEXA_SHUFFLE8(VEXA_SHUFFLE8(x, y, 0, 3, 11, 0, 4, 12, 0, 5), z, 10, 1, 2, 11, 4, 5, 12, 7));
  store_f32x8(dst + 16, VEXA_SHUFFLE8(VEXA_SHUFFLE8(x, y, 13, 0, 6, 14, 0, 7, 15, 0), z, 0, 13, 2, 3, 14, 5, 6, 15));
}
[[gnu::always_inline]] inline void deinterleave3(const float* src, f32x8& x, f32x8& y, f32x8& z) {
  const f32x8 i0 = load_f32x8(src), i1 = load_f32x8(src + 8), i2 = load_f32x8(src + 16);
  x = VEXA_SHUFFLE8(VEXA_SHUFFLE8(i0, i1, 0, 3, 6, 9, 12, 15, 0, 0), i2, 0, 1, 2, 3, 4, 5, 10, 13);
  y = VEXA_SHUFFLE8(VEXA_SHUFFLE8(i0, i1, 1, 4, 7, 10, 13, 0, 0, 0), i2, 0, 1, 2, 3, 4, 8, 11, 14);
  z = VEXA_SHUFFLE8(VEXA_SHUFFLE8(i0, i1, 2, 5, 8, 11, 14, 0, 0, 0), i2, 0, 1, 2, 3, 4, 9, 12, 15);
}

// Lanes of a and b interleaved in pairs, in quads, in halves (the steps of transpose8).
[[gnu::always_inline]] inline f32x8 lo_pairs(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 0, 8, 1, 9, 4, 12, 5, 13); }
[[gnu::always_inline]] inline f32x8 hi_pairs(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 2, 10, 3, 11, 6, 14, 7, 15); }
[[gnu::always_inline]] inline f32x8 lo_quads(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 0, 1, 8, 9, 4, 5, 12, 13); }
[[gnu::always_inline]] inline f32x8 hi_quads(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 2, 3, 10, 11, 6, 7, 14, 15); }
[[gnu::always_inline]] inline f32x8 lo_halves(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 0, 1, 2, 3, 8, 9, 10, 11); }
[[gnu::always_inline]] inline f32x8 hi_halves(f32x8 a, f32x8 b) { return VEXA_SHUFFLE8(a, b, 4, 5, 6, 7, 12, 13, 14, 15); }

// An 8 x 8 block of floats transposed in registers: rows of `src` (stride ss) to rows of
// `dst` (stride ds). Lanes only move, so any 4-byte values pass bit for bit.
[[gnu::always_inline]] inline void transpose8(const float* src, int64_t ss, float* dst, int64_t ds) {
  const f32x8 r0 = load_f32x8(src), r1 = load_f32x8(src + ss), r2 = load_f32x8(src + 2 * ss),
              r3 = load_f32x8(src + 3 * ss);
  const f32x8 r4 = load_f32x8(src + 4 * ss), r5 = load_f32x8(src + 5 * ss), r6 = load_f32x8(src + 6 * ss),
              r7 = load_f32x8(src + 7 * ss);
  const f32x8 t0 = lo_pairs(r0, r1), t1 = hi_pairs(r0, r1), t2 = lo_pairs(r2, r3), t3 = hi_pairs(r2, r3);
  const f32x8 t4 = lo_pairs(r4, r5), t5 = hi_pairs(r4, r5), t6 = lo_pairs(r6, r7), t7 = hi_pairs(r6, r7);
  const f32x8 u0 = lo_quads(t0, t2), u1 = hi_quads(t0, t2), u2 = lo_quads(t1, t3), u3 = hi_quads(t1, t3);
  const f32x8 u4 = lo_quads(t4, t6), u5 = hi_quads(t4, t6), u6 = lo_quads(t5, t7), u7 = hi_quads(t5, t7);
  store_f32x8(dst, lo_halves(u0, u4));
  store_f32x8(dst + ds, lo_halves(u1, u5));
  store_f32x8(dst + 2 * ds, lo_halves(u2, u6));
  store_f32x8(dst + 3 * ds, lo_halves(u3, u7));
  store_f32x8(dst + 4 * ds, hi_halves(u0, u4));
  store_f32x8(dst + 5 * ds, hi_halves(u1, u5));
  store_f32x8(dst + 6 * ds, hi_halves(u2, u6));
  store_f32x8(dst + 7 * ds, hi_halves(u3, u7));
}

// x clamped to [lo, hi]; NaN stays NaN.
[[gnu::always_inline]] inline f32x8 clamp(f32x8 x, float lo, float hi) {
  x = x < lo ? splat(lo) : x;
  return x > hi ? splat(hi) : x;
}

// e^(hi + lo), lo much smaller than hi, without the rounding of hi + lo: +inf above 88.73,
// 0 below -103.98 (subnormal results on the way), NaN for NaN. hi + lo = n ln2 + r with
// |r| <= ln2 / 2 (n ln2 taken from hi exactly, in two parts); e^r by a degree-7
// polynomial; 2^n applied in two halves so that neither factor leaves the normal range.
[[gnu::always_inline]] inline f32x8 exp_sum(f32x8 hi, f32x8 lo) {
  const f32x8 x = hi + lo, xc = clamp(x, -104.0f, 89.0f);
  const auto out = xc != x;  // only out of range (NaN compares unequal but stays NaN)
  hi = out ? xc : hi;
  lo = out ? f32x8{} : lo;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const f32x8 k = xc * 1.44269504088896341f + kRound;
  const f32x8 n = k - kRound;
  i32x8 ni;
  std::memcpy(&ni, &k, sizeof ni);
  ni -= 0x4B400000;  // the bits of kRound + n, less those of kRound
  const f32x8 r = ((hi - n * 0.693359375f) - n * -2.12194440e-4f) + lo;
  f32x8 p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  const i32x8 n1 = ni >> 1, n2 = ni - n1;
  const u32x8 b1 = (u32x8)(n1 + 127) << 23, b2 = (u32x8)(n2 + 127) << 23;
  f32x8 s1, s2;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  return p * s1 * s2;
}

// e^x.
[[gnu::always_inline]] inline f32x8 exp(f32x8 x) { return exp_sum(x, f32x8{}); }

// erfc(z) for z >= 0 (NaN for NaN): t e^(-z^2 + P(t)) with t = 1 / (1 + z/2), the Chebyshev
// fit of relative error below 1.2e-7; z^2 enters the exponential split in an exact head
// (z with 12 significant bits, squared) and a tail; 0 from z = 10 on, where the value lies
// below the float32 range.
[[gnu::always_inline]] inline f32x8 erfc_nonneg(f32x8 z) {
  const f32x8 t = 1.0f / (1.0f + 0.5f * z);
  f32x8 p = splat(0.17087277f);
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  u32x8 bits;
  std::memcpy(&bits, &z, sizeof bits);
  bits &= 0xFFFFF000u;
  f32x8 zh;
  std::memcpy(&zh, &bits, sizeof zh);
  const f32x8 zl = z - zh;
  const f32x8 r = t * exp_sum(-(zh * zh), p - zl * (z + zh));
  return z > 10.0f ? f32x8{} : r;
}

// out[i] = f(in[i]) lane-wise for i in [0, n); in and out may be the same array.
template <class F>
[[gnu::always_inline]] inline void map_f32x8(const float* in, float* out, int64_t n, F f) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    f32x8 v;
    std::memcpy(&v, in + i, sizeof v);
    v = f(v);
    std::memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    const size_t rest = static_cast<size_t>(n - i) * sizeof(float);
    f32x8 v = {};
    std::memcpy(&v, in + i, rest);
    v = f(v);
    std::memcpy(out + i, &v, rest);
  }
}

// round_half_even (support/scalar_ops.h) lane for lane, in the scalar form's operations (so
// the same bits, NaN and signed zeros included).
[[gnu::always_inline]] inline f32x8 round_half_even(f32x8 t) {
  const f32x8 two23 = f32x8{} + 8388608.0f;
  const i32x8 bits = __builtin_bit_cast(i32x8, t);
  const f32x8 a = __builtin_bit_cast(f32x8, bits & 0x7fffffff);
  const f32x8 r = a < two23 ? (a + two23) - two23 : a;
  return __builtin_bit_cast(f32x8, __builtin_bit_cast(i32x8, r) | (bits & static_cast<int32_t>(0x80000000u)));
}

}  // namespace vexa::vmath

#pragma GCC diagnostic pop
