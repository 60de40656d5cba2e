// The normalisations of the system's own operator types uxMeanVarianceNormalization,
// uxLayerNorm and uxRMSNorm: numpy's arithmetic in the element type of the data (the means
// summed in double), the layer and RMS forms on the evaluator's layer normalisation.
#include "evaluator/broadcast.h"
#include "evaluator/layer_norm.h"
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;
using session::kPool;

namespace {

// y * weight + bias: the product first, then the sum, numpy's broadcasting.
Array affine(const Array& y, const Array& weight, const Array& bias) {
  return add(multiply(y, weight, kPool), bias, kPool);
}

}  // namespace

// Mean and variance over `axes` in two passes: E[x], then E[(x - E[x])^2], which keeps the
// variance's digits where the mean is large against the deviation (E[x^2] - E[x]^2 loses them
// to the difference of two large means). An empty `axes` reduces over no axis, so each
// element is its own mean.
std::vector<Array> uxMeanVarianceNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                            OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::vector<int64_t> axes = ir.get_attr_ints(node, "axes");
  const double eps = ir.get_attr_float(node, "eps");
  const bool elementwise_affine = ir.get_attr_int(node, "elementwise_affine") != 0;
  const Array x = as_float(input_at(node, inputs, 0));
  return naming_node(node, [&]() -> std::vector<Array> {
    const auto mean = [&](const Array& a) { return axes.empty() ? a : reduce(a, ReduceOp::mean, axes, true, kPool); };
    const Array centred = subtract(x, mean(x), kPool);
    const Array var = mean(multiply(centred, centred, kPool));
    const Array std = sqrt(add(var, number_like(eps, var), kPool), kPool);
    Array y = divide(centred, std, kPool);
    if (elementwise_affine) {
      const Array& weight = input_at(node, inputs, 1);
      y = affine(y, weight, input_at(node, inputs, 2));
    }
    return {y};
  });
}

// Layer normalisation over the trailing `normalized_shape` (the biased variance, eps inside
// the root), then the scale and the shift of inputs 1 and 2 when `elementwise_affine` is set.
std::vector<Array> uxlayernorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>&, const QuantTab*) {
  const std::vector<int64_t> normalized_shape = ir.get_attr_ints(node, "normalized_shape");
  const bool elementwise_affine = ir.get_attr_int(node, "elementwise_affine") != 0;
  const double eps = ir.get_attr_float(node, "eps");
  const Array& x = input_at(node, inputs, 0);
  const int64_t rank = x.ndim(), k = static_cast<int64_t>(normalized_shape.size());
  if (k == 0) fail("{}: normalized_shape is empty; at least one dimension is normalised", node_what(node));
  if (k > rank || !std::equal(normalized_shape.begin(), normalized_shape.end(), x.shape().end() - k))
    fail("{}: the input of shape {} does not end in normalized_shape {}", node_what(node), shape_str(x.shape()),
         normalized_shape);
  const Array* weight = elementwise_affine ? &input_at(node, inputs, 1) : nullptr;
  const Array* bias = elementwise_affine ? &input_at(node, inputs, 2) : nullptr;
  const int64_t axis = rank - k;
  session::LayerNormOptions o{.eps = eps, .float_stash = x.dtype() != DType::float64};
  return naming_node(node, [&]() -> std::vector<Array> {
    // A scale and a shift of one value per element of the block apply inside the rows.
    const auto per_element = [&](const Array* a) { return a->dtype() == x.dtype() && fits_block(*a, x.shape(), axis); };
    if (weight && per_element(weight) && per_element(bias)) return {session::layer_norm(x, axis, weight, bias, o)};
    Array y = session::layer_norm(x, axis, nullptr, nullptr, o);
    if (weight) y = affine(y, *weight, *bias);
    return {y};
  });
}

// x * (1 / sqrt(mean of x^2 over the last axis + eps)) * weight, the reciprocal first.
std::vector<Array> uxRMSNorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                   OrderedMap<std::string, Array>&, const QuantTab*) {
  const double eps = ir.get_attr_float(node, "eps");
  const Array& x = input_at(node, inputs, 0);
  const Array& weight = input_at(node, inputs, 1);
  if (x.ndim() == 0) fail("{}: a scalar input has no last axis to normalise", node_what(node));
  return naming_node(node, [&]() -> std::vector<Array> {
    const int64_t axis = x.ndim() - 1;
    if (is_float_dtype(x.dtype()) && weight.dtype() == x.dtype() && fits_block(weight, x.shape(), axis)) {
      const session::LayerNormOptions o{.eps = eps, .centre = false, .float_stash = x.dtype() != DType::float64};
      return {session::layer_norm(x, axis, &weight, nullptr, o)};
    }
    const Array xf = as_float(x);
    const Array ms = reduce(multiply(xf, xf, kPool), ReduceOp::mean, {-1}, true, kPool);
    const Array root = sqrt(add(ms, number_like(eps, ms), kPool), kPool);
    const Array recip = divide(number_like(1.0, root), root, kPool);
    return {multiply(multiply(xf, recip, kPool), weight, kPool)};
  });
}

}  // namespace vexa::kernels
