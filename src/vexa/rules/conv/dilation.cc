// The chains in which converters deliver a dilated convolution (space to batch through
// SpaceToDepth, the convolution, batch to space through DepthToSpace) collapsed into one
// dilated convolution.
#include <string>
#include <vector>

#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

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
// strides and dilations and no pads. A reason otherwise.
struct Chain {
  int64_t block = 0;
  std::string why;
};
Chain dilation_block(const IRGraph& ir, const Match& m) {
  const auto fail = [](std::string why) { return Chain{.why = std::move(why)}; };
  const std::optional<int64_t> b = int_attr(ir, m.node("s2d"), "blocksize");
  if (!b || *b < 1) return fail("the SpaceToDepth has no block size");
  const onnx::NodeProto& pad = m.node("pad");
  if (attr<std::string>(ir, pad, "mode").value_or("constant") != "constant")
    return fail("the Pad is not of constant mode");
  if (m.has("v")) {
    const auto v = scalar_value(ir, m.value("v"));
    if (!v || *v != 0) return fail("the Pad's value is not a constant zero");
  }
  if (m.array("amounts").to_vector<int64_t>() != Ints{0, 0, *b, *b, 0, 0, *b, *b})
    return fail("the Pad does not add the block size on each side of height and width alone");
  const auto x = known_dims(ir, m.value("x"));
  if (!x || x->size() != 4 || (*x)[0] != 1) return fail("the input is not of a known shape [1, C, H, W]");
  const onnx::NodeProto& t1 = m.node("t1");
  if (t1.op_type() == "Transpose") {
    if (perm_of(ir, t1) != Ints{1, 0, 2, 3}) return fail("the first Transpose does not swap batch and channels");
  } else if (known_dims(ir, t1.output(0)) != Shape{(*x)[1], 1, (*x)[2] + 2 * *b, (*x)[3] + 2 * *b}) {
    return fail("the Reshape does not swap batch and channels");
  }
  for (const char* t : {"t3", "t5"})
    if (perm_of(ir, m.node(t)) != Ints{1, 0, 2, 3})
      return fail("a Transpose around the Conv does not swap batch and channels");
  if (perm_of(ir, m.node("t7")) != Ints{1, 2, 3, 0})
    return fail("the Transpose after DepthToSpace does not give channels last");
  if (int_attr(ir, m.node("d2s"), "blocksize") != *b) return fail("DepthToSpace and SpaceToDepth differ in block size");
  const onnx::NodeProto& conv = m.node("conv");
  if (attr<Ints>(ir, conv, "strides") != Ints{1, 1} || attr<Ints>(ir, conv, "dilations") != Ints{1, 1} ||
      attr<Ints>(ir, conv, "pads") != Ints{0, 0, 0, 0} || !explicit_pads(ir, conv))
    return fail("the inner Conv has strides, dilations or pads");
  const auto s_in = known_dims(ir, m.value("t7")), s_out = known_dims(ir, m.node("slice").output(0));
  if (!s_in || s_in != s_out) return fail("the Slice cuts something or its shapes are not known");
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
RuleResult _p_replace_tf_dilation_conv(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  static const Pattern with_transpose = dilation_chain(false, false), with_reshape = dilation_chain(true, false);
  const Match m = match_any(ir, nodes, {&with_transpose, &with_reshape});
  if (!m) return m.decline();
  const Chain chain = dilation_block(ir, m);
  if (chain.block == 0) return decline(chain.why);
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
RuleResult _p_replace_tf_dilation_conv_with_t(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  static const Pattern pat = dilation_chain(false, true);
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const Chain chain = dilation_block(ir, m);
  if (chain.block == 0) return decline(chain.why);
  if (perm_of(ir, m.node("t9")) != Ints{0, 3, 1, 2})
    return decline("the trailing Transpose does not give channels first");
  Patch p(ir);
  dilated_conv(p, ir, m, chain.block, m.node("t9").output(0));
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
