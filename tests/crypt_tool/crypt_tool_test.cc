// The encryption tool: its three arguments, the key from the environment, the levels it
// takes and the files it refuses; what it writes decrypts to the device model.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypt_format.h"
#include "support/files.h"
#include "support/process.h"
#include "vexa/fbs/device_model.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

using ::testing::HasSubstr;
namespace dm = device_model;

// Every test gets its own temporary directory and a plain model, then runs the tool as a separate
// process, so it can judge the tool only by exit code, error output and the files left behind.
class CryptTool : public ::testing::Test {
 protected:
  // The same bytes are kept in `model` and on disk, so tests can compare decrypted output with
  // memory. The blank in the file name checks that paths reach the tool whole.
  void SetUp() override {
    dm::Content c;
    c.target_platform = "qz0300";
    model = dm::write(c);
    write_file_atomic(dir.file("in model.vexa"), model);
  }
  ProcessResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    // `args` is a by-value copy, so putting the program path in front leaves the caller's list as
    // it was.
    args.insert(args.begin(), *get_vexa_crypt_tool_path());
    return run_process(args, {.env = std::move(env)});
  }
  static constexpr const char* kKey = "correct horse battery staple";
  using KV = std::vector<std::pair<std::string, std::string>>;
  TempDir dir;
  std::string model;
};

TEST_F(CryptTool, EncryptsWithEachLevelAndTheKeyOfTheEnvironment) {
  for (const char* level : {"1", "2", "3"}) {
    SCOPED_TRACE(level);
    const std::string out = dir.file(std::string("out ") + level + ".vexa");
    const ProcessResult r = run({dir.file("in model.vexa"), out, level}, {{"VEXA_CRYPT_KEY", kKey}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string enc = read_file(out);
    EXPECT_EQ(dm::read_header(enc).kind, dm::Kind::encrypted);
    // `substr` throws if the model is shorter than 64 bytes, so the model from `SetUp` must stay
    // at least that long.
    EXPECT_EQ(enc.find(model.substr(64)), std::string::npos);  // the description is not in the clear
    EXPECT_EQ(crypt::decrypt(enc, kKey), model);
    EXPECT_THROW(crypt::decrypt(enc, "another key"), crypt::CryptError);
  }
  // The key from a file.
  write_file_atomic(dir.file("key.txt"), std::string(kKey) + "\n");
  // The key file ends in a line break but decryption below uses `kKey` without one, so the tool
  // has to drop it.
  ASSERT_EQ(run({dir.file("in model.vexa"), dir.file("f.vexa"), "2"}, {{"VEXA_CRYPT_KEY_FILE", dir.file("key.txt")}})
                .exit_code,
            0);
  EXPECT_EQ(crypt::decrypt(read_file(dir.file("f.vexa")), kKey), model);
}

TEST_F(CryptTool, RefusalsWriteNothing) {
  write_file_atomic(dir.file("plain.txt"), "not a model");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    KV env;
    int code;
    const char* message;
  };
  const std::string in = dir.file("in model.vexa"), out = dir.file("o.vexa");
  // Exit codes tell the refusals apart: 2 for the key, 3 for the level, 4 for input of the wrong
  // kind, and 1 for a missing input or a wrong argument count.
  const std::vector<Case> cases = {
      {"no key", {in, out, "1"}, {{"VEXA_CRYPT_KEY", ""}, {"VEXA_CRYPT_KEY_FILE", ""}}, 2, "no key"},
      {"bad level", {in, out, "9"}, {{"VEXA_CRYPT_KEY", kKey}}, 3, "unsupported crypt level '9'"},
      {"no device model", {dir.file("plain.txt"), out, "1"}, {{"VEXA_CRYPT_KEY", kKey}}, 4, "is no device model"},
      {"missing input", {dir.file("none.vexa"), out, "1"}, {{"VEXA_CRYPT_KEY", kKey}}, 1, "none.vexa"},
      {"two arguments", {in, out}, {{"VEXA_CRYPT_KEY", kKey}}, 1, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // All cases share `out`, so a file left by one case also fails those after it; look at the
    // first failure.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(CryptTool, AnOutputThatIsTheInputIsRefusedAndThePlainModelKept) {
  const std::string in = dir.file("in model.vexa");
  std::filesystem::create_symlink(in, dir.file("link.vexa"));
  std::filesystem::create_hard_link(in, dir.file("hard.vexa"));
  const std::string parent = std::filesystem::path(in).parent_path().string();
  // Comparing path text would catch only the first spelling. Normalising handles `/./` and
  // resolving links handles the symlink, but the hard link is a second name for the same file,
  // which only file identity reveals.
  for (const std::string& out : {in, parent + "/./in model.vexa", dir.file("link.vexa"), dir.file("hard.vexa")}) {
    SCOPED_TRACE(out);
    const ProcessResult r = run({in, out, "1"}, {{"VEXA_CRYPT_KEY", kKey}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("the output model '" + out + "' is the input model"));
    // Checked after each run, because opening the output for writing could truncate the only plain
    // copy.
    EXPECT_EQ(read_file(in), model);
  }
}

}  // namespace
}  // namespace vexa
