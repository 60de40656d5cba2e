// The product runs in blocks: rows of the left operand in blocks of kRowBlock, the inner
// dimension in blocks of at most kMaxKc, and per block a 6 x 16 register kernel (6 x 32, two
// panels at once, on machines with AVX-512) sweeps every panel of the packed right operand. A
// block of patches is gathered into a buffer of its own first, each kernel call's six rows
// interleaved (column p of the six at 6 p), so that the kernel reads them as one stream and a
// convolution reads its image once per block; a matrix is read in place.
// The first inner block starts from the bias and the sum (so the sum may be the output
// itself), or from the bias alone and the last adds the sum (sum_last); the last applies the
// activation.
#include "evaluator/nn_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_activation.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "support/array_math.h"

namespace vexa::session::nn {

namespace {

constexpr int64_t kPanel = 16;     // columns side by side in a packed panel
constexpr int64_t kRows = 6;       // rows per register kernel call
constexpr int64_t kMaxKc = kPackedMaxKc;  // inner block: a panel's block stays in the first-level cache
constexpr int64_t kRowBlock = 96;  // rows per block: their inner block stays in the second level
// The least work worth a share of its own (multiply-adds).
constexpr int64_t kShareWork = int64_t{1} << 19;
// What streaming one float of the right operand in from memory costs, in multiply-adds,
// and gathering one of the patches.
constexpr int64_t kStreamCost = 8, kGatherCost = 2;
// Bytes of the patches, interleaved, up to which they are gathered whole once before the jobs
// where several jobs read the same rows (else each job gathers the blocks it reads).
constexpr int64_t kWholeLeft = int64_t{2} << 20;
// Patches whose packed weights take at most kAllPanelsBytes are shared out by rows alone,
// where jobs of kAllPanelsRows rows or fewer (a multiple of kRows) give every thread one: each
// job gathers its rows once, in cache, for every panel, and the jobs are claimed one by one.
// 15 threads, median of 120-240 runs: ResNet-18's 3x3 stride-2 layers 64 to 128 channels at
// 56x56 339 -> 225 us (18 rows), 128 to 256 at 28x28 281 -> 209 (12 rows), GoogLeNet's 96 to
// 208 at 14x14 212 -> 162; with more weights (144 to 288 channels, 1.5 MB) slower, 319 -> 337.
constexpr int64_t kAllPanelsBytes = int64_t{5} << 18, kAllPanelsRows = 3 * kRows;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t block_of(int64_t k) { return ceil_div(k, ceil_div(k, kMaxKc)); }

// Offset of block [k0, k0 + len) of panel j.
int64_t panel_at(const PackedMatrix& b, int64_t k0, int64_t len, int64_t j) {
  return k0 * ceil_div(b.n, kPanel) * kPanel + j * len * kPanel;
}

// Calls f(k0, len, j) for every block [k0, k0 + len) of every panel j of the packed form,
// the blocks shared out on the pool (each writes a range of its own) panel by panel: a job's
// blocks of one panel read the same columns of the source, which a convolution's weights
// hold far apart (one output channel's taps after another's), while they are in cache.
template <class F>
void for_each_block(const PackedMatrix& b, F&& f) {
  const int64_t panels = ceil_div(b.n, kPanel), blocks = ceil_div(b.k, b.kc);
  parallel_for(blocks * panels, grain_for(b.kc * kPanel), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1; ++u) {
      const int64_t k0 = u % blocks * b.kc;
      f(k0, std::min(b.kc, b.k - k0), u / blocks);
    }
  });
}

// Calls f(p, j, at) for every element of the packed form, `at` its index there.
template <class F>
void for_each_packed(const PackedMatrix& b, F&& f) {
  for_each_block(b, [&](int64_t k0, int64_t len, int64_t j) {
    const int64_t at = panel_at(b, k0, len, j);
    for (int64_t p = 0; p < len; ++p)
      for (int64_t l = 0; l < kPanel; ++l) f(k0 + p, j * kPanel + l, at + p * kPanel + l);
  });
}

// How a form holds its elements: floats, halves, or steps of `step` from `base`.
struct Held {
  DType dtype = DType::float32;
  float step = 0.0f;
  int32_t base = 0;
};

// `kept`: the packed form outlives the run that made it (a constant's), so it takes no
// storage from the run's arena.
// A k x n packed form with its storage (kept: long-lived, a node's constant).
PackedMatrix packed_storage(int64_t k, int64_t n, bool kept, const Held& held = {}) {
  PackedMatrix b{k, n, block_of(k), Array(), held.step, held.base};
  std::optional<LongLivedBuffers> long_lived;
  if (kept) long_lived.emplace();
  b.data = Array::uninitialized(held.dtype, {k * ceil_div(n, kPanel) * kPanel});
  return b;
}

void to_halves(const float* x, int64_t n, float16_t* out);
bool exact_halves(const float* x, int64_t n);
std::optional<Held> exact_steps(const float* x, int64_t n);
void to_steps(const float* x, int64_t n, float step, int32_t base, uint8_t* out);

// A form held in fewer bytes: each block is made in floats, then narrowed.
template <class Read>
PackedMatrix pack(int64_t k, int64_t n, bool kept, const Held& held, Read&& read) {
  PackedMatrix b = packed_storage(k, n, kept, held);
  if (held.dtype == DType::float32) {
    float* out = b.data.mutable_data<float>();
    for_each_packed(b, [&](int64_t p, int64_t j, int64_t at) { out[at] = j < n ? read(p, j) : 0.0f; });
    return b;
  }
  void* out = b.data.mutable_raw();
  for_each_block(b, [&](int64_t k0, int64_t len, int64_t j) {
    float block[kMaxKc * kPanel];
    for (int64_t p = 0; p < len; ++p)
      for (int64_t l = 0; l < kPanel; ++l) {
        const int64_t col = j * kPanel + l;
        block[p * kPanel + l] = col < n ? read(k0 + p, col) : 0.0f;
      }
    const int64_t at = panel_at(b, k0, len, j);
    if (b.halves())
      to_halves(block, len * kPanel, static_cast<float16_t*>(out) + at);
    else
      to_steps(block, len * kPanel, b.step, b.base, static_cast<uint8_t*>(out) + at);
  });
  return b;
}

// Whether the first values show at most 256 bit patterns, as values within 256 steps must: a
// float model's weights fail here without a pass over the whole tensor.
bool few_patterns(const float* x, int64_t count) {
  constexpr int64_t kSteps = 256;
  const int64_t n = std::min<int64_t>(count, 2 * kSteps);
  if (n <= kSteps) return true;
  std::vector<uint32_t> bits(static_cast<size_t>(n));
  std::memcpy(bits.data(), x, static_cast<size_t>(n) * sizeof(float));
  std::sort(bits.begin(), bits.end());
  return std::unique(bits.begin(), bits.end()) - bits.begin() <= kSteps;
}

// How a kept form of the `count` values at x holds them: the fewest bytes that give them back.
Held kept_form(const float* x, int64_t count, bool kept) {
  if (!kept || !has_f16c() || count == 0) return {};
  if (few_patterns(x, count)) {
    if (const std::optional<Held> s = exact_steps(x, count)) return *s;
  }
  if (exact_halves(x, count)) return {DType::float16};
  return {};
}

