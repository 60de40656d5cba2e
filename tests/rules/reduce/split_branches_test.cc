// Operators on Split branches: constant arithmetic between a Split and a Concat and one
// element-wise op over the paired pieces of two equal Splits become one op on the whole.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

onnx::AttributeProto axis(int64_t a) { return attr("axis", a); }

// One branch of the Split: straight (empty op) or op(piece, c) / op(c, piece).
struct Arm {
  std::string op;
  float c = 0;
  bool c_first = false;
  int at = -1;  // Concat position; -1: in Split order
  // The constant is built from the single value `c`, so every dimension here has to be 1. The rank
  // is free, and a rank above that of the piece widens the branch's result by broadcasting.
  Shape c_shape = {1};
};
// Describes one Split, arms, Concat model for between(). By default x is cut on axis 1 into two
// pieces [1, 2, 2, 2], so a case names its arms and whatever differs. The cases use designated
// initializers, which C++ accepts in declaration order alone, so moving a field here breaks them.
struct Between {
  Shape x = {1, 4, 2, 2};
  // The lengths have to add up to the extent of x on `axis` (2 + 2 = 4 by default). Their count is
  // the number of Split outputs.
  Ints sizes = {2, 2};
  int64_t axis = 1;
  // Arm i works on Split output i, so there can be no more arms than sizes.
  std::vector<Arm> arms;
  Elem elem = kF;
  int64_t opset = 13;
  bool extra_input = false;  // the Concat takes x's copy too
  std::string side_read;     // a tensor that a Neg reads too
};
// Names follow the index: piece s0, constant k0, result m0 and node op0 for the first arm, with
// "S" and "C" for the Split and the Concat. The expected inputs and reason texts in the tests
// quote these names, so renaming one here means changing them there.
onnx::ModelProto between(const Between& t) {
  ModelBuilder b(t.opset);
  b.input("x", t.x, t.elem);
  Names outs;
  for (size_t i = 0; i < t.sizes.size(); ++i) outs.push_back("s" + std::to_string(i));
  // ONNX takes the Split lengths as a second input from opset 13 on and as the attribute `split`
  // before that, so the opset decides which form the model gets.
  if (t.opset >= 13)
    b.init("len", int64s(t.sizes), false).node("Split", {"x", "len"}, outs, "S", {axis(t.axis)});
  else
    b.node("Split", {"x"}, outs, "S", {axis(t.axis), attr("split", t.sizes)});
  // The slots are filled by position and not appended, so the arms together have to name each slot
  // once. Positions 1, 2, 0 for arms 0, 1, 2 give the Concat the inputs m0 and m1 in slots 1 and 2
  // and the third piece in slot 0.
  Names cat(t.arms.size());
  for (size_t i = 0; i < t.arms.size(); ++i) {
    const Arm& a = t.arms[i];
    std::string o = outs[i];
    if (!a.op.empty()) {
      const std::string k = "k" + std::to_string(i);
      // The constant must have the element type of x, since ONNX arithmetic does not mix types.
      // Two types are served: kF gives float32 and anything else gives float16.
      b.init(k, floats({a.c}, a.c_shape).astype(t.elem.code == kF ? DType::float32 : DType::float16), false);
      b.node(a.op, a.c_first ? Names{k, o} : Names{o, k}, {"m" + std::to_string(i)}, "op" + std::to_string(i));
      o = "m" + std::to_string(i);
    }
    cat[static_cast<size_t>(a.at < 0 ? static_cast<int>(i) : a.at)] = o;
  }
  // Appended after the sized slots, so the Concat has one input more than there are arms: 3 inputs
  // for 2 pieces. The Identity gives that input a name of its own.
  if (t.extra_input) b.node("Identity", {"x"}, {"xc"}), cat.push_back("xc");
  b.node("Concat", cat, {"y"}, "C", {axis(t.axis)}).output("y", std::nullopt, t.elem);
  // The Neg becomes a second reader of the named tensor, and its output is a graph output, so the
  // tensor is still needed whatever happens to the Concat.
  if (!t.side_read.empty()) b.node("Neg", {t.side_read}, {"side"}, "side").output("side", std::nullopt, t.elem);
  return b.build();
}

// Makes a check for the constant of the merged node. It reads input 1, which also pins the operand
// order: x comes first even if an arm had its constant first. The arguments are captured by value
// because the check runs after this function has returned.
std::function<void(const IRGraph&)> joined(const std::string& op, std::vector<double> values, Shape shape) {
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& n = only(ir, op);
    const std::optional<Array> c = ir.get_const(n.input(1));
    // On failure this leaves the lambda, so the empty optional is not dereferenced below.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->shape(), shape);
    // Exact comparison holds because the values used (0, 0.5, 1, 2, 3, 5) have exact float
    // representations.
    EXPECT_EQ(c->to_vector<double>(), values);
  };
}

