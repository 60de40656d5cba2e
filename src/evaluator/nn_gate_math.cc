/*
 * Applies tanh and sigmoid in place to arrays of floats, in eight lanes with AVX2 or sixteen with
 * AVX-512F, picked at run time on each call. Tanh is built on expm1 with no fused steps; sigmoid
 * is built on an exp computed in double with fused steps and a shared table of powers of two.
 * Every lane takes the same path: all cases are computed, then masks pick one, so the order of the
 * picks matters. Both widths perform the same operations in the same order, so a change to a step,
 * constant or threshold in one must be made in the other. Tails shorter than a vector go through
 * the same lane functions, with zeros in the spare lanes.
 */
#include "evaluator/nn_gate_math.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <limits>

#include "evaluator/avx2_fma.h"

// AVX2 without FMA: no multiply and add of these steps may be fused into one rounding.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace vexa::session::nn {

namespace {

__m256 splat(float v) { return _mm256_set1_ps(v); }
__m256i splat_i(int32_t v) { return _mm256_set1_epi32(v); }
__m256 as_float(__m256i v) { return _mm256_castsi256_ps(v); }
__m256i as_int(__m256 v) { return _mm256_castps_si256(v); }
// Unsigned a > b on 32-bit lanes below 2^31.
__m256i greater(__m256i a, int32_t b) { return _mm256_cmpgt_epi32(a, splat_i(b)); }
// The blend takes its second source where the mask's sign bit is set, hence `no` before `yes`.
// Comparison masks have all bits set, so integer ones work here too once cast.
__m256 pick(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }
__m256 pick(__m256i mask, __m256 yes, __m256 no) { return pick(as_float(mask), yes, no); }

// exp(x) - 1 on lanes of x in (-2, 44) (what tanh asks of it), in the reduction and
// reconstruction steps of the C library's expm1f.
__m256 expm1_lanes(__m256 x) {
  // The bits of |x|. For non-negative floats the integer order of the bits is the order of the
  // values, so the thresholds below are integer comparisons.
  const __m256i hx = _mm256_and_si256(as_int(x), splat_i(0x7fffffff));
  const __m256 negative = _mm256_cmp_ps(x, splat(0.0f), _CMP_LT_OQ);
  // Argument reduction x = k ln2 + (hi - lo), for |x| above 0.5 ln2.
  const __m256i reduced = greater(hx, 0x3eb17218);
  const __m256i near = _mm256_andnot_si256(greater(hx, 0x3F851591), reduced);  // |x| < 1.5 ln2: k = +-1
  // ln2 in two parts: the high one ends in zero bits, so its product with the small k of this
  // range is exact, and the low one supplies what is left.
  const __m256 ln2_hi = splat(6.9313812256e-01f), ln2_lo = splat(9.0580006145e-06f);
  // Adding 0.5 with the sign of x before truncating rounds x / ln2 to the nearest integer. For x =
  // 2: 2.885 + 0.5 = 3.385 gives k = 3, leaving 2 - 3 ln2 = -0.079.
  const __m256i k_far = _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(splat(1.4426950216e+00f), x), pick(negative, splat(-0.5f), splat(0.5f))));
  const __m256 t_far = _mm256_cvtepi32_ps(k_far);
  const __m256 hi_far = _mm256_sub_ps(x, _mm256_mul_ps(t_far, ln2_hi)), lo_far = _mm256_mul_ps(t_far, ln2_lo);
  // With k = +-1 the high part is simply added or subtracted, with no product.
  const __m256 hi_near = pick(negative, _mm256_add_ps(x, ln2_hi), _mm256_sub_ps(x, ln2_hi));
  const __m256 lo_near = pick(negative, _mm256_sub_ps(splat(0.0f), ln2_lo), ln2_lo);
  const __m256i k_near = _mm256_blendv_epi8(splat_i(1), splat_i(-1), as_int(negative));
  const __m256 hi = pick(near, hi_near, hi_far), lo = pick(near, lo_near, lo_far);
  // k chooses the reconstruction at the end, so unreduced lanes must hold exactly 0 whatever k_far
  // came to.
  const __m256i k = _mm256_and_si256(_mm256_blendv_epi8(k_far, k_near, near), reduced);  // 0 where not reduced
  const __m256 xr_reduced = _mm256_sub_ps(hi, lo);
  const __m256 xr = pick(reduced, xr_reduced, x);
  // What rounding hi - lo to a float lost. It is carried into e2 below, and is zero where x was
  // not reduced.
  const __m256 c = _mm256_and_ps(as_float(reduced), _mm256_sub_ps(_mm256_sub_ps(hi, xr_reduced), lo));
  // The rational approximation on the reduced argument.
  const __m256 one = splat(1.0f);
  // hfx is xr / 2 and hxs is xr^2 / 2, the variable of the polynomial r1.
  const __m256 hfx = _mm256_mul_ps(splat(0.5f), xr), hxs = _mm256_mul_ps(xr, hfx);
  // Horner's scheme from the highest power down. Each product and each sum rounds separately;
  // fusing them would change the last bits.
  __m256 r1 = _mm256_add_ps(splat(4.0082177293e-06f), _mm256_mul_ps(hxs, splat(-2.0109921195e-07f)));
  r1 = _mm256_add_ps(splat(-7.9365076090e-05f), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(splat(1.5873016091e-03f), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(splat(-3.3333335072e-02f), _mm256_mul_ps(hxs, r1));
  r1 = _mm256_add_ps(one, _mm256_mul_ps(hxs, r1));
  const __m256 t = _mm256_sub_ps(splat(3.0f), _mm256_mul_ps(r1, hfx));
  const __m256 e =
      _mm256_mul_ps(hxs, _mm256_div_ps(_mm256_sub_ps(r1, t), _mm256_sub_ps(splat(6.0f), _mm256_mul_ps(xr, t))));
  // Reconstruction, by k.
  const __m256 res_k0 = _mm256_sub_ps(xr, _mm256_sub_ps(_mm256_mul_ps(xr, e), hxs));
  // The correction with c folded in, such that expm1(xr) is about xr - e2. The cases with k other
  // than 0 scale this by 2^k and take off 1, and differ only in how they group the terms to limit
  // rounding.
  const __m256 e2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(xr, _mm256_sub_ps(e, c)), c), hxs);
  const __m256 res_km1 = _mm256_sub_ps(_mm256_mul_ps(splat(0.5f), _mm256_sub_ps(xr, e2)), splat(0.5f));
  // Both forms equal 1 + 2 (xr - e2). Below -0.25 the sum would nearly cancel, so xr + 0.5 is
  // formed first: x = 0.4 has k = 1 and xr = -0.293, and takes this form.
  const __m256 res_k1 = pick(_mm256_cmp_ps(xr, splat(-0.25f), _CMP_LT_OQ),
                             _mm256_mul_ps(splat(-2.0f), _mm256_sub_ps(e2, _mm256_add_ps(xr, splat(0.5f)))),
                             _mm256_add_ps(one, _mm256_mul_ps(splat(2.0f), _mm256_sub_ps(xr, e2))));
  // 2^k, made by adding k to the exponent field of 1.0: k = 3 gives 0x41000000, which is 8. Inputs
  // below 44 keep k at 63 or less, far from overflowing the field.
  const __m256 twopk = as_float(_mm256_add_epi32(splat_i(0x3f800000), _mm256_slli_epi32(k, 23)));
  const __m256 res_far = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(one, _mm256_sub_ps(e2, xr)), twopk), one);
  // 1 - 2^-k by integer subtraction from the bits of 1.0: k = 3 gives 0x3f600000, which is 0.875.
  // Multiplied by 2^k, it already contains the final -1. A negative k, read as a huge shift count,
  // shifts to zero, and its lane is replaced below.
  const __m256 t_lt23 = as_float(_mm256_sub_epi32(splat_i(0x3f800000), _mm256_srlv_epi32(splat_i(0x1000000), k)));
  const __m256 res_lt23 = _mm256_mul_ps(_mm256_sub_ps(t_lt23, _mm256_sub_ps(e2, xr)), twopk);
  // 2^-k, from the exponent 127 - k. For k of 23 and more it is too small beside 1 to be taken off
  // directly as above, so it is first joined to the small terms.
  const __m256 t_ge23 = as_float(_mm256_slli_epi32(_mm256_sub_epi32(splat_i(0x7f), k), 23));
  const __m256 res_ge23 = _mm256_mul_ps(_mm256_add_ps(_mm256_sub_ps(xr, _mm256_add_ps(e2, t_ge23)), one), twopk);
  // Later picks override earlier ones. This one is right only for k from 2 to 56; lanes with k of
  // 0, 1 or -1 hold a provisional value until their own picks.
  __m256 r = pick(greater(k, 22), res_ge23, res_lt23);
  // The second comparison reads k < -1, so k = -1 is left to its own case.
  r = pick(_mm256_or_si256(greater(k, 56), _mm256_cmpgt_epi32(splat_i(-1), k)), res_far, r);
  r = pick(_mm256_cmpeq_epi32(k, splat_i(1)), res_k1, r);
  r = pick(_mm256_cmpeq_epi32(k, splat_i(-1)), res_km1, r);
  r = pick(_mm256_cmpeq_epi32(k, splat_i(0)), res_k0, r);
  // |x| below 2^-25: x itself.
  return pick(_mm256_cmpgt_epi32(splat_i(0x33000000), hx), x, r);
}

