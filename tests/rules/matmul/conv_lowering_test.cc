// The matrix-product rewrites that no table lists, each as the one row of a test table with
// the op chain a table would give it: Reshape and Gemm to a convolution, a Transpose folded
// into uxMatMul, and a Reshape-wrapped uxMatMul to a 1x1 convolution.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "support/array_math.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// Each operand role passes its own seed, 1 and 2 in the Gemm models and 3 to 7 further down, so
// that two operands of one model are not filled from the same seed.
Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }

// ---- Reshape and Gemm ---------------------------------------------------------------------

// x -> Reshape to `matrix` -> Gemm(., w [, b]) -> Relu; `readers` such pairs share x and w.
struct GemmCase {
  // The defaults give the row-wise form: x [1, 2, 3, 4] becomes 2 * 3 = 6 rows of 4 columns, so a
  // row is one line along W. A case that changes x must keep its element count equal to the
  // product of `matrix`, and the columns of `matrix` must match the side of w that Gemm
  // multiplies.
  Ints x = {1, 2, 3, 4};
  Ints matrix = {6, 4};
  Shape w = {4, 5};
  // Left empty, the Gemm gets two inputs; a Shape, even one of a single element, gives it a third.
  std::optional<Shape> bias;
  int64_t trans_b = 0;
  float alpha = 1.0f, beta = 1.0f;
  // Has an effect only together with `bias`, since the Neg is added inside that branch.
  bool computed_bias = false;
  int readers = 1;
};

onnx::ModelProto gemm_model(const GemmCase& c) {
  ModelBuilder b(13);
  b.input("x", c.x).init("shape", int64s(c.matrix)).init("w", rand_f(c.w, 1));
  // "m" is a placeholder that the loop replaces with the output of each pair's own Reshape.
  std::vector<std::string> in = {"m", "w"};
  if (c.bias) {
    b.init("b", rand_f(*c.bias, 2));
    in.push_back("b");
    // The comma keeps both steps under the one `if`: the Neg is added and the Gemm reads its
    // output instead of the initializer. in[2] exists because "b" was pushed just before.
    if (c.computed_bias) b.node("Neg", {"b"}, {"bn"}, "neg"), in[2] = "bn";
  }
  // Names carry the pair's index, so pair 0 is rs0, gemm0, relu0 with output y0. The checks rely
  // on this when they look for a name built from gemm0.
  for (int k = 0; k < c.readers; ++k) {
    const std::string s = std::to_string(k);
    std::vector<std::string> gin = in;
    gin[0] = "m" + s;
    b.node("Reshape", {"x", "shape"}, {"m" + s}, "rs" + s)
        .node("Gemm", gin, {"g" + s}, "gemm" + s,
              {attr("transB", c.trans_b), attr("alpha", c.alpha), attr("beta", c.beta)})
        .node("Relu", {"g" + s}, {"y" + s}, "relu" + s)
        .output("y" + s);
  }
  return b.build();
}

