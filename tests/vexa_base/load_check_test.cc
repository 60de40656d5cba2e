// Check inputs of the load check: fixed values, generated data per element type, the
// normalising float32 road and check data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "support/npy.h"
#include "vexa/import_verifier/load_check.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Builds by hand the part of an input record that create_random_data needs, without making a
// graph. It sets neither "values" nor "check_data", so data is generated unless a test adds one of
// them.
Map record(const std::string& dtype, List shape, List mean, List std, List range = ints({0, 1})) {
  return Map{{"shape", std::move(shape)}, {"layout", "nchw"},          {"mean", std::move(mean)},
             {"std", std::move(std)},     {"range", std::move(range)}, {"dtype", dtype}};
}

// Index 1 picks the second array. Feed and raw both share its buffer, so nothing is copied or
// normalised, and writing to either would change the configured array.
TEST(CreateRandomData, FixedValuesComeUnchanged) {
  const Array a(DType::float32, {1, 2}), b(DType::float32, {1, 3});
  const auto [feed, raw] = create_random_data(Map{{"values", List{a, b}}}, {}, 1);
  EXPECT_TRUE(feed.shares_buffer_with(b));
  EXPECT_TRUE(raw.shares_buffer_with(b));
}

TEST(CreateRandomData, GeneratedDataByElementType) {
  struct Case {
    const char* dtype;
    List range;
    DType want;
    double low, high;  // bounds of every element, inclusive
  };
  // The upper end of a range is exclusive: [0, 1000) gives at most 999, and [0, 1) gives zeros
  // only. uint8, int8 and bool do not follow the given range: with [0, 1] they still spread over
  // the bounds listed here.
  const std::vector<Case> cases = {
      {"int64", ints({0, 1}), DType::int64, 0, 0},    {"int64", ints({0, 1000}), DType::int64, 0, 999},
      {"int32", ints({-5, 5}), DType::int32, -5, 4},  {"uint8", ints({0, 1}), DType::uint8, 0, 255},
      {"int8", ints({0, 1}), DType::int8, -128, 126}, {"bool", ints({0, 1}), DType::bool_, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    // 4 * 256 = 1024 elements are enough for the spread check below. For uint8 the drawn values
    // must span at least 255 * 0.9 = 229.5.
    const Map rec = record(c.dtype, ints({4, 256}), ints({0}), ints({1}), c.range);
    const auto [feed, raw] = create_random_data(rec);
    EXPECT_EQ(feed.dtype(), c.want);
    EXPECT_EQ(feed.shape(), (Shape{4, 256}));
    const std::vector<double> v = feed.to_vector<double>();
    const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    EXPECT_GE(lo, c.low);
    EXPECT_LE(hi, c.high);
    EXPECT_GE(hi - lo, (c.high - c.low) * 0.9);               // the whole range is drawn from
    EXPECT_TRUE(feed.equals(create_random_data(rec).first));  // seeded: the same every call
    EXPECT_TRUE(raw.equals(feed));
  }
}

TEST(CreateRandomData, FloatRoads) {
  // Trivial mean and std: values in [-1, 1), both values equal.
  const auto [f1, r1] = create_random_data(record("float32", ints({1, 3, 8, 8}), ints({0, 0, 0}), ints({1, 1, 1})));
  EXPECT_EQ(f1.dtype(), DType::float32);
  EXPECT_TRUE(f1.equals(r1));
  // Equal contents but separate buffers, so a change to the feed does not reach the raw data.
  EXPECT_FALSE(f1.shares_buffer_with(r1));
  for (float x : f1.values<float>()) {
    EXPECT_GE(x, -1.0f);
    EXPECT_LT(x, 1.0f);
  }
  // Normalised along axis 1: feed = (raw - mean) / std, raw as uint8.
  const Map rec = record("float32", ints({1, 2, 3}), List{10.0, 20.0}, List{2.0, 4.0});
  const auto [f2, r2] = create_random_data(rec);
  EXPECT_EQ(r2.dtype(), DType::uint8);
  const std::vector<double> raw = r2.to_vector<double>(), feed = f2.to_vector<double>();
  for (size_t i = 0; i < raw.size(); ++i) {
    // Elements 0 to 2 belong to channel 0 and 3 to 5 to channel 1. A raw 30 in channel 1 becomes
    // (30 - 20) / 4 = 2.5.
    const size_t c = i / 3;
    EXPECT_FLOAT_EQ(feed[i], (raw[i] - (c ? 20.0 : 10.0)) / (c ? 4.0 : 2.0));
  }
  // A new shape replaces the record's.
  EXPECT_EQ(create_random_data(rec, {1, 2, 5}).first.shape(), (Shape{1, 2, 5}));
}

TEST(CreateRandomData, CheckDataAndRefusals) {
  TempDir dir;
  const Array arr = Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4});
  save_npy(dir.file("d.npy"), arr);
  Map rec = record("float32", ints({1, 4}), ints({0}), ints({1}));
  // The spaces around the path are deliberate: they have to be trimmed before the file is opened.
  rec.insert_or_assign("check_data", "  " + dir.file("d.npy") + " ");
  EXPECT_TRUE(create_random_data(rec).first.equals(arr));
  rec.insert_or_assign("check_data", arr);
  EXPECT_TRUE(create_random_data(rec).first.equals(arr));

  struct Case {
    const char* name;
    Map rec;
    std::string error;
  };
  Map txt = record("float32", ints({1, 4}), ints({0}), ints({1}));
  // The extension is lowered before it is compared, as the message shows with .txt. The refusal
  // needs no file at that path.
  txt.insert_or_assign("check_data", "/data/a.TXT");
  Map lst = record("float32", ints({1, 4}), ints({0}), ints({1}));
  lst.insert_or_assign("check_data", List{});
  // The size cases sit around 2^32 bytes: 3 * 65536 * 65536 * 4 = 51539607552, and 4 * 1024 * 1024
  // * 1025 = 4299161600 is above 4294967296 too. The last has 2^80 elements, whose count does not
  // fit into 64 bits, so it gets a text without a number.
  const std::vector<Case> cases = {
      {"text file", txt, "Not support file_ext = .txt in file '/data/a.TXT'"},
      {"list", lst, "Not support check_data type!"},
      {"float16", record("float16", ints({1, 4}), ints({0}), ints({1})), "Not support input data type 'float16'!"},
      {"beyond one tensor", record("float32", ints({1, 3, 65536, 65536}), ints({0}), ints({1})),
       "The model input 'x' of shape (1, 3, 65536, 65536) would take 51539607552 bytes of float32 data, more than "
       "the 4294967296 bytes of one tensor!"},
      {"one more byte", record("uint8", ints({4, 1024, 1024, 1025}), ints({0}), ints({1})),
       "would take 4299161600 bytes of uint8 data"},
      {"beyond 2^64", record("int64", ints({int64_t{1} << 40, int64_t{1} << 40}), ints({0}), ints({1})),
       "would take more than 2^64 bytes of int64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the input's name, which the message about the size quotes.
    EXPECT_THAT(error_of([&] { create_random_data(c.rec, {}, 0, "x"); }), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vexa
