// Engine construction and release, the check switch by build and verbosity, and the
// traceback printer with its upgrade hint.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "vexa/vexa_log/version.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Two engines live side by side here, so the test can show that each has a temporary folder of its
// own and that releasing one leaves the other's for its own destructor.
TEST(Engine, ConstructionAndRelease) {
  LogRecorder log;
  auto a = std::make_unique<VEXABase>("/somewhere/else", false);
  auto b = std::make_unique<VEXABase>("", false);
  ASSERT_TRUE(a->temp_dir && b->temp_dir);
  const std::string dir_a = a->temp_dir->path(), dir_b = b->temp_dir->path();
  EXPECT_NE(dir_a, dir_b);
  EXPECT_TRUE(std::filesystem::is_directory(dir_a));
  // The mask perms::all is 07777, so the comparison also covers the set-id and sticky bits: the
  // folder must be exactly 0700.
  EXPECT_EQ(std::filesystem::status(dir_a).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(a->check_vexa_path, path_join(dir_a, "check.vexa"));
  // The path given to the first engine has no effect on root_dir, because an engine built with an
  // empty string gets the same value.
  EXPECT_EQ(a->root_dir, b->root_dir);
  EXPECT_EQ(a->ir_opset, 17);
  EXPECT_EQ(a->tf_ver, (std::vector<std::string>{"1.12.0", "2.14.0"}));
  EXPECT_EQ(a->args, nullptr);
  EXPECT_TRUE(a->inputs_meta.empty());
  EXPECT_FALSE(a->debug_convert_skip);
  EXPECT_FALSE(debug_disable_vexac());
  EXPECT_EQ(a->toolkit_version, toolkit_version());
  EXPECT_THAT(log.lines().at(0), HasSubstr("I vexa-lumora2 version: " + toolkit_version()));

  // Files the engine did not make stay where they are; its own folder goes.
  TempDir mine;
  write_file_atomic(mine.file("keep.txt"), "x");
  // check_dir now names a folder that the engine did not create; release() must not delete what it
  // points at.
  a->check_dir = mine.path();
  a->release();
  EXPECT_FALSE(std::filesystem::exists(dir_a));
  EXPECT_FALSE(a->check_vexa_path);
  EXPECT_TRUE(std::filesystem::exists(mine.file("keep.txt")));
  b.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_b));  // destruction removes it too
}

TEST(Engine, CheckSwitchByBuildAndVerbosity) {
  struct Case {
    Value verbose;
    bool release, check;
  };
  // In a source build true and the non-empty texts switch the check on, while false, None and ""
  // leave it off. In a release build "debug" alone does so: true and "DEBUG" both give false.
  const std::vector<Case> cases = {
      {true, false, true},    {"info", false, true},  {false, false, false}, {Value(), false, false},
      {"", false, false},     {true, true, false},    {"debug", true, true}, {"debug", false, true},
      {"DEBUG", false, true}, {"DEBUG", true, false},
  };
  // The release flag is shared by the whole process. It is put back after the loop, which EXPECT
  // failures do not leave early.
  const bool was_release = VEXALog::release();
  for (const Case& c : cases) {
    SCOPED_TRACE(repr(c.verbose) + (c.release ? " release" : " source"));
    VEXALog::set_release(c.release);
    EXPECT_EQ(VEXABase("", c.verbose).check, c.check);
  }
  VEXALog::set_release(was_release);
}

TEST(Engine, TracebackPrinter) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;
  };
  // An empty line is dropped but a line of three spaces is kept, so "   \nx" gives two error
  // lines. The empty text gives none, and the hint is still printed.
  const std::vector<Case> cases = {
      {"first line\n\nsecond line\n", {"first line", "second line"}},
      {"", {}},
      {"   \nx", {"   ", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new recorder for each case makes the line indexes below start at 0.
    LogRecorder log;
    const int64_t warned = VEXALog::n_warn();
    VEXABase::_print_traceback(c.text);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), c.errors.size() + 1);
    for (size_t i = 0; i < c.errors.size(); ++i) EXPECT_THAT(lines[i], ::testing::EndsWith(": " + c.errors[i]));
    EXPECT_EQ(lines.back(),
              "W If you can't handle this error, please try updating to the latest version of the lumora2 and runtime "
              "from:\n  \n  If the error still exists in the latest version, please collect the corresponding error "
              "logs and the model,\n  convert script, and input data that can reproduce the problem, and then submit "
              "an issue on:\n  ");
    EXPECT_EQ(VEXALog::n_warn(), warned + 1);
  }
}

TEST(Engine, PublicCallsReportFailuresInternalOnesPassThem) {
  VEXABase engine("", false);
  LogRecorder log;
  const std::string wrapped = error_of([&] { engine.config(nullptr); });
  EXPECT_EQ(wrapped, "The config args must not be None!");
  EXPECT_EQ(log.lines().front(), "E config: The config args must not be None!");  // the call's own name
  EXPECT_EQ(log.debugs().size(), 1u);                                             // the trace, for the log files
  EXPECT_THAT(log.debugs().front(), HasSubstr("Traceback (most recent call last):"));
  // No config() has succeeded on this engine, so the call stops at its first precondition and its
  // message arrives unchanged.
  const std::string raw = error_of([&] { engine._create_ir_and_inputs_meta(relu_model({1, 2})); });
  EXPECT_EQ(raw, "Please call vexa.config first!");
}

}  // namespace
}  // namespace vexa
