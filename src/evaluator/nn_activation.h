// The activation the AVX2 kernels (Winograd, the packed product) apply to outputs on the way
// out, eight lanes at a time.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "evaluator/avx2_fma.h"

namespace vexa::session::nn {

// kRelu: x > 0 ? x : alpha * x, and with alpha 0 as the Relu kernel computes it, x <= 0 ? +0 : x
// (never -0; NaN stays NaN); kClip: min(max(x, lo), hi); kGelu: x / 2 * (1 + erf(x / sqrt 2));
// kHardSwish: x * max(0, min(1, x / 6 + 1 / 2)) in the HardSwish kernel's roundings; kSilu:
// x * sigmoid(x), the product of x and the Sigmoid kernel's vector value (sigmoid8);
// kHardSigmoid: max(0, min(1, alpha x + beta)) as the HardSigmoid kernel computes it
// (hard_sigmoid8); kTanh: tanh8's values (within 6 ulp of tanh).
struct Activation {
  enum Kind { kNone, kRelu, kClip, kGelu, kHardSwish, kSilu, kHardSigmoid, kTanh } kind = kNone;
  float alpha = 0.0f, lo = 0.0f, hi = 0.0f, beta = 0.0f;
};

// For callers that run only once has_avx2_fma() holds.
__attribute__((target("avx2,fma"))) inline __m256 erf8(__m256 x) {
  // A rational approximation on [-4, 4] (erf is +-1 in float beyond), within a few ulp.
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-4.0f)), _mm256_set1_ps(4.0f));
  const __m256 x2 = _mm256_mul_ps(x, x);
  __m256 p = _mm256_set1_ps(-2.72614225801306e-10f);
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(2.77068142495902e-08f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-2.10102402082508e-06f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-5.69250639462346e-05f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-7.34990630326855e-04f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-2.95459980854025e-03f));
  p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(-1.60960333262415e-02f));
  p = _mm256_mul_ps(p, x);
  __m256 q = _mm256_set1_ps(-1.45660718464996e-05f);
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-2.13374055278905e-04f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-1.68282697438203e-03f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-7.37332916720468e-03f));
  q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(-1.42647390514189e-02f));
  return _mm256_div_ps(p, q);
}

// The constants of exp_nonpositive: its lower bound, 1.5 * 2^23 (adding it rounds to an
// integer), log2(e), ln2 in two parts, the polynomial's coefficients from the highest.
struct ExpConstants {
  static constexpr float kLow = -87.33654f, kRound = 12582912.0f, kLog2e = 1.44269504088896341f;
  static constexpr float kLn2High = 0.693359375f, kLn2Low = -2.12194440e-4f;
  static constexpr float kPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                     4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
};

// e^t for t <= 0, NaN for NaN: t = n ln2 + r with |r| <= ln2 / 2 (ln2 in two parts), e^r by
// a degree-7 polynomial, times 2^n. 0 below ln(2^-126), where e^t is at most a subnormal.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 t) {
  using E = ExpConstants;
  const __m256 lo = _mm256_set1_ps(E::kLow);
  // Lanes below the bound are set to 0 at the end, whatever the steps between make of them
  // (they are not clamped first); a NaN t stays.
  const __m256 under = _mm256_cmp_ps(t, lo, _CMP_LT_OQ);
  const __m256 round = _mm256_set1_ps(E::kRound);
  const __m256 k = _mm256_fmadd_ps(t, _mm256_set1_ps(E::kLog2e), round);
  const __m256 n = _mm256_sub_ps(k, round);
  const __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(E::kLn2Low), _mm256_fnmadd_ps(n, _mm256_set1_ps(E::kLn2High), t));
  __m256 p = _mm256_set1_ps(E::kPoly[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(E::kPoly[i]));
  p = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  // n + 127 in the exponent bits: 2^n for n in [-126, 0].
  const __m256i bits = _mm256_sub_epi32(_mm256_castps_si256(k), _mm256_set1_epi32(0x4B400000 - 127));
  return _mm256_blendv_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(bits, 23))), _mm256_setzero_ps(),
                          under);
}

// 1 / (1 + e^-x) for x >= 0, e^x / (1 + e^x) below, from e^-|x|: the Sigmoid kernel's values.
__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp_nonpositive(_mm256_or_ps(v, _mm256_set1_ps(-0.0f)));  // e^-|x|
  const __m256 below = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_div_ps(_mm256_blendv_ps(one, e, below), _mm256_add_ps(one, e));
}

