// Sub-graphs (If branches, Loop bodies, at any depth): links, use counts, free lists, the
// clean-up and the node order all see what a sub-graph reads from outside.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// A branch graph computing `out` = op(`outer`) from an outer-scope tensor.
onnx::GraphProto branch(const std::string& name, const std::string& op, const std::string& outer,
                        const std::string& out) {
  onnx::GraphProto g;
  g.set_name(name);
  *g.add_node() = make_node(op, {outer}, {out}, name + "_node");
  *g.add_output() = vinfo(out, std::nullopt);
  return g;
}

// Loop body: (iter, cond, v) -> (cond, v + outer).
onnx::GraphProto loop_body(const std::string& outer) {
  onnx::GraphProto g;
  g.set_name("body");
  *g.add_input() = vinfo("iter", std::vector<int64_t>{}, kI64);
  *g.add_input() = vinfo("cond_in", std::vector<int64_t>{}, onnx::TensorProto::BOOL);
  *g.add_input() = vinfo("v_in", std::nullopt);
  *g.add_node() = make_node("Identity", {"cond_in"}, {"cond_out"}, "body_cond");
  *g.add_node() = make_node("Add", {"v_in", outer}, {"v_out"}, "body_add");
  *g.add_output() = vinfo("cond_out", std::vector<int64_t>{}, onnx::TensorProto::BOOL);
  *g.add_output() = vinfo("v_out", std::nullopt);
  return g;
}

onnx::ModelProto if_model() {
  // x -> r0 (Relu) -> a; If(c): then Identity(x), else Neg(x) -> z; Add(a, z) -> y.
  return ModelBuilder()
      .input("x", {{2}})
      .input("c", {std::vector<int64_t>{}}, onnx::TensorProto::BOOL)
      .node("Relu", {"x"}, {"a"}, "r0")
      .node("If", {"c"}, {"z"}, "if",
            {attr("then_branch", branch("then", "Identity", "x", "tz")),
             attr("else_branch", branch("else", "Neg", "x", "ez"))})
      .node("Add", {"a", "z"}, {"y"}, "add")
      .output("y")
      .build();
}

TEST(IRGraphSubgraphs, BranchNodesAreLinkedButNotListed) {
  IRGraph ir(if_model());
  EXPECT_EQ(ir.nodes.names(), (std::vector<std::string>{"r0", "if", "add"}));
  std::vector<std::string> readers;
  for (auto* n : ir.operands.at("x").outputs) readers.push_back(n->name());
  EXPECT_EQ(readers, (std::vector<std::string>{"r0", "then_node", "else_node"}));
  EXPECT_EQ(ir.operands.at("tz").input->name(), "then_node");
  // x is last read inside the If branches: freed at the If's position.
  EXPECT_EQ(ir.can_frees, (std::vector<std::vector<std::string>>{{}, {"c", "x"}, {"a", "z"}}));
  EXPECT_EQ(ir.operands.at("x").used_cnt, 3);
  // Shape inference writes into the existing messages: branch nodes keep their handles.
  const onnx::NodeProto* then_node = ir.operands.at("tz").input;
  ir.rebuild({.clean_shape = true});
  EXPECT_EQ(ir.operands.at("tz").input, then_node);
}

TEST(IRGraphSubgraphs, AFailedInferenceLeavesTheBranchesAsTheyWere) {
  // The output's element type contradicts the sum's: both attempts of the rebuild's
  // inference fail after the If's branches were inferred, and the branches keep their
  // declared outputs untouched.
  onnx::ModelProto m = if_model();
  auto& y = *m.mutable_graph()->mutable_output(0);
  y.mutable_type()->mutable_tensor_type()->set_elem_type(kI64);
  IRGraph ir(m);
  const auto& node_if = ir.node()[1];
  ASSERT_EQ(node_if.op_type(), "If");
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(node_if.attribute(k).name());
    EXPECT_EQ(node_if.attribute(k).g().SerializeAsString(), m.graph().node(1).attribute(k).g().SerializeAsString())
        << node_if.attribute(k).g().DebugString();
  }
}

