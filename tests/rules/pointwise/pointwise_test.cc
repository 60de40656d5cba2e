// The pointwise module: Reciprocal, Div, Neg, Sub and Sum as Mul and Add, Mul and Add as
// BatchNormalization, the explicit broadcasts, and the module's tables.
#include <cmath>
#include <limits>
#include <set>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "support/array_math.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/common/patch.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

// Test data depends on shape and seed: equal arguments are taken to rebuild the same values.
// ReciprocalAndDiv relies on this when its check calls floats({3, 1, 1}, 4) again to recompute the
// divisor that went into the model, so a seed changed in one place must be changed in the other.
Array floats(const Shape& s, uint64_t seed) { return test_common::seeded_array(DType::float32, s, seed); }

// x op c (c a constant, or the graph input "y" when `c` is empty) writing "out".
onnx::ModelProto binary(const std::string& op, const Ints& xs, std::optional<Array> c, int32_t elem = kF,
                        const Ints& ys = {}, bool c_first = false, int64_t opset = 13) {
  // The second operand is called "c" whether it is an initializer or a graph input, which is why
  // the decline reasons below quote 'c' for computed operands too. `ys` matters just for the
  // graph-input form; with a constant, the shape comes from the array itself.
  ModelBuilder b(opset);
  b.input("x", xs, elem);
  if (c)
    b.init("c", *c);
  else
    b.input("c", ys, elem);
  // `c_first` swaps the operands. For Sub and Div that changes the meaning: with it set the node
  // computes c - x or c / x, which the constant-folding rewrites must refuse. The node name "n" is
  // the stem of names such as "n_2mul" that the checks expect.
  b.node(op, c_first ? Names{"c", "x"} : Names{"x", "c"}, {"out"}, "n").output("out", std::nullopt, elem);
  return b.build();
}

// Div(Mul(x, scale), c) on [2, 3] data of element type `t`.
onnx::ModelProto scaled_div(DType t, double scale, const std::vector<float>& c) {
  // The Mul in front keeps the quotient in range while the reciprocal leaves it. In float16, 1 /
  // 1e-5 is about 100000, above the largest finite value 65504, yet an x near 1 scaled by 1e-3
  // gives a quotient near 100. So a decline can be put down to the reciprocal and not to an output
  // that overflows anyway.
  Chain m({2, 3}, t);
  m.op("Mul", {cst("s", Array::scalar(scale).astype(t))}).op("Div", {cst("c", Array::from_vector(c).astype(t))});
  return m.build("y", std::nullopt, t);
}

TEST(PointwiseTables, RowsInTryingOrder) {
  // Several rows can match the same node, so their place in the vector decides which one gets it.
  // The assertions pin the relative order of pairs, not absolute positions, so a new row may be
  // put between them.
  const RuleGroups t = rules::pointwise_rules();
  // At a Mul: a second Mul, then an Add (batch normalisation), then the shrink; at an Add the
  // second Add before the shrink.
  expect_before(t.fuse, "fuse_two_mul", "replace_mul_add_by_bn");
  expect_before(t.fuse, "replace_mul_add_by_bn", "shrink_mul_const");
  expect_before(t.fuse, "fuse_two_add", "shrink_add_const");
  for (const auto& r : t.fuse) {
    check_rule_row(r);
    // rfind with start position 0 can match just at the front, so this is a starts-with test. The
    // equality works both ways: a fuse row whose key begins with "shrink" must have q_equal set,
    // and a fuse row with another key must have it clear.
    EXPECT_EQ(r.q_equal, r.key.rfind("shrink", 0) == 0) << r.key;
  }
  // At a Div: the Mul by a reciprocal before the Expand form; at a Sub: the Add of a negated
  // constant, then the ones-Conv, then the Expand form.
  expect_before(t.convert, "convert_div_to_mul", "convert_div_to_expand_div");
  expect_before(t.convert, "convert_sub_to_add", "convert_sub_to_conv_sub");
  expect_before(t.convert, "convert_sub_to_conv_sub", "convert_sub_to_expand_sub");
  for (const auto& r : rules::pointwise_rules().convert) {
    check_rule_row(r);
    // Convert rows carry no restriction beyond their own match: no limit, no required predecessor
    // and no excluded target. A new row that needs one of these fails here, and the key in the
    // message tells which row it was.
    EXPECT_TRUE(r.q_equal && !r.limit && r.n_pre_nodes.empty() && r.excl_npu.empty()) << r.key;
  }
}

TEST(PointwiseRules, TrialOrderAtDivAndSub) {
  // Neither operand is a constant in these three models, so the constant forms that come first in
  // the table step aside. The first has 1 against 8 channels at equal height and width, which
  // suits the Conv. The second has 8 channels on both sides and height 1 against 4, which leaves
  // the Expand. The third differs in width alone.
  ModelBuilder sub_conv, sub_expand, div_expand;
  sub_conv.input("x", Ints{1, 1, 4, 4})
      .input("y", Ints{1, 8, 4, 4})
      .node("Sub", {"x", "y"}, {"out"}, "n")
      .output("out");
  sub_expand.input("x", Ints{1, 8, 1, 4})
      .input("y", Ints{1, 8, 4, 4})
      .node("Sub", {"x", "y"}, {"out"}, "n")
      .output("out");
  div_expand.input("x", Ints{1, 8, 4, 4})
      .input("y", Ints{1, 8, 4, 1})
      .node("Div", {"x", "y"}, {"out"}, "n")
      .output("out");
  // These cases use the whole table and state which row fired. If two rows swapped places, the
  // output could still be numerically right, and the name in `fired` is what would show the
  // change.
  const RuleCase cases[] = {
      {.name = "Sub of a constant: the Add",
       .model = binary("Sub", {2, 3}, floats({3}, 1)),
       .fired = {"convert_sub_to_add"}},
      {.name = "Sub over a single channel: the ones-Conv",
       .model = sub_conv.build(),
       .fired = {"convert_sub_to_conv_sub"}},
      {.name = "Sub over height: the Expand", .model = sub_expand.build(), .fired = {"convert_sub_to_expand_sub"}},
      {.name = "Div by a constant: the Mul",
       .model = binary("Div", {2, 3}, floats({3}, 2)),
       .fired = {"convert_div_to_mul"}},
      {.name = "Div over width: the Expand", .model = div_expand.build(), .fired = {"convert_div_to_expand_div"}},
  };
  run_rule_cases(cases, rules::pointwise_rules());
}

