// Channel shuffles folded into Conv and uxMatMul weights, and a one-value Mul carried across
// a MatMul into the Conv before it.
#include "matmul_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

// x [2, 3, 4, 5] -> Conv(w[, b]) -> Reshape(split) -> Transpose(perm) -> y.
struct Shuffle {
  // The 1x1 Conv turns x into [2, 8, 4, 5]; this shape then splits the 8 channels into 2 x 4 and
  // leaves the spatial axes alone.
  Ints split = {2, 2, 4, 4, 5};
  // Swapping axes 1 and 2 yields [2, 4, 2, 4, 5], which changes the channel order without touching
  // batch or spatial positions. That is why the move can be done on the Conv's filters instead.
  Ints perm = {0, 2, 1, 3, 4};
  // The leading 8 is the output channel count, so split has to stay consistent with it. With a 3x3
  // kernel and no padding, 4 x 5 shrinks to 2 x 3, which is why that case ends its split in 2, 3.
  Ints w = {8, 3, 1, 1};
  bool bias = true;
  // A computed bias has no values to reorder while the graph is rewritten, so the rule is expected
  // to decline when this is false.
  bool bias_const = true;
  // w[1] * group must equal x[1]; the grouped case uses 2 * 2 = 4. Filters of different groups
  // read different input channels, so moving filter 4 to position 1 would feed it the wrong half
  // of the input.
  int64_t group = 1;
  Ints x = {2, 3, 4, 5};
};
// Builds the graph from the fields of s. The seeds matter: w uses 1 and b uses 2, and the first
// case regenerates the bias with seed 2 to compare it with the rewritten one.
onnx::ModelProto conv_shuffle(const Shuffle& s) {
  ModelBuilder b;
  b.input("x", s.x).init("w", random_const(s.w, 1));
  std::vector<std::string> in = {"x", "w"};
  if (s.bias) {
    // One bias value per output channel, so the length follows the first axis of w.
    operand(b, "b", {s.w[0]}, s.bias_const, 2);
    in.push_back("b");
  }
  // The kernel size is read from the trailing axes of w, so a case changes the kernel by changing
  // w alone.
  const Ints kernel(s.w.begin() + 2, s.w.end());
  b.node("Conv", in, {"c"}, "conv", {attr("kernel_shape", kernel), attr("group", s.group)});
  b.init("split", Array::from_vector(s.split)).node("Reshape", {"c", "split"}, {"r"}, "rs");
  b.node("Transpose", {"r"}, {"y"}, "tp", {attr("perm", s.perm)}).output("y");
  return b.build();
}

