#include "support/files.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void expect_error_naming(const std::function<void()>& f, const std::string& path) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(Files, AtomicWriteReplacesWholeOrNothing) {
  TempDir dir;
  const std::string p = dir.file("model.bin");
  write_file_atomic(p, "first");
  write_file_atomic(p, "unsynced", {.sync = false});  // same replacement, no flush to disk
  EXPECT_EQ(read_file(p), "unsynced");
  write_file_atomic(p, std::string("sec\0nd", 6));
  EXPECT_EQ(read_file(p), std::string("sec\0nd", 6));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"model.bin"});  // no temporary left
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u);  // the usual mode, not mkstemp's 0600

  {
    AtomicFile f(p);
    f.write("half-");
    // destroyed before commit, as when an error interrupts the writer
  }
  EXPECT_EQ(read_file(p), std::string("sec\0nd", 6));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"model.bin"});

  const std::string missing = dir.file("no/such/dir/x.bin");
  expect_error_naming([&] { write_file_atomic(missing, "x"); }, missing);
  expect_error_naming([&] { read_file(missing); }, missing);
  expect_error_naming([&] { read_file(dir.path()); }, dir.path());
  expect_error_naming([&] { empty_file(missing); }, missing);

  empty_file(p);
  EXPECT_EQ(read_file(p), "");
}

TEST(Files, FileBytesAreTheFilesPagesAndOutliveItsReplacement) {
  TempDir dir;
  const std::string p = dir.file("model.vexa");
  for (const std::string& content : {std::string(), std::string("VEXA\0\x01", 6), std::string(1 << 20, 'w')}) {
    SCOPED_TRACE(content.size());
    write_file_atomic(p, content);
    const FileBytes bytes(p);
    EXPECT_EQ(bytes, content);
    bytes.drop_pages();  // read again from the page cache
    EXPECT_EQ(bytes, content);
    // The engine's files are replaced by a rename: the bytes mapped stay the old file's.
    write_file_atomic(p, "new");
    EXPECT_EQ(bytes.size(), content.size());
    EXPECT_EQ(bytes, content);
  }
  expect_error_naming([&] { FileBytes(dir.file("missing.vexa")); }, dir.file("missing.vexa"));
  expect_error_naming([&] { FileBytes{dir.path()}; }, dir.path());
}

// A file read in pieces: every byte once, in order, in pieces no larger than asked.
TEST(Files, AFileReadInPiecesGivesEachByteOnceInOrder) {
  TempDir dir;
  const std::string p = dir.file("model.bin");
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, content.size()})
    for (const size_t piece : {size_t{1}, size_t{4095}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", size, piece));
      write_file_atomic(p, std::string_view(content).substr(0, size));
      std::string got;
      size_t pieces = 0;
      InputFile(p).read_in_pieces(piece, [&](std::string_view s) {
        EXPECT_LE(s.size(), piece);
        got += s;
        ++pieces;
      });
      EXPECT_EQ(got, content.substr(0, size));
      EXPECT_EQ(pieces, (size + piece - 1) / piece);
    }
}

// A set of files written together: what a process ended at each step would leave is the old
// set, files without the one added last, or the whole new set; never that file beside a file of
// another set. Given up before its commit, it leaves the old set and no temporary file.
TEST(Files, AFileSetIsNeverSeenMixed) {
  TempDir dir;
  const std::vector<std::string> names = {"m.model", "m.data", "m.cfg"};
  const auto files = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& name : entries(dir.path())) out[name] = read_file(dir.file(name));
    return out;
  };
  const auto set_of = [&](const std::string& which) {
    std::map<std::string, std::string> out;
    for (const std::string& name : names) out[name] = which + " " + name;
    return out;
  };
  for (const auto& [name, content] : set_of("old")) write_file_atomic(dir.file(name), content);
  write_file_atomic(dir.file("m.model.data"), "old weights");
  auto old = set_of("old");
  old["m.model.data"] = "old weights";
  {
    FileSet set({dir.file("m.model.data")});
    for (const std::string& name : names) set.add(dir.file(name)).write("new " + name);
  }
  EXPECT_EQ(files(), old);

  std::vector<std::map<std::string, std::string>> seen;
  set_file_set_hook([&](int) {
    auto now = files();
    std::erase_if(now, [](const auto& f) { return f.first[0] == '.'; });  // the temporary files
    seen.push_back(std::move(now));
  });
  {
    FileSet set({dir.file("m.model.data")});
    for (const std::string& name : names) set.add(dir.file(name)).write("new " + name);
    set.commit();
  }
  set_file_set_hook(nullptr);
  EXPECT_EQ(files(), set_of("new"));
  ASSERT_EQ(seen.size(), 3u + 1u + 4u + 3u);  // adds, the commit, removals, renames
  for (const auto& now : seen) {
    if (now.contains("m.cfg")) {
      EXPECT_TRUE(now == old || now == set_of("new"));
    }
  }
}

