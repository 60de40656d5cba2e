// BatchNormalization, Scatter, RoiAlign and If branches.
#include <google/protobuf/util/message_differencer.h>

#include "upgrade_fixture.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Adds a BatchNormalization with `n_out` outputs to the caller's builder and hands the builder
// back for chaining. Only `y` becomes a graph output, so the extra outputs exist on the node alone
// and no other node reads them.
ModelBuilder& bn(ModelBuilder& b, int n_out) {
  b.input("x", {{1, 2, 2, 2}})
      .init("s", f32({1, 2}, {2}))
      .init("b", f32({0, 1}, {2}))
      .init("m", f32({0, 0.5f}, {2}))
      .init("v", f32({1, 2}, {2}));
  Names outs = {"y"};
  // An empty name marks an omitted output but still takes its slot. With n_out = 5 the list is y,
  // "", o2, o3, o4, which is why the refusal checked below speaks of 5 outputs.
  for (int k = 1; k < n_out; ++k) outs.push_back(k == 1 ? "" : "o" + std::to_string(k));
  return b.node("BatchNormalization", {"x", "s", "b", "m", "v"}, outs, "bn").output("y", {{1, 2, 2, 2}});
}

TEST(ConvertOps, BatchNormScatterRoiAlign) {
  run_upgrade_cases({
      {"Scatter becomes ScatterElements",
       [] {
         return graph_at(9, [](ModelBuilder& b) {
           // The indices send u to y[i[r][c]][c]: 1, 2, 3 land at (1,0), (0,1), (2,2) and 4, 5, 6
           // at (0,0), (2,1), (1,2). No cell is written twice, so the result does not depend on
           // the order of the writes.
           b.input("x", {{3, 3}})
               .init("i", i64({1, 0, 2, 0, 2, 1}).reshape({2, 3}))
               .init("u", f32({1, 2, 3, 4, 5, 6}, {2, 3}))
               .node("Scatter", {"x", "i", "u"}, {"y"}, "sc", {attr("axis", int64_t{0})})
               .output("y");
         });
       },
       11, true,
       [](const IRGraph& ir) {
         const auto& n = node_of(ir, "sc");
         EXPECT_EQ(n.op_type(), "ScatterElements");
         EXPECT_EQ(inputs_of(n), (Names{"x", "i", "u"}));
         EXPECT_EQ(ir.get_attr_int(n, "axis"), 0);
       },
       0},
      {"Scatter to 10: nothing",
       [] {
         // ScatterElements enters the standard at opset 11, so a target of 10 must report no
         // change, while the runner still expects the model's opset to read 10.
         return graph_at(9, [](ModelBuilder& b) {
           b.input("x", {{3}}).init("i", i64({1})).init("u", f32({7}, {1}));
           b.node("Scatter", {"x", "i", "u"}, {"y"}, "sc").output("y");
         });
       },
       10, false, [](const IRGraph& ir) { EXPECT_EQ(node_of(ir, "sc").op_type(), "Scatter"); }, 0},
      {"RoiAlign keeps its coordinates at 16",
       [] {
         return graph_at(10, [](ModelBuilder& b) {
           // The box corners lie at half pixels, so sampling shifted by half a pixel would read
           // other values and fail the comparison of outputs.
           b.input("x", {{1, 1, 6, 6}})
               .init("rois", f32({0.5f, 0.5f, 3.5f, 4.5f}, {1, 4}))
               .init("bi", i64({0}))
               .node("RoiAlign", {"x", "rois", "bi"}, {"y"}, "ra",
                     {attr("output_height", int64_t{2}), attr("output_width", int64_t{2}),
                      attr("sampling_ratio", int64_t{2}), attr("spatial_scale", 1.0)})
               .output("y");
         });
       },
       16, true,
       [](const IRGraph& ir) {
         // Opset 16 defaults this attribute to half_pixel, while the opset-10 operator has no such
         // attribute and samples without that shift. The old behaviour therefore has to be written
         // out.
         EXPECT_EQ(attr_s(ir, "ra", "coordinate_transformation_mode"), "output_half_pixel");
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "ra"), "sampling_ratio"), 2);
       },
       1e-6f},
  });
  // A BatchNormalization with its optional outputs can't cross opset 14.
  auto ir = graph_at(9, [](ModelBuilder& b) { bn(b, 5); });
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 14); }),
            "Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)! The node 'bn' gives 5 "
            "outputs, as a model exported in training mode does: export it in inference mode (model.eval() before "
            "torch.onnx.export), whose BatchNormalization gives its output alone.");
  // Built anew, so this check does not rest on the graph that was just refused. A target of 13
  // stops short of opset 14, and the same five outputs pass without an error.
  ir = graph_at(9, [](ModelBuilder& b) { bn(b, 5); });
  EXPECT_FALSE(opset_convert(*ir, 13));
}

