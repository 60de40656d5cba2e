// The build pipeline: admission checks, a float build through the stages that exist with the
// check models of check mode, the graph-return mode, the test-mode compile in a child
// process, the batch-size check and the shared-constant restoration.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "support/format.h"
#include "support/memory_info.h"
#include "vexa/fbs/device_model.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_base/build_vexa.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// x [1, 3, 4, 4] -> Conv(w, b) -> Relu -> Mul(k0 + k1) -> y: the constant Add folds.
onnx::ModelProto conv_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 4, 4})
      .init("w", iota({2, 3, 1, 1}))
      .init("b", Array::from_vector(std::vector<float>{0.5f, -0.5f}))
      .init("k0", Array::from_vector(std::vector<float>{1.0f}))
      .init("k1", Array::from_vector(std::vector<float>{2.0f}))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Add", {"k0", "k1"}, {"k"}, "add_k")
      .node("Mul", {"r", "k"}, {"y"}, "mul")
      .output("y", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

class Build : public ::testing::Test {
 protected:
  // The log since the last mark(), one line per record.
  void mark() { from_ = log.lines().size(); }
  std::string logged() const {
    std::string out;
    const std::vector<std::string> lines = log.lines();
    for (size_t i = from_; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  void load(VEXABase& e, const Map& keys = {}) {
    ASSERT_EQ(e.config(make_args(keys)), 0);
    e.check_dir = dir.path();
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_model())), 0);
  }
  InEmptyWorkingFolder cwd;
  TempDir dir;
  LogRecorder log;
  size_t from_ = 0;
};

TEST_F(Build, AdmissionChecksRefuseWithTheirMessages) {
  const std::string dataset = dir.file("dataset.txt");
  write_file_atomic(dataset, "a.npy\n");
  struct Case {
    const char* name;
    Map keys;
    bool do_quantization;
    std::optional<std::string> dataset;
    std::string message;
  };
  const Case cases[] = {
      {"quantising without a dataset",
       {},
       true,
       std::nullopt,
       "If set do_quantization = True, dataset file need be provided. But it`s value is None!"},
      {"a dataset that does not exist",
       {},
       true,
       dir.file("none.txt"),
       "Dataset file " + dir.file("none.txt") + " not found!"},
      {"a float build for a target without float", Map{{"target_platform", "qy0110"}}, false, std::nullopt,
       "Current target_platform(qy0110) not support do_quantization = False!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase e("", false);
    load(e, c.keys);
    mark();
    EXPECT_EQ(e.build(c.do_quantization, c.dataset).code, -1);
    EXPECT_THAT(logged(), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
  }
  VEXABase none("", false);
  ASSERT_EQ(none.config(make_args()), 0);
  EXPECT_EQ(none.build(false).code, -1);
  EXPECT_THAT(logged(), HasSubstr("The model has not been loaded, please load it first!"));
}

// After release, config and a load (or a load alone, with the configuration the last config
// call gave) give an engine that builds the device model a new engine builds, in a temporary
// directory of its own.
TEST_F(Build, AReleasedEngineConfiguredAndLoadedAgainBuildsAsANewOne) {
  VEXABase fresh("", false);
  load(fresh);
  ASSERT_EQ(fresh.build(false).code, 0);
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "config and load" : "load alone");
    VEXABase e("", false);
    load(e);
    ASSERT_EQ(e.build(false).code, 0);
    const std::string first = e.temp_dir->path();
    e.use_simulator = "onnx";
    e.args->insert_or_assign("dynamic_input", List{List{List{int64_t{1}}}});  // a loader's edit, not config's
    e.release();
    EXPECT_FALSE(e.temp_dir);
    if (configured)
      load(e);
    else
      ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_model())), 0);
    ASSERT_TRUE(e.temp_dir && e.check_vexa_path);
    EXPECT_NE(e.temp_dir->path(), first);
    EXPECT_FALSE(e.vexa_model || e.use_simulator);
    ASSERT_EQ(e.build(false).code, 0);
    EXPECT_EQ(read_file(*e.check_vexa_path), read_file(*fresh.check_vexa_path));
  }
}