TEST(Files, TempDirIsPrivateAndRemovesOnlyItsOwnTree) {
  TempDir outside;
  const std::string keep = outside.file("keep.txt");
  write_file_atomic(keep, "kept");
  std::string path;
  {
    TempDir t("vexa-test-");
    path = t.path();
    EXPECT_EQ(path_basename(path).rfind("vexa-test-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(t.file("a/b"));
    write_file_atomic(t.file("a/b/c.txt"), "x");
    fs::create_directory_symlink(outside.path(), t.file("a/link"));  // must not be followed
    TempDir moved = std::move(t);
    EXPECT_TRUE(t.path().empty());
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(keep), "kept");
}

// A block device of the machine, if it has one.
std::optional<std::string> some_block_device() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev", ec))
    if (e.is_block_file(ec)) return e.path().string();
  return std::nullopt;
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

// A Unix socket bound at `path` (-1 when it cannot be made there).
int bound_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return sock;
  ::close(sock);
  return -1;
}

TEST(Files, ReadersRefuseWhatIsNoRegularFileAsWhatItIs) {
  TempDir dir;
  write_file_atomic(dir.file("good.txt"), "content");
  fs::create_symlink(dir.file("good.txt"), dir.file("link.txt"));
  fs::create_symlink(dir.file("gone.txt"), dir.file("dangling.txt"));
  fs::create_symlink(dir.file("loop_b"), dir.file("loop_a"));
  fs::create_symlink(dir.file("loop_a"), dir.file("loop_b"));
  fs::create_directory(dir.file("folder.txt"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.txt").c_str(), 0600), 0);  // no writer: an open without O_NONBLOCK would hang
  fs::create_symlink("/dev/zero", dir.file("zero.txt"));
  const std::string sock_path = dir.file("sock.txt");
  const int sock = bound_socket(sock_path);
  ASSERT_GE(sock, 0);

  EXPECT_EQ(read_file(dir.file("link.txt"), "the list"), "content");
  EXPECT_EQ(file_refusal(dir.file("link.txt")), "");
  struct Case {
    std::string path;
    FileKind kind;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir.file("none.txt"), FileKind::missing, "does not exist"},
      {dir.file("dangling.txt"), FileKind::missing, "does not exist"},
      {dir.file("good.txt/x"), FileKind::missing, "does not exist"},
      {dir.file("folder.txt"), FileKind::directory, "is a directory, not a file"},
      {dir.file("fifo.txt"), FileKind::fifo, "is a FIFO (named pipe), not a file"},
      {dir.file("zero.txt"), FileKind::char_device, "is a character device, not a file"},
      {"/dev/null", FileKind::char_device, "is a character device, not a file"},
      {sock_path, FileKind::socket, "is a socket, not a file"},
      {dir.file("loop_a"), FileKind::unknown, "cannot be examined: " + std::string(std::strerror(ELOOP))},
  };
  if (const auto block = some_block_device())
    cases.push_back({*block, FileKind::block_device, "is a block device, not a file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string want = "The dataset list '" + c.path + "' " + c.why + "!";
    EXPECT_EQ(file_kind(c.path), c.kind);
    EXPECT_EQ(file_refusal(c.path, "the dataset list"), want);
    EXPECT_EQ(error_text([&] { read_file(c.path, "the dataset list"); }), want);
    EXPECT_EQ(error_text([&] { InputFile f(c.path, "the dataset list"); }), want);
  }
  EXPECT_EQ(error_text([&] { read_file(dir.file("folder.txt")); }),
            "The file '" + dir.file("folder.txt") + "' is a directory, not a file!");
  ::close(sock);
}

// A writer replaces or appends to a regular file only: every other kind of target is refused
// as what it is, left as it was, and no temporary file stays beside it.
TEST(Files, WritersRefuseWhatIsNoRegularFileAndLeaveIt) {
  TempDir dir;
  fs::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no reader: a plain open for writing would hang
  ASSERT_EQ(::mknod(dir.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
  fs::create_symlink("/dev/zero", dir.file("zero"));
  const std::string sock_path = dir.file("sock");
  const int sock = bound_socket(sock_path);
  ASSERT_GE(sock, 0);
  const auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  const auto before = entries(dir.path());
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("folder"), "is a directory, not a file"},
      {dir.file("fifo"), "is a FIFO (named pipe), not a file"},
      {dir.file("null"), "is a character device, not a file"},
      {dir.file("zero"), "is a character device, not a file"},
      {sock_path, "is a socket, not a file"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const mode_t was = mode(path);
    const std::string want = "The output file '" + path + "' " + why + ", and is left as it is!";
    EXPECT_EQ(write_refusal(path), want);
    EXPECT_EQ(error_text([&] { write_file_atomic(path, "x"); }), want);
    EXPECT_EQ(error_text([&] { empty_file(path); }), want);
    EXPECT_EQ(error_text([&] { ::close(open_output_file(path, OutputOpen::append, "the log file")); }),
              "The log file '" + path + "' " + why + ", and is left as it is!");
    EXPECT_EQ(error_text([&] {
                FileSet set;
                set.add(path).write("x");
                set.commit();
              }),
              want);
    // A name the set replaces: refused before anything is removed.
    write_file_atomic(dir.file("new"), "old");
    EXPECT_EQ(error_text([&] {
                FileSet set({path});
                set.add(dir.file("new")).write("x");
                set.commit();
              }),
              want);
    EXPECT_EQ(read_file(dir.file("new")), "old");
    fs::remove(dir.file("new"));
    EXPECT_EQ(mode(path), was);
  }
  // Put there between the making of the temporary file and the rename.
  const std::string late = dir.file("late");
  write_file_atomic(late, "x");
  {
    AtomicFile f(late);
    f.write("y");
    fs::remove(late);
    ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
    EXPECT_EQ(error_text([&] { f.commit(); }),
              "The output file '" + late + "' is a FIFO (named pipe), not a file, and is left as it is!");
  }
  EXPECT_TRUE(S_ISFIFO(mode(late)));
  fs::remove(late);
  EXPECT_EQ(entries(dir.path()), before);
  // A missing file is made, a regular one appended to or emptied.
  const int fd = open_output_file(dir.file("log"), OutputOpen::append);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  ::close(fd);
  ::close(open_output_file(dir.file("log"), OutputOpen::append_own));
  EXPECT_EQ(read_file(dir.file("log")), "ab");
  ::close(open_output_file(dir.file("log"), OutputOpen::empty));
  EXPECT_EQ(read_file(dir.file("log")), "");
  ::close(sock);
}

// A file written anew takes the place of a link there, by every writer: what the link names
// (a file outside, or nothing) stays as it was. Appending to a file of one's own refuses a link.
TEST(Files, AWriterReplacesALinkAndNeverWritesThroughIt) {
  TempDir dir;
  const std::string victim = dir.file("victim.txt");
  const std::string missing = dir.file("missing.txt");
  const std::pair<std::string, std::function<void(const std::string&)>> writers[] = {
      {"write_file_atomic", [](const std::string& p) { write_file_atomic(p, "new"); }},
      {"empty_file", [](const std::string& p) { empty_file(p); }},
      {"open_output_file empty", [](const std::string& p) { ::close(open_output_file(p, OutputOpen::empty)); }},
  };
  for (const auto& [name, write] : writers)
    for (const std::string& target : {victim, missing}) {
      SCOPED_TRACE(name + " over a link to " + target);
      write_file_atomic(victim, "precious");
      const std::string link = dir.file("out.txt");
      fs::remove(link);
      fs::create_symlink(target, link);
      write(link);
      EXPECT_FALSE(fs::is_symlink(link));
      EXPECT_TRUE(fs::is_regular_file(link));
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_FALSE(fs::exists(missing));
    }
  const std::string link = dir.file("own.log");
  fs::create_symlink(victim, link);
  EXPECT_EQ(error_text([&] { ::close(open_output_file(link, OutputOpen::append_own, "the log file")); }),
            "The log file '" + link + "' is a symbolic link, and is left as it is!");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(victim), "precious");
}

// A folder is made with its parents; a part of the path that is something else is named.
TEST(Files, MakeFoldersNamesThePartThatIsNoFolder) {
  TempDir dir;
  write_file_atomic(dir.file("file"), "x");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("real"));
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  make_folders(dir.file("a/b/c"), "the dump folder");
  make_folders(dir.file("link/d"));  // a link to a folder is the folder
  EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
  EXPECT_TRUE(fs::is_directory(dir.file("real/d")));
  const std::pair<std::string, std::string> cases[] = {
      {"file/sub", dir.file("file") + "' is a file, not a folder!"},
      {"fifo/sub", dir.file("fifo") + "' is a FIFO (named pipe), not a folder!"},
      {"a/b/c/file", ""},  // made above: only a folder
  };
  for (const auto& [rel, why] : cases) {
    SCOPED_TRACE(rel);
    if (why.empty()) {
      make_folders(dir.file(rel));
      continue;
    }
    EXPECT_EQ(error_text([&] { make_folders(dir.file(rel), "the dump folder"); }),
              "Cannot create the dump folder '" + dir.file(rel) + "': '" + why);
  }
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
}

// A write into a temporary folder of the toolkit that the system refuses says whose file it is,
// where and how many bytes it needed; for a full disk (or a file too large for its file
// system) in the default place, that TMPDIR moves it; past the process's file size limit, that
// limit and its way out, as no folder has more room then. A file elsewhere keeps the plain
// message. The limit's rows are writes under a limit of 100 bytes, the others the message of
// their error. 0 when each message is the one wanted.
int temp_write_messages() {
  TempDir chosen;
  const char* env = std::getenv("TMPDIR");
  const std::string parent = env && *env ? env : "/tmp";
  TempDir own("vexa-");
  TempDir staged(".stage-", chosen.path());
  const std::string own_file = own.file("check.onnx"), staged_file = staged.file("m.txt"),
                    plain_file = ::testing::TempDir() + "plain-" + std::to_string(::getpid()) + ".txt";
  const std::string own_head = "cannot write the toolkit's temporary file '" + own_file + "' in '" + parent +
                               "' (it needs 300 bytes or more there): ",
                    staged_head = "cannot write the toolkit's temporary file '" + staged_file + "' in '" +
                                  chosen.path() + "' (it needs 300 bytes or more there): ",
                    plain_head = "cannot write '" + plain_file + "': ",
                    tmpdir = ". Set TMPDIR to a folder with more room to put the temporary files there",
                    limit =
                        "File too large: it would pass the process's file size limit (ulimit -f) of 100 bytes. "
                        "Raise or lift that limit (ulimit -f unlimited) where the process starts";
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  struct Case {
    std::string path;
    int err;  // 0: a write under the limit
    std::string want;
  };
  std::vector<Case> cases = {
      {own_file, ENOSPC, own_head + "No space left on device" + tmpdir},
      {staged_file, ENOSPC, staged_head + "No space left on device"},
      {plain_file, ENOSPC, plain_head + "No space left on device"},
      {own_file, 0, own_head + limit},
      {staged_file, 0, staged_head + limit},
      {plain_file, 0, plain_head + limit},
  };
  if (was.rlim_cur == RLIM_INFINITY) cases.push_back({own_file, EFBIG, own_head + "File too large" + tmpdir});
  // Files stop at 100 bytes while a write runs (the death test's own output does not).
  rlimit small = was;
  small.rlim_cur = 100;
  ::signal(SIGXFSZ, SIG_IGN);
  int wrong = 0;
  for (const Case& c : cases) {
    std::string got;
    if (c.err != 0) {
      got = write_failure_text(c.path, c.err, 300);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &small);
      got = error_text([&] { write_file_atomic(c.path, std::string(300, 'x')); });
      ::setrlimit(RLIMIT_FSIZE, &was);
    }
    if (got != c.want) {
      std::fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), c.want.c_str());
      ++wrong;
    }
  }
  return wrong;
}

