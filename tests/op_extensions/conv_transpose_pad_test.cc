// uxConvTransposePad against its formulas: frames of kernel - pad - 1 (negative ones cut),
// input pixels strides apart, zeros between; and a stride-1 Conv over it equal to the
// transposed convolution.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// An empty strides or pads list leaves that attribute off the node, so the operator falls back on
// its default. kernel_shape is set in every case.
onnx::NodeProto pad_node(Ints kernel, Ints strides, Ints pads) {
  std::vector<onnx::AttributeProto> attrs = {attr("kernel_shape", kernel)};
  if (!strides.empty()) attrs.push_back(attr("strides", strides));
  if (!pads.empty()) attrs.push_back(attr("pads", pads));
  return make_node("uxConvTransposePad", {"x"}, {"y"}, "k", attrs);
}

// The output by the reference's own loop over output positions.
Array by_formula(const Array& x, Ints k, Ints s, Ints p) {
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3);
  // The pads are ordered top, left, bottom, right. Kernel 3 with pad 1 gives a border of 1, pad 2
  // a border of 0, and kernel 1 with pad 1 gives -1, which cuts a row or column instead of adding
  // one.
  const int64_t top = k[0] - p[0] - 1, left = k[1] - p[1] - 1;
  // The rows spread out to (h - 1) * stride + 1, then both borders are added. Two rows at stride 2
  // with kernel 3 and pads 1 make 3 + 1 + 1 = 5.
  const int64_t nh = (h - 1) * s[0] + 1 + top + (k[0] - p[2] - 1);
  const int64_t nw = (w - 1) * s[1] + 1 + left + (k[1] - p[3] - 1);
  const std::vector<double> in = x.to_vector<double>();
  // Everything starts as zero, so the borders and the gaps between pixels need no writes of their
  // own.
  std::vector<double> out(static_cast<size_t>(n * c * nh * nw), 0.0);
  for (int64_t ho = 0; ho < nh; ++ho) {
    // The position within the spread input. With top = -1 it starts at 1 for the first output row,
    // so input row 0 is not reached.
    const int64_t th = ho - top;
    // The sign test cannot be dropped: -2 % 2 is 0 in C++, so at stride 2 an offset of -2 would
    // pass as input row -1. The last test leaves the bottom border at zero.
    if (th < 0 || th % s[0] != 0 || th / s[0] >= h) continue;
    for (int64_t wo = 0; wo < nw; ++wo) {
      const int64_t tw = wo - left;
      if (tw < 0 || tw % s[1] != 0 || tw / s[1] >= w) continue;
      // Batch entries and channels are treated alike, so they are walked as n * c independent
      // planes.
      for (int64_t b = 0; b < n * c; ++b)
        out[static_cast<size_t>((b * nh + ho) * nw + wo)] =
            in[static_cast<size_t>(((b * h) + th / s[0]) * w + tw / s[1])];
    }
  }
  return Array::from_vector(out, {n, c, nh, nw});
}

