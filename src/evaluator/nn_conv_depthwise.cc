// Each output row runs its pixels in groups of four (taps outside the image skipped in the
// groups at its edges), per pixel group every channel, in threes of blocks of eight (a last
// partial block shifted back to end at the last channel, its overlap computed twice alike;
// masked lanes when there are fewer than eight channels). 3- and 5-wide undilated kernels of
// stride 1 or 2 slide along the row instead, each input read once per kernel row; dilated
// ones of stride 1 along the row slide over each phase of the row (the outputs a multiple of
// the dilation apart, which read every dilation-th input).
// The rows are shared out on the pool, and ranges of the channels where the rows are few
// against the threads; every path sums the taps in the same order, so the values depend
// neither on the path nor on the split.
#include "evaluator/nn_conv_depthwise.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "evaluator/avx2_fma.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

// The least work worth a share of its own (multiply-adds): a tap reads one value from
// memory per multiply-add. Measured at fifteen threads on MobileNetV2 (AVX2, per node, load
// 13): its 7x7 960-channel layers 215 -> 140 us in all from 2^17 to 2^14 (and to 100 us with
// the channel ranges below), the depthwise layers 1090 -> 860 us.
constexpr int64_t kShareWork = int64_t{1} << 14;
constexpr int64_t kGroup = 4;  // pixels per register group

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Floats from one pixel to the next: the image's channels, of which g may be a range.
int64_t pixel(const DepthwiseConv& g) { return g.ld > 0 ? g.ld : g.c; }

// One output row: its image, its first input row and the kernel rows inside the image.
struct Row {
  const float* image;
  int64_t iy0, ky0, ky1;
};

// Everything from here to the end of the kernels runs only once has_avx2_fma() holds.
VEXA_AVX2_FMA_BEGIN

template <bool Masked>
inline __m256 load8(const float* p, __m256i mask) {
  return Masked ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p);
}

template <bool Masked>
inline void store8(float* p, __m256 v, __m256i mask) {
  if (Masked)
    _mm256_maskstore_ps(p, mask, v);
  else
    _mm256_storeu_ps(p, v);
}

// The activation on every accumulator, its kind chosen once.
template <int P, int B>
inline void activate_all(__m256 (&acc)[P][B], const Activation& act) {
  if (act.kind == Activation::kNone) return;
  if (act.kind == Activation::kGelu || act.kind == Activation::kHardSwish || act.kind == Activation::kHardSigmoid ||
      act.kind == Activation::kTanh) {
#pragma GCC unroll 4
    for (int i = 0; i < P; ++i) {
#pragma GCC unroll 6
      for (int j = 0; j < B; ++j) acc[i][j] = activate(acc[i][j], act);
    }
    return;
  }
  if (act.kind == Activation::kClip) {
    const __m256 lo = _mm256_set1_ps(act.lo), hi = _mm256_set1_ps(act.hi);
#pragma GCC unroll 4
    for (int i = 0; i < P; ++i) {
#pragma GCC unroll 6
      for (int j = 0; j < B; ++j) acc[i][j] = _mm256_min_ps(hi, _mm256_max_ps(lo, acc[i][j]));
    }
    return;
  }
  const __m256 alpha = _mm256_set1_ps(act.alpha), zero = _mm256_setzero_ps();
  if (act.alpha == 0.0f) {  // the Relu kernel's +0 for every value up to 0 (NaN stays)
#pragma GCC unroll 4
    for (int i = 0; i < P; ++i) {
#pragma GCC unroll 6
      for (int j = 0; j < B; ++j) acc[i][j] = _mm256_and_ps(acc[i][j], _mm256_cmp_ps(acc[i][j], zero, _CMP_NLE_UQ));
    }
    return;
  }
#pragma GCC unroll 4
  for (int i = 0; i < P; ++i) {
#pragma GCC unroll 6
    for (int j = 0; j < B; ++j)
      acc[i][j] =
          _mm256_blendv_ps(_mm256_mul_ps(acc[i][j], alpha), acc[i][j], _mm256_cmp_ps(acc[i][j], zero, _CMP_GT_OQ));
  }
}

