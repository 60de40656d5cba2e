// Two-Transpose and two-Reshape fusion, Transpose bypass, top Reshape removal,
// Transpose-Reshape-Transpose fusion and the Squeeze fold, through the rule engine.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;
using Names = std::vector<std::string>;

TEST(ReduceRules, TwoTransposes) {
  run_rule_cases({
      {"inverse perms on a rank-4 input: both go (the bypass takes them first)",
       [] {
         return chain_graph({1, 3, 8, 8}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 3, 1, 2}}});
       },
       {"bypass_two_transpose"},
       {"Relu"},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(ir.node().Get(0)), Names{"x"}); }},
      {"unit axes swapped among themselves cancel",
       [] {
         return chain_graph({1, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}});
       },
       {"bypass_two_transpose"},
       {"Relu"}},
      {"a moved axis of size 2 folds into one Transpose",
       [] {
         return chain_graph({2, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}});
       },
       {"fuse_two_transpose"},
       {"Transpose", "Relu"},
       [](const IRGraph& ir) {
         EXPECT_EQ(ir.get_attr_ints(ir.node().Get(0), "perm"), (std::vector<int64_t>{1, 0, 2, 3}));
       }},
      {"the first output is a graph output: nothing",
       [] {
         auto ir = chain_graph({2, 3, 4}, {{"Transpose", {1, 0, 2}}, {"Transpose", {0, 2, 1}}});
         *ir->graph().add_output() = vinfo("t0", std::vector<int64_t>{3, 2, 4});
         ir->rebuild();
         return ir;
       },
       {},
       {"Transpose", "Transpose", "Relu"}},
      {"a cancelling pair at a graph output folds, keeping the output name",
       [] {
         return chain_graph({1, 3, 4, 4}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 3, 1, 2}}}, "");
       },
       {"fuse_two_transpose"},
       {"Transpose"}},
  });
}

// With no shape known, a composition that moves axes folds: it does not vanish.
TEST(ReduceRules, TwoTransposesOfUnknownShapeCancelOnlyAsTheIdentity) {
  for (const auto& [p1, ops] : {std::pair{std::vector<int64_t>{1, 0, 2}, Names{"Relu"}},
                                std::pair{std::vector<int64_t>{0, 1, 2}, Names{"Transpose", "Relu"}}}) {
    SCOPED_TRACE(ops.size());
    ModelBuilder b;
    b.input("x", std::nullopt)
        .node("Transpose", {"x"}, {"a"}, "t0", {attr("perm", std::vector<int64_t>{1, 0, 2})})
        .node("Transpose", {"a"}, {"b"}, "t1", {attr("perm", p1)})
        .node("Relu", {"b"}, {"y"}, "relu")
        .output("y");
    IRGraph ir(b.build());
    run_fuse_reduce(ir);
    EXPECT_EQ(graph_ops(ir), ops);
  }
}

TEST(ReduceRules, TwoReshapes) {
  const auto conv_chain = [](std::vector<int64_t> mid, bool input_direct = false) {
    ModelBuilder b;
    b.input("x", {{1, 3, 4, 4}});
    std::string in = "x";
    if (!input_direct) {
      b.init("w", random_floats({3, 3, 1, 1}, 2)).node("Conv", {"x", "w"}, {"c"}, "conv");
      b.node("Relu", {"c"}, {"side"}, "side");  // a second reader of the Conv's output
      in = "c";
    }
    b.init("s0", Array::from_vector(mid))
        .init("s1", Array::from_vector(std::vector<int64_t>{1, 3, 4, 4}))
        .node("Reshape", {in, "s0"}, {"m"}, "rs0")
        .node("Reshape", {"m", "s1"}, {"r"}, "rs1")
        .node("Relu", {"r"}, {"y"}, "relu")
        .output("y");
    if (!input_direct) b.output("side");
    return std::make_unique<IRGraph>(b.build());
  };
  run_rule_cases({
      {"the middle name is kept for a 3-D middle between 4-D shapes",
       [&] {
         return conv_chain({1, 3, 16});
       },
       {"fuse_two_reshape"},
       {"Conv", "Relu", "Reshape", "Relu"},
       [](const IRGraph& ir) {
         EXPECT_EQ(outputs_of(node_named(ir, "conv")), Names{"m"});
         EXPECT_EQ(inputs_of(node_named(ir, "side")), Names{"m"});
         EXPECT_EQ(inputs_of(node_named(ir, "rs1")).at(0), "m");
       }},
      {"a 4-D middle: the second Reshape reads the input",
       [&] {
         return conv_chain({1, 3, 2, 8});
       },
       {"fuse_two_reshape"},
       {"Conv", "Relu", "Reshape", "Relu"},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_named(ir, "rs1")).at(0), "c"); }},
      {"a graph input feeding the chain: the general case",
       [&] {
         return conv_chain({1, 3, 16}, true);
       },
       {"fuse_two_reshape"},
       {"Reshape", "Relu"},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_named(ir, "rs1")).at(0), "x"); }},
      {"a constant feeding the chain has no producer: the general case",
       [] {
         ModelBuilder b;
         b.input("x", {{1, 3, 4, 4}})
             .init("c", random_floats({1, 3, 4, 4}, 4))
             .init("s0", Array::from_vector(std::vector<int64_t>{1, 3, 16}))
             .init("s1", Array::from_vector(std::vector<int64_t>{1, 3, 4, 4}))
             .node("Reshape", {"c", "s0"}, {"m"}, "rs0")
             .node("Reshape", {"m", "s1"}, {"r"}, "rs1")
             .node("Add", {"x", "r"}, {"y"}, "add")
             .output("y");
         return std::make_unique<IRGraph>(b.build());
       },
       {"fuse_two_reshape"},
       {"Reshape", "Add"},
       [](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_named(ir, "rs1")).at(0), "c"); }},
      {"outer shapes that differ",
       [] {
         return chain_graph({2, 6}, {{"Reshape", {12}}, {"Reshape", {3, 4}}});
       },
       {"fuse_two_reshape"},
       {"Reshape", "Relu"}},
  });
}

