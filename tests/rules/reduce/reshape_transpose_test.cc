// Two-Transpose and two-Reshape fusion, Transpose bypass, top Reshape removal,
// Transpose-Reshape-Transpose fusion and the Squeeze fold.
#include <algorithm>

#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

TEST(ReduceRules, TwoTransposes) {
  auto first_is_output = reduce_chain({2, 3, 4}, {{"Transpose", {1, 0, 2}}, {"Transpose", {0, 2, 1}}});
  first_is_output.b.output("t0", std::vector<int64_t>{3, 2, 4});
  const RuleCase cases[] = {
      {.name = "inverse perms on a rank-4 input: both go (the bypass takes them first)",
       .model = chain_model({1, 3, 8, 8}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 3, 1, 2}}}),
       .op_counts = {{"Transpose", 0}},
       .fired = {"bypass_two_transpose"}},
      {.name = "unit axes swapped among themselves cancel",
       .model = chain_model({1, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}}),
       .op_counts = {{"Transpose", 0}},
       .fired = {"bypass_two_transpose"}},
      {.name = "a moved axis of size 2 folds into one Transpose",
       .model = chain_model({2, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}}),
       .op_counts = {{"Transpose", 1}},
       .fired = {"fuse_two_transpose"}},
      {.name = "a cancelling pair at a graph output folds, keeping the output name",
       .model = chain_model({1, 3, 4, 4}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 3, 1, 2}}}, ""),
       .op_counts = {{"Transpose", 1}},
       .fired = {"fuse_two_transpose"}},
      {.name = "the first output is a graph output: nothing",
       .model = first_is_output.build(),
       .fires = false,
       .rows = {"bypass_two_transpose"}},
      {.name = "perms that do not undo each other",
       .model = chain_model({2, 3, 8, 8}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 2, 3, 1}}}),
       .op_counts = {{"Transpose", 1}},
       .fired = {"fuse_two_transpose"}},
      // Alone (the bypass is not tried), the fusion cancels the pair itself.
      {.name = "inverse perms: the fusion's own cancel path",
       .model = chain_model({1, 3, 8, 8}, {{"Transpose", {0, 2, 3, 1}}, {"Transpose", {0, 3, 1, 2}}}),
       .op_counts = {{"Transpose", 0}},
       .fired = {"fuse_two_transpose"},
       .passes = Names{"fuse_two_transpose"}},
      {.name = "unit axes swapped among themselves: the fusion's own cancel path",
       .model = chain_model({1, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}}),
       .op_counts = {{"Transpose", 0}},
       .fired = {"fuse_two_transpose"},
       .passes = Names{"fuse_two_transpose"}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// With no shape known, a composition that moves axes folds: it does not vanish.
TEST(ReduceRules, TwoTransposesOfUnknownShapeCancelOnlyAsTheIdentity) {
  for (const auto& [p1, ops] :
       {std::pair{Ints{1, 0, 2}, Names{"Relu"}}, std::pair{Ints{0, 1, 2}, Names{"Transpose", "Relu"}}}) {
    SCOPED_TRACE(ops.size());
    ModelBuilder b;
    b.input("x", std::nullopt)
        .node("Transpose", {"x"}, {"a"}, "t0", {attr("perm", Ints{1, 0, 2})})
        .node("Transpose", {"a"}, {"b"}, "t1", {attr("perm", p1)})
        .node("Relu", {"b"}, {"y"}, "relu")
        .output("y");
    IRGraph ir(b.build());
    run_fuse_reduce(ir);
    EXPECT_EQ(op_types(ir), ops);
  }
}