TEST(MergeWeightInnerPerm, Conv) {
  const std::vector<std::string> row = {"merge_conv_channel_inner_perm"};
  // The cases that must not fire isolate one condition at a time. Split {2, 8, 20} moves the
  // channels as one block, {2, 1, 8, 4, 5} swaps them with an axis of size 1, and perm {0, 1, 2,
  // 4, 3} moves spatial axes only; in none of them does the order within the channels change. The
  // array is not const because the tolerances are set after it.
  RuleCase cases[] = {
      {.name = "the shuffle leaves one Reshape",
       .model = conv_shuffle({}),
       .rows = row,
       .op_counts = {{"Transpose", 0}, {"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // The surviving Reshape takes the Transpose's name and output, so readers of y need
             // no change, and its target is the shape after the Transpose.
             const auto& rs = only(ir, "Reshape");
             EXPECT_EQ(rs.name(), "tp");
             EXPECT_EQ(rs.output(0), "y");
             EXPECT_EQ(ir.get_const(rs.input(1))->to_vector<int64_t>(), (std::vector<int64_t>{2, 4, 2, 4, 5}));
             const Array before = random_const({8}, 2), after = *ir.get_const("b");
             // The bias viewed as [2, 4] and transposed to [4, 2] reads old entry (k % 2) * 4 + k
             // / 2 at new position k; for k = 3 that is 4 + 1 = 5.
             const int64_t order[] = {0, 4, 1, 5, 2, 6, 3, 7};
             for (int64_t k = 0; k < 8; ++k) EXPECT_EQ(after.at<float>(k), before.at<float>(order[k]));
           }},
      {.name = "other axes moved too: a Transpose stays",
       .model = conv_shuffle({.perm = {0, 2, 3, 1, 4}}),
       .rows = row,
       .op_counts = {{"Transpose", 1}, {"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             // Perm {0, 2, 3, 1, 4} takes [2, 2, 4, 4, 5] to [2, 4, 4, 2, 5]. The filters absorb
             // the swap of the two channel parts, so the Reshape now gives [2, 4, 2, 4, 5] and the
             // remaining Transpose still has to exchange axes 2 and 3.
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{0, 1, 3, 2, 4}}));
             EXPECT_EQ(only(ir, "Reshape").name(), "rs");
             EXPECT_EQ(ir.get_shape("r"), (DimList{2, 4, 2, 4, 5}));
           }},
      {.name = "without a bias", .model = conv_shuffle({.bias = false}), .rows = row},
      {.name = "a 3x3 kernel", .model = conv_shuffle({.split = {2, 4, 2, 2, 3}, .w = {8, 3, 3, 3}}), .rows = row},
      {.name = "float16", .model = as_float16(conv_shuffle({})), .rows = row},
      {.name = "a grouped Conv",
       .model = conv_shuffle({.w = {8, 2, 1, 1}, .group = 2, .x = {2, 4, 4, 5}}),
       .fires = false,
       .rows = row,
       .declines = "attr:n.group"},
      {.name = "a computed bias",
       .model = conv_shuffle({.bias_const = false}),
       .fires = false,
       .rows = row,
       .reason = "bias is computed"},
      {.name = "the channels kept whole",
       .model = conv_shuffle({.split = {2, 8, 20}, .perm = {0, 2, 1}}),
       .fires = false,
       .rows = row,
       .reason = "does not split the channel axis"},
      {.name = "only a unit axis inserted",
       .model = conv_shuffle({.split = {2, 1, 8, 4, 5}, .perm = {0, 2, 1, 3, 4}}),
       .fires = false,
       .rows = row,
       .reason = "does not split the channel axis"},
      {.name = "the split axes keep their order",
       .model = conv_shuffle({.perm = {0, 1, 2, 4, 3}}),
       .fires = false,
       .rows = row,
       .reason = "keeps the split channel axes in order"},
  };
  // Reordering moves values without arithmetic: the outputs are equal exactly.
  for (RuleCase& c : cases) c.atol = c.rtol = 0.0;
  run_rule_cases(cases, fuse_only());
  // A one-dimensional Conv: the weight [8, 3, 1].
  ModelBuilder conv1d;
  // The Conv gives [2, 8, 20], which becomes [2, 2, 4, 20] and then [2, 4, 2, 20]. This is a real
  // channel shuffle, so the number of weight axes is what makes the rule decline.
  conv1d.input("x", Ints{2, 3, 20}).init("w", random_const({8, 3, 1}, 1));
  conv1d.node("Conv", {"x", "w"}, {"c"}, "conv", {attr("kernel_shape", Ints{1})});
  conv1d.init("split", Array::from_vector(Ints{2, 2, 4, 20})).node("Reshape", {"c", "split"}, {"r"}, "rs");
  conv1d.node("Transpose", {"r"}, {"y"}, "tp", {attr("perm", Ints{0, 2, 1, 3})}).output("y");
  const RuleCase one_d[] = {
      {.name = "a 1-D Conv", .model = conv1d.build(), .fires = false, .rows = row, .reason = "fewer than four axes"}};
  run_rule_cases(one_d, fuse_only());
}