// Outputs [ox0, ox0 + P) of row r at channel blocks [b, b + B) (block b at channel
// min(8 b, c - 8); `Masked`: fewer than eight channels, the lanes of `mask`). `Checked`: taps
// outside the image along the row are skipped. KW: the kernel's width when fixed, else 0.
template <int P, int B, int KW, bool Checked, bool Masked>
inline void pixels(const DepthwiseConv& g, const Row& r, int64_t ox0, int64_t b, __m256i mask, const float* w,
                   const float* bias, const Activation& act, float* y) {
  const int64_t kw = KW ? KW : g.kw, c = pixel(g);
  const float* at[B];
  const float* wt[B];
  __m256 acc[P][B];
  const int64_t ix0 = ox0 * g.sw - g.pad_l;
#pragma GCC unroll 6
  for (int j = 0; j < B; ++j) {
    const int64_t c0 = Masked ? 0 : std::min(8 * (b + j), g.c - 8);
    const __m256 start = bias ? load8<Masked>(bias + c0, mask) : _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int i = 0; i < P; ++i) acc[i][j] = start;
    at[j] = r.image + ((r.iy0 + r.ky0 * g.dh) * g.w + ix0) * c + c0;
    wt[j] = w + r.ky0 * kw * c + c0;
  }
  const int64_t step = g.sw * c, tap = g.dw * c, row = g.dh * g.w * c;
  for (int64_t ky = r.ky0; ky < r.ky1; ++ky) {
#pragma GCC unroll 7
    for (int64_t kx = 0; kx < kw; ++kx) {
#pragma GCC unroll 6
      for (int j = 0; j < B; ++j) {
        const __m256 wv = load8<Masked>(wt[j] + kx * c, mask);
        const float* in = at[j] + kx * tap;
#pragma GCC unroll 4
        for (int i = 0; i < P; ++i, in += step) {
          if (Checked && (ix0 + kx * g.dw + i * g.sw < 0 || ix0 + kx * g.dw + i * g.sw >= g.w)) continue;
          acc[i][j] = _mm256_fmadd_ps(load8<Masked>(in, mask), wv, acc[i][j]);
        }
      }
    }
#pragma GCC unroll 6
    for (int j = 0; j < B; ++j) {
      at[j] += row;
      wt[j] += kw * c;
    }
  }
  activate_all(acc, act);
#pragma GCC unroll 6
  for (int j = 0; j < B; ++j) {
    const int64_t c0 = Masked ? 0 : std::min(8 * (b + j), g.c - 8);
#pragma GCC unroll 4
    for (int i = 0; i < P; ++i) store8<Masked>(y + (ox0 + i) * c + c0, acc[i][j], mask);
  }
}

// One input row of a KW-wide undilated kernel of stride S, from `in` at column ix0: each
// input is read once and meets output i at tap k - S i, in increasing tap order over k; it
// feeds the accumulators `a` (weights wa) when A and `b` (weights wb) when B. `Checked`:
// inputs outside the image are skipped. `Dilated` (stride 1): the inputs and outputs are
// g.dw columns apart.
template <int P, int S, int KW, bool Checked, bool A, bool B, bool Dilated = false>
inline __attribute__((always_inline)) void along_row(const DepthwiseConv& g, const float* in, int64_t ix0,
                                                     const __m256 (&wa)[KW], const __m256 (&wb)[KW], __m256 (&a)[P][1],
                                                     __m256 (&b)[P][1]) {
  constexpr int kInputs = S * (P - 1) + KW;
  const int64_t d = Dilated ? g.dw : 1, c = pixel(g) * d;
#pragma GCC unroll 30
  for (int k = 0; k < kInputs; ++k, in += c) {
    if (Checked && (ix0 + k * d < 0 || ix0 + k * d >= g.w)) continue;
    const __m256 x = _mm256_loadu_ps(in);
#pragma GCC unroll 12
    for (int i = 0; i < P; ++i)
      if (k - S * i >= 0 && k - S * i < KW) {
        if constexpr (A) a[i][0] = _mm256_fmadd_ps(x, wa[k - S * i], a[i][0]);
        if constexpr (B) b[i][0] = _mm256_fmadd_ps(x, wb[k - S * i], b[i][0]);
      }
  }
}

