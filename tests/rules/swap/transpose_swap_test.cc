// The Transpose swap engine through the module's tables: the 31 neighbours in both orders,
// each adjustment's edge cases, the direction, absorption, the fusion guard, the Cast guard
// of both rules and the fixed point.
#include <algorithm>

#include "../../common/quant_record.h"
#include "swap_fixture.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using rules::contains;
using rules::known_dims;

// A Transpose and its neighbour `op`.
//   order 0:  x -> Transpose(perm) -> a -> op(a, consts...) -> y
//   order 1:  x -> Sigmoid -> p -> op(p, consts...) -> a -> Transpose(perm) -> y, p also
//             read by a side Relu (a graph output): the fan-out marks the Transpose to move
//             towards the inputs.
// `data_at` places the data among the op's inputs (Concat, a constant first).
struct TpPair {
  // The op type as the graph spells it, such as "Relu" or "uxMish". The word in the rule key can
  // differ from it, so a Swap carries that word separately.
  std::string op;
  int order = 0;
  // The shape of the graph input in both orders. In order 1 that is what the op reads, and the
  // Transpose then works on the op's output, so a rank the op changes must still fit the perm.
  Shape x;
  // Output axis i of the Transpose is input axis perm[i]: with {0, 2, 3, 1} a tensor [1, 3, 4, 5]
  // comes out as [1, 4, 5, 3].
  Ints perm;
  // The op's other inputs, in input order. Their shapes are those the op sees before the exchange:
  // in order 0 that is the transposed layout, in order 1 the layout of x. The names let a check
  // find a constant again, as the Slice test does with "ax".
  std::vector<std::pair<std::string, Array>> consts = {};
  std::vector<onnx::AttributeProto> attrs = {};
  // Counted among the constants: with constants c0 and c1, 0 gives (data, c0, c1), 1 gives (c0,
  // data, c1) and 2 gives (c0, c1, data). A larger value is cut to the last place.
  size_t data_at = 0;
  Elem elem = kF;
  int64_t opset = 13;
  // Set by the Cast rows, where the op changes the element type. It becomes the declared type of y
  // and also decides which type the new middle tensor must have.
  int32_t out_elem = -1;  // element type of y (-1: that of x)
};

// Builds the model for one pair. The two nodes that matter are named "op" and "tp" in both orders,
// and the checks look them up by these names after the exchange, whatever their position has
// become.
onnx::ModelProto tp_model(const TpPair& p) {
  Chain c(p.x, p.elem, p.opset);
  std::vector<In> op_in;
  for (const auto& [name, value] : p.consts) op_in.push_back(cst(name, value));
  // The data goes in after the constants are listed, so that its place can be chosen. The min
  // keeps the insertion point inside the list: a data_at of 1 with no constants would otherwise be
  // an iterator past the end.
  op_in.insert(op_in.begin() + static_cast<std::ptrdiff_t>(std::min(p.data_at, op_in.size())), data_in);
  const onnx::AttributeProto perm = attr("perm", p.perm);
  if (p.order == 0) {
    c.op("Transpose", {}, {perm}).named("tp");
    c.op(p.op, op_in, p.attrs).named("op");
  } else {
    // The Sigmoid gives the pair an input that is computed and has a second reader. Its output
    // lies between 0 and 1, which also keeps an op such as Log defined on it.
    c.op("Sigmoid").named("pre");
    // The second reader of the Sigmoid's output. Without it the Transpose would have no reason to
    // move up, and the order 1 rows would be refused for their direction and not tested for their
    // own subject.
    c.side("Relu", "y2");
    c.op(p.op, op_in, p.attrs).named("op");
    c.op("Transpose", {}, {perm}).named("tp");
  }
  // Without an explicit out_elem, y is declared with the type of x. A Cast has to pass its target
  // type here, since its output type differs from its input type.
  return c.build("y", std::nullopt, p.out_elem < 0 ? p.elem : Elem(p.out_elem));
}

// The key names the two nodes in the order they stand before the exchange: "add" gives
// swap_transpose_add for order 0 and swap_add_transpose for order 1.
std::string key_of(const std::string& word, int order) {
  return order == 0 ? "swap_transpose_" + word : "swap_" + word + "_transpose";
}

// The exchanged pair: the neighbour now reads what the Transpose read (order 0), or the
// Transpose feeds the neighbour (order 1); the tensor between them has `mid_shape` (when
// given) and the element type of the pair's far end.
void expect_exchanged(const IRGraph& ir, int order, const std::optional<Shape>& mid_shape, DType mid_dtype) {
  // Both nodes are looked up by name after the rule has run, so the exchange has to keep the names
  // "op" and "tp" on the nodes it moves.
  const onnx::NodeProto& op = node_of(ir, "op");
  const onnx::NodeProto& tp = node_of(ir, "tp");
  // The tensor between the two nodes is the output of whichever node now comes first: the op in
  // order 0, the Transpose in order 1.
  const std::string& mid = order == 0 ? op.output(0) : tp.output(0);
  // In order 0 the Transpose has a single input, so its position is known. In order 1 the op may
  // read the data at any input, as a Concat or a Sub with its constant first does, so the whole
  // input list is searched.
  if (order == 0)
    EXPECT_EQ(tp.input(0), mid) << "the Transpose reads the neighbour";
  else
    EXPECT_TRUE(std::find(op.input().begin(), op.input().end(), mid) != op.input().end()) << "the neighbour reads T";
  // The middle tensor has another shape than the one it replaces, and after a Cast another type
  // too, so it must carry a new name and not that of the old middle tensor.
  EXPECT_TRUE(mid.ends_with("_sw")) << mid;
  if (mid_shape) {
    // This reads the shape recorded in the graph. It catches an exchange that computes the right
    // values but leaves a wrong shape behind for the rules that run next.
    EXPECT_EQ(known_dims(ir, mid), *mid_shape) << "middle shape";
  }
  // Checked apart from the shape, because across a Cast the type of the middle tensor changes with
  // the exchange even where its shape is right.
  EXPECT_EQ(ir.get_dtype(mid), mid_dtype) << "middle element type";
}

// One row of the tests below: a pair to build and what must become of it. rule_case turns it into
// a RuleCase, adding the checks that are the same for each exchange that fires.
struct Swap {
  std::string name;
  TpPair pair;
  std::string word;                     // the key's op word; empty: must not fire
  // In order 0 this is the op applied straight to x; in order 1 it is x with its axes permuted,
  // before the op has run. Left empty, the shape is not compared, though the name and the type of
  // the tensor still are.
  std::optional<Shape> mid_shape = {};  // of the new middle tensor
  // Runs after the common checks, on the graph as the rules left it. It is for what is special to
  // an op, such as a renumbered axis or the new shape of a constant.
  std::function<void(const IRGraph&)> check = {};
  bool exact = true;     // a reduction may sum in another order after the exchange
  // This field decides what rule_case expects: empty means the rule must fire, any text means it
  // must decline. In a declining row mid_shape, check and exact are not used.
  std::string declines;  // not empty: the row declines, its reason holding this
};
// The pair stays: the row of `word` declines with a reason holding `reason`.
Swap refused(std::string name, TpPair pair, std::string word, std::string reason) {
  // The shape and the check stay empty, since there is no new middle tensor to look at when the
  // pair is left as it was.
  return {.name = std::move(name), .pair = std::move(pair), .word = std::move(word), .declines = std::move(reason)};
}

// The tolerances start at zero, so a row that fires must reproduce the old outputs exactly: an
// exchange only reorders elements unless the op sums over them.
RuleCase rule_case(const Swap& s) {
  RuleCase c{.name = s.name, .model = tp_model(s.pair), .fires = s.declines.empty(), .atol = 0.0, .rtol = 0.0};
  if (!c.fires) {
    // A declining row names the key in rows and not in fired, and gives the text to look for in
    // the reason. A refusal for another cause than the one under test therefore does not pass.
    c.rows = {key_of(s.word, s.pair.order)};
    c.reason = s.declines;
    return c;
  }
  c.fired = {key_of(s.word, s.pair.order)};
  // The model holds one Transpose and the exchange must leave one: neither a second one added on
  // another input nor the first one dropped.
  c.op_counts = {{"Transpose", 1}};
  // Softmax and the normalisations add up the same numbers, but after the exchange they lie along
  // another axis, and floating-point sums depend on the order of the terms. Such rows give up the
  // zero tolerances.
  if (!s.exact) c.atol = c.rtol = std::nullopt;
  const int order = s.pair.order;
  // The type at the pair's output end, which is that of the input unless the op is a Cast with
  // out_elem set.
  const DType mid_dtype = s.pair.out_elem < 0 ? dtype_from_onnx(s.pair.elem.code) : dtype_from_onnx(s.pair.out_elem);
  const DType in_dtype = dtype_from_onnx(s.pair.elem.code);
  // In order 0 the op now comes first, so the middle has the type the op produces; in order 1 the
  // Transpose comes first and keeps the input type. For a float32 input cast to INT64 that means
  // INT64 in the middle for order 0 and float32 for order 1. The captures are copies, so the check
  // does not depend on the lifetime of the Swap.
  c.check = [order, mid = s.mid_shape, check = s.check, d = order == 0 ? mid_dtype : in_dtype](const IRGraph& ir) {
    expect_exchanged(ir, order, mid, d);
    if (check) check(ir);
  };
  return c;
}
// The rows of a test run against the module's whole table of swap rules, not against one rule
// called directly. A row thus also shows that the key is registered and that no other row of the
// table disturbs the result.
void run_swaps(const std::vector<Swap>& swaps) {
  std::vector<RuleCase> cases;
  for (const Swap& s : swaps) cases.push_back(rule_case(s));
  run_rule_cases(cases, rules::swap_rules());
}

// The value of the constant `name` the node `node` reads at `input`.
Array const_read(const IRGraph& ir, const std::string& node, int input) {
  // The result is dereferenced without a test, so use this only for an input that is known to hold
  // a constant. It goes through the node's current input name and so finds a constant that was
  // stored under a new name.
  return *ir.get_const(node_of(ir, node).input(input));
}
// Reads the attribute from the exchanged op. The tests that use it expect a non-negative axis,
// also where the model gave a negative one or none at all.
int64_t axis_of(const IRGraph& ir) { return ir.get_attr_int(node_of(ir, "op"), "axis"); }

