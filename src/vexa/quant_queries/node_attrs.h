// Node facts that the quantisation steps read alike: the recurrent family, integer
// attributes with their defaults, the direction count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::qmath_detail {

// The recurrent family, treated alike by every step: LSTM, uxLSTM, GRU, uxGRU.
inline bool is_recurrent_op(std::string_view op) {
  return op == "LSTM" || op == "uxLSTM" || op == "GRU" || op == "uxGRU";
}

// An integer attribute of the node, its ONNX default when absent.
inline int64_t int_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  fail("{}('{}'): the attribute '{}' is not an integer", node.op_type(), node.name(), name);
}

// 2 for a bidirectional recurrent node, else 1.
inline int64_t n_directions(const IRGraph& ir, const onnx::NodeProto& node) {
  const AttrValue v = ir.get_attr(node, "direction");
  const auto* d = std::get_if<std::string>(&v);
  return d && *d == "bidirectional" ? 2 : 1;
}

}  // namespace vexa::qmath_detail
