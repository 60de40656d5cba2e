// The activation module: clamps as one Clip, merged Relu and Clip chains, and the module's
// tables.
#include <algorithm>
#include <cmath>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "active_fixture.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

// One node of a test graph, its fields in the order in which chain() hands them to the builder.
// Nodes without attributes can stop after the name.
struct Node {
  std::string op;
  Names in, out;
  std::string name;
  std::vector<onnx::AttributeProto> attrs = {};
};

// A graph input "x" of `xs` (element type `elem`), the constants, the nodes in order; the
// last node's first output is the graph output.
onnx::ModelProto chain(const std::vector<std::pair<std::string, Array>>& consts, const std::vector<Node>& nodes,
                       const Ints& xs = {2, 3, 4}, int32_t elem = kF, int64_t opset = 13) {
  // The order of the nodes is kept as given, so a caller lists each producer before its readers
  // and puts the node that yields the result last.
  ModelBuilder b(opset);
  b.input("x", xs, elem);
  for (const auto& [name, a] : consts) b.init(name, a, false);
  for (const Node& n : nodes) b.node(n.op, n.in, n.out, n.name, n.attrs);
  // Needs at least one node, since back() is read here. The output is declared with the element
  // type of x, so the last node has to be one that keeps that type.
  b.output(nodes.back().out[0], std::nullopt, elem);
  return b.build();
}

// The shape s must hold exactly one element, as a reshape cannot change the count. The default {1}
// gives rank 1, {} a scalar, and {1, 1, 1} a rank 3 constant that is still a single number.
Array f32(float v, Shape s = {1}) { return Array::from_vector(std::vector<float>(1, v)).reshape(std::move(s)); }

// The Clip's bounds as numbers, (lower, upper).
std::pair<double, double> clip_bounds(const IRGraph& ir) {
  // Expects one Clip with both bounds present as constants, since both results are dereferenced. A
  // float32 bound is widened to double, so 0.1f reads back as the double value of 0.1f and not as
  // 0.1; expected values need the f suffix wherever the number is not exact in binary.
  const auto& clip = only(ir, "Clip");
  return {ir.get_const(clip.input(1))->to_vector<double>()[0], ir.get_const(clip.input(2))->to_vector<double>()[0]};
}

TEST(ActiveTables, RowsInTryingOrder) {
  // These keys must have an empty n_pre_nodes wherever they stand, so the loop below makes an
  // exception for them after the clamps.
  const Names chained{"fuse_hardsigmoid_mul_to_hardswish", "replace_exp_add_log_by_softplus",
                      "replace_softplus_tanh_mul_by_uxmish"};
  bool after_clamps = false;  // the rows after the last clamp
  for (const auto& r : rules::active_rules().fuse) {
    check_rule_row(r);
    const bool is_chained = std::find(chained.begin(), chained.end(), r.key) != chained.end();
    // The GLU fusion is matched along the node list among the chained rows.
    const bool early_positional = r.key == "fuse_split_sigmoid_mul_to_glu";
    // q_equal is expected on the rows up to and including the last clamp and on none after it.
    EXPECT_EQ(r.q_equal, !after_clamps) << r.key;
    // Three outcomes: a row up to the last clamp has no n_pre_nodes, except the GLU fusion, which
    // must have them; a later row must have them, except the chained keys. A new row that breaks
    // this split fails here with its key in the message.
    EXPECT_EQ(r.n_pre_nodes.empty(), (!after_clamps && !early_positional) || is_chained) << r.key;
    EXPECT_TRUE(!r.limit && r.excl_npu.empty()) << r.key;
    // Set after the row's own checks, so that replace_min_max_by_clip still counts among the
    // clamps and the change takes effect from the next row on.
    after_clamps = after_clamps || r.key == "replace_min_max_by_clip";
  }
  // A Clip meets a Relu before a second Clip; comparison-and-Where before the Min chains;
  // the clamps before the decompositions, which start at a Mul or an Add as they do.
  const RuleTableView fuse = rules::active_rules().fuse;
  expect_before(fuse, "fuse_relu_into_clip", "fuse_two_clip");
  expect_before(fuse, "fuse_greater_where_to_clip", "replace_min_relu_by_clip");
  expect_before(fuse, "fuse_less_where_to_clip", "replace_min_relu_by_clip");
  expect_before(fuse, "replace_min_max_by_clip", "replace_tf_prelu");
  // The decomposed softmax with the maximum first; the masked softmax before the rules that
  // read it, and the convolution-built masks before the GLU.
  expect_before(fuse, "replace_torch_softmax", "replace_mxnet_softmax");
  expect_before(fuse, "fuse_two_relu", "fuse_where_softmax_to_uxsoftmaxmask");
  expect_before(fuse, "fuse_bool_op_to_uxsoftmaxmask", "fuse_reshape_uxsoftmaxmask_transpose");
  expect_before(fuse, "fuse_conv_add_to_where_for_transpose_uxsoftmaxv13", "fuse_split_sigmoid_mul_to_glu");
  expect_before(fuse, "fuse_split_sigmoid_mul_to_glu", "fuse_greater_where_to_clip");
  Names convert;
  for (const auto& r : rules::active_rules().convert) convert.push_back(r.key);
  // The whole list is compared, so a convert row that is added, removed or moved has to be entered
  // here too.
  EXPECT_EQ(convert, (Names{"convert_softmax_to_uxsoftmaxv13", "convert_abs_to_leakyrelu", "standardize_4d_glu"}));
}

