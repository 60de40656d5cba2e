/*
 * Drives get_input_img and preprocess_input, which turn a picture file, an npy file or an array
 * into model input and then normalise it. Calls to get_input_img give the data's layout, the
 * wanted shape, the layout of the result, a colour order flag and, where needed, a batch size and
 * an input label. Results are checked by shape, element type and chosen values, and through
 * LogRecorder by their warnings, because some conversions succeed but must be reported. Refusals
 * are mostly compared as whole messages, so a change of wording in the library has to be repeated
 * here.
 */
#include "vexa/host_utils/inputs.h"

#include <fstream>
#include <optional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "picture_fixture.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/image_file.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {
namespace {

using test::error_of;
using test::LogRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kWarnDims = "get_input_img: The dims of input(ndarray) shape ";

// Pictures written by OpenCV: the left half red, the right half blue (RGB 200/100/50 and
// 40/80/160), 64 wide and 48 high.
class PictureInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenCV's Mat takes rows before columns, whereas Rect takes x, y, width and height, so 48
    // comes first here and last in the rectangles below.
    cv::Mat img(48, 64, CV_8UC3);
    img(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar(50, 100, 200));  // BGR
    img(cv::Rect(32, 0, 32, 48)).setTo(cv::Scalar(160, 80, 40));
    png = dir.file("photo.png");
    jpg = dir.file("photo.JPG");
    ASSERT_TRUE(cv::imwrite(png, img));
    ASSERT_TRUE(cv::imwrite(jpg, img));
  }
  // Channel values of pixel (y, x) of an nchw result.
  static std::vector<int> pixel(const Array& a, int64_t y, int64_t x) {
    std::vector<int> out;
    const int64_t c = a.dim(1), h = a.dim(2), w = a.dim(3);
    // Reads the first picture of the batch only. For a 3 x 16 x 16 result, pixel (3, 2) of channel
    // 1 is at flat index (1 * 16 + 3) * 16 + 2 = 306.
    for (int64_t k = 0; k < c; ++k) out.push_back(a.at<int>((k * h + y) * w + x));
    return out;
  }
  TempDir dir;
  std::string png, jpg;
};

TEST_F(PictureInputs, ColourOrderResizeAndLayout) {
  // This recorder lives through the whole test, so the check at the end demands that none of the
  // conversions above it warned.
  LogRecorder log;
  const Array rgb = get_input_img(png, "nchw", {1, 3, 16, 16}, "nchw", false);
  EXPECT_EQ(rgb.shape(), (Shape{1, 3, 16, 16}));
  EXPECT_EQ(rgb.dtype(), DType::uint8);
  // Both sampled columns, 2 and 13 of 16, lie well away from the colour border at 8, where
  // resizing may mix the halves. That is why exact values can be expected.
  EXPECT_THAT(pixel(rgb, 3, 2), ElementsAre(200, 100, 50));
  EXPECT_THAT(pixel(rgb, 12, 13), ElementsAre(40, 80, 160));
  // The last argument set to true asks for BGR, which swaps the first and third channel of the
  // same pixel.
  const Array bgr = get_input_img(png, "nchw", {1, 3, 16, 16}, "nchw", true);
  EXPECT_THAT(pixel(bgr, 3, 2), ElementsAre(50, 100, 200));

  const Array nhwc = get_input_img(png, "nchw", {1, 16, 16, 3}, "nhwc", false);
  EXPECT_EQ(nhwc.shape(), (Shape{1, 16, 16, 3}));
  // Moving the channel axis back must reproduce the nchw result exactly, so the two layouts differ
  // in the order of elements only.
  EXPECT_TRUE(transpose(nhwc, {0, 3, 1, 2}).equals(rgb));
  // Width and height are not exchanged.
  const Array wide = get_input_img(png, "nchw", {1, 3, 8, 20}, "nchw", false);
  // The result is 8 high and 20 wide. Had the picture been resized to 20 high and 8 wide, flat
  // index 7 * 20 = 140 would be row 17, column 4 of it, which is in the right half and has the
  // wrong colour.
  EXPECT_THAT(pixel(wide, 7, 0), ElementsAre(200, 100, 50));
  EXPECT_THAT(pixel(wide, 0, 19), ElementsAre(40, 80, 160));

  // Upper-case extension and white space around the path; JPEG is lossy.
  const Array j = get_input_img("  " + jpg + "\n", "nchw", {1, 3, 16, 16}, "nchw", false);
  const auto p = pixel(j, 8, 3);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], (std::vector<int>{200, 100, 50})[k], 4);
  EXPECT_TRUE(log.warnings().empty());
}

