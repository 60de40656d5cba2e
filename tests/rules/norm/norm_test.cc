// The uxNorm builder, and LayerNormalization and InstanceNormalization turned into uxNorm.
#include <algorithm>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// Arrays are float32 throughout; the half-precision cases come from passing a finished model
// through as_float16.
Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }

// One call of the builder and what it must produce. i_shape, axes, dynamic and scale_before go in,
// the rest is expected. For [2, 8, 4, 4] over axes 1, 2, 3: perm {1, 2, 3, 0} gives tp_shape [8,
// 4, 4, 2], the normalised axes merge into 8 * 4 * 4 = 128 for shape4 [1, 128, 1, 2], and after
// the norm a Reshape to tp_shape and inv_perm {3, 0, 1, 2} bring back [2, 8, 4, 4].
struct BuilderCase {
  Ints i_shape, axes;
  bool dynamic;
  // Compared just where the chain has the matching node: perm and inv_perm need a Transpose,
  // shape4 and tp_shape a Reshape. In rows without them the values document the layout but are not
  // tested.
  Ints perm, shape4, tp_shape, inv_perm;
  Names ops;
  // Shapes of the constant scale before and after the builder lays it out like the data. A scale
  // over normalised axes ends up on axis 1, {8, 4, 4} becoming {1, 128, 1, 1}; one that varies
  // over a kept axis moves with that axis, {3, 1, 1} for axes 2 and 3 becoming {1, 1, 1, 3}.
  Shape scale_before, scale_after;
};

