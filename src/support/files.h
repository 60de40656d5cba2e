// File helpers: reads of the files a user names, atomic writes, private temporary folders, path text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

// ---- reading the files a user names -------------------------------------------------------
// A reader wants a regular file (a symbolic link to one counts). Anything else is refused as
// what it is before any byte is read: a FIFO would block the open or the read for ever, a
// device such as /dev/zero never ends, a directory has no content.

constexpr uint64_t kNoSizeLimit = UINT64_MAX;
// The cap for a text file the toolkit parses whole (a dataset list, a configuration).
constexpr uint64_t kTextFileLimit = uint64_t{256} << 20;

enum class FileKind { missing, regular, directory, fifo, char_device, block_device, socket, other, unknown };

// The kind of what `path` names, symbolic links followed (a dangling link is missing, as is a
// path through a component that is no folder); unknown when it cannot be examined (a folder
// on the way that may not be searched, a loop of links).
FileKind file_kind(const std::string& path);

// How a refusal says the kind, after the path: "does not exist", "is a directory, not a file",
// "is a FIFO (named pipe), not a file", "is a character device, not a file", ...; "" for a
// regular file.
std::string_view file_kind_text(FileKind kind);

// How a refusal of a path that should name a folder says the kind: "is a file, not a
// folder", "is a FIFO (named pipe), not a folder", ...
std::string not_folder_text(FileKind kind);

// The refusal of `path` by a reader that wants it as `what` ("the model", "the dataset list"):
// "The model '/dev/zero' is a character device, not a file!" ("... cannot be examined: <reason>!"
// for unknown); "" when it names a regular file.
// For the checks that come before a read and keep a reader's own message for a missing file.
std::string file_refusal(const std::string& path, std::string_view what = "the file");

