// Constant Mul and Add, a Transpose before the flattening Reshape and a Gather behind the
// Gemm folded into the Gemm's or MatMul's weight and bias.
#include "matmul_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Small ONNX models with constant operands around a Gemm or MatMul are built here and run through
// the fuse rules, which should move a neighbouring Mul, Add, Transpose or Gather into those
// constants. Builder functions fix the node and initializer names, and the check lambdas look the
// folded graph up by those names. Each table goes to run_rule_cases with fuse_only(); a case
// either lists the rule expected in fired, or sets fires to false with the rule in rows and a text
// in reason or declines. Each constant role has its own number for random_const, so a check can
// regenerate the values from before the fold by repeating shape and number.
onnx::AttributeProto trans_b() { return attr("transB", int64_t{1}); }

// x [4, 8] -> Mul(c) -> Gemm(w[, b]) -> y.
onnx::ModelProto mul_gemm(const Ints& c, const Ints& w, std::vector<onnx::AttributeProto> attrs = {},
                          std::optional<Ints> b = std::nullopt) {
  // K is 8 here, so w must be [8, N] with transB 0 and [N, 8] with transB 1. A c of shape {} is
  // one value, and [8] or [1, 8] holds one value per column of x.
  Chain ch({4, 8});
  ch.op("Mul", {cst("c", random_const(c, 3))});
  std::vector<In> in = {cst("w", random_const(w, 4))};
  // The bias has to be pushed after the weight, because Gemm reads its inputs by position: A, B,
  // then C.
  if (b) in.push_back(cst("b", random_const(*b, 5)));
  ch.op("Gemm", in, std::move(attrs)).named("gemm");
  return ch.build();
}

// x -> MatMul(w) -> Mul(c) -> y.
onnx::ModelProto matmul_mul(const Ints& x, const Ints& w, const Ints& c) {
  // The shape of x is a parameter because MatMul, unlike Gemm, accepts leading batch axes: [2, 3,
  // 8] against w [8, 5] gives [2, 3, 5].
  Chain ch(x);
  ch.op("MatMul", {cst("w", random_const(w, 4))}).named("mm");
  ch.op("Mul", {cst("c", random_const(c, 3))});
  return ch.build();
}

auto reads(const std::string& node, std::vector<std::string> inputs) {
  // Both arguments are captured by value, since the lambda is stored in a RuleCase and runs after
  // this function has returned. The whole ordered list is compared, so a leftover or missing input
  // fails as well as a wrong name.
  return [node, inputs](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_of(ir, node)), inputs); };
}

