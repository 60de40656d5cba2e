// Shape, perm and shape-constant reads shared by the reduce module's rule files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/rules_utils/rules_utils.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::rules::reduce_detail {

// Recorded dims with symbolic entries as -1 (a size other than 1); none when the graph
// records no shape or an empty one.
inline std::optional<std::vector<int64_t>> dims_of(const IRGraph& ir, const std::string& name) {
  const auto dims = ir.get_shape(name);
  if (!dims || dims->empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& d : *dims) {
    const auto* v = std::get_if<int64_t>(&d);
    out.push_back(v ? *v : -1);
  }
  return out;
}

// Every dimension a known size.
inline bool all_known(const std::vector<int64_t>& dims) {
  for (int64_t d : dims)
    if (d < 0) return false;
  return true;
}

// Recorded dims when every one is a known size; none otherwise.
inline std::optional<std::vector<int64_t>> known_dims(const IRGraph& ir, const std::string& name) {
  auto dims = dims_of(ir, name);
  if (!dims || !all_known(*dims)) return std::nullopt;
  return dims;
}

// The node's perm (the reversed axes when absent); none when neither is known.
inline std::optional<std::vector<int64_t>> perm_of(const IRGraph& ir, const onnx::NodeProto& node) {
  const AttrValue v = ir.get_attr(node, "perm");
  if (const auto* p = std::get_if<std::vector<int64_t>>(&v); p && !p->empty()) return *p;
  return std::nullopt;
}

// Each axis 0 .. n-1 once.
inline bool is_permutation(const std::vector<int64_t>& perm) {
  std::vector<bool> seen(perm.size(), false);
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(perm.size()) || seen[static_cast<size_t>(p)]) return false;
    seen[static_cast<size_t>(p)] = true;
  }
  return true;
}

// Stores a Reshape's new target shape: under its shape input's own name when only this
// node reads it, else as a new constant ("<reshape>_shape") that the node is pointed at.
inline std::string own_shape_const(IRGraph& ir, onnx::NodeProto& reshape, const Array& shape) {
  return own_const(ir, reshape, 1, shape, "_shape", reshape.name());
}

// A Reshape whose target shape is a constant (not a Shape/Concat chain).
inline bool const_target(const IRGraph& ir, const onnx::NodeProto& reshape) {
  return reshape.input_size() > 1 && ir.is_const(reshape.input(1));
}

}  // namespace vexa::rules::reduce_detail