// then: Squeeze(outer x) with axes; else: Identity(outer x). Both read the enclosing graph.
onnx::GraphProto branch(const std::string& name, const std::string& op, std::vector<onnx::AttributeProto> attrs,
                        std::vector<int64_t> out_shape) {
  // All names derive from `name`: "t" gives graph t, node t_n and output t_out. The converter's
  // own constants build on the node name in turn, as in t_n_axes. The graph declares no inputs, so
  // "x" resolves in the enclosing scope.
  onnx::GraphProto g;
  g.set_name(name);
  *g.add_node() = make_node(op, {"x"}, {name + "_out"}, name + "_n", std::move(attrs));
  *g.add_output() = vinfo(name + "_out", out_shape);
  return g;
}

std::unique_ptr<IRGraph> if_graph(int64_t opset, const onnx::GraphProto& then_g, const onnx::GraphProto& else_g,
                                  Shape x_shape = {1, 3}, std::optional<Shape> z_shape = std::nullopt) {
  return graph_at(opset, [&](ModelBuilder& b) {
    // Pass `z_shape` only when a branch reads z. The reference captures are fine because graph_at
    // runs the builder before it returns.
    if (z_shape) b.input("z", {{z_shape->begin(), z_shape->end()}});
    b.input("x", {{x_shape.begin(), x_shape.end()}})
        .input("c", {}, onnx::TensorProto::BOOL)
        .node("If", {"c"}, {"y"}, "if", {attr("then_branch", then_g), attr("else_branch", else_g)})
        .output("y");
  });
}

// Keeps the order in which the node stores its attributes, because the tests use that order to
// tell a rewritten branch from an untouched one.
std::vector<std::string> attr_names(const onnx::NodeProto& n) {
  std::vector<std::string> out;
  for (const auto& a : n.attribute()) out.push_back(a.name());
  return out;
}

// One branch needs converting and the other does not. Squeeze takes its axes as an input from
// opset 13, while Identity stays as it is.
TEST(ConvertIf, BranchesFollowTheGraph) {
  // then: Squeeze(x[1, 3], axes [0]); else: Identity(z[3]).
  onnx::GraphProto else_g = branch("e", "Identity", {}, {3});
  // branch() wires its node to x. Reading z [3] instead gives this branch the same output shape as
  // the squeezed x, [1, 3] to [3].
  else_g.mutable_node(0)->set_input(0, "z");
  const auto graph = [&] {
    return if_graph(11, branch("t", "Squeeze", {ints("axes", {0})}, {3}), else_g, {1, 3}, Shape{3});
  };
  // An If evaluates only the branch its condition picks, so both values are needed to compare both
  // branches. The conversion works in place, hence a new graph for each round.
  for (bool cond : {true, false}) {
    SCOPED_TRACE(cond);
    auto g = graph();
    const SessionFeed feed{
        {"x", random_floats({1, 3}, 3)}, {"c", Array::scalar<bool>(cond)}, {"z", random_floats({3}, 4)}};
    const Array before = run_graph(*g, feed)[0];
    EXPECT_TRUE(opset_convert(*g, 13));
    const auto& n = node_of(*g, "if");
    // Only the then branch changed: it moves behind the else branch, which keeps its graph.
    EXPECT_EQ(attr_names(n), (Names{"else_branch", "then_branch"}));
    // Compares the whole message, so even a renamed node or a reordered field in the untouched
    // branch would fail.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(n.attribute(0).g(), else_g));
    const auto& t = n.attribute(1).g();
    EXPECT_EQ(t.input_size(), 0);  // a branch takes no inputs
    // The axes constant has to sit in the branch's own initializers, under a name taken from the
    // branch's node, rather than in the outer graph.
    EXPECT_EQ(inputs_of(t.node(0)), (Names{"x", "t_n_axes"}));
    ASSERT_EQ(t.initializer_size(), 1);
    EXPECT_EQ(t.initializer(0).name(), "t_n_axes");
    expect_close(run_graph(*g, feed)[0], before, 0);
  }
}