__m256 tanh_lanes(__m256 x) {
  const __m256i jx = as_int(x), ix = _mm256_and_si256(jx, splat_i(0x7fffffff));
  const __m256 ax = as_float(ix), sign = as_float(_mm256_and_si256(jx, splat_i(int32_t(0x80000000u))));
  const __m256 one = splat(1.0f), two = splat(2.0f);
  // |x| in [1, 22): 1 - 2 / (expm1(2|x|) + 2); below 1: -expm1(-2|x|) / (expm1(-2|x|) + 2).
  const __m256i big = greater(ix, 0x3f7fffff);
  const __m256 two_ax = _mm256_mul_ps(two, ax);
  // One call serves both cases, with the argument's sign chosen per lane. Lanes from 22 on,
  // infinities and NaN break the range expm1_lanes expects; their results are meaningless here and
  // are replaced by the picks below.
  const __m256 t = expm1_lanes(pick(big, two_ax, _mm256_sub_ps(splat(0.0f), two_ax)));
  const __m256 t2 = _mm256_add_ps(t, two);
  const __m256 z =
      pick(big, _mm256_sub_ps(one, _mm256_div_ps(two, t2)), _mm256_div_ps(_mm256_sub_ps(splat(0.0f), t), t2));
  __m256 r = _mm256_xor_ps(z, sign);
  // From 22 on (infinity included): +-1; NaN stays NaN; below 2^-55: x (1 + x).
  r = pick(greater(ix, 0x41afffff), _mm256_or_ps(one, sign), r);
  // Must follow the pick for large values: the bits of a NaN also exceed that threshold, and it
  // would otherwise come out as +-1.
  r = pick(greater(ix, 0x7f800000), _mm256_add_ps(x, x), r);
  r = pick(_mm256_cmpgt_epi32(splat_i(0x24000000), ix), _mm256_mul_ps(x, _mm256_add_ps(one, x)), r);
  return r;
}

