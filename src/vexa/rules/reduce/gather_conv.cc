// Gathers folded into a convolution's output channels: a Gather picking channels of a Conv,
// and a Gather permuting one piece of a Conv -> Reshape -> Split projection.
#include <fmt/ranges.h>
#include <algorithm>
#include <numeric>
#include <set>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// Some parameter input of the Conv (the weight, the bias) is no constant; an input listed
// under an empty name counts as none.
bool has_computed_param(const IRGraph& ir, const onnx::NodeProto& conv) {
  for (int i = 1; i < conv.input_size(); ++i)
    if (!ir.is_const(conv.input(i))) return true;
  return false;
}

// The Conv with its output channels taken in `order` (weight rows, bias entries): each
// constant rewritten under its own name when the Conv alone reads it, else as a new one.
onnx::NodeProto reorder_channels(Patch& p, const onnx::NodeProto& conv, const Ints& order) {
  onnx::NodeProto copy = conv;
  for (int i = 1; i < std::min(conv.input_size(), 3); ++i) {
    const std::string& name = conv.input(i);
    copy.set_input(i, p.rewrite_const(name, take(*p.ir().get_const(name), order, 0), "_gather"));
  }
  return copy;
}

}  // namespace

const Pattern _pat_fuse_conv_gather = {
    {"c", "Conv", {"x", "w", "b?"}},
    {"g", "Gather", {"c", Const::any().as("i")}, {Attr::is("axis", int64_t{1}, int64_t{0}, int64_t{0})}}};

// Gather(Conv(x, w, b), i, axis=1)  ->  Conv(x, w[i], b[i])
RuleResult _p_fuse_conv_gather(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const onnx::NodeProto& gather = m.node("g");
  const std::optional<Shape> out_shape = known_dims(ir, conv.output(0));
  const std::optional<Array> indices = m.array("i");
  if (!out_shape || out_shape->size() != 4)
    return decline(Cond("shape"), "the output of '{}' is not of a known 4-D shape", conv.name());
  if (has_computed_param(ir, conv))
    return decline(Cond("computed"), "a parameter of '{}' is computed, so its filters cannot be picked", conv.name());
  if (indices->ndim() != 1)
    return decline(Cond("indices_rank"), "the indices '{}' are of rank {}, not 1-D, so they are no list of channels",
                   m.value("i"), indices->ndim());
  if (const int64_t group = int_attr(ir, conv, "group").value_or(1); group != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), so picking filters would mix the groups", conv.name(),
                   group);
  const std::optional<Ints> order = positions_on_axis(*indices, (*out_shape)[1]);
  if (!order)
    return decline(Cond("index_range"), "an index of '{}' lies outside the {} channels", gather.name(),
                   (*out_shape)[1]);

  Patch p(ir);
  onnx::NodeProto copy = conv;
  // New constants: other readers of the weight keep it as it is.
  for (int i = 1; i < std::min(conv.input_size(), 3); ++i)
    copy.set_input(i, p.add_const(conv.input(i), "_gather", take(*ir.get_const(conv.input(i)), *order, 0)));
  copy.set_output(0, gather.output(0));
  p.remove(m.nodes());
  p.add(std::move(copy));
  return p;
}

