// The pass-through shape rule, the opset-13 softmax family and hard swish.
#include <cmath>
#include <type_traits>

#include "evaluator/parallel.h"
#include "support/error.h"
#include "support/vec_math.h"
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

// The float32 lane kernels, compiled for AVX2 where the processor has it.
using vmath::f32x8;

[[gnu::target_clones("avx2", "default")]] void hard_swish_rows(const float* in, float* out, int64_t n) {
  const float alfa = static_cast<float>(0.16666666666666666);
  vmath::map_f32x8(
      in, out, n, [&](f32x8 x) __attribute__((always_inline)) {
        f32x8 c = x * alfa + 0.5f;
        c = c > 1.0f ? vmath::splat(1.0f) : c;  // NaN stays NaN, as in numpy's minimum
        c = c < 0.0f ? vmath::splat(0.0f) : c;
        return x * c;
      });
}

// 0.5 x (1 + erf(x / sqrt2)) as x (0.5 erfc(|x| / sqrt2)) for x <= 0 and x (1 - 0.5 erfc(..))
// above: no cancellation of 1 + erf for large negative x. sqrt2 is its float32 value.
[[gnu::target_clones("avx2", "default")]] void gelu_rows(const float* in, float* out, int64_t n) {
  vmath::map_f32x8(
      in, out, n, [](f32x8 x) __attribute__((always_inline)) {
        const f32x8 z = (x < 0.0f ? -x : x) / 1.4142135381698608f;
        const f32x8 h = 0.5f * vmath::erfc_nonneg(z);
        return x * (x <= 0.0f ? h : 1.0f - h);
      });
}

// x / (1 + e^-(beta x + gamma)): the logistic tends to 0 and 1 without overflow.
[[gnu::target_clones("avx2", "default")]] void swish_rows(const float* in, float* out, int64_t n, float beta,
                                                          float gamma) {
  vmath::map_f32x8(
      in, out, n, [&](f32x8 x) __attribute__((always_inline)) { return x / (1.0f + vmath::exp(-(x * beta + gamma))); });
}

// tanh(ln(1 + e^x)) = m / (m + 2) with m = e^x (e^x + 2): one exponential, exact for very
// negative x (m ~ 2 e^x), and x itself from 15 on, where the ratio rounds to 1.
[[gnu::target_clones("avx2", "default")]] void mish_rows(const float* in, float* out, int64_t n) {
  vmath::map_f32x8(
      in, out, n, [](f32x8 x) __attribute__((always_inline)) {
        const f32x8 e = vmath::exp(x);
        const f32x8 m = e * (e + 2.0f);
        return x > 15.0f ? x : x * (m / (m + 2.0f));
      });
}

// rows(in, out, n, params) over the values of x split across the cores when they are float32
// (float16 and bfloat16 through float32); scalar(v) over float64 values.
using Rows = void (*)(const float* in, float* out, int64_t n, const float* params);
template <class Scalar>
Array map_activation(const onnx::NodeProto& node, const Array& x, Rows rows, const float* params, Scalar scalar) {
  const std::string what = fmt::format("{}('{}')", node.op_type(), node.name());
  return visit_dtype<kFloatCompute>(
      x.dtype(),
      [&]<class T>() {
        const Array xs = compute_dtype(x.dtype()) == x.dtype() ? x : x.astype(compute_dtype(x.dtype()));
        Array out = Array::uninitialized(xs.dtype(), xs.shape());
        const T* in = xs.data<T>();
        T* o = out.mutable_data<T>();
        session::parallel_for(xs.size(), 16384, [&](int64_t lo, int64_t hi) {
          if constexpr (std::is_same_v<T, float>)
            rows(in + lo, o + lo, hi - lo, params);
          else
            for (int64_t i = lo; i < hi; ++i) o[i] = scalar(in[i]);
        });
        return out.dtype() == x.dtype() ? out : out.astype(x.dtype());
      },
      what);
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
  return {map_activation(
      node, input0(node, inputs),
      [](const float* in, float* out, int64_t n, const float*) { hard_swish_rows(in, out, n); }, nullptr,
      []<class T>(T x) {
        const T s = static_cast<T>(0.16666666666666666) * x + static_cast<T>(0.5);
        // NaN stays NaN, as numpy's minimum and maximum give it.
        return x * (std::isnan(s) ? s : std::max(std::min(s, T(1)), T(0)));
      })};
}

}  // namespace vexa::kernels

// ---- uxDtypeCast, uxGelu, uxSwish, uxMish, uxGlu -------------------------------------------

namespace vexa::kernels {

namespace {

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
  return {map_activation(
      node, input0(node, inputs), [](const float* in, float* out, int64_t n, const float*) { gelu_rows(in, out, n); },
      nullptr,
      []<class T>(T x) {
        // The divisor is the float32 value of sqrt(2), also for double inputs.
        const T h = T(0.5) * std::erfc(std::fabs(x) / static_cast<T>(1.4142135381698608));
        return x * (x <= T(0) ? h : T(1) - h);
      })};
}

std::vector<Array> uxSwish_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                 OrderedMap<std::string, Array>&, const QuantTab*) {
  const double beta = number_attr(ir, node, "beta"), gamma = number_attr(ir, node, "gamma");
  const float params[2] = {static_cast<float>(beta), static_cast<float>(gamma)};
  return {map_activation(
      node, input0(node, inputs),
      [](const float* in, float* out, int64_t n, const float* p) { swish_rows(in, out, n, p[0], p[1]); }, params,
      [&]<class T>(T x) { return x * expit(static_cast<T>(beta) * x + static_cast<T>(gamma)); })};
}

std::vector<Array> uxMish_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>&, const QuantTab*) {
  return {map_activation(
      node, input0(node, inputs), [](const float* in, float* out, int64_t n, const float*) { mish_rows(in, out, n); },
      nullptr, []<class T>(T x) { return x * std::tanh(std::log1p(std::exp(x))); })};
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
