/*
 * Checks three layers that build on each other: comparing version strings, reading ZIP archives,
 * and comparing a PyTorch model file's recorded version with a given release. The archive tests
 * build their bytes in memory with zip_bytes, save them through write into a TempDir of their own
 * and hand over the path. Damage is made either by the fixture's bad_crc flag or by changing bytes
 * of a finished archive. Failures are expected as ValueError or by message text, while doubts
 * about a model's version show up as logged warnings.
 */
#include "vexa/host_utils/versions.h"

#include <zlib.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "support/files.h"
#include "vexa/host_utils/zip_reader.h"
#include "zip_fixture.h"

namespace vexa {
namespace {

using test::error_of;
using test::Member;
using test::zip_bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(VersionCompare, ByNumbers) {
  struct Case {
    std::string a, b;
    int r;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"2.8.2", "2.11.1", -1},
      {"1.0.41", "1.0.39", 1},
      {"1.6", "1.6.0", 0},
      {"1.01", "1.1", 0},
      {"1.0-rc2", "1.0.2", 0},
      {"3", "3", 0},
      {"1.0.39", "1.0.39", 0},
      {"18446744073709551616.1", "18446744073709551615.9", 1},  // beyond 64 bits
      {"0.0", "0", 0},
      {"2", "10", -1},
  };
  // Both orders are compared, so a row also states its mirror: {"2", "10", -1} demands 1 for "10"
  // against "2", and a row of 0 must stay 0.
  for (const auto& c : cases) {
    EXPECT_EQ(version_compare(c.a, c.b), c.r) << c.a << " vs " << c.b;
    EXPECT_EQ(version_compare(c.b, c.a), -c.r) << c.b << " vs " << c.a;
  }
  // A letter or sign in front, a trailing dot and the empty string are refused, although "1.0-rc2"
  // in the table is accepted with its letters inside.
  for (std::string bad : {"v1.0", "1.0.", "", "-1"}) EXPECT_THROW(version_compare(bad, "1.0"), ValueError) << bad;
}

TEST(VersionCompare, InstalledTorch) {
  EXPECT_EQ(version_compare("1.6.0", "1.6"), 0);
  EXPECT_EQ(torch_version_compare("1.6", "1.6.0+cu118"), 0);
  // The two comparisons order differently: here 1.9 ranks above 1.10.0, while version_compare puts
  // 1.10 above 1.9.
  EXPECT_EQ(torch_version_compare("1.9", "1.10.0"), 1);
  EXPECT_EQ(error_of([] { torch_version_compare("1.6", std::nullopt); }), "PyTorch is not available");
  // Debian's python3-torch, asked of the interpreter the PyTorch loader runs.
  const std::optional<std::string> installed = installed_torch_version();
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(installed);
  // Cuts a build suffix such as "+cpu" before comparing. Without a '+', find gives npos and substr
  // keeps the whole string.
  EXPECT_EQ(version_compare(installed->substr(0, installed->find('+')), "1.0"), 1);
}

// The stream is a temporary, so the file is flushed and closed before the path is returned and a
// reader can open it at once. Writing a name again replaces the old file.
std::string write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ZipReader, StoredAndDeflatedMembers) {
  TempDir dir;
  const std::string big(5000, 'x');
  const std::string path = write(
      dir, "a.zip", zip_bytes({{"archive/data.pkl", "abc"}, {"archive/big", big, true}, {"archive/version", "3\n"}}));
  ZipReader zip(path);
  ASSERT_EQ(zip.entries().size(), 3u);
  EXPECT_EQ(zip.entries()[2].name, "archive/version");
  EXPECT_EQ(zip.read(zip.entries()[0], 100), "abc");
  EXPECT_EQ(zip.read(zip.entries()[1], 10000), big);
  // The limit counts uncompressed bytes: these 5000 equal characters deflate to far fewer than
  // 100, yet the read is refused.
  EXPECT_THROW(zip.read(zip.entries()[1], 100), ValueError);  // larger than allowed

  // The wrong CRC does not stop the archive from opening; it is found when the member is read.
  ZipReader bad(write(dir, "crc.zip", zip_bytes({{"archive/version", "3"}}, true)));
  EXPECT_THAT(error_of([&] { bad.read(bad.entries()[0], 100); }), HasSubstr("CRC"));
  EXPECT_THROW(ZipReader(write(dir, "not.zip", "hello world, this is not an archive")), ValueError);
  std::string cut = zip_bytes({{"archive/version", "3"}});
  // Dropping 10 leading bytes leaves the end record intact but shifts what it points at: the
  // directory now starts at byte 36, while the record still says 46.
  EXPECT_THROW(ZipReader(write(dir, "cut.zip", cut.substr(10))), ValueError);
  EXPECT_THROW(ZipReader(dir.file("missing.zip")), ValueError);
}