TEST_F(Build, AFloatBuildWithAYuvInputLogsTheErrorAndGoesOnWithoutTheBlock) {
  VEXABase plain("", false);
  load(plain);
  ASSERT_EQ(plain.build(false).code, 0);
  VEXABase e("", false);
  load(e, Map{{"inputs_yuv_fmt", List{"nv12"}}});
  mark();
  EXPECT_EQ(e.build(false).code, 0);
  EXPECT_THAT(logged(),
              HasSubstr("    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in"));
  EXPECT_TRUE(std::filesystem::exists(*e.check_vexa_path));
  EXPECT_EQ(e.ir->model.graph().node_size(), plain.ir->model.graph().node_size());
}

TEST_F(Build, WeightsFilledWithRandomValuesAreRefusedUnlessATestAllowsThem) {
  VEXABase e("", false);
  load(e);
  e.ir->weights_missing = {"w", "b"};
  EXPECT_EQ(e.build(false).code, -1);
  EXPECT_THAT(logged(), HasSubstr("The weights ['w', 'b'] could not be read from their external data"));
  e.allow_random_weights = true;
  EXPECT_EQ(e.build(false).code, 0);
}

TEST_F(Build, AFloatBuildRunsTheStagesWritesTheCheckModelsAndTheDeviceModel) {
  VEXABase e("", "debug");
  ASSERT_TRUE(e.check);
  load(e);
  EXPECT_EQ(e.build(false, dir.file("ignored.txt")).code, 0);
  EXPECT_THAT(logged(), HasSubstr("The dataset='" + dir.file("ignored.txt") + "' is ignored"));
  for (const char* f :
       {"check0_base_optimize.onnx", "check1_fold_constant.onnx", "check6_dtype_cast.onnx", "check.onnx"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
  EXPECT_TRUE(std::filesystem::exists(e.temp_dir->file("check.onnx")));
  EXPECT_TRUE(std::filesystem::exists(*e.check_vexa_path));
  // The stages ran in order, each compared with the reference outputs.
  const std::string text = logged();
  size_t at = 0;
  for (const char* line : {"base_optimize check results:", "fold_constant check results:", "correct_ops ...",
                           "fuse_ops ...", "vexa buiding done."}) {
    const size_t p = text.find(line, at);
    ASSERT_NE(p, std::string::npos) << line;
    at = p;
  }
  EXPECT_EQ(e.ir->do_quantization, std::optional<bool>(false));
  EXPECT_EQ(e.ir->act_quant_dtype, std::optional<std::string>("fp16"));
  ASSERT_TRUE(e.quantizer && e.quantizer->param());
  EXPECT_EQ(e.quantizer->param()->dtype_a, QDtype::float16);
  EXPECT_TRUE(e.inputs_meta.at("dataset").is_none());
  // A built engine refuses a second build.
  mark();
  EXPECT_EQ(e.build(false).code, -1);
  EXPECT_THAT(logged(), HasSubstr("Repeat call the 'vexa.build' or 'vexa.hybrid_quantization_step1' is not allow!"));
}

// The file whose pages the process maps at `p` ("" for memory of its own), as /proc/self/maps
// names it.
std::string mapped_file(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream lines("/proc/self/maps");
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    const size_t dash = range.find('-');
    if (at >= std::stoull(range.substr(0, dash), nullptr, 16) && at < std::stoull(range.substr(dash + 1), nullptr, 16))
      return inode == "0" ? "" : path;
  }
  return "";
}

// After a build the engine's large weights are views of the pages of the compiler's input
// that holds them, its model file or (a model of more weight bytes than that file takes) a
// weight file each, in place of memory of their own; their values stay as they were, and the
// device model generated again once the files are gone holds the same bytes.
TEST_F(Build, TheEnginesWeightsAreViewsOfTheCompilerInputsPages) {
  struct Case {
    const char* name;
    int64_t max_onnx_weight;
    Map keys;
    const char* file;  // of the temporary folder
  };
  const Map shape_sets{{"dynamic_input", List{List{ints({1, 64, 4, 4})}, List{ints({1, 64, 8, 8})}}}};
  const Case cases[] = {
      {"weights in the model file", vexa::max_onnx_weight, {}, "/check.onnx"},
      {"weights in files of their own", 1, {}, "/check_external_data/"},
      {"weights in files of their own, two shape sets", 1, shape_sets, "/check_external_data/"},
  };
  const onnx::ModelProto model =
      ModelBuilder(13)
          .input("x", std::vector<int64_t>{1, 64, 4, 4})
          .init("w", random_array({64, 64, 3, 3}, 1))
          .init("w2", random_array({128, 64, 3, 3}, 2))
          .node("Conv", {"x", "w"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
          .node("Relu", {"c"}, {"r"}, "relu")
          .node("Conv", {"r", "w2"}, {"y"}, "conv2", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
          .output("y", std::vector<int64_t>{1, 128, 4, 4})
          .build();
  const std::string path = save_model(dir, "large.onnx", model);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase e("", false);
    e.max_onnx_weight = c.max_onnx_weight;
    ASSERT_EQ(e.config(make_args(c.keys)), 0);
    ASSERT_EQ(e.load_onnx(path), 0);
    ASSERT_EQ(e.build(false).code, 0);
    ASSERT_TRUE(e.ir->initializer_dat);
    std::vector<std::string> names;
    for (const auto& [name, a] : *e.ir->initializer_dat) {
      if (a.nbytes() < kApartBytes) continue;
      names.push_back(name);
      EXPECT_THAT(mapped_file(a.raw()), HasSubstr(e.temp_dir->path() + c.file)) << name;
      EXPECT_TRUE(a.equals(IRGraph(model).get_const(name).value())) << name;
    }
    EXPECT_EQ(names.size(), 2u);
    const std::string bytes = read_file(*e.check_vexa_path);
    ASSERT_EQ(e._generate_vexa(), std::optional<int64_t>(0));
    EXPECT_EQ(read_file(*e.check_vexa_path), bytes);
  }
}

// An allocation that fails past a size the test sets (array storage of more than 4 KiB, below
// the model's values): the build says where, what the process held and a way out, and leaves
// no device model.
TEST_F(Build, AnAllocationThatFailsSaysWhereAndLeavesNoDeviceModel) {
  VEXABase e("", false);
  ASSERT_EQ(e.config(make_args({})), 0);
  ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx",
                                   ModelBuilder(13)
                                       .input("x", std::vector<int64_t>{1, 3, 32, 32})
                                       .init("w", iota({8, 3, 1, 1}))
                                       .node("Conv", {"x", "w"}, {"c"}, "conv")
                                       .node("Relu", {"c"}, {"y"}, "relu")
                                       .output("y", std::vector<int64_t>{1, 8, 32, 32})
                                       .build())),
            0);
  struct Limit {
    explicit Limit(size_t bytes) { set_buffer_limit_for_tests(bytes); }
    ~Limit() { set_buffer_limit_for_tests(0); }
  };
  std::string what;
  {
    const Limit limit(4096);
    try {
      e.build(false);
    } catch (const ValueError& ex) {
      what = ex.what();
    }
  }
  EXPECT_THAT(what, ::testing::StartsWith("Out of memory while folding the graph's constants"));
  EXPECT_THAT(what, HasSubstr(": an allocation failed with the process holding "));
  // A model this small takes less than the process reached: no figure of the weights' multiple.
  EXPECT_THAT(what, HasSubstr("Free memory, or run it on a machine that has more."));
  EXPECT_THAT(what, ::testing::Not(HasSubstr("takes about")));
  EXPECT_THAT(logged(), HasSubstr("E build: Out of memory while folding"));
  EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
}

