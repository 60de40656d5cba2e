// The fast paths (oneDNN kernels, channels-last values, fused steps, split work) against the
// reference kernels: each case runs with the fast paths off, then on with one thread and with
// every core, on odd shapes (groups, dilations, pads, strides, 1-D and 3-D, batch above 1).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/model_builder.h"
#include "evaluator/arena.h"
#include "evaluator/avx2_fma.h"
#include "evaluator/layout.h"
#include "evaluator/nn_conv_parts.h"
#include "evaluator/nn_conv_pixel.h"
#include "evaluator/nn_conv_taps.h"
#include "evaluator/nn_conv_winograd.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

Array normal_array(Shape shape, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, scale);
  Array a(DType::float32, std::move(shape));
  for (float& v : a.mutable_values<float>()) v = n(rng);
  return a;
}

// Runs `model` on `feed` with the fast paths off and on (one thread, every core) and checks
// every output agrees within `tol` of the largest reference magnitude.
// `fast`: some node must take a fast path (else none may).
void expect_fast_matches(const onnx::ModelProto& model, const Feed& feed, double tol = 1e-5, bool fast = true) {
  auto run = [&](bool fast, int64_t threads) {
    fast::set_enabled(fast);
    parallel_set_threads(threads);
    Evaluator e{onnx::ModelProto(model)};
    std::vector<Array> out = e.run(feed);
    std::vector<Array> again = e.run(feed);  // the kept plans
    fast::set_enabled(true);
    parallel_set_threads(1 << 20);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].to_vector<float>(), again[i].to_vector<float>());
    return out;
  };
  const std::vector<Array> ref = run(false, 1 << 20);
  for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const int64_t before = fast::taken();
    const std::vector<Array> got = run(true, threads);
    if (fast)
      EXPECT_GT(fast::taken(), before) << "no node took a fast path";
    else
      EXPECT_EQ(fast::taken(), before) << "a node took a fast path";
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(got[i].shape(), ref[i].shape()) << "output " << i;
      const std::vector<float> r = ref[i].to_vector<float>(), g = got[i].to_vector<float>();
      double scale = 1e-30, worst = 0.0;
      for (float v : r) scale = std::max(scale, static_cast<double>(std::fabs(v)));
      for (size_t k = 0; k < r.size(); ++k) worst = std::max(worst, std::fabs(static_cast<double>(r[k]) - g[k]));
      EXPECT_LE(worst, tol * scale) << "output " << i;
    }
  }
}

struct ConvCase {
  std::string name;
  Shape x, w;
  std::vector<std::pair<std::string, std::vector<int64_t>>> ints;  // attribute lists
  int64_t group = 1;
  bool bias = true;
  std::string auto_pad;
};

// One Conv over a fed x, its weights (and bias) constant.
onnx::ModelProto conv_model(const ConvCase& c) {
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w", normal_array(c.w, 2, 0.2f), false);
  if (c.bias) b.init("b", normal_array({c.w[0]}, 3), false);
  b.node("Conv", {"x", "w", c.bias ? "b" : ""}, {"y"});
  onnx::NodeProto& n = b.last();
  if (!c.bias) n.mutable_input()->RemoveLast();
  for (const auto& [name, v] : c.ints) *n.add_attribute() = test::attr(name, v);
  if (c.group != 1) *n.add_attribute() = attr("group", c.group);
  if (!c.auto_pad.empty()) *n.add_attribute() = attr("auto_pad", c.auto_pad);
  b.output("y", kUntyped);
  return b.model;
}

// A plain input of three channels is made channels-last by each slab of rows for its own
// call on more than one thread (wide rows: bands of one or a few output rows, asymmetric pads
// written into them, the last slab shorter, batch 2): the values agree with the reference at
// one thread and every core, and the run converts only its output.
TEST(FastPath, AFewChannelPlainInputIsMadeChannelsLastBandByBand) {
  for (const ConvCase& c :
       {ConvCase{
            "one output row a band", {2, 3, 23, 1365}, {16, 3, 3, 3}, {{"strides", {2, 2}}, {"pads", {1, 2, 0, 1}}}},
        ConvCase{
            "7x7 stride 2, pads 3", {1, 3, 67, 301}, {24, 3, 7, 7}, {{"strides", {2, 2}}, {"pads", {3, 3, 3, 3}}}}}) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto model = conv_model(c);
    const Feed feed{{"x", normal_array(c.x, 1)}};
    expect_fast_matches(model, feed);
    parallel_set_threads(4);
    if (parallel_threads() > 1) {
      Evaluator e{onnx::ModelProto(model)};
      e.run(feed);
      const int64_t before = layout_conversions();
      e.run(feed);
      EXPECT_EQ(layout_conversions() - before, 1);
    }
    parallel_set_threads(1 << 20);
  }
}

TEST(FastPath, ConvolutionsMatchTheReference) {
  const std::vector<ConvCase> cases = {
      {"3x3 pad 1", {1, 16, 20, 20}, {32, 16, 3, 3}, {{"pads", {1, 1, 1, 1}}}},
      {"strides dilations asymmetric pads groups",
       {1, 16, 19, 23},
       {24, 8, 3, 3},
       {{"strides", {2, 1}}, {"dilations", {2, 3}}, {"pads", {1, 0, 2, 3}}},
       2},
      {"depthwise stride 2", {1, 24, 17, 17}, {24, 1, 3, 3}, {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}}, 24},
      {"1-D batch 2", {2, 8, 31}, {16, 8, 5}, {{"strides", {2}}, {"dilations", {2}}, {"pads", {2, 1}}}},
      {"1-D 3 taps, dilation 3, asymmetric pads, batch 2 (Winograd by panels)",
       {2, 40, 50},
       {72, 40, 3},
       {{"dilations", {3}}, {"pads", {4, 1}}}},
      {"1-D 3 taps, 33 to 20 channels over 300 (Winograd by blocks of tiles)",
       {1, 33, 300},
       {20, 33, 3},
       {{"pads", {1, 1}}}},
      {"1-D depthwise kernel 31 (a conformer's)", {2, 36, 70}, {36, 1, 31}, {{"pads", {15, 15}}}, 36},
      {"1-D depthwise stride 2 dilation 3, few channels",
       {1, 5, 40},
       {5, 1, 7},
       {{"strides", {2}}, {"dilations", {3}}, {"pads", {4, 2}}},
       5},
      {"3-D", {1, 8, 6, 7, 8}, {16, 8, 3, 3, 3}, {{"pads", {1, 1, 1, 1, 1, 1}}}},
      {"batch 3 no bias", {3, 16, 12, 12}, {16, 16, 1, 1}, {}, 1, false},
      {"rows split", {1, 16, 64, 64}, {32, 16, 3, 3}, {{"pads", {1, 1, 1, 1}}}},
      {"1x1 over 14 rows, slabs of one height", {1, 116, 14, 14}, {116, 116, 1, 1}, {}},
      {"1x1 over 13 rows in slabs of two heights", {1, 48, 13, 13}, {192, 48, 1, 1}, {}},
      {"channel ranges (one output row)", {1, 256, 3, 3}, {512, 256, 3, 3}, {}},
      {"few rows, many channels", {1, 256, 7, 7}, {512, 256, 3, 3}, {{"pads", {1, 1, 1, 1}}}},
      {"few rows, 512 to 512 channels", {1, 512, 7, 7}, {512, 512, 3, 3}, {{"pads", {1, 1, 1, 1}}}},
      {"stride 2 to few rows, 512 channels",
       {1, 64, 14, 14},
       {512, 64, 3, 3},
       {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}}},
      {"auto_pad SAME_UPPER stride 2", {1, 8, 15, 16}, {8, 8, 4, 4}, {{"strides", {2, 2}}}, 1, true, "SAME_UPPER"},
      {"stride 2 3x3 over odd rows, 40 to 72 channels, batch 2 (patches on one thread with eight floats)",
       {2, 40, 15, 13},
       {72, 40, 3, 3},
       {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}}},
      {"strides, dilations, asymmetric pads, channel tails, batch 2 (patches)",
       {2, 12, 17, 15},
       {20, 12, 3, 3},
       {{"strides", {2, 1}}, {"dilations", {2, 2}}, {"pads", {1, 0, 2, 1}}}},
      {"1x1 stride 2 (patches)", {1, 24, 15, 15}, {40, 24, 1, 1}, {{"strides", {2, 2}}}},
      {"depthwise 5x5, strides, dilations, asymmetric pads, channel tail, batch 2",
       {2, 13, 14, 11},
       {13, 1, 5, 5},
       {{"strides", {1, 2}}, {"dilations", {2, 1}}, {"pads", {2, 1, 3, 0}}},
       13},
      {"depthwise 3x3, rows dilated, columns not", {1, 16, 13, 12}, {16, 1, 3, 3}, {{"dilations", {2, 1}}}, 16},
      {"depthwise 5x5 dilated by 2, pads 4, rows of 14 (two phases of seven), 20 channels (a shifted last block), "
       "batch 2",
       {2, 20, 14, 14},
       {20, 1, 5, 5},
       {{"dilations", {2, 2}}, {"pads", {4, 4, 4, 4}}},
       20},
      {"depthwise 3x3 dilated by 3 along the row, rows strided, asymmetric pads, rows of 16 (phases of six and five), "
       "no bias",
       {1, 16, 11, 17},
       {16, 1, 3, 3},
       {{"dilations", {1, 3}}, {"strides", {2, 1}}, {"pads", {1, 3, 0, 2}}},
       16,
       false},
      {"depthwise 5x5 dilated by 4, a row of three narrower than the dilation",
       {1, 8, 9, 3},
       {8, 1, 5, 5},
       {{"dilations", {1, 4}}, {"pads", {2, 8, 2, 8}}},
       8},
      {"depthwise 5x5 dilated by 2, rows of 37 (phases of nineteen and eighteen), 9 channels (a shifted last block)",
       {1, 9, 6, 37},
       {9, 1, 5, 5},
       {{"dilations", {2, 2}}, {"pads", {4, 4, 4, 4}}},
       9},
      {"depthwise 3x3, 40 channels, no bias", {1, 40, 9, 9}, {40, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 40, false},
      {"depthwise 3x3, 58 channels (a shifted last block), rows of 28",
       {1, 58, 28, 28},
       {58, 1, 3, 3},
       {{"pads", {1, 1, 1, 1}}},
       58},
      {"depthwise 3x3 stride 2, 58 channels, asymmetric pads, batch 2",
       {2, 58, 15, 14},
       {58, 1, 3, 3},
       {{"strides", {2, 2}}, {"pads", {1, 0, 1, 2}}},
       58},
      {"depthwise 3x3, odd rows (no row pair across images), batch 2",
       {2, 16, 7, 9},
       {16, 1, 3, 3},
       {{"pads", {1, 1, 1, 1}}},
       16},
      {"depthwise 3x3, 5 channels (masked lanes), rows of 7", {1, 5, 9, 7}, {5, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 5},
      {"depthwise 5x5, rows of 14 in two groups of seven, 20 channels (a shifted last block)",
       {1, 20, 14, 14},
       {20, 1, 5, 5},
       {{"pads", {2, 2, 2, 2}}},
       20},
      {"depthwise 5x5, rows of 7 in one group over the padding, batch 2",
       {2, 24, 7, 7},
       {24, 1, 5, 5},
       {{"pads", {2, 2, 2, 2}}},
       24},
      {"depthwise 5x5, rows of 7 in one group inside the image, no bias",
       {1, 16, 11, 11},
       {16, 1, 5, 5},
       {},
       16,
       false},
      {"input channels not a multiple of 8",
       {2, 3, 33, 29},
       {10, 3, 7, 7},
       {{"strides", {2, 2}}, {"pads", {3, 3, 3, 3}}}},
      {"3-channel non-overlapping patches (patches)", {1, 3, 32, 32}, {24, 3, 8, 8}, {{"strides", {8, 8}}}},
      {"3-channel patches over image edges and pads, batch 2 (patches)",
       {2, 3, 21, 19},
       {16, 3, 4, 4},
       {{"strides", {4, 4}}, {"pads", {1, 2, 2, 1}}}},
      {"dilation 4 over a 9x9 image, pads 4 (patches, the padding's taps left out)",
       {1, 32, 9, 9},
       {24, 32, 3, 3},
       {{"dilations", {4, 4}}, {"pads", {4, 4, 4, 4}}}},
      {"dilation 12 over 7x7, pads 12: the centre tap alone reads the image, batch 2",
       {2, 40, 7, 7},
       {16, 40, 3, 3},
       {{"dilations", {12, 12}}, {"pads", {12, 12, 12, 12}}}},
      {"3x3 pad 1, 64 to 96 channels at 14x14 (Winograd by panels with eight floats)",
       {1, 64, 14, 14},
       {96, 64, 3, 3},
       {{"pads", {1, 1, 1, 1}}}},
      {"3x3 pad 1, 128 to 192 channels at 28x28 (Winograd's weights transformed per run)",
       {1, 128, 28, 28},
       {192, 128, 3, 3},
       {{"pads", {1, 1, 1, 1}}}},
      {"eight channels a group, 3x3 pad 1, rows of 14 (blocks of eight and six)",
       {1, 48, 14, 14},
       {48, 8, 3, 3},
       {{"pads", {1, 1, 1, 1}}},
       6},
      {"eight channels a group, stride 2, asymmetric pads, batch 2, rows of 7 (padding on both sides)",
       {2, 40, 15, 13},
       {40, 8, 3, 3},
       {{"strides", {2, 2}}, {"pads", {1, 0, 1, 2}}},
       5},
      {"eight channels a group, 5x3 kernel dilated, rows of 19 (blocks of eight and three), no bias",
       {1, 16, 11, 19},
       {16, 8, 5, 3},
       {{"dilations", {2, 3}}, {"pads", {4, 3, 4, 3}}},
       2,
       false},
      {"eight channels a group, stride 2, 13 groups (chunks of five and three), rows of 11, batch 2, no bias",
       {2, 104, 23, 21},
       {104, 8, 3, 3},
       {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}},
       13,
       false},
      {"eight channels a group, 3x3 rows dilated, rows of 9, batch 2",
       {2, 24, 10, 9},
       {24, 8, 3, 3},
       {{"dilations", {2, 1}}, {"pads", {2, 1, 2, 1}}},
       3},
      {"1x1 over one pixel, 440 to 110 channels", {1, 440, 1, 1}, {110, 440, 1, 1}, {}},
      {"1x1 over one pixel, 13 to 26 channels (odd inputs, a channel tail), batch 2, no bias",
       {2, 13, 1, 1},
       {26, 13, 1, 1},
       {},
       1,
       false},
      {"1x1 over one pixel, 52 to 3 channels (one part block), batch 3", {3, 52, 1, 1}, {3, 52, 1, 1}, {}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fast_matches(conv_model(c), {{"x", normal_array(c.x, 1)}});
  }
  // The depthwise and the eight-channels-a-group kernels give one thread's values on every
  // core, bit for bit (on few rows the depthwise kernel shares out ranges of the channels too).
  for (const ConvCase& c :
       {ConvCase{"depthwise 58", {1, 58, 28, 28}, {58, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 58},
        ConvCase{"depthwise 404 on 7 rows", {1, 404, 7, 7}, {404, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 404},
        ConvCase{"depthwise 5x5 dilated, 200 on 5 rows, batch 2",
                 {2, 200, 9, 11},
                 {200, 1, 5, 5},
                 {{"dilations", {1, 2}}, {"pads", {0, 2, 0, 2}}},
                 200},
        ConvCase{"depthwise 5x5 dilated by 2, 96 on 14 rows",
                 {1, 96, 14, 14},
                 {96, 1, 5, 5},
                 {{"dilations", {2, 2}}, {"pads", {4, 4, 4, 4}}},
                 96},
        ConvCase{"depthwise 116 stride 2",
                 {1, 116, 28, 28},
                 {116, 1, 3, 3},
                 {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}},
                 116},
        ConvCase{"eight a group, 208", {1, 208, 14, 14}, {208, 8, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 26},
        ConvCase{"eight a group, 104 stride 2",
                 {1, 104, 56, 56},
                 {104, 8, 3, 3},
                 {{"strides", {2, 2}}, {"pads", {1, 1, 1, 1}}},
                 13},
        ConvCase{"one pixel, 440 to 1000, batch 2", {2, 440, 1, 1}, {1000, 440, 1, 1}, {}}}) {
    SCOPED_TRACE(c.name);
    const Feed feed{{"x", normal_array(c.x, 1)}};
    auto values = [&](int64_t threads) {
      parallel_set_threads(threads);
      Evaluator e{conv_model(c)};
      const std::vector<float> v = e.run(feed).front().to_vector<float>();
      parallel_set_threads(1 << 20);
      return v;
    };
    EXPECT_EQ(values(1), values(1 << 20));
  }
  for (const ConvCase& c : {ConvCase{"depthwise", {1, 58, 9, 10}, {58, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 58},
                            ConvCase{"eight a group", {1, 24, 9, 10}, {24, 8, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 3},
                            ConvCase{"one pixel", {1, 20, 1, 1}, {12, 20, 1, 1}, {}}}) {
    // The kernel holds the weights in its own layout; the reference kernel reads them again.
    SCOPED_TRACE(c.name + " weights made again from the kernel's form");
    const Feed feed{{"x", normal_array(c.x, 1)}};
    Evaluator e{conv_model(c)};
    e.run(feed);
    fast::set_enabled(false);
    const std::vector<float> again = e.run(feed).front().to_vector<float>();
    const std::vector<float> reference = Evaluator{conv_model(c)}.run(feed).front().to_vector<float>();
    fast::set_enabled(true);
    EXPECT_EQ(again, reference);
  }
  {
    SCOPED_TRACE("depthwise stride 2 with a fused Clip");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({24, 1, 3, 3}, 2, 0.5f), false);
    b.init("b", normal_array({24}, 3), false);
    b.init("lo", Array::scalar(0.0f), false);
    b.init("hi", Array::scalar(0.5f), false);
    b.node("Conv", {"x", "w", "b"}, {"c"}, "",
           {attr("group", int64_t{24}), attr("strides", std::vector<int64_t>{2, 2}),
            attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
    b.node("Clip", {"c", "lo", "hi"}, {"y"});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({1, 24, 15, 16}, 1)}});
  }
  // Eight channels a group with a fused Relu; and with an infinite weight on a corner tap
  // over the padding, where the reference's zeros times it give NaN: the same NaN and
  // infinities in the same places.
  for (const bool infinite : {false, true}) {
    SCOPED_TRACE(infinite ? "eight a group, an infinite weight" : "eight a group with a fused Relu");
    Array w = normal_array({32, 8, 3, 3}, 2, 0.3f);
    if (infinite) w.mutable_data<float>()[9 * 8 * 5] = std::numeric_limits<float>::infinity();
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", w, false);
    b.node("Conv", {"x", "w"}, {infinite ? "y" : "c"}, "",
           {attr("group", int64_t{4}), attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
    if (!infinite) b.node("Relu", {"c"}, {"y"});
    b.output("y", kUntyped);
    const Feed feed{{"x", normal_array({1, 32, 11, 12}, 1)}};
    if (!infinite) {
      expect_fast_matches(b.model, feed);
      continue;
    }
    auto run = [&](bool fast) {
      fast::set_enabled(fast);
      parallel_set_threads(1);
      Evaluator e{onnx::ModelProto(b.model)};
      e.run(feed);
      std::vector<float> out = e.run(feed).front().to_vector<float>();
      fast::set_enabled(true);
      parallel_set_threads(1 << 20);
      return out;
    };
    const std::vector<float> ref = run(false), got = run(true);
    ASSERT_TRUE(std::ranges::any_of(ref, [](float v) { return std::isnan(v); }));
    for (size_t i = 0; i < ref.size(); ++i) {
      if (std::isfinite(ref[i]))
        EXPECT_NEAR(ref[i], got[i], 1e-4f * std::max(1.0f, std::fabs(ref[i]))) << i;
      else
        EXPECT_EQ(std::isnan(ref[i]) ? "nan" : std::to_string(ref[i]),
                  std::isnan(got[i]) ? "nan" : std::to_string(got[i]))
            << i;
    }
  }
}

}  // namespace
}  // namespace vexa::test
namespace vexa::test {
using namespace session;
namespace {

Feed one_node_layers(const onnx::ModelProto& model, Feed values);

// Conv -> [Add] -> [activation] groups, the Add's other operand made by a convolution too
// (channels-last) or fed (plain). 1x1 convolutions split into channel ranges at every core
// give the values of their nodes run one by one, bit for bit.
TEST(FastPath, FusedStepsMatchTheReference) {
  struct Case {
    std::string name;
    Shape x;
    int64_t m;
    std::string add;  // "", "conv" or "input"
    std::string act;  // "", "Relu", "Clip", "LeakyRelu", "Sigmoid"
    int64_t k = 3;    // kernel size
  };
  const std::vector<Case> cases = {
      {"add relu, few rows", {1, 256, 7, 7}, 512, "conv", "Relu"},
      {"add relu, many rows", {1, 32, 40, 40}, 32, "conv", "Relu"},
      {"add of a fed operand", {2, 16, 9, 9}, 16, "input", ""},
      {"clip", {1, 16, 30, 30}, 64, "", "Clip"},
      {"leaky relu", {1, 8, 12, 12}, 8, "", "LeakyRelu"},
      {"sigmoid after add", {1, 64, 14, 14}, 64, "conv", "Sigmoid"},
      {"hard swish, many rows", {1, 32, 40, 40}, 40, "", "HardSwish"},
      {"add hard swish, few rows", {1, 24, 7, 5}, 72, "conv", "HardSwish"},
      {"1x1 channel ranges, add", {1, 256, 14, 14}, 1024, "conv", "", 1},
      {"1x1 channel ranges, add relu", {1, 256, 14, 14}, 1024, "conv", "Relu", 1},
      {"1x1 channel ranges, add of a fed operand, leaky relu", {1, 128, 14, 14}, 512, "input", "LeakyRelu", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({c.m, c.x[1], c.k, c.k}, 2, 0.1f), false);
    b.init("b", normal_array({c.m}, 3), false);
    auto conv = [&](const std::string& in, const std::string& out) {
      b.node("Conv", {in, "w", "b"}, {out}, "", {attr("pads", std::vector<int64_t>(4, c.k / 2))});
    };
    conv("x", "c");
    std::string v = "c";
    Feed feed{{"x", normal_array(c.x, 1)}};
    if (!c.add.empty()) {
      if (c.add == "conv") {
        b.init("w2", normal_array({c.m, c.x[1], 1, 1}, 4, 0.1f), false);
        b.node("Conv", {"x", "w2"}, {"skip"});
      } else {
        b.input("skip", DType::float32);
        feed["skip"] = normal_array({c.x[0], c.m, c.x[2], c.x[3]}, 5);
      }
      b.node("Add", {"skip", v}, {"a"});
      v = "a";
    }
    if (c.act == "Clip") {
      b.init("lo", Array::scalar(0.0f), false);
      b.init("hi", Array::scalar(0.5f), false);
      b.node("Clip", {v, "lo", "hi"}, {"r"});
      v = "r";
    } else if (!c.act.empty()) {
      b.node(c.act, {v}, {"r"});
      onnx::NodeProto& n = b.last();
      if (c.act == "LeakyRelu") *n.add_attribute() = attr("alpha", 0.2f);
      v = "r";
    }
    // A second convolution reads the group's output, channels-last.
    b.init("w3", normal_array({8, c.m, 1, 1}, 6, 0.1f), false);
    b.node("Conv", {v, "w3"}, {"y"});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, feed);
    if (c.k == 1) {
      const Array whole = Evaluator(onnx::ModelProto(b.model)).run(feed)[0];
      EXPECT_TRUE(whole.equals(one_node_layers(b.model, feed).at("y")));
    }
  }
  {
    // Pads wider than the kernel: whole rows (or columns) of outputs read only padding and hold
    // the bias, then the Add's operand and the activation.
    struct Padded {
      std::string name;
      Shape x, w;
      std::vector<int64_t> pads, strides;
      bool add;
      std::string act;
    };
    const std::vector<Padded> padded = {
        {"strided, add", {1, 2, 6, 16}, {8, 2, 3, 3}, {13, 0, 13, 1}, {8, 3}, true, ""},
        {"strided, add relu", {1, 2, 6, 16}, {8, 2, 3, 3}, {13, 0, 13, 1}, {8, 3}, true, "Relu"},
        {"strided, relu", {1, 2, 6, 16}, {8, 2, 3, 3}, {13, 0, 13, 1}, {8, 3}, false, "Relu"},
        {"strided, leaky relu", {1, 2, 6, 16}, {8, 2, 3, 3}, {13, 0, 13, 1}, {8, 3}, false, "LeakyRelu"},
        {"stride 1, add", {1, 3, 5, 7}, {16, 3, 3, 3}, {4, 5, 4, 5}, {1, 1}, true, ""},
        {"stride 1, relu", {1, 3, 5, 7}, {16, 3, 3, 3}, {4, 5, 4, 5}, {1, 1}, false, "Relu"},
        {"batch 2, add relu", {2, 2, 6, 16}, {8, 2, 3, 3}, {13, 0, 13, 1}, {8, 3}, true, "Relu"},
        {"many channels, add", {1, 16, 6, 9}, {32, 16, 3, 3}, {7, 4, 7, 4}, {2, 2}, true, "Relu"},
    };
    for (const Padded& c : padded) {
      SCOPED_TRACE("windows wholly in the padding, " + c.name);
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("w", normal_array(c.w, 2, 0.3f), false);
      b.init("b", normal_array({c.w[0]}, 3), false);
      b.node("Conv", {"x", "w", "b"}, {"c"}, "", {attr("pads", c.pads), attr("strides", c.strides)});
      std::string v = "c";
      Feed feed{{"x", normal_array(c.x, 1)}};
      if (c.add) {
        b.input("skip", DType::float32);
        const Shape y = {c.x[0], c.w[0], (c.x[2] + c.pads[0] + c.pads[2] - c.w[2]) / c.strides[0] + 1,
                         (c.x[3] + c.pads[1] + c.pads[3] - c.w[3]) / c.strides[1] + 1};
        feed["skip"] = normal_array(y, 4);
        b.node("Add", {v, "skip"}, {"a"});
        v = "a";
      }
      if (!c.act.empty()) {
        b.node(c.act, {v}, {"r"});
        if (c.act == "LeakyRelu") *b.last().add_attribute() = attr("alpha", 0.2f);
        v = "r";
      }
      b.output(v, kUntyped);
      expect_fast_matches(b.model, feed);
    }
  }
  {
    SCOPED_TRACE("hard swish after depthwise, pointwise and strided convolutions and a matrix product");
    ModelBuilder b(14);
    b.input("x", DType::float32);
    b.init("wd", normal_array({24, 1, 3, 3}, 2, 0.3f), false);
    b.init("wp", normal_array({40, 24, 1, 1}, 3, 0.3f), false);
    b.init("ws", normal_array({19, 40, 3, 3}, 4, 0.1f), false);
    b.init("wm", normal_array({35, 11}, 5, 0.3f), false);
    b.node("Conv", {"x", "wd"}, {"d"}, "",
           {attr("group", int64_t{24}), attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
    b.node("HardSwish", {"d"}, {"dh"});
    b.node("Conv", {"dh", "wp"}, {"p"});
    b.node("HardSwish", {"p"}, {"ph"});
    b.node("Conv", {"ph", "ws"}, {"s"}, "", {attr("strides", std::vector<int64_t>{2, 2})});
    b.node("HardSwish", {"s"}, {"y"});
    b.node("MatMul", {"y", "wm"}, {"m"});
    b.node("HardSwish", {"m"}, {"z"});
    b.output("z", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({1, 24, 19, 71}, 1, 2.0f)}});
  }
}

// Weights (m, ...) as eight-bit asymmetric fake quantisation leaves them: per output channel,
// or with one scale and zero point for the whole tensor.
Array fake_quantised(const Array& w, bool per_channel) {
  std::vector<float> v = w.to_vector<float>();
  const int64_t groups = per_channel ? w.shape()[0] : 1;
  const size_t per = v.size() / static_cast<size_t>(groups);
  for (size_t g = 0; g < static_cast<size_t>(groups); ++g) {
    const auto [lo, hi] = std::minmax_element(v.begin() + g * per, v.begin() + (g + 1) * per);
    const float scale = (std::max(*hi, 0.0f) - std::min(*lo, 0.0f)) / 255.0f;
    const float zp = std::nearbyint(-128.0f - std::min(*lo, 0.0f) / scale);
    for (size_t i = g * per; i < (g + 1) * per; ++i)
      v[i] = (std::clamp(std::nearbyint(v[i] / scale) + zp, -128.0f, 127.0f) - zp) * scale;
  }
  return Array::from_vector(v).reshape(w.shape());
}

// Dilated convolutions whose taps read the image for few of their outputs run as a product
// per tap over the rectangle of outputs it reads the image for: corner rectangles, ones of
// part rows (copied out and back), strides, batch 2, with the bias, a fused Add (its operand
// made channels-last by a convolution, or fed plain) and a Relu, and weights fake-quantised
// per output channel or per tensor (a tap's matrix holds steps of every channel, and codes
// beyond those of the first channel's weights). The values agree with the reference and are
// the same on one thread and every core.
TEST(FastPath, DilatedConvolutionsOverSmallImagesMatchTheReference) {
  struct Case {
    std::string name;
    Shape x, w;
    std::vector<int64_t> strides, dilations, pads;
    std::string add;  // "", "conv" or "input"
    bool relu = false;
    std::string quantised;  // "", "channel" or "tensor"
  };
  const std::vector<Case> cases = {
      {"rate 12 over 14x14, corner rectangles of 2x2, batch 2, relu",
       {2, 24, 14, 14},
       {16, 24, 3, 3},
       {1, 1},
       {12, 12},
       {12, 12, 12, 12},
       "",
       true},
      {"rate 5, stride 2, asymmetric pads over 11x9: rectangles of part rows",
       {1, 16, 11, 9},
       {24, 16, 3, 3},
       {2, 2},
       {5, 5},
       {5, 4, 5, 6}},
      {"rate 24 over 14x14 (the centre tap alone), add of a convolution, relu",
       {1, 32, 14, 14},
       {16, 32, 3, 3},
       {1, 1},
       {24, 24},
       {24, 24, 24, 24},
       "conv",
       true},
      {"rate 12 over 13x14, 5x3 kernel, add of a fed operand",
       {1, 16, 13, 14},
       {16, 16, 5, 3},
       {1, 1},
       {12, 12},
       {24, 12, 24, 12},
       "input"},
      {"5x5 rate 2 over 8x8, pads 4, 8 to 24 channels, weights quantised per channel",
       {1, 8, 8, 8},
       {24, 8, 5, 5},
       {1, 1},
       {2, 2},
       {4, 4, 4, 4},
       "",
       false,
       "channel"},
      {"7x7 rate 2 over 11x12, pads 6, weights quantised per tensor",
       {1, 8, 11, 12},
       {24, 8, 7, 7},
       {1, 1},
       {2, 2},
       {6, 6, 6, 6},
       "",
       false,
       "tensor"},
      {"7x7 rate 3, stride 2 over 16x16, pads 9, weights quantised per channel",
       {1, 8, 16, 16},
       {24, 8, 7, 7},
       {2, 2},
       {3, 3},
       {9, 9, 9, 9},
       "",
       false,
       "channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    const Array w = normal_array(c.w, 2, 0.1f);
    b.init("w", c.quantised.empty() ? w : fake_quantised(w, c.quantised == "channel"), false);
    b.init("b", normal_array({c.w[0]}, 3), false);
    b.node("Conv", {"x", "w", "b"}, {"c"}, "",
           {attr("strides", c.strides), attr("dilations", c.dilations), attr("pads", c.pads)});
    std::string v = "c";
    Feed feed{{"x", normal_array(c.x, 1)}};
    const int64_t oh = (c.x[2] + c.pads[0] + c.pads[2] - c.dilations[0] * (c.w[2] - 1) - 1) / c.strides[0] + 1;
    const int64_t ow = (c.x[3] + c.pads[1] + c.pads[3] - c.dilations[1] * (c.w[3] - 1) - 1) / c.strides[1] + 1;
    if (!c.add.empty()) {
      if (c.add == "conv") {
        b.init("w2", normal_array({c.w[0], c.x[1], 1, 1}, 4, 0.1f), false);
        b.node("Conv", {"x", "w2"}, {"skip"});
      } else {
        b.input("skip", DType::float32);
        feed["skip"] = normal_array({c.x[0], c.w[0], oh, ow}, 5);
      }
      b.node("Add", {"skip", v}, {"a"});
      v = "a";
    }
    if (c.relu) {
      b.node("Relu", {v}, {"r"});
      v = "r";
    }
    // A second convolution reads the result channels-last.
    b.init("w3", normal_array({8, c.w[0], 1, 1}, 6, 0.1f), false);
    b.node("Conv", {v, "w3"}, {"y"});
    b.output("y", kUntyped);
    b.output(v, kUntyped);
    expect_fast_matches(b.model, feed);
    auto values = [&](int64_t threads) {
      parallel_set_threads(threads);
      Evaluator e{onnx::ModelProto(b.model)};
      const std::vector<float> out = e.run(feed).back().to_vector<float>();
      parallel_set_threads(1 << 20);
      return out;
    };
    EXPECT_EQ(values(1), values(1 << 20));
  }
}

// Which dilated geometries the product per tap takes: those whose taps read the image for at
// most half of the pairs of output and tap.
TEST(FastPath, ProductPerTapTakesImagesSmallAgainstTheDilation) {
  if (!nn::gemm_available()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    std::string name;
    int64_t h, w, k, stride, dilation, pad;
    bool suits;
  };
  const std::vector<Case> cases = {
      {"rate 12 over 14x14: 324 of 1764 pairs", 14, 14, 3, 1, 12, 12, true},
      {"rate 36 over 14x14: the centre tap alone", 14, 14, 3, 1, 36, 36, true},
      {"rate 2 over 56x56: nearly every pair", 56, 56, 3, 1, 2, 2, false},
      {"undilated over 2x2, pads 1: 16 of 36 pairs, but not dilated", 2, 2, 3, 1, 1, 1, false},
      {"rate 4 over 9x9: 361 of 729 pairs", 9, 9, 3, 1, 4, 4, true},
      {"rate 4 over 10x10: 484 of 900 pairs", 10, 10, 3, 1, 4, 4, false},
      {"rate 8, stride 2 over 13x13: 169 of 441 pairs", 13, 13, 3, 2, 8, 8, true},
      {"rate 6, stride 2 over 13x13: 225 of 441 pairs", 13, 13, 3, 2, 6, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nn::Patches p;
    p.n = 1;
    p.h = c.h;
    p.w = c.w;
    p.c = 8;
    p.kh = p.kw = c.k;
    p.stride_h = p.stride_w = c.stride;
    p.dil_h = p.dil_w = c.dilation;
    p.pad_t = p.pad_l = c.pad;
    p.oh = (c.h + 2 * c.pad - c.dilation * (c.k - 1) - 1) / c.stride + 1;
    p.ow = (c.w + 2 * c.pad - c.dilation * (c.k - 1) - 1) / c.stride + 1;
    EXPECT_EQ(nn::taps_suit(p), c.suits);
  }
}

}  // namespace
}  // namespace vexa::test
namespace vexa::test {
using namespace session;
namespace {

// One node of op `op` over a fed x with the given attributes.
onnx::ModelProto single(const std::string& op, const std::vector<onnx::AttributeProto>& attrs,
                        const std::vector<std::pair<std::string, Array>>& inits = {}) {
  ModelBuilder b(17);
  b.input("x", DType::float32);
  std::vector<std::string> ins{"x"};
  for (const auto& [name, value] : inits) {
    b.init(name, value, false);
    ins.push_back(name);
  }
  b.node(op, {}, {"y"});
  onnx::NodeProto& n = b.last();
  for (const auto& i : ins) n.add_input(i);
  for (const auto& a : attrs) *n.add_attribute() = a;
  b.output("y", kUntyped);
  return b.model;
}

TEST(FastPath, PoolingMatchesTheReference) {
  struct Case {
    std::string name, op;
    Shape x;
    std::vector<onnx::AttributeProto> attrs;
    bool fast = true;  // on a plain input
  };
  const std::vector<Case> cases = {
      {"max 3x3 s2 p1",
       "MaxPool",
       {1, 64, 112, 112},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1})}},
      {"max ceil mode",
       "MaxPool",
       {2, 16, 27, 27},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("ceil_mode", int64_t{1})}},
      {
          "max dilated asymmetric",
          "MaxPool",
          {1, 8, 20, 21},
          {attr("kernel_shape", Ints{2, 3}), attr("dilations", Ints{2, 2}), attr("pads", Ints{0, 1, 1, 2})},
      },
      {"max channel blocks and tail",
       "MaxPool",
       {2, 43, 15, 15},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1})}},
      {"max channel blocks of 64, 32 and 8 and a tail, ceil mode, dilated",
       "MaxPool",
       {1, 109, 21, 20},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("dilations", Ints{1, 2}),
        attr("ceil_mode", int64_t{1})}},
      {"max 1-D", "MaxPool", {3, 8, 50}, {attr("kernel_shape", Ints{4}), attr("strides", Ints{3})}},
      {"max 3-D", "MaxPool", {1, 8, 9, 10, 11}, {attr("kernel_shape", Ints{2, 2, 2}), attr("strides", Ints{2, 2, 2})}},
      {"average channel blocks of 64 and 8 and a tail, asymmetric pads counted",
       "AveragePool",
       {2, 77, 13, 11},
       {attr("kernel_shape", Ints{3, 2}), attr("strides", Ints{2, 1}), attr("pads", Ints{1, 1, 1, 0}),
        attr("count_include_pad", int64_t{1})}},
      {"average excluding pads",
       "AveragePool",
       {1, 32, 40, 40},
       {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1})}},
      {"average counting pads",
       "AveragePool",
       {1, 32, 40, 40},
       {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1}), attr("count_include_pad", int64_t{1})}},
      {
          "average ceil mode counting pads",
          "AveragePool",
          {1, 27, 10, 10},
          {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1}),
           attr("ceil_mode", int64_t{1}), attr("count_include_pad", int64_t{1})},
      },
      {"global average", "GlobalAveragePool", {2, 100, 7, 9}, {}, false},
      {"global max", "GlobalMaxPool", {1, 70, 5, 5}, {}, false},
      {"global average, channel blocks of three images", "GlobalAveragePool", {3, 200, 11, 13}, {}, false},
      {"global max, channel blocks of two images", "GlobalMaxPool", {2, 150, 6, 5}, {}, false},
      {"mean over the spatial axes",
       "ReduceMean",
       {2, 40, 6, 7},
       {attr("axes", Ints{-1, 2}), attr("keepdims", int64_t{0})},
       false},
      {"mean over the spatial axes kept", "ReduceMean", {1, 24, 7, 7}, {attr("axes", Ints{2, 3})}, false},
      {"mean over channels", "ReduceMean", {1, 24, 7, 7}, {attr("axes", Ints{1})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fast_matches(single(c.op, c.attrs), {{"x", normal_array(c.x, 1)}}, 1e-5, c.fast);
    // After a convolution, the input comes channels-last.
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({c.x[1], c.x[1], 1, 1}, 2, 0.3f), false);
    b.node("Conv", {"x", "w"}, {"c"});
    b.node(c.op, {"c"}, {"y"});
    onnx::NodeProto& n = b.last();
    for (const auto& a : c.attrs) *n.add_attribute() = a;
    b.output("y", kUntyped);
    if (c.x.size() == 4) expect_fast_matches(b.model, {{"x", normal_array(c.x, 1)}});
  }
}

