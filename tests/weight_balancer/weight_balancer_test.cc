// The equalisation drivers end to end: the evaluator's outputs unchanged after each run over
// a table of pairs, balanced channel ranges, the worker's error reaching the caller, and the
// simulated int8 cosine of per-tensor quantisation after weight equalisation.
#include <cstdlib>
#include <iostream>

#include "../common/balancer_fixture.h"
#include "../common/calib_cnns.h"
#include "support/array_math.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {
namespace {

using namespace test;

using Ints = std::vector<int64_t>;

// A graph under test: its builder, its input shape and the search level.
struct Chain {
  // Operator set 13 for every chain; the tests reach through `m` to build a graph, so one Chain
  // can yield several graphs with the same constants.
  ModelBuilder m{13};
  Shape in;
  // Not read by the builder: a test copies it to `optimize_level` before searching for pairs. Only
  // the Add case raises it.
  int64_t level = 1;
  // Advanced by each weight and each bias, so no two constants of a chain are drawn with the same
  // seed, while rebuilding the chain repeats the same values.
  uint32_t seed = 1;
  explicit Chain(Shape in_shape) : in(std::move(in_shape)) { m.input("x", dims_of(in)); }
  // A convolution `op` with weight [a, b, k...] (a kernel of `k` per spatial axis) and bias
  // of `bias` values; output channel 0 `boost` times larger than the rest.
  Chain& conv(const std::string& op, const std::string& name, const std::string& input, const std::string& out,
              int64_t a, int64_t b, int64_t bias, int64_t group = 1, int64_t k = 1, float boost = 1) {
    // For Conv, `a` is the output channel count and `b` the inputs per group. For ConvTranspose,
    // `a` is the input count and `b` the outputs per group, so `bias` has to be `b * group` there,
    // for example 3 * 2 = 6.
    Shape w{a, b};
    for (size_t d = 2; d < in.size(); ++d) w.push_back(k);
    Array wa = random_array(w, seed++);
    // Elements in one spatial kernel: 3 for a 1-D kernel of 3, 9 for 3x3, 27 for 3x3x3. It is the
    // stride between neighbouring entries of the weight's second axis.
    int64_t inner = 1;
    for (size_t d = 2; d < w.size(); ++d) inner *= w[d];
    auto v = wa.mutable_values<float>();
    // In a Conv weight output channel 0 is the first row, one contiguous block: [6, 4, 3, 3]
    // boosts values 0 to 35. In a ConvTranspose weight outputs lie on the second axis, so the
    // channel is scattered over rows: [4, 3, 2, 2] in two groups boosts values 0 to 3 and 12 to
    // 15, the rows of group 0. The bias is left unboosted.
    if (op == "Conv")
      for (int64_t i = 0; i < b * inner; ++i) v[static_cast<size_t>(i)] *= boost;
    else
      for (int64_t r = 0; r < a / group; ++r)  // output channel 0: position 0 of group 0's rows
        for (int64_t i = 0; i < inner; ++i) v[static_cast<size_t>(r * b * inner + i)] *= boost;
    m.init("w_" + name, wa).init("b_" + name, random_array({bias}, seed++, -0.2f, 0.2f));
    std::vector<onnx::AttributeProto> attrs{attr("group", group)};
    m.node(op, {input, "w_" + name, "b_" + name}, {out}, name, attrs);
    return *this;
  }
  Chain& op(const std::string& type, std::vector<std::string> ins, const std::string& out,
            std::vector<onnx::AttributeProto> attrs = {}) {
    // The node name is derived from the output tensor, so it stays unique as long as the tensor
    // names do.
    m.node(type, std::move(ins), {out}, out + "_node", std::move(attrs));
    return *this;
  }
  Chain& out(const std::string& name) {
    m.output(name);
    return *this;
  }
};

// Conv(4 -> 6, channel 0 boosted), `type`, Conv(6 -> 4).
Chain through(const std::string& type, std::vector<onnx::AttributeProto> attrs = {}) {
  // A's unpadded 3x3 kernel turns 6x6 into 4x4, which leaves room for the 2x2 pooling cases. The
  // boost of 20 makes channel 0 of A uneven with the others, so there is something to balance.
  Chain c({1, 4, 6, 6});
  c.conv("Conv", "A", "x", "a", 6, 4, 6, 1, 3, 20);
  std::vector<std::string> ins{"a"};
  if (type == "PRelu") {
    // One positive slope per channel, shaped to broadcast over [1, 6, 4, 4]. A positive channel
    // factor passes through PRelu whatever the slope is, because it does not change the sign that
    // selects the branch.
    c.m.init("slope", random_array({6, 1, 1}, 77, 0.05f, 0.5f));
    ins.push_back("slope");
  }
  c.op(type, ins, "t", std::move(attrs));
  // `out` returns a reference to the local chain, so the move avoids copying the whole model on
  // return.
  return std::move(c.conv("Conv", "B", "t", "y", 4, 6, 4).out("y"));
}

// Each entry pairs a label with a chain. The label is more than trace text: the test compares it
// with "three convs" to decide how many pairs to expect, so renaming that entry changes the
// expectation.
std::vector<std::pair<std::string, Chain>> function_cases() {
  const auto k2 = std::vector<onnx::AttributeProto>{attr("kernel_shape", Ints{2, 2})};
  std::vector<std::pair<std::string, Chain>> cases;
  for (const char* t : {"Relu", "GlobalMaxPool", "PRelu", "GlobalAveragePool", "Identity"})
    cases.emplace_back(t, through(t));
  cases.emplace_back("MaxPool", through("MaxPool", k2));
  cases.emplace_back("AveragePool", through("AveragePool", k2));
  cases.emplace_back("LeakyRelu", through("LeakyRelu", {attr("alpha", 0.1f)}));
  {
    Chain c({1, 4, 6, 6});
    // A's weight [6, 2, 3, 3] in two groups reads 4 channels and writes 6; B's [4, 3, 1, 1] in two
    // groups reads those 6 as 3 + 3. Channel c of `t` therefore meets B's second axis at position
    // c % 3 of group c / 3, not at position c.
    c.conv("Conv", "A", "x", "a", 6, 2, 6, 2, 3, 20).op("Relu", {"a"}, "t").conv("Conv", "B", "t", "y", 4, 3, 4, 2);
    cases.emplace_back("grouped", std::move(c.out("y")));
  }
  {
    Chain c({1, 4, 6, 6});
    // With four groups over four channels B's weight has a second axis of size 1, so its input
    // channel has to be found by row. The two 3x3 kernels shrink 6x6 to 4x4 and then to 2x2.
    c.conv("Conv", "A", "x", "a", 4, 1, 4, 4, 3, 20).op("Relu", {"a"}, "t").conv("Conv", "B", "t", "y", 4, 1, 4, 4, 3);
    cases.emplace_back("depthwise", std::move(c.out("y")));
  }
  {
    Chain c({1, 4, 8});
    c.conv("Conv", "A", "x", "a", 6, 4, 6, 1, 3, 20).op("Relu", {"a"}, "t").conv("Conv", "B", "t", "y", 4, 6, 4, 1, 3);
    cases.emplace_back("1-D", std::move(c.out("y")));
  }
  {
    Chain c({1, 4, 4, 4, 4});
    c.conv("Conv", "A", "x", "a", 6, 4, 6, 1, 3, 20).op("Relu", {"a"}, "t").conv("Conv", "B", "t", "y", 4, 6, 4);
    cases.emplace_back("3-D", std::move(c.out("y")));
  }
  {
    // ConvTranspose 4 -> 6 in two groups, then a grouped Conv and a grouped ConvTranspose.
    Chain c({1, 4, 4, 4});
    // Both B and C read `t`, so a factor put on a channel of A has to be undone in two weights
    // with different layouts. The test still expects this to count as one pair, and both `y` and
    // `z` are outputs so that each consumer is checked.
    c.conv("ConvTranspose", "A", "x", "a", 4, 3, 6, 2, 2, 20)
        .op("Relu", {"a"}, "t")
        .conv("Conv", "B", "t", "y", 4, 3, 4, 2)
        .conv("ConvTranspose", "C", "t", "z", 6, 2, 4, 2, 2);
    cases.emplace_back("ConvTranspose groups", std::move(c.out("y").out("z")));
  }
  {
    Chain c({1, 4, 6, 6});
    c.level = 2;
    // Channel c of `s` is the sum of channel c of `a` and `b`, so a factor can be pulled out of
    // the sum only if A and B receive the same one. Only A is boosted, which makes the two sides
    // differ in range.
    c.conv("Conv", "A", "x", "a", 6, 4, 6, 1, 3, 20)
        .conv("Conv", "B", "x", "b", 6, 4, 6, 1, 3)
        .op("Add", {"a", "b"}, "s")
        .op("Relu", {"s"}, "t")
        .conv("Conv", "C", "t", "y", 4, 6, 4);
    cases.emplace_back("level-2 Add", std::move(c.out("y")));
  }
  {
    // Two pairs sharing B: its input channels take the first pair's factors, then its output
    // channels the second pair's.
    Chain c({1, 4, 6, 6});
    c.conv("Conv", "A", "x", "a", 6, 4, 6, 1, 3, 20)
        .op("Relu", {"a"}, "t")
        .conv("Conv", "B", "t", "b", 6, 6, 6, 1, 1, 20)
        .op("Relu", {"b"}, "u")
        .conv("Conv", "C", "u", "y", 4, 6, 4);
    cases.emplace_back("three convs", std::move(c.out("y")));
  }
  return cases;
}

// Equalisation multiplies a channel on one side and divides it on the other, so the float outputs
// must stay the same to within the helper's tolerance. Every case runs under both drivers.
TEST(Balancers, TheFunctionHoldsAfterEachRun) {
  for (auto& [what, chain] : function_cases()) {
    for (bool weights : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", what, weights ? "weights" : "activations"));
      // Built anew for each driver, since a run rewrites the constants and the second driver must
      // start from the original ones.
      auto ir = chain.m.ir();
      const SessionFeed feed = feed_of(chain.in, 5);
      const std::vector<Array> before = outputs_of(*ir, feed);
      const auto consts = constants_of(*ir);
      NpyDataset data(chain.in, 3);
      QuantTab tab;
      ::testing::internal::CaptureStderr();
      // Held through the base class so that both drivers go through the same sequence: set the
      // level, search, run. The level has to be set first because it governs which pairs the
      // search finds.
      std::unique_ptr<ChannelBalancer> b;
      if (weights)
        b = std::make_unique<Weight_Balancer>(*ir, data.param, tab);
      else
        b = std::make_unique<Act_Balancer>(*ir, data.param, tab);
      b->optimize_level = chain.level;
      ASSERT_EQ(b->find_pairs().size(), what == "three convs" ? 2u : 1u);
      b->run();
      (void)::testing::internal::GetCapturedStderr();
      // Without this the output comparison would also pass for a run that rescaled nothing.
      EXPECT_FALSE(same_constants(*ir, consts));
      expect_same_outputs(before, outputs_of(*ir, feed));
      EXPECT_TRUE(tab.empty());
    }
  }
}

// Pins the default settings of both drivers, then runs one balancer twice on the same graph: first
// with zero iterations, then with bias and activations included.
TEST(Balancers, Settings) {
  Chain c = through("Relu");
  auto ir = c.m.ir();
  NpyDataset data(c.in, 2);
  QuantTab tab;
  Weight_Balancer wb(*ir, data.param, tab);
  Act_Balancer ab(*ir, data.param, tab);
  EXPECT_EQ(std::make_tuple(wb.iterations, wb.optimize_level, wb.including_bias, wb.including_act, wb.value_threshold),
            std::make_tuple(int64_t{2}, int64_t{1}, false, false, 0.5));
  EXPECT_EQ(std::make_tuple(ab.iterations, ab.optimize_level, ab.batch_size),
            std::make_tuple(int64_t{1}, int64_t{1}, int64_t{0}));
  EXPECT_TRUE(wb.act.empty() && ab.act.empty() && wb.entropy->empty() && ab.entropy_w.empty());

  const auto consts = constants_of(*ir);
  ::testing::internal::CaptureStderr();
  wb.iterations = 0;  // the pairs are searched, nothing is rescaled
  wb.run();
  EXPECT_TRUE(same_constants(*ir, consts));

  // Bias and activation statistics in the key values: the statistics pass runs every iteration.
  const SessionFeed feed = feed_of(c.in, 5);
  // Taken after the zero-iteration run, which was just shown to leave the constants alone, so
  // these are still the outputs of the original graph and `consts` remains a valid baseline.
  const std::vector<Array> before = outputs_of(*ir, feed);
  wb.iterations = 2;
  wb.including_bias = wb.including_act = true;
  wb.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("I Quantizating"));
  // The first dimension matches the six output channels of A.
  EXPECT_EQ(wb.act.at("a").shape(), (Shape{6, 2}));
  EXPECT_FALSE(same_constants(*ir, consts));
  expect_same_outputs(before, outputs_of(*ir, feed));
}

