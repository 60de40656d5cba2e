// The on-board tensor dump on the virtual board: the pulled dump and its text copies, the
// runtime and settings of before kept, the dump folder emptied without following links,
// and board paths that name no folder refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../common/runtime_host.h"
#include "built_engine.h"
#include "support/npy.h"
#include "vexa/vexa_base/dump_steps.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(DumpSteps, BoardFolderNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/userdata/vexa_dump/run_1", "run_1"},
      {"run_2", "run_2"},
      {"npy", "npy"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"x/..", std::nullopt},
      {"x/.", std::nullopt},
      {"/userdata/", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dump_folder_name(path), want) << path;
}

TEST(DumpSteps, EmptyingKeepsDotEntriesAndFollowsNoLink) {
  TempDir dir;
  const std::string runtime = dir.file("runtime");
  fs::create_directories(runtime + "/sub/deeper");
  fs::create_directories(dir.file("outside"));
  write_file_atomic(dir.file("outside/keep.txt"), "x");
  write_file_atomic(runtime + "/old.txt", "x");
  write_file_atomic(runtime + "/.hidden", "x");
  fs::create_directory_symlink(dir.file("outside"), runtime + "/link");
  empty_dump_folder(runtime);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(runtime)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".hidden"});
  EXPECT_TRUE(fs::exists(dir.file("outside/keep.txt")));
  // A dump folder that is itself a link is refused; a missing one is created.
  fs::create_directory_symlink(dir.file("outside"), dir.file("linked"));
  EXPECT_THAT(error_of([&] { empty_dump_folder(dir.file("linked")); }), HasSubstr("is a link"));
  EXPECT_TRUE(fs::exists(dir.file("outside/keep.txt")));
  empty_dump_folder(dir.file("new"));
  EXPECT_TRUE(fs::is_directory(dir.file("new")));
}

// The build's own adb stand-in at the fake package root, so that pulls reach the board.
class Dump : public BuiltEngine {
 protected:
  void SetUp() override {
    fs::copy_file(VEXA_BINARY_DIR "/3rdparty/platform-tools/adb/" HOST_TOOL_FOLDER "/adb", host.adb(),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_relu_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
    out = dir.file("analysis out");
  }
  int open(bool perf_debug, bool eval_mem, bool async_mode) {
    return e.init_runtime("qz0400", std::nullopt, perf_debug, eval_mem, async_mode, 0, "GPU", false, "int8");
  }
  void dump() {
    Array x(DType::float32, {1, 3, 8, 8});
    float* p = x.mutable_data<float>();
    for (int64_t i = 0; i < x.size(); ++i) p[i] = static_cast<float>(i % 7) - 3;
    e._runtime_dump(List{Value(x)}, out, "qz0400", std::nullopt);
  }
  std::vector<std::string> names_in(const std::string& d) {
    std::vector<std::string> v;
    for (const auto& f : fs::directory_iterator(d)) v.push_back(f.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  RuntimeHost host;
  VEXABase e{"", false};
  std::string out;
};

TEST_F(Dump, FilesByPatternWithTextCopiesAndTheRuntimeOfBeforeKept) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  ASSERT_EQ(open(true, true, true), 0);
  const Map before = e.init_runtime_par;
  fs::create_directories(out + "/runtime/old_dir");
  write_file_atomic(out + "/runtime/.keep", "");
  write_file_atomic(out + "/runtime/stale.txt", "");
  dump();

  const std::regex pattern(R"(^\d+_[A-Za-z0-9;]+_(.*)_shape.*_float\.npy$)");
  const std::vector<std::string> npys = names_in(out + "/runtime/npy");
  std::vector<std::string> texts;
  for (const std::string& f : npys) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, pattern)) << f;
    texts.push_back(m[1].str() + ".txt");
    // Each text holds every value of its tensor, one a line.
    const std::string text = read_file(out + "/runtime/" + texts.back());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), load_npy(out + "/runtime/npy/" + f).size()) << f;
  }
  EXPECT_EQ(npys.size(), 3u);  // x, c, y
  texts.insert(texts.end(), {".keep", "npy"});
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(names_in(out + "/runtime"), texts);  // stale entries gone, no pull folder left

  // The runtime of before again, with its own settings: eval_memory works after the dump.
  ASSERT_TRUE(e.vexa_runtime);
  EXPECT_EQ(e.init_runtime_par, before);
  EXPECT_TRUE(e.vexa_runtime->get_perf_debug());
  EXPECT_TRUE(e.vexa_runtime->get_eval_memory());
  EXPECT_FALSE(e.vexa_runtime->need_dump());
  EXPECT_TRUE(e.eval_memory(false));
}

TEST_F(Dump, WithoutARuntimeBeforeNoneAfter) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  ASSERT_EQ(e.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, std::nullopt, false, "int8"), 0);
  dump();
  EXPECT_FALSE(e.vexa_runtime);
  EXPECT_EQ(e.use_simulator, std::optional<std::string>("onnx"));  // the simulator stays in use
  EXPECT_EQ(names_in(out + "/runtime/npy").size(), 3u);
  EXPECT_EQ(e.init_runtime_par.at("fallback_prior_device"), Value("cpu"));
}

// A dump whose board inference fails still gives back what was open before: the board
// runtime with its own settings, or the simulator.
TEST_F(Dump, AFailedDumpRunOpensTheRuntimeOfBeforeAgain) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  ASSERT_EQ(open(true, true, false), 0);
  const Map before = e.init_runtime_par;
  RuntimeHost::force("vexa_run:ret=-1");
  EXPECT_THAT(error_of<std::exception>([&] { dump(); }), HasSubstr("vexa run failed"));
  RuntimeHost::unforce();
  ASSERT_TRUE(e.vexa_runtime);
  EXPECT_EQ(e.init_runtime_par, before);
  EXPECT_TRUE(e.vexa_runtime->get_perf_debug());
  EXPECT_FALSE(e.vexa_runtime->need_dump());
  EXPECT_TRUE(e.eval_memory(false));

  e._release_vexa_runtime();
  ASSERT_EQ(e.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, std::nullopt, false, "int8"), 0);
  RuntimeHost::force("vexa_run:ret=-1");
  EXPECT_THAT(error_of<std::exception>([&] { dump(); }), HasSubstr("vexa run failed"));
  RuntimeHost::unforce();
  EXPECT_FALSE(e.vexa_runtime);
  EXPECT_EQ(e.use_simulator, std::optional<std::string>("onnx"));
}

TEST_F(Dump, BoardPathsNamingNoFolderAndFailedPullsAreRefused) {
  if (platform_machine() != "x86_64") GTEST_SKIP() << "adb is packaged for Linux x86-64 hosts only";
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"", "Can not get the dump path on the board"},
      {"/", "names no folder"},
      {"x/..", "names no folder"},
      {"/userdata/vexa_dump/none", "adb pull of the dump '/userdata/vexa_dump/none' failed, ret code: 1"},
  };
  for (const auto& c : cases) {
    RuntimeHost::force("vexa_run:dump_path=" + c.path);
    EXPECT_THAT(error_of([&] { dump(); }), HasSubstr(c.error)) << c.path;
    // Nothing pulled, nothing of the pull left, output_dir itself untouched.
    EXPECT_TRUE(fs::is_empty(out + "/runtime")) << c.path;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"runtime"});
  }
  RuntimeHost::unforce();
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Get dump path success, but detail is empty!") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vexa
