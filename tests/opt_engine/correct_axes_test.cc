// Axes, Gather indices, split sizes, PRelu slopes and permutations.
#include "../common/correct_fixture.h"

namespace vexa {
namespace {

using namespace test;

// The opset matters to the callers, since the default axis of Softmax changes at 13. The node name
// "n" is the one that shows up in the expected log lines. The output declares no shape.
ModelBuilder one_node(const std::string& op, Shape in, std::vector<onnx::AttributeProto> attrs = {},
                      int64_t opset = 13) {
  ModelBuilder b(opset);
  b.input("x", {{in.begin(), in.end()}}).node(op, {"x"}, {"y"}, "n", std::move(attrs)).output("y");
  return b;
}

// Both readers go by node name, so a corrected node has to keep its name to be found.
Ints ints_of(const IRGraph& ir, const std::string& node, const std::string& name) {
  return ir.get_attr_ints(node_of(ir, node), name);
}
int64_t int_of(const IRGraph& ir, const std::string& node, const std::string& name) {
  return ir.get_attr_int(node_of(ir, node), name);
}

// The cases list the log lines a correction should leave, so an empty list together with a null
// check stands for a model that needs no correction. A negative axis is rewritten as axis + rank.
TEST(CorrectAxes, NegativeAxesBecomeNonNegative) {
  run_step_cases({
      {"Softmax axis -1 on rank 4",
       [] {
         // -1 + 4 = 3.
         return graph_of(one_node("Softmax", {1, 2, 3, 4}, {attr("axis", int64_t{-1})}));
       },
       {"Softmax (n): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(int_of(ir, "n", "axis"), 3); },
       1e-6f},
      {"Softmax without axis at opset 13 gets the last axis",
       [] {
         // A missing axis means -1 at opset 13. It is written out as -1 + 3 = 2 and logged with
         // the same line as a given negative axis.
         return graph_of(one_node("Softmax", {2, 3, 4}));
       },
       {"Softmax (n): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(int_of(ir, "n", "axis"), 2); },
       1e-6f},
      {"Softmax at opset 11 defaults to axis 1",
       [] {
         // The same model at opset 11 means axis 1, which is not negative, so the attribute is not
         // added.
         return graph_of(one_node("Softmax", {2, 3, 4}, {}, 11));
       },
       {},
       nullptr,
       0},
      {"Concat axis -2 on rank 3",
       [] {
         // -2 + 3 = 1, the one axis on which the two inputs differ in length.
         return graph_of(ModelBuilder()
                             .input("x", {{2, 3, 4}})
                             .input("z", {{2, 1, 4}})
                             .node("Concat", {"x", "z"}, {"y"}, "cat", {attr("axis", int64_t{-2})})
                             .output("y"));
       },
       {"Concat (cat): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(int_of(ir, "cat", "axis"), 1); },
       0},
      {"Concat axis 0 stays",
       [] {
         return graph_of(ModelBuilder()
                             .input("x", {{2, 3}})
                             .input("z", {{1, 3}})
                             .node("Concat", {"x", "z"}, {"y"}, "cat", {attr("axis", int64_t{0})})
                             .output("y"));
       },
       {},
       nullptr,
       0},
      {"ArgMin axis -1 on rank 3",
       [] {
         return graph_of(one_node("ArgMin", {2, 3, 4}, {attr("axis", int64_t{-1})}));
       },
       {"ArgMin (n): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(int_of(ir, "n", "axis"), 2); },
       0},
      {"ReduceMean axes [-2, 1] on rank 4, one line",
       [] {
         // -2 + 4 = 2, while 1 stays. The list keeps its order and is not sorted, and the whole
         // list gives a single log line.
         return graph_of(one_node("ReduceMean", {1, 2, 3, 4}, {ints("axes", {-2, 1})}));
       },
       {"ReduceMean (n): correct neg axes param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ints_of(ir, "n", "axes"), (Ints{2, 1}));
       },
       1e-6f},
      {"ReduceSum axes input at opset 13",
       [] {
         // From opset 13 ReduceSum takes its axes as an input, so the correction has to replace a
         // constant instead of an attribute. The check follows the node's second input, whatever
         // name it has.
         return graph_of(ModelBuilder()
                             .input("x", {{2, 3, 4}})
                             .init("ax", i64({-1}))
                             .node("ReduceSum", {"x", "ax"}, {"y"}, "rsum")
                             .output("y"));
       },
       {"ReduceSum (rsum): correct neg axes param"},
       [](const IRGraph& ir) { EXPECT_EQ(const_ints(ir, inputs_of(node_of(ir, "rsum"))[1]), (Ints{2})); },
       1e-6f},
      {"reduce without negative axes, or without axes, is left alone",
       [] {
         // ReduceMin without axes reduces over all of them, and it must not gain an axes list
         // here.
         return graph_of(ModelBuilder()
                             .input("x", {{2, 3}})
                             .node("ReduceMax", {"x"}, {"m"}, "a", {ints("axes", {1})})
                             .node("ReduceMin", {"m"}, {"y"}, "b")
                             .output("y"));
       },
       {},
       nullptr,
       0},
      {"Transpose without perm reverses the axes; one with perm keeps it",
       [] {
         // The default permutation on rank 4 is written out as [3, 2, 1, 0]. Only node a is
         // logged; b has its own perm.
         return graph_of(ModelBuilder()
                             .input("x", {{1, 2, 3, 4}})
                             .node("Transpose", {"x"}, {"t"}, "a")
                             .node("Transpose", {"t"}, {"y"}, "b", {ints("perm", {0, 2, 1, 3})})
                             .output("y"));
       },
       {"Transpose (a): correct perm param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ints_of(ir, "a", "perm"), (Ints{3, 2, 1, 0}));
         EXPECT_EQ(ints_of(ir, "b", "perm"), (Ints{0, 2, 1, 3}));
       },
       0},
  });
}

// With `computed_indices` the values sit in i0 and an Identity produces ind, so the Gather's index
// input is a node output and not an initializer.
ModelBuilder gather_model(Shape data, const Array& indices, int64_t axis, bool computed_indices = false) {
  ModelBuilder b;
  b.input("x", {{data.begin(), data.end()}});
  if (computed_indices) {
    b.init("i0", indices).node("Identity", {"i0"}, {"ind"}, "id");
  } else {
    b.init("ind", indices);
  }
  return b.node("Gather", {"x", "ind"}, {"y"}, "g", {attr("axis", axis)}).output("y");
}

TEST(CorrectGather, AxisAndNegativeIndices) {
  run_step_cases({
      {"axis -1 stays; negative indices along the last axis are made positive, unlogged",
       [] {
         // The axis has length 5, so -1 becomes 4. Unlike the operators above, Gather may keep the
         // axis -1, and the index change leaves no log line.
         return graph_of(gather_model({2, 5}, i64({-1, 0, 2}), -1));
       },
       {},
       [](const IRGraph& ir) {
         EXPECT_EQ(int_of(ir, "g", "axis"), -1);
         EXPECT_EQ(const_ints(ir, "ind"), (Ints{4, 0, 2}));
       },
       0},
      {"axis -2 on rank 3 with negative indices: one line",
       [] {
         // The axis becomes -2 + 3 = 1 and the index -1 + 5 = 4. The length has to come from that
         // axis: the last one, with 3, would give 2. The log line is for the axis alone.
         return graph_of(gather_model({2, 5, 3}, i64({-1, 0, 2}), -2));
       },
       {"Gather (g): correct neg axis param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(int_of(ir, "g", "axis"), 1);
         EXPECT_EQ(const_ints(ir, "ind"), (Ints{4, 0, 2}));
       },
       0},
      {"a scalar negative index keeps its rank",
       [] {
         // The rank of the indices shapes the output: a scalar on [5, 2] gives [2], while a vector
         // of one element would give [1, 2]. -2 + 5 = 3 must therefore stay a scalar.
         return graph_of(gather_model({5, 2}, Array::scalar<int64_t>(-2), 0));
       },
       {},
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.get_const("ind")->ndim(), 0);
         EXPECT_EQ(const_ints(ir, "ind"), (Ints{3}));
       },
       0},
      {"shape sets of one length on the axis: the indices are made positive",
       [] {
         auto ir = graph_of(gather_model({1, 5, 3}, i64({-1}), 1));
         // Both sets have 5 on axis 1 and differ only on the last axis, so 4 is right for either.
         ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{1, 5, 3}, DimList{1, 5, 6}}}});
         return ir;
       },
       {},
       [](const IRGraph& ir) { EXPECT_EQ(const_ints(ir, "ind"), (Ints{4})); },
       0},
      {"shape sets of other lengths on the axis: the indices still count from its end",
       [] {
         auto ir = graph_of(gather_model({1, 5, 3}, i64({-1, 0}), 1));
         // The last element is 4 for the first set and 8 for the second. No single constant fits
         // both, so -1 has to stay.
         ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{1, 5, 3}, DimList{1, 9, 3}}}});
         return ir;
       },
       {},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, "ind"), (Ints{-1, 0}));
       },
       0},
      {"computed indices are not touched; the axis still is",
       [] {
         // i0 may serve other readers and is not the Gather's own input, so its -1 stays while the
         // axis is still corrected from -2 to 1.
         return graph_of(gather_model({2, 5, 3}, i64({-1}), -2, true));
       },
       {"Gather (g): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(const_ints(ir, "i0"), (Ints{-1})); },
       0},
  });
}

