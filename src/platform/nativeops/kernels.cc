// The numeric kernel library native_bridge: fake quantisation, float-format rounding,
// distances, sign sums, the KL threshold search, within-channel LRN and text dumps.
// Every kernel checks its descriptors first (C-contiguous, consistent, an element type it
// takes) and writes nothing when it refuses them.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/nativeops/array_c.h"
#include "platform/nativeops/float_round.h"
#include "support/scalar_ops.h"
#include "support/squared_errors.h"

namespace {

using vexa::round_half_even;
using vexa::nativeops::bf16_round;
using vexa::nativeops::bf16_round_bits;
using vexa::nativeops::fp16_round;
using vexa::nativeops::tf32_round_bits;
using vexa::vmath::round_half_even;
namespace squared_errors = vexa::squared_errors;

// ---- descriptors ----------------------------------------------------------------------

size_t item_size(int32_t dtype) {
  switch (dtype) {
    case ARRAYC_BOOL:
    case ARRAYC_INT8:
    case ARRAYC_UINT8:
    case ARRAYC_INT4:
    case ARRAYC_UINT4: return 1;
    case ARRAYC_INT16:
    case ARRAYC_UINT16:
    case ARRAYC_FLOAT16:
    case ARRAYC_BFLOAT16: return 2;
    case ARRAYC_INT32:
    case ARRAYC_UINT32:
    case ARRAYC_FLOAT32: return 4;
    case ARRAYC_INT64:
    case ARRAYC_UINT64:
    case ARRAYC_FLOAT64: return 8;
    default: return 0;
  }
}

// A consistent, C-contiguous descriptor of a known element type.
bool valid(const ArrayC* a) {
  if (!a || a->ndim < 0 || a->ndim > ARRAYC_MAX_DIMS) return false;
  const size_t item = item_size(a->dtype);
  if (item == 0) return false;
  int64_t count = 1;
  int64_t stride = static_cast<int64_t>(item);
  for (int i = a->ndim - 1; i >= 0; --i) {
    if (a->shape[i] < 0) return false;
    if (a->size > 0 && a->strides[i] != stride) return false;
    count *= a->shape[i];
    stride *= a->shape[i] > 0 ? a->shape[i] : 1;
    if (count > std::numeric_limits<int32_t>::max()) return false;
  }
  for (int i = a->ndim; i < ARRAYC_MAX_DIMS; ++i)
    if (a->shape[i] != 0 || a->strides[i] != 0) return false;
  return count == a->size && (a->size == 0 || a->ptr != nullptr);
}

bool is_float(int32_t dtype) { return dtype == ARRAYC_FLOAT32 || dtype == ARRAYC_FLOAT64; }

bool same_shape(const ArrayC* a, const ArrayC* b) {
  if (a->ndim != b->ndim) return false;
  for (int i = 0; i < a->ndim; ++i)
    if (a->shape[i] != b->shape[i]) return false;
  return true;
}

// An element-wise kernel may write over its input: the result either starts where the
// input does or shares no byte with it.
bool same_or_apart(const ArrayC* in, const ArrayC* out) {
  if (in->ptr == out->ptr || in->size == 0 || out->size == 0) return true;
  const auto a = reinterpret_cast<uintptr_t>(in->ptr), b = reinterpret_cast<uintptr_t>(out->ptr);
  return a + static_cast<size_t>(in->size) * item_size(in->dtype) <= b ||
         b + static_cast<size_t>(out->size) * item_size(out->dtype) <= a;
}

// Calls f(ptr) with the data of a float32 or float64 descriptor typed.
template <class F>
auto with_float(const ArrayC* a, F&& f) {
  if (a->dtype == ARRAYC_FLOAT64) return f(static_cast<const double*>(a->ptr));
  return f(static_cast<const float*>(a->ptr));
}

template <class T>
T* out_data(ArrayC* a) {
  return static_cast<T*>(a->ptr);
}

// ---- sums of the positive and of the negative values ----------------------------------

// Four running sums a side in double precision; NaN adds to neither.
template <class T>
void sums_p_n(const T* p, int64_t n, double& pos, double& neg) {
  double ps[4] = {}, ns[4] = {};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) {
      const double v = p[i + k];
      ps[k] += std::fmax(v, 0.0);
      ns[k] += std::fmin(v, 0.0);
    }
  for (; i < n; ++i) {
    ps[0] += std::fmax(static_cast<double>(p[i]), 0.0);
    ns[0] += std::fmin(static_cast<double>(p[i]), 0.0);
  }
  pos = (ps[0] + ps[1]) + (ps[2] + ps[3]);
  neg = (ns[0] + ns[1]) + (ns[2] + ns[3]);
}

#if defined(__x86_64__)
// float32 in SSE2 double lanes: max and min against 0 give 0 for NaN, as fmax and fmin do.
template <>
void sums_p_n(const float* p, int64_t n, double& pos, double& neg) {
  const __m128d z = _mm_setzero_pd();
  __m128d p0 = z, p1 = z, n0 = z, n1 = z;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(p + i);
    const __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    p0 = _mm_add_pd(p0, _mm_max_pd(a, z));
    p1 = _mm_add_pd(p1, _mm_max_pd(b, z));
    n0 = _mm_add_pd(n0, _mm_min_pd(a, z));
    n1 = _mm_add_pd(n1, _mm_min_pd(b, z));
  }
  double ps[2], ns[2], qs[2], ms[2];
  _mm_storeu_pd(ps, p0);
  _mm_storeu_pd(qs, p1);
  _mm_storeu_pd(ns, n0);
  _mm_storeu_pd(ms, n1);
  pos = (ps[0] + qs[0]) + (ps[1] + qs[1]);
  neg = (ns[0] + ms[0]) + (ns[1] + ms[1]);
  for (; i < n; ++i) {
    pos += std::fmax(static_cast<double>(p[i]), 0.0);
    neg += std::fmin(static_cast<double>(p[i]), 0.0);
  }
}
#endif

