#include <cpuid.h>

#include <cctype>
#include <cstdlib>

#include <oneapi/dnnl/dnnl.hpp>

#include "evaluator/avx2_fma.h"
#include "support/error.h"

namespace vexa::session {

namespace {

struct Setting {
  Isa isa = Isa::baseline;
  std::string error;
};

// oneDNN follows a cap of AVX2 unless its own variable says otherwise; it takes a cap only
// before its first primitive. A library loaded later (the board's runtime) holds a copy of
// this setting of its own and finds the cap already in force.
std::string cap_onednn(Isa isa) {
  if (isa != Isa::avx2 || std::getenv("ONEDNN_MAX_CPU_ISA")) return "";
  if (dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2) == dnnl::status::success) return "";
  const auto held = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  if ((held & ~static_cast<unsigned>(dnnl::cpu_isa::avx2)) == 0) return "";  // AVX2 or below already
  return "VEXA_MAX_ISA=avx2: oneDNN refused the cap (its instruction set was already fixed)";
}

const Setting& setting() {
  static const Setting s = [] {
    const IsaSetting read = read_isa_setting(std::getenv("VEXA_MAX_ISA"));
    Setting out;
    out.isa = read.cap && *read.cap < machine_isa() ? *read.cap : machine_isa();
    out.error = read.error.empty() && read.cap ? cap_onednn(*read.cap) : read.error;
    return out;
  }();
  return s;
}

// Read when the library loads, before any kernel or primitive runs.
[[maybe_unused]] const Isa g_at_start = setting().isa;

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    default: return "baseline";
  }
}

Isa machine_isa() {
  __builtin_cpu_init();  // may run from a library's constructors, before the compiler's own
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Isa::baseline;
#if defined(VEXA_EMULATE_AVX512)
  // The sixteen-lane kernels emulated on AVX2, FMA and F16C.
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0 ? Isa::avx512 : Isa::avx2;
#else
  return __builtin_cpu_supports("avx512f") ? Isa::avx512 : Isa::avx2;
#endif
}

bool has_f16c() {
  // From CPUID leaf 1: not every compiler's __builtin_cpu_supports knows "f16c".
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return has_avx2_fma() && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
  }();
  return yes;
}

IsaSetting read_isa_setting(const char* text) {
  if (!text || !*text) return {};
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Isa isa : {Isa::avx2, Isa::avx512})
    if (lower == isa_name(isa)) return {isa, ""};
  return {std::nullopt, fmt::format("VEXA_MAX_ISA is '{}': it caps the kernels at avx2 or avx512", text)};
}

Isa kernel_isa() { return setting().isa; }

void check_isa_setting() {
  if (!setting().error.empty()) fail("{}", setting().error);
}

}  // namespace vexa::session
