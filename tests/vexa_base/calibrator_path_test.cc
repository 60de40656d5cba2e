// A calibrator registered by the test in place of the "normal" algorithm's own runs through
// the whole road: the build (its ranges in the exported device model), the two hybrid steps
// (first pass in step 1, its refinement and its refusal of edited ranges in step 2), and the
// equalisers' statistics plan. Nothing outside this file knows it.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "../common/percentile_calibrator.h"
#include "../common/quant_fixture.h"
#include "support/files.h"
#include "vexa/fbs/device_model.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/weight_balancer/weight_balancer.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace dm = device_model;

class CalibratorPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t s = 0; s < 8; ++s) raws.push_back(random_array({1, 3, 8, 8}, 700 + s, -1, 1));
    dataset = npy_dataset(dir, "cal", raws);
    model = save_model(dir, "net.fp32.onnx", small_net());
    std::filesystem::create_directory(dir.file("out"));
  }
  CalibratorRegistration registered() {
    return CalibratorRegistration(
        QuantAlgorithm::normal,
        {"the 10th to the 90th percentile", [this](const QuantParam&) {
           return std::unique_ptr<Calibrator>(std::make_unique<PercentileCalibrator>(refined, &seen));
         }});
  }
  void load(VEXABase& e) {
    ASSERT_EQ(e.config(make_args(Map{{"target_platform", "qz0400"}})), 0);
    ASSERT_EQ(e.load_onnx(model), 0);
  }
  // The graph input's range as the calibrator gives it: sample by sample as it is read, the
  // ranges merged.
  std::pair<double, double> input_range() const {
    double lo = 1e30, hi = -1e30;
    for (const Array& a : raws) {
      const CalibRange r = PercentileCalibrator::percentile_range(std::span(&a, 1));
      lo = std::min(lo, r.lo);
      hi = std::max(hi, r.hi);
    }
    return {lo, hi};
  }
  static void expect_range(const QuantRecord& r, std::pair<double, double> want) {
    const std::vector<double> mn = get_reals(r, qkey::min), mx = get_reals(r, qkey::max);
    ASSERT_EQ(mn.size(), 1u);
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_NEAR(mn[0], want.first, 1e-6);
    EXPECT_NEAR(mx[0], want.second, 1e-6);
  }
  std::string base() const { return std::filesystem::absolute(dir.file("out")).string() + "/net.fp32"; }
  int step2(VEXABase& e) {
    return e.hybrid_quantization_step2(base() + ".model", base() + ".data", base() + ".quantization.cfg");
  }

  TempDir dir;
  std::vector<Array> raws;
  std::string dataset, model;
  int refined = 0;
  std::vector<QuantTab> seen;  // the tables of the second passes
};

TEST_F(CalibratorPath, TheBuildTakesItsRangesIntoTheDeviceModel) {
  const CalibratorRegistration reg = registered();
  VEXABase e("", false);
  load(e);
  ASSERT_EQ(e.build(true, dataset).code, 0);
  EXPECT_EQ(refined, 1);  // the second pass ran once, after the first
  const auto want = input_range();
  // Percentiles, not the extremes the built-in algorithm would give.
  EXPECT_GT(want.first, -0.9);
  EXPECT_LT(want.second, 0.9);
  expect_range(e.quantizer->quant_tab().at("x"), want);

  ASSERT_EQ(e.export_vexa(dir.file("m.vexa")), 0);
  const std::string bytes = read_file(dir.file("m.vexa"));
  const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
  const auto* carried = root.networks()->Get(0)->onnx_model();
  onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromArray(carried->data(), static_cast<int>(carried->size())));
  expect_range(read_quant_annotations(m).at("x"), want);
}

