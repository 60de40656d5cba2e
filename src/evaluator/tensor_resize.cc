// Resize and Upsample: nearest, n-linear and cubic interpolation over every axis, with
// the coordinate transformations and rounding modes of each operator version.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>

#include "evaluator/avx2_fma.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "evaluator/resize_taps.h"
#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Source coordinate of output position x along one axis, computed in T. `len_out` is the
// output's length (rounded down from input length times scale), as the operator defines the
// resized length; ONNX's stored node data take the unrounded product for align_corners
// instead.
template <class T>
T source_coord(const ResizeParams& p, T x, T scale, int64_t len_in, int64_t len_out, T roi_start, T roi_end) {
  const std::string& c = p.coord;
  const auto last = static_cast<T>(len_out - 1);
  const T half = T(0.5);
  if (c == "half_pixel") return (x + half) / scale - half;
  if (c == "pytorch_half_pixel") return len_out > 1 ? (x + half) / scale - half : T(0);
  if (c == "align_corners") return len_out == 1 ? T(0) : x * static_cast<T>(len_in - 1) / last;
  if (c == "asymmetric") return x / scale;
  if (c == "tf_half_pixel_for_nn") return (x + half) / scale;
  // tf_crop_and_resize
  const auto span = static_cast<T>(len_in - 1);
  if (len_out == 1) return half * (roi_start + roi_end) * span;
  return roi_start * span + x * (roi_end - roi_start) * span / last;
}

// The coordinate whose nearest input element a nearest Resize takes: in float32, as ONNX
// Runtime computes it, so that a coordinate exactly between two elements (6.5 / 1.3f - 0.5)
// is the tie its nearest mode decides and not a rounding error above or below it.
double nearest_coord(const ResizeParams& p, int64_t x, double scale, int64_t len_in, int64_t len_out, double roi_start,
                     double roi_end) {
  return source_coord<float>(p, static_cast<float>(x), static_cast<float>(scale), len_in, len_out,
                             static_cast<float>(roi_start), static_cast<float>(roi_end));
}

// A float32 coordinate within this distance of k + 0.5 is the tie k + 0.5, as ONNX Runtime
// decides it: the rounding error of the float32 coordinate where the exact one is the tie
// (1 / (2 / 7.0f) = 3.4999998, not 3.5), up to one unit of the last place below 16.
constexpr double kNearestTie = 1e-6;

int64_t nearest_index(const ResizeParams& p, double x, double scale) {
  const std::string& m = p.nearest;
  if (m == "round_prefer_floor" || m == "round_prefer_ceil") {
    const double below = std::floor(x);
    if (std::abs(x - below - 0.5) < kNearestTie)
      return static_cast<int64_t>(m == "round_prefer_floor" ? below : below + 1);
    return static_cast<int64_t>(std::round(x));
  }
  if (m == "floor") return static_cast<int64_t>(std::floor(x));
  if (m == "ceil") return static_cast<int64_t>(std::ceil(x));
  return static_cast<int64_t>(scale < 1.0 ? std::ceil(x) : std::floor(x));
}

// Interpolation taps of one axis: output position x reads in[idx[t]] * w[t] for the k
// taps t in [x*k, x*k+k) (unused ones weigh 0); `outside` marks positions that take the
// extrapolation value.
struct AxisTaps {
  size_t k = 1;
  std::vector<int64_t> idx;
  std::vector<double> w;
  std::vector<uint8_t> outside;
};

