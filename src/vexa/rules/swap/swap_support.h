// What the layout-chain and selection swaps share: shapes of known positive sizes, shape
// constants, and the op types around a node.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dtype.h"
#include "support/error.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/vexa_utils/graph_queries.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

// The recorded shape when it has at least one dimension and every one is a known positive
// size; none otherwise.
inline std::optional<Shape> sized_shape(const IRGraph& ir, std::string_view name) {
  std::optional<Shape> dims = known_dims(ir, name);
  if (!dims || dims->empty() || std::any_of(dims->begin(), dims->end(), [](int64_t d) { return d <= 0; }))
    return std::nullopt;
  return dims;
}

// The first of `names` without a sized shape (empty when each has one).
inline std::string_view first_unsized(const IRGraph& ir, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (!sized_shape(ir, name)) return name;
  return {};
}

// A shape as the one-dimensional int64 constant a Reshape reads.
inline Array shape_const(const Shape& shape) { return Array::from_vector(std::vector<int64_t>(shape)); }

// The number of producers and consumers of `node` of op type `op`.
inline int64_t count_around(const IRGraph& ir, const onnx::NodeProto& node, const std::string& op) {
  const auto around = get_op_type_around_node(ir, node);
  const auto it = around.find(op);
  return it == around.end() ? 0 : it->second;
}

// The entries other than 1, in order.
inline Shape non_unit(const Shape& shape) {
  Shape out;
  for (int64_t d : shape)
    if (d != 1) out.push_back(d);
  return out;
}

// The name of an ONNX element-type code ("float32"), or "type <code>" when it names none.
inline std::string elem_type_name(int64_t code) {
  try {
    return std::string(dtype_name(dtype_from_onnx(static_cast<int32_t>(code))));
  } catch (const ValueError&) {
    return "type " + std::to_string(code);
  }
}

// 0, 1, ..., n - 1.
inline bool is_identity(const Ints& perm) {
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) return false;
  return true;
}

}  // namespace vexa::rules
