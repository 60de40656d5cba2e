// Pads folded into MaxPool, Conv and AveragePool, and Slices of a Conv's output into its pads.
#include <limits>

#include "../../common/log_recorder.h"
#include "conv_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Changes the optimisation level and leaves the other options at their defaults.
IRGraphOptions level(int64_t opt_level) {
  IRGraphOptions o;
  o.settings.opt_level = opt_level;
  return o;
}

// The Pad is n0 and the MaxPool n1. The pooling reads a padded graph input, about whose values
// nothing is known, so a constant Pad has no lower bound to rely on. Without a value the Pad uses
// ONNX's default of 0.
onnx::ModelProto pad_maxpool(const Ints& amounts, const std::string& mode = "constant",
                             std::optional<Array> value = std::nullopt, Ints pool_pads = {0, 0, 0, 0},
                             Ints kernel = {3, 3}, Ints dilations = {}) {
  std::vector<onnx::AttributeProto> attrs = {attr("kernel_shape", kernel), attr("pads", pool_pads)};
  // Added when given, so that the other cases run with the attribute absent.
  if (!dilations.empty()) attrs.push_back(attr("dilations", dilations));
  return Net({1, 2, 6, 6}).pad(amounts, mode, value).op("MaxPool", attrs).build();
}

// Amounts list the starts of the axes N, C, H, W and then their ends, so this is 1 on both sides
// of height and width. The pads attribute has the same order without N and C: {1, 1, 1, 1}.
const Ints kHw1 = {0, 0, 1, 1, 0, 0, 1, 1};
const Ints kHw2 = {0, 0, 2, 2, 0, 0, 2, 2};

// x -> `before` (Relu, Sigmoid, Clip with `clip` bounds) -> Pad (constant 0) -> MaxPool 3x3.
onnx::ModelProto bounded_pad_maxpool(const std::string& before, std::vector<float> clip = {}) {
  Net net({1, 2, 6, 6});
  std::vector<std::string> more;
  // Clip takes its bounds as inputs, the lower first and then the upper. The lower one decides the
  // fold: at 0 the input cannot fall below the padded zeros, at -1 it can.
  for (size_t i = 0; i < clip.size(); ++i) more.push_back(net.init("clip" + std::to_string(i), Array::scalar(clip[i])));
  return net.op(before, {}, more)
      .pad(kHw1, "constant", Array::scalar(0.0f))
      .op("MaxPool", {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{0, 0, 0, 0})})
      .build();
}

// x -> Pad (reflect, `amounts`) -> MaxPool of `kernel` with `strides` and its own `pads`.
onnx::ModelProto reflect_maxpool(const Ints& amounts, int64_t kernel, Ints strides = {1, 1},
                                 Ints pool_pads = {0, 0, 0, 0}) {
  // Counting from the first real element, a Pad of 1 puts element 1 at -1, and a window of 3 reads
  // -1, 0 and 1, so it holds the original as well. A Pad of 2 starts the window at -2, where it
  // reads copies of 2 and 1 but neither original. Own padding of 1 in the pooling shifts the start
  // in the same way: -2, -1 and 0 leave element 1 out.
  return Net({1, 2, 7, 7})
      .pad(amounts, "reflect")
      .op("MaxPool", {attr("kernel_shape", Ints{kernel, kernel}), attr("strides", strides), attr("pads", pool_pads)})
      .build();
}

