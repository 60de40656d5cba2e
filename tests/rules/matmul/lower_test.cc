// uxMatMul to Mul and to a 1x1 Conv, the road of a fully connected layer, and the tables.
#include <set>

#include "matmul_fixture.h"

namespace vexa {
namespace {

using namespace test;

// With K = 1 the sum over K has a single term, so the product is a plain broadcast: A as [1, 8, 1,
// 1] times B [1, 1, 1, 5] gives [1, 8, 1, 5].
TEST(UxMatMulToMul, Cases) {
  const RuleCase cases[] = {
      {.name = "constant A laid out in place",
       .model = ux_model({.a = {1, 1, 1, 8}, .b = {1, 1, 1, 5}, .a_const = true}),
       .rows = {"convert_uxmatmul_to_mul"},
       .op_counts = {{"Mul", 1}, {"Reshape", 0}, {"uxMatMul", 0}},
       .check =
           [](const IRGraph& ir) {
             // The constant moves its 8 values from the last axis to the second under its old
             // name, so no Reshape node is needed. A computed A cannot be changed that way and
             // gets one Reshape.
             EXPECT_EQ(const_shape(ir, "a"), (Shape{1, 8, 1, 1}));
             const auto& mul = only(ir, "Mul");
             // The node's name carries over to the Mul.
             EXPECT_EQ(mul.name(), "ux");
             EXPECT_EQ(inputs_of(mul), (std::vector<std::string>{"a", "b"}));
             // Without the new layout of A, sizes 8 and 5 would meet on the last axis and could
             // not broadcast.
             EXPECT_EQ(ir.get_shape("out"), (DimList{1, 8, 1, 5}));
           }},
      {.name = "computed A through a Reshape",
       .model = ux_model({.a = {2, 1, 1, 8}, .b = {2, 1, 1, 5}}),
       .rows = {"convert_uxmatmul_to_mul"},
       .op_counts = {{"Mul", 1}, {"Reshape", 1}}},
      {.name = "A of batch 1 broadcast over B's batches",
       .model = ux_model({.a = {1, 1, 1, 8}, .b = {3, 1, 1, 5}, .a_const = true}),
       .rows = {"convert_uxmatmul_to_mul"},
       .op_counts = {{"Mul", 1}},
       .check =
           [](const IRGraph& ir) {
             // Batch 1 of A stretches over the 3 batches of B through the Mul's own broadcasting.
             EXPECT_EQ(ir.get_shape("out"), (DimList{3, 8, 1, 5}));
           }},
      {.name = "K of 4",
       .model = ux_model({.a = {1, 4, 1, 8}, .b = {1, 4, 1, 5}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_mul"}},
      {.name = "a third input",
       .model = ux_model({.a = {1, 1, 1, 8}, .b = {1, 1, 1, 5}, .c = Ints{1, 8, 1, 1}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_mul"}},
      // Found by the rule fuzzer: a float16 A and an int64 B made a Mul of two types.
      {.name = "operands of two element types",
       .model =
           [] {
             // Built by hand to give each input a type of its own. The shapes have K = 1 and would
             // fire, so the types are the only ground for declining.
             ModelBuilder b;
             b.input("a", Ints{1, 1, 1, 8}, onnx::TensorProto::FLOAT16).input("b", Ints{1, 1, 1, 5}, kI64);
             b.node("uxMatMul", {"a", "b"}, {"out"}, "ux").output("out", std::nullopt, onnx::TensorProto::FLOAT16);
             return b.build();
           }(),
       .fires = false,
       .rows = {"convert_uxmatmul_to_mul"},
       .reason = "one element type"},
      // The kernel reads an A of another K than B's as a run of K x N blocks (here three).
      {.name = "A [1, 1, 6, 2] against B [1, 2, 1, 3]",
       .model = ux_model({.a = {1, 1, 6, 2}, .b = {1, 2, 1, 3}, .b_const = true}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_mul"},
       .reason = "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
  };
  // Only the convert stage runs, so the hardware stage's Conv rule cannot touch the cases that
  // decline.
  run_rule_cases(cases, convert_only());
}

TEST(UxMatMulToConv, Cases) {
  // The first two groups are left empty. With the convert stage present, another row could rewrite
  // the uxMatMul before the Conv rule gets to see it.
  const RuleGroups hw = {{}, {}, rules::matmul_rules().hardware};
  // The input count is asserted first, since reading a third input that is not there would be out
  // of range.
  const auto conv_bias = [](Shape bias) {
    return [bias](const IRGraph& ir) {
      const auto& conv = only(ir, "Conv");
      ASSERT_EQ(conv.input_size(), 3);
      EXPECT_EQ(const_shape(ir, conv.input(2)), bias);
    };
  };
  // An empty third name makes this rule decline, whereas the Gemm to Conv rule takes it as no
  // bias. The shapes are otherwise those of a case that fires.
  ModelBuilder empty_third;
  empty_third.init("a", random_const({1, 8, 1, 16}, 1)).input("b", Ints{1, 8, 1, 10});
  empty_third.node("uxMatMul", {"a", "b", ""}, {"out"}, "ux").output("out");
  // Found by the rule fuzzer: integer operands made a Conv, which takes floats only.
  ModelBuilder ints;
  // 8 x 16 = 128 values. Type aside, the operands have the form the rule accepts, so only the
  // element type can stop it.
  ints.init("a", Array::from_vector(std::vector<int32_t>(128, 2)).reshape({1, 8, 1, 16}))
      .input("b", Ints{1, 8, 1, 10}, onnx::TensorProto::INT32);
  ints.node("uxMatMul", {"a", "b"}, {"out"}, "ux").output("out", std::nullopt, onnx::TensorProto::INT32);
  // A bias must hold one value for each of the 16 output channels: [1, 16, 1, 1] fits, and a
  // single value is repeated 16 times. A C of [16] is declined although the count is right,
  // because it broadcasts along the last axis, which is also 16 in that case. [1, 16, 1, 10]
  // varies by column too, and with c_type "mul" C is a factor, which a bias cannot express.
  const RuleCase cases[] = {
      {.name = "constant A of batch 1",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 100}, .a_const = true}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}, {"uxMatMul", 0}},
       .check =
           [](const IRGraph& ir) {
             const auto& conv = only(ir, "Conv");
             EXPECT_EQ(conv.name(), "ux");
             // The operands swap places: B is the feature map, and the constant A supplies the
             // filters.
             EXPECT_EQ(inputs_of(conv), (std::vector<std::string>{"b", "a"}));
             // A [1, 8, 1, 16] turns into 16 filters over 8 channels. Applied to B [1, 8, 1, 100]
             // they give [1, 16, 1, 100]. A filter serves all batches alike, which is why A of
             // batch 2 is declined.
             EXPECT_EQ(const_shape(ir, "a"), (Shape{16, 8, 1, 1}));
             EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), (Ints{1, 1}));
             EXPECT_EQ(ir.get_attr_ints(conv, "strides"), (Ints{1, 1}));
           }},
      {.name = "B of batch 4",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {4, 8, 1, 100}, .a_const = true}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}}},
      {.name = "per-channel C becomes the bias",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{1, 16, 1, 1}}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}},
       .check = conv_bias({16})},
      {.name = "one-value C [1] repeated",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{1}}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}},
       .check = conv_bias({16})},
      {.name = "one-value C [1, 1, 1, 1] repeated",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{1, 1, 1, 1}}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}},
       .check = conv_bias({16})},
      {.name = "scalar C repeated",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{}}),
       .rows = {"convert_uxmatmul_to_conv"},
       .op_counts = {{"Conv", 1}},
       .check = conv_bias({16})},
      {.name = "computed A",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "A of batch 2",
       .model = ux_model({.a = {2, 8, 1, 16}, .b = {2, 8, 1, 10}, .a_const = true}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "int32 operands",
       .model = ints.build(),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"},
       .reason = "floating type"},
      {.name = "C with c_type mul",
       .model = ux_model({.a = {1, 8, 1, 16},
                          .b = {1, 8, 1, 10},
                          .a_const = true,
                          .c = Ints{1, 16, 1, 1},
                          .c_const = true,
                          .c_type = "mul"}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "C [16]",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 16}, .a_const = true, .c = Ints{16}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "C [1, 16, 1, 10]",
       .model = ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{1, 16, 1, 10}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "P of 1 and C [1, 1, 1, 5]",
       .model = ux_model({.a = {1, 8, 1, 1}, .b = {1, 8, 1, 5}, .a_const = true, .c = Ints{1, 1, 1, 5}}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "computed C",
       .model = ux_model(
           {.a = {1, 8, 1, 16}, .b = {1, 8, 1, 10}, .a_const = true, .c = Ints{1, 16, 1, 1}, .c_const = false}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "an empty third input name",
       .model = empty_third.build(),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"}},
      {.name = "constant A [1, 4, 1, 3] against B [1, 1, 1, 5]",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 1, 1, 5}, .a_const = true}),
       .fires = false,
       .rows = {"convert_uxmatmul_to_conv"},
       .reason = "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
  };
  // Uses the group with the hardware rows only.
  run_rule_cases(cases, hw);
}