TEST(ReduceRules, TransposeBypass) {
  const auto fan = [](std::vector<int64_t> in, std::vector<int64_t> p0, std::vector<std::vector<int64_t>> back,
                      bool relu) {
    ModelBuilder b;
    b.input("x", in).node("Transpose", {"x"}, {"t"}, "t0", {attr("perm", p0)});
    for (size_t k = 0; k < back.size(); ++k) {
      const std::string n = std::to_string(k);
      b.node("Transpose", {"t"}, {"b" + n}, "tp" + n, {attr("perm", back[k])})
          .node("Neg", {"b" + n}, {"y" + n}, "neg" + n)
          .output("y" + n);
    }
    if (relu) b.node("Relu", {"t"}, {"r"}, "relu").output("r");
    return std::make_unique<IRGraph>(b.build());
  };
  run_rule_cases({
      {"two undoing consumers: all three go",
       [&] {
         return fan({1, 3, 8, 8}, {0, 2, 3, 1}, {{0, 3, 1, 2}, {0, 3, 1, 2}}, false);
       },
       {"bypass_two_transpose"},
       {"Neg", "Neg"}},
      {"another reader keeps the first Transpose",
       [&] {
         return fan({1, 3, 8, 8}, {0, 2, 3, 1}, {{0, 3, 1, 2}}, true);
       },
       {"bypass_two_transpose"},
       {"Transpose", "Neg", "Relu"}},
      {"unit axes: an equivalent order undoes it",
       [&] {
         return fan({1, 1, 4, 5}, {1, 0, 2, 3}, {{0, 1, 2, 3}}, false);
       },
       {"bypass_two_transpose"},
       {"Neg"}},
      {"no equivalent order",
       [&] {
         return fan({2, 1, 4, 5}, {1, 0, 2, 3}, {{0, 1, 2, 3}}, true);
       },
       {},
       {"Transpose", "Transpose", "Neg", "Relu"}},
      {"more than nine unit axes",
       [&] {
         return fan({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10},
                    {{9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 11, 10}}, false);
       },
       {"bypass_two_transpose"},
       {"Neg"}},
  });
}