// B's rows as runs of columns (column stride 1): each panel row is one copy.
PackedMatrix pack_rows(const float* b, int64_t k, int64_t n, int64_t row_stride, bool kept) {
  PackedMatrix packed = packed_storage(k, n, kept);
  float* out = packed.data.mutable_data<float>();
  for_each_block(packed, [&](int64_t k0, int64_t len, int64_t j) {
    const int64_t cols = std::min(kPanel, n - j * kPanel);
    float* o = out + panel_at(packed, k0, len, j);
    for (int64_t p = 0; p < len; ++p, o += kPanel) {
      std::memcpy(o, b + (k0 + p) * row_stride + j * kPanel, static_cast<size_t>(cols) * sizeof(float));
      std::fill(o + cols, o + kPanel, 0.0f);
    }
  });
  return packed;
}

template <class Write>
void unpack(const PackedMatrix& b, Write&& write) {
  if (b.steps()) {
    const uint8_t* in = b.data.data<uint8_t>();
    for_each_packed(b, [&](int64_t p, int64_t j, int64_t at) {
      if (j < b.n) write(p, j, static_cast<float>(static_cast<int32_t>(in[at]) + b.base) * b.step);
    });
    return;
  }
  if (b.halves()) {
    const float16_t* in = b.data.data<float16_t>();
    for_each_packed(b, [&](int64_t p, int64_t j, int64_t at) {
      if (j < b.n) write(p, j, static_cast<float>(in[at]));
    });
    return;
  }
  const float* in = b.data.data<float>();
  for_each_packed(b, [&](int64_t p, int64_t j, int64_t at) {
    if (j < b.n) write(p, j, in[at]);
  });
}

// Where a kernel call writes and what it applies.
struct Out {
  float* c;
  int64_t ldc;
  int64_t cols;       // 16 a panel, or fewer in the last panel
  bool first, last;   // inner blocks
  const float* bias;  // at the call's first column
  const float* sum;   // at the call's first row and column
  int64_t ld_sum;
  const GemmEpilogue* e;
};

// Element (r, p) of a kernel call's rows: rows `lda` apart, or interleaved (at p * kRows + r).
template <bool Interleaved>
inline const float* a_at(const float* a, int64_t lda, int r, int64_t p) {
  return Interleaved ? a + p * kRows + r : a + r * lda + p;
}

// A kernel call's rows read where they lie in a channels-last image: the inner block as runs
// of columns, each run one stretch of the image per row (the pixels under adjacent taps of
// one kernel row), `off` floats from the row's patch origin, so that no copy of the patches
// is made. The runs hang on the block's columns only; each call holds its rows' origins.
constexpr int kMaxRuns = 4;
struct Runs {
  int count = 0;
  int64_t len[kMaxRuns], off[kMaxRuns];
  // Image rows and columns of a run's taps from the patch origin, for the bounds.
  int64_t dy[kMaxRuns], dx0[kMaxRuns], dx1[kMaxRuns];
};

// Everything from here to VEXA_AVX2_FMA_F16C_END runs only once has_avx2_fma() holds; what
// reads halves, only once has_f16c() holds too.
VEXA_AVX2_FMA_F16C_BEGIN

// Lanes [0, cols) and [8, cols) of a partial panel.
inline __m256i lane_mask(int64_t from, int64_t cols) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cols - from)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline __m256 load(const float* p, bool full, __m256i mask) {
  return full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

// Eight elements of a panel row as floats: halves widened exactly.
inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const float16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void to_halves_f16c(const float* x, int64_t n, float16_t* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) out[i] = float16_t::from_bits(_cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT));
}

// Steps of `step` from `base`, widened: float(c + base) * step, one rounding.
inline __m256 widen8(const uint8_t* p, __m256i base, __m256 step) {
  const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(c, base)), step);
}

void widen_steps_avx2(const uint8_t* c, int64_t n, float step, int32_t base, float* out) {
  const __m256i b = _mm256_set1_epi32(base);
  const __m256 s = _mm256_set1_ps(step);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, widen8(c + i, b, s));
  for (; i < n; ++i) out[i] = static_cast<float>(static_cast<int32_t>(c[i]) + base) * step;
}

// The least magnitude of a non-zero value (infinity without one).
float least_magnitude_avx2(const float* x, int64_t n) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 least = inf;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude);
    const __m256 nonzero = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    least = _mm256_min_ps(least, _mm256_blendv_ps(inf, a, nonzero));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, least);
  float step = std::numeric_limits<float>::infinity();
  for (const float v : lanes) step = std::min(step, v);
  for (; i < n; ++i)
    if (const float a = std::fabs(x[i]); a != 0.0f) step = std::min(step, a);
  return step;
}

// Whether every value is a whole number of steps (up to 2^24, exact as floats) that widens
// back to its own bits; `lo` and `hi` take in the least and most numbers, zero included.
bool whole_steps_avx2(const float* x, int64_t n, float step, int32_t& lo, int32_t& hi) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 s = _mm256_set1_ps(step);
  __m256i lo8 = _mm256_setzero_si256(), hi8 = _mm256_setzero_si256();
  const __m256 limit = _mm256_set1_ps(0x1p24f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 q = _mm256_round_ps(_mm256_div_ps(v, s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 ok_range = _mm256_cmp_ps(_mm256_and_ps(q, magnitude), limit, _CMP_LE_OQ);
    const __m256i k = _mm256_cvtps_epi32(q);
    const __m256 back = _mm256_mul_ps(_mm256_cvtepi32_ps(k), s);
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(v), _mm256_castps_si256(back));
    if (_mm256_movemask_epi8(_mm256_and_si256(same, _mm256_castps_si256(ok_range))) != -1) return false;
    lo8 = _mm256_min_epi32(lo8, k);
    hi8 = _mm256_max_epi32(hi8, k);
  }
  for (; i < n; ++i) {
    const float q = std::nearbyint(x[i] / step);
    if (!(std::fabs(q) <= 0x1p24f)) return false;
    const auto k = static_cast<int32_t>(q);
    const float back = static_cast<float>(k) * step;
    if (std::memcmp(&back, x + i, sizeof(float)) != 0) return false;
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  alignas(32) int32_t l8[8], h8[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l8), lo8);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h8), hi8);
  for (int l = 0; l < 8; ++l) {
    lo = std::min(lo, l8[l]);
    hi = std::max(hi, h8[l]);
  }
  return true;
}

void to_steps_avx2(const float* x, int64_t n, float step, int32_t base, uint8_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(static_cast<int32_t>(std::nearbyint(x[i] / step)) - base);
}

// Whether every value, narrowed to a half and widened again, gives back its own bits.
bool exact_halves_f16c(const float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 back = _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(v), _mm256_castps_si256(back));
    if (_mm256_movemask_epi8(same) != -1) return false;
  }
  for (; i < n; ++i) {
    const float back = _cvtsh_ss(_cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT));
    if (std::memcmp(&back, x + i, sizeof(float)) != 0) return false;
  }
  return true;
}