TEST(ConvTransposePad, AgainstTheFormulas) {
  struct Case {
    std::string name;
    Shape x;
    Ints kernel, strides, pads;
    // For the uneven pads {0, 1, 2, 0} the borders are top 2, left 1, bottom 0 and right 2; at
    // stride 1 a 2 x 2 input becomes 2 + 2 + 0 = 4 by 2 + 1 + 2 = 5.
    Shape out;
  };
  const Case cases[] = {
      {"stride 2, borders 1", {1, 1, 2, 2}, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1, 5, 5}},
      {"borders 0: the input itself", {1, 2, 3, 4}, {3, 3}, {1, 1}, {2, 2, 2, 2}, {1, 2, 3, 4}},
      {"borders 2 all round", {1, 1, 3, 2}, {3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1, 7, 6}},
      {"uneven pads", {1, 1, 2, 2}, {3, 3}, {1, 1}, {0, 1, 2, 0}, {1, 1, 4, 5}},
      {"a negative top border cuts input row 0", {1, 1, 3, 2}, {1, 1}, {1, 1}, {1, 0, 0, 0}, {1, 1, 2, 2}},
      {"negative borders on every side, stride 3", {2, 3, 4, 5}, {2, 3}, {3, 2}, {2, 3, 3, 4}, {2, 3, 7, 6}},
      {"strides 3 and 5", {2, 3, 3, 2}, {3, 4}, {3, 5}, {1, 0, 1, 2}, {2, 3, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = pad_node(c.kernel, c.strides, c.pads);
    const auto r = extend_shape_infer(any_graph(), node, {to_dims(c.x)}, {DType::float32});
    EXPECT_EQ(r.shapes.at(0), to_dims(c.out));
    const Array x = random_array(c.x, 3);
    OrderedMap<std::string, Array> inters;
    const Array y = extend_infer(any_graph(), node, {x}, inters, nullptr).at(0);
    // A wrong shape ends the test here, before the values are compared.
    ASSERT_EQ(y.shape(), c.out);
    // Equality is exact because the operator copies values without arithmetic, and a float passes
    // through double and back unchanged.
    EXPECT_EQ(y.to_vector<float>(),
              by_formula(x, c.kernel, c.strides, c.pads).astype(DType::float32).to_vector<float>());
  }
  // The first case by hand: the four pixels at [1 + 2i, 1 + 2j].
  OrderedMap<std::string, Array> inters;
  const Array y = extend_infer(any_graph(), pad_node({3, 3}, {2, 2}, {1, 1, 1, 1}),
                               {Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 1, 2, 2})}, inters, nullptr)
                      .at(0);
  std::vector<float> want(25, 0.0f);
  // In the 5 x 5 output pixel [i, j] sits at (1 + 2i) * 5 + 1 + 2j, which gives 6, 8, 16 and 18.
  want[6] = 1, want[8] = 2, want[16] = 3, want[18] = 4;
  EXPECT_EQ(y.to_vector<float>(), want);
}

TEST(ConvTransposePad, ElementTypesAndDefaults) {
  // Values are copied: an integer or float16 input keeps its type, as its shape says.
  OrderedMap<std::string, Array> inters;
  for (DType t : {DType::int32, DType::float16}) {
    const Array x = iota({1, 2, 2, 2}, t);
    const auto node = pad_node({2, 2}, {2, 2}, {0, 0, 0, 0});
    const Array y = extend_infer(any_graph(), node, {x}, inters, nullptr).at(0);
    EXPECT_EQ(y.dtype(), t);
    EXPECT_EQ(extend_shape_infer(any_graph(), node, {to_dims({1, 2, 2, 2})}, {t}).dtypes.at(0), t);
    // Small int32 and float16 values are exact in double, so one exact comparison covers both
    // types.
    EXPECT_EQ(y.astype(DType::float64).to_vector<double>(),
              by_formula(x, {2, 2}, {2, 2}, {0, 0, 0, 0}).to_vector<double>());
  }
  // Without strides and pads: [1, 1] and zeros, also while the graph is being typed.
  install_op_extension_hooks();
  IRGraph ir(ModelBuilder()
                 .input("x", Ints{1, 1, 2, 3})
                 .node("uxConvTransposePad", {"x"}, {"y"}, "k", {attr("kernel_shape", Ints{2, 2})})
                 .output("y")
                 .build());
  // The node is taken from the typed graph and run directly, with only kernel_shape set.
  const Array y = extend_infer(ir, ir.node().Get(0), {iota({1, 1, 2, 3})}, inters, nullptr).at(0);
  // Kernel 2 without pads gives borders of 1 on every side: 2 + 1 + 1 = 4 rows and 3 + 1 + 1 = 5
  // columns.
  EXPECT_EQ(y.shape(), (Shape{1, 1, 4, 5}));
}

TEST(ConvTransposePad, Refusals) {
  OrderedMap<std::string, Array> inters;
  const auto node = pad_node({3, 3}, {1, 1}, {0, 0, 0, 0});
  // The kernel and the shape function each check the rank, so both are called, with inputs of
  // different rank.
  EXPECT_EQ(error_of([&] {
              extend_infer(any_graph(), node, {iota({1, 2, 3})}, inters, nullptr);
            }),
            "uxConvTransposePad('k'): the input has 3 dimensions, not 4");
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), node, {to_dims({2, 3})}, {DType::float32});
            }),
            "uxConvTransposePad('k'): the input has 2 dimensions, not 4");
  // The stride is the divisor when output rows are mapped back to input rows, so 0 must be refused
  // first; the message names the axis.
  EXPECT_EQ(error_of([&] {
              extend_infer(any_graph(), pad_node({3, 3}, {0, 1}, {0, 0, 0, 0}), {iota({1, 1, 2, 2})}, inters, nullptr);
            }),
            "uxConvTransposePad('k'): stride 0 along height is not positive");
  // Pads so large that nothing is left.
  EXPECT_NE(error_of([&] {
              // Kernel 1 with pad 2 gives borders of -2 above and below, so the height would be 3
              // - 4 = -1. Only the telling part of the message is compared.
              extend_infer(any_graph(), pad_node({1, 1}, {1, 1}, {2, 0, 2, 0}), {iota({1, 1, 3, 3})}, inters, nullptr);
            }).find("gives no output extent"),
            std::string::npos);
}

