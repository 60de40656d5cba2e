// Fake quantisation of a tensor for the host simulation, and the symmetric simulation of
// a matrix-product input.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "support/npy.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/qmath/broadcast.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

using qmath_detail::broadcast_shape;
using qmath_detail::for_each_broadcast;

bool dump_requested() {
  const char* v = std::getenv("DUMP_Q");
  return v && std::string_view(v) == "1";
}

void dump(const std::optional<std::string>& path, const Array& a) {
  if (path) save_npy(*path, a);
}

Array f32_list(const QuantRecord& par, std::string_view key, double a = 1.0) {
  const std::vector<double> v = get_reals(par, key);
  Array out(DType::float32, {static_cast<int64_t>(v.size())});
  float* p = out.mutable_data<float>();
  for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<float>(v[i]);
  if (a != 1.0)
    for (size_t i = 0; i < v.size(); ++i) p[i] *= static_cast<float>(a);  // float32 x a, as numpy does
  return out;
}

// The tensor as float32 (the array itself when it is float32 already).
Array as_f32(const Array& t) { return t.dtype() == DType::float32 ? t : t.astype(DType::float32); }

// x ~ clip(rint(x / s) + z, lo, hi) in float32; the kernel library does the same steps.
inline float quantise(float x, float s, float z, float lo, float hi) {
  float q = std::nearbyint(x / s) + z;
  return q < lo ? lo : (q > hi ? hi : q);  // NaN passes, as numpy's clip
}

// The code array in the record's integer type (int4 codes are stored as int8). Codes
// saturate at the type's limits: the float32 top of int32 is 2^31, one above its last code.
Array codes_as(const Array& q, std::string_view dtype, int64_t d_min, int64_t d_max) {
  const DType d = dtype == "int4" ? DType::int8 : dtype_from_name(dtype);
  Array out(d, q.shape());
  const float* pq = q.data<float>();
  visit_dtype(d, [&]<class T>() {
    if constexpr (std::is_integral_v<T>) {
      T* po = out.mutable_data<T>();
      for (int64_t i = 0; i < q.size(); ++i) {
        const double v = pq[i];
        po[i] = std::isnan(v) ? T(0) : static_cast<T>(std::clamp(v, double(d_min), double(d_max)));
      }
    }
  });
  return out;
}

// (q - zp) * scale in float32, broadcast.
Array dequantise(const Array& q, const Array& scale, const Array& zp) {
  const Shape out = broadcast_shape({&q.shape(), &zp.shape(), &scale.shape()});
  Array r = Array::uninitialized(DType::float32, out);
  const float *pq = q.data<float>(), *pz = zp.data<float>(), *ps = scale.data<float>();
  float* pr = r.mutable_data<float>();
  for_each_broadcast<3>(out, {&q.shape(), &zp.shape(), &scale.shape()},
                        [&](int64_t i, const std::array<int64_t, 3>& o) { pr[i] = (pq[o[0]] - pz[o[1]]) * ps[o[2]]; });
  return r;
}

Array fake_codes(const Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max) {
  const Array x = as_f32(tensor);
  const Shape out = broadcast_shape({&x.shape(), &scale.shape(), &zp.shape()});
  Array q = Array::uninitialized(DType::float32, out);
  const float lo = static_cast<float>(d_min), hi = static_cast<float>(d_max);
  const float *px = x.data<float>(), *ps = scale.data<float>(), *pz = zp.data<float>();
  float* pq = q.mutable_data<float>();
  for_each_broadcast<3>(
      out, {&x.shape(), &scale.shape(), &zp.shape()},
      [&](int64_t i, const std::array<int64_t, 3>& o) { pq[i] = quantise(px[o[0]], ps[o[1]], pz[o[2]], lo, hi); });
  return q;
}

