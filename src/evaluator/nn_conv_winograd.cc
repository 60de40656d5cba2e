// Winograd F(2x2, 3x3): each 2x2 block (tile) of outputs comes from a 4x4 block of inputs,
// with 16 multiplications per tile and channel pair where the direct sum takes 36:
//   Y = A' [(G g G') . (B' d B)] A
// The weights are transformed per run into U[16][M/16][C][16] (16 output channels side by
// side), so that a node holds only its plain weights. Tiles are taken in blocks: per block
// the inputs are transformed into V[16][T][C], 16 products V[k] x U[k] run on a 6 x 16
// register kernel into P[16][T][M], and the outputs are transformed back with the bias,
// the sum and the activation applied on the way out. Where every thread's V and P would
// exceed the scratch aim, the products run over the output channels in passes of a few
// panels, each into a smaller P that its outputs are taken from at once.
#include "evaluator/nn_conv_winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/nn_activation.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

constexpr int64_t kPanel = 16;  // output channels side by side in U and P
constexpr int64_t kRows = 6;    // tiles per register kernel call (a block is a multiple)
constexpr int64_t kMaxBlock = 60;
// Bytes of block buffers (V and P) of all threads together, as far as blocks of 12 tiles and
// passes of one unit of panels allow.
constexpr int64_t kScratch = int64_t{2} << 20;
// Bytes of the by-panels path's slot buffers (a unit's U and products each) of all threads.
constexpr int64_t kFewTilesScratch = int64_t{5} << 19;
// Tiles below which the transformed weights are read too few times to pay.
constexpr int64_t kMinTiles = 24;
// The same with sixteen-float vectors where oneDNN splits the work by the thread count: on 15
// threads its kernel runs DenseNet-121's 14x14 128-to-32-channel layers (49 tiles) in 31 us,
// this one in 62.
constexpr int64_t kMinTilesWide = 64;
// Input channels below which the transforms outweigh the products saved (oneDNN's direct
// kernel is faster).
constexpr int64_t kMinChannels = 32;
// With sixteen-float vectors, input channels up to which oneDNN splits a 3x3 window (of up to
// 1728 values) as the thread count asks; larger ones it splits alike at every count.
constexpr int64_t kWideSplitChannels = 192;
// Bytes of the transformed weights U or of the transformed inputs V of every tile at most:
// the kernel makes the smaller of the two whole, per run. With eight-float vectors up to
// 4 MB (GoogLeNet's 28x28 128-to-192-channel layer at one thread 5.7 -> 2.9 ms, 4 threads
// 6.2 -> 3.5 ms; 256 channels at 28x28 15.1 -> 7.0 ms against oneDNN's direct kernel).
constexpr int64_t kMaxWhole = int64_t{1} << 20;
constexpr int64_t kMaxWholeAvx2 = int64_t{4} << 20;
// Bytes of U a node with constant weights keeps for its runs, at least and at most; other
// sizes are made again each run. A smaller U is quickly remade into the cache the products
// then read it from, and kept it would hold 16/9 of the weights beside them (DenseNet-121's
// 3x3 layers of 128 to 32 channels: 42 U of 256 kB, 10.5 MB, for 2.5 % of the run at one
// thread); a larger one (from 4 MB whole with eight-float vectors) would hold too much.
constexpr int64_t kMinKeptBytes = int64_t{1} << 20;
constexpr int64_t kMaxKeptBytes = int64_t{1} << 20;
// Units of work (grain_for's) per weight of the weight transform: its stores spread over the
// 16 planes of U cost many times a multiply-add.
constexpr int64_t kTransformCost = 16;
// Magnitudes at and above this (and NaN, infinities) go to the direct sum.
constexpr float kLimit = 1e15f;

int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

// Everything from here to VEXA_AVX2_FMA_END runs only once has_avx2_fma() holds.
VEXA_AVX2_FMA_BEGIN

// Whether every value of p[0, n) is finite and below kLimit in magnitude.
bool all_moderate(const float* p, int64_t n) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)), limit = _mm256_set1_ps(kLimit);
  __m256 bad = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(p + i), abs_mask), limit, _CMP_NLT_UQ));
  bool ok = _mm256_movemask_ps(bad) == 0;
  for (; i < n; ++i) ok = ok && std::fabs(p[i]) < kLimit;
  return ok;
}

