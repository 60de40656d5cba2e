// Activation ranges: the batch arithmetic, ranges collected layer by layer against the
// extremes of whole-graph runs on the same inputs, the range merge, internal tensors of
// custom operators, the float path and the dataset's errors.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "../common/layer_wise_calibrator.h"
#include "../common/percentile_calibrator.h"
#include "../common/quantizer_kit.h"
#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CalibBatches, SizesAndBarTexts) {
  struct Case {
    int64_t n_lines, max_feature_size;
    bool whole;
    int64_t run_batch_size, n_batchs;
    std::vector<int64_t> sizes;
    std::vector<std::string> descriptions;
  };
  const int64_t k224 = 224 * 224;
  const Case cases[] = {
      {1000, 3 * k224, false, 891, 2, {891, 109}, {"I Quantizating 1/2", "I Quantizating 2/2"}},
      {500,
       16 * k224,
       false,
       167,
       3,
       {167, 167, 166},
       {"I Quantizating 1/3", "I Quantizating 2/3", "I Quantizating 3/3"}},
      {3,
       (int64_t{1} << 27) + 1,
       false,
       1,
       3,
       {1, 1, 1},
       {"I Quantizating 1/3", "I Quantizating 2/3", "I Quantizating 3/3"}},
      {2, int64_t{1} << 27, false, 1, 2, {1, 1}, {"I Quantizating 1/2", "I Quantizating 2/2"}},
      {10, 3 * k224, false, 10, 1, {10}, {"I Quantizating "}},
      {500, 16 * k224, true, 500, 1, {500}, {"I Quantizating "}},  // kl_divergence and mmse
      {7, 0, false, 7, 1, {7}, {"I Quantizating "}},               // nothing to free: one batch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} samples, largest {}", c.n_lines, c.max_feature_size));
    const CalibBatches b = calib_batches(c.n_lines, c.max_feature_size, c.whole);
    EXPECT_EQ(b.run_batch_size, c.run_batch_size);
    ASSERT_EQ(b.n_batchs, c.n_batchs);
    for (int64_t i = 0; i < b.n_batchs; ++i) {
      EXPECT_EQ(b.size(i), c.sizes[static_cast<size_t>(i)]);
      EXPECT_EQ(b.description(i), c.descriptions[static_cast<size_t>(i)]);
    }
  }
  EXPECT_EQ(error_of([] { calib_batches(0, 10, false); }), "A calibration needs at least one sample, not 0");
}

// x (picture) -> Conv -> Relu -> Add(y) -> Concat(Mul(y, k)) -> GlobalAveragePool, ArgMax:
// y (an array file) is read by two layers, ArgMax gives an int64 output.
onnx::ModelProto two_input_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .input("y", std::vector<int64_t>{1, 4, 8, 8})
      .init("w", random_array({4, 3, 3, 3}, 7, -0.5f, 0.5f))
      .init("b", random_array({4}, 8, -0.1f, 0.1f))
      .init("k", Array::from_vector(std::vector<float>{-1.5f}))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Add", {"r", "y"}, {"a"}, "add")
      .node("Mul", {"y", "k"}, {"m"}, "mul")
      .node("Concat", {"a", "m"}, {"cat"}, "concat", {attr("axis", int64_t{1})})
      .node("GlobalAveragePool", {"cat"}, {"g"}, "gap")
      .node("ArgMax", {"cat"}, {"am"}, "argmax", {attr("axis", int64_t{1})})
      .output("g", std::vector<int64_t>{1, 8, 1, 1})
      .output("am", std::vector<int64_t>{1, 1, 8, 8}, test::kI64)
      .build();
}

Map two_input_meta(const std::string& dataset) {
  return inputs_meta(
      dataset, Map{{"x", input_record(0, {1, 3, 8, 8}, 127.5, 64.0)}, {"y", input_record(1, {1, 4, 8, 8}, 0.0, 1.0)}});
}

// The values of `names` in whole-graph runs over every sample of the dataset `list`, one
// array per sample.
std::vector<std::vector<Array>> whole_graph_values(IRGraph& ir, const std::string& list,
                                                   const std::vector<std::string>& names) {
  std::vector<std::vector<Array>> values(names.size());
  const Session whole(ir);
  for (const DatasetSample& s : get_input_paths(list)) {
    SessionFeed feed;
    feed.insert_or_assign("x",
                          preprocess_input(get_input_img(Value(s[0]), "nchw", {1, 3, 8, 8}, "nchw", false), "nchw",
                                           std::vector<double>(3, 127.5), std::vector<double>(3, 64.0), "float32"));
    feed.insert_or_assign("y", preprocess_input(get_input_img(Value(s[1]), "nchw", {1, 4, 8, 8}, "nchw", false), "nchw",
                                                std::vector<double>(4, 0.0), std::vector<double>(4, 1.0), "float32"));
    std::vector<Array> out = whole.run(feed, names, nullptr);
    for (size_t i = 0; i < names.size(); ++i) values[i].push_back(std::move(out[i]));
  }
  return values;
}

TEST(LayerRange, RangesAreTheExtremesOfWholeGraphRunsOverEveryBatch) {
  TempDir dir;
  const std::string list = write_dataset(dir, "cal", 5, 12, 10, Shape{1, 4, 8, 8});
  auto ir = graph_of(two_input_model());
  Quantizer q(ir.get(), int8_param(two_input_meta(list)));
  // The largest freeable tensor is cat (512 elements): two samples per batch, three batches.
  q.set_calib_budget(2 * 512 * 4);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(q._get_layer_range(), 0);
  const std::string bar = ::testing::internal::GetCapturedStderr();
  for (const char* d : {"I Quantizating 1/3", "I Quantizating 2/3", "I Quantizating 3/3"})
    EXPECT_THAT(bar, HasSubstr(d));

  // The same inputs through the whole graph.
  const std::vector<std::string> names = {"x", "y", "c", "r", "a", "m", "cat", "g"};
  std::vector<double> lo(names.size(), std::numeric_limits<double>::infinity()), hi(names.size(), -lo[0]);
  const std::vector<std::vector<Array>> values = whole_graph_values(*ir, list, names);
  for (size_t i = 0; i < names.size(); ++i)
    for (const Array& v : values[i]) {
      const Extremes e = min_max(v);
      lo[i] = std::min(lo[i], e.min);
      hi[i] = std::max(hi[i], e.max);
    }
  // Records in merge order: an input when the first layer reading it runs.
  ASSERT_EQ(q.quant_tab().keys(), (std::vector<std::string>{"x", "c", "r", "y", "a", "m", "cat", "g"}));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const QuantRecord& r = q.quant_tab().at(names[i]);
    for (auto [key, want] :
         {std::pair{qkey::min, lo[i]}, {qkey::max, hi[i]}, {qkey::ori_min, lo[i]}, {qkey::ori_max, hi[i]}}) {
      const std::vector<double> got = reals(r, key);
      ASSERT_EQ(got.size(), 1u) << key;
      EXPECT_NEAR(got[0], want, 1e-5 * (1 + std::fabs(want))) << key;
    }
  }
  EXPECT_EQ(q.quant_tab().at("c").keys(), (std::vector<std::string>{"name", "dtype", "qmethod", "qtype", "min", "max",
                                                                    "scale", "zero_point", "ori_min", "ori_max"}));
  EXPECT_EQ(q.quant_tab().at("c").at("dtype"), Value("int8"));
  EXPECT_EQ(q.quant_tab().at("c").at("scale"), Value(List{}));
}

