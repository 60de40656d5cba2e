// The Darknet loader and check: a configuration of every section the converter takes, with
// weights written here in Darknet's layout, agrees with OpenCV's Darknet reader; the path
// checks and a short weights file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loader_fixture.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

constexpr const char* kCfg = R"([net]
width=16
height=16
channels=3

[convolutional]
batch_normalize=1
filters=8
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
filters=8
size=3
pad=1
groups=2
activation=mish

[shortcut]
from=-2
activation=linear

[convolutional]
filters=4
size=1
activation=swish

[upsample]
stride=2

[route]
layers=-1,0

[convolutional]
filters=6
size=3
stride=2
pad=1
activation=logistic

[route]
layers=-1
groups=2
group_id=1

[convolutional]
filters=7
size=1
activation=linear

[region]
anchors=1,1
classes=2
coords=4
num=1
softmax=1

[route]
layers=7

[avgpool]

[connected]
output=5
activation=leaky

[dropout]
probability=0.5

[softmax]
)";

struct Blob {
  int count;
  float lo, hi;
};

// The weights: a header (version 0.2.0, seen images as uint64), then per layer its blobs
// (count, bounds) in Darknet's order.
std::string weights_bytes(const std::vector<Blob>& blobs) {
  std::string out;
  const auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  const int32_t version[3] = {0, 2, 0};
  const uint64_t seen = 0;
  put(version, sizeof version);
  put(&seen, sizeof seen);
  std::mt19937 rng(3);
  for (const Blob& b : blobs) {
    std::uniform_real_distribution<float> u(b.lo, b.hi);
    for (int i = 0; i < b.count; ++i) {
      const float v = u(rng);
      put(&v, sizeof v);
    }
  }
  return out;
}

std::string weights_bytes() {
  return weights_bytes({
      {8, -0.5f, 0.5f},
      {8, 0.5f, 1.5f},
      {8, -0.2f, 0.2f},
      {8, 0.5f, 2.0f},
      {8 * 3 * 9, -0.5f, 0.5f},  // 001
      {8, -0.5f, 0.5f},
      {8 * 4 * 9, -0.5f, 0.5f},  // 003
      {4, -0.5f, 0.5f},
      {4 * 8, -0.5f, 0.5f},  // 005
      {6, -0.5f, 0.5f},
      {6 * 12 * 9, -0.3f, 0.3f},  // 008
      {7, -0.5f, 0.5f},
      {7 * 3, -0.5f, 0.5f},  // 010
      {5, -0.5f, 0.5f},
      {5 * 6, -1.0f, 1.0f},  // 014
  });
}

class DarknetLoader : public CheckedEngine {
 protected:
  void SetUp() override {
    CheckedEngine::SetUp();
    write_file_atomic(cfg, kCfg);
    write_file_atomic(weights, weights_bytes());
  }
  std::string cfg = dir.file("net.cfg"), weights = dir.file("net.weights");
};

TEST_F(DarknetLoader, EverySectionAgreesWithOpenCV) {
  LogRecorder log;
  ASSERT_EQ(engine.load_darknet(cfg, weights), 0);
  EXPECT_TRUE(log.has("darknet check ..."));
  EXPECT_EQ(engine.ori_model_path, cfg);
  ASSERT_TRUE(engine.ori_outputs);
  ASSERT_EQ(engine.ori_outputs->size(), 2u);  // the region's input, the softmax
  EXPECT_EQ((*engine.ori_outputs)[0].shape(), (Shape{1, 7, 8, 8}));
  EXPECT_LE(worst_relative_difference(engine), 1e-4);
  EXPECT_TRUE(std::filesystem::exists(engine.temp_dir->path() + "/tmp.onnx"));
}

// Each [yolo] head, like a [region], is not converted: the map it reads, which it would
// decode, is a graph output, the heads in the configuration's order. OpenCV decodes them;
// the check compares the maps.
constexpr const char* kYoloCfg = R"([net]
width=32
height=32
channels=3

[convolutional]
batch_normalize=1
filters=8
size=3
stride=2
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
size=1
stride=1
pad=1
filters=14
activation=linear

