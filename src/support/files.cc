#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "support/array.h"
#include "support/error.h"
#include "support/interrupt.h"
#include "support/utf8.h"

namespace vexa {

namespace {

std::string errno_text() { return std::strerror(errno); }

// The process umask, read without changing it (umask() would race other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

void fsync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself has happened
  ::fsync(fd);
  ::close(fd);
}

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  if (S_ISCHR(mode)) return FileKind::char_device;
  if (S_ISBLK(mode)) return FileKind::block_device;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
}

// "the model" -> "The model".
std::string sentence_start(std::string_view what) {
  std::string out(what);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string refusal_text(const std::string& path, std::string_view what, std::string_view why) {
  return fmt::format("{} '{}' {}!", sentence_start(what), path, why);
}

// The kind of `path`; `err` the errno of a stat that failed otherwise than for a missing path.
FileKind stat_kind(const std::string& path, int& err) {
  struct stat st {};
  err = 0;
  if (::stat(path.c_str(), &st) == 0) return kind_of_mode(st.st_mode);
  err = errno;
  return err == ENOENT || err == ENOTDIR ? FileKind::missing : FileKind::unknown;
}

// The live temporary folders of TempDir, for the messages of failed writes into them.
struct TempRoot {
  std::string path;
  std::string parent;
  bool default_place;  // $TMPDIR or /tmp, not a folder the caller chose
  pid_t owner;
};
// Never destroyed: a TempDir may outlive the statics of this file at the end of the process.
// A fork waits until it is free, so that a child finds the registry whole.
std::mutex& temp_roots_mu() {
  static auto* mu = [] {
    auto* m = new std::mutex;
    ::pthread_atfork([] { temp_roots_mu().lock(); }, [] { temp_roots_mu().unlock(); },
                     [] { temp_roots_mu().unlock(); });
    return m;
  }();
  return *mu;
}
std::vector<TempRoot>& temp_roots() {
  static auto* roots = new std::vector<TempRoot>;
  return *roots;
}

std::string default_temp_parent() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// ---- owners ----
struct Owner {
  pid_t pid = 0;
  uint64_t start = 0;  // 0: not known
  // The pid namespace that numbers `pid` (the inode of /proc/self/ns/pid) and the machine (48
  // bits of the kernel's boot id); 0 when not known. A name of an earlier version holds neither.
  bool tagged = false;
  uint64_t ns = 0;
  uint64_t machine = 0;
};

// This process as an owner and as a judge of owners.
struct Self : Owner {
  // Whether /proc numbers processes as this process's pid namespace does (not so in a namespace
  // that has no /proc of its own, which sees an enclosing one's).
  bool own_proc = true;
};

// The start in clock ticks after boot (field 22) of the process whose stat file `stat` is; none
// when it cannot be read, with `missing` set when no such process is listed there.
std::optional<uint64_t> start_in(const char* stat, bool* missing = nullptr) {
  const int fd = ::open(stat, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT || errno == ESRCH;
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buf, static_cast<size_t>(n));
  // The name (field 2) is in parentheses and may hold spaces and parentheses itself.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  uint64_t start = 0;
  size_t digits = 0;
  for (; at + digits < line.size() && line[at + digits] >= '0' && line[at + digits] <= '9'; ++digits)
    start = start * 10 + static_cast<uint64_t>(line[at + digits] - '0');
  if (digits == 0) return std::nullopt;
  return start;
}

// The start of process `pid` as /proc numbers it.
std::optional<uint64_t> process_start(pid_t pid, bool* missing = nullptr) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return start_in(path, missing);
}

// Up to `n` bytes of the file `path`; "" when it cannot be read.
std::string small_file(const char* path, size_t n) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(n, '\0');
  ssize_t got;
  do got = ::read(fd, out.data(), n);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The value of the line "<key>\t..." of a /proc status or fdinfo text; none without it.
std::optional<std::string_view> proc_field(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The value of `c` as a digit of 0-9a-f; -1 for any other character.
int lower_hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// The machine: the first 48 bits of the kernel's boot id, which tells the machines that share a
// folder apart, and the boots of one (the start times count from the boot); 0 when not known.
uint64_t machine_id() {
  const std::string id = small_file("/proc/sys/kernel/random/boot_id", 64);
  uint64_t out = 0;
  int digits = 0;
  for (const char c : id) {
    if (digits == 12) break;
    if (c == '-') continue;
    const int v = lower_hex_digit(c);
    if (v < 0) break;
    out = out << 4 | static_cast<uint64_t>(v);
    ++digits;
  }
  return digits == 12 ? out : 0;
}

Self read_self() {
  Self me;
  me.pid = ::getpid();
  me.start = start_in("/proc/self/stat").value_or(0);
  me.tagged = true;
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) == 0) me.ns = static_cast<uint64_t>(ns.st_ino);
  me.machine = machine_id();
  // NSpid lists the process's id in each pid namespace from the one of /proc down to its own.
  const std::string status = small_file("/proc/self/status", 8192);
  if (const std::optional<std::string_view> ids = proc_field(status, "NSpid"))
    me.own_proc = ids->find_first_of(" \t") == std::string_view::npos;
  return me;
}

