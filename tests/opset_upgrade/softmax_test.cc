// The softmax family across opset 13 and the reversal of the system's own operators.
#include "upgrade_fixture.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// The softmax family keeps the shape of its input, so the output can declare `in` as well. The
// node is called "s", and the checks find it by that name.
std::unique_ptr<IRGraph> one(int64_t opset, const std::string& op, Shape in, std::vector<onnx::AttributeProto> attrs) {
  return graph_at(opset, [&](ModelBuilder& b) {
    b.input("x", {{in.begin(), in.end()}}).node(op, {"x"}, {"y"}, "s", attrs).output("y", {{in.begin(), in.end()}});
  });
}

// x [1, 12, 8] reshaped to the computed shape [1, 3, 4, 8] (Shape, Gather, Concat), then `op`:
// the Reshape's output has no shape before the constants fold. With `read`, a Neg reads the
// result; `between` adds nodes from the Reshape's output "r" to the tensor `op` reads. The graph
// output declares no shape either way.
std::unique_ptr<IRGraph> after_computed_reshape(const std::string& op, int64_t axis, bool read,
                                                const std::function<std::string(ModelBuilder&)>& between = {}) {
  return graph_at(11, [&](ModelBuilder& b) {
    // The shape is put together from x [1, 12, 8]: d0 = [1], mid = [3, 4] and d2 = [8] join to [1,
    // 3, 4, 8]. The Gather indices are vectors of one element, so each piece has rank 1 and can be
    // concatenated.
    b.input("x", {{1, 12, 8}})
        .init("i0", Array::from_vector(Ints{0}), false)
        .init("i2", Array::from_vector(Ints{2}), false)
        .init("mid", Array::from_vector(Ints{3, 4}), false)
        .node("Shape", {"x"}, {"xs"})
        .node("Gather", {"xs", "i0"}, {"d0"}, "", {attr("axis", int64_t{0})})
        .node("Gather", {"xs", "i2"}, {"d2"}, "", {attr("axis", int64_t{0})})
        .node("Concat", {"d0", "mid", "d2"}, {"to"}, "", {attr("axis", int64_t{0})})
        .node("Reshape", {"x", "to"}, {"r"});
    const std::string in = between ? between(b) : "r";
    // With `read` the result goes to the tensor "s" and the Neg produces the graph output;
    // otherwise the operator writes "y" itself.
    b.node(op, {in}, {read ? "s" : "y"}, "s", {attr("axis", axis)});
    if (read) b.node("Neg", {"s"}, {"y"});
    b.output("y");
  });
}

// An input whose first dimension is the symbol N.
std::unique_ptr<IRGraph> symbolic(const std::string& op, std::vector<onnx::AttributeProto> attrs) {
  ModelBuilder b(11);
  b.input("x", {{1, 3, 4}}).node(op, {"x"}, {"y"}, "s", attrs).output("y");
  // dim_param and dim_value share a oneof, so setting the symbol drops the 1 given above. It has
  // to happen before build(), which makes the model the graph is created from.
  b.graph().mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param(
      "N");
  return std::make_unique<IRGraph>(b.build());
}

// The check of a wrap whose input Reshape takes `shape` into the tensor `stem` + "_rsI", and
// whose softmax then reads `axis`.
std::function<void(const IRGraph&)> wrapped(const std::string& stem, Ints shape, int64_t axis) {
  // Captures by value, because the returned check runs after the arguments of this call are gone.
  return [=](const IRGraph& ir) {
    EXPECT_EQ(const_ints(ir, stem + "_rsI_shape"), shape);
    EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), axis);
  };
}

