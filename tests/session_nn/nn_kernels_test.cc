// Edge cases of the nn kernels that ONNX's own cases leave out: convolution geometries
// (groups, depthwise, dilations, asymmetric and automatic pads, 1-D and 3-D) against a
// direct reference, pooling windows with ceil_mode and pads, 1-D and broadcast products,
// recurrent sequence lengths in both directions, rounding and saturation, version forms
// and the errors model data must raise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "../common/graph_runner.h"
#include "../common/node_builder.h"
#include "evaluator/nn_common.h"

namespace vexa::test {
namespace {

// The seed alone decides the values, so a failing case can be repeated. Callers give each operand
// its own seed; equal seeds would make one tensor a prefix of the other.
Array random(const Shape& s, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  Array a(DType::float32, s);
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  for (float& v : a.mutable_values<float>()) v = d(g);
  return a;
}

// Each element equals its flat C-order index, which lets the expected values in the tests be
// worked out by hand. Floats hold these integers exactly up to 2^24, far above the sizes used
// here.
Array iota(const Shape& s) {
  Array a(DType::float32, s);
  float i = 0;
  for (float& v : a.mutable_values<float>()) v = i++;
  return a;
}

// Inputs are matched to the node by position. A slot whose name is empty, or that has no array
// given, becomes a null pointer and still takes its place, so later inputs do not shift. The loop
// follows the node's input count: arrays past it are ignored. The pointers refer into `inputs`,
// which must outlive the call.
std::vector<Array> run(const onnx::NodeProto& n, const std::vector<Array>& inputs, int opset = 17) {
  std::vector<const Array*> ins;
  for (int i = 0; i < n.input_size(); ++i)
    ins.push_back(n.input(i).empty() || static_cast<size_t>(i) >= inputs.size() ? nullptr : &inputs[i]);
  return call_kernel(n, opset, ins);
}
std::vector<Array> run(const Node& n, const std::vector<Array>& inputs, int opset = 17) {
  return run(n.proto(), inputs, opset);
}

// The node with a strings attribute added.
onnx::NodeProto with_strings(const Node& n, const std::string& name, const std::vector<std::string>& values) {
  onnx::NodeProto p = n.proto();
  auto* a = p.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRINGS);
  for (const auto& v : values) a->add_strings(v);
  return p;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-5, a wanted 0
// allows 1e-5 and a wanted 100 allows about 1e-3. The dtype is compared first because the
// conversion to double would hide a wrong one, and the shape because the loop indexes both vectors
// by the size of the first.
void expect_near(const Array& got, const Array& want, double tol = 1e-5) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype()));
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape()));
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], tol * (1.0 + std::fabs(w[i]))) << "element " << i;
}

// Index helpers for the references: flat offset of (n, c, spatial...) in a C-order shape.
int64_t offset(const Shape& s, int64_t n, int64_t c, const std::vector<int64_t>& sp) {
  int64_t o = n * s[1] + c;
  // Each step multiplies by the next extent and adds the next index. In shape {2, 3, 4, 5}, n = 1,
  // c = 2, sp = {3, 4} goes 5, then 5 * 4 + 3 = 23, then 23 * 5 + 4 = 119, the last of 120
  // elements.
  for (size_t d = 0; d < sp.size(); ++d) o = o * s[d + 2] + sp[d];
  return o;
}

