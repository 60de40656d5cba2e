// The AVX-512F intrinsics the sixteen-lane sections use, from SIMDe on AVX2, FMA and F16C, for
// builds with VEXA_EMULATE_AVX512 (included by avx2_fma.h there). SIMDe takes the native
// eight-lane forms for each half, so the multiply-adds stay fused and each lane's result
// is the one an AVX-512 machine gives. Masked loads and stores touch only the lanes they
// select, as the instructions do: a read or write past them is the kernel's own.
#pragma once

#if !defined(__x86_64__)
#error "VEXA_EMULATE_AVX512 needs an x86-64 machine with AVX2, FMA and F16C"
#endif

// Everything SIMDe includes, outside the target region below.
#include <fenv.h>
#include <float.h>
#include <immintrin.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

// SIMDe's functions built for AVX2, FMA and F16C and calling those instructions.
#define SIMDE_X86_AVX_NATIVE
#define SIMDE_X86_AVX2_NATIVE
#define SIMDE_X86_FMA_NATIVE
#define SIMDE_X86_F16C_NATIVE
#define SIMDE_X86_AVX512F_NO_NATIVE
VEXA_AVX2_FMA_F16C_BEGIN
#include <simde/x86/avx512.h>

inline simde__m512 vexa_emu_maskz_loadu_ps(simde__mmask16 k, const void* p) {
  alignas(64) float t[16] = {};
  const float* f = static_cast<const float*>(p);
  for (int i = 0; i < 16; ++i)
    if (k >> i & 1) t[i] = f[i];
  return simde_mm512_load_ps(t);
}

inline void vexa_emu_mask_storeu_ps(void* p, simde__mmask16 k, simde__m512 v) {
  alignas(64) float t[16];
  simde_mm512_store_ps(t, v);
  float* f = static_cast<float*>(p);
  for (int i = 0; i < 16; ++i)
    if (k >> i & 1) f[i] = t[i];
}

inline simde__m512 vexa_emu_maskz_cvtph_ps(simde__mmask16 k, __m256i h) {
  alignas(64) float t[16];
  _mm256_store_ps(t, _mm256_cvtph_ps(_mm256_castsi256_si128(h)));
  _mm256_store_ps(t + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1)));
  for (int i = 0; i < 16; ++i)
    if (!(k >> i & 1)) t[i] = 0.0f;
  return simde_mm512_load_ps(t);
}

inline simde__m512i vexa_emu_maskz_slli_epi32(simde__mmask16 k, simde__m512i a, unsigned int imm) {
  return simde_mm512_maskz_mov_epi32(k, simde_mm512_slli_epi32(a, imm));
}

inline simde__m512i vexa_emu_maskz_slli_epi64(simde__mmask8 k, simde__m512i a, unsigned int imm) {
  return simde_mm512_maskz_mov_epi64(k, simde_mm512_slli_epi64(a, imm));
}

inline simde__m512i vexa_emu_maskz_srlv_epi32(simde__mmask16 k, simde__m512i a, simde__m512i count) {
  return simde_mm512_maskz_mov_epi32(k, simde_mm512_srlv_epi32(a, count));
}

// The conversions SIMDe lacks: the AVX2 instruction on each half, which gives each lane what
// the sixteen-lane one does (out-of-range and NaN lanes included).
template <class H, class V>
inline void vexa_emu_halves(const V& v, H (&h)[2]) {
  static_assert(sizeof(V) == sizeof(h));
  memcpy(h, &v, sizeof(h));
}

template <class V, class H>
inline V vexa_emu_join(H lo, H hi) {
  static_assert(sizeof(V) == 2 * sizeof(H));
  V v;
  memcpy(&v, &lo, sizeof(H));
  memcpy(reinterpret_cast<char*>(&v) + sizeof(H), &hi, sizeof(H));
  return v;
}

inline simde__m512i vexa_emu_maskz_cvttps_epi32(simde__mmask16 k, simde__m512 a) {
  __m256 h[2];
  vexa_emu_halves(a, h);
  return simde_mm512_maskz_mov_epi32(k,
                                     vexa_emu_join<simde__m512i>(_mm256_cvttps_epi32(h[0]), _mm256_cvttps_epi32(h[1])));
}

