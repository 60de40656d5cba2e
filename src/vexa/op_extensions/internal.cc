#include "vexa/op_extensions/internal.h"

#include <fmt/format.h>

#include "vexa/core_helpers/core_helpers.h"

namespace vexa::op_ext_detail {

std::optional<DType> elem_dtype(const onnx::TypeProto& type) {
  const int32_t code = type.tensor_type().elem_type();
  if (code == onnx::TensorProto::UNDEFINED) return std::nullopt;
  return to_np_type(code);
}

onnx::TypeProto tensor_type(const std::optional<DType>& dtype, const DimList& shape) {
  onnx::TypeProto t;
  auto* tt = t.mutable_tensor_type();
  tt->set_elem_type(dtype ? to_tensor_type(*dtype) : onnx::TensorProto::UNDEFINED);
  auto* s = tt->mutable_shape();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    if (d.has_value()) dim->set_dim_value(d.value());
  }
  return t;
}

}  // namespace vexa::op_ext_detail
