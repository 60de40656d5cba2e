// Conversion of tensors between real values and the stored forms a board expects.
#include <cmath>

#include "vexa/qmath/broadcast.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

using qmath_detail::broadcast_shape;
using qmath_detail::for_each_broadcast;

// The list as the float32 array the arithmetic takes (values rounded to float32).
std::vector<double> params(const QuantRecord& par, std::string_view key) {
  std::vector<double> v = get_reals(par, key);
  for (double& x : v) x = static_cast<float>(x);
  return v;
}

// rint(x / scale) + zp clipped to [lo, hi] and stored as `out_type`; NaN becomes the zero
// point (a NaN has no integer code).
template <class Out>
Array encode(const Array& f, const std::vector<double>& scale, const std::vector<double>& zp, bool wide, double lo,
             double hi, DType out_type) {
  const Shape ps{static_cast<int64_t>(scale.size())};
  const Shape zs{static_cast<int64_t>(zp.size())};
  const Shape out = broadcast_shape({&f.shape(), &ps, &zs});
  Array r = Array::uninitialized(out_type, out);
  Out* pr = r.mutable_data<Out>();
  const std::vector<double> x = f.to_vector<double>();
  for_each_broadcast<3>(out, {&f.shape(), &ps, &zs}, [&](int64_t i, const std::array<int64_t, 3>& o) {
    const double s = scale[o[1]], z = zp[o[2]];
    double q;
    if (wide) {
      q = std::nearbyint(x[o[0]] / s) + z;
    } else {
      q = std::nearbyint(static_cast<float>(x[o[0]]) / static_cast<float>(s)) + static_cast<float>(z);
    }
    if (std::isnan(q)) q = z;
    pr[i] = static_cast<Out>(q < lo ? lo : (q > hi ? hi : q));
  });
  return r;
}

}  // namespace

Array quant_tensor(const Array& f_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                   const std::optional<std::string>& /*d_layout*/) {
  const bool wide = f_tensor.dtype() == DType::float64 || f_tensor.dtype() == DType::int32 ||
                    f_tensor.dtype() == DType::int64 || f_tensor.dtype() == DType::uint32 ||
                    f_tensor.dtype() == DType::uint64;
  const std::vector<double> scale = params(s_par, qkey::scale);
  std::vector<double> zp = params(s_par, qkey::zero_point);
  const std::string& s_dtype = get_text(s_par, qkey::dtype);
  const bool is_signed = d_dtype == "int8" || d_dtype == "int16";
  const bool is_unsigned = d_dtype == "uint8" || d_dtype == "uint16";
  if (is_signed || is_unsigned) {
    if (s_dtype != (is_signed ? d_dtype : d_dtype.substr(1)))
      fail(logged, "Convert {} to {} is not support!", s_dtype, d_dtype);
    const auto [d_min, d_max] = get_dtype_min_max(d_dtype);
    if (is_unsigned)
      for (double& z : zp) z += d_dtype == "uint8" ? 128 : 32768;
    const double lo = static_cast<double>(d_min), hi = static_cast<double>(d_max);
    if (d_dtype == "int8") return encode<int8_t>(f_tensor, scale, zp, wide, lo, hi, DType::int8);
    if (d_dtype == "int16") return encode<int16_t>(f_tensor, scale, zp, wide, lo, hi, DType::int16);
    if (d_dtype == "uint8") return encode<uint8_t>(f_tensor, scale, zp, wide, lo, hi, DType::uint8);
    return encode<uint16_t>(f_tensor, scale, zp, wide, lo, hi, DType::uint16);
  }
  if (d_dtype == "float16") return f_tensor.astype(DType::float16);
  if (d_dtype == "float32") return f_tensor.astype(DType::float32);
  fail(logged, "Not support d_dtype = {}!", d_dtype);
}

Array dequant_tensor(const Array& q_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                     std::string_view ori_dtype) {
  const std::vector<double> scale = params(s_par, qkey::scale), zp = params(s_par, qkey::zero_point);
  if (d_dtype != "float16" && d_dtype != "float32") fail(logged, "Not support d_dtype = {}!", d_dtype);
  const std::string& s_dtype = get_text(s_par, qkey::dtype);
  if (s_dtype != "int8" && s_dtype != "int16") fail(logged, "Not support s_par['dtype'] = {}!", s_dtype);
  Array q = q_tensor;
  if (ori_dtype == "uint8") {  // the int8 codes raised by 128: widen, take 128 off, narrow
    Array w = q_tensor.astype(DType::int32);
    for (int32_t& v : w.mutable_values<int32_t>()) v -= 128;
    q = w.astype(DType::int8);
  }
  // 8- and 16-bit codes compute in float32 (the parameters' type); wider ones in double.
  const DType t = q.dtype();
  const bool single = t == DType::int8 || t == DType::uint8 || t == DType::int16 || t == DType::uint16 ||
                      t == DType::bool_ || t == DType::float16 || t == DType::float32 || t == DType::int4 ||
                      t == DType::uint4 || t == DType::bfloat16;
  const Shape ps{static_cast<int64_t>(scale.size())};
  const Shape zs{static_cast<int64_t>(zp.size())};
  const Shape out = broadcast_shape({&q.shape(), &zs, &ps});
  Array f = Array::uninitialized(single ? DType::float32 : DType::float64, out);
  const std::vector<double> x = q.to_vector<double>();
  for_each_broadcast<3>(out, {&q.shape(), &zs, &ps}, [&](int64_t i, const std::array<int64_t, 3>& o) {
    if (single) {
      f.mutable_data<float>()[i] =
          (static_cast<float>(x[o[0]]) - static_cast<float>(zp[o[1]])) * static_cast<float>(scale[o[2]]);
    } else {
      f.mutable_data<double>()[i] = (x[o[0]] - static_cast<float>(zp[o[1]])) * static_cast<float>(scale[o[2]]);
    }
  });
  return f.astype(d_dtype == "float16" ? DType::float16 : DType::float32);
}

}  // namespace vexa