// dst[8 i + l] = src[l * stride + i] for an 8 x 8 block, in registers.
inline void transpose8(const float* src, int64_t stride, float* dst) {
  __m256 r[8], t[8];
  for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(src + l * stride);
  for (int l = 0; l < 8; l += 2) {
    t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
    t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
  }
  for (int l = 0; l < 8; l += 4) {
    r[l] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + 8 * i, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + 8 * (i + 4), _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

// U for output channels [m0, m1) and input channels [c_begin, c_end) (all when c_end < 0), a
// panel of 16 at a time (m0 and m1 multiples of 16, c_begin of 8); channels past m are zero.
// Per block of eight input channels the 16 transformed values of
// each (channel, output channel) pair are gathered first and then written plane by plane,
// so that every store fills whole lines one after another: the 16 planes of U lie a
// multiple of the first-level cache's size apart for many shapes, and stores that jump
// between them evict each other's lines.
void transform_weights(const float* w, int64_t c, int64_t m, int64_t m0, int64_t m1, int64_t panels, float* u,
                       int64_t c_begin = 0, int64_t c_end = -1) {
  if (c_end < 0) c_end = c;
  const __m256 half = _mm256_set1_ps(0.5f);
  const int64_t k_stride = panels * c * kPanel, row = c * 9;
  // Per half of the panel, eight rows of W side by side for eight input channels:
  // stage[h][f][l] = W[mo + 8 h + l] at flat position f (ci * 9 + e) of the channels.
  alignas(32) float stage[2][72 * 8];
  alignas(32) float out16[16][8][kPanel];  // [plane][input channel of the block][lane]
  for (int64_t mo = m0; mo < m1; mo += kPanel) {
    float* out = u + (mo / kPanel) * c * kPanel;
    for (int64_t c0 = c_begin; c0 < c_end; c0 += 8) {
      const int64_t nc = std::min<int64_t>(8, c_end - c0);
      for (int h = 0; h < 2; ++h) {
        const int64_t first = mo + 8 * h, lanes = std::clamp<int64_t>(m - first, 0, 8);
        if (nc == 8 && lanes == 8) {
          for (int q = 0; q < 9; ++q) transpose8(w + first * row + c0 * 9 + 8 * q, row, stage[h] + 64 * q);
        } else {
          for (int64_t f = 0; f < nc * 9; ++f)
            for (int64_t l = 0; l < 8; ++l) stage[h][f * 8 + l] = l < lanes ? w[(first + l) * row + c0 * 9 + f] : 0.0f;
        }
        for (int64_t k = 0; k < nc; ++k) {
          const float* g = stage[h] + k * 72;
          __m256 t[4][3];
          for (int j = 0; j < 3; ++j) {
            const __m256 g0 = _mm256_loadu_ps(g + 8 * j), g1 = _mm256_loadu_ps(g + 8 * (3 + j)),
                         g2 = _mm256_loadu_ps(g + 8 * (6 + j));
            t[0][j] = g0;
            t[1][j] = half * (g0 + g1 + g2);
            t[2][j] = half * (g0 - g1 + g2);
            t[3][j] = g2;
          }
          for (int r = 0; r < 4; ++r) {
            _mm256_store_ps(out16[4 * r][k] + 8 * h, t[r][0]);
            _mm256_store_ps(out16[4 * r + 1][k] + 8 * h, half * (t[r][0] + t[r][1] + t[r][2]));
            _mm256_store_ps(out16[4 * r + 2][k] + 8 * h, half * (t[r][0] - t[r][1] + t[r][2]));
            _mm256_store_ps(out16[4 * r + 3][k] + 8 * h, t[r][2]);
          }
        }
      }
      for (int q = 0; q < 16; ++q) {
        float* o = out + c0 * kPanel + q * k_stride;
        for (int64_t k = 0; k < nc; ++k) {
          _mm256_storeu_ps(o + k * kPanel, _mm256_load_ps(out16[q][k]));
          _mm256_storeu_ps(o + k * kPanel + 8, _mm256_load_ps(out16[q][k] + 8));
        }
      }
    }
  }
}

struct Tile {
  int64_t n, y, x;  // image, first output row and column
};

Tile tile_of(const WinogradConv& g, int64_t tw, int64_t tiles_per_image, int64_t q) {
  const int64_t n = q / tiles_per_image, r = q % tiles_per_image;
  return {n, r / tw * 2, r % tw * 2};
}

// Eight channels at a time, then one.
struct Lanes8 {
  static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
};
struct Lane1 {
  static float load(const float* p) { return *p; }
  static void store(float* p, float v) { *p = v; }
};

// B' d B for channel(s) ci of one tile; d[4i + j] is input row i, column j.
template <class L>
void transform_input_tile(const float* const* d, int64_t ci, float* out, int64_t k_stride) {
  decltype(L::load(d[0])) r[4][4];
  for (int j = 0; j < 4; ++j) {
    const auto d0 = L::load(d[j] + ci), d1 = L::load(d[4 + j] + ci), d2 = L::load(d[8 + j] + ci),
               d3 = L::load(d[12 + j] + ci);
    r[0][j] = d0 - d2;
    r[1][j] = d1 + d2;
    r[2][j] = d2 - d1;
    r[3][j] = d1 - d3;
  }
  for (int i = 0; i < 4; ++i) {
    L::store(out + (4 * i + 0) * k_stride + ci, r[i][0] - r[i][2]);
    L::store(out + (4 * i + 1) * k_stride + ci, r[i][1] + r[i][2]);
    L::store(out + (4 * i + 2) * k_stride + ci, r[i][2] - r[i][1]);
    L::store(out + (4 * i + 3) * k_stride + ci, r[i][1] - r[i][3]);
  }
}

// V[k][t][c] for `count` tiles, the k planes `stride` tiles apart (out-of-image inputs read
// from `zeros`).
void transform_inputs(const WinogradConv& g, const float* x, const float* zeros, const Tile* tiles, int64_t count,
                      int64_t stride, float* v) {
  const int64_t c = g.c, k_stride = stride * c;
  for (int64_t t = 0; t < count; ++t) {
    const float* d[16];
    for (int i = 0; i < 4; ++i) {
      const int64_t iy = tiles[t].y - g.pad_t + i;
      for (int j = 0; j < 4; ++j) {
        const int64_t ix = tiles[t].x - g.pad_l + j;
        d[4 * i + j] =
            iy >= 0 && iy < g.h && ix >= 0 && ix < g.w ? x + ((tiles[t].n * g.h + iy) * g.w + ix) * c : zeros;
      }
    }
    float* out = v + t * c;
    int64_t ci = 0;
    for (; ci + 8 <= c; ci += 8) transform_input_tile<Lanes8>(d, ci, out, k_stride);
    for (; ci < c; ++ci) transform_input_tile<Lane1>(d, ci, out, k_stride);
  }
}

// P[k] = V[k] x U[k] for the 16 k of a block of `count` tiles (V's planes `v_tiles` tiles
// apart), over `panels` panels of U (whose planes hold `u_panels` panels each) from `u` on.
void block_products(const float* v, int64_t v_tiles, const float* u, int64_t count, int64_t c, int64_t panels,
                    int64_t u_panels, float* prod) {
  const int64_t mp = panels * kPanel;
  for (int64_t k = 0; k < 16; ++k) {
    const float* vk = v + k * v_tiles * c;
    float* pk = prod + k * count * mp;
    panel_product(vk, c, count, u + k * u_panels * c * kPanel, panels, c, pk, mp);
  }
}

// Lanes [0, lanes) of eight set.
__m256i lanes_mask(int64_t lanes) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight floats at p, or its first `lanes` (the others zero) where lanes < 8.
__m256 load_lanes(const float* p, int64_t lanes, __m256i mask) {
  return lanes == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

void store_lanes(float* p, __m256 v, int64_t lanes, __m256i mask) {
  if (lanes == 8)
    _mm256_storeu_ps(p, v);
  else
    _mm256_maskstore_ps(p, mask, v);
}

// Y = A' P A per tile for output channels [m0, m1) (P's columns from m0 on), then bias, sum
// and activation, written where the tile lies inside the output.
void transform_outputs(const WinogradConv& g, const float* prod, const Tile* tiles, int64_t count, int64_t mp,
                       int64_t m0, int64_t m1, const float* bias, const float* sum, const WinogradAct& act, float* y) {
  const int64_t m = g.m, k_stride = count * mp;
  for (int64_t t = 0; t < count; ++t) {
    const float* s = prod + t * mp - m0;
    const Tile& tile = tiles[t];
    const bool rows2 = tile.y + 1 < g.oh, cols2 = tile.x + 1 < g.ow;
    const int64_t at[4] = {
        ((tile.n * g.oh + tile.y) * g.ow + tile.x) * m, ((tile.n * g.oh + tile.y) * g.ow + tile.x + 1) * m,
        ((tile.n * g.oh + tile.y + 1) * g.ow + tile.x) * m, ((tile.n * g.oh + tile.y + 1) * g.ow + tile.x + 1) * m};
    const bool inside[4] = {true, cols2, rows2, rows2 && cols2};
    for (int64_t mo = m0; mo < m1; mo += 8) {
      __m256 r0[4], r1[4];
      for (int j = 0; j < 4; ++j) {
        const __m256 s0 = _mm256_loadu_ps(s + j * k_stride + mo), s1 = _mm256_loadu_ps(s + (4 + j) * k_stride + mo),
                     s2 = _mm256_loadu_ps(s + (8 + j) * k_stride + mo),
                     s3 = _mm256_loadu_ps(s + (12 + j) * k_stride + mo);
        r0[j] = _mm256_add_ps(_mm256_add_ps(s0, s1), s2);
        r1[j] = _mm256_sub_ps(_mm256_sub_ps(s1, s2), s3);
      }
      __m256 out[4] = {
          _mm256_add_ps(_mm256_add_ps(r0[0], r0[1]), r0[2]), _mm256_sub_ps(_mm256_sub_ps(r0[1], r0[2]), r0[3]),
          _mm256_add_ps(_mm256_add_ps(r1[0], r1[1]), r1[2]), _mm256_sub_ps(_mm256_sub_ps(r1[1], r1[2]), r1[3])};
      const int64_t lanes = std::min<int64_t>(8, m1 - mo);
      const __m256i mask = lanes_mask(lanes);
      if (bias) {
        const __m256 b = load_lanes(bias + mo, lanes, mask);
        for (__m256& o : out) o = _mm256_add_ps(o, b);
      }
      for (int q = 0; q < 4; ++q) {
        if (!inside[q]) continue;
        __m256 o = out[q];
        if (sum) o = _mm256_add_ps(o, load_lanes(sum + at[q] + mo, lanes, mask));
        store_lanes(y + at[q] + mo, activate(o, act), lanes, mask);
      }
    }
  }
}

VEXA_AVX2_FMA_END

// U, V and the slots' block buffers in one piece from the run's own storage, made on the
// calling thread: a run's convolutions share it with the values that are dead by then, and
// repeated runs find its pages mapped already. Workers only write into it.
Array workspace(int64_t floats) { return Array::uninitialized(DType::float32, {floats}); }

// The same of `least` floats, or up to `most` where the run's storage has them free.
Array workspace_up_to(int64_t least, int64_t most) {
  auto buffer = std::make_shared<Buffer>(static_cast<size_t>(least) * 4, Buffer::UpTo{static_cast<size_t>(most) * 4});
  return Array(DType::float32, {static_cast<int64_t>(buffer->size() / 4)}, buffer);
}

// The 2x2 output tiles of every image.
int64_t tiles_of(const WinogradConv& g) { return g.n * ((g.oh + 1) / 2) * ((g.ow + 1) / 2); }

}  // namespace

bool winograd_suits(const WinogradConv& g) {
  if (!has_avx2_fma() || g.c < kMinChannels || g.m < 8 || g.oh < 2 || g.ow < 2) return false;
  const int64_t tiles = tiles_of(g), mp = round_up(g.m, kPanel);
  const bool wide = has_avx512f();
  // Fewer tiles than output channels (each unit of panels transforming its weights for few
  // tiles) lose to oneDNN's kernel on sixteen-float vectors: ResNet-50's 14x14 256-channel
  // layers take 790 us against 920 at one thread, but 250 against 122 at 15 threads.
  if (tiles < mp && wide) return false;
  // With sixteen-float vectors one panel of output channels runs on the product's eight-float
  // kernel, where oneDNN's kernel is faster (ESPCN's 240x320 32-to-9-channel layer at one
  // thread 5.2 -> 4.2 ms, at 15 threads 777 -> 642 us).
  if (wide && mp == kPanel) return false;
  // Either U (tile blocks) or V for every tile (panels) is made whole: the smaller one.
  if (16 * g.c * std::min(tiles, mp) * 4 > (wide ? kMaxWhole : kMaxWholeAvx2)) return false;
  return tiles >= (wide && g.c <= kWideSplitChannels ? kMinTilesWide : kMinTiles);
}

WinogradBlocking winograd_blocking(const WinogradConv& g, int64_t threads) {
  threads = std::max<int64_t>(threads, 1);
  const int64_t tiles = tiles_of(g), panels = round_up(g.m, kPanel) / kPanel, mp = panels * kPanel;
  // Tiles per block: V for one k in the first-level cache's neighbourhood, every thread's
  // V and P together within kScratch down to blocks of 12; and enough blocks for every thread.
  int64_t block = std::clamp<int64_t>((int64_t{8192} / g.c) / kRows * kRows, kRows, kMaxBlock);
  block = std::min(block, round_up((tiles + threads - 1) / threads, kRows));
  block = std::min(block, std::max(2 * kRows, kScratch / 4 / (threads * 16 * (g.c + mp)) / kRows * kRows));
  // Still above it: the products in passes of fewer panels (whole units of the product
  // kernel), each pass's P only. A block reads U once whatever the passes.
  const int64_t slots = std::min(threads, (tiles + block - 1) / block), floats = kScratch / 4 / (16 * slots);
  if (block * (g.c + mp) <= floats) return {block, panels};
  // Passes of even widths: as few as the aim allows.
  const int64_t unit = panels_per_call();
  const int64_t most = std::clamp((floats / block - g.c) / kPanel / unit * unit, std::min(unit, panels), panels);
  const int64_t passes = (panels + most - 1) / most;
  return {block, std::min(most, round_up((panels + passes - 1) / passes, unit))};
}

bool winograd_weights_in_range(const WinogradConv& g, const float* w) {
  return has_avx2_fma() && all_moderate(w, g.m * g.c * 9);
}

int64_t winograd_kept_weights_floats(const WinogradConv& g) {
  const int64_t mp = round_up(g.m, kPanel), bytes = 16 * g.c * mp * 4;
  return has_avx2_fma() && tiles_of(g) >= mp && bytes >= kMinKeptBytes && bytes <= kMaxKeptBytes ? bytes / 4 : 0;
}

void winograd_transform_weights(const WinogradConv& g, const float* w, float* u) {
  // Shared out by panels and blocks of input channels: a layer of few output channels has
  // few panels (DenseNet-121's 128 to 32 channels: two, which ran on one thread).
  const int64_t panels = round_up(g.m, kPanel) / kPanel, blocks = (g.c + 7) / 8;
  parallel_for(panels * blocks, grain_for(kTransformCost * 8 * 9 * kPanel), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1;) {
      const int64_t p = i / blocks, b0 = i % blocks, b1 = std::min(blocks, b0 + (i1 - i));
      transform_weights(w, g.c, g.m, p * kPanel, (p + 1) * kPanel, panels, u, b0 * 8, std::min(g.c, b1 * 8));
      i += b1 - b0;
    }
  });
}

