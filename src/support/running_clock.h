// A clock of the time this process runs: the monotonic clock less the spans in which the
// process did not run at all (stopped by SIGSTOP or Ctrl-Z, frozen by a cgroup freezer or
// `docker pause`), so that a time limit read on it gives what it bounds the time it was owed.
#pragma once

#include <chrono>

namespace vexa {

struct RunningClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RunningClock>;
  static constexpr bool is_steady = true;

  // Never goes back. Without a live Watch it runs as the monotonic clock does.
  static time_point now() noexcept;

  // While one lives, a thread of the process notes every 50 ms that the process runs: a
  // silence of more than 300 ms is a span in which it did not, and the clock skips it but
  // for the 50 ms the process may have run at its start. The thread stays for the next
  // watch (ticking for 10 s after the last one ends, then asleep); a forked child starts
  // its own.
  class Watch {
   public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
  };

  // Sends `sig` to the calling thread once the clock reaches `at` (setitimer's alarm on this
  // clock), from a thread of its own that holds a Watch until then.
  static void signal_at(time_point at, int sig);
};

}  // namespace vexa