AxisTaps axis_taps(const ResizeParams& p, int64_t len_in, int64_t len_out, double scale, double roi_start,
                   double roi_end) {
  AxisTaps t;
  t.k = p.mode == "nearest" ? 1 : p.mode == "linear" ? 2 : 4;
  const double a = p.cubic_a;
  for (int64_t x = 0; x < len_out; ++x) {
    const double xs = p.mode == "nearest"
                          ? nearest_coord(p, x, scale, len_in, len_out, roi_start, roi_end)
                          : source_coord<double>(p, static_cast<double>(x), scale, len_in, len_out, roi_start, roi_end);
    const bool out = p.coord == "tf_crop_and_resize" && (xs < 0 || xs > static_cast<double>(len_in - 1));
    t.outside.push_back(out);
    auto add = [&](int64_t i, double w) {
      t.idx.push_back(std::clamp(i, int64_t{0}, len_in - 1));
      t.w.push_back(w);
    };
    if (out) {
      // no taps: the extrapolation value
    } else if (p.mode == "nearest") {
      add(nearest_index(p, xs, scale), 1.0);
    } else {
      const double base = std::floor(xs);
      const double r = xs - base;
      const auto b = static_cast<int64_t>(base);
      if (r == 0) {
        add(b, 1.0);
      } else if (p.mode == "linear") {
        add(b, 1.0 - r);
        add(b + 1, r);
      } else {
        double c[4] = {
            ((a * (r + 1) - 5 * a) * (r + 1) + 8 * a) * (r + 1) - 4 * a,
            ((a + 2) * r - (a + 3)) * r * r + 1,
            ((a + 2) * (1 - r) - (a + 3)) * (1 - r) * (1 - r) + 1,
            ((a * (2 - r) - 5 * a) * (2 - r) + 8 * a) * (2 - r) - 4 * a,
        };
        if (p.exclude_outside) {
          double sum = 0;
          for (int k = 0; k < 4; ++k) {
            const int64_t i = b - 1 + k;
            if (i < 0 || i >= len_in) c[k] = 0;
            sum += c[k];
          }
          if (sum != 0)
            for (double& v : c) v /= sum;
        }
        for (int k = 0; k < 4; ++k) add(b - 1 + k, c[k]);
      }
    }
    while (t.idx.size() < static_cast<size_t>(x + 1) * t.k) add(0, 0.0);
  }
  return t;
}

}  // namespace

double resize_axis_gain(const ResizeParams& p, int64_t len_in, int64_t len_out, double scale, double roi_start,
                        double roi_end) {
  if (len_in <= 0 || len_out <= 0) return 1.0;
  const AxisTaps t = axis_taps(p, len_in, len_out, scale, roi_start, roi_end);
  double gain = 1.0;
  for (size_t x = 0; x < static_cast<size_t>(len_out); ++x) {
    const size_t at = x * t.k;
    double sum = 0;
    for (size_t i = 0; i < t.k; ++i) {
      bool first = true;  // the first tap of its element sums the element's weights
      double w = 0;
      for (size_t j = 0; j < t.k; ++j)
        if (t.idx[at + j] == t.idx[at + i]) {
          if (j < i) first = false;
          w += t.w[at + j];
        }
      if (first) sum += std::abs(w);
    }
    gain = std::max(gain, sum);
  }
  return gain;
}

double resize_gain_bound(const ResizeParams& p) {
  // Asymmetric coordinates x / scale at scale 1024 / 1025 step through every fraction k / 1024
  // (and the half step at k = 512) over an axis long enough that no tap meets an edge.
  ResizeParams q = p;
  q.coord = "asymmetric";
  q.exclude_outside = false;
  constexpr int64_t kSteps = 1024;
  return resize_axis_gain(q, kSteps + 8, kSteps, static_cast<double>(kSteps) / (kSteps + 1), 0.0, 1.0);
}

