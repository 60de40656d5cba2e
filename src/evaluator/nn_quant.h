// Helpers of the quantized kernels: scales and zero points, rounding with saturation.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "evaluator/kernel.h"

namespace vexa::session::nn {

// Scales of input i: one value (per tensor) or `channels` values (per channel); positive
// and finite not required (the formula is applied as given).
std::vector<float> q_scales(const KernelContext& ctx, size_t i, int64_t channels, std::string_view what);
// Zero points of input i as int32: one value or `channels` values; {0} when absent.
std::vector<int32_t> q_zero_points(const KernelContext& ctx, size_t i, int64_t channels, std::string_view what);

// Value i of a per-tensor (size 1) or per-channel parameter list.
template <class T>
inline T q_at(const std::vector<T>& v, int64_t i) {
  return v.size() == 1 ? v[0] : v[static_cast<size_t>(i)];
}

// round-half-to-even(v) saturated to the range of Q; NaN gives zero.
template <class Q>
inline Q saturate_round(float v) {
  if (std::isnan(v)) return Q(0);
  const float r = std::nearbyint(v);
  if (r <= static_cast<float>(std::numeric_limits<Q>::lowest())) return std::numeric_limits<Q>::lowest();
  if (r >= static_cast<float>(std::numeric_limits<Q>::max())) return std::numeric_limits<Q>::max();
  return static_cast<Q>(r);
}

// The element types of 8-bit quantized data.
inline constexpr TypeMask kQ8Types = type_bit(DType::uint8) | type_bit(DType::int8);

// Elements of an 8-bit quantized array widened to int32 with `zp` subtracted per channel
// along the axis of stride `inner` and `channels` entries (zp of size 1: per tensor).
std::vector<int32_t> q8_centered(const KernelContext& ctx, const Array& a, const std::vector<int32_t>& zp,
                                 int64_t channels, int64_t inner);
// The same as int16 (every 8-bit value less an 8-bit zero point fits); none when a zero
// point lies outside the 8-bit ranges.
std::optional<std::vector<int16_t>> q8_centered16(const KernelContext& ctx, const Array& a,
                                                  const std::vector<int32_t>& zp, int64_t channels, int64_t inner);

}  // namespace vexa::session::nn