// ---- rounding to the narrow float formats ---------------------------------------------

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void fp16_f16c(const float* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    const __m128i h = _mm_cvtps_ph(_mm_set_ss(in[i]), _MM_FROUND_TO_NEAREST_INT);
    out[i] = _mm_cvtss_f32(_mm_cvtph_ps(h));
  }
}

bool has_f16c() {
  // F16C from CPUID leaf 1 (not every compiler's __builtin_cpu_supports knows "f16c").
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
  }();
  return yes;
}
#endif

void fp16_f32(const float* in, float* out, size_t n) {
#if defined(__x86_64__)
  if (has_f16c()) return fp16_f16c(in, out, n);
#endif
  for (size_t i = 0; i < n; ++i) out[i] = fp16_round(in[i]);
}

template <uint32_t (*Round)(uint32_t)>
void bits_round_f32(const float* in, float* out, size_t n) {
  const auto* x = reinterpret_cast<const uint32_t*>(in);
  auto* y = reinterpret_cast<uint32_t*>(out);
  for (size_t i = 0; i < n; ++i) y[i] = Round(x[i]);
}

enum class Format { fp16, bf16, tf32 };

int32_t round_kernel(Format fmt, const ArrayC* in, ArrayC* out) {
  if (!valid(in) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (!is_float(in->dtype) || out->dtype != in->dtype) return NB_BAD_DTYPE;
  if (!same_shape(in, out)) return NB_BAD_SHAPE;
  if (!same_or_apart(in, out)) return NB_BAD_ARGUMENT;
  const auto n = static_cast<size_t>(in->size);
  if (in->dtype == ARRAYC_FLOAT32) {
    const auto* x = static_cast<const float*>(in->ptr);
    auto* y = out_data<float>(out);
    switch (fmt) {
      case Format::fp16: fp16_f32(x, y, n); break;
      case Format::bf16: bits_round_f32<bf16_round_bits>(x, y, n); break;
      case Format::tf32: bits_round_f32<tf32_round_bits>(x, y, n); break;
    }
  } else {
    const auto* x = static_cast<const double*>(in->ptr);
    auto* y = out_data<double>(out);
    for (size_t i = 0; i < n; ++i) {
      switch (fmt) {
        case Format::fp16: y[i] = fp16_round(x[i]); break;
        case Format::bf16: y[i] = bf16_round(x[i]); break;
        case Format::tf32: y[i] = vexa::nativeops::tf32_round(x[i]); break;
      }
    }
  }
  return NB_OK;
}

// ---- fake quantisation ----------------------------------------------------------------

using AxisSteps = std::array<int64_t, ARRAYC_MAX_DIMS>;

// Per-axis element strides (in elements) of `p` broadcast against the tensor's axes;
// false when `p` does not broadcast to the tensor's shape unchanged.

bool broadcast_strides(const ArrayC* t, const ArrayC* p, AxisSteps& st) {
  st.fill(0);
  const int lead = p->ndim - t->ndim;
  for (int i = 0; i < lead; ++i)
    if (p->shape[i] != 1) return false;
  int64_t stride = 1;
  for (int i = p->ndim - 1; i >= std::max(lead, 0); --i) {
    const int ti = i - lead;
    const int32_t pe = p->shape[i];
    if (pe != 1 && pe != t->shape[ti]) return false;
    st[static_cast<size_t>(ti)] = pe == 1 ? 0 : stride;
    stride *= pe;
  }
  return true;
}

struct FakeBounds {
  float lo, hi;
};

inline float fake_one(float x, float s, float z, FakeBounds b) {
  float q = round_half_even(x / s) + z;
  q = q < b.lo ? b.lo : (q > b.hi ? b.hi : q);  // NaN passes, as numpy's clip
  return (q - z) * s;
}

// Eight lanes of fake_one, step for step in the same float operations (so bit for bit the
// same results, NaN and signed zeros included). The vectors never cross the library's
// interface, so the ABI note on 32-byte vectors does not concern it.
#pragma GCC diagnostic ignored "-Wpsabi"
using v8f = vexa::nativeops::f32x8;

using vexa::nativeops::load_f32x8;

inline v8f fake8(v8f x, v8f s, v8f z, v8f lo, v8f hi) {
  v8f q = round_half_even(x / s) + z;
  q = q < lo ? lo : q;  // NaN passes
  q = q > hi ? hi : q;
  return (q - z) * s;
}

// The AVX builtins below stand in templates that inline only into AVX2 code; clang checks a
// builtin's target in the function that spells it, so its builds take the generic forms
// there (the same bits, the argument of fake32_by_product holds for either).
#if defined(__x86_64__) && !defined(__clang__)
#define VEXA_FAKE_AVX_BUILTINS 1
#endif

// Whether any lane of m is set: one test instruction on AVX machines (Avx), else by words.
// Avx: built for AVX2 with FMA, and the scale positive (fake32_by_product).
template <bool Avx>
[[gnu::always_inline]] inline bool any_lane(vexa::vmath::i32x8 m) {
#if defined(VEXA_FAKE_AVX_BUILTINS)
  if constexpr (Avx) {
    const auto q = __builtin_bit_cast(__v4di, m);
    return __builtin_ia32_ptestz256(q, q) == 0;
  }
#endif
  uint64_t words[4];
  std::memcpy(words, &m, sizeof words);
  return (words[0] | words[1] | words[2] | words[3]) != 0;
}

// One scale whose reciprocal inv = 1 / s (rounded) is a normal float, an integer zero point,
// and codes no further than kNear from it: the results of 32 values at a time from products
// instead of quotients where that provably gives the same bits (true), else nothing (false).
// With y = x * inv and r the integer nearest y, y - r is exact (Sterbenz) and y differs from
// x / s rounded by less than |y| 2^-22 (three roundings of at most 2^-24 each). Where every
// |y - r| < 0.5 - 2^-12: for |y| <= 512 the quotient lies strictly inside the same unit
// interval around r and rounds to r; beyond, r and the rounded quotient both lie past the
// codes' bounds on the same side and clamp alike. The rounded quotient plus z, clamped,
// minus z is then r clamped to the bounds minus z, exactly (small integers), with +0 for a
// zero either way (r is never -0). Near a half, and for NaN and infinities, the caller
// divides. The 32 distances are tested at once by their largest: the bits of a float with
// its sign cleared order as the floats do, NaN above infinity, so an integer maximum keeps
// any NaN. With Avx, r comes from one rounding instruction (to nearest, ties to even: the
// integer nearest y for any finite y, so the argument holds), which gives -0 just below
// zero; the result is then c * s + 0 in one fused operation, the product's bits but +0 for
// that zero as for +0 (s > 0).
constexpr float kNear = 504.0f;
template <bool Avx>
[[gnu::always_inline]] inline bool fake32_by_product(const float* x, float* out, v8f inv, v8f s, v8f lo_z, v8f hi_z) {
  using vexa::vmath::i32x8;
  const v8f big = v8f{} + 0x1.8p23f;  // adding it rounds |y| < 2^22 to an integer
  v8f r[4];
  i32x8 far{};
  for (int k = 0; k < 4; ++k) {
    const v8f y = load_f32x8(x + 8 * k) * inv;
#if defined(VEXA_FAKE_AVX_BUILTINS)
    if constexpr (Avx)
      r[k] = __builtin_ia32_roundps256(y, 0x08);  // to nearest, no exceptions
    else
#endif
      r[k] = (y + big) - big;
    const i32x8 d = __builtin_bit_cast(i32x8, y - r[k]) & 0x7fffffff;
    far = far > d ? far : d;
  }
  if (any_lane<Avx>(far >= std::bit_cast<int32_t>(0.5f - 0x1p-12f))) return false;
  for (int k = 0; k < 4; ++k) {
    v8f c = r[k] < lo_z ? lo_z : r[k];
    c = c > hi_z ? hi_z : c;
    v8f v = c * s;
#if defined(VEXA_FAKE_AVX_BUILTINS)
    if constexpr (Avx) v = __builtin_ia32_vfmaddps256(c, s, v8f{});
#endif
    std::memcpy(out + 8 * k, &v, sizeof v);
  }
  return true;
}

// Whether the products serve for this scale, zero point and code range (fake32_by_product).
inline bool products_serve(float s, float z, FakeBounds b) {
  const float a = std::fabs(s);  // normal, and so is its reciprocal (NaN fails)
  return a >= 0x1p-125f && a <= 0x1p125f && std::fabs(z) <= kNear && z == std::nearbyint(z) &&
         std::fabs(b.lo - z) <= kNear && std::fabs(b.hi - z) <= kNear;
}

template <bool Avx>
[[gnu::always_inline]] inline void fake_run_const_on(const float* x, float* y, int64_t n, float s, float z,
                                                     FakeBounds b) {
  const v8f s8 = v8f{} + s, z8 = v8f{} + z, lo = v8f{} + b.lo, hi = v8f{} + b.hi;
  int64_t i = 0;
  if (products_serve(s, z, b)) {
    const v8f inv = v8f{} + 1.0f / s, lo_z = lo - z8, hi_z = hi - z8;
    for (; i + 32 <= n; i += 32)
      if (!fake32_by_product<Avx>(x + i, y + i, inv, s8, lo_z, hi_z))
        for (int64_t k = i; k < i + 32; k += 8) {
          const v8f r = fake8(load_f32x8(x + k), s8, z8, lo, hi);
          std::memcpy(y + k, &r, sizeof r);
        }
  }
  for (; i + 8 <= n; i += 8) {
    const v8f r = fake8(load_f32x8(x + i), s8, z8, lo, hi);
    std::memcpy(y + i, &r, sizeof r);
  }
  for (; i < n; ++i) y[i] = fake_one(x[i], s, z, b);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void fake_run_const_avx2(const float* x, float* y, int64_t n, float s, float z,
                                                             FakeBounds b) {
  fake_run_const_on<true>(x, y, n, s, z, b);
}
#endif

VEXA_AVX2_CLONES void fake_run_const_base(const float* x, float* y, int64_t n, float s, float z, FakeBounds b) {
  fake_run_const_on<false>(x, y, n, s, z, b);
}

void fake_run_const(const float* x, float* y, int64_t n, float s, float z, FakeBounds b) {
#if defined(__x86_64__)
  static const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2_fma && s > 0) return fake_run_const_avx2(x, y, n, s, z, b);
#endif
  fake_run_const_base(x, y, n, s, z, b);
}

VEXA_AVX2_CLONES void fake_run_vec(const float* x, float* y, int64_t n, const float* s, const float* z, FakeBounds b) {
  const v8f lo = v8f{} + b.lo, hi = v8f{} + b.hi;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f r = fake8(load_f32x8(x + i), load_f32x8(s + i), load_f32x8(z + i), lo, hi);
    std::memcpy(y + i, &r, sizeof r);
  }
  for (; i < n; ++i) y[i] = fake_one(x[i], s[i], z[i], b);
}

