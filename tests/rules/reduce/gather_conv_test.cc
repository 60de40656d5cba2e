// Gathers folded into a convolution's output channels: a channel-picking Gather after a
// Conv, and a permuting Gather on one piece of a Conv -> Reshape -> Split projection.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// The defaults describe a graph on which the rule fires, so each case states only what differs. An
// empty `axis` leaves the attribute off the Gather, which by the ONNX default then works on axis
// 0.
struct ConvGather {
  int64_t channels = 3;
  std::optional<int64_t> axis = 1;
  Array idx = int64s({2, 0, 1});
  bool bias = true, computed_weight = false, computed_bias = false, computed_idx = false;
  bool shared_weight = false;
  int64_t group = 1;
  std::vector<onnx::AttributeProto> attrs = {};
};
// x [1, 4, 6, 6] -> Conv "conv" (w, b) -> Gather "g" -> Relu -> y.
onnx::ModelProto conv_gather(const ConvGather& t) {
  ModelBuilder b;
  b.input("x", {1, 4, 6, 6});
  // ONNX filter layout: output channels, input channels per group, then the kernel. `group` must
  // divide the 4 input channels; a group of 2 gives filters of 2 channels.
  const Shape ws = {t.channels, 4 / t.group, 3, 3};
  // A computed weight is a graph input, so there are no values to reorder at optimisation time.
  // The constant one uses seed 7, and the bias below seed 8; the checks rebuild the old values
  // from the same seeds.
  if (t.computed_weight)
    b.input("w", ws);
  else
    b.init("w", random_array(ws, 7), false);
  std::vector<std::string> in = {"x", "w"};
  if (t.bias) {
    if (t.computed_bias)
      b.input("b", {t.channels});
    else
      b.init("b", random_array({t.channels}, 8), false);
    in.push_back("b");
  }
  std::vector<onnx::AttributeProto> attrs = {attr("kernel_shape", Ints{3, 3}), attr("group", t.group)};
  // The extras are appended, not merged, so they must not repeat kernel_shape or group.
  attrs.insert(attrs.end(), t.attrs.begin(), t.attrs.end());
  b.node("Conv", in, {"c"}, "conv", attrs);
  // The indices pass through an Identity, so the Gather reads a node's output and not an
  // initializer, although the values are the same.
  if (t.computed_idx)
    b.init("ic", t.idx, false).node("Identity", {"ic"}, {"i"});
  else
    b.init("i", t.idx, false);
  std::vector<onnx::AttributeProto> gattrs;
  if (t.axis) gattrs.push_back(attr("axis", *t.axis));
  b.node("Gather", {"c", "i"}, {"g"}, "g", gattrs).node("Relu", {"g"}, {"y"}).output("y");
  // The second Conv sets no group, so this option fits only group 1. Its output is a graph output,
  // which keeps it and its use of w alive.
  if (t.shared_weight) b.node("Conv", {"x", "w"}, {"c2"}, "conv2", {attr("kernel_shape", Ints{3, 3})}).output("c2");
  return b.build();
}

RuleCase with_atol(RuleCase c, double atol) {
  c.atol = atol;
  return c;
}