// Used as a map of axes, axis k of the transposed tensor is axis kNhwc[k] of x: 1 becomes 2, 2
// becomes 3 and 3 becomes 1. An op moved in front of the Transpose is renumbered by this map, an
// op moved behind it by the inverse. As the two differ, a rule that mixes them up gives wrong axes
// here, which a perm that is its own inverse would hide.
const Ints kNhwc = {0, 2, 3, 1};  // inverse: {0, 3, 1, 2}

// ---- the op types without adjustment ----------------------------------------------------------

TEST(SwapTranspose, ShapeKeepingOpsBothOrders) {
  // The tests whose models hold ux operators call this before they build any model; those with
  // standard operators alone do without it.
  install_op_extension_hooks();
  // Each op with the word of its key. The word is not simply the lower-case name: uxGelu gives
  // "uxgelu", but uxMish gives "mish" and uxSwish "swish".
  const std::pair<const char*, const char*> ops[] = {
      {"Relu", "relu"},       {"Clip", "clip"},   {"LeakyRelu", "leakyrelu"},
      {"uxGelu", "uxgelu"},   {"uxMish", "mish"}, {"uxSwish", "swish"},
      {"Sigmoid", "sigmoid"}, {"Elu", "elu"},     {"Exp", "exp"},
      {"Tanh", "tanh"},       {"Log", "log"},
  };
  std::vector<Swap> swaps;
  for (const auto& [op, word] : ops) {
    // Log reads the positive output of the order-1 Sigmoid; on the raw input it is NaN.
    if (std::string_view(op) != "Log")
      swaps.push_back(
          {std::string(op) + " after", {.op = op, .x = {1, 3, 4, 5}, .perm = kNhwc}, word, Shape{1, 3, 4, 5}});
    // The Transpose now reads the Sigmoid's output, so the middle already has the NHWC shape [1,
    // 4, 5, 3]. In the order 0 rows the op reads x itself and the middle keeps [1, 3, 4, 5].
    swaps.push_back({std::string(op) + " before",
                     {.op = op, .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc},
                     word,
                     Shape{1, 4, 5, 3}});
  }
  // Clip with its bounds as constants, and a 3-D Transpose.
  swaps.push_back(
      {"Clip with constant bounds",
       {.op = "Clip", .x = {2, 3, 4}, .perm = {2, 0, 1}, .consts = {{"lo", f32({}, -0.5)}, {"hi", f32({})}}},
       "clip",
       Shape{2, 3, 4}});
  // The Clip row above also shows that its bounds are left alone: they are 0-d and have no axis
  // that the perm could move.
  run_swaps(swaps);
}

TEST(SwapTranspose, GluKeepsItsChannelAxis) {
  install_op_extension_hooks();
  const auto glu = [](int64_t axis) { return std::vector{attr("axis", axis)}; };
  // The op halves axis 1, so 4 channels become 2. In order 0 the op now runs first and the middle
  // is [1, 2, 3, 5]; in order 1 the Transpose runs first and the middle still has 4 channels. The
  // row that moves the channel axis uses [1, 4, 4, 5], where axes 1 and 2 are equally long: the
  // shapes would fit after an exchange, but the wrong axis would be halved.
  run_swaps({
      {"axis 1 with H and W exchanged",
       {.op = "uxGlu", .x = {1, 4, 3, 5}, .perm = {0, 1, 3, 2}, .attrs = glu(1)},
       "uxglu",
       Shape{1, 2, 3, 5}},
      {"before the Transpose",
       {.op = "uxGlu", .order = 1, .x = {1, 4, 3, 5}, .perm = {0, 1, 3, 2}, .attrs = glu(1)},
       "uxglu",
       Shape{1, 4, 5, 3}},
      refused("the channel axis moves", {.op = "uxGlu", .x = {1, 4, 4, 5}, .perm = {0, 2, 1, 3}, .attrs = glu(1)},
              "uxglu", "the new axis order [0, 2, 1, 3] moves the channel axis 1, which it halves"),
      refused("axis 2", {.op = "uxGlu", .x = {1, 3, 4, 6}, .perm = {0, 1, 3, 2}, .attrs = glu(2)}, "uxglu",
              "it halves along axis 2, not the channel axis 1"),
      refused("a 3-D perm", {.op = "uxGlu", .x = {4, 3, 6}, .perm = {0, 2, 1}, .attrs = glu(1)}, "uxglu",
              "the new axis order [0, 2, 1] is not 4-D"),
  });
}

// ---- element-wise ops -------------------------------------------------------------------------

TEST(SwapTranspose, ElementwiseConstantsFollowThePermutation) {
  // Builds a check on the shape of the rewritten constant. Rows with the constant first pass input
  // 0, as the op's input order must survive the exchange: for Sub and Div the two sides are not
  // interchangeable.
  const auto stored_shape = [](Shape want, int input = 1) {
    return [want, input](const IRGraph& ir) { EXPECT_EQ(const_read(ir, "op", input).shape(), want); };
  };
  // Broadcasting aligns shapes at their last axis, so a short constant is first filled up with
  // leading ones and then permuted. In order 0 the inverse applies: [3] is read as [1, 1, 1, 3]
  // and stored as [1, 3, 1, 1], and [5, 3] becomes [1, 1, 5, 3] and then [1, 3, 1, 5]. In order 1
  // the perm itself applies: [4, 5] becomes [1, 1, 4, 5] and then [1, 4, 5, 1]. Without the
  // filling, [3] would meet the last axis of x, which has 5 elements.
  run_swaps({
      // perm [0,2,3,1] first: the constant is transposed by the inverse [0,3,1,2].
      {"Add [C] after NHWC",
       {.op = "Add", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({3})}}},
       "add",
       Shape{1, 3, 4, 5},
       stored_shape({1, 3, 1, 1})},
      {"Mul [1,C,1,1] before NHWC",
       {.op = "Mul", .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({1, 3, 1, 1})}}},
       "mul",
       Shape{1, 4, 5, 3},
       stored_shape({1, 1, 1, 3})},
      {"a full-rank constant is only transposed",
       {.op = "Div", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({1, 4, 5, 3})}}},
       "div",
       Shape{1, 3, 4, 5},
       stored_shape({1, 3, 4, 5})},
      {"a constant [1] becomes [1,1,1,1]",
       {.op = "Mul", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({1})}}},
       "mul",
       Shape{1, 3, 4, 5},
       stored_shape({1, 1, 1, 1})},
      {"a 0-d constant stays",
       {.op = "Add", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({})}}},
       "add",
       Shape{1, 3, 4, 5},
       stored_shape({})},
      {"Sub with the constant first",
       {.op = "Sub", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({5, 3})}}, .data_at = 1},
       "sub",
       Shape{1, 3, 4, 5},
       stored_shape({1, 3, 1, 5}, 0)},
      {"Div with the constant first, before the Transpose",
       {.op = "Div", .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({4, 5})}}, .data_at = 1},
       "div",
       Shape{1, 4, 5, 3},
       stored_shape({1, 4, 5, 1}, 0)},
      {"a constant that widens the data",
       {.op = "Add", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"c", f32({2, 1, 1, 1})}}},
       "add",
       Shape{2, 3, 4, 5}},
      {"PRelu slope [C]",
       {.op = "PRelu", .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"s", f32({3}, -1.0)}}},
       "prelu",
       Shape{1, 3, 4, 5},
       stored_shape({1, 3, 1, 1})},
      {"PRelu before the Transpose",
       {.op = "PRelu", .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"s", f32({1, 3, 1, 1}, -1.0)}}},
       "prelu",
       Shape{1, 4, 5, 3}},
      {"float16 data and constant",
       {.op = "Mul",
        .x = {1, 3, 4, 5},
        .perm = kNhwc,
        .consts = {{"c", f32({3}).astype(DType::float16)}},
        .elem = DType::float16},
       "mul",
       Shape{1, 3, 4, 5},
       [](const IRGraph& ir) { EXPECT_EQ(const_read(ir, "op", 1).dtype(), DType::float16); }},
      refused("a constant of larger rank than the data",
              {.op = "Add", .x = {3, 4}, .perm = {1, 0}, .consts = {{"c", f32({2, 4, 3})}}}, "add",
              "has 3 axes, more than the 2 of the data"),
      // The Transpose would have to move onto the data of lower rank the constant widens.
      refused("data of lower rank widened by the constant, before the Transpose",
              {.op = "Add", .order = 1, .x = {5}, .perm = kNhwc, .consts = {{"c", f32({1, 3, 4, 5})}}}, "add",
              "the rank of its data"),
  });
}

