#include "support/interrupt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../common/held_on_thread.h"
#include "support/error.h"
#include "support/files.h"

namespace vexa {
namespace {

std::atomic<bool> poll_answer{false};
bool poll() { return poll_answer; }

TEST(Interrupt, OnlyAGuardedCallIsStopped) {
  set_interrupt_poll(&poll);
  poll_answer = true;
  EXPECT_NO_THROW(check_interrupt());  // no scope: nothing is stopped
  {
    const InterruptScope scope;
    try {
      check_interrupt();
      ADD_FAILURE() << "no stop";
    } catch (const Interrupted& i) {
      EXPECT_EQ(i.signal, SIGINT);
    }
    poll_answer = false;
    EXPECT_NO_THROW(check_interrupt());
  }
  set_interrupt_poll(nullptr);
}

std::atomic<int> polls{0};
bool counted_poll() {
  ++polls;
  return poll_answer;
}

// The loop points of a long step: outside a guarded call they do nothing; inside one they ask
// the host at most every few milliseconds however often they run, and throw once it answers.
TEST(Interrupt, LoopPointsAskTheHostSeldomAndStopOnceItAnswers) {
  set_interrupt_poll(&counted_poll);
  poll_answer = true;
  polls = 0;
  for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(check_interrupt_often());
  EXPECT_EQ(polls, 0);
  {
    const InterruptScope scope;
    poll_answer = false;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200000; ++i) check_interrupt_often();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(polls, ms.count() / 5 + 1);
    poll_answer = true;
    bool stopped = false;
    for (int i = 0; i < 2000 && !stopped; ++i) {
      try {
        check_interrupt_often();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } catch (const Interrupted& e) {
        stopped = e.signal == SIGINT;
      }
    }
    EXPECT_TRUE(stopped);
  }
  set_interrupt_poll(nullptr);
  poll_answer = false;
}

TEST(Interrupt, TheDispositionsOfBeforeAreBackAfterTheScope) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    const InterruptScope outer;
    const InterruptScope inner;
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A SIGTERM during a guarded call stops it at the next check; the scope's end removes what
// it was given to remove and the process ends by the signal.
TEST(Interrupt, ASigtermStopsTheCallAndEndsTheProcessAfterTheCleanUp) {
  TempDir dir;
  const std::string left = dir.file("left");
  const std::string stage = dir.file("stage");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::filesystem::create_directory(left);
    bool stopped = false;
    {
      const InterruptScope scope([&] { std::filesystem::remove_all(left); });
      ::raise(SIGTERM);  // noted, not acted on yet
      std::ofstream(stage) << "alive";
      try {
        check_interrupt();
      } catch (const Interrupted& i) {
        stopped = i.signal == SIGTERM;
      }
      if (!stopped) ::_exit(3);
    }
    ::_exit(4);  // not reached: the scope's end raises the signal again
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(std::filesystem::exists(stage));
  EXPECT_FALSE(std::filesystem::exists(left));
}

// A guarded call that never reaches a check (stuck in a library that retries for ever) does not
// keep a SIGTERM from ending the process: a few seconds on, the process ends by the signal as
// outside a call, its temporary files removed. With the process's own handler (it has a
// temporary folder) and with the guarded call's alone.
TEST(Interrupt, ASigtermEndsTheProcessWhoseGuardedCallNeverChecks) {
  for (const bool temporaries : {true, false}) {
    SCOPED_TRACE(temporaries ? "the process's handler" : "the call's handler");
    TempDir parent;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      std::optional<TempDir> own;
      if (temporaries) own.emplace("stuck-", parent.path());
      const InterruptScope scope;
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      for (;;) ::pause();  // no check: the SIGTERM is only noted
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the SIGTERM did not end the process";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
  }
}

// A process forked while another thread runs a guarded call has no such call: a SIGTERM ends
// it, where the parent's call would have noted it.
TEST(Interrupt, ASigtermEndsAChildForkedWhileAnotherThreadRanAGuardedCall) {
  const test::HeldOnThread call([] { return InterruptScope(); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::raise(SIGTERM);
    ::_exit(5);  // noted for a call that never ends here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// Work handed to a thread of its own: a stop the guarded caller polls for stops it at its next
// check there, and is thrown to the caller once the work has unwound; outside a guarded call the
// work runs unchecked, and what it throws comes through.
TEST(Interrupt, WorkOnAThreadOfItsOwnStopsAtTheCallersStop) {
  set_interrupt_poll(&poll);
  poll_answer = false;
  std::atomic<bool> unwound{false};
  const auto work = [&] {
    struct Unwind {
      std::atomic<bool>& flag;
      ~Unwind() { flag = true; }
    } unwind{unwound};
    for (;;) {
      check_interrupt();
      poll_answer = true;  // asked while the work runs; the caller's poll finds it
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  {
    const InterruptScope scope;
    try {
      run_on_thread(work);
      ADD_FAILURE() << "no stop";
    } catch (const Interrupted& i) {
      EXPECT_EQ(i.signal, SIGINT);
      EXPECT_TRUE(unwound);
    }
  }
  poll_answer = true;
  int runs = 0;
  EXPECT_NO_THROW(run_on_thread([&] {
    for (; runs < 3; ++runs) check_interrupt();
  }));
  EXPECT_EQ(runs, 3);
  EXPECT_THROW(run_on_thread([] { fail("bad"); }), ValueError);
  set_interrupt_poll(nullptr);
  poll_answer = false;
}

}  // namespace
}  // namespace vexa
