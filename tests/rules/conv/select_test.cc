// ReverseSequence, channel Pad, unaligned channel Slice, channel shuffle and channel Gather
// re-expressed as 1x1 convolutions with 0/1 weights.
#include <limits>

#include "conv_fixture.h"

namespace vexa {
namespace {

using namespace test;

// For each output channel of the one Conv's weight [O, I, 1, 1], the input channel holding
// its 1 (-1 for a row of zeros); rows holding more than one 1, or other values, fail.
std::vector<int64_t> sources(const IRGraph& ir) {
  const Array w = ir.get_const(only(ir, "Conv").input(1)).value();
  std::vector<int64_t> src;
  for (int64_t o = 0; o < w.dim(0); ++o) {
    int64_t at = -1;
    for (int64_t i = 0; i < w.dim(1); ++i) {
      // The kernel is 1x1, so output o and input i meet at the flat index o * I + i.
      const double v = w.at<double>(o * w.dim(1) + i);
      // The test `at < 0` makes a second 1 in the same row fail. It is an EXPECT, so the scan goes
      // on and reports the other bad rows too.
      EXPECT_TRUE(v == 0 || (v == 1 && at < 0)) << "row " << o;
      if (v == 1) at = i;
    }
    src.push_back(at);
  }
  return src;
}
std::function<void(const IRGraph&)> reads(std::vector<int64_t> want) {
  // `want` is captured by copy because the check is run after reads() has returned.
  return [want](const IRGraph& ir) { EXPECT_EQ(sources(ir), want); };
}

// x [T, B, C] -> ReverseSequence(lens) -> Relu.
onnx::ModelProto reverse(Ints x, Ints lens, std::vector<onnx::AttributeProto> attrs = {}, DType dtype = DType::float32,
                         bool computed_lens = false) {
  Net n(x, 13, dtype);
  std::string l = n.init("lens", int64s(lens));
  // The Identity leaves the lengths' values as they are and makes them a node's output instead of
  // an initializer, so the case differs from the firing one in that respect alone.
  if (computed_lens) {
    n.b.node("Identity", {l}, {"lens_c"}, "lens_id");
    l = "lens_c";
  }
  n.node("ReverseSequence", {"x", l}, attrs);
  return n.op("Relu").build();
}

TEST(ReverseSequenceToConv, Cases) {
  const std::vector<std::string> row = {"convert_reverse_by_conv"};
  // A fixed weight can express the reversal when every sequence is reversed over the full time
  // axis. Lengths [2, 2] with T 3 would leave the last step in place, and [3, 2] would need a
  // different order per batch entry. With no attributes, ReverseSequence takes time axis 0 and
  // batch axis 1, the same values that the second case spells out.
  const RuleCase cases[] = {
      {.name = "T 3, lengths [3, 3]",
       .model = reverse({3, 2, 4}, {3, 3}),
       .rows = row,
       .op_counts = {{"ReverseSequence", 0}, {"Reshape", 2}, {"Conv", 1}},
       .check =
           [](const IRGraph& ir) {
             // Time sits on the Conv's channel axis between the two Reshapes, so output step t
             // reads input step 2 - t.
             EXPECT_EQ(sources(ir), (std::vector<int64_t>{2, 1, 0}));
             EXPECT_EQ(only(ir, "Conv").name(), "n0_2conv");
           }},
      {.name = "the attributes given",
       .model = reverse({3, 2, 4}, {3, 3}, {attr("batch_axis", int64_t{1}), attr("time_axis", int64_t{0})}),
       .rows = row},
      {.name = "T 1", .model = reverse({1, 2, 4}, {1, 1}), .rows = row, .check = reads({0})},
      {.name = "float16", .model = reverse({3, 2, 4}, {3, 3}, {}, DType::float16), .rows = row},
      {.name = "lengths shorter than T",
       .model = reverse({3, 2, 4}, {2, 2}),
       .fires = false,
       .rows = row,
       .reason = "is not the time axis's 3, so that sequence is not reversed whole"},
      {.name = "lengths [3, 2]", .model = reverse({3, 2, 4}, {3, 2}), .fires = false, .rows = row},
      {.name = "batch-major",
       .model = reverse({2, 3, 4}, {3, 3}, {attr("batch_axis", int64_t{0}), attr("time_axis", int64_t{1})}),
       .fires = false,
       .rows = row,
       .reason = "time-major"},
      {.name = "computed lengths",
       .model = reverse({3, 2, 4}, {3, 3}, {}, DType::float32, true),
       .fires = false,
       .rows = row,
       .reason = "computed"},
      {.name = "rank 4", .model = reverse({3, 2, 4, 1}, {3, 3}), .fires = false, .rows = row},
  };
  run_rule_cases(cases, rules::conv_rules());
  // The shape and lengths are those of the first case, so the integer type is the one thing left
  // to decline.
  expect_rule_declines(reverse({3, 2, 4}, {3, 3}, {}, DType::int32), rules::_p_convert_reverse_by_conv, {"n0"},
                       {.reason = "floating"});
}

// x [1, C, 5, 5] -> Pad(amounts[, value]) -> Relu.
onnx::ModelProto pad(const Ints& amounts, const std::string& mode = "constant",
                     std::optional<float> value = std::nullopt, int64_t channels = 4, DType dtype = DType::float32) {
  Net n({1, channels, 5, 5}, 13, dtype);
  // The test is whether a value was given, not whether it is zero: 0.0f still adds a value input,
  // while nullopt adds none. The scalar is cast to the data type, since Pad needs both to agree.
  n.pad(amounts, mode, value ? std::optional<Array>(Array::scalar(*value).astype(dtype)) : std::nullopt);
  return n.op("Relu").build();
}

TEST(PadToConv, Cases) {
  const std::vector<std::string> row = {"convert_pad_to_conv"};
  // Pad lists the amounts before all axes first, then those after them. Index 1 is therefore 2
  // channels in front and index 5 is 1 channel behind, so 4 channels become 7.
  const Ints two_one = {0, 2, 0, 0, 0, 1, 0, 0};
  // Makes a check of the Conv's bias: nullopt asks for no bias input at all, which differs from a
  // bias of zeros.
  const auto bias = [](std::optional<std::vector<double>> want) {
    return [want](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(conv.input_size(), want ? 3 : 2);
      // Without this guard the check would read a third input that a Conv without bias does not
      // have.
      if (want) {
        EXPECT_EQ(ir.get_const(conv.input(2))->to_vector<double>(), *want);
      }
    };
  };
  // A computed pad value.
  Net computed({1, 4, 5, 5});
  // The Abs makes the pad value a node's output. The model is put together by hand because pad()
  // can give the value as a constant only.
  computed.b.node("Abs", {computed.init("v0", Array::scalar(0.5f))}, {"v"}, "abs");
  computed.node("Pad", {"x", computed.init("amounts", int64s(two_one)), "v"});
  // Reflection mirrors around the edge channel without repeating it, so 2 in front and 1 behind of
  // 0..3 gives 2, 1, then 0..3, then 2; edge mode repeats 0 and 3. The size limit is inclusive: a
  // float32 weight of 512 x 512 takes 512 * 512 * 4 = 1048576 bytes, exactly 1 MiB, and 513 x 512
  // takes 1050624. Padding behind the last channel is declined unless channels in front change
  // too.
  const RuleCase cases[] = {
      {.name = "constant",
       .model = pad(two_one),
       .rows = row,
       .op_counts = {{"Pad", 0}},
       .check =
           [](const IRGraph& ir) {
             // The added channels have rows of zeros, so their content comes from the bias. A pad
             // value of zero needs none, hence the two inputs checked below.
             EXPECT_EQ(sources(ir), (std::vector<int64_t>{-1, -1, 0, 1, 2, 3, -1}));
             const onnx::NodeProto& conv = only(ir, "Conv");
             EXPECT_EQ(conv.name(), "n0_2conv");
             EXPECT_EQ(conv.input_size(), 2);
             // Stops the check here if the entry is missing, before at() looks it up.
             ASSERT_TRUE(ir.op_convert_history.contains("n0_2conv"));
             EXPECT_EQ(ir.op_convert_history.at("n0_2conv").from, "n0");
             EXPECT_EQ(ir.op_convert_history.at("n0_2conv").from_op, "Pad");
           }},
      {.name = "reflect", .model = pad(two_one, "reflect"), .rows = row, .check = reads({2, 1, 0, 1, 2, 3, 2})},
      {.name = "edge", .model = pad(two_one, "edge"), .rows = row, .check = reads({0, 0, 0, 1, 2, 3, 3})},
      {.name = "constant 0.5",
       .model = pad(two_one, "constant", 0.5f),
       .rows = row,
       .check = bias(std::vector<double>{0.5, 0.5, 0, 0, 0, 0, 0.5})},
      {.name = "constant 0", .model = pad(two_one, "constant", 0.0f), .rows = row, .check = bias(std::nullopt)},
      {.name = "a crop in front",
       .model = pad({0, -1, 0, 0, 0, 0, 0, 0}, "constant", 0.5f),
       .rows = row,
       .check =
           [](const IRGraph& ir) {
             // An amount of -1 drops channel 0 and the others move up. No channel is added, so the
             // value 0.5 must not show up in the bias, which is three zeros.
             EXPECT_EQ(sources(ir), (std::vector<int64_t>{1, 2, 3}));
             EXPECT_EQ(ir.get_const(only(ir, "Conv").input(2))->to_vector<double>(), (std::vector<double>{0, 0, 0}));
           }},
      {.name = "float16",
       .model = pad(two_one, "constant", 0.5f, 4, DType::float16),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(2))->dtype(), DType::float16); }},
      {.name = "510 channels, 2 in front",
       .model = pad({0, 2, 0, 0, 0, 0, 0, 0}, "constant", std::nullopt, 510),
       .rows = row},
      {.name = "512 channels, one added and one cropped (1 MiB)",
       .model = pad({0, 1, 0, 0, 0, -1, 0, 0}, "constant", std::nullopt, 512),
       .rows = row},
      {.name = "513 x 512 (above 1 MiB)",
       .model = pad({0, 1, 0, 0, 0, 0, 0, 0}, "constant", std::nullopt, 512),
       .fires = false,
       .rows = row,
       .reason = "would pass 1 MiB"},
      {.name = "channels after the last only",
       .model = pad({0, 0, 0, 0, 0, 2, 0, 0}),
       .fires = false,
       .rows = row,
       .reason = "no channels in front"},
      {.name = "height and width", .model = pad({0, 1, 1, 0, 0, 1, 1, 0}), .fires = false, .rows = row},
      {.name = "the batch", .model = pad({1, 1, 0, 0, 0, 0, 0, 0}), .fires = false, .rows = row},
      {.name = "a computed value",
       .model = computed.op("Relu").build(),
       .fires = false,
       .rows = row,
       .reason = "value 'v' is computed, so the bias of the added channels is not known"},
  };
  run_rule_cases(cases, rules::conv_rules());
  // What no valid Pad of this form holds: a reflection beyond the input, eight amounts
  // missing, a named axes input; and integer data.
  expect_rule_declines(pad({0, 4, 0, 0, 0, 0, 0, 0}, "reflect"), rules::_p_convert_pad_to_conv, {"n0"},
                       {.reason = "reflection"});
  // A rank 3 input takes six amounts, so index 5 would be the amount behind the last axis and not
  // the one behind the channels.
  Net short_pads({1, 4, 5});
  short_pads.pad({0, 1, 0, 0, 0, 0}).op("Relu");
  expect_rule_declines(short_pads.build(), rules::_p_convert_pad_to_conv, {"n0"});
  Net axes({1, 4, 5, 5}, 18);
  // With an axes input, {1, 0} means one in front of and none behind axis 1. Read as two per axis
  // of a rank 4 input, the same list would be six entries short.
  axes.node("Pad", {"x", axes.init("amounts", int64s({1, 0})), "", axes.init("axes", int64s({1}))});
  expect_rule_declines(axes.op("Relu").build(), rules::_p_convert_pad_to_conv, {"n0"},
                       {.reason = "pads only the axes 'axes', so its amounts are not read as two per axis"});
  // The amounts are those of the firing constant case, so the int8 data decides.
  expect_rule_declines(pad(two_one, "constant", std::nullopt, 4, DType::int8), rules::_p_convert_pad_to_conv, {"n0"},
                       {.reason = "floating"});
}

