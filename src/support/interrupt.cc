#include "support/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "support/kept_threads.h"

#include "support/files.h"

namespace vexa {

namespace {

std::atomic<bool (*)()> g_poll{nullptr};
// The signal noted by the handlers (0: none) and the number of guarded calls running (under
// g_mu; g_guarded repeats it for the SIGTERM handler).
std::atomic<int> g_noted{0};
std::mutex g_mu;
int g_scopes = 0;
std::atomic<int> g_guarded{0};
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

// A SIGTERM noted for a guarded call that has not unwound kGraceSeconds later (a call stuck
// where it never checks, such as a library's allocator retrying for ever) ends the process as
// outside a call. A timer of the process's own sends it a SIGTERM of its own then, told from
// one sent from outside by its tag.
constexpr time_t kGraceSeconds = 3;
constexpr int kGraceTag = 0x56455841;
timer_t g_grace_timer{};
std::atomic<bool> g_grace_made{false};

// Async-signal-safe, as all that the handlers call.
void arm_grace() {
  if (!g_grace_made.load()) return;
  struct itimerspec at {};
  at.it_value.tv_sec = kGraceSeconds;
  ::timer_settime(g_grace_timer, 0, &at, nullptr);
}

void disarm_grace() {
  if (!g_grace_made.load()) return;
  const struct itimerspec none {};
  ::timer_settime(g_grace_timer, 0, &none, nullptr);
}

bool from_grace_timer(const siginfo_t* info) {
  return info && info->si_code == SI_TIMER && info->si_value.sival_int == kGraceTag;
}

// The timer's signal while a stop is still pending in a guarded call.
bool stop_overdue() { return g_guarded.load() > 0 && g_noted.load() != 0; }

// This process's temporary files go and the signal is raised again at its default action.
void end_by(int sig) {
  remove_own_temporaries();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);  // delivered when the handler returns: the process ends by the signal
}

extern "C" void note_signal(int sig) { g_noted.store(sig); }

// A guarded call's SIGTERM handler where the process left the signal at its default action.
extern "C" void note_sigterm(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (from_grace_timer(info)) {
    if (stop_overdue()) end_by(sig);
  } else {
    g_noted.store(sig);
    arm_grace();
  }
  errno = saved;
}

// The process's SIGTERM handler (install_sigterm_cleanup): within a guarded call the signal is
// noted as note_sigterm does; otherwise the process ends by it (end_by).
extern "C" void end_at_sigterm(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (from_grace_timer(info)) {
    if (stop_overdue()) end_by(sig);
    errno = saved;
    return;
  }
  if (g_guarded.load() > 0) {
    g_noted.store(sig);
    // Noted for a call that stops at its next check, unless its scope ended meanwhile
    // without seeing it: then it is acted on here.
    if (g_guarded.load() > 0) {
      arm_grace();
      errno = saved;
      return;
    }
    if (g_noted.exchange(0) == 0) {
      errno = saved;
      return;
    }
  }
  end_by(sig);
  errno = saved;
}

// Takes `sig` over when the process leaves it at its default action. The process's own
// SIGTERM handler stays: it notes the signal while a guarded call runs.
bool take_over(int sig, struct sigaction& before) {
  if (::sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return false;
  struct sigaction mine {};
  if (sig == SIGTERM) {
    mine.sa_sigaction = note_sigterm;
    mine.sa_flags = SA_SIGINFO;
  } else {
    mine.sa_handler = note_signal;
  }
  ::sigemptyset(&mine.sa_mask);
  return ::sigaction(sig, &mine, nullptr) == 0;
}

// The grace timer, made once (under g_mu); none where the system refuses one.
void make_grace_timer() {
  if (g_grace_made.load()) return;
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGTERM;
  ev.sigev_value.sival_int = kGraceTag;
  if (::timer_create(CLOCK_MONOTONIC, &ev, &g_grace_timer) == 0) g_grace_made.store(true);
}

// A forked child has none of its parent's other threads: their guarded calls never end
// there, so the signals go back to what they were before them (unless the forking thread
// runs one itself). The lock is held across the fork, so that the child finds it free.
void after_fork_in_child() {
  g_grace_made.store(false);  // a child has none of its parent's timers
  g_scopes = t_depth > 0 ? 1 : 0;
  g_guarded.store(g_scopes);
  if (g_scopes == 0) {
    if (g_own_int) ::sigaction(SIGINT, &g_before_int, nullptr);
    if (g_own_term) ::sigaction(SIGTERM, &g_before_term, nullptr);
    g_own_int = g_own_term = false;
    g_noted.store(0);
  }
  g_mu.unlock();
}

[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, after_fork_in_child);

// The stop this thread is told of without asking the host: a signal noted, or its caller's.
int noted_stop() {
  if (const int sig = g_noted.load(std::memory_order_relaxed)) return sig;
  return t_relay ? t_relay->load() : 0;
}

bool host_asks_stop() {
  bool (*poll)() = g_poll.load();
  return poll && poll();
}

}  // namespace

void set_interrupt_poll(bool (*poll)()) { g_poll.store(poll); }

void install_sigterm_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::lock_guard lock(g_mu);
    // Within a guarded call a scope's own handler holds it: what the scope restores counts.
    struct sigaction current {};
    if (g_own_term)
      current = g_before_term;
    else if (::sigaction(SIGTERM, nullptr, &current) != 0)
      return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
    struct sigaction mine {};
    mine.sa_sigaction = end_at_sigterm;
    ::sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART | SA_SIGINFO;
    if (g_own_term) {
      g_before_term = mine;  // the scope's end puts it in place
    } else {
      ::sigaction(SIGTERM, &mine, nullptr);
    }
  });
}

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
  make_grace_timer();
  g_guarded.store(g_scopes);
  g_noted.store(0);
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
    disarm_grace();
    if (g_own_int) ::sigaction(SIGINT, &g_before_int, nullptr);
    if (g_own_term) ::sigaction(SIGTERM, &g_before_term, nullptr);
    g_own_int = g_own_term = false;
    g_guarded.store(0);
    sig = g_noted.exchange(0);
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