// Input mean/std folded in: per channel (third axis from the end) rint(x * M / 2^S) + O,
// rounded again and clipped.
Array fuse_mean_std_codes(const Array& tensor, const QuantRecord& par, int64_t d_min, int64_t d_max) {
  const std::vector<double> m = get_reals(par, qkey::qmode_multipliers), o = get_reals(par, qkey::qmode_offsets);
  const std::vector<int64_t> s = get_ints(par, qkey::qmode_shifts);
  if (m.size() != s.size() || m.size() != o.size())
    fail("quant_tab['{}'] has {} multipliers, {} shifts and {} offsets", record_label(par), m.size(), s.size(),
         o.size());
  Shape shape_(tensor.ndim() > 3 ? static_cast<size_t>(tensor.ndim() - 3) : 0, 1);
  shape_.insert(shape_.end(), {static_cast<int64_t>(m.size()), 1, 1});
  const Shape out = broadcast_shape({&tensor.shape(), &shape_});
  // p = tensor x multiplier: single precision for float32, 16-bit floats and small integers.
  const DType t = tensor.dtype();
  const bool single = t == DType::float32 || t == DType::float16 || t == DType::bfloat16 || t == DType::int8 ||
                      t == DType::uint8 || t == DType::int16 || t == DType::uint16 || t == DType::bool_ ||
                      t == DType::int4 || t == DType::uint4;
  const std::vector<double> x = tensor.to_vector<double>();
  Array q = Array::uninitialized(DType::float32, out);
  float* pq = q.mutable_data<float>();
  const float lo = static_cast<float>(d_min), hi = static_cast<float>(d_max);
  for_each_broadcast<2>(out, {&tensor.shape(), &shape_}, [&](int64_t i, const std::array<int64_t, 2>& k) {
    const auto c = static_cast<size_t>(k[1]);
    const double p = single ? static_cast<double>(static_cast<float>(x[k[0]]) * static_cast<float>(m[c]))
                            : x[k[0]] * static_cast<double>(static_cast<float>(m[c]));
    // 2^S formed exactly, also for the shift -1 of a factor just below 2^15.
    const auto r = static_cast<float>(std::nearbyint(p / std::ldexp(1.0, static_cast<int>(s[c]))));
    const float v = std::nearbyint(r + static_cast<float>(o[c]));
    pq[i] = v < lo ? lo : (v > hi ? hi : v);
  });
  return q;
}

}  // namespace

std::string _get_dump_q_path(std::string_view name) {
  namespace fs = std::filesystem;
  fs::create_directories("dump_q/simulator");
  return "dump_q/simulator/" + file_name(name) + ".npy";
}

