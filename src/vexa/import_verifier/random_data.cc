/*
 * Produces the arrays that stand in for real model inputs, as a pair of what the graph is fed and
 * what the data were before preparation. create_random_data takes the first source that applies:
 * fixed values, then check data given as an array or a file, then a generator. The element type
 * then selects the path: integers and bools are passed on without mean and std, while float32 data
 * are either used directly or normalised per channel, with a picture as a possible source. The
 * size of the declared shape is tested before check data are loaded or numbers drawn.
 */
#include "vexa/import_verifier/random_data.h"
#include "support/text.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "evaluator/kernel_util.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/host_package/host_package.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The whole list is named in the error, not just the element that is no number.
std::vector<double> numbers(const Value& v, std::string_view what) {
  std::vector<double> out;
  for (const Value& x : v.as_list()) {
    if (!x.is_number()) fail(logged, "The {} {:s} must hold numbers!", what, v);
    out.push_back(x.as_number());
  }
  return out;
}

// A bool dimension counts as 1 or 0.
Shape shape_of(const Value& v) {
  Shape s;
  for (const Value& d : v.as_list()) s.push_back(d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
  return s;
}

// The generator is called once per element in storage order, so the same seed and shape give the
// same array.
template <class Gen>
Array generated(const Shape& shape, Gen&& gen) {
  Array a(DType::float64, shape);
  for (double& x : a.mutable_values<double>()) x = gen();
  return a;
}

// n copies of a batch-1 array along the first axis.
Array repeat_batch(const Array& a, int64_t n) {
  // The first axis is outermost, so whole copies laid end to end form the larger batch. A float32
  // array of shape {1, 2} takes 8 bytes, and with n = 3 its copies start at bytes 0, 8 and 16.
  if (n <= 1) return a;
  Shape shape = a.shape();
  shape[0] = n;
  Array out(a.dtype(), shape);
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * a.nbytes(), a.raw(), a.nbytes());
  return out;
}

// (data - mean) / std along the channel axis ("nhwc": the last; otherwise axis 1, or the
// whole array for one dimension or none), as float32.
Array normalise(const Array& data, const std::vector<double>& mean, const std::vector<double>& std,
                const std::string& layout) {
  const std::vector<double> x = data.to_vector<double>();
  // An axis of -1 means there is no channel axis: channels and inner both stay 1 and every element
  // uses entry 0.
  int64_t axis = -1;
  if (layout == "nhwc")
    axis = data.ndim() - 1;
  else if (data.ndim() > 1)
    axis = 1;
  const int64_t channels = axis >= 0 ? data.dim(axis) : 1;
  // The number of elements between one channel and the next, which is the product of the
  // dimensions after the channel axis. For {1, 3, 2, 2} in nchw it is 4, so element 5 belongs to
  // channel 5 / 4 % 3 = 1; for {1, 2, 2, 3} in nhwc it is 1, and element 5 belongs to channel 5 %
  // 3 = 2.
  int64_t inner = 1;
  for (int64_t i = axis + 1; axis >= 0 && i < data.ndim(); ++i) inner *= data.dim(i);
  // A single value serves all channels. An empty list matches neither size and is refused here,
  // before it could be indexed.
  for (const auto* v : {&mean, &std})
    if (static_cast<int64_t>(v->size()) != channels && v->size() != 1)
      fail(logged, "The mean/std {} do not match the {} channels of the input shape {}!", *v, channels, data.shape());
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels);
    const double m = mean.size() == 1 ? mean[0] : mean[c];
    const double s = std.size() == 1 ? std[0] : std[c];
    out[i] = static_cast<float>((x[i] - m) / s);
  }
  return Array::from_vector(out, data.shape());
}

