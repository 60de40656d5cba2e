// Pooling, normalisations, reductions, Softmax, Resize, element-wise chains, gathers and the
// quantised paths at the edges of every kernel choice and split, each at every thread count:
// the same values bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../common/model_builder.h"
#include "../common/thread_counts.h"

namespace vexa::test {
namespace {

using Attrs = std::vector<onnx::AttributeProto>;

// One step of a case's graph. Steps are tied together by name alone: an input must be "x", a name
// from the case's inits or further fed inputs, or an output of an earlier step, so the steps are
// listed in the order they run. An empty input name leaves out an optional ONNX input, as Resize
// does here with its second.
struct Node {
  std::string op;
  std::vector<std::string> in;
  std::string out;  // its outputs, separated by commas; the first is read on
  Attrs attrs;
};

// Cuts the list at each comma and returns after the piece that has none behind it: "q,s,z" gives
// q, s and z, and "y" gives y alone. Names are not trimmed, so a space after a comma would become
// part of the name, and an empty string gives one empty name, not an empty list.
std::vector<std::string> outputs_of(const std::string& out) {
  std::vector<std::string> names;
  for (size_t at = 0;;) {
    const size_t comma = out.find(',', at);
    // On the last piece comma is npos, and npos - at is still longer than what is left, so substr
    // stops at the end of the string.
    names.push_back(out.substr(at, comma - at));
    if (comma == std::string::npos) return names;
    at = comma + 1;
  }
}

// Cases are written as positional lists, so the order of the fields matters: a case that sets
// after_conv or further inputs has to write {} for the inits it doesn't have.
struct Case {
  std::string name;
  // With after_conv this is the shape the convolution has to produce, not the shape fed. It must
  // then have four dimensions, since the weights are those of a 2-D convolution.
  Shape x;                  // the input "x"
  // Must hold at least one node, because the graph's output is read from the last one.
  std::vector<Node> nodes;  // the last one's output is the graph's
  std::vector<std::pair<std::string, Array>> inits;
  // "x" comes from a 1x1 convolution of an 8-channel image (held channels-last), else from
  // the feed (plain).
  bool after_conv = false;
  // Each is fed as float32 normal values of the given shape; a value that must be exact or of
  // another type belongs in inits.
  std::vector<std::pair<std::string, Shape>> more;  // further fed inputs
};

Array ints_of(const std::vector<int64_t>& v) { return Array::from_vector(v); }

// Builds one model per case and runs it through the thread count comparison. Inputs and inits are
// declared before the nodes that read them, and the optional convolution writes its result under
// the name "x", so a case's nodes read the same whether x is fed or computed.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Many cases share one TEST, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    ModelBuilder b(17);
    session::Feed feed;
    if (c.after_conv) {
      b.input("image", DType::float32);
      // Weights are in ONNX order: output channels, input channels, then a 1x1 window. 0.35 is
      // close to 1/sqrt(8) = 0.354, so a sum over the 8 input channels keeps about the spread of
      // the image.
      b.init("w0", seeded_normal({c.x[1], 8, 1, 1}, 3, 0.35f), false);
      b.node("Conv", {"image", "w0"}, {"x"});
      Shape in = c.x;
      // A 1x1 window with no pads or strides keeps the batch and the plane, so only the channels
      // differ: an x of {2, 64, 15, 15} is made from an image of {2, 8, 15, 15}.
      in[1] = 8;
      feed["image"] = seeded_normal(in, 5);
    } else {
      b.input("x", DType::float32);
      feed["x"] = seeded_normal(c.x, 5);
    }
    // Starts past the seeds used above (3 and 5) and steps on for each input, so two operands of
    // the same shape, such as x and x1 of an Add, don't hold the same values.
    uint32_t seed = 7;
    for (const auto& [name, shape] : c.more) {
      b.input(name, DType::float32);
      feed[name] = seeded_normal(shape, seed++);
    }
    for (const auto& [name, value] : c.inits) b.init(name, value, false);
    for (const Node& n : c.nodes) b.node(n.op, n.in, outputs_of(n.out), "", n.attrs);
    // Only the first output of the last node is compared. The other outputs of a node count only
    // when a later node reads them.
    b.output(outputs_of(c.nodes.back().out)[0], kUntyped);
    expect_same_at_every_thread_count(b.model, feed);
  }
}