TEST(PointwiseRules, ReciprocalAndDiv) {
  // Two Divs read one initializer "c". Rewriting the first must not alter or take over the
  // constant that the second still divides by.
  const auto shared = [] {
    ModelBuilder b;
    b.input("x", Ints{2, 3}).input("z", Ints{2, 3}).init("c", floats({3}, 3));
    b.node("Div", {"x", "c"}, {"p"}, "d0").node("Div", {"z", "c"}, {"q"}, "d1").output("p").output("q");
    return b.build();
  };
  // The output has to be declared float16 along with the input, because a float32 dividend put
  // beside float16 data would not be a valid Div.
  ModelBuilder reciprocal16;
  reciprocal16.input("x", Ints{2, 3}, onnx::TensorProto::FLOAT16).node("Reciprocal", {"x"}, {"out"}, "r");
  reciprocal16.output("out", std::nullopt, onnx::TensorProto::FLOAT16);
  const RuleCase cases[] = {
      {.name = "Reciprocal: a Div of a float32 1.0, its name kept",
       .model =
           [] {
             ModelBuilder b;
             b.input("x", Ints{2, 3}).node("Reciprocal", {"x"}, {"out"}, "r").output("out");
             return b.build();
           }(),
       .rows = {"convert_reciprocal_to_div"},
       .op_counts = {{"Div", 1}, {"Reciprocal", 0}, {"Mul", 0}},
       .check =
           [](const IRGraph& ir) {
             const auto& d = only(ir, "Div");
             EXPECT_EQ(d.name(), "r");
             // The dividend is input 0, as Div does not commute. Its shape is {}, a true scalar,
             // so it broadcasts against x without changing the rank of the output; a shape such as
             // [1, 1, 1] would raise a [2, 3] input to rank 3.
             EXPECT_EQ(ir.get_const(d.input(0))->dtype(), DType::float32);
             EXPECT_EQ(ir.get_const(d.input(0))->shape(), Shape{});
           }},
      {.name = "Reciprocal of float16: a float16 dividend",
       .model = reciprocal16.build(),
       .rows = {"convert_reciprocal_to_div"},
       .op_counts = {{"Div", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Div").input(0))->dtype(), DType::float16); }},
      {.name = "Div by float32 [3, 1, 1]",
       .model = binary("Div", {2, 3, 4, 5}, floats({3, 1, 1}, 4)),
       .rows = {"convert_div_to_mul"},
       .op_counts = {{"Mul", 1}, {"Div", 0}},
       .atol = 1e-5,
       .rtol = 1e-6,
       .check =
           [](const IRGraph& ir) {
             const auto& m = only(ir, "Mul");
             // The new node takes the old name plus a suffix, so "n" becomes "n_2mul". Reciprocal
             // to Div, in contrast, keeps the name "r" unchanged.
             EXPECT_EQ(m.name(), "n_2mul");
             const Array r = *ir.get_const(m.input(1));
             EXPECT_EQ(r.shape(), (Shape{3, 1, 1}));
             // The factor itself is compared bit for bit, since it is one float32 division. The
             // outputs get a tolerance in the case above because x * (1 / c) rounds twice where x
             // / c rounds once, so the last bits may differ.
             const auto c = floats({3, 1, 1}, 4).to_vector<float>();
             const auto v = r.to_vector<float>();
             for (size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i], 1.0f / c[i]);
           }},
      {.name = "Div by float16",
       .model = binary("Div", {2, 3}, floats({3}, 5).astype(DType::float16), onnx::TensorProto::FLOAT16),
       .rows = {"convert_div_to_mul"},
       .op_counts = {{"Mul", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Mul").input(1))->dtype(), DType::float16); }},
      {.name = "one shared divisor: each Div its own reciprocal",
       .model = shared(),
       .rows = {"convert_div_to_mul"},
       .op_counts = {{"Mul", 2}},
       .atol = 1e-5,
       .rtol = 1e-6,
       .check =
           [](const IRGraph& ir) {
             // The second input of each node goes into a set, so two Muls that shared one factor
             // would leave a single entry. A size of 2 proves that the factors have different
             // names even though their values are equal.
             std::set<std::string> factors;
             for (const auto& n : ir.node()) factors.insert(n.input(1));
             EXPECT_EQ(factors.size(), 2u);
           }},
      {.name = "an int64 divisor",
       .model = binary("Div", {2, 3}, Array::from_vector(Ints{1, 2, 3}), onnx::TensorProto::INT64),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .reason = "the divisor 'c' is an integer"},
      {.name = "a computed divisor",
       .model = binary("Div", {2, 3}, std::nullopt, kF, {2, 3}),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .reason = "the second operand 'c' of 'n' is computed"},
      // The reciprocal must be a normal number of the divisor's type (the dividend scaled
      // down first, so that the quotient stays finite).
      {.name = "a float16 divisor whose reciprocal overflows",
       .model = scaled_div(DType::float16, 1e-3, {2, 1e-5f, 4}),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .declines = "reciprocal"},
      {.name = "a float16 divisor whose reciprocal is subnormal",
       .model = scaled_div(DType::float16, 1, {60000}),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .declines = "reciprocal"},
      {.name = "a subnormal float32 divisor",
       .model = scaled_div(DType::float32, 1e-10, {1e-39f}),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .declines = "reciprocal"},
      {.name = "a constant dividend",
       .model = binary("Div", {3}, floats({3}, 6), kF, {}, true),
       .fires = false,
       .rows = {"convert_div_to_mul"},
       .reason = "the first operand 'c' of 'n' is a constant"},
  };
  run_rule_cases(cases, rules::pointwise_rules());
}

TEST(PointwiseRules, ADivisorZeroGivesAnInfiniteFactor) {
  // Dividing by zero follows IEEE rules: 1 / 0.0 is +inf and 1 / -0.0 is -inf. The Mul then agrees
  // with the Div: a positive x gives inf either way, and x = 0 gives NaN both as 0 / 0 and as 0 *
  // inf. That is why a zero divisor is accepted although a subnormal one is declined.
  IRGraph ir(binary("Div", {3}, Array::from_vector(std::vector<float>{2.0f, 0.0f, -0.0f})));
  QuantTab tab;
  // The rule function is called directly with the node to match, and its result is inspected as a
  // patch without being applied to the graph. The ASSERT that follows is needed because the patch
  // is read next and exists just for a result that fired.
  const RuleResult r = rules::_p_convert_div_to_mul(ir, {&ir.node().Get(0)}, rule_context(ir, tab));
  ASSERT_TRUE(r.fired());
  // The new factor is looked up through the patch, as `ir` still holds the old graph. Input 1 of
  // the first added node is the reciprocal.
  const auto v = r.patch().get_const(r.patch().added()[0].input(1))->to_vector<float>();
  EXPECT_EQ(
      v, (std::vector<float>{0.5f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}));
}

TEST(PointwiseRules, NegSubSum) {
  const auto neg = [](int32_t elem) {
    ModelBuilder b;
    b.input("x", Ints{2, 3}, elem).node("Neg", {"x"}, {"out"}, "neg").output("out", std::nullopt, elem);
    return b.build();
  };
  const auto sum = [](Names in) {
    ModelBuilder b;
    // A name that occurs twice is declared as an input once, since a graph cannot have two inputs
    // of one name. The Sum node still gets the full list, so {"a", "a"} yields one input and a
    // node that reads it twice.
    for (const auto& n : in)
      if (std::none_of(b.graph().input().begin(), b.graph().input().end(),
                       [&](const auto& v) { return v.name() == n; }))
        b.input(n, Ints{2, 3});
    b.node("Sum", in, {"out"}, "s").output("out");
    return b.build();
  };
  // Reads the factor as double so that one comparison serves float16 and int32 alike. The element
  // type is checked separately, because a -1 of another type beside the data would not be a valid
  // Mul. Comparing with a one-element vector also pins the element count.
  const auto minus_one = [](DType t) {
    return [t](const IRGraph& ir) {
      const Array c = *ir.get_const(only(ir, "Mul").input(1));
      EXPECT_EQ(c.dtype(), t);
      EXPECT_EQ(c.to_vector<double>(), std::vector<double>{-1.0});
      EXPECT_EQ(only(ir, "Mul").name(), "neg");
    };
  };
  const auto add_names = [](Names want) {
    return [want](const IRGraph& ir) {
      // Collects the names of all nodes in graph order, so it checks the count, the order and the
      // numbering together. A Sum of n inputs becomes n - 1 Adds: three inputs give "s_2add1" and
      // "s_2add2", and eleven give ten.
      Names got;
      for (const auto& n : ir.node()) got.push_back(n.name());
      EXPECT_EQ(got, want);
    };
  };
  const RuleCase cases[] = {
      {.name = "Neg of float16",
       .model = neg(onnx::TensorProto::FLOAT16),
       .rows = {"convert_neg_to_mul"},
       .op_counts = {{"Mul", 1}},
       .check = minus_one(DType::float16)},
      {.name = "Neg of int32",
       .model = neg(onnx::TensorProto::INT32),
       .rows = {"convert_neg_to_mul"},
       .op_counts = {{"Mul", 1}},
       .check = minus_one(DType::int32)},
      // Found by the rule fuzzer: a Mul of opset 13 takes no int8.
      {.name = "Neg of int8 in opset 13 stays",
       .model = neg(onnx::TensorProto::INT8),
       .fires = false,
       .rows = {"convert_neg_to_mul"},
       .reason = "from opset 14"},
      {.name = "Sub of a float32 constant",
       .model = binary("Sub", {2, 3}, floats({3}, 7)),
       .rows = {"convert_sub_to_add"},
       .op_counts = {{"Add", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Add").name(), "n_2add"); }},
      {.name = "Sub of uint8 3 adds 253 (opset 14: the first to take uint8)",
       .model =
           binary("Sub", {2, 3}, Array::from_vector(std::vector<uint8_t>{3}), onnx::TensorProto::UINT8, {}, false, 14),
       .rows = {"convert_sub_to_add"},
       .op_counts = {{"Add", 1}},
       .check =
           [](const IRGraph& ir) {
             // There is no negative uint8, so the rule depends on wrap-around: -3 modulo 256 is
             // 253. For x = 5, 5 + 253 = 258 wraps to 2, which is 5 - 3.
             EXPECT_EQ(ir.get_const(only(ir, "Add").input(1))->to_vector<int64_t>(), Ints{253});
           }},
      {.name = "Sub of the most negative int32 stays itself",
       .model = binary("Sub", {3}, Array::from_vector(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 5, -7}),
                       onnx::TensorProto::INT32),
       .rows = {"convert_sub_to_add"},
       .op_counts = {{"Add", 1}},
       .check =
           [](const IRGraph& ir) {
             // Negating -2147483648 gives 2147483648, which does not fit in int32 and wraps back
             // to the same value. Adding it is still right modulo 2^32, since adding and
             // subtracting 2^31 give the same bits. The other two elements are plain negations: 5
             // becomes -5 and -7 becomes 7.
             EXPECT_EQ(ir.get_const(only(ir, "Add").input(1))->to_vector<int64_t>(),
                       (Ints{std::numeric_limits<int32_t>::min(), -5, 7}));
           }},
      {.name = "Sum of two",
       .model = sum({"a", "b"}),
       .rows = {"convert_sum_to_add"},
       .op_counts = {{"Add", 1}},
       .check = add_names({"s_2add1"})},
      {.name = "Sum of three",
       .model = sum({"a", "b", "c"}),
       .rows = {"convert_sum_to_add"},
       .op_counts = {{"Add", 2}},
       .check = add_names({"s_2add1", "s_2add2"})},
      {.name = "Sum of eleven",
       .model = sum({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}),
       .rows = {"convert_sum_to_add"},
       .op_counts = {{"Add", 10}}},
      {.name = "Sum of a repeated input",
       .model = sum({"a", "a"}),
       .rows = {"convert_sum_to_add"},
       .op_counts = {{"Add", 1}}},
      {.name = "Sum of one", .model = sum({"a"}), .fires = false, .rows = {"convert_sum_to_add"}},
      {.name = "Sub of a computed operand",
       .model = binary("Sub", {2, 3}, std::nullopt, kF, {2, 3}),
       .fires = false,
       .rows = {"convert_sub_to_add"},
       .reason = "the second operand 'c' of 'n' is computed"},
      {.name = "Sub from a constant",
       .model = binary("Sub", {3}, floats({3}, 8), kF, {}, true),
       .fires = false,
       .rows = {"convert_sub_to_add"},
       .reason = "the first operand 'c' of 'n' is a constant"},
  };
  run_rule_cases(cases, rules::pointwise_rules());
}

TEST(PointwiseRules, NegOfUnknownTypeDeclines) {
  ModelBuilder b;
  // The input has an UNDEFINED element type, so the graph cannot say which type the -1 factor
  // should have.
  b.input("x", Ints{2, 3}, onnx::TensorProto::UNDEFINED).node("Neg", {"x"}, {"out"}, "neg").output("out");
  IRGraph ir(b.build());
  // Confirms the premise first. If the graph did find a type for "x", the decline below would be
  // about something else.
  ASSERT_FALSE(ir.get_dtype("x"));
  QuantTab tab;
  // The rule is called on its own and no model is run, as a value without an element type gives
  // nothing to evaluate.
  EXPECT_FALSE(rules::_p_convert_neg_to_mul(ir, {&ir.node().Get(0)}, rule_context(ir, tab)).fired());
}

// Mul(x, m) -> Add(., a) with constants m and a.
onnx::ModelProto mul_add(const Ints& xs, const Array& m, const Array& a) {
  ModelBuilder b;
  // x and the output take their type from `m`, while `a` keeps its own. Passing an `a` of another
  // type therefore builds a mixed-type model, which the float64 decline at the end of the next
  // test makes use of.
  b.input("x", xs, to_onnx(m.dtype())).init("m", m).init("a", a);
  b.node("Mul", {"x", "m"}, {"t"}, "M")
      .node("Add", {"t", "a"}, {"out"}, "A")
      .output("out", std::nullopt, to_onnx(m.dtype()));
  return b.build();
}

TEST(PointwiseRules, MulAddAsBatchNormalization) {
  // `c` is the channel count of x, its axis 1, and not the size of the constants. Two scalars on
  // [1, 3, 8, 8] must still come out as four vectors of length 3, because BatchNormalization takes
  // 1-D inputs with one entry per channel.
  const auto bn = [](DType t, int64_t c) {
    return [t, c](const IRGraph& ir) {
      const auto& n = only(ir, "BatchNormalization");
      // The node is named after the Mul but writes the output of the Add. Keeping "out" means that
      // whatever reads the pair needs no rewiring.
      EXPECT_EQ(n.name(), "M_2bn");
      EXPECT_EQ(n.output(0), "out");
      // Inputs 1 to 4 are scale, bias, mean and variance; input 0 is the data.
      for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(ir.get_const(n.input(i))->shape(), (Shape{c}));
        EXPECT_EQ(ir.get_const(n.input(i))->dtype(), t);
      }
      // The normalisation computes (x - mean) / sqrt(var + epsilon) * scale + bias. With mean 0,
      // variance 1 and epsilon 0 this is exactly x * scale + bias. The ONNX default epsilon of
      // 1e-5 would shrink each result slightly, so the attribute must be written out.
      EXPECT_EQ(ir.get_attr_float(n, "epsilon"), 0.0);
      // In ONNX, momentum weights the old running statistics, so 1.0 leaves the mean and variance
      // as they are.
      EXPECT_EQ(ir.get_attr_float(n, "momentum"), 1.0);
    };
  };
  const auto one = [](double v, DType t = DType::float32) { return Array::scalar(v).astype(t); };
  // Whether a shape is accepted depends on both constants and on the rank of x. On rank 4, [C, 1,
  // 1] fires when both constants have it but not beside a scalar, whereas [1, C, 1, 1] beside a
  // scalar does fire. A Mul by 1 and an Add of 0 are declined too, as are ranks below 3 and
  // integer data.
  const RuleCase cases[] = {
      {.name = "per-channel [1, 16, 1, 1]",
       .model = mul_add({1, 16, 8, 8}, floats({1, 16, 1, 1}, 1), floats({1, 16, 1, 1}, 2)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}, {"Mul", 0}, {"Add", 0}},
       .check = bn(DType::float32, 16)},
      {.name = "scalars",
       .model = mul_add({1, 3, 8, 8}, one(0.5), one(2.0)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}},
       .check = bn(DType::float32, 3)},
      {.name = "scalars on rank 3",
       .model = mul_add({1, 8, 100}, one(0.5), one(2.0)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}}},
      {.name = "a scalar and [1, C, 1, 1]",
       .model = mul_add({1, 4, 3, 3}, one(0.5), floats({1, 4, 1, 1}, 3)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}}},
      {.name = "[C, 1, 1] on both",
       .model = mul_add({1, 4, 3, 3}, floats({4, 1, 1}, 4), floats({4, 1, 1}, 5)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}}},
      {.name = "float16",
       .model = mul_add({1, 4, 3, 3}, floats({1, 4, 1, 1}, 6).astype(DType::float16),
                        floats({1, 4, 1, 1}, 7).astype(DType::float16)),
       .rows = {"replace_mul_add_by_bn"},
       .op_counts = {{"BatchNormalization", 1}},
       .check = bn(DType::float16, 4)},
      {.name = "rank 2",
       .model = mul_add({1, 8}, one(0.5), one(2.0)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      // The constants must vary along axis 1 of x only: on rank 5 a [1, C, 1, 1] lines up with
      // axis 2, on rank 3 a [C, 1, 1] widens the batch.
      {.name = "[1, C, 1, 1] on rank 5",
       .model = mul_add({1, 4, 4, 2, 2}, floats({1, 4, 1, 1}, 13), floats({1, 4, 1, 1}, 14)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "[C, 1, 1] on rank 3",
       .model = mul_add({1, 4, 4}, floats({4, 1, 1}, 15), floats({4, 1, 1}, 16)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "a scalar and [C, 1, 1]",
       .model = mul_add({1, 4, 3, 3}, one(0.5), floats({4, 1, 1}, 8)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "per pixel",
       .model = mul_add({1, 1, 8, 8}, floats({1, 1, 8, 8}, 11), floats({1, 1, 8, 8}, 12)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "a Mul by ones",
       .model = mul_add({1, 3, 2, 2}, one(1.0), one(2.0)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "an Add of zeros",
       .model = mul_add({1, 3, 2, 2}, one(0.5), one(0.0)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
      {.name = "int64",
       .model = mul_add({1, 3, 2, 2}, one(2, DType::int64), one(3, DType::int64)),
       .fires = false,
       .rows = {"replace_mul_add_by_bn"}},
  };
  run_rule_cases(cases, rules::pointwise_rules());
  // Per-channel constants of 4 channels on 8; a float32 Mul constant with a float64 Add one.
  // (models the evaluator cannot run)
  expect_rule_declines(mul_add({1, 3, 2, 2}, one(0.5), one(2.0, DType::float64)),
                       *row_of(rules::pointwise_rules().fuse, "replace_mul_add_by_bn"), {"M", "A"});
  // The names are the nodes offered to the row, the Mul before the Add, as this row matches a pair
  // and not a single node. Constants of 4 channels do not broadcast against 8.
  expect_rule_declines(mul_add({1, 8, 3, 3}, floats({1, 4, 1, 1}, 9), floats({1, 4, 1, 1}, 10)),
                       *row_of(rules::pointwise_rules().fuse, "replace_mul_add_by_bn"), {"M", "A"});
}

// x op y, both graph inputs.
onnx::ModelProto two_inputs(const std::string& op, const Ints& xs, const Ints& ys, int32_t elem = kF) {
  // Both operands are computed, so rules that need a constant cannot match, and what the tests
  // below see comes from the two shapes and the element type.
  ModelBuilder b;
  b.input("x", xs, elem).input("y", ys, elem).node(op, {"x", "y"}, {"out"}, "n").output("out", std::nullopt, elem);
  return b.build();
}

TEST(PointwiseRules, SubWithAConvInFront) {
  // Limits these cases to the Conv form. The 1x1 map differs from the other operand in height and
  // width as well as in channels, so the Expand form would suit it too.
  const std::vector<std::string> pass = {"convert_sub_to_conv_sub"};
  const auto conv_at = [](int idx, int64_t c, DType t = DType::float32) {
    return [idx, c, t](const IRGraph& ir) {
      const auto& sub = only(ir, "Sub");
      const auto& conv = only(ir, "Conv");
      // `idx` is the Sub input that the Conv must feed: 0 for a single-channel minuend, 1 for a
      // subtrahend. Sub does not commute, so a Conv wired to the wrong side would flip the sign of
      // the result.
      EXPECT_EQ(sub.input(idx), conv.output(0));
      EXPECT_EQ(sub.output(0), "out");
      const Array w = *ir.get_const(conv.input(1));
      // A weight of [c, 1, 1, 1] means c output channels, one input channel and a 1x1 kernel.
      // Filled with ones, it copies the single channel c times: [1, 1, 16, 16] becomes [1, 8, 16,
      // 16], and the Sub then has equal shapes on both sides.
      EXPECT_EQ(w.shape(), (Shape{c, 1, 1, 1}));
      EXPECT_EQ(w.dtype(), t);
      EXPECT_EQ(ir.get_attr_ints(conv, "kernel_shape"), (Ints{1, 1}));
    };
  };
  // The rule wants one channel against more than one, on computed 4-D floating-point operands.
  // Height and width may differ, as the 1x1 map shows, since the Sub goes on broadcasting those
  // after the Conv.
  const RuleCase cases[] = {
      {.name = "a single-channel minuend",
       .model = two_inputs("Sub", {1, 1, 16, 16}, {1, 8, 16, 16}),
       .rows = {"convert_sub_to_conv_sub"},
       .op_counts = {{"Conv", 1}},
       .passes = pass,
       .check = conv_at(0, 8)},
      {.name = "a single-channel subtrahend",
       .model = two_inputs("Sub", {1, 8, 16, 16}, {1, 1, 16, 16}),
       .rows = {"convert_sub_to_conv_sub"},
       .op_counts = {{"Conv", 1}},
       .passes = pass,
       .check = conv_at(1, 8)},
      {.name = "a 1x1 map",
       .model = two_inputs("Sub", {1, 1, 1, 1}, {1, 8, 16, 16}),
       .rows = {"convert_sub_to_conv_sub"},
       .op_counts = {{"Conv", 1}},
       .passes = pass},
      // A float32 weight on float16 data would be no valid Conv.
      {.name = "float16 data: a float16 weight",
       .model = two_inputs("Sub", {1, 1, 8, 8}, {1, 8, 8, 8}, onnx::TensorProto::FLOAT16),
       .rows = {"convert_sub_to_conv_sub"},
       .op_counts = {{"Conv", 1}},
       .passes = pass,
       .check = conv_at(0, 8, DType::float16)},
      {.name = "1 and 1 channels",
       .model = two_inputs("Sub", {1, 1, 4, 4}, {1, 1, 4, 4}),
       .fires = false,
       .rows = {"convert_sub_to_conv_sub"},
       .reason = "have 1 and 1 channels, not one against more",
       .passes = pass},
      {.name = "int32",
       .model = two_inputs("Sub", {1, 1, 4, 4}, {1, 8, 4, 4}, onnx::TensorProto::INT32),
       .fires = false,
       .rows = {"convert_sub_to_conv_sub"},
       .passes = pass},
      {.name = "rank 3",
       .model = two_inputs("Sub", {1, 4, 4}, {8, 4, 4}),
       .fires = false,
       .rows = {"convert_sub_to_conv_sub"},
       .reason = "is not of a known 4-D shape",
       .passes = pass},
      {.name = "a constant subtrahend",
       .model = binary("Sub", {1, 8, 4, 4}, floats({1, 1, 4, 4}, 1)),
       .fires = false,
       .rows = {"convert_sub_to_conv_sub"},
       .passes = pass},
  };
  run_rule_cases(cases, rules::pointwise_rules());
  // 3 against 8 channels do not broadcast, so there is no output to compare and the rule is
  // offered the node "n" by itself.
  expect_rule_declines(two_inputs("Sub", {1, 3, 4, 4}, {1, 8, 4, 4}), rules::_p_convert_sub_to_conv_sub, {"n"});
}

TEST(PointwiseRules, ExplicitBroadcastByExpand) {
  // Naming just the two Expand forms keeps the earlier Sub and Div conversions away from these
  // models.
  const std::vector<std::string> pass = {"convert_div_to_expand_div", "convert_sub_to_expand_sub"};
  // An operand gets its own Expand when it is the one to be stretched. With [1, 8, 32, 1] and [1,
  // 8, 1, 32] both sides have to grow to [1, 8, 32, 32], hence two. For [1, 1, 1, 32] a single
  // Expand covers channel and height together, but a difference in channels alone does not trigger
  // the rule.
  const RuleCase cases[] = {
      {.name = "Div of [1, 16, 1, 1] by [1, 16, 32, 32]",
       .model = two_inputs("Div", {1, 16, 1, 1}, {1, 16, 32, 32}),
       .rows = {"convert_div_to_expand_div"},
       .op_counts = {{"Expand", 1}},
       .passes = pass,
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Div").input(0), only(ir, "Expand").output(0)); }},
      {.name = "both sides",
       .model = two_inputs("Sub", {1, 8, 32, 1}, {1, 8, 1, 32}),
       .rows = {"convert_sub_to_expand_sub"},
       .op_counts = {{"Expand", 2}},
       .passes = pass},
      {.name = "channel included",
       .model = two_inputs("Div", {1, 1, 1, 32}, {1, 8, 16, 32}),
       .rows = {"convert_div_to_expand_div"},
       .op_counts = {{"Expand", 1}},
       .passes = pass},
      {.name = "equal spatial sizes",
       .model = two_inputs("Div", {1, 1, 16, 16}, {1, 8, 16, 16}),
       .fires = false,
       .rows = {"convert_div_to_expand_div"},
       .reason = "agree in height and width (16 x 16)",
       .passes = pass},
      {.name = "rank 3",
       .model = two_inputs("Sub", {8, 1, 4}, {8, 4, 4}),
       .fires = false,
       .rows = {"convert_sub_to_expand_sub"},
       .reason = "is not of a known 4-D shape",
       .passes = pass},
  };
  run_rule_cases(cases, rules::pointwise_rules());

  // Shapes that do not broadcast: no operand qualifies, nothing changes.
  IRGraph bad(two_inputs("Div", {1, 8, 2, 16}, {1, 8, 4, 16}));
  QuantTab tab;
  // Heights 2 and 4 differ and neither is 1, so neither operand can be stretched to the other. The
  // function has Mul in its name but takes any of these binary nodes: it is given a Div here and a
  // Sub in the loop below.
  EXPECT_FALSE(rules::_p_convert_mul_to_expand_mul(bad, {&bad.node().Get(0)}, rule_context(bad, tab)).fired());

  // Dynamic shape sets: one warning per offer, nothing changes; equal spatial sizes no warning.
  for (const auto& [ys, warns] : {std::pair{Ints{1, 3, 8, 8}, 1}, std::pair{Ints{1, 3, 1, 1}, 0}}) {
    IRGraph ir(two_inputs("Sub", {1, 3, 1, 1}, ys));
    // Both shape sets for "x" are the same, so nothing really varies. Having an entry for the
    // input is enough to make the rule hold back.
    ir.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 3, 1, 1}, DimList{1, 3, 1, 1}}}};
    // The warning counter is shared by the whole process and keeps growing, so the test compares
    // the difference and not the value. [1, 3, 8, 8] would need an Expand and adds one warning;
    // [1, 3, 1, 1] already agrees with x, so there is nothing to warn about.
    const int64_t before = VEXALog::n_warn();
    EXPECT_FALSE(rules::_p_convert_mul_to_expand_mul(ir, {&ir.node().Get(0)}, rule_context(ir, tab)).fired());
    EXPECT_EQ(VEXALog::n_warn(), before + warns);
  }
}

TEST(PointwiseRules, ExpandToMul) {
  // The target shape is an initializer here, so the rule can read [1, 3, 4, 4] while it rewrites
  // the graph.
  const auto expand = [](int32_t elem) {
    ModelBuilder b;
    b.input("x", Ints{1, 3, 1, 1}, elem).init("s", Array::from_vector(Ints{1, 3, 4, 4}));
    b.node("Expand", {"x", "s"}, {"out"}, "E").output("out", std::nullopt, elem);
    return b.build();
  };
  // The target shape is a graph input in this model. Its values are unknown during the rewrite, so
  // no constant of that shape can be built and the Expand has to stay.
  ModelBuilder computed;
  computed.input("x", Ints{1, 3, 1, 1})
      .input("s", Ints{4}, kI64)
      .node("Expand", {"x", "s"}, {"out"}, "E")
      .output("out");
  const RuleCase cases[] = {
      {.name = "float16",
       .model = expand(onnx::TensorProto::FLOAT16),
       .rows = {"under_test"},
       .op_counts = {{"Mul", 1}, {"Expand", 0}},
       .check =
           [](const IRGraph& ir) {
             const auto& m = only(ir, "Mul");
             // The new node takes over the name "E" without a suffix, unlike the Div and Sub
             // conversions.
             EXPECT_EQ(m.name(), "E");
             EXPECT_EQ(ir.get_const(m.input(1))->dtype(), DType::float16);
             // The second operand has the whole target shape. Multiplying x by ones of [1, 3, 4,
             // 4] makes ordinary broadcasting do the work of the Expand, and the values stay as
             // they were.
             EXPECT_EQ(ir.get_const(m.input(1))->shape(), (Shape{1, 3, 4, 4}));
           }},
  };
  // Puts a single rule function into a table of its own, where its row is called "under_test". The
  // cases name that key in `rows`, and no other pointwise rule can interfere.
  run_rule_cases(cases, alone("Expand", rules::_p_convert_expand_to_mul));
  // Found by the rule fuzzer: a Mul takes no bool.
  const RuleCase declines[] = {{.name = "bool data stays an Expand",
                                .model = expand(onnx::TensorProto::BOOL),
                                .fires = false,
                                .rows = {"under_test"},
                                .reason = "boolean"}};
  run_rule_cases(declines, alone("Expand", rules::_p_convert_expand_to_mul));
  expect_rule_declines(computed.build(), rules::_p_convert_expand_to_mul, {"E"});
}

TEST(PointwiseRules, ReshapeBeforeParallelMathOps) {
  // Three Adds of a shared [64, 1, 1] with outputs [1, 64, 8, 8], a Div and a Mul of another
  // output shape reading it too.
  const auto parallel = [](const std::vector<std::pair<std::string, Ints>>& users) {
    ModelBuilder b;
    // The Sigmoid makes "s" a computed value, not a constant or a direct graph input. It has rank
    // 3 while its readers have rank 4 outputs, and that difference in rank is what calls for a
    // Reshape.
    b.input("s_in", Ints{64, 1, 1}).node("Sigmoid", {"s_in"}, {"s"}, "shared");
    // Reader i gets input "x<i>", output "o<i>" and name "u<i>", with "s" in slot 1 each time. The
    // checks below depend on this slot and on these output names.
    for (size_t i = 0; i < users.size(); ++i) {
      const std::string k = std::to_string(i);
      b.input("x" + k, users[i].second).node(users[i].first, {"x" + k, "s"}, {"o" + k}, "u" + k).output("o" + k);
    }
    return b.build();
  };
  const auto rules = alone("Add", rules::_p_pre_reshape_for_parallel_math_op);
  // The readers are grouped by output shape, and a Reshape pays off once two Adds share one. Three
  // Adds share a single Reshape. With a Div between two Adds, the pair still gets it and the Div
  // goes on reading "s". Two Adds with 8x8 and 4x4 outputs form no group, so nothing changes.
  const RuleCase cases[] = {
      {.name = "three Adds",
       .model = parallel({{"Add", {1, 64, 8, 8}}, {"Add", {1, 64, 8, 8}}, {"Add", {1, 64, 8, 8}}}),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             for (const auto& n : ir.node())
               if (n.op_type() == "Add") {
                 EXPECT_EQ(ir.pre_nodes(n.input(1))[0]->op_type(), "Reshape");
               }
             // The operand of the first Add must be a computed value and not a folded constant,
             // since it derives from the Sigmoid.
             EXPECT_EQ(ir.get_const(ir.pre_nodes("o0")[0]->input(1)) ? 1 : 0, 0);
           }},
      {.name = "a Div among them keeps its input",
       .model = parallel({{"Add", {1, 64, 8, 8}}, {"Div", {1, 64, 8, 8}}, {"Add", {1, 64, 8, 8}}}),
       .rows = {"under_test"},
       .op_counts = {{"Reshape", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.pre_nodes("o1")[0]->input(1), "s"); }},
      {.name = "one op per output shape",
       .model = parallel({{"Add", {1, 64, 8, 8}}, {"Add", {1, 64, 4, 4}}}),
       .fires = false,
       .rows = {"under_test"}},
  };
  run_rule_cases(cases, rules);
}

TEST(PointwiseRules, SingleChannelMulOperand) {
  const auto rules = alone("Mul", rules::_p_convert_mul_to_channel_pixel_mul);
  // `route` is the operator expected in front of the Mul and `slot` is the Mul input it feeds,
  // which is the side that had the single channel. The 4096 pixels are 64 * 64.
  struct Case {
    const char* name;
    Ints a, b;
    bool quantise;
    std::string npu;
    std::optional<std::string> route;  // none: refused
    int slot;
  } cases[] = {
      {"small map: Reshape", {1, 1, 16, 16}, {1, 32, 16, 16}, false, "lite", "Reshape", 0},
      {"4096 pixels on v2: Reshape", {1, 32, 64, 64}, {1, 1, 64, 64}, false, "v2", "Reshape", 1},
      {"4096 pixels elsewhere: Conv", {1, 32, 64, 64}, {1, 1, 64, 64}, false, "lite", "Conv", 1},
      {"the product from A", {1, 32, 1, 1}, {1, 1, 128, 128}, false, "lite", "Reshape", 1},
      {"quantisation-aware: Conv", {1, 1, 4, 4}, {1, 8, 4, 4}, true, "lite", "Conv", 0},
      {"equal channels", {1, 8, 4, 4}, {1, 8, 4, 4}, false, "lite", std::nullopt, 0},
      {"batch 2", {2, 1, 4, 4}, {2, 8, 4, 4}, false, "lite", std::nullopt, 0},
  };
  // The operand sizes, the target and the quantisation setting pick the route together. 4096
  // pixels go through a Reshape on "v2" but a Conv on "lite". With 128 * 128 pixels beside a [1,
  // 32, 1, 1] operand, "lite" still takes the Reshape, so the single-channel operand's own size
  // does not decide. Quantisation-aware mode picks the Conv even for a 4x4 map.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a route expects no rewrite, and its count falls back to the one Mul that must
    // still be there.
    const RuleCase rc = {
        .name = c.name,
        .model = two_inputs("Mul", c.a, c.b),
        .fires = c.route.has_value(),
        .rows = {"under_test"},
        .op_counts = {{c.route.value_or("Mul"), 1}},
        .options = {.settings = {.qat = c.quantise, .npu_target = *parse_enum<NpuTarget>(std::string_view(c.npu))}},
        .check =
            [c](const IRGraph& ir) {
              // This reads through `c.route`, which has a value just in the cases that fire. `c`
              // is captured by copy, so the check does not depend on the loop variable.
              const auto& mul = only(ir, "Mul");
              EXPECT_EQ(ir.pre_nodes(mul.input(c.slot))[0]->op_type(), *c.route);
            },
    };
    run_rule_cases(std::span(&rc, 1), rules);
  }
  // The Conv route's weight takes the data's element type (a float32 weight on float16 data is
  // no valid Conv).
  const RuleCase half = {
      .name = "the Conv route on float16 data",
      .model = two_inputs("Mul", {1, 1, 4, 4}, {1, 8, 4, 4}, onnx::TensorProto::FLOAT16),
      .rows = {"under_test"},
      .op_counts = {{"Conv", 1}},
      .options = {.settings = {.qat = true}},
      .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Conv").input(1))->dtype(), DType::float16); },
  };
  run_rule_cases(std::span(&half, 1), rules);
  // 4 against 8 channels: neither side is single-channel and the shapes do not broadcast, so the
  // rule is offered the node without running the model.
  expect_rule_declines(two_inputs("Mul", {1, 4, 4, 4}, {1, 8, 4, 4}), rules::_p_convert_mul_to_channel_pixel_mul,
                       {"n"});
}

// Keeps the fuse rows and leaves the other two groups empty, so that no conversion rewrites an
// operator before or after the merge under test. The shrink rows belong to the fuse group and stay
// active.
RuleGroups fuse_only() { return {rules::pointwise_rules().fuse, {}, {}}; }

// x -> op0(., a) -> op1(., b) -> out; `first_const` / `second_const` put the constants first.
onnx::ModelProto chained(const std::string& op, const Array& a, const Array& b, bool first_const = false,
                         bool second_const = false, const Ints& xs = {1, 3, 4, 5}, bool same = false) {
  ModelBuilder m;
  m.input("x", xs).init("a", a);
  // With `same` set, both nodes read the initializer "a" and the argument `b` is ignored, so
  // callers may pass an empty Array for it.
  if (!same) m.init("b", b);
  const std::string bn = same ? "a" : "b";
  m.node(op, first_const ? Names{"a", "x"} : Names{"x", "a"}, {"t"}, "first");
  m.node(op, second_const ? Names{bn, "t"} : Names{"t", bn}, {"out"}, "second").output("out");
  return m.build();
}

TEST(ConstantMerging, TwoChainedConstants) {
  const auto f = [](const Shape& s, uint64_t seed) { return test_common::seeded_array(DType::float32, s, seed); };
  // The merged node must be the second of the two, and `want` fixes the order of its inputs as
  // well. When the first node reads (x, a) and the second (b, t), the result is (b, x): the
  // constant stays on the side it had in the second node.
  const auto second_reads = [](Names want) {
    return [want](const IRGraph& ir) {
      ASSERT_EQ(ir.node().size(), 1);
      const auto& n = ir.node().Get(0);
      EXPECT_EQ(n.name(), "second");
      EXPECT_EQ(Names(n.input().begin(), n.input().end()), want);
    };
  };
  // The first Add sums two graph inputs, so there is just one constant in the chain and nothing to
  // merge it with.
  ModelBuilder computed;
  computed.input("x", Ints{2, 3}).input("y", Ints{2, 3}).init("b", Array::scalar(3.0f));
  computed.node("Add", {"x", "y"}, {"t"}, "first").node("Add", {"t", "b"}, {"out"}, "second").output("out");
  // Merging relies on (x + 2) + 3 = x + 5, and the new value is stored under the second constant's
  // name "b". The two constants broadcast against each other: [1, 3, 1, 1] with [1, 1, 1, 5] gives
  // [1, 3, 1, 5], so 3 and 5 elements become 15. If both nodes read the same constant, it is
  // combined with itself.
  const RuleCase cases[] = {
      {.name = "Add then Add",
       .model = chained("Add", Array::scalar(2.0f), Array::scalar(3.0f)),
       .op_counts = {{"Add", 1}},
       .fired = {"fuse_two_add"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("b")->to_vector<float>(), std::vector<float>{5.0f}); }},
      {.name = "constants first in both",
       .model = chained("Mul", f({3, 1, 1}, 1), f({1, 3, 1, 1}, 2), true, true),
       .rows = {"fuse_two_mul"},
       .op_counts = {{"Mul", 1}},
       .check =
           [second_reads](const IRGraph& ir) {
             second_reads({"b", "x"})(ir);
             // [3, 1, 1] and [1, 3, 1, 1] broadcast to the higher rank, so "b" keeps all four
             // axes.
             EXPECT_EQ(ir.get_const("b")->shape(), (Shape{1, 3, 1, 1}));
           }},
      {.name = "constant second, then first",
       .model = chained("Mul", f({1, 3, 1, 1}, 3), f({1}, 4), false, true),
       .rows = {"fuse_two_mul"},
       .op_counts = {{"Mul", 1}},
       .check = second_reads({"b", "x"})},
      {.name = "a broadcast larger than either",
       .model = chained("Mul", f({1, 3, 1, 1}, 5), f({1, 1, 1, 5}, 6)),
       .rows = {"fuse_two_mul"},
       .op_counts = {{"Mul", 1}}},
      {.name = "one constant read by both",
       .model = chained("Mul", f({1, 3, 1, 1}, 7), Array(), false, false, {1, 3, 4, 5}, true),
       .rows = {"fuse_two_mul"},
       .op_counts = {{"Mul", 1}}},
      {.name = "a computed first node", .model = computed.build(), .fires = false, .rows = {"fuse_two_add"}},
  };
  run_rule_cases(cases, fuse_only());
}

// BatchNormalization(x; scale, bias, mean, var) -> op(., c) -> out
onnx::ModelProto bn_then(const std::string& op, const Array& c, const Array& mean, const Array& var,
                         const Ints& xs = {1, 4, 3, 3}, bool const_first = false) {
  // Scale and bias are sized from axis 1 of x and filled from fixed seeds. Mean and variance come
  // from the caller, because these decide whether the folding is allowed.
  const int64_t C = xs[1];
  ModelBuilder m;
  m.input("x", xs).init("scale", test_common::seeded_array(DType::float32, {C}, 1));
  m.init("bias", test_common::seeded_array(DType::float32, {C}, 2)).init("mean", mean).init("var", var).init("c", c);
  m.node("BatchNormalization", {"x", "scale", "bias", "mean", "var"}, {"y"}, "bn");
  m.node(op, const_first ? Names{"c", "y"} : Names{"y", "c"}, {"out"}, "op").output("out");
  return m.build();
}

TEST(ConstantMerging, FoldedIntoBatchNormalization) {
  // A freshly made Array is relied on to hold zeros; `ones` is built by adding a scalar 1 to one.
  const auto zeros = [](int64_t c) { return Array(DType::float32, {c}); };
  const auto ones = [](int64_t c) { return add(Array(DType::float32, {c}), Array::scalar(1.0f)); };
  const auto f = [](const Shape& s, uint64_t seed) { return test_common::seeded_array(DType::float32, s, seed); };
  Array mean_off = zeros(4);
  // One channel out of four is enough to block the folding. In the same way the variance below is
  // off by just 0.001 in one channel, which shows that a near match does not count.
  mean_off.mutable_values<float>()[2] = 0.5f;
  Array var_off = ones(4);
  var_off.mutable_values<float>()[0] = 0.999f;
  // The one remaining node must write "out", so the folded operator's readers are kept. Input 2 is
  // the bias, which must still be [4] after a scalar was added to it: broadcasting 0.5 may change
  // its values but not its shape.
  const auto bn_writes_out = [](const IRGraph& ir) {
    ASSERT_EQ(ir.node().size(), 1);
    EXPECT_EQ(ir.node().Get(0).output(0), "out");
    EXPECT_EQ(ir.get_const(ir.node().Get(0).input(2))->shape(), (Shape{4}));
  };
  // With n the normalised data, n * s + b + c puts an Add into the bias, and (n * s + b) * c = n *
  // (s * c) + b * c puts a Mul into both. This holds when c varies along channels alone. The [C]
  // and [1, C] cases use a width of 4, equal to C: those constants do broadcast, but along the
  // width, so folding them would give wrong numbers with valid shapes.
  const RuleCase cases[] = {
      {.name = "Add of a scalar",
       .model = bn_then("Add", Array::scalar(0.5f), zeros(4), ones(4)),
       .op_counts = {{"Add", 0}},
       .fired = {"fuse_add_into_bn"},
       .check = bn_writes_out},
      {.name = "Mul of [1, C, 1, 1]",
       .model = bn_then("Mul", f({1, 4, 1, 1}, 3), zeros(4), ones(4)),
       .op_counts = {{"Mul", 0}},
       .fired = {"fuse_mul_into_bn"},
       .check = bn_writes_out},
      {.name = "[C, 1, 1], constant first",
       .model = bn_then("Add", f({4, 1, 1}, 4), zeros(4), ones(4), {1, 4, 3, 3}, true),
       .rows = {"fuse_add_into_bn"},
       .op_counts = {{"Add", 0}}},
      {.name = "[C]",
       .model = bn_then("Add", f({4}, 5), zeros(4), ones(4), {1, 4, 3, 4}),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
      {.name = "[1, C]",
       .model = bn_then("Add", f({1, 4}, 6), zeros(4), ones(4), {1, 4, 3, 4}),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
      {.name = "a mean off zero",
       .model = bn_then("Add", Array::scalar(0.5f), mean_off, ones(4)),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
      {.name = "a variance off one",
       .model = bn_then("Add", Array::scalar(0.5f), zeros(4), var_off),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
      // The constant must keep the normalisation's output shape, its channels on axis 1.
      {.name = "[C, 1, 1] on a rank-3 output",
       .model = bn_then("Add", f({4, 1, 1}, 7), zeros(4), ones(4), {1, 4, 4}),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
      {.name = "[1, 1, 1, 1] on a rank-3 output",
       .model = bn_then("Mul", f({1, 1, 1, 1}, 8), zeros(4), ones(4), {1, 4, 5}),
       .fires = false,
       .rows = {"fuse_mul_into_bn"}},
      {.name = "[C, 1, 1] on a rank-5 output",
       .model = bn_then("Add", f({4, 1, 1}, 9), zeros(4), ones(4), {1, 4, 4, 2, 2}),
       .fires = false,
       .rows = {"fuse_add_into_bn"}},
  };
  run_rule_cases(cases, fuse_only());
}

TEST(ConstantMerging, UniformConstantsShrink) {
  const auto filled = [](const Shape& s, float v) { return add(Array(DType::float32, s), Array::scalar(v)); };
  const auto binary_c = [](const std::string& op, const Ints& xs, const Array& c, bool c_first = false) {
    ModelBuilder m;
    m.input("x", xs).init("c", c).node(op, c_first ? Names{"c", "x"} : Names{"x", "c"}, {"out"}, "n").output("out");
    return m.build();
  };
  // 0.0 and -0.0 have different bits but compare equal, so this constant counts as uniform and
  // shrinks.
  Array signed_zero = filled({2}, 0.0f);
  signed_zero.mutable_values<float>()[1] = -0.0f;
  // The third element is the next float32 above 0.5, a difference of 2^-24. It has to block the
  // shrink, so uniform means equal values without any tolerance.
  Array last_bit = filled({1, 3, 1, 1}, 0.5f);
  last_bit.mutable_values<float>()[2] = std::nextafter(0.5f, 1.0f);
  // The shrunk constant keeps its name and its rank, with 1 on each axis: [1, 3, 1, 1] becomes [1,
  // 1, 1, 1] and [4] becomes [1]. Dropping axes could lower the rank of the output.
  const auto shrunk_to = [](Shape want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(ir.get_const("c")->shape(), want); };
  };
  // Shrinking must leave the output shape alone. [1, 3, 4, 4] on data of [1, 1, 1, 1] gives the
  // output its size, and [1, 1, 4] on [3, 4] gives it its third axis, so both stay. A constant
  // that already has one element is declined, or the rule would fire on its own result again.
  const RuleCase cases[] = {
      {.name = "[1, 3, 1, 1] of 0.5",
       .model = binary_c("Mul", {1, 3, 4, 4}, filled({1, 3, 1, 1}, 0.5f)),
       .fired = {"shrink_mul_const"},
       .check = shrunk_to({1, 1, 1, 1})},
      {.name = "[4] of 2, constant first",
       .model = binary_c("Add", {1, 3, 4, 4}, filled({4}, 2.0f), true),
       .fired = {"shrink_add_const"},
       .check = shrunk_to({1})},
      {.name = "0.0 and -0.0",
       .model = binary_c("Add", {3, 2}, signed_zero),
       .rows = {"shrink_add_const"},
       .check = shrunk_to({1})},
      {.name = "one element",
       .model = binary_c("Mul", {1, 3, 4, 4}, filled({1, 1, 1, 1}, 2.0f)),
       .fires = false,
       .rows = {"shrink_mul_const"}},
      {.name = "the constant widens the output",
       .model = binary_c("Mul", {1, 1, 1, 1}, filled({1, 3, 4, 4}, 2.0f)),
       .fires = false,
       .rows = {"shrink_mul_const"}},
      {.name = "a rank the data lacks",
       .model = binary_c("Mul", {3, 4}, filled({1, 1, 4}, 2.0f)),
       .fires = false,
       .rows = {"shrink_mul_const"}},
      // ONNX records a VALID ceil_mode MaxPool over 4 with kernel 3, stride 3 as 2 long; the
      // operator gives 1, which the constant then broadcasts to 2.
      {.name = "beside a MaxPool recorded of another length",
       .model =
           [&] {
             // The two lengths are ceil((4 - 3) / 3) + 1 = 2 for ceil_mode and ceil((4 - 3 + 1) /
             // 3) = 1 for VALID. Trusting the recorded 2, the rule would take the constant's last
             // axis as redundant, and the real output would drop from length 2 to 1.
             ModelBuilder m;
             m.input("x", {6, 6, 4}).init("c", filled({6, 6, 2}, 2.0f));
             m.node("MaxPool", {"x"}, {"p"}, "pool",
                    {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}),
                     attr("kernel_shape", Ints{3}), attr("strides", Ints{3})});
             m.node("Add", {"p", "c"}, {"out"}, "n").output("out");
             return m.build();
           }(),
       .fires = false,
       .rows = {"shrink_add_const"},
       .declines = "recorded-size"},
      {.name = "differing in the last bit",
       .model = binary_c("Mul", {1, 3, 4, 4}, last_bit),
       .fires = false,
       .rows = {"shrink_mul_const"}},
  };
  run_rule_cases(cases, fuse_only());
}

// Where(b, x, y) with b computed from x (Greater than 0).
onnx::ModelProto where_model(const Ints& shape, bool x_zero_const, const std::string& tail = "") {
  ModelBuilder m;
  m.input("v", shape).input("y", shape).init("zero", Array::scalar(0.0f));
  // The condition comes from a Greater, so it is a computed boolean that differs from element to
  // element, and both branches of the Where are used.
  m.node("Greater", {"v", "zero"}, {"b"}, "gt");
  std::string x = "v";
  if (x_zero_const) {
    m.init("xz", Array(DType::float32, Shape(shape.begin(), shape.end())));
    x = "xz";
  }
  // With a tail operator the Where writes "w" and the tail writes "out"; without one the Where
  // writes "out" itself.
  m.node("Where", {"b", x, "y"}, {tail.empty() ? "out" : "w"}, "where");
  if (!tail.empty()) m.node(tail, {"w"}, {"out"}, "tail", {attr("axis", int64_t{-1})});
  m.output("out");
  return m.build();
}

// Where(Greater(v, 0), v, c) (branch 1) or Where(.., c, y) (branch 0) of a constant c, then Relu.
onnx::ModelProto where_constant(int branch, const Array& c) {
  ModelBuilder m;
  // "y" is declared for both branches, although with branch 1 the Where does not read it.
  m.input("v", {1, 3, 4, 4}).input("y", {1, 3, 4, 4}).init("zero", Array::scalar(0.0f)).init("c", c);
  m.node("Greater", {"v", "zero"}, {"b"}, "gt");
  m.node("Where", {"b", branch == 0 ? "c" : "v", branch == 0 ? "y" : "c"}, {"w"}, "where");
  // The Relu hides part of the Where's output. A fill of -inf comes out as 0 after it, so the
  // model's own result is finite there, while a NaN from the arithmetic would pass through.
  m.node("Relu", {"w"}, {"out"}, "relu").output("out");
  return m.build();
}

// Where(Greater(v, 0), x, y) of two constants, then Add(v).
onnx::ModelProto where_two_constants(const Array& x, const Array& y) {
  ModelBuilder m;
  m.input("v", {1, 3, 4, 4}).init("zero", Array::scalar(0.0f)).init("x", x).init("y", y);
  m.node("Greater", {"v", "zero"}, {"b"}, "gt");
  m.node("Where", {"b", "x", "y"}, {"w"}, "where");
  // The Add reads v again, so the output depends on the data even though both branches are
  // constants.
  m.node("Add", {"w", "v"}, {"out"}, "add").output("out");
  return m.build();
}

TEST(ConstantMerging, WhereAsArithmetic) {
  const auto rules = alone("Where", rules::_p_convert_where_to_sub_mul);
  // The rewrite computes b * (x - y) + y, with b cast to 0 or 1: for x = 5 and y = 2, b = 1 gives
  // 3 + 2 = 5 and b = 0 gives 2. If x is all zeros, (1 - b) * y does the same without an Add. A
  // fill of 1e8 in y breaks this: 1 - 1e8 rounds to -1e8, and adding 1e8 back gives 0 instead of
  // 1.
  const RuleCase cases[] = {
      {.name = "general",
       .model = where_model({1, 3, 4, 4}, false),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}, {"Cast", 1}, {"Sub", 1}, {"Mul", 1}, {"Add", 1}},
       .check = [](const IRGraph& ir) { EXPECT_TRUE(ir.op_convert_stop.empty()); }},
      {.name = "x a constant of zeros",
       .model = where_model({1, 3, 4, 4}, true),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}, {"Sub", 1}, {"Mul", 1}, {"Add", 0}}},
      // The zeros alone give the output its rank: they stay in the arithmetic.
      {.name = "x zeros of a higher rank than the condition and y",
       .model =
           [] {
             // The condition and y have rank 3 and the zeros have rank 4, so the output is [1, 3,
             // 4, 4]. Dropping the zeros would give [3, 4, 4]. The rule fires here but declines
             // the plain [3, 4, 4] model below, so the rank of the output is what counts.
             ModelBuilder m;
             m.input("v", {3, 4, 4}).input("y", {3, 4, 4}).init("zero", Array::scalar(0.0f));
             m.init("xz", Array(DType::float32, Shape{1, 1, 1, 1}));
             m.node("Greater", {"v", "zero"}, {"b"}, "gt");
             m.node("Where", {"b", "xz", "y"}, {"out"}, "where").output("out");
             return m.build();
           }(),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}, {"Sub", 1}, {"Mul", 1}, {"Add", 1}}},
      {.name = "rank 1", .model = where_model({6}, false), .rows = {"under_test"}, .op_counts = {{"Where", 0}}},
      {.name = "before a Softmax the arithmetic is kept from later rules",
       .model = where_model({1, 3, 4, 4}, false, "Softmax"),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}},
       .check =
           [](const IRGraph& ir) {
             // The three new nodes are recorded by name, in the order in which they compute, so
             // that later conversions leave them alone. In the general case without a Softmax this
             // list stays empty.
             EXPECT_EQ(ir.op_convert_stop, (Names{"where_sub", "where_mul", "where_add"}));
           }},
      {.name = "rank 3", .model = where_model({3, 4, 4}, false), .fires = false, .rows = {"under_test"}},
      // inf - inf and 0 · inf: every element would be NaN.
      {.name = "y a constant of -inf, read by a Relu",
       .model = where_constant(1, Array::scalar(-std::numeric_limits<float>::infinity())),
       .fires = false,
       .rows = {"under_test"},
       .declines = "non_finite"},
      {.name = "x a constant holding a NaN",
       .model = where_constant(0, Array::from_vector(std::vector<float>{1, std::nanf(""), 0, 2}, {1, 1, 1, 4})),
       .fires = false,
       .rows = {"under_test"},
       .declines = "non_finite",
       .nan_equal = true},
      {.name = "rank 5 of batch 1",
       .model = where_model({1, 2, 3, 4, 4}, false),
       .fires = false,
       .rows = {"under_test"}},
      // (v - 1e8) + 1e8 rounds v to a multiple of 8; 3e38 - -3e38 overflows.
      {.name = "y a fill of 1e8",
       .model = where_constant(1, Array::scalar(1e8f)),
       .fires = false,
       .rows = {"under_test"},
       .declines = "swamping"},
      {.name = "y a float16 fill of -1e4",
       .model = as_float16(where_constant(1, Array::scalar(-1e4f))),
       .fires = false,
       .rows = {"under_test"},
       .declines = "swamping"},
      {.name = "fills of 3e38 and -3e38, then an Add",
       .model = where_two_constants(Array::scalar(3e38f), Array::scalar(-3e38f)),
       .fires = false,
       .rows = {"under_test"},
       .declines = "swamping"},
      // A large x keeps its own rounding, and 0 · -y + y and -y + y are exact.
      {.name = "x a fill of 1e8",
       .model = where_constant(0, Array::scalar(1e8f)),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}, {"Add", 1}}},
      {.name = "x zeros beside a fill of 1e8",
       .model = where_two_constants(Array::scalar(0.0f), Array::scalar(1e8f)),
       .rows = {"under_test"},
       .op_counts = {{"Where", 0}}},
  };
  run_rule_cases(cases, rules);

  // On these four targets the rule leaves the Where in place, though the same model is rewritten
  // in the general case above.
  for (const char* npu : {"t4", "f2", "w1", "w2"}) {
    SCOPED_TRACE(npu);
    expect_rule_declines(where_model({1, 3, 4, 4}, false), rules::_p_convert_where_to_sub_mul, {"where"},
                         {.options = {.settings = {.npu_target = *parse_enum<NpuTarget>(std::string_view(npu))}}});
  }
  // A quantisation table with records: quantised graphs keep their Where.
  QuantTab tab;
  // A default record under "v" is enough, as what matters is that the table is not empty. The
  // earlier tests pass an empty table, which does not hold a rule back.
  tab["v"] = QuantRecord{};
  expect_rule_declines(where_model({1, 3, 4, 4}, false), rules::_p_convert_where_to_sub_mul, {"where"},
                       {.quant_tab = tab});
}

}  // namespace
}  // namespace vexa
