// The kit's error model: long sums computed in another order stay within the bound at either
// vector width, a change above it is caught, and a rewrite that only moves data must keep
// every bit.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "../common/error_model.h"
#include "../common/rule_runner.h"
#include "opt_fixtures.h"
#include "support/array_math.h"
#include "support/format.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::test {
namespace {

using rules::Patch;

Array seeded(Shape shape, uint64_t seed, double scale = 1.0) {
  Array a = seeded_array(DType::float64, shape, seed);
  for (double& v : a.mutable_values<double>()) v *= scale;
  return a.astype(DType::float32);
}

// One sum as the original graph computes it and as a rewrite computes it, split in `parts`
// that an Add chain sums.
struct SplitSum {
  std::string name;
  onnx::ModelProto original, rewritten;
};

// x [1, c, 5, 5] -> Conv (w [2, c, 3, 3], b) -> y, and the same over `parts` channel slices.
SplitSum conv_split(int64_t c, int parts) {
  const Array w = seeded({2, c, 3, 3}, 7, 0.05), b = seeded({2}, 8);
  ModelBuilder o;
  o.input("x", {{1, c, 5, 5}}).init("w", w).init("b", b);
  o.node("Conv", {"x", "w", "b"}, {"y"}, "conv").output("y", {{1, 2, 3, 3}});
  ModelBuilder r;
  r.input("x", {{1, c, 5, 5}}).init("b", b);
  const int64_t step = c / parts;
  std::vector<std::string> pieces;
  for (int k = 0; k < parts; ++k) pieces.push_back("x" + std::to_string(k));
  r.init("sizes", Array::from_vector(std::vector<int64_t>(static_cast<size_t>(parts), step)));
  r.node("Split", {"x", "sizes"}, pieces, "split", {attr("axis", 1)});
  std::string sum;
  for (int k = 0; k < parts; ++k) {
    const std::string wk = "w" + std::to_string(k), yk = "p" + std::to_string(k);
    r.init(wk, slice(w.astype(DType::float32), {k * step}, {(k + 1) * step}, {1}));
    std::vector<std::string> in = {pieces[static_cast<size_t>(k)], wk};
    if (k == 0) in.push_back("b");
    r.node("Conv", in, {yk}, "conv" + std::to_string(k));
    if (k == 0) {
      sum = yk;
      continue;
    }
    const std::string s = k + 1 == parts ? "y" : "s" + std::to_string(k);
    r.node("Add", {yk, sum}, {s}, "add" + std::to_string(k));
    sum = s;
  }
  r.output("y", {{1, 2, 3, 3}});
  return {fmt::format("Conv of {} channels in {} parts", c, parts), o.build(), r.build()};
}

// a [4, k] x b [k, 3] -> MatMul, and the same over two halves of k.
SplitSum matmul_split(int64_t k) {
  const Array b = seeded({k, 3}, 9, 0.02);
  ModelBuilder o;
  o.input("a", {{4, k}}).init("b", b).node("MatMul", {"a", "b"}, {"y"}, "mm").output("y", {{4, 3}});
  ModelBuilder r;
  r.input("a", {{4, k}}).init("b0", slice(b, {0}, {k / 2}, {0})).init("b1", slice(b, {k / 2}, {k}, {0}));
  r.init("half", Array::from_vector(std::vector<int64_t>{k / 2, k / 2}));
  r.node("Split", {"a", "half"}, {"a0", "a1"}, "split", {attr("axis", 1)});
  r.node("MatMul", {"a0", "b0"}, {"m0"}, "mm0").node("MatMul", {"a1", "b1"}, {"m1"}, "mm1");
  r.node("Add", {"m1", "m0"}, {"y"}, "add").output("y", {{4, 3}});
  return {fmt::format("MatMul of {} terms in two halves", k), o.build(), r.build()};
}

TEST(ErrorModel, LongSumsInAnotherOrderStayWithinTheBound) {
  for (const SplitSum& c : {conv_split(4096, 4), matmul_split(16384)}) {
    SCOPED_TRACE(c.name);
    IRGraph original(c.original), rewritten(c.rewritten);
    const SessionFeed feed = seeded_feed(original, 3);
    std::vector<Array> want, got;
    const std::vector<Array> bounds = rounding_bounds(original, feed, &want);
    const std::vector<Array> rewritten_bounds = rounding_bounds(rewritten, feed, &got);
    expect_within_bound(got[0], want[0], add(bounds[0], rewritten_bounds[0]));
    // The bound grows with the sum's length, and stays far below the values: the worst case
    // n u sum|terms| would reach a tenth of them here.
    double largest = 0, value = 0;
    for (double b : bounds[0].values<double>()) largest = std::max(largest, b);
    for (double v : want[0].to_vector<double>()) value = std::max(value, std::abs(v));
    EXPECT_GT(largest, std::ldexp(1.0, -24) * value);
    EXPECT_LT(largest, 1e-2 * value);
  }
}

TEST(ErrorModel, AChangeAboveTheBoundFails) {
  const SplitSum c = conv_split(4096, 4);
  IRGraph original(c.original), rewritten(c.rewritten);
  const SessionFeed feed = seeded_feed(original, 3);
  std::vector<Array> want, got;
  const Array bound = add(rounding_bounds(original, feed, &want)[0], rounding_bounds(rewritten, feed, &got)[0]);
  got[0] = got[0].copy();
  got[0].mutable_data<float>()[4] += static_cast<float>(2 * bound.values<double>()[4]);
  EXPECT_TRUE(mentions(failures_of([&] { expect_within_bound(got[0], want[0], bound); }), "rounding bound"));

  // Through the runner: a rule that moves the weight of a Conv of 145 terms by one part in a
  // thousand.
  const RuleProc nudge = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
    if (n[0]->name().ends_with("_nudged")) return decline("nudged already");
    Array w = ir.get_const(n[0]->input(1))->astype(DType::float64);
    for (double& v : w.mutable_values<double>()) v *= 1 + 1e-3;
    Patch p(ir);
    const std::string nudged = p.add_const(n[0]->input(1), "_nudged", w.astype(DType::float32));
    p.op("Conv", {n[0]->input(0), nudged, n[0]->input(2)},
         {.outputs = n[0]->output(), .name = n[0]->name() + "_nudged"});
    p.remove(n);
    return p;
  };
  const std::vector<RuleRow> rows = {{.key = "nudge", .ops = {"Conv"}, .proc = nudge}};
  const auto failures = failures_of([&] {
    run_rule_cases(std::vector<RuleCase>{{.name = "nudged", .model = conv_split(16, 2).original, .rows = {"nudge"}}},
                   {rows, {}, {}});
  });
  EXPECT_TRUE(mentions(failures, "rounding bound")) << ::testing::PrintToString(failures);
}

