// Per image, runs of up to four blocks of eight output channels: each block's weights are one
// stream of c vectors, read once, and per input channel the image's value is broadcast into
// the blocks' sums. Two sums per block (even and odd input channels) keep eight chains of
// multiply-adds in flight.
#include "evaluator/nn_conv_pixel.h"

#include <immintrin.h>

#include <algorithm>

#include "evaluator/avx2_fma.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

// The least work worth a share of its own (multiply-adds).
constexpr int64_t kShareWork = int64_t{1} << 17;
constexpr int64_t kRun = 4;  // blocks of a run

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

VEXA_AVX2_FMA_BEGIN

// The lanes below `n` of a block (all when n >= 8).
inline __m256i lanes_below(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<int64_t>(n, 8))),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Blocks [b0, b0 + B) of one image.
template <int B>
inline void run(const PixelConv& g, const float* x, const float* w, const float* bias, const PixelAct& act, float* y,
                int64_t b0) {
  __m256 even[B], odd[B];
  const float* wb[B];
  for (int b = 0; b < B; ++b) {
    even[b] = odd[b] = _mm256_setzero_ps();
    wb[b] = w + (b0 + b) * g.c * 8;
  }
  int64_t ci = 0;
  for (; ci + 2 <= g.c; ci += 2) {
    const __m256 x0 = _mm256_broadcast_ss(x + ci), x1 = _mm256_broadcast_ss(x + ci + 1);
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      even[b] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(wb[b] + ci * 8), even[b]);
      odd[b] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(wb[b] + ci * 8 + 8), odd[b]);
    }
  }
  if (ci < g.c) {
    const __m256 x0 = _mm256_broadcast_ss(x + ci);
    for (int b = 0; b < B; ++b) even[b] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(wb[b] + ci * 8), even[b]);
  }
  for (int b = 0; b < B; ++b) {
    const int64_t m0 = (b0 + b) * 8;
    const __m256i mask = lanes_below(g.m - m0);
    __m256 v = _mm256_add_ps(even[b], odd[b]);
    if (bias) v = _mm256_add_ps(_mm256_maskload_ps(bias + m0, mask), v);
    v = act.sigmoid ? sigmoid8(v) : activate(v, act.act);
    if (m0 + 8 <= g.m)
      _mm256_storeu_ps(y + m0, v);
    else
      _mm256_maskstore_ps(y + m0, mask, v);
  }
}

// Units [u0, u1) of (n * runs per image).
void units(const PixelConv& g, const float* x, const float* w, const float* bias, const PixelAct& act, float* y,
           int64_t u0, int64_t u1) {
  const int64_t blocks = ceil_div(g.m, 8), runs = ceil_div(blocks, kRun);
  const PixelAct a = act;  // a copy no store can alias
  for (int64_t u = u0; u < u1; ++u) {
    const int64_t img = u / runs, b0 = u % runs * kRun;
    const float* xi = x + img * g.c;
    float* yi = y + img * g.m;
    switch (std::min(kRun, blocks - b0)) {
      case 4: run<4>(g, xi, w, bias, a, yi, b0); break;
      case 3: run<3>(g, xi, w, bias, a, yi, b0); break;
      case 2: run<2>(g, xi, w, bias, a, yi, b0); break;
      default: run<1>(g, xi, w, bias, a, yi, b0); break;
    }
  }
}

VEXA_AVX2_FMA_END

}  // namespace

// Measured against oneDNN's kernel on eight-float vectors only (see conv_pixel).
bool pixel_conv_suits(const PixelConv& g) { return has_avx2_fma() && !has_avx512f() && g.c > 0 && g.m > 0; }

int64_t pixel_packed_floats(const PixelConv& g) { return ceil_div(g.m, 8) * 8 * g.c; }

void pack_pixel_weights(const PixelConv& g, const float* w, float* out) {
  std::fill(out, out + pixel_packed_floats(g), 0.0f);
  for (int64_t m = 0; m < g.m; ++m)
    for (int64_t ci = 0; ci < g.c; ++ci) out[(m / 8 * g.c + ci) * 8 + m % 8] = w[m * g.c + ci];
}

void unpack_pixel_weights(const PixelConv& g, const float* packed, float* w) {
  for (int64_t m = 0; m < g.m; ++m)
    for (int64_t ci = 0; ci < g.c; ++ci) w[m * g.c + ci] = packed[(m / 8 * g.c + ci) * 8 + m % 8];
}

void pixel_conv(const PixelConv& g, const float* x, const float* packed_w, const float* bias, const PixelAct& act,
                float* y, const std::function<void(int64_t begin, int64_t n)>& done) {
  const int64_t runs = ceil_div(ceil_div(g.m, 8), kRun);
  // Unit u's outputs start at (u / runs) * m + (u % runs) * 8 * kRun (an image's last unit
  // ends where the next image starts): units [u0, u1) make one run of outputs.
  const auto start = [&](int64_t u) { return u / runs * g.m + std::min(g.m, u % runs * 8 * kRun); };
  parallel_for(g.n * runs, ceil_div(kShareWork, kRun * 8 * g.c), [&](int64_t u0, int64_t u1) {
    units(g, x, packed_w, bias, act, y, u0, u1);
    if (done) done(start(u0), start(u1) - start(u0));
  });
}

}  // namespace vexa::session::nn
