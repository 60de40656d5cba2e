// Generated calibration pictures on disk, for the benchmarks that feed a dataset list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "../tests/common/picture.h"
#include "support/error.h"
#include "support/files.h"

namespace vexa::bench {

// n pictures of h x w ("NAME_i.png", seeds seed, seed + 1, ...) in `dir` and their list
// file "NAME.txt" (its path in `list_path`); returns the pictures' paths.
inline std::vector<std::string> write_pictures(const TempDir& dir, const std::string& name, int n, int h, int w,
                                               uint32_t seed, std::string* list_path) {
  std::vector<std::string> files;
  std::string lines;
  for (int i = 0; i < n; ++i) {
    const std::string png = fmt::format("{}_{}.png", name, i);
    files.push_back(dir.file(png));
    if (!cv::imwrite(files.back(), test::picture(h, w, seed + static_cast<uint32_t>(i))))
      fail("cannot write {}", files.back());
    lines += png + "\n";
  }
  *list_path = dir.file(name + ".txt");
  write_file_atomic(*list_path, lines);
  return files;
}

}  // namespace vexa::bench
