/*
 * Checks how version strings are ordered, how zip archives are read, and when a model file's
 * version member draws a warning or an error against a given torch version. zip_bytes builds an
 * archive in memory, using deflate_raw for packed members, and write puts the bytes in the test's
 * temporary directory and returns the path. ZipReader and pt_version_check then open that path, so
 * a flaw such as a wrong checksum or a cut front is made by changing the bytes first.
 */
#include "vexa/vexa_utils/versions.h"

#include <zlib.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/files.h"
#include "test_util.h"
#include "vexa/vexa_utils/zip_reader.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(VersionCompare, ByNumbers) {
  struct Case {
    std::string a, b;
    int r;
  };
  // Parts compare as numbers, so 1.10 beats 1.9; absent trailing parts count as zero and leading
  // zeros do not matter. The text in 1.0-rc2 carries no weight, which makes it equal to 1.0.2.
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
  for (const auto& c : cases) {
    EXPECT_EQ(version_compare(c.a, c.b), c.r) << c.a << " vs " << c.b;
    EXPECT_EQ(version_compare(c.b, c.a), -c.r) << c.b << " vs " << c.a;
  }
  for (std::string bad : {"v1.0", "1.0.", "", "-1"}) EXPECT_THROW(version_compare(bad, "1.0"), ValueError) << bad;
}

TEST(VersionCompare, InstalledTorch) {
  EXPECT_EQ(version_compare("1.6.0", "1.6"), 0);
  EXPECT_EQ(torch_version_compare("1.6", "1.6.0+cu118"), 0);
  // Gives 1 although 1.9 is the older release: the sign runs opposite to version_compare, where a
  // lower first argument gives -1.
  EXPECT_EQ(torch_version_compare("1.9", "1.10.0"), 1);
  EXPECT_EQ(error_of([] { torch_version_compare("1.6", std::nullopt); }), "PyTorch is not available");
  EXPECT_EQ(installed_torch_version(), std::nullopt);
}

// ---- a minimal zip writer for the fixtures --------------------------------------------

struct Member {
  std::string name;
  std::string data;
  bool deflate = false;
};

// Writes the low n bytes of v, lowest first, and drops higher ones: 0x04034b50 with n 4 becomes 50
// 4b 03 04. n may be at most 8, the width of v.
void le(std::string& s, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

std::string deflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
  // the form zip members hold.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst-case size, so one deflate call with Z_FINISH has room for the whole
  // stream; the resize below trims the slack.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zip_bytes(const std::vector<Member>& members, bool bad_crc = false) {
  std::string file, cd;
  for (const auto& m : members) {
    const std::string body = m.deflate ? deflate_raw(m.data) : m.data;
    uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    if (bad_crc) crc ^= 1;
    // Taken before the local header is appended, because the central directory must point at that
    // header's first byte.
    const uint64_t offset = file.size();
    // These 22 bytes stand in the same order in the local header and in the central directory
    // entry, so they are built once.
    std::string common;
    le(common, m.deflate ? 8 : 0, 2);  // method
    le(common, 0, 4);                  // time, date
    le(common, crc, 4);
    le(common, body.size(), 4);
    le(common, m.data.size(), 4);
    le(common, m.name.size(), 2);
    le(common, 0, 2);  // extra
    le(file, 0x04034b50, 4);
    le(file, 20, 2);
    le(file, 0, 2);
    file += common + m.name + body;
    le(cd, 0x02014b50, 4);
    le(cd, 20, 2);
    le(cd, 20, 2);
    le(cd, 0, 2);
    cd += common;
    le(cd, 0, 2);  // comment
    le(cd, 0, 2);  // disk
    le(cd, 0, 2);
    le(cd, 0, 4);
    le(cd, offset, 4);
    cd += m.name;
  }
  const uint64_t cd_offset = file.size();
  file += cd;
  le(file, 0x06054b50, 4);
  le(file, 0, 4);
  le(file, members.size(), 2);
  le(file, members.size(), 2);
  le(file, cd.size(), 4);
  le(file, cd_offset, 4);
  le(file, 0, 2);
  return file;
}

std::string write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.file(name);
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // a reader opens the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ZipReader, StoredAndDeflatedMembers) {
  TempDir dir;
  // Packs to well under 100 bytes, so the refusal at a limit of 100 below shows that the unpacked
  // size is what counts.
  const std::string big(5000, 'x');
  const std::string path = write(
      dir, "a.zip", zip_bytes({{"archive/data.pkl", "abc"}, {"archive/big", big, true}, {"archive/version", "3\n"}}));
  ZipReader zip(path);
  ASSERT_EQ(zip.entries().size(), 3u);
  EXPECT_EQ(zip.entries()[2].name, "archive/version");
  EXPECT_EQ(zip.read(zip.entries()[0], 100), "abc");
  EXPECT_EQ(zip.read(zip.entries()[1], 10000), big);
  EXPECT_THROW(zip.read(zip.entries()[1], 100), ValueError);  // larger than allowed

  // Opening succeeds despite the flipped checksum bit; the mismatch surfaces when the member is
  // read.
  ZipReader bad(write(dir, "crc.zip", zip_bytes({{"archive/version", "3"}}, true)));
  EXPECT_THAT(error_of([&] { bad.read(bad.entries()[0], 100); }), HasSubstr("CRC"));
  EXPECT_THROW(ZipReader(write(dir, "not.zip", "hello world, this is not an archive")), ValueError);
  std::string cut = zip_bytes({{"archive/version", "3"}});
  // The end record survives the cut, but it still places the central directory at 46 when it now
  // begins at 36.
  EXPECT_THROW(ZipReader(write(dir, "cut.zip", cut.substr(10))), ValueError);
  EXPECT_THROW(ZipReader(dir.file("missing.zip")), ValueError);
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
    return warn6.substr(0, warn6.find("{}")) + v + warn6.substr(warn6.find("{}") + 2);
  };
  // Version 6 is reported as 1.9, which 1.10.0 misses from above and 1.8.1 from below. In the last
  // two cases the version member stands ahead of another member or outside a folder, and the check
  // then logs that it failed.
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
    const std::string path = write(dir, "m" + std::to_string(k++) + ".pt", zip_bytes(c.members));
    test::LogCapture log;
    // True comes back even when a warning is logged; the captured log tells the outcomes apart.
    EXPECT_TRUE(pt_version_check(path, c.torch));
    EXPECT_EQ(log.warnings(), c.warnings);
  }
}

TEST(PtVersionCheck, Failures) {
  TempDir dir;
  EXPECT_THAT(error_of([&] {
                pt_version_check(write(dir, "a.pt", zip_bytes({{"m/version", "7"}})), "1.9");
              }),
              HasSubstr("'7'"));
  // A lone trailing newline was accepted above, but a carriage return before it is not.
  EXPECT_THROW(pt_version_check(write(dir, "b.pt", zip_bytes({{"m/version", "3\r\n"}})), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(write(dir, "c.pt", zip_bytes({{"m/version", "\xff"}})), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(write(dir, "d.pt", zip_bytes({})), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(write(dir, "e.pt", "plain text"), "1.6"), ValueError);
  EXPECT_THROW(pt_version_check(dir.file("missing.pt"), "1.6"), ValueError);
  EXPECT_EQ(error_of([&] {
              pt_version_check(write(dir, "f.pt", zip_bytes({{"m/version", "3"}})), std::nullopt);
            }),
            "PyTorch is not available");
}

}  // namespace
}  // namespace vexa
