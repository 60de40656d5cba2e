// Softmax rules: decomposed chains rebuilt, Softmax as uxSoftmaxV13, the axis moved to 1 for
// softmax and masked softmax, and the Reshape before a masked softmax folded into the
// Transpose after it.
#include "../../common/error_of.h"
#include "../../common/log_recorder.h"
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "active_fixture.h"
#include "support/onnx_node.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

using Strs = std::vector<std::string>;

// ---- decomposed softmax -------------------------------------------------------------------

// x [1, 8, 16] -> [ReduceMax, Sub(x, max)] -> Exp -> ReduceSum -> Div(exp, sum), all
// reductions over `axes`; `with_max` false gives the bare three-node chain.
struct Decomposed {
  // The opset also decides how the ReduceSum gets its axes: an attribute below 13, an input from
  // 13 on. At 13 the expected rewrite changes as well, so a case that moves this field tests a
  // different row.
  int64_t opset = 12;
  bool with_max = true;
  // Two fields, so that the reductions can spell one axis differently. On rank 3, {2} and {-1} are
  // the same axis, yet the cases expect the five-node row to pass that pair by and the bare row to
  // take it.
  Ints max_axes = {-1}, sum_axes = {-1};
  int64_t max_keepdims = 1, sum_keepdims = 1;
  bool max_first = false, sum_first = false;
  Shape x = {1, 8, 16};
  bool taken_name = false;  // a node already bears the name the new softmax takes
  bool exp_of_x = false;    // a scrambled link: the Exp reads x, not the difference (or the Div x)
  bool exp_reader = false;  // the exponentials (or the difference) read after the chain
};

// Nodes are added in the order they run, and `e_in` carries the name the Exp reads: "x" for the
// bare chain, "d" once the maximum is subtracted. The node names matter, since the rewritten
// softmax is looked up as "rmax_2sm" or "rsum_2sm", after the reduction its row starts from.
onnx::ModelProto decomposed(const Decomposed& c) {
  ModelBuilder b(c.opset);
  b.input("x", c.x);
  const auto axes = [&](const Ints& a, int64_t keep) {
    return std::vector<onnx::AttributeProto>{attr("axes", a), attr("keepdims", keep)};
  };
  std::string e_in = "x";
  if (c.with_max) {
    // With max_keepdims 0 the maximum of [1, 16, 16] is [1, 16], which broadcasts as [1, 1, 16]
    // and so still subtracts. From [1, 8, 16] it would be [1, 8], and 8 does not broadcast against
    // 16, so such cases need a square x.
    b.node("ReduceMax", {"x"}, {"mx"}, "rmax", axes(c.max_axes, c.max_keepdims))
        .node("Sub", c.max_first ? Strs{"mx", "x"} : Strs{"x", "mx"}, {"d"}, "sub");
    e_in = "d";
  }
  // The scrambled link of a chain with the maximum: the Sub stays in the graph, but nothing in the
  // chain reads its result. Without the maximum the Exp reads x anyway, so there the flag acts on
  // the Div instead.
  b.node("Exp", {c.exp_of_x && c.with_max ? "x" : e_in}, {"e"}, "exp");
  // ReduceSum's axes are an input from opset 13.
  if (c.opset >= 13) {
    // Only the ReduceSum changes form. The ReduceMax above keeps its axes as an attribute at opset
    // 13 too, because ONNX moved them to an input for that operator later than for ReduceSum.
    b.init("sum_axes", Array::from_vector(c.sum_axes), false);
    b.node("ReduceSum", {"e", "sum_axes"}, {"s"}, "rsum", {attr("keepdims", c.sum_keepdims)});
  } else {
    b.node("ReduceSum", {"e"}, {"s"}, "rsum", axes(c.sum_axes, c.sum_keepdims));
  }
  // Only a bare chain gets x as the numerator. With the maximum, `exp_of_x` has already been spent
  // on the Exp's input, so one flag breaks exactly one link in either form.
  const std::string num = c.exp_of_x && !c.with_max ? "x" : "e";
  b.node("Div", c.sum_first ? Strs{"s", num} : Strs{num, "s"}, {"y"}, "div").output("y");
  // The extra reader takes a value from inside the window, the one a fused node would no longer
  // produce: "d" for the five-node chain, "e" for the bare one. This reader and the Neg below both
  // write "z", so a case may set only one of the two flags.
  if (c.exp_reader) b.node("Add", {c.with_max ? "d" : "e", "y"}, {"z"}, "other").output("z");
  if (c.taken_name) b.node("Neg", {"x"}, {"z"}, c.with_max ? "rmax_2sm" : "rsum_2sm").output("z");
  return b.build();
}