// The tests' percentile calibrator (nearest rank), over the whole dataset in one batch.
TEST(LayerRange, ACalibratorPluggedInGivesItsRangesToTheRecords) {
  TempDir dir;
  const std::string list = write_dataset(dir, "cal", 5, 12, 10, Shape{1, 4, 8, 8});
  auto ir = graph_of(two_input_model());
  Quantizer q(ir.get(), int8_param(two_input_meta(list)));
  int refined = 0;
  auto calibrator = std::make_shared<PercentileCalibrator>(refined);
  q.set_calibrator(calibrator);
  // A budget of two samples per batch, but the calibrator asks for one batch of all five.
  q.set_calib_budget(2 * 512 * 4);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(q._get_layer_range(), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("I Quantizating 1/")));

  const std::vector<std::string> names = {"x", "y", "c", "r", "a", "m", "cat", "g"};
  const std::vector<std::vector<Array>> values = whole_graph_values(*ir, list, names);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // A graph input is ranged sample by sample as it is read, the ranges merged.
    CalibRange want = PercentileCalibrator::percentile_range(std::span(values[i]).first(1));
    if (names[i] == "x" || names[i] == "y")
      for (size_t s = 1; s < values[i].size(); ++s) {
        const CalibRange one = PercentileCalibrator::percentile_range(std::span(values[i]).subspan(s, 1));
        want = {std::min(want.lo, one.lo), std::max(want.hi, one.hi), std::min(want.ori_lo, one.ori_lo),
                std::max(want.ori_hi, one.ori_hi)};
      }
    else
      want = PercentileCalibrator::percentile_range(values[i]);
    const QuantRecord& r = q.quant_tab().at(names[i]);
    for (auto [key, v] : {std::pair{qkey::min, want.lo},
                          {qkey::max, want.hi},
                          {qkey::ori_min, want.ori_lo},
                          {qkey::ori_max, want.ori_hi}}) {
      const std::vector<double> got = reals(r, key);
      ASSERT_EQ(got.size(), 1u) << key;
      EXPECT_NEAR(got[0], v, 1e-5 * (1 + std::fabs(v))) << key;
    }
  }
  // A whole calibration asks it to refine the computed table once.
  EXPECT_EQ(q.run(two_input_meta(list)), 0);
  EXPECT_EQ(refined, 1);
}

// x [1, 6, 3] -> ReduceMean over the steps -> m -> Relu -> y, with a second input-shape set
// beside the first's 6 steps: a mean of fewer steps reaches further.
TEST(LayerRange, TheRecordsHoldTheValuesOfEveryShapeSet) {
  TempDir dir;
  std::string lines;
  std::vector<Array> samples;
  for (uint32_t i = 0; i < 4; ++i) {
    samples.push_back(random_array({1, 6, 3}, 40 + i, -2.0f, 3.0f));
    save_npy(dir.file(fmt::format("s{}.npy", i)), samples.back());
    lines += fmt::format("s{}.npy\n", i);
  }
  write_file_atomic(dir.file("cal.txt"), lines);
  const Map meta = inputs_meta(dir.file("cal.txt"), Map{{"x", input_record(0, {1, 6, 3}, 0.0, 1.0)}});
  const onnx::ModelProto model = ModelBuilder(13)
                                     .input("x", std::vector<int64_t>{1, 6, 3})
                                     .node("ReduceMean", {"x"}, {"m"}, "mean", {attr("axes", std::vector<int64_t>{1})})
                                     .node("Relu", {"m"}, {"y"}, "relu")
                                     .output("y", std::vector<int64_t>{1, 1, 3})
                                     .build();
  struct Case {
    std::string name;
    Shape second;  // the second set's shape of x
    bool layer_wise;
  };
  // The second set takes each sample's first 2 steps (a batch of 2: the sample twice).
  for (const Case& c :
       {Case{"2 steps, from the extremes", {1, 2, 3}, false}, Case{"2 steps, layer by layer", {1, 2, 3}, true},
        Case{"a batch of 2 of 2 steps, from the extremes", {2, 2, 3}, false}}) {
    SCOPED_TRACE(c.name);
    auto ir = graph_of(model, {.dynamic_diff = DynamicDiff{}});  // per-set mode, as a build holds the sets
    ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{1, 6, 3}, to_dims(c.second)}}});
    ir->update_dynamic_shapes();
    const QuantParam p = int8_param(meta);
    Quantizer q(ir.get(), p);
    if (c.layer_wise) q.set_calibrator(std::make_shared<LayerWiseMinMax>(p));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(q._get_layer_range(), 0);
    (void)::testing::internal::GetCapturedStderr();
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Array& x : samples)
      for (const Array& steps : {x, slice(x, {0, 0, 0}, {1, 2, 3})}) {
        const Extremes e = min_max(reduce_mean(steps, {1}, true));
        lo = std::min(lo, e.min);
        hi = std::max(hi, e.max);
      }
    EXPECT_NEAR(reals(q.quant_tab().at("m"), qkey::min).at(0), lo, 1e-6);
    EXPECT_NEAR(reals(q.quant_tab().at("m"), qkey::max).at(0), hi, 1e-6);
  }
}

