// The Reshape swap engine through the module's tables: every neighbour family in both
// orders, the worked rewrites of the handlers, the refusals, merges and the fixed point.
#include <algorithm>

#include "../../common/error_of.h"
#include "swap_fixture.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// Fires once with the given key; the Reshape count stays 1.
RuleCase swaps(std::string name, const Pair& p, std::string key) {
  // The model comes from pair_model, so an order-1 case also carries a Sigmoid in front and a side
  // Relu. Those nodes keep their own op types and do not disturb the Reshape count checked here.
  return {.name = std::move(name), .model = pair_model(p), .op_counts = {{"Reshape", 1}}, .fired = {std::move(key)}};
}
// Declines at the row `key`; nothing changes.
RuleCase stays(std::string name, const Pair& p, std::string key) {
  return {.name = std::move(name), .model = pair_model(p), .fires = false, .rows = {std::move(key)}};
}

// The two orders use mirrored shapes. In order 0 the Reshape merges [1, 4, 6, 6] into [1, 4, 36],
// in order 1 it splits it back, and both hold 144 elements. Each operator works element by
// element, so its result does not depend on how the axes are grouped.
TEST(SwapReshape, ShapeKeepingActivationsBothOrders) {
  std::vector<RuleCase> cases;
  // The second string is the operator's word inside the row keys. "Relu" gives swap_reshape_relu
  // when the Reshape comes first and swap_relu_reshape when it comes second.
  const std::pair<const char*, const char*> ops[] = {
      {"Relu", "relu"}, {"Clip", "clip"}, {"LeakyRelu", "leakyrelu"}, {"Sigmoid", "sigmoid"},
      {"Elu", "elu"},   {"Exp", "exp"},   {"Tanh", "tanh"},           {"Log", "log"},
  };
  for (const auto& [op, word] : ops) {
    // Log reads the positive output of the order-1 Sigmoid; in order 0 it reads |x|-free data
    // only through a Relu-free path, so it is exercised in order 1.
    if (std::string_view(op) != "Log")
      cases.push_back(swaps(std::string(op) + " after", {.op = op, .x = {1, 4, 6, 6}, .target = {1, 4, 36}},
                            std::string("swap_reshape_") + word));
    cases.push_back(swaps(std::string(op) + " before", {.op = op, .order = 1, .x = {1, 4, 36}, .target = {1, 4, 6, 6}},
                          std::string("swap_") + word + "_reshape"));
  }
  run_rule_cases(cases, rules::swap_rules());
}

// The system's own operators, computed by their reference kernels.
TEST(SwapReshape, OwnOperatorsBothOrders) {
  // The hooks go in before the first pair_model call, because these models use operators that
  // standard ONNX does not define.
  install_op_extension_hooks();
  const std::vector<onnx::AttributeProto> cast = {attr("i_dtype", "float32"), attr("o_dtype", "int8")};
  // Normalising over axis 1 takes the four channel values at one position together. A Reshape may
  // therefore regroup the positions behind the channels, but must leave the channel axis as it is.
  const std::vector<onnx::AttributeProto> norm = {attr("mode", "layer"), attr("axes", Ints{1})};
  std::vector<RuleCase> cases;
  // The first element spells out std::pair so that the type of the braced list can be deduced. The
  // key words are listed by hand because they are not formed alike: uxGelu keeps its prefix in the
  // key, uxMish and uxSwish lose it.
  for (const auto& [op, word] : {std::pair{"uxGelu", "uxgelu"}, {"uxMish", "mish"}, {"uxSwish", "swish"}}) {
    cases.push_back(swaps(std::string(op) + " after", {.op = op, .x = {1, 4, 6, 6}, .target = {1, 4, 36}},
                          std::string("swap_reshape_") + word));
    cases.push_back(swaps(std::string(op) + " before", {.op = op, .order = 1, .x = {1, 4, 36}, .target = {1, 4, 6, 6}},
                          std::string("swap_") + word + "_reshape"));
  }
  // The tensor has 128 elements, so the Reshape goes from 512 bytes of float32 to 128 bytes of
  // int8 when it passes the cast.
  cases.push_back(swaps("uxDtypeCast onto the int8 side",
                        {.op = "uxDtypeCast", .x = {1, 8, 4, 4}, .target = {1, 4, 8, 4}, .attrs = cast},
                        "swap_reshape_uxdtypecast"));
  // Here the Reshape already works on the int8 output. Moving it up would put it on the float32
  // input, four times the bytes, so the row declines.
  cases.push_back(stays("uxDtypeCast off the int8 side",
                        {.op = "uxDtypeCast", .order = 1, .x = {1, 4, 8, 4}, .target = {1, 8, 4, 4}, .attrs = cast},
                        "swap_uxdtypecast_reshape"));
  // Axis 0 of [2, 3, 10] is the outer part of the 6, so halving it takes the same elements as
  // halving the 6 itself. After the swap the uxGlu turns [6, 10] into [3, 10], and the Reshape
  // then makes [1, 3, 10].
  cases.push_back(swaps("uxGlu on a merged leading group",
                        {.op = "uxGlu", .x = {6, 10}, .target = {2, 3, 10}, .attrs = {attr("axis", int64_t{0})}},
                        "swap_reshape_glu"));
  // The uxGlu turns [2, 8, 6] into [2, 8, 3] before the Reshape to [16, 3]. With the Reshape in
  // front, the tensor between the two must still have the unhalved axis, so its shape is [16, 6]
  // and the uxGlu then halves axis 1.
  cases.push_back(
      swaps("uxGlu before a Reshape doubles the middle",
            {.op = "uxGlu", .order = 1, .x = {2, 8, 6}, .target = {16, 3}, .attrs = {attr("axis", int64_t{2})}},
            "swap_glu_reshape"));
  // Both shapes are four-dimensional and agree in batch and channels. The 36 positions are only
  // regrouped from 6 x 6 to 36 x 1, so the values normalised together stay together.
  cases.push_back(swaps("uxNorm over regrouped spatial axes",
                        {.op = "uxNorm", .x = {1, 4, 6, 6}, .target = {1, 4, 36, 1}, .attrs = norm},
                        "swap_reshape_norm"));
  cases.push_back(swaps("uxNorm before a Reshape",
                        {.op = "uxNorm", .order = 1, .x = {1, 4, 36, 1}, .target = {1, 4, 6, 6}, .attrs = norm},
                        "swap_norm_reshape"));
  // In [1, 6, 4, 6] axis 1 collects six values, in [1, 4, 6, 6] it collects four. The normalised
  // groups would differ on the other side of the Reshape, so the row declines.
  cases.push_back(stays("uxNorm across a channel change",
                        {.op = "uxNorm", .x = {1, 4, 6, 6}, .target = {1, 6, 4, 6}, .attrs = norm},
                        "swap_reshape_norm"));
  // A scale and bias of shape [1, 4, 1, 1] are constant over height and width, so they mean the
  // same against [1, 4, 36, 1] and [1, 4, 6, 6].
  cases.push_back(swaps("uxNorm with a scale and bias per channel",
                        {.op = "uxNorm",
                         .x = {1, 4, 6, 6},
                         .target = {1, 4, 36, 1},
                         .consts = {{"s", iota({1, 4, 1, 1})}, {"b", iota({1, 4, 1, 1})}},
                         .attrs = norm},
                        "swap_reshape_norm"));
  // The scale and bias of four channels widen data of one channel to four.
  RuleCase widened = stays("uxNorm whose scale and bias widen the data",
                           {.op = "uxNorm",
                            .x = {1, 1, 6, 6},
                            .target = {1, 1, 36, 1},
                            .consts = {{"s", iota({1, 4, 1, 1})}, {"b", iota({1, 4, 1, 1})}},
                            .attrs = norm},
                           "swap_reshape_norm");
  // [1, 4, 1, 1] against [1, 1, 36, 1] broadcasts to [1, 4, 36, 1], so the result has four times
  // the elements of the data and the old Reshape target no longer describes it. Giving the reason
  // ties the case to this refusal instead of any other decline of the same row.
  widened.reason = "does not broadcast into the data [1, 1, 36, 1]";
  cases.push_back(widened);
  RuleCase over_width = stays("uxNorm with a scale over the regrouped height",
                              {.op = "uxNorm",
                               .x = {1, 4, 6, 6},
                               .target = {1, 4, 36, 1},
                               .consts = {{"s", iota({1, 1, 36, 1})}},
                               .attrs = norm},
                              "swap_reshape_norm");
  // The scale [1, 1, 36, 1] has one value for each regrouped position. It does not line up with a
  // height of 6 and a width of 6, and the row declines such a constant instead of laying it out
  // anew.
  over_width.reason = "varies over height and width";
  cases.push_back(over_width);
  run_rule_cases(cases, rules::swap_rules());
}

