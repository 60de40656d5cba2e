/*
 * Writes small dataset lists into a temporary directory and checks the samples get_input_paths
 * makes of them. Each line that is not blank gives one sample, and its pieces become absolute,
 * normalised paths resolved against the folder of the list. Lists that cannot be read are checked
 * by their error messages, and normpath has its own table of strings.
 */
#include "vexa/host_utils/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/files.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::HasSubstr;

using Samples = std::vector<DatasetSample>;

// Runs f with the working directory switched to `dir`, and restores it.
template <class F>
void in_dir(const std::string& dir, F&& f) {
  const std::string before = abspath(".");
  // ASSERT macros return from the function they stand in, so this helper returns void, and a
  // failed chdir skips f without ending the calling test.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  f();
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(DatasetList, Samples) {
  TempDir dir;
  const std::string calib = dir.file("calib");
  ASSERT_EQ(::mkdir(calib.c_str(), 0700), 0);
  const std::string parent = dir.path();
  const std::string bom = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark
  struct Case {
    std::string text;
    Samples expect;
  };
  // Paths are normalised after joining: "../d.npy" in calib lands in the parent folder, and
  // "a//b/../c.npy" becomes "a/c.npy". Repeated lines stay separate samples.
  const Case cases[] = {
      {"", {}},
      {"\n  \n\t\r\n", {}},
      {"img/a.jpg img/b.npy\n\n  \n/abs/./c.jpg   ../d.npy\t\n",
       {{calib + "/img/a.jpg", calib + "/img/b.npy"}, {"/abs/c.jpg", parent + "/d.npy"}}},
      {"img/a.jpg img/b.npy\r\n\r\n  \r\n/abs/./c.jpg   ../d.npy\t\r\n",
       {{calib + "/img/a.jpg", calib + "/img/b.npy"}, {"/abs/c.jpg", parent + "/d.npy"}}},
      {"a.jpg\rb.jpg\r", {{calib + "/a.jpg"}, {calib + "/b.jpg"}}},  // lone CR ends a line
      {"a.npy\tb.npy", {{calib + "/a.npy\tb.npy"}}},                 // only the space separates
      {"# note", {{calib + "/#", calib + "/note"}}},                 // no comments
      {"x.npy \t y.npy", {{calib + "/x.npy", calib + "/y.npy"}}},    // a tab-only piece is dropped
      {"same.npy\nsame.npy", {{calib + "/same.npy"}, {calib + "/same.npy"}}},
      {"a//b/../c.npy ./d.npy", {{calib + "/a/c.npy", calib + "/d.npy"}}},
      {bom + "a.npy b.npy\n", {{calib + "/a.npy", calib + "/b.npy"}}},
      {"a.npy\n" + bom + "b.npy", {{calib + "/a.npy"}, {calib + "/" + bom + "b.npy"}}},  // only the first is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string list = calib + "/dataset.txt";
    // Each case overwrites the same list. The temporary stream closes with the statement, so the
    // text is on disk before it is read back.
    std::ofstream(list, std::ios::binary) << c.text;
    EXPECT_EQ(get_input_paths(list), c.expect);
  }
}

TEST(DatasetList, RelativeListPath) {
  TempDir dir;
  std::ofstream(dir.file("list.txt")) << "a.npy\nsub/b.npy c.npy\n";
  in_dir(dir.path(), [&] {
    // The expected prefix is asked for inside the directory, because dir.path() may spell the same
    // folder differently.
    const std::string cwd = abspath(".");
    EXPECT_EQ(get_input_paths("list.txt"), (Samples{{cwd + "/a.npy"}, {cwd + "/sub/b.npy", cwd + "/c.npy"}}));
    EXPECT_EQ(get_input_paths("./list.txt")[0][0], cwd + "/a.npy");
    EXPECT_EQ(abspath("."), cwd);  // the working directory is unchanged
  });
}

TEST(DatasetList, Failures) {
  TempDir dir;
  EXPECT_THAT(error_of([&] { get_input_paths(dir.file("missing.txt")); }), HasSubstr("missing.txt"));
  EXPECT_THAT(error_of([&] { get_input_paths(dir.path()); }), HasSubstr(dir.path()));
  std::ofstream(dir.file("bad.txt"), std::ios::binary) << "a.npy\nb.npy\n\xff\xfe.npy\n";
  EXPECT_EQ(error_of([&] { get_input_paths(dir.file("bad.txt")); }),
            "cannot read the dataset list '" + dir.file("bad.txt") + "': line 3 is not UTF-8 text");
}

TEST(DatasetList, Normpath) {
  // Exactly two leading slashes are kept, while three shrink to one. A ".." above the root
  // vanishes, but one above a relative start stays: in "a/../../b" the first cancels "a" and the
  // second remains, giving "../b".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},        {"/", "/"},      {"//a", "//a"},        {"///a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"../x", "../x"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"./", "."},          {"a/b/../../..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normpath(in), out) << in;
}

}  // namespace
}  // namespace vexa
