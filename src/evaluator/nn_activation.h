// The activation the AVX2 kernels (Winograd, the packed product) apply to outputs on the way
// out, eight lanes at a time.
#pragma once

#include <immintrin.h>

namespace vexa::session::nn {

// kRelu: x > 0 ? x : alpha * x, and with alpha 0 as the Relu kernel computes it, x > 0 ? x : +0
// (never -0, NaN gives 0); kClip: min(max(x, lo), hi); kGelu: x / 2 * (1 + erf(x / sqrt 2));
// kHardSwish: x * max(0, min(1, x / 6 + 1 / 2)) in the HardSwish kernel's roundings.
struct Activation {
  enum Kind { kNone, kRelu, kClip, kGelu, kHardSwish } kind = kNone;
  float alpha = 0.0f, lo = 0.0f, hi = 0.0f;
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

// e^t for t <= 0, NaN for NaN: t = n ln2 + r with |r| <= ln2 / 2 (ln2 in two parts), e^r by
// a degree-7 polynomial, times 2^n. 0 below ln(2^-126), where e^t is at most a subnormal.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 t) {
  const __m256 lo = _mm256_set1_ps(-87.33654f);
  const __m256 under = _mm256_cmp_ps(t, lo, _CMP_LT_OQ);
  t = _mm256_max_ps(lo, t);                          // a NaN t stays
  const __m256 round = _mm256_set1_ps(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const __m256 k = _mm256_fmadd_ps(t, _mm256_set1_ps(1.44269504088896341f), round);
  const __m256 n = _mm256_sub_ps(k, round);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  // n + 127 in the exponent bits: 2^n for n in [-126, 0].
  const __m256i bits = _mm256_sub_epi32(_mm256_castps_si256(k), _mm256_set1_epi32(0x4B400000 - 127));
  const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(bits, 23)));
  return _mm256_blendv_ps(e, _mm256_setzero_ps(), under);
}

__attribute__((target("avx2,fma"))) inline __m256 activate(__m256 v, const Activation& a) {
  switch (a.kind) {
    case Activation::kRelu: {
      const __m256 pos = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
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
    default: return v;
  }
}

}  // namespace vexa::session::nn
