// A uxMatMul that adds an attention mask to its product: every calibration measures the
// product alone, the range rule sets the masked scores just below it, and the measure leaves
// no record and no attribute behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "../common/quant_fixture.h"
#include "../common/quantizer_kit.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;

// Softmax over the keys of x^T x plus a mask that hides the third key.
onnx::ModelProto masked_product(bool with_mask) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 8, 1, 4}).init("mask", floats({0, 0, -10000, 0}, {1, 1, 1, 4}));
  b.node("uxMatMul", with_mask ? std::vector<std::string>{"x", "x", "mask"} : std::vector<std::string>{"x", "x"}, {"p"},
         "mm", {attr("c_type", "add")});
  return b.node("uxSoftmaxV13", {"p"}, {"o"}, "sm", {attr("axis", int64_t{3})})
      .output("o", std::vector<int64_t>{1, 4, 1, 4})
      .build();
}

TEST(MaskedProducts, TheCalibrationMeasuresTheProductAlone) {
  TempDir dir;
  std::string lines;
  std::vector<Array> samples;
  for (int i = 0; i < 6; ++i) {
    samples.push_back(random_array({1, 8, 1, 4}, 40 + i, -2.0f, 2.0f));
    save_npy(dir.file(fmt::format("s{}.npy", i)), samples.back());
    lines += fmt::format("s{}.npy\n", i);
  }
  write_file_atomic(dir.file("list.txt"), lines);
  // The product's extremes over the samples, from the graph without the mask.
  auto plain = graph_of(masked_product(false));
  const Session product(*plain);
  double lo = 0, hi = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto v = product.run({{"x", samples[i]}}, std::vector<std::string>{"p"}, nullptr).at(0).to_vector<float>();
    const auto [a, b] = std::minmax_element(v.begin(), v.end());
    lo = i ? std::min<double>(lo, *a) : *a;
    hi = i ? std::max<double>(hi, *b) : *b;
  }
  ASSERT_LT(lo, 0.0);

  // The three ways a calibration collects: extremes, values node by node, counts.
  for (const char* alg : {"normal", "kl_divergence", "mmse"}) {
    SCOPED_TRACE(alg);
    auto ir = graph_of(masked_product(true));
    Map meta = inputs_meta(dir.file("list.txt"), Map{{"x", input_record(0, {1, 8, 1, 4}, 0, 1)}});
    Quantizer q(ir.get(), int8_param(meta, "layer", alg));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(q.run(meta), 0);
    (void)::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(q.product_ranges().contains("p"));
    EXPECT_FLOAT_EQ(q.product_ranges().at("p").first, lo);
    EXPECT_FLOAT_EQ(q.product_ranges().at("p").second, hi);
    for (const auto& [name, rec] : q.quant_tab()) EXPECT_FALSE(name.ends_with("_product")) << name;
    for (const onnx::AttributeProto& a : ir->node()[0].attribute()) EXPECT_NE(a.name(), "q_matmul");
    // The masked scores from min(0, lo) - 10, the mask so far below that scores + mask <= bound.
    EXPECT_DOUBLE_EQ(get_reals(q.quant_tab().at("p"), qkey::min)[0], lo - 10);
    EXPECT_DOUBLE_EQ(get_reals(q.quant_tab().at("mask"), qkey::min)[0], lo - 10 - hi);
  }
}

}  // namespace
}  // namespace vexa
