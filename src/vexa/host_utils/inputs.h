// Model inputs from picture files, .npy array files or arrays in memory: resize, colour
// order, rank, batch and layout; then normalisation by mean and standard deviation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/array.h"
#include "support/value.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

// A model input as the dataset's files feed it: its name and, for an input that pictures
// feed, the channels it takes (none when no picture fits it); the shape the calibration
// feeds it with its layout ("nchw" or "nhwc"; no shape: not checked), and what that shape
// is when the user may not know it (" (the largest set of dynamic_input)").
struct DatasetInput {
  std::string name;
  std::optional<int64_t> channels;
  std::optional<Shape> shape;
  std::string layout = "nchw";
  std::string shape_note;
  bool any_batch = false;  // the first dimension is not checked (a batch the build expands)
};

// The files of every sample of the dataset list `dataset`, checked before any calibration
// work: the list holds samples, each line one file per input of `inputs` (when given), and
// every file exists, is an image (.jpg, .jpeg, .png, .bmp) that decodes, of a size its header
// declares within what the input can use (picture_pixel_bound) and OpenCV's bounds, or a .npy
// file that reads, of finite values when they are floats, and fits its input's shape as the
// calibration reads it (a picture: an input of batch 1 and 4 dimensions with 3 channels or 1;
// an array: the shape in NCHW order, missing leading dimensions taken as 1); the first fault
// throws ValueError naming the list, its line, the file, the input and the shapes or the
// size. Grey and four-channel images for a 3-channel
// input are taken (the grey value copied to the three channels, the fourth channel
// dropped), and colour images for a one-channel input (taken as grey): one warning for each
// kind says how many, with the first of them. Returns the samples (get_input_paths).
std::vector<DatasetSample> check_dataset_files(const std::string& dataset, const std::vector<DatasetInput>& inputs);

// The array fed to one model input of shape `r_shape` in layout `r_layout` ("nchw" or
// "nhwc"). `path_array` is a path (text) of a picture (.jpg .jpeg .bmp .png: read as RGB,
// resized bilinearly to the required height and width, turned to BGR with `r_rgb2bgr`,
// to grey for one channel; one whose header declares more pixels than the required height
// and width can use, or than OpenCV decodes, is refused before it is decoded) or of a .npy
// file (taken as channel-second), or an array in
// layout `s_layout`. Missing leading axes are added; with `r_expand_batch` above 1 a
// single sample is repeated to that batch. The element type is never changed; an array
// that needs no change comes back as the caller's array. Errors abort through the error
// call with the system's messages; warnings are logged and counted. `input` names the model
// input the data is for ("'x', index 1"; input_label): the shape errors then name it, and
// every shape error gives the shape as it came, not the one the rank fix made of it.
Array get_input_img(const Value& path_array, std::string_view s_layout, const Shape& r_shape, std::string_view r_layout,
                    bool r_rgb2bgr, int64_t r_expand_batch = 1, std::string_view input = {});
// The shape a sample of `shape` takes once get_input_img's batch step has repeated it to
// `batch`: a first dimension of 1 becomes `batch` (below 2: as it is).
Shape batched_shape(Shape shape, int64_t batch);
// The picture at `path` as get_input_img reads it for an input of `channel` channels (3, or 1:
// grey): RGB, turned to BGR with `r_rgb2bgr`, resized bilinearly to `height_width`, then grey
// for one channel; [H, W, C] uint8. `r` is the input's shape, for the messages.
Array read_picture(const std::string& path, const std::vector<int64_t>& height_width, std::optional<int64_t> channel,
                   const Shape& r, bool r_rgb2bgr);
// Whether `path` names a picture of colours (three or four channels), which an input of one
// channel takes as grey; false for any other file and for one that does not read.
bool colour_picture(const std::string& path);
// The warning that the colour picture `path` feeds the one-channel input `input` as grey.
std::string grey_picture_note(const std::string& path, std::string_view input);
// How get_input_img's messages name model input `name` at position `index` of the inputs.
std::string input_label(std::string_view name, int64_t index);

// An array fed to a model input of the integer or bool type `type` (any other type: the
// array itself, its values read as values where the input is read): itself when of that
// type, converted when the type holds each of its values exactly, else refused (ValueError)
// naming the input by `input` (input_label), the first value it does not hold and where it
// is. The one rule of the simulator and the board.
Array fed_in_input_type(const Array& a, DType type, std::string_view input);
// A float64 array fed to a float input, in float32: a finite value beyond float32's range is
// taken as float32's largest value of its sign, not as an infinity, with a warning naming the
// input, how many values and the largest.
Array fed_float64_as_float32(const Array& a, std::string_view input);

// Whether the input's quantisation record `par` normalises the input itself (qmode
// "fuse_mean_std" or "use_mean_std"): preprocess_input then hands the input on raw.
bool normalised_in_quantisation(const QuantRecord* par);
// The record as it quantises values already normalised (an input passed through): a
// normalising record without its qmode keys, any other record as it is.
QuantRecord without_input_normalisation(const QuantRecord& par);

// (s_input - mean) / std per channel for a 4-D input ("nhwc": last axis, where a single
// std applies to every channel; "nchw": axis 1), computed in double precision, then
// converted to `dtype`; other ranks are only converted. `s_input` itself when `par` (the
// input's quantisation record) has qmode "fuse_mean_std" or "use_mean_std".
Array preprocess_input(const Array& s_input, std::string_view s_layout, const std::vector<double>& mean,
                       const std::vector<double>& std, std::string_view dtype, const QuantRecord* par = nullptr);

// A sample of another shape set made of one of set 0's (the calibration's and the proposal's
// samples of a dynamic model): along each axis the set takes the leading elements of the
// sample, repeated from the start where the set's extent is larger. Another rank, or an axis
// without elements, throws ValueError.
Array shape_set_sample(const Array& sample, const Shape& shape);

}  // namespace vexa