namespace {

// Calls `done` on the output pixels of `count` tiles from `tiles`, in runs of whole pixels:
// the rows of consecutive tiles of one tile row each make one run, and runs that meet merge.
void tiles_done(const WinogradConv& g, const Tile* tiles, int64_t count, const WinogradDone& done) {
  int64_t begin = 0, end = 0;  // the pending run
  auto emit = [&](int64_t b, int64_t e) {
    if (b == end) {
      end = e;
      return;
    }
    if (end > begin) done(begin, end - begin);
    begin = b;
    end = e;
  };
  for (int64_t t = 0; t < count;) {
    const Tile& first = tiles[t];
    int64_t last = t;
    while (last + 1 < count && tiles[last + 1].n == first.n && tiles[last + 1].y == first.y &&
           tiles[last + 1].x == tiles[last].x + 2)
      ++last;
    const int64_t x1 = std::min(g.ow, tiles[last].x + 2);
    for (int64_t r = first.y; r < std::min(g.oh, first.y + 2); ++r) {
      const int64_t row = (first.n * g.oh + r) * g.ow;
      emit((row + first.x) * g.m, (row + x1) * g.m);
    }
    t = last + 1;
  }
  if (end > begin) done(begin, end - begin);
}

}  // namespace

bool winograd_conv(const WinogradConv& g, const float* x, const float* w, const float* bias, const float* sum,
                   const WinogradAct& act, float* y, bool weights_checked, const float* kept_u,
                   const WinogradDone& done) {
  if (!has_avx2_fma()) return false;
  const int64_t panels = round_up(g.m, kPanel) / kPanel, mp = panels * kPanel;
  const int64_t th = (g.oh + 1) / 2, tw = (g.ow + 1) / 2, tiles = tiles_of(g);
  const int64_t threads = parallel_threads();

  std::atomic<bool> ok{true};
  const int64_t x_size = g.n * g.h * g.w * g.c, w_size = g.m * g.c * 9;
  // The input's check in parts of 64 kB: DenseNet-121's 28x28 128-channel inputs (400 kB, one
  // part at 2^16 floats) 150-161 -> 133-142 us a layer at 15 threads, in turns.
  parallel_for(x_size, int64_t{1} << 14, [&](int64_t i0, int64_t i1) {
    if (!all_moderate(x + i0, i1 - i0)) ok.store(false, std::memory_order_relaxed);
  });
  if (!ok.load() || (!weights_checked && !all_moderate(w, w_size))) return false;
  const std::vector<float> zeros(static_cast<size_t>(g.c), 0.0f);

  if (tiles < mp) {
    // Few tiles, many output channels: V for every tile once, then per unit of the panels the
    // product kernel takes at once (16 or 32 output channels) its U, the 16 products over
    // every tile and the outputs of those channels.
    std::vector<Tile> list(static_cast<size_t>(tiles));
    for (int64_t t = 0; t < tiles; ++t) list[static_cast<size_t>(t)] = tile_of(g, tw, th * tw, t);
    const int64_t width = panels_per_call(), units = (panels + width - 1) / width;
    // A slot per thread where the run's storage has room for their buffers at this step (its
    // free space then, and past it what the run's bound leaves), else the slots' buffers
    // together within kFewTilesScratch: on many threads the units' transformed weights and
    // products held at once come near the whole U and products, on top of the activations
    // (DeepLabV3's 14x14 256-channel head at 15 threads: 15 slots of 0.3 MB put the run's
    // peak 1.8 MB above that of 8). A cap by the layer's weights instead bound GoogLeNet's
    // 14x14 layers to 4-8 slots. Each unit is one slot's whatever their count, so the values
    // do not depend on it.
    const int64_t per_slot = 16 * width * kPanel * (g.c + tiles), v_size = 16 * tiles * g.c;
    const int64_t most = std::min(threads, units);
    const int64_t least = std::min(most, std::max<int64_t>(1, kFewTilesScratch / 4 / per_slot));
    Array space = workspace_up_to(v_size + least * per_slot, v_size + most * per_slot);
    const int64_t slots = std::min(most, (space.size() - v_size) / per_slot);
    float* const v = space.mutable_data<float>();
    float* const scratch = v + v_size;
    parallel_for(tiles, grain_for(16 * 16 * g.c), [&](int64_t t0, int64_t t1) {
      transform_inputs(g, x, zeros.data(), list.data() + t0, t1 - t0, tiles, v + t0 * g.c);
    });
    // The units beyond the slots' whole rounds are cut by tiles into parts, as many as leave
    // no slot idle in the last round (whole kernel calls each), each transforming its unit's
    // weights again: 16 units on 15 slots end after one unit and a part instead of two units.
    // A tile's outputs are the same sums whichever part makes them.
    const int64_t spare = units > slots ? units % slots : 0, whole = units - spare;
    const int64_t cut = spare > 0 ? slots / spare : 1;
    const int64_t part = std::min(tiles, round_up((tiles + cut - 1) / cut, kRows));
    const int64_t parts = (tiles + part - 1) / part, items = whole + spare * parts;
    std::atomic<int64_t> next{0};
    parallel_for(slots, 1, [&](int64_t s0, int64_t s1) {
      for (int64_t s = s0; s < s1; ++s) {
        float* u = scratch + s * per_slot;
        float* prod = u + 16 * width * kPanel * g.c;
        for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) {
          const int64_t unit = i < whole ? i : whole + (i - whole) / parts;
          const int64_t t0 = i < whole ? 0 : (i - whole) % parts * part,
                        count_t = i < whole ? tiles : std::min(part, tiles - t0);
          const int64_t p = unit * width, count = std::min(width, panels - p), m0 = p * kPanel;
          transform_weights(w + m0 * g.c * 9, g.c, g.m - m0, 0, count * kPanel, count, u);
          block_products(v + t0 * g.c, tiles, u, count_t, g.c, count, count, prod);
          transform_outputs(g, prod, list.data() + t0, count_t, count * kPanel, m0, std::min(g.m, m0 + count * kPanel),
                            bias, sum, act, y);
        }
      }
    });
    // A pixel's channels come from every unit: its values are final only now.
    if (done) {
      constexpr int64_t kRun = int64_t{1} << 14;
      const int64_t total = g.n * g.oh * g.ow * g.m;
      parallel_for((total + kRun - 1) / kRun, grain_for(4 * kRun), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) done(r * kRun, std::min(total, (r + 1) * kRun) - r * kRun);
      });
    }
    return true;
  }

  // U whole (panels past m stay zero; kept from an earlier run or made now), then the tiles
  // in blocks.
  const WinogradBlocking form = winograd_blocking(g, threads);
  const int64_t block = form.block, chunk = form.panels;
  const int64_t per_tile = 16 * (g.c + chunk * kPanel);  // floats of V and P
  const int64_t blocks = (tiles + block - 1) / block;
  // One slot per thread at most, each taking the next block left until none is: a thread
  // that starts late or loses its core to another process leaves its blocks to the others
  // (15 threads at load 12, in turns, medians: 56x56 64 to 64 channels 394-409 -> 288-304 us,
  // 28x28 128 to 128 436-467 -> 385-397; in the model at load 8-9 GoogLeNet's 56x56 64 to 192
  // 1720 -> 1440). The slots' buffers are allocated here, once, so that no worker keeps
  // buffers of its own after the loop.
  const int64_t slots = std::min(threads, blocks);
  const int64_t u_size = kept_u ? 0 : 16 * g.c * mp;
  Array space = workspace(u_size + slots * block * per_tile);
  float* const scratch = space.mutable_data<float>() + u_size;
  if (!kept_u) winograd_transform_weights(g, w, space.mutable_data<float>());
  const float* const u = kept_u ? kept_u : space.data<float>();
  std::atomic<int64_t> next{0};
  parallel_for(slots, 1, [&](int64_t s0, int64_t s1) {
    Tile list[kMaxBlock];
    for (int64_t s = s0; s < s1; ++s) {
      float* v = scratch + s * block * per_tile;
      float* prod = v + 16 * block * g.c;
      for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        const int64_t q0 = b * block, count = std::min(block, tiles - q0);
        for (int64_t t = 0; t < count; ++t) list[t] = tile_of(g, tw, th * tw, q0 + t);
        transform_inputs(g, x, zeros.data(), list, count, count, v);
        for (int64_t p0 = 0; p0 < panels; p0 += chunk) {
          const int64_t np = std::min(chunk, panels - p0), m0 = p0 * kPanel;
          block_products(v, count, u + p0 * g.c * kPanel, count, g.c, np, panels, prod);
          transform_outputs(g, prod, list, count, np * kPanel, m0, std::min(g.m, m0 + np * kPanel), bias, sum, act, y);
        }
        if (done) tiles_done(g, list, count, done);
      }
    }
  });
  return true;
}

