// Sums of squared differences in a fixed order: sixteen double lanes, lane k taking in order
// the elements of the summed sequence whose position in it is k modulo 16, the lanes added
// in a fixed tree at the end. Each element's difference, square and sum are rounded apart
// (the code is built without fused multiply-add, the wider forms without contraction), so a sum is the same bits on
// every machine and vector width, and a sequence may be summed by runs from any position: the runs of one sequence (the
// samples of a stacked value, the planes of one channel) give the bits of the whole.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The lanes pass by value only inside inlined code: no call crosses an ABI boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vexa::squared_errors {

inline constexpr int64_t kLanes = 16;
using Lanes = std::array<double, kLanes>;

template <class A, class B>
inline void add_one_by_one(const A* u, const B* v, int64_t n, int64_t pos, Lanes& lanes) {
  for (int64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(u[i]) - static_cast<double>(v[i]);
    lanes[static_cast<size_t>((pos + i) % kLanes)] += d * d;
  }
}

// The register widths whole groups are summed at. Every width gives the same bits; one the
// machine lacks falls back to the next narrower.
enum class Width { sse2, avx2, avx512 };

#if defined(__x86_64__)
#if defined(__clang__)
#define VEXA_SQUARED_ERRORS_TARGET(isa) [[gnu::target(isa)]]
#else
// GCC would fuse a multiply and an add where the target has fused multiply-add.
#define VEXA_SQUARED_ERRORS_TARGET(isa) [[gnu::target(isa), gnu::optimize("fp-contract=off")]]
#endif

// The squares of four (eight) lanes from float pairs at x and y. (Functions of their own, not
// lambdas: clang gives a lambda no target of its caller.)
VEXA_SQUARED_ERRORS_TARGET("avx2")
inline __m256d squares4(const float* x, const float* y) {
  const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)), _mm256_cvtps_pd(_mm_loadu_ps(y)));
  return _mm256_mul_pd(d, d);
}
// (Converted under a full mask: the unmasked intrinsic's undefined source trips GCC's
// uninitialised-use warning.)
VEXA_SQUARED_ERRORS_TARGET("avx512f")
inline __m512d squares8(const float* x, const float* y) {
  const __m512d d =
      _mm512_sub_pd(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(x)), _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(y)));
  return _mm512_mul_pd(d, d);
}

// Four lanes a register: lanes 0-3, 4-7, 8-11 and 12-15.
VEXA_SQUARED_ERRORS_TARGET("avx2")
inline void add_groups_avx2(const float* u, const float* v, int64_t groups, Lanes& lanes) {
  double* l = lanes.data();
  __m256d a0 = _mm256_loadu_pd(l), a1 = _mm256_loadu_pd(l + 4), a2 = _mm256_loadu_pd(l + 8),
          a3 = _mm256_loadu_pd(l + 12);
  for (int64_t g = 0; g < groups; ++g, u += kLanes, v += kLanes) {
    a0 = _mm256_add_pd(a0, squares4(u, v));
    a1 = _mm256_add_pd(a1, squares4(u + 4, v + 4));
    a2 = _mm256_add_pd(a2, squares4(u + 8, v + 8));
    a3 = _mm256_add_pd(a3, squares4(u + 12, v + 12));
  }
  _mm256_storeu_pd(l, a0), _mm256_storeu_pd(l + 4, a1), _mm256_storeu_pd(l + 8, a2), _mm256_storeu_pd(l + 12, a3);
}

// Eight lanes a register: lanes 0-7 and 8-15.
VEXA_SQUARED_ERRORS_TARGET("avx512f")
inline void add_groups_avx512(const float* u, const float* v, int64_t groups, Lanes& lanes) {
  double* l = lanes.data();
  __m512d a0 = _mm512_loadu_pd(l), a1 = _mm512_loadu_pd(l + 8);
  for (int64_t g = 0; g < groups; ++g, u += kLanes, v += kLanes) {
    a0 = _mm512_add_pd(a0, squares8(u, v));
    a1 = _mm512_add_pd(a1, squares8(u + 8, v + 8));
  }
  _mm512_storeu_pd(l, a0), _mm512_storeu_pd(l + 8, a1);
}

// acc[k] += (u[k] - v[k])^2 for k < n: one element of each of n sequences, each at the lane
// its position takes (the element-wise step of a channels-last walk).
VEXA_SQUARED_ERRORS_TARGET("avx2")
inline int64_t add_across_avx2(const float* u, const float* v, int64_t n, double* acc) {
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(u + k)), _mm256_cvtps_pd(_mm_loadu_ps(v + k)));
    _mm256_storeu_pd(acc + k, _mm256_add_pd(_mm256_loadu_pd(acc + k), _mm256_mul_pd(d, d)));
  }
  return k;
}
VEXA_SQUARED_ERRORS_TARGET("avx512f")
inline int64_t add_across_avx512(const float* u, const float* v, int64_t n, double* acc) {
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d d = _mm512_sub_pd(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(u + k)),
                                    _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(v + k)));
    _mm512_storeu_pd(acc + k, _mm512_add_pd(_mm512_loadu_pd(acc + k), _mm512_mul_pd(d, d)));
  }
  return k;
}
#undef VEXA_SQUARED_ERRORS_TARGET
#endif

