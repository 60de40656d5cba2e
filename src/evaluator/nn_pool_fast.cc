// MaxPool, AveragePool and the global poolings in float32 over channels-last values: each
// output pixel reduces its window's pixels channel vector by channel vector, in the order the
// reference kernels reduce them. MaxPool and AveragePool of a plain input into a plain output
// may run on the plain layout instead: eight outputs of a row at a time, in the same order.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/layout.h"
#include "evaluator/nn_pool.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "support/vec_math.h"

namespace vexa::session::nn {

namespace {

// Values a global pooling's chunk reads at least: its channel blocks of one cache line each
// share out over the threads (SqueezeNet's 1000 channels at 13x13 on 15 threads: blocks of
// 64 channels in chunks of 32768 values made 4 chunks).
constexpr int64_t kGlobalChunk = 8192;

// A window axis: input extent, kernel, stride, dilation, leading and trailing padding, output.
struct Axis {
  int64_t in = 1, k = 1, s = 1, d = 1, pb = 0, pe = 0, out = 1;
  // Kernel positions [lo, hi) of output o that fall inside the input, and the count inside
  // the padded extent (what an average counting padding divides by).
  void span(int64_t o, int64_t& start, int64_t& lo, int64_t& hi, int64_t& padded) const {
    start = o * s - pb;
    lo = start >= 0 ? 0 : std::min(k, (-start + d - 1) / d);
    hi = std::max(lo, in - 1 - start < 0 ? 0 : std::min(k, (in - 1 - start) / d + 1));
    padded = 0;
    for (int64_t j = 0; j < k; ++j) {
      const int64_t p = start + j * d;
      padded += p >= -pb && p < in + pe;
    }
  }
};

// An axis's windows output by output (Axis::span), worked out once per node run, and the
// outputs [inside_a, inside_b) whose windows lie wholly inside the input.
struct AxisSpans {
  std::vector<int64_t> start, lo, hi, padded;
  int64_t inside_a = 0, inside_b = 0;
  explicit AxisSpans(const Axis& a)
      : start(static_cast<size_t>(a.out)), lo(start.size()), hi(start.size()), padded(start.size()) {
    for (size_t o = 0; o < start.size(); ++o) a.span(static_cast<int64_t>(o), start[o], lo[o], hi[o], padded[o]);
    inside_a = std::min(a.out, (a.pb + a.s - 1) / a.s);
    const int64_t last = a.in - 1 + a.pb - (a.k - 1) * a.d;  // the last output's window start at most
    inside_b = std::clamp<int64_t>(last < 0 ? 0 : last / a.s + 1, inside_a, a.out);
  }
};

// Eight and sixteen floats as GCC's vector extension: one register in the clone of the
// widest instruction set, several in the others (the types never cross a call, so their ABI
// does not matter; the warning comes at the end of the file, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = vmath::f32x8;
using v16 = float __attribute__((vector_size(64)));
// The channels-last rows are built for AVX-512F besides, where sixteen-float vectors halve the
// instructions, and taken there once has_avx512f() holds (so the kernels' cap holds for them);
// GCC on x86-64 only, as VEXA_AVX2_CLONES.
#if defined(__clang__) || !defined(__x86_64__) || defined(VEXA_EMULATE_AVX512)
#define VEXA_AVX512F_TARGET
#else
#define VEXA_AVX512F_TARGET [[gnu::target("avx512f")]]
#endif
using v8i = vmath::i32x8;
using vmath::load_f32x8;

// Max or sum of x into acc.
template <bool kMax, class V>
[[gnu::always_inline]] inline void fold(V& acc, V x) {
  if constexpr (kMax)
    acc = x > acc ? x : acc;
  else
    acc += x;
}

// Channels [0, 8 kV) of one window reduced in registers (kV vectors of 8, or of 16 where
// kV is even and `kWide`: AVX-512 only, where they are one register; the eight-lane build
// splits sixteen-float vectors into slow pieces): `count` pixels `step` apart from each of
// the window's input rows, row by row.
template <bool kMax, int kV, bool kWide>
[[gnu::always_inline]] inline void window_block(const float* const* rows, int64_t n_rows, int64_t count, int64_t step,
                                                int64_t off, float* dst) {
  constexpr bool kSixteen = kWide && kV % 2 == 0;
  using V = std::conditional_t<kSixteen, v16, v8>;
  constexpr int kN = kSixteen ? kV / 2 : kV, kW = sizeof(V) / sizeof(float);
  V acc[kN];
  for (int v = 0; v < kN; ++v) acc[v] = V{} + (kMax ? std::numeric_limits<float>::lowest() : 0.0f);
  for (int64_t q = 0; q < n_rows; ++q) {
    const float* p = rows[q] + off;
    for (int64_t j = 0; j < count; ++j, p += step)
#pragma GCC unroll 8
      for (int v = 0; v < kN; ++v) {
        V x;
        std::memcpy(&x, p + kW * v, sizeof x);
        fold<kMax>(acc[v], x);
      }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kN; ++v) std::memcpy(dst + kW * v, &acc[v], sizeof acc[v]);
}

// One output row of channels-last pixels: `rows` holds the input rows (their first pixels,
// `in_px` floats apart) that the window's positions on the outer axes read, in the reference's
// order, `a` is the last axis; the output pixels, `out_px` floats apart, get `c` channels. Each
// pixel's window is reduced in that order, row by row, channels in blocks of 64, 32 and 8,
// then one by one, held in registers across the window. An average divides by `outer_padded`
// times the padded positions on the last axis when `include_pad`, else by the positions inside.
template <bool kMax, bool kWide>
[[gnu::always_inline]] inline void pool_row_cl_any(const float* const* rows, int64_t n_rows, const Axis& a,
                                                   const AxisSpans& sp, int64_t c, int64_t in_px, int64_t out_px,
                                                   bool include_pad, int64_t outer_padded, float* dst) {
  const float init = kMax ? std::numeric_limits<float>::lowest() : 0.0f;
  const int64_t step = a.d * in_px;
  for (int64_t ow = 0; ow < a.out; ++ow, dst += out_px) {
    const auto k = static_cast<size_t>(ow);
    const int64_t count = sp.hi[k] - sp.lo[k], off = (sp.start[k] + sp.lo[k] * a.d) * in_px;
    int64_t c0 = 0;
    for (; c0 + 64 <= c; c0 += 64) window_block<kMax, 8, kWide>(rows, n_rows, count, step, off + c0, dst + c0);
    for (; c0 + 32 <= c; c0 += 32) window_block<kMax, 4, kWide>(rows, n_rows, count, step, off + c0, dst + c0);
    for (; c0 + 8 <= c; c0 += 8) window_block<kMax, 1, kWide>(rows, n_rows, count, step, off + c0, dst + c0);
    for (; c0 < c; ++c0) {
      float acc = init;
      for (int64_t q = 0; q < n_rows; ++q)
        for (int64_t j = 0; j < count; ++j) {
          const float v = rows[q][off + c0 + j * step];
          acc = kMax ? (v > acc ? v : acc) : acc + v;
        }
      dst[c0] = acc;
    }
    if constexpr (!kMax) {
      const int64_t divisor = include_pad ? outer_padded * sp.padded[k] : n_rows * count;
      const float f = static_cast<float>(divisor);
      for (int64_t m = 0; m < c; ++m) dst[m] = divisor > 0 ? dst[m] / f : 0.0f;
    }
  }
}

template <bool kMax, class... A>
VEXA_AVX512F_TARGET void pool_row_cl_avx512(const A&... a) {
  pool_row_cl_any<kMax, true>(a...);
}

template <bool kMax, class... A>
VEXA_AVX2_CLONES void pool_row_cl_avx2(const A&... a) {
  pool_row_cl_any<kMax, false>(a...);
}

template <bool kMax, class... A>
void pool_row_cl(const A&... a) {
  if (has_avx512f())
    pool_row_cl_avx512<kMax>(a...);
  else
    pool_row_cl_avx2<kMax>(a...);
}

// Channels [c0, c1) of `size` rows `stride` apart: their maxima or sums, row by row.
[[gnu::target_clones("avx2", "default")]] void reduce_rows(const float* src, int64_t size, int64_t stride, int64_t c0,
                                                           int64_t c1, bool max, float* acc) {
  for (int64_t k = c0; k < c1; ++k) acc[k - c0] = src[k];
  for (int64_t s = 1; s < size; ++s) {
    const float* row = src + s * stride;
    if (max)
      for (int64_t k = c0; k < c1; ++k) acc[k - c0] = std::max(acc[k - c0], row[k]);
    else
      for (int64_t k = c0; k < c1; ++k) acc[k - c0] += row[k];
  }
}

// The elements p[0], p[s], ..., p[7 s] (s >= 3: one by one); nothing is read at or past
// `end`.
[[gnu::always_inline]] inline v8 load_strided(const float* p, int64_t s, const float* end) {
  if (s == 1) return load_f32x8(p);
  if (s == 2) {
    // p[0, 16), or p[0, 8) and p[7, 15) at the end of the data.
    const bool room = end - p >= 16;
    const v8 a = load_f32x8(p), b = load_f32x8(p + (room ? 8 : 7));
#if defined(__clang__)
    return room ? __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14)
                : __builtin_shufflevector(a, b, 0, 2, 4, 6, 9, 11, 13, 15);
#else
    return room ? __builtin_shuffle(a, b, v8i{0, 2, 4, 6, 8, 10, 12, 14})
                : __builtin_shuffle(a, b, v8i{0, 2, 4, 6, 9, 11, 13, 15});
#endif
  }
  return v8{p[0], p[s], p[2 * s], p[3 * s], p[4 * s], p[5 * s], p[6 * s], p[7 * s]};
}

// One output row of one plane on the plain layout: `rows` holds the input rows that the
// window's positions on the outer axes read (in the reference's order), `a` is the last axis.
// Each output reduces its window in the reference's order: lanes of eight outputs whose
// windows lie inside the row, the others one by one. An average divides by `per_row` (valid
// positions, or padded ones when `include_pad`) times the window's positions on the last axis.
template <bool kMax>
VEXA_AVX2_CLONES void plain_row(const float* const* rows, int64_t n_rows, const Axis& a, const AxisSpans& sp,
                                bool include_pad, int64_t per_row, const float* end, float* dst) {
  const float init = kMax ? std::numeric_limits<float>::lowest() : 0.0f;
  auto one = [&](int64_t o) {
    const size_t k = static_cast<size_t>(o);
    float acc = init;
    for (int64_t r = 0; r < n_rows; ++r)
      for (int64_t j = sp.lo[k]; j < sp.hi[k]; ++j) {
        const float v = rows[r][sp.start[k] + j * a.d];
        acc = kMax ? (v > acc ? v : acc) : acc + v;
      }
    if constexpr (!kMax) {
      const int64_t count = per_row * (include_pad ? sp.padded[k] : sp.hi[k] - sp.lo[k]);
      acc = count > 0 ? acc / static_cast<float>(count) : 0.0f;
    }
    dst[o] = acc;
  };
  for (int64_t o = 0; o < sp.inside_a; ++o) one(o);
  int64_t o = sp.inside_a;
  const float count = static_cast<float>(per_row * a.k);
  for (; o + 8 <= sp.inside_b; o += 8) {
    v8 acc = v8{} + init;
    const int64_t start = o * a.s - a.pb;
    for (int64_t r = 0; r < n_rows; ++r)
      for (int64_t j = 0; j < a.k; ++j) {
        const v8 v = load_strided(rows[r] + start + j * a.d, a.s, end);
        if constexpr (kMax)
          acc = v > acc ? v : acc;
        else
          acc += v;
      }
    if constexpr (!kMax) acc = count > 0 ? acc / count : v8{};
    std::memcpy(dst + o, &acc, sizeof acc);
  }
  for (; o < a.out; ++o) one(o);
}

// MaxPool or AveragePool of a plain input into a plain output (a one-node layer's), with no
// channels-last copies: plane by plane, output row by output row.
void pool_plain(KernelContext& ctx, PoolKind kind, const Shape& x, const Window& w, const Axis (&ax)[3],
                bool include_pad) {
  const float* px = ctx.input(0).data<float>();
  Shape y_shape{x[0], x[1]};
  y_shape.insert(y_shape.end(), w.out.begin(), w.out.end());
  Array y = Array::uninitialized(DType::float32, y_shape);
  float* py = y.mutable_data<float>();
  const int64_t planes = x[0] * x[1], in_plane = ax[0].in * ax[1].in * ax[2].in;
  const int64_t rows = planes * ax[0].out * ax[1].out;  // output rows of the last axis
  const int64_t row_work = ax[2].out * ax[0].k * ax[1].k * ax[2].k;
  const AxisSpans sd(ax[0]), sh(ax[1]), sw(ax[2]);
  const float* end = px + planes * in_plane;
  parallel_for(rows, grain_for(row_work), [&](int64_t r0, int64_t r1) {
    std::vector<const float*> in_rows(static_cast<size_t>(ax[0].k * ax[1].k));
    // Plane, outer and middle output index of row r, stepped along (no division per row).
    int64_t pl = r0 / (ax[0].out * ax[1].out);
    size_t od = static_cast<size_t>(r0 / ax[1].out % ax[0].out), oh = static_cast<size_t>(r0 % ax[1].out);
    for (int64_t r = r0; r < r1; ++r) {
      if (r > r0 && ++oh == static_cast<size_t>(ax[1].out)) {
        oh = 0;
        if (++od == static_cast<size_t>(ax[0].out)) {
          od = 0;
          ++pl;
        }
      }
      int64_t n_rows = 0;
      for (int64_t jd = sd.lo[od]; jd < sd.hi[od]; ++jd)
        for (int64_t jh = sh.lo[oh]; jh < sh.hi[oh]; ++jh) {
          const int64_t id = sd.start[od] + jd * ax[0].d, ih = sh.start[oh] + jh * ax[1].d;
          in_rows[static_cast<size_t>(n_rows++)] = px + pl * in_plane + (id * ax[1].in + ih) * ax[2].in;
        }
      const int64_t per_row = include_pad ? sd.padded[od] * sh.padded[oh] : n_rows;
      float* dst = py + r * ax[2].out;
      if (kind == PoolKind::max)
        plain_row<true>(in_rows.data(), n_rows, ax[2], sw, include_pad, per_row, end, dst);
      else
        plain_row<false>(in_rows.data(), n_rows, ax[2], sw, include_pad, per_row, end, dst);
    }
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
}

// Whether a pooling of a plain input into a plain output runs on the plain layout. Either
// kernel gives the reference's values bit for bit, so the faster one is taken (measured by
// bench_layer_layout): the plain kernel's lanes are eight outputs of a row, so rows of fewer
// than 16 outputs stay channels-last, and so does a large input on one thread, where the
// conversions cost less than the plain kernel's strided reads. (The one choice here made by
// the thread count: the same values either way, which the thread-count table checks.)
bool pool_plain_suits(const Axis (&ax)[3], int64_t planes) {
  switch (fast::plain_layout()) {
    case fast::PlainLayout::never: return false;
    case fast::PlainLayout::always: return true;
    case fast::PlainLayout::by_shape: break;
  }
  const int64_t elements = planes * ax[0].in * ax[1].in * ax[2].in;
  return ax[2].out >= 16 && (elements <= (int64_t{1} << 16) || parallel_threads() > 1);
}

// One input of a channels-last pooling: `c` channels of pixels `in_px` floats apart at px,
// into the output pixels' channels from `offset`.
struct PoolPart {
  const float* px;
  int64_t c, in_px, offset;
};

// A channels-last pooling of n images, each of `parts` into its channels of the output pixels
// `out_px` floats apart at py, split by output rows of the last axis: one loop for all parts
// (a row of each part's pixels a chunk), so that the threads are handed out once.
void pool_cl(bool max, std::span<const PoolPart> parts, const Axis (&ax)[3], bool include_pad, int64_t n, float* py,
             int64_t out_px) {
  const int64_t rows = n * ax[0].out * ax[1].out;
  int64_t c_all = 0;
  for (const PoolPart& p : parts) c_all += p.c;
  const int64_t row_work = ax[2].out * ax[0].k * ax[1].k * ax[2].k * c_all;
  const AxisSpans s0(ax[0]), s1(ax[1]), s2(ax[2]);
  parallel_for(rows, grain_for(row_work), [&](int64_t r0, int64_t r1) {
    std::vector<int64_t> in_rows(static_cast<size_t>(ax[0].k * ax[1].k));
    std::vector<const float*> part_rows(in_rows.size());
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t img = r / (ax[0].out * ax[1].out);
      const auto od = static_cast<size_t>(r / ax[1].out % ax[0].out), oh = static_cast<size_t>(r % ax[1].out);
      int64_t n_rows = 0;
      for (int64_t jd = s0.lo[od]; jd < s0.hi[od]; ++jd)
        for (int64_t jh = s1.lo[oh]; jh < s1.hi[oh]; ++jh) {
          const int64_t id = s0.start[od] + jd * ax[0].d, ih = s1.start[oh] + jh * ax[1].d;
          in_rows[static_cast<size_t>(n_rows++)] = ((img * ax[0].in + id) * ax[1].in + ih) * ax[2].in;
        }
      const int64_t outer_padded = s0.padded[od] * s1.padded[oh];
      for (const PoolPart& p : parts) {
        for (int64_t j = 0; j < n_rows; ++j)
          part_rows[static_cast<size_t>(j)] = p.px + in_rows[static_cast<size_t>(j)] * p.in_px;
        float* dst = py + r * ax[2].out * out_px + p.offset;
        if (max)
          pool_row_cl<true>(part_rows.data(), n_rows, ax[2], s2, p.c, p.in_px, out_px, include_pad, outer_padded, dst);
        else
          pool_row_cl<false>(part_rows.data(), n_rows, ax[2], s2, p.c, p.in_px, out_px, include_pad, outer_padded, dst);
      }
    }
  });
}

// The window's axes: up to three, leading ones of unit size.
void window_axes(const Window& w, Axis (&ax)[3]) {
  const size_t lead = 3 - w.nd();
  for (size_t d = 0; d < w.nd(); ++d)
    ax[lead + d] = {w.in[d], w.kernel[d], w.stride[d], w.dilation[d], w.pad_begin[d], w.pad_end[d], w.out[d]};
}

}  // namespace

bool pool_fast(KernelContext& ctx, PoolKind kind) {
  if (!fast::enabled() || !ctx.has_input(0) || ctx.output_wanted(1)) return false;
  const bool x_cl = ctx.input_is_cl(0);
  const Array& any = x_cl ? ctx.input_cl(0) : ctx.input(0);
  if (any.dtype() != DType::float32) return false;
  const Shape x = x_cl ? plain_shape_of_cl(any.shape()) : any.shape();
  if (x.size() < 3 || x.size() > 5) return false;
  if (kind == PoolKind::max) {
    const int64_t order = ctx.attr_int("storage_order", 0);
    if (order != 0 && order != 1) return false;
  }
  const Window w = pool_window(ctx, x, DType::float32, kind == PoolKind::max, true);
  if (shape_size(x) == 0 || prod(w.out, 0, w.nd()) == 0) return false;
  const bool include_pad = kind == PoolKind::average && ctx.attr_int("count_include_pad", 0) != 0;
  Axis ax[3];
  window_axes(w, ax);
  if (!x_cl && !ctx.output_prefers_cl(0) && pool_plain_suits(ax, x[0] * x[1])) {
    pool_plain(ctx, kind, x, w, ax, include_pad);
    return true;
  }
  const int64_t n = x[0], c = x[1];
  Shape y_cl{n};
  y_cl.insert(y_cl.end(), w.out.begin(), w.out.end());
  y_cl.push_back(c);
  const Array& xc = ctx.input_cl(0);
  const float* px = xc.data<float>();
  Array y = Array::uninitialized(DType::float32, y_cl);
  float* py = y.mutable_data<float>();
  const PoolPart part{px, c, c, 0};
  pool_cl(kind == PoolKind::max, {&part, 1}, ax, include_pad, n, py, c);
  fast::note_taken();
  if (ctx.output_prefers_cl(0))
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, from_channels_last(y));
  return true;
}

