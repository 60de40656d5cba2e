// A call made in a forked copy of the test process (the caller) that is stopped on the way,
// as Ctrl-Z, a supervisor's SIGSTOP or a cgroup freezer holds a process, and a process that
// dies with its children running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

// The children of process `pid` (as /proc lists them), with their state letters ('T': stopped).
inline std::vector<std::pair<pid_t, char>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) == 2 && ppid == pid)
      out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
  }
  return out;
}

// Runs `call` in a forked copy of this process, the caller. Once the caller is stopped (by
// itself, by a child of its, or by `stop`, which is called with the caller's id every 10 ms
// until it returns true), it stays stopped for `seconds`; then it and its stopped children
// go on (the caller first) and `after` runs. Returns the text `call` returned ("threw: " and
// the message when it threw), or "not stopped: " and that text when the caller ended first.
inline std::string call_stopped(const std::function<std::string()>& call, double seconds,
                                const std::function<bool(pid_t)>& stop = {}, const std::function<void()>& after = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t caller = ::fork();
  if (caller == 0) {
    // A group of its own, which this process's link keeps from being orphaned: a stopped
    // member of a group that turns orphaned (its launcher's shell ending) gets SIGHUP.
    ::setpgid(0, 0);
    ::close(fds[0]);
    std::string text;
    try {
      text = call();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  bool stopped = false;
  if (stop) {
    for (;;) {
      const pid_t w = ::waitpid(caller, &status, WNOHANG | WUNTRACED);
      if (w == caller) break;
      if (stop(caller)) {
        stopped = ::waitpid(caller, &status, WUNTRACED) == caller && WIFSTOPPED(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopped = stopped || WIFSTOPPED(status);
  } else {
    stopped = ::waitpid(caller, &status, WUNTRACED) == caller && WIFSTOPPED(status);
  }
  if (stopped) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::kill(caller, SIGCONT);
    for (const auto& [pid, state] : children_of(caller))
      if (state == 'T' || state == 't') ::kill(pid, SIGCONT);
    if (after) after();
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += WIFSIGNALED(status) ? " (the caller ended by signal " + std::to_string(WTERMSIG(status)) + ")"
                                : " (the caller ended with status " + std::to_string(WEXITSTATUS(status)) + ")";
  return stopped ? text : "not stopped: " + text;
}

// Whether process `pid` ends within `seconds` (it need not be a child of this one).
inline bool ends_within(pid_t pid, double seconds) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1;
  ::close(fd);
  return ended;
}

// Runs `call` in a forked copy of this process and kills that copy (SIGKILL) once the file
// `pid_file` (written whole, by a rename) holds the id of a process the call started: whether
// that process then ends within `seconds` (one that does not is killed here).
inline bool ends_with_killed_caller(const std::function<void()>& call, const std::string& pid_file,
                                    double seconds = 10) {
  std::fflush(nullptr);
  const pid_t caller = ::fork();
  if (caller == 0) {
    call();
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 3000 && !child; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(caller, SIGKILL);
  while (::waitpid(caller, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!child) return false;
  const bool ended = ends_within(child, seconds);
  if (!ended) ::kill(child, SIGKILL);
  return ended;
}

}  // namespace vexa::test