std::optional<Array> fake_tensor(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node,
                                 const IRGraph* ir, double a, bool can_dump) {
  std::optional<std::string> name;
  if (par && !par->empty() && has_key(*par, qkey::name)) name = get_text(*par, qkey::name);
  std::optional<std::string> dump_path;
  if (can_dump && dump_requested() && name && !name->empty()) dump_path = _get_dump_q_path(*name);
  if (!par) return tensor;
  const std::string shown = name ? *name : "None";

  if (text_is(*par, qkey::qmode, qval::use_mean_std)) {
    auto first = [&](std::string_view key) {
      const std::vector<double> v = get_reals(*par, key);
      if (v.empty()) fail("quant_tab['{}']['{}'] is empty", shown, key);
      return cast_value<int32_t>(v[0]);  // truncated toward zero
    };
    const int32_t mean = first(qkey::qmode_mean);
    const int32_t std = first(qkey::qmode_std);
    dump(dump_path, tensor);
    Array out = Array::uninitialized(DType::float32, tensor.shape());
    float* po = out.mutable_data<float>();
    visit_dtype(tensor.dtype(), [&]<class T>() {
      const T* p = tensor.data<T>();
      for (int64_t i = 0; i < tensor.size(); ++i) {
        // int32 difference (wrapping as numpy's), divided in double.
        const auto d =
            static_cast<int32_t>(static_cast<uint32_t>(cast_value<int32_t>(p[i])) - static_cast<uint32_t>(mean));
        po[i] = static_cast<float>(static_cast<double>(d) / static_cast<double>(std));
      }
    });
    return out;
  }

  const std::string dtype =
      has_key(*par, qkey::qmode_dtype) ? get_text(*par, qkey::qmode_dtype) : get_text(*par, qkey::dtype);
  if (dtype == "float32") {
    dump(dump_path, tensor);
    return tensor.astype(DType::float32);
  }
  if (dtype == "float16" || dtype == "bfloat16" || dtype == "tfloat32") {
    const Array r = dtype == "float16"    ? nativeops2::fake_fp16(tensor)
                    : dtype == "bfloat16" ? nativeops2::fake_bfp16(tensor)
                                          : nativeops2::fake_tfp32(tensor);
    dump(dump_path, r);
    if (dtype == "float16" && tensor.size() > 0) {
      // numpy's min and max: NaN wins, so a tensor holding a NaN gives no warning.
      const std::vector<double> v = tensor.to_vector<double>();
      double lo = v[0], hi = v[0];
      for (double x : v) {
        if (std::isnan(lo) || std::isnan(x)) {
          lo = hi = std::nan("");
          break;
        }
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      auto num = [&](double v) {
        return tensor.dtype() == DType::float32 ? float32_repr(static_cast<float>(v)) : float_repr(v);
      };
      if (std::isinf(lo) || std::isinf(hi))
        VEXALog::w(fmt::format("The range [{}, {}] of '{}' is out of the float16!", num(lo), num(hi), shown));
    }
    return r;
  }
  if (!is_quant_dtype(dtype)) return std::nullopt;

  if (is_empty_list(*par, qkey::scale) || is_empty_list(*par, qkey::zero_point)) {
    VEXALog::w(fmt::format("'{}' (dtype={}) missing scale/zero_point in quant_tab!", shown, dtype));
    return tensor;
  }
  const bool via_qmode = has_key(*par, qkey::qmode_dtype);
  const Array scale = f32_list(*par, via_qmode ? qkey::qmode_scale : qkey::scale, a);
  const Array zp = f32_list(*par, via_qmode ? qkey::qmode_zero_point : qkey::zero_point);
  const ScaleZpLayout laid = _adjust_scale_zp(scale, zp, *par, shown, &tensor, node, ir);
  const auto [d_min, d_max] = get_dtype_min_max(dtype);
  const bool fuse = text_is(*par, qkey::qmode, qval::fuse_mean_std);

  if (laid.use_nativeops && !dump_path && !fuse) {
    Array zp_b = laid.zp;
    if (zp_b.shape() != laid.scale.shape()) {  // zp broadcast to the scale's shape
      const Shape to = broadcast_shape({&laid.scale.shape(), &laid.zp.shape()});
      if (to != laid.scale.shape())
        fail("operands could not be broadcast together with remapped shapes: zero point {} to scale {}",
             shape_str(laid.zp.shape()), shape_str(laid.scale.shape()));
      zp_b = Array::uninitialized(DType::float32, to);
      float* dst = zp_b.mutable_data<float>();
      const float* src = laid.zp.data<float>();
      for_each_broadcast<1>(to, {&laid.zp.shape()},
                            [&](int64_t i, const std::array<int64_t, 1>& o) { dst[i] = src[o[0]]; });
    }
    return nativeops2::fake(as_f32(tensor), laid.scale, zp_b, d_min, d_max);
  }
  const Array q =
      fuse ? fuse_mean_std_codes(tensor, *par, d_min, d_max) : fake_codes(tensor, laid.scale, laid.zp, d_min, d_max);
  if (dump_path) dump(dump_path, codes_as(q, dtype, d_min, d_max));
  return dequantise(q, laid.scale, laid.zp);
}

Array simu_symmetric(const Array& q_tensor, const IRGraph& ir, const QuantRecord* par,
                     const std::function<std::string()>& node0_name) {
  if (!par || par->empty() || !text_is(*par, qkey::qmode, qval::symmetric)) return q_tensor;
  const std::string node0 = node0_name();
  if (node0 != get_text(*par, qkey::qmode_op_name)) return q_tensor;
  // A private copy, nested conversion entries included: the record never sees "sym" values.
  QuantRecord par_new = *par;
  set_text(par_new, qkey::qtype, qval::sym);
  cal_scale_zp(ir, par_new);
  std::optional<Array> r = fake_tensor(q_tensor, &par_new);
  if (!r) fail("The record of '{}' has no format to simulate", record_label(par_new));
  return *r;
}

}  // namespace vexa