// Winograd F(4, 3) over rows: a tile's four outputs `dilation` apart come from six inputs as
// far apart, with six multiplications per tile and channel pair where the direct sum takes
// twelve:
//   y = A' [(G g) . (B' d)]
// on the points 0, 1, -1, 2, -2 and infinity. The weights, kept in a layout of their own
// (W[M/16][C][3][16], 16 output channels side by side), are transformed into U[6][M/16][C][16],
// the inputs into V[6][T][C], and 6 products V[k] x U[k] into P[6][T][M] on the same register
// kernel as above. With fewer tiles than output channels V is made whole and each unit of
// output-channel panels (or a part of the tiles of one) makes its U a plane at a time; else U
// is made whole and each block of tiles its own V.

namespace {

constexpr int64_t kPoints1d = 6;  // transformed values per tile and channel
// Tiles below which the transforms are not worth making.
constexpr int64_t kMinTiles1d = 16;
// Bytes of U or V of every tile at most (the smaller one is made whole per run).
constexpr int64_t kMaxWhole1d = int64_t{4} << 20;
// Bytes of a slot's block buffers (V and P) aimed at, as far as blocks of kRows tiles allow.
constexpr int64_t kSlotBytes1d = int64_t{512} << 10;
// A part of the tiles reading its unit's weights and making its U again costs about as much as
// this many tiles' products (the audio network's 256-channel layers at 15 threads with
// sixteen-float vectors: 4 made 11 parts of 12 tiles, 0.30 ms a layer; 20 to 40, 3 parts, 0.25).
constexpr int64_t kRemakeTiles1d = 24;

// The tiles of each image: runs of 4 dilation outputs, `dilation` tiles a run, tile r of run j
// with its first output at 4 j dilation + r. A tile past the row's end stores nothing: the
// tiles of whole runs cover one stretch of outputs.
int64_t runs_of(const Winograd1dConv& g) { return (g.ow + 4 * g.dilation - 1) / (4 * g.dilation); }
int64_t tiles_of(const Winograd1dConv& g) { return g.n * runs_of(g) * g.dilation; }

struct RowTile {
  int64_t n, o;  // image, first output
};

RowTile row_tile(const Winograd1dConv& g, int64_t q) {
  const int64_t per_image = runs_of(g) * g.dilation, r = q % per_image;
  return {q / per_image, r / g.dilation * 4 * g.dilation + r % g.dilation};
}

VEXA_AVX2_FMA_BEGIN

// V[k][t][c] for tiles [q0, q0 + count), the k planes `stride` tiles apart (inputs outside
// the row read from `zeros`): B' d per channel, eight channels at a time.
void transform_inputs1d(const Winograd1dConv& g, const float* x, const float* zeros, int64_t q0, int64_t count,
                        int64_t stride, float* v) {
  const int64_t c = g.c, k_stride = stride * c;
  const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f);
  for (int64_t t = 0; t < count; ++t) {
    const RowTile tile = row_tile(g, q0 + t);
    const float* d[kPoints1d];
    for (int64_t i = 0; i < kPoints1d; ++i) {
      const int64_t ix = tile.o - g.pad_l + i * g.dilation;
      d[i] = ix >= 0 && ix < g.w ? x + (tile.n * g.w + ix) * c : zeros;
    }
    float* out = v + t * c;
    for (int64_t ci = 0; ci < c; ci += 8) {
      const int64_t lanes = std::min<int64_t>(8, c - ci);
      const __m256i mask = lanes_mask(lanes);
      __m256 in[kPoints1d];
      for (int64_t i = 0; i < kPoints1d; ++i) in[i] = load_lanes(d[i] + ci, lanes, mask);
      const __m256 d31 = _mm256_sub_ps(in[3], in[1]), d42 = _mm256_sub_ps(in[4], in[2]);
      const __m256 r[kPoints1d] = {_mm256_fmadd_ps(four, in[0], _mm256_fnmadd_ps(five, in[2], in[4])),
                                   _mm256_fnmadd_ps(four, _mm256_add_ps(in[1], in[2]), _mm256_add_ps(in[3], in[4])),
                                   _mm256_fmadd_ps(four, _mm256_sub_ps(in[1], in[2]), _mm256_sub_ps(in[4], in[3])),
                                   _mm256_fmadd_ps(two, d31, d42),
                                   _mm256_fnmadd_ps(two, d31, d42),
                                   _mm256_fmadd_ps(four, in[1], _mm256_fnmadd_ps(five, in[3], in[5]))};
      for (int64_t k = 0; k < kPoints1d; ++k) store_lanes(out + k * k_stride + ci, r[k], lanes, mask);
    }
  }
}