TEST(Files, AFailedWriteOfATemporaryFileSaysWhereAndHowMuch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(temp_write_messages()), ::testing::ExitedWithCode(0), "");
}

// Runs `body` in a forked child as an unprivileged user (nobody, where the test runs as
// root): the child's exit status, 77 when it cannot drop its privileges.
int as_unprivileged(const std::function<int()>& body) {
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  const uid_t uid = pw ? pw->pw_uid : 0;
  const gid_t gid = pw ? pw->pw_gid : 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 &&
        (!pw || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(77);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A rename that fails takes its staging file with it; where the folder refuses that too (it
// turned read-only between the write and the rename), the error names the file that stays.
// Root writes into read-only folders: the cases run as nobody, skipped where that cannot be.
TEST(Files, AFailedRenameRemovesItsStagingFileOrSaysItStays) {
  TempDir base;
  // The child makes "open/own", a folder of its own that it may turn read-only.
  const std::string open = base.file("open"), own = open + "/own", sticky = base.file("sticky");
  fs::create_directory(open);
  fs::create_directory(sticky);
  ::chmod(base.path().c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  ::chmod(sticky.c_str(), 01777);
  write_file_atomic(sticky + "/theirs.vexa", "theirs");  // a file of root's, where the test is root
  struct Case {
    std::string name, path;
    bool read_only;
    std::string want;  // "{}": the staging file
  };
  const std::vector<Case> cases = {
      {"the folder turned read-only", own + "/m.vexa", true,
       "cannot write '" + own +
           "/m.vexa': Permission denied. Its staging file '{}' stays there: the folder refuses its removal too "
           "(Permission denied)"},
      {"another user's file in a sticky folder", sticky + "/theirs.vexa", false,
       "cannot write '" + sticky + "/theirs.vexa': Operation not permitted"},
  };
  const bool root = ::geteuid() == 0;
  const int status = as_unprivileged([&] {
    if (::mkdir(own.c_str(), 0755) != 0) return 77;  // the test's folder is out of this user's reach
    int wrong = 0;
    for (const Case& c : cases) {
      if (!root && !c.read_only) continue;  // no file of another user to be had
      const std::string folder = path_dirname(c.path);
      const std::vector<std::string> before = entries(folder);
      std::string got, staged;
      {
        AtomicFile f(c.path);
        f.write("new");
        for (const std::string& e : entries(folder))
          if (std::find(before.begin(), before.end(), e) == before.end()) staged = path_join(folder, e);
        if (c.read_only) ::chmod(folder.c_str(), 0555);
        got = error_text([&] { f.commit(); });
      }
      const std::vector<std::string> after = entries(folder);
      if (c.read_only) ::chmod(folder.c_str(), 0755);
      std::string want = c.want;
      if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, staged);
      const bool stays = c.read_only;  // only a folder that refuses the removal keeps it
      if (got != want || (after != before) == !stays) {
        std::fprintf(stderr, "%s\ngot:  %s\nwant: %s\n%zu entries after, %zu before\n", c.name.c_str(), got.c_str(),
                     want.c_str(), after.size(), before.size());
        ++wrong;
      }
      ::unlink(staged.c_str());
    }
    return wrong;
  });
  if (status == 77) GTEST_SKIP() << "the test cannot write as an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(sticky + "/theirs.vexa"), "theirs");
}

TEST(Files, InputFileReadsWithinTheSizeItHadAndItsCap) {
  TempDir dir;
  const std::string p = dir.file("list.txt");
  write_file_atomic(p, "0123456789");
  EXPECT_EQ(error_text([&] { read_file(p, "the dataset list", 9); }),
            "The dataset list '" + p + "' is 10 bytes long, beyond the limit of 9 bytes!");
  EXPECT_EQ(read_file(p, "the dataset list", 10), "0123456789");

  InputFile f(p, "the dataset list");
  EXPECT_EQ(f.size(), 10u);
  {
    std::FILE* grow = std::fopen(p.c_str(), "a");  // the same file, growing after the open
    ASSERT_TRUE(grow);
    std::fputs("more", grow);
    std::fclose(grow);
  }
  EXPECT_EQ(f.read_all(), "0123456789");
  EXPECT_EQ(f.read_at(8, 100), "89");
  EXPECT_EQ(f.read_at(10, 5), "");
  EXPECT_EQ(f.read_at(99, 5), "");
  char buf[4];
  EXPECT_EQ(f.read_at(7, buf, sizeof buf), 3u);
  InputFile moved = std::move(f);
  EXPECT_EQ(moved.read_at(0, 3), "012");
  EXPECT_EQ(read_file(p), "0123456789more");
}

// ---- what a process leaves on disk --------------------------------------------------------

// A child that tells its owner tag and ends: a zombie until reaped.
struct EndedChild {
  pid_t pid = -1;
  std::string tag;
  EndedChild() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const std::string t = owner_tag();
      (void)!::write(fds[1], t.data(), t.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    tag.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~EndedChild() { reap(); }
};

// The parts of an owner tag "<pid>-<start>-<ns>-<machine>".
std::vector<std::string> tag_parts(const std::string& tag) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t dash = tag.find('-', at);
    parts.push_back(tag.substr(at, dash - at));
    if (dash == std::string::npos) return parts;
    at = dash + 1;
  }
}

// `tag` with its part `k` replaced by `part`.
std::string with_part(const std::string& tag, size_t k, const std::string& part) {
  std::vector<std::string> parts = tag_parts(tag);
  parts.at(k) = part;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "-") + p;
  return out;
}

// The id of `tag` for a process that started at another time.
std::string started_later(const std::string& tag) {
  return with_part(tag, 1, std::to_string(std::stoull(tag_parts(tag)[1]) + 1));
}

// "<pid>-<start>": the tag as a name of an earlier version holds it.
std::string untagged(const std::string& tag) { return tag_parts(tag)[0] + "-" + tag_parts(tag)[1]; }

TEST(Files, TemporaryNamesHoldTheirOwner) {
  const std::string tag = owner_tag();
  const std::vector<std::string> parts = tag_parts(tag);
  ASSERT_EQ(parts.size(), 4u) << tag;
  EXPECT_EQ(parts[0], std::to_string(::getpid()));
  EXPECT_GT(std::stoull(parts[1]), 0u) << tag;
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  EXPECT_EQ(parts[2], std::to_string(ns.st_ino));
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  std::erase(boot, '-');
  EXPECT_EQ(parts[3], boot.substr(0, 12));
  TempDir dir;
  EXPECT_EQ(path_basename(dir.path()).rfind("vexa-" + tag + "-", 0), 0u) << dir.path();
  EXPECT_EQ(path_basename(dir.path()).size(), std::string("vexa-" + tag + "-XXXXXX").size());
  AtomicFile file(dir.file("m.vexa"));
  const std::vector<std::string> made = entries(dir.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind(".m.vexa.tmp-" + tag + "-", 0), 0u) << made[0];
  // A long target's name is cut in the temporary one, which stays within 255 bytes.
  const std::string long_name = std::string(236, 'n') + ".vexa";
  write_file_atomic(dir.file(long_name), "x");
  AtomicFile long_file(dir.file(long_name));
  std::vector<std::string> temps = entries(dir.path());
  std::erase_if(temps, [&](const std::string& n) { return !n.starts_with(".nnn"); });
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0].size(), 255u) << temps[0];
  EXPECT_EQ(temps[0].rfind("." + long_name.substr(0, 255 - tag.size() - 13) + ".tmp-" + tag + "-", 0), 0u);
  long_file.write("y");
  long_file.commit();
  EXPECT_EQ(read_file(dir.file(long_name)), "y");
}