TEST(ReduceRules, TopReshape) {
  const auto fan = [](std::vector<std::string> ops) {
    ModelBuilder b;
    b.input("x", {{2, 6}}).init("s", Array::from_vector(std::vector<int64_t>{12}));
    b.node("Reshape", {"x", "s"}, {"t"}, "top");
    for (size_t k = 0; k < ops.size(); ++k) {
      const std::string n = std::to_string(k);
      if (ops[k] == "Reshape") {
        b.init("s" + n, Array::from_vector(k % 2 ? std::vector<int64_t>{3, 4} : std::vector<int64_t>{4, 3}));
        b.node("Reshape", {"t", "s" + n}, {"y" + n}, "r" + n);
      } else {
        b.node(ops[k], {"t"}, {"y" + n}, "r" + n);
      }
      b.output("y" + n);
    }
    return std::make_unique<IRGraph>(b.build());
  };
  run_rule_cases({
      {"three Reshapes read the top one's input",
       [&] {
         return fan({"Reshape", "Reshape", "Reshape"});
       },
       {"remove_top_reshape"},
       {"Reshape", "Reshape", "Reshape"},
       [](const IRGraph& ir) {
         for (const auto& n : ir.node()) EXPECT_EQ(n.input(0), "x");
       }},
      {"another op among the consumers",
       [&] {
         return fan({"Reshape", "Reshape", "Neg"});
       },
       {},
       {"Reshape", "Reshape", "Reshape", "Neg"}},
  });
  // A consumer that reads the output as its shape keeps the top Reshape.
  ModelBuilder b;
  b.input("x", {{12}}, kI64)
      .init("s", Array::from_vector(std::vector<int64_t>{12}))
      .init("s0", Array::from_vector(std::vector<int64_t>{3, 4}))
      .init("d", Array::from_vector(std::vector<float>(12, 1.0f)))
      .node("Reshape", {"x", "s"}, {"t"}, "top")
      .node("Reshape", {"t", "s0"}, {"y"}, "r0")
      .node("Reshape", {"d", "t"}, {"z"}, "reads_shape")
      .output("y")
      .output("z");
  IRGraph ir(b.build());
  EXPECT_EQ(run_fuse_reduce(ir), Names{});
  EXPECT_EQ(graph_ops(ir), (Names{"Reshape", "Reshape", "Reshape"}));
}

TEST(ReduceRules, TransposeReshapeTranspose) {
  run_rule_cases({
      {"[6, 4, 1] -> [4, 6, 1] -> [4, 2, 3]",
       [] {
         return chain_graph({6, 4, 1}, {{"Transpose", {1, 0, 2}}, {"Reshape", {4, 2, 3}}, {"Transpose", {0, 1, 2}}});
       },
       {"fuse_transpose_reshape_transpose"},
       {"Reshape", "Transpose", "Relu"},
       [](const IRGraph& ir) {
         EXPECT_EQ(const_ints(ir, ir.node().Get(0).input(1)), (std::vector<int64_t>{2, 3, 4}));
         EXPECT_EQ(ir.get_attr_ints(ir.node().Get(1), "perm"), (std::vector<int64_t>{2, 0, 1}));
       }},
      {"a Reshape that changes the rank",
       [] {
         return chain_graph({2, 3, 4}, {{"Transpose", {1, 0, 2}}, {"Reshape", {12, 2}}, {"Transpose", {1, 0}}});
       },
       {},
       {"Transpose", "Reshape", "Transpose", "Relu"}},
  });
}

TEST(ReduceRules, SqueezeIntoReshapeInNoTable) {
  ModelBuilder b;
  b.input("x", {{4, 16}})
      .init("s", Array::from_vector(std::vector<int64_t>{1, 1, 64}))
      .init("ax", Array::from_vector(std::vector<int64_t>{0, 1}))
      .node("Reshape", {"x", "s"}, {"m"}, "rs")
      .node("Squeeze", {"m", "ax"}, {"y"}, "sq")
      .output("y");
  IRGraph ir(b.build());
  NumericCheck numbers(ir);
  EXPECT_EQ(run_fuse_reduce(ir), Names{});  // no table names it
  QuantTab tab;
  const auto r = rules::_p_fuse_squeeze_into_reshape(ir, {ir.node().Mutable(0), ir.node().Mutable(1)}, tab);
  ASSERT_EQ(r.nodes_rm.size(), 1u);
  EXPECT_EQ(r.nodes_rm[0]->name(), "sq");
  ir.remove_nodes(r.nodes_rm);
  EXPECT_EQ(outputs_of(ir.node().Get(0)), Names{"y"});
  EXPECT_EQ(const_ints(ir, "s"), (std::vector<int64_t>{64}));
  numbers.expect_unchanged(0);
}

TEST(ReduceTables, RowsInTheirPlaces) {
  Names keys;
  for (const auto& row : rules::fuse_reduce()) {
    keys.push_back(row.key);
    EXPECT_TRUE(row.n_pre_nodes.empty() && row.q_equal && !row.limit && row.excl_npu.empty()) << row.key;
  }
  EXPECT_EQ(keys, (Names{"bypass_two_transpose", "fuse_two_reshape", "fuse_two_transpose",
                         "fuse_transpose_reshape_transpose", "remove_top_reshape"}));
  EXPECT_TRUE(rules::cvt_reduce().empty());
}

}  // namespace
}  // namespace vexa
