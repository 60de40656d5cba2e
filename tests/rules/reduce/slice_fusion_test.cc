// Slice fusion: space-to-depth blocks of four and of six Slices become one 2x2 Conv with
// one-hot weights, a Slice absorbs the Slice it feeds, and the longest-chain search of
// parallel Slices.
#include <limits>
#include <random>

#include "reduce_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

// ONNX Slice clamps an end past the axis to its length, so this value means "to the end of the
// axis" whatever the length, and one `ends` list serves inputs of different sizes.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();
// Entry i of a pair belongs to axes[i], and the first axis moves fastest: block 1 is {1, 0}, the
// odd rows and even columns of NCHW data. The rule accepts the blocks in this order; a case below
// swaps the middle two and expects no fusion.
const Ints kStarts[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // in the Concat's order

// x -> four Slices s0..s3 (starts kStarts[order[k]] for Slice k, shared ends, axes and
// steps) -> Concat "cat" of the Slices in `cat` order -> y.
struct Focus {
  Shape x;
  Ints axes = {2, 3}, steps = {2, 2}, ends = {kEnd, kEnd};
  int64_t cat_axis = 1;
  // These are Slice numbers, not indices into kStarts. With cat {2, 0, 3, 1} and starts
  // {kStarts[1], kStarts[3], kStarts[0], kStarts[2]}, the Concat reads Slice 2 (kStarts[0]), 0
  // (kStarts[1]), 3 (kStarts[2]) and 1 (kStarts[3]), so its inputs are in the accepted order
  // although the nodes are not.
  std::vector<int> cat = {0, 1, 2, 3};  // the Slice each Concat input reads
  Elem elem = kF;
  std::vector<Ints> starts = {kStarts[0], kStarts[1], kStarts[2], kStarts[3]};
  // Empty means Slice 3 shares `ends` with the others.
  Ints ends3 = {};           // other ends for Slice 3
  // The Relu's result becomes a graph output as well, so q1 stays needed after any fusion.
  bool side_reader = false;  // s1's output read by a Relu too
  bool const_input = false;  // a constant fifth Concat input
};
// Tensor names follow the Slice number k: "st<k>" holds its starts, "q<k>" is its output and
// "s<k>" its node name. The tests look nodes up by these names and find them again in the expected
// reasons, so a change here has to be made there too.
onnx::ModelProto focus(const Focus& f) {
  ModelBuilder b;
  b.input("x", f.x, f.elem);
  b.init("ends", int64s(f.ends), false).init("axes", int64s(f.axes), false).init("steps", int64s(f.steps), false);
  if (!f.ends3.empty()) b.init("ends3", int64s(f.ends3), false);
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k);
    b.init("st" + n, int64s(f.starts[static_cast<size_t>(k)]), false);
    // Slice's inputs are positional: data, starts, ends, axes, steps. Only the ends of Slice 3 can
    // differ, and just when `ends3` is filled.
    b.node("Slice", {"x", "st" + n, k == 3 && !f.ends3.empty() ? "ends3" : "ends", "axes", "steps"}, {"q" + n},
           "s" + n);
  }
  std::vector<std::string> in;
  for (int k : f.cat) in.push_back("q" + std::to_string(k));
  // The constant has to agree with the Slice outputs in the dimensions other than the Concat's, or
  // the model itself would be invalid and the case would say nothing about the rule. It is float32
  // whatever `elem` is, so use it with float data.
  if (f.const_input) {
    // A fifth input of the Slices' shape, a constant.
    Shape q = f.x;
    // A negative axis counts from the back of a rank-4 shape, hence the 4. The division gives a
    // Slice's output length when the step divides the axis: x {1, 3, 4, 4} with steps {2, 2} on
    // axes {2, 3} gives {1, 3, 2, 2}.
    for (size_t i = 0; i < 2; ++i) q[static_cast<size_t>(f.axes[i] < 0 ? f.axes[i] + 4 : f.axes[i])] /= f.steps[i];
    b.init("k", Array(DType::float32, q), false);
    in.push_back("k");
  }
  b.node("Concat", in, {"y"}, "cat", {attr("axis", f.cat_axis)});
  b.output("y", std::nullopt, f.elem);
  if (f.side_reader) b.node("Relu", {"q1"}, {"side"}, "side").output("side", std::nullopt, f.elem);
  return b.build();
}

