// MatMul and Gemm to uxMatMul, and the MatMul by a constant vector.
#include "matmul_fixture.h"
#include "vexa/rules/common/patch.h"

namespace vexa {
namespace {

using namespace test;

// The inputs of the one uxMatMul by what writes them ("" for a constant or graph input).
std::vector<std::string> ux_input_writers(const IRGraph& ir) {
  std::vector<std::string> out;
  // The input order is kept, so a caller can compare the writers with the expected list operand by
  // operand.
  for (const auto& in : only(ir, "uxMatMul").input()) out.push_back(writer_op(ir, in));
  return out;
}

// Repeats `n` ones.
Ints ones(size_t n) { return Ints(n, 1); }
// The first argument is taken by value, so the caller's vector stays as it was and the grown copy
// is returned: cat({2}, {1, 1}) gives {2, 1, 1}.
Ints cat(Ints a, const Ints& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// As these checks pin it, uxMatMul takes [B, K, 1, M] and [B, K, 1, N], with the summed extent K
// on axis 1, and gives [B, M, 1, N]. A left operand of MatMul has K last, so it mostly needs a
// Transpose before its Reshape, while a right operand needs the Reshape alone. Exchanging the two
// operands exchanges M and N in the product, which a later Transpose has to undo unless one of
// them is 1.
TEST(MatMulToUxMatMul, Layouts) {
  // The returned check holds its own copy of the list because it runs after this lambda has
  // returned. The comparison covers the order and the number of the Transposes, so an extra one
  // fails a case even where op_counts does not name Transpose.
  const auto perms = [](std::vector<Ints> want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(transpose_perms(ir), want); };
  };
  // In the cases laid out as one matrix, the only batch extent above 1 serves as the rows. X [5,
  // 1, 8] under {1, 2, 0} becomes [1, 8, 5], with K before the rows. With the Y side first the
  // product is [1, 4, 1, 5], and {3, 1, 2, 0} turns it into [5, 4, 1, 1], whose values are in the
  // order that the final Reshape to [5, 1, 4] needs.
  const RuleCase cases[] = {
      {.name = "constant weight goes first, its value laid out in place",
       .model = matmul_model({4, 8}, {8, 16}, false, true),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 2}, {"MatMul", 0}},
       .check =
           [](const IRGraph& ir) {
             // The first permutation turns x [4, 8] into [8, 4] so that K leads. The second
             // follows the product: y goes first, so [1, 16, 1, 4] comes out and has to become [1,
             // 4, 1, 16] before it is reshaped to [4, 16].
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{1, 0}, {0, 3, 2, 1}}));
             // The constant keeps its name and its value order. [8, 16] and [1, 8, 1, 16] hold the
             // same 128 values in the same sequence, so y needs no Reshape node, and the two that
             // are counted belong to x and to the result.
             EXPECT_EQ(const_shape(ir, "y"), (Shape{1, 8, 1, 16}));
             EXPECT_EQ(only(ir, "uxMatMul").input(0), "y");
             EXPECT_EQ(ir.get_shape(only(ir, "uxMatMul").output(0)), (DimList{1, 16, 1, 4}));
           }},
      {.name = "equal batches, no constant: no Transpose after the product",
       .model = matmul_model({2, 3, 5, 8}, {2, 3, 8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 3}},
       .check =
           [](const IRGraph& ir) {
             // Only x is transposed, from [2, 3, 5, 8] to [2, 3, 8, 5]. The batches 2 and 3 then
             // fold into one of 6, which gives [6, 8, 1, 5] by [6, 8, 1, 4]. The product's rows
             // already come before its columns, so a Reshape to [2, 3, 5, 4] is enough.
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{0, 1, 3, 2}}));
             EXPECT_EQ(ir.get_shape(only(ir, "uxMatMul").output(0)), (DimList{6, 5, 1, 4}));
           }},
      {.name = "Y broadcast over the batches of X",
       .model = matmul_model({2, 5, 8}, {8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 3}},
       .check =
           [](const IRGraph& ir) {
             // Y has no batch of its own, so the batch of 2 in the product comes from X alone.
             EXPECT_EQ(ir.get_shape(only(ir, "uxMatMul").output(0)), (DimList{2, 5, 1, 4}));
           }},
      {.name = "one-dimensional X by a constant",
       .model = matmul_model({8}, {8, 16}, false, true),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 2}},
       .check = perms({{0, 3, 2, 1}})},
      {.name = "single row: Y side first, no Transpose after",
       .model = matmul_model({1, 8}, {8, 16}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 3}},
       .check =
           [](const IRGraph& ir) {
             // With Y first the product is [1, 16, 1, 1]. Its 16 values already lie in the order
             // of the [1, 16] result, so the one Transpose left is that of x, from [1, 8] to [8,
             // 1].
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{1, 0}}));
             EXPECT_EQ(ux_input_writers(ir), (std::vector<std::string>{"Reshape", "Reshape"}));
             // Both operands are written by a Reshape, so the operator types cannot tell them
             // apart. Following y to its first reader identifies the side that stands first.
             EXPECT_EQ(only(ir, "uxMatMul").input(0), ir.next_nodes("y")[0]->output(0));
           }},
      {.name = "single row with a one-column Y keeps the X side first",
       .model = matmul_model({1, 8}, {8, 1}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "uxMatMul").input(1), ir.next_nodes("y")[0]->output(0)); }},
      {.name = "X laid out as one matrix, constant Y",
       .model = matmul_model({5, 1, 8}, {8, 4}, false, true),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 2}},
       .check = perms({{1, 2, 0}, {3, 1, 2, 0}})},
      {.name = "X laid out as one matrix at the last axes, constant Y",
       .model = matmul_model({1, 1, 5, 8}, {8, 4}, false, true),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}},
       .check = perms({{0, 1, 3, 2}, {3, 1, 2, 0}})},
      {.name = "X laid out as one matrix, computed Y: the product is already in order",
       .model = matmul_model({1, 1, 5, 8}, {8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}},
       .check = perms({{0, 1, 3, 2}})},
      {.name = "X laid out as one matrix by a single row of Y",
       .model = matmul_model({5, 1, 8}, {8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}},
       .check = perms({{1, 2, 0}, {3, 1, 2, 0}})},
      // Two row extents and K of 1: laid out as one matrix, its rows would come out exchanged
      // (the K-of-1 product then goes on to a Mul).
      {.name = "X [2, 1, 2, 1] of two row extents by a constant Y [1, 1]",
       .model = matmul_model({2, 1, 2, 1}, {1, 1}, false, true),
       .rows = {"convert_matmul_to_uxmatmul"}},
      {.name = "X [3, 1, 2, 1, 1] of two row extents by a computed Y [1, 4]",
       .model = matmul_model({3, 1, 2, 1, 1}, {1, 4}),
       .rows = {"convert_matmul_to_uxmatmul"}},
      {.name = "a constant for both operands gets two new constants",
       .model = matmul_model({4, 4}, {4, 4}, true, true),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}}},
  };
  run_rule_cases(cases, convert_only());
}

