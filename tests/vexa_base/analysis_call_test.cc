// The engine's accuracy analysis: the refusals of the call and its messages, and the
// report files of a three-layer quantised build on the simulator alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../simulator/quant_fixture.h"
#include "../common/runtime_host.h"
#include "engine_fixture.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// The log lines from line `from` on.
std::string joined(const LogCapture& log, size_t from = 0) {
  std::string out;
  const std::vector<std::string> lines = log.lines();
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// x [1, 2, 4, 4] -> Conv 1x1 (3) c1 -> Relu r1 -> Conv 1x1 (2) y.
onnx::ModelProto three_layer_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("w1", random_array({3, 2, 1, 1}, 11, -1, 1))
      .init("b1", random_array({3}, 12, -0.2f, 0.2f))
      .init("w2", random_array({2, 3, 1, 1}, 13, -1, 1))
      .init("b2", random_array({2}, 14, -0.2f, 0.2f))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1")
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "w2", "b2"}, {"y"}, "conv2")
      .output("y", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

Array input(uint32_t seed) { return random_array({1, 2, 4, 4}, 40 + seed, -1, 1); }

class AnalysisCall : public ::testing::Test {
 protected:
  // Configured for the virtual board's chip, built in float, then quantised with the
  // fixture's calibration; the device model generated from that table.
  void quantised_build(VEXABase& e) {
    ASSERT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", three_layer_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
    std::vector<FeatureMap> feeds;
    for (uint32_t s = 0; s < 4; ++s) {
      FeatureMap f;
      f.insert_or_assign("x", input(s));
      feeds.push_back(std::move(f));
    }
    e.quantizer = std::make_unique<Quantizer>(e.ir.get(), QuantParam{.dtype_w = "int8",
                                                                     .dtype_a = "int8",
                                                                     .qtype = "asym",
                                                                     .qmethod = "channel",
                                                                     .qalgorithm = "normal",
                                                                     .qnbins = 1024});
    e.quantizer->quant_tab = calibrate(*e.ir, e.inputs_meta, feeds);
    ASSERT_EQ(e._generate_vexa(), std::optional<int64_t>(0));
  }
  int analyse(VEXABase& e, const Value& inputs, std::optional<std::string> out,
              std::optional<std::string> target = std::nullopt) {
    return e.accuracy_analysis(inputs, out, std::move(target), std::nullopt);
  }
  std::string out_dir() const { return dir.file("out"); }
  std::string report(const char* name) const { return read_file(out_dir() + "/" + name); }

  RuntimeHost host;
  TempDir dir;
  LogCapture log;
};

TEST_F(AnalysisCall, RefusalsAndTheirMessages) {
  VEXABase fresh("", false);
  EXPECT_EQ(analyse(fresh, List{Value(input(0))}, out_dir()), -1);
  EXPECT_THAT(joined(log), HasSubstr("E accuracy_analysis_impl: Please load & build model first!"));

  VEXABase e("", false);
  quantised_build(e);
  struct Case {
    Value inputs;
    std::optional<std::string> out, target;
    const char* message;
  };
  const Value x(input(0));
  for (const Case& c : {
           Case{Value(Tuple({x})), out_dir(), std::nullopt,
                "Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']"},
           Case{Value(List{}), out_dir(), std::nullopt,
                "Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']"},
           Case{Value(List{x}), std::nullopt, "qz0400", "Please set output_dir!"},
           Case{Value(List{x}), "", "qz0400", "Please set output_dir!"},
           Case{Value(List{x}), out_dir(), "QZ9999", "Not support target = qz9999!"},
           Case{Value(List{x}), out_dir(), "", "Not support target = !"},
       }) {
    SCOPED_TRACE(c.message);
    const size_t from = log.lines().size();
    EXPECT_EQ(analyse(e, c.inputs, c.out, c.target), -1);
    EXPECT_THAT(joined(log, from), HasSubstr(std::string("E accuracy_analysis_impl: ") + c.message + "\n"));
  }
  EXPECT_TRUE(e.vexa_model);  // read before the unknown target was refused
  EXPECT_FALSE(std::filesystem::exists(out_dir()));

  // The first NPU generation: a raised error naming the target as written.
  EXPECT_THAT(error_of([&] { analyse(e, List{x}, out_dir(), "Qz0100"); }),
              HasSubstr("The Qz0100 does not support accuracy_analysis with NPU by toolkit!"));

  // A quantisation-aware graph needs a target, unless the whole model is tested.
  e.ir->qat = true;
  const size_t from = log.lines().size();
  EXPECT_EQ(analyse(e, List{x}, out_dir()), -1);
  EXPECT_THAT(joined(log, from), HasSubstr("E accuracy_analysis_impl: The QAT model need set 'target'!\n"));
  {
    ScopedEnv full("FULL_MODEL_TEST", "1");
    EXPECT_EQ(analyse(e, List{x}, out_dir()), 0);
  }
}

TEST_F(AnalysisCall, HostReportFilesOfTheQuantisedBuild) {
  VEXABase e("", false);
  quantised_build(e);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(analyse(e, List{Value(input(9))}, out_dir()), 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The simulator's report of the net (its golden is the simulator's own test), the
  // coloured table on standard output.
  EXPECT_THAT(report("error_analysis.txt"), HasSubstr("[Relu] r1     0.99999 | 0.0106    1.00000 | 0.0056        \n"));
  EXPECT_THAT(report("map_name_to_file.txt"), HasSubstr("r1            r1.txt        \n"));
  EXPECT_THAT(printed, HasSubstr("\n[Conv] y      0.99999 | 0.0186"));
}

}  // namespace
}  // namespace vexa
