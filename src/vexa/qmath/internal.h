// Helpers private to the quantisation arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/array.h"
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

// ---- array forms of the conversions (numpy's steps, the support library's array maths) ----

// The values as a one-axis float32 array (each rounded to float32), times `a` in float32.
Array f32_values(const std::vector<double>& v, double a = 1.0);
// clip(rint(x / scale) + zp, lo, hi), the bounds converted to the element type (saturating).
Array quantise_array(const Array& x, const Array& scale, const Array& zp, double lo, double hi);
// (q - zp) * scale.
Array dequantise_array(const Array& q, const Array& scale, const Array& zp);

}  // namespace vexa::qmath_detail
