// Each share is a run of (output row, chunk of groups) units, a chunk's weights (a tap's 8 x 8
// block per group) in the first-level cache. Per unit the row's pixels pass in blocks of
// eight (the last few in one block), every group of the chunk over each block while its
// inputs are in that cache too: per input channel and tap one weight vector, and per pixel
// the input value broadcast and multiplied into the pixel's eight outputs (for three
// undilated kernel columns at stride 1 or 2, each input column once for every tap that reads
// it). Kernel rows above and below the image are left out; columns left and right of it read
// zeros, as the reference's unfolded matrix holds them. Every block of a node sums the taps
// in one order, so the values depend neither on the block nor on the split.
#include "evaluator/nn_conv_grouped.h"

#include <immintrin.h>

#include <algorithm>

#include "evaluator/avx2_fma.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

// The least work worth a share of its own (multiply-adds).
constexpr int64_t kShareWork = int64_t{1} << 17;
constexpr int64_t kBlock = 64;  // floats of a tap's weights of one group
// The most bytes of weights a chunk of groups holds: with the block's inputs they stay in the
// first-level cache (measured in RegNetY-400MF at one thread, against one group a unit: the
// 48-channel stride-2 layer from 112x112 655-706 -> 534-566 us; 6 KB and 32 KB slower).
constexpr int64_t kChunkBytes = 14336;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// One unit's geometry: its image (at the group's first channel), its first input row (above
// the image in the padding when negative) and the kernel rows inside the image.
struct Unit {
  const float* image;
  int64_t iy0, ky0, ky1;
};

// Everything from here to VEXA_AVX2_FMA_END runs only once has_avx2_fma() holds.
VEXA_AVX2_FMA_BEGIN

// P pixels from column ox. `Edge`: some of their taps lie in the padding left or right of
// the row, and read zeros there (the weights are finite then).
template <int P, bool Edge>
inline void pixels(const Grouped8Conv& g, const Unit& u, int64_t ox, const float* w, __m256 bias,
                   const Activation& act, float* y) {
  static const float zeros[8] = {};
  __m256 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = bias;
  const int64_t row = g.w * g.c;
  for (int64_t ky = u.ky0; ky < u.ky1; ++ky) {
    const float* xr = u.image + (u.iy0 + ky * g.dh) * row;
    for (int64_t kx = 0; kx < g.kw; ++kx) {
      const float* src[P];
      for (int p = 0; p < P; ++p) {
        const int64_t ix = (ox + p) * g.sw - g.pad_l + kx * g.dw;
        src[p] = !Edge || (ix >= 0 && ix < g.w) ? xr + ix * g.c : zeros;
      }
      const float* wt = w + (ky * g.kw + kx) * kBlock;
#pragma GCC unroll 8
      for (int ci = 0; ci < 8; ++ci) {
        const __m256 wv = _mm256_loadu_ps(wt + 8 * ci);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) acc[p] = _mm256_fmadd_ps(_mm256_broadcast_ss(src[p] + ci), wv, acc[p]);
      }
    }
  }
  for (int p = 0; p < P; ++p) _mm256_storeu_ps(y + p * g.c, activate(acc[p], act));
}