TEST(IRGraphSubgraphs, LoopBodyReadsCountAtTheLoop) {
  // x read by r0 (position 0) and inside the Loop body (position 1).
  auto m = ModelBuilder()
               .input("x", {{2}})
               .input("n", {std::vector<int64_t>{}}, kI64)
               .node("Relu", {"x"}, {"v0"}, "r0")
               .node("Loop", {"n", "", "v0"}, {"v"}, "loop", {attr("body", loop_body("x"))})
               .output("v")
               .build();
  IRGraph ir(m);
  ASSERT_EQ(ir.can_frees.size(), 2u);
  EXPECT_EQ(ir.can_frees[0], std::vector<std::string>{});
  EXPECT_NE(std::find(ir.can_frees[1].begin(), ir.can_frees[1].end(), "x"), ir.can_frees[1].end());
  EXPECT_FALSE(ir.is_invalid("x"));
}

// A constant and a node result read only inside a Loop body nested in an If branch.
onnx::ModelProto nested_model() {
  onnx::GraphProto then_g;
  then_g.set_name("then");
  *then_g.add_node() = make_node("Loop", {"n", "", "x"}, {"tv"}, "inner_loop", {attr("body", loop_body("k"))});
  *then_g.add_output() = vinfo("tv", std::nullopt);
  onnx::GraphProto else_g = branch("else", "Identity", "x", "ev");
  return ModelBuilder()
      .input("x", {{2}})
      .input("n", {std::vector<int64_t>{}}, kI64)
      .input("c", {std::vector<int64_t>{}}, onnx::TensorProto::BOOL)
      .init("w", iota({2}))
      .node("Mul", {"x", "w"}, {"k"}, "make_k")
      .node("Relu", {"x"}, {"dead"}, "dead_node")
      .node("If", {"c"}, {"y"}, "if", {attr("then_branch", then_g), attr("else_branch", else_g)})
      .output("y")
      .build();
}

TEST(IRGraphSubgraphs, CleanUpKeepsWhatOnlyNestedGraphsRead) {
  IRGraph ir(nested_model());
  ir.rebuild({.clean_node = true});
  EXPECT_EQ(ir.nodes.names(), (std::vector<std::string>{"make_k", "if"}));
  EXPECT_EQ(ir.consts, std::vector<std::string>{"w"});
  EXPECT_EQ(ir.inputs, (std::vector<std::string>{"x", "n", "c"}));
  std::vector<std::string> readers;
  for (auto* n : ir.operands.at("k").outputs) readers.push_back(n->name());
  EXPECT_EQ(readers, std::vector<std::string>{"body_add"});
}

TEST(IRGraphSubgraphs, UnneededInputsAreThoseOnlyDeadNodesReadInsideTheirBranchesToo) {
  // x is also read by a dead node, n and c only inside the live If: all needed.
  EXPECT_EQ(IRGraph(nested_model()).unneeded_inputs(), std::vector<std::string>{});
  // c and d are read only by an If whose result no output needs, d only in its branches.
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .input("c", {std::vector<int64_t>{}}, onnx::TensorProto::BOOL)
                 .input("d", {{2}})
                 .node("Relu", {"x"}, {"y"}, "live")
                 .node("If", {"c"}, {"z"}, "dead_if",
                       {attr("then_branch", branch("then", "Identity", "d", "tz")),
                        attr("else_branch", branch("else", "Neg", "d", "ez"))})
                 .output("y")
                 .build());
  EXPECT_EQ(ir.unneeded_inputs(), (std::vector<std::string>{"c", "d"}));
  ir.rebuild({.clean_node = true});  // the clean-up drops the same inputs
  EXPECT_EQ(ir.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(ir.unneeded_inputs(), std::vector<std::string>{});
}

TEST(IRGraphSubgraphs, SortPlacesANodeAfterWhatItsSubgraphsRead) {
  // The If reads k only inside its branch; k's producer stands after it.
  auto m = nested_model();
  auto* nodes = m.mutable_graph()->mutable_node();
  nodes->SwapElements(0, 2);  // [if, dead_node, make_k]
  IRGraph ir(m);
  ir.rebuild({.sort_nodes = true});
  EXPECT_EQ(node_names(ir.node()), (std::vector<std::string>{"dead_node", "make_k", "if"}));
}

}  // namespace
}  // namespace vexa
