// The chains in which converters deliver a dilated convolution (space to batch through
// SpaceToDepth, the convolution, batch to space through DepthToSpace) collapsed into one
// dilated convolution.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/format.h"

#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/rules/reduce/slice_split.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

// Why the Slice does not give every element of `in` in order: parameters that are computed,
// or an axis it cuts, samples or reverses (equal shapes alone let a reversal by step -1
// pass); none when it takes everything.
std::optional<std::string> why_not_whole(const IRGraph& ir, const onnx::NodeProto& slice, const Shape& in) {
  std::string why;
  std::optional<reduce_detail::SliceParams> s = reduce_detail::slice_params(ir, slice, why);
  if (!s) return why;
  const int64_t rank = static_cast<int64_t>(in.size());
  if (!reduce_detail::normalise_axes(s->axes, rank))
    return fmt::format("the axes {} of '{}' lie outside rank {}", s->axes, slice.name(), rank);
  for (size_t i = 0; i < s->axes.size(); ++i) {
    const int64_t d = in[static_cast<size_t>(s->axes[i])], step = s->steps[i];
    if (d == 0) continue;  // nothing to take or to reorder
    const auto at = [&](int64_t v, int64_t lo, int64_t hi) { return std::clamp(v < 0 ? v + d : v, lo, hi); };
    // ONNX's clamping: [0, d] for a positive step, [0, d - 1] and [-1, d - 1] for a negative one.
    const bool whole = step > 0 ? at(s->starts[i], 0, d) == 0 && at(s->ends[i], 0, d) == d && (step == 1 || d <= 1)
                                : d <= 1 && at(s->starts[i], 0, d - 1) == 0 && at(s->ends[i], -1, d - 1) == -1;
    if (!whole)
      return fmt::format(
          "the Slice '{}' steps by {} from {} to {} on axis {} of {}, so it does not keep every element "
          "in order",
          slice.name(), step, s->starts[i], s->ends[i], s->axes[i], d);
  }
  return std::nullopt;
}

// Pad, [Transpose | Reshape], SpaceToDepth, Transpose, Conv, Transpose, DepthToSpace,
// Transpose, Slice[, Transpose].
Pattern dilation_chain(bool reshape_first, bool trailing) {
  std::vector<Pattern::Node> n = {
      {"pad", "Pad", {"x", Const::any().as("amounts"), "v?"}},
      {"t1", reshape_first ? "Reshape" : "Transpose",
       reshape_first ? std::vector<In>{"pad", "_"} : std::vector<In>{"pad"}},
      {"s2d", "SpaceToDepth", {"t1"}},
      {"t3", "Transpose", {"s2d"}},
      {"conv", "Conv", {"t3", "w", "b?"}},
      {"t5", "Transpose", {"conv"}},
      {"d2s", "DepthToSpace", {"t5"}},
      {"t7", "Transpose", {"d2s"}},
      {"slice", "Slice", {"t7", "..."}},
  };
  if (trailing) n.push_back({"t9", "Transpose", {"slice"}});
  return Pattern(n);
}

