/*
 * Reads a dataset list into samples of normalised file paths and words the errors about its
 * content. Each path is joined to the absolute folder of the list, so the result does not depend
 * on where the program was started, unless the list itself was named by a relative path.
 * Normalising works on text alone: listed files need not exist and symbolic links are not
 * followed.
 */
#include "vexa/host_utils/dataset.h"
#include "support/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/host_utils/internal.h"

namespace vexa {

namespace {

std::string current_dir() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated; any
    // other error ends the search.
    if (errno != ERANGE) fail("cannot read the working directory: {}", std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  size_t initial = path.starts_with('/') ? 1 : 0;
  // "//a" keeps both slashes, while "///a" is reduced to "/a".
  if (path.starts_with("//") && !path.starts_with("///")) initial = 2;  // kept as POSIX allows
  std::vector<std::string_view> comps;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." stays only where nothing can be removed for it in a relative path: "a/../../b" drops
    // "a", keeps the second ".." and gives "../b". Directly below the root it vanishes, so "/../a"
    // gives "/a".
    if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(comp);
    else if (!comps.empty())
      comps.pop_back();
  }
  std::string out(initial, '/');
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  return normpath(path.starts_with('/') ? std::string(path) : path_join(current_dir(), path));
}

std::vector<DatasetSample> get_input_paths(const std::string& dataset, std::vector<int64_t>* line_numbers) {
  const std::string text = read_file(dataset, "the dataset list", kTextFileLimit);
  const std::string base = abspath(path_dirname(dataset));
  std::vector<DatasetSample> samples;
  // A byte-order mark, as editors put before UTF-8 text, is no part of the first path.
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (int64_t line_no = 1; pos < text.size(); ++line_no) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    // "\r\n" is skipped as one line end; counted as two, it would put the reported line numbers
    // off. A lone "\r" or "\n" also ends a line.
    pos = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    if (!host_utils_detail::valid_utf8(line))
      fail("cannot read the dataset list '{}': line {} is not UTF-8 text", dataset, line_no);

    const std::string_view trimmed = strip_space(line);
    // Blank lines give no sample but still count in line_no, so messages name the line an editor
    // shows.
    if (trimmed.empty()) continue;
    DatasetSample sample;
    size_t i = 0;
    while (i <= trimmed.size()) {
      size_t j = trimmed.find(' ', i);
      if (j == std::string_view::npos) j = trimmed.size();
      // Blanks always separate files, so a path that contains one is cut into two pieces; quotes
      // do not help.
      const std::string_view piece = strip_space(trimmed.substr(i, j - i));
      i = j + 1;
      if (!piece.empty()) sample.push_back(normpath(path_join(base, piece)));
    }
    samples.push_back(std::move(sample));
    // Appended together with the sample, so entry k belongs to samples[k] provided the caller
    // passes an empty vector.
    if (line_numbers) line_numbers->push_back(line_no);
  }
  return samples;
}

std::string dataset_line_mismatch(int64_t line, const std::string& dataset, size_t files,
                                  const std::vector<std::string>& inputs) {
  return fmt::format(
      "Line {} of the dataset file '{}' lists {} file(s), but the model has {} input(s) {}: one file per input is "
      "expected, separated by blanks!",
      line, dataset, files, inputs.size(), inputs);
}

std::string dataset_without_samples(const std::string& dataset) {
  return fmt::format("The dataset file '{}' lists no calibration sample!", dataset);
}

}  // namespace vexa
