// The few-channel convolution: a block of four output channels of one output row is summed in
// registers, 8 or 16 columns at a time, over the input channels and the kernel window. The
// taps read a zero-padded copy of the input planes whose rows are split by the column stride
// into phases (phase p holds padded columns p, p + sw, p + 2 sw, ...), so that every kernel
// tap of a run of outputs is one contiguous load whatever the stride, dilation and layout.
#include "evaluator/nn_conv_plain.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_activation.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

constexpr int64_t kBlockM = 4;    // output channels summed together
constexpr int64_t kMaxCols = 16;  // kernel columns at most
// Multiply-adds worth a chunk of their own on another thread.
constexpr int64_t kChunkWork = int64_t{1} << 19;

int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// The padded copy of one image's channel plane: rows the outputs read, floats per phase,
// floats per padded row (sw phases), per plane.
struct Padded {
  int64_t hp = 0, wq = 0, row = 0, plane = 0;
};

Padded padded_geometry(const PlainConv& g, int64_t lanes) {
  Padded p;
  p.hp = (g.oh - 1) * g.sh + (g.kh - 1) * g.dh + 1;
  p.wq = round_up(g.ow, lanes) + (g.kw - 1) * g.dw / g.sw;
  p.row = g.sw * p.wq;
  p.plane = p.hp * p.row;
  return p;
}

// One channel plane of x (h x w, element (i, j) at x[(i w + j) step]) into its padded,
// phase-split copy.
void pad_plane(const PlainConv& g, const Padded& p, const float* x, int64_t step, float* out) {
  for (int64_t r = 0; r < p.hp; ++r) {
    float* dst = out + r * p.row;
    const int64_t ih = r - g.pad_t;
    if (ih < 0 || ih >= g.h) {
      std::memset(dst, 0, static_cast<size_t>(p.row) * sizeof(float));
      continue;
    }
    const float* src = x + ih * g.w * step;
    if (g.sw == 1 && step == 1) {
      // Columns [pad_l, pad_l + w) of the padded row hold the input row.
      const int64_t lead = std::min(g.pad_l, p.wq), copy = std::clamp<int64_t>(p.wq - g.pad_l, 0, g.w);
      std::memset(dst, 0, static_cast<size_t>(lead) * sizeof(float));
      std::memcpy(dst + lead, src, static_cast<size_t>(copy) * sizeof(float));
      std::memset(dst + lead + copy, 0, static_cast<size_t>(p.wq - lead - copy) * sizeof(float));
      continue;
    }
    for (int64_t ph = 0; ph < g.sw; ++ph)
      for (int64_t q = 0; q < p.wq; ++q) {
        const int64_t iw = q * g.sw + ph - g.pad_l;
        dst[ph * p.wq + q] = iw >= 0 && iw < g.w ? src[iw * step] : 0.0f;
      }
  }
}

// The padded copy, from the run's own storage: a run's convolutions share it with the
// values that are dead by then, and repeated runs find its pages mapped already. Workers only
// read it. Whole blocks of 16 floats, as the kernels read them.
Array workspace(int64_t floats) { return Array::uninitialized(DType::float32, {round_up(floats, 16)}); }

// Everything from here to the end of the region runs only once has_avx2_fma() holds.
VEXA_AVX2_FMA_BEGIN

// The activation on eight sums, lane by lane as the activation's own node computes it.
__m256 activate(__m256 v, const PlainAct& act) {
  switch (act.kind) {
    case PlainAct::kNone: return v;
    case PlainAct::kRelu:  // v <= 0 ? +0 : v (NaN stays)
      return _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NLE_UQ));
    case PlainAct::kLeakyRelu:
      return _mm256_blendv_ps(v, _mm256_mul_ps(_mm256_set1_ps(act.alpha), v),
                              _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ));
    case PlainAct::kClip: {
      const __m256 lo = _mm256_set1_ps(act.lo), hi = _mm256_set1_ps(act.hi);
      const __m256 m = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
      return _mm256_blendv_ps(m, hi, _mm256_cmp_ps(hi, m, _CMP_LT_OQ));
    }
    case PlainAct::kSilu: return _mm256_mul_ps(v, sigmoid8(v));
    case PlainAct::kHardSigmoid: return hard_sigmoid8(v, act.alpha, act.beta);
  }
  return v;
}

