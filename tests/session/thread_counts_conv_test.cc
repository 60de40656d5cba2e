// Convolutions at the edges of every kernel choice, each at every thread count: the values
// are the same bit for bit at one thread and at every core.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../common/model_builder.h"
#include "../common/thread_counts.h"

namespace vexa::test {
namespace {

using Ints = std::vector<std::pair<std::string, std::vector<int64_t>>>;

struct ConvCase {
  std::string name;
  Shape x;    // the input of the convolution under test
  Shape w;    // its weights
  Ints ints;  // its attribute lists
  int64_t group = 1;
  // The input comes from a 3x3 convolution and a Relu before it (held channels-last between
  // the two), else from the feed (plain).
  bool after_conv = true;
  // After it: "relu", "add" (a second convolution's output of the same shape, a 1x1 of the
  // same input), "add_relu", "sigmoid", "tanh", or nothing.
  std::string tail;
  std::string op = "Conv";
};

void set_ints(onnx::NodeProto& n, const Ints& ints) {
  for (const auto& [name, v] : ints) *n.add_attribute() = attr(name, v);
}

onnx::ModelProto conv_case_model(const ConvCase& c) {
  ModelBuilder b(17);
  uint32_t seed = 11;
  std::string x = "x";
  if (c.after_conv) {
    b.input("image", DType::float32);
    b.init("w0", seeded_normal({c.x[1], 3, 3, 3}, seed++, 0.3f), false);
    b.init("b0", seeded_normal({c.x[1]}, seed++, 0.1f), false);
    b.node("Conv", {"image", "w0", "b0"}, {"s0"});
    set_ints(b.last(), {{"pads", {1, 1, 1, 1}}});
    b.node("Relu", {"s0"}, {"x"});
  } else {
    b.input("x", DType::float32);
  }
  const float scale = 1.0f / static_cast<float>(std::max<int64_t>(1, c.w[1] * c.w[2]));
  b.init("w", seeded_normal(c.w, seed++, std::sqrt(scale)), false);
  const int64_t m = c.op == "Conv" ? c.w[0] : c.w[1] * c.group;
  b.init("b", seeded_normal({m}, seed++, 0.1f), false);
  b.node(c.op, {x, "w", "b"}, {"y"});
  set_ints(b.last(), c.ints);
  if (c.group != 1) *b.last().add_attribute() = attr("group", c.group);
  std::string out = "y";
  if (c.tail == "add" || c.tail == "add_relu") {
    // A 1x1 convolution with the same strides gives the other operand of the output's shape.
    Ints strides;
    for (const auto& [name, v] : c.ints)
      if (name == "strides") strides.push_back({name, v});
    const int64_t in_c = c.x[1];
    Shape w2{m, in_c};
    for (size_t i = 2; i < c.x.size(); ++i) w2.push_back(1);
    b.init("w2", seeded_normal(w2, seed++, 0.3f), false);
    b.node("Conv", {x, "w2"}, {"p"});
    set_ints(b.last(), strides);
    b.node("Add", {"p", "y"}, {"s"});
    out = "s";
  }
  if (c.tail == "relu" || c.tail == "add_relu") {
    b.node("Relu", {out}, {"r"});
    out = "r";
  } else if (c.tail == "sigmoid" || c.tail == "tanh") {
    b.node(c.tail == "tanh" ? "Tanh" : "Sigmoid", {out}, {"r"});
    out = "r";
  }
  b.output(out, kUntyped);
  return b.model;
}

void check(const std::vector<ConvCase>& cases) {
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    Shape in = c.x;
    session::Feed feed;
    if (c.after_conv) {
      in[1] = 3;
      feed["image"] = seeded_normal(in, 5);
    } else {
      feed["x"] = seeded_normal(in, 5);
    }
    expect_same_at_every_thread_count(conv_case_model(c), feed);
  }
}

const Ints k3 = {{"pads", {1, 1, 1, 1}}};
const Ints k3s2 = {{"pads", {1, 1, 1, 1}}, {"strides", {2, 2}}};
const Ints k1s2 = {{"strides", {2, 2}}};

// 3x3 convolutions of stride 1 around the tile counts (2x2 outputs a tile) and channel counts
// where the Winograd kernel and the direct ones part: 24 tiles, 32 input channels, fewer tiles
// than output channels (by panels), transformed inputs past 1 MB, one panel of output channels.
TEST(ThreadCounts, ThreeByThreeConvolutions) {
  check({
      {"7x7 512 channels", {1, 512, 7, 7}, {512, 512, 3, 3}, k3},
      {"8x8 64 to 16, 16 tiles", {1, 64, 8, 8}, {16, 64, 3, 3}, k3, 1, true, "relu"},
      {"10x10 32 channels", {1, 32, 10, 10}, {32, 32, 3, 3}, k3, 1, true, "relu"},
      {"14x14 24 to 64", {1, 24, 14, 14}, {64, 24, 3, 3}, k3, 1, true, "relu"},
      {"14x14 48 to 48", {1, 48, 14, 14}, {48, 48, 3, 3}, k3, 1, true, "relu"},
      {"14x14 32 to 32", {1, 32, 14, 14}, {32, 32, 3, 3}, k3},
      {"14x14 256 to 256", {1, 256, 14, 14}, {256, 256, 3, 3}, k3, 1, true, "add_relu"},
      {"16x16 64 to 64", {1, 64, 16, 16}, {64, 64, 3, 3}, k3, 1, true, "add"},
      {"22x22 64 to 96", {1, 64, 22, 22}, {96, 64, 3, 3}, k3, 1, true, "relu"},
      {"28x28 128 to 128", {1, 128, 28, 28}, {128, 128, 3, 3}, k3, 1, true, "add_relu"},
      {"38x38 64 to 64", {1, 64, 38, 38}, {64, 64, 3, 3}, k3, 1, true, "relu"},
      {"56x56 64 to 64", {1, 64, 56, 56}, {64, 64, 3, 3}, k3, 1, true, "relu"},
      {"odd 27x19, batch 2", {2, 40, 27, 19}, {40, 40, 3, 3}, k3, 1, true, "sigmoid"},
      {"plain input 30x30 64", {1, 64, 30, 30}, {64, 64, 3, 3}, k3, 1, false},
      {"28x28 256 to 256", {1, 256, 28, 28}, {256, 256, 3, 3}, k3, 1, true, "add_relu"},
      {"32x32 32 to 9 (one panel)", {1, 32, 32, 32}, {9, 32, 3, 3}, k3, 1, true},
      {"32x32 32 to 17 (two panels)", {1, 32, 32, 32}, {17, 32, 3, 3}, k3, 1, true},
  });
}

// Windows on either side of the size up to which oneDNN's brgemm kernel sums each output in one
// order whatever the sub-problem (1728 values): the split follows the thread count below it and
// is made alike at every count above. Strided 3x3 (no Winograd), 5x5 and 7x7 windows; few rows
// and many output channels (channel ranges).
TEST(ThreadCounts, WindowsAroundTheWholeWindowSize) {
  check({
      {"3x3 stride 2 192 channels", {1, 192, 28, 28}, {96, 192, 3, 3}, k3s2, 1, true, "relu"},
      {"3x3 stride 2 224 channels", {1, 224, 28, 28}, {96, 224, 3, 3}, k3s2, 1, true, "relu"},
      {"3x3 at 7x7 192 to 384", {1, 192, 7, 7}, {384, 192, 3, 3}, k3, 1, true, "add_relu"},
      {"3x3 at 7x7 224 to 384", {1, 224, 7, 7}, {384, 224, 3, 3}, k3, 1, true, "add_relu"},
      {"5x5 64 channels", {1, 64, 28, 28}, {64, 64, 5, 5}, {{"pads", {2, 2, 2, 2}}}, 1, true, "relu"},
      {"5x5 80 channels", {1, 80, 28, 28}, {64, 80, 5, 5}, {{"pads", {2, 2, 2, 2}}}, 1, true, "relu"},
      {"7x7 32 channels batch 2", {2, 32, 14, 14}, {48, 32, 7, 7}, {{"pads", {3, 3, 3, 3}}}, 1, true},
      {"7x7 40 channels batch 2", {2, 40, 14, 14}, {48, 40, 7, 7}, {{"pads", {3, 3, 3, 3}}}, 1, true},
      {"1x1 7x7 512 to 2048", {1, 512, 7, 7}, {2048, 512, 1, 1}, {}, 1, true, "add_relu"},
  });
}

// Strided, 1x1, grouped, depthwise, dilated, 1-D and transposed convolutions, on
// channels-last and plain inputs, alone and with the steps a convolution takes in.
TEST(ThreadCounts, OtherConvolutions) {
  check({
      {"1x1 stride 2 add relu", {1, 32, 112, 112}, {48, 32, 1, 1}, k1s2, 1, true, "add_relu"},
      {"1x1 stride 2 128 to 256", {1, 128, 28, 28}, {256, 128, 1, 1}, k1s2, 1, true, "relu"},
      {"1x1 64 to 256 add", {1, 64, 56, 56}, {256, 64, 1, 1}, {}, 1, true, "add_relu"},
      {"1x1 one pixel", {1, 512, 1, 1}, {128, 512, 1, 1}, {}, 1, true, "relu"},
      {"3x3 stride 2 64 to 128", {1, 64, 56, 56}, {128, 64, 3, 3}, k3s2, 1, true, "relu"},
      {"3x3 stride 2 256 to 512", {1, 256, 14, 14}, {512, 256, 3, 3}, k3s2, 1, true},
      {"grouped 8 a group", {1, 48, 56, 56}, {48, 8, 3, 3}, k3s2, 6, true, "relu"},
      {"grouped 16 a group", {1, 64, 28, 28}, {64, 16, 3, 3}, k3, 4, true, "relu"},
      {"depthwise 3x3", {1, 96, 56, 56}, {96, 1, 3, 3}, k3, 96, true, "relu"},
      {"depthwise 3x3 stride 2", {1, 144, 56, 56}, {144, 1, 3, 3}, k3s2, 144, true, "relu"},
      {"depthwise 5x5", {1, 72, 28, 28}, {72, 1, 5, 5}, {{"pads", {2, 2, 2, 2}}}, 72, true},
      {"depthwise 7x7 960 channels", {1, 960, 7, 7}, {960, 1, 3, 3}, k3, 960, true, "relu"},
      {"grouped dilated", {1, 64, 28, 28}, {64, 16, 3, 3}, {{"pads", {2, 2, 2, 2}}, {"dilations", {2, 2}}}, 4, true},
      {"dilated 3x3", {1, 64, 33, 33}, {64, 64, 3, 3}, {{"pads", {2, 2, 2, 2}}, {"dilations", {2, 2}}}, 1, true},
      {"dilated 3x3 of 2304 values (oneDNN's direct kernel)",
       {1, 256, 28, 28},
       {64, 256, 3, 3},
       {{"pads", {6, 6, 6, 6}}, {"dilations", {6, 6}}},
       1,
       true,
       "relu"},
      {"dilated 3x3 of 8640 values, dilation past the image",
       {1, 960, 12, 12},
       {32, 960, 3, 3},
       {{"pads", {12, 12, 12, 12}}, {"dilations", {12, 12}}},
       1,
       true,
       "relu"},
      {"5x5 24 to 64", {1, 24, 48, 48}, {64, 24, 5, 5}, {{"pads", {2, 2, 2, 2}}}, 1, true, "relu"},
      {"3 channels plain, wide rows", {1, 3, 64, 640}, {16, 3, 3, 3}, k3s2, 1, false, "relu"},
      {"7x7 stride 2 plain", {1, 3, 224, 224}, {64, 3, 7, 7}, {{"pads", {3, 3, 3, 3}}, {"strides", {2, 2}}}, 1, false},
      {"1-D stride 2 dilation 2",
       {1, 64, 400},
       {128, 64, 5},
       {{"pads", {4, 4}}, {"strides", {2}}, {"dilations", {2}}},
       1,
       false,
       "relu"},
      {"1-D 3 taps", {1, 80, 1000}, {80, 80, 3}, {{"pads", {1, 1}}}, 1, false, "relu"},
      {"transposed 2x2 stride 2",
       {1, 64, 28, 28},
       {64, 32, 2, 2},
       {{"strides", {2, 2}}},
       1,
       true,
       "relu",
       "ConvTranspose"},
  });
}

// 1-D convolutions of three taps on either side of where the 1-D Winograd kernel and oneDNN's
// part (32 input channels, 16 tiles, the transformed inputs or weights made whole past 4 MB, a
// dilation long against the row),
// on both of its ways of working (by panels where the tiles are fewer than the output
// channels), and a Tanh after each kernel that takes one in (Winograd, oneDNN's calls whole and
// in slabs of rows past 8 MB of output).
TEST(ThreadCounts, RowWinogradAndTanh) {
  const Ints p1 = {{"pads", {1, 1}}};
  check({
      {"1-D 31 channels", {1, 31, 400}, {64, 31, 3}, p1, 1, false, "relu"},
      {"1-D 32 channels", {1, 32, 400}, {64, 32, 3}, p1, 1, false, "relu"},
      {"1-D 15 tiles", {1, 64, 60}, {64, 64, 3}, p1, 1, false},
      {"1-D 16 tiles", {1, 64, 64}, {64, 64, 3}, p1, 1, false},
      {"1-D dilation 4, 256 channels (by panels)",
       {1, 256, 500},
       {256, 256, 3},
       {{"pads", {4, 4}}, {"dilations", {4}}},
       1,
       false,
       "relu"},
      {"1-D dilation 2, 512 channels over 250 (by panels)",
       {1, 512, 250},
       {512, 512, 3},
       {{"pads", {2, 2}}, {"dilations", {2}}},
       1,
       false,
       "add_relu"},
      {"1-D 512 to 256 channels over 1200 (weights made whole)", {1, 512, 1200}, {256, 512, 3}, p1, 1, false},
      {"1-D 768 to 256 channels over 1200", {1, 768, 1200}, {256, 768, 3}, p1, 1, false},
      {"1-D dilation 48 over 200 (most tile outputs past the row)",
       {1, 64, 200},
       {64, 64, 3},
       {{"pads", {48, 48}}, {"dilations", {48}}},
       1,
       false},
      {"1-D dilation 8 over 200", {1, 64, 200}, {64, 64, 3}, {{"pads", {8, 8}}, {"dilations", {8}}}, 1, false},
      {"1-D dilation 3 over padding, 31 channels (oneDNN)",
       {1, 31, 300},
       {64, 31, 3},
       {{"pads", {3, 3}}, {"dilations", {3}}},
       1,
       false},
      {"1-D dilation 3, batch 2, tanh",
       {2, 48, 90},
       {40, 48, 3},
       {{"pads", {3, 3}}, {"dilations", {3}}},
       1,
       false,
       "tanh"},
      {"rows of 1x3, dilation 4, 256 channels over 500",
       {1, 256, 1, 500},
       {256, 256, 1, 3},
       {{"pads", {0, 4, 0, 4}}, {"dilations", {1, 4}}},
       1,
       false,
       "relu"},
      {"rows of 1x3, dilation 2, 512 channels over 250",
       {1, 512, 1, 250},
       {512, 512, 1, 3},
       {{"pads", {0, 2, 0, 2}}, {"dilations", {1, 2}}},
       1,
       false,
       "relu"},
      {"rows of 1x5 stride 2, 80 to 256 over 1000",
       {1, 80, 1, 1000},
       {256, 80, 1, 5},
       {{"pads", {0, 2, 0, 2}}, {"strides", {1, 2}}},
       1,
       false,
       "relu"},
      {"rows of 1x3 stride 2, 256 to 512 over 500",
       {1, 256, 1, 500},
       {512, 256, 1, 3},
       {{"pads", {0, 1, 0, 1}}, {"strides", {1, 2}}},
       1,
       false,
       "relu"},
      {"3x3 Winograd, tanh", {1, 64, 40, 48}, {32, 64, 3, 3}, k3, 1, true, "tanh"},
      {"5x5 one channel plain, tanh, 4 MB of output (whole)",
       {1, 1, 128, 128},
       {64, 1, 5, 5},
       {{"pads", {2, 2, 2, 2}}},
       1,
       false,
       "tanh"},
      {"5x5 one channel plain, tanh, 8.5 MB of output (slabs)",
       {1, 1, 160, 208},
       {64, 1, 5, 5},
       {{"pads", {2, 2, 2, 2}}},
       1,
       false,
       "tanh"},
      {"3x3 stride 2, tanh", {1, 32, 56, 56}, {64, 32, 3, 3}, k3s2, 1, true, "tanh"},
  });
}

}  // namespace
}  // namespace vexa::test