// Plane k of U for `count` panels from panel p0 on, into u[panel][c][16]: G g per (channel,
// output channel) from the weights in the kernel's layout, eight output channels at a time.
void transform_weight_plane(const float* wp, int64_t c, int64_t p0, int64_t count, int64_t k, float* u) {
  const __m256 quarter = _mm256_set1_ps(0.25f), sixth = _mm256_set1_ps(-1.0f / 6.0f),
               twelfth = _mm256_set1_ps(1.0f / 12.0f), b24 = _mm256_set1_ps(1.0f / 24.0f),
               b6 = _mm256_set1_ps(1.0f / 6.0f);
  for (int64_t i = 0; i < count * c * 2; ++i) {
    const float* g = wp + p0 * c * 3 * kPanel + i / 2 * 3 * kPanel + i % 2 * 8;
    const __m256 g0 = _mm256_loadu_ps(g), g1 = _mm256_loadu_ps(g + kPanel), g2 = _mm256_loadu_ps(g + 2 * kPanel);
    __m256 r;
    switch (k) {
      case 0: r = _mm256_mul_ps(g0, quarter); break;
      case 1: r = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(g0, g2), g1), sixth); break;
      case 2: r = _mm256_mul_ps(_mm256_sub_ps(_mm256_add_ps(g0, g2), g1), sixth); break;
      case 3: r = _mm256_fmadd_ps(g1, twelfth, _mm256_fmadd_ps(g0, b24, _mm256_mul_ps(g2, b6))); break;
      case 4: r = _mm256_fnmadd_ps(g1, twelfth, _mm256_fmadd_ps(g0, b24, _mm256_mul_ps(g2, b6))); break;
      default: r = g2;
    }
    _mm256_storeu_ps(u + i * 8, r);
  }
}