// Before opset 13 the operator normalizes over all dimensions from `axis` on taken together; from
// 13 it normalizes along that one axis. The wrap folds the trailing dimensions into one, applies
// the operator there and reshapes back. Where the axis is already the last, both meanings agree
// and no wrap is added.
TEST(ConvertSoftmax, OldAxisMeaningIsKeptByAWrap) {
  run_upgrade_cases({
      {"axis -1: the last axis, no wrap",
       [] {
         return one(11, "Softmax", {1, 2, 3, 4}, {attr("axis", int64_t{-1})});
       },
       13, true, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"Softmax"})); }, 1e-6f},
      {"no axis on rank 2: the last axis",
       [] {
         // The old default axis is 1, which is the last axis of a rank-2 input. The result is true
         // although no node is added.
         return one(11, "Softmax", {3, 4}, {});
       },
       13, true, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"Softmax"})); }, 1e-6f},
      {"no axis on [1, 3, 4, 5]: folded to [1, 60]",
       [] {
         // The default axis 1 covers 3 * 4 * 5 = 60 values, which have to be normalized together.
         return one(11, "Softmax", {1, 3, 4, 5}, {});
       },
       13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(op_types(ir), (Names{"Reshape", "Softmax", "Reshape"}));
         // The first Reshape is named after the tensor it reads, the second after the tensor it
         // restores.
         EXPECT_EQ(const_ints(ir, "x_rsI_shape"), (Ints{1, 60}));
         EXPECT_EQ(const_ints(ir, "y_rsO_shape"), (Ints{1, 3, 4, 5}));
         EXPECT_EQ(inputs_of(node_of(ir, "s")), (Names{"x_rsI"}));
         // The operator writes y_rsO so that the last Reshape can produce y, and readers of y and
         // the graph output need no change. That Reshape node is called y_rsO too.
         EXPECT_EQ(outputs_of(node_of(ir, "s")), (Names{"y_rsO"}));
         EXPECT_EQ(inputs_of(node_of(ir, "y_rsO")), (Names{"y_rsO", "y_rsO_shape"}));
       },
       1e-6f},
      {"LogSoftmax axis 2 on [2, 3, 4, 5]",
       [] {
         return one(11, "LogSoftmax", {2, 3, 4, 5}, {attr("axis", int64_t{2})});
       },
       13, true,
       [](const IRGraph& ir) {
         // Axis 2 folds 4 * 5 = 20 and is the last axis of the folded tensor.
         EXPECT_EQ(const_ints(ir, "x_rsI_shape"), (Ints{2, 3, 20}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 2);
       },
       1e-5f},
      {"a negative axis other than -1 is written as its position",
       [] {
         return one(11, "Softmax", {2, 3, 4, 5}, {attr("axis", int64_t{-2})});
       },
       13, true,
       [](const IRGraph& ir) {
         // -2 on rank 4 is position 2. Kept as -2 it would name axis 1 of the folded rank-3
         // tensor, so the position has to be written.
         EXPECT_EQ(const_ints(ir, "x_rsI_shape"), (Ints{2, 3, 20}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 2);
       },
       1e-6f},
      {"axis -2 after a computed Reshape: the rank is its shape input's length",
       [] { return after_computed_reshape("Softmax", -2, false); }, 13, true,
       [](const IRGraph& ir) {
         // In a Reshape target 0 copies the input's dimension and -1 takes the rest, so the rank
         // alone is enough to write it. The shape input has 4 elements, -2 becomes 2, and [1, 3,
         // 4, 8] folds to [1, 3, 32].
         EXPECT_EQ(const_ints(ir, "r_rsI_shape"), (Ints{0, 0, -1}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 2);
       },
       1e-6f},
      {"LogSoftmax axis -3 after a computed Reshape, read by another node",
       [] { return after_computed_reshape("LogSoftmax", -3, true); }, 13, true,
       [](const IRGraph& ir) {
         // -3 + 4 = 1, so one dimension is copied and the other three fold into 96.
         EXPECT_EQ(const_ints(ir, "r_rsI_shape"), (Ints{0, -1}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 1);
       },
       1e-5f},
      {"Softmax axis -2 after a computed Reshape and a Relu",
       [] {
         // Relu keeps the rank, so the search has to go on through it to the Reshape. The wrap is
         // then named after q, the tensor the Softmax reads.
         return after_computed_reshape("Softmax", -2, false, [](ModelBuilder& b) {
           b.node("Relu", {"r"}, {"q"});
           return "q";
         });
       },
       13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, "q_rsI_shape"), (Ints{0, 0, -1}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 2);
       },
       1e-6f},
      // A mask of rank 2 broadcast to the rank-4 scores: the larger rank counts.
      {"LogSoftmax axis -3 after a computed Reshape, a Mul by a scalar and an Add of a [4, 8] mask",
       [] {
         return after_computed_reshape("LogSoftmax", -3, false, [](ModelBuilder& b) {
           // k has rank 0 and the mask rank 2, against rank 4 from the Reshape. Counting from the
           // mask would put -3 out of range; with 4 it is axis 1.
           b.init("k", Array::scalar(0.5f))
               .init("mask", random_floats({4, 8}, 2))
               .node("Mul", {"r", "k"}, {"m"})
               .node("Add", {"m", "mask"}, {"q"});
           return "q";
         });
       },
       13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, "q_rsI_shape"), (Ints{0, -1}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 1);
       },
       1e-5f},
      // The rank walks on through every node whose output rank follows from its inputs'.
      {"Softmax axis -2 after a computed Reshape and an AveragePool",
       [] {
         return after_computed_reshape("Softmax", -2, false, [](ModelBuilder& b) {
           // Pooling without pads turns [1, 3, 4, 8] into [1, 3, 3, 7]. The sizes change but the
           // rank does not, so the fold gives [1, 3, 21].
           b.node("AveragePool", {"r"}, {"q"}, "", {attr("kernel_shape", Ints{2, 2})});
           return "q";
         });
       },
       13, true, wrapped("q", Ints{0, 0, -1}, 2), 1e-6f},
      {"LogSoftmax axis -2 after a computed Reshape, a Transpose and a MatMul by a [4, 5] weight",
       [] {
         return after_computed_reshape("LogSoftmax", -2, false, [](ModelBuilder& b) {
           // The Transpose gives [1, 3, 8, 4] and the product with [4, 5] gives [1, 3, 8, 5]. The
           // larger operand sets the rank of 4, and -2 becomes 2.
           b.init("w", random_floats({4, 5}, 3))
               .node("Transpose", {"r"}, {"t"}, "", {attr("perm", Ints{0, 1, 3, 2})})
               .node("MatMul", {"t", "w"}, {"q"});
           return "q";
         });
       },
       13, true, wrapped("q", Ints{0, 0, -1}, 2), 1e-5f},
      {"Softmax axis -2 after a computed Reshape and a ReduceMean dropping an axis",
       [] {
         return after_computed_reshape("Softmax", -2, false, [](ModelBuilder& b) {
           // With keepdims 0 the one reduced axis leaves: [1, 4, 8] has rank 3, so -2 becomes 1.
           // Counting with the old rank of 4 would give 2 and fold too little.
           b.node("ReduceMean", {"r"}, {"q"}, "", {attr("axes", Ints{1}), attr("keepdims", int64_t{0})});
           return "q";
         });
       },
       13, true, wrapped("q", Ints{0, -1}, 1), 1e-6f},
      {"Softmax axis -3 after a computed Reshape, a Concat with itself and an Unsqueeze",
       [] {
         return after_computed_reshape("Softmax", -3, false, [](ModelBuilder& b) {
           // The Concat gives [1, 6, 4, 8] and the Unsqueeze adds an axis, [1, 1, 6, 4, 8]. On
           // rank 5, -3 becomes 2 and 6 * 4 * 8 = 192 values fold together.
           b.node("Concat", {"r", "r"}, {"c"}, "", {attr("axis", int64_t{1})})
               .node("Unsqueeze", {"c"}, {"q"}, "", {attr("axes", Ints{0})});
           return "q";
         });
       },
       13, true, wrapped("q", Ints{0, 0, -1}, 2), 1e-6f},
      {"already at opset 13: nothing",
       [] {
         // At opset 13 axis 1 already means that single axis, and a wrap would change the result.
         return one(13, "Softmax", {2, 3, 4}, {attr("axis", int64_t{1})});
       },
       17, false, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"Softmax"})); }, 1e-6f},
  });
}

