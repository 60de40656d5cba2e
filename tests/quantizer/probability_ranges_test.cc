// Softmax probabilities through the clipping calibrations: most are near 1/n, a few rows of
// short inputs reach 1, and the ranges of kl_divergence and mmse must keep those few.
#include <gtest/gtest.h>

#include "../common/quantizer_kit.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;

// x [1, 1, 64, 16] -> MatMul(w) -> s [1, 1, 64, 64] -> Softmax -> p, then either
// Transpose -> pt -> MatMul(v), or MatMul(p, MatMul(x, v2)): a layer of two computed inputs.
onnx::ModelProto softmax_model(bool computed_values) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 1, 64, 16})
      .init("w", random_array({16, 64}, 3))
      .node("MatMul", {"x", "w"}, {"s"}, "scores")
      .node("Softmax", {"s"}, {"p"}, "softmax", {attr("axis", int64_t{-1})});
  if (computed_values)
    b.init("v2", random_array({16, 16}, 4))
        .node("MatMul", {"x", "v2"}, {"vv"}, "v_proj")
        .node("MatMul", {"p", "vv"}, {"out"}, "values");
  else
    b.init("v", random_array({64, 16}, 4))
        .node("Transpose", {"p"}, {"pt"}, "transpose", {attr("perm", std::vector<int64_t>{0, 1, 3, 2})})
        .node("MatMul", {"pt", "v"}, {"out"}, "values");
  return b.output("out", std::vector<int64_t>{1, 1, 64, 16}).build();
}

// x [1, 16, 1, 12] attends over itself: its probabilities are internal ("a_q_softmax").
onnx::ModelProto attention_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 16, 1, 12})
      .node("uxSDPAttention", {"x", "x", "x"}, {"a"}, "attn", {attr("scale", 1.0)})
      .output("a", std::vector<int64_t>{1, 16, 1, 12})
      .build();
}

// Eight samples of small values (flat probabilities); in the first, one position is large,
// so that its row of probabilities reaches 1.
std::string peaked_dataset(const TempDir& dir, const Shape& shape, bool row) {
  std::string lines;
  for (int i = 0; i < 8; ++i) {
    Array x = random_array(shape, 30 + i, -0.1f, 0.1f);
    if (i == 0) {
      std::span<float> v = x.mutable_values<float>();
      const int64_t n = shape.back();
      // A row of x (the scores' row), or one position of every channel (a query and key).
      if (row)
        for (int64_t k = 0; k < n; ++k) v[k] *= 200.0f;
      else
        for (int64_t c = 0; c < shape[1]; ++c) v[c * n] = c % 2 ? 4.0f : -4.0f;
    }
    save_npy(dir.file(fmt::format("s{}.npy", i)), x);
    lines += fmt::format("s{}.npy\n", i);
  }
  write_file_atomic(dir.file("list.txt"), lines);
  return dir.file("list.txt");
}

TEST(ProbabilityRanges, ClippingCalibrationsKeepTheLargestProbability) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
    std::vector<int64_t> shape;
    bool row;
    std::vector<std::string> probabilities;
    const char* clipped;  // a tensor whose range the search still clips (none: no check)
  };
  const Case cases[] = {
      {"Softmax and its Transpose", softmax_model(false), {1, 1, 64, 16}, true, {"p", "pt"}, "s"},
      {"Softmax read with computed values", softmax_model(true), {1, 1, 64, 16}, true, {"p"}, "s"},
      {"uxSDPAttention", attention_model(), {1, 16, 1, 12}, false, {"a_q_softmax"}, nullptr},
  };
  for (const Case& c : cases)
    for (const char* alg : {"kl_divergence", "mmse"}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, alg));
      TempDir dir;
      auto g = graph_of(c.model);
      const Map meta = inputs_meta(peaked_dataset(dir, c.shape, c.row), Map{{"x", input_record(0, c.shape, 0, 1)}});
      Quantizer q(g.get(), int8_param(meta, "layer", alg));
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(q.run(meta), 0);
      (void)::testing::internal::GetCapturedStderr();
      const QuantTab& tab = q.quant_tab();
      for (const std::string& name : c.probabilities) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(tab.contains(name));
        const QuantRecord& r = tab.at(name);
        EXPECT_GT(get_reals(r, qkey::ori_max)[0], 0.95);
        EXPECT_EQ(get_reals(r, qkey::max), get_reals(r, qkey::ori_max));
        EXPECT_EQ(get_reals(r, qkey::min), get_reals(r, qkey::ori_min));
      }
      if (c.clipped && std::string_view(alg) == "kl_divergence") {
        EXPECT_LT(get_reals(tab.at(c.clipped), qkey::max)[0], get_reals(tab.at(c.clipped), qkey::ori_max)[0]);
      }
    }
}

}  // namespace
}  // namespace vexa
