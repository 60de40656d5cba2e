// Depthwise convolutions the NPU cannot run as they stand: a kernel longer than 8 along one
// side cut into two tiles, and a channel multiplier of 2 before a swish split into two.
#include <string>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Replaces a depthwise convolution by two smaller ones and joins their results under the old
// output name. Both rules have the same build: a chain of checks that returns a decline with its
// reason at the first failure, then a Patch that is begun once the checks have passed. Constant
// weights and biases are cut while the rule runs, so the graph gains ready-made pieces instead of
// nodes that slice them. The first rule cuts along a spatial axis and joins by Add; the second
// cuts along the output channels, joins by Concat and must then correct the weight of the Conv
// that follows. The limit below serves the first rule.
constexpr int64_t kDepthwiseKernel = 8;

}  // namespace

// Conv(x, w, b) depthwise, kernel S x L (L > 8 >= S, L < 2 S) spanning x along L  ->
// Add(Conv(x[:S], w[:S], b / 2), Conv(x[S:], w[S:], b / 2)) along that axis: each output
// element sums the L rows (columns) of the window, S of them in one tile, L - S in the other.
const Pattern _pat_tiling_depthwise_conv = {{"c", "Conv", {"x", Const::any().as("w"), Const::any().as("b")}}};
// The later checks lean on the earlier ones: dimensions are indexed after both ranks are known to
// be 4, and the long side is named once exactly one side is known to exceed the limit. Both `w`
// and `b` are required constants in the pattern, so a Conv without a bias does not match.
RuleResult _p_tiling_depthwise_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& conv = m.node("c");
  const auto in = known_dims(ir, conv.input(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "the input '{}' of '{}' is not of a known 4-D shape, so its long side is not known",
                   conv.input(0), conv.name());
  const auto w_shape = conv.input_size() > 1 ? known_dims(ir, conv.input(1)) : std::nullopt;
  if (!w_shape || w_shape->size() != 4)
    return decline(Cond("weight_shape"), "the weight of '{}' is not of a known 4-D shape, so its kernel is not known",
                   conv.name());
  const int64_t k_h = (*w_shape)[2], k_w = (*w_shape)[3];
  // The two comparisons are equal when both sides or neither side exceed the limit. A 12 x 8
  // kernel passes, while 12 x 9 and 8 x 8 are declined.
  if ((k_h > kDepthwiseKernel) == (k_w > kDepthwiseKernel))
    return decline(Cond("long_side"),
                   "{} of the kernel {} x {} {} {}, not exactly one, so there is no long side to fold",
                   k_h > kDepthwiseKernel ? "both sides" : "no side", k_h, k_w,
                   k_h > kDepthwiseKernel ? "exceed" : "exceeds", kDepthwiseKernel);
  if ((*w_shape)[1] != 1)
    return decline(Cond("depthwise"), "the weight has {} input channels per group, not 1, so the Conv is not depthwise",
                   (*w_shape)[1]);
  const int64_t c = (*in)[1];
  // One filter per input channel is needed, since the tiles take their group count from the
  // weight's first axis. A channel multiplier of 2 fails here.
  if ((*w_shape)[0] != c || group_of(ir, conv) != c)
    return decline(Cond("depthwise"),
                   "the {} output channels and group {} are not the {} input channels, so the Conv is not depthwise",
                   (*w_shape)[0], group_of(ir, conv), c);
  // Absent attributes are read as their ONNX defaults, so a Conv that leaves them out passes.
  if (attr<Ints>(ir, conv, "dilations").value_or(Ints{1, 1}) != Ints{1, 1} ||
      attr<Ints>(ir, conv, "pads").value_or(Ints(4, 0)) != Ints(4, 0) ||
      attr<Ints>(ir, conv, "strides").value_or(Ints{1, 1}) != Ints{1, 1})
    return decline(Cond("dense_window"),
                   "'{}' is dilated, padded or strided, and the fold takes a dense window at every position",
                   conv.name());
  // This turns away the SAME modes. VALID still passes, and means the same as the NOTSET with zero
  // pads written on the tiles.
  if (same_auto_pad(ir, conv))
    return decline(Cond("auto_pad"),
                   "'{}' pads automatically ({}), and the fold takes a dense window at every position", conv.name(),
                   auto_pad(ir, conv));
  const bool on_h = k_h > k_w;
  const int64_t axis = on_h ? 2 : 3, long_side = on_h ? k_h : k_w, short_side = on_h ? k_w : k_h;
  // The input is cut once, at row S, which fits a single window position. With a kernel of 12 over
  // an extent of 14, the window starting at row 2 would need its cut two rows further on.
  if ((*in)[static_cast<size_t>(axis)] != long_side)
    return decline(Cond("full_length"),
                   "the kernel side {} does not span the input extent {} along axis {}, so it is no full-length window",
                   long_side, (*in)[static_cast<size_t>(axis)], axis);
  // Integer division gives 1 exactly while S <= L < 2 S: 15 / 8 passes, 16 / 8 does not. The rest
  // L - S is then shorter than S, which is at most 8, so neither tile has a side above the limit.
  if (long_side / short_side != 1)
    return decline(Cond("long_side_ratio"),
                   "the long side {} is twice the short side {} or more, which the fold does not take", long_side,
                   short_side);
  const Array w = m.array("w"), b = m.array("b");
  // Both tiles add a bias and the Add sums them, so each carries half. The divisor takes the
  // bias's own float type, which keeps the halves from widening.
  const Array half_b = divide(b, scalar_like(2.0, b));
  // One list cuts both the input and the weight, so the two cuts cannot drift apart. A 12 x 8
  // kernel gives {8, 4}.
  const Ints sizes = {short_side, long_side - short_side};
  Patch p(ir);
  const OpResult parts =
      p.op("Split", {conv.input(0), sizes}, {.outputs = Outputs::count(2), .attrs = {{"axis", axis}}});
  std::vector<std::string> tiles;
  int64_t begin = 0;
  for (int i = 0; i < 2; ++i) {
    // Weight row r has to stay with input row r. For sizes {8, 4} the pieces are rows 0 to 7 and 8
    // to 11, matching the outputs of the Split in order.
    const Array piece = slice(w, {begin}, {begin + sizes[static_cast<size_t>(i)]}, {axis});
    begin += sizes[static_cast<size_t>(i)];
    // The kernel shape is read from the piece because the tiles differ, such as 8 x 8 and 4 x 8.
    // The cut leaves axis 0 whole, so its length is still the channel count and serves as the
    // group.
    tiles.push_back(p.op("Conv", {parts.outputs[static_cast<size_t>(i)], piece, half_b},
                         {.name = p.name_join(conv.name(), fmt::format("_{}", i)),
                          .attrs = {{"auto_pad", "NOTSET"},
                                    {"strides", Ints{1, 1}},
                                    {"kernel_shape", Ints{piece.dim(2), piece.dim(3)}},
                                    {"pads", Ints{0, 0, 0, 0}},
                                    {"group", piece.dim(0)}}}));
  }
  // Taking over the matched Conv's output name lets its readers stay as they are.
  p.op("Add", {tiles[0], tiles[1]}, {.outputs = conv.output(0)});
  p.remove(conv);
  return p;
}

