// Resize and Upsample: nearest, n-linear and cubic interpolation over every axis, with
// the coordinate transformations and rounding modes of each operator version.
#include <algorithm>
#include <cmath>

#include "platform/session/tensor_kernels.h"
#include "platform/session/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// Settings shared by the Resize and Upsample versions. The defaults describe the older operators:
// legacy_params changes only the mode, while resize_v11 overwrites every field from attributes.
struct ResizeParams {
  std::string mode = "nearest";      // nearest, linear, cubic
  std::string coord = "asymmetric";  // coordinate_transformation_mode
  std::string nearest = "simple";    // simple: floor when enlarging, ceil when shrinking
  double cubic_a = -0.75;
  bool exclude_outside = false;
  double extrapolation = 0.0;
};

// Source coordinate of output position x along one axis. `len_out` is the resized
// length before rounding down (input length times scale), as ONNX's reference takes it.
double source_coord(const ResizeParams& p, double x, double scale, int64_t len_in, double len_out,
                    double roi_start, double roi_end) {
  const std::string& c = p.coord;
  // Pixel centres sit at half-integers, so the first positions can map below 0. With scale 2, x =
  // 0 gives 0.5 / 2 - 0.5 = -0.25 and x = 1 gives 0.25. axis_taps clamps the indices that result.
  if (c == "half_pixel") return (x + 0.5) / scale - 0.5;
  // The test uses the unrounded length: 3 elements at scale 0.5 give 1.5, which still takes the
  // half-pixel formula although only one position is produced.
  if (c == "pytorch_half_pixel") return len_out > 1 ? (x + 0.5) / scale - 0.5 : 0.0;
  // Maps the first and last outputs onto the first and last inputs: from 3 to 5 elements, x = 4
  // gives 4 * 2 / 4 = 2. A length of 1 is split off because it would divide by zero.
  if (c == "align_corners")
    return len_out == 1 ? 0.0 : x * static_cast<double>(len_in - 1) / (len_out - 1);
  if (c == "asymmetric") return x / scale;
  if (c == "tf_half_pixel_for_nn") return (x + 0.5) / scale;
  // tf_crop_and_resize
  const auto span = static_cast<double>(len_in - 1);
  // A single output position samples the middle of the region; the formula below would divide by
  // zero.
  if (len_out == 1) return 0.5 * (roi_start + roi_end) * span;
  // The region is given as fractions of the axis. With 5 inputs, a region of 0.25 to 0.75 and 3
  // outputs, span is 4 and the coordinates are 1, 2 and 3.
  return roi_start * span + x * (roi_end - roi_start) * span / (len_out - 1);
}

// Turns a source coordinate into one input index, which may still lie outside the axis until
// axis_taps clamps it. The two round_prefer modes differ only on exact halves: 2.5 gives 2 with
// floor and 3 with ceil.
int64_t nearest_index(const ResizeParams& p, double x, double scale) {
  const std::string& m = p.nearest;
  if (m == "round_prefer_floor") return static_cast<int64_t>(x == std::floor(x) + 0.5 ? std::floor(x) : std::round(x));
  if (m == "round_prefer_ceil") return static_cast<int64_t>(x == std::floor(x) + 0.5 ? std::ceil(x) : std::round(x));
  if (m == "floor") return static_cast<int64_t>(std::floor(x));
  if (m == "ceil") return static_cast<int64_t>(std::ceil(x));
  // The "simple" rule depends on the scale and not just on the coordinate: 1.5 gives 2 when
  // shrinking and 1 when enlarging.
  return static_cast<int64_t>(scale < 1.0 ? std::ceil(x) : std::floor(x));
}

// Interpolation taps of one axis: output position x reads in[idx[t]] * w[t] for t in
// [first[x], first[x+1]); `outside` marks positions that take the extrapolation value.
struct AxisTaps {
  // Holds one entry more than there are output positions, so first[x + 1] is valid for the last x
  // too. An outside position has an empty range.
  std::vector<size_t> first;
  std::vector<int64_t> idx;
  std::vector<double> w;
  std::vector<bool> outside;
  // True while each position reads just itself with weight 1, which lets resize_impl skip the
  // pass. It also stays true for an axis of output length 0, so it means nothing there.
  bool identity = true;
};