// c[R][16] (+)= a[R][kc] x b[kc][16] (b of floats or halves); InPlace: row r's runs read
// from the image `a` at origin[r] + the run's offset.
template <int R, bool Interleaved, class B, bool InPlace = false>
void kernel(const float* a, int64_t lda, const B* b, int64_t kc, const Out& o, const Runs* runs = nullptr,
            const int64_t* origin = nullptr) {
  const bool full = o.cols == kPanel;
  const __m256i m0 = lane_mask(0, o.cols), m1 = lane_mask(8, o.cols);
  __m256 acc[R][2];
  if (o.first) {
    const __m256 b0 = o.bias ? load(o.bias, full, m0) : _mm256_setzero_ps();
    const __m256 b1 = o.bias ? load(o.bias + 8, full, m1) : _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      acc[r][0] = b0;
      acc[r][1] = b1;
      if (o.sum && !o.e->sum_last) {
        const __m256 scale = _mm256_set1_ps(o.e->sum_scale);
        acc[r][0] = _mm256_fmadd_ps(scale, load(o.sum + r * o.ld_sum, full, m0), acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(scale, load(o.sum + r * o.ld_sum + 8, full, m1), acc[r][1]);
      }
    }
  } else {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      acc[r][0] = load(o.c + r * o.ldc, full, m0);
      acc[r][1] = load(o.c + r * o.ldc + 8, full, m1);
    }
  }
  if constexpr (InPlace) {
    // The same multiply-adds in the same order, each run's rows read in place.
    for (int q = 0; q < runs->count; ++q) {
      const float* row[R];
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) row[r] = a + (origin[r] + runs->off[q]);
      for (int64_t p = 0, len = runs->len[q]; p < len; ++p, b += kPanel) {
        const __m256 b0 = load8(b), b1 = load8(b + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
          const __m256 av = _mm256_broadcast_ss(row[r] + p);
          acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
        }
      }
    }
  } else {
    for (int64_t p = 0; p < kc; ++p) {
      const __m256 b0 = load8(b + p * kPanel), b1 = load8(b + p * kPanel + 8);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(a_at<Interleaved>(a, lda, r, p));
        acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
      }
    }
  }
  if (o.last && o.sum && o.e->sum_last) {
    const __m256 scale = _mm256_set1_ps(o.e->sum_scale);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      acc[r][0] = _mm256_fmadd_ps(scale, load(o.sum + r * o.ld_sum, full, m0), acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(scale, load(o.sum + r * o.ld_sum + 8, full, m1), acc[r][1]);
    }
  }
  if (o.last && o.e->act.kind != Activation::kNone) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      acc[r][0] = activate(acc[r][0], o.e->act);
      acc[r][1] = activate(acc[r][1], o.e->act);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    if (full) {
      _mm256_storeu_ps(o.c + r * o.ldc, acc[r][0]);
      _mm256_storeu_ps(o.c + r * o.ldc + 8, acc[r][1]);
    } else {
      _mm256_maskstore_ps(o.c + r * o.ldc, m0, acc[r][0]);
      _mm256_maskstore_ps(o.c + r * o.ldc + 8, m1, acc[r][1]);
    }
  }
}

template <bool Interleaved, class B>
void run_kernel(int64_t rows, const float* a, int64_t lda, const B* b, int64_t kc, const Out& o) {
  switch (rows) {
    case 6: kernel<6, Interleaved>(a, lda, b, kc, o); break;
    case 5: kernel<5, Interleaved>(a, lda, b, kc, o); break;
    case 4: kernel<4, Interleaved>(a, lda, b, kc, o); break;
    case 3: kernel<3, Interleaved>(a, lda, b, kc, o); break;
    case 2: kernel<2, Interleaved>(a, lda, b, kc, o); break;
    default: kernel<1, Interleaved>(a, lda, b, kc, o); break;
  }
}

// The kernel on a call's six rows read in place in `image`.
template <class B>
void run_kernel_runs(const Runs& runs, const float* image, const int64_t* origin, const B* b, const Out& o) {
  kernel<6, false, B, true>(image, 0, b, 0, o, &runs, origin);
}

// Six rows of len floats (`ld` apart) interleaved into o: column p of the six at 6 p.
void interleave_six(const float* src, int64_t ld, int64_t len, float* o) {
  const __m256 z = _mm256_setzero_ps();
  const __m256i six = lane_mask(0, kRows);
  int64_t p = 0;
  for (; p + 8 <= len; p += 8, o += 8 * kRows) {
    const float* s = src + p;
    const __m256 r0 = _mm256_loadu_ps(s), r1 = _mm256_loadu_ps(s + ld), r2 = _mm256_loadu_ps(s + 2 * ld);
    const __m256 r3 = _mm256_loadu_ps(s + 3 * ld), r4 = _mm256_loadu_ps(s + 4 * ld), r5 = _mm256_loadu_ps(s + 5 * ld);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    // Columns c and c + 4 of rows 0-3, and of rows 4-5 (two zero lanes after them).
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 v0 = _mm256_shuffle_ps(t4, z, 0x44), v1 = _mm256_shuffle_ps(t4, z, 0xee);
    const __m256 v2 = _mm256_shuffle_ps(t5, z, 0x44), v3 = _mm256_shuffle_ps(t5, z, 0xee);
    // Each column's two last lanes are written over by the next column.
    _mm256_storeu_ps(o, _mm256_permute2f128_ps(u0, v0, 0x20));
    _mm256_storeu_ps(o + 6, _mm256_permute2f128_ps(u1, v1, 0x20));
    _mm256_storeu_ps(o + 12, _mm256_permute2f128_ps(u2, v2, 0x20));
    _mm256_storeu_ps(o + 18, _mm256_permute2f128_ps(u3, v3, 0x20));
    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(u0, v0, 0x31));
    _mm256_storeu_ps(o + 30, _mm256_permute2f128_ps(u1, v1, 0x31));
    _mm256_storeu_ps(o + 36, _mm256_permute2f128_ps(u2, v2, 0x31));
    _mm256_maskstore_ps(o + 42, six, _mm256_permute2f128_ps(u3, v3, 0x31));
  }
  for (; p < len; ++p, o += kRows)
    for (int64_t r = 0; r < kRows; ++r) o[r] = src[r * ld + p];
}

// Rows [p0, p0 + 8) by columns [i0, i0 + 8) of a (rows lda apart) into rows [i0, i0 + 8) by
// columns [p0, p0 + 8) of r (rows ldr apart).
void transpose8(const float* a, int64_t lda, float* r, int64_t ldr) {
  __m256 x[8], y[8];
  for (int q = 0; q < 8; ++q) x[q] = _mm256_loadu_ps(a + q * lda);
  for (int q = 0; q < 8; q += 2) {
    y[q] = _mm256_unpacklo_ps(x[q], x[q + 1]);
    y[q + 1] = _mm256_unpackhi_ps(x[q], x[q + 1]);
  }
  for (int q = 0; q < 8; q += 4) {
    x[q] = _mm256_shuffle_ps(y[q], y[q + 2], 0x44);
    x[q + 1] = _mm256_shuffle_ps(y[q], y[q + 2], 0xee);
    x[q + 2] = _mm256_shuffle_ps(y[q + 1], y[q + 3], 0x44);
    x[q + 3] = _mm256_shuffle_ps(y[q + 1], y[q + 3], 0xee);
  }
  for (int q = 0; q < 4; ++q) {
    _mm256_storeu_ps(r + q * ldr, _mm256_permute2f128_ps(x[q], x[q + 4], 0x20));
    _mm256_storeu_ps(r + (q + 4) * ldr, _mm256_permute2f128_ps(x[q], x[q + 4], 0x31));
  }
}

VEXA_AVX2_FMA_F16C_END

// Machines with AVX-512 sweep two panels at once, a panel row in one register: the same
// multiply-adds in the same order per output, so both kernels give equal results.

VEXA_AVX512F_BEGIN

