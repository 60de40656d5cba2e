// What the reduce module's rule files share of their own: the Reshape target reads.
#pragma once

#include <fmt/ranges.h>
#include <string>

#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::reduce_detail {

// A Reshape whose target shape is a constant (not a Shape/Concat chain).
inline bool const_target(const IRGraph& ir, const onnx::NodeProto& reshape) {
  return reshape.input_size() > 1 && ir.is_const(reshape.input(1));
}

// Gives the kept Reshape a new target shape: under its shape input's own name when only this
// node reads it, else as a new constant ("<reshape>_shape") that its edit reads.
inline std::string rewrite_target(Patch& p, const onnx::NodeProto& reshape, const Shape& shape) {
  return p.rewrite_input(reshape, 1, Array::from_vector(std::vector<int64_t>(shape)), "_shape", reshape.name());
}

// Recorded dims with every entry a fixed size or a named symbol (so that equal lists mean
// equal shapes); none otherwise.
inline std::optional<DimList> named_dims(const IRGraph& ir, std::string_view name) {
  const StaticShape s = shape_of(ir, name);
  if (!s.ranked() || s.scalar()) return std::nullopt;
  for (const Dim& d : *s.dims())
    if (!d.has_value() && !(d.is_symbol() && !d.symbol().empty())) return std::nullopt;
  return s.dims();
}

}  // namespace vexa::rules::reduce_detail
