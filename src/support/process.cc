#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "support/error.h"
#include "support/interrupt.h"
#include "support/running_clock.h"
#include "support/value.h"

extern char** environ;

namespace vexa {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("cannot create a pipe: {}", std::strerror(errno));
  r.fd = p[0];
  w.fd = p[1];
}

std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : o.env) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) {
    if (k.empty() || k.find('=') != std::string::npos) fail("invalid environment variable name {}", text_repr(k));
    env.push_back(k + "=" + v);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child does between its start and the program's, all prepared by the caller: the
// child shares the caller's memory until the program starts (as posix_spawn's does), so it
// only makes system calls and writes `error`.
struct ChildSetup {
  int in = -1;  // becomes stdin; -1: /dev/null with `null_in`, else the caller's stdin
  bool null_in = false;
  int out = -1, err = -1;  // become stdout and stderr; -1: the caller's
  const char* cwd = nullptr;
  bool own_group = false;
  pid_t parent = 0;
  std::vector<const char*> programs;  // the paths to try, in order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int error = 0;  // errno of the step that failed
};

// The paths posix_spawnp would try for `file`: itself when it names a folder, else each
// folder of PATH (the caller's, "/bin:/usr/bin" when unset; an empty one is the folder the
// child runs in).
std::vector<std::string> program_paths(const std::string& file) {
  if (file.find('/') != std::string::npos) return {file};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    const size_t j = std::min(dirs.find(':', i), dirs.size());
    const std::string_view dir = dirs.substr(i, j - i);
    out.push_back(dir.empty() ? file : std::string(dir) + "/" + file);
    if (j == dirs.size()) break;
    i = j + 1;
  }
  return out;
}

bool onto(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;  // a descriptor already in place keeps across exec
  return ::dup2(from, to) == to;
}

// Not instrumented: a sanitizer's bookkeeping would take this stack for the caller's thread's.
__attribute__((no_sanitize_address)) int child_main(void* arg) {
  ChildSetup& c = *static_cast<ChildSetup*>(arg);
  // A handler of the caller would run in its memory: every caught signal starts out default,
  // and so do those the caller may ignore (Python ignores SIGPIPE).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool to_default = sig == SIGPIPE || sig == SIGXFSZ || sig == SIGINT || sig == SIGTERM || sig == SIGHUP ||
                            sig == SIGQUIT || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL);
    if (!to_default) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  if (c.own_group) ::setpgid(0, 0);
  // The child ends with the thread that waits for it, which ends only with the caller's
  // process: a caller killed before this line is seen by its parent id.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);
  bool placed = true;
  if (c.in >= 0) {
    placed = onto(c.in, 0);
  } else if (c.null_in) {
    const int fd = ::open("/dev/null", O_RDONLY);
    placed = fd >= 0 && onto(fd, 0);
    if (fd > 2) ::close(fd);
  }
  placed = placed && (c.out < 0 || onto(c.out, 1)) && (c.err < 0 || onto(c.err, 2));
  if (!placed) {
    c.error = errno;
    ::_exit(127);
  }
  ::closefrom(3);
  if (c.cwd && ::chdir(c.cwd) != 0) {
    c.error = errno;
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As posix_spawnp: a folder that holds no such program, or one that may not be searched,
  // leaves the next to try; a permission denied on the way is the error then.
  const auto next_folder = [](int e) {
    return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT;
  };
  bool denied = false;
  int error = ENOENT;
  for (const char* program : c.programs) {
    ::execve(program, c.argv, c.envp);
    error = errno;
    if (error == EACCES)
      denied = true;
    else if (!next_folder(error))
      break;
  }
  c.error = denied && next_folder(error) ? EACCES : error;
  ::_exit(127);
}