// This process, read once (again in a forked child). Published by the pid, stored last.
Self self_owner() {
  static std::atomic<pid_t> known_pid{0};
  static std::atomic<uint64_t> known_start{0}, known_ns{0}, known_machine{0};
  static std::atomic<bool> known_own_proc{true};
  const pid_t pid = ::getpid();
  if (known_pid.load(std::memory_order_acquire) == pid) {
    Self me;
    me.pid = pid;
    me.tagged = true;
    me.start = known_start.load(std::memory_order_relaxed);
    me.ns = known_ns.load(std::memory_order_relaxed);
    me.machine = known_machine.load(std::memory_order_relaxed);
    me.own_proc = known_own_proc.load(std::memory_order_relaxed);
    return me;
  }
  const Self me = read_self();
  known_start.store(me.start, std::memory_order_relaxed);
  known_ns.store(me.ns, std::memory_order_relaxed);
  known_machine.store(me.machine, std::memory_order_relaxed);
  known_own_proc.store(me.own_proc, std::memory_order_relaxed);
  known_pid.store(pid, std::memory_order_release);
  return me;
}

std::string tag_text(const Owner& o) { return fmt::format("{}-{}-{}-{:012x}", o.pid, o.start, o.ns, o.machine); }

// The owner that `tail` names as "<pid>-<start>-<ns>-<machine>-XXXXXX" (the machine in twelve
// hexadecimal digits), or as "<pid>-<start>-XXXXXX" in a name of an earlier version; XXXXXX
// six letters or digits. None for any other text.
std::optional<Owner> owner_in(std::string_view tail) {
  const auto number = [&](uint64_t& out, int base, size_t max_digits) {
    size_t n = 0;
    out = 0;
    for (; n < tail.size() && n < max_digits; ++n) {
      const int v = lower_hex_digit(tail[n]);
      if (v < 0 || v >= base) break;
      out = out * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
    }
    if (n == 0 || n >= tail.size() || tail[n] != '-') return false;
    if (base == 16 && n != max_digits) return false;
    tail.remove_prefix(n + 1);
    return true;
  };
  Owner o;
  uint64_t pid = 0;
  if (!number(pid, 10, 20) || !number(o.start, 10, 20) || pid == 0 || pid > INT_MAX) return std::nullopt;
  o.pid = static_cast<pid_t>(pid);
  if (tail.size() != 6) {
    if (!number(o.ns, 10, 20) || !number(o.machine, 16, 12) || tail.size() != 6) return std::nullopt;
    o.tagged = true;
  }
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return o;
}

// Whether the process that the pid `pid` of this process's own namespace names has ended, for a
// /proc of another namespace: the pid is looked up through a pidfd, whose fdinfo gives it as
// /proc numbers it. False whenever that cannot tell.
bool gone_in_own_namespace(pid_t pid, uint64_t start) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const std::string info = small_file(path, 4096);
  ::close(fd);
  const std::optional<std::string_view> seen = proc_field(info, "Pid");
  if (!seen || seen->empty()) return false;
  if (seen->starts_with('-')) return true;  // it ended since the open
  const long here = std::strtol(std::string(*seen).c_str(), nullptr, 10);
  if (here <= 0) return false;  // not seen by this /proc
  const std::optional<uint64_t> now = process_start(static_cast<pid_t>(here));
  return now && start != 0 && *now != start;
#else
  (void)pid;
  (void)start;
  return false;
#endif
}

// Whether the process that `o` names has ended: no process has its id, or the one that has
// it started at another time. False whenever /proc cannot tell, and for an owner of another pid
// namespace or machine, which this process cannot judge.
bool owner_gone(const Owner& o, const Self& me) {
  if (o.tagged && (me.ns == 0 || me.machine == 0 || o.ns != me.ns || o.machine != me.machine)) return false;
  if (o.pid == me.pid) return me.start != 0 && o.start != me.start;
  if (!me.own_proc) return gone_in_own_namespace(o.pid, o.start);
  bool missing = false;
  if (const std::optional<uint64_t> start = process_start(o.pid, &missing)) return o.start != 0 && *start != o.start;
  if (!missing) return false;
  // Not listed: /proc may hide other users' processes (hidepid); the kernel knows.
  return ::kill(o.pid, 0) != 0 && errno == ESRCH;
}