// A constant that another node reads too is written under a new name; the other reader keeps
// the old value.
TEST(SwapTranspose, SharedConstantGetsANewName) {
  // "op" needs the constant as [1, 3, 1, 1] after the exchange, while "other" multiplies it with z
  // of shape [3]. Rewritten in place, the constant would turn y2 from [3] into [1, 3, 1, 3], a
  // change in a part of the graph that has nothing to do with the pair.
  ModelBuilder b;
  b.input("x", Ints{1, 3, 4, 5})
      .input("z", Ints{3})
      .init("c", f32({3}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Add", {"a", "c"}, {"y"}, "op")
      .node("Mul", {"z", "c"}, {"y2"}, "other")
      .output("y")
      .output("y2");
  // The second output y2 is compared as well, with zero tolerance, so the values the other reader
  // gets are covered and not just the name it reads.
  run_rule_cases(std::vector<RuleCase>{{.name = "shared",
                                        .model = b.build(),
                                        .fired = {"swap_transpose_add"},
                                        .atol = 0.0,
                                        .rtol = 0.0,
                                        .check =
                                            [](const IRGraph& ir) {
                                              EXPECT_EQ(node_of(ir, "other").input(1), "c");
                                              EXPECT_NE(node_of(ir, "op").input(1), "c");
                                              // The old constant must keep its shape, not merely
                                              // its name.
                                              EXPECT_EQ(ir.get_const("c")->shape(), Shape{3});
                                            }}},
                 rules::swap_rules());
}

// Neighbours with no constant to lay out anew, or none with one computed input.
TEST(SwapTranspose, ElementwiseRefusals) {
  // The second operand comes out of a Sigmoid and is known only at run time. Its layout cannot be
  // changed by rewriting a constant: the exchange would need another Transpose on that branch, and
  // the count would grow where it should stay the same.
  const auto two_computed = [](const char* op) {
    ModelBuilder b;
    b.input("x", Ints{1, 3, 4, 5})
        .input("s", Ints{1, 4, 5, 3})
        .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
        .node("Sigmoid", {"s"}, {"sl"}, "slope")
        .node(op, {"a", "sl"}, {"y"}, "op")
        .output("y");
    return b.build();
  };
  // Add of two constants before a Transpose: nothing to relink the Transpose to.
  ModelBuilder consts;
  // The result [1, 3, 4, 5] of the first Add has no computed source, so a Transpose moved up would
  // have no data tensor to read. The last Add joins the transposed result, [1, 4, 5, 3], with x
  // and so gives the graph a real input.
  consts.input("x", Ints{1, 4, 5, 3})
      .init("c0", f32({1, 3, 4, 5}))
      .init("c1", f32({3, 1, 1}))
      .node("Add", {"c0", "c1"}, {"a"}, "op")
      .node("Transpose", {"a"}, {"t"}, "tp", {attr("perm", kNhwc)})
      .node("Add", {"t", "x"}, {"y"}, "sum")
      .output("y");
  // The two models made by two_computed differ in the op alone, so Add and PRelu are held to the
  // same rule although the second input of a PRelu is a slope and not an operand.
  run_rule_cases(std::vector<RuleCase>{{.name = "Add of two computed tensors",
                                        .model = two_computed("Add"),
                                        .fires = false,
                                        .rows = {"swap_transpose_add"},
                                        .reason = "more than one computed input"},
                                       {.name = "PRelu with a computed slope",
                                        .model = two_computed("PRelu"),
                                        .fires = false,
                                        .rows = {"swap_transpose_prelu"},
                                        .reason = "more than one computed input"},
                                       {.name = "no computed input",
                                        .model = consts.build(),
                                        .fires = false,
                                        .rows = {"swap_add_transpose"},
                                        .reason = "no computed input"}},
                 rules::swap_rules());
}

// ---- guards ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, Array>> bn_consts(int64_t c) {
  // The four values per channel in the operator's input order, scale, bias, mean and variance, as
  // inputs 1 to 4. The argument must equal the size of axis 1 of the data.
  return {{"scale", f32({c})}, {"bias", f32({c})}, {"mean", f32({c}, 0.0)}, {"var", f32({c}, 1.0)}};
}

// Conv and BatchNormalization read axis 1 as channels and bind their constants to it. A Transpose
// may therefore pass only if it leaves axis 1 in place, and a Conv must also treat its other axes
// alike.
TEST(SwapTranspose, ConvAndBatchNormalizationGuards) {
  const std::vector<onnx::AttributeProto> k1 = {attr("kernel_shape", Ints{1, 1})};
  // The weight takes 4 input channels to 6 output channels, so the middle shape shows that the
  // Conv has run: [1, 4, 3, 5] becomes [1, 6, 3, 5]. The row that moves the channels passes [1, 4,
  // 4, 5], where both layouts have 4 channels, so that the guard has to refuse it and not a
  // mismatch with the weight.
  const auto conv = [&](Ints perm, std::vector<onnx::AttributeProto> attrs, Shape x = {1, 4, 3, 5}) {
    return TpPair{.op = "Conv",
                  .x = std::move(x),
                  .perm = std::move(perm),
                  .consts = {{"w", f32({6, 4, 1, 1})}, {"b", f32({6})}},
                  .attrs = std::move(attrs)};
  };
  // With strides [2, 1] the Conv reads [1, 4, 5, 3] and gives [1, 6, 3, 3]. Run on x = [1, 4, 3,
  // 5] first it would give [1, 6, 2, 5], which the Transpose turns into [1, 6, 5, 2]: the stride
  // has hit the other axis.
  auto strided = k1;
  strided.push_back(attr("strides", Ints{2, 1}));
  // These pads add one row before and one after along H and nothing along W. [1, 4, 5, 3] grows to
  // 7 by 3, whereas x = [1, 4, 3, 5] padded first would end up as 5 by 5.
  auto padded = k1;
  padded.push_back(attr("pads", Ints{1, 0, 1, 0}));
  // The perm [2, 1, 0, 3] may pass although it moves the batch axis: the Conv had a batch of 3 and
  // gets one of 1. The perm [3, 1, 2, 0] on [6, 4, 1, 1] goes the other way: the Conv read [1, 4,
  // 1, 6], one map of width 6, and would get six batches of a single point each. The batch guard
  // looks at this growth from 1. The BatchNormalization row that is refused has three axes of
  // length 4, so its shapes would fit and the channel guard has to act.
  run_swaps({
      {"1x1 Conv, H and W exchanged", conv({0, 1, 3, 2}, k1), "conv", Shape{1, 6, 3, 5}},
      {"1x1 Conv, batch and H exchanged", conv({2, 1, 0, 3}, k1), "conv", Shape{1, 6, 3, 5}},
      refused("the channel axis moves", conv({0, 2, 1, 3}, k1, {1, 4, 4, 5}), "conv",
              "would move its channel axis 1, which it reads as its input channels"),
      refused("a 3x3 kernel",
              {.op = "Conv", .x = {1, 4, 5, 5}, .perm = {0, 1, 3, 2}, .consts = {{"w", f32({4, 4, 3, 3})}}}, "conv",
              "not 1x1"),
      // A stride or a pad picks rows and columns by axis: the exchange would change them.
      refused("a stride along one axis", conv({0, 1, 3, 2}, strided), "conv", "its strides [2, 1] are not all 1"),
      refused("pads along one axis", conv({0, 1, 3, 2}, padded), "conv", "its pads [1, 0, 1, 0] are not all 0"),
      // A one-map Conv would run on a batch of vectors again, the layout that
      // swap_conv_reshape_transpose takes it out of: the two would take turns.
      refused("a batch of vectors behind the Transpose", conv({3, 1, 2, 0}, k1, {6, 4, 1, 1}), "conv",
              "would give the Conv a batch of 6 where it has 1"),
      {"BatchNormalization, H and W exchanged",
       {.op = "BatchNormalization", .x = {1, 4, 3, 5}, .perm = {0, 1, 3, 2}, .consts = bn_consts(4)},
       "bn",
       Shape{1, 4, 3, 5}},
      {"BatchNormalization before the Transpose",
       {.op = "BatchNormalization", .order = 1, .x = {1, 4, 3, 5}, .perm = {0, 1, 3, 2}, .consts = bn_consts(4)},
       "bn",
       Shape{1, 4, 5, 3}},
      refused("BatchNormalization with the channels moved",
              {.op = "BatchNormalization", .x = {1, 4, 4, 4}, .perm = kNhwc, .consts = bn_consts(4)}, "bn",
              "would move its channel axis 1, along which it normalises"),
  });

  // The Transpose after the Conv towards the inputs, where it would merge with the one in
  // front: the batch guard holds in that direction too.
  ModelBuilder b;
  // Here tp0 turns [6, 4, 1, 1] into [1, 4, 1, 6], the Conv gives [1, 6, 1, 6] and tp turns that
  // into [6, 6, 1, 1]. If tp moved above the Conv and merged with tp0, the two would cancel and
  // the Conv would read the batch of 6 again.
  b.input("x", {6, 4, 1, 1}).init("w", f32({6, 4, 1, 1}));
  b.node("Transpose", {"x"}, {"t0"}, "tp0", {attr("perm", Ints{3, 1, 2, 0})})
      .node("Conv", {"t0", "w"}, {"c"}, "op", k1)
      .node("Transpose", {"c"}, {"y"}, "tp", {attr("perm", Ints{3, 1, 2, 0})})
      .output("y");
  // Calls the rule directly on the pair "op", "tp". The table could also match tp0 with the Conv,
  // and the result would not show which of the two pairs was refused.
  expect_rule_declines(b.build(), rules::_p_swap_transpose, {"op", "tp"},
                       {.reason = "would give the Conv a batch of 6 where it has 1"});
}

TEST(SwapTranspose, DtypeCastGuard) {
  install_op_extension_hooks();
  // The two types are attributes of the op and not those of the graph's tensors: elem and out_elem
  // keep their defaults, so the common check expects a float32 middle tensor in the rows that
  // fire.
  const auto cast = [](const char* i, const char* o, int order) {
    return TpPair{.op = "uxDtypeCast",
                  .order = order,
                  .x = {1, 3, 4, 5},
                  .perm = kNhwc,
                  .attrs = {attr("i_dtype", i), attr("o_dtype", o)}};
  };
  // What counts is the data the Transpose works on before and after. In order 0 it moves from the
  // input type to the output type, so int8 to float32 is refused; in order 1 it moves back onto
  // int8 and may pass. The rows with int16, and those from float16 to float32, may pass in both
  // orders.
  run_swaps({
      refused("int8 to float32, Transpose first", cast("int8", "float32", 0), "uxdtypecast",
              "leave its int8 data for float32 data"),
      {"int8 to float32, Transpose after: onto int8 data", cast("int8", "float32", 1), "uxdtypecast",
       Shape{1, 4, 5, 3}},
      {"int8 to int16, Transpose first", cast("int8", "int16", 0), "uxdtypecast", Shape{1, 3, 4, 5}},
      {"int8 to int16, Transpose after", cast("int8", "int16", 1), "uxdtypecast", Shape{1, 4, 5, 3}},
      refused("int8 to uint8, Transpose first", cast("int8", "uint8", 0), "uxdtypecast", "for uint8"),
      {"float16 to float32, Transpose first", cast("float16", "float32", 0), "uxdtypecast", Shape{1, 3, 4, 5}},
      {"float16 to float32, Transpose after", cast("float16", "float32", 1), "uxdtypecast", Shape{1, 4, 5, 3}},
  });
}

// The Cast guard's four cases through both rules: the moving node may follow a Cast to
// float32, and precede a Cast to anything else.
TEST(SwapTranspose, CastGuardInBothRules) {
  // One situation of the guard, used twice in the loop: once with a Transpose as the moving node
  // and once with an Expand, which have to agree.
  struct Guard {
    int order;  // 0: the moving node first
    int32_t to;
    bool fires;
  };
  // The input is float32 throughout. A node in front of the Cast would move onto the Cast's
  // output, so it may pass only when that is float32. A node behind it would move onto the float32
  // input, and may pass unless it works on float32 already. For each target type just one of the
  // two orders fires, so an exchanged pair cannot be exchanged back and the rules come to rest.
  const Guard guards[] = {{0, onnx::TensorProto::FLOAT, true},  {0, onnx::TensorProto::FLOAT16, false},
                          {0, onnx::TensorProto::INT64, false}, {1, onnx::TensorProto::FLOAT, false},
                          {1, onnx::TensorProto::INT64, true},  {1, onnx::TensorProto::FLOAT16, true}};
  std::vector<Swap> swaps;
  std::vector<RuleCase> expand;
  for (const Guard& g : guards) {
    // Builds the row names for the Transpose and the Expand alike. The target appears as the
    // number of the ONNX enum, which is enough to tell the rows apart.
    const std::string name = fmt::format("{} Cast to {}", g.order == 0 ? "before" : "after", g.to);
    const Elem in = kF;  // a Cast to float32 of float32 data is the identity, guarded all the same
    const int32_t out = g.to;
    const TpPair pair = {.op = "Cast",
                         .order = g.order,
                         .x = {1, 3, 4, 5},
                         .perm = kNhwc,
                         .attrs = {attr("to", int64_t{g.to})},
                         .elem = in,
                         .out_elem = out};
    // The reason the guard gives. In order 0 it names the target type; in order 1 a refusal occurs
    // for a float32 target alone, so the text is fixed. It is built for the rows that fire too,
    // and is not used there.
    const std::string why = g.order == 0 ? fmt::format("it casts to {}, not float32", dtype_name(dtype_from_onnx(g.to)))
                                         : std::string(
                                               "it casts to float32, and a layout node moves across a Cast "
                                               "only onto float32 data, never off it");
    // The Transpose row. The middle shape follows from the order: the Cast keeps the shape of x,
    // while the Transpose, when it now comes first, gives the NHWC shape.
    swaps.push_back(g.fires
                        ? Swap{"Transpose " + name, pair, "cast", g.order == 0 ? Shape{1, 3, 4, 5} : Shape{1, 4, 5, 3}}
                        : refused("Transpose " + name, pair, "cast", why));
    // The same with Expand: x [3, 1] expanded to [2, 3, 4].
    ModelBuilder b;
    // The target shape is a constant, which leaves the data as the one computed input of the
    // Expand.
    b.input("x", Ints{3, 1}, in).init("s", i64({2, 3, 4}));
    if (g.order == 0) {
      b.node("Expand", {"x", "s"}, {"e"}, "e").node("Cast", {"e"}, {"y"}, "c", {attr("to", int64_t{g.to})});
    } else {
      b.node("Cast", {"x"}, {"c"}, "c", {attr("to", int64_t{g.to})}).node("Expand", {"c", "s"}, {"y"}, "e");
    }
    // The declared type of y is the Cast's target, as the Cast lies on the path to y in both
    // orders.
    b.output("y", std::nullopt, out);
    RuleCase c{.name = "Expand " + name, .model = b.build_inferred(), .fires = g.fires, .atol = 0.0, .rtol = 0.0};
    // Named like the Transpose keys, after the order before the exchange: the Expand comes first
    // in swap_expand_cast.
    const std::string key = g.order == 0 ? "swap_expand_cast" : "swap_cast_expand";
    if (!g.fires) {
      c.rows = {key};
      c.reason = why;
    } else {
      c.fired = {key};
      // The captures are copies of single members, because g is a loop variable and the check runs
      // after the loop has ended.
      c.check = [order = g.order, to = g.to](const IRGraph& ir) {
        const onnx::NodeProto& first = order == 0 ? node_of(ir, "c") : node_of(ir, "e");
        EXPECT_EQ(first.input(0), "x");
        // The pair's outer tensors keep their names, x in front and y behind, so the rest of the
        // graph needs no new links. Just the tensor between the two nodes is new.
        EXPECT_EQ((order == 0 ? node_of(ir, "e") : node_of(ir, "c")).output(0), "y");
        const std::string& mid = first.output(0);
        // In order 0 the Cast now runs on the 3 elements of x, in the shape [3, 1], and not on the
        // 24 elements of the expanded tensor. In order 1 the Expand comes first, and the middle
        // already has the full shape [2, 3, 4].
        EXPECT_EQ(known_dims(ir, mid), (order == 0 ? Shape{3, 1} : Shape{2, 3, 4}));
        // The middle has the type of the Cast's output in order 0 and that of its input, float32,
        // in order 1.
        EXPECT_EQ(ir.get_dtype(mid), order == 0 ? dtype_from_onnx(to) : DType::float32);
      };
    }
    expand.push_back(std::move(c));
  }
  run_swaps(swaps);
  run_rule_cases(expand, rules::swap_rules());
}

// ---- axis ops -------------------------------------------------------------------------------

TEST(SwapTranspose, SoftmaxFamilyAxes) {
  install_op_extension_hooks();
  const auto axis = [](int64_t a) { return std::vector{attr("axis", a)}; };
  // Compares the axis after the exchange. The wanted value is captured by copy, since the returned
  // check outlives this call.
  const auto axis_is = [&](int64_t want) { return [want](const IRGraph& ir) { EXPECT_EQ(axis_of(ir), want); }; };
  // In order 0 the new axis is perm[axis], in order 1 the place of the old axis in the perm. So 3
  // becomes 1 and 2 becomes 3 when the Transpose came first, while 1 becomes 3 when it came
  // second. A default or negative axis is resolved first: -1 means 3 here and so becomes 1.
  // Softmax before opset 13 is refused because it flattens several axes into one, and one new axis
  // number cannot express that; uxSoftmaxV13 works along a single axis at opset 12 as well. The
  // last false in a row lifts the zero tolerances.
  run_swaps({
      // Transpose first: axis 3 stands at position 1 of the inverse [0, 3, 1, 2].
      {"Softmax axis 3 after NHWC",
       {.op = "Softmax", .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(3)},
       "softmax",
       Shape{1, 3, 4, 5},
       axis_is(1),
       false},
      {"Softmax axis 1 before NHWC",
       {.op = "Softmax", .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(1)},
       "softmax",
       Shape{1, 4, 5, 3},
       axis_is(3),
       false},
      {"uxSoftmaxV13 at opset 12",
       {.op = "uxSoftmaxV13", .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(2), .opset = 12},
       "uxsoftmaxv13",
       Shape{1, 3, 4, 5},
       axis_is(3),
       false},
      {"LogSoftmax with the default axis -1",
       {.op = "LogSoftmax", .x = {1, 3, 4, 5}, .perm = kNhwc},
       "logsoftmax",
       Shape{1, 3, 4, 5},
       axis_is(1),
       false},
      {"LpNormalization at opset 12 with axis -1",
       {.op = "LpNormalization", .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(-1), .opset = 12},
       "lpnorm",
       Shape{1, 3, 4, 5},
       axis_is(1),
       false},
      {"an identity perm writes the axis",
       {.op = "Softmax", .x = {2, 3, 4}, .perm = {0, 1, 2}},
       "softmax",
       Shape{2, 3, 4},
       axis_is(2),
       false},
      refused("Softmax at opset 12", {.op = "Softmax", .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(3), .opset = 12},
              "softmax", "at opset 12 it works on the axes from its axis on flattened into one"),
      refused("LogSoftmax at opset 12",
              {.op = "LogSoftmax", .x = {1, 3, 4, 5}, .perm = kNhwc, .attrs = axis(3), .opset = 12}, "logsoftmax",
              "at opset 12 it works on the axes from its axis on flattened into one"),
  });
}

TEST(SwapTranspose, GatherAxis) {
  // Without the attribute a Gather works along axis 0. The perm [2, 0, 1] turns [3, 4, 5] into [5,
  // 3, 4], so axis 0 there is axis 2 of x, with 5 elements, and the indices 4, 0 and 2 are in
  // range. Three indices leave [3, 4, 3] in the middle. Index lists of one dimension keep the
  // rank; a scalar index removes an axis, and a perm for three axes would no longer fit the
  // result.
  run_swaps({
      {"one-dimensional indices, no axis attribute",
       {.op = "Gather", .x = {3, 4, 5}, .perm = {2, 0, 1}, .consts = {{"i", i64({4, 0, 2})}}},
       "gather",
       Shape{3, 4, 3},
       [](const IRGraph& ir) { EXPECT_EQ(axis_of(ir), 2); }},
      {"axis 1 before NHWC becomes 3",
       {.op = "Gather",
        .order = 1,
        .x = {1, 3, 4, 5},
        .perm = kNhwc,
        .consts = {{"i", i64({2, 0})}},
        .attrs = {attr("axis", int64_t{1})}},
       "gather",
       Shape{1, 4, 5, 3},
       [](const IRGraph& ir) { EXPECT_EQ(axis_of(ir), 3); }},
      {"a negative axis counts from the end",
       {.op = "Gather",
        .x = {1, 3, 4, 5},
        .perm = kNhwc,
        .consts = {{"i", i64({1})}},
        .attrs = {attr("axis", int64_t{-1})}},
       "gather",
       Shape{1, 1, 4, 5},
       [](const IRGraph& ir) { EXPECT_EQ(axis_of(ir), 1); }},
      refused("scalar indices drop an axis",
              {.op = "Gather", .x = {3, 4, 5}, .perm = {2, 0, 1}, .consts = {{"i", Array::scalar(int64_t{1})}}},
              "gather", "change the rank"),
  });
}

// The Transpose on the Gather's indices, and a Gather of a constant by computed indices.
TEST(SwapTranspose, GatherOffItsDataInput) {
  // The Transpose feeds input 1, the indices, while the data is the constant "d". Renumbering the
  // axis of the Gather would be the wrong adjustment here, since that attribute refers to the data
  // and not to the indices.
  ModelBuilder idx;
  idx.input("x", Ints{2, 3}, kI64)
      .init("d", f32({4, 5}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", Ints{1, 0})})
      .node("Gather", {"d", "a"}, {"y"}, "op")
      .output("y");
  ModelBuilder cdata;
  // The indices are the op's single computed input, so counting computed inputs would not refuse
  // this pair. The Transpose cannot move up either: it reorders [2, 5], whose second axis comes
  // from the constant and not from x.
  cdata.input("x", Ints{2}, kI64)
      .init("d", f32({4, 5}))
      .node("Gather", {"d", "x"}, {"a"}, "op")
      .node("Transpose", {"a"}, {"y"}, "tp", {attr("perm", Ints{1, 0})})
      .output("y");
  // Both rows expect the refusal by the name data_input in declines, and not by a piece of the
  // reason's text as the other rows do.
  std::vector<RuleCase> cases = {{.name = "Transpose on the indices",
                                  .model = idx.build_inferred(),
                                  .fires = false,
                                  .rows = {"swap_transpose_gather"},
                                  .declines = "data_input"},
                                 {.name = "a constant's Gather",
                                  .model = cdata.build_inferred(),
                                  .fires = false,
                                  .rows = {"swap_gather_transpose"},
                                  .declines = "data_input"}};
  run_rule_cases(cases, rules::swap_rules());
}

// ---- Concat, Slice, Pad -----------------------------------------------------------------------

TEST(SwapTranspose, ConcatConstantsAndAxis) {
  // The constants have the layout the Concat sees: the NHWC shape in order 0 and that of x in
  // order 1. They add 2 and 1 along the joined axis, so together with the 3 of x it has 6
  // elements, and mixed-up parts would show in the values.
  const auto concat = [](size_t data_at, int order, int64_t axis) {
    return TpPair{.op = "Concat",
                  .order = order,
                  .x = {1, 3, 4, 5},
                  .perm = kNhwc,
                  .consts = {{"c0", f32(order == 0 ? Shape{1, 4, 5, 2} : Shape{1, 2, 4, 5})},
                             {"c1", f32(order == 0 ? Shape{1, 4, 5, 1} : Shape{1, 1, 4, 5}, -2.0)}},
                  .attrs = {attr("axis", axis)},
                  .data_at = data_at};
  };
  // Looks the constant up by the start of its name, because its place among the inputs depends on
  // data_at and the exchange may have stored it under a longer name. In order 0 [1, 4, 5, 2] is
  // stored as [1, 2, 4, 5].
  const auto check = [](int64_t axis, Shape c0) {
    return [axis, c0](const IRGraph& ir) {
      EXPECT_EQ(axis_of(ir), axis);
      for (const std::string& in : node_of(ir, "op").input())
        if (ir.is_const(in) && in.starts_with("c0")) {
          EXPECT_EQ(ir.get_const(in)->shape(), c0);
        }
    };
  };
  // The three rows with the data first, in the middle and last must keep the order of the inputs,
  // as the order decides where each part lies in the result. In the last of the order rows the
  // Transpose moves up and the constants are permuted by the perm itself: [1, 2, 4, 5] becomes [1,
  // 4, 5, 2].
  run_swaps({
      {"data first, axis 3 after NHWC", concat(0, 0, 3), "concat", Shape{1, 6, 4, 5}, check(1, {1, 2, 4, 5})},
      {"data in the middle", concat(1, 0, 3), "concat", Shape{1, 6, 4, 5}, check(1, {1, 2, 4, 5})},
      {"data last, axis -1", concat(2, 0, -1), "concat", Shape{1, 6, 4, 5}, check(1, {1, 2, 4, 5})},
      {"before NHWC, axis 1 becomes 3", concat(2, 1, 1), "concat", Shape{1, 4, 5, 3}, check(3, {1, 4, 5, 2})},
      {"float16 inputs",
       [] {
         // Transposing the constant must keep its type, as a Concat needs one type for all its
         // inputs. With a single constant of 2 the joined axis has 3 + 2 = 5 elements.
         TpPair p{.op = "Concat",
                  .x = {1, 3, 4, 5},
                  .perm = kNhwc,
                  .consts = {{"c0", f32({1, 4, 5, 2}).astype(DType::float16)}},
                  .attrs = {attr("axis", int64_t{3})},
                  .elem = DType::float16};
         return p;
       }(),
       "concat", Shape{1, 5, 4, 5},
       [](const IRGraph& ir) { EXPECT_EQ(const_read(ir, "op", 1).dtype(), DType::float16); }},
  });
}

TEST(SwapTranspose, SliceAxes) {
  // x [1, 3, 4, 5] -> NHWC [1, 4, 5, 3]; Slice along the given axes of that.
  const auto slice = [](std::vector<std::pair<std::string, Array>> params, int order = 0) {
    // The parameters are given in the order starts, ends, axes, which become inputs 1 to 3 of the
    // Slice.
    return TpPair{.op = "Slice", .order = order, .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = std::move(params)};
  };
  // The input count includes the data, so 4 means data, starts, ends and axes. It shows whether an
  // axes input was added where the model had none.
  const auto axes_read = [](Ints want, size_t inputs) {
    return [want, inputs](const IRGraph& ir) {
      const onnx::NodeProto& op = node_of(ir, "op");
      EXPECT_EQ(static_cast<size_t>(op.input_size()), inputs);
      EXPECT_EQ(ir.get_const_optional(op, 3)->to_vector<int64_t>(), want);
    };
  };
  // Each axis goes through the same map as for the axis ops, and the starts and ends stay as they
  // are, because they belong to the axes by position. Without an axes input, two starts mean axes
  // [0, 1]. These become [0, 2] after the exchange, which is no longer the default, so a constant
  // has to be added. In order 1 the axes [1, 2] become [3, 1]: the list need not be ascending, and
  // sorting it would pair the starts with the wrong axes.
  run_swaps({
      {"axes [3] become [1], rewritten in place", slice({{"s", i64({1})}, {"e", i64({3})}, {"ax", i64({3})}}), "slice",
       Shape{1, 2, 4, 5},
       [](const IRGraph& ir) {
         // The Slice is the single reader of "ax", so the value may change under the old name,
         // unlike the shared constant of the element-wise test.
         EXPECT_EQ(node_of(ir, "op").input(3), "ax");
         EXPECT_EQ(ir.get_const("ax")->to_vector<int64_t>(), Ints{1});
       }},
      {"axes [0] stay", slice({{"s", i64({0})}, {"e", i64({1})}, {"ax", i64({0})}}), "slice", Shape{1, 3, 4, 5},
       axes_read({0}, 4)},
      {"no axes input: the default axes get a constant", slice({{"s", i64({0, 1})}, {"e", i64({1, 3})}}), "slice",
       Shape{1, 3, 2, 5}, axes_read({0, 2}, 4)},
      {"before the Transpose, axes [1, 2] become [3, 1]",
       slice({{"s", i64({1, 0})}, {"e", i64({3, 2})}, {"ax", i64({1, 2})}}, 1), "slice", Shape{1, 4, 5, 3},
       axes_read({3, 1}, 4)},
      {"negative axes count from the end", slice({{"s", i64({1})}, {"e", i64({3})}, {"ax", i64({-1})}}), "slice",
       Shape{1, 2, 4, 5}, axes_read({1}, 4)},
  });
}

// Axes skipped under an empty name but steps given: the renumbered axes take input 3.
TEST(SwapTranspose, SliceWithStepsAndNoAxes) {
  ModelBuilder b;
  // On axis 1 of the NHWC tensor, 4 long, the start 4 is cut to 3, and steps of -2 down to but not
  // including 0 pick the elements 3 and 1. The empty name keeps place 3 free, so that the steps
  // stay input 4.
  b.input("x", Ints{1, 3, 4, 5})
      .init("s", i64({0, 4}))
      .init("e", i64({1, 0}))
      .init("st", i64({1, -2}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Slice", {"a", "s", "e", "", "st"}, {"y"}, "op")
      .output("y");
  ModelBuilder computed;
  // The axes arrive as a graph input. Their values are not known when the rule runs, so they
  // cannot be renumbered.
  computed.input("x", Ints{1, 3, 4, 5})
      .input("ax", Ints{1}, kI64)
      .init("s", i64({0}))
      .init("e", i64({1}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Slice", {"a", "s", "e", "ax"}, {"y"}, "op")
      .output("y");
  // Found by the rule fuzzer: the axes made for int32 starts were int64 (invalid ONNX).
  ModelBuilder i32;
  // The axes are left out, so the rule has to create them. ONNX wants starts, ends, axes and steps
  // to share one integer type, so the new constant has to follow the starts and cannot simply be
  // int64.
  i32.input("x", Ints{1, 3, 4, 5})
      .init("s", Array::from_vector(std::vector<int32_t>{0, 1}))
      .init("e", Array::from_vector(std::vector<int32_t>{1, 3}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Slice", {"a", "s", "e"}, {"y"}, "op")
      .output("y");
  run_rule_cases(std::vector<RuleCase>{{.name = "int32 starts and ends: the new axes are int32",
                                        .model = i32.build_inferred(),
                                        .fired = {"swap_transpose_slice"},
                                        .atol = 0.0,
                                        .rtol = 0.0,
                                        .check =
                                            [](const IRGraph& ir) {
                                              const onnx::NodeProto& op = node_of(ir, "op");
                                              // A hard assertion, because the next line reads
                                              // input 3 and that must exist first.
                                              ASSERT_EQ(op.input_size(), 4);
                                              EXPECT_EQ(ir.get_const(op.input(3))->dtype(), DType::int32);
                                            }},
                                       {.name = "empty axes name",
                                        .model = b.build_inferred(),
                                        .fired = {"swap_transpose_slice"},
                                        .atol = 0.0,
                                        .rtol = 0.0,
                                        .check =
                                            [](const IRGraph& ir) {
                                              const onnx::NodeProto& op = node_of(ir, "op");
                                              ASSERT_EQ(op.input_size(), 5);
                                              // The new axes take the place of the empty name.
                                              // Appended at the end they would be input 5, behind
                                              // the steps, and a Slice has no such input.
                                              EXPECT_EQ(op.input(3), "opaxes");
                                              // The two starts stood for axes 0 and 1 of the NHWC
                                              // tensor, which are axes 0 and 2 of x.
                                              EXPECT_EQ(ir.get_const("opaxes")->to_vector<int64_t>(), (Ints{0, 2}));
                                            }},
                                       {.name = "computed axes",
                                        .model = computed.build_inferred(),
                                        .fires = false,
                                        .rows = {"swap_transpose_slice"},
                                        .reason = "more than one computed input"}},
                 rules::swap_rules());
}

TEST(SwapTranspose, PadPermutesItsPads) {
  // The pads list holds the amounts before each axis first and then the amounts after each axis,
  // so for four axes it has eight values, and the two halves are permuted alike.
  const auto pad = [](Ints pads, int order = 0) {
    return TpPair{.op = "Pad", .order = order, .x = {1, 3, 4, 5}, .perm = kNhwc, .consts = {{"p", i64(pads)}}};
  };
  // Compares the whole list. Permuting the eight values as one run, or one half only, would give
  // other numbers.
  const auto pads_are = [](Ints want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(const_read(ir, "op", 1).to_vector<int64_t>(), want); };
  };
  // In the first row H gets 1 before and 3 after, W gets 2 and 4. On x these are axes 2 and 3: 4 +
  // 1 + 3 = 8 and 5 + 2 + 4 = 11. In order 1 the perm itself picks the values: the half [0, 1, 0,
  // 2] becomes [0, 0, 2, 1]. The wanted zero list is written Ints(8, 0), eight zeros; with braces
  // it would be a list of the two values 8 and 0. The reflect row shows that the mode goes along,
  // as its result depends on it.
  run_swaps({
      // The worked case: pads on the NHWC H and W move to the last two axes of x.
      {"H and W padded after NHWC", pad({0, 1, 2, 0, 0, 3, 4, 0}), "pad", Shape{1, 3, 8, 11},
       pads_are({0, 0, 1, 2, 0, 0, 3, 4})},
      {"before NHWC", pad({0, 1, 0, 2, 0, 1, 0, 0}, 1), "pad", Shape{1, 4, 5, 3}, pads_are({0, 0, 2, 1, 0, 0, 0, 1})},
      {"zero pads need no write", pad({0, 0, 0, 0, 0, 0, 0, 0}), "pad", Shape{1, 3, 4, 5}, pads_are(Ints(8, 0))},
      refused("a negative pad crops", pad({0, 0, 0, -1, 0, 0, 0, 0}), "pad", "a negative pad crops"),
      {"reflect mode is carried",
       [] {
         TpPair p{.op = "Pad",
                  .x = {1, 3, 4, 5},
                  .perm = kNhwc,
                  .consts = {{"p", i64({0, 1, 1, 0, 0, 1, 1, 0})}},
                  .attrs = {attr("mode", "reflect")}};
         return p;
       }(),
       "pad", Shape{1, 3, 6, 7}},
  });
}

// Pads computed at run time, and pads over the axes of an `axes` input.
TEST(SwapTranspose, PadRefusals) {
  // The pads are a graph input and so have no values yet that could be permuted.
  ModelBuilder computed;
  computed.input("x", Ints{1, 3, 4, 5})
      .input("p", Ints{8}, kI64)
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Pad", {"a", "p"}, {"y"}, "op")
      .output("y");
  run_rule_cases(std::vector<RuleCase>{{.name = "computed pads",
                                        .model = computed.build_inferred(),
                                        .fires = false,
                                        .rows = {"swap_transpose_pad"},
                                        .reason = "more than one computed input"}},
                 rules::swap_rules());
  // A Pad with an axes input (opset 18) holds pads for those axes only.
  IRGraph ir(computed.build_inferred());
  // The two constants go straight into the graph, so that the adjustment can be called on a node
  // made by hand. The graph serves as a store of constants here, and the new Pad is not part of
  // it.
  ir.set_const("p2", i64({1, 2}));
  ir.set_const("ax", i64({1, 3}));
  onnx::NodeProto pad = make_node("Pad", {"a", "p2", "", "ax"}, {"y"}, "op");
  rules::ConstsNew consts_new;
  // The perm passed in is the inverse of kNhwc, the axis order the values have to take when the
  // Pad moves in front of the Transpose.
  EXPECT_FALSE(rules::_swap_transpose_pad(ir, pad, {0, 3, 1, 2}, consts_new));
  // Without its last input the Pad has no axes any more, and the pads must cover the whole rank:
  // eight values for four axes, where "p2" has two.
  pad.mutable_input()->RemoveLast();
  pad.set_input(1, "p2");
  EXPECT_FALSE(rules::_swap_transpose_pad(ir, pad, {0, 3, 1, 2}, consts_new)) << "two values for four axes";
  // A refusal must leave no pending constant behind, otherwise a pair that stays as it was could
  // still have its constants rewritten.
  EXPECT_TRUE(consts_new.empty());
}

// ---- uxNorm and uxMatMul --------------------------------------------------------------------

TEST(SwapTranspose, NormOperator) {
  install_op_extension_hooks();
  // Makes a layer-mode uxNorm on data of shape [2, 3, 4, 5]. The axes are given as the op sees
  // them before the exchange, so in order 0 they count in the transposed tensor.
  const auto norm = [](Ints perm, Ints axes, std::vector<std::pair<std::string, Array>> consts, int order = 0) {
    return TpPair{.op = "uxNorm",
                  .order = order,
                  .x = {2, 3, 4, 5},
                  .perm = std::move(perm),
                  .consts = std::move(consts),
                  .attrs = {attr("mode", "layer"), attr("axes", axes), attr("eps", 1e-5f)}};
  };
  // Exchanges axes 0 and 2 and is its own inverse. Axes 1 and 3 stay, so neither the channels nor
  // a norm over the last axis is disturbed.
  const Ints swap_nh = {2, 1, 0, 3};
  // The op is not renumbered like a Softmax: the normalised axes have to stay where they are. In
  // the refused row with axes [3] the op normalises over 4 elements of [2, 3, 5, 4]; in front of
  // the Transpose its axis 3 would be the 5 elements of x. The weights follow the rule of the
  // element-wise constants, filled up to four axes and then permuted, which is why one with five
  // axes is refused.
  run_swaps({
      {"layer norm over the last axis, batch and H exchanged",
       norm(swap_nh, {3}, {{"w", f32({5})}, {"b", f32({5}, -1.0)}}), "norm", Shape{2, 3, 4, 5},
       [](const IRGraph& ir) {
         // The weight [5] is filled up to [1, 1, 1, 5]. The perm moves just the ones in front, so
         // the last axis keeps its 5 values.
         EXPECT_EQ(const_read(ir, "op", 1).shape(), (Shape{1, 1, 1, 5}));
       }},
      {"before the Transpose", norm(swap_nh, {-1}, {{"w", f32({5})}}, 1), "norm", Shape{4, 3, 2, 5}},
      {"only the data input", norm({0, 1, 3, 2}, {1}, {}), "norm", Shape{2, 3, 4, 5}},
      {"over the channels, H and W exchanged", norm({0, 1, 3, 2}, {1}, {{"w", f32({1, 3, 1, 1})}}), "norm",
       Shape{2, 3, 4, 5}},
      {"float16 weight",
       [&] {
         TpPair p = norm(swap_nh, {3}, {{"w", f32({5}).astype(DType::float16)}});
         // The data has to be float16 as well, to match the weight. The helper has no parameter
         // for the type, so it is set afterwards.
         p.elem = DType::float16;
         return p;
       }(),
       "norm", Shape{2, 3, 4, 5},
       [](const IRGraph& ir) { EXPECT_EQ(const_read(ir, "op", 1).dtype(), DType::float16); }},
      // The normalised axis would be another one after the exchange.
      refused("the normalised axis moves", norm({0, 1, 3, 2}, {3}, {{"w", f32({4})}}), "norm",
              "the normalised axes [3] would move in the new axis order [0, 1, 3, 2]"),
      refused("the channel axis moves", norm(kNhwc, {1}, {}), "norm",
              "the uxNorm 'op' cannot take the Transpose 'tp' (perm [0, 2, 3, 1]) across: the new axis order "
              "[0, 3, 1, 2] moves the channel axis 1"),
      refused("a constant of rank 5", norm(swap_nh, {3}, {{"w", f32({1, 1, 1, 1, 5})}}), "norm",
              "its input 'w' has 5 axes, more than 4"),
  });
}

// uxMatMul(A [b, K, 1, N], B [b, K, 1, M]) -> [b, N, 1, M].
struct MatMulPair {
  int order;           // 0: Transpose first; 1: the product transposed
  int transposed = 0;  // the computed operand: 0 A, 1 B
  // In order 1 this operand passes through an identity Transpose first, so the op reads it in this
  // same shape.
  Shape x;             // the computed tensor (before the Transpose when it comes first)
  Ints perm;
  // Given in the shape the op reads: no Transpose stands between this constant and the op in
  // either order.
  Shape other;             // the constant operand
  std::optional<Shape> c;  // a constant third input
  Elem elem = kF;
};
// Builds the model with the product named "op" and the Transpose under test named "tp". The
// constants take the element type of the data, so the float16 rows have no mixed operands.
onnx::ModelProto matmul_model(const MatMulPair& m) {
  const DType dt = dtype_from_onnx(m.elem.code);
  Chain c(m.x, m.elem);
  c.constant("k", random_array(m.other, 7).astype(dt));
  std::vector<In> in = {data_in, tensor("k")};
  // The operands start as A computed and B constant. Exchanging them here, before C is added,
  // keeps C the third input in both cases.
  if (m.transposed == 1) std::swap(in[0], in[1]);
  if (m.c) in.push_back(cst("cc", random_array(*m.c, 8).astype(dt)));
  // The product's Transpose moves up only to merge with one before the computed operand
  // (uxMatMul passes no direction mark): an identity one here.
  c.op("Transpose", {}, {attr("perm", m.order == 0 ? m.perm : Ints{0, 1, 2, 3})}).named(m.order == 0 ? "tp" : "t0");
  c.op("uxMatMul", in).named("op");
  if (m.order == 1) c.op("Transpose", {}, {attr("perm", m.perm)}).named("tp");
  return c.build("y", std::nullopt, m.elem);
}

TEST(SwapTranspose, MatMulOperator) {
  install_op_extension_hooks();
  // A table row: the model, and either the perm the Transpose must have after the exchange or the
  // reason for a refusal.
  struct Case {
    std::string name;
    MatMulPair m;
    std::optional<Ints> perm_after;  // none: must not fire
    // The wanted shape of the constant C after the exchange. Left empty, C is not looked at, as in
    // the rows that have none.
    std::optional<Shape> c_after = {};
    const char* why = "";  // of a row that must not fire
  };
  const Ints p3120 = {3, 1, 2, 0}, p1023 = {1, 0, 2, 3};
  // The exchange trades the batch axis for N or M, so the perm changes with it. First row: A [1,
  // 6, 1, 4] is transposed to [4, 6, 1, 1] and gives [4, 1, 1, 3]. With A left alone the product
  // is [1, 4, 1, 3], and [1, 0, 2, 3] restores [4, 1, 1, 3]. Third row: the product [2, 4, 1, 3]
  // is transposed to [4, 2, 1, 3]; moving up, the Transpose makes A [4, 6, 1, 2], which gives the
  // same shape. In the fourth row M becomes the batch, so C [3] is stored as [3, 1, 1, 1].
  const std::vector<Case> cases = {
      {"Transpose on A, batch 4 against 1", {0, 0, {1, 6, 1, 4}, p3120, {1, 6, 1, 3}}, p1023},
      {"Transpose on B, batch 1 against 3", {0, 1, {1, 6, 1, 3}, p3120, {1, 6, 1, 4}}, p3120},
      {"product then Transpose of dims 0 and 1, with C [M]",
       {1, 0, {2, 6, 1, 4}, p1023, {1, 6, 1, 3}, Shape{3}},
       p3120,
       Shape{1, 1, 1, 3}},
      {"product then Transpose of dims 0 and 3 on B, with C [M]",
       {1, 1, {2, 6, 1, 3}, p3120, {1, 6, 1, 4}, Shape{3}},
       p3120,
       Shape{3, 1, 1, 1}},
      {"float16 operands with C", {1, 0, {2, 6, 1, 4}, p1023, {1, 6, 1, 3}, Shape{3}, DType::float16}, p3120},
      {"equal batches",
       {0, 0, {4, 6, 1, 4}, p3120, {4, 6, 1, 3}},
       std::nullopt,
       {},
       "neither operand ([4, 6, 1, 4] and [4, 6, 1, 3]) has two unit axes"},
      {"no operand with two unit axes",
       {0, 0, {4, 6, 1, 2}, p3120, {2, 6, 1, 3}},
       std::nullopt,
       {},
       "neither operand ([2, 6, 1, 4] and [2, 6, 1, 3]) has two unit axes"},
      {"Transpose first exchanging dims 0 and 1",
       {0, 0, {2, 6, 1, 1}, p1023, {1, 2, 1, 3}},
       std::nullopt,
       {},
       "the exchange of axes [1, 0] (the perm [1, 0, 2, 3], operands [6, 2, 1, 1] and [1, 2, 1, 3]) is none"},
      {"a three-axis perm",
       {0, 0, {1, 6, 1, 4}, {3, 2, 1, 0}, {1, 6, 1, 3}},
       std::nullopt,
       {},
       "the perm [3, 2, 1, 0] moves 4 axes, not the two of one exchange"},
      // The kernel reads A of another K than B as a run of K x N blocks: no exchange holds.
      {"Transpose first, A [1, 6, 1, 2] against B [1, 2, 1, 3]",
       {0, 0, {2, 6, 1, 1}, {2, 1, 3, 0}, {1, 2, 1, 3}},
       std::nullopt,
       {},
       "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
      {"product of A [6, 2, 4, 1] and B [1, 6, 1, 3], then Transpose",
       {1, 0, {6, 2, 4, 1}, p1023, {1, 6, 1, 3}, Shape{3}},
       std::nullopt,
       {},
       "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
      {"float16 product of A [1, 2, 6, 4] and B [1, 6, 1, 3], then Transpose",
       {1, 0, {1, 2, 6, 4}, p1023, {1, 6, 1, 3}, Shape{3}, DType::float16},
       std::nullopt,
       {},
       "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
      // [5, 1, 1, 1] by [3, 0, 2, 1] is [1, 5, 1, 1]; the exchange would give [1, 1, 1, 5],
      // the same elements in another shape.
      {"product of batch 5 and unit N and M, then a Transpose to [1, 5, 1, 1]",
       {1, 1, {5, 2, 1, 1}, {3, 0, 2, 1}, {1, 2, 1, 1}},
       std::nullopt,
       {},
       "would not give the shape [1, 5, 1, 1] of the old chain"},
      // Row 4 picks B, a constant here: the Transpose would land on it.
      {"the chosen operand is a constant",
       {1, 0, {1, 6, 1, 4}, p3120, {2, 6, 1, 3}},
       std::nullopt,
       {},
       "the Transpose would land on the constant operand 'k'"},
  };
  std::vector<RuleCase> rcs;
  for (const Case& c : cases) {
    // Whether a row fires follows from perm_after being set. Unlike rule_case, no zero tolerances
    // are set here, as the products add up their terms in an op that reads another layout after
    // the exchange.
    RuleCase r{.name = c.name, .model = matmul_model(c.m), .fires = c.perm_after.has_value()};
    if (!r.fires) {
      r.rows = {c.m.order == 0 ? "swap_transpose_uxmatmul" : "swap_uxmatmul_transpose"};
      r.reason = c.why;
    }
    if (r.fires) {
      r.fired = {c.m.order == 0 ? "swap_transpose_uxmatmul" : "swap_uxmatmul_transpose"};
      // The moved Transpose, unmarked, would travel back down by the other row.
      r.passes = r.fired;
      // The models of order 1 start with two Transposes, the identity one and "tp". A count of 1
      // therefore shows that they have merged, and for order 0 that none was added.
      r.op_counts = {{"Transpose", 1}, {"uxMatMul", 1}};
      // The row is copied into the check. The surviving Transpose is looked up as "tp", so a merge
      // has to keep the name of the moving node and not that of the one it absorbs.
      r.check = [c](const IRGraph& ir) {
        EXPECT_EQ(ir.get_attr_ints(node_of(ir, "tp"), "perm"), *c.perm_after);
        if (c.c_after) {
          // C is input 2. It is broadcast onto the product, so it has to follow the layout of the
          // product and not that of either operand.
          EXPECT_EQ(const_read(ir, "op", 2).shape(), *c.c_after);
        }
      };
    }
    rcs.push_back(std::move(r));
  }
  run_rule_cases(rcs, rules::swap_rules());
}

TEST(SwapTranspose, MatMulComputedThirdInput) {
  install_op_extension_hooks();
  ModelBuilder b;
  // The operands are those of the first row of the table above, which fires. The one difference is
  // C, computed by a Relu, so the refusal can come from nothing else.
  b.input("x", Ints{1, 6, 1, 4})
      .input("z", Ints{1, 1, 1, 3})
      .init("k", f32({1, 6, 1, 3}))
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", Ints{3, 1, 2, 0})})
      .node("Relu", {"z"}, {"zc"}, "zr")
      .node("uxMatMul", {"a", "k", "zc"}, {"y"}, "op")
      .output("y");
  run_rule_cases(std::vector<RuleCase>{{.name = "computed C",
                                        .model = b.build(),
                                        .fires = false,
                                        .rows = {"swap_transpose_uxmatmul"},
                                        .reason = "more than one computed input"}},
                 rules::swap_rules());
}

// ---- the engine: direction, absorption, the fusion guard, the fixed point -------------------

// x -> T0(perm0) -> t0 -> Relu -> r -> T(perm) -> y, T read by a Conv when asked.
onnx::ModelProto relu_between(Ints perm0, Ints perm, bool t0_output = false, bool t0_second_reader = false) {
  // The base model of the absorption tests: a Relu with a Transpose on either side. The node names
  // t0, op and tp are what the tests below look up.
  ModelBuilder b;
  b.input("x", Ints{1, 3, 4, 5})
      .node("Transpose", {"x"}, {"t0"}, "t0", {attr("perm", perm0)})
      .node("Relu", {"t0"}, {"r"}, "op")
      .node("Transpose", {"r"}, {"y"}, "tp", {attr("perm", perm)})
      .output("y");
  // Either flag makes t0 needed by something besides the Relu. The first Transpose then cannot
  // disappear into the second, since its result would be missing elsewhere.
  if (t0_output) b.output("t0");
  if (t0_second_reader) b.node("Sigmoid", {"t0"}, {"s"}, "side").output("s");
  return b.build_inferred();
}

TEST(SwapTranspose, AbsorbsTheTransposeBeyond) {
  // The two perms compose to one, out[i] = perm0[perm[i]]. For kNhwc followed by its inverse this
  // is the identity; for kNhwc twice it is [0, 3, 1, 2], as index 1 gives kNhwc[2] = 3. The
  // Transpose stays in the graph even with an identity perm, so the count is 1 and not 0.
  const auto merged = [](Ints want) {
    return [want](const IRGraph& ir) {
      const onnx::NodeProto& tp = only(ir, "Transpose");
      EXPECT_EQ(ir.get_attr_ints(tp, "perm"), want);
      EXPECT_EQ(node_of(ir, "op").op_type(), "Relu");
    };
  };
  // The inverse of kNhwc: it undoes the first Transpose, so the merged perm must be the identity.
  const Ints to_nchw = {0, 3, 1, 2};
  // x -> Transpose(nchw->nhwc) -> Relu -> Transpose(back) -> y: merged into an identity perm.
  run_rule_cases(
      std::vector<RuleCase>{
          {.name = "Relu between inverse Transposes",
           .model = relu_between(kNhwc, to_nchw),
           .op_counts = {{"Transpose", 1}},
           .fired = {"swap_transpose_relu"},
           .atol = 0.0,
           .rtol = 0.0,
           .check = merged({0, 1, 2, 3})},
          {.name = "two NHWC Transposes compose",
           .model = relu_between(kNhwc, kNhwc),
           .op_counts = {{"Transpose", 1}},
           .fired = {"swap_transpose_relu"},
           .atol = 0.0,
           .rtol = 0.0,
           .check = merged({0, 3, 1, 2})},
      },
      rules::swap_rules());
  // Where the first Transpose's output is also read elsewhere or is a graph output, nothing
  // is absorbed and the direction decides: T is not marked, so it moves down no further.
  for (const bool output : {true, false}) {
    // The flags are set in turn, so that each of the two reasons to keep t0 is tested alone.
    IRGraph ir(relu_between(kNhwc, to_nchw, output, !output));
    run_fuse_swap(ir);
    // Both Transposes must be left. A count of 1 would mean that t0 had been absorbed although it
    // is still needed.
    EXPECT_EQ(nodes_of(ir, "Transpose").size(), 2u) << output;
  }
}

// Both absorption directions straight through the rule.
TEST(SwapTranspose, AbsorbsInBothOrders) {
  // The position of the Transpose in the matched pair: 0 takes t0 with the Relu and moves it down,
  // 1 takes the Relu with tp and moves it up.
  for (const int tp_idx : {0, 1}) {
    SCOPED_TRACE(tp_idx);
    // A new graph for each direction, because applying the rule changes it.
    IRGraph ir(relu_between(kNhwc, {0, 3, 1, 2}));
    QuantTab tab;
    const std::vector<std::string> names =
        tp_idx == 0 ? std::vector<std::string>{"t0", "op"} : std::vector<std::string>{"op", "tp"};
    // Names the two nodes directly, so both directions are tested on the same model, where a run
    // through the table would settle for one of them.
    ASSERT_TRUE(apply_rule(ir, rules::_p_swap_transpose, names, tab));
    ASSERT_EQ(nodes_of(ir, "Transpose").size(), 1u);
    const onnx::NodeProto& tp = only(ir, "Transpose");
    EXPECT_EQ(ir.get_attr_ints(tp, "perm"), (Ints{0, 1, 2, 3}));
    // Shows where the merged Transpose has ended up. Moved down, it has taken the place of the
    // last one and writes y; moved up, it has taken the place of the first one and reads x.
    EXPECT_EQ(tp_idx == 0 ? tp.output(0) : tp.input(0), tp_idx == 0 ? "y" : "x");
  }
}

TEST(SwapTranspose, Direction) {
  // Order 1 marks the Transpose to move up (a fan-out before the pair); order 0 leaves it
  // unmarked. Each moves only its way.
  IRGraph down(tp_model({.op = "Relu", .x = {1, 3, 4, 5}, .perm = kNhwc}));
  IRGraph up(tp_model({.op = "Relu", .order = 1, .x = {1, 3, 4, 5}, .perm = kNhwc}));
  QuantTab tab;
  // The marks are kept in node_swap_up as a list of node names. They have to be computed before
  // the two assertions below, which check the starting point of the test.
  down.update_swap_up(SWAP_OPS);
  up.update_swap_up(SWAP_OPS);
  ASSERT_TRUE(contains(up.node_swap_up, std::string("tp")));
  ASSERT_FALSE(contains(down.node_swap_up, std::string("tp")));
  // A marked Transpose refused in [T, X], an unmarked one in [X, T].
  down.node_swap_up.push_back("tp");
  // The mark is put on by hand and taken off again before the next call. The two calls thus differ
  // in nothing but the mark, and the refusal must come from it.
  EXPECT_FALSE(
      rules::_p_swap_transpose(down, {&node_of(down, "tp"), &node_of(down, "op")}, rule_context(down, tab)).fired());
  down.node_swap_up.clear();
  EXPECT_TRUE(
      rules::_p_swap_transpose(down, {&node_of(down, "tp"), &node_of(down, "op")}, rule_context(down, tab)).fired());
  up.node_swap_up.clear();
  // The opposite case: the same kind of pair in the order [X, T], with its mark cleared. The
  // condition is compared too, because another guard could also refuse the pair and would hide a
  // missing direction test.
  const RuleResult r = rules::_p_swap_transpose(up, {&node_of(up, "op"), &node_of(up, "tp")}, rule_context(up, tab));
  EXPECT_FALSE(r.fired());
  EXPECT_EQ(r.condition(), "direction") << r.reason();
}

// Conv -> Relu -> Transpose: the compiler fuses Conv and Relu, which a quantised build at
// level 2 keeps together.
onnx::ModelProto conv_relu_transpose() {
  // The helper names the Relu's output "a", which the Transpose appended here reads.
  return conv_relu_then({1, 4, 3, 5},
                        [](ModelBuilder& b) { b.node("Transpose", {"a"}, {"y"}, "tp", {attr("perm", kNhwc)}); });
}

TEST(SwapTranspose, QuantisedDeviceFusionAtLevel2) {
  QuantTab tab;
  // One record with default values is enough for the build to count as quantised; the test does
  // not depend on what it holds.
  tab.insert_or_assign("c", QuantRecord{});
  IRGraphOptions level2;
  level2.settings.opt_level = 2;
  // Each of the first two rows has just one of the two conditions, the table or level 2, and still
  // fires. The third has both and is refused, which shows that the guard needs them together.
  run_rule_cases(std::vector<RuleCase>{{.name = "level 3 with a table",
                                        .model = conv_relu_transpose(),
                                        .fired = {"swap_relu_transpose"},
                                        .quant_tab = tab},
                                       {.name = "level 2 without a table",
                                        .model = conv_relu_transpose(),
                                        .fired = {"swap_relu_transpose"},
                                        .options = level2},
                                       {.name = "level 2 with a table: the fused pair stays",
                                        .model = conv_relu_transpose(),
                                        .fires = false,
                                        .rows = {"swap_relu_transpose"},
                                        .reason = "the compiler fuses Relu",
                                        .options = level2,
                                        .quant_tab = tab}},
                 rules::swap_rules());
}

TEST(SwapTranspose, ShapesAndChainsRefused) {
  ModelBuilder unknown;
  // The dimension "H" has no number, so the new middle shape could not be computed. The model is
  // built without inference, and feed_shapes supplies the 4 that is needed to run it.
  unknown.input("x", {1, 3, "H", 5})
      .node("Transpose", {"x"}, {"a"}, "tp", {attr("perm", kNhwc)})
      .node("Relu", {"a"}, {"y"}, "op")
      .output("y");  // no shapes recorded past x
  ModelBuilder chain;
  // Here tp reads the output of t0, which the Sigmoid reads as well. The pair of tp and the Relu
  // is refused while tp is part of such a chain, even though the Relu itself would let a Transpose
  // pass.
  chain.input("x", Ints{1, 3, 4, 5})
      .node("Transpose", {"x"}, {"t0"}, "t0", {attr("perm", kNhwc)})
      .node("Sigmoid", {"t0"}, {"s"}, "side")
      .node("Transpose", {"t0"}, {"a"}, "tp", {attr("perm", Ints{0, 3, 1, 2})})
      .node("Relu", {"a"}, {"y"}, "op")
      .output("y")
      .output("s");
  run_rule_cases(std::vector<RuleCase>{{.name = "a symbolic dimension",
                                        .model = unknown.build(),
                                        .fires = false,
                                        .rows = {"swap_transpose_relu"},
                                        .reason = "the shape of 'x' is unknown",
                                        .feed_shapes = {{"x", {1, 3, 4, 5}}}},
                                       {.name = "a Transpose fed by a Transpose",
                                        .model = chain.build_inferred(),
                                        .fires = false,
                                        .rows = {"swap_transpose_relu"},
                                        .reason = "a Transpose chain"}},
                 rules::swap_rules());
}

// A Transpose, five element-wise ops with constants and the inverse Transpose: the first
// Transpose travels down to the second and merges with it.
TEST(SwapTranspose, ConvergesAndMerges) {
  // The constants have different ranks, and one stands first in its op, so the way down takes a
  // different adjustment nearly each time: [3] becomes [1, 3, 1, 1], [1, 1, 5, 3] becomes [1, 3,
  // 1, 5] and [4, 1, 1] becomes [1, 1, 4, 1].
  Chain c({1, 3, 4, 5});
  c.op("Transpose", {}, {attr("perm", kNhwc)}).named("tp");
  c.op("Add", {cst("c0", f32({3}))});
  c.op("Mul", {cst("c1", f32({1, 1, 5, 3}))});
  c.op("Sub", {cst("c2", f32({1})), data_in});
  c.op("Div", {cst("c3", f32({4, 1, 1}, 1.0))});
  c.op("PRelu", {cst("c4", f32({3}, -1.0))});
  c.op("Transpose", {}, {attr("perm", Ints{0, 3, 1, 2})}).named("back");
  // The run goes on until no rule fires any more. A pair that was exchanged back and forth would
  // not come to rest with a single Transpose.
  run_rule_cases(std::vector<RuleCase>{{.name = "five ops between inverse Transposes",
                                        .model = c.build(),
                                        .rows = {"swap_transpose_add", "swap_transpose_prelu"},
                                        .op_counts = {{"Transpose", 1}},
                                        .atol = 0.0,
                                        .rtol = 0.0,
                                        .check =
                                            [](const IRGraph& ir) {
                                              const onnx::NodeProto& tp = only(ir, "Transpose");
                                              // The perm is the composition of the first Transpose
                                              // with its inverse, so the exchanges on the way must
                                              // have left the perm of the moving node as it was.
                                              EXPECT_EQ(ir.get_attr_ints(tp, "perm"), (Ints{0, 1, 2, 3}));
                                              // The remaining Transpose writes y, so the merge
                                              // took place at the far end, behind the five ops.
                                              // These now work in the layout of x.
                                              EXPECT_EQ(tp.output(0), "y");
                                            }}},
                 rules::swap_rules());
}

}  // namespace
}  // namespace vexa