// Linear Resize of float data over the last two axes: enlarged and shrunk, each coordinate
// mode that keeps positions inside the image, one axis kept, ranks 2 to 5, sizes or scales;
// and NaN and infinities in the input where the reference puts them (a zero weight of the
// last axis's taps still reads its input; one of the other axis does not).
TEST(FastPath, LinearResizeMatchesTheReference) {
  struct Case {
    std::string name;
    Shape x;
    std::vector<float> scales;
    std::vector<int64_t> sizes;
    std::string coord = "half_pixel";
  };
  const std::vector<Case> cases = {
      {"sixteen times larger (a segmentation head)", {1, 21, 14, 14}, {}, {1, 21, 224, 224}},
      {"one pixel to 14x14", {1, 40, 1, 1}, {}, {1, 40, 14, 14}},
      {"odd sizes both ways, batch 2, pytorch_half_pixel", {2, 3, 9, 13}, {}, {2, 3, 20, 6}, "pytorch_half_pixel"},
      {"scales, align_corners", {1, 4, 7, 5}, {1, 1, 2.5f, 3}, {}, "align_corners"},
      {"asymmetric, rows kept", {1, 2, 6, 8}, {1, 1, 1, 1.75f}, {}, "asymmetric"},
      {"rank 2", {10, 12}, {}, {31, 5}},
      {"rank 5", {1, 2, 3, 6, 6}, {}, {1, 2, 3, 11, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    if (c.sizes.empty())
      b.init("s", Array::from_vector(c.scales), false);
    else
      b.init("n", Array::from_vector(c.sizes), false);
    b.node("Resize",
           c.sizes.empty() ? std::vector<std::string>{"x", "", "s"} : std::vector<std::string>{"x", "", "", "n"}, {"y"},
           "", {attr("mode", std::string("linear")), attr("coordinate_transformation_mode", c.coord)});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array(c.x, 1)}});
    if (c.x.size() != 4) continue;
    // Non-finite inputs: the same outputs are NaN or infinite as in the reference.
    Array x = normal_array(c.x, 4);
    float* px = x.mutable_data<float>();
    px[0] = std::numeric_limits<float>::quiet_NaN();
    px[x.size() / 2] = std::numeric_limits<float>::infinity();
    px[x.size() - 1] = -std::numeric_limits<float>::infinity();
    auto values = [&](bool fast) {
      fast::set_enabled(fast);
      const std::vector<float> v = Evaluator{onnx::ModelProto(b.model)}.run({{"x", x}}).front().to_vector<float>();
      fast::set_enabled(true);
      return v;
    };
    const std::vector<float> ref = values(false), got = values(true);
    ASSERT_EQ(ref.size(), got.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(std::isnan(ref[i]), std::isnan(got[i])) << "at " << i;
      if (!std::isfinite(ref[i]) && !std::isnan(ref[i])) {
        ASSERT_EQ(ref[i], got[i]) << "at " << i;
      }
    }
  }
}

TEST(FastPath, ConvTransposeMatchesTheReference) {
  struct Case {
    std::string name;
    Shape x, w;
    std::vector<onnx::AttributeProto> attrs;
  };
  const std::vector<Case> cases = {
      {"stride 2 output_padding",
       {1, 16, 9, 9},
       {16, 8, 3, 3},
       {attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1}), attr("output_padding", Ints{1, 1})}},
      {"groups dilations", {2, 8, 6, 7}, {8, 3, 3, 3}, {attr("group", int64_t{2}), attr("dilations", Ints{2, 1})}},
      {"1-D output_shape", {1, 4, 10}, {4, 6, 4}, {attr("strides", Ints{2}), attr("output_shape", Ints{21})}},
      {"many channels", {1, 256, 7, 7}, {256, 128, 2, 2}, {attr("strides", Ints{2, 2})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Array w = normal_array(c.w, 2, 0.3f), b = normal_array({c.w[1] * (c.name == "groups dilations" ? 2 : 1)}, 3);
    expect_fast_matches(single("ConvTranspose", c.attrs, {{"w", w}, {"b", b}}), {{"x", normal_array(c.x, 1)}});
  }
}

// Channels-last values through Concat and a chain of nodes; a requested inner value of a
// fused group comes out as the unfused graph computes it.
TEST(FastPath, ChannelsLastChainsAndRequestedValues) {
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w1", normal_array({16, 8, 3, 3}, 2, 0.2f), false);
  b.init("w2", normal_array({24, 8, 1, 1}, 3, 0.2f), false);
  b.init("w3", normal_array({12, 40, 3, 3}, 4, 0.2f), false);
  b.node("Conv", {"x", "w1"}, {"c1"}, "", {attr("pads", Ints{1, 1, 1, 1})});
  b.node("Relu", {"c1"}, {"r1"});
  b.node("Conv", {"x", "w2"}, {"c2"});
  b.node("Concat", {"r1", "c2"}, {"cat"}, "", {attr("axis", 1)});
  b.node("MaxPool", {"cat"}, {"p"});
  onnx::NodeProto& pool = b.last();
  *pool.add_attribute() = attr("kernel_shape", Ints{2, 2});
  *pool.add_attribute() = attr("strides", Ints{2, 2});
  b.node("Conv", {"p", "w3"}, {"c3"});
  b.node("Relu", {"c3"}, {"y"});
  b.output("y", kUntyped);
  const Feed feed{{"x", normal_array({2, 8, 30, 30}, 1)}};
  expect_fast_matches(b.model, feed);

  fast::set_enabled(false);
  const std::vector<Array> ref = Evaluator(onnx::ModelProto(b.model)).run(feed, {"c1", "cat", "c3", "y"});
  fast::set_enabled(true);
  const std::vector<Array> got = Evaluator(onnx::ModelProto(b.model)).run(feed, {"c1", "cat", "c3", "y"});
  for (size_t i = 0; i < ref.size(); ++i) {
    const std::vector<float> r = ref[i].to_vector<float>(), g = got[i].to_vector<float>();
    ASSERT_EQ(ref[i].shape(), got[i].shape());
    for (size_t k = 0; k < r.size(); ++k) ASSERT_NEAR(r[k], g[k], 1e-4) << i << " at " << k;
  }
}

// A channels-last Concat of three inputs of odd channel counts (one above 64), large enough to
// be copied in several shares on every core: read by a convolution, and by a MaxPool alone,
// which is fused after it and pools each input straight into its channels (the values of the
// two nodes run apart, bit for bit).
TEST(FastPath, ChannelsLastConcatAndTheMaxPoolAfterIt) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "MaxPool after it" : "Conv after it");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    const int64_t out_channels[] = {13, 70, 21};
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) {
      const std::string w = "w" + std::to_string(i), c = "c" + std::to_string(i);
      b.init(w, normal_array({out_channels[i], 5, 1, 1}, 2 + i, 0.3f), false);
      b.node("Conv", {"x", w}, {c});
      parts.push_back(c);
    }
    b.node("Concat", parts, {"cat"}, "", {attr("axis", 1)});
    if (pool)
      b.node("MaxPool", {"cat"}, {"p"}, "",
             {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("dilations", Ints{1, 2}),
              attr("pads", Ints{1, 0, 1, 1}), attr("ceil_mode", int64_t{1})});
    b.init("w3", normal_array({8, 104, 1, 1}, 5, 0.2f), false);
    b.node("Conv", {pool ? "p" : "cat", "w3"}, {"y"});
    b.output("y", kUntyped);
    const Feed feed{{"x", normal_array({1, 5, 64, 71}, 1)}};
    expect_fast_matches(b.model, feed);
    if (!pool) continue;
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      Evaluator e{onnx::ModelProto(b.model)};
      const Array fused = e.run(feed, {"p"})[0], apart = e.run(feed, {"cat", "p"})[1];
      parallel_set_threads(1 << 20);
      EXPECT_TRUE(fused.equals(apart)) << "threads " << threads;
    }
  }
}