// A regular file opened for reading. The path is checked first, so that no device is opened;
// the open never blocks (O_NONBLOCK: a FIFO put there since holds no one up) and the opened
// descriptor is checked again, so that nothing swapped in between is read. Reads stay within
// the size the descriptor had when opened.
class InputFile {
 public:
  // ValueError with file_refusal's text, "... cannot be opened: <reason>!" (permissions), or
  // "... is N bytes long, beyond the limit of M bytes!" beyond `max_size`.
  explicit InputFile(const std::string& path, std::string_view what = "the file", uint64_t max_size = kNoSizeLimit);
  ~InputFile();
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The size when opened.
  uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset` into `dst`, fewer at the end of the file (or of size());
  // the count read. ValueError on a read error.
  size_t read_at(uint64_t offset, void* dst, size_t n) const;
  std::string read_at(uint64_t offset, size_t n) const;
  // The whole content (size() bytes at most).
  std::string read_all() const { return read_at(0, static_cast<size_t>(size_)); }
  // The content from the start in pieces of up to `piece` bytes, each handed to `take` in
  // turn; it ends early where the file grew shorter since it was opened.
  void read_in_pieces(size_t piece, const std::function<void(std::string_view)>& take) const;

 private:
  void close() noexcept;

  std::string path_;
  std::string what_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// InputFile(path, what, max_size).read_all().
std::string read_file(const std::string& path, std::string_view what = "the file", uint64_t max_size = kNoSizeLimit);

class Buffer;

// A file's bytes as the pages of its read-only mapping, the page cache's: no copy of them in the
// process. For files that are replaced by a rename, never changed in place (the engine's own).
// Opening refuses as InputFile does.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path, std::string_view what = "the file");
  std::string_view view() const;
  operator std::string_view() const { return view(); }
  size_t size() const { return view().size(); }
  // The process's copies of the pages go; a later read takes them from the page cache again.
  void drop_pages() const;
  friend bool operator==(const FileBytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const Buffer> pages_;
};

// ---- writing the files a user names ---------------------------------------------------------
// A writer replaces or appends to a regular file, or makes one where the path names nothing.
// Anything else (a directory, a device, a FIFO, a socket; a link to one) is refused and left
// as it is: a rename would put a file in its place, an open could block or act on a device.

// The refusal of `path` as the target of a write as `what`: "The output file '/dev/sda' is a
// block device, not a file, and is left as it is!"; "" when it names nothing or a regular file
// (or cannot be examined: the write itself then fails, saying why).
std::string write_refusal(const std::string& path, std::string_view what = "the output file");

// How a failed write of `path` is said: "cannot write '<path>': <why>"; for a file in a
// TempDir "cannot write the toolkit's temporary file '<path>' in '<parent>'", the bytes it
// needed when above 0, the reason and, for the default place, that TMPDIR moves it.
std::string write_failure_text(const std::string& path, std::string_view why, uint64_t needed = 0);
// The same for the error number `err` of the write; a write past the process's file size limit
// names that limit and its way out instead of a folder's room.
std::string write_failure_text(const std::string& path, int err, uint64_t needed = 0);
// The system's text for the error number `err` of a write; past the process's file size limit
// (EFBIG under ulimit -f) with that limit and its way out.
std::string write_error_text(int err);

// How open_output_file treats the file and a symbolic link in its place.
enum class OutputOpen {
  // Emptied, or made when missing. A symbolic link in its place is replaced by the new file,
  // as the atomic writers replace it: what the link names stays as it was.
  empty,
  // Appended to, through a symbolic link as a shell's ">>" goes.
  append,
  // Appended to; a symbolic link in its place is refused and left (a file that an `empty`
  // open made, which nothing should have replaced since).
  append_own,
};

// A regular file opened for writing (made when missing, mode 0666 less the umask), checked
// as write_refusal does before the open and again on the opened descriptor; the open never
// blocks. ValueError on a refusal or a failed open.
int open_output_file(const std::string& path, OutputOpen mode, std::string_view what = "the output file");

// How an atomic write ends. `sync` flushes the file and its folder to disk before and after
// the rename; output that a rerun makes again (reports, snapshots, charts) skips it and is
// still never seen half-written.
struct WriteOptions {
  bool sync = true;
};

// Writes through a temporary file in the target's folder (".<name>.tmp-<owner>-XXXXXX", see
// owner_tag): write() the content, then commit() flushes it to disk (unless `sync` is off)
// and renames it over `path`. Destroyed before commit() (an error on the way), it removes the
// temporary file and leaves `path` untouched. A `path` that write_refusal refuses is refused
// when the file is made and again before the rename. A failed rename removes the temporary
// file; where its folder refuses that too, the error names the file that stays.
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
  int owner_ = 0;  // the process that made the temporary file, the only one that removes it
  bool sync_ = true;
  uint64_t written_ = 0;
};

// Files that take effect together, the output of one step: each is written through an
// AtomicFile of its own (add), and commit() puts them in place. It first removes every file of
// the set's names (and of `replaces`), the name added last first, then renames the new files in
// in the order they were added (every name checked by write_refusal first, so that a
// refusal removes nothing). So the file added last appears last: a reader that finds it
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

// Test hook: called with the target's path once an AtomicFile has made its temporary file
// (before any byte is written); none removes it.
void set_atomic_file_hook(std::function<void(const std::string& path)> hook);

// Test hook: called with the number of each step of each FileSet (from 1: each file added, the
// start of the commit, each old file removed, each new file put in place); none removes it.
void set_file_set_hook(std::function<void(int step)> hook);

// Replaces `path` with `data` atomically (nothing half-written on failure).
void write_file_atomic(const std::string& path, std::string_view data, WriteOptions opts = {});

// Creates `path` empty, truncating an existing file (open_output_file's `empty`); ValueError
// naming the path on failure.
void empty_file(const std::string& path);

// Makes the folder `path` and its missing parents (an existing one, or a link to one, is
// taken). ValueError "Cannot create <what> '<path>': '<part>' is a file, not a folder!" for a
// part of the path that is something else (a FIFO, a device, ...), else with the system's
// reason.
void make_folders(const std::string& path, std::string_view what = "the folder");

// A process's hold on a temporary folder (TempDir, owner_tag): a descriptor of the folder with
// a shared lock, which a forked child inherits, and the device and inode it named; fd -1: none.
struct FolderHold {
  int fd = -1;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A new private folder (mode 0700) under `parent` ($TMPDIR or /tmp when empty), named
// "<prefix><owner>-XXXXXX" (owner_tag), removed with its whole content when the owner is
// destroyed, unless a process forked since holds it still (then the last of them removes it,
// below). Symbolic links inside are removed, never followed. A write into it that fails (a
// full disk, a size limit) says that the file is the toolkit's temporary one, in which folder,
// how many bytes it needed and, for the default place, that TMPDIR moves it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vexa-", std::string_view parent = {});
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), owner_(o.owner_), hold_(o.hold_) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path_join(path(), name)
  std::string file(std::string_view name) const;
  // "'<path>' is gone: something outside the toolkit removed it from '<parent>' (...)" once the
  // folder is no longer there; "" while it is (and when that cannot be examined).
  std::string gone() const;

 private:
  void remove() noexcept;
  std::string path_;
  int owner_ = 0;    // the process that made it
  FolderHold hold_;  // this process's hold on it
};

// ---- what a process leaves on disk ----------------------------------------------------------
// The names of the toolkit's temporary folders and files hold the process that made them,
// "<pid>-<start>-<ns>-<machine>": its id as its pid namespace numbers it, its start time in
// clock ticks after boot (field 22 of its /proc stat file), that namespace (the inode of
// /proc/self/ns/pid) and the machine (the first twelve hexadecimal digits of the kernel's boot
// id), a part that cannot be read 0: "<prefix><pid>-<start>-<ns>-<machine>-XXXXXX" for a
// TempDir, and ".<name>.tmp-<pid>-<start>-<ns>-<machine>-XXXXXX" beside the target for an
// AtomicFile's temporary file (the name cut so that the whole stays within 255 bytes).
// A temporary file is removed by that process alone (its owner's destructor, a stop, the end of
// the process); a forked child removes none of its parent's. A temporary folder is held by that
// process and by each child forked from it since (a descriptor with a shared lock, which a fork
// hands on): it stays while any of them lives, and the last of them removes it, so that a child
// keeps the engine it inherited when its parent ends first. What a killed process left is
// removed by remove_dead_leftovers.

// The calling process's "<pid>-<start>-<ns>-<machine>".
std::string owner_tag();

// Removes from `folder` the toolkit's temporary folders (TempDir names of the toolkit's
// prefixes) and temporary files (AtomicFile names) whose owner has ended: no process has its
// id, or the one that has it started at another time. Only owners of this process's own pid
// namespace and machine are judged, their ids looked up as that namespace numbers them (also
// where /proc is an enclosing namespace's); names of earlier versions, which hold no namespace,
// are judged as owners of its own. Left alone: a living owner's entries (a zombie's too), those
// of another namespace or machine (a process of another container may own them), a folder that
// a process still holds (a forked child of its owner), other users' entries, names without an
// owner, and all of them when /proc cannot tell whether a process lives. Failures are ignored.
void remove_dead_leftovers(const std::string& folder);
// The same at most once a minute for each folder in a process, for the calls that write into
// a folder again and again (an export, a demo), which would otherwise read it whole each time.
void remove_dead_leftovers_now_and_then(const std::string& folder);
// That for the engines' temporary place ($TMPDIR or /tmp), when an engine is made.
void remove_dead_temporaries();

// Removes every temporary folder and file of this process that its owner has not removed yet
// (each TempDir, each AtomicFile's temporary file outside them; a folder that another process
// holds still stays), with async-signal-safe calls only: for the end of a process by a signal, or by an exit that must
// not wait for its destructors.
void remove_own_temporaries() noexcept;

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