// If `t` leaves the graph, a factor on A's channels would show in that output, since B can undo it
// only for `y`. Both drivers must therefore leave this pair alone.
TEST(Balancers, RefusedPairsLeaveTheGraphUnchanged) {
  Chain c = through("Relu");
  c.out("t");  // the tensor between the sides is also a graph output
  auto ir = c.m.ir();
  const auto consts = constants_of(*ir);
  NpyDataset data(c.in, 2);
  QuantTab tab;
  ::testing::internal::CaptureStderr();
  Weight_Balancer(*ir, data.param, tab).run();
  Act_Balancer(*ir, data.param, tab).run();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(same_constants(*ir, consts));
}

// max |w| per output channel of a Conv weight, and per input channel.
std::vector<double> out_ranges(const Array& w) {
  return reduce_by_axis({w.reshape({w.dim(0), -1}).astype(DType::float64)}, ReduceMethod::ABSOLUTE_MAX)
      .to_vector<double>();
}
// Walks the row-major weight with the second axis as the channel. For [4, 8, 1, 1], `k` is 1 and
// channel 3 is read at 3, 11, 19 and 27. This is right for ungrouped weights only, where the
// second axis covers all input channels.
std::vector<double> in_ranges(const Array& w) {
  std::vector<double> r(static_cast<size_t>(w.dim(1)), 0.0);
  const int64_t k = w.size() / (w.dim(0) * w.dim(1));
  const auto v = w.to_vector<double>();
  for (int64_t o = 0; o < w.dim(0); ++o)
    for (int64_t c = 0; c < w.dim(1); ++c)
      for (int64_t i = 0; i < k; ++i)
        r[static_cast<size_t>(c)] =
            std::max(r[static_cast<size_t>(c)], std::fabs(v[static_cast<size_t>((o * w.dim(1) + c) * k + i)]));
  return r;
}

