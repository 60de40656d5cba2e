// Reshapes and constant Muls around two-input element-wise nodes: the Reshape pair around
// the node, two Reshapes before it, two scalings of one tensor, a common factor before an
// Add, the residual Add of a feed-forward block.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// The other operand of the element-wise node: a constant, a graph input, or a Relu of one.
struct Operand {
  enum Kind { constant, input, computed } kind = constant;
  Array value = Array();  // constant: its value; otherwise only its shape counts
};
Operand cst_of(Shape s) { return {Operand::constant, iota(std::move(s))}; }
Operand input_of(Shape s) { return {Operand::input, Array(DType::float32, std::move(s))}; }
Operand computed_of(Shape s) { return {Operand::computed, Array(DType::float32, std::move(s))}; }

struct AroundOpts {
  std::string op = "Add";
  bool reshaped_first = true;        // Op(r(x), c) rather than Op(c, r(x))
  bool op_output_is_output = false;  // the node's output is a graph output too
  bool op_second_reader = false;     // a Relu reads the node's output beside the Reshape
  bool r0_output_is_output = false;  // the first Reshape's output is a graph output too
};

// x -> Reshape(mid) "r0" -> Op(., other) "op" -> Reshape(back) "r1" -> Relu -> y.
onnx::ModelProto around(const Shape& x, const Shape& mid, const Operand& other, const Shape& back,
                        const AroundOpts& o = {}) {
  ModelBuilder b;
  b.input("x", x).init("s0", Array::from_vector(mid)).init("s1", Array::from_vector(back));
  b.node("Reshape", {"x", "s0"}, {"m"}, "r0");
  std::string c = "c";
  switch (other.kind) {
    case Operand::constant: b.init("c", other.value); break;
    case Operand::input: b.input("c", other.value.shape()); break;
    case Operand::computed: b.input("z", other.value.shape()).node("Relu", {"z"}, {"c"}, "relu_z"); break;
  }
  b.node(o.op, o.reshaped_first ? Names{"m", c} : Names{c, "m"}, {"a"}, "op");
  b.node("Reshape", {"a", "s1"}, {"r"}, "r1").node("Relu", {"r"}, {"y"}, "relu").output("y");
  if (o.op_output_is_output) b.output("a");
  if (o.op_second_reader) b.node("Relu", {"a"}, {"side"}, "side").output("side");
  if (o.r0_output_is_output) b.output("m");
  return b.build();
}

// The constant the node reads at `idx` after the rewrite has this shape.
std::function<void(const IRGraph&)> const_shape_at(int idx, Shape want) {
  return [idx, want](const IRGraph& ir) {
    const onnx::NodeProto* n = find_node(ir, "op");
    ASSERT_TRUE(n);
    const std::optional<Array> c = ir.get_const(n->input(idx));
    ASSERT_TRUE(c) << n->input(idx) << " is no constant";
    EXPECT_EQ(c->shape(), want);
    EXPECT_EQ(n->input(1 - idx), "x");
  };
}

