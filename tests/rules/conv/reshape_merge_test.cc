// Reshapes folded into convolutions, a 1x1 pair that gives its input back, and parallel
// convolutions merged into one and a Split.
#include "conv_fixture.h"
#include "support/array_math.h"

namespace vexa {
namespace {

using namespace test;

// x -> Reshape(to) -> Conv(weight [O, to[1] / group, k...]) -> Reshape(back) -> Relu.
struct Rcr {
  // By default r is 2: the Reshape stacks pairs of channels along the height, so 4 channels of 8
  // rows become 2 channels of 16 rows. The Conv gives [1, 3, 8, 16], since (16 - 2) / 2 + 1 = 8
  // rows, and `back` cuts that into [1, 6, 4, 16]. A case that changes the kernel, stride, pads or
  // shapes usually has to change `back` as well, because the element counts must match.
  Ints in = {1, 4, 8, 16}, to = {1, 2, 16, 16};
  ConvSpec conv = {.out_c = 3, .kernel = {2, 3}, .pads = {0, 1, 0, 1}, .strides = {2, 1}};
  Ints back = {1, 6, 4, 16};
  // Puts a Neg between the weight initializer and the Conv, so that the Conv's weight is a node's
  // output.
  bool computed_weight = false;
};
// The weight takes its input channels from `to`, not from `in`, because the Conv reads the
// reshaped tensor. With the defaults it is [3, 2, 2, 3]; with group 2 it is [out_c, 1, ...].
onnx::ModelProto rcr(const Rcr& s) {
  Net n(s.in);
  n.node("Reshape", {"x", n.init("to", int64s(s.to))});
  Shape w = {s.conv.out_c, s.to[1] / s.conv.group};
  w.insert(w.end(), s.conv.kernel.begin(), s.conv.kernel.end());
  std::string weight = n.init("w", n.rand(w));
  if (s.computed_weight) {
    n.b.node("Neg", {weight}, {"wn"}, "neg");
    weight = "wn";
  }
  n.conv(s.conv, weight);
  n.node("Reshape", {n.cur, n.init("back", int64s(s.back))});
  return n.op("Relu").build();
}

TEST(FuseReshapeConvReshape, Cases) {
  const std::vector<std::string> row = {"fuse_reshape_conv_reshape"};
  // The declined shapes are those where one window would mix two stacked channels, or where rows,
  // channels or batches do not line up. With kernel 3 and stride 1, the window centred on row 7
  // reads rows 6 to 8, while the second stacked channel starts at row 8. With 6 rows per channel
  // and kernel height 4, the second window reads rows 4 to 7 and crosses row 6. In the r = 1 case
  // both the first Reshape and the stacking are trivial, and the rule still fires.
  const RuleCase cases[] = {
      {.name = "two channels stacked, kernel [2, 3], stride [2, 1]",
       .model = rcr({}),
       .rows = row,
       .op_counts = {{"Reshape", 0}, {"Conv", 1}},
       .check =
           [](const IRGraph& ir) {
             // The fused Conv keeps the name of the old one, n1, and reads x itself instead of the
             // first Reshape's output.
             const onnx::NodeProto& conv = only(ir, "Conv");
             EXPECT_EQ(conv.name(), "n1");
             EXPECT_EQ(conv.input(0), "x");
             // The model is built a second time to get the old weight, so the comparison below
             // needs n.rand to give the same values in both builds.
             const Array w = ir.get_const(conv.input(1)).value(), old = IRGraph(rcr({})).get_const("w").value();
             // Both channel counts grow by r = 2, from [3, 2] to [6, 4], while the kernel stays
             // [2, 3]. This is an ASSERT because the flat indices below are computed from this
             // shape.
             ASSERT_EQ(w.shape(), (Shape{6, 4, 2, 3}));
             // New channel 3 holds old channel 1's kernels at input channels 1 and 3.
             for (int64_t t = 0; t < 6; ++t) {
               // A flat index is (output * inputs + input) * 6 + t, with 6 = 2 * 3 kernel values.
               // Output 3 is 1 * 2 + 1: old output 1, second half of the rows. Old input i lies in
               // that half at new input i * 2 + 1, which gives inputs 1 and 3.
               EXPECT_EQ(w.at<double>((3 * 4 + 1) * 6 + t), old.at<double>((1 * 2 + 0) * 6 + t));
               EXPECT_EQ(w.at<double>((3 * 4 + 3) * 6 + t), old.at<double>((1 * 2 + 1) * 6 + t));
               // Input 0 holds the first half of the rows, which output 3 must not read.
               EXPECT_EQ(w.at<double>((3 * 4 + 0) * 6 + t), 0.0);
             }
             // The 3 old bias values are needed once per half, hence 6.
             EXPECT_EQ(ir.get_const(conv.input(2)).value().size(), 6);
           }},
      {.name = "r = 1", .model = rcr({.to = {1, 4, 8, 16}, .back = {1, 3, 4, 16}}), .rows = row},
      {.name = "a width stride, pad and dilation",
       .model =
           rcr({.conv = {.out_c = 3, .kernel = {2, 3}, .pads = {0, 2, 0, 2}, .strides = {2, 2}, .dilations = {1, 2}},
                .back = {1, 6, 4, 8}}),
       .rows = row},
      {.name = "no bias",
       .model = rcr({.conv = {.out_c = 3, .kernel = {2, 3}, .pads = {0, 1, 0, 1}, .strides = {2, 1}, .bias = false}}),
       .rows = row},
      {.name = "float16",
       .model = as_float16(rcr({})),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16); }},
      {.name = "kernel [3, 3], stride 1",
       .model = rcr({.conv = {.out_c = 3, .kernel = {3, 3}, .pads = {1, 1, 1, 1}}, .back = {1, 3, 16, 16}}),
       .fires = false,
       .rows = row,
       .reason = "differs from the stride 1, so a window could span two stacked channels"},
      {.name = "a top pad",
       .model = rcr(
           {.conv = {.out_c = 3, .kernel = {2, 3}, .pads = {1, 1, 0, 1}, .strides = {2, 1}}, .back = {1, 6, 4, 16}}),
       .fires = false,
       .rows = row,
       .reason = "pads the height"},
      {.name = "a height dilation",
       .model = rcr(
           {.conv = {.out_c = 3, .kernel = {1, 3}, .pads = {0, 1, 0, 1}, .dilations = {2, 1}}, .back = {1, 6, 8, 16}}),
       .fires = false,
       .rows = row,
       .reason = "dilates the height"},
      {.name = "the height no multiple of the kernel",
       .model = rcr({.in = {1, 4, 6, 16},
                     .to = {1, 2, 12, 16},
                     .conv = {.out_c = 3, .kernel = {4, 1}, .strides = {4, 1}},
                     .back = {1, 3, 3, 16}}),
       .fires = false,
       .rows = row,
       .reason = "no multiple"},
      {.name = "a batch change",
       .model = rcr({.in = {2, 4, 8, 16}, .to = {1, 4, 16, 16}, .back = {2, 3, 4, 16}}),
       .fires = false,
       .rows = row,
       .reason = "batch"},
      {.name = "a grouped Conv",
       .model = rcr({.conv = {.out_c = 2, .kernel = {2, 3}, .group = 2, .pads = {0, 1, 0, 1}, .strides = {2, 1}},
                     .back = {1, 4, 4, 16}}),
       .fires = false,
       .rows = row,
       .reason = "grouped"},
      {.name = "channels no whole multiple",
       .model =
           rcr({.in = {1, 5, 2, 4}, .to = {1, 2, 5, 4}, .conv = {.out_c = 2, .kernel = {1, 1}}, .back = {1, 5, 2, 4}}),
       .fires = false,
       .rows = row,
       .reason = "whole multiple"},
      {.name = "a computed weight", .model = rcr({.computed_weight = true}), .fires = false, .rows = row},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// x -> Reshape(to) -> 1x1 Conv (16 outputs) -> Relu.
onnx::ModelProto reshape_conv(Ints in, Ints to, ConvSpec s = {.out_c = 16, .kernel = {1, 1}}) {
  Net n(in);
  n.node("Reshape", {"x", n.init("to", int64s(to))});
  // The weight has as many input channels as the Reshape puts out, for example [16, 96, 1, 1] for
  // `to` {1, 96, 1, 1}, or 48 inputs with group 2.
  n.conv(s, n.init("w", n.rand({s.out_c, to[1] / s.group, 1, 1})));
  return n.op("Relu").build();
}

TEST(FuseReshapeIntoConv, Cases) {
  const std::vector<std::string> row = {"fuse_reshape_into_conv"};
  const auto kernel = [](Ints want, Shape weight) {
    // The captures are copies because the returned check runs after this lambda and its parameters
    // are gone.
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), want);
      EXPECT_EQ(ir.get_const(conv.input(1))->shape(), weight);
      EXPECT_EQ(conv.input(0), "x");
    };
  };
  // Flattening 8 channels of 3 x 4 into 96 puts channel c, row h, column w at c * 12 + h * 4 + w,
  // so a 1x1 weight [16, 96, 1, 1] holds the same numbers as a [16, 8, 3, 4] one. If just the
  // height is folded, the width stays outside the kernel, which is why width 20 passes there while
  // width 6 is declined once it goes into the channels. Height 5 and height 6 mark both sides of
  // the kernel limit.
  const RuleCase cases[] = {
      {.name = "height and width into the channels",
       .model = reshape_conv({1, 8, 3, 4}, {1, 96, 1, 1}),
       .rows = row,
       .op_counts = {{"Reshape", 0}},
       .check = kernel({3, 4}, {16, 8, 3, 4})},
      {.name = "the height alone",
       .model = reshape_conv({1, 8, 3, 20}, {1, 24, 1, 20}),
       .rows = row,
       .check = kernel({3, 1}, {16, 8, 3, 1})},
      {.name = "height 5, width 5", .model = reshape_conv({1, 2, 5, 5}, {1, 50, 1, 1}), .rows = row},
      {.name = "float16", .model = as_float16(reshape_conv({1, 8, 3, 4}, {1, 96, 1, 1})), .rows = row},
      {.name = "height 6",
       .model = reshape_conv({1, 2, 6, 4}, {1, 48, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "kernel limit"},
      {.name = "width 6 into the channels",
       .model = reshape_conv({1, 2, 3, 6}, {1, 36, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "width"},
      {.name = "the height not brought to 1",
       .model = reshape_conv({1, 8, 4, 4}, {1, 16, 2, 4}),
       .fires = false,
       .rows = row,
       .reason = "height"},
      {.name = "a strided Conv",
       .model = reshape_conv({1, 8, 3, 4}, {1, 96, 1, 1}, {.out_c = 16, .kernel = {1, 1}, .strides = {2, 2}}),
       .fires = false,
       .rows = row},
      {.name = "a grouped Conv",
       .model = reshape_conv({1, 8, 3, 4}, {1, 96, 1, 1}, {.out_c = 16, .kernel = {1, 1}, .group = 2}),
       .fires = false,
       .rows = row,
       .reason = "grouped"},
      {.name = "a batch change",
       .model = reshape_conv({2, 8, 3, 1}, {1, 48, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "batch"},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// x [1, 4, 16, 16] -> 1x1 Conv(w0) -> 1x1 Conv(w1) -> Relu.
onnx::ModelProto conv_pair(const Array& w0, const Array& w1, ConvSpec s = {.kernel = {1, 1}, .bias = false}) {
  // The input takes its channel count from w0, so the all-ones pair runs on 2 channels instead of
  // 4.
  Net n({1, w0.dim(1), 16, 16});
  // `s` is a copy that both Convs share. Its out_c is overwritten before each of them, so an out_c
  // given by the caller has no effect.
  s.out_c = w0.dim(0);
  n.conv(s, n.init("w0", w0));
  s.out_c = w1.dim(0);
  n.conv(s, n.init("w1", w1));
  return n.op("Relu").build();
}

TEST(FuseTwo1x1Conv, Cases) {
  const std::vector<std::string> row = {"fuse_two_1x1_conv"};
  // Orthonormal columns: a Hadamard matrix / 2 above four zero rows.
  std::vector<float> h = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1};
  // Each column of four values of 1 or -1 has length 2, so halving makes it a unit vector. The
  // values 0.5 and -0.5 are exact in float16 too, so the product is exactly the identity there as
  // well.
  for (float& v : h) v /= 2;
  // The 16 added zeros are rows 4 to 7 of w0, giving 8 middle channels for 4 inputs.
  h.resize(32, 0.0f);
  const Array w0 = Array::from_vector(h, {8, 4, 1, 1});
  // Swapping the first two axes gives [4, 8, 1, 1]. Applying w1 after w0 multiplies the
  // transposition by w0, and orthonormal columns make that the 4 x 4 identity.
  const Array w1 = transpose(w0, {1, 0, 2, 3}).copy();
  // This matrix equals its own transposition, but its square is all twos. It therefore gets past a
  // test for transposition and must be stopped by the test for the identity.
  const Array ones = Array::from_vector(std::vector<float>(4, 1.0f), {2, 2, 1, 1});
  const RuleCase cases[] = {
      {.name = "orthonormal columns and their transposition",
       .model = conv_pair(w0, w1),
       .rows = row,
       .op_counts = {{"Conv", 0}, {"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& r = only(ir, "Reshape");
             // What is left of the pair is a Reshape to x's own shape, named after the first Conv.
             EXPECT_EQ(r.name(), "n0_2reshape");
             EXPECT_EQ(r.input(0), "x");
             EXPECT_EQ(ir.get_const(r.input(1))->to_vector<int64_t>(), (Ints{1, 4, 16, 16}));
           }},
      {.name = "float16", .model = as_float16(conv_pair(w0, w1)), .rows = row},
      {.name = "a bias", .model = conv_pair(w0, w1, {.kernel = {1, 1}}), .fires = false, .rows = row},
      {.name = "pads on both",
       .model = conv_pair(w0, w1, {.kernel = {1, 1}, .pads = {0, 0, 1, 1}, .bias = false}),
       .fires = false,
       .rows = row},
      {.name = "all ones and its transposition (not the identity)",
       .model = conv_pair(ones, ones),
       .fires = false,
       .rows = row,
       .reason = "not the identity"},
  };
  run_rule_cases(cases, rules::conv_rules());
  Array other = w1.copy();
  // Changes one value from 0.5 to 0.25 in a copy, so w1 itself stays the exact transposition.
  other.mutable_data<float>()[0] = 0.25f;
  expect_rule_declines(conv_pair(w0, other), conv_row("fuse_two_1x1_conv"), {"n0", "n1"},
                       {.reason = "is not the transposition of the weight of 'n0'"});
}

// Convs reading x [1, 3, 6, 6] in parallel, each writing a graph output; `specs` give each
// one's output channels, bias and pads.
struct Member {
  int64_t out_c;
  bool bias = true;
  // With the 3x3 kernel these pads keep the 6 x 6 size. Members with other pads cannot join the
  // merge.
  Ints pads = {1, 1, 1, 1};
  // It must name an initializer that an earlier member has made, such as c0_w; when empty, the
  // member gets a weight of its own.
  std::string weight = "";  // a shared weight's name
  bool computed_weight = false;
  int64_t group = 1;
};
onnx::ModelProto parallel(const std::vector<Member>& members, DType dtype = DType::float32) {
  // x has 4 channels here, so a member's group has to divide 4 for its weight [out_c, 4 / group,
  // 3, 3].
  Net n({1, 4, 6, 6}, 13, dtype);
  int k = 0;
  for (const Member& m : members) {
    const std::string c = "c" + std::to_string(k++);
    std::string w = m.weight.empty() ? n.init(c + "_w", n.rand({m.out_c, 4 / m.group, 3, 3})) : m.weight;
    if (m.computed_weight) {
      n.b.node("Neg", {w}, {c + "_wn"}, c + "_neg");
      w = c + "_wn";
    }
    std::vector<std::string> in = {"x", w};
    if (m.bias) in.push_back(n.init(c + "_b", n.rand({m.out_c})));
    // Each result is a graph output, so its name has to survive the merge.
    n.b.node("Conv", in, {c + "_y"}, c, {attr("pads", m.pads), attr("group", m.group)})
        .output(c + "_y", std::nullopt, dtype);
  }
  return n.build();
}

TEST(FuseParallelConv, Cases) {
  // This table takes the place of rules::conv_rules() below, and its row is reported as
  // under_test.
  const RuleGroups table = alone("Conv", rules::_p_fuse_parallel_conv);
  const std::vector<std::string> row = {"under_test"};
  // With mixed biases the merged Conv needs one bias over all 6 channels, so c1 gets a made-up
  // part, c1_bias, beside the existing c0_b; that part has to be zeros for c1's output to stay the
  // same. Where one of three members has other pads, the first and third merge and the middle one
  // remains, which gives 2 Convs.
  const RuleCase cases[] = {
      {.name = "two Convs without bias",
       .model = parallel({{.out_c = 4, .bias = false}, {.out_c = 2, .bias = false}}),
       .rows = row,
       .op_counts = {{"Conv", 1}, {"Split", 1}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& conv = only(ir, "Conv");
             // The merged Conv takes the first member's name, and its weight and output names join
             // those of the members.
             EXPECT_EQ(conv.name(), "c0");
             EXPECT_EQ(conv.input(1), "concat_c0_w_c1_w");
             EXPECT_EQ(conv.input_size(), 2);
             EXPECT_EQ(conv.output(0), "concat_c0_y_c1_y");
             const onnx::NodeProto& split = only(ir, "Split");
             // The Split writes the members' old output names, in member order. The sizes 4 and 2
             // are their output channels, so a different order would hand each output the wrong
             // channels.
             EXPECT_EQ(split.output(0), "c0_y");
             EXPECT_EQ(split.output(1), "c1_y");
             EXPECT_EQ(ir.get_const(split.input(1))->to_vector<int64_t>(), (Ints{4, 2}));
           }},
      {.name = "mixed biases",
       .model = parallel({{.out_c = 4}, {.out_c = 2, .bias = false}}),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Conv").input(2), "concat_c0_b_c1_bias"); }},
      {.name = "a member of other pads left out",
       .model = parallel({{.out_c = 4}, {.out_c = 2, .pads = {0, 0, 0, 0}}, {.out_c = 3}}),
       .rows = row,
       .op_counts = {{"Conv", 2}, {"Split", 1}}},
      {.name = "one weight shared", .model = parallel({{.out_c = 4}, {.out_c = 4, .weight = "c0_w"}}), .rows = row},
      {.name = "float16",
       .model = parallel({{.out_c = 4}, {.out_c = 2, .bias = false}}, DType::float16),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(2))->dtype(), DType::float16); }},
      {.name = "other attributes",
       .model = parallel({{.out_c = 4}, {.out_c = 2, .pads = {0, 0, 0, 0}}}),
       .fires = false,
       .rows = row,
       .reason = "no other Conv"},
      {.name = "a computed weight",
       .model = parallel({{.out_c = 4, .computed_weight = true}, {.out_c = 2}}),
       .fires = false,
       .rows = row},
      {.name = "grouped",
       .model = parallel({{.out_c = 4, .group = 2}, {.out_c = 2, .group = 2}}),
       .fires = false,
       .rows = row,
       .reason = "grouped"},
  };
  run_rule_cases(cases, table);
}

}  // namespace
}  // namespace vexa