// Calls the builder directly on a patch, without a rule around it, and checks the added nodes in
// order, their attributes, the Reshape targets and the new shape of the scale.
TEST(UxNormBuilder, WorkedTable) {
  // The longest chain. Steps that would change nothing are left out: [1, 64, 1, 50] over axis 1
  // needs the uxNorm alone, and [2, 1, 7, 16] over axis 3 is already [2, 16, 1, 7] once
  // transposed, so it has no Reshape.
  const Names all = {"Transpose", "Reshape", "uxNorm", "Reshape", "Transpose"};
  // The second and third rows differ only in the dynamic flag: the static input moves its batch of
  // 2 to the last axis, while the dynamic one keeps it in front as [2, 128, 1, 1] and so needs no
  // Transpose. In the last row axes 0 and 2 merge into 2 * 8 = 16, so the 8 scale values are
  // repeated for both entries of axis 0.
  const BuilderCase cases[] = {
      {{1, 64, 1, 50},
       {1},
       false,
       {0, 1, 2, 3},
       {1, 64, 1, 50},
       {1, 64, 1, 50},
       {0, 1, 2, 3},
       {"uxNorm"},
       {64, 1, 1},
       {1, 64, 1, 1}},
      {{2, 8, 4, 4},
       {1, 2, 3},
       false,
       {1, 2, 3, 0},
       {1, 128, 1, 2},
       {8, 4, 4, 2},
       {3, 0, 1, 2},
       all,
       {8, 4, 4},
       {1, 128, 1, 1}},
      {{2, 8, 4, 4},
       {1, 2, 3},
       true,
       {0, 1, 2, 3},
       {2, 128, 1, 1},
       {2, 8, 4, 4},
       {0, 1, 2, 3},
       {"Reshape", "uxNorm", "Reshape"},
       {8, 4, 4},
       {1, 128, 1, 1}},
      {{1, 197, 768}, {2}, false, {0, 2, 1}, {1, 768, 1, 197}, {1, 768, 197}, {0, 2, 1}, all, {768}, {1, 768, 1, 1}},
      {{2, 3, 5, 5},
       {2, 3},
       false,
       {0, 2, 3, 1},
       {2, 25, 1, 3},
       {2, 5, 5, 3},
       {0, 3, 1, 2},
       all,
       {3, 1, 1},
       {1, 1, 1, 3}},
      {{2, 1, 7, 16},
       {3},
       false,
       {0, 3, 1, 2},
       {2, 16, 1, 7},
       {2, 16, 1, 7},
       {0, 2, 3, 1},
       {"Transpose", "uxNorm", "Transpose"},
       {16},
       {1, 16, 1, 1}},
      {{4, 16},
       {0, 1},
       false,
       {0, 1},
       {1, 64, 1, 1},
       {4, 16},
       {0, 1},
       {"Reshape", "uxNorm", "Reshape"},
       {4, 16},
       {1, 64, 1, 1}},
      {{1, 6}, {1}, false, {1, 0}, {1, 6, 1, 1}, {6, 1}, {1, 0}, all, {6}, {1, 6, 1, 1}},
      // Axis 0 normalised: the layout leads with 1, the scale filled out over axis 0.
      {{2, 5, 8}, {0, 2}, false, {0, 2, 1}, {1, 16, 1, 5}, {2, 8, 5}, {0, 2, 1}, all, {8}, {1, 16, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.i_shape) + " over " + ::testing::PrintToString(c.axes));
    ModelBuilder b(17);
    // The starting graph holds no norm. It just gives x and s a reader each, and the nodes under
    // test exist in the patch alone.
    b.input("x", c.i_shape).init("s", rand_f(c.scale_before, 1)).node("Neg", {"x"}, {"y"}, "neg").output("y");
    b.node("Neg", {"s"}, {"z"}, "reads_s").output("z");
    IRGraph ir(b.build());
    // An entry for x, even with empty shape sets, is what marks it as dynamic here; the i_shape
    // handed to the builder stays the same.
    if (c.dynamic) ir.dynamic_shapes.emplace().insert_or_assign("x", ShapeSets{});
    rules::Patch p(ir);
    // The result is a reason for refusing, so nullopt means the nodes were added. This has to be
    // an ASSERT, since nodes.back() below is undefined on an empty list.
    ASSERT_EQ(rules::_make_tp_rs_uxnorm(p, "ln", "x", "out", c.i_shape, c.axes, 1e-5, {"s"}, "layer"), std::nullopt);
    const auto& nodes = p.added();
    Names ops;
    for (const auto& n : nodes) ops.push_back(n.op_type());
    EXPECT_EQ(ops, c.ops);
    // Whichever node ends the chain must write the name the caller asked for, because that is
    // where the readers of the replaced output connect.
    EXPECT_EQ(nodes.back().output(0), "out");
    // Looked up through the patch under the name passed in, which must now give the constant in
    // its new layout.
    EXPECT_EQ(p.get_const("s")->shape(), c.scale_after);
    for (const auto& n : nodes) {
      if (n.op_type() == "uxNorm") {
        EXPECT_EQ(n.name(), "ln");
        // Holds for each row whatever axes went in, because the layout gathers the normalised axes
        // into axis 1.
        EXPECT_EQ(ir.get_attr_ints(n, "axes"), Ints{1});
        EXPECT_EQ(ir.get_attr_str(n, "mode"), "layer");
        EXPECT_TRUE(is_none(ir.get_attr(n, "q_xu", false)));  // "lite": no quantisation names
      }
    }
    // Transposes come as a pair around the chain, so if there is a first one, the last node must
    // be its inverse.
    const auto first_tp = std::find_if(nodes.begin(), nodes.end(), [](auto& n) { return n.op_type() == "Transpose"; });
    if (first_tp != nodes.end()) {
      EXPECT_EQ(ir.get_attr_ints(*first_tp, "perm"), c.perm);
      EXPECT_EQ(ir.get_attr_ints(nodes.back(), "perm"), c.inv_perm);
    }
    // A Reshape takes its target from its second input, here a constant. The first target is the
    // 4-D layout for the uxNorm, the last one the shape from before that Reshape.
    std::vector<Ints> targets;
    for (const auto& n : nodes)
      if (n.op_type() == "Reshape") targets.push_back(p.get_const(n.input(1))->to_vector<int64_t>());
    if (!targets.empty()) {
      EXPECT_EQ(targets.front(), c.shape4);
      EXPECT_EQ(targets.back(), c.tp_shape);
    }
  }
}

