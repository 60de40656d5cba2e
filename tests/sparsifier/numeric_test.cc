// Sparsified graphs compute what the originals computed: each graph runs through the
// evaluator on pixel inputs (0 .. 255, normalised) before and after the sparsifier, and the
// weights that must go are zero.
#include <functional>

#include <gtest/gtest.h>

#include "sparse_fixture.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// What one weight must look like after the run. The list is exact: a slice zeroed beyond it fails
// as much as one missed, and an empty list means that no slice may be all zero.
struct Zero {
  std::string constant;
  int64_t axis;
  Ints slices;  // exactly the slices along `axis` that are all zero afterwards
};
// One graph with its normalisation and the expected outcome. The model is a function so that the
// graph is built when its case runs. The last three fields have defaults, and a row names them
// only where it needs them.
struct Case {
  std::string name;
  std::function<onnx::ModelProto()> model;
  // Per-channel normalisation, used both for the pixels fed and for the metadata the sparsifier
  // gets.
  Floats mean, std;
  // The expected `ret` of the sparsifier: whether it reports a change.
  bool fired;
  std::vector<Zero> zero;
  Names biases = {};                                          // created bias constants, each read by a node
  std::vector<std::pair<std::string, std::string>> ops = {};  // node -> op type afterwards
  // The expected `fold_const` of the result; set in the one case where a graph output becomes
  // constant.
  bool fold_const = false;
};

// Weights in [lo, hi) with rows `rows` set to `v`.
Array w_rows(Shape shape, uint32_t seed, const Ints& rows, float v, float lo = -1, float hi = 1) {
  // A row is a slice along axis 0, which for a convolution weight holds all that makes one output
  // channel. With v = 0 the channel is constant and equals its bias.
  return with_slices(seeded(std::move(shape), seed, lo, hi), rows, v);
}
// Row `row` of `a` replaced by values in [lo, hi).
Array row_in(Array a, int64_t row, float lo, float hi, uint32_t seed) {
  // Values per row. The data is row-major, so row `row` starts at row * n; for shape [8, 3, 3, 3]
  // n is 27 and row 5 starts at 135. The element type must be float32.
  const int64_t n = a.size() / a.dim(0);
  const Array r = seeded({n}, seed, lo, hi);
  std::copy(r.data<float>(), r.data<float>() + n, a.mutable_data<float>() + row * n);
  return a;
}

const Floats k01 = {0, 0, 0}, s01 = {255, 255, 255};  // pixels to [0, 1]