// One constant replaces the arms: each arm's value is repeated over the length of its piece, and a
// straight piece gets the neutral value, 0 for Add and Sub, 1 for Mul and Div. Lengths [1, 3] with
// Add 5 on the first piece give 5, 0, 0, 0.
TEST(SplitBranches, ArithmeticBetweenSplitAndConcat) {
  const std::vector<std::string> row = {"merge_inner_math_op_between_split_concat"};
  // Same rank as x with extent 4 on the Split axis and 1 elsewhere, so the joined constant differs
  // along that axis and broadcasts over the others.
  const Shape v = {1, 4, 1, 1};
  const RuleCase cases[] = {
      {.name = "Add 3 on the second piece",
       .model = between({.arms = {{}, {"Add", 3}}}),
       .rows = row,
       .op_counts = {{"Add", 1}, {"Split", 0}, {"Concat", 0}},
       .check = joined("Add", {0, 0, 3, 3}, v)},
      {.name = "Mul 0.5",
       .model = between({.arms = {{}, {"Mul", 0.5}}}),
       .rows = row,
       .check = joined("Mul", {1, 1, 0.5, 0.5}, v)},
      {.name = "Div 2",
       .model = between({.arms = {{}, {"Div", 2}}}),
       .rows = row,
       .check = joined("Div", {1, 1, 2, 2}, v)},
      {.name = "Sub 1 and Sub 2",
       .model = between({.arms = {{"Sub", 1}, {"Sub", 2}}}),
       .rows = row,
       .check = joined("Sub", {1, 1, 2, 2}, v)},
      {.name = "the constant first in an Add",
       .model = between({.arms = {{"Add", 3, true}, {}}}),
       .rows = row,
       .check = joined("Add", {3, 3, 0, 0}, v)},
      {.name = "lengths [1, 3]",
       .model = between({.sizes = {1, 3}, .arms = {{"Add", 5}, {}}}),
       .rows = row,
       .check = joined("Add", {5, 0, 0, 0}, v)},
      {.name = "axis -3 of a 3-D input",
       .model = between({.x = {4, 2, 2}, .axis = -3, .arms = {{"Add", 1}, {}}}),
       .rows = row,
       .check = joined("Add", {1, 1, 0, 0}, {4, 1, 1})},
      {.name = "float16: the joined constant too",
       .model = between({.arms = {{}, {"Mul", 0.5}}, .elem = DType::float16}),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only(ir, "Mul").input(1))->dtype(), DType::float16); }},
      {.name = "pieces in another order: a copy of the Split and a new Concat",
       .model = between({.sizes = {1, 1, 2}, .arms = {{"Add", 1, false, 1}, {"Add", 2, false, 2}, {"", 0, false, 0}}}),
       .rows = row,
       .op_counts = {{"Add", 1}, {"Split", 1}, {"Concat", 1}},
       .passes = row,  // the Split-Concat shuffle would become a Gather next
       .check =
           [](const IRGraph& ir) {
             // The arms had asked for slots 1, 2 and 0, so the Concat read s2, m0, m1. With the
             // Adds gone it reads the pieces themselves in that same order.
             EXPECT_EQ(inputs_of(only(ir, "Concat")), (Names{"s2", "s0", "s1"}));
             // The merged Add now runs on the whole x, ahead of the Split. Its constant is
             // therefore laid out in Split order, not in Concat order.
             EXPECT_EQ(only(ir, "Split").input(0), only(ir, "Add").output(0));
           }},
      // Must not fire.
      {.name = "every branch straight",
       .model = between({.arms = {{}, {}}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "Add and Sub",
       .model = between({.arms = {{"Add", 1}, {"Sub", 1}}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "constant minus the piece",
       .model = between({.arms = {{}, {"Sub", 3, true}}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "constant over the piece",
       .model = between({.arms = {{"Div", 3, true}, {}}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a Concat input that is no branch",
       .model = between({.arms = {{}, {"Add", 3}}, .extra_input = true}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "lengths as the attribute (opset 12)",
       .model = between({.arms = {{}, {"Add", 3}}, .opset = 12}),
       .fires = false,
       .rows = row,
       .passes = row},
      // One value of rank 4 on pieces of rank 3 [1, 2, 2]: each Add gives [1, 1, 2, 2], the
      // Concat [1, 2, 2, 2], which one Add on x [1, 4, 2] does not give.
      {.name = "a constant [1, 1, 1, 1] on pieces of rank 3",
       .model = between(
           {.x = {1, 4, 2},
            .arms = {{.op = "Add", .c = 1, .c_shape = {1, 1, 1, 1}}, {.op = "Add", .c = 3, .c_shape = {1, 1, 1, 1}}}}),
       .fires = false,
       .rows = row,
       .reason = "widens the piece",
       .passes = row},
      {.name = "a constant [1, 1, 1, 1] on pieces of rank 4",
       .model = between({.arms = {{}, {.op = "Add", .c = 3, .c_shape = {1, 1, 1, 1}}}}),
       .rows = row,
       .check = joined("Add", {0, 0, 3, 3}, v)},
      {.name = "a constant [1, 1] on pieces of rank 3",
       .model = between({.x = {1, 4, 2}, .arms = {{}, {.op = "Mul", .c = 2, .c_shape = {1, 1}}}}),
       .rows = row,
       .check = joined("Mul", {1, 1, 2, 2}, {1, 4, 1})},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The exits of the rule each name the tensor or node that stops it.
TEST(SplitBranches, ArithmeticBetweenSplitAndConcatSaysWhyNot) {
  const std::vector<std::string> row = {"merge_inner_math_op_between_split_concat"};
  // Builds a case that must not fire and whose refusal has to carry `reason`, so a model that is
  // refused on other grounds fails the test.
  const auto stays = [&](const char* name, const Between& t, const char* reason) {
    return RuleCase{.name = name, .model = between(t), .fires = false, .rows = row, .reason = reason, .passes = row};
  };
  // The count in the first reason comes from the model: s1 is read by the Concat and by the added
  // Neg.
  const RuleCase cases[] = {
      stays("a straight piece read elsewhere too", {.arms = {{"Add", 3}, {}}, .side_read = "s1"},
            "the piece 's1' is read by 2 nodes"),
      stays("a branch's result read elsewhere too", {.arms = {{}, {"Add", 3}}, .side_read = "m1"},
            "the output of 'op1' is not read by one node alone"),
      stays("lengths as the attribute (opset 12)", {.arms = {{}, {"Add", 3}}, .opset = 12}, "'S' takes no sizes input"),
      stays("constant minus the piece", {.arms = {{}, {"Sub", 3, true}}}, "and c - x is no x - c"),
      stays("a Concat input that is no branch", {.arms = {{}, {"Add", 3}}, .extra_input = true},
            "'C' takes 3 inputs for 2 pieces"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// a, b of `shape` -> Splits "S1", "S2" on `axes` into `sizes` -> pieces combined by `ops`
// ("Sub" with "b" first when named "Sub~", pieces crossed when `cross`) -> z0, z1, ...
struct Pairs {
  Shape a = {1, 8, 8}, b = {1, 8, 8};
  // Each list has to add up to the extent its Split cuts and to have as many entries as `ops`,
  // because the outputs are counted from `ops`.
  Ints sizes1 = {4, 4}, sizes2 = {4, 4};
  std::pair<int64_t, int64_t> axes = {1, 1};
  std::vector<std::string> ops = {"Add", "Add"};
  bool cross = false, one_tensor = false, side_reader = false;
};
// Piece i of "a" meets piece i of "b" in node "N" + i, whose result is a graph output. The z names
// therefore have to survive a rewrite, and a fused node needs a Split behind it to supply them.
onnx::ModelProto pairs(const Pairs& t) {
  ModelBuilder b(13);
  b.input("a", t.a);
  if (!t.one_tensor) b.input("b", t.b);
  const size_t n = t.ops.size();
  Names o1, o2;
  for (size_t i = 0; i < n; ++i) o1.push_back("a" + std::to_string(i)), o2.push_back("b" + std::to_string(i));
  b.init("l1", int64s(t.sizes1), false).init("l2", int64s(t.sizes2), false);
  b.node("Split", {"a", "l1"}, o1, "S1", {axis(t.axes.first)});
  b.node("Split", {t.one_tensor ? "a" : "b", "l2"}, o2, "S2", {axis(t.axes.second)});
  for (size_t i = 0; i < n; ++i) {
    std::string op = t.ops[i];
    // A trailing '~' is a marker, not part of the operator name: "Sub~" becomes a Sub of the piece
    // of b minus the piece of a.
    const bool swap = op.back() == '~';
    if (swap) op.pop_back();
    // Crossing counts the pieces of b from the end: with two ops, a0 meets b1 and a1 meets b0.
    const std::string p = o1[i], q = o2[t.cross ? n - 1 - i : i];
    b.node(op, swap ? Names{q, p} : Names{p, q}, {"z" + std::to_string(i)}, "N" + std::to_string(i));
    b.output("z" + std::to_string(i));
  }
  // Reads b1 besides its paired node, so this needs at least two pieces.
  if (t.side_reader) b.node("Neg", {"b1"}, {"nb"}, "side").output("nb");
  return b.build();
}

TEST(SplitBranches, PairedPiecesOfTwoSplits) {
  const std::vector<std::string> row = {"fuse_split_split_elements_op"};
  // Checks the shape of the result: the op takes both whole tensors under the name of the first
  // node, and one Split, named after the first one, cuts its output.
  const auto whole = [](const std::string& op, Names in) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& n = only(ir, op);
      EXPECT_EQ(n.name(), "N0");
      EXPECT_EQ(inputs_of(n), in);
      const onnx::NodeProto& s = only(ir, "Split");
      EXPECT_EQ(s.name(), "S1");
      EXPECT_EQ(s.input(0), n.output(0));
    };
  };
  // Commutative ops may take their pieces in either order, while Subs have to agree on one. In the
  // case with other axes, [1, 2, 2] gives pieces [1, 1, 2] and [1, 2, 1], and each Add broadcasts
  // them to [1, 2, 2]. One Add on the whole tensors followed by a Split would give smaller
  // results.
  const RuleCase cases[] = {
      {.name = "two Adds",
       .model = pairs({}),
       .rows = row,
       .op_counts = {{"Add", 1}, {"Split", 1}},
       .check = whole("Add", {"a", "b"})},
      {.name = "the second Add the other way round",
       .model = pairs({.ops = {"Add", "Add~"}}),
       .rows = row,
       .op_counts = {{"Add", 1}, {"Split", 1}},
       .check = whole("Add", {"a", "b"})},
      {.name = "three pieces",
       .model = pairs({.sizes1 = {2, 2, 4}, .sizes2 = {2, 2, 4}, .ops = {"Mul", "Mul", "Mul"}}),
       .rows = row,
       .op_counts = {{"Mul", 1}, {"Split", 1}}},
      {.name = "b - a on both",
       .model = pairs({.ops = {"Sub~", "Sub~"}}),
       .rows = row,
       .op_counts = {{"Sub", 1}, {"Split", 1}},
       .check = whole("Sub", {"b", "a"})},
      {.name = "two Splits of one tensor",
       .model = pairs({.one_tensor = true}),
       .rows = row,
       .op_counts = {{"Add", 1}, {"Split", 1}},
       .check = whole("Add", {"a", "a"})},
      // Must not fire.
      {.name = "Subs in both orders",
       .model = pairs({.ops = {"Sub", "Sub~"}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "an Add and a Mul", .model = pairs({.ops = {"Add", "Mul"}}), .fires = false, .rows = row, .passes = row},
      {.name = "crossed pieces", .model = pairs({.cross = true}), .fires = false, .rows = row, .passes = row},
      {.name = "a piece read elsewhere",
       .model = pairs({.side_reader = true}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "other axes (the pieces broadcast)",
       .model = pairs({.a = {1, 2, 2}, .b = {1, 2, 2}, .sizes1 = {1, 1}, .sizes2 = {1, 1}, .axes = {1, 2}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "b broadcast", .model = pairs({.b = {1, 8, 1}}), .fires = false, .rows = row, .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Exits that once shared a text: which pieces, shapes, cuts or operand order stop the rule.
TEST(SplitBranches, PairedPiecesSayWhyNot) {
  const std::vector<std::string> row = {"fuse_split_split_elements_op"};
  const auto stays = [&](const char* name, const Pairs& t, const char* reason) {
    return RuleCase{.name = name, .model = pairs(t), .fires = false, .rows = row, .reason = reason, .passes = row};
  };
  // The lengths [1, 7] and [7, 1] still make a valid model, since an extent of 1 broadcasts
  // against 7, so it is the rule that has to compare the cuts.
  const RuleCase cases[] = {
      stays("b broadcast", {.b = {1, 8, 1}}, "the Splits cut 'a' of [1, 8, 8] and 'b' of [1, 8, 1]"),
      stays("other axes", {.a = {1, 2, 2}, .b = {1, 2, 2}, .sizes1 = {1, 1}, .sizes2 = {1, 1}, .axes = {1, 2}},
            "'S1' cuts [1, 1] on axis 1 and 'S2' [1, 1] on axis 2"),
      stays("other lengths", {.sizes1 = {1, 7}, .sizes2 = {7, 1}}, "'S1' cuts [1, 7] on axis 1 and 'S2' [7, 1]"),
      stays("crossed pieces", {.cross = true}, "the pieces 'a0' and 'b0' are not combined by one node alone"),
      stays("Subs in both orders", {.ops = {"Sub", "Sub~"}},
            "'N1' takes its operands in the other order than 'N0', and a Sub is not commutative"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa
