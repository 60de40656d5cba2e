/*
 * Helpers that shape functions and kernels share: conversion between optional element types and
 * ONNX types, checked access to inputs, broadcasting of partly known shapes, and lookup of
 * constant inputs. That lookup depends on per-thread state: while a TypingConstants object lives,
 * shape_const_input searches its map before asking the graph.
 */
#include "vexa/op_extensions/internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/tensor_proto.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::op_ext_detail {

std::optional<DType> elem_dtype(const onnx::TypeProto& type) {
  const int32_t code = type.tensor_type().elem_type();
  if (code == onnx::TensorProto::UNDEFINED) return std::nullopt;
  return to_np_type(code);
}

onnx::TypeProto tensor_type(const std::optional<DType>& dtype, const DimList& shape) {
  onnx::TypeProto t;
  auto* tt = t.mutable_tensor_type();
  tt->set_elem_type(dtype ? to_tensor_type(*dtype) : onnx::TensorProto::UNDEFINED);
  auto* s = tt->mutable_shape();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    // An unknown dimension is still added, so the rank survives, but its symbol is not written.
    if (d.has_value()) dim->set_dim_value(d.value());
  }
  return t;
}

namespace {
// Borrowed, so the map must outlive the TypingConstants that points here; null outside any such
// scope.
thread_local const DataMap* t_typing_datas = nullptr;
}  // namespace

// Scopes nest by saving the previous map, so they must end in reverse order on the thread that
// opened them.
TypingConstants::TypingConstants(const DataMap& datas) : prev_(t_typing_datas) { t_typing_datas = &datas; }
TypingConstants::~TypingConstants() { t_typing_datas = prev_; }

std::optional<Array> shape_const_input(const IRGraph& ir, const onnx::NodeProto& node, int64_t idx) {
  // ONNX marks a left-out optional input with an empty name.
  if (idx < 0 || idx >= node.input_size() || node.input(static_cast<int>(idx)).empty()) return std::nullopt;
  if (t_typing_datas)
    if (auto it = t_typing_datas->find(node.input(static_cast<int>(idx))); it != t_typing_datas->end())
      return to_array(*it->second);
  return ir.const_input(node, idx);
}

std::string node_what(const onnx::NodeProto& node) { return fmt::format("{}('{}')", node.op_type(), node.name()); }

const Array& input_at(const onnx::NodeProto& node, const std::vector<Array>& inputs, size_t i) {
  if (i >= inputs.size()) fail("{}: needs input {}, {} given", node_what(node), i, inputs.size());
  return inputs[i];
}

const DimList& shape_at(const onnx::NodeProto& node, const std::vector<DimList>& in_shapes, size_t i) {
  if (i >= in_shapes.size()) fail("{}: needs the shape of input {}, {} given", node_what(node), i, in_shapes.size());
  return in_shapes[i];
}

DimList broadcast_dims(const std::string& what, const DimList& a, const DimList& b) {
  const size_t rank = std::max(a.size(), b.size());
  DimList out(rank);
  for (size_t i = 0; i < rank; ++i) {
    const Dim one = 1;
    // Shapes align at their last dimension and the shorter is padded with 1: for ranks 3 and 2, i
    // = 0 reads 1 and i = 1 reads the shorter shape's first entry.
    const Dim& x = i + a.size() >= rank ? a[i + a.size() - rank] : one;
    const Dim& y = i + b.size() >= rank ? b[i + b.size() - rank] : one;
    const bool named = x.is_symbol() && !x.symbol().empty();
    // Two dimensions with neither value nor symbol may stand for different sizes, so their
    // equality proves nothing and out[i] keeps its default.
    if (x == y && (x.has_value() || named))
      out[i] = x;
    else if (x == one)
      out[i] = y;
    else if (y == one)
      out[i] = x;
    else if (x.has_value() && y.has_value())
      fail("{}: shapes {} and {} do not broadcast", what, dims_str(a), dims_str(b));
    else if (x.has_value() || y.has_value())
      out[i] = x.has_value() ? x : y;  // the other, when it runs, is this size or 1
  }
  return out;
}

Array number_like(double v, const Array& a) {
  return Array::scalar(v).astype(is_float_dtype(a.dtype()) ? a.dtype() : DType::float64);
}

Array as_float(const Array& a) { return is_float_dtype(a.dtype()) ? a : a.astype(DType::float64); }

bool fits_block(const Array& w, const Shape& x_shape, int64_t axis) {
  const int64_t rank = static_cast<int64_t>(x_shape.size());
  if (w.ndim() > rank) return false;
  int64_t block = 1;
  // `axis` must already be non-negative. For x [2, 3, 4] and axis 1 the block is 12: w [3, 4] and
  // [1, 3, 4] fit, [4] fails on size, and [4, 3] passes here but fails the extent check below.
  for (int64_t d = axis; d < rank; ++d) block *= x_shape[static_cast<size_t>(d)];
  if (w.size() != block) return false;
  for (int64_t i = 0; i < w.ndim(); ++i) {
    const int64_t at = rank - w.ndim() + i;
    if (w.dim(i) != (at < axis ? 1 : x_shape[static_cast<size_t>(at)])) return false;
  }
  return true;
}

}  // namespace vexa::op_ext_detail