// x -> [Conv -> c, read by a side Relu] -> Reshape(mid) -> Reshape([1, 3, 4, 4]) -> Relu.
ModelBuilder reshape_pair(Ints mid, bool from_conv = true) {
  ModelBuilder b;
  b.input("x", {{1, 3, 4, 4}});
  std::string in = "x";
  if (from_conv) {
    b.init("w", iota({3, 3, 1, 1})).node("Conv", {"x", "w"}, {"c"}, "conv");
    b.node("Relu", {"c"}, {"side"}, "side");
    in = "c";
  }
  b.init("s0", Array::from_vector(mid))
      .init("s1", Array::from_vector(Ints{1, 3, 4, 4}))
      .node("Reshape", {in, "s0"}, {"m"}, "rs0")
      .node("Reshape", {"m", "s1"}, {"r"}, "rs1")
      .node("Relu", {"r"}, {"y"}, "relu")
      .output("y");
  if (from_conv) b.output("side");
  return b;
}

// A constant (no producer) through two Reshapes, added to x.
onnx::ModelProto reshapes_of_constant() {
  ModelBuilder b;
  b.input("x", {{1, 3, 4, 4}})
      .init("c", iota({1, 3, 4, 4}))
      .init("s0", Array::from_vector(Ints{1, 3, 16}))
      .init("s1", Array::from_vector(Ints{1, 3, 4, 4}))
      .node("Reshape", {"c", "s0"}, {"m"}, "rs0")
      .node("Reshape", {"m", "s1"}, {"r"}, "rs1")
      .node("Add", {"x", "r"}, {"y"}, "add")
      .output("y");
  return b.build();
}

