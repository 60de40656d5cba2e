// Copies as Concats: a Tile along one axis, a Resize of a 1 x 1 image (in no table: for
// callers that want them).
#include <fmt/ranges.h>

#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

// Tile(x, repeats), repeats 1 but on one axis where it is n  ->  Concat(x, .., x) of n
// copies along that axis.
RuleResult _p_convert_tile_to_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // In no table, so no row carries the pattern.
  static const Pattern pat = {{"t", "Tile", {"x", Const::any().as("repeats")}}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const std::vector<int64_t> repeats = m.array("repeats").to_vector<int64_t>();
  std::optional<size_t> axis;
  for (size_t i = 0; i < repeats.size(); ++i) {
    if (repeats[i] == 1) continue;
    if (axis)
      return decline(Cond("axes"), "'{}' repeats along two axes ({} and {}), which one Concat does not do",
                     m.node("t").name(), *axis, i);
    axis = i;
  }
  if (!axis)
    return decline(Cond("no_axis"), "'{}' repeats along no axis, so there is nothing to join", m.node("t").name());
  const int64_t n = repeats[*axis];
  if (n < 1) return decline(Cond("count"), "the repeat count {} of '{}' leaves nothing to join", n, m.node("t").name());
  Patch p(ir);
  p.op("Concat", std::vector<Input>(static_cast<size_t>(n), Input(m.value("x"))),
       {.outputs = m.node("t").output(), .attrs = {{"axis", static_cast<int64_t>(*axis)}}});
  p.remove(nodes);
  return p;
}

// Resize(x of [N, C, 1, 1]) to [N, C, h, w], h and w up to 32  ->  Concat of h copies along
// the height of Concat(x, .., x) of w copies along the width.
RuleResult _p_convert_resize_to_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& resize = *nodes[0];
  const auto i_shape = known_dims(ir, resize.input(0)), o_shape = known_dims(ir, resize.output(0));
  if (!i_shape || !o_shape || i_shape->empty() || o_shape->empty())
    return decline(Cond("shape"), "the shapes of '{}' are unknown, so the copies to join are unknown", resize.name());
  if (i_shape->size() != 4 || o_shape->size() != 4)
    return decline(Cond("rank"), "'{}' is not 4-D ({} to {}), so it has no height and width to fill", resize.name(),
                   *i_shape, *o_shape);
  if ((*i_shape)[2] != 1 || (*i_shape)[3] != 1)
    return decline(Cond("pixel"), "the input {} of '{}' is not 1 x 1, so the resize is no copy of one pixel", *i_shape,
                   resize.name());
  if ((*i_shape)[0] != (*o_shape)[0] || (*i_shape)[1] != (*o_shape)[1])
    return decline(Cond("channels"), "'{}' changes batch or channels ({} to {}), which copies do not", resize.name(),
                   *i_shape, *o_shape);
  const int64_t scale_y = (*o_shape)[2], scale_x = (*o_shape)[3];
  if (scale_x > 32 || scale_y > 32)
    return decline(Cond("copies"), "'{}' makes {} x {} copies, more than 32 either way", resize.name(), scale_y,
                   scale_x);
  if (scale_x < 1 || scale_y < 1)
    return decline(Cond("empty"), "the output of '{}' is empty, which leaves nothing to join", resize.name());
  Patch p(ir);
  const std::string& x = resize.input(0);
  const std::string x_out = p.fresh(fmt::format("{}_{}", x, scale_x));
  p.op("Concat", std::vector<Input>(static_cast<size_t>(scale_x), Input(x)),
       {.outputs = x_out, .name = p.fresh(resize.name() + "_1"), .attrs = {{"axis", int64_t{3}}}});
  p.op("Concat", std::vector<Input>(static_cast<size_t>(scale_y), Input(x_out)),
       {.outputs = resize.output(0), .name = p.fresh(resize.name() + "_2"), .attrs = {{"axis", int64_t{2}}}});
  p.remove(resize);
  return p;
}

}  // namespace vexa::rules
