// Convolutions within the NPU's limits: the weight-buffer judgement and the input-channel
// tiling, kernel sides above 16, strides above 7, pads of 16 or more, long depthwise
// kernels, and the channel multiplier 2 of a Conv-swish-Conv chain.
#include "../../common/log_recorder.h"
#include "tiling_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Builds a graph that holds a single convolution. The checks below count on its node being called
// n0 and its output t0: the nodes a rewrite makes derive their names from n0, and the last of them
// has to write t0 so that the graph's output keeps its name.
onnx::ModelProto conv(const Ints& in, const ConvSpec& s) { return Net(in).conv(s).build(); }

// A Conv whose weight is computed (an Identity of the constant).
onnx::ModelProto conv_computed_weight(const Ints& in, const ConvSpec& s) {
  Net net(in);
  // ONNX lays a Conv weight out as output channels, input channels per group, then the kernel
  // sides. Reading kernel[0] and kernel[1] limits this helper to 2-D kernels. With 4096 input
  // channels, group 1, 2 outputs and a 3 x 3 kernel the shape is {2, 4096, 3, 3}.
  const Shape w_shape = {s.out_c, in[1] / s.group, s.kernel[0], s.kernel[1]};
  net.init("w0", net.rand(w_shape));
  // The Conv reads w, which a node writes, and not the initializer w0. A rule that has to cut or
  // reshape the weight's values finds no constant there and must decline.
  net.b.node("Identity", {"w0"}, {"w"}, "wid");
  return net.conv(s, "w").build();
}

// ---- the weight-buffer judgement --------------------------------------------------------

TEST(JudgeFilterLimit, PerGeneration) {
  // Where split is true the parts add up to ci; otherwise the list is empty. On lite, 14336
  // channels of 1 x 1 fit and one more does not. For 3 x 3, 1592 channels make 14328 values, just
  // under that figure, and leave 4096 - 2 x 1592 = 912. For 5 x 5, 1024 channels make 25600 values
  // and halves of 512 make 12800. The product alone does not decide: 512 x 31 x 31 stays whole on
  // t3, while 1536 x 3 x 3 is cut.
  const struct {
    const char* target;
    int64_t ci, kh, kw;
    bool split;
    Ints parts;
  } cases[] = {
      {"lite", 64, 3, 3, false, {}},
      {"lite", 14336, 1, 1, false, {}},
      {"lite", 14337, 1, 1, true, {14336, 1}},
      {"lite", 4096, 3, 3, true, {1592, 1592, 912}},
      {"lite", 1024, 3, 3, false, {}},
      {"lite", 1024, 5, 5, true, {512, 512}},
      {"t3", 1536, 3, 3, true, {768, 768}},
      {"v2", 2048, 3, 3, true, {1024, 1024}},
      {"w1", 2048, 3, 3, true, {792, 792, 464}},
      {"w2", 1024, 7, 7, true, Ints(8, 128)},
      {"t3", 512, 31, 31, false, {}},
  };
  for (const auto& c : cases) {
    // The trace gives the target and the channel count but not the kernel, so the two lite rows
    // with 1024 channels print the same text and are told apart by their expected results.
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.target, c.ci}));
    const auto [split, parts] = rules::_judge_filter_limit(c.ci, c.kh, c.kw, 2, c.target);
    EXPECT_EQ(split, c.split);
    EXPECT_EQ(parts, c.parts);
  }
  // Recording starts after the table, so the message looked up below comes from the call for v1
  // and not from one of the rows.
  LogRecorder log(LogRecorder::kWarnings);
  // A target the judgement does not know is no error: it answers as for a filter that fits, with
  // no split and no parts, and the warning is what tells the two apart.
  EXPECT_EQ(rules::_judge_filter_limit(4096, 3, 3, 2, "v1"), (std::pair<bool, Ints>{false, {}}));
  EXPECT_TRUE(log.has("filter limit tiling failed, platform-[v1] not valid"));
  // A bad last argument is treated more strictly than a bad target: it throws, even though lite
  // with 4096 channels is a combination that the table above splits.
  EXPECT_THROW(rules::_judge_filter_limit(4096, 3, 3, 2, "lite", "even"), ValueError);
}

// ---- input-channel tiling ---------------------------------------------------------------