TEST_F(CalibratorPath, TheHybridStepsAskItForTheirPassesAndForEditedRanges) {
  const CalibratorRegistration reg = registered();
  VEXABase e1("", false);
  load(e1);
  ASSERT_EQ(e1.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out")), 0);
  EXPECT_EQ(refined, 0);  // step 1 keeps the first pass's ranges
  expect_range(e1.quantizer->quant_tab().at("x"), input_range());
  const std::string cfg = read_file(base() + ".quantization.cfg");

  // An edited range: the built-in algorithm would keep it, this calibrator refuses it.
  const std::string x_min =
      fmt::format("        min:\n        -   {}\n", get_reals(e1.quantizer->quant_tab().at("x"), qkey::min)[0]);
  ASSERT_THAT(cfg, HasSubstr(x_min));
  std::string edited = cfg;
  edited.replace(edited.find(x_min), x_min.size(), "        min:\n        -   -0.5\n");
  write_file_atomic(base() + ".quantization.cfg", edited);
  {
    VEXABase e("", false);
    LogRecorder log;
    EXPECT_THAT(error_of([&] { step2(e); }),
                HasSubstr("Not support modify quantize_parameters when config.quantized_algorithm = normal"));
  }
  EXPECT_EQ(refined, 0);

  // The file as step 1 wrote it: step 2 runs the second pass and generates the device model,
  // whose compiler input holds the first pass's range.
  write_file_atomic(base() + ".quantization.cfg", cfg);
  VEXABase e2("", false);
  e2.check = true;
  e2.check_dir = dir.path();
  ASSERT_EQ(step2(e2), 0);
  EXPECT_EQ(refined, 1);
  EXPECT_TRUE(std::filesystem::exists(*e2.check_vexa_path));
  onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromString(read_file(dir.file("check.onnx"))));
  expect_range(read_quant_annotations(m).at("x"), input_range());
}

// Its second pass runs on the configuration with no layer raised, once: a level-1 build's
// proposal measures the searched table and raises its layers on it (no second search), step
// 1's proposal measures what the pass makes of the first pass's table, and step 2 raises the
// layers its file lists once the pass has run.
TEST_F(CalibratorPath, ItsSecondPassRunsOnceBeforeTheLayersAreRaised) {
  const CalibratorRegistration reg = registered();
  {
    VEXABase e("", false);
    ASSERT_EQ(e.config(make_args(Map{{"target_platform", "qz0400"}, {"quantized_hybrid_level", 1}})), 0);
    ASSERT_EQ(e.load_onnx(model), 0);
    ASSERT_EQ(e.build(true, dataset).code, 0);
    EXPECT_EQ(refined, 1);
  }
  {
    VEXABase e("", false);
    load(e);
    const int before = refined;
    ASSERT_EQ(e.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out"), /*proposal=*/true), 0);
    EXPECT_EQ(refined, before + 1);
  }
  VEXABase e1("", false);
  load(e1);
  ASSERT_EQ(e1.hybrid_quantization_step1(dataset, std::nullopt, dir.file("out")), 0);
  const std::string cfg = read_file(base() + ".quantization.cfg");
  const std::string none = "custom_quantize_layers: {}";
  ASSERT_THAT(cfg, HasSubstr(none));
  std::string raised = cfg;
  raised.replace(raised.find(none), none.size(), "custom_quantize_layers:\n    c1: float16");
  write_file_atomic(base() + ".quantization.cfg", raised);
  VEXABase e2("", false);
  const int before = refined;
  ASSERT_EQ(step2(e2), 0);
  ASSERT_EQ(refined, before + 1);
  EXPECT_EQ(get_text(seen.back().at("c1"), qkey::dtype), "int8");
  EXPECT_EQ(get_text(e2.quantizer->quant_tab().at("c1"), qkey::dtype), "float16");
}

TEST_F(CalibratorPath, TheEqualisersStatisticsPlanFollowsIt) {
  VEXABase e("", false);
  load(e);
  Map meta = e.inputs_meta;
  meta.insert_or_assign("dataset", dataset);
  const QuantParam param = int8_settings(meta);
  // Room for two samples of the largest tensor per batch.
  const int64_t budget = 2 * 4 * 4 * 8 * 8;
  const auto batches = [&] {
    QuantTab tab;
    Weight_Balancer wb(*e.ir, param, tab);
    wb.calib_budget_bytes = budget;
    ::testing::internal::CaptureStderr();
    wb.get_layer_range();
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_THAT(batches(), HasSubstr("I Quantizating 1/4"));  // the built-in calibrator: by the budget
  const CalibratorRegistration reg = registered();
  const std::string whole = batches();
  EXPECT_THAT(whole, HasSubstr("I Quantizating "));
  EXPECT_THAT(whole, Not(HasSubstr("I Quantizating 1/")));
}

}  // namespace
}  // namespace vexa