// One node of input "x" and output "y".
std::vector<Node> one(const std::string& op, Attrs attrs = {}, std::vector<std::string> more = {}) {
  // x is always the operator's first input, and the further names follow in the operator's own
  // input order.
  std::vector<std::string> in{"x"};
  in.insert(in.end(), more.begin(), more.end());
  return {{op, in, "y", std::move(attrs)}};
}

// Halves an even plane: 80 rows give (80 + 2 - 3) / 2 + 1 = 40, with the division rounded down.
const Attrs k3s2p1 = {attr("kernel_shape", std::vector<int64_t>{3, 3}), attr("strides", std::vector<int64_t>{2, 2}),
                      attr("pads", std::vector<int64_t>{1, 1, 1, 1})};
// Strides are left to the ONNX default of 1, so the plane keeps its size: 56 + 2 - 3 + 1 = 56.
const Attrs k3s1p1 = {attr("kernel_shape", std::vector<int64_t>{3, 3}), attr("pads", std::vector<int64_t>{1, 1, 1, 1})};

TEST(ThreadCounts, Pooling) {
  // Counting the pads changes the divisor at the border only: a corner window covers 4 real values
  // and 5 pads, and is divided by 9 here, by 4 without the attribute.
  Attrs avg_pad = k3s1p1;
  avg_pad.push_back(attr("count_include_pad", int64_t{1}));
  Attrs ceil = {attr("kernel_shape", std::vector<int64_t>{3, 3}), attr("strides", std::vector<int64_t>{2, 2}),
                attr("ceil_mode", int64_t{1})};
  // The 1-D and 3-D inputs are fed directly, as the convolution that gives a channels-last x is
  // 2-D.
  check({
      {"max 3x3 stride 2 channels-last", {1, 64, 80, 80}, one("MaxPool", k3s2p1), {}, true},
      {"max 3x3 stride 2 plain, large", {1, 64, 56, 56}, one("MaxPool", k3s2p1)},
      {"average 3x3 plain, large", {1, 64, 56, 56}, one("AveragePool", k3s1p1)},
      {"average 3x3 plain, small", {1, 8, 20, 20}, one("AveragePool", avg_pad)},
      {"average counting pads plain, large", {1, 48, 64, 64}, one("AveragePool", avg_pad)},
      {"average ceil mode plain, large", {1, 48, 65, 65}, one("AveragePool", ceil)},
      {"average counting pads channels-last", {1, 32, 40, 40}, one("AveragePool", avg_pad), {}, true},
      {"average ceil mode odd", {2, 24, 33, 33}, one("AveragePool", ceil), {}, true},
      {"average 1-D",
       {1, 64, 1000},
       one("AveragePool", {attr("kernel_shape", std::vector<int64_t>{5}), attr("strides", std::vector<int64_t>{2})})},
      {"max 3-D",
       {1, 8, 16, 16, 16},
       one("MaxPool",
           {attr("kernel_shape", std::vector<int64_t>{2, 2, 2}), attr("strides", std::vector<int64_t>{2, 2, 2})})},
      {"lp 2",
       {1, 16, 20, 20},
       one("LpPool", {attr("kernel_shape", std::vector<int64_t>{3, 3}), attr("p", int64_t{2})})},
      {"global average plain, large", {1, 256, 56, 56}, one("GlobalAveragePool")},
      {"global average channels-last", {1, 512, 7, 7}, one("GlobalAveragePool"), {}, true},
      {"global average odd, batch 2", {2, 80, 13, 17}, one("GlobalAveragePool"), {}, true},
      {"global average long plane", {1, 4, 300, 300}, one("GlobalAveragePool")},
      {"global max", {1, 64, 28, 28}, one("GlobalMaxPool"), {}, true},
      {"global lp", {1, 32, 24, 24}, one("GlobalLpPool")},
  });
}