// A channel shuffle as exporters write it (Concat, Reshape to groups, Transpose, Reshape) with
// the Shape and Slices that read it, as in ShuffleNet: fused after the Concat, the shuffled
// channels are written channels-last in one pass and the channel Slices copy them so. Each
// case runs fused and apart (the Transpose's output requested, so that every node runs on
// its own), bit for bit, on one thread and on every core; a case whose Reshapes are no
// shuffle runs the nodes as they are.
TEST(FastPath, ChannelShuffleAfterAConcatEqualsTheNodes) {
  constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<int64_t> parts;          // channels of each Concat input
    std::vector<int64_t> split, merge;   // the two Reshapes' shapes
    std::vector<int64_t> first, second;  // the two Slices' starts and ends on axis 1
    bool shuffle;                        // the Reshapes make a channel shuffle
  };
  const Case cases[] = {
      {"two halves in two groups", {12, 12}, {1, 2, 12, 9, 10}, {1, -1, 9, 10}, {0, 12}, {12, kEnd}, true},
      {"three groups, one part holding two", {9, 18}, {1, 3, 9, 9, 10}, {1, 27, 9, 10}, {0, 9}, {-18, kEnd}, true},
      {"groups across the parts", {5, 7}, {1, 2, -1, 9, 10}, {1, 12, 9, 10}, {0, 6}, {6, 12}, true},
      {"0 and -1 in the shapes", {8, 8}, {0, 4, -1, 9, 10}, {0, -1, 9, 10}, {0, 8}, {8, 16}, true},
      {"no shuffle: runs of ten values moved", {12, 12}, {1, 2, 108, 10, 1}, {1, 24, 9, 10}, {0, 12}, {12, 24}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    std::vector<std::string> parts;
    int64_t channels = 0;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const std::string w = "w" + std::to_string(i), p = "p" + std::to_string(i);
      b.init(w, normal_array({c.parts[i], 6, 1, 1}, 2 + static_cast<uint32_t>(i), 0.3f), false);
      b.node("Conv", {"x", w}, {p});
      parts.push_back(p);
      channels += c.parts[i];
    }
    b.node("Concat", parts, {"cat"}, "", {attr("axis", 1)});
    b.constant("split", Array::from_vector(c.split));
    b.node("Reshape", {"cat", "split"}, {"r"});
    b.node("Transpose", {"r"}, {"t"}, "", {attr("perm", Ints{0, 2, 1, 3, 4})});
    b.constant("merge", Array::from_vector(c.merge));
    b.node("Reshape", {"t", "merge"}, {"shuffled"});
    b.node("Shape", {"shuffled"}, {"shape"});
    b.constant("axis", Array::from_vector(std::vector<int64_t>{1}));
    const auto slice = [&](const std::string& out, const std::vector<int64_t>& range) {
      b.constant(out + "_from", Array::from_vector(std::vector<int64_t>{range[0]}));
      b.constant(out + "_to", Array::from_vector(std::vector<int64_t>{range[1]}));
      b.node("Slice", {"shuffled", out + "_from", out + "_to", "axis"}, {out});
    };
    slice("a", c.first);
    slice("b", c.second);
    const int64_t second = channels - c.first[1];
    b.init("wb", normal_array({7, second, 1, 1}, 9, 0.3f), false);
    b.node("Conv", {"b", "wb"}, {"yb"});
    b.node("Concat", {"a", "yb"}, {"y"}, "", {attr("axis", 1)});
    b.output("y", kUntyped);
    b.output("shape", kUntyped);
    const Feed feed{{"x", normal_array({1, 6, 9, 10}, 1)}};
    expect_fast_matches(b.model, feed);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      parallel_set_threads(threads);
      Evaluator e{onnx::ModelProto(b.model)};
      e.run(feed);  // plans made
      const int64_t before = layout_conversions();
      const std::vector<Array> fused = e.run(feed);
      const int64_t between = layout_conversions();
      const std::vector<Array> apart = e.run(feed, {"t", "y", "shape"});
      parallel_set_threads(1 << 20);
      EXPECT_TRUE(fused[0].equals(apart[1]));
      // Fused, the shuffle and the Slices convert nothing (the last Concat its two inputs).
      if (c.shuffle) {
        EXPECT_LT(between - before, layout_conversions() - between);
      }
      EXPECT_EQ(fused[1].to_vector<int64_t>(), (std::vector<int64_t>{1, channels, 9, 10}));
    }
  }
}

}  // namespace
}  // namespace vexa::test
namespace vexa::test {
using namespace session;
namespace {

// Softmax rows as attention masks and overflowing inputs make them: masked entries come out
// exactly 0, huge spreads neither overflow nor turn into NaN (values below the normal range
// may come out 0), and a NaN or an infinity in a row makes the row NaN as in the reference.
TEST(FastPath, SoftmaxRowsWithInfinitiesAndNaN) {
  constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const int64_t cols = 21;
  std::vector<std::vector<float>> rows(6, std::vector<float>(cols));
  for (int64_t i = 0; i < cols; ++i) {
    rows[0][i] = i % 3 ? -inf : 0.5f * i;   // masked
    rows[1][i] = -200.0f + 14.0f * i;       // e^(x - max) from 1 down to far below the float range
    rows[2][i] = -inf;                      // all masked
    rows[3][i] = i == 20 ? inf : 1.0f;      // +inf in the tail
    rows[4][i] = i == 9 ? nan : 1.0f;       // NaN
    rows[5][i] = 1e30f * (i % 2 ? 1 : -1);  // huge
  }
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const Feed feed{{"x", Array::from_vector(flat, {6, cols})}};
  const onnx::ModelProto m = single("Softmax", {attr("axis", int64_t{-1})});
  auto run = [&](bool fast) {
    fast::set_enabled(fast);
    const std::vector<float> y = Evaluator{onnx::ModelProto(m)}.run(feed)[0].to_vector<float>();
    fast::set_enabled(true);
    return y;
  };
  const std::vector<float> ref = run(false), got = run(true);
  for (size_t k = 0; k < ref.size(); ++k) {
    SCOPED_TRACE("row " + std::to_string(k / cols) + ", column " + std::to_string(k % cols));
    if (std::isnan(ref[k])) {
      EXPECT_TRUE(std::isnan(got[k])) << got[k];
    } else if (ref[k] == 0.0f) {
      EXPECT_EQ(got[k], 0.0f);
    } else {
      EXPECT_NEAR(got[k], ref[k], 1e-6f * ref[k] + std::numeric_limits<float>::min());  // subnormals may be 0
    }
  }
}

// Products with their fused bias, residual and activation; Softmax and LayerNormalization.
TEST(FastPath, ProductsAndNormalisationsMatchTheReference) {
  {
    SCOPED_TRACE("MatMul batches, bias, residual, GELU");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({48, 96}, 2, 0.2f), false);
    b.init("bias", normal_array({96}, 3), false);
    b.init("w2", normal_array({96, 48}, 4, 0.2f), false);
    b.init("b2", normal_array({48}, 5), false);
    b.init("sqrt2", Array::scalar(1.41421356f), false);
    b.init("one", Array::scalar(1.0f), false);
    b.init("half", Array::scalar(0.5f), false);
    b.node("MatMul", {"x", "w"}, {"m"});
    b.node("Add", {"m", "bias"}, {"h"});
    b.node("Div", {"h", "sqrt2"}, {"d"});
    b.node("Erf", {"d"}, {"e"});
    b.node("Add", {"e", "one"}, {"a"});
    b.node("Mul", {"h", "a"}, {"g0"});
    b.node("Mul", {"g0", "half"}, {"g"});
    b.node("MatMul", {"g", "w2"}, {"m2"});
    b.node("Add", {"b2", "m2"}, {"h2"});
    b.node("Add", {"x", "h2"}, {"r"});
    b.node("Relu", {"r"}, {"y"});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({2, 3, 97, 48}, 1)}});
  }
  {
    SCOPED_TRACE("MatMul with broadcast batches of both sides, 1-D right side");
    ModelBuilder b(17);
    b.input("a", DType::float32);
    b.input("c", DType::float32);
    b.input("v", DType::float32);
    b.node("MatMul", {"a", "c"}, {"p"});
    b.node("MatMul", {"p", "v"}, {"y"});
    b.output("p", kUntyped);
    b.output("y", kUntyped);
    expect_fast_matches(
        b.model,
        {{"a", normal_array({2, 1, 70, 33}, 1)}, {"c", normal_array({3, 33, 65}, 2)}, {"v", normal_array({65}, 3)}});
  }
  {
    // The 1-D right side leaves the output without its column axis: an Add over the last axis
    // adds along the rows, no bias of the kernel's one column.
    SCOPED_TRACE("1-D right side, then an Add over the output's last axis");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.input("v", DType::float32);
    b.init("c", normal_array({3}, 3), false);
    b.node("MatMul", {"x", "v"}, {"m"});
    b.node("Add", {"m", "c"}, {"y"});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({2, 3, 2}, 1)}, {"v", normal_array({2}, 2)}});
  }
  {
    // One-element constants of a higher rank than the data widen the result by broadcasting:
    // a layer norm over an [8] with eps [1, 1, 1, 1] gives [1, 1, 1, 8], and so does a GELU
    // whose constants are [1, 1, 1] after a product of rank 2.
    SCOPED_TRACE("layer norm and GELU constants of a higher rank than the data");
    ModelBuilder b(13);
    b.input("x", DType::float32);
    b.init("eps", Array::from_vector(std::vector<float>{1e-5f}, {1, 1, 1, 1}), false);
    b.init("two", Array::scalar(2.0f), false);
    b.node("ReduceMean", {"x"}, {"m"}, "", {attr("axes", std::vector<int64_t>{-1})});
    b.node("Sub", {"x", "m"}, {"d"});
    b.node("Pow", {"d", "two"}, {"p"});
    b.node("ReduceMean", {"p"}, {"v"}, "", {attr("axes", std::vector<int64_t>{-1})});
    b.node("Add", {"v", "eps"}, {"ve"});
    b.node("Sqrt", {"ve"}, {"s"});
    b.node("Div", {"d", "s"}, {"y"});
    b.output("y", kUntyped);
    b.input("a", DType::float32);
    b.init("w", normal_array({6, 5}, 2, 0.3f), false);
    b.init("sqrt2", Array::from_vector(std::vector<float>{1.41421356f}, {1, 1, 1}), false);
    b.init("one", Array::from_vector(std::vector<float>{1.0f}, {1, 1, 1}), false);
    b.init("half", Array::from_vector(std::vector<float>{0.5f}, {1, 1, 1}), false);
    b.node("MatMul", {"a", "w"}, {"h"});
    b.node("Div", {"h", "sqrt2"}, {"hd"});
    b.node("Erf", {"hd"}, {"e"});
    b.node("Add", {"e", "one"}, {"e1"});
    b.node("Mul", {"h", "e1"}, {"g0"});
    b.node("Mul", {"g0", "half"}, {"g"});
    b.output("g", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({8}, 1)}, {"a", normal_array({4, 6}, 3)}});
    const std::vector<Array> out =
        Evaluator(onnx::ModelProto(b.model)).run({{"x", normal_array({8}, 1)}, {"a", normal_array({4, 6}, 3)}});
    EXPECT_EQ(out[0].shape(), (Shape{1, 1, 1, 8}));
    EXPECT_EQ(out[1].shape(), (Shape{1, 4, 5}));
  }
  {
    // A one-column product and an Add of a scalar: the scalar is no row of biases.
    SCOPED_TRACE("one-column product, then an Add of a scalar");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({5, 1}, 2), false);
    b.init("c", Array::scalar(0.5f), false);
    b.node("MatMul", {"x", "w"}, {"m"});
    b.node("Add", {"m", "c"}, {"y"});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, {{"x", normal_array({2, 5}, 1)}});
  }
  {
    SCOPED_TRACE("Computed right operands: attention products with a residual, Gemm transB with a row of C");
    ModelBuilder b(17);
    b.input("q", DType::float32);
    b.input("kt", DType::float32);
    b.input("v", DType::float32);
    b.input("r", DType::float32);
    b.input("x", DType::float32);
    b.input("w", DType::float32);
    b.init("c", random_array({30}, 7), false);
    b.node("MatMul", {"q", "kt"}, {"s"});
    b.node("MatMul", {"s", "v"}, {"o"});
    b.node("Add", {"o", "r"}, {"y"});
    b.node("Gemm", {"x", "w", "c"}, {"g"}, "", {attr("transB", int64_t{1})});
    b.output("y", kUntyped);
    b.output("g", kUntyped);
    expect_fast_matches(b.model, {{"q", random_array({2, 3, 37, 24}, 1)},
                                  {"kt", random_array({2, 3, 24, 37}, 2)},
                                  {"v", random_array({2, 1, 37, 20}, 3)},
                                  {"r", random_array({2, 3, 37, 20}, 4)},
                                  {"x", random_array({40, 24}, 5)},
                                  {"w", random_array({30, 24}, 6)}});
  }
  struct GemmCase {
    std::string name;
    Shape a, b, c;
    int64_t ta, tb;
    float beta;
  };
  for (const GemmCase& c : std::vector<GemmCase>{{"transposes, row bias", {64, 40}, {90, 64}, {90}, 1, 1, 1.0f},
                                                 {"full C scaled", {300, 64}, {64, 70}, {300, 70}, 0, 0, 0.5f},
                                                 {"column C", {33, 64}, {64, 20}, {33, 1}, 0, 0, 2.0f},
                                                 {"scalar C", {40, 64}, {20, 64}, {}, 0, 1, 1.0f}}) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto m =
        single("Gemm", {attr("transA", c.ta), attr("transB", c.tb), attr("beta", double{c.beta})},
               {{"b", normal_array(c.b, 2)}, {"c", normal_array(c.c, 3)}});
    expect_fast_matches(m, {{"x", normal_array(c.a, 1)}});
  }
  {
    SCOPED_TRACE("Softmax last axis and flattened (opset 11)");
    expect_fast_matches(single("Softmax", {attr("axis", int64_t{-1})}), {{"x", normal_array({3, 5, 197}, 1, 3.0f)}});
    const onnx::ModelProto m = single("Softmax", {attr("axis", int64_t{1})});
    onnx::ModelProto m11 = m;
    m11.mutable_opset_import(0)->set_version(11);
    expect_fast_matches(m11, {{"x", normal_array({4, 6, 7}, 1, 3.0f)}});
    // Another axis stays on the reference.
    expect_fast_matches(m, {{"x", normal_array({4, 6, 7}, 1)}}, 1e-5, false);
  }
  {
    SCOPED_TRACE("LayerNormalization");
    expect_fast_matches(single("LayerNormalization", {attr("axis", int64_t{-1}), attr("epsilon", 1e-6)},
                               {{"s", normal_array({192}, 2)}, {"b", normal_array({192}, 3)}}),
                        {{"x", normal_array({1, 197, 192}, 1)}});
    expect_fast_matches(single("LayerNormalization", {attr("axis", int64_t{1})}, {{"s", normal_array({4, 30}, 2)}}),
                        {{"x", normal_array({50, 4, 30}, 1)}});
  }
  {
    SCOPED_TRACE("LayerNormalization nodes of one shape: alike, another epsilon, no shift");
    ModelBuilder b(17);
    b.input("x", DType::float32);
    const struct {
      const char* out;
      double eps;
      bool shift;
    } norms[] = {{"n0", 1e-5, true}, {"n1", 1e-5, true}, {"n2", 4.0, true}, {"n3", 1e-5, false}};
    std::string in = "x";
    for (size_t i = 0; i < std::size(norms); ++i) {
      const std::string k = std::to_string(i);
      b.init("s" + k, normal_array({64}, 10 + static_cast<int>(i)), false);
      b.init("b" + k, normal_array({64}, 20 + static_cast<int>(i)), false);
      std::vector<std::string> ins = {in, "s" + k};
      if (norms[i].shift) ins.push_back("b" + k);
      b.node("LayerNormalization", ins, {norms[i].out}, "", {attr("epsilon", norms[i].eps)});
      b.output(norms[i].out, kUntyped);
      in = norms[i].out;
    }
    expect_fast_matches(b.model, {{"x", normal_array({1, 9, 64}, 1)}});
  }
}

// Einsum of two operands whose summed labels pair them runs as batched products, each
// operand and the output permuted by one copy where needed; the other equations (a label
// summed in one operand, a diagonal, a broadcast size-1 label, fewer than eight columns or
// summed values, three operands) stay on the general loop.
TEST(FastPath, EinsumProductsMatchTheReference) {
  struct Case {
    std::string eq;
    std::vector<Shape> in;
    bool fast = true;
  };
  const std::vector<Case> cases = {
      {"bhid,bhjd->bhij", {{2, 3, 37, 24}, {2, 3, 41, 24}}},
      {"bhij,bhjd->bhid", {{2, 3, 37, 41}, {2, 3, 41, 24}}},
      {"bghid,bghjd->bghij", {{1, 4, 2, 49, 16}, {1, 4, 2, 49, 16}}},
      {"ij,jk", {{33, 20}, {20, 17}}},
      {"ij,kj->ik", {{7, 20}, {65, 20}}},
      {"...ij,jk->...ik", {{2, 3, 5, 20}, {20, 9}}},
      {"bid,bjd->bji", {{2, 30, 16}, {2, 25, 16}}},         // the output permuted
      {"ibd,jbd->bij", {{30, 2, 16}, {25, 2, 16}}},         // both operands permuted
      {"bdi,jbd->bij", {{2, 16, 30}, {25, 2, 16}}},         // a copied, b copied
      {"bhid,bjhd->bij", {{2, 3, 19, 8}, {2, 23, 3, 8}}},   // two summed labels
      {"bid,bjd->bij", {{2, 30, 16}, {1, 25, 16}}, false},  // a broadcast size-1 label
      {"bij,bjk->bik", {{2, 10, 20}, {2, 20, 5}}, false},   // five columns
      {"bij,bjk->bik", {{2, 10, 4}, {2, 4, 20}}, false},    // four summed values
      {"bij,bjk->bk", {{2, 10, 20}, {2, 20, 9}}, false},    // i summed in a alone
      {"bii,bij->bij", {{2, 10, 10}, {2, 10, 9}}, false},   // a diagonal
      {"ij,jk,kl->il", {{4, 8}, {8, 8}, {8, 9}}, false},    // three operands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    ModelBuilder b(17);
    Feed feed;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.in.size(); ++i) {
      names.push_back("x" + std::to_string(i));
      b.input(names.back(), DType::float32);
      feed[names.back()] = normal_array(c.in[i], static_cast<uint32_t>(i + 1));
    }
    b.node("Einsum", names, {"y"}, "", {attr("equation", c.eq)});
    b.output("y", kUntyped);
    expect_fast_matches(b.model, feed, 1e-5, c.fast);
  }
}

// Sigmoid on the vector kernel: within a few units in the last place of the reference at
// every element, on a length that is no multiple of eight, with large magnitudes and a NaN.
TEST(FastPath, SigmoidMatchesTheReferenceClosely) {
  Array x = normal_array({3, 7, 53}, 1, 8.0f);
  float* px = x.mutable_data<float>();
  px[0] = 0.0f;
  px[1] = -0.0f;
  px[2] = 100.0f;
  px[3] = -80.0f;
  px[4] = std::numeric_limits<float>::quiet_NaN();
  px[5] = -std::numeric_limits<float>::infinity();
  const onnx::ModelProto m = single("Sigmoid", {});
  fast::set_enabled(false);
  const std::vector<float> ref = Evaluator{onnx::ModelProto(m)}.run({{"x", x}})[0].to_vector<float>();
  fast::set_enabled(true);
  const int64_t before = fast::taken();
  const std::vector<float> got = Evaluator{onnx::ModelProto(m)}.run({{"x", x}})[0].to_vector<float>();
  EXPECT_GT(fast::taken(), before);
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_TRUE(std::isnan(got[4]));
  for (size_t i = 0; i < ref.size(); ++i) {
    if (i == 4) continue;
    EXPECT_NEAR(got[i], ref[i], 4e-7 * std::fabs(ref[i]) + 1e-37) << "at " << i << ", x " << px[i];
  }
}

// HardSigmoid on the vector kernel gives the reference's values bit for bit (plain values of
// odd length with +-0, NaN and values at the bends), and takes channels-last ones between
// convolutions (a squeeze-and-excitation gate, alpha and beta given) without conversions.
TEST(FastPath, HardSigmoidEqualsTheReference) {
  Array x = normal_array({3, 7, 53}, 1, 4.0f);
  float* px = x.mutable_data<float>();
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 2.5f, -2.5f, 1e30f, -1e30f};
  std::copy(std::begin(special), std::end(special), px);
  auto run = [&](bool fast) {
    fast::set_enabled(fast);
    const std::vector<Array> y = Evaluator{single("HardSigmoid", {})}.run({{"x", x}});
    fast::set_enabled(true);
    return y[0].to_vector<float>();
  };
  const std::vector<float> ref = run(false), got = run(true);
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(ref[i])) << "at " << i << ", x " << px[i];

  ModelBuilder b(14);
  b.input("x", DType::float32);
  b.init("w", normal_array({12, 5, 3, 3}, 2, 0.3f), false);
  b.init("w1", normal_array({12, 12, 1, 1}, 3, 0.3f), false);
  b.init("w2", normal_array({6, 12, 1, 1}, 4, 0.3f), false);
  b.node("Conv", {"x", "w"}, {"c"}, "", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
  b.node("GlobalAveragePool", {"c"}, {"p"});
  b.node("Conv", {"p", "w1"}, {"q"});
  b.node("HardSigmoid", {"q"}, {"h"}, "", {attr("alpha", 0.3f), attr("beta", 0.4f)});
  b.node("Mul", {"c", "h"}, {"scaled"});
  b.node("HardSigmoid", {"scaled"}, {"g"});
  b.node("Conv", {"g", "w2"}, {"y"});
  b.output("y", kUntyped);
  const Feed feed{{"x", normal_array({2, 5, 9, 11}, 1, 3.0f)}};
  expect_fast_matches(b.model, feed);
  // Only the output changes layout, and the pooled pixel's convolution where oneDNN takes it
  // (the one-pixel kernel stores either form).
  Evaluator e{onnx::ModelProto(b.model)};
  const int64_t before = layout_conversions();
  e.run(feed);
  EXPECT_EQ(layout_conversions() - before, nn::pixel_conv_suits({2, 12, 12}) ? 1 : 2);
}

// SiLU (x * Sigmoid(x)) and a squeeze-and-excitation scale between convolutions run on the
// channels-last values, batch 2, odd sizes; a broadcast the product does not take (a scale
// per row) stays on the plain kernel.
TEST(FastPath, ChannelsLastSiluAndScaleMatchTheReference) {
  ModelBuilder b(14);
  b.input("x", DType::float32);
  b.init("w", normal_array({24, 5, 3, 3}, 2, 0.3f), false);
  b.init("w1", normal_array({6, 24, 1, 1}, 3, 0.3f), false);
  b.init("w2", normal_array({24, 6, 1, 1}, 4, 0.3f), false);
  b.init("w3", normal_array({7, 24, 1, 1}, 5, 0.3f), false);
  b.init("rows", normal_array({1, 1, 11, 1}, 6), false);
  b.node("Conv", {"x", "w"}, {"c"}, "", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
  b.node("Sigmoid", {"c"}, {"g"});
  b.node("Mul", {"c", "g"}, {"silu"});
  b.node("GlobalAveragePool", {"silu"}, {"p"});
  b.node("Conv", {"p", "w1"}, {"q"});
  b.node("Relu", {"q"}, {"qr"});
  b.node("Conv", {"qr", "w2"}, {"e"});
  b.node("Sigmoid", {"e"}, {"se"});
  b.node("Mul", {"se", "silu"}, {"scaled"});
  b.node("Mul", {"scaled", "rows"}, {"by_rows"});
  b.node("Conv", {"by_rows", "w3"}, {"y"});
  b.output("y", kUntyped);
  b.output("scaled", kUntyped);
  expect_fast_matches(b.model, {{"x", normal_array({2, 5, 11, 13}, 1)}}, 2e-6);
}

// SiLU (Sigmoid and Mul) and HardSigmoid (its attributes given or not) fused after each
// convolution kernel: depthwise 3x3 and 5x5 (stride 1 and 2, one image narrower than a row
// group), pointwise ones on oneDNN (the activation pass over each sub-problem's output: row
// ranges, channel ranges), the one-pixel kernel, eight channels a group, a strided one on the
// packed product, Winograd, oneDNN and the plain kernel on three input channels, an Add
// before it, the Mul's operands in either order, batch 2.
// The fused values (eight or sixteen lanes at a time, by kernel) equal those of the nodes run
// one by one on the fast path (a value inside the group requested keeps it apart) bit for
// bit, and the reference's within the Sigmoid kernel's few units in the last place.
TEST(FastPath, SiluAndHardSigmoidFusedAfterConvolutionsEqualTheNodes) {
  struct Case {
    std::string name;
    Shape x, w;
    int64_t group = 1;
    std::vector<int64_t> pads, strides;
    bool add = false, sigmoid_first = false;
    std::vector<int64_t> dilations = {1, 1};
  };
  const std::vector<Case> cases = {
      {"depthwise 3x3", {2, 20, 13, 17}, {20, 1, 3, 3}, 20, {1, 1, 1, 1}, {1, 1}},
      {"depthwise 3x3 stride 2, sigmoid first", {1, 12, 15, 9}, {12, 1, 3, 3}, 12, {1, 1, 1, 1}, {2, 2}, false, true},
      {"depthwise 5x5", {1, 36, 7, 7}, {36, 1, 5, 5}, 36, {2, 2, 2, 2}, {1, 1}},
      {"depthwise 5x5 wide", {2, 9, 11, 29}, {9, 1, 5, 5}, 9, {2, 2, 2, 2}, {1, 1}},
      {"depthwise 5x5 stride 2", {1, 40, 14, 19}, {40, 1, 5, 5}, 40, {2, 1, 2, 1}, {2, 2}},
      {"depthwise 5x5, few channels", {1, 5, 9, 9}, {5, 1, 5, 5}, 5, {2, 2, 2, 2}, {1, 1}},
      {"depthwise 3x3 on few rows, channel ranges", {1, 200, 6, 13}, {200, 1, 3, 3}, 200, {1, 1, 1, 1}, {1, 1}},
      {"depthwise 5x5 dilated by 2", {1, 24, 14, 14}, {24, 1, 5, 5}, 24, {4, 4, 4, 4}, {1, 1}, false, false, {2, 2}},
      {"pointwise, rows split at every core", {1, 24, 37, 41}, {72, 24, 1, 1}, 1, {0, 0, 0, 0}, {1, 1}},
      {"pointwise on one row, channel ranges at every core",
       {1, 512, 1, 9},
       {1024, 512, 1, 1},
       1,
       {0, 0, 0, 0},
       {1, 1}},
      {"pointwise after add", {2, 16, 9, 11}, {16, 16, 1, 1}, 1, {0, 0, 0, 0}, {1, 1}, true, true},
      {"pointwise over one pixel, batch 2 (then one pixel to 7 channels)",
       {2, 40, 1, 1},
       {20, 40, 1, 1},
       1,
       {0, 0, 0, 0},
       {1, 1}},
      {"strided 3x3 product", {1, 16, 19, 23}, {24, 16, 3, 3}, 1, {1, 1, 1, 1}, {2, 2}},
      {"winograd 3x3", {1, 64, 30, 30}, {32, 64, 3, 3}, 1, {1, 1, 1, 1}, {1, 1}},
      {"non-overlapping patches (packed product)", {1, 3, 32, 28}, {24, 3, 4, 4}, 1, {0, 0, 0, 0}, {4, 4}},
      {"three input channels, stride 2 (oneDNN)", {1, 3, 45, 37}, {32, 3, 3, 3}, 1, {1, 1, 1, 1}, {2, 2}},
      {"three input channels, eight outputs (plain kernel)", {2, 3, 21, 19}, {8, 3, 3, 3}, 1, {1, 1, 1, 1}, {1, 1}},
      {"eight channels a group, 3x3", {1, 32, 14, 13}, {32, 8, 3, 3}, 4, {1, 1, 1, 1}, {1, 1}},
  };
  // The activation's nodes after the value h: SiLU, HardSigmoid of the default attributes,
  // HardSigmoid as exporters write it; every case with each.
  std::vector<std::pair<Case, std::string>> runs;
  for (const Case& c : cases)
    for (const char* act : {"SiLU", "HardSigmoid", "HardSigmoid 1/6"}) runs.emplace_back(c, act);
  for (const auto& [c, act] : runs) {
    SCOPED_TRACE(c.name + ", " + act);
    auto model = [&](bool apart) {
      ModelBuilder b(14);
      b.input("x", DType::float32);
      b.init("w", normal_array(c.w, 2, 0.3f), false);
      b.init("b", normal_array({c.w[0]}, 3), false);
      b.node(
          "Conv", {"x", "w", "b"}, {"c"}, "",
          {attr("group", c.group), attr("pads", c.pads), attr("strides", c.strides), attr("dilations", c.dilations)});
      std::string h = "c";
      if (c.add) {
        b.init("w2", normal_array({c.w[0], c.x[1], 1, 1}, 4, 0.3f), false);
        b.node("Conv", {"x", "w2"}, {"skip"});
        b.node("Add", {"c", "skip"}, {"a"});
        h = "a";
      }
      if (act == "SiLU") {
        b.node("Sigmoid", {h}, {"g"});
        b.node("Mul", c.sigmoid_first ? std::vector<std::string>{"g", h} : std::vector<std::string>{h, "g"}, {"s"});
      } else {
        b.node("HardSigmoid", {h}, {"s"});
        if (act != "HardSigmoid") *b.last().add_attribute() = attr("alpha", 1.0f / 6.0f);
      }
      // A pointwise convolution reads the result channels-last.
      b.init("w3", normal_array({7, c.w[0], 1, 1}, 5, 0.3f), false);
      b.node("Conv", {"s", "w3"}, {"y"});
      b.output("y", kUntyped);
      if (apart) b.output(act == "SiLU" ? "g" : h, kUntyped);
      return b.model;
    };
    const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
    expect_fast_matches(model(false), feed, 2e-6);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      const int64_t t0 = fast::taken();
      const std::vector<float> fused = Evaluator{model(false)}.run(feed)[0].to_vector<float>();
      const int64_t t1 = fast::taken();
      const std::vector<float> nodes = Evaluator{model(true)}.run(feed)[0].to_vector<float>();
      const int64_t t2 = fast::taken();
      parallel_set_threads(1 << 20);
      EXPECT_EQ(fused, nodes) << "threads " << threads;
      // The activation's kernel ran inside the convolution's: fewer nodes on the fast path.
      EXPECT_LT(t1 - t0, t2 - t1) << "threads " << threads;
    }
  }
}

// The first output of model(false), fused as a plain run fuses, and of model(true), whose extra
// output keeps the nodes apart, at `threads`; with the most nodes an entry of the fused run held.
struct FusedRuns {
  std::vector<float> fused, nodes;
  size_t group = 0;
};

FusedRuns fused_and_apart(const std::function<onnx::ModelProto(bool)>& model, const Feed& feed, int64_t threads) {
  parallel_set_threads(threads);
  FusedRuns r;
  EvaluatorOptions o;
  o.node_timer = [&](std::span<const onnx::NodeProto* const> entry, double) {
    r.group = std::max(r.group, entry.size());
  };
  r.fused = Evaluator{model(false), o}.run(feed)[0].to_vector<float>();
  r.nodes = Evaluator{model(true)}.run(feed)[0].to_vector<float>();
  parallel_set_threads(1 << 20);
  return r;
}