// Precomputes the reads of one axis, so that the copy loops need no coordinate arithmetic. len_out
// is the real number of positions, while len_exact is the unrounded length that only source_coord
// uses. len_in must be at least 1 when len_out is, or the clamp below would have an upper bound of
// -1.
AxisTaps axis_taps(const ResizeParams& p, int64_t len_in, int64_t len_out, double len_exact, double scale,
                   double roi_start, double roi_end) {
  AxisTaps t;
  t.first.push_back(0);
  const double a = p.cubic_a;
  for (int64_t x = 0; x < len_out; ++x) {
    const double xs = source_coord(p, static_cast<double>(x), scale, len_in, len_exact, roi_start, roi_end);
    const bool out = p.coord == "tf_crop_and_resize" && (xs < 0 || xs > static_cast<double>(len_in - 1));
    // Only the crop mode extrapolates. The comparisons are strict, so a coordinate exactly on the
    // first or last element is still interpolated.
    t.outside.push_back(out);
    auto add = [&](int64_t i, double w) {
      // Indices beyond an end repeat the edge element. In linear mode, coordinate -0.25 gives
      // indices -1 and 0 with weights 0.25 and 0.75; both land on element 0 and add up to its full
      // value.
      t.idx.push_back(std::clamp(i, int64_t{0}, len_in - 1));
      t.w.push_back(w);
    };
    if (out) {
      t.identity = false;
    } else if (p.mode == "nearest") {
      add(nearest_index(p, xs, scale), 1.0);
    } else {
      // Floor, not truncation, keeps r in [0, 1) for negative coordinates as well: -0.25 gives
      // base -1 and r 0.75.
      const double base = std::floor(xs);
      const double r = xs - base;
      const auto b = static_cast<int64_t>(base);
      // At a whole coordinate the linear weights are 1, 0 and the cubic ones 0, 1, 0, 0, so one
      // tap is enough. This also lets an unchanged axis count as identity.
      if (r == 0) {
        add(b, 1.0);
      } else if (p.mode == "linear") {
        add(b, 1.0 - r);
        add(b + 1, r);
      } else {
        // Cubic convolution weights for the neighbours at distances 1 + r, r, 1 - r and 2 - r.
        // With a = -0.75 and r = 0.5 they are -0.09375, 0.59375, 0.59375 and -0.09375, which sum
        // to 1.
        double c[4] = {
            ((a * (r + 1) - 5 * a) * (r + 1) + 8 * a) * (r + 1) - 4 * a,
            ((a + 2) * r - (a + 3)) * r * r + 1,
            ((a + 2) * (1 - r) - (a + 3)) * (1 - r) * (1 - r) + 1,
            ((a * (2 - r) - 5 * a) * (2 - r) + 8 * a) * (2 - r) - 4 * a,
        };
        // Drops the neighbours beyond the ends instead of repeating the edge, then rescales the
        // rest to sum to 1. With b = 0 and r = 0.5 the first weight above goes, the sum becomes
        // 1.09375 and the second weight becomes about 0.543.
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
    // first.back() is still the start of this position here, because its end is pushed only after
    // the identity test.
    const size_t n = t.idx.size() - t.first.back();
    if (!out && !(len_in == len_out && n == 1 && t.idx.back() == x && t.w.back() == 1.0)) t.identity = false;
    t.first.push_back(t.idx.size());
  }
  return t;
}

// One interpolation pass along `axis` in double precision.
std::vector<double> resize_axis(const std::vector<double>& in, const Shape& shape, size_t axis, const AxisTaps& t,
                                int64_t len_out, double extrapolation) {
  // Views the array as outer blocks of n slices, each slice being inner contiguous values, so one
  // loop nest serves any axis.
  const int64_t outer = prod(shape, 0, axis), n = shape[axis], inner = prod(shape, axis + 1, shape.size());
  std::vector<double> out(static_cast<size_t>(outer * len_out * inner), 0.0);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t x = 0; x < len_out; ++x) {
      double* dst = out.data() + (o * len_out + x) * inner;
      if (t.outside[static_cast<size_t>(x)]) {
        std::fill(dst, dst + inner, extrapolation);
        continue;
      }
      for (size_t k = t.first[static_cast<size_t>(x)]; k < t.first[static_cast<size_t>(x) + 1]; ++k) {
        const double w = t.w[k];
        // Besides saving work, this keeps an infinite or NaN source out of the sum, as zero times
        // either is NaN.
        if (w == 0) continue;
        const double* src = in.data() + (o * n + t.idx[k]) * inner;
        for (int64_t i = 0; i < inner; ++i) dst[i] += w * src[i];
      }
    }
  return out;
}

// Common path of all versions: checks the settings, derives the output shape, builds the taps per
// axis, then gathers or interpolates. scales is taken by value because it is filled in here when
// sizes are given.
void resize_impl(KernelContext& ctx, const ResizeParams& p, std::vector<double> scales, const std::vector<int64_t>& sizes,
                 const std::vector<double>& roi) {
  const Array& in = ctx.input(0);
  const auto r = static_cast<size_t>(in.ndim());
  if (p.mode != "nearest" && p.mode != "linear" && p.mode != "cubic") ctx.fail("unknown mode '{}'", p.mode);
  static const char* const coords[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric",
                                       "tf_half_pixel_for_nn", "tf_crop_and_resize"};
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
      // The scale implied by the size, for example 4 to 6 gives 1.5. An empty axis gets 1 to avoid
      // dividing by zero.
      scales.push_back(in.shape()[d] > 0 ? static_cast<double>(sizes[d]) / static_cast<double>(in.shape()[d]) : 1.0);
    }
  } else {
    if (scales.size() != r) ctx.fail("scales has {} entries for an input of rank {}", scales.size(), r);
    for (size_t d = 0; d < r; ++d) {
      const double s = scales[d];
      const double n = std::floor(static_cast<double>(in.shape()[d]) * s);
      // Written as !(s > 0) so that NaN fails too. The bound on n has to come before the cast,
      // since converting a double beyond the int64_t range is undefined.
      if (!(s > 0) || !std::isfinite(s) || n > static_cast<double>(kMaxOutputBytes))
        ctx.fail("scale {} of axis {} is out of range", s, d);
      out_shape[d] = static_cast<int64_t>(n);
    }
  }
  // roi lists the r starts first and then the r ends.
  if (p.coord == "tf_crop_and_resize" && roi.size() != 2 * r)
    ctx.fail("roi has {} entries for an input of rank {}", roi.size(), r);
  check_shape(ctx, out_shape, in.dtype(), "output");
  for (size_t d = 0; d < r; ++d)
    if (in.shape()[d] == 0 && out_shape[d] > 0) ctx.fail("cannot resize an empty axis {}", d);

  std::vector<AxisTaps> taps(r);
  for (size_t d = 0; d < r; ++d) {
    const double rs = roi.empty() ? 0.0 : roi[d], re = roi.empty() ? 1.0 : roi[d + r];
    // With scales this keeps the fraction that out_shape drops: 5 elements at 0.5 give 2.5 here
    // and 2 there.
    const double exact = sizes.empty() ? static_cast<double>(in.shape()[d]) * scales[d] : static_cast<double>(sizes[d]);
    taps[d] = axis_taps(p, in.shape()[d], out_shape[d], exact, scales[d], rs, re);
  }
  Array out(in.dtype(), out_shape);
  if (out.size() == 0) {
    ctx.outputs = {std::move(out)};
    return;
  }
  if (p.mode == "nearest") {
    // A gather: exact for every element type.
    std::vector<std::vector<int64_t>> maps(r);
    // An outside position has no tap, so its flag must be tested before first[x] is used as an
    // index. The -1 tells mapped_copy to write the fill value.
    for (size_t d = 0; d < r; ++d)
      for (int64_t x = 0; x < out_shape[d]; ++x)
        maps[d].push_back(taps[d].outside[static_cast<size_t>(x)] ? -1 : taps[d].idx[taps[d].first[static_cast<size_t>(x)]]);
    mapped_copy(in, out, maps, scalar_of(in.dtype(), p.extrapolation));
  } else {
    std::vector<double> v = in.to_vector<double>();
    Shape shape = in.shape();
    // Axes are resized one after another. shape follows v: axes before d already have their output
    // length, while d and later ones keep the input length their taps were built for.
    for (size_t d = 0; d < r; ++d) {
      if (taps[d].identity) continue;
      v = resize_axis(v, shape, d, taps[d], out_shape[d], p.extrapolation);
      shape[d] = out_shape[d];
    }
    visit_dtype(in.dtype(), [&]<class T>() {
      T* y = out.mutable_data<T>();
      // Rounding happens once, after the last pass. In the default rounding mode nearbyint takes
      // ties to even, so 2.5 becomes 2 for an integer type.
      for (size_t i = 0; i < v.size(); ++i)
        y[i] = is_integer_dtype(in.dtype()) ? cast_value<T>(std::nearbyint(v[i])) : cast_value<T>(v[i]);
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

// Leaves coord and nearest at the struct's defaults, and accepts "bilinear" as another name for
// linear.
ResizeParams legacy_params(const KernelContext& ctx) {
  ResizeParams p;
  p.mode = ctx.attr_string("mode", "nearest");
  if (p.mode == "bilinear") p.mode = "linear";
  if (p.mode == "cubic") ctx.fail("mode 'cubic' needs opset 11");
  return p;
}

// The negated comparison rejects NaN as well. The number of scales is checked later, in
// resize_impl.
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
  // resize_impl accepts "simple" for the older versions, so it has to be refused here.
  if (p.nearest == "simple") ctx.fail("unknown nearest_mode 'simple'");
  p.cubic_a = ctx.attr_float("cubic_coeff_a", -0.75f);
  p.exclude_outside = ctx.attr_int("exclude_outside", 0) != 0;
  p.extrapolation = ctx.attr_float("extrapolation_value", 0.0f);
  const std::vector<int64_t> sizes =
      ctx.has_input(3) ? int_input(ctx, 3, "sizes") : std::vector<int64_t>{};
  // The input order differs from the parameter order: input 1 is roi, 2 scales and 3 sizes. An
  // empty scales input counts as not given, which is what lets sizes be used.
  resize_impl(ctx, p, float_values(ctx, 2), sizes, float_values(ctx, 1));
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
