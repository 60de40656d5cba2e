// Element-wise constants around uxMatMul: a Mul or Add behind it into C, a multiplicative C
// into the constant operand, a Mul in front into the other operand or C, and the three in
// sequence.
#include "../../common/error_of.h"
#include "matmul_fixture.h"

namespace vexa {
namespace {

using namespace test;

// uxMatMul(a, b[, c]) named "ux" writing "p", then op(p, d) (or op(d, p)) writing "y".
struct UxOp {
  // Axis 1 is the summed K and has to agree in both operands, here 4. The last axis of a (N = 3)
  // becomes axis 1 of the product and the last axis of b (M = 5) stays last, so the default
  // product is [1, 3, 1, 5].
  Ints a = {1, 4, 1, 3}, b = {1, 4, 1, 5};
  bool a_const = false, b_const = false;
  // When unset, the node has two inputs and the operation behind it can take the free C slot. When
  // set, the rule has to merge with what is already there.
  std::optional<Ints> c;
  bool c_const = true;
  // Left unset, the attribute is not written at all, which is a different case from writing "add"
  // explicitly.
  std::optional<const char*> c_type;
  std::string op = "Mul";
  // The default is the full product shape, so d changes no axis of the result. A case that changes
  // a or b usually has to adjust d as well.
  Ints d = {1, 3, 1, 5};
  bool d_const = true;
  bool d_first = false;
};
onnx::ModelProto ux_op(const UxOp& m) {
  ModelBuilder b;
  // Each operand becomes a graph input or a constant according to its flag, and each passes a
  // different number so that the constants do not share one.
  operand(b, "a", m.a, m.a_const, 1);
  operand(b, "b", m.b, m.b_const, 2);
  std::vector<std::string> in = {"a", "b"};
  if (m.c) {
    operand(b, "c", *m.c, m.c_const, 3);
    in.push_back("c");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (m.c_type) attrs.push_back(attr("c_type", *m.c_type));
  b.node("uxMatMul", in, {"p"}, "ux", attrs);
  operand(b, "d", m.d, m.d_const, 4);
  // The vector type is spelled out in both branches because a conditional expression cannot choose
  // between two bare braced lists.
  b.node(m.op, m.d_first ? std::vector<std::string>{"d", "p"} : std::vector<std::string>{"p", "d"}, {"y"}, "op");
  b.output("y");
  return b.build();
}

auto ux_reads(std::vector<std::string> inputs, std::string c_type) {
  return [inputs, c_type](const IRGraph& ir) {
    // The node is found by its type, so the check also covers a fold that renames it. Since it
    // must write "y", the Mul or Add behind it has to be gone.
    const auto& ux = only(ir, "uxMatMul");
    EXPECT_EQ(inputs_of(ux), inputs);
    EXPECT_EQ(ir.get_attr_str(ux, "c_type"), c_type);
    EXPECT_EQ(ux.output(0), "y");
  };
}

// With P for the product, P D and P + D use the free C slot, while (P + C) + D and (P C) D merge
// two constants into one. The mixed forms need a constant operand as well: (P + C) D becomes P D +
// C D, with D scaled into A or B and into C, and P C + D moves C into the operand and leaves D as
// the added C.
TEST(FuseUxMatMulMul, Cases) {
  const std::vector<std::string> mul = {"fuse_uxmatmul_mul"}, add = {"fuse_uxmatmul_add"};
  const RuleCase cases[] = {
      {.name = "a variable factor becomes C",
       .model = ux_op({.d_const = false}),
       .rows = mul,
       .op_counts = {{"Mul", 0}},
       .passes = mul,
       .check = ux_reads({"a", "b", "d"}, "mul")},
      {.name = "an added constant becomes C",
       .model = ux_op({.op = "Add", .d = {1, 3, 1, 1}, .d_first = true}),
       .rows = add,
       .passes = add,
       .check = ux_reads({"a", "b", "d"}, "add")},
      {.name = "added into C, which grows",
       .model = ux_op({.c = Ints{1, 3, 1, 1}, .c_type = "add", .op = "Add", .d = {1, 1, 1, 5}}),
       .rows = add,
       .passes = add,
       .check =
           [](const IRGraph& ir) {
             // [1, 3, 1, 1] plus [1, 1, 1, 5] broadcasts to [1, 3, 1, 5], so the constant is
             // replaced by a larger one under the same name.
             EXPECT_EQ(const_shape(ir, "c"), (Shape{1, 3, 1, 5}));
             // ux_reads returns a callable, which is applied to the graph at once here so that one
             // case can check the shape and the inputs together.
             ux_reads({"a", "b", "c"}, "add")(ir);
           }},
      {.name = "C without c_type reads add",
       .model = ux_op({.c = Ints{1, 3, 1, 1}, .op = "Add", .d = {1, 3, 1, 1}}),
       .rows = add,
       .passes = add,
       .check = ux_reads({"a", "b", "c"}, "add")},
      {.name = "multiplied into C",
       .model = ux_op({.c = Ints{1, 3, 1, 5}, .c_type = "mul"}),
       .rows = mul,
       .passes = mul},
      {.name = "(P + C) D with A constant",
       .model = ux_op({.a_const = true, .c = Ints{1, 3, 1, 1}, .c_type = "add", .d = {1, 3, 1, 1}}),
       .rows = mul,
       .passes = mul,
       .check = ux_reads({"a", "b", "c"}, "add")},
      {.name = "(P + C) D with B constant",
       .model = ux_op({.b_const = true, .c = Ints{1, 1, 1, 5}, .c_type = "add", .d = {1, 1, 1, 5}}),
       .rows = mul,
       .passes = mul},
      {.name = "P C + D with A constant",
       .model = ux_op({.a_const = true, .c = Ints{1, 3, 1, 1}, .c_type = "mul", .op = "Add"}),
       .rows = add,
       .passes = add,
       .check = ux_reads({"a", "b", "c"}, "add")},
      {.name = "float16 (P + C) D",
       .model = as_float16(ux_op({.a_const = true, .c = Ints{1, 3, 1, 1}, .c_type = "add", .d = {1, 3, 1, 1}})),
       .rows = mul,
       .passes = mul},
      {.name = "a scalar of rank 0",
       .model = ux_op({.d = {}}),
       .fires = false,
       .rows = mul,
       .reason = "not the product's"},
      {.name = "the operand widens a unit axis",
       .model = ux_op({.a = {1, 4, 1, 1}, .op = "Add", .d = {1, 3, 1, 5}}),
       .fires = false,
       .rows = add,
       .reason = "widens the product on axis 1"},
      {.name = "the factor's shape is not C's",
       .model = ux_op({.a_const = true, .c = Ints{1, 1, 1, 1}, .c_type = "add", .d = {1, 3, 1, 1}}),
       .fires = false,
       .rows = mul,
       .reason = "not C's"},
      {.name = "a column factor with A constant",
       .model = ux_op({.a_const = true, .c = Ints{1, 1, 1, 5}, .c_type = "add", .d = {1, 1, 1, 5}}),
       .fires = false,
       .rows = mul,
       .reason = "does not scale the constant operand"},
      {.name = "the factor's batch is not the operand's",
       .model = ux_op({.b = {2, 4, 1, 5}, .a_const = true, .c = Ints{2, 3, 1, 1}, .c_type = "add", .d = {2, 3, 1, 1}}),
       .fires = false,
       .rows = mul,
       .reason = "does not scale the constant operand"},
      {.name = "no constant operand",
       .model = ux_op({.c = Ints{1, 3, 1, 1}, .c_type = "add", .d = {1, 3, 1, 1}}),
       .fires = false,
       .rows = mul,
       .reason = "neither A nor B"},
      // The kernel reads A [1, 4, 4, 3] as four blocks of K 4 against B's one.
      {.name = "A [1, 4, 4, 3] against B [1, 4, 1, 5]",
       .model = ux_op({.a = {1, 4, 4, 3}}),
       .fires = false,
       .rows = mul,
       .declines = "layout"},
      {.name = "a computed C",
       .model = ux_op({.a_const = true, .c = Ints{1, 3, 1, 1}, .c_const = false, .c_type = "mul"}),
       .fires = false,
       .rows = mul,
       .reason = "computed"},
  };
  // A [1, 4, 1, 3] can absorb a factor along N but has no axis for M, so D [1, 1, 1, 5] cannot
  // scale it. It also holds a single batch, so D [2, 3, 1, 1] with different values per batch does
  // not fit either. In the widening case the product is [1, 1, 1, 5], and adding D [1, 3, 1, 5]
  // stretches axis 1 from 1 to 3.
  run_rule_cases(cases, fuse_only());
  // The evaluator refuses such a node, so the rule is called directly.
  expect_rule_declines(ux_op({.a_const = true, .c = Ints{1, 3, 1, 1}, .c_type = "sub", .d = {1, 3, 1, 1}}),
                       *row_of(fuse_only().fuse, "fuse_uxmatmul_mul"), {"ux", "op"}, {.reason = "neither add nor mul"});
}

TEST(FuseUxMatMulMul, TwoConstantOperandsAreAnError) {
  install_op_extension_hooks();
  // The mixed form (P + C) D needs one operand to take the factor. With A and B both constant the
  // choice is ambiguous, and this rule raises an error where the other cases merely decline.
  IRGraph ir(ux_op({.a_const = true, .b_const = true, .c = Ints{1, 3, 1, 1}, .c_type = "add", .d = {1, 3, 1, 1}}));
  QuantTab tab;
  // The full message is compared, including the node's name "ux", so a change to the rule's
  // wording has to be repeated here.
  EXPECT_EQ(error_of([&] {
              apply_rule(ir, *row_of(fuse_only().fuse, "fuse_uxmatmul_mul"), {"ux", "op"}, tab);
            }),
            "The number of constants in ux should be 1.");
}

// uxMatMul(a, b, c) with c_type mul writing "out".
onnx::ModelProto ux_scaled(Ints a, Ints b, bool a_const, bool b_const, Ints c, const char* c_type = "mul",
                           bool c_const = true) {
  // Both C and c_type are present in every model from here, because the rule under test starts
  // from a node that already has its C.
  ModelBuilder m;
  operand(m, "a", a, a_const, 1);
  operand(m, "b", b, b_const, 2);
  operand(m, "c", c, c_const, 3);
  m.node("uxMatMul", {"a", "b", "c"}, {"out"}, "ux", {attr("c_type", c_type)}).output("out");
  return m.build();
}

// The rule removes a multiplicative C by scaling a constant operand, which works when C varies
// only along an axis that operand carries: N for A, M for B. C [1, 1, 1, 5] lines up with B [1, 4,
// 1, 5] directly, whereas C [1, 3, 1, 1] has N on axis 1 and must be turned to [1, 1, 1, 3] to
// meet A's last axis.
TEST(FuseUxMatMulConstScale, Cases) {
  const std::vector<std::string> row = {"fuse_uxmatmul_const_scale_mul"};
  const auto two_inputs = [](const IRGraph& ir) {
    // After the fold no third input may remain, and the scaled operand keeps its name.
    EXPECT_EQ(inputs_of(only(ir, "uxMatMul")), (std::vector<std::string>{"a", "b"}));
  };
  const RuleCase cases[] = {
      {.name = "A scaled column by column",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {1, 3, 1, 1}),
       .rows = row,
       .check =
           [&](const IRGraph& ir) {
             two_inputs(ir);
             // Multiplying A by C without turning it would set 4 against 3 on axis 1. The
             // unchanged shape shows that the values went along the last axis and that A did not
             // grow.
             EXPECT_EQ(const_shape(ir, "a"), (Shape{1, 4, 1, 3}));
           }},
      {.name = "B scaled column by column",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, false, true, {1, 1, 1, 5}),
       .rows = row,
       .check = two_inputs},
      {.name = "one value into A",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {1, 1, 1, 1}),
       .rows = row},
      {.name = "per batch into B of batch 2",
       .model = ux_scaled({2, 4, 1, 3}, {2, 4, 1, 5}, false, true, {2, 1, 1, 5}),
       .rows = row},
      {.name = "float16",
       .model = as_float16(ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, false, true, {1, 1, 1, 5})),
       .rows = row},
      {.name = "c_type add",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {1, 3, 1, 1}, "add"),
       .fires = false,
       .rows = row,
       .declines = "attr:mm.c_type"},
      {.name = "A constant and C along the columns",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {1, 1, 1, 5}),
       .fires = false,
       .rows = row,
       .reason = "does not carry"},
      {.name = "B constant and C along the channels",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, false, true, {1, 3, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "does not carry"},
      {.name = "both constant: A is taken",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, true, {1, 1, 1, 5}),
       .fires = false,
       .rows = row,
       .reason = "does not carry"},
      {.name = "C of a larger batch than B",
       .model = ux_scaled({4, 4, 1, 3}, {1, 4, 1, 5}, false, true, {4, 1, 1, 5}),
       .fires = false,
       .rows = row,
       .reason = "neither 1 nor those of the operand"},
      {.name = "a computed C",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {1, 3, 1, 1}, "mul", false),
       .fires = false,
       .rows = row,
       .declines = "const:c"},
      {.name = "a 3-D C",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 1, 5}, true, false, {3, 1, 1}),
       .fires = false,
       .rows = row,
       .reason = "not 4-D"},
      {.name = "B [1, 4, 2, 5], read as two blocks of K 4",
       .model = ux_scaled({1, 4, 1, 3}, {1, 4, 2, 5}, true, false, {1, 3, 1, 1}),
       .fires = false,
       .rows = row,
       .declines = "layout"},
  };
  // With both operands constant the rule settles on A and does not try B afterwards, so C [1, 1,
  // 1, 5] declines although B has that axis. In the batch case C holds four batches of factors and
  // B only one, so scaling B would need a copy of it per batch.
  run_rule_cases(cases, fuse_only());
  // C of 2 along 4 channels broadcasts against nothing: the graph's inference refuses the model,
  // as the evaluator does.
  EXPECT_NE(error_of([] {
              // Only the operator and node name are searched for in the error, which leaves the
              // rest of the message free to change.
              IRGraph bad(ux_scaled({1, 4, 1, 4}, {1, 4, 1, 5}, true, false, {1, 2, 1, 1}));
            }).find("uxMatMul('ux')"),
            std::string::npos);
}