// A factor on x can move to the weight when it is one value or runs along the summed axis K: the
// sum over k of (x[i,k] c[k]) w[n,k] equals the sum of x[i,k] (c[k] w[n,k]). With transB 1 the
// weight is [5, 8], so c [8] broadcasts along its last axis as it stands. With transB 0 the weight
// is [8, 5], whose last axis is N, and the rule is expected to decline.
TEST(FuseMulIntoGemm, Cases) {
  // The Mul feeds the bias: scaling the weight would not reproduce it.
  ModelBuilder into_bias;
  into_bias.input("x", Ints{4, 8}).input("z", Ints{5}).init("c", random_const({5}, 3));
  into_bias.init("w", random_const({8, 5}, 4)).node("Mul", {"z", "c"}, {"zc"}, "mul");
  into_bias.node("Gemm", {"x", "w", "zc"}, {"y"}, "gemm").output("y");
  // A constant A: input 0 is the weight, the Mul feeds input 1.
  Chain const_a({8, 3});
  // A [5, 8] times x [8, 3] gives [5, 3], and A (1.5 x) equals (1.5 A) x, so a single value may
  // move to the constant on either side of the product.
  const_a.op("Mul", {cst("c", Array::scalar(1.5f))}).op("Gemm", {cst("a", random_const({5, 8}, 4)), data_in});
  const_a.named("gemm");
  // The weight is read by a second Gemm too: it keeps its values there.
  Chain shared({4, 8});
  // The second Gemm reads the unscaled x together with the same w, and its result is a graph
  // output, so it stays alive. Doubling w in place for the fold would double this output too.
  shared.constant("w", random_const({8, 5}, 4)).b.node("Gemm", {"x", "w"}, {"side"}, "side").output("side");
  shared.op("Mul", {cst("c", Array::scalar(2.0f))}).op("Gemm", {tensor("w")}).named("gemm");
  const RuleCase cases[] = {
      {.name = "a scalar before a Gemm",
       .model = mul_gemm({}, {8, 5}),
       .op_counts = {{"Mul", 0}, {"Gemm", 1}},
       .fired = {"fuse_mul_into_gemm"},
       .check = reads("gemm", {"x", "w"})},
      {.name = "[1] with a bias that keeps its values",
       .model = mul_gemm({1}, {8, 5}, {}, Ints{5}),
       .fired = {"fuse_mul_into_gemm"},
       .check = reads("gemm", {"x", "w", "b"})},
      {.name = "one value per K column, transB 1",
       .model = mul_gemm({8}, {5, 8}, {trans_b()}),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_gemm"}},
      {.name = "[1, K] per K column, transB 1",
       .model = mul_gemm({1, 8}, {5, 8}, {trans_b()}),
       .fired = {"fuse_mul_into_gemm"}},
      {.name = "float16 per K column",
       .model = as_float16(mul_gemm({8}, {5, 8}, {trans_b()})),
       .fired = {"fuse_mul_into_gemm"}},
      {.name = "a constant A scaled", .model = const_a.build(), .fired = {"fuse_mul_into_gemm"}},
      {.name = "a shared weight gets a copy",
       .model = shared.build(),
       .fired = {"fuse_mul_into_gemm"},
       .check =
           [](const IRGraph& ir) {
             // The untouched reader must still see "w", while the folded Gemm must read some other
             // constant. The name of the copy is left open.
             EXPECT_EQ(inputs_of(node_of(ir, "side")), (std::vector<std::string>{"x", "w"}));
             EXPECT_NE(node_of(ir, "gemm").input(1), "w");
           }},
      {.name = "MatMul then one value",
       .model = matmul_mul({2, 3, 8}, {8, 5}, {}),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_matmul"},
       .check =
           [](const IRGraph& ir) {
             // The Mul stood behind the MatMul, so the MatMul has to take over the Mul's output
             // name; otherwise nothing would write the graph output y.
             EXPECT_EQ(node_of(ir, "mm").output(0), "y");
             // A factor of shape {} adds no axis, so the weight keeps its rank even though x is
             // 3-D here.
             EXPECT_EQ(const_shape(ir, "w"), (Shape{8, 5}));
           }},
      {.name = "MatMul then one value per column",
       .model = matmul_mul({3, 8}, {8, 5}, {5}),
       .fired = {"fuse_mul_into_matmul"}},
      {.name = "MatMul then [1, N]", .model = matmul_mul({3, 8}, {8, 5}, {1, 5}), .fired = {"fuse_mul_into_matmul"}},
      {.name = "MatMul then [1, 1, N]: the weight takes the rank",
       .model = matmul_mul({3, 8}, {8, 5}, {1, 1, 5}),
       .fired = {"fuse_mul_into_matmul"},
       .check =
           [](const IRGraph& ir) {
             // The product [3, 5] times c [1, 1, 5] has shape [1, 3, 5]. Once the Mul is gone only
             // the weight can supply that leading axis: x [3, 8] against [1, 8, 5] again gives [1,
             // 3, 5].
             EXPECT_EQ(const_shape(ir, "w"), (Shape{1, 8, 5}));
           }},
      {.name = "float16 MatMul then per column",
       .model = as_float16(matmul_mul({3, 8}, {8, 5}, {5})),
       .fired = {"fuse_mul_into_matmul"}},
      {.name = "per K column with transB 0",
       .model = mul_gemm({8}, {8, 5}),
       .fires = false,
       .rows = {"fuse_mul_into_gemm"},
       .reason = "neither one value nor one per K column"},
      {.name = "per K column with transA 1",
       .model = mul_gemm({8}, {5, 4}, {trans_b(), attr("transA", int64_t{1})}),
       .fires = false,
       .rows = {"fuse_mul_into_gemm"},
       .reason = "neither one value nor one per K column"},
      {.name = "a Mul feeding the bias",
       .model = into_bias.build(),
       .fires = false,
       .rows = {"fuse_mul_into_gemm"},
       .declines = "tie:mul"},
      {.name = "a Mul without a constant",
       .model = pair({4, 8}, {"Mul", {data_in, data_in}}, {"Gemm", {cst("w", random_const({8, 5}, 4))}}),
       .fires = false,
       .rows = {"fuse_mul_into_gemm"},
       .declines = "const:c"},
      {.name = "MatMul then one value per row",
       .model = matmul_mul({3, 8}, {8, 5}, {3, 1}),
       .fires = false,
       .rows = {"fuse_mul_into_matmul"},
       .reason = "neither one value nor one per output column"},
  };
  // Two of the declining cases turn on which axis the factor follows. With transA 1, x [4, 8] is
  // read as [8, 4], so K is 4 and the eight factors run along the output rows. Behind the MatMul,
  // c [3, 1] has one value per output row. Those rows come from x, and a weight [8, 5] or [5, 4]
  // has no axis for them.
  run_rule_cases(cases, fuse_only());
}

// x [4, 8] -> Gemm(w[, b]) -> Add(k) -> y.
onnx::ModelProto gemm_add(const Ints& k, std::optional<Ints> b = std::nullopt,
                          std::vector<onnx::AttributeProto> attrs = {}, bool k_first = false) {
  // The Gemm's output is [4, 5], so k folds only if it broadcasts to that shape without enlarging
  // it: {}, [5], [1, 5] and [4, 5] do, [2, 4, 5] does not.
  Chain ch({4, 8});
  std::vector<In> in = {cst("w", random_const({8, 5}, 4))};
  if (b) in.push_back(cst("b", random_const(*b, 5)));
  ch.op("Gemm", in, std::move(attrs)).named("gemm");
  // The operand is made once and placed on either side below. Addition commutes, so the rule has
  // to find the constant at input 0 as well as at input 1.
  const In kc = cst("k", random_const(k, 6));
  if (k_first)
    ch.op("Add", {kc, data_in});
  else
    ch.op("Add", {kc});
  return ch.build();
}

// The fold rewrites (x w + b) + k as x w + (b + k), which holds only while beta is 1. With beta
// 0.5, a k of 4 moved into the bias would add 2. The same applies when there is no bias yet,
// because k would then become the input that beta scales.
TEST(FuseAddIntoGemm, Cases) {
  // The bias z is a graph input, so its values are unknown while the rules run and k has no
  // constant to be summed into.
  ModelBuilder computed_bias;
  computed_bias.input("x", Ints{4, 8}).input("z", Ints{5}).init("w", random_const({8, 5}, 4));
  computed_bias.init("k", random_const({5}, 6)).node("Gemm", {"x", "w", "z"}, {"g"}, "gemm");
  computed_bias.node("Add", {"g", "k"}, {"y"}, "add").output("y");
  const RuleCase cases[] = {
      {.name = "the constant becomes the bias",
       .model = gemm_add({5}),
       .op_counts = {{"Add", 0}},
       .fired = {"fuse_add_into_gemm"},
       .check =
           [](const IRGraph& ir) {
             // Without an earlier bias there is nothing to add up, so k itself becomes input 2 and
             // keeps its name.
             EXPECT_EQ(inputs_of(node_of(ir, "gemm")), (std::vector<std::string>{"x", "w", "k"}));
             EXPECT_EQ(node_of(ir, "gemm").output(0), "y");
           }},
      {.name = "summed into the bias under its name",
       .model = gemm_add({5}, Ints{5}),
       .fired = {"fuse_add_into_gemm"},
       .check = reads("gemm", {"x", "w", "b"})},
      {.name = "the constant first", .model = gemm_add({5}, Ints{5}, {}, true), .fired = {"fuse_add_into_gemm"}},
      {.name = "one value", .model = gemm_add({}, Ints{5}), .fired = {"fuse_add_into_gemm"}},
      {.name = "[1, N] into [N]",
       .model = gemm_add({1, 5}, Ints{5}),
       .fired = {"fuse_add_into_gemm"},
       .check =
           [](const IRGraph& ir) {
             // The stored sum takes the broadcast shape of both terms: [5] plus [1, 5] gives [1,
             // 5]. Likewise [1] plus [4, 5] grows to [4, 5], so the bias initializer may change
             // its shape although its name stays.
             EXPECT_EQ(const_shape(ir, "b"), (Shape{1, 5}));
           }},
      {.name = "[M, N] into [1]", .model = gemm_add({4, 5}, Ints{1}), .fired = {"fuse_add_into_gemm"}},
      {.name = "float16", .model = as_float16(gemm_add({5}, Ints{5})), .fired = {"fuse_add_into_gemm"}},
      {.name = "beta 0.5",
       .model = gemm_add({5}, Ints{5}, {attr("beta", 0.5f)}),
       .fires = false,
       .rows = {"fuse_add_into_gemm"},
       .reason = "not 1, so it would scale"},
      {.name = "beta 0.5 without a bias",
       .model = gemm_add({5}, std::nullopt, {attr("beta", 0.5f)}),
       .fires = false,
       .rows = {"fuse_add_into_gemm"},
       .reason = "not 1, so it would scale"},
      {.name = "a constant that grows the output",
       .model = gemm_add({2, 4, 5}, Ints{5}),
       .fires = false,
       .rows = {"fuse_add_into_gemm"},
       .reason = "grows the Gemm's output"},
      {.name = "a computed bias",
       .model = computed_bias.build(),
       .fires = false,
       .rows = {"fuse_add_into_gemm"},
       .reason = "is computed, so the constant cannot be added"},
  };
  run_rule_cases(cases, fuse_only());
}

// x -> Transpose(perm) -> Reshape(flat) -> Gemm(w[, b]) -> y.
onnx::ModelProto tp_gemm(const Ints& x, const Ints& perm, const Ints& flat, const Ints& w,
                         std::vector<onnx::AttributeProto> attrs = {}, std::optional<Ints> b = std::nullopt) {
  // For the fold, perm must leave axis 0 in place and flat must keep that axis and merge all the
  // others. For x [2, 3, 4, 5] with perm {0, 2, 3, 1}, that means flat {2, 60} and a weight with
  // 60 rows.
  Chain ch(x);
  ch.op("Transpose", {}, {attr("perm", perm)});
  ch.op("Reshape", {cst("flat", Array::from_vector(flat))});
  std::vector<In> in = {cst("w", random_const(w, 4))};
  if (b) in.push_back(cst("b", random_const(*b, 5)));
  ch.op("Gemm", in, std::move(attrs)).named("gemm");
  return ch.build();
}

// Transposing before the flattening only changes the order of the K columns the Gemm reads.
// Putting the weight's rows into the matching order pairs every value with the same weight as
// before, so the Transpose can go while the Reshape still flattens.
TEST(FuseTransposeIntoGemm, Cases) {
  // The reordered rows meet the data in another summation order: equal within float32's
  // tolerance, not bit for bit.
  const RuleCase cases[] = {
      {.name = "rows reordered as the Transpose delivered them",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {6, 4}),
       .op_counts = {{"Transpose", 0}},
       .fired = {"fuse_transpose_into_gemm"},
       .check =
           [](const IRGraph& ir) {
             // The original weight is regenerated with the shape and number that tp_gemm passes
             // for w, since the graph holds only the reordered values under that name.
             const Array before = random_const({6, 4}, 4), after = *ir.get_const("w");
             // Row r of the new weight belongs to element r of the untransposed x [2, 3]. Element
             // (i, j) sits at 3i + j there and at 2j + i after the Transpose. For r = 1, (0, 1)
             // was delivered at 2, and for r = 3, (1, 0) at 1, which gives 0, 2, 4, 1, 3, 5.
             const int64_t from[] = {0, 2, 4, 1, 3, 5};
             for (int64_t r = 0; r < 6; ++r)
               for (int64_t c = 0; c < 4; ++c) EXPECT_EQ(after.at<float>(r * 4 + c), before.at<float>(from[r] * 4 + c));
           }},
      {.name = "channel-last flattening of batch 2 with a bias",
       .model = tp_gemm({2, 3, 4, 5}, {0, 2, 3, 1}, {2, 60}, {60, 7}, {}, Ints{7}),
       .fired = {"fuse_transpose_into_gemm"},
       .check = reads("gemm", {"t1", "w", "b"})},
      {.name = "the identity",
       .model = tp_gemm({2, 3, 4}, {0, 1, 2}, {2, 12}, {12, 5}),
       .fired = {"fuse_transpose_into_gemm"}},
      {.name = "beta 0.5 without a bias",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {6, 4}, {attr("beta", 0.5f)}),
       .fired = {"fuse_transpose_into_gemm"}},
      {.name = "beta 0 with a bias",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {6, 4}, {attr("beta", 0.0f)}, Ints{4}),
       .fired = {"fuse_transpose_into_gemm"}},
      {.name = "float16",
       .model = as_float16(tp_gemm({2, 3, 4, 5}, {0, 2, 3, 1}, {2, 60}, {60, 7})),
       .fired = {"fuse_transpose_into_gemm"}},
      {.name = "the batch axis moves",
       .model = tp_gemm({2, 3, 4}, {1, 0, 2}, {3, 8}, {8, 5}),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .reason = "first (batch) axis"},
      {.name = "transB 1",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {4, 6}, {trans_b()}),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .declines = "attr:gemm.transB"},
      // The rebuilt Reshape would take no shape, nor would the Gemm's output.
      {.name = "a computed target shape",
       .model =
           [] {
             ModelBuilder b;
             b.input("x", Ints{1, 2, 3})
                 .init("flat", Array::from_vector(Ints{1, 6}))
                 .init("w", random_const({6, 4}, 4));
             b.node("Transpose", {"x"}, {"t"}, "tp", {attr("perm", Ints{0, 2, 1})});
             // The Identity makes the target shape a node output instead of an initializer,
             // although its value never changes. The rule asks for a constant at input 1 of "rs"
             // and does not look through the Identity.
             b.node("Identity", {"flat"}, {"shape"}, "id").node("Reshape", {"t", "shape"}, {"r"}, "rs");
             b.node("Gemm", {"r", "w"}, {"y"}, "gemm").output("y");
             return b.build_inferred();
           }(),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .declines = "const:rs.1"},
      {.name = "alpha 2",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {6, 4}, {attr("alpha", 2.0f)}),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .reason = "alpha"},
      {.name = "beta 0.5 with a bias",
       .model = tp_gemm({1, 2, 3}, {0, 2, 1}, {1, 6}, {6, 4}, {attr("beta", 0.5f)}, Ints{4}),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .reason = "beta"},
      {.name = "the Reshape merges the batch into the rows",
       .model = tp_gemm({2, 4, 3}, {0, 2, 1}, {6, 4}, {4, 5}),
       .fires = false,
       .rows = {"fuse_transpose_into_gemm"},
       .reason = "does not flatten"},
  };
  // Beta only matters when a bias is present, so 0.5 without one folds while 0.5 with one
  // declines; beta 0 folds because the bias then adds nothing. In the last case x [2, 4, 3] is
  // transposed to [2, 3, 4] and reshaped to [6, 4]. Its first row holds elements 0, 3, 6, 9 of x,
  // but without the Transpose it would hold 0, 1, 2, 3, and no order of the weight's four rows
  // makes up for that.
  run_rule_cases(cases, fuse_only());
}