bool max_pool_of_concat(KernelContext& ctx, const Shape& cat, const std::vector<const float*>& parts,
                        const std::vector<int64_t>& channels) {
  const std::vector<FusedStep>& steps = ctx.fused_steps();
  if (!fast::enabled() || steps.size() != 1 || steps[0].node->op_type() != "MaxPool" || cat.size() < 3 ||
      cat.size() > 5 || shape_size(cat) == 0)
    return false;
  const onnx::NodeProto& node = *steps[0].node;
  if (node.input_size() != 1 || node.output_size() != 1) return false;
  // The MaxPool's own attributes; a fault in them is left to its own node to report.
  const KernelContext pool(node, ctx.opset(), std::vector<const Array*>{}, {});
  Window w;
  try {
    const int64_t order = pool.attr_int("storage_order", 0);
    if (order != 0 && order != 1) return false;
    w = pool_window(pool, cat, DType::float32, true, true);
  } catch (const std::exception&) {
    return false;
  }
  if (prod(w.out, 0, w.nd()) == 0) return false;
  Axis ax[3];
  window_axes(w, ax);
  const int64_t n = cat[0], c = cat[1];
  Shape y_cl{n};
  y_cl.insert(y_cl.end(), w.out.begin(), w.out.end());
  y_cl.push_back(c);
  Array y = Array::uninitialized(DType::float32, y_cl);
  float* py = y.mutable_data<float>();
  // Each input into its channels of the output pixels: the concatenation is never made.
  std::vector<PoolPart> from;
  for (size_t i = 0, offset = 0; i < parts.size(); offset += static_cast<size_t>(channels[i]), ++i)
    from.push_back({parts[i], channels[i], channels[i], static_cast<int64_t>(offset)});
  pool_cl(true, from, ax, false, n, py, c);
  fast::note_taken();
  if (ctx.output_prefers_cl(0))
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, from_channels_last(y));
  ctx.fused_done = true;
  return true;
}