// The prefixes of the toolkit's temporary folders: the engine's, the loaded networks', the
// PyTorch export's, the ONNX checks' and a demo's staging folder.
constexpr std::string_view kTempPrefixes[] = {"vexa-", "vexa-networks-", "vexa-torch-", "vexa-onnx-check-",
                                              ".vexa-demo-"};

// The owner of a toolkit's temporary folder or file named `name`; `folder` says which it is.
std::optional<Owner> leftover_owner(std::string_view name, bool& folder) {
  for (const std::string_view prefix : kTempPrefixes)
    if (name.starts_with(prefix))
      if (const std::optional<Owner> o = owner_in(name.substr(prefix.size()))) {
        folder = true;
        return o;
      }
  const size_t tmp = name.rfind(".tmp-");
  if (name.size() < 2 || name[0] != '.' || tmp == std::string_view::npos || tmp < 2) return std::nullopt;
  folder = false;
  return owner_in(name.substr(tmp + 5));
}

// ---- holds on folders ----
// A process holds each temporary folder it made through a descriptor of the folder with a
// shared lock (flock). A fork gives the child the same open descriptor, and with it the lock,
// which lasts until the last process that shares it closes it: so the folder stays while
// any of them lives (a forked child keeps the engine it inherited when its parent ends first),
// and the last one removes it. A sweep takes the exclusive lock before it removes a folder.
// A hold's fd is -1 where the file system takes no locks.

FolderHold hold_folder(const char* path) {
  FolderHold hold;
  hold.fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hold.fd < 0) return hold;
  struct stat st {};
  if (::fstat(hold.fd, &st) == 0) {
    hold.dev = st.st_dev;
    hold.ino = st.st_ino;
  }
  int rc;
  do rc = ::flock(hold.fd, LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(hold.fd);
    hold.fd = -1;
  }
  return hold;
}

// Lets go of `hold` when this process has it still (its descriptor names the folder: a process
// may have closed it and the number gone to another file since); whether it had. Async-signal-safe.
bool let_go(const FolderHold& hold) {
  struct stat st {};
  if (hold.fd < 0 || ::fstat(hold.fd, &st) != 0 || st.st_dev != hold.dev || st.st_ino != hold.ino) return false;
  ::close(hold.fd);
  return true;
}

// The folder `path` opened with the exclusive lock, taken at once: -1 when another process
// holds it, when it is gone, or when it is not the folder of `expect`. Where the file system
// takes no locks it is opened without, unless `need_lock`. Async-signal-safe.
int lock_alone(const char* path, const FolderHold* expect, bool need_lock) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (expect && expect->ino != 0 && (::fstat(fd, &st) != 0 || st.st_dev != expect->dev || st.st_ino != expect->ino)) {
    ::close(fd);
    return -1;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EWOULDBLOCK || need_lock)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_tree_at(int dir, const char* name, int depth);

// Removes the folder `path` under its exclusive lock (lock_alone), links never followed; false,
// the folder left, where the lock cannot be had. With async-signal-safe calls only when
// `in_handler`.
bool remove_alone(const char* path, const FolderHold* expect, bool need_lock, bool in_handler) {
  const int alone = lock_alone(path, expect, need_lock);
  if (alone < 0) return false;
  if (in_handler) {
    remove_tree_at(AT_FDCWD, path, 0);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links, never their targets
  }
  ::close(alone);
  return true;
}

// Ends this process's hold on the folder `path` (`made_here`: this process made it) and removes
// the folder unless another process holds it still; false when it is left to such a process. A
// folder made elsewhere (a parent's) is removed only by a process that held it and finds no
// other holder. With async-signal-safe calls only when `in_handler`.
bool drop_folder(const char* path, const FolderHold& hold, bool made_here, bool in_handler) {
  const bool held = let_go(hold);
  if (!made_here && !held) return true;
  if (remove_alone(path, &hold, !made_here, in_handler)) return true;
  struct stat st {};
  return ::lstat(path, &st) != 0;
}

// ---- the paths a signal handler removes ----
// A temporary path of this process in a form a signal handler reads without a lock: a writer
// (under temp_roots_mu) makes `seq` odd while it changes the slot, and a reader keeps only a
// copy taken while `seq` stayed the same even number. A slot is this process's when it made
// the path (`pid`), or when it holds the folder through a hold it inherited; any other (free,
// or a parent's file in a forked child) is free here.
struct OwnedPath {
  std::atomic<uint32_t> seq{0};
  std::atomic<pid_t> pid{0};
  bool folder = false;
  FolderHold hold;
  char path[PATH_MAX] = {};
};
struct OwnedChunk {
  OwnedPath slots[64];
  std::atomic<OwnedChunk*> next{nullptr};
};
// Further chunks are added as needed and never freed: a handler may be reading them.
OwnedChunk g_owned;