// The one softmax node: its op type, name and axis.
std::function<void(const IRGraph&)> softmax_is(std::string op, std::string name, int64_t axis) {
  // Captured by value: the check runs after this function has returned, when its parameters are
  // gone.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& s = only(ir, op);
    EXPECT_EQ(s.name(), name);
    // The axis is expected counted from the front: -1 on [1, 8, 16] must be stored as 2, and on
    // [1, 2, 3, 4] as 3.
    EXPECT_EQ(ir.get_attr_int(s, "axis"), axis);
  };
}

TEST(DecomposedSoftmax, Cases) {
  // The first table covers both rows and which of them wins. Cases with keepdims 0 use [1, 16,
  // 16], since [1, 8, 16] would not broadcast. There the sum [1, 16] acts as [1, 1, 16], so
  // element (0, i, j) is divided by the sum of row j, not of its own row i, and the result is no
  // softmax.
  const RuleCase cases[] = {
      {.name = "opset 12, the maximum subtracted, last axis",
       .model = decomposed({}),
       .op_counts = {{"Softmax", 1}, {"Exp", 0}, {"ReduceMax", 0}},
       .fired = {"replace_torch_softmax"},
       .check = softmax_is("Softmax", "rmax_2sm", 2)},
      {.name = "the name taken: '+' appended",
       .model = decomposed({.taken_name = true}),
       .fired = {"replace_torch_softmax"},
       .check = softmax_is("Softmax", "rmax_2sm+", 2)},
      {.name = "axes [2] and [-1]: the bare row takes the last three",
       .model = decomposed({.max_axes = {2}}),
       .op_counts = {{"ReduceMax", 1}, {"uxSoftmaxV13", 1}},
       .fired = {"replace_mxnet_softmax"},
       .check = softmax_is("uxSoftmaxV13", "rsum_2sm", 2)},
      {.name = "Sub(max, x): the bare row",
       .model = decomposed({.max_first = true}),
       .op_counts = {{"Sub", 1}, {"uxSoftmaxV13", 1}},
       .fired = {"replace_mxnet_softmax"}},
      {.name = "the maximum without its axis: the bare row",
       .model = decomposed({.max_keepdims = 0, .x = {1, 16, 16}}),
       .fired = {"replace_mxnet_softmax"}},
      {.name = "axis 1 of [1, 8, 16]: the bare row, along axis 1",
       .model = decomposed({.max_axes = {1}, .sum_axes = {1}}),
       .op_counts = {{"uxSoftmaxV13", 1}},
       .fired = {"replace_mxnet_softmax"},
       .check = softmax_is("uxSoftmaxV13", "rsum_2sm", 1)},
      {.name = "opset 13: the bare row gives a Softmax, which the convert row makes uxSoftmaxV13",
       .model = decomposed({.opset = 13}),
       .op_counts = {{"uxSoftmaxV13", 1}, {"Softmax", 0}, {"ReduceMax", 1}},
       .fired = {"replace_mxnet_softmax", "convert_softmax_to_uxsoftmaxv13"},
       .check = softmax_is("uxSoftmaxV13", "rsum_2sm", 2)},
      {.name = "bare chain, rank 4, axis -1",
       .model = decomposed({.with_max = false, .x = {1, 2, 3, 4}}),
       .fired = {"replace_mxnet_softmax"},
       .check = softmax_is("uxSoftmaxV13", "rsum_2sm", 3)},
      {.name = "bare chain, axes [1, 2]",
       .model = decomposed({.with_max = false, .sum_axes = {1, 2}}),
       .fires = false,
       .rows = {"replace_mxnet_softmax"}},
      {.name = "bare chain, keepdims 0 (x [1, 16, 16])",
       .model = decomposed({.with_max = false, .sum_keepdims = 0, .x = {1, 16, 16}}),
       .fires = false,
       .rows = {"replace_mxnet_softmax"}},
      {.name = "bare chain, Div(sum, exp)",
       .model = decomposed({.with_max = false, .sum_first = true}),
       .fires = false,
       .rows = {"replace_mxnet_softmax"}},
      {.name = "the sum without its axis divides along another (x [1, 16, 16])",
       .model = decomposed({.sum_keepdims = 0, .x = {1, 16, 16}}),
       .fires = false,
       .rows = {"replace_torch_softmax", "replace_mxnet_softmax"},
       .declines = "attr:sum.keepdims"},
  };
  // The whole rule set is passed in, so a case also shows how the rows interact: at opset 13 the
  // Softmax made by one row is picked up by the next one.
  run_rule_cases(cases, rules::active_rules());
  // Windows that differ from the chain in one link or with an outside reader; the bare row
  // would take the last three nodes of the first two, so each row runs alone.
  const Strs torch = {"replace_torch_softmax"}, mxnet = {"replace_mxnet_softmax"};
  const RuleCase windows[] = {
      {.name = "the Exp reads x",
       .model = decomposed({.exp_of_x = true}),
       .fires = false,
       .rows = torch,
       .passes = torch},
      {.name = "the difference read outside",
       .model = decomposed({.exp_reader = true}),
       .fires = false,
       .rows = torch,
       .reason = "outside",
       .passes = torch},
      {.name = "bare chain, the Div reads x",
       .model = decomposed({.with_max = false, .exp_of_x = true}),
       .fires = false,
       .rows = mxnet,
       .passes = mxnet},
      {.name = "bare chain, the exponentials read outside",
       .model = decomposed({.with_max = false, .exp_reader = true}),
       .fires = false,
       .rows = mxnet,
       .reason = "outside",
       .passes = mxnet},
  };
  run_rule_cases(windows, rules::active_rules());
}