inline __mmask16 panel_mask(int64_t cols) {
  return cols >= kPanel ? static_cast<__mmask16>(0xffff)
                        : static_cast<__mmask16>((1u << std::max<int64_t>(cols, 0)) - 1);
}

// The activation on sixteen lanes, eight at a time as the AVX2 kernel applies it.
inline __m512 activate16(__m512 v, const Activation& act) {
  if (act.kind == Activation::kSilu) return _mm512_mul_ps(v, sigmoid16(v));
  alignas(64) float t[16];
  _mm512_store_ps(t, v);
  _mm256_store_ps(t, activate(_mm256_load_ps(t), act));
  _mm256_store_ps(t + 8, activate(_mm256_load_ps(t + 8), act));
  return _mm512_load_ps(t);
}

inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
// The zero-masked conversion with every lane selected: the plain one merges into
// _mm512_undefined_ps, which GCC 12 reports as maybe uninitialised wherever it is inlined.
inline __m512 load16(const float16_t* p) {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xffff), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// c[R][16 P] (+)= a[R][kc] x (panels b[0..P)); o.cols counts the columns of all P panels.
template <int R, int P, bool Interleaved, class B>
void kernel16(const float* a, int64_t lda, const B* const* b, int64_t kc, const Out& o) {
  __mmask16 m[P];
  for (int q = 0; q < P; ++q) m[q] = panel_mask(o.cols - q * kPanel);
  __m512 acc[R][P];
  if (o.first) {
    const __m512 scale = _mm512_set1_ps(o.e->sum_scale);
    for (int q = 0; q < P; ++q) {
      const __m512 bias = o.bias ? _mm512_maskz_loadu_ps(m[q], o.bias + q * kPanel) : _mm512_setzero_ps();
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        acc[r][q] = bias;
        if (o.sum && !o.e->sum_last)
          acc[r][q] = _mm512_fmadd_ps(scale, _mm512_maskz_loadu_ps(m[q], o.sum + r * o.ld_sum + q * kPanel), acc[r][q]);
      }
    }
  } else {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
      for (int q = 0; q < P; ++q) acc[r][q] = _mm512_maskz_loadu_ps(m[q], o.c + r * o.ldc + q * kPanel);
  }
  for (int64_t p = 0; p < kc; ++p) {
    __m512 bv[P];
    for (int q = 0; q < P; ++q) bv[q] = load16(b[q] + p * kPanel);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(*a_at<Interleaved>(a, lda, r, p));
      for (int q = 0; q < P; ++q) acc[r][q] = _mm512_fmadd_ps(av, bv[q], acc[r][q]);
    }
  }
  if (o.last && o.sum && o.e->sum_last) {
    const __m512 scale = _mm512_set1_ps(o.e->sum_scale);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
      for (int q = 0; q < P; ++q)
        acc[r][q] = _mm512_fmadd_ps(scale, _mm512_maskz_loadu_ps(m[q], o.sum + r * o.ld_sum + q * kPanel), acc[r][q]);
  }
  const bool act = o.last && o.e->act.kind != Activation::kNone;
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r)
    for (int q = 0; q < P; ++q)
      _mm512_mask_storeu_ps(o.c + r * o.ldc + q * kPanel, m[q], act ? activate16(acc[r][q], o.e->act) : acc[r][q]);
}

template <int P, bool Interleaved, class B>
void run_kernel16(int64_t rows, const float* a, int64_t lda, const B* const* b, int64_t kc, const Out& o) {
  switch (rows) {
    case 6: kernel16<6, P, Interleaved>(a, lda, b, kc, o); break;
    case 5: kernel16<5, P, Interleaved>(a, lda, b, kc, o); break;
    case 4: kernel16<4, P, Interleaved>(a, lda, b, kc, o); break;
    case 3: kernel16<3, P, Interleaved>(a, lda, b, kc, o); break;
    case 2: kernel16<2, P, Interleaved>(a, lda, b, kc, o); break;
    default: kernel16<1, P, Interleaved>(a, lda, b, kc, o); break;
  }
}

VEXA_AVX512F_END

const GemmEpilogue kNoEpilogue;

// Columns [k0, k1) of patch rows [r0, r1) into out (rows `ld` apart).
void gather(const Patches& s, int64_t r0, int64_t r1, int64_t k0, int64_t k1, float* out, int64_t ld) {
  const int64_t pixels = s.oh * s.ow;
  for (int64_t q = r0; q < r1; ++q) {
    const int64_t img = q / pixels, oy = q % pixels / s.ow, ox = q % s.ow;
    float* o = out + (q - r0) * ld - k0;
    for (int64_t p = k0; p < k1;) {
      const int64_t t = p / s.c, ci = p - t * s.c, kx = t % s.kw;
      const int64_t iy = oy * s.stride_h - s.pad_t + t / s.kw * s.dil_h;
      const int64_t ix = ox * s.stride_w - s.pad_l + kx * s.dil_w;
      const bool inside = iy >= 0 && iy < s.h && ix >= 0 && ix < s.w;
      // Undilated taps along a kernel row read adjacent pixels: one copy for all of them
      // that lie inside the image.
      const int64_t taps = inside && s.dil_w == 1 ? std::min(s.kw - kx, s.w - ix) : 1;
      const int64_t run = std::min(taps * s.c - ci, k1 - p);
      if (inside)
        std::memcpy(o + p, s.x + ((img * s.h + iy) * s.w + ix) * s.c + ci, static_cast<size_t>(run) * sizeof(float));
      else
        std::fill(o + p, o + p + run, 0.0f);
      p += run;
    }
  }
}

// Columns [k0, k1) of patch rows [r0, r1) into `out`, each kernel call's kRows rows
// interleaved: element (q, p) at (q - r0) * len + (p - k0) * kRows + (q - r0) % kRows for
// q - r0 a multiple of kRows.
void gather_interleaved(const Patches& s, int64_t r0, int64_t r1, int64_t k0, int64_t k1, float* out) {
  const int64_t len = k1 - k0;
  alignas(32) float rows[kRows * kMaxKc];
  for (int64_t q0 = r0; q0 < r1; q0 += kRows) {
    const int64_t n = std::min(kRows, r1 - q0);
    gather(s, q0, q0 + n, k0, k1, rows, len);
    float* o = out + (q0 - r0) * len;
    if (n == kRows) {
      interleave_six(rows, len, len, o);
    } else {
      for (int64_t p = 0; p < len; ++p)
        for (int64_t r = 0; r < n; ++r) o[p * kRows + r] = rows[r * len + p];
    }
  }
}

// Columns [k0, k1) as runs of the image (the first run of a kernel row to its end, or to k1);
// false where they take more than kMaxRuns runs.
bool runs_of(const Patches& s, int64_t k0, int64_t k1, Runs& runs) {
  int count = 0;
  for (int64_t p = k0; p < k1; ++count) {
    if (count == kMaxRuns) return false;
    const int64_t t = p / s.c, ci = p - t * s.c, ky = t / s.kw, kx = t % s.kw;
    // Undilated taps along a kernel row read adjacent pixels.
    const int64_t taps = s.dil_w == 1 ? s.kw - kx : 1;
    const int64_t len = std::min(taps * s.c - ci, k1 - p);
    const int64_t last_kx = kx + (ci + len - 1) / s.c;
    runs.len[count] = len;
    runs.off[count] = (ky * s.dil_h * s.w + kx * s.dil_w) * s.c + ci;
    runs.dy[count] = ky * s.dil_h;
    runs.dx0[count] = kx * s.dil_w;
    runs.dx1[count] = last_kx * s.dil_w;
    p += len;
  }
  runs.count = count;
  return true;
}

