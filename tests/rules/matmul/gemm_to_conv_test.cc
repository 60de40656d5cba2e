// The table-less lowerings: Gemm to Reshape-Conv-Reshape (with the compiler's layout answer),
// MatMul to Gemm, and Reshape-MatMul-Reshape to a Conv with a computed weight.
#include "../../common/error_of.h"
#include "matmul_fixture.h"
#include "vexa/rules/common/conv_layout.h"
#include "vexa/rules/common/patch.h"

namespace vexa {
namespace {

using namespace test;

// The compiler's answers, which keep what they were asked.
rules::ConvLayoutShape g_asked;
// Keeps the question in g_asked before it answers, so that a test can read afterwards what the
// rule asked. A plain function has no state of its own, hence the variable at namespace scope. A
// later query overwrites it: read it right after the run it belongs to.
bool answer_yes(const rules::ConvLayoutShape& c) {
  g_asked = c;
  return true;
}
// Records the question like answer_yes, so a test that wants no Transposes can still check what
// was asked.
bool answer_no(const rules::ConvLayoutShape& c) {
  g_asked = c;
  return false;
}
// Both branches decay to the same function pointer type, which is what lets one conditional pick
// between them.
RuleQueries answering(bool a) { return {.conv_layout = a ? answer_yes : answer_no}; }

// The defaults make a Gemm the rule accepts: computed A [4, 256] times constant B [256, 10] gives
// [4, 10]. A case names only what it changes, in the order of declaration, as designated
// initialisers demand.
struct GemmCase {
  Ints a = {4, 256}, b = {256, 10};
  bool a_const = false, b_const = true;
  // Unset means a Gemm of two inputs. Set but empty, as in Ints{}, means a scalar bias, so the two
  // must not be merged into one test for emptiness.
  std::optional<Ints> c;
  bool c_const = true;
  // Appends an empty name, which is how ONNX writes an optional input left out. Use it without c:
  // with both, the Gemm would get a fourth input, and the operator takes three at most.
  bool c_empty = false;
  std::vector<onnx::AttributeProto> attrs = {};
};
// Gemm(a, b[, c]) named "gemm" writing "y".
onnx::ModelProto gemm(const GemmCase& g) {
  ModelBuilder m;
  operand(m, "a", g.a, g.a_const, 1);
  // The check of the transB 0 case builds B again with random_const({2, 3}, 2), so this 2 and that
  // one have to change together.
  operand(m, "b", g.b, g.b_const, 2);
  std::vector<std::string> in = {"a", "b"};
  // Tests that a shape was given, not that it has axes, so the scalar Ints{} still adds an input.
  if (g.c) {
    operand(m, "c", *g.c, g.c_const, 3);
    in.push_back("c");
  }
  if (g.c_empty) in.push_back("");
  m.node("Gemm", in, {"y"}, "gemm", g.attrs).output("y");
  return m.build();
}

// A group with the one rule, so that no other row of the tables can rewrite the Gemm first or tidy
// up after it.
RuleGroups gemm_rule() { return alone("Gemm", rules::_p_convert_gemm_by_conv); }

// The cases through the rule's table, the compiler answering `a`.
void run_answered(std::span<const RuleCase> cases, bool a) {
  // The cases come in as const, so they are copied before the query is set. The loop overwrites
  // any queries a case brought along: the answer belongs to the whole run, not to a single row.
  std::vector<RuleCase> answered(cases.begin(), cases.end());
  for (RuleCase& c : answered) c.queries = answering(a);
  run_rule_cases(answered, gemm_rule());
}

// Runs with the compiler answering false, so the plain layout is expected throughout: rows of A as
// batches, K as channels. WrappedLayout covers the other answer.
TEST(ConvertGemmByConv, Cases) {
  // Walks over all nodes of the rewritten graph, which works because the Gemm was the only node in
  // the model: whatever is there now must trace back to it. ASSERT_TRUE leaves only this lambda,
  // but it does keep at() from being called with a missing name.
  const auto history = [](const IRGraph& ir) {
    for (const auto& n : ir.node()) {
      ASSERT_TRUE(ir.op_convert_history.contains(n.name())) << n.name();
      EXPECT_EQ(ir.op_convert_history.at(n.name()).from, "gemm");
      EXPECT_EQ(ir.op_convert_history.at(n.name()).from_op, "Gemm");
    }
  };
  // Makes a check for one expected Conv. The input count tells where the bias went: 3 means folded
  // into the Conv, 2 means absent or added by a later node. The inner lambda copies its captures,
  // since the parameters are gone by the time the check runs.
  const auto conv_of = [](Ints kernel, Shape weight, int inputs) {
    return [=](const IRGraph& ir) {
      const auto& conv = only(ir, "Conv");
      EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), kernel);
      EXPECT_EQ(const_shape(ir, conv.input(1)), weight);
      EXPECT_EQ(conv.input_size(), inputs);
    };
  };
  // A Conv bias holds one value per output channel, and the constant operand decides what a
  // channel is. With B constant the channels are the N columns, so [N], [1, N] and a scalar fold.
  // With A constant they are the M rows, so [M, 1] and a scalar fold, while a bias [5] on a 5 x 5
  // result is still added afterwards: its length fits the rows, but it broadcasts along the
  // columns.
  const RuleCase cases[] = {
      {.name = "Reshape, Conv, Reshape with their names",
       .model = gemm({}),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 2}, {"Conv", 1}, {"Transpose", 0}, {"Gemm", 0}},
       .check =
           [&](const IRGraph& ir) {
             // Checks the whole chain on the default model, A [4, 256] and B [256, 10].
             history(ir);
             EXPECT_EQ(node_names(ir.node()),
                       (std::vector<std::string>{"gemm_2conv_reshape1", "gemm_2conv", "gemm_2conv_reshape2"}));
             const auto& conv = node_of(ir, "gemm_2conv");
             // The Conv gets a new output name because "y" has to stay on the last node, where the
             // readers of the Gemm's result expect it.
             EXPECT_EQ(conv.output(0), "y_conv");
             EXPECT_EQ(node_of(ir, "gemm_2conv_reshape2").output(0), "y");
             // Each of the 4 rows becomes a batch and K = 256 the channels of a 1 x 1 picture. The
             // Conv then gives [4, 10, 1, 1], and the second Reshape drops the two trailing ones
             // to restore [4, 10].
             EXPECT_EQ(ir.get_const("gemm_2conv_reshape1_shape")->to_vector<int64_t>(), (Ints{4, 256, 1, 1}));
             EXPECT_EQ(ir.get_const("gemm_2conv_reshape2_shape")->to_vector<int64_t>(), (Ints{4, 10}));
             EXPECT_EQ(g_asked.target, "QZNPU lite");
             // Asked although the model's data are floats. QueriedElementType shows a quantisation
             // record's dtype taking the place of this int8.
             EXPECT_EQ(g_asked.conv_dtype, "int8");
             // The question describes the four-axis shapes around the Conv, not the Gemm's own [4,
             // 256] and [4, 10].
             EXPECT_EQ(g_asked.input_shape, (Ints{4, 256, 1, 1}));
             EXPECT_EQ(g_asked.output_shape, (Ints{4, 10, 1, 1}));
           }},
      {.name = "transB 0: the weight's columns become the filters",
       .model = gemm({.a = {4, 2}, .b = {2, 3}}),
       .rows = {"under_test"},
       .check =
           [](const IRGraph& ir) {
             // B is drawn again from its seed, because the graph's own copy may have been laid out
             // anew by the rule.
             const Array w = *ir.get_const(only(ir, "Conv").input(1)), b = random_const({2, 3}, 2);
             EXPECT_EQ(w.shape(), (Shape{3, 2, 1, 1}));
             // B [2, 3] lies in memory as rows 0 1 2 and 3 4 5. Filter n needs column n, so the
             // filters read 0 3, then 1 4, then 2 5. A Reshape alone would give 0 1, 2 3, 4 5: the
             // right shape with the wrong values, which is why the values are compared and not
             // just the shape.
             const int64_t from[] = {0, 3, 1, 4, 2, 5};
             for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(w.at<float>(i), b.at<float>(from[i]));
           }},
      {.name = "transB 1 keeps the weight's order",
       .model = gemm({.b = {10, 256}, .attrs = {attr("transB", int64_t{1})}}),
       .rows = {"under_test"},
       .check = conv_of({1, 1}, {10, 256, 1, 1}, 2)},
      {.name = "K above 8192 splits into a 5 x 16 kernel",
       .model = gemm({.a = {8, 10000}, .b = {3, 10000}, .attrs = {attr("transB", int64_t{1})}}),
       .rows = {"under_test"},
       .op_counts = {{"Transpose", 0}},
       .check = conv_of({5, 16}, {3, 125, 5, 16}, 2)},
      {.name = "K of 8193 keeps a 1 x 1 kernel",
       .model = gemm({.a = {2, 8193}, .b = {8193, 3}}),
       .rows = {"under_test"},
       .check = conv_of({1, 1}, {3, 8193, 1, 1}, 2)},
      {.name = "a bias [N] folded",
       .model = gemm({.c = Ints{10}}),
       .rows = {"under_test"},
       .check = conv_of({1, 1}, {10, 256, 1, 1}, 3)},
      {.name = "a bias [1, N] stored as [N]",
       .model = gemm({.c = Ints{1, 10}}),
       .rows = {"under_test"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(const_shape(ir, "c"), (Shape{10})); }},
      {.name = "a scalar bias spread", .model = gemm({.c = Ints{}}), .rows = {"under_test"}, .op_counts = {{"Add", 0}}},
      {.name = "a bias [M, N] added after",
       .model = gemm({.c = Ints{4, 10}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 1}},
       .check =
           [&](const IRGraph& ir) {
             // The Add needs a history entry as well, not just the Conv and the Reshapes.
             history(ir);
             // A bias [4, 10] differs from row to row, and the rows are batches here, so no
             // per-channel bias can hold it. The Add therefore follows the second Reshape, whose
             // output gets a name of its own.
             const auto& add = only(ir, "Add");
             EXPECT_EQ(add.name(), "gemm_2conv_add");
             EXPECT_EQ(inputs_of(add), (std::vector<std::string>{"gemm_2conv_reshape2_output", "c"}));
           }},
      {.name = "a computed bias added after",
       .model = gemm({.c = Ints{10}, .c_const = false}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 1}}},
      {.name = "beta 0 drops the bias",
       .model = gemm({.c = Ints{4, 10}, .attrs = {attr("beta", 0.0f)}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}},
       .check = conv_of({1, 1}, {10, 256, 1, 1}, 2)},
      {.name = "an empty third input is no bias",
       .model = gemm({.c_empty = true}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}},
       .check = conv_of({1, 1}, {10, 256, 1, 1}, 2)},
      {.name = "beta 0.5 without a bias", .model = gemm({.attrs = {attr("beta", 0.5f)}}), .rows = {"under_test"}},
      {.name = "float16 with a bias", .model = as_float16(gemm({.c = Ints{10}})), .rows = {"under_test"}},
      {.name = "A constant: B becomes the feature map",
       .model = gemm({.a = {64, 300}, .b = {300, 49}, .a_const = true, .b_const = false}),
       .rows = {"under_test"},
       .check =
           [&](const IRGraph& ir) {
             // The same demand on the history when the operands swap roles.
             history(ir);
             // B [300, 49] becomes one picture of 300 channels and height 49, and the 64 rows of A
             // become the filters. The Conv gives [1, 64, 49, 1], which has the element order of
             // the Gemm's [64, 49], so Reshapes suffice.
             EXPECT_EQ(ir.get_const("gemm_2conv_reshape1_shape")->to_vector<int64_t>(), (Ints{1, 300, 49, 1}));
             // conv_of returns a check, which is called at once on this graph.
             conv_of({1, 1}, {64, 300, 1, 1}, 2)(ir);
           }},
      {.name = "A constant, transA 1",
       .model = gemm(
           {.a = {300, 64}, .b = {300, 49}, .a_const = true, .b_const = false, .attrs = {attr("transA", int64_t{1})}}),
       .rows = {"under_test"},
       .check = conv_of({1, 1}, {64, 300, 1, 1}, 2)},
      {.name = "A constant, a per-row bias folded",
       .model = gemm({.a = {6, 8}, .b = {8, 5}, .a_const = true, .b_const = false, .c = Ints{6, 1}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}},
       .check = conv_of({1, 1}, {6, 8, 1, 1}, 3)},
      {.name = "A constant, a scalar bias folded",
       .model = gemm({.a = {6, 8}, .b = {8, 5}, .a_const = true, .b_const = false, .c = Ints{}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}}},
      {.name = "A constant, a column bias added after",
       .model = gemm({.a = {5, 8}, .b = {8, 5}, .a_const = true, .b_const = false, .c = Ints{5}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 1}},
       .check = conv_of({1, 1}, {5, 8, 1, 1}, 2)},
      {.name = "A constant, K of 8192",
       .model = gemm({.a = {3, 8192}, .b = {8192, 2}, .a_const = true, .b_const = false}),
       .rows = {"under_test"},
       .atol = 1e-4},  // sums of 8192 products in another order
      {.name = "alpha 0.5",
       .model = gemm({.attrs = {attr("alpha", 0.5f)}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "alpha"},
      {.name = "transA 1 with B constant",
       .model = gemm({.a = {256, 4}, .attrs = {attr("transA", int64_t{1})}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "transA"},
      {.name = "beta 0.5 with a bias",
       .model = gemm({.c = Ints{10}, .attrs = {attr("beta", 0.5f)}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "beta"},
      {.name = "a bias [1] for ten columns",
       .model = gemm({.c = Ints{1}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "nor one value for each of the 10 output columns"},
      {.name = "A constant, K of 8193",
       .model = gemm({.a = {3, 8193}, .b = {8193, 2}, .a_const = true, .b_const = false}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "above the 8192 channels"},
      {.name = "A constant, transB 1",
       .model =
           gemm({.a = {6, 8}, .b = {5, 8}, .a_const = true, .b_const = false, .attrs = {attr("transB", int64_t{1})}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "transB"},
      {.name = "neither operand constant",
       .model = gemm({.b_const = false}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "neither operand of"},
  };
  // The declining cases get a query too, so a missing one cannot be what stops them. Note the
  // limit on K: with A constant 8192 fires and 8193 declines, while with B constant 8193 fires
  // with a 1 x 1 kernel and 10000 is split as 125 x 5 x 16.
  run_answered(cases, false);
}

// The compiler now answers true, yet the answer alone does not decide: the size on lite and the
// channel split can each keep the Transposes out.
TEST(ConvertGemmByConv, WrappedLayout) {
  // On lite the elements of A count: 512 x 512 = 262144 is still wrapped, 512 x 513 = 262656 is
  // not. In the split case A has only 8 x 10000 = 80000 elements, so there it is the 5 x 16 kernel
  // and not the size that prevents the Transposes.
  const RuleCase cases[] = {
      {.name = "the compiler asks for Transposes",
       .model = gemm({.c = Ints{10}}),
       .rows = {"under_test"},
       .op_counts = {{"Transpose", 2}, {"Conv", 1}},
       .check =
           [](const IRGraph& ir) {
             // A [4, 256] is reshaped to [1, 4, 256, 1], and the first Transpose makes it [1, 256,
             // 1, 4], with K as the channels and the rows as width. The Conv gives [1, 10, 1, 4],
             // the second Transpose [1, 4, 10, 1], and the last Reshape [4, 10].
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{0, 2, 3, 1}, {0, 3, 1, 2}}));
             // The order of the nodes matters as well as their names: the Transposes sit directly
             // around the Conv, inside the Reshapes.
             EXPECT_EQ(node_names(ir.node()),
                       (std::vector<std::string>{"gemm_2conv_reshape1", "gemm_2conv_transpose1", "gemm_2conv",
                                                 "gemm_2conv_transpose2", "gemm_2conv_reshape2"}));
             // Differs from the plain form's [4, 256, 1, 1]: the rows are now an axis of one
             // picture and no longer batches.
             EXPECT_EQ(ir.get_const("gemm_2conv_reshape1_shape")->to_vector<int64_t>(), (Ints{1, 4, 256, 1}));
             // Shows the Transpose is wired in: the Conv must not read the Reshape's output
             // directly.
             EXPECT_EQ(only(ir, "Conv").input(0), "gemm_2conv_transpose1_output");
           }},
      {.name = "lite at exactly 262144 elements",
       .model = gemm({.a = {512, 512}, .b = {512, 4}}),
       .rows = {"under_test"},
       .op_counts = {{"Transpose", 2}}},
      {.name = "lite above 262144 elements",
       .model = gemm({.a = {512, 513}, .b = {513, 4}}),
       .rows = {"under_test"},
       .op_counts = {{"Transpose", 0}}},
      {.name = "the channel split wins",
       .model = gemm({.a = {8, 10000}, .b = {3, 10000}, .attrs = {attr("transB", int64_t{1})}}),
       .rows = {"under_test"},
       .op_counts = {{"Transpose", 0}}},
  };
  // The same rule and helper as in Cases; only the answer differs.
  run_answered(cases, true);
}

// The layout decision under the graph's settings, read off the patch.
TEST(ConvertGemmByConv, LayoutOverrides) {
  // One setting of the graph with the decision expected from it. The fields are filled by position
  // below, so a new field belongs at the end or in every row.
  struct Row {
    const char* name;
    bool answer;
    Ints a;
    NpuTarget target;
    bool dynamic;
    // Goes to the graph's expand_batch_size; it is not the row count of A, which is a[0].
    int64_t batch;
    // True stands for a pair of Transposes around the Conv, false for none.
    bool transposes;
  };
  // The rows fix which setting beats which. Dynamic shapes turn a true answer into no Transposes.
  // A batch of 4 brings them back over dynamic shapes, over a false answer and over the lite size
  // (64 x 8192 = 524288 elements), but not when A has a single row. On t3 the 262656 elements of A
  // do not stand in the way.
  const Row rows[] = {
      {"the answer true", true, {4, 256}, NpuTarget::lite, false, 1, true},
      {"the answer false", false, {4, 256}, NpuTarget::lite, false, 1, false},
      {"another target above 262144", true, {512, 513}, NpuTarget::t3, false, 1, true},
      {"dynamic shapes", true, {4, 256}, NpuTarget::lite, true, 1, false},
      {"batch 4 over a false answer", false, {4, 256}, NpuTarget::lite, false, 4, true},
      {"batch 4 over dynamic shapes", true, {4, 256}, NpuTarget::lite, true, 4, true},
      {"batch 4 over the lite size", true, {64, 8192}, NpuTarget::lite, false, 4, true},
      {"batch 4 and one row", false, {1, 256}, NpuTarget::lite, false, 4, false},
  };
  // The tests here that build an IRGraph by hand call this first; the ones that go through the
  // case runners leave it out.
  install_op_extension_hooks();
  for (const Row& r : rows) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(r.name);
    // B takes its first axis from A's second, so K agrees in each row whatever shape the row
    // gives; N stays 4.
    IRGraph ir(gemm({.a = r.a, .b = {r.a[1], 4}}));
    ir.npu_target = r.target;
    ir.expand_batch_size = r.batch;
    // An entry for "a" with an empty ShapeSets is enough to make the rule treat the graph as
    // dynamic; no shapes need to be listed.
    if (r.dynamic) ir.dynamic_shapes = DynamicShapes{{"a", ShapeSets{}}};
    QuantTab tab;
    // The rule is called directly and its patch is only read, not applied, so the decision shows
    // without later steps changing it.
    const RuleResult res =
        rules::_p_convert_gemm_by_conv(ir, {&ir.node().Get(0)}, rule_context(ir, tab, answering(r.answer)));
    // Must precede the use of the patch, which only a result that fired can offer. A failure ends
    // the test, so the rows after it are not tried.
    ASSERT_TRUE(res.fired()) << res.reason();
    int transposes = 0;
    // Adds 1 for a Transpose and 0 for any other new node.
    for (const auto& n : res.patch().added()) transposes += n.op_type() == "Transpose";
    // One Transpose alone would leave the axes in the wrong order, so the only counts accepted are
    // 2 and 0.
    EXPECT_EQ(transposes, r.transposes ? 2 : 0);
  }
}

// Found by the rule fuzzer: an int32 Gemm became a Conv, which takes floats only.
TEST(ConvertGemmByConv, IntegerGemmStays) {
  // B holds 8 x 4 = 32 ones. The output's type is stated too, so the model is an int32 Gemm from
  // end to end.
  ModelBuilder m;
  m.input("a", Ints{4, 8}, onnx::TensorProto::INT32)
      .init("b", Array::from_vector(std::vector<int32_t>(32, 1)).reshape({8, 4}))
      .node("Gemm", {"a", "b"}, {"y"}, "gemm")
      .output("y", std::nullopt, onnx::TensorProto::INT32);
  // A query is supplied although the rule should stop at the type: without one, a failure over the
  // missing answer could hide the reason being tested.
  expect_rule_declines(m.build(), rules::_p_convert_gemm_by_conv, {"gemm"},
                       {.reason = "floating type", .queries = answering(false)});
}

// Checks both outcomes of a quantisation record on the feature map: its dtype is passed on to the
// compiler, and a record lacking one is an error.
TEST(ConvertGemmByConv, QueriedElementType) {
  install_op_extension_hooks();
  IRGraph ir(gemm({}));
  // Points into ir. Both calls below can share the match, because no patch is applied in between.
  const MatchedNodes nodes = {&ir.node().Get(0)};
  QuantTab tab;
  // The record is keyed by the tensor's name, here the computed operand A, which becomes the
  // Conv's input.
  tab.insert_or_assign("a", QuantRecord{{"dtype", Value(std::string("int16"))}});
  // Must run before g_asked is read, as the query inside it is what fills that variable.
  EXPECT_TRUE(rules::_p_convert_gemm_by_conv(ir, nodes, rule_context(ir, tab, answering(false))).fired());
  EXPECT_EQ(g_asked.conv_dtype, "int16");
  QuantTab without;
  // A record with other fields but no dtype. The rule does not fall back to the int8 it asks about
  // in Cases.
  without.insert_or_assign("a", QuantRecord{{"min", Value(0.0)}});
  // The whole message is compared, so rewording it in the rule means changing it here too.
  EXPECT_EQ(error_of([&] { rules::_p_convert_gemm_by_conv(ir, nodes, rule_context(ir, without, answering(false))); }),
            "The quantisation record of 'a' has no dtype for the convolution layout query");
}

// Without the compiler's query the rule cannot choose the layout: an error, not a guess.
TEST(ConvertGemmByConv, NoLayoutQuery) {
  // Expects a failure and not a decline, which would leave the Gemm in place without telling
  // anyone.
  expect_rule_fails(gemm({}), rules::_p_convert_gemm_by_conv, {"gemm"},
                    "no compiler library query for the convolution layout is given to the rules");
}

// Unlike GemmCase it has no default shapes, since the number of axes is what decides between the
// direct and the reshaped form.
struct MatMulCase {
  Ints a, b;
  bool a_const = false, b_const = true;
  // When set, the bias is a constant and an Add follows the MatMul.
  std::optional<Ints> bias;
};
// MatMul(a, b) named "mm" writing "out"[, then Add(out, bias) writing "y"].
onnx::ModelProto matmul_add(const MatMulCase& c) {
  ModelBuilder m;
  operand(m, "a", c.a, c.a_const, 1);
  operand(m, "b", c.b, c.b_const, 2);
  m.node("MatMul", {"a", "b"}, {"out"}, "mm");
  // Without a bias the product itself is the graph's output and no Add exists to match.
  if (!c.bias) {
    m.output("out");
    return m.build();
  }
  // Here "out" is read by the Add alone and is not a graph output, so the pair can become one Gemm
  // and the name may vanish.
  m.init("bias", random_const(*c.bias, 3)).node("Add", {"out", "bias"}, {"y"}, "add").output("y");
  return m.build();
}

// One rule function serves two matches, a MatMul alone and a MatMul with its Add, so the cases
// come in two tables.
TEST(ConvertMatMulToGemm, Cases) {
  const RuleGroups alone_mm = alone("MatMul", rules::_p_convert_matmul_to_gemm);
  // The pattern names both operators, so the Add is part of the match and can become the Gemm's
  // third input.
  const RuleGroups with_add = alone(std::vector<std::string>{"MatMul", "Add"}, rules::_p_convert_matmul_to_gemm);
  // The Gemm is named after the MatMul even when it has taken in the Add; what changes with the
  // match is the output name, "out" for the MatMul alone and "y" for the pair.
  const auto gemm_reads = [](std::vector<std::string> in, std::string out) {
    return [in, out](const IRGraph& ir) {
      const auto& g = only(ir, "Gemm");
      EXPECT_EQ(g.name(), "mm_2gemm");
      EXPECT_EQ(inputs_of(g), in);
      EXPECT_EQ(g.output(0), out);
    };
  };
  const RuleCase single[] = {
      {.name = "2-D, B constant",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}}),
       .rows = {"under_test"},
       .op_counts = {{"Gemm", 1}, {"MatMul", 0}},
       .check = gemm_reads({"a", "b"}, "out")},
      {.name = "2-D, A constant",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .a_const = true, .b_const = false}),
       .rows = {"under_test"}},
      {.name = "A [2, 3, 4] rows merged",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}}),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 2}, {"Gemm", 1}},
       .check =
           [&](const IRGraph& ir) {
             // The Gemm writes "out_gemm" because "out" now belongs to the Reshape that restores
             // the leading axes.
             gemm_reads({"mm_2gemm_reshape1_output", "b"}, "out_gemm")(ir);
             // The 2 x 3 leading positions merge into 6 rows, the Gemm gives [6, 5], and the
             // second Reshape splits the rows again into [2, 3, 5]. This holds only because one B
             // serves both batches, which is why B [2, 4, 5] is declined.
             EXPECT_EQ(ir.get_const("mm_2gemm_reshape1_shape")->to_vector<int64_t>(), (Ints{6, 4}));
             EXPECT_EQ(ir.get_const("mm_2gemm_reshape2_shape")->to_vector<int64_t>(), (Ints{2, 3, 5}));
           }},
      {.name = "B [1, 4, 5] laid out 2-D",
       .model = matmul_add({.a = {3, 4}, .b = {1, 4, 5}}),
       .rows = {"under_test"},
       .check =
           [](const IRGraph& ir) {
             // A Gemm takes matrices of two axes, so the leading one of B has to go from the
             // constant itself.
             EXPECT_EQ(const_shape(ir, only(ir, "Gemm").input(1)), (Shape{4, 5}));
           }},
      {.name = "float16 A [2, 3, 4]",
       .model = as_float16(matmul_add({.a = {2, 3, 4}, .b = {4, 5}})),
       .rows = {"under_test"}},
      {.name = "B of two matrices",
       .model = matmul_add({.a = {2, 3, 4}, .b = {2, 4, 5}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "more than one matrix"},
      {.name = "A constant in the reshaped form",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}, .a_const = true, .b_const = false}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "the flattened form takes a computed A"},
      {.name = "neither constant",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .b_const = false}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "neither operand"},
      {.name = "a 1-D operand",
       .model = matmul_add({.a = {4}, .b = {4, 5}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "two axes or more"},
  };
  // These go with the group that matches the MatMul alone, as none of the models has an Add.
  run_rule_cases(single, alone_mm);
  // The direct form takes biases of two axes: [1, 5], [3, 1], [3, 5] and [1, 1], but not [5]. The
  // reshaped form takes [5] as well. With A [2, 3, 4] a bias [3, 5] is declined, because the Gemm
  // sees 6 rows and the 3 would have to repeat for each batch; with A [1, 3, 4] the merged rows
  // are those same 3, so it fits.
  const RuleCase pairs[] = {
      {.name = "a row bias",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .bias = Ints{1, 5}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}},
       .check = gemm_reads({"a", "b", "bias"}, "y")},
      {.name = "a column bias",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .bias = Ints{3, 1}}),
       .rows = {"under_test"}},
      {.name = "a whole bias",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .bias = Ints{3, 5}}),
       .rows = {"under_test"}},
      {.name = "a one-value bias",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .bias = Ints{1, 1}}),
       .rows = {"under_test"}},
      {.name = "reshaped with a bias [1, 1, 5]",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}, .bias = Ints{1, 1, 5}}),
       .rows = {"under_test"},
       .op_counts = {{"Add", 0}},
       .check =
           [](const IRGraph& ir) {
             // The three-axis bias loses a leading one, as a Gemm's third input has two axes at
             // most.
             EXPECT_EQ(const_shape(ir, only(ir, "Gemm").input(2)), (Shape{1, 5}));
           }},
      {.name = "reshaped with a bias [5]",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}, .bias = Ints{5}}),
       .rows = {"under_test"}},
      {.name = "reshaped, a bias per row of one batch",
       .model = matmul_add({.a = {1, 3, 4}, .b = {4, 5}, .bias = Ints{3, 5}}),
       .rows = {"under_test"}},
      {.name = "a 1-D bias in the direct form",
       .model = matmul_add({.a = {3, 4}, .b = {4, 5}, .bias = Ints{5}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "neither a row, a column"},
      {.name = "reshaped, a bias varying along the batch",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}, .bias = Ints{2, 1, 5}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "varies along the leading axes"},
      {.name = "reshaped, a bias per row of two batches",
       .model = matmul_add({.a = {2, 3, 4}, .b = {4, 5}, .bias = Ints{3, 5}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "rows the Gemm merges"},
  };
  // The shared models with a bias need the two-operator group; the one for a lone MatMul would
  // leave the Add behind.
  run_rule_cases(pairs, with_add);
}

// The defaults give the case that fires: t [1, 1, 64, 32] times f [1, 1, 32, 400] is [1, 1, 64,
// 400], and 400 = 20 x 20 lets the last Reshape turn it into a picture of 64 channels.
struct DynConv {
  std::string weight_from = "Relu";  // the op writing the first operand t
  Ints w = {1, 1, 64, 32};           // its input's shape
  // Gives the flattened feature map a second reader, so its Reshape cannot be removed.
  bool feature_read_twice = false;
  // Makes "y" visible outside the graph, where its shape [1, 1, 64, 400] may not change.
  bool product_is_output = false;
  Ints x = {1, 32, 20, 20};
  // The shape x is flattened to. It must hold as many elements as x: 32 x 20 x 20 = 12800.
  Ints flat = {1, 1, 32, 400};
};
// p(w) -> t; Reshape(x -> flat) -> f; MatMul(t, f) named "mm" -> y; Reshape(y -> [1, 64, 20, 20]) -> out.
onnx::ModelProto dyn_conv(const DynConv& d) {
  ModelBuilder m;
  m.input("w", d.w).input("x", d.x);
  if (d.weight_from == "Reshape") {
    // The target is fixed, so any w of 64 x 32 = 2048 elements works; the cases use that to start
    // from [64, 32] and [64, 32, 1, 1].
    m.init("ws", Array::from_vector(Ints{1, 1, 64, 32})).node("Reshape", {"w", "ws"}, {"t"}, "p");
  } else {
    // The operator takes one input and must keep its shape, so w has to be [1, 1, 64, 32] already.
    m.node(d.weight_from, {"w"}, {"t"}, "p");
  }
  m.init("fs", Array::from_vector(d.flat)).node("Reshape", {"x", "fs"}, {"f"}, "feature");
  // The Relu's result is a graph output, which keeps this reader alive.
  if (d.feature_read_twice) m.node("Relu", {"f"}, {"side"}, "side").output("side");
  m.node("MatMul", {"t", "f"}, {"y"}, "mm");
  if (d.product_is_output) m.output("y");
  // Turns the product back into a picture, the last of the three steps the rule looks for.
  m.init("os", Array::from_vector(Ints{1, 64, 20, 20})).node("Reshape", {"y", "os"}, {"out"}, "after").output("out");
  return m.build();
}

// The weight is computed at run time, so the rule cannot lay it out in advance and has to work
// with Reshape nodes.
TEST(ReshapeMatMulReshapeToDynamicConv, Cases) {
  const RuleGroups rule = alone("MatMul", rules::_p_fuse_reshape_matmul_reshape_to_dynamic_conv);
  // In the batch 2 case x [2, 32, 20, 10] also has 12800 elements, so the Reshape is valid, but it
  // mixes two pictures into one matrix. Comparing element counts would let it through; the rule
  // has to compare the axes.
  const RuleCase cases[] = {
      {.name = "the worked example",
       .model = dyn_conv({}),
       .rows = {"under_test"},
       .op_counts = {{"MatMul", 0}, {"Conv", 1}, {"Reshape", 2}},
       .check =
           [](const IRGraph& ir) {
             const auto& conv = only(ir, "Conv");
             EXPECT_EQ(conv.name(), "mm_dynamic_conv");
             // The Conv reads x from before the flattening, so the feature Reshape is no longer
             // needed. The two Reshapes left over are the new one for the weight and the one after
             // the product.
             EXPECT_EQ(inputs_of(conv), (std::vector<std::string>{"x", "t_reshape_for_mm"}));
             // The name "y" stays while its shape changes from [1, 1, 64, 400] to [1, 64, 20, 20].
             // That is why a product that is a graph output is declined.
             EXPECT_EQ(conv.output(0), "y");
             // The 64 rows of t become filters over 32 channels with a 1 x 1 kernel.
             EXPECT_EQ(ir.get_const("t_weight_shape_for_mm")->to_vector<int64_t>(), (Ints{64, 32, 1, 1}));
             EXPECT_EQ(node_of(ir, "p_weight_reshape").output(0), "t_reshape_for_mm");
             // The recorded shape must follow the rewrite, or later steps would still see the flat
             // product.
             EXPECT_EQ(ir.get_shape("y"), (DimList{1, 64, 20, 20}));
           }},
      {.name = "a weight Reshape of [64, 32, 1, 1] reused",
       .model = dyn_conv({.weight_from = "Reshape", .w = {64, 32, 1, 1}}),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // Here w already has the filter layout, so the Conv reads it directly and only the
             // Reshape after the product remains.
             EXPECT_EQ(inputs_of(only(ir, "Conv")), (std::vector<std::string>{"x", "w"}));
           }},
      {.name = "a weight Reshape of [64, 32] kept",
       .model = dyn_conv({.weight_from = "Reshape", .w = {64, 32}}),
       .rows = {"under_test"},
       .check = [](const IRGraph& ir) { EXPECT_TRUE(find_node(ir, "p_weight_reshape")); }},
      {.name = "a feature Reshape read twice stays",
       .model = dyn_conv({.feature_read_twice = true}),
       .rows = {"under_test"},
       .check = [](const IRGraph& ir) { EXPECT_TRUE(find_node(ir, "feature")); }},
      {.name = "the feature map of batch 2",
       .model = dyn_conv({.x = {2, 32, 20, 10}, .flat = {1, 1, 32, 400}}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "does not flatten"},
      {.name = "the product is a graph output",
       .model = dyn_conv({.product_is_output = true}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "graph output"},
  };
  run_rule_cases(cases, rule);
  // The first operand without a producer.
  ModelBuilder m;
  // Here t is a graph input, which dyn_conv cannot express as it puts a node in front of t. All
  // the rest matches the case that fires, so the missing producer is the one thing left to
  // decline.
  m.input("t", Ints{1, 1, 64, 32}).input("x", Ints{1, 32, 20, 20});
  m.init("fs", Array::from_vector(Ints{1, 1, 32, 400})).node("Reshape", {"x", "fs"}, {"f"}, "feature");
  m.node("MatMul", {"t", "f"}, {"y"}, "mm");
  m.init("os", Array::from_vector(Ints{1, 64, 20, 20})).node("Reshape", {"y", "os"}, {"out"}, "after").output("out");
  const RuleCase no_producer[] = {{.name = "a graph input as the first operand",
                                   .model = m.build(),
                                   .fires = false,
                                   .rows = {"under_test"},
                                   .reason = "no producer"}};
  // Runs apart from the table above only because the model is built by hand.
  run_rule_cases(no_producer, rule);
}

}  // namespace
}  // namespace vexa
