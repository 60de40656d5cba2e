// Snapshot files of the accuracy analysis, the file stems of colliding tensor names, the
// histogram and milestones of the distribution charts and the charts themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "../common/error_of.h"
#include "../common/quant_fixture.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/simulator/charts.h"
#include "vexa/simulator/distribution.h"
#include "vexa/simulator/simulator.h"
#include "vexa/simulator/snapshot.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test_common::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::string text = read_file(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

Array iota_f32(Shape shape) {
  Array a(DType::float32, shape);
  float* p = a.mutable_data<float>();
  for (int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<float>(i);
  return a;
}

TEST(TensorFileNames, CollidingNamesGetNumberedStems) {
  TensorFileNames names;
  EXPECT_EQ(names.stem("conv1/out:0"), "conv1_out_0");
  EXPECT_EQ(names.stem("blk.2;x"), "blk_2_x");
  EXPECT_EQ(names.stem("a.b"), "a_b");
  EXPECT_EQ(names.stem("a/b"), "a_b_1");
  EXPECT_EQ(names.stem("a:b"), "a_b_2");
  EXPECT_EQ(names.stem("a_b_1"), "a_b_1_1");  // a suffixed stem is taken as well
  EXPECT_EQ(names.stem("a/b"), "a_b_1");      // the same answer every time
}

TEST(Snapshot, PathsOrderAndTypes) {
  TempDir dir;
  TensorFileNames names;
  std::vector<std::string> order;
  FeatureMap f, q;
  f.insert_or_assign("conv1/out:0", iota_f32({1, 3, 2, 2}));
  q.insert_or_assign("conv1/out:0", Array::from_vector(std::vector<int64_t>{5, 6, 7}));
  {
    ScopedEnv env("SNAP_NHWC", nullptr);
    _snapshot_tensor(dir.path(), "conv1/out:0", f, q, order, names);
  }
  EXPECT_THAT(files_under(dir.path()), ElementsAre("golden/conv1_out_0.txt", "golden/npy/conv1_out_0.npy",
                                                   "simulator/conv1_out_0.txt", "simulator/npy/conv1_out_0.npy"));
  EXPECT_EQ(lines_of(dir.file("golden/conv1_out_0.txt")).size(), 12u);
  EXPECT_EQ(lines_of(dir.file("golden/conv1_out_0.txt"))[11], "11");
  EXPECT_THAT(lines_of(dir.file("simulator/conv1_out_0.txt")), ElementsAre("5", "6", "7"));
  const Array back = load_npy(dir.file("simulator/npy/conv1_out_0.npy"));
  EXPECT_EQ(back.dtype(), DType::int64);  // the array file keeps the element type

  // SNAP_NHWC: only "1" switches the text order; the array file keeps the stored order.
  for (const char* v : {"0", "true", "01"}) {
    ScopedEnv env("SNAP_NHWC", v);
    _snapshot_tensor(dir.path(), "conv1/out:0", f, {}, order, names);
    EXPECT_EQ(lines_of(dir.file("golden/conv1_out_0.txt"))[1], "1") << v;
  }
  ScopedEnv env("SNAP_NHWC", "1");
  _snapshot_tensor(dir.path(), "conv1/out:0", f, {}, order, names);
  EXPECT_THAT(lines_of(dir.file("golden/conv1_out_0.txt")),
              ElementsAre("0", "4", "8", "1", "5", "9", "2", "6", "10", "3", "7", "11"));
  const Array stored = load_npy(dir.file("golden/npy/conv1_out_0.npy"));
  EXPECT_EQ(stored.shape(), (Shape{1, 3, 2, 2}));
  EXPECT_EQ(stored.to_vector<float>()[1], 1.0f);
  EXPECT_EQ(order.size(), 5u);

  // A 2-D tensor under SNAP_NHWC fails before any of its files; the list has its entry.
  FeatureMap two;
  two.insert_or_assign("m", iota_f32({2, 2}));
  EXPECT_THAT(error_of([&] { _snapshot_tensor(dir.path(), "m", two, two, order, names); }), HasSubstr("'m'"));
  EXPECT_FALSE(fs::exists(dir.file("golden/m.txt")));
  EXPECT_FALSE(fs::exists(dir.file("simulator/npy/m.npy")));
  EXPECT_EQ(order.back(), "m.txt");
}

TEST(Snapshot, EmptyMapsAndCollidingNames) {
  TempDir dir;
  TensorFileNames names;
  std::vector<std::string> order;
  _snapshot_tensor(dir.path(), "x", {}, {}, order, names);  // nothing made, the entry kept
  EXPECT_TRUE(fs::is_empty(dir.path()));
  FeatureMap q;
  q.insert_or_assign("a.b", Array::from_vector(std::vector<float>{1}));
  q.insert_or_assign("a/b", Array::from_vector(std::vector<float>{2}));
  _snapshot_tensor(dir.path(), "a.b", {}, q, order, names);
  _snapshot_tensor(dir.path(), "a/b", {}, q, order, names);
  EXPECT_THAT(order, ElementsAre("x.txt", "a_b.txt", "a_b_1.txt"));
  EXPECT_THAT(files_under(dir.path()), ElementsAre("simulator/a_b.txt", "simulator/a_b_1.txt", "simulator/npy/a_b.npy",
                                                   "simulator/npy/a_b_1.npy"));
  EXPECT_THAT(lines_of(dir.file("simulator/a_b_1.txt")), ElementsAre("2"));
}

TEST(Histogram, NumpySemantics) {
  // The maximum falls into the last bin; the others are half-open.
  Histogram h = numpy_histogram(Array::from_vector(std::vector<float>{0, 1, 2, 3, 4}), 4);
  EXPECT_THAT(h.hist, ElementsAre(1, 1, 1, 2));
  EXPECT_THAT(h.edges, ElementsAre(0, 1, 2, 3, 4));
  // A constant tensor: the range widened by 0.5 each side, 50 bins of 0.02.
  h = numpy_histogram(Array::from_vector(std::vector<double>{3, 3, 3}), 50);
  EXPECT_DOUBLE_EQ(h.edges.front(), 2.5);
  EXPECT_DOUBLE_EQ(h.edges.back(), 3.5);
  EXPECT_EQ(h.hist[25], 3);  // 3.0 is the lower edge of bin 25
  // Edges of float32 data are float32 values; every value is counted by them.
  h = numpy_histogram(Array::from_vector(std::vector<float>{0.1f, 0.2f, 0.3f, 0.7f}), 3);
  EXPECT_EQ(h.edges[1], static_cast<double>(static_cast<float>(h.edges[1])));
  EXPECT_THAT(h.hist, ElementsAre(2, 1, 1));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const Array& bad : {Array(DType::float32, Shape{0}), Array::from_vector(std::vector<float>{1, nan}),
                           Array::from_vector(std::vector<float>{inf, 1})})
    EXPECT_NE(error_of([&] { numpy_histogram(bad, 50); }), "<no error>");
}