// The Conv's layout: weight shape, strides, a group attribute, the perms of the Transposes
// before and after it (empty: none).
struct ConvForm {
  // ONNX order: output channels, input channels per group, kernel height, kernel width. Three
  // channels in four blocks give {12, 3, 2, 2}, four channels {16, 4, 2, 2}.
  Shape weight;
  Ints strides;
  // Whether the attribute is present at all; its value is not compared.
  bool group;
  // An empty perm_in stands for "no Transposes" on both sides; perm_out is not looked at then.
  Ints perm_in = {}, perm_out = {};
  DType dtype = DType::float32;
  // The expected name of the Transpose before the Conv, built on the name of the block's first
  // Slice: "s0" in the four-Slice models, "s_a" in the six-Slice ones, which therefore set it
  // themselves.
  std::string tp_name = "s0_2tp";
};
// The returned check holds its own copy of `want`, because the ConvForm temporaries in the case
// tables are gone by the time the check runs.
std::function<void(const IRGraph&)> conv_form(ConvForm want) {
  return [want](const IRGraph& ir) {
    const onnx::NodeProto& conv = only(ir, "Conv");
    EXPECT_EQ(conv.name(), "cat_2conv");
    const std::optional<Array> w = ir.get_const(conv.input(1));
    // A fatal assertion leaves just this lambda, which is why it returns void. It has to come
    // before the dereferences of `w` below, as a Conv with weights that are not constant would
    // give an empty optional.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->shape(), want.weight);
    EXPECT_EQ(w->dtype(), want.dtype);
    EXPECT_EQ(ir.get_attr_ints(conv, "strides"), want.strides);
    EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), (Ints{2, 2}));
    EXPECT_EQ(ir.get_attr_ints(conv, "pads"), (Ints{0, 0, 0, 0}));
    // The attribute list is searched by name, because a missing group and a group of 1 mean the
    // same to Conv but tell the two forms the rule builds apart.
    bool has_group = false;
    for (const auto& a : conv.attribute()) has_group = has_group || a.name() == "group";
    EXPECT_EQ(has_group, want.group);
    const auto tps = nodes_of(ir, "Transpose");
    // Demands exactly none or two, which also keeps the accesses to tps[0] and tps[1] below in
    // range.
    ASSERT_EQ(tps.size(), want.perm_in.empty() ? 0u : 2u);
    if (want.perm_in.empty()) {
      // Without Transposes the Conv itself has to take over the Concat's output name, since "y" is
      // the graph's output.
      EXPECT_EQ(conv.output(0), "y");
      return;
    }
    // The node list's order is not relied on: the Transpose whose output is the Conv's data input
    // is the one before it. `before` refers to the node itself, not to a copy, so the address
    // comparison on the next line picks the other one.
    const onnx::NodeProto& before = tps[0]->output(0) == conv.input(0) ? *tps[0] : *tps[1];
    const onnx::NodeProto& after = &before == tps[0] ? *tps[1] : *tps[0];
    EXPECT_EQ(before.name(), want.tp_name);
    // For x {1, 8, 8, 3} the perm {0, 3, 1, 2} gives {1, 3, 8, 8}, the Conv with strides 2 gives
    // {1, 12, 4, 4}, and {0, 2, 3, 1} brings that back to {1, 4, 4, 12}, the shape of the Concat
    // along axis 3.
    EXPECT_EQ(ir.get_attr_ints(before, "perm"), want.perm_in);
    EXPECT_EQ(ir.get_attr_ints(after, "perm"), want.perm_out);
    EXPECT_EQ(after.output(0), "y");
  };
}

// Naming the removed types with a count of 0 matters: a Conv added beside Slices that stayed would
// otherwise satisfy the count of Conv alone.
const std::map<std::string, int64_t> kOneConv = {{"Conv", 1}, {"Slice", 0}, {"Concat", 0}};

