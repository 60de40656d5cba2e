/*
 * Turns text, adb command lines and procfs entries into plain values for the platform module, and
 * starts host programs that outlive the call. An adb call takes its leading words from adb_prefix,
 * which checks the device id before using it, and then goes to run_adb, which takes the time limit
 * from the settings. The readers of a single process share proc_file, which tells a process that
 * has ended (no value) from a real read error (an exception), since a pid may vanish at any
 * moment. For a relay start, relay.cc uses spawn_detached, then judge_new_relay fed by
 * process_status.
 */
#include "vexa/vexa_platform/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/error.h"
#include "support/value.h"
#include "vexa/vexa_log/logger.h"

extern char** environ;

namespace vexa {

void check_device_id(const DeviceId& device_id) {
  if (!device_id) return;
  const bool control = std::any_of(device_id->begin(), device_id->end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  // The id becomes a word of adb's command line, where a leading '-' reads as an option.
  if (control || device_id->starts_with('-'))
    fail(logged, "Invalid device_id {}: a device id may not begin with '-' or hold control characters!",
         text_repr(*device_id));
}

namespace platform_detail {

// ---- failures --------------------------------------------------------------------------

void board_failure(const std::string& why, std::source_location loc) {
  VEXALog::e(why, false, loc);
  throw RuntimeError(why);
}

// ---- text ------------------------------------------------------------------------------

std::string lower(std::string_view s) {
  // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // Trailing white space leaves i == j at the end of the text, so no empty piece is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    out.emplace_back(s.substr(start, i - start));
    // Skips the '\n' of a "\r\n" pair so that it does not count as a second line end: "a\r\nb"
    // gives "a" and "b", while "a\n\nb" keeps its empty middle line.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string text_or_none(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }

// ---- host paths ------------------------------------------------------------------------

// ---- adb -------------------------------------------------------------------------------

std::vector<std::string> adb_prefix(const AdbPath& adb_path, const DeviceId& device_id) {
  if (!adb_path) fail(logged, "There is no adb program for this host!");
  check_device_id(device_id);
  std::vector<std::string> argv{*adb_path};
  if (device_id) {
    argv.emplace_back("-s");
    argv.push_back(*device_id);
  }
  return argv;
}

double limit_seconds(AdbLimit limit) {
  const auto settings = platform_settings();
  return limit == AdbLimit::transfer ? settings->transfer_timeout : settings->read_timeout;
}

ExecResult run_adb(const std::vector<std::string>& argv, AdbLimit limit) {
  return exec_command(argv, limit_seconds(limit));
}

// ---- processes -------------------------------------------------------------------------

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) fail("cannot run a program: empty command");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Opened for reading and writing, so one flag set serves standard input as well as both outputs.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Keeps the child from holding this process's other files, pipes and sockets open for as long as
  // it runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A signal mask and ignored signals survive an exec, so without these resets the new program
  // would inherit whatever this process has blocked or ignored.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  // The pointers refer into the strings of args, so args must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error code instead of setting errno, hence strerror(rc).
  if (rc != 0) fail("cannot run {}: {}", text_repr(argv[0]), std::strerror(rc));
  // The thread captures only the pid, by value, so it may outlive this call; a wait interrupted by
  // a signal is repeated.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

namespace {

// The content of <proc_dir>/<pid>/<file>; none when the process is gone.
std::optional<std::string> proc_file(const std::string& proc_dir, int pid, const char* file) {
  const std::string path = proc_dir + "/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // These errors mean that the process or its folder no longer exists; others, such as a denied
    // access, are thrown.
    if (errno == ENOENT || errno == ESRCH || errno == ENOTDIR) return std::nullopt;
    fail("cannot read {}: {}", path, std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  // Reads until end of file, because procfs files do not report their real size in advance.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      // The process can end between the open and the read, which then fails with ESRCH.
      if (err == ESRCH) return std::nullopt;
      fail("cannot read {}: {}", path, std::strerror(err));
    }
  }
  ::close(fd);
  return out;
}

// The name and the state letter of a stat line "pid (name) S ...".
std::optional<std::pair<std::string, char>> stat_fields(const std::string& proc_dir, int pid) {
  const std::optional<std::string> stat = proc_file(proc_dir, pid, "stat");
  if (!stat) return std::nullopt;
  // The name may itself hold blanks and parentheses, so it runs from the first '(' to the last
  // ')'. For "42 (a) b) S 1" these are at 3 and 8, which gives the name "a) b" and the state
  // letter at 10, 'S'.
  const size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size())
    fail("cannot read the status of process {}: {}", pid, text_repr(*stat));
  return std::pair{stat->substr(open + 1, close - open - 1), (*stat)[close + 2]};
}

}  // namespace

std::vector<int> process_ids(const std::string& proc_dir) {
  std::vector<int> pids;
  DIR* dir = ::opendir(proc_dir.c_str());
  if (!dir) fail("cannot read the process table {}: {}", proc_dir, std::strerror(errno));
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // Nine digits at most keep std::stoi within the range of int; the table's other entries, such
    // as "self", are skipped.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pids.push_back(std::stoi(std::string(name)));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> process_name(const std::string& proc_dir, int pid) {
  const auto fields = stat_fields(proc_dir, pid);
  if (!fields) return std::nullopt;
  std::string name = fields->first;
  // The kernel keeps 15 characters of the name; the program path gives the rest.
  if (name.size() == 15) {
    if (const auto cmdline = proc_file(proc_dir, pid, "cmdline")) {
      const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
      // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole of argv0 is taken.
      const std::string base = argv0.substr(argv0.rfind('/') + 1);
      // A program may rewrite its name or its command line, so the longer name counts only when it
      // extends the one from the stat line.
      if (base.starts_with(name)) name = base;
    }
  }
  return name;
}

std::optional<std::vector<std::string>> process_arguments(const std::string& proc_dir, int pid) {
  const std::optional<std::string> cmdline = proc_file(proc_dir, pid, "cmdline");
  if (!cmdline) return std::nullopt;
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes. For "relay\0devices\0" the first NUL is at 5 and the
  // next at 13, which yields "devices"; then 13 + 1 equals the size and the loop ends. Empty
  // arguments are kept, and a last one without its NUL still counts.
  for (size_t at = cmdline->find('\0'); at != std::string::npos && at + 1 < cmdline->size();) {
    const size_t end = cmdline->find('\0', at + 1);
    args.push_back(cmdline->substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    at = end;
  }
  return args;
}

bool process_command_line_gone(const std::string& proc_dir, int pid) {
  const std::optional<std::string> cmdline = proc_file(proc_dir, pid, "cmdline");
  // A process that has already left the table gives false here; callers notice it by its missing
  // status.
  return cmdline && cmdline->empty();
}

std::optional<std::string> process_status(const std::string& proc_dir, int pid) {
  const auto fields = stat_fields(proc_dir, pid);
  if (!fields) return std::nullopt;
  switch (fields->second) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X':
    case 'x': return "dead";
    case 'K': return "wake-kill";
    case 'W': return "waking";
    case 'P': return "parked";
    case 'I': return "idle";
    // An unknown state letter is returned as it is, so a caller still has something to print.
    default: return std::string(1, fields->second);
  }
}

int judge_new_relay(const std::function<std::string()>& read_status, const std::function<void()>& pause) {
  // Only "running" costs a pause; a relay that already sleeps falls through to 0 at once.
  if (read_status() == "zombie" || read_status() == "dead") return -1;
  if (read_status() == "running") {
    VEXALog::i("npu_link_relay is starting...");
    pause();
    if (read_status() != "sleeping")
      VEXALog::i(fmt::format("npu_link_relay status: {}, it may be in an incorrect status.", read_status()));
  }
  return 0;
}

}  // namespace platform_detail
}  // namespace vexa