// x [1, 32, 20, 20] -> Slice -> Relu.
onnx::ModelProto channel_slice(const Ints& starts, const Ints& ends, std::optional<Ints> axes = Ints{0, 1, 2, 3},
                               std::optional<Ints> steps = std::nullopt, DType dtype = DType::float32) {
  // Passing nullopt for `axes` or `steps` builds a Slice without them; entry i then applies to
  // axis i with a step of 1.
  return Net({1, 32, 20, 20}, 13, dtype).slice(starts, ends, axes, steps).op("Relu").build();
}

TEST(UnalignedSliceToConv, Cases) {
  const std::vector<std::string> row = {"convert_unaligned_channel_slice_2_conv"};
  // Slice clamps an end beyond the dimension to its size, so these ends mean "to the end":
  // starting at 5 of 32 channels leaves the 27 that the case counts.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The end is exclusive, so 3 to 10 selects the seven channels 3 to 9.
  const auto three_to_ten = reads({3, 4, 5, 6, 7, 8, 9});
  // Negative bounds count from the end: -29 + 32 = 3 and -22 + 32 = 10, the same range as in the
  // first case. With axes {1, 0, 2, 3} the first entry belongs to the channels, so bounds have to
  // be matched to axes by value and not by position. Starts 0 and 16 are multiples of 16 and are
  // left as Slices, while 17 is converted. The step and height cases change axis 2, which a 1x1
  // kernel cannot do.
  const RuleCase cases[] = {
      {.name = "channels 3 to 10",
       .model = channel_slice({0, 3, 0, 0}, {1, 10, 20, 20}),
       .rows = row,
       .op_counts = {{"Slice", 0}, {"Conv", 1}},
       .check =
           [&](const IRGraph& ir) {
             // The lambda holds three_to_ten by reference, which works because the cases are run
             // before this test function ends.
             three_to_ten(ir);
             EXPECT_EQ(only(ir, "Conv").name(), "n0_select");
           }},
      {.name = "negative bounds",
       .model = channel_slice({0, -29, 0, 0}, {1, -22, 20, 20}),
       .rows = row,
       .check = three_to_ten},
      {.name = "axes in another order",
       .model = channel_slice({3, 0, 0, 0}, {10, 1, 20, 20}, Ints{1, 0, 2, 3}),
       .rows = row,
       .check = three_to_ten},
      {.name = "negative bounds, axes in another order",
       .model = channel_slice({-29, 0, 0, 0}, {-22, 1, 20, 20}, Ints{1, 0, 2, 3}),
       .rows = row,
       .check = three_to_ten},
      {.name = "17 to 30", .model = channel_slice({0, 17, 0, 0}, {1, 30, 20, 20}), .rows = row},
      {.name = "no axes or steps", .model = channel_slice({0, 3, 0, 0}, {1, 10, 20, 20}, std::nullopt), .rows = row},
      {.name = "ends of INT64_MAX",
       .model = channel_slice({0, 5, 0, 0}, {kMax, kMax, kMax, kMax}),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(sources(ir).size(), 27u); }},
      {.name = "float16",
       .model = channel_slice({0, 3, 0, 0}, {1, 10, 20, 20}, Ints{0, 1, 2, 3}, std::nullopt, DType::float16),
       .rows = row},
      {.name = "start 16",
       .model = channel_slice({0, 16, 0, 0}, {1, 23, 20, 20}),
       .fires = false,
       .rows = row,
       .reason = "multiple of 16"},
      {.name = "start 0", .model = channel_slice({0, 0, 0, 0}, {1, 7, 20, 20}), .fires = false, .rows = row},
      {.name = "two entries",
       .model = channel_slice({0, 3}, {1, 10}, Ints{0, 1}),
       .fires = false,
       .rows = row,
       .reason = "not four each, so it does not name every axis"},
      {.name = "a step of 2",
       .model = channel_slice({0, 3, 0, 0}, {1, 10, 20, 20}, Ints{0, 1, 2, 3}, Ints{1, 1, 2, 1}),
       .fires = false,
       .rows = row},
      {.name = "the height cropped",
       .model = channel_slice({0, 3, 0, 0}, {1, 10, 10, 20}),
       .fires = false,
       .rows = row,
       .reason = "of axis 2, and a 1x1 Conv selects channels only"},
  };
  run_rule_cases(cases, rules::conv_rules());
  // Repeated axes (shape inference leaves the output unknown: it is recorded).
  Net repeated({1, 32, 20, 20});
  // Four entries are given, so a count alone would accept them, yet axis 1 is named twice and axis
  // 2 not at all.
  repeated.slice({0, 3, 0, 0}, {1, 10, 20, 20}, Ints{0, 1, 1, 3}).b.value_info("t0", Ints{1, 7, 20, 20});
  expect_rule_declines(repeated.op("Relu").build(), rules::_p_convert_unaligned_channel_slice_2_conv, {"n0"},
                       {.reason = "once each"});
  // Same bounds as the first case, so the element type is what makes the rule decline.
  expect_rule_declines(channel_slice({0, 3, 0, 0}, {1, 10, 20, 20}, Ints{0, 1, 2, 3}, std::nullopt, DType::int8),
                       rules::_p_convert_unaligned_channel_slice_2_conv, {"n0"}, {.reason = "floating"});
}

