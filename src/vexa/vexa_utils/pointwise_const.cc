/*
 * Finds which operand of a two-input node is a graph constant, and carries such a constant from
 * the output side of a Reshape to its input side. pointwise_const_map pads the constant to the
 * output's rank, tiles the groups it covers only in part, and then gives it the input's sizes
 * group by group. The shape map drives each step, because input and output axes correspond only as
 * whole groups.
 */
#include "vexa/vexa_utils/pointwise_const.h"

#include <algorithm>

#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

std::optional<PointwiseConst> get_pointwise_const(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.input_size() < 2)
    fail("get_pointwise_const: node '{}' ({}) has {} inputs, expected two", node.name(), node.op_type(),
         node.input_size());
  // Membership of consts through the graph's name index (a scan of consts made a pass over
  // the graph quadratic).
  if (ir.is_const(node.input(0))) return PointwiseConst{node.input(0), 0, node.input(1), 1};
  if (ir.is_const(node.input(1))) return PointwiseConst{node.input(1), 1, node.input(0), 0};
  return std::nullopt;
}

Array const_shape_fillup(const Array& c, int64_t n_dims) {
  if (c.ndim() > n_dims) return c;
  Shape shape(static_cast<size_t>(n_dims - c.ndim()), 1);
  shape.insert(shape.end(), c.shape().begin(), c.shape().end());
  return c.reshape(shape);
}

std::optional<Array> pointwise_const_map(const Array& c, const ShapeMap& map_io, const Shape& i_shape,
                                         const Shape& o_shape) {
  const Shape given = c.shape();
  // A 0-dimensional constant broadcasts to a shape of any rank, so it needs no new shape.
  if (given.empty()) return std::nullopt;
  if (c.ndim() > static_cast<int64_t>(o_shape.size()))
    fail("pointwise_const_map: a constant of shape {} does not broadcast to {}", shape_str(given), o_shape);
  // Checked up front, since the loops below use these axes as indices without a further test.
  for (const IndependentPart& part : map_io) {
    for (int64_t a : part.in_axes)
      if (a < 0 || a >= static_cast<int64_t>(i_shape.size()))
        fail("pointwise_const_map: axis {} outside the shape {}", a, i_shape);
    for (int64_t a : part.out_axes)
      if (a < 0 || a >= static_cast<int64_t>(o_shape.size()))
        fail("pointwise_const_map: axis {} outside the shape {}", a, o_shape);
  }

  const Array filled = const_shape_fillup(c, static_cast<int64_t>(o_shape.size()));
  const Shape& fdims = filled.shape();
  std::vector<int64_t> reps(fdims.size(), 1);
  for (const IndependentPart& part : map_io) {
    if (part.out_axes.size() <= 1) continue;
    Shape dims;
    for (int64_t a : part.out_axes) dims.push_back(fdims[static_cast<size_t>(a)]);
    // A mix of 1 and larger extents cannot be expressed on the input axes without tiling. For
    // i_shape {6} and o_shape {2, 3}, a constant {3} is padded to {1, 3}, tiled to {2, 3} and
    // reshaped to {6}; a constant {1, 1} stays untiled and becomes {1}.
    const bool has_one = std::count(dims.begin(), dims.end(), 1) > 0;
    const bool all_equal = std::adjacent_find(dims.begin(), dims.end(), std::not_equal_to<>()) == dims.end();
    if (!has_one || all_equal) continue;
    for (int64_t a : part.out_axes)
      if (fdims[static_cast<size_t>(a)] == 1) reps[static_cast<size_t>(a)] = o_shape[static_cast<size_t>(a)];
  }
  const bool tiles = std::any_of(reps.begin(), reps.end(), [](int64_t r) { return r != 1; });
  const Array tiled = tiles ? tile_array(filled, reps) : filled;

  Shape new_shape;
  for (const IndependentPart& part : map_io) {
    const bool all_one = std::all_of(part.out_axes.begin(), part.out_axes.end(),
                                     [&](int64_t a) { return tiled.shape()[static_cast<size_t>(a)] == 1; });
    for (int64_t a : part.in_axes) new_shape.push_back(all_one ? 1 : i_shape[static_cast<size_t>(a)]);
  }
  // Stops a constant whose element count does not fill the new shape before it reaches reshape:
  // {4} against an output {6} fails here.
  if (shape_size(new_shape) != tiled.size())
    fail("pointwise_const_map: a constant of shape {} does not broadcast to {}", shape_str(given), o_shape);
  Array out = tiled.reshape(new_shape);
  if (new_shape == given) return std::nullopt;
  return out;
}

}  // namespace vexa
