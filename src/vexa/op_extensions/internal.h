// Helpers shared by the registry's implementation files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/error.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa::op_ext_detail {

// The tensor element type of a type; none for UNDEFINED (an unknown code throws).
std::optional<DType> elem_dtype(const onnx::TypeProto& type);
// A tensor type; an unknown element type stays UNDEFINED, a none dim has no value.
onnx::TypeProto tensor_type(const std::optional<DType>& dtype, const DimList& shape);

// Names the constants of the model being typed (by name) to the shape functions that run
// meanwhile on this thread: per-node inference types models the graph does not hold yet.
class TypingConstants {
 public:
  explicit TypingConstants(const DataMap& datas);
  ~TypingConstants();
  TypingConstants(const TypingConstants&) = delete;
  TypingConstants& operator=(const TypingConstants&) = delete;

 private:
  const DataMap* prev_;
};
// Input idx of `node` as a constant: of the model being typed, else of the graph; none for
// a computed or left-out input.
std::optional<Array> shape_const_input(const IRGraph& ir, const onnx::NodeProto& node, int64_t idx);

// "<op type>('<node name>')", the prefix of a kernel's messages.
std::string node_what(const onnx::NodeProto& node);
// Input i of a kernel, or an error naming the node and how many inputs it was given.
const Array& input_at(const onnx::NodeProto& node, const std::vector<Array>& inputs, size_t i);
// The first input shape and type of a shape function, or an error naming the node.
const DimList& shape_at(const onnx::NodeProto& node, const std::vector<DimList>& in_shapes, size_t i);
// The numpy broadcast of two declared shapes: a dimension that differs from 1 on one side
// is the result when the other side is 1, the same, or not known; two sizes that differ
// and are not 1 fail naming `what` and both shapes.
DimList broadcast_dims(const std::string& what, const DimList& a, const DimList& b);
// A number that does not widen `a`: in a's type when a is a float array, else float64 (a
// Python float against a numpy array).
Array number_like(double v, const Array& a);
// `a` in a float type: itself when it is one, else as float64 (numpy's mean of integers).
Array as_float(const Array& a);
// Whether `w` broadcast against x (of shape `x_shape`) gives one value per element of x's
// block from `axis` on and repeats it over the leading dimensions: no more dimensions than
// x, 1 outside the block, x's extents inside it.
bool fits_block(const Array& w, const Shape& x_shape, int64_t axis);

// f(), with an error from below (the array library, the attribute reader) named after the
// node unless it already is.
template <class F>
decltype(auto) naming_node(const onnx::NodeProto& node, F&& f) {
  try {
    return f();
  } catch (const ValueError& e) {
    const std::string prefix = node_what(node) + ": ";
    const std::string msg = e.what();
    if (msg.rfind(node_what(node), 0) == 0) throw;
    raise_at(prefix + msg, e.where());
  }
}

}  // namespace vexa::op_ext_detail