// x [1, 2, 4, 4] -> Conv 1x1 -> Transpose -> Transpose back -> Concat with a constant -> y
onnx::ModelProto conv_transposes_concat() {
  ModelBuilder b;
  b.input("x", {{1, 2, 4, 4}}).init("w", seeded({2, 2, 1, 1}, 4)).init("c", seeded({1, 2, 4, 4}, 5));
  b.node("Conv", {"x", "w"}, {"v"}, "conv");
  b.node("Transpose", {"v"}, {"t"}, "tp0", {attr("perm", Ints{0, 2, 3, 1})});
  b.node("Transpose", {"t"}, {"u"}, "tp1", {attr("perm", Ints{0, 3, 1, 2})});
  b.node("Concat", {"u", "c"}, {"y"}, "cat", {attr("axis", 0)}).output("y", {{2, 2, 4, 4}});
  return b.build();
}

// Removes a Transpose and its inverse; `nudge` also moves one element of the Concat's
// constant by one unit in the last place.
RuleProc drop_transposes(bool nudge) {
  return [nudge](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
    Patch p(ir);
    p.replace_value(n[1]->output(0), n[0]->input(0));
    p.remove(n);
    if (nudge) {
      Array c = ir.get_const("c")->copy();
      float& v = c.mutable_data<float>()[3];
      v = std::nextafter(v, 2.0f);
      p.set_const("c", c);
    }
    return p;
  };
}

