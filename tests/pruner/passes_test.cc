// One forward or backward pass per rule and mode over a small graph with a preset table,
// and the driver's sweeps.
#include <gtest/gtest.h>

#include "prune_fixture.h"
#include "vexa/pruner/pruner.h"
#include "vexa/pruner/zero_chs.h"

namespace vexa {
namespace {

using namespace test;

// A tensor can be absent from the table, hold `none`, or hold a list that may be empty. The checks
// tell `none` and L({}) apart: a Relu passes `none` on, while a Clip that moves zero yields L({}).
const ZeroEntry none = std::nullopt;
// Wraps a list into an entry. L({}) is an entry that holds an empty list, whereas bare braces
// would give an empty optional, which is `none`.
ZeroEntry L(Ints v) { return v; }
using Table = std::vector<std::pair<std::string, ZeroEntry>>;

// Fills the table in the order given; for a name listed twice the later entry wins.
ZeroChs table(const Table& t) {
  ZeroChs z;
  for (const auto& [k, v] : t) z.insert_or_assign(k, v);
  return z;
}

// `before` is the whole table the pass starts from, so a tensor left out of it is met for the
// first time. `updated` is the expected return value of the pass, which can be false although an
// entry changed.
struct PassCase {
  std::string name;
  std::function<onnx::ModelProto()> model;
  bool forward;
  PassMode mode;
  Table before, after;  // `after` names the entries to check
  bool updated;
  bool group_narrow = false;
};

void run_cases(const std::vector<PassCase>& cases) {
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model());
    ZeroChs z = table(c.before);
    const bool updated =
        c.forward ? _forwards(ir, z, c.mode, c.group_narrow) : _backwards(ir, z, c.mode, c.group_narrow);
    EXPECT_EQ(updated, c.updated);
    for (const auto& [k, v] : c.after) {
      // A missing entry returns from run_cases and so skips the later cases of that call; a wrong
      // value is recorded and the loop goes on.
      ASSERT_TRUE(z.contains(k)) << k;
      EXPECT_EQ(z.at(k), v) << k;
    }
  }
}

// x -> op(x, further inputs) -> y.
std::function<onnx::ModelProto()> unary(std::string op, Ints shape = {1, 8, 4, 4}, std::vector<Array> consts = {}) {
  // Captures by value, since the returned callback runs after the arguments are gone. Constants
  // become the node's further inputs k0, k1 and so on, in order.
  return [=] {
    ModelBuilder b;
    b.input("x", Dims(shape)).output("y");
    Names in{"x"};
    for (size_t k = 0; k < consts.size(); ++k) {
      in.push_back("k" + std::to_string(k));
      b.init(in.back(), consts[k], false);
    }
    b.node(op, in, {"y"}, "n");
    return b.build();
  };
}

// a (one channel or eight) op b, either a constant of `k_shape` zero in channel 3 or computed.
std::function<onnx::ModelProto()> binary(std::string op, Ints a_shape, std::optional<Ints> k_shape,
                                         bool k_first = false) {
  // An absent `k_shape` makes the second operand a computed input of the same shape as a. An empty
  // one, Ints{}, is present and makes it a scalar constant.
  return [=] {
    ModelBuilder b;
    b.input("a", Dims(a_shape)).output("y");
    std::string other = "b";
    if (k_shape) {
      other = "k";
      // Just a rank 4 constant gets the zero in channel 3; a scalar has no channel axis to zero.
      b.init("k", weights(*k_shape, 3, k_shape->size() == 4 ? Ints{3} : Ints{}, 1), false);
    } else {
      b.input("b", Dims(a_shape));
    }
    b.node(op, k_first ? Names{other, "a"} : Names{"a", other}, {"y"}, "n");
    return b.build();
  };
}