// The builder adds nothing for constants that widen the data and axes it cannot lay out.
TEST(UxNormBuilder, Refusals) {
  // Each row breaks one precondition on data of shape [2, 5, 8]. The scale {1, 1, 1, 8} has few
  // enough elements but would raise the result to rank 4, and in {3, 1, 8} the leading 3 does not
  // fit the 2 of the data.
  const struct {
    const char* name;
    Ints axes;
    Shape scale;
    // A part of the expected message, not the whole text.
    const char* reason;
  } cases[] = {
      {"a scale above the data's rank", {2}, {1, 1, 1, 8}, "has a rank above 3"},
      {"a scale that widens an axis", {2}, {3, 1, 8}, "does not broadcast to the shape"},
      {"an axis twice", {2, 2}, {8}, "not distinct axes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(ModelBuilder(17)
                   .input("x", Ints{2, 5, 8})
                   .init("s", rand_f(c.scale, 1))
                   .node("Neg", {"x"}, {"y"}, "neg")
                   .output("y")
                   .node("Neg", {"s"}, {"z"}, "reads_s")
                   .output("z")
                   .build());
    rules::Patch p(ir);
    const auto no = rules::_make_tp_rs_uxnorm(p, "ln", "x", "out", {2, 5, 8}, c.axes, 1e-5, {"s"}, "layer");
    // ASSERT, because the message is dereferenced right after.
    ASSERT_TRUE(no);
    EXPECT_NE(no->find(c.reason), std::string::npos) << *no;
    // A refusal must come before anything is added, so that a caller can give up without having
    // half a chain to undo.
    EXPECT_TRUE(p.added().empty());
  }
}

// The flag passed to the builder depends on the target alone, so both t3 rows pass the same one.
// That the rms row still gets no names shows that the builder looks at the mode as well.
TEST(UxNormBuilder, QuantisationNamesOnT3InLayerMode) {
  for (const auto& [target, mode, named] :
       {std::tuple{"t3", "layer", true}, std::tuple{"t3", "rms", false}, std::tuple{"lite", "layer", false}}) {
    SCOPED_TRACE(std::string(target) + " " + mode);
    IRGraphOptions o;
    o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(target));
    // The options go in with the model, since the call below reads the target back from the graph.
    IRGraph ir(ModelBuilder(17).input("x", Ints{1, 64, 1, 50}).node("Neg", {"x"}, {"y"}, "neg").output("y").build(), o);
    rules::Patch p(ir);
    // With no scale or bias names and a shape that already has the right layout, the result is a
    // single uxNorm whose one input is the data.
    ASSERT_EQ(rules::_make_tp_rs_uxnorm(p, "ln", "x", "out", {1, 64, 1, 50}, {1}, 1e-5, {}, mode,
                                        target_caps(ir.npu_target).names_norm_intermediates),
              std::nullopt);
    const auto& nodes = p.added();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].input_size(), 1);
    const onnx::NodeProto& n = nodes[0];
    // Compared as a list, so the order in which the attributes are written counts too.
    Names attrs;
    for (const auto& a : n.attribute()) attrs.push_back(a.name());
    if (named) {
      EXPECT_EQ(attrs, (Names{"mode", "eps", "axes", "q_xu", "q_recip", "q_y"}));
      // The names are the node's name plus a suffix, so norms with different names get different
      // ones.
      EXPECT_EQ(ir.get_attr_str(n, "q_xu"), "ln_q_xu");
      EXPECT_EQ(ir.get_attr_str(n, "q_recip"), "ln_q_recip");
      EXPECT_EQ(ir.get_attr_str(n, "q_y"), "ln_q_y");
    } else {
      EXPECT_EQ(attrs, (Names{"mode", "eps", "axes"}));
    }
  }
}