TEST(MatMulToUxMatMul, OperandUsedTwice) {
  // A [8] vector multiplied by itself has the same layout on both sides, [1, 8, 1, 1]. For a [4,
  // 4] matrix the left side is transposed and the right side is not, so the sides cannot share a
  // Reshape, and the count rises from two to three.
  ModelBuilder twice_1d, twice_2d, shared;
  twice_1d.input("x", Ints{8}).node("MatMul", {"x", "x"}, {"out"}, "mm").output("out");
  twice_2d.input("x", Ints{4, 4}).node("MatMul", {"x", "x"}, {"out"}, "mm").output("out");
  // One constant read by two MatMuls: the first rewrite takes a new constant.
  shared.input("a", Ints{3, 8}).input("b", Ints{2, 8}).init("w", random_const({8, 5}, 4));
  // While m1 still reads w as [8, 5], the rewrite of m0 may not lay w out in place, or m1 would
  // find a constant of the wrong shape. The row counts 3 and 2 also keep the two products
  // distinct.
  shared.node("MatMul", {"a", "w"}, {"p"}, "m0").node("MatMul", {"b", "w"}, {"q"}, "m1").output("p").output("q");
  const RuleCase cases[] = {
      {.name = "one-dimensional X as both operands: one Reshape serves both",
       .model = twice_1d.build(),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 2}},
       .check =
           [](const IRGraph& ir) {
             const auto& mm = only(ir, "uxMatMul");
             // Equal input names mean that one Reshape result feeds both operands; the second
             // Reshape counted is the one that writes the result.
             EXPECT_EQ(mm.input(0), mm.input(1));
           }},
      {.name = "2-D X as both operands",
       .model = twice_2d.build(),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 3}}},
      {.name = "a shared constant",
       .model = shared.build(),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"uxMatMul", 2}, {"MatMul", 0}}},
  };
  run_rule_cases(cases, convert_only());
}

