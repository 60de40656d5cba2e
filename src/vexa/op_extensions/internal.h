// Helpers shared by the registry's implementation files.
#pragma once

#include <optional>
#include <string>

#include <onnx/onnx_pb.h>

#include "vexa/op_extensions/op_extensions.h"

namespace vexa::op_ext_detail {

// "[1, None, 3]".
std::string opt_shape_str(const OptShape& shape);
// The tensor element type of a type; none for UNDEFINED (an unknown code throws).
std::optional<DType> elem_dtype(const onnx::TypeProto& type);
// A tensor type; an unknown element type stays UNDEFINED, a none dim has no value.
onnx::TypeProto tensor_type(const std::optional<DType>& dtype, const OptShape& shape);

}  // namespace vexa::op_ext_detail
