// Quantization kernels: QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear, and the
// scale and zero-point helpers the quantized products share.
#include "evaluator/nn_quant.h"

#include <algorithm>

#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"

namespace vexa::session::nn {

namespace {

// Accepts rank 0 or 1 only. One value passes whatever the channel count, as [1] does with 64
// channels; otherwise the length must equal `channels`. The helpers below call this before
// copying, so their vectors hold either one shared value or one per channel.
void check_count(const KernelContext& ctx, const Array& a, int64_t channels, std::string_view what) {
  if (a.ndim() > 1 || (a.size() != 1 && a.size() != channels))
    ctx.fail("{} must be a scalar or hold {} values, got shape {}", what, channels, shape_str(a.shape()));
}

}  // namespace

std::vector<float> q_scales(const KernelContext& ctx, size_t i, int64_t channels, std::string_view what) {
  const Array& a = ctx.input(i);
  if (!is_float_dtype(a.dtype())) ctx.fail("{} must be floating point, got {}", what, dtype_name(a.dtype()));
  check_count(ctx, a, channels, what);
  return a.to_vector<float>();
}

std::vector<int32_t> q_zero_points(const KernelContext& ctx, size_t i, int64_t channels, std::string_view what) {
  // An omitted zero point becomes a single 0 shared by all channels, which meets the same size
  // rule as a scalar input.
  if (!ctx.has_input(i)) return {0};
  const Array& a = ctx.input(i);
  if (!is_integer_dtype(a.dtype())) ctx.fail("{} must be an integer, got {}", what, dtype_name(a.dtype()));
  check_count(ctx, a, channels, what);
  return a.to_vector<int32_t>();
}

namespace {

// `zp` must hold one value or `channels` values. With one, `channels` and `inner` are not read.
template <class T>
std::vector<T> centered(const KernelContext& ctx, const Array& a, const std::vector<int32_t>& zp, int64_t channels,
                        int64_t inner) {
  std::vector<T> out(static_cast<size_t>(a.size()));
  visit_dtype<kQ8Types>(a.dtype(), [&]<class Q>() {
    const Q* p = a.data<Q>();
    const int64_t n = a.size();
    if (zp.size() == 1) {
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<int32_t>(p[i]) - zp[0]);
    } else {
      // `inner` elements in a row share a channel, and the modulo restarts the channels for each
      // leading index: with inner 4 and 3 channels, element 13 gives 13 / 4 = 3, then channel 0.
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<int32_t>(p[i]) - zp[(i / inner) % channels]);
    }
  });
  return out;
}

}  // namespace

std::vector<int32_t> q8_centered(const KernelContext& ctx, const Array& a, const std::vector<int32_t>& zp,
                                 int64_t channels, int64_t inner) {
  return centered<int32_t>(ctx, a, zp, channels, inner);
}

std::optional<std::vector<int16_t>> q8_centered16(const KernelContext& ctx, const Array& a,
                                                  const std::vector<int32_t>& zp, int64_t channels, int64_t inner) {
  // Zero points within 256 of zero keep every 8-bit difference between -384 and 511, so the
  // narrowing to int16 loses nothing. One value outside gives nullopt before any element is
  // converted.
  for (int32_t z : zp)
    if (z < -256 || z > 256) return std::nullopt;
  return centered<int16_t>(ctx, a, zp, channels, inner);
}

namespace {

// Channel count and the stride of the quantization axis (per-axis when the scale holds
// more than one value).
struct AxisSplit {
  int64_t channels = 1, inner = 1;
};

AxisSplit quant_axis(const KernelContext& ctx, const Array& x, size_t scale_input) {
  AxisSplit s;
  const Array& scale = ctx.input(scale_input);
  // A single scale keeps channels and inner at 1, so the callers' (i / inner) % channels is 0 for
  // every element, and the axis attribute is never read.
  if (scale.size() == 1 && scale.ndim() <= 1) return s;
  if (ctx.opset() < 13) ctx.fail("the scale must be a scalar before opset 13");
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", 1), x.ndim());
  s.channels = x.dim(axis);
  // The product of the dimensions after the axis: shape [2, 3, 4, 5] with axis 1 gives 3 channels
  // and inner 20, so element 47 belongs to channel 2 and element 65 to channel 0 again.
  s.inner = prod(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size());
  return s;
}

}  // namespace

