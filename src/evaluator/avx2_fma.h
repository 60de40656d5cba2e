// Kernels built for AVX2 with FMA: the functions between VEXA_AVX2_FMA_BEGIN and
// VEXA_AVX2_FMA_END are compiled for those instructions (the rest of the file for the
// baseline), and may run only once has_avx2_fma() holds; those between VEXA_AVX512F_BEGIN and
// VEXA_AVX512F_END for AVX-512F besides, once has_avx512f() holds.
#pragma once

namespace vexa::session {

inline bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// AVX-512F besides: some kernels then take sixteen lanes at a time, in the same operations.
inline bool has_avx512f() {
  static const bool yes = has_avx2_fma() && __builtin_cpu_supports("avx512f");
  return yes;
}

}  // namespace vexa::session

#if defined(__clang__)
#define VEXA_AVX2_FMA_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define VEXA_AVX2_FMA_END _Pragma("clang attribute pop")
#else
#define VEXA_AVX2_FMA_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define VEXA_AVX2_FMA_END _Pragma("GCC pop_options")
#endif

#if defined(__clang__)
#define VEXA_AVX512F_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,avx512f\"))), apply_to = function)")
#define VEXA_AVX512F_END _Pragma("clang attribute pop")
#else
#define VEXA_AVX512F_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,avx512f\")")
#define VEXA_AVX512F_END _Pragma("GCC pop_options")
#endif
