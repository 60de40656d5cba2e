#include "support/kept_threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/interrupt.h"

namespace vexa {
namespace {

thread_local int t_tasks = 0;

TEST(KeptThreads, AResultOrAnErrorComesBackAfterTheWorkIsGone) {
  // What the work holds is destroyed before its future is ready.
  std::atomic<bool> released{false};
  struct Holder {
    std::atomic<bool>* flag;
    explicit Holder(std::atomic<bool>* f) : flag(f) {}
    Holder(Holder&& o) noexcept : flag(std::exchange(o.flag, nullptr)) {}
    Holder(const Holder&) = delete;
    ~Holder() {
      if (flag) *flag = true;
    }
  };
  std::future<int> answer = run_on_kept_thread([h = Holder(&released)] { return 42; });
  EXPECT_EQ(answer.get(), 42);
  EXPECT_TRUE(released);

  bool ran = false;
  run_on_kept_thread([&] { ran = true; }).get();
  EXPECT_TRUE(ran);

  std::future<std::string> failed = run_on_kept_thread([]() -> std::string { throw std::runtime_error("bad read"); });
  try {
    failed.get();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad read");
  }
  // Not a std::exception: a stop passes as it is.
  EXPECT_THROW(run_on_kept_thread([] { throw Interrupted{SIGINT}; }).get(), Interrupted);
}

// A caller that hands the next task as soon as the last one is ready finds the thread that ran
// it free, even while that thread still lets go of what the task left (here a result whose
// moved-from husk takes a while to go): no thread is started for it, and each thread runs
// many tasks.
TEST(KeptThreads, TasksOneAfterAnotherStartNoThread) {
  struct SlowToGo {
    int value = 0;
    bool husk = false;
    explicit SlowToGo(int v) : value(v) {}
    SlowToGo(SlowToGo&& o) noexcept : value(o.value) { o.husk = true; }
    ~SlowToGo() {
      if (husk) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  run_on_kept_thread([] {}).get();
  const int kept = kept_thread_count();
  int most = 0;
  for (int i = 0; i < 50; ++i)
    most = std::max(most, run_on_kept_thread([] { return SlowToGo(++t_tasks); }).get().value);
  EXPECT_EQ(kept_thread_count(), kept);
  EXPECT_GT(most, 1) << "every task ran on a thread of its own";
}

// Tasks that wait for each other run side by side, each on a thread; the threads stay for
// later tasks.
TEST(KeptThreads, TasksThatRunTogetherGetAThreadEach) {
  constexpr int kTogether = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kTogether; });
  };
  std::vector<std::future<bool>> together;
  for (int i = 0; i < kTogether; ++i) together.push_back(run_on_kept_thread(meet));
  for (std::future<bool>& f : together) EXPECT_TRUE(f.get()) << "a task waited for a thread";
  const int kept = kept_thread_count();
  EXPECT_GE(kept, kTogether);
  for (int i = 0; i < 20; ++i) run_on_kept_thread([] {}).get();
  EXPECT_EQ(kept_thread_count(), kept);
}

// A forked child's copy of the kept threads has no threads: its tasks run all the same.
TEST(KeptThreads, AForkedChildRunsItsTasks) {
  run_on_kept_thread([] {}).get();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_on_kept_thread([] { return 7; }).get() + run_on_kept_thread([] { return 5; }).get());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 12);
}

// The guarded calls' work (the MMSE search, the bias correction) goes to kept threads too: a
// thread of its own for each call left what libraries keep per thread behind. A stop relayed
// to one work does not reach the next on the same thread.
TEST(KeptThreads, WorkHandedToRunOnThreadRunsOnThreadsThatStay) {
  int most = 0;
  for (int i = 0; i < 50; ++i) run_on_thread([&] { most = std::max(most, ++t_tasks); });
  EXPECT_GT(most, 1) << "every call ran on a thread of its own";

  set_interrupt_poll([] { return true; });
  {
    const InterruptScope scope;
    EXPECT_THROW(run_on_thread([] {
                   for (;;) {
                     check_interrupt();
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   }
                 }),
                 Interrupted);
  }
  set_interrupt_poll(nullptr);
  for (int i = 0; i < 20; ++i)
    EXPECT_NO_THROW(run_on_kept_thread([] {
                      check_interrupt();
                      check_interrupt_often();
                    }).get());
}

}  // namespace
}  // namespace vexa