// Checks the factors themselves, not just that the function is kept. With u the range of a channel
// in A and d its range in B, the factor is sqrt(d / u), limited to 0.1 ... 10.
TEST(WeightBalancer, UnclippedChannelsMeetAtTheGeometricMean) {
  Chain c({1, 4, 6, 6});
  c.conv("Conv", "A", "x", "a", 8, 4, 8, 1, 3).op("Relu", {"a"}, "t").conv("Conv", "B", "t", "y", 4, 8, 4).out("y");
  // Output channel c of A scaled by 0.001 ... 300: some factors clip at 0.1 or 10.
  const float spread[] = {0.001f, 0.05f, 0.2f, 1, 2, 5, 20, 300};
  Array wa = *c.m.ir()->get_const("w_A", {.ref = false});
  // 36 is the size of one output channel, 4 inputs times a 3x3 kernel. The scaled weight is then
  // stored in a second graph built from the same chain, whose `w_B` is untouched.
  for (int64_t o = 0; o < 8; ++o)
    for (int64_t i = 0; i < 36; ++i) wa.mutable_data<float>()[o * 36 + i] *= spread[o];
  auto ir = c.m.ir();
  ir->set_const("w_A", wa);
  // Measured before the run, because both weights are overwritten by it and the expected values
  // derive from the old ranges.
  const std::vector<double> u = out_ranges(wa), d = in_ranges(*ir->get_const("w_B"));
  QuantParam param;
  QuantTab tab;
  Weight_Balancer wb(*ir, param, tab);
  // A single pass, so the result can be compared with one factor. A further pass would start from
  // the rescaled ranges and could move a clipped channel closer to the mean.
  wb.iterations = 1;
  ::testing::internal::CaptureStderr();
  wb.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("I Layerwise Equalization"));
  const std::vector<double> u1 = out_ranges(*ir->get_const("w_A")), d1 = in_ranges(*ir->get_const("w_B"));
  int unclipped = 0, clipped = 0;
  for (size_t ch = 0; ch < 8; ++ch) {
    // Unclipped, u * f and d / f both equal sqrt(u * d): u = 4 and d = 1 give f = 0.5 and a common
    // range of 2. Clipped, they stay apart: u = 0.001 and d = 1 give f near 31.6, cut to 10,
    // leaving 0.01 and 0.1.
    const double f = std::sqrt(d[ch] / u[ch]);
    SCOPED_TRACE(fmt::format("channel {} factor {}", ch, f));
    if (f > 0.1 && f < 10) {
      ++unclipped;
      EXPECT_NEAR(u1[ch], std::sqrt(u[ch] * d[ch]), 1e-5);
      EXPECT_NEAR(d1[ch], std::sqrt(u[ch] * d[ch]), 1e-5);
    } else {
      ++clipped;
      const double fc = std::clamp(f, 0.1, 10.0);
      // The tolerance is relative here because clipped ranges can be very large or very small; a
      // fixed 1e-5 would be too strict for one end and too loose for the other.
      EXPECT_NEAR(u1[ch], u[ch] * fc, 1e-5 * u[ch] * fc);
      EXPECT_NEAR(d1[ch], d[ch] / fc, 1e-5 * d[ch] / fc);
    }
  }
  // Guards against a change of seed or spread that would leave one of the two branches above
  // almost untested.
  EXPECT_GE(unclipped, 3);
  EXPECT_GE(clipped, 2);
}

