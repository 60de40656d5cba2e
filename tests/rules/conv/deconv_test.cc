// Resize, the pixel shuffle and DepthToSpace re-expressed as transposed convolutions.
#include <algorithm>

#include "../../common/log_recorder.h"
#include "conv_fixture.h"
#include "vexa/rules/conv/conv_internal.h"

namespace vexa {
namespace {

using namespace test;
using rules::conv_detail::bilinear_filter;
using rules::conv_detail::nearest_filter;

// Options for the cases that depend on the optimisation level or the target. The Resize rule acts
// at level 3, and the block sizes accepted for DepthToSpace differ by target.
IRGraphOptions with(int64_t opt_level, NpuTarget target = NpuTarget::lite) {
  IRGraphOptions o;
  o.settings.opt_level = opt_level;
  o.settings.npu_target = target;
  return o;
}

// x [1, 8, 10, 10] -> Resize(scales or sizes) -> Relu.
struct ResizeSpec {
  // The scales are in N, C, H, W order and are ignored once sizes is set.
  std::vector<float> scales = {1, 1, 2, 2};
  std::string mode, ct_mode, nearest_mode;  // left off when empty
  std::optional<Ints> sizes;
  Ints in = {1, 8, 10, 10};
};
// Attributes left empty are not written at all, so ONNX's defaults hold: nearest, half_pixel and
// round_prefer_floor. The closing Relu keeps the Resize output an inner tensor of the graph.
onnx::ModelProto resize(const ResizeSpec& s, DType dtype = DType::float32) {
  Net n(s.in, 13, dtype);
  std::vector<onnx::AttributeProto> attrs;
  if (!s.mode.empty()) attrs.push_back(attr("mode", s.mode.c_str()));
  if (!s.ct_mode.empty()) attrs.push_back(attr("coordinate_transformation_mode", s.ct_mode.c_str()));
  if (!s.nearest_mode.empty()) attrs.push_back(attr("nearest_mode", s.nearest_mode.c_str()));
  // With sizes given, scales is passed as a tensor of no elements, since a Resize takes its output
  // shape from one of the two and not from both.
  if (s.sizes)
    n.node("Resize", {"x", "", n.init("scales", Array(DType::float32, Shape{0})), n.init("sizes", int64s(*s.sizes))},
           attrs);
  else
    n.node("Resize", {"x", "", n.init("scales", floats(s.scales))}, attrs);
  return n.op("Relu").build();
}

// The ConvTranspose's weight: `channels` copies of the k x k filter.
void deconv_of(const IRGraph& ir, const Array& filter, Ints strides, Ints pads, int64_t group) {
  const onnx::NodeProto& d = only(ir, "ConvTranspose");
  EXPECT_EQ(d.name(), "n0_2deconv");
  EXPECT_EQ(ir.get_attr_ints(d, "strides"), strides);
  EXPECT_EQ(ir.get_attr_ints(d, "pads"), pads);
  EXPECT_EQ(ir.get_attr_int(d, "group"), group);
  EXPECT_EQ(ir.get_attr_str(d, "auto_pad"), "NOTSET");
  const Array w = ir.get_const(d.input(1)).value();
  // The side is read from the filter's first axis, so the filter has to be square. The group
  // equals the channel count, which leaves one input channel per group and the 1 in the shape
  // below.
  const int64_t k = filter.dim(0);
  ASSERT_EQ(w.shape(), (Shape{group, 1, k, k}));
  // Each channel's copy starts at c x k x k, so for k = 4 channel 2 starts at 32. The comparison
  // is exact, also for float16, because the filters passed in hold 0, 1 or small multiples of
  // 1/64, which that type represents without rounding.
  for (int64_t c = 0; c < group; ++c)
    for (int64_t i = 0; i < k * k; ++i) EXPECT_EQ(w.at<double>(c * k * k + i), filter.at<double>(i));
}

TEST(ResizeToDeconv, Cases) {
  const std::vector<std::string> row = {"convert_resize_to_deconv"};
  // Four a side with stride 2 and pads of 1 turns 10 rows into (10 - 1) x 2 + 4 - 2 = 20, which is
  // the size the Resize gives.
  const Array nearest = nearest_filter(4, 4, 2, "asymmetric");
  // Computed scales.
  Net computed({1, 8, 10, 10});
  // Abs leaves these positive scales as they are, but they now come from a node and not from a
  // constant.
  computed.b.node("Abs", {computed.init("s0", floats({1, 1, 2, 2}))}, {"sc"}, "abs");
  computed.node("Resize", {"x", "", "sc"});
  // The rule needs one equal scale above 1 on height and width, and 1 on the other axes; nearest
  // is taken at 2 only. By default output rows 0 to 3 read positions -0.25, 0.25, 0.75 and 1.25,
  // which round to rows 0, 0, 1, 1, plain duplication. With floor, after clamping, they give 0, 0,
  // 0, 1, and the fixed filter cannot express that shift.
  const RuleCase cases[] = {
      {.name = "nearest x2, asymmetric",
       .model = resize({.ct_mode = "asymmetric", .nearest_mode = "round_prefer_floor"}),
       .rows = row,
       .op_counts = {{"Resize", 0}, {"ConvTranspose", 1}},
       .check =
           [&](const IRGraph& ir) {
             deconv_of(ir, nearest, {2, 2}, {1, 1, 1, 1}, 8);
           }},
      {.name = "nearest x2 by the defaults", .model = resize({}), .rows = row},
      {.name = "nearest x2, pytorch_half_pixel", .model = resize({.ct_mode = "pytorch_half_pixel"}), .rows = row},
      {.name = "nearest x2 by constant sizes", .model = resize({.sizes = Ints{1, 8, 20, 20}}), .rows = row},
      {.name = "float16",
       .model = resize({}, DType::float16),
       .rows = row,
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(ir.get_const(only(ir, "ConvTranspose").input(1))->dtype(), DType::float16);
           }},
      {.name = "level 2",
       .model = resize({}),
       .fires = false,
       .rows = row,
       .reason = "the optimisation level is 2, and a Resize becomes a ConvTranspose only at 3",
       .options = with(2)},
      {.name = "nearest floor", .model = resize({.nearest_mode = "floor"}), .fires = false, .rows = row},
      {.name = "nearest ceil", .model = resize({.nearest_mode = "ceil"}), .fires = false, .rows = row},
      {.name = "nearest round_prefer_ceil",
       .model = resize({.nearest_mode = "round_prefer_ceil"}),
       .fires = false,
       .rows = row},
      {.name = "nearest x4", .model = resize({.scales = {1, 1, 4, 4}}), .fires = false, .rows = row},
      {.name = "linear x3", .model = resize({.scales = {1, 1, 3, 3}, .mode = "linear"}), .fires = false, .rows = row},
      {.name = "cubic", .model = resize({.mode = "cubic"}), .fires = false, .rows = row},
      {.name = "align_corners",
       .model = resize({.mode = "linear", .ct_mode = "align_corners"}),
       .fires = false,
       .rows = row},
      {.name = "scales [1, 1, 2, 3]", .model = resize({.scales = {1, 1, 2, 3}}), .fires = false, .rows = row},
      {.name = "scales [1, 2, 2, 2]", .model = resize({.scales = {1, 2, 2, 2}}), .fires = false, .rows = row},
      {.name = "scales [1, 1, 1, 1]", .model = resize({.scales = {1, 1, 1, 1}}), .fires = false, .rows = row},
      {.name = "scales [1, 1, 0.5, 0.5]", .model = resize({.scales = {1, 1, 0.5, 0.5}}), .fires = false, .rows = row},
      {.name = "computed scales",
       .model = computed.op("Relu").build(),
       .fires = false,
       .rows = row,
       .reason = "neither constant scales nor constant sizes"},
  };
  run_rule_cases(cases, rules::conv_rules());
  // A batch scale and integer data.
  expect_rule_declines(resize({.scales = {2, 1, 2, 2}}), rules::_p_convert_resize_to_deconv, {"n0"});
  expect_rule_declines(resize({}, DType::int8), rules::_p_convert_resize_to_deconv, {"n0"},
                       {.reason = "not of a floating type"});
}

// A linear Resize reads past the edge, which it clamps to: an edge Pad gives the
// ConvTranspose those rows and columns, and its pads crop them again. The kit compares the
// whole output, the border included.
TEST(ResizeToDeconv, LinearUpToTheBorder) {
  // For 6 rows at scale 2, asymmetric reads from 0 to 11 / 2 = 5.5, past the last row only, so one
  // row is added at the end. With half_pixel the range is -0.25 to 5.25, and both ends need one.
  // The ConvTranspose pads then restore the size: 7 rows give 6 x 2 + 4 - 1 - 3 = 12, and 8 rows
  // give 7 x 2 + 4 - 6 = 12.
  struct Case {
    int64_t scale;
    std::string ct_mode;
    Ints edge;  // the Pad's amounts
    Ints pads;  // the ConvTranspose's
  } linear[] = {{2, "asymmetric", {0, 0, 0, 0, 0, 0, 1, 1}, {1, 1, 3, 3}},
                {2, "half_pixel", {0, 0, 1, 1, 0, 0, 1, 1}, {3, 3, 3, 3}},
                {4, "asymmetric", {0, 0, 0, 0, 0, 0, 1, 1}, {3, 3, 5, 5}},
                {4, "half_pixel", {0, 0, 1, 1, 0, 0, 1, 1}, {6, 6, 6, 6}},
                {4, "pytorch_half_pixel", {0, 0, 1, 1, 0, 0, 1, 1}, {6, 6, 6, 6}}};
  std::vector<RuleCase> cases;
  for (const Case& c : linear)
    for (DType dtype : {DType::float32, DType::float16}) {
      // The scales are a vector of float, and a braced list does not accept an int64_t variable
      // without a conversion.
      const float s = static_cast<float>(c.scale);
      // The check is stored and runs after the loop has ended, so it keeps a copy of c.
      cases.push_back(
          {.name = c.ct_mode + " x" + std::to_string(c.scale) + " " + std::string(dtype_name(dtype)),
           .model = resize({.scales = {1, 1, s, s}, .mode = "linear", .ct_mode = c.ct_mode, .in = {1, 3, 6, 5}}, dtype),
           .rows = {"convert_resize_to_deconv"},
           .op_counts = {{"Resize", 0}, {"Pad", 1}, {"ConvTranspose", 1}},
           .check = [c](const IRGraph& ir) {
             // The filter's side is twice the scale, 4 or 8, and the group of 3 is the channel
             // count of this input.
             deconv_of(ir, bilinear_filter(2 * c.scale, 2 * c.scale, c.scale, c.ct_mode), {c.scale, c.scale}, c.pads,
                       3);
             const onnx::NodeProto& pad = only(ir, "Pad");
             EXPECT_EQ(ir.get_attr_str(pad, "mode"), "edge");
             EXPECT_EQ(ir.get_const(pad.input(1))->to_vector<int64_t>(), c.edge);
             EXPECT_EQ(only(ir, "ConvTranspose").input(0), pad.output(0));
           }});
    }
  run_rule_cases(cases, rules::conv_rules());
}

// The ConvTranspose computes what the Resize did: no drift to warn of.
TEST(ResizeToDeconv, NoWarning) {
  for (const ResizeSpec& spec : {ResizeSpec{}, ResizeSpec{.mode = "linear"}}) {
    SCOPED_TRACE(spec.mode);
    // A new recorder for each spec, made before the conversion, so the log holds what this
    // conversion wrote.
    LogRecorder log;
    const auto ir = converted(resize(spec));
    // Without this line the test would also pass if the rule had not fired, since a Resize left
    // alone gives no reason for a warning either.
    EXPECT_EQ(nodes_of(*ir, "ConvTranspose").size(), 1u);
    EXPECT_TRUE(log.warnings().empty()) << ::testing::PrintToString(log.warnings());
  }
}

TEST(UpsamplingFilters, Tables) {
  // Ones in the middle 2 x 2 and zeros around them: at stride 2 the blocks of neighbouring inputs
  // meet without overlapping, and pads of 1 crop the outer zeros.
  const std::vector<double> nearest = {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  for (const char* mode : {"asymmetric", "half_pixel", "pytorch_half_pixel"}) {
    SCOPED_TRACE(mode);
    const Array f = nearest_filter(4, 4, 2, mode);
    EXPECT_EQ(f.dtype(), DType::float64);
    EXPECT_EQ(f.to_vector<double>(), nearest);
  }
  // EXPECT_THROW checks the type but not the text, so the inner handler compares the message and
  // throws again for the outer check to see.
  EXPECT_THROW(
      try { nearest_filter(4, 4, 2, "align_corners"); } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Not support mode='align_corners'!");
        throw;
      },
      ValueError);
  // One row of each kernel: w(i) = 1 - |i - c| / f.
  struct Row {
    // The centre c depends on the mode. For asymmetric it is f - 1, so f = 2 peaks at index 1 and
    // reaches 0 at index 3. For the half-pixel modes it lies between two entries, at f - 0.5: with
    // f = 2 the first weight is 1 - 1.5 / 2 = 0.25. The tf_crop_and_resize rows have 2f - 1
    // entries, and the others 2f.
    int64_t f;
    std::string mode;
    std::vector<double> w;
  } rows[] = {
      {1, "tf_crop_and_resize", {1.0}},
      {2, "asymmetric", {0.5, 1.0, 0.5, 0.0}},
      {2, "half_pixel", {0.25, 0.75, 0.75, 0.25}},
      {3, "tf_crop_and_resize", {1.0 / 3, 2.0 / 3, 1.0, 2.0 / 3, 1.0 / 3}},
      {4, "asymmetric", {0.25, 0.5, 0.75, 1.0, 0.75, 0.5, 0.25, 0.0}},
      {4, "pytorch_half_pixel", {0.125, 0.375, 0.625, 0.875, 0.875, 0.625, 0.375, 0.125}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode + " " + std::to_string(r.f));
    const int64_t k = static_cast<int64_t>(r.w.size());
    const Array f = bilinear_filter(k, k, r.f, r.mode);
    // The kernel is the outer product of the row with itself. The tolerance is for the thirds,
    // which binary fractions do not hold exactly.
    for (int64_t x = 0; x < k; ++x)
      for (int64_t y = 0; y < k; ++y) EXPECT_NEAR(f.at<double>(x * k + y), r.w[x] * r.w[y], 1e-15);
  }
  // A side of 4 is 2f for f = 2, which the other modes accept; tf_crop_and_resize refuses it.
  EXPECT_THROW(bilinear_filter(4, 4, 2, "tf_crop_and_resize"), ValueError);
}

// x [1, 3·b·b', 5, 7] -> Reshape [1, 3, b, b', 5, 7] -> Transpose(perm) -> Reshape(back) -> Relu.
struct Shuffle {
  // The axes of to are batch, channels, the two blocks, height and width. The perm puts each block
  // behind its own extent, [N, C, 5, 2, 7, 2], so that back can merge them into 5 x 2 = 10 and 7 x
  // 2 = 14.
  Ints to = {1, 3, 2, 2, 5, 7};
  Ints perm = {0, 1, 4, 2, 5, 3};
  Ints back = {1, 3, 10, 14};
  bool computed_shape = false;
  bool shared_shape = false;
};
onnx::ModelProto shuffle(const Shuffle& s, DType dtype = DType::float32) {
  Net n({1, s.to[1] * s.to[2] * s.to[3], s.to[4], s.to[5]}, 13, dtype);
  std::string shape = n.init("to", int64s(s.to));
  if (s.computed_shape) {
    n.b.node("Identity", {shape}, {"to_c"}, "shape_id");
    shape = "to_c";
  }
  // This second reader of the shape constant is also a graph output, so it stays in the graph and
  // its shape can be checked after the rewrite.
  if (s.shared_shape) n.b.node("Reshape", {"x", shape}, {"side"}, "side").output("side", std::nullopt, dtype);
  n.node("Reshape", {"x", shape});
  n.op("Transpose", {attr("perm", s.perm)});
  n.node("Reshape", {n.cur, n.init("back", int64s(s.back))});
  return n.op("Relu").build();
}

TEST(PixelShuffleToDeconv, Cases) {
  const std::vector<std::string> row = {"replace_transpose_by_deconv"};
  // The last Reshape has to merge each block with its own extent. {1, 3, 14, 10} holds the same
  // 420 elements as {1, 3, 10, 14}, so it is a valid Reshape but no pixel shuffle. In the
  // depth-first case the blocks stand ahead of the channels, an order this rule does not take.
  const RuleCase cases[] = {
      {.name = "block 2",
       .model = shuffle({}),
       .rows = row,
       .op_counts = {{"Transpose", 0}, {"Reshape", 1}, {"ConvTranspose", 1}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& d = only(ir, "ConvTranspose");
             EXPECT_EQ(d.name(), "n1_2deconv");
             EXPECT_EQ(ir.get_attr_ints(d, "kernel_shape"), (Ints{2, 2}));
             EXPECT_EQ(ir.get_attr_ints(d, "pads"), (Ints{0, 0, 0, 0}));
             // A ConvTranspose weight has the input channels first and the output channels second.
             // Each input channel feeds one output channel at one kernel position, c x 4 + kh x 2
             // + kw for block 2.
             const Array w = ir.get_const(d.input(1)).value();
             ASSERT_EQ(w.shape(), (Shape{12, 3, 2, 2}));
             // Input channel 6 = output channel 1 at kernel position (1, 0).
             EXPECT_EQ(w.at<double>(((6 * 3 + 1) * 2 + 1) * 2 + 0), 1.0);
             // The Reshape that remains gives x its own shape again, 3 x 2 x 2 = 12 channels, as
             // the ConvTranspose takes the blocks straight from the channels.
             EXPECT_EQ(ir.get_const(only(ir, "Reshape").input(1))->to_vector<int64_t>(), (Ints{1, 12, 5, 7}));
           }},
      {.name = "block 1", .model = shuffle({.to = {1, 3, 1, 1, 5, 7}, .back = {1, 3, 5, 7}}), .rows = row},
      {.name = "a shape constant another Reshape reads",
       .model = shuffle({.shared_shape = true}),
       .rows = row,
       .check =
           [](const IRGraph& ir) {
             // The first Reshape needs a new shape, but writing it into the shared constant would
             // also change what side produces. The old constant has to keep its value and its
             // other reader.
             EXPECT_EQ(ir.get_const("to")->to_vector<int64_t>(), (Ints{1, 3, 2, 2, 5, 7}));
             EXPECT_EQ(node_of(ir, "side").input(1), "to");
           }},
      {.name = "float16", .model = shuffle({}, DType::float16), .rows = row},
      {.name = "blocks 2 and 3",
       .model = shuffle({.to = {1, 3, 2, 3, 5, 7}, .back = {1, 3, 10, 21}}),
       .fires = false,
       .rows = row,
       .reason = "not square"},
      {.name = "another perm",
       .model = shuffle({.perm = {0, 1, 2, 4, 3, 5}, .back = {1, 3, 10, 14}}),
       .fires = false,
       .rows = row},
      {.name = "the depth-first arrangement",
       .model = shuffle({.to = {1, 2, 2, 3, 5, 7}, .perm = {0, 3, 4, 1, 5, 2}, .back = {1, 3, 10, 14}}),
       .fires = false,
       .rows = row},
      {.name = "a second Reshape of another shape",
       .model = shuffle({.back = {1, 3, 14, 10}}),
       .fires = false,
       .rows = row},
      {.name = "a computed first shape", .model = shuffle({.computed_shape = true}), .fires = false, .rows = row},
  };
  run_rule_cases(cases, rules::conv_rules());
}

// x [1, C, 3, 4] -> DepthToSpace(b) -> Relu.
onnx::ModelProto d2s(int64_t c, std::optional<int64_t> b, const std::string& mode = "", DType dtype = DType::float32) {
  // The channels have to be a multiple of b x b for a valid node. The declining cases at the end
  // break this on purpose, or leave the blocksize out.
  Net n({1, c, 3, 4}, 13, dtype);
  std::vector<onnx::AttributeProto> attrs;
  if (b) attrs.push_back(attr("blocksize", *b));
  if (!mode.empty()) attrs.push_back(attr("mode", mode.c_str()));
  return n.op("DepthToSpace", attrs).build();
}

TEST(DepthToSpaceToDeconv, Cases) {
  const std::vector<std::string> row = {"convert_depth2space_to_deconv2d"};
  // For each output channel and kernel position (kh, kw), the input channel holding the 1.
  const auto table = [](std::vector<Ints> want) {
    // The position counts the kernel row by row, kh x 2 + kw. In DCR order the input channel is
    // pos x 2 + co, so position 3 of output 1 reads channel 7; in CRD order it is co x 4 + pos, so
    // position 0 of output 1 reads channel 4. The zeros are checked as well, so a stray second 1
    // fails.
    return [want](const IRGraph& ir) {
      const Array w = ir.get_const(only(ir, "ConvTranspose").input(1)).value();
      ASSERT_EQ(w.shape(), (Shape{8, 2, 2, 2}));
      for (int64_t co = 0; co < 2; ++co)
        for (int64_t pos = 0; pos < 4; ++pos)
          for (int64_t ci = 0; ci < 8; ++ci)
            EXPECT_EQ(w.at<double>((ci * 2 + co) * 4 + pos), ci == want[co][pos] ? 1.0 : 0.0);
    };
  };
  // The block becomes the kernel side, so the target decides what is accepted. Block 3 is taken on
  // t3 and declined on lite, block 1 is taken on t3 and declined on v2, and 16 is declined even on
  // t3.
  const RuleCase cases[] = {
      {.name = "DCR by default",
       .model = d2s(8, 2),
       .rows = row,
       .op_counts = {{"DepthToSpace", 0}},
       .check = table({{0, 2, 4, 6}, {1, 3, 5, 7}})},
      {.name = "CRD", .model = d2s(8, 2, "CRD"), .rows = row, .check = table({{0, 1, 2, 3}, {4, 5, 6, 7}})},
      {.name = "block 3 on t3", .model = d2s(18, 3), .rows = row, .options = with(3, NpuTarget::t3)},
      {.name = "block 1 on t3", .model = d2s(5, 1), .rows = row, .options = with(3, NpuTarget::t3)},
      {.name = "float16", .model = d2s(8, 2, "", DType::float16), .rows = row},
      {.name = "block 3 on lite",
       .model = d2s(18, 3),
       .fires = false,
       .rows = row,
       .reason = "takes the kernels 2, 4 and 8 only"},
      {.name = "block 1 on v2", .model = d2s(5, 1), .fires = false, .rows = row, .options = with(3, NpuTarget::v2)},
      {.name = "block 16", .model = d2s(256, 16), .fires = false, .rows = row, .options = with(3, NpuTarget::t3)},
  };
  run_rule_cases(cases, rules::conv_rules());
  // Nodes no valid DepthToSpace makes, and integer data.
  expect_rule_declines(d2s(8, std::nullopt), rules::_p_convert_depth2space_to_deconv2d, {"n0"});
  // Six channels cannot be shared out over 2 x 2 positions.
  expect_rule_declines(d2s(6, 2), rules::_p_convert_depth2space_to_deconv2d, {"n0"}, {.declines = "channels"});
  // The number of output channels is the input's divided by the square of the block, so a block of
  // 0 has to be turned away and not divided by.
  expect_rule_declines(d2s(8, 0), rules::_p_convert_depth2space_to_deconv2d, {"n0"}, {.declines = "block_size"});
  expect_rule_declines(d2s(8, 2, "", DType::int8), rules::_p_convert_depth2space_to_deconv2d, {"n0"},
                       {.declines = "dtype"});
}

}  // namespace
}  // namespace vexa