// GELU as exporters write it (Div, Erf, Add, Mul, Mul) after a convolution runs in the
// convolution's kernel on each path (depthwise, pointwise, Winograd, oneDNN), within a few
// units in the last place of the nodes (the kernels' erf is a rational approximation).
TEST(FastPath, GeluFusedAfterConvolutionsMatchesTheNodes) {
  struct Case {
    std::string name;
    Shape x, w;
    int64_t group = 1;
    std::vector<int64_t> pads, strides;
  };
  const std::vector<Case> cases = {
      {"depthwise 3x3", {2, 20, 13, 17}, {20, 1, 3, 3}, 20, {1, 1, 1, 1}, {1, 1}},
      {"pointwise", {1, 24, 37, 41}, {72, 24, 1, 1}, 1, {0, 0, 0, 0}, {1, 1}},
      {"winograd 3x3", {1, 64, 30, 30}, {32, 64, 3, 3}, 1, {1, 1, 1, 1}, {1, 1}},
      {"three input channels, stride 2 (oneDNN)", {1, 3, 45, 37}, {32, 3, 3, 3}, 1, {1, 1, 1, 1}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = [&](bool apart) {
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("w", normal_array(c.w, 2, 0.3f), false);
      b.init("b", normal_array({c.w[0]}, 3), false);
      b.init("sqrt2", Array::scalar(1.41421356f), false);
      b.init("one", Array::scalar(1.0f), false);
      b.init("half", Array::scalar(0.5f), false);
      b.node("Conv", {"x", "w", "b"}, {"h"}, "",
             {attr("group", c.group), attr("pads", c.pads), attr("strides", c.strides)});
      b.node("Div", {"h", "sqrt2"}, {"d"});
      b.node("Erf", {"d"}, {"e"});
      b.node("Add", {"e", "one"}, {"a"});
      b.node("Mul", {"h", "a"}, {"g0"});
      b.node("Mul", {"g0", "half"}, {"g"});
      b.init("w3", normal_array({7, c.w[0], 1, 1}, 5, 0.3f), false);
      b.node("Conv", {"g", "w3"}, {"y"});
      b.output("y", kUntyped);
      if (apart) b.output("e", kUntyped);
      return b.model;
    };
    const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
    expect_fast_matches(model(false), feed, 2e-6);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      // The run's entries: the first convolution with the five steps after it as one.
      const FusedRuns r = fused_and_apart(model, feed, threads);
      double scale = 1e-30, worst = 0.0;
      for (size_t i = 0; i < r.nodes.size(); ++i) {
        scale = std::max(scale, static_cast<double>(std::fabs(r.nodes[i])));
        worst = std::max(worst, static_cast<double>(std::fabs(r.fused[i] - r.nodes[i])));
      }
      EXPECT_LE(worst, 2e-6 * scale) << "threads " << threads;
      EXPECT_EQ(r.group, 6u) << "threads " << threads;
    }
  }
}

// A Tanh after a convolution runs in the convolution's kernel on each path that takes it
// (Winograd 3x3 and 1-D in their output transforms, oneDNN's calls with the kernels' tanh over
// each slab of rows after the call: a 5x5 kernel over one input channel as ESPCN's first
// layer; a strided 3x3 on the packed product with eight-float vectors, the depthwise kernel
// over each finished row), within a few units in the last place of the nodes run one by one.
TEST(FastPath, TanhFusedAfterConvolutionsMatchesTheNodes) {
  struct Case {
    std::string name;
    Shape x, w;
    std::vector<int64_t> pads, strides, dilations;
    int64_t group = 1;
  };
  const std::vector<Case> cases = {
      {"winograd 3x3", {1, 64, 30, 30}, {32, 64, 3, 3}, {1, 1, 1, 1}, {1, 1}, {1, 1}},
      {"1-D winograd, dilation 2", {2, 64, 100}, {48, 64, 3}, {2, 2}, {1}, {2}},
      {"5x5 over one channel, 8.5 MB of output (oneDNN, slabs of rows)",
       {1, 1, 160, 208},
       {64, 1, 5, 5},
       {2, 2, 2, 2},
       {1, 1},
       {1, 1}},
      {"3x3 stride 2", {1, 16, 19, 23}, {24, 16, 3, 3}, {1, 1, 1, 1}, {2, 2}, {1, 1}},
      {"depthwise 3x3", {2, 20, 13, 17}, {20, 1, 3, 3}, {1, 1, 1, 1}, {1, 1}, {1, 1}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = [&](bool apart) {
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("w", normal_array(c.w, 2, 1.0f / std::sqrt(static_cast<float>(c.w[1] * c.w[2]))), false);
      b.init("b", normal_array({c.w[0]}, 3, 0.3f), false);
      b.node(
          "Conv", {"x", "w", "b"}, {"h"}, "",
          {attr("pads", c.pads), attr("strides", c.strides), attr("dilations", c.dilations), attr("group", c.group)});
      b.node("Tanh", {"h"}, {"y"});
      b.output("y", kUntyped);
      if (apart) b.output("h", kUntyped);
      return b.model;
    };
    const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
    expect_fast_matches(model(false), feed);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      const FusedRuns r = fused_and_apart(model, feed, threads);
      double worst = 0.0;
      for (size_t i = 0; i < r.nodes.size(); ++i) {
        const float near = std::fabs(r.nodes[i]);
        worst = std::max(worst, static_cast<double>(std::fabs(r.fused[i] - r.nodes[i])) /
                                    static_cast<double>(std::nextafter(near, 2.0f) - near));
      }
      EXPECT_LE(worst, 6.0) << "threads " << threads;
      EXPECT_EQ(r.group, 2u) << "threads " << threads;
    }
  }
}

// InstanceNormalization with the steps after it that its kernel takes: GroupNorm as torch
// exports it (Reshape into groups, the normalisation, Reshape back by the input's Shape, Mul
// and Add per channel), per-channel and scalar operands, Relu and SiLU, planes of more than
// one chunk. Fused, the values equal the nodes' bit for bit (a graph output inside the group
// keeps the nodes apart); a tail the kernel does not take (an operand along the width) runs
// node by node.
TEST(FastPath, InstanceNormWithItsTailEqualsTheNodes) {
  struct Case {
    std::string name;
    Shape x;
    int64_t groups = 0;  // GroupNorm's form; 0: the channels' own normalisation
    Shape scale, shift;  // of the Mul and the Add after it (empty: none)
    std::string act;     // "", "Relu" or "SiLU"
    bool tail_taken = true;
  };
  const std::vector<Case> cases = {
      {"GroupNorm, SiLU", {2, 12, 9, 11}, 3, {12, 1, 1}, {12, 1, 1}, "SiLU"},
      {"GroupNorm over planes of several chunks", {1, 8, 96, 100}, 2, {8, 1, 1}, {8, 1, 1}, ""},
      {"channels, Relu", {2, 5, 7, 13}, 0, {}, {}, "Relu"},
      {"channels, scalar scale, shift of rank 4, SiLU", {1, 6, 130, 70}, 0, {}, {1, 6, 1, 1}, "SiLU"},
      {"channels, 1-D input", {3, 4, 50}, 0, {4, 1}, {}, ""},
      {"an operand along the width", {1, 4, 6, 9}, 0, {9}, {}, "Relu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t ch = c.groups ? c.groups : c.x[1];
    auto model = [&](bool apart) {
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("s", normal_array({ch}, 2, 0.5f), false);
      b.init("b", normal_array({ch}, 3), false);
      std::string v = "x";
      if (c.groups) {
        b.init("grouped", Array::from_vector(std::vector<int64_t>{0, c.groups, -1}), false);
        b.node("Reshape", {"x", "grouped"}, {"xg"});
        v = "xg";
      }
      b.node("InstanceNormalization", {v, "s", "b"}, {"n"}, "", {attr("epsilon", 1e-5f)});
      v = "n";
      if (c.groups) {
        b.node("Shape", {"x"}, {"xs"});
        b.node("Reshape", {"n", "xs"}, {"r"});
        v = "r";
      }
      if (!c.scale.empty() || c.name.find("scalar") != std::string::npos) {
        b.init("gamma", c.scale.empty() ? Array::scalar(1.5f) : normal_array(c.scale, 4), false);
        b.node("Mul", {v, "gamma"}, {"m"});
        v = "m";
      }
      if (!c.shift.empty()) {
        b.init("beta", normal_array(c.shift, 5), false);
        b.node("Add", {"beta", v}, {"a"});
        v = "a";
      }
      if (c.act == "Relu") {
        b.node("Relu", {v}, {"y"});
      } else if (c.act == "SiLU") {
        b.node("Sigmoid", {v}, {"g"});
        b.node("Mul", {v, "g"}, {"y"});
      } else {
        b.node("Identity", {v}, {"y"});
      }
      b.output("y", kUntyped);
      if (apart) b.output("n", kUntyped);
      return b.model;
    };
    const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
    expect_fast_matches(model(false), feed, 1e-5);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      size_t group = 0;
      EvaluatorOptions o;
      o.node_timer = [&](std::span<const onnx::NodeProto* const> entry, double) {
        if (entry.front()->op_type() == "InstanceNormalization") group = entry.size();
      };
      const std::vector<float> fused = Evaluator{model(false), o}.run(feed)[0].to_vector<float>();
      const std::vector<float> nodes = Evaluator{model(true)}.run(feed)[0].to_vector<float>();
      parallel_set_threads(1 << 20);
      EXPECT_EQ(fused, nodes) << "threads " << threads;
      EXPECT_GT(group, c.tail_taken ? 1u : 0u) << "threads " << threads;
    }
  }
}

// InstanceNormalization between convolutions reads and writes their channels-last values:
// no conversion beyond those of the convolutions alone, and the values of the plain path bit
// for bit (the first convolution's output requested keeps it plain), within the reference's
// tolerance; channel counts off the kernel's blocks, planes of several chunks and pixel
// tails, a 1-D input, the per-channel tail and activations.
TEST(FastPath, InstanceNormBetweenConvolutionsStaysChannelsLast) {
  struct Case {
    std::string name;
    Shape x;
    int64_t channels;
    std::string tail;  // "", "Relu", "SiLU", "Mul Add" or "Mul width" (along the width)
  };
  const std::vector<Case> cases = {
      {"5 channels, pixel tails", {2, 3, 9, 11}, 5, "SiLU"},
      {"40 channels over chunks", {1, 8, 100, 90}, 40, "Relu"},
      {"70 channels, scale and shift", {1, 16, 17, 13}, 70, "Mul Add"},
      {"1-D", {2, 6, 300}, 12, ""},
      {"a tail the kernel leaves to the nodes", {1, 4, 6, 9}, 8, "Mul width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one_d = c.x.size() == 3;
    const Shape w1 = one_d ? Shape{c.channels, c.x[1], 1} : Shape{c.channels, c.x[1], 1, 1};
    const Shape w2 = one_d ? Shape{7, c.channels, 1} : Shape{7, c.channels, 1, 1};
    const Shape per_channel = one_d ? Shape{c.channels, 1} : Shape{c.channels, 1, 1};
    // `norm` false: the convolutions alone; `apart`: the first convolution's output requested.
    auto model = [&](bool norm, bool apart) {
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("w1", normal_array(w1, 2, 0.3f), false);
      b.init("w2", normal_array(w2, 3, 0.3f), false);
      b.init("s", normal_array({c.channels}, 4, 0.5f), false);
      b.init("b", normal_array({c.channels}, 5), false);
      b.node("Conv", {"x", "w1"}, {"h"});
      std::string v = "h";
      if (norm) {
        b.node("InstanceNormalization", {"h", "s", "b"}, {"n"});
        v = "n";
        if (c.tail == "Relu") {
          b.node("Relu", {v}, {"t"});
          v = "t";
        } else if (c.tail == "SiLU") {
          b.node("Sigmoid", {v}, {"g"});
          b.node("Mul", {"g", v}, {"t"});
          v = "t";
        } else if (c.tail == "Mul width") {
          b.init("gamma", normal_array({c.x.back()}, 6), false);
          b.node("Mul", {v, "gamma"}, {"t"});
          v = "t";
        } else if (c.tail == "Mul Add") {
          b.init("gamma", normal_array(per_channel, 6), false);
          b.init("beta", normal_array(per_channel, 7), false);
          b.node("Mul", {v, "gamma"}, {"m"});
          b.node("Add", {"m", "beta"}, {"t"});
          v = "t";
        }
      }
      b.node("Conv", {v, "w2"}, {"y"});
      b.output("y", kUntyped);
      if (apart) b.output("h", kUntyped);
      return b.model;
    };
    const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
    expect_fast_matches(model(true, false), feed, 1e-5);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      auto conversions = [&](const onnx::ModelProto& m, std::vector<float>* y) {
        Evaluator e{onnx::ModelProto(m)};
        const int64_t before = layout_conversions();
        const std::vector<Array> out = e.run(feed);
        const int64_t made = layout_conversions() - before;
        if (y) *y = out[0].to_vector<float>();
        return made;
      };
      std::vector<float> held, plain;
      const int64_t with_norm = conversions(model(true, false), &held);
      const int64_t alone = conversions(model(false, false), nullptr);
      conversions(model(true, true), &plain);
      parallel_set_threads(1 << 20);
      // A tail left to the nodes runs them on the plain value.
      if (c.tail != "Mul width") {
        EXPECT_EQ(with_norm, alone) << "threads " << threads;
      }
      EXPECT_EQ(held, plain) << "threads " << threads;
    }
  }
}

// The layer normalisation as exporters decompose it (ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt,
// Div, Mul, Add) runs as one step on the fast path; chains that differ stay node by node.
TEST(FastPath, DecomposedLayerNormMatchesTheNodes) {
  struct Case {
    std::string name;
    Shape x;
    int64_t axis;
    float exponent;
    int affine;     // 0: none, 1: scale, 2: scale and bias
    Shape operand;  // of scale and bias
    bool fast;
  };
  for (const Case& c :
       std::vector<Case>{{"rank 3, scale and bias", {2, 37, 29}, -1, 2.0f, 2, {29}, true},
                         {"rank 2, axis as rank - 1, scale only", {5, 197}, 1, 2.0f, 1, {1, 197}, true},
                         {"one column, no scale", {7, 1}, -1, 2.0f, 0, {1}, true},
                         {"fourth power: node by node", {3, 17}, -1, 4.0f, 2, {17}, false},
                         {"middle axis: node by node", {4, 6, 5}, 1, 2.0f, 0, {1}, false},
                         {"scale broadcast by rows: node by node", {4, 9}, -1, 2.0f, 1, {4, 1}, false}}) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(14);
    b.input("x", DType::float32);
    b.init("e", Array::scalar(c.exponent), false);
    b.init("eps", Array::scalar(1e-5f), false);
    b.init("s", normal_array(c.operand, 2), false);
    b.init("b", normal_array(c.operand, 3), false);
    const std::vector<int64_t> axes{c.axis};
    b.node("ReduceMean", {"x"}, {"m"}, "", {attr("axes", axes)});
    b.node("Sub", {"x", "m"}, {"d"});
    b.node("Pow", {"d", "e"}, {"p"});
    b.node("ReduceMean", {"p"}, {"v"}, "", {attr("axes", axes)});
    b.node("Add", {"v", "eps"}, {"ve"});
    b.node("Sqrt", {"ve"}, {"r"});
    b.node("Div", {"d", "r"}, {c.affine ? "n" : "y"});
    if (c.affine) b.node("Mul", {"s", "n"}, {c.affine == 2 ? "ns" : "y"});
    if (c.affine == 2) b.node("Add", {"ns", "b"}, {"y"});
    b.output("y", kUntyped);
    // Each step rounds as its node does: only the sums' order differs.
    expect_fast_matches(b.model, {{"x", normal_array(c.x, 1, 3.0f)}}, 1e-6, c.fast);
  }
}

}  // namespace
}  // namespace vexa::test
namespace vexa::test {
using namespace session;
namespace {

Array random_q8(Shape shape, DType dtype, uint32_t seed) {
  std::mt19937 rng(seed);
  Array a(dtype, std::move(shape));
  const int64_t lo = dtype == DType::uint8 ? 0 : -128, hi = dtype == DType::uint8 ? 255 : 127;
  std::uniform_int_distribution<int> u(static_cast<int>(lo), static_cast<int>(hi));
  for (int64_t i = 0; i < a.size(); ++i) {
    const int v = i % 7 == 0 ? static_cast<int>(i % 2 ? hi : lo) : u(rng);  // extremes too
    if (dtype == DType::uint8)
      a.mutable_data<uint8_t>()[i] = static_cast<uint8_t>(v);
    else
      a.mutable_data<int8_t>()[i] = static_cast<int8_t>(v);
  }
  return a;
}

// The integer products are exact: fast and reference outputs are equal element for element.
void expect_exact(const onnx::ModelProto& model, const Feed& feed) {
  auto run = [&](bool fast, int64_t threads) {
    fast::set_enabled(fast);
    parallel_set_threads(threads);
    std::vector<Array> out = Evaluator{onnx::ModelProto(model)}.run(feed);
    fast::set_enabled(true);
    parallel_set_threads(1 << 20);
    return out;
  };
  const std::vector<Array> ref = run(false, 1);
  for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
    const int64_t before = fast::taken();
    const std::vector<Array> got = run(true, threads);
    EXPECT_GT(fast::taken(), before) << "no node took a fast path";
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(ref[i].shape(), got[i].shape());
      ASSERT_EQ(ref[i].dtype(), got[i].dtype());
      EXPECT_EQ(ref[i].to_vector<int64_t>(), got[i].to_vector<int64_t>()) << "output " << i;
    }
  }
}

TEST(FastPath, IntegerProductsAreExact) {
  struct ConvCase {
    std::string name;
    Shape x, w;
    DType xt, wt;
    std::vector<onnx::AttributeProto> attrs;
    bool per_channel = false;
  };
  const std::vector<ConvCase> convs = {
      {"3x3 pads u8 x s8", {1, 7, 13, 11}, {9, 7, 3, 3}, DType::uint8, DType::int8, {attr("pads", Ints{1, 1, 1, 1})}},
      {"groups strides dilations",
       {2, 8, 12, 12},
       {6, 4, 3, 2},
       DType::uint8,
       DType::uint8,
       {attr("group", int64_t{2}), attr("strides", Ints{2, 1}), attr("dilations", Ints{1, 2})}},
      {"pointwise s8, many channels", {1, 65, 9, 9}, {33, 65, 1, 1}, DType::int8, DType::int8, {}},
      {"1-D", {3, 5, 40}, {4, 5, 5}, DType::uint8, DType::int8, {attr("strides", Ints{3})}},
      {"3-D", {1, 3, 5, 6, 7}, {2, 3, 2, 3, 3}, DType::uint8, DType::int8, {}},
      {"depthwise", {1, 16, 10, 10}, {16, 1, 3, 3}, DType::uint8, DType::int8, {attr("group", int64_t{16})}},
  };
  for (const ConvCase& c : convs) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", c.xt);
    b.init("w", random_q8(c.w, c.wt, 2), false);
    b.init("wz", random_q8({1}, c.wt, 3).reshape({}), false);
    b.init("x_zp", c.xt == DType::uint8 ? Array::scalar<uint8_t>(128) : Array::scalar<int8_t>(-3), false);
    b.node("ConvInteger", {"x", "w", "x_zp", "wz"}, {"y"});
    onnx::NodeProto& n = b.last();
    for (const auto& a : c.attrs) *n.add_attribute() = a;
    b.output("y", kUntyped);
    expect_exact(b.model, {{"x", random_q8(c.x, c.xt, 1)}});
  }
  {
    SCOPED_TRACE("QLinearConv with per-channel weight scales and bias");
    ModelBuilder b(17);
    b.input("x", DType::uint8);
    b.init("xs", Array::scalar(0.02f), false);
    b.init("xz", Array::scalar<uint8_t>(120), false);
    b.init("w", random_q8({12, 6, 3, 3}, DType::int8, 2), false);
    b.init("ws", normal_array({12}, 3, 0.01f), false);
    b.init("wz", Array(DType::int8, {12}), false);
    b.init("ys", Array::scalar(0.05f), false);
    b.init("yz", Array::scalar<uint8_t>(128), false);
    b.init("bias", Array::from_vector(std::vector<int32_t>{1, -2, 3, -4, 500, -600, 7, 8, 9, 10, -11, 12}), false);
    b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "bias"}, {"y"});
    onnx::NodeProto& n = b.last();
    *n.add_attribute() = attr("pads", Ints{1, 1, 1, 1});
    b.output("y", kUntyped);
    expect_exact(b.model, {{"x", random_q8({2, 6, 9, 10}, DType::uint8, 1)}});
  }
  {
    SCOPED_TRACE("MatMulInteger broadcast batches, odd inner size; QLinearMatMul");
    ModelBuilder b(17);
    b.input("a", DType::uint8);
    b.input("b", DType::int8);
    b.init("az", Array::scalar<uint8_t>(7), false);
    b.init("bz", Array(DType::int8, {17}), false);
    b.node("MatMulInteger", {"a", "b", "az", "bz"}, {"y"});
    b.init("as", Array::scalar(0.1f), false);
    b.init("bs", Array::scalar(0.05f), false);
    b.init("ys", Array::scalar(3.0f), false);
    b.init("yz", Array::scalar<uint8_t>(100), false);
    b.init("bzs", Array::scalar<int8_t>(-5), false);
    b.node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bzs", "ys", "yz"}, {"q"});
    b.output("y", kUntyped);
    b.output("q", kUntyped);
    expect_exact(b.model,
                 {{"a", random_q8({2, 1, 33, 31}, DType::uint8, 1)}, {"b", random_q8({3, 31, 17}, DType::int8, 2)}});
  }
}

}  // namespace
}  // namespace vexa::test
namespace vexa::session::nn {
namespace {

// The Winograd kernel on its own against a direct sum in double, channels-last: partial
// output tiles, asymmetric pads, channel counts off the vector width, batch 2, the bias,
// the sum (also in place), each activation, and both ways of working (tile blocks, and
// output-channel panels when there are fewer tiles than output channels).

TEST(FastPath, WinogradMatchesTheDirectSum) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    std::string name;
    WinogradConv g;
    int64_t pad_b, pad_r;
    WinogradAct act;
    bool bias, sum, in_place;
  };
  const WinogradAct none, relu{WinogradAct::kRelu, 0.0f}, leaky{WinogradAct::kRelu, 0.2f},
      clip{WinogradAct::kClip, 0.0f, -0.5f, 0.75f};
  const std::vector<Case> cases = {
      {"pad 1, even", {1, 16, 16, 16, 32, 16, 16, 1, 1}, 1, 1, none, true, false, false},
      {"odd sizes, asymmetric pads, channel tails", {1, 15, 13, 11, 20, 15, 12, 0, 1}, 2, 0, relu, true, true, false},
      {"batch 2, no pads, sum in place", {2, 9, 10, 8, 16, 7, 8, 0, 0}, 0, 0, leaky, false, true, true},
      {"fewer tiles than channels (by panels), clip", {1, 6, 5, 24, 40, 6, 5, 1, 1}, 1, 1, clip, true, false, false},
      {"by panels, channel tails, sum in place", {1, 7, 7, 13, 36, 7, 7, 1, 1}, 1, 1, relu, true, true, true},
      {"weights large enough to keep transformed", {1, 24, 24, 128, 128, 24, 24, 1, 1}, 1, 1, relu, true, false, false},
      {"two panels, weights shared out by input channels",
       {1, 14, 14, 44, 32, 14, 14, 1, 1},
       1,
       1,
       relu,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WinogradConv& g = c.g;
    ASSERT_EQ(g.oh, g.h + g.pad_t + c.pad_b - 2);
    ASSERT_EQ(g.ow, g.w + g.pad_l + c.pad_r - 2);
    const std::vector<float> x = test::normal_array({g.n * g.h * g.w * g.c}, 1).to_vector<float>();
    const std::vector<float> w = test::normal_array({g.m * g.c * 9}, 2, 0.2f).to_vector<float>();
    const std::vector<float> bias = test::normal_array({g.m}, 3).to_vector<float>();
    const std::vector<float> sum = test::normal_array({g.n * g.oh * g.ow * g.m}, 4).to_vector<float>();
    std::vector<double> want(sum.size());
    double scale = 0.0;
    for (int64_t n = 0; n < g.n; ++n)
      for (int64_t oy = 0; oy < g.oh; ++oy)
        for (int64_t ox = 0; ox < g.ow; ++ox)
          for (int64_t m = 0; m < g.m; ++m) {
            double v = c.bias ? bias[m] : 0.0;
            for (int64_t ci = 0; ci < g.c; ++ci)
              for (int64_t ky = 0; ky < 3; ++ky)
                for (int64_t kx = 0; kx < 3; ++kx) {
                  const int64_t iy = oy + ky - g.pad_t, ix = ox + kx - g.pad_l;
                  if (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w) continue;
                  v += double{x[((n * g.h + iy) * g.w + ix) * g.c + ci]} * w[((m * g.c + ci) * 3 + ky) * 3 + kx];
                }
            const size_t at = static_cast<size_t>(((n * g.oh + oy) * g.ow + ox) * g.m + m);
            if (c.sum) v += sum[at];
            if (c.act.kind == WinogradAct::kRelu && v <= 0) v *= c.act.alpha;
            if (c.act.kind == WinogradAct::kClip) v = std::min<double>(std::max<double>(v, c.act.lo), c.act.hi);
            want[at] = v;
            scale = std::max(scale, std::fabs(v));
          }
    std::vector<float> y = c.in_place ? sum : std::vector<float>(sum.size(), -7.0f);
    const float* s = c.sum ? (c.in_place ? y.data() : sum.data()) : nullptr;
    ASSERT_TRUE(winograd_conv(g, x.data(), w.data(), c.bias ? bias.data() : nullptr, s, c.act, y.data()));
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - want[i]));
    EXPECT_LE(worst, 1e-5 * scale);
    // Weights transformed once and kept give the same values.
    if (c.name.starts_with("weights large")) {
      EXPECT_GT(winograd_kept_weights_floats(g), 0);
    }
    if (const int64_t u_floats = winograd_kept_weights_floats(g)) {
      std::vector<float> u(static_cast<size_t>(u_floats)), again = c.in_place ? sum : std::vector<float>(sum.size());
      winograd_transform_weights(g, w.data(), u.data());
      const float* s2 = c.sum ? (c.in_place ? again.data() : sum.data()) : nullptr;
      ASSERT_TRUE(winograd_conv(g, x.data(), w.data(), c.bias ? bias.data() : nullptr, s2, c.act, again.data(), true,
                                u.data()));
      EXPECT_EQ(again, y);
    }
  }
}

