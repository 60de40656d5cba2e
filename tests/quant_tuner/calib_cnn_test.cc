// The optimiser over the ranges the quantiser measures on the calibration tests' small CNNs
// extended with Concat, MaxPool, Reshape, Sigmoid and AveragePool: it settles in under four
// sweeps, a second run changes nothing, and the finished int8 table still simulates the
// models close to their float outputs on pictures the calibration never saw.
#include "../common/calib_cnns.h"
#include "tuner_kit.h"

namespace vexa {
namespace {

TEST(QuantOptimizer, CalibratedCnnsSettleAndStillSimulateCloseToFloat) {
  struct Case {
    const char* model;
    onnx::ModelProto (*make)(bool);
    int64_t outputs;
  };
  TempDir dir;
  const std::string calib = test::write_dataset(dir, "cal", 100, 16, 16, std::nullopt, 1);
  const std::string other = test::write_dataset(dir, "test", 4, 16, 16, std::nullopt, 101);
  for (const Case& c : {Case{"residual", test::residual_cnn, 10}, Case{"branch", test::branch_cnn, 5}}) {
    SCOPED_TRACE(c.model);
    auto ir = test::graph_of(c.make(true));
    Map meta = test::cnn_meta(calib, c.outputs);
    const QuantParam p = test::int8_param(meta, "channel");
    Quantizer q(ir.get(), p);
    ::testing::internal::CaptureStderr();
    // The calibration's ranges, before its own optimiser run.
    q._init_op_qattr();
    q._get_layer_range();
    q._get_const_range();
    QuantTab tab = q.quant_tab();

    int sweeps = 0;
    const std::vector<RulerEntry> ruler = test::counting_ruler(sweeps);
    QuantOptimizer(*ir, ruler).run(tab, false);
    EXPECT_GE(sweeps, 2);  // some range was changed
    EXPECT_LT(sweeps, 4);
    const QuantTab settled = tab;
    sweeps = 0;
    QuantOptimizer(*ir, ruler).run(tab, false);
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(tab, settled);

    // The rest of the quantisation on the settled table, then the simulated int8 check.
    q.quant_tab() = tab;
    q._optimize_param();
    compute_param(*ir, q.quant_tab(), p);
    const double cos = test::simulated_cosine(*ir, meta, q.quant_tab(), other);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(cos, 0.99);
    EXPECT_LT(cos, 1.0 - 1e-12);  // the run was quantised
  }
}

}  // namespace
}  // namespace vexa