// Branch one: Conv A, Relu, Conv B over x. Branch two: a ConvTranspose with a rank-6 weight
// (four spatial axes), Relu, Conv over x2.
onnx::ModelProto two_branches(const std::optional<std::array<Array, 4>>& branch1 = std::nullopt, bool second = true) {
  ModelBuilder m(13);
  m.input("x", Ints{1, 4, 4, 4});
  if (branch1) {
    m.init("wA", (*branch1)[0]).init("bA", (*branch1)[1]).init("wB", (*branch1)[2]).init("bB", (*branch1)[3]);
  } else {
    m.init("wA", random_array({6, 4, 1, 1}, 1)).init("bA", random_array({6}, 2));
    m.init("wB", random_array({4, 6, 1, 1}, 3)).init("bB", random_array({4}, 4));
  }
  m.node("Conv", {"x", "wA", "bA"}, {"a"}, "A")
      .node("Relu", {"a"}, {"r"}, "relu")
      .node("Conv", {"r", "wB", "bB"}, {"y"}, "B");
  m.output("y", Ints{1, 4, 4, 4});
  if (second) {
    m.input("x2", Ints{1, 2, 2, 2, 2, 2})
        .init("wE", random_array({2, 2, 1, 1, 1, 1}, 5))
        .init("wF", random_array({2, 2, 1, 1, 1, 1}, 6))
        .node("ConvTranspose", {"x2", "wE"}, {"e"}, "E")
        .node("Relu", {"e"}, {"re"}, "relu_e")
        .node("Conv", {"re", "wF"}, {"z"}, "F")
        .value_info("e", Ints{1, 2, 2, 2, 2, 2})
        .value_info("re", Ints{1, 2, 2, 2, 2, 2})
        .output("z", Ints{1, 2, 2, 2, 2, 2});
  }
  return m.build();
}