TEST(ReshapePointwise, ReshapePairAroundTheNode) {
  const std::string key = "remove_reshape_after_add";
  const RuleCase cases[] = {
      row_fires("a per-channel constant is reshaped, not tiled", key,
                around({1, 32, 32, 64}, {1, 1024, 64}, cst_of({1, 1, 64}), {1, 32, 32, 64}), {{"Reshape", 0}},
                const_shape_at(1, {1, 1, 1, 64})),
      row_fires("a constant tiled by [1, 1, 6] into [1, 24]", key,
                around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}), {{"Reshape", 0}}, const_shape_at(1, {1, 24})),
      row_fires(
          "the float16 twin of the tiling", key, as_float16(around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24})),
          {{"Reshape", 0}},
          [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(find_node(ir, "op")->input(1))->dtype(), DType::float16); }),
      row_fires("tiling that adds exactly 10000 elements", key,
                around({1, 10100}, {1, 100, 101}, cst_of({1, 100, 1}), {1, 10100}), {{"Reshape", 0}},
                const_shape_at(1, {1, 10100})),
      row_declines("tiling that adds 19900 elements", key,
                   around({1, 20000}, {1, 100, 200}, cst_of({1, 100, 1}), {1, 20000}), "more than 10000"),
      row_fires("a computed operand gets a Reshape of its own", key,
                around({1, 24}, {1, 4, 6}, computed_of({1, 4, 6}), {1, 24}), {{"Reshape", 1}}),
      row_declines("the same with the node's output a graph output: two Reshapes for two", key,
                   around({1, 24}, {1, 4, 6}, computed_of({1, 4, 6}), {1, 24}, {.op_output_is_output = true}),
                   "would add 2"),
      row_fires("a graph output of the node keeps its shape through a Reshape back", key,
                around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}, {.op_output_is_output = true}),
                {{"Reshape", 1}}),
      row_declines("a graph input operand that would have to be expanded", key,
                   around({1, 24}, {1, 4, 6}, input_of({1, 4, 1}), {1, 24}), "would have to be expanded"),
      row_fires("a one-element constant of the node's rank stays", key,
                around({1, 24}, {1, 4, 6}, cst_of({1, 1, 1}), {1, 24}), {{"Reshape", 0}},
                [](const IRGraph& ir) { EXPECT_EQ(find_node(ir, "op")->input(1), "c_tile"); }),
      row_fires("a one-element constant of the base rank is left as it is", key,
                around({1, 4, 6}, {1, 24}, cst_of({1, 1}), {1, 4, 6}), {{"Reshape", 0}},
                [](const IRGraph& ir) { EXPECT_EQ(find_node(ir, "op")->input(1), "c"); }),
      row_declines("a rank-0 operand", key, around({1, 24}, {1, 4, 6}, cst_of({}), {1, 24}), "ranks 3 and 0"),
      row_declines("a [1] operand beside a 3-D one", key, around({1, 24}, {1, 4, 6}, cst_of({1}), {1, 24}),
                   "ranks 3 and 1"),
      row_declines("the node would leave 4-D", key, around({1, 4096}, {1, 64, 8, 8}, cst_of({1, 64, 1, 1}), {1, 4096}),
                   "leave its 4-D"),
      row_fires("neither shape 4-D", key, around({1, 64, 64}, {64, 64}, cst_of({64, 64}), {1, 64, 64}),
                {{"Reshape", 0}}, const_shape_at(1, {1, 64, 64})),
      row_fires("the node moves onto a 4-D shape", key,
                around({1, 64, 8, 8}, {1, 64, 64}, cst_of({1, 64, 1}), {1, 64, 8, 8}), {{"Reshape", 0}},
                const_shape_at(1, {1, 64, 1, 1})),
      row_declines("no Reshape after the node gives the shape back", key,
                   around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {4, 6}), "gives back"),
      row_declines("a second reader of the node with one Reshape before it", key,
                   around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}, {.op_second_reader = true}),
                   "other nodes read"),
      row_fires("a divisor reshaped: the operands keep their slots", "remove_reshape_after_div",
                around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}, {.op = "Div", .reshaped_first = false}),
                {{"Reshape", 0}}, const_shape_at(0, {1, 24})),
      row_fires("a Mul", "remove_reshape_after_mul",
                around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}, {.op = "Mul"}), {{"Reshape", 0}}),
      row_fires("the first Reshape writes a graph output: it stays", key,
                around({1, 24}, {1, 4, 6}, cst_of({1, 4, 1}), {1, 24}, {.r0_output_is_output = true}),
                {{"Reshape", 1}}),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(ReshapePointwise, ReshapePairAroundASquare) {
  // Mul(r(x), r(x)): both operands become x, no Reshape is left reading a removed tensor.
  ModelBuilder b;
  b.input("x", {1, 24}).init("s0", Array::from_vector(Ints{1, 4, 6})).init("s1", Array::from_vector(Ints{1, 24}));
  b.node("Reshape", {"x", "s0"}, {"m"}, "r0").node("Mul", {"m", "m"}, {"a"}, "op");
  b.node("Reshape", {"a", "s1"}, {"y"}, "r1").output("y");
  ModelBuilder unknown;
  unknown.input("x", {1, 24}).input("c", {"N", 4, 6}).init("s0", Array::from_vector(Ints{1, 4, 6}));
  unknown.init("s1", Array::from_vector(Ints{1, 24}));
  unknown.node("Reshape", {"x", "s0"}, {"m"}, "r0").node("Add", {"m", "c"}, {"a"}, "op");
  unknown.node("Reshape", {"a", "s1"}, {"y"}, "r1").output("y");
  const RuleCase cases[] = {
      row_fires("x times x", "remove_reshape_after_mul", b.build(), {{"Reshape", 0}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(inputs_of(*find_node(ir, "op")), (Names{"x", "x"}));
                }),
  };
  run_rule_cases(cases, rules::reduce_rules());
  expect_rule_declines(unknown.build(), rules::_p_remove_reshape_after_add, {"op"}, {.reason = "unknown"});
}