TEST_F(PictureInputs, GreyAndBatch) {
  const Array grey = get_input_img(png, "nchw", {1, 1, 16, 16}, "nchw", false);
  EXPECT_EQ(grey.shape(), (Shape{1, 1, 16, 16}));
  // The first pixel is in the left half: 59.8 + 58.7 + 5.7 = 124.2, stored as 124.
  EXPECT_EQ(grey.at<int>(0), 124);  // 0.299 R + 0.587 G + 0.114 B
  // A grey result has no colour order, so the flag must not exchange the weights of red and blue.
  EXPECT_TRUE(get_input_img(png, "nchw", {1, 1, 16, 16}, "nchw", true).equals(grey));

  LogRecorder log;
  const Shape r{1, 3, 16, 16};
  // One picture is repeated to fill a batch of 4, although the wanted shape has a leading 1. This
  // is accepted with a warning, whose text gives the shapes channels last even though the call
  // uses nchw.
  const Array four = get_input_img(png, "nchw", r, "nchw", false, 4);
  EXPECT_EQ(four.shape(), (Shape{4, 3, 16, 16}));
  EXPECT_THAT(log.warnings(), ElementsAre("get_input_img: The input shape [1, 16, 16, 3] is conflict with "
                                          "'vexa_batch_size = 4'! Try expand to [4, 3, 16, 16]!"));
  // The caller's shape must not be changed by the expansion of the batch.
  EXPECT_EQ(r, (Shape{1, 3, 16, 16}));
  const auto v = four.to_vector<int>();
  // The four copies hold 3072 values, so each one is 768 long and is compared with the first.
  const size_t one = v.size() / 4;
  for (size_t k = 1; k < 4; ++k) EXPECT_TRUE(std::equal(v.begin(), v.begin() + one, v.begin() + k * one));
}

