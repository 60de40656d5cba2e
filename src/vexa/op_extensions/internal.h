// Helpers shared by the registry's implementation files.
#pragma once

#include <optional>
#include <string>

#include <onnx/onnx_pb.h>

#include "vexa/op_extensions/op_extensions.h"

namespace vexa::op_ext_detail {

// The tensor element type of a type; none for UNDEFINED (an unknown code throws).
std::optional<DType> elem_dtype(const onnx::TypeProto& type);
// A tensor type; an unknown element type stays UNDEFINED, a none dim has no value.
onnx::TypeProto tensor_type(const std::optional<DType>& dtype, const DimList& shape);

}  // namespace vexa::op_ext_detail