// a, b -> Reshape(to) each "ra", "rb" -> Op "op" -> Relu -> y.
onnx::ModelProto two_reshaped(const Shape& a, const Shape& to_a, const Shape& b_shape, const Shape& to_b,
                              const std::string& op = "Add", bool one_tensor = false, bool side_reader = false,
                              bool rs_output = false) {
  ModelBuilder b;
  b.input("a", a).init("sa", Array::from_vector(to_a)).init("sb", Array::from_vector(to_b));
  if (!one_tensor) b.input("b", b_shape);
  b.node("Reshape", {"a", "sa"}, {"ma"}, "ra").node("Reshape", {one_tensor ? "a" : "b", "sb"}, {"mb"}, "rb");
  b.node(op, {"ma", "mb"}, {"o"}, "op").node("Relu", {"o"}, {"y"}, "relu").output("y");
  if (side_reader) b.node("Relu", {"mb"}, {"side"}, "side").output("side");
  if (rs_output) b.output("mb");
  return b.build();
}

TEST(ReshapePointwise, TwoReshapesBeforeTheNode) {
  const std::string key = "remove_reshape_before_add";
  const RuleCase cases[] = {
      row_fires("[1, 2, 3, 4] to [1, 24] twice", key, two_reshaped({1, 2, 3, 4}, {1, 24}, {1, 2, 3, 4}, {1, 24}),
                {{"Reshape", 1}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(inputs_of(*find_node(ir, "op")), (Names{"a", "b"}));
                }),
      row_fires("4-D to 4-D", key, two_reshaped({1, 8, 4, 4}, {1, 4, 8, 4}, {1, 8, 4, 4}, {1, 4, 8, 4}),
                {{"Reshape", 1}}),
      row_fires("4-D to 3-D", key, two_reshaped({1, 8, 4, 4}, {1, 8, 16}, {1, 8, 4, 4}, {1, 8, 16}), {{"Reshape", 1}}),
      row_declines("3-D to 4-D", key, two_reshaped({1, 8, 16}, {1, 8, 4, 4}, {1, 8, 16}, {1, 8, 4, 4}), "4-D"),
      row_declines("inputs of different shapes", key, two_reshaped({1, 2, 3, 4}, {1, 24}, {1, 24, 1, 1}, {1, 24}),
                   "start from"),
      row_fires("one tensor read by both Reshapes", key, two_reshaped({2, 3}, {6}, {}, {6}, "Add", true),
                {{"Reshape", 1}},
                [](const IRGraph& ir) {
                  EXPECT_EQ(inputs_of(*find_node(ir, "op")), (Names{"a", "a"}));
                }),
      row_declines("one tensor to two shapes", key, two_reshaped({6}, {1, 6}, {}, {6}, "Add", true),
                   "different shapes"),
      row_declines("a Reshape read beside the node", key,
                   two_reshaped({1, 2, 3, 4}, {1, 24}, {1, 2, 3, 4}, {1, 24}, "Add", false, true), Cond("readers:rs1")),
      row_declines("a Reshape writing a graph output", key,
                   two_reshaped({1, 2, 3, 4}, {1, 24}, {1, 2, 3, 4}, {1, 24}, "Add", false, false, true),
                   "graph output"),
      row_declines("Reshapes that broadcast against each other", key, two_reshaped({1, 4}, {4, 1}, {1, 4}, {1, 4}),
                   "broadcast"),
      row_fires("a Mul", "remove_reshape_before_mul", two_reshaped({1, 2, 3, 4}, {1, 24}, {1, 2, 3, 4}, {1, 24}, "Mul"),
                {{"Reshape", 1}}),
  };
  run_rule_cases(cases, rules::reduce_rules());
  ModelBuilder b;
  b.input("a", {"N", 3}).input("b", {"N", 3}).init("s", Array::from_vector(Ints{6}));
  b.node("Reshape", {"a", "s"}, {"ma"}, "ra").node("Reshape", {"b", "s"}, {"mb"}, "rb");
  b.node("Add", {"ma", "mb"}, {"y"}, "op").output("y");
  expect_rule_declines(b.build(), *row_of(rules::reduce_rules().fuse, "remove_reshape_before_add"), {"op"},
                       {.reason = "unknown", .declines = "shape"});
}

