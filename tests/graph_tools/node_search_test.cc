// Connected-node search, breadth-first runs and pattern matching.
#include <functional>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Keeps the list's order and dereferences each entry, so the list must not hold null.
Names names_of(const std::vector<onnx::NodeProto*>& nodes) {
  Names out;
  for (const auto* n : nodes) out.push_back(n->name());
  return out;
}

// x [1, 4, 8, 8] -> s: Relu -> a, then `tail` adds nodes reading "a"; constants w
// (1x1 conv weight), k (per-channel), shp (same shape) and perm come along.
onnx::ModelProto chain(const std::function<void(ModelBuilder&)>& tail) {
  // The tail has to declare the graph outputs itself, as nothing here adds one. The 1x1 weight
  // maps 4 channels to 4, so a Conv keeps the [1, 4, 8, 8] shape and the tails can chain nodes
  // freely.
  ModelBuilder b(13);
  b.input("x", {{1, 4, 8, 8}})
      .init("w", iota({4, 4, 1, 1}))
      .init("k", iota({1, 4, 1, 1}))
      .init("shp", Array::from_vector(std::vector<int64_t>{1, 4, 8, 8}))
      .node("Relu", {"x"}, {"a"}, "s");
  // Runs after s is added, so the nodes stay in topological order: "a" is written before a tail
  // node reads it.
  tail(b);
  return b.build();
}

