// A quantisation-aware-trained model through the build: the table the quantiser reads holds
// the model's own scales and zero points, and the simulated outputs follow the fake-quantised
// model's.
#include <cmath>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/simulator.h"

namespace vexa {
namespace {

using namespace test;

// x -> Q/DQ (uint8) -> Conv(w through a per-channel int8 Q/DQ, b) -> Relu -> Q/DQ (uint8) -> y
onnx::ModelProto qat_conv_relu() {
  Array w = random_array({4, 3, 3, 3}, 5, -0.5f, 0.5f);
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("sx", Array::scalar(0.01f))
      .init("zx", Array::scalar(uint8_t{128}))
      .init("w", w)
      .init("sw", floats({0.004f, 0.003f, 0.005f, 0.002f}))
      .init("zw", Array::from_vector(std::vector<int8_t>{0, 0, 0, 0}))
      .init("b", floats({0.1f, -0.1f, 0.05f, 0.0f}))
      .init("sy", Array::scalar(0.02f))
      .init("zy", Array::scalar(uint8_t{0}))
      .node("QuantizeLinear", {"x", "sx", "zx"}, {"xq"}, "qx")
      .node("DequantizeLinear", {"xq", "sx", "zx"}, {"xd"}, "dqx")
      .node("QuantizeLinear", {"w", "sw", "zw"}, {"wq"}, "qw", {attr("axis", int64_t{0})})
      .node("DequantizeLinear", {"wq", "sw", "zw"}, {"wd"}, "dqw", {attr("axis", int64_t{0})})
      .node("Conv", {"xd", "wd", "b"}, {"c"}, "conv", {attr("pads", {1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("QuantizeLinear", {"r", "sy", "zy"}, {"rq"}, "qr")
      .node("DequantizeLinear", {"rq", "sy", "zy"}, {"y"}, "dqr")
      .output("y", std::vector<int64_t>{1, 4, 8, 8})
      .build();
}

double cosine(const Array& a, const Array& b) {
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    xy += x[i] * y[i];
    xx += x[i] * x[i];
    yy += y[i] * y[i];
  }
  return xy / std::sqrt(xx * yy);
}

TEST(QatBuild, TheTableHoldsTheModelsParametersAndTheSimulatorFollowsIt) {
  TempDir dir;
  LogRecorder log;
  const onnx::ModelProto model = qat_conv_relu();
  IRGraph ref(model, IRGraphOptions{});
  const SessionFeed feed = seeded_feed(ref, 11);
  const std::vector<Array> want = Session(ref).run(feed);

  VEXABase e("", false);
  ASSERT_EQ(e.config(make_args()), 0);
  ASSERT_EQ(e.load_onnx(save_model(dir, "qat.onnx", model)), 0);
  ASSERT_TRUE(e.ir->qat);
  // A quantisation-aware model builds with do_quantization false: it brings its own table.
  ASSERT_EQ(e.build(false).code, 0);
  for (const onnx::NodeProto& n : e.ir->node()) {
    EXPECT_NE(n.op_type(), "QuantizeLinear");
    EXPECT_NE(n.op_type(), "DequantizeLinear");
  }
  const QuantTab& tab = e.quantizer->quant_tab();
  const auto has_params = [&](const std::string& scale_of, std::vector<double> scale, std::vector<int64_t> zp) {
    for (const auto& [name, rec] : tab) {
      const Value* s = find_key(rec, qkey::scale);
      if (!s || !s->is_list() || get_reals(rec, qkey::scale, name) != scale) continue;
      if (get_ints(rec, qkey::zero_point, name) == zp) return true;
    }
    ADD_FAILURE() << scale_of << ": no record with these parameters";
    return false;
  };
  // uint8 zero points less 128; the weights keep their per-channel scales.
  has_params("x", {double(0.01f)}, {0});
  has_params("y", {double(0.02f)}, {-128});
  has_params("w", {double(0.004f), double(0.003f), double(0.005f), double(0.002f)}, {0, 0, 0, 0});
  // The float bias, which no fake-quantisation node reaches, takes the range of its values
  // per channel, and the int32 scale of data scale x weight scale.
  ASSERT_TRUE(tab.contains("b"));
  const QuantRecord& b = tab.at("b");
  EXPECT_EQ(get_text(b, qkey::dtype), "int32");
  EXPECT_EQ(get_reals(b, qkey::ori_min), (std::vector<double>{double(0.1f), double(-0.1f), double(0.05f), 0.0}));
  const std::vector<double> b_scale = get_reals(b, qkey::scale);
  const std::vector<float> sw = {0.004f, 0.003f, 0.005f, 0.002f};
  ASSERT_EQ(b_scale.size(), 4u);
  for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(b_scale[c], double(sw[c]) * double(0.01f), 1e-12) << c;

  InputMap inputs;
  inputs.insert_or_assign("x", feed.at("x"));
  Simulator sim(e, {.log = false, .infer_once = true});
  const std::vector<Array> got = sim.inference(inputs, {"nchw"}, {0});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(cosine(got[0], want[0]), 0.999);
}

// In check mode the imported graph, annotated with its table, goes beside the other check models.
TEST(QatBuild, CheckModeWritesTheImportedGraphBesideTheOtherCheckModels) {
  const InEmptyWorkingFolder cwd;
  TempDir dir;
  LogRecorder log;
  VEXABase e("", "debug");
  ASSERT_EQ(e.config(make_args()), 0);
  e.check_dir = dir.path();
  ASSERT_EQ(e.load_onnx(save_model(dir, "qat.onnx", qat_conv_relu())), 0);
  ASSERT_EQ(e.build(false).code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("check2.5_elimate_quant.onnx")));
}

}  // namespace
}  // namespace vexa