TEST(Histogram, MilestoneTable) {
  // Counts per bin over edges 0..n; the cumulative shares decide the marks.
  struct Case {
    std::vector<int64_t> hist;
    std::vector<std::pair<std::string, double>> marks;
  };
  const std::vector<Case> cases = {
      // The first bin holds 1 %: 0.1 and 0.5 get no mark (left point -1); the others are
      // interpolated inside the bin where the share passes them.
      {{10, 970, 20}, {{"5", 4.0 / 97}, {"95", 94.0 / 97}, {"99.5", 1.75}, {"99.9", 1.95}}},
      // An empty bin to the right: y_dif 0 labels the lower edge of the left bin.
      {{4, 0, 996},
       {{"0.5", 0.0}, {"5", 0.0}, {"95", 1 + 94.6 / 99.6}, {"99.5", 1 + 99.1 / 99.6}, {"99.9", 1 + 99.5 / 99.6}}},
      // A single bin: every milestone skipped.
      {{10}, {}},
  };
  for (const auto& c : cases) {
    Histogram h{c.hist, {}};
    for (size_t i = 0; i <= c.hist.size(); ++i) h.edges.push_back(static_cast<double>(i));
    std::vector<std::pair<std::string, double>> got;
    for (const Milestone& m : chart_milestones(h)) got.emplace_back(m.stone, m.value);
    ASSERT_EQ(got.size(), c.marks.size()) << c.hist.size();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.marks[i].first);
      EXPECT_NEAR(got[i].second, c.marks[i].second, 1e-9) << got[i].first;
    }
  }
}

