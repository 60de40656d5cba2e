#include "support/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/stopped_caller.h"
#include "support/error.h"
#include "support/files.h"
#include "support/interrupt.h"

namespace vexa {
namespace {

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"two words", "it's \"quoted\"", "a; rm -rf x", "$(id)", "`id`", "*",
                                         "",          "back\\slash",     "new\nline"};
  std::vector<std::string> argv = {"printf", "<%s>\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv);
  ASSERT_TRUE(r.ok()) << r.err;
  std::string want;
  for (const auto& a : args) want += "<" + a + ">\n";
  EXPECT_EQ(r.out, want);

  // The same words through a shell, quoted by shell_quote, arrive intact as well.
  std::vector<std::string> shell_words = {"printf", "<%s>\\n"};
  shell_words.insert(shell_words.end(), args.begin(), args.end());
  const ProcessResult sh = run_process({"/bin/sh", "-c", shell_join(shell_words)});
  EXPECT_EQ(sh.out, want);
  EXPECT_EQ(shell_quote("abc-1.2/x@y"), "abc-1.2/x@y");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote(""), "''");
}

TEST(Process, StatusInputFolderAndEnvironment) {
  ProcessResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  r = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -SIGTERM);

  ProcessOptions o;
  o.input = "line one\nline two\n";
  EXPECT_EQ(run_process({"cat"}, o).out, "line one\nline two\n");
  EXPECT_EQ(run_process({"cat"}).out, "");  // stdin is /dev/null when no input is given

  TempDir dir;
  o = {};
  o.cwd = dir.path();
  o.env = {{"VEXA_PROBE", "x y"}, {"HOME", "/nowhere"}};
  r = run_process({"/bin/sh", "-c", "pwd; echo \"$VEXA_PROBE|$HOME\""}, o);
  EXPECT_EQ(r.out, dir.path() + "\nx y|/nowhere\n");

  EXPECT_THROW(run_process({"vexa-no-such-program"}), ValueError);
  o = {};
  o.cwd = dir.file("missing");
  EXPECT_THROW(run_process({"true"}, o), ValueError);
  // A file that may not be run is named with the reason.
  write_file_atomic(dir.file("plain"), "echo never\n");
  try {
    run_process({dir.file("plain")});
    ADD_FAILURE() << "ran";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("cannot run '{}': Permission denied", dir.file("plain")));
  }
}

TEST(Process, LargeOutputOnBothStreamsAndLargeInput) {
  // 4 MB to stderr before stdout: a reader that drains stdout first would deadlock.
  const ProcessResult r =
      run_process({"/bin/sh", "-c", "head -c 4194304 /dev/zero >&2; head -c 4194304 /dev/zero; echo done"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out.size(), 4194309u);

  ProcessOptions o;
  o.input = std::string(3 << 20, 'a');
  EXPECT_EQ(run_process({"wc", "-c"}, o).out, "3145728\n");
  // A child that stops reading early does not break the caller (no SIGPIPE).
  EXPECT_TRUE(run_process({"head", "-c", "1"}, o).ok());
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessOptions o;
  o.timeout = 1.0;
  // A grandchild keeps the pipes open; the group kill must end it too.
  ProcessResult r = run_process({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30; echo never"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_FALSE(r.ok());

  // A child that closed its output still gets the timeout.
  r = run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);

  // A process that left the group keeps the pipes open; the call still returns.
  r = run_process({"/bin/sh", "-c", "setsid sleep 4 & echo started; sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");

  o.timeout = 30;
  r = run_process({"echo", "quick"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "quick\n");
}

TEST(Process, AStopFromAnotherThreadKillsTheGroup) {
  std::atomic<bool> stop{false};
  ProcessOptions o{.timeout = 60, .stop = &stop};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const ProcessResult r = run_process({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30; echo never"}, o);
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // A flag that stays false changes nothing.
  stop = false;
  EXPECT_EQ(run_process({"echo", "quick"}, o).out, "quick\n");
}

// A caller stopped while its child runs (Ctrl-Z, a supervisor's SIGSTOP) or frozen with it (a
// cgroup freezer): the time of the stop is not the child's, and a child that ended meanwhile
// is the result.
TEST(Process, AStoppedCallerCountsNoTimeOfTheStop) {
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"the child ends while its caller is stopped", "kill -STOP $PPID; sleep 0.2; echo done", "0 done\n"},
      {"the caller and its child stopped together", "kill -STOP $PPID $$; sleep 0.2; echo done", "0 done\n"},
      {"a child that hangs still times out", "kill -STOP $PPID; exec sleep 30", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = test::call_stopped(
        [&] {
          const ProcessResult r = run_process({"/bin/sh", "-c", c.script}, {.timeout = 1});
          return r.timed_out ? std::string("timed out") : fmt::format("{} {}", r.exit_code, r.out);
        },
        2);
    EXPECT_EQ(got, c.want);
  }
}

// A caller killed while its child runs takes the child with it, whatever the child's streams
// and limit.
TEST(Process, TheChildEndsWithAKilledCaller) {
  const std::pair<const char*, ProcessOptions> cases[] = {
      {"captured", {}},
      {"with a timeout", {.timeout = 60}},
      {"with input", {.input = std::string("x")}},
      {"on the caller's streams", {.inherit_stdio = true}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string pid_file = dir.file("pid");
    const std::string script = fmt::format("echo $$ > {0}.new && mv {0}.new {0} && exec sleep 30", pid_file);
    EXPECT_TRUE(test::ends_with_killed_caller([&] { run_process({"/bin/sh", "-c", script}, options); }, pid_file));
  }
}

// The host asks for a stop once the child has begun.
std::string g_begun;
bool child_begun() { return std::filesystem::exists(g_begun); }

TEST(Process, AStopInAGuardedCallKillsTheChildAndIsThrown) {
  TempDir dir;
  g_begun = dir.file("begun");
  const std::string finished = dir.file("finished");
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         fmt::format("touch {}; sleep 30; touch {}", g_begun, finished)};
  set_interrupt_poll(&child_begun);
  {
    const InterruptScope scope;
    EXPECT_THROW(run_process(argv, {.timeout = 60, .interruptible = true}), Interrupted);
    EXPECT_TRUE(std::filesystem::exists(g_begun));
    EXPECT_FALSE(std::filesystem::exists(finished));  // killed, not waited for
  }
  // Outside a guarded call the child runs to its end.
  std::filesystem::remove(g_begun);
  EXPECT_EQ(run_process({"/bin/sh", "-c", fmt::format("touch {}; echo done", g_begun)}, {.interruptible = true}).out,
            "done\n");
  set_interrupt_poll(nullptr);
}

}  // namespace
}  // namespace vexa
