// The parameter tensors of the ops a Caffe model converts into: per op key the ordered name
// suffixes (op_pname) and, position by position, their ONNX element types (op_ptype).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ordered_map.h"

namespace vexa {

using ParamNames = OrderedMap<std::string, std::vector<std::string>>;
using ParamTypes = OrderedMap<std::string, std::vector<int32_t>>;  // onnx::TensorProto::DataType codes

// Both hold the same 19 keys in the same order, built once.
const ParamNames& op_pname();
const ParamTypes& op_ptype();

// The name suffix of parameter `position` of the op `key` (op_pname); a key or position the
// table lacks is an error naming both.
const std::string& pname(const std::string& key, size_t position);

}  // namespace vexa