// From opset 13 the five-node row warns and leaves the chain to the bare row.
TEST(DecomposedSoftmax, Opset13Warns) {
  // The recorder has to exist before the fuse runs, or the warning is gone by the time it is
  // looked for.
  LogRecorder log(LogRecorder::kWarnings);
  run_fuse(decomposed({.opset = 13}), rules::active_rules());
  EXPECT_TRUE(log.has("Not support convert to softmax in opset15!"));
}

// ---- Softmax to uxSoftmaxV13 ------------------------------------------------------------------

onnx::ModelProto softmax(int64_t opset, Shape x, std::optional<int64_t> axis, std::string op = "Softmax",
                         const char* neighbour = nullptr) {
  // The softmax node is named "s" and writes "y" whatever the arguments; the axis tests below
  // build the names they look up from "s". A neighbour leaves the data as it is, so the softmax
  // sees shape `x` with or without one.
  ModelBuilder b(opset);
  b.input("x", x);
  std::string in = "x";
  if (neighbour) {
    if (std::string(neighbour) == "Transpose") {
      // An identity perm, there only to put a Transpose in front. It has four entries, so this
      // neighbour needs a rank 4 x.
      b.node("Transpose", {"x"}, {"xt"}, "tp", {attr("perm", Ints{0, 1, 2, 3})});
    } else {
      // The target shape is x's own shape, so this neighbour works for any rank; the table below
      // uses it with rank 3 as well.
      b.init("same", Array::from_vector(Ints(x)), false).node("Reshape", {"x", "same"}, {"xt"}, "rs");
    }
    in = "xt";
  }
  std::vector<onnx::AttributeProto> attrs;
  // Without the attribute the operator's own default holds, and it depends on the opset: 1 up to
  // opset 12, -1 from 13.
  if (axis) attrs.push_back(attr("axis", *axis));
  b.node(op, {in}, {"y"}, "s", attrs).output("y");
  return b.build();
}