inline simde__m512 vexa_emu_maskz_cvtepi32_ps(simde__mmask16 k, simde__m512i a) {
  __m256i h[2];
  vexa_emu_halves(a, h);
  return simde_mm512_maskz_mov_ps(k, vexa_emu_join<simde__m512>(_mm256_cvtepi32_ps(h[0]), _mm256_cvtepi32_ps(h[1])));
}

inline simde__m512d vexa_emu_maskz_cvtps_pd(simde__mmask8 k, __m256 a) {
  return simde_mm512_maskz_mov_pd(k, vexa_emu_join<simde__m512d>(_mm256_cvtps_pd(_mm256_castps256_ps128(a)),
                                                                 _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1))));
}

inline __m256 vexa_emu_maskz_cvtpd_ps(simde__mmask8 k, simde__m512d a) {
  __m256d h[2];
  vexa_emu_halves(a, h);
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i kept = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(k), bit), bit);
  return _mm256_and_ps(_mm256_set_m128(_mm256_cvtpd_ps(h[1]), _mm256_cvtpd_ps(h[0])), _mm256_castsi256_ps(kept));
}

// Reads the selected lanes' addresses alone, as the instruction does.
inline simde__m512i vexa_emu_mask_i64gather_epi64(simde__m512i src, simde__mmask8 k, simde__m512i index,
                                                  const void* base, int scale) {
  alignas(64) int64_t r[8], at[8];
  simde_mm512_store_si512(r, src);
  simde_mm512_store_si512(at, index);
  for (int i = 0; i < 8; ++i)
    if (k >> i & 1) memcpy(&r[i], static_cast<const char*>(base) + at[i] * scale, sizeof(r[i]));
  return simde_mm512_load_si512(r);
}
VEXA_AVX2_FMA_F16C_END