// The table. Most graphs have a first layer with chosen rows, an activation and a reader `y`. A
// channel is made constant by zero weights, or pinned by weights and bias of one sign that push it
// past a limit of the activation. The reader's slice for such a channel can go to zero once its
// contribution has moved into the reader's bias.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"conv with a constant and a dead channel",
                 [] {
                   SNet n;
                   // Row 2 is all zero, so channel 2 is its bias, 0.7, padding or not. Row 5 is
                   // negative, and with pixels in [0, 1] and bias -0.2 channel 5 never rises above
                   // -0.2, so the Relu gives 0.
                   Array w1 = row_in(w_rows({8, 3, 3, 3}, 1, {2}, 0), 5, -1, -0.1f, 2);
                   Array b1 = with_value(with_value(seeded({8}, 3, 0.1f, 1), 2, 0.7f), 5, -0.2f);
                   n.node("Relu", {n.conv("c1", "x", w1, b1, 1)}, "r");
                   // Reads 0.7 from channel 2, so 0.7 times column 2 must end up in y's bias.
                   // Channel 5 adds nothing, and its column can simply go.
                   n.conv("y", "r", seeded({4, 8, 1, 1}, 4), seeded({4}, 5));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {2, 5}}, {"y_w", 1, {2, 5}}}});
  // Channel 1 of c1 lies at or below 0, so the clip gives 1 there.
  out.push_back({"conv without biases gets them",
                 [] {
                   SNet n;
                   n.init("one", Array::scalar(1.0f));
                   n.init("six", Array::scalar(6.0f));
                   // Row 1 gives 3 * -0.5 = -1.5 at the lowest and 0 at the highest. The other
                   // rows are positive and reach up to 3, so they still vary above the clip's 1.
                   Array w1 = with_slices(seeded({4, 3, 1, 1}, 6, 0.5f, 1), {1}, -0.5f);
                   n.node("Clip", {n.conv("c1", "x", w1, std::nullopt), "one", "six"}, "cl");
                   // Column 1 meets a constant 1, so its weights have to be carried over as a
                   // bias, which this node does not have yet.
                   n.conv("c2", "cl", seeded({2, 4, 1, 1}, 8), std::nullopt);
                   return n.model({"c2"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {1}}, {"c2_w", 1, {1}}},
                 {"c1_bias", "c2_bias"}});
  // A 3x3 box of ones over a constant -5 with zero padding: -45 inside, -30 at the edges.
  out.push_back({"padded conv over a constant input",
                 [] {
                   SNet n;
                   // Zero weights with bias -5 make the whole output -5, whatever the pixels.
                   const std::string c0 = n.conv("c0", "x", Array(DType::float32, {1, 3, 1, 1}), floats({-5}));
                   Array ones = with_slices(Array(DType::float32, {1, 1, 3, 3}), {0}, 1.0f);
                   // The corners see four real values and give -20. No single bias can stand for
                   // -45, -30 and -20, so p_w must stay.
                   n.conv("p", c0, ones, std::nullopt, 1);
                   // Without padding every position sums nine times -5, so -45 fits in a new bias
                   // and the weight can be zeroed. The output then depends on no input, hence
                   // fold_const.
                   n.conv("v", c0, ones, std::nullopt);
                   return n.model({"p", "v"});
                 },
                 k01,
                 s01,
                 true,
                 {{"p_w", 0, {}}, {"v_w", 0, {0}}},
                 {"v_bias"},
                 {},
                 true});
  out.push_back({"same-padded conv over a constant input",
                 [] {
                   SNet n;
                   const std::string c0 = n.conv("c0", "x", Array(DType::float32, {1, 3, 1, 1}), floats({-5}));
                   Array ones = with_slices(Array(DType::float32, {1, 1, 3, 3}), {0}, 1.0f);
                   n.init("p_w", ones);
                   // The padding comes from auto_pad, with no pads attribute on the node. Taking
                   // the absent attribute for no padding would zero the weight and turn the border
                   // values, -20 at a corner, into -45.
                   n.b.node("Conv", {c0, "p_w"}, {"p"}, "p", {attr("auto_pad", "SAME_UPPER")});
                   return n.model({"p"});
                 },
                 k01,
                 s01,
                 false,
                 {{"p_w", 0, {}}}});
  // Channel 1 is a constant 0.6 and channel 4 is dead, 0 after the Relu. Padding zeros differ from
  // 0.6, so with pad 1 the border sums of channel 1 vary and row 1 must stay. For channel 4 the
  // padding equals the value, so row 4 goes either way.
  for (const int64_t pad : {0, 1})
    out.push_back({pad ? "padded depthwise conv" : "depthwise conv",
                   [pad] {
                     SNet n;
                     Array w1 = row_in(w_rows({8, 3, 1, 1}, 10, {1}, 0), 4, -1, -0.1f, 11);
                     Array b1 = with_value(with_value(seeded({8}, 12, 0.1f, 1), 1, 0.6f), 4, -0.3f);
                     n.node("Relu", {n.conv("c1", "x", w1, b1)}, "r");
                     // With 8 groups each weight row reads the one channel of the same index, so
                     // the slices are checked along axis 0 and not 1.
                     n.conv("dw", "r", seeded({8, 1, 3, 3}, 13), seeded({8}, 14), pad, 8);
                     return n.model({"dw"});
                   },
                   k01,
                   s01,
                   true,
                   {{"c1_w", 0, {1, 4}}, {"dw_w", 0, pad ? Ints{4} : Ints{1, 4}}}});
  // Two groups split the 8 channels into 0 .. 3 and 4 .. 7, so column 2 of the weight meets
  // channel 2 in the first half of the rows and channel 6 in the second. The column is all zero
  // only if both are handled: channel 2 is a constant 0.4, channel 6 is dead. The two sizes give 4
  // and 8 rows per group.
  for (const int64_t cout : {8, 16})
    out.push_back({"grouped conv to " + std::to_string(cout),
                   [cout] {
                     SNet n;
                     Array w1 = row_in(w_rows({8, 3, 1, 1}, 15, {2}, 0), 6, -1, -0.1f, 16);
                     Array b1 = with_value(with_value(seeded({8}, 17, 0.1f, 1), 2, 0.4f), 6, -0.3f);
                     n.node("Relu", {n.conv("c1", "x", w1, b1)}, "r");
                     n.conv("g", "r", seeded({cout, 4, 1, 1}, 18), seeded({cout}, 19), 0, 2);
                     return n.model({"g"});
                   },
                   k01,
                   s01,
                   true,
                   {{"c1_w", 0, {2, 6}}, {"g_w", 1, {2}}}});
  // Row 3 is at least its bias 7, beyond the clip's 6; row 5 stays below 0.
  out.push_back({"gemm with transB",
                 [] {
                   SNet n({1, 16});
                   // With transB a row of the [8, 16] weight makes one output. Pixels in [0, 1]
                   // and positive weights keep output 3 at 7 or more, so the clip gives 6; output
                   // 5 is at most -0.5 and gives 0.
                   Array w = row_in(row_in(seeded({8, 16}, 20), 3, 0.1f, 1, 21), 5, -1, -0.1f, 22);
                   Array bias = with_value(with_value(seeded({8}, 23, 0.1f, 1), 3, 7.0f), 5, -0.5f);
                   n.init("g_w", w);
                   n.init("g_b", bias.reshape({1, 8}));
                   // The same values under a second name, so that g_w and h_w have one reader each
                   // and differ in nothing but the shape of their bias.
                   n.init("h_w", w);
                   n.init("h_b", bias);
                   n.init("zero", Array::scalar(0.0f));
                   n.init("six", Array::scalar(6.0f));
                   n.b.node("Gemm", {"x", "g_w", "g_b"}, {"g"}, "g", {attr("transB", 1)});
                   n.node("Clip", {"g", "zero", "six"}, "cl");
                   n.init("y_w", seeded({8, 4}, 24));
                   n.init("y_b", seeded({1, 4}, 25));
                   n.b.node("Gemm", {"cl", "y_w", "y_b"}, {"y"}, "y");
                   // A bias of one value per channel, [N], leaves the node as it is.
                   n.b.node("Gemm", {"x", "h_w", "h_b"}, {"h"}, "h", {attr("transB", 1)});
                   n.node("Clip", {"h", "zero", "six"}, "hc");
                   return n.model({"y", "hc"});
                 },
                 {0},
                 {255},
                 true,
                 {{"g_w", 0, {3, 5}}, {"h_w", 0, {}}}});
  // Inputs in [-2, -1]: column 3 gives at most -8, which the clip takes to -1.
  out.push_back({"matmul gains a bias",
                 [] {
                   SNet n({2, 16});
                   // Column 3 of the [16, 8] weight sums to at least 8.
                   const Array t = row_in(seeded({8, 16}, 26), 3, 0.5f, 1, 27);
                   Array w(DType::float32, {16, 8});
                   for (int64_t i = 0; i < 8; ++i)
                     for (int64_t k = 0; k < 16; ++k) w.mutable_data<float>()[k * 8 + i] = t.data<float>()[i * 16 + k];
                   n.init("mm_w", w);
                   n.init("lo", Array::scalar(-1.0f));
                   n.init("hi", Array::scalar(1.0f));
                   // A MatMul has no input for a bias, so the node has to become a Gemm to hold
                   // one. The bias is needed: with column 3 at zero and nothing added, the clip
                   // would give 0 instead of -1.
                   n.b.node("MatMul", {"x", "mm_w"}, {"mm"}, "mm");
                   n.node("Clip", {"mm", "lo", "hi"}, "cl");
                   return n.model({"cl"});
                 },
                 {510},
                 {255},
                 true,
                 {{"mm_w", 1, {3}}},
                 {"mm_bias"},
                 {{"mm", "Gemm"}}});
  // With alpha -1 the product turns over: what looks dead is not.
  out.push_back({"scaled gemm stays",
                 [] {
                   SNet n({1, 16});
                   n.init("g_w", row_in(seeded({8, 16}, 28), 5, -1, -0.1f, 29));
                   n.init("g_b", with_value(seeded({1, 8}, 30), 5, -0.5f));
                   // A Gemm adds its bias to alpha times the product. With all inputs at 1, row 5
                   // sums to -1.6 or less, which alpha turns into at least 1.6; less 0.5 that
                   // leaves 1.1, which passes the Relu.
                   n.b.node("Gemm", {"x", "g_w", "g_b"}, {"g"}, "g", {attr("transB", 1), attr("alpha", -1.0f)});
                   n.node("Relu", {"g"}, "r");
                   return n.model({"r"});
                 },
                 {0},
                 {255},
                 false,
                 {{"g_w", 0, {}}}});
  // Channel 1 lies in [5, 10] and the normalisation takes it below zero: setting it to 0
  // would make the normalisation give 3. Channel 2 spans 0 and dies; channel 3 is constant.
  out.push_back({"batch normalization",
                 [] {
                   SNet n;
                   Array w1 = seeded({4, 3, 1, 1}, 31);
                   // The kernel is 1x1 over 3 inputs, so a row is 3 values and rows 1, 2 and 3
                   // start at 3, 6 and 9. Row 1 becomes 1, 2, 2 and, with bias 5, spans 5 .. 10;
                   // row 2 is all ones and, with bias -1, spans -1 .. 2; row 3 is zero and leaves
                   // its bias 2.
                   for (int k = 0; k < 3; ++k) {
                     w1.mutable_data<float>()[3 + k] = k ? 2.0f : 1.0f;
                     w1.mutable_data<float>()[6 + k] = 1.0f;
                     w1.mutable_data<float>()[9 + k] = 0.0f;
                   }
                   const std::string c1 = n.conv("c1", "x", w1, floats({0.1f, 5, -1, 2}));
                   n.init("s", floats({0.5f, -1, -1, 1.5f}));
                   n.init("bb", floats({0.2f, 3, -3, 0.5f}));
                   n.init("m", floats({0, 0, 0, 0}));
                   n.init("v", floats({1, 1, 1, 1}));
                   // Mean 0, variance 1 and epsilon 0 reduce the node to s * x + bb. Channel 1
                   // becomes -7 .. -2 and channel 2 becomes -5 .. -2, both 0 after the Relu, while
                   // channel 3 is 1.5 * 2 + 0.5 = 3.5. All three columns of y_w can go, yet row 1
                   // of c1_w must stay.
                   n.node("BatchNormalization", {c1, "s", "bb", "m", "v"}, "bn", {attr("epsilon", 0.0f)});
                   n.conv("y", n.node("Relu", {"bn"}, "r"), seeded({2, 4, 1, 1}, 32), seeded({2}, 33));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {2, 3}}, {"y_w", 1, {1, 2, 3}}}});
  out.push_back({"max pool",
                 [] {
                   SNet n;
                   Array w1 = row_in(seeded({4, 3, 3, 3}, 34), 1, -1, -0.1f, 35);
                   const std::string c1 = n.conv("c1", "x", w1, with_value(seeded({4}, 36, 0.1f, 1), 1, -0.2f), 1);
                   // The maximum of values at or below -0.2 is again at or below -0.2. What the
                   // Relu ignores can therefore be traced back through the pool to row 1 of c1_w.
                   n.node("MaxPool", {c1}, "mp", {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})});
                   n.conv("y", n.node("Relu", {"mp"}, "r"), seeded({2, 4, 1, 1}, 37), seeded({2}, 38));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {1}}, {"y_w", 1, {1}}}});
  // The pool's input is read elsewhere: what the Relu lets through says nothing of it there.
  out.push_back({"max pool of a tensor read twice",
                 [] {
                   SNet n;
                   // Weights and seeds repeat the case before, so the extra reader z is the one
                   // difference.
                   Array w1 = row_in(seeded({4, 3, 3, 3}, 34), 1, -1, -0.1f, 35);
                   const std::string c1 = n.conv("c1", "x", w1, with_value(seeded({4}, 36, 0.1f, 1), 1, -0.2f), 1);
                   n.node("MaxPool", {c1}, "mp", {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})});
                   n.conv("y", n.node("Relu", {"mp"}, "r"), seeded({2, 4, 1, 1}, 37), seeded({2}, 38));
                   // z sees the negative values of channel 1 directly, so row 1 of c1_w must stay.
                   // Column 1 of y_w still goes, since y reads channel 1 after the Relu.
                   n.conv("z", c1, seeded({2, 4, 1, 1}, 39), seeded({2}, 40));
                   return n.model({"y", "z"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {}}, {"y_w", 1, {1}}}});
  // Counted padding zeros pull the border means of a constant 2 below 2.
  out.push_back(
      {"average pool counting its padding",
       [] {
         SNet n;
         const std::string c0 = n.conv("c0", "x", Array(DType::float32, {1, 3, 1, 1}), floats({2}));
         // A corner window holds four 2s and five zeros, giving 8 / 9, and an edge window gives 12
         // / 9; inside it is 2. The output is not constant, so y_w keeps its column. Without
         // count_include_pad the zeros would not count and every mean would be 2.
         n.node("AveragePool", {c0}, "ap",
                {attr("kernel_shape", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1}), attr("count_include_pad", 1)});
         n.conv("y", "ap", seeded({2, 1, 1, 1}, 41), seeded({2}, 42));
         return n.model({"y"});
       },
       k01,
       s01,
       false,
       {{"y_w", 1, {}}}});
  out.push_back({"add of a per-channel constant",
                 [] {
                   SNet n;
                   const std::string c1 = n.conv("c1", "x", w_rows({8, 3, 1, 1}, 43, {2}, 0),
                                                 with_value(seeded({8}, 44, 0.1f, 1), 2, 0.5f));
                   // Channel 2 is 0.5 + 0.25 = 0.75 everywhere. Channel 5 of c1 stays below 3 + 1
                   // = 4, so adding -10 leaves it under -6 and the Relu gives 0. Row 5 of c1_w is
                   // expected to stay, while both columns of y_w go.
                   n.init("k", with_value(with_value(seeded({1, 8, 1, 1}, 45), 5, -10), 2, 0.25f));
                   n.node("Relu", {n.node("Add", {c1, "k"}, "a")}, "r");
                   n.conv("y", "r", seeded({4, 8, 1, 1}, 46), seeded({4}, 47));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {2}}, {"y_w", 1, {2, 5}}}});
  // A 1-D constant lies on the last axis: each channel meets all eight of its values.
  out.push_back({"add of a constant along the width",
                 [] {
                   SNet n;
                   // Channel 2 is a constant 0.5 before the Add, but becomes 0.5 + k[w], a
                   // different value per column of the image, which one bias cannot replace. Row 2
                   // of c1_w is zero from the start, and that alone must not count as a change.
                   const std::string c1 =
                       n.conv("c1", "x", w_rows({8, 3, 1, 1}, 48, {2}, 0), with_value(seeded({8}, 49), 2, 0.5f));
                   n.init("k", seeded({8}, 50));
                   n.conv("y", n.node("Add", {c1, "k"}, "a"), seeded({4, 8, 1, 1}, 51), seeded({4}, 52));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 false,
                 {{"y_w", 1, {}}}});
  out.push_back({"concat with a constant",
                 [] {
                   SNet n;
                   const std::string c1 = n.conv("c1", "x", seeded({4, 3, 1, 1}, 53), seeded({4}, 54));
                   // The first channel of k is 3 at every position and lands at index 4, after the
                   // four channels of c1. The second is constant as well but differs from pixel to
                   // pixel, so column 5 stays.
                   n.init("k", with_slices(seeded({1, 2, 8, 8}, 55), {0}, 3.0f, 1));
                   n.node("Concat", {c1, "k"}, "cat", {attr("axis", 1)});
                   n.conv("y", "cat", seeded({2, 6, 1, 1}, 56), seeded({2}, 57));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"y_w", 1, {4}}}});
  out.push_back({"clip to 0 .. 6",
                 [] {
                   SNet n;
                   // Row 1 with bias 7 never falls below 7 and is clipped to 6; row 3 with bias
                   // -0.5 never rises above -0.5 and is clipped to 0.
                   Array w1 = row_in(row_in(seeded({4, 3, 1, 1}, 58), 1, 0, 1, 59), 3, -1, -0.1f, 60);
                   Array b1 = with_value(with_value(seeded({4}, 61, 0.1f, 1), 1, 7.0f), 3, -0.5f);
                   n.init("zero", Array::scalar(0.0f));
                   n.init("six", Array::scalar(6.0f));
                   n.node("Clip", {n.conv("c1", "x", w1, b1), "zero", "six"}, "cl");
                   // Channel 1 arrives as 6, so 6 times column 1 has to go into a bias that y must
                   // first be given.
                   n.conv("y", "cl", seeded({2, 4, 1, 1}, 62), std::nullopt);
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 true,
                 {{"c1_w", 0, {1, 3}}, {"y_w", 1, {1, 3}}},
                 {"y_bias"}});
  // A negative slope maps [-4, -1] to [0.5, 2], not to 0.
  out.push_back({"leaky relu with a negative slope",
                 [] {
                   SNet n;
                   // Three weights of -1 and bias -1 give -4 .. -1. The slope turns the ends
                   // round, -4 to 2 and -1 to 0.5, so the channel still varies and column 2 of y_w
                   // must stay.
                   Array w1 = with_slices(seeded({4, 3, 1, 1}, 63), {2}, -1.0f);
                   const std::string c1 = n.conv("c1", "x", w1, with_value(seeded({4}, 64), 2, -1.0f));
                   n.node("LeakyRelu", {c1}, "lr", {attr("alpha", -0.5f)});
                   n.conv("y", "lr", seeded({2, 4, 1, 1}, 65), seeded({2}, 66));
                   return n.model({"y"});
                 },
                 k01,
                 s01,
                 false,
                 {{"y_w", 1, {}}}});
  // One weight read by two convolutions: zeroing a row for one would change the other, so
  // neither is rewritten (and nothing is known of their outputs).
  out.push_back({"shared weight",
                 [] {
                   SNet n;
                   n.init("w", row_in(seeded({4, 3, 1, 1}, 67), 1, -1, -0.1f, 68));
                   n.init("b", with_value(seeded({4}, 69, 0.1f, 1), 1, -0.2f));
                   n.b.node("Conv", {"x", "w", "b"}, {"a"}, "a");
                   // The second reader's result is a graph output with no Relu after it, so the
                   // negative values of row 1 show there.
                   n.b.node("Conv", {"x", "w", "b"}, {"b2"}, "b2");
                   n.conv("y", n.node("Relu", {"a"}, "r"), seeded({2, 4, 1, 1}, 70), seeded({2}, 71));
                   return n.model({"y", "b2"});
                 },
                 k01,
                 s01,
                 false,
                 {{"w", 0, {}}, {"y_w", 1, {}}}});
  return out;
}