// Gemm(A [1, 512], constant B [1000, 512] transposed, constant C [1000]): uxMatMul in the
// convert stage, a 1x1 Conv in the hardware stage, the same outputs.
TEST(FullyConnectedRoad, GemmBecomesAConv) {
  // With transB 1 the weight [1000, 512] has its outputs first, which is already the order of a
  // Conv's filters.
  ModelBuilder b;
  b.input("a", Ints{1, 512}).init("w", random_const({1000, 512}, 1)).init("bias", random_const({1000}, 2));
  b.node("Gemm", {"a", "w", "bias"}, {"out"}, "fc", {attr("transB", int64_t{1})}).output("out");
  const RuleCase cases[] = {
      {.name = "fc",
       .model = b.build(),
       .op_counts = {{"Conv", 1}, {"uxMatMul", 0}, {"Gemm", 0}, {"Transpose", 2}, {"Reshape", 2}},
       .fired = {"convert_gemm_by_uxmatmul", "convert_uxmatmul_to_conv"},
       .check =
           [](const IRGraph& ir) {
             const auto& conv = only(ir, "Conv");
             // The name "fc" survives both rewrites, Gemm to uxMatMul and uxMatMul to Conv.
             EXPECT_EQ(conv.name(), "fc");
             EXPECT_EQ(conv.input(1), "w");
             // Laid out twice on the way, yet still the constant "w" and back in its first order,
             // with two axes of one added.
             EXPECT_EQ(const_shape(ir, "w"), (Shape{1000, 512, 1, 1}));
             EXPECT_EQ(conv.input(2), "bias");
             // The bias ends as one value per output channel, the form a Conv needs, whatever
             // shape the uxMatMul had in between.
             EXPECT_EQ(const_shape(ir, "bias"), (Shape{1000}));
           }},
  };
  // Needs the full tables: the first rule belongs to the convert stage, the second to the hardware
  // stage, and the second has nothing to match until the first has run.
  run_rule_cases(cases, matmul_tables());
}