// x -> Reshape(to) -> Transpose(perm) -> Reshape(back) -> Relu.
onnx::ModelProto shuffle(Ints x, Ints to, Ints perm, Ints back, DType dtype = DType::float32) {
  Net n(x, 13, dtype);
  n.node("Reshape", {"x", n.init("to", int64s(to))});
  // The Transpose gets a name of its own because the nodes and constants that replace the chain
  // are named after it, as the checks on tp_2_conv show.
  n.op("Transpose", {attr("perm", perm)}).named("tp");
  n.node("Reshape", {n.cur, n.init("back", int64s(back))});
  return n.op("Relu").build();
}

TEST(ChannelShuffleToConv, Cases) {
  const RuleGroups table = alone({"Reshape", "Transpose", "Reshape"}, rules::_p_replace_channel_shuffle_by_conv);
  const std::vector<std::string> row = {"under_test"};
  // With g groups of c channels, output channel k = j * g + i reads input i * c + j. For g = 2 and
  // c = 3, output 1 has j = 0 and i = 1 and reads channel 3; for g = 3 and c = 2 it reads channel
  // 2. The Transpose has to swap exactly the two group axes: swapping height and width as well, or
  // swapping nothing, is declined. 2048 channels is still accepted and 2050 is not.
  const RuleCase cases[] = {
      {.name = "two groups of three",
       .model = shuffle({1, 6, 8, 8}, {1, 2, 3, 8, 8}, {0, 2, 1, 3, 4}, {1, 6, 8, 8}),
       .rows = row,
       .op_counts = {{"Transpose", 0}, {"Conv", 1}, {"Reshape", 2}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(sources(ir), (std::vector<int64_t>{0, 3, 1, 4, 2, 5}));
             const onnx::NodeProto& conv = only(ir, "Conv");
             EXPECT_EQ(conv.name(), "tp_2_conv");
             EXPECT_EQ(conv.input(1), "tp_2_conv_weight");
             // Both shapes equal x's here, because there is no extra leading axis to fold into the
             // batch.
             EXPECT_EQ(ir.get_const("tp_2_conv_reshape0_shape")->to_vector<int64_t>(), (Ints{1, 6, 8, 8}));
             EXPECT_EQ(ir.get_const("tp_2_conv_reshape1_shape")->to_vector<int64_t>(), (Ints{1, 6, 8, 8}));
           }},
      {.name = "three groups of two",
       .model = shuffle({1, 6, 4, 4}, {1, 3, 2, 4, 4}, {0, 2, 1, 3, 4}, {1, 6, 4, 4}),
       .rows = row,
       .check = reads({0, 2, 4, 1, 3, 5})},
      {.name = "rank 6",
       .model = shuffle({2, 24, 5, 5}, {2, 3, 4, 2, 5, 5}, {0, 1, 3, 2, 4, 5}, {2, 24, 5, 5}),
       .rows = row,
       .check =
           [](const IRGraph& ir) {
             // Of {2, 3, 4, 2, 5, 5} the two leading axes fold into a batch of 2 * 3 = 6, and the
             // swapped pair gives 4 * 2 = 8 channels. The shuffle thus runs within blocks of 8
             // channels, and the weight is 8 x 8 instead of 24 x 24.
             EXPECT_EQ(ir.get_const("tp_2_conv_reshape0_shape")->to_vector<int64_t>(), (Ints{6, 8, 5, 5}));
           }},
      {.name = "2048 channels",
       .model = shuffle({1, 2048, 1, 1}, {1, 2, 1024, 1, 1}, {0, 2, 1, 3, 4}, {1, 2048, 1, 1}),
       .rows = row},
      {.name = "float16",
       .model = shuffle({1, 6, 8, 8}, {1, 2, 3, 8, 8}, {0, 2, 1, 3, 4}, {1, 6, 8, 8}, DType::float16),
       .rows = row},
      {.name = "no swap",
       .model = shuffle({1, 6, 8, 8}, {1, 2, 3, 8, 8}, {0, 1, 2, 3, 4}, {1, 6, 8, 8}),
       .fires = false,
       .rows = row},
      {.name = "another swap",
       .model = shuffle({1, 6, 8, 8}, {1, 2, 3, 8, 8}, {0, 2, 1, 4, 3}, {1, 6, 8, 8}),
       .fires = false,
       .rows = row},
      {.name = "four dimensions",
       .model = shuffle({1, 6, 8, 8}, {6, 1, 8, 8}, {1, 0, 2, 3}, {1, 6, 8, 8}),
       .fires = false,
       .rows = row,
       .reason = "fewer than the five of [N, g, c, H, W], so it splits no group axis"},
      {.name = "2050 channels",
       .model = shuffle({1, 2050, 1, 1}, {1, 2, 1025, 1, 1}, {0, 2, 1, 3, 4}, {1, 2050, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "above 2048"},
  };
  run_rule_cases(cases, table);
  // All three nodes of the chain are passed. The last is n2 and not n1, since the renamed
  // Transpose still counts in the numbering.
  expect_rule_declines(shuffle({1, 6, 8, 8}, {1, 2, 3, 8, 8}, {0, 2, 1, 3, 4}, {1, 6, 8, 8}, DType::int64),
                       rules::_p_replace_channel_shuffle_by_conv, {"n0", "tp", "n2"}, {.reason = "floating"});
}

// x [1, 6, 4, 4] -> Gather(indices) -> Relu.
onnx::ModelProto gather(const Array& indices, std::optional<int64_t> axis = 1, DType dtype = DType::float32) {
  Net n({1, 6, 4, 4}, 13, dtype);
  std::vector<onnx::AttributeProto> attrs;
  // Without the attribute Gather works on axis 0, the batch, so the "no axis" case has to use
  // index 0, the one valid index for a batch of 1.
  if (axis) attrs.push_back(attr("axis", *axis));
  n.node("Gather", {"x", n.init("idx", indices)}, attrs);
  return n.op("Relu").build();
}

TEST(ChannelGatherToConv, Cases) {
  const RuleGroups table = alone("Gather", rules::_p_convert_axis_gather_to_conv);
  const std::vector<std::string> row = {"under_test"};
  // Two Gathers reading one index constant.
  Net twice({1, 6, 4, 4});
  twice.node("Gather", {"x", twice.init("idx", int64s({4, 0, 4}))}, {attr("axis", int64_t{1})});
  // g2 reads the same x and idx as the first Gather and is a graph output itself, so both results
  // are used and both Gathers have to be converted.
  twice.b.node("Gather", {"x", "idx"}, {"g2"}, "g2", {attr("axis", int64_t{1})}).output("g2");
  // Index -1 counts from the end of the 6 channels and selects channel 5. Axis -3 of a rank 4
  // input is the channel axis too, yet the rule is expected to decline that spelling. A scalar
  // index would remove the channel axis from the output, which a Conv cannot do.
  const RuleCase cases[] = {
      {.name = "[4, 0, 4]",
       .model = gather(int64s({4, 0, 4})),
       .rows = row,
       .op_counts = {{"Gather", 0}},
       .check =
           [](const IRGraph& ir) {
             // Channel 4 is listed twice, so weight rows 0 and 2 are the same; a repeated index
             // needs no special treatment.
             EXPECT_EQ(sources(ir), (std::vector<int64_t>{4, 0, 4}));
             EXPECT_EQ(only(ir, "Conv").name(), "n0_2conv");
             // The weight is named after the index constant and not after the Gather, which
             // matters when two Gathers share one.
             EXPECT_EQ(only(ir, "Conv").input(1), "idx_2conv_weight");
           }},
      {.name = "[-1, 0]", .model = gather(int64s({-1, 0})), .rows = row, .check = reads({5, 0})},
      {.name = "two Gathers of one index constant",
       .model = twice.op("Relu").build(),
       .rows = row,
       .op_counts = {{"Conv", 2}},
       .check =
           [](const IRGraph& ir) {
             const auto convs = nodes_of(ir, "Conv");
             // Both weights would otherwise take the name idx_2conv_weight, so the second
             // conversion has to find another.
             EXPECT_NE(convs[0]->input(1), convs[1]->input(1));
           }},
      {.name = "float16", .model = gather(int64s({4, 0, 4}), 1, DType::float16), .rows = row},
      {.name = "axis 0", .model = gather(int64s({0}), 0), .fires = false, .rows = row, .reason = "axis 1"},
      {.name = "axis -3", .model = gather(int64s({4, 0, 4}), -3), .fires = false, .rows = row},
      {.name = "no axis", .model = gather(int64s({0}), std::nullopt), .fires = false, .rows = row},
      {.name = "a scalar index",
       .model = gather(Array::scalar(int64_t{2})),
       .fires = false,
       .rows = row,
       .reason = "have 0 dimensions, not one, so they do not list output channels"},
  };
  run_rule_cases(cases, table);
  // With 6 channels the highest valid index is 5, so 6 has no input channel to point its 1 at.
  expect_rule_declines(gather(int64s({4, 0, 6})), rules::_p_convert_axis_gather_to_conv, {"n0"},
                       {.reason = "out of range"});
  // The indices are those of the first case, so the int32 data is the reason to decline.
  expect_rule_declines(gather(int64s({4, 0, 4}), 1, DType::int32), rules::_p_convert_axis_gather_to_conv, {"n0"},
                       {.reason = "floating"});
}

}  // namespace
}  // namespace vexa