struct GatherGemm {
  Ints w = {8, 6};  // [N, K] with transB 1
  bool trans_b = true;
  std::optional<Ints> b;
  // The last axis must still be the Gemm's N columns, and the product must be m * N: 2 * 3 * 8 = 6
  // * 8 = 48. A case that changes w, m or reshape has to keep this equality.
  Ints reshape = {2, 3, 8};
  int64_t axis = 2;
  // Positions along the gathered axis, where negative values count from the end: with eight
  // columns, -1 is column 7 and -4 is column 4.
  std::vector<int64_t> idx = {7, 6, 5, 4, 3, 2, 1, 0};
  std::vector<onnx::AttributeProto> attrs = {};
  int64_t m = 6;
  // The input's name can be set so that a case can occupy the name the fold would otherwise give
  // its new weight.
  std::string x = "x";
};
// x [m, K] -> Gemm -> Reshape -> Gather(idx, axis) -> y.
onnx::ModelProto gather_gemm(const GatherGemm& g) {
  ModelBuilder b;
  // K is whichever axis of the weight the Gemm sums over, so x gets a matching width for both
  // settings of transB: 6 for w [8, 6] with transB 1 and for w [6, 8] with transB 0.
  const int64_t k = g.trans_b ? g.w[1] : g.w[0];
  b.input(g.x, Ints{g.m, k}).init("w", random_const(g.w, 4)).init("shape", Array::from_vector(g.reshape));
  b.init("idx", Array::from_vector(g.idx));
  std::vector<std::string> in = {g.x, "w"};
  if (g.b) {
    b.init("b", random_const(*g.b, 5));
    in.push_back("b");
  }
  // The list is copied because g is const and transB still has to be appended. A case therefore
  // sets transB through the flag and not through attrs.
  auto attrs = g.attrs;
  if (g.trans_b) attrs.push_back(trans_b());
  b.node("Gemm", in, {"g"}, "gemm", attrs).node("Reshape", {"g", "shape"}, {"r"}, "rs");
  b.node("Gather", {"r", "idx"}, {"y"}, "gather", {attr("axis", g.axis)}).output("y");
  return b.build();
}