// The rank-6 weight makes the second pair fail inside the run. The message must arrive as an error
// in the calling code, and the pair finished earlier must be left in a consistent state.
TEST(WeightBalancer, AnErrorOfTheWorkerReachesTheCaller) {
  auto ir = graph_of(two_branches());
  QuantParam param;
  QuantTab tab;
  Weight_Balancer wb(*ir, param, tab);
  ::testing::internal::CaptureStderr();
  // The order matters: A;B has to come before E;F, otherwise the failure could strike before
  // anything was rescaled and the checks below would not hold.
  ASSERT_EQ(pair_texts(wb.find_pairs()), (std::vector<std::string>{"A;B", "E;F"}));
  const std::string err = error_of([&] { wb.run(); });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unexpected dimension of weight of E.");
  // The pair before it was rescaled, and its branch computes what it did.
  const std::array<Array, 4> now = {*ir->get_const("wA"), *ir->get_const("bA"), *ir->get_const("wB"),
                                    *ir->get_const("bB")};
  // The same shape and seed as in the builder reproduce the original `wA`, so a difference shows
  // that the first pair was processed.
  EXPECT_FALSE(now[0].equals(random_array({6, 4, 1, 1}, 1)));
  // The constants left by the failed run are put into a graph with only the first branch and
  // compared with a fresh one. A pair changed on one side only would give different outputs.
  auto before = graph_of(two_branches(std::nullopt, false)), after = graph_of(two_branches(now, false));
  const SessionFeed feed = feed_of({1, 4, 4, 4}, 9);
  expect_same_outputs(outputs_of(*before, feed), outputs_of(*after, feed));
}

