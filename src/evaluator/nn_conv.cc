// Convolutions: Conv, ConvTranspose, ConvInteger, QLinearConv. Float and double run as an
// unfolded (im2col) matrix times the weights on BLAS, one product per image and group;
// pointwise convolutions use the input itself, depthwise ones a direct loop.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "evaluator/nn_common.h"
#include "evaluator/nn_conv.h"
#include "evaluator/nn_kernels.h"
#include "evaluator/nn_quant.h"
#include "evaluator/onednn.h"

namespace vexa::session::nn {

namespace {

// Batch, channels and groups of X (N, C, ...) and W; the spatial window is left to the caller.
ConvDims conv_channels(const KernelContext& ctx, const Shape& x, const Shape& w, bool transpose) {
  if (x.size() < 3 || x.size() > kMaxSpatial + 2)
    ctx.fail("input must have rank 3 to {}, got shape {}", kMaxSpatial + 2, shape_str(x));
  if (w.size() != x.size()) ctx.fail("weights of shape {} do not match the input rank {}", shape_str(w), x.size());
  ConvDims d;
  d.group = ctx.attr_int("group", 1);
  d.n = x[0];
  d.c = x[1];
  if (d.group <= 0 || d.c % d.group != 0) ctx.fail("group {} does not divide the {} input channels", d.group, d.c);
  d.cg = d.c / d.group;
  if (!transpose) {
    d.m = w[0];
    if (w[1] != d.cg)
      ctx.fail("weights of shape {} expect {} channels per group, input has {}", shape_str(w), w[1], d.cg);
    if (d.m % d.group != 0) ctx.fail("group {} does not divide the {} output channels", d.group, d.m);
    d.mg = d.m / d.group;
  } else {
    if (w[0] != d.c) ctx.fail("weights of shape {} expect {} input channels, input has {}", shape_str(w), w[0], d.c);
    d.mg = w[1];
    d.m = d.mg * d.group;
  }
  return d;
}

std::vector<int64_t> spatial(const Shape& s) { return {s.begin() + 2, s.end()}; }

// Python's floor division, for paddings computed from a requested output size.
int64_t floor_half(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

ConvDims conv_dims(const KernelContext& ctx, const Shape& x, const Shape& w) {
  ConvDims d = conv_channels(ctx, x, w, false);
  d.w = window_geometry(ctx, spatial(x), kernel_shape(ctx, x.size() - 2, spatial(w)), {});
  return d;
}

Shape out_shape(const ConvDims& d, const std::vector<int64_t>& sp) {
  Shape s{d.n, d.m};
  s.insert(s.end(), sp.begin(), sp.end());
  return s;
}

ConvDims conv_transpose_dims(const KernelContext& ctx, const Shape& x, const Shape& w) {
  ConvDims d = conv_channels(ctx, x, w, true);
  const size_t nd = x.size() - 2;
  Window& g = d.w;
  g.out = spatial(x);
  g.kernel = kernel_shape(ctx, nd, spatial(w));
  g.stride = attr_ints_n(ctx, "strides", nd, 1);
  g.dilation = attr_ints_n(ctx, "dilations", nd, 1);
  const std::vector<int64_t> out_pad = attr_ints_n(ctx, "output_padding", nd, 0);
  for (size_t i = 0; i < nd; ++i) {
    if (g.stride[i] <= 0) ctx.fail("strides {} must be positive", shape_str(g.stride));
    if (g.dilation[i] <= 0) ctx.fail("dilations {} must be positive", shape_str(g.dilation));
    if (out_pad[i] < 0) ctx.fail("output_padding {} must not be negative", shape_str(out_pad));
  }
  const std::string auto_pad = ctx.attr_string("auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "SAME_UPPER" && auto_pad != "SAME_LOWER" && auto_pad != "VALID")
    ctx.fail("unknown auto_pad '{}'", auto_pad);
  g.in.assign(nd, 0);
  g.pad_begin.assign(nd, 0);
  g.pad_end.assign(nd, 0);
  // Size before any padding is taken away.
  auto full = [&](size_t i) { return g.stride[i] * (g.out[i] - 1) + out_pad[i] + g.extent(i); };

  std::vector<int64_t> target;
  if (ctx.has_attr("output_shape")) {
    target = ctx.attr_ints("output_shape");
    if (target.size() == nd + 2) target.erase(target.begin(), target.begin() + 2);
    if (target.size() != nd) ctx.fail("output_shape {} does not have {} spatial dimensions", shape_str(target), nd);
  } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    for (size_t i = 0; i < nd; ++i) target.push_back(g.out[i] * g.stride[i]);
  }
  if (!target.empty()) {
    for (size_t i = 0; i < nd; ++i) {
      if (target[i] < 0 || target[i] > (int64_t{1} << 31))
        ctx.fail("output_shape {} is out of range", shape_str(target));
      const int64_t total = full(i) - target[i];
      const int64_t half = floor_half(total);
      g.pad_begin[i] = auto_pad == "SAME_UPPER" ? half : total - half;
      g.pad_end[i] = total - g.pad_begin[i];
      g.in[i] = target[i];
    }
  } else {
    const std::vector<int64_t> pads =
        auto_pad == "VALID" ? std::vector<int64_t>(2 * nd, 0) : attr_ints_n(ctx, "pads", 2 * nd, 0);
    for (size_t i = 0; i < nd; ++i) {
      g.pad_begin[i] = pads[i];
      g.pad_end[i] = pads[nd + i];
      if (pads[i] < 0 || pads[nd + i] < 0) ctx.fail("pads {} must not be negative", shape_str(pads));
      g.in[i] = full(i) - pads[i] - pads[nd + i];
      if (g.in[i] < 0) ctx.fail("pads {} leave a negative output size on spatial axis {}", shape_str(pads), i);
    }
  }
  return d;
}

void check_bias(const KernelContext& ctx, const Array& b, int64_t m) {
  if (b.ndim() != 1 || b.dim(0) != m) ctx.fail("bias of shape {} must hold {} values", shape_str(b.shape()), m);
}

namespace {

// The rows of the unfolded matrix: row (c, k) holds, for every output position, the input
// element that kernel position k of channel c sees there (zero in the padding).
struct Unfold {
  // Kernel position k: its input offset per axis and the range [lo, hi) of last-axis
  // output positions that stay inside the input.
  struct Pos {
    std::array<int64_t, kMaxSpatial> off{};
    int64_t lo = 0, hi = 0;
  };
  // Output position o_begin as (row q over all axes but the last, its per-axis index).
  struct Cursor {
    int64_t q = 0;
    std::array<int64_t, kMaxSpatial> idx{};
  };

  const Window& w;
  size_t last;
  std::array<int64_t, kMaxSpatial> in_stride{};
  int64_t in_size = 1, out_size = 1, k_size = 1;
  std::vector<Pos> pos;

  explicit Unfold(const Window& win) : w(win), last(win.nd() - 1) {
    for (size_t d = w.nd(); d-- > 0;) {
      in_stride[d] = in_size;
      in_size *= w.in[d];
      out_size *= w.out[d];
      k_size *= w.kernel[d];
    }
    pos.resize(static_cast<size_t>(k_size));
    const int64_t ow_n = w.out[last], s = w.stride[last], iw_n = w.in[last];
    for (int64_t kidx = 0; kidx < k_size; ++kidx) {
      Pos& p = pos[kidx];
      for (size_t d = w.nd(), rem = static_cast<size_t>(kidx); d-- > 0;) {
        p.off[d] = static_cast<int64_t>(rem % static_cast<size_t>(w.kernel[d])) * w.dilation[d] - w.pad_begin[d];
        rem /= static_cast<size_t>(w.kernel[d]);
      }
      const int64_t o = p.off[last];
      p.lo = std::min(o >= 0 ? 0 : (-o + s - 1) / s, ow_n);
      p.hi = std::clamp(iw_n - 1 - o < 0 ? 0 : (iw_n - 1 - o) / s + 1, p.lo, ow_n);
    }
  }

  Cursor cursor(int64_t o_begin) const {
    Cursor c;
    c.q = w.out[last] ? o_begin / w.out[last] : 0;
    for (size_t d = last, rem = static_cast<size_t>(c.q); d-- > 0;) {
      c.idx[d] = static_cast<int64_t>(rem % static_cast<size_t>(w.out[d]));
      rem /= static_cast<size_t>(w.out[d]);
    }
    return c;
  }

  // For kernel position p and the output positions [o_begin, o_end) (cursor c at o_begin):
  // run(o, i, count) for each run of `count` positions from o whose input positions i,
  // i + s, ... (s the last axis' stride) lie inside the input; gap(o, count) for runs in
  // the padding.
  template <class Run, class Gap>
  void visit(const Pos& p, Cursor c, int64_t o_begin, int64_t o_end, Run&& run, Gap&& gap) const {
    const int64_t ow_n = w.out[last], s = w.stride[last];
    for (; c.q * ow_n < o_end; ++c.q) {
      int64_t base = p.off[last];
      bool inside = true;
      for (size_t d = 0; d < last; ++d) {
        const int64_t i = c.idx[d] * w.stride[d] + p.off[d];
        if (i < 0 || i >= w.in[d]) {
          inside = false;
          break;
        }
        base += i * in_stride[d];
      }
      const int64_t o0 = c.q * ow_n;
      const int64_t a = std::max(o_begin - o0, int64_t{0}), b = std::min(o_end - o0, ow_n);
      if (!inside) {
        gap(o0 + a, b - a);
      } else {
        const int64_t l = std::clamp(p.lo, a, b), h = std::clamp(p.hi, a, b);
        if (l > a) gap(o0 + a, l - a);
        if (h > l) run(o0 + l, base + l * s, h - l);
        if (b > h) gap(o0 + h, b - h);
      }
      for (size_t d = last; d-- > 0;) {
        if (++c.idx[d] < w.out[d]) break;
        c.idx[d] = 0;
      }
    }
  }

  template <class Run>
  void visit_all(int64_t kidx, Run&& run) const {
    if (out_size > 0) visit(pos[kidx], Cursor{}, 0, out_size, run, [](int64_t, int64_t) {});
  }

  // Rows [r0, r1) of the unfolded matrix of one group (channels of `x`), for the output
  // positions [o_begin, o_end), into `col` (row stride o_end - o_begin).
  template <class T>
  void unfold(const T* x, int64_t r0, int64_t r1, int64_t o_begin, int64_t o_end, T* col) const {
    if (o_begin >= o_end) return;
    const int64_t width = o_end - o_begin, s = w.stride[last];
    const Cursor c = cursor(o_begin);
    int64_t ch = r0 / k_size, kidx = r0 % k_size;
    for (int64_t r = r0; r < r1; ++r) {
      T* dst = col + (r - r0) * width - o_begin;
      const T* src = x + ch * in_size;
      visit(
          pos[kidx], c, o_begin, o_end,
          [&](int64_t o, int64_t i, int64_t n) {
            if (s == 1) {
              std::memcpy(dst + o, src + i, static_cast<size_t>(n) * sizeof(T));
            } else {
              for (int64_t j = 0; j < n; ++j) dst[o + j] = src[i + j * s];
            }
          },
          [&](int64_t o, int64_t n) { std::memset(dst + o, 0, static_cast<size_t>(n) * sizeof(T)); });
      if (++kidx == k_size) {
        kidx = 0;
        ++ch;
      }
    }
  }
};

// The reference convolution's column blocks: at least this many output positions each, and
// enough blocks for this many threads.
constexpr int64_t kRefBlockColumns = 64;
constexpr int64_t kRefBlockThreads = 16;

// Uninitialised scratch memory.
template <class T>
std::unique_ptr<T[]> scratch(int64_t n) {
  return std::unique_ptr<T[]>(new T[static_cast<size_t>(std::max<int64_t>(n, 1))]);
}

bool is_pointwise(const Window& w) {
  for (size_t d = 0; d < w.nd(); ++d)
    if (w.kernel[d] != 1 || w.stride[d] != 1 || w.pad_begin[d] != 0 || w.pad_end[d] != 0 || w.in[d] != w.out[d])
      return false;
  return true;
}

// C += or = A * B for the convolution's products: BLAS for float and double, the exact int16
// product for centred 8-bit data, plain wrapping loops for int32.
template <class T, class In>
void conv_product(int64_t m, int64_t n, int64_t k, const In* a, int64_t lda, const In* b, int64_t ldb, T beta, T* c,
                  int64_t ldc) {
  if constexpr (std::is_same_v<In, int16_t>)
    gemm_s16(m, n, k, a, lda, b, ldb, c, ldc, beta != T(0));
  else
    gemm<T>(false, false, m, n, k, T(1), a, lda, b, ldb, beta, c, ldc);
}

// y = conv(x, w) (+ b per output channel); T is float, double or int32 (wrapping), In the
// type of x and w (T, or int16 for centred 8-bit data with int32 sums).
template <class T, class In = T>
void conv_compute(const ConvDims& d, const In* x, const In* w, const T* b, T* y) {
  const Unfold u(d.w);
  const int64_t in_size = u.in_size, out_size = u.out_size, k = u.k_size, rows = d.cg * k;
  const int64_t planes = d.n * d.m, s = d.w.stride[d.w.nd() - 1];
  if (d.cg == 1 && d.group > 1) {
    // Depthwise: each output channel sums its kernel positions over one input channel.
    parallel_for(planes, 1, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t ni = p / d.m, mi = p % d.m;
        const In* src = x + (ni * d.c + mi / d.mg) * in_size;
        T* dst = y + p * out_size;
        std::fill(dst, dst + out_size, b ? b[mi] : T(0));
        for (int64_t kk = 0; kk < k; ++kk) {
          const T wv = static_cast<T>(w[mi * k + kk]);
          u.visit_all(kk, [&](int64_t o, int64_t i, int64_t n) {
            for (int64_t j = 0; j < n; ++j)
              dst[o + j] = wrap_add(dst[o + j], wrap_mul(wv, static_cast<T>(src[i + j * s])));
          });
        }
      }
    });
    return;
  }
  const bool direct = is_pointwise(d.w);
  // Enough output positions: each block of columns is unfolded and multiplied apart, a block
  // at a time on each core. The blocks follow the shape alone (a product of other columns may
  // sum otherwise), as many as 4 * kRefBlockThreads at most.
  const int64_t blocks =
      direct || out_size < 2 * kRefBlockColumns ? 1 : std::min(out_size / kRefBlockColumns, 4 * kRefBlockThreads);
  std::unique_ptr<In[]> col = direct || blocks > 1 ? nullptr : scratch<In>(rows * out_size);
  // The bias is written first and the product added to it, inside the same parallel pass.
  const T beta = b ? T(1) : T(0);
  for (int64_t ni = 0; ni < d.n; ++ni) {
    for (int64_t g = 0; g < d.group; ++g) {
      const In* xg = x + (ni * d.c + g * d.cg) * in_size;
      const In* wg = w + g * d.mg * rows;
      const T* bg = b ? b + g * d.mg : nullptr;
      T* yg = y + (ni * d.m + g * d.mg) * out_size;
      auto fill_bias = [&](int64_t m0, int64_t m1, int64_t lo, int64_t hi) {
        if (bg)
          for (int64_t mi = m0; mi < m1; ++mi) std::fill(yg + mi * out_size + lo, yg + mi * out_size + hi, bg[mi]);
      };
      if (direct) {
        parallel_for(d.mg, 16, [&](int64_t m0, int64_t m1) { fill_bias(m0, m1, 0, out_size); });
        conv_product<T, In>(d.mg, out_size, rows, wg, rows, xg, out_size, beta, yg, out_size);
      } else if (blocks > 1) {
        parallel_for(blocks, 1, [&](int64_t b0, int64_t b1) {
          std::unique_ptr<In[]> part = scratch<In>(rows * (out_size / blocks + 1));
          for (int64_t bi = b0; bi < b1; ++bi) {
            const int64_t lo = out_size * bi / blocks, hi = out_size * (bi + 1) / blocks;
            u.unfold(xg, 0, rows, lo, hi, part.get());
            fill_bias(0, d.mg, lo, hi);
            conv_product<T, In>(d.mg, hi - lo, rows, wg, rows, part.get(), hi - lo, beta, yg + lo, out_size);
          }
        });
      } else {
        const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(out_size, 1));
        parallel_for(rows, grain, [&](int64_t r0, int64_t r1) {
          u.unfold(xg, r0, r1, 0, out_size, col.get() + r0 * out_size);
          fill_bias(d.mg * r0 / rows, d.mg * r1 / rows, 0, out_size);
        });
        if (rows == 0) fill_bias(0, d.mg, 0, out_size);
        conv_product<T, In>(d.mg, out_size, rows, wg, rows, col.get(), out_size, beta, yg, out_size);
      }
    }
  }
}

// The conv-transpose of x with w (+ b): each input position spreads its weighted kernel
// over the output.
template <class T>
void conv_transpose_compute(const ConvDims& d, const T* x, const T* w, const T* b, T* y) {
  const Unfold u(d.w);
  const int64_t x_size = u.out_size, y_size = u.in_size, k = u.k_size, rows = d.mg * k;
  const int64_t s = d.w.stride[d.w.nd() - 1];
  std::unique_ptr<T[]> col = scratch<T>(rows * x_size);
  for (int64_t ni = 0; ni < d.n; ++ni) {
    for (int64_t g = 0; g < d.group; ++g) {
      gemm<T>(true, false, rows, x_size, d.cg, T(1), w + g * d.cg * rows, rows, x + (ni * d.c + g * d.cg) * x_size,
              x_size, T(0), col.get(), x_size);
      T* yg = y + (ni * d.m + g * d.mg) * y_size;
      parallel_for(d.mg, 1, [&](int64_t m0, int64_t m1) {
        for (int64_t mi = m0; mi < m1; ++mi) {
          T* dst = yg + mi * y_size;
          for (int64_t kk = 0; kk < k; ++kk) {
            const T* row = col.get() + (mi * k + kk) * x_size;
            u.visit_all(kk, [&](int64_t o, int64_t i, int64_t n) {
              for (int64_t j = 0; j < n; ++j) dst[i + j * s] += row[o + j];
            });
          }
        }
      });
    }
  }
  if (b) {
    for (int64_t p = 0; p < d.n * d.m; ++p) {
      T* dst = y + p * y_size;
      for (int64_t o = 0; o < y_size; ++o) dst[o] += b[p % d.m];
    }
  }
}

template <bool kTranspose>
void conv_float(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& w = ctx.input(1);
  if (w.dtype() != x.dtype())
    ctx.fail("weights of type {} for input of type {}", dtype_name(w.dtype()), dtype_name(x.dtype()));
  const ConvDims d = kTranspose ? conv_transpose_dims(ctx, x.shape(), w.shape()) : conv_dims(ctx, x.shape(), w.shape());
  const std::vector<int64_t>& y_sp = kTranspose ? d.w.in : d.w.out;
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x), wc = as_compute<C>(w);
    Array bc;
    if (ctx.has_input(2)) {
      check_bias(ctx, ctx.input(2), d.m);
      bc = as_compute<C>(ctx.input(2));
    }
    const C* bp = ctx.has_input(2) ? bc.data<C>() : nullptr;
    Array y = new_output(ctx, dtype_v<C>, out_shape(d, y_sp));
    if (kTranspose)
      conv_transpose_compute<C>(d, xc.data<C>(), wc.data<C>(), bp, y.mutable_data<C>());
    else
      conv_compute<C>(d, xc.data<C>(), wc.data<C>(), bp, y.mutable_data<C>());
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

// Integer convolution of zero-point-centred 8-bit inputs: int32 accumulators, optional
// int32 bias. Inputs: x at xi, its zero point at xi + zp_offset, w at wi likewise.
Array conv_int32(const KernelContext& ctx, size_t xi, size_t x_zp, size_t wi, size_t w_zp, const Array* bias) {
  const Array& x = ctx.input(xi);
  const Array& w = ctx.input(wi);
  const ConvDims d = conv_dims(ctx, x.shape(), w.shape());
  const std::vector<int32_t> xz = q_zero_points(ctx, x_zp, 1, "x_zero_point");
  const std::vector<int32_t> wz = q_zero_points(ctx, w_zp, d.m, "w_zero_point");
  std::vector<int32_t> b;
  if (bias) {
    check_bias(ctx, *bias, d.m);
    if (bias->dtype() != DType::int32) ctx.fail("bias must be int32, got {}", dtype_name(bias->dtype()));
    b = bias->to_vector<int32_t>();
  }
  Array y = new_output(ctx, DType::int32, out_shape(d, d.w.out));
  const int64_t w_inner = w.size() / std::max<int64_t>(d.m, 1);
  if (fast::enabled()) {
    // Exact int16 products on the fast path.
    const auto x16 = q8_centered16(ctx, x, xz, 1, 1), w16 = q8_centered16(ctx, w, wz, d.m, w_inner);
    if (x16 && w16) {
      conv_compute<int32_t, int16_t>(d, x16->data(), w16->data(), bias ? b.data() : nullptr, y.mutable_data<int32_t>());
      fast::note_taken();
      return y;
    }
  }
  const std::vector<int32_t> xc = q8_centered(ctx, x, xz, 1, 1), wc = q8_centered(ctx, w, wz, d.m, w_inner);
  conv_compute<int32_t>(d, xc.data(), wc.data(), bias ? b.data() : nullptr, y.mutable_data<int32_t>());
  return y;
}

}  // namespace