// The same for a kernel of three undilated columns at column stride S (1 or 2), each input
// column broadcast once for the taps that read it: per kernel row and input channel the three
// taps in column order (the values differ from pixels()' in the order of the sum).
template <int P, bool Edge, int S>
inline void pixels_by_column(const Grouped8Conv& g, const Unit& u, int64_t ox, const float* w, __m256 bias,
                             const Activation& act, float* y) {
  constexpr int J = S * (P - 1) + 3;  // input columns of the block
  static const float zeros[8] = {};
  __m256 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = bias;
  const int64_t row = g.w * g.c, ix0 = ox * S - g.pad_l;
  for (int64_t ky = u.ky0; ky < u.ky1; ++ky) {
    const float* xr = u.image + (u.iy0 + ky * g.dh) * row;
    const float* src[J];
    for (int j = 0; j < J; ++j) {
      const int64_t ix = ix0 + j;
      src[j] = !Edge || (ix >= 0 && ix < g.w) ? xr + ix * g.c : zeros;
    }
    const float* wt = w + ky * 3 * kBlock;
#pragma GCC unroll 8
    for (int ci = 0; ci < 8; ++ci) {
      const __m256 wk[3] = {_mm256_loadu_ps(wt + 8 * ci), _mm256_loadu_ps(wt + kBlock + 8 * ci),
                            _mm256_loadu_ps(wt + 2 * kBlock + 8 * ci)};
#pragma GCC unroll 17
      for (int j = 0; j < J; ++j) {
        const __m256 v = _mm256_broadcast_ss(src[j] + ci);
        // Output p reads column j at tap j - S p: taps of higher p first, lower kx.
#pragma GCC unroll 3
        for (int kx = 2; kx >= 0; --kx) {
          const int p = (j - kx) / S;
          if (j >= kx && (j - kx) % S == 0 && p < P) acc[p] = _mm256_fmadd_ps(v, wk[kx], acc[p]);
        }
      }
    }
  }
  for (int p = 0; p < P; ++p) _mm256_storeu_ps(y + p * g.c, activate(acc[p], act));
}

// Columns [ox, ox + n) for n <= 8, in one block.
template <bool Edge, int S>
inline void block(const Grouped8Conv& g, const Unit& u, int64_t ox, int64_t n, const float* w, __m256 bias,
                  const Activation& act, float* y) {
  float* at = y + ox * g.c;
#define VEXA_G8_BLOCK(P) \
  case P: return S ? pixels_by_column<P, Edge, S>(g, u, ox, w, bias, act, at) : pixels<P, Edge>(g, u, ox, w, bias, act, at);
  switch (n) {
    VEXA_G8_BLOCK(8)
    VEXA_G8_BLOCK(7)
    VEXA_G8_BLOCK(6)
    VEXA_G8_BLOCK(5)
    VEXA_G8_BLOCK(4)
    VEXA_G8_BLOCK(3)
    VEXA_G8_BLOCK(2)
    VEXA_G8_BLOCK(1)
    default: return;
  }
#undef VEXA_G8_BLOCK
}

// Units [u0, u1) of (n * oh * chunks), a chunk `chunk` groups; S > 0: by pixels_by_column().
template <int S>
void units(const Grouped8Conv& g, const float* x, const float* w, const float* bias, const Activation& act, float* y,
           int64_t chunk, int64_t u0, int64_t u1) {
  const int64_t groups = g.c / 8, taps = g.kh * g.kw, chunks = ceil_div(groups, chunk);
  // Columns whose every tap lies inside the image: [lo, hi).
  const int64_t lo = std::min(g.ow, ceil_div(g.pad_l, g.sw));
  const int64_t last = g.w - 1 + g.pad_l - (g.kw - 1) * g.dw;  // the last such column's first input, padded
  const int64_t hi = std::clamp(last >= 0 ? last / g.sw + 1 : 0, lo, g.ow);
  const Activation a = act;  // a copy no store can alias
  for (int64_t un = u0; un < u1; ++un) {
    const int64_t q = un / chunks, grp0 = un % chunks * chunk, grp1 = std::min(groups, grp0 + chunk);
    const int64_t iy0 = q % g.oh * g.sh - g.pad_t;
    const int64_t ky0 = iy0 >= 0 ? 0 : std::min(g.kh, ceil_div(-iy0, g.dh));
    const int64_t ky1 = std::clamp(iy0 < g.h ? ceil_div(g.h - iy0, g.dh) : 0, ky0, g.kh);
    const float* image = x + q / g.oh * g.h * g.w * g.c;
    float* row = y + q * g.ow * g.c;
    // Per block of columns every group of the chunk, whose inputs the block reads from the
    // first-level cache then; blocks of eight from the row's start, those that reach into the
    // padding checking their columns; the last few columns in a smaller block.
    for (int64_t ox = 0; ox < g.ow; ox += 8) {
      const int64_t n = std::min<int64_t>(8, g.ow - ox);
      const bool inside = ox >= lo && ox + n <= hi;
      for (int64_t grp = grp0; grp < grp1; ++grp) {
        const Unit u{image + grp * 8, iy0, ky0, ky1};
        const float* wg = w + grp * taps * kBlock;
        const __m256 b = bias ? _mm256_loadu_ps(bias + grp * 8) : _mm256_setzero_ps();
        float* out = row + grp * 8;
        if (inside)
          block<false, S>(g, u, ox, n, wg, b, a, out);
        else
          block<true, S>(g, u, ox, n, wg, b, a, out);
      }
    }
  }
}