// Every member read through and checked: a byte changed in a stored or a deflated member is
// found, naming the member and where its header starts.
TEST(ZipReader, VerifyNamesTheDamagedMember) {
  TempDir dir;
  const std::string big(5000, 'x');
  const std::string whole =
      zip_bytes({{"archive/data.pkl", "abc"}, {"archive/big", big, true}, {"archive/version", "3\n"}});
  {
    ZipReader zip(write(dir, "a.zip", whole));
    // The undamaged archive must pass first, so that a failure below can be put down to the
    // changed byte.
    for (const ZipEntry& e : zip.entries()) EXPECT_NO_THROW(zip.verify(e));
  }
  // Each member begins with this signature. The first is at byte 0, so searching from 1 finds the
  // second header, and searching just past that finds the third.
  const size_t second = whole.find("PK\x03\x04", 1), third = whole.find("PK\x03\x04", second + 1);
  const struct {
    const char* name;
    size_t at;      // the byte changed
    size_t member;  // 0, 1 or 2
    // Where the member's header starts, as the message must report it; not the position of the
    // changed byte.
    size_t header;
  } cases[] = {
      {"stored", whole.find("abc") + 1, 0, 0},
      {"deflated", third - 3, 1, second},  // within its compressed data, which ends the member
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    // XOR with a nonzero value is sure to change the byte: the 'b' of "abc", 0x62, becomes 0x38.
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x5a);
    const std::string path = write(dir, "damaged.zip", bytes);
    ZipReader zip(path);
    EXPECT_THAT(error_of([&] { zip.verify(zip.entries()[c.member]); }),
                HasSubstr(fmt::format("member '{}' (at byte {}) of '{}' is corrupt", zip.entries()[c.member].name,
                                      c.header, path)));
  }
}

// The directory is found as PyTorch's reader finds it, so that a member it would read is
// checked: past a trailing byte or a comment length that lies, and from the ZIP64 record
// wherever a locator points at one, whatever the end record's own fields say.
TEST(ZipReader, FindsTheDirectoryAsPyTorchDoes) {
  TempDir dir;
  const std::vector<Member> members = {{"m/data/0", "damaged"}, {"m/data.pkl", "abc"}, {"m/version", "3\n"}};
  // With bad_crc every member is damaged, so the CRC error expected below proves that the member
  // was reached through the directory.
  const std::string whole = zip_bytes(members, true, true);
  // The end record is 22 bytes long when it has no comment, and it closes the file. The cases
  // patch its fields relative to this start.
  const size_t end = whole.size() - 22;
  // Writes v as n little-endian bytes at position at. It takes the string by value and returns the
  // changed copy, so whole stays intact and calls can be nested to patch both member counts.
  const auto put = [](std::string b, size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return b;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"as written", whole},
      {"a trailing byte", whole + "x"},
      {"a comment length that lies", put(whole, end + 20, 5, 2)},
      {"no member counted", put(put(whole, end + 8, 0, 2), end + 10, 0, 2)},
      {"one member counted", put(put(whole, end + 8, 1, 2), end + 10, 1, 2)},
      {"a directory size of 0", put(whole, end + 12, 0, 4)},
      {"a directory offset past the end", put(whole, end + 16, 1 << 20, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipReader zip(write(dir, "m.zip", c.bytes));
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[2].name, "m/version");
    EXPECT_THAT(error_of([&] { zip.verify(zip.entries()[0]); }), HasSubstr("is corrupt (bad CRC)"));
  }
  // Without a ZIP64 record the end record's fields count.
  const std::string plain = zip_bytes(members);
  EXPECT_EQ(ZipReader(write(dir, "plain.zip", plain + "xy")).entries().size(), 3u);
  // Six bytes before the end is the directory offset (22 - 16). Set to 0 it points at the first
  // member's header, which is no directory entry, and no ZIP64 record is there to overrule it.
  EXPECT_THAT(error_of([&] { ZipReader(write(dir, "bad.zip", put(plain, plain.size() - 6, 0, 4))); }),
              HasSubstr("is not a valid zip archive (bad central directory)"));
}