int32_t fake_kernel(const ArrayC* t, const ArrayC* sc, const ArrayC* zp, int32_t d_min, int32_t d_max, ArrayC* out) {
  if (!valid(t) || !valid(sc) || !valid(zp) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (t->dtype != ARRAYC_FLOAT32 || sc->dtype != ARRAYC_FLOAT32 || zp->dtype != ARRAYC_FLOAT32 ||
      out->dtype != ARRAYC_FLOAT32)
    return NB_BAD_DTYPE;
  if (d_min > d_max || !same_or_apart(t, out)) return NB_BAD_ARGUMENT;
  if (!same_shape(t, out)) return NB_BAD_SHAPE;
  const FakeBounds b{static_cast<float>(d_min), static_cast<float>(d_max)};
  const auto* x = static_cast<const float*>(t->ptr);
  const auto* s = static_cast<const float*>(sc->ptr);
  const auto* z = static_cast<const float*>(zp->ptr);
  float* y = out_data<float>(out);
  // One scale and zero point (every axis of theirs 1, which broadcasts to any shape): one run.
  if (sc->size == 1 && zp->size == 1) {
    if (t->size > 0) fake_run_const(x, y, t->size, s[0], z[0], b);
    return NB_OK;
  }
  AxisSteps ss, zs;
  if (!broadcast_strides(t, sc, ss) || !broadcast_strides(t, zp, zs)) return NB_BAD_SHAPE;
  if (t->size == 0) return NB_OK;
  if (sc->size == 0 || zp->size == 0) return NB_BAD_SHAPE;
  const int nd = t->ndim;

  // Split the axes at k: the inner block [k, nd) is one run, either with constant
  // parameters (their strides are 0 there) or with parameters laid out like the block.
  int k = nd;
  while (k > 0 && ss[k - 1] == 0 && zs[k - 1] == 0) --k;
  bool constant = true;
  if (k == nd) {
    int64_t block = 1;
    int kv = nd;
    while (kv > 0 && ss[kv - 1] == block && zs[kv - 1] == block) block *= t->shape[--kv];
    if (kv < nd) {
      k = kv;
      constant = false;
    }
  }
  int64_t run = 1;
  for (int i = k; i < nd; ++i) run *= t->shape[i];

  AxisSteps idx{};
  int64_t so = 0, zo = 0;
  for (int64_t pos = 0; pos < t->size; pos += run) {
    if (constant)
      fake_run_const(x + pos, y + pos, run, s[so], z[zo], b);
    else
      fake_run_vec(x + pos, y + pos, run, s + so, z + zo, b);
    for (int i = k - 1; i >= 0; --i) {  // next outer index
      const auto ui = static_cast<size_t>(i);
      so += ss[ui];
      zo += zs[ui];
      if (++idx[ui] < t->shape[i]) break;
      so -= ss[ui] * t->shape[i];
      zo -= zs[ui] * t->shape[i];
      idx[ui] = 0;
    }
  }
  return NB_OK;
}

// ---- distances and sums ---------------------------------------------------------------

bool float_pair(const ArrayC* u, const ArrayC* v) {
  return valid(u) && valid(v) && is_float(u->dtype) && is_float(v->dtype) && u->size == v->size;
}

template <class A, class B>
double dot_norms(const A* u, const B* v, int64_t n, double& nu, double& nv) {
  double dot = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = u[i], b = v[i];
    dot += a * b;
    nu += a * a;
    nv += b * b;
  }
  return dot;
}