TEST(ActiveRules, MinMaxAndReluAsClip) {
  // Makes a check for a single Clip that reads x directly. The bounds are compared exactly: an
  // argument such as 0.5f or 0.1f widens to double in the same way as the stored float32 bound.
  const auto expect_clip = [](double lo, double hi, std::string name) {
    // Captures by copy, because the check runs after expect_clip has returned and its parameters
    // are gone.
    return [=](const IRGraph& ir) {
      EXPECT_EQ(clip_bounds(ir), std::make_pair(lo, hi));
      EXPECT_EQ(only(ir, "Clip").name(), name);
      EXPECT_EQ(only(ir, "Clip").input(0), "x");
    };
  };
  // ONNX's Min and Max take inputs of one element type, so the int64 case needs int64 constants in
  // place of f32 ones.
  const Array i64 = Array::from_vector(std::vector<int64_t>{0});
  // With a Clip taken as min(max(x, lo), hi), the refusals follow from the arithmetic. Relu then
  // Min(-0.5) is -0.5 everywhere, and so is Clip(0, -0.5). Min(-0.5) then Relu is 0 everywhere,
  // where that Clip would give -0.5. Min(0.1) then Max(0.5) is 0.5 everywhere, where Clip(0.5,
  // 0.1) would give 0.1. A bound of shape [2, 1, 1] sets a limit per slice, which one scalar bound
  // cannot express. A bound of shape [1, 1, 1, 1] broadcasts the [2, 3, 4] data to rank 4, while a
  // Clip keeps the rank of x.
  const RuleCase cases[] = {
      {.name = "Min then Max",
       .model = chain({{"hi", f32(0.5f)}, {"lo", f32(0.1f)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}),
       .op_counts = {{"Clip", 1}, {"Min", 0}, {"Max", 0}},
       .fired = {"replace_min_max_by_clip"},
       .check = expect_clip(0.1f, 0.5f, "min_2clip")},
      {.name = "Max then Min, bounds of shape [1, 1, 1]",
       .model = chain({{"hi", f32(0.5f, {1, 1, 1})}, {"lo", f32(0.0f, {1, 1, 1})}},
                      {{"Max", {"x", "lo"}, {"m"}, "max"}, {"Min", {"m", "hi"}, {"y"}, "min"}}),
       .fired = {"replace_max_min_by_clip"},
       .check = expect_clip(0.0, 0.5f, "min_2clip")},
      {.name = "Min then Relu, the constant first",
       .model = chain({{"hi", f32(0.5f)}}, {{"Min", {"hi", "x"}, {"m"}, "min"}, {"Relu", {"m"}, {"y"}, "relu"}}),
       .fired = {"replace_min_relu_by_clip"},
       .check = expect_clip(0.0, 0.5f, "relu")},
      {.name = "Relu then Min",
       .model = chain({{"hi", f32(0.5f)}}, {{"Relu", {"x"}, {"r"}, "relu"}, {"Min", {"r", "hi"}, {"y"}, "min"}}),
       .fired = {"replace_relu_min_by_clip"},
       .check = expect_clip(0.0, 0.5f, "relu")},
      {.name = "Relu then Min of a negative bound: c everywhere, as the Clip",
       .model = chain({{"hi", f32(-0.5f)}}, {{"Relu", {"x"}, {"r"}, "relu"}, {"Min", {"r", "hi"}, {"y"}, "min"}}),
       .fired = {"replace_relu_min_by_clip"}},
      {.name = "Min then Relu of a negative bound: 0 everywhere, refused",
       .model = chain({{"hi", f32(-0.5f)}}, {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Relu", {"m"}, {"y"}, "relu"}}),
       .fires = false,
       .rows = {"replace_min_relu_by_clip"}},
      {.name = "crossing bounds",
       .model = chain({{"hi", f32(0.1f)}, {"lo", f32(0.5f)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}),
       .fires = false,
       .rows = {"replace_min_max_by_clip"}},
      {.name = "a negative lower bound",
       .model = chain({{"hi", f32(0.5f)}, {"lo", f32(-0.1f)}},
                      {{"Max", {"x", "lo"}, {"m"}, "max"}, {"Min", {"m", "hi"}, {"y"}, "min"}}),
       .fires = false,
       .rows = {"replace_max_min_by_clip"}},
      {.name = "a bound of two elements",
       .model = chain({{"hi", Array::from_vector(std::vector<float>{0.5f, 0.6f}).reshape({2, 1, 1})}, {"lo", f32(0)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}),
       .fires = false,
       .rows = {"replace_min_max_by_clip"}},
      {.name = "the Max's constant first",
       .model = chain({{"hi", f32(0.5f)}, {"lo", f32(0)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"lo", "m"}, {"y"}, "max"}}),
       .fires = false,
       .rows = {"replace_min_max_by_clip"}},
      {.name = "a Min of two computed inputs",
       .model = chain({}, {{"Relu", {"x"}, {"r"}, "relu"}, {"Min", {"r", "x"}, {"y"}, "min"}}),
       .fires = false,
       .rows = {"replace_relu_min_by_clip"}},
      {.name = "a bound of higher rank than the data",
       .model = chain({{"hi", f32(0.5f, {1, 1, 1, 1})}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Relu", {"m"}, {"y"}, "relu"}}),
       .fires = false,
       .rows = {"replace_min_relu_by_clip"}},
      {.name = "int64 data: int64 bounds",
       .model = chain({{"hi", Array::from_vector(std::vector<int64_t>{2})}, {"lo", i64}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}, {2, 3}, kI64),
       .rows = {"replace_min_max_by_clip"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Clip").input(2))->dtype(), DType::int64); }},
  };
  run_rule_cases(cases, rules::active_rules());
}

TEST(ActiveRules, ReluAndClipMerging) {
  // Reads c and writes y, so the Clip placed before it in a case has to name its output c.
  const Node relu{"Relu", {"c"}, {"y"}, "relu"};
  // Compares the bounds alone, for cases where the node's name and inputs do not matter.
  const auto bounds = [](double lo, double hi) {
    return [=](const IRGraph& ir) { EXPECT_EQ(clip_bounds(ir), std::make_pair(lo, hi)); };
  };
  // Relu after Clip(lo, hi) equals Clip(max(lo, 0), hi) as long as hi is not negative. So (-1,
  // 0.5) becomes (0, 0.5), (0.2, 0.5) stays as it is, and (-1, 0) becomes (0, 0). For (-3, -1) the
  // pair gives 0 everywhere, but Clip(0, -1) would give -1, hence the refusal.
  const RuleCase cases[] = {
      {.name = "Clip(-1, 0.5) then Relu: the lower bound 0 under its name",
       .model = chain({{"lo", f32(-1, {})}, {"hi", f32(0.5f, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .op_counts = {{"Clip", 1}, {"Relu", 0}},
       .fired = {"fuse_relu_into_clip"},
       .check =
           [](const IRGraph& ir) {
             // The Clip survives under its own name and takes over the Relu's output name, so the
             // graph output y still has a producer.
             EXPECT_EQ(only(ir, "Clip").name(), "clip");
             // The second input is still called lo although its value is now 0: with no other
             // reader, the constant itself may change from -1 to 0.
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "lo", "hi"}));
             EXPECT_EQ(only(ir, "Clip").output(0), "y");
             EXPECT_EQ(clip_bounds(ir), std::make_pair(0.0, 0.5));
           }},
      {.name = "Clip(0.2, 0.5) then Relu: bounds unchanged",
       .model =
           chain({{"lo", f32(0.2f, {})}, {"hi", f32(0.5f, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .rows = {"fuse_relu_into_clip"},
       .check = bounds(0.2f, 0.5f)},
      {.name = "Clip(-1, 0) then Relu",
       .model = chain({{"lo", f32(-1, {})}, {"hi", f32(0, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .rows = {"fuse_relu_into_clip"},
       .check = bounds(0, 0)},
      {.name = "Clip(-3, -1) then Relu: refused",
       .model = chain({{"lo", f32(-3, {})}, {"hi", f32(-1, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .fires = false,
       .rows = {"fuse_relu_into_clip"}},
      {.name = "Clip without an upper bound",
       .model = chain({{"lo", f32(-1, {})}}, {{"Clip", {"x", "lo"}, {"c"}, "clip"}, relu}),
       .rows = {"fuse_relu_into_clip"},
       .op_counts = {{"Relu", 0}}},
      {.name = "a computed lower bound: a new constant",
       .model = chain({{"hi", f32(0.5f, {})}},
                      {{"ReduceMin", {"x"}, {"lo"}, "rmin", {test_common::attr("keepdims", int64_t{0})}},
                       {"Clip", {"x", "lo", "hi"}, {"c"}, "clip"},
                       relu}),
       .rows = {"fuse_relu_into_clip"},
       .check =
           [](const IRGraph& ir) {
             // Here lo is the output of ReduceMin and not a constant, so there is no stored value
             // to change. The Clip has to read a new constant of 0 instead; keepdims 0 makes the
             // computed bound a scalar, as Clip wants it.
             EXPECT_NE(only(ir, "Clip").input(1), "lo");
             EXPECT_EQ(clip_bounds(ir), std::make_pair(0.0, 0.5));
           }},
      {.name = "a lower bound read by another Clip: a new constant",
       .model =
           [] {
             // Both Clips read the same lo and hi, and both results are graph outputs. Writing 0
             // into lo for the sake of y would also change z, so lo has to keep its -1 and the
             // fused Clip gets a constant of its own.
             ModelBuilder b;
             b.input("x", Ints{2, 3}).init("lo", f32(-1, {}), false).init("hi", f32(0.5f, {}), false);
             b.node("Clip", {"x", "lo", "hi"}, {"c"}, "clip").node("Relu", {"c"}, {"y"}, "relu");
             b.node("Clip", {"x", "lo", "hi"}, {"z"}, "other").output("y").output("z");
             return b.build();
           }(),
       .rows = {"fuse_relu_into_clip"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("lo")->to_vector<double>()[0], -1); }},
      {.name = "two Relus, the last a graph output",
       .model = chain({}, {{"Relu", {"x"}, {"r"}, "r0"}, {"Relu", {"r"}, {"y"}, "r1"}}),
       .rows = {"fuse_two_relu"},
       .op_counts = {{"Relu", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Relu").name(), "r0"); }},
      {.name = "Clip(0, 0.6) then Clip(0.1, 0.8)",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"c", f32(0.1f, {})}, {"d", f32(0.8f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .fired = {"fuse_two_clip"},
       .check =
           [](const IRGraph& ir) {
             // The tighter bound wins on each side: the larger lower bound is c (0.1 against 0)
             // and the smaller upper bound is b (0.6 against 0.8), so the merged node takes one
             // constant from each Clip. Ranges that do not overlap are refused: Clip(0, 0.2) then
             // Clip(0.5, 0.8) gives 0.5 everywhere, while a merged Clip(0.5, 0.2) would give 0.2.
             EXPECT_EQ(only(ir, "Clip").name(), "c1");
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "c", "b"}));
           }},
      {.name = "equal bounds: the second Clip's",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"c", f32(0, {})}, {"d", f32(0.6f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .rows = {"fuse_two_clip"},
       .check =
           [](const IRGraph& ir) {
             // Only the names can tell which constants were kept, since the values are 0 and 0.6
             // either way.
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "c", "d"}));
           }},
      {.name = "ranges that do not overlap",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.2f, {})}, {"c", f32(0.5f, {})}, {"d", f32(0.8f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .fires = false,
       .rows = {"fuse_two_clip"}},
      {.name = "the first Clip feeds a bound of the second",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"d", f32(0.8f, {})}},
                      {{"ReduceMax", {"x"}, {"s"}, "rmax", {test_common::attr("keepdims", int64_t{0})}},
                       {"Clip", {"s", "a", "b"}, {"m"}, "c0"},
                       {"Clip", {"x", "m", "d"}, {"y"}, "c1"}}),
       .fires = false,
       .rows = {"fuse_two_clip"}},
  };
  // In the last case the first Clip's output is the second one's lower bound, not its data. Being
  // connected is therefore not enough; the link has to run through input 0.
  run_rule_cases(cases, rules::active_rules());
}

TEST(ActiveRules, ComparisonAndWhereAsClip) {
  // Where yields c2 where the comparison holds and x elsewhere. Greater with c1 = c2 = 0.5 is thus
  // min(x, 0.5), and Less with 0 is max(x, 0). The defaults give the form that fuses; the two name
  // lists let a case swap the branches or the compared operands.
  const auto where = [](const std::string& cmp, Array c1, Array c2, Names where_in = {"g", "c2", "x"},
                        Names cmp_in = {"x", "c1"}) {
    return chain({{"c1", std::move(c1)}, {"c2", std::move(c2)}},
                 {{cmp, cmp_in, {"g"}, "cmp"}, {"Where", where_in, {"y"}, "where"}});
  };
  // A different selected value is no clamp: with 0.5 and 0.4, x = 0.6 gives 0.4 but x = 0.45 stays
  // 0.45. Swapping the branches, or comparing the constant first, turns Greater into max(x, 0.5),
  // a lower bound instead of the upper one that this rule writes.
  const RuleCase cases[] = {
      {.name = "Greater, two constants of one value",
       .model = where("Greater", f32(0.5f), f32(0.5f, {})),
       .op_counts = {{"Clip", 1}, {"Where", 0}, {"Greater", 0}},
       .fired = {"fuse_greater_where_to_clip"},
       .check =
           [](const IRGraph& ir) {
             const auto& clip = only(ir, "Clip");
             EXPECT_EQ(clip.name(), "cmp_2clip");
             // The upper bound is the compared constant c1, reused by name, and not c2, although
             // both hold 0.5.
             EXPECT_EQ(clip.input(2), "c1");
             // The comparison limits x from above only, so the rule supplies the opposite bound
             // itself, as a new constant.
             EXPECT_EQ(ir.get_const(clip.input(1))->to_vector<double>(), std::vector<double>{-65536});
             // The new bound is a scalar even though c1 has shape [1]; it does not copy the shape
             // of the constant beside it.
             EXPECT_EQ(ir.get_const(clip.input(1))->shape(), Shape{});
           }},
      {.name = "Less",
       .model = where("Less", f32(0, {}), f32(0, {})),
       .fired = {"fuse_less_where_to_clip"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(clip_bounds(ir), std::make_pair(0.0, 65536.0)); }},
      {.name = "int64 data: an int64 opposite bound",
       .model = chain(
           {{"c1", Array::from_vector(std::vector<int64_t>{2})}, {"c2", Array::from_vector(std::vector<int64_t>{2})}},
           {{"Less", {"x", "c1"}, {"g"}, "cmp"}, {"Where", {"g", "c2", "x"}, {"y"}, "where"}}, {2, 3}, kI64),
       .rows = {"fuse_less_where_to_clip"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Clip").input(2))->dtype(), DType::int64); }},
      {.name = "other selected value",
       .model = where("Greater", f32(0.5f), f32(0.4f)),
       .fires = false,
       .rows = {"fuse_greater_where_to_clip"}},
      {.name = "branches swapped",
       .model = where("Greater", f32(0.5f), f32(0.5f), {"g", "x", "c2"}),
       .fires = false,
       .rows = {"fuse_greater_where_to_clip"}},
      {.name = "constant compared first",
       .model = where("Greater", f32(0.5f), f32(0.5f), {"g", "c2", "x"}, {"c1", "x"}),
       .fires = false,
       .rows = {"fuse_greater_where_to_clip"}},
      {.name = "a constant of two elements",
       .model = where("Greater", Array::from_vector(std::vector<float>{0.5f, 0.5f}).reshape({2, 1, 1}), f32(0.5f)),
       .fires = false,
       .rows = {"fuse_greater_where_to_clip"}},
  };
  run_rule_cases(cases, rules::active_rules());

  // Reached by a direct call only.
  IRGraph ir(where("GreaterOrEqual", f32(0.5f), f32(0.5f)));
  QuantTab tab;
  // Equality makes no difference to the result: at x = 0.5 the Where picks 0.5 either from c2 or
  // from x. ASSERT stops the test if the rule declines, because clip_bounds needs the Clip it
  // should have written.
  ASSERT_TRUE(test_common::apply_rule(ir, active_row("fuse_greater_where_to_clip"), {"cmp", "where"}, tab));
  EXPECT_EQ(clip_bounds(ir), std::make_pair(-65536.0, 0.5));
}

// The one node of `op` reads x, writes y and bears `name`.
std::function<void(const IRGraph&)> one_node(std::string op, std::string name) {
  // Copies both strings into the check, which outlives this call.
  return [=](const IRGraph& ir) {
    const auto& n = only(ir, op);
    // Compares the whole input list, so a constant left behind as an extra input fails as well.
    EXPECT_EQ(inputs_of(n), Names{"x"});
    EXPECT_EQ(n.output(0), "y");
    EXPECT_EQ(n.name(), name);
  };
}

onnx::AttributeProto fattr(const char* name, double v) { return test_common::attr(name, v); }

// The forms the rule tables match, as exported.
onnx::ModelProto swish_form(Names mul_in) {
  // The constant c is in the graph in each case but is read only when mul_in names it. One builder
  // thus gives both the forms that fuse, x with s in either order, and the refused ones, s with s
  // and s with c.
  return chain({{"c", f32(0.5f)}}, {{"Sigmoid", {"x"}, {"s"}, "sig"}, {"Mul", std::move(mul_in), {"y"}, "mul"}});
}
// Computes sigmoid(x op k) * x. With Mul, k scales the sigmoid's argument and ends up as beta;
// with Add it shifts the argument and ends up as gamma. k_first swaps the operands of that first
// node only.
onnx::ModelProto scaled_swish(const std::string& op, Array k, bool k_first = false) {
  return chain({{"k", std::move(k)}}, {{op, k_first ? Names{"k", "x"} : Names{"x", "k"}, {"f"}, "first"},
                                       {"Sigmoid", {"f"}, {"s"}, "sig"},
                                       {"Mul", {"s", "x"}, {"y"}, "mul"}});
}

// form 1: Mul(x, clip) then the scale; form 2: Mul(clip, scale) then x.
onnx::ModelProto torch_hardswish(int form, int64_t opset = 14, Array three = f32(3, {}), Array six = f32(6, {}),
                                 Array scale = f32(1.0f / 6, {})) {
  // All forms compute x * clip(x + 3, 0, 6) / 6 with the default constants; x = 1 gives 1 * 4 / 6,
  // about 0.667, whichever Mul comes first. The forms differ only in their links, and those decide
  // which of the two rules may take them.
  std::vector<Node> nodes{{"Add", {"x", "three"}, {"a"}, "add"}, {"Clip", {"a", "zero", "six"}, {"c"}, "clip"}};
  if (form == 1) {
    nodes.push_back({"Mul", {"x", "c"}, {"m"}, "m0"});
    nodes.push_back({"Mul", {"m", "scale"}, {"y"}, "m1"});
  } else if (form == 2) {
    nodes.push_back({"Mul", {"c", "scale"}, {"m"}, "m0"});
    nodes.push_back({"Mul", {"x", "m"}, {"y"}, "m1"});
  } else {  // form 1 with the first Mul's inputs swapped
    nodes.push_back({"Mul", {"c", "x"}, {"m"}, "m0"});
    nodes.push_back({"Mul", {"m", "scale"}, {"y"}, "m1"});
  }
  return chain({{"three", three}, {"zero", f32(0, {})}, {"six", six}, {"scale", scale}}, nodes, {2, 3, 4}, kF, opset);
}

// Taken in float precision, about 1.4142135. The refused divisor 1.41421 is only about 3.6e-6
// away, so the rule's comparison has to be tighter than that.
Array sqrt2_f32() { return f32(std::sqrt(2.0f), {}); }

// Computes x * (erf(x / sqrt(2)) + 1) * 0.5. At x = 1, erf(0.7071) is about 0.6827, and 1.6827 *
// 0.5 gives 0.8413.
onnx::ModelProto erf_div_first(Array divisor) {
  return chain({{"r2", std::move(divisor)}, {"one", f32(1, {})}, {"half", f32(0.5f, {})}},
               {{"Div", {"x", "r2"}, {"d"}, "div"},
                {"Erf", {"d"}, {"e"}, "erf"},
                {"Add", {"e", "one"}, {"a"}, "add"},
                {"Mul", {"x", "a"}, {"p"}, "prod"},
                {"Mul", {"p", "half"}, {"y"}, "halve"}});
}

// The same function with x halved first, so two branches, h and a, meet in the last Mul. The
// halving node is called halve here too, though it is now the first node and not the last, and the
// fused node takes its name from it in both forms.
onnx::ModelProto erf_mul_first() {
  return chain({{"r2", sqrt2_f32()}, {"one", f32(1, {})}, {"half", f32(0.5f, {})}},
               {{"Mul", {"x", "half"}, {"h"}, "halve"},
                {"Div", {"x", "r2"}, {"d"}, "div"},
                {"Erf", {"d"}, {"e"}, "erf"},
                {"Add", {"e", "one"}, {"a"}, "add"},
                {"Mul", {"h", "a"}, {"y"}, "prod"}});
}

// Computes 0.5 * x * (tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)) + 1). At x = 1 this is about
// 0.8412, close to the 0.8413 of the erf forms but not equal to it.
onnx::ModelProto pow_form(DType t, Array three) {
  // Casts a constant to the data's element type. The exponent three does not go through it: Pow
  // accepts an exponent of another type than its base, and one case relies on that with an int64
  // 3.
  const auto c = [t](double v) { return Array::scalar(v).astype(t); };
  return chain(
      {{"half", c(0.5)}, {"three", std::move(three)}, {"k", c(0.044715)}, {"s", c(std::sqrt(2 / M_PI))}, {"one", c(1)}},
      {{"Mul", {"x", "half"}, {"h"}, "n0"},
       {"Pow", {"x", "three"}, {"p"}, "n1"},
       {"Mul", {"p", "k"}, {"q"}, "n2"},
       {"Add", {"x", "q"}, {"r"}, "n3"},
       {"Mul", {"r", "s"}, {"u"}, "n4"},
       {"Tanh", {"u"}, {"t"}, "n5"},
       {"Add", {"t", "one"}, {"v"}, "n6"},
       {"Mul", {"h", "v"}, {"y"}, "n7"}},
      {2, 3, 4}, to_onnx(t));
}
// The data comes from a node, as in an exported model (a graph input read twice by the
// first Mul would count as two producers).
onnx::ModelProto cube_form(DType t, bool const_first, double k = 0.044715) {
  // The same tanh formula as pow_form, with the cube built from two Muls: a = v * v, then b = a *
  // v. Here every constant has the element type t.
  const auto c = [t](double v) { return Array::scalar(v).astype(t); };
  // The second argument is the constant in each call, so const_first moves k, s and half to input
  // 0. The two Adds and the Muls of computed tensors keep their order.
  const auto mul = [&](std::string a, std::string b, std::string out, std::string name) {
    return const_first ? Node{"Mul", {b, a}, {out}, name} : Node{"Mul", {a, b}, {out}, name};
  };
  return chain({{"k", c(k)}, {"s", c(std::sqrt(2 / M_PI))}, {"one", c(1)}, {"half", c(0.5)}},
               {{"Identity", {"x"}, {"v"}, "src"},
                {"Mul", {"v", "v"}, {"a"}, "n0"},
                {"Mul", {"a", "v"}, {"b"}, "n1"},
                mul("b", "k", "c", "n2"),
                {"Add", {"v", "c"}, {"d"}, "n3"},
                mul("d", "s", "e", "n4"),
                {"Tanh", {"e"}, {"f"}, "n5"},
                {"Add", {"f", "one"}, {"g"}, "n6"},
                {"Mul", {"v", "g"}, {"h"}, "n7"},
                mul("h", "half", "y", "n8")},
               {2, 3, 4}, to_onnx(t));
}

// Computes Relu(x) + b * Relu(c * x). With c = -1 and b = 0.3, x = 2 gives 2 + 0 = 2, and x = -2
// gives 0 + 0.3 * 2 = 0.6, the result of a PRelu with slope -0.3. The shape [3, 1] of b gives one
// slope for each index of axis 1 of the [2, 3, 4] data.
onnx::ModelProto tf_prelu(Array c, Names mul_1_in = {"c", "x"}) {
  return chain({{"c", std::move(c)}, {"b", Array::from_vector(std::vector<float>{0.3f, 0.3f, 0.3f}).reshape({3, 1})}},
               {{"Mul", std::move(mul_1_in), {"m1"}, "mul_1"},
                {"Relu", {"m1"}, {"r1"}, "relu_1"},
                {"Mul", {"r1", "b"}, {"m2"}, "mul_2"},
                {"Relu", {"x"}, {"r2"}, "relu_2"},
                {"Add", {"r2", "m2"}, {"y"}, "add"}});
}

TEST(ActiveRules, SwishForms) {
  // Makes a check that the uxSwish carries the named parameter and reads x alone, with the
  // constant absorbed into the attribute.
  const auto attr_is = [](const char* name, double v) {
    return [=](const IRGraph& ir) {
      const auto& n = only(ir, "uxSwish");
      // Has to be an ASSERT, since attribute(0) below needs an entry to read. The exact count also
      // shows that no second parameter is written next to the expected one.
      ASSERT_EQ(n.attribute_size(), 1);
      EXPECT_EQ(n.attribute(0).name(), name);
      EXPECT_FLOAT_EQ(n.attribute(0).f(), v);
      EXPECT_EQ(inputs_of(n), Names{"x"});
    };
  };
  // s * s and s * c are refused because neither multiplies the sigmoid by its own input. A
  // constant of two elements does not fit a single number, and one of shape [1, 1, 1, 1] would
  // raise the result to rank 4. The two-element case names replace_uxswish because that row must
  // not take sigmoid(k * x) * x for sigmoid(x) * x.
  const RuleCase cases[] = {
      {.name = "Mul(x, s)",
       .model = swish_form({"x", "s"}),
       .op_counts = {{"uxSwish", 1}, {"Sigmoid", 0}, {"Mul", 0}},
       .fired = {"replace_uxswish"},
       .check = one_node("uxSwish", "sig_2swish")},
      {.name = "Mul(s, x)", .model = swish_form({"s", "x"}), .fired = {"replace_uxswish"}},
      {.name = "Mul(s, s)", .model = swish_form({"s", "s"}), .fires = false, .rows = {"replace_uxswish"}},
      {.name = "Mul(s, c)", .model = swish_form({"s", "c"}), .fires = false, .rows = {"replace_uxswish"}},
      {.name = "shifted: gamma",
       .model = scaled_swish("Add", f32(0.25f)),
       .rows = {"replace_uxswish2"},
       .check = attr_is("gamma", 0.25f)},
      // The Add commutes: its constant binds on either side.
      {.name = "shifted, the constant first: gamma",
       .model = scaled_swish("Add", f32(0.25f), true),
       .rows = {"replace_uxswish2"},
       .check = attr_is("gamma", 0.25f)},
      {.name = "a constant of two elements",
       .model = scaled_swish("Mul", Array::from_vector(std::vector<float>{1, 2}).reshape({2, 1, 1})),
       .fires = false,
       .rows = {"replace_uxswish"}},
      {.name = "a constant of higher rank",
       .model = scaled_swish("Add", f32(0.25f, {1, 1, 1, 1})),
       .fires = false,
       .rows = {"replace_uxswish2"}},
  };
  run_rule_cases(cases, rules::active_rules());

  // The scaled form has no table row: a direct call.
  {
    IRGraph ir(scaled_swish("Mul", f32(1.702f, {})));
    QuantTab tab;
    // The names are the matched nodes in pattern order: scale, Sigmoid, product. The checks after
    // it need the uxSwish, hence the ASSERT.
    ASSERT_TRUE(test_common::apply_rule(ir, active_row("replace_uxswish2"), {"first", "sig", "mul"}, tab));
    attr_is("beta", 1.702f)(ir);
    // The three matched nodes must all be gone, with the uxSwish alone in their place.
    EXPECT_EQ(ir.node().size(), 1);
  }

  // Intermediates read outside the match, and links scrambled: refused by the rule itself.
  ModelBuilder outside;
  // Both Mul and Relu read s, and z is a graph output, so dropping the Sigmoid together with the
  // match would leave the Relu without its input.
  outside.input("x", Ints{2, 3}).node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"x", "s"}, {"y"}, "mul");
  outside.node("Relu", {"s"}, {"z"}, "other").output("y").output("z");
  expect_rule_declines(outside.build(), active_row("replace_uxswish"), {"sig", "mul"});
  ModelBuilder shifted;
  // This time the outside reader is on f, the shifted argument, so the check cannot stop at the
  // Sigmoid's output.
  shifted.input("x", Ints{2, 3}).init("k", f32(0.5f), false);
  shifted.node("Add", {"x", "k"}, {"f"}, "first").node("Sigmoid", {"f"}, {"s"}, "sig");
  shifted.node("Mul", {"s", "x"}, {"y"}, "mul").node("Neg", {"f"}, {"z"}, "other").output("y").output("z");
  expect_rule_declines(shifted.build(), active_row("replace_uxswish2"), {"first", "sig", "mul"});
  ModelBuilder scrambled;
  // The ops and their order are those of the shifted form, but the Sigmoid reads x and f goes to
  // the Neg only. The graph computes x * sigmoid(x), so a uxSwish with gamma 0.5 would change y.
  scrambled.input("x", Ints{2, 3}).init("k", f32(0.5f), false);
  scrambled.node("Add", {"x", "k"}, {"f"}, "first").node("Sigmoid", {"x"}, {"s"}, "sig");
  scrambled.node("Mul", {"s", "x"}, {"y"}, "mul").node("Neg", {"f"}, {"z"}, "other").output("y").output("z");
  expect_rule_declines(scrambled.build(), active_row("replace_uxswish2"), {"first", "sig", "mul"});
}

TEST(ActiveRules, HardSwishForms) {
  // The opset is a parameter because the replacement depends on it: HardSwish entered ONNX at
  // opset 14, and the cases at 13 expect uxHardSwish instead.
  const auto hsig = [](std::vector<onnx::AttributeProto> attrs, Names mul_in = {"h", "x"}, int64_t opset = 14) {
    return chain({}, {{"HardSigmoid", {"x"}, {"h"}, "hs", std::move(attrs)}, {"Mul", std::move(mul_in), {"y"}, "mul"}},
                 {2, 3, 4}, kF, opset);
  };
  // HardSwish is x * max(0, min(1, x / 6 + 0.5)), so the HardSigmoid needs alpha 1/6 and beta 0.5.
  // A missing beta is fine, as ONNX's default is 0.5; a missing alpha is not, as its default is
  // 0.2.
  const auto third = fattr("alpha", 1.0f / 6);
  // The two families hold their constants to different tolerances. For the HardSigmoid, alpha
  // 0.166667 (off by about 3e-7) is accepted and 0.1666 (off by about 7e-5) is refused. For the
  // torch forms, a scale of 0.166667 is already refused. The constants 3 and 6 must be single
  // numbers of exactly that meaning, so [3, 3] and 6.5 are refused too.
  const RuleCase cases[] = {
      {.name = "HardSigmoid * x at opset 14",
       .model = hsig({third}),
       .op_counts = {{"HardSwish", 1}, {"Mul", 0}},
       .fired = {"fuse_hardsigmoid_mul_to_hardswish"},
       .check = one_node("HardSwish", "hs_2hardswish")},
      {.name = "x * HardSigmoid at opset 13",
       .model = hsig({third}, {"x", "h"}, 13),
       .rows = {"fuse_hardsigmoid_mul_to_hardswish"},
       .op_counts = {{"uxHardSwish", 1}}},
      {.name = "alpha 0.166667",
       .model = hsig({fattr("alpha", 0.166667)}, {"x", "h"}),
       .rows = {"fuse_hardsigmoid_mul_to_hardswish"}},
      {.name = "no alpha", .model = hsig({}), .fires = false, .rows = {"fuse_hardsigmoid_mul_to_hardswish"}},
      {.name = "alpha 0.1666",
       .model = hsig({fattr("alpha", 0.1666)}),
       .fires = false,
       .rows = {"fuse_hardsigmoid_mul_to_hardswish"}},
      {.name = "beta 0.3",
       .model = hsig({third, fattr("beta", 0.3)}),
       .fires = false,
       .rows = {"fuse_hardsigmoid_mul_to_hardswish"}},
      {.name = "torch form 1",
       .model = torch_hardswish(1),
       .op_counts = {{"HardSwish", 1}, {"Mul", 0}, {"Clip", 0}, {"Add", 0}},
       .fired = {"replace_torch_hardswish2"},
       .check = one_node("HardSwish", "add_2hs")},
      {.name = "torch form 2 at opset 13",
       .model = torch_hardswish(2, 13),
       .op_counts = {{"uxHardSwish", 1}},
       .fired = {"replace_torch_hardswish"}},
      {.name = "torch form 1, the first Mul's inputs swapped",
       .model = torch_hardswish(3),
       .fires = false,
       .rows = {"replace_torch_hardswish2"}},
      {.name = "Add constant [3, 3]",
       .model = torch_hardswish(1, 14, Array::from_vector(std::vector<float>{3, 3}).reshape({2, 1, 1})),
       .fires = false,
       .rows = {"replace_torch_hardswish2"}},
      {.name = "Clip bound 6.5",
       .model = torch_hardswish(2, 14, f32(3, {}), f32(6.5f, {})),
       .fires = false,
       .rows = {"replace_torch_hardswish"}},
      {.name = "scale 0.166667",
       .model = torch_hardswish(2, 14, f32(3, {}), f32(6, {}), f32(0.166667f, {})),
       .fires = false,
       .rows = {"replace_torch_hardswish"}},
  };
  run_rule_cases(cases, rules::active_rules());

  // The Clip's output read outside the match.
  ModelBuilder b;
  // Form 2 written out by hand, because torch_hardswish has a single output and this graph needs a
  // second reader.
  b.input("x", Ints{2, 3});
  b.init("three", f32(3, {}), false).init("zero", f32(0, {}), false).init("six", f32(6, {}), false);
  b.init("scale", f32(1.0f / 6, {}), false);
  b.node("Add", {"x", "three"}, {"a"}, "add").node("Clip", {"a", "zero", "six"}, {"c"}, "clip");
  b.node("Mul", {"c", "scale"}, {"m"}, "m0").node("Mul", {"x", "m"}, {"y"}, "m1");
  // The Neg keeps c in use and z is a graph output, so the Clip cannot disappear with the match.
  b.node("Neg", {"c"}, {"z"}, "other").output("y").output("z");
  expect_rule_declines(b.build(), active_row("replace_torch_hardswish"), {"add", "clip", "m0", "m1"});
}

TEST(ActiveRules, GeluForms) {
  // The expected names come from different nodes: the halving Mul in the erf forms, the last node
  // n7 in the Pow form, the first matched node n0 in the cube form. The tanh cases set atol to
  // 1e-3, as tanh only approximates the erf function. Float64 data is refused in the Pow form but
  // accepted in the cube form, where in turn a constant of 0.044716 in place of 0.044715 is enough
  // for a refusal.
  const RuleCase cases[] = {
      {.name = "erf, the half last",
       .model = erf_div_first(sqrt2_f32()),
       .op_counts = {{"uxGelu", 1}, {"Mul", 0}, {"Erf", 0}},
       .fired = {"replace_torch_gelu"},
       .check = one_node("uxGelu", "halve_2gelu")},
      {.name = "erf, the half first",
       .model = erf_mul_first(),
       .fired = {"replace_torch_gelu3"},
       .check = one_node("uxGelu", "halve_2gelu")},
      {.name = "erf, divisor 1.41421",
       .model = erf_div_first(f32(1.41421f, {})),
       .fires = false,
       .rows = {"replace_torch_gelu"}},
      // The pattern takes the commutative nodes either way round.
      {.name = "erf, the half first, every Add and Mul the other way round",
       .model = chain({{"r2", sqrt2_f32()}, {"one", f32(1, {})}, {"half", f32(0.5f, {})}},
                      {{"Mul", {"half", "x"}, {"h"}, "halve"},
                       {"Div", {"x", "r2"}, {"d"}, "div"},
                       {"Erf", {"d"}, {"e"}, "erf"},
                       {"Add", {"one", "e"}, {"a"}, "add"},
                       {"Mul", {"a", "h"}, {"y"}, "prod"}}),
       .fired = {"replace_torch_gelu3"},
       .check = one_node("uxGelu", "halve_2gelu")},
      {.name = "tanh with Pow",
       .model = pow_form(DType::float32, f32(3, {})),
       .fired = {"replace_torch_gelu2"},
       .atol = 1e-3,
       .check = one_node("uxGelu", "n7_2gelu")},
      {.name = "tanh with Pow, an int64 exponent",
       .model = pow_form(DType::float32, Array::scalar(int64_t{3})),
       .rows = {"replace_torch_gelu2"},
       .atol = 1e-3},
      {.name = "tanh with Pow, exponent 2",
       .model = pow_form(DType::float32, f32(2, {})),
       .fires = false,
       .rows = {"replace_torch_gelu2"}},
      {.name = "tanh with Pow, float64 constants",
       .model = pow_form(DType::float64, Array::scalar(3.0)),
       .fires = false,
       .rows = {"replace_torch_gelu2"}},
      {.name = "tanh with a Mul cube",
       .model = cube_form(DType::float32, false),
       .fired = {"replace_torch_tanh_gelu"},
       .atol = 1e-3,
       .check =
           [](const IRGraph& ir) {
             // The data of this form is v, the output of the Identity in front of the match. The
             // Identity is not part of the pattern, so the fused node must read v and not x.
             EXPECT_EQ(inputs_of(only(ir, "uxGelu")), Names{"v"});
             EXPECT_EQ(only(ir, "uxGelu").name(), "n0_2gelu");
           }},
      {.name = "tanh with a Mul cube, float64, constants first",
       .model = cube_form(DType::float64, true),
       .fired = {"replace_torch_tanh_gelu"},
       .atol = 1e-3},
      {.name = "tanh with a Mul cube, a constant off by 1e-6",
       .model = cube_form(DType::float64, false, 0.044715 + 1e-6),
       .fires = false,
       .rows = {"replace_torch_tanh_gelu"}},
  };
  run_rule_cases(cases, rules::active_rules());

  // Intermediates read outside the match: refused by each rule itself.
  auto erf_outside = erf_div_first(sqrt2_f32());
  *erf_outside.mutable_graph()->add_node() = test_common::make_node("Neg", {"e"}, {"z"}, "other");
  *erf_outside.mutable_graph()->add_output() = erf_outside.graph().output(0);
  // Output 1 is the copy of output 0 appended just above. The copy brings a complete type with it,
  // so only the name has to change for it to declare z.
  erf_outside.mutable_graph()->mutable_output(1)->set_name("z");
  expect_rule_declines(erf_outside, active_row("replace_torch_gelu"), {"div", "erf", "add", "prod", "halve"});
  // The outside reader is on f, the Tanh's output, deep inside the chain; a rule that looked only
  // at the first or last link would miss it.
  auto cube_outside = cube_form(DType::float32, false);
  *cube_outside.mutable_graph()->add_node() = test_common::make_node("Neg", {"f"}, {"z"}, "other");
  *cube_outside.mutable_graph()->add_output() = cube_outside.graph().output(0);
  cube_outside.mutable_graph()->mutable_output(1)->set_name("z");
  expect_rule_declines(cube_outside, active_row("replace_torch_tanh_gelu"),
                       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"});
  auto pow_scrambled = pow_form(DType::float32, f32(3, {}));
  // The Add n3 is bypassed, so the graph computes tanh(s * k * x^3) without the x term. The node
  // list still has the right ops in the right order, so only a check of the links can refuse it.
  pow_scrambled.mutable_graph()->mutable_node(4)->set_input(0, "q");  // n4 reads n2, not n3
  expect_rule_declines(pow_scrambled, active_row("replace_torch_gelu2"),
                       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"});
}

TEST(ActiveRules, SoftplusAndMish) {
  // Computes log(exp(x) + c), which is Softplus only for c = 1. c_first swaps the operands of the
  // Add, which commutes.
  const auto softplus = [](Array c, bool c_first = false) {
    return chain({{"c", std::move(c)}}, {{"Exp", {"x"}, {"e"}, "exp"},
                                         {"Add", c_first ? Names{"c", "e"} : Names{"e", "c"}, {"a"}, "add"},
                                         {"Log", {"a"}, {"y"}, "log"}});
  };
  // Computes x * tanh(softplus(x)) when mul_in holds x and t in either order. With t twice it is
  // the square of the tanh, which must not fuse.
  const auto mish = [](Names mul_in) {
    return chain({}, {{"Softplus", {"x"}, {"s"}, "sp"}, {"Tanh", {"s"}, {"t"}, "tanh"}, {"Mul", mul_in, {"y"}, "mul"}});
  };
  // The constant must equal 1, so 1.0001 is refused, and it must be a single element. The refused
  // [1, 1, 1] lists three values, in shape [1, 3, 1]; the accepted [1, 1, 1] is the shape of a
  // single one. Three ones would broadcast to the same result, so that refusal rests on the
  // element count alone.
  const RuleCase cases[] = {
      {.name = "Log(Exp(x) + 1)",
       .model = softplus(f32(1, {})),
       .op_counts = {{"Softplus", 1}, {"Exp", 0}, {"Add", 0}, {"Log", 0}},
       .fired = {"replace_exp_add_log_by_softplus"},
       .check = one_node("Softplus", "exp_2softplus")},
      {.name = "Log(1 + Exp(x)), one of shape [1, 1, 1]",
       .model = softplus(f32(1, {1, 1, 1}), true),
       .rows = {"replace_exp_add_log_by_softplus"}},
      {.name = "1.0001",
       .model = softplus(f32(1.0001f, {})),
       .fires = false,
       .rows = {"replace_exp_add_log_by_softplus"}},
      {.name = "[1, 1, 1]",
       .model = softplus(Array::from_vector(std::vector<float>{1, 1, 1}).reshape({1, 3, 1})),
       .fires = false,
       .rows = {"replace_exp_add_log_by_softplus"}},
      {.name = "x * Tanh(Softplus(x))",
       .model = mish({"x", "t"}),
       .op_counts = {{"uxMish", 1}, {"Softplus", 0}},
       .fired = {"replace_softplus_tanh_mul_by_uxmish"},
       .check = one_node("uxMish", "sp_2uxmish")},
      {.name = "Tanh(Softplus(x)) * x", .model = mish({"t", "x"}), .rows = {"replace_softplus_tanh_mul_by_uxmish"}},
      {.name = "t * t", .model = mish({"t", "t"}), .fires = false, .rows = {"replace_softplus_tanh_mul_by_uxmish"}},
  };
  run_rule_cases(cases, rules::active_rules());
}

// The slopes differ from element to element, so a rule cannot treat them as one repeated number.
// The fixed seed gives each call of one shape the same data.
Array floats_of(const Shape& s) { return test_common::seeded_array(DType::float32, s, 7); }

// The constants the rules write (bounds, slopes, the -1 of a PRelu) take the data's element
// type: the fire cases of each family on float16 data.
TEST(ActiveRules, Float16) {
  // c is the constant of the first node and d that of the second. Min and Max with 0.5 and 0.1
  // therefore give max(min(x, 0.5), 0.1).
  const auto two = [](const char* a, const char* b) {
    return std::vector<Node>{{a, {"x", "c"}, {"m"}, "first"}, {b, {"m", "d"}, {"y"}, "second"}};
  };
  // ONNX wants a Clip's bounds in the type of its data, so a bound left as float32 would give an
  // invalid node here. The Greater case also covers a range limit: the largest finite float16 is
  // 65504, below the magnitude 65536 of the bound that the rule supplies for float32.
  const RuleCase cases[] = {
      {.name = "Min then Max",
       .model = as_float16(chain({{"c", f32(0.5f)}, {"d", f32(0.1f)}}, two("Min", "Max"))),
       .fired = {"replace_min_max_by_clip"}},
      {.name = "Relu then Min",
       .model =
           as_float16(chain({{"hi", f32(0.5f)}}, {{"Relu", {"x"}, {"r"}, "relu"}, {"Min", {"r", "hi"}, {"y"}, "min"}})),
       .fired = {"replace_relu_min_by_clip"}},
      {.name = "Clip(-1, 0.5) then Relu",
       .model = as_float16(chain({{"lo", f32(-1, {})}, {"hi", f32(0.5f, {})}},
                                 {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, {"Relu", {"c"}, {"y"}, "relu"}})),
       .fired = {"fuse_relu_into_clip"}},
      {.name = "two Clips",
       .model = as_float16(chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"c", f32(0.1f, {})}, {"d", f32(0.8f, {})}},
                                 {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}})),
       .fired = {"fuse_two_clip"}},
      {.name = "Greater and Where",
       .model =
           as_float16(chain({{"c1", f32(0.5f)}, {"c2", f32(0.5f)}},
                            {{"Greater", {"x", "c1"}, {"g"}, "cmp"}, {"Where", {"g", "c2", "x"}, {"y"}, "where"}})),
       .fired = {"fuse_greater_where_to_clip"}},
      {.name = "Sigmoid times x", .model = as_float16(swish_form({"s", "x"})), .rows = {"replace_uxswish"}},
      {.name = "shifted swish", .model = as_float16(scaled_swish("Add", f32(0.25f))), .rows = {"replace_uxswish2"}},
      {.name = "HardSigmoid times x",
       .model = as_float16(chain(
           {}, {{"HardSigmoid", {"x"}, {"h"}, "hs", {fattr("alpha", 1.0 / 6)}}, {"Mul", {"h", "x"}, {"y"}, "mul"}},
           {2, 3, 4}, kF, 14)),
       .fired = {"fuse_hardsigmoid_mul_to_hardswish"}},
      {.name = "TensorFlow PRelu", .model = as_float16(tf_prelu(f32(-1, {}))), .fired = {"replace_tf_prelu"}},
      {.name = "Abs",
       .model = as_float16(chain({}, {{"Abs", {"x"}, {"y"}, "abs"}})),
       .fired = {"convert_abs_to_leakyrelu"}},
  };
  run_rule_cases(cases, rules::active_rules());
}

TEST(ActiveRules, PReluAndLeakyRelu) {
  // The TensorFlow form is a PRelu only for c = -1: with -0.99, x = -2 gives 0.3 * 1.98 = 0.594
  // and not 0.6. Abs is a LeakyRelu of slope -1, as -2 becomes -1 * -2 = 2. LeakyRelu is defined
  // for floating types, so the Abs of integers stays.
  const RuleCase cases[] = {
      {.name = "TensorFlow PRelu",
       .model = tf_prelu(f32(-1, {})),
       .op_counts = {{"PRelu", 1}, {"Relu", 0}, {"Mul", 0}, {"Add", 0}},
       .fired = {"replace_tf_prelu"},
       .check =
           [](const IRGraph& ir) {
             const auto& n = only(ir, "PRelu");
             EXPECT_EQ(n.name(), "add_2prelu");
             // The sign flips against b = 0.3, because the slope of a PRelu multiplies the
             // negative x itself, while the original form multiplies -x.
             EXPECT_FLOAT_EQ(ir.get_const(n.input(1))->to_vector<float>()[0], -0.3f);
           }},
      {.name = "C of -0.99", .model = tf_prelu(f32(-0.99f, {})), .fires = false, .rows = {"replace_tf_prelu"}},
      {.name = "Abs",
       .model = chain({}, {{"Abs", {"x"}, {"y"}, "abs"}}),
       .fired = {"convert_abs_to_leakyrelu"},
       .check = one_node("LeakyRelu", "abs_2leakyrelu")},
      {.name = "Abs of integers",
       .model = chain({}, {{"Abs", {"x"}, {"y"}, "abs"}}, {2, 3}, kI64),
       .fires = false,
       .rows = {"convert_abs_to_leakyrelu"}},
  };
  run_rule_cases(cases, rules::active_rules());

  // Relu(-x) also read outside the match.
  auto outside = tf_prelu(f32(-1, {}));
  *outside.mutable_graph()->add_node() = test_common::make_node("Neg", {"r1"}, {"z"}, "other");
  *outside.mutable_graph()->add_output() = outside.graph().output(0);
  outside.mutable_graph()->mutable_output(1)->set_name("z");
  expect_rule_declines(outside, active_row("replace_tf_prelu"), {"mul_1", "relu_1", "mul_2", "relu_2", "add"});

  // The two rules in no table, by direct calls.
  const auto prelu = [](Array slope, const Ints& xs) {
    return chain({{"s", std::move(slope)}}, {{"PRelu", {"x", "s"}, {"y"}, "p"}}, xs);
  };
  // Applies a rule to the node p without a table row, then checks that the graph still computes
  // the same outputs before running the caller's own check.
  const auto direct = [](const onnx::ModelProto& m, const RuleProc& rule,
                         const std::function<void(const IRGraph&)>& check) {
    install_op_extension_hooks();
    IRGraph ir(m);
    // Has to be built before apply_rule, as it holds the results of the unchanged graph that
    // expect_kept compares against.
    const test_common::OutputsBefore before(ir, test_common::seeded_feed(ir, 3));
    QuantTab tab;
    EXPECT_TRUE(test_common::apply_rule(ir, rule, {"p"}, tab));
    // The PRelu that wrote y is replaced, but the graph output must keep its name for the model's
    // users.
    EXPECT_EQ(ir.outputs, Names{"y"});
    before.expect_kept(ir);
    check(ir);
  };
  // A slope of shape [1, 1, 1] is a single number, so it can become the one alpha of a LeakyRelu.
  direct(prelu(f32(0.2f, {1, 1, 1}), {2, 3, 4}), rules::_p_convert_prelu_to_leakyrelu,
         [](const IRGraph& ir) { EXPECT_FLOAT_EQ(only(ir, "LeakyRelu").attribute(0).f(), 0.2f); });
  // The slope [2, 3, 4] against data of [1, 2, 3, 4] has one value per element beyond the leading
  // axis, which is the case the split is for.
  direct(prelu(floats_of({2, 3, 4}), {1, 2, 3, 4}), rules::_p_split_per_element_prelu, [](const IRGraph& ir) {
    // The split yields several nodes, and the Add that joins them takes over the output y.
    EXPECT_EQ(only(ir, "Add").output(0), "y");
    EXPECT_EQ(only(ir, "Add").name(), "p_add");
  });
  // The same slope on data of [2, 3, 4]: slope and data now have equal rank, with no leading axis
  // left over, and the split must decline.
  expect_rule_declines(prelu(floats_of({2, 3, 4}), {2, 3, 4}), rules::_p_split_per_element_prelu, {"p"});
  // A slope of [2, 1, 1] varies along one axis only and is not per element, so there is nothing to
  // split.
  expect_rule_declines(prelu(floats_of({2, 1, 1}), {1, 2, 3, 4}), rules::_p_split_per_element_prelu, {"p"});
  // The same slope holds two different values, which a LeakyRelu with its single alpha cannot
  // express.
  expect_rule_declines(prelu(floats_of({2, 1, 1}), {1, 2, 3, 4}), rules::_p_convert_prelu_to_leakyrelu, {"p"});
  // Found by the rule fuzzer: a LeakyRelu takes floats only.
  expect_rule_declines(chain({{"s", Array::from_vector(std::vector<int32_t>{2})}}, {{"PRelu", {"x", "s"}, {"y"}, "p"}},
                             {2, 3, 4}, onnx::TensorProto::INT32),
                       rules::_p_convert_prelu_to_leakyrelu, {"p"}, {.reason = "floating type"});
}

// Every rule behind an n_pre_nodes row, called on its matched nodes: it fires on the form as
// exported, and refuses (graph unchanged) when an intermediate is also read outside the
// match, and when one link is moved to another tensor of the same values (x through an
// Identity), so that only the link tells the forms apart.
TEST(ActiveRules, PositionalMatchesRefuseOutsideReadersAndOtherLinks) {
  struct Case {
    std::string rule;
    onnx::ModelProto model;
    // The matched nodes in the order of the rule's pattern, which need not be their order of
    // importance or naming: the halving Mul comes last for one erf form and first for the other.
    Names nodes;
    std::string intermediate;  // read outside in the first refusal
    std::string relinked;      // node whose input `input` reads the copy of `from` instead
    int input;
    // The tensor that the moved input reads at first. Only the cube form differs from the default,
    // as its data is v.
    std::string from = "x";
  };
  const Names gelu2 = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
  // In each row the moved input is one of at least two reads of the data inside the match. After
  // the move those reads disagree: in swish_form the Mul takes x_copy while the Sigmoid still
  // takes x.
  const Case cases[] = {
      {"replace_tf_prelu", tf_prelu(f32(-1, {})), {"mul_1", "relu_1", "mul_2", "relu_2", "add"}, "m2", "relu_2", 0},
      {"replace_torch_hardswish", torch_hardswish(2), {"add", "clip", "m0", "m1"}, "a", "m1", 0},
      {"replace_torch_hardswish2", torch_hardswish(1), {"add", "clip", "m0", "m1"}, "c", "m0", 0},
      {"replace_uxswish", swish_form({"x", "s"}), {"sig", "mul"}, "s", "mul", 0},
      {"replace_uxswish2", scaled_swish("Add", f32(0.25f)), {"first", "sig", "mul"}, "s", "mul", 1},
      {"replace_torch_gelu", erf_div_first(sqrt2_f32()), {"div", "erf", "add", "prod", "halve"}, "a", "prod", 0},
      {"replace_torch_gelu3", erf_mul_first(), {"halve", "div", "erf", "add", "prod"}, "e", "div", 0},
      {"replace_torch_gelu2", pow_form(DType::float32, f32(3, {})), gelu2, "r", "n3", 0},
      {"replace_torch_tanh_gelu",
       cube_form(DType::float32, false),
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"},
       "d",
       "n7",
       0,
       "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    {
      // The plain form comes first as a control: if the rule did not fire here, the two refusals
      // below would prove nothing. It works on its own graph, so c.model stays unchanged for them.
      install_op_extension_hooks();
      IRGraph ir(c.model);
      QuantTab tab;
      EXPECT_TRUE(test_common::apply_rule(ir, active_row(c.rule), c.nodes, tab));
    }
    // Works on a copy, since the relinked variant below has to start from the plain form again.
    onnx::ModelProto outside = c.model;
    *outside.mutable_graph()->add_node() = test_common::make_node("Neg", {c.intermediate}, {"z"}, "other");
    *outside.mutable_graph()->add_output() = outside.graph().output(0);
    outside.mutable_graph()->mutable_output(1)->set_name("z");
    expect_rule_declines(outside, active_row(c.rule), c.nodes);

    onnx::ModelProto relinked = c.model;
    auto* g = relinked.mutable_graph();
    int found = 0;
    for (auto& n : *g->mutable_node())
      if (n.name() == c.relinked) {
        // Guards the table above: if a builder changes its input order, the index no longer points
        // at the data and the case would move some other link.
        ASSERT_EQ(n.input(c.input), c.from);
        n.set_input(c.input, c.from + "_copy");
        ++found;
      }
    // Exactly one node must have been changed. A mistyped name would otherwise leave the form
    // intact, and two nodes of one name would move two links.
    ASSERT_EQ(found, 1);
    *g->add_node() = test_common::make_node("Identity", {c.from}, {c.from + "_copy"}, "copy");
    // The new Identity was appended at the end. Rotating the reversed range by one brings it to
    // the front and keeps the order of the rest: n0, n1, copy becomes copy, n0, n1. It then stands
    // ahead of the node that now reads its output.
    std::rotate(g->mutable_node()->rbegin(), g->mutable_node()->rbegin() + 1, g->mutable_node()->rend());
    expect_rule_declines(relinked, active_row(c.rule), c.nodes);
  }
}

}  // namespace
}  // namespace vexa