struct MulsOpts {
  Shape c1 = {1, 16, 1, 1}, c2 = {1, 16, 1, 1};
  bool same_const = false;       // both Muls read c1
  bool const_first = false;      // Mul(c1, x) for the first Mul
  bool second_scales_y = false;  // the second Mul scales another tensor
  bool second_relu = false;      // the Add's other producer is a Relu
  bool second_no_const = false;  // the second Mul multiplies x by a graph input
  bool second_output = false;    // the second Mul writes a graph output
  bool second_reader = false;    // another node reads the second Mul
};

// x -> Mul(c1) "mul_1", Mul(c2) "mul_2" -> Add "add" -> Relu -> y.
onnx::ModelProto two_muls(const MulsOpts& o = {}) {
  ModelBuilder b;
  b.input("x", {1, 16, 4, 4}).input("w", {1, 16, 4, 4}).init("c1", iota(o.c1));
  if (!o.same_const) b.init("c2", iota(o.c2, DType::float32));
  const std::string c2 = o.same_const ? "c1" : "c2";
  b.node("Mul", o.const_first ? Names{"c1", "x"} : Names{"x", "c1"}, {"p1"}, "mul_1");
  if (o.second_relu)
    b.node("Relu", {"x"}, {"p2"}, "relu_x");
  else
    b.node("Mul", {o.second_scales_y ? "w" : "x", o.second_no_const ? "w" : c2}, {"p2"}, "mul_2");
  b.node("Add", {"p1", "p2"}, {"s"}, "add").node("Relu", {"s"}, {"y"}, "relu").output("y");
  if (o.second_output) b.output("p2");
  if (o.second_reader) b.node("Relu", {"p2"}, {"side"}, "side").output("side");
  return b.build();
}

