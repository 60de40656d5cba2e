// What the reduce module's rule files share of their own: the Reshape target reads, and why
// a Transpose's perm is unusable.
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

// Why the perm of `tp` is unusable: not known, or no permutation (of `rank` axes when given),
// with the values ("the perm [0, 2, 2] of 't' is no permutation of 3 axes"); empty when it is
// usable.
inline std::string perm_fault(const std::optional<Ints>& perm, const onnx::NodeProto& tp,
                              std::optional<size_t> rank = std::nullopt) {
  if (!perm) return fmt::format("the perm of '{}' is not known", tp.name());
  if (rank && perm->size() != *rank)
    return fmt::format("the perm {} of '{}' is no permutation of {} axes", *perm, tp.name(), *rank);
  if (!is_permutation(*perm)) return fmt::format("the perm {} of '{}' is no permutation", *perm, tp.name());
  return {};
}

}  // namespace vexa::rules::reduce_detail