TEST(ForwardPass, PassThroughClipAndFallBack) {
  // Clip keeps a zero channel zero only if 0 lies within its bounds: 0 to 6 does, while 1 to 6
  // turns it into 1 and -6 to -1 into -1.
  const auto clip = [](float lo, float hi) {
    return unary("Clip", {1, 8, 4, 4}, {floats({lo}, {}), floats({hi}, {})});
  };
  // Transpose without a perm reverses the axes, so channels leave axis 1; sigmoid of 0 is 0.5. In
  // both cases the input and output entries fall to none, and a second visit that finds none on
  // both sides reports no update.
  run_cases({
      {"relu first entry", unary("Relu"), true, PassMode::expand, {{"x", L({2, 5})}}, {{"y", L({2, 5})}}, true},
      {"relu grows",
       unary("Relu"),
       true,
       PassMode::expand,
       {{"x", L({2, 5, 7})}, {"y", L({2, 5})}},
       {{"y", L({2, 5, 7})}},
       true},
      {"relu shrinks", unary("Relu"), true, PassMode::narrow, {{"x", L({2})}, {"y", L({2, 5})}}, {{"y", L({2})}}, true},
      {"relu none", unary("Relu"), true, PassMode::narrow, {{"x", none}}, {{"y", none}}, true},
      {"clip 0 6", clip(0, 6), true, PassMode::expand, {{"x", L({1})}}, {{"y", L({1})}}, true},
      {"clip 1 6", clip(1, 6), true, PassMode::expand, {{"x", L({1})}}, {{"y", L({})}}, true},
      {"clip narrows", clip(-6, -1), true, PassMode::narrow, {{"x", L({1})}, {"y", L({1})}}, {{"y", L({})}}, true},
      {"transpose moving channels",
       unary("Transpose", {1, 8, 4, 4}),
       true,
       PassMode::expand,
       {{"x", L({1})}},
       {{"x", none}, {"y", none}},
       true},
      {"sigmoid falls back",
       unary("Sigmoid"),
       true,
       PassMode::expand,
       {{"x", L({1})}},
       {{"x", none}, {"y", none}},
       true},
      {"sigmoid again", unary("Sigmoid"), true, PassMode::expand, {{"x", none}, {"y", none}}, {}, false},
  });
}

TEST(ForwardPass, ConvolutionRule) {
  const auto conv = [](Ints zero_out, Ints zero_in, int64_t group, bool bias, int64_t cin = 8, int64_t cout = 8) {
    return [=] {
      Net n({1, cin, 4, 4});
      Array w = weights({cout, cin / group, 1, 1}, 5, zero_out);
      // `zero_in` counts within a group, and the weight's rows are cin / group long. With 8 inputs
      // in 2 groups a row holds 4 values, so position 1 is cleared in every filter and the node
      // reads neither input 1 nor input 5.
      for (int64_t c : zero_in)
        for (int64_t o = 0; o < cout; ++o) w.mutable_data<float>()[o * (cin / group) + c] = 0;
      n.init("w", w);
      Names in{"x", "w"};
      // The bias is zero at 2 alone. Filter 4 may be zero, but its output is then the constant
      // bias, so it does not count as a zero channel.
      if (bias) in.push_back(n.init("b", weights({cout}, 6, {2})));
      n.b.node("Conv", in, {"y"}, "n", {attr("group", group)});
      return n.model({"y"});
    };
  };
  // Depthwise channels pair up one to one: expand gives both sides the union, {1} and {2} becoming
  // {1, 2}, and narrow the intersection, {1, 2} and {2, 5} becoming {2}. With 2 groups of 4,
  // output 5 is dropped from the list because the rest of its group is not zero. Without
  // `group_narrow` differing sides are left as they are.
  run_cases({
      {"zero filters without bias",
       conv({2, 4}, {}, 1, false),
       true,
       PassMode::expand,
       {{"x", none}},
       {{"y", L({2, 4})}},
       true},
      {"bias zero at 2 only", conv({2, 4}, {}, 1, true), true, PassMode::expand, {{"x", none}}, {{"y", L({2})}}, true},
      {"unread input channels",
       conv({}, {1, 6}, 1, false),
       true,
       PassMode::expand,
       {{"x", L({0})}},
       {{"x", L({0, 1, 6})}},
       true},
      {"grouped input positions",
       conv({}, {1}, 2, false),
       true,
       PassMode::expand,
       {{"x", L({})}},
       {{"x", L({1, 5})}},
       true},
      {"depthwise union",
       conv({}, {}, 8, false),
       true,
       PassMode::expand,
       {{"x", L({1})}, {"y", L({2})}},
       {{"x", L({1, 2})}, {"y", L({1, 2})}},
       true},
      {"depthwise narrow",
       conv({}, {}, 8, false),
       true,
       PassMode::narrow,
       {{"x", L({1, 2})}, {"y", L({2, 5})}},
       {{"x", L({2})}, {"y", L({2})}},
       true,
       true},
      {"grouped narrow",
       conv({}, {}, 2, false),
       true,
       PassMode::narrow,
       {{"x", L({0, 1, 2, 3})}, {"y", L({0, 1, 2, 3, 5})}},
       {{"x", L({0, 1, 2, 3})}, {"y", L({0, 1, 2, 3})}},
       true,
       true},
      {"narrow without group narrowing",
       conv({}, {}, 8, false),
       true,
       PassMode::narrow,
       {{"x", L({1})}, {"y", L({2})}},
       {{"x", L({1})}, {"y", L({2})}},
       false},
  });
}

