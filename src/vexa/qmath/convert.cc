// Conversion of tensors between real values and the stored forms a board expects.
#include <cmath>
#include <optional>

#include "support/array_math.h"
#include "support/scalar_ops.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

using qmath_detail::dequantise_array;
using qmath_detail::f32_values;
using qmath_detail::quantise_array;

// The codes q in `out_type`; a NaN (it has no integer code) becomes the zero point.
Array store_codes(const Array& q, const Array& zp, DType out_type) {
  Array filled = Array::uninitialized(q.dtype(), q.shape());
  visit_dtype<type_bit(DType::float32) | type_bit(DType::float64)>(q.dtype(), [&]<class T>() {
    const Array z = zp.astype(q.dtype());
    broadcast_binary(q.data<T>(), q.shape(), z.data<T>(), z.shape(), filled.mutable_data<T>(), q.shape(),
                     [](T v, T zv) { return std::isnan(v) ? zv : v; });
  });
  return filled.astype(out_type);
}

// quant_tensor's integer codes for one scale and zero point, resolved from the record: the
// array path's steps per element in float32 (x / scale rounded half to even, plus the zero
// point, clipped; a NaN becomes the zero point). None where the array path is taken.
struct QuantScalar {
  float scale, zero_point, lo, hi;
  DType out;
};

std::optional<QuantScalar> quant_scalar(const QuantRecord& par, std::string_view d_dtype) {
  const bool is_signed = d_dtype == "int8" || d_dtype == "int16";
  const bool is_unsigned = d_dtype == "uint8" || d_dtype == "uint16";
  if (!is_signed && !is_unsigned) return std::nullopt;
  const std::optional<double> scale = find_single_number(par, qkey::scale),
                              zp = find_single_number(par, qkey::zero_point);
  const Value* s_dtype = find_key(par, qkey::dtype);
  if (!scale || !zp || !s_dtype || !s_dtype->is_text() ||
      s_dtype->as_text() != (is_signed ? d_dtype : d_dtype.substr(1)))
    return std::nullopt;
  const auto [d_min, d_max] = get_dtype_min_max(d_dtype);
  const auto zp_f = static_cast<float>(*zp);
  const float raised = is_unsigned ? zp_f + (d_dtype == "uint8" ? 128.0f : 32768.0f) : zp_f;
  return QuantScalar{static_cast<float>(*scale), raised, cast_value<float>(static_cast<double>(d_min)),
                     cast_value<float>(static_cast<double>(d_max)), dtype_from_name(d_dtype)};
}

Array quant_scalar_codes(const Array& x, const QuantScalar& p) {
  Array out = Array::uninitialized(p.out, x.shape());
  const float* px = x.data<float>();
  visit_dtype<type_bit(DType::int8) | type_bit(DType::int16) | type_bit(DType::uint8) | type_bit(DType::uint16)>(
      p.out, [&]<class D>() {
        D* po = out.mutable_data<D>();
        for (int64_t i = 0; i < x.size(); ++i) {
          const float q = clip_value(round_half_even(px[i] / p.scale) + p.zero_point, p.lo, p.hi);
          po[i] = cast_value<D>(std::isnan(q) ? p.zero_point : q);
        }
      });
  return out;
}

}  // namespace

Array quant_tensor(const Array& f_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                   const std::optional<std::string>& /*d_layout*/) {
  // A float32 tensor of rank 1 or more keeps its shape through the array path's broadcasts.
  if (f_tensor.dtype() == DType::float32 && f_tensor.ndim() >= 1)
    if (const std::optional<QuantScalar> p = quant_scalar(s_par, d_dtype)) return quant_scalar_codes(f_tensor, *p);
  if (d_dtype == "float16" || d_dtype == "float32") {
    // The record is read as for codes (its errors the same), its values not needed.
    (void)get_reals(s_par, qkey::scale);
    (void)get_reals(s_par, qkey::zero_point);
    (void)get_text(s_par, qkey::dtype);
    return f_tensor.astype(d_dtype == "float16" ? DType::float16 : DType::float32);
  }
  const Array scale = f32_values(get_reals(s_par, qkey::scale));
  Array zp = f32_values(get_reals(s_par, qkey::zero_point));
  const std::string& s_dtype = get_text(s_par, qkey::dtype);
  const bool is_signed = d_dtype == "int8" || d_dtype == "int16";
  const bool is_unsigned = d_dtype == "uint8" || d_dtype == "uint16";
  if (is_signed || is_unsigned) {
    if (s_dtype != (is_signed ? d_dtype : d_dtype.substr(1)))
      fail(logged, "Convert {} to {} is not support!", s_dtype, d_dtype);
    const auto [d_min, d_max] = get_dtype_min_max(d_dtype);
    if (is_unsigned)  // the signed codes raised by 128 or 32768
      for (float& z : zp.mutable_values<float>()) z += d_dtype == "uint8" ? 128.0f : 32768.0f;
    const Array q = quantise_array(f_tensor, scale, zp, static_cast<double>(d_min), static_cast<double>(d_max));
    return store_codes(q, zp, dtype_from_name(d_dtype));
  }
  fail(logged, "Not support d_dtype = {}!", d_dtype);
}

Array dequant_tensor(const Array& q_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                     std::string_view ori_dtype) {
  const Array scale = f32_values(get_reals(s_par, qkey::scale));
  const Array zp = f32_values(get_reals(s_par, qkey::zero_point));
  if (d_dtype != "float16" && d_dtype != "float32") fail(logged, "Not support d_dtype = {}!", d_dtype);
  const std::string& s_dtype = get_text(s_par, qkey::dtype);
  if (s_dtype != "int8" && s_dtype != "int16") fail(logged, "Not support s_par['dtype'] = {}!", s_dtype);
  Array q = q_tensor;
  if (ori_dtype == "uint8")  // the int8 codes raised by 128: widen, take 128 off, narrow
    q = subtract(q_tensor.astype(DType::int32), Array::scalar(int32_t{128})).astype(DType::int8);
  // 8- and 16-bit codes compute in float32 (the parameters' type), wider ones as numpy
  // promotes them; the result is cast once at the end.
  return dequantise_array(q, scale, zp).astype(d_dtype == "float16" ? DType::float16 : DType::float32);
}

}  // namespace vexa