// The block size when the chain is exactly a dilated convolution of batch 1: the Pad adds
// b zeros on each side of height and width and nothing else, the Transposes (or the
// Reshape) swap batch and channels around SpaceToDepth and DepthToSpace of block b, the
// last one gives channels last, the Slice keeps everything, and the inner Conv has unit
// strides and dilations and no pads. Why not otherwise.
struct Chain {
  int64_t block = 0;
  std::string why;
};
Chain dilation_block(const IRGraph& ir, const Match& m) {
  const auto stop = [](std::string why) { return Chain{.why = std::move(why)}; };
  const onnx::NodeProto& s2d = m.node("s2d");
  const std::optional<int64_t> b = int_attr(ir, s2d, "blocksize");
  if (!b || *b < 1)
    return stop(
        fmt::format("the SpaceToDepth '{}' has no positive block size, so the dilation is not known", s2d.name()));
  const onnx::NodeProto& pad = m.node("pad");
  if (const std::string mode = attr<std::string>(ir, pad, "mode").value_or("constant"); mode != "constant")
    return stop(fmt::format("the Pad '{}' is of mode '{}', and the dilated Conv pads with zeros", pad.name(), mode));
  if (m.has("v")) {
    const auto v = scalar_value(ir, m.value("v"));
    if (!v)
      return stop(
          fmt::format("the pad value '{}' of '{}' is no constant scalar, so it is not known to be the zero "
                      "the dilated Conv pads with",
                      m.value("v"), pad.name()));
    if (*v != 0)
      return stop(fmt::format("the pad value of '{}' is {}, not the zero the dilated Conv pads with", pad.name(), *v));
  }
  if (const Ints amounts = m.array("amounts").to_vector<int64_t>(); amounts != Ints{0, 0, *b, *b, 0, 0, *b, *b})
    return stop(
        fmt::format("the Pad '{}' adds {}, not the block size on each side of height and width alone ({}), "
                    "so it is not the padding of a dilation of {}",
                    pad.name(), amounts, Ints{0, 0, *b, *b, 0, 0, *b, *b}, *b));
  const auto x = known_dims(ir, m.value("x"));
  if (!x)
    return stop(
        fmt::format("the shape of the input '{}' is unknown, so it is not known to be of batch 1", m.value("x")));
  if (x->size() != 4 || (*x)[0] != 1)
    return stop(
        fmt::format("the input '{}' is of shape {}, not [1, C, H, W], so the swap of batch and channels does "
                    "not keep the data in order",
                    m.value("x"), *x));
  const onnx::NodeProto& t1 = m.node("t1");
  if (t1.op_type() == "Transpose") {
    if (const Ints perm = perm_of(ir, t1).value_or(Ints{}); perm != Ints{1, 0, 2, 3})
      return stop(
          fmt::format("the first Transpose '{}' has perm {}, not [1, 0, 2, 3], so the channels do not become "
                      "the batch the phase images are split from",
                      t1.name(), perm));
  } else if (const Shape want = {(*x)[1], 1, (*x)[2] + 2 * *b, (*x)[3] + 2 * *b};
             known_dims(ir, t1.output(0)) != want) {
    return stop(
        fmt::format("the Reshape '{}' does not give {}, so the channels do not become the batch the phase "
                    "images are split from",
                    t1.name(), want));
  }
  for (const char* t : {"t3", "t5"})
    if (const Ints perm = perm_of(ir, m.node(t)).value_or(Ints{}); perm != Ints{1, 0, 2, 3})
      return stop(
          fmt::format("the Transpose '{}' around the Conv has perm {}, not [1, 0, 2, 3], so the Conv does not "
                      "take the phase images as its batch",
                      m.node(t).name(), perm));
  if (const Ints perm = perm_of(ir, m.node("t7")).value_or(Ints{}); perm != Ints{1, 2, 3, 0})
    return stop(
        fmt::format("the Transpose '{}' after DepthToSpace has perm {}, not [1, 2, 3, 0], so the chain does "
                    "not give the channels-last map of the dilated Conv",
                    m.node("t7").name(), perm));
  if (const std::optional<int64_t> b2 = int_attr(ir, m.node("d2s"), "blocksize"); b2 != *b)
    return stop(
        fmt::format("the DepthToSpace '{}' has block size {} and the SpaceToDepth {}, so the phase images are "
                    "not put back where they came from",
                    m.node("d2s").name(), b2.value_or(0), *b));
  const onnx::NodeProto& conv = m.node("conv");
  for (const auto& [name, unit] :
       {std::pair<const char*, Ints>{"strides", {1, 1}}, {"dilations", {1, 1}}, {"pads", {0, 0, 0, 0}}})
    if (const auto v = attr<Ints>(ir, conv, name); v != unit)
      return stop(
          fmt::format("the inner Conv '{}' has {} {}, not {}, so it is no plain convolution of each phase "
                      "image",
                      conv.name(), name, v.value_or(Ints{}), unit));
  if (!explicit_pads(ir, conv))
    return stop(
        fmt::format("the inner Conv '{}' pads by auto_pad '{}', so it is no plain convolution of each phase "
                    "image",
                    conv.name(), auto_pad(ir, conv)));
  const onnx::NodeProto& slice = m.node("slice");
  const auto s_in = known_dims(ir, m.value("t7")), s_out = known_dims(ir, slice.output(0));
  if (!s_in)
    return stop(fmt::format("the shape of '{}' is unknown, so the Slice '{}' is not known to keep everything",
                            m.value("t7"), slice.name()));
  if (s_out && s_in != s_out)
    return stop(fmt::format("the Slice '{}' cuts {} to {}, so the chain gives less than the whole dilated convolution",
                            slice.name(), *s_in, *s_out));
  if (auto why = why_not_whole(ir, slice, *s_in)) return stop(*why);
  if (!s_out)
    return stop(fmt::format("the shape of '{}' is unknown, so the Slice '{}' is not known to keep everything",
                            slice.output(0), slice.name()));
  return {.block = *b};
}

