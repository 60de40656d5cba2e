// Two-convolution rebalancing: the channel factors, the rescaled producer and consumers
// keeping the evaluator's outputs, and the cases that leave the graph alone.
#include "../common/quantizer_kit.h"
#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"

namespace vexa {
namespace {

using namespace test;

// x -> Conv p (w0, b0) -> a -> Relu -> t; t -> Conv k1 (w1) -> o1; t -> depthwise Conv k2 (w2) -> o2.
onnx::ModelProto pair_model(int64_t groups_k2 = 2) {
  // With the default of two groups w2 is {2, 1, 1, 1}, one filter per channel of t. The 1 x 1
  // kernels keep the 4 x 4 extents. The weights depend only on the arguments of random_array, so a
  // test can build w0 again to show that it was left alone.
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 4, 4})
      .init("w0", random_array({2, 3, 1, 1}, 11))
      .init("b0", random_array({2}, 12))
      .init("w1", random_array({3, 2, 1, 1}, 13))
      .init("w2", random_array({2, 2 / groups_k2, 1, 1}, 14))
      .node("Conv", {"x", "w0", "b0"}, {"a"}, "p")
      .node("Relu", {"a"}, {"t"}, "relu")
      .node("Conv", {"t", "w1"}, {"o1"}, "k1")
      .node("Conv", {"t", "w2"}, {"o2"}, "k2", {attr("group", groups_k2)})
      .output("o1", std::vector<int64_t>{1, 3, 4, 4})
      .output("o2", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

// Two channels: channel 0 spans the record's whole range, channel 1 [lo, hi].
Array channel_values(double L, double U, float lo, float hi) {
  // Laid out as {batch, channel, height, width}, so the first two values belong to channel 0 and
  // the last two to channel 1.
  Array a(DType::float32, {1, 2, 1, 2});
  auto v = a.mutable_values<float>();
  v[0] = static_cast<float>(L), v[1] = static_cast<float>(U), v[2] = lo, v[3] = hi;
  return a;
}

// One minimum and one maximum for the whole tensor, and no "s" entry: finding "s" afterwards shows
// that _opt_two_conv recorded factors.
QuantRecord range_record(double L, double U) {
  return QuantRecord{{"name", "t"}, {"dtype", "int8"}, {"min", List{L}}, {"max", List{U}}};
}

TEST(TwoConv, ChannelFactors) {
  struct Case {
    double L, U;
    float lo, hi;
    double factor;
  };
  // The factor is the largest that keeps the channel inside [L, U], up to 8. For [-1, 3] in [-4,
  // 4] the lower side allows 4 and the upper 4/3, so 4/3 wins. A side that does not cross zero
  // sets no limit: [0.5, 1] gives 4/1 = 4. [0, 0.5] in [0, 6] would give 12 and is held at 8; an
  // all-zero channel gets 1.
  const Case cases[] = {
      {-2, 6, -0.5f, 1.5f, 4}, {0, 6, 0, 1, 6},          {-4, 4, -1, 3, 4.0 / 3},
      {-4, 4, 0.5f, 1, 4},     {-4, 4, -3, -1, 4.0 / 3}, {0, 6, 0, 0.5f, 8},  // capped
      {-4, 4, 0, 0, 1},        {-4, 4, -8, 8, 0.5},  // wider than the range: recorded, not applied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("[{}, {}] in [{}, {}]", c.lo, c.hi, c.L, c.U));
    // A fresh graph per case, because the call may rescale its weights.
    auto ir = graph_of(pair_model());
    Quantizer q(ir.get(), int8_param({}, "channel"));
    q.quant_tab().insert_or_assign("t", range_record(c.L, c.U));
    TensorValues data;
    data.insert_or_assign("t", std::vector<Array>{channel_values(c.L, c.U, c.lo, c.hi)});
    // k1 is the consumer; the tensor whose factors are worked out is its input t.
    q._opt_two_conv(node_of(*ir, "k1"), data);
    const std::vector<double> s = reals(q.quant_tab().at("t"), "s");
    ASSERT_EQ(s.size(), 2u);
    // Channel 0 already fills the range, so its factor is exactly 1.
    EXPECT_EQ(s[0], 1.0);
    EXPECT_NEAR(s[1], c.factor, 1e-6);
    EXPECT_EQ(reals(q.quant_tab().at("t"), qkey::min), std::vector<double>{c.L});  // the range stays
  }
}

// Relu(f * x) = f * Relu(x) for a positive f, so multiplying the producer's channel by f and
// dividing the consumers' weights by f cancels out.
TEST(TwoConv, TheRescaledPairKeepsTheOutputs) {
  auto ir = graph_of(pair_model());
  const Session whole(*ir);
  SessionFeed feed;
  feed.insert_or_assign("x", random_array({1, 3, 4, 4}, 5));
  // before[0] is t, and before[1] and before[2] are the outputs compared at the end.
  const std::vector<Array> before = whole.run(feed, std::vector<std::string>{"t", "o1", "o2"}, nullptr);
  // Fetched with ref off, since these have to hold the old values after the call has rescaled the
  // graph's constants.
  const Array w0 = *ir->get_const("w0", {.ref = false}), w1 = *ir->get_const("w1", {.ref = false});
  const Array w2 = *ir->get_const("w2", {.ref = false}), b0 = *ir->get_const("b0", {.ref = false});

  // The record's range is three times each channel's maximum (at least): both channels grow.
  const std::vector<double> ch_max = reduce_max(before[0], {0, 2, 3}).to_vector<double>();
  // t comes out of a Relu, so only the upper side sets the factors. Channel maxima of 2 and 0.5
  // would give U = 6 and the factors 3 and min(12, 8) = 8.
  const double U = 3 * std::max(ch_max[0], ch_max[1]);
  Quantizer q(ir.get(), int8_param({}, "channel"));
  q.quant_tab().insert_or_assign("t", range_record(0, U));
  TensorValues data;
  data.insert_or_assign("t", std::vector<Array>{before[0]});
  q._opt_two_conv(node_of(*ir, "k1"), data);
  const std::vector<double> s = reals(q.quant_tab().at("t"), "s");
  ASSERT_EQ(s.size(), 2u);
  for (size_t c = 0; c < 2; ++c) EXPECT_NEAR(s[c], std::min(U / ch_max[c], 8.0), 1e-5);

  const Array w0n = *ir->get_const("w0"), b0n = *ir->get_const("b0");
  const Array w1n = *ir->get_const("w1"), w2n = *ir->get_const("w2");
  for (int64_t c = 0; c < 2; ++c) {
    const double f = s[static_cast<size_t>(c)];
    for (int64_t k = 0; k < 3; ++k) {
      // w0 is {2, 3, 1, 1}, with the channel of t on axis 0; w1 is {3, 2, 1, 1}, with it on axis
      // 1. Hence the two index formulas.
      EXPECT_NEAR(w0n.data<float>()[c * 3 + k], w0.data<float>()[c * 3 + k] * f, 1e-5);  // output channel c
      EXPECT_NEAR(w1n.data<float>()[k * 2 + c], w1.data<float>()[k * 2 + c] / f, 1e-5);  // input channel c
    }
    // The bias is added before the Relu, so it has to grow with the weights or the outputs would
    // shift.
    EXPECT_NEAR(b0n.data<float>()[c], b0.data<float>()[c] * f, 1e-5);
    EXPECT_NEAR(w2n.data<float>()[c], w2.data<float>()[c] / f, 1e-5);  // depthwise: axis 0
  }
  // A new session for the rescaled graph, fed with the same input.
  const Session after(*ir);
  const std::vector<Array> out = after.run(feed, std::vector<std::string>{"o1", "o2"}, nullptr);
  for (size_t i = 0; i < 2; ++i) {
    const auto want = before[i + 1].to_vector<double>(), got = out[i].to_vector<double>();
    // The rescaled weights are rounded to float, so the outputs agree within a tolerance and not
    // bit for bit.
    for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-4 * (1 + std::fabs(want[j])));
  }

  // A second call for the same tensor changes nothing.
  q._opt_two_conv(node_of(*ir, "k2"), data);
  EXPECT_EQ(ir->get_const("w0")->to_vector<float>(), w0n.to_vector<float>());
}

TEST(TwoConv, CasesThatLeaveTheGraphAlone) {
  // Channel 1 fills a sixth of the range, a factor of 6, so a rescaling that should not happen
  // would show in w0.
  const TensorValues data = [] {
    TensorValues d;
    d.insert_or_assign("t", std::vector<Array>{channel_values(0, 6, 0, 1)});
    return d;
  }();
  // The defaults describe the pair that does get rescaled; the cases below depart from them by one
  // condition, besides the expected result.
  struct Case {
    const char* what;
    std::string qmethod = "channel";
    const char* node = "k1";
    bool record = true;
    bool values = true;
    bool factors_recorded = true;
  };
  for (const Case& c : {Case{.what = "per-layer", .qmethod = "layer", .factors_recorded = false},
                        Case{.what = "not a Conv", .node = "relu", .factors_recorded = false},
                        Case{.what = "no record", .record = false, .factors_recorded = false},
                        Case{.what = "no values", .values = false, .factors_recorded = false}}) {
    SCOPED_TRACE(c.what);
    auto ir = graph_of(pair_model());
    Quantizer q(ir.get(), int8_param({}, c.qmethod));
    if (c.record) q.quant_tab().insert_or_assign("t", range_record(0, 6));
    q._opt_two_conv(node_of(*ir, c.node), c.values ? data : TensorValues{});
    // The record is looked for first because one case has none.
    EXPECT_EQ(q.quant_tab().contains("t") && q.quant_tab().at("t").contains("s"), c.factors_recorded);
    EXPECT_EQ(ir->get_const("w0")->to_vector<float>(), random_array({2, 3, 1, 1}, 11).to_vector<float>());
  }

  // A consumer that is not a Conv, or a producer through another activation: factors only.
  for (const char* op : {"Add", "Sigmoid"}) {
    SCOPED_TRACE(op);
    onnx::ModelProto m = pair_model();
    if (std::string(op) == "Add") {
      *m.mutable_graph()->add_node() = test::make_node("Add", {"t", "t"}, {"o3"}, "add", {});
    } else {
      // Node 1 is the Relu between p and the two consumers.
      m.mutable_graph()->mutable_node(1)->set_op_type("Sigmoid");
    }
    auto ir = graph_of(m);
    Quantizer q(ir.get(), int8_param({}, "channel"));
    q.quant_tab().insert_or_assign("t", range_record(0, 6));
    q._opt_two_conv(node_of(*ir, "k1"), data);
    // The factors are still worked out: 1 for the full channel and 6 / 1 = 6 for the other.
    EXPECT_EQ(reals(q.quant_tab().at("t"), "s"), (std::vector<double>{1.0, 6.0}));
    EXPECT_EQ(ir->get_const("w0")->to_vector<float>(), random_array({2, 3, 1, 1}, 11).to_vector<float>());
  }
}

// With two groups w2 has two entries on its input axis for four channels of t, so one entry would
// have to take two different factors.
TEST(TwoConv, AGroupedConsumerIsRefusedBeforeAnyWeightChanges) {
  // Four channels, the second consumer in two groups of two.
  auto m = ModelBuilder(13)
               .input("x", std::vector<int64_t>{1, 3, 2, 2})
               .init("w0", random_array({4, 3, 1, 1}, 11))
               .init("w1", random_array({4, 4, 1, 1}, 13))
               .init("w2", random_array({4, 2, 1, 1}, 14))
               .node("Conv", {"x", "w0"}, {"t"}, "p")
               .node("Conv", {"t", "w1"}, {"o1"}, "k1")
               .node("Conv", {"t", "w2"}, {"o2"}, "k2", {attr("group", int64_t{2})})
               .output("o1", std::vector<int64_t>{1, 4, 2, 2})
               .output("o2", std::vector<int64_t>{1, 4, 2, 2})
               .build();
  auto ir = graph_of(m);
  Quantizer q(ir.get(), int8_param({}, "channel"));
  q.quant_tab().insert_or_assign("t", range_record(-4, 4));
  TensorValues data;
  data.insert_or_assign("t", std::vector<Array>{random_array({1, 4, 2, 2}, 3)});
  test::LogRecorder log;
  EXPECT_THAT(error_of([&] { q._opt_two_conv(node_of(*ir, "k1"), data); }),
              ::testing::HasSubstr("Not support group != i_shape[1]!"));
  // k1 on its own could be rescaled. Its weight and the producer's being unchanged shows that the
  // refusal over k2 came before the first write.
  EXPECT_EQ(ir->get_const("w0")->to_vector<float>(), random_array({4, 3, 1, 1}, 11).to_vector<float>());
  EXPECT_EQ(ir->get_const("w1")->to_vector<float>(), random_array({4, 4, 1, 1}, 13).to_vector<float>());
}

}  // namespace
}  // namespace vexa
