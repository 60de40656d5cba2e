// The value-distribution chart of one tensor: a histogram whose bins carry count and share,
// the cumulative share on a second axis and the values where it passes fixed milestones,
// drawn with OpenCV into a JPEG file (no display needed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"

namespace vexa {

// numpy.histogram(data, num_bin, range=(min, max)): equal bins, each [lower, upper) but the
// last closed; a zero-width range widened to min - 0.5 .. max + 0.5. Edges carry the
// element type numpy gives them (float32 for float32 data, else float64). An empty tensor
// or a NaN or infinite extreme: ValueError.
struct Histogram {
  std::vector<int64_t> hist;  // num_bin counts
  std::vector<double> edges;  // num_bin + 1 ascending edges
};
Histogram numpy_histogram(const Array& data, int64_t num_bin);

// Where the cumulative share of `h` passes one of 0.1, 0.5, 5, 95, 99.5, 99.9 percent: the
// interpolated tensor value (`value`), placed half a bin to its right on the chart. A
// milestone before the first or beyond the last bin gets no mark.
struct Milestone {
  std::string stone;  // as labelled: "0.1", "0.5", "5", "95", "99.5", "99.9"
  double percent;
  double value;
};
std::vector<Milestone> chart_milestones(const Histogram& h);

// Draws the chart of `data` (values in row-major order) titled "The Distribution of <name>
// Data" into "<img_path>/<stem>.jpg" (stem: tensor_file_stem(name) when empty), replacing the file
// through a temporary file and a rename. A tensor without values, or with a NaN or an
// infinity, fails before any file is written; a missing folder fails naming the path.
void _image_drawing(const Array& data, const std::string& name, int64_t num_bin, const std::string& img_path,
                    const std::string& stem = {});

}  // namespace vexa
