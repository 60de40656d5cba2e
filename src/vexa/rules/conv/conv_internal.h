// Attribute, shape and constant reads shared by the conv module's rule files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::rules::conv_detail {

using Ints = std::vector<int64_t>;

// An integer-list attribute, else its default; none when neither is known.
inline std::optional<Ints> ints_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* p = std::get_if<Ints>(&v)) return *p;
  return std::nullopt;
}

// An integer attribute, else its default, else `fallback`.
inline int64_t int_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name, int64_t fallback) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* p = std::get_if<int64_t>(&v)) return *p;
  return fallback;
}

inline std::string str_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name,
                            std::string fallback) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* p = std::get_if<std::string>(&v)) return *p;
  return fallback;
}

// The recorded shape when it is not empty and every dimension is a known size.
inline std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name) {
  const auto dims = ir.get_shape(name);
  if (!dims || dims->empty() || !all_values(*dims)) return std::nullopt;
  return int_dims(*dims, name);
}

// Input `idx` is given (present and named).
inline bool has_input(const onnx::NodeProto& node, int idx) {
  return idx < node.input_size() && !node.input(idx).empty();
}

// Input `idx` is given and computed at run time.
inline bool computed_input(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return has_input(node, idx) && !ir.is_const(node.input(idx));
}

// Explicit padding: `auto_pad` absent or "NOTSET".
inline bool explicit_pads(const IRGraph& ir, const onnx::NodeProto& node) {
  return str_attr(ir, node, "auto_pad", "NOTSET") == "NOTSET";
}

// Output `idx` of the node is read or is a graph output.
inline bool output_used(IRGraph& ir, const onnx::NodeProto& node, int idx) {
  if (idx >= node.output_size() || node.output(idx).empty()) return false;
  return ir.is_graph_output(node.output(idx)) || !ir.next_nodes(node.output(idx)).empty();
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
