// Detection and sampling: NonMaxSuppression, GridSample.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"

namespace vexa::session::nn {

namespace {

// Holds opposite corners, whichever input layout the box came from, so that suppresses deals with
// one form.
struct Box {
  float x0, y0, x1, y1;
};

Box to_box(const float* b, bool center) {
  // The center form is (x, y, width, height): (5, 5, 4, 2) becomes corners (3, 4) and (7, 6).
  if (center) {
    const float hw = b[2] / 2.0f, hh = b[3] / 2.0f;
    return {b[0] - hw, b[1] - hh, b[0] + hw, b[1] + hh};
  }
  // The corner form lists y before x and may name either diagonal, hence the swapped indices and
  // the min and max. (0.8, 0.1, 0.2, 0.5) becomes x 0.1 to 0.5 and y 0.2 to 0.8.
  return {std::min(b[1], b[3]), std::min(b[0], b[2]), std::max(b[1], b[3]), std::max(b[0], b[2])};
}

// True when the two boxes overlap by more than `threshold` (intersection over union).
bool suppresses(const Box& a, const Box& b, float threshold) {
  const float iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  // Boxes that only touch don't overlap. A box with a negative width or height also ends here, so
  // it neither suppresses nor is suppressed.
  if (iw <= 0.0f || ih <= 0.0f) return false;
  const float inter = iw * ih;
  const float area_a = (a.x1 - a.x0) * (a.y1 - a.y0), area_b = (b.x1 - b.x0) * (b.y1 - b.y0);
  const float uni = area_a + area_b - inter;
  if (area_a <= 0.0f || area_b <= 0.0f || uni <= 0.0f) return false;
  // Two 2 by 2 boxes shifted by 1 along x share 2 of 6 units, a ratio of 1/3. The comparison is
  // strict, so a ratio equal to the threshold keeps both.
  return inter / uni > threshold;
}

}  // namespace

void non_max_suppression(KernelContext& ctx) {
  const Array& boxes = ctx.input(0);
  const Array& scores = ctx.input(1);
  if (boxes.ndim() != 3 || boxes.dim(2) != 4)
    ctx.fail("boxes of shape {} must be (batches, boxes, 4)", shape_str(boxes.shape()));
  if (scores.ndim() != 3 || scores.dim(0) != boxes.dim(0) || scores.dim(2) != boxes.dim(1))
    ctx.fail("scores of shape {} do not match boxes of shape {}", shape_str(scores.shape()), shape_str(boxes.shape()));
  // Left out or negative, the limit becomes 0; the class loop then never runs and the output has
  // shape (0, 3).
  const int64_t max_out = ctx.has_input(2) ? std::max<int64_t>(int_scalar(ctx, 2, "max_output_boxes_per_class"), 0) : 0;
  const float iou = ctx.has_input(3) ? static_cast<float>(num_scalar(ctx, 3, "iou_threshold")) : 0.0f;
  if (!(iou >= 0.0f && iou <= 1.0f)) ctx.fail("iou_threshold {} must lie in [0, 1]", iou);
  // A missing threshold differs from a threshold of 0: without one, boxes with zero or negative
  // scores stay candidates.
  const bool has_score = ctx.has_input(4);
  const float score_th = has_score ? static_cast<float>(num_scalar(ctx, 4, "score_threshold")) : 0.0f;
  const int64_t cpb = ctx.attr_int("center_point_box", 0);
  if (cpb != 0 && cpb != 1) ctx.fail("center_point_box {} must be 0 or 1", cpb);
  const int64_t nb = boxes.dim(0), nbox = boxes.dim(1), ncls = scores.dim(1);
  const std::vector<float> bv = boxes.to_vector<float>(), sv = scores.to_vector<float>();
  std::vector<int64_t> out;
  std::vector<int64_t> order;
  std::vector<int64_t> chosen;
  for (int64_t b = 0; b < nb; ++b) {
    std::vector<Box> bx(static_cast<size_t>(nbox));
    // Boxes are shared by all classes of a batch, so they are converted once, before the class
    // loop.
    for (int64_t i = 0; i < nbox; ++i) bx[i] = to_box(&bv[(b * nbox + i) * 4], cpb == 1);
    for (int64_t c = 0; c < ncls && max_out > 0; ++c) {
      const float* s = &sv[(b * ncls + c) * nbox];
      order.clear();
      for (int64_t i = 0; i < nbox; ++i)
        if (!has_score || s[i] > score_th) order.push_back(i);
      // A stable sort keeps equal scores in index order, which makes the selection repeatable.
      std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return s[x] > s[y]; });
      chosen.clear();
      // Greedy choice from the highest score down: a box is compared only with those already
      // chosen. If A suppresses B and B overlaps C, C can still be kept, because B isn't in
      // chosen.
      for (int64_t i : order) {
        if (static_cast<int64_t>(chosen.size()) >= max_out) break;
        bool keep = true;
        for (int64_t j : chosen)
          if (suppresses(bx[i], bx[j], iou)) {
            keep = false;
            break;
          }
        if (keep) chosen.push_back(i);
      }
      // Each selection adds three values, so out.size() / 3 below is the row count. Rows run by
      // batch, then class, then falling score.
      for (int64_t i : chosen) out.insert(out.end(), {b, c, i});
    }
  }
  set_output(ctx, 0, Array::from_vector(out, {static_cast<int64_t>(out.size() / 3), 3}));
}