// Outputs [ox0, ox0 + P) of row r at the channel block at c0, for a KW-wide undilated kernel
// of stride S: each input is read once for the outputs it meets, the kernel row's weights
// in registers. `Checked`: inputs outside the image (and their taps) are skipped.
// `Dilated` (stride 1, any dilation): outputs ox0 + i g.dw, kernel rows g.dh input rows apart.
template <int P, int S, int KW, bool Checked, bool Dilated = false>
inline __attribute__((always_inline)) void slide(const DepthwiseConv& g, const Row& r, int64_t ox0, int64_t c0,
                                                 const float* w, const float* bias, const Activation& act, float* y) {
  const int64_t c = pixel(g), ix0 = ox0 * S - g.pad_l, dh = Dilated ? g.dh : 1, dw = Dilated ? g.dw : 1;
  __m256 acc[P][1];
  const __m256 start = bias ? _mm256_loadu_ps(bias + c0) : _mm256_setzero_ps();
#pragma GCC unroll 12
  for (int i = 0; i < P; ++i) acc[i][0] = start;
  const float* in = r.image + ((r.iy0 + r.ky0 * dh) * g.w + ix0) * c + c0;
  const float* wk = w + r.ky0 * KW * c + c0;
  for (int64_t ky = r.ky0; ky < r.ky1; ++ky, in += dh * g.w * c, wk += KW * c) {
    __m256 wv[KW];
#pragma GCC unroll 5
    for (int k = 0; k < KW; ++k) wv[k] = _mm256_loadu_ps(wk + k * c);
    along_row<P, S, KW, Checked, true, false, Dilated>(g, in, ix0, wv, wv, acc, acc);
  }
  activate_all(acc, act);
#pragma GCC unroll 12
  for (int i = 0; i < P; ++i) _mm256_storeu_ps(y + (ox0 + i * dw) * c + c0, acc[i][0]);
}

// Input row T of a pair of output rows (below): kernel row T of the first, T - S of the
// second, each input along it read once.
template <int T, int P, int S, bool Checked>
inline __attribute__((always_inline)) void pair_row(const DepthwiseConv& g, const float* in, const float* wc,
                                                    int64_t ix0, __m256 (&a)[P][1], __m256 (&b)[P][1]) {
  constexpr bool kA = T < 3, kB = T >= S;
  const int64_t c = pixel(g);
  __m256 wa[3], wb[3];
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
    if constexpr (kA) wa[k] = _mm256_loadu_ps(wc + (T * 3 + k) * c);
    if constexpr (kB) wb[k] = _mm256_loadu_ps(wc + ((T - S) * 3 + k) * c);
  }
  along_row<P, S, 3, Checked, kA, kB>(g, in + T * g.w * c, ix0, wa, wb, a, b);
  if constexpr (T + 1 < 3 + S) pair_row<T + 1, P, S, Checked>(g, in, wc, ix0, a, b);
}

