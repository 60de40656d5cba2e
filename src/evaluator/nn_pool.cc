// Pooling: MaxPool, AveragePool, LpPool, their global forms, MaxRoiPool, MaxUnpool, RoiAlign.
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"
#include "evaluator/nn_pool.h"

namespace vexa::session::nn {

namespace {

// A window over up to three spatial axes, leading axes padded with unit ones.
struct Pool3 {
  // Output position o on one axis: its first input position and the kernel positions
  // [lo, hi) inside the input; `padded` counts those inside the padded extent.
  struct Span {
    int64_t start, lo, hi, padded;
  };
  int64_t in[3], k[3], dil[3], out[3];
  int64_t in_size = 1, out_size = 1;
  // Indexed as spans[axis][o] and filled once in the constructor. The worker threads of
  // for_each_output then only read them, so no bounds are recomputed per element.
  std::vector<Span> spans[3];

  explicit Pool3(const Window& w) {
    // Ranks 1 and 2 are right-aligned, so a 2-D window uses axes 1 and 2 while axis 0 becomes one
    // position of size 1. This needs nd() to be at most 3, since the unsigned subtraction would
    // wrap otherwise; pool_window rejects larger ranks.
    const size_t lead = 3 - w.nd();
    for (size_t a = 0; a < 3; ++a) {
      const bool unit = a < lead;
      // For a unit axis this subtraction wraps around, which does no harm because d is read only
      // when unit is false.
      const size_t d = a - lead;
      in[a] = unit ? 1 : w.in[d];
      k[a] = unit ? 1 : w.kernel[d];
      dil[a] = unit ? 1 : w.dilation[d];
      out[a] = unit ? 1 : w.out[d];
      const int64_t s = unit ? 1 : w.stride[d], pb = unit ? 0 : w.pad_begin[d], pe = unit ? 0 : w.pad_end[d];
      in_size *= in[a];
      out_size *= out[a];
      for (int64_t o = 0; o < out[a]; ++o) {
        Span sp;
        sp.start = o * s - pb;
        // First kernel position at or after input 0, which is -start / dil rounded up. With start
        // = -1 and dil = 2 this gives lo = 1, the input position -1 + 2 = 1.
        sp.lo = sp.start >= 0 ? 0 : (-sp.start + dil[a] - 1) / dil[a];
        // One past the last kernel position inside the input. For in = 5, k = 3, stride 2, pad 1,
        // dil 1, output 0 starts at -1 and covers [1, 3), and output 2 starts at 3 and covers [0,
        // 2). The negative test comes first because integer division rounds toward zero, and the
        // outer max with lo makes a window that misses the input an empty range rather than a
        // reversed one.
        sp.hi = std::max(sp.lo, in[a] - 1 - sp.start < 0 ? 0 : std::min(k[a], (in[a] - 1 - sp.start) / dil[a] + 1));
        // Counts the window's overlap with [-pb, in + pe), so a window that runs past the end
        // padding counts only part of itself: in = 5, no padding, k = 2, start = 4 gives 1, not 2.
        // The extent is taken as k without dilation; average_pool, which reads this count, asks
        // pool_window for no dilations.
        sp.padded = std::max<int64_t>(0, std::min(sp.start + k[a], in[a] + pe) - std::max(sp.start, -pb));
        spans[a].push_back(sp);
      }
    }
  }
};

// Calls body(plane, out_index, window, padded_count) for every output; window(f) visits the
// inside input positions as f(flat_in, d, h, w), padded_count() counts the window's
// positions inside the padded extent.
template <class Body>
void for_each_output(const Pool3& p, int64_t planes, Body&& body) {
  // Work is split by plane, and a body writes only to the outputs of the plane it is given, so
  // threads share no output element and need no locking. The grain estimate uses the full kernel
  // volume, an upper bound for windows cut at the border.
  parallel_for(planes, grain_for(p.out_size * p.k[0] * p.k[1] * p.k[2]), [&](int64_t p0, int64_t p1) {
    for (int64_t pl = p0; pl < p1; ++pl) {
      int64_t o = 0;
      for (const Pool3::Span& sd : p.spans[0]) {
        for (const Pool3::Span& sh : p.spans[1]) {
          for (const Pool3::Span& sw : p.spans[2]) {
            auto window = [&](auto&& f) {
              for (int64_t jd = sd.lo; jd < sd.hi; ++jd) {
                const int64_t id = sd.start + jd * p.dil[0];
                for (int64_t jh = sh.lo; jh < sh.hi; ++jh) {
                  const int64_t ih = sh.start + jh * p.dil[1];
                  // Flat offset within one plane in row-major order; the caller adds pl * in_size
                  // to reach the plane itself.
                  const int64_t row = (id * p.in[1] + ih) * p.in[2];
                  for (int64_t jw = sw.lo; jw < sw.hi; ++jw) {
                    const int64_t iw = sw.start + jw * p.dil[2];
                    f(row + iw, id, ih, iw);
                  }
                }
              }
            };
            auto padded_count = [&]() { return sd.padded * sh.padded * sw.padded; };
            // o advances once per window in the nesting order of the three span loops, which makes
            // it the row-major output offset within the plane. Reordering those loops would
            // scatter the results.
            body(pl, o++, window, padded_count);
          }
        }
      }
    }
  });
}

// kIndices is a compile-time switch, so the values-only loop carries no position tracking. With
// kIndices false, indices may be null and col_major is not read.
template <class T, bool kIndices>
void max_pool_compute(const Pool3& p, int64_t planes, const T* x, T* y, int64_t* indices, bool col_major) {
  for_each_output(p, planes, [&](int64_t pl, int64_t o, auto&& window, auto&&) {
    const T* src = x + pl * p.in_size;
    // This start value is also the result of a window with no position inside the input.
    T best = std::numeric_limits<T>::lowest();
    if constexpr (!kIndices) {
      window([&](int64_t i, int64_t, int64_t, int64_t) { best = src[i] > best ? src[i] : best; });
      y[pl * p.out_size + o] = best;
    } else {
      int64_t at = -1, at_d = 0, at_h = 0, at_w = 0;
      window([&](int64_t i, int64_t d, int64_t h, int64_t w) {
        // The test on at accepts the first position whatever its value, so a window holding
        // nothing but lowest() still reports a real index. The strict comparison keeps the
        // earliest of equal maxima in row-major order.
        if (at < 0 || src[i] > best) {
          best = src[i];
          at = i;
          at_d = d;
          at_h = h;
          at_w = w;
        }
      });
      y[pl * p.out_size + o] = best;
      // Column-major order lets the first spatial axis vary fastest. On a 3x4 plane (held as
      // 1x3x4), the element h = 1, w = 2 has the row-major offset 1 * 4 + 2 = 6 and the
      // column-major offset 0 + 1 * 1 + 2 * 1 * 3 = 7.
      const int64_t flat = col_major ? at_d + at_h * p.in[0] + at_w * p.in[0] * p.in[1] : at;
      // Indices count from the start of the whole tensor, not of the plane, hence pl * in_size. An
      // empty window gets -1 in place of an index.
      indices[pl * p.out_size + o] = at < 0 ? -1 : pl * p.in_size + flat;
    }
  });
}

struct PoolInput {
  int64_t planes;  // N * C
  Shape out_shape;
};

PoolInput pool_input(const KernelContext& ctx, const Array& x, const Window& w) {
  PoolInput p;
  p.planes = x.dim(0) * x.dim(1);
  p.out_shape = {x.dim(0), x.dim(1)};
  p.out_shape.insert(p.out_shape.end(), w.out.begin(), w.out.end());
  return p;
}

// The element types of MaxPool: floats (in their compute type) and 8-bit integers.
constexpr TypeMask kMaxPoolTypes = kFloatCompute | type_bit(DType::int8) | type_bit(DType::uint8);

}  // namespace

// Validates the input rank, derives the window geometry from the node's attributes and checks the
// resulting output shape before the caller allocates anything. The rank checks must come first:
// the subtraction of 2 is unsigned, and Pool3 has room for three axes.
Window pool_window(const KernelContext& ctx, const Shape& x, DType dtype, bool dilations, bool ceil_mode) {
  if (x.size() < 3) ctx.fail("input of shape {} must have rank 3 or more", shape_str(x));
  if (x.size() > 5) ctx.fail("pooling over {} spatial axes is not supported (at most 3)", x.size() - 2);
  const size_t nd = x.size() - 2;
  const std::vector<int64_t> in(x.begin() + 2, x.end());
  WindowOptions opt;
  opt.dilations = dilations;
  opt.ceil_mode = ceil_mode;
  opt.pad_below_kernel = true;
  Window w = window_geometry(ctx, in, kernel_shape(ctx, nd, {}), opt);
  Shape out = {x[0], x[1]};
  out.insert(out.end(), w.out.begin(), w.out.end());
  check_output(ctx, dtype, out);
  return w;
}

void max_pool(KernelContext& ctx) {
  // A true result means the node has been handled and its outputs set, so nothing below may run.
  // The general path takes whatever the fast one declines.
  if (pool_fast(ctx, PoolKind::max)) return;
  const Array& x = ctx.input(0);
  const Window w = pool_window(ctx, x.shape(), x.dtype(), true, true);
  const Pool3 p(w);
  const PoolInput pi = pool_input(ctx, x, w);
  const int64_t order = ctx.attr_int("storage_order", 0);
  if (order != 0 && order != 1) ctx.fail("storage_order {} must be 0 or 1", order);
  const bool want_indices = ctx.output_wanted(1);
  // The lambda is instantiated for each compute type C. Input is read as C, pooling runs in C, and
  // the values are converted back to the input's own type at the end, while the indices stay
  // int64.
  visit_dtype<kMaxPoolTypes>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    Array y = new_output(ctx, dtype_v<C>, pi.out_shape);
    Array idx = want_indices ? new_output(ctx, DType::int64, pi.out_shape) : Array();
    if (want_indices)
      max_pool_compute<C, true>(p, pi.planes, xc.data<C>(), y.mutable_data<C>(), idx.mutable_data<int64_t>(),
                                order == 1);
    else
      max_pool_compute<C, false>(p, pi.planes, xc.data<C>(), y.mutable_data<C>(), nullptr, false);
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
    if (want_indices) set_output(ctx, 1, std::move(idx));
  });
}

