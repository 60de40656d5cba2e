// The pass-through shape rule, the opset-13 softmax family and hard swish.
#include <cmath>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

namespace {

const Array& input0(const onnx::NodeProto& node, const std::vector<Array>& inputs) {
  if (inputs.empty()) fail("{}('{}'): no input given", node.op_type(), node.name());
  return inputs[0];
}

// f on the values of x in their compute type (half precision in float32, rounded back),
// giving an array of x's element type and shape.
template <class F>
Array map_float(const onnx::NodeProto& node, const Array& x, F f) {
  const std::string what = fmt::format("{}('{}')", node.op_type(), node.name());
  return visit_dtype<kFloatCompute>(
      x.dtype(),
      [&]<class T>() { return f.template operator()<T>(x.astype(compute_dtype(x.dtype()))).astype(x.dtype()); }, what);
}

// Softmax or log-softmax along `axis`: every lane of the axis shifted by its maximum.
Array softmax_along(IRGraph& ir, const onnx::NodeProto& node, const Array& x, bool log) {
  const int64_t rank = x.ndim();
  int64_t axis = ir.get_attr_int(node, "axis");
  if (axis < -rank || axis >= rank)
    fail("{}('{}'): axis {} is out of bounds for an input of rank {}", node.op_type(), node.name(), axis, rank);
  if (axis < 0) axis += rank;
  int64_t outer = 1, n = x.dim(axis), inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= x.dim(d);
  for (int64_t d = axis + 1; d < rank; ++d) inner *= x.dim(d);
  if (n == 0 && outer * inner > 0) fail("{}('{}'): the axis {} has no elements", node.op_type(), node.name(), axis);
  return map_float(node, x, [&]<class T>(const Array& xs) {
    Array out(xs.dtype(), xs.shape());
    const T* in = xs.data<T>();
    T* o = out.mutable_data<T>();
    for (int64_t a = 0; a < outer; ++a)
      for (int64_t b = 0; b < inner; ++b) {
        const int64_t base = a * n * inner + b;
        T m = in[base];
        for (int64_t k = 1; k < n; ++k) m = std::max(m, in[base + k * inner]);
        T s = 0;
        for (int64_t k = 0; k < n; ++k) {
          const T e = std::exp(in[base + k * inner] - m);
          o[base + k * inner] = e;
          s += e;
        }
        const T log_s = std::log(s);
        for (int64_t k = 0; k < n; ++k) {
          T& v = o[base + k * inner];
          v = log ? (in[base + k * inner] - m) - log_s : v / s;
        }
      }
    return out;
  });
}

}  // namespace

ShapeInferResult pass_through_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                          const std::vector<std::optional<DType>>& in_dtypes) {
  return ShapeInferResult{in_shapes, in_dtypes};
}

std::vector<Array> softmax_v13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>&, const QuantTab*) {
  return {softmax_along(ir, node, input0(node, inputs), false)};
}

std::vector<Array> logsoftmax_v13_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                        OrderedMap<std::string, Array>&, const QuantTab*) {
  return {softmax_along(ir, node, input0(node, inputs), true)};
}

std::vector<Array> uxHardSwish_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                     OrderedMap<std::string, Array>&, const QuantTab*) {
  return {map_float(node, input0(node, inputs), [&]<class T>(const Array& xs) {
    constexpr T alfa = static_cast<T>(0.16666666666666666), beta = static_cast<T>(0.5);
    Array out(xs.dtype(), xs.shape());
    const T* in = xs.data<T>();
    T* o = out.mutable_data<T>();
    for (int64_t i = 0; i < xs.size(); ++i) {
      const T s = alfa * in[i] + beta;
      // NaN stays NaN, as numpy's minimum and maximum give it.
      const T c = std::isnan(s) ? s : std::max(std::min(s, T(1)), T(0));
      o[i] = in[i] * c;
    }
    return out;
  })};
}

}  // namespace vexa::kernels