namespace {

template <size_t K>
inline double taps_sum(const double* w, const int64_t* idx, const double* line) {
  double acc = 0;
  for (size_t k = 0; k < K; ++k) acc += w[k] * line[idx[k]];
  return acc;
}

// Every output element as the weighted sum over the taps of all axes: per output row the
// taps of the leading axes blend input rows into one line, which the last axis's K taps read.
template <class T, size_t K>
void interpolate(const Array& in, Array& out, const std::vector<AxisTaps>& taps, double extrapolation) {
  const Shape& os = out.shape();
  const size_t r = os.size();
  const T* src = in.data<T>();
  T* dst = out.mutable_data<T>();
  auto store = [&](double v) {
    if constexpr (std::is_integral_v<T>)
      return cast_value<T>(std::nearbyint(v));
    else
      return cast_value<T>(v);
  };
  const std::vector<int64_t> st = strides_of(in.shape());
  const AxisTaps& last = taps[r - 1];
  const int64_t w = os[r - 1];
  parallel_for(prod(os, 0, r - 1), grain_for(8 * w), [&](int64_t begin, int64_t end) {
    std::vector<int64_t> offs, next_offs;
    std::vector<double> ws, next_ws;
    std::vector<double> line(static_cast<size_t>(in.shape()[r - 1]));
    for (int64_t row = begin; row < end; ++row) {
      T* y = dst + row * w;
      offs.assign(1, 0);
      ws.assign(1, 1.0);
      bool outside = false;
      int64_t rest = row;
      for (size_t d = r - 1; d-- > 0;) {
        const auto x = static_cast<size_t>(rest % os[d]);
        rest /= os[d];
        const AxisTaps& t = taps[d];
        if (t.outside[x]) {
          outside = true;
          break;
        }
        next_offs.clear();
        next_ws.clear();
        for (size_t k = x * t.k; k < (x + 1) * t.k; ++k) {
          if (t.w[k] == 0) continue;
          for (size_t c = 0; c < offs.size(); ++c) {
            next_offs.push_back(offs[c] + t.idx[k] * st[d]);
            next_ws.push_back(ws[c] * t.w[k]);
          }
        }
        offs.swap(next_offs);
        ws.swap(next_ws);
      }
      if (outside) {
        std::fill(y, y + w, store(extrapolation));
        continue;
      }
      // The input row that the leading axes blend, then the last axis's taps over it.
      std::fill(line.begin(), line.end(), 0.0);
      for (size_t c = 0; c < offs.size(); ++c) {
        const T* p = src + offs[c];
        const double wc = ws[c];
        for (size_t i = 0; i < line.size(); ++i) line[i] += wc * cast_value<double>(p[i]);
      }
      for (int64_t x = 0; x < w; ++x) {
        const auto xs = static_cast<size_t>(x);
        if (last.outside[xs]) {
          y[x] = store(extrapolation);
          continue;
        }
        y[x] = store(taps_sum<K>(&last.w[xs * K], &last.idx[xs * K], line.data()));
      }
    }
  });
}

// The two interpolation taps of each output position of one axis in float: positions
// i0, i1 and weights w0, w1 (w1 is 0 where one input position gives the value).
struct LinearTaps {
  std::vector<int32_t> i0, i1;
  std::vector<float> w0, w1;
};

LinearTaps linear_taps(const AxisTaps& t) {
  LinearTaps l;
  const size_t n = t.idx.size() / 2;
  for (size_t x = 0; x < n; ++x) {
    l.i0.push_back(static_cast<int32_t>(t.idx[2 * x]));
    l.i1.push_back(static_cast<int32_t>(t.idx[2 * x + 1]));
    l.w0.push_back(static_cast<float>(t.w[2 * x]));
    l.w1.push_back(static_cast<float>(t.w[2 * x + 1]));
  }
  return l;
}

VEXA_AVX2_FMA_BEGIN

// Input row `in` interpolated along the last axis to `w` outputs: the reference's sum of
// both taps, zero weights included.
void resize_row(const float* in, const LinearTaps& t, int64_t w, float* out) {
  for (int64_t x = 0; x < w; ++x) out[x] = t.w0[x] * in[t.i0[x]] + t.w1[x] * in[t.i1[x]];
}

// Output rows [r0, r1) of one plane: the input rows they read are resized along the last axis
// first (into `rows`, one per input row from `first`), then blended per output row; a row
// one input row gives is scaled alone, as the reference leaves weights of zero out there.
void resize_plane_rows(const float* in, int64_t in_w, const LinearTaps& ty, const LinearTaps& tx, int64_t w, int64_t r0,
                       int64_t r1, std::vector<float>& rows, float* out) {
  int64_t first = ty.i0[static_cast<size_t>(r0)], last = first;
  for (int64_t r = r0; r < r1; ++r) {
    first = std::min<int64_t>({first, ty.i0[static_cast<size_t>(r)], ty.i1[static_cast<size_t>(r)]});
    last = std::max<int64_t>({last, ty.i0[static_cast<size_t>(r)], ty.i1[static_cast<size_t>(r)]});
  }
  rows.resize(static_cast<size_t>((last - first + 1) * w));
  for (int64_t i = first; i <= last; ++i) resize_row(in + i * in_w, tx, w, rows.data() + (i - first) * w);
  for (int64_t r = r0; r < r1; ++r) {
    const size_t ry = static_cast<size_t>(r);
    const float w0 = ty.w0[ry], w1 = ty.w1[ry];
    const float* a = rows.data() + (ty.i0[ry] - first) * w;
    const float* b = rows.data() + (ty.i1[ry] - first) * w;
    float* y = out + r * w;
    if (w1 == 0.0f)
      for (int64_t x = 0; x < w; ++x) y[x] = w0 * a[x];
    else
      for (int64_t x = 0; x < w; ++x) y[x] = w0 * a[x] + w1 * b[x];
  }
}

VEXA_AVX2_FMA_END

// Linear interpolation of float32 data over the last two axes (the leading ones kept as they
// are), plane by plane in float: each input row the outputs read is resized along the last
// axis once, and output rows blend two of those. None when the resize is not of that form
// (the reference then runs).
std::optional<Array> resize_linear_fast(const Array& in, const Shape& os, const std::vector<AxisTaps>& taps) {
  const size_t r = taps.size();
  if (!fast::enabled() || !has_avx2_fma() || in.dtype() != DType::float32 || r < 2) return std::nullopt;
  for (const AxisTaps& t : taps)
    if (t.k != 2 || std::any_of(t.outside.begin(), t.outside.end(), [](uint8_t o) { return o != 0; }))
      return std::nullopt;
  const Shape& is = in.shape();
  for (size_t d = 0; d + 2 < r; ++d) {
    if (is[d] != os[d]) return std::nullopt;
    for (int64_t x = 0; x < os[d]; ++x) {
      const size_t k = 2 * static_cast<size_t>(x);
      if (taps[d].idx[k] != x || taps[d].w[k] != 1.0 || taps[d].w[k + 1] != 0.0) return std::nullopt;
    }
  }
  if (is[r - 1] > INT32_MAX || is[r - 2] > INT32_MAX) return std::nullopt;
  Array out = Array::uninitialized(DType::float32, os);
  const LinearTaps ty = linear_taps(taps[r - 2]), tx = linear_taps(taps[r - 1]);
  const int64_t planes = prod(os, 0, r - 2), in_h = is[r - 2], in_w = is[r - 1], h = os[r - 2], w = os[r - 1];
  // Jobs of a plane's output rows, each a few times the work of the input rows it resizes.
  const int64_t band = std::clamp<int64_t>(h, 1, std::max<int64_t>(8, 32768 / std::max<int64_t>(w, 1)));
  const int64_t bands = (h + band - 1) / band;
  const float* src = in.data<float>();
  float* dst = out.mutable_data<float>();
  parallel_for(planes * bands, grain_for(band * w * 3), [&](int64_t j0, int64_t j1) {
    std::vector<float> rows;
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t p = j / bands, r0 = j % bands * band, r1 = std::min(h, r0 + band);
      resize_plane_rows(src + p * in_h * in_w, in_w, ty, tx, w, r0, r1, rows, dst + p * h * w);
    }
  });
  fast::note_taken();
  return out;
}