// x -> Mul(f) -> operand A (or B) of uxMatMul(.., other[, c]) -> y.
struct MulUx {
  Ints f;
  // Selects the side the Mul feeds; the opposite operand is then called "o" and keeps its place in
  // the input order.
  bool into_a = true;
  // A factor along K can only move into the other operand, so this flag decides whether such a
  // case folds.
  bool other_const = true;
  std::optional<Ints> c;
  bool c_const = true;
  const char* c_type = "mul";
  bool both = false;  // the Mul feeds A and B
};
onnx::ModelProto mul_ux(const MulUx& m) {
  const Ints a = {1, 4, 1, 3}, b = {1, 4, 1, 5};
  ModelBuilder g;
  // x takes the shape of the operand it replaces, [1, 4, 1, 3] for A or [1, 4, 1, 5] for B, so f
  // has to broadcast to that shape and not to the product's.
  g.input("x", m.into_a ? a : b);
  g.init("f", random_const(m.f, 5));
  g.node("Mul", {"x", "f"}, {"xf"}, "mul");
  operand(g, "o", m.into_a ? b : a, m.other_const, 2);
  std::vector<std::string> in = m.into_a ? std::vector<std::string>{"xf", "o"} : std::vector<std::string>{"o", "xf"};
  if (m.both) in = {"xf", "xf"};
  std::vector<onnx::AttributeProto> attrs;
  // The attribute is written only together with C, so c_type has no effect on a case that leaves c
  // unset.
  if (m.c) {
    operand(g, "c", *m.c, m.c_const, 3);
    in.push_back("c");
    attrs.push_back(attr("c_type", m.c_type));
  }
  g.node("uxMatMul", in, {"y"}, "ux", attrs).output("y");
  return g.build();
}