// Sizes go where the opset expects them: an input constant "sz" from 13 on, the attribute "split"
// below. Without `split` neither is set, which is the case the correction fills in. The outputs
// are y0 up to y(n-1), and all of them are graph outputs.
ModelBuilder split_model(Shape in, int64_t axis, int n, std::optional<Ints> split, int64_t opset = 13) {
  ModelBuilder b(opset);
  b.input("x", {{in.begin(), in.end()}});
  std::vector<std::string> ins = {"x"}, outs;
  std::vector<onnx::AttributeProto> attrs = {attr("axis", axis)};
  if (split && opset >= 13) {
    b.init("sz", i64(*split));
    ins.push_back("sz");
  } else if (split) {
    attrs.push_back(ints("split", *split));
  }
  for (int k = 0; k < n; ++k) outs.push_back("y" + std::to_string(k));
  b.node("Split", ins, outs, "sp", attrs);
  for (const auto& o : outs) b.output(o);
  return b;
}

TEST(CorrectSplit, AxisAndMissingSizes) {
  run_step_cases({
      {"axis -1 with sizes given",
       [] {
         // The axis becomes -1 + 3 = 2. The sizes already given are left alone, so there is one
         // log line and no split line.
         return graph_of(split_model({2, 3, 8}, -1, 2, Ints{4, 4}));
       },
       {"Split (sp): correct neg axis param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(int_of(ir, "sp", "axis"), 2);
         EXPECT_EQ(const_ints(ir, "sz"), (Ints{4, 4}));
       },
       0},
      {"equal sizes become a constant input at opset 13",
       [] {
         // 12 / 3 = 4 for each of the three outputs. The new constant is named after the node,
         // sp_split.
         return graph_of(split_model({1, 12, 4}, 1, 3, std::nullopt));
       },
       {"Split (sp): correct split param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "sp")), (Names{"x", "sp_split"}));
         EXPECT_EQ(const_ints(ir, "sp_split"), (Ints{4, 4, 4}));
       },
       0},
      {"equal sizes become the attribute at opset 11; the axis is fixed first",
       [] {
         // The order of the two lines is part of the check: -2 first becomes 1, then the length 12
         // on that axis is divided by 3.
         return graph_of(split_model({1, 12, 4}, -2, 3, std::nullopt, 11));
       },
       {"Split (sp): correct neg axis param", "Split (sp): correct split param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ints_of(ir, "sp", "split"), (Ints{4, 4, 4}));
       },
       0},
      {"floor division: 10 in three parts",
       [] { return graph_of(split_model({10}, 0, 3, std::nullopt)); },
       {"Split (sp): correct split param"},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, "sp_split"), (Ints{3, 3, 3}));
       },
       -1},
      {"shape sets: no sizes, but the axis is fixed",
       [] {
         auto ir = graph_of(split_model({2, 8}, -1, 2, std::nullopt));
         // Even a single shape set with fixed lengths keeps the sizes from being added. The axis
         // depends on the rank alone, so it is still corrected to 1.
         ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{int64_t{2}, int64_t{8}}}}});
         return ir;
       },
       {"Split (sp): correct neg axis param"},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_of(ir, "sp")), (Names{"x"})); },
       0},
  });
}