// ---- GridSample ----------------------------------------------------------------------------

namespace {

enum class Padding { zeros, border, reflection };

// Reflects x into [lo2 / 2, hi2 / 2] (bounds given doubled, as the half-pixel edges need).
float reflect(float x, float lo2, float hi2) {
  // Happens for a dimension of size 1 with aligned corners, where both bounds are 0 and a zero
  // span would break the fmod and the division.
  if (lo2 == hi2) return 0.0f;
  const float lo = lo2 / 2.0f, span = (hi2 - lo2) / 2.0f;
  // Folding at lo first leaves a distance of at least 0; the count of whole spans in it then tells
  // the direction. For bounds 0 and 6 (doubled), x = 5 has span 3, extra 2 and one flip, giving 3
  // - 2 = 1.
  x = std::fabs(x - lo);
  const float extra = std::fmod(x, span);
  const float flips = std::floor(x / span);
  return std::fmod(flips, 2.0f) == 0.0f ? extra + lo : span - extra + lo;
}

// Holds the plane size and the options for one grid_sample call. Positions go through unnormalize,
// then padded and at for nearest and bilinear, or straight to tap for bicubic.
struct Sampler {
  int64_t h, w;
  bool align;
  Padding pad;

  float unnormalize(float v, int64_t size) const {
    // Maps [-1, 1] to pixel positions. For size 4 the ends land on the outer pixel centers 0 and 3
    // when aligned, otherwise on the outer pixel edges -0.5 and 3.5.
    return align ? (v + 1.0f) / 2.0f * static_cast<float>(size - 1)
                 : ((v + 1.0f) * static_cast<float>(size) - 1.0f) / 2.0f;
  }
  // A source coordinate after the border or reflection padding.
  float padded(float v, int64_t size) const {
    if (pad == Padding::border) return std::clamp(v, 0.0f, static_cast<float>(size - 1));
    if (pad == Padding::reflection) {
      v = align ? reflect(v, 0.0f, 2.0f * static_cast<float>(size - 1))
                : reflect(v, -1.0f, 2.0f * static_cast<float>(size) - 1.0f);
      // Reflection about the half-pixel edges can still return up to half a pixel outside the
      // centers, such as -0.5, so the result is clamped to a real pixel.
      return std::clamp(v, 0.0f, static_cast<float>(size - 1));
    }
    return v;
  }
  // Pixel (y, x) of the plane, zero outside.
  float at(const float* p, int64_t y, int64_t x) const {
    return y >= 0 && y < h && x >= 0 && x < w ? p[y * w + x] : 0.0f;
  }
  // Pixel with padding applied to the integer position (bicubic taps).
  float tap(const float* p, int64_t y, int64_t x) const {
    if (pad == Padding::zeros) return at(p, y, x);
    // Whole positions reflect to whole positions, so the cast loses no fraction: for size 4
    // without aligned corners, -1 goes to 0 and 4 to 3.
    const int64_t yy = static_cast<int64_t>(padded(static_cast<float>(y), h));
    const int64_t xx = static_cast<int64_t>(padded(static_cast<float>(x), w));
    return at(p, yy, xx);
  }
};

// Cubic convolution weights (A = -0.75) of the four taps around fraction t.
void cubic_weights(float t, float* c) {
  constexpr float a = -0.75f;
  auto near = [&](float x) { return ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f; };
  auto far = [&](float x) { return ((a * x - 5.0f * a) * x + 8.0f * a) * x - 4.0f * a; };
  // The taps lie at distances 1 + t, t, 1 - t and 2 - t; near covers distances up to 1 and far
  // those from 1 to 2. At t = 0 the weights are 0, 1, 0, 0, and at t = 0.5 they are -0.09375,
  // 0.59375, 0.59375, -0.09375, which sum to 1.
  c[0] = far(t + 1.0f);
  c[1] = near(t);
  c[2] = near(1.0f - t);
  c[3] = far(2.0f - t);
}

}  // namespace