// Conv (3 -> 8) whose output channels span four orders of magnitude, Relu, a 1x1 Conv that
// reads them inversely weighted, global pooling and Gemm: per-tensor quantisation loses the
// small channels until the ranges are equalised.
onnx::ModelProto uneven_cnn() {
  Array w1 = he({8, 3, 3, 3}, 1), w2 = he({8, 8, 1, 1}, 3);
  const float spread[] = {0.002f, 0.01f, 0.05f, 0.2f, 1, 3, 8, 20};
  // 27 is one output channel of `w1`, 3 inputs times a 3x3 kernel.
  for (int64_t o = 0; o < 8; ++o)
    for (int64_t i = 0; i < 27; ++i) w1.mutable_data<float>()[o * 27 + i] *= spread[o];
  // Column c of `w2` reads channel c of `r1`, so dividing it cancels the spread: channel 0 is
  // 0.002 times as large and its column 500 times as large. Relu passes positive factors through,
  // so the float function is that of the even network and only the ranges are bad.
  for (int64_t o = 0; o < 8; ++o)
    for (int64_t c = 0; c < 8; ++c) w2.mutable_data<float>()[o * 8 + c] /= spread[c];
  Array b1 = random_array({8}, 2, -0.1f, 0.1f);
  // The bias shares its channel's factor; otherwise it would swamp the small channels and the
  // cancellation in `w2` would not be exact.
  for (int64_t o = 0; o < 8; ++o) b1.mutable_data<float>()[o] *= spread[o];
  return ModelBuilder(13)
      .input("x", ints({1, 3, 16, 16}))
      .init("w1", w1)
      .init("b1", b1)
      .init("w2", w2)
      .init("b2", random_array({8}, 4, -0.1f, 0.1f))
      .init("wg", he({10, 8}, 7))
      .init("bg", random_array({10}, 8, -0.1f, 0.1f))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2")
      .node("Relu", {"c2"}, {"r2"}, "relu2")
      .node("GlobalAveragePool", {"r2"}, {"g"}, "gap")
      .node("Flatten", {"g"}, {"f"}, "flatten")
      .node("Gemm", {"f", "wg", "bg"}, {"out"}, "fc", {attr("transB", int64_t{1})})
      .output("out", ints({1, 10}))
      .build();
}

