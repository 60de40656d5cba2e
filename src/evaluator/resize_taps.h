// The weights with which a Resize reads its input along one axis, for what its outputs can
// reach beside the values it computes.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::session::tensor {

struct ResizeParams {
  std::string mode = "nearest";      // nearest, linear, cubic
  std::string coord = "asymmetric";  // coordinate_transformation_mode
  std::string nearest = "simple";    // simple: floor when enlarging, ceil when shrinking
  double cubic_a = -0.75;
  bool exclude_outside = false;
  double extrapolation = 0.0;
};

// The largest sum of the weights' magnitudes over the output elements of an axis of `len_in`
// elements resized to `len_out` (at `scale`, over the region `roi_start`..`roi_end`), the
// weights of taps that read one element (clamped at an edge) added first: 1 for nearest and
// linear, above 1 where cubic weights go negative. The weights of an element add up to 1, so
// an output lies within (gain - 1) / 2 times the input's span beyond either of its ends.
double resize_axis_gain(const ResizeParams& p, int64_t len_in, int64_t len_out, double scale, double roi_start,
                        double roi_end);

// The largest gain that one axis can take at any source position (over 1024 fractions of a
// step and the half step), for an axis whose lengths are not known.
double resize_gain_bound(const ResizeParams& p);

}  // namespace vexa::session::tensor