// Whole groups of sixteen float32 pairs from lane 0 on, at `width` where the machine has it:
// on x86-64 at least two lanes a register (the width every such machine has), the registers
// held apart.
inline void add_groups(const float* u, const float* v, int64_t groups, Lanes& lanes, Width width = Width::sse2) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
  if (width == Width::avx512 && avx512) return add_groups_avx512(u, v, groups, lanes);
  if (width != Width::sse2 && avx2) return add_groups_avx2(u, v, groups, lanes);
  // Two lanes' squares from two float pairs each of the four (lo) or their upper pairs (hi).
  const auto lo = [](__m128 x, __m128 y) {
    const __m128d d = _mm_sub_pd(_mm_cvtps_pd(x), _mm_cvtps_pd(y));
    return _mm_mul_pd(d, d);
  };
  const auto hi = [&](__m128 x, __m128 y) { return lo(_mm_movehl_ps(x, x), _mm_movehl_ps(y, y)); };
  double* l = lanes.data();
  __m128d a0 = _mm_loadu_pd(l), a1 = _mm_loadu_pd(l + 2), a2 = _mm_loadu_pd(l + 4), a3 = _mm_loadu_pd(l + 6);
  __m128d a4 = _mm_loadu_pd(l + 8), a5 = _mm_loadu_pd(l + 10), a6 = _mm_loadu_pd(l + 12), a7 = _mm_loadu_pd(l + 14);
  for (int64_t g = 0; g < groups; ++g, u += kLanes, v += kLanes) {
    const __m128 x0 = _mm_loadu_ps(u), y0 = _mm_loadu_ps(v), x1 = _mm_loadu_ps(u + 4), y1 = _mm_loadu_ps(v + 4);
    const __m128 x2 = _mm_loadu_ps(u + 8), y2 = _mm_loadu_ps(v + 8), x3 = _mm_loadu_ps(u + 12),
                 y3 = _mm_loadu_ps(v + 12);
    a0 = _mm_add_pd(a0, lo(x0, y0));
    a1 = _mm_add_pd(a1, hi(x0, y0));
    a2 = _mm_add_pd(a2, lo(x1, y1));
    a3 = _mm_add_pd(a3, hi(x1, y1));
    a4 = _mm_add_pd(a4, lo(x2, y2));
    a5 = _mm_add_pd(a5, hi(x2, y2));
    a6 = _mm_add_pd(a6, lo(x3, y3));
    a7 = _mm_add_pd(a7, hi(x3, y3));
  }
  _mm_storeu_pd(l, a0), _mm_storeu_pd(l + 2, a1), _mm_storeu_pd(l + 4, a2), _mm_storeu_pd(l + 6, a3);
  _mm_storeu_pd(l + 8, a4), _mm_storeu_pd(l + 10, a5), _mm_storeu_pd(l + 12, a6), _mm_storeu_pd(l + 14, a7);
#else
  for (int64_t g = 0; g < groups; ++g) add_one_by_one(u + g * kLanes, v + g * kLanes, kLanes, 0, lanes);
#endif
}

// Adds the squared differences of the run u[0, n) - v[0, n), which starts at position `pos`
// of its sequence, to the sequence's lanes (whole groups at `width`: the same bits).
template <class A, class B>
inline void add(const A* u, const B* v, int64_t n, int64_t pos, Lanes& lanes, Width width = Width::sse2) {
  if constexpr (std::is_same_v<A, float> && std::is_same_v<B, float>) {
    const int64_t head = std::min(n, (kLanes - pos % kLanes) % kLanes);
    add_one_by_one(u, v, head, pos, lanes);
    const int64_t groups = (n - head) / kLanes;
    add_groups(u + head, v + head, groups, lanes, width);
    const int64_t done = head + groups * kLanes;
    add_one_by_one(u + done, v + done, n - done, pos + done, lanes);
  } else {
    add_one_by_one(u, v, n, pos, lanes);
  }
}

// acc[k] += (u[k] - v[k])^2 for k < n, each in its own rounding steps (the squared_errors::add
// of one element to each of n sequences), at `width` where the machine has it: the same bits.
inline void add_across(const float* u, const float* v, int64_t n, double* acc, Width width = Width::sse2) {
  int64_t k = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
  if (width == Width::avx512 && avx512)
    k = add_across_avx512(u, v, n, acc);
  else if (width != Width::sse2 && avx2)
    k = add_across_avx2(u, v, n, acc);
#endif
  for (; k < n; ++k) {
    const double d = static_cast<double>(u[k]) - static_cast<double>(v[k]);
    acc[k] += d * d;
  }
}

// The lanes' sum: pairs, then quads, then halves.
inline double total(const Lanes& lanes) {
  double pairs[kLanes / 2];
  for (size_t k = 0; k < kLanes / 2; ++k) pairs[k] = lanes[2 * k] + lanes[2 * k + 1];
  const double quads[4] = {pairs[0] + pairs[1], pairs[2] + pairs[3], pairs[4] + pairs[5], pairs[6] + pairs[7]};
  return (quads[0] + quads[1]) + (quads[2] + quads[3]);
}

}  // namespace vexa::squared_errors

#pragma GCC diagnostic pop