// x -> LayerNormalization(scale, bias) -> Relu.
onnx::ModelProto layernorm(Ints in, std::optional<int64_t> axis, bool bias = true, bool computed_scale = false,
                           bool mean_read = false, std::optional<Shape> scale_shape = std::nullopt) {
  // Signed, so that adding a negative axis to it works as expected.
  const int64_t rank = static_cast<int64_t>(in.size());
  // Axis -2 at rank 3 becomes 1. A missing axis stands for the last one, which is the ONNX
  // default.
  const int64_t a = axis ? (*axis < 0 ? *axis + rank : *axis) : rank - 1;
  // LayerNormalization normalises from the axis to the end: [2, 6, 8] with axis -2 gives a scale
  // and bias of [6, 8].
  const Shape norm_shape(in.begin() + a, in.end());
  ModelBuilder b(17);
  // scale_shape replaces the shape of the scale only; the bias keeps the full normalised shape.
  b.input("x", in).init("scale", rand_f(scale_shape.value_or(norm_shape), 5));
  std::vector<std::string> inputs = {"x", "scale"};
  // Going through a Neg makes the scale a node's output instead of an initializer.
  if (computed_scale) {
    b.node("Neg", {"scale"}, {"scale_n"}, "neg");
    inputs[1] = "scale_n";
  }
  if (bias) {
    b.init("bias", rand_f(norm_shape, 6));
    inputs.push_back("bias");
  }
  std::vector<onnx::AttributeProto> attrs;
  // Written as given, negative or not, and left out when absent, so the rule has to resolve both
  // forms itself.
  if (axis) attrs.push_back(attr("axis", *axis));
  std::vector<std::string> outs = {"n"};
  // The mean is the operator's optional second output. Making it a graph output as well gives it a
  // real use, which a uxNorm with one output could not serve.
  if (mean_read) outs.push_back("mean");
  b.node("LayerNormalization", inputs, outs, "ln", attrs).node("Relu", {"n"}, {"y"}, "relu").output("y");
  if (mean_read) b.output("mean");
  return b.build();
}