TEST(ForwardPass, ElementWiseByOperatorLaw) {
  // Two computed operands and their result end with the common channels: {1, 2} and {2, 3} give
  // {2}, and `none` on one side makes all three none. Adding a nonzero scalar leaves no zero
  // channel, multiplying by one keeps them, and Div clears its operand's list too. In the last
  // case a shrinks to {2}, but y already held {2}, so the pass returns false.
  run_cases({
      {"mul with per-channel constant",
       binary("Mul", {1, 8, 4, 4}, Ints{1, 8, 1, 1}),
       true,
       PassMode::expand,
       {{"a", L({3, 4})}},
       {{"a", L({3})}, {"y", L({3})}},
       true},
      {"mul of one channel",
       binary("Mul", {1, 1, 4, 4}, Ints{1, 8, 1, 1}, true),
       true,
       PassMode::expand,
       {{"a", none}},
       {{"y", L({3})}},
       true},
      {"add of one channel",
       binary("Add", {1, 1, 4, 4}, Ints{1, 8, 1, 1}),
       true,
       PassMode::expand,
       {{"a", L({0})}},
       {{"y", L({})}},
       true},
      {"add of a scalar",
       binary("Add", {1, 8, 4, 4}, Ints{}),
       true,
       PassMode::expand,
       {{"a", L({3})}},
       {{"y", L({})}},
       true},
      {"mul by a scalar",
       binary("Mul", {1, 8, 4, 4}, Ints{}),
       true,
       PassMode::expand,
       {{"a", L({3})}},
       {{"y", L({3})}},
       true},
      {"div",
       binary("Div", {1, 8, 4, 4}, Ints{1, 8, 1, 1}),
       true,
       PassMode::expand,
       {{"a", L({3})}},
       {{"a", L({})}, {"y", L({})}},
       true},
      {"two computed operands",
       binary("Add", {1, 8, 4, 4}, std::nullopt),
       true,
       PassMode::expand,
       {{"a", L({1, 2})}, {"b", L({2, 3})}},
       {{"a", L({2})}, {"b", L({2})}, {"y", L({2})}},
       true},
      {"two computed with none",
       binary("Sub", {1, 8, 4, 4}, std::nullopt),
       true,
       PassMode::expand,
       {{"a", L({1, 2})}, {"b", none}},
       {{"a", none}, {"b", none}, {"y", none}},
       true},
      {"direct writes alone",
       binary("Add", {1, 8, 4, 4}, std::nullopt),
       true,
       PassMode::narrow,
       {{"a", L({1, 2})}, {"b", L({2, 3})}, {"y", L({2})}},
       {{"a", L({2})}},
       false},
  });
}