TEST(MergeWeightInnerPerm, UxMatMul) {
  const std::vector<std::string> row = {"merge_uxmatmul_inner_perm"};
  // With A [1, 4, 1, 16] and B [1, 4, 1, 6] the product is [1, 16, 1, 6]: A's last axis lands on
  // axis 1 and B's on the last axis. This pair splits the 6 into 2 x 3 and swaps the parts, which
  // B's columns can absorb. The case with A constant splits axis 1 instead, so A's columns take
  // the new order.
  const std::vector<std::pair<std::string, std::optional<Ints>>> split_columns = {{"Reshape", Ints{1, 16, 1, 2, 3}},
                                                                                  {"Transpose", Ints{0, 1, 2, 4, 3}}};
  // C has to follow the reordered axis. A constant C can be rewritten, and a computed C of shape
  // [1, 16, 1, 1] has one value across the six columns, so their order does not matter to it. A
  // computed C of shape [6] differs per column and blocks the rule.
  RuleCase cases[] = {
      {.name = "B constant: its columns, and C [6] laid out as [1, 1, 1, 6]",
       .model = ux_model({.a = {1, 4, 1, 16}, .b = {1, 4, 1, 6}, .c = Ints{6}, .next = split_columns, .b_const = true}),
       .rows = row,
       .op_counts = {{"Transpose", 0}, {"Reshape", 1}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(const_shape(ir, "c"), (Shape{1, 1, 1, 6}));
           }},
      {.name = "A constant: its columns, C along the channels",
       .model = ux_model({.a = {1, 4, 1, 6},
                          .b = {1, 4, 1, 5},
                          .a_const = true,
                          .c = Ints{1, 6, 1, 1},
                          .next = {{"Reshape", Ints{1, 2, 3, 1, 5}}, {"Transpose", Ints{0, 2, 1, 3, 4}}}}),
       .rows = row},
      {.name = "both constant: B is the weight",
       .model =
           ux_model({.a = {1, 4, 1, 16}, .b = {1, 4, 1, 6}, .a_const = true, .next = split_columns, .b_const = true}),
       .rows = row},
      {.name = "a computed C the same along the channels stays",
       .model = ux_model({.a = {1, 4, 1, 16},
                          .b = {1, 4, 1, 6},
                          .c = Ints{1, 16, 1, 1},
                          .c_const = false,
                          .next = split_columns,
                          .b_const = true}),
       .rows = row,
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "uxMatMul").input(2), "c"); }},
      {.name = "float16",
       .model = as_float16(
           ux_model({.a = {1, 4, 1, 16}, .b = {1, 4, 1, 6}, .c = Ints{6}, .next = split_columns, .b_const = true})),
       .rows = row},
      {.name = "a computed C along the channels",
       .model = ux_model({.a = {1, 4, 1, 16},
                          .b = {1, 4, 1, 6},
                          .c = Ints{6},
                          .c_const = false,
                          .next = split_columns,
                          .b_const = true}),
       .fires = false,
       .rows = row,
       .reason = "C is computed and varies along the channels"},
      {.name = "no constant operand",
       .model = ux_model({.a = {1, 4, 1, 16}, .b = {1, 4, 1, 6}, .next = split_columns}),
       .fires = false,
       .rows = row,
       .declines = "const:w"},
  };
  // Reordering moves values without arithmetic: the outputs are equal exactly.
  for (RuleCase& c : cases) c.atol = c.rtol = 0.0;
  run_rule_cases(cases, fuse_only());
  // The kernel reads A [1, 16, 1, 16] as four blocks of K 4 against B's one; its recorded
  // product [1, 16, 1, 6] is not what it computes, so the case stays out of the walk.
  expect_rule_declines(ux_model({.a = {1, 16, 1, 16},
                                 .b = {1, 4, 1, 6},
                                 .next = {{"Reshape", Ints{-1, 16, 1, 2, 3}}, {"Transpose", Ints{0, 1, 2, 4, 3}}},
                                 .b_const = true}),
                       *row_of(rules::matmul_rules().fuse, "merge_uxmatmul_inner_perm"), {"ux", "n0", "n1"},
                       {.declines = "layout"});
}