TEST(SoftmaxToV13, Cases) {
  // The opset matters because the meaning of the axis changed at 13. For [1, 8, 16] and axis 1,
  // opset 13 normalises over 8 values, while opset 12 flattens from the axis on and normalises
  // over 8 * 16 = 128. The row therefore has to decline the opset 12 model.
  const RuleCase cases[] = {
      {.name = "opset 13, axis 1 of [1, 8, 16]",
       .model = softmax(13, {1, 8, 16}, 1),
       .op_counts = {{"uxSoftmaxV13", 1}, {"Softmax", 0}},
       .fired = {"convert_softmax_to_uxsoftmaxv13"},
       .check = softmax_is("uxSoftmaxV13", "s", 1)},
      {.name = "opset 13, no axis: none on the new node either",
       .model = softmax(13, {1, 8, 16}, std::nullopt),
       .fired = {"convert_softmax_to_uxsoftmaxv13"},
       .check = [](const IRGraph& ir) { EXPECT_FALSE(find_attr(only(ir, "uxSoftmaxV13"), "axis")); }},
      {.name = "opset 17", .model = softmax(17, {2, 5}, 0), .fired = {"convert_softmax_to_uxsoftmaxv13"}},
      // The new operator's outputs are typed again, down to the graph output after the copy.
      {.name = "a graph output of a named length keeps its recorded shape",
       .model = ModelBuilder(13)
                    .input("x", {1, "n", 4})
                    .node("Softmax", {"x"}, {"p"}, "s", {attr("axis", int64_t{-1})})
                    .node("Identity", {"p"}, {"y"}, "copy")
                    .output("y", {1, "n", 4})
                    .build(),
       .fired = {"convert_softmax_to_uxsoftmaxv13"},
       .check = [](const IRGraph& ir) { EXPECT_EQ(output_dims(ir, 0), "1,n,4"); }},
      {.name = "opset 12: a Softmax normalises from its axis on",
       .model = softmax(12, {1, 8, 16}, 1),
       .fires = false,
       .rows = {"convert_softmax_to_uxsoftmaxv13"},
       .reason = "opset 13"},
  };
  run_rule_cases(cases, rules::active_rules());

  // The variant in no table: any opset, when only 1s follow the axis.
  const RuleGroups equal = alone("Softmax", rules::_p_convert_convert_softmax_to_uxsoftmaxv13_equal);
  // When the dimensions after the axis are all 1, both meanings agree: [1, 8, 1, 1] with axis 1
  // normalises 8 * 1 * 1 = 8 values either way. [1, 8, 16, 1] gives 128 against 8 and must
  // decline. This variant also writes the axis out: -1 on rank 2 becomes 1, and a missing one at
  // opset 12 becomes 1.
  const RuleCase direct[] = {
      {.name = "opset 12, axis 1 of [1, 8, 1, 1]",
       .model = softmax(12, {1, 8, 1, 1}, 1),
       .rows = {"under_test"},
       .check = softmax_is("uxSoftmaxV13", "s", 1)},
      {.name = "opset 13, axis -1 of [2, 5]",
       .model = softmax(13, {2, 5}, -1),
       .rows = {"under_test"},
       .check = softmax_is("uxSoftmaxV13", "s", 1)},
      {.name = "opset 12, no axis (1) on [4, 10]",
       .model = softmax(12, {4, 10}, std::nullopt),
       .rows = {"under_test"},
       .check = softmax_is("uxSoftmaxV13", "s", 1)},
      {.name = "opset 12, axis 1 of [1, 8, 16, 1]",
       .model = softmax(12, {1, 8, 16, 1}, 1),
       .fires = false,
       .rows = {"under_test"},
       .reason = "not 1"},
  };
  run_rule_cases(direct, equal);
}

// ---- the softmax axis moved to 1 ----------------------------------------------------------------

// Both Transposes' perms, in graph order.
std::vector<Ints> perms(const IRGraph& ir) {
  // A Transpose that was in the model beforehand is listed too, which is why the case with a
  // Transpose neighbour expects {0, 1, 2, 3} as its first entry.
  std::vector<Ints> out;
  for (const onnx::NodeProto* tp : nodes_of(ir, "Transpose")) out.push_back(ir.get_attr_ints(*tp, "perm"));
  return out;
}