// The axis of f decides where it may go. One value or a factor along K stays inside the sum, since
// (a f) b equals a (f b), and moves into the other operand if that is constant. A factor along N
// or M is the same for every k, so it can leave the sum and become a multiplicative C. A factor
// that varies along both K and N, such as [1, 4, 1, 3], fits neither route.
TEST(FuseMulUxMatMul, Cases) {
  const std::vector<std::string> row = {"fuse_mul_uxmatmul"};
  const auto reads_x = [](const IRGraph& ir) {
    const auto& ux = only(ir, "uxMatMul");
    // Either side is accepted because the cases feed the Mul into A or B. Reading x directly means
    // the Mul is no longer in between.
    EXPECT_TRUE(ux.input(0) == "x" || ux.input(1) == "x");
  };
  // Here y is A B + x f, and the Mul reaches the node only through C. Moving f into A or B would
  // scale the product and leave the added term unscaled, so this position must not match.
  ModelBuilder into_c;
  into_c.input("a", Ints{1, 4, 1, 3}).input("b", Ints{1, 4, 1, 5}).input("x", Ints{1, 3, 1, 5});
  into_c.init("f", random_const({}, 5)).node("Mul", {"x", "f"}, {"xf"}, "mul");
  into_c.node("uxMatMul", {"a", "b", "xf"}, {"y"}, "ux", {attr("c_type", "add")}).output("y");
  const RuleCase cases[] = {
      {.name = "a scalar before A into B",
       .model = mul_ux({.f = {}}),
       .rows = row,
       .op_counts = {{"Mul", 0}},
       .passes = row,
       .check =
           [&](const IRGraph& ir) {
             reads_x(ir);
             // Two inputs mean that the value went into the constant operand and was not added as
             // a new C.
             EXPECT_EQ(only(ir, "uxMatMul").input_size(), 2);
           }},
      {.name = "[1, K, 1, 1] before B into A",
       .model = mul_ux({.f = {1, 4, 1, 1}, .into_a = false}),
       .rows = row,
       .passes = row},
      {.name = "[1, 1, 1, N] before A becomes C [1, N, 1, 1]",
       .model = mul_ux({.f = {1, 1, 1, 3}}),
       .rows = row,
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             const auto& ux = only(ir, "uxMatMul");
             EXPECT_EQ(ux.input_size(), 3);
             EXPECT_EQ(ir.get_attr_str(ux, "c_type"), "mul");
             // N is the last axis of A but axis 1 of the product, so the three values have to be
             // turned from [1, 1, 1, 3] to [1, 3, 1, 1]. The constant is found through input 2,
             // which leaves its name open.
             EXPECT_EQ(const_shape(ir, ux.input(2)), (Shape{1, 3, 1, 1}));
           }},
      {.name = "[M] before B becomes C unchanged",
       .model = mul_ux({.f = {5}, .into_a = false, .other_const = false}),
       .rows = row,
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // M is the last axis of B and of the product alike, so f [5] already broadcasts
             // correctly and the same constant can serve as C.
             EXPECT_EQ(inputs_of(only(ir, "uxMatMul")), (std::vector<std::string>{"o", "x", "f"}));
           }},
      {.name = "into a multiplicative C",
       .model = mul_ux({.f = {1, 1, 1, 3}, .other_const = false, .c = Ints{1, 3, 1, 1}}),
       .rows = row,
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // The turned factor has the same shape as the existing C, [1, 3, 1, 1], so
             // multiplying them element by element leaves the shape as it was.
             EXPECT_EQ(const_shape(ir, "c"), (Shape{1, 3, 1, 1}));
           }},
      {.name = "a scalar into B beside an added C",
       .model = mul_ux({.f = {1}, .c = Ints{1, 3, 1, 1}, .c_type = "add"}),
       .rows = row,
       .passes = row},
      {.name = "float16 [1, K, 1, 1] into A",
       .model = as_float16(mul_ux({.f = {1, 4, 1, 1}, .into_a = false})),
       .rows = row,
       .passes = row},
      {.name = "the result is only C", .model = into_c.build(), .fires = false, .rows = row, .declines = "tie:op"},
      {.name = "a factor along K and a computed other operand",
       .model = mul_ux({.f = {1, 4, 1, 1}, .other_const = false}),
       .fires = false,
       .rows = row,
       .reason = "summed axis K"},
      {.name = "a factor [1, K, 1, N]",
       .model = mul_ux({.f = {1, 4, 1, 3}}),
       .fires = false,
       .rows = row,
       .reason = "summed axis K"},
      {.name = "C added, the factor needs C",
       .model = mul_ux({.f = {1, 1, 1, 3}, .other_const = false, .c = Ints{1, 3, 1, 1}, .c_type = "add"}),
       .fires = false,
       .rows = row,
       .reason = "not multiplied"},
      {.name = "C computed",
       .model = mul_ux({.f = {1, 1, 1, 3}, .other_const = false, .c = Ints{1, 3, 1, 1}, .c_const = false}),
       .fires = false,
       .rows = row,
       .reason = "so the factor cannot be merged into it"},
  };
  // A node has one C and one c_type. With an added C, the factor cannot use that slot, because (P
  // + C) f would scale C as well; only the route through a constant operand is left, which is how
  // the single value beside an added C still folds.
  run_rule_cases(cases, fuse_only());
  // A Mul feeding both operands: A [1, 4, 1, 4] and B the same tensor.
  ModelBuilder both;
  // The product contains f twice here, once from each operand. With f = 2 it is scaled by 4, so
  // reading x on both sides and applying f once would give half the right result. The square shape
  // lets one tensor serve as A and B, with K, N and M all 4.
  both.input("x", Ints{1, 4, 1, 4}).init("f", random_const({}, 5)).node("Mul", {"x", "f"}, {"xf"}, "mul");
  both.node("uxMatMul", {"xf", "xf"}, {"y"}, "ux").output("y");
  // The kernel reads B [1, 4, 4, 5] as four blocks of K 4, one per element of f: f scales
  // those blocks, not A's K rows.
  ModelBuilder tall;
  tall.input("x", Ints{1, 4, 4, 5}).init("f", random_const({1, 4, 1, 1}, 5)).node("Mul", {"x", "f"}, {"xf"}, "mul");
  tall.init("o", random_const({1, 4, 1, 3}, 2)).node("uxMatMul", {"o", "xf"}, {"y"}, "ux").output("y");
  const RuleCase fed_twice[] = {
      {.name = "B [1, 4, 4, 5] behind a [1, K, 1, 1] factor",
       .model = tall.build(),
       .fires = false,
       .rows = row,
       .declines = "layout"},
      {.name = "the Mul feeds A and B", .model = both.build(), .fires = false, .rows = row, .reason = "feeds both"}};
  run_rule_cases(fed_twice, fuse_only());
}

