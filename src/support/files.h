// File helpers: whole-file reads, atomic writes, private temporary folders, path text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vexa {

// The whole content of a file; ValueError naming the path when it cannot be read.
std::string read_file(const std::string& path);

// How an atomic write ends. `sync` flushes the file and its folder to disk before and after
// the rename; output that a rerun makes again (reports, snapshots, charts) skips it and is
// still never seen half-written.
struct WriteOptions {
  bool sync = true;
};

// Writes through a temporary file in the target's folder: write() the content, then
// commit() flushes it to disk (unless `sync` is off) and renames it over `path`. Destroyed
// before commit() (an error on the way), it removes the temporary file and leaves `path`
// untouched.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path, WriteOptions opts = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const void* data, size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void commit();
  const std::string& path() const { return path_; }

 private:
  void discard() noexcept;

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool sync_ = true;
};

// Replaces `path` with `data` atomically (nothing half-written on failure).
void write_file_atomic(const std::string& path, std::string_view data, WriteOptions opts = {});

// Creates `path` empty, truncating an existing file; ValueError naming the path on failure.
void empty_file(const std::string& path);

// A new private folder (mode 0700) under `parent` ($TMPDIR or /tmp when empty), removed with
// its whole content when the owner is destroyed. Symbolic links inside are removed, never
// followed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vexa-", std::string_view parent = {});
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path_join(path(), name)
  std::string file(std::string_view name) const;

 private:
  void remove() noexcept;
  std::string path_;
};

// The longest file-name stem the toolkit makes from a name of the model, in bytes: room is
// left below the file systems' 255 for a "_<n>" of a repeated stem and an extension.
inline constexpr size_t kMaxFileStem = 200;

// `stem` when it is at most kMaxFileStem bytes long; otherwise its first bytes, cut at a
// UTF-8 character boundary, then "_" and 16 hexadecimal digits of a hash of the whole stem,
// kMaxFileStem bytes or fewer in all, so that long stems with one beginning stay apart.
std::string limit_file_stem(std::string_view stem);

// os.path.join: a component that begins with '/' restarts the path.
std::string path_join(std::string_view a, std::string_view b);
template <class... More>
std::string path_join(std::string_view a, std::string_view b, std::string_view c, More&&... more) {
  return path_join(path_join(a, b), c, std::forward<More>(more)...);
}
// os.path.dirname / basename / splitext (the extension keeps its dot; a leading dot
// of the name does not start an extension).
std::string path_dirname(std::string_view p);
std::string path_basename(std::string_view p);
std::pair<std::string, std::string> path_splitext(std::string_view p);

}  // namespace vexa
