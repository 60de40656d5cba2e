// The facade: the defaults of every configuration key, keyword configuration with extra
// settings, and its forwards to the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "../common/error_of.h"
#include "../common/held_on_thread.h"
#include "../common/model_builder.h"
#include "vexa/facade/vexa.h"

#include "support/files.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::HasSubstr;

TEST(Facade, DefaultsCoverEveryNamedKeyInOrder) { EXPECT_EQ(VEXA::config_defaults().keys(), config_param_names()); }

TEST(Facade, KeywordConfiguration) {
  struct Case {
    const char* name;
    Map keys;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"target only", {{"target_platform", "qz0300"}}, ""},
      {"defaults need a target", {}, "The 'target_platform' has not been set yet"},
      {"extra setting", {{"target_platform", "qz0300"}, {"sram_prefer", true}}, ""},
      {"unknown name",
       {{"target_platform", "qz0300"}, {"optimisation_level", 2}},
       "'optimisation_level' is not support! Maybe you mean 'optimization_level'?"},
      {"abbreviated words",
       {{"target_platform", "qz0300"}, {"opt_level", 2}},
       "'opt_level' is not support! Maybe you mean 'optimization_level'?"},
      {"kwargs is no key", {{"target_platform", "qz0300"}, {"kwargs", Map{}}}, "'kwargs' is not support!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXA vexa;
    const std::string err = error_of([&] { EXPECT_EQ(vexa.config(c.keys), 0); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>");
      ASSERT_NE(vexa.base().args, nullptr);
      const ConfigArgs& args = *vexa.base().args;
      for (const auto& [k, v] : VEXA::config_defaults()) {
        if (!c.keys.contains(k)) {
          EXPECT_EQ(args.at(k), v) << k;
        }
      }
      EXPECT_EQ(args.at("kwargs").as_map().size(), c.keys.size() - 1);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
}

TEST(Facade, LoadsAndReleases) {
  TempDir dir;
  const onnx::ModelProto m = test::ModelBuilder(13).input("x", {2}).output("y", {2}).node("Relu", {"x"}, {"y"}).build();
  const std::string path = dir.file("m.onnx");
  write_file_atomic(path, m.SerializeAsString());

  VEXA vexa;
  ASSERT_EQ(vexa.config({{"target_platform", "qz0210"}}), 0);
  ASSERT_EQ(vexa.load_onnx(path), 0);
  EXPECT_EQ(vexa.base().inputs_meta.at("attrs").as_map().keys(), (std::vector<std::string>{"x", "y"}));
  const std::string temp = vexa.base().temp_dir->path();
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  vexa.release();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(vexa.base().ir, nullptr);
  EXPECT_FALSE(vexa.base().check_vexa_path);
}

// A call of another thread held the engine at the fork: in the child that call never ends,
// so every call there is refused at once, naming it. An engine that no call held at the fork,
// and a new one, serve the child.
TEST(EngineLock, AForkedChildIsRefusedAnEngineThatAnotherThreadHeldAtTheFork) {
  EngineLock held_at_fork, free_at_fork;
  std::optional<test::HeldOnThread> build(std::in_place, [&] { return held_at_fork.hold("build"); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that waits for ever ends by the alarm
    const std::string refusal =
        "inference was called on an engine whose build was running on another thread when this process was forked "
        "from process " +
        std::to_string(::getppid()) + ": that build never ends in this process";
    int wrong = 0;
    for (const bool query : {false, true})
      if (error_of([&] { const EngineLock::Held held = held_at_fork.hold("inference", query); }).find(refusal) != 0)
        ++wrong;
    { const EngineLock::Held held = free_at_fork.hold("inference"); }
    EngineLock fresh;
    { const EngineLock::Held held = fresh.hold("build"); }
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  build.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  { const EngineLock::Held held = held_at_fork.hold("release"); }  // free again in the parent
}

}  // namespace
}  // namespace vexa