[yolo]
mask = 2,3
{0}
[route]
layers = -4

[convolutional]
filters=8
size=1
stride=1
pad=1
activation=leaky

[upsample]
stride=2

[route]
layers = -1, 0

[convolutional]
size=1
stride=1
pad=1
filters=14
activation=linear

[yolo]
mask = 0,1
{0})";

TEST_F(DarknetLoader, YoloHeadsAreTheOutputsInTheirOrder) {
  write_file_atomic(cfg, fmt::format(kYoloCfg,
                                     "anchors = 10,14,  23,27,  37,58,  81,82\nclasses=2\nnum=4\n"
                                     "jitter=.3\nscale_x_y = 1.05\niou_loss=ciou\nignore_thresh = .7\n"
                                     "nms_kind=greedynms\nbeta_nms=0.6\nrandom=0\n"));
  write_file_atomic(weights, weights_bytes({
                                 {8, -0.5f, 0.5f},
                                 {8, 0.5f, 1.5f},
                                 {8, -0.2f, 0.2f},
                                 {8, 0.5f, 2.0f},
                                 {8 * 3 * 9, -0.5f, 0.5f},  // 001
                                 {16, -0.5f, 0.5f},
                                 {16, 0.5f, 1.5f},
                                 {16, -0.2f, 0.2f},
                                 {16, 0.5f, 2.0f},
                                 {16 * 8 * 9, -0.5f, 0.5f},  // 003
                                 {14, -0.5f, 0.5f},
                                 {14 * 16, -0.5f, 0.5f},  // 005
                                 {8, -0.5f, 0.5f},
                                 {8 * 16, -0.5f, 0.5f},  // 008
                                 {14, -0.5f, 0.5f},
                                 {14 * 16, -0.5f, 0.5f},  // 011
                             }));
  ASSERT_EQ(engine.load_darknet(cfg, weights), 0);
  EXPECT_EQ(engine.ir->outputs, (std::vector<std::string>{"005_convolutional", "011_convolutional"}));
  ASSERT_TRUE(engine.ori_outputs);
  ASSERT_EQ(engine.ori_outputs->size(), 2u);
  EXPECT_EQ((*engine.ori_outputs)[0].shape(), (Shape{1, 14, 4, 4}));
  EXPECT_EQ((*engine.ori_outputs)[1].shape(), (Shape{1, 14, 16, 16}));
  EXPECT_LE(worst_relative_difference(engine), 1e-4);
}