TEST(ReplaceGemmByConv, Cases) {
  const RuleGroups rows = alone({"Reshape", "Gemm"}, rules::_p_replace_gemm_by_conv);
  const std::string row = "under_test";
  // The returned check holds copies of w and k, because it is run after this call has ended and
  // references to its parameters would dangle.
  const auto kernel = [](Shape w, Ints k) {
    return [w, k](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(conv.name(), "gemm0_2conv");
      // Row-wise, 6 rows times 5 outputs give 30 filters over 2 channels, each 3 x 4, hence [30,
      // 2, 3, 4]. In the flatten form the 72 columns are 8 * 3 * 3, so w [72, 10] becomes [10, 8,
      // 3, 3]. With transB the stored w is [10, 72] and the expected kernel is the same.
      EXPECT_EQ(ir.get_const(conv.input(1))->shape(), w);
      EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), k);
    };
  };
  // The refused cases sit next to accepted ones that mark the border: sides of 31 pass and a W of
  // 32 does not; beta 0.5 passes without a bias and is refused with one, while beta 0 drops the
  // bias and leaves the Conv two inputs. In the last case x [1, 2, 3, 4] is reshaped to 2 rows,
  // which is neither the batch of 1 nor the 2 * 3 = 6 rows.
  const RuleCase cases[] = {
      {.name = "row-wise, no bias",
       .model = gemm_model({}),
       .rows = {row},
       .op_counts = {{"Conv", 1}, {"Gemm", 0}, {"Reshape", 1}},
       .check = kernel({30, 2, 3, 4}, {3, 4})},
      {.name = "row-wise, a bias per column", .model = gemm_model({.bias = Shape{5}}), .rows = {row}},
      {.name = "row-wise, a bias per element", .model = gemm_model({.bias = Shape{6, 5}}), .rows = {row}},
      // Six rows and six columns: the bias's shape, not its length, says which it varies along.
      {.name = "row-wise, a bias per row of as many rows as columns",
       .model = gemm_model({.w = {4, 6}, .bias = Shape{6, 1}}),
       .rows = {row}},
      {.name = "row-wise, transB", .model = gemm_model({.w = {5, 4}, .bias = Shape{5}, .trans_b = 1}), .rows = {row}},
      {.name = "flatten form, batch 2",
       .model = gemm_model({.x = {2, 8, 3, 3}, .matrix = {2, 72}, .w = {72, 10}, .bias = Shape{10}}),
       .rows = {row},
       .check = kernel({10, 8, 3, 3}, {3, 3})},
      {.name = "flatten form, transB",
       .model = gemm_model({.x = {2, 8, 3, 3}, .matrix = {2, 72}, .w = {10, 72}, .trans_b = 1}),
       .rows = {row},
       .check = kernel({10, 8, 3, 3}, {3, 3})},
      {.name = "beta 0 with a bias",
       .model = gemm_model({.bias = Shape{5}, .beta = 0.0f}),
       .rows = {row},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Conv").input_size(), 2); }},
      {.name = "beta 0.5 without a bias", .model = gemm_model({.beta = 0.5f}), .rows = {row}},
      {.name = "two pairs sharing the input and the weight",
       .model = gemm_model({.bias = Shape{5}, .readers = 2}),
       .rows = {row},
       .op_counts = {{"Conv", 2}}},
      {.name = "kernel sides of 31",
       .model = gemm_model({.x = {1, 1, 31, 31}, .matrix = {31, 31}, .w = {31, 2}}),
       .rows = {row}},
      {.name = "flatten form, a bias varying along the rows",
       .model = gemm_model({.x = {2, 8, 3, 3}, .matrix = {2, 72}, .w = {72, 10}, .bias = Shape{2, 10}}),
       .fires = false,
       .rows = {row},
       .reason = "rows"},
      {.name = "H of 1",
       .model = gemm_model({.x = {1, 2, 1, 4}, .matrix = {2, 4}}),
       .fires = false,
       .rows = {row},
       .reason = "is 1"},
      {.name = "W of 32",
       .model = gemm_model({.x = {1, 1, 2, 32}, .matrix = {2, 32}, .w = {32, 3}}),
       .fires = false,
       .rows = {row},
       .reason = "31"},
      {.name = "alpha 2", .model = gemm_model({.alpha = 2.0f}), .fires = false, .rows = {row}, .reason = "alpha"},
      {.name = "beta 0.5 with a bias",
       .model = gemm_model({.bias = Shape{5}, .beta = 0.5f}),
       .fires = false,
       .rows = {row},
       .reason = "beta"},
      {.name = "a computed bias",
       .model = gemm_model({.bias = Shape{5}, .computed_bias = true}),
       .fires = false,
       .rows = {row},
       .reason = "computed"},
      {.name = "neither batch nor rows kept",
       .model = gemm_model({.matrix = {2, 12}, .w = {12, 5}}),
       .fires = false,
       .rows = {row},
       .reason = "neither"},
  };
  run_rule_cases(cases, rows);
  // Both forms are repeated with the model turned to float16, as the rewrite also has to rebuild
  // weight and bias in that type.
  const RuleCase twin[] = {
      {.name = "float16 row-wise", .model = as_float16(gemm_model({.bias = Shape{5}})), .rows = {row}},
      {.name = "float16 flatten",
       .model = as_float16(gemm_model({.x = {2, 8, 3, 3}, .matrix = {2, 72}, .w = {72, 10}, .bias = Shape{10}})),
       .rows = {row}},
  };
  run_rule_cases(twin, rows);
}

