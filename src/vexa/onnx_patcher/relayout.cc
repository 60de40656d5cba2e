// Dataset re-layout: arrays reshaped with sizes worked out from their own shape, and the
// dataset list written again for the edited model (samples of transformed inputs converted
// to the new layout as .npy files, the others copied).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/array_math.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/host_utils/image_file.h"
#include "vexa/onnx_patcher/internal.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"

namespace vexa::onnx_patcher {

using namespace detail;

// Integer entries are taken as they are; a text entry becomes the product of its source axes
// divided by the other target sizes of its group. With data (6, 4), shape ['a', 2, 4] and the
// mapping "0" to "0,1", the first entry is 6 / 2 = 3, giving (3, 2, 4).
std::optional<Array> dynamic_reshape(const Array& data, const ShapeList& shape, const ShapeMapping& shape_mapping) {
  Shape fix_shape;
  const Shape& src_shape = data.shape();
  for (size_t idx = 0; idx < shape.size(); ++idx) {
    const Dim& s = shape[idx];
    if (s.has_value()) {
      fix_shape.push_back(s.value());
      continue;
    }
    const MappingGroup group = group_of(shape, shape_mapping, idx);
    int64_t src = 1;
    for (int64_t axis : group.src_axes) {
      // An axis beyond the array raises, before it is used as an index, whereas a size that does
      // not divide only rejects this one array.
      if (axis >= data.ndim())
        fail(logged, "The shape mapping names axis {} of an array of shape {}.", axis, tuple_text(src_shape));
      src *= src_shape[axis];
    }
    const int64_t others = group.others;
    // Zero is tested first because a remainder by zero is undefined. A source size of 7 with
    // others 2 leaves 1, so the array is given up with a warning.
    if (others == 0 || src % others != 0) {
      VEXALog::w(fmt::format("npy data with {}, try reshape to {} failed. ignore this data", tuple_text(src_shape),
                             list_text(shape)));
      return std::nullopt;
    }
    fix_shape.push_back(src / others);
  }
  return data.reshape(fix_shape);
}

namespace detail {

namespace {

// Python's readlines() in universal-newline mode: a line ends at LF, CR LF or a lone CR.
std::vector<std::string> read_lines(const std::string& text) {
  // Blank lines inside the text stay as empty strings, but a final line end adds no extra line:
  // "a\r\nb\n" gives "a" and "b". Empty text gives no lines.
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      cur += c;
      continue;
    }
    // Stepping over the LF makes CR LF count as one line end; otherwise each such line would be
    // followed by an empty one.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // collected.
    cur.clear();
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Python's str.strip() over ASCII: blanks, tabs, line ends, vertical tabs, form feeds and the
// separators 0x1c to 0x1f.
std::string_view strip(std::string_view s) {
  // Bytes from 0x80 up match none of these ranges, whether char is signed or not, so UTF-8 file
  // names keep their bytes.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string stem_of(std::string_view file_name) { return path_splitext(file_name).first; }

// How the dataset's files are named: every file the new folder receives, with the sample it
// holds and the input that sample feeds.
class NewFiles {
 public:
  explicit NewFiles(const DatasetJob& job) : job_(job) {}
  // Refuses a second, different sample that would land in the same file.
  void claim(const std::string& target, const std::string& source, const std::string& input) {
    // The same sample for the same input may recur on many lines. "a.jpg" and "a.png" for a
    // transformed input both become "a.npy" and raise, as does one sample used for two inputs,
    // whose layouts may differ.
    const auto [it, fresh] = files_.try_emplace(target, source, input);
    if (fresh || (it->second.first == source && it->second.second == input)) return;
    VEXALog::raise(fmt::format("Samples '{}' and '{}' would both be saved as '{}' in the new dataset.",
                               it->second.first, source, target),
                   job_.where);
  }

 private:
  // Held by reference for the source location in the error, so the job must outlive this object.
  const DatasetJob& job_;
  OrderedMap<std::string, std::pair<std::string, std::string>> files_;
};

// shutil.copy: content and permission bits; a copy onto the file itself is refused.
void copy_sample(const std::string& from, const std::string& to) {
  std::error_code ec;
  // This also catches links that lead to the same file. When the comparison itself fails, for
  // instance because the target does not exist yet, the result is false and the copy goes on.
  if (std::filesystem::equivalent(from, to, ec)) fail("'{}' and '{}' are the same file.", from, to);
  const std::string data = read_file(from, "the sample");
  write_file_atomic(to, data, {.sync = false});
  struct stat st {};
  // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
}

struct ImageLayout {
  int64_t h = 0, w = 0;
  bool planes = false;  // channels before height and width (NCHW)
};

// The image layouts an input can take: (1, 3, H, W), (1, H, W, 3) or (H, W, 3).
std::optional<ImageLayout> image_layout(const Shape& s) {
  // The order of the cases decides ambiguous shapes: (1, 3, 224, 3) fits both four-dimensional
  // layouts and is taken as planes with height 224 and width 3.
  ImageLayout l;
  if (s.size() == 4 && s[0] == 1 && s[1] == 3)
    l = {s[2], s[3], true};
  else if (s.size() == 4 && s[0] == 1 && s[3] == 3)
    l = {s[1], s[2], false};
  else if (s.size() == 3 && s[2] == 3)
    l = {s[0], s[1], false};
  else
    return std::nullopt;
  // The bound keeps height * width * 3 within a 32-bit int, as the sizes are later cast to int for
  // OpenCV. Dividing the bound by the width avoids overflow in the product, and the test for sizes
  // below 1 comes first to rule out division by zero.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max() / 3;
  if (l.h < 1 || l.w < 1 || l.h > kMax / l.w) return std::nullopt;
  return l;
}

// One sample of a transformed input in the new layout, or none when it does not fit (its
// warning logged).
std::optional<Array> convert_sample(const DatasetJob& job, const std::string& path, const std::string& file_name,
                                    const ShapeList& shape_define, const Transform_info_tuple& trans_info) {
  const std::string file_type = path_splitext(path).second;
  const bool fixed = all_values(shape_define);
  Shape fixed_shape;
  if (fixed)
    for (const Dim& d : shape_define) fixed_shape.push_back(d.value());
  Array npy;
  if (file_type == ".npy") {
    // Samples become float32 whatever type the file holds, so the saved file is float32 too.
    npy = load_npy(path).astype(DType::float32);
    // With a text size in the declared shape this comparison is skipped; a misfit then shows up in
    // the reshapes or the permutation check below.
    if (fixed && npy.shape() != fixed_shape) {
      VEXALog::w(fmt::format("'{}' : shape '{}' is not equal to shape define '{}'.", file_name, tuple_text(npy.shape()),
                             tuple_text(shape_define)),
                 true, false, job.where);
      return std::nullopt;
    }
  } else if (file_type == ".jpg" || file_type == ".jpeg" || file_type == ".png") {
    // An image is resized to the declared height and width, so an open size leaves no target. The
    // sample is dropped instead of ending the run.
    if (!fixed) {
      VEXALog::w(
          fmt::format("'{}' : shape define '{}' with image input is not valid.", file_name, tuple_text(shape_define)),
          true, false, job.where);
      return std::nullopt;
    }
    const std::optional<ImageLayout> layout = image_layout(fixed_shape);
    // An unsuitable layout belongs to the input and not to one sample, so every image for it would
    // fail; hence an error instead of a warning.
    if (!layout)
      VEXALog::raise(fmt::format("'{}' : shape define '{}' with image input is not (1, 3, H, W), (1, H, W, 3) or "
                                 "(H, W, 3).",
                                 file_name, tuple_text(shape_define)),
                     job.where);
    cv::Mat bgr = read_image_file(path, cv::IMREAD_COLOR);
    if (bgr.empty()) VEXALog::raise(fmt::format("Cannot read the image '{}'.", path), job.where);
    cv::Mat rgb;
    // OpenCV decodes colour images in BGR order, while the sample is stored as RGB.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto h = static_cast<int>(layout->h), w = static_cast<int>(layout->w);
    if (rgb.rows != h || rgb.cols != w) {
      cv::Mat resized;
      // cv::Size takes the width first. The image is stretched to fit, without keeping its aspect
      // ratio.
      cv::resize(rgb, resized, cv::Size(w, h));
      rgb = resized;
    }
    cv::Mat f;
    // The conversion changes the type only: pixel values are neither scaled nor shifted.
    rgb.convertTo(f, CV_32FC3);
    Array hwc(DType::float32, Shape{layout->h, layout->w, 3});
    float* out = hwc.mutable_data<float>();
    // Rows are copied one by one because a cv::Mat may have padding between them, while the array
    // is contiguous. At width 224, row 2 starts at element 2 * 224 * 3 = 1344.
    for (int y = 0; y < h; ++y)
      std::memcpy(out + static_cast<size_t>(y) * w * 3, f.ptr<float>(y), sizeof(float) * w * 3);
    // For planes, (224, 224, 3) becomes (3, 224, 224), and the reshape then adds the leading 1.
    // The other layouts already have their elements in the right order.
    npy = (layout->planes ? transpose(hwc, {2, 0, 1}) : hwc).reshape(fixed_shape);
  } else {
    VEXALog::raise(fmt::format("File type '{}' is not supported.", file_type), job.where);
  }

  // The steps must run in this order, each on the result of the one before, and an empty list
  // means the step is not needed. A (1, 3, 224, 224) sample with permutation 0,2,3,1 and no
  // reshapes ends as (1, 224, 224, 3).
  const Transfrom_op_params_tuple& p = trans_info.forward_params;
  if (!p.shape_1.empty()) {
    std::optional<Array> r = dynamic_reshape(npy, p.shape_1, p.shape_1_mapping);
    if (!r) return std::nullopt;
    npy = std::move(*r);
  }
  if (!p.perm.empty()) {
    // The rank can still be wrong here, since a sample of an input with open sizes has not been
    // compared with the declared shape.
    if (static_cast<int64_t>(p.perm.size()) != npy.ndim())
      VEXALog::raise(fmt::format("'{}' : the permutation {} does not fit the shape {}.", file_name, repr(p.perm),
                                 tuple_text(npy.shape())),
                     job.where);
    npy = transpose(npy, p.perm);
  }
  if (!p.shape_2.empty()) {
    std::optional<Array> r = dynamic_reshape(npy, p.shape_2, p.shape_2_mapping);
    if (!r) return std::nullopt;
    npy = std::move(*r);
  }
  return npy;
}

}  // namespace

// Each list line is one set of samples, entry k feeding input k. A sample that does not fit drops
// its whole line, which keeps the remaining lines aligned with the inputs; other errors raise and
// leave the list uncommitted, though files already written to the folder stay.
void convert_dataset(const DatasetJob& job) {
  VEXALog::i("Dataset file has been assigned. Start transform to get new dataset");
  const std::vector<std::string> dataset_content =
      read_lines(read_file(job.dataset, "the dataset list", kTextFileLimit));
  const std::string src_dataset_folder = path_dirname(job.dataset);
  const std::string export_folder = path_dirname(job.export_path);
  const std::string new_dataset_name = "dataset_for_" + stem_of(path_basename(job.export_path));
  const std::string new_dataset_folder = path_join(export_folder, new_dataset_name);
  const std::string new_list = path_join(export_folder, new_dataset_name + ".txt");

  struct stat st {};
  if (::lstat(new_dataset_folder.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(new_dataset_folder, ec);
    if (ec) fail(logged, "Cannot create the dataset folder '{}': {}", new_dataset_folder, ec.message());
  }
  // The list appears whole when every line has been handled.
  AtomicFile new_dataset_stream(new_list);
  // One object serves all lines, so name clashes between different lines are found too.
  NewFiles files(job);

  const auto num = static_cast<int64_t>(dataset_content.size());
  ProgressBar bar("I Dataset", num);
  for (int64_t line_no = 0; line_no < num; ++line_no) {
    // Empty pieces are kept, so a blank line or two spaces in a row produce an empty entry and
    // raise below. The message counts lines from 1 but positions from 0.
    const std::vector<std::string> datas = split_keep(strip(dataset_content[line_no]), ' ');
    std::vector<std::string> new_line;
    bool invalid_data = false;
    for (size_t in_idx = 0; in_idx < datas.size() && !invalid_data; ++in_idx) {
      std::string path = datas[in_idx];
      if (path.empty())
        VEXALog::raise(
            fmt::format("Line {} of '{}' has an empty entry at position {}.", line_no + 1, job.dataset, in_idx),
            job.where);
      const std::string file_name = path_basename(path);
      const std::string save_path = path_join(new_dataset_folder, file_name);
      // A bare file name is looked up beside the dataset list. A path with a slash is used as
      // written, so a relative one starts at the working directory.
      if (path.find('/') == std::string::npos) path = path_join(src_dataset_folder, path);
      if (in_idx >= job.src_input_list.size())
        VEXALog::raise(fmt::format("Line {} of '{}' has {} entries, but the model has {} inputs.", line_no + 1,
                                   job.dataset, datas.size(), job.src_input_list.size()),
                       job.where);
      const std::string& input = job.src_input_list[in_idx];
      const auto parsed = job.parsed->find(input);
      if (parsed == job.parsed->end()) {
        // The name is claimed before the copy, so a clash raises before the earlier file is
        // overwritten.
        files.claim(save_path, path, input);
        copy_sample(path, save_path);
        // The entry is relative to the new list, which lies beside the folder.
        new_line.push_back("./" + new_dataset_name + "/" + file_name);
        continue;
      }
      const std::string npy_name = stem_of(file_name) + ".npy";
      const std::string target = path_join(new_dataset_folder, npy_name);
      // The shape passed in is the one from before the edit, because the sample on disk still has
      // the old layout.
      std::optional<Array> npy = convert_sample(job, path, file_name, job.shape_dict->at(input), parsed->second);
      if (!npy) {
        // Files already saved for earlier entries of this line stay in the folder, but the new
        // list does not mention them on its account.
        invalid_data = true;
        break;
      }
      // Claiming after the conversion keeps a rejected sample from reserving the name; it still
      // precedes the save, so nothing is overwritten on a clash.
      files.claim(target, path, input);
      save_npy(target, *npy, {.sync = false});
      new_line.push_back("./" + new_dataset_name + "/" + npy_name);
    }
    if (!invalid_data) {
      std::string text;
      for (size_t k = 0; k < new_line.size(); ++k) text += (k ? " " : "") + new_line[k];
      new_dataset_stream.write(text + "\n");
    }
    bar.update();
  }
  bar.close();
  new_dataset_stream.commit();
  VEXALog::i(fmt::format("New dataset has been saved to '{}'.", new_list));
  VEXALog::i(fmt::format("New dataset folder is '{}'.", new_dataset_folder));
}

}  // namespace detail

}  // namespace vexa::onnx_patcher