TEST(TilingConvChannelin, PartsSummedByAdds) {
  const std::vector<std::string> conv_row = {"tiling_conv_channelin"}, deconv_row = {"tiling_deconv_channelin"};
  // Part i reads Split output i; only part 0 carries the bias; the Add chain sums part 0 and
  // 1, then each next part with the running sum, the last writing the output.
  const auto parts = [](Ints sizes, bool bias) {
    // The returned check runs after parts() has returned, so it captures sizes and bias by value;
    // references would dangle.
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& split = only(ir, "Split");
      EXPECT_EQ(ir.const_input(split, 1)->to_vector<int64_t>(), sizes);
      for (size_t i = 0; i < sizes.size(); ++i) {
        const onnx::NodeProto& part = *ir.single_consumer(split.output(static_cast<int>(i)));
        EXPECT_EQ(part.name(), "n0_tile" + std::to_string(i));
        // A bias makes the third input. The parts' outputs are added together, so a bias on each
        // of them would be counted once per part; with two parts it would enter the result twice.
        EXPECT_EQ(part.input_size(), bias && i == 0 ? 3 : 2);
      }
      const auto adds = nodes_of(ir, "Add");
      // Summing n parts takes n - 1 Adds, so four parts need three. This is an ASSERT because the
      // lines below index adds[0] and would read past the end of an empty list.
      ASSERT_EQ(adds.size(), sizes.size() - 1);
      EXPECT_EQ(writer_of(ir, adds[0]->input(0)), "n0_tile0");
      EXPECT_EQ(writer_of(ir, adds[0]->input(1)), "n0_tile1");
      // With four parts, k = 1 expects n0_tile2 plus the first sum and k = 2 expects n0_tile3 plus
      // the second. With two parts the loop does not run, and the first Add is also the last.
      for (size_t k = 1; k < adds.size(); ++k) {
        EXPECT_EQ(writer_of(ir, adds[k]->input(0)), "n0_tile" + std::to_string(k + 1));
        EXPECT_EQ(adds[k]->input(1), adds[k - 1]->output(0));
      }
      EXPECT_EQ(adds.back()->output(0), "t0");
    };
  };
  // A default record is enough: that x has an entry in the table is what makes the rule decline,
  // whatever the record holds.
  QuantTab quantised;
  quantised["x"] = QuantRecord{};
  // The filter is judged by its dilated extent: 3 x 3 with dilation 2 covers 2 x (3 - 1) + 1 = 5 a
  // side, so 1024 channels are cut in two although the undilated kernel would fit. In the second
  // case three parts of 1592 leave 6000 - 4776 = 1224. The cases that decline for another reason
  // than size use 2048 or 4096 channels.
  const RuleCase cases[] = {
      {.name = "dilations 2 count 5 x 5: two of 512",
       .model = conv({1, 1024, 6, 6}, {.out_c = 2, .dilations = {2, 2}}),
       .fired = conv_row,
       .check = parts({512, 512}, true)},
      {.name = "four parts, no bias",
       .model = conv({1, 6000, 3, 3}, {.out_c = 2, .bias = false}),
       .fired = conv_row,
       .check = parts({1592, 1592, 1592, 1224}, false)},
      {.name = "t3 ConvTranspose, weight cut along axis 0",
       .model = conv({1, 1536, 2, 2}, {.out_c = 2, .kernel = {4, 4}, .op = "ConvTranspose"}),
       .fired = deconv_row,
       .options = on_target(NpuTarget::t3),
       .check = parts({384, 384, 384, 384}, true)},
      {.name = "the filter fits",
       .model = conv({1, 1024, 4, 4}, {.out_c = 2}),
       .fires = false,
       .rows = conv_row,
       .reason = "fits"},
      {.name = "grouped",
       .model = conv({1, 2048, 3, 3}, {.out_c = 2, .group = 2}),
       .fires = false,
       .rows = conv_row,
       .reason = "grouped"},
      {.name = "the input is quantised",
       .model = conv({1, 4096, 3, 3}, {.out_c = 2}),
       .fires = false,
       .rows = conv_row,
       .reason = "quantised",
       .quant_tab = quantised},
      {.name = "a computed weight",
       .model = conv_computed_weight({1, 4096, 3, 3}, {.out_c = 2}),
       .fires = false,
       .rows = conv_row,
       .reason = "computed"},
      {.name = "SAME_UPPER",
       .model = conv({1, 4096, 3, 3}, {.out_c = 2, .auto_pad = "SAME_UPPER"}),
       .fires = false,
       .rows = conv_row,
       .reason = "SAME"},
  };
  run_rule_cases(cases, rules::conv_rules());

  // A ConvTranspose's output geometry is not the parts': declined.
  onnx::ModelProto padded =
      conv({1, 1536, 2, 2}, {.out_c = 2, .kernel = {4, 4}, .strides = {2, 2}, .op = "ConvTranspose"});
  // The attribute is put on the finished graph. The strides of 2 are there for its sake, as an
  // output_padding of 1 has to be smaller than the stride or the dilation.
  for (auto& n : *padded.mutable_graph()->mutable_node())
    if (n.op_type() == "ConvTranspose") *n.add_attribute() = attr("output_padding", Ints{1, 1});
  // The qualifier is needed because the local vector conv_row hides the function of that name.
  // Target, channels and kernel are those of the ConvTranspose case that fires above, so the
  // filter is again too large to fit.
  expect_rule_declines(padded, test::conv_row("tiling_deconv_channelin"), {"n0"},
                       {.reason = "output_padding", .options = on_target(NpuTarget::t3)});
}

