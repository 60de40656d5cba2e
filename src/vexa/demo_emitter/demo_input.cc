// The demo input files as arrays for the golden run.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/array_math.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/host_utils/image_file.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The index i serves only the error texts. An empty list passes and gives a shape of no
// dimensions, so callers that need a rank check it themselves, as image_size does.
Shape record_shape(const Map* record, size_t i) {
  const auto it = record->find("shape");
  if (it == record->end() || !it->second.is_list()) fail("The record of input {} has no shape!", i);
  Shape out;
  for (const Value& d : it->second.as_list()) {
    if (!d.is_int()) fail("The shape {} of input {} holds a dimension that is no integer!", repr(it->second), i);
    out.push_back(d.as_int());
  }
  return out;
}

// Two shapes come out as "[first, second]" and an empty list as "[]"; it is used only in the
// mismatch messages below.
std::string shapes_text(const std::vector<Shape>& shapes) {
  std::string out = "[";
  for (size_t k = 0; k < shapes.size(); ++k) out += (k ? ", " : "") + fmt::format("{}", shapes[k]);
  return out + "]";
}

// Height and width of an image input's expected shape.
std::pair<int64_t, int64_t> image_size(const Shape& s, const std::string& path) {
  // The shape is in NCHW order, so [1, 3, 224, 320] gives height 224 and width 320.
  if (s.size() < 4)
    fail(logged, "input {} is an image, but the model input's shape {} has no height and width!", path, s);
  return {s[2], s[3]};
}

// The image at `path` as get_input_img reads it for the input of record `rec` (its colour
// order, grey for one channel), as [1, H, W, C] uint8: resized to the input's height and
// width (`wanted`), or, with shape sets, checked against those of input i in every set.
Array read_image(const std::string& path, const Map& rec, const Shape* wanted,
                 const std::vector<Shape>& tensor_dyn_shape) {
  // This first read shows that the file decodes and gives its size; the pixels returned come from
  // read_picture, which gets the path again.
  const cv::Mat img = read_image_file(path, cv::IMREAD_COLOR);
  if (img.empty()) fail(logged, "load input file {} failed", path);
  std::pair<int64_t, int64_t> hw{img.rows, img.cols};
  if (wanted) {
    hw = image_size(*wanted, path);
    // The dimensions are 64-bit while OpenCV sizes are int, so a value outside 1 to INT32_MAX is
    // refused before any resize.
    if (hw.first <= 0 || hw.second <= 0 || hw.first > INT32_MAX || hw.second > INT32_MAX)
      fail(logged, "input {} can not be resized to the height {} and width {}!", path, hw.first, hw.second);
  } else {
    // With shape sets nothing is resized: hw stays the picture's own size and one set with that
    // height and width is enough. An empty list leaves fits false and ends in the failure below.
    bool fits = false;
    for (const Shape& s : tensor_dyn_shape) fits = fits || image_size(s, path) == hw;
    if (!fits)
      fail(logged, "input {} shape mismatch: {}, expect: {}", path, shape_str({img.rows, img.cols, 3}),
           shapes_text(tensor_dyn_shape));
  }
  const auto rgb2bgr = rec.find("rgb2bgr");
  // front() is evaluated only when wanted is null, and then the check above has already refused an
  // empty list.
  const Array hwc =
      read_picture(path, {hw.first, hw.second}, picture_channels(rec).value_or(3),
                   wanted ? *wanted : tensor_dyn_shape.front(), rgb2bgr != rec.end() && rgb2bgr->second.truthy());
  return hwc.reshape({1, hwc.dim(0), hwc.dim(1), hwc.dim(2)});
}

}  // namespace

std::vector<Array> _load_input_as_array(const std::vector<std::string>& input_files,
                                        const std::vector<const Map*>& inputs_meta,
                                        const std::vector<std::vector<Shape>>& dynamic_input, int64_t batch) {
  // The shape of each record is read before any file, so a malformed record fails the call even
  // when the shape sets decide the checks.
  std::vector<Shape> shape_wanted;
  for (size_t i = 0; i < inputs_meta.size(); ++i) shape_wanted.push_back(record_shape(inputs_meta[i], i));
  // A single set counts as none: the shapes of the records are then used instead.
  const bool multi = dynamic_input.size() >= 2;

  std::vector<Array> array_list;
  for (size_t i = 0; i < input_files.size(); ++i) {
    const std::string& path = input_files[i];
    // With shape sets this bound is not needed yet, as the sets are indexed instead; the image
    // branch does its own check before it uses a record.
    if (!multi && i >= shape_wanted.size()) fail(logged, "input {} has no model input at position {}!", path, i);
    // The shapes of input i in every set.
    std::vector<Shape> tensor_dyn_shape;
    if (multi)
      for (size_t k = 0; k < dynamic_input.size(); ++k) {
        if (i >= dynamic_input[k].size())
          fail(logged, "input {} has no entry at position {} in dynamic_input[{}]!", path, i, k);
        tensor_dyn_shape.push_back(dynamic_input[k][i]);
      }

    if (path.ends_with("npy")) {
      Array data = load_npy(path);
      // A model built for a batch takes the whole batch, or one sample that inference repeats.
      const auto takes = [&](const Shape& s) { return data.shape() == s || data.shape() == batched_shape(s, batch); };
      // The comparison uses the array's shape as loaded, so it must come before the transpose
      // below changes the order of the dimensions.
      const bool fits =
          multi ? std::any_of(tensor_dyn_shape.begin(), tensor_dyn_shape.end(), takes) : takes(shape_wanted[i]);
      if (!fits)
        fail(logged, "input {} shape mismatch: {}, expect: {}{}", path, shape_str(data.shape()),
             multi ? shapes_text(tensor_dyn_shape) : fmt::format("{}", shape_wanted[i]),
             batch > 1 ? fmt::format(" (the model is built for a batch of {}: the whole batch or one sample, which "
                                     "is repeated)",
                                     batch)
                       : "");
      if (data.dtype() == DType::float64) data = data.astype(DType::float32);
      // Axes 0, 2, 3, 1 turn NCHW into NHWC: [1, 3, 224, 320] becomes [1, 224, 320, 3], the layout
      // read_image also returns. Arrays of another rank keep their order.
      if (data.ndim() == 4) data = transpose(data, {0, 2, 3, 1});
      array_list.push_back(std::move(data));
      continue;
    }

    try {
      // An array file needs no record, but a picture takes its channels and colour order from one,
      // so the position is checked here for the case with shape sets too.
      if (i >= inputs_meta.size()) fail(logged, "input {} has no model input at position {}!", path, i);
      array_list.push_back(read_image(path, *inputs_meta[i], multi ? nullptr : &shape_wanted[i], tensor_dyn_shape));
    } catch (const cv::Exception& e) {
      fail("OpenCV: {}", e.what());
    }
  }
  // The result holds one array per input file, in the order of the files.
  return array_list;
}

}  // namespace vexa