// The origins of the kRows patch rows from q0 (their top-left tap's place in the image, which
// may lie in the padding); false where a row's runs read the padding.
bool rows_inside(const Patches& s, int64_t q0, const Runs& runs, int64_t* origin) {
  const int64_t pixels = s.oh * s.ow;
  for (int64_t r = 0; r < kRows; ++r) {
    const int64_t q = q0 + r, img = q / pixels, oy = q % pixels / s.ow, ox = q % s.ow;
    const int64_t iy = oy * s.stride_h - s.pad_t, ix = ox * s.stride_w - s.pad_l;
    for (int j = 0; j < runs.count; ++j)
      if (iy + runs.dy[j] < 0 || iy + runs.dy[j] >= s.h || ix + runs.dx0[j] < 0 || ix + runs.dx1[j] >= s.w)
        return false;
    origin[r] = ((img * s.h + iy) * s.w + ix) * s.c;
  }
  return true;
}

// Whether patch rows [r0, r1) read the image, not only its padding, under a tap of columns
// [k0, k1).
bool reads_image(const Patches& s, int64_t r0, int64_t r1, int64_t k0, int64_t k1) {
  const int64_t pixels = s.oh * s.ow;
  for (int64_t t = k0 / s.c, t1 = (k1 - 1) / s.c; t <= t1; ++t) {
    const int64_t dy = t / s.kw * s.dil_h - s.pad_t, dx = t % s.kw * s.dil_w - s.pad_l;
    for (int64_t q = r0; q < r1; ++q) {
      const int64_t iy = q % pixels / s.ow * s.stride_h + dy, ix = q % s.ow * s.stride_w + dx;
      if (iy >= 0 && iy < s.h && ix >= 0 && ix < s.w) return true;
    }
  }
  return false;
}

// Per register kernel call (kRows rows) of a block of patch rows, which inner blocks it
// works: all of them, or with `skip_padding` those whose taps read the image (the first
// block when none does). A call starts at its first worked block and ends at its last.
class LiveBlocks {
 public:
  void plan(const Patches* p, const PackedMatrix& b, int64_t r0, int64_t r1) {
    blocks_ = ceil_div(b.k, b.kc);
    skip_ = p && p->skip_padding;
    if (!skip_) return;
    const int64_t calls = ceil_div(r1 - r0, kRows);
    live_.assign(static_cast<size_t>(calls * blocks_), 0);
    any_.assign(static_cast<size_t>(blocks_), 0);
    first_.assign(static_cast<size_t>(calls), 0);
    last_.assign(static_cast<size_t>(calls), 0);
    for (int64_t g = 0; g < calls; ++g) {
      const int64_t q0 = r0 + g * kRows, q1 = std::min(r1, q0 + kRows);
      int64_t lo = -1, hi = 0;
      for (int64_t kb = 0; kb < blocks_; ++kb)
        if (reads_image(*p, q0, q1, kb * b.kc, std::min(b.k, (kb + 1) * b.kc))) {
          live_[static_cast<size_t>(g * blocks_ + kb)] = any_[static_cast<size_t>(kb)] = 1;
          if (lo < 0) lo = kb;
          hi = kb;
        }
      if (lo < 0) {
        lo = hi = 0;
        live_[static_cast<size_t>(g * blocks_)] = any_[0] = 1;
      }
      first_[static_cast<size_t>(g)] = lo;
      last_[static_cast<size_t>(g)] = hi;
    }
  }
  // Some call works inner block kb.
  bool any(int64_t kb) const { return !skip_ || any_[static_cast<size_t>(kb)]; }
  bool works(int64_t g, int64_t kb) const { return !skip_ || live_[static_cast<size_t>(g * blocks_ + kb)]; }
  bool first(int64_t g, int64_t kb) const { return skip_ ? kb == first_[static_cast<size_t>(g)] : kb == 0; }
  bool last(int64_t g, int64_t kb) const { return skip_ ? kb == last_[static_cast<size_t>(g)] : kb == blocks_ - 1; }

 private:
  bool skip_ = false;
  int64_t blocks_ = 0;
  std::vector<uint8_t> live_, any_;  // per call and inner block; per inner block
  std::vector<int64_t> first_, last_;
};

// How the product is shared out: jobs of `chunk` rows (a multiple of kRows but for the last)
// by `group` panels, claimed one by one.
struct Split {
  int64_t chunk = 0, group = 0, row_chunks = 1, groups = 1;
  int64_t jobs() const { return row_chunks * groups; }
};

// The split that ends soonest on `threads` threads, counting per job its multiply-adds, the
// right operand's panels it streams in (kStreamCost a float) and, for patches, the left
// rows it gathers. At most four jobs per thread. Patches of few weights: by rows alone.
Split split_product(int64_t rows, int64_t k, int64_t panels, int64_t threads, bool patches) {
  Split best{rows, panels};
  if (threads <= 1) return best;
  if (patches && k * panels * kPanel * 4 <= kAllPanelsBytes)
    for (int64_t chunk = kAllPanelsRows; chunk >= kRows; chunk -= kRows)
      if (ceil_div(rows, chunk) >= threads) return {chunk, panels, ceil_div(rows, chunk), 1};
  auto job_cost = [&](int64_t chunk, int64_t group) {  // in double: no overflow on any shape
    return static_cast<double>(k) *
           static_cast<double>(group * kPanel * (chunk + kStreamCost) + (patches ? chunk * kGatherCost : 0));
  };
  double best_span = -1.0;
  const int64_t max_jobs = 4 * threads;
  for (int64_t g = 1; g <= std::min(panels, max_jobs); ++g) {
    const int64_t group = ceil_div(panels, g), groups = ceil_div(panels, group);
    if (groups != g) continue;  // the same split as a smaller g
    for (int64_t r = 1; r * groups <= max_jobs && r <= ceil_div(rows, kRows); ++r) {
      const int64_t chunk = std::min(rows, ceil_div(ceil_div(rows, r), kRows) * kRows);
      const int64_t row_chunks = ceil_div(rows, chunk);
      if (row_chunks != r) continue;  // the same split as a smaller r
      const double span = static_cast<double>(ceil_div(row_chunks * groups, threads)) * job_cost(chunk, group);
      if (best_span < 0.0 || span < best_span) {
        best_span = span;
        best = {chunk, group, row_chunks, groups};
      }
    }
  }
  return best;
}

// The floats a job widens a block of steps into: two panels.
template <class B>
constexpr int64_t kWidened = std::is_same_v<B, uint8_t> ? 2 * kMaxKc * kPanel : 1;

