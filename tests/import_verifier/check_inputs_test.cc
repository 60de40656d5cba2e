// Check inputs of three-channel images from the sample picture, the dataset export of the
// check data capture and the Caffe backend switch.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "support/npy.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {
namespace {

using namespace test;

// With mean 0 and std 255 the feed is the raw value divided by 255, which the test below relies
// on.
Map image_record(const std::string& layout, List shape) {
  return Map{{"shape", std::move(shape)},    {"layout", layout},      {"mean", ints({0, 0, 0})},
             {"std", ints({255, 255, 255})}, {"range", ints({0, 1})}, {"dtype", "float32"}};
}

TEST(SamplePicture, ThreeChannelInputsTakeIt) {
  const auto [feed, raw] = create_random_data(image_record("nchw", ints({2, 3, 224, 224})));
  ASSERT_EQ(raw.dtype(), DType::uint8);
  ASSERT_EQ(raw.shape(), (Shape{2, 3, 224, 224}));
  const std::vector<double> r = raw.to_vector<double>(), f = feed.to_vector<double>();
  const size_t half = r.size() / 2;
  // Each half is one batch element of 3 * 224 * 224 = 150528 values.
  EXPECT_TRUE(std::equal(r.begin(), r.begin() + half, r.begin() + half));  // both batch elements
  for (size_t i = 0; i < r.size(); i += 97) EXPECT_FLOAT_EQ(f[i], r[i] / 255);
  // A picture, not noise: neighbouring pixels mostly agree.
  size_t close = 0;
  // In nchw, values next to each other are horizontal neighbours, apart from the jumps at row and
  // channel ends, which are too few to matter for the 90% bound.
  for (size_t i = 0; i + 1 < half; ++i) close += std::abs(r[i] - r[i + 1]) <= 8;
  EXPECT_GT(close, half * 9 / 10);
  // A second call must give the same raw data.
  EXPECT_TRUE(raw.equals(create_random_data(image_record("nchw", ints({2, 3, 224, 224}))).second));

  // nhwc holds the same picture, channels last.
  const auto [feed_hwc, raw_hwc] = create_random_data(image_record("nhwc", ints({1, 224, 224, 3})));
  ASSERT_EQ(raw_hwc.shape(), (Shape{1, 224, 224, 3}));
  const std::vector<double> h = raw_hwc.to_vector<double>();
  for (size_t c = 0; c < 3; ++c)
    for (size_t p = 0; p < 224 * 224; p += 101) EXPECT_EQ(h[p * 3 + c], r[c * 224 * 224 + p]);
  EXPECT_FLOAT_EQ(feed_hwc.to_vector<double>()[5], h[5] / 255);

  // One channel: random integers.
  Map one = image_record("nchw", ints({1, 1, 28, 28}));
  // Mean and std hold one entry per channel, so both shrink to one.
  one.insert_or_assign("mean", ints({0}));
  one.insert_or_assign("std", ints({255}));
  const std::vector<double> g = create_random_data(one).second.to_vector<double>();
  size_t close_g = 0;
  for (size_t i = 0; i + 1 < g.size(); ++i) close_g += std::abs(g[i] - g[i + 1]) <= 8;
  // Integers drawn evenly from 0 to 255 would differ by at most 8 in about 6.5% of pairs, well
  // under this quarter.
  EXPECT_LT(close_g, g.size() / 4);
}

TEST(CheckDataCapture, DatasetExport) {
  TempDir dir;
  const Array a = Array::from_vector(std::vector<float>{1, 2}, {1, 2});
  const Array b = Array::from_vector(std::vector<uint8_t>{3, 4, 5}, {1, 3});
  ArrayMap raw;
  raw.insert_or_assign("in/a", a);
  raw.insert_or_assign("b", b);
  // The setting is shared by the whole process, so it is put back right after the call; the second
  // half of the test needs it off again.
  load_check_settings().gen_dataset = true;
  _save_inputs_and_outputs(raw, {a}, raw, {}, dir.path());
  load_check_settings().gen_dataset = GEN_DATASET;
  // One line per saved input set, with two spaces after each file name. The name "in/a" holds a
  // slash, so its file is named through file_name.
  EXPECT_EQ(read_file(dir.file(std::string(kCheckDatasetList))), file_name("in/a") + ".npy  b.npy  \n");
  EXPECT_TRUE(load_npy(dir.file(file_name("in/a") + ".npy")).equals(a));
  EXPECT_TRUE(load_npy(dir.file("b.npy")).equals(b));

  // A fresh directory, as the list written above would otherwise still be found.
  TempDir off;
  _save_inputs_and_outputs(raw, {a}, raw, {}, off.path());
  EXPECT_FALSE(std::filesystem::exists(off.file(std::string(kCheckDatasetList))));
}

TEST(LoadCheckSettings, UseQzCaffeOnlyForOne) {
  EXPECT_FALSE(use_qz_caffe_of(nullptr));
  // " 1" and "11" make sure that the value is neither trimmed nor matched by its first character.
  for (const char* v : {"", "0", "true", " 1", "11"}) EXPECT_FALSE(use_qz_caffe_of(v)) << v;
  EXPECT_TRUE(use_qz_caffe_of("1"));
  // The export test counts on this default being off.
  EXPECT_FALSE(GEN_DATASET);
}

}  // namespace
}  // namespace vexa
