// The inputs the fuzz targets found defects with, replayed through the same reader entries:
// cases/<target>/<name>, each now refused with a clear error or read. Under the sanitizer
// build (VEXA_SANITIZE) each failed before its fix.
#include <filesystem>

#include <gtest/gtest.h>

#include "readers.h"
#include "support/files.h"

namespace vexa {
namespace {

TEST(FuzzCases, EveryFoundInputIsReadOrRefused) {
  fuzz::quiet();
  const std::filesystem::path root = std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "fuzz" / "cases";
  int cases = 0;
  for (const auto& folder : std::filesystem::directory_iterator(root)) {
    const auto reader = fuzz::readers().find(folder.path().filename().string());
    ASSERT_NE(reader, fuzz::readers().end()) << "no reader for " << folder.path();
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      SCOPED_TRACE(file.path().string());
      EXPECT_NO_THROW(reader->second(read_file(file.path().string())));
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace vexa