void quantize_linear(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  // Comes first because the scale and zero-point lengths are checked against the channel count
  // found here.
  const AxisSplit ax = quant_axis(ctx, x, 1);
  const std::vector<float> scale = q_scales(ctx, 1, ax.channels, "y_scale");
  const std::vector<int32_t> zp = q_zero_points(ctx, 2, ax.channels, "y_zero_point");
  // The zero point's type selects the output type; without one the output is uint8.
  const DType out_t = ctx.has_input(2) ? ctx.input(2).dtype() : DType::uint8;
  if (!is_float_dtype(x.dtype()) && x.dtype() != DType::int32)
    ctx.fail("unsupported input element type {}", dtype_name(x.dtype()));
  const std::vector<float> xv = x.to_vector<float>();
  Array y(out_t, x.shape());
  visit_dtype<kQ8Types>(out_t, [&]<class Q>() {
    Q* py = y.mutable_data<Q>();
    for (int64_t i = 0; i < x.size(); ++i) {
      const int64_t c = (i / ax.inner) % ax.channels;
      // The quotient is rounded before the zero point is added, which matters for ties: in the
      // default rounding mode 2.5 with zero point 3 gives 2 + 3 = 5, where rounding 5.5 would give
      // 6.
      py[i] = saturate_round<Q>(std::nearbyint(xv[i] / q_at(scale, c)) + static_cast<float>(q_at(zp, c)));
    }
  });
  set_output(ctx, 0, std::move(y));
}

void dequantize_linear(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const AxisSplit ax = quant_axis(ctx, x, 1);
  const std::vector<float> scale = q_scales(ctx, 1, ax.channels, "x_scale");
  const std::vector<int32_t> zp = q_zero_points(ctx, 2, ax.channels, "x_zero_point");
  if (x.dtype() != DType::int8 && x.dtype() != DType::uint8 && x.dtype() != DType::int32)
    ctx.fail("unsupported input element type {}", dtype_name(x.dtype()));
  // Widened to 64 bits so that subtracting a zero point from an int32 input near its limits cannot
  // overflow.
  const std::vector<int64_t> xv = x.to_vector<int64_t>();
  Array y(DType::float32, x.shape());
  float* py = y.mutable_data<float>();
  for (int64_t i = 0; i < x.size(); ++i) {
    const int64_t c = (i / ax.inner) % ax.channels;
    py[i] = static_cast<float>(xv[i] - q_at(zp, c)) * q_at(scale, c);
  }
  set_output(ctx, 0, std::move(y));
}

void dynamic_quantize_linear(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  if (!is_float_dtype(x.dtype())) ctx.fail("unsupported input element type {}", dtype_name(x.dtype()));
  const std::vector<float> xv = x.to_vector<float>();
  // Starting both bounds at 0 keeps zero inside the range even when all values have one sign:
  // inputs from 2 to 5.1 use the range 0 to 5.1.
  float lo = 0.0f, hi = 0.0f;
  for (float v : xv) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const float scale = (hi - lo) / 255.0f;
  // The zero point is where 0.0 lands: a range of -1 to 4.1 gives scale 0.02 and zero point 50, so
  // -1 maps to 0 and 4.1 to 255.
  const uint8_t zp = saturate_round<uint8_t>(0.0f - lo / scale);
  Array y(DType::uint8, x.shape());
  uint8_t* py = y.mutable_data<uint8_t>();
  for (size_t i = 0; i < xv.size(); ++i)
    py[i] = saturate_round<uint8_t>(std::nearbyint(xv[i] / scale) + static_cast<float>(zp));
  set_output(ctx, 0, std::move(y));
  set_output(ctx, 1, Array::scalar(scale));
  set_output(ctx, 2, Array::scalar(zp));
}

}  // namespace vexa::session::nn
