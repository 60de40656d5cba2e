#include "support/interrupt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.h"

namespace vexa {
namespace {

bool poll_answer = false;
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

}  // namespace
}  // namespace vexa