TEST(ErrorModel, ARewriteThatOnlyMovesDataKeepsEveryBit) {
  const std::vector<RuleRow> good = {
      {.key = "drop", .ops = {"Transpose", "Transpose"}, .proc = drop_transposes(false)}};
  run_rule_cases(std::vector<RuleCase>{{.name = "moves", .model = conv_transposes_concat(), .rows = {"drop"}}},
                 {good, {}, {}});
  // One unit in the last place off in the constant's half of the output, which is only
  // moved: caught, though the Conv's half has a bound.
  const std::vector<RuleRow> bad = {{.key = "drop", .ops = {"Transpose", "Transpose"}, .proc = drop_transposes(true)}};
  const auto failures = failures_of([&] {
    run_rule_cases(std::vector<RuleCase>{{.name = "one ulp", .model = conv_transposes_concat(), .rows = {"drop"}}},
                   {bad, {}, {}});
  });
  EXPECT_TRUE(mentions(failures, "element 35: got")) << ::testing::PrintToString(failures);
  EXPECT_TRUE(mentions(failures, "bit for bit: a value only moved")) << ::testing::PrintToString(failures);

  // A graph that only moves data has a zero bound: one unit in the last place fails anywhere.
  IRGraph moving(chain({"Transpose", "Relu"})->model);
  const SessionFeed feed = seeded_feed(moving, 1);
  std::vector<Array> want;
  const std::vector<Array> bounds = rounding_bounds(moving, feed, &want);
  for (double b : bounds[0].values<double>()) EXPECT_EQ(b, 0);
  Array got = want[0].copy();
  got.mutable_data<float>()[1] = std::nextafter(got.data<float>()[1], 2.0f);
  EXPECT_TRUE(mentions(failures_of([&] { expect_within_bound(got, want[0], bounds[0]); }), "element 1"));
}

TEST(ErrorModel, BoundsFollowWhatEachNodeComputes) {
  // x [2, 8] -> Mul(x, 3) -> Softmax -> Exp ... each bound positive where values are, and the
  // float16 bound the wider one.
  for (DType t : {DType::float32, DType::float16}) {
    SCOPED_TRACE(dtype_name(t));
    ModelBuilder b;
    b.input("x", {{2, 8}}, t).init("k", Array::scalar(3.0f).astype(t));
    b.node("Mul", {"x", "k"}, {"m"}, "mul").node("Softmax", {"m"}, {"s"}, "sm", {attr("axis", 1)});
    b.node("Exp", {"s"}, {"y"}, "exp").output("y", {{2, 8}}, t);
    IRGraph ir(b.build());
    const SessionFeed feed = seeded_feed(ir, 2);
    std::vector<Array> want;
    const std::vector<Array> bounds = rounding_bounds(ir, feed, &want);
    const std::vector<double> y = want[0].to_vector<double>();
    const auto e = bounds[0].values<double>();
    const double u = t == DType::float16 ? std::ldexp(1.0, -11) : std::ldexp(1.0, -24);
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_GT(e[i], u * std::abs(y[i]));        // at least the last node's own rounding
      EXPECT_LT(e[i], 200 * u * std::abs(y[i]));  // and of the order of a few dozen roundings
    }
  }
}

// x [1, 8, 1, 16] times 3 as the query of an attention, and the factor in its scale instead.
SplitSum attention_scale(bool float16) {
  const DType t = float16 ? DType::float16 : DType::float32;
  const Ints qkv = {1, 8, 1, 16};
  ModelBuilder o;
  o.input("x", qkv, t).input("k", qkv, t).input("v", qkv, t).init("c", Array::scalar(3.0f).astype(t));
  o.node("Mul", {"x", "c"}, {"q"}, "mul").node("uxSDPAttention", {"q", "k", "v"}, {"y"}, "attn").output("y", qkv, t);
  ModelBuilder r;
  r.input("x", qkv, t).input("k", qkv, t).input("v", qkv, t);
  r.node("uxSDPAttention", {"x", "k", "v"}, {"y"}, "attn", {attr("scale", 3.0f)}).output("y", qkv, t);
  return {fmt::format("a factor moved into the attention's scale, {}", dtype_name(t)), o.build(), r.build()};
}

