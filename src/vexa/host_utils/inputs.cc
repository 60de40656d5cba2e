/*
 * Turns pictures, .npy files and in-memory arrays into arrays of the shape and layout a model
 * input takes, and checks a calibration list before its files are used. check_dataset_files walks
 * the whole list, stops at the first unusable file with its line number, and saves mere oddities
 * for summary notes at the end. get_input_img loads one input and takes it through the rank, batch
 * and layout steps in that order, since each step relies on the axes the one before has settled.
 * preprocess_input applies mean and standard deviation per channel, unless the quantisation record
 * already does so. Pictures are decoded through read_image_file on both paths, so the same format
 * and size refusals apply.
 */
#include "vexa/host_utils/inputs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/array_math.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "support/thread_pool.h"
#include "support/vec_math.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/image_file.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";
// What a one-channel input takes of a colour picture (OpenCV's RGB2GRAY, BGR2GRAY of BGR).
constexpr std::string_view kGreyOf = "grey (0.299 R + 0.587 G + 0.114 B)";

// OpenCV failures become the system's error, with OpenCV's own text.
template <class F>
auto with_opencv(F&& f) {
  // Only cv::Exception is translated: an error f raises through fail, such as read_image_file's
  // refusal of a size, passes on with its own text.
  try {
    return f();
  } catch (const cv::Exception& e) {
    fail("OpenCV: {}", e.what());
  }
}

// The Mat depth must match the element type of the bytes it views, so a type not listed, such as
// bool or uint64, fails here instead of being viewed under a wrong depth.
int cv_depth(DType d) {
  switch (d) {
    case DType::uint8: return CV_8U;
    case DType::int8: return CV_8S;
    case DType::uint16: return CV_16U;
    case DType::int16: return CV_16S;
    case DType::int32: return CV_32S;
    case DType::float32: return CV_32F;
    case DType::float64: return CV_64F;
    case DType::float16: return CV_16F;
    default: fail("OpenCV cannot convert the colours of an array of {}", dtype_name(d));
  }
}

// Height x width x channels image data of `a` (contiguous, C order) as a Mat that views it.
cv::Mat view_hwc(const Array& a) {
  const int h = static_cast<int>(a.dim(0));
  const int w = static_cast<int>(a.dim(1));
  // An array of two dimensions counts as a picture of one channel.
  const int c = a.ndim() == 3 ? static_cast<int>(a.dim(2)) : 1;
  // The Mat owns nothing: the array must outlive it, and since const is cast away here, the Mat
  // may only be used as a source, never as the destination of an OpenCV call.
  return cv::Mat(h, w, CV_MAKETYPE(cv_depth(a.dtype()), c), const_cast<void*>(a.raw()));
}

// A continuous Mat of height x width x channels as an array of shape (h, w, c), or
// (h, w) when `drop_channel`.
Array from_mat(const cv::Mat& m, DType dtype, bool drop_channel) {
  // The rows of a Mat may have gaps between them; clone packs them, so that total() * elemSize()
  // bytes from c.data are exactly the picture.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  Shape shape{c.rows, c.cols};
  // Leaving the channel out is only right for a Mat of one channel, as both grey conversions give;
  // with three, the shape would cover a third of the bytes.
  if (!drop_channel) shape.push_back(c.channels());
  return Array::from_bytes(dtype, shape, c.data, c.total() * c.elemSize());
}

// The shape of `shape` (in `layout`) in NCHW order, as a .npy file holds it.
Shape nchw_of(const Shape& shape, std::string_view layout) {
  // For example (1, 224, 224, 3) in nhwc becomes (1, 3, 224, 224). Shapes of other ranks have no
  // such reordering and come back as they are.
  if (shape.size() == 4 && layout == "nhwc") return {shape[0], shape[3], shape[1], shape[2]};
  return shape;
}

// Why a picture does not fit the input (empty when it does).
std::string picture_misfit(const DatasetInput& in) {
  // The shape is dereferenced without a test, so callers must have checked that the input has one.
  const Shape& s = *in.shape;
  const std::string arrays = fmt::format("list .npy arrays of shape {} (NCHW) for it", nchw_of(s, in.layout));
  if (s.size() != 4) return fmt::format("a picture gives an input of 4 dimensions; {}", arrays);
  if (!in.any_batch && s[0] != 1) return fmt::format("a picture is one sample of batch 1; {}", arrays);
  // Indexing s[3] or s[1] relies on the rank test above having returned for anything but four
  // dimensions.
  const int64_t c = in.layout == "nhwc" ? s[3] : s[1];
  if (c != 1 && c != 3)
    return fmt::format("a picture gives 3 channels (or 1, grey), the input takes {}; {}", c, arrays);
  return "";
}