// The names the sections use; any other AVX-512 intrinsic stays the compiler's own and fails
// to build in their (AVX2) target (scripts/check-emulation names it on any machine). Each
// intrinsic is undefined first: GCC defines those that take an immediate as macros in
// unoptimised builds, clang its compares.
#define __m512 simde__m512
#define __m512d simde__m512d
#define __m512i simde__m512i
#undef _mm512_add_epi32
#define _mm512_add_epi32 simde_mm512_add_epi32
#undef _mm512_add_epi64
#define _mm512_add_epi64 simde_mm512_add_epi64
#undef _mm512_add_pd
#define _mm512_add_pd simde_mm512_add_pd
#undef _mm512_add_ps
#define _mm512_add_ps simde_mm512_add_ps
#undef _mm512_and_si512
#define _mm512_and_si512 simde_mm512_and_si512
#undef _mm512_castpd_si512
#define _mm512_castpd_si512 simde_mm512_castpd_si512
#undef _mm512_castps_si512
#define _mm512_castps_si512 simde_mm512_castps_si512
#undef _mm512_castsi512_pd
#define _mm512_castsi512_pd simde_mm512_castsi512_pd
#undef _mm512_castsi512_ps
#define _mm512_castsi512_ps simde_mm512_castsi512_ps
#undef _mm512_cmp_ps_mask
#define _mm512_cmp_ps_mask simde_mm512_cmp_ps_mask
#undef _mm512_cmpeq_epi32_mask
#define _mm512_cmpeq_epi32_mask simde_mm512_cmpeq_epi32_mask
#undef _mm512_cmpge_epu32_mask
#define _mm512_cmpge_epu32_mask simde_mm512_cmpge_epu32_mask
#undef _mm512_cmpgt_epi32_mask
#define _mm512_cmpgt_epi32_mask simde_mm512_cmpgt_epi32_mask
#undef _mm512_cmple_epu32_mask
#define _mm512_cmple_epu32_mask simde_mm512_cmple_epu32_mask
#undef _mm512_div_ps
#define _mm512_div_ps simde_mm512_div_ps
#undef _mm512_fmadd_pd
#define _mm512_fmadd_pd simde_mm512_fmadd_pd
#undef _mm512_fmadd_ps
#define _mm512_fmadd_ps simde_mm512_fmadd_ps
#undef _mm512_fnmadd_ps
#define _mm512_fnmadd_ps simde_mm512_fnmadd_ps
#undef _mm512_load_ps
#define _mm512_load_ps simde_mm512_load_ps
#undef _mm512_loadu_pd
#define _mm512_loadu_pd simde_mm512_loadu_pd
#undef _mm512_loadu_ps
#define _mm512_loadu_ps simde_mm512_loadu_ps
#undef _mm512_loadu_si512
#define _mm512_loadu_si512 simde_mm512_loadu_si512
#undef _mm512_mask_blend_epi32
#define _mm512_mask_blend_epi32 simde_mm512_mask_blend_epi32
#undef _mm512_mask_blend_ps
#define _mm512_mask_blend_ps simde_mm512_mask_blend_ps
#undef _mm512_mask_i64gather_epi64
#define _mm512_mask_i64gather_epi64 vexa_emu_mask_i64gather_epi64
#undef _mm512_mask_storeu_ps
#define _mm512_mask_storeu_ps vexa_emu_mask_storeu_ps
#undef _mm512_maskz_compress_epi32
#define _mm512_maskz_compress_epi32 simde_mm512_maskz_compress_epi32
#undef _mm512_maskz_cvtepi32_ps
#define _mm512_maskz_cvtepi32_ps vexa_emu_maskz_cvtepi32_ps
#undef _mm512_maskz_cvtpd_ps
#define _mm512_maskz_cvtpd_ps vexa_emu_maskz_cvtpd_ps
#undef _mm512_maskz_cvtph_ps
#define _mm512_maskz_cvtph_ps vexa_emu_maskz_cvtph_ps
#undef _mm512_maskz_cvtps_pd
#define _mm512_maskz_cvtps_pd vexa_emu_maskz_cvtps_pd
#undef _mm512_maskz_cvttps_epi32
#define _mm512_maskz_cvttps_epi32 vexa_emu_maskz_cvttps_epi32
#undef _mm512_maskz_loadu_ps
#define _mm512_maskz_loadu_ps vexa_emu_maskz_loadu_ps
#undef _mm512_maskz_max_ps
#define _mm512_maskz_max_ps simde_mm512_maskz_max_ps
#undef _mm512_maskz_min_ps
#define _mm512_maskz_min_ps simde_mm512_maskz_min_ps
#undef _mm512_maskz_mov_epi32
#define _mm512_maskz_mov_epi32 simde_mm512_maskz_mov_epi32
#undef _mm512_maskz_mov_ps
#define _mm512_maskz_mov_ps simde_mm512_maskz_mov_ps
#undef _mm512_maskz_slli_epi32
#define _mm512_maskz_slli_epi32 vexa_emu_maskz_slli_epi32
#undef _mm512_maskz_slli_epi64
#define _mm512_maskz_slli_epi64 vexa_emu_maskz_slli_epi64
#undef _mm512_maskz_srlv_epi32
#define _mm512_maskz_srlv_epi32 vexa_emu_maskz_srlv_epi32
#undef _mm512_mul_pd
#define _mm512_mul_pd simde_mm512_mul_pd
#undef _mm512_mul_ps
#define _mm512_mul_ps simde_mm512_mul_ps
#undef _mm512_or_si512
#define _mm512_or_si512 simde_mm512_or_si512
#undef _mm512_set1_epi32
#define _mm512_set1_epi32 simde_mm512_set1_epi32
#undef _mm512_set1_epi64
#define _mm512_set1_epi64 simde_mm512_set1_epi64
#undef _mm512_set1_pd
#define _mm512_set1_pd simde_mm512_set1_pd
#undef _mm512_set1_ps
#define _mm512_set1_ps simde_mm512_set1_ps
#undef _mm512_setzero_ps
#define _mm512_setzero_ps simde_mm512_setzero_ps
#undef _mm512_setzero_si512
#define _mm512_setzero_si512 simde_mm512_setzero_si512
#undef _mm512_store_ps
#define _mm512_store_ps simde_mm512_store_ps
#undef _mm512_storeu_pd
#define _mm512_storeu_pd simde_mm512_storeu_pd
#undef _mm512_storeu_ps
#define _mm512_storeu_ps simde_mm512_storeu_ps
#undef _mm512_storeu_si512
#define _mm512_storeu_si512 simde_mm512_storeu_si512
#undef _mm512_sub_epi32
#define _mm512_sub_epi32 simde_mm512_sub_epi32
#undef _mm512_sub_pd
#define _mm512_sub_pd simde_mm512_sub_pd
#undef _mm512_sub_ps
#define _mm512_sub_ps simde_mm512_sub_ps
#undef _mm512_xor_si512
#define _mm512_xor_si512 simde_mm512_xor_si512