TEST(ThreadCounts, Normalisations) {
  // Both batch norm shapes take their channel count from this, and the four vectors below need one
  // value per channel.
  const int64_t c = 64;
  // The variance is a fixed 0.7 and not seeded like the others: batch norm divides by its square
  // root, and normal values would be negative about half the time.
  const std::vector<std::pair<std::string, Array>> bn = {{"s", seeded_normal({c}, 21)},
                                                         {"b", seeded_normal({c}, 22)},
                                                         {"m", seeded_normal({c}, 23)},
                                                         {"v", Array::from_vector(std::vector<float>(c, 0.7f))}};
  const std::vector<std::pair<std::string, Array>> in32 = {{"s", seeded_normal({32}, 24)},
                                                           {"b", seeded_normal({32}, 25)}};
  const std::vector<std::pair<std::string, Array>> ln384 = {{"s", seeded_normal({384}, 26)},
                                                            {"b", seeded_normal({384}, 27)}};
  // 1001 is 62 * 16 + 9, so a row is no whole number of 4, 8 or 16 wide vectors and ends in a
  // tail.
  const std::vector<std::pair<std::string, Array>> ln1001 = {{"s", seeded_normal({1001}, 28)},
                                                             {"b", seeded_normal({1001}, 29)}};
  // GroupNorm as torch exports it: 8 groups of a 32-channel input through an instance norm.
  const std::vector<Node> group_norm = {
      {"Reshape", {"x", "g_shape"}, "g"}, {"InstanceNormalization", {"g", "ones", "zeros"}, "n"},
      {"Reshape", {"n", "x_shape"}, "r"}, {"Mul", {"r", "gs"}, "ms"},
      {"Add", {"ms", "gb"}, "y"},
  };
  // The -1 gathers all the rest of a group into one row: 32 * 48 * 48 / 8 = 9216 values, four
  // channels of 2304. The instance norm gets ones and zeros so that it only normalises; the real
  // scale and shift are gs and gb, one value per channel, applied once x_shape has restored the
  // layout. x_shape must equal the case's x.
  const std::vector<std::pair<std::string, Array>> gn = {{"g_shape", ints_of({1, 8, -1})},
                                                         {"x_shape", ints_of({1, 32, 48, 48})},
                                                         {"ones", Array::from_vector(std::vector<float>(8, 1.0f))},
                                                         {"zeros", Array::from_vector(std::vector<float>(8, 0.0f))},
                                                         {"gs", seeded_normal({32, 1, 1}, 30)},
                                                         {"gb", seeded_normal({32, 1, 1}, 31)}};
  // Layer norm scales cover the normalised axes: 384 values for axis -1 of {1, 197, 384}, but a
  // whole {384, 384} for axis 1 of {2, 384, 384}, which makes two rows of 147456 values each.
  check({
      {"batch norm plain", {1, c, 56, 56}, one("BatchNormalization", {}, {"s", "b", "m", "v"}), bn},
      {"batch norm channels-last", {2, c, 15, 15}, one("BatchNormalization", {}, {"s", "b", "m", "v"}), bn, true},
      {"instance norm plain", {1, 32, 64, 64}, one("InstanceNormalization", {}, {"s", "b"}), in32},
      {"instance norm channels-last", {2, 32, 17, 19}, one("InstanceNormalization", {}, {"s", "b"}), in32, true},
      {"instance norm long planes", {1, 32, 100, 100}, one("InstanceNormalization", {}, {"s", "b"}), in32, true},
      {"group norm", {1, 32, 48, 48}, group_norm, gn},
      {"layer norm 197x384", {1, 197, 384}, one("LayerNormalization", {attr("axis", int64_t{-1})}, {"s", "b"}), ln384},
      {"layer norm odd rows", {3, 7, 1001}, one("LayerNormalization", {attr("axis", int64_t{-1})}, {"s", "b"}), ln1001},
      {"layer norm few long rows",
       {2, 384, 384},
       one("LayerNormalization", {attr("axis", int64_t{1})}, {"s2"}),
       {{"s2", seeded_normal({384, 384}, 32)}}},
      {"lp norm", {1, 64, 30, 30}, one("LpNormalization", {attr("axis", int64_t{1})})},
      {"lrn", {1, 64, 28, 28}, one("LRN", {attr("size", int64_t{5})})},
      {"mean variance", {1, 32, 30, 30}, one("MeanVarianceNormalization")},
  });
}

