// Tile of unit dimensions as Expand, and a 1x1 Resize as a chain of Tiles.
#include <tuple>

#include <fmt/ranges.h>

#include "support/error.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

// Replaces repetition by cheaper or smaller steps: a Tile over unit axes becomes one Expand, and a
// Resize of a single pixel becomes up to three chained Tiles. Both procedures check the shapes
// first and build a Patch only once nothing can decline. This pattern serves the first of them; it
// binds the repeats only when they are constant, since the expanded shape is computed from their
// values.
const Pattern _pat_convert_tile_to_expand = {{"tile", "Tile", {"x", Const::any().as("repeats")}}};

// Tile(x, repeats) that repeats only dimensions of size 1  ->  Expand(x, tiled shape)
RuleResult _p_convert_tile_to_expand(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& tile = m.node("tile");
  const auto input_shape = known_dims(ir, tile.input(0));
  // Dereferenced below without a check, relying on the pattern to have bound a constant here.
  const std::optional<Array> repeats = m.array("repeats");
  if (!input_shape)
    return decline(Cond("shape"), "the shape of the input '{}' is unknown, so the expanded shape is unknown",
                   tile.input(0));
  if (static_cast<int64_t>(input_shape->size()) != repeats->size())
    return decline(Cond("rank"), "'{}' gives {} for an input of rank {}, so they pair with no axes", tile.name(),
                   counted(repeats->size(), "repeat", "repeats"), input_shape->size());
  std::vector<int64_t> expand_shape;
  const std::vector<int64_t> r = repeats->to_vector<int64_t>();
  for (size_t i = 0; i < r.size(); ++i) {
    // An axis repeated once keeps its size, and a unit axis takes the repeat as its size: [1, 3,
    // 1] with repeats [4, 1, 2] gives [4, 3, 2]. Size 2 repeated twice would need a, b, a, b,
    // which no broadcast yields.
    if (r[i] == 1) {
      expand_shape.push_back((*input_shape)[i]);
    } else {
      if ((*input_shape)[i] != 1)
        return decline(Cond("repeated-axis"),
                       "axis {} of size {} is repeated, so the copies are no broadcast of one element", i,
                       (*input_shape)[i]);
      expand_shape.push_back(r[i]);
    }
  }
  Patch p(ir);
  // Taking over the Tile's output name leaves its readers connected without rewiring.
  p.op("Expand", {tile.input(0), expand_shape}, {.outputs = tile.output(0), .name = tile.name()});
  p.remove(tile);
  return p;
}

// Splits x greedily into factors of at most MAX_KERNEL_SIZE, largest first, whose product is x; an
// empty result means it cannot be done. With a limit of 8, 45 gives [5, 3, 3], while 22 gives 2
// and then sticks at 11.
std::vector<int64_t> _1x1_resize_to_tile_size(int64_t x, int64_t MAX_FM_SIZE, int64_t MAX_KERNEL_SIZE) {
  if (x > MAX_FM_SIZE) return Ints{};
  if (x <= MAX_KERNEL_SIZE) return {x};
  std::vector<int64_t> tiles;
  int64_t v = x;
  while (v > MAX_KERNEL_SIZE) {
    bool found = false;
    for (int64_t k = MAX_KERNEL_SIZE; k >= 2 && !found; --k) {
      if (v % k != 0) continue;
      tiles.push_back(k);
      const int64_t q = v / k;
      // A quotient within the limit is the last factor, and the loop ends on it; unless pushed
      // here it would be lost from the product.
      if (q <= MAX_KERNEL_SIZE) tiles.push_back(q);
      v = q;
      found = true;
    }
    if (!found) return Ints{};
  }
  return tiles;
}

// Resize(x [N, C, 1, 1])  ->  Tile(... Tile(x, [1, 1, h0, w0]) ..., [1, 1, hk, wk]), every
// repeat at most 8.
RuleResult _p_convert_1x1_resize_to_tile(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  constexpr int64_t MAX_KERNEL_SIZE = 8, MAX_FM_SIZE = 512;
  const onnx::NodeProto& resize = *nodes[0];
  const auto i_shape = known_dims(ir, resize.input(0)), o_shape = known_dims(ir, resize.output(0));
  if (!i_shape || i_shape->empty())
    return decline(Cond("input"), "the input '{}' is {}, so it is not known to be one pixel", resize.input(0),
                   !i_shape ? "of unknown shape" : "a scalar");
  if (!o_shape || o_shape->size() < 2)
    return decline(Cond("output"), "the output '{}' is {}, so the height and width to tile are not known",
                   resize.output(0), !o_shape ? "of unknown shape" : fmt::format("of rank {}", o_shape->size()));
  if (i_shape->size() != 4 || (*i_shape)[2] != 1 || (*i_shape)[3] != 1)
    return decline(Cond("pixel"), "the input {} is not of shape [N, C, 1, 1], so the resize is no copy of one pixel",
                   *i_shape);
  const int64_t scale_y = (*o_shape)[o_shape->size() - 2], scale_x = o_shape->back();
  if (scale_x > MAX_FM_SIZE || scale_y > MAX_FM_SIZE)
    return decline(
        "the output {} x {} exceeds the largest feature map {} the device holds, so the Tiles cannot make it", scale_y,
        scale_x, MAX_FM_SIZE);
  std::vector<int64_t> h_tiles = _1x1_resize_to_tile_size(scale_y, MAX_FM_SIZE, MAX_KERNEL_SIZE);
  std::vector<int64_t> w_tiles = _1x1_resize_to_tile_size(scale_x, MAX_FM_SIZE, MAX_KERNEL_SIZE);
  for (const auto& [what, extent, tiles] : {std::tuple{"height", scale_y, &h_tiles}, {"width", scale_x, &w_tiles}}) {
    if (tiles->empty())
      return decline(Cond("repeats"), "the {} {} is no product of repeats up to {}, so no chain of Tiles makes it",
                     what, extent, MAX_KERNEL_SIZE);
    // The limit counts factors, not size: 81 is well below 512 but needs [3, 3, 3, 3].
    if (tiles->size() > 3)
      return decline(Cond("tiles"),
                     "the {} {} takes {} Tiles of repeats up to {} ({}), more than the three this conversion chains",
                     what, extent, tiles->size(), MAX_KERNEL_SIZE, *tiles);
  }
  const size_t n = std::max(h_tiles.size(), w_tiles.size());
  // Pads the shorter list with repeats of 1 so that both can be indexed by step: 45 x 16 gives [5,
  // 3, 3] and [8, 2, 1].
  h_tiles.resize(n, 1);
  w_tiles.resize(n, 1);
  // One Tile per factor: sizes up to 64 with three factors (45, 50, ...) take three.
  const std::string name = resize.name() + "_2tile";
  Patch p(ir);
  p.remove(resize);
  std::string data = resize.input(0);
  for (size_t k = 0; k < n; ++k) {
    const std::string step = std::to_string(k);
    // The last Tile writes the Resize's own output, earlier ones an intermediate that the next
    // step reads; n is at least 1 because empty lists were declined.
    const bool last = k + 1 == n;
    const std::string repeats =
        p.add_const(name, "_repeats_" + step, Array::from_vector(Ints{1, 1, h_tiles[k], w_tiles[k]}));
    const std::string out = last ? resize.output(0) : p.name_join(name, "_tile_out_" + step);
    const std::string tile_name = n == 1 ? name : p.name_join(name, "_tile_" + step);
    p.op("Tile", {data, repeats}, {.outputs = out, .name = tile_name});
    data = out;
  }
  return p;
}

}  // namespace vexa::rules