// The height and width a picture is resized to for the input (none when its shape is not 4-D).
PictureLimit picture_limit(const DatasetInput* in, std::string lead) {
  // Without a 4-D shape, height and width stay 0, which leaves only OpenCV's own bounds in force.
  PictureLimit limit{.lead = std::move(lead)};
  if (in && in->shape && in->shape->size() == 4) {
    // In NCHW order the height and width are at indices 2 and 3 whichever layout the input has.
    const Shape s = nchw_of(*in->shape, in->layout);
    limit.height = s[2], limit.width = s[3];
  }
  return limit;
}

// Why the values of a float array do not calibrate (empty when they are all finite).
std::string non_finite(const Array& a) {
  // Integer and bool arrays cannot hold NaN or infinity, so they are passed without copying their
  // values.
  if (!is_float_dtype(a.dtype())) return "";
  const std::vector<double> v = a.to_vector<double>();
  const auto bad = [](double x) { return !std::isfinite(x); };
  const auto first = std::find_if(v.begin(), v.end(), bad);
  if (first == v.end()) return "";
  // The count starts at the first bad value, as nothing before it is bad; the index reported is
  // into the flattened array.
  return fmt::format("holds {} NaN or infinite value(s) of {} (the first, at flat index {}, is {})",
                     std::count_if(first, v.end(), bad), v.size(), first - v.begin(), pyfloat(*first));
}

// Whether the array's shape `found` fits the input: its NCHW shape, missing leading
// dimensions taken as 1.
bool array_fits(const DatasetInput& in, Shape found) {
  const Shape want = nchw_of(*in.shape, in.layout);
  // This test must come before the subtraction below: both sizes are unsigned, and a longer
  // `found` would wrap to a huge count of ones.
  if (found.size() > want.size()) return false;
  // An array of (3, 224, 224) for an input of (1, 3, 224, 224) becomes (1, 3, 224, 224) and fits.
  // `found` is a copy, so the caller's shape stays as it was.
  found.insert(found.begin(), want.size() - found.size(), 1);
  // With any_batch the first dimension may have any size; the others must still match exactly.
  for (size_t d = 0; d < want.size(); ++d)
    if (found[d] != want[d] && !(d == 0 && in.any_batch)) return false;
  return true;
}

}  // namespace

// Decodes to three 8-bit channels, stretches the picture to the height and width without keeping
// its aspect ratio, then gives uint8 data of shape (h, w, 3), or (h, w, 1) when the input takes
// one channel. The batch axis is left to the caller.
Array read_picture(const std::string& path, const std::vector<int64_t>& height_width, std::optional<int64_t> channel,
                   const Shape& r, bool r_rgb2bgr) {
  // A missing picture keeps the message of one that does not decode.
  if (file_kind(path) == FileKind::missing) fail(logged, "The image of {} is invalid!", path);
  PictureLimit limit{.lead = fmt::format("The image of {}", path)};
  // The limit is set before the sizes are validated below; a zero or negative size only switches
  // off the limit drawn from the input.
  if (height_width.size() == 2) limit.height = height_width[0], limit.width = height_width[1];
  // IMREAD_COLOR makes every picture three channels in BGR order: grey is copied to each and alpha
  // is dropped, which is what the conversion to RGB below needs.
  cv::Mat img = with_opencv([&] { return read_image_file(path, cv::IMREAD_COLOR, "the image", limit); });
  if (img.empty()) fail(logged, "The image of {} is invalid!", path);
  with_opencv([&] { cv::cvtColor(img, img, cv::COLOR_BGR2RGB); });
  // OpenCV sizes are positive ints.
  if (height_width.size() != 2 ||
      std::any_of(height_width.begin(), height_width.end(), [](int64_t d) { return d <= 0 || d > INT32_MAX; }))
    fail(logged, "The height_width of r_shape {} is invalid!", height_width);
  // cv::Size takes the width first, hence index 1 before index 0.
  with_opencv(
      [&] { cv::resize(img, img, cv::Size(static_cast<int>(height_width[1]), static_cast<int>(height_width[0]))); });
  if (r_rgb2bgr) with_opencv([&] { cv::cvtColor(img, img, cv::COLOR_RGB2BGR); });
  // An empty `channel` compares unequal to both 1 and 3, so an input shape without a channel
  // dimension ends in the refusal below.
  if (channel == 1) {
    // The conversion code follows the channel order the swap above left, so the weight of red
    // falls on red either way.
    with_opencv([&] { cv::cvtColor(img, img, r_rgb2bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY); });
    const Array grey = from_mat(img, DType::uint8, true);
    // Puts back the channel axis that from_mat dropped, so grey and colour results both have three
    // dimensions.
    return grey.reshape({grey.dim(0), grey.dim(1), 1});
  }
  if (channel != 3) fail(logged, "The channel of r_shape {} must be 3!", r);
  return from_mat(img, DType::uint8, false);
}

