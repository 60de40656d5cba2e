// Topological node order and the free lists.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

struct NodeSpec {
  const char* op;
  std::vector<std::string> in, out;
  const char* name;
};

// Outputs are declared without shapes, so that no model check runs on unsorted lists.
onnx::ModelProto graph_of(const std::vector<std::string>& inputs, const std::vector<NodeSpec>& nodes,
                          const std::vector<std::string>& outputs, bool with_const = false) {
  ModelBuilder b;
  for (const auto& i : inputs) b.input(i, {{2}});
  if (with_const) b.init("k", iota({2}));
  for (const auto& n : nodes) b.node(n.op, n.in, n.out, n.name);
  for (const auto& o : outputs) b.output(o);
  return b.build();
}

// Records in order with their producer and readers by node name, and the free lists.
std::vector<std::string> tables_of(const IRGraph& ir) {
  std::vector<std::string> out;
  for (const auto& [name, op] : ir.operands) {
    std::string row = name + " <- " + (op.input ? op.input->name() : "") + " ->";
    for (const auto* c : op.outputs) row += " " + c->name();
    out.push_back(row + " x" + std::to_string(op.used_cnt));
  }
  for (const auto& frees : ir.can_frees) {
    std::string row = "frees:";
    for (const auto& f : frees) row += " " + f;
    out.push_back(row);
  }
  return out;
}