// The table fills these fields by position, so their order is part of the table: a field added in
// the middle would shift the values of the rows after it.
struct AxisCase {
  std::string name;
  std::string op;
  int64_t opset;
  Shape x;
  int64_t axis;
  const char* target = "lite";
  const char* neighbour = nullptr;  // "Transpose" or "Reshape" before the softmax
  std::vector<Ints> perms = {};     // the Transposes made (empty: the rule declines, or the Reshape form)
  Ints reshaped = {};               // the Reshape form's first shape
  std::string reason = {};
};

TEST(SoftmaxAxisTo1, Table) {
  // The perm before the softmax must bring the axis to 1 and the one after must undo it. [2, 3, 1,
  // 5] under {2, 3, 0, 1} is [1, 5, 2, 3], and the same perm leads back. [4, 8, 1, 16] under {2,
  // 0, 1, 3} is [1, 4, 8, 16], where the way back is the different perm {1, 2, 0, 3}. The Reshape
  // form multiplies the dimensions on each side of the axis: [1, 3, 4, 5] with axis 2 gives {1 *
  // 3, 4 * 5} = {3, 20}.
  const AxisCase table[] = {
      {"[2, 3, 1, 5] axis 3: a unit dimension to the front",
       "uxSoftmaxV13",
       13,
       {2, 3, 1, 5},
       3,
       "lite",
       nullptr,
       {{2, 3, 0, 1}, {2, 3, 0, 1}}},
      {"[4, 8, 16, 32] axis 2: no unit dimension",
       "uxSoftmaxV13",
       13,
       {4, 8, 16, 32},
       2,
       "lite",
       nullptr,
       {{0, 2, 1, 3}, {0, 2, 1, 3}}},
      {"[4, 8, 1, 16] axis 0: the back Transpose inverts",
       "uxSoftmaxV13",
       13,
       {4, 8, 1, 16},
       0,
       "lite",
       nullptr,
       {{2, 0, 1, 3}, {1, 2, 0, 3}}},
      {"axis 3 on v2", "uxSoftmaxV13", 13, {2, 3, 4, 5}, 3, "v2", nullptr, {{0, 3, 2, 1}, {0, 3, 2, 1}}},
      {"[1, 8, 16, 32] axis 2 after a Transpose",
       "uxSoftmaxV13",
       13,
       {1, 8, 16, 32},
       2,
       "lite",
       "Transpose",
       {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 2, 1, 3}}},
      {"Softmax [1, 3, 4, 5] axis 2 after a Reshape, opset 12",
       "Softmax",
       12,
       {1, 3, 4, 5},
       2,
       "lite",
       "Reshape",
       {},
       {3, 20}},
      {"Softmax [1, 3, 4, 5] axis 0 after a Reshape, opset 12",
       "Softmax",
       12,
       {1, 3, 4, 5},
       0,
       "lite",
       "Reshape",
       {},
       {1, 60}},
      {"Softmax [1, 3, 4, 1] axis 2 after a Reshape, opset 13",
       "Softmax",
       13,
       {1, 3, 4, 1},
       2,
       "lite",
       "Reshape",
       {},
       {3, 4}},
      {"axis -3 of rank 4 is 1", "uxSoftmaxV13", 13, {2, 3, 4, 5}, -3, "lite", nullptr, {}, {}, "1 already"},
      {"axis -1 on t4", "uxSoftmaxV13", 13, {2, 3, 4, 5}, -1, "t4", nullptr, {}, {}, "axis 3"},
      {"rank 5, axis 3 on w1", "uxSoftmaxV13", 13, {2, 3, 4, 5, 6}, 3, "w1", nullptr, {}, {}, "axis 3"},
      {"rank 3", "uxSoftmaxV13", 13, {2, 3, 4}, 2, "lite", nullptr, {}, {}, "neither"},
      {"[1, 8, 16, 32] axis 2, no Transpose beside",
       "uxSoftmaxV13",
       13,
       {1, 8, 16, 32},
       2,
       "lite",
       nullptr,
       {},
       {},
       "neither"},
      {"Softmax [2, 3, 4] after a Reshape", "Softmax", 12, {2, 3, 4}, 2, "lite", "Reshape", {}, {}, "neither"},
      {"Softmax [1, 3, 4, 5] axis 2, no Reshape beside",
       "Softmax",
       12,
       {1, 3, 4, 5},
       2,
       "lite",
       nullptr,
       {},
       {},
       "neither"},
      {"Softmax [1, 3, 4, 5] axis 2 after a Reshape, opset 13: along the axis alone",
       "Softmax",
       13,
       {1, 3, 4, 5},
       2,
       "lite",
       "Reshape",
       {},
       {},
       "must be 1 for the reshaped form"},
  };
  for (const AxisCase& t : table) {
    SCOPED_TRACE(t.name);
    // A row expects a rewrite as soon as it names perms or a reshaped form. Leaving both empty is
    // what marks a decline, so a firing row with neither filled in would be tested as the
    // opposite.
    const bool fires = !t.perms.empty() || !t.reshaped.empty();
    // The check holds `t` by reference, which is sound because the case is built and run within
    // the same turn of the loop.
    const RuleCase c[] = {{.name = t.name,
                           .model = softmax(t.opset, t.x, t.axis, t.op, t.neighbour),
                           .fires = fires,
                           .rows = {"under_test"},
                           .reason = t.reason,
                           .options = on(t.target),
                           .check = [&](const IRGraph& ir) {
                             // In the Reshape form `t.perms` is empty, so this also asserts that
                             // no Transpose was added.
                             EXPECT_EQ(perms(ir), t.perms);
                             const onnx::NodeProto& s = node_of(ir, "s_new");
                             EXPECT_EQ(ir.get_attr_int(s, "axis"), 1);
                             if (!t.reshaped.empty()) {
                               // The first Reshape goes to two dimensions, and there axis 1 covers
                               // just what the softmax has to normalise.
                               EXPECT_EQ(ir.get_const(node_of(ir, "s_pre_reshape").input(1))->to_vector<int64_t>(),
                                         t.reshaped);
                               // The second Reshape has to restore the full shape of x, or later
                               // readers would get the two-dimensional result.
                               EXPECT_EQ(ir.get_const("s_after_reshape_shape")->to_vector<int64_t>(), Ints(t.x));
                             } else {
                               // The last Transpose takes over the old output name, so the graph
                               // output and other readers of "y" need no rewiring.
                               EXPECT_EQ(node_of(ir, "s_after_tp").output(0), "y");
                             }
                           }}};
    // One rule function serves both operators, so it is registered under the op type of the row
    // being tested.
    run_rule_cases(c, alone(t.op.c_str(), rules::_p_convert_softmax_axis_to_1));
  }
}