// A model of quantisation-aware training in check mode: the table read from the model and the
// graph after the second rule pass are each run on the simulator and compared with the
// reference outputs.
TEST_F(Build, CheckModeComparesTheSimulatedQuantisationAwareModelWithTheReference) {
  const onnx::ModelProto qdq = ModelBuilder(13)
                                   .input("x", std::vector<int64_t>{1, 3, 4, 4})
                                   .init("s", Array::scalar(0.02f))
                                   .init("z", Array::scalar(int8_t{0}))
                                   .init("w", iota({2, 3, 1, 1}))
                                   .node("QuantizeLinear", {"x", "s", "z"}, {"q"}, "quant")
                                   .node("DequantizeLinear", {"q", "s", "z"}, {"d"}, "dequant")
                                   .node("Conv", {"d", "w"}, {"y"}, "conv")
                                   .output("y", std::vector<int64_t>{1, 2, 4, 4})
                                   .build();
  VEXABase e("", "debug");
  ASSERT_EQ(e.config(make_args()), 0);
  e.check_dir = dir.path();
  ASSERT_EQ(e.load_onnx(save_model(dir, "qat.onnx", qdq)), 0);
  ASSERT_TRUE(e.ir->qat);
  ASSERT_TRUE(e.ori_inputs);
  mark();
  ASSERT_EQ(e.build(false).code, 0);
  const std::string text = logged();
  size_t at = 0;
  for (const char* line : {"D qat_inf_loader check ...", "D qat_inf_loader check results:", "D fuse_ops check ...",
                           "D fuse_ops check results:", "vexa buiding done."}) {
    const size_t p = text.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << text;
    at = p;
  }
}

