// The layer run hands custom kernels the table's records: uxNorm's intermediates on "t3"
// are not fake-quantised with theirs, which are calibration's ranges for the compiler.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "../common/quant_record.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {
namespace {

using namespace test;

TEST(LayerRun, LeavesUxNormIntermediatesAloneWhateverTheirRecords) {
  install_op_extension_hooks();
  IRGraphOptions o;
  o.settings.npu_target = NpuTarget::t3;
  const onnx::ModelProto m =
      ModelBuilder()
          .input("x", std::vector<int64_t>{2, 4})
          .node("uxNorm", {"x"}, {"y"}, "norm",
                {attr("mode", "layer"), attr("axes", std::vector<int64_t>{1}), attr("eps", 1e-5),
                 attr("q_xu", "norm_q_xu"), attr("q_recip", "norm_q_recip"), attr("q_y", "norm_q_y")})
          .output("y")
          .build();
  IRGraph ir(m, o);
  const Session sess(ir);
  const Array x = Array::from_vector(std::vector<float>{0.3f, 1.7f, -2.2f, 0.9f, 4.1f, -0.6f, 2.5f, 1.2f}, {2, 4});
  QuantTab tab;
  // Steps that would move every value: the run is the run without the table, bit for bit.
  const std::pair<const char*, double> scales[] = {{"norm_q_xu", 0.25}, {"norm_q_recip", 0.05}, {"norm_q_y", 0.125}};
  for (const auto& [name, scale] : scales)
    tab.insert_or_assign(name, quant_record(name, {.scale = Doubles{scale}, .zero_point = Ints{0}}));

  const auto run = [&](bool fake) {
    FeatureMap fm;
    fm.insert_or_assign("x", x);
    infer_by_sess(ir, sess, fm, tab, fake);
    return fm.at("y").to_vector<float>();
  };
  const Array xu = subtract(x, reduce_mean(x, {1}, true));
  const Array var = add(reduce_mean(multiply(xu, xu), {1}, true), Array::scalar(1e-5f));
  const std::vector<float> want = multiply(xu, divide(Array::scalar(1.0f), sqrt(var))).to_vector<float>();
  const std::vector<float> got = run(true);
  EXPECT_EQ(got, run(false));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
}

}  // namespace
}  // namespace vexa
