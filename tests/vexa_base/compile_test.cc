// The compile step: float16 target check, normalisation values, compiler configuration,
// and the test-mode child process with its outcomes.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/stopped_caller.h"
#include "built_engine.h"
#include "support/files.h"
#include "vexa/vexa_base/build_vexa.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

QuantRecord record(const std::string& dtype, double scale = 0.5, int64_t zp = 0) {
  return QuantRecord{{"dtype", dtype}, {"scale", List{scale}}, {"zero_point", List{zp}}};
}

using CompileStep = BuiltEngine;

TEST_F(CompileStep, Float16TargetCheck) {
  const onnx::ModelProto m = ModelBuilder(13)
                                 .input("x", std::vector<int64_t>{1, 4})
                                 .init("w", iota({4, 4}))
                                 .node("MatMul", {"x", "w"}, {"a"}, "mm")
                                 .node("Relu", {"a"}, {"y"}, "relu")
                                 .output("y", std::vector<int64_t>{1, 4})
                                 .build();
  struct Case {
    const char* target;
    QuantTab tab;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"qy0110", QuantTab{{"x", record("float16")}},
       "The MatMul('mm') not supported 'float16' dtype at qy0110/qy0120!"},
      {"qy0120b", QuantTab{{"x", record("float16")}},
       "The MatMul('mm') not supported 'float16' dtype at qy0110b/qy0120b!"},
      {"qz0210", QuantTab{{"x", record("float16")}}, ""},
      {"qy0110", QuantTab{{"x", record("bfloat16")}}, ""},
      {"qy0110", QuantTab{{"w", record("float16")}, {"x", record("int8")}}, ""},  // only the data input counts
      {"qy0110", QuantTab{{"a", record("float16")}}, ""},                         // Relu is not restricted
      {"qy0110", QuantTab{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.error);
    VEXABase e("", false);
    ASSERT_EQ(e.config(make_args({{"target_platform", c.target}})), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "mm.onnx", m)), 0);
    EXPECT_EQ(error_of([&] { e._check_target(*e.ir, c.tab); }), c.error.empty() ? kNoError : c.error);
  }
}

TEST_F(CompileStep, DeviceModelCarriesConfigurationAndNormalisation) {
  VEXABase e("", true);
  build(e, {{"mean_values", List{List{10, 20, 30}}}, {"std_values", List{List{2, 4, 8}}}, {"single_core_mode", true}});
  const std::string bytes = device_model(e);
  const fbs::Model& m = root(bytes);
  EXPECT_EQ(m.target()->str(), "QZNPU f2");
  EXPECT_EQ(m.request_type()->str(), "float16");
  EXPECT_EQ(m.model_type()->str(), "full");
  EXPECT_EQ(m.optimize_options()->str(),
            "compress=0, global_fuse=1, output_optimize=1, pipeline_fuse=0, enable_flash_attention=0, "
            "conv_eltwise_activation_fuse=1, multi-core-model-mode=1");
  const fbs::TensorInfo& x = *m.inputs()->Get(0);
  EXPECT_EQ(std::vector<double>(x.mean()->begin(), x.mean()->end()), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(std::vector<double>(x.std()->begin(), x.std()->end()), (std::vector<double>{2, 4, 8}));
  EXPECT_EQ(std::vector<int32_t>(x.channel_order()->begin(), x.channel_order()->end()),
            (std::vector<int32_t>{0, 1, 2}));
  EXPECT_THAT(log.lines(), ::testing::Contains("I vexa building ..."));
  EXPECT_THAT(log.lines(), ::testing::Contains("I vexa buiding done."));
}

TEST_F(CompileStep, IntegerInputsTakeTheirQuantisationParameters) {
  struct Case {
    const char* dtype;
    double scale;
    int64_t zp;
    double mean, std;
  };
  const Case cases[] = {
      {"uint8", 1.0 / 255, -128, 0, 255},
      {"uint16", 0.5, 0, 32768, 2},
      {"int8", 0.5, 5, 5, 2},
      {"int8", 0.4, 0, 0, 2},
      {"int8", 2.0 / 7, 0, 0, 4},
      {"int8", 2.0 / 255, 0, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + std::to_string(c.scale));
    VEXABase e("", false);
    build(e);
    Map& rec = e.inputs_meta.at("attrs").as_map().at("x").as_map();
    rec.insert_or_assign("dtype", c.dtype);
    rec.insert_or_assign("mean", List{0.0, 0, 0});
    rec.insert_or_assign("std", List{1, 1, 1});
    QuantTab tab{{"x", record(c.dtype, c.scale, c.zp)}};
    ASSERT_EQ(e._build_vexa(*e.ir, tab), std::optional<int64_t>(0));
    const std::string bytes = device_model(e);
    const fbs::TensorInfo& x = *root(bytes).inputs()->Get(0);
    EXPECT_EQ(std::vector<double>(x.mean()->begin(), x.mean()->end()), std::vector<double>(3, c.mean));
    EXPECT_EQ(std::vector<double>(x.std()->begin(), x.std()->end()), std::vector<double>(3, c.std));
  }

  // Without a record, or with other values than zeros and ones, the stored lists pass.
  VEXABase e("", false);
  build(e);
  Map& rec = e.inputs_meta.at("attrs").as_map().at("x").as_map();
  rec.insert_or_assign("dtype", "uint8");
  rec.insert_or_assign("mean", List{0, 0, 1});
  rec.insert_or_assign("std", List{1, 1, 1});
  QuantTab tab{{"x", record("uint8", 0.5, 3)}};
  ASSERT_EQ(e._build_vexa(*e.ir, tab), std::optional<int64_t>(0));
  const std::string bytes = device_model(e);
  const auto* mean = root(bytes).inputs()->Get(0)->mean();
  EXPECT_EQ(std::vector<double>(mean->begin(), mean->end()), (std::vector<double>{0, 0, 1}));
  tab.at("x").insert_or_assign("scale", List{0.0});
  rec.insert_or_assign("mean", List{0, 0, 0});
  EXPECT_EQ(error_of([&] { e._build_vexa(*e.ir, tab); }), "float division by zero");
}

TEST_F(CompileStep, MiniRuntimeTargetsAndAFailedBuildLeaveNoStaleModel) {
  VEXABase e("", false);
  build(e, {{"target_platform", "qz0100"}});
  EXPECT_EQ(device_model::read_header(device_model(e)).kind, device_model::Kind::mini);

  // A build the compiler refuses raises its error and leaves no earlier device model behind.
  e.ir->node()[1].set_op_type("Loop");
  e.ir->save_onnx(e.temp_dir->file("check.onnx"));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(error_of([&] {
                try {
                  e._build_vexa(*e.ir, e.quantizer->quant_tab());
                } catch (const VEXACompilerError& err) {
                  throw ValueError(err.what());
                }
              }),
              "VEXACompiler_build failed. Error code: -3: operator 'Loop' of node 'relu' is not supported on QZNPU w2");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("operator 'Loop' of node 'relu' is not supported"));
  EXPECT_FALSE(std::filesystem::exists(*e.check_vexa_path));
}