// ONNX broadcasting aligns shapes from the right, so a constant that fits one side of the Reshape
// can miss on the other. [4, 1] fits [1, 4, 36] as one value per channel, but against [1, 4, 6, 6]
// the 4 would meet a 6. The rewrite has to give it the shape [1, 4, 1, 1].
TEST(SwapReshape, ElementwiseConstantsAreRecut) {
  // Sub and Div are not commutative, so the cases with const_first check that the constant is
  // still read first after the swap. The other operators here take their data first.
  const std::vector<RuleCase> cases = {
      swaps("Add [4,1] after a merge of the spatial axes",
            {.op = "Add", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"c", f32({4, 1})}}}, "swap_reshape_add"),
      swaps("Mul [1,3,1,4] tiled over the axes the Reshape merges next",
            {.op = "Mul", .order = 1, .x = {1, 3, 16}, .target = {1, 3, 4, 4}, .consts = {{"c", f32({1, 3, 16})}}},
            "swap_mul_reshape"),
      swaps("Add [3,1,1] repeated over a split leading group",
            {.op = "Add", .x = {1, 3, 4, 16}, .target = {1, 12, 16}, .consts = {{"c", f32({12, 1})}}},
            "swap_reshape_add"),
      swaps("Add [1,1,4] before a Reshape to [1,24]",
            {.op = "Add", .order = 1, .x = {1, 6, 4}, .target = {1, 24}, .consts = {{"c", f32({1, 1, 4})}}},
            "swap_add_reshape"),
      swaps("Sub with the constant first keeps its operand order",
            {.op = "Sub", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"c", f32({4, 1})}}, .const_first = true},
            "swap_reshape_sub"),
      swaps("Div with the constant first, Reshape after",
            {.op = "Div",
             .order = 1,
             .x = {1, 4, 36},
             .target = {1, 4, 6, 6},
             .consts = {{"c", f32({1, 4, 1})}},
             .const_first = true},
            "swap_div_reshape"),
      swaps("a scalar constant needs no change",
            {.op = "Mul", .x = {1, 3, 4}, .target = {1, 12}, .consts = {{"c", f32({})}}}, "swap_reshape_mul"),
      swaps("PRelu slope [4,1]",
            {.op = "PRelu", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"s", f32({4, 1})}}},
            "swap_reshape_prelu"),
      swaps("PRelu before a split of the last axis",
            {.op = "PRelu", .order = 1, .x = {1, 4, 36}, .target = {1, 4, 6, 6}, .consts = {{"s", f32({4, 1})}}},
            "swap_prelu_reshape"),
      swaps("growth of exactly 1 MiB is accepted",
            {.op = "Mul", .order = 1, .x = {1, 1025, 256}, .target = {1, 262400}, .consts = {{"c", f32({1, 1, 256})}}},
            "swap_mul_reshape"),
      stays("growth above 1 MiB is refused",
            {.op = "Mul", .order = 1, .x = {1, 1026, 256}, .target = {1, 262656}, .consts = {{"c", f32({1, 1, 256})}}},
            "swap_mul_reshape"),
      stays("an Add that enlarges its data",
            {.op = "Add", .x = {1, 64}, .target = {1, 64, 1}, .consts = {{"c", f32({1, 64, 8})}}}, "swap_reshape_add"),
  };
  // The two growth cases sit on either side of the limit. The constant [1, 1, 256] takes 1,024
  // bytes as float32. Written out to 1025 x 256 values it takes 1,049,600 bytes, a growth of
  // exactly 1,048,576. With 1026 rows the growth is 1,049,600 bytes, and the swap is refused.
  run_rule_cases(cases, rules::swap_rules());
}

// A constant can be rewritten for the new shape while the rules run, a computed tensor cannot. The
// second operand fits [1, 4, 36] and would not line up with [1, 4, 6, 6], so both rows have to
// decline.
TEST(SwapReshape, ElementwiseRefusalsWithoutConstants) {
  // Add of two computed tensors; PRelu with a computed slope (nothing to re-cut).
  for (const auto& [op, row] : {std::pair{"Add", "swap_reshape_add"}, {"PRelu", "swap_reshape_prelu"}}) {
    SCOPED_TRACE(op);
    ModelBuilder b;
    // The Sigmoid between the graph input s and the operator makes the operand sl the output of a
    // node. It is neither an initializer nor a graph input.
    b.input("x", Ints{1, 4, 6, 6})
        .input("s", Ints{1, 4, 36})
        .init("shape", i64({1, 4, 36}))
        .node("Reshape", {"x", "shape"}, {"a"}, "rs")
        .node("Sigmoid", {"s"}, {"sl"}, "slope")
        .node(op, {"a", "sl"}, {"y"}, "op")
        .output("y");
    run_rule_cases(std::vector<RuleCase>{{.name = op, .model = b.build(), .fires = false, .rows = {row}}},
                   rules::swap_rules());
  }
}

// The order of the list matters: pair_chain appends the constants as inputs in this order, and
// BatchNormalization reads scale, bias, mean and variance by position. The variance starts at 1.0,
// so four channels get 1.0, 1.25, 1.5 and 1.75, all positive under the square root.
std::vector<std::pair<std::string, Array>> bn_consts(int64_t c) {
  return {{"scale", f32({c})}, {"bias", f32({c})}, {"mean", f32({c}, 0.0)}, {"var", f32({c}, 1.0)}};
}

// On float16 data the re-cut constants (operands, slopes, BN parameters) keep it.
TEST(SwapReshape, Float16) {
  // The list is not const, because each model is built in float32 first and replaced further down.
  std::vector<RuleCase> cases = {
      swaps("Add [4,1] after a merge of the spatial axes",
            {.op = "Add", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"c", f32({4, 1})}}}, "swap_reshape_add"),
      swaps("Mul tiled over the axes the Reshape merges next",
            {.op = "Mul", .order = 1, .x = {1, 3, 16}, .target = {1, 3, 4, 4}, .consts = {{"c", f32({1, 3, 16})}}},
            "swap_mul_reshape"),
      swaps("PRelu slope [4,1]",
            {.op = "PRelu", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"s", f32({4, 1})}}},
            "swap_reshape_prelu"),
      swaps("BatchNormalization, spatial axes merged after",
            {.op = "BatchNormalization", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = bn_consts(4)},
            "swap_reshape_bn"),
  };
  // Only the model is exchanged. The expected key and the Reshape count that swaps filled in stay
  // valid, since the element type changes and the shapes do not.
  for (RuleCase& c : cases) c.model = as_float16(c.model);
  run_rule_cases(cases, rules::swap_rules());
}

// BatchNormalization has one parameter per entry of axis 1. The swap therefore needs batch and
// channels to be the same on both sides of the Reshape, while the axes behind them may be merged
// or split.
TEST(SwapReshape, BatchNormalization) {
  const auto bn = bn_consts(4);
  // In the two refused cases the parameters would not fit the other side. Eight parameters match
  // the 8 of [1, 8, 6] but not the 2 of [1, 2, 4, 6]. Six parameters match the 6 of [8, 6], while
  // axis 1 of [2, 4, 6] has 4 entries.
  const std::vector<RuleCase> cases = {
      swaps("spatial axes merged after",
            {.op = "BatchNormalization", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = bn}, "swap_reshape_bn"),
      swaps("spatial axis split before",
            {.op = "BatchNormalization", .order = 1, .x = {1, 4, 36}, .target = {1, 4, 6, 6}, .consts = bn},
            "swap_bn_reshape"),
      stays("the channel axis is split",
            {.op = "BatchNormalization", .x = {1, 2, 4, 6}, .target = {1, 8, 6}, .consts = bn_consts(8)},
            "swap_reshape_bn"),
      stays("batch and channels merged",
            {.op = "BatchNormalization", .x = {2, 4, 6}, .target = {8, 6}, .consts = bn_consts(6)}, "swap_reshape_bn"),
  };
  run_rule_cases(cases, rules::swap_rules());
}

