#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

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
  for (const auto& now : seen)
    if (now.contains("m.cfg")) EXPECT_TRUE(now == old || now == set_of("new"));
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