TEST(LayerRange, RangeMerge) {
  auto ir = graph_of(two_input_model());
  Quantizer q(ir.get(), int8_param({}));
  QuantTab tab;
  q._update_quant_tab(tab, "t", Array::from_vector(std::vector<float>{-1.0f, 2.0f, 0.5f}));
  q._update_quant_tab(tab, "t", std::vector<Array>{Array::from_vector(std::vector<float>{-3.0f, 1.0f})});
  EXPECT_EQ(reals(tab.at("t"), qkey::min), std::vector<double>{-3.0});
  EXPECT_EQ(reals(tab.at("t"), qkey::max), std::vector<double>{2.0});
  EXPECT_EQ(reals(tab.at("t"), qkey::ori_min), std::vector<double>{-3.0});
  EXPECT_EQ(reals(tab.at("t"), qkey::ori_max), std::vector<double>{2.0});

  // A NaN extreme of a later array of a list never wins; one already stored stays.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  q._update_quant_tab(tab, "n",
                      std::vector<Array>{Array::from_vector(std::vector<float>{0.0f, 1.0f}),
                                         Array::from_vector(std::vector<float>{nan, 5.0f})});
  EXPECT_EQ(reals(tab.at("n"), qkey::max), std::vector<double>{1.0});
  q._update_quant_tab(tab, "n", Array::from_vector(std::vector<float>{nan}));
  q._update_quant_tab(tab, "n", Array::from_vector(std::vector<float>{9.0f}));
  EXPECT_TRUE(std::isnan(reals(tab.at("n"), qkey::max)[0]));

  // A record of another stage with empty ranges keeps its dtype and is filled.
  tab.insert_or_assign("f", QuantRecord{{"name", "f"}, {"dtype", "int16"}, {"min", List{}}, {"max", List{}}});
  q._update_quant_tab(tab, "f", Array::from_vector(std::vector<float>{4.0f}));
  EXPECT_EQ(tab.at("f").at("dtype"), Value("int16"));
  EXPECT_EQ(reals(tab.at("f"), qkey::ori_max), std::vector<double>{4.0});

  // Settings without an algorithm have no calibrator.
  test::LogRecorder log;
  QuantParam no_alg = int8_param({});
  no_alg.qalgorithm.reset();
  Quantizer other(ir.get(), no_alg);
  EXPECT_THAT(error_of([&] { other._update_quant_tab(tab, "new", Array::from_vector(std::vector<float>{1.0f})); }),
              HasSubstr("The quantisation settings name no 'qalgorithm' for the calibration!"));
  EXPECT_FALSE(tab.contains("new"));
  EXPECT_EQ(error_of([&] { q._update_quant_tab(tab, "e", std::vector<Array>{}); }),
            "The calibration values of 'e' are an empty list");
  EXPECT_FALSE(tab.contains("e"));
}

// A custom operator that reports an internal tensor under the name its "q_tap" attribute holds.
void register_tap() {
  static const bool done = [] {
    OpExtension ext;
    ext.infer = [](IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& in,
                   OrderedMap<std::string, Array>& inters, const QuantTab*) {
      inters.insert_or_assign(ir.get_attr_str(node, "q_tap"), add(in[0], Array::scalar(10.0f)));
      return std::vector<Array>{multiply(in[0], Array::scalar(2.0f))};
    };
    ext.shape_infer = [](IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& s,
                         const std::vector<std::optional<DType>>& d) {
      return ShapeInferResult{{s[0]}, {d[0]}};
    };
    return register_op_extension("uxTestTap", std::move(ext));
  }();
  ASSERT_TRUE(done);
}

onnx::ModelProto tap_model() {
  return ModelBuilder(13)
      .input("y", std::vector<int64_t>{1, 4, 8, 8})
      .node("uxTestTap", {"y"}, {"t"}, "tap", {attr("q_tap", "t_q_tap"), attr("mode", "plain")})
      .node("Relu", {"t"}, {"out"}, "relu")
      .output("out", std::vector<int64_t>{1, 4, 8, 8})
      .build();
}

TEST(LayerRange, AnInternalTensorOfACustomOperatorGetsAnInterRecord) {
  register_tap();
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    Array a(DType::float32, {1, 4, 8, 8});
    a.mutable_values<float>()[0] = static_cast<float>(i) - 1.0f;  // -1, 0, 1
    save_npy(dir.file(fmt::format("s{}.npy", i)), a);
    lines += fmt::format("s{}.npy\n", i);
  }
  write_file_atomic(dir.file("list.txt"), lines);
  auto ir = graph_of(tap_model());
  Quantizer q(ir.get(), int8_param(inputs_meta(dir.file("list.txt"), Map{{"y", input_record(0, {1, 4, 8, 8}, 0, 1)}})));
  ::testing::internal::CaptureStderr();
  q._get_layer_range();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(q.quant_tab().contains("t_q_tap"));
  const QuantRecord& r = q.quant_tab().at("t_q_tap");
  EXPECT_EQ(r.at("is_inter"), Value(true));
  EXPECT_EQ(reals(r, qkey::min), std::vector<double>{9.0});
  EXPECT_EQ(reals(r, qkey::max), std::vector<double>{11.0});
  EXPECT_FALSE(q.quant_tab().at("t").contains("is_inter"));
}

// x -> Conv -> MaxPool -> Conv (one channel) -> Relu -> Conv (1x1, two negative weights, no
// bias) -> MaxPool -> GlobalAveragePool, and a Sigmoid of the first Conv that nothing reads.
// Convolution outputs read by pooling are held channels-last in a whole-graph run; the last
// Conv is zero wherever the Relu is, which makes its largest value a zero.
onnx::ModelProto pooled_conv_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 16, 16})
      .init("w1", random_array({8, 3, 3, 3}, 11, -0.5f, 0.5f))
      .init("b1", random_array({8}, 12, -0.1f, 0.1f))
      .init("w2", random_array({1, 8, 3, 3}, 14, -0.5f, 0.5f))
      .init("w3", Array::from_vector(std::vector<float>{-0.5f, -1.5f}).reshape({2, 1, 1, 1}))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Sigmoid", {"c1"}, {"dead"}, "unread")
      .node("MaxPool", {"c1"}, {"p1"}, "pool1",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Conv", {"p1", "w2"}, {"c2"}, "conv2", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c2"}, {"r2"}, "relu2")
      .node("Conv", {"r2", "w3"}, {"c3"}, "conv3")
      .node("MaxPool", {"c3"}, {"p3"}, "pool3",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("GlobalAveragePool", {"p3"}, {"g"}, "gap")
      .output("g", std::vector<int64_t>{1, 2, 1, 1})
      .build();
}