void resize_impl(KernelContext& ctx, const ResizeParams& p, std::vector<double> scales,
                 const std::vector<int64_t>& sizes, const std::vector<double>& roi) {
  const Array& in = ctx.input(0);
  const auto r = static_cast<size_t>(in.ndim());
  if (p.mode != "nearest" && p.mode != "linear" && p.mode != "cubic") ctx.fail("unknown mode '{}'", p.mode);
  static const char* const coords[] = {"half_pixel", "pytorch_half_pixel",   "align_corners",
                                       "asymmetric", "tf_half_pixel_for_nn", "tf_crop_and_resize"};
  if (std::find(std::begin(coords), std::end(coords), p.coord) == std::end(coords))
    ctx.fail("unknown coordinate_transformation_mode '{}'", p.coord);
  static const char* const nearests[] = {"simple", "round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
  if (std::find(std::begin(nearests), std::end(nearests), p.nearest) == std::end(nearests))
    ctx.fail("unknown nearest_mode '{}'", p.nearest);
  Shape out_shape(r);
  if (!sizes.empty()) {
    if (!scales.empty()) ctx.fail("takes scales or sizes, not both");
    if (sizes.size() != r) ctx.fail("sizes has {} entries for an input of rank {}", sizes.size(), r);
    for (size_t d = 0; d < r; ++d) {
      if (sizes[d] < 0) ctx.fail("size {} of axis {} is negative", sizes[d], d);
      out_shape[d] = sizes[d];
      scales.push_back(in.shape()[d] > 0 ? static_cast<double>(sizes[d]) / static_cast<double>(in.shape()[d]) : 1.0);
    }
  } else {
    if (scales.size() != r) ctx.fail("scales has {} entries for an input of rank {}", scales.size(), r);
    for (size_t d = 0; d < r; ++d) {
      const double s = scales[d];
      const double n = std::floor(static_cast<double>(in.shape()[d]) * s);
      if (!(s > 0) || !std::isfinite(s) || n > static_cast<double>(kMaxOutputBytes))
        ctx.fail("scale {} of axis {} is out of range", s, d);
      out_shape[d] = static_cast<int64_t>(n);
    }
  }
  if (p.coord == "tf_crop_and_resize" && roi.size() != 2 * r)
    ctx.fail("roi has {} entries for an input of rank {}", roi.size(), r);
  check_output(ctx, in.dtype(), out_shape);
  for (size_t d = 0; d < r; ++d)
    if (in.shape()[d] == 0 && out_shape[d] > 0) ctx.fail("cannot resize an empty axis {}", d);

  std::vector<AxisTaps> taps(r);
  for (size_t d = 0; d < r; ++d) {
    const double rs = roi.empty() ? 0.0 : roi[d], re = roi.empty() ? 1.0 : roi[d + r];
    taps[d] = axis_taps(p, in.shape()[d], out_shape[d], scales[d], rs, re);
  }
  if (r > 0 && shape_size(out_shape) > 0 && p.mode == "linear")
    if (std::optional<Array> done = resize_linear_fast(in, out_shape, taps)) {
      ctx.outputs = {std::move(*done)};
      return;
    }
  // Nearest gathers write every element.
  Array out = p.mode == "nearest" ? Array::uninitialized(in.dtype(), out_shape) : Array(in.dtype(), out_shape);
  if (r == 0) {
    ctx.outputs = {in.copy()};
    return;
  }
  if (out.size() == 0) {
    ctx.outputs = {std::move(out)};
    return;
  }
  if (p.mode == "nearest") {
    // A gather: exact for every element type.
    std::vector<std::vector<int64_t>> maps(r);
    for (size_t d = 0; d < r; ++d)
      for (int64_t x = 0; x < out_shape[d]; ++x)
        maps[d].push_back(taps[d].outside[static_cast<size_t>(x)] ? -1 : taps[d].idx[static_cast<size_t>(x)]);
    mapped_copy(in, out, maps, scalar_of(in.dtype(), p.extrapolation));
  } else {
    visit_dtype(in.dtype(), [&]<class T>() {
      if constexpr (std::is_same_v<T, bool>)
        ctx.fail("cannot interpolate bool tensors");
      else if (taps.back().k == 2)
        interpolate<T, 2>(in, out, taps, p.extrapolation);
      else
        interpolate<T, 4>(in, out, taps, p.extrapolation);
    });
  }
  ctx.outputs = {std::move(out)};
}

// Floats of an optional input; an absent or empty input gives none.
std::vector<double> float_values(const KernelContext& ctx, size_t i) {
  if (!ctx.has_input(i)) return {};
  return ctx.input(i).to_vector<double>();
}

std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

ResizeParams legacy_params(const KernelContext& ctx) {
  ResizeParams p;
  p.mode = ctx.attr_string("mode", "nearest");
  if (p.mode == "bilinear") p.mode = "linear";
  if (p.mode == "cubic") ctx.fail("mode 'cubic' needs opset 11");
  return p;
}

void check_upsample_scales(const KernelContext& ctx, const std::vector<double>& scales) {
  for (double s : scales)
    if (!(s >= 1.0)) ctx.fail("scale {} is below 1", s);
}

}  // namespace