// f over v in vectors of 8, the tail through a padded vector.
template <class F>
void rows(float* v, int64_t n, F f) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, f(_mm256_loadu_ps(v + i)));
  if (i < n) {
    // The copy keeps loads and stores within v's n floats. The results of the zero padding are
    // dropped, and n = 0 touches nothing.
    float tail[8] = {};
    for (int64_t j = i; j < n; ++j) tail[j - i] = v[j];
    _mm256_storeu_ps(tail, f(_mm256_loadu_ps(tail)));
    for (int64_t j = i; j < n; ++j) v[j] = tail[j - i];
  }
}

}  // namespace

static void tanh_rows8(float* v, int64_t n) { rows(v, n, tanh_lanes); }

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The same steps on sixteen lanes, no multiply and add fused either (the instructions that
// could fuse them are there: contraction is turned off).
VEXA_AVX512F_BEGIN
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

using M = __mmask16;
// The zero-masked forms with every lane set stand for the unmasked ones below: GCC's unmasked
// ones read an undefined register it then warns about.
constexpr M kAll = 0xffff;
__m512 splat16(float v) { return _mm512_set1_ps(v); }
__m512i splat16i(int32_t v) { return _mm512_set1_epi32(v); }
__m512 as_float16(__m512i v) { return _mm512_castsi512_ps(v); }
__m512i as_int16(__m512 v) { return _mm512_castps_si512(v); }
M greater16(__m512i a, int32_t b) { return _mm512_cmpgt_epi32_mask(a, splat16i(b)); }
// Bit i of the mask governs lane i; the intrinsic takes the value for clear bits first.
__m512 pick16(M mask, __m512 yes, __m512 no) { return _mm512_mask_blend_ps(mask, no, yes); }
__m512i pick16i(M mask, __m512i yes, __m512i no) { return _mm512_mask_blend_epi32(mask, no, yes); }

// The steps of expm1_lanes one for one, with the same input range; the reasons for each are given
// there. Only the masks differ, being one bit per lane instead of a full lane.
__m512 expm1_lanes16(__m512 x) {
  const __m512i hx = _mm512_and_si512(as_int16(x), splat16i(0x7fffffff));
  const M negative = _mm512_cmp_ps_mask(x, splat16(0.0f), _CMP_LT_OQ);
  const M reduced = greater16(hx, 0x3eb17218);
  // The complement is computed as an int, so the cast brings the result back to sixteen bits.
  const M near = static_cast<M>(~greater16(hx, 0x3F851591) & reduced);
  const __m512 ln2_hi = splat16(6.9313812256e-01f), ln2_lo = splat16(9.0580006145e-06f);
  const __m512i k_far = _mm512_maskz_cvttps_epi32(kAll, _mm512_add_ps(_mm512_mul_ps(splat16(1.4426950216e+00f), x),
                                                                      pick16(negative, splat16(-0.5f), splat16(0.5f))));
  const __m512 t_far = _mm512_maskz_cvtepi32_ps(kAll, k_far);
  const __m512 hi_far = _mm512_sub_ps(x, _mm512_mul_ps(t_far, ln2_hi)), lo_far = _mm512_mul_ps(t_far, ln2_lo);
  const __m512 hi_near = pick16(negative, _mm512_add_ps(x, ln2_hi), _mm512_sub_ps(x, ln2_hi));
  const __m512 lo_near = pick16(negative, _mm512_sub_ps(splat16(0.0f), ln2_lo), ln2_lo);
  const __m512i k_near = pick16i(negative, splat16i(-1), splat16i(1));
  const __m512 hi = pick16(near, hi_near, hi_far), lo = pick16(near, lo_near, lo_far);
  // Zeroes k in unreduced lanes, as the AND does in the eight-lane form.
  const __m512i k = _mm512_maskz_mov_epi32(reduced, pick16i(near, k_near, k_far));
  const __m512 xr_reduced = _mm512_sub_ps(hi, lo);
  const __m512 xr = pick16(reduced, xr_reduced, x);
  const __m512 c = _mm512_maskz_mov_ps(reduced, _mm512_sub_ps(_mm512_sub_ps(hi, xr_reduced), lo));
  const __m512 one = splat16(1.0f);
  const __m512 hfx = _mm512_mul_ps(splat16(0.5f), xr), hxs = _mm512_mul_ps(xr, hfx);
  __m512 r1 = _mm512_add_ps(splat16(4.0082177293e-06f), _mm512_mul_ps(hxs, splat16(-2.0109921195e-07f)));
  r1 = _mm512_add_ps(splat16(-7.9365076090e-05f), _mm512_mul_ps(hxs, r1));
  r1 = _mm512_add_ps(splat16(1.5873016091e-03f), _mm512_mul_ps(hxs, r1));
  r1 = _mm512_add_ps(splat16(-3.3333335072e-02f), _mm512_mul_ps(hxs, r1));
  r1 = _mm512_add_ps(one, _mm512_mul_ps(hxs, r1));
  const __m512 t = _mm512_sub_ps(splat16(3.0f), _mm512_mul_ps(r1, hfx));
  const __m512 e =
      _mm512_mul_ps(hxs, _mm512_div_ps(_mm512_sub_ps(r1, t), _mm512_sub_ps(splat16(6.0f), _mm512_mul_ps(xr, t))));
  const __m512 res_k0 = _mm512_sub_ps(xr, _mm512_sub_ps(_mm512_mul_ps(xr, e), hxs));
  const __m512 e2 = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(xr, _mm512_sub_ps(e, c)), c), hxs);
  const __m512 res_km1 = _mm512_sub_ps(_mm512_mul_ps(splat16(0.5f), _mm512_sub_ps(xr, e2)), splat16(0.5f));
  const __m512 res_k1 = pick16(_mm512_cmp_ps_mask(xr, splat16(-0.25f), _CMP_LT_OQ),
                               _mm512_mul_ps(splat16(-2.0f), _mm512_sub_ps(e2, _mm512_add_ps(xr, splat16(0.5f)))),
                               _mm512_add_ps(one, _mm512_mul_ps(splat16(2.0f), _mm512_sub_ps(xr, e2))));
  const __m512 twopk = as_float16(_mm512_add_epi32(splat16i(0x3f800000), _mm512_maskz_slli_epi32(kAll, k, 23)));
  const __m512 res_far = _mm512_sub_ps(_mm512_mul_ps(_mm512_sub_ps(one, _mm512_sub_ps(e2, xr)), twopk), one);
  // Shift counts of 32 and more, negative k included, give zero here too.
  const __m512 t_lt23 =
      as_float16(_mm512_sub_epi32(splat16i(0x3f800000), _mm512_maskz_srlv_epi32(kAll, splat16i(0x1000000), k)));
  const __m512 res_lt23 = _mm512_mul_ps(_mm512_sub_ps(t_lt23, _mm512_sub_ps(e2, xr)), twopk);
  const __m512 t_ge23 = as_float16(_mm512_maskz_slli_epi32(kAll, _mm512_sub_epi32(splat16i(0x7f), k), 23));
  const __m512 res_ge23 = _mm512_mul_ps(_mm512_add_ps(_mm512_sub_ps(xr, _mm512_add_ps(e2, t_ge23)), one), twopk);
  __m512 r = pick16(greater16(k, 22), res_ge23, res_lt23);
  r = pick16(static_cast<M>(greater16(k, 56) | _mm512_cmpgt_epi32_mask(splat16i(-1), k)), res_far, r);
  r = pick16(_mm512_cmpeq_epi32_mask(k, splat16i(1)), res_k1, r);
  r = pick16(_mm512_cmpeq_epi32_mask(k, splat16i(-1)), res_km1, r);
  r = pick16(_mm512_cmpeq_epi32_mask(k, splat16i(0)), res_k0, r);
  return pick16(_mm512_cmpgt_epi32_mask(splat16i(0x33000000), hx), x, r);
}