TEST(ForwardPass, ConcatSplitAndBatchNorm) {
  const auto concat = [](int64_t axis) {
    return [=] {
      ModelBuilder b;
      b.input("a", {{1, 3, 4}}).input("b", {{1, 2, 4}}).input("c", {{1, 4, 4}}).output("y");
      b.node("Concat", {"a", "b", "c"}, {"y"}, "n", {attr("axis", axis)});
      // Concat needs equal sizes on the axes it does not join, so the inputs are declared anew
      // with 3 channels each. On axis 1 the differing counts 3, 2 and 4 make the offsets visible.
      if (axis != 1) {  // equal channel counts for the other axes
        b.model.mutable_graph()->clear_input();
        b.input("a", {{1, 3, 4}}).input("b", {{1, 3, 4}}).input("c", {{1, 3, 4}});
      }
      return b.build();
    };
  };
  const auto split = [] {
    ModelBuilder b(11);
    b.input("x", {{1, 8, 4}}).output("s0").output("s1");
    // The sizes are an attribute in the opset 11 form of Split; later opsets take them as an
    // input.
    b.node("Split", {"x"}, {"s0", "s1"}, "n", {attr("axis", int64_t{1}), attr("split", Ints{3, 5})});
    return b.build();
  };
  const auto bn = [](bool second_reader) {
    return [=] {
      ModelBuilder b(13);
      b.input("x", {{1, 4, 2, 2}}).output("y");
      // Scale and bias are both zero in channel 1 alone. Channel 3 has a zero bias but a scale of
      // 1 and a mean of 1, so a zero input does not come out as zero there.
      b.init("s", floats({1, 0, 1, 1}), false).init("bb", floats({1, 0, 1, 0}), false);
      b.init("m", floats({1, 1, 1, 1}), false).init("v", floats({1, 1, 1, 1}), false);
      b.node("BatchNormalization", {"x", "s", "bb", "m", "v"}, {"y"}, "n");
      if (second_reader) b.node("Relu", {"x"}, {"r"}, "r").output("r");
      return b.build();
    };
  };
  // Concat on channels shifts by the sizes before it: c starts at 3 + 2 = 5, so its {1, 3} become
  // 6 and 8. On axis 0 a channel must be zero in every input, which leaves 2. Split goes the other
  // way, 3, 4 and 7 becoming 0, 1 and 4 in s1. Batch norm may add channel 1 to x as long as
  // nothing else reads x; with a second reader y loses it too.
  run_cases({
      {"concat on channels",
       concat(1),
       true,
       PassMode::expand,
       {{"a", L({0, 2})}, {"b", none}, {"c", L({1, 3})}},
       {{"y", L({0, 2, 6, 8})}},
       true},
      {"concat on axis 0",
       concat(0),
       true,
       PassMode::expand,
       {{"a", L({1, 2})}, {"b", L({2})}, {"c", L({0, 2})}},
       {{"y", L({2})}},
       true},
      {"split on channels",
       split,
       true,
       PassMode::expand,
       {{"x", L({1, 3, 4, 7})}},
       {{"s0", L({1})}, {"s1", L({0, 1, 4})}},
       true},
      {"split trims all but the last output",
       split,
       true,
       PassMode::narrow,
       {{"x", L({1, 3, 4, 7})}, {"s0", L({1})}, {"s1", L({0, 1, 4})}},
       {{"s0", L({})}, {"s1", L({0, 1, 4})}},
       true},
      {"batch norm first visit",
       bn(false),
       true,
       PassMode::expand,
       {{"x", L({3})}},
       {{"x", L({1, 3})}, {"y", L({1})}},
       true},
      {"batch norm input read twice",
       bn(true),
       true,
       PassMode::expand,
       {{"x", L({3})}},
       {{"x", L({3})}, {"y", L({})}},
       true},
      {"batch norm narrow",
       bn(false),
       true,
       PassMode::narrow,
       {{"x", L({1})}, {"y", L({1, 3})}},
       {{"y", L({1})}},
       true},
  });
}