// The 1-D Winograd kernel on its own against a direct sum in double, channels-last: dilations
// 1 to 4 with partial last runs of tiles, asymmetric pads, channel counts off the vector width
// (a masked last output channel), batch 2, the bias, the sum (also in place), each activation,
// both ways of working (output-channel panels when there are fewer tiles than output channels,
// else blocks of tiles); at one thread and at every core the same values bit for bit, and
// every output reported done exactly once. A NaN or a huge value in x or w leaves y untouched.
TEST(FastPath, Winograd1dMatchesTheDirectSum) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    std::string name;
    Winograd1dConv g;
    int64_t pad_r;
    WinogradAct act;
    bool bias, sum, in_place;
  };
  const WinogradAct none, relu{WinogradAct::kRelu, 0.0f}, leaky{WinogradAct::kRelu, 0.2f},
      clip{WinogradAct::kClip, 0.0f, -0.5f, 0.75f}, tanh{WinogradAct::kTanh};
  const std::vector<Case> cases = {
      {"by panels, pads 1", {1, 40, 32, 40, 40, 1, 1}, 1, none, true, false, false},
      {"dilation 2, a partial last run, channel tails, batch 2, sum",
       {2, 37, 35, 20, 37, 2, 2},
       2,
       relu,
       true,
       true,
       false},
      {"dilation 3, asymmetric pads, blocks of tiles, sum in place",
       {1, 200, 16, 12, 195, 3, 1},
       0,
       leaky,
       true,
       true,
       true},
      {"dilation 4 as the audio network's, by panels, tanh", {1, 60, 64, 64, 60, 4, 4}, 4, tanh, true, false, false},
      {"blocks of tiles, nine output channels, no bias, clip", {3, 90, 24, 9, 88, 1, 0}, 0, clip, false, false, false},
      {"blocks of tiles at dilation 2 over two images, tanh, sum",
       {2, 300, 40, 24, 300, 2, 2},
       2,
       tanh,
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Winograd1dConv& g = c.g;
    ASSERT_EQ(g.ow, g.w + g.pad_l + c.pad_r - 2 * g.dilation);
    const std::vector<float> x = test::normal_array({g.n * g.w * g.c}, 1).to_vector<float>();
    const std::vector<float> w = test::normal_array({g.m * g.c * 3}, 2, 0.2f).to_vector<float>();
    const std::vector<float> bias = test::normal_array({g.m}, 3).to_vector<float>();
    const std::vector<float> sum = test::normal_array({g.n * g.ow * g.m}, 4).to_vector<float>();
    // The kernel's layout of the weights, and back to them exactly.
    std::vector<float> wp(static_cast<size_t>(winograd1d_packed_floats(g))), back(w.size());
    winograd1d_pack_weights(g, w.data(), wp.data());
    winograd1d_unpack_weights(g, wp.data(), back.data());
    EXPECT_EQ(back, w);
    std::vector<double> want(sum.size());
    double scale = 0.0;
    for (int64_t n = 0; n < g.n; ++n)
      for (int64_t ox = 0; ox < g.ow; ++ox)
        for (int64_t m = 0; m < g.m; ++m) {
          double v = c.bias ? bias[m] : 0.0;
          for (int64_t ci = 0; ci < g.c; ++ci)
            for (int64_t k = 0; k < 3; ++k) {
              const int64_t ix = ox + k * g.dilation - g.pad_l;
              if (ix >= 0 && ix < g.w) v += double{x[(n * g.w + ix) * g.c + ci]} * w[(m * g.c + ci) * 3 + k];
            }
          const size_t at = static_cast<size_t>((n * g.ow + ox) * g.m + m);
          if (c.sum) v += sum[at];
          scale = std::max(scale, std::fabs(v));  // before the activation
          if (c.act.kind == WinogradAct::kRelu && v <= 0) v *= c.act.alpha;
          if (c.act.kind == WinogradAct::kClip) v = std::min<double>(std::max<double>(v, c.act.lo), c.act.hi);
          if (c.act.kind == WinogradAct::kTanh) v = std::tanh(v);
          want[at] = v;
        }
    auto values = [&](int64_t threads) {
      parallel_set_threads(threads);
      std::vector<float> y = c.in_place ? sum : std::vector<float>(sum.size(), -7.0f);
      std::vector<std::atomic<int>> reported(y.size());
      const WinogradDone done = [&](int64_t begin, int64_t n) {
        for (int64_t i = begin; i < begin + n; ++i) reported[static_cast<size_t>(i)].fetch_add(1);
      };
      const float* s = c.sum ? (c.in_place ? y.data() : sum.data()) : nullptr;
      EXPECT_TRUE(
          winograd1d_conv(g, x.data(), wp.data(), c.bias ? bias.data() : nullptr, s, c.act, y.data(), false, done));
      parallel_set_threads(1 << 20);
      EXPECT_TRUE(std::ranges::all_of(reported, [](const std::atomic<int>& r) { return r.load() == 1; }));
      return y;
    };
    const std::vector<float> y = values(1);
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - want[i]));
    EXPECT_LE(worst, 1e-5 * scale);
    EXPECT_EQ(values(1 << 20), y);
  }
  // Values out of the kernel's range, in the input or the weights.
  const Winograd1dConv g{1, 40, 32, 16, 40, 1, 1};
  for (const float bad : {std::nanf(""), 1e15f}) {
    for (const bool in_w : {false, true}) {
      std::vector<float> x = test::normal_array({g.w * g.c}, 1).to_vector<float>();
      std::vector<float> w = test::normal_array({g.m * g.c * 3}, 2).to_vector<float>();
      (in_w ? w : x)[17] = bad;
      std::vector<float> wp(static_cast<size_t>(winograd1d_packed_floats(g)));
      winograd1d_pack_weights(g, w.data(), wp.data());
      std::vector<float> y(static_cast<size_t>(g.ow * g.m), -7.0f);
      EXPECT_FALSE(winograd1d_conv(g, x.data(), wp.data(), nullptr, nullptr, WinogradAct{}, y.data()));
      EXPECT_TRUE(std::ranges::all_of(y, [](float v) { return v == -7.0f; }));
      EXPECT_EQ(winograd1d_weights_in_range(g, w.data()), !in_w);
    }
  }
}

// Which 1-D layers of three taps the 1-D Winograd kernel takes, by the shape alone: the audio
// network's, and on either side of 32 input channels, 16 tiles, 4 MB made whole and a dilation
// long against the row.
TEST(FastPath, Winograd1dTakesLayersByShapeAlone) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  const std::vector<std::pair<Winograd1dConv, bool>> cases = {
      {{1, 500, 256, 256, 500, 2, 2}, true},     // the audio network's, by panels
      {{1, 500, 256, 256, 500, 4, 4}, true},     // dilation 4
      {{1, 250, 512, 512, 250, 2, 2}, true},     // 512 channels
      {{1, 400, 32, 64, 400, 1, 1}, true},       // 32 input channels: the least
      {{1, 400, 31, 64, 400, 1, 1}, false},      // fewer
      {{1, 64, 64, 64, 64, 1, 1}, true},         // 16 tiles
      {{1, 60, 64, 64, 60, 1, 1}, false},        // 15
      {{1, 1200, 512, 256, 1200, 1, 1}, true},   // U of 3 MB made whole
      {{1, 1200, 768, 256, 1200, 1, 1}, false},  // 4.5 MB
      {{1, 200, 64, 64, 200, 48, 48}, false},    // 384 tile outputs for 200
      {{1, 200, 64, 64, 200, 8, 8}, true},       // 224
  };
  for (const auto& [g, taken] : cases) {
    SCOPED_TRACE(fmt::format("{} to {} channels over {}, dilation {}", g.c, g.m, g.ow, g.dilation));
    EXPECT_EQ(winograd1d_suits(g), taken);
  }
}

// The kernels' tanh on eight and sixteen lanes: within 6 units in the last place of tanh on a
// sweep of every 997th float in [0, 12) and its negatives (the rational function's clamp at 9
// inside), the same bits at either width, and tanh's values at the edges: signed zeros and a
// subnormal kept, +-1 from 9 on and for infinities, NaN for NaN.
TEST(FastPath, TanhLanesWithinSixUlp) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernels need AVX2";
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = {0.0f, -0.0f, inf, -inf, std::nanf(""), 9.0f, -9.5f, 1e-30f, -1e-45f};
  const size_t edges = x.size();
  for (uint32_t bits = 0; bits < 0x41400000u; bits += 997) {
    x.push_back(std::bit_cast<float>(bits));
    x.push_back(-std::bit_cast<float>(bits));
  }
  const auto n = static_cast<int64_t>(x.size());
  const Activation tanh{Activation::kTanh};
  std::vector<float> y8 = x, y = x;
  span_in_place(y8.data(), n, ActivationOf{tanh});  // eight lanes
  activate_span(y.data(), n, tanh);                 // sixteen with AVX-512F
  EXPECT_EQ(std::memcmp(y8.data(), y.data(), y.size() * sizeof(float)), 0);
  double worst = 0.0;
  for (size_t i = edges; i < x.size(); ++i) {
    const double want = std::tanh(static_cast<double>(x[i]));
    const float near = std::fabs(static_cast<float>(want));
    worst = std::max(worst, std::fabs(y[i] - want) / (std::nextafter(near, 2.0f) - near));
  }
  EXPECT_LE(worst, 6.0);
  EXPECT_EQ(std::bit_cast<uint32_t>(y[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(y[1]), 0x80000000u);
  EXPECT_EQ(y[2], 1.0f);
  EXPECT_EQ(y[3], -1.0f);
  EXPECT_TRUE(std::isnan(y[4]));
  EXPECT_EQ(y[5], 1.0f);
  EXPECT_EQ(y[6], -1.0f);
  EXPECT_EQ(y[7], 1e-30f);
  EXPECT_EQ(y[8], -1e-45f);
}

// The weights transformed on every core, shared out by panels and blocks of eight input
// channels (chunks of two blocks, a tail block of fewer channels), equal those made on one
// thread, bit for bit, and cover every panel and channel.
TEST(FastPath, WinogradWeightTransformSharesOutByChannels) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  const std::vector<WinogradConv> shapes = {
      {1, 14, 14, 128, 32, 14, 14, 1, 1},  // two panels, sixteen blocks each
      {1, 28, 28, 44, 40, 28, 28, 1, 1},   // a tail block and a part-filled panel
      {1, 14, 14, 20, 64, 14, 14, 1, 1},   // three blocks a panel: chunks that run into the next panel
  };
  for (const WinogradConv& g : shapes) {
    SCOPED_TRACE(::testing::Message() << g.c << " to " << g.m);
    const std::vector<float> w = test::normal_array({g.m * g.c * 9}, 5).to_vector<float>();
    const size_t floats = static_cast<size_t>(16 * g.c * ((g.m + 15) / 16 * 16));
    parallel_set_threads(1);
    std::vector<float> want(floats, std::nanf(""));
    winograd_transform_weights(g, w.data(), want.data());
    parallel_set_threads(1 << 20);
    std::vector<float> u(floats, std::nanf(""));
    winograd_transform_weights(g, w.data(), u.data());
    EXPECT_TRUE(std::none_of(want.begin(), want.end(), [](float v) { return std::isnan(v); }));
    EXPECT_EQ(u, want);
  }
}

// By panels on every core inside the runs of an arena whose slab has room at the
// convolution's step for more slots than the cap allows: every run (the first one recorded,
// its slots capped) gives the values the kernel gives outside any arena, bit for bit, and a
// value alive beside the slots keeps its bytes.
TEST(FastPath, WinogradSlotsTakeTheRunsFreeStorage) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  const WinogradConv g{1, 14, 14, 256, 256, 14, 14, 1, 1};
  const std::vector<float> x = test::normal_array({g.n * g.h * g.w * g.c}, 1).to_vector<float>();
  const std::vector<float> w = test::normal_array({g.m * g.c * 9}, 2, 0.05f).to_vector<float>();
  const std::vector<float> bias = test::normal_array({g.m}, 3).to_vector<float>();
  const size_t out = static_cast<size_t>(g.n * g.oh * g.ow * g.m);
  parallel_set_threads(1 << 20);
  std::vector<float> want(out);
  ASSERT_TRUE(winograd_conv(g, x.data(), w.data(), bias.data(), nullptr, WinogradAct{}, want.data()));
  auto arena = std::make_shared<ActivationArena>();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ActivationArena::Run r(*arena, 1);
    {
      Buffer dead(size_t{16} << 20);  // the slab's extent, dead by the convolution
    }
    Buffer beside(size_t{4} << 20, false);  // planned below the slots
    std::memset(beside.mutable_data(), 0x5a, beside.size());
    std::vector<float> y(out);
    ASSERT_TRUE(winograd_conv(g, x.data(), w.data(), bias.data(), nullptr, WinogradAct{}, y.data()));
    EXPECT_EQ(y, want);
    EXPECT_TRUE(
        std::all_of(beside.data(), beside.data() + beside.size(), [](std::byte b) { return b == std::byte{0x5a}; }));
    r.finished();
  }
}

// Winograd on seeded values, the bias, the sum in place and a ReLU, at one thread and at each
// of `threads`: the one-thread values bit for bit (the sum in place makes a tile run twice or
// skipped change them) and, with `count_done`, every output value reported done exactly once.
void expect_one_thread_values(const WinogradConv& g, const std::vector<int64_t>& threads, bool count_done) {
  const WinogradAct relu{WinogradAct::kRelu, 0.0f};
  const std::vector<float> x = test::normal_array({g.n * g.h * g.w * g.c}, 1).to_vector<float>();
  const std::vector<float> w = test::normal_array({g.m * g.c * 9}, 2, 0.05f).to_vector<float>();
  const std::vector<float> bias = test::normal_array({g.m}, 3).to_vector<float>();
  const std::vector<float> sum = test::normal_array({g.n * g.oh * g.ow * g.m}, 4).to_vector<float>();
  auto values = [&](int64_t t) {
    parallel_set_threads(t);
    std::vector<float> y = sum;
    std::vector<std::atomic<int>> reported(count_done ? y.size() : 0);
    WinogradDone done;
    if (count_done)
      done = [&](int64_t begin, int64_t n) {
        for (int64_t i = begin; i < begin + n; ++i) reported[static_cast<size_t>(i)].fetch_add(1);
      };
    EXPECT_TRUE(winograd_conv(g, x.data(), w.data(), bias.data(), y.data(), relu, y.data(), false, nullptr, done));
    parallel_set_threads(1 << 20);
    EXPECT_TRUE(std::ranges::all_of(reported, [](const std::atomic<int>& r) { return r.load() == 1; }));
    return y;
  };
  const std::vector<float> one = values(1);
  for (const int64_t t : threads) {
    SCOPED_TRACE("threads " + std::to_string(t));
    EXPECT_EQ(values(t), one);
  }
}

// By panels on more units than slots: the units beyond the slots' whole rounds are cut by
// tiles into parts (ResNet's 14x14 256-channel layer on 5 and 7 threads: 16 units, parts of
// 12 and 18 tiles; 7 units on 2 and 3 threads, a partial panel; 5 units on 4 threads), and
// every tile gives the one-thread values bit for bit, with the sum in place and the activation.
TEST(FastPath, WinogradUnitsBeyondTheSlotsCutByTiles) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    WinogradConv g;
    std::vector<int64_t> threads;
  };
  const std::vector<Case> cases = {
      {{1, 14, 14, 256, 256, 14, 14, 1, 1}, {5, 7}},
      {{1, 9, 9, 64, 100, 9, 9, 1, 1}, {2, 3}},
      {{2, 10, 10, 64, 80, 10, 10, 1, 1}, {4}},
  };
  for (const Case& c : cases) {
    const WinogradConv& g = c.g;
    SCOPED_TRACE(std::to_string(g.c) + " to " + std::to_string(g.m) + " channels at " + std::to_string(g.h));
    expect_one_thread_values(g, c.threads, false);
  }
}

// Tile blocks claimed by whichever slot is free, on more blocks than slots and thread counts
// that leave some slots a block more (ResNet's 56x56 64-channel and 28x28 128-channel layers,
// two images of partial tiles): every block runs once, each output value is reported done
// exactly once, and the values are the one-thread ones bit for bit.
TEST(FastPath, WinogradTileBlocksRunOnceWhicheverSlotTakesThem) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  const std::vector<std::pair<WinogradConv, std::vector<int64_t>>> cases = {
      {{1, 56, 56, 64, 64, 56, 56, 1, 1}, {4, 15}},
      {{1, 28, 28, 128, 128, 28, 28, 1, 1}, {7, 15}},
      {{2, 21, 19, 32, 24, 21, 19, 1, 1}, {3, 8}},
  };
  for (const auto& [g, threads] : cases) {
    SCOPED_TRACE(fmt::format("{} to {} channels at {}x{}, batch {}", g.c, g.m, g.oh, g.ow, g.n));
    ASSERT_GE(g.n * ((g.oh + 1) / 2) * ((g.ow + 1) / 2), (g.m + 15) / 16 * 16);  // the tile-blocks path
    expect_one_thread_values(g, threads, true);
  }
}

// Tile blocks and passes over the output channels: every thread's block buffers (V and P)
// within 2 MB where blocks of 12 tiles allow it, blocks of whole register rows, passes of whole
// product units; and the values the same bit for bit whether the products run in passes or
// over every panel at once.
TEST(FastPath, WinogradBlockingKeepsBlockBuffersWithinTheAim) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    WinogradConv g;
    int64_t threads;
    bool passes;  // the products run in passes of fewer panels than all
  };
  const std::vector<Case> cases = {
      {{1, 56, 56, 64, 192, 56, 56, 1, 1}, 15, true},  // GoogLeNet's 64 to 192 channels
      {{1, 56, 56, 64, 192, 56, 56, 1, 1}, 1, false},
      {{1, 28, 28, 128, 192, 28, 28, 1, 1}, 15, true},
      {{1, 28, 28, 256, 450, 28, 28, 1, 1}, 4, true},  // a partial panel in the last pass
      {{1, 28, 28, 256, 450, 28, 28, 1, 1}, 1, false},
      {{1, 56, 56, 64, 64, 56, 56, 1, 1}, 15, false},  // ResNet's 64-channel layers
      {{1, 14, 14, 256, 256, 14, 14, 1, 1}, 2, false},
      {{2, 30, 30, 512, 512, 30, 30, 1, 1}, 15, true},  // past the aim even in one-panel passes
  };
  const int64_t unit = panels_per_call();
  for (const Case& c : cases) {
    const WinogradConv& g = c.g;
    SCOPED_TRACE(fmt::format("{} to {} channels at {}x{}, {} threads", g.c, g.m, g.oh, g.ow, c.threads));
    const WinogradBlocking b = winograd_blocking(g, c.threads);
    const int64_t tiles = g.n * ((g.oh + 1) / 2) * ((g.ow + 1) / 2), panels = (g.m + 15) / 16;
    const int64_t slots = std::min(c.threads, (tiles + b.block - 1) / b.block);
    EXPECT_EQ(b.block % 6, 0);
    EXPECT_GE(b.block, 6);
    EXPECT_LE(b.block, 60);
    EXPECT_TRUE(b.panels == panels || (b.panels > 0 && b.panels % unit == 0)) << b.panels;
    EXPECT_EQ(b.panels < panels, c.passes) << b.panels;
    const int64_t bytes = slots * b.block * 16 * (g.c + 16 * b.panels) * 4;
    if (b.block > 12 || b.panels > unit) {
      EXPECT_LE(bytes, int64_t{2} << 20);
    }
    if (g.c == 512) {
      EXPECT_EQ(b.block, 12);
    }
  }

  // One thread (every panel in one pass) against four (passes of one unit), bit for bit, on a
  // shape whose last pass holds a partial panel, with the bias, the sum and an activation.
  const WinogradConv g{1, 28, 28, 256, 450, 28, 28, 1, 1};
  const std::vector<float> x = test::normal_array({g.h * g.w * g.c}, 1).to_vector<float>();
  const std::vector<float> w = test::normal_array({g.m * g.c * 9}, 2, 0.1f).to_vector<float>();
  const std::vector<float> bias = test::normal_array({g.m}, 3).to_vector<float>();
  const std::vector<float> sum = test::normal_array({g.oh * g.ow * g.m}, 4).to_vector<float>();
  auto run = [&](int64_t threads) {
    parallel_set_threads(threads);
    std::vector<float> y(sum.size(), -7.0f);
    EXPECT_TRUE(
        winograd_conv(g, x.data(), w.data(), bias.data(), sum.data(), WinogradAct{WinogradAct::kRelu, 0.1f}, y.data()));
    const int64_t used = parallel_threads();
    parallel_set_threads(1 << 20);
    return std::pair{y, used};
  };
  const auto [one, used_one] = run(1);
  const auto [four, used_four] = run(4);
  EXPECT_EQ(winograd_blocking(g, used_one).panels, 29);
  if (used_four == 4) {
    EXPECT_LT(winograd_blocking(g, used_four).panels, 29);
  }
  EXPECT_EQ(one, four);
}

// Which 3x3 layers the Winograd kernel takes: by the shape and the vector width, the same at
// every thread count (at one thread and at every core, each layer's choice is the same).
TEST(FastPath, WinogradTakesLayersByShapeAlone) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    WinogradConv g;
    bool eight, sixteen;  // taken with eight-float and with sixteen-float vectors
  };
  const std::vector<Case> cases = {
      {{1, 56, 56, 64, 64, 56, 56, 1, 1}, true, true},
      {{1, 28, 28, 128, 128, 28, 28, 1, 1}, true, true},    // tile blocks
      {{1, 14, 14, 256, 256, 14, 14, 1, 1}, true, false},   // panels: fewer tiles than channels
      {{1, 7, 7, 512, 512, 7, 7, 1, 1}, false, false},      // 16 tiles
      {{1, 16, 16, 32, 32, 16, 16, 1, 1}, true, true},      // 32 input channels: the least
      {{1, 16, 16, 24, 32, 16, 16, 1, 1}, false, false},    // fewer
      {{1, 10, 10, 64, 16, 10, 10, 1, 1}, true, false},     // 25 tiles
      {{1, 8, 8, 64, 16, 8, 8, 1, 1}, false, false},        // 16 tiles
      {{1, 14, 14, 128, 32, 14, 14, 1, 1}, true, false},    // two panels, 49 tiles
      {{1, 16, 16, 128, 32, 16, 16, 1, 1}, true, true},     // 64 tiles
      {{1, 28, 28, 256, 256, 28, 28, 1, 1}, true, false},   // V of 3.2 MB: past 1 MB, within 4 MB
      {{1, 28, 28, 512, 512, 28, 28, 1, 1}, false, false},  // 6.4 MB
      {{1, 32, 32, 32, 16, 32, 32, 1, 1}, true, false},     // one panel of output channels
      {{1, 32, 32, 32, 17, 32, 32, 1, 1}, true, true},      // two
  };
  for (const Case& c : cases) {
    const WinogradConv& g = c.g;
    SCOPED_TRACE(fmt::format("{} to {} channels at {}x{}", g.c, g.m, g.oh, g.ow));
    EXPECT_EQ(winograd_suits(g), has_avx512f() ? c.sixteen : c.eight);
  }
}