// Fails on the first fault and returns the samples only when every listed file was read as far as
// its kind needs. With `inputs` empty, files are still checked for existence, kind and content,
// but not against any shape, channel count or number of files per line.
std::vector<DatasetSample> check_dataset_files(const std::string& dataset, const std::vector<DatasetInput>& inputs) {
  // Filled in step with the samples: lines[s] is the line in the list file that gave samples[s],
  // which differs from s + 1 as soon as there are blank lines.
  std::vector<int64_t> lines;
  const std::vector<DatasetSample> samples = get_input_paths(dataset, &lines);
  if (samples.empty()) fail(logged, "{}", dataset_without_samples(dataset));
  std::vector<std::string> names;
  for (const DatasetInput& in : inputs) names.push_back(in.name);
  // Per kind (grey, four channels): how many, and the first with its line and input.
  struct Seen {
    size_t count = 0;
    std::string path, input;
    int64_t line = 0;
  };
  Seen grey, four, short_npy, colour;  // colour: for a one-channel input, which takes it as grey
  size_t pictures = 0, arrays = 0;
  Shape short_shape;
  for (size_t s = 0; s < samples.size(); ++s) {
    const int64_t line = lines[s];
    if (!inputs.empty() && samples[s].size() != inputs.size())
      fail(logged, "{}", dataset_line_mismatch(line, dataset, samples[s].size(), names));
    for (size_t k = 0; k < samples[s].size(); ++k) {
      const std::string& path = samples[s][k];
      // Asked before a reader opens the path, so that a missing file, a folder or a device is
      // reported with its line in the list.
      if (const FileKind kind = file_kind(path); kind != FileKind::regular)
        fail(logged, "Line {} of the dataset file '{}' names '{}', which {}!", line, dataset, path,
             kind == FileKind::unknown ? "cannot be examined" : file_kind_text(kind));
      std::string ext = path_splitext(path_basename(path)).second;
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      // Null when no input is described for this position; each use of the input's shape or name
      // below must test it first.
      const DatasetInput* in = k < inputs.size() ? &inputs[k] : nullptr;
      // Dereferences `in`, so it may only be called where `in` is known to be set. File positions
      // are shown counting from 1.
      const auto for_input = [&](std::string_view what) {
        return fmt::format(
            "Line {} of the dataset file '{}' names {} for the input '{}' (file {} of the line; the "
            "files of a line follow the inputs {})",
            line, dataset, what, in->name, k + 1, names);
      };
      if (ext == ".npy") {
        NpyInfo info;
        // Only the ValueError of an unreadable array is reworded here, to add the line and the
        // path.
        try {
          info = npy_info(path);
        } catch (const ValueError& e) {
          fail(logged, "Line {} of the dataset file '{}' names '{}', which is no .npy array that reads: {}", line,
               dataset, path, e.what());
        }
        if (in && in->shape && !array_fits(*in, info.shape))
          fail(logged, "{}: the array's shape is {}, the input takes {}{} (NCHW; missing leading dimensions are 1)!",
               for_input(fmt::format("'{}'", path)), info.shape, nchw_of(*in->shape, in->layout), in->shape_note);
        ++arrays;
        // The count goes up only for arrays with fewer dimensions than the input. The old value 0
        // marks the first one, whose details are stored with a count of 1; later ones just add to
        // it.
        if (in && in->shape && info.shape.size() < in->shape->size() && short_npy.count++ == 0) {
          short_npy = {1, path, in->name, line};
          short_shape = info.shape;
        }
        // A NaN or an infinity would end the calibration at the input's range, naming no file.
        if (is_float_dtype(info.dtype))
          if (const std::string why = non_finite(load_npy(path)); !why.empty())
            fail(logged,
                 "Line {} of the dataset file '{}' names '{}', whose array {}: calibration takes finite values!", line,
                 dataset, path, why);
        // The checks below are for pictures only.
        continue;
      }
      if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".bmp")
        fail(logged,
             "Line {} of the dataset file '{}' names '{}': only .jpg, .jpeg, .png and .bmp images and .npy arrays "
             "are read!",
             line, dataset, path);
      cv::Mat img;
      try {
        // The picture is decoded in full, so damage past the header is found now. IMREAD_UNCHANGED
        // keeps the file's own channel count, which the grey, four-channel and colour cases below
        // are chosen by; IMREAD_COLOR would show three for every file.
        img = read_image_file(
            path, cv::IMREAD_UNCHANGED, "the image",
            picture_limit(in, fmt::format("Line {} of the dataset file '{}' names the picture '{}', which", line,
                                          dataset, path)));
      } catch (const cv::Exception&) {
        // A decoder that throws is treated like one that returns nothing, so both get the same
        // message. Refusals of format or size are not cv::Exception and leave the loop with their
        // own text.
        img = cv::Mat();
      }
      if (img.empty())
        fail(logged,
             "Line {} of the dataset file '{}' names the image '{}', which cannot be read (damaged, or no image)!",
             line, dataset, path);
      if (in && in->shape)
        if (const std::string why = picture_misfit(*in); !why.empty())
          fail(logged, "{}, which takes {}{}: {}!", for_input(fmt::format("the picture '{}'", path)), *in->shape,
               in->shape_note, why);
      // Counted before the skip below, as the total the notes after the loop compare with.
      ++pictures;
      if (k >= inputs.size()) continue;
      Seen* kind = nullptr;
      // For a three-channel input, a picture of 4 channels counts as `four`, one of 1 or 2 as
      // `grey`, and one of 3 needs no note.
      if (inputs[k].channels == 3) kind = img.channels() == 4 ? &four : img.channels() < 3 ? &grey : nullptr;
      if (inputs[k].channels == 1 && img.channels() >= 3) kind = &colour;
      // As with short arrays, the first picture of a kind stores its path, input and line, and
      // later ones only raise the count.
      if (kind && kind->count++ == 0) *kind = {1, path, inputs[k].name, line};
    }
  }
  // The notes wait until every file has passed, one per kind, so a list of a thousand grey
  // pictures logs one line and a list that fails logs none of them.
  if (grey.count)
    VEXALog::w(
        fmt::format("The dataset file '{}' lists {} grey image(s) of {} (the first '{}', line {}): each grey "
                    "value is copied to the 3 channels of input '{}'.",
                    dataset, grey.count, pictures, grey.path, grey.line, grey.input));
  if (short_npy.count)
    VEXALog::i(fmt::format(
        "The dataset file '{}' lists {} .npy file(s) of {} without the leading dimension(s) of their input (the first "
        "'{}', line {}, of shape {} for the input '{}'): each is read with them added, of size 1.",
        dataset, short_npy.count, arrays, short_npy.path, short_npy.line, shape_str(short_shape), short_npy.input));
  if (four.count)
    VEXALog::w(
        fmt::format("The dataset file '{}' lists {} image(s) of {} with four channels (RGBA; the first '{}', "
                    "line {}): the fourth (alpha) channel is dropped for the 3 channels of input '{}'.",
                    dataset, four.count, pictures, four.path, four.line, four.input));
  if (colour.count)
    VEXALog::w(fmt::format(
        "The dataset file '{}' lists {} colour image(s) of {} for the one-channel input '{}' (the first '{}', line "
        "{}): each is taken as {}.",
        dataset, colour.count, pictures, colour.input, colour.path, colour.line, kGreyOf));
  return samples;
}