// A stride-1 Conv of the transformed weight over the pad operator's output is the
// transposed convolution (the lowering the conv rules make), output_padding included.
TEST(ConvTransposePad, StrideOneConvGivesTheTransposedConvolution) {
  // The second graph contains uxConvTransposePad, which is no standard ONNX operator, so the hooks
  // are installed before any graph is built.
  install_op_extension_hooks();
  struct Case {
    Shape x;
    Ints kernel, strides, pads, output_padding;
    int64_t group;
  };
  const Case cases[] = {{{1, 2, 4, 3}, {3, 3}, {3, 3}, {1, 1, 1, 1}, {0, 0}, 1},
                        {{1, 4, 3, 3}, {3, 2}, {5, 3}, {0, 1, 2, 0}, {1, 2}, 2}};
  for (const Case& c : cases) {
    // m is the number of output channels per group. ConvTranspose takes its weight as [cin, m, kh,
    // kw], whereas Conv wants [m * group, cin / group, kh, kw].
    const int64_t cin = c.x[1], m = 3;
    const Array w = random_array({cin, m, c.kernel[0], c.kernel[1]}, 5);
    // W'[g * M + o, i, a, b] = W[g * Cg + i, o, kh - 1 - a, kw - 1 - b]
    const int64_t cg = cin / c.group, kh = c.kernel[0], kw = c.kernel[1];
    std::vector<float> wv = w.to_vector<float>(), wn(wv.size());
    // Swaps the two channel axes within each group and turns the kernel by 180 degrees, since Conv
    // slides its kernel unflipped. With two groups of two input channels, g = 1, o = 2, i = 0
    // fills W'[5, 0] from W[2, 2].
    for (int64_t g = 0; g < c.group; ++g)
      for (int64_t o = 0; o < m; ++o)
        for (int64_t i = 0; i < cg; ++i)
          for (int64_t a = 0; a < kh; ++a)
            for (int64_t b = 0; b < kw; ++b)
              wn[static_cast<size_t>((((g * m + o) * cg + i) * kh + a) * kw + b)] =
                  wv[static_cast<size_t>((((g * cg + i) * m + o) * kh + (kh - 1 - a)) * kw + (kw - 1 - b))];
    ModelBuilder ref, low;
    // Both graphs use the names x and y, so one feed can drive the two sessions.
    ref.input("x", c.x).init("w", w).output("y");
    ref.node("ConvTranspose", {"x", "w"}, {"y"}, "d",
             {attr("strides", c.strides), attr("pads", c.pads), attr("output_padding", c.output_padding),
              attr("group", c.group)});
    low.input("x", c.x).init("w", Array::from_vector(wn, {m * c.group, cg, kh, kw})).output("y");
    low.node("uxConvTransposePad", {"x"}, {"p"}, "pad",
             {attr("kernel_shape", c.kernel), attr("strides", c.strides), attr("pads", c.pads)});
    // output_padding becomes padding at the bottom and right of the Conv. In the second case the
    // pad operator yields 11 + 2 + 0 = 13 rows, and the Conv gives 13 + 1 - 3 + 1 = 12, the height
    // of the ConvTranspose.
    low.node("Conv", {"p", "w"}, {"y"}, "conv",
             {attr("kernel_shape", c.kernel), attr("pads", Ints{0, 0, c.output_padding[0], c.output_padding[1]}),
              attr("group", c.group)});
    IRGraph ir_ref(ref.build()), ir_low(low.build());
    const SessionFeed feed = seeded_feed(ir_ref, 1);
    const Array want = Session(ir_ref).run(feed).at(0);
    const Array got = Session(ir_low).run(feed).at(0);
    expect_outputs_close(got, want, 1e-5, 1e-5);
  }
}

}  // namespace
}  // namespace vexa
