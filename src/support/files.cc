#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/error.h"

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

}  // namespace

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open '{}': {}", path, errno_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const std::string why = S_ISDIR(st.st_mode) ? "it is a directory" : errno_text();
    ::close(fd);
    fail("cannot read '{}': {}", path, why);
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errno_text();
      ::close(fd);
      fail("cannot read '{}': {}", path, why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

AtomicFile::AtomicFile(std::string path, WriteOptions opts) : path_(std::move(path)), sync_(opts.sync) {
  if (path_.empty()) fail("cannot write a file with an empty path");
  std::string dir = path_dirname(path_);
  if (dir.empty()) dir = ".";
  std::string templ = path_join(dir, "." + path_basename(path_) + ".tmp-XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) fail("cannot write '{}': {}", path_, errno_text());
  temp_.assign(buf.data());
  // mkstemp makes the file 0600; give it the mode a plain create would.
  ::fchmod(fd_, 0666 & ~current_umask());
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void AtomicFile::write(const void* data, size_t n) {
  if (fd_ < 0) fail("cannot write '{}': the file is already closed", path_);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const std::string why = errno_text();
      discard();
      fail("cannot write '{}': {}", path_, why);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void AtomicFile::commit() {
  finish();
  place();
}

void AtomicFile::finish() {
  if (fd_ < 0) fail("cannot write '{}': the file is already closed", path_);
  int rc = sync_ ? ::fsync(fd_) : 0;
  std::string why = rc != 0 ? errno_text() : "";
  if (::close(fd_) != 0 && rc == 0) {
    rc = -1;
    why = errno_text();
  }
  fd_ = -1;
  if (rc != 0) {
    discard();
    fail("cannot write '{}': {}", path_, why);
  }
}

void AtomicFile::place() {
  if (temp_.empty()) fail("cannot write '{}': the file is already in place", path_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const std::string why = errno_text();
    discard();
    fail("cannot write '{}': {}", path_, why);
  }
  temp_.clear();
  if (!sync_) return;
  const std::string dir = path_dirname(path_);
  fsync_dir(dir.empty() ? "." : dir);
}

namespace {
std::mutex g_hook_mu;
std::function<void(int)> g_file_set_hook;
}  // namespace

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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create '{}': {}", path, errno_text());
  if (::close(fd) != 0) fail("cannot create '{}': {}", path, errno_text());
}

TempDir::TempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  const std::string parent = env && *env ? env : "/tmp";
  std::string templ = path_join(parent, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) fail("cannot create a temporary folder in '{}': {}", parent, errno_text());
  path_.assign(buf.data());
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // removes links, never their targets
  path_.clear();
}

std::string TempDir::file(std::string_view name) const { return path_join(path_, name); }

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
