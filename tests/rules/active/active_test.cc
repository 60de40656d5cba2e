// The activation module: clamps as one Clip, merged Relu and Clip chains, and the module's
// tables.
#include "../../common/rule_runner.h"
#include "../../model_graph/model_builder.h"
#include "../rule_kit.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;
using Ints = std::vector<int64_t>;
using Names = std::vector<std::string>;

RuleGroups active_tables() { return {rules::fuse_active(), rules::cvt_active(), {}}; }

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
  ModelBuilder b(opset);
  b.input("x", xs, elem);
  for (const auto& [name, a] : consts) b.init(name, a, false);
  for (const Node& n : nodes) b.node(n.op, n.in, n.out, n.name, n.attrs);
  b.output(nodes.back().out[0], std::nullopt, elem);
  return b.build();
}

Array f32(float v, Shape s = {1}) { return Array::from_vector(std::vector<float>(1, v)).reshape(std::move(s)); }

// The Clip's bounds as numbers, (lower, upper).
std::pair<double, double> clip_bounds(const IRGraph& ir) {
  const auto& clip = only(ir, "Clip");
  return {ir.get_const(clip.input(1))->to_vector<double>()[0], ir.get_const(clip.input(2))->to_vector<double>()[0]};
}

TEST(ActiveTables, RowsInTryingOrder) {
  Names keys;
  for (const auto& r : rules::fuse_active()) {
    check_rule_row(r);
    keys.push_back(r.key);
    EXPECT_TRUE(r.q_equal && r.n_pre_nodes.empty() && !r.limit && r.excl_npu.empty()) << r.key;
  }
  EXPECT_EQ(keys, (Names{"fuse_relu_into_clip", "fuse_two_relu", "fuse_greater_where_to_clip",
                         "fuse_less_where_to_clip", "fuse_two_clip", "replace_min_relu_by_clip",
                         "replace_relu_min_by_clip", "replace_max_min_by_clip", "replace_min_max_by_clip"}));
}

