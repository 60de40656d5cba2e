// The connected-operand walk: entry order up and down, crossing once, the extra op types.
#include "tuner_kit.h"

namespace vexa {
namespace {

using namespace test;
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(const ConnectedOperands& m) {
  Entries e;
  for (const auto& [name, side] : m) e.emplace_back(name, enum_text(side));
  return e;
}

Array shape_const(std::vector<int64_t> v) { return Array::from_vector(v); }

// Conv -> c -> Reshape(c, shape) -> r -> Transpose -> t -> Sigmoid "S" -> s
std::unique_ptr<IRGraph> chain_up() {
  return test::ModelBuilder()
      .input("x", {1, 2, 2, 2})
      .init("w", floats(std::vector<float>(4, 0.5f), {2, 2, 1, 1}), false)
      .init("shape", shape_const({1, 2, 4}), false)
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Reshape", {"c", "shape"}, {"r"}, "R")
      .node("Transpose", {"r"}, {"t"}, "T", {attr("perm", std::vector<int64_t>{0, 2, 1})})
      .node("Sigmoid", {"t"}, {"s"}, "S")
      .output("s", {1, 4, 2})
      .ir();
}

// N -> a, read by a Reshape, a Conv and a Transpose, in that order.
std::unique_ptr<IRGraph> fan_down() {
  return test::ModelBuilder()
      .input("x", {1, 2, 2, 2})
      .init("w", floats(std::vector<float>(4, 0.5f), {2, 2, 1, 1}), false)
      .init("shape", shape_const({1, 8}), false)
      .node("Relu", {"x"}, {"a"}, "N")
      .node("Reshape", {"a", "shape"}, {"ra"}, "R")
      .node("Conv", {"a", "w"}, {"ca"}, "conv")
      .node("Transpose", {"a"}, {"ta"}, "T", {attr("perm", std::vector<int64_t>{0, 2, 3, 1})})
      .output("ra", {1, 8})
      .output("ca", {1, 2, 2, 2})
      .output("ta", {1, 2, 2, 2})
      .ir();
}

// v -> Identity -> w; x = Reshape(w), y = Transpose(w); S = Add(x, y)
std::unique_ptr<IRGraph> shared_identity() {
  return test::ModelBuilder()
      .input("v", {2, 2})
      .init("shape", shape_const({2, 2}), false)
      .node("Identity", {"v"}, {"w"}, "I")
      .node("Reshape", {"w", "shape"}, {"x"}, "R")
      .node("Transpose", {"w"}, {"y"}, "T")
      .node("Add", {"x", "y"}, {"s"}, "S")
      .output("s", {2, 2})
      .ir();
}

// x -> AveragePool -> p -> Reshape -> r; the start node N feeds the pooling.
std::unique_ptr<IRGraph> pooled() {
  return test::ModelBuilder()
      .input("x", {1, 2, 4, 4})
      .init("shape", shape_const({1, 8}), false)
      .node("Relu", {"x"}, {"n"}, "N")
      .node("AveragePool", {"n"}, {"p"}, "P",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Reshape", {"p", "shape"}, {"r"}, "R")
      .output("r", {1, 8})
      .ir();
}

TEST(ConnectedOperands, WalkOrders) {
  const std::vector<std::string_view> none, pools = {"AveragePool", "GlobalAveragePool"};
  struct Case {
    std::string name;
    GraphMaker graph;
    std::string start;
    const std::vector<std::string_view>& op_type;
    std::optional<WalkDir> dir;
    Entries expect;
  };
  const std::vector<Case> cases = {
      {"up through T and R, deepest first",
       chain_up,
       "S",
       none,
       WalkDir::up,
       {{"c", "top"}, {"r", "top"}, {"t", "top"}}},
      {"both directions, up first", chain_up, "T", none, std::nullopt, {{"c", "top"}, {"r", "top"}, {"t", "bottom"}}},
      {"down: Reshape, the tensor, Transpose",
       fan_down,
       "N",
       none,
       WalkDir::down,
       {{"ra", "bottom"}, {"a", "bottom"}, {"ta", "bottom"}}},
      {"down from a Conv", fan_down, "conv", none, WalkDir::down, {{"ca", "bottom"}}},
      {"Add over a shared Identity",
       shared_identity,
       "S",
       none,
       WalkDir::up,
       {{"v", "top"}, {"w", "top"}, {"x", "top"}, {"y", "top"}}},
      {"a graph input ends the walk up", shared_identity, "I", none, WalkDir::up, {{"v", "top"}}},
      {"stops at average pooling", pooled, "N", none, WalkDir::down, {{"n", "bottom"}}},
      {"crosses pooling when asked",
       pooled,
       "N",
       pools,
       WalkDir::down,
       {{"r", "bottom"}, {"p", "bottom"}, {"n", "bottom"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ir = c.graph();
    EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, c.start), c.op_type, c.dir)), c.expect);
  }
}

TEST(ConnectedOperands, ConstantInputsAndRepeatedTensor) {
  // Inputs all initializers, outputs graph outputs: only the outputs, "bottom". A tensor read
  // twice by the start node is one entry.
  const auto ir = test::ModelBuilder()
                      .input("x", {2})
                      .init("k", floats({1, 2}), false)
                      .node("Identity", {"k"}, {"y"}, "K")
                      .node("Add", {"x", "x"}, {"z"}, "A")
                      .output("y", {2})
                      .output("z", {2})
                      .ir();
  EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, "K"))), (Entries{{"y", "bottom"}}));
  EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, "A"), {}, WalkDir::up)), (Entries{{"x", "top"}}));
}

