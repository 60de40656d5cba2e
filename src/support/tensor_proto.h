// Conversions between Array and onnx::TensorProto (ONNX's little-endian tensor encoding).
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa {

// Where to_tensor_proto puts the elements.
enum class TensorStorage {
  raw,    // raw_data (the form onnx writes by default)
  typed,  // float_data / int32_data / int64_data / uint64_data / double_data
};

// Decodes every element type an Array holds from raw_data or from its typed field, keeping
// the exact bits (float16/bfloat16 and NaN payloads included); int4/uint4 come packed two
// per byte, low nibble first. Bool bytes other than 0 read as true. Throws ValueError
// naming the tensor on: an unknown or unsupported element type (string, complex), a
// negative dimension, a data length that does not match the dims, segmented data and data
// held in an external file (that is loaded by the caller first).
Array to_array(const onnx::TensorProto& tensor);

// Encodes an Array as a tensor named `name`.
onnx::TensorProto to_tensor_proto(const Array& array, const std::string& name,
                                  TensorStorage storage = TensorStorage::raw);

// True when the message itself holds the tensor's elements: they are not kept in an
// external file, and a data field is filled or there is no element to hold.
bool holds_data(const onnx::TensorProto& tensor);

// Frees the elements a tensor holds in its data fields (clearing alone would keep their
// capacity); its name, type and dims stay.
void drop_data(onnx::TensorProto& tensor);

// The few bytes that stand in for `bytes` of a weight's data in a model that ONNX's checks read
// without its weights: they keep the length's remainder modulo every element size (what the
// checks test of a weight's data: its length as whole elements, and that it holds data at all).
inline std::string weight_stand_in(size_t bytes) { return std::string(bytes % 16 == 0 ? 16 : bytes % 16, '\0'); }

// Bytes of the raw_data of `count` elements of `dtype` (4-bit types packed two per byte).
size_t raw_data_size(DType dtype, int64_t count);

}  // namespace vexa