// The product over rows [0, rows): a matrix (`patches` null) or patches; `bp` b's elements.
template <class B>
bool product(const float* a, int64_t lda, const Patches* patches, int64_t rows, const PackedMatrix& b, const B* bp,
             const GemmEpilogue& e, float* y, int64_t ldy) {
  // What the kernel reads: steps are widened to floats first, halves as it loads them.
  constexpr bool kSteps = std::is_same_v<B, uint8_t>;
  using F = std::conditional_t<kSteps, float, B>;
  if (rows == 0 || b.n == 0) return static_cast<bool>(e.rows_done);
  const int64_t panels = ceil_div(b.n, kPanel);
  // A short left operand streams the right one in from memory: that counts as work too.
  const double work = static_cast<double>(rows + kStreamCost) * static_cast<double>(b.k) * static_cast<double>(b.n);
  // The split follows the thread count: whatever rows and panels a job takes, each output is
  // the same sum in the same order (the inner blocks are the packed form's, every kernel
  // call's rows and panels add their products alike), so that every split gives the same bits.
  const int64_t threads = parallel_threads();
  const int64_t target = std::clamp<int64_t>(static_cast<int64_t>(std::min(work / kShareWork, 1e9)), 1, threads);
  const Split sp = split_product(rows, b.k, panels, target, patches != nullptr);
  const bool wide = has_avx512f();
  const bool rows_done = e.rows_done && sp.groups == 1;  // each job makes whole rows
  // Else the last job to finish a chunk of rows hands them on.
  std::unique_ptr<std::atomic<int64_t>[]> groups_left;
  if (e.rows_done && !rows_done) {
    groups_left = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(sp.row_chunks));
    for (int64_t c = 0; c < sp.row_chunks; ++c) groups_left[static_cast<size_t>(c)].store(sp.groups);
  }
  // The left operand whole: per inner block at k0 its rows (rounded up to kRows) from
  // k0 * rows_up on.
  const int64_t rows_up = ceil_div(rows, kRows) * kRows;
  const bool whole = patches && sp.groups > 1 && rows_up * b.k * 4 <= kWholeLeft;
  // Patch rows inside the image are read there by the eight-float kernel.
  const bool in_place = patches && !whole && !wide;
  float* left = nullptr;
  auto call = [&]<bool Interleaved>(int64_t step, int64_t n_rows, const float* at, int64_t ld,
                                    const F* const* panels, int64_t len, const Out& o) {
    if (step == 2)
      run_kernel16<2, Interleaved>(n_rows, at, ld, panels, len, o);
    else if (wide)
      run_kernel16<1, Interleaved>(n_rows, at, ld, panels, len, o);
    else
      run_kernel<Interleaved>(n_rows, at, ld, panels[0], len, o);
  };
  auto job = [&](int64_t i, float* buffer) {
    const int64_t c0 = i / sp.groups * sp.chunk, c1 = std::min(rows, c0 + sp.chunk);
    const int64_t j0 = i % sp.groups * sp.group, j1 = std::min(panels, j0 + sp.group);
    LiveBlocks lb;
    Runs runs;
    int64_t origin[kRowBlock / kRows][kRows];
    bool direct[kRowBlock / kRows] = {};
    // A form of steps: the panels of each block widened here once for the block's rows.
    alignas(64) float widened[kWidened<B>];
    for (int64_t r0 = c0; r0 < c1; r0 += kRowBlock) {
      const int64_t r1 = std::min(c1, r0 + kRowBlock);
      lb.plan(patches, b, r0, r1);
      for (int64_t k0 = 0; k0 < b.k; k0 += b.kc) {
        const int64_t len = std::min(b.kc, b.k - k0), kb = k0 / b.kc;
        if (!lb.any(kb)) continue;
        if (whole) {
          buffer = left + k0 * rows_up + r0 * len;
        } else if (patches && in_place) {
          // Calls whose rows lie inside the image under the block read it there; the others'
          // rows are gathered.
          const bool fits = runs_of(*patches, k0, k0 + len, runs);
          for (int64_t r = r0, g = 0; r < r1; r += kRows, ++g) {
            const int64_t q1 = std::min(r1, r + kRows);
            direct[g] = fits && q1 - r == kRows && rows_inside(*patches, r, runs, origin[g]);
            if (!direct[g]) gather_interleaved(*patches, r, q1, k0, k0 + len, buffer + (r - r0) * len);
          }
        } else if (patches) {
          gather_interleaved(*patches, r0, r1, k0, k0 + len, buffer);
        }
        for (int64_t j = j0; j < j1;) {
          const int64_t step = wide && j + 1 < j1 ? 2 : 1;
          const B* held[2] = {bp + panel_at(b, k0, len, j), step == 2 ? bp + panel_at(b, k0, len, j + 1) : nullptr};
          const F* panels[2];
          for (int64_t q = 0; q < 2; ++q) {
            if constexpr (kSteps) {
              panels[q] = q < step ? widened + q * len * kPanel : nullptr;
              if (q < step) widen_steps(b, held[q] - bp, len * kPanel, widened + q * len * kPanel);
            } else {
              panels[q] = held[q];
            }
          }
          // The block the job reads next (the following panels, else the next inner block,
          // else the first one again for the next rows) is fetched into the second-level
          // cache while this one is worked on: each panel row of it is one line, and the
          // first rows to read a block would otherwise wait on memory for every line.
          int64_t next_j = j + step, next_k0 = k0;
          if (next_j >= j1) {
            next_j = j0;
            next_k0 = k0 + b.kc < b.k ? k0 + b.kc : r1 < c1 ? 0 : b.k;
          }
          const int64_t next_len = next_k0 < b.k ? std::min(b.kc, b.k - next_k0) : 0;
          const char* ahead =
              next_len > 0 ? reinterpret_cast<const char*>(bp + panel_at(b, next_k0, next_len, next_j)) : nullptr;
          const int64_t ahead_lines = ceil_div(
              next_len * kPanel * static_cast<int64_t>(sizeof(B)) * std::min<int64_t>(wide ? 2 : 1, j1 - next_j), 64);
          const int64_t calls = ceil_div(r1 - r0, kRows);
          int64_t fetched = 0;
          for (int64_t r = r0; r < r1; r += kRows) {
            for (const int64_t until = ahead_lines * ((r - r0) / kRows + 1) / calls; fetched < until; ++fetched)
              _mm_prefetch(ahead + fetched * 64, _MM_HINT_T1);
            const int64_t g = (r - r0) / kRows;
            if (!lb.works(g, kb)) continue;
            const Out o{y + r * ldy + j * kPanel,
                        ldy,
                        std::min(step * kPanel, b.n - j * kPanel),
                        lb.first(g, kb),
                        lb.last(g, kb),
                        e.bias ? e.bias + j * kPanel : nullptr,
                        e.sum ? e.sum + r * e.ld_sum + j * kPanel : nullptr,
                        e.ld_sum,
                        &e};
            const int64_t n_rows = std::min(kRows, r1 - r);
            if (patches && in_place && direct[g])
              run_kernel_runs(runs, patches->x, origin[g], panels[0], o);
            else if (patches)
              call.template operator()<true>(step, n_rows, buffer + (r - r0) * len, 0, panels, len, o);
            else
              call.template operator()<false>(step, n_rows, a + r * lda + k0, lda, panels, len, o);
          }
          j += step;
        }
      }
      if (rows_done) e.rows_done(r0, r1 - r0);
    }
    if (groups_left && groups_left[static_cast<size_t>(i / sp.groups)].fetch_sub(1, std::memory_order_acq_rel) == 1)
      e.rows_done(c0, c1 - c0);
  };
  const int64_t jobs = sp.jobs();
  if (!patches) {
    parallel_for(jobs, 1, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) job(i, nullptr);
    });
    return static_cast<bool>(e.rows_done);
  }
  // One buffer of the left operand's block per share, made here from the run's storage so that
  // no worker keeps one (a block holds at most a job's rows and one inner block); the shares
  // claim jobs one by one, so a share that starts late takes fewer.
  const int64_t shares = std::min(target, jobs);
  const int64_t per_share = whole ? 0 : ceil_div(std::min(sp.chunk, kRowBlock), kRows) * kRows * std::min(b.kc, b.k);
  Array space = Array::uninitialized(DType::float32, {whole ? rows_up * b.k : shares * per_share});
  float* const buffers = space.mutable_data<float>();
  if (whole) {
    left = buffers;
    gather_whole(*patches, rows, kRowBlock, b, left);
  }
  std::atomic<int64_t> next{0};
  parallel_for(shares, 1, [&](int64_t s0, int64_t s1) {
    for (int64_t s = s0; s < s1; ++s)
      for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < jobs;) job(i, buffers + s * per_share);
  });
  return static_cast<bool>(e.rows_done);
}