// Calls f(index) for every index of the box `dims`.
void for_box(const std::vector<int64_t>& dims, const std::function<void(const std::vector<int64_t>&)>& f) {
  // The product starts at 1, so an empty `dims` gives one call with an empty index, while an
  // extent of zero gives no call.
  int64_t total = 1;
  for (int64_t d : dims) total *= d;
  std::vector<int64_t> idx(dims.size(), 0);
  for (int64_t t = 0; t < total; ++t) {
    f(idx);
    // Counts up like an odometer with the last index fastest, which is C order. In a {2, 3} box,
    // (0, 2) wraps its last index to 0 and carries into the first, giving (1, 0).
    for (size_t d = dims.size(); d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
}

// Holds only the leading pads: they shift where a kernel position lands, while trailing pads
// affect nothing but the output size, which the references receive as an explicit shape.
struct Geometry {
  std::vector<int64_t> strides, dilations, pad_begin;
  int64_t group = 1;
};

// Drops the two leading dimensions, so it serves both data (batch, channel) and weights (filter,
// channel).
std::vector<int64_t> spatial(const Shape& s) { return {s.begin() + 2, s.end()}; }

// y[n, m, o] = b[m] + sum over the group's channels c and kernel positions k of
// x[n, c, o * stride - pad + k * dilation] * w[m, c, k] (zero outside the input).
Array reference_conv(const Array& x, const Array& w, const Array* b, const Geometry& g, const Shape& out) {
  Array y(DType::float32, out);
  const Shape &xs = x.shape(), &ws = w.shape();
  // cg is the input channels one filter reads, mg the filters in a group. With weights {6, 2, 3,
  // 3} and 2 groups, cg = 2 and mg = 3, so output channel 4 lies in group 4 / 3 = 1 and reads
  // input channels 2 and 3.
  const int64_t cg = ws[1], mg = ws[0] / g.group;
  const std::vector<float> xv = x.to_vector<float>(), wv = w.to_vector<float>();
  float* py = y.mutable_data<float>();
  for_box({out[0], out[1]}, [&](const std::vector<int64_t>& nm) {
    for_box(spatial(out), [&](const std::vector<int64_t>& o) {
      // Summed in double and rounded to float once at the end, so the reference adds next to no
      // rounding error of its own to the comparison.
      double acc = b ? b->at<double>(nm[1]) : 0.0;
      for (int64_t c = 0; c < cg; ++c)
        for_box(spatial(ws), [&](const std::vector<int64_t>& k) {
          std::vector<int64_t> i(k.size());
          for (size_t d = 0; d < k.size(); ++d) {
            // With stride 2 and a leading pad of 1, output 0 and kernel position 0 give input
            // position -1, which lies in the padding.
            i[d] = o[d] * g.strides[d] - g.pad_begin[d] + k[d] * g.dilations[d];
            // This leaves only the lambda, so it skips one kernel position. That equals adding the
            // zero a padded cell holds.
            if (i[d] < 0 || i[d] >= xs[d + 2]) return;
          }
          acc += static_cast<double>(xv[offset(xs, nm[0], nm[1] / mg * cg + c, i)]) * wv[offset(ws, nm[1], c, k)];
        });
      py[offset(out, nm[0], nm[1], o)] = static_cast<float>(acc);
    });
  });
  return y;
}

// y[n, g*mg + m, i * stride - pad + k * dilation] += x[n, g*cg + c, i] * w[g*cg + c, m, k].
Array reference_conv_transpose(const Array& x, const Array& w, const Geometry& g, const Shape& out) {
  // Several input positions add into the same output cell, so the sums stay in double until all
  // inputs have been scattered; a float buffer would round at every addition.
  std::vector<double> acc(static_cast<size_t>(shape_size(out)), 0.0);
  const Shape &xs = x.shape(), &ws = w.shape();
  // Transposed weights are laid out as input channel, output channel per group, kernel. Hence cg
  // comes from x, mg from w, and the output has mg * group channels. With 4 input channels, 2
  // groups and mg = 1, input channel 3 belongs to group 3 / 2 = 1 and writes output channel 1.
  const int64_t cg = xs[1] / g.group, mg = ws[1];
  const std::vector<float> xv = x.to_vector<float>(), wv = w.to_vector<float>();
  for_box({xs[0], xs[1]}, [&](const std::vector<int64_t>& nc) {
    const int64_t grp = nc[1] / cg;
    for_box(spatial(xs), [&](const std::vector<int64_t>& i) {
      for (int64_t m = 0; m < mg; ++m)
        for_box(spatial(ws), [&](const std::vector<int64_t>& k) {
          std::vector<int64_t> o(k.size());
          for (size_t d = 0; d < k.size(); ++d) {
            o[d] = i[d] * g.strides[d] - g.pad_begin[d] + k[d] * g.dilations[d];
            // Here the pads crop the output. With stride 2, pad 1 and a 3-wide kernel, input 2 and
            // kernel position 2 land on 4 - 1 + 2 = 5, outside an output of 5, and that product is
            // dropped.
            if (o[d] < 0 || o[d] >= out[d + 2]) return;
          }
          acc[offset(out, nc[0], grp * mg + m, o)] +=
              static_cast<double>(xv[offset(xs, nc[0], nc[1], i)]) * wv[offset(ws, nc[1], m, k)];
        });
    });
  });
  std::vector<float> f(acc.begin(), acc.end());
  return F(f, out);
}

// The expected geometry and output shape are written out by hand, not computed from the node's
// attributes. A kernel that resolves pads or sizes differently therefore fails on shape or on
// values.
struct ConvCase {
  std::string name;
  Shape x, w;
  Node node;
  Geometry ref;  // the geometry the attributes must come to (pads resolved)
  Shape out;
  // Must agree with the node's input count: run() ignores an array past that count, but the tests
  // would still add the bias to the reference.
  bool bias = true;
};

Geometry geo(std::vector<int64_t> s, std::vector<int64_t> d, std::vector<int64_t> pb, int64_t group = 1) {
  return {std::move(s), std::move(d), std::move(pb), group};
}

TEST(NnConv, MatchesDirectConvolution) {
  // An output extent is (input + pads - dilated kernel) / stride rounded down, plus 1: the first
  // case gives (9 + 3 - 3) / 2 = 4, plus 1 = 5. For the SAME cases, width 6 at stride 2 needs 3
  // outputs, which span 2 * 2 + 3 = 7 cells, so one cell of padding is required. SAME_UPPER puts
  // it at the end (leading pad 0), SAME_LOWER at the front (leading pad 1). Height 5 needs two
  // cells, split evenly in both modes.
  const std::vector<ConvCase> cases = {
      {"1-D stride and asymmetric pads",
       {1, 2, 9},
       {3, 2, 3},
       Node("Conv", 3).ints("strides", {2}).ints("pads", {1, 2}),
       geo({2}, {1}, {1}),
       {1, 3, 5}},
      {"2-D dilation, stride, pads, batch",
       {2, 3, 7, 6},
       {4, 3, 3, 2},
       Node("Conv", 3).ints("strides", {1, 2}).ints("dilations", {2, 1}).ints("pads", {1, 0, 2, 1}),
       geo({1, 2}, {2, 1}, {1, 0}),
       {2, 4, 6, 3}},
      {"groups",
       {1, 4, 5, 5},
       {6, 2, 3, 3},
       Node("Conv", 3).i("group", 2).ints("pads", {1, 1, 1, 1}),
       geo({1, 1}, {1, 1}, {1, 1}, 2),
       {1, 6, 5, 5}},
      {"depthwise with stride",
       {1, 3, 6, 6},
       {3, 1, 3, 3},
       Node("Conv", 3).i("group", 3).ints("strides", {2, 2}).ints("pads", {1, 1, 1, 1}),
       geo({2, 2}, {1, 1}, {1, 1}, 3),
       {1, 3, 3, 3}},
      {"depthwise with multiplier",
       {2, 2, 5, 4},
       {4, 1, 2, 3},
       Node("Conv", 3).i("group", 2),
       geo({1, 1}, {1, 1}, {0, 0}, 2),
       {2, 4, 4, 2}},
      {"pointwise", {1, 5, 4, 3}, {2, 5, 1, 1}, Node("Conv", 3), geo({1, 1}, {1, 1}, {0, 0}), {1, 2, 4, 3}},
      {"pointwise with stride",
       {1, 3, 5, 5},
       {2, 3, 1, 1},
       Node("Conv", 2).ints("strides", {2, 2}),
       geo({2, 2}, {1, 1}, {0, 0}),
       {1, 2, 3, 3},
       false},
      {"SAME_UPPER puts the odd pad last",
       {1, 1, 5, 6},
       {1, 1, 3, 3},
       Node("Conv", 3).s("auto_pad", "SAME_UPPER").ints("strides", {2, 2}),
       geo({2, 2}, {1, 1}, {1, 0}),
       {1, 1, 3, 3}},
      {"SAME_LOWER puts the odd pad first",
       {1, 1, 5, 6},
       {1, 1, 3, 3},
       Node("Conv", 3).s("auto_pad", "SAME_LOWER").ints("strides", {2, 2}),
       geo({2, 2}, {1, 1}, {1, 1}),
       {1, 1, 3, 3}},
      {"SAME_UPPER with dilation",
       {1, 1, 7},
       {1, 1, 3},
       Node("Conv", 3).s("auto_pad", "SAME_UPPER").ints("dilations", {2}),
       geo({1}, {2}, {2}),
       {1, 1, 7}},
      {"VALID",
       {1, 2, 6, 5},
       {3, 2, 3, 2},
       Node("Conv", 3).s("auto_pad", "VALID").ints("strides", {2, 1}),
       geo({2, 1}, {1, 1}, {0, 0}),
       {1, 3, 2, 4}},
      {"3-D",
       {1, 2, 4, 5, 3},
       {2, 2, 2, 3, 2},
       Node("Conv", 3).ints("strides", {1, 2, 1}).ints("pads", {0, 1, 1, 1, 0, 0}),
       geo({1, 2, 1}, {1, 1, 1}, {0, 1, 1}),
       {1, 2, 4, 2, 3}},
      {"kernel larger than the input",
       {1, 1, 2, 2},
       {1, 1, 3, 3},
       Node("Conv", 3).ints("pads", {1, 1, 1, 1}),
       geo({1, 1}, {1, 1}, {1, 1}),
       {1, 1, 2, 2}},
      {"wide image split in column blocks",
       {1, 3, 64, 64},
       {5, 3, 3, 3},
       Node("Conv", 3).ints("pads", {1, 1, 1, 1}),
       geo({1, 1}, {1, 1}, {1, 1}),
       {1, 5, 64, 64}},
  };
  uint32_t seed = 1;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bias is drawn even when the case has none, so each case uses three seeds and changing
    // its bias flag does not alter the data of later cases.
    const Array x = random(c.x, seed++), w = random(c.w, seed++), b = random({c.w[0]}, seed++);
    std::vector<Array> ins = {x, w};
    if (c.bias) ins.push_back(b);
    const std::vector<Array> got = run(c.node, ins);
    expect_near(got[0], reference_conv(x, w, c.bias ? &b : nullptr, c.ref, c.out));
  }
}

// The wanted result is computed in float from inputs already rounded to half precision, then
// rounded to half once. Both runs thus start from the same values, and the results must be equal
// with no tolerance; rounding partial sums to half on the way could change the last bit.
TEST(NnConv, HalfPrecisionComputesInFloat) {
  const Array x = random({1, 2, 5, 5}, 7), w = random({3, 2, 3, 3}, 8);
  const Node n = Node("Conv", 2).ints("pads", {1, 1, 1, 1});
  const Array want =
      run(n, {x.astype(DType::float16).astype(DType::float32), w.astype(DType::float16).astype(DType::float32)})[0];
  const Array got = run(n, {x.astype(DType::float16), w.astype(DType::float16)})[0];
  EXPECT_TRUE(got.equals(want.astype(DType::float16)));
}

TEST(NnConv, DoublePrecisionMatchesTheReference) {
  const Array x = random({1, 2, 6, 5}, 9), w = random({4, 1, 3, 2}, 10), b = random({4}, 11);
  const Node n = Node("Conv", 3).i("group", 2).ints("strides", {2, 1}).ints("pads", {1, 1, 1, 0});
  const Array got = run(n, {x.astype(DType::float64), w.astype(DType::float64), b.astype(DType::float64)})[0];
  // The result is narrowed because the reference returns float32 and expect_near compares dtypes
  // first. The height is (6 + 2 - 3) / 2 + 1 = 3 and the width (5 + 1 - 2) + 1 = 5.
  expect_near(got.astype(DType::float32), reference_conv(x, w, &b, geo({2, 1}, {1, 1}, {1, 1}, 2), {1, 4, 3, 5}));
}

TEST(NnConv, TransposeMatchesDirectScatter) {
  // The natural extent is stride * (input - 1) + dilated kernel + output_padding, less the pads:
  // the grouped case has height 2 * 2 + 3 + 1 = 8. An output_shape above it (10 against 9) leaves
  // cells no input reaches, which stay zero. One below it sets the pads: 6 against 7 means one
  // cell cropped, and this default mode crops it at the front. SAME asks for input * stride, 3 * 2
  // = 6, so it also crops one cell, at the end for UPPER and at the front for LOWER.
  const std::vector<ConvCase> cases = {
      {"2-D stride and pads",
       {1, 2, 3, 3},
       {2, 3, 3, 3},
       Node("ConvTranspose", 3).ints("strides", {2, 2}).ints("pads", {1, 1, 1, 1}),
       geo({2, 2}, {1, 1}, {1, 1}),
       {1, 3, 5, 5}},
      {"groups, dilation, output_padding",
       {1, 4, 3, 2},
       {4, 1, 2, 2},
       Node("ConvTranspose", 3)
           .i("group", 2)
           .ints("strides", {2, 3})
           .ints("dilations", {2, 1})
           .ints("output_padding", {1, 2}),
       geo({2, 3}, {2, 1}, {0, 0}, 2),
       {1, 2, 8, 7}},
      {"output_shape larger than the natural size",
       {1, 1, 3, 3},
       {1, 2, 3, 3},
       Node("ConvTranspose", 2).ints("strides", {3, 2}).ints("output_shape", {10, 8}),
       geo({3, 2}, {1, 1}, {0, 0}),
       {1, 2, 10, 8},
       false},
      {"output_shape with an odd total pad",
       {1, 1, 3, 3},
       {1, 1, 3, 3},
       Node("ConvTranspose", 3).ints("strides", {2, 2}).ints("output_shape", {1, 1, 6, 5}),
       geo({2, 2}, {1, 1}, {1, 1}),
       {1, 1, 6, 5}},
      {"SAME_UPPER",
       {1, 1, 3, 2},
       {1, 1, 3, 3},
       Node("ConvTranspose", 3).s("auto_pad", "SAME_UPPER").ints("strides", {2, 2}),
       geo({2, 2}, {1, 1}, {0, 0}),
       {1, 1, 6, 4}},
      {"SAME_LOWER",
       {1, 1, 3, 2},
       {1, 1, 3, 3},
       Node("ConvTranspose", 3).s("auto_pad", "SAME_LOWER").ints("strides", {2, 2}),
       geo({2, 2}, {1, 1}, {1, 1}),
       {1, 1, 6, 4}},
      {"1-D batch", {2, 3, 4}, {3, 2, 2}, Node("ConvTranspose", 3), geo({1}, {1}, {0}), {2, 2, 5}},
      {"3-D",
       {1, 2, 2, 3, 2},
       {2, 1, 2, 2, 2},
       Node("ConvTranspose", 3).ints("strides", {2, 1, 2}).ints("pads", {1, 0, 0, 0, 1, 1}),
       geo({2, 1, 2}, {1, 1, 1}, {1, 0, 0}),
       {1, 1, 3, 3, 3}},
  };
  uint32_t seed = 100;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Array x = random(c.x, seed++), w = random(c.w, seed++);
    // One bias value per output channel, and w holds only the channels of one group, hence the
    // factor.
    const int64_t m = c.w[1] * c.ref.group;
    const Array b = random({m}, seed++);
    std::vector<Array> ins = {x, w};
    if (c.bias) ins.push_back(b);
    Array want = reference_conv_transpose(x, w, c.ref, c.out);
    if (c.bias) {
      float* p = want.mutable_data<float>();
      // `plane` is the number of cells in one channel of one batch entry. i / plane counts planes
      // across the batch, and % m turns that into a channel: for output {2, 2, 5}, element 12 is
      // in plane 2, which is channel 0 of the second entry.
      const int64_t plane = shape_size(c.out) / (c.out[0] * c.out[1]);
      for (int64_t i = 0; i < want.size(); ++i) p[i] += b.at<float>((i / plane) % m);
    }
    expect_near(run(c.node, ins)[0], want);
  }
}