// Answers false for anything that is not a readable .jpg, .jpeg, .png or .bmp picture, errors
// included. It decodes the whole file to learn its channels, so it costs as much as reading the
// picture.
bool colour_picture(const std::string& path) {
  std::string ext = path_splitext(path_basename(path)).second;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".bmp") return false;
  cv::Mat img;
  try {
    img = read_image_file(path, cv::IMREAD_UNCHANGED, "the image");
  } catch (const std::exception&) {
    return false;  // the reader that takes it names the fault
  }
  // Goes by the channels stored: a picture that looks grey but is saved as RGB counts as colour.
  return !img.empty() && img.channels() >= 3;
}

std::string grey_picture_note(const std::string& path, std::string_view input) {
  return fmt::format("The colour picture '{}' for the one-channel input '{}' is taken as {}.", path, input, kGreyOf);
}

std::string input_label(std::string_view name, int64_t index) { return fmt::format("'{}', index {}", name, index); }

// Converts only to integer and bool input types, and only when every value survives unchanged; one
// value that does not, such as 0.5 for int32 or 300 for uint8, fails with its value and position.
Array fed_in_input_type(const Array& a, DType type, std::string_view input) {
  if (a.dtype() == type || !in_mask(kIntTypes | kBoolType, type)) return a;
  const std::optional<int64_t> at = first_value_not_held(a, type);
  // The cast runs only once no value is left that it would truncate or wrap.
  if (!at) return a.astype(type);
  // The value as its array holds it, and where: [i, j, ...] in the array's own shape.
  const std::string value = a.dtype() == DType::float64  ? fmt::format("{}", a.at<double>(*at))
                            : is_float_dtype(a.dtype())  ? fmt::format("{}", a.at<float>(*at))
                            : a.dtype() == DType::uint64 ? fmt::format("{}", a.at<uint64_t>(*at))
                                                         : fmt::format("{}", a.at<int64_t>(*at));
  std::vector<int64_t> where;
  // Turns the flat index into one index per axis, from the last axis to the first. In shape (2, 3,
  // 4), flat index 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1, so [1, 1, 1].
  for (int64_t rest = *at, k = a.ndim() - 1; k >= 0; --k) {
    where.insert(where.begin(), rest % a.shape()[static_cast<size_t>(k)]);
    rest /= a.shape()[static_cast<size_t>(k)];
  }
  // The lower bound is shown as int64 and the upper as uint64, so that the extremes of every
  // integer type fit; uint8 reads as 0 to 255.
  const std::string held = type == DType::bool_ ? std::string("0 or 1") : visit_dtype<kIntTypes>(type, []<class U>() {
    return fmt::format("a whole number from {} to {}", int64_t{std::numeric_limits<U>::min()},
                       uint64_t{std::numeric_limits<U>::max()});
  });
  fail(logged,
       "The input({}) takes {}, and its array of {} holds {} at [{}], which is no {} value ({}): give an array of {}!",
       input, dtype_name(type), dtype_name(a.dtype()), value, fmt::join(where, ", "), dtype_name(type), held,
       dtype_name(type));
}