bool product(const float* a, int64_t lda, const Patches* patches, int64_t rows, const PackedMatrix& b,
             const GemmEpilogue& e, float* y, int64_t ldy) {
  if (b.steps()) return product(a, lda, patches, rows, b, b.data.data<uint8_t>(), e, y, ldy);
  if (b.halves()) return product(a, lda, patches, rows, b, b.data.data<float16_t>(), e, y, ldy);
  return product(a, lda, patches, rows, b, b.data.data<float>(), e, y, ldy);
}

void to_halves(const float* x, int64_t n, float16_t* out) { to_halves_f16c(x, n, out); }

// The checks of a kept form read every value (the steps' twice), in blocks shared out on the
// pool: a layer's first run makes the kept forms of its constants.
constexpr int64_t kCheckBlock = int64_t{1} << 14;

// Whether check(begin, count) holds on every block of the n values, the blocks on the pool
// (those after a failed one may be skipped).
template <class Check>
bool every_block(int64_t n, Check&& check) {
  std::atomic<bool> ok{true};
  parallel_for(ceil_div(n, kCheckBlock), grain_for(kCheckBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1 && ok.load(std::memory_order_relaxed); ++b)
      if (!check(b, b * kCheckBlock, std::min(kCheckBlock, n - b * kCheckBlock)))
        ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

bool exact_halves(const float* x, int64_t n) {
  return every_block(n, [&](int64_t, int64_t at, int64_t count) { return exact_halves_f16c(x + at, count); });
}

// The values as steps: the least magnitude of a non-zero value as the step, every value a
// whole number of steps that widens back to its own bits, within 256 steps of each other.
// The least and most of any split of the values are those of the whole.
std::optional<Held> exact_steps(const float* x, int64_t n) {
  const auto blocks = static_cast<size_t>(ceil_div(n, kCheckBlock));
  std::vector<float> least(blocks);
  every_block(n, [&](int64_t b, int64_t at, int64_t count) {
    least[static_cast<size_t>(b)] = least_magnitude_avx2(x + at, count);
    return true;
  });
  float step = std::numeric_limits<float>::infinity();
  for (const float v : least) step = std::min(step, v);
  if (!(step < std::numeric_limits<float>::infinity())) return std::nullopt;  // zeros only, or not finite
  std::vector<int32_t> lo(blocks, 0), hi(blocks, 0);
  if (!every_block(n, [&](int64_t b, int64_t at, int64_t count) {
        return whole_steps_avx2(x + at, count, step, lo[static_cast<size_t>(b)], hi[static_cast<size_t>(b)]);
      }))
    return std::nullopt;
  const int32_t lo1 = *std::min_element(lo.begin(), lo.end()), hi1 = *std::max_element(hi.begin(), hi.end());
  if (static_cast<int64_t>(hi1) - lo1 > 255) return std::nullopt;
  return Held{DType::uint8, step, lo1};
}

void to_steps(const float* x, int64_t n, float step, int32_t base, uint8_t* out) {
  to_steps_avx2(x, n, step, base, out);
}

template <class B>
void interleaved_product(const float* a, int64_t rows, const B* panel, int64_t kc, float* c, int64_t ldc, bool add,
                         const B* ahead, int64_t ahead_lines, const int8_t* modes) {
  const B* b[1] = {panel};
  const int64_t calls = ceil_div(rows, kRows);
  int64_t fetched = 0;
  for (int64_t r = 0; r < rows; r += kRows) {
    for (const int64_t until = ahead_lines * (r / kRows + 1) / calls; fetched < until; ++fetched)
      _mm_prefetch(reinterpret_cast<const char*>(ahead) + fetched * 64, _MM_HINT_T1);
    const int8_t how = modes ? modes[r / kRows] : add ? 1 : 0;
    if (how < 0) continue;
    const Out o{c + r * ldc, ldc, kPanel, how == 0, true, nullptr, nullptr, 0, &kNoEpilogue};
    const int64_t n_rows = std::min(kRows, rows - r);
    if (has_avx512f())
      run_kernel16<1, true>(n_rows, a + r * kc, 0, b, kc, o);
    else
      run_kernel<true>(n_rows, a + r * kc, 0, panel, kc, o);
  }
}

}  // namespace

bool gemm_available() { return has_avx2_fma(); }

int64_t panels_per_call() { return has_avx512f() ? 2 : 1; }

void panel_product(const float* a, int64_t lda, int64_t rows, const float* panels, int64_t count, int64_t kc, float* c,
                   int64_t ldc) {
  const bool wide = has_avx512f();
  for (int64_t p = 0; p < count;) {
    const int64_t step = wide && p + 1 < count ? 2 : 1;
    const float* b[2] = {panels + p * kc * kPanel, panels + (p + step - 1) * kc * kPanel};
    for (int64_t r = 0; r < rows; r += kRows) {
      const Out o{c + r * ldc + p * kPanel, ldc, step * kPanel, true, true, nullptr, nullptr, 0, &kNoEpilogue};
      const int64_t n_rows = std::min(kRows, rows - r);
      if (step == 2)
        run_kernel16<2, false>(n_rows, a + r * lda, lda, b, kc, o);
      else
        run_kernel<false>(n_rows, a + r * lda, lda, b[0], kc, o);
    }
    p += step;
  }
}

void gather_whole(const Patches& a, int64_t rows, int64_t row_block, const PackedMatrix& b, float* left) {
  const int64_t rows_up = ceil_div(rows, kRows) * kRows, row_blocks = ceil_div(rows, row_block);
  const int64_t inner_blocks = ceil_div(b.k, b.kc);
  parallel_for(row_blocks * inner_blocks, 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t r0 = i / inner_blocks * row_block, k0 = i % inner_blocks * b.kc;
      const int64_t len = std::min(b.kc, b.k - k0);
      gather_interleaved(a, r0, std::min(rows, r0 + row_block), k0, k0 + len, left + k0 * rows_up + r0 * len);
    }
  });
}

bool patches_read_image(const Patches& a, int64_t r0, int64_t r1, int64_t k0, int64_t k1) {
  return reads_image(a, r0, r1, k0, k1);
}

void interleaved_panel_product(const float* a, int64_t rows, const float* panel, int64_t kc, float* c, int64_t ldc,
                               bool add, const float* ahead, int64_t ahead_lines, const int8_t* modes) {
  interleaved_product(a, rows, panel, kc, c, ldc, add, ahead, ahead_lines, modes);
}

void interleaved_panel_product(const float* a, int64_t rows, const float16_t* panel, int64_t kc, float* c,
                               int64_t ldc, bool add, const float16_t* ahead, int64_t ahead_lines,
                               const int8_t* modes) {
  interleaved_product(a, rows, panel, kc, c, ldc, add, ahead, ahead_lines, modes);
}