void grid_sample(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& grid = ctx.input(1);
  if (x.ndim() != 4) ctx.fail("input of shape {} must have rank 4", shape_str(x.shape()));
  if (grid.ndim() != 4 || grid.dim(0) != x.dim(0) || grid.dim(3) != 2)
    ctx.fail("grid of shape {} must be (N, H_out, W_out, 2) for input {}", shape_str(grid.shape()),
             shape_str(x.shape()));
  const std::string mode = ctx.attr_string("mode", "bilinear");
  if (mode != "bilinear" && mode != "nearest" && mode != "bicubic") ctx.fail("unknown mode '{}'", mode);
  const std::string pm = ctx.attr_string("padding_mode", "zeros");
  if (pm != "zeros" && pm != "border" && pm != "reflection") ctx.fail("unknown padding_mode '{}'", pm);
  const int64_t n = x.dim(0), c = x.dim(1), ho = grid.dim(1), wo = grid.dim(2);
  Sampler s{x.dim(2), x.dim(3), ctx.attr_int("align_corners", 0) != 0,
            pm == "zeros"    ? Padding::zeros
            : pm == "border" ? Padding::border
                             : Padding::reflection};
  const Array xc = as_compute<float>(x);
  const std::vector<float> g = grid.to_vector<float>();
  const float* px = xc.data<float>();
  Array y = new_output(ctx, DType::float32, {n, c, ho, wo});
  float* py = y.mutable_data<float>();
  // One task is one channel plane of one image. Each writes its own ho * wo stretch of the output,
  // so threads share only data they read.
  parallel_for(n * c, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      // All channels of an image use the same grid: with c = 3, plane 7 belongs to image 2.
      const int64_t ni = p / c;
      const float* src = px + p * s.h * s.w;
      float* dst = py + p * ho * wo;
      for (int64_t i = 0; i < ho * wo; ++i) {
        // Each grid pair holds x first, then y, the reverse of the plane's (row, column) order.
        const float gx = g[(ni * ho * wo + i) * 2], gy = g[(ni * ho * wo + i) * 2 + 1];
        float fx = s.unnormalize(gx, s.w), fy = s.unnormalize(gy, s.h);
        float v = 0.0f;
        // NaN and infinity give 0 whatever the padding mode, and must be caught before the integer
        // casts below, which are undefined for them.
        if (!std::isfinite(fx) || !std::isfinite(fy)) {
          dst[i] = 0.0f;
          continue;
        }
        // Far outside positions only matter through the padding; keep them castable.
        constexpr float kFar = 1073741824.0f;
        fx = std::clamp(fx, -kFar, kFar);
        fy = std::clamp(fy, -kFar, kFar);
        if (mode == "bicubic") {
          // Bicubic splits the position before any padding, so the fraction is that of the
          // original point, and tap pads each of the 16 pixels. For fx = 2.25 the columns are 1 to
          // 4 with fraction 0.25.
          const float x0 = std::floor(fx), y0 = std::floor(fy);
          float cx[4], cy[4];
          cubic_weights(fx - x0, cx);
          cubic_weights(fy - y0, cy);
          const int64_t ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
          for (int64_t a = 0; a < 4; ++a) {
            float row = 0.0f;
            for (int64_t b = 0; b < 4; ++b) row += cx[b] * s.tap(src, iy - 1 + a, ix - 1 + b);
            v += cy[a] * row;
          }
        } else {
          // Nearest and bilinear pad the position itself; with zeros padding it stays as it is and
          // at supplies the zeros.
          fx = s.padded(fx, s.w);
          fy = s.padded(fy, s.h);
          if (mode == "nearest") {
            // In the default rounding mode nearbyint takes halves to the even pixel: 0.5 reads
            // pixel 0 and 1.5 reads pixel 2.
            v = s.at(src, static_cast<int64_t>(std::nearbyint(fy)), static_cast<int64_t>(std::nearbyint(fx)));
          } else {
            const float x0 = std::floor(fx), y0 = std::floor(fy);
            const float lx = fx - x0, ly = fy - y0;
            const int64_t ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
            // On the last column ix + 1 lies outside, but at returns 0 and lx is 0 there after
            // border or reflection padding. With zeros padding, fx = -0.5 blends pixel 0 half and
            // half with zero.
            v = (1 - ly) * ((1 - lx) * s.at(src, iy, ix) + lx * s.at(src, iy, ix + 1)) +
                ly * ((1 - lx) * s.at(src, iy + 1, ix) + lx * s.at(src, iy + 1, ix + 1));
          }
        }
        dst[i] = v;
      }
    }
  });
  set_output(ctx, 0, to_dtype(std::move(y), x.dtype()));
}

}  // namespace vexa::session::nn