// The same for two output rows at once, a 3x3 undilated kernel of stride S whose kernel
// rows all lie inside the image for both: the input rows the two share are read once.
template <int P, int S, bool Checked>
inline __attribute__((always_inline)) void slide2(const DepthwiseConv& g, const Row& r, int64_t ox0, int64_t c0,
                                                  const float* w, const float* bias, const Activation& act, float* y) {
  const int64_t c = pixel(g), ix0 = ox0 * S - g.pad_l;
  __m256 a[P][1], b[P][1];
  const __m256 start = bias ? _mm256_loadu_ps(bias + c0) : _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int i = 0; i < P; ++i) a[i][0] = b[i][0] = start;
  pair_row<0, P, S, Checked>(g, r.image + (r.iy0 * g.w + ix0) * c + c0, w + c0, ix0, a, b);
  activate_all(a, act);
  activate_all(b, act);
  float* y2 = y + g.ow * c;
#pragma GCC unroll 4
  for (int i = 0; i < P; ++i) {
    _mm256_storeu_ps(y + (ox0 + i) * c + c0, a[i][0]);
    _mm256_storeu_ps(y2 + (ox0 + i) * c + c0, b[i][0]);
  }
}

// Blocks [b, blocks) of pixels [ox0, ox0 + P) in runs of B, the rest in one run.
template <int P, int B, int KW, bool Checked>
void block_runs(const DepthwiseConv& g, const Row& r, int64_t ox0, int64_t b, int64_t blocks, __m256i mask,
                const float* w, const float* bias, const Activation& act, float* y) {
  for (; b + B <= blocks; b += B) pixels<P, B, KW, Checked, false>(g, r, ox0, b, mask, w, bias, act, y);
  if constexpr (B > 1)
    if (b < blocks) block_runs<P, B - 1, KW, Checked>(g, r, ox0, b, blocks, mask, w, bias, act, y);
}

// Outputs [ox0, ox0 + P) of row r at every channel, in runs of blocks that give a dozen
// accumulators (single pixels: six), or the masked lanes of fewer than eight channels.
template <int P, int KW, bool Checked>
void channels(const DepthwiseConv& g, const Row& r, int64_t ox0, __m256i mask, const float* w, const float* bias,
              const Activation& act, float* y) {
  if (g.c < 8)
    pixels<P, 1, KW, Checked, true>(g, r, ox0, 0, mask, w, bias, act, y);
  else
    block_runs<P, P == 1 ? 6 : 3, KW, Checked>(g, r, ox0, 0, ceil_div(g.c, 8), mask, w, bias, act, y);
}

// Pixels [ox, ox + P) of row r (and of the next when `Pair`; g.dw apart when `Dilated`) at
// every channel block.
template <int P, int S, int KW, bool Pair, bool Dilated = false>
void slide_group(const DepthwiseConv& g, const Row& r, int64_t ox, bool checked, const float* w, const float* bias,
                 const Activation& act, float* y) {
  for (int64_t c0 = 0; c0 < g.c; c0 += 8) {
    const int64_t at = std::min(c0, g.c - 8);
    if constexpr (Pair) {
      if (checked)
        slide2<P, S, true>(g, r, ox, at, w, bias, act, y);
      else
        slide2<P, S, false>(g, r, ox, at, w, bias, act, y);
    } else {
      if (checked)
        slide<P, S, KW, true, Dilated>(g, r, ox, at, w, bias, act, y);
      else
        slide<P, S, KW, false, Dilated>(g, r, ox, at, w, bias, act, y);
    }
  }
}