// Mirrors tanh_lanes, including the order of the last three picks.
__m512 tanh_lanes16(__m512 x) {
  const __m512i jx = as_int16(x), ix = _mm512_and_si512(jx, splat16i(0x7fffffff));
  const __m512 ax = as_float16(ix), sign = as_float16(_mm512_and_si512(jx, splat16i(int32_t(0x80000000u))));
  const __m512 one = splat16(1.0f), two = splat16(2.0f);
  const M big = greater16(ix, 0x3f7fffff);
  const __m512 two_ax = _mm512_mul_ps(two, ax);
  const __m512 t = expm1_lanes16(pick16(big, two_ax, _mm512_sub_ps(splat16(0.0f), two_ax)));
  const __m512 t2 = _mm512_add_ps(t, two);
  const __m512 z =
      pick16(big, _mm512_sub_ps(one, _mm512_div_ps(two, t2)), _mm512_div_ps(_mm512_sub_ps(splat16(0.0f), t), t2));
  // The bitwise steps go through integers because the float forms of 512-bit XOR and OR need
  // AVX-512DQ, beyond the AVX-512F enabled here.
  __m512 r = as_float16(_mm512_xor_si512(as_int16(z), as_int16(sign)));
  r = pick16(greater16(ix, 0x41afffff), as_float16(_mm512_or_si512(as_int16(one), as_int16(sign))), r);
  r = pick16(greater16(ix, 0x7f800000), _mm512_add_ps(x, x), r);
  r = pick16(_mm512_cmpgt_epi32_mask(splat16i(0x24000000), ix), _mm512_mul_ps(x, _mm512_add_ps(one, x)), r);
  return r;
}

}  // namespace