// Conv -> Reshape (spreading the channels over dimensions) -> Split, one piece permuted by
// a Gather along the Split's axis  ->  the Conv's output channels in that order, the Gather
// bypassed.
// Matched by hand: the Reshape, Split and Gather lie below the Conv, and a pattern binds nodes through producers.
RuleResult _p_absorb_gather_into_attention_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& conv = *nodes[0];
  const onnx::NodeProto* rs = single_reader(ir, conv);
  if (!rs || rs->op_type() != "Reshape") return decline("the Conv's output is not read by one Reshape alone");
  const onnx::NodeProto* split = single_reader(ir, *rs);
  if (!split || split->op_type() != "Split") return decline("the Reshape's output is not read by one Split alone");
  const std::optional<Shape> rs_in = known_dims(ir, rs->input(0)), rs_out = known_dims(ir, rs->output(0));
  if (!rs_in || !rs_out || rs_in->size() != 4 || rs_out->size() != 4)
    return decline("the Reshape's shapes are not known and 4-D");
  const int64_t split_axis = int_attr(ir, *split, "axis").value_or(0);
  const ShapeMap parts = seperate_independent_part_for_reshape(*rs_in, *rs_out);
  const IndependentPart* channels = nullptr;
  for (const IndependentPart& pt : parts)
    if (contains(pt.in_axes, int64_t{1})) {
      channels = &pt;
      break;
    }
  if (!channels) return decline("no part of the Reshape {} to {} holds the channels", *rs_in, *rs_out);
  Ints in_non_1, out_non_1;
  for (int64_t a : channels->in_axes)
    if ((*rs_in)[a] != 1) in_non_1.push_back(a);
  for (int64_t a : channels->out_axes)
    if ((*rs_out)[a] != 1) out_non_1.push_back(a);
  if (in_non_1 != Ints{1})
    return decline(
        "the channels share their part of the Reshape {} to {} with other axes, so their order is not the Split's",
        *rs_in, *rs_out);
  if (!contains(out_non_1, split_axis)) return decline("the Split's axis {} does not cut the channels", split_axis);

  Ints split_len;
  if (default_opset(ir) < 13) {
    split_len = attr<Ints>(ir, *split, "split").value_or(Ints{});
  } else if (has_input(*split, 1)) {
    const std::optional<Array> s = ir.get_const(split->input(1));
    if (s && s->ndim() == 1) split_len = s->to_vector<int64_t>();
  }
  if (split_len.size() != static_cast<size_t>(split->output_size()) ||
      std::accumulate(split_len.begin(), split_len.end(), int64_t{0}) != (*rs_out)[split_axis] ||
      std::any_of(split_len.begin(), split_len.end(), [](int64_t v) { return v < 0; }))
    return decline("the Split gives no constant sizes cutting its axis {} of {}", split_axis, (*rs_out)[split_axis]);

  const onnx::NodeProto* gather = nullptr;
  size_t soi = 0;
  Ints index;
  for (int k = 0; k < split->output_size() && !gather; ++k) {
    const std::string& out = split->output(k);
    const onnx::NodeProto* g = ir.is_graph_output(out) ? nullptr : ir.single_consumer(out);
    if (!g || g->op_type() != "Gather" || g->input(0) != out || ir.is_graph_output(g->output(0))) continue;
    const std::optional<Array> idx = ir.get_const(g->input(1));
    if (!idx || idx->ndim() != 1 || int_attr(ir, *g, "axis").value_or(0) != split_axis) continue;
    const std::optional<Ints> pos = positions_on_axis(*idx, split_len[k]);
    if (!pos || std::set<int64_t>(pos->begin(), pos->end()).size() != static_cast<size_t>(split_len[k]) ||
        pos->size() != static_cast<size_t>(split_len[k]))
      continue;
    gather = g;
    soi = static_cast<size_t>(k);
    index = *pos;
  }
  if (!gather) return decline("no Split output is permuted by a Gather along the Split's axis alone");
  if (const int64_t group = int_attr(ir, conv, "group").value_or(1); group != 1)
    return decline("'{}' is grouped (group {}), so reordering its filters would mix the groups", conv.name(), group);
  if (has_computed_param(ir, conv))
    return decline("a parameter of the Conv is computed, so its filters cannot be reordered");

  // The new order along the Split's axis: every piece in place, piece soi in the Gather's.
  Ints starts = {0};
  for (int64_t s : split_len) starts.push_back(starts.back() + s);
  Ints along(static_cast<size_t>(starts.back()));
  std::iota(along.begin(), along.end(), int64_t{0});
  for (size_t j = 0; j < index.size(); ++j) along[static_cast<size_t>(starts[soi]) + j] = starts[soi] + index[j];
  // The channels laid out over the Reshape's channel dimensions, taken in that order along
  // the Split's one.
  Shape layout;
  for (int64_t a : channels->out_axes) layout.push_back((*rs_out)[a]);
  const int64_t at =
      std::find(channels->out_axes.begin(), channels->out_axes.end(), split_axis) - channels->out_axes.begin();
  Array channel_ids(DType::int64, layout);
  std::iota(channel_ids.mutable_values<int64_t>().begin(), channel_ids.mutable_values<int64_t>().end(), int64_t{0});
  const Ints order = take(channel_ids, along, at).to_vector<int64_t>();

  Patch p(ir);
  p.replace_value(gather->output(0), gather->input(0));
  p.remove(*gather);
  p.remove(conv);
  p.add(reorder_channels(p, conv, order));
  return p;
}

}  // namespace vexa::rules