TEST(ActiveRules, MinMaxAndReluAsClip) {
  const auto expect_clip = [](double lo, double hi, std::string name) {
    return [=](const IRGraph& ir) {
      EXPECT_EQ(clip_bounds(ir), std::make_pair(lo, hi));
      EXPECT_EQ(only(ir, "Clip").name(), name);
      EXPECT_EQ(only(ir, "Clip").input(0), "x");
    };
  };
  const Array i64 = Array::from_vector(std::vector<int64_t>{0});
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
       .fires = false},
      {.name = "crossing bounds",
       .model = chain({{"hi", f32(0.1f)}, {"lo", f32(0.5f)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}),
       .fires = false},
      {.name = "a negative lower bound",
       .model = chain({{"hi", f32(0.5f)}, {"lo", f32(-0.1f)}},
                      {{"Max", {"x", "lo"}, {"m"}, "max"}, {"Min", {"m", "hi"}, {"y"}, "min"}}),
       .fires = false},
      {.name = "a bound of two elements",
       .model = chain({{"hi", Array::from_vector(std::vector<float>{0.5f, 0.6f}).reshape({2, 1, 1})}, {"lo", f32(0)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}),
       .fires = false},
      {.name = "the Max's constant first",
       .model = chain({{"hi", f32(0.5f)}, {"lo", f32(0)}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"lo", "m"}, {"y"}, "max"}}),
       .fires = false},
      {.name = "a Min of two computed inputs",
       .model = chain({}, {{"Relu", {"x"}, {"r"}, "relu"}, {"Min", {"r", "x"}, {"y"}, "min"}}),
       .fires = false},
      {.name = "a bound of higher rank than the data",
       .model = chain({{"hi", f32(0.5f, {1, 1, 1, 1})}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Relu", {"m"}, {"y"}, "relu"}}),
       .fires = false},
      {.name = "int64 data: int64 bounds",
       .model = chain({{"hi", Array::from_vector(std::vector<int64_t>{2})}, {"lo", i64}},
                      {{"Min", {"x", "hi"}, {"m"}, "min"}, {"Max", {"m", "lo"}, {"y"}, "max"}}, {2, 3}, kI64),
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Clip").input(2))->dtype(), DType::int64); }},
  };
  run_rule_cases(cases, active_tables());
}

TEST(ActiveRules, ReluAndClipMerging) {
  const Node relu{"Relu", {"c"}, {"y"}, "relu"};
  const auto bounds = [](double lo, double hi) {
    return [=](const IRGraph& ir) { EXPECT_EQ(clip_bounds(ir), std::make_pair(lo, hi)); };
  };
  const RuleCase cases[] = {
      {.name = "Clip(-1, 0.5) then Relu: the lower bound 0 under its name",
       .model = chain({{"lo", f32(-1, {})}, {"hi", f32(0.5f, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .op_counts = {{"Clip", 1}, {"Relu", 0}},
       .fired = {"fuse_relu_into_clip"},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(only(ir, "Clip").name(), "clip");
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "lo", "hi"}));
             EXPECT_EQ(only(ir, "Clip").output(0), "y");
             EXPECT_EQ(clip_bounds(ir), std::make_pair(0.0, 0.5));
           }},
      {.name = "Clip(0.2, 0.5) then Relu: bounds unchanged",
       .model =
           chain({{"lo", f32(0.2f, {})}, {"hi", f32(0.5f, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .check = bounds(0.2f, 0.5f)},
      {.name = "Clip(-1, 0) then Relu",
       .model = chain({{"lo", f32(-1, {})}, {"hi", f32(0, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .check = bounds(0, 0)},
      {.name = "Clip(-3, -1) then Relu: refused",
       .model = chain({{"lo", f32(-3, {})}, {"hi", f32(-1, {})}}, {{"Clip", {"x", "lo", "hi"}, {"c"}, "clip"}, relu}),
       .fires = false},
      {.name = "Clip without an upper bound",
       .model = chain({{"lo", f32(-1, {})}}, {{"Clip", {"x", "lo"}, {"c"}, "clip"}, relu}),
       .op_counts = {{"Relu", 0}}},
      {.name = "a computed lower bound: a new constant",
       .model = chain({{"hi", f32(0.5f, {})}},
                      {{"ReduceMin", {"x"}, {"lo"}, "rmin", {test_common::attr("keepdims", int64_t{0})}},
                       {"Clip", {"x", "lo", "hi"}, {"c"}, "clip"},
                       relu}),
       .check =
           [](const IRGraph& ir) {
             EXPECT_NE(only(ir, "Clip").input(1), "lo");
             EXPECT_EQ(clip_bounds(ir), std::make_pair(0.0, 0.5));
           }},
      {.name = "a lower bound read by another Clip: a new constant",
       .model =
           [] {
             ModelBuilder b;
             b.input("x", Ints{2, 3}).init("lo", f32(-1, {}), false).init("hi", f32(0.5f, {}), false);
             b.node("Clip", {"x", "lo", "hi"}, {"c"}, "clip").node("Relu", {"c"}, {"y"}, "relu");
             b.node("Clip", {"x", "lo", "hi"}, {"z"}, "other").output("y").output("z");
             return b.build();
           }(),
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("lo")->to_vector<double>()[0], -1); }},
      {.name = "two Relus, the last a graph output",
       .model = chain({}, {{"Relu", {"x"}, {"r"}, "r0"}, {"Relu", {"r"}, {"y"}, "r1"}}),
       .op_counts = {{"Relu", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Relu").name(), "r0"); }},
      {.name = "Clip(0, 0.6) then Clip(0.1, 0.8)",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"c", f32(0.1f, {})}, {"d", f32(0.8f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .fired = {"fuse_two_clip"},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(only(ir, "Clip").name(), "c1");
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "c", "b"}));
           }},
      {.name = "equal bounds: the second Clip's",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"c", f32(0, {})}, {"d", f32(0.6f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(inputs_of(only(ir, "Clip")), (Names{"x", "c", "d"}));
           }},
      {.name = "ranges that do not overlap",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.2f, {})}, {"c", f32(0.5f, {})}, {"d", f32(0.8f, {})}},
                      {{"Clip", {"x", "a", "b"}, {"m"}, "c0"}, {"Clip", {"m", "c", "d"}, {"y"}, "c1"}}),
       .fires = false},
      {.name = "the first Clip feeds a bound of the second",
       .model = chain({{"a", f32(0, {})}, {"b", f32(0.6f, {})}, {"d", f32(0.8f, {})}},
                      {{"ReduceMax", {"x"}, {"s"}, "rmax", {test_common::attr("keepdims", int64_t{0})}},
                       {"Clip", {"s", "a", "b"}, {"m"}, "c0"},
                       {"Clip", {"x", "m", "d"}, {"y"}, "c1"}}),
       .fires = false},
  };
  run_rule_cases(cases, active_tables());
}

TEST(ActiveRules, ComparisonAndWhereAsClip) {
  const auto where = [](const std::string& cmp, Array c1, Array c2, Names where_in = {"g", "c2", "x"},
                        Names cmp_in = {"x", "c1"}) {
    return chain({{"c1", std::move(c1)}, {"c2", std::move(c2)}},
                 {{cmp, cmp_in, {"g"}, "cmp"}, {"Where", where_in, {"y"}, "where"}});
  };
  const RuleCase cases[] = {
      {.name = "Greater, two constants of one value",
       .model = where("Greater", f32(0.5f), f32(0.5f, {})),
       .op_counts = {{"Clip", 1}, {"Where", 0}, {"Greater", 0}},
       .fired = {"fuse_greater_where_to_clip"},
       .check =
           [](const IRGraph& ir) {
             const auto& clip = only(ir, "Clip");
             EXPECT_EQ(clip.name(), "cmp_2clip");
             EXPECT_EQ(clip.input(2), "c1");
             EXPECT_EQ(ir.get_const(clip.input(1))->to_vector<double>(), std::vector<double>{-65536});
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
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Clip").input(2))->dtype(), DType::int64); }},
      {.name = "other selected value", .model = where("Greater", f32(0.5f), f32(0.4f)), .fires = false},
      {.name = "branches swapped", .model = where("Greater", f32(0.5f), f32(0.5f), {"g", "x", "c2"}), .fires = false},
      {.name = "constant compared first",
       .model = where("Greater", f32(0.5f), f32(0.5f), {"g", "c2", "x"}, {"c1", "x"}),
       .fires = false},
      {.name = "a constant of two elements",
       .model = where("Greater", Array::from_vector(std::vector<float>{0.5f, 0.5f}).reshape({2, 1, 1}), f32(0.5f)),
       .fires = false},
  };
  run_rule_cases(cases, active_tables());

  // Reached by a direct call only.
  IRGraph ir(where("GreaterOrEqual", f32(0.5f), f32(0.5f)));
  QuantTab tab;
  ASSERT_TRUE(test_common::apply_rule(ir, rules::_p_fuse_logic_where_to_clip, {"cmp", "where"}, tab));
  EXPECT_EQ(clip_bounds(ir), std::make_pair(-65536.0, 0.5));
}

}  // namespace
}  // namespace vexa