TEST(MatMulToUxMatMul, SingleRowOrderFollowsTheDynamicShapeSets) {
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic shape sets" : "static");
    IRGraph ir(matmul_model({1, 8}, {8, 16}));
    // Both sets hold the same shape [1, 8]. It is therefore the presence of shape sets, not a
    // difference between them, that keeps the X side first.
    if (dynamic) ir.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 8}, DimList{1, 8}}}};
    QuantTab tab;
    // The rule is called directly and its patch is not applied, so the new nodes have to be looked
    // up in the patch and not in the graph.
    const RuleResult r = rules::_p_convert_matmul_to_uxmatmul(ir, {&ir.node().Get(0)}, rule_context(ir, tab));
    ASSERT_TRUE(r.fired());
    const onnx::NodeProto* ux = nullptr;
    std::map<std::string, std::string> read_by;  // output -> the input the writing node reads
    for (const auto& n : r.patch().added()) {
      if (n.op_type() == "uxMatMul") ux = &n;
      // Input 0 is the data input of Reshape and Transpose, so recording it alone is enough to
      // walk back from an operand to the graph input behind it.
      read_by[n.output(0)] = n.input(0);
    }
    // The pointer stays null if the patch adds no uxMatMul, so the test has to stop here before it
    // is dereferenced.
    ASSERT_NE(ux, nullptr);
    // The Y side is a Reshape of y; the X side a Reshape of a Transpose of x.
    const std::string y_side = dynamic ? ux->input(1) : ux->input(0), x_side = dynamic ? ux->input(0) : ux->input(1);
    EXPECT_EQ(read_by[y_side], "y");
    // Two lookups are needed: the first goes from the Reshape to the Transpose's output, the
    // second from there to x. A name that the patch does not write yields an empty string, which
    // fails the comparison without throwing.
    EXPECT_EQ(read_by[read_by[x_side]], "x");
  }
}

TEST(MatMulToUxMatMul, BatchesBroadcastOnBothSidesGiveAnEinsum) {
  const auto equation = [](const char* want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_str(only(ir, "Einsum"), "equation"), want); };
  };
  // Operands of rank n whose batch axes broadcast against each other.
  const auto wide = [](size_t n) {
    // Both shapes have rank n: 1 + (n - 3) + 2 and 2 + (n - 4) + 2. On axis 0 the batches are 2
    // against 1 and on axis 1 they are 1 against 3, so each operand is broadcast once. n must be
    // at least 4, since n - 4 is unsigned and would wrap around below that.
    return matmul_model(cat(cat({2}, ones(n - 3)), {5, 8}), cat(cat({1, 3}, ones(n - 4)), {8, 4}));
  };
  // The Einsum as this rule leaves it, before the Einsum lowering takes it.
  const std::vector<std::string> only_matmul = {"convert_matmul_to_uxmatmul"};
  // Letters x, y and z stand for the rows, the summed axis and the columns, and the batch axes
  // count up from a. A shorter operand is aligned at its last axes, as MatMul broadcasts: for [3,
  // 8, 4] against [2, 3, 5, 8] the batch of 3 pairs with b, which gives "byz". At rank 24 there
  // are 22 batch axes, one more than a to u can name.
  const RuleCase cases[] = {
      {.name = "4-D by 4-D",
       .model = matmul_model({2, 1, 5, 8}, {1, 3, 8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"Einsum", 1}, {"MatMul", 0}},
       .passes = only_matmul,
       .check = equation("abxy,abyz->abxz")},
      {.name = "4-D by 3-D",
       .model = matmul_model({2, 3, 5, 8}, {3, 8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"Einsum", 1}},
       .passes = only_matmul,
       .check = equation("abxy,byz->abxz")},
      {.name = "Y's batch all ones: uxMatMul",
       .model = matmul_model({2, 1, 5, 8}, {1, 1, 8, 4}),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"Einsum", 0}, {"uxMatMul", 1}}},
      {.name = "23 axes use the letters a to u",
       .model = wide(23),
       .rows = {"convert_matmul_to_uxmatmul"},
       .op_counts = {{"Einsum", 1}},
       .passes = only_matmul,
       .check =
           [](const IRGraph& ir) {
             const std::string eq = ir.get_attr_str(only(ir, "Einsum"), "equation");
             // The 21 batch letters a to u are followed by x and z, which makes 23 output axes.
             // The summed y is absent.
             EXPECT_EQ(eq.substr(eq.find("->") + 2), "abcdefghijklmnopqrstuxz");
           }},
      {.name = "24 axes: declined", .model = wide(24), .fires = false, .rows = {"convert_matmul_to_uxmatmul"}},
  };
  run_rule_cases(cases, convert_only());
}

