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

// ---- uxDtypeCast, uxGelu, uxSwish, uxMish, uxGlu -------------------------------------------

namespace vexa::kernels {

namespace {

// f(v) for every element of input 0, in the compute type of its element type.
template <class F>
Array map_elementwise(const onnx::NodeProto& node, const std::vector<Array>& inputs, F f) {
  return map_float(node, input0(node, inputs), [&]<class T>(const Array& xs) {
    Array out(xs.dtype(), xs.shape());
    const T* in = xs.data<T>();
    T* o = out.mutable_data<T>();
    for (int64_t i = 0; i < xs.size(); ++i) o[i] = f(in[i]);
    return out;
  });
}

template <class T>
T expit(T t) {
  return T(1) / (T(1) + std::exp(-t));
}

double number_attr(IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  fail("{}('{}'): the attribute {} is not a number", node.op_type(), node.name(), name);
}

// The normalised axis of uxGlu for an input of `rank` dimensions.
int64_t glu_axis(IRGraph& ir, const onnx::NodeProto& node, int64_t rank) {
  int64_t axis = ir.get_attr_int(node, "axis");
  if (axis < -rank || axis >= rank)
    fail("{}('{}'): axis {} is out of bounds for an input of rank {}", node.op_type(), node.name(), axis, rank);
  return axis < 0 ? axis + rank : axis;
}

}  // namespace

// The quantisation data type changes only for quantisation: in float the identity.
std::vector<Array> dtype_cast_infer(IRGraph&, const onnx::NodeProto&, const std::vector<Array>& inputs,
                                    OrderedMap<std::string, Array>&, const QuantTab*) {
  return inputs;
}

std::vector<Array> gelu_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                              OrderedMap<std::string, Array>&, const QuantTab*) {
  return {map_elementwise(node, inputs, []<class T>(T x) {
    // The divisor is the float32 value of sqrt(2), also for double inputs.
    const T h = T(0.5) * x;
    const T e = std::erf(x / static_cast<T>(1.4142135381698608));
    return h * (T(1) + e);
  })};
}

std::vector<Array> uxSwish_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                 OrderedMap<std::string, Array>&, const QuantTab*) {
  const double beta = number_attr(ir, node, "beta"), gamma = number_attr(ir, node, "gamma");
  return {map_elementwise(node, inputs,
                          [&]<class T>(T x) { return x * expit(static_cast<T>(beta) * x + static_cast<T>(gamma)); })};
}

std::vector<Array> uxMish_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>&, const QuantTab*) {
  return {map_elementwise(node, inputs, []<class T>(T x) { return x * std::tanh(std::log(T(1) + std::exp(x))); })};
}

ShapeInferResult uxGlu_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                   const std::vector<std::optional<DType>>& in_dtypes) {
  if (in_shapes.empty() || in_dtypes.empty()) fail("{}('{}'): no input shape given", node.op_type(), node.name());
  DimList shape = in_shapes[0];
  const int64_t axis = glu_axis(ir, node, static_cast<int64_t>(shape.size()));
  Dim& d = shape[static_cast<size_t>(axis)];
  if (d.has_value()) {
    if (d.value() % 2 != 0)
      fail("uxGlu_shape_infer: input shape error, the axis shape must be even, but got {}", d.value());
    d = Dim(d.value() / 2);
  }
  return {{shape}, {in_dtypes[0]}};
}

// The first half along `axis` times the logistic function of the second half.
std::vector<Array> uxGlu_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>&, const QuantTab*) {
  const Array& x = input0(node, inputs);
  const int64_t axis = glu_axis(ir, node, x.ndim());
  const int64_t n = x.dim(axis);
  if (n % 2 != 0)
    fail("{}('{}'): the size {} along axis {} does not split in two equal halves", node.op_type(), node.name(), n,
         axis);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= x.dim(k);
  for (int64_t k = axis + 1; k < x.ndim(); ++k) inner *= x.dim(k);
  const int64_t half = n / 2;
  return {map_float(node, x, [&]<class T>(const Array& xs) {
    Shape shape = xs.shape();
    shape[static_cast<size_t>(axis)] = half;
    Array out(xs.dtype(), shape);
    const T* in = xs.data<T>();
    T* o = out.mutable_data<T>();
    for (int64_t a = 0; a < outer; ++a)
      for (int64_t k = 0; k < half; ++k)
        for (int64_t b = 0; b < inner; ++b) {
          const T lin = in[(a * n + k) * inner + b], gate = in[(a * n + k + half) * inner + b];
          o[(a * half + k) * inner + b] = lin * expit(gate);
        }
    return out;
  })};
}

}  // namespace vexa::kernels