// Float addition depends on its order, so a sum split by the number of threads could differ in its
// last bits. That is why sums over long rows, whole inputs and first or middle axes each have a
// case.
TEST(ThreadCounts, SoftmaxAndReductions) {
  // For the reductions that take their axes as an attribute. ReduceSum takes them as an int64
  // input instead, which is why its cases carry an "ax" init; with neither, a reduction runs over
  // every axis.
  const auto axes = [](std::vector<int64_t> a) { return Attrs{attr("axes", a)}; };
  // 100003 is 6250 * 16 + 3, so such a row doesn't divide evenly into vectors or into an even
  // number of shares.
  check({
      {"softmax 12x197x197", {1, 12, 197, 197}, one("Softmax", {attr("axis", int64_t{-1})})},
      {"softmax odd rows", {3, 7, 1001}, one("Softmax", {attr("axis", int64_t{-1})})},
      {"softmax one long row", {1, 100003}, one("Softmax", {attr("axis", int64_t{-1})})},
      {"softmax over channels", {1, 21, 64, 64}, one("Softmax", {attr("axis", int64_t{1})})},
      {"softmax of a channels-last input", {1, 32, 24, 24}, one("Softmax", {attr("axis", int64_t{1})}), {}, true},
      {"log softmax", {16, 5000}, one("LogSoftmax", {attr("axis", int64_t{-1})})},
      {"mean over the plane", {1, 256, 56, 56}, one("ReduceMean", axes({2, 3}))},
      {"mean over the plane, channels-last", {2, 96, 28, 28}, one("ReduceMean", axes({2, 3})), {}, true},
      {"sum of long rows", {1, 4, 100003}, one("ReduceSum", {}, {"ax"}), {{"ax", ints_of({-1})}}},
      {"sum of everything", {1, 64, 112, 112}, one("ReduceSum", {attr("keepdims", int64_t{0})})},
      {"sum over the first axis", {1000, 300}, one("ReduceSum", {}, {"ax"}), {{"ax", ints_of({0})}}},
      {"max of everything", {3, 500, 701}, one("ReduceMax")},
      {"l2 over channels", {1, 256, 28, 28}, one("ReduceL2", axes({1}))},
      {"sum of squares over the middle", {8, 3000, 7}, one("ReduceSumSquare", axes({1}))},
      {"log-sum-exp", {64, 1000}, one("ReduceLogSumExp", axes({-1}))},
      {"cumulative sum", {4, 100000}, one("CumSum", {}, {"ax"}), {{"ax", ints_of({1})}}},
      {"argmax over channels", {1, 100, 64, 64}, one("ArgMax", {attr("axis", int64_t{1})})},
  });
}

TEST(ThreadCounts, ElementwiseChains) {
  // x is read twice, by the Sigmoid and by the Mul, so it has to stay intact until the last step
  // has used it.
  const std::vector<Node> silu = {{"Sigmoid", {"x"}, "s"}, {"Mul", {"x", "s"}, "y"}};
  // x1 must be supplied by the case as a further input; its shape decides whether the Add is
  // between equals or a broadcast.
  const std::vector<Node> add_relu = {{"Add", {"x", "x1"}, "s"}, {"Relu", {"s"}, "y"}};
  // Gelu as torch exports it.
  const std::vector<Node> gelu = {{"Div", {"x", "sqrt2"}, "d"},
                                  {"Erf", {"d"}, "e"},
                                  {"Add", {"e", "one"}, "a"},
                                  {"Mul", {"x", "a"}, "m"},
                                  {"Mul", {"m", "half"}, "y"}};
  // The chain computes x * (1 + erf(x / sqrt(2))) * 0.5, and these names are the ones its nodes
  // read.
  const std::vector<std::pair<std::string, Array>> gelu_c = {
      {"sqrt2", Array::from_vector(std::vector<float>{1.4142135f})},
      {"one", Array::from_vector(std::vector<float>{1.0f})},
      {"half", Array::from_vector(std::vector<float>{0.5f})}};
  const std::vector<Node> scale_shift = {{"Mul", {"x", "k"}, "m"}, {"Add", {"m", "c"}, "a"}, {"Tanh", {"a"}, "y"}};
  // Broadcasting lines shapes up from the right, so {48, 1, 1} gives one value per channel of {1,
  // 48, 41, 43}. A plain {48} would be set against the last axis, 43, and not fit.
  const std::vector<std::pair<std::string, Array>> per_channel = {{"k", seeded_normal({48, 1, 1}, 40)},
                                                                  {"c", seeded_normal({48, 1, 1}, 41)}};
  // Some inputs are kept inside an operator's domain: Log gets x * x, Pow gets Abs of x because a
  // negative base to the power 0.75 is NaN, and the divisor is a constant 1.7, never near zero.
  // The bounds of Clip are reshaped to {} because ONNX wants scalars there.
  check({
      {"silu with tails", {1, 3, 401, 397}, silu},
      {"silu channels-last", {1, 48, 57, 57}, silu, {}, true},
      {"add relu", {1, 64, 56, 56}, add_relu, {}, false, {{"x1", {1, 64, 56, 56}}}},
      {"add of one long broadcast row", {1, 1, 1, 100003}, add_relu, {}, false, {{"x1", {1}}}},
      {"gelu", {1, 197, 1536}, gelu, gelu_c},
      {"per-channel scale, shift, tanh", {1, 48, 41, 43}, scale_shift, per_channel},
      {"per-channel scale channels-last", {1, 48, 41, 43}, scale_shift, per_channel, true},
      {"hard swish", {1, 96, 57, 57}, one("HardSwish"), {}, true},
      {"exp", {5, 100003}, one("Exp")},
      {"log of squares", {1, 3, 401, 397}, {{"Mul", {"x", "x"}, "q"}, {"Log", {"q"}, "y"}}},
      {"softplus", {1, 200003}, one("Softplus")},
      {"mish", {1, 64, 56, 56}, one("Mish")},
      {"elu", {1, 64, 56, 56}, one("Elu"), {}, true},
      {"prelu per channel", {1, 48, 56, 56}, one("PRelu", {}, {"sl"}), {{"sl", seeded_normal({48, 1, 1}, 42)}}, true},
      {"divide by a channel vector",
       {1, 48, 56, 56},
       one("Div", {}, {"dv"}),
       {{"dv", Array::from_vector(std::vector<float>(48, 1.7f)).reshape({48, 1, 1})}}},
      {"pow",
       {1, 48, 56, 56},
       {{"Abs", {"x"}, "a"}, {"Pow", {"a", "p"}, "y"}},
       {{"p", Array::from_vector(std::vector<float>{0.75f})}}},
      {"clip",
       {2, 100003},
       one("Clip", {}, {"lo", "hi"}),
       {{"lo", Array::from_vector(std::vector<float>{-0.5f}).reshape({})},
        {"hi", Array::from_vector(std::vector<float>{0.5f}).reshape({})}}},
  });
}