// A NaN, an infinity or a huge value in the input or the weights: the kernel declines and
// leaves the output as it was (the direct sum then runs), so a non-finite input spreads no
// further than its own window.
TEST(FastPath, WinogradDeclinesValuesOutOfRange) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  const WinogradConv g{1, 8, 8, 8, 8, 8, 8, 1, 1};
  const std::vector<float> x0 = test::normal_array({8 * 8 * 8}, 1).to_vector<float>();
  const std::vector<float> w0 = test::normal_array({8 * 8 * 9}, 2).to_vector<float>();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e20f}) {
    for (const bool in_weights : {false, true}) {
      std::vector<float> x = x0, w = w0, y(8 * 8 * 8, 3.0f);
      (in_weights ? w[100] : x[100]) = bad;
      EXPECT_FALSE(winograd_conv(g, x.data(), w.data(), nullptr, nullptr, {}, y.data()));
      EXPECT_EQ(y, std::vector<float>(8 * 8 * 8, 3.0f));
    }
  }

  // Through the evaluator: the reference runs and only the outputs that read the NaN are NaN.
  test::ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w", test::normal_array({32, 32, 3, 3}, 2, 0.2f), false);
  b.node("Conv", {"x", "w"}, {"y"}, "", {test::attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
  b.output("y", test::kUntyped);
  Array x = test::normal_array({1, 32, 20, 20}, 1);
  x.mutable_data<float>()[10 * 20 + 10] = std::numeric_limits<float>::quiet_NaN();  // channel 0, (10, 10)
  parallel_set_threads(1);
  const Array y = Evaluator{onnx::ModelProto(b.model)}.run({{"x", x}}).front();
  parallel_set_threads(1 << 20);
  const float* py = y.data<float>();
  for (int64_t m = 0; m < 32; ++m)
    for (int64_t oy = 0; oy < 20; ++oy)
      for (int64_t ox = 0; ox < 20; ++ox)
        EXPECT_EQ(std::isnan(py[(m * 20 + oy) * 20 + ox]), std::abs(oy - 10) <= 1 && std::abs(ox - 10) <= 1);

  // An infinite constant weight on a corner tap: the node never keeps its weights as
  // checked, and every run gives the reference's values (infinities and NaN in the same
  // places). The same for a strided or a widely dilated convolution on the packed product:
  // its patches, as the reference does, multiply the infinity by the padding's zeros (the
  // dilated one's taps over the padding are not left out).
  for (const auto& [stride, dilation] : {std::pair<int64_t, int64_t>{1, 1}, {2, 1}, {1, 4}}) {
    SCOPED_TRACE("stride " + std::to_string(stride) + ", dilation " + std::to_string(dilation));
    Array w = test::normal_array({32, 32, 3, 3}, 2, 0.2f);
    w.mutable_data<float>()[5 * 288] = std::numeric_limits<float>::infinity();  // a corner tap
    test::ModelBuilder bw(17);
    bw.input("x", DType::float32);
    bw.init("w", w, false);
    bw.node("Conv", {"x", "w"}, {"y"}, "",
            {test::attr("pads", std::vector<int64_t>(4, dilation)),
             test::attr("strides", std::vector<int64_t>{stride, stride}),
             test::attr("dilations", std::vector<int64_t>{dilation, dilation})});
    bw.output("y", test::kUntyped);
    const Feed feed{{"x", test::normal_array({1, 32, 20, 20}, 1)}};
    auto run = [&](bool fast) {
      fast::set_enabled(fast);
      parallel_set_threads(1);
      Evaluator e{onnx::ModelProto(bw.model)};
      e.run(feed);
      std::vector<float> out = e.run(feed).front().to_vector<float>();
      fast::set_enabled(true);
      parallel_set_threads(1 << 20);
      return out;
    };
    const std::vector<float> ref = run(false), got = run(true);
    ASSERT_EQ(ref.size(), got.size());
    // Finite values of the strided one agree up to rounding.
    for (size_t i = 0; i < ref.size(); ++i) {
      if (std::isnan(ref[i]) && std::isnan(got[i])) continue;
      if ((stride == 1 && dilation == 1) || !std::isfinite(ref[i]))
        ASSERT_EQ(ref[i], got[i]) << "at " << i;
      else
        ASSERT_NEAR(ref[i], got[i], 1e-4) << "at " << i;
    }
  }
}

}  // namespace
}  // namespace vexa::session::nn
namespace vexa::session::nn {
namespace {

// The packed product against a sum in double: rows and columns off the kernel's 6 x 16,
// one to three inner blocks, a left operand with spare columns, the bias, a scaled sum
// (also in place), each activation, on one thread and on every core; and the patches of a
// channels-last image (strides, dilations, pads, batch 2) against a direct convolution.
TEST(FastPath, PackedProductMatchesTheDirectSum) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  using Act = Activation::Kind;
  auto act = [](Act a, double v) {
    if (a == Activation::kRelu) return v > 0 ? v : 0.2 * v;
    if (a == Activation::kClip) return std::min(std::max(v, -0.5), 0.75);
    if (a == Activation::kGelu) return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    return v;
  };
  auto expect_near = [](const std::vector<float>& y, const std::vector<double>& want) {
    double scale = 1e-30, worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(y[i] - want[i]));
    }
    EXPECT_LE(worst, 1e-5 * scale);
  };
  struct Case {
    std::string name;
    int64_t rows, k, n, lda;
    Act act;
    bool bias, sum, in_place;
  };
  const std::vector<Case> cases = {
      {"one row, one column, short k", 1, 5, 1, 5, Activation::kNone, false, false, false},
      {"row and column tails, two inner blocks, leaky relu", 13, 300, 40, 310, Activation::kRelu, true, true, false},
      {"three inner blocks, gelu", 20, 517, 17, 517, Activation::kGelu, true, false, false},
      {"sum in place, clip", 7, 64, 33, 64, Activation::kClip, false, true, true},
      {"many rows shared out, gelu, sum in place", 400, 96, 48, 96, Activation::kGelu, true, true, true},
      {"few rows, many panels shared out in panel groups", 49, 700, 520, 703, Activation::kNone, true, false, false},
      {"row chunks of whole rows, inner-block tail", 250, 530, 40, 530, Activation::kRelu, false, true, false},
  };
  for (const Case& c : cases) {
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
      const std::vector<float> a = test::normal_array({c.rows * c.lda}, 1).to_vector<float>();
      const std::vector<float> b = test::normal_array({c.k * c.n}, 2, 0.2f).to_vector<float>();
      const std::vector<float> bias = test::normal_array({c.n}, 3).to_vector<float>();
      const std::vector<float> sum = test::normal_array({c.rows * c.n}, 4).to_vector<float>();
      std::vector<double> want(sum.size());
      for (int64_t r = 0; r < c.rows; ++r)
        for (int64_t j = 0; j < c.n; ++j) {
          double v = (c.bias ? bias[j] : 0.0) + (c.sum ? 0.5 * sum[r * c.n + j] : 0.0);
          for (int64_t p = 0; p < c.k; ++p) v += double{a[r * c.lda + p]} * b[p * c.n + j];
          want[r * c.n + j] = act(c.act, v);
        }
      // B given transposed: element (p, j) at j * k + p.
      std::vector<float> bt(b.size());
      for (int64_t p = 0; p < c.k; ++p)
        for (int64_t j = 0; j < c.n; ++j) bt[j * c.k + p] = b[p * c.n + j];
      const PackedMatrix packed = pack_matrix(bt.data(), c.k, c.n, 1, c.k);
      // B row by row (column stride 1) packs to the same form.
      EXPECT_EQ(pack_matrix(b.data(), c.k, c.n, c.n, 1).data.to_vector<float>(), packed.data.to_vector<float>());
      std::vector<float> back(bt.size(), 0.0f);
      unpack_matrix(packed, back.data(), 1, c.k);
      EXPECT_EQ(back, bt);
      std::vector<float> y = c.in_place ? sum : std::vector<float>(sum.size(), -7.0f);
      GemmEpilogue e{{c.act, 0.2f, -0.5f, 0.75f}, c.bias ? bias.data() : nullptr, nullptr, c.n, 0.5f};
      if (c.sum) e.sum = c.in_place ? y.data() : sum.data();
      parallel_set_threads(threads);
      gemm(a.data(), c.lda, c.rows, packed, e, y.data(), c.n);
      parallel_set_threads(1 << 20);
      expect_near(y, want);
    }
  }

  struct ConvCase {
    std::string name;
    Patches p;
    int64_t m;
  };
  const std::vector<ConvCase> convs = {
      {"3x2 kernel, strides 2/1, dilations 1/2, pads, batch 2",
       {nullptr, 2, 9, 11, 12, 3, 2, 2, 1, 1, 2, 1, 0, 5, 9},
       20},
      {"1x1 stride 2, channel tail", {nullptr, 1, 8, 7, 9, 1, 1, 2, 2, 1, 1, 0, 0, 4, 4}, 33},
      {"3x3 pad 1, more than one inner block", {nullptr, 1, 6, 5, 40, 3, 3, 1, 1, 1, 1, 1, 1, 6, 5}, 16},
      {"shared out in row chunks and panel groups, batch 2",
       {nullptr, 2, 13, 11, 24, 3, 3, 1, 1, 1, 1, 1, 1, 13, 11},
       90},
      {"7x7 image, many panels: the patches made whole once",
       {nullptr, 1, 7, 7, 64, 3, 3, 1, 1, 1, 1, 1, 1, 7, 7},
       300},
      {"7x7 image, weights over 1.25 MB: panel groups over the patches made whole once",
       {nullptr, 1, 7, 7, 256, 3, 3, 1, 1, 1, 1, 1, 1, 7, 7},
       160},
      {"stride 2, 400 rows over 18-row jobs and a tail of 4",
       {nullptr, 1, 40, 40, 32, 3, 3, 2, 2, 1, 1, 1, 1, 20, 20},
       40},
      {"kernel-row runs cut by the image edges and by inner blocks",
       {nullptr, 1, 8, 12, 7, 5, 9, 1, 1, 1, 1, 1, 2, 4, 6},
       18},
      {"3-channel patches past the right and bottom edges, left pad",
       {nullptr, 1, 10, 11, 3, 4, 4, 4, 4, 1, 1, 1, 2, 3, 4},
       20},
      {"dilation 5 over a 6x6 image, pads 5: most taps over the padding, four inner blocks",
       {nullptr, 1, 6, 6, 100, 3, 3, 1, 1, 5, 5, 5, 5, 6, 6},
       20},
      {"pads wider than the kernel: rows and columns of outputs that read only padding, batch 2",
       {nullptr, 2, 4, 5, 30, 3, 3, 1, 1, 1, 1, 5, 4, 12, 11},
       20},
      // Rows read from the image in place where the padding is not under them.
      {"stride 2 over 15x15, pad 1: inner blocks that start inside a tap and cross kernel rows",
       {nullptr, 1, 15, 15, 40, 3, 3, 2, 2, 1, 1, 1, 1, 8, 8},
       24},
      {"no padding, batch 2: calls of six rows across the images' boundary",
       {nullptr, 2, 9, 9, 24, 3, 3, 1, 1, 1, 1, 0, 0, 7, 7},
       17},
      {"columns dilated by 2: a run per tap", {nullptr, 1, 11, 12, 100, 3, 3, 1, 1, 2, 2, 0, 0, 7, 8}, 16},
      {"a 7x1 kernel of 16 channels: more runs than a call holds",
       {nullptr, 1, 12, 6, 16, 7, 1, 1, 1, 1, 1, 0, 0, 6, 6},
       16},
  };
  for (const ConvCase& c : convs) {
    SCOPED_TRACE(c.name);
    Patches p = c.p;
    const int64_t taps = p.kh * p.kw;
    const std::vector<float> x = test::normal_array({p.n * p.h * p.w * p.c}, 1).to_vector<float>();
    const std::vector<float> w = test::normal_array({c.m * p.c * taps}, 2, 0.2f).to_vector<float>();
    p.x = x.data();
    std::vector<double> want(static_cast<size_t>(p.n * p.oh * p.ow * c.m));
    for (int64_t n = 0; n < p.n; ++n)
      for (int64_t oy = 0; oy < p.oh; ++oy)
        for (int64_t ox = 0; ox < p.ow; ++ox)
          for (int64_t m = 0; m < c.m; ++m) {
            double v = 0.0;
            for (int64_t ci = 0; ci < p.c; ++ci)
              for (int64_t ky = 0; ky < p.kh; ++ky)
                for (int64_t kx = 0; kx < p.kw; ++kx) {
                  const int64_t iy = oy * p.stride_h - p.pad_t + ky * p.dil_h;
                  const int64_t ix = ox * p.stride_w - p.pad_l + kx * p.dil_w;
                  if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) continue;
                  v += double{x[((n * p.h + iy) * p.w + ix) * p.c + ci]} * w[(m * p.c + ci) * taps + ky * p.kw + kx];
                }
            want[((n * p.oh + oy) * p.ow + ox) * c.m + m] = v;
          }
    const PackedMatrix packed = pack_conv_weights(w.data(), c.m, p.c, taps);
    std::vector<float> back(w.size(), 0.0f);
    unpack_conv_weights(packed, p.c, taps, back.data());
    EXPECT_EQ(back, w);
    std::vector<float> y(want.size(), -7.0f), y1(want.size(), -7.0f);
    gemm(p, packed, GemmEpilogue{}, y.data(), c.m);
    expect_near(y, want);
    // The split over the threads leaves every output's sum as it is.
    parallel_set_threads(1);
    gemm(p, packed, GemmEpilogue{}, y1.data(), c.m);
    parallel_set_threads(1 << 20);
    EXPECT_EQ(y1, y);
    // Leaving out the blocks of taps over the padding changes no value, with a bias and an
    // activation too (outputs that read only padding are the activated bias), on one thread
    // and on every core.
    const std::vector<float> bias = test::normal_array({c.m}, 3).to_vector<float>();
    const GemmEpilogue e{{Activation::kRelu, 0.2f}, bias.data()};
    std::vector<float> all(want.size(), -7.0f);
    gemm(p, packed, e, all.data(), c.m);
    p.skip_padding = true;
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE("padding left out, threads " + std::to_string(threads));
      std::vector<float> skipped(want.size(), -7.0f);
      parallel_set_threads(threads);
      gemm(p, packed, e, skipped.data(), c.m);
      parallel_set_threads(1 << 20);
      EXPECT_EQ(skipped, all);
    }
  }
}

// Packing shares a form's blocks out on the pool: every element lands where the one-thread
// packing puts it, at the place the layout gives (block of kc rows, panel of 16 columns, zero
// past n), and unpacking on the pool gives the operand back.
TEST(FastPath, PackingOnThePoolEqualsOneThread) {
  struct Case {
    std::string name;
    int64_t m, c, taps;  // conv weights (m, c, taps); matrices of k = c * taps rows and n = m columns
  };
  const std::vector<Case> cases = {
      {"3x3 weights, nine inner blocks, panel tail", 300, 256, 9},
      {"1x1 weights, inner-block tail", 517, 600, 1},
      {"5x5 weights, three channels", 1000, 3, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t k = c.c * c.taps, n = c.m;
    const std::vector<float> w = test::normal_array({c.m * k}, 5).to_vector<float>();
    auto packs = [&] {
      return std::vector<PackedMatrix>{pack_conv_weights(w.data(), c.m, c.c, c.taps), pack_matrix(w.data(), k, n, n, 1),
                                       pack_matrix(w.data(), k, n, 1, k)};
    };
    parallel_set_threads(1);
    const std::vector<PackedMatrix> one = packs();
    parallel_set_threads(1 << 20);
    const std::vector<PackedMatrix> pool = packs();
    // Element (p, j) of each form: conv weights (j, p % c, p / c), row by row, column by column.
    const std::vector<std::function<float(int64_t, int64_t)>> element = {
        [&](int64_t p, int64_t j) { return w[(j * c.c + p % c.c) * c.taps + p / c.c]; },
        [&](int64_t p, int64_t j) { return w[p * n + j]; }, [&](int64_t p, int64_t j) { return w[j * k + p]; }};
    for (size_t f = 0; f < pool.size(); ++f) {
      SCOPED_TRACE("form " + std::to_string(f));
      const PackedMatrix& b = pool[f];
      const std::vector<float> got = b.data.to_vector<float>();
      EXPECT_EQ(got, one[f].data.to_vector<float>());
      const int64_t panels = (n + 15) / 16;
      ASSERT_EQ(static_cast<int64_t>(got.size()), k * panels * 16);
      int64_t wrong = 0;
      for (int64_t k0 = 0; k0 < k; k0 += b.kc) {
        const int64_t len = std::min(b.kc, k - k0);
        for (int64_t p = k0; p < k0 + len; ++p)
          for (int64_t j = 0; j < panels * 16; ++j) {
            const float want = j < n ? element[f](p, j) : 0.0f;
            wrong += got[static_cast<size_t>(k0 * panels * 16 + j / 16 * len * 16 + (p - k0) * 16 + j % 16)] != want;
          }
      }
      EXPECT_EQ(wrong, 0);
    }
    std::vector<float> back(w.size(), 0.0f);
    unpack_conv_weights(pool[0], c.c, c.taps, back.data());
    EXPECT_EQ(back, w);
    std::fill(back.begin(), back.end(), 0.0f);
    unpack_matrix(pool[1], back.data(), n, 1);
    EXPECT_EQ(back, w);
  }
}

// Products of few patch rows by panels and parts of the inner blocks: the direct sum with the
// bias, the sum (in place too) and the activation, on one thread and on 3 and every core bit
// for bit, and so with the padding's taps left out. Rows not a multiple of six, a partial last
// panel, a part of fewer blocks, batch 2.
TEST(FastPath, PartsProductMatchesTheDirectSum) {
  if (!has_avx2_fma()) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    std::string name;
    Patches p;
    int64_t m;
    Activation act;
    bool sum, in_place;
  };
  const std::vector<Case> cases = {
      {"7x7 image, 64 to 300 channels, three parts of one block",
       {nullptr, 1, 7, 7, 64, 3, 3, 1, 1, 1, 1, 1, 1, 7, 7},
       300,
       {Activation::kRelu, 0.0f},
       false,
       false},
      {"stride 2 to 7x7, two parts, sum in place, leaky relu",
       {nullptr, 1, 14, 14, 40, 3, 3, 2, 2, 1, 1, 1, 1, 7, 7},
       40,
       {Activation::kRelu, 0.2f},
       true,
       true},
      {"batch 2 of 5x5 (50 rows), 128 to 500 channels: five blocks in parts of two and one, clip, sum apart",
       {nullptr, 2, 5, 5, 128, 3, 3, 1, 1, 1, 1, 1, 1, 5, 5},
       500,
       {Activation::kClip, 0.0f, -0.5f, 0.75f},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patches p = c.p;
    const int64_t taps = p.kh * p.kw, rows = p.n * p.oh * p.ow;
    const std::vector<float> x = test::normal_array({p.n * p.h * p.w * p.c}, 1).to_vector<float>();
    const std::vector<float> w = test::normal_array({c.m * p.c * taps}, 2, 0.2f).to_vector<float>();
    const std::vector<float> bias = test::normal_array({c.m}, 3).to_vector<float>();
    const std::vector<float> sum = test::normal_array({rows * c.m}, 4).to_vector<float>();
    p.x = x.data();
    std::vector<double> want(static_cast<size_t>(rows * c.m));
    double scale = 1e-30;
    for (int64_t q = 0; q < rows; ++q)
      for (int64_t m = 0; m < c.m; ++m) {
        const int64_t n = q / (p.oh * p.ow), oy = q / p.ow % p.oh, ox = q % p.ow;
        double v = bias[m] + (c.sum ? 0.5 * sum[q * c.m + m] : 0.0);
        for (int64_t ci = 0; ci < p.c; ++ci)
          for (int64_t ky = 0; ky < p.kh; ++ky)
            for (int64_t kx = 0; kx < p.kw; ++kx) {
              const int64_t iy = oy * p.stride_h - p.pad_t + ky, ix = ox * p.stride_w - p.pad_l + kx;
              if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) continue;
              v += double{x[((n * p.h + iy) * p.w + ix) * p.c + ci]} * w[(m * p.c + ci) * taps + ky * p.kw + kx];
            }
        scale = std::max(scale, std::fabs(v));  // of the sums, before the activation
        if (c.act.kind == Activation::kRelu && v <= 0) v *= c.act.alpha;
        if (c.act.kind == Activation::kClip) v = std::min<double>(std::max<double>(v, c.act.lo), c.act.hi);
        want[static_cast<size_t>(q * c.m + m)] = v;
      }
    const PackedMatrix packed = pack_conv_weights(w.data(), c.m, p.c, taps);
    ASSERT_TRUE(parts_suit(p, packed));
    auto values = [&](int64_t threads) {
      std::vector<float> y = c.in_place ? sum : std::vector<float>(want.size(), -7.0f);
      GemmEpilogue e{c.act, bias.data(), nullptr, c.m, 0.5f};
      if (c.sum) e.sum = c.in_place ? y.data() : sum.data();
      parallel_set_threads(threads);
      parts_product(p, packed, e, y.data(), c.m);
      parallel_set_threads(1 << 20);
      return y;
    };
    const std::vector<float> one = values(1);
    double worst = 0.0;
    for (size_t i = 0; i < one.size(); ++i) worst = std::max(worst, std::fabs(one[i] - want[i]));
    EXPECT_LE(worst, 1e-5 * scale);
    for (const int64_t threads : {int64_t{3}, int64_t{1} << 20}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      EXPECT_EQ(values(threads), one);
    }
    // Leaving out the blocks of taps over the padding changes no value (the first six rows of
    // the 7x7 image read padding only under the first block, a part of its own).
    // Its buffers are taken from a run's storage over bytes left by a dead value, so that a part
    // added where none was made shows.
    p.skip_padding = true;
    auto arena = std::make_shared<ActivationArena>();
    for (const int64_t threads : {int64_t{1}, int64_t{3}, int64_t{1} << 20}) {
      SCOPED_TRACE("padding left out, threads " + std::to_string(threads));
      EXPECT_EQ(values(threads), one);
      for (int run = 0; run < 2; ++run) {
        ActivationArena::Run r(*arena, 1);
        {
          Buffer dead(size_t{8} << 20);
          std::memset(dead.mutable_data(), 0x7f, dead.size());
        }
        EXPECT_EQ(values(threads), one);
        r.finished();
      }
    }
  }
}

// Kept weights are held in fewer bytes where their values allow, widened as the kernels read
// them: whole steps of one scale within 256 steps (as eight-bit fake quantisation per tensor
// leaves them) in one byte, halves in two. The products equal those of the same values in
// floats bit for bit (matrix and patches, the parts product, row and column tails, several
// inner blocks, on one, three and every core). One value last (in the vectors' tail) that no
// such form holds, or steps too far apart, keep the floats; the forms give the weights back,
// hold a quarter or half of the bytes, and an infinity among halves is seen.
TEST(FastPath, CompactPackedWeightsGiveTheFloatProductsBitForBit) {
  if (!has_f16c()) GTEST_SKIP() << "compact forms are kept with F16C only";
  enum class Form { halves, steps };
  constexpr float kStep = 0.0123f;
  struct Kind {
    std::string name;
    Form form;
    std::function<float(float normal, int64_t i)> value;
    std::function<float()> outsider;  // held by no compact form
  };
  const std::vector<Kind> kinds = {
      {"halves", Form::halves, [](float v, int64_t) { return static_cast<float>(float16_t(v)); },
       [] { return 1.0f + 0x1p-20f; }},
      {"steps from -128 to 127", Form::steps,
       [&](float v, int64_t i) {
         const int64_t k = i < 2 ? 2 * i - 1 : std::clamp<int64_t>(std::lround(v * 300.0f), -128, 127);
         return static_cast<float>(k) * kStep;
       },
       [&] { return 0.5f * kStep; }},
  };
  auto weights = [](const Kind& kind, int64_t count, uint32_t seed, bool outsider = false) {
    std::vector<float> w = test::normal_array({count}, seed, 0.2f).to_vector<float>();
    for (int64_t i = 0; i < count; ++i) w[static_cast<size_t>(i)] = kind.value(w[static_cast<size_t>(i)], i);
    if (outsider) w.back() = kind.outsider();
    return w;
  };
  auto held_as = [](const PackedMatrix& b, Form f) { return f == Form::halves ? b.halves() : b.steps(); };
  // The same packed form in floats, element by element.
  auto in_floats = [](const PackedMatrix& h) {
    PackedMatrix f = h;
    if (h.steps()) {
      f.data = Array::uninitialized(DType::float32, h.data.shape());
      widen_steps(h, 0, h.data.size(), f.data.mutable_data<float>());
    } else {
      f.data = h.data.astype(DType::float32);
    }
    return f;
  };
  auto both_forms = [&](const PackedMatrix& h, const std::function<std::vector<float>(const PackedMatrix&)>& run) {
    const PackedMatrix f = in_floats(h);
    EXPECT_EQ(h.data.nbytes() * (h.steps() ? 4 : 2), f.data.nbytes());
    for (const int64_t threads : {int64_t{1}, int64_t{3}, int64_t{1} << 20}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      parallel_set_threads(threads);
      const std::vector<float> got = run(h), want = run(f);
      parallel_set_threads(1 << 20);
      EXPECT_EQ(got, want);
    }
  };
  struct MatrixCase {
    std::string name;
    int64_t rows, k, n;
    bool transposed;  // B's element (p, j) at j * k + p, else at p * n + j
  };
  const std::vector<MatrixCase> matrices = {
      {"one row, short k, one column", 1, 9, 1, false},
      {"row and column tails, two inner blocks, transposed", 13, 300, 40, true},
      {"few rows, many panels, three inner blocks", 49, 600, 520, false},
      {"many rows shared out in chunks, panel tail, odd count", 400, 97, 33, true},
  };
  struct ConvCase {
    std::string name;
    Patches p;
    int64_t m;
  };
  const std::vector<ConvCase> convs = {
      {"3x3 pad 1, batch 2, channel tails", {nullptr, 2, 9, 7, 40, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7}, 33},
      {"7x7 image, 64 to 300 channels: parts of the inner blocks",
       {nullptr, 1, 7, 7, 64, 3, 3, 1, 1, 1, 1, 1, 1, 7, 7},
       300},
      {"stride 2, 128 channels to 7x7, five inner blocks", {nullptr, 1, 14, 14, 128, 3, 3, 2, 2, 1, 1, 1, 1, 7, 7}, 50},
  };
  for (const Kind& kind : kinds) {
    for (const MatrixCase& c : matrices) {
      SCOPED_TRACE(kind.name + ", " + c.name);
      const std::vector<float> a = test::normal_array({c.rows * c.k}, 1).to_vector<float>();
      const std::vector<float> bias = test::normal_array({c.n}, 3).to_vector<float>();
      const std::vector<float> b = weights(kind, c.k * c.n, 2);
      const int64_t rs = c.transposed ? 1 : c.n, cs = c.transposed ? c.k : 1;
      const PackedMatrix h = pack_matrix(b.data(), c.k, c.n, rs, cs);
      ASSERT_TRUE(held_as(h, kind.form));
      // The floats' form, zeros past n, element for element.
      EXPECT_EQ(in_floats(h).data.to_vector<float>(),
                pack_matrix(b.data(), c.k, c.n, rs, cs, false).data.to_vector<float>());
      std::vector<float> back(b.size(), 0.0f);
      unpack_matrix(h, back.data(), rs, cs);
      EXPECT_EQ(back, b);
      both_forms(h, [&](const PackedMatrix& form) {
        std::vector<float> y(static_cast<size_t>(c.rows * c.n), -7.0f);
        const GemmEpilogue e{{Activation::kRelu, 0.2f}, bias.data()};
        gemm(a.data(), c.k, c.rows, form, e, y.data(), c.n);
        return y;
      });
      const std::vector<float> mixed = weights(kind, c.k * c.n, 2, true);
      const PackedMatrix floats = pack_matrix(mixed.data(), c.k, c.n, rs, cs);
      EXPECT_FALSE(floats.halves() || floats.steps());
    }
    for (const ConvCase& c : convs) {
      SCOPED_TRACE(kind.name + ", " + c.name);
      Patches p = c.p;
      const int64_t taps = p.kh * p.kw;
      const std::vector<float> x = test::normal_array({p.n * p.h * p.w * p.c}, 1).to_vector<float>();
      p.x = x.data();
      p.skip_padding = true;
      std::vector<float> w = weights(kind, c.m * p.c * taps, 2);
      const PackedMatrix h = pack_conv_weights(w.data(), c.m, p.c, taps);
      ASSERT_TRUE(held_as(h, kind.form));
      std::vector<float> back(w.size(), 0.0f);
      unpack_conv_weights(h, p.c, taps, back.data());
      EXPECT_EQ(back, w);
      EXPECT_TRUE(packed_finite(h));
      const int64_t rows = p.n * p.oh * p.ow;
      both_forms(h, [&](const PackedMatrix& form) {
        std::vector<float> y(static_cast<size_t>(rows * c.m), -7.0f);
        gemm(p, form, GemmEpilogue{}, y.data(), c.m);
        if (parts_suit(p, form)) {
          std::vector<float> parts(y.size(), -7.0f);
          parts_product(p, form, GemmEpilogue{}, parts.data(), c.m);
          y.insert(y.end(), parts.begin(), parts.end());
        }
        return y;
      });
      const PackedMatrix floats = pack_conv_weights(weights(kind, c.m * p.c * taps, 2, true).data(), c.m, p.c, taps);
      EXPECT_FALSE(floats.halves() || floats.steps());
      if (kind.form == Form::halves) {
        w[w.size() / 2] = -std::numeric_limits<float>::infinity();
        const PackedMatrix with_inf = pack_conv_weights(w.data(), c.m, p.c, taps);
        EXPECT_TRUE(with_inf.halves());
        EXPECT_FALSE(packed_finite(with_inf));
      } else {
        // 257 steps from end to end: halves at most, never steps.
        w.front() = -129.0f * kStep;
        EXPECT_FALSE(pack_conv_weights(w.data(), c.m, p.c, taps).steps());
      }
    }
  }
}