// ---- stride minimisation by space-to-depth ----------------------------------------------

TEST(MinimizeConvStride, FoldedIntoChannels) {
  const std::vector<std::string> row = {"minimize_conv_stride"};
  // Builds the check for a fold. Stride s on an axis turns each run of s rows or columns into
  // channels, so the kernel side is divided by s, the stride becomes 1 and the channels grow by s.
  // In the first case 4 channels and a kernel height of 8 at stride 8 become 32 channels and
  // height 1, while the width keeps its kernel and pads.
  const auto folded = [](Ints kernel, Ints strides, Ints pads, int64_t in_channels_per_group) {
    return [=](const IRGraph& ir) {
      const auto chain = chain_from(ir, "x");
      // The three nodes ahead of the Conv do the rearranging. The chain's length is asserted
      // because chain[1] and chain[3] are read next.
      ASSERT_EQ(chain.size(), 4u);
      EXPECT_EQ(chain[1]->op_type(), "Transpose");
      EXPECT_EQ(stage_of(ir, *chain[3]), (Stage{"Conv", kernel, strides, pads}));
      // Axis 1 of a Conv weight counts input channels per group, so it shows both the growth and
      // the group: folding both axes gives 2 x 8 x 9 = 144, and the grouped case gives 4 x 8 / 2 =
      // 16.
      EXPECT_EQ(ir.const_input(*chain[3], 1)->dim(1), in_channels_per_group);
      EXPECT_EQ(chain[3]->output(0), "t0");
    };
  };
  // A fold needs whole blocks. The kernel side and the input extent both have to be multiples of
  // the stride, and the folded axis may have neither pads nor dilation; the other axis may have
  // both. Thus kernel 3 and extent 20 fail at stride 8, and kernel 16 becomes 2. A stride of 7 is
  // within the limit, so nothing is done. Setting passes to the row runs this rule by itself,
  // without the rest of the table taking the Conv.
  const RuleCase cases[] = {
      {.name = "the height",
       .model = conv({1, 4, 64, 64}, {.out_c = 8, .kernel = {8, 3}, .pads = {0, 1, 0, 1}, .strides = {8, 1}}),
       .fired = row,
       .check = folded({1, 3}, {1, 1}, {0, 1, 0, 1}, 32)},
      {.name = "kernel 16, stride 8",
       .model = conv({1, 2, 24, 10}, {.kernel = {16, 3}, .strides = {8, 1}}),
       .fired = row,
       .check = folded({2, 3}, {1, 1}, {0, 0, 0, 0}, 16)},
      {.name = "both axes",
       .model = conv({1, 2, 16, 18}, {.kernel = {8, 9}, .strides = {8, 9}}),
       .fired = row,
       .check = folded({1, 1}, {1, 1}, {0, 0, 0, 0}, 144)},
      {.name = "grouped, dilation 2 on the other axis",
       .model = conv({1, 4, 16, 12}, {.kernel = {8, 3}, .group = 2, .strides = {8, 1}, .dilations = {1, 2}}),
       .fired = row,
       .passes = row,  // the whole table makes the unaligned groups dense first
       .check = folded({1, 3}, {1, 1}, {0, 0, 0, 0}, 16)},
      {.name = "float16",
       .model = as_float16(conv({1, 2, 24, 10}, {.kernel = {8, 3}, .strides = {8, 1}})),
       .fired = row},
      {.name = "strides 7",
       .model = conv({1, 2, 21, 21}, {.kernel = {7, 7}, .strides = {7, 7}}),
       .fires = false,
       .rows = row,
       .reason = "no stride exceeds 7",
       .passes = row},
      {.name = "kernel 3, stride 8",
       .model = conv({1, 2, 24, 24}, {.kernel = {3, 3}, .strides = {8, 1}}),
       .fires = false,
       .rows = row,
       .reason = "kernel",
       .passes = row},
      {.name = "extent 20",
       .model = conv({1, 2, 20, 20}, {.kernel = {8, 3}, .strides = {8, 1}}),
       .fires = false,
       .rows = row,
       .reason = "extent",
       .passes = row},
      {.name = "a height pad",
       .model = conv({1, 2, 24, 24}, {.kernel = {8, 3}, .pads = {1, 0, 0, 0}, .strides = {8, 1}}),
       .fires = false,
       .rows = row,
       .reason = "padded",
       .passes = row},
      {.name = "dilated",
       .model = conv({1, 2, 48, 24}, {.kernel = {8, 3}, .strides = {8, 1}, .dilations = {2, 1}}),
       .fires = false,
       .rows = row,
       .reason = "dilated",
       .passes = row},
      {.name = "a computed weight",
       .model = conv_computed_weight({1, 2, 24, 24}, {.kernel = {8, 3}, .strides = {8, 1}}),
       .fires = false,
       .rows = row,
       .reason = "computed",
       .passes = row},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- kernel sides above 16 --------------------------------------------------------------

TEST(SeperateLargeKernelConv, PiecesOf16) {
  const std::vector<std::string> row = {"seperate_large_kernel_conv"};
  // Builds the check for a split kernel. A convolution is a sum over kernel positions, so the
  // kernel can be cut along one side and the pieces' results added.
  const auto pieces = [](std::vector<Ints> kernels, bool padded) {
    return [=](const IRGraph& ir) {
      // The pieces' kernels; the first piece alone carries the bias.
      std::vector<Ints> got;
      for (const onnx::NodeProto* c : nodes_of(ir, "Conv")) {
        got.push_back(ir.get_attr_ints(*c, "kernel_shape"));
        // Three inputs mean that this piece has the bias. Its kernel is compared with kernels[0],
        // so each case has to list the bias piece first.
        if (c->input_size() == 3) {
          EXPECT_EQ(got.back(), kernels[0]);
        }
      }
      // Both lists are sorted before they are compared, so the order in which the graph holds the
      // pieces does not matter, but their number and sizes do: two pieces of {3, 16} must be found
      // twice.
      std::sort(got.begin(), got.end());
      std::vector<Ints> want = kernels;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      const auto convs = nodes_of(ir, "Conv");
      // The loop above would also pass if no piece had a bias, so the count is pinned to one here.
      // The pieces are summed, and a second bias would be added on top of the first.
      EXPECT_EQ(
          std::count_if(convs.begin(), convs.end(), [](const onnx::NodeProto* c) { return c->input_size() == 3; }), 1);
      // Pads on the split axis belong to the whole kernel and not to each piece, so they have to
      // be applied once, ahead of the cut. Pads on the other axis stay on the Convs and need no
      // Pad node.
      EXPECT_EQ(nodes_of(ir, "Pad").size(), padded ? 1u : 0u);
      EXPECT_EQ(nodes_of(ir, "Add").back()->output(0), "t0");
    };
  };
  // The kernel is cut into sixteens and a rest: 40 gives 16, 16 and 8, 17 gives 16 and 1, and 32
  // leaves no rest. Three pieces take three Slices, three Convs and two Adds. In the dilated case
  // both sides are 20 and just the width is dilated; it is declined all the same, because the
  // width is the side split first.
  const RuleCase cases[] = {
      {.name = "40 wide: 16, 16, 8, a Pad on the split axis",
       .model = conv({1, 2, 32, 100}, {.out_c = 2, .kernel = {3, 40}, .pads = {1, 3, 1, 4}, .strides = {1, 2}}),
       .op_counts = {{"Pad", 1}, {"Slice", 3}, {"Conv", 3}, {"Add", 2}},
       .fired = row,
       .check = pieces({{3, 16}, {3, 16}, {3, 8}}, true)},
      {.name = "17: 16 and 1, pads on the other axis kept",
       .model = conv({1, 2, 20, 20}, {.out_c = 2, .kernel = {17, 3}, .pads = {0, 1, 0, 1}}),
       .fired = row,
       .check = pieces({{16, 3}, {1, 3}}, false)},
      {.name = "32: two of 16, grouped",
       .model = conv({1, 4, 8, 40}, {.out_c = 4, .kernel = {1, 32}, .group = 2}),
       .fired = row,
       .passes = row,  // the whole table then makes the pieces' unaligned groups dense
       .check = pieces({{1, 16}, {1, 16}}, false)},
      {.name = "float16",
       .model = as_float16(conv({1, 2, 6, 24}, {.out_c = 2, .kernel = {3, 18}, .pads = {1, 2, 1, 2}})),
       .fired = row},
      {.name = "16 stays",
       .model = conv({1, 2, 20, 20}, {.out_c = 2, .kernel = {16, 16}}),
       .fires = false,
       .rows = row,
       .reason = "exceeds 16, so there is nothing to split"},
      {.name = "the split axis dilated",
       .model = conv({1, 2, 24, 50}, {.out_c = 2, .kernel = {20, 20}, .dilations = {1, 2}}),
       .fires = false,
       .rows = row,
       .reason = "dilated"},
      {.name = "a computed weight",
       .model = conv_computed_weight({1, 2, 20, 20}, {.out_c = 2, .kernel = {3, 17}}),
       .fires = false,
       .rows = row,
       .reason = "computed"},
      {.name = "SAME_UPPER",
       .model = conv({1, 2, 20, 20}, {.out_c = 2, .kernel = {3, 17}, .auto_pad = "SAME_UPPER"}),
       .fires = false,
       .rows = row,
       .reason = "SAME"},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- strides above 7 as two Convs -------------------------------------------------------

TEST(LargeStrideConv, SplitThenSelect) {
  const std::vector<std::string> row = {"convert_large_stride_conv_to_two_conv"};
  // Builds the check for a stride shared between two Convs. On each axis the two strides multiply
  // to the old one: 8 is 4 x 2, 16 is 4 x 4 and 14 is 7 x 2. An axis already within the limit
  // stays with the first Conv, so 2 becomes 2 and 1.
  const auto two = [](Ints split_strides, Ints select_strides, int64_t c_o) {
    return [=](const IRGraph& ir) {
      const auto chain = chain_from(ir, "x");
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0]->name(), "n0_split");
      // The first Conv does the arithmetic with the original weight inputs and the bias. The
      // second adds none, hence its two inputs below.
      EXPECT_EQ(chain[0]->input_size(), 3);
      EXPECT_EQ(ir.get_attr_ints(*chain[0], "strides"), split_strides);
      EXPECT_EQ(chain[1]->name(), "n0_select");
      EXPECT_EQ(chain[1]->input_size(), 2);
      EXPECT_EQ(ir.get_attr_ints(*chain[1], "strides"), select_strides);
      EXPECT_EQ(ir.get_attr_int(*chain[1], "group"), c_o);
      // One weight per channel, with as many groups as channels, means a 1 x 1 depthwise kernel.
      // With the value 1.0 it copies its input, and its stride just drops the positions that the
      // first Conv computed in excess.
      EXPECT_EQ(const_values(ir, *chain[1], 1), std::vector<double>(static_cast<size_t>(c_o), 1.0));
      EXPECT_EQ(chain[1]->output(0), "t0");
    };
  };
  // An extent of 60 with a 3 x 3 kernel leaves at least two output positions a side even at stride
  // 36, since 57 / 36 rounds down to 1 and one is added. A selection of wrong positions can
  // therefore show in the output.
  const auto strided = [](Ints strides, std::string auto_pad = {}) {
    return conv({1, 2, 60, 60}, {.out_c = 3, .kernel = {3, 3}, .strides = strides, .auto_pad = auto_pad});
  };
  // A stride is declined when its odd factor is above 7, because halving cannot bring it within
  // the limit: 9, 18 and 36 all contain 9, while 14 and 28 contain 7 and 10 contains 5. Stride 32
  // becomes 4 and 8, and the 8 then 4 and 2, which makes three Convs. The kernel of 3 is no
  // multiple of these strides, so the fold into channels does not apply.
  const RuleCase cases[] = {
      {.name = "8 8", .model = strided({8, 8}), .fired = row, .check = two({4, 4}, {2, 2}, 3)},
      {.name = "16 2", .model = strided({16, 2}), .fired = row, .check = two({4, 2}, {4, 1}, 3)},
      {.name = "14 28", .model = strided({14, 28}), .fired = row, .check = two({7, 7}, {2, 4}, 3)},
      // The select Conv's stride 8 is split again on the next walk.
      {.name = "32 1", .model = strided({32, 1}), .rows = row, .op_counts = {{"Conv", 3}}},
      {.name = "depthwise, padded",
       .model = conv({1, 4, 40, 40}, {.kernel = {3, 3}, .group = 4, .pads = {1, 1, 1, 1}, .strides = {10, 10}}),
       .fired = row,
       .check = two({5, 5}, {2, 2}, 4)},
      {.name = "float16", .model = as_float16(strided({8, 8})), .fired = row},
      {.name = "7 7", .model = strided({7, 7}), .fires = false, .rows = row, .reason = "no stride exceeds 7"},
      {.name = "9 1", .model = strided({9, 1}), .fires = false, .rows = row, .reason = "odd factor"},
      {.name = "1 18", .model = strided({1, 18}), .fires = false, .rows = row, .reason = "odd factor"},
      {.name = "36 4", .model = strided({36, 4}), .fires = false, .rows = row, .reason = "odd factor"},
      {.name = "SAME_UPPER", .model = strided({8, 8}, "SAME_UPPER"), .fires = false, .rows = row, .reason = "SAME"},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- pads of 16 or more -----------------------------------------------------------------

TEST(ConvToPadConv, PadsMovedIntoAPad) {
  const std::vector<std::string> row = {"convert_conv_to_pad_conv"};
  // Builds the check from the Pad's amounts, which list the begins of all four axes and then the
  // ends. Conv pads {1, 2, 17, 3}, top, left, bottom, right, therefore become {0, 0, 1, 2, 0, 0,
  // 17, 3}; the zeros are batch and channels.
  const auto moved = [](Ints pad_pads) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& pad = only(ir, "Pad");
      EXPECT_EQ(ir.const_input(pad, 1)->to_vector<int64_t>(), pad_pads);
      const onnx::NodeProto& c = only(ir, "Conv");
      EXPECT_EQ(c.name(), "n0");
      EXPECT_EQ(c.input(0), pad.output(0));
      EXPECT_EQ(c.output(0), "t0");
      // The Conv must not keep its pads next to the new Pad node, or the input would be padded
      // twice.
      EXPECT_EQ(ir.get_attr(c, "pads", false).index(), 0u);
      int auto_pads = 0;
      // A node's attributes are a repeated field, which can hold one name twice. The second case
      // starts with auto_pad NOTSET, so VALID has to replace that entry and not be appended after
      // it.
      for (const auto& a : c.attribute()) auto_pads += a.name() == "auto_pad";
      EXPECT_EQ(auto_pads, 1);
      EXPECT_EQ(ir.get_attr_str(c, "auto_pad"), "VALID");
    };
  };
  // One side of 16 is enough, and then the other sides move as well, however small. Fifteen on
  // every side stays on the Conv.
  const RuleCase cases[] = {
      {.name = "16 on top",
       .model = conv({1, 2, 6, 6}, {.out_c = 2, .pads = {16, 0, 0, 0}}),
       .fired = row,
       .check = moved({0, 0, 16, 0, 0, 0, 0, 0})},
      {.name = "all four move",
       .model = conv({1, 2, 6, 6}, {.out_c = 2, .pads = {1, 2, 17, 3}, .auto_pad = "NOTSET"}),
       .fired = row,
       .check = moved({0, 0, 1, 2, 0, 0, 17, 3})},
      {.name = "15 everywhere",
       .model = conv({1, 2, 6, 6}, {.out_c = 2, .pads = {15, 15, 15, 15}}),
       .fires = false,
       .rows = row,
       .reason = "below 16"},
      {.name = "no pads", .model = conv({1, 2, 6, 6}, {.out_c = 2}), .fires = false, .rows = row, .reason = "below 16"},
      {.name = "a 1-D Conv",
       .model = conv({1, 2, 6}, {.out_c = 2, .kernel = {3}, .pads = {16, 16}}),
       .fires = false,
       .rows = row,
       .reason = "4-D"},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- long depthwise kernels -------------------------------------------------------------

TEST(TilingDepthwiseConv, TwoTilesSummed) {
  const std::vector<std::string> row = {"tiling_depthwise_conv"};
  // Fills in what makes the Conv depthwise, as many outputs and groups as input channels, and
  // overwrites those fields and the kernel in more. The other settings, such as pads or strides,
  // pass through.
  const auto dw = [](Ints in, Ints kernel, ConvSpec more = {}) {
    more.out_c = in[1], more.group = in[1], more.kernel = kernel;
    return conv(in, more);
  };
  // Builds the check for a kernel that spans the input along its long side. The output has one
  // position there, so the input can be cut along that axis, each tile covered by its own part of
  // the kernel, and the two results added. Axis 2 is the height and axis 3 the width.
  const auto tiles = [](int64_t axis, Ints sizes, Ints k0, Ints k1) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& split = only(ir, "Split");
      EXPECT_EQ(ir.get_attr_int(split, "axis"), axis);
      EXPECT_EQ(ir.const_input(split, 1)->to_vector<int64_t>(), sizes);
      const onnx::NodeProto& t0 = node_of(ir, "n0_0");
      const onnx::NodeProto& t1 = node_of(ir, "n0_1");
      EXPECT_EQ(ir.get_attr_ints(t0, "kernel_shape"), k0);
      EXPECT_EQ(ir.get_attr_ints(t1, "kernel_shape"), k1);
      EXPECT_EQ(only(ir, "Add").output(0), "t0");
    };
  };
  // The first tile is as long as the kernel's short side and the second takes the rest: 9 x 5
  // gives 5 and 4, 9 x 8 gives 8 and 1. The long side has to stay below twice the short one, so 15
  // x 8 is split and 16 x 8 is not. Spanning the short side does not help: over 20 x 8 the 9 x 8
  // kernel still moves along the height.
  const RuleCase cases[] = {
      {.name = "9 x 5 over height 9",
       .model = dw({1, 4, 9, 12}, {9, 5}),
       .fired = row,
       .check = tiles(2, {5, 4}, {5, 5}, {4, 5})},
      {.name = "5 x 9 over width 9",
       .model = dw({1, 4, 12, 9}, {5, 9}),
       .fired = row,
       .check = tiles(3, {5, 4}, {5, 5}, {5, 4})},
      {.name = "9 x 8 over 9 x 20",
       .model = dw({1, 3, 9, 20}, {9, 8}),
       .fired = row,
       .check = tiles(2, {8, 1}, {8, 8}, {1, 8})},
      {.name = "15 x 8", .model = dw({1, 2, 15, 10}, {15, 8}), .fired = row, .check = tiles(2, {8, 7}, {8, 8}, {7, 8})},
      {.name = "float16", .model = as_float16(dw({1, 4, 9, 12}, {9, 5})), .fired = row},
      {.name = "spans only the short side",
       .model = dw({1, 2, 20, 8}, {9, 8}),
       .fires = false,
       .rows = row,
       .reason = "span"},
      {.name = "16 x 8", .model = dw({1, 2, 16, 10}, {16, 8}), .fires = false, .rows = row, .reason = "twice"},
      {.name = "9 x 9", .model = dw({1, 2, 9, 9}, {9, 9}), .fires = false, .rows = row, .reason = "exactly one"},
      {.name = "padded",
       .model = dw({1, 2, 9, 12}, {9, 5}, {.pads = {0, 1, 0, 1}}),
       .fires = false,
       .rows = row,
       .reason = "padded"},
      {.name = "strided",
       .model = dw({1, 2, 9, 12}, {9, 5}, {.strides = {2, 1}}),
       .fires = false,
       .rows = row,
       .reason = "strided"},
      {.name = "padded through auto_pad SAME_UPPER",
       .model = dw({1, 2, 9, 12}, {9, 5}, {.auto_pad = "SAME_UPPER"}),
       .fires = false,
       .rows = row,
       .reason = "pads automatically (SAME_UPPER)"},
      {.name = "no bias", .model = dw({1, 2, 9, 12}, {9, 5}, {.bias = false}), .fires = false, .rows = row},
      {.name = "2 input channels per group",
       .model = conv({1, 4, 9, 12}, {.out_c = 2, .kernel = {9, 5}, .group = 2}),
       .fires = false,
       .rows = row,
       .reason = "not depthwise",
       .passes = row},  // the whole table makes it dense
      {.name = "channel multiplier 2",
       .model = conv({1, 2, 9, 12}, {.out_c = 4, .kernel = {9, 5}, .group = 2}),
       .fires = false,
       .rows = row,
       .reason = "output channels",
       .passes = row},  // the whole table makes it dense
  };
  run_rule_cases(cases, rules::conv_rules());
}

// ---- the channel multiplier 2 of a Conv-swish-Conv chain --------------------------------

onnx::ModelProto conv_swish_conv(const Ints& in, ConvSpec first, ConvSpec last = {}) {
  // The nodes are n0, n1 and n2, and t0 is here the first Conv's output, read by uxSwish, not the
  // graph's output.
  return Net(in).conv(first).op("uxSwish").conv(last).build();
}

TEST(TilingGroupConvAct, EvenAndOddChannels) {
  const std::vector<std::string> row = {"tiling_group_conv_act"};
  // Each half takes one of the two outputs of every group. For 3 channels the Concat then holds,
  // say, the old channels 0, 2, 4, 1, 3, 5, where the grouped Conv wrote 0 to 5 in order. The last
  // Conv has to read them in the new order, which is why it must not be grouped.
  const auto halves = [](int64_t c, bool bias) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& cat = only(ir, "Concat");
      EXPECT_EQ(cat.output(0), "t0");
      EXPECT_EQ(writer_of(ir, cat.input(0)), "n0_1");
      EXPECT_EQ(writer_of(ir, cat.input(1)), "n0_2");
      for (const char* name : {"n0_1", "n0_2"}) {
        const onnx::NodeProto& n = node_of(ir, name);
        // Unlike summed tiles, both halves need a bias, because each computes output channels of
        // its own.
        EXPECT_EQ(n.input_size(), bias ? 3 : 2);
        EXPECT_EQ(ir.get_attr_int(n, "group"), c);
        EXPECT_EQ(ir.const_input(n, 1)->dim(0), c);
      }
      EXPECT_EQ(only(ir, "uxSwish").input(0), "t0");
    };
  };
  // Sets the outputs to twice the groups, with one input channel per group, and overwrites those
  // two fields of more.
  const auto mult2 = [](int64_t c, ConvSpec more = {}) {
    more.out_c = 2 * c, more.group = c;
    return more;
  };
  // In the whole table the dense conversion of unaligned groups stands first and takes
  // these Convs (up to 512 groups over 1024 input channels; last run): the rule alone here.
  RuleCase cases[] = {
      {.name = "3 channels",
       .model = conv_swish_conv({1, 3, 8, 8}, mult2(3, {.pads = {1, 1, 1, 1}})),
       .fired = row,
       .check = halves(3, true)},
      {.name = "1 channel", .model = conv_swish_conv({1, 1, 8, 8}, mult2(1)), .fired = row, .check = halves(1, true)},
      {.name = "no bias",
       .model = conv_swish_conv({1, 4, 8, 8}, mult2(4, {.bias = false})),
       .fired = row,
       .check = halves(4, false)},
      {.name = "a 3-D Conv",
       .model = conv_swish_conv({1, 2, 4, 6, 6}, mult2(2, {.kernel = {3, 3, 3}}), {.kernel = {1, 1, 1}}),
       .fired = row},
      {.name = "float16", .model = as_float16(conv_swish_conv({1, 3, 8, 8}, mult2(3))), .fired = row},
      // The halves pad as the grouped Conv did.
      {.name = "auto_pad SAME_UPPER, stride 2",
       .model = conv_swish_conv({1, 3, 7, 7}, mult2(3, {.strides = {2, 2}, .auto_pad = "SAME_UPPER"})),
       .fired = row},
      {.name = "auto_pad SAME_LOWER, a 2 x 2 kernel",
       .model = conv_swish_conv({1, 2, 5, 5}, mult2(2, {.kernel = {2, 2}, .auto_pad = "SAME_LOWER"})),
       .fired = row},
      {.name = "group 1",
       .model = conv_swish_conv({1, 3, 8, 8}, {.out_c = 6}),
       .fires = false,
       .rows = row,
       .reason = "group"},
      {.name = "multiplier 1",
       .model = conv_swish_conv({1, 3, 8, 8}, {.out_c = 3, .group = 3}),
       .fires = false,
       .rows = row,
       .reason = "twice"},
      {.name = "dilated",
       .model = conv_swish_conv({1, 3, 12, 12}, mult2(3, {.dilations = {2, 2}})),
       .fires = false,
       .rows = row,
       .reason = "dilated"},
      {.name = "a grouped last Conv",
       .model = conv_swish_conv({1, 3, 8, 8}, mult2(3), {.group = 2}),
       .fires = false,
       .rows = row,
       .reason = "the last Conv 'n2' is grouped (group 2)"},
      {.name = "a 1-D Conv",
       .model = conv_swish_conv({1, 3, 8}, mult2(3, {.kernel = {3}}), {.kernel = {1}}),
       .fires = false,
       .rows = row,
       .reason = "3 axes"},
  };
  // Restricts each case to the one rule after the table is written, which is why that array is not
  // const.
  for (RuleCase& c : cases) c.passes = row;
  run_rule_cases(cases, rules::conv_rules());
  const RuleCase whole_table[] = {
      {.name = "3 channels made dense",
       .model = conv_swish_conv({1, 3, 8, 8}, mult2(3)),
       .op_counts = {{"Conv", 2}, {"Concat", 0}},
       .fired = {"convert_group_conv2d_to_conv2d"}},
  };
  run_rule_cases(whole_table, rules::conv_rules());
}

