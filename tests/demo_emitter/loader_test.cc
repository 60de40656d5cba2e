// The demo input loader: array files checked against the input's shape (or a shape set) and
// turned channels-last, images decoded, resized and in the input's colour order or grey, and
// its errors.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/picture.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/demo_emitter/demo_emitter.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::HasSubstr;

Map record(const Shape& shape) {
  List dims;
  for (int64_t d : shape) dims.emplace_back(d);
  return Map{{"shape", dims}};
}

Array iota_array(DType dtype, const Shape& shape) {
  std::vector<double> v(static_cast<size_t>(shape_size(shape)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 251);
  return Array::from_vector(v, shape).astype(dtype);
}

class DemoLoader : public ::testing::Test {
 protected:
  std::string npy(const std::string& name, const Array& a) {
    save_npy(dir.file(name), a);
    return dir.file(name);
  }
  std::string png(const std::string& name, const cv::Mat& img) {
    EXPECT_TRUE(cv::imwrite(dir.file(name), img));
    return dir.file(name);
  }
  std::vector<Array> load(const std::vector<std::string>& files, const std::vector<Shape>& shapes,
                          const std::vector<std::vector<Shape>>& sets = {}, int64_t batch = 1) {
    records.clear();
    for (const Shape& s : shapes) records.push_back(record(s));
    std::vector<const Map*> meta;
    for (const Map& r : records) meta.push_back(&r);
    return _load_input_as_array(files, meta, sets, batch);
  }

  TempDir dir;
  std::vector<Map> records;
};

TEST_F(DemoLoader, ArrayFiles) {
  EXPECT_TRUE(load({}, {{1, 3, 4, 4}}).empty());

  // float64 NCHW: float32 NHWC with the same values.
  const Array f64 = iota_array(DType::float64, {1, 3, 4, 5});
  const std::vector<Array> out = load({npy("x.npy", f64)}, {{1, 3, 4, 5}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dtype(), DType::float32);
  EXPECT_EQ(out[0].shape(), (Shape{1, 4, 5, 3}));
  EXPECT_EQ(out[0].to_vector<float>(), transpose(f64, {0, 2, 3, 1}).astype(DType::float32).to_vector<float>());

  // Other element types and ranks stay as stored; a name ending in "npy" without a dot is an array file.
  const Array i64 = iota_array(DType::int64, {1, 10});
  const Array f16 = iota_array(DType::float16, {2, 3, 4});
  const std::vector<Array> kept = load({npy("ids.npy", i64), npy("tensornpy", f16)}, {{1, 10}, {2, 3, 4}});
  EXPECT_EQ(kept[0].dtype(), DType::int64);
  EXPECT_EQ(kept[0].to_vector<int64_t>(), i64.to_vector<int64_t>());
  EXPECT_EQ(kept[1].dtype(), DType::float16);
  EXPECT_EQ(kept[1].shape(), (Shape{2, 3, 4}));

  // The stored shape must be the input's: no batch axis is added and NHWC is no match.
  const std::string nhwc = npy("nhwc.npy", iota_array(DType::float32, {1, 4, 4, 3}));
  EXPECT_THAT(error_of([&] {
                load({nhwc}, {{1, 3, 4, 4}});
              }),
              HasSubstr("input " + nhwc + " shape mismatch: (1, 4, 4, 3), expect: [1, 3, 4, 4]"));
  const std::string chw = npy("chw.npy", iota_array(DType::float32, {3, 4, 4}));
  EXPECT_THAT(error_of([&] {
                load({chw}, {{1, 3, 4, 4}});
              }),
              HasSubstr("input " + chw + " shape mismatch: (3, 4, 4), expect: [1, 3, 4, 4]"));
  const std::string one = npy("one.npy", iota_array(DType::float32, {5}));
  EXPECT_THAT(error_of([&] { load({one}, {{6}}); }), HasSubstr("shape mismatch: (5,), expect: [6]"));
  // A model built for a batch of 4 takes the whole batch or one sample, and names the batch
  // in its refusal of another.
  const std::string four = npy("four.npy", iota_array(DType::float32, {4, 3, 4, 4}));
  EXPECT_EQ(load({four}, {{1, 3, 4, 4}}, {}, 4)[0].shape(), (Shape{4, 4, 4, 3}));
  EXPECT_EQ(load({npy("single.npy", iota_array(DType::float32, {1, 3, 4, 4}))}, {{1, 3, 4, 4}}, {}, 4)[0].shape(),
            (Shape{1, 4, 4, 3}));
  EXPECT_THAT(error_of([&] {
                load({four}, {{1, 3, 4, 4}}, {}, 2);
              }),
              HasSubstr("shape mismatch: (4, 3, 4, 4), expect: [1, 3, 4, 4] (the model is built for a batch of 2: "
                        "the whole batch or one sample, which is repeated)"));
  EXPECT_THAT(error_of([&] { load({four}, {{1, 3, 4, 4}}); }), HasSubstr("expect: [1, 3, 4, 4]"));
  write_file_atomic(dir.file("bad.npy"), "not an array");
  EXPECT_THAT(error_of([&] { load({dir.file("bad.npy")}, {{1}}); }), HasSubstr("bad.npy"));
}

TEST_F(DemoLoader, Images) {
  const cv::Mat big = test::picture(48, 64, 3);
  const std::string wide = png("wide.png", big);
  // Resized bilinearly to the input's height and width, RGB, one leading axis.
  for (const Shape& shape : {Shape{1, 3, 24, 24}, Shape{1, 3, 24, 32}}) {
    const std::vector<Array> out = load({wide}, {shape});
    EXPECT_EQ(out[0].dtype(), DType::uint8);
    EXPECT_EQ(out[0].shape(), (Shape{1, shape[2], shape[3], 3}));
    cv::Mat want;
    cv::resize(big, want, cv::Size(static_cast<int>(shape[3]), static_cast<int>(shape[2])));
    cv::cvtColor(want, want, cv::COLOR_BGR2RGB);
    EXPECT_EQ(0, std::memcmp(out[0].raw(), want.data, out[0].nbytes()));
  }
  // An image of the input's size keeps its pixels (red and blue swapped).
  const std::vector<Array> same = load({wide}, {{1, 3, 48, 64}});
  cv::Mat rgb;
  cv::cvtColor(big, rgb, cv::COLOR_BGR2RGB);
  EXPECT_EQ(0, std::memcmp(same[0].raw(), rgb.data, same[0].nbytes()));

  // Grey and four-channel pictures decode to three channels.
  cv::Mat grey(8, 8, CV_8UC1, cv::Scalar(90)), bgra(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  const std::vector<Array> three = load({png("g.png", grey), png("a.png", bgra)}, {{1, 3, 8, 8}, {1, 3, 8, 8}});
  EXPECT_EQ(three[0].shape(), (Shape{1, 8, 8, 3}));
  EXPECT_EQ(three[1].to_vector<uint8_t>()[0], 3);  // red first

  // Upper-case NPY and .npz files are images; so they fail to decode.
  write_file_atomic(dir.file("data.NPY"), npy_bytes(iota_array(DType::float32, {1, 3, 8, 8})));
  write_file_atomic(dir.file("data.npz"), "PK");
  for (const std::string name : {"data.NPY", "data.npz"})
    EXPECT_THAT(error_of([&] {
                  load({dir.file(name)}, {{1, 3, 8, 8}});
                }),
                HasSubstr("load input file " + dir.file(name) + " failed"));
  // An image for an input without height and width.
  EXPECT_THAT(error_of([&] { load({wide}, {{1, 64}}); }), HasSubstr("has no height and width"));
}

// A picture as the input's record takes it, as get_input_img reads it: resized, turned to BGR
// where the record's rgb2bgr is true (1 as well), and to grey for a one-channel input.
TEST_F(DemoLoader, ImagesAsTheInputsRecordTakesThem) {
  const cv::Mat big = test::picture(48, 64, 5);
  const std::string file = png("p.png", big);
  cv::Mat sized;
  cv::resize(big, sized, cv::Size(32, 24));
  cv::Mat rgb, grey;
  cv::cvtColor(sized, rgb, cv::COLOR_BGR2RGB);
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  struct Case {
    std::string name;
    Map rec;
    cv::Mat want;
  };
  const std::vector<Case> cases = {
      {"RGB", Map{{"shape", List{1, 3, 24, 32}}, {"rgb2bgr", false}}, rgb},
      {"BGR", Map{{"shape", List{1, 3, 24, 32}}, {"rgb2bgr", true}}, sized},
      {"BGR of a flag of 1", Map{{"shape", List{1, 3, 24, 32}}, {"rgb2bgr", int64_t{1}}}, sized},
      {"grey", Map{{"shape", List{1, 1, 24, 32}}, {"rgb2bgr", false}}, grey},
      {"grey of BGR", Map{{"shape", List{1, 1, 24, 32}}, {"rgb2bgr", true}}, grey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Array> out = _load_input_as_array({file}, {&c.rec}, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape(), (Shape{1, 24, 32, c.want.channels()}));
    ASSERT_EQ(out[0].nbytes(), c.want.total() * c.want.elemSize());
    EXPECT_EQ(0, std::memcmp(out[0].raw(), c.want.data, out[0].nbytes()));
  }
}

TEST_F(DemoLoader, ShapeSets) {
  const std::string sq320 = png("sq320.png", test::picture(32, 32, 1));
  const std::string sq300 = png("sq300.png", test::picture(30, 30, 2));
  const std::vector<std::vector<Shape>> two = {{{1, 3, 24, 24}}, {{1, 3, 32, 32}}};
  // A single set is not consulted: the input's own shape is, and images are resized to it.
  EXPECT_EQ(load({sq300}, {{1, 3, 24, 24}}, {{{1, 3, 32, 32}}})[0].shape(), (Shape{1, 24, 24, 3}));
  // With two sets an image keeps its size and must match one of them; so must an array.
  EXPECT_EQ(load({sq320}, {{1, 3, 24, 24}}, two)[0].shape(), (Shape{1, 32, 32, 3}));
  EXPECT_THAT(error_of([&] {
                load({sq300}, {{1, 3, 24, 24}}, two);
              }),
              HasSubstr("input " + sq300 + " shape mismatch: (30, 30, 3), expect: [[1, 3, 24, 24], [1, 3, 32, 32]]"));
  const std::string set2 = npy("set2.npy", iota_array(DType::float32, {1, 3, 32, 32}));
  EXPECT_EQ(load({set2}, {{1, 3, 24, 24}}, two)[0].shape(), (Shape{1, 32, 32, 3}));
  const std::string other = npy("other.npy", iota_array(DType::float32, {1, 3, 28, 28}));
  EXPECT_THAT(error_of([&] {
                load({other}, {{1, 3, 24, 24}}, two);
              }),
              HasSubstr("shape mismatch: (1, 3, 28, 28), expect: [[1, 3, 24, 24], [1, 3, 32, 32]]"));
}

}  // namespace
}  // namespace vexa
