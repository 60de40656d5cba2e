// Calibrated small CNNs simulated layer by layer with fake quantisation against their
// float outputs on images the calibration never saw.
#include "../common/calib_cnns.h"

namespace vexa {
namespace {

using namespace test;

TEST(Numeric, SimulatedOutputsFollowTheFloatOnesOnOtherImages) {
  struct Case {
    const char* model;
    onnx::ModelProto (*make)(bool);
    const char* dtype;
    double min_cosine;
    int64_t outputs;
  };
  const Case cases[] = {
      {"residual", residual_cnn, "int8", 0.99, 10},
      {"residual", residual_cnn, "int16", 0.9999, 10},
      {"branch", branch_cnn, "int8", 0.99, 5},
      {"branch", branch_cnn, "int16", 0.9999, 5},
  };
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 200, 16, 16, std::nullopt, 1);
  const std::string other = write_dataset(dir, "test", 4, 16, 16, std::nullopt, 101);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.model, c.dtype));
    auto ir = graph_of(c.make(false));
    Map meta = cnn_meta(calib, c.outputs);
    QuantParam p = int8_param(meta, "channel");
    p.dtype_w = p.dtype_a = setting<QDtype>(c.dtype);
    Quantizer q(ir.get(), p);
    ::testing::internal::CaptureStderr();
    q.run(meta);
    const double cos = simulated_cosine(*ir, meta, q.quant_tab(), other);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(cos, c.min_cosine);
    EXPECT_LT(cos, 1.0 - 1e-12);  // the run was quantised
  }
}

}  // namespace
}  // namespace vexa
