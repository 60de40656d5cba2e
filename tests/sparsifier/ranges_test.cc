// The comparisons and the range steps that write no constant, one table per step.
#include <cmath>

#include <gtest/gtest.h>

#include "sparse_fixture.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Checks how the sparsifier compares channel ranges, how single range steps derive a node's output
// range, and how the walk repeats those steps over a graph. A step test builds a small ONNX model,
// wraps it in an IRGraph, fills a map from tensor name to ChannelRange, runs the step and reads
// the map back. A ChannelRange is a shared handle: == on two of them tells whether they are one
// pair, not whether their values agree, and a step may write through it. That is why tests keep
// their own handle to an input's range and inspect it after the call. Entries of 9 serve as
// markers that show whether a step replaced an existing range or left it to the default rule.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sides compared value by value, NaN equal to NaN, -0.0 apart from 0.0.
void expect_side(const RangeSide& s, const Floats& want, const std::string& what) {
  // A fatal assertion leaves only this helper, which is enough to keep the loop below from
  // indexing past the end of s; the calling test carries on.
  ASSERT_EQ(s.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(s[i])) << what << " " << i;
      continue;
    }
    EXPECT_EQ(s[i], want[i]) << what << " " << i;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check. The LeakyRelu case
    // with slope 0 depends on it, as -2 * 0 is -0.0.
    EXPECT_EQ(std::signbit(s[i]), std::signbit(want[i])) << what << " " << i;
  }
}
void expect_range(const ChannelRange& r, const Floats& lo, const Floats& hi) {
  // The sides are read through the handle at the time of the call, so passing an input's handle
  // after a step shows what the step wrote into it.
  expect_side(r->min, lo, "min");
  expect_side(r->max, hi, "max");
}