bool slot_is_mine(const OwnedPath& slot, pid_t me) {
  return slot.pid.load(std::memory_order_relaxed) == me || (slot.folder && slot.hold.fd >= 0);
}

template <class F>
void rewrite_slot(OwnedPath& slot, F&& change) {
  const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
  slot.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  change();
  slot.seq.store(seq + 2, std::memory_order_release);
}

// `path` from the root: a handler must not depend on the working folder of the moment.
std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  return ec ? std::string() : absolute;
}

// Keeps `path` (made absolute) for remove_own_temporaries, with the hold of a folder; under
// temp_roots_mu.
void own_path(const std::string& path, bool folder, pid_t me, const FolderHold& hold = {}) {
  const std::string absolute = absolute_path(path);
  if (absolute.empty() || absolute.size() >= PATH_MAX) return;  // left to its owner alone
  OwnedChunk* chunk = &g_owned;
  for (;;) {
    for (OwnedPath& slot : chunk->slots) {
      if (slot_is_mine(slot, me)) continue;
      rewrite_slot(slot, [&] {
        slot.pid.store(me, std::memory_order_relaxed);
        slot.folder = folder;
        slot.hold = hold;
        std::memcpy(slot.path, absolute.c_str(), absolute.size() + 1);
      });
      return;
    }
    OwnedChunk* next = chunk->next.load(std::memory_order_relaxed);
    if (!next) {
      next = new OwnedChunk;
      chunk->next.store(next, std::memory_order_release);
    }
    chunk = next;
  }
}

// Forgets what own_path kept of `path` in this process; under temp_roots_mu. With `keep`, the
// path stays kept without its hold: a folder that another process held when its owner let go,
// which the owner's end tries again.
void disown_path(const std::string& path, pid_t me, bool keep = false) {
  const std::string absolute = absolute_path(path);
  for (OwnedChunk* chunk = &g_owned; chunk; chunk = chunk->next.load(std::memory_order_acquire))
    for (OwnedPath& slot : chunk->slots)
      if (slot_is_mine(slot, me) && absolute == slot.path)
        return rewrite_slot(slot, [&] {
          slot.hold.fd = -1;
          if (keep) return;
          slot.hold = {};
          slot.pid.store(0, std::memory_order_relaxed);
          slot.path[0] = '\0';
        });
}

// Removes `name` in the folder `dir` and, for a folder, what it holds (links removed, never
// followed), with async-signal-safe calls only; `depth` bounds the stack it takes.
void remove_tree_at(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 32) return;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[2048];
  // Passes until one finds the folder empty: a listing may skip what moved during removals.
  for (int pass = 0; pass < 8; ++pass) {
    bool found = false;
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::getdents64(fd, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        found = true;
        remove_tree_at(fd, d->d_name, depth + 1);
      }
    if (!found) break;
  }
  ::close(fd);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// "'<folder>' is gone: ..." for a temporary folder that is no longer there; "" while it is.
std::string gone_text(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec) || ec) return {};
  return fmt::format(
      "'{}' is gone: something outside the toolkit removed it from '{}' (a cleaner of old files in the temporary "
      "folder?)",
      folder, path_dirname(folder));
}

// The innermost temporary folder that holds `path` (of this process alone with `own`).
std::optional<TempRoot> temp_root_of(const std::string& path, bool own = false) {
  const pid_t me = own ? ::getpid() : 0;
  const std::lock_guard lock(temp_roots_mu());
  std::optional<TempRoot> found;
  for (const TempRoot& r : temp_roots())
    if (path.size() > r.path.size() && path.starts_with(r.path) && path[r.path.size()] == '/' &&
        (!own || r.owner == me) && (!found || r.path.size() > found->path.size()))
      found = r;
  return found;
}

}  // namespace

FileKind file_kind(const std::string& path) {
  int err = 0;
  return stat_kind(path, err);
}

std::string_view file_kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::regular: return "";
    case FileKind::missing: return "does not exist";
    case FileKind::directory: return "is a directory, not a file";
    case FileKind::fifo: return "is a FIFO (named pipe), not a file";
    case FileKind::char_device: return "is a character device, not a file";
    case FileKind::block_device: return "is a block device, not a file";
    case FileKind::socket: return "is a socket, not a file";
    case FileKind::unknown: return "cannot be examined";
    case FileKind::other: break;
  }
  return "is no regular file";
}

std::string not_folder_text(FileKind kind) {
  std::string_view is = kind == FileKind::regular ? "is a file" : file_kind_text(kind);
  return fmt::format("{}, not a folder", is.substr(0, is.find(", not a file")));
}

std::string file_refusal(const std::string& path, std::string_view what) {
  int err = 0;
  const FileKind kind = stat_kind(path, err);
  if (kind == FileKind::regular) return {};
  if (kind == FileKind::unknown)
    return refusal_text(path, what, fmt::format("{}: {}", file_kind_text(kind), std::strerror(err)));
  return refusal_text(path, what, file_kind_text(kind));
}