// Conv(x, w[2C, 1, ...], group C) -> uxSwish -> Conv(., v)  ->  Concat(Conv(x, w[0::2]),
// Conv(x, w[1::2])) -> uxSwish -> Conv(., v[:, even columns, then odd ones]): the two halves
// give the even and the odd output channels, and the last weight follows the new order.
const Pattern _pat_tiling_group_conv_act = {{"g", "Conv", {"x", Const::any().as("gw"), "gb?"}},
                                            {"s", "uxSwish", {"g"}},
                                            {"c", "Conv", {"s", Const::any().as("cw"), "..."}}};
// Handles a chain of three nodes, of which the first is replaced, the activation stays as it is
// and the last only gets a new weight. The checks therefore cover both Convs before anything is
// built.
RuleResult _p_tiling_group_conv_act(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& gconv = m.node("g");
  const auto in = known_dims(ir, gconv.input(0)), out = known_dims(ir, gconv.output(0));
  if (!in || in->empty() || !out || out->empty())
    return decline(Cond("shape"), "the shape of '{}' is not known, so its channels cannot be tiled",
                   !in || in->empty() ? gconv.input(0) : gconv.output(0));
  if (in->size() <= 3)
    return decline(Cond("rank"), "the input '{}' has only {}, so it has no two spatial axes to tile over",
                   gconv.input(0), counted(in->size(), "axis", "axes"));
  const int64_t c = (*in)[1];
  if (out->size() < 2 || (*out)[1] != 2 * c)
    return decline(Cond("channels"),
                   "the output '{}' of shape {} does not have twice the {} input channels, so it has no even and odd "
                   "halves",
                   gconv.output(0), *out, c);
  // With C groups and 2 C outputs, input channel k makes outputs 2k and 2k + 1. That interleaving
  // is why a step of 2 separates the halves.
  if (group_of(ir, gconv) != c)
    return decline(Cond("group"),
                   "the group {} of '{}' is not the {} input channels, so each group does not make two channels",
                   group_of(ir, gconv), gconv.name(), c);
  // A missing bias is accepted; the halves are then built without one.
  if (m.has("gb") && !ir.is_const(m.value("gb")))
    return decline(Cond("bias_computed"),
                   "the bias '{}' is computed, so it cannot be split into the even and odd channels", m.value("gb"));
  const size_t spatial = in->size() - 2;
  // The new Convs are given no dilations attribute, so a value other than 1 would be lost.
  if (!all_of_value(attr<Ints>(ir, gconv, "dilations").value_or(Ints(spatial, 1)), 1))
    return decline(Cond("dilation"),
                   "the grouped Conv '{}' is dilated, which the split into even and odd channels does not carry",
                   gconv.name());
  const onnx::NodeProto& conv = m.node("c");
  // In a grouped Conv, a weight column counts channels within its group, so moving columns could
  // not follow channels that change groups.
  if (group_of(ir, conv) != 1)
    return decline(Cond("last_group"),
                   "the last Conv '{}' is grouped (group {}), so its weight cannot be split by input channel",
                   conv.name(), group_of(ir, conv));
  const Array gw = m.array("gw"), cw = m.array("cw");
  if (cw.ndim() < 2 || cw.dim(1) != 2 * c)
    return decline(Cond("last_weight"),
                   "the last Conv '{}' of weight {} does not read the {} channels, so its weight cannot be split "
                   "into even and odd",
                   conv.name(), cw.shape(), 2 * c);

  // Takes every second entry along `axis`, starting at `first`. Of four rows, 0 gives rows 0 and
  // 2, and 1 gives rows 1 and 3.
  const auto half = [&](const Array& a, int64_t axis, int64_t first) {
    return slice(a, {first}, {a.dim(axis)}, {axis}, {2});
  };
  Patch p(ir);
  std::vector<std::string> halves;
  // Each half holds C filters over the same C groups, one output per input channel. Input extent,
  // kernel and stride are those of the matched Conv, so even a SAME `auto_pad` works out to the
  // same padding and can be copied.
  for (int i = 0; i < 2; ++i) {
    std::vector<Input> inputs = {gconv.input(0), half(gw, 0, i)};
    if (m.has("gb")) inputs.push_back(half(*ir.get_const(m.value("gb")), 0, i));
    const std::string suffix = fmt::format("_{}", i + 1);
    halves.push_back(p.op("Conv", std::move(inputs),
                          {.name = p.name_join(gconv.name(), suffix),
                           .outputs_ref = gconv.input(0) + suffix,
                           .attrs = {{"auto_pad", auto_pad(ir, gconv)},
                                     {"strides", attr<Ints>(ir, gconv, "strides")},
                                     {"kernel_shape", attr<Ints>(ir, gconv, "kernel_shape")},
                                     {"pads", attr<Ints>(ir, gconv, "pads", false)},
                                     {"group", c}}}));
  }
  // The value keeps its name but its channels now stand in another order, so this step and the
  // weight change below belong together.
  p.op("Concat", {halves[0], halves[1]}, {.outputs = gconv.output(0), .attrs = {{"axis", 1}}});
  // Weight columns take the order of the Concat. For C = 2 the channels arrive as 0, 2, 1, 3, and
  // so do the columns; the sum over input channels is then unchanged, and so is the last Conv's
  // output.
  p.rewrite_input(conv, 1, concat({half(cw, 1, 0), half(cw, 1, 1)}, 1), "_reordered");
  p.remove(gconv);
  return p;
}

}  // namespace vexa::rules
