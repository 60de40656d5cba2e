// Layout changes taken out of the way of a Split: a gate between Transposes, a unit-slice
// Split after a Reshape, and a Transpose-Reshape-Split chain.
#include "reduce_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

const std::string kGate = "reduce_transpose_op_around_split_sub_graph";
const std::string kRs = "relocate_rs_split_axis", kTpRs = "relocate_tp_rs_split_axis";

onnx::AttributeProto perm(Ints p) { return attr("perm", p); }
onnx::AttributeProto axis(int64_t a) { return attr("axis", a); }

struct Gate {
  bool mul_first = false;         // the Split's first output feeds the Mul, the second the Sigmoid
  bool const_operand = false;     // Mul(piece, constant) instead of the gate
  bool relu_after = false;        // the exit feeds a Relu besides the Transpose
  bool second_tp_output = false;  // a second bypassed Transpose writes a graph output
  bool no_tp_after = false;
};
// x -> Transpose(NHWC) -> Split(axis 3) -> Sigmoid, Mul -> Transpose(NCHW) -> y.
onnx::ModelProto gate(const Gate& o) {
  ModelBuilder b(13);
  b.input("x", Shape{1, 8, 6, 5}).init("sz", int64s({4, 4}), false);
  b.node("Transpose", {"x"}, {"a"}, "Ta", {perm({0, 2, 3, 1})});
  if (o.const_operand) {
    // One piece: Sigmoid, then a Mul by a constant.
    b.init("one", int64s({8}), false).init("k", random_array({1, 6, 5, 8}, 2), false);
    b.node("Split", {"a", "one"}, {"s0"}, "S", {axis(3)});
    b.node("Sigmoid", {"s0"}, {"g"}, "Sg").node("Mul", {"g", "k"}, {"m"}, "M");
  } else {
    b.node("Split", {"a", "sz"}, {"s0", "s1"}, "S", {axis(3)});
  }
  if (o.const_operand) {
  } else if (o.mul_first) {
    // Listed after the Sigmoid, met first from the Split.
    b.node("Sigmoid", {"s1"}, {"g"}, "Sg").node("Mul", {"s0", "g"}, {"m"}, "M");
  } else {
    b.node("Sigmoid", {"s0"}, {"g"}, "Sg").node("Mul", {"s1", "g"}, {"m"}, "M");
  }
  if (o.no_tp_after) {
    b.node("Relu", {"m"}, {"y"}, "R").output("y");
    return b.build();
  }
  b.node("Transpose", {"m"}, {"y"}, "Ty", {perm({0, 3, 1, 2})}).output("y");
  if (o.relu_after) b.node("Relu", {"m"}, {"r"}, "R").output("r");
  if (o.second_tp_output) {
    b.node("Relu", {"y"}, {"z"}, "Rz").output("z");
    b.node("Transpose", {"m"}, {"y2"}, "Ty2", {perm({0, 3, 1, 2})}).output("y2");
  }
  return b.build();
}

// x -> Reshape(shape) -> Split(axis, unit slices) -> y0, y1, ...
onnx::ModelProto rs_split(Shape x, Ints shape, int64_t ax, Ints sizes, bool sizes_input = true) {
  ModelBuilder b(13);
  b.input("x", x).init("shape", int64s(shape), false);
  b.node("Reshape", {"x", "shape"}, {"r"}, "R");
  Names outs;
  for (size_t i = 0; i < sizes.size(); ++i) outs.push_back("y" + std::to_string(i));
  if (sizes_input) {
    b.init("sz", int64s(sizes), false).node("Split", {"r", "sz"}, outs, "S", {axis(ax)});
  } else {
    b.node("Split", {"r"}, outs, "S", {axis(ax)});
  }
  for (const std::string& o : outs) b.output(o);
  return b.build();
}

onnx::ModelProto tp_rs_split(Shape x, Ints p, Ints shape, int64_t ax, Ints sizes) {
  ModelBuilder b(13);
  b.input("x", x).init("shape", int64s(shape), false).init("sz", int64s(sizes), false);
  b.node("Transpose", {"x"}, {"t"}, "T", {perm(std::move(p))});
  b.node("Reshape", {"t", "shape"}, {"r"}, "R");
  Names outs;
  for (size_t i = 0; i < sizes.size(); ++i) outs.push_back("y" + std::to_string(i));
  b.node("Split", {"r", "sz"}, outs, "S", {axis(ax)});
  for (const std::string& o : outs) b.output(o);
  return b.build();
}

