// Attributes that became inputs: Pad, Clip, Split, Slice, reductions, Squeeze, Dropout, TopK.
#include "upgrade_fixture.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Builds a graph of a single node that reads `x` and writes y0, y1 and so on, each of them a graph
// output. With the default name "n", the constants that a conversion adds are called "n_" plus the
// attribute's name.
std::unique_ptr<IRGraph> one(int64_t opset, const std::string& op, Shape in, std::vector<onnx::AttributeProto> attrs,
                             int n_out = 1, const std::string& name = "n") {
  return graph_at(opset, [&](ModelBuilder& b) {
    b.input("x", {{in.begin(), in.end()}});
    std::vector<std::string> outs;
    for (int k = 0; k < n_out; ++k) outs.push_back("y" + std::to_string(k));
    b.node(op, {"x"}, outs, name, attrs);
    for (const auto& o : outs) b.output(o);
  });
}

// Looks the node up by the name "n", so it only suits graphs whose node under test has that name.
Names ins(const IRGraph& ir) { return inputs_of(node_of(ir, "n")); }
// Checks rank 0 as well as the type, because Clip's bounds, Pad's value and Dropout's ratio are
// scalars, unlike the one-element lists used for axes or k.
float scalar_f(const IRGraph& ir, const std::string& name) {
  const auto c = ir.get_const(name);
  EXPECT_EQ(c->ndim(), 0) << name;
  EXPECT_EQ(c->dtype(), DType::float32) << name;
  return c->to_vector<float>().at(0);
}

TEST(ConvertPadClip, AttributesBecomeInputs) {
  // Each case gives a builder for the graph, the target opset, whether the conversion should
  // report a change, and a check of the converted graph where one is needed.
  run_upgrade_cases({
      {"Clip min and max",
       [] {
         return one(9, "Clip", {2, 3}, {attr("min", 0.0), attr("max", 0.5)});
       },
       17, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_min", "n_max"}));
         EXPECT_EQ(scalar_f(ir, "n_min"), 0.0f);
         EXPECT_EQ(scalar_f(ir, "n_max"), 0.5f);
         // The attributes must go once the inputs exist, since from opset 11 Clip no longer has
         // them.
         EXPECT_FALSE(has_attr(ir, "n", "min") || has_attr(ir, "n", "max"));
       },
       0},
      {"Clip max only",
       [] {
         return one(9, "Clip", {2, 3}, {attr("max", 0.5)});
       },
       17, true,
       [](const IRGraph& ir) {
         // Clip's inputs are known by position, so the missing min leaves an empty name behind;
         // without it, max would be read as min.
         EXPECT_EQ(ins(ir), (Names{"x", "", "n_max"}));
       },
       0},
      {"Clip with neither",
       [] {
         return one(9, "Clip", {2, 3}, {});
       },
       17, true,
       [](const IRGraph& ir) {
         // Both places are filled with empty names even though there is nothing to move, and the
         // conversion still reports a change.
         EXPECT_EQ(ins(ir), (Names{"x", "", ""}));
       },
       0},
      {"Pad with pads, mode and value (value first)",
       [] {
         return one(9, "Pad", {1, 1, 2, 2},
                    {attr("value", 0.5), attr("mode", "constant"), ints("pads", {0, 0, 1, 1, 0, 0, 1, 1})});
       },
       17, true,
       [](const IRGraph& ir) {
         // The value comes first among the attributes, yet the inputs must follow the operator's
         // own order: data, pads, value.
         EXPECT_EQ(ins(ir), (Names{"x", "n_pads", "n_value"}));
         EXPECT_EQ(const_ints(ir, "n_pads"), (Ints{0, 0, 1, 1, 0, 0, 1, 1}));
         EXPECT_EQ(scalar_f(ir, "n_value"), 0.5f);
         // The mode remains an attribute in the newer form, so it has to survive the conversion.
         EXPECT_EQ(attr_s(ir, "n", "mode"), "constant");
       },
       0},
      {"Pad without value",
       [] {
         return one(9, "Pad", {1, 1, 2, 2}, {ints("pads", {0, 0, 1, 0, 0, 0, 0, 1})});
       },
       17, true,
       [](const IRGraph& ir) {
         // The value is the last input, so it is simply left off, with no empty name as in Clip.
         EXPECT_EQ(ins(ir), (Names{"x", "n_pads"}));
       },
       0},
      {"reflect Pad keeps its value as input 2",
       [] {
         return one(9, "Pad", {1, 1, 3, 3},
                    {attr("mode", "reflect"), ints("pads", {0, 0, 1, 1, 0, 0, 1, 1}), attr("value", 0.0)});
       },
       17, true,
       [](const IRGraph& ir) {
         // Reflection does not use a fill value, but the attribute is moved all the same rather
         // than dropped.
         EXPECT_EQ(ins(ir), (Names{"x", "n_pads", "n_value"}));
       },
       0},
      {"Clip at opset 11: nothing",
       [] {
         // From opset 11 Clip already takes its bounds as inputs, so the node must not gain empty
         // names here.
         return graph_at(11, [](ModelBuilder& b) { b.input("x", {{2}}).node("Clip", {"x"}, {"y"}, "n").output("y"); });
       },
       17, false, [](const IRGraph& ir) { EXPECT_EQ(ins(ir), (Names{"x"})); }, 0},
  });
}