TEST(ConnectedOperands, ComputedShapeInputIsWalkedToo) {
  // Reshape(x, Identity(s)): crossing the Reshape upward enters the shape tensor and crosses
  // its Identity producer.
  const auto ir = test::ModelBuilder()
                      .input("x", {2, 2})
                      .input("s", {2}, onnx::TensorProto::INT64)
                      .node("Identity", {"s"}, {"s2"}, "I")
                      .node("Reshape", {"x", "s2"}, {"r"}, "R")
                      .node("Relu", {"r"}, {"y"}, "S")
                      .output("y", {2, 2})
                      .ir();
  EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, "S"), {}, WalkDir::up)),
            (Entries{{"x", "top"}, {"s", "top"}, {"s2", "top"}, {"r", "top"}}));
}

TEST(ConnectedOperands, AScatterIsNotCrossedDownwards) {
  // x -> Sigmoid "S" -> u; y = ScatterND(x, idx, u) -> Reshape -> r: y holds x's values beside
  // u's, so the walk down from the Sigmoid ends at u, and the walk down from x's Relu at x.
  const auto ir = test::ModelBuilder()
                      .input("a", {4, 2})
                      .init("idx", shape_const({0, 2}).reshape({2, 1}), false)
                      .init("shape", shape_const({8}), false)
                      .node("Relu", {"a"}, {"x"}, "N")
                      .node("Slice", {"x", "s0", "s1"}, {"v"}, "slice")
                      .init("s0", shape_const({1}), false)
                      .init("s1", shape_const({3}), false)
                      .node("Sigmoid", {"v"}, {"u"}, "S")
                      .node("ScatterND", {"x", "idx", "u"}, {"y"}, "scatter")
                      .node("Reshape", {"y", "shape"}, {"r"}, "R")
                      .output("r", {8})
                      .ir();
  EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, "S"), {}, WalkDir::down)),
            (Entries{{"u", "bottom"}}));
  EXPECT_EQ(entries(get_connected_operands(*ir, test::node_of(*ir, "N"), {}, WalkDir::down)),
            (Entries{{"v", "bottom"}, {"x", "bottom"}}));
}

TEST(ConnectedOperands, NodeOutsideTheGraphGivesNothing) {
  const auto ir = chain_up();
  onnx::NodeProto stranger = test_common::make_node("Relu", {"t"}, {"q"}, "stranger", {});
  EXPECT_TRUE(get_connected_operands(*ir, stranger).empty());
}

}  // namespace
}  // namespace vexa