// What ended processes left goes; what a living process owns (a zombie too), names without an
// owner and names of other kinds stay.
TEST(Files, WhatAnEndedProcessLeftIsRemovedAndNothingOfALivingOne) {
  TempDir dir;
  EndedChild dead, zombie;
  dead.reap();
  ASSERT_FALSE(dead.tag.empty());
  ASSERT_FALSE(zombie.tag.empty());
  const std::string me = owner_tag();
  struct Case {
    std::string name;
    bool folder;
    bool stays;
  };
  const Case cases[] = {
      {"vexa-" + dead.tag + "-a1B2c3", true, false},
      {"vexa-networks-" + dead.tag + "-a1B2c3", true, false},
      {".vexa-demo-" + dead.tag + "-a1B2c3", true, false},
      {".m.vexa.tmp-" + dead.tag + "-a1B2c3", false, false},
      {".m.vexa.tmp-" + started_later(zombie.tag) + "-a1B2c3", false, false},  // its id is another's now
      {"vexa-" + started_later(me) + "-a1B2c3", true, false},
      {"vexa-" + zombie.tag + "-a1B2c3", true, true},
      {"vexa-" + me + "-a1B2c3", true, true},
      {".m.vexa.tmp-" + me + "-a1B2c3", false, true},
      {"vexa-a1B2c3", true, true},  // no owner in the name
      {".m.vexa.tmp-a1B2c3", false, true},
      {"vexa-" + dead.tag + "-a1B2c3d", true, true},  // no name the toolkit makes
      {"other-" + dead.tag + "-a1B2c3", true, true},
      {"vexa-" + dead.tag + "-b1B2c3", false, true},        // a file named as a folder
      {".m.vexa.tmp-" + dead.tag + "-b1B2c3", true, true},  // and the other way round
      // Owners of another pid namespace or machine are not this process's to judge: the same
      // ids may name other processes there.
      {"vexa-" + with_part(dead.tag, 2, "4026530000") + "-a1B2c4", true, true},
      {".m.vexa.tmp-" + with_part(dead.tag, 2, "4026530000") + "-a1B2c4", false, true},
      {"vexa-" + with_part(me, 3, "0123456789ab") + "-a1B2c4", true, true},
      {"vexa-" + with_part(started_later(me), 3, "0123456789ab") + "-a1B2c5", true, true},
      {"vexa-" + with_part(dead.tag, 2, "0") + "-a1B2c4", true, true},  // owners that could not tell
      {"vexa-" + with_part(dead.tag, 3, "000000000000") + "-a1B2c5", true, true},
      // Names of earlier versions, without namespace and machine, are judged as before.
      {"vexa-" + untagged(dead.tag) + "-a1B2c6", true, false},
      {".m.vexa.tmp-" + untagged(dead.tag) + "-a1B2c6", false, false},
      {"vexa-" + untagged(started_later(me)) + "-a1B2c6", true, false},
      {"vexa-" + untagged(me) + "-a1B2c7", true, true},
      {"vexa-" + untagged(zombie.tag) + "-a1B2c7", true, true},
      {"vexa-" + with_part(dead.tag, 3, "0123456789a") + "-a1B2c8", true, true},  // no name the toolkit makes
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.folder) {
      fs::create_directories(path + "/inner");
      write_file_atomic(path + "/inner/x", "x");
    } else {
      write_file_atomic(path, "x");
    }
  }
  // A link in a dead owner's place is no file of its own: it stays, as what it names does.
  write_file_atomic(dir.file("kept"), "kept");
  const std::string link = dir.file(".k.tmp-" + dead.tag + "-c1B2c3");
  fs::create_symlink(dir.file("kept"), link);

  remove_dead_leftovers(dir.path());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir.file(c.name))), c.stays) << c.name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(dir.file("kept")), "kept");
}