// A constant first operand and a computed second one: a case the rule reports.
TEST(ReplaceGemmByConv, ConstantFirstOperandIsAnError) {
  // a [5, 6] times m [6, 4] is a valid product, so the operand order is what the rule objects to,
  // not a shape mismatch.
  ModelBuilder b(13);
  b.input("x", Ints{1, 2, 3, 4}).init("shape", int64s({6, 4})).init("a", rand_f({5, 6}, 3));
  b.node("Reshape", {"x", "shape"}, {"m"}, "rs").node("Gemm", {"a", "m"}, {"y"}, "gemm").output("y");
  // This test builds the graph and calls the rule itself instead of going through run_rule_cases,
  // so it installs the hooks on its own, before the graph is made.
  install_op_extension_hooks();
  IRGraph ir(b.build());
  QuantTab tab;
  // The rule takes the matched nodes in chain order. Index 0 is the Reshape and 1 the Gemm because
  // that is the order in which they were added above.
  const MatchedNodes nodes = {&ir.node().Get(0), &ir.node().Get(1)};
  try {
    rules::_p_replace_gemm_by_conv(ir, nodes, rule_context(ir, tab));
    // Reached only when the rule returns normally, which would otherwise let the test pass without
    // an error.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Need debug! in_shape=[1, 2, 3, 4]!"), std::string::npos) << e.what();
  }
}

// ---- uxMatMul and a Transpose -------------------------------------------------------------

// uxMatMul(a [1, K, 1, N], b [1, K, 1, M] [, c]) -> Transpose -> Relu
struct FoldCase {
  // The product is [1, N, 1, M], here [1, 4, 1, 5]. This perm swaps axes 1 and 3 and gives [1, 5,
  // 1, 4], which is the shape of the product with a and b exchanged; that is why the Transpose can
  // be folded.
  Ints perm = {0, 3, 2, 1};
  std::optional<Shape> c;
  // The two flags about c do nothing unless `c` is set.
  bool computed_c = false, c_read_elsewhere = false, a_const = false;
  Shape a = {1, 3, 1, 4};
};

onnx::ModelProto fold_model(const FoldCase& f) {
  ModelBuilder b(13);
  if (f.a_const)
    b.init("a", rand_f(f.a, 4));
  else
    b.input("a", f.a);
  // b stays fixed at K = 3 and M = 5, so a case varies the match of K through `a` alone.
  b.input("b", Ints{1, 3, 1, 5});
  std::vector<std::string> in = {"a", "b"};
  if (f.c) {
    b.init("c", rand_f(*f.c, 5));
    in.push_back("c");
    if (f.computed_c) b.node("Neg", {"c"}, {"cn"}, "neg"), in[2] = "cn";
    // c_other is a graph output, so the original c must keep its shape and values while the fold
    // needs a rearranged one.
    if (f.c_read_elsewhere) b.node("Neg", {"c"}, {"c_other"}, "other").output("c_other");
  }
  b.node("uxMatMul", in, {"p"}, "ux").node("Transpose", {"p"}, {"t"}, "tp", {attr("perm", f.perm)});
  b.node("Relu", {"t"}, {"y"}, "relu").output("y");
  return b.build();
}