// The squared differences summed in squared_errors' order.
template <class A, class B>
double sq_diff(const A* u, const B* v, int64_t n) {
  squared_errors::Lanes lanes{};
  squared_errors::add(u, v, n, 0, lanes);
  return squared_errors::total(lanes);
}

// ---- KL threshold search --------------------------------------------------------------

// Smooths zero bins to eps, taking the mass from the others, and normalises to sum 1.
constexpr double kKlEps = 0.0001;

void smooth_normalise(std::vector<double>& p) {
  constexpr double eps = kKlEps;
  size_t zeros = 0;
  for (double x : p) zeros += x == 0;
  const size_t nonzeros = p.size() - zeros;
  const double take = nonzeros ? eps * static_cast<double>(zeros) / static_cast<double>(nonzeros) : 0.0;
  double sum = 0;
  for (double& x : p) {
    x = x == 0 ? eps : x - take;
    sum += x;
  }
  for (double& x : p) x /= sum;
}

// The divergence of candidate i (bins 0..i-1 kept, the rest added to bin i-1), computed
// as it is defined: O(i).
double kl_candidate(const float* d, int64_t len, int64_t i, int64_t target) {
  std::vector<double> p(d, d + i);
  double outliers = 0;
  for (int64_t k = i; k < len; ++k) outliers += d[k];
  p.back() += outliers;

  std::vector<double> q(static_cast<size_t>(i), 0.0);
  const int64_t width = i / target;
  for (int64_t g = 0; g < target; ++g) {
    const int64_t start = g * width;
    const int64_t stop = g == target - 1 ? i : start + width;
    double total = 0;
    int64_t nonzero = 0;
    for (int64_t k = start; k < stop; ++k) {
      total += d[k];
      nonzero += p[static_cast<size_t>(k)] != 0;
    }
    if (nonzero == 0) continue;
    const double v = total / static_cast<double>(nonzero);
    const int64_t fill_stop = g == target - 1 ? stop - 1 : stop;  // the last group leaves its final bin
    for (int64_t k = start; k < fill_stop; ++k) q[static_cast<size_t>(k)] = v;
  }
  smooth_normalise(p);
  smooth_normalise(q);
  double kl = 0;
  for (size_t k = 0; k < p.size(); ++k) kl += p[k] * std::log(p[k] / q[k]);
  return kl;
}

