// Ranges of constant inputs and the per-channel layouts of their parameters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

using test::attr;
using test::Doubles;
using test::node_of;
using test_common::error_of;

// 0, 1, 2, ... as float32.
Array iota(Shape shape) {
  Array a(DType::float32, shape);
  float v = 0;
  // Each element equals its flat storage offset, so expected ranges can be worked out by hand: in
  // a {4, 3} array, element [2][1] holds 2 * 3 + 1 = 7.
  for (float& x : a.mutable_values<float>()) x = v++;
  return a;
}

// One graph holding every operator form the layouts distinguish.
std::unique_ptr<IRGraph> op_graph() {
  // Recurrent widths derive from H: with H = 2, W and R have 4H = 8 rows per direction, the bias
  // rows hold 8H = 16 values and the peephole rows 3H = 6. Changing H also changes the expected
  // numbers in the tests below.
  const int64_t H = 2;
  return test::ModelBuilder()
      .input("x", {1, 3, 5, 5})
      .input("x1", {1, 3, 5})
      .input("xt", {1, 4, 3, 3})
      .input("g", {2, 3})
      .input("seq", {2, 1, 3})
      .input("m", {2, 3, 4})
      .init("w", iota({4, 3, 3, 3}), false)
      .init("b", iota({4}), false)
      .init("w1", iota({4, 3, 3}), false)
      .init("wt", iota({4, 3, 2, 2}), false)
      .init("wt2", iota({4, 3, 2, 2}), false)
      .init("wdw", iota({4, 1, 2, 2}), false)
      .init("B", iota({3, 5}), false)
      .init("Bt", iota({5, 3}), false)
      .init("C", iota({5}), false)
      .init("C2", iota({2, 5}), false)
      .init("A", iota({2, 3}), false)
      .init("W", iota({2, 4 * H, 3}), false)
      .init("R", iota({2, 4 * H, H}), false)
      .init("Bl", iota({2, 8 * H}), false)
      .init("P", iota({2, 3 * H}), false)
      .init("Wf", iota({1, 4 * H, 3}), false)
      .init("Pf", iota({1, 3 * H}), false)
      .init("Rf", iota({1, 4 * H, H}), false)
      .init("mw", iota({4, 6}), false)
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
      .node("Conv", {"x", "x", "b"}, {"cc"}, "conv_computed", {})
      .node("Conv", {"x1", "w1"}, {"c1"}, "conv1d")
      .node("ConvTranspose", {"xt", "wt"}, {"t1"}, "deconv")
      .node("ConvTranspose", {"xt", "wt2"}, {"t2"}, "deconv_g2", {attr("group", int64_t{2})})
      .node("ConvTranspose", {"xt", "wdw"}, {"t3"}, "deconv_dw", {attr("group", int64_t{4})})
      .node("Gemm", {"g", "B", "C"}, {"y"}, "gemm")
      .node("Gemm", {"g", "Bt", "C2"}, {"yt"}, "gemm_t", {attr("transB", int64_t{1})})
      .node("Gemm", {"A", "g", ""}, {"ya"}, "gemm_a", {attr("transB", int64_t{1})})
      .node("LSTM", {"seq", "W", "R", "Bl", "", "", "", "P"}, {"ly"}, "lstm",
            {attr("hidden_size", H), attr("direction", "bidirectional")})
      .node("LSTM", {"seq", "Wf", "Rf", "", "", "", "", "Pf"}, {"lf"}, "lstm_f", {attr("hidden_size", H)})
      .node("MatMul", {"m", "mw"}, {"mm"}, "matmul")
      .output("c", {1, 4, 3, 3})
      .output("cc", {1, 3, 3, 3})
      .output("c1", {1, 4, 3})
      .output("t1", {1, 3, 4, 4})
      .output("t2", {1, 6, 4, 4})
      .output("t3", {1, 4, 4, 4})
      .output("y", {2, 5})
      .output("yt", {2, 5})
      .output("ya", {2, 2})
      .output("ly", {2, 2, 1, H})
      .output("lf", {2, 1, 1, H})
      .output("mm", {2, 3, 6})
      .ir();
}