void resize_v10(KernelContext& ctx) { resize_impl(ctx, legacy_params(ctx), float_values(ctx, 1), {}, {}); }

void resize_v11(KernelContext& ctx) {
  ResizeParams p;
  p.mode = ctx.attr_string("mode", "nearest");
  p.coord = ctx.attr_string("coordinate_transformation_mode", "half_pixel");
  p.nearest = ctx.attr_string("nearest_mode", "round_prefer_floor");
  if (p.nearest == "simple") ctx.fail("unknown nearest_mode 'simple'");
  p.cubic_a = ctx.attr_float("cubic_coeff_a", -0.75f);
  p.exclude_outside = ctx.attr_int("exclude_outside", 0) != 0;
  p.extrapolation = ctx.attr_float("extrapolation_value", 0.0f);
  const std::vector<int64_t> sizes = ctx.has_input(3) ? int_input(ctx, 3, "sizes") : std::vector<int64_t>{};
  resize_impl(ctx, p, float_values(ctx, 2), sizes, float_values(ctx, 1));
}

void upsample_v1(KernelContext& ctx) {
  if (ctx.input(0).ndim() != 4) ctx.fail("input must be 4-D (N, C, H, W), got {}", shape_str(ctx.input(0).shape()));
  if (!ctx.has_attr("height_scale") || !ctx.has_attr("width_scale"))
    ctx.fail("needs the height_scale and width_scale attributes");
  const std::vector<double> scales = {1.0, 1.0, ctx.attr_float("height_scale", 1.0f),
                                      ctx.attr_float("width_scale", 1.0f)};
  check_upsample_scales(ctx, scales);
  resize_impl(ctx, legacy_params(ctx), scales, {}, {});
}

void upsample_v7(KernelContext& ctx) {
  const std::vector<double> scales = to_double(ctx.attr_floats("scales"));
  check_upsample_scales(ctx, scales);
  resize_impl(ctx, legacy_params(ctx), scales, {}, {});
}

void upsample_v9(KernelContext& ctx) {
  const std::vector<double> scales = float_values(ctx, 1);
  check_upsample_scales(ctx, scales);
  resize_impl(ctx, legacy_params(ctx), scales, {}, {});
}

}  // namespace vexa::session::tensor