// The same divergences in O(1) a candidate, from prefix tables of the histogram. With P and
// Q the smoothed, unnormalised distributions (sums Sp, Sq),
//   KL = (sum P log P - sum P log Q) / Sp + log Sq - log Sp.
// The smoothing takes a small t from every non-zero bin of P (tau from Q), so the sums of
// (x - t) log(x - t) over the bins and of log(v - tau) over the groups of mean v follow
// from power series in t / x and tau / v, used while that ratio is at most a quarter (the
// remainder then lies below 1e-18). Each value comes with a bound of its rounding error.
constexpr int kKlTerms = 30;
constexpr double kKlRatio = 0.25;

// Coefficients of the series: 1 / m and 1 / (m (m - 1)).
constexpr std::array<double, kKlTerms + 2> kKlInverse = [] {
  std::array<double, kKlTerms + 2> c{};
  for (int m = 1; m < kKlTerms + 2; ++m) c[m] = 1.0 / m;
  return c;
}();
constexpr std::array<double, kKlTerms + 2> kKlEntropy = [] {
  std::array<double, kKlTerms + 2> c{};
  for (int m = 2; m < kKlTerms + 2; ++m) c[m] = 1.0 / (static_cast<double>(m) * (m - 1));
  return c;
}();

// Sums over the bins before k, for every k: counts, non-zero bins, and over the non-zero
// bins x log x, log x, x^-m (m = 1 .. kKlTerms) and the least x.
struct KlPrefix {
  KlPrefix(const float* d, int64_t len) {
    const auto n = static_cast<size_t>(len + 1);
    sum.assign(n, 0);
    nonzero.assign(n, 0);
    xlogx.assign(n, 0);
    logx.assign(n, 0);
    min_nz.assign(n, std::numeric_limits<double>::infinity());
    pow.assign(static_cast<size_t>(kKlTerms) * n, 0);
    for (size_t j = 0; j + 1 < n; ++j) {
      const double x = d[j];
      sum[j + 1] = sum[j] + x;
      nonzero[j + 1] = nonzero[j] + (x != 0);
      min_nz[j + 1] = x != 0 ? std::min(min_nz[j], x) : min_nz[j];
      xlogx[j + 1] = xlogx[j];
      logx[j + 1] = logx[j];
      double* row = &pow[(j + 1) * kKlTerms];
      std::copy_n(row - kKlTerms, kKlTerms, row);
      if (!(x > 0)) continue;
      const double lx = std::log(x), inv = 1 / x;
      xlogx[j + 1] += x * lx;
      logx[j + 1] += lx;
      double pw = 1;
      for (int m = 0; m < kKlTerms; ++m) row[m] += pw *= inv;
    }
  }

  // The sum of (x - t) log(x - t) over the non-zero bins before n; none where the series
  // does not serve.
  std::optional<double> entropy(int64_t n, double t) const {
    const auto j = static_cast<size_t>(n);
    if (nonzero[j] == 0) return 0.0;
    if (!(min_nz[j] > 0) || t > kKlRatio * min_nz[j]) return std::nullopt;
    double e = xlogx[j];
    if (t == 0) return e;
    e -= t * (logx[j] + static_cast<double>(nonzero[j]));
    const double r = t / min_nz[j];
    double tm = t, rm = r;
    for (int m = 2; m <= kKlTerms + 1 && rm > 1e-18; ++m) {
      tm *= t;
      rm *= r;
      e += tm * kKlEntropy[static_cast<size_t>(m)] * pow[j * kKlTerms + static_cast<size_t>(m - 2)];
    }
    return e;
  }

  std::vector<double> sum, xlogx, logx, min_nz, pow;
  std::vector<int64_t> nonzero;
};

// The quantised groups 0 .. groups-1 of `width` bins (all but a candidate's last group, the
// same for every candidate of that width). A group with non-zero bins and a mean v other
// than 0 is filled: each of its bins holds v. Per filled group A = its counts plus eps per
// zero bin and N = its non-zero bins, so that its smoothed P sum is A - t N.
struct KlGroups {
  KlGroups(const KlPrefix& pre, int64_t groups, int64_t w) : width(w), a_pow(kKlTerms, 0), n_pow(kKlTerms, 0) {
    for (int64_t g = 0; g < groups; ++g) {
      const auto s = static_cast<size_t>(g * w), e = static_cast<size_t>((g + 1) * w);
      const int64_t nz = pre.nonzero[e] - pre.nonzero[s];
      if (nz == 0) continue;
      const double total = pre.sum[e] - pre.sum[s];
      const double v = total / static_cast<double>(nz);
      if (v == 0) continue;
      if (!(v > 0)) {
        ok = false;
        return;
      }
      const double a = total + kKlEps * static_cast<double>(w - nz), n = static_cast<double>(nz);
      vmin = std::min(vmin, v);
      fill += static_cast<double>(w);
      qsum += v * static_cast<double>(w);
      a_sum += a;
      n_sum += n;
      const double lv = std::log(v), inv = 1 / v;
      a_log += a * lv;
      n_log += n * lv;
      double pw = 1;
      for (size_t m = 0; m < static_cast<size_t>(kKlTerms); ++m) {
        pw *= inv;
        a_pow[m] += a * pw;
        n_pow[m] += n * pw;
      }
    }
  }