// Gemm(a, b[, c]) writing "out"; c of shape `cs` (none: no C).
onnx::ModelProto gemm_model(const Ints& as, const Ints& bs, bool a_const, bool b_const,
                            std::optional<Ints> cs = std::nullopt, bool c_const = false,
                            std::vector<onnx::AttributeProto> attrs = {}) {
  ModelBuilder b;
  operand(b, "a", as, a_const, 5);
  // The float check of two constant operands below rebuilds b from seed 6 and this shape, so the
  // seed has to match there.
  operand(b, "b", bs, b_const, 6);
  std::vector<std::string> in = {"a", "b"};
  // No value and an empty shape mean different things here: std::nullopt leaves the third input
  // out, while Ints{} adds a C of rank 0.
  if (cs) {
    operand(b, "c", *cs, c_const, 7);
    in.push_back("c");
  }
  b.node("Gemm", in, {"out"}, "gemm", attrs).output("out");
  return b.build();
}

TEST(GemmToUxMatMul, OperandsAlphaBetaAndC) {
  // Checks that use this lambda capture it by value, because they run from the case table. It
  // reads the attribute that says how the third input enters the product: "add" for C and "mul"
  // for a factor.
  const auto c_type = [](const IRGraph& ir) { return ir.get_attr_str(only(ir, "uxMatMul"), "c_type"); };
  const RuleCase cases[] = {
      {.name = "defaults, no C",
       .model = gemm_model({4, 8}, {8, 16}, false, false),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Reshape", 3}, {"Transpose", 1}, {"Gemm", 0}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(only(ir, "uxMatMul").input_size(), 2);
             EXPECT_EQ(only(ir, "uxMatMul").name(), "gemm");
             // The attribute belongs to a third input, so with two inputs it has to be absent and
             // not merely empty.
             EXPECT_TRUE(is_none(ir.get_attr(only(ir, "uxMatMul"), "c_type", false)));
           }},
      {.name = "transA: no Transpose of A",
       .model = gemm_model({8, 4}, {8, 16}, false, false, std::nullopt, false, {attr("transA", int64_t{1})}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"Transpose", 0}, {"uxMatMul", 1}}},
      {.name = "transB: B transposed before its Reshape",
       .model = gemm_model({4, 8}, {16, 8}, false, false, std::nullopt, false, {attr("transB", int64_t{1})}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"Transpose", 2}, {"uxMatMul", 1}}},
      {.name = "constant B with alpha 2: alpha goes into B",
       .model = gemm_model({4, 8}, {8, 16}, false, true, std::nullopt, false, {attr("alpha", 2.0)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Transpose", 2}},
       .check =
           [](const IRGraph& ir) {
             // A constant B takes both the new layout and the factor 2 under its own name. That is
             // why no third input is needed to carry alpha.
             EXPECT_EQ(const_shape(ir, "b"), (Shape{1, 8, 1, 16}));
             EXPECT_EQ(only(ir, "uxMatMul").input_size(), 2);
             EXPECT_EQ(only(ir, "uxMatMul").input(0), "b");
             // The first of the two Transposes is that of A. The last one restores the row order,
             // because the constant B stands first: [1, 16, 1, 4] becomes [1, 4, 1, 16].
             EXPECT_EQ(transpose_perms(ir).back(), (Ints{0, 3, 2, 1}));
           }},
      {.name = "both constant, alpha 0.5: only A is scaled",
       .model = gemm_model({4, 8}, {8, 16}, true, true, std::nullopt, false, {attr("alpha", 0.5)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Transpose", 1}, {"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(const_shape(ir, "a"), (Shape{1, 8, 1, 4}));
             const Array b = *ir.get_const("b");
             // The tolerances are zero because b must be laid out and nothing more. If alpha went
             // into both constants, the product would be scaled by 0.5 * 0.5 = 0.25.
             test_common::expect_outputs_close(b, random_const({8, 16}, 6).reshape({1, 8, 1, 16}), 0.0, 0.0);
           }},
      {.name = "m = 1: B side first, C laid out along n",
       .model = gemm_model({1, 8}, {8, 16}, false, false, Ints{16}, false),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Add", 0}},
       .check =
           [c_type](const IRGraph& ir) {
             EXPECT_EQ(c_type(ir), "add");
             EXPECT_EQ(ir.get_shape(only(ir, "uxMatMul").output(0)), (DimList{1, 16, 1, 1}));
             // The swap puts n on axis 1 of the product, so C [16] has to follow it there. Laid
             // out as [1, 1, 1, 16], it would broadcast against [1, 16, 1, 1] and not pair up
             // value by value.
             EXPECT_EQ(ir.get_shape(only(ir, "uxMatMul").input(2)), (DimList{1, 16, 1, 1}));
           }},
      {.name = "m = 1 and n = 1: no swap",
       .model = gemm_model({1, 8}, {8, 1}, false, false),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}}},
      {.name = "alpha 0.5 with C: a mul third input and an Add",
       .model = gemm_model({4, 8}, {8, 16}, false, false, Ints{4, 16}, false, {attr("alpha", 0.5)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Add", 1}},
       .check = [c_type](const IRGraph& ir) { EXPECT_EQ(c_type(ir), "mul"); }},
      {.name = "alpha 1, constant C [16], beta 3",
       .model = gemm_model({4, 8}, {8, 16}, false, false, Ints{16}, true, {attr("beta", 3.0)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Add", 0}, {"Mul", 0}},
       .check =
           [c_type](const IRGraph& ir) {
             EXPECT_EQ(c_type(ir), "add");
             // Without a swap n is the last axis, so C [16] lies along it and broadcasts over the
             // four rows. As no Mul is left, the factor 3 has to be in the constant itself.
             EXPECT_EQ(const_shape(ir, "c"), (Shape{1, 1, 1, 16}));
           }},
      {.name = "computed C [4, 16] with a constant B: C reshaped and transposed",
       .model = gemm_model({4, 8}, {8, 16}, false, true, Ints{4, 16}, false),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Transpose", 3}, {"Mul", 0}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, only(ir, "uxMatMul").input(2)), "Transpose"); }},
      {.name = "computed C with beta 2: a Mul",
       .model = gemm_model({4, 8}, {8, 16}, false, false, Ints{1, 16}, false, {attr("beta", 2.0)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}, {"Mul", 1}}},
      {.name = "scalar constant C",
       .model = gemm_model({4, 8}, {8, 16}, false, true, Ints{}, true, {attr("beta", 2.0)}),
       .rows = {"convert_gemm_by_uxmatmul"},
       .op_counts = {{"uxMatMul", 1}}},
  };
  run_rule_cases(cases, convert_only());
}

// On float16 data the scaled operands, the beta constant and the Mul third input keep it.
TEST(GemmToUxMatMul, Float16) {
  // These cases name only the rule expected to fire; the layouts and operator counts are pinned by
  // the float cases above.
  const RuleCase cases[] = {
      {.name = "constant B with alpha 2",
       .model = as_float16(gemm_model({4, 8}, {8, 16}, false, true, std::nullopt, false, {attr("alpha", 2.0)})),
       .rows = {"convert_gemm_by_uxmatmul"}},
      {.name = "alpha 0.5 with C",
       .model = as_float16(gemm_model({4, 8}, {8, 16}, false, false, Ints{4, 16}, false, {attr("alpha", 0.5)})),
       .rows = {"convert_gemm_by_uxmatmul"}},
      {.name = "constant C [16], beta 3",
       .model = as_float16(gemm_model({4, 8}, {8, 16}, false, false, Ints{16}, true, {attr("beta", 3.0)})),
       .rows = {"convert_gemm_by_uxmatmul"}},
      {.name = "computed C with beta 2",
       .model = as_float16(gemm_model({4, 8}, {8, 16}, false, false, Ints{1, 16}, false, {attr("beta", 2.0)})),
       .rows = {"convert_gemm_by_uxmatmul"}},
      {.name = "MatMul", .model = as_float16(matmul_model({2, 3, 4}, {4, 5})), .rows = {"convert_matmul_to_uxmatmul"}},
  };
  run_rule_cases(cases, convert_only());
}

TEST(GemmToUxMatMul, SingleRowSwapNeedsAStaticGraph) {
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic shape sets" : "static");
    IRGraph ir(gemm_model({1, 8}, {8, 16}, false, false));
    // The two sets are equal on purpose: having shape sets at all is what turns the swap off.
    if (dynamic) ir.dynamic_shapes = DynamicShapes{{"a", ShapeSets{DimList{1, 8}, DimList{1, 8}}}};
    QuantTab tab;
    const RuleResult r = rules::_p_convert_gemm_by_uxmatmul(ir, {&ir.node().Get(0)}, rule_context(ir, tab));
    ASSERT_TRUE(r.fired());
    std::map<std::string, const onnx::NodeProto*> writer;
    for (const auto& n : r.patch().added()) writer[n.output(0)] = &n;
    for (const auto& n : r.patch().added())
      if (n.op_type() == "uxMatMul") {
        // One comparison covers both orders. With the swap, input 0 is a Reshape that reads b
        // directly; without it, that Reshape reads the Transpose of a. Both operands are graph
        // inputs, so input 0 is written by a node of the patch, and at() throws if it is not.
        EXPECT_EQ(writer.at(n.input(0))->input(0) == "b", !dynamic);
      }
  }
}

// Operands whose shape the graph does not know: both conversions decline and change nothing.
TEST(MatMulToUxMatMul, UnknownOperandShapesDecline) {
  for (const char* op : {"MatMul", "Gemm"}) {
    SCOPED_TRACE(op);
    ModelBuilder b;
    // Only x lacks a shape while y is a known [8, 4] constant, which shows that one unknown
    // operand is enough for a decline.
    b.input("x", std::nullopt).init("y", random_const({8, 4}, 3)).node(op, {"x", "y"}, {"out"}, "mm").output("out");
    const auto rule =
        std::string(op) == "MatMul" ? rules::_p_convert_matmul_to_uxmatmul : rules::_p_convert_gemm_by_uxmatmul;
    expect_rule_declines(b.build(), rule, {"mm"});
  }
}

TEST(MatMulByConstantVector, ThroughItsOwnPass) {
  // Running this pass alone keeps the rewritten MatMul in the graph, where the conversion to
  // uxMatMul would otherwise take it before the checks.
  const std::vector<std::string> pass = {"convert_matmul_to_matmul_reshape"};
  const RuleCase cases[] = {
      {.name = "[3, 4] by constant [4]",
       .model = matmul_model({3, 4}, {4}, false, true),
       .rows = {"convert_matmul_to_matmul_reshape"},
       .op_counts = {{"MatMul", 1}, {"Reshape", 1}},
       .passes = pass,
       .check =
           [](const IRGraph& ir) {
             // The vector [4] becomes a [4, 1] column, so the product with [3, 4] is [3, 1]. A
             // Reshape then brings back the [3] that a MatMul by a vector gives, under the graph
             // output's own name.
             EXPECT_EQ(const_shape(ir, "y"), (Shape{4, 1}));
             EXPECT_EQ(ir.get_shape(only(ir, "MatMul").output(0)), (DimList{3, 1}));
             EXPECT_EQ(writer_op(ir, "out"), "Reshape");
           }},
      {.name = "computed vector",
       .model = matmul_model({3, 4}, {4}),
       .fires = false,
       .rows = {"convert_matmul_to_matmul_reshape"},
       .passes = pass},
      {.name = "3-D first operand",
       .model = matmul_model({2, 3, 4}, {4}, false, true),
       .fires = false,
       .rows = {"convert_matmul_to_matmul_reshape"},
       .passes = pass},
      {.name = "already a column",
       .model = matmul_model({3, 4}, {4, 1}, false, true),
       .fires = false,
       .rows = {"convert_matmul_to_matmul_reshape"},
       .passes = pass},
  };
  run_rule_cases(cases, convert_only());
}

}  // namespace
}  // namespace vexa
