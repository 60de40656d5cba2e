// The dataset list file: one calibration sample per non-blank line, the input files of the
// sample separated by spaces, relative paths taken from the list file's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// One sample: the absolute paths of its input files, the k-th for the model input whose
// `idx` is k.
using DatasetSample = std::vector<std::string>;

// The samples of the list file `dataset`, in file order. A UTF-8 byte-order mark at its start
// is skipped. Lines end in LF, CR LF or CR; a line empty after trimming gives no sample; there
// are no comments, quotes or escapes.
// Each path is joined to the absolute folder of the list file and normalised lexically;
// listed files are not checked here. A list file that cannot be read, and a line that is
// not UTF-8 text (named with its line number), throw ValueError. With `line_numbers`, the
// (1-based) line of each sample is appended there.
std::vector<DatasetSample> get_input_paths(const std::string& dataset, std::vector<int64_t>* line_numbers = nullptr);

// The refusals every reader of the list gives: a sample line with another number of files
// than the model has inputs (`inputs`: their names), and a list without any sample.
std::string dataset_line_mismatch(int64_t line, const std::string& dataset, size_t files,
                                  const std::vector<std::string>& inputs);
std::string dataset_without_samples(const std::string& dataset);

// Lexical normalisation as POSIX normpath: "." dropped, ".." removes the component before
// it, repeated separators collapsed; "" gives ".".
std::string normpath(std::string_view path);
// normpath of the path joined to the current working directory when it is relative.
std::string abspath(std::string_view path);

}  // namespace vexa
