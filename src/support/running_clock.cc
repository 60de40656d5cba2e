#include "support/running_clock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "support/error.h"

namespace vexa {

namespace {

constexpr int64_t kTick = 50'000'000;      // ns between the watcher's notes
constexpr int64_t kSilence = 300'000'000;  // a longer silence: the process did not run
constexpr int kIdleTicks = 200;            // the watcher ticks on this long without a watch

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct State {
  std::mutex mu;
  std::condition_variable wake;
  // When the process was last known to run (steady ns; 0: nobody watches). Stored after
  // `lost` with release, so that a reader of a fresh `seen` finds `lost` up to date.
  std::atomic<int64_t> seen{0};
  std::atomic<int64_t> lost{0};  // ns in which the process did not run
  // Under `mu`: the latest time now() gave past seen + kTick (the process ran until then).
  int64_t shown = 0;
  int watches = 0;
  bool watcher = false;  // the watcher thread exists
  bool ticking = false;  // and notes the time (else it waits on `wake`)
};

void after_fork_in_child();

// Never destroyed: the watcher outlives the statics at the end of the process. A fork waits
// until it is free, so that the child finds it whole.
State& state() {
  static State* s = [] {
    auto* st = new State;
    ::pthread_atfork([] { state().mu.lock(); }, [] { state().mu.unlock(); }, after_fork_in_child);
    return st;
  }();
  return *s;
}

// The child has no watcher and none of its parent's other threads' watches.
void after_fork_in_child() {
  State& s = state();
  s.watcher = s.ticking = false;
  s.watches = 0;
  s.seen.store(0, std::memory_order_relaxed);
  s.mu.unlock();
}

// Under `mu`, at steady time `t`: a silence since `seen` longer than kSilence is time lost
// but for what the process may have run of it (a tick, or up to the latest time shown).
void note(State& s, int64_t t, bool watcher) {
  const int64_t seen = s.seen.load(std::memory_order_relaxed);
  if (seen == 0) return;
  if (t - seen > kSilence) {
    const int64_t ran_until = std::max(seen + kTick, s.shown);
    s.lost.fetch_add(t - ran_until, std::memory_order_relaxed);
    s.seen.store(t, std::memory_order_release);
  } else if (watcher) {
    s.seen.store(t, std::memory_order_release);
  } else {
    s.shown = std::max(s.shown, t);
  }
}

void* watch_loop(void*) {
  State& s = state();
  std::unique_lock lock(s.mu);
  for (int idle = 0;;) {
    if (!s.ticking) {
      s.seen.store(0, std::memory_order_relaxed);
      s.wake.wait(lock, [&] { return s.ticking; });
      idle = 0;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTick));
    lock.lock();
    note(s, steady_ns(), true);
    if (s.watches > 0)
      idle = 0;
    else if (++idle >= kIdleTicks)
      s.ticking = false;
  }
  return nullptr;
}

// A detached thread on a small stack (its reserve counts against an address-space limit)
// with every signal blocked, so that the process's signals go to the threads that expect them.
void start_thread(void* (*body)(void*), void* arg, const char* what) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 128 << 10);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, body, arg);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) fail("cannot start the thread that {}: {}", what, std::strerror(rc));
}

struct Alarm {
  RunningClock::time_point at;
  int sig;
  pid_t thread;
  RunningClock::Watch watch;
};

void* alarm_loop(void* arg) {
  const std::unique_ptr<Alarm> a(static_cast<Alarm*>(arg));
  for (auto now = RunningClock::now(); now < a->at; now = RunningClock::now())
    std::this_thread::sleep_for(std::min<RunningClock::duration>(a->at - now, std::chrono::nanoseconds(kTick)));
  ::tgkill(::getpid(), a->thread, a->sig);
  return nullptr;
}

}  // namespace

RunningClock::time_point RunningClock::now() noexcept {
  State& s = state();
  const int64_t seen = s.seen.load(std::memory_order_acquire);
  const int64_t lost = s.lost.load(std::memory_order_acquire);
  const int64_t t = steady_ns();
  if (seen == 0 || t - seen <= kTick) return time_point(std::chrono::nanoseconds(t - lost));
  // The watcher is late: it may have been stopped with the process, or just not run yet.
  const std::lock_guard lock(s.mu);
  const int64_t later = steady_ns();
  note(s, later, false);
  return time_point(std::chrono::nanoseconds(later - s.lost.load(std::memory_order_relaxed)));
}

RunningClock::Watch::Watch() {
  State& s = state();
  const std::lock_guard lock(s.mu);
  if (!s.watcher) {
    start_thread(watch_loop, nullptr, "watches for stops of the process");
    s.watcher = true;
  }
  ++s.watches;
  if (!s.ticking) {
    s.ticking = true;
    s.seen.store(steady_ns(), std::memory_order_release);
    s.wake.notify_one();
  }
}

void RunningClock::signal_at(time_point at, int sig) {
  auto a = std::unique_ptr<Alarm>(new Alarm{at, sig, ::gettid(), {}});
  start_thread(alarm_loop, a.get(), "keeps a time limit");
  a.release();
}

RunningClock::Watch::~Watch() {
  State& s = state();
  const std::lock_guard lock(s.mu);
  if (s.watches > 0) --s.watches;
}

}  // namespace vexa
