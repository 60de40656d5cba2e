// Kernels built for AVX2 with FMA: the functions between VEXA_AVX2_FMA_BEGIN and
// VEXA_AVX2_FMA_END are compiled for those instructions (the rest of the file for the
// baseline), and may run only once has_avx2_fma() holds; those between VEXA_AVX512F_BEGIN and
// VEXA_AVX512F_END for AVX-512F besides, once has_avx512f() holds.
//
// VEXA_MAX_ISA caps what the kernels take: "avx2" keeps a machine with AVX-512 to the
// eight-lane forms (oneDNN's primitives too, unless ONEDNN_MAX_CPU_ISA sets them apart), so
// that one machine tests both widths; "avx512" or unset: the machine's widest. It is read once,
// when the library loads.
#pragma once

#include <optional>
#include <string>

#include "evaluator/isa_build.h"  // VEXA_EMULATE_AVX512 in the emulated build

namespace vexa::session {

// The instruction sets the kernels are built for, narrowest first: the baseline, AVX2 with
// FMA, AVX-512F besides.
enum class Isa { baseline, avx2, avx512 };

// "baseline", "avx2" or "avx512".
const char* isa_name(Isa isa);

// The widest set this machine runs.
Isa machine_isa();

// What a value of VEXA_MAX_ISA asks for: no cap (null or empty), a cap ("avx2" or "avx512",
// in any letter case), or an error naming the value.
struct IsaSetting {
  std::optional<Isa> cap;
  std::string error;
};
IsaSetting read_isa_setting(const char* text);

// The widest set the kernels take: the machine's, within the cap.
Isa kernel_isa();

// Fails with the setting's error (a value that names no cap, or a cap oneDNN refused).
void check_isa_setting();

inline bool has_avx2_fma() {
  static const bool yes = kernel_isa() >= Isa::avx2;
  return yes;
}

// AVX-512F besides: some kernels then take sixteen lanes at a time, in the same operations.
inline bool has_avx512f() {
  static const bool yes = kernel_isa() >= Isa::avx512;
  return yes;
}

// The sixteen-lane kernels are emulated on AVX2 (a test build): oneDNN keeps the machine's sets.
#if defined(VEXA_EMULATE_AVX512)
inline constexpr bool kEmulatedAvx512 = true;
#else
inline constexpr bool kEmulatedAvx512 = false;
#endif

// F16C besides AVX2 with FMA (every AVX-512F machine has it).
bool has_f16c();

}  // namespace vexa::session

#if defined(__clang__)
#define VEXA_AVX2_FMA_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define VEXA_AVX2_FMA_END _Pragma("clang attribute pop")
#else
#define VEXA_AVX2_FMA_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define VEXA_AVX2_FMA_END _Pragma("GCC pop_options")
#endif

// The same with F16C besides (half-precision loads widened to floats), for code that runs
// only once has_f16c() holds too.
#if defined(__clang__)
#define VEXA_AVX2_FMA_F16C_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,f16c\"))), apply_to = function)")
#define VEXA_AVX2_FMA_F16C_END _Pragma("clang attribute pop")
#else
#define VEXA_AVX2_FMA_F16C_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,f16c\")")
#define VEXA_AVX2_FMA_F16C_END _Pragma("GCC pop_options")
#endif

#if defined(VEXA_EMULATE_AVX512)
// The sixteen-lane sections on AVX2, FMA and F16C, their intrinsics from emulate_avx512.h.
#define VEXA_AVX512F_BEGIN VEXA_AVX2_FMA_F16C_BEGIN
#define VEXA_AVX512F_END VEXA_AVX2_FMA_F16C_END
#define VEXA_AVX512F_FN __attribute__((target("avx2,fma,f16c")))
#include "evaluator/emulate_avx512.h"
#elif defined(__clang__)
#define VEXA_AVX512F_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,avx512f\"))), apply_to = function)")
#define VEXA_AVX512F_END _Pragma("clang attribute pop")
#else
#define VEXA_AVX512F_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,avx512f\")")
#define VEXA_AVX512F_END _Pragma("GCC pop_options")
#endif
// One function built for the sixteen-lane sections' instructions.
#ifndef VEXA_AVX512F_FN
#define VEXA_AVX512F_FN __attribute__((target("avx2,fma,avx512f")))
#endif
