// The older GlobalAveragePool conversion and two tile planners that no table lists: a
// single Conv up to 8 x 8, cascades of two or three stages from fixed tile sizes, and a
// divisor-seeking plan of global max pooling.
#include <string>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

using namespace conv_detail;

std::array<int64_t, 4> _global_avgpool_to_conv_tile(int64_t x) {
  constexpr int64_t kStride = 7;
  if (x > kStride * kStride * kStride) return {0, 0, 0, 0};
  if (x <= kStride) return {x, 1, 1, 0};
  const int64_t old_x = x;
  if (x <= kStride * kStride) {
    // The smallest x' >= x that two windows of at most 7 cover; the smallest first window.
    for (;; ++x)
      for (int64_t i = 1; i <= kStride; ++i)
        if (x % i == 0 && x / i <= kStride) return {i, x / i, 1, x - old_x};
  }
  // Three windows: of the splittings of x', the largest first window wins.
  for (;; ++x) {
    std::array<int64_t, 4> found = {0, 0, 0, 0};
    for (int64_t i = 1; i <= kStride; ++i) {
      if (x % i != 0 || x / i > kStride * kStride) continue;
      const int64_t y = x / i;
      for (int64_t j = 1; j <= kStride; ++j)
        if (y % j == 0 && y / j <= kStride) {
          found = {i, j, y / j, x - old_x};
          break;
        }
    }
    if (found[0] != 0) return found;
  }
}

std::pair<Ints, Ints> _global_maxpooling_to_tile(int64_t x, int64_t max_fm_size, int64_t max_kernel_size,
                                                 int64_t max_pad_size) {
  if (max_kernel_size < 2) fail(logged, "MAX_KERNEL_SIZE({}) must be 2 or more!", max_kernel_size);
  if (x > max_fm_size) return {Ints{}, Ints{}};
  if (x <= max_kernel_size) return {{x}, {0}};
  Ints tiles, pads;
  int64_t e = x;
  while (e > max_kernel_size) {
    int64_t ksize = max_kernel_size, tile_x = (e + max_kernel_size - 1) / max_kernel_size;
    // An exact window when the rounded-up quotient divides the extent.
    if (tile_x < max_kernel_size && e % tile_x == 0) ksize = e / tile_x;
    const int64_t pad = tile_x * ksize - e;
    if (pad > max_pad_size) fail(logged, "Get pad size({}) > MAX_PAD_SIZE({})!", pad, max_pad_size);
    tiles.push_back(ksize);
    pads.push_back(pad);
    e = tile_x;
  }
  tiles.push_back(e);
  pads.push_back(0);
  return {tiles, pads};
}

// GlobalAveragePool(x) over H x W  ->  one depthwise Conv of the whole map up to 8 x 8;
// else two (up to 49) or three (up to 343) stages with windows equal to their strides,
// each tap 1 / sqrt(H W) or 1 / cbrt(H W); larger maps go to the registered conversion.
// Its pattern stays in the function: it stands in no table, and the rows calling it directly state none.
RuleResult _p_convert_global_avgpool_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  static const Pattern pat = {{"p", "GlobalAveragePool", {"x"}}};
  auto m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const onnx::NodeProto& pool = m.node("p");
  const auto shape = known_dims(ir, pool.input(0));
  if (!shape || shape->size() != 4)
    return decline(Cond("rank"), "the input '{}' is not of a known 4-D shape, so the averaging weight has no size",
                   pool.input(0));
  const int64_t c = (*shape)[1], h = (*shape)[2], w = (*shape)[3];
  if (h > 343 || w > 343) return _global_avgpool_cascade(ir, nodes, cx);
  if (h < 1 || w < 1 || !weight_elems({c, h, w}))
    return decline(
        Cond("weight"),
        "the map {} has no valid averaging weight (an extent below 1 or too many elements), so no Conv can take it",
        *shape);
  const auto dtype = weight_type(ir, pool.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the averaging weight needs", pool.input(0));
  const auto th = _global_avgpool_to_conv_tile(h), tw = _global_avgpool_to_conv_tile(w);

  // The stages as (kernel, strides, pads), data-flow order.
  struct Stage {
    Ints kernel, strides, pads;
  };
  std::vector<Stage> stages;
  if (h <= 8 && w <= 8) {
    stages = {{{h, w}, {1, 1}, {0, 0, 0, 0}}};
  } else if (h <= 49 && w <= 49) {
    stages = {{{th[0], tw[0]}, {th[0], tw[0]}, {0, 0, th[3], tw[3]}}, {{th[1], tw[1]}, {1, 1}, {0, 0, 0, 0}}};
  } else {
    stages = {{{th[0], tw[0]}, {th[0], tw[0]}, {0, 0, th[3], tw[3]}},
              {{th[1], tw[1]}, {th[1], tw[1]}, {0, 0, 0, 0}},
              {{th[2], tw[2]}, {1, 1}, {0, 0, 0, 0}}};
  }
  const int n = static_cast<int>(stages.size());
  const double scale = inv_root(h * w, n);
  const std::string name = pool.name() + "_2conv";
  const std::string& out = pool.output(0);

  Patch p(ir);
  std::string in = pool.input(0);
  for (int i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    const Stage& s = stages[static_cast<size_t>(i)];
    const std::string weight = p.name_join(name, n == 1 ? "_weight" : fmt::format("_weight{}", i));
    p.set_const(weight, filled(*dtype, {c, 1, s.kernel[0], s.kernel[1]}, scale));
    const std::string stage_out = last ? out : p.name_join(out, fmt::format("_dw{}", i));
    p.op("Conv", {in, weight},
         {.outputs = stage_out,
          .name = last ? p.node_name(name, "") : p.name_join(name, fmt::format("_dw{}", i)),
          .attrs = {{"auto_pad", "NOTSET"},
                    {"strides", s.strides},
                    {"kernel_shape", s.kernel},
                    {"pads", s.pads},
                    {"group", c}}});
    if (!last) p.copy_record(stage_out, out);
    in = stage_out;
  }
  for (const onnx::NodeProto& stage : p.added()) p.record_conversion(stage.name(), pool);
  p.remove(pool);
  return p;
}

}  // namespace vexa::rules