// The kept form of weights too many for one thread's check (the pool shares them out in
// blocks) is decided by every value: the least step, the lowest and highest steps, a value no
// form holds and an infinity each in one late block alone. One thread and every core make the
// same form, the bytes included.
TEST(FastPath, KeptFormsOfManyWeightsWeighEveryValue) {
  if (!has_f16c()) GTEST_SKIP() << "compact forms are kept with F16C only";
  constexpr float kStep = 0.0123f;
  constexpr int64_t kK = 700, kN = 300;  // 210,000 values, the changed one near the end
  constexpr size_t kLate = 200'000;
  enum class Form { floats, halves, steps };
  struct Case {
    std::string name;
    bool halves;  // values as halves, else as even steps from -124 to 126
    float late;   // the value at kLate
    Form form;
    float step = 0.0f;
    int32_t base = 0;
    bool finite = true;
  };
  const std::vector<Case> cases = {
      {"even steps", false, 2 * kStep, Form::steps, 2 * kStep, -62},
      {"the one odd step late", false, kStep, Form::steps, kStep, -124},
      {"the lowest step late", false, -128 * kStep, Form::steps, 2 * kStep, -64},
      {"the highest step late: 257 apart", false, 388 * kStep, Form::floats},
      {"a step and a half late", false, 1.5f * kStep, Form::floats},
      {"halves", true, 0.5f, Form::halves},
      {"no half late", true, 1.0f + 0x1p-20f, Form::floats},
      {"an infinity late", true, -std::numeric_limits<float>::infinity(), Form::halves, 0.0f, 0, false},
  };
  const std::vector<float> normal = test::normal_array({kK * kN}, 4, 0.2f).to_vector<float>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> b(normal.size());
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = c.halves ? static_cast<float>(float16_t(normal[i]))
                      : static_cast<float>(2 * std::clamp<int64_t>(std::lround(normal[i] * 150.0f), -62, 63)) * kStep;
    b[kLate] = c.late;
    parallel_set_threads(1);
    const PackedMatrix one = pack_matrix(b.data(), kK, kN, kN, 1);
    parallel_set_threads(1 << 20);
    const PackedMatrix pool = pack_matrix(b.data(), kK, kN, kN, 1);
    EXPECT_EQ(pool.halves(), c.form == Form::halves);
    EXPECT_EQ(pool.steps(), c.form == Form::steps);
    if (c.form == Form::steps) {
      EXPECT_EQ(pool.step, c.step);
      EXPECT_EQ(pool.base, c.base);
    }
    EXPECT_EQ(packed_finite(pool), c.finite);
    EXPECT_EQ(one.data.dtype(), pool.data.dtype());
    EXPECT_EQ(one.step, pool.step);
    EXPECT_EQ(one.base, pool.base);
    EXPECT_EQ(one.data.nbytes(), pool.data.nbytes());
    EXPECT_EQ(std::memcmp(one.data.raw(), pool.data.raw(), pool.data.nbytes()), 0);
    std::vector<float> back(b.size(), 0.0f);
    unpack_matrix(pool, back.data(), kN, 1);
    EXPECT_EQ(std::memcmp(back.data(), b.data(), b.size() * sizeof(float)), 0);
  }
}

// A matrix whose elements lie apart (every third float, as one tap of a convolution's
// weights does) is held in a form of its own elements: the first k * n floats from its start,
// whole steps of one scale, do not decide it where later elements are no such steps, and the
// matrix gives its own values back.
TEST(FastPath, KeptFormOfAMatrixWhoseElementsLieApartIsItsOwn) {
  if (!has_f16c()) GTEST_SKIP() << "compact forms are kept with F16C only";
  constexpr int64_t kK = 8, kN = 24, kApart = 3;
  std::vector<float> w = test::normal_array({kK * kN * kApart}, 5, 0.2f).to_vector<float>();
  for (size_t i = 0; i < w.size(); ++i)
    if (i < kK * kN || i % kApart != 0) w[i] = static_cast<float>(std::lround(w[i] * 100.0f)) * 0.0123f;
  const PackedMatrix h = pack_matrix(w.data(), kK, kN, kApart, kK * kApart);
  EXPECT_FALSE(h.steps() || h.halves());
  std::vector<float> back(w.size(), 0.0f);
  unpack_matrix(h, back.data(), kApart, kK * kApart);
  for (size_t i = 0; i < w.size(); i += kApart) EXPECT_EQ(back[i], w[i]) << i;
}

}  // namespace
}  // namespace vexa::session::nn
namespace vexa::test {
using namespace session;
namespace {

// Conv with a plain input and a plain output (a one-node layer's) on the plain-layout kernel,
// forced onto every shape it runs: the reference's values, and no channels-last conversion.
TEST(FastPath, PlainLayoutConvolutionsMatchTheReference) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "the kernel needs AVX2";
  const std::vector<ConvCase> cases = {
      {"3x3 pad 1, a width tail", {1, 3, 13, 21}, {8, 3, 3, 3}, {{"pads", {1, 1, 1, 1}}}},
      {"groups, output channels not a multiple of 4", {1, 8, 9, 11}, {10, 4, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 2},
      {"strides dilations asymmetric pads",
       {1, 4, 17, 19},
       {6, 4, 3, 2},
       {{"strides", {2, 3}}, {"dilations", {2, 1}}, {"pads", {0, 2, 1, 1}}}},
      {"1-D batch 2 no bias",
       {2, 5, 40},
       {7, 5, 4},
       {{"strides", {2}}, {"dilations", {3}}, {"pads", {3, 0}}},
       1,
       false},
      {"batch 3 pointwise", {3, 8, 6, 5}, {12, 8, 1, 1}, {}},
      {"depthwise", {1, 6, 10, 10}, {6, 1, 3, 3}, {{"pads", {1, 1, 1, 1}}}, 6},
      {"rows split across threads", {1, 3, 64, 70}, {16, 3, 5, 5}, {{"pads", {2, 2, 2, 2}}}},
      {"auto_pad SAME_UPPER stride 2", {1, 2, 7, 8}, {4, 2, 4, 4}, {{"strides", {2, 2}}}, 1, true, "SAME_UPPER"},
      {"outputs narrower than a vector", {2, 3, 5, 6}, {4, 3, 3, 3}, {}},
      {"an image too large for the kept copy", {1, 1, 1030, 1030}, {4, 1, 1, 1}, {}},
  };
  fast::set_plain_layout(fast::PlainLayout::always);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = layout_conversions();
    expect_fast_matches(conv_model(c), {{"x", normal_array(c.x, 1)}});
    EXPECT_EQ(layout_conversions(), before) << "a run converted a value to or from channels-last";
  }
  fast::set_plain_layout(fast::PlainLayout::by_shape);
}

// By shape: few channels take the few-channel kernel, whose one-node runs convert nothing and
// which reads and writes channels-last values between convolutions; many channels go
// channels-last (and a one-node run converts its input and output).
TEST(FastPath, PlainLayoutIsChosenByShape) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "the kernel needs AVX2";
  struct Case {
    std::string name;
    Shape x, w;
    bool chain;  // a second convolution reads the first one's output
    bool plain;
  };
  const std::vector<Case> cases = {
      {"three channels", {1, 3, 32, 32}, {8, 3, 3, 3}, false, true},
      {"eight channels", {1, 8, 16, 16}, {16, 8, 3, 3}, false, true},
      {"sixty-four channels", {1, 64, 16, 16}, {64, 64, 3, 3}, false, false},
      {"a 1x1 product", {1, 32, 16, 16}, {16, 32, 1, 1}, false, false},
      {"a chain of two", {1, 3, 32, 32}, {8, 3, 3, 3}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array(c.w, 2, 0.2f), false);
    const Ints pads = c.w[2] == 3 ? Ints{1, 1, 1, 1} : Ints{0, 0, 0, 0};
    b.node("Conv", {"x", "w"}, {c.chain ? "c" : "y"}, "", {attr("pads", pads)});
    if (c.chain) {
      b.init("w2", normal_array({4, c.w[0], 3, 3}, 3, 0.2f), false);
      b.node("Conv", {"c", "w2"}, {"y"}, "", {attr("pads", pads)});
    }
    b.output("y", kUntyped);
    Evaluator e{onnx::ModelProto(b.model)};
    const int64_t before = layout_conversions();
    e.run({{"x", normal_array(c.x, 1)}});
    EXPECT_EQ(layout_conversions() == before, c.plain);
  }
}

// MaxPool and AveragePool of a plain input into a plain output on the plain-layout kernel and
// on the channels-last one, at one thread and on every core: the reference's values bit for
// bit, and no conversion on the plain layout.
TEST(FastPath, PlainLayoutPoolingEqualsTheReferenceBitForBit) {
  struct Case {
    std::string name, op;
    Shape x;
    std::vector<onnx::AttributeProto> attrs;
    bool zeros = false;  // most values zeros of either sign: a window's maximum is its first zero
  };
  const std::vector<Case> cases = {
      {"max 2x2 s2", "MaxPool", {1, 8, 32, 32}, {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})}},
      {"max 3x3 s2 p1 ceil, batch 2",
       "MaxPool",
       {2, 5, 27, 30},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1}),
        attr("ceil_mode", int64_t{1})}},
      {"max dilated asymmetric stride 3",
       "MaxPool",
       {1, 3, 20, 41},
       {attr("kernel_shape", Ints{2, 3}), attr("dilations", Ints{2, 2}), attr("strides", Ints{1, 3}),
        attr("pads", Ints{0, 1, 1, 2})}},
      {"max 1-D", "MaxPool", {3, 4, 50}, {attr("kernel_shape", Ints{4}), attr("strides", Ints{3})}},
      {"max 3-D", "MaxPool", {1, 2, 9, 10, 19}, {attr("kernel_shape", Ints{2, 2, 2}), attr("strides", Ints{2, 2, 2})}},
      {"max channel blocks of 64, 32 and 8 and a tail, pads, ceil mode, dilated, batch 2",
       "MaxPool",
       {2, 109, 17, 23},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("dilations", Ints{2, 1}),
        attr("pads", Ints{1, 0, 1, 2}), attr("ceil_mode", int64_t{1})}},
      {"max of signed zeros, 64 channels",
       "MaxPool",
       {1, 64, 15, 15},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1})},
       true},
      {"average channel blocks of 64 and 8 and a tail, asymmetric pads excluded",
       "AveragePool",
       {1, 77, 13, 21},
       {attr("kernel_shape", Ints{2, 3}), attr("strides", Ints{1, 2}), attr("pads", Ints{0, 1, 1, 1}),
        attr("ceil_mode", int64_t{1})}},
      {"average excluding pads",
       "AveragePool",
       {1, 6, 20, 37},
       {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1})}},
      {"average counting pads, stride 2, ceil",
       "AveragePool",
       {2, 3, 19, 40},
       {attr("kernel_shape", Ints{3, 3}), attr("strides", Ints{2, 2}), attr("pads", Ints{1, 1, 1, 1}),
        attr("ceil_mode", int64_t{1}), attr("count_include_pad", int64_t{1})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto m = single(c.op, c.attrs);
    Array x = normal_array(c.x, 1);
    if (c.zeros)
      for (float& v : x.mutable_values<float>()) v = std::fabs(v) < 1.5f ? std::copysign(0.0f, v) : v;
    const Feed feed{{"x", x}};
    fast::set_enabled(false);
    const Array ref = Evaluator(onnx::ModelProto(m)).run(feed)[0];
    fast::set_enabled(true);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      parallel_set_threads(threads);
      fast::set_plain_layout(fast::PlainLayout::never);
      int64_t taken = fast::taken();
      EXPECT_TRUE(Evaluator(onnx::ModelProto(m)).run(feed)[0].equals(ref)) << "channels-last";
      EXPECT_GT(fast::taken(), taken);
      fast::set_plain_layout(fast::PlainLayout::always);
      const int64_t before = layout_conversions();
      taken = fast::taken();
      EXPECT_TRUE(Evaluator(onnx::ModelProto(m)).run(feed)[0].equals(ref)) << "plain";
      EXPECT_EQ(layout_conversions(), before);
      EXPECT_GT(fast::taken(), taken);
      parallel_set_threads(1 << 20);
    }
    fast::set_plain_layout(fast::PlainLayout::by_shape);
  }
}

// A whole graph gives the values of its nodes run one by one as one-node models (as the
// layer-wise simulator and the virtual board run them), bit for bit: few-channel convolutions
// with channels-last neighbours, each fused activation, a residual Add left to the evaluator.
// Every value of `model` with its nodes run one by one, each a model of its own over its
// inputs (constants included), so that nothing is fused.
Feed one_node_layers(const onnx::ModelProto& model, Feed values) {
  for (const onnx::NodeProto& n : model.graph().node()) {
    ModelBuilder one(17);
    std::vector<std::string> ins;
    for (const std::string& in : n.input()) {
      if (values.contains(in)) {
        one.input(in, DType::float32);
      } else {
        for (const onnx::TensorProto& t : model.graph().initializer())
          if (t.name() == in) *one.model.mutable_graph()->add_initializer() = t;
      }
      ins.push_back(in);
    }
    one.node(n.op_type(), ins, {n.output(0)});
    *one.last().mutable_attribute() = n.attribute();
    one.output(n.output(0), kUntyped);
    Feed feed;
    for (const std::string& in : n.input())
      if (values.contains(in)) feed[in] = values.at(in);
    values[n.output(0)] = Evaluator(std::move(one.model)).run(feed)[0];
  }
  return values;
}

TEST(FastPath, WholeGraphEqualsItsOneNodeLayersBitForBit) {
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("w1", normal_array({8, 3, 3, 3}, 2, 0.3f), false);
  b.init("b1", normal_array({8}, 3), false);
  b.init("w2", normal_array({8, 8, 3, 3}, 4, 0.2f), false);
  b.init("w3", normal_array({16, 8, 3, 3}, 5, 0.2f), false);
  b.init("w4", normal_array({4, 16, 1, 1}, 6, 0.2f), false);
  b.init("lo", Array::scalar(-0.5f), false);
  b.init("hi", Array::scalar(0.5f), false);
  const onnx::AttributeProto pads = attr("pads", Ints{1, 1, 1, 1});
  b.node("Conv", {"x", "w1", "b1"}, {"c1"}, "", {pads});
  b.node("Relu", {"c1"}, {"r1"});
  b.node("MaxPool", {"r1"}, {"p1"}, "", {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})});
  b.node("Conv", {"p1", "w2"}, {"c2"}, "", {pads});
  b.node("Add", {"c2", "p1"}, {"a2"});
  b.node("LeakyRelu", {"a2"}, {"l2"}, "", {attr("alpha", 0.1f)});
  b.node("Conv", {"l2", "w3"}, {"c3"}, "", {pads});
  b.node("Clip", {"c3", "lo", "hi"}, {"k3"});
  b.node("Conv", {"k3", "w4"}, {"c4"});
  b.node("LeakyRelu", {"c4"}, {"y"}, "", {attr("alpha", 0.2f)});
  b.output("y", kUntyped);
  const Array x = normal_array({2, 3, 24, 20}, 1);
  const std::vector<Array> whole = Evaluator(onnx::ModelProto(b.model)).run({{"x", x}});
  // The same nodes one by one.
  const Feed values = one_node_layers(b.model, {{"x", x}});
  EXPECT_TRUE(whole[0].equals(values.at("y")));
}

// BatchNormalization of channels-last values (after a convolution), with the Relu after it
// fused or not (a second reader of its output keeps them apart), a channel tail and batch 2:
// the whole graph equals its one-node layers (the reference's BatchNormalization on a plain
// input) bit for bit, zeros' signs and NaN included, on one thread and on every core.
TEST(FastPath, BatchNormalizationEqualsTheReferenceBitForBit) {
  for (const bool second_reader : {false, true})
    for (const int64_t c : {int64_t{13}, int64_t{64}}) {
      SCOPED_TRACE("channels " + std::to_string(c) + (second_reader ? ", its output read twice" : ""));
      ModelBuilder b(15);
      b.input("x", DType::float32);
      b.init("w", normal_array({c, 3, 3, 3}, 2, 0.3f), false);
      b.init("scale", normal_array({c}, 3), false);
      b.init("bias", normal_array({c}, 4), false);
      b.init("mean", normal_array({c}, 5, 0.1f), false);
      Array var = normal_array({c}, 6);
      for (float& v : var.mutable_values<float>()) v = v * v + 0.01f;
      b.init("var", var, false);
      b.node("Conv", {"x", "w"}, {"h"}, "", {attr("pads", Ints{1, 1, 1, 1})});
      b.node("BatchNormalization", {"h", "scale", "bias", "mean", "var"}, {"n"}, "", {attr("epsilon", 1e-3f)});
      b.node("Relu", {"n"}, {"y"});
      b.output("y", kUntyped);
      if (second_reader) b.output("n", kUntyped);
      Array x = normal_array({2, 3, 9, 11}, 1);
      x.mutable_data<float>()[17] = std::numeric_limits<float>::quiet_NaN();
      const Feed layers = one_node_layers(b.model, {{"x", x}});
      for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
        parallel_set_threads(threads);
        const int64_t before = fast::taken();
        const std::vector<Array> got = Evaluator{onnx::ModelProto(b.model)}.run({{"x", x}});
        EXPECT_GT(fast::taken(), before);
        parallel_set_threads(1 << 20);
        EXPECT_TRUE(got[0].equals(layers.at("y")));
        if (second_reader) {
          EXPECT_TRUE(got[1].equals(layers.at("n")));
        }
      }
    }
}

// A Pad between a convolution and an average pooling: of no padding (the channels-last value
// passes through, and is also a graph output in one case), and padding the spatial axes: the
// whole graph equals its one-node layers bit for bit.
TEST(FastPath, PadOfNoPaddingPassesItsInputThrough) {
  for (const auto& [pads, also_output] : {std::pair<Ints, bool>{{0, 0, 0, 0, 0, 0, 0, 0}, false},
                                          {{0, 0, 0, 0, 0, 0, 0, 0}, true},
                                          {{0, 0, 1, 2, 0, 0, 2, 1}, false}}) {
    SCOPED_TRACE(shape_str(pads) + (also_output ? ", the Pad's output a graph output" : ""));
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array({16, 3, 3, 3}, 2, 0.3f), false);
    b.init("pads", Array::from_vector(pads), false);
    b.node("Conv", {"x", "w"}, {"h"}, "", {attr("pads", Ints{1, 1, 1, 1})});
    b.node("Pad", {"h", "pads"}, {"p"});
    b.node("AveragePool", {"p"}, {"y"}, "", {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})});
    b.output("y", kUntyped);
    if (also_output) b.output("p", kUntyped);
    const Array x = normal_array({2, 3, 10, 12}, 1);
    const Feed layers = one_node_layers(b.model, {{"x", x}});
    const std::vector<Array> got = Evaluator{onnx::ModelProto(b.model)}.run({{"x", x}});
    EXPECT_TRUE(got[0].equals(layers.at("y")));
    if (also_output) {
      EXPECT_TRUE(got[1].equals(layers.at("p")));
    }
  }
}

// A Relu fused after a product gives what the Relu kernel gives, +0 for every value not above
// zero, on each fused path (Winograd, depthwise, 1x1, matrix products), and a LeakyRelu of
// slope 0 keeps its kernel's -0: the whole graph equals its one-node layers bit for bit,
// zeros' signs included.
// A Transpose after a MatMul that keeps the columns last is written by the product in the
// transposed layout: bit for bit the product and the Transpose run one by one, on one thread
// and all cores. A Transpose that moves the columns, and a right side of one matrix (constant
// or computed: the product's one tall call), stay apart.
// The whole graph's output "y" on one thread and on every core equals its one-node layers' bit
// for bit.
void expect_whole_equals_layers(const onnx::ModelProto& model, const Feed& feed) {
  const Array layers = one_node_layers(model, feed).at("y");
  for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
    parallel_set_threads(threads);
    const Array whole = Evaluator(onnx::ModelProto(model)).run(feed)[0];
    parallel_set_threads(1 << 20);
    EXPECT_TRUE(whole.equals(layers)) << "threads " << threads;
  }
}