// y = A' P per tile for output channels [m0, m1) (P's columns from m0 on, `mp` a row), then
// bias, sum and activation, at the tile's outputs inside the row.
void transform_outputs1d(const Winograd1dConv& g, const float* prod, int64_t q0, int64_t count, int64_t mp, int64_t m0,
                         int64_t m1, const float* bias, const float* sum, const WinogradAct& act, float* y) {
  const int64_t m = g.m, k_stride = count * mp;
  const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f), eight = _mm256_set1_ps(8.0f);
  for (int64_t t = 0; t < count; ++t) {
    const RowTile tile = row_tile(g, q0 + t);
    if (tile.o >= g.ow) continue;
    const float* s = prod + t * mp - m0;
    for (int64_t mo = m0; mo < m1; mo += 8) {
      const int64_t lanes = std::min<int64_t>(8, m1 - mo);
      const __m256i mask = lanes_mask(lanes);
      __m256 p[kPoints1d];
      for (int64_t k = 0; k < kPoints1d; ++k) p[k] = _mm256_loadu_ps(s + k * k_stride + mo);
      const __m256 a = _mm256_add_ps(p[1], p[2]), b = _mm256_sub_ps(p[1], p[2]), cc = _mm256_add_ps(p[3], p[4]),
                   e = _mm256_sub_ps(p[3], p[4]);
      __m256 out[4] = {_mm256_add_ps(_mm256_add_ps(p[0], a), cc), _mm256_fmadd_ps(two, e, b),
                       _mm256_fmadd_ps(four, cc, a), _mm256_add_ps(_mm256_fmadd_ps(eight, e, b), p[5])};
      if (bias) {
        const __m256 bv = load_lanes(bias + mo, lanes, mask);
        for (__m256& o : out) o = _mm256_add_ps(o, bv);
      }
      for (int64_t i = 0; i < 4; ++i) {
        const int64_t ox = tile.o + i * g.dilation;
        if (ox >= g.ow) break;
        const int64_t at = (tile.n * g.ow + ox) * m + mo;
        __m256 o = out[i];
        if (sum) o = _mm256_add_ps(o, load_lanes(sum + at, lanes, mask));
        store_lanes(y + at, activate(o, act), lanes, mask);
      }
    }
  }
}

