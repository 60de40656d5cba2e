/*
 * Builds float32 arrays from lists of doubles and composes element-wise steps that turn real
 * values into codes and back, the second undoing the first up to rounding and clipping.
 */
#include "support/array_math.h"
#include "vexa/qmath/internal.h"

namespace vexa::qmath_detail {

Array f32_values(const std::vector<double>& v, double a) {
  Array out(DType::float32, {static_cast<int64_t>(v.size())});
  float* p = out.mutable_data<float>();
  for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<float>(v[i]);
  if (a != 1.0)
    for (size_t i = 0; i < v.size(); ++i) p[i] *= static_cast<float>(a);  // float32 x a, as numpy does
  return out;
}

// Rounding precedes the zero point: with scale 0.5 and zero point 3, 1.25 becomes 2.5, rounds to 2
// and gives 5.
Array quantise_array(const Array& x, const Array& scale, const Array& zp, double lo, double hi) {
  return clip(add(round_half_even(divide(x, scale)), zp), lo, hi);
}

Array dequantise_array(const Array& q, const Array& scale, const Array& zp) { return multiply(subtract(q, zp), scale); }

}  // namespace vexa::qmath_detail