TEST_F(DarknetLoader, PathChecksAndShortWeights) {
  const std::string upper = dir.file("net.CFG");
  write_file_atomic(upper, kCfg);
  struct Case {
    const char* name;
    std::string model, weights, error;
  };
  const std::vector<Case> cases = {
      {"missing configuration", dir.file("none.cfg"), dir.file("none.weights"),
       "Model file " + dir.file("none.cfg") + " not exists!"},
      {"extension in capitals", upper, weights,
       "The extension of 'net.CFG' is not '.cfg', please check if the model is correct!"},
      {"missing weights", cfg, dir.file("none.weights"), "Weight file " + dir.file("none.weights") + " not exists!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of([&] { engine.load_darknet(c.model, c.weights); }), HasSubstr(c.error));
  }
  const std::string bytes = weights_bytes();
  write_file_atomic(weights, bytes.substr(0, bytes.size() - 4 * 10));
  EXPECT_THAT(error_of([&] { engine.load_darknet(cfg, weights); }),
              ::testing::ContainsRegex("The weights file " + weights +
                                       " ends in layer 014_connected \\(its [a-z ]+, which begin at byte [0-9]+\\): "
                                       "[0-9]+ more bytes are needed!"));
  write_file_atomic(weights, bytes + "tail");
  EXPECT_THAT(error_of([&] { engine.load_darknet(cfg, weights); }),
              HasSubstr(fmt::format("holds 4 bytes more than the configuration's layers need (from byte {} on)!",
                                    bytes.size())));
}

// Numbers are read as Darknet's C ints: one beyond them, or with a blank inside, is refused
// naming the layer, the key and the line; blanks around keys, values and list items go, and so
// does a comment after a number or a list, as OpenCV's reader takes them.
TEST_F(DarknetLoader, OptionsThatAreNoIntegerOfDarknetAreRefused) {
  struct Case {
    std::string from, to, option, error;
  };
  const std::string range = " does not fit a 32-bit integer (-2147483648 to 2147483647), as Darknet reads it!";
  const Case cases[] = {
      {"filters=8\n", "filters=4611686018427387904\n", "filters=4611686018427387904 of layer 001_convolutional", range},
      {"filters=8\n", "filters = 4 4\n", "filters=4 4 of layer 001_convolutional", " is not an integer!"},
      {"height=16\n", "height=2147483648\n", "height=2147483648 of layer 000_net", range},
      {"layers=-1,0\n", "layers = -1, 99999999999999999999\n", "layers=-1, 99999999999999999999 of layer 007_route",
       range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kCfg;
    const size_t at = text.find(c.from);
    text.replace(at, c.from.size(), c.to);
    write_file_atomic(cfg, text);
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    EXPECT_EQ(error_of([&] { engine.load_darknet(cfg, weights); }),
              fmt::format("The option {} (line {}){}", c.option, line, c.error));
  }
  std::string spaced = kCfg;
  for (const auto& [from, to] : {std::pair{"layers=-1,0", " layers = -1 , 0 "},
                                 {"filters=8", "filters\t=\t8"},
                                 {"[maxpool]", "[ maxpool ]"},
                                 {"filters=8", "filters=8  # trailing"},
                                 {"size=2\n", "size=2;window\n"},
                                 {"pad=1\n", "pad=1\ndilation=1 # none\n"},
                                 {"layers=7", "layers=7 ; the region's input"}})
    spaced.replace(spaced.find(from), std::string_view(from).size(), to);
  write_file_atomic(cfg, spaced);
  EXPECT_EQ(engine.load_darknet(cfg, weights), 0);
  EXPECT_LE(worst_relative_difference(engine), 1e-4);
}

// An input beyond one tensor of the evaluator is refused before its check data are made,
// naming it, its sizes and its bytes.
TEST_F(DarknetLoader, AnInputBeyondOneTensorIsRefusedNamingItsSizes) {
  std::string text = kCfg;
  for (const auto& [from, to] : {std::pair{"width=16", "width=65536"}, {"height=16", "height=65536"}})
    text.replace(text.find(from), std::string_view(from).size(), to);
  write_file_atomic(cfg, text);
  EXPECT_EQ(error_of([&] { engine.load_darknet(cfg, weights); }),
            "The model input '000_net' of shape (1, 3, 65536, 65536) would take 51539607552 bytes of float32 data, "
            "more than the 4294967296 bytes of one tensor!");
}

// OpenCV's Darknet reader computes NaN for a fully connected layer with batch
// normalisation: that reference is warned about, as NaN on the converted side is.
TEST_F(DarknetLoader, AReferenceOfNaNIsWarnedAbout) {
  const std::string bn_cfg = dir.file("bn.cfg"), bn_weights = dir.file("bn.weights");
  write_file_atomic(bn_cfg,
                    "[net]\nwidth=4\nheight=4\nchannels=1\n\n[connected]\noutput=3\nbatch_normalize=1\n"
                    "activation=linear\n");
  // A connected layer's blobs: biases, weights, then scales, rolling means and variances.
  write_file_atomic(
      bn_weights,
      weights_bytes({{3, -0.5f, 0.5f}, {3 * 16, -0.5f, 0.5f}, {3, 0.5f, 1.5f}, {3, -0.2f, 0.2f}, {3, 0.5f, 2.0f}}));
  LogRecorder log;
  ASSERT_EQ(engine.load_darknet(bn_cfg, bn_weights), 0);
  ASSERT_TRUE(engine.ori_outputs);
  ASSERT_TRUE(std::isnan((*engine.ori_outputs)[0].to_vector<float>()[0])) << "OpenCV now computes this layer";
  EXPECT_TRUE(log.has("NAN should not be in 0th output of the darknet reference, check will be ignored"));
}

}  // namespace
}  // namespace vexa
