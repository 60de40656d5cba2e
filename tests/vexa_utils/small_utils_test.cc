/*
 * Checks the helpers for file names, nested lists, dump files and edit distance. The tests are
 * independent of each other; the one for dump files writes inside a temporary directory and reads
 * the result back from disk after each step. Inputs at the edges, such as unknown file types,
 * empty lists and paths that can't be written, are tried next to the plain ones.
 */
#include "vexa/vexa_utils/small_utils.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"

namespace vexa {
namespace {

// Binary mode keeps line endings as they are on disk.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SmallUtils, FileTypeExtensions) {
  EXPECT_EQ(fetch_vexa_file_extension(VEXAFileType::model), ".json");
  EXPECT_EQ(fetch_vexa_file_extension(VEXAFileType::data), ".data");
  EXPECT_EQ(fetch_vexa_file_extension(VEXAFileType::quantize), ".quantize");
  EXPECT_EQ(fetch_vexa_file_extension(VEXAFileType::quantize_cfg), ".quantization.cfg");
  // 0 and 5 name no file type, and the answer is an empty optional, not an exception.
  EXPECT_EQ(fetch_vexa_file_extension(static_cast<VEXAFileType>(0)), std::nullopt);
  EXPECT_EQ(fetch_vexa_file_extension(static_cast<VEXAFileType>(5)), std::nullopt);
}

TEST(SmallUtils, FileSafeNames) {
  // Slash, colon, dot and semicolon each become one underscore, so the length stays the same but
  // different names can end up equal: a.b and a;b both give a_b. Backslashes and spaces stay.
  const std::pair<std::string, std::string> cases[] = {
      {"conv1/Relu:0", "conv1_Relu_0"},
      {"a.b;c", "a_b_c"},
      {"plain", "plain"},
      {"back\\slash and space", "back\\slash and space"},
      {"", ""},
      {"//..", "____"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_name(in), out) << in;
}

TEST(SmallUtils, ListFlatten) {
  const Array arr = Array::from_vector<float>({1, 2});
  struct Case {
    Value in;
    std::string out;
  };
  // Lists and tuples are opened at any depth and empty ones vanish. A map is a leaf, so the list
  // inside it stays whole, and a bare value comes back as a list of one.
  const Case cases[] = {
      {List{1, List{2, Tuple{3, List{4}}}, List{}}, "[1, 2, 3, 4]"},
      {List{}, "[]"},
      {List{List{}}, "[]"},
      {Tuple{}, "[]"},
      {5, "[5]"},
      {"text", "['text']"},
      {List{Map{{"k", List{1, 2}}}, Value()}, "[{'k': [1, 2]}, None]"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(Value(list_flatten(c.in))), c.out) << repr(c.in);
  const List with_array = list_flatten(List{arr});
  ASSERT_EQ(with_array.size(), 1u);
  EXPECT_TRUE(with_array[0].as_array().shares_buffer_with(arr));
  // Deep nesting needs no native recursion.
  Value deep = List{7};
  for (int k = 0; k < 5000; ++k) {
    List wrap;
    wrap.push_back(std::move(deep));
    deep = Value(std::move(wrap));
  }
  EXPECT_EQ(repr(Value(list_flatten(deep))), "[7]");
}

TEST(SmallUtils, DumpFiles) {
  TempDir dir;
  const std::string path = dir.file("dump.txt");
  dump_stdout_str("", path);  // creates the file
  EXPECT_EQ(slurp(path), "");
  // Writes append, so a second call must not lose the first one's text; only init_dump_file
  // empties the file.
  dump_stdout_str("a", path);
  dump_stdout_str("b", path);
  EXPECT_EQ(slurp(path), "ab");
  init_dump_file(path);
  EXPECT_EQ(slurp(path), "");
  // A missing directory is not created for the caller, and a directory given as the file is
  // refused as well.
  EXPECT_THROW(dump_stdout_str("x", dir.file("missing/dump.txt")), ValueError);
  EXPECT_THROW(dump_stdout_str("x", dir.path()), ValueError);
}

TEST(SmallUtils, EditDistance) {
  struct Case {
    std::string a, b;
    int64_t d;
  };
  // Swapping two neighbours costs 2 edits, as for ab and ba, and case counts. The é takes two
  // bytes in UTF-8 yet costs 1, so characters are compared, not bytes.
  const Case cases[] = {
      {"", "", 0},         {"", "abc", 3},
      {"horse", "ros", 3}, {"intention", "execution", 5},
      {"flaw", "lawn", 2}, {"ab", "ba", 2},
      {"Mean", "mean", 1}, {"mean_values", "mean_value", 1},
      {"café", "cafe", 1}, {"quantized_dtype", "quantized_dtype", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
    // The distance must not depend on the order of the arguments.
    EXPECT_EQ(calculate_edit_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace vexa