// TopK takes k as an input from opset 10, so the converter has to reach nodes two levels deep and
// add a constant there.
TEST(ConvertIf, NestedBranchesAndRefusals) {
  // then: an inner If whose then branch holds a TopK with k; converted from 9 to 10.
  onnx::GraphProto inner_then = branch("it", "TopK", {attr("k", int64_t{2})}, {2});
  // TopK has two outputs, values and indices. The helper names just the first, so the second is
  // added here; it is not an output of the branch.
  inner_then.mutable_node(0)->add_output("it_idx");
  onnx::GraphProto inner_else;
  inner_else.set_name("ie");
  *inner_else.add_node() = make_node("TopK", {"x"}, {"ie_out", "ie_idx"}, "ie_n", {attr("k", int64_t{2})});
  *inner_else.add_output() = vinfo("ie_out", std::vector<int64_t>{2});
  onnx::GraphProto outer_then;
  outer_then.set_name("ot");
  *outer_then.add_node() =
      make_node("If", {"c"}, {"ot_out"}, "inner", {attr("then_branch", inner_then), attr("else_branch", inner_else)});
  *outer_then.add_output() = vinfo("ot_out", std::vector<int64_t>{2});
  onnx::GraphProto outer_else = branch("oe", "TopK", {attr("k", int64_t{2})}, {2});
  outer_else.mutable_node(0)->add_output("oe_idx");
  auto ir = if_graph(9, outer_then, outer_else, {4});
  // Both Ifs read c, so true makes the evaluator run the innermost TopK alone. The inner else
  // branch is checked through its input count instead.
  const SessionFeed feed{{"x", random_floats({4}, 9)}, {"c", Array::scalar<bool>(true)}};
  const Array before = run_graph(*ir, feed)[0];
  EXPECT_TRUE(opset_convert(*ir, 10));
  const auto& outer = node_of(*ir, "if");
  // Looked up by name, because a converted branch moves behind the others and its index can't be
  // relied on.
  const onnx::GraphProto* ot = nullptr;
  for (const auto& a : outer.attribute())
    if (a.name() == "then_branch") ot = &a.g();
  ASSERT_TRUE(ot);
  const auto& inner = ot->node(0);
  for (const auto& a : inner.attribute()) {
    SCOPED_TRACE(a.name());
    EXPECT_EQ(a.g().node(0).input_size(), 2);  // x and the k constant
  }
  expect_close(run_graph(*ir, feed)[0], before, 0);

  // Branches without anything to convert are left as they are.
  ir = if_graph(11, branch("t", "Relu", {}, {1, 3}), branch("e", "Relu", {}, {1, 3}));
  // A false result and the unchanged attribute order together show that the If was not rewritten.
  EXPECT_FALSE(opset_convert(*ir, 13));
  EXPECT_EQ(attr_names(node_of(*ir, "if")), (Names{"then_branch", "else_branch"}));

  // A refusal inside a branch aborts; the If keeps its branches.
  onnx::GraphProto bad = branch("t", "Dropout", {attr("ratio", 0.5)}, {1, 3});
  // The mask output is what sets this Dropout apart from a plain one. The refusal has to travel
  // out of the branch to the caller of opset_convert.
  bad.mutable_node(0)->add_output("t_mask");
  ir = if_graph(9, bad, branch("e", "Relu", {}, {1, 3}));
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 12); }), "Not support 'Dropout' of opset-9!");
  // The then branch is still attribute 0 and its Dropout still reads x alone, so no ratio input
  // was left behind by the aborted conversion.
  EXPECT_EQ(node_of(*ir, "if").attribute(0).g().node(0).input_size(), 1);
}

}  // namespace
}  // namespace vexa