TEST(ConvertLayerNorm, Cases) {
  // The two cases with a smaller scale check that it is filled out before the axes merge: 24
  // values must cover 1 * 10 * 24 = 240 positions, and the 15 of [3, 1, 5] must be repeated along
  // axis 2 for 3 * 4 * 5 = 60. The last two cases must leave the LayerNormalization in place.
  const RuleCase cases[] = {
      {.name = "[1, 10, 24], axis -1",
       .model = layernorm({1, 10, 24}, -1),
       .op_counts = {{"LayerNormalization", 0}, {"uxNorm", 1}},
       .fired = {"convert_layernorm_to_uxnorm"}},
      {.name = "[2, 6, 8], axis -2",
       .model = layernorm({2, 6, 8}, -2),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "[2, 3, 4, 5], axis 1",
       .model = layernorm({2, 3, 4, 5}, 1),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "no axis and no bias",
       .model = layernorm({3, 16}, std::nullopt, false),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "[1, 6], axis 1: both Transposes",
       .model = layernorm({1, 6}, 1),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"Transpose", 2}}},
      {.name = "[1, 10, 24], axis -3, a scale of the last axis alone",
       .model = layernorm({1, 10, 24}, -3, true, false, false, Shape{24}),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "[2, 3, 4, 5], axis 1, a scale of axes 1 and 3",
       .model = layernorm({2, 3, 4, 5}, 1, true, false, false, Shape{3, 1, 5}),
       .rows = {"convert_layernorm_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "a computed scale",
       .model = layernorm({1, 10, 24}, -1, true, true),
       .fires = false,
       .rows = {"convert_layernorm_to_uxnorm"}},
      {.name = "the mean is read",
       .model = layernorm({1, 10, 24}, -1, true, false, true),
       .fires = false,
       .rows = {"convert_layernorm_to_uxnorm"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// x -> InstanceNormalization(scale [C], bias [C]) -> Relu.
onnx::ModelProto instnorm(Ints in, bool computed_bias = false, bool shared = false, Shape scale_shape = {}) {
  // One value per channel, so the input needs at least rank 2.
  const Shape c = {in[1]};
  ModelBuilder b(17);
  // An empty scale_shape means the default [C], so a scalar scale cannot be asked for through it.
  b.input("x", in).init("scale", rand_f(scale_shape.empty() ? c : scale_shape, 7)).init("bias", rand_f(c, 8));
  std::string bias = "bias";
  if (computed_bias) {
    b.node("Neg", {"bias"}, {"bias_n"}, "neg");
    bias = "bias_n";
  }
  // An epsilon other than the ONNX default of 1e-5, so the conversion has to carry it over.
  b.node("InstanceNormalization", {"x", "scale", bias}, {"n"}, "in", {attr("epsilon", 1e-3)})
      .node("Relu", {"n"}, {"y"}, "relu")
      .output("y");
  // Here the scale lines up with the last axis, not the channels. For x [2, 3, 1, 1] and scale [3]
  // the product is [2, 3, 1, 3]; were the shared scale changed to [1, 3, 1, 1] for this node too,
  // it would be [2, 3, 1, 1]. An input such as [2, 3, 5, 5] would not broadcast at all.
  if (shared) b.node("Mul", {"x", "scale"}, {"z"}, "other").output("z");
  return b.build();
}

TEST(ConvertInstanceNorm, Cases) {
  // InstanceNormalization normalises the axes after the channel, so ranks 3, 4 and 5 leave one,
  // two and three axes to merge, 3 * 4 * 4 = 48 positions for the last. The scale varies over the
  // channels, an axis that is kept, unlike in LayerNormalization.
  const RuleCase cases[] = {
      {.name = "rank 3",
       .model = instnorm({2, 4, 9}),
       .op_counts = {{"InstanceNormalization", 0}, {"uxNorm", 1}},
       .fired = {"convert_in_to_uxnorm"}},
      {.name = "rank 4",
       .model = instnorm({2, 3, 5, 5}),
       .rows = {"convert_in_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "rank 4, one channel",
       .model = instnorm({1, 1, 4, 4}),
       .rows = {"convert_in_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "rank 5",
       .model = instnorm({1, 2, 3, 4, 4}),
       .rows = {"convert_in_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "one channel, a scale of shape [1, 1, 1, 1]",
       .model = instnorm({1, 1, 4, 4}, false, false, {1, 1, 1, 1}),
       .rows = {"convert_in_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "a scale read by another node",
       .model = instnorm({2, 3, 1, 1}, false, true),
       .rows = {"convert_in_to_uxnorm"},
       .op_counts = {{"uxNorm", 1}}},
      {.name = "a computed bias",
       .model = instnorm({2, 3, 5, 5}, true),
       .fires = false,
       .rows = {"convert_in_to_uxnorm"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// x [1, 4, 1, 6] -> uxNorm(x, inputs...) -> op(n, operand) -> Relu.
onnx::ModelProto norm_then(const std::vector<std::string>& norm_inputs, const std::string& op,
                           std::vector<std::string> op_inputs, Shape c_shape = {1, 4, 1, 1}) {
  ModelBuilder b(17);
  // v is a graph input and so has no value at rewrite time, in contrast to the initializer c.
  b.input("x", Ints{1, 4, 1, 6}).input("v", Ints{1, 4, 1, 1});
  b.init("s", rand_f({1, 4, 1, 1}, 11)).init("b", rand_f({1, 4, 1, 1}, 12)).init("c", rand_f(c_shape, 13));
  std::vector<std::string> in = {"x"};
  // Inputs are positional: the first name is the scale, the second the bias.
  in.insert(in.end(), norm_inputs.begin(), norm_inputs.end());
  // Already in the 4-D form with axis 1 normalised, so the cases start where the conversions end.
  b.node("uxNorm", in, {"n"}, "norm", {attr("mode", "layer"), attr("eps", 1e-5), attr("axes", Ints{1})});
  b.node(op, op_inputs, {"o"}, "op").node("Relu", {"o"}, {"y"}, "relu").output("y");
  return b.build();
}

TEST(FoldUxNormMulAdd, Cases) {
  // The fusions follow from y = s * norm(x) + b. Without a bias, (s * norm(x)) * c is (s * c) *
  // norm(x), and an added constant joins b. Folding needs two constants, but a computed operand
  // can fill an empty slot. With a bias, a Mul would have to scale b too, and without a scale
  // there is no position for a bias. A [2, 1, 1, 1] operand would turn the [1, 4, 1, 6] output
  // into [2, 4, 1, 6].
  const RuleCase cases[] = {
      {.name = "scale times a constant",
       .model = norm_then({"s"}, "Mul", {"n", "c"}),
       .op_counts = {{"Mul", 0}, {"uxNorm", 1}},
       .fired = {"fuse_uxnorm_mul"}},
      {.name = "the constant first", .model = norm_then({"s"}, "Mul", {"c", "n"}), .fired = {"fuse_uxnorm_mul"}},
      {.name = "no scale: a computed operand becomes it",
       .model = norm_then({}, "Mul", {"n", "v"}),
       .fired = {"fuse_uxnorm_mul"}},
      {.name = "bias plus a constant", .model = norm_then({"s", "b"}, "Add", {"n", "c"}), .fired = {"fuse_uxnorm_add"}},
      {.name = "no bias: the operand becomes it",
       .model = norm_then({"s"}, "Add", {"c", "n"}),
       .fired = {"fuse_uxnorm_add"}},
      {.name = "a Mul after a bias",
       .model = norm_then({"s", "b"}, "Mul", {"n", "c"}),
       .fires = false,
       .rows = {"fuse_uxnorm_mul"}},
      {.name = "an Add without a scale",
       .model = norm_then({}, "Add", {"n", "c"}),
       .fires = false,
       .rows = {"fuse_uxnorm_add"}},
      {.name = "a computed operand onto a scale",
       .model = norm_then({"s"}, "Mul", {"n", "v"}),
       .fires = false,
       .rows = {"fuse_uxnorm_mul"}},
      {.name = "the uxNorm's output twice",
       .model = norm_then({"s"}, "Mul", {"n", "n"}),
       .fires = false,
       .rows = {"fuse_uxnorm_mul"}},
      {.name = "an operand that widens the output",
       .model = norm_then({"s"}, "Mul", {"n", "c"}, {2, 1, 1, 1}),
       .fires = false,
       .rows = {"fuse_uxnorm_mul"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

// The norms on float16 data: their scales, biases and the folded constants keep it.
TEST(NormRules, Float16) {
  // The models come from the same helpers as the float32 cases and are converted whole, so the
  // element type is what differs.
  const RuleCase cases[] = {
      {.name = "LayerNormalization",
       .model = as_float16(layernorm({1, 10, 24}, -1)),
       .fired = {"convert_layernorm_to_uxnorm"}},
      {.name = "LayerNormalization without a bias",
       .model = as_float16(layernorm({3, 16}, std::nullopt, false)),
       .rows = {"convert_layernorm_to_uxnorm"}},
      {.name = "InstanceNormalization", .model = as_float16(instnorm({2, 3, 5, 5})), .fired = {"convert_in_to_uxnorm"}},
      {.name = "scale times a constant",
       .model = as_float16(norm_then({"s"}, "Mul", {"n", "c"})),
       .fired = {"fuse_uxnorm_mul"}},
      {.name = "no bias: the operand becomes it",
       .model = as_float16(norm_then({"s"}, "Add", {"c", "n"})),
       .fired = {"fuse_uxnorm_add"}},
  };
  run_rule_cases(cases, rules::norm_rules());
}

TEST(NormTables, RowsInTheirPlaces) {
  const RuleTableView fuse = rules::norm_rules().fuse;
  for (const auto& row : fuse) {
    // rfind with position 0 tests for a prefix; a key with "replace_" further in does not count.
    const bool positional = row.key.rfind("replace_", 0) == 0;
    // Rows with the prefix must list n_pre_nodes and have q_equal off; the others must be the
    // reverse. A new fuse row has to follow one of the two patterns.
    EXPECT_EQ(row.n_pre_nodes.empty(), !positional) << row.key;
    EXPECT_EQ(row.q_equal, !positional) << row.key;
  }
  // The Clip form before the bare one, which would otherwise stop at the Clip.
  expect_before(fuse, "fuse_reducel2_div_to_lpnormalization", "fuse_reducel2_div_to_lpnormalization2");
  Names keys;
  for (const auto& row : rules::norm_rules().convert) {
    keys.push_back(row.key);
    EXPECT_TRUE(row.n_pre_nodes.empty() && row.q_equal && !row.limit && row.excl_npu.empty()) << row.key;
  }
  // Filters the merged registry down to this module's keys, keeping its order. Rows of other
  // modules may stand in between, but a row that is missing, doubled or out of order makes the
  // lists differ.
  Names merged;
  for (const auto& row : registry_rule_groups().convert)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) merged.push_back(row.key);
  EXPECT_EQ(merged, keys);
}

}  // namespace
}  // namespace vexa