InputFile::InputFile(const std::string& path, std::string_view what, uint64_t max_size) : path_(path), what_(what) {
  // The path first: a device is refused without being opened (opening one can act on it).
  if (const std::string why = file_refusal(path_, what_); !why.empty()) fail("{}", why);
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) fail("{}", refusal_text(path_, what_, file_kind_text(FileKind::missing)));
    fail("{}", refusal_text(path_, what_, fmt::format("cannot be opened: {}", std::strerror(err))));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const std::string why = errno_text();
    close();
    fail("{}", refusal_text(path_, what_, fmt::format("cannot be read: {}", why)));
  }
  // What is open now counts, not what the path named a moment before.
  if (const FileKind kind = kind_of_mode(st.st_mode); kind != FileKind::regular) {
    close();
    fail("{}", refusal_text(path_, what_, file_kind_text(kind)));
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ > max_size) {
    close();
    fail("{}",
         refusal_text(path_, what_, fmt::format("is {} bytes long, beyond the limit of {} bytes", size_, max_size)));
  }
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& o) noexcept
    : path_(std::move(o.path_)), what_(std::move(o.what_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    what_ = std::move(o.what_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

void InputFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t InputFile::read_at(uint64_t offset, void* dst, size_t n) const {
  if (fd_ < 0) fail("{}", refusal_text(path_, what_, "cannot be read: it is closed"));
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  auto* p = static_cast<char*>(dst);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("{}", refusal_text(path_, what_, fmt::format("cannot be read: {}", errno_text())));
    if (r == 0) break;  // shrunk since it was opened
    got += static_cast<size_t>(r);
  }
  return got;
}

void InputFile::read_in_pieces(size_t piece, const std::function<void(std::string_view)>& take) const {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(size_, piece)), '\0');
  for (uint64_t at = 0; at < size_;) {
    const size_t n = read_at(at, buf.data(), buf.size());
    if (n == 0) break;
    take(std::string_view(buf.data(), n));
    at += n;
  }
}

std::string InputFile::read_at(uint64_t offset, size_t n) const {
  std::string out(static_cast<size_t>(offset >= size_ ? 0 : std::min<uint64_t>(n, size_ - offset)), '\0');
  out.resize(read_at(offset, out.data(), out.size()));
  return out;
}

std::string read_file(const std::string& path, std::string_view what, uint64_t max_size) {
  return InputFile(path, what, max_size).read_all();
}

FileBytes::FileBytes(const std::string& path, std::string_view what) {
  const InputFile file(path, what);
  pages_ = Buffer::map_file(file.fd(), static_cast<size_t>(file.size()));
}

std::string_view FileBytes::view() const { return {reinterpret_cast<const char*>(pages_->data()), pages_->size()}; }

void FileBytes::drop_pages() const { pages_->drop_resident_pages(); }

std::string write_refusal(const std::string& path, std::string_view what) {
  int err = 0;
  const FileKind kind = stat_kind(path, err);
  if (kind == FileKind::missing || kind == FileKind::regular || kind == FileKind::unknown) return {};
  return refusal_text(path, what, fmt::format("{}, and is left as it is", file_kind_text(kind)));
}