// y -> MaxPool (2x2) -> Conv (1x1): the pooled value is held channels-last. With the
// pictures of signed_zero_sample its largest value is a zero: -0 first in plain order (the
// last pixel of channel 0), +0 first in channels-last order (the first pixel of channel 1).
onnx::ModelProto pooled_zero_model() {
  return ModelBuilder(13)
      .input("y", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", Array::from_vector(std::vector<float>{1.0f, 2.0f}).reshape({1, 2, 1, 1}))
      .node("MaxPool", {"y"}, {"p"}, "pool",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Conv", {"p", "w"}, {"c"}, "conv")
      .output("c", std::vector<int64_t>{1, 1, 2, 2})
      .build();
}

// x (picture) -> Conv -> Clip -> depthwise Conv -> Add (of the Clip) -> Conv -> Relu ->
// GlobalAveragePool: element-wise nodes between convolutions run on channels-last values.
onnx::ModelProto elementwise_conv_model() {
  const auto pads = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 16, 16})
      .init("w1", random_array({8, 3, 3, 3}, 21, -0.5f, 0.5f))
      .init("b1", random_array({8}, 22, -0.1f, 0.1f))
      .init("wd", random_array({8, 1, 3, 3}, 23, -0.5f, 0.5f))
      .init("w3", random_array({4, 8, 1, 1}, 24, -0.5f, 0.5f))
      .init("lo", Array::from_vector(std::vector<float>{0.0f}).reshape({}))
      .init("hi", Array::from_vector(std::vector<float>{1.0f}).reshape({}))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {pads})
      .node("Clip", {"c1", "lo", "hi"}, {"r1"}, "clip")
      .node("Conv", {"r1", "wd"}, {"c2"}, "depthwise", {pads, attr("group", int64_t{8})})
      .node("Add", {"c2", "r1"}, {"a"}, "add")
      .node("Conv", {"a", "w3"}, {"c3"}, "conv3")
      .node("Relu", {"c3"}, {"r3"}, "relu")
      .node("GlobalAveragePool", {"r3"}, {"g"}, "gap")
      .output("g", std::vector<int64_t>{1, 4, 1, 1})
      .build();
}

// y -> MaxPool (2x2) -> Div (by one) -> Conv (1x1): the quotient, made from the pooled
// value as it is held, channels-last, keeps the zeros of either sign of pooled_zero_model.
onnx::ModelProto divided_zero_model() {
  return ModelBuilder(13)
      .input("y", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", Array::from_vector(std::vector<float>{1.0f, 2.0f}).reshape({1, 2, 1, 1}))
      .init("one", Array::from_vector(std::vector<float>{1.0f}).reshape({}))
      .node("MaxPool", {"y"}, {"p"}, "pool",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Div", {"p", "one"}, {"q"}, "div")
      .node("Conv", {"q", "w"}, {"c"}, "conv")
      .output("c", std::vector<int64_t>{1, 1, 2, 2})
      .build();
}

// y (1 x 7 x 500 x 500) -> Abs -> Mul y: values whose keys over five samples pass a run of
// spilled keys.
onnx::ModelProto large_values_model() {
  const std::vector<int64_t> shape{1, 7, 500, 500};
  return ModelBuilder(13)
      .input("y", shape)
      .node("Abs", {"y"}, {"r"}, "abs")
      .node("Mul", {"r", "y"}, {"s"}, "mul")
      .output("s", shape)
      .build();
}

// y -> MaxPool (2x2) -> Clip -> Conv (1x1): the Clip reduces the pooled value, held
// channels-last, as it reads it; with the pictures of signed_zero_sample both have a largest
// value of zero, -0 first in plain order. `pooled` false: y -> Div (by one) -> Clip, on plain
// values, -0 first in memory. `relu`: a Relu in place of the Clip, whose output is +0 where
// a Clip to [0, ...] would keep -0 (the pictures of relu_zero_sample start with -0).
onnx::ModelProto clipped_zero_model(bool pooled, bool relu = false) {
  ModelBuilder b(13);
  b.input("y", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", Array::from_vector(std::vector<float>{1.0f, 2.0f}).reshape({1, 2, 1, 1}))
      .init("one", Array::from_vector(std::vector<float>{1.0f}).reshape({}))
      .init("lo", Array::from_vector(std::vector<float>{-1.25f}).reshape({}))
      .init("hi", Array::from_vector(std::vector<float>{4.0f}).reshape({}));
  const auto act = [&](const char* in) {
    if (relu)
      b.node("Relu", {in}, {"r"}, "relu");
    else
      b.node("Clip", {in, "lo", "hi"}, {"r"}, "clip");
  };
  if (!pooled) {
    b.node("Div", {"y", "one"}, {"q"}, "div");
    act("q");
    return b.output("r", std::vector<int64_t>{1, 2, 4, 4}).build();
  }
  b.node("MaxPool", {"y"}, {"p"}, "pool",
         {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})});
  act("p");
  return b.node("Conv", {"r", "w"}, {"c"}, "conv").output("c", std::vector<int64_t>{1, 1, 2, 2}).build();
}

// x (1, 1, 50, 40) -> MatMul -> Add (bias) -> GELU as exporters write it (Div, Erf, Add, Mul,
// Mul, their constants Constant nodes between them) -> MatMul -> Add (bias) -> Add (x): the
// element-wise nodes run as two chains over plain values, each bias a row along the last
// axis, and each product's value, which its bias Add alone reads, reduced in the chain's pass.
onnx::ModelProto gelu_model() {
  const auto scalar = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 1, 50, 40})
      .init("w1", random_array({40, 48}, 31, -0.5f, 0.5f))
      .init("b1", random_array({48}, 32, -0.5f, 0.5f))
      .init("w2", random_array({48, 40}, 33, -0.5f, 0.5f))
      .init("b2", random_array({40}, 34, -0.5f, 0.5f))
      .node("MatMul", {"x", "w1"}, {"mm1"}, "fc1")
      .node("Add", {"b1", "mm1"}, {"h"}, "fc1_bias")
      .constant("sqrt2", scalar(1.4142135f))
      .node("Div", {"h", "sqrt2"}, {"d"}, "div")
      .node("Erf", {"d"}, {"e"}, "erf")
      .constant("one", scalar(1.0f))
      .node("Add", {"e", "one"}, {"a"}, "add")
      .node("Mul", {"h", "a"}, {"m"}, "mul")
      .constant("half", scalar(0.5f))
      .node("Mul", {"m", "half"}, {"g"}, "half")
      .node("MatMul", {"g", "w2"}, {"mm2"}, "fc2")
      .node("Add", {"b2", "mm2"}, {"f"}, "fc2_bias")
      .node("Add", {"x", "f"}, {"y"}, "residual")
      .output("y", std::vector<int64_t>{1, 1, 50, 40})
      .build();
}