// Casts first, then replaces the infinities the cast itself made: 1e39 becomes about 3.40282e+38
// and -1e39 its negative. The array must be float64, since its values are read as doubles.
Array fed_float64_as_float32(const Array& a, std::string_view input) {
  Array out = a.astype(DType::float32);
  const double* x = a.data<double>();
  float* y = out.mutable_data<float>();
  constexpr float largest = std::numeric_limits<float>::max();
  int64_t count = 0;
  double reached = 0;
  bool below = false, above = false;
  for (int64_t i = 0; i < a.size(); ++i) {
    // NaN and infinities already in the input are left as they are, and so is a value slightly
    // above the float32 maximum that rounds down to it.
    if (!std::isinf(y[i]) || std::isinf(x[i])) continue;
    ++count;
    // Compares magnitudes but keeps the sign, so the log shows the furthest value as it was given.
    if (std::abs(x[i]) > std::abs(reached)) reached = x[i];
    (x[i] < 0 ? below : above) = true;
    // The infinity in y[i] still carries the sign of the value, which copysign hands to the
    // replacement.
    y[i] = std::copysign(largest, y[i]);
  }
  if (count > 0) {
    const std::string top = fmt::format("{:.6g}", largest);
    const std::string taken = below && above ? fmt::format("-{} or {}", top, top) : below ? "-" + top : top;
    VEXALog::w(fmt::format(
        "The input({}) holds {} of {} float64 values beyond float32 (magnitudes up to {}), the largest {:.6g}: each is "
        "taken as {}, float32's largest value of its sign, not as an infinity.",
        input, count, a.size(), top, reached, taken));
  }
  return out;
}

// Predicts the shape after the batch step of get_input_img: with batch 4, (1, 3, 224, 224) gives
// (4, 3, 224, 224), while a leading dimension other than 1 stays.
Shape batched_shape(Shape shape, int64_t batch) {
  if (batch > 1 && !shape.empty() && shape[0] == 1) shape[0] = batch;
  return shape;
}

