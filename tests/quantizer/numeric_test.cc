// Calibrated small CNNs simulated layer by layer with fake quantisation against their
// float outputs on images the calibration never saw.
#include <cmath>

#include "kit.h"
#include "platform/session/ir/ir_session.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_utils/dataset.h"
#include "vexa/vexa_utils/inputs.h"

namespace vexa {
namespace {

using namespace qztest;

// Weights scaled by the fan-in, so that activations keep their magnitude through the layers.
Array he(Shape shape, uint32_t seed) {
  int64_t fan_in = 1;
  for (size_t d = 1; d < shape.size(); ++d) fan_in *= shape[d];
  const auto a = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fan_in)));
  return uniform(std::move(shape), seed, -a, a);
}

std::vector<int64_t> v(std::initializer_list<int64_t> l) { return l; }

// Conv, MaxPool, depthwise Conv, a residual Add, global pooling and Gemm.
onnx::ModelProto residual_cnn() {
  return ModelBuilder(13)
      .input("x", v({1, 3, 16, 16}))
      .init("w1", he({8, 3, 3, 3}, 1))
      .init("b1", uniform({8}, 2, -0.1f, 0.1f))
      .init("w2", he({8, 1, 3, 3}, 3))
      .init("b2", uniform({8}, 4, -0.1f, 0.1f))
      .init("w3", he({8, 8, 1, 1}, 5))
      .init("b3", uniform({8}, 6, -0.1f, 0.1f))
      .init("wg", he({10, 8}, 7))
      .init("bg", uniform({10}, 8, -0.1f, 0.1f))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", v({1, 1, 1, 1}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("MaxPool", {"r1"}, {"p1"}, "pool", {attr("kernel_shape", v({2, 2})), attr("strides", v({2, 2}))})
      .node("Conv", {"p1", "w2", "b2"}, {"c2"}, "dw", {attr("pads", v({1, 1, 1, 1})), attr("group", int64_t{8})})
      .node("Relu", {"c2"}, {"r2"}, "relu2")
      .node("Conv", {"r2", "w3", "b3"}, {"c3"}, "pw")
      .node("Add", {"c3", "p1"}, {"a"}, "add")
      .node("Relu", {"a"}, {"r3"}, "relu3")
      .node("GlobalAveragePool", {"r3"}, {"g"}, "gap")
      .node("Flatten", {"g"}, {"f"}, "flatten")
      .node("Gemm", {"f", "wg", "bg"}, {"out"}, "fc", {attr("transB", int64_t{1})})
      .output("out", v({1, 10}))
      .build();
}

// A strided stem, two branches joined by Concat, a 1x1 Conv, global pooling and Gemm.
onnx::ModelProto branch_cnn() {
  return ModelBuilder(13)
      .input("x", v({1, 3, 16, 16}))
      .init("w1", he({8, 3, 3, 3}, 11))
      .init("b1", uniform({8}, 12, -0.1f, 0.1f))
      .init("wa", he({6, 8, 1, 1}, 13))
      .init("wb", he({6, 8, 3, 3}, 14))
      .init("bb", uniform({6}, 15, -0.1f, 0.1f))
      .init("wc", he({8, 12, 1, 1}, 16))
      .init("wg", he({5, 8}, 17))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "stem", {attr("pads", v({1, 1, 1, 1})), attr("strides", v({2, 2}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "wa"}, {"ca"}, "branch_a")
      .node("Relu", {"ca"}, {"ra"}, "relu_a")
      .node("Conv", {"r1", "wb", "bb"}, {"cb"}, "branch_b", {attr("pads", v({1, 1, 1, 1}))})
      .node("Relu", {"cb"}, {"rb"}, "relu_b")
      .node("Concat", {"ra", "rb"}, {"cat"}, "concat", {attr("axis", int64_t{1})})
      .node("Conv", {"cat", "wc"}, {"cc"}, "mix")
      .node("GlobalAveragePool", {"cc"}, {"g"}, "gap")
      .node("Flatten", {"g"}, {"f"}, "flatten")
      .node("Gemm", {"f", "wg"}, {"out"}, "fc", {attr("transB", int64_t{1})})
      .output("out", v({1, 5}))
      .build();
}

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

TEST(Numeric, SimulatedOutputsFollowTheFloatOnesOnOtherImages) {
  struct Case {
    const char* model;
    onnx::ModelProto (*make)();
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
    auto ir = graph_of(c.make());
    const Map out_rec{
        {"is_output", true}, {"idx", 0}, {"shape", List{1, c.outputs}}, {"dtype", "float32"}, {"layout", "nchw"}};
    Map meta = inputs_meta(calib, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}, {"out", out_rec}});
    QuantParam p = int8_param(meta, "channel");
    p.dtype_w = p.dtype_a = c.dtype;
    Quantizer q(ir.get(), p);
    ::testing::internal::CaptureStderr();
    q.run(meta);
    Simulator sim(*ir, meta, q.quant_tab, {.log = false});
    const Session ref(*ir);
    std::vector<double> simulated, expected;
    for (const DatasetSample& s : get_input_paths(other)) {
      const std::vector<Array> got = sim.inference(InputList{s[0]}, {"nchw"}, {0});
      for (double x : got.at(0).to_vector<double>()) simulated.push_back(x);
      SessionFeed feed;
      feed.insert_or_assign("x",
                            preprocess_input(get_input_img(Value(s[0]), "nchw", {1, 3, 16, 16}, "nchw", false), "nchw",
                                             std::vector<double>(3, 127.5), std::vector<double>(3, 64.0), "float32"));
      for (double x : ref.run(feed).at(0).to_vector<double>()) expected.push_back(x);
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(cosine(simulated, expected), c.min_cosine);
    EXPECT_LT(cosine(simulated, expected), 1.0 - 1e-12);  // the run was quantised
  }
}

}  // namespace
}  // namespace vexa