TEST(Charts, JpegFilesReadableByOpenCV) {
  TempDir dir;
  std::vector<float> v(1000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(i * 0.37) * (i % 7));
  _image_drawing(Array::from_vector(v), "conv1/weight:0", 50, dir.path());
  const cv::Mat img = cv::imread(dir.file("conv1_weight_0.jpg"));
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 4000);
  EXPECT_EQ(img.rows, 2400);

  // A constant tensor draws too; an empty or NaN tensor fails and writes nothing.
  _image_drawing(Array::from_vector(std::vector<float>(20, 1.5f)), "c", 50, dir.path());
  EXPECT_FALSE(cv::imread(dir.file("c.jpg")).empty());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(error_of([&] {
              _image_drawing(Array::from_vector(std::vector<float>{1, nan}), "n", 50, dir.path());
            }),
            "<no error>");
  EXPECT_NE(error_of([&] { _image_drawing(Array(DType::float32, Shape{0}), "e", 50, dir.path()); }), "<no error>");
  EXPECT_THAT(files_under(dir.path()), ElementsAre("c.jpg", "conv1_weight_0.jpg"));
  // A missing folder is named.
  EXPECT_THAT(error_of([&] { _image_drawing(Array::from_vector(v), "w", 50, dir.file("none")); }), HasSubstr("none"));
}

TEST(Charts, DistributionSelection) {
  TempDir dir;
  FeatureMap data;
  data.insert_or_assign("a.b", Array::from_vector(std::vector<float>{1, 2, 3}));
  data.insert_or_assign("a/b", Array::from_vector(std::vector<float>{4, 5}));
  data.insert_or_assign("c", Array::from_vector(std::vector<float>{1, 2}, {1, 2}));
  struct Case {
    DistributeSelection act;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"c"}, {"c.jpg"}},
      {std::vector<std::string>{}, {"a_b.jpg", "a_b_1.jpg", "c.jpg"}},
      {true, {"a_b.jpg", "a_b_1.jpg", "c.jpg"}},
  };
  for (const auto& c : cases) {
    TempDir out;
    TensorFileNames names;
    _save_data_distribution(out.path(), data, c.act, &names);
    EXPECT_EQ(files_under(out.path()), c.files);
  }
  // Weight mode draws the one array under its name.
  _save_data_distribution(dir.path(), Array::from_vector(std::vector<float>{1, 2}, {2, 1}), "w.0");
  EXPECT_THAT(files_under(dir.path()), ElementsAre("w_0.jpg"));
}

// Weights whose names give one file-safe name keep apart in the weight charts.
TEST(Charts, WeightChartsOfCollidingNames) {
  test::ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2, 2, 2})
      .init("k.0", test::random_array({2, 2, 1, 1}, 3), false)
      .init("k/0", test::random_array({2, 2, 1, 1}, 4), false)
      .node("Conv", {"x", "k.0"}, {"c"}, "conv1")
      .node("Conv", {"c", "k/0"}, {"y"}, "conv2")
      .output("y", std::vector<int64_t>{1, 2, 2, 2});
  IRGraphOptions o;
  o.initializer_dat = std::make_shared<WeightStore>();
  IRGraph ir(b.build(), o);
  const Value shape(int_list({1, 2, 2, 2}));
  Map meta;
  meta.insert_or_assign(
      "attrs",
      Value(Map{
          {"x", Value(Map{{"idx", 0},
                          {"is_output", false},
                          {"shape", shape},
                          {"dtype", "float32"},
                          {"layout", "nchw"},
                          {"mean", real_list({0, 0})},
                          {"std", real_list({1, 1})},
                          {"rgb2bgr", false}})},
          {"y",
           Value(Map{{"idx", 0}, {"is_output", true}, {"shape", shape}, {"dtype", "float32"}, {"layout", "nchw"}})}}));
  FeatureMap feed;
  feed.insert_or_assign("x", test::random_array({1, 2, 2, 2}, 5));
  QuantTab tab = test::calibrate(ir, meta, {feed});
  TempDir dir;
  const SimulatorDebug saved = simulator_debug();
  SimulatorDebug all = saved;
  all.DEBUG_SAVE_DISTRIBUTE = true;
  set_simulator_debug(all);
  Simulator sim(ir, meta, tab, {.out_dir = dir.path(), .log = false});
  (void)sim.inference(InputList{feed.at("x")}, {"nchw"}, {0});
  set_simulator_debug(saved);
  for (const char* side : {"golden_weight_distribute", "simulator_weight_distribute"})
    EXPECT_THAT(files_under(dir.file(side)), ElementsAre("k_0.jpg", "k_0_1.jpg")) << side;
}

}  // namespace
}  // namespace vexa