TEST(ConvGather, ChannelsPicked) {
  const std::string row = "fuse_conv_gather";
  // The new Conv "conv" writes g, its filters (and biases) the old ones at `rows`.
  const auto picks = [](Ints rows, bool bias = true, int64_t channels = 3) {
    // The closure runs after `picks` has returned, so it captures its arguments by copy.
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(conv.name(), "conv");
      // Taking over the Gather's output name means that the Relu behind it needs no rewiring.
      EXPECT_EQ(conv.output(0), "g");
      EXPECT_EQ(conv.input_size(), bias ? 3 : 2);
      const auto w = ir.get_const(conv.input(1))->to_vector<float>();
      const auto old = random_array({channels, 4, 3, 3}, 7).to_vector<float>();
      // 36 is 4 * 3 * 3, the values of one filter, so this check suits ungrouped Convs only. New
      // filter k must equal old filter rows[k]: with {2, 0, 1}, values 0 to 35 come from 72 to
      // 107. The size is asserted first because the loop indexes by it.
      ASSERT_EQ(w.size(), rows.size() * 36);
      for (size_t k = 0; k < rows.size(); ++k)
        for (size_t e = 0; e < 36; ++e) EXPECT_EQ(w[k * 36 + e], old[static_cast<size_t>(rows[k]) * 36 + e]);
      // Without a bias the Conv has no third input to read.
      if (!bias) return;
      const auto b = ir.get_const(conv.input(2))->to_vector<float>();
      const auto old_b = random_array({channels}, 8).to_vector<float>();
      for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(b[k], old_b[static_cast<size_t>(rows[k])]);
    };
  };
  // Some rows turn on one detail. Index -1 of three channels counts from the end and picks filter
  // 2. Axis -3 of a 4-D tensor is axis 1, yet the rule compares the stored number and declines. In
  // the grouped row, indices 1 and 2 take filters from different groups, which read different
  // input channels.
  const RuleCase cases[] = {
      row_fires("[2, 0, 1] of three channels", row, conv_gather({}), {{"Gather", 0}, {"Conv", 1}}, picks({2, 0, 1})),
      // The Conv kernel sums in another order for two output channels than for four.
      with_atol(row_fires("[0, 0] of four: two copies of filter 0", row,
                          conv_gather({.channels = 4, .idx = int64s({0, 0})}), {{"Gather", 0}}, picks({0, 0}, true, 4)),
                1e-6),
      row_fires("-1 picks the last channel", row, conv_gather({.idx = int64s({-1})}), {{"Gather", 0}}, picks({2})),
      row_fires("no bias", row, conv_gather({.bias = false}), {{"Gather", 0}}, picks({2, 0, 1}, false)),
      row_fires("pads, strides and dilations kept", row,
                conv_gather({.attrs = {attr("pads", Ints{1, 1, 1, 1}), attr("strides", Ints{2, 2}),
                                       attr("dilations", Ints{2, 2})}}),
                {{"Gather", 0}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(ir.get_attr_ints(only(ir, "Conv"), "dilations"), (Ints{2, 2}));
                }),
      row_fires("a weight shared with another Conv stays for it", row, conv_gather({.shared_weight = true}),
                {{"Gather", 0}, {"Conv", 2}},
                [](const IRGraph& ir) {
                  // The other Conv must still find all three filters in their old order under the
                  // name w, so the picked ones can't overwrite it.
                  EXPECT_EQ(node_of(ir, "conv2").input(1), "w");
                  EXPECT_EQ(ir.get_const("w")->shape(), (Shape{3, 4, 3, 3}));
                }),
      row_fires("float16", row, as_float16(conv_gather({})), {{"Gather", 0}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16);
                  EXPECT_EQ(ir.get_const(only(ir, "Conv").input(2))->dtype(), DType::float16);
                }),
      row_declines("no axis attribute: axis 0", row, conv_gather({.axis = std::nullopt, .idx = int64s({0})}), "not 1"),
      row_declines("axis -3 as stored", row, conv_gather({.axis = -3}), "not 1"),
      row_declines("computed indices", row, conv_gather({.computed_idx = true}), "computed"),
      // The constant-parameter test: the weight, then the bias.
      row_declines("a computed weight", row, conv_gather({.computed_weight = true}), "parameter"),
      row_declines("a computed bias", row, conv_gather({.computed_bias = true}), "parameter"),
      row_declines("2-D indices", row, conv_gather({.idx = Array::from_vector(Ints{0, 1}, {1, 2})}), "1-D"),
      row_declines("a grouped Conv", row, conv_gather({.channels = 4, .idx = int64s({1, 2}), .group = 2}), "grouped"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The 12 channels times 2 * 2 positions make 48 values, viewed as [1, 6, 2, 4]: 6 * 2 covers the
// channels and 4 the positions. Each index on axis 1 thus stands for two neighbouring channels.
// `sizes` must add up to the extent of `split_axis`, and `idx` counts within one piece.
struct Projection {
  Shape reshaped = {1, 6, 2, 4};
  int64_t split_axis = 1;
  Ints sizes = {2, 2, 2};
  int piece = 0;
  int64_t gather_axis = 1;
  Ints idx = {1, 0};
  bool bias = true, computed_bias = false, gather_output = false, shared_weight = false;
};
// x [1, 3, 2, 2] -> Conv "conv" (w [12, 3, 1, 1], b [12]) -> Reshape -> Split -> pieces;
// piece `piece` -> Gather "g" -> Relu, the others -> Relu; each a graph output.
onnx::ModelProto projection(const Projection& t) {
  ModelBuilder b;
  b.input("x", {1, 3, 2, 2}).init("w", random_array({12, 3, 1, 1}, 11), false);
  std::vector<std::string> in = {"x", "w"};
  if (t.bias) {
    if (t.computed_bias)
      b.input("b", {12});
    else
      b.init("b", random_array({12}, 12), false);
    in.push_back("b");
  }
  b.node("Conv", in, {"c"}, "conv", {attr("kernel_shape", Ints{1, 1})});
  // This Conv reads the same w, so reordering that constant in place would change its output too.
  if (t.shared_weight) b.node("Conv", {"x", "w"}, {"c2"}, "conv2", {attr("kernel_shape", Ints{1, 1})}).output("c2");
  b.init("s", int64s(t.reshaped), false).node("Reshape", {"c", "s"}, {"r"}, "rs");
  b.init("sizes", int64s(t.sizes), false);
  b.node("Split", {"r", "sizes"}, {"o0", "o1", "o2"}, "split", {attr("axis", t.split_axis)});
  b.init("i", int64s(t.idx), false);
  for (int k = 0; k < 3; ++k) {
    std::string in_k = "o" + std::to_string(k);
    // Only the chosen piece goes through the Gather; its Relu then reads g instead of the Split's
    // output.
    if (k == t.piece) {
      b.node("Gather", {in_k, "i"}, {"g"}, "g", {attr("axis", t.gather_axis)});
      // As a graph output, g has to survive under its name, so the Gather can't simply be dropped.
      if (t.gather_output) b.output("g");
      in_k = "g";
    }
    b.node("Relu", {in_k}, {"y" + std::to_string(k)}).output("y" + std::to_string(k));
  }
  return b.build();
}

TEST(ConvGather, AbsorbedIntoAProjection) {
  const std::string row = "absorb_gather_into_attention_conv";
  // The Conv's filters and biases in `order` of the old ones; the Gather gone, its reader on
  // the Split's output.
  const auto bias_order = [](Ints order, const std::string& piece) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      // The bias holds one value per output channel, so it shows the channel order directly; this
      // check does not compare the filters.
      const auto b = ir.get_const(conv.input(2))->to_vector<float>();
      const auto o = random_array({12}, 12).to_vector<float>();
      for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(b[k], o[static_cast<size_t>(order[k])]) << k;
      // The Relus are unnamed, so all of them are searched. Before the rule runs the chosen piece
      // is read by the Gather alone, so a Relu on it proves the rewiring.
      bool read = false;
      for (const auto& n : ir.node()) read = read || (n.op_type() == "Relu" && n.input(0) == piece);
      EXPECT_TRUE(read) << "a Relu reads " << piece;
    };
  };
  // Swapping rows 0 and 1 of [1, 6, 2, 4] moves channels 2, 3 ahead of 0, 1. With [1, 2, 6, 4] a
  // channel is i * 6 + j, so swapping j = 2 and 3 touches both halves: 2 with 3, and 8 with 9. In
  // the last row, [1, 3, 16, 1], the dimension of 16 mixes 4 channels with 4 positions, so no
  // reordering of whole channels can be read off the axes.
  const RuleCase cases[] = {
      row_fires("the first piece's two rows swapped", row, projection({}), {{"Gather", 0}, {"Conv", 1}},
                bias_order({2, 3, 0, 1, 4, 5, 6, 7, 8, 9, 10, 11}, "o0")),
      row_fires("on the second dimension of the channel group", row,
                projection({.reshaped = {1, 2, 6, 4}, .split_axis = 2, .piece = 1, .gather_axis = 2}), {{"Gather", 0}},
                bias_order({0, 1, 3, 2, 4, 5, 6, 7, 9, 8, 10, 11}, "o1")),
      row_fires("indices in order: the same channels", row, projection({.idx = {0, 1}}), {{"Gather", 0}},
                bias_order({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "o0")),
      row_fires("the last piece", row, projection({.piece = 2}), {{"Gather", 0}},
                bias_order({0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9}, "o2")),
      row_fires("a weight read by another Conv: a new constant, the other Conv's kept", row,
                projection({.shared_weight = true}), {{"Gather", 0}, {"Conv", 2}},
                [](const IRGraph& ir) {
                  // Only the shared weight gets a new name. The bias has no other reader and keeps
                  // its own, while w must still hold its original values for conv2.
                  EXPECT_NE(node_of(ir, "conv").input(1), "w");
                  EXPECT_EQ(node_of(ir, "conv").input(2), "b");
                  EXPECT_EQ(node_of(ir, "conv2").input(1), "w");
                  EXPECT_TRUE(ir.get_const("w")->equals(random_array({12, 3, 1, 1}, 11)));
                }),
      row_fires("no bias", row, projection({.bias = false}), {{"Gather", 0}},
                [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Conv").input_size(), 2); }),
      row_fires("float16", row, as_float16(projection({})), {{"Gather", 0}},
                [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16); }),
      row_declines("a Gather on another axis than the Split's", row, projection({.gather_axis = 2}), "no Split output"),
      row_declines("the Gather writes a graph output", row, projection({.gather_output = true}), "no Split output"),
      row_declines("a computed bias", row, projection({.computed_bias = true}), "computed"),
      row_declines("the Split's axis outside the channels", row, projection({.split_axis = 3, .sizes = {1, 1, 2}}),
                   "does not cut"),
      row_declines("the channels share their part", row,
                   projection({.reshaped = {1, 3, 16, 1}, .sizes = {1, 1, 1}, .idx = {0}}), "share"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa
