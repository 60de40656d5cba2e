/*
 * Runs real child processes through exec_command and exec_remote_shell and compares the status and
 * text they return. The fixture moves the process into a temporary directory for each test, so a
 * word wrongly run as shell syntax leaves a file there, which TearDown looks for after the test
 * body. The same awkward words go through the argv form and the remote shell form, while a plain
 * command string has its own table of splitting cases.
 */
#include "vexa/host_utils/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/files.h"

namespace vexa {
namespace {

using test::error_of;

// Each touch names a file of its own, so a leftover pwned file tells which kind of shell syntax
// was run. TearDown looks for the numbers 1 to 4; a new number here must be added to that loop.
const std::vector<std::string> kNasty = {
    "a b",       "it's", "\"quoted\"", "; touch pwned1", "$(touch pwned2)", "`touch pwned3`", "x && touch pwned4",
    "tab\there", "",     "*",          "back\\slash",    "$HOME",
};

std::string lines(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + "\n";
  return s;
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer glibc's getcwd allocates the string itself, so TearDown has to free it.
    before_ = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // an injected "touch" would land here
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(before_), 0);
    free(before_);
    for (int k = 1; k <= 4; ++k) EXPECT_FALSE(exists(dir.file("pwned" + std::to_string(k))));
  }
  // An executable script that prints its arguments one per line.
  std::string echo_tool(const std::string& name) {
    const std::string folder = dir.file("dir with space");
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is executed.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  TempDir dir;
  char* before_ = nullptr;
};

TEST_F(Commands, ArgumentsReachTheProgramUnchanged) {
  // The program's own path holds a space, quotes and a command substitution, so argv[0] is tested
  // as strictly as its arguments.
  std::vector<std::string> argv{echo_tool("to'ol; $(touch pwned1) \"x\"")};
  argv.insert(argv.end(), kNasty.begin(), kNasty.end());
  const ExecResult r = exec_command(argv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, lines(kNasty));
}

TEST_F(Commands, RemoteShellSeesEachWordOnce) {
  // /bin/sh -c stands for the board's shell behind "adb shell".
  std::vector<std::string> words{"printf", "%s\\n"};
  words.insert(words.end(), kNasty.begin(), kNasty.end());
  const ExecResult r = exec_remote_shell({"/bin/sh", "-c"}, words);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, lines(kNasty));
}

TEST_F(Commands, TextCommandsSplitAtSpaces) {
  struct Case {
    std::string cmd;
    std::string out;
  };
  // printf repeats its format for each argument, so every bar in the output ends one word. Quotes
  // do not group, a tab stays inside its word, and runs of spaces give no empty words.
  const Case cases[] = {
      {"printf %s| a b", "a|b|"},
      {"  printf  %s|   a  b  ", "a|b|"},
      {"printf %s| a\tb", "a\tb|"},
      {"printf %s| 'a b'", "'a|b'|"},
      {"printf %s| $(touch pwned1) ;touch pwned2", "$(touch|pwned1)|;touch|pwned2|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const ExecResult r = exec_command(c.cmd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, c.out);
  }
}

TEST_F(Commands, StatusAndOutputs) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string text;
  };
  // Status 0 returns what went to stdout, the other rows what went to stderr. A process killed by
  // a signal reports the negated signal number.
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\n"},
      {{"sh", "-c", "echo out; echo err >&2; exit 1"}, 1, "err\n"},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -9 $$"}, -9, ""},
      {{"printf", "a\r\nb\r\n"}, 0, "a\r\nb\r\n"},
      {{"printf", "\\xC4\\xE3\\xBA\\xC3"}, 0, "\u4f60\u597d"},  // GBK
      {{"sh", "-c", "printf '\\304\\343' >&2; exit 2"}, 2, "\u4f60"},
      {{"printf", "caf\\xC3\\xA9"}, 0, "caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const ExecResult r = exec_command(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(Commands, Failures) {
  EXPECT_EQ(error_of([] {
              // The byte E9 starts a multi-byte character in both UTF-8 and GBK, and nothing
              // follows it, so neither decoding succeeds.
              exec_command(std::vector<std::string>{"printf", "ab\\xE9"});
            }),
            "Execute command decode returncode error");
  EXPECT_THROW(exec_command(std::vector<std::string>{"no-such-program-here"}), ValueError);
  EXPECT_THROW(exec_command(std::vector<std::string>{}), ValueError);
  EXPECT_THROW(exec_command(""), ValueError);
  // The child is cut off after 0.2 seconds, so the test does not wait 30. The status is that of a
  // killed process, and the text names the program alone.
  const ExecResult r = exec_command(std::vector<std::string>{"sleep", "30"}, 0.2);
  EXPECT_EQ(r.status, -9);
  EXPECT_EQ(r.text, "sleep timed out after 0.2 seconds");
}

}  // namespace
}  // namespace vexa