TEST_F(Build, TheGraphReturnModeStopsAfterTheFirstRulePass) {
  VEXABase e("", false);
  load(e);
  const BuildResult r = e.build(false, std::nullopt, std::nullopt, true);
  ASSERT_EQ(r.opt_ir, e.ir.get());
  ASSERT_TRUE(e.ir->dynamic_shapes);
  EXPECT_TRUE(e.ir->dynamic_shapes->contains("xxxxxxxxxxxx"));
  EXPECT_FALSE(e.quantizer);
  EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
  // The folded Add is gone.
  for (const auto& n : e.ir->node()) EXPECT_NE(n.name(), "add_k");
}

int32_t sleeps(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

int32_t crashes(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  std::raise(SIGFPE);
  return 0;
}

TEST_F(Build, InTestModeAFailingCompileInTheChildFailsTheBuild) {
  VEXABase e("", false);
  load(e);
  ScopedEnv test_mode("TEST_MODE", "1");
  const VexacBuildBody old = set_vexac_build_body(crashes);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(e.build(false).code, -1);
  ::testing::internal::GetCapturedStderr();
  set_vexac_build_body(old);
  EXPECT_THAT(logged(), HasSubstr("vexac.build fail (Crash)!"));
}

// The one test that waits for the 20-second limit of the test mode.
TEST_F(Build, InTestModeACompileThatHangsIsEndedAfterTheLimit) {
  VEXABase e("", false);
  load(e);
  ScopedEnv test_mode("TEST_MODE", "1");
  const VexacBuildBody old = set_vexac_build_body(sleeps);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.build(false).code, -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  set_vexac_build_body(old);
  EXPECT_THAT(logged(), HasSubstr("vexac.build fail (Timeout)!"));
  EXPECT_GE(waited, std::chrono::seconds(20));
  EXPECT_LT(waited, std::chrono::seconds(50));
}

TEST_F(Build, TheBatchSizeCheck) {
  VEXABase e("", false);
  load(e);
  struct Case {
    std::optional<int64_t> size;
    int64_t want;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, 1, nullptr},
      {0, -1, "The 'vexa_batch_size' is invalid! please set the correct value [1 ~ 128]."},
      {129, -1, "The 'vexa_batch_size' is invalid! please set the correct value [1 ~ 128]."},
      {31, 31, nullptr},
      {32, 32, "Too large 'vexa_batch_size' will greatly increase the memory consumed by the model!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    mark();
    EXPECT_EQ(e._expand_batch_size_check(c.size), c.want);
    if (c.message) {
      EXPECT_THAT(logged(), HasSubstr(c.message));
    }
  }
  Map& x = e.inputs_meta.at("attrs").as_map().at("x").as_map();
  x.insert_or_assign("shape", ints({2, 3, 4, 4}));
  EXPECT_EQ(e._expand_batch_size_check(1), 1);
  EXPECT_EQ(e._expand_batch_size_check(2), -1);
  EXPECT_THAT(logged(), HasSubstr("The 'vexa_batch_size' is conflict with model input!"));
}

// The expansion itself: with check mode the expanded graph is saved, the reference inputs are
// replicated along the batch and each batch slice of the outputs compared with the reference;
// without it only the graph changes; a graph whose input is not at batch 1 is refused.
TEST_F(Build, BatchExpansionReplicatesTheReferenceInputsAndComparesEverySlice) {
  {
    VEXABase e("", "debug");
    load(e);
    ASSERT_TRUE(e.input_feed && e.ori_outputs);
    const Array x = e.input_feed->at("x");
    const Array ref = e.ori_outputs->front();
    mark();
    ASSERT_TRUE(e._expand_batch_size(3));
    EXPECT_EQ(e.ir->expand_batch_size, 3);
    EXPECT_EQ(e.ir->graph().input(0).type().tensor_type().shape().dim(0).dim_value(), 3);
    EXPECT_TRUE(std::filesystem::exists(dir.file("check6_expand_batch_size.onnx")));
    const Array& feed = e.input_feed->at("x");
    ASSERT_EQ(feed.shape(), (Shape{3, 3, 4, 4}));
    const std::vector<float> all = feed.to_vector<float>(), one = x.to_vector<float>();
    for (size_t b = 0; b < 3; ++b)
      EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(b * one.size())));
    EXPECT_TRUE(e.ori_outputs->front().equals(ref));  // the reference stays at batch 1
    // Every slice equals the reference: one similarity, the line without a minimum and maximum.
    EXPECT_THAT(logged(), HasSubstr("D _expand_batch_size check results:\nD     \"y\": cosine = 1.0\nD \n"));
  }
  {
    std::filesystem::remove(dir.file("check6_expand_batch_size.onnx"));
    VEXABase e("", false);
    load(e);
    mark();
    ASSERT_TRUE(e._expand_batch_size(2));
    EXPECT_EQ(e.ir->graph().input(0).type().tensor_type().shape().dim(0).dim_value(), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("check6_expand_batch_size.onnx")));
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("_expand_batch_size check results:")));
  }
  {
    VEXABase e("", "debug");
    ASSERT_EQ(e.config(make_args()), 0);
    e.check_dir = dir.path();
    ASSERT_EQ(e.load_onnx(save_model(dir, "b2.onnx", relu_model({2, 3}))), 0);
    mark();
    EXPECT_FALSE(e._expand_batch_size(2));
    EXPECT_EQ(e.input_feed->at("x").shape(), (Shape{2, 3}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("check6_expand_batch_size.onnx")));
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("_expand_batch_size check results:")));
  }
}