// Row r (and the next when `Pair`) of a KW-wide undilated kernel of stride S and at least
// eight channels: groups of twelve pixels (pairs of rows: four; a 5-wide kernel: eight, and at
// stride 1 seven where seven or fourteen are left, rows of 7 and 14 in one or two groups: on
// eight floats 7x7 and 14x14 layers 4-12 % faster), then fewer, every channel block per group;
// a group with a column outside [lo, hi) checks its inputs.
template <int S, int KW, bool Pair>
void row_of_slide(const DepthwiseConv& g, const Row& r, int64_t lo, int64_t hi, const float* w, const float* bias,
                  const Activation& act, float* y) {
  constexpr int64_t kMost = Pair ? 4 : KW == 3 ? 12 : 8;
  constexpr bool kSevens = !Pair && KW == 5 && S == 1;
  for (int64_t ox = 0; ox < g.ow;) {
    const int64_t left = g.ow - ox;
    const int64_t p = kSevens && (left == 7 || left == 14) ? 7
                      : left >= kMost                      ? kMost
                      : left >= 8                          ? 8
                      : left >= 4                          ? 4
                      : left >= 2                          ? 2
                                                           : 1;
    const bool checked = ox < lo || ox + p > hi;
    switch (p) {
      case 12: slide_group<Pair || KW != 3 ? 4 : 12, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
      case 8: slide_group<Pair ? 4 : 8, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
      case 7: slide_group<kSevens ? 7 : 4, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
      case 4: slide_group<4, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
      case 2: slide_group<2, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
      default: slide_group<1, S, KW, Pair>(g, r, ox, checked, w, bias, act, y); break;
    }
    ox += p;
  }
}

// Row r of a KW-wide kernel of stride 1 along the row, dilated: per phase ph < g.dw, the
// outputs ph + t g.dw read the inputs g.dw apart, an undilated slide over them in groups of
// eight (a 5-wide kernel: a phase of seven in one group), then fewer. A group with a column
// outside [lo, hi) checks its inputs. Each output sums its taps as pixels() does.
template <int KW>
void row_of_dilated(const DepthwiseConv& g, const Row& r, int64_t lo, int64_t hi, const float* w, const float* bias,
                    const Activation& act, float* y) {
  const int64_t d = g.dw;
  for (int64_t ph = 0; ph < std::min(d, g.ow); ++ph) {
    const int64_t count = ceil_div(g.ow - ph, d);
    for (int64_t t = 0; t < count;) {
      const int64_t left = count - t;
      const int64_t p = left >= 8 ? 8 : KW == 5 && left == 7 ? 7 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
      const int64_t ox = ph + t * d;
      const bool checked = ox < lo || ox + (p - 1) * d >= hi;
      switch (p) {
        case 8: slide_group<8, 1, KW, false, true>(g, r, ox, checked, w, bias, act, y); break;
        case 7: slide_group<KW == 5 ? 7 : 4, 1, KW, false, true>(g, r, ox, checked, w, bias, act, y); break;
        case 4: slide_group<4, 1, KW, false, true>(g, r, ox, checked, w, bias, act, y); break;
        case 2: slide_group<2, 1, KW, false, true>(g, r, ox, checked, w, bias, act, y); break;
        default: slide_group<1, 1, KW, false, true>(g, r, ox, checked, w, bias, act, y); break;
      }
      t += p;
    }
  }
}

template <int KW>
void row_of(const DepthwiseConv& g, const Row& r, int64_t lo, int64_t hi, __m256i mask, const float* w,
            const float* bias, const Activation& act, float* y) {
  int64_t ox = 0;
  for (; ox < lo; ++ox) channels<1, KW, true>(g, r, ox, mask, w, bias, act, y);
  for (; ox + kGroup <= hi; ox += kGroup) channels<kGroup, KW, false>(g, r, ox, mask, w, bias, act, y);
  for (; ox < hi; ++ox) channels<1, KW, false>(g, r, ox, mask, w, bias, act, y);
  for (; ox < g.ow; ++ox) channels<1, KW, true>(g, r, ox, mask, w, bias, act, y);
}

VEXA_AVX2_FMA_END

// Machines with AVX-512F slide 3- and 5-wide kernels over sixteen channels at a time (images
// of sixteen channels or more): the same multiply-adds in the same order, so equal values.
VEXA_AVX512F_BEGIN

