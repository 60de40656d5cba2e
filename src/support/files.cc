#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "support/error.h"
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
};
// Never destroyed: a TempDir may outlive the statics of this file at the end of the process.
std::mutex& temp_roots_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<TempRoot>& temp_roots() {
  static auto* roots = new std::vector<TempRoot>;
  return *roots;
}

// The innermost temporary folder that holds `path`.
std::optional<TempRoot> temp_root_of(const std::string& path) {
  const std::lock_guard lock(temp_roots_mu());
  std::optional<TempRoot> found;
  for (const TempRoot& r : temp_roots())
    if (path.size() > r.path.size() && path.starts_with(r.path) && path[r.path.size()] == '/' &&
        (!found || r.path.size() > found->path.size()))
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

std::string InputFile::read_at(uint64_t offset, size_t n) const {
  std::string out(static_cast<size_t>(offset >= size_ ? 0 : std::min<uint64_t>(n, size_ - offset)), '\0');
  out.resize(read_at(offset, out.data(), out.size()));
  return out;
}

std::string read_file(const std::string& path, std::string_view what, uint64_t max_size) {
  return InputFile(path, what, max_size).read_all();
}

std::string write_refusal(const std::string& path, std::string_view what) {
  int err = 0;
  const FileKind kind = stat_kind(path, err);
  if (kind == FileKind::missing || kind == FileKind::regular || kind == FileKind::unknown) return {};
  return refusal_text(path, what, fmt::format("{}, and is left as it is", file_kind_text(kind)));
}

std::string write_failure_text(const std::string& path, std::string_view why, uint64_t needed) {
  const std::optional<TempRoot> root = temp_root_of(path);
  if (!root) return fmt::format("cannot write '{}': {}", path, why);
  std::string text = fmt::format("cannot write the toolkit's temporary file '{}' in '{}'", path, root->parent);
  if (needed > 0) text += fmt::format(" (it needs {} bytes or more there)", needed);
  text += fmt::format(": {}", why);
  if (root->default_place) text += ". Set TMPDIR to a folder with more room to put the temporary files there";
  return text;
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

AtomicFile::AtomicFile(std::string path, WriteOptions opts) : path_(std::move(path)), sync_(opts.sync) {
  if (path_.empty()) fail("cannot write a file with an empty path");
  if (const std::string why = write_refusal(path_); !why.empty()) fail("{}", why);
  std::string dir = path_dirname(path_);
  if (dir.empty()) dir = ".";
  std::string templ = path_join(dir, "." + path_basename(path_) + ".tmp-XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) fail("{}", write_failure_text(path_, errno_text()));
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
      fail("{}", write_failure_text(path_, why, written_ + n));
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
  std::string why = rc != 0 ? errno_text() : "";
  if (::close(fd_) != 0 && rc == 0) {
    rc = -1;
    why = errno_text();
  }
  fd_ = -1;
  if (rc != 0) {
    discard();
    fail("{}", write_failure_text(path_, why, written_));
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
  const char* env = std::getenv("TMPDIR");
  const std::string parent = !in.empty() ? std::string(in) : env && *env ? env : "/tmp";
  std::string templ = path_join(parent, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) fail("cannot create a temporary folder in '{}': {}", parent, errno_text());
  path_.assign(buf.data());
  const std::lock_guard lock(temp_roots_mu());
  temp_roots().push_back({path_, parent, in.empty()});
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
  {
    const std::lock_guard lock(temp_roots_mu());
    std::erase_if(temp_roots(), [&](const TempRoot& r) { return r.path == path_; });
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // removes links, never their targets
  path_.clear();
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
