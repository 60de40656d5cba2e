// Constant Add into the bias, residual Add into the weight, constant Mul into weight and bias.
#include "conv_fixture.h"

namespace vexa {
namespace {

using namespace test;

// A constant of `shape` with seeded values (all equal with `same`).
Array konst(Shape shape, bool same = false, uint64_t seed = 7) {
  // The values depend on the seed, not on the run, so a failing case can be repeated.
  Array a = test_common::seeded_array(DType::float32, shape, seed);
  if (same)
    for (float& v : a.mutable_values<float>()) v = 0.75f;
  return a;
}

// Builds x -> Conv -> op(constant) -> Relu. The trailing Relu makes the folded op an inner node,
// so its output has a reader that must still find its input after the fold. With `const_first` the
// constant is the op's first operand, which both Add and Mul allow.
onnx::ModelProto conv_then(Ints in, ConvSpec s, const std::string& op, const Array& c, bool const_first = false) {
  return Net(in).conv(s).with_const(op, c, const_first).op("Relu").build();
}

// Conv(x) + c equals a Conv whose bias is b + c, provided c holds one value or one per output
// channel. Broadcasting aligns shapes from the right, so the rank of the output decides which axis
// a constant reaches: [16, 1, 1] meets the channels of a 2-D Conv's [1, 16, h, w], but the batch
// of a 1-D Conv's [1, 16, w].
TEST(FoldAdd, Cases) {
  // With pads of 1 a 3x3 kernel keeps the input's spatial size. The [16] case relies on that: the
  // output stays 16 wide, so the constant holds one value per column, not per channel.
  const ConvSpec c16 = {.out_c = 16, .pads = {1, 1, 1, 1}};
  // A bias computed at run time.
  Net computed({1, 4, 6, 6});
  // The bias passes from a graph input through a Neg, so it has no value to which the constant
  // could be added ahead of the run.
  computed.b.input("bias_in", Ints{16});
  computed.b.node("Neg", {"bias_in"}, {"bias"}, "neg");
  computed.b.init("w", konst({16, 4, 3, 3}));
  computed.node("Conv", {"x", "w", "bias"}).with_const("Add", konst({1, 16, 1, 1}));
  // A bias read by a second Conv.
  Net shared({1, 4, 6, 6});
  shared.init("w", konst({16, 4, 3, 3}));
  // A seed other than the default 7 draws the bias apart from the addend, which also has 16
  // elements.
  shared.init("b", konst({16}, false, 3));
  shared.node("Conv", {"x", "w", "b"}).with_const("Add", konst({1, 16, 1, 1}));
  // The second Conv is a graph output and still needs the old bias. Writing the sum into `b`
  // itself would change `other`, so the fold has to give the first Conv a bias of its own.
  shared.b.node("Conv", {"x", "w", "b"}, {"other"}, "other").output("other");
  // The shape decides, not the values: [1, 16, 4, 4] is declined even though all its elements are
  // equal. [1] folds while rank 0 does not, unlike the Mul after a Conv in FoldMul, which takes
  // rank 0 too.
  const RuleCase cases[] = {
      {.name = "[1, 16, 1, 1] second",
       .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({1, 16, 1, 1})),
       .op_counts = {{"Add", 0}},
       .fired = {"fuse_add_into_conv"}},
      {.name = "[1, 16, 1, 1] first",
       .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({1, 16, 1, 1}), true),
       .op_counts = {{"Add", 0}},
       .fired = {"fuse_add_into_conv"}},
      {.name = "[16, 1, 1]",
       .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({16, 1, 1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "[1]", .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({1})), .fired = {"fuse_add_into_conv"}},
      {.name = "[1, 1, 1, 1] without bias",
       .model = conv_then({1, 4, 6, 6}, {.out_c = 16, .bias = false}, "Add", konst({1, 1, 1, 1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "depthwise",
       .model = conv_then({1, 4, 6, 6}, {.group = 4}, "Add", konst({1, 4, 1, 1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "1-D Conv, [1, 16, 1]",
       .model = conv_then({1, 4, 9}, {.out_c = 16, .kernel = {3}}, "Add", konst({1, 16, 1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "1-D Conv, [1]",
       .model = conv_then({1, 4, 9}, {.out_c = 16, .kernel = {3}}, "Add", konst({1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "3-D Conv, [1, 3, 1, 1, 1]",
       .model = conv_then({1, 2, 4, 4, 4}, {.out_c = 3, .kernel = {3, 3, 3}}, "Add", konst({1, 3, 1, 1, 1})),
       .fired = {"fuse_add_into_conv"}},
      {.name = "a shared bias", .model = shared.build(), .fired = {"fuse_add_into_conv"}},
      {.name = "rank 0",
       .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({})),
       .fires = false,
       .rows = {"fuse_add_into_conv"}},
      {.name = "[16] on a width of 16",
       .model = conv_then({1, 4, 16, 16}, c16, "Add", konst({16})),
       .fires = false,
       .rows = {"fuse_add_into_conv"}},
      {.name = "[1, 16, 4, 4], equal values",
       .model = conv_then({1, 4, 4, 4}, c16, "Add", konst({1, 16, 4, 4}, true)),
       .fires = false,
       .rows = {"fuse_add_into_conv"}},
      {.name = "1-D Conv, [16, 1, 1]: it would broadcast along the batch",
       .model = conv_then({1, 4, 9}, {.out_c = 16, .kernel = {3}}, "Add", konst({16, 1, 1})),
       .fires = false,
       .rows = {"fuse_add_into_conv"}},
      {.name = "five dimensions on a 2-D Conv",
       .model = conv_then({1, 4, 6, 6}, c16, "Add", konst({1, 1, 16, 1, 1})),
       .fires = false,
       .rows = {"fuse_add_into_conv"}},
      {.name = "a computed bias", .model = computed.build(), .fires = false, .rows = {"fuse_add_into_conv"}},
  };
  run_rule_cases(cases, conv_fuse_rules());

  // A Conv without a bias gains one. The single value of [1] has to serve all 16 output channels.
  const auto ir = fused(conv_then({1, 4, 6, 6}, {.out_c = 16, .bias = false}, "Add", konst({1})));
  const onnx::NodeProto& conv = node_of(*ir, "n0");
  // An assertion that ends the test, because input(2) below must not be read when the Conv has
  // just two inputs.
  ASSERT_EQ(conv.input_size(), 3);
  // The new bias is named after the Conv's old output t0, while the Conv itself now writes the
  // Add's output t1, the name the Relu reads.
  EXPECT_EQ(conv.input(2), "t0_bias");
  EXPECT_EQ(conv.output(0), "t1");
  EXPECT_EQ(ir->get_const("t0_bias")->dtype(), DType::float32);
}

// x -> Conv -> Add(conv, x) (or Add(x, conv)) -> Relu.
onnx::ModelProto residual(Ints in, ConvSpec s, bool x_first = false, bool side_reader = false) {
  // Adding x to the output equals adding an identity kernel to the weight: 1 at the centre tap
  // wherever output and input channel match. This holds when the centre tap reads the same
  // position that the output is written to.
  Net n(in);
  n.conv(s);
  // The name is copied before `n.cur` moves on to the sum, since the Add and the side reader both
  // refer to the Conv's own output.
  const std::string c = n.cur;
  n.b.node("Add", x_first ? std::vector<std::string>{"x", c} : std::vector<std::string>{c, "x"}, {"sum"}, "add");
  // The Neg becomes a second graph output that needs the Conv's result without x. Once x is folded
  // into the weight that tensor no longer exists, so the Add has to stay.
  if (side_reader) n.b.node("Neg", {c}, {"side"}, "side").output("side");
  n.cur = "sum";
  return n.op("Relu").build();
}

TEST(FoldResidualAdd, Cases) {
  const Ints p1 = {1, 1, 1, 1};
  Net computed({1, 8, 6, 6});
  // The weight starts as an initializer, but the Conv reads it through a Neg, so its weight input
  // is a computed tensor with no constant to extend.
  computed.init("w0", konst({8, 8, 3, 3}));
  computed.b.node("Neg", {"w0"}, {"wn"}, "neg");
  computed.conv({.out_c = 8, .pads = p1}, "wn");
  computed.b.node("Add", {computed.cur, "x"}, {"sum"}, "add");
  computed.cur = "sum";
  // The centre tap lines up when stride is 1 and each pad is dilation * (kernel - 1) / 2: a 3x3 at
  // dilation 2 needs 2, and a 5x3 needs 2 and 1. An even kernel has no centre. One input channel
  // to four folds because x broadcasts over all four outputs. Four to one cannot, as the sum has
  // four channels and the Conv writes one. In the stride 2 and [1, 1, 1, 1] input cases the shapes
  // still add up, so matching shapes alone prove nothing.
  const RuleCase cases[] = {
      {.name = "3x3, 8 to 8, Add(conv, x)",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .pads = p1}),
       .op_counts = {{"Add", 0}, {"Conv", 1}},
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "Add(x, conv)",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .pads = p1}, true),
       .op_counts = {{"Add", 0}},
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "depthwise 3x3",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .group = 8, .pads = p1}),
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "one input channel to four",
       .model = residual({1, 1, 6, 6}, {.out_c = 4, .pads = p1}),
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "1x1",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .kernel = {1, 1}}),
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "dilation 2 with pads 2",
       .model = residual({1, 4, 7, 7}, {.out_c = 4, .pads = {2, 2, 2, 2}, .dilations = {2, 2}}),
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "5x3 kernel, pads 2 and 1",
       .model = residual({1, 4, 7, 7}, {.out_c = 4, .kernel = {5, 3}, .pads = {2, 1, 2, 1}, .bias = false}),
       .fired = {"fuse_branch_add_into_conv"}},
      {.name = "4 channels to 1",
       .model = residual({1, 4, 6, 6}, {.out_c = 1, .pads = p1}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "group 2",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .group = 2, .pads = p1}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "2x3 kernel",
       .model = residual({1, 4, 6, 6}, {.out_c = 4, .kernel = {3, 2}, .pads = {1, 0, 1, 1}}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "1-D",
       .model = residual({1, 4, 9}, {.out_c = 4, .kernel = {3}, .pads = {1, 1}}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "3-D",
       .model = residual({1, 2, 4, 4, 4}, {.out_c = 2, .kernel = {3, 3, 3}, .pads = {1, 1, 1, 1, 1, 1}}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "stride 2 (the Add broadcasts the 1x1 output)",
       .model = residual({1, 4, 2, 2}, {.out_c = 4, .pads = p1, .strides = {2, 2}}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "pads 2 around a 3x3: the centre tap reads another position",
       .model = residual({1, 4, 1, 1}, {.out_c = 4, .pads = {2, 2, 2, 2}}),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "the Conv's output read again",
       .model = residual({1, 8, 6, 6}, {.out_c = 8, .pads = p1}, false, true),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"}},
      {.name = "a computed weight", .model = computed.build(), .fires = false, .rows = {"fuse_branch_add_into_conv"}},
      {.name = "a computed weight of unknown kernel height",
       .model = ModelBuilder()
                    .input("x", Ints{1, 4, 6, 6})
                    .input("w", {4, 4, "kh", 1})
                    .node("Conv", {"x", "w"}, {"c"}, "conv")
                    .node("Add", {"c", "x"}, {"sum"}, "add")
                    .output("sum", Ints{1, 4, 6, 6})
                    .build(),
       .fires = false,
       .rows = {"fuse_branch_add_into_conv"},
       .reason = "the kernel of 'conv' is not known",
       .feed_shapes = {{"w", {4, 4, 1, 1}}}},
  };
  run_rule_cases(cases, conv_fuse_rules());

  // The new Conv keeps the old one's name, reads a new weight, writes the Add's output.
  const onnx::ModelProto model = residual({1, 8, 6, 6}, {.out_c = 8, .pads = p1});
  // Checks the folded weight itself, beyond what the case table states about which row fires.
  const auto ir = fused(model);
  const onnx::NodeProto& conv = node_of(*ir, "n0");
  // The sum goes into a new initializer, which leaves `n0_w` unchanged for any other reader.
  EXPECT_EQ(conv.input(1), "n0_w_new");
  EXPECT_EQ(conv.output(0), "sum");
  // The old weight comes from a second graph built from the untouched model. That graph is a
  // temporary that ends with this declaration, so the Array is copied out instead of being held by
  // pointer.
  const Array w_old = *IRGraph(model).get_const("n0_w"), w_new = *ir->get_const("n0_w_new");
  const auto o = w_old.to_vector<float>(), n = w_new.to_vector<float>();
  for (size_t i = 0; i < o.size(); ++i) {
    // The weight is [8, 8, 3, 3], so an output channel spans 8 * 9 = 72 values and an input
    // channel 9. Tap 4 is row 1, column 1, the centre. For i = 409 this gives oc = 5, ic = 45 % 8
    // = 5 and tap = 4, one of the eight values that grow by 1.
    const size_t oc = i / 72, ic = (i / 9) % 8, tap = i % 9;
    // Exact equality is intended: every tap off the identity must keep its value, and the others
    // differ by a single float addition.
    EXPECT_EQ(n[i], o[i] + (oc == ic && tap == 4 ? 1.0f : 0.0f)) << i;
  }
}

// New constants take the data's element type: a float16 Conv gets a float16 bias and weight.
TEST(FoldArith, Float16) {
  const DType f16 = DType::float16;
  const auto net = [&](Ints in) { return Net(std::move(in), 13, f16); };
  // The values are drawn as float32 and then converted, because `konst` fills its arrays through
  // float access.
  const auto k16 = [&](Shape shape) { return konst(std::move(shape)).astype(f16); };
  // The float16 counterpart of `residual`, which builds its Net with the default element type. The
  // input is fixed at [1, 4, 6, 6], so the Conv must write four channels of 6x6 or one that
  // broadcasts to them.
  const auto residual16 = [&](ConvSpec s) {
    Net n = net({1, 4, 6, 6});
    n.conv(s);
    n.b.node("Add", {n.cur, "x"}, {"sum"}, "add");
    n.cur = "sum";
    return n.op("Relu").build();
  };
  const auto is_f16 = [](std::string input, int idx) {
    // Captures by copy, since `input` and `idx` are gone by the time the case runs the check.
    // `input` serves the failure message alone; `idx` selects the Conv's input, 1 for the weight
    // and 2 for the bias.
    return [=](const IRGraph& ir) {
      const auto& conv = only(ir, "Conv");
      // Returns before input(idx) is read out of range when the fold added no bias.
      ASSERT_GT(conv.input_size(), idx);
      EXPECT_EQ(ir.get_const(conv.input(idx))->dtype(), DType::float16) << input;
    };
  };
  // Pads of 1 keep the 6x6 size, without which the residual Add of x would not match the Conv's
  // output.
  const ConvSpec plain = {.pads = {1, 1, 1, 1}};
  const RuleCase cases[] = {
      {.name = "Add into a Conv without a bias",
       .model = net({1, 4, 6, 6}).conv({.bias = false}).with_const("Add", k16({1, 4, 1, 1})).build(),
       .fired = {"fuse_add_into_conv"},
       .check = is_f16("bias", 2)},
      {.name = "Add into a Conv with a bias",
       .model = net({1, 4, 6, 6}).conv({}).with_const("Add", k16({1})).build(),
       .fired = {"fuse_add_into_conv"},
       .check = is_f16("bias", 2)},
      {.name = "residual Add into a depthwise Conv",
       .model = residual16({.group = 4, .pads = {1, 1, 1, 1}}),
       .fired = {"fuse_branch_add_into_conv"},
       .check = is_f16("weight", 1)},
      {.name = "residual Add into a dense Conv",
       .model = residual16(plain),
       .fired = {"fuse_branch_add_into_conv"},
       .check = is_f16("weight", 1)},
      {.name = "Mul after the Conv",
       .model = net({1, 4, 6, 6}).conv(plain).with_const("Mul", k16({1, 4, 1, 1})).build(),
       .fired = {"fuse_mul_into_conv"},
       .check = is_f16("weight", 1)},
      {.name = "Mul before the Conv",
       .model = net({1, 4, 6, 6}).with_const("Mul", k16({1, 4, 1, 1})).conv(plain).build(),
       .fired = {"fuse_mul_into_conv2"},
       .check = is_f16("weight", 1)},
  };
  // Runs on `conv_rules`, whereas the other tables in these tests of constant folding use
  // `conv_fuse_rules`.
  run_rule_cases(cases, rules::conv_rules());
}

// After the Conv, k * (Wx + b) = (kW)x + kb, so weight and bias are both scaled, per output
// channel. Before it, W(kx) + b = (kW)x + b, so the weight alone is scaled, per input channel.
// Padding does not disturb the second form, because k times a padded zero is still zero.
TEST(FoldMul, Cases) {
  const ConvSpec c16 = {.out_c = 16, .pads = {1, 1, 1, 1}};
  // The Mul feeds the Conv's bias.
  Net into_bias({1, 4, 6, 6});
  into_bias.b.input("v", Ints{16});
  into_bias.init("k", konst({16}));
  // The product enters the Conv as input 2, the bias. Scaling the weight would be wrong here, so
  // the row for a Mul before a Conv has to tell which input the Mul feeds.
  into_bias.b.node("Mul", {"v", "k"}, {"bias"}, "mul");
  into_bias.init("w", konst({16, 4, 3, 3}));
  into_bias.node("Conv", {"x", "w", "bias"});
  // A computed bias after the Conv.
  Net computed({1, 4, 6, 6});
  computed.b.input("bias_in", Ints{16});
  // The weight could be scaled, but the bias has to be scaled with it and its value is not known
  // before the run.
  computed.b.node("Neg", {"bias_in"}, {"bias"}, "neg");
  computed.init("w", konst({16, 4, 3, 3}));
  computed.node("Conv", {"x", "w", "bias"}).with_const("Mul", konst({1, 16, 1, 1}));
  // x [1, 1, 6, 6] * [1, 4, 1, 1] widens x.
  Net widening({1, 1, 6, 6});
  // The Mul broadcasts one channel to four, and the weight below expects those four. Without the
  // Mul the Conv would read x with a single channel, so no scaling of the weight can replace it.
  widening.with_const("Mul", konst({1, 4, 1, 1}));
  widening.b.init("w", konst({2, 4, 3, 3}));
  widening.node("Conv", {widening.cur, "w"});
  // The fuzzer's model: a 3-D Conv of weights 1e-5 scaled by the Mul and added to values near
  // 1. Without the Mul, the evaluator fuses the Conv and the Add and starts the Conv's sums
  // from those values.
  ModelBuilder small_terms;
  // Four outputs, four inputs and a 4x2x2 kernel: each output sums 4 * 16 = 64 products. On an
  // input of [2, 4, 4, 2, 2] the Conv writes [2, 4, 1, 1, 1], the shape of the added constant `c`.
  Array tiny(DType::float32, {4, 4, 4, 2, 2});
  // Scaled by the Mul, a weight is about -1.9e-5. Floats just above 1 are some 1.2e-7 apart, so
  // for inputs near 1 each product spans only about 160 such steps. A sum that starts near 1
  // therefore rounds at every term, and differs slightly from one that adds the small terms first.
  for (float& v : tiny.mutable_values<float>()) v = 1e-5f;
  small_terms.input("x", Ints{2, 4, 4, 2, 2})
      .init("w", tiny, false)
      .init("k", Array::scalar(-1.9183922f), false)
      .init("c", konst({2, 4, 1, 1, 1}), false);
  small_terms
      .node("Conv", {"x", "w"}, {"t"}, "conv", {attr("kernel_shape", Ints{4, 2, 2}), attr("strides", Ints{1, 2, 1})})
      .node("Mul", {"t", "k"}, {"m"}, "mul")
      .node("Add", {"m", "c"}, {"y"}, "add")
      .output("y");
  // `declines` names the ground on which a row turns a model down. A depthwise Conv takes equal
  // values from a Mul before it but not one value per channel, and [16] on a width of 16 scales
  // columns, which no weight can express.
  const RuleCase cases[] = {
      {.name = "after a 3-D Conv of small terms, an Add of larger values behind",
       .model = small_terms.build(),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, [1, 16, 1, 1]",
       .model = conv_then({1, 4, 6, 6}, c16, "Mul", konst({1, 16, 1, 1})),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, [16, 1, 1], first",
       .model = conv_then({1, 4, 6, 6}, c16, "Mul", konst({16, 1, 1}), true),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, rank 0",
       .model = conv_then({1, 4, 6, 6}, c16, "Mul", konst({})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, [1, 1, 1, 1]",
       .model = conv_then({1, 4, 6, 6}, c16, "Mul", konst({1, 1, 1, 1})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, equal values [1, 16, 1, 1]",
       .model = conv_then({1, 4, 6, 6}, c16, "Mul", konst({1, 16, 1, 1}, true)),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after, no bias",
       .model = conv_then({1, 4, 6, 6}, {.out_c = 16, .bias = false}, "Mul", konst({1, 16, 1, 1})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after a depthwise Conv",
       .model = conv_then({1, 4, 6, 6}, {.group = 4}, "Mul", konst({1, 4, 1, 1})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after a 1-D Conv, [16, 1]",
       .model = conv_then({1, 4, 9}, {.out_c = 16, .kernel = {3}}, "Mul", konst({16, 1})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "after a 3-D Conv",
       .model = conv_then({1, 2, 4, 4, 4}, {.out_c = 3, .kernel = {3, 3, 3}}, "Mul", konst({1, 3, 1, 1, 1})),
       .fired = {"fuse_mul_into_conv"}},
      {.name = "before, [1, 4, 1, 1], padded Conv with bias",
       .model = Net({1, 4, 6, 6}).with_const("Mul", konst({1, 4, 1, 1})).conv(c16).op("Relu").build(),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_conv2"}},
      {.name = "before a depthwise Conv, equal values",
       .model = Net({1, 4, 6, 6}).with_const("Mul", konst({1, 4, 1, 1}, true)).conv({.group = 4}).build(),
       .fired = {"fuse_mul_into_conv2"}},
      {.name = "before a depthwise Conv, per channel",
       .model = Net({1, 4, 6, 6}).with_const("Mul", konst({1, 4, 1, 1})).conv({.group = 4}).build(),
       .fires = false,
       .rows = {"fuse_mul_into_conv2"},
       .declines = "per_channel"},
      {.name = "after, [16] on a width of 16",
       .model = conv_then({1, 4, 16, 16}, c16, "Mul", konst({16})),
       .fires = false,
       .rows = {"fuse_mul_into_conv"},
       .declines = "per_channel"},
      {.name = "a widening Mul",
       .model = widening.build(),
       .fires = false,
       .rows = {"fuse_mul_into_conv2"},
       .declines = "broadcast"},
      {.name = "a Mul feeding the bias", .model = into_bias.build(), .fires = false, .rows = {"fuse_mul_into_conv2"}},
      {.name = "a computed bias",
       .model = computed.build(),
       .fires = false,
       .rows = {"fuse_mul_into_conv"},
       .declines = "bias_computed"},
  };
  run_rule_cases(cases, conv_fuse_rules());
}

}  // namespace
}  // namespace vexa