// On x {1, 3, 8, 8} the four Slices are {1, 3, 4, 4} each and the Concat {1, 12, 4, 4}. A Conv
// with a 2x2 kernel and strides 2 gives the same: output channel 3 * b + c is input channel c at
// the offset kStarts[b] within each 2x2 cell, so one weight of 1 per output channel is enough.
TEST(SliceFusion, FourSlices) {
  // Shared by firing and declining cases alike, so that a declining case names the same rule as
  // the ones where it fires.
  const std::vector<std::string> row = {"fuse_focus_slice"};
  // The kernel stays 2x2 when the steps are 3, since the starts are still 0 and 1: on 9 x 6 the
  // Conv strides over every third row and column and gives 3 x 2. Among the declining cases, ends
  // {4, 4} and kEnd cut the same elements from a 4 x 4 input, yet the rule wants the same ends on
  // all four Slices. Ends {4, 4} on 8 x 8 give Slices of 2 x 2, where the Conv would give 4 x 4.
  const RuleCase cases[] = {
      {.name = "three channels, NCHW: the Conv without a group",
       .model = focus({.x = {1, 3, 8, 8}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {2, 2}, .group = false})},
      {.name = "three channels on axes -2, -1 and ends equal to the lengths",
       .model = focus({.x = {2, 3, 6, 4}, .axes = {-2, -1}, .ends = {6, 4}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {2, 2}, .group = false})},
      {.name = "four channels: the general form",
       .model = focus({.x = {1, 4, 6, 6}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {16, 4, 2, 2}, .strides = {2, 2}, .group = true})},
      {.name = "three channels with steps 3: the general form, strides 3",
       .model = focus({.x = {1, 3, 9, 6}, .steps = {3, 3}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {3, 3}, .group = true})},
      {.name = "NHWC: Transposes around the Conv",
       .model = focus({.x = {1, 8, 8, 3}, .axes = {1, 2}, .cat_axis = 3}),
       .rows = row,
       .op_counts = {{"Conv", 1}, {"Transpose", 2}, {"Slice", 0}},
       .check = conv_form({.weight = {12, 3, 2, 2},
                           .strides = {2, 2},
                           .group = true,
                           .perm_in = {0, 3, 1, 2},
                           .perm_out = {0, 2, 3, 1}})},
      {.name = "the first two axes",
       .model = focus({.x = {4, 6, 2, 3}, .axes = {0, 1}, .cat_axis = -1}),
       .rows = row,
       .op_counts = {{"Conv", 1}, {"Transpose", 2}},
       .check = conv_form({.weight = {12, 3, 2, 2},
                           .strides = {2, 2},
                           .group = true,
                           .perm_in = {2, 3, 0, 1},
                           .perm_out = {2, 3, 0, 1}})},
      {.name = "the Slices in another node order: the Concat's order decides",
       .model =
           focus({.x = {1, 3, 4, 4}, .cat = {2, 0, 3, 1}, .starts = {kStarts[1], kStarts[3], kStarts[0], kStarts[2]}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {2, 2}, .group = false})},
      {.name = "float16: the weights too",
       .model = focus({.x = {1, 4, 4, 4}, .elem = DType::float16}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {16, 4, 2, 2}, .strides = {2, 2}, .group = true, .dtype = DType::float16})},
      // Must not fire.
      {.name = "starts in the order [0, 0], [0, 1], [1, 0], [1, 1]",
       .model = focus({.x = {1, 3, 4, 4}, .starts = {kStarts[0], kStarts[2], kStarts[1], kStarts[3]}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "one Slice with other ends",
       .model = focus({.x = {1, 3, 4, 4}, .ends = {4, 4}, .ends3 = {kEnd, kEnd}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "the Concat along a sliced axis",
       .model = focus({.x = {1, 3, 4, 4}, .cat_axis = 2}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "the Concat along another axis than the channels",
       .model = focus({.x = {2, 3, 4, 4}, .cat_axis = 0}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "axes not adjacent",
       .model = focus({.x = {1, 4, 4, 4}, .axes = {1, 3}, .cat_axis = 2}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a length not divisible by the step",
       .model = focus({.x = {1, 3, 5, 5}, .steps = {3, 3}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "ends short of the axis: the Conv would cover more",
       .model = focus({.x = {1, 3, 8, 8}, .ends = {4, 4}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a fifth Concat input, a constant",
       .model = focus({.x = {1, 3, 4, 4}, .const_input = true}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  // These cases go through the whole reduce table, so they also depend on the order of its rows;
  // the tests that call a rule procedure directly do not.
  run_rule_cases(cases, rules::reduce_rules());
}

// Nodes handed in that are not the Concat's producers (a fourth Slice of x in place of the
// Concat's own) are declined, so that neither is lost.
TEST(SliceFusion, FourSlicesOfAnotherConcat) {
  // The four Slices "s0" to "s3" and "cat" form a block that would fuse. "other" repeats the
  // inputs of "s3" and differs in its output and its reader, so comparing parameters cannot tell
  // the two apart; the rule has to look at which tensors the Concat reads.
  ModelBuilder b;
  b.input("x", {1, 3, 4, 4});
  b.init("ends", int64s({kEnd, kEnd}), false).init("axes", int64s({2, 3}), false).init("steps", int64s({2, 2}), false);
  for (int k = 0; k < 4; ++k) b.init("st" + std::to_string(k), int64s(kStarts[k]), false);
  b.node("Slice", {"x", "st0", "ends", "axes", "steps"}, {"q0"}, "s0")
      .node("Slice", {"x", "st1", "ends", "axes", "steps"}, {"q1"}, "s1")
      .node("Slice", {"x", "st2", "ends", "axes", "steps"}, {"q2"}, "s2")
      .node("Slice", {"x", "st3", "ends", "axes", "steps"}, {"q3"}, "s3")
      .node("Slice", {"x", "st3", "ends", "axes", "steps"}, {"other"}, "other")
      .node("Concat", {"q0", "q1", "q2", "q3"}, {"y"}, "cat", {attr("axis", int64_t{1})})
      .node("Relu", {"other"}, {"z"}, "relu")
      .output("y")
      .output("z");
  IRGraph ir(b.build());
  QuantTab tab;
  // The order is that of the match: the Slices first, the Concat last. "other" stands in the place
  // of "s3". Fusing here would remove the producer of the Relu's input and leave "s3" without a
  // reader.
  const MatchedNodes nodes = {find_node(ir, "s0"), find_node(ir, "s1"), find_node(ir, "s2"), find_node(ir, "other"),
                              find_node(ir, "cat")};
  const RuleResult r = rules::_p_fuse_focus_slice(ir, nodes, rule_context(ir, tab));
  EXPECT_FALSE(r.fired());
  // Comparing the whole text proves that this check declined the match and not another one that
  // happens to fail on the same model.
  EXPECT_EQ(r.reason(),
            "the matched Slices are not those feeding 'cat', so the block would not replace the matched nodes");
}

// x -> a (start 0) and b (start 1) along `first`, each sliced at starts 0 and 1 along
// `last`; Concat "cat" of (a0, b0, a1, b1) in the order `cat` gives.
struct Focus2 {
  Shape x;
  // The axes of the two levels. The rule expects the first level on the earlier axis: with first =
  // 3 and last = 2 the same Concat order means the starts (0, 0), (0, 1), (1, 0), (1, 1) on axes 2
  // and 3, and that case must not fire.
  int64_t first = 2, last = 3;
  int64_t cat_axis = 1;
  // One step for each level, in the order first level, second level.
  Ints steps = {2, 2};
  Ints ends = {kEnd, kEnd};  // first level, second level
  // The letter gives the start along `first` (a is 0, b is 1), the digit the start along `last`.
  // So a0, b0, a1, b1 are the starts {0, 0}, {1, 0}, {0, 1}, {1, 1}, the same order as kStarts.
  std::vector<std::string> cat = {"a0", "b0", "a1", "b1"};
  // ONNX wants nodes sorted topologically, so "a" has to come before "a0" and "a1", and "b" before
  // "b0" and "b1". Within that limit the order is free, and the cases vary it.
  std::vector<std::string> order = {"a", "b", "a0", "a1", "b0", "b1"};  // node-list order
  Elem elem = kF;
  bool side_reader = false;  // a's output read by a Relu too
};
// Unlike in focus(), each Slice cuts a single axis, so its parameter lists have one element. On x
// {1, 3, 8, 8}, "a" keeps the even rows, {1, 3, 4, 8}, and "a1" the odd columns of those, {1, 3,
// 4, 4}: the block at offset {0, 1}.
onnx::ModelProto focus2(const Focus2& f) {
  ModelBuilder b;
  b.input("x", f.x, f.elem);
  b.init("zero", int64s({0}), false).init("one", int64s({1}), false);
  b.init("e1", int64s({f.ends[0]}), false).init("e2", int64s({f.ends[1]}), false);
  b.init("ax1", int64s({f.first}), false).init("ax2", int64s({f.last}), false);
  b.init("st1", int64s({f.steps[0]}), false).init("st2", int64s({f.steps[1]}), false);
  // Keyed by output name so that the wiring stays the same while `order` decides where each node
  // stands in the list. An unknown name in `order` makes at() throw instead of building a wrong
  // model.
  const std::map<std::string, std::vector<std::string>> inputs = {
      {"a", {"x", "zero", "e1", "ax1", "st1"}},  {"b", {"x", "one", "e1", "ax1", "st1"}},
      {"a0", {"a", "zero", "e2", "ax2", "st2"}}, {"a1", {"a", "one", "e2", "ax2", "st2"}},
      {"b0", {"b", "zero", "e2", "ax2", "st2"}}, {"b1", {"b", "one", "e2", "ax2", "st2"}}};
  for (const std::string& n : f.order) b.node("Slice", inputs.at(n), {n}, "s_" + n);
  b.node("Concat", f.cat, {"y"}, "cat", {attr("axis", f.cat_axis)});
  b.output("y", std::nullopt, f.elem);
  // The reader sits on a first-level output, which the Concat does not read itself; the rule has
  // to check the inner tensors of the block too.
  if (f.side_reader) b.node("Relu", {"a"}, {"side"}, "side").output("side", std::nullopt, f.elem);
  return b.build();
}

// The result is the same Conv as for four Slices, but here the group attribute is expected for
// three NCHW channels as well, and steps of 3 are declined although the four-Slice rule takes
// them.
TEST(SliceFusion, SixSlices) {
  const std::vector<std::string> row = {"fuse_focus_slice2"};
  // Several cases differ in nothing but the node order, because the block has to be recognized
  // whichever Slice is listed first. In the last case the first-level end 4 covers axis 2, but the
  // same 4 on axis 3 of length 8 leaves two columns per Slice where the Conv would give four, so
  // each end has to be compared with the length of its own axis.
  const RuleCase cases[] = {
      {.name = "NCHW [1, 3, 8, 8]",
       .model = focus2({.x = {1, 3, 8, 8}}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {2, 2}, .group = true})},
      {.name = "NHWC [1, 8, 8, 3]: Transposes around the Conv",
       .model = focus2({.x = {1, 8, 8, 3}, .first = 1, .last = 2, .cat_axis = 3}),
       .rows = row,
       .op_counts = {{"Conv", 1}, {"Transpose", 2}, {"Slice", 0}},
       .check = conv_form({.weight = {12, 3, 2, 2},
                           .strides = {2, 2},
                           .group = true,
                           .perm_in = {0, 3, 1, 2},
                           .perm_out = {0, 2, 3, 1},
                           .tp_name = "s_a_2tp"})},
      {.name = "both first-level Slices first, ends equal to the lengths",
       .model = focus2({.x = {1, 2, 4, 6}, .ends = {4, 6}, .order = {"a", "b", "b1", "a0", "b0", "a1"}}),
       .rows = row,
       .op_counts = kOneConv},
      {.name = "each first-level Slice followed by its own, negative axes",
       .model = focus2({.x = {1, 2, 4, 4}, .first = -2, .last = -1, .order = {"a", "a0", "a1", "b", "b0", "b1"}}),
       .rows = row,
       .op_counts = kOneConv},
      // The block in other valid orders: the odd first-level Slice listed first.
      {.name = "the odd first-level Slice first",
       .model = focus2({.x = {1, 3, 4, 4}, .order = {"b", "a", "a0", "a1", "b0", "b1"}}),
       .rows = row,
       .op_counts = kOneConv},
      {.name = "the odd block first, the Slices of each level the other way round",
       .model = focus2({.x = {1, 3, 4, 4}, .order = {"b", "b1", "b0", "a", "a1", "a0"}}),
       .rows = row,
       .op_counts = kOneConv},
      {.name = "float16",
       .model = focus2({.x = {1, 3, 4, 4}, .elem = DType::float16}),
       .rows = row,
       .op_counts = kOneConv,
       .check = conv_form({.weight = {12, 3, 2, 2}, .strides = {2, 2}, .group = true, .dtype = DType::float16})},
      // Must not fire.
      {.name = "the Concat in the order (0, 0), (0, 1), (1, 0), (1, 1)",
       .model = focus2({.x = {1, 3, 4, 4}, .cat = {"a0", "a1", "b0", "b1"}}),
       .fires = false,
       .rows = row,
       .passes = row},

      {.name = "first level along axis 3, second along axis 2",
       .model = focus2({.x = {1, 3, 4, 4}, .first = 3, .last = 2}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "steps of 3",
       .model = focus2({.x = {1, 3, 6, 6}, .steps = {3, 3}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "the Concat along a sliced axis",
       .model = focus2({.x = {1, 3, 4, 4}, .cat_axis = 3}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "second-level ends at the first axis's length, short of their own",
       .model = focus2({.x = {1, 3, 4, 8}, .ends = {4, 4}}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// x -> Slice "A" -> Slice "B" -> y; parameters as lists (an empty list: the input left out).
struct TwoSlices {
  // Dims may hold a name in place of a number, as {2, "n"} does for an axis of unknown length.
  Dims x;
  // Empty axes mean the leading axes, as many as there are starts, and empty steps mean 1, as ONNX
  // defines. Slice's inputs are positional, so a case that gives steps has to give axes too;
  // otherwise the steps would land in the place of the axes.
  Ints a_starts, a_ends, a_axes, a_steps;
  Ints b_starts, b_ends, b_axes, b_steps;
  Elem elem = kF;
  // B's ends then come out of an Identity node and are no initializer, although their value could
  // be worked out.
  bool b_ends_computed = false;
  bool shared_starts = false;  // another Slice reads A's starts
};
onnx::ModelProto two_slices(const TwoSlices& t) {
  ModelBuilder b;
  b.input("x", t.x, t.elem);
  // Starts and ends are required inputs; axes and steps are added to these lists further down if
  // given.
  std::vector<std::string> a = {"x", "a_starts", "a_ends"}, bb = {"a_out", "b_starts", "b_ends"};
  b.init("a_starts", int64s(t.a_starts), false).init("a_ends", int64s(t.a_ends), false);
  b.init("b_starts", int64s(t.b_starts), false);
  if (t.b_ends_computed) {
    b.init("b_ends0", int64s(t.b_ends), false).node("Identity", {"b_ends0"}, {"b_ends"}, "ends_id");
  } else {
    b.init("b_ends", int64s(t.b_ends), false);
  }
  // The comma joins the two calls under one `if`: the initializer exists exactly when the Slice
  // reads it.
  if (!t.a_axes.empty()) b.init("a_axes", int64s(t.a_axes), false), a.push_back("a_axes");
  if (!t.a_steps.empty()) b.init("a_steps", int64s(t.a_steps), false), a.push_back("a_steps");
  if (!t.b_axes.empty()) b.init("b_axes", int64s(t.b_axes), false), bb.push_back("b_axes");
  if (!t.b_steps.empty()) b.init("b_steps", int64s(t.b_steps), false), bb.push_back("b_steps");
  b.node("Slice", a, {"a_out"}, "A").node("Slice", bb, {"y"}, "B").output("y", std::nullopt, t.elem);
  if (t.shared_starts) {
    // "C" has no axes or steps inputs and so cuts the leading axes with step 1. With A 2..10 and B
    // 1..5 the merged A is 3..7, while C must still read 2..10; overwriting "a_starts" in place
    // would change C's result.
    b.node("Slice", {"x", "a_starts", "a_ends"}, {"z"}, "C").output("z", std::nullopt, t.elem);
  }
  return b.build();
}

// The one Slice left: A's name, B's output, these parameters.
std::function<void(const IRGraph&)> merged(Ints starts, Ints ends, Ints axes, Ints steps,
                                           std::vector<std::string> appended = {}) {
  // Captures by copy, since the lists passed in are temporaries that do not outlive the case
  // table's construction.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto* a = find_node(ir, "A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->output(0), "y");
    // All five inputs are expected even if A was built without axes or steps: the merged Slice
    // spells them out.
    ASSERT_EQ(a->input_size(), 5);
    // Dereferences the constant without a check, so it relies on every parameter of the merged
    // Slice being an initializer.
    const auto list = [&](int i) { return ir.get_const(a->input(i))->to_vector<int64_t>(); };
    EXPECT_EQ(list(1), starts);
    EXPECT_EQ(list(2), ends);
    EXPECT_EQ(list(3), axes);
    EXPECT_EQ(list(4), steps);
    // Verifies the input names, which the value comparisons above cannot see: existing inputs keep
    // their name, such as "a_axes", and appended ones are named after the node, such as "A_steps".
    for (const std::string& name : appended) EXPECT_TRUE(rules::reads(*a, name)) << name;
  };
}

// On a shared axis the merged start is a_start + a_step * b_start, the end a_start + a_step *
// min(b_end, length of A's output), and the step the product. For 2..10 then 1..5 that is 2 + 1 =
// 3 and 2 + 5 = 7. An axis cut by one of the two keeps that Slice's values, and the merged axes
// come out in ascending order.
TEST(SliceFusion, TwoSlices) {
  const std::vector<std::string> row = {"fuse_two_slice"};
  const std::map<std::string, int64_t> one = {{"Slice", 1}};
  // In the case with steps 2, A takes 1, 3, ... 19 from 20 elements, ten in all, so B's open end
  // becomes 10 and the merged end 1 + 2 * 10 = 21. That is past the axis, and Slice clamps it; the
  // result is 3, 7, 11, 15, 19. In the case with steps 3, A takes 2, 5, ... 23 and B keeps 5 and
  // 14, which is start 5, end 23, step 9.
  const RuleCase cases[] = {
      {.name = "same axis, steps 1: 2..10 then 1..5 is 3..7",
       .model = two_slices({.x = {2, 12, 3},
                            .a_starts = {2},
                            .a_ends = {10},
                            .a_axes = {1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({3}, {7}, {1}, {1})},
      {.name = "A's negative end is resolved: 0..-1 then 1..5 is 1..5",
       .model = two_slices({.x = {2, 12, 3},
                            .a_starts = {0},
                            .a_ends = {-1},
                            .a_axes = {1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1}, {5}, {1}, {1})},
      {.name = "B's end past A's output, the largest int64: bounded by A's end",
       .model = two_slices({.x = {2, 12, 3},
                            .a_starts = {2},
                            .a_ends = {6},
                            .a_axes = {1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {kEnd},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({3}, {6}, {1}, {1})},
      {.name = "different axes: axis 1 goes before axis 2",
       .model = two_slices({.x = {2, 5, 6},
                            .a_starts = {0},
                            .a_ends = {4},
                            .a_axes = {2},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {3},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1, 0}, {3, 4}, {1, 2}, {1, 1})},
      {.name = "B's axes [3, 0] after A's [1, 2]",
       .model = two_slices({.x = {4, 5, 6, 7},
                            .a_starts = {1, 1},
                            .a_ends = {4, 5},
                            .a_axes = {1, 2},
                            .a_steps = {1, 1},
                            .b_starts = {1, 1},
                            .b_ends = {5, 3},
                            .b_axes = {3, 0},
                            .b_steps = {1, 1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1, 1, 1, 1}, {3, 4, 5, 5}, {0, 1, 2, 3}, {1, 1, 1, 1})},
      {.name = "A without axes and steps: both appended under A's name",
       .model = two_slices({.x = {6, 6},
                            .a_starts = {1, 0},
                            .a_ends = {5, 6},
                            .b_starts = {1},
                            .b_ends = {3},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1, 1}, {5, 3}, {0, 1}, {1, 1}, {"A_axes", "A_steps"})},
      {.name = "A with axes but no steps: the steps appended",
       .model = two_slices({.x = {6, 6},
                            .a_starts = {1},
                            .a_ends = {5},
                            .a_axes = {0},
                            .b_starts = {0},
                            .b_ends = {2},
                            .b_axes = {0},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1}, {3}, {0}, {1}, {"a_axes", "A_steps"})},
      {.name = "equal steps 2: start s + 2b, step 4",
       .model = two_slices({.x = {1, 20},
                            .a_starts = {1},
                            .a_ends = {kEnd},
                            .a_axes = {1},
                            .a_steps = {2},
                            .b_starts = {1},
                            .b_ends = {kEnd},
                            .b_axes = {1},
                            .b_steps = {2}}),
       .rows = row,
       .op_counts = one,
       .check = merged({3}, {21}, {1}, {4})},
      {.name = "equal steps 3 with A's end inside the axis",
       .model = two_slices({.x = {1, 30},
                            .a_starts = {2},
                            .a_ends = {25},
                            .a_axes = {1},
                            .a_steps = {3},
                            .b_starts = {1},
                            .b_ends = {7},
                            .b_axes = {1},
                            .b_steps = {3}}),
       .rows = row,
       .op_counts = one},
      {.name = "a negative axis and the same axis from the front meet",
       .model = two_slices({.x = {2, 12},
                            .a_starts = {2},
                            .a_ends = {10},
                            .a_axes = {-1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({3}, {7}, {1}, {1})},
      {.name = "B's negative start on an axis A does not cut stays",
       .model = two_slices({.x = {4, 6},
                            .a_starts = {1},
                            .a_ends = {3},
                            .a_axes = {0},
                            .a_steps = {1},
                            .b_starts = {-4},
                            .b_ends = {-1},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .rows = row,
       .op_counts = one,
       .check = merged({1, -4}, {3, -1}, {0, 1}, {1, 1})},
      {.name = "A's starts read by another Slice: that one keeps its values",
       .model = two_slices(
           {.x = {12, 2}, .a_starts = {2}, .a_ends = {10}, .b_starts = {1}, .b_ends = {5}, .shared_starts = true}),
       .rows = row,
       .op_counts = {{"Slice", 2}}},
      {.name = "float16 data",
       .model = two_slices({.x = {2, 12},
                            .a_starts = {2},
                            .a_ends = {10},
                            .a_axes = {1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1},
                            .b_steps = {1},
                            .elem = DType::float16}),
       .rows = row,
       .op_counts = one},
      // Must not fire.
      {.name = "steps 2 and 1 on one axis",
       .model = two_slices({.x = {2, 12},
                            .a_starts = {0},
                            .a_ends = {12},
                            .a_axes = {1},
                            .a_steps = {2},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "A's start -3 on a shared axis",
       .model = two_slices({.x = {2, 12},
                            .a_starts = {-3},
                            .a_ends = {12},
                            .a_axes = {1},
                            .a_steps = {1},
                            .b_starts = {1},
                            .b_ends = {2},
                            .b_axes = {1},
                            .b_steps = {1}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "B's ends computed",
       .model = two_slices(
           {.x = {2, 12}, .a_starts = {0}, .a_ends = {8}, .b_starts = {1}, .b_ends = {5}, .b_ends_computed = true}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a shared axis of unknown length",
       .model = two_slices({.x = {2, "n"},
                            .a_starts = {0},
                            .a_ends = {8},
                            .a_axes = {1},
                            .b_starts = {1},
                            .b_ends = {5},
                            .b_axes = {1}}),
       .fires = false,
       .rows = row,
       .feed_shapes = {{"x", {2, 12}}},
       .passes = row},
      {.name = "reversing steps",
       .model = two_slices({.x = {2, 12},
                            .a_starts = {10},
                            .a_ends = {0},
                            .a_axes = {1},
                            .a_steps = {-1},
                            .b_starts = {5},
                            .b_ends = {1},
                            .b_axes = {1},
                            .b_steps = {-1}}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// A block whose Slice output another node reads stays (the node list's order may keep the
// engine from handing it in at all, so the rules are called directly).
TEST(SliceFusion, BlocksReadOutside) {
  // Both models would fuse without the extra Relu, so the outside reader is the sole reason to
  // decline.
  struct Case {
    std::string name;
    onnx::ModelProto model;
    RuleProc rule;
    // Node names in the order the rule expects them: the Slices level by level, the Concat last.
    std::vector<std::string> nodes;
    std::string reason;
  };
  const Case cases[] = {
      {"four Slices",
       focus({.x = {1, 3, 4, 4}, .side_reader = true}),
       rules::_p_fuse_focus_slice,
       {"s0", "s1", "s2", "s3", "cat"},
       "Relu 'side' reads 'q1' of Slice 's1' from outside the match"},
      {"six Slices",
       focus2({.x = {1, 3, 4, 4}, .side_reader = true}),
       rules::_p_fuse_focus_slice2,
       {"s_a", "s_b", "s_a0", "s_a1", "s_b0", "s_b1", "cat"},
       "Relu 'side' reads 'a' of Slice 's_a' from outside the match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A graph of its own for each case; the node pointers collected below point into it and must
    // not outlive it.
    IRGraph ir(c.model);
    QuantTab tab;
    MatchedNodes nodes;
    for (const std::string& n : c.nodes) nodes.push_back(find_node(ir, n));
    const RuleResult r = c.rule(ir, nodes, rule_context(ir, tab));
    EXPECT_FALSE(r.fired());
    // The reason names the reader, the tensor and the Slice that makes it, so the test also proves
    // that the right tensor was found.
    EXPECT_EQ(r.reason(), c.reason);
  }
}

TEST(SliceFusion, Rows) {
  const RuleTableView fuse = rules::reduce_rules().fuse;
  const RuleRow* four = row_of(fuse, "fuse_focus_slice");
  const RuleRow* six = row_of(fuse, "fuse_focus_slice2");
  const RuleRow* two = row_of(fuse, "fuse_two_slice");
  // Stops here if a row is missing, as the pointers are dereferenced below.
  ASSERT_TRUE(four && six && two);
  // One entry per matched node, in the order in which the rules take them: 1 for a Slice, 4 for
  // the Concat with its four inputs. The six-Slice row has two more entries of 1, and the pairwise
  // row leaves the list empty.
  EXPECT_EQ(four->n_pre_nodes, (std::vector<int>{1, 1, 1, 1, 4}));
  EXPECT_EQ(six->n_pre_nodes, (std::vector<int>{1, 1, 1, 1, 1, 1, 4}));
  EXPECT_TRUE(two->n_pre_nodes.empty());
  // At a Slice the four-Slice block first, then the six-Slice one, then the pairwise merge
  // that would take a block's Slices apart; all after the Transpose pairs.
  expect_before(fuse, "fuse_two_transpose", "fuse_focus_slice");
  // Each call compares two rows; chained through their shared names they fix the order of all
  // five.
  expect_before(fuse, "fuse_focus_slice", "fuse_focus_slice2");
  expect_before(fuse, "fuse_focus_slice2", "fuse_two_slice");
  expect_before(fuse, "fuse_two_slice", "fuse_transpose_reshape_transpose");
}

// ---- the grouping search ------------------------------------------------------------------

using Entries = std::vector<std::pair<int64_t, int64_t>>;

// Fills in start and end alone; other members of SliceCandidate keep their defaults. The order of
// the entries is kept, because the search returns positions in this list.
std::vector<rules::SliceCandidate> candidates(const Entries& e) {
  std::vector<rules::SliceCandidate> out;
  for (const auto& [s, t] : e) out.push_back({.start = s, .end = t});
  return out;
}

// The search as first written: it branches at every first member and searches the rest
// afresh.
std::vector<int64_t> search_by_recursion(std::span<const rules::SliceCandidate> c, int64_t start, bool gaps) {
  // Positions relative to `c`, which is itself a tail of the caller's list in the nested calls. It
  // stays empty if no entry can begin a chain at `start`.
  std::vector<int64_t> max_tail;
  for (size_t idx = 0; idx < c.size(); ++idx) {
    // With gaps the next entry may start at `start` or later; without them it has to start exactly
    // there. Overlap is refused either way.
    if (gaps ? c[idx].start < start : c[idx].start != start) continue;
    const std::vector<int64_t> tail = search_by_recursion(c.subspan(idx + 1), c[idx].end, gaps);
    // Strictly longer, so among chains of equal length the one with the earliest first member
    // stays: {0, 2}, {0, 2}, {2, 4} gives {0, 2} and not {1, 2}. The search under test has to
    // break ties the same way.
    if (tail.size() + 1 > max_tail.size()) {
      max_tail = {static_cast<int64_t>(idx)};
      // Moves the tail's positions from the subspan back to `c`. In {0, 4}, {0, 2}, {2, 4} the
      // chain that begins at idx 1 finds {2, 4} at position 0 of its rest, which is 0 + 1 + 1 = 2
      // here, so the result is {1, 2}.
      for (int64_t t : tail) max_tail.push_back(t + static_cast<int64_t>(idx) + 1);
    }
    // Fewer entries are left than the best chain has, so no later first member can beat it. In {0,
    // 3}, {1, 2}, {2, 3}, {3, 4} the chain {0, 3} of length 2 does not stop the loop, as three
    // entries remain, and idx 1 then finds {1, 2, 3}.
    if (c.size() - idx - 1 < max_tail.size()) break;
  }
  return max_tail;
}

TEST(SliceSearch, LongestChains) {
  struct Case {
    Entries entries;
    int64_t start;
    bool gaps;
    std::vector<int64_t> want;
  };
  // Taking the first entry that fits is not enough: {0, 4} shuts out both later entries, while {0,
  // 2}, {2, 4} makes a chain of two. An empty entry such as {2, 2} ends where it starts, so it can
  // join a chain and be followed by another at the same place, with or without gaps.
  const Case cases[] = {
      {{{0, 2}, {2, 4}, {5, 8}}, 0, true, {0, 1, 2}},
      {{{0, 2}, {2, 4}, {5, 8}}, 0, false, {0, 1}},
      {{{0, 4}, {0, 2}, {2, 4}}, 0, true, {1, 2}},
      {{{0, 2}, {0, 3}, {2, 4}, {3, 4}}, 0, true, {0, 2}},
      {{{0, 3}, {1, 2}, {2, 3}, {3, 4}}, 0, true, {1, 2, 3}},
      {{{0, 2}, {0, 2}, {2, 4}}, 0, true, {0, 2}},
      {{{2, 2}, {2, 2}}, 0, true, {0, 1}},
      {{{1, 3}, {3, 5}}, 0, false, {}},
      {{{1, 3}, {3, 5}}, 0, true, {0, 1}},
      {{{0, 2}, {2, 2}, {2, 4}}, 0, false, {0, 1, 2}},
      {{}, 0, true, {}},
      {{}, 3, false, {}},
      {{{1, 2}}, 1, false, {0}},
      {{{1, 2}}, 0, true, {0}},
      {{{1, 2}}, 2, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries) + " from " + std::to_string(c.start));
    const auto cand = candidates(c.entries);
    EXPECT_EQ(rules::find_max_length_gourp(cand, c.start, c.gaps), c.want);
    // The recursion is held to the same table, so that the random test below compares against
    // something that is itself checked.
    EXPECT_EQ(search_by_recursion(cand, c.start, c.gaps), c.want);
  }
}

TEST(SliceSearch, AgreesWithTheRecursionOnRandomLists) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 gen(7);
  for (int round = 0; round < 3000; ++round) {
    // Few positions and short lengths make equal starts, overlaps and empty entries frequent,
    // which is where ties and skipped entries matter. At most 12 entries, because the recursion
    // searches the same tails again and again and its cost grows steeply with the list.
    std::uniform_int_distribution<int> size(0, 12), pos(0, 8), len(0, 4);
    Entries e(static_cast<size_t>(size(gen)));
    for (auto& [s, t] : e) {
      s = pos(gen);
      t = s + len(gen);
    }
    const bool gaps = round % 2 == 0;
    // Without gaps a chain has to begin exactly at `start`, so the first entry's own start is
    // taken; a random one would often give an empty answer. With gaps the start is halved to 0..4,
    // which leaves more entries at or after it. An empty list has no first entry, hence the 0.
    const int64_t start = gaps ? pos(gen) / 2 : (e.empty() ? 0 : e[0].first);
    // The list goes in unsorted, so the agreement does not rest on ascending starts.
    const auto cand = candidates(e);
    // Fatal, so the first mismatch ends the test and prints its list, start and mode instead of
    // thousands of follow-up failures.
    ASSERT_EQ(rules::find_max_length_gourp(cand, start, gaps), search_by_recursion(cand, start, gaps))
        << ::testing::PrintToString(e) << " from " << start << (gaps ? " with gaps" : " contiguous");
  }
}

TEST(SliceSearch, TheSortKeepsTheOrderOfEqualStarts) {
  // Both groups of equal starts list the longer entry first. A sort by start and then end, or one
  // that is not stable, could give {0, 1}, {0, 3}, and the positions the chain search returns
  // would then mean other Slices.
  std::vector<rules::SliceCandidate> c = candidates({{2, 4}, {0, 3}, {2, 3}, {0, 1}, {1, 2}});
  rules::sort_slice_candidates(c);
  Entries got;
  for (const auto& e : c) got.emplace_back(e.start, e.end);
  EXPECT_EQ(got, (Entries{{0, 3}, {0, 1}, {1, 2}, {2, 4}, {2, 3}}));
  // The key is the start alone, even where the end lies before it.
  EXPECT_EQ(rules::slice_sort_key({.start = 5, .end = 1}), 5);
}

}  // namespace
}  // namespace vexa