TEST(ReduceRules, TwoReshapes) {
  const RuleCase cases[] = {
      {.name = "a 3-D middle between 4-D shapes",
       .model = reshape_pair({1, 3, 16}).build(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
      {.name = "a 4-D middle",
       .model = reshape_pair({1, 3, 2, 8}).build(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
      {.name = "a graph input feeding the chain",
       .model = reshape_pair({1, 3, 16}, false).build(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
      {.name = "a constant (no producer) feeding the chain",
       .model = reshapes_of_constant(),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
      {.name = "outer shapes that differ",
       .model = chain_model({2, 6}, {{"Reshape", {12}}, {"Reshape", {3, 4}}}),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
      // Found by the rule fuzzer: the 0 copied the middle's 12, and on x it copied 2.
      {.name = "a 0 in the second target copies the middle's extent",
       .model = chain_model({2, 6}, {{"Reshape", {12}}, {"Reshape", {0}}}),
       .fires = false,
       .rows = {"fuse_two_reshape"},
       .reason = "copies extent 0"},
      {.name = "a 0 in the second target over an extent both share",
       .model = chain_model({2, 6}, {{"Reshape", {2, 3, 2}}, {"Reshape", {0, 6}}}),
       .op_counts = {{"Reshape", 1}},
       .fired = {"fuse_two_reshape"}},
  };
  // Pairs that restore their input's shape are the bypass's in the module's table.
  const std::vector<RuleRow> rows = fuse_reduce_rows({"fuse_two_reshape"});
  run_rule_cases(cases, {rows, {}, {}});
}

// On float16 data: the folded pairs keep the data's type in their records and constants.
TEST(ReduceRules, Float16) {
  const RuleCase cases[] = {
      // (pairs that restore their input's shape are the bypass's in the module's table)
      {.name = "two Reshapes",
       .model = as_float16(reshape_pair({1, 3, 16}).build()),
       .fired = {"fuse_two_reshape"},
       .passes = Names{"fuse_two_reshape"}},
      {.name = "two Reshapes of a constant",
       .model = as_float16(reshapes_of_constant()),
       .rows = {"fuse_two_reshape"},
       .passes = Names{"fuse_two_reshape"}},
      {.name = "two Transposes",
       .model = as_float16(chain_model({2, 1, 5, 6}, {{"Transpose", {1, 0, 2, 3}}, {"Transpose", {0, 1, 2, 3}}})),
       .rows = {"fuse_two_transpose"}},
      {.name = "Reshape then Transpose",
       .model = as_float16(chain_model({1, 3, 4, 1}, {{"Reshape", {1, 1, 3, 4}}, {"Transpose", {0, 2, 3, 1}}})),
       .fired = {"fuse_reshape_transpose"},
       .passes = Names{"fuse_reshape_transpose"}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Which tensor the second Reshape reads afterwards: the middle name where it is kept.
TEST(ReduceRules, TwoReshapesKeepTheMiddleName) {
  struct Case {
    const char* what;
    ModelBuilder model;
    std::string conv_out, rs1_reads;
  } cases[] = {
      {"3-D middle: the Conv writes the middle tensor", reshape_pair({1, 3, 16}), "m", "m"},
      {"4-D middle: the general case", reshape_pair({1, 3, 2, 8}), "c", "c"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model.build());
    const std::vector<RuleRow> rows = fuse_reduce_rows({"fuse_two_reshape"});
    run_fuse_reduce(ir, {rows, {}, {}});
    EXPECT_EQ(node_of(ir, "conv").output(0), c.conv_out);
    EXPECT_EQ(node_of(ir, "side").input(0), c.conv_out);
    EXPECT_EQ(node_of(ir, "rs1").input(0), c.rs1_reads);
  }
}

// t0 = Transpose(x, p0) read by Transposes (each to a Neg and a graph output) and maybe a Relu.
onnx::ModelProto transpose_fan(Ints in, Ints p0, std::vector<Ints> back, bool relu) {
  ModelBuilder b;
  b.input("x", in).node("Transpose", {"x"}, {"t"}, "t0", {attr("perm", p0)});
  for (size_t k = 0; k < back.size(); ++k) {
    const std::string n = std::to_string(k);
    b.node("Transpose", {"t"}, {"b" + n}, "tp" + n, {attr("perm", back[k])})
        .node("Neg", {"b" + n}, {"y" + n}, "neg" + n)
        .output("y" + n);
  }
  if (relu) b.node("Relu", {"t"}, {"r"}, "relu").output("r");
  return b.build();
}

TEST(ReduceRules, TransposeBypass) {
  const RuleCase cases[] = {
      {.name = "two undoing consumers: all three go",
       .model = transpose_fan({1, 3, 8, 8}, {0, 2, 3, 1}, {{0, 3, 1, 2}, {0, 3, 1, 2}}, false),
       .op_counts = {{"Transpose", 0}},
       .fired = {"bypass_two_transpose"}},
      {.name = "another reader keeps the first Transpose",
       .model = transpose_fan({1, 3, 8, 8}, {0, 2, 3, 1}, {{0, 3, 1, 2}}, true),
       .op_counts = {{"Transpose", 1}},
       .fired = {"bypass_two_transpose"}},
      {.name = "unit axes: an equivalent order undoes it",
       .model = transpose_fan({1, 1, 4, 5}, {1, 0, 2, 3}, {{0, 1, 2, 3}}, false),
       .op_counts = {{"Transpose", 0}},
       .fired = {"bypass_two_transpose"}},
      {.name = "no equivalent order",
       .model = transpose_fan({2, 1, 4, 5}, {1, 0, 2, 3}, {{0, 1, 2, 3}}, true),
       .fires = false,
       .rows = {"bypass_two_transpose"},
       .passes = std::vector<std::string>{"bypass_two_transpose"}},
      {.name = "ten unit axes",
       .model = transpose_fan({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10},
                              {{9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 11, 10}}, false),
       .op_counts = {{"Transpose", 0}},
       .fired = {"bypass_two_transpose"}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// x -> top Reshape -> the consumers, each to a graph output.
onnx::ModelProto reshape_fan(const Names& ops) {
  ModelBuilder b;
  b.input("x", {{2, 6}}).init("s", Array::from_vector(Ints{12})).node("Reshape", {"x", "s"}, {"t"}, "top");
  for (size_t k = 0; k < ops.size(); ++k) {
    const std::string n = std::to_string(k);
    if (ops[k] == "Reshape") {
      b.init("s" + n, Array::from_vector(k % 2 ? Ints{3, 4} : Ints{4, 3}));
      b.node("Reshape", {"t", "s" + n}, {"y" + n}, "r" + n);
    } else {
      b.node(ops[k], {"t"}, {"y" + n}, "r" + n);
    }
    b.output("y" + n);
  }
  return b.build();
}

TEST(ReduceRules, TopReshape) {
  // A consumer that reads the output as its shape.
  ModelBuilder as_shape;
  as_shape.input("x", {{12}}, kI64)
      .init("s", Array::from_vector(Ints{12}))
      .init("s0", Array::from_vector(Ints{3, 4}))
      .init("d", iota({12}))
      .node("Reshape", {"x", "s"}, {"t"}, "top")
      .node("Reshape", {"t", "s0"}, {"y"}, "r0")
      .node("Reshape", {"d", "t"}, {"z"}, "reads_shape")
      .output("y")
      .output("z");
  const RuleCase cases[] = {
      {.name = "three Reshapes read the top one's input",
       .model = reshape_fan({"Reshape", "Reshape", "Reshape"}),
       .op_counts = {{"Reshape", 3}},
       .fired = {"remove_top_reshape"}},
      {.name = "another op among the consumers",
       .model = reshape_fan({"Reshape", "Reshape", "Neg"}),
       .fires = false,
       .rows = {"remove_top_reshape"},
       .declines = "readers:top"},
      row_declines("one Reshape reads it", "remove_top_reshape", reshape_fan({"Reshape"}), Cond("reader_count")),
  };
  run_rule_cases(cases, rules::reduce_rules());
  // Not run through the evaluator: the shape it reads is the data of x.
  IRGraph ir(as_shape.build());
  EXPECT_EQ(run_fuse_reduce(ir), Names{});
  EXPECT_EQ(op_types(ir), (Names{"Reshape", "Reshape", "Reshape"}));
}

TEST(ReduceRules, TransposeReshapeTranspose) {
  const RuleCase cases[] = {
      {.name = "[6, 4, 1] -> [4, 6, 1] -> [4, 2, 3]",
       .model = chain_model({6, 4, 1}, {{"Transpose", {1, 0, 2}}, {"Reshape", {4, 2, 3}}, {"Transpose", {0, 1, 2}}}),
       .op_counts = {{"Transpose", 1}, {"Reshape", 1}},
       .fired = {"fuse_transpose_reshape_transpose"}},
      {.name = "[1, 6] -> [6, 1] -> [2, 3] -> [3, 2]",
       .model = chain_model({1, 6}, {{"Transpose", {1, 0}}, {"Reshape", {2, 3}}, {"Transpose", {1, 0}}}),
       .op_counts = {{"Transpose", 1}, {"Reshape", 1}},
       .fired = {"fuse_transpose_reshape_transpose"}},
      {.name = "a Reshape that changes the rank",
       .model = chain_model({2, 3, 4}, {{"Transpose", {1, 0, 2}}, {"Reshape", {12, 2}}, {"Transpose", {1, 0}}}),
       .fires = false,
       .rows = {"fuse_transpose_reshape_transpose"}},
  };
  run_rule_cases(cases, rules::reduce_rules());
  IRGraph ir(cases[0].model);
  run_fuse_reduce(ir);
  EXPECT_EQ(ir.get_const(ir.node().Get(0).input(1))->to_vector<int64_t>(), (Ints{2, 3, 4}));
  EXPECT_EQ(ir.get_attr_ints(ir.node().Get(1), "perm"), (Ints{2, 0, 1}));
}

// A shape constant that another Reshape reads too is written anew, not changed under its name.
TEST(ReduceRules, SharedShapeConstantsAreNotRewritten) {
  ModelBuilder b;
  b.input("x", {{6, 4, 1}})
      .input("z", {{8, 3}})
      .init("s", Array::from_vector(Ints{4, 2, 3}))
      .node("Transpose", {"x"}, {"a"}, "t0", {attr("perm", Ints{1, 0, 2})})
      .node("Reshape", {"a", "s"}, {"b"}, "rs")
      .node("Transpose", {"b"}, {"y"}, "t1", {attr("perm", Ints{0, 1, 2})})
      .node("Reshape", {"z", "s"}, {"w"}, "other")
      .output("y")
      .output("w");
  const RuleCase cases[] = {
      {.name = "shared target shape", .model = b.build(), .fired = {"fuse_transpose_reshape_transpose"}}};
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(ReduceRules, SqueezeIntoReshapeInNoTable) {
  ModelBuilder b;
  b.input("x", {{4, 16}})
      .init("s", Array::from_vector(Ints{1, 1, 64}))
      .init("ax", Array::from_vector(Ints{0, 1}))
      .node("Reshape", {"x", "s"}, {"m"}, "rs")
      .node("Squeeze", {"m", "ax"}, {"y"}, "sq")
      .output("y");
  IRGraph ir(b.build());
  const test_common::OutputsBefore before(ir, test_common::seeded_feed(ir, 1));
  EXPECT_EQ(run_fuse_reduce(ir, {.fuse = rules::reduce_rules().fuse}), Names{});  // no table names it
  QuantTab tab;
  ASSERT_TRUE(test_common::apply_rule(ir, rules::_p_fuse_squeeze_into_reshape, {"rs", "sq"}, tab));
  EXPECT_EQ(op_types(ir), Names{"Reshape"});
  EXPECT_EQ(ir.node().Get(0).output(0), "y");
  EXPECT_EQ(ir.get_const("s")->to_vector<int64_t>(), Ints{64});
  before.expect_kept(ir);
}

TEST(ReduceTables, RowsInTheirPlaces) {
  const RuleTableView fuse = rules::reduce_rules().fuse;
  // The space-to-depth rows match positions of the node list, the regrouping Split-Concat
  // pair and the head split are not tried on quantised nodes, the Reshape propagation, the
  // region and sub-graph rules and the inner-dimension shuffles are under the loop guard (their
  // own tests check them).
  const Names limited = {"reduce_transpose_op_around_split_sub_graph",
                         "reduce_reshape_op_around_concat",
                         "reduce_reshape_op_around_split",
                         "reduce_tp_in_mesh_forward",
                         "reduce_tp_in_mesh_backward",
                         "replace_inner_dim_shuffle_tp_rs_to_rs_gather",
                         "replace_inner_dim_shuffle_rs_tp_to_gather_rs"};
  for (const auto& row : fuse)
    EXPECT_TRUE((row.n_pre_nodes.empty() || row.key.starts_with("fuse_focus_slice")) &&
                (row.q_equal || row.key == "replace_split_concat_by_reshape" ||
                 row.key == "fuse_multihead_attention_reshape_to_gather_split") &&
                row.limit == (std::find(limited.begin(), limited.end(), row.key) != limited.end()) &&
                row.excl_npu.empty())
        << row.key;
  // The Reshape pairs around an element-wise node before the pair in front of it, both after
  // the removal of a top Reshape.
  expect_before(fuse, "remove_top_reshape", "remove_reshape_after_add");
  expect_before(fuse, "remove_reshape_after_div", "remove_reshape_before_add");
  // At a Transpose the undoing consumers go before any fusion; the three-node form before the
  // pairs it holds; the restoring bypass before the two-Reshape fusion; both fusions of two
  // Reshapes before the removal of a top Reshape, whose single-Reshape fan-outs are theirs.
  expect_before(fuse, "bypass_two_transpose", "fuse_two_transpose");
  expect_before(fuse, "fuse_transpose_reshape_transpose", "fuse_reshape_transpose");
  expect_before(fuse, "fuse_transpose_reshape_transpose", "fuse_transpose_reshape");
  expect_before(fuse, "bypass_two_reshape", "fuse_two_reshape");
  expect_before(fuse, "fuse_two_reshape", "remove_top_reshape");
  // Conversion clean-up: chains first, so that a merged chain of equal ends is bypassed.
  expect_before(fuse, "fuse_two_dtypecast", "remove_invalid_dtypecast");
  EXPECT_TRUE(rules::reduce_rules().hardware.empty());
  // The registry's fuse table holds them in the module's order.
  Names keys, merged;
  for (const auto& row : fuse) keys.push_back(row.key);
  for (const auto& row : registry_rule_groups().fuse)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) merged.push_back(row.key);
  EXPECT_EQ(merged, keys);
}

}  // namespace
}  // namespace vexa