// The slope lines up with x from the right, so [1, 4, 1, 1] and [4, 1, 1] scale the same four
// channels and the outputs must match exactly.
TEST(CorrectPRelu, LeadingUnitDimensionOfTheSlopeGoes) {
  QuantTab qat;
  // The quantization table is keyed by constant name. A new slope constant needs a record of its
  // own, or its int8 setting would be lost.
  qat["alpha"] = QuantRecord{{"dtype", Value("int8")}};
  const auto prelu = [](Shape slope) {
    ModelBuilder b;
    b.input("x", {{1, 4, 2, 2}});
    // Seven Relus, r0 to r6, put the PRelu at index 7 of the node list. That position is the
    // suffix in the expected name alpha_7.
    for (int k = 0; k < 7; ++k) b.node("Relu", {k ? "r" + std::to_string(k - 1) : "x"}, {"r" + std::to_string(k)}, "");
    return graph_of(b.init("alpha", random_floats(slope, 3)).node("PRelu", {"r6", "alpha"}, {"y"}, "pr").output("y"));
  };
  run_step_cases({
      {"[1, 4, 1, 1] at position 7",
       [&] {
         return prelu({1, 4, 1, 1});
       },
       {"PRelu (pr): correct slope param"},
       [&](const IRGraph& ir) {
         EXPECT_EQ(inputs_of(node_of(ir, "pr")), (Names{"r6", "alpha_7"}));
         EXPECT_EQ(ir.get_const("alpha_7")->shape(), (Shape{4, 1, 1}));
         // The reshaped slope is a new constant; the one called alpha keeps its shape, so another
         // reader of it would not be affected.
         EXPECT_EQ(ir.get_const("alpha")->shape(), (Shape{1, 4, 1, 1}));
         // Stops the check here if the record is missing, because the lookup on the next line
         // needs it.
         ASSERT_TRUE(qat.contains("alpha_7"));
         EXPECT_EQ(qat.at("alpha_7").at("dtype").as_text(), "int8");
       },
       0,
       {},
       &qat},
      {"rank 3 stays",
       [&] {
         // There is no leading batch dimension to drop, so the slope keeps its name and nothing is
         // logged.
         return prelu({4, 1, 1});
       },
       {},
       nullptr,
       0},
  });
}

}  // namespace
}  // namespace vexa