// Mul(f) -> uxMatMul(A, constant B) -> Mul(d): the Mul behind becomes C, C folds into B, the
// Mul in front folds into B too.
TEST(UxMatMulFolds, RunToTheFixedPoint) {
  ModelBuilder g;
  // f follows K and d follows M, and the constant b [1, 4, 1, 5] has both axes, so each factor can
  // be multiplied into it without being turned.
  g.input("x", Ints{1, 4, 1, 3}).init("f", random_const({1, 4, 1, 1}, 5)).node("Mul", {"x", "f"}, {"xf"}, "front");
  g.init("b", random_const({1, 4, 1, 5}, 2)).node("uxMatMul", {"xf", "b"}, {"p"}, "ux");
  // d stands behind the node and has no direct way into b. The const-scale rule works on an
  // existing C, so it can only act once the rule for the Mul behind has put d there.
  g.init("d", random_const({1, 1, 1, 5}, 6)).node("Mul", {"p", "d"}, {"y"}, "back").output("y");
  const RuleCase cases[] = {
      {.name = "three folds",
       .model = g.build(),
       .rows = {"fuse_uxmatmul_mul", "fuse_uxmatmul_const_scale_mul", "fuse_mul_uxmatmul"},
       .op_counts = {{"Mul", 0}, {"uxMatMul", 1}},
       .check =
           [](const IRGraph& ir) {
             const auto& ux = only(ir, "uxMatMul");
             // Two inputs show that d did not stop halfway as a C, and "x" in place of "xf" shows
             // that the front Mul was absorbed too.
             EXPECT_EQ(inputs_of(ux), (std::vector<std::string>{"x", "b"}));
             EXPECT_EQ(ux.output(0), "y");
           }},
  };
  run_rule_cases(cases, fuse_only());
}

}  // namespace
}  // namespace vexa