TEST(ConvertSplitSlice, AttributesBecomeInputs) {
  run_upgrade_cases({
      {"Split sizes",
       [] {
         return one(11, "Split", {5, 2}, {ints("split", {2, 3})}, 2);
       },
       17, true,
       [](const IRGraph& ir) {
         // Split takes its sizes as an input from opset 13, so the attribute becomes a constant
         // named after the node.
         EXPECT_EQ(ins(ir), (Names{"x", "n_split"}));
         EXPECT_EQ(const_ints(ir, "n_split"), (Ints{2, 3}));
         EXPECT_FALSE(has_attr(ir, "n", "split"));
       },
       0},
      {"Split without sizes at 13: nothing",
       [] {
         // Without sizes the operator divides evenly by its number of outputs, 6 into three times
         // 2, which is still valid at opset 13.
         return one(11, "Split", {6, 2}, {}, 3);
       },
       13, false, [](const IRGraph& ir) { EXPECT_EQ(ins(ir), (Names{"x"})); }, 0},
      {"Slice starts, ends, axes (in any attribute order)",
       [] {
         return one(9, "Slice", {2, 6}, {ints("axes", {1}), ints("ends", {5}), ints("starts", {0})});
       },
       17, true,
       [](const IRGraph& ir) {
         // The attributes were listed as axes, ends, starts, so the order of the inputs cannot
         // come from the order in which the attributes are met.
         EXPECT_EQ(ins(ir), (Names{"x", "n_starts", "n_ends", "n_axes"}));
         EXPECT_EQ(const_ints(ir, "n_axes"), (Ints{1}));
       },
       0},
      {"Slice without axes",
       [] {
         return one(9, "Slice", {4, 6}, {ints("starts", {1}), ints("ends", {3})});
       },
       17, true,
       [](const IRGraph& ir) {
         // Without axes the operator counts from axis 0, so the optional input is left off rather
         // than filled in.
         EXPECT_EQ(ins(ir), (Names{"x", "n_starts", "n_ends"}));
       },
       0},
      {"Slice at opset 10: nothing",
       [] {
         // Slice has read starts and ends as inputs since opset 10, so this graph is already in
         // the newer form.
         return graph_at(10, [](ModelBuilder& b) {
           b.input("x", {{4}}).init("s", i64({0})).init("e", i64({2})).node("Slice", {"x", "s", "e"}, {"y"}, "n");
           b.output("y");
         });
       },
       17, false, nullptr, 0},
  });
}

// The opset-18 step of Split: the converter called with target 18.
TEST(ConvertSplitSlice, ExplicitPartsForOpset18) {
  struct Case {
    const char* what;
    int64_t opset;
    Shape in;
    int64_t axis;
    int n;
    bool result;
    Names inputs;
    Ints split;
    bool num_outputs;
  } cases[] = {
      {"10 into 4: ceil, the last shortened", 13, {1, 10, 4}, 1, 4, true, {"x", "n_split"}, {3, 3, 3, 1}, false},
      {"12 into 3", 11, {1, 12}, 1, 3, true, {"x", "n_split"}, {4, 4, 4}, false},
      {"axis -1: 6 into 3", 13, {2, 6}, -1, 3, true, {"x", "n_split"}, {2, 2, 2}, false},
      {"7 into 2", 13, {7}, 0, 2, true, {"x", "n_split"}, {4, 3}, false},
      {"already at opset 18", 18, {7}, 0, 2, false, {"x"}, {}, false},
  };
  // Part sizes are rounded up and the last part takes what is left: 10 into 4 gives 3, 3, 3 and 10
  // - 9 = 1, and 7 into 2 gives 4 and 3. Axis -1 of {2, 6} selects the 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = one(c.opset, "Split", c.in, {attr("axis", c.axis)}, c.n);
    // The converter is called directly because the driver refuses a target of 18 while the highest
    // known opset is 17.
    EXPECT_EQ(_convert_split(*ir, *ir->node().Mutable(0), "n", 18), c.result);
    EXPECT_EQ(ins(*ir), c.inputs);
    // An empty list in the table means that no constant is expected, so there is none to look up.
    if (!c.split.empty()) {
      EXPECT_EQ(const_ints(*ir, "n_split"), c.split);
    }
  }
  // No shape: num_outputs; sizes already given: nothing.
  auto ir = graph_at(13, [](ModelBuilder& b) {
    b.input("x", std::nullopt).node("Split", {"x"}, {"a", "b", "c"}, "n").output("a").output("b").output("c");
  });
  EXPECT_TRUE(_convert_split(*ir, *ir->node().Mutable(0), "n", 18));
  // With no known shape the sizes can't be computed, so the number of outputs is stored as an
  // attribute and the input list stays as it was.
  EXPECT_EQ(ir->get_attr_int(node_of(*ir, "n"), "num_outputs"), 3);
  EXPECT_EQ(ins(*ir), (Names{"x"}));
  ir = one(11, "Split", {5, 2}, {ints("split", {2, 3})}, 2);
  EXPECT_TRUE(_convert_split(*ir, *ir->node().Mutable(0), "n", 18));
  // Sizes held in the attribute are moved to the input as they are, 2 and 3, instead of being
  // computed from the shape.
  EXPECT_EQ(ins(*ir), (Names{"x", "n_split"}));
  // 5 into 4 parts has no valid sizes.
  ir = one(13, "Split", {5}, {}, 4);
  // Rounded up, each part would be 2, and three of them already take 6 of the 5 entries, which
  // leaves -1 for the last.
  EXPECT_EQ(error_of([&] { _convert_split(*ir, *ir->node().Mutable(0), "n", 18); }),
            "Split('n'): a dimension of 5 can't be split into 4 parts!");
}