// The output description takes the graph's shapes after folding where an output shape still
// holds a named dimension, and nothing else changes.
TEST_F(Build, TheOutputDescriptionRefreshReplacesNamedDimensionsOnly) {
  struct Case {
    const char* name;
    Value input_shape, output_shape, want;
    bool multi_onnx = false;
    int lines = 0;
  };
  const List graph_shape = ints({1, 2, 4, 4});
  const Case cases[] = {
      {"a named batch", List{"N", 3, 4, 4}, List{"N", 2, 4, 4}, graph_shape, false, 1},
      {"several named dimensions", ints({1, 3, 4, 4}), List{"N", "C", "H", 4}, graph_shape, false, 1},
      {"integers that differ from the graph", ints({1, 3, 4, 4}), ints({1, 2, 9, 9}), ints({1, 2, 9, 9})},
      {"no list", ints({1, 3, 4, 4}), Value("1x2x4x4"), Value("1x2x4x4")},
      {"a model set from several files", ints({1, 3, 4, 4}), List{"N", 2, 4, 4}, List{"N", 2, 4, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase e("", false);
    load(e);
    Map& attrs = e.inputs_meta.at("attrs").as_map();
    attrs.at("x").as_map().insert_or_assign("shape", c.input_shape);
    attrs.at("y").as_map().insert_or_assign("shape", c.output_shape);
    if (c.multi_onnx) e.dynamic_diff_multi_onnx = DynamicDiff{};
    const Map before = e.inputs_meta;
    mark();
    e._update_meta_with_ir();
    EXPECT_EQ(attrs.at("y").as_map().at("shape"), c.want);
    EXPECT_EQ(attrs.at("x").as_map().at("shape"), c.input_shape);  // inputs keep theirs
    const std::string line =
        fmt::format("D Output[y] shape with str value may cause error, replace {} with {}.\n", c.output_shape, c.want);
    EXPECT_EQ(logged(), c.lines ? line : "");
    // Nothing but that shape changed.
    attrs.at("y").as_map().insert_or_assign("shape", c.output_shape);
    EXPECT_EQ(Value(e.inputs_meta), Value(before));
  }
}

TEST_F(Build, EqualCopiesOfASharedConstantJoinItAgainButAConvBiasKeepsItsCopy) {
  VEXABase e("", false);
  load(e);
  IRGraph& ir = *e.ir;
  ir.set_const("k0_copy", Array::from_vector(std::vector<float>{1.000001f}));
  ir.set_const("k0_diff", Array::from_vector(std::vector<float>{3.0f}));
  ir.set_const("b_copy", Array::from_vector(std::vector<float>{0.5f, -0.5f}));
  ir.const_share_tab["k0"] = {"k0_copy", "k0_diff"};
  ir.const_share_tab["b"] = {"b_copy"};
  // The first reader keeps the shared constant; the later ones read copies.
  node_of(ir, "add_k").set_input(1, "k0_diff");
  node_of(ir, "mul").set_input(1, "k0_copy");
  node_of(ir, "conv").set_input(2, "b_copy");
  ir.rebuild();
  e._recover_const_share();
  EXPECT_EQ(node_of(ir, "mul").input(1), "k0");         // equal within the tolerance: joined
  EXPECT_EQ(node_of(ir, "add_k").input(1), "k0_diff");  // values differ: stays apart
  EXPECT_EQ(node_of(ir, "conv").input(2), "b_copy");    // a Conv bias is never re-linked
  EXPECT_FALSE(ir.get_const("k0_copy"));                // the rebuild dropped the unread copy
  EXPECT_TRUE(ir.get_const("b_copy"));
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

TEST(BuildDynamic, AModelWithShapeSetsCompilesOneModelPerSet) {
  const InEmptyWorkingFolder cwd;
  TempDir dir;
  LogRecorder log;
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check mode" : "plain");
    VEXABase e("", check ? Value("debug") : Value(false));
    List sets{List{ints({1, 3, 4, 4})}, List{ints({1, 3, 8, 8})}};
    ASSERT_EQ(e.config(make_args(Map{{"dynamic_input", sets}})), 0);
    e.check_dir = dir.path();
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
    ASSERT_EQ(e.dyn_check_onnx_paths.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
      const std::string& path = e.dyn_check_onnx_paths[s];
      EXPECT_EQ(path, e.temp_dir->file(fmt::format("check_dynshape{}.onnx", s)));
      // The compiler's inputs are gone afterwards, but in check mode, which keeps copies in
      // the check folder too.
      EXPECT_EQ(std::filesystem::exists(path), check);
      EXPECT_EQ(std::filesystem::exists(dir.file(path_basename(path))), check);
    }
    const std::string bytes = read_file(*e.check_vexa_path);
    const fbs::Model& m = device_model::model_root(bytes, device_model::read_header(bytes));
    ASSERT_EQ(m.networks()->size(), 2u);
    EXPECT_EQ(m.target_platform()->str(), "qz0300");
  }
}

// x [1, 3, 8, 8] (second set 4 x 4) -> Relu -> Add(b [1, 3, 1, 1]) -> y.
TEST(BuildDynamic, AModelThatFailsAtOneOfItsSetsIsRefusedNamingTheSetAndLeavesNoDeviceModel) {
  const InEmptyWorkingFolder cwd;
  TempDir dir;
  VEXABase e("", Value(false));
  ASSERT_EQ(e.config(make_args(Map{{"dynamic_input", List{List{ints({1, 3, 8, 8})}, List{ints({1, 3, 4, 4})}}}})), 0);
  const onnx::ModelProto m = ModelBuilder(13)
                                 .input("x", std::vector<int64_t>{1, 3, 8, 8})
                                 .init("b", iota({1, 3, 1, 1}))
                                 .node("Relu", {"x"}, {"r"}, "relu")
                                 .node("Add", {"r", "b"}, {"y"}, "add")
                                 .output("y", std::vector<int64_t>{1, 3, 8, 8})
                                 .build();
  ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", m)), 0);
  ASSERT_EQ(e.build(false).code, 0);
  e._run_every_shape_set();  // every set runs
  // A constant of the first set's sizes: the second set's data no longer broadcasts with it.
  const onnx::NodeProto* add = nullptr;
  for (const onnx::NodeProto& n : e.ir->node())
    if (n.op_type() == "Add") add = &n;
  ASSERT_NE(add, nullptr);
  const std::string b = e.ir->is_const(add->input(1)) ? add->input(1) : add->input(0);
  e.ir->set_const(b, iota({1, 3, 8, 8}));
  try {
    e._run_every_shape_set();
    ADD_FAILURE() << "a set that fails passed";
  } catch (const ValueError& err) {
    EXPECT_THAT(err.what(), HasSubstr("The build is refused: its model fails at the shape set [[1, 3, 4, 4]] of "
                                      "dynamic_input: Add('" +
                                      add->name() + "')"));
  }
  EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
}

}  // namespace
}  // namespace vexa