// y -> MaxPool (2x2) -> Div (by one) -> Div (by one) -> Conv (1x1): the first quotient, never
// written out, has the zeros of either sign of pooled_zero_model, -0 first in plain order.
// `pooled` false: y -> Div -> Div -> Conv on plain values, -0 first in memory.
onnx::ModelProto chained_zero_model(bool pooled) {
  ModelBuilder b(13);
  b.input("y", std::vector<int64_t>{1, 2, 4, 4})
      .init("w", Array::from_vector(std::vector<float>{1.0f, 2.0f}).reshape({1, 2, 1, 1}))
      .init("one", Array::from_vector(std::vector<float>{1.0f}).reshape({}));
  if (pooled)
    b.node("MaxPool", {"y"}, {"p"}, "pool",
           {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})});
  return b.node("Div", {pooled ? "p" : "y", "one"}, {"q"}, "div")
      .node("Div", {"q", "one"}, {"r"}, "div2")
      .node("Conv", {"r", "w"}, {"c"}, "conv")
      .output("c", std::vector<int64_t>{1, 1, pooled ? 2 : 4, pooled ? 2 : 4})
      .build();
}

// y (1, C, H, W) -> Conv -> Clip (bounds from Constant nodes between the two, as exporters
// write them) -> Conv (1x1): the Clip's bounds and both reductions run on each run of the
// first Conv's output as its kernel makes it. `m` output channels, `group` groups (m: a
// depthwise Conv), `k` x `k` window of stride `stride`; weights in [w_lo, w_hi], no bias.
// `relu`: a Relu in place of the Clip.
onnx::ModelProto conv_clip_model(int64_t c, int64_t side, int64_t m, int64_t group, int64_t k, int64_t stride,
                                 float w_lo, float w_hi, bool relu = false) {
  const int64_t pad = k / 2, out = (side + 2 * pad - k) / stride + 1;
  const auto scalar = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  ModelBuilder b(13);
  b.input("y", std::vector<int64_t>{1, c, side, side})
      .init("w", random_array({m, c / group, k, k}, 61, w_lo, w_hi))
      .init("w2", random_array({4, m, 1, 1}, 62, -0.5f, 0.5f))
      .node("Conv", {"y", "w"}, {"c"}, "conv",
            {attr("pads", std::vector<int64_t>{pad, pad, pad, pad}),
             attr("strides", std::vector<int64_t>{stride, stride}), attr("group", group)});
  if (relu)
    b.node("Relu", {"c"}, {"r"}, "relu");
  else
    b.constant("lo", scalar(0.25f)).constant("hi", scalar(1.5f)).node("Clip", {"c", "lo", "hi"}, {"r"}, "clip");
  return b.node("Conv", {"r", "w2"}, {"o"}, "project").output("o", std::vector<int64_t>{1, 4, out, out}).build();
}

Array signed_zero_sample(float shift) {
  Array a(DType::float32, {1, 2, 4, 4});
  std::span<float> v = a.mutable_values<float>();
  for (size_t i = 0; i < v.size(); ++i) v[i] = -1.0f - shift - static_cast<float>(i) * 0.01f;
  v[15] = -0.0f;      // channel 0, last pixel
  v[16 + 0] = +0.0f;  // channel 1, first pixel
  return a;
}

// Values of either sign, -0 first (also after a 2x2 MaxPool: its first window holds no
// positive value) and +0 later.
Array relu_zero_sample(float shift) {
  Array a(DType::float32, {1, 2, 4, 4});
  std::span<float> v = a.mutable_values<float>();
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = (i % 3 == 2 ? 1.0f : -1.0f) * (1.0f + shift + static_cast<float>(i) * 0.01f);
  v[0] = -0.0f;
  v[1] = v[4] = v[5] = -1.0f;
  v[20] = +0.0f;
  return a;
}