TEST(ReshapePointwise, MulMulAdd) {
  const std::string key = "fuse_mul_mul_add_to_mul";
  const auto summed = [&](std::string name, onnx::ModelProto m, double rtol = 1e-6) {
    RuleCase c = row_fires(std::move(name), key, std::move(m), {{"Mul", 1}, {"Add", 0}}, [](const IRGraph& ir) {
      const onnx::NodeProto* mul = find_node(ir, "mul_1");
      ASSERT_TRUE(mul);
      EXPECT_EQ(mul->input(0), "x");
    });
    c.rtol = rtol;
    return c;
  };
  const RuleCase cases[] = {
      summed("x c1 + x c2", two_muls()),
      summed("c1 x + x c2", two_muls({.const_first = true})),
      summed("x c + x c", two_muls({.same_const = true})),
      summed("the float16 twin", as_float16(two_muls()), 1e-3),
      row_declines("constants of shapes [16] and [1, 16, 1, 1]", key, two_muls({.c1 = {4}}), "shapes"),
      row_declines("two scaled tensors", key, two_muls({.second_scales_y = true}), "scale"),
      row_declines("the other producer is a Relu", key, two_muls({.second_relu = true}), "mul_2"),
      row_declines("the second Mul has no constant", key, two_muls({.second_no_const = true}), "no constant"),
      row_declines("the second Mul writes a graph output", key, two_muls({.second_output = true}), "mul_2"),
      row_declines("another node reads the second Mul", key, two_muls({.second_reader = true}), "mul_2"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

struct FactorOpts {
  Shape x0 = {1, 16, 8, 8}, x1 = {1, 16, 8, 8};
  Shape c0 = {1, 16, 1, 1}, c1 = {1, 16, 1, 1};
  bool shared = true;        // both Muls read c0
  bool mirrored = false;     // the second Mul reads the constant first
  bool one_mul = false;      // the Add reads one Mul twice
  bool no_const = false;     // the second Mul multiplies by a graph input
  bool side_reader = false;  // another node reads the first Mul
  bool mul_output = false;   // the first Mul writes a graph output
  bool add_output = false;   // the Add writes the graph output y
  float nan_at_0 = 0;        // a NaN in the constant when set
};

// x0 -> Mul(c0) "m0", x1 -> Mul(c) "m1" -> Add "add" -> Relu -> y.
onnx::ModelProto common_factor(const FactorOpts& o = {}) {
  ModelBuilder b;
  b.input("x0", o.x0).input("x1", o.x1);
  Array c0 = iota(o.c0);
  if (o.nan_at_0 != 0) c0.mutable_values<float>()[0] = std::nanf("");
  b.init("c0", c0);
  if (!o.shared) b.init("c1", iota(o.c1));
  const std::string c = o.no_const ? "x0" : o.shared ? "c0" : "c1";
  b.node("Mul", {"x0", "c0"}, {"p0"}, "m0");
  if (!o.one_mul) b.node("Mul", o.mirrored ? Names{c, "x1"} : Names{"x1", c}, {"p1"}, "m1");
  b.node("Add", {"p0", o.one_mul ? "p0" : "p1"}, {o.add_output ? "y" : "s"}, "add");
  if (!o.add_output) b.node("Relu", {"s"}, {"y"}, "relu");
  b.output("y");
  if (o.side_reader) b.node("Relu", {"p0"}, {"side"}, "side").output("side");
  if (o.mul_output) b.output("p0");
  return b.build();
}

TEST(ReshapePointwise, CommonFactorBeforeAnAdd) {
  const std::string key = "remove_mul_before_add";
  // (x0 + x1) c rounds otherwise than x0 c + x1 c: a rounding step of the largest terms
  // (c up to 15), also where the sum comes near 0.
  const auto moved = [&](std::string name, onnx::ModelProto m, double atol = 1e-5) {
    RuleCase c = row_fires(std::move(name), key, std::move(m), {{"Mul", 1}}, [](const IRGraph& ir) {
      EXPECT_EQ(inputs_of(*find_node(ir, "add")), (Names{"x0", "x1"}));
    });
    c.atol = atol;
    c.rtol = 1e-5;
    return c;
  };
  RuleCase nan = row_declines("a NaN in the shared constant", key, common_factor({.nan_at_0 = 1}), "differ");
  nan.nan_equal = true;
  const RuleCase cases[] = {
      moved("x0 c + x1 c", common_factor()),
      moved("x0 c + c x1", common_factor({.mirrored = true})),
      moved("two constants of equal values", common_factor({.shared = false})),
      moved("the Add writes the graph output", common_factor({.add_output = true})),
      moved("the float16 twin", as_float16(common_factor()), 0.04),
      row_declines("a Mul read beside the Add", key, common_factor({.side_reader = true}), "readers, not one"),
      row_declines("a Mul writing a graph output", key, common_factor({.mul_output = true}), "graph output"),
      row_declines("one Mul read twice", key, common_factor({.one_mul = true}), "already"),
      row_declines("a Mul without a constant", key, common_factor({.no_const = true}), "no constant"),
      row_declines("scaled tensors of shapes [1, 3, 8, 8] and [1, 3, 1, 1]", key,
                   common_factor({.x0 = {1, 3, 8, 8}, .x1 = {1, 3, 1, 1}, .c0 = {1, 3, 1, 1}}), "shapes"),
      row_declines("equal values of shapes [1] and [1, 1, 1, 1]", key,
                   common_factor({.c0 = {1}, .c1 = {1, 1, 1, 1}, .shared = false}), "constants have shapes"),
      nan,
  };
  run_rule_cases(cases, rules::reduce_rules());
  ModelBuilder b;
  b.input("x0", {2, 3}).input("x1", {2, 3}).init("c0", iota({3})).init("c1", floats({0, 1, 3}));
  b.node("Mul", {"x0", "c0"}, {"p0"}, "m0").node("Mul", {"x1", "c1"}, {"p1"}, "m1");
  b.node("Add", {"p0", "p1"}, {"y"}, "add").output("y");
  const RuleCase differ_case[] = {row_declines("constants of different values", key, b.build(), "differ")};
  run_rule_cases(differ_case, rules::reduce_rules());
}

struct FfnOpts {
  bool residual_first = true;  // Add(top, tail) rather than Add(tail, top)
  Shape top = {1, 64, 4, 4};
  Shape head = {1, 64, 16};
  Shape tail_in_matmul = {16, 16};  // the FFN body's weight
  bool third_reader = false;        // another node reads the residual source
  bool add_reader = false;          // another node reads the Add
  bool add_output = false;          // the Add writes a graph output
  float weight_scale = 1.0f;        // of the weight 0, 1, 2, ...
};

// x -> Relu "top" -> { Add, Reshape(head) "head" -> MatMul "ffn" -> Reshape(top) "tail" -> Add }
//   -> Add "add" -> Reshape(head) "next" -> y.
onnx::ModelProto ffn_block(const FfnOpts& o = {}) {
  ModelBuilder b;
  b.input("x", o.top).init("sh", Array::from_vector(o.head)).init("st", Array::from_vector(o.top));
  Array w = iota(o.tail_in_matmul);
  for (float& v : w.mutable_values<float>()) v *= o.weight_scale;
  b.init("w", w).init("sn", Array::from_vector(o.head));
  b.node("Relu", {"x"}, {"t"}, "top").node("Reshape", {"t", "sh"}, {"h"}, "head");
  b.node("MatMul", {"h", "w"}, {"f"}, "ffn").node("Reshape", {"f", "st"}, {"r"}, "tail");
  b.node("Add", o.residual_first ? Names{"t", "r"} : Names{"r", "t"}, {"s"}, "add");
  b.node("Reshape", {"s", "sn"}, {"y"}, "next").output("y");
  if (o.third_reader) b.node("Sigmoid", {"t"}, {"side"}, "side").output("side");
  if (o.add_reader) b.node("Sigmoid", {"s"}, {"side2"}, "side2").output("side2");
  if (o.add_output) b.output("s");
  return b.build();
}

TEST(ReshapePointwise, FeedForwardResidual) {
  const std::string key = "fuse_transformer_FFN_reshape";
  // The Add right behind the MatMul is computed with it in one pass, rounded as the two nodes.
  const auto fused = [&](std::string name, onnx::ModelProto m) {
    return row_fires(std::move(name), key, std::move(m), {{"Reshape", 2}}, [](const IRGraph& ir) {
      EXPECT_EQ(inputs_of(*find_node(ir, "add")), (Names{"h", "f"}));
    });
  };
  // The FFN's last node feeds the Add too: the tail Reshape would be taken for the head.
  ModelBuilder twice;
  twice.input("x", {1, 64, 4, 4}).init("st", Array::from_vector(Ints{1, 64, 4, 4}));
  twice.init("sn", Array::from_vector(Ints{1, 64, 16}));
  twice.node("Relu", {"x"}, {"f"}, "ffn").node("Reshape", {"f", "st"}, {"r"}, "tail");
  twice.node("Add", {"f", "r"}, {"s"}, "add").node("Reshape", {"s", "sn"}, {"y"}, "next").output("y");
  // The residual source's other Reshape feeds no FFN: the tail's input comes from elsewhere.
  ModelBuilder stray;
  stray.input("x", {1, 64, 4, 4}).input("z", {1, 64, 16}).init("sh", Array::from_vector(Ints{1, 64, 16}));
  stray.init("st", Array::from_vector(Ints{1, 64, 4, 4})).init("sn", Array::from_vector(Ints{1, 64, 16}));
  stray.node("Relu", {"x"}, {"t"}, "top").node("Reshape", {"t", "sh"}, {"h"}, "head").output("h");
  stray.node("Sigmoid", {"z"}, {"f"}, "ffn").node("Reshape", {"f", "st"}, {"r"}, "tail");
  stray.node("Add", {"t", "r"}, {"s"}, "add").node("Reshape", {"s", "sn"}, {"y"}, "next").output("y");
  const RuleCase cases[] = {
      fused("residual first", ffn_block()),
      row_declines("a head Reshape that feeds no FFN", key, stray.build(), Cond("no_ffn")),
      fused("the tail's output first", ffn_block({.residual_first = false})),
      // Found by the rule fuzzer: a residual summed first with the products took a rounding
      // with each of them.
      fused("a weight small against the residual", ffn_block({.weight_scale = 1e-6f})),
      row_declines("3-D Add inputs", key, ffn_block({.top = {64, 4, 4}, .head = {64, 16}}), Cond("shape")),
      row_declines("a third reader of the residual source", key, ffn_block({.third_reader = true}),
                   Cond("residual_readers")),
      row_declines("a second reader of the Add", key, ffn_block({.add_reader = true}), Cond("add_readers")),
      row_declines("the Add writes a graph output", key, ffn_block({.add_output = true}), Cond("add_output")),
      row_declines("the FFN's last node feeds the Add itself", key, twice.build(), Cond("no_residual")),
      // The FFN's shape holds the Add's extents with other size-1 axes: the rank rules would
      // bring the moved Add back to the Add's 4-D shape.
      row_declines("an FFN of rank 2, the Add's shape but for size-1 axes", key,
                   ffn_block({.top = {1, 4, 1, 16}, .head = {4, 16}}), Cond("unit_axes")),
      row_declines("an FFN of rank 5, the Add's shape and a size-1 axis", key,
                   ffn_block({.top = {1, 64, 4, 4}, .head = {1, 64, 1, 4, 4}, .tail_in_matmul = {4, 4}}),
                   Cond("unit_axes")),
      fused("a 4-D FFN, the Add's shape with its size-1 axes elsewhere",
            ffn_block({.top = {1, 4, 1, 16}, .head = {1, 1, 4, 16}})),
  };
  run_rule_cases(cases, rules::reduce_rules());
  // x [1, 64, 4, 4] -> head [1, 64, 16] -> MatMul [16, 32] -> [1, 64, 32] -> tail [1, 64, 8, 4].
  ModelBuilder shape_change;
  shape_change.input("x", {1, 64, 8, 4}).init("sh", Array::from_vector(Ints{1, 64, 32}));
  shape_change.init("st", Array::from_vector(Ints{1, 64, 8, 4})).init("sn", Array::from_vector(Ints{1, 64, 32}));
  shape_change.init("w", iota({32, 32})).init("sh2", Array::from_vector(Ints{1, 128, 16}));
  shape_change.init("w2", iota({16, 16}));
  shape_change.node("Relu", {"x"}, {"t"}, "top").node("Reshape", {"t", "sh2"}, {"h"}, "head");
  shape_change.node("MatMul", {"h", "w2"}, {"f0"}, "ffn0").node("Reshape", {"f0", "sh"}, {"f1"}, "mid");
  shape_change.node("MatMul", {"f1", "w"}, {"f"}, "ffn").node("Reshape", {"f", "st"}, {"r"}, "tail");
  shape_change.node("Add", {"t", "r"}, {"s"}, "add").node("Reshape", {"s", "sn"}, {"y"}, "next").output("y");
  // The residual is the second output of a Split.
  ModelBuilder second;
  second.input("x", {1, 128, 4, 4}).init("sh", Array::from_vector(Ints{1, 64, 16}));
  second.init("st", Array::from_vector(Ints{1, 64, 4, 4})).init("sn", Array::from_vector(Ints{1, 64, 16}));
  second.init("w", iota({16, 16})).init("lens", Array::from_vector(Ints{64, 64}));
  second.node("Split", {"x", "lens"}, {"t0", "t"}, "top", {attr("axis", 1)}).output("t0");
  second.node("Reshape", {"t", "sh"}, {"h"}, "head").node("MatMul", {"h", "w"}, {"f"}, "ffn");
  second.node("Reshape", {"f", "st"}, {"r"}, "tail").node("Add", {"t", "r"}, {"s"}, "add");
  second.node("Reshape", {"s", "sn"}, {"y"}, "next").output("y");
  const RuleCase changed[] = {
      row_declines("the residual is no first output", key, second.build(), "no first output"),
      row_declines("an FFN that ends in another shape", key, shape_change.build(), Cond("ffn_shape"))};
  run_rule_cases(changed, rules::reduce_rules());
}

// x -> Relu "top" -> { Add, op "ffn" -> Add } -> y, with an FFN op the rank rules leave as it
// is (a Mul on an input of unknown size, a 5-D Exp) while they bring the Relu and the Add to
// 4-D: the Add's 4-D form meets the FFN's between Reshapes that add or drop size-1 axes
// alone. The whole stage ends with the Add in its 4-D form.
TEST(ReshapePointwise, RaisedResidualBesideAnUnraisedBranch) {
  ModelBuilder unknown;
  unknown.input("x", {4, 3}).input("z", {"n", 1});
  unknown.node("Relu", {"x"}, {"t"}, "top").node("Mul", {"z", "t"}, {"m"}, "ffn");
  unknown.node("Add", {"m", "t"}, {"y"}, "add").output("y");
  // Of rank 1, the Add read by a Neg.
  ModelBuilder vector;
  vector.input("x", {2}).input("z", {"n"});
  vector.node("Relu", {"x"}, {"t"}, "top").node("Mul", {"z", "t"}, {"m"}, "ffn");
  vector.node("Add", {"m", "t"}, {"s"}, "add").node("Neg", {"s"}, {"y"}, "neg").output("y");
  ModelBuilder five;
  five.input("x", {4, 1, 2, 8, 3}).node("Relu", {"x"}, {"t"}, "top").node("Exp", {"t"}, {"m"}, "ffn");
  five.node("Add", {"m", "t"}, {"y"}, "add").output("y");
  const RuleCase cases[] = {
      {.name = "a Mul on an input of unknown size",
       .model = unknown.build_inferred(),
       .rows = {"unsqueeze_to_4d_relu", "unsqueeze_to_4d_add"},
       .feed_shapes = {{"z", {4, 1}}}},
      {.name = "a Mul of rank 1 on an input of unknown size",
       .model = vector.build_inferred(),
       .rows = {"unsqueeze_to_4d_relu", "unsqueeze_to_4d_add"},
       .feed_shapes = {{"z", {2}}}},
      {.name = "a 5-D Exp", .model = five.build_inferred(), .rows = {"squeeze_to_4d_relu", "squeeze_to_4d_add"}}};
  run_rule_cases(cases, registry_rule_groups());
}

}  // namespace
}  // namespace vexa