// Column j of the gathered result is column idx[j] of the Gemm's output, and that column depends
// only on slice idx[j] of the weight's N axis and on the matching bias entry. Gathering those
// constants ahead of time therefore gives the same result, and the Reshape becomes the last node.
// A bias of one value is the same for every column and stays as it is.
TEST(GatherIntoGemm, Cases) {
  const auto weight_rows_reversed = [](const IRGraph& ir) {
    const auto& gemm = node_of(ir, "gemm");
    // The reordered weight is stored under a new name. The Gemm keeps its output "g", and the
    // Reshape takes over "y" because the Gather that wrote it is gone.
    EXPECT_EQ(gemm.input(1), "w_after_gather");
    EXPECT_EQ(gemm.output(0), "g");
    EXPECT_EQ(node_of(ir, "rs").output(0), "y");
    // The weight [8, 6] has N as its first axis because of transB 1, so picking columns 7 to 0 of
    // the output reverses the weight's rows. New row 0 starts at flat index 0 and must equal old
    // row 7, which starts at 7 * 6 = 42.
    const Array before = random_const({8, 6}, 4), after = *ir.get_const("w_after_gather");
    for (int64_t r = 0; r < 8; ++r)
      for (int64_t c = 0; c < 6; ++c) EXPECT_EQ(after.at<float>(r * 6 + c), before.at<float>((7 - r) * 6 + c));
  };
  ModelBuilder idx_computed;
  // The indices arrive as a graph input, so the order of the columns is not known when the rule
  // runs.
  idx_computed.input("x", Ints{6, 6}).input("idx", Ints{8}, onnx::TensorProto::INT64);
  idx_computed.init("w", random_const({8, 6}, 4)).init("shape", Array::from_vector(Ints{2, 3, 8}));
  idx_computed.node("Gemm", {"x", "w"}, {"g"}, "gemm", {trans_b()}).node("Reshape", {"g", "shape"}, {"r"}, "rs");
  idx_computed.node("Gather", {"r", "idx"}, {"y"}, "gather", {attr("axis", int64_t{2})}).output("y");
  RuleCase cases[] = {
      {.name = "reversed columns, transB 1",
       .model = gather_gemm({}),
       .op_counts = {{"Gather", 0}, {"Reshape", 1}},
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check = weight_rows_reversed},
      {.name = "transB 0 with a bias [N]",
       .model = gather_gemm({.w = {6, 8}, .trans_b = false, .b = Ints{8}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check = reads("gemm", {"x", "w_after_gather", "b_after_gather"})},
      {.name = "a bias [1, N] along its last axis",
       .model = gather_gemm({.b = Ints{1, 8}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check = reads("gemm", {"x", "w_after_gather", "b_after_gather"})},
      {.name = "a uniform bias [1, 1] stays",
       .model = gather_gemm({.b = Ints{1, 1}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check = reads("gemm", {"x", "w_after_gather", "b"})},
      {.name = "a scalar bias stays",
       .model = gather_gemm({.b = Ints{}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check = reads("gemm", {"x", "w_after_gather", "b"})},
      {.name = "beta 0 with a bias",
       .model = gather_gemm({.b = Ints{8}, .attrs = {attr("beta", 0.0f)}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "beta 0.5 without a bias",
       .model = gather_gemm({.attrs = {attr("beta", 0.5f)}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "repeated and negative indices",
       .model = gather_gemm({.idx = {0, 0, 1, -1, 3, -4, 5, 6}}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "[1, 8] merged to [8], axis 0",
       .model = gather_gemm({.reshape = {8}, .axis = 0, .m = 1}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "axis -1 behind [1, 6, 8]",
       .model = gather_gemm({.reshape = {1, 6, 8}, .axis = -1}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "the new name is fresh",
       .model = gather_gemm({.x = "w_after_gather"}),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .check =
           [](const IRGraph& ir) {
             // The data input already owns the name "w_after_gather". Reusing it for the weight
             // would give two different tensors one name, so the fold has to choose another.
             EXPECT_EQ(node_of(ir, "gemm").input(0), "w_after_gather");
             EXPECT_NE(node_of(ir, "gemm").input(1), "w_after_gather");
           }},
      {.name = "float16 with a bias",
       .model = as_float16(gather_gemm({.b = Ints{8}})),
       .fired = {"replace_gemm_reshape_gather_to_gemm_reshape"}},
      {.name = "a square output gathered along its rows",
       .model = gather_gemm({.w = {8, 6}, .reshape = {8, 8}, .axis = 0, .m = 8}),
       .fires = false,
       .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .declines = "axis"},
      {.name = "a bias [M, N]",
       .model = gather_gemm({.b = Ints{6, 8}}),
       .fires = false,
       .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .reason = "columns, so it has no column order"},
      {.name = "the Reshape splits the columns",
       .model = gather_gemm({.reshape = {6, 2, 4}, .idx = {3, 2, 1, 0}}),
       .fires = false,
       .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .reason = "so the Gather does not pick columns"},
      {.name = "alpha 0.5",
       .model = gather_gemm({.attrs = {attr("alpha", 0.5f)}}),
       .fires = false,
       .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .reason = "alpha"},
      {.name = "beta 0.5 with a bias",
       .model = gather_gemm({.b = Ints{8}, .attrs = {attr("beta", 0.5f)}}),
       .fires = false,
       .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
       .reason = "beta"},
  };
  // Reordering moves values without arithmetic: the outputs are equal exactly.
  for (RuleCase& c : cases) c.atol = c.rtol = 0.0;
  // In the square case the output is [8, 8], so eight indices fit rows and columns alike and only
  // the axis tells them apart. With reshape {6, 2, 4} the last axis is a group of four columns, so
  // one index picks a column from both groups at once.
  run_rule_cases(cases, fuse_only());
  // This model is checked outside the table: the rule's row is looked up by name and tried on the
  // three nodes of the chain, given in data order.
  expect_rule_declines(idx_computed.build(), *row_of(fuse_only().fuse, "replace_gemm_reshape_gather_to_gemm_reshape"),
                       {"gemm", "rs", "gather"}, {.reason = "constant"});
}

TEST(GatherIntoGemm, ComputedBiasDeclines) {
  // The bias z [8] holds one value per column, so it would have to follow the new column order,
  // but as a graph input it cannot be permuted ahead of time. The weight and the indices are
  // constant, which leaves the bias as the only obstacle.
  ModelBuilder b;
  b.input("x", Ints{6, 6}).input("z", Ints{8}).init("w", random_const({8, 6}, 4));
  b.init("shape", Array::from_vector(Ints{2, 3, 8})).init("idx", Array::from_vector(Ints{7, 6, 5, 4, 3, 2, 1, 0}));
  b.node("Gemm", {"x", "w", "z"}, {"g"}, "gemm", {trans_b()}).node("Reshape", {"g", "shape"}, {"r"}, "rs");
  b.node("Gather", {"r", "idx"}, {"y"}, "gather", {attr("axis", int64_t{2})}).output("y");
  const RuleCase cases[] = {{.name = "a computed bias",
                             .model = b.build(),
                             .fires = false,
                             .rows = {"replace_gemm_reshape_gather_to_gemm_reshape"},
                             .reason = "so its columns cannot be reordered"}};
  run_rule_cases(cases, fuse_only());
}

}  // namespace
}  // namespace vexa
