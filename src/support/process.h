// Child processes from an argument vector (never through a shell), with captured output
// and an optional timeout.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

struct ProcessOptions {
  std::string cwd;                                       // working folder of the child; empty: the caller's
  std::vector<std::pair<std::string, std::string>> env;  // variables added or replaced
  std::optional<std::string> input;                      // written to the child's stdin; none: stdin is /dev/null
  // The child shares the caller's stdin, stdout and stderr; nothing is captured and `input`
  // must be none.
  bool inherit_stdio = false;
  double timeout = 0;  // seconds; 0: none. The child runs in its own process group, which
                       // is killed (SIGKILL) when the time is up. Time in which this process
                       // was stopped or frozen does not count (RunningClock), and a child that
                       // has ended by the limit is never a timeout.
  // When it turns true (looked at every few milliseconds), the child (its process group,
  // with a timeout) is killed and the call returns with `stopped` set.
  const std::atomic<bool>* stop = nullptr;
  // Within a guarded call (interrupt.h) a stop asked for kills the child (as `stop` does) and
  // is thrown (vexa::Interrupted) once the child has ended.
  bool interruptible = false;
};

struct ProcessResult {
  int exit_code = -1;  // exit status; -signal when a signal ended the child (as Python's returncode)
  int signal = 0;      // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  bool stopped = false;  // ended through ProcessOptions::stop
  std::string out;       // everything the child wrote to stdout
  std::string err;       // and to stderr
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] (searched on PATH) with the arguments as given: no shell, no expansion. The
// child ends with its caller: it is killed (SIGKILL) when the caller's process ends first.
// stdout and stderr are drained together, so large output never blocks the child. Throws
// ValueError naming the program when it cannot be started (not found, bad folder).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// POSIX sh quoting of one word, as Python's shlex.quote: safe words stay as they are,
// others are single-quoted ('it'"'"'s'), so a shell passes them through unchanged.
std::string shell_quote(std::string_view arg);
// The words quoted and joined with spaces (shlex.join), for a command run by a remote shell.
std::string shell_join(const std::vector<std::string>& argv);

}  // namespace vexa
