#include "support/interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "support/kept_threads.h"

namespace vexa {

namespace {

std::atomic<bool (*)()> g_poll{nullptr};
// The signal noted by the handler (0: none) and the number of guarded calls running.
volatile sig_atomic_t g_noted = 0;
std::mutex g_mu;
int g_scopes = 0;
struct sigaction g_before_int {
}, g_before_term{};
bool g_own_int = false, g_own_term = false;

thread_local int t_depth = 0;
// On a thread that run_on_thread started for a guarded call: the stop its caller found.
thread_local const std::atomic<int>* t_relay = nullptr;
// When check_interrupt_often last asked the host.
thread_local std::chrono::steady_clock::time_point t_polled{};

// How often a caller waiting for its thread's work asks the host for a stop.
constexpr std::chrono::milliseconds kPollEvery{20};
// How often the loop points inside a step ask it.
constexpr std::chrono::milliseconds kOftenPollEvery{5};

extern "C" void note_signal(int sig) { g_noted = sig; }

// Takes `sig` over when the process leaves it at its default action.
bool take_over(int sig, struct sigaction& before) {
  if (::sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return false;
  struct sigaction mine {};
  mine.sa_handler = note_signal;
  ::sigemptyset(&mine.sa_mask);
  return ::sigaction(sig, &mine, nullptr) == 0;
}

// The stop this thread is told of without asking the host: a signal noted, or its caller's.
int noted_stop() {
  if (const int sig = g_noted) return sig;
  return t_relay ? t_relay->load() : 0;
}

bool host_asks_stop() {
  bool (*poll)() = g_poll.load();
  return poll && poll();
}

}  // namespace

void set_interrupt_poll(bool (*poll)()) { g_poll.store(poll); }

void check_interrupt() {
  if (t_depth == 0 && !t_relay) return;
  if (const int sig = noted_stop()) throw Interrupted{sig};
  if (!t_relay && host_asks_stop()) throw Interrupted{SIGINT};
}

void check_interrupt_often() {
  if (t_depth == 0 && !t_relay) return;
  if (const int sig = noted_stop()) throw Interrupted{sig};
  if (t_relay) return;  // the caller asks the host
  const auto now = std::chrono::steady_clock::now();
  if (now - t_polled < kOftenPollEvery) return;
  t_polled = now;
  if (host_asks_stop()) throw Interrupted{SIGINT};
}

void run_on_thread(const std::function<void()>& work) {
  const bool guarded = t_depth > 0 || t_relay;
  std::atomic<int> stop{0};
  std::future<void> done = run_on_kept_thread([&] {
    const std::atomic<int>* const before = t_relay;
    if (guarded) t_relay = &stop;
    try {
      work();
    } catch (...) {
      t_relay = before;
      throw;
    }
    t_relay = before;
  });
  std::optional<Interrupted> stopped;
  while (done.wait_for(kPollEvery) != std::future_status::ready) {
    if (!guarded || stopped) continue;
    try {
      check_interrupt();
    } catch (const Interrupted& i) {
      stopped = i;
      stop.store(i.signal);
    }
  }
  if (stopped) throw *stopped;
  done.get();
}

InterruptScope::InterruptScope(std::function<void()> on_end) : on_end_(std::move(on_end)) {
  if (t_depth++ > 0) return;
  outer_ = true;
  const std::lock_guard lock(g_mu);
  if (g_scopes++ > 0) return;
  g_noted = 0;
  g_own_int = take_over(SIGINT, g_before_int);
  g_own_term = take_over(SIGTERM, g_before_term);
}

InterruptScope::~InterruptScope() {
  --t_depth;
  if (!outer_) return;
  int sig = 0;
  {
    const std::lock_guard lock(g_mu);
    if (--g_scopes > 0) return;
    if (g_own_int) ::sigaction(SIGINT, &g_before_int, nullptr);
    if (g_own_term) ::sigaction(SIGTERM, &g_before_term, nullptr);
    g_own_int = g_own_term = false;
    sig = g_noted;
    g_noted = 0;
  }
  if (sig == 0) return;
  if (on_end_) try {
      on_end_();
    } catch (...) {
      // The process ends now: what on_end could not remove stays.
    }
  ::raise(sig);
}

}  // namespace vexa