// Outputs [ox0, ox0 + P) of row r at the sixteen channels from c0, as slide() does.
template <int P, int S, int KW, bool Checked>
inline __attribute__((always_inline)) void slide16(const DepthwiseConv& g, const Row& r, int64_t ox0, int64_t c0,
                                                   const float* w, const float* bias, float* y) {
  constexpr int kInputs = S * (P - 1) + KW;
  const int64_t c = pixel(g), ix0 = ox0 * S - g.pad_l;
  __m512 acc[P];
  const __m512 start = bias ? _mm512_loadu_ps(bias + c0) : _mm512_setzero_ps();
#pragma GCC unroll 12
  for (int i = 0; i < P; ++i) acc[i] = start;
  const float* in = r.image + ((r.iy0 + r.ky0) * g.w + ix0) * c + c0;
  const float* wk = w + r.ky0 * KW * c + c0;
  for (int64_t ky = r.ky0; ky < r.ky1; ++ky, in += g.w * c, wk += KW * c) {
    __m512 wv[KW];
#pragma GCC unroll 5
    for (int k = 0; k < KW; ++k) wv[k] = _mm512_loadu_ps(wk + k * c);
    const float* at = in;
#pragma GCC unroll 30
    for (int k = 0; k < kInputs; ++k, at += c) {
      if (Checked && (ix0 + k < 0 || ix0 + k >= g.w)) continue;
      const __m512 x = _mm512_loadu_ps(at);
#pragma GCC unroll 12
      for (int i = 0; i < P; ++i)
        if (k - S * i >= 0 && k - S * i < KW) acc[i] = _mm512_fmadd_ps(x, wv[k - S * i], acc[i]);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < P; ++i) _mm512_storeu_ps(y + (ox0 + i) * c + c0, acc[i]);
}

template <int P, int S, int KW>
void slide16_group(const DepthwiseConv& g, const Row& r, int64_t ox, bool checked, const float* w, const float* bias,
                   float* y) {
  for (int64_t c0 = 0; c0 < g.c; c0 += 16) {
    const int64_t at = std::min(c0, g.c - 16);
    if (checked)
      slide16<P, S, KW, true>(g, r, ox, at, w, bias, y);
    else
      slide16<P, S, KW, false>(g, r, ox, at, w, bias, y);
  }
}

// Row r in groups of twelve pixels, then fewer, every block of sixteen channels per group;
// no activation (the caller applies it to the row).
template <int S, int KW>
void row_of_slide16(const DepthwiseConv& g, const Row& r, int64_t lo, int64_t hi, const float* w, const float* bias,
                    float* y) {
  for (int64_t ox = 0; ox < g.ow;) {
    const int64_t left = g.ow - ox;
    const int64_t p = left >= 12 ? 12 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    const bool checked = ox < lo || ox + p > hi;
    switch (p) {
      case 12: slide16_group<12, S, KW>(g, r, ox, checked, w, bias, y); break;
      case 8: slide16_group<8, S, KW>(g, r, ox, checked, w, bias, y); break;
      case 4: slide16_group<4, S, KW>(g, r, ox, checked, w, bias, y); break;
      case 2: slide16_group<2, S, KW>(g, r, ox, checked, w, bias, y); break;
      default: slide16_group<1, S, KW>(g, r, ox, checked, w, bias, y); break;
    }
    ox += p;
  }
}

void row_wide(const DepthwiseConv& g, const Row& r, int64_t lo, int64_t hi, const float* w, const float* bias,
              float* y) {
  if (g.kw == 3 && g.sw == 1)
    row_of_slide16<1, 3>(g, r, lo, hi, w, bias, y);
  else if (g.kw == 3)
    row_of_slide16<2, 3>(g, r, lo, hi, w, bias, y);
  else if (g.sw == 1)
    row_of_slide16<1, 5>(g, r, lo, hi, w, bias, y);
  else
    row_of_slide16<2, 5>(g, r, lo, hi, w, bias, y);
}

VEXA_AVX512F_END

VEXA_AVX2_FMA_BEGIN

// The activation over the pixels of n output rows from `out`, at the channels of g.
void activate_rows(const DepthwiseConv& g, float* out, int64_t n, const Activation& act) {
  if (pixel(g) == g.c) return activate_span(out, n * g.ow * g.c, act);
  for (int64_t p = 0; p < n * g.ow; ++p) activate_span(out + p * pixel(g), g.c, act);
}

// Output rows [q0, q1) of (n * oh).
void rows(const DepthwiseConv& g, const float* x, const float* w, const float* bias, const Activation& act, float* y,
          int64_t q0, int64_t q1, const RowsDone& done) {
  // Columns whose every tap lies inside the image: [lo, hi).
  const int64_t lo = std::min(g.ow, ceil_div(g.pad_l, g.sw));
  const int64_t last = g.w - 1 + g.pad_l - (g.kw - 1) * g.dw;  // the last such column's first input, padded
  const int64_t hi = std::clamp(last >= 0 ? last / g.sw + 1 : 0, lo, g.ow);
  // A costly activation runs over each finished output row, while it is in cache, instead of
  // on the accumulators (which it would spill); the values are the same.
  const bool after = act.kind == Activation::kGelu || act.kind == Activation::kSilu || act.kind == Activation::kTanh;
  const Activation a = after ? Activation{} : act;  // a copy no store can alias
  const Activation later = act;
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<int64_t>(g.c, 8))),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const bool slides = g.dh == 1 && g.dw == 1 && g.c >= 8 && (g.sw == 1 || g.sw == 2);
  const bool wide = slides && g.c >= 16 && (g.kw == 3 || g.kw == 5) && has_avx512f();
  const bool pairs = slides && g.kh == 3 && g.kw == 3 && g.sh == g.sw && !wide;
  const bool dilated = !slides && g.sw == 1 && g.c >= 8 && (g.kw == 3 || g.kw == 5);
  for (int64_t q = q0; q < q1; ++q) {
    Row r{x + q / g.oh * g.h * g.w * pixel(g), q % g.oh * g.sh - g.pad_t, 0, 0};
    // Two rows of one image whose kernel rows all lie inside it, at once.
    if (pairs && q + 1 < q1 && (q + 1) % g.oh != 0 && r.iy0 >= 0 && r.iy0 + g.sh + 2 < g.h) {
      r.ky1 = 3;
      if (g.sw == 1)
        row_of_slide<1, 3, true>(g, r, lo, hi, w, bias, a, y + q * g.ow * pixel(g));
      else
        row_of_slide<2, 3, true>(g, r, lo, hi, w, bias, a, y + q * g.ow * pixel(g));
      if (after) activate_rows(g, y + q * g.ow * pixel(g), 2, later);
      if (done) done(q * g.ow * g.c, 2 * g.ow * g.c);
      ++q;
      continue;
    }
    r.ky0 = r.iy0 >= 0 ? 0 : std::min(g.kh, ceil_div(-r.iy0, g.dh));
    r.ky1 = std::clamp(r.iy0 < g.h ? ceil_div(g.h - r.iy0, g.dh) : 0, r.ky0, g.kh);
    float* out = y + q * g.ow * pixel(g);
    if (wide) {
      row_wide(g, r, lo, hi, w, bias, out);
      if (act.kind != Activation::kNone) activate_rows(g, out, 1, later);
      if (done) done(q * g.ow * g.c, g.ow * g.c);
      continue;
    }
    if (slides && g.kw == 3 && g.sw == 1)
      row_of_slide<1, 3, false>(g, r, lo, hi, w, bias, a, out);
    else if (slides && g.kw == 3)
      row_of_slide<2, 3, false>(g, r, lo, hi, w, bias, a, out);
    else if (slides && g.kw == 5 && g.sw == 1)
      row_of_slide<1, 5, false>(g, r, lo, hi, w, bias, a, out);
    else if (slides && g.kw == 5)
      row_of_slide<2, 5, false>(g, r, lo, hi, w, bias, a, out);
    else if (dilated && g.kw == 3)
      row_of_dilated<3>(g, r, lo, hi, w, bias, a, out);
    else if (dilated)
      row_of_dilated<5>(g, r, lo, hi, w, bias, a, out);
    else if (g.kw == 3)
      row_of<3>(g, r, lo, hi, mask, w, bias, a, out);
    else
      row_of<0>(g, r, lo, hi, mask, w, bias, a, out);
    if (after) activate_rows(g, out, 1, later);
    if (done) done(q * g.ow * g.c, g.ow * g.c);
  }
}