  // The sum over the filled groups of (A - t N) log(v - tau); none where the series does
  // not serve.
  std::optional<double> cross(double t, double tau) const {
    double c = a_log - t * n_log;
    if (fill == 0 || tau == 0) return c;
    if (tau > kKlRatio * vmin) return std::nullopt;
    const double r = tau / vmin;
    double tm = 1, rm = 1;
    for (int m = 1; m <= kKlTerms && rm > 1e-18; ++m) {
      tm *= tau;
      rm *= r;
      const auto k = static_cast<size_t>(m);
      c -= tm * kKlInverse[k] * (a_pow[k - 1] - t * n_pow[k - 1]);
    }
    return c;
  }

  int64_t width;
  bool ok = true;  // false: a group of negative mean
  double vmin = std::numeric_limits<double>::infinity();
  double fill = 0, qsum = 0, a_sum = 0, n_sum = 0, a_log = 0, n_log = 0;
  std::vector<double> a_pow, n_pow;
};

struct KlApprox {
  double kl, err;
};

// Candidate i from the tables (`outliers`: the counts from bin i on); none where the
// series do not serve or the value is not finite.
std::optional<KlApprox> kl_approx(const float* d, const KlPrefix& pre, const KlGroups& groups, double outliers,
                                  int64_t i, int64_t target) {
  if (!groups.ok) return std::nullopt;
  const int64_t n = i - 1, s0 = (target - 1) * groups.width;
  const auto jn = static_cast<size_t>(n), js = static_cast<size_t>(s0);
  // P: bins 0 .. n-1 as they are, bin n with the outliers.
  const double p_last = static_cast<double>(d[n]) + outliers;
  const int64_t zeros_p = (n - pre.nonzero[jn]) + (p_last == 0), nz_p = i - zeros_p;
  const double t = nz_p ? kKlEps * static_cast<double>(zeros_p) / static_cast<double>(nz_p) : 0.0;
  const double sp = pre.sum[jn] + p_last - t * static_cast<double>(nz_p) + kKlEps * static_cast<double>(zeros_p);
  const std::optional<double> e_bins = pre.entropy(n, t);
  if (!e_bins) return std::nullopt;
  double e = *e_bins + kKlEps * std::log(kKlEps) * static_cast<double>(zeros_p);
  if (p_last != 0) e += (p_last - t) * std::log(p_last - t);

  // The last group [s0, i) counts bin n with the outliers but leaves it unfilled.
  const int64_t nz_fill = pre.nonzero[jn] - pre.nonzero[js], n_last = nz_fill + (p_last != 0), fill_last = n - s0;
  const double v_last = n_last ? (pre.sum[jn + 1] - pre.sum[js]) / static_cast<double>(n_last) : 0.0;
  const bool filled_last = fill_last > 0 && n_last > 0 && v_last != 0;
  if (filled_last && !(v_last > 0)) return std::nullopt;
  const double s_last = (pre.sum[jn] - pre.sum[js]) - t * static_cast<double>(nz_fill) +
                        kKlEps * static_cast<double>(fill_last - nz_fill);
  const double nz_q = groups.fill + (filled_last ? static_cast<double>(fill_last) : 0.0);
  const double zeros_q = static_cast<double>(i) - nz_q;
  const double tau = nz_q > 0 ? kKlEps * zeros_q / nz_q : 0.0;
  const double sq =
      groups.qsum + (filled_last ? v_last * static_cast<double>(fill_last) : 0.0) - tau * nz_q + kKlEps * zeros_q;

  const std::optional<double> c_groups = groups.cross(t, tau);
  if (!c_groups) return std::nullopt;
  double c = *c_groups, s_filled = groups.a_sum - t * groups.n_sum;
  if (filled_last) {
    c += s_last * std::log(v_last - tau);
    s_filled += s_last;
  }
  c += (sp - s_filled) * std::log(kKlEps);  // unfilled bins: Q = eps
  const double lq = std::log(sq), lp = std::log(sp);
  const double kl = (e - c) / sp + lq - lp;
  if (!std::isfinite(kl)) return std::nullopt;
  return KlApprox{kl, 1e-12 * (1 + (std::fabs(e) + std::fabs(c)) / std::fabs(sp) + std::fabs(lq) + std::fabs(lp))};
}

struct KlBest {
  double kl = std::numeric_limits<double>::infinity();
  int64_t id = 0;
};