TEST(SwapReshape, SoftmaxFamilyAxes) {
  // A rule case has no field in use here for an attribute of the rewritten node, so the expected
  // axis travels beside it and is checked in a run of its own.
  struct AxisCase {
    RuleCase rule;
    int64_t axis_after;
  };
  // The axis has to follow its elements to the other shape. Axis 1 of [1, 8, 6] is the 8, which is
  // axis 2 in [1, 1, 8, 6]. In the LogSoftmax case the 10 is axis 2 of [2, 3, 10] and axis 1 of
  // [6, 10].
  const std::vector<AxisCase> cases = {
      {swaps("Softmax axis 1 becomes 2",
             {.op = "Softmax", .x = {1, 1, 8, 6}, .target = {1, 8, 6}, .attrs = {attr("axis", int64_t{1})}},
             "swap_reshape_softmax"),
       2},
      {swaps("LpNormalization beside a size-1 axis keeps axis 1",
             {.op = "LpNormalization", .x = {1, 4, 1, 6}, .target = {1, 4, 6}, .attrs = {attr("axis", int64_t{1})}},
             "swap_reshape_lpnorm"),
       1},
      {swaps("LogSoftmax axis 2 before a merge becomes 1",
             {.op = "LogSoftmax", .order = 1, .x = {2, 3, 10}, .target = {6, 10}, .attrs = {attr("axis", int64_t{2})}},
             "swap_logsoftmax_reshape"),
       1},
      {swaps("uxSoftmaxV13 axis 2",
             {.op = "uxSoftmaxV13", .x = {1, 1, 8, 6}, .target = {1, 8, 6}, .attrs = {attr("axis", int64_t{2})}},
             "swap_reshape_uxsoftmaxv13"),
       3},
  };
  for (const AxisCase& c : cases) {
    run_rule_cases(std::vector<RuleCase>{c.rule}, rules::swap_rules());
    // The graph is built again from the case's model and the tables are run on it here, because
    // the axis can only be read from a graph that this test holds itself.
    IRGraph ir(c.rule.model);
    run_fuse_swap(ir);
    // The filter leaves the operator under test. Sigmoid and Relu are the helper nodes that
    // pair_chain adds in order 1, and they have no axis to compare.
    for (const auto& n : ir.node())
      if (n.op_type() != "Reshape" && n.op_type() != "Sigmoid" && n.op_type() != "Relu") {
        EXPECT_EQ(ir.get_attr_int(n, "axis"), c.axis_after) << c.rule.name;
      }
  }
  // A softmax over the 9 of [1, 4, 9] normalises nine values together. In [1, 4, 3, 3] those nine
  // lie on two axes, and one axis would normalise only three, so no single axis number gives the
  // same result. Leaving out the attribute selects the last axis and meets the same obstacle.
  const std::vector<RuleCase> refused = {
      stays("axis 2 stands for two axes",
            {.op = "Softmax", .x = {1, 4, 3, 3}, .target = {1, 4, 9}, .attrs = {attr("axis", int64_t{2})}},
            "swap_reshape_softmax"),
      stays("the default axis -1 is refused", {.op = "Softmax", .x = {1, 4, 3, 3}, .target = {1, 4, 9}},
            "swap_reshape_softmax"),
      stays("a softmax over a size-1 axis",
            {.op = "Softmax", .x = {1, 4, 1, 6}, .target = {1, 4, 6, 1}, .attrs = {attr("axis", int64_t{3})}},
            "swap_reshape_softmax"),
  };
  run_rule_cases(refused, rules::swap_rules());
}