// `y` points at channel m0 of the image's output; y_cl: channels-last.
template <int V>
void row_block(const PlainConv& g, const Padded& p, const float* xp, const float* w, const float* bias, int64_t mc,
               int64_t oy, const PlainAct& act, float* y, bool y_cl) {
  const int64_t cg = g.c / g.group, taps = g.kh * g.kw;
  const float* wm[kBlockM];
  float b[kBlockM];
  for (int64_t m = 0; m < kBlockM; ++m) {
    const int64_t k = std::min(m, mc - 1);  // a block's missing channels repeat its last one, unstored
    wm[m] = w + k * cg * taps;
    b[m] = bias ? bias[k] : 0.0f;
  }
  // Where kernel column j reads in a padded row: its phase, then its offset in the phase.
  int64_t col[kMaxCols];
  for (int64_t j = 0; j < g.kw; ++j) col[j] = j * g.dw % g.sw * p.wq + j * g.dw / g.sw;
  const int64_t out_plane = g.oh * g.ow;
  for (int64_t ox = 0; ox < g.ow; ox += 8 * V) {
    __m256 acc[kBlockM][V];
#pragma GCC unroll 4
    for (int64_t m = 0; m < kBlockM; ++m)
      for (int v = 0; v < V; ++v) acc[m][v] = _mm256_set1_ps(b[m]);
    for (int64_t c = 0; c < cg; ++c) {
      const float* plane = xp + c * p.plane + oy * g.sh * p.row + ox;
      for (int64_t i = 0; i < g.kh; ++i) {
        const float* row = plane + i * g.dh * p.row;
        const int64_t wt = c * taps + i * g.kw;
        for (int64_t j = 0; j < g.kw; ++j) {
          const float* src = row + col[j];
          __m256 xv[V];
          for (int v = 0; v < V; ++v) xv[v] = _mm256_loadu_ps(src + 8 * v);
#pragma GCC unroll 4
          for (int64_t m = 0; m < kBlockM; ++m) {
            const __m256 wv = _mm256_broadcast_ss(wm[m] + wt + j);
            for (int v = 0; v < V; ++v) acc[m][v] = _mm256_fmadd_ps(xv[v], wv, acc[m][v]);
          }
        }
      }
    }
    const int64_t valid = std::min<int64_t>(8 * V, g.ow - ox);
    // Constant indices only (the loop unrolled), so that the sums stay in registers.
#pragma GCC unroll 4
    for (int64_t m = 0; m < kBlockM; ++m) {
      if (m >= mc) break;
      for (int v = 0; v < V; ++v) acc[m][v] = activate(acc[m][v], act);
      if (y_cl) {
        alignas(32) float tmp[8 * V];
        for (int v = 0; v < V; ++v) _mm256_store_ps(tmp + 8 * v, acc[m][v]);
        float* dst = y + m + (oy * g.ow + ox) * g.m;
        for (int64_t l = 0; l < valid; ++l) dst[l * g.m] = tmp[l];
        continue;
      }
      float* dst = y + m * out_plane + oy * g.ow + ox;
      if (valid == 8 * V) {
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(dst + 8 * v, acc[m][v]);
      } else {
        alignas(32) float tmp[8 * V];
        for (int v = 0; v < V; ++v) _mm256_store_ps(tmp + 8 * v, acc[m][v]);
        std::memcpy(dst, tmp, static_cast<size_t>(valid) * sizeof(float));
      }
    }
  }
}

template <int V>
void conv_rows(const PlainConv& g, const Padded& p, const float* xp, const float* w, const float* bias,
               const PlainAct& act, float* y, bool y_cl) {
  const int64_t cg = g.c / g.group, mg = g.m / g.group, taps = g.kh * g.kw;
  const int64_t blocks = (mg + kBlockM - 1) / kBlockM;
  // Units of one output row of one channel block: (image, group, block, row).
  const int64_t units = g.n * g.group * blocks * g.oh;
  const int64_t unit_work = round_up(g.ow, 8 * V) * kBlockM * cg * taps;
  parallel_for(units, grain_for(unit_work, kChunkWork), [&](int64_t u0, int64_t u1) {
    // The unit's row, block, group and image, stepped along (no division per unit).
    int64_t oy = u0 % g.oh, blk = u0 / g.oh % blocks, grp = u0 / g.oh / blocks % g.group;
    int64_t img = u0 / g.oh / blocks / g.group;
    for (int64_t u = u0; u < u1; ++u) {
      if (u > u0 && ++oy == g.oh) {
        oy = 0;
        if (++blk == blocks) {
          blk = 0;
          if (++grp == g.group) {
            grp = 0;
            ++img;
          }
        }
      }
      const int64_t m0 = grp * mg + blk * kBlockM, mc = std::min(kBlockM, mg - blk * kBlockM);
      row_block<V>(g, p, xp + (img * g.c + grp * cg) * p.plane, w + m0 * cg * taps, bias ? bias + m0 : nullptr, mc, oy,
                   act, y + img * g.m * g.oh * g.ow + (y_cl ? m0 : m0 * g.oh * g.ow), y_cl);
    }
  });
}

VEXA_AVX2_FMA_END

}  // namespace

bool plain_conv_runs(const PlainConv& g) { return has_avx2_fma() && g.kw <= kMaxCols; }

// Measured (bench_layer_layout, one thread and all cores): the plain kernel wins where the
// channels-last kernels are least efficient, few input channels per output (up to 72 taps)
// and few output channels per group; the column stride's phase split is a scalar copy, and a
// group of fewer than four output channels wastes most of a block (depthwise), and a 1x1
// kernel is a plain product the channels-last kernels run two to three times faster (with the
// conversions), so those stay channels-last.
bool plain_conv_suits(const PlainConv& g) {
  const int64_t taps = g.c / g.group * g.kh * g.kw, mg = g.m / g.group;
  return plain_conv_runs(g) && g.kh * g.kw > 1 && taps <= 72 && mg >= kBlockM && mg <= 16 && g.sw == 1;
}

void plain_conv(const PlainConv& g, const float* x, bool x_cl, const float* w, const float* bias, const PlainAct& act,
                float* y, bool y_cl) {
  const int64_t lanes = g.ow > 8 ? 16 : 8;
  const Padded p = padded_geometry(g, lanes);
  const int64_t planes = g.n * g.c, image = g.c * g.h * g.w;
  Array copy = workspace(planes * p.plane);
  float* xp = copy.mutable_data<float>();
  parallel_for(planes, grain_for(p.plane), [&](int64_t a, int64_t b) {
    for (int64_t k = a; k < b; ++k) {
      const int64_t img = k / g.c, c = k % g.c;
      const float* plane = x_cl ? x + img * image + c : x + k * g.h * g.w;
      pad_plane(g, p, plane, x_cl ? g.c : 1, xp + k * p.plane);
    }
  });
  if (lanes == 16)
    conv_rows<2>(g, p, xp, w, bias, act, y, y_cl);
  else
    conv_rows<1>(g, p, xp, w, bias, act, y, y_cl);
}

}  // namespace vexa::session::nn