TEST(BackwardPass, RulesByMode) {
  const auto dw = [] {
    Net n({1, 8, 4, 4});
    n.init("w", weights({8, 1, 3, 3}, 9));
    n.b.node("Conv", {"x", "w"}, {"y"}, "n", {attr("group", int64_t{8}), attr("pads", Ints{1, 1, 1, 1})});
    return n.model({"y"});
  };
  const auto split = [] {
    ModelBuilder b(11);
    b.input("x", {{1, 10, 4}}).output("s0").output("s1");
    b.node("Split", {"x"}, {"s0", "s1"}, "n", {attr("axis", int64_t{1}), attr("split", Ints{4, 6})});
    return b.build();
  };
  // Backwards, expand adds the output's channels to the input and narrow keeps those in both: {1,
  // 4} against {1, 2} leaves {1}. A one-channel operand is left alone, as channel 3 of y does not
  // exist in it. For Split, s1 starts at 4, so its {0, 5} become 4 and 9 of x; an output that is
  // none contributes nothing.
  run_cases({
      {"depthwise expand",
       dw,
       false,
       PassMode::expand,
       {{"x", L({1})}, {"y", L({2, 3})}},
       {{"x", L({1, 2, 3})}, {"y", L({2, 3})}},
       true},
      {"relu expand",
       unary("Relu"),
       false,
       PassMode::expand,
       {{"x", L({1})}, {"y", L({1, 4})}},
       {{"x", L({1, 4})}},
       true},
      {"relu narrow none",
       unary("Relu"),
       false,
       PassMode::narrow,
       {{"x", L({1, 4})}, {"y", none}},
       {{"x", none}},
       true},
      {"relu narrow not nested",
       unary("Relu"),
       false,
       PassMode::narrow,
       {{"x", L({1, 4})}, {"y", L({1, 2})}},
       {{"x", L({1})}},
       true},
      {"relu narrow no change",
       unary("Relu"),
       false,
       PassMode::narrow,
       {{"x", L({1})}, {"y", L({1, 4})}},
       {{"x", L({1})}},
       false},
      {"add with constant expand",
       binary("Add", {1, 8, 4, 4}, Ints{1, 8, 1, 1}),
       false,
       PassMode::expand,
       {{"a", L({2})}, {"y", L({2, 5})}},
       {{"a", L({2, 5})}},
       true},
      {"broadcast operand never written",
       binary("Mul", {1, 1, 4, 4}, Ints{1, 8, 1, 1}),
       false,
       PassMode::expand,
       {{"a", L({})}, {"y", L({3})}},
       {{"a", L({})}},
       false},
      {"two computed narrow",
       binary("Add", {1, 8, 4, 4}, std::nullopt),
       false,
       PassMode::narrow,
       {{"a", L({1, 3})}, {"b", L({1, 3, 4})}, {"y", L({1})}},
       {{"a", L({1})}, {"b", L({1})}},
       true},
      {"split on channels",
       split,
       false,
       PassMode::expand,
       {{"x", L({})}, {"s0", L({1})}, {"s1", L({0, 5})}},
       {{"x", L({1, 4, 9})}},
       true},
      {"split with none",
       split,
       false,
       PassMode::narrow,
       {{"x", L({1, 4, 9})}, {"s0", L({1})}, {"s1", none}},
       {{"x", L({1})}},
       true},
  });
}

TEST(AnalysisDriver, SweepsAndBanners) {
  // A graph without zero channels: no narrow sweep, both watch points shown.
  Net plain;
  plain.conv("y", "x", 4, 4);
  IRGraph ir(plain.model({"y"}));
  // The debug settings are shared state, so they are reset once the output is captured; otherwise
  // the second analysis below would print as well.
  pruner_debug() = {true, {"y"}};
  testing::internal::CaptureStdout();
  const ZeroChs z = _create_zero_chs(ir);
  const std::string out = testing::internal::GetCapturedStdout();
  pruner_debug() = {};
  EXPECT_EQ(z.at("y"), none);
  // The text is compared whole: a banner for a narrow sweep, or a watch line out of order, fails
  // the test.
  EXPECT_EQ(out,
            "--------------- _create_zero_chs -> _forwards expand --------------- \n"
            "--------------- _create_zero_chs -> _backwards expand --------------- \n"
            "1  y[0]: None\n2  y[0]: None\n");
  // Zero filters reach the consumers' inputs; interface tensors stay none.
  Net n;
  // Two channels of c1 are zero and Relu keeps them so, which puts {1, 5} on r, the input of y.
  n.conv("y", n.node("Relu", {n.conv("c1", "x", 4, 8, {1, 5})}, "r"), 8, 4);
  IRGraph ir2(n.model({"y"}));
  const ZeroChs z2 = _create_zero_chs(ir2);
  // The graph input comes first although c1 would sort before it, so the table is not in name
  // order.
  EXPECT_EQ(z2.begin()->first, "x");
  EXPECT_EQ(z2.at("x"), none);
  EXPECT_EQ(z2.at("c1"), L({1, 5}));
  EXPECT_EQ(z2.at("r"), L({1, 5}));
}

}  // namespace
}  // namespace vexa
