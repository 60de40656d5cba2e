// Dimensions of ONNX value infos, element-type codes and quantisation dtype names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "support/dtype.h"
#include "support/value.h"

namespace vexa {

// Dimensions of the tensor type. By default a stored dim_value (0 and negative included)
// reads as that integer, anything else as its dim_param text ("" when it has none). With
// `none`, a dim_value above 0 reads as the integer and everything else as none.
// A value info without a tensor shape (rank unknown) reads as none; a shape without dims
// is rank 0.
std::optional<DimList> inf_shape(const onnx::ValueInfoProto& inf, bool none = false);
// The same over the element tensor type of a sequence type.
std::optional<DimList> inf_seq_shape(const onnx::ValueInfoProto& inf, bool none = false);

// Replaces the dimensions of the tensor type (created when absent) by dim_values; symbolic
// dimensions are gone afterwards, an empty shape leaves rank 0. Values are stored unchanged.
void inf_shape_set(onnx::ValueInfoProto& inf, const Shape& shape);
// The same for the element tensor type of a sequence type.
void inf_seq_shape_set(onnx::ValueInfoProto& inf, const Shape& shape);

// A shape as a list of Python values: sizes as ints, symbolic names as texts, none as None.
List dims_list(const DimList& dims);

// The names of the model inputs that the per-input description (inputs_meta, its "attrs")
// holds, in input order ("idx"); empty when it describes none.
std::vector<std::string> described_inputs(const Map& inputs_meta);
// The channels a picture gives the input of record `rec`: the last extent of a 4-D
// channels-last input, else extent 1 of an input of rank 3 or more; none for another.
std::optional<int64_t> picture_channels(const Map& rec);

// Between array element types and ONNX element-type codes; a type without a pair throws
// ValueError naming it.
int32_t to_tensor_type(DType type);
DType to_np_type(int32_t type);

// "int4", "int8", "int16", "int32".
bool is_int(std::string_view dtype);
// "float16", "bfloat16", "float32", "tfloat32".
bool is_float(std::string_view dtype);

}  // namespace vexa