// ---- the masked-softmax axis moved to 1 --------------------------------------------------------

onnx::ModelProto masked(Shape x, Shape mask, int64_t axis, int64_t mask_value = 1) {
  // The mask may have 1s where it broadcasts against x, but needs the same rank; a test below
  // relies on a mismatch being refused.
  ModelBuilder b(13);
  b.input("x", x).input("m", mask, kBool);
  b.node("uxSoftmaxMask", {"x", "m"}, {"y"}, "sm", {attr("axis", axis), attr("mask_value", mask_value)}).output("y");
  return b.build();
}

TEST(MaskedSoftmaxAxisTo1, Table) {
  struct Row {
    Shape x;
    int64_t axis;
    // `perm` is expected on the data and on the mask alike, `back` on the result.
    Ints perm, back;  // empty: declines
  };
  // Rows at axis 1 or -3 have nothing to move, and the last axis, 3 or -1, is declined too. In the
  // others a unit dimension is brought to the front where there is one to move: [8, 3, 5, 1] with
  // axis 2 becomes [1, 5, 3, 8] under {3, 2, 1, 0}. With no unit dimension, [6, 4, 4, 4] and axis
  // -4 simply swaps the first two into [4, 6, 4, 4].
  const Row table[] = {
      {{1, 3, 5, 6}, 2, {0, 2, 1, 3}, {0, 2, 1, 3}},
      {{8, 3, 5, 1}, 2, {3, 2, 1, 0}, {3, 2, 1, 0}},
      {{8, 3, 5, 6}, -2, {0, 2, 1, 3}, {0, 2, 1, 3}},
      {{6, 1, 4, 4}, 0, {1, 0, 2, 3}, {1, 0, 2, 3}},
      {{6, 4, 4, 4}, -4, {1, 0, 2, 3}, {1, 0, 2, 3}},
      {{4, 8, 1, 16}, 0, {2, 0, 1, 3}, {1, 2, 0, 3}},
      {{1, 3, 5, 6}, 1, {}, {}},
      {{1, 3, 5, 6}, -3, {}, {}},
      {{1, 3, 5, 6}, 3, {}, {}},
      {{1, 3, 5, 6}, -1, {}, {}},
  };
  for (const Row& t : table) {
    const std::string name = "x " + ::testing::PrintToString(t.x) + " axis " + std::to_string(t.axis);
    // The mask is 1 everywhere except along the softmax axis: x [1, 3, 5, 6] with axis 2 gives [1,
    // 1, 5, 1]. A negative axis gets 4 added before the cast, since -2 cast directly to size_t
    // would index far outside the vector.
    Shape mask(4, 1);
    mask[static_cast<size_t>(t.axis < 0 ? t.axis + 4 : t.axis)] =
        t.x[static_cast<size_t>(t.axis < 0 ? t.axis + 4 : t.axis)];
    const RuleCase c[] = {
        {.name = name,
         .model = masked(t.x, mask, t.axis, 0),
         .fires = !t.perm.empty(),
         .rows = {"under_test"},
         .check = [&](const IRGraph& ir) {
           // Data and mask must move by the same perm, or the mask would no longer line up with
           // the axis it masks.
           EXPECT_EQ(perms(ir), (std::vector<Ints>{t.perm, t.perm, t.back}));
           const onnx::NodeProto& s = node_of(ir, "sm_new");
           // The first two perms are equal, so the list above cannot tell a swapped data and mask
           // apart; the input names can.
           EXPECT_EQ(Names(s.input().begin(), s.input().end()), (Names{"sm_pre_tp", "sm_mask_pre_tp"}));
           EXPECT_EQ(ir.get_attr_int(s, "axis"), 1);
           EXPECT_EQ(ir.get_attr_int(s, "mask_value"), 0);
           EXPECT_EQ(node_of(ir, "sm_after_tp").output(0), "y");
         }}};
    run_rule_cases(c, alone("uxSoftmaxMask", rules::_p_convert_uxsoftmaxmask_axis_to_1));
  }
  // A mask of another rank, which the evaluator cannot run, is refused by the graph's inference.
  EXPECT_NE(error_of([] {
              // The graph's constructor is what throws here, before a rule is involved, and the
              // message has to name the node.
              IRGraph bad(masked({1, 3, 5, 6}, {1, 5, 1}, 2));
            }).find("uxSoftmaxMask('sm')"),
            std::string::npos);
  // 3-D data is an error, not a decline.
  IRGraph ir(masked({3, 5, 6}, {1, 5, 1}, 1));
  QuantTab tab;
  // The rule is called directly because the exception itself is the expected result. Node 0 is the
  // masked softmax, the model's only node.
  EXPECT_THROW(rules::_p_convert_uxsoftmaxmask_axis_to_1(ir, {&ir.node().Get(0)}, rule_context(ir, tab)),
               std::exception);
}