// The walk starts behind s, which is not part of the result. The names list the nodes passed on
// the way and end with the wanted node. If the walk stops early, the names already gathered are
// dropped too.
TEST(ConnectedNode, WalksSingleConsumersOverPassThroughNodes) {
  struct Case {
    const char* what;
    std::function<void(ModelBuilder&)> tail;
    Names op_types;
    // Chooses which op types may be passed: "no_change" lets Relu and MaxPool through, "swap" lets
    // Reshape through as well as Add and PRelu with a constant, and an empty mode takes the list
    // from skip.
    std::string mode = "no_change";
    // Here exclude takes types out of the "swap" set, while skip counts with the empty mode and
    // has no effect under "no_change".
    Names exclude, skip;
    bool allow_output = true;
    Names expected;  // empty: not found
  } cases[] = {
      {"range-keeping chain",
       [](ModelBuilder& b) {
         b.node("Relu", {"a"}, {"b"}, "r1")
             .node("MaxPool", {"b"}, {"c"}, "mp", {attr("kernel_shape", std::vector<int64_t>{1, 1})})
             .node("Conv", {"c", "w"}, {"d"}, "conv")
             .output("d");
       },
       {"Conv"},
       "no_change",
       {},
       {},
       true,
       {"r1", "mp", "conv"}},
      {"a Sigmoid stops it",
       [](ModelBuilder& b) {
         // r1 is passed before the Sigmoid stops the walk, yet the expected names are empty: a
         // failed search reports no partial path.
         b.node("Relu", {"a"}, {"b"}, "r1")
             .node("Sigmoid", {"b"}, {"c"}, "sg")
             .node("Conv", {"c", "w"}, {"d"}, "conv")
             .output("d");
       },
       {"Conv"},
       "no_change",
       {},
       {},
       true,
       {}},
      {"skip_ops are ignored in the default mode",
       [](ModelBuilder& b) {
         b.node("Sigmoid", {"a"}, {"c"}, "sg").node("Conv", {"c", "w"}, {"d"}, "conv").output("d");
       },
       {"Conv"},
       "no_change",
       {},
       {"Sigmoid"},
       true,
       {}},
      {"direct consumer",
       [](ModelBuilder& b) {
         b.node("Conv", {"a", "w"}, {"d"}, "conv").output("d");
       },
       {"Conv"},
       "no_change",
       {},
       {},
       true,
       {"conv"}},
      {"wanted node writes a graph output",
       [](ModelBuilder& b) {
         // The same graph as the direct consumer row; allow_output set to false alone turns the
         // hit into a miss.
         b.node("Conv", {"a", "w"}, {"d"}, "conv").output("d");
       },
       {"Conv"},
       "no_change",
       {},
       {},
       false,
       {}},
      {"two consumers",
       [](ModelBuilder& b) {
         // The Conv would match, but "a" also feeds sg, and the walk goes on only where a tensor
         // has a single consumer.
         b.node("Conv", {"a", "w"}, {"d"}, "conv").node("Sigmoid", {"a"}, {"e"}, "sg").output("d").output("e");
       },
       {"Conv"},
       "no_change",
       {},
       {},
       true,
       {}},
      {"no consumer", [](ModelBuilder& b) { b.output("a"); }, {"Relu"}, "no_change", {}, {}, true, {}},
      {"one node reading the tensor twice",
       [](ModelBuilder& b) {
         // Consumers are counted by node, not by input slot, so mul filling both slots is still
         // one consumer.
         b.node("Mul", {"a", "a"}, {"m"}, "mul").output("m");
       },
       {"Mul"},
       "no_change",
       {},
       {},
       true,
       {"mul"}},
      {"swap: Reshape passes",
       [](ModelBuilder& b) {
         b.node("Reshape", {"a", "shp"}, {"r"}, "rs").node("Conv", {"r", "w"}, {"d"}, "conv").output("d");
       },
       {"Conv"},
       "swap",
       {},
       {},
       true,
       {"rs", "conv"}},
      {"swap: excluded Reshape stops",
       [](ModelBuilder& b) {
         b.node("Reshape", {"a", "shp"}, {"r"}, "rs").node("Conv", {"r", "w"}, {"d"}, "conv").output("d");
       },
       {"Conv"},
       "swap",
       {"Reshape"},
       {},
       true,
       {}},
      {"swap: Add and PRelu with a constant pass",
       [](ModelBuilder& b) {
         b.node("Add", {"a", "k"}, {"p"}, "add")
             .node("PRelu", {"p", "k"}, {"q"}, "prelu")
             .node("Softmax", {"q"}, {"d"}, "sm")
             .output("d");
       },
       {"Softmax"},
       "swap",
       {},
       {},
       true,
       {"add", "prelu", "sm"}},
      {"swap: Add of two computed tensors stops",
       [](ModelBuilder& b) {
         // The second operand x is a graph input rather than an initializer, so the Add does not
         // count as one with a constant.
         b.node("Add", {"a", "x"}, {"p"}, "add").node("Softmax", {"p"}, {"d"}, "sm").output("d");
       },
       {"Softmax"},
       "swap",
       {},
       {},
       true,
       {}},
      {"swap: Conv never passes",
       [](ModelBuilder& b) {
         // This Conv has a constant weight as well, so a constant operand is not enough for a node
         // to pass; its type has to qualify.
         b.node("Conv", {"a", "w"}, {"p"}, "conv").node("Softmax", {"p"}, {"d"}, "sm").output("d");
       },
       {"Softmax"},
       "swap",
       {},
       {},
       true,
       {}},
      {"caller's list",
       [](ModelBuilder& b) {
         b.node("Reshape", {"a", "shp"}, {"r"}, "rs")
             .node("Transpose", {"r"}, {"t"}, "tp", {attr("perm", std::vector<int64_t>{0, 1, 2, 3})})
             .node("Softmax", {"t"}, {"d"}, "sm")
             .output("d");
       },
       {"Softmax"},
       "",
       {},
       {"Reshape", "Transpose"},
       true,
       {"rs", "tp", "sm"}},
      {"caller's list without Relu",
       [](ModelBuilder& b) { b.node("Relu", {"a"}, {"r"}, "r1").node("Softmax", {"r"}, {"d"}, "sm").output("d"); },
       {"Softmax"},
       "",
       {},
       {"Reshape", "Transpose"},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row builds its own graph, and it must outlive r, whose node pointer is read below.
    IRGraph ir(chain(c.tail));
    const auto r = get_connected_node(ir, node_of(ir, "s"), c.op_types, c.mode, c.exclude, c.skip, c.allow_output);
    EXPECT_EQ(r.names, c.expected);
    // A miss leaves the node null, so it is mapped to an empty string before the comparison with
    // the last expected name.
    const std::string found = r.node ? r.node->name() : "";
    EXPECT_EQ(found, c.expected.empty() ? "" : c.expected.back());
  }
}

// Split writes p and q, and the MatMul reads q. The walk looks at p, which no node reads, so
// nothing is found.
TEST(ConnectedNode, OnlyTheFirstOutputIsFollowed) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{2, 4}})
                 .init("w", iota({4, 4}))
                 .node("Split", {"x"}, {"p", "q"}, "s", {attr("axis", int64_t{0})})
                 .node("MatMul", {"q", "w"}, {"y"}, "mm")
                 .output("p")
                 .output("y")
                 .build());
  const auto r = get_connected_node(ir, node_of(ir, "s"), {"MatMul"});
  EXPECT_EQ(r.node, nullptr);
  EXPECT_TRUE(r.names.empty());
}

// x -> s: Relu feeds A (Sigmoid) and B (Tanh); C: Add(A, B) -> y.
onnx::ModelProto diamond() {
  // A is added before B, and the breadth-first results below list them in that order. C reads
  // both, so it can be reached by two paths.
  return ModelBuilder(13)
      .input("x", {{2, 4}})
      .node("Relu", {"x"}, {"a"}, "s")
      .node("Sigmoid", {"a"}, {"p"}, "A")
      .node("Tanh", {"a"}, {"q"}, "B")
      .node("Add", {"p", "q"}, {"y"}, "C")
      .output("y")
      .build();
}

