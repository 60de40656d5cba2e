/*
 * Applies the number formats of quantisation records to tensors during a simulated run. One
 * function rounds or quantises a float tensor and returns it as float, another turns stored
 * integer codes back into floats, and a third passes layer inputs through unless their record asks
 * for symmetric re-quantisation at the session's first node, which it refuses with an error. The
 * functions share no state; what they do is decided by the record passed in.
 */
#include "vexa/simulator/fake_quant_seam.h"

#include <fmt/format.h>

#include "platform/session/ir/ir_session.h"
#include "support/error.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/qmath/dtypes.h"
#include "vexa/qmath/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::interim {

namespace {

// Scale or zero point as float32, shaped to broadcast against `tensor` along `axis`.
Array channel_param(const std::vector<double>& values, const Array& tensor, int64_t axis,
                    std::string_view tensor_name) {
  // A single value becomes a scalar that broadcasts to any shape. Several values need an axis of
  // exactly that length: 3 scales for a tensor of shape {1, 3, 8, 8} on axis 1 become {1, 3, 1,
  // 1}.
  std::vector<float> f(values.begin(), values.end());
  if (f.size() == 1) return Array::from_vector(f, Shape{});
  if (tensor.ndim() <= axis || tensor.shape()[static_cast<size_t>(axis)] != static_cast<int64_t>(f.size()))
    fail("quant_tab['{}'] has {} channels, which axis {} of the tensor of shape {} does not hold", tensor_name,
         f.size(), axis, shape_str(tensor.shape()));
  Shape shape(static_cast<size_t>(tensor.ndim()), 1);
  shape[static_cast<size_t>(axis)] = static_cast<int64_t>(f.size());
  return Array::from_vector(f, shape);
}

}  // namespace

Array fake_tensor(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node, const IRGraph* /*ir*/,
                  bool /*can_dump*/) {
  if (!par) return tensor;
  const std::string name = find_text(*par, qkey::name).value_or("");
  const std::string dtype = get_dtype(std::string_view(get_text(*par, qkey::dtype, name)));
  const Array x = tensor.dtype() == DType::float32 ? tensor : tensor.astype(DType::float32);
  if (dtype == "float16") return nativeops2::fake_fp16(x);
  if (dtype == "bfloat16") return nativeops2::fake_bfp16(x);
  if (dtype == "tfloat32") return nativeops2::fake_tfp32(x);
  // Dtypes with no rounding or quantisation here return the input itself, not the float32 copy, so
  // its dtype is kept.
  if (!is_quant_dtype(dtype)) return tensor;
  // An incomplete record is tolerated: the tensor goes on unquantised with a warning, and the
  // reads below can count on both lists being present and filled.
  if (!has_key(*par, qkey::scale) || !has_key(*par, qkey::zero_point) || is_empty_list(*par, qkey::scale) ||
      is_empty_list(*par, qkey::zero_point)) {
    VEXALog::w(fmt::format("'{}' (dtype={}) missing scale/zero_point in quant_tab!", name, dtype));
    return tensor;
  }
  const std::vector<double> scale = get_reals(*par, qkey::scale, name);
  const std::vector<int64_t> zp_int = get_ints(*par, qkey::zero_point, name);
  const std::vector<double> zp(zp_int.begin(), zp_int.end());
  // Without a node the tensor is taken as an activation, with channels on axis 1. With one it is a
  // weight, whose channels lie on axis 0, except for ConvTranspose, where they lie on axis 1.
  const int64_t axis = node == nullptr ? 1 : node->op_type() == "ConvTranspose" ? 1 : 0;
  const auto [d_min, d_max] = get_dtype_min_max(dtype);
  return nativeops2::fake(x, channel_param(scale, x, axis, name), channel_param(zp, x, axis, name), d_min, d_max);
}

Array simu_symmetric(const Array& q_tensor, const IRGraph& /*ir*/, const QuantRecord* par, const Session& sess) {
  if (!par || !text_is(*par, qkey::qmode, qval::symmetric)) return q_tensor;
  const std::optional<std::string> op = find_text(*par, qkey::qmode_op_name);
  // The request counts only for the node the record names; for other sessions the tensor passes
  // through unchanged.
  if (!op || *op != sess.get_node0_name()) return q_tensor;
  fail("symmetric re-quantisation of the inputs of '{}' needs the quantisation arithmetic, which is not built yet",
       *op);
}

Array dequant_tensor(const Array& q_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                     std::string_view ori_dtype) {
  if (d_dtype != "float16" && d_dtype != "float32") fail(logged, "Not support d_dtype = {}!", d_dtype);
  const std::string dtype = get_text(s_par, qkey::dtype);
  if (dtype != "int8" && dtype != "int16") fail(logged, "Not support s_par['dtype'] = {}!", dtype);
  const std::vector<double> scale = get_reals(s_par, qkey::scale);
  const std::vector<int64_t> zp = get_ints(s_par, qkey::zero_point);
  if (scale.empty() || zp.empty()) fail("quant_tab record of dtype {} has no scale or zero_point", dtype);
  std::vector<double> v = q_tensor.to_vector<double>();
  Array out(DType::float32, q_tensor.shape());
  std::span<float> o = out.mutable_values<float>();
  // The longer list sets the channel count, so a single zero point can serve many scales, or the
  // reverse.
  const int64_t channels = static_cast<int64_t>(std::max(scale.size(), zp.size()));
  // Elements per channel, the product of the dimensions after axis 1. For shape {2, 3, 2, 2} it is
  // 4: element 5 is in channel 5 / 4 = 1, and element 12, the start of the second batch, wraps to
  // 3 % 3 = 0.
  const int64_t inner =
      channels > 1 && q_tensor.ndim() > 1 ? shape_size(Shape(q_tensor.shape().begin() + 2, q_tensor.shape().end())) : 1;
  for (size_t i = 0; i < v.size(); ++i) {
    double x = v[i];
    // Shifts unsigned codes by 128 to match an int8 zero point: 0 becomes -128 and 200 becomes 72.
    if (ori_dtype == "uint8") x = static_cast<double>(static_cast<int8_t>(static_cast<int32_t>(x) - 128));
    const size_t c = channels > 1 ? static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels) : 0;
    // Clamping the index lets a one-element list answer for each channel.
    const float s = static_cast<float>(scale[std::min(c, scale.size() - 1)]);
    const float z = static_cast<float>(zp[std::min(c, zp.size() - 1)]);
    o[i] = (static_cast<float>(x) - z) * s;
  }
  // The arithmetic is done in float32 and narrowed once at the end, so float16 rounding happens
  // only in the result.
  return d_dtype == "float32" ? out : out.astype(DType::float16);
}

}  // namespace vexa::interim