// Starts the child as posix_spawn does (a fresh stack in the caller's memory, the caller's
// thread held until the program runs); the child's errno of a failed start, or 0.
int start_child(ChildSetup& c, pid_t& pid) {
  constexpr size_t kStack = 256 << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No handler of the caller may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  const int clone_error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (clone_error != 0) return clone_error;
  if (c.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  return c.error;
}

// Whether the child has ended (its status not yet collected).
bool has_exited(const Fd& child, pid_t pid) {
  if (child.open()) {
    pollfd p{child.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, p, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // consume the signal this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

void read_some(Fd& fd, std::string& into) {
  char buf[1 << 16];
  const ssize_t n = ::read(fd.fd, buf, sizeof buf);
  if (n > 0)
    into.append(buf, static_cast<size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    fd.reset();
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& o) {
  if (argv.empty() || argv[0].empty()) fail("cannot run a program: empty command");
  if (o.inherit_stdio && o.input) fail("cannot run a program with both its own input and the caller's stdin");
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (o.input) make_pipe(in_r, in_w);
  if (!o.inherit_stdio) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
  }

  const bool own_group = o.timeout > 0;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(o);
  std::vector<char*> c_args = c_strings(args), c_env = c_strings(env);
  const std::vector<std::string> programs = program_paths(args[0]);
  ChildSetup setup;
  setup.in = o.input ? in_r.fd : -1;
  setup.null_in = !o.input && !o.inherit_stdio;
  setup.out = out_w.fd;
  setup.err = err_w.fd;
  setup.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  setup.own_group = own_group;
  setup.parent = ::getpid();
  for (const std::string& program : programs) setup.programs.push_back(program.c_str());
  setup.argv = c_args.data();
  setup.envp = c_env.data();
  pid_t pid = -1;
  const int rc = start_child(setup, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    if (!o.cwd.empty() && rc == ENOENT && ::access(o.cwd.c_str(), X_OK) != 0)
      fail("cannot run {} in {}: {}", text_repr(argv[0]), text_repr(o.cwd), std::strerror(rc));
    fail("cannot run {}: {}", text_repr(argv[0]), std::strerror(rc));
  }

  ProcessResult r;
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // readable once the child exits
  bool exited = false;
  size_t in_pos = 0;
  if (in_w.open()) {
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    if (o.input->empty()) in_w.reset();
  }
  // The limit counts the time this process runs: while it is stopped or frozen, so that it
  // cannot look, the child is owed the time.
  using Clock = RunningClock;
  std::optional<RunningClock::Watch> watch;
  if (own_group) watch.emplace();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.timeout > 0 ? o.timeout : 0));
  // After the kill, output still buffered is read; a process that left the group and holds
  // the pipes is not waited for longer than this.
  const auto grace = std::chrono::seconds(2);
  auto ms_until = [](Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
  };
  bool killed = false;  // the group, at the limit

  try {
    while (out_r.open() || err_r.open() || !exited) {
      if (o.stop && !r.stopped && !exited && o.stop->load()) {
        ::kill(own_group ? -pid : pid, SIGKILL);
        r.stopped = true;
        in_w.reset();
      }
      int wait_ms = -1;
      if (own_group && !killed) {
        if (Clock::now() >= deadline) {
          // A child that has ended is its own result, never a timeout; what is left of its
          // group (holding the pipes) goes all the same.
          exited = exited || has_exited(child, pid);
          ::kill(-pid, SIGKILL);
          killed = true;
          r.timed_out = !exited;
          in_w.reset();
          continue;
        }
        wait_ms = ms_until(deadline);
      } else if (killed) {
        if (Clock::now() >= deadline + grace) {
          out_r.reset();
          err_r.reset();
          if (exited) break;
        }
        wait_ms = std::max(ms_until(deadline + grace), 5);
      }
      if (o.interruptible && !exited) check_interrupt_often();
      if ((o.stop || o.interruptible) && !r.stopped && !exited) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
      if (!child.open() && !exited) {
        // No process descriptor: look for the exit every few milliseconds.
        if (has_exited(child, pid))
          exited = true;
        else
          wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
      }
      pollfd fds[4];
      nfds_t n = 0;
      auto add = [&](const Fd& f, short ev) {
        if (f.open()) fds[n++] = {f.fd, ev, 0};
      };
      add(out_r, POLLIN);
      add(err_r, POLLIN);
      add(in_w, POLLOUT);
      if (!exited) add(child, POLLIN);
      if (n == 0) {
        if (exited) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 10 : wait_ms));
        continue;
      }
      const int ready = ::poll(fds, n, wait_ms);
      if (ready < 0 && errno != EINTR) fail("waiting for {}: {}", text_repr(argv[0]), std::strerror(errno));
      if (ready <= 0) continue;
      for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == out_r.fd)
          read_some(out_r, r.out);
        else if (fds[i].fd == err_r.fd)
          read_some(err_r, r.err);
        else if (fds[i].fd == child.fd)
          exited = true;
        else if (fds[i].fd == in_w.fd) {
          if (fds[i].revents & (POLLERR | POLLHUP)) {
            in_w.reset();  // the child closed its stdin: the rest of the input is not wanted
            continue;
          }
          const std::string& text = *o.input;
          const ssize_t w = write_no_sigpipe(in_w.fd, text.data() + in_pos, text.size() - in_pos);
          if (w > 0)
            in_pos += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR)
            in_w.reset();
          if (in_pos == text.size()) in_w.reset();
        }
      }
    }
  } catch (...) {
    ::kill(own_group ? -pid : pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waiting for {}: {}", text_repr(argv[0]), std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.exit_code = -r.signal;
  }
  return r;
}

std::string shell_quote(std::string_view arg) {
  if (arg.empty()) return "''";
  const bool safe = std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(a);
  }
  return out;
}

}  // namespace vexa