namespace {

// "cannot write '<path>'"; for a file in a TempDir whose file it is, where, and the bytes it
// needed when above 0.
std::string cannot_write_text(const std::string& path, const std::optional<TempRoot>& root, uint64_t needed) {
  if (!root) return fmt::format("cannot write '{}'", path);
  std::string text = fmt::format("cannot write the toolkit's temporary file '{}' in '{}'", path, root->parent);
  if (needed > 0) text += fmt::format(" (it needs {} bytes or more there)", needed);
  return text;
}

// The process's file size limit in bytes where `err` is a write's stop at it (EFBIG under a
// finite limit); none otherwise.
std::optional<uint64_t> size_limit_of(int err) {
  rlimit limit{};
  if (err != EFBIG || ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::string size_limit_text(int err, uint64_t limit) {
  return fmt::format(
      "{}: it would pass the process's file size limit (ulimit -f) of {} bytes. Raise or lift that limit (ulimit -f "
      "unlimited) where the process starts",
      std::strerror(err), limit);
}

}  // namespace

std::string write_failure_text(const std::string& path, std::string_view why, uint64_t needed) {
  const std::optional<TempRoot> root = temp_root_of(path);
  if (const std::string gone = root ? gone_text(root->path) : std::string(); !gone.empty())
    return fmt::format("cannot write the toolkit's temporary file '{}': its folder {}", path, gone);
  std::string text = fmt::format("{}: {}", cannot_write_text(path, root, needed), why);
  if (root && root->default_place) text += ". Set TMPDIR to a folder with more room to put the temporary files there";
  return text;
}

std::string write_error_text(int err) {
  const std::optional<uint64_t> limit = size_limit_of(err);
  return limit ? size_limit_text(err, *limit) : std::string(std::strerror(err));
}

std::string write_failure_text(const std::string& path, int err, uint64_t needed) {
  const std::optional<uint64_t> limit = size_limit_of(err);
  if (!limit) return write_failure_text(path, std::strerror(err), needed);
  // A file size limit stops a file in any folder: TMPDIR is no way out of it.
  return fmt::format("{}: {}", cannot_write_text(path, temp_root_of(path), needed), size_limit_text(err, *limit));
}

int open_output_file(const std::string& path, OutputOpen mode, std::string_view what) {
  if (const std::string why = write_refusal(path, what); !why.empty()) fail("{}", why);
  const bool append = mode != OutputOpen::empty;
  const auto is_link = [&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // The link goes, not what it names: the new file takes its place.
  if (mode == OutputOpen::empty && is_link() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    fail("{}", refusal_text(path, what, fmt::format("is a symbolic link that cannot be replaced: {}", errno_text())));
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0) |
                            (mode == OutputOpen::append ? 0 : O_NOFOLLOW),
                        0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && is_link()) fail("{}", refusal_text(path, what, "is a symbolic link, and is left as it is"));
    fail("{}", refusal_text(path, what, fmt::format("cannot be opened: {}", std::strerror(err))));
  }
  struct stat st {};
  if (const FileKind kind = ::fstat(fd, &st) == 0 ? kind_of_mode(st.st_mode) : FileKind::unknown;
      kind != FileKind::regular) {
    ::close(fd);
    fail("{}", refusal_text(path, what, fmt::format("{}, and is left as it is", file_kind_text(kind))));
  }
  // Emptied only now that it is known to be a regular file.
  if (!append && ::ftruncate(fd, 0) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    fail("{}", refusal_text(path, what, fmt::format("cannot be emptied: {}", why)));
  }
  // Writes to a regular file never wait; the flag only kept the open from blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {
std::mutex g_hook_mu;
std::function<void(int)> g_file_set_hook;
std::atomic<bool> g_has_atomic_file_hook{false};
std::function<void(const std::string&)> g_atomic_file_hook;

// Registers the temporary file `temp` of this process unless a TempDir of its own holds it.
void own_temp_file(const std::string& temp, pid_t me) {
  if (temp_root_of(temp, true)) return;
  install_sigterm_cleanup();
  const std::lock_guard lock(temp_roots_mu());
  own_path(temp, false, me);
}

void run_atomic_file_hook(const std::string& path) {
  if (!g_has_atomic_file_hook.load(std::memory_order_relaxed)) return;
  std::function<void(const std::string&)> hook;
  {
    const std::lock_guard lock(g_hook_mu);
    hook = g_atomic_file_hook;
  }
  if (hook) hook(path);
}
}  // namespace

void set_atomic_file_hook(std::function<void(const std::string& path)> hook) {
  const std::lock_guard lock(g_hook_mu);
  g_has_atomic_file_hook.store(static_cast<bool>(hook));
  g_atomic_file_hook = std::move(hook);
}

AtomicFile::AtomicFile(std::string path, WriteOptions opts) : path_(std::move(path)), sync_(opts.sync) {
  if (path_.empty()) fail("cannot write a file with an empty path");
  if (const std::string why = write_refusal(path_); !why.empty()) fail("{}", why);
  std::string dir = path_dirname(path_);
  if (dir.empty()) dir = ".";
  const Owner me = self_owner();
  const std::string tag = tag_text(me);
  // The target's name is cut where the whole would pass the file systems' 255 bytes.
  std::string base = path_basename(path_);
  const size_t room = 255 - std::string_view(".").size() - std::string_view(".tmp-").size() - tag.size() -
                      std::string_view("-XXXXXX").size();
  if (base.size() > room) base.resize(utf8_prefix_len(base, room));
  std::string templ = path_join(dir, fmt::format(".{}.tmp-{}-XXXXXX", base, tag));
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) fail("{}", write_failure_text(path_, errno));
  temp_.assign(buf.data());
  owner_ = me.pid;
  // mkstemp makes the file 0600; give it the mode a plain create would.
  ::fchmod(fd_, 0666 & ~current_umask());
  own_temp_file(temp_, owner_);
  run_atomic_file_hook(path_);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty() && owner_ == ::getpid()) {
    ::unlink(temp_.c_str());
    const std::lock_guard lock(temp_roots_mu());
    disown_path(temp_, owner_);
  }
  temp_.clear();
}