TEST(ThreadCounts, ResizeAndLayouts) {
  // The empty name skips the roi input, so that "sc" lands in the third place, the scales.
  const auto resize = [](const std::string& mode, const std::string& coords) {
    Attrs a = {attr("mode", mode), attr("coordinate_transformation_mode", coords)};
    return one("Resize", a, {"", "sc"});
  };
  // One factor per axis, batch and channels first, so x must have four dimensions: {1, 16, 33, 47}
  // becomes {1, 16, 66, 94}.
  const std::vector<std::pair<std::string, Array>> x2 = {{"sc", Array::from_vector(std::vector<float>{1, 1, 2, 2})}};
  const std::vector<std::pair<std::string, Array>> half = {
      {"sc", Array::from_vector(std::vector<float>{1, 1, 0.5f, 0.5f})}};
  // The gathered rows are out of order, repeat row 3 and include the last row, 999. The Concat
  // joins a channels-last x of 24 channels to a plain x1 of 40, so its two inputs reach it in
  // different layouts.
  check({
      {"nearest x2", {1, 64, 28, 28}, resize("nearest", "asymmetric"), x2},
      {"linear half-pixel x2", {1, 16, 33, 47}, resize("linear", "half_pixel"), x2},
      {"linear x2 channels-last", {1, 32, 40, 40}, resize("linear", "half_pixel"), x2, true},
      {"linear align corners x2", {2, 8, 31, 29}, resize("linear", "align_corners"), x2},
      {"cubic x2", {1, 8, 40, 40}, resize("cubic", "half_pixel"), x2},
      {"linear down by half", {1, 16, 96, 96}, resize("linear", "half_pixel"), half},
      {"gather rows", {1000, 64}, one("Gather", {}, {"idx"}), {{"idx", ints_of({3, 999, 0, 500, 7, 3, 12, 640})}}},
      {"transpose", {1, 64, 56, 56}, one("Transpose", {attr("perm", std::vector<int64_t>{0, 2, 3, 1})})},
      {"depth to space channels-last", {1, 64, 30, 30}, one("DepthToSpace", {attr("blocksize", int64_t{2})}), {}, true},
      {"concat with a channels-last input",
       {1, 24, 28, 28},
       {{"Concat", {"x", "x1"}, "y", {attr("axis", int64_t{1})}}},
       {},
       true,
       {{"x1", {1, 40, 28, 28}}}},
  });
}