TEST(LayerRange, ExtremesValuesAndCountsTakenDuringTheRunEqualTheLayerWiseCollection) {
  register_tap();
  TempDir dir;
  struct Case {
    std::string name;
    onnx::ModelProto model;
    std::string list;
    Map meta;
    int64_t budget;
    bool spill = false;  // the scores' keys beyond half the budget spilled to a folder
  };
  const std::string two = write_dataset(dir, "two", 5, 12, 10, Shape{1, 4, 8, 8});
  const std::string pooled = write_dataset(dir, "pooled", 3, 16, 16);
  std::string taps;
  for (int i = 0; i < 3; ++i) {
    save_npy(dir.file(fmt::format("tap{}.npy", i)), random_array({1, 4, 8, 8}, 40 + i, -2.0f, 2.0f));
    taps += fmt::format("tap{}.npy\n", i);
  }
  write_file_atomic(dir.file("taps.txt"), taps);
  for (int i = 0; i < 2; ++i) save_npy(dir.file(fmt::format("zero{}.npy", i)), signed_zero_sample(0.5f * i));
  write_file_atomic(dir.file("zeros.txt"), "zero0.npy\nzero1.npy\n");
  for (int i = 0; i < 2; ++i) save_npy(dir.file(fmt::format("rzero{}.npy", i)), relu_zero_sample(0.5f * i));
  write_file_atomic(dir.file("rzeros.txt"), "rzero0.npy\nrzero1.npy\n");
  std::string tokens;
  for (int i = 0; i < 3; ++i) {
    save_npy(dir.file(fmt::format("tokens{}.npy", i)), random_array({1, 1, 50, 40}, 50 + i, -2.0f, 2.0f));
    tokens += fmt::format("tokens{}.npy\n", i);
  }
  write_file_atomic(dir.file("tokens.txt"), tokens);
  // Pictures for the Conv and Clip models; "rows" has zeros in its first rows, so that some
  // runs of a non-negative Conv's output have a zero extreme.
  const auto pictures = [&](const std::string& name, Shape shape, bool zero_rows) {
    std::string list;
    for (int i = 0; i < 2; ++i) {
      Array a = random_array(shape, 70 + i, zero_rows ? 0.5f : -2.0f, zero_rows ? 1.0f : 2.0f);
      if (zero_rows) {
        std::span<float> v = a.mutable_values<float>();
        const int64_t plane = shape[2] * shape[3];
        for (int64_t ch = 0; ch < shape[1]; ++ch) std::fill_n(v.begin() + ch * plane, plane / 2, 0.0f);
      }
      save_npy(dir.file(fmt::format("{}{}.npy", name, i)), a);
      list += fmt::format("{}{}.npy\n", name, i);
    }
    write_file_atomic(dir.file(name + ".txt"), list);
    return inputs_meta(dir.file(name + ".txt"), Map{{"y", input_record(0, shape, 0, 1)}});
  };
  const auto zeros_meta = [&] {
    return inputs_meta(dir.file("zeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}});
  };
  const auto relu_zeros_meta = [&] {
    return inputs_meta(dir.file("rzeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}});
  };
  const auto large_meta = [&] {
    std::string list;
    for (int i = 0; i < 5; ++i) {
      save_npy(dir.file(fmt::format("large{}.npy", i)), random_array({1, 7, 500, 500}, 90 + i, -2.0f, 2.0f));
      list += fmt::format("large{}.npy\n", i);
    }
    write_file_atomic(dir.file("large.txt"), list);
    return inputs_meta(dir.file("large.txt"), Map{{"y", input_record(0, {1, 7, 500, 500}, 0, 1)}});
  };
  const TempDir spill_dir;
  const Case cases[] = {
      {"two inputs in three batches", two_input_model(), two, two_input_meta(two), 2 * 512 * 4},
      {"channels-last convolutions", pooled_conv_model(), pooled,
       inputs_meta(pooled, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}}), kCalibBudgetBytes},
      {"a custom operator's internal tensor", tap_model(), dir.file("taps.txt"),
       inputs_meta(dir.file("taps.txt"), Map{{"y", input_record(0, {1, 4, 8, 8}, 0, 1)}}), kCalibBudgetBytes},
      // Budgets whose keys hold one tensor or a few at a time: the
      // scores beyond the first keys taken in segments of the graph, the values that later
      // nodes read handed from one to the next.
      {"channels-last convolutions, the keys a tensor at a time", pooled_conv_model(), pooled,
       inputs_meta(pooled, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}}), 2 * 2048 * 4},
      {"a custom operator's internal tensor, the keys a tensor at a time", tap_model(), dir.file("taps.txt"),
       inputs_meta(dir.file("taps.txt"), Map{{"y", input_record(0, {1, 4, 8, 8}, 0, 1)}}), 2 * 256 * 4},
      {"zeros of either sign held channels-last", pooled_zero_model(), dir.file("zeros.txt"),
       inputs_meta(dir.file("zeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}}), kCalibBudgetBytes},
      {"element-wise nodes between convolutions", elementwise_conv_model(), pooled,
       inputs_meta(pooled, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}}), kCalibBudgetBytes},
      {"zeros of either sign through an element-wise node", divided_zero_model(), dir.file("zeros.txt"),
       inputs_meta(dir.file("zeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}}), kCalibBudgetBytes},
      {"a Clip reducing a channels-last value, zeros of either sign", clipped_zero_model(true), dir.file("zeros.txt"),
       inputs_meta(dir.file("zeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}}), kCalibBudgetBytes},
      {"a Clip reducing a plain value, zeros of either sign", clipped_zero_model(false), dir.file("zeros.txt"),
       inputs_meta(dir.file("zeros.txt"), Map{{"y", input_record(0, {1, 2, 4, 4}, 0, 1)}}), kCalibBudgetBytes},
      {"a GELU chain and residual Adds after matrix products", gelu_model(), dir.file("tokens.txt"),
       inputs_meta(dir.file("tokens.txt"), Map{{"x", input_record(0, {1, 1, 50, 40}, 0, 1)}}), kCalibBudgetBytes},
      {"a GELU chain and residual Adds, the keys a few tensors at a time", gelu_model(), dir.file("tokens.txt"),
       inputs_meta(dir.file("tokens.txt"), Map{{"x", input_record(0, {1, 1, 50, 40}, 0, 1)}}), 2 * 2000 * 4 * 4},
      {"a chain on a channels-last value, zeros of either sign", chained_zero_model(true), dir.file("zeros.txt"),
       zeros_meta(), kCalibBudgetBytes},
      {"a chain on a plain value, zeros of either sign", chained_zero_model(false), dir.file("zeros.txt"), zeros_meta(),
       kCalibBudgetBytes},
      {"a 3x3 Conv's Clip in its kernel", conv_clip_model(16, 12, 32, 1, 3, 1, -0.2f, 0.2f), "",
       pictures("dense", {1, 16, 12, 12}, false), kCalibBudgetBytes},
      {"a 3x3 stride-2 Conv's Clip in its kernel", conv_clip_model(16, 12, 32, 1, 3, 2, -0.2f, 0.2f), "",
       pictures("dense", {1, 16, 12, 12}, false), kCalibBudgetBytes},
      {"a 1x1 Conv's Clip in its kernel", conv_clip_model(16, 12, 32, 1, 1, 1, -0.5f, 0.5f), "",
       pictures("dense", {1, 16, 12, 12}, false), kCalibBudgetBytes},
      {"a depthwise Conv's Clip in its kernel, rows by channel ranges",
       conv_clip_model(64, 4, 64, 64, 3, 1, -0.5f, 0.5f), "", pictures("narrow", {1, 64, 4, 4}, false),
       kCalibBudgetBytes},
      {"a depthwise Conv's Clip in its kernel, rows", conv_clip_model(32, 40, 32, 32, 3, 1, -0.5f, 0.5f), "",
       pictures("wide", {1, 32, 40, 40}, false), kCalibBudgetBytes},
      {"a Conv whose first rows are zeros, its Clip on its own", conv_clip_model(16, 12, 32, 1, 3, 1, 0.01f, 0.1f), "",
       pictures("rows", {1, 16, 12, 12}, true), kCalibBudgetBytes},
      {"a depthwise Conv whose first rows are zeros, made again for its Clip",
       conv_clip_model(32, 40, 32, 32, 3, 1, 0.05f, 0.25f), "", pictures("wide_rows", {1, 32, 40, 40}, true),
       kCalibBudgetBytes},
      {"a Relu reducing a channels-last value, zeros of either sign", clipped_zero_model(true, true),
       dir.file("rzeros.txt"), relu_zeros_meta(), kCalibBudgetBytes},
      {"a Relu reducing a plain value, zeros of either sign", clipped_zero_model(false, true), dir.file("rzeros.txt"),
       relu_zeros_meta(), kCalibBudgetBytes},
      {"a 3x3 Conv's Relu in its kernel", conv_clip_model(16, 12, 32, 1, 3, 1, -0.2f, 0.2f, true), "",
       pictures("dense", {1, 16, 12, 12}, false), kCalibBudgetBytes},
      {"a depthwise Conv's Relu in its kernel, rows", conv_clip_model(32, 40, 32, 32, 3, 1, -0.5f, 0.5f, true), "",
       pictures("wide", {1, 32, 40, 40}, false), kCalibBudgetBytes},
      // Keys of 8.75 million values a tensor, beyond half the budget: spilled in runs (the
      // first tensor's in the first batch, the second's in a segment).
      {"large values, their keys spilled", large_values_model(), "", large_meta(), int64_t{64} << 20, true},
  };
  // The extremes taken in the run ("normal"), the values seen node by node for entropy
  // scores ("normal" with them) and for counts ("kl_divergence", with and without them; the
  // smallest budget takes the scores' keys a few tensors at a time).
  struct Variant {
    std::string_view alg;
    bool entropy;
  };
  for (const Variant v : {Variant{"normal", false}, Variant{"normal", true}, Variant{"kl_divergence", false},
                          Variant{"kl_divergence", true}})
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}: {}", v.alg, v.entropy ? " with entropy scores" : "", c.name));
      auto ir = graph_of(c.model);
      const QuantParam p = int8_param(c.meta, "layer", v.alg);
      Quantizer fused(ir.get(), p, v.entropy), layer_wise(ir.get(), p, v.entropy);
      layer_wise.set_calibrator(std::make_shared<LayerWise>(p, *p.qalgorithm));
      if (c.spill) fused.set_temp_folder(spill_dir.path());
      for (Quantizer* q : {&fused, &layer_wise}) {
        q->set_calib_budget(c.budget);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(q->_get_layer_range(), 0);
        (void)::testing::internal::GetCapturedStderr();
      }
      EXPECT_TRUE(std::filesystem::is_empty(spill_dir.path()));
      ASSERT_EQ(fused.quant_tab().keys(), layer_wise.quant_tab().keys());
      for (const auto& [name, want] : layer_wise.quant_tab()) {
        SCOPED_TRACE(name);
        const QuantRecord& got = fused.quant_tab().at(name);
        EXPECT_EQ(Value(got), Value(want));
        for (std::string_view key : {qkey::min, qkey::max, qkey::ori_min, qkey::ori_max})
          EXPECT_EQ(std::signbit(reals(got, key).at(0)), std::signbit(reals(want, key).at(0))) << key;
      }
      ASSERT_EQ(fused.entropy().has_value(), v.entropy);
      if (!v.entropy) continue;
      ASSERT_EQ(fused.entropy()->keys(), layer_wise.entropy()->keys());
      for (const auto& [name, want] : *layer_wise.entropy())
        EXPECT_EQ(std::bit_cast<uint64_t>(fused.entropy()->at(name)), std::bit_cast<uint64_t>(want)) << name;
    }
}

TEST(LayerRange, TheFloatPathMakesEmptyRecordsWithoutReadingData) {
  register_tap();
  auto ir = graph_of(tap_model());
  Quantizer q(ir.get(), float_param("float16", "float16", inputs_meta("/nonexistent/list.txt", {})));
  q.quant_tab().insert_or_assign("out", QuantRecord{{"name", "out"}, {"dtype", "int8"}});
  EXPECT_EQ(q._get_layer_range(), 0);
  EXPECT_EQ(q.quant_tab().keys(), (std::vector<std::string>{"out", "y", "t", "t_q_tap"}));
  EXPECT_EQ(q.quant_tab().at("out").size(), 2u);  // untouched
  EXPECT_EQ(Value(q.quant_tab().at("y")), Value(Map{{"dtype", "float16"},
                                                    {"qmethod", ""},
                                                    {"qtype", ""},
                                                    {"min", List{}},
                                                    {"max", List{}},
                                                    {"scale", List{}},
                                                    {"zero_point", List{}},
                                                    {"name", "y"},
                                                    {"shape", List{1, 4, 8, 8}}}));
  EXPECT_EQ(q.quant_tab().at("t_q_tap").at("is_inter"), Value(true));
  EXPECT_FALSE(q.quant_tab().at("t_q_tap").contains("shape"));
}

TEST(LayerRange, DatasetErrorsNameTheFileAndTheLine) {
  TempDir dir;
  test::LogRecorder log;
  auto ir = graph_of(two_input_model());
  write_file_atomic(dir.file("empty.txt"), "\n  \n");
  Quantizer empty(ir.get(), int8_param(two_input_meta(dir.file("empty.txt"))));
  EXPECT_EQ(error_of([&] { empty._get_layer_range(); }),
            "The dataset file '" + dir.file("empty.txt") + "' lists no calibration sample!");

  const std::string list = write_dataset(dir, "ok", 1, 8, 8, Shape{1, 4, 8, 8});
  write_file_atomic(dir.file("short.txt"), read_file(list) + "\nok_0.png\n");
  Quantizer short_line(ir.get(), int8_param(two_input_meta(dir.file("short.txt"))));
  ::testing::internal::CaptureStderr();
  const std::string err = error_of([&] { short_line._get_layer_range(); });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Line 3 of the dataset file '" + dir.file("short.txt") +
                     "' lists 1 file(s), but the input 'y' takes the file at idx 1!");
}

// x [1, 8] (scores), t [1] (a threshold) -> Reshape to [1, 1] -> u; kept = Where(x > u, x, 0),
// gated = Where(x > 0.45, x, 0) (a threshold of the graph), doubled = x times a constant of
// one value.
onnx::ModelProto threshold_model() {
  const auto scalar = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 8})
      .input("t", std::vector<int64_t>{1})
      .init("to_2d", int64s({1, 1}))
      .init("zero", scalar(0.0f))
      .init("bar", scalar(0.45f))
      .init("w", floats(std::vector<float>(8, 2.0f), {1, 8}))
      .node("Reshape", {"t", "to_2d"}, {"u"}, "reshape")
      .node("Greater", {"x", "u"}, {"above"}, "greater")
      .node("Where", {"above", "x", "zero"}, {"kept"}, "keep")
      .node("Greater", {"x", "bar"}, {"passed"}, "gate")
      .node("Where", {"passed", "x", "zero"}, {"gated"}, "select")
      .node("Mul", {"x", "w"}, {"doubled"}, "double")
      .output("kept", std::vector<int64_t>{1, 8})
      .output("gated", std::vector<int64_t>{1, 8})
      .output("doubled", std::vector<int64_t>{1, 8})
      .build();
}

// A graph input that calibration sees at one value (a threshold given alike on every line)
// has a range of that value alone, and a graph output that it sees at one value (a threshold
// of the graph that no sample passes) keeps it for every input: each is warned of once, for
// every algorithm and collection; inputs and outputs that vary, and constants, are not.
TEST(LayerRange, AGraphInputOrOutputThatCalibrationSeesAtOneValueIsWarnedOf) {
  TempDir dir;
  // Scores below 0.45 (`low`) or reaching 0.9; the threshold `fixed` on every line, or 0.2 + 0.1 i.
  const auto dataset = [&](const std::string& name, bool low, std::optional<float> fixed) {
    std::string lines;
    for (int i = 0; i < 4; ++i) {
      const std::string x = fmt::format("{}_x{}.npy", name, i), t = fmt::format("{}_t{}.npy", name, i);
      save_npy(dir.file(x), random_array({1, 8}, 80 + i, 0.0f, low ? 0.4f : 0.9f));
      save_npy(dir.file(t), floats({fixed.value_or(0.2f + 0.1f * static_cast<float>(i))}));
      lines += fmt::format("{} {}\n", x, t);
    }
    write_file_atomic(dir.file(name + ".txt"), lines);
    return inputs_meta(dir.file(name + ".txt"),
                       Map{{"x", input_record(0, {1, 8}, 0, 1)}, {"t", input_record(1, {1}, 0, 1)}});
  };
  const Map held = dataset("held", true, 0.25f), zeros = dataset("zeros", true, 0.0f),
            spread = dataset("spread", false, std::nullopt);
  const std::string input_warning =
      "The graph input 't' is 0.25 in every element of every calibration sample: its quantised range is made of that "
      "one value, so at inference a value beyond 0.25 is clipped to it. Calibrate with samples whose 't' spans the "
      "values inference will feed";
  const std::string edit =
      ", or set the min and max of 't', 'u' under quantize_parameters to the range of those values between "
      "hybrid_quantization_step1 and hybrid_quantization_step2.";
  const std::string output_warning =
      "The graph output 'gated' is 0.0 in every element of every calibration sample: its quantised range is made of "
      "that one value, so the quantised output may be 0.0 for every input. Calibrate with samples that reach the "
      "values the model is meant to produce at 'gated' (a threshold in the model that no sample passes leaves its "
      "output at one value).";
  struct Case {
    std::string name;
    QuantParam param;
    bool entropy = false, layer_wise = false;
    int64_t budget = kCalibBudgetBytes;
    std::vector<std::string> warnings;
  };
  const std::string both = input_warning + edit;
  const std::string searched = input_warning + ".";  // ranges a search chose take no edit
  const std::string zero_warning =
      "The graph input 't' is 0.0 in every element of every calibration sample: its quantised range is made of that "
      "one value, so at inference a value far from 0.0 is clipped. Calibrate with samples whose 't' spans the values "
      "inference will feed" +
      edit;
  const Case cases[] = {
      {.name = "min/max from the extremes", .param = int8_param(held), .warnings = {both, output_warning}},
      {.name = "a sample a batch", .param = int8_param(held), .budget = 32, .warnings = {both, output_warning}},
      {.name = "with entropy scores", .param = int8_param(held), .entropy = true, .warnings = {both, output_warning}},
      {.name = "layer by layer, a sample a batch",
       .param = int8_param(held),
       .layer_wise = true,
       .budget = 32,
       .warnings = {both, output_warning}},
      {.name = "kl_divergence",
       .param = int8_param(held, "layer", "kl_divergence"),
       .warnings = {searched, output_warning}},
      {.name = "kl_divergence layer by layer",
       .param = int8_param(held, "layer", "kl_divergence"),
       .layer_wise = true,
       .warnings = {searched, output_warning}},
      {.name = "mmse's first pass",
       .param = int8_param(held, "layer", "mmse"),
       .entropy = true,
       .warnings = {searched, output_warning}},
      // A range of 0 alone takes a fallback step, which holds values near 0.
      {.name = "a threshold of 0", .param = int8_param(zeros), .warnings = {zero_warning, output_warning}},
      {.name = "a threshold that varies, scores that pass", .param = int8_param(spread)},
      {.name = "the same, kl_divergence", .param = int8_param(spread, "layer", "kl_divergence")},
      {.name = "a float16 build reads no data", .param = float_param("float16", "float16", held)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = graph_of(threshold_model());
    Quantizer q(ir.get(), c.param, c.entropy);
    if (c.layer_wise) q.set_calibrator(std::make_shared<LayerWise>(c.param, *c.param.qalgorithm));
    q.set_calib_budget(c.budget);
    LogRecorder log(LogRecorder::kWarnings);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(q._get_layer_range(), 0);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.messages(), c.warnings);
  }
}

// x (a picture) -> Conv -> Relu: one input read from the dataset's pictures.
onnx::ModelProto picture_conv_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w", random_array({2, 3, 3, 3}, 21, -0.5f, 0.5f))
      .node("Conv", {"x", "w"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .output("r", std::vector<int64_t>{1, 2, 8, 8})
      .build();
}

// The calibration reads each next sample ahead on a kept thread. A thread of its own for each
// read left OpenCV's state of that thread behind (0.8 kB for each thread that ran one of its
// parallel loops, held until the process ends): every calibration of a service grew its heap,
// here 30 kB a calibration of 40 pictures.
TEST(LayerRange, RepeatedCalibrationsLeaveTheHeapWhereItWas) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  if (parallel_threads() < 2) GTEST_SKIP() << "on one thread no sample is read ahead";
  TempDir dir;
  const std::string list = write_dataset(dir, "cal", 40, 8, 8);
  const Map meta = inputs_meta(list, Map{{"x", input_record(0, {1, 3, 8, 8}, 127.5, 64.0)}});
  auto calibrate = [&] {
    auto ir = graph_of(picture_conv_model());
    Quantizer q(ir.get(), int8_param(meta));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(q._get_layer_range(), 0);
    (void)::testing::internal::GetCapturedStderr();
  };
  calibrate();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 10; ++i) calibrate();
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after - std::min(after, before), size_t{100} << 10) << "bytes of heap that 10 calibrations left";
#else
  GTEST_SKIP() << "the check reads glibc's heap statistics";
#endif
}

}  // namespace
}  // namespace vexa