// Each row asks for the range of one constant input and checks the minima, the maxima and the
// method reported back. Asking for "channel" may yield "layer", as for the bias of conv_computed
// and the matmul weight, and then there is a single range.
TEST(ConstRange, PerChannelBlocks) {
  auto ir = op_graph();
  // qmethod is what the call requests, while method is what the result must report; they differ
  // where the layout falls back to one range.
  struct Case {
    const char *node, *inp, *qmethod;
    Doubles min, max;
    const char* method;
  };
  // Blocks need not be contiguous. In wt, index 0 of axis 1 covers offsets 0-3, 12-15, 24-27 and
  // 36-39, hence 0 and 39. With group 2 the same index splits into 0-3 with 12-15, giving 0 and
  // 15, and 24-27 with 36-39, giving 24 and 39. Bl has rows of 16, so its input halves are 0-7 and
  // 16-23, hence 0 and 23.
  const Case cases[] = {
      {"conv", "w", "channel", {0, 27, 54, 81}, {26, 53, 80, 107}, "channel"},
      {"conv", "b", "channel", {0, 1, 2, 3}, {0, 1, 2, 3}, "channel"},
      {"conv_computed", "b", "channel", {0}, {3}, "layer"},  // the weight is computed
      {"deconv", "wt", "channel", {0, 4, 8}, {39, 43, 47}, "channel"},
      // group 2: rows 0-1, then rows 2-3, one range per index of axis 1
      {"deconv_g2", "wt2", "channel", {0, 4, 8, 24, 28, 32}, {15, 19, 23, 39, 43, 47}, "channel"},
      {"gemm", "B", "channel", {0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}, "channel"},   // columns
      {"gemm_t", "Bt", "channel", {0, 3, 6, 9, 12}, {2, 5, 8, 11, 14}, "channel"},  // rows
      {"gemm_a", "A", "channel", {0, 3}, {2, 5}, "channel"},                        // rows of A
      {"gemm", "C", "channel", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, "channel"},
      {"gemm_t", "C2", "channel", {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, "channel"},
      {"matmul", "mw", "channel", {0}, {23}, "layer"},
      {"conv", "w", "layer", {0}, {107}, "layer"},
      {"lstm", "Bl", "layer", {0, 8}, {23, 31}, "layer"},  // input biases, then recurrence biases
      {"lstm", "Bl", "", {0, 8}, {23, 31}, ""},
      {"lstm", "W", "layer", {0}, {47}, "layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.inp + " " + c.qmethod);
    const ConstRange r = get_const_min_max(*ir, node_of(*ir, c.node), c.inp, c.qmethod);
    // Exact comparison works because the values are small integers, which both float32 and double
    // represent exactly.
    EXPECT_EQ(r.min, c.min);
    EXPECT_EQ(r.max, c.max);
    EXPECT_EQ(r.qmethod, c.method);
  }
  // W is {2, 8, 3}, so per channel there is one range for each row of three values; range 9 is the
  // second row of the second direction and starts at 9 * 3 = 27.
  const ConstRange w = get_const_min_max(*ir, node_of(*ir, "lstm"), "W", "channel");
  EXPECT_EQ(w.min.size(), 16u);  // directions x 4H rows
  EXPECT_EQ(w.min[9], 27.0);
  // Per channel, a recurrent bias or peephole gets one range per value: 2 * 16 = 32 for Bl and 2 *
  // 6 = 12 for P. The "layer" rows above give Bl two ranges instead.
  const ConstRange bl = get_const_min_max(*ir, node_of(*ir, "lstm"), "Bl", "channel");
  EXPECT_EQ(bl.min.size(), 32u);
  EXPECT_EQ(get_const_min_max(*ir, node_of(*ir, "lstm"), "P", "channel").min.size(), 12u);
  // A given array is measured; the channel count comes from the graph.
  Array other = iota({4});
  // The graph's own b holds 2 at this position, so seeing -7 in the result proves that the passed
  // array was the one measured.
  other.mutable_data<float>()[2] = -7;
  EXPECT_EQ(get_const_min_max(*ir, node_of(*ir, "conv"), "b", "channel", other).min, (Doubles{0, 1, -7, 3}));
}

// float32 blocks are reduced eight lanes at a time; float64 ones element by element. The two
// must give the same ranges: NaN in a vector part or a tail, a zero extreme signed by the first
// zero of the blocks in order, contiguous and strided blocks.
TEST(ConstRange, Float32BlocksEqualTheElementScan) {
  auto ir = op_graph();
  struct Form {
    const char *node, *inp, *qmethod;
    // Shape of the array handed to the call, not of the graph's initializer; the node and input
    // name only select how that array is cut into blocks.
    Shape shape;
  };
  const Form forms[] = {
      {"conv", "w", "channel", {4, 37}},              // rows: a vector part and a tail
      {"conv", "w", "channel", {2, 1000}},            //
      {"gemm", "B", "channel", {70, 5}},              // columns: 70 blocks of one
      {"deconv_g2", "wt2", "channel", {4, 3, 8, 8}},  // two strided blocks of 64
      {"matmul", "mw", "channel", {40, 50}},          // the whole tensor
  };
  // The zero variants are named after the sign of the first zero planted in the whole array. A
  // later block may meet the other sign first: with {4, 37}, the second block covers offsets 37-73
  // and reaches the second zero at 50 before the first at 72. The expected sign therefore comes
  // from the float64 scan, not from a table.
  enum Variant { plain, nan_early, nan_tail, min_zero_neg_first, min_zero_pos_first, max_zero_neg_first };
  for (const Form& f : forms)
    for (Variant v : {plain, nan_early, nan_tail, min_zero_neg_first, min_zero_pos_first, max_zero_neg_first}) {
      SCOPED_TRACE(std::string(f.node) + " " + shape_str(f.shape) + " variant " + std::to_string(v));
      Array a(DType::float32, f.shape);
      // The seed is fixed per variant, so a failing combination sees the same numbers when it is
      // run again.
      std::mt19937 rng(static_cast<unsigned>(v) + 7);
      std::normal_distribution<float> dist(0.0f, 2.0f);
      // x views the storage of a, so all the edits below must come before a is measured or
      // converted.
      std::span<float> x = a.mutable_values<float>();
      for (float& e : x) e = dist(rng);
      const size_t n = x.size();
      const auto zeros = [&](float first, float second, float sign) {
        // Moves every value at least 0.5 away from zero, onto the side given by sign, so that the
        // planted zeros become the extreme. A value of -1.25 becomes 1.75 with sign 1, leaving
        // zero as the minimum, and -1.75 with sign -1, leaving zero as the maximum.
        for (float& e : x) e = sign * std::abs(e) + sign * 0.5f;
        // In each 64 values the first zero in a later lane group than the other: a fold by
        // lanes alone would take the other's sign.
        for (size_t i = 0; i < n; ++i)
          if (i % 64 == 8)
            x[i] = first;
          else if (i % 64 == 33 || i % 64 == 50)
            x[i] = second;
      };
      if (v == nan_early) x[1] = std::nanf("");
      // The last offset falls in a tail when the block length is no multiple of eight: in {4, 37}
      // it is position 36 of its block, past the 32 values that fill whole groups of eight.
      if (v == nan_tail) x[n - 1] = std::nanf("");
      if (v == min_zero_neg_first) zeros(-0.0f, 0.0f, 1);
      if (v == min_zero_pos_first) zeros(0.0f, -0.0f, 1);
      if (v == max_zero_neg_first) zeros(-0.0f, 0.0f, -1);
      const ConstRange got = get_const_min_max(*ir, node_of(*ir, f.node), f.inp, f.qmethod, a);
      // Widening float32 to float64 is exact and keeps the sign of zero, so a difference between
      // the two results can only come from how the blocks are reduced.
      const ConstRange want = get_const_min_max(*ir, node_of(*ir, f.node), f.inp, f.qmethod, a.astype(DType::float64));
      // This must stop the test on a mismatch, because the loop below indexes both results with
      // the size of the first.
      ASSERT_EQ(got.min.size(), want.min.size());
      EXPECT_EQ(got.qmethod, want.qmethod);
      for (size_t k = 0; k < got.min.size(); ++k) {
        // Comparing bits is essential: as doubles, NaN never equals NaN, which would fail matching
        // results, and -0.0 equals 0.0, which would hide a wrong sign.
        EXPECT_EQ(std::bit_cast<uint64_t>(got.min[k]), std::bit_cast<uint64_t>(want.min[k])) << "min " << k;
        EXPECT_EQ(std::bit_cast<uint64_t>(got.max[k]), std::bit_cast<uint64_t>(want.max[k])) << "max " << k;
      }
    }
}

// Runs the layout step on numbered scales and zero points, so a result shows by its values where
// each entry went. The tensor pointer is null when the graph has no constant under that name, and
// t has to stay alive through the call because the pointer refers into it.
ScaleZpLayout layout(const IRGraph& ir, const char* node, const char* name, const char* qmethod, int64_t entries) {
  QuantRecord par;
  set_text(par, qkey::qmethod, qmethod);
  const Array s = iota({entries}), z = iota({entries});
  const std::optional<Array> t = ir.get_const(name);
  return _adjust_scale_zp(s, z, par, name, t ? &*t : nullptr, &node_of(ir, node), &ir);
}

TEST(ScaleZpLayout, Shapes) {
  auto ir = op_graph();
  struct Case {
    const char *node, *name, *qmethod;
    // Number of scale entries supplied; it has to fit the layout, for example one per row of w or
    // groups times axis 1 for wt2, 2 * 3 = 6.
    int64_t entries;
    Shape shape;
    bool native;
  };
  // The expected shapes keep the channel axis and set the others to 1, so they broadcast against
  // the tensor: {4, 1, 1, 1} against w of {4, 3, 3, 3}. For wdw, with four groups and a single
  // index on axis 1, the channels lie on axis 0. The LSTM rows expect the native flag for one
  // direction but not for two.
  const Case cases[] = {
      {"conv", "w", "channel", 4, {4, 1, 1, 1}, true},
      {"conv1d", "w1", "channel", 4, {4, 1, 1}, true},
      {"conv", "b", "channel", 4, {4}, true},
      {"deconv", "wt", "channel", 3, {1, 3, 1, 1}, true},
      {"deconv_dw", "wdw", "channel", 4, {4, 1, 1, 1}, true},
      {"deconv_g2", "wt2", "channel", 6, {4, 3, 1, 1}, true},  // expanded over each group's rows
      {"gemm_t", "Bt", "channel", 5, {5, 1}, true},
      {"gemm", "B", "channel", 5, {1, 5}, true},
      {"gemm_a", "A", "channel", 2, {2, 1}, true},
      {"gemm", "C", "channel", 5, {5}, true},
      {"matmul", "mw", "channel", 6, {1, 6}, false},
      {"lstm", "W", "channel", 16, {2, 8, 1}, false},
      {"lstm_f", "Wf", "channel", 8, {1, 8, 1}, true},
      {"lstm", "Bl", "channel", 32, {2, 16}, false},
      {"lstm_f", "Pf", "channel", 6, {1, 6}, true},
      {"lstm", "P", "channel", 12, {2, 6}, false},
      {"conv", "w", "layer", 1, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.name);
    const ScaleZpLayout l = layout(*ir, c.node, c.name, c.qmethod, c.entries);
    EXPECT_EQ(l.scale.shape(), c.shape);
    EXPECT_EQ(l.zp.shape(), c.shape);
    EXPECT_EQ(l.use_nativeops, c.native);
  }
  // Each group's three entries repeat for both of its rows: rows 0 and 1 take 0, 1, 2 and rows 2
  // and 3 take 3, 4, 5, which makes 4 * 3 = 12 values.
  const ScaleZpLayout g2 = layout(*ir, "deconv_g2", "wt2", "channel", 6);
  EXPECT_EQ(g2.scale.to_vector<float>(), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));

  // The per-layer parameters of a recurrent bias spread over its row.
  QuantRecord par;
  set_text(par, qkey::qmethod, "layer");
  // The odd width pins down the split: 5 / 2 rounds down to 2, so the first scale covers two
  // positions and the second the remaining three.
  const Array bias = iota({2, 5});
  const ScaleZpLayout l =
      _adjust_scale_zp(Array::from_vector(std::vector<float>{0.5f, 0.25f}),
                       Array::from_vector(std::vector<float>{1, 2}), par, "Bl", &bias, &node_of(*ir, "lstm"), ir.get());
  // A single row is enough, since it broadcasts over both directions of the {2, 5} bias.
  EXPECT_EQ(l.scale.shape(), (Shape{1, 5}));
  EXPECT_EQ(l.scale.to_vector<float>(), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0.25f}));
  EXPECT_EQ(l.zp.to_vector<float>(), (std::vector<float>{1, 1, 2, 2, 2}));
  EXPECT_TRUE(l.use_nativeops);

  // Per-channel matrix product input A of rank 3.
  QuantRecord ch;
  set_text(ch, qkey::qmethod, "channel");
  // m is a graph input without constant data, so the array passed here supplies the rank. The
  // three entries land on the second to last axis, the rows of A, whereas mw above has its entries
  // on the last axis.
  const Array a3(DType::float32, {2, 3, 4});
  EXPECT_EQ(_adjust_scale_zp(iota({3}), iota({3}), ch, "m", &a3, &node_of(*ir, "matmul"), ir.get()).scale.shape(),
            (Shape{1, 3, 1}));
}