int32_t returns_seven(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { return 7; }
int32_t throws(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  throw VEXACompilerError("VEXACompiler_build failed. Error code: -2");
}
int32_t sleeps(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
int32_t segfaults(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  std::raise(SIGSEGV);
  return 0;
}
int32_t fpe(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  std::raise(SIGFPE);
  return 0;
}
int32_t exits_two(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { ::_exit(2); }
int32_t exits_silently(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { ::_exit(0); }

TEST(CompileChild, OutcomesOfTheChildProcess) {
  struct Case {
    const char* name;
    VexacBuildBody body;
    BuildOutcome want;
  };
  const Case cases[] = {
      {"result", returns_seven, int64_t{7}},      {"error", throws, std::string("Crash")},
      {"hangs", sleeps, std::string("Timeout")},  {"segfault", segfaults, std::string("Hang")},
      {"fpe", fpe, std::string("Crash")},         {"exit 2", exits_two, std::string("Unkonw2")},
      {"no result", exits_silently, int64_t{-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VexacBuildBody old = set_vexac_build_body(c.body);
    ::testing::internal::CaptureStderr();
    const BuildOutcome got =
        vexac_build_in_child("m.onnx", {}, VEXANormalize(), "m.vexa", std::chrono::milliseconds(300));
    ::testing::internal::GetCapturedStderr();
    set_vexac_build_body(old);
    EXPECT_EQ(got, c.want);
  }
}

// The compiler's process stops its caller and itself (a cgroup freezer holds both) for longer
// than the limit; after the stop it runs on to its result. Killed, the caller takes the
// compiler's process with it.
int32_t stops_with_its_caller(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  ::kill(::getppid(), SIGSTOP);
  std::raise(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 7;
}
std::string g_pid_file;
int32_t waits_named(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) {
  write_file_atomic(g_pid_file, std::to_string(::getpid()));
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}

TEST(CompileChild, AStoppedOrKilledCaller) {
  const VexacBuildBody old = set_vexac_build_body(stops_with_its_caller);
  const std::string got = call_stopped(
      [] {
        const BuildOutcome r =
            vexac_build_in_child("m.onnx", {}, VEXANormalize(), "m.vexa", std::chrono::milliseconds(1000));
        return std::holds_alternative<int64_t>(r) ? std::to_string(std::get<int64_t>(r)) : std::get<std::string>(r);
      },
      2);
  EXPECT_EQ(got, "7");

  TempDir dir;
  g_pid_file = dir.file("pid");
  set_vexac_build_body(waits_named);
  EXPECT_TRUE(ends_with_killed_caller(
      [] { vexac_build_in_child("m.onnx", {}, VEXANormalize(), "m.vexa", std::chrono::seconds(60)); }, g_pid_file));
  set_vexac_build_body(old);
}

TEST_F(CompileStep, TestModeCompilesInAChildAndReportsFailures) {
#ifdef __SANITIZE_ADDRESS__
  // The build's threads may be inside the allocator at the fork, and this compiler's
  // AddressSanitizer takes no allocator lock around fork (it intercepts vfork alone): the
  // child's first allocation can then wait for ever, which the 20 s limit reports as a timeout.
  GTEST_SKIP() << "a fork after a build, under AddressSanitizer";
#endif
  VEXABase e("", false);
  build(e);
  ScopedEnv test_mode("TEST_MODE", "1");
  std::filesystem::remove(*e.check_vexa_path);
  EXPECT_EQ(e._build_vexa(*e.ir, e.quantizer->quant_tab()), std::optional<int64_t>(0));
  EXPECT_EQ(device_model::read_header(device_model(e)).kind, device_model::Kind::full);

  const VexacBuildBody old = set_vexac_build_body(throws);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(e._build_vexa(*e.ir, e.quantizer->quant_tab()), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  set_vexac_build_body(old);
  EXPECT_THAT(log.warnings().back(), HasSubstr("vexac.build fail (Crash)!"));
}

}  // namespace
}  // namespace vexa