void conv(KernelContext& ctx) {
  if (!conv_fast(ctx, false)) conv_float<false>(ctx);
}
void conv_transpose(KernelContext& ctx) {
  if (!conv_fast(ctx, true)) conv_float<true>(ctx);
}

void conv_integer(KernelContext& ctx) { set_output(ctx, 0, conv_int32(ctx, 0, 2, 1, 3, nullptr)); }

void qlinear_conv(KernelContext& ctx) {
  const Array& w = ctx.input(3);
  const int64_t m = w.ndim() > 0 ? w.dim(0) : 0;
  const float xs = q_scales(ctx, 1, 1, "x_scale")[0];
  const std::vector<float> ws = q_scales(ctx, 4, m, "w_scale");
  const float ys = q_scales(ctx, 6, 1, "y_scale")[0];
  const int32_t yz = q_zero_points(ctx, 7, 1, "y_zero_point")[0];
  const Array acc = conv_int32(ctx, 0, 2, 3, 5, ctx.has_input(8) ? &ctx.input(8) : nullptr);
  const DType out_t = ctx.has_input(7) ? ctx.input(7).dtype() : ctx.input(0).dtype();
  const int64_t plane = prod(acc.shape(), 2, acc.shape().size());
  const int32_t* pa = acc.data<int32_t>();
  Array y(out_t, acc.shape());
  visit_dtype<kQ8Types>(out_t, [&]<class Q>() {
    Q* py = y.mutable_data<Q>();
    for (int64_t i = 0; i < acc.size(); ++i) {
      const float scale = xs * q_at(ws, (i / plane) % m) / ys;
      py[i] = saturate_round<Q>(std::nearbyint(static_cast<float>(pa[i]) * scale) + static_cast<float>(yz));
    }
  });
  set_output(ctx, 0, std::move(y));
}

}  // namespace vexa::session::nn