void AtomicFile::write(const void* data, size_t n) {
  if (fd_ < 0) fail("cannot write '{}': the file is already closed", path_);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      discard();
      fail("{}", write_failure_text(path_, err, written_ + n));
    }
    p += w;
    n -= static_cast<size_t>(w);
    written_ += static_cast<uint64_t>(w);
  }
}

void AtomicFile::commit() {
  finish();
  place();
}

void AtomicFile::finish() {
  if (fd_ < 0) fail("cannot write '{}': the file is already closed", path_);
  int rc = sync_ ? ::fsync(fd_) : 0;
  int err = rc != 0 ? errno : 0;
  if (::close(fd_) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  fd_ = -1;
  if (rc != 0) {
    discard();
    fail("{}", write_failure_text(path_, err, written_));
  }
}

void AtomicFile::place() {
  if (temp_.empty()) fail("cannot write '{}': the file is already in place", path_);
  if (const std::string why = write_refusal(path_); !why.empty()) {
    discard();
    fail("{}", why);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const std::string why = errno_text();
    // The staging file goes with the failed rename; a folder that refuses that too (turned
    // read-only since the file was made) keeps it, and the error says where.
    if (::unlink(temp_.c_str()) != 0 && errno != ENOENT) {
      const std::string kept = errno_text(), staged = temp_;
      discard();
      fail("cannot write '{}': {}. Its staging file '{}' stays there: the folder refuses its removal too ({})", path_,
           why, staged, kept);
    }
    discard();
    fail("cannot write '{}': {}", path_, why);
  }
  {
    const std::lock_guard lock(temp_roots_mu());
    disown_path(temp_, owner_);
  }
  temp_.clear();
  if (!sync_) return;
  const std::string dir = path_dirname(path_);
  fsync_dir(dir.empty() ? "." : dir);
}

void set_file_set_hook(std::function<void(int step)> hook) {
  const std::lock_guard lock(g_hook_mu);
  g_file_set_hook = std::move(hook);
}

FileSet::FileSet(std::vector<std::string> replaces) : replaces_(std::move(replaces)) {}

FileSet::~FileSet() = default;  // each AtomicFile not put in place removes its temporary file

void FileSet::step() {
  std::function<void(int)> hook;
  {
    const std::lock_guard lock(g_hook_mu);
    hook = g_file_set_hook;
  }
  ++step_;
  if (hook) hook(step_);
}

AtomicFile& FileSet::add(std::string path, WriteOptions opts) {
  step();
  return *files_.emplace_back(std::make_unique<AtomicFile>(std::move(path), opts));
}

void FileSet::commit() {
  step();
  // Every new file whole on disk before anything of before goes.
  for (const auto& f : files_) f->finish();
  std::vector<std::string> old;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) old.push_back((*it)->path());
  old.insert(old.end(), replaces_.begin(), replaces_.end());
  for (const std::string& path : old)
    if (const std::string why = write_refusal(path); !why.empty()) fail("{}", why);
  for (const std::string& path : old) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot replace '{}': {}", path, errno_text());
    step();
  }
  for (size_t k = 0; k < files_.size(); ++k) {
    try {
      files_[k]->place();
    } catch (...) {
      for (size_t j = 0; j < k; ++j) ::unlink(files_[j]->path().c_str());
      throw;
    }
    step();
  }
}

void write_file_atomic(const std::string& path, std::string_view data, WriteOptions opts) {
  AtomicFile f(path, opts);
  f.write(data);
  f.commit();
}

void empty_file(const std::string& path) {
  const int fd = open_output_file(path, OutputOpen::empty);
  if (::close(fd) != 0) fail("cannot create '{}': {}", path, errno_text());
}

void make_folders(const std::string& path, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) return;
  // The first part of the path that is there but no folder says why.
  std::filesystem::path part;
  for (const auto& name : std::filesystem::path(path)) {
    part /= name;
    int err = 0;
    const FileKind kind = stat_kind(part.string(), err);
    if (kind == FileKind::missing) break;
    if (kind == FileKind::directory || kind == FileKind::unknown) continue;
    fail("Cannot create {} '{}': '{}' {}!", what, path, part.string(), not_folder_text(kind));
  }
  fail("Cannot create {} '{}': {}!", what, path, ec.message());
}