// ---- Reshape, masked softmax, Transpose ---------------------------------------------------------

// x [1, 3, 5, 5] -> Reshape -> uxSoftmaxMask(mask) -> Transpose(perm).
struct Fold {
  // By default the two ends cancel: the Reshape turns [1, 3, 5, 5] into [3, 1, 5, 5], and perm {1,
  // 0, 2, 3} turns that back. The mask has length above 1 only on the last axis, so moving the
  // other axes does not affect it.
  Shape x = {1, 3, 5, 5}, to = {3, 1, 5, 5}, mask = {1, 1, 1, 5};
  Ints perm = {1, 0, 2, 3};
  int64_t axis = 3;
  bool mask_unknown = false;  // the graph records no shape for the mask
};

onnx::ModelProto fold(const Fold& c) {
  ModelBuilder b(13);
  // Leaving the shape out keeps the mask as an input, so the row still finds its three nodes and
  // must decline for want of the shape.
  b.input("x", c.x).input("m", c.mask_unknown ? Dims(std::nullopt) : Dims(c.mask), kBool);
  b.init("to", Array::from_vector(Ints(c.to)), false);
  b.node("Reshape", {"x", "to"}, {"r"}, "rs")
      .node("uxSoftmaxMask", {"r", "m"}, {"s"}, "sm", {attr("axis", c.axis), attr("mask_value", int64_t{1})})
      .node("Transpose", {"s"}, {"y"}, "tp", {attr("perm", c.perm)})
      .output("y");
  return b.build();
}