TEST(PtVersionCheck, WarnsOnAnotherRelease) {
  TempDir dir;
  struct Case {
    std::vector<Member> members;
    std::optional<std::string> torch;
    std::vector<std::string> warnings;
  };
  const std::string warn6 =
      "pt_version_check: Pt model version is 1.9(same as you can check through <netron>), but the installed pytorch "
      "is {}. This could be some of the reason if loading pytorch model failed.";
  auto w6 = [&](const std::string& v) {
    // Puts the version in place of the "{}"; the 2 skips that placeholder.
    return warn6.substr(0, warn6.find("{}")) + v + warn6.substr(warn6.find("{}") + 2);
  };
  // Format 3 goes quietly with 1.6.0, 5 with 1.7.0, and 6 stands for 1.9. A version member that is
  // followed by another member, or that lies outside a folder, gives the "check failed" warning
  // instead.
  const Case cases[] = {
      {{{"m/data.pkl", "x"}, {"m/version", "3"}}, "1.6.0+cpu", {}},
      {{{"m/version", "6", true}}, "1.10.0", {w6("1.10.0")}},
      {{{"m/version", "6"}}, "1.8.1", {w6("1.8.1")}},
      {{{"m/version", "5\n"}}, "1.7.0", {}},
      {{{"m/version", "3"}, {"m/data.pkl", "x"}}, "1.6.0", {"pt_version_check: Check pt model version failed"}},
      {{{"version", "3"}}, "1.6.0", {"pt_version_check: Check pt model version failed"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(k);
    // The counter gives each row a file of its own, m0.pt, m1.pt and so on; it moves on only after
    // the trace above has taken its value.
    const std::string path = write(dir, "m" + std::to_string(k++) + ".pt", zip_bytes(c.members));
    test::LogRecorder log;
    // The result is true for every row, also where a warning is logged, so only the recorded
    // warnings tell the rows apart.
    EXPECT_TRUE(pt_version_check(path, c.torch));
    EXPECT_EQ(log.warnings(), c.warnings);
  }
}

// Unlike the doubtful archives above, which only warn, these inputs must throw.
TEST(PtVersionCheck, Failures) {
  TempDir dir;
  EXPECT_THAT(error_of([&] {
                pt_version_check(write(dir, "a.pt", zip_bytes({{"m/version", "7"}})), "1.9");
              }),
              HasSubstr("'7'"));
  // One "\n" after the number is accepted above, but "\r\n" is not.
  EXPECT_THROW(pt_version_check(write(dir, "b.pt", zip_bytes({{"m/version", "3\r\n"}})), "1.6"), ValueError);
  // A lone 0xFF byte is never valid UTF-8.
  EXPECT_THROW(pt_version_check(write(dir, "c.pt", zip_bytes({{"m/version", "\xff"}})), "1.6"), ValueError);
  // An archive without members consists of the end record alone.
  EXPECT_THROW(pt_version_check(write(dir, "d.pt", zip_bytes({})), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(write(dir, "e.pt", "plain text"), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(dir.file("missing.pt"), "1.6"), ValueError);
  EXPECT_EQ(error_of([&] {
              // The archive itself is good here, so the missing PyTorch version is the sole cause
              // of the error.
              pt_version_check(write(dir, "f.pt", zip_bytes({{"m/version", "3"}})), std::nullopt);
            }),
            "PyTorch is not available");
}

}  // namespace
}  // namespace vexa