// The lowered forms on float16 data: the laid-out weight and the Conv's bias keep it.
TEST(UxMatMulLowering, Float16) {
  // A smaller version of the model above, 64 inputs to 32 outputs.
  ModelBuilder fc;
  fc.input("a", Ints{1, 64}).init("w", random_const({32, 64}, 1)).init("bias", random_const({32}, 2));
  fc.node("Gemm", {"a", "w", "bias"}, {"out"}, "fc", {attr("transB", int64_t{1})}).output("out");
  // Between them the cases cover the constants the lowerings lay out anew: a weight reached
  // through two stages, an operand of a Mul and a Conv's filters.
  const RuleCase cases[] = {
      {.name = "a fully connected Gemm as a Conv",
       .model = as_float16(fc.build()),
       .fired = {"convert_gemm_by_uxmatmul", "convert_uxmatmul_to_conv"}},
      {.name = "constant A as a Mul",
       .model = as_float16(ux_model({.a = {1, 1, 1, 8}, .b = {1, 1, 1, 5}, .a_const = true})),
       .rows = {"convert_uxmatmul_to_mul"}},
      {.name = "constant A as a Conv",
       .model = as_float16(ux_model({.a = {1, 8, 1, 16}, .b = {1, 8, 1, 100}, .a_const = true})),
       .rows = {"convert_uxmatmul_to_conv"}},
  };
  // With all tables loaded, these cases also show which lowering wins: K = 1 goes to the Mul in
  // the convert stage, while K = 8 is left for the Conv.
  run_rule_cases(cases, matmul_tables());
}

