// uxSoftmaxMask: a softmax along `axis` in which the positions whose mask equals
// `mask_value` take no part and come out 0.
#include <cmath>

#include <algorithm>
#include <limits>

#include "evaluator/broadcast.h"
#include "evaluator/parallel.h"
#include "support/loops.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

using namespace op_ext_detail;

namespace {

// The score written into masked positions before the maximum is taken (finite, not -inf).
constexpr double kMinusInfBound = -65536.0;
// Added to every entry of a slice whose entries all vanish, which then comes out uniform.
constexpr double kBeta = 1e-6;

// 1 where the mask, broadcast to `shape`, equals `value` under numpy's comparison (a
// boolean True is 1, a float 1.0 equals 1).
std::vector<uint8_t> masked_positions(const Array& mask_in, int64_t value, const Shape& shape) {
  const Array mask = compute_dtype(mask_in.dtype()) == mask_in.dtype() ? mask_in : mask_in.astype(DType::float32);
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  const uint8_t none = 0;
  visit_dtype<kIntTypes | kBoolType | type_bit(DType::float32) | type_bit(DType::float64)>(
      mask.dtype(),
      [&]<class M>() {
        const M* pm = mask.data<M>();
        broadcast_binary(
            pm, mask.shape(), &none, Shape{}, out.data(), shape,
            [&](M m, uint8_t) -> uint8_t {
              if constexpr (std::is_floating_point_v<M>)
                return static_cast<double>(m) == static_cast<double>(value);
              else if constexpr (std::is_same_v<M, bool>)
                return static_cast<int64_t>(m) == value;
              else if constexpr (std::is_signed_v<M>)
                return static_cast<int64_t>(m) == value;
              else
                return value >= 0 && static_cast<uint64_t>(m) == static_cast<uint64_t>(value);
            },
            session::kPool);
      },
      "the mask");
  return out;
}

}  // namespace

// As the kernel: the scores broadcast against a mask of their rank, float scores keep their
// type and others come out float64.
ShapeInferResult uxSoftmaxMask_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                           const std::vector<DimList>& in_shapes,
                                           const std::vector<std::optional<DType>>& in_dtypes) {
  const DimList& x = shape_at(node, in_shapes, 0);
  const DimList& mask = shape_at(node, in_shapes, 1);
  std::optional<DType> dtype = in_dtypes.empty() ? std::nullopt : in_dtypes[0];
  if (dtype && !is_float_dtype(*dtype)) dtype = DType::float64;
  // No dimensions: a shape not known (the caller then records none), or scores the kernel
  // refuses for their axis.
  if (x.empty() || mask.empty()) return {{x}, {dtype}};
  if (x.size() != mask.size())
    fail("{}: the scores of shape {} and the mask of shape {} differ in rank", node_what(node), dims_str(x),
         dims_str(mask));
  const int64_t axis = ir.get_attr_int(node, "axis");
  const int64_t rank = static_cast<int64_t>(x.size());
  if (axis < -rank || axis >= rank)
    fail("{}: axis {} is out of range for scores of rank {}", node_what(node), axis, rank);
  return {{broadcast_dims(node_what(node), x, mask)}, {dtype}};
}

// Per slice along `axis`: the masked scores set to -65536, e^(x - max), masked entries set to
// 0 and the rest divided by their sum. A slice whose entries all vanish (within 1e-8) is
// smoothed by 1e-6 per entry: uniform over the axis, as the Where and softmax it replaces
// give a wholly masked row.
std::vector<Array> uxSoftmaxMask_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                       OrderedMap<std::string, Array>&, const QuantTab*) {
  const Array& x = input_at(node, inputs, 0);
  const Array& mask = input_at(node, inputs, 1);
  if (x.ndim() != mask.ndim())
    fail("{}: the scores of shape {} and the mask of shape {} differ in rank", node_what(node), shape_str(x.shape()),
         shape_str(mask.shape()));
  const int64_t mask_value = ir.get_attr_int(node, "mask_value");
  int64_t axis = ir.get_attr_int(node, "axis");
  const int64_t rank = x.ndim();
  if (axis < -rank || axis >= rank)
    fail("{}: axis {} is out of range for scores of rank {}", node_what(node), axis, rank);
  if (axis < 0) axis += rank;
  const Shape* shapes[] = {&x.shape(), &mask.shape()};
  const std::optional<Shape> out_shape = broadcast_shapes(shapes);
  if (!out_shape)
    fail("{}: the mask of shape {} does not broadcast against the scores of shape {}", node_what(node),
         shape_str(mask.shape()), shape_str(x.shape()));
  const std::vector<uint8_t> masked = masked_positions(mask, mask_value, *out_shape);
  int64_t outer = 1, inner = 1;
  const int64_t n = (*out_shape)[static_cast<size_t>(axis)];
  for (int64_t d = 0; d < axis; ++d) outer *= (*out_shape)[static_cast<size_t>(d)];
  for (int64_t d = axis + 1; d < rank; ++d) inner *= (*out_shape)[static_cast<size_t>(d)];
  // Scores of an integer type compute as float64 (numpy's where with a float).
  const Array scores = x.dtype() == compute_dtype(x.dtype()) && is_float_dtype(x.dtype())
                           ? x
                           : x.astype(is_float_dtype(x.dtype()) ? compute_dtype(x.dtype()) : DType::float64);
  const DType out_dtype = is_float_dtype(x.dtype()) ? x.dtype() : DType::float64;
  Array y = visit_dtype<type_bit(DType::float32) | type_bit(DType::float64)>(scores.dtype(), [&]<class T>() {
    Array out = Array::uninitialized(scores.dtype(), *out_shape);
    T* po = out.mutable_data<T>();
    const uint8_t none = 0;
    broadcast_binary(
        scores.data<T>(), scores.shape(), &none, Shape{}, po, *out_shape, [](T v, uint8_t) { return v; },
        session::kPool);
    session::parallel_for(outer * inner, grain_for(4 * n), [&](int64_t l0, int64_t l1) {
      for (int64_t l = l0; l < l1; ++l) {
        const int64_t base = (l / inner) * n * inner + l % inner;
        T* v = po + base;
        const uint8_t* m = masked.data() + base;
        const auto at = [&](int64_t k) { return k * inner; };
        T top = -std::numeric_limits<T>::infinity();
        bool nan = false;
        for (int64_t k = 0; k < n; ++k) {
          if (m[at(k)]) v[at(k)] = static_cast<T>(kMinusInfBound);
          nan |= std::isnan(v[at(k)]);
          top = std::max(top, v[at(k)]);
        }
        if (nan) top = std::numeric_limits<T>::quiet_NaN();  // numpy's max propagates NaN
        bool vanish = true;
        for (int64_t k = 0; k < n; ++k) {
          const T e = m[at(k)] ? T(0) : std::exp(v[at(k)] - top);
          v[at(k)] = e;
          vanish = vanish && std::fabs(e) <= T(1e-8);
        }
        const T beta = vanish ? static_cast<T>(kBeta) : T(0);
        T sum = 0;
        for (int64_t k = 0; k < n; ++k) sum += v[at(k)] + beta;
        for (int64_t k = 0; k < n; ++k) v[at(k)] = (v[at(k)] + beta) / sum;
      }
    });
    return out;
  });
  return {y.dtype() == out_dtype ? y : y.astype(out_dtype)};
}

}  // namespace vexa::kernels