// tanh8's rational function: coefficients of P and Q from the highest (a least-squares fit of
// relative error on [0, kClamp], P(0) = Q(0) = 1).
struct TanhConstants {
  static constexpr float kClamp = 9.0f;
  static constexpr float kP[7] = {-8.48944192396485e-14f,
                                  5.27825907981061e-11f,
                                  -2.02259258230697e-08f,
                                  1.1154492312925868e-05f,
                                  3.1039745081216097e-03f,
                                  1.308402717113495e-01f,
                                  1.0f};
  static constexpr float kQ[4] = {2.546171599533409e-04f, 2.449525147676468e-02f, 4.641735255718231e-01f, 1.0f};
};

// tanh on eight lanes, within 6 ulp: x P(x^2) / Q(x^2) with x clamped to [-kClamp, kClamp].
// +-1 from 9 on and for infinities, NaN for NaN, -0 for -0.
__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
  using T = TanhConstants;
  // NaN stays: min and max return their second operand where one is NaN.
  const __m256 c = _mm256_set1_ps(T::kClamp);
  x = _mm256_max_ps(_mm256_set1_ps(-T::kClamp), _mm256_min_ps(c, x));
  const __m256 u = _mm256_mul_ps(x, x);
  __m256 p = _mm256_set1_ps(T::kP[0]), q = _mm256_set1_ps(T::kQ[0]);
  for (int i = 1; i < 7; ++i) p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(T::kP[i]));
  for (int i = 1; i < 4; ++i) q = _mm256_fmadd_ps(q, u, _mm256_set1_ps(T::kQ[i]));
  return _mm256_div_ps(_mm256_mul_ps(x, p), q);
}

// max(0, min(1, alpha x + beta)): the product rounded apart (never contracted into a fused
// multiply-add), then the sum, as the reference computes it; NaN gives 1.
__attribute__((target("avx2,fma"))) inline __m256 hard_sigmoid8(__m256 v, float alpha, float beta) {
  __m256 p = _mm256_mul_ps(_mm256_set1_ps(alpha), v);
  asm("" : "+x"(p));
  const __m256 t = _mm256_add_ps(p, _mm256_set1_ps(beta));
  return _mm256_max_ps(_mm256_min_ps(t, _mm256_set1_ps(1.0f)), _mm256_setzero_ps());
}

__attribute__((target("avx2,fma"))) inline __m256 activate(__m256 v, const Activation& a) {
  switch (a.kind) {
    case Activation::kRelu: {
      const __m256 pos = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NLE_UQ);  // above 0 or NaN
      if (a.alpha == 0.0f) return _mm256_and_ps(v, pos);
      return _mm256_blendv_ps(_mm256_mul_ps(v, _mm256_set1_ps(a.alpha)), v, pos);
    }
    case Activation::kClip: return _mm256_min_ps(_mm256_set1_ps(a.hi), _mm256_max_ps(_mm256_set1_ps(a.lo), v));
    case Activation::kGelu: {
      const __m256 h = _mm256_mul_ps(v, _mm256_set1_ps(0.5f));
      return _mm256_fmadd_ps(h, erf8(_mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f))), h);
    }
    case Activation::kHardSwish: {
      const __m256 t = _mm256_add_ps(_mm256_div_ps(v, _mm256_set1_ps(6.0f)), _mm256_set1_ps(0.5f));
      return _mm256_mul_ps(v, _mm256_max_ps(_mm256_min_ps(t, _mm256_set1_ps(1.0f)), _mm256_setzero_ps()));
    }
    case Activation::kSilu: return _mm256_mul_ps(v, sigmoid8(v));
    case Activation::kHardSigmoid: return hard_sigmoid8(v, a.alpha, a.beta);
    case Activation::kTanh: return tanh8(v);
    default: return v;
  }
}