TEST(FoldPadMaxPool, Cases) {
  // A pad value computed at run time.
  Net computed({1, 2, 6, 6});
  computed.b.input("v", Ints{});
  // The value is known when the model runs and not before, so the rule cannot compare it with 0.
  computed.b.node("Neg", {"v"}, {"value"}, "neg");
  computed.node("Pad", {"x", computed.init("amounts", Array::from_vector(kHw1)), "value"});
  computed.op("MaxPool", {attr("kernel_shape", Ints{3, 3})});
  // MaxPool's own padding cannot be the maximum, so a fold is right where the padded elements add
  // nothing to a window. An edge copy adds nothing while its window also reads the border element:
  // with a pad of 1 and 3 taps, the first window reads -1, 0 and 1. With dilation 2 it reads -1, 1
  // and 3, takes the copy of element 0 but not element 0 itself, and the fold would lose that
  // value. A pad of 2 before a window of 2 leaves a window of copies alone.
  const RuleCase cases[] = {
      {.name = "edge, level 2",
       .model = pad_maxpool(kHw1, "edge"),
       .op_counts = {{"Pad", 0}},
       .fired = {"fuse_pad_into_maxpool"},
       .options = level(2)},
      {.name = "edge added to existing pads",
       .model = pad_maxpool({0, 0, 1, 2, 0, 0, 0, 1}, "edge", std::nullopt, {1, 0, 1, 0}, {3, 4}),
       .fired = {"fuse_pad_into_maxpool"},
       .options = level(1)},
      // The pooling's own padding never wins, the Pad's zeros do where the input holds values
      // below them: folded only where it cannot (the fold gave -3.70 for a window of
      // negatives whose maximum is the zero).
      {.name = "constant without value over any values, level 3",
       .model = pad_maxpool(kHw1),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "can hold values below the pad value 0"},
      {.name = "constant 0.0 over any values, level 3",
       .model = pad_maxpool(kHw1, "constant", Array::scalar(0.0f)),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "can hold values below the pad value 0"},
      {.name = "constant 0.0 after a Relu, level 3",
       .model = bounded_pad_maxpool("Relu"),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "constant 0.0 after a Sigmoid, level 3",
       .model = bounded_pad_maxpool("Sigmoid"),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "constant 0.0 after a Clip at 0, level 3",
       .model = bounded_pad_maxpool("Clip", {0.0f, 6.0f}),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "constant 0.0 after a Clip at -1, level 3",
       .model = bounded_pad_maxpool("Clip", {-1.0f, 1.0f}),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "can hold values below the pad value 0"},
      // A reflect Pad of p before a window of k taps: the windows at the border read the p
      // reflected elements themselves where 2p <= k - 1.
      {.name = "reflect 1 before a 3x3 window, level 3",
       .model = pad_maxpool(kHw1, "reflect"),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "reflect 2 before a 5x5 window with stride 2",
       .model = reflect_maxpool(kHw2, 5, {2, 2}),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "reflect 2 before a 3x3 window",
       .model = reflect_maxpool(kHw2, 3),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "that the Pad reflects to"},
      {.name = "reflect 1 before a 3x3 window with padding of its own",
       .model = reflect_maxpool(kHw1, 3, {1, 1}, {1, 1, 1, 1}),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "that the Pad reflects to"},
      {.name = "reflect 1 at the start before a 3x3 window with stride 2",
       .model = reflect_maxpool({0, 0, 1, 1, 0, 0, 0, 0}, 3, {2, 2}),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "constant, level 2",
       .model = pad_maxpool(kHw1),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .options = level(2)},
      {.name = "constant 0.5, level 3",
       .model = pad_maxpool(kHw1, "constant", Array::scalar(0.5f)),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "negative amounts",
       .model = pad_maxpool({0, 0, -1, 1, 0, 0, 1, 1}, "edge"),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "channel amounts",
       .model = pad_maxpool({0, 1, 1, 1, 0, 0, 1, 1}, "edge"),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "batch amounts",
       .model = pad_maxpool({1, 0, 1, 1, 0, 0, 1, 1}, "edge"),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "a computed pad value, level 3",
       .model = computed.build(),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "a pad reaching the window",
       .model = pad_maxpool({0, 0, 2, 0, 0, 0, 0, 0}, "edge", std::nullopt, {0, 0, 0, 0}, {2, 2}),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      {.name = "edge before a dilated window",
       .model = pad_maxpool(kHw1, "edge", std::nullopt, {0, 0, 0, 0}, {3, 3}, {2, 2}),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"}},
      // Found by the rule fuzzer: the output lost its last column, whose window starts in
      // the Pad's amounts.
      {.name = "edge before a MaxPool rounding up",
       .model = Net({1, 2, 5, 3})
                    .pad({0, 0, 0, 1, 0, 0, 2, 1}, "edge")
                    .op("MaxPool", {attr("kernel_shape", Ints{3, 2}), attr("pads", Ints{0, 0, 0, 0}),
                                    attr("strides", Ints{1, 2}), attr("ceil_mode", int64_t{1})})
                    .build(),
       .fires = false,
       .rows = {"fuse_pad_into_maxpool"},
       .reason = "ceil_mode"},
  };
  // The ceil_mode case in numbers: the width is 1 + 3 + 1 = 5, and a window of 2 with stride 2
  // rounds up to three columns, starting at 0, 2 and 4. Position 4 is the Pad's last column. As
  // pooling padding it would be a place where no window may start, which leaves two columns.
  run_rule_cases(cases, conv_fuse_rules());
}

// A Pad with an axes input: its amounts cover the named axes only. (The checker here knows
// no Pad with four inputs: the input is added to the built graph.)
TEST(FoldPadMaxPool, AxesInputRefused) {
  IRGraph ir(pad_maxpool(kHw1, "edge"));
  QuantTab tab;
  // The Pad was added first, hence index 0. The reference is used again after the first
  // apply_rule, which relies on a refused rule leaving the nodes in place.
  onnx::NodeProto& pad = *ir.node().Mutable(0);
  // The axes named are the four in their natural order, so the amounts mean what they meant
  // before. The refusal is for the input's presence, not for what it holds.
  ir.set_const("axes", Array::from_vector(Ints{0, 1, 2, 3}));
  // Fills the third place, that of the pad value, so that the axes land in the fourth, at index 3.
  ir.add_input(pad, "");
  ir.add_input(pad, "axes");
  EXPECT_FALSE(test_common::apply_rule(ir, rules::_p_fuse_pad_into_maxpool, {"n0", "n1"}, tab));
  // The same graph folds once the axes name is taken out, which shows that nothing else caused the
  // refusal.
  ir.set_input(pad, 3, "");
  EXPECT_TRUE(test_common::apply_rule(ir, rules::_p_fuse_pad_into_maxpool, {"n0", "n1"}, tab));
}

// The folded pads; a fold that keeps every window's maximum warns of no drift.
TEST(FoldPadMaxPool, PadsAndNoDriftWarning) {
  // The Pad's amounts are added to the pooling's pads side by side: starts 1, 2 and ends 0, 1 on
  // top of {1, 0, 1, 0} give {2, 2, 1, 1}. The case of 20 stays just under its window of 21, and
  // shows that the limit of 15 for a Conv does not hold here.
  struct Case {
    const char* what;
    onnx::ModelProto model;
    int64_t opt_level;
    Ints pads;
  } cases[] = {
      {"edge", pad_maxpool(kHw1, "edge"), 2, {1, 1, 1, 1}},
      {"edge, existing pads",
       pad_maxpool({0, 0, 1, 2, 0, 0, 0, 1}, "edge", std::nullopt, {1, 0, 1, 0}, {3, 4}),
       3,
       {2, 2, 1, 1}},
      {"reflect", pad_maxpool(kHw1, "reflect"), 3, {1, 1, 1, 1}},
      {"20 on each side",
       pad_maxpool({0, 0, 20, 20, 0, 0, 20, 20}, "edge", std::nullopt, {0, 0, 0, 0}, {21, 21}),
       3,
       {20, 20, 20, 20}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created before the fold and anew for each case, so a message is counted against the case
    // that logged it.
    LogRecorder log;
    const auto ir = fused(c.model, level(c.opt_level));
    EXPECT_EQ(ir->get_attr_ints(node_of(*ir, "n1"), "pads"), c.pads);
    // The MaxPool reads the graph input directly: the Pad is bypassed and not just emptied.
    EXPECT_EQ(node_of(*ir, "n1").input(0), "x");
    // A check for absence also passes when the wording here differs from the logged one, so this
    // string has to follow the message if that changes.
    EXPECT_FALSE(log.has("For Pad [n0], pad mode is not edge, fusing to MaxPool may cause results driftting."));
  }
}

// The Pad is n0 and the Conv n1. An absent value means zeros, which is what a Conv pads with; that
// match is what lets the Pad move into the Conv's pads.
onnx::ModelProto pad_conv(const Ints& amounts, ConvSpec s = {}, std::optional<Array> value = std::nullopt,
                          const std::string& mode = "constant", Ints in = {1, 3, 6, 6}) {
  return Net(in).pad(amounts, mode, value).conv(s).op("Relu").build();
}
// The kernel is added to the caller's attributes. No pads are passed, so after a fold the
// pooling's pads come from the Pad alone.
onnx::ModelProto pad_avgpool(const Ints& amounts, std::vector<onnx::AttributeProto> more = {}) {
  more.push_back(attr("kernel_shape", Ints{3, 3}));
  return Net({1, 3, 6, 6}).pad(amounts).op("AveragePool", more).build();
}

TEST(FoldPadConv, Cases) {
  // The Pad feeds the Conv's weight.
  Net into_weight({1, 3, 6, 6});
  const std::string w = into_weight.init("w0", into_weight.rand({4, 3, 1, 1}));
  // Padding turns the 1x1 weight into a 3x3 one, 4x3x3x3. The Pad is joined to the Conv as in the
  // cases that fold, but through input 1: moving its amounts into the pads would pad the data
  // instead.
  into_weight.b.node("Pad", {w, into_weight.init("amounts", Array::from_vector(Ints{0, 0, 1, 1, 0, 0, 1, 1}))}, {"wp"},
                     "padw");
  into_weight.node("Conv", {"x", "wp"});
  // A computed pad value.
  Net computed({1, 3, 6, 6});
  computed.b.input("v", Ints{});
  computed.b.node("Neg", {"v"}, {"value"}, "neg");
  computed.node("Pad", {"x", computed.init("amounts", Array::from_vector(kHw1)), "value"});
  computed.conv({});
  // A weight read by a second Conv, narrowed by channel padding.
  Net shared({1, 3, 6, 6});
  // Six input channels: the three of x plus one padded in front and two behind. Padded channels
  // are zero and add nothing, so the fold can cut the weight down to its channels 1 to 3.
  const std::string ws = shared.init("ws", shared.rand({4, 6, 3, 3}));
  shared.pad({0, 1, 0, 0, 0, 2, 0, 0}).conv({}, ws);
  const std::string a = shared.cur;
  // The second Conv feeds real data to all six channels. The narrowed weight must therefore be a
  // new constant, as cutting ws itself would break this Conv; making its result an output keeps it
  // in the graph.
  shared.b.input("z", Ints{1, 6, 6, 6});
  shared.b.node("Conv", {"z", ws}, {"other"}, "other").output("other");
  shared.cur = a;
  // The cases at 15 and 16 mark the largest amount taken on a side. Edge, reflect and 0.5 are
  // refused because a Conv pads with zeros. In the grouped case 3 + 1 channels form two groups of
  // two; without the padded channel the three left cannot be split in two.
  const RuleCase cases[] = {
      {.name = "[0, 0, 1, 1, 0, 0, 1, 1] before a Conv",
       .model = pad_conv(kHw1),
       .op_counts = {{"Pad", 0}},
       .fired = {"fuse_pad_into_conv"}},
      {.name = "asymmetric", .model = pad_conv({0, 0, 0, 2, 0, 0, 1, 0}), .fired = {"fuse_pad_into_conv"}},
      {.name = "15 on a side", .model = pad_conv({0, 0, 15, 0, 0, 0, 0, 0}), .fired = {"fuse_pad_into_conv"}},
      {.name = "value 0.0", .model = pad_conv(kHw1, {}, Array::scalar(0.0f)), .fired = {"fuse_pad_into_conv"}},
      {.name = "channel padding before a one-group Conv",
       .model = pad_conv({0, 1, 0, 0, 0, 2, 0, 0}),
       .op_counts = {{"Pad", 0}},
       .fired = {"fuse_pad_into_conv"}},
      {.name = "channel padding and a shared weight", .model = shared.build(), .fired = {"fuse_pad_into_conv"}},
      {.name = "before a strided, dilated depthwise Conv",
       .model = pad_conv(kHw1, {.out_c = 3, .group = 3, .strides = {2, 2}, .dilations = {2, 2}}),
       .fired = {"fuse_pad_into_conv"}},
      {.name = "before an AveragePool",
       .model = pad_avgpool(kHw1),
       .op_counts = {{"Pad", 0}},
       .fired = {"fuse_pad_into_avgpool"}},
      {.name = "16 on a side",
       .model = pad_conv({0, 0, 0, 0, 0, 0, 0, 16}),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "a padded Conv",
       .model = pad_conv(kHw1, {.pads = {1, 1, 1, 1}}),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "edge",
       .model = pad_conv(kHw1, {}, std::nullopt, "edge"),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "reflect",
       .model = pad_conv(kHw1, {}, std::nullopt, "reflect"),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "value 0.5",
       .model = pad_conv(kHw1, {}, Array::scalar(0.5f)),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "negative amounts",
       .model = pad_conv({0, 0, 1, -1, 0, 0, 1, 1}),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "batch padding",
       .model = pad_conv({1, 0, 1, 1, 0, 0, 1, 1}),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "channel padding before a grouped Conv",
       .model = pad_conv({0, 1, 0, 0, 0, 0, 0, 0}, {.group = 2}, std::nullopt, "constant", {1, 3, 6, 6}),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "the Pad feeds the weight",
       .model = into_weight.build(),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "a computed pad value", .model = computed.build(), .fires = false, .rows = {"fuse_pad_into_conv"}},
      {.name = "rank 3",
       .model = Net({1, 3, 6}).pad({0, 0, 1, 0, 0, 1}).conv({.kernel = {3}}).build(),
       .fires = false,
       .rows = {"fuse_pad_into_conv"}},
      {.name = "AveragePool counting its padding",
       .model = pad_avgpool(kHw1, {attr("count_include_pad", int64_t{1})}),
       .fires = false,
       .rows = {"fuse_pad_into_avgpool"}},
      {.name = "AveragePool with ceil_mode",
       .model = pad_avgpool(kHw1, {attr("ceil_mode", int64_t{1})}),
       .fires = false,
       .rows = {"fuse_pad_into_avgpool"}},
      {.name = "channel padding before an AveragePool",
       .model = pad_avgpool({0, 1, 0, 0, 0, 0, 0, 0}),
       .fires = false,
       .rows = {"fuse_pad_into_avgpool"}},
      // Found by the rule fuzzer: a pooling window takes no pad of its own extent.
      {.name = "a pad of 3 before an AveragePool of kernel 3",
       .model = pad_avgpool({0, 0, 3, 0, 0, 0, 0, 0}),
       .fires = false,
       .rows = {"fuse_pad_into_avgpool"},
       .reason = "window's extent"},
  };
  // The fuse stage alone: a channel Pad left unfolded becomes a Conv in the convert stage.
  run_rule_cases(cases, conv_fuse_rules());

  // Weights are 4 x input channels x 3 x 3. The asymmetric case has starts 0, 2 and ends 1, 0,
  // which gives pads {0, 2, 1, 0}. In the channel case the pads stay zero and the weight goes from
  // 6 input channels back to 3.
  struct Want {
    onnx::ModelProto model;
    Ints pads;
    Shape weight;
  } wants[] = {
      {pad_conv(kHw1), {1, 1, 1, 1}, {4, 3, 3, 3}},
      {pad_conv({0, 0, 0, 2, 0, 0, 1, 0}), {0, 2, 1, 0}, {4, 3, 3, 3}},
      {pad_conv({0, 1, 0, 0, 0, 2, 0, 0}), {0, 0, 0, 0}, {4, 3, 3, 3}},
  };
  for (auto& c : wants) {
    const auto ir = fused(c.model);
    const onnx::NodeProto& conv = node_of(*ir, "n1");
    EXPECT_EQ(ir->get_attr_ints(conv, "pads"), c.pads);
    // Looked up through the Conv's input and not by a fixed name, since a narrowed weight may be
    // stored under another one.
    EXPECT_EQ(ir->get_const(conv.input(1))->shape(), c.weight);
    EXPECT_EQ(conv.input(0), "x");
  }
  const auto avg = fused(pad_avgpool(kHw1));
  // The Pad's zeros counted in the average. A corner window over four real values still has to
  // divide by 9, and without this attribute the folded pooling would divide by 4.
  EXPECT_EQ(avg->get_attr_int(node_of(*avg, "n1"), "count_include_pad"), 1);
}

// x -> Conv -> Slice -> Relu.
onnx::ModelProto conv_slice(Ints in, ConvSpec s, const Ints& starts, const Ints& ends,
                            std::optional<Ints> axes = std::nullopt, std::optional<Ints> steps = std::nullopt) {
  // The Conv is n0, the Slice n1 and its output t1. Axes and steps are left to the Slice's
  // defaults where a case does not give them.
  return Net(in).conv(s).slice(starts, ends, axes, steps).op("Relu").build();
}

// Cropping an output border is the same as not padding for it: an output row dropped at one end
// takes one stride off the pad there. The crop therefore has to fit in the pad, and a start of 2
// with a pad of 1 and stride 1 does not.
TEST(FoldSliceConv, Cases) {
  // With the 3x3 kernel these pads keep 10x10 at 10x10, so 1:9 drops one row or column at both
  // ends. The 16 channels let the case 0:16 cover the whole channel axis.
  const ConvSpec p1 = {.out_c = 16, .pads = {1, 1, 1, 1}};
  // Slice cuts an end down to the axis length, so this stands for "to the end". It has to be cut
  // down before it enters a sum, where it would overflow.
  const int64_t kEnd = std::numeric_limits<int64_t>::max();
  // Axes computed at run time.
  Net computed({1, 4, 10, 10});
  computed.conv(p1);
  // An int64 graph input: which axis is cropped is not known until the model runs.
  computed.b.input("ax", Ints{1}, kI64);
  computed.node("Slice", {computed.cur, computed.init("st", Array::from_vector(Ints{1})),
                          computed.init("en", Array::from_vector(Ints{9})), "ax"});
  // Some refusals are for the form and not the meaning: on 10 rows an end of -1 is the same as 9,
  // and axis -1 is the width, yet neither spelling is taken. A step of 2 leaves out rows between
  // the borders, which no choice of pads can do.
  const RuleCase cases[] = {
      {.name = "height 1:9 with pads 1",
       .model = conv_slice({1, 4, 10, 10}, p1, {1}, {9}, Ints{2}, Ints{1}),
       .op_counts = {{"Slice", 0}},
       .fired = {"fuse_slice_into_conv"}},
      {.name = "width with stride 2",
       .model = conv_slice({1, 4, 9, 9}, {.pads = {0, 2, 0, 2}, .strides = {1, 2}}, {1}, {5}, Ints{3}),
       .fired = {"fuse_slice_into_conv"}},
      {.name = "an end past the output",
       .model = conv_slice({1, 4, 10, 10}, p1, {1}, {kEnd}, Ints{3}),
       .fired = {"fuse_slice_into_conv"}},
      {.name = "both axes",
       .model = conv_slice({1, 4, 10, 10}, p1, {1, 1}, {9, 9}, Ints{2, 3}),
       .fired = {"fuse_slice_into_conv"}},
      {.name = "a whole channel axis beside a cropped height",
       .model = conv_slice({1, 4, 10, 10}, p1, {0, 1}, {16, 9}, Ints{1, 2}),
       .fired = {"fuse_slice_into_conv"}},
      {.name = "a start beyond the padding",
       .model = conv_slice({1, 4, 10, 10}, p1, {2}, {9}, Ints{2}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "no pads",
       .model = conv_slice({1, 4, 10, 10}, {}, {1}, {7}, Ints{2}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "nothing cropped",
       .model = conv_slice({1, 4, 10, 10}, p1, {0}, {kEnd}, Ints{2}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "a step of 2",
       .model = conv_slice({1, 4, 10, 10}, p1, {0, 1}, {kEnd, 9}, Ints{3, 2}, Ints{2, 1}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "a channel crop",
       .model = conv_slice({1, 4, 10, 10}, p1, {1}, {9}, Ints{1}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "axis -1",
       .model = conv_slice({1, 4, 10, 10}, p1, {1}, {9}, Ints{-1}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "a negative end",
       .model = conv_slice({1, 4, 10, 10}, p1, {1}, {-1}, Ints{2}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "a 1-D Conv",
       .model = conv_slice({1, 4, 10}, {.kernel = {3}, .pads = {1, 1}}, {1}, {9}, Ints{2}),
       .fires = false,
       .rows = {"fuse_slice_into_conv"}},
      {.name = "computed axes", .model = computed.build(), .fires = false, .rows = {"fuse_slice_into_conv"}},
  };
  run_rule_cases(cases, conv_fuse_rules());

  // The stride case in numbers: width 9 with pads 2 gives (9 + 4 - 3) / 2 + 1 = 6 columns, and 1:5
  // drops one at both ends. One column times stride 2 takes the whole pad of 2, and (9 - 3) / 2 +
  // 1 = 4 columns remain, as many as the Slice kept. With an open end just the start is cropped,
  // hence {1, 0, 1, 1}.
  struct Want {
    onnx::ModelProto model;
    Ints pads;
  } wants[] = {
      {conv_slice({1, 4, 10, 10}, p1, {1}, {9}, Ints{2}, Ints{1}), {0, 1, 0, 1}},
      {conv_slice({1, 4, 9, 9}, {.pads = {0, 2, 0, 2}, .strides = {1, 2}}, {1}, {5}, Ints{3}), {0, 0, 0, 0}},
      {conv_slice({1, 4, 10, 10}, p1, {1}, {kEnd}, Ints{3}), {1, 0, 1, 1}},
      {conv_slice({1, 4, 10, 10}, p1, {1, 1}, {9, 9}, Ints{2, 3}), {0, 0, 0, 0}},
  };
  for (auto& c : wants) {
    const auto ir = fused(c.model);
    const onnx::NodeProto& conv = node_of(*ir, "n0");
    EXPECT_EQ(ir->get_attr_ints(conv, "pads"), c.pads);
    // The Conv now writes the Slice's output name, so the Relu behind it still finds its input.
    EXPECT_EQ(conv.output(0), "t1");
  }
}

// The folds on float16 data: the narrowed weight and the pad values keep the data's type.
TEST(FoldPadSlice, Float16) {
  const DType f16 = DType::float16;
  const auto net = [&](Ints in) { return Net(std::move(in), 13, f16); };
  // Finds the weight through the one Conv left in the graph. The MaxPool case has no Conv and so
  // goes without this check.
  const auto weight_f16 = [](const IRGraph& ir) {
    EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16);
  };
  // ONNX wants the pad value in the data's type, hence the scalar cast to float16; the test for
  // zero has to read that type too. In the channel case the cut weight is a new constant and could
  // lose its type on the way.
  const RuleCase cases[] = {
      {.name = "edge Pad into a MaxPool",
       .model = net({1, 2, 6, 6})
                    .pad(kHw1, "edge")
                    .op("MaxPool", {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{0, 0, 0, 0})})
                    .build(),
       .fired = {"fuse_pad_into_maxpool"}},
      {.name = "a float16 zero Pad value before a Conv",
       .model = net({1, 3, 6, 6}).pad(kHw1, "constant", Array::scalar(0.0f).astype(f16)).conv({}).build(),
       .fired = {"fuse_pad_into_conv"},
       .check = weight_f16},
      {.name = "channel padding narrows the weight",
       .model = net({1, 3, 6, 6}).pad({0, 1, 0, 0, 0, 2, 0, 0}).conv({}).build(),
       .fired = {"fuse_pad_into_conv"},
       .check = weight_f16},
      {.name = "a Slice into the Conv's pads",
       .model = net({1, 4, 10, 10}).conv({.pads = {1, 1, 1, 1}}).slice({1}, {9}, Ints{2}).build(),
       .fired = {"fuse_slice_into_conv"},
       .check = weight_f16},
  };
  // Goes through conv_rules() and not the fuse rules alone, so the types are checked on what the
  // larger set leaves behind.
  run_rule_cases(cases, rules::conv_rules());
}

}  // namespace
}  // namespace vexa