// A Gather can pass the Reshape in two ways. If its axis exists unchanged on the other side, the
// indices are copied and the axis is renumbered. If the axis is part of a larger one there, each
// index is widened into the positions it covers.
TEST(SwapReshape, GatherAxesAndIndices) {
  // The widening pair tests a bound: 1024 indices times a block of 11 give 11,264 entries and
  // pass, 1025 give 11,275 and are refused. In the refused [2, 3] to [6] case, index 5 means row 1
  // and column 2, which no index along one axis can express. Two-dimensional indices would add an
  // axis to the output.
  const std::vector<RuleCase> cases = {
      swaps("indices copied, axis 1 becomes 2",
            {.op = "Gather",
             .x = {2, 3, 5, 7},
             .target = {6, 5, 7},
             .consts = {{"idx", i64({4, 0, 2, 2})}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_reshape_gather"),
      swaps("Gather first: axis 1 becomes 2",
            {.op = "Gather",
             .order = 1,
             .x = {6, 5, 7},
             .target = {2, 3, 4, 7},
             .consts = {{"idx", i64({4, 0, 2, 2})}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_gather_reshape"),
      swaps("widened indices over a split axis",
            {.op = "Gather",
             .x = {6, 35},
             .target = {6, 5, 7},
             .consts = {{"idx", i64({3, 1})}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_reshape_gather"),
      swaps("widened with a batch, negative indices",
            {.op = "Gather",
             .order = 1,
             .x = {6, 5, 7},
             .target = {12, 7},
             .consts = {{"idx", i64({-1, 0})}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_gather_reshape"),
      swaps("axis -1 over a split axis",
            {.op = "Gather",
             .x = {1, 12},
             .target = {1, 3, 4},
             .consts = {{"idx", i64({0, 2})}},
             .attrs = {attr("axis", int64_t{-1})}},
            "swap_reshape_gather"),
      swaps("1024 indices widened by 11 are within the limits",
            {.op = "Gather",
             .x = {1, 2048 * 11},
             .target = {1, 2048, 11},
             .consts = {{"idx", i64(Ints(1024, 3))}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_reshape_gather"),
      stays("1025 indices widened by 11 are not",
            {.op = "Gather",
             .x = {1, 2048 * 11},
             .target = {1, 2048, 11},
             .consts = {{"idx", i64(Ints(1025, 3))}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_reshape_gather"),
      stays("two non-unit axes in the group",
            {.op = "Gather", .x = {2, 3}, .target = {6}, .consts = {{"idx", i64({0, 5})}}}, "swap_reshape_gather"),
      stays("two-dimensional indices",
            {.op = "Gather",
             .x = {2, 3, 5, 7},
             .target = {6, 5, 7},
             .consts = {{"idx", i64({0, 1}, {1, 2})}},
             .attrs = {attr("axis", int64_t{1})}},
            "swap_reshape_gather"),
  };
  run_rule_cases(cases, rules::swap_rules());

  // Example 3's indices: 14 entries addressing the 5 x 7 block.
  IRGraph ir(cases[2].model);
  // The graph comes from cases[2], the widening over [6, 35]. It is picked by position, so a case
  // inserted ahead of it would change what is checked here.
  run_fuse_swap(ir);
  // The block behind the gathered axis is 7 wide, so index 3 becomes 3 * 7 = 21 up to 27, and
  // index 1 becomes 7 up to 13. The order of the indices is kept. The widened constant is still
  // found under the name "idx".
  EXPECT_EQ(ir.get_const("idx")->to_vector<int64_t>(), (Ints{21, 22, 23, 24, 25, 26, 27, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(SwapReshape, SliceAxes) {
  // Slice reads starts, ends and axes by position, so the constants are listed in that order.
  // Without axes the third constant is left out altogether, which makes Slice use the leading
  // axes.
  auto slice = [](int order, Shape x, Shape target, Ints starts, Ints ends, std::optional<Ints> axes) {
    Pair p{.op = "Slice", .order = order, .x = std::move(x), .target = std::move(target)};
    p.consts = {{"starts", i64(starts)}, {"ends", i64(ends)}};
    if (axes) p.consts.emplace_back("axes", i64(*axes));
    return p;
  };
  // Axis 2 of [6, 4, 5] is the 5, which is axis 3 in [2, 3, 4, 5]. The first two entries of a
  // merged 6 are no single range of the 2 x 3 behind it, and the first entry of each group of 4
  // lies at 0 and 4 of the 8. The axis -1 is declined even though it names the same 5.
  const std::vector<RuleCase> cases = {
      swaps("axis 2 of the merge becomes 3", slice(0, {2, 3, 4, 5}, {6, 4, 5}, {0}, {3}, Ints{2}),
            "swap_reshape_slice"),
      swaps("Slice first: axis 2 becomes 3", slice(1, {6, 4, 5}, {2, 3, 4, 3}, {0}, {3}, Ints{2}),
            "swap_slice_reshape"),
      swaps("default axes unchanged", slice(0, {4, 6, 2, 5}, {4, 6, 10}, {1, 0}, {3, 3}, std::nullopt),
            "swap_reshape_slice"),
      stays("an axis in a merged group", slice(0, {2, 3, 4, 5}, {6, 4, 5}, {0, 0}, {3, 2}, Ints{2, 0}),
            "swap_reshape_slice"),
      stays("a negative axis", slice(0, {2, 3, 4, 5}, {6, 4, 5}, {0}, {3}, Ints{-1}), "swap_reshape_slice"),
      stays("a split axis", slice(0, {2, 6, 8}, {2, 6, 2, 4}, {0}, {1}, Ints{3}), "swap_reshape_slice"),
  };
  run_rule_cases(cases, rules::swap_rules());
  // A second run on a graph of the test's own shows the rewritten axes: the constant that held 2
  // now holds 3.
  IRGraph ir(cases[0].model);
  run_fuse_swap(ir);
  EXPECT_EQ(ir.get_const("axes")->to_vector<int64_t>(), Ints{3});
}

// ONNX lets the Slice index inputs be int32 or int64, but they share one type. New axes written as
// int64 beside int32 starts and ends would make the node invalid.
TEST(SwapReshape, SliceAxesKeepTheIndexType) {
  // int32 starts, ends and axes: the renumbered axes stay int32.
  auto i32 = [](std::vector<int32_t> v) { return Array::from_vector(v); };
  auto slice = [&](int order, Shape x, Shape target, int32_t end) {
    Pair p{.op = "Slice", .order = order, .x = std::move(x), .target = std::move(target)};
    // All three constants are int32, unlike those of the helper in the previous test, which are
    // int64.
    p.consts = {{"starts", i32({0})}, {"ends", i32({end})}, {"axes", i32({2})}};
    return p;
  };
  // In the first case axis 2 of [2, 2, 2] is the last 2, which is axis 1 in [4, 2]. In the second
  // the Slice cuts [2, 2, 4] to [2, 2, 2]. After the swap it works on [4, 4] along axis 1.
  const std::vector<RuleCase> cases = {
      swaps("int32 axes 2 become 1", slice(0, {4, 2}, {2, 2, 2}, 1), "swap_reshape_slice"),
      swaps("Slice first: int32 axes 2 become 1", slice(1, {2, 2, 4}, {4, 2}, 2), "swap_slice_reshape"),
  };
  run_rule_cases(cases, rules::swap_rules());
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model);
    run_fuse_swap(ir);
    // The node is looked up by its name, which the swap has to keep for this check to find it.
    const onnx::NodeProto& op = node_of(ir, "op");
    // Input 3 is the axes, after data, starts and ends. The assertion ends the test before a
    // missing input is read.
    ASSERT_GE(op.input_size(), 4);
    // The constant is reached through the node's input instead of a fixed name, so the check holds
    // whether or not the rewrite renames it.
    EXPECT_EQ(ir.get_const(op.input(3))->dtype(), DType::int32);
  }
}

// Renumbering needs the axis values while the rules run. Here they come out of an Identity on a
// graph input, so they are known at run time only.
TEST(SwapReshape, SliceWithComputedAxesIsRefused) {
  ModelBuilder b;
  b.input("x", Ints{2, 3, 4, 5})
      .input("ax", Ints{1}, kI64)
      .init("shape", i64({6, 4, 5}))
      .init("starts", i64({0}))
      .init("ends", i64({2}))
      .node("Reshape", {"x", "shape"}, {"a"}, "rs")
      .node("Identity", {"ax"}, {"axes"}, "ax_id")
      .node("Slice", {"a", "starts", "ends", "axes"}, {"y"}, "op")
      .output("y");
  IRGraph ir(b.build());
  // An empty list means that no row of the swap tables fired, not merely that the Slice row
  // declined.
  EXPECT_TRUE(run_fuse_swap(ir).empty());
}

TEST(SwapReshape, PadAndConv) {
  // The pads hold all the begin values followed by all the end values, so their number is twice
  // the rank of the tensor the Pad reads.
  auto pad = [](int order, Shape x, Shape target, Ints pads) {
    return Pair{
        .op = "Pad", .order = order, .x = std::move(x), .target = std::move(target), .consts = {{"pads", i64(pads)}}};
  };
  // The Conv gets its weight as its one constant and runs without a bias. Attributes that are not
  // passed keep their ONNX defaults, among them stride 1 and no padding.
  auto conv = [](int order, Shape x, Shape target, Shape w, std::vector<onnx::AttributeProto> attrs = {}) {
    return Pair{.op = "Conv",
                .order = order,
                .x = std::move(x),
                .target = std::move(target),
                .consts = {{"w", f32(std::move(w))}},
                .attrs = std::move(attrs)};
  };
  // The pads [0, 1, 0, 2] widen the 8 of [6, 8] to 11. On [2, 3, 8] the same padding needs six
  // values, [0, 0, 1, 0, 0, 2]. Padding the merged 6 to 8 rows has no counterpart on 2 x 3. A 1x1
  // Conv handles each position on its own, so regrouping is harmless, whereas a 3x3 kernel, stride
  // 2 or a border depends on the height and width grid.
  const std::vector<RuleCase> cases = {
      swaps("Pad after a merge", pad(0, {2, 3, 8}, {6, 8}, {0, 1, 0, 2}), "swap_reshape_pad"),
      swaps("Pad before a split", pad(1, {6, 8}, {2, 3, 11}, {0, 1, 0, 2}), "swap_pad_reshape"),
      swaps("pads kept when the axis keeps its number", pad(0, {2, 6, 5}, {3, 4, 5}, {0, 0, 1, 0, 0, 1}),
            "swap_reshape_pad"),
      stays("pads on the merged axis", pad(0, {2, 3, 8}, {6, 8}, {1, 0, 1, 0}), "swap_reshape_pad"),
      stays("cropping", pad(0, {2, 3, 8}, {6, 8}, {0, 1, 0, -1}), "swap_reshape_pad"),
      swaps("1x1 Conv after a spatial regroup", conv(0, {2, 8, 4, 4}, {2, 8, 2, 8}, {4, 8, 1, 1}), "swap_reshape_conv"),
      stays("a 3x3 kernel", conv(0, {2, 8, 4, 4}, {2, 8, 2, 8}, {4, 8, 3, 3}, {attr("pads", Ints{1, 1, 1, 1})}),
            "swap_reshape_conv"),
      stays("stride 2", conv(0, {2, 8, 4, 4}, {2, 8, 2, 8}, {4, 8, 1, 1}, {attr("strides", Ints{2, 2})}),
            "swap_reshape_conv"),
      stays("pads", conv(0, {2, 8, 4, 4}, {2, 8, 2, 8}, {4, 8, 1, 1}, {attr("pads", Ints{1, 1, 1, 1})}),
            "swap_reshape_conv"),
      stays("the channels change", conv(0, {2, 8, 4, 4}, {2, 4, 8, 4}, {4, 4, 1, 1}), "swap_reshape_conv"),
  };
  run_rule_cases(cases, rules::swap_rules());
}

// With an axes input the pads cover the listed axes alone. The two values here belong to axis 1,
// while pads for the whole of [6, 8] would need four, so they cannot be read as begin and end
// values of all axes.
TEST(SwapReshape, PadWithAxesInputIsRefused) {
  Pair p{.op = "Pad", .x = {2, 3, 8}, .target = {6, 8}};
  // The value is present because the inputs count by position: axes is the fourth input of Pad, so
  // the third has to be filled.
  p.consts = {{"pads", i64({1, 2})}, {"value", f32({}, 0.0)}, {"axes", i64({1})}};
  IRGraph ir(pair_model(p));
  EXPECT_TRUE(run_fuse_swap(ir).empty());
}

TEST(SwapReshape, Cast) {
  // The target type is used twice, as the Cast's attribute and as the declared element type of y.
  // The two must agree or the model's output would be declared with the wrong type.
  auto cast = [](int order, Shape x, Shape target, int64_t to) {
    return Pair{.op = "Cast",
                .order = order,
                .x = std::move(x),
                .target = std::move(target),
                .attrs = {attr("to", to)},
                .out_elem = static_cast<int32_t>(to)};
  };
  // The pair of shapes is [1, 3, 4, 4] and [1, 48] in the first three cases, four dimensions
  // against two. The last case has three dimensions on one side and is declined, although its Cast
  // goes to float like the accepted first one.
  std::vector<RuleCase> cases = {
      swaps("Cast to float after", cast(0, {1, 3, 4, 4}, {1, 48}, onnx::TensorProto::FLOAT), "swap_reshape_cast"),
      swaps("Cast to float16 before", cast(1, {1, 48}, {1, 3, 4, 4}, onnx::TensorProto::FLOAT16), "swap_cast_reshape"),
      stays("Cast to float16 after", cast(0, {1, 3, 4, 4}, {1, 48}, onnx::TensorProto::FLOAT16), "swap_reshape_cast"),
      stays("three dimensions", cast(0, {1, 48, 8}, {1, 384}, onnx::TensorProto::FLOAT), "swap_reshape_cast"),
  };
  // The tolerance is wider because values pass through float16. The Sigmoid puts them between 0
  // and 1, where neighbouring float16 numbers are up to about 0.0005 apart, so rounding stays
  // below 0.001. The case is picked by position, which is why the list is not const.
  cases[1].atol = 1e-3;
  run_rule_cases(cases, rules::swap_rules());
}

TEST(SwapReshape, GeneralRefusals) {
  // The second Reshape undoes the first, from [4, 36] back to [1, 4, 36]. The row for Reshape and
  // Relu is expected to leave a Reshape alone when its input comes from another Reshape.
  ModelBuilder chain;
  chain.input("x", Ints{1, 4, 36})
      .init("s0", i64({4, 36}))
      .init("s1", i64({1, 4, 36}))
      .node("Reshape", {"x", "s0"}, {"a"}, "r0")
      .node("Reshape", {"a", "s1"}, {"b"}, "r1")
      .node("Relu", {"b"}, {"y"}, "op")
      .output("y");
  ModelBuilder indices;  // the Reshape feeds the Gather's indices
  // The Reshape result is the second input of the Gather and its data is the constant. The pair is
  // adjacent, but the Reshape does not act on the data that the Gather handler renumbers.
  indices.input("x", Ints{2, 2}, kI64)
      .init("shape", i64({4}))
      .init("data", f32({6, 3}))
      .node("Reshape", {"x", "shape"}, {"a"}, "rs")
      .node("Gather", {"data", "a"}, {"y"}, "op")
      .output("y");
  // In the two refused rank cases the Relu runs on four dimensions and would land on five or on
  // three. Moving from three dimensions onto two is accepted.
  const std::vector<RuleCase> cases = {
      stays("from four dimensions onto five", {.op = "Relu", .x = {2, 3, 4, 5, 6}, .target = {6, 4, 5, 6}},
            "swap_reshape_relu"),
      stays("from four dimensions onto three", {.op = "Relu", .x = {6, 4, 5}, .target = {1, 6, 4, 5}},
            "swap_reshape_relu"),
      swaps("three onto two passes", {.op = "Relu", .x = {6, 20}, .target = {6, 4, 5}}, "swap_reshape_relu"),
      {.name = "a Reshape of a Reshape", .model = chain.build(), .fires = false, .rows = {"swap_reshape_relu"}},
      {.name = "the Reshape feeds the indices",
       .model = indices.build(),
       .fires = false,
       .rows = {"swap_reshape_gather"}},
  };
  run_rule_cases(cases, rules::swap_rules());

  ModelBuilder bypass;  // a listed bypass Reshape (fan-out above it) in front of a Relu
  // The Reshape only inserts a size-1 axis. Its input p is also read by the side Relu, which marks
  // it to travel towards the inputs. The row tried here would carry it down past the Tanh, against
  // that mark.
  bypass.input("x", Ints{1, 4, 6})
      .init("shape", i64({1, 4, 1, 6}))
      .node("Sigmoid", {"x"}, {"p"}, "pre")
      .node("Relu", {"p"}, {"y2"}, "side")
      .node("Reshape", {"p", "shape"}, {"a"}, "rs")
      .node("Tanh", {"a"}, {"y"}, "op")
      .output("y2")
      .output("y");
  run_rule_cases(std::vector<RuleCase>{{.name = "a bypass Reshape moves only its marked way",
                                        .model = bypass.build(),
                                        .fires = false,
                                        .rows = {"swap_reshape_tanh"}}},
                 rules::swap_rules());
}

// x -> Conv -> c -> {side Sigmoid, Relu -> Reshape}: the compiler fuses Conv and Relu.
onnx::ModelProto conv_relu_reshape() {
  // conv_relu_then calls the function after it has added the Relu and before it declares the
  // outputs, so the added node has to read a and write y. The Reshape regroups the 36 positions of
  // each channel from 6 x 6 to 3 x 12.
  return conv_relu_then({1, 4, 6, 6}, [](ModelBuilder& b) {
    b.init("shape", i64({1, 4, 3, 12})).node("Reshape", {"a", "shape"}, {"y"}, "rs");
  });
}

TEST(SwapReshape, QuantisedDeviceFusionAtLevel2) {
  QuantTab tab;
  // The table gets an entry for c, the tensor between Conv and Relu. The record is
  // default-constructed, so the case relies on the table having an entry and not on values set in
  // it.
  tab.insert_or_assign("c", QuantRecord{});
  IRGraphOptions level2;
  level2.settings.opt_level = 2;
  // The refusal needs both conditions. The first two cases each leave one of them out, and there
  // the Reshape may move between Conv and Relu. With both, moving it in would part a pair that is
  // to run fused.
  const std::vector<RuleCase> cases = {
      {.name = "level 3 with a table",
       .model = conv_relu_reshape(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"swap_relu_reshape"},
       .quant_tab = tab},
      {.name = "level 2 without a table",
       .model = conv_relu_reshape(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"swap_relu_reshape"},
       .options = level2},
      {.name = "level 2 with a table: the fused pair stays",
       .model = conv_relu_reshape(),
       .fires = false,
       .rows = {"swap_relu_reshape"},
       .options = level2,
       .quant_tab = tab},
  };
  run_rule_cases(cases, rules::swap_rules());
}

// A moving Reshape can meet another one behind or in front of the operator. Of two Reshapes in a
// row only the last shape matters, so the swap is expected to leave one where the model had two.
TEST(SwapReshape, MergeWithTheReshapeBehind) {
  ModelBuilder after;  // C -> Relu -> D: C moves down and absorbs D
  after.input("x", Ints{1, 4, 6, 6})
      .init("s0", i64({1, 4, 36}))
      .init("s1", i64({4, 36}))
      .node("Reshape", {"x", "s0"}, {"a"}, "C")
      .node("Relu", {"a"}, {"b"}, "op")
      .node("Reshape", {"b", "s1"}, {"y"}, "D")
      .output("y");
  ModelBuilder before;  // listed C (refused: bypass against its mark) -> Relu -> D: D moves up onto C
  // C only drops a leading size-1 axis, and its input p has a second reader, which marks it to go
  // up. It therefore does not move down past the Relu, and it is D that has to move.
  before.input("x", Ints{1, 4, 36})
      .init("s0", i64({4, 36}))
      .init("s1", i64({2, 2, 36}))
      .node("Sigmoid", {"x"}, {"p"}, "pre")
      .node("Relu", {"p"}, {"y2"}, "side")
      .node("Reshape", {"p", "s0"}, {"a"}, "C")
      .node("Relu", {"a"}, {"b"}, "op")
      .node("Reshape", {"b", "s1"}, {"y"}, "D")
      .output("y2")
      .output("y");
  // Both models begin with two Reshapes, so a count of 1 shows the merge. A plain swap would leave
  // 2.
  const std::vector<RuleCase> cases = {
      {.name = "Reshape first absorbs the one behind the Relu",
       .model = after.build(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"swap_reshape_relu"}},
      {.name = "Reshape second absorbs the one in front",
       .model = before.build(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"swap_relu_reshape"}},
  };
  run_rule_cases(cases, rules::swap_rules());
  // The first model is run again to look at the surviving node, which the rule cases above do not
  // show.
  IRGraph ir(after.build());
  run_fuse_swap(ir);
  for (const auto& n : ir.node())
    if (n.op_type() == "Reshape") {
      // The remaining Reshape stands last and has to write y, because that name is an output of
      // the graph.
      EXPECT_EQ(n.output(0), "y");
      // The target is the one of D, the later Reshape. The shape [1, 4, 36] of C has no reader
      // left.
      EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{4, 36}));
    }
}

// The first Reshape has to cross five operators one after another, so one pass over a pair is not
// enough. The tables must keep running until nothing more fires.
TEST(SwapReshape, FiveElementwiseOpsReachAFixedPointWithTheReshapesMerged) {
  ModelBuilder b;
  b.input("x", Ints{1, 4, 6, 6}).init("s0", i64({1, 4, 36})).init("s1", i64({1, 4, 6, 6}));
  b.node("Reshape", {"x", "s0"}, {"t0"}, "r0");
  const char* ops[] = {"Add", "Mul", "Sub", "Div", "Add"};
  // Operator k reads t<k> and writes t<k+1>, so the chain runs from t0 to t5. The constants start
  // at 1.0 + k, which gives the Div at k = 3 the divisors 4.0, 4.25, 4.5 and 4.75 and keeps it
  // away from zero.
  for (int k = 0; k < 5; ++k) {
    const std::string c = "c" + std::to_string(k);
    b.init(c, f32({4, 1}, 1.0 + k));
    b.node(ops[k], {"t" + std::to_string(k), c}, {"t" + std::to_string(k + 1)}, std::string("op") + std::to_string(k));
  }
  b.node("Reshape", {"t5", "s1"}, {"y"}, "r1").output("y");
  // The case lists the rows by operator and gives no exact sequence of firings. Add occurs twice
  // in the chain but once in the list.
  run_rule_cases(
      std::vector<RuleCase>{{.name = "chain",
                             .model = b.build(),
                             .rows = {"swap_reshape_add", "swap_reshape_mul", "swap_reshape_sub", "swap_reshape_div"},
                             .op_counts = {{"Reshape", 1}}}},
      rules::swap_rules());
  IRGraph ir(b.build());
  run_fuse_swap(ir);
  // The five operators keep their order and the one Reshape left ends up behind them. It now goes
  // from [1, 4, 6, 6] to the same shape, and these tables leave it in the graph.
  EXPECT_EQ(op_types(ir), (std::vector<std::string>{"Add", "Mul", "Sub", "Div", "Add", "Reshape"}));
}

// ---- the engine with handlers of the test's own -----------------------------------------

MatchedNodes pair_nodes(const IRGraph& ir) {
  // The list holds pointers into the graph, so the graph has to outlive it and keep its nodes in
  // place. It must contain both an rs and an op node, because two entries are read below.
  MatchedNodes m;
  for (const auto& n : ir.node())
    if (n.name() == "rs" || n.name() == "op") m.push_back(&n);
  // The nodes are collected in graph order, while the engine expects the producer first. If op was
  // found first but the Reshape does not read its output, the Reshape is the one in front, and the
  // two are exchanged. In a true order-1 pair the names match and nothing moves.
  if (m[0]->name() == "op" && m[1]->op_type() == "Reshape" && m[0]->output(0) != m[1]->input(0)) std::swap(m[0], m[1]);
  return m;
}

// swap_reshape_with is called directly with a handler from the test, so the engine's treatment of
// handler results is checked apart from the real handlers.
TEST(SwapReshape, ARefusingHandlerDeclinesWithItsReason) {
  IRGraph ir(pair_model({.op = "Add", .x = {1, 4, 6, 6}, .target = {1, 4, 36}, .consts = {{"c", f32({4, 1})}}}));
  QuantTab tab;
  // The handler edits the copy and fills the map, then refuses: the result holds no patch.
  const rules::SwapHandler refusing = [](rules::Patch&, onnx::NodeProto& op, const rules::SwapFrame&,
                                         rules::ConstsNew& consts_new) {
    // The op is passed by non-const reference, so a handler edits it before it is known whether
    // the swap will happen. That is why it must be working on a copy.
    op.add_attribute()->set_name("touched");
    consts_new.insert_or_assign("c", f32({1}));
    return rules::swap_refused("its axes are computed, so they cannot be renumbered");
  };
  const RuleResult r = rules::swap_reshape_with(ir, pair_nodes(ir), rule_context(ir, tab), refusing);
  // A decline is checked before the reason is read. The expected text puts op type and node name
  // in front of the handler's own words, so a handler gives only the cause.
  EXPECT_FALSE(r.fired());
  // The decline names the node and gives the handler's reason.
  EXPECT_EQ(r.reason(),
            "the Add 'op' cannot take the Reshape across: its axes are computed, so they cannot be renumbered");
  // A refusal without a reason is a fault of the handler, not a decline.
  const rules::SwapHandler mute = [](rules::Patch&, onnx::NodeProto&, const rules::SwapFrame&, rules::ConstsNew&) {
    return rules::swap_refused("");
  };
  // An empty reason would produce a decline that explains nothing, so the engine raises an error
  // and does not return a result.
  EXPECT_THROW(rules::swap_reshape_with(ir, pair_nodes(ir), rule_context(ir, tab), mute), ValueError);
}

TEST(SwapReshape, ReshapeSecondNeedsAMiddleShape) {
  // In order 1 the Reshape moves in front of the operator and then writes the tensor between the
  // two. Only the handler can tell the shape of that tensor, for it may differ from both known
  // ones, as with a halving uxGlu.
  IRGraph ir(pair_model({.op = "Relu", .order = 1, .x = {1, 4, 36}, .target = {1, 4, 6, 6}}));
  QuantTab tab;
  const rules::SwapHandler no_shape = [](rules::Patch&, onnx::NodeProto&, const rules::SwapFrame&, rules::ConstsNew&) {
    // The handler claims success but leaves the shape empty, which the engine has to report as an
    // error and not as a decline.
    return rules::SwapShape{.ok = true, .m_shape = {}};
  };
  EXPECT_EQ(
      test_common::error_of([&] { rules::swap_reshape_with(ir, pair_nodes(ir), rule_context(ir, tab), no_shape); }),
      "Need return valid m_shape on swap reshape Relu and Reshape!");
}

// _p_swap_reshape is called directly on each pair. The engine may move a Reshape either way, so
// one rule must allow exactly one direction for a given mark, or two rows would swap the same pair
// back and forth.
TEST(SwapReshape, DirectionDecision) {
  // [Reshape, Relu] and [Relu, Reshape] with the Reshape listed or not, plain or bypass.
  struct Case {
    std::string name;
    int order;
    Shape x, target;
    bool listed;
    bool fires;
  };
  // A plain Reshape here regroups, from [1, 4, 36] to [2, 2, 36], and a bypass one only drops a
  // size-1 axis, to [4, 36]. The expected result follows the mark in both kinds: a listed Reshape
  // moves up and an unlisted one moves down.
  const std::vector<Case> cases = {
      {"unlisted Reshape moves down", 0, {1, 4, 36}, {2, 2, 36}, false, true},
      {"listed Reshape does not move down", 0, {1, 4, 36}, {2, 2, 36}, true, false},
      {"listed Reshape moves up", 1, {1, 4, 36}, {2, 2, 36}, true, true},
      {"unlisted Reshape does not move up", 1, {1, 4, 36}, {2, 2, 36}, false, false},
      {"bypass Reshape against its mark", 0, {1, 4, 36}, {4, 36}, true, false},
      {"bypass Reshape with its mark", 1, {1, 4, 36}, {4, 36}, true, true},
      {"unlisted bypass Reshape moves down", 0, {1, 4, 36}, {4, 36}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(pair_model({.op = "Tanh", .order = c.order, .x = c.x, .target = c.target}));
    // An order-1 model has a fan-out that marks the Reshape by itself. The list is emptied first
    // so that the case's own flag alone decides whether rs is listed.
    ir.node_swap_up.clear();
    if (c.listed) ir.node_swap_up.push_back("rs");
    QuantTab tab;
    const RuleResult r = rules::_p_swap_reshape(ir, pair_nodes(ir), rule_context(ir, tab));
    EXPECT_EQ(r.fired(), c.fires);
    if (c.fires) {
      // The patch has to bring both nodes anew. The assertion also guards the access to the first
      // one below.
      ASSERT_EQ(r.patch().added().size(), 2u);
      // The added nodes come in their new order. A Reshape that was first is now second, so the
      // Tanh leads in order 0 and the Reshape leads in order 1.
      EXPECT_EQ(r.patch().added()[0].op_type(), c.order == 0 ? "Tanh" : "Reshape");
    }
  }
}

// ---- the tables -----------------------------------------------------------------------------

TEST(SwapTables, ReshapeFamilyAndSwapOps) {
  const RuleTableView rows = rules::swap_rules().fuse;
  // The checks below index up to row 121, so the test stops here if the table is shorter.
  ASSERT_GE(rows.size(), 122u);
  // Each partner's two orders side by side, the Reshape (rows 1-58) or the Transpose (rows
  // 59-120) first, keys spelling the order; then Expand with Cast.
  for (size_t k = 0; k + 1 < 120; k += 2) {
    SCOPED_TRACE(rows[k].key);
    const std::string layout = k < 58 ? "Reshape" : "Transpose";
    const std::string word = k < 58 ? "reshape" : "transpose";
    ASSERT_EQ(rows[k].ops.size(), 2u);
    EXPECT_EQ(rows[k].ops[0], layout);
    EXPECT_EQ(rows[k + 1].ops, (std::vector<std::string>{rows[k].ops[1], layout}));
    ASSERT_TRUE(rows[k].key.starts_with("swap_" + word + "_"));
    // The prefix "swap_" has five characters and the second underscore adds one, hence the 6. For
    // swap_reshape_relu the cut is at 6 + 7 = 13, which leaves "relu", and the row after it must
    // be swap_relu_reshape. The assertion before makes sure that the prefix is there to cut.
    EXPECT_EQ(rows[k + 1].key, "swap_" + rows[k].key.substr(6 + word.size()) + "_" + word);
    using Fn = RuleResult (*)(const IRGraph&, const MatchedNodes&, const RuleContext&);
    const Fn want = k < 58 ? rules::_p_swap_reshape : rules::_p_swap_transpose;
    for (size_t j : {k, k + 1}) {
      // target returns null when the stored callable has another type than a plain function of
      // this signature. The pointer is therefore tested before it is compared.
      const Fn* got = rows[j].proc.fn().target<Fn>();
      EXPECT_TRUE(got && *got == want) << rows[j].key;
    }
  }
  // These fixed positions catch a shift of the table that the loop cannot see, since the loop
  // accepts any partner as long as its two rows agree. Row 58 is the first of the Transpose rows
  // and row 119 the last.
  EXPECT_EQ(rows[58].key, "swap_transpose_slice");
  EXPECT_EQ(rows[102].key, "swap_transpose_uxglu");
  EXPECT_EQ(rows[119].key, "swap_norm_transpose");
  EXPECT_EQ(rows[120].key, "swap_expand_cast");
  EXPECT_EQ(rows[120].ops, (std::vector<std::string>{"Expand", "Cast"}));
  EXPECT_EQ(rows[121].key, "swap_cast_expand");
  EXPECT_EQ(rows[121].ops, (std::vector<std::string>{"Cast", "Expand"}));
  EXPECT_TRUE(rules::swap_rules().convert.empty());
  std::vector<std::string> keys;
  for (const RuleRow& r : rows) {
    check_rule_row(r);
    keys.push_back(r.key);
  }
  std::sort(keys.begin(), keys.end());
  // Keys have to be unique, because a row is looked up by its key and the first match wins in
  // swap_row. Sorting brings equal keys next to each other, where adjacent_find sees them.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

  // The list the swap rules derive from their table: the op types of the Reshape (and, once
  // present, Transpose) pairs in table order, Conv and uxMatMul left out.
  std::vector<std::string_view> derived;
  // The loop rebuilds the list from the rows, so a partner added to the table without a matching
  // entry in SWAP_OPS makes the comparison fail.
  for (const RuleRow& r : rows) {
    if (r.ops.size() != 2) continue;
    // The excluded keys contain "reshape" but do not belong to the family of one Reshape and one
    // partner. Without the exclusion their operators would enter the derived list.
    const bool reshape_pair = r.key.find("reshape") != std::string::npos && r.key != "swap_reshape_transpose_v2" &&
                              r.key != "swap_transpose_reshape" && r.key != "swap_reshape_scatternd";
    // A key that counts as a Reshape pair is not counted again here, and the two keys that name
    // both layouts belong to neither group.
    const bool transpose_pair = r.key.find("transpose") != std::string::npos && !reshape_pair &&
                                r.key != "swap_reshape_transpose_v2" && r.key != "swap_transpose_reshape";
    if (!reshape_pair && !transpose_pair) continue;
    // An operator is added at its first appearance and skipped later, since each partner stands in
    // at least two rows. Reshape and Transpose themselves are operators of these rows and are
    // added as well.
    for (const std::string& op : r.ops)
      if (op != "Conv" && op != "uxMatMul" && std::find(derived.begin(), derived.end(), op) == derived.end())
        derived.push_back(op);
  }
  const std::vector<std::string_view> swap_ops(std::begin(SWAP_OPS), std::end(SWAP_OPS));
  ASSERT_EQ(swap_ops.size(), 31u);
  // The vectors are compared element by element, so the order of SWAP_OPS has to match the table
  // and not only its contents.
  EXPECT_EQ(derived, swap_ops);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

using namespace test;

// The reference points into the graph, so it is valid only as long as the graph keeps that node. A
// caller that lets a handler change the node has to take a copy first.
const onnx::NodeProto& op_node(const IRGraph& ir) {
  for (const auto& n : ir.node())
    if (n.name() == "op") return n;
  throw std::runtime_error("no op node");
}

// The recorded shape of the first output of node `name`.
Shape known(const IRGraph& ir, const std::string& name) {
  // The shape is read from what the graph has recorded for the node's first output, so it must be
  // known there before this is called.
  for (const auto& n : ir.node())
    if (n.name() == name) return int_dims(*ir.get_shape(n.output(0)), n.output(0));
  throw std::runtime_error("no node " + name);
}

// The handlers on their own, on the shapes the engine would hand them (some of these pairs
// the engine refuses for their ranks before asking).
TEST(SwapHandlers, PointwiseConstants) {
  // The operator works on m now and would work on i after the swap, with o as its present output
  // shape and c as the shape of its constant. When c_new is empty the handler must leave the map
  // empty, either because it refuses or because the old constant still fits.
  struct Case {
    Shape i, m, o, c;
    bool ok;
    std::optional<Shape> c_new;  // none: no entry
    std::vector<float> values = {};
  };
  // The value lists show the repetition. [1, 3, 1, 4] on [1, 3, 4, 4] becomes [1, 3, 16], where
  // the four values of a channel appear four times in a row. [3, 1, 1] on [1, 3, 4, 16] becomes
  // [1, 12, 1], where each value appears four times before the next. [1, 4] already fits [6, 4],
  // so no entry is made.
  const std::vector<Case> cases = {
      {{1, 64, 32, 32}, {1, 64, 1024}, {1, 64, 1024}, {64, 1}, true, Shape{1, 64, 1, 1}},
      {{1, 8, 16}, {1, 128}, {1, 128}, {1, 128}, true, Shape{1, 8, 16}},
      {{1, 3, 16}, {1, 3, 4, 4}, {1, 3, 4, 4}, {1, 3, 1, 4}, true, Shape{1, 3, 16}, {0, 1, 2,  3,  0, 1, 2,  3,
                                                                                     0, 1, 2,  3,  0, 1, 2,  3,
                                                                                     4, 5, 6,  7,  4, 5, 6,  7,
                                                                                     4, 5, 6,  7,  4, 5, 6,  7,
                                                                                     8, 9, 10, 11, 8, 9, 10, 11,
                                                                                     8, 9, 10, 11, 8, 9, 10, 11}},
      {{1, 12, 16},
       {1, 3, 4, 16},
       {1, 3, 4, 16},
       {3, 1, 1},
       true,
       Shape{1, 12, 1},
       {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}},
      {{6, 4}, {2, 3, 4}, {2, 3, 4}, {1, 4}, true, std::nullopt},
      {{1, 3, 4}, {1, 12}, {1, 12}, {}, true, std::nullopt},
      {{2, 6}, {12}, {12}, {1}, true, Shape{1, 1}},
      {{1, 1048576}, {1, 1024, 1024}, {1, 1024, 1024}, {1, 1, 1024}, false, std::nullopt},
      {{1, 64}, {1, 64, 1}, {1, 64, 8}, {1, 64, 8}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.c));
    ModelBuilder b;
    // The small Mul model exists to give the handler a node and a constant named c. The shapes i
    // and o are passed as arguments and appear nowhere in the graph.
    b.input("x", c.m).init("c", iota(c.c)).node("Mul", {"x", "c"}, {"y"}, "op").output("y");
    IRGraph ir(b.build());
    rules::ConstsNew consts_new;
    const rules::SwapShape r = rules::_swap_reshape_pointwise(ir, op_node(ir), c.i, c.m, c.o, consts_new);
    EXPECT_EQ(r.ok, c.ok);
    // For an operator that keeps shapes the new middle shape is simply i. It is compared on
    // success only.
    if (c.ok) {
      EXPECT_EQ(r.m_shape, c.i);
    }
    // A refusal must leave no constant behind, and a scalar or a still fitting constant needs
    // none. The assertion also protects the lookup of "c" below.
    ASSERT_EQ(consts_new.size(), c.c_new ? 1u : 0u);
    if (!c.c_new) continue;
    EXPECT_EQ(consts_new.at("c").shape(), *c.c_new);
    if (!c.values.empty()) {
      EXPECT_EQ(consts_new.at("c").to_vector<float>(), c.values);
    }
  }
}

TEST(SwapHandlers, ShapeOnlyHandlers) {
  using rules::_swap_reshape_bn;
  using rules::_swap_reshape_norm;
  struct Case {
    const char* handler;
    Shape i, m;
    bool ok;
  };
  // The norm cases pass where both shapes have four dimensions and agree in batch and channels.
  // The bn rows are not symmetric: [1, 64, 1024] with [1, 64, 1, 1024] passes, and the same two
  // shapes exchanged are refused. [64] has no channel axis at all.
  const std::vector<Case> cases = {
      {"bn", {1, 64, 1024}, {1, 64, 32, 32}, true},
      {"bn", {2, 64, 8, 8}, {2, 64, 64}, true},
      {"bn", {1, 64, 1024}, {1, 64, 1, 1024}, true},
      {"bn", {1, 64, 1, 1024}, {1, 64, 1024}, false},
      {"bn", {2, 64}, {2, 64, 1}, false},
      {"bn", {1, 64, 16}, {1, 8, 8, 16}, false},
      {"bn", {1, 64, 32, 32}, {64, 1024}, false},
      {"bn", {64}, {64}, false},
      {"norm", {1, 64, 32, 32}, {1, 64, 1024, 1}, true},
      {"norm", {2, 64, 8, 16}, {2, 64, 16, 8}, true},
      {"norm", {1, 64, 32, 32}, {1, 64, 1024}, false},
      {"norm", {1, 32, 64, 32}, {1, 64, 32, 32}, false},
  };
  // A uxNorm of its data alone: no scale or bias to lay out.
  IRGraph ir(ModelBuilder(17).input("x", Ints{1, 4}).node("Relu", {"x"}, {"y"}).output("y").build());
  // The node is built by hand and is not part of the graph. It has one input, so the handler finds
  // neither scale nor bias to check and decides by the shapes.
  onnx::NodeProto norm;
  norm.set_op_type("uxNorm");
  norm.add_input("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.i) + " " + ::testing::PrintToString(c.m));
    const rules::SwapShape r =
        std::string_view(c.handler) == "bn" ? _swap_reshape_bn(c.i, c.m) : _swap_reshape_norm(ir, norm, c.i, c.m);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.m_shape, c.i);
    }
  }
}

TEST(SwapHandlers, GluAxisAndMiddleShape) {
  struct Case {
    int rs_idx;
    Shape i, m;
    int64_t axis;
    bool ok;
    Shape m_new;
    int64_t axis_after;
  };
  // The second number of a case group is the middle shape after the swap. With the Reshape first
  // it is the halved i, so [6, 10] gives [3, 10]. With the Reshape second it is i with the axis
  // doubled, so [16, 3] gives [16, 6] and axis 2 becomes 1. A refusal gives no shape and leaves
  // the axis as it was.
  const std::vector<Case> cases = {
      {0, {6, 10}, {2, 3, 10}, 0, true, {3, 10}, 0},  {0, {1, 16, 4, 8}, {1, 16, 32, 1}, 1, true, {1, 8, 4, 8}, 1},
      {1, {16, 3}, {2, 8, 3}, 2, true, {16, 6}, 1},   {0, {6, 10}, {2, 3, 10}, 1, false, {}, 1},
      {0, {3, 2, 10}, {2, 3, 10}, 0, false, {}, 0},   {0, {2, 3, 20}, {6, 4, 5}, 1, false, {}, 1},
      {0, {1, 8, 4, 4}, {1, 8, 16}, 1, false, {}, 1},
  };
  ModelBuilder b;
  b.input("x", Ints{2}).node("Relu", {"x"}, {"y"}, "r").output("y");
  IRGraph ir(b.build());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.i) + " " + ::testing::PrintToString(c.m));
    // The node is made anew for each case because the handler writes the new axis into it.
    onnx::NodeProto op = make_node("uxGlu", {"a"}, {"b"}, "glu", {attr("axis", c.axis)});
    const rules::SwapShape r = rules::_swap_reshape_glu(ir, op, c.rs_idx, c.i, c.m);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.m_shape, c.m_new);
    EXPECT_EQ(ir.get_attr_int(op, "axis"), c.axis_after);
  }
}

TEST(SwapHandlers, TypeConversions) {
  ModelBuilder b;
  b.input("x", Ints{2}).node("Relu", {"x"}, {"y"}, "r").output("y");
  IRGraph ir(b.build());
  struct Case {
    const char* from;
    const char* to;
    int rs_idx;
    Shape i, m;
    bool ok;
    const char* why = "";  // held by the refusal's reason
  };
  // rs_idx says whether the Reshape stands first (0) or second (1). Standing first it leaves the
  // cast's input type for its output type, standing second the reverse. float32 to int8 therefore
  // passes with 0 and fails with 1. int8 to int16 still passes, while int8 to int32 is refused.
  const std::vector<Case> cases = {
      {"float32", "int8", 0, {1, 8, 4, 4}, {1, 4, 8, 4}, true},
      {"int8", "float32", 0, {1, 8, 4, 4}, {1, 4, 8, 4}, false, "from its int8 data onto float32 data"},
      {"float32", "int8", 1, {1, 8, 4, 4}, {1, 4, 8, 4}, false, "from its int8 data onto float32 data"},
      {"int8", "float32", 1, {1, 8, 4, 4}, {1, 4, 8, 4}, true},
      {"float32", "int8", 0, {1, 8, 4, 4}, {1, 128}, false, "between [1, 128] and [1, 8, 4, 4] is not between 4-D"},
      {"int8", "int16", 0, {1, 8, 4, 4}, {1, 4, 8, 4}, true},
      {"int8", "int32", 0, {1, 8, 4, 4}, {1, 4, 8, 4}, false, "from its int8 data onto int32 data"},
      {"float16", "float32", 1, {1, 8, 4, 4}, {1, 4, 8, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " order " + std::to_string(c.rs_idx));
    const onnx::NodeProto op =
        make_node("uxDtypeCast", {"a"}, {"b"}, "cast", {attr("i_dtype", c.from), attr("o_dtype", c.to)});
    const rules::SwapShape r = rules::_swap_reshape_uxdtypecast(ir, op, c.rs_idx, c.i, c.m);
    EXPECT_EQ(r.ok, c.ok);
    // For accepted cases the expected text is empty, and an empty string is found in any reason,
    // so this line checks refusals only. The next one demands a reason exactly when the swap is
    // refused.
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    EXPECT_EQ(r.why.empty(), c.ok) << r.why;
  }
  // Without the two type attributes the handler cannot compare the sides, so it has to refuse
  // instead of assuming a type.
  const onnx::NodeProto untyped = make_node("uxDtypeCast", {"a"}, {"b"}, "cast");
  const rules::SwapShape r = rules::_swap_reshape_uxdtypecast(ir, untyped, 0, {1, 8, 4, 4}, {1, 4, 8, 4});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why, "it gives no i_dtype or o_dtype, so the element types on the two sides are not known");
}

// A Conv is no swap op, so no mark reaches a Reshape behind it: [Conv, Reshape] is asked of
// the handler alone here.
TEST(SwapHandlers, ConvMiddleShape) {
  struct Case {
    int rs_idx;
    Shape i, m, w;
    int64_t group;
    bool ok;
    Shape m_new;
  };
  // With the Reshape first, the middle tensor is the Conv's output on i, so 32 filters turn [2,
  // 64, 8, 8] into [2, 32, 8, 8]. With it second, the middle tensor is the Conv's input, whose
  // channels are the weight's second dimension times the group: 32 * 2 = 64 in the third case.
  const std::vector<Case> cases = {
      {0, {2, 64, 8, 8}, {2, 64, 4, 16}, {32, 64, 1, 1}, 1, true, {2, 32, 8, 8}},
      {1, {2, 32, 4, 16}, {2, 32, 8, 8}, {32, 64, 1, 1}, 1, true, {2, 64, 4, 16}},
      {1, {2, 32, 4, 16}, {2, 32, 8, 8}, {32, 32, 1, 1}, 2, true, {2, 64, 4, 16}},
      {0, {2, 64, 8, 8}, {2, 32, 16, 8}, {32, 64, 1, 1}, 1, false, {}},
      {0, {2, 64, 8, 8}, {2, 64, 64}, {32, 64, 1, 1}, 1, false, {}},
      {0, {4, 64, 8, 8}, {2, 64, 16, 8}, {32, 64, 1, 1}, 1, false, {}},
      {0, {2, 64, 8, 8}, {2, 64, 4, 16}, {32, 64, 3, 3}, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.i) + " " + ::testing::PrintToString(c.w));
    ModelBuilder b;
    // A Conv weight holds the input channels of one group, so the data needs that number times the
    // group count for the model to be valid.
    b.input("x", Ints{1, c.w[1] * c.group, 4, 4})
        .init("w", iota(c.w))
        .node("Conv", {"x", "w"}, {"y"}, "op", {attr("group", c.group)})
        .output("y");
    IRGraph ir(b.build());
    const rules::SwapShape r = rules::_swap_reshape_conv(ir, op_node(ir), c.rs_idx, c.i, c.m);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.m_shape, c.m_new);
  }
}

TEST(SwapHandlers, GatherWorkedExamples) {
  struct Case {
    int order;
    Shape x, target;
    Ints idx;
    int64_t axis;
    Shape m_new;
    Ints idx_new;
    int64_t axis_new;
  };
  // In the fourth case two rows of 5 are merged per batch entry, so the indices 4 and 0 are
  // repeated with an offset of 5 for each of the six batches, up to 29 and 25. In the fifth case
  // the gathered axis has size 1 and a block of 3 behind it, so index 0, given three times,
  // becomes 0, 1, 2 three times.
  const std::vector<Case> cases = {
      {0, {6, 5, 7}, {2, 3, 5, 7}, {4, 0, 2, 2}, 2, {6, 4, 7}, {4, 0, 2, 2}, 1},
      {1, {6, 5, 7}, {2, 3, 4, 7}, {4, 0, 2, 2}, 1, {2, 3, 5, 7}, {4, 0, 2, 2}, 2},
      {0, {6, 35}, {6, 5, 7}, {3, 1}, 1, {6, 14}, {21, 22, 23, 24, 25, 26, 27, 7, 8, 9, 10, 11, 12, 13}, 1},
      {1, {6, 5, 7}, {12, 7}, {4, 0}, 1, {30, 7}, {4, 0, 9, 5, 14, 10, 19, 15, 24, 20, 29, 25}, 0},
      {0, {2, 3}, {2, 1, 3}, {0, 0, 0}, 1, {2, 9}, {0, 1, 2, 0, 1, 2, 0, 1, 2}, 1},
      {0, {6, 35, 1}, {6, 5, 7}, {3, 1}, 1, {6, 14, 1}, {21, 22, 23, 24, 25, 26, 27, 7, 8, 9, 10, 11, 12, 13}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.x) + " " + ::testing::PrintToString(c.target));
    IRGraph ir(pair_model({.op = "Gather",
                           .order = c.order,
                           .x = c.x,
                           .target = c.target,
                           .consts = {{"idx", Array::from_vector(c.idx)}},
                           .attrs = {attr("axis", c.axis)}}));
    const Shape g_out = known(ir, "op");
    // mid is the tensor between the two nodes: the Reshape's target if it stands first, the
    // Gather's output if it stands second.
    const Shape mid = c.order == 0 ? c.target : g_out;
    // i is the shape on the far side of the Reshape, its input in order 0 and its output in order
    // 1. The remaining shape, on the Gather's far side, is o.
    const Shape i = c.order == 0 ? c.x : c.target;
    const Shape o = c.order == 0 ? g_out : c.x;
    // The handler writes the new axis into the node, so it gets a copy and the graph stays as it
    // was.
    onnx::NodeProto op = op_node(ir);
    rules::ConstsNew consts_new;
    const rules::SwapShape r = rules::_swap_reshape_gather(ir, op, c.order, i, mid, o, consts_new);
    // The map has an entry for "idx" only after a successful rewrite, so the test must stop here
    // before the lookup below.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.m_shape, c.m_new);
    EXPECT_EQ(consts_new.at("idx").to_vector<int64_t>(), c.idx_new);
    EXPECT_EQ(ir.get_attr_int(op, "axis"), c.axis_new);
  }
}

}  // namespace
}  // namespace vexa