TEST(ConvertSoftmax, SymbolicAndUnknownShapes) {
  // A symbolic batch: zeros and -1, the restoring shape from a Shape node.
  auto ir = symbolic("Hardmax", {});
  // Calls the softmax step directly, to see the nodes it reports before the driver places them.
  // Their order matters: the Shape node has to come before the Reshape that reads its output.
  const auto r = _convert_softmax(*ir, *ir->node().Mutable(0), "s", 13);
  EXPECT_TRUE(r.changed);
  ASSERT_EQ(r.nodes_add.size(), 3u);
  EXPECT_EQ(r.nodes_add[0].op_type() + r.nodes_add[1].op_type() + r.nodes_add[2].op_type(), "ReshapeShapeReshape");
  // Starts from a new graph, because the direct call worked on the node of the first one.
  ir = symbolic("Hardmax", {});
  EXPECT_TRUE(opset_convert(*ir, 13));
  // The 0 copies whatever N is at run time and -1 takes 3 * 4 = 12.
  EXPECT_EQ(const_ints(*ir, "x_rsI_shape"), (Ints{0, -1}));
  // With a known shape y_rsO_shape is a constant. Here a Shape node of that name reads the
  // original x, since the batch is known only at run time.
  EXPECT_EQ(inputs_of(node_of(*ir, "y_rsO_shape")), (Names{"x"}));
  // The batch of 2 differs from the 1 the model was first built with, so a batch fixed by the
  // conversion would fail here.
  const SessionFeed feed{{"x", random_floats({2, 3, 4}, 1)}};
  auto before = symbolic("Hardmax", {});
  // Hardmax gives only zeros and ones, so the outputs can be compared exactly.
  expect_close(run_graph(*ir, feed)[0], run_graph(*before, feed)[0], 0);

  // No shape at all: axis -1 needs no wrap; another negative axis has no rank to count from.
  const auto unknown = [](int64_t axis) {
    return graph_at(11, [&](ModelBuilder& b) {
      b.input("x", std::nullopt).node("Softmax", {"x"}, {"y"}, "s", {attr("axis", axis)}).output("y");
    });
  };
  ir = unknown(-1);
  EXPECT_TRUE(opset_convert(*ir, 13));
  EXPECT_EQ(op_types(*ir), (Names{"Softmax"}));
  ir = unknown(-2);
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 13); }),
            "Softmax('s'): the axis -2 counts from the end of an input of unknown rank!");
}