TEST(FuseReshapeMaskedSoftmaxTranspose, Cases) {
  const char* row = "fuse_reshape_uxsoftmaxmask_transpose";
  // A Reshape that only moves a unit dimension is equal to a Transpose, which is what lets it fold
  // into the one behind. One that merges dimensions, such as 3 * 5 = 15, has no such perm. A mask
  // of [1, 1, 5, 5] varies along axis 2 as well as the softmax axis, and the row declines it.
  const RuleCase cases[] = {
      {.name = "the two cancel: the masked softmax alone",
       .model = fold({}),
       .op_counts = {{"uxSoftmaxMask", 1}, {"Transpose", 0}, {"Reshape", 0}},
       .fired = {row},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "uxSoftmaxMask").output(0), "y"); }},
      {.name = "merged into one Transpose [1, 2, 0, 3]",
       .model = fold({.perm = {0, 2, 1, 3}}),
       .op_counts = {{"uxSoftmaxMask", 1}, {"Transpose", 1}, {"Reshape", 0}},
       .fired = {row},
       .check =
           [](const IRGraph& ir) {
             // The Reshape acts as {1, 0, 2, 3}. Picking its entries by the Transpose's {0, 2, 1,
             // 3} gives {1, 2, 0, 3}, which takes [1, 3, 5, 5] to [3, 5, 1, 5], the same shape the
             // two steps gave.
             EXPECT_EQ(perms(ir), (std::vector<Ints>{{1, 2, 0, 3}}));
             // The softmax now runs on x itself, so the shape recorded for "s" has to change from
             // [3, 1, 5, 5] to that of x.
             EXPECT_EQ(ir.get_shape("s"), (DimList{1, 3, 5, 5}));
           }},
      {.name = "axis -1", .model = fold({.axis = -1}), .fires = false, .rows = {row}, .declines = "attr:sm.axis"},
      {.name = "a mask along two axes",
       .model = fold({.mask = {1, 1, 5, 5}}),
       .fires = false,
       .rows = {row},
       .reason = "another axis"},
      {.name = "a unit dimension moved last",
       .model = fold({.to = {3, 5, 5, 1}, .mask = {1, 1, 1, 1}}),
       .fires = false,
       .rows = {row}},
      {.name = "a Reshape that merges",
       .model = fold({.to = {1, 1, 15, 5}}),
       .fires = false,
       .rows = {row},
       .reason = "more than move"},
      {.name = "an identity Reshape",
       .model = fold({.to = {1, 3, 5, 5}}),
       .fires = false,
       .rows = {row},
       .reason = "keeps the shape"},
      {.name = "3-D",
       .model = fold({.x = {3, 5, 5}, .to = {3, 5, 5}, .mask = {1, 1, 5}, .perm = {1, 0, 2}, .axis = 2}),
       .fires = false,
       .rows = {row},
       .declines = "attr:sm.axis"},
      {.name = "3-D data reshaped to 4-D",
       .model = fold({.x = {3, 5, 5}, .to = {3, 1, 5, 5}}),
       .fires = false,
       .rows = {row},
       .declines = "rank"},
  };
  run_rule_cases(cases, rules::active_rules());
  // The three names are the window in chain order, Reshape, masked softmax, Transpose.
  expect_rule_declines(fold({.mask_unknown = true}), active_row("fuse_reshape_uxsoftmaxmask_transpose"),
                       {"rs", "sm", "tp"}, {.reason = "not known"});
}

}  // namespace
}  // namespace vexa
