// The gated linear unit: Split, Sigmoid and Mul fused, and the uxGlu brought to 4-D along
// axis 1.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "active_fixture.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

using Strs = std::vector<std::string>;

// x -> Neg -> Split(axis) -> (a, b); Mul(a, Sigmoid(b)).
struct Glu {
  // A Dims without a value gives x0 no recorded rank. The last decline uses that, because the
  // default axis of -1 can't be resolved to a position without a rank.
  Dims x = Ints{1, 16, 32};
  // Without a value the attribute is left out of the Split, and ONNX then takes axis 0.
  std::optional<int64_t> axis = -1;
  Ints split = {};  // sizes (empty: equal halves)
  // Outputs from the third on are each read by a Neg of their own, which is a graph output.
  int outputs = 2;
  // At most one of sigmoid_reader and half_reader may be set, since both add a node named "other"
  // that writes z.
  bool gate_first = false, sigmoid_reader = false, half_reader = false;
};

// The Neg in front makes the Split read a computed tensor instead of a graph input. The node names
// neg, split, sig and mul are fixed because the tests look nodes up by them.
onnx::ModelProto glu(const Glu& c) {
  ModelBuilder b(13);
  b.input("x0", c.x).node("Neg", {"x0"}, {"x"}, "neg");
  Strs in = {"x"}, outs;
  for (int k = 0; k < c.outputs; ++k) outs.push_back("h" + std::to_string(k));
  // From opset 13 on, Split takes its sizes as a second input and not as an attribute, so they go
  // in as an initializer.
  if (!c.split.empty()) {
    b.init("sizes", Array::from_vector(c.split), false);
    in.push_back("sizes");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (c.axis) attrs.push_back(attr("axis", *c.axis));
  // The Mul reads the ungated half first and the gate second in both layouts. With gate_first only
  // the halves trade places, so h0 goes through the Sigmoid and h1 is the data.
  b.node("Split", in, outs, "split", attrs)
      .node("Sigmoid", {c.gate_first ? "h0" : "h1"}, {"g"}, "sig")
      .node("Mul", {c.gate_first ? "h1" : "h0", "g"}, {"y"}, "mul")
      .output("y");
  if (c.sigmoid_reader) b.node("Neg", {"g"}, {"z"}, "other").output("z");
  if (c.half_reader) b.node("Add", {"h0", "y"}, {"z"}, "other").output("z");  // after the Mul
  for (int k = 2; k < c.outputs; ++k)
    b.node("Neg", {outs[static_cast<size_t>(k)]}, {"n" + outs[static_cast<size_t>(k)]}, "neg" + std::to_string(k))
        .output("n" + outs[static_cast<size_t>(k)]);
  return b.build();
}

// The first case limits the run to the fusing row, so the uxGlu can be seen with its own axis
// before standardize_4d_glu reshapes it. The second runs the same model without that limit and
// finds both rows fired.
TEST(SplitSigmoidMulToGlu, Cases) {
  const char* row = "fuse_split_sigmoid_mul_to_glu";
  const RuleCase cases[] = {
      {.name = "axis -1 of [1, 16, 32]: uxGlu along 2, named after the Sigmoid",
       .model = glu({}),
       .op_counts = {{"uxGlu", 1}, {"Split", 0}, {"Sigmoid", 0}},
       .fired = {row},
       .passes = {{row}},
       .check =
           [](const IRGraph& ir) {
             // The fused node takes over the Mul's output name, so whatever reads y needs no
             // change. The axis is stored counted from the front: -1 on three dimensions becomes
             // 2.
             const onnx::NodeProto& g = only(ir, "uxGlu");
             EXPECT_EQ(g.name(), "sig_2glu");
             EXPECT_EQ(ir.get_attr_int(g, "axis"), 2);
             EXPECT_EQ(g.output(0), "y");
           }},
      {.name = "then brought to [16, 32, 1, 1] along 1",
       .model = glu({}),
       .op_counts = {{"uxGlu", 1}, {"Reshape", 2}},
       .fired = {row, "standardize_4d_glu"}},
      {.name = "no axis attribute: axis 0",
       .model = glu({.x = Ints{8, 3}, .axis = std::nullopt}),
       .fired = {row, "standardize_4d_glu"}},
      {.name = "three outputs", .model = glu({.x = Ints{1, 16, 30}, .outputs = 3}), .fires = false, .rows = {row}},
      {.name = "the gate on the first half", .model = glu({.gate_first = true}), .fires = false, .rows = {row}},
      {.name = "the Sigmoid read by a second node",
       .model = glu({.sigmoid_reader = true}),
       .fires = false,
       .rows = {row},
       .reason = "outside"},
      {.name = "a half read outside", .model = glu({.half_reader = true}), .fires = false, .rows = {row}},
  };
  run_rule_cases(cases, rules::active_rules());
  // Halves [1, 6, 8] and [1, 10, 8] (a Mul the evaluator cannot run).
  expect_rule_declines(glu({.x = Ints{1, 16, 8}, .axis = 1, .split = {6, 10}}),
                       active_row("fuse_split_sigmoid_mul_to_glu"), {"split", "sig", "mul"}, {.reason = "differ"});
  // A negative axis on data of unknown rank.
  expect_rule_declines(glu({.x = std::nullopt}), active_row("fuse_split_sigmoid_mul_to_glu"), {"split", "sig", "mul"},
                       {.reason = "unknown rank"});
}

// The 4-D shape before the uxGlu along 1, by input shape and axis.
TEST(StandardizeGlu, Table) {
  // One input shape and uxGlu axis, with the shape that the Reshape in front must produce.
  struct Row {
    Shape in;
    int64_t axis;
    Ints want;  // empty: already standard
  };
  // Dimensions before the axis multiply into the first, and the axis moves to the second. Of the
  // dimensions after it, the last place takes the product of all but the first when there are two
  // or more; a single one goes last behind a 1. So [4, 3, 2, 5] on axis 0 gives [1, 4, 3, 10], and
  // [2, 6, 5] on axis 1 gives [2, 6, 1, 5]. Every split dimension here is even, as halving needs.
  const Row table[] = {
      {{6}, 0, {1, 6, 1, 1}},           {{3, 6}, 1, {3, 6, 1, 1}},           {{2, 3, 6}, 2, {6, 6, 1, 1}},
      {{2, 6, 5}, 1, {2, 6, 1, 5}},     {{4, 3, 2, 5}, 0, {1, 4, 3, 10}},    {{3, 2, 4, 5}, 2, {6, 4, 1, 5}},
      {{3, 2, 4, 6}, 3, {24, 6, 1, 1}}, {{2, 4, 3, 2, 5}, 1, {2, 4, 3, 10}}, {{2, 4, 3, 5}, 1, {}},
  };
  for (const Row& t : table) {
    ModelBuilder b(13);
    b.input("x", t.in).node("uxGlu", {"x"}, {"y"}, "glu", {attr("axis", t.axis)}).output("y");
    // The check holds t by reference, which works because the case is run before this loop step
    // ends.
    const RuleCase c[] = {{.name = ::testing::PrintToString(t.in) + " axis " + std::to_string(t.axis),
                           .model = b.build(),
                           .fires = !t.want.empty(),
                           .rows = {"standardize_4d_glu"},
                           .op_counts = {{"Reshape", 2}, {"uxGlu", 1}},
                           .check = [&](const IRGraph& ir) {
                             const onnx::NodeProto& g = only(ir, "uxGlu");
                             EXPECT_EQ(ir.get_attr_int(g, "axis"), 1);
                             // The producer of the uxGlu's input is the Reshape in front, and its
                             // second input is the constant target shape.
                             const onnx::NodeProto& rs = *ir.pre_nodes(g)[0];
                             EXPECT_EQ(ir.get_const(rs.input(1))->to_vector<int64_t>(), t.want);
                           }}};
    run_rule_cases(c, rules::active_rules());
  }
}

}  // namespace
}  // namespace vexa