// The first candidate of least divergence, as the direct search over every candidate finds
// it (a NaN divergence is never the least).
KlBest least_kl(const float* d, int64_t len, int64_t target) {
  KlBest best;
  const auto consider = [&](int64_t i) {
    const double kl = kl_candidate(d, len, i, target);
    if (kl < best.kl) best = {kl, i - 1};
  };
  bool finite = true;
  for (int64_t k = 0; k < len; ++k) finite = finite && std::isfinite(d[k]);
  if (!finite || len <= target) {
    for (int64_t i = target; i < len; ++i) consider(i);
    return best;
  }
  const KlPrefix pre(d, len);
  std::vector<double> outliers(static_cast<size_t>(len + 1), 0.0);
  for (int64_t k = len - 1; k >= 0; --k) outliers[static_cast<size_t>(k)] = outliers[static_cast<size_t>(k + 1)] + d[k];
  std::optional<KlGroups> groups;
  std::vector<std::optional<KlApprox>> approx(static_cast<size_t>(len));
  double upper = std::numeric_limits<double>::infinity();
  for (int64_t i = target; i < len; ++i) {
    const int64_t w = i / target;
    if (!groups || groups->width != w) groups.emplace(pre, target - 1, w);
    auto& a = approx[static_cast<size_t>(i)];
    a = kl_approx(d, pre, *groups, outliers[static_cast<size_t>(i)], i, target);
    if (a) upper = std::min(upper, a->kl + a->err);
  }
  // Exact values wherever a candidate may be the least: the others lie above some exact one.
  for (int64_t i = target; i < len; ++i) {
    const auto& a = approx[static_cast<size_t>(i)];
    if (!a || a->kl - a->err <= upper) consider(i);
  }
  return best;
}

// ---- LRN ------------------------------------------------------------------------------

template <class T>
void lrn(const T* x, T* y, int64_t n, int64_t c, int64_t h, int64_t w, double alpha, double beta, double bias,
         int64_t size) {
  const int64_t pad = (size - 1) / 2;
  const double a = alpha / static_cast<double>(size * size);
  std::vector<double> rows(static_cast<size_t>(h * w));
  for (int64_t img = 0; img < n * c; ++img) {
    const T* xi = x + img * h * w;
    T* yi = y + img * h * w;
    // Horizontal sums of squares, then vertical sums of those: the window of each position.
    for (int64_t r = 0; r < h; ++r)
      for (int64_t col = 0; col < w; ++col) {
        double acc = 0;
        for (int64_t k = std::max<int64_t>(0, col - pad); k < std::min(w, col - pad + size); ++k) {
          const double v = xi[r * w + k];
          acc += v * v;
        }
        rows[static_cast<size_t>(r * w + col)] = acc;
      }
    for (int64_t r = 0; r < h; ++r)
      for (int64_t col = 0; col < w; ++col) {
        double acc = 0;
        for (int64_t k = std::max<int64_t>(0, r - pad); k < std::min(h, r - pad + size); ++k)
          acc += rows[static_cast<size_t>(k * w + col)];
        const double v = xi[r * w + col];
        yi[r * w + col] = static_cast<T>(v / std::pow(bias + a * acc, beta));
      }
  }
}

// ---- text dump ------------------------------------------------------------------------

template <class T>
bool write_values(std::FILE* f, const T* p, int64_t n) {
  char buf[64];
  for (int64_t i = 0; i < n; ++i) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf) - 1, p[i]);
    if (ec != std::errc()) return false;
    *end++ = '\n';
    if (std::fwrite(buf, 1, static_cast<size_t>(end - buf), f) != static_cast<size_t>(end - buf)) return false;
  }
  return true;
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------

#define NB_EXPORT __attribute__((visibility("default")))

