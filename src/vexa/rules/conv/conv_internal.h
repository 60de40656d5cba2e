// What the conv module's rule files share of their own: padding and output reads, and the
// arithmetic of folded constants.
#pragma once

#include <cstdint>
#include <string>

#include "support/array.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::conv_detail {

// Input `idx` is given and computed at run time.
inline bool computed_input(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return has_input(node, idx) && !ir.is_const(node.input(idx));
}

// The node's `auto_pad` ("NOTSET" when absent).
inline std::string auto_pad(const IRGraph& ir, const onnx::NodeProto& node) {
  return attr<std::string>(ir, node, "auto_pad").value_or("NOTSET");
}
// Explicit padding: `auto_pad` absent or "NOTSET".
inline bool explicit_pads(const IRGraph& ir, const onnx::NodeProto& node) { return auto_pad(ir, node) == "NOTSET"; }

// Output `idx` of the node is read or is a graph output.
inline bool output_used(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return idx < node.output_size() && !node.output(idx).empty() && is_read(ir, node.output(idx));
}

// A scalar that does not widen `a` in arithmetic, as a Python float meets a numpy array:
// in a's float type, float64 for integer arrays.
inline Array scalar_like(double v, const Array& a) {
  const DType t = is_float_dtype(a.dtype()) ? a.dtype() : DType::float64;
  return Array::scalar(v).astype(t);
}

// `a` as one value per entry along axis `axis` of a rank-`rank` array (ones elsewhere).
inline Array along_axis(const Array& a, int64_t rank, int64_t axis) {
  Shape s(static_cast<size_t>(rank), 1);
  s[static_cast<size_t>(axis)] = a.size();
  return a.reshape(s);
}

}  // namespace vexa::rules::conv_detail
