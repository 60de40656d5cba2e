// The layers the Darknet and Caffe loaders bring: uxReorg (Darknet's reorg), uxActivation (an
// activation named by its `type`) and uxLRN (LRN within each channel, on the kernel library).
#include "evaluator/broadcast.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;
using session::kPool;

namespace {

// The stride of a uxReorg node and its check against [N, C, H, W]: C a multiple of s^2, H and
// W multiples of s (unknown extents pass).
int64_t reorg_stride(IRGraph& ir, const onnx::NodeProto& node, const DimList& shape) {
  const int64_t s = ir.get_attr_int(node, "stride");
  if (shape.size() != 4) fail("{}: the input of shape {} is not 4-D", node_what(node), dims_str(shape));
  if (s < 1) fail("{}: stride {} is below 1 for the input of shape {}", node_what(node), s, dims_str(shape));
  const auto divides = [&](size_t d, int64_t by) { return !shape[d].has_value() || shape[d].value() % by == 0; };
  if (!divides(1, s * s) || !divides(2, s) || !divides(3, s))
    fail("{}: the input of shape {} does not split by stride {} (channels by {}, height and width by {})",
         node_what(node), dims_str(shape), s, s * s, s);
  return s;
}

Dim times(const Dim& d, int64_t k) { return d.has_value() ? Dim(d.value() * k) : Dim(std::nullopt); }
Dim over(const Dim& d, int64_t k) { return d.has_value() ? Dim(d.value() / k) : Dim(std::nullopt); }

// A scalar constant of a's own numeric type (x + 3 keeps an integer x integral).
Array same_type(double v, const Array& a) { return Array::scalar(v).astype(a.dtype()); }

}  // namespace

// ---- uxReorg ---------------------------------------------------------------------------

ShapeInferResult reorg_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& x = shape_at(node, in_shapes, 0);
  const int64_t s = reorg_stride(ir, node, x);
  return {{{x[0], times(x[1], s * s), over(x[2], s), over(x[3], s)}}, {in_dtypes.at(0)}};
}

// Darknet's order: x read as [N, C / s^2, H, s, W, s], transposed by [0, 3, 5, 1, 2, 4], read
// as [N, C s^2, H / s, W / s].
std::vector<Array> reorg_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>&, const QuantTab*) {
  const Array& x = input_at(node, inputs, 0);
  const int64_t s = reorg_stride(ir, node, to_dims(x.shape()));
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  const Array t = transpose(x.reshape({n, c / (s * s), h, s, w, s}), {0, 3, 5, 1, 2, 4}, kPool);
  return {t.reshape({n, c * s * s, h / s, w / s})};
}

// ---- uxActivation ----------------------------------------------------------------------

// "HardSwishHK": x * min(max(x + 3, 0), 6) * 0.16667, in that order (0.16667, not 1/6). Any
// other kind passes its inputs through.
std::vector<Array> activation_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                    OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::string type = ir.get_attr_str(node, "type");
  const Array& x = input_at(node, inputs, 0);
  if (type != "HardSwishHK") return inputs;
  if (!in_mask(kNumericTypes, x.dtype()))
    fail("{}: HardSwishHK of element type {} is not supported", node_what(node), dtype_name(x.dtype()));
  return naming_node(node, [&]() -> std::vector<Array> {
    const Array s = add(x, same_type(3, x), kPool);
    const Array clamped = minimum(maximum(s, same_type(0, s), kPool), same_type(6, s), kPool);
    const Array p = multiply(x, clamped, kPool);
    return {multiply(p, number_like(0.16667, p), kPool)};
  });
}

// ---- uxLRN -----------------------------------------------------------------------------

// The kernel library's LRN of [N, C, H, W] within each channel plane. The bridge narrows the
// sizes to int32, refusing what does not fit (the float parameters are float32 attributes
// already), and a refusal of the library (a non-zero status) is an error naming the node.
std::vector<Array> uxlrn_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>&, const QuantTab*) {
  const double alpha = ir.get_attr_float(node, "alpha");
  const double beta = ir.get_attr_float(node, "beta");
  const double bias = ir.get_attr_float(node, "bias");
  const int64_t size = ir.get_attr_int(node, "size");
  const Array& x = input_at(node, inputs, 0);
  if (x.ndim() != 4) fail("{}: the input of shape {} is not 4-D", node_what(node), shape_str(x.shape()));
  return naming_node(node, [&]() -> std::vector<Array> {
    return {nativeops2::uxLRN(x, x.dim(3), x.dim(2), x.dim(1), x.dim(0), alpha, beta, bias, size)};
  });
}

}  // namespace vexa::kernels