// x [1, 3, 4, 4] -> Conv(w[, b]) -> back... -> MatMul with o [1, 4, 4, 4] -> fwd... -> Mul(s) -> Add(k) -> y.
struct Cross {
  // Ops placed between the Conv and the MatMul (back) and between the MatMul and the Mul (fwd), in
  // the order the data meets them. An empty list connects the two ends directly.
  std::vector<std::string> back, fwd;
  float s = 2.0f;
  bool bias = true;
  // Input index of the MatMul that the Conv's path feeds; the other operand takes the remaining
  // place.
  int conv_at = 0;
  bool const_first = false;
  // Scaling the Conv would scale both operands, so a factor of 2 would reach the product as 4.
  // This setting overrides conv_at.
  bool conv_twice = false;      // MatMul(t, t)
  bool second_conv = false;     // o from a Conv too
  // A scaled Conv would change the value of c that the graph hands out.
  bool conv_is_output = false;  // the Conv's output is also a graph output
  // The second reader takes p before the Mul, so it would see a scaled product if the factor moved
  // into the Conv.
  bool product_read_twice = false;
  bool mul_is_output = false;
  // Every element is filled with s. Shape {4, 1, 1} therefore holds four equal values, and that
  // case still expects a decline.
  Ints factor_shape = {1};
};
onnx::ModelProto cross(const Cross& c) {
  ModelBuilder b;
  int k = 0;
  // Appends ops one after another to cur and returns the name of the last tensor, or cur itself
  // when ops is empty. The counter k is shared by both calls, so names stay unique: one op in back
  // makes t0, and two in fwd make t1 and t2.
  const auto chain = [&](std::string cur, const std::vector<std::string>& ops, bool forward) {
    for (const std::string& op : ops) {
      const std::string out = "t" + std::to_string(k), name = "n" + std::to_string(k);
      ++k;
      if (op == "Transpose") {
        // The last two axes are both 4, so the shape is unchanged and the MatMul stays valid.
        b.node(op, {cur}, {out}, name, {attr("perm", Ints{0, 1, 3, 2})});
      } else if (op == "Reshape") {
        // Both targets keep the 64 elements of [1, 4, 4, 4]. Before the MatMul, [4, 4, 4] still
        // broadcasts against the other operand; after it, the rank can drop to 2.
        b.init("shape" + name, Array::from_vector(forward ? Ints{16, 4} : Ints{4, 4, 4}));
        b.node(op, {cur, "shape" + name}, {out}, name);
      } else if (op == "Clip") {
        // Clipping does not commute with scaling: with factor 2, an input of 0.8 gives 1.6 when
        // scaled after the Clip but 1 when scaled before it. Factor 1 is the case that may cross.
        b.init("lo" + name, Array::scalar(-1.0f)).init("hi" + name, Array::scalar(1.0f));
        b.node(op, {cur, "lo" + name, "hi" + name}, {out}, name);
      } else if (op == "PRelu") {
        b.init("slope" + name, Array::from_vector(std::vector<float>{0.25f}));
        b.node(op, {cur, "slope" + name}, {out}, name);
      } else if (op == "LeakyRelu") {
        b.node(op, {cur}, {out}, name, {attr("alpha", 0.1f)});
      } else {
        b.node(op, {cur}, {out}, name);
      }
      cur = out;
    }
    return cur;
  };
  // Four filters over a 4 x 4 image give c the shape [1, 4, 4, 4], whose square matrices can stand
  // on either side of the MatMul.
  b.input("x", Ints{1, 3, 4, 4}).init("w", random_const({4, 3, 1, 1}, 1));
  std::vector<std::string> in = {"x", "w"};
  if (c.bias) {
    b.init("b", random_const({4}, 2));
    in.push_back("b");
  }
  b.node("Relu", {"x"}, {"xr"}, "pre");  // the Conv's data has a producer
  in[0] = "xr";
  b.node("Conv", in, {"c"}, "conv", {attr("kernel_shape", Ints{1, 1})});
  if (c.conv_is_output) b.output("c");
  const std::string path = chain("c", c.back, false);
  std::string other = "o";
  if (c.second_conv) {
    b.init("w2", random_const({4, 3, 1, 1}, 3))
        .node("Conv", {"xr", "w2"}, {"o"}, "conv2", {attr("kernel_shape", Ints{1, 1})});
  } else {
    b.input("o", Ints{1, 4, 4, 4});
  }
  std::vector<std::string> mm_in =
      c.conv_at == 0 ? std::vector<std::string>{path, other} : std::vector<std::string>{other, path};
  if (c.conv_twice) mm_in = {path, path};
  b.node("MatMul", mm_in, {"p"}, "mm");
  if (c.product_read_twice) b.node("Relu", {"p"}, {"side"}, "side").output("side");
  const std::string last = chain("p", c.fwd, true);
  std::vector<float> s(static_cast<size_t>(shape_size(Shape(c.factor_shape.begin(), c.factor_shape.end()))), c.s);
  b.init("s", Array::from_vector(s, Shape(c.factor_shape.begin(), c.factor_shape.end())));
  b.node("Mul", c.const_first ? std::vector<std::string>{"s", last} : std::vector<std::string>{last, "s"}, {"m"},
         "mul");
  if (c.mul_is_output) b.output("m");
  // The Add gives the Mul a reader, so y survives when the Mul is removed and its input shows what
  // replaced m.
  b.init("k", Array::scalar(0.5f)).node("Add", {"m", "k"}, {"y"}, "add").output("y");
  return b.build();
}