void widen_steps(const PackedMatrix& b, int64_t at, int64_t count, float* out) {
  widen_steps_avx2(b.data.data<uint8_t>() + at, count, b.step, b.base, out);
}

bool packed_finite(const PackedMatrix& b) {
  if (b.steps()) return true;  // whole numbers of a finite step
  if (!b.halves()) {
    const FloatExtremes e = float_extremes(b.data.data<float>(), b.data.size(), kPool);
    return !e.nan && std::isfinite(e.min) && std::isfinite(e.max);
  }
  // A half is finite unless its exponent bits are all set.
  const float16_t* h = b.data.data<float16_t>();
  return every_block(static_cast<int64_t>(b.data.size()), [&](int64_t, int64_t at, int64_t count) {
    return std::none_of(h + at, h + at + count, [](float16_t v) { return (v.bits & 0x7c00) == 0x7c00; });
  });
}

bool set_activation(const ChainPostOps& chain, Activation& a) {
  a = Activation{};
  if (chain.eltwise.empty()) return true;
  if (chain.eltwise.size() > 1) return false;
  const ChainPostOps::Eltwise& s = chain.eltwise.front();
  if (s.alg == dnnl::algorithm::eltwise_relu)
    a = {Activation::kRelu, s.alpha};
  else if (s.alg == dnnl::algorithm::eltwise_clip)
    a = {Activation::kClip, 0.0f, s.alpha, s.beta};
  else if (s.alg == dnnl::algorithm::eltwise_gelu_erf)
    a.kind = Activation::kGelu;
  else if (s.alg == dnnl::algorithm::eltwise_hardswish)
    a.kind = Activation::kHardSwish;
  else if (s.alg == dnnl::algorithm::eltwise_swish && s.alpha == 1.0f)
    a.kind = Activation::kSilu;
  else if (s.hard_sigmoid)
    a = {.kind = Activation::kHardSigmoid, .alpha = s.alpha, .beta = s.beta};
  else
    return false;
  return true;
}

PackedMatrix pack_matrix(const float* b, int64_t k, int64_t n, int64_t row_stride, int64_t col_stride, bool kept) {
  // The form that holds B's own elements: where they are not the k * n floats from b (a tap of
  // a convolution's weights, every taps-th float of them), a copy of them is weighed.
  Held held;
  if ((row_stride == n && col_stride == 1) || (row_stride == 1 && col_stride == k)) {
    held = kept_form(b, k * n, kept);
  } else if (kept) {
    std::vector<float> own(static_cast<size_t>(k * n));
    for (int64_t p = 0; p < k; ++p)
      for (int64_t j = 0; j < n; ++j) own[static_cast<size_t>(p * n + j)] = b[p * row_stride + j * col_stride];
    held = kept_form(own.data(), k * n, kept);
  }
  if (col_stride == 1 && held.dtype == DType::float32) return pack_rows(b, k, n, row_stride, kept);
  return pack(k, n, kept, held, [&](int64_t p, int64_t j) { return b[p * row_stride + j * col_stride]; });
}

void unpack_matrix(const PackedMatrix& packed, float* b, int64_t row_stride, int64_t col_stride) {
  unpack(packed, [&](int64_t p, int64_t j, float v) { b[p * row_stride + j * col_stride] = v; });
}

std::shared_ptr<const PackedConstant> packed_constant(KernelContext& ctx, size_t i,
                                                      const std::function<PackedMatrix(const Array&)>& pack,
                                                      const std::function<void(const PackedMatrix&, Array&)>& unpack,
                                                      std::string_view form) {
  const void* key = ctx.constant_key(i);
  if (!key) return nullptr;
  bool made = false;
  std::shared_ptr<const PackedConstant> plan = fast::node_plan<PackedConstant>(
      ctx, [&](const PackedConstant& p) { return p.key == key; },
      [&] {
        made = true;
        auto make = [&] { return std::make_shared<const PackedConstant>(PackedConstant{key, pack(ctx.input(i))}); };
        return form.empty() ? make() : ctx.shared_constant_form<PackedConstant>(i, form, make);
      });
  if (made) {
    const Shape shape = ctx.input_shape(i);
    ctx.hold_constant(i, [plan, shape, unpack] {
      Array out = Array::uninitialized(DType::float32, shape);
      unpack(plan->b, out);
      return out;
    });
  }
  return plan;
}

PackedMatrix pack_conv_weights(const float* w, int64_t m, int64_t c, int64_t taps) {
  return pack(taps * c, m, true, kept_form(w, m * c * taps, true),
              [&](int64_t p, int64_t j) { return w[(j * c + p % c) * taps + p / c]; });
}

void unpack_conv_weights(const PackedMatrix& packed, int64_t c, int64_t taps, float* w) {
  unpack(packed, [&](int64_t p, int64_t j, float v) { w[(j * c + p % c) * taps + p / c] = v; });
}

std::vector<PackedMatrix> pack_tap_weights(const float* w, int64_t m, int64_t c, int64_t taps) {
  const Held held = kept_form(w, m * c * taps, true);
  std::vector<PackedMatrix> out;
  out.reserve(static_cast<size_t>(taps));
  for (int64_t t = 0; t < taps; ++t)
    out.push_back(pack(c, m, true, held, [&](int64_t p, int64_t j) { return w[(j * c + p) * taps + t]; }));
  return out;
}

void unpack_tap_weights(const std::vector<PackedMatrix>& packed, int64_t c, float* w) {
  const auto taps = static_cast<int64_t>(packed.size());
  for (int64_t t = 0; t < taps; ++t) unpack_matrix(packed[static_cast<size_t>(t)], w + t, taps, c * taps);
}

Array transposed_rows(const float* a, int64_t lda, int64_t m, int64_t k) {
  // Blocks of 8 x 8 in bands of 64 rows of the result: a band reads eight rows of a at a time
  // (rows far apart, often a multiple of 4 kB: no more than the cache's ways at once).
  constexpr int64_t kBand = 64;
  Array rows = Array::uninitialized(DType::float32, {m, k});
  float* r = rows.mutable_data<float>();
  parallel_for(ceil_div(m, kBand), grain_for(kBand * k), [&](int64_t b0, int64_t b1) {
    for (int64_t i0 = b0 * kBand, i_end = std::min(m, b1 * kBand); i0 < i_end; i0 += kBand) {
      const int64_t i1 = std::min(i_end, i0 + kBand);
      for (int64_t p0 = 0; p0 < k; p0 += 8) {
        int64_t i = i0;
        if (p0 + 8 <= k)
          for (; i + 8 <= i1; i += 8) transpose8(a + p0 * lda + i, lda, r + i * k + p0, k);
        for (; i < i1; ++i)
          for (int64_t p = p0; p < std::min(k, p0 + 8); ++p) r[i * k + p] = a[p * lda + i];
      }
    }
  });
  return rows;
}

bool gemm(const float* a, int64_t lda, int64_t rows, const PackedMatrix& b, const GemmEpilogue& e, float* y,
          int64_t ldy) {
  return product(a, lda, nullptr, rows, b, e, y, ldy);
}

bool gemm(const Patches& a, const PackedMatrix& b, const GemmEpilogue& e, float* y, int64_t ldy) {
  return product(nullptr, 0, &a, a.n * a.oh * a.ow, b, e, y, ldy);
}

}  // namespace vexa::session::nn