// Data beyond what one tensor of the evaluator holds are refused before any is made (their
// generation holds them as float64 first).
void check_data_size(std::string_view name, const std::string& dtype, const Shape& shape) {
  uint64_t bytes = dtype == "int64"                                         ? 8
                   : dtype == "float32" || dtype == "int32"                 ? 4
                   : dtype == "uint8" || dtype == "int8" || dtype == "bool" ? 1
                                                                            : 0;
  if (bytes == 0) return;  // refused below as a type these data are not made of
  // Once the product has overflowed, the flag stays set and the multiplication stops, because the
  // wrapped byte count no longer means anything. A float32 shape {1, 3, 224, 224} comes to 602112
  // bytes.
  bool beyond = false;
  for (const int64_t d : shape) {
    // This also returns after an overflow: one zero dimension makes the whole array empty, however
    // large the others are.
    if (d <= 0) return;  // empty, or no shape (refused where the data are made)
    beyond = beyond || __builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes);
  }
  if (beyond || bytes > static_cast<uint64_t>(session::kMaxOutputBytes))
    fail(logged, "The model input {}of shape {} would take {} bytes of {} data, more than the {} bytes of one tensor!",
         name.empty() ? std::string() : fmt::format("'{}' ", name), shape_str(shape),
         beyond ? std::string("more than 2^64") : std::to_string(bytes), dtype, session::kMaxOutputBytes);
}

}  // namespace