// ---- owners in other pid namespaces ---------------------------------------------------------

// Where a process of the namespace cases runs: here, or as pid 1 of a new pid namespace, as a
// container's first process (a mount namespace of its own with a /proc of the new namespace)
// or without a /proc of its own, seeing this one's.
enum class Place { here, container, container_without_proc };
// The exit code of a process that could not make the namespaces (not root).
constexpr int kNoNamespace = 77;

// Starts `body` in a process at `where`; the process's exit code is body's.
pid_t start_at(Place where, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (where == Place::here) ::_exit(body());
  const bool own_proc = where == Place::container;
  if (::unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) ::_exit(kNoNamespace);
  if (own_proc && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
  const pid_t init = ::fork();
  if (init == 0) {
    if (own_proc && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  if (init < 0 || ::waitpid(init, &status, 0) != init) ::_exit(kNoNamespace);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

int exit_code(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// An owner of the cases: makes an engine's folder and an export's staging file in `dir`, tells
// its tag on `report`, stays until `stay` gives a byte (not at all for -1), then ends as kill -9
// ends a process: nothing removed.
[[noreturn]] void own_temporaries(const std::string& dir, int report, int stay) {
  new TempDir("vexa-", dir);
  new AtomicFile(path_join(dir, "m.vexa"));
  const std::string tag = owner_tag();
  (void)!::write(report, tag.data(), tag.size());
  char c;
  if (stay >= 0) (void)!::read(stay, &c, 1);  // until the test lets it go
  ::_exit(0);
}

// Whether an owner's live folder and staging file stay when a process of another pid namespace
// (another container) sweeps their folder, and what an ended owner left goes when one of its
// own sweeps it, with /proc its namespace's or an enclosing one's.
TEST(Files, ASweepJudgesOnlyOwnersOfItsOwnPidNamespace) {
  struct Case {
    const char* what;
    Place owner;
    std::optional<Place> sweeper;  // none: the first process of the owner's namespace
    bool owner_ends;
    bool stays;
  };
  const Case cases[] = {
      {"a container's live files, swept from the host", Place::container, Place::here, false, true},
      {"the host's live files, swept from a container", Place::here, Place::container, false, true},
      {"a container's live files, swept from another, both pid 1", Place::container, Place::container, false, true},
      {"what a container's process left, swept from the host", Place::container, Place::here, true, true},
      {"what a process left, swept in its container", Place::container, std::nullopt, true, false},
      {"a live process's files, swept in its namespace without a /proc of its own", Place::container_without_proc,
       std::nullopt, false, true},
      {"what a process left, swept in its namespace without a /proc of its own", Place::container_without_proc,
       std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    int report[2], stay[2], go[2];  // the owner's tag; its wait; a sweep's in the owner's namespace
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(stay), 0);
    ASSERT_EQ(::pipe(go), 0);
    const auto owner_process = [&]() -> int { own_temporaries(dir.path(), report[1], c.owner_ends ? -1 : stay[0]); };
    const auto sweep = [&] {
      remove_dead_leftovers(dir.path());
      return 0;
    };
    pid_t owner = -1, sweeper = -1;
    if (c.sweeper) {
      owner = start_at(c.owner, owner_process);
    } else {
      sweeper = start_at(c.owner, [&] {
        const pid_t inside = ::fork();
        if (inside == 0) owner_process();
        if (c.owner_ends) return exit_code(inside) == 0 ? sweep() : 1;
        char made;
        (void)!::read(go[0], &made, 1);
        return sweep();
      });
    }
    char buf[128] = {};
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    const std::string tag(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!c.sweeper && !c.owner_ends) (void)!::write(go[1], "g", 1);
    if (c.sweeper && c.owner_ends && exit_code(owner) == kNoNamespace) GTEST_SKIP() << "no pid namespaces here";
    if (c.sweeper) sweeper = start_at(*c.sweeper, sweep);
    const int swept = exit_code(sweeper);
    if (c.sweeper && !c.owner_ends) {
      (void)!::write(stay[1], "s", 1);
      exit_code(owner);
    }
    for (const int fd : {report[0], report[1], stay[0], stay[1], go[0], go[1]}) ::close(fd);
    if (swept == kNoNamespace) GTEST_SKIP() << "no pid namespaces here (they need root)";
    ASSERT_EQ(swept, 0);
    ASSERT_FALSE(tag.empty());
    std::vector<std::string> made;
    for (const std::string& name : entries(dir.path()))
      if (name.find(tag + "-") != std::string::npos) made.push_back(name);
    EXPECT_EQ(made.size(), c.stays ? 2u : 0u) << tag;
  }
}

// A forked child's copies of its parent's temporary folder and file remove nothing; a SIGTERM
// outside a guarded call ends the process by the signal with its own temporaries removed
// (links in them removed, never followed).
TEST(Files, AForkedChildRemovesNoneOfItsParentsTemporariesAndASigtermItsOwn) {
  TempDir base;
  write_file_atomic(base.file("keep"), "kept");
  std::optional<TempDir> parent_dir(std::in_place, "vexa-", base.path());
  std::optional<AtomicFile> parent_file(std::in_place, base.file("p.bin"));
  parent_file->write("parent");
  const std::vector<std::string> before = entries(base.path());
  ASSERT_EQ(before.size(), 3u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    parent_dir.reset();
    parent_file.reset();
    remove_own_temporaries();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(entries(base.path()), before);

  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) {
    TempDir own("vexa-", base.path());
    fs::create_directories(own.file("a/b"));
    write_file_atomic(own.file("a/b/c"), "c");
    fs::create_symlink(base.file("keep"), own.file("a/link"));
    AtomicFile file(base.file("c.bin"));
    file.write("child");
    ::raise(SIGTERM);
    ::_exit(3);
  }
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(entries(base.path()), before);
  EXPECT_EQ(read_file(base.file("keep")), "kept");
  const std::string dir = parent_dir->path();
  parent_dir.reset();
  parent_file.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(entries(base.path()), std::vector<std::string>{"keep"});
}

// A forked child keeps the folder it inherited when its parent ends first, however the parent
// ends: neither another process's sweep nor its own removes it while the child holds it, and
// the child's end removes it (by its destructor, or at a SIGTERM).
TEST(Files, AForkedChildKeepsItsParentsFolderWhenTheParentEndsFirst) {
  enum class Ends { exit, kill, destroyed };
  struct Case {
    const char* what;
    Ends parent;
    bool child_by_sigterm;
  };
  const Case cases[] = {
      {"an exit that runs no destructors, as os._exit", Ends::exit, false},
      {"kill -9", Ends::kill, true},
      {"the folder's destructor, then the exit", Ends::destroyed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    int go[2], told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      auto* folder = new TempDir("vexa-", base.path());
      write_file_atomic(folder->file("check.vexa"), "model");
      if (::fork() == 0) {
        char b;
        (void)!::read(go[0], &b, 1);  // the parent has ended and another process swept
        remove_dead_leftovers(base.path());
        const char* kept = fs::exists(folder->file("check.vexa")) ? "kept" : "lost";
        (void)!::write(told[1], kept, 4);
        if (c.child_by_sigterm) ::raise(SIGTERM);
        delete folder;
        ::_exit(0);
      }
      if (c.parent == Ends::kill) ::raise(SIGKILL);
      if (c.parent == Ends::destroyed) delete folder;
      ::_exit(0);
    }
    ::close(told[1]);
    ASSERT_NE(exit_code(parent), -1);
    remove_dead_leftovers(base.path());
    EXPECT_EQ(entries(base.path()).size(), 1u);
    (void)!::write(go[1], "g", 1);
    std::string said;
    char buf[16];
    for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(said, "kept");
    for (const int fd : {go[0], go[1], told[0]}) ::close(fd);
    EXPECT_EQ(entries(base.path()), std::vector<std::string>{});  // gone with the child
  }
}

// A folder that a forked child held when its owner let go of it stays for the child, and goes at
// the owner's end once the child has ended without removing it (as a program it started does).
TEST(Files, AFolderHeldByAChildWhenItsOwnerLetGoGoesAtTheOwnersEnd) {
  TempDir base;
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    int go[2];
    if (::pipe(go) != 0) ::_exit(1);
    std::optional<TempDir> folder(std::in_place, "vexa-", base.path());
    const std::string path = folder->path();
    const pid_t child = ::fork();
    if (child == 0) {
      char b;
      (void)!::read(go[0], &b, 1);
      ::_exit(0);
    }
    folder.reset();
    const bool kept = fs::exists(path);
    (void)!::write(go[1], "g", 1);
    ::waitpid(child, nullptr, 0);
    const bool stayed = fs::exists(path);
    remove_own_temporaries();
    ::_exit(kept && stayed && !fs::exists(path) ? 0 : 2);
  }
  EXPECT_EQ(exit_code(owner), 0);
  EXPECT_EQ(entries(base.path()), std::vector<std::string>{});
}

TEST(Files, PathHelpersFollowOsPath) {
  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "/b"}, {"", "b", "b"}, {"a", "", "a/"}};
  for (const auto& [a, b, j] : joins) EXPECT_EQ(path_join(a, b), j) << a << " + " << b;
  EXPECT_EQ(path_join("x", "y", "z.onnx"), "x/y/z.onnx");

  const std::tuple<const char*, const char*, const char*> splits[] = {
      {"a/b", "a", "b"}, {"/a", "/", "a"},   {"a", "", "a"},     {"a/", "a", ""},
      {"/", "/", ""},    {"//a", "//", "a"}, {"a//b", "a", "b"}, {"", "", ""}};
  for (const auto& [p, d, b] : splits) {
    EXPECT_EQ(path_dirname(p), d) << p;
    EXPECT_EQ(path_basename(p), b) << p;
  }
  using P = std::pair<std::string, std::string>;
  const std::pair<const char*, P> exts[] = {
      {"a.txt", {"a", ".txt"}}, {"a/b.tar.gz", {"a/b.tar", ".gz"}}, {".bashrc", {".bashrc", ""}},
      {"a/.b", {"a/.b", ""}},   {"a.b/c", {"a.b/c", ""}},           {"..x.y", {"..x", ".y"}},
      {"x.", {"x", "."}}};
  for (const auto& [p, want] : exts) EXPECT_EQ(path_splitext(p), want) << p;
}

}  // namespace
}  // namespace vexa