TEST(ThreadCounts, SamplingAndSelection) {
  // Corners as x1, y1, x2, y2, each box 9 wide and 13 high and moved along with i: box 10 is {10,
  // 5, 19, 18}. The last, {39, 19.5, 48, 32.5}, is still inside the 56x56 plane after the 0.5
  // scale.
  std::vector<float> boxes;
  for (int i = 0; i < 40; ++i) {
    const auto f = static_cast<float>(i);
    boxes.insert(boxes.end(), {f, 0.5f * f, f + 9.0f, 0.5f * f + 13.0f});
  }
  const Array rois = Array::from_vector(boxes, {40, 4});
  // RoiAlign takes an image index for each box; the batch holds one image, so all are 0.
  const Array batch = Array::from_vector(std::vector<int64_t>(40, 0));
  // A 9x13 box becomes 4.5x6.5 on the input after the 0.5 scale and is cut into 7x7 cells, each
  // averaged from 2x2 samples that fall between pixels.
  const Attrs roi = {attr("output_height", int64_t{7}), attr("output_width", int64_t{7}),
                     attr("sampling_ratio", int64_t{2}), attr("spatial_scale", 0.5f)};
  // Grid coordinates run from -1 to 1 across the image. With a spread of 0.6 some points land
  // outside, so the padding is reached too: zeros by default in the first case, the border in the
  // second.
  check({
      {"grid sample bilinear",
       {2, 16, 40, 40},
       one("GridSample", {}, {"grid"}),
       {{"grid", seeded_normal({2, 30, 50, 2}, 50, 0.6f)}}},
      {"grid sample bicubic, border",
       {1, 16, 40, 40},
       one("GridSample", {attr("mode", "bicubic"), attr("padding_mode", "border")}, {"grid"}),
       {{"grid", seeded_normal({1, 30, 50, 2}, 51, 0.6f)}}},
      {"roi align", {1, 64, 56, 56}, one("RoiAlign", roi, {"rois", "bi"}), {{"rois", rois}, {"bi", batch}}},
      {"top 5 over channels", {1, 100, 32, 32}, one("TopK", {attr("axis", int64_t{1})}, {"k"}), {{"k", ints_of({5})}}},
      {"hardmax", {64, 1000}, one("Hardmax", {attr("axis", int64_t{-1})})},
  });
}

TEST(ThreadCounts, QuantisedPaths) {
  // Reshaped to {} to make a scalar, which is one scale or zero point for the whole tensor.
  const auto u8 = [](uint8_t v) { return Array::from_vector(std::vector<uint8_t>{v}).reshape({}); };
  const auto f = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  // Both nodes share scale and zero point, so d is x rounded to a step: with 0.0173 and 128, 1.0
  // becomes 58 + 128 = 186 and comes back as 1.0034. Values beyond about -2.21 and 2.20 saturate
  // at 0 and 255.
  const std::vector<Node> qdq = {
      {"QuantizeLinear", {"x", "qs", "qz"}, "q"}, {"DequantizeLinear", {"q", "qs", "qz"}, "d"}, {"Relu", {"d"}, "y"}};
  // Axis 1 matches scales to channels, so cs and cz need as many values as x has channels, 48
  // here.
  const std::vector<Node> per_channel = {{"QuantizeLinear", {"x", "cs", "cz"}, "q", {attr("axis", int64_t{1})}},
                                         {"DequantizeLinear", {"q", "cs", "cz"}, "y", {attr("axis", int64_t{1})}}};
  std::vector<float> scales(48);
  // Steps run from 0.01 for channel 0 to 0.057 for channel 47, so using a neighbour's scale would
  // change the values.
  for (size_t i = 0; i < scales.size(); ++i) scales[i] = 0.01f + 0.001f * static_cast<float>(i);
  // The dynamic case derives its scale and zero point from the minimum and maximum of the whole
  // input, so one differing extreme would shift every value of y. The DequantizeLinear reads all
  // three outputs, which brings each of them into the comparison.
  check({
      {"quantise and back", {1, 64, 56, 56}, qdq, {{"qs", f(0.0173f)}, {"qz", u8(128)}}},
      {"quantise and back channels-last", {1, 48, 57, 57}, qdq, {{"qs", f(0.0173f)}, {"qz", u8(128)}}, true},
      {"per channel",
       {1, 48, 56, 56},
       per_channel,
       {{"cs", Array::from_vector(scales)}, {"cz", Array::from_vector(std::vector<uint8_t>(48, 120))}}},
      {"dynamic quantise",
       {1, 64, 96, 96},
       {{"DynamicQuantizeLinear", {"x"}, "q,s,z"}, {"DequantizeLinear", {"q", "s", "z"}, "y"}}},
  });
}

}  // namespace
}  // namespace vexa::test