TempDir::TempDir(std::string_view prefix, std::string_view in) {
  const std::string parent = !in.empty() ? std::string(in) : default_temp_parent();
  const Owner me = self_owner();
  std::string templ = path_join(parent, fmt::format("{}{}-XXXXXX", prefix, tag_text(me)));
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) fail("cannot create a temporary folder in '{}': {}", parent, errno_text());
  path_.assign(buf.data());
  owner_ = me.pid;
  hold_ = hold_folder(path_.c_str());
  install_sigterm_cleanup();
  const std::lock_guard lock(temp_roots_mu());
  temp_roots().push_back({path_, parent, in.empty(), owner_});
  own_path(path_, true, owner_, hold_);
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    owner_ = o.owner_;
    hold_ = o.hold_;
    o.path_.clear();
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  // A forked child's copy of its parent's folder is the parent's while the parent holds it.
  const bool made_here = owner_ == ::getpid();
  const bool removed = drop_folder(path_.c_str(), hold_, made_here, false);
  {
    const std::lock_guard lock(temp_roots_mu());
    std::erase_if(temp_roots(), [&](const TempRoot& r) { return r.path == path_; });
    // Held by a child still, the folder is tried again at this process's end: the child may
    // have been one that was about to run another program.
    disown_path(path_, ::getpid(), made_here && !removed);
  }
  path_.clear();
  hold_ = {};
}

std::string TempDir::gone() const { return path_.empty() ? std::string() : gone_text(path_); }

std::string owner_tag() { return tag_text(self_owner()); }

void remove_dead_leftovers(const std::string& folder) {
  const Self me = self_owner();
  if (me.start == 0) return;  // /proc cannot tell who lives
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const uid_t uid = ::geteuid();
  std::vector<std::pair<std::string, bool>> doomed;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || (name[0] != '.' && !name.starts_with("vexa-"))) continue;  // no name of ours
    bool is_folder = false;
    const std::optional<Owner> owner = leftover_owner(name, is_folder);
    if (owner && owner_gone(*owner, me)) doomed.emplace_back(path_join(folder, name), is_folder);
  }
  ::closedir(dir);
  for (const auto& [path, is_folder] : doomed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (is_folder && S_ISDIR(st.st_mode))
      remove_alone(path.c_str(), nullptr, false, false);  // left while a process that inherited it holds it
    else if (!is_folder && S_ISREG(st.st_mode))
      ::unlink(path.c_str());
  }
}

void remove_dead_leftovers_now_and_then(const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kEvery = std::chrono::minutes(1);
  // When each folder was last swept, those of the last minute alone (under temp_roots_mu).
  static auto* swept = new std::vector<std::pair<std::string, Clock::time_point>>;
  const Clock::time_point now = Clock::now();
  {
    const std::lock_guard lock(temp_roots_mu());
    std::erase_if(*swept, [&](const auto& s) { return now - s.second >= kEvery; });
    if (std::any_of(swept->begin(), swept->end(), [&](const auto& s) { return s.first == folder; })) return;
    swept->emplace_back(folder, now);
  }
  remove_dead_leftovers(folder);
}

void remove_dead_temporaries() { remove_dead_leftovers_now_and_then(default_temp_parent()); }

void remove_own_temporaries() noexcept {
  const pid_t me = ::getpid();
  char path[PATH_MAX];
  for (OwnedChunk* chunk = &g_owned; chunk; chunk = chunk->next.load(std::memory_order_acquire))
    for (OwnedPath& slot : chunk->slots) {
      const uint32_t seq = slot.seq.load(std::memory_order_acquire);
      if ((seq & 1) != 0 || !slot_is_mine(slot, me)) continue;
      const bool made_here = slot.pid.load(std::memory_order_relaxed) == me;
      const bool folder = slot.folder;
      const FolderHold hold = slot.hold;
      std::memcpy(path, slot.path, sizeof path);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.seq.load(std::memory_order_relaxed) != seq) continue;  // changed meanwhile: its writer removes it
      path[sizeof path - 1] = '\0';
      if (folder)
        drop_folder(path, hold, made_here, true);
      else if (made_here)
        ::unlink(path);
    }
}

std::string TempDir::file(std::string_view name) const { return path_join(path_, name); }

std::string limit_file_stem(std::string_view stem) {
  if (stem.size() <= kMaxFileStem) return std::string(stem);
  // FNV-1a, 64 bits: stable across runs and hosts.
  uint64_t h = 14695981039346656037ull;
  for (const char c : stem) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  const std::string tail = fmt::format("_{:016x}", h);
  return std::string(stem.substr(0, utf8_prefix_len(stem, kMaxFileStem - tail.size()))) + tail;
}

std::string path_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string path_dirname(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view head = p.substr(0, slash + 1);
  // Trailing slashes go, unless the head is all slashes ("/" stays "/").
  if (head.find_first_not_of('/') != std::string_view::npos)
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string path_basename(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::pair<std::string, std::string> path_splitext(std::string_view p) {
  const size_t slash = p.rfind('/');
  const size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || dot < name) return {std::string(p), ""};
  // Dots that begin the name ("..bashrc") do not start an extension.
  if (p.substr(name, dot - name).find_first_not_of('.') == std::string_view::npos) return {std::string(p), ""};
  return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
}

}  // namespace vexa