// Gives an array of exactly r_shape, with its first dimension replaced by r_expand_batch when that
// is above 1, or fails. s_layout describes only an array passed in; a file's layout is set by its
// kind.
Array get_input_img(const Value& path_array, std::string_view s_layout, const Shape& r_shape, std::string_view r_layout,
                    bool r_rgb2bgr, int64_t r_expand_batch, std::string_view input) {
  Shape r = r_shape;
  if (r_expand_batch > 1 && !r.empty()) r[0] = r_expand_batch;
  if (r.empty()) fail(logged, "The r_shape {} is invalid!", r);

  // Required-shape split.
  const int64_t batch = r[0];
  // An nchw shape (1, 3, 224, 224) gives channel 3 and sizes {224, 224}; a 3-D shape gives a
  // single size, and a shorter one leaves the channel empty, so a picture for either is refused in
  // read_picture.
  std::optional<int64_t> channel;
  std::vector<int64_t> height_width;
  if (r.size() == 4 && r_layout == "nhwc") {
    channel = r[3];
    height_width = {r[1], r[2]};
  } else if (r.size() >= 3) {
    channel = r[1];
    height_width.assign(r.begin() + 2, r.end());
  }

  bool from_pic = false;
  std::string layout(s_layout);
  std::string img_name = "ndarray";
  Array data;
  if (path_array.is_text()) {
    const std::string& given = path_array.as_text();
    const size_t b = given.find_first_not_of(kSpace);
    // A text of blanks alone gives an empty path, which has no extension and ends in the refusal
    // below.
    const std::string path = b == std::string::npos ? "" : given.substr(b, given.find_last_not_of(kSpace) - b + 1);
    img_name = "'" + path + "'";
    std::string ext = path_splitext(path_basename(path)).second;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png") {
      data = read_picture(path, height_width, channel, r, r_rgb2bgr);
      // read_picture gives (h, w, channels); the rank step below adds the batch axis in front.
      layout = "nhwc";
      from_pic = true;
    } else if (ext == ".npy") {
      data = load_npy(path);
      // Overrides s_layout: the array of a .npy file is taken as NCHW whatever the caller passed.
      layout = "nchw";
    } else {
      fail(logged, "Not support file_ext = {} in file '{}'", ext, path);
    }
  } else if (path_array.is_array()) {
    data = path_array.as_array();
  } else {
    fail(logged, "Not support path_array");
  }

  // A named input is named by the shape errors, beside the file it was read from.
  if (!input.empty()) img_name = path_array.is_text() ? fmt::format("{}, {}", input, img_name) : std::string(input);
  // The shape errors show an array's shape as it came, not the one the rank fix made of it;
  // a picture's as the steps made it.
  const Shape given = data.shape();
  const auto shown = [&] { return shape_str(from_pic ? data.shape() : given); };
  const auto wrong_shape = [&] {
    if (input.empty()) fail(logged, "The input shape {} is wrong, expect {}!", shown(), r);
    fail(logged, "The input({}) shape {} is wrong, expect {}!", img_name, shown(), r);
  };

  // What the layout step takes of NHWC data for a 4-D input: the shape it needs, and an RGB
  // picture's for a grey input.
  const bool nhwc_data = r.size() == 4 && layout == "nhwc";
  // The channel and both sizes are set for every 4-D shape, so they can be read here once
  // nhwc_data holds.
  const Shape need_nhwc = nhwc_data ? Shape{batch, height_width[0], height_width[1], *channel} : Shape{};
  // Holds only for a single sample whose height and width already match, with 3 channels where 1
  // is wanted. Indexes four axes, so the shape must be 4-D.
  const auto rgb_for_grey = [&](const Shape& s) {
    return s[3] == 3 && channel == 1 && s[0] == 1 && batch == 1 && s[1] == height_width[0] && s[2] == height_width[1];
  };

  // Rank.
  const int64_t n_expand = static_cast<int64_t>(r.size()) - data.ndim();
  // Extra dimensions are refused, even when their size is 1.
  if (n_expand < 0) wrong_shape();
  if (n_expand > 0) {
    const Shape old_shape = data.shape();
    // The missing axes are added in front with size 1: (224, 224, 3) for a 4-D input becomes (1,
    // 224, 224, 3).
    Shape shape(static_cast<size_t>(n_expand), 1);
    shape.insert(shape.end(), old_shape.begin(), old_shape.end());
    data = data.reshape(shape);
    // The shape the layout step meets once the batch step has repeated a batch of 1.
    const Shape met = batched_shape(shape, r_expand_batch);
    // A .npy file may leave them out (the dataset check says so once for its list); an array
    // the layout step then refuses gets that refusal alone, which says what the axes made.
    if (!from_pic && !path_array.is_text() && !(nhwc_data && met != need_nhwc && !rgb_for_grey(met)))
      VEXALog::w(fmt::format("The dims of input(ndarray) shape {} is wrong, expect dims is {}! Try expand dims to {}!",
                             shape_str(old_shape), r.size(), shape_str(data.shape())));
  }
  // Kept from before the batch step so that the refusal below can show what the added axes alone
  // made of the array.
  const Shape ranked = data.shape();

  // Batch.
  if (r_expand_batch > 1 && data.ndim() > 0 && data.dim(0) == 1) {
    VEXALog::w(fmt::format("The input shape {} is conflict with 'vexa_batch_size = {}'! Try expand to {}!",
                           data.shape(), r_expand_batch, r));
    // Must follow the rank step: before it, the first axis of a (1, h, w) grey array would be its
    // channel and be repeated as a batch.
    data = repeat_first_axis(data, r_expand_batch);
  }

  // Layout.
  if (r.size() == 4) {
    if (layout == "nhwc") {
      const Shape& need_shape = need_nhwc;
      if (data.shape() != need_shape) {
        const Shape& s = data.shape();
        const std::string wrong = fmt::format("The input({}) shape {} is wrong, expect 'nhwc' like {}!", img_name,
                                              shape_str(s), shape_str(need_shape));
        if (rgb_for_grey(s)) {
          VEXALog::w(wrong);
          VEXALog::w(
              fmt::format("But the input({}) {} may be an RGB image, auto convert to GRAY {}!\n"
                          "                 !!! If it is not an RGB image, please convert it manually! !!!",
                          img_name, shape_str(s), shape_str(need_shape)));
          // The batch axis of 1 goes, as view_hwc reads height first. The array is held in a
          // variable because the Mat only views its memory.
          const Array rgb = data.reshape({s[1], s[2], 3});
          cv::Mat grey;
          with_opencv([&] { cv::cvtColor(view_hwc(rgb), grey, cv::COLOR_RGB2GRAY); });
          data = from_mat(grey, data.dtype(), true).reshape({1, s[1], s[2], 1});
        } else {
          // An array of exactly the model's NCHW shape, or one that its leading axes of 1 make
          // that shape, was most likely given in that layout.
          const bool nchw = path_array.is_array() && s == Shape{batch, *channel, height_width[0], height_width[1]};
          const std::string as =
              n_expand > 0 ? fmt::format("With leading axes of 1 added, {}, it", shape_str(ranked)) : "It";
          fail(logged, "The input({}) shape {} is wrong, expect 'nhwc' like {}!{}", img_name, shown(),
               shape_str(need_shape),
               nchw
                   ? fmt::format(" {} is the model's NCHW shape: an array in that layout takes data_format='nchw'.", as)
                   : "");
        }
      }
      // The shape was checked in nhwc order above, so moving axis 3 to index 1 turns (1, 224, 224,
      // 3) into (1, 3, 224, 224).
      if (r_layout == "nchw") data = transpose(data, {0, 3, 1, 2});
    } else if (layout == "nchw") {
      const Shape need_shape{batch, *channel, height_width[0], height_width[1]};
      if (data.shape() != need_shape)
        fail(logged, "The input({}) shape {} is wrong, expect 'nchw' like {}!", img_name, shown(),
             shape_str(need_shape));
      if (r_layout == "nhwc") data = transpose(data, {0, 2, 3, 1});
    }
  }

  // The only full shape check for inputs that are not 4-D, or whose layout is neither nhwc nor
  // nchw; for the rest it confirms the steps above.
  if (data.shape() != r) wrong_shape();
  return data;
}