TEST(FastPath, TransposeAfterAProductEqualsTheNodes) {
  struct Case {
    std::string name;
    Shape a, b;
    Ints perm;
    bool constant_b = false;
  };
  const std::vector<Case> cases = {
      {"heads side by side", {3, 37, 41}, {3, 41, 24}, {1, 0, 2}},
      {"batch and heads", {2, 3, 29, 16}, {2, 3, 16, 20}, {0, 2, 1, 3}},
      {"broadcast right side, batches reversed", {2, 3, 13, 16}, {3, 16, 9}, {2, 1, 0, 3}},
      {"columns moved", {3, 37, 41}, {3, 41, 24}, {2, 0, 1}},
      {"constant right side", {3, 37, 41}, {41, 24}, {1, 0, 2}, true},
      {"one computed right matrix, the batches stacked", {3, 37, 41}, {41, 24}, {1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("a", DType::float32);
    if (c.constant_b)
      b.init("b", normal_array(c.b, 2), false);
    else
      b.input("b", DType::float32);
    b.node("MatMul", {"a", "b"}, {"m"});
    b.node("Transpose", {"m"}, {"y"}, "", {attr("perm", c.perm)});
    b.output("y", kUntyped);
    Feed feed{{"a", normal_array(c.a, 1)}};
    if (!c.constant_b) feed["b"] = normal_array(c.b, 2);
    expect_fast_matches(b.model, feed);
    expect_whole_equals_layers(b.model, feed);
  }
}

// A MatMul with the residual Add behind it adds the residual to its finished products, as the
// Add node does: a residual large against the products keeps its one rounding (summed first,
// it would be rounded with every product). Inner dimensions of one block and of two (where
// the output cannot be the residual itself), constant and computed right operands.
TEST(FastPath, ProductWithItsResidualAddEqualsTheNodes) {
  struct Case {
    std::string name;
    Shape a, b;
    bool constant_b = true;
  };
  const std::vector<Case> cases = {
      {"one inner block", {64, 16}, {16, 16}},
      {"two inner blocks", {40, 300}, {300, 24}},
      {"computed right operand", {2, 37, 16}, {2, 16, 24}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("a", DType::float32).input("r", DType::float32);
    if (c.constant_b)
      b.init("b", normal_array(c.b, 2, 1e-4f), false);
    else
      b.input("b", DType::float32);
    b.node("MatMul", {"a", "b"}, {"m"}).node("Add", {"r", "m"}, {"y"}).output("y", kUntyped);
    Shape out = c.a;
    out.back() = c.b.back();
    Feed feed{{"a", normal_array(c.a, 1)}, {"r", normal_array(out, 3)}};
    if (!c.constant_b) feed["b"] = normal_array(c.b, 2, 1e-4f);
    expect_whole_equals_layers(b.model, feed);
  }
}

TEST(FastPath, FusedReluGivesTheKernelsPositiveZeros) {
  struct Case {
    std::string name;
    Shape x, w;
    std::string op;
    int64_t group = 1;
    bool leaky = false;  // a LeakyRelu of slope 0 instead of the Relu
  };
  const std::vector<Case> cases = {
      {"3x3 convolution", {1, 32, 28, 28}, {32, 32, 3, 3}, "Conv"},
      {"3x3 convolution, LeakyRelu of slope 0", {1, 32, 28, 28}, {32, 32, 3, 3}, "Conv", 1, true},
      {"depthwise convolution", {1, 16, 20, 20}, {16, 1, 3, 3}, "Conv", 16},
      {"1x1 convolution", {1, 24, 14, 14}, {40, 24, 1, 1}, "Conv"},
      {"Gemm", {16, 64}, {64, 48}, "Gemm"},
      {"MatMul", {2, 16, 64}, {64, 48}, "MatMul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    b.init("w", normal_array(c.w, 2, 0.2f), false);
    std::vector<onnx::AttributeProto> attrs;
    if (c.op == "Conv") {
      attrs.push_back(attr("pads", Ints(4, c.w[2] / 2)));
      if (c.group != 1) attrs.push_back(attr("group", c.group));
    }
    b.node(c.op, {"x", "w"}, {"h"}, "", attrs);
    if (c.leaky)
      b.node("LeakyRelu", {"h"}, {"y"}, "", {attr("alpha", 0.0f)});
    else
      b.node("Relu", {"h"}, {"y"});
    b.output("y", kUntyped);
    const Array x = normal_array(c.x, 1);
    const Array whole = Evaluator(onnx::ModelProto(b.model)).run({{"x", x}})[0];
    const Array layers = one_node_layers(b.model, {{"x", x}}).at("y");
    const std::vector<float> v = whole.to_vector<float>();
    ASSERT_GT(std::count(v.begin(), v.end(), 0.0f), 0);
    const auto negative_zeros = std::count_if(v.begin(), v.end(), [](float f) { return f == 0.0f && std::signbit(f); });
    if (c.leaky)
      EXPECT_GT(negative_zeros, 0);
    else
      EXPECT_EQ(negative_zeros, 0);
    EXPECT_TRUE(whole.equals(layers));
  }
}
}  // namespace
}  // namespace vexa::test

namespace vexa::test {
namespace {

// One-scale fake quantisation of a run of values, as the simulator's steps compute it.
void fake_run(float* p, int64_t n, float s, float z) {
  for (int64_t i = 0; i < n; ++i) {
    const float q = std::clamp(std::nearbyint(p[i] / s) + z, -128.0f, 127.0f);
    p[i] = (q - z) * s;
  }
}

// A node-by-node run whose steps leave a Conv's output as it is and fake-quantise the
// activation or residual Add after it runs Conv and that node as one kernel (an entry of both
// nodes), the kernels applying the steps (also a lone Conv's and an Add's) as they make their
// outputs, and gives the values of the same steps node after node (no runs of values offered)
// bit for bit: the kernel paths of MobileNetV2's blocks (the few-channel first convolution, 1x1
// products, depthwise, one pixel, many channels, channel ranges of few rows), the packed
// product, Winograd, Relu, Clip and an Add of another Conv's result, at one thread and every core.
TEST(FastPath, ConvWithActivationAndStepEqualsTheStepsNodeByNode) {
  struct Case {
    std::string name;
    Shape x, w;
    int64_t group = 1, stride = 1, pad = -1;  // -1: half the kernel
  };
  const std::vector<Case> cases = {
      {"three input channels, stride 2", {1, 3, 33, 31}, {32, 3, 3, 3}, 1, 2},
      {"non-overlapping patches (packed product)", {1, 3, 32, 28}, {24, 3, 4, 4}, 1, 4, 0},
      {"1x1 expansion", {1, 24, 28, 28}, {144, 24, 1, 1}},
      {"1x1 on a few rows", {1, 96, 7, 7}, {576, 96, 1, 1}},
      {"depthwise 3x3", {1, 96, 28, 28}, {96, 1, 3, 3}, 96},
      {"depthwise 3x3 stride 2", {1, 144, 27, 27}, {144, 1, 3, 3}, 144, 2},
      {"1x1 over one pixel", {1, 320, 1, 1}, {1280, 320, 1, 1}},
      {"3x3 dense", {1, 16, 20, 20}, {32, 16, 3, 3}},
      // Winograd: blocks of tiles across tile rows and images, odd edges; few tiles (by panels).
      {"3x3 Winograd, tile blocks", {2, 64, 29, 27}, {48, 64, 3, 3}},
      {"3x3 Winograd, few tiles", {1, 64, 10, 10}, {256, 64, 3, 3}},
  };
  constexpr float kScale = 0.03f, kZero = -5.0f;
  for (const Case& c : cases) {
    for (const std::string act : {"Clip", "Relu", "Add"}) {
      SCOPED_TRACE(c.name + ", " + act);
      ModelBuilder b(17);
      b.input("x", DType::float32);
      b.init("w", normal_array(c.w, 2, 0.3f), false);
      b.init("b", normal_array({c.w[0]}, 3), false);
      b.init("lo", Array::scalar(0.0f), false);
      b.init("hi", Array::scalar(3.0f), false);
      const Ints pads(4, c.pad < 0 ? c.w[2] / 2 : c.pad);
      const std::vector<onnx::AttributeProto> conv_attrs = {attr("group", c.group), attr("pads", pads),
                                                            attr("strides", Ints{c.stride, c.stride})};
      // The residual comes first, so that the Conv whose output stays is node `kept`.
      const int kept = act == "Add" ? 1 : 0;
      if (act == "Add") {
        b.init("wr", normal_array(c.w, 6, 0.3f), false);
        b.node("Conv", {"x", "wr", "b"}, {"r"}, "", conv_attrs);
      }
      b.node("Conv", {"x", "w", "b"}, {"c"}, "", conv_attrs);
      if (act == "Clip")
        b.node("Clip", {"c", "lo", "hi"}, {"k"});
      else if (act == "Relu")
        b.node("Relu", {"c"}, {"k"});
      else
        b.node("Add", {"c", "r"}, {"k"});
      // Two pointwise convolutions read the result as it is held; their sum is the output.
      b.init("w2", normal_array({8, c.w[0], 1, 1}, 4, 0.3f), false);
      b.init("w3", normal_array({8, c.w[0], 1, 1}, 5, 0.3f), false);
      b.node("Conv", {"k", "w2"}, {"p"});
      b.node("Conv", {"k", "w3"}, {"q"});
      b.node("Add", {"p", "q"}, {"y"});
      b.output("y", kUntyped);
      const Feed feed{{"x", normal_array(c.x, 1, 2.0f)}};
      int fused_entries = 0;
      EvaluatorOptions o;
      o.node_by_node = true;
      o.node_timer = [&](std::span<const onnx::NodeProto* const> nodes, double) {
        fused_entries += nodes.size() == 2 && nodes[1]->output(0) == "k" ? 1 : 0;
      };
      const Evaluator e(onnx::ModelProto(b.model), o);
      // The activation or Add, the residual, the last Convs and their sum are fake-quantised;
      // the output of Conv `kept` stays.
      std::atomic<int> whole_steps = 0;  // steps on a whole value after its kernel
      ValueSteps steps;
      steps.output = [&](int node, size_t, Array& v, bool) {
        if (node != kept) fake_run(v.mutable_data<float>(), v.size(), kScale, kZero);
        whole_steps += node != kept ? 1 : 0;
        return true;
      };
      ValueSteps by_runs = steps;
      by_runs.output_run = [&](int node, size_t) -> std::optional<ValueSteps::RunStep> {
        if (node == kept) return ValueSteps::RunStep{};
        return [&](Array& run) { fake_run(run.mutable_data<float>(), run.size(), kScale, kZero); };
      };
      for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
        parallel_set_threads(threads);
        fused_entries = 0;
        whole_steps = 0;
        const Array fused = e.run(feed, {}, nullptr, by_runs)[0];
        EXPECT_EQ(fused_entries, 1) << "threads " << threads;
        // Each kernel applied the steps as it made its output.
        EXPECT_EQ(whole_steps, 0) << "threads " << threads;
        fused_entries = 0;
        const Array nodes = e.run(feed, {}, nullptr, steps)[0];
        EXPECT_EQ(fused_entries, 0);
        parallel_set_threads(1 << 20);
        EXPECT_TRUE(fused.equals(nodes)) << "threads " << threads;
      }
    }
  }
}

// A residual block node by node, every step fake-quantising: Conv -> Add(residual) -> Relu
// (or the Add alone) runs as one entry, the Conv's kernel applying the Conv's step, the
// residual, the Add's step, the Relu and its step to each run of its output (or, on a kernel
// that takes no step, one pass over the output after it), and gives the values of the steps
// node after node bit for bit. The residual is another Conv's output made between the Conv
// and the Add (the downsampling form) or the block's input; the Add's step moves zero (so that
// a Relu taken before it shows). Kernel paths: Winograd over two images with odd edges,
// oneDNN's 3x3 and its channel ranges of a 1x1 over few rows, the packed product of a
// strided 3x3, depthwise, one pixel and the few-channel kernel; at 1, 4 and every thread.
TEST(FastPath, ConvResidualChainEqualsTheStepsNodeByNode) {
  struct Case {
    std::string name;
    Shape x;  // the block's input
    Shape w;  // the Conv's weights
    int64_t group = 1, stride = 1;
    bool identity = false;  // the residual is the block's input (else a 1x1 Conv of it)
  };
  const std::vector<Case> cases = {
      {"3x3 Winograd, two images, odd edges", {2, 64, 29, 27}, {64, 64, 3, 3}, 1, 1, true},
      {"3x3 Winograd, downsampling residual", {1, 32, 15, 13}, {48, 32, 3, 3}},
      {"3x3 dense", {1, 16, 20, 20}, {32, 16, 3, 3}},
      {"3x3 stride 2 (packed product)", {1, 128, 14, 14}, {128, 128, 3, 3}, 1, 2},
      {"1x1 on a few rows (channel ranges)", {1, 96, 7, 7}, {576, 96, 1, 1}},
      {"depthwise 3x3", {1, 96, 28, 28}, {96, 1, 3, 3}, 96, 1, true},
      {"1x1 over one pixel", {2, 320, 1, 1}, {1280, 320, 1, 1}},
      {"three channels (few-channel kernel)", {1, 3, 33, 31}, {16, 3, 3, 3}},
  };
  // Per node: scale, zero point and a shift after the step.
  struct Step {
    float scale, zero, shift;
  };
  for (const Case& c : cases) {
    for (const bool relu : {true, false}) {
      SCOPED_TRACE(c.name + (relu ? ", Add and Relu" : ", Add"));
      ModelBuilder b(17);
      b.input("x", DType::float32);
      const Ints pads(4, c.w[2] / 2);
      b.init("w", normal_array(c.w, 2, 0.3f), false);
      b.init("b", normal_array({c.w[0]}, 3), false);
      // Node 0 makes the Conv's input (so that it is held as a kernel makes it).
      b.init("w0", normal_array({c.x[1], c.x[1], 1, 1}, 7, 0.3f), false);
      b.node("Conv", {"x", "w0"}, {"h"});
      b.node("Conv", {"h", "w", "b"}, {"c"}, "",
             {attr("group", c.group), attr("pads", pads), attr("strides", Ints{c.stride, c.stride})});
      std::string residual = "x";
      if (!c.identity) {
        b.init("ws", normal_array({c.w[0], c.x[1], 1, 1}, 6, 0.3f), false);
        b.node("Conv", {"x", "ws"}, {"r"}, "", {attr("strides", Ints{c.stride, c.stride})});
        residual = "r";
      }
      b.node("Add", {residual, "c"}, {"a"});
      if (relu) b.node("Relu", {"a"}, {"k"});
      const std::string block = relu ? "k" : "a";
      // Two pointwise convolutions read the result as it is held; their sum is the output.
      b.init("w2", normal_array({8, c.w[0], 1, 1}, 4, 0.3f), false);
      b.init("w3", normal_array({8, c.w[0], 1, 1}, 5, 0.3f), false);
      b.node("Conv", {block, "w2"}, {"p"});
      b.node("Conv", {block, "w3"}, {"q"});
      b.node("Add", {"p", "q"}, {"y"});
      b.output("y", kUntyped);
      const int conv = 1, add = c.identity ? 2 : 3;
      std::vector<Step> step(12, Step{0.05f, 3.0f, 0.0f});
      step[conv] = {0.04f, -5.0f, 0.0f};
      step[add] = {0.06f, 2.0f, -0.02f};
      step[add + 1] = {0.015f, -100.0f, 0.0f};  // finer than the Add's shift
      const auto apply = [&](int node, float* p, int64_t n) {
        const Step& s = step[static_cast<size_t>(node)];
        for (int64_t i = 0; i < n; ++i) {
          const float q = std::clamp(std::nearbyint(p[i] / s.scale) + s.zero, -128.0f, 127.0f);
          p[i] = (q - s.zero) * s.scale + s.shift;
        }
      };
      const Feed feed{{"x", normal_array(c.x, 1, 1.5f)}};
      int chain_entries = 0;
      EvaluatorOptions o;
      o.node_by_node = true;
      o.node_timer = [&](std::span<const onnx::NodeProto* const> nodes, double) {
        chain_entries += nodes.size() == (relu ? 3u : 2u) && nodes.back()->output(0) == block ? 1 : 0;
      };
      const Evaluator e(onnx::ModelProto(b.model), o);
      std::atomic<int> whole_steps = 0;  // steps on a whole value of the chain's nodes
      ValueSteps steps;
      steps.output = [&](int node, size_t, Array& v, bool) {
        apply(node, v.mutable_data<float>(), v.size());
        return true;
      };
      ValueSteps by_runs = steps;
      by_runs.output = [&](int node, size_t, Array& v, bool) {
        apply(node, v.mutable_data<float>(), v.size());
        whole_steps += node == conv || node == add || (relu && node == add + 1) ? 1 : 0;
        return true;
      };
      by_runs.output_run = [&](int node, size_t) -> std::optional<ValueSteps::RunStep> {
        return [&apply, node](Array& run) { apply(node, run.mutable_data<float>(), run.size()); };
      };
      fast::set_enabled(true);
      parallel_set_threads(1 << 20);
      const Array nodes = e.run(feed, {}, nullptr, steps)[0];
      for (int64_t threads : {int64_t{1}, int64_t{4}, int64_t{1} << 20}) {
        parallel_set_threads(threads);
        chain_entries = 0;
        whole_steps = 0;
        const Array fused = e.run(feed, {}, nullptr, by_runs)[0];
        parallel_set_threads(1 << 20);
        EXPECT_EQ(chain_entries, 1) << "threads " << threads;
        EXPECT_EQ(whole_steps, 0) << "threads " << threads;
        EXPECT_TRUE(fused.equals(nodes)) << "threads " << threads;
      }
    }
  }
}

// The products' kernels apply a node-by-node run's step on each block of rows they finish (the
// element-wise driver on each share of its output) and give the values of the step on the whole
// output after the node, bit for bit: MatMul over a batch (one tall product), of two computed
// batches (a product per matrix), of few rows and many columns (jobs by groups of columns: the
// last job of a row chunk steps it), Gemm with transB and a bias; broadcasting Add, Mul and Div
// after a product; a per-column record that goes by no runs (its whole-value step stays), and a
// product whose output other nodes read and the run gives too; at 1, 4 and every thread.
TEST(FastPath, ProductStepByRowsEqualsTheWholeValueStep) {
  struct Case {
    std::string name;
    std::function<void(ModelBuilder&)> build;
    std::vector<std::pair<std::string, Shape>> inputs;
    std::vector<int> stepping;  // the nodes whose kernels take the steps
    int per_column = -1;        // the node whose step reads each value's column
  };
  const auto matmul = [](Shape w) {
    return [w](ModelBuilder& b) {
      b.init("w", normal_array(w, 2, 0.3f), false);
      b.node("MatMul", {"x", "w"}, {"y"});
      b.output("y", kUntyped);
    };
  };
  const std::vector<Case> cases = {
      {"MatMul over a batch, constant matrix", matmul({40, 24}), {{"x", {2, 3, 37, 40}}}, {0}},
      {"MatMul of two computed batches",
       [](ModelBuilder& b) {
         b.input("v", DType::float32);
         b.node("MatMul", {"x", "v"}, {"y"});
         b.output("y", kUntyped);
       },
       {{"x", {3, 37, 40}}, {"v", {3, 40, 29}}},
       {0}},
      {"MatMul of few rows and many columns", matmul({256, 1024}), {{"x", {6, 256}}}, {0}},
      {"Gemm with transB and a bias",
       [](ModelBuilder& b) {
         b.init("w", normal_array({48, 64}, 2, 0.3f), false);
         b.init("c", normal_array({48}, 3), false);
         b.node("Gemm", {"x", "w", "c"}, {"y"}, "", {attr("transB", int64_t{1})});
         b.output("y", kUntyped);
       },
       {{"x", {50, 64}}},
       {0}},
      {"broadcasting Add, Mul and Div",
       [](ModelBuilder& b) {
         b.init("w", normal_array({40, 24}, 2, 0.3f), false);
         b.init("bias", normal_array({24}, 3), false);
         b.init("col", normal_array({37, 1}, 4), false);
         b.init("d", Array::scalar(1.7f), false);
         b.node("MatMul", {"x", "w"}, {"m"});
         b.node("Add", {"m", "bias"}, {"a"});
         b.node("Mul", {"col", "a"}, {"p"});
         b.node("Div", {"p", "d"}, {"y"});
         b.output("y", kUntyped);
       },
       {{"x", {2, 37, 40}}},
       {0, 1, 2, 3}},
      {"a per-column record", matmul({40, 24}), {{"x", {37, 40}}}, {0}, 0},
      {"an output other nodes read",
       [](ModelBuilder& b) {
         b.init("w", normal_array({40, 24}, 2, 0.3f), false);
         b.init("w2", normal_array({24, 24}, 4, 0.3f), false);
         b.init("c", normal_array({24}, 3), false);
         b.node("MatMul", {"x", "w"}, {"m"});
         b.node("Gemm", {"m", "w2", "c"}, {"g"}, "", {attr("transB", int64_t{1})});
         b.node("Add", {"m", "g"}, {"y"});
         b.output("y", kUntyped);
         b.output("m", kUntyped);
       },
       {{"x", {37, 40}}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    b.input("x", DType::float32);
    c.build(b);
    Feed feed;
    for (size_t i = 0; i < c.inputs.size(); ++i)
      feed.insert_or_assign(c.inputs[i].first, normal_array(c.inputs[i].second, static_cast<int>(i) + 1, 2.0f));
    EvaluatorOptions o;
    o.node_by_node = true;
    const Evaluator e(onnx::ModelProto(b.model), o);
    // Per node a scale and zero point; the per-column step scales each column apart.
    const auto apply = [&](int node, float* p, int64_t n, int64_t columns) {
      for (int64_t i = 0; i < n; ++i) {
        const float s =
            0.03f + 0.01f * static_cast<float>(node) + (columns ? 0.002f * static_cast<float>(i % columns) : 0.0f);
        const float z = node == 0 ? -5.0f : 3.0f;
        const float q = std::clamp(std::nearbyint(p[i] / s) + z, -128.0f, 127.0f);
        p[i] = (q - z) * s;
      }
    };
    std::atomic<int> whole_steps = 0;  // steps on a stepping node's whole output after it
    ValueSteps steps;
    steps.output = [&](int node, size_t, Array& v, bool) {
      apply(node, v.mutable_data<float>(), v.size(), node == c.per_column ? v.shape().back() : 0);
      whole_steps += std::count(c.stepping.begin(), c.stepping.end(), node) > 0 ? 1 : 0;
      return true;
    };
    ValueSteps by_runs = steps;
    by_runs.output_run = [&](int node, size_t) -> std::optional<ValueSteps::RunStep> {
      if (node == c.per_column) return std::nullopt;
      return [&apply, node](Array& run) { apply(node, run.mutable_data<float>(), run.size(), 0); };
    };
    fast::set_enabled(true);
    parallel_set_threads(1 << 20);
    const std::vector<Array> whole = e.run(feed, {}, nullptr, steps);
    for (int64_t threads : {int64_t{1}, int64_t{4}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      whole_steps = 0;
      const std::vector<Array> rows = e.run(feed, {}, nullptr, by_runs);
      parallel_set_threads(1 << 20);
      EXPECT_EQ(whole_steps, c.per_column < 0 ? 0 : 1) << "threads " << threads;
      ASSERT_EQ(rows.size(), whole.size());
      for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_TRUE(rows[k].equals(whole[k])) << "threads " << threads << ", output " << k;
    }
  }
}

// A node too small to wake the pool for runs on the caller alone, but the step over its
// output after it shares the pool: a Cast, a Relu and an Expand (whose output is far larger
// than its work).
TEST(FastPath, StepAfterANodeOnTheCallerSharesThePool) {
  if (parallel_threads() < 2) GTEST_SKIP() << "one thread";
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.init("shape", Array::from_vector(std::vector<int64_t>{64, 4096}), false);
  b.node("Cast", {"x"}, {"c"}, "", {attr("to", int64_t{1})});
  b.node("Relu", {"c"}, {"r"});
  b.node("Expand", {"r", "shape"}, {"y"});
  b.output("y", kUntyped);
  EvaluatorOptions o;
  o.node_by_node = true;
  const Evaluator e(onnx::ModelProto(b.model), o);
  std::vector<int64_t> threads;  // parallel_threads() in each step, by node
  ValueSteps steps;
  steps.output = [&](int node, size_t, Array& v, bool) {
    threads.resize(std::max(threads.size(), static_cast<size_t>(node) + 1));
    threads[static_cast<size_t>(node)] = parallel_threads();
    v = v.copy();
    return true;
  };
  const Array x = normal_array({1, 4096}, 1);
  const Array y = e.run({{"x", x}}, {}, nullptr, steps)[0];
  ASSERT_EQ(threads.size(), 3u);
  for (size_t node = 0; node < threads.size(); ++node) EXPECT_GT(threads[node], 1) << "node " << node;
  EXPECT_EQ(y.shape(), (Shape{64, 4096}));
}

// A primitive's own argument layouts (which a plan keeps in place of copies) stay valid after
// its primitive descriptor is gone and its handle has moved, describe what it was made for, and
// run it: a 3x3 convolution with a bias against the direct sum.
TEST(FastPath, PrimitiveLayoutsOutliveTheDescriptorAndRunIt) {
  using dnnl::memory;
  using Tag = memory::format_tag;
  const int64_t c = 3, m = 5, h = 6, w = 7;
  const memory::desc src({1, c, h, w}, memory::data_type::f32, Tag::nhwc);
  const memory::desc dst({1, m, h, w}, memory::data_type::f32, Tag::nhwc);
  const memory::desc wts({m, c, 3, 3}, memory::data_type::f32, Tag::oihw);
  const memory::desc bias({m}, memory::data_type::f32, Tag::x);
  std::vector<dnnl::primitive> held;
  const dnnl_memory_desc_t *p_src = nullptr, *p_dst = nullptr, *p_w = nullptr, *p_bias = nullptr, *p_scratch = nullptr;
  size_t scratch_bytes = 0;
  {
    fast::OneThread one;
    const auto pd = dnnl::convolution_forward::primitive_desc(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                        wts, bias, dst, {1, 1}, {0, 0}, {1, 1}, {1, 1}),
        fast::attributes(), fast::engine());
    scratch_bytes = pd.scratchpad_desc().get_size();
    held.emplace_back(pd);
    p_src = &fast::primitive_md(held[0], dnnl_query_src_md);
    p_dst = &fast::primitive_md(held[0], dnnl_query_dst_md);
    p_w = &fast::primitive_md(held[0], dnnl_query_weights_md);
    p_bias = &fast::primitive_md(held[0], dnnl_query_weights_md, 1);
    p_scratch = &fast::primitive_md(held[0], dnnl_query_scratchpad_md);
  }
  for (int i = 0; i < 16; ++i) held.push_back(held[0]);  // the handle moves as the vector grows
  EXPECT_TRUE(dnnl_memory_desc_equal(p_src, &src.data));
  EXPECT_TRUE(dnnl_memory_desc_equal(p_dst, &dst.data));
  EXPECT_TRUE(dnnl_memory_desc_equal(p_w, &wts.data));
  EXPECT_TRUE(dnnl_memory_desc_equal(p_bias, &bias.data));
  EXPECT_EQ(dnnl_memory_desc_get_size(p_scratch), scratch_bytes);

  const std::vector<float> x = normal_array({h * w * c}, 1).to_vector<float>();
  const std::vector<float> k = normal_array({m * c * 9}, 2).to_vector<float>();
  const std::vector<float> b = normal_array({m}, 3).to_vector<float>();
  std::vector<float> y(static_cast<size_t>(h * w * m)), want(y.size());
  for (int64_t oy = 0; oy < h; ++oy)
    for (int64_t ox = 0; ox < w; ++ox)
      for (int64_t o = 0; o < m; ++o) {
        double sum = b[o];
        for (int64_t i = 0; i < c; ++i)
          for (int64_t ky = 0; ky < 3; ++ky)
            for (int64_t kx = 0; kx < 3; ++kx) {
              const int64_t iy = oy + ky - 1, ix = ox + kx - 1;
              if (iy >= 0 && iy < h && ix >= 0 && ix < w)
                sum += static_cast<double>(x[(iy * w + ix) * c + i]) * k[((o * c + i) * 3 + ky) * 3 + kx];
            }
        want[(oy * w + ox) * m + o] = static_cast<float>(sum);
      }
  fast::CallArgs args;
  args.add(DNNL_ARG_SRC, *p_src, x.data()).add(DNNL_ARG_WEIGHTS, *p_w, k.data());
  args.add(DNNL_ARG_BIAS, *p_bias, b.data()).add(DNNL_ARG_DST, *p_dst, y.data());
  fast::execute(held.back(), *p_scratch, args);
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-4) << i;
}

// A convolution split among threads into sub-problems of one shape (slabs of one height, channel
// ranges of one width) needs one primitive, where a shorter last slab or range makes a second
// (MobileNetV3-small's 1x1 layers on 15 threads: 56 rows cut 10 at a time, 28 rows 3 at a time,
// 144 channels 32 at a time): on every core the plan holds one, and the values are those of
// one thread bit for bit and the reference's.
TEST(FastPath, SubProblemsOfOneShapeShareOnePrimitive) {
  fast::set_plain_layout(fast::PlainLayout::never);
  for (const ConvCase& c :
       {ConvCase{"56 rows", {1, 16, 56, 56}, {16, 16, 1, 1}}, ConvCase{"28 rows", {1, 72, 28, 28}, {24, 72, 1, 1}},
        ConvCase{"28 rows, 88 channels", {1, 24, 28, 28}, {88, 24, 1, 1}},
        ConvCase{"144 channels", {1, 48, 14, 14}, {144, 48, 1, 1}}}) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto model = conv_model(c);
    const Feed feed{{"x", normal_array(c.x, 5)}};
    expect_fast_matches(model, feed);
    auto run = [&](int64_t threads, int64_t* made) {
      parallel_set_threads(threads);
      Evaluator e{onnx::ModelProto(model)};
      const int64_t before = fast::primitives_made();
      std::vector<float> y = e.run(feed).at(0).to_vector<float>();
      *made = fast::primitives_made() - before;
      parallel_set_threads(1 << 20);
      return y;
    };
    int64_t made_one = 0, made_all = 0;
    const std::vector<float> one = run(1, &made_one), all = run(1 << 20, &made_all);
    EXPECT_EQ(made_one, 1);
    EXPECT_EQ(made_all, 1);
    ASSERT_EQ(one.size(), all.size());
    EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float)), 0) << "every core against one thread";
  }
  fast::set_plain_layout(fast::PlainLayout::by_shape);
}

// oneDNN makes its memory objects with 64-byte aligned allocations, cut out of larger blocks:
// the pieces the calls leave must not pile up in the small-block lists of the thread's heap,
// which aligned allocations never take from (each worker's heap grew by pages on every model).
TEST(FastPath, CallsLeaveNoSmallPiecesInTheThreadsHeap) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  using dnnl::memory;
  using Tag = memory::format_tag;
  const memory::desc from({2, 5, 3, 7}, memory::data_type::f32, Tag::nchw);
  const memory::desc to({2, 5, 3, 7}, memory::data_type::f32, Tag::nhwc);
  const Array x = normal_array({2, 5, 3, 7}, 4);
  Array y(DType::float32, {2, 3, 7, 5});
  dnnl::primitive reorder;
  memory::desc scratch;
  {
    fast::OneThread one;
    const auto pd = dnnl::reorder::primitive_desc(fast::engine(), from, fast::engine(), to, fast::attributes());
    reorder = dnnl::reorder(pd);
    scratch = pd.scratchpad_desc();
  }
  // On a thread of its own, whose heap holds only what these calls leave.
  size_t left = 0;
  std::thread([&] {
    const size_t before = mallinfo2().fsmblks;
    for (int i = 0; i < 300; ++i)
      fast::execute(reorder, scratch,
                    fast::CallArgs().add(DNNL_ARG_FROM, from, x.raw()).add(DNNL_ARG_TO, to, y.mutable_raw()));
    left = mallinfo2().fsmblks - before;
  }).join();
  EXPECT_EQ(left, 0u) << "bytes in small free blocks";
  const std::vector<float> xs = x.to_vector<float>(), ys = y.to_vector<float>();
  for (size_t n = 0; n < 2; ++n)
    for (size_t c = 0; c < 5; ++c)
      for (size_t p = 0; p < 21; ++p) EXPECT_EQ(ys[(n * 21 + p) * 5 + c], xs[(n * 5 + c) * 21 + p]);
#else
  GTEST_SKIP() << "the check reads glibc's heap statistics";
#endif
}

// A call keeps its arguments in a block of the calling thread between calls: after a call
// whose second argument could not be made (a layout of no format), the next calls on that
// thread read their own buffers, not the failed call's.
TEST(FastPath, CallsAfterAFailedCallReadTheirOwnArguments) {
  using dnnl::memory;
  const memory::desc md({4}, memory::data_type::f32, memory::format_tag::x);
  const memory::desc no_format({4}, memory::data_type::f32, memory::format_tag::any);
  const auto pd = dnnl::reorder::primitive_desc(fast::engine(), md, fast::engine(), md, fast::attributes());
  const dnnl::reorder copy(pd);
  const float stale[4] = {-1, -2, -3, -4};
  float sink[4] = {};
  EXPECT_THROW(fast::execute(copy, pd.scratchpad_desc(),
                             fast::CallArgs().add(DNNL_ARG_FROM, md, stale).add(DNNL_ARG_TO, no_format, sink)),
               dnnl::error);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const float from[4] = {1.0f + round, 2, 3, 4};
    float to[4] = {};
    fast::execute(copy, pd.scratchpad_desc(), fast::CallArgs().add(DNNL_ARG_FROM, md, from).add(DNNL_ARG_TO, md, to));
    EXPECT_EQ(std::vector<float>(to, to + 4), std::vector<float>(from, from + 4));
  }
}

}  // namespace
}  // namespace vexa::test