// ---- every limit in turn ----------------------------------------------------------------

TEST(ConvLimits, KernelPadsAndStrideToAFixedPoint) {
  // Kernel 20 x 20, pads 17, stride 8: the pads move into a Pad, each long side is split
  // (the width first), then the strides come down; every Conv ends within the limits.
  const RuleCase cases[] = {
      {.name = "20 x 20, pads 17, stride 8",
       .model = conv({1, 2, 40, 40}, {.out_c = 3, .kernel = {20, 20}, .pads = Ints(4, 17), .strides = {8, 8}}),
       .rows = {"convert_conv_to_pad_conv", "seperate_large_kernel_conv"},
       .check =
           [](const IRGraph& ir) {
             // The check asks for limits and not for exact shapes, so it holds whichever of the
             // two stride rules took a given Conv.
             for (const onnx::NodeProto* n : nodes_of(ir, "Conv")) {
               SCOPED_TRACE(n->name());
               for (int64_t p : ir.get_attr_ints(*n, "pads")) EXPECT_LT(p, 16);
               for (int64_t k : ir.get_attr_ints(*n, "kernel_shape")) EXPECT_LE(k, 16);
               for (int64_t s : ir.get_attr_ints(*n, "strides")) EXPECT_LE(s, 7);
             }
           }},
  };
  run_rule_cases(cases, rules::conv_rules());
  // The order of the rewrites: the pads, the width, the height, then the strides.
  IRGraph ir(cases[0].model);
  // The optimiser is run directly here because the order of the rules matters, and rules_fired
  // lists them as they were applied.
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = rules::conv_rules();
  QuantTab tab;
  opt.fuse_ops(tab);
  const Names& fired = opt.rules_fired;
  // One move of the pads, three kernel splits and at least one stride rewrite make five. The
  // ASSERT also covers the read of fired[0].
  ASSERT_GE(fired.size(), 5u);
  EXPECT_EQ(fired[0], "convert_conv_to_pad_conv");
  // The width split turns 20 x 20 into 20 x 16 and 20 x 4. Both are still 20 high, so each is
  // split once more: one and two make three, and four Convs result.
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "seperate_large_kernel_conv"), 3);
  EXPECT_TRUE(std::find(fired.begin(), fired.end(), "convert_large_stride_conv_to_two_conv") != fired.end() ||
              std::find(fired.begin(), fired.end(), "minimize_conv_stride") != fired.end());
}

}  // namespace
}  // namespace vexa
