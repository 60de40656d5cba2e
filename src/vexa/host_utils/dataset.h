// The dataset list file: one calibration sample per non-blank line, the input files of the
// sample separated by spaces, relative paths taken from the list file's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// One sample: the absolute paths of its input files, the k-th for the model input whose
// `idx` is k.
using DatasetSample = std::vector<std::string>;

// The samples of the list file `dataset`, in file order. Lines end in LF, CR LF or CR; a
// line empty after trimming gives no sample; there are no comments, quotes or escapes.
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

// A model input as the dataset's files feed it: its name and, for an input that pictures
// feed, the channels it takes (none when no picture fits it).
struct DatasetInput {
  std::string name;
  std::optional<int64_t> channels;
};

// The files of every sample of `dataset`, checked before any calibration work: the list
// holds samples, each line one file per input of `inputs` (when given), and every file
// exists, is an image (.jpg, .jpeg, .png, .bmp) that decodes or a .npy file; the first
// fault throws ValueError naming its line. Grey and four-channel images for a 3-channel
// input are taken (the grey value copied to the three channels, the fourth channel
// dropped): one warning for each kind says how many, with the first of them.
void check_dataset_files(const std::string& dataset, const std::vector<DatasetInput>& inputs);

// Lexical normalisation as POSIX normpath: "." dropped, ".." removes the component before
// it, repeated separators collapsed; "" gives ".".
std::string normpath(std::string_view path);
// normpath of the path joined to the current working directory when it is relative.
std::string abspath(std::string_view path);

}  // namespace vexa
