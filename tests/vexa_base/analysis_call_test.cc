// The engine's accuracy analysis: the refusals of the call and its messages, and the
// report files of a three-layer quantised build on the simulator alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "../common/analysis_fixture.h"
#include "../common/engine_fixture.h"
#include "../common/runtime_host.h"
#include "support/npy.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// The log lines from line `from` on.
std::string joined(const LogRecorder& log, size_t from = 0) {
  // Every line ends in a newline, so a search text ending in one can pin the end of a message. A
  // `from` at or past the last line gives an empty string.
  std::string out;
  const std::vector<std::string> lines = log.lines();
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

Array input(uint32_t seed) { return three_layer_input(seed); }

// Holds the fake host, a temporary directory and the log for one test. quantised_build() takes an
// engine to the state the analysis needs, analyse() makes the call, and report() reads what it
// wrote under out_dir(). Nothing here creates that directory, so a test can tell whether the call
// did.
class AnalysisCall : public ::testing::Test {
 protected:
  // The build's own adb stand-in at the fake package root, so that pulls reach the board.
  void SetUp() override {
    // A file may already be at that path, and without overwrite_existing the copy would throw.
    std::filesystem::copy_file(VEXA_BINARY_DIR "/3rdparty/platform-tools/adb/" HOST_TOOL_FOLDER "/adb", host.adb(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Configured for the virtual board's chip, built in float, then quantised with the
  // fixture's calibration; the device model generated from that table.
  void quantised_build(VEXABase& e) {
    // The steps depend on each other: the graph exists once the model is loaded, and the quantizer
    // and calibration both read it. A failed ASSERT_ returns from this helper only, not from the
    // test that called it.
    ASSERT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", three_layer_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
    std::vector<FeatureMap> feeds;
    // Seeds 0 to 3 calibrate; the report tests analyse seed 9, an input the calibration has not
    // seen. The key is the name of the model's input.
    for (uint32_t s = 0; s < 4; ++s) {
      FeatureMap f;
      f.insert_or_assign("x", input(s));
      feeds.push_back(std::move(f));
    }
    // The quantizer gets a raw pointer to the engine's graph, so the engine keeps ownership and
    // the graph has to outlive its use here.
    e.quantizer = std::make_unique<Quantizer>(e.ir.get(), QuantParam{.dtype_w = QDtype::int8,
                                                                     .dtype_a = QDtype::int8,
                                                                     .qtype = QType::asym,
                                                                     .qmethod = QuantMethod::channel,
                                                                     .qalgorithm = QuantAlgorithm::normal,
                                                                     .qnbins = 1024});
    e.quantizer->set_quant_tab(calibrate(*e.ir, e.inputs_meta, feeds));
    // Passes only if a result is present and is 0; an empty optional fails.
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
  LogRecorder log;
};

TEST_F(AnalysisCall, RefusalsAndTheirMessages) {
  VEXABase fresh("", false);
  // The inputs and directory are valid, so the missing model is the one reason to refuse.
  EXPECT_EQ(analyse(fresh, List{Value(input(0))}, out_dir()), -1);
  EXPECT_THAT(joined(log), HasSubstr("E accuracy_analysis: Please load & build model first!"));

  VEXABase e("", false);
  quantised_build(e);
  struct Case {
    Value inputs;
    std::optional<std::string> out, target;
    const char* message;
  };
  const Value x(input(0));
  // A tuple is refused even though it holds a valid input: the inputs must be a list. An empty
  // output directory counts as none, but an empty target does not: it is looked up and refused,
  // while nullopt selects the simulator alone. Target names are lowercased before they are
  // checked, as the qz9999 message shows.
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
    // The log grows over the whole test, and two pairs of cases share a message. Searching only
    // the lines added by this call keeps an earlier refusal from satisfying the check.
    const size_t from = log.lines().size();
    EXPECT_EQ(analyse(e, c.inputs, c.out, c.target), -1);
    EXPECT_THAT(joined(log, from), HasSubstr(std::string("E accuracy_analysis: ") + c.message + "\n"));
  }
  EXPECT_TRUE(e.vexa_model);  // read before the unknown target was refused
  // None of the refusals above may leave an output directory behind.
  EXPECT_FALSE(std::filesystem::exists(out_dir()));

  // The first NPU generation: a raised error naming the target as written.
  EXPECT_THAT(error_of([&] { analyse(e, List{x}, out_dir(), "Qz0100"); }),
              HasSubstr("The Qz0100 does not support accuracy_analysis with NPU by toolkit!"));

  // A quantisation-aware graph needs a target, unless the whole model is tested.
  e.ir->qat = true;
  // The flag is set by hand on an ordinary build and stays set, so these checks come last.
  const size_t from = log.lines().size();
  EXPECT_EQ(analyse(e, List{x}, out_dir()), -1);
  EXPECT_THAT(joined(log, from), HasSubstr("E accuracy_analysis: The QAT model need set 'target'!\n"));
  {
    ScopedEnv full("FULL_MODEL_TEST", "1");
    // The same call as the refused one; only the environment variable differs.
    EXPECT_EQ(analyse(e, List{x}, out_dir()), 0);
  }
}

TEST_F(AnalysisCall, HostReportFilesOfTheQuantisedBuild) {
  VEXABase e("", false);
  quantised_build(e);
  ::testing::internal::CaptureStdout();
  // Without a target no board is used, so the report has the simulator's columns only.
  ASSERT_EQ(analyse(e, List{Value(input(9))}, out_dir()), 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(report("error_analysis.txt"), kThreeLayerHostReport);
  EXPECT_EQ(report("map_name_to_file.txt"), kThreeLayerNameMap);
  // The table is printed as well as written to the file. The leading newline pins the row to the
  // start of a line.
  EXPECT_THAT(printed, HasSubstr("\n[Conv] y      0.99999 | 0.0186"));
}

// With the virtual board: the board and the simulator agree bit for bit, so every
// board-against-simulator measure is cos 1 and distance 0.
TEST_F(AnalysisCall, BoardReportFilesOfTheQuantisedBuild) {
  // Tested before the build, which would be wasted work on a host that cannot reach the board.
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  VEXABase e("", false);
  quantised_build(e);
  const Array x = input(9);
  ::testing::internal::CaptureStdout();
  // Upper case on purpose: the build was configured as qz0400, and the target has to match it
  // regardless of case.
  ASSERT_EQ(analyse(e, List{Value(x)}, out_dir(), "QZ0400"), 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Compared as a whole, so column widths and trailing spaces count. Board and simulator share
  // their errors against golden (0.0142 for c1 in both), which leaves 1.00000 and 0.0 under
  // single_sim. For r1 the single error of 0.0056 is below the entire 0.0106, as it leaves out
  // what c1 passed on.
  EXPECT_EQ(
      report("error_analysis.txt"),
      R"(# simulator_error: calculate the output error of each layer of the simulator (compared to the 'golden' value).
#              entire: output error of each layer between 'golden' and 'simulator', these errors will accumulate layer by layer.
#              single: single-layer output error between 'golden' and 'simulator', can better reflect the single-layer accuracy of the simulator.
# runtime_error: calculate the output error of each layer of the runtime.
#              entire: output error of each layer between 'golden' and 'runtime', these errors will accumulate layer by layer.
#              single_sim: single-layer output error between 'simulator' and 'runtime', can better reflect the single-layer accuracy of runtime.

layer_name             simulator_error                             runtime_error                      
                   entire              single                  entire           single_sim            
                cos      euc        cos      euc            cos      euc        cos      euc          
----------------------------------------------------------------------------------------------
[Input] x     0.99999 | 0.0127    0.99999 | 0.0127        0.99999 | 0.0127    1.00000 | 0.0           
[Conv] c1     0.99999 | 0.0142    0.99999 | 0.0142        0.99999 | 0.0142    1.00000 | 0.0           
[Relu] r1     0.99999 | 0.0106    1.00000 | 0.0056        0.99999 | 0.0106    1.00000 | 0.0           
[Conv] y      0.99999 | 0.0186    0.99999 | 0.0128        0.99999 | 0.0186    1.00000 | 0.0           
)");
  EXPECT_EQ(report("map_name_to_file.txt"), kThreeLayerNameMap);
  EXPECT_THAT(printed, HasSubstr("runtime_error"));

  // Each board tensor equals the simulator's snapshot of it bit for bit.
  const std::vector<std::pair<const char*, const char*>> dumps = {{"0_InputOperator_x_shape_1_2_4_4_float.npy", "x"},
                                                                  {"1_Conv_c1_shape_1_3_4_4_float.npy", "c1"},
                                                                  {"2_Relu_r1_shape_1_3_4_4_float.npy", "r1"},
                                                                  {"3_Conv_y_shape_1_2_4_4_float.npy", "y"}};
  // The board's dumps are named by index, operator, tensor, shape and type, the simulator's by
  // tensor alone: 1_Conv_c1_shape_1_3_4_4_float.npy pairs with c1.npy.
  for (const auto& [dump, stem] : dumps) {
    const Array board = load_npy(out_dir() + "/runtime/npy/" + dump);
    const Array sim = load_npy(out_dir() + "/simulator/npy/" + std::string(stem) + ".npy");
    // Must stop the test on a mismatch, since memcmp reads sim.nbytes() bytes from both buffers.
    ASSERT_EQ(board.nbytes(), sim.nbytes()) << stem;
    EXPECT_EQ(std::memcmp(board.raw(), sim.raw(), sim.nbytes()), 0) << stem;
  }
  // The record itself: the simulator's analysis over the same dumps.
  ::testing::internal::CaptureStdout();
  // Works in the same output directory, so it has to come after the analysis that filled it, and
  // with the same input x.
  Simulator sim(e, {.init_ori_sess = true, .out_dir = out_dir(), .log = false});
  const ErrDict err = sim.accuracy_analysis(InputList{x}, "qz0400");
  ::testing::internal::GetCapturedStdout();
  // One record each for x, c1, r1 and y. Without this check an empty result would skip the loop
  // and pass.
  ASSERT_EQ(err.size(), 4u);
  for (const auto& [name, rec] : err) {
    const Map& rt = rec.at("runtime").as_map();
    // entire_sim is not a column of the text report, whose runtime entire is measured against
    // golden, so it is checked here.
    for (const char* pair : {"entire_sim", "single_sim"}) {
      // The cosine is rounded to five places because its division and square roots may miss 1
      // slightly; the distance between identical tensors is exactly 0.
      EXPECT_EQ(fmt::format("{:.5f}", rt.at(pair).as_map().at("cos").as_number()), "1.00000") << name << " " << pair;
      EXPECT_EQ(rt.at(pair).as_map().at("euc").as_number(), 0.0) << name << " " << pair;
    }
  }
}

}  // namespace
}  // namespace vexa