VEXA_AVX2_FMA_END

// Whether every value of x[0, n) is in range, checked on the pool in parts of 64 kB.
bool moderate_on_pool(const float* x, int64_t n) {
  std::atomic<bool> ok{true};
  parallel_for(n, int64_t{1} << 14, [&](int64_t i0, int64_t i1) {
    if (!all_moderate(x + i0, i1 - i0)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

}  // namespace

bool winograd1d_suits(const Winograd1dConv& g) {
  if (!has_avx2_fma() || g.c < kMinChannels || g.m < 8 || g.ow < 4 || g.dilation < 1) return false;
  const int64_t tiles = tiles_of(g), mp = round_up(g.m, kPanel);
  // A dilation long against the row leaves most of the last run's tile outputs past its end.
  if (2 * 4 * tiles > 3 * g.n * g.ow) return false;
  return tiles >= kMinTiles1d && kPoints1d * g.c * std::min(tiles, mp) * 4 <= kMaxWhole1d;
}

bool winograd1d_weights_in_range(const Winograd1dConv& g, const float* w) {
  return has_avx2_fma() && all_moderate(w, g.m * g.c * 3);
}

int64_t winograd1d_packed_floats(const Winograd1dConv& g) { return round_up(g.m, kPanel) * g.c * 3; }

void winograd1d_pack_weights(const Winograd1dConv& g, const float* w, float* packed) {
  const int64_t mp = round_up(g.m, kPanel);
  for (int64_t mo = 0; mo < mp; ++mo)
    for (int64_t ci = 0; ci < g.c; ++ci)
      for (int64_t k = 0; k < 3; ++k)
        packed[((mo / kPanel * g.c + ci) * 3 + k) * kPanel + mo % kPanel] =
            mo < g.m ? w[(mo * g.c + ci) * 3 + k] : 0.0f;
}

void winograd1d_unpack_weights(const Winograd1dConv& g, const float* packed, float* w) {
  for (int64_t mo = 0; mo < g.m; ++mo)
    for (int64_t ci = 0; ci < g.c; ++ci)
      for (int64_t k = 0; k < 3; ++k)
        w[(mo * g.c + ci) * 3 + k] = packed[((mo / kPanel * g.c + ci) * 3 + k) * kPanel + mo % kPanel];
}

bool winograd1d_conv(const Winograd1dConv& g, const float* x, const float* wp, const float* bias, const float* sum,
                     const WinogradAct& act, float* y, bool weights_checked, const WinogradDone& done) {
  if (!has_avx2_fma()) return false;
  if (!moderate_on_pool(x, g.n * g.w * g.c) || (!weights_checked && !all_moderate(wp, winograd1d_packed_floats(g))))
    return false;
  const int64_t panels = round_up(g.m, kPanel) / kPanel, mp = panels * kPanel, tiles = tiles_of(g);
  const int64_t threads = parallel_threads(), c = g.c;
  const std::vector<float> zeros(static_cast<size_t>(c), 0.0f);
  std::atomic<int64_t> next{0};

  if (tiles < mp) {
    // V whole, then per unit of the panels the product kernel takes at once (or a part of the
    // tiles of one) each plane of its U in turn with that plane's products, then its outputs.
    // A slot per thread where the run's storage has room for their buffers, else the slots'
    // buffers together within kFewTilesScratch. Parts of the tiles keep every slot at work
    // where the units are few: the count of the least time, a unit's U made again per part.
    const int64_t width = panels_per_call(), units = (panels + width - 1) / width, unit_cols = width * kPanel;
    const int64_t u_floats = c * unit_cols, v_size = kPoints1d * tiles * c;
    auto slot_floats = [&](int64_t part) { return u_floats + kPoints1d * part * unit_cols; };
    const int64_t most = std::min(threads, units * ((tiles + kRows - 1) / kRows));
    const int64_t largest = slot_floats(round_up(tiles, kRows));
    const int64_t least = std::min(most, std::max<int64_t>(1, kFewTilesScratch / 4 / largest));
    Array space = workspace_up_to(v_size + least * largest, v_size + most * largest);
    const int64_t slots = std::clamp<int64_t>((space.size() - v_size) / largest, 1, most);
    int64_t parts = 1, best = 0;
    for (int64_t k = 1; k <= (tiles + kRows - 1) / kRows; ++k) {
      const int64_t part = round_up((tiles + k - 1) / k, kRows), real = (tiles + part - 1) / part;
      const int64_t cost = (units * real + slots - 1) / slots * (part + kRemakeTiles1d);
      if (best == 0 || cost < best) {
        best = cost;
        parts = real;
      }
    }
    const int64_t part = round_up((tiles + parts - 1) / parts, kRows), items = units * parts;
    const int64_t per_slot = slot_floats(part);
    float* const v = space.mutable_data<float>();
    float* const scratch = v + v_size;
    parallel_for(tiles, grain_for(kPoints1d * 8 * c), [&](int64_t t0, int64_t t1) {
      transform_inputs1d(g, x, zeros.data(), t0, t1 - t0, tiles, v + t0 * c);
    });
    parallel_for(std::min(slots, items), 1, [&](int64_t s0, int64_t s1) {
      for (int64_t s = s0; s < s1; ++s) {
        float* u = scratch + s * per_slot;
        float* prod = u + u_floats;
        for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) {
          const int64_t p = i / parts * width, count = std::min(width, panels - p), m0 = p * kPanel;
          const int64_t t0 = i % parts * part, count_t = std::min(part, tiles - t0), cols = count * kPanel;
          for (int64_t k = 0; k < kPoints1d; ++k) {
            transform_weight_plane(wp, c, p, count, k, u);
            panel_product(v + (k * tiles + t0) * c, c, count_t, u, count, c, prod + k * count_t * cols, cols);
          }
          transform_outputs1d(g, prod, t0, count_t, cols, m0, std::min(g.m, m0 + cols), bias, sum, act, y);
        }
      }
    });
    // A pixel's channels come from every unit: its values are final only now.
    if (done) {
      constexpr int64_t kRun = int64_t{1} << 14;
      const int64_t total = g.n * g.ow * g.m;
      parallel_for((total + kRun - 1) / kRun, grain_for(4 * kRun), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) done(r * kRun, std::min(total, (r + 1) * kRun) - r * kRun);
      });
    }
    return true;
  }

  // U whole, then the tiles in blocks of whole runs (`dilation` tiles each), each block's V,
  // products and outputs on one slot.
  Array u_space = workspace(kPoints1d * c * mp);
  float* const u = u_space.mutable_data<float>();
  parallel_for(kPoints1d * panels, grain_for(kTransformCost * c * kPanel), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      transform_weight_plane(wp, c, i % panels, 1, i / panels, u + (i / panels * panels + i % panels) * c * kPanel);
  });
  int64_t block = std::clamp<int64_t>(kSlotBytes1d / 4 / (kPoints1d * (c + mp)) / kRows * kRows, kRows, kMaxBlock);
  block = std::min(block, round_up((tiles + threads - 1) / threads, kRows));
  block = std::max<int64_t>(1, block / g.dilation) * g.dilation;
  const int64_t blocks = (tiles + block - 1) / block, slots = std::min(threads, blocks);
  const int64_t per_slot = kPoints1d * block * (c + mp);
  Array space = workspace(slots * per_slot);
  parallel_for(slots, 1, [&](int64_t s0, int64_t s1) {
    for (int64_t s = s0; s < s1; ++s) {
      float* vb = space.mutable_data<float>() + s * per_slot;
      float* prod = vb + kPoints1d * block * c;
      for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        const int64_t q0 = b * block, count = std::min(block, tiles - q0);
        transform_inputs1d(g, x, zeros.data(), q0, count, count, vb);
        for (int64_t k = 0; k < kPoints1d; ++k)
          panel_product(vb + k * count * c, c, count, u + k * panels * c * kPanel, panels, c, prod + k * count * mp,
                        mp);
        transform_outputs1d(g, prod, q0, count, mp, 0, g.m, bias, sum, act, y);
        if (done) {
          // Whole runs: one stretch of outputs, from the first tile's run to the last one's.
          const RowTile first = row_tile(g, q0), last = row_tile(g, q0 + count - 1);
          const int64_t run = 4 * g.dilation, begin = (first.n * g.ow + first.o / run * run) * g.m;
          const int64_t end = (last.n * g.ow + std::min(g.ow, (last.o / run + 1) * run)) * g.m;
          done(begin, end - begin);
        }
      }
    }
  });
  return true;
}

}  // namespace vexa::session::nn