// f over v sixteen lanes at a time, the tail in masked lanes (the others read as zero).
static void rows16(float* v, int64_t n, __m512 (*f)(__m512)) {
  for (int64_t i = 0; i < n; i += 16) {
    // Three floats left give the mask 0b111. The test for 16 comes first because shifting by a
    // large n - i would be undefined.
    const M m = n - i >= 16 ? static_cast<M>(0xffff) : static_cast<M>((1u << (n - i)) - 1);
    // Lanes with a clear bit are neither read nor written, so memory past v + n is untouched and
    // no padded copy is needed.
    _mm512_mask_storeu_ps(v + i, m, f(_mm512_maskz_loadu_ps(m, v + i)));
  }
}

static void tanh_rows16(float* v, int64_t n) { rows16(v, n, tanh_lanes16); }

#if defined(__clang__)
#pragma clang fp contract(on)
#else
#pragma GCC pop_options
#endif
VEXA_AVX512F_END

// AVX2 with FMA: the library's expf fuses its polynomial's steps.
VEXA_AVX2_FMA_BEGIN

namespace {

// 2^(i/32) as doubles, each less i << 47 (the exponent bits the reduction adds back).
struct Exp2Table {
  // Taking i << 47 off in advance lets exp_lanes add k << 47 whole. For k = 33, 33 << 47 is (1 <<
  // 52) + (1 << 47): the second part cancels against entry 1, and the first raises the exponent by
  // one, giving 2^(33/32).
  uint64_t t[32];
  Exp2Table() {
    for (int i = 0; i < 32; ++i)
      t[i] = std::bit_cast<uint64_t>(static_cast<double>(exp2l(static_cast<long double>(i) / 32))) -
             (static_cast<uint64_t>(i) << 47);
  }
};
// Read by both widths of exp. It is filled during static initialization, so sigmoid must not be
// called from an initializer that may run before it.
const Exp2Table kExp2;

// expf on 4 lanes: x = k/32 ln2 + r, exp(x) = 2^(k/32) (1 + c2 r + (c1 + c0 r) r^2) in double,
// rounded to float once.
__m128 exp_lanes(__m128 xf) {
  // Double has bits and exponent range to spare, so results that are subnormal or near the largest
  // float still come out before the final conversion.
  const __m256d x = _mm256_cvtps_pd(xf);
  // 1.5 * 2^52: adding it to z leaves no fraction bits, so the sum is rounded to an integer that
  // sits in the low bits of the double, in two's complement when negative.
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  const __m256d z = _mm256_mul_pd(_mm256_set1_pd(0x1.71547652b82fep+0 * 32), x);
  const __m256d kd_shifted = _mm256_add_pd(z, shift);
  const __m256i ki = _mm256_castpd_si256(kd_shifted);
  // Subtracting the shift again gives k as a double, so r is z - k, within +-0.5 and counted in
  // steps of ln2 / 32. That is why the coefficients below are divided by powers of 32.
  const __m256d r = _mm256_sub_pd(z, _mm256_sub_pd(kd_shifted, shift));
  // The mask gives k modulo 32 for negative k too: k = -1 reads entry 31, and the added k << 47
  // halves it to 2^(-1/32). The shift also pushes out the high bits left by the shift constant.
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2.t), idx, 8),
                                     _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d zz = _mm256_fmadd_pd(_mm256_set1_pd(0x1.c6af84b912394p-5 / 32 / 32 / 32), r,
                                     _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / 32 / 32));
  const __m256d r2 = _mm256_mul_pd(r, r);
  // For x = 1, z = 46.166, so k = 46 and r = 0.166: the scale is 2^(46/32) = 2.7085, the
  // polynomial 1.0036, and their product 2.7183.
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(zz, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

__m256 exp8(__m256 x) {
  __m256 r = _mm256_set_m128(exp_lanes(_mm256_extractf128_ps(x, 1)), exp_lanes(_mm256_castps256_ps128(x)));
  // From |x| = 88 on the library decides: overflow to infinity, underflow to 0, NaN and
  // infinities as they are (-infinity to 0).
  const __m256 ax = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  // The unordered predicate is true for NaN as well, so a vector leaves early only when all its
  // lanes are ordinary.
  if (_mm256_movemask_ps(_mm256_cmp_ps(ax, _mm256_set1_ps(88.0f), _CMP_NLT_UQ)) == 0) return r;
  // Lanes between 88 and the two cutoffs keep the computed value: x = 88.5 is still finite, and x
  // = -100 still a subnormal float.
  r = _mm256_blendv_ps(r, _mm256_set1_ps(0.0f), _mm256_cmp_ps(x, _mm256_set1_ps(-0x1.9fe368p6f), _CMP_LT_OQ));
  r = _mm256_blendv_ps(r, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                       _mm256_cmp_ps(x, _mm256_set1_ps(0x1.62e42ep6f), _CMP_GT_OQ));
  // The comparisons above are false for NaN, so such lanes reach this point with whatever
  // exp_lanes made of them and are set here.
  r = _mm256_blendv_ps(r, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  return r;
}

// 1 / (1 + exp(-x)), negating by flipping the sign bit. Extremes need no case of their own: a
// large x gives exp 0 and result 1, a very negative one gives infinity and result 0.
__m256 sigmoid_lanes(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
  return _mm256_div_ps(one, _mm256_add_ps(one, e));
}

}  // namespace

static void sigmoid_rows8(float* v, int64_t n) { rows(v, n, sigmoid_lanes); }

VEXA_AVX2_FMA_END

// The same steps on sixteen lanes: eight doubles at a time.
VEXA_AVX512F_BEGIN

namespace {

// The steps of exp_lanes on eight floats, reading the same table. The 0xff masks select all eight
// lanes.
__m256 exp_lanes8(__m256 xf) {
  const __m512d x = _mm512_maskz_cvtps_pd(0xff, xf);
  const __m512d shift = _mm512_set1_pd(0x1.8p+52);
  const __m512d z = _mm512_mul_pd(_mm512_set1_pd(0x1.71547652b82fep+0 * 32), x);
  const __m512d kd_shifted = _mm512_add_pd(z, shift);
  const __m512i ki = _mm512_castpd_si512(kd_shifted);
  const __m512d r = _mm512_sub_pd(z, _mm512_sub_pd(kd_shifted, shift));
  const __m512i idx = _mm512_and_si512(ki, _mm512_set1_epi64(31));
  const __m512i t = _mm512_add_epi64(
      _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff, idx, reinterpret_cast<const long long*>(kExp2.t), 8),
      _mm512_maskz_slli_epi64(0xff, ki, 47));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d zz = _mm512_fmadd_pd(_mm512_set1_pd(0x1.c6af84b912394p-5 / 32 / 32 / 32), r,
                                     _mm512_set1_pd(0x1.ebfce50fac4f3p-3 / 32 / 32));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(0x1.62e42ff0c52d6p-1 / 32), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(zz, r2, y);
  return _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(y, s));
}