TEST_F(PictureInputs, SizesAreReadFromTheHeaders) {
  // A 16-bit grey picture is the one case with a single channel and two bytes per sample; without
  // it those two fields would never differ from 3 and 1.
  cv::Mat grey(48, 64, CV_16UC1, cv::Scalar(7));
  ASSERT_TRUE(cv::imwrite(dir.file("grey.png"), grey));
  ASSERT_TRUE(cv::imwrite(dir.file("photo.bmp"), cv::imread(png)));
  struct Case {
    std::string bytes;
    std::optional<PictureSize> size;
  };
  const std::string jpeg = read_file(jpg);
  // The picture of 32000 x 32000 has no image data at all, so its size can come from nothing but
  // the header. Input without a complete header gives no size instead of an error.
  const Case cases[] = {
      {read_file(png), PictureSize{64, 48, 3, 1}},
      {jpeg, PictureSize{64, 48, 3, 1}},
      {read_file(dir.file("photo.bmp")), PictureSize{64, 48, 3, 1}},
      {read_file(dir.file("grey.png")), PictureSize{64, 48, 1, 2}},
      {test::png_header_only(32000, 32000), PictureSize{32000, 32000, 3, 1}},
      {jpeg.substr(0, 20), std::nullopt},  // cut before the frame header
      {"not a picture", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PictureSize> got = picture_size(c.bytes);
    // This assertion stops the test if only one side has a size, so past the next line both
    // optionals can be dereferenced.
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.bytes.size();
    if (!got) continue;
    // Tuples are compared so that PictureSize itself needs no equality operator.
    EXPECT_EQ(std::tuple(got->width, got->height, got->channels, got->sample_bytes),
              std::tuple(c.size->width, c.size->height, c.size->channels, c.size->sample_bytes));
  }
}

TEST_F(PictureInputs, Refusals) {
  std::ofstream(dir.file("broken.png")) << "not a picture";
  std::ofstream(dir.file("notes.txt")) << "x";
  // Headers that declare what no input uses (decoded: 3 GB), more pixels than OpenCV takes,
  // and a width beyond OpenCV's.
  std::ofstream(dir.file("bomb.png"), std::ios::binary) << test::png_header_only(32000, 32000);
  // 40000 x 40000 is 1.6 billion pixels, above OpenCV's bound of 2^30. The 32000 x 32000 picture
  // has 1.024 billion and stays below it, so that one has to be stopped by the limit tied to the
  // input's size.
  std::ofstream(dir.file("huge.png"), std::ios::binary) << test::png_header_only(40000, 40000);
  // Only the width is out of bounds here; two million pixels in total would pass both limits on
  // the count.
  std::ofstream(dir.file("wide.png"), std::ios::binary) << test::png_header_only(2000000, 1);
  // A JPEG under a PNG's name, and a PPM under a BMP's: read as what the name says, or not at all.
  std::ofstream(dir.file("jpeg.png"), std::ios::binary) << read_file(jpg);
  // A complete 1 x 1 PPM, so the refusal rests on the mismatch with the name and not on damaged
  // content.
  std::ofstream(dir.file("ppm.bmp"), std::ios::binary) << "P6\n1 1\n255\n\x01\x02\x03";
  struct Case {
    // A Value can hold a string, a list or a number, which lets arguments that are no path share
    // the table with real paths.
    Value path;
    Shape r;
    std::string message;
  };
  // For the 32000 x 32000 case, 256 times the input's 16 x 16 pixels is only 65536, so the floor
  // of 2^26 = 67108864 applies; three bytes per pixel make the 3.1 GB. The messages for
  // "notes.txt" show the path without its surrounding white space, and a name that is only ".npy"
  // counts as having no extension.
  const Case cases[] = {
      {png, {1, 4, 16, 16}, "The channel of r_shape [1, 4, 16, 16] must be 3!"},
      {png, {1, 3, 16}, "The height_width of r_shape [16] is invalid!"},
      {png, {1, 3, 0, 16}, "The height_width of r_shape [0, 16] is invalid!"},
      {dir.file("broken.png"), {1, 3, 16, 16}, fmt::format("The image of {} is invalid!", dir.file("broken.png"))},
      {dir.file("gone.bmp"), {1, 3, 16, 16}, fmt::format("The image of {} is invalid!", dir.file("gone.bmp"))},
      {" notes.txt\t", {1, 3, 16, 16}, "Not support file_ext = .txt in file 'notes.txt'"},
      {"README", {1, 3, 16, 16}, "Not support file_ext =  in file 'README'"},
      {".npy", {1, 3, 16, 16}, "Not support file_ext =  in file '.npy'"},
      {dir.file("bomb.png"),
       {1, 3, 16, 16},
       fmt::format("The image of {} is 32000 x 32000 pixels (3.1 GB decoded), more than an input of 16 x 16 can use: a "
                   "picture for it is read up to 67108864 pixels (256 times the input's, and at least 2^26)!",
                   dir.file("bomb.png"))},
      {dir.file("huge.png"),
       {1, 3, 16, 16},
       fmt::format("The image of {} is 40000 x 40000 pixels, beyond OpenCV's bound of 1073741824 for a count of "
                   "pixels (CV_IO_MAX_IMAGE_PIXELS), which refuses it!",
                   dir.file("huge.png"))},
      {dir.file("wide.png"),
       {1, 3, 16, 16},
       fmt::format("The image of {} is 2000000 x 1 pixels, beyond OpenCV's bound of 1048576 for a width "
                   "(CV_IO_MAX_IMAGE_WIDTH), which refuses it!",
                   dir.file("wide.png"))},
      {dir.file("jpeg.png"),
       {1, 3, 16, 16},
       fmt::format("The image of {} holds JPEG data, not the PNG its extension '.png' names: a picture is read only as "
                   "the JPEG, PNG or BMP its extension names!",
                   dir.file("jpeg.png"))},
      {dir.file("ppm.bmp"),
       {1, 3, 16, 16},
       fmt::format("The image of {} holds PPM data, not the BMP its extension '.bmp' names: a picture is read only as "
                   "the JPEG, PNG or BMP its extension names!",
                   dir.file("ppm.bmp"))},
      {List{png}, {1, 3, 16, 16}, "Not support path_array"},
      {5, {1, 3, 16, 16}, "Not support path_array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_of([&] { get_input_img(c.path, "nchw", c.r, "nchw", false); }), c.message);
  }
}

TEST(ArrayInputs, NpyFiles) {
  TempDir dir;
  const Array chw = Array(DType::float32, {3, 8, 8});
  save_npy(dir.file("chw.npy"), chw);
  LogRecorder log;
  // The file holds channels first data although the call says "nhwc", and the result is still
  // correct. An npy file is taken as nchw whatever the data layout argument says, and only the
  // result follows the requested layout.
  const Array out = get_input_img(dir.file("chw.npy"), "nhwc", {1, 8, 8, 3}, "nhwc", false);
  EXPECT_EQ(out.shape(), (Shape{1, 8, 8, 3}));
  EXPECT_EQ(out.dtype(), DType::float32);
  // A file may leave the leading dimensions out: the dataset check says so once for its list.
  EXPECT_THAT(log.warnings(), IsEmpty());

  save_npy(dir.file("x.npy"), Array(DType::int16, {1, 8, 8, 3}));
  EXPECT_EQ(
      error_of([&] {
        // This shape matches both layout arguments and the wanted shape, yet it is refused,
        // because a file's array has to be channels first.
        get_input_img(dir.file("x.npy"), "nhwc", {1, 8, 8, 3}, "nhwc", false);
      }),
      fmt::format("The input('{}') shape (1, 8, 8, 3) is wrong, expect 'nchw' like (1, 3, 8, 8)!", dir.file("x.npy")));
  EXPECT_THAT(error_of([&] {
                get_input_img(dir.file("none.npy"), "nchw", {1, 3, 8, 8}, "nchw", false);
              }),
              HasSubstr("none.npy"));
}

TEST(ArrayInputs, InMemoryArrays) {
  struct Case {
    Shape data;
    std::string s_layout;
    Shape r;
    std::string r_layout;
    int64_t batch;
    std::optional<Shape> out;  // none: refused
    size_t warnings;
  };
  // Arrays are never resized, so a 4 x 4 array does not fit a 2 x 2 input. Missing leading axes
  // are added with a warning: {1000} becomes {1, 1000}. The row {3, 4, 4} needs both an axis and a
  // batch of 2 and warns twice, while an array that already has the batch size, or only needs its
  // axes reordered, gives no warning.
  const Case cases[] = {
      {{1, 4, 4, 3}, "nhwc", {1, 1, 4, 4}, "nchw", 1, Shape{1, 1, 4, 4}, 2},  // taken for an RGB image
      {{1, 4, 4, 3}, "nhwc", {1, 1, 2, 2}, "nchw", 1, std::nullopt, 0},
      {{1, 1, 3, 4, 4}, "nchw", {1, 3, 4, 4}, "nchw", 1, std::nullopt, 0},
      {{1000}, "nchw", {1, 1000}, "nchw", 1, Shape{1, 1000}, 1},
      {{1, 3, 4, 4}, "nchw", {1, 4, 4, 3}, "nhwc", 1, Shape{1, 4, 4, 3}, 0},
      {{2, 3, 4, 4}, "nhwc", {2, 3, 4, 4}, "nchw", 1, std::nullopt, 0},
      {{2, 5, 7, 9}, "ncdhw", {2, 5, 7, 9}, "nchw", 1, Shape{2, 5, 7, 9}, 0},  // only the final check
      {{2, 5, 7, 8}, "ncdhw", {2, 5, 7, 9}, "nchw", 1, std::nullopt, 0},
      {{4, 3, 4, 4}, "nchw", {1, 3, 4, 4}, "nchw", 4, Shape{4, 3, 4, 4}, 0},
      {{2, 3, 4, 4}, "nchw", {1, 3, 4, 4}, "nchw", 4, std::nullopt, 0},
      {{3, 4, 4}, "nchw", {1, 3, 4, 4}, "nchw", 2, Shape{2, 3, 4, 4}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {} {} batch {}", c.data, c.s_layout, c.r, c.r_layout, c.batch));
    Array data(DType::uint8, c.data);
    auto v = data.mutable_values<uint8_t>();
    // The cast wraps the product into a byte: i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
    // A fresh recorder for each case keeps the warnings of earlier rows out of the count.
    LogRecorder log;
    // An empty out means the call must throw. The loop moves on before the warnings are compared,
    // so that column has no effect for a refused row.
    if (!c.out) {
      EXPECT_THROW(get_input_img(data, c.s_layout, c.r, c.r_layout, false, c.batch), ValueError);
      continue;
    }
    const Array out = get_input_img(data, c.s_layout, c.r, c.r_layout, false, c.batch);
    EXPECT_EQ(out.shape(), *c.out);
    EXPECT_EQ(out.dtype(), DType::uint8);
    EXPECT_EQ(log.warnings().size(), c.warnings);
  }
}

TEST(ArrayInputs, MessagesAndIdentity) {
  LogRecorder log;
  const Array rgb(DType::uint8, {1, 4, 4, 3});
  // The wanted shape (1, 1, 4, 4) is nchw, but the messages translate it into the layout of the
  // data, giving (1, 4, 4, 1). The first warning reports the mismatch and the second what was done
  // about it.
  get_input_img(rgb, "nhwc", {1, 1, 4, 4}, "nchw", false);
  EXPECT_THAT(
      log.warnings(),
      ElementsAre("get_input_img: The input(ndarray) shape (1, 4, 4, 3) is wrong, expect 'nhwc' like (1, 4, 4, 1)!",
                  "get_input_img: But the input(ndarray) (1, 4, 4, 3) may be an RGB image, auto convert to GRAY "
                  "(1, 4, 4, 1)!\n                 !!! If it is not an RGB image, please convert it manually! !!!"));
  // An array of five axes cannot be described by a four-letter layout, so the message quotes the
  // wanted shape as it stands.
  EXPECT_EQ(error_of([] {
              get_input_img(Array(DType::float32, {1, 1, 3, 4, 4}), "nchw", {1, 3, 4, 4}, "nchw", false);
            }),
            "The input shape (1, 1, 3, 4, 4) is wrong, expect [1, 3, 4, 4]!");
  // Read as nhwc, the array would have to be (1, 4, 4, 3). Since its shape equals the model's own
  // nchw shape, the message adds the hint about data_format.
  EXPECT_EQ(error_of([] {
              get_input_img(Array(DType::float32, {1, 3, 4, 4}), "nhwc", {1, 3, 4, 4}, "nchw", false);
            }),
            "The input(ndarray) shape (1, 3, 4, 4) is wrong, expect 'nhwc' like (1, 4, 4, 3)! It is the model's NCHW "
            "shape: an array in that layout takes data_format='nchw'.");
  // A grey array without its channel axis: the axes of 1 put in front make the NCHW shape,
  // which the refusal says alone (an expansion to that shape is no advice for NHWC data).
  {
    LogRecorder short_log;
    EXPECT_EQ(error_of([] {
                get_input_img(Array(DType::float32, {1, 32, 128}), "nhwc", {1, 1, 32, 128}, "nchw", false);
              }),
              "The input(ndarray) shape (1, 32, 128) is wrong, expect 'nhwc' like (1, 32, 128, 1)! With leading axes "
              "of 1 added, (1, 1, 32, 128), it is the model's NCHW shape: an array in that layout takes "
              "data_format='nchw'.");
    // The refused call must not have logged the expansion it tried, or the user would be advised
    // to make a shape that was then rejected. This check has to come before the accepted call
    // below, which does log it.
    EXPECT_THAT(short_log.warnings(), IsEmpty());
    // Taken in that layout, the expansion is said.
    get_input_img(Array(DType::float32, {1, 32, 128}), "nchw", {1, 1, 32, 128}, "nchw", false);
    EXPECT_THAT(short_log.warnings(), ElementsAre(HasSubstr("Try expand dims to (1, 1, 32, 128)!")));
  }
  // Only an array of the NCHW shape itself is said to be in that layout.
  EXPECT_EQ(error_of([] {
              get_input_img(Array(DType::float32, {1, 3, 4, 5}), "nhwc", {1, 3, 4, 4}, "nchw", false);
            }),
            "The input(ndarray) shape (1, 3, 4, 5) is wrong, expect 'nhwc' like (1, 4, 4, 3)!");
  // The array of another input (inputs given in the wrong order): the errors give its shape as
  // it came, not the one the missing axes made of it, and the input it was given for.
  const auto given_for = [](const Shape& shape, const Shape& r, std::string_view input) {
    // The label is passed last, after the batch size of 1. An empty one leaves the message at "The
    // input shape", a filled one puts the name and index in it.
    return error_of([&] { get_input_img(Array(DType::float32, shape), "nchw", r, "nchw", false, 1, input); });
  };
  EXPECT_EQ(given_for({1, 16}, {1, 16, 64}, {}), "The input shape (1, 16) is wrong, expect [1, 16, 64]!");
  EXPECT_EQ(given_for({1, 16}, {1, 16, 64}, input_label("a", 0)),
            "The input('a', index 0) shape (1, 16) is wrong, expect [1, 16, 64]!");
  EXPECT_EQ(given_for({1, 16, 64}, {1, 16}, input_label("b", 1)),
            "The input('b', index 1) shape (1, 16, 64) is wrong, expect [1, 16]!");
  // The model's shape has four axes here, so the message names the layout; the calls above, with
  // two or three axes, quote the shape in brackets instead.
  EXPECT_EQ(given_for({1, 16}, {1, 3, 4, 4}, input_label("b", 1)),
            "The input('b', index 1) shape (1, 16) is wrong, expect 'nchw' like (1, 3, 4, 4)!");

  // Nothing to change: the caller's own array, its element type kept.
  const Array same(DType::int32, {1, 3, 4, 4});
  const Array got = get_input_img(same, "nchw", {1, 3, 4, 4}, "nchw", false);
  // The shared buffer proves that no copy was made. An added conversion step that copies without
  // need would break this.
  EXPECT_TRUE(got.shares_buffer_with(same));
  EXPECT_EQ(got.dtype(), DType::int32);
  // Float data through the grey conversion keeps its type.
  const Array fgrey = get_input_img(Array(DType::float32, {1, 4, 4, 3}), "nhwc", {1, 1, 4, 4}, "nchw", false);
  EXPECT_EQ(fgrey.dtype(), DType::float32);
  // The int32 array above passed because nothing had to be computed. The grey conversion does
  // compute, and it refuses int64 with the type in its message.
  EXPECT_THAT(error_of([] {
                get_input_img(Array(DType::int64, {1, 4, 4, 3}), "nhwc", {1, 1, 4, 4}, "nchw", false);
              }),
              HasSubstr("int64"));
}

// ---- normalisation --------------------------------------------------------------------

TEST(Normalise, PerChannel) {
  Array x(DType::uint8, {1, 3, 2, 2});
  auto v = x.mutable_values<uint8_t>();
  // The twelve values run from 3 to 113, so none wraps in a byte.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(10 * i + 3);
  const Array y = preprocess_input(x, "nchw", {10, 20, 30}, {2, 4, 5}, "float32");
  EXPECT_EQ(y.dtype(), DType::float32);
  EXPECT_EQ(y.shape(), x.shape());
  for (int64_t i = 0; i < 12; ++i) {
    // In nchw each channel is a run of 2 x 2 = 4 values. For i = 5 the value is 53 and the channel
    // is 1, so the result is (53 - 20) / 4 = 8.25.
    const int64_t c = i / 4;
    const double expect =
        (v[static_cast<size_t>(i)] - std::vector<double>{10, 20, 30}[c]) / std::vector<double>{2, 4, 5}[c];
    EXPECT_FLOAT_EQ(y.at<float>(i), static_cast<float>(expect)) << i;
  }

  // Channels last; one std for every channel.
  Array h(DType::float32, {1, 2, 2, 3});
  auto hv = h.mutable_values<float>();
  for (size_t i = 0; i < hv.size(); ++i) hv[i] = static_cast<float>(i);
  const Array hy = preprocess_input(h, "nhwc", {1, 2, 3}, {2}, "float32");
  // With channels last the channel is i % 3, and its mean is one more than that. For i = 4 this
  // gives (4 - 2) / 2 = 1.
  for (int64_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(hy.at<float>(i), (hv[static_cast<size_t>(i)] - (1 + i % 3)) / 2.0f);
  // Zero means and unit deviations must leave float32 data exactly as it was.
  EXPECT_TRUE(preprocess_input(h, "nhwc", {0, 0, 0}, {1, 1, 1}, "float32").equals(h));
  // Integer inputs divide truly; the final conversion cuts toward zero.
  const Array ints = Array::from_vector<int32_t>({7, 9, 11}, {1, 1, 1, 3});
  EXPECT_EQ(preprocess_input(ints, "nhwc", {1, 1, 1}, {2, 2, 2}, "float32").to_vector<float>(),
            (std::vector<float>{3, 4, 5}));
  // Rounding to the nearest integer would give 3 here.
  EXPECT_EQ(preprocess_input(Array::from_vector<float>({2.7f}, {1, 1, 1, 1}), "nhwc", {0}, {1}, "uint8").at<int>(0), 2);
  // Integer division would give 3, 2 and 1, so this case is the one that tells true division
  // apart; the row above has whole quotients.
  EXPECT_EQ(preprocess_input(ints, "nhwc", {0, 0, 0}, {2, 4, 8}, "float64").to_vector<double>(),
            (std::vector<double>{3.5, 2.25, 1.375}));
}

// Pictures large enough to share among threads, their channel runs cut by the chunks: the
// float32 results are the float64 formula's rounded once, bit for bit, in both layouts.
TEST(Normalise, LargePicturesBitForBitAtEveryThreadCount) {
  const std::vector<double> mean{10.5, 120.25, 7}, stdv{57.3, 3.1, 255};
  for (const char* layout : {"nchw", "nhwc"}) {
    const bool cl = std::string_view(layout) == "nhwc";
    // These sizes make 99822 values for nhwc and 58782 for nchw.
    const Shape shape = cl ? Shape{2, 131, 127, 3} : Shape{2, 3, 97, 101};
    Array x(DType::float32, shape);
    auto v = x.mutable_values<float>();
    // The added 0.37 has no exact binary form, so a formula computed in float32, or rounded twice,
    // can differ from the expected value in the last bit.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 256) + 0.37f;
    // Number of neighbouring values that belong to the same channel: 1 with channels last, and 97
    // * 101 = 9797 with channels first.
    const int64_t inner = cl ? 1 : shape[2] * shape[3];
    // The same data runs with one thread and then with a very large request, and both must match
    // the formula exactly.
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{}, threads {}", layout, threads));
      parallel_set_threads(threads);
      const Array y = preprocess_input(x, layout, mean, stdv, "float32");
      // The thread setting outlasts the call, so it is raised again before the checks; otherwise
      // later tests would stay on one thread.
      parallel_set_threads(1 << 20);
      const std::span<const float> got = y.values<float>();
      size_t differ = 0;
      for (size_t i = 0; i < v.size(); ++i) {
        // For nchw, i = 9797 is the first value of channel 1, and i = 29391 begins the second
        // picture, where the remainder by 3 returns to channel 0.
        const auto c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % 3);
        // The exact comparison is intended. Differences are counted and checked once, so a failure
        // prints one number instead of a line for each value.
        differ += got[i] != static_cast<float>((static_cast<double>(v[i]) - mean[c]) / stdv[c]) ? 1 : 0;
      }
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST(Normalise, OtherRanksAndPassThrough) {
  const Array two(DType::uint8, {4, 5});
  // For four axes the Refusals test shows that "NCHW" in capitals is rejected. With two axes it is
  // accepted, and so are two means with a single deviation, so the checks made for pictures do not
  // apply here.
  const Array conv = preprocess_input(two, "NCHW", {1, 2}, {3}, "float32");
  EXPECT_EQ(conv.dtype(), DType::float32);
  EXPECT_FALSE(conv.shares_buffer_with(two));

  const Array x(DType::uint8, {1, 1, 2, 2});
  for (std::string mode : {"fuse_mean_std", "use_mean_std"}) {
    const QuantRecord par{{"qmode", Value(mode)}};
    // Three means do not fit an array of one channel and would normally be refused. These two
    // modes return the input untouched before that check, and ignore the requested float32 too.
    const Array same = preprocess_input(x, "nchw", {1, 2, 3}, {1, 1, 1}, "float32", &par);
    EXPECT_TRUE(same.shares_buffer_with(x));
    EXPECT_EQ(same.dtype(), DType::uint8);
  }
  // Another mode, an empty record and a record without "qmode" must all leave the usual
  // normalisation in force.
  for (const QuantRecord& par :
       {QuantRecord{{"qmode", Value("other")}}, QuantRecord{}, QuantRecord{{"scale", Value(1)}}}) {
    EXPECT_EQ(preprocess_input(x, "nchw", {5}, {1}, "float32", &par).dtype(), DType::float32);
  }
}

TEST(Normalise, Refusals) {
  EXPECT_EQ(error_of([] {
              preprocess_input(Array(DType::uint8, {1, 2, 2, 3}), "nhwc", {1, 2, 3, 4}, {1, 1, 1, 1}, "float32");
            }),
            "Input tensor channel number must be equal to mean value, but 3 vs 4.");
  // The nchw message begins differently from the nhwc one above, so each layout has its own
  // expected text.
  EXPECT_EQ(error_of([] {
              preprocess_input(Array(DType::uint8, {1, 1, 2, 2}), "nchw", {1, 2, 3}, {1, 1, 1}, "float32");
            }),
            "The s_Input tensor channel number must be equal to mean value, but 1 vs 3.");
  EXPECT_EQ(error_of([] {
              preprocess_input(Array(DType::uint8, {1, 3, 2, 2}), "NCHW", {1, 2, 3}, {1, 1, 1}, "float32");
            }),
            "Unsupport layout of NCHW");
  // A single deviation is spread over the channels for nhwc, as PerChannel shows, but for nchw it
  // is refused. Two deviations for three channels are refused for nhwc as well.
  EXPECT_THROW(preprocess_input(Array(DType::uint8, {1, 3, 2, 2}), "nchw", {1, 2, 3}, {1}, "float32"), ValueError);
  EXPECT_THROW(preprocess_input(Array(DType::uint8, {1, 2, 2, 3}), "nhwc", {1, 2, 3}, {1, 2}, "float32"), ValueError);
  EXPECT_THROW(preprocess_input(Array(DType::uint8, {1, 2, 2, 3}), "nhwc", {1, 2, 3}, {1, 1, 1}, "float99"),
               ValueError);
  // A zero std gives infinities and NaN, no error.
  const Array z = preprocess_input(Array::from_vector<float>({0, 1}, {1, 1, 1, 2}), "nhwc", {0, 0}, {0, 0}, "float32");
  // The division follows floating point rules: 0 / 0 is NaN, and 1 / 0 is infinite.
  EXPECT_TRUE(std::isnan(z.at<float>(0)));
  EXPECT_TRUE(std::isinf(z.at<float>(1)));
}

}  // namespace
}  // namespace vexa