void average_pool(KernelContext& ctx) {
  if (pool_fast(ctx, PoolKind::average)) return;
  const Array& x = ctx.input(0);
  const Window w = pool_window(ctx, x.shape(), x.dtype(), false, true);
  const Pool3 p(w);
  const PoolInput pi = pool_input(ctx, x, w);
  const bool include_pad = ctx.attr_int("count_include_pad", 0) != 0;
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    Array y = new_output(ctx, dtype_v<C>, pi.out_shape);
    const C* px = xc.data<C>();
    C* py = y.mutable_data<C>();
    for_each_output(p, pi.planes, [&](int64_t pl, int64_t o, auto&& window, auto&& padded_count) {
      const C* src = px + pl * p.in_size;
      C sum = 0;
      int64_t n = 0;
      // Only positions inside the input are summed, since padding would add zeros; n counts the
      // same positions.
      window([&](int64_t i, int64_t, int64_t, int64_t) {
        sum += src[i];
        ++n;
      });
      // Padding changes the divisor and not the sum. A window of 3 with one position in the
      // padding sums two values, then divides by 2 by default or by 3 with count_include_pad.
      if (include_pad) n = padded_count();
      // A window that covers nothing yields 0 instead of a division by zero.
      py[pl * p.out_size + o] = n > 0 ? sum / static_cast<C>(n) : C(0);
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

namespace {

// p of LpPool and GlobalLpPool: a float attribute in the first version, an int later.
double lp_order(const KernelContext& ctx) {
  // The stored attribute type decides how p is read, so both forms work without knowing the
  // operator version; an absent attribute gives 2.
  const onnx::AttributeProto* a = ctx.attr("p");
  double p = 2.0;
  if (a && a->type() == onnx::AttributeProto::FLOAT)
    p = a->f();
  else if (a)
    p = static_cast<double>(ctx.attr_int("p", 2));
  // Written as a negated comparison so that NaN fails too. Zero must be refused because lp_root
  // divides by p.
  if (!(p > 0.0) || !std::isfinite(p)) ctx.fail("p {} must be positive", p);
  return p;
}

// One element's contribution to the norm. The absolute value matters because pow of a negative
// base with a fractional exponent is NaN; squaring needs none. Orders 1 and 2 avoid pow
// altogether.
template <class C>
C lp_term(C v, C p) {
  return p == C(2) ? v * v : p == C(1) ? std::fabs(v) : std::pow(std::fabs(v), p);
}
// Undoes the power once the terms are summed and must be called with the same p as lp_term. For p
// = 3 and the values 1 and -2, the terms 1 + 8 = 9 give a root of about 2.08.
template <class C>
C lp_root(C sum, C p) {
  return p == C(2) ? std::sqrt(sum) : p == C(1) ? sum : std::pow(sum, C(1) / p);
}

}  // namespace

void lp_pool(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Window w = pool_window(ctx, x.shape(), x.dtype(), false, false);
  const Pool3 p(w);
  const PoolInput pi = pool_input(ctx, x, w);
  const double order = lp_order(ctx);
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    Array y = new_output(ctx, dtype_v<C>, pi.out_shape);
    const C* px = xc.data<C>();
    C* py = y.mutable_data<C>();
    const C pc = static_cast<C>(order);
    for_each_output(p, pi.planes, [&](int64_t pl, int64_t o, auto&& window, auto&&) {
      const C* src = px + pl * p.in_size;
      C sum = 0;
      // Padding adds no term, and an empty window leaves the sum at 0, whose root is 0 as well.
      window([&](int64_t i, int64_t, int64_t, int64_t) { sum += lp_term(src[i], pc); });
      py[pl * p.out_size + o] = lp_root(sum, pc);
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

namespace {

enum class Global { average, max, lp };

// Reduces each plane to one value in a single pass over its contiguous elements, with no window
// geometry. It therefore has no upper limit on the rank, unlike the windowed kernels.
void global_pool(KernelContext& ctx, Global kind) {
  if (kind != Global::lp && global_pool_fast(ctx, kind == Global::max)) return;
  const Array& x = ctx.input(0);
  if (x.ndim() < 2) ctx.fail("input of shape {} must have rank 2 or more", shape_str(x.shape()));
  const int64_t planes = x.dim(0) * x.dim(1);
  const int64_t size = prod(x.shape(), 2, x.shape().size());
  Shape out_shape = {x.dim(0), x.dim(1)};
  // Keeps the rank by filling the spatial axes with ones: {2, 3, 8, 8} becomes {2, 3, 1, 1}.
  out_shape.resize(x.shape().size(), 1);
  const double order = kind == Global::lp ? lp_order(ctx) : 2.0;
  // The max loop seeds itself from src[0], which an empty plane does not have. The average and lp
  // forms give 0 for such a plane instead.
  if (kind == Global::max && size == 0) ctx.fail("max over an empty spatial extent");
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    Array y = new_output(ctx, dtype_v<C>, out_shape);
    const C* px = xc.data<C>();
    C* py = y.mutable_data<C>();
    const C pc = static_cast<C>(order);
    parallel_for(planes, grain_for(size), [&](int64_t p0, int64_t p1) {
      for (int64_t pl = p0; pl < p1; ++pl) {
        const C* src = px + pl * size;
        if (kind == Global::max) {
          C m = src[0];
          for (int64_t i = 1; i < size; ++i) m = src[i] > m ? src[i] : m;
          py[pl] = m;
        } else {
          C sum = 0;
          for (int64_t i = 0; i < size; ++i) sum += kind == Global::lp ? lp_term(src[i], pc) : src[i];
          py[pl] = kind == Global::lp ? lp_root(sum, pc) : size ? sum / static_cast<C>(size) : C(0);
        }
      }
    });
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

}  // namespace

void global_average_pool(KernelContext& ctx) { global_pool(ctx, Global::average); }
void global_max_pool(KernelContext& ctx) { global_pool(ctx, Global::max); }
void global_lp_pool(KernelContext& ctx) { global_pool(ctx, Global::lp); }

namespace {

void check_nchw(const KernelContext& ctx, const Array& x) {
  if (x.ndim() != 4) ctx.fail("input of shape {} must have rank 4", shape_str(x.shape()));
}

// A RoI's batch index, checked against the batch size.
int64_t roi_batch(const KernelContext& ctx, double v, int64_t n) {
  // The negated form rejects NaN along with values outside [0, n). A fractional index passes and
  // is truncated by the cast, so 1.7 selects batch 1.
  if (!(v >= 0.0 && v < static_cast<double>(n))) ctx.fail("RoI batch index {} is out of range for a batch of {}", v, n);
  return static_cast<int64_t>(v);
}

// A RoI coordinate (already scaled), checked finite and kept in a safe integer range.
double roi_coord(const KernelContext& ctx, double v) {
  // The bound keeps the later conversions to int64_t, and the sums and differences made from them,
  // far from overflow.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) ctx.fail("RoI coordinate {} is out of range", v);
  return v;
}

}  // namespace

void max_roi_pool(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& rois = ctx.input(1);
  check_nchw(ctx, x);
  if (rois.ndim() != 2 || rois.dim(1) != 5) ctx.fail("rois of shape {} must be (num_rois, 5)", shape_str(rois.shape()));
  const std::vector<int64_t> pooled = ctx.attr_ints("pooled_shape");
  if (pooled.size() != 2 || pooled[0] <= 0 || pooled[1] <= 0)
    ctx.fail("pooled_shape {} must be two positive sizes", shape_str(pooled));
  const float scale = ctx.attr_float("spatial_scale", 1.0f);
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), wd = x.dim(3);
  const int64_t num = rois.dim(0), ph_n = pooled[0], pw_n = pooled[1];
  const std::vector<double> r = rois.to_vector<double>();
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    Array y = new_output(ctx, dtype_v<C>, {num, c, ph_n, pw_n});
    C* py = y.mutable_data<C>();
    for (int64_t ri = 0; ri < num; ++ri) {
      const double* roi = &r[ri * 5];
      const int64_t b = roi_batch(ctx, roi[0], n);
      // Corners are scaled first and then rounded to whole pixels, with halves going away from
      // zero.
      const int64_t x1 = std::llround(roi_coord(ctx, roi[1] * scale));
      const int64_t y1 = std::llround(roi_coord(ctx, roi[2] * scale));
      const int64_t x2 = std::llround(roi_coord(ctx, roi[3] * scale));
      const int64_t y2 = std::llround(roi_coord(ctx, roi[4] * scale));
      // Both corners belong to the RoI, hence the + 1: corners 2 and 6 span 5 pixels. The max
      // treats swapped corners as a RoI one pixel long, so a bin size is never zero or negative.
      const double bin_h = static_cast<double>(std::max<int64_t>(y2 - y1 + 1, 1)) / static_cast<double>(ph_n);
      const double bin_w = static_cast<double>(std::max<int64_t>(x2 - x1 + 1, 1)) / static_cast<double>(pw_n);
      for (int64_t ci = 0; ci < c; ++ci) {
        const C* src = px + (b * c + ci) * h * wd;
        C* dst = py + ((ri * c + ci) * ph_n) * pw_n;
        for (int64_t ph = 0; ph < ph_n; ++ph) {
          // Rounding the start down and the end up makes neighbouring bins overlap when the
          // division is uneven. A length of 5 in 2 bins gives a bin size of 2.5 and the ranges [0,
          // 3) and [2, 5), which share pixel 2. Clamping to [0, h] turns a bin outside the map
          // into an empty range.
          const int64_t hs = std::clamp<int64_t>(static_cast<int64_t>(std::floor(ph * bin_h)) + y1, 0, h);
          const int64_t he = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((ph + 1) * bin_h)) + y1, 0, h);
          for (int64_t pw = 0; pw < pw_n; ++pw) {
            const int64_t ws = std::clamp<int64_t>(static_cast<int64_t>(std::floor(pw * bin_w)) + x1, 0, wd);
            const int64_t we = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((pw + 1) * bin_w)) + x1, 0, wd);
            // Zero is the result for an empty bin only. The any flag makes the first pixel replace
            // it, so a bin of negative values keeps its true maximum.
            C m = 0;
            bool any = false;
            for (int64_t i = hs; i < he; ++i)
              for (int64_t j = ws; j < we; ++j)
                if (!any || src[i * wd + j] > m) {
                  m = src[i * wd + j];
                  any = true;
                }
            dst[ph * pw_n + pw] = m;
          }
        }
      }
    }
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

void max_unpool(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& ind = ctx.input(1);
  if (x.ndim() < 3) ctx.fail("input of shape {} must have rank 3 or more", shape_str(x.shape()));
  // Equal shapes guarantee one index per input element, which the write loop relies on when it
  // walks both with the same i.
  if (ind.shape() != x.shape())
    ctx.fail("indices of shape {} do not match the input shape {}", shape_str(ind.shape()), shape_str(x.shape()));
  const size_t nd = static_cast<size_t>(x.ndim()) - 2;
  const std::vector<int64_t> k = kernel_shape(ctx, nd, {});
  const std::vector<int64_t> s = attr_ints_n(ctx, "strides", nd, 1);
  const std::vector<int64_t> pads = attr_ints_n(ctx, "pads", 2 * nd, 0);
  Shape out = {x.dim(0), x.dim(1)};
  for (size_t d = 0; d < nd; ++d) {
    if (s[d] <= 0) ctx.fail("strides {} must be positive", shape_str(s));
    if (pads[d] < 0 || pads[nd + d] < 0) ctx.fail("pads {} must not be negative", shape_str(pads));
    // Inverts the pooling size formula: 2 inputs with stride 2, kernel 2 and no padding give (2 -
    // 1) * 2 + 2 = 4.
    out.push_back((x.dim(static_cast<int64_t>(d) + 2) - 1) * s[d] + k[d] - pads[d] - pads[nd + d]);
  }
  if (ctx.has_input(2)) {
    const Array& os = ctx.input(2);
    if (os.ndim() != 1 || os.size() != x.ndim())
      ctx.fail("output_shape of shape {} must list {} dimensions", shape_str(os.shape()), x.ndim());
    // An explicit output_shape replaces the computed one entirely. The length check above ensures
    // that out[0] and out[1] exist.
    out = os.to_vector<int64_t>();
    if (out[0] != x.dim(0) || out[1] != x.dim(1))
      ctx.fail("output_shape {} does not keep the batch and channels of {}", shape_str(out), shape_str(x.shape()));
  }
  for (int64_t d : out)
    if (d <= 0) ctx.fail("output shape {} must be positive", shape_str(out));
  const std::vector<int64_t> iv = ind.to_vector<int64_t>();
  visit_dtype<kFloatCompute>(x.dtype(), [&]<class C>() {
    const Array xc = as_compute<C>(x);
    const C* px = xc.data<C>();
    Array y = new_output(ctx, dtype_v<C>, out);
    C* py = y.mutable_data<C>();
    for (int64_t i = 0; i < x.size(); ++i) {
      // Indices come from the input data, so each is checked before it is used as an offset. They
      // address the whole output, batch and channels included, just as max_pool's row-major
      // indices address its input.
      if (iv[i] < 0 || iv[i] >= y.size())
        ctx.fail("index {} is out of range for an output of {} elements", iv[i], y.size());
      // Elements are written in input order on one thread, so with duplicate indices the later
      // value wins.
      py[iv[i]] = px[i];
    }
    set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
  });
}

namespace {

void roi_align(KernelContext& ctx, bool half_pixel_default) {
  const Array& x = ctx.input(0);
  const Array& rois = ctx.input(1);
  const Array& bidx = ctx.input(2);
  check_nchw(ctx, x);
  if (rois.ndim() != 2 || rois.dim(1) != 4) ctx.fail("rois of shape {} must be (num_rois, 4)", shape_str(rois.shape()));
  if (bidx.ndim() != 1 || bidx.dim(0) != rois.dim(0))
    ctx.fail("batch_indices of shape {} must hold one index per RoI", shape_str(bidx.shape()));
  const std::string mode = ctx.attr_string("mode", "avg");
  if (mode != "avg" && mode != "max") ctx.fail("unknown mode '{}'", mode);
  const std::string ctm =
      ctx.attr_string("coordinate_transformation_mode", half_pixel_default ? "half_pixel" : "output_half_pixel");
  if (ctm != "half_pixel" && ctm != "output_half_pixel") ctx.fail("unknown coordinate_transformation_mode '{}'", ctm);
  const bool half_pixel = ctm == "half_pixel";
  const int64_t oh_n = ctx.attr_int("output_height", 1), ow_n = ctx.attr_int("output_width", 1);
  const int64_t ratio = ctx.attr_int("sampling_ratio", 0);
  const float scale = ctx.attr_float("spatial_scale", 1.0f);
  if (oh_n <= 0 || ow_n <= 0) ctx.fail("output size ({}, {}) must be positive", oh_n, ow_n);
  if (ratio < 0) ctx.fail("sampling_ratio {} must not be negative", ratio);
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), wd = x.dim(3), num = rois.dim(0);
  const std::vector<float> r = rois.to_vector<float>();
  const std::vector<int64_t> bi = bidx.to_vector<int64_t>();
  const Array xc = as_compute<float>(x);
  const float* px = xc.data<float>();
  Array y = new_output(ctx, DType::float32, {num, c, oh_n, ow_n});
  float* py = y.mutable_data<float>();
  // Limits per RoI: grid steps per bin along one axis, and samples over all its bins.
  constexpr int64_t kMaxGrid = int64_t{1} << 16, kMaxSamples = int64_t{1} << 22;

  // One bilinear sample: four input offsets and their weights.
  struct Sample {
    int64_t at[4];
    float wt[4];
  };
  // All batch indices are checked before any sampling, so a bad one is reported even when the
  // feature map is empty and the main loop does not run.
  for (int64_t ri = 0; ri < num; ++ri)
    if (bi[ri] < 0 || bi[ri] >= n)
      ctx.fail("batch index {} of RoI {} is out of range for a batch of {}", bi[ri], ri, n);
  std::vector<Sample> samples;
  // An empty feature map has nothing to sample: every output stays zero.
  for (int64_t ri = 0; ri < num && h > 0 && wd > 0; ++ri) {
    const float offset = half_pixel ? 0.5f : 0.0f;
    const float* roi = &r[ri * 4];
    // Called for its range check alone; the returned value is not needed.
    for (int j = 0; j < 4; ++j) roi_coord(ctx, roi[j] * scale);
    const float x1 = roi[0] * scale - offset, y1 = roi[1] * scale - offset;
    float rw = roi[2] * scale - offset - x1, rh = roi[3] * scale - offset - y1;
    // Without the half-pixel shift, a RoI is widened to at least one pixel per axis. With it, the
    // size is left alone, even when zero or negative.
    if (!half_pixel) {
      rw = std::max(rw, 1.0f);
      rh = std::max(rh, 1.0f);
    }
    const float bin_h = rh / static_cast<float>(oh_n), bin_w = rw / static_cast<float>(ow_n);
    // A RoI whose corners are swapped has a negative size and so no samples.
    auto grid = [&](float extent, int64_t bins) {
      // A ratio of 0 picks the grid from the bin size, with steps of at most about one pixel: an
      // extent of 7 over 2 bins is 3.5 pixels per bin and gets 4 samples.
      return ratio > 0 ? ratio
                       : std::max<int64_t>(0, static_cast<int64_t>(std::ceil(extent / static_cast<float>(bins))));
    };
    const int64_t gh = grid(rh, oh_n), gw = grid(rw, ow_n);
    // The per-axis limits are tested first, which holds gh * gw to 2^32 by the time the product is
    // formed.
    if (gh > kMaxGrid || gw > kMaxGrid || gh * gw * oh_n * ow_n > kMaxSamples)
      ctx.fail("RoI {} needs a sampling grid of {}x{} per bin (too large)", ri, gh, gw);
    // At least 1, so that a RoI without samples averages to 0 rather than 0 / 0.
    const float count = static_cast<float>(std::max<int64_t>(gh * gw, 1));
    // Sample positions and weights are shared by every channel.
    samples.clear();
    for (int64_t ph = 0; ph < oh_n; ++ph)
      for (int64_t pw = 0; pw < ow_n; ++pw)
        for (int64_t iy = 0; iy < gh; ++iy) {
          // Samples sit at the centres of equal grid cells: y1 = 0, bin_h = 2 and gh = 2 put the
          // first bin's rows at 0.5 and 1.5. The inner loop may snap yy to the map's edge and
          // reuse it for the next ix, which is harmless because snapping again gives the same
          // value.
          float yy = y1 + ph * bin_h + (iy + 0.5f) * bin_h / static_cast<float>(gh);
          for (int64_t ix = 0; ix < gw; ++ix) {
            float xx = x1 + pw * bin_w + (ix + 0.5f) * bin_w / static_cast<float>(gw);
            // A point too far outside the map keeps offset 0 with zero weights. It still takes its
            // place in samples and in count, so it pulls an average towards zero.
            Sample s{{0, 0, 0, 0}, {0, 0, 0, 0}};
            // Points up to one pixel before the first row or column, or no farther than h or wd at
            // the other end, are accepted and moved onto the edge.
            if (!(yy < -1.0f || yy > static_cast<float>(h) || xx < -1.0f || xx > static_cast<float>(wd))) {
              yy = std::max(yy, 0.0f);
              xx = std::max(xx, 0.0f);
              int64_t yl = static_cast<int64_t>(yy), xl = static_cast<int64_t>(xx), yh, xh;
              // On the last row both neighbours collapse to h - 1 and the fraction becomes 0,
              // which avoids reading row h. With h = 4, yy = 3.6 becomes 3 and all the weight
              // falls on row 3.
              if (yl >= h - 1) {
                yh = yl = h - 1;
                yy = static_cast<float>(yl);
              } else {
                yh = yl + 1;
              }
              if (xl >= wd - 1) {
                xh = xl = wd - 1;
                xx = static_cast<float>(xl);
              } else {
                xh = xl + 1;
              }
              const float ly = yy - yl, lx = xx - xl, hy = 1.0f - ly, hx = 1.0f - lx;
              // Order is upper-left, upper-right, lower-left, lower-right, and the weights add up
              // to 1. Fractions ly = 0.25 and lx = 0.5 give 0.375, 0.375, 0.125, 0.125.
              s = {{yl * wd + xl, yl * wd + xh, yh * wd + xl, yh * wd + xh}, {hy * hx, hy * lx, ly * hx, ly * lx}};
            }
            // Pushed for accepted and rejected points alike, because the lookup below finds a
            // bin's samples at b * per_bin + si.
            samples.push_back(s);
          }
        }
    const int64_t per_bin = gh * gw;
    // Channels run in parallel: they only read the shared samples, and each writes its own block
    // of the output.
    parallel_for(c, 1, [&](int64_t c0, int64_t c1) {
      for (int64_t ci = c0; ci < c1; ++ci) {
        const float* src = px + (bi[ri] * c + ci) * h * wd;
        float* dst = py + (ri * c + ci) * oh_n * ow_n;
        for (int64_t b = 0; b < oh_n * ow_n; ++b) {
          float acc = 0.0f;
          for (int64_t si = 0; si < per_bin; ++si) {
            const Sample& s = samples[b * per_bin + si];
            if (mode == "avg") {
              acc += s.wt[0] * src[s.at[0]] + s.wt[1] * src[s.at[1]] + s.wt[2] * src[s.at[2]] + s.wt[3] * src[s.at[3]];
            } else {
              // Max mode takes the largest of the four weighted corner values, not the maximum of
              // interpolated values.
              const float v = std::max(std::max(s.wt[0] * src[s.at[0]], s.wt[1] * src[s.at[1]]),
                                       std::max(s.wt[2] * src[s.at[2]], s.wt[3] * src[s.at[3]]));
              // The first sample replaces the initial 0, so a bin whose values are all negative is
              // not raised to 0.
              acc = si == 0 ? v : std::max(acc, v);
            }
          }
          dst[b] = mode == "avg" ? acc / count : acc;
        }
      }
    });
  }
  // Sampling runs in float32 whatever the input type, and the result is converted back here.
  set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
}

}  // namespace

// The two entry points differ only in the coordinate mode used when the attribute is absent; an
// explicit mode makes them behave alike.
void roi_align_10(KernelContext& ctx) { roi_align(ctx, false); }
void roi_align_16(KernelContext& ctx) { roi_align(ctx, true); }

}  // namespace vexa::session::nn