std::pair<Array, Array> create_random_data(const Map& attr, const Shape& shape_new, int64_t it, std::string_view name) {
  // Fixed values bypass everything below: they are not cast, normalised or checked against the
  // shape, and shape_new and check_data are ignored. The entry number must lie within the list.
  if (auto v = attr.find("values"); v != attr.end()) {
    const List& values = v->second.as_list();
    if (it < 0 || static_cast<size_t>(it) >= values.size())
      fail(logged, "The values of the input have no entry for shape set {}!", it);
    const Array& a = values[static_cast<size_t>(it)].as_array();
    return {a, a};
  }
  // An empty shape_new means "not given", so a scalar shape can only come from the record itself.
  const Shape shape = shape_new.empty() ? shape_of(attr.at("shape")) : shape_new;
  const std::string layout = attr.at("layout").as_text();
  const std::vector<double> mean = numbers(attr.at("mean"), "mean");
  const std::vector<double> std = numbers(attr.at("std"), "std");
  const List& range = attr.at("range").as_list();
  const std::string dtype = attr.at("dtype").as_text();
  check_data_size(name, dtype, shape);

  std::optional<Array> data;
  std::optional<std::string> image;
  // A file is chosen by its lower-cased extension, so "Cat.JPG" counts as a picture. An array file
  // is loaded at once, but a picture is only remembered, because reading it depends on the shape
  // and layout. An array keeps the shape it has; the declared shape governs generated data and
  // pictures.
  if (auto cd = attr.find("check_data"); cd != attr.end()) {
    const Value& v = cd->second;
    if (v.is_text()) {
      const std::string path(strip_space(v.as_text()));
      std::string ext = path_splitext(path_basename(path)).second;
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png")
        image = path;
      else if (ext == ".npy")
        data = load_npy(path);
      else
        fail(logged, "Not support file_ext = {} in file '{}'", ext, path);
    } else if (v.is_array()) {
      data = v.as_array();
    } else {
      fail(logged, "Not support check_data type!");
    }
  }
  // The integer and bool paths look only at data, so without this stop a picture would be silently
  // replaced by generated numbers.
  if (image && dtype != "float32")
    fail(logged, "The check_data '{}' of a {} input must be an array file!", *image, dtype);

  // The generator is local and its seed fixed, so each call starts the same sequence. A rerun
  // gives the same data, and two inputs with equal shape, type and range get equal data.
  std::mt19937_64 rng(0);
  // The upper bound is exclusive: ints(0, 256) draws 0 to 255. Equal bounds are refused, as the
  // distribution requires its lower bound not to exceed its upper one.
  const auto ints = [&](int64_t low, int64_t high) {
    if (high <= low) fail(logged, "The range [{}, {}) of the check data is empty!", low, high);
    std::uniform_int_distribution<int64_t> d(low, high - 1);
    return generated(shape, [&] { return static_cast<double>(d(rng)); });
  };
  // The bounds matter only when no check data were given. Feed and raw value are the same here,
  // since integer inputs have no normalisation.
  const auto converted = [&](DType t, int64_t low, int64_t high) -> std::pair<Array, Array> {
    const Array a = data ? *data : ints(low, high);
    return {a.astype(t), a.astype(t)};
  };
  if (dtype == "int32" || dtype == "int64") {
    // The range must be present even when check data make it unnecessary. A range [0, 10] draws 0
    // to 9; one with a single number has equal bounds and is refused when numbers are drawn.
    if (range.empty()) fail(logged, "The range of the input is empty!");
    return converted(dtype == "int32" ? DType::int32 : DType::int64, range.front().as_int(), range.back().as_int());
  }
  if (dtype == "uint8") return converted(DType::uint8, 0, 256);
  if (dtype == "int8") return converted(DType::int8, -128, 127);
  if (dtype == "bool") {
    if (data) return {*data, *data};
    std::bernoulli_distribution d(0.7);
    Array mask(DType::bool_, shape);
    for (bool& b : mask.mutable_values<bool>()) b = d(rng);
    return {mask, mask};
  }
  if (dtype != "float32")
    fail(logged,
         "Not support input data type '{}'! The model input '{}' is {}: the inputs taken are float32 (float16 and "
         "float64 load as float32), int64, int32, uint8, int8 and bool; export it in one of them (a Cast after it "
         "keeps the model's computation).",
         dtype, name, dtype);

  // all_of is true for an empty list, hence the separate tests for emptiness. A mean of {0, 0, 0}
  // with a std of {1, 1, 1} counts as no normalisation.
  const bool trivial = !mean.empty() && !std.empty() &&
                       std::all_of(mean.begin(), mean.end(), [](double m) { return m == 0; }) &&
                       std::all_of(std.begin(), std.end(), [](double s) { return s == 1; });
  if (trivial) {
    if (image) fail(logged, "The check_data '{}' of an input without mean/std must be an array file!", *image);
    if (!data) {
      // Such an input does not hold pixel values, so it gets numbers in [-1, 1): a draw of 0.25
      // becomes -0.5. The raw value is float32 too, as a cast to uint8 would lose the fractions.
      std::uniform_real_distribution<double> u(0.0, 1.0);
      data = generated(shape, [&] { return 2 * u(rng) - 1; });
    }
    return {data->astype(DType::float32), data->astype(DType::float32)};
  }
  bool is_random = false;
  if (!data && !image) {
    data = ints(0, 256);
    is_random = true;
  }
  // Pictures are read in RGB order and resized to the input's height and width; a
  // three-channel image input takes the sample picture in place of random data.
  const int64_t channels = shape.size() == 4 ? shape[layout == "nhwc" ? 3 : 1] : 0;
  std::optional<std::string> picture = image;
  if (is_random && channels == 3) picture = get_res_path() + "/road_300x300.jpg";
  if (picture) {
    if (shape.size() != 4) fail(logged, "The check_data '{}' needs an input of 4 dims, got {}!", *picture, shape);
    Shape one = shape;
    one[0] = 1;
    // The picture is read once as a batch of one and then copied: an input of {4, 3, 224, 224}
    // asks for {1, 3, 224, 224} and repeats it four times.
    data = repeat_batch(get_input_img(Value(*picture), "nhwc", one, layout, false), shape[0]);
  }
  // The raw value is taken from the data before normalisation. With mean and std both 127.5, a
  // pixel of 255 is fed as 1.0 and kept as 255.
  return {normalise(*data, mean, std, layout), data->astype(DType::uint8)};
}

}  // namespace vexa