// The dilated Conv of the chain: Conv(x, W, b) with dilations and pads b.
OpResult dilated_conv(Patch& p, const IRGraph& ir, const Match& m, int64_t b, const std::string& output) {
  const onnx::NodeProto& conv = m.node("conv");
  std::vector<Input> inputs = {m.value("x"), m.value("w")};
  if (m.has("b")) inputs.emplace_back(m.value("b"));
  return p.op("Conv", std::move(inputs),
              {.outputs = output,
               .name = conv.name(),
               .attrs = {{"dilations", Ints{b, b}},
                         {"group", group_of(ir, conv)},
                         {"kernel_shape", attr<Ints>(ir, conv, "kernel_shape")},
                         {"pads", Ints{b, b, b, b}},
                         {"strides", Ints{1, 1}}}});
}

}  // namespace

// The nine-node chain (x [1, C, H, W], output y [1, Ho, Wo, M])  ->
// Transpose(Conv(x, W, b, dilations b, pads b), [0, 2, 3, 1]): SpaceToDepth splits the
// padded map into b² phase images, each convolved alone, and DepthToSpace interleaves them
// again, which is the dilated convolution over the padded map.
const Pattern _pat_replace_tf_dilation_conv = dilation_chain(false, false);
const Pattern _pat_replace_tf_dilation_conv2 = dilation_chain(true, false);
RuleResult _p_replace_tf_dilation_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const Chain chain = dilation_block(ir, m);
  if (chain.block == 0) return decline(Cond("chain"), chain.why);
  const auto y = known_dims(ir, m.node("slice").output(0));
  const std::string& t = m.node("conv").output(0);
  Patch p(ir);
  dilated_conv(p, ir, m, chain.block, t);
  p.set_shape(t, to_dims(Shape{(*y)[0], (*y)[3], (*y)[1], (*y)[2]}));
  p.op("Transpose", {t},
       {.outputs = m.node("slice").output(0),
        .name = p.node_name(m.node("conv").name(), "_2tp"),
        .attrs = {{"perm", Ints{0, 2, 3, 1}}}});
  p.remove(m.nodes());
  return p;
}

// The chain followed by Transpose [0, 3, 1, 2] (channels first again)  ->  the dilated
// Conv alone, writing the trailing Transpose's output.
const Pattern _pat_replace_tf_dilation_conv_with_t = dilation_chain(false, true);
RuleResult _p_replace_tf_dilation_conv_with_t(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const Chain chain = dilation_block(ir, m);
  if (chain.block == 0) return decline(Cond("chain"), chain.why);
  if (perm_of(ir, m.node("t9")) != Ints{0, 3, 1, 2})
    return decline(
        Cond("perm"),
        "the trailing Transpose '{}' has perm {}, not [0, 3, 1, 2], so it does not give channels first again",
        m.node("t9").name(), perm_of(ir, m.node("t9")).value_or(Ints{}));
  Patch p(ir);
  dilated_conv(p, ir, m, chain.block, m.node("t9").output(0));
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
