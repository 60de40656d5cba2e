// The internal tensors of custom kernels through a calibration and back: a graph of a masked
// uxSDPAttention and a layer-mode uxNorm on "t3" calibrates to internal records under the six
// names, and a run with that table fake-quantises those tensors.
#include <gtest/gtest.h>

#include <cmath>

#include "../common/quant_fixture.h"
#include "../common/quantizer_kit.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;

// x [1, 16, 1, 12] attends over itself with a constant mask, then is normalised over its
// channels with scale and bias.
onnx::ModelProto attention_norm_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 16, 1, 12})
      .init("mask", random_array({1, 12, 1, 12}, 3, -1.0f, 1.0f))
      .init("w", random_array({1, 16, 1, 1}, 4, 0.5f, 1.5f))
      .init("b", random_array({1, 16, 1, 1}, 5, -0.5f, 0.5f))
      .node("uxSDPAttention", {"x", "x", "x", "mask"}, {"a"}, "attn", {attr("scale", 0.25)})
      .node("uxNorm", {"a", "w", "b"}, {"out"}, "norm",
            {attr("mode", "layer"), attr("axes", std::vector<int64_t>{1}), attr("q_xu", "norm_q_xu"),
             attr("q_recip", "norm_q_recip"), attr("q_y", "norm_q_y")})
      .output("out", std::vector<int64_t>{1, 16, 1, 12})
      .build();
}

TEST(InternalTensors, CalibratedRecordsFakeQuantiseTheKernelsTensors) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 8; ++i) {
    save_npy(dir.file(fmt::format("s{}.npy", i)), random_array({1, 16, 1, 12}, 20 + i, -2.0f, 2.0f));
    lines += fmt::format("s{}.npy\n", i);
  }
  write_file_atomic(dir.file("list.txt"), lines);
  IRGraphOptions t3;
  t3.settings.npu_target = NpuTarget::t3;
  auto ir = graph_of(attention_norm_model(), t3);
  Map meta = inputs_meta(dir.file("list.txt"), Map{{"x", input_record(0, {1, 16, 1, 12}, 0, 1)}});
  Quantizer q(ir.get(), int8_param(meta));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(q.run(meta), 0);
  (void)::testing::internal::GetCapturedStderr();

  const QuantTab& tab = q.quant_tab();
  for (const char* name : {"a_q_matmul", "a_q_add", "a_q_softmax", "norm_q_xu", "norm_q_recip", "norm_q_y"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tab.contains(name));
    EXPECT_EQ(tab.at(name).at("is_inter"), Value(true));
    EXPECT_TRUE(get_text(tab.at(name), qkey::dtype).starts_with("int"));  // int16 where the target asks
    EXPECT_FALSE(get_reals(tab.at(name), qkey::scale).empty());
  }
  EXPECT_FALSE(tab.at("a").contains("is_inter"));

  const Session sess(*ir);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SessionFeed feed{{"x", random_array({1, 16, 1, 12}, 100 + i, -2.0f, 2.0f)}};
    const Array plain = sess.run(feed).at(0);
    SessionInters inters;
    const Array faked = sess.run(feed, inters, &tab).at(0);
    EXPECT_EQ(inters.size(), 6u);
    EXPECT_EQ(faked.dtype(), DType::float32);
    double most = 0;
    const auto f = faked.to_vector<float>(), p = plain.to_vector<float>();
    for (size_t k = 0; k < f.size(); ++k) most = std::max(most, std::fabs(static_cast<double>(f[k]) - p[k]));
    EXPECT_GT(most, 1e-4);
    EXPECT_GE(cosine(faked, plain), 0.999);
  }
}

}  // namespace
}  // namespace vexa