TEST(ErrorModel, AttentionScoresRoundThroughTheExponential) {
  // The scores' rounding, times the exponential's condition number |z|, moves the weights by
  // more than a few roundings of the outputs (which the values' signs make small against the
  // weighted sum of their magnitudes): a bound of the outputs' roundings fails on most feeds.
  install_op_extension_hooks();
  for (const bool float16 : {false, true}) {
    const SplitSum c = attention_scale(float16);
    SCOPED_TRACE(c.name);
    IRGraph original(c.original), rewritten(c.rewritten);
    const double u = float16 ? std::ldexp(1.0, -11) : std::ldexp(1.0, -24);
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      const SessionFeed feed = seeded_feed(original, seed * 3);
      std::vector<Array> want, got;
      const Array bound = add(rounding_bounds(original, feed, &want)[0], rounding_bounds(rewritten, feed, &got)[0]);
      expect_within_bound(got[0], want[0], bound);
      // not vacuous: below a tenth of the largest output
      double largest = 0, value = 0;
      for (double b : bound.values<double>()) largest = std::max(largest, b);
      for (double v : want[0].to_vector<double>()) value = std::max(value, std::abs(v));
      EXPECT_GT(largest, u * value);
      EXPECT_LT(largest, 0.1 * value);
    }
  }
}

TEST(ErrorModel, AnInfinityIsOpenOnlyWhereTheInputsLeaveIt) {
  // Exp of exact inputs: the overflow at 100 is certain, and a finite value there fails.
  ModelBuilder e;
  e.input("x", {{3}}).node("Exp", {"x"}, {"y"}, "exp").output("y", {{3}});
  IRGraph exp_ir(e.build());
  SessionFeed feed;
  feed.insert_or_assign("x", Array::from_vector(std::vector<float>{100.0f, 1.0f, -2.0f}));
  std::vector<Array> want;
  const Array exp_bound = rounding_bounds(exp_ir, feed, &want)[0];
  EXPECT_EQ(exp_bound.values<double>()[0], 0);
  Array got = want[0].copy();
  got.mutable_data<float>()[0] = std::numeric_limits<float>::max();
  EXPECT_TRUE(mentions(failures_of([&] { expect_within_bound(got, want[0], exp_bound); }), "element 0"));

  // 1 / (-1 (x - x)): a zero whose sign a rewrite need not keep (the mean of one element, a sum
  // from +0), so the infinity's sign is open, and the Tanh of it; 1 / (x + 1) is not.
  ModelBuilder r;
  r.input("x", {{3}}).init("c", Array::scalar(-1.0f)).init("one", Array::scalar(1.0f));
  r.node("Sub", {"x", "x"}, {"d"}, "sub").node("Mul", {"c", "d"}, {"z"}, "mul");
  r.node("Reciprocal", {"z"}, {"inf"}, "rec").node("Tanh", {"inf"}, {"t"}, "tanh");
  r.node("Add", {"x", "one"}, {"p"}, "add").node("Reciprocal", {"p"}, {"q"}, "rec_p");
  r.output("inf", {{3}}).output("t", {{3}}).output("q", {{3}});
  IRGraph rec_ir(r.build());
  feed.insert_or_assign("x", Array::from_vector(std::vector<float>{0.5f, -3.0f, 2.0f}));
  const std::vector<Array> bounds = rounding_bounds(rec_ir, feed, &want);
  for (double b : bounds[0].values<double>()) EXPECT_TRUE(std::isinf(b));
  for (double b : bounds[1].values<double>()) EXPECT_EQ(b, std::numeric_limits<double>::max());
  for (double b : bounds[2].values<double>()) EXPECT_LT(b, 1e-6);
  for (size_t k : {0, 1}) {
    Array flipped = want[k].copy();
    for (float& v : flipped.mutable_values<float>()) v = -v;
    expect_within_bound(flipped, want[k], bounds[k]);
  }
}

}  // namespace
}  // namespace vexa::test