extern "C" {

NB_EXPORT double cosine(const ArrayC* u, const ArrayC* v) {
  if (!float_pair(u, v)) return std::numeric_limits<double>::quiet_NaN();
  double nu = 0, nv = 0;
  const double dot =
      with_float(u, [&](auto* a) { return with_float(v, [&](auto* b) { return dot_norms(a, b, u->size, nu, nv); }); });
  return dot / (std::sqrt(nu) * std::sqrt(nv));
}

NB_EXPORT double mean_squared_error(const ArrayC* u, const ArrayC* v) {
  if (!float_pair(u, v)) return std::numeric_limits<double>::quiet_NaN();
  const double acc =
      with_float(u, [&](auto* a) { return with_float(v, [&](auto* b) { return sq_diff(a, b, u->size); }); });
  return acc / static_cast<double>(u->size);
}

NB_EXPORT int32_t mean_squared_error_channel(const ArrayC* u, const ArrayC* v, ArrayC* out) {
  if (!float_pair(u, v) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (out->dtype != ARRAYC_FLOAT64) return NB_BAD_DTYPE;
  if (!same_shape(u, v) || u->ndim < 1 || out->ndim != 1) return NB_BAD_SHAPE;
  // Channels lie on axis 1 of an (N, C, H, W) pair, else on axis 0.
  const int axis = u->ndim == 4 ? 1 : 0;
  const int64_t channels = u->shape[axis];
  if (out->shape[0] != channels) return NB_BAD_SHAPE;
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= u->shape[i];
  for (int i = axis + 1; i < u->ndim; ++i) inner *= u->shape[i];
  double* r = out_data<double>(out);
  with_float(u, [&](auto* a) {
    return with_float(v, [&](auto* b) {
      // A channel's elements in order, one run of `inner` per outer index.
      for (int64_t ch = 0; ch < channels; ++ch) {
        squared_errors::Lanes lanes{};
        for (int64_t o = 0; o < outer; ++o) {
          const int64_t at = (o * channels + ch) * inner;
          squared_errors::add(a + at, b + at, inner, o * inner, lanes);
        }
        r[ch] = squared_errors::total(lanes) / static_cast<double>(outer * inner);
      }
      return 0;
    });
  });
  return NB_OK;
}

NB_EXPORT int32_t fake(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int32_t d_min, int32_t d_max,
                       ArrayC* out) {
  return fake_kernel(tensor, scale, zp, d_min, d_max, out);
}

NB_EXPORT int32_t fake_fp16(const ArrayC* tensor, ArrayC* out) { return round_kernel(Format::fp16, tensor, out); }
NB_EXPORT int32_t fake_bfp16(const ArrayC* tensor, ArrayC* out) { return round_kernel(Format::bf16, tensor, out); }
NB_EXPORT int32_t fake_tfp32(const ArrayC* tensor, ArrayC* out) { return round_kernel(Format::tf32, tensor, out); }

NB_EXPORT int32_t uxLRN(const ArrayC* tensor, int32_t inWidth, int32_t inHeight, int32_t channels, int32_t batch_size,
                        float alpha, float beta, float bias, int32_t local_size, ArrayC* out) {
  if (!valid(tensor) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (!is_float(tensor->dtype) || out->dtype != tensor->dtype) return NB_BAD_DTYPE;
  if (tensor->ndim != 4 || !same_shape(tensor, out) || tensor->shape[0] != batch_size || tensor->shape[1] != channels ||
      tensor->shape[2] != inHeight || tensor->shape[3] != inWidth)
    return NB_BAD_SHAPE;
  if (local_size < 1) return NB_BAD_ARGUMENT;
  if (tensor->dtype == ARRAYC_FLOAT64)
    lrn(static_cast<const double*>(tensor->ptr), out_data<double>(out), batch_size, channels, inHeight, inWidth, alpha,
        beta, bias, local_size);
  else
    lrn(static_cast<const float*>(tensor->ptr), out_data<float>(out), batch_size, channels, inHeight, inWidth, alpha,
        beta, bias, local_size);
  return NB_OK;
}

// One value a line, in the shortest form that reads back as the same value. Written to a
// new temporary file beside the target (never through a link) and renamed over it, so a
// failure leaves no half file; errno then holds the reason.
NB_EXPORT int32_t savetxt(const char* path, const ArrayC* tensor) {
  if (!path || !*path || !valid(tensor)) return NB_BAD_DESCRIPTOR;
  if (!is_float(tensor->dtype)) return NB_BAD_DTYPE;
  static std::atomic<uint64_t> serial{0};
  const std::string tmp =
      std::string(path) + ".tmp" + std::to_string(static_cast<long>(getpid())) + "_" + std::to_string(serial++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return NB_IO_ERROR;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return NB_IO_ERROR;
  }
  errno = 0;
  bool ok = with_float(tensor, [&](auto* p) { return write_values(f, p, tensor->size); });
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(tmp.c_str(), path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err ? err : EIO;
    return NB_IO_ERROR;
  }
  return NB_OK;
}

// The candidate count of retained bins whose quantised histogram is closest (least KL
// divergence) to the clipped histogram; out = [min_kl, index of the last retained bin], as
// float64, so that the caller's bound sees the divergence unrounded. A histogram with no
// candidate (not longer than target_bin) gives [inf, 0]. Linear in the bin count for
// histograms of counts; the direct search is the fall-back.
NB_EXPORT int32_t calc_kl(const ArrayC* distrib, int32_t target_bin, ArrayC* out) {
  if (!valid(distrib) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (distrib->dtype != ARRAYC_FLOAT32 || out->dtype != ARRAYC_FLOAT64) return NB_BAD_DTYPE;
  if (distrib->ndim != 1 || out->ndim != 1 || out->shape[0] != 2) return NB_BAD_SHAPE;
  if (target_bin < 1) return NB_BAD_ARGUMENT;
  const auto* d = static_cast<const float*>(distrib->ptr);
  const int64_t len = distrib->shape[0];
  const KlBest b = least_kl(d, len, target_bin);
  double* r = out_data<double>(out);
  r[0] = b.kl;
  r[1] = static_cast<double>(b.id);
  return NB_OK;
}

NB_EXPORT int32_t sum_p_n(const ArrayC* tensor, ArrayC* out) {
  if (!valid(tensor) || !valid(out)) return NB_BAD_DESCRIPTOR;
  if (!is_float(tensor->dtype) || out->dtype != ARRAYC_FLOAT32) return NB_BAD_DTYPE;
  if (out->ndim != 1 || out->shape[0] != 2) return NB_BAD_SHAPE;
  // Summed in double precision (NaN counts on neither side); the two sums are rounded to
  // float32.
  double pos = 0, neg = 0;
  with_float(tensor, [&](auto* p) {
    sums_p_n(p, tensor->size, pos, neg);
    return 0;
  });
  float* r = out_data<float>(out);
  r[0] = static_cast<float>(pos);
  r[1] = static_cast<float>(neg);
  return NB_OK;
}

}  // extern "C"

// The definitions match the signatures the bridges bind.
static_assert(std::is_same_v<decltype(&cosine), nb_cosine_fn>);
static_assert(std::is_same_v<decltype(&mean_squared_error), nb_mean_squared_error_fn>);
static_assert(std::is_same_v<decltype(&mean_squared_error_channel), nb_mean_squared_error_channel_fn>);
static_assert(std::is_same_v<decltype(&fake), nb_fake_fn>);
static_assert(std::is_same_v<decltype(&fake_fp16), nb_fake_fp16_fn>);
static_assert(std::is_same_v<decltype(&fake_bfp16), nb_fake_bfp16_fn>);
static_assert(std::is_same_v<decltype(&fake_tfp32), nb_fake_tfp32_fn>);
static_assert(std::is_same_v<decltype(&uxLRN), nb_uxLRN_fn>);
static_assert(std::is_same_v<decltype(&savetxt), nb_savetxt_fn>);
static_assert(std::is_same_v<decltype(&calc_kl), nb_calc_kl_fn>);
static_assert(std::is_same_v<decltype(&sum_p_n), nb_sum_p_n_fn>);
