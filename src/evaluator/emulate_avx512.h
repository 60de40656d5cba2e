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
VEXA_AVX2_FMA_F16C_END

// The names the sections use; any other AVX-512 intrinsic stays the compiler's own and fails
// to build in their (AVX2) target.
#define __m512 simde__m512
#define __m512i simde__m512i
#define _mm512_add_ps simde_mm512_add_ps
#define _mm512_castps_si512 simde_mm512_castps_si512
#define _mm512_castsi512_ps simde_mm512_castsi512_ps
#define _mm512_cmp_ps_mask simde_mm512_cmp_ps_mask
#define _mm512_div_ps simde_mm512_div_ps
#define _mm512_fmadd_ps simde_mm512_fmadd_ps
#define _mm512_fnmadd_ps simde_mm512_fnmadd_ps
#define _mm512_load_ps simde_mm512_load_ps
#define _mm512_loadu_ps simde_mm512_loadu_ps
#define _mm512_mask_blend_ps simde_mm512_mask_blend_ps
#define _mm512_mask_storeu_ps vexa_emu_mask_storeu_ps
#define _mm512_maskz_cvtph_ps vexa_emu_maskz_cvtph_ps
#define _mm512_maskz_loadu_ps vexa_emu_maskz_loadu_ps
#define _mm512_maskz_slli_epi32 vexa_emu_maskz_slli_epi32
#define _mm512_mul_ps simde_mm512_mul_ps
#define _mm512_or_si512 simde_mm512_or_si512
#define _mm512_set1_epi32 simde_mm512_set1_epi32
#define _mm512_set1_ps simde_mm512_set1_ps
#define _mm512_setzero_ps simde_mm512_setzero_ps
#define _mm512_store_ps simde_mm512_store_ps
#define _mm512_storeu_ps simde_mm512_storeu_ps
#define _mm512_sub_epi32 simde_mm512_sub_epi32
#define _mm512_sub_ps simde_mm512_sub_ps