TEST(FuseUxMatMulTranspose, Cases) {
  const RuleGroups rows = alone({"uxMatMul", "Transpose"}, rules::_p_fuse_uxmatmul_transpose);
  const std::string row = "under_test";
  // An empty optional means that no C is expected and input 2 is not looked at. Shape{} is
  // different: it is a set value that stands for a scalar, and its shape is compared.
  const auto exchanged = [](std::optional<Shape> c) {
    return [c](const IRGraph& ir) {
      const onnx::NodeProto& mm = only(ir, "uxMatMul");
      EXPECT_EQ(mm.name(), "ux");
      EXPECT_EQ(mm.input(0), "b");
      EXPECT_EQ(mm.input(1), "a");
      // The surviving node takes over the Transpose's output name, so the Relu that reads t needs
      // no change.
      EXPECT_EQ(mm.output(0), "t");
      if (c) {
        EXPECT_EQ(ir.get_const(mm.input(2))->shape(), *c);
      }
    };
  };
  // C has to follow the exchange of axes 1 and 3. [1, 4, 1, 5] becomes [1, 5, 1, 4]; [5]
  // broadcasts as [1, 1, 1, 5] and becomes [1, 5, 1, 1]; a scalar stays as it is. The refused
  // perms would turn [1, 4, 1, 5] into [1, 4, 5, 1] and [5, 1, 4, 1], neither of which an exchange
  // of operands yields.
  const RuleCase cases[] = {
      {.name = "two inputs",
       .model = fold_model({}),
       .rows = {row},
       .op_counts = {{"Transpose", 0}},
       .check = exchanged({})},
      {.name = "C [1, N, 1, M]",
       .model = fold_model({.c = Shape{1, 4, 1, 5}}),
       .rows = {row},
       .check = exchanged(Shape{1, 5, 1, 4})},
      {.name = "C [M]", .model = fold_model({.c = Shape{5}}), .rows = {row}, .check = exchanged(Shape{1, 5, 1, 1})},
      {.name = "a scalar C", .model = fold_model({.c = Shape{}}), .rows = {row}, .check = exchanged(Shape{})},
      {.name = "a constant A", .model = fold_model({.a_const = true}), .rows = {row}},
      {.name = "C read elsewhere is copied",
       .model = fold_model({.c = Shape{1, 4, 1, 5}, .c_read_elsewhere = true}),
       .rows = {row}},
      {.name = "a computed C",
       .model = fold_model({.c = Shape{1, 4, 1, 5}, .computed_c = true}),
       .fires = false,
       .rows = {row},
       .reason = "computed"},
      {.name = "perm [0, 1, 3, 2]",
       .model = fold_model({.perm = {0, 1, 3, 2}}),
       .fires = false,
       .rows = {row},
       .reason = "perm"},
      {.name = "perm [3, 2, 1, 0]",
       .model = fold_model({.perm = {3, 2, 1, 0}}),
       .fires = false,
       .rows = {row},
       .reason = "perm"},
      // The kernel reads A [1, 1, 3, 4] as one 3 x 4 block; exchanged, each operand as three.
      {.name = "A [1, 1, 3, 4] against B [1, 3, 1, 5]",
       .model = fold_model({.a = {1, 1, 3, 4}}),
       .fires = false,
       .rows = {row},
       .reason = "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
  };
  run_rule_cases(cases, rows);
  const RuleCase twin[] = {
      {.name = "float16", .model = as_float16(fold_model({.c = Shape{1, 4, 1, 5}})), .rows = {row}}};
  run_rule_cases(twin, rows);
}

// ---- Reshape, uxMatMul, Reshape -----------------------------------------------------------

// x [1, 8, 4, 5] -> Reshape [1, 8, 1, 20] -> uxMatMul(A [1, 8, 1, 6], ., [C]) -> Reshape -> Relu
struct RsMatMulCase {
  // The product is [1, 6, 1, 20]; this target keeps its 6 channels and splits 20 back into the 4 x
  // 5 of x.
  Ints back = {1, 6, 4, 5};
  Shape a = {1, 8, 1, 6};
  std::optional<Shape> c;
  // Left empty, the node carries no c_type attribute at all, which is a separate case from "add".
  std::optional<std::string> c_type;
  bool computed_c = false, computed_a = false;
};

onnx::ModelProto rs_matmul_model(const RsMatMulCase& r) {
  ModelBuilder b(13);
  b.input("x", Ints{1, 8, 4, 5}).init("s0", int64s({1, 8, 1, 20})).init("s1", int64s(r.back));
  b.init("A", rand_f(r.a, 6));
  // The constant is the first operand and the reshaped x the second, so A supplies the
  // convolution's weight.
  std::vector<std::string> in = {"A", "x2"};
  if (r.computed_a) b.node("Neg", {"A"}, {"An"}, "neg_a"), in[0] = "An";
  if (r.c) {
    b.init("C", rand_f(*r.c, 7));
    in.push_back("C");
    if (r.computed_c) b.node("Neg", {"C"}, {"Cn"}, "neg_c"), in[2] = "Cn";
  }
  std::vector<onnx::AttributeProto> attrs;
  if (r.c_type) attrs.push_back(attr("c_type", *r.c_type));
  b.node("Reshape", {"x", "s0"}, {"x2"}, "rs0").node("uxMatMul", in, {"p"}, "ux", attrs);
  b.node("Reshape", {"p", "s1"}, {"p4"}, "rs1").node("Relu", {"p4"}, {"y"}, "relu").output("y");
  return b.build();
}

TEST(ConvertRsUxMatMulRsToConv, Cases) {
  const RuleGroups rows = alone({"Reshape", "uxMatMul", "Reshape"}, rules::_p_convert_rs_uxmatmul_rs_to_conv);
  const std::string row = "under_test";
  // `bias` is compared for the model without C too, so the Conv is expected to have a third input
  // of shape [6] even then.
  const auto conv = [](Shape bias) {
    return [bias](const IRGraph& ir) {
      const onnx::NodeProto& c = only(ir, "Conv");
      EXPECT_EQ(c.name(), "ux");
      // A [1, 8, 1, 6] maps 8 input channels to 6 outputs, which as a 1x1 kernel is [6, 8, 1, 1].
      EXPECT_EQ(ir.get_const(c.input(1))->shape(), (Shape{6, 8, 1, 1}));
      EXPECT_EQ(ir.get_const(c.input(2))->shape(), bias);
    };
  };
  // A target of [1, 6, 20, 1] keeps the channels but not the 4 x 5 layout, so one Reshape must
  // remain after the Conv; [1, 3, 8, 5] regroups the channels and is refused. A bias holds one
  // value per channel: C [1, 1, 1, 1] is spread to 6 values, while C [1, 1, 1, 20] varies by
  // position and cannot be one. The computed A case names no reason, so there only the refusal is
  // stated.
  const RuleCase cases[] = {
      {.name = "both Reshapes go",
       .model = rs_matmul_model({}),
       .rows = {row},
       .op_counts = {{"Conv", 1}, {"Reshape", 0}, {"uxMatMul", 0}},
       .check = conv({6})},
      {.name = "the second Reshape stays",
       .model = rs_matmul_model({.back = {1, 6, 20, 1}}),
       .rows = {row},
       .op_counts = {{"Conv", 1}, {"Reshape", 1}}},
      {.name = "C [1, N, 1, 1] added",
       .model = rs_matmul_model({.c = Shape{1, 6, 1, 1}, .c_type = "add"}),
       .rows = {row},
       .check = conv({6})},
      {.name = "C without c_type", .model = rs_matmul_model({.c = Shape{1, 6, 1, 1}}), .rows = {row}},
      {.name = "C [1, 1, 1, 1] for every channel",
       .model = rs_matmul_model({.c = Shape{1, 1, 1, 1}}),
       .rows = {row},
       .check = conv({6})},
      {.name = "C multiplied",
       .model = rs_matmul_model({.c = Shape{1, 6, 1, 1}, .c_type = "mul"}),
       .fires = false,
       .rows = {row},
       .reason = "not added"},
      {.name = "C [1, 1, 1, 20]",
       .model = rs_matmul_model({.c = Shape{1, 1, 1, 20}}),
       .fires = false,
       .rows = {row},
       .reason = "[1, c, 1, 1]"},
      {.name = "a computed C",
       .model = rs_matmul_model({.c = Shape{1, 6, 1, 1}, .computed_c = true}),
       .fires = false,
       .rows = {row},
       .reason = "computed"},
      {.name = "a computed A", .model = rs_matmul_model({.computed_a = true}), .fires = false, .rows = {row}},
      {.name = "a Reshape that changes the channels",
       .model = rs_matmul_model({.back = {1, 3, 8, 5}}),
       .fires = false,
       .rows = {row},
       .reason = "channels"},
  };
  run_rule_cases(cases, rows);
  const RuleCase twin[] = {
      {.name = "float16", .model = as_float16(rs_matmul_model({.c = Shape{1, 6, 1, 1}})), .rows = {row}}};
  run_rule_cases(twin, rows);
}

}  // namespace
}  // namespace vexa
