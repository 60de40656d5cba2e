// Dataset re-layout: arrays reshaped with sizes from their own shape, and a dataset list
// converted for an edited model (converted and copied samples, dropped lines, images).
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../common/error_of.h"
#include "../common/lists.h"
#include "../common/log_recorder.h"
#include "../common/picture.h"
#include "patcher_kit.h"
#include "support/array_math.h"
#include "support/npy.h"

namespace vexa::onnx_patcher {
namespace {

using test::error_of;
using test::LogRecorder;
using test::Strings;

// A mapping entry pairs axes of the data (key) with positions of the new shape (value). A named
// position takes the product of its group's axes divided by the group's fixed sizes: axis 1 of (1,
// 6, 8) fills positions 1 and 2 of [1, 2, 'S', 8], so S = 6 / 2 = 3. With "1,2" to "1", two axes
// merge instead: 4 * 5 = 20.
TEST(DynamicReshape, SizesFromTheArraysOwnShape) {
  struct Case {
    Shape data;
    ShapeList shape;
    ShapeMapping mapping;
    std::string result;  // the resolved shape, or the warning when none
  };
  // A group whose sizes do not divide out gives no array and one warning: 7 is no multiple of 2,
  // and a fixed 0 cannot divide at all. In the last case A resolves to 3 before 7 / 2 fails, yet
  // the warning still prints the shape as it was passed in.
  const Case cases[] = {
      {{1, 150528}, {1, 3, 224, 224}, {}, "(1, 3, 224, 224)"},
      {{1, 6, 8}, {1, 2, "S", 8}, {{"1", "1,2"}}, "(1, 2, 3, 8)"},
      {{1, 4, 5, 8}, {1, "S", 8}, {{"1,2", "1"}}, "(1, 20, 8)"},
      {{4, 6, 8}, {"A", 2, "S", 8}, {{"0", "0"}, {"1", "1,2"}, {"2", "3"}}, "(4, 2, 3, 8)"},
      {{1, 7, 8},
       {1, 2, "S", 8},
       {{"1", "1,2"}},
       "npy data with (1, 7, 8), try reshape to [1, 2, 'S', 8] failed. ignore this data"},
      {{1, 6, 8},
       {1, 0, "S", 8},
       {{"1", "1,2"}},
       "npy data with (1, 6, 8), try reshape to [1, 0, 'S', 8] failed. ignore this data"},
      {{6}, {"S"}, {{"0", "0"}}, "(6,)"},
      // The first that does not divide out ends the call.
      {{3, 7},
       {"A", 2, "B"},
       {{"0", "0"}, {"1", "1,2"}},
       "npy data with (3, 7), try reshape to ['A', 2, 'B'] failed. ignore this data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(detail::list_text(c.shape));
    LogRecorder log(LogRecorder::kWarnings);
    const Array data = test::iota(c.data);
    const std::optional<Array> r = dynamic_reshape(data, c.shape, c.mapping);
    if (r) {
      EXPECT_EQ(shape_str(r->shape()), c.result);
      // Only the shape may change; the elements keep their order.
      EXPECT_EQ(r->to_vector<float>(), data.to_vector<float>());
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.messages(), (Strings{c.result}));
    }
  }
}

TEST(DynamicReshape, GroupsByNumberAndClearErrors) {
  // Listed first, the group of position 10 must not serve position 1.
  const test::WideMapping w;
  // Position 1 must get 2 from its own group. Taking the group of position 10 would make it 3, and
  // the shape would then need 9 elements where the array has 6.
  EXPECT_EQ(dynamic_reshape(test::iota(w.sizes), w.shape, w.mapping)->shape(), w.sizes);

  const Array a = test::iota({2, 3});
  // The only entry makes position 1, so nothing says which axes the named position 0 comes from.
  // Errors in the mapping itself throw, unlike a sample that merely does not divide out.
  EXPECT_EQ(error_of([&] {
              dynamic_reshape(a, {"S", 3}, {{"1", "1"}});
            }),
            "No entry of the shape mapping makes position 0 of ['S', 3].");
  // One group with two unknowns has no single answer: 6 could be 1 * 6, 2 * 3 and so on.
  EXPECT_EQ(error_of([&] {
              dynamic_reshape(a, {"S", "T"}, {{"0,1", "0,1"}});
            }),
            "Positions 0 and 1 of ['S', 'T'] are made from the same axes and both have no fixed size.");
  EXPECT_EQ(error_of([&] {
              dynamic_reshape(a, {"S"}, {{"2", "0"}});
            }),
            "The shape mapping names axis 2 of an array of shape (2, 3).");
  // No named size is involved here: 4 * 2 = 8 elements cannot be made from 6, and that throws
  // instead of returning an empty result. The text of the error is left open.
  EXPECT_NE(error_of([&] { dynamic_reshape(a, {4, 2}, {}); }), "<no error>");
}

// Model inputs x [1, 3, 4, 5] (transformed to NHWC) and z [2, 3] (untouched).
onnx::ModelProto two_input_model(const test::Dims& x_dims = test::Dims{1, 3, 4, 5}) {
  // The order of the inputs matters: the first entry of a list line is a sample for x, the second
  // one for z.
  return test::ModelBuilder(13)
      .input("x", x_dims)
      .input("z", {2, 3})
      .node("Relu", {"x"}, {"y"}, "relu")
      .node("Neg", {"z"}, {"q"}, "neg")
      .output("y", x_dims)
      .output("q", {2, 3})
      .build();
}

// Keeps the folder of one conversion together with what is read back from it. The source list and
// its samples go to data, the edited model and the new dataset to out.
struct DatasetRun {
  DatasetRun() {
    for (const char* d : {"data", "out"}) std::filesystem::create_directories(dir.file(d));
  }
  TempDir dir;
  std::string list_text;  // the new list file
  // The name follows the stem of the edited model, out/m.onnx, and the folder lies beside that
  // model.
  std::string folder() const { return dir.file("out/dataset_for_m"); }
  Array npy(const std::string& name) const { return load_npy(path_join(folder(), name)); }
};

// Writes the model and the list (its lines as given) under a private folder, edits with a
// dataset, and reads the new list back.
void run_dataset(DatasetRun& run, const onnx::ModelProto& model, const TransformMap& ins, const std::string& list) {
  // Model and list must be on disk before the edit. Relative entries of the list are looked up in
  // the list's own folder, data, so callers save their samples there first.
  test::write_model(run.dir.file("m.onnx"), model);
  write_file_atomic(run.dir.file("data/list.txt"), list);
  EXPECT_EQ(onnx_edit(run.dir.file("m.onnx"), run.dir.file("out/m.onnx"), ins, {}, run.dir.file("data/list.txt")), 0);
  run.list_text = read_file(run.dir.file("out/dataset_for_m.txt"));
}

// A PNG file, whatever the path's extension.
void write_png(const std::string& path, const cv::Mat& rgb) {
  cv::Mat bgr;
  // OpenCV encodes three-channel pictures as BGR, so without the swap red and blue would trade
  // places in the file.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<uchar> bytes;
  // The format comes from this argument and not from the path, which lets tests store PNG bytes
  // under a name with another extension or none.
  ASSERT_TRUE(cv::imencode(".png", bgr, bytes));
  write_file_atomic(path, std::string(bytes.begin(), bytes.end()));
}

// An RGB picture as float32 (h, w, 3), resized first when its size differs.
Array rgb_array(const cv::Mat& rgb, int h, int w) {
  cv::Mat sized = rgb;
  // Resizing comes before the conversion to float, so interpolated values are rounded to 8 bits;
  // the other order would give different numbers. cv::Size takes the width first.
  if (rgb.rows != h || rgb.cols != w) cv::resize(rgb, sized, cv::Size(w, h));
  cv::Mat f;
  sized.convertTo(f, CV_32FC3);
  Array a(DType::float32, {h, w, 3});
  // Copied row by row because the rows of a cv::Mat may be padded, while the array is dense: row y
  // starts at element y * w * 3.
  for (int y = 0; y < h; ++y) std::memcpy(a.mutable_data<float>() + y * w * 3, f.ptr<float>(y), sizeof(float) * w * 3);
  return a;
}

TEST(DatasetConversion, ConvertsCopiesAndDropsLines) {
  DatasetRun run;
  const cv::Mat a_rgb = test::picture(6, 7, 1);  // resized to the input's 4 x 5
  std::filesystem::create_directories(run.dir.file("imgs"));
  write_png(run.dir.file("imgs/a.png"), a_rgb);
  // A float64 and a uint8 sample, to show that converted samples are stored as float32 whatever
  // their source type.
  const Array b = test::random_array({1, 3, 4, 5}, 2).astype(DType::float64);
  const Array c = test::iota({1, 3, 4, 5}, DType::uint8);
  save_npy(run.dir.file("data/b.npy"), b);
  save_npy(run.dir.file("data/c.npy"), c);
  save_npy(run.dir.file("data/bad.npy"), test::iota({1, 3, 4, 4}));
  for (int k = 0; k < 3; ++k)
    save_npy(run.dir.file("data/z" + std::to_string(k) + ".npy"), test::random_array({2, 3}, 10 + k));
  ::chmod(run.dir.file("data/z1.npy").c_str(), 0640);

  LogRecorder log(LogRecorder::kWarnings);
  // The list mixes a full path with relative ones, uses CRLF line ends and has no line end after
  // its last line. z0.npy occurs twice, which is no clash since both entries name the same source.
  run_dataset(run, two_input_model(), {{"x", "n,c,h,w->n,h,w,c"}},
              run.dir.file("imgs/a.png") + " z0.npy\r\nb.npy z1.npy\r\nbad.npy z2.npy\r\nc.npy z0.npy");
  // Each kept line holds paths relative to the new list, with plain line feeds and .png turned
  // into .npy. The line of bad.npy is gone as a whole, since its samples belong together.
  EXPECT_EQ(run.list_text,
            "./dataset_for_m/a.npy ./dataset_for_m/z0.npy\n"
            "./dataset_for_m/b.npy ./dataset_for_m/z1.npy\n"
            "./dataset_for_m/c.npy ./dataset_for_m/z0.npy\n");
  EXPECT_EQ(log.messages(), (Strings{"'bad.npy' : shape '(1, 3, 4, 4)' is not equal to shape define '(1, 3, 4, 5)'."}));
  // NCHW planes of the resized picture, transposed to NHWC: the picture itself.
  EXPECT_TRUE(run.npy("a.npy").equals(rgb_array(a_rgb, 4, 5).reshape({1, 4, 5, 3})));
  EXPECT_TRUE(run.npy("b.npy").equals(transpose(b.astype(DType::float32), {0, 2, 3, 1})));
  EXPECT_TRUE(run.npy("c.npy").equals(transpose(c.astype(DType::float32), {0, 2, 3, 1})));
  // z has no transform, so its sample is copied byte for byte, and the next check shows that the
  // file mode goes along.
  EXPECT_EQ(read_file(path_join(run.folder(), "z1.npy")), read_file(run.dir.file("data/z1.npy")));
  EXPECT_EQ(std::filesystem::status(path_join(run.folder(), "z1.npy")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_FALSE(test::file_exists(path_join(run.folder(), "bad.npy")));
  EXPECT_FALSE(test::file_exists(path_join(run.folder(), "z2.npy")));  // after the failing entry
}

TEST(DatasetConversion, PicturesInTheInputsLayout) {
  // A 4 x 5 picture: red, green and blue values that tell their pixel and channel apart.
  cv::Mat rgb(4, 5, CV_8UC3);
  // Red spans 0 to 34, green 100 to 134 and blue 200 to 207, so the channels never overlap and all
  // values fit in 8 bits.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) rgb.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * y + x, 100 + 10 * y + x, 200 + y + x);
  const Array hwc = rgb_array(rgb, 4, 5);
  // Larger than the 4 x 5 input, so the case that uses it must go through the resize.
  const cv::Mat big = test::picture(9, 11, 4);
  struct Case {
    std::string name;
    test::Dims dims;
    std::string eq;
    const cv::Mat* picture;
    Array want;  // the converted sample
  };
  // Each expected array is built from the (h, w, 3) picture alone. For "NCHW kept", {2, 0, 1}
  // gives planes (3, 4, 5), {0, 2, 1} swaps height and width to (3, 5, 4), and the reshape adds
  // the batch.
  const std::vector<Case> cases = {
      // (1, 3, H, W): planes, then the transform (here back to NHWC).
      {"NCHW", {1, 3, 4, 5}, "n,c,h,w->n,h,w,c", &rgb, hwc.reshape({1, 4, 5, 3})},
      {"NCHW kept",
       {1, 3, 4, 5},
       "n,c,h,w->n,c,w,h",
       &rgb,
       transpose(transpose(hwc, {2, 0, 1}), {0, 2, 1}).reshape({1, 3, 5, 4})},
      // (1, H, W, 3): resized to H x W.
      {"NHWC",
       {1, 4, 5, 3},
       "n,h,w,c->n,c,h,w",
       &big,
       transpose(rgb_array(big, 4, 5).reshape({1, 4, 5, 3}), {0, 3, 1, 2})},
      {"HWC", {4, 5, 3}, "h,w,c->w,h,c", &rgb, transpose(hwc, {1, 0, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetRun run;
    write_png(run.dir.file("data/p.png"), *c.picture);
    // One entry for a model with two inputs: a line may have fewer entries than the model has
    // inputs.
    run_dataset(run, two_input_model(c.dims), {{"x", c.eq}}, "p.png\n");
    EXPECT_EQ(run.list_text, "./dataset_for_m/p.npy\n");
    EXPECT_TRUE(run.npy("p.npy").equals(c.want));
  }
  // Guards the expected data itself: a plane has 4 * 5 = 20 values, so index 20 of the planes is
  // green at pixel (0, 0).
  EXPECT_EQ(hwc.to_vector<float>()[0], 0);
  EXPECT_EQ(transpose(hwc, {2, 0, 1}).to_vector<float>()[20], 100);  // the first green value
}

// Separates two outcomes: a refusal throws and leaves no new list, while a dropped line only logs
// a warning and the conversion goes on.
TEST(DatasetConversion, RefusalsAndDroppedLines) {
  using Text = std::function<std::string(const TempDir&)>;
  const auto fixed = [](std::string s) { return [s](const TempDir&) { return s; }; };
  struct Case {
    std::string name;
    test::Dims dims;
    // Functions of the folder, because some lists and errors contain paths that are known only
    // once the case's TempDir exists.
    Text list;
    Text error;  // "<no error>": the line is dropped with `warning`
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no image layout",
       {1, 4, 5, 6},
       fixed("p.png\n"),
       fixed("'p.png' : shape define '(1, 4, 5, 6)' with image input is not (1, 3, H, W), (1, H, W, 3) or (H, W, 3).")},
      {"image for a named size",
       {"N", 3, 4, 5},
       fixed("p.png\n"),
       fixed("<no error>"),
       "'p.png' : shape define '('N', 3, 4, 5)' with image input is not valid."},
      {"upper-case extension", {1, 3, 4, 5}, fixed("p.PNG\n"), fixed("File type '.PNG' is not supported.")},
      {"no extension", {1, 3, 4, 5}, fixed("p\n"), fixed("File type '' is not supported.")},
      {"more entries than inputs",
       {1, 3, 4, 5},
       fixed("a.npy z.npy extra.npy\n"),
       [](const TempDir& d) {
         return "Line 1 of '" + d.file("data/list.txt") + "' has 3 entries, but the model has 2 inputs.";
       }},
      {"an empty entry",
       {1, 3, 4, 5},
       fixed("a.npy z.npy\na.npy  z.npy\n"),
       [](const TempDir& d) {
         // Every single blank separates, so two in a row enclose an empty entry. Lines count from
         // 1, positions from 0.
         return "Line 2 of '" + d.file("data/list.txt") + "' has an empty entry at position 1.";
       }},
      {"a blank line",
       {1, 3, 4, 5},
       fixed("a.npy z.npy\n \n"),
       [](const TempDir& d) {
         return "Line 2 of '" + d.file("data/list.txt") + "' has an empty entry at position 0.";
       }},
      {"one file name from two folders",
       {1, 3, 4, 5},
       [](const TempDir& d) { return d.file("d1/a.npy") + " z.npy\n" + d.file("d2/a.npy") + " z.npy\n"; },
       [](const TempDir& d) {
         // The new dataset keeps only the file name of a sample, so a second source of the same
         // name would overwrite the first.
         return "Samples '" + d.file("d1/a.npy") + "' and '" + d.file("d2/a.npy") + "' would both be saved as '" +
                d.file("out/dataset_for_m/a.npy") + "' in the new dataset.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* d : {"data", "out", "d1", "d2"}) std::filesystem::create_directories(dir.file(d));
    test::write_model(dir.file("m.onnx"), two_input_model(c.dims));
    // All three files hold the same valid picture, so a refusal can only come from the extension.
    for (const char* f : {"data/p.png", "data/p.PNG", "data/p"}) write_png(dir.file(f), test::picture(4, 5, 1));
    for (const char* f : {"data/a.npy", "d1/a.npy", "d2/a.npy"}) save_npy(dir.file(f), test::iota({1, 3, 4, 5}));
    save_npy(dir.file("data/z.npy"), test::iota({2, 3}));
    write_file_atomic(dir.file("data/list.txt"), c.list(dir));
    LogRecorder log(LogRecorder::kWarnings);
    const std::string got = error_of([&] {
      onnx_edit(dir.file("m.onnx"), dir.file("out/m.onnx"), {{"x", "n,c,h,w->n,h,w,c"}}, {}, dir.file("data/list.txt"));
    });
    EXPECT_EQ(got, c.error(dir));
    // The model is saved before the dataset is converted, so an error in the list does not undo
    // the edit.
    EXPECT_TRUE(test::file_exists(dir.file("out/m.onnx")));  // the edited model stands
    if (c.warning.empty()) {
      // A conversion that fails leaves no new list.
      EXPECT_FALSE(test::file_exists(dir.file("out/dataset_for_m.txt")));
    } else {
      EXPECT_EQ(log.messages(), (Strings{c.warning}));
      // Dropping the only line still writes the list file, just with nothing in it.
      EXPECT_EQ(read_file(dir.file("out/dataset_for_m.txt")), "");
    }
  }
}

TEST(DatasetConversion, EmptyListAndPathRules) {
  TempDir dir;
  test::write_model(dir.file("m.half.onnx"), two_input_model());
  write_file_atomic(dir.file("list.txt"), "");
  // Built without kWarnings, as the checks below look for information lines, which start with "I
  // ".
  LogRecorder log;
  EXPECT_EQ(
      onnx_edit(dir.file("m.half.onnx"), dir.file("m.half.onnx.e"), {{"z", "a,b->b,a"}}, {}, dir.file("list.txt")), 0);
  // The stem of "m.half.onnx.e" is "m.half.onnx".
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("dataset_for_m.half.onnx")));
  // A list without lines is no error: the folder and an empty new list are still made.
  EXPECT_EQ(read_file(dir.file("dataset_for_m.half.onnx.txt")), "");
  EXPECT_TRUE(log.has("I New dataset has been saved to '" + dir.file("dataset_for_m.half.onnx.txt") + "'."));
  EXPECT_TRUE(log.has("I New dataset folder is '" + dir.file("dataset_for_m.half.onnx") + "'."));
  // A missing list fails before anything of the new dataset is made.
  TempDir other;
  test::write_model(other.file("m.onnx"), two_input_model());
  EXPECT_NE(error_of([&] {
              onnx_edit(other.file("m.onnx"), other.file("e.onnx"), {{"z", "a,b->b,a"}}, {}, std::string());
            }),
            "<no error>");
  EXPECT_FALSE(test::file_exists(other.file("dataset_for_e")));
}

}  // namespace
}  // namespace vexa::onnx_patcher