// The first three checks fix the exact message, while the last only requires that some error
// occurs. There, 15 entries cannot be spread over the two directions of W, which takes 16.
TEST(ScaleZpLayout, Errors) {
  auto ir = op_graph();
  QuantRecord par;
  set_text(par, qkey::qmethod, "channel");
  // The entry counts used with this array, 4 for axis 0 and 3 for axis 1, match its dimensions, so
  // the rank of five is what gets refused.
  const Array five(DType::float32, {4, 3, 3, 3, 1});
  EXPECT_EQ(error_of([&] { _adjust_scale_zp(iota({4}), iota({4}), par, "w", &five, &node_of(*ir, "conv"), ir.get()); }),
            "Not support dims = 5 in Conv(conv)!");
  EXPECT_EQ(
      error_of([&] { _adjust_scale_zp(iota({3}), iota({3}), par, "wt", &five, &node_of(*ir, "deconv"), ir.get()); }),
      "Not support dims = 5 in ConvTranspose(deconv)!");
  // A copy is edited, so the graph keeps its MatMul node; the node name is unchanged and still
  // appears in the message.
  onnx::NodeProto mm = node_of(*ir, "matmul");
  mm.set_op_type("uxMatMul");
  EXPECT_EQ(error_of([&] { _adjust_scale_zp(iota({6}), iota({6}), par, "mw", nullptr, &mm, ir.get()); }),
            "Unsupport op_type uxMatMul for channel for 'matmul'");
  // Entries that the fixed dimensions do not divide: the reshape refuses them.
  EXPECT_NE(
      error_of([&] { _adjust_scale_zp(iota({15}), iota({15}), par, "W", nullptr, &node_of(*ir, "lstm"), ir.get()); }),
      "<no error>");
}

}  // namespace
}  // namespace vexa