VEXA_AVX2_FMA_END

}  // namespace

// Measured on eight-float vectors in RegNetY-400MF at one thread (per node, the few-channel
// kernel's stride-1 and oneDNN's strided times before): 28x28 stride 1 395 -> 275 us, 14x14
// 205 -> 157 us, 7x7 168 -> 114 us; stride 2 from 112x112 760-1100 -> 690-740 us, to 7x7
// 145 -> 130 us. A row's last few pixels in one block rather than in fours, twos and ones:
// 7x7 a further 23 % less, 14x14 12 %. Chunks of groups over each block, each input column
// broadcast once for its taps (against one group a unit, a broadcast per tap): 28x28 stride 1
// 259 -> 184 us, 14x14 131 -> 100, 7x7 76 -> 66; stride 2 from 112x112 655 -> 522-536, from
// 56x56 310 -> 268, from 28x28 150 -> 138. With sixteen-float vectors the other kernels keep
// these shapes.
bool grouped8_suits(const Grouped8Conv& g) {
  return has_avx2_fma() && !has_avx512f() && g.c > 0 && g.c % 8 == 0;
}

void pack_grouped8_weights(const Grouped8Conv& g, const float* w, float* out) {
  const int64_t taps = g.kh * g.kw;
  for (int64_t m = 0; m < g.c; ++m)
    for (int64_t ci = 0; ci < 8; ++ci)
      for (int64_t t = 0; t < taps; ++t) out[(m / 8 * taps + t) * kBlock + ci * 8 + m % 8] = w[(m * 8 + ci) * taps + t];
}

void unpack_grouped8_weights(const Grouped8Conv& g, const float* packed, float* w) {
  const int64_t taps = g.kh * g.kw;
  for (int64_t m = 0; m < g.c; ++m)
    for (int64_t ci = 0; ci < 8; ++ci)
      for (int64_t t = 0; t < taps; ++t) w[(m * 8 + ci) * taps + t] = packed[(m / 8 * taps + t) * kBlock + ci * 8 + m % 8];
}

void grouped8_conv(const Grouped8Conv& g, const float* x, const float* packed_w, const float* bias,
                   const Activation& act, float* y) {
  const int64_t groups = g.c / 8, group_bytes = 4 * kBlock * g.kh * g.kw;
  const int64_t most = std::clamp<int64_t>(kChunkBytes / group_bytes, 1, groups);
  const int64_t chunk = ceil_div(groups, ceil_div(groups, most));  // chunks of equal size
  const int64_t unit_work = std::max<int64_t>(g.ow * 64 * g.kh * g.kw * chunk, 1);
  const int by_column = g.kw == 3 && g.dw == 1 && (g.sw == 1 || g.sw == 2) ? static_cast<int>(g.sw) : 0;
  parallel_for(g.n * g.oh * ceil_div(groups, chunk), ceil_div(kShareWork, unit_work),
               [&](int64_t u0, int64_t u1) {
                 if (by_column == 1)
                   units<1>(g, x, packed_w, bias, act, y, chunk, u0, u1);
                 else if (by_column == 2)
                   units<2>(g, x, packed_w, bias, act, y, chunk, u0, u1);
                 else
                   units<0>(g, x, packed_w, bias, act, y, chunk, u0, u1);
               });
}

}  // namespace vexa::session::nn