bool global_pool_fast(KernelContext& ctx, bool max) {
  if (!fast::enabled() || !ctx.input_is_cl(0)) return false;
  const Array& x = ctx.input_cl(0);
  if (x.dtype() != DType::float32 || x.ndim() < 3) return false;
  const int64_t n = x.dim(0), c = x.dim(-1), size = prod(x.shape(), 1, x.shape().size() - 1);
  if (size == 0) return false;
  Shape out{n, c};
  out.resize(x.shape().size(), 1);
  Array y = Array::uninitialized(DType::float32, out);
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  // Channel blocks of each image shared out: a share's blocks of one image are summed together,
  // the pixels' rows into one row of them, so that the image is read once.
  constexpr int64_t kBlock = 16;
  const int64_t blocks = (c + kBlock - 1) / kBlock;
  const float scale = 1.0f / static_cast<float>(size);
  parallel_for(n * blocks, grain_for(size * kBlock, kGlobalChunk), [&](int64_t b0, int64_t b1) {
    std::vector<float> acc;
    for (int64_t b = b0; b < b1;) {
      const int64_t img = b / blocks, last = std::min(b1, (img + 1) * blocks);
      const int64_t c0 = (b % blocks) * kBlock, c1 = std::min(c, (last - img * blocks) * kBlock);
      acc.resize(static_cast<size_t>(c1 - c0));
      reduce_rows(px + img * size * c, size, c, c0, c1, max, acc.data());
      for (int64_t k = c0; k < c1; ++k) py[img * c + k] = max ? acc[k - c0] : acc[k - c0] * scale;
      b = last;
    }
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

}  // namespace vexa::session::nn