TEST(ContinuousNodes, BreadthFirstOverAllOutputs) {
  IRGraph ir(diamond());
  auto* s = &node_of(ir, "s");
  struct Case {
    // An upper limit on the nodes returned, counting the start node: 0 gives an empty list, and 9
    // gives the four nodes that exist. C is listed once although both A and B lead to it.
    int64_t n;
    Names expected;
  } cases[] = {{0, {}}, {1, {"s"}}, {3, {"s", "A", "B"}}, {4, {"s", "A", "B", "C"}}, {9, {"s", "A", "B", "C"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(names_of(get_continuous_nodes(ir, s, c.n)), c.expected);
  }

  IRGraph split(ModelBuilder(13)
                    .input("x", {{2, 4}})
                    .node("Split", {"x"}, {"p", "q"}, "sp", {attr("axis", int64_t{0})})
                    .node("Relu", {"p"}, {"pa"}, "A")
                    .node("Relu", {"pa"}, {"pb"}, "A2")
                    .node("Tanh", {"q"}, {"qa"}, "B")
                    .output("pb")
                    .output("qa")
                    .build());
  // With a limit of 3 the two orders differ: depth-first would return sp, A, A2, while
  // breadth-first takes B from the second output before going on to A2.
  EXPECT_EQ(names_of(get_continuous_nodes(split, &node_of(split, "sp"), 3)), (Names{"sp", "A", "B"}));
}

TEST(PatternMatch, PositionByPosition) {
  IRGraph ir(diamond());
  const std::vector<onnx::NodeProto*> run = get_continuous_nodes(ir, &node_of(ir, "s"), 4);
  struct Case {
    const char* what;
    std::vector<onnx::NodeProto*> nodes;
    // Position i of the pattern is tested against node i, and a braced position accepts any of its
    // types.
    OpPattern pattern;
    bool expected;
  } cases[] = {
      {"exact", run, {"Relu", "Sigmoid", "Tanh", "Add"}, true},
      {"sets", run, {"Relu", {"Sigmoid", "Tanh"}, {"Sigmoid", "Tanh"}, {"Add", "Mul"}}, true},
      {"one type accepts only itself", run, {"Relu", "Sigmoid", "Tanh", "Mul"}, false},
      {"list shorter than pattern", {run[0], run[1], run[2]}, {"Relu", "Sigmoid", "Tanh", "Add"}, false},
      {"empty against empty", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_sub_graph(c.nodes, c.pattern), c.expected);
  }
  // "Conv" is a prefix of "ConvTranspose", so this fails if accepts compares by substring instead
  // of by the whole name.
  EXPECT_FALSE(OpSet("ConvTranspose").accepts("Conv"));
}

// Candidates are tried in list order as start nodes. m0 leads to a Relu and fails, m1 leads to a
// Softmax and wins, and m2 would match too but comes later.
TEST(PatternMatch, FirstMatchingCandidate) {
  // Two MatMul chains: m0 -> Relu, m1 -> Softmax.
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{2, 4}})
                 .init("w", iota({4, 4}))
                 .node("MatMul", {"x", "w"}, {"a"}, "m0")
                 .node("Relu", {"a"}, {"ya"}, "r")
                 .node("MatMul", {"x", "w"}, {"b"}, "m1")
                 .node("Softmax", {"b"}, {"yb"}, "sm")
                 .node("MatMul", {"x", "w"}, {"c"}, "m2")
                 .node("Softmax", {"c"}, {"yc"}, "sm2")
                 .output("ya")
                 .output("yb")
                 .output("yc")
                 .build());
  std::vector<onnx::NodeProto*> all;
  // The reference matters: the pointers must lead to the graph's own nodes, not to a loop copy.
  for (auto& n : ir.node()) all.push_back(&n);
  const auto hit = get_subgraph_nodes(ir, all, {"MatMul", "Softmax"});
  // Stops the test before the dereference below if there was no match.
  ASSERT_TRUE(hit);
  EXPECT_EQ(names_of(*hit), (Names{"m1", "sm"}));
  EXPECT_FALSE(get_subgraph_nodes(ir, {}, {"MatMul"}));
  EXPECT_FALSE(get_subgraph_nodes(ir, all, {{"MatMul", "Gemm"}, "Softmax"}));
  EXPECT_FALSE(get_subgraph_nodes(ir, all, {"MatMul", "Tanh"}));
}

}  // namespace
}  // namespace vexa
