// The encryption call (the packaged tool, its arguments and exit status) and the demo
// project request's preconditions and overwrite.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "built_engine.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using Encrypt = BuiltEngine;

TEST_F(Encrypt, PackagedToolWritesAModelTheLoaderRecognises) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(e.export_vexa(dir.file("m.vexa")), 0);
  {
    ScopedEnv key("VEXA_CRYPT_KEY", "a passphrase of the test");
    EXPECT_EQ(e.get_encrypted_vexa_model(dir.file("m.vexa"), dir.file("m enc.vexa"), 3), 0);
  }
  VEXABase fresh("", false);
  EXPECT_EQ(fresh.load_vexa(dir.file("m enc.vexa")), 0);
  EXPECT_THAT(log.warnings().back(), HasSubstr("is an encrypted model"));

  ScopedEnv no_key("VEXA_CRYPT_KEY", nullptr);
  ScopedEnv no_key_file("VEXA_CRYPT_KEY_FILE", nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(e.get_encrypted_vexa_model(dir.file("m.vexa"), dir.file("x.vexa"), 1), 2);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("no key"));
}

TEST_F(Encrypt, ArgumentsAndExitStatusOfTheTool) {
  // A tool of the test's own at the packaged place: it checks its arguments and exits with
  // the status given as the level.
  const std::string tool_dir = dir.file("root/3rdparty/platform-tools/vexa_crypt/linux-x86_64");
  fs::create_directories(tool_dir);
  const std::string tool = tool_dir + "/vexa_crypt_tool";
  write_file_atomic(tool, "#!/bin/sh\n[ \"$1\" = 'in model; $(x)' ] && [ $# -eq 3 ] || exit 7\nexit \"$3\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  const auto saved = platform_settings();
  set_root_dir(dir.file("root"));
  VEXABase e("", false);
  EXPECT_EQ(e.get_encrypted_vexa_model("in model; $(x)", "out", 0), 0);
  EXPECT_EQ(e.get_encrypted_vexa_model("in model; $(x)", "out", 1), 1);
  EXPECT_EQ(e.get_encrypted_vexa_model("in model; $(x)", "out", "255"), -1);
  EXPECT_EQ(e.get_encrypted_vexa_model("other", "out", 1), 7);
  fs::remove(tool);
  EXPECT_EQ(e.get_encrypted_vexa_model("in", "out", 1), -1);
  EXPECT_THAT(log.lines().back(), HasSubstr("Can not run vexa_crypt_tool"));
  set_platform_settings(*saved);
}

using Demo = BuiltEngine;

TEST_F(Demo, PreconditionsAndOverwrite) {
  VEXABase e("", false);
  build(e);
  const std::string folder = dir.file("demo");
  // A refusal is an error line (and -1).
  EXPECT_EQ(e.demo_emitter(folder), -1);
  EXPECT_EQ(log.lines().back(), "E demo_emitter: Please call 'export_vexa' first! skip demo_emitter!");
  ASSERT_EQ(e.export_vexa(dir.file("m.vexa")), 0);

  // An existing folder: refused without overwrite; with overwrite only an earlier demo
  // output may go, so a folder of the user's stays as it is.
  fs::create_directory(folder);
  write_file_atomic(folder + "/keep.txt", "mine");
  for (const Value& keep : {Value(false), Value(), Value(0)}) {
    SCOPED_TRACE(repr(keep));
    EXPECT_EQ(e.demo_emitter(folder, Value(), keep), -1);
    EXPECT_EQ(log.lines().back(), "E demo_emitter: The output_folder '" + folder +
                                      "' already exists, please set 'overwrite=True', skip demo_emitter!");
  }
  EXPECT_EQ(e.demo_emitter(folder, Value(), true), -1);
  EXPECT_EQ(log.lines().back(), "E demo_emitter: The output_folder '" + folder +
                                    "' already exists and is not a demo project made by demo_emitter, it is not "
                                    "removed, skip demo_emitter!");
  EXPECT_TRUE(fs::exists(folder + "/keep.txt"));

  // Input checks; no folder is made.
  const std::string fresh = dir.file("demo_new");
  EXPECT_THAT(error_of([&] {
                e.demo_emitter(fresh, List{"a", "b"}, Value());
              }),
              HasSubstr("Feed 2 inputs, but the model has 1 inputs!"));
  EXPECT_THAT(error_of([&] { e.demo_emitter(fresh, dir.file("none.npy"), Value()); }),
              HasSubstr("The input file '" + dir.file("none.npy") + "' not found!"));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(folder + "/keep.txt"));

  // An earlier demo folder (it holds the marker) is removed and made again.
  write_file_atomic(folder + "/" + std::string(kDemoMarker), "");
  EXPECT_EQ(e.demo_emitter(folder, Value(), true), 0);
  EXPECT_THAT(log.warnings().back(),
              HasSubstr("already exists, overwrite is set True, remove folder and re-create files."));
  EXPECT_FALSE(fs::exists(folder + "/keep.txt"));
  EXPECT_TRUE(fs::exists(folder + "/src/main.cc"));
  EXPECT_TRUE(fs::exists(folder + "/" + std::string(kDemoMarker)));
  EXPECT_EQ(read_file(folder + "/run.sh").substr(read_file(folder + "/run.sh").rfind("./")),
            "./vexa_app_demo m.vexa\n");
}

}  // namespace
}  // namespace vexa
