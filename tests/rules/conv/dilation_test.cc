// The space-to-depth chains of a dilated convolution collapsed into one dilated Conv.
#include "conv_fixture.h"

namespace vexa {
namespace {

using namespace test;

// x [1, 4, 12, 12] -> Pad -> Transpose | Reshape -> SpaceToDepth(2) -> Transpose -> Conv (6
// outputs, 3x3) -> Transpose -> DepthToSpace(2) -> Transpose [1, 2, 3, 0] -> Slice [->
// Transpose(trailing)] -> Relu.
struct Chain9 {
  // ONNX order: the begins of all four axes, then the ends, so indexes 2 and 6 pad the height, 3
  // and 7 the width. A case names just the fields it changes, and designated initializers must
  // follow the order of declaration here.
  Ints pads = {0, 0, 2, 2, 0, 0, 2, 2};
  bool reshape = false;
  ConvSpec conv = {.out_c = 6, .kernel = {3, 3}};
  // Axis 1 is the height, because the last Transpose leaves [1, 12, 12, 6]. An end of 1 << 20 lies
  // far past 12 and is clamped to it, so the default Slice keeps every row.
  Ints slice_starts = {0}, slice_ends = {1 << 20}, slice_axes = {1};
  std::optional<Ints> slice_steps;
  // When set, a tenth node before the Relu. {0, 3, 1, 2} takes [1, 12, 12, 6] back to [1, 6, 12,
  // 12].
  std::optional<Ints> trailing;
  bool computed_starts = false;  // the starts through an Identity
};
onnx::ModelProto chain(const Chain9& s, DType dtype = DType::float32) {
  const Ints swap = {1, 0, 2, 3};
  Net n({1, 4, 12, 12}, 13, dtype);
  n.pad(s.pads);
  // The default pads give h = 12 + 2 + 2 = 16. The shapes then run [4, 1, 16, 16], [4, 4, 8, 8]
  // after SpaceToDepth, [4, 6, 6, 6] after the 3x3 Conv and [6, 1, 12, 12] after DepthToSpace.
  // Both h and w must be even, or SpaceToDepth(2) has no valid output.
  const int64_t h = 12 + s.pads[2] + s.pads[6], w = 12 + s.pads[3] + s.pads[7];
  // With a batch of 1, swapping the first two axes moves no element, so a Reshape to [4, 1, h, w]
  // yields the same tensor as the Transpose.
  if (s.reshape)
    n.node("Reshape", {n.cur, n.init("to", int64s({4, 1, h, w}))});
  else
    n.op("Transpose", {attr("perm", swap)});
  n.op("SpaceToDepth", {attr("blocksize", int64_t{2})});
  n.op("Transpose", {attr("perm", swap)});
  n.conv(s.conv);
  n.op("Transpose", {attr("perm", swap)});
  n.op("DepthToSpace", {attr("blocksize", int64_t{2})});
  n.op("Transpose", {attr("perm", Ints{1, 2, 3, 0})});
  if (s.computed_starts) {
    // The starts keep their value but are now a node's output instead of an initializer. This
    // branch passes no steps input, so slice_steps has no effect together with computed_starts.
    n.b.node("Identity", {n.init("st", Array::from_vector(s.slice_starts))}, {"st_c"}, "st_id");
    n.node("Slice", {n.cur, "st_c", n.init("en", Array::from_vector(s.slice_ends)),
                     n.init("ax", Array::from_vector(s.slice_axes))});
  } else {
    n.slice(s.slice_starts, s.slice_ends, s.slice_axes, s.slice_steps);
  }
  if (s.trailing) n.op("Transpose", {attr("perm", *s.trailing)});
  return n.op("Relu").build();
}

TEST(DilationChain, Cases) {
  const std::vector<std::string> nine = {"replace_tf_dilation_conv"}, nine_reshape = {"replace_tf_dilation_conv2"},
                                 ten = {"replace_tf_dilation_conv_transpose"};
  // A chain that stays keeps its DepthToSpace, which its own row converts: must-not-fire
  // cases run their row alone.
  const RuleCase cases[] = {
      {.name = "nine nodes, a bias carried",
       .model = chain({}),
       .rows = nine,
       .op_counts = {{"Conv", 1}, {"Transpose", 1}, {"SpaceToDepth", 0}, {"Pad", 0}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& conv = only(ir, "Conv");
             // The merged Conv keeps the name and output of the inner Conv, the fifth node
             // counting from n0, but reads x directly.
             EXPECT_EQ(conv.name(), "n4");
             EXPECT_EQ(conv.input(0), "x");
             EXPECT_EQ(conv.input_size(), 3);
             EXPECT_EQ(conv.output(0), "t4");
             // The block size becomes the dilation and the Pad's 2 becomes the Conv's own pads.
             // Three taps at dilation 2 span 5 positions, so 12 + 4 - 5 + 1 = 12 and the spatial
             // size is unchanged.
             EXPECT_EQ(ir.get_attr_ints(conv, "dilations"), (Ints{2, 2}));
             EXPECT_EQ(ir.get_attr_ints(conv, "pads"), (Ints{2, 2, 2, 2}));
             // The merged Conv writes [1, 6, 12, 12], and this perm restores the [1, 12, 12, 6]
             // that the Relu read from the Slice.
             EXPECT_EQ(ir.get_attr_ints(only(ir, "Transpose"), "perm"), (Ints{0, 2, 3, 1}));
           }},
      {.name = "a Reshape for the first Transpose", .model = chain({.reshape = true}), .rows = nine_reshape},
      {.name = "a grouped inner Conv",
       .model = chain({.conv = {.out_c = 6, .kernel = {3, 3}, .group = 2}}),
       .rows = nine},
      {.name = "ten nodes: the nine-node row fires first",
       .model = chain({.trailing = Ints{0, 3, 1, 2}}),
       .op_counts = {{"Transpose", 2}},
       .fired = {"replace_tf_dilation_conv"}},
      {.name = "ten nodes alone",
       .model = chain({.trailing = Ints{0, 3, 1, 2}}),
       .rows = ten,
       .op_counts = {{"Transpose", 0}, {"Conv", 1}},
       .passes = ten},
      {.name = "float16", .model = chain({}, DType::float16), .rows = nine},
      {.name = "pads of 1 for block 2",
       .model = chain({.pads = {0, 0, 1, 1, 0, 0, 1, 1}}),
       .fires = false,
       .rows = nine,
       .reason = "block size on each side",
       .passes = nine},
      {.name = "a strided inner Conv",
       .model = chain({.conv = {.out_c = 6, .kernel = {3, 3}, .strides = {2, 2}}}),
       .fires = false,
       .rows = nine,
       .reason = "strides",
       .passes = nine},
      {.name = "a padded inner Conv",
       .model = chain({.conv = {.out_c = 6, .kernel = {3, 3}, .pads = {1, 1, 1, 1}}}),
       .fires = false,
       .rows = nine,
       .reason = "has pads [1, 1, 1, 1], not [0, 0, 0, 0]",
       .passes = nine},
      {.name = "a Slice that cuts",
       .model = chain({.slice_starts = {1}, .slice_ends = {11}}),
       .fires = false,
       .rows = nine,
       .reason = "cuts [1, 12, 12, 6] to [1, 10, 12, 6]",
       .passes = nine},
      {.name = "a Slice of every element, axis -3 and step 1",
       .model = chain({.slice_axes = {-3}, .slice_steps = Ints{1}}),
       .rows = nine,
       .passes = nine},
      // Reversed rows keep the shape but not the order.
      {.name = "a Slice of step -1",
       .model = chain({.slice_starts = {-1}, .slice_ends = {-(1 << 20)}, .slice_steps = Ints{-1}}),
       .fires = false,
       .rows = nine,
       .reason = "steps by -1",
       .passes = nine},
      {.name = "ten nodes, a Slice of step -1",
       .model = chain(
           {.slice_starts = {-1}, .slice_ends = {-(1 << 20)}, .slice_steps = Ints{-1}, .trailing = Ints{0, 3, 1, 2}}),
       .fires = false,
       .rows = ten,
       .reason = "steps by -1",
       .passes = ten},
      {.name = "a Slice of computed starts",
       .model = chain({.computed_starts = true}),
       .fires = false,
       .rows = nine,
       .reason = "computed",
       .passes = nine},
      {.name = "a trailing Transpose of another perm",
       .model = chain({.trailing = Ints{0, 3, 2, 1}}),
       .fires = false,
       .rows = ten,
       .reason = "channels first",
       .passes = ten},
  };
  // The ten-node model keeps two Transposes when the nine-node row fires: the one that row writes
  // and the trailing one. The ten-node row alone leaves none.
  run_rule_cases(cases, rules::conv_rules());
}

}  // namespace
}  // namespace vexa