VEXA_AVX2_FMA_END

}  // namespace

bool depthwise_available() { return has_avx2_fma(); }

void pack_depthwise_weights(const DepthwiseConv& g, const float* w, float* out) {
  const int64_t taps = g.kh * g.kw;
  for (int64_t t = 0; t < taps; ++t)
    for (int64_t ch = 0; ch < g.c; ++ch) out[t * g.c + ch] = w[ch * taps + t];
}

void unpack_depthwise_weights(const DepthwiseConv& g, const float* packed, float* w) {
  const int64_t taps = g.kh * g.kw;
  for (int64_t t = 0; t < taps; ++t)
    for (int64_t ch = 0; ch < g.c; ++ch) w[ch * taps + t] = packed[t * g.c + ch];
}

void depthwise_conv(const DepthwiseConv& g, const float* x, const float* packed_w, const float* bias,
                    const Activation& act, float* y, const RowsDone& done) {
  // Where the rows are few against the threads, ranges of the channels share them out too,
  // of whole blocks of sixteen (a cache line; 32 channels at least): range k starts at channel
  // 16 (k blocks / q), the last one ends at c. Unit u is row u % rows of range u / rows.
  const int64_t n_rows = g.n * g.oh, threads = parallel_threads();
  int64_t q = 1;
  if (threads > 1 && g.c >= 64 && n_rows < 2 * threads) q = std::min(ceil_div(2 * threads, n_rows), g.c / 32);
  const int64_t blocks = g.c / 16;
  auto range_start = [&](int64_t k) { return k == q ? g.c : 16 * (k * blocks / q); };
  const int64_t unit_work = std::max<int64_t>(g.ow * ceil_div(g.c, q) * g.kh * g.kw, 1);
  // A row split over channel ranges is whole only after every range: the range that finishes
  // it last takes its step, in the same loop (the count's acquire sees the others' stores).
  std::unique_ptr<std::atomic<int64_t>[]> ranges_done;
  if (done && q > 1) {
    ranges_done = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(n_rows));
    for (int64_t r = 0; r < n_rows; ++r) ranges_done[static_cast<size_t>(r)].store(0, std::memory_order_relaxed);
  }
  parallel_for(n_rows * q, ceil_div(kShareWork, unit_work), [&](int64_t u0, int64_t u1) {
    for (int64_t u = u0; u < u1;) {
      const int64_t k = u / n_rows, end = std::min(u1, (k + 1) * n_rows);
      const int64_t c0 = range_start(k);
      DepthwiseConv sub = g;
      sub.c = range_start(k + 1) - c0;
      sub.ld = q > 1 ? g.c : 0;
      RowsDone range_rows;
      if (ranges_done) {
        const int64_t sub_row = g.ow * sub.c;
        range_rows = [&, sub_row](int64_t begin, int64_t n) {
          for (int64_t r = begin / sub_row; r < (begin + n) / sub_row; ++r)
            if (ranges_done[static_cast<size_t>(r)].fetch_add(1, std::memory_order_acq_rel) == q - 1)
              done(r * g.ow * g.c, g.ow * g.c);
        };
      }
      rows(sub, x + c0, packed_w + c0, bias ? bias + c0 : nullptr, act, y + c0, u - k * n_rows, end - k * n_rows,
           q > 1 ? range_rows : done);
      u = end;
    }
  });
}

}  // namespace vexa::session::nn