__m512 exp16(__m512 x) {
  // The halves through memory: GCC's extract and insert read an undefined register it warns
  // about.
  alignas(64) float lanes[16];
  // This store needs the 64-byte alignment of the array; the half at lanes + 8 is then 32-byte
  // aligned, as the 256-bit loads and stores need.
  _mm512_store_ps(lanes, x);
  _mm256_store_ps(lanes, exp_lanes8(_mm256_load_ps(lanes)));
  _mm256_store_ps(lanes + 8, exp_lanes8(_mm256_load_ps(lanes + 8)));
  __m512 r = _mm512_load_ps(lanes);
  const __m512 ax = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
  // The cutoffs and their order are those of exp8, with NaN last.
  if (_mm512_cmp_ps_mask(ax, _mm512_set1_ps(88.0f), _CMP_NLT_UQ) == 0) return r;
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(-0x1.9fe368p6f), _CMP_LT_OQ), r, _mm512_set1_ps(0.0f));
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(0x1.62e42ep6f), _CMP_GT_OQ), r,
                           _mm512_set1_ps(std::numeric_limits<float>::infinity()));
  r = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), r, _mm512_add_ps(x, x));
  return r;
}

__m512 sigmoid_lanes16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 e =
      exp16(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(int32_t(0x80000000u)))));
  return _mm512_div_ps(one, _mm512_add_ps(one, e));
}

}  // namespace

static void sigmoid_rows16(float* v, int64_t n) { rows16(v, n, sigmoid_lanes16); }

VEXA_AVX512F_END

void tanh_rows(float* v, int64_t n) {
  // Both paths overwrite v. The eight-lane path is taken without a further check, so the caller
  // must be on a machine with at least AVX2.
  if (has_avx512f()) return tanh_rows16(v, n);
  tanh_rows8(v, n);
}

void sigmoid_rows(float* v, int64_t n) {
  // The eight-lane path here uses fused steps, so without AVX-512F the machine must have FMA as
  // well as AVX2.
  if (has_avx512f()) return sigmoid_rows16(v, n);
  sigmoid_rows8(v, n);
}

}  // namespace vexa::session::nn