// Quantises the same network twice, without and with equalisation, and compares the simulated
// cosines. Calibration and measurement use two separately written picture sets.
TEST(WeightBalancer, PerTensorInt8CosineRisesAfterEqualisation) {
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 24, 16, 16, std::nullopt, 1);
  const std::string other = write_dataset(dir, "test", 4, 16, 16, std::nullopt, 101);
  double cos[2];
  for (int eq = 0; eq < 2; ++eq) {
    auto ir = graph_of(uneven_cnn());
    Map meta = cnn_meta(calib, 10);
    const QuantParam p = int8_param(meta, "layer");
    ::testing::internal::CaptureStderr();
    // Has to precede the quantiser, which must see the rescaled constants and activations. The
    // table handed to the balancer is a throwaway; the simulation uses the quantiser's own.
    if (eq) {
      QuantTab unused;
      Weight_Balancer(*ir, p, unused).run();
    }
    Quantizer q(ir.get(), p);
    q.run(meta);
    cos[eq] = simulated_cosine(*ir, meta, q.quant_tab(), other);
    (void)::testing::internal::GetCapturedStderr();
  }
  std::cout << fmt::format("int8 per-tensor cosine: {:.6f} before, {:.6f} after equalisation\n", cos[0], cos[1]);
  // Two conditions: a gain of at least 0.01 shows that equalisation matters here, and the floor of
  // 0.99 that the result is good in itself, not just better than a poor start.
  EXPECT_GT(cos[1], cos[0] + 0.01);
  EXPECT_GT(cos[1], 0.99);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

using namespace test;

// The cosine between `ir` simulated with `tab` and its float run over the pictures listed in
// `pictures`, read for the input `in` of `shape` as `meta` says.
double simulated_cosine_of(IRGraph& ir, Map& meta, QuantTab& tab, const std::string& pictures, const std::string& in,
                           const Shape& shape) {
  // Simulation and float reference share the same graph, so after equalisation the reference is
  // the equalised float model and the cosine measures quantisation loss alone.
  Simulator sim(ir, meta, tab, {.log = false});
  const Session ref(ir);
  std::vector<double> simulated, expected;
  for (const DatasetSample& s : get_input_paths(pictures)) {
    for (double x : sim.inference(InputList{s[0]}, {"nchw"}, {0}).at(0).to_vector<double>()) simulated.push_back(x);
    SessionFeed feed;
    // The simulator is given a picture path, while the float session needs a finished array, so
    // the preprocessing is repeated here. The 127.5 and 64.0 must match those in the input record
    // of `meta`, or the two runs would see different inputs.
    feed.insert_or_assign(in, preprocess_input(get_input_img(Value(s[0]), "nchw", shape, "nchw", false), "nchw",
                                               std::vector<double>(3, 127.5), std::vector<double>(3, 64.0), "float32"));
    for (double x : ref.run(feed).at(0).to_vector<double>()) expected.push_back(x);
  }
  // One cosine over the first outputs of all pictures joined together, not a mean of cosines per
  // picture.
  return cosine(simulated, expected);
}

