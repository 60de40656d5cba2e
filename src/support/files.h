// File helpers: whole-file reads, atomic writes, private temporary folders, path text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  friend class FileSet;
  // commit() in two: the content to disk and the file closed; the rename over `path`.
  void finish();
  void place();
  void discard() noexcept;

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool sync_ = true;
};

// Files that take effect together, the output of one step: each is written through an
// AtomicFile of its own (add), and commit() puts them in place. It first removes every file of
// the set's names (and of `replaces`), the name added last first, then renames the new files in
// in the order they were added. So the file added last appears last: a reader that finds it
// finds the whole new set, and a set is never mixed with files of an older one, wherever the
// process ends. Destroyed before commit() (an error or a stop on the way), the temporary files
// go and the files of before stay. A commit that fails on the way removes what it put in place.
class FileSet {
 public:
  // `replaces`: further names of an older set, removed with it.
  explicit FileSet(std::vector<std::string> replaces = {});
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // A new file of the set, to be written; it is put in place by commit().
  AtomicFile& add(std::string path, WriteOptions opts = {});
  void commit();

 private:
  std::vector<std::unique_ptr<AtomicFile>> files_;
  std::vector<std::string> replaces_;
  int step_ = 0;
  void step();
};

// Test hook: called with the number of each step of each FileSet (from 1: each file added, the
// start of the commit, each old file removed, each new file put in place); none removes it.
void set_file_set_hook(std::function<void(int step)> hook);

// Replaces `path` with `data` atomically (nothing half-written on failure).
void write_file_atomic(const std::string& path, std::string_view data, WriteOptions opts = {});

// Creates `path` empty, truncating an existing file; ValueError naming the path on failure.
void empty_file(const std::string& path);

// A new private folder (mode 0700) under $TMPDIR or /tmp, removed with its whole content
// when the owner is destroyed. Symbolic links inside are removed, never followed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vexa-");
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
