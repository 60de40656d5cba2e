// The simulator's per-layer accuracy analysis on a three-layer quantised net: the report
// files, the activation range test that merges a producer's row, the graph's constants
// after an analysis and after a failure part way, a QAT graph, and the refusal without
// float sessions.
#include "vexa/simulator/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../common/analysis_fixture.h"
#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "support/files.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/simulator/simulator.h"

namespace vexa {
namespace {

using test::random_array;
using test_common::error_of;
using ::testing::HasSubstr;

Value dims(const Shape& s) { return Value(int_list(std::vector<int64_t>(s.begin(), s.end()))); }

// The three-layer net over a graph whose weights sit in the store, calibrated on inputs 0 to 3.
struct ThreeLayerNet {
  std::unique_ptr<IRGraph> ir;
  Map meta;
  QuantTab tab;

  // The graph, the attrs in meta and the calibration table depend on each other in that order,
  // since calibrate reads the first two. Tests may change ir or tab afterwards, but before they
  // call sim(), which passes the members as they are at that moment.
  explicit ThreeLayerNet(const std::string& act = "Relu") {
    IRGraphOptions o;
    o.initializer_dat = std::make_shared<WeightStore>();
    ir = std::make_unique<IRGraph>(test::three_layer_model(act), o);
    // Each of x and y has idx 0, so inputs and outputs are numbered separately. mean and std hold
    // two entries, one for each of the two channels of the 1x2x4x4 nchw shape; 0 and 1 make the
    // usual (v - mean) / std leave values unchanged.
    Map x{{"idx", 0},         {"is_output", false},        {"shape", dims({1, 2, 4, 4})}, {"dtype", "float32"},
          {"layout", "nchw"}, {"mean", real_list({0, 0})}, {"std", real_list({1, 1})},    {"rgb2bgr", false}};
    Map y{{"idx", 0}, {"is_output", true}, {"shape", dims({1, 2, 4, 4})}, {"dtype", "float32"}, {"layout", "nchw"}};
    meta.insert_or_assign("attrs", Value(Map{{"x", x}, {"y", y}}));
    std::vector<FeatureMap> feeds;
    for (uint32_t s = 0; s < 4; ++s) {
      FeatureMap f;
      f.insert_or_assign("x", input(s));
      feeds.push_back(std::move(f));
    }
    tab = test::calibrate(*ir, meta, feeds);
  }
  static Array input(uint32_t seed) { return test::three_layer_input(seed); }
  // Float sessions are switched on here because the analysis of a non-QAT graph refuses to run
  // without them, as the QAT test below shows.
  Simulator sim(const std::string& dir) {
    return Simulator(*ir, meta, tab, {.init_ori_sess = true, .out_dir = dir, .log = false});
  }
};

// Every constant of the graph as bytes, by name.
std::map<std::string, std::string> constants(const IRGraph& ir) {
  std::map<std::string, std::string> out;
  // The bytes are copied into strings, so a map taken earlier keeps its contents when the graph's
  // constants change later. Comparing bytes is stricter than comparing floats: 0.0 and -0.0
  // differ, while a NaN equals itself. Shape and dtype are not part of the comparison.
  for (const std::string& name : ir.consts) {
    const Array a = *ir.get_const(name, {.ref = false});
    out[name] = std::string(static_cast<const char*>(a.raw()), a.nbytes());
  }
  return out;
}

// gtest builds a new fixture for each test, so no test sees the report files of another. report()
// reads below out_dir() and therefore suits runs that were given that folder, not those that write
// to the default one.
class Analysis : public ::testing::Test {
 protected:
  std::string out_dir() const { return dir.file("out"); }
  std::string report(const char* name) const { return read_file(out_dir() + "/" + name); }
  TempDir dir;
  test::LogRecorder log;
};

TEST_F(Analysis, HostReportFilesOfTheThreeLayerNet) {
  ThreeLayerNet net;
  const ErrDict err = net.sim(out_dir()).accuracy_analysis(InputList{ThreeLayerNet::input(9)});
  EXPECT_EQ(report("error_analysis.txt"), test::kThreeLayerHostReport);
  EXPECT_EQ(report("map_name_to_file.txt"), test::kThreeLayerNameMap);
  for (const char* f : {"golden/x.txt", "golden/npy/c1.npy", "simulator/r1.txt", "simulator/npy/y.npy"})
    EXPECT_TRUE(std::filesystem::is_regular_file(out_dir() + "/" + f)) << f;
  // One record for the graph input x and one for the output of each layer: c1, r1 and y.
  ASSERT_EQ(err.size(), 4u);
  EXPECT_EQ(err.at("x").at("op_type").as_text(), "Input");
  // No board dumps were given to this run, so there is nothing to compare under "runtime".
  EXPECT_FALSE(err.at("y").contains("runtime"));
}

TEST_F(Analysis, ConstantsBitIdenticalAfterAnAnalysisAndAfterAFailurePartWay) {
  ThreeLayerNet net;
  // Taken once, before the loop, so a constant left altered by one pass would also show in the
  // passes after it.
  const auto before = constants(*net.ir);
  // A failure while a layer's constants are fake-quantised, at the first and the last layer.
  for (const size_t fail_at : {size_t{99}, size_t{0}, size_t{2}}) {
    SCOPED_TRACE(fail_at);
    // The first pass completes and writes a report; left in place, it would make the check for no
    // report fail in the two failing passes.
    std::filesystem::remove_all(out_dir());
    AnalysisHooks hooks;
    std::vector<size_t> seen;
    // The index is recorded before the failure is raised. Layer 1 is the activation, so the check
    // for changed constants skips it. With fail_at 99 no layer matches, and the pass runs to its
    // end.
    hooks.on_layer = [&](size_t i) {
      seen.push_back(i);
      if (i != 1) {
        EXPECT_NE(constants(*net.ir), before);  // the convolutions' weights are fake-quantised now
      }
      if (i == fail_at) fail("injected failure at layer {}", i);
    };
    Simulator sim = net.sim(out_dir());
    const std::string err =
        error_of([&] { sim.accuracy_analysis(InputList{ThreeLayerNet::input(1)}, {}, {}, &hooks); });
    // error_of has already caught the exception here, so this one check covers both the normal
    // return and the unwinding from layer 0 or layer 2.
    EXPECT_EQ(constants(*net.ir), before);
    if (fail_at == 99) {
      EXPECT_EQ(err, "<no error>");
      EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
      EXPECT_TRUE(std::filesystem::exists(out_dir() + "/error_analysis.txt"));
    } else {
      EXPECT_THAT(err, HasSubstr("injected failure"));
      EXPECT_FALSE(std::filesystem::exists(out_dir() + "/error_analysis.txt"));  // no report
    }
  }
}

TEST_F(Analysis, EachTensorSnapshotOnceAndMapsFreedAfterTheLastConsumer) {
  ThreeLayerNet net;
  AnalysisHooks hooks;
  std::vector<std::string> snapped, drawn;
  // The hook stands in for the writing of snapshot files: it notes the tensor and appends a file
  // name to the list it is handed. Both maps must still hold the tensor at this point, although
  // maps are freed as the run advances.
  hooks.snapshot_tensor = [&](const std::string& d, const std::string& name, const FeatureMap& f,
                              const FeatureMap& fake, std::vector<std::string>& order) {
    EXPECT_EQ(d, out_dir());
    EXPECT_TRUE(f.contains(name) && fake.contains(name));
    snapped.push_back(name);
    order.push_back(name + ".txt");
  };
  // Records the last component of the folder and the names still held in the map, for example
  // "golden_feature_distribute: c1 ". The keys thus show which tensors have been released by the
  // time of drawing.
  hooks.save_data_distribution = [&](const std::string& folder, const FeatureMap& data, const DistributeSelection&) {
    std::string keys;
    for (const auto& [k, v] : data) keys += k + " ";
    drawn.push_back(std::filesystem::path(folder).filename().string() + ": " + keys);
  };
  // DUMP_Q also has the fake quantisation write its dumps into the working folder.
  struct DumpQ {
    // The member initialiser runs before the constructor body, so it holds the old working folder.
    // As a local, the object is destroyed before the fixture's dir, which means the process has
    // left the temporary folder when that is removed.
    std::filesystem::path cwd = std::filesystem::current_path();
    explicit DumpQ(const std::string& to) {
      std::filesystem::current_path(to);
      ::setenv("DUMP_Q", "1", 1);
    }
    ~DumpQ() {
      ::unsetenv("DUMP_Q");
      std::filesystem::current_path(cwd);
    }
  } dump_q(dir.path());
  Simulator sim = net.sim(out_dir());
  sim.accuracy_analysis(InputList{ThreeLayerNet::input(2)}, {}, {}, &hooks);
  // c1 is the output of the first layer and the input of the second, yet it appears once; the same
  // goes for r1.
  EXPECT_EQ(snapped, (std::vector<std::string>{"x", "c1", "r1", "y"}));
  // Three layers, each drawn twice: golden first, then simulator.
  ASSERT_EQ(drawn.size(), 6u);
  EXPECT_EQ(drawn[0], "golden_feature_distribute: c1 ");  // x went with its last consumer
  EXPECT_EQ(drawn[1], "simulator_feature_distribute: c1 ");
  EXPECT_EQ(drawn[2], "golden_feature_distribute: r1 ");
  EXPECT_TRUE(std::filesystem::is_directory(out_dir() + "/golden_feature_distribute"));

  // Without an output folder: no snapshot, no picture; the report in the default folder.
  snapped.clear();
  drawn.clear();
  // The same hooks are passed again, so the empty lists show that they were not called. The
  // default report folder is relative to the working folder, which dump_q still keeps at dir.
  Simulator none(*net.ir, net.meta, net.tab, {.init_ori_sess = true, .log = false});
  none.accuracy_analysis(InputList{ThreeLayerNet::input(2)}, {}, {}, &hooks);
  EXPECT_TRUE(snapped.empty());
  EXPECT_TRUE(drawn.empty());
  EXPECT_TRUE(std::filesystem::exists(dir.file("snapshot/error_analysis.txt")));
}

// The activation range test: an activation whose input range already carries its effect
// hides the row of its producer, which shows the activation's measures.
TEST_F(Analysis, ActivationRangeTestMergesTheProducerRow) {
  using Edit = void (*)(QuantRecord & in, const QuantRecord& out);
  // in is the record of c1, the convolution's output, and out that of r1, the activation's output.
  // After the edit both cover the same range.
  const Edit same_range = [](QuantRecord& in, const QuantRecord& out) {
    set_reals(in, qkey::min, get_reals(out, qkey::min));
    set_reals(in, qkey::max, get_reals(out, qkey::max));
  };
  struct Case {
    const char* what;
    const char* act;
    Edit edit;
    bool hidden;
  };
  // Each edit changes one condition of the test. HardSwish is 0 for every input up to -3, so a
  // single lower bound of -3 loses nothing: -4 and -3 both give 0. For Sigmoid the measured range
  // must reach past the kept one on at least one side: with min -2 the edit sets ori_min to -3,
  // and the row is hidden.
  const Case cases[] = {
      {"Relu, equal int8 ranges", "Relu", same_range, true},
      {"Relu, equal ranges, float16 input", "Relu",
       [](QuantRecord& in, const QuantRecord& out) {
         set_reals(in, qkey::min, get_reals(out, qkey::min));
         set_reals(in, qkey::max, get_reals(out, qkey::max));
         set_text(in, qkey::dtype, "float16");
       },
       false},
      {"Relu, other ranges", "Relu", [](QuantRecord&, const QuantRecord&) {}, false},
      {"HardSwish, lower bound -3", "HardSwish",
       [](QuantRecord& in, const QuantRecord& out) {
         set_reals(in, qkey::min, {-3.0});
         set_reals(in, qkey::max, get_reals(out, qkey::max));
       },
       true},
      {"HardSwish, two lower bounds -3", "HardSwish",
       [](QuantRecord& in, const QuantRecord& out) {
         set_reals(in, qkey::min, {-3.0, -3.0});
         set_reals(in, qkey::max, get_reals(out, qkey::max));
       },
       false},
      {"Sigmoid, measured below the range", "Sigmoid",
       [](QuantRecord& in, const QuantRecord&) {
         set_reals(in, qkey::ori_min, {get_reals(in, qkey::min)[0] - 1});
         set_reals(in, qkey::ori_max, get_reals(in, qkey::max));
       },
       true},
      {"Sigmoid, measured above the range", "Sigmoid",
       [](QuantRecord& in, const QuantRecord&) {
         set_reals(in, qkey::ori_min, get_reals(in, qkey::min));
         set_reals(in, qkey::ori_max, {get_reals(in, qkey::max)[0] + 1});
       },
       true},
      {"Sigmoid, measured as the range", "Sigmoid",
       [](QuantRecord& in, const QuantRecord&) {
         set_reals(in, qkey::ori_min, get_reals(in, qkey::min));
         set_reals(in, qkey::ori_max, get_reals(in, qkey::max));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new net for each case, because the edit changes the calibration table in place. It must
    // happen before sim() is called.
    ThreeLayerNet net(c.act);
    c.edit(net.tab.at("c1"), net.tab.at("r1"));
    const ErrDict err = net.sim(out_dir()).accuracy_analysis(InputList{ThreeLayerNet::input(3)});
    const Map& conv = err.at("c1");
    EXPECT_EQ(conv.contains("no_show"), c.hidden);
    if (c.hidden) {
      // The hidden producer's record carries the measures of r1, so code reading c1 from the
      // result sees the activation's errors instead of its own.
      EXPECT_EQ(repr(Value(conv.at("entire"))), repr(Value(err.at("r1").at("entire"))));
      EXPECT_EQ(repr(Value(conv.at("single"))), repr(Value(err.at("r1").at("single"))));
      // The hidden row shows no values, but names the row that holds them.
      EXPECT_THAT(report("error_analysis.txt"),
                  ::testing::ContainsRegex("\n\\[Conv\\] c1 +\\(in the row of r1: the \\w+ after it keeps this "
                                           "range\\)\n"));
    }
  }
}

TEST_F(Analysis, QatGraphKeepsOnlyTheSimulationAndFloatSessionsAreRequired) {
  ThreeLayerNet net;
  net.ir->qat = true;
  const ErrDict err = net.sim(out_dir()).accuracy_analysis(InputList{ThreeLayerNet::input(4)});
  ASSERT_EQ(err.size(), 4u);
  for (const auto& [name, rec] : err) EXPECT_EQ(rec.size(), 1u) << name;  // op_type only
  EXPECT_THAT(report("error_analysis.txt"), ::testing::Not(HasSubstr("simulator_error")));

  // Switched back so that the refusal is checked on a graph that is not QAT. The simulator is
  // constructed outside error_of: construction must succeed, and the error comes from the analysis
  // call.
  net.ir->qat = false;
  Simulator no_float(*net.ir, net.meta, net.tab, {.out_dir = out_dir(), .log = false});
  EXPECT_THAT(error_of([&] { no_float.accuracy_analysis(InputList{ThreeLayerNet::input(4)}); }),
              HasSubstr("needs the float sessions"));
}

// Without an output folder nothing is drawn, so the switch is seen without pictures; an
// empty folder name is no folder, and the report goes to ./snapshot.
TEST_F(Analysis, DistributionSwitchFromTheEnvironmentStaysOn) {
  ThreeLayerNet net;
  // The debug settings are global to the process and this test changes them for good, so Back puts
  // the saved copy back, even if an exception ends the test early. Its cwd is filled in when back
  // is created, which has to precede the change of folder below.
  const SimulatorDebug saved = simulator_debug();
  struct Back {
    std::filesystem::path cwd = std::filesystem::current_path();
    SimulatorDebug debug;
    ~Back() {
      ::unsetenv("DEBUG_SAVE_DISTRIBUTE");
      std::filesystem::current_path(cwd);
      set_simulator_debug(debug);
    }
  } back{.debug = saved};
  std::filesystem::current_path(dir.path());
  Simulator sim(*net.ir, net.meta, net.tab, {.init_ori_sess = true, .out_dir = "", .log = false});
  // The order matters: the switch stays on once set, so the values that must leave it off come
  // before "1". The match is exact, which is why "1 " with a trailing space does not count.
  for (const char* value : {"true", "1 ", "1"}) {
    SCOPED_TRACE(value);
    ::setenv("DEBUG_SAVE_DISTRIBUTE", value, 1);
    ::testing::internal::CaptureStdout();
    sim.accuracy_analysis(InputList{ThreeLayerNet::input(5)});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const bool on = std::string_view(value) == "1";
    EXPECT_EQ(out.find("DEBUG_SAVE_DISTRIBUTE is seted!\n") != std::string::npos, on);
    // The setting is a variant, and the alternative it holds tells whether the switch was set:
    // bool after "1", another type before.
    EXPECT_EQ(std::holds_alternative<bool>(simulator_debug().DEBUG_SAVE_DISTRIBUTE), on);
  }
  ::unsetenv("DEBUG_SAVE_DISTRIBUTE");
  // The variable is gone for this run, so a bool still held afterwards comes from the earlier "1".
  sim.accuracy_analysis(InputList{ThreeLayerNet::input(5)});
  EXPECT_TRUE(std::holds_alternative<bool>(simulator_debug().DEBUG_SAVE_DISTRIBUTE));  // never set back
  EXPECT_TRUE(std::filesystem::exists(dir.file("snapshot/error_analysis.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("golden")));
}

}  // namespace
}  // namespace vexa