// An exported image classifier named by VEXA_EQ_MODEL (one [1, 3, H, W] input, one [1, N]
// output): float outputs kept by both equalisers, and the simulated int8 cosine with and
// without them (VEXA_EQ_QMETHOD "layer" or "channel", VEXA_EQ_LEVEL 1 or 2).
TEST(Balancers, ExportedModelNamedByTheEnvironment) {
  const char* path = std::getenv("VEXA_EQ_MODEL");
  if (!path) GTEST_SKIP() << "VEXA_EQ_MODEL names no model";
  const char* method_env = std::getenv("VEXA_EQ_QMETHOD");
  const std::string method = method_env ? method_env : "layer";
  const char* level_env = std::getenv("VEXA_EQ_LEVEL");
  // A value that does not start with a number makes `std::stoll` throw, which fails the test
  // instead of falling back to level 1.
  const int64_t level = level_env ? std::stoll(level_env) : 1;
  const onnx::ModelProto model = read_onnx_model(path);
  auto probe = graph_of(model);
  const std::string in = probe->inputs.at(0), out = probe->outputs.at(0);
  const auto sizes = [&](const std::string& name) {
    Shape s;
    for (const Dim& d : *probe->operands.at(name).shape) s.push_back(d.value());
    return s;
  };
  const Shape shape = sizes(in), out_shape = sizes(out);
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 8, static_cast<int>(shape[2]), static_cast<int>(shape[3]));
  const std::string other =
      write_dataset(dir, "test", 2, static_cast<int>(shape[2]), static_cast<int>(shape[3]), std::nullopt, 101);
  const Map out_rec{{"is_output", true},
                    {"idx", 0},
                    {"shape", List{out_shape[0], out_shape[1]}},
                    {"dtype", "float32"},
                    {"layout", "nchw"}};
  Map meta = inputs_meta(calib, Map{{in, input_record(0, dims_of(shape), 127.5, 64.0)}, {out, out_rec}});
  const QuantParam p = int8_param(meta, method);
  SessionFeed feed;
  // One fixed input for the three rounds, with the reference outputs taken from a graph that no
  // balancer touches.
  feed.insert_or_assign(in, random_array(shape, 3, -2.0f, 2.0f));
  const std::vector<Array> ref = outputs_of(*probe, feed);
  // Round 0 is the baseline without equalisation, 1 the weight balancer, 2 the activation
  // balancer. Each starts from a graph newly built from the model.
  for (int eq = 0; eq < 3; ++eq) {
    auto ir = graph_of(model);
    QuantTab unused;
    size_t pairs = 0;
    ::testing::internal::CaptureStderr();
    if (eq) {
      std::unique_ptr<ChannelBalancer> b;
      if (eq == 1)
        b = std::make_unique<Weight_Balancer>(*ir, p, unused);
      else
        b = std::make_unique<Act_Balancer>(*ir, p, unused);
      b->optimize_level = level;
      // Only for the printed line. No count is required, since a model may offer no pair at all.
      pairs = b->find_pairs().size();
      b->run();
    }
    Quantizer q(ir.get(), p);
    q.run(meta);
    const double cos = simulated_cosine_of(*ir, meta, q.quant_tab(), other, in, shape);
    (void)::testing::internal::GetCapturedStderr();
    // Taken after quantisation and simulation, so the bound below also covers anything those steps
    // changed in the graph.
    const std::vector<Array> got = outputs_of(*ir, feed);
    double worst = 0, top = 0;
    for (int64_t i = 0; i < got[0].size(); ++i) {
      worst = std::max(worst, std::fabs(got[0].at<double>(i) - ref[0].at<double>(i)));
      top = std::max(top, std::fabs(ref[0].at<double>(i)));
    }
    std::cout << fmt::format(
        "{}: {} pairs, float output max |diff| {:.3g} of max |out| {:.3g}, int8 {} cosine {:.6f}\n",
        eq == 0   ? "no equalisation"
        : eq == 1 ? "weight"
                  : "activation",
        pairs, worst, top, method, cos);
    // Absolute for small outputs and relative for large ones: with a largest output of 20 the
    // limit is 0.0021. The cosines are only printed, because how much equalisation gains depends
    // on the model.
    EXPECT_LT(worst, 1e-4 * (1 + top));
  }
}

}  // namespace
}  // namespace vexa