// A branch that feeds no output declares no shape at its end: the walk finds the rank there
// as well, and an unnamed node is named by its output where no rank is found.
TEST(ConvertSoftmax, RankOfABranchWithoutOutputAndUnnamedNodes) {
  auto ir = graph_at(11, [](ModelBuilder& b) {
    // `to` is a graph input, so its values can't be folded into a shape. Its declared length of 4
    // still gives the rank of r, the pooling keeps it, and -2 becomes 2.
    b.input("x", {{1, 12, 8}})
        .input("to", {{4}}, onnx::TensorProto::INT64)
        .node("Reshape", {"x", "to"}, {"r"})
        .node("AveragePool", {"r"}, {"a"}, "", {attr("kernel_shape", Ints{1, 1})})
        .node("Softmax", {"a"}, {"dead"}, "", {attr("axis", int64_t{-2})})
        .node("Relu", {"x"}, {"y"})
        .output("y", {{1, 12, 8}});
  });
  EXPECT_TRUE(opset_convert(*ir, 13));
  EXPECT_EQ(const_ints(*ir, "a_rsI_shape"), (Ints{0, 0, -1}));

  const auto unknown = graph_at(11, [](ModelBuilder& b) {
    b.input("x", std::nullopt).node("Softmax", {"x"}, {"y"}, "", {attr("axis", int64_t{-2})}).output("y");
  });
  EXPECT_EQ(error_of([&] { opset_convert(*unknown, 13); }),
            "Softmax('y'): the axis -2 counts from the end of an input of unknown rank!");
}

// Both nodes read x with the default axis 1, so both wraps ask for the name x_rsI and for the
// folded shape [2, 12].
TEST(ConvertSoftmax, TwoWrapsOfOneInputGetTheirOwnNames) {
  auto ir = graph_at(11, [](ModelBuilder& b) {
    b.input("x", {{2, 3, 4}})
        .node("Softmax", {"x"}, {"a"}, "s1")
        .node("LogSoftmax", {"x"}, {"b"}, "s2")
        .output("a", {{2, 3, 4}})
        .output("b", {{2, 3, 4}});
  });
  NumericCheck numbers(*ir);
  EXPECT_TRUE(opset_convert(*ir, 13));
  EXPECT_EQ(inputs_of(node_of(*ir, "s1")), (Names{"x_rsI"}));
  // The second wrap gets a "+" on the taken name, and its shape constant is named after the
  // result: x_rsI+_shape.
  EXPECT_EQ(inputs_of(node_of(*ir, "s2")), (Names{"x_rsI+"}));
  EXPECT_EQ(const_ints(*ir, "x_rsI+_shape"), (Ints{2, 12}));
  numbers.expect_unchanged(1e-5f);
}

TEST(ConvertSoftmax, SystemOperatorsTurnBackIntoStandardOnes) {
  run_upgrade_cases({
      {"uxSoftmaxV13 keeps its axis",
       [] {
         // This operator already normalizes along one axis. Treated like an old Softmax, axis 1 on
         // [2, 3, 4] would be folded to [2, 12] and give other values, so only the type may
         // change.
         return one(12, "uxSoftmaxV13", {2, 3, 4}, {attr("axis", int64_t{1})});
       },
       13, true,
       [](const IRGraph& ir) {
         EXPECT_EQ(op_types(ir), (Names{"Softmax"}));
         EXPECT_EQ(ir.get_attr_int(node_of(ir, "s"), "axis"), 1);
       },
       1e-6f},
      {"uxLogSoftmaxV13",
       [] {
         return one(12, "uxLogSoftmaxV13", {2, 3, 4}, {attr("axis", int64_t{-1})});
       },
       13, true, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"LogSoftmax"})); }, 1e-6f},
      {"uxHardSwish stays below opset 14",
       [] {
         // The standard HardSwish begins with opset 14. A target of 13 has nothing to turn this
         // node into, so it stays and the result is false.
         return one(12, "uxHardSwish", {2, 3}, {});
       },
       13, false, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"uxHardSwish"})); }, 0},
      {"uxHardSwish at opset 14",
       [] {
         // The same graph one opset further: crossing 14 is what triggers the replacement.
         return one(12, "uxHardSwish", {2, 3}, {});
       },
       14, true, [](const IRGraph& ir) { EXPECT_EQ(op_types(ir), (Names{"HardSwish"})); }, 1e-6f},
  });
}

}  // namespace
}  // namespace vexa