// exp_nonpositive and sigmoid8 on sixteen lanes, in the same operations: the same values.
VEXA_AVX512F_FN inline __m512 exp_nonpositive16(__m512 t) {
  using E = ExpConstants;
  // The zero-masked form of the shift with every lane set: GCC's unmasked one reads an
  // undefined register it then warns about.
  const __mmask16 all = 0xffff;
  const __m512 lo = _mm512_set1_ps(E::kLow);
  const __mmask16 under = _mm512_cmp_ps_mask(t, lo, _CMP_LT_OQ);
  const __m512 round = _mm512_set1_ps(E::kRound);
  const __m512 k = _mm512_fmadd_ps(t, _mm512_set1_ps(E::kLog2e), round);
  const __m512 n = _mm512_sub_ps(k, round);
  const __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(E::kLn2Low), _mm512_fnmadd_ps(n, _mm512_set1_ps(E::kLn2High), t));
  __m512 p = _mm512_set1_ps(E::kPoly[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(E::kPoly[i]));
  p = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
  const __m512i bits = _mm512_sub_epi32(_mm512_castps_si512(k), _mm512_set1_epi32(0x4B400000 - 127));
  return _mm512_mask_blend_ps(under, _mm512_mul_ps(p, _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all, bits, 23))),
                              _mm512_setzero_ps());
}

VEXA_AVX512F_FN inline __m512 sigmoid16(__m512 v) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 minus = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)));
  const __m512 e = exp_nonpositive16(minus);  // e^-|x|
  const __mmask16 below = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_div_ps(_mm512_mask_blend_ps(below, one, e), _mm512_add_ps(one, e));
}

// tanh8 on sixteen lanes, in the same operations: the same values.
VEXA_AVX512F_FN inline __m512 tanh16(__m512 x) {
  using T = TanhConstants;
  // The zero-masked forms with every lane set (as in exp_nonpositive16).
  const __mmask16 all = 0xffff;
  const __m512 c = _mm512_set1_ps(T::kClamp);
  x = _mm512_maskz_max_ps(all, _mm512_set1_ps(-T::kClamp), _mm512_maskz_min_ps(all, c, x));
  const __m512 u = _mm512_mul_ps(x, x);
  __m512 p = _mm512_set1_ps(T::kP[0]), q = _mm512_set1_ps(T::kQ[0]);
  for (int i = 1; i < 7; ++i) p = _mm512_fmadd_ps(p, u, _mm512_set1_ps(T::kP[i]));
  for (int i = 1; i < 4; ++i) q = _mm512_fmadd_ps(q, u, _mm512_set1_ps(T::kQ[i]));
  return _mm512_div_ps(_mm512_mul_ps(x, p), q);
}

// tanh16 over n values in place.
VEXA_AVX512F_FN inline void tanh_span16(float* p, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(p + i, m, tanh16(_mm512_maskz_loadu_ps(m, p + i)));
  }
}

// y = sigmoid(x), or with `silu` x * sigmoid(x), over n values sixteen at a time; y may be x.
VEXA_AVX512F_FN inline void sigmoid_span16(const float* x, float* y, int64_t n, bool silu) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i), s = sigmoid16(v);
    _mm512_mask_storeu_ps(y + i, m, silu ? _mm512_mul_ps(v, s) : s);
  }
}

// op over n values in place, eight at a time (the last few in masked lanes).
template <class Op>
__attribute__((target("avx2,fma"))) inline void span_in_place(float* p, int64_t n, const Op& op) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(p + i, op(_mm256_loadu_ps(p + i)));
  if (i < n) {
    const __m256i mask =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(p + i, mask, op(_mm256_maskload_ps(p + i, mask)));
  }
}

// The activation of one kind on a vector, for span_in_place.
struct SiluOf {
  __attribute__((target("avx2,fma"))) __m256 operator()(__m256 v) const { return _mm256_mul_ps(v, sigmoid8(v)); }
};
struct ActivationOf {
  Activation a;
  __attribute__((target("avx2,fma"))) __m256 operator()(__m256 v) const { return activate(v, a); }
};

// The activation over n values in place; a SiLU and a Tanh sixteen at a time where the machine
// has AVX-512F. The kind is chosen once, outside the loop.
__attribute__((target("avx2,fma"))) inline void activate_span(float* p, int64_t n, const Activation& a) {
  if (a.kind == Activation::kNone) return;
  if (a.kind == Activation::kTanh && has_avx512f()) return tanh_span16(p, n);
  if (a.kind != Activation::kSilu) return span_in_place(p, n, ActivationOf{a});
  if (has_avx512f()) return sigmoid_span16(p, p, n, true);
  span_in_place(p, n, SiluOf{});
}

}  // namespace vexa::session::nn
