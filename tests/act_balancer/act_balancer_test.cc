// The activation equaliser: its factor rule, the calibration statistics both equalisers
// gather, and an outlier channel brought down to the typical level.
#include "../common/balancer_fixture.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

TEST(ActBalancer, OutlierFactors) {
  struct Case {
    const char* what;
    std::vector<float> peaks;
    std::vector<double> want;  // empty: no finite factors
  };
  std::vector<float> eighteen(18, 2.0f);
  std::vector<float> mixed = eighteen;
  mixed.push_back(5), mixed.push_back(100);
  std::vector<double> mixed_want(20, 1.0);
  mixed_want[19] = 100 / (41.0 / 19);
  std::vector<float> ones(20, 1.0f);
  const auto with = [&](float v) {
    std::vector<float> p = ones;
    p.push_back(v);
    return p;
  };
  const auto want_with = [&](double v) {
    std::vector<double> w(20, 1.0);
    w.push_back(v);
    return w;
  };
  const Case cases[] = {
      {"one outlier in five", {1, 1, 1, 1, 100}, {1, 1, 1, 1, 100 / 20.8}},  // about 4.81
      {"outlier out of the band", mixed, mixed_want},                        // about 46.34; the 5 gets 1
      {"ratio 2.999", with(2.999f), want_with(1)},
      {"ratio exactly 3", with(3), want_with(3)},
      {"ratio 12, no clipping", with(12), want_with(12)},
      {"all equal", {2, 2, 2}, {}},
      {"one channel", {7}, {}},
      {"all zero", {0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Array> s = outlier_scale(Array::from_vector(c.peaks));
    if (c.want.empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    const auto got = s->to_vector<double>();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4 * c.want[i]) << "channel " << i;
  }
  EXPECT_EQ(outlier_scale(Array::from_vector(with(3)))->to_vector<float>().back(), 3.0f);
  EXPECT_NEAR(outlier_scale(Array::from_vector(mixed))->at<double>(19), 46.34, 0.01);
}

// x [1, 3, 8, 8] -> Conv c (16 channels) -> Relu r; Shape of r (int64) as a second output.
onnx::ModelProto stats_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w", random_array({16, 3, 1, 1}, 1))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Shape", {"r"}, {"s"}, "shape")
      .output("r", std::vector<int64_t>{1, 16, 8, 8})
      .output("s", kI64)
      .build();
}

TEST(ActBalancer, StatisticsPerChannelAndSample) {
  auto ir = graph_of(stats_model());
  NpyDataset data({1, 3, 8, 8}, 7);
  QuantTab tab;
  Act_Balancer ab(*ir, data.param, tab);
  ab.calib_budget_bytes = 3 * 4 * 16 * 64;  // three samples of the largest tensor per batch
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ab.get_layer_range(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* d : {"I Quantizating 1/3", "I Quantizating 2/3", "I Quantizating 3/3"})
    EXPECT_THAT(err, HasSubstr(d));
  EXPECT_FALSE(ab.act.contains("s"));  // int64
  EXPECT_FALSE(ab.act.contains("x"));  // not a layer output
  ASSERT_TRUE(ab.act.contains("c"));
  EXPECT_EQ(ab.act.at("c").shape(), (Shape{16, 1}));  // the last batch holds sample 6

  // Element [ch][n] against the evaluator, and the score from the first batch's samples.
  const Session whole(*ir);
  std::vector<Array> first;
  const auto sample = [&](int64_t n) {
    SessionFeed f;
    f.insert_or_assign("x", load_npy(data.dir.file(fmt::format("eq_{}.npy", n))));
    return whole.run(f, std::vector<std::string>{"c"}, nullptr).at(0);
  };
  for (int64_t n = 0; n < 3; ++n) first.push_back(sample(n));
  EXPECT_NEAR(ab.entropy->at("c"), cal_entropy(first), 1e-9);
  const Array c6 = sample(6);
  for (int64_t ch = 0; ch < 16; ++ch) {
    float m = 0;
    for (int64_t k = 0; k < 64; ++k) m = std::max(m, std::fabs(c6.at<float>(ch * 64 + k)));
    EXPECT_FLOAT_EQ(ab.act.at("c").at<float>(ch), m);
  }

  // The whole-dataset searches take every sample in one batch; without a score map none is made.
  QuantParam kl = data.param;
  kl.qalgorithm = QuantAlgorithm::kl_divergence;
  Act_Balancer one(*ir, kl, tab);
  one.calib_budget_bytes = 1;
  one.entropy.reset();
  ::testing::internal::CaptureStderr();
  one.get_layer_range();
  const std::string err1 = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err1, HasSubstr("I Quantizating :"));
  EXPECT_THAT(err1, ::testing::Not(HasSubstr("Quantizating 1/")));
  EXPECT_EQ(one.act.at("r").shape(), (Shape{16, 7}));
  EXPECT_FALSE(one.entropy);
}

TEST(ActBalancer, DatasetErrorsNameTheFile) {
  auto ir = graph_of(stats_model());
  TempDir dir;
  const std::string empty = dir.file("empty.txt");
  write_file_atomic(empty, "\n");
  QuantParam p = int8_param(inputs_meta(empty, Map{}));
  QuantTab tab;
  Act_Balancer ab(*ir, p, tab);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(error_of([&] { ab.run(); }), HasSubstr("empty.txt"));  // through the worker
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ab.act.empty());
}

TEST(ActBalancer, AnOutlierChannelFallsToTheTypicalLevel) {
  // Conv A (channel 0 thirty times larger), Relu, Conv B.
  Array wa = random_array({8, 4, 3, 3}, 1);
  for (int64_t i = 0; i < 36; ++i) wa.mutable_data<float>()[i] *= 30;
  auto ir = ModelBuilder(13)
                .input("x", std::vector<int64_t>{1, 4, 8, 8})
                .init("wa", wa)
                .init("ba", random_array({8}, 2, -0.1f, 0.1f))
                .init("wb", random_array({4, 8, 3, 3}, 3))
                .node("Conv", {"x", "wa", "ba"}, {"a"}, "A")
                .node("Relu", {"a"}, {"r"}, "relu")
                .node("Conv", {"r", "wb"}, {"y"}, "B")
                .output("y")
                .ir();
  NpyDataset data({1, 4, 8, 8}, 4);
  QuantTab tab;
  const SessionFeed feed = feed_of({1, 4, 8, 8}, 3);
  const std::vector<Array> before = outputs_of(*ir, feed);
  Act_Balancer ab(*ir, data.param, tab);
  ::testing::internal::CaptureStderr();
  ab.get_layer_range();
  const auto peaks0 = reduce_max(ab.act.at("a"), {1}).to_vector<double>();
  ab.run();
  ab.get_layer_range();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("I Act Balancer"));
  const auto peaks1 = reduce_max(ab.act.at("a"), {1}).to_vector<double>();
  // Channel 0 stood far above the rest but within the band: it comes down to the mean of
  // all peaks; the others keep theirs.
  double mean = 0;
  for (double p : peaks0) mean += p / static_cast<double>(peaks0.size());
  EXPECT_GT(peaks0[0], 3 * mean);
  EXPECT_NEAR(peaks1[0], mean, 1e-4 * mean);
  for (size_t c = 1; c < peaks0.size(); ++c) EXPECT_NEAR(peaks1[c], peaks0[c], 1e-6 * peaks0[c]);
  expect_same_outputs(before, outputs_of(*ir, feed));
}

}  // namespace
}  // namespace vexa