// Checks the tables themselves without running a model. Where several rows can start at the same
// node the earlier one gets the first try, so moving a row can change the result though no rule
// has changed.
TEST(MatMulTables, RowsInTryingOrder) {
  const RuleGroups g = rules::matmul_rules();
  // At a MatMul the uxMatMul form first: the reshape form only sees the MatMuls it declines.
  expect_before(g.convert, "convert_matmul_to_uxmatmul", "convert_matmul_to_matmul_reshape");
  // uxMatMul is lowered to a Conv only at the hardware stage, after the convert stage's Mul.
  EXPECT_TRUE(row_of(g.convert, "convert_uxmatmul_to_mul") && row_of(g.hardware, "convert_uxmatmul_to_conv"));
  // The attention fusions start at a MatMul or uxMatMul before the Transpose folds that do.
  expect_before(g.fuse, "fuse_matmul_softmax_matmul_to_sdpa", "fuse_transpose_matmul_transpose");
  expect_before(g.fuse, "fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa", "fuse_uxmatmul_transpose");
  // Not tried on matches quantised to int8 or int16 below optimisation level 3.
  const std::set<std::string> quant_unequal = {"fuse_matmul_softmax_matmul_to_sdpa",
                                               "fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa",
                                               "fuse_mul_into_gemm",
                                               "fuse_mul_into_matmul",
                                               "fuse_add_into_gemm",
                                               "replace_gemm_reshape_gather_to_gemm_reshape"};
  // A Mul or Add behind a uxMatMul becomes C before C folds into the operand, and the Mul in
  // front comes last.
  expect_before(g.fuse, "fuse_uxmatmul_add", "fuse_uxmatmul_const_scale_mul");
  // Together with the line above this fixes the order Add, constant scale, Mul in front.
  expect_before(g.fuse, "fuse_uxmatmul_const_scale_mul", "fuse_mul_uxmatmul");
  // Sweeps all three tables, so a new row is checked as soon as it is added. One that differs in
  // the flags below needs its exception written here.
  for (RuleTableView t : {g.fuse, g.convert, g.hardware})
    for (const auto& r : t) {
      // The key tells which row failed, as the assertions are the same for all.
      SCOPED_TRACE(r.key);
      check_rule_row(r);
      EXPECT_TRUE(r.n_pre_nodes.empty());
      EXPECT_TRUE(r.excl_npu.empty());
      // count gives 1 for the keys in the set and 0 otherwise, so the flag must be false for
      // exactly those rows and true for the rest.
      EXPECT_EQ(r.q_equal, !quant_unequal.count(r.key));
      // Holds in both directions: the reshape row must have the limit set, and no other row may.
      EXPECT_EQ(r.limit, r.key == "convert_matmul_to_matmul_reshape");
    }
}

}  // namespace
}  // namespace vexa