TEST(SplitSinking, GateBetweenTransposes) {
  const auto axis_is = [](int64_t want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(rules::int_attr(ir, only(ir, "Split"), "axis"), want); };
  };
  const RuleCase cases[] = {
      row_fires("Sigmoid first", kGate, gate({}), {{"Transpose", 0}, {"Split", 1}}, axis_is(1)),
      row_fires("Mul first", kGate, gate({.mul_first = true}), {{"Transpose", 0}, {"Split", 1}}, axis_is(1)),
      row_fires("a reader beside the Transpose keeps the old layout", kGate, gate({.relu_after = true}),
                {{"Transpose", 1}}),
      row_declines("a constant operand in the gate", kGate, gate({.const_operand = true}), "from outside the gate"),
      row_declines("one Transpose against one other reader", kGate, gate({.no_tp_after = true}), "outnumber"),
      row_declines("a later bypassed Transpose writes a graph output", kGate, gate({.second_tp_output = true}),
                   "after another one at"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// x -> Transpose `in_perm` (also a graph output when `in_output`) -> Split(axis 3, halves of
// 4) -> Sigmoid, Mul -> Transpose `out_perm` -> Relu -> y.
onnx::ModelProto gate_between(Shape x, Ints in_perm, Ints out_perm, bool in_output) {
  ModelBuilder b(13);
  b.input("x", std::move(x)).init("sz", int64s({2, 2}), false);
  b.node("Transpose", {"x"}, {"a"}, "Ta", {perm(std::move(in_perm))});
  if (in_output) b.output("a");
  b.node("Split", {"a", "sz"}, {"s0", "s1"}, "S", {axis(3)});
  b.node("Sigmoid", {"s1"}, {"g"}, "Sg").node("Mul", {"s0", "g"}, {"m"}, "M");
  b.node("Transpose", {"m"}, {"t"}, "Ty", {perm(std::move(out_perm))});
  return b.node("Relu", {"t"}, {"y"}, "Ry").output("y").build();
}

TEST(SplitSinking, GateLeavesFewerTransposes) {
  const RuleCase cases[] = {
      // Each Transpose votes alone; the one before stays for its graph output, so the gate
      // would add one after it, which the backward mesh rule takes away again.
      row_declines("the Transpose before stays for its graph output", kGate,
                   gate_between({1, 1, 4, 4}, {1, 0, 2, 3}, {0, 2, 1, 3}, true), "removes 0 Transposes and adds 0"),
      {.name = "the tables reach a fixed point on it",
       .model = gate_between({1, 1, 4, 4}, {1, 0, 2, 3}, {0, 2, 1, 3}, true),
       .fires = false,
       .rows = {kGate},
       .reason = "would not become fewer"},
      // The one before goes; the one added after fuses with the other Transpose there.
      row_fires("one Transpose goes, the one added meets the other", kGate,
                gate_between({1, 4, 3, 5}, {0, 2, 3, 1}, {0, 2, 1, 3}, false), {{"Transpose", 2}}),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(SplitSinking, ReshapeSplitAxis) {
  const RuleCase cases[] = {
      row_fires("unit slices move to a bypass axis, with a Gather", kRs,
                rs_split({1, 1, 6, 1}, {1, 2, 1, 3}, 3, {1, 1, 1}), {{"Gather", 1}, {"Split", 1}, {"Reshape", 1}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(rules::int_attr(ir, only(ir, "Split"), "axis"), 1);
                  EXPECT_EQ(rules::int_attr(ir, only(ir, "Gather"), "axis"), 1);
                }),
      row_fires("a negative axis counts from the back", kRs, rs_split({1, 1, 6, 1}, {1, 2, 1, 3}, -1, {1, 1, 1}),
                {{"Gather", 1}}),
      row_declines("a bypass Reshape already", kRs, rs_split({1, 3, 1, 4}, {1, 3, 4, 1}, 1, {1, 1, 1}), "bypass"),
      row_declines("slices of extent 2", kRs, rs_split({1, 1, 4, 2}, {1, 2, 1, 4}, 3, {2, 2}), "extent 1"),
      row_declines("no sizes input", kRs, rs_split({1, 1, 6, 1}, {1, 2, 1, 3}, 3, {1, 1, 1}, false),
                   "no constant sizes"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(SplitSinking, TransposeReshapeSplitAxis) {
  const RuleCase cases[] = {
      row_fires("the worked chain", kTpRs, tp_rs_split({2, 3, 4}, {0, 2, 1}, {8, 3}, 0, {4, 4}),
                {{"Transpose", 1}, {"Reshape", 1}, {"Split", 1}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(ir.get_attr_ints(only(ir, "Transpose"), "perm"), (Ints{1, 0}));
                  EXPECT_EQ(rules::int_attr(ir, only(ir, "Split"), "axis"), 1);
                }),
      row_declines("unequal sizes would cut other pieces", kTpRs, tp_rs_split({3, 2, 2}, {0, 2, 1}, {6, 2}, 0, {2, 4}),
                   "not equal"),
      row_declines("the split dimensions end the input", kTpRs,
                   tp_rs_split({2, 3, 4}, {2, 0, 1}, {8, 3}, 0, {2, 2, 2, 2}), "follows"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa
