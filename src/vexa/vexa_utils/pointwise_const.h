// The constant operand of an element-wise node, and carrying it across a Reshape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa {

class IRGraph;

struct PointwiseConst {
  std::string const_name;
  int64_t const_idx = 0;
  std::string other_name;
  int64_t other_idx = 0;
};

// Which of inputs 0 and 1 is a graph constant (input 0 when both are); none when neither.
// A node with fewer than two inputs throws ValueError.
std::optional<PointwiseConst> get_pointwise_const(const IRGraph& ir, const onnx::NodeProto& node);

// `c` with size-1 dimensions put in front up to `n_dims`; `c` itself when its rank is larger.
Array const_shape_fillup(const Array& c, int64_t n_dims);

// A constant that broadcasts against `o_shape`, re-shaped to broadcast against `i_shape`,
// the two shapes of a Reshape whose shape map (size-1 axes kept) is `map_io`. Groups over
// which the constant is broadcast only in part are first tiled to their full extent.
// None when the constant is 0-dimensional or keeps its shape. A constant of higher rank
// than `o_shape`, a map that does not fit the shapes and a constant that does not
// broadcast to `o_shape` throw ValueError.
std::optional<Array> pointwise_const_map(const Array& c, const ShapeMap& map_io, const Shape& i_shape,
                                         const Shape& o_shape);

}  // namespace vexa
