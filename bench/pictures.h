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
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"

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

// The model's first input, fed with generated pictures: its name, its shape and the inputs'
// description the quantiser reads for a dataset list (NCHW float32, the pictures scaled by
// kPictureMean and kPictureStd per channel).
inline constexpr double kPictureMean = 127.5, kPictureStd = 64.0;
struct PictureInput {
  std::string name;
  Shape shape;
  Map meta;
};

inline PictureInput picture_input(const IRGraph& ir, const std::string& list) {
  PictureInput in{ir.inputs.at(0), {}, {}};
  const std::optional<DimList> dims = ir.get_shape(in.name);
  if (!dims) fail("the input '{}' has no shape", in.name);
  List shape, mean, std_;
  for (const Dim& d : *dims) {
    in.shape.push_back(d.value());
    shape.emplace_back(d.value());
  }
  for (int c = 0; c < 3; ++c) mean.emplace_back(kPictureMean), std_.emplace_back(kPictureStd);
  in.meta = Map{{"dataset", list},
                {"attrs", Map{{in.name, Map{{"idx", 0},
                                            {"shape", shape},
                                            {"layout", "nchw"},
                                            {"rgb2bgr", false},
                                            {"mean", mean},
                                            {"std", std_},
                                            {"dtype", "float32"}}}}}};
  return in;
}

}  // namespace vexa::bench