// The finite rows fit |a - b| <= 1e-8 + 1e-6 * |b|, which is not symmetric. The last two rows
// differ by 0.9999995: with b = 1e6 the allowance is just over 1 and they are close, with b =
// 999999.0000005 it is about 0.999999 and they are not.
TEST(SparsifierCompare, IsCloseFollowsTheSecondValue) {
  struct Case {
    double a, b;
    bool close;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Infinities need handling apart from the tolerance: inf - inf is NaN, and for -inf against inf
  // an infinite difference would pass an infinite allowance. Only infinities of the same sign are
  // close, and NaN is close to nothing, itself included.
  const Case cases[] = {{1.0, 1.000001, true},     {1.0, 1.00001, false},       {1000.0, 1000.001, true},
                        {1000.0, 1000.002, false}, {0.0, 5e-9, true},           {0.0, 1e-7, false},
                        {inf, inf, true},          {-inf, inf, false},          {inf, 1e30, false},
                        {nan, nan, false},         {999999.0000005, 1e6, true}, {1e6, 999999.0000005, false}};
  for (const Case& c : cases) EXPECT_EQ(_isclose(c.a, c.b), c.close) << c.a << " " << c.b;
  // The overload for a vector answers channel by channel. The float nearest to 1.0000001 is about
  // 1.2e-7 above 1, well within the tolerance.
  const Floats per_channel{1.0f, 2.0f, 1.0000001f};
  EXPECT_EQ(_isclose(per_channel, 1.0), (std::vector<bool>{true, false, true}));
}

TEST(SparsifierCompare, SameRangeIsExact) {
  struct Case {
    std::string name;
    ChannelRange a, b;
    bool same;
  };
  const ChannelRange self = R({0, 1}, {2, 3});
  // The same handle goes in on both sides of the NaN case, so a shortcut that returns true for
  // identical pairs would fail here.
  const ChannelRange nan = R({kNaN}, {1});
  // A range of one value stands for a value common to the channels, so it matches three equal
  // channels, while two channels against three never match even with equal numbers. The tolerance
  // of _isclose plays no part: 1.0 and 1.000001 are different ranges.
  const Case cases[] = {
      {"itself", self, self, true},
      {"itself with a NaN", nan, nan, false},
      {"upper differs in one channel", R({0, 1}, {2, 3}), R({0, 1}, {2, 4}), false},
      {"within tolerance", R({1.0f}, {2}), R({1.000001f}, {2}), false},
      {"one value against every channel", R({1}, {2}), R({1, 1, 1}, {2, 2, 2}), true},
      {"unbounded, same count", R({-kInf, -kInf}, {kInf, kInf}), R({-kInf, -kInf}, {kInf, kInf}), true},
      {"empty", R({}, {}), R({}, {}), true},
      {"other channel counts", R({0, 0}, {1, 1}), R({0, 0, 0}, {1, 1, 1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(_same_range(c.a, c.b), c.same) << c.name;
}

TEST(SparsifierSteps, DefaultGivesEveryNewOutputOneUnboundedChannelPerChannel) {
  struct Case {
    Dims shape;
    size_t channels;
  };
  // The channel count is dimension 1. Shapes of rank 0 or 1 and a symbolic dimension such as "C"
  // fall back to one channel, whereas a known 0 gives a range with no channels.
  const Case cases[] = {{Ints{1, 64, 56, 56}, 64}, {Ints{8, 1000}, 1000}, {Ints{1000}, 1}, {Dims{}, 1},
                        {Ints{1, 0, 7}, 0},        {Dims{1, "C", 4}, 1}};
  for (const Case& c : cases) {
    ModelBuilder b;
    b.input("a", c.shape).node("Identity", {"a"}, {"y"}, "id").output("y", c.shape);
    IRGraph ir(b.build());
    Ranges ranges;
    _range_default(ir, node_of(ir, "id"), ranges);
    // Stops the test before at("y") could throw on a missing entry.
    ASSERT_TRUE(ranges.contains("y"));
    expect_range(ranges.at("y"), Floats(c.channels, -kInf), Floats(c.channels, kInf));
  }
  // An output that has an entry keeps it.
  ModelBuilder b;
  // The sizes {2, 2} divide the four channels on axis 1, so p and q have two channels each, and q
  // must get two unbounded ones.
  b.input("a", Ints{1, 4, 2}).init("s", int64s({2, 2}), false);
  b.node("Split", {"a", "s"}, {"p", "q"}, "split", {attr("axis", 1)}).output("p").output("q");
  IRGraph ir(b.build());
  const ChannelRange kept = R({1, 2}, {3, 4});
  Ranges ranges{{"p", kept}};
  _range_default(ir, node_of(ir, "split"), ranges);
  // Compares handles: the entry must still be the very pair put in. The next check then shows that
  // its values were not overwritten in place either.
  EXPECT_EQ(ranges.at("p"), kept);
  expect_range(kept, {1, 2}, {3, 4});
  expect_range(ranges.at("q"), {-kInf, -kInf}, {kInf, kInf});
}

// x [1, C] -> <op> -> y, the input's range given.
struct OneNode {
  std::unique_ptr<IRGraph> ir;
  Ranges ranges;
  // The reference points into the graph this object owns, so the OneNode has to outlive its use.
  const onnx::NodeProto& node() const { return node_of(*ir, "n"); }
};
OneNode one_node(const std::string& op, const ChannelRange& in, std::vector<onnx::AttributeProto> attrs = {},
                 Names extra_inputs = {}, const std::vector<std::pair<std::string, Array>>& consts = {},
                 bool second_reader = false) {
  ModelBuilder b;
  // The shape's channel count comes from the range, so the graph and the entry for x cannot
  // disagree.
  const int64_t c = static_cast<int64_t>(in->min.size());
  b.input("x", Ints{1, c});
  for (const auto& [name, a] : consts) b.init(name, a, false);
  // Extra inputs follow x in the operator's own input order, such as scale, bias, mean and
  // variance for BatchNormalization or the low and high bounds for Clip.
  Names ins{"x"};
  ins.insert(ins.end(), extra_inputs.begin(), extra_inputs.end());
  b.node(op, ins, {"y"}, "n", std::move(attrs)).output("y");
  // A second consumer of x forbids narrowing x's range in place, since Neg would see the narrowed
  // range too.
  if (second_reader) b.node("Neg", {"x"}, {"z"}, "neg").output("z");
  OneNode o{std::make_unique<IRGraph>(b.build()), {}};
  // Stores the caller's handle rather than a copy of the values, so the caller sees any narrowing
  // of x through its own variable.
  o.ranges.insert_or_assign("x", in);
  return o;
}

TEST(SparsifierSteps, LeakyReluMapsThroughItsSlope) {
  struct Case {
    std::optional<float> alpha;
    Floats lo, hi, want_lo, want_hi;
  };
  // Keeps the expected products in float arithmetic; expect_side compares exactly, so a double 0.1
  // could differ in the last bit.
  const float a01 = 0.1f;
  // With slope -0.5, the interval [-2, 3] maps -2 to 1, 0 to 0 and 3 to 3, giving [0, 3]: the low
  // end lies inside the interval, not at a bound. For [-8, 3] the image of -8 is 4 and exceeds 3,
  // so it becomes the upper end. With slope 0 an infinite lower bound yields NaN, as -inf * 0
  // does.
  const Case cases[] = {
      {std::nullopt, {-2}, {3}, {-2 * 0.01f}, {3}},
      {0.1f, {-2, -4, 1, -kInf}, {3, -1, 5, kInf}, {-2 * a01, -4 * a01, 1, -kInf}, {3, -1 * a01, 5, kInf}},
      // A negative slope turns negative inputs positive: the interval's true image.
      {-0.5f, {-2, -4, 1}, {3, -1, 5}, {0, 0.5f, 1}, {3, 2, 5}},
      {-0.5f, {-8}, {3}, {0}, {4}},
      {0.0f, {-2, -kInf}, {3, 3}, {-0.0f, kNaN}, {3, 3}},
  };
  for (const Case& c : cases) {
    const ChannelRange in = R(c.lo, c.hi);
    std::vector<onnx::AttributeProto> attrs;
    if (c.alpha) attrs.push_back(attr("alpha", *c.alpha));
    OneNode o = one_node("LeakyRelu", in, attrs);
    // A stale entry is put in first: unlike the default rule, this step must replace it.
    o.ranges.insert_or_assign("y", R(Floats(c.lo.size(), 9), Floats(c.lo.size(), 9)));
    _range_leakyrelu(*o.ir, o.node(), o.ranges);
    SCOPED_TRACE(c.alpha.value_or(0.01f));
    expect_range(o.ranges.at("y"), c.want_lo, c.want_hi);
    expect_range(in, c.lo, c.hi);
    // The output needs a side of its own; other steps write ranges in place, and a shared side
    // would carry such a change over to the input.
    EXPECT_FALSE(o.ranges.at("y")->min.is(in->min));
  }
}

TEST(SparsifierSteps, AddSumsOperandRanges) {
  struct Case {
    std::string name;
    Ints x_shape;
    ChannelRange x;          // range of the tensor operand
    std::optional<Array> k;  // constant operand, when there is one
    bool k_first;
    std::optional<Floats> lo, hi;  // none: the default range
  };
  const ChannelRange three = R({0, -1, 3}, {1, 1, 5});
  // A constant adds its minimum to the lower and its maximum to the upper bound, per channel where
  // it varies by channel. For (C, H, W) the channel extremes are (1, 2), (0, 0) and (5, 6), so the
  // third channel goes from [3, 5] to [8, 11]. On the last axis the extremes 1 and 3 apply to all
  // channels, so the first becomes [0 + 1, 1 + 3] = [1, 4].
  const Case cases[] = {
      {"scalar after", {1, 3, 2, 2}, three, Array::scalar(2.0f), false, Floats{2, 1, 5}, Floats{3, 3, 7}},
      {"scalar before", {1, 3, 2, 2}, three, Array::scalar(2.0f), true, Floats{2, 1, 5}, Floats{3, 3, 7}},
      {"1-D per channel of a 2-D result", {1, 3}, three, floats({1, 2, 3}), false, Floats{1, 1, 6}, Floats{2, 3, 8}},
      // On a 4-D result a 1-D constant lies on the last axis: every channel meets all of it.
      {"1-D on the last axis", {1, 3, 2, 3}, three, floats({1, 2, 3}), false, Floats{1, 0, 4}, Floats{4, 4, 8}},
      {"1-D of one value", {1, 3}, three, floats({4}), false, Floats{4, 3, 7}, Floats{5, 5, 9}},
      {"(1, C, 1, 1)", {1, 3, 2, 2}, three, floats({1, 2, 3}, {1, 3, 1, 1}), false, Floats{1, 1, 6}, Floats{2, 3, 8}},
      {"(C, H, W)",
       {1, 3, 1, 2},
       three,
       floats({1, 2, 0, 0, 5, 6}, {3, 1, 2}),
       false,
       Floats{1, -1, 8},
       Floats{3, 1, 11}},
      {"(1, 1, H, W) on one channel",
       {1, 1, 2, 2},
       R({0}, {1}),
       floats({1, 2, 3, 4}, {1, 1, 2, 2}),
       false,
       Floats{1},
       Floats{5}},
      {"(1, 1, H, W) on three channels",
       {1, 3, 2, 2},
       three,
       floats({1, 2, 3, 4}, {1, 1, 2, 2}),
       false,
       std::nullopt,
       std::nullopt},
      {"5-D per channel",
       {1, 3, 2, 1, 1},
       three,
       floats({1, 2, 3}, {1, 3, 1, 1, 1}),
       false,
       Floats{1, 1, 6},
       Floats{2, 3, 8}},
      {"two tensors of other channel counts", {1, 3, 2, 2}, three, std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", c.x_shape);
    std::string other = "k";
    if (c.k)
      b.init("k", *c.k, false);
    else
      b.input("k", Ints{1, 1, 2, 2});
    b.node("Add", c.k_first ? Names{other, "x"} : Names{"x", other}, {"y"}, "add").output("y");
    IRGraph ir(b.build());
    // The marker tells the two outcomes apart: a computed sum replaces it, while the default rule
    // leaves it alone.
    Ranges ranges{{"x", c.x}, {"y", R({9}, {9})}};
    // Without a constant, k is a graph input with a one-channel range, set against x's three
    // channels.
    if (!c.k) ranges.insert_or_assign("k", R({0}, {1}));
    _range_add(ir, node_of(ir, "add"), ranges);
    if (c.lo) {
      expect_range(ranges.at("y"), *c.lo, *c.hi);
    } else {
      expect_range(ranges.at("y"), {9}, {9});  // the default keeps an entry
    }
  }
  // An operand that has an entry is taken as it is, constant or not; one with neither
  // leaves the node to the default rule.
  ModelBuilder b;
  b.input("x", Ints{1, 2}).init("k", floats({100, 100}), true).node("Add", {"x", "k"}, {"y"}, "add").output("y");
  IRGraph ir(b.build());
  // The entry of 1 must win over the constant's 100; using the constant would give 100 and 101 as
  // lower bounds instead of 1 and 2.
  Ranges ranges{{"x", R({0, 1}, {1, 2})}, {"k", R({1, 1}, {1, 1})}};
  _range_add(ir, node_of(ir, "add"), ranges);
  expect_range(ranges.at("y"), {1, 2}, {2, 3});
  // Here x is the operand without an entry. With no marker under y, the default rule writes two
  // unbounded channels from the output's shape.
  Ranges none{{"k", R({1, 1}, {1, 1})}};
  _range_add(ir, node_of(ir, "add"), none);
  expect_range(none.at("y"), {-kInf, -kInf}, {kInf, kInf});
}

TEST(SparsifierSteps, ConcatJoinsChannelRanges) {
  struct Case {
    std::string name;
    std::optional<int64_t> axis;
    Names inputs;
    std::optional<Floats> lo, hi;  // none: the default range (an existing entry kept)
  };
  // An entry takes precedence over constant data, so kr gives [7, 8]. A one-value entry is
  // repeated to the tensor's channel count, four for "one", and a constant with zero channels adds
  // nothing. Only the literal axis 1 is joined: -3 names the same dimension of a 4-D tensor and
  // still goes to the default.
  const Case cases[] = {
      {"entries of 3 and 5", 1, {"a3", "b5"}, Floats{0, 1, 2, 10, 11, 12, 13, 14}, Floats{1, 2, 3, 11, 12, 13, 14, 15}},
      {"one entry", 1, {"a3"}, Floats{0, 1, 2}, Floats{1, 2, 3}},
      {"constant over both batch rows", 1, {"k"}, Floats{-5, 1, 2}, Floats{0.5f, 1, 9}},
      {"constant without channels", 1, {"a3", "empty"}, Floats{0, 1, 2}, Floats{1, 2, 3}},
      {"constant with an entry", 1, {"kr"}, Floats{7}, Floats{8}},
      {"one tensor twice", 1, {"a3", "a3"}, Floats{0, 1, 2, 0, 1, 2}, Floats{1, 2, 3, 1, 2, 3}},
      {"one value for four channels", 1, {"one"}, Floats{4, 4, 4, 4}, Floats{6, 6, 6, 6}},
      {"axis -3", -3, {"a3"}, std::nullopt, std::nullopt},
      {"axis 2", 2, {"a3"}, std::nullopt, std::nullopt},
      {"no axis", std::nullopt, {"a3"}, std::nullopt, std::nullopt},
      {"input with neither", 1, {"a3", "free"}, std::nullopt, std::nullopt},
  };
  // Channel 0 spans -5 (batch row 0) to 0.5 (row 1), channel 1 is all 1, channel 2 is 2 but one 9.
  Array k(DType::float32, {2, 3, 4, 4});
  // Flat position in the {2, 3, 4, 4} array, 16 elements per channel: at(1, 2, 3) is (1 * 3 + 2) *
  // 16 + 3 = 83.
  const auto at = [](int64_t b, int64_t c, int64_t i) { return (b * 3 + c) * 16 + i; };
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t i = 0; i < 16; ++i) {
      k = with_value(k, at(b, 1, i), 1.0f);
      k = with_value(k, at(b, 2, i), 2.0f);
    }
  // Channel 0 has its minimum in one batch row and its maximum in the other, so reducing a single
  // row would miss one of the bounds.
  k = with_value(with_value(with_value(k, at(0, 0, 0), -5.0f), at(1, 0, 1), 0.5f), at(1, 2, 3), 9.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("a3", Ints{1, 3, 4, 4}).input("b5", Ints{1, 5, 4, 4}).input("one", Ints{1, 4, 4, 4});
    b.input("free", Ints{1, 2, 4, 4});
    b.init("k", k, false).init("empty", Array(DType::float32, {1, 0, 4, 4}), false);
    b.init("kr", Array(DType::float32, {1, 1, 4, 4}), false);
    std::vector<onnx::AttributeProto> attrs;
    if (c.axis) attrs.push_back(attr("axis", *c.axis));
    b.node("Concat", c.inputs, {"y"}, "cat", attrs).output("y");
    IRGraph ir(b.build());
    Ranges ranges{{"a3", R({0, 1, 2}, {1, 2, 3})},
                  {"b5", R({10, 11, 12, 13, 14}, {11, 12, 13, 14, 15})},
                  {"kr", R({7}, {8})},
                  {"one", R({4}, {6})},
                  {"y", R({9}, {9})}};
    _range_concat(ir, node_of(ir, "cat"), ranges);
    if (c.lo)
      expect_range(ranges.at("y"), *c.lo, *c.hi);
    else
      expect_range(ranges.at("y"), {9}, {9});
    if (c.lo) {
      // Matters most with a single input, where the joined values equal the input's and reusing
      // its side would go unnoticed by the value checks.
      EXPECT_FALSE(ranges.at("y")->min.is(ranges.at("a3")->min));
    }
  }
}

TEST(SparsifierSteps, BatchNormNarrowsAndMarks) {
  struct Case {
    std::string name;
    float w, b;  // scale and shift (mean 0, variance 1, epsilon 0)
    Floats in_lo, in_hi, out_lo, out_hi;
    bool second_reader;
    Floats want_out_lo, want_out_hi, want_in_lo, want_in_hi;
    bool marked;
  };
  // With these constants y = w * x + b, cut to the old output range. Weight -2 swaps the ends:
  // [-1, 3] gives [-2 * 3 + 1, -2 * -1 + 1] = [-5, 3]. In "single output" the computed [-1, 7]
  // misses the old [10, 12], and the result collapses to 10. In "single input" the bounds 1000 and
  // 1000.0005 lie within the _isclose tolerance, so they count as one value.
  const Case cases[] = {
      {"weight 2", 2, 1, {-1}, {3}, {-kInf}, {kInf}, false, {-1}, {7}, {-1}, {3}, false},
      {"weight -2", -2, 1, {-1}, {3}, {-kInf}, {kInf}, false, {-5}, {3}, {-1}, {3}, false},
      {"narrower old output", 2, 1, {-1}, {3}, {0}, {2}, false, {0}, {2}, {-1}, {3}, false},
      // The input spans 0, so the output for 0 (the bias) gives the same value downstream.
      {"single output", 2, 1, {-1}, {3}, {10}, {12}, false, {10}, {10}, {0}, {0}, true},
      {"single output, second reader", 2, 1, {-1}, {3}, {10}, {12}, true, {10}, {10}, {-1}, {3}, false},
      // An input that never is 0: setting it to 0 would change the result.
      {"single output, input away from 0", -1, 3, {5}, {10}, {0}, {0}, false, {0}, {0}, {5}, {10}, false},
      {"zero weight", 0, 1.5f, {-1}, {3}, {-kInf}, {kInf}, false, {1.5f}, {1.5f}, {-1}, {3}, false},
      {"zero weight, unbounded input",
       0,
       1.5f,
       {-kInf},
       {kInf},
       {-kInf},
       {kInf},
       false,
       {kNaN},
       {kNaN},
       {-kInf},
       {kInf},
       false},
      {"single input", 1, -1000, {1000}, {1000.0005f}, {-kInf}, {kInf}, false, {0}, {0}, {0}, {0}, true},
      {"input already 0", 2, 1, {0}, {0}, {-kInf}, {kInf}, false, {1}, {1}, {0}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, Array>> consts{
        {"s", floats({c.w})}, {"bb", floats({c.b})}, {"m", floats({0})}, {"v", floats({1})}};
    const ChannelRange in = R(c.in_lo, c.in_hi);
    OneNode o =
        one_node("BatchNormalization", in, {attr("epsilon", 0.0f)}, {"s", "bb", "m", "v"}, consts, c.second_reader);
    // With no entry for y yet, the step only records the unbounded default and returns true. The
    // narrowing under test happens on the second call.
    EXPECT_TRUE(_range_bn(*o.ir, o.node(), o.ranges)) << "first visit";
    expect_range(o.ranges.at("y"), {-kInf}, {kInf});
    o.ranges.insert_or_assign("y", R(c.out_lo, c.out_hi));
    EXPECT_EQ(_range_bn(*o.ir, o.node(), o.ranges), c.marked);
    expect_range(o.ranges.at("y"), c.want_out_lo, c.want_out_hi);
    // Reads x's range through the caller's handle: it becomes [0, 0] exactly in the marked cases
    // and otherwise keeps its bounds.
    expect_range(in, c.want_in_lo, c.want_in_hi);
    // The step marks an input by its range alone; the scale constant stays as it was.
    EXPECT_TRUE(o.ir->get_const("s")->equals(floats({c.w})));
  }
}

TEST(SparsifierSteps, ReluAndClipNarrowTheirOnlyInput) {
  // Relu, its input read by it alone: one shared pair under both names.
  {
    const ChannelRange in = R({-5, 2}, {-1, 3});
    OneNode o = one_node("Relu", in);
    EXPECT_TRUE(_range_act(*o.ir, o.node(), o.ranges));
    // Handle equality: input and output now share one pair, which is why the input reads [0, 0]
    // for the channel that was [-5, -1].
    EXPECT_EQ(o.ranges.at("y"), in);
    expect_range(in, {0, 2}, {0, 3});
    // A repeat with nothing left to narrow reports false; a step that kept returning true would
    // call for further walks.
    EXPECT_FALSE(_range_act(*o.ir, o.node(), o.ranges));
    expect_range(in, {0, 2}, {0, 3});
    // A later change of the output's entry (an earlier walk's pair replaced) narrows the input.
    o.ranges.insert_or_assign("y", R({1, 2}, {1, 2.5f}));
    EXPECT_TRUE(_range_act(*o.ir, o.node(), o.ranges));
    EXPECT_EQ(o.ranges.at("y"), in);
    expect_range(in, {1, 2}, {1, 2.5f});
  }
  struct Case {
    std::string name;
    std::string op;
    Names bounds;  // Clip's bound inputs
    std::vector<std::pair<std::string, Array>> consts;
    bool second_reader;
    Floats lo, hi, want_lo, want_hi;
    bool result;
  };
  const Array i8 = Array::scalar(int8_t{1});
  // A bound counts only when it is a constant; a bound computed from x leaves the range as it is.
  // With low 3 above high 1 the result is 1, as the high bound is applied last. Integer bounds
  // work like float ones: [-5, -1] clipped to [1, 2] becomes [1, 1].
  const Case cases[] = {
      {"relu, second reader", "Relu", {}, {}, true, {-5, 2}, {-1, 3}, {0, 2}, {0, 3}, false},
      {"clip without bounds", "Clip", {}, {}, true, {-5, 2}, {-1, 3}, {-5, 2}, {-1, 3}, false},
      {"clip with a computed bound", "Clip", {"x", "x"}, {}, true, {-5, 2}, {-1, 3}, {-5, 2}, {-1, 3}, false},
      {"clip, low bound only",
       "Clip",
       {"lo"},
       {{"lo", Array::scalar(-2.0f)}},
       true,
       {-5, 2},
       {-1, 3},
       {-2, 2},
       {-1, 3},
       false},
      {"clip, int8 bounds",
       "Clip",
       {"lo", "hi"},
       {{"lo", i8}, {"hi", Array::scalar(int8_t{2})}},
       false,
       {-5, 2},
       {-1, 3},
       {1, 2},
       {1, 2},
       true},
      {"clip, low above high",
       "Clip",
       {"lo", "hi"},
       {{"lo", Array::scalar(3.0f)}, {"hi", Array::scalar(1.0f)}},
       true,
       {-5, 2},
       {-1, 3},
       {1, 1},
       {1, 1},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelRange in = R(c.lo, c.hi);
    OneNode o = one_node(c.op, in, {}, c.bounds, c.consts, c.second_reader);
    EXPECT_EQ(_range_act(*o.ir, o.node(), o.ranges), c.result);
    expect_range(o.ranges.at("y"), c.want_lo, c.want_hi);
    // In these cases the return value and sharing go together: true means the input was narrowed
    // by joining the output's pair, false means the output has a pair of its own.
    EXPECT_EQ(o.ranges.at("y") == in, c.result);
    if (!c.result) expect_range(in, c.lo, c.hi);
  }
  // A NaN bound never equals itself: the input is rewritten and reported on every call.
  const ChannelRange nan = R({kNaN}, {1});
  OneNode o = one_node("Relu", nan);
  EXPECT_TRUE(_range_act(*o.ir, o.node(), o.ranges));
  EXPECT_TRUE(_range_act(*o.ir, o.node(), o.ranges));
}

// ---- the walks ----------------------------------------------------------------------

TEST(SparsifierWalks, WalkCountAndClamp) {
  struct Case {
    std::string name;
    std::function<onnx::ModelProto()> model;
    int walks;
  };
  // The three-walk case would go on reporting changes, so it also shows that the walk stops at a
  // limit of three.
  const Case cases[] = {
      {"no node",
       [] {
         ModelBuilder b;
         b.input("x", Ints{1, 2}).output("x");
         return b.build();
       },
       1},
      {"no step that narrows an input",
       [] {
         ModelBuilder b;
         b.input("x", Ints{1, 2}).node("Neg", {"x"}, {"r"}, "neg").node("Sigmoid", {"r"}, {"y"}, "sig").output("y");
         return b.build();
       },
       1},
      {"a convolution",
       [] {
         SNet n({1, 2, 4, 4});
         n.conv("c", "x", seeded({2, 2, 1, 1}, 1), std::nullopt);
         return n.model({"c"});
       },
       2},
      // A NaN input bound keeps the Relu reporting a change in every walk.
      {"dirty in every walk",
       [] {
         ModelBuilder b;
         b.input("x", Ints{1, 2}).node("Relu", {"x"}, {"r"}, "relu").node("Neg", {"r"}, {"y"}, "neg").output("y");
         return b.build();
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model());
    Ranges ranges;
    for (const std::string& in : ir.inputs)
      ranges.insert_or_assign(in, make_range(range_channels(ir, in), -kInf, kInf));
    // Writes through the handle into channel 0's lower bound only; the upper bounds checked below
    // stay free of NaN.
    if (c.walks == 3) ranges.at("x")->min[0] = kNaN;
    RangeSnapshots lst;
    const WalkResult w = _walk_ranges(ir, ranges, lst);
    EXPECT_EQ(w.walks, c.walks);
    EXPECT_FALSE(w.result.ret);
    EXPECT_FALSE(w.result.fold_const);
    // From the second walk the outputs' ranges are clamped.
    for (const auto& nd : ir.node())
      for (const std::string& out : nd.output()) {
        const RangeSide& max = ranges.at(out)->max;
        // The inputs start unbounded, so an output still at infinity after one walk shows that no
        // clamp ran, and 1e10 shows that a later walk applied it.
        const float hi = max[max.size() - 1];
        EXPECT_EQ(hi, c.walks > 1 ? 1e10f : kInf) << out;
      }
  }
}

TEST(SparsifierWalks, PoolingSharesItsInputsPairOnlyAlongAChain) {
  struct Case {
    std::string name;
    std::string op;
    std::vector<onnx::AttributeProto> attrs;
    bool input_read_twice, output_is_graph_output;
    bool shared;
    Floats lo, hi;  // the output's range
  };
  // Counted padding averages zeros in, so channel 0 goes from [1, 3] to [0, 3] while channel 1,
  // [-2, 4], already holds 0. Its bounds then differ from the input's and the pair cannot be
  // shared. The rows with a second reader or a graph output keep equal values in separate pairs.
  const Case cases[] = {
      {"max pool in a chain", "MaxPool", {attr("kernel_shape", Ints{2, 2})}, false, false, true, {1, -2}, {3, 4}},
      {"input read elsewhere", "MaxPool", {attr("kernel_shape", Ints{2, 2})}, true, false, false, {1, -2}, {3, 4}},
      {"output is a graph output", "GlobalAveragePool", {}, false, true, false, {1, -2}, {3, 4}},
      {"counted padding",
       "AveragePool",
       {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1}), attr("count_include_pad", 1)},
       false,
       false,
       false,
       {0, -2},
       {3, 4}},
      {"uncounted padding",
       "AveragePool",
       {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1})},
       false,
       false,
       true,
       {1, -2},
       {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    // Neg stands in front so that the pool reads an intermediate tensor rather than the graph
    // input, and Sigmoid behind it makes p intermediate as well.
    b.input("x", Ints{1, 2, 4, 4}).node("Neg", {"x"}, {"a"}, "neg");
    b.node(c.op, {"a"}, {"p"}, "pool", c.attrs).node("Sigmoid", {"p"}, {"y"}, "sig").output("y");
    if (c.input_read_twice) b.node("Abs", {"a"}, {"z"}, "abs").output("z");
    if (c.output_is_graph_output) b.output("p");
    IRGraph ir(b.build());
    // Neg has no rule of its own: the default keeps the entry given here.
    Ranges ranges{{"x", R({-3, -4}, {-1, 2})}, {"a", R({1, -2}, {3, 4})}};
    RangeSnapshots lst;
    EXPECT_EQ(_walk_ranges(ir, ranges, lst).walks, 1);
    // Compares identity, not values: several unshared cases have the same bounds on both sides.
    EXPECT_EQ(ranges.at("p") == ranges.at("a"), c.shared);
    expect_range(ranges.at("p"), c.lo, c.hi);
  }
  // Cubic interpolation overshoots its input's range: the output is left unbounded.
  ModelBuilder b;
  b.input("x", Ints{1, 2, 4, 4}).init("scales", floats({1, 1, 2, 2}), false);
  // The empty name skips Resize's optional second input, so that scales lands in the third
  // position.
  b.node("Resize", {"x", "", "scales"}, {"y"}, "resize", {attr("mode", "cubic")}).output("y");
  IRGraph ir(b.build());
  Ranges ranges{{"x", R({0, 0}, {1, 1})}};
  RangeSnapshots lst;
  _walk_ranges(ir, ranges, lst);
  expect_range(ranges.at("y"), {-kInf, -kInf}, {kInf, kInf});
}

}  // namespace
}  // namespace vexa