TEST(CrossMatMulMulIntoConv, Cases) {
  const std::vector<std::string> row = {"cross_matmul_fuse_const_mul_into_conv"};
  // Returns a check that the Conv reads exactly these inputs. The list is captured by value
  // because the check runs after this call has returned.
  const auto scaled = [](std::vector<std::string> conv_inputs) {
    return [conv_inputs](const IRGraph& ir) { EXPECT_EQ(inputs_of(node_of(ir, "conv")), conv_inputs); };
  };
  // A blocker after the MatMul is reported by what stopped the factor, such as a Clip, while one
  // between the Conv and the MatMul shows up as no operand that comes from a Conv. Relu, PRelu and
  // LeakyRelu let a factor through unless it is negative: Relu(-2 * 1) is 0, but -2 * Relu(1) is
  // -2.
  const RuleCase cases[] = {
      {.name = "a Conv with bias before input 0",
       .model = cross({}),
       .rows = row,
       .op_counts = {{"Mul", 0}},
       .check =
           [](const IRGraph& ir) {
             // Weight and bias must both be scaled, since s * (w * x + b) = (s * w) * x + s * b.
             EXPECT_EQ(inputs_of(node_of(ir, "conv")), (std::vector<std::string>{"xr", "w_mul", "b_mul"}));
             EXPECT_EQ(node_of(ir, "add").input(0), "p");
           }},
      {.name = "Relu and Reshape after, Transpose before input 1",
       .model = cross({.back = {"Transpose"}, .fwd = {"Relu", "Reshape"}, .s = 0.5f, .conv_at = 1}),
       .rows = row},
      {.name = "the constant first", .model = cross({.const_first = true}), .rows = row},
      {.name = "a PRelu and a LeakyRelu with a positive factor",
       .model = cross({.back = {"PRelu"}, .fwd = {"LeakyRelu"}}),
       .rows = row},
      {.name = "a negative factor across Transposes and Reshapes",
       .model = cross({.back = {"Transpose", "Reshape"}, .fwd = {"Transpose"}, .s = -1.5f}),
       .rows = row},
      {.name = "factor 0 across a Relu",
       .model = cross({.back = {"Relu"}, .s = 0.0f}),
       .rows = row,
       .check =
           [](const IRGraph& ir) { EXPECT_TRUE(rules::all_equal(*ir.get_const(node_of(ir, "conv").input(1)), 0.0)); }},
      {.name = "a Clip with factor 1", .model = cross({.back = {"Clip"}, .fwd = {"Clip"}, .s = 1.0f}), .rows = row},
      {.name = "a factor of shape [1, 1, 1, 1]", .model = cross({.factor_shape = {1, 1, 1, 1}}), .rows = row},
      {.name = "no bias", .model = cross({.bias = false}), .rows = row, .check = scaled({"xr", "w_mul"})},
      {.name = "both operands from Convs: the one at input 0",
       .model = cross({.second_conv = true}),
       .rows = row,
       .check =
           [](const IRGraph& ir) {
             // The product is linear in each operand, so the factor goes into one Conv and the
             // other must keep its weight.
             EXPECT_EQ(inputs_of(node_of(ir, "conv2")), (std::vector<std::string>{"xr", "w2"}));
           }},
      {.name = "float16", .model = as_float16(cross({.back = {"Relu"}})), .rows = row},
      {.name = "a negative factor after a Relu",
       .model = cross({.fwd = {"Relu"}, .s = -2.0f}),
       .fires = false,
       .rows = row,
       .reason = "does not cross an activation"},
      {.name = "a negative factor, a Relu before the MatMul",
       .model = cross({.back = {"Relu"}, .fwd = {"Transpose"}, .s = -2.0f}),
       .fires = false,
       .rows = row,
       .reason = "comes from a Conv"},
      {.name = "a Clip after with factor 2",
       .model = cross({.fwd = {"Clip"}}),
       .fires = false,
       .rows = row,
       .reason = "does not cross a Clip"},
      {.name = "a Clip before with factor 2",
       .model = cross({.back = {"Clip"}}),
       .fires = false,
       .rows = row,
       .reason = "comes from a Conv"},
      {.name = "a factor of two values",
       .model = cross({.factor_shape = {4, 1, 1}}),
       .fires = false,
       .rows = row,
       .reason = "no one-value constant"},
      {.name = "is a graph output, which would lose its writer",
       .model = cross({.mul_is_output = true}),
       .fires = false,
       .rows = row,
       .reason = "is a graph output, which would lose its writer"},
      {.name = "the product read twice",
       .model = cross({.product_read_twice = true}),
       .fires = false,
       .rows = row,
       .reason = "the way to a Mul stops at"},
      {.name = "a graph output on the way back",
       .model = cross({.conv_is_output = true}),
       .fires = false,
       .rows = row,
       .reason = "comes from a Conv"},
      {.name = "one Conv behind both inputs",
       .model = cross({.conv_twice = true}),
       .fires = false,
       .rows = row,
       .reason = "reaches both inputs"},
  };
  // The tolerances keep their defaults here, unlike in the shuffle tests: scaling weights is
  // arithmetic, and a factor such as -1.5 can round differently before the sums than after them.
  run_rule_cases(cases, fuse_only());
}

}  // namespace
}  // namespace vexa