// Reference outputs are taken from the untouched graph, then the same graph is sparsified in place
// and run on the same feeds. Equal outputs alone would also hold if nothing had been rewritten, so
// the flags, zero slices, biases and op types are checked as well.
TEST(SparsifierNumeric, SparsifiedGraphsComputeTheSame) {
  install_op_extension_hooks();
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model());
    std::vector<SessionFeed> feeds;
    std::vector<std::vector<Array>> want;
    // Three different feeds, computed before the sparsifier runs because it alters `ir` itself.
    for (uint32_t seed : {1u, 2u, 3u}) {
      feeds.push_back(image_feed(ir, c.mean, c.std, seed));
      want.push_back(Session(ir).run(feeds.back()));
    }
    // The mean and std must be those of the feeds: the rewrite relies on the input bounds they
    // give, and pixels outside these could bring a zeroed channel back to life.
    const SparsifierResult r = sparsifier(ir, image_meta(ir, dir.path(), c.mean, c.std));
    EXPECT_EQ(r.ret, c.fired);
    EXPECT_EQ(r.fold_const, c.fold_const);
    // Comes after the rewrite and before anything is run or looked up in the changed graph.
    ir.rebuild();
    for (size_t k = 0; k < feeds.size(); ++k) {
      const std::vector<Array> got = Session(ir).run(feeds[k]);
      // An assertion, because the loop below indexes both lists with the same j.
      ASSERT_EQ(got.size(), want[k].size());
      // Moving a constant's contribution into a bias changes the order of the float sums, so the
      // results may differ by rounding.
      for (size_t j = 0; j < got.size(); ++j) expect_outputs_close(got[j], want[k][j], 1e-6, 1e-6);
    }
    for (const Zero& z : c.zero) EXPECT_EQ(zero_slices(ir, z.constant, z.axis), z.slices) << z.constant;
    for (const std::string& b : c.biases) {
      EXPECT_TRUE(ir.is_const(b)) << b;
      // Being a constant is not enough, since nothing might use it. The bias is the last input of
      // a Conv or Gemm, so some node must end with this name.
      EXPECT_TRUE(std::any_of(ir.node().begin(), ir.node().end(), [&](const onnx::NodeProto& n) {
        return inputs_of(n).back() == b;
      })) << b;
    }
    // Looks the node up by its name, so a rewritten node has to keep the name of the one it
    // replaces.
    for (const auto& [node, op] : c.ops) EXPECT_EQ(node_of(ir, node).op_type(), op);
  }
}

}  // namespace
}  // namespace vexa