TEST(NodeOrder, SortCases) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<NodeSpec> nodes;
    std::vector<std::string> outputs;
    std::vector<std::string> sorted;
  };
  const std::vector<Case> cases = {
      {"producers first",
       {"A", "B"},
       {{"Add", {"X", "Y"}, {"Z"}, "z"}, {"Relu", {"A"}, {"X"}, "x"}, {"Relu", {"B"}, {"Y"}, "y"}},
       {"Z"},
       {"x", "y", "z"}},
      {"depth first",
       {"A"},
       {{"Relu", {"A"}, {"X"}, "P"},
        {"Neg", {"A"}, {"Y"}, "Q"},
        {"Abs", {"X"}, {"R1"}, "R"},
        {"Exp", {"Y"}, {"S1"}, "S"}},
       {"R1", "S1"},
       {"P", "R", "Q", "S"}},
      {"already in visit order",
       {"A"},
       {{"Relu", {"A"}, {"X"}, "P"},
        {"Abs", {"X"}, {"R1"}, "R"},
        {"Neg", {"A"}, {"Y"}, "Q"},
        {"Exp", {"Y"}, {"S1"}, "S"}},
       {"R1", "S1"},
       {"P", "R", "Q", "S"}},
      {"seeds in name order",
       {"B", "A"},
       {{"Add", {"A", "B"}, {"X"}, "add"}, {"Relu", {"B"}, {"Y"}, "rb"}, {"Neg", {"A"}, {"Z"}, "na"}},
       {"X", "Y", "Z"},
       {"na", "add", "rb"}},
      {"two outputs read by one node",
       {"A"},
       {{"Split", {"A"}, {"S0", "S1"}, "split"}, {"Add", {"S0", "S1"}, {"T"}, "add"}},
       {"T"},
       {"split", "add"}},
      {"a cycle leaves the list unchanged",
       {"A"},
       {{"Add", {"A", "D"}, {"C"}, "c"}, {"Relu", {"C"}, {"D"}, "d"}, {"Neg", {"C"}, {"E"}, "e"}},
       {"E"},
       {"c", "d", "e"}},
      {"a node of constants only leaves the list unchanged",
       {"A"},
       {{"Relu", {"X"}, {"Y"}, "late"}, {"Neg", {"A"}, {"X"}, "early"}, {"Identity", {"k"}, {"K"}, "konly"}},
       {"Y", "K"},
       {"late", "early", "konly"}},
      {"an omitted input neither blocks nor orders",
       {"A"},
       {{"Clip", {"X", "", ""}, {"Y"}, "clip"}, {"Relu", {"A"}, {"X"}, "relu"}},
       {"Y"},
       {"relu", "clip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(graph_of(c.inputs, c.nodes, c.outputs, /*with_const=*/true));
    ir.rebuild({.sort_nodes = true});
    EXPECT_EQ(node_names(ir.node()), c.sorted);
    EXPECT_EQ(ir.nodes.names(), c.sorted);
    // The tables are those of the list in its new order, as a fresh fill makes them.
    IRGraph fresh(ir.model);
    EXPECT_EQ(tables_of(ir), tables_of(fresh));
  }
}

TEST(NodeOrder, AGraphInputNoNodeReadsFailsTheSort) {
  // An annotation tensor stays a graph input although no node reads it.
  IRGraph ir(graph_of({"B", "B_quant_scale"}, {{"Neg", {"B"}, {"C"}, "n"}}, {"C"}));
  try {
    ir.rebuild({.sort_nodes = true});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The input 'B_quant_scale' is not read by any node!");
  }
  // Only the records of the described tensors are left, none linked.
  EXPECT_EQ(ir.operands.keys(), (std::vector<std::string>{"B", "B_quant_scale", "C"}));
  for (const auto& [name, op] : ir.operands) {
    EXPECT_EQ(op.input, nullptr) << name;
    EXPECT_TRUE(op.outputs.empty()) << name;
  }
}

TEST(NodeOrder, SortKeepsNodeHandles) {
  IRGraph ir(graph_of(
      {"A", "B"}, {{"Add", {"X", "Y"}, {"Z"}, "z"}, {"Relu", {"A"}, {"X"}, "x"}, {"Relu", {"B"}, {"Y"}, "y"}}, {"Z"}));
  onnx::NodeProto* z = &ir.node()[0];
  ir.rebuild({.sort_nodes = true});
  EXPECT_EQ(&ir.node()[2], z);
  EXPECT_EQ(ir.operands.at("Z").input, z);
}

TEST(NodeOrder, DeepChainSortsWithoutExhaustingTheStack) {
  std::vector<NodeSpec> nodes;
  std::vector<std::string> names(20000);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "t" + std::to_string(i);
  nodes.push_back({"Relu", {"A"}, {names[0]}, "n0"});
  for (size_t i = 1; i < names.size(); ++i) nodes.push_back({"Relu", {names[i - 1]}, {names[i]}, "n"});
  std::swap(nodes[0], nodes[1]);
  IRGraph ir(graph_of({"A"}, nodes, {names.back()}));
  ir.rebuild({.sort_nodes = true});
  EXPECT_EQ(ir.node()[0].input(0), "A");
}

TEST(FreeLists, LastReaderFreesATensor) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    std::vector<std::string> outputs;
    std::vector<std::vector<std::string>> frees;
  };
  const std::vector<Case> cases = {
      {"read twice by one node", {{"Add", {"A", "A"}, {"B"}, "add"}}, {"B"}, {{"A"}}},
      {"read at positions 0 and 2",
       {{"Relu", {"A"}, {"B"}, "r"}, {"Neg", {"B"}, {"C"}, "n"}, {"Add", {"A", "C"}, {"D"}, "add"}},
       {"D"},
       {{}, {"B"}, {"A", "C"}}},
      {"graph output read last by a node",
       {{"Relu", {"A"}, {"B"}, "r"}, {"Neg", {"B"}, {"C"}, "n"}},
       {"B", "C"},
       {{"A"}, {"B"}}},
      {"constants are never listed",
       {{"Add", {"A", "k"}, {"B"}, "add"}, {"Mul", {"B", "k"}, {"C"}, "mul"}},
       {"C"},
       {{"A"}, {"B"}}},
      {"in the order of the last reads",
       {{"Relu", {"A"}, {"B"}, "r"}, {"Sum", {"A", "B", "A"}, {"C"}, "s"}, {"Sum", {"C", "B", "C"}, {"D"}, "t"}},
       {"D"},
       {{}, {"A"}, {"B", "C"}}},
      // (no operator types "B": the output has no shape and the model is not checked)
      {"a node writing a constant's name",
       {{"Relu", {"A"}, {"k"}, "r"}, {"uxUnknown", {"A", "k"}, {"B"}, "u"}},
       {"B"},
       {{}, {"A"}}},
      {"empty names", {{"Dropout", {"A"}, {"B", ""}, "d"}, {"Clip", {"B", "", ""}, {"C"}, "c"}}, {"C"}, {{"A"}, {"B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(graph_of({"A"}, c.nodes, c.outputs, /*with_const=*/true));
    EXPECT_EQ(ir.can_frees, c.frees);
    // The lists filled with the links agree with a walk counting the reads afresh.
    std::vector<int64_t> counts;
    for (const auto& [name, op] : ir.operands) counts.push_back(op.used_cnt);
    ir._create_can_frees();
    EXPECT_EQ(std::vector(ir.can_frees.begin() + static_cast<std::ptrdiff_t>(c.frees.size()), ir.can_frees.end()),
              c.frees);
    std::vector<int64_t> recounted;
    for (const auto& [name, op] : ir.operands) recounted.push_back(op.used_cnt);
    EXPECT_EQ(counts, recounted);
  }
  IRGraph empty(ModelBuilder().build());
  EXPECT_TRUE(empty.can_frees.empty());
}

}  // namespace
}  // namespace vexa