namespace {

// o[i] = float((double(x[i]) - m) / s) over a run, four doubles at a time: the same
// operations, so the same bits as element by element.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using f64x4 = double __attribute__((vector_size(32)));
using f32x4 = float __attribute__((vector_size(16)));
using u8x4 = uint8_t __attribute__((vector_size(4)));
// Every type but float maps to four bytes, so normalise_run is only right for float and uint8_t.
template <class T>
using Lanes4 = std::conditional_t<std::is_same_v<T, float>, f32x4, u8x4>;

template <class T>
VEXA_AVX2_CLONES void normalise_run(const T* x, float* o, int64_t n, double m, double s) {
  using in4 = Lanes4<T>;
  // Adding a scalar to a zero vector spreads it over all four lanes.
  const f64x4 m4 = f64x4{} + m, s4 = f64x4{} + s;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    in4 v;
    // Copied with memcpy because a run may start at any element, without the alignment a vector
    // load through a pointer would need.
    std::memcpy(&v, x + i, sizeof v);
    const f32x4 r = __builtin_convertvector((__builtin_convertvector(v, f64x4) - m4) / s4, f32x4);
    std::memcpy(o + i, &r, sizeof r);
  }
  // The last one to three elements, or the whole of a shorter run, by the same formula.
  for (; i < n; ++i) o[i] = static_cast<float>((static_cast<double>(x[i]) - m) / s);
}
#pragma GCC diagnostic pop

}  // namespace

// A null record means that no quantisation normalises the input.
bool normalised_in_quantisation(const QuantRecord* par) {
  return par && (text_is(*par, qkey::qmode, qval::fuse_mean_std) || text_is(*par, qkey::qmode, qval::use_mean_std));
}

QuantRecord without_input_normalisation(const QuantRecord& par) {
  QuantRecord out = par;
  if (!normalised_in_quantisation(&par)) return out;
  // Walks the keys of `par` while erasing from the copy, so the iteration is not disturbed. The
  // prefix test also removes longer keys that begin with the mode's key.
  for (const std::string& key : par.keys())
    if (key.starts_with(qkey::qmode)) erase_key(out, key);
  return out;
}