TEST(ConvertReduce, AxesBecomeAnInput) {
  run_upgrade_cases({
      {"ReduceSum 11 to 17",
       [] {
         return one(11, "ReduceSum", {2, 3}, {ints("axes", {1}), attr("keepdims", int64_t{0})});
       },
       17, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_axes"}));
         EXPECT_EQ(const_ints(ir, "n_axes"), (Ints{1}));
         // Only the axes move; keepdims is an attribute in both forms and must keep its value of
         // 0.
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "n"), "keepdims"), 0);
       },
       1e-6f},
      {"ReduceSum 11 to 12: nothing",
       [] {
         // ReduceSum changes its form at opset 13, so a target of 12 leaves the attribute in
         // place.
         return one(11, "ReduceSum", {2, 3}, {ints("axes", {1})});
       },
       12, false, nullptr, 0},
      {"ReduceMax 11 to 17: its form changes only at 18",
       [] {
         return one(11, "ReduceMax", {2, 3}, {ints("axes", {1})});
       },
       17, false, [](const IRGraph& ir) { EXPECT_EQ(ins(ir), (Names{"x"})); }, 0},
  });
  // The opset-18 form of the other nine, the converter called with target 18.
  auto ir = one(12, "ReduceSumSquare", {2, 3, 4}, {ints("axes", {-1, 2})});
  EXPECT_TRUE(_convert_reducesum(*ir, *ir->node().Mutable(0), "n", 18));
  // On a rank-3 input -1 and 2 name the same axis. The list is copied as written, neither
  // normalized nor freed of duplicates.
  EXPECT_EQ(const_ints(*ir, "n_axes"), (Ints{-1, 2}));
  ir = one(13, "ReduceMean", {2, 3}, {ints("axes", {1})});
  // The refused call at 17 must leave the node untouched, since the next line converts the same
  // node for 18.
  EXPECT_FALSE(_convert_reducesum(*ir, *ir->node().Mutable(0), "n", 17));
  EXPECT_TRUE(_convert_reducesum(*ir, *ir->node().Mutable(0), "n", 18));
  EXPECT_EQ(ins(*ir), (Names{"x", "n_axes"}));
  ir = one(11, "ReduceL2", {2, 3}, {});
  // A node without axes is reported as converted although its inputs stay the same, so the result
  // does not by itself mean that an input was added.
  EXPECT_TRUE(_convert_reducesum(*ir, *ir->node().Mutable(0), "n", 18));
  EXPECT_EQ(ins(*ir), (Names{"x"}));
}

TEST(ConvertSqueezeDropoutTopK, AttributesBecomeInputs) {
  run_upgrade_cases({
      {"Squeeze axes",
       [] {
         return one(11, "Squeeze", {1, 3, 1}, {ints("axes", {0, 2})});
       },
       13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_axes"}));
         // The axes form a one-dimensional tensor with one entry per axis, here two.
         EXPECT_EQ(ir.get_const("n_axes")->shape(), (Shape{2}));
       },
       0},
      {"Unsqueeze axes", [] { return one(11, "Unsqueeze", {3}, {ints("axes", {0})}); }, 13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_axes"}));
       },
       0},
      {"Squeeze to 12: nothing",
       [] {
         // Squeeze takes its axes as an input from opset 13, so at 12 the attribute is still the
         // right form.
         return one(11, "Squeeze", {1, 3}, {ints("axes", {0})});
       },
       12, false, nullptr, 0},
      {"Squeeze without axes gains nothing",
       [] {
         // As with the reductions, the conversion reports true even though there are no axes to
         // move.
         return one(11, "Squeeze", {1, 3, 1}, {});
       },
       13, true, [](const IRGraph& ir) { EXPECT_EQ(ins(ir), (Names{"x"})); }, 0},
      {"TopK k",
       [] {
         return one(9, "TopK", {2, 6}, {attr("k", int64_t{3})}, 2);
       },
       10, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_k"}));
         // TopK expects k as a list of one entry, not as a scalar, so the shape is checked as well
         // as the value.
         EXPECT_EQ(ir.get_const("n_k")->shape(), (Shape{1}));
         EXPECT_EQ(const_ints(ir, "n_k"), (Ints{3}));
       },
       0},
      {"Dropout ratio",
       [] {
         return one(9, "Dropout", {2, 3}, {attr("ratio", 0.3)});
       },
       12, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(ins(ir), (Names{"x", "n_ratio"}));
         // 0.3 has no exact binary form, so the ratio is compared with a small tolerance.
         EXPECT_NEAR(scalar_f(ir, "n_ratio"), 0.3f, 1e-7);
       },
       0},
      {"Dropout without ratio",
       [] {
         // A second output, the mask, is accepted from opset 10 on. With no ratio given, the
         // operator's default holds and no input is added.
         return one(10, "Dropout", {2, 3}, {}, 2);
       },
       12, true, [](const IRGraph& ir) { EXPECT_EQ(ins(ir), (Names{"x"})); }, 0},
  });
  // The same node with one output converts above; the mask output is what makes it refused. In the
  // ONNX standard the mask has the data's type up to opset 9 and is boolean from opset 10.
  auto ir = one(9, "Dropout", {2, 3}, {attr("ratio", 0.3)}, 2);
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 12); }), "Not support 'Dropout' of opset-9!");
}

}  // namespace
}  // namespace vexa
