// Kernels built for AVX2 with FMA: the functions between VEXA_AVX2_FMA_BEGIN and
// VEXA_AVX2_FMA_END are compiled for those instructions (the rest of the file for the
// baseline), and may run only once has_avx2_fma() holds.
#pragma once

namespace vexa::session {

inline bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