// Computes (x - mean[c]) / std[c] for 4-D data, with the channel axis given by s_layout. Data of
// another rank is only converted to `dtype`, its mean and std unused.
Array preprocess_input(const Array& s_input, std::string_view s_layout, const std::vector<double>& mean,
                       const std::vector<double>& std, std::string_view dtype, const QuantRecord* par) {
  // An input normalised inside its quantisation is handed on raw.
  if (normalised_in_quantisation(par)) return s_input;
  const DType out_type = dtype_from_name(dtype);
  const Shape& shape = s_input.shape();
  if (shape.size() != 4) return s_input.astype(out_type);

  const auto n_mean = static_cast<int64_t>(mean.size());
  int64_t channels = 0;
  int64_t inner = 1;  // elements between two channel steps
  bool std_per_channel = true;
  if (s_layout == "nhwc") {
    if (shape[3] != n_mean)
      fail(logged, "Input tensor channel number must be equal to mean value, but {} vs {}.", shape[3], n_mean);
    if (std.size() != mean.size() && std.size() != 1)
      fail("operands could not be broadcast together: {} standard deviations for {} channels", std.size(), n_mean);
    // In nhwc a single standard deviation serves all channels; nchw insists on one per channel.
    std_per_channel = std.size() == mean.size();
    channels = shape[3];
  } else if (s_layout == "nchw") {
    if (shape[1] != n_mean)
      fail(logged, "The s_Input tensor channel number must be equal to mean value, but {} vs {}.", shape[1], n_mean);
    if (std.size() != mean.size())
      fail("cannot reshape {} standard deviations into shape ({}, 1, 1)", std.size(), n_mean);
    channels = shape[1];
    // In nchw a channel's values lie together, height times width of them, before the next channel
    // starts; in nhwc the channel changes with each element and `inner` stays 1.
    inner = shape[2] * shape[3];
  } else {
    fail(logged, "Unsupport layout of {}", s_layout);
  }

  // float32 results of float32 or uint8 values: computed in double and rounded once, as the
  // float64 pass below and its conversion do, with no array between.
  if (out_type == DType::float32 && (s_input.dtype() == DType::float32 || s_input.dtype() == DType::uint8)) {
    // Left uninitialised because the runs below cover every index from 0 to total and write each
    // one.
    Array out = Array::uninitialized(DType::float32, shape);
    float* o = out.mutable_data<float>();
    const int64_t total = s_input.size();
    auto run = [&]<class T>(const T* x) {
      // By runs of one channel: the channel is found once per run, not per element.
      parallel_for(total, 16384, [&](int64_t lo, int64_t hi) {
        // A chunk may start in the middle of a channel. For nchw shape (2, 3, 4, 5), `inner` is
        // 20, so lo = 70 gives 70 / 20 = 3 and 3 % 3 = 0: channel 0 of the second sample.
        auto c = static_cast<size_t>((lo / inner) % channels);
        for (int64_t i = lo; i < hi;) {
          // Ends the run at the channel's last element or at the chunk's end: from i = 70 with
          // `inner` 20 that is 80 at most.
          const int64_t end = std::min(hi, (i / inner + 1) * inner);
          normalise_run(x + i, o + i, end - i, mean[c], std[std_per_channel ? c : 0]);
          i = end;
          // After the last channel, the next run is channel 0 of the next sample, or of the next
          // pixel in nhwc.
          if (++c == static_cast<size_t>(channels)) c = 0;
        }
      });
    };
    if (s_input.dtype() == DType::float32)
      run(s_input.data<float>());
    else
      run(s_input.data<uint8_t>());
    return out;
  }
  // Other types are computed in double as a whole and converted once at the end.
  Array out(DType::float64, shape);
  std::span<double> o = out.mutable_values<double>();
  const std::vector<double> x = s_input.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i) {
    const auto c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels);
    o[i] = (x[i] - mean[c]) / std[std_per_channel ? c : 0];
  }
  return out.astype(out_type);
}

// Fits a sample to a shape axis by axis: a longer axis keeps its first elements, a shorter one
// repeats from its start.
Array shape_set_sample(const Array& sample, const Shape& shape) {
  if (sample.ndim() != static_cast<int64_t>(shape.size()))
    fail("A calibration sample of shape {} has another rank than its shape set's {}", sample.shape(), shape);
  Array out = sample;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const int64_t n = out.dim(static_cast<int64_t>(axis));
    if (n == shape[axis]) continue;
    // An empty axis has nothing to repeat, and n = 0 would make the k % n below divide by zero.
    if (n <= 0) fail("A calibration sample of shape {} has no element to take along axis {}", sample.shape(), axis);
    std::vector<int64_t> indices(static_cast<size_t>(shape[axis]));
    // From 2 elements to 5 the indices are 0, 1, 0, 1, 0; from 5 to 3 they are 0, 1, 2.
    for (int64_t k = 0; k < shape[axis]; ++k) indices[static_cast<size_t>(k)] = k % n;
    out = take(out, indices, static_cast<int64_t>(axis));
  }
  return out;
}

}  // namespace vexa