// In the ceil_mode case the padded extent is 5 + 2 = 7, so rounding up gives ceil((7 - 2) / 2) + 1
// = 4 windows. The fourth would start at 3 * 2 - 1 = 5, past the last input cell, and is dropped,
// leaving 3 windows that end on cells 0, 2 and 4.
TEST(NnPool, WindowsWithCeilModeAndPads) {
  struct Case {
    std::string name;
    Node node;
    Array x;
    Array want;
  };
  // The two average cases differ in what they divide by. A window over declared pads counts them:
  // the first holds 0, 1, 4, 5 and is 10 / 9. A window that ceil_mode pushes past the input with
  // no pads declared counts only real cells: the top right one holds 4 and 9 and gives 13 / 2 =
  // 6.5, not 13 / 4.
  const std::vector<Case> cases = {
      {"ceil_mode drops a window starting in the end padding",
       Node("MaxPool", 1)
           .ints("kernel_shape", {2, 2})
           .ints("strides", {2, 2})
           .ints("pads", {1, 1, 1, 1})
           .i("ceil_mode", 1),
       iota({1, 1, 5, 5}), F({0, 2, 4, 10, 12, 14, 20, 22, 24}, {1, 1, 3, 3})},
      {"average counting the pads",
       Node("AveragePool", 1)
           .ints("kernel_shape", {3, 3})
           .ints("strides", {2, 2})
           .ints("pads", {1, 1, 0, 0})
           .i("ceil_mode", 1)
           .i("count_include_pad", 1),
       iota({1, 1, 4, 4}), F({10.0f / 9, 24.0f / 9, 51.0f / 9, 10}, {1, 1, 2, 2})},
      {"average of a window reaching past the input",
       Node("AveragePool", 1)
           .ints("kernel_shape", {2, 2})
           .ints("strides", {2, 2})
           .i("ceil_mode", 1)
           .i("count_include_pad", 1),
       iota({1, 1, 5, 5}), F({3, 5, 6.5f, 13, 15, 16.5f, 20.5f, 22.5f, 24}, {1, 1, 3, 3})},
      {"SAME_LOWER pads in front", Node("MaxPool", 1).ints("kernel_shape", {2}).s("auto_pad", "SAME_LOWER"),
       F({1, 3, 2, 5}, {1, 1, 4}), F({1, 3, 3, 5}, {1, 1, 4})},
      {"SAME_UPPER pads behind", Node("MaxPool", 1).ints("kernel_shape", {2}).s("auto_pad", "SAME_UPPER"),
       F({1, 3, 2, 5}, {1, 1, 4}), F({3, 3, 5, 5}, {1, 1, 4})},
      {"global max over three axes", Node("GlobalMaxPool", 1), iota({2, 1, 2, 2, 2}), F({7, 15}, {2, 1, 1, 1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the first output only; the indices of MaxPool have their own test.
    expect_near(run(c.node, {c.x})[0], c.want);
  }
}

TEST(NnPool, MaxPoolIndicesCountWholePlanes) {
  const Node n = Node("MaxPool", 1, 2).ints("kernel_shape", {1, 2});
  const std::vector<Array> got = run(n, {F({1, 2, 4, 3, 5, 6, 8, 7}, {2, 2, 1, 2})});
  expect_near(got[0], F({2, 4, 6, 8}, {2, 2, 1, 1}));
  // Indices are flat over the whole tensor and do not restart at each plane. The planes hold 2
  // cells, so the 6 in the third plane is at 2 * 2 + 1 = 5.
  EXPECT_EQ(got[1].to_vector<int64_t>(), (std::vector<int64_t>{1, 2, 5, 6}));
  // Column-major positions within the plane.
  const Node cm = Node("MaxPool", 1, 2).ints("kernel_shape", {2, 2}).i("storage_order", 1);
  // The 9 sits at row 0, column 1. Column-major order gives 1 * 2 + 0 = 2, where row-major would
  // give 1.
  EXPECT_EQ(run(cm, {F({0, 9, 1, 2}, {1, 1, 2, 2})})[1].to_vector<int64_t>(), (std::vector<int64_t>{2}));
}

// Nothing to sample: an empty feature map, or a RoI whose corners are swapped (a negative
// size in half-pixel coordinates).
TEST(NnPool, RoiAlignGivesZerosWhereNothingIsSampled) {
  // Only output_height is set; output_width defaults to 1, hence a 2 x 1 result for each of the 2
  // channels.
  const Array y = run(Node("RoiAlign", 3).i("output_height", 2),
                      {Array(DType::float32, {1, 2, 0, 3}), F({0, 0, 1, 1}, {1, 4}), I({0})})[0];
  expect_near(y, Array(DType::float32, {1, 2, 2, 1}));
  // Both modes need a rule for zero samples: an average would divide by zero, and a maximum would
  // leave its starting value.
  for (const std::string mode : {"avg", "max"}) {
    SCOPED_TRACE(mode);
    const Node n = Node("RoiAlign", 3).i("output_height", 2).s("mode", mode);
    expect_near(run(n, {iota({1, 1, 4, 4}), F({5, 5, 1, 1}, {1, 4}), I({0})})[0], Array(DType::float32, {1, 1, 2, 1}));
  }
}

TEST(NnMatMul, VectorsAndBroadcastBatches) {
  // Two vectors give a scalar of rank 0, not a {1} tensor: 4 + 10 + 18 = 32.
  expect_near(run(Node("MatMul", 2), {F({1, 2, 3}), F({4, 5, 6})})[0], Array::scalar<float>(32));
  // 1-D times a stack: the vector is a row of each matrix, then dropped.
  const Array b = iota({2, 3, 2});
  // The vector picks row 0 plus twice row 2 of each matrix: {0, 1} + 2 * {4, 5} = {8, 11}, and {6,
  // 7} + 2 * {10, 11} = {26, 29}.
  expect_near(run(Node("MatMul", 2), {F({1, 0, 2}), b})[0], F({8, 11, 26, 29}, {2, 2}));
  expect_near(run(Node("MatMul", 2), {iota({2, 2, 3}), F({1, 0, 2})})[0], F({4, 13, 22, 31}, {2, 2}));
  // (2, 1, 2, 3) x (4, 3, 2) -> (2, 4, 2, 2): out[i, j] = a[i, 0] @ b[j].
  const Array a = random({2, 1, 2, 3}, 5), bb = random({4, 3, 2}, 6);
  Array want(DType::float32, {2, 4, 2, 2});
  for (int64_t i = 0; i < 2; ++i)
    for (int64_t j = 0; j < 4; ++j)
      for (int64_t r = 0; r < 2; ++r)
        for (int64_t c = 0; c < 2; ++c) {
          double s = 0;
          // The unit dimension of a adds nothing to its flat index, so every j reads the same
          // matrix of a, which is what broadcasting means here.
          for (int64_t k = 0; k < 3; ++k) s += a.at<double>((i * 2 + r) * 3 + k) * bb.at<double>((j * 3 + k) * 2 + c);
          want.mutable_data<float>()[((i * 4 + j) * 2 + r) * 2 + c] = static_cast<float>(s);
        }
  expect_near(run(Node("MatMul", 2), {a, bb})[0], want);
}

TEST(NnMatMul, IntegerProductsWrap) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  const Array a = Array::from_vector(std::vector<int32_t>{big, 1}, {1, 2});
  const Array b = Array::from_vector(std::vector<int32_t>{2, 3}, {2, 1});
  // 2147483647 * 2 + 1 * 3 = 4294967297, which is 2^32 + 1 and wraps to 1 in 32 bits. The result
  // is widened to int64 only after the product.
  EXPECT_EQ(run(Node("MatMul", 2), {a, b})[0].to_vector<int64_t>(), (std::vector<int64_t>{1}));
  const Array c = Array::from_vector(std::vector<int64_t>{7}, {1, 1});
  const Array y = run(Node("Gemm", 3).f("alpha", 1.0f).f("beta", 1.0f),
                      {Array::from_vector(std::vector<int64_t>{2, 3}, {1, 2}),
                       Array::from_vector(std::vector<int64_t>{4, 5}, {2, 1}), c})[0];
  // 2 * 4 + 3 * 5 + 7 = 30, with alpha and beta of 1 leaving the integers unchanged.
  EXPECT_EQ(y.to_vector<int64_t>(), (std::vector<int64_t>{30}));
}

// Float products large enough for the register kernel: either operand read transposed,
// alpha and beta, operands and C inside wider rows, sizes off the kernel's blocks.
TEST(NnMatMul, LargeFloatProductsMatchADoubleSum) {
  struct Case {
    bool ta, tb;
    int64_t m, n, k;
    float alpha, beta;
    int64_t pad;  // extra columns of every operand's and C's rows
  } cases[] = {
      {false, false, 70, 100, 300, 1.0f, 0.0f, 0}, {true, false, 123, 67, 301, 1.0f, 0.0f, 0},
      {false, true, 61, 33, 517, 1.0f, 0.0f, 3},   {true, true, 45, 90, 128, 1.0f, 0.0f, 5},
      {false, false, 64, 48, 256, 0.5f, 0.0f, 0},  {true, false, 99, 40, 200, 1.0f, 2.0f, 7},
      {false, true, 50, 24, 333, -1.5f, 0.25f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ta << c.tb << " " << c.m << "x" << c.n << "x" << c.k << " alpha " << c.alpha
                                    << " beta " << c.beta);
    // A transposed operand is stored with its dimensions swapped, and `pad` widens the stored rows
    // in either form. For the case with both transposed (45 x 90 x 128, pad 5), a is 128 x 50, b
    // is 90 x 133 and the rows of y are 95 long.
    const int64_t a_rows = c.ta ? c.k : c.m, a_cols = (c.ta ? c.m : c.k) + c.pad;
    const int64_t b_rows = c.tb ? c.n : c.k, b_cols = (c.tb ? c.k : c.n) + c.pad, ldc = c.n + c.pad;
    const std::vector<float> a = random({a_rows, a_cols}, 1).to_vector<float>();
    const std::vector<float> b = random({b_rows, b_cols}, 2).to_vector<float>();
    // y starts with random values, not zeros. That shows whether beta is applied to the old
    // contents, whether a beta of 0 discards them, and whether cells past column n are left alone.
    std::vector<float> y = random({c.m, ldc}, 3).to_vector<float>();
    const std::vector<float> y0 = y;
    // Called directly and not through a node, because a dense ONNX tensor cannot describe rows
    // wider than the product.
    session::nn::gemm<float>(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), a_cols, b.data(), b_cols, c.beta, y.data(),
                             ldc);
    for (int64_t i = 0; i < c.m; ++i)
      for (int64_t j = 0; j < ldc; ++j) {
        const size_t at = static_cast<size_t>(i * ldc + j);
        if (j >= c.n) {
          // Exact equality: these cells belong to the caller and must not be written, not even
          // with a rounded copy.
          ASSERT_EQ(y[at], y0[at]) << "past the columns at " << i << ", " << j;
          continue;
        }
        double s = 0;
        for (int64_t p = 0; p < c.k; ++p)
          s += static_cast<double>(a[static_cast<size_t>(c.ta ? p * a_cols + i : i * a_cols + p)]) *
               b[static_cast<size_t>(c.tb ? j * b_cols + p : p * b_cols + j)];
        const double want = c.alpha * s + (c.beta == 0.0f ? 0.0 : c.beta * static_cast<double>(y0[at]));
        // Rounding error grows with the number of terms, so the bound follows sqrt(k): about
        // 1.8e-4 for k = 300. It does not scale with the wanted value, since terms of mixed sign
        // can cancel to a small sum that still carries the error of large ones.
        ASSERT_NEAR(y[at], want, 1e-5 * (1.0 + std::sqrt(static_cast<double>(c.k)))) << "at " << i << ", " << j;
      }
  }
}

TEST(NnMatMul, GemmBroadcastsAColumnOfC) {
  // A @ B^T is {5, 14, 14, 50}. Halved it is {2.5, 7, 7, 25}, and twice C adds 20 across the first
  // row and 40 across the second.
  const Array a = iota({2, 3}), b = iota({2, 3}), c = F({10, 20}, {2, 1});
  // A @ B^T * 0.5 + C * 2 with C broadcast along the columns.
  expect_near(run(Node("Gemm", 3).i("transB", 1).f("alpha", 0.5f).f("beta", 2.0f), {a, b, c})[0],
              F({22.5f, 27, 47, 65}, {2, 2}));
}

TEST(NnEinsum, DiagonalsSumsImplicitOutputAndEllipsis) {
  const Array m = iota({3, 3});
  // A letter repeated within one term walks the diagonal, flat elements 0, 4 and 8. In the next
  // case both letters are missing from the output, so all elements are summed into a scalar.
  expect_near(run(Node("Einsum", 1).s("equation", "ii->i"), {m})[0], F({0, 4, 8}));
  expect_near(run(Node("Einsum", 1).s("equation", "ij->"), {m})[0], Array::scalar<float>(36));
  // Implicit output: the letters in alphabetical order, so "ba" transposes.
  expect_near(run(Node("Einsum", 1).s("equation", "ba"), {iota({2, 3})})[0], F({0, 3, 1, 4, 2, 5}, {3, 2}));
  // "..." broadcasts a unit batch dimension.
  expect_near(run(Node("Einsum", 2).s("equation", "...i,...i->..."), {iota({2, 3}), F({1, 1, 1}, {1, 3})})[0],
              F({3, 12}));
}

TEST(NnSoftmax, AxisSemanticsBeforeAndAfterOpset13) {
  const Array x(DType::float32, {1, 2, 2});
  // Before 13 the dimensions from axis on form one row; from 13 only axis itself.
  expect_near(run(Node("Softmax", 1).i("axis", 1), {x}, 11)[0], F({0.25f, 0.25f, 0.25f, 0.25f}, {1, 2, 2}));
  // x is all zeros, so each softmax row is uniform and its value shows the row length: 0.25 for
  // the four cells from axis 1 on, 0.5 for the two along axis 1 alone.
  expect_near(run(Node("Softmax", 1).i("axis", 1), {x}, 13)[0], F({0.5f, 0.5f, 0.5f, 0.5f}, {1, 2, 2}));
  // Default axes: 1 (with the dimensions after it) before 13, the last one from 13.
  expect_near(run(Node("Hardmax", 1), {F({1, 3, 3, 2}, {1, 2, 2})}, 11)[0], F({0, 1, 0, 0}, {1, 2, 2}));
  // The data has two equal maxima. As one row of four, only the first 3 is marked; as two rows,
  // {1, 3} and {3, 2} each mark their own.
  expect_near(run(Node("Hardmax", 1), {F({1, 3, 3, 2}, {1, 2, 2})}, 13)[0], F({0, 1, 1, 0}, {1, 2, 2}));
}

TEST(NnNorm, LpNormalizationAlongAnAxis) {
  // Down axis 0 the first column has norm sqrt(9 + 16) = 5, giving 0.6 and 0.8. The second column
  // and the last row are all zeros and must come out as zeros, where a plain division would give
  // NaN.
  const Array x = F({3, 0, 4, 0, 0, 0}, {3, 2});
  expect_near(run(Node("LpNormalization", 1).i("axis", 0), {x})[0], F({0.6f, 0, 0.8f, 0, 0, 0}, {3, 2}));
  // No axis is given, so the default last axis applies and each row is divided by its own sum of
  // magnitudes.
  expect_near(run(Node("LpNormalization", 1).i("p", 1), {x})[0], F({1, 0, 1, 0, 0, 0}, {3, 2}));
  EXPECT_THROW(run(Node("LpNormalization", 1).i("p", 3), {x}), std::exception);
}

TEST(NnQuant, RoundsHalfToEvenAndSaturates) {
  const Array x = F({-2.5f, -1.5f, 0.5f, 1.5f, 2.5f, 300, -300});
  const Array zp8 = Array::scalar<int8_t>(0);
  // Ties go to the even neighbour: -2.5 to -2, 0.5 to 0, 2.5 to 2. Rounding away from zero would
  // give -3, 1 and 3. The values 300 and -300 clamp to the int8 limits and do not wrap.
  EXPECT_EQ(run(Node("QuantizeLinear", 3), {x, Array::scalar<float>(1), zp8})[0].to_vector<int64_t>(),
            (std::vector<int64_t>{-2, -2, 0, 2, 2, 127, -128}));
  const Array u = run(Node("QuantizeLinear", 3),
                      {F({-1000, 0.5f, 127.5f}), Array::scalar<float>(1), Array::scalar<uint8_t>(128)})[0];
  EXPECT_EQ(dtype_name(u.dtype()), "uint8");
  // The zero point joins after the division and before the clamp: 127.5 rounds to 128, plus 128 is
  // 256, clamped to 255. The output dtype is that of the zero point.
  EXPECT_EQ(u.to_vector<int64_t>(), (std::vector<int64_t>{0, 128, 255}));
  // Per axis: row r uses scale[r] and zero_point[r].
  const Array q = run(Node("QuantizeLinear", 3).i("axis", 0),
                      {F({2, 4, 6, 2, 4, 6}, {2, 3}), F({1, 2}), Array::from_vector(std::vector<uint8_t>{0, 10})})[0];
  // The second row is 2 / 2 + 10 = 11, then 12 and 13.
  EXPECT_EQ(q.to_vector<int64_t>(), (std::vector<int64_t>{2, 4, 6, 11, 12, 13}));
  const Array d =
      run(Node("DequantizeLinear", 3).i("axis", 1), {Array::from_vector(std::vector<int8_t>{-128, 127}, {1, 2}),
                                                     F({0.5f, 2}), Array::from_vector(std::vector<int8_t>{0, -1})})[0];
  // The zero point is subtracted before scaling: (127 - -1) * 2 = 256. The difference of 128 does
  // not fit in int8, so it has to be taken in a wider type.
  expect_near(d, F({-64, 256}, {1, 2}));
}

// A recurrent layer over a batch with sequence lengths matches each entry run alone.
void check_sequence_lengths(const std::string& op, int64_t gates, bool lstm) {
  SCOPED_TRACE(op);
  const int64_t seq = 4, batch = 2, in = 3, hid = 2, dirs = 2;
  const Array x = random({seq, batch, in}, 11), w = random({dirs, gates * hid, in}, 12),
              r = random({dirs, gates * hid, hid}, 13), b = random({dirs, 2 * gates * hid}, 14);
  // The second entry is shorter than the sequence, and its last two steps hold random data, not
  // zeros, so reading them would change the result. Its reverse pass has to start at step 1, the
  // last valid one, not at step 3.
  const std::vector<int32_t> lens = {4, 2};
  const int outs = lstm ? 3 : 2;
  Node full = Node(op, {"x", "w", "r", "b", "lens"},
                   lstm ? std::vector<std::string>{"y", "h", "c"} : std::vector<std::string>{"y", "h"});
  full.i("hidden_size", hid).s("direction", "bidirectional");
  const std::vector<Array> all = run(full, {x, w, r, b, Array::from_vector(lens)});
  ASSERT_EQ(all.size(), static_cast<size_t>(outs));
  for (int64_t bi = 0; bi < batch; ++bi) {
    SCOPED_TRACE("batch entry " + std::to_string(bi));
    const int64_t len = lens[static_cast<size_t>(bi)];
    // Cuts the first `len` steps of one entry out of the {seq, batch, in} tensor into a batch of
    // one, which needs no lengths input.
    Array xs(DType::float32, {len, 1, in});
    for (int64_t t = 0; t < len; ++t)
      for (int64_t i = 0; i < in; ++i) xs.mutable_data<float>()[t * in + i] = x.at<float>((t * batch + bi) * in + i);
    Node one = Node(op, {"x", "w", "r", "b"},
                    lstm ? std::vector<std::string>{"y", "h", "c"} : std::vector<std::string>{"y", "h"});
    one.i("hidden_size", hid).s("direction", "bidirectional");
    const std::vector<Array> alone = run(one, {xs, w, r, b});
    // Y is laid out as step, direction, batch, hidden; for the lone run the batch factor is 1 and
    // drops out of the index. Steps from `len` on must be zero in both directions.
    for (int64_t t = 0; t < seq; ++t)
      for (int64_t d = 0; d < dirs; ++d)
        for (int64_t j = 0; j < hid; ++j) {
          const float got = all[0].at<float>(((t * dirs + d) * batch + bi) * hid + j);
          const float want = t < len ? alone[0].at<float>((t * dirs + d) * hid + j) : 0.0f;
          ASSERT_NEAR(got, want, 1e-5) << "Y at step " << t << " direction " << d;
        }
    // The final states have no step dimension. They must be those reached after an entry's own
    // valid steps, not after the padded length, and for LSTM the loop covers the cell state as
    // well as the hidden state.
    for (int o = 1; o < outs; ++o)
      for (int64_t d = 0; d < dirs; ++d)
        for (int64_t j = 0; j < hid; ++j)
          ASSERT_NEAR(all[o].at<float>((d * batch + bi) * hid + j), alone[o].at<float>(d * hid + j), 1e-5)
              << "state " << o;
  }
  // Batch-first layout: the same numbers with batch and time swapped.
  Array xb(DType::float32, {batch, seq, in});
  for (int64_t t = 0; t < seq; ++t)
    for (int64_t bi = 0; bi < batch; ++bi)
      for (int64_t i = 0; i < in; ++i)
        xb.mutable_data<float>()[(bi * seq + t) * in + i] = x.at<float>((t * batch + bi) * in + i);
  // A copy, so that setting the layout leaves `full` as it was. The weights and lengths keep their
  // shapes; only x and the outputs are rearranged.
  Node bf = full;
  bf.i("layout", 1);
  const std::vector<Array> swapped = run(bf, {xb, w, r, b, Array::from_vector(lens)});
  EXPECT_EQ(shape_str(swapped[0].shape()), shape_str(Shape{batch, seq, dirs, hid}));
  for (int64_t t = 0; t < seq; ++t)
    for (int64_t bi = 0; bi < batch; ++bi)
      for (int64_t d = 0; d < dirs; ++d)
        for (int64_t j = 0; j < hid; ++j)
          ASSERT_EQ(swapped[0].at<float>(((bi * seq + t) * dirs + d) * hid + j),
                    all[0].at<float>(((t * dirs + d) * batch + bi) * hid + j));
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One GRU step from the defining equations (gates z, r, h; W, R rows in that order).
std::vector<double> gru_step(const Array& x, const Array& w, const Array& r, const Array& b,
                             const std::vector<double>& h, bool linear_before_reset) {
  const int64_t hid = static_cast<int64_t>(h.size()), in = x.size();
  // Includes the W bias of the row, whereas hr below leaves the R bias out: depending on
  // linear_before_reset that bias is either inside or outside the reset gate's product, so the
  // callers add it themselves.
  auto xw = [&](int64_t row) {
    double s = b.at<double>(row);
    for (int64_t i = 0; i < in; ++i) s += x.at<double>(i) * w.at<double>(row * in + i);
    return s;
  };
  auto hr = [&](int64_t row, const std::vector<double>& v) {
    double s = 0;
    for (int64_t i = 0; i < hid; ++i) s += v[i] * r.at<double>(row * hid + i);
    return s;
  };
  std::vector<double> z(hid), rg(hid), out(hid);
  for (int64_t j = 0; j < hid; ++j) {
    // B stores the three W bias blocks and then the three R blocks, so the R biases start at 3 *
    // hid. With hid = 3, those of the reset gate start at 12.
    z[j] = sigmoid(xw(j) + hr(j, h) + b.at<double>(3 * hid + j));
    rg[j] = sigmoid(xw(hid + j) + hr(hid + j, h) + b.at<double>(4 * hid + j));
  }
  std::vector<double> rh(hid);
  for (int64_t j = 0; j < hid; ++j) rh[j] = rg[j] * h[j];
  for (int64_t j = 0; j < hid; ++j) {
    const int64_t row = 2 * hid + j;
    // For hid = 3 and j = 1, row is 2 * 3 + 1 = 7 and its R bias is at 9 + 7 = 16.
    const double rb = b.at<double>(3 * hid + row);
    // With linear_before_reset the gate scales the finished product together with its bias.
    // Without it the gate scales h element by element before the product, so the whole vector rh
    // must be ready first, and the bias is not gated.
    const double cand =
        linear_before_reset ? std::tanh(xw(row) + rg[j] * (hr(row, h) + rb)) : std::tanh(xw(row) + hr(row, rh) + rb);
    // z weights the old state: at z = 1 the step keeps h unchanged, at z = 0 it takes the
    // candidate alone.
    out[j] = (1 - z[j]) * cand + z[j] * h[j];
  }
  return out;
}

TEST(NnRecurrent, GruResetGateBeforeAndAfterTheProduct) {
  const int64_t hid = 3, in = 2;
  const Array x = random({1, 1, in}, 21), w = random({1, 3 * hid, in}, 22), r = random({1, 3 * hid, hid}, 23),
              b = random({1, 6 * hid}, 24), h0 = random({1, 1, hid}, 25);
  for (int lbr = 0; lbr < 2; ++lbr) {
    SCOPED_TRACE("linear_before_reset " + std::to_string(lbr));
    // The empty fifth input name leaves out the sequence lengths while keeping h0 in the sixth
    // slot, and the empty first output name leaves out Y. The state is still read as result 1, and
    // an empty Array fills the matching place among the inputs.
    Node n = Node("GRU", {"x", "w", "r", "b", "", "h0"}, {"", "h"});
    n.i("hidden_size", hid).i("linear_before_reset", lbr);
    const std::vector<Array> got = run(n, {x, w, r, b, Array(), h0});
    const std::vector<double> want = gru_step(x, w, r, b, h0.to_vector<double>(), lbr == 1);
    for (int64_t j = 0; j < hid; ++j) EXPECT_NEAR(got[1].at<double>(j), want[j], 1e-5);
  }
}

TEST(NnRecurrent, ActivationParametersAndClip) {
  // One step of a single-unit RNN: H = f(x * w + b) with a pre-activation of -2.
  const Array x = F({1}, {1, 1, 1}), w = F({-2}, {1, 1, 1}), r = F({0}, {1, 1, 1}), b = F({0, 0}, {1, 2});
  struct Case {
    std::string name;
    onnx::NodeProto node;
    float want;
  };
  // Each case below copies this base node before adding attributes, so none of them sees the
  // attributes of another.
  const Node rnn = Node("RNN", {"x", "w", "r", "b"}, {"", "h"}).i("hidden_size", 1);
  // From -2, LeakyRelu gives 0.5 * -2 = -1 and Affine gives 3 * -2 + 1 = -5. In the clip case -2
  // is first bounded to -0.5 and then goes through the default Tanh; clipping after the activation
  // would give -0.5 itself.
  const std::vector<Case> cases = {
      {"LeakyRelu takes the first alpha",
       with_strings(Node(rnn).floats("activation_alpha", {0.5f}), "activations", {"LeakyRelu"}), -1.0f},
      {"Affine takes alpha and beta",
       with_strings(Node(rnn).floats("activation_alpha", {3}).floats("activation_beta", {1}), "activations",
                    {"Affine"}),
       -5.0f},
      {"clip bounds the pre-activation", Node(rnn).f("clip", 0.5f).proto(), std::tanh(-0.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(run(c.node, {x, w, r, b})[1].at<float>(0), c.want, 1e-6);
  }
}

TEST(NnRecurrent, SequenceLengthsInBothDirections) {
  check_sequence_lengths("RNN", 1, false);
  check_sequence_lengths("GRU", 3, false);
  check_sequence_lengths("LSTM", 4, true);
}

TEST(NnErrors, ModelDataOutOfRange) {
  struct Case {
    std::string name;
    Node node;
    std::vector<Array> inputs;
    std::string error;
  };
  const Array img = iota({1, 4, 4, 4});
  // Each input breaks one rule. The transposed convolution has a natural size of 4 and pads of 6,
  // leaving -2. MaxUnpool grows one cell to 2 x 2, whose indices end at 3. A DFT length of 16
  // gives 16 / 2 + 1 = 9 bins up to 4000 Hz, below the requested 8000. The last LSTM case picks a
  // hidden_size that fits in int64, while the 8 * hidden_size values of its bias row would not.
  const std::vector<Case> cases = {
      {"group not dividing the channels",
       Node("Conv", 2).i("group", 3),
       {img, iota({3, 1, 1, 1})},
       "group 3 does not divide"},
      {"weights of other channels", Node("Conv", 2), {img, iota({2, 3, 1, 1})}, "expect 3 channels per group"},
      {"kernel beyond the padded input", Node("Conv", 2), {img, iota({1, 4, 5, 5})}, "exceeds the padded input"},
      {"negative pads", Node("Conv", 2).ints("pads", {-1, 0, 0, 0}), {img, iota({1, 4, 1, 1})}, "must not be negative"},
      {"zero stride", Node("Conv", 2).ints("strides", {0, 1}), {img, iota({1, 4, 1, 1})}, "must be positive"},
      {"transpose pads beyond the output",
       Node("ConvTranspose", 2).ints("pads", {3, 3, 3, 3}),
       {img, iota({4, 1, 1, 1})},
       "negative output size"},
      {"pool pads not below the kernel",
       Node("MaxPool", 1).ints("kernel_shape", {2, 2}).ints("pads", {2, 0, 0, 0}),
       {img},
       "smaller than kernel_shape"},
      {"pool without kernel_shape", Node("AveragePool", 1), {img}, "kernel_shape is required"},
      {"RoiAlign batch index",
       Node("RoiAlign", 3),
       {img, F({0, 0, 1, 1}, {1, 4}), I({1})},
       "out of range for a batch of 1"},
      {"MaxRoiPool batch index",
       Node("MaxRoiPool", 2).ints("pooled_shape", {1, 1}),
       {img, F({2, 0, 0, 1, 1}, {1, 5})},
       "out of range for a batch of 1"},
      {"MaxUnpool index",
       Node("MaxUnpool", 2).ints("kernel_shape", {2, 2}).ints("strides", {2, 2}),
       {F({1}, {1, 1, 1, 1}), I({4}, {1, 1, 1, 1})},
       "index 4 is out of range"},
      {"NMS scores of other boxes",
       Node("NonMaxSuppression", 2),
       {F({0, 0, 1, 1}, {1, 1, 4}), F({1, 1}, {1, 1, 2})},
       "do not match boxes"},
      {"sequence length beyond the sequence",
       Node("GRU", 5).i("hidden_size", 1),
       {iota({2, 1, 1}), iota({1, 3, 1}), iota({1, 3, 1}), iota({1, 6}), Array::from_vector(std::vector<int32_t>{3})},
       "out of range [0, 2]"},
      {"einsum terms and inputs", Node("Einsum", 1).s("equation", "ij,jk->ik"), {iota({2, 2})}, "2 terms for 1 inputs"},
      {"gemm inner dimensions", Node("Gemm", 2), {iota({2, 3}), iota({2, 3})}, "inner dimensions"},
      {"softmax axis", Node("Softmax", 1).i("axis", 3), {iota({2, 2})}, "axis 3 is out of range"},
      {"per-axis scale count", Node("QuantizeLinear", 2).i("axis", 1), {iota({2, 3}), F({1, 1})}, "hold 3 values"},
      {"mel bins beyond Nyquist",
       Node("MelWeightMatrix", 5),
       {Array::scalar<int64_t>(4), Array::scalar<int64_t>(16), Array::scalar<int64_t>(8000), Array::scalar<float>(0),
        Array::scalar<float>(8000)},
       "beyond the 9 spectrogram bins"},
      {"frame longer than the signal",
       Node("STFT", 4),
       {iota({1, 4, 1}), Array::scalar<int64_t>(1), Array(), Array::scalar<int64_t>(8)},
       "out of range for a signal of 4"},
      {"DFT over the complex axis", Node("DFT", 1).i("axis", 2), {iota({1, 4, 1})}, "must name a signal dimension"},
      {"hidden size beyond the range",
       Node("LSTM", 3).i("hidden_size", std::numeric_limits<int64_t>::max() / 4),
       {iota({1, 1, 1}), iota({1, 4, 1}), iota({1, 4, 1})},
       "is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = c.node;
    std::vector<Array> ins = c.inputs;
    // An empty array stands for an absent optional input.
    onnx::NodeProto p = n.proto();
    std::vector<const Array*> ptrs;
    for (size_t i = 0; i < ins.size(); ++i)
      ptrs.push_back(ins[i].size() == 0 && ins[i].ndim() == 1 ? nullptr : &ins[i]);
    try {
      // Reaching the next line means the kernel accepted the data. That failure is not fatal, so
      // the remaining cases still run. Only ValueError is caught here; any other exception leaves
      // the loop and fails the test.
      call_kernel(p, 17, ptrs);
      ADD_FAILURE() << "no error, expected one with '" << c.error << "'";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace vexa::test
