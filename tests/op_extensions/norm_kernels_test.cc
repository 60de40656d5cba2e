// The uxNorm kernel: its four modes against their formulas, scale and bias, the defaults,
// and the intermediates of layer mode on "t3".
#include <gtest/gtest.h>

#include <cmath>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// n_inputs keeps the first of x, w and b: 1 is the data alone, 2 adds the scale, 3 the bias. It
// should stay within 1 to 3, as resize would pad a larger count with empty names.
onnx::NodeProto norm_node(const char* mode, int n_inputs, std::vector<onnx::AttributeProto> more = {}) {
  more.push_back(attr("mode", mode));
  std::vector<std::string> in = {"x", "w", "b"};
  in.resize(static_cast<size_t>(n_inputs));
  return make_node("uxNorm", in, {"y"}, "norm", more);
}

// Meant for float32 data only, since it checks the output's dtype as well as its shape. Without a
// map from the caller, the intermediates go into a local one and are dropped.
std::vector<float> run(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                       OrderedMap<std::string, Array>* inters = nullptr) {
  OrderedMap<std::string, Array> own;
  const auto out = extend_infer(ir, node, inputs, inters ? *inters : own, nullptr);
  EXPECT_EQ(out.at(0).dtype(), DType::float32);
  EXPECT_EQ(out.at(0).shape(), inputs[0].shape());
  return out.at(0).to_vector<float>();
}

Array f32(std::vector<float> v, Shape s) { return Array::from_vector(v, s); }
// These modes subtract the mean first; "rms" and "pixel" work on the raw values.
bool centre_of(const std::string& mode) { return mode == "layer" || mode == "mean_var"; }

// For the row [3, 4], "pixel" divides by the root of the sum of squares, 5, and "rms" by the root
// of their mean, sqrt(12.5). The centring modes use mean 3.5 and deviation 0.5, giving -1 and 1.
// With scale [2, 3] and bias [1, -1] that becomes -1 * 2 + 1 = -1 and 1 * 3 - 1 = 2, while the
// constant row, being zero, shows the bias alone.
TEST(UxNormKernel, ModesAgainstFormulas) {
  // Two rows normalised over axis 1: [3, 4] and [2, 2].
  const Array x = f32({3, 4, 2, 2}, {2, 2});
  const std::vector<onnx::AttributeProto> ax1 = {attr("axes", std::vector<int64_t>{1}), attr("eps", 1e-6)};
  const auto near = [](const std::vector<float>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  };
  near(run(any_graph(), norm_node("pixel", 1, ax1), {x}), {0.6, 0.8, std::sqrt(0.5), std::sqrt(0.5)});
  near(run(any_graph(), norm_node("rms", 1, ax1), {x}), {3 / std::sqrt(12.5), 4 / std::sqrt(12.5), 1, 1});
  near(run(any_graph(), norm_node("layer", 1, ax1), {x}), {-1, 1, 0, 0});
  near(run(any_graph(), norm_node("mean_var", 1, ax1), {x}), {-1, 1, 0, 0});
  // Scale, then bias.
  near(run(any_graph(), norm_node("layer", 3, ax1), {x, f32({2, 3}, {2}), f32({1, -1}, {2})}), {-1, 2, 1, -1});
  near(run(any_graph(), norm_node("layer", 2, ax1), {x, f32({2, 3}, {2})}), {-2, 3, 0, 0});
  // Defaults: axes [1] and eps 1e-5 (a zero row stays zero, a row of 1e-3 shows eps).
  const auto d = run(any_graph(), norm_node("pixel", 1), {f32({0, 0, 1e-3f, 0}, {2, 2})});
  // The sum of squares is 1e-6, so eps dominates: 1e-3 / sqrt(1.1e-5) is about 0.30, where no eps
  // would give 1. The long constant is 1e-5 rounded to float32.
  near(d, {0, 0, 1e-3 / std::sqrt(1e-6 + 9.999999747378752e-06), 0});
  // Mode names are case sensitive, and an unknown one is an error that quotes it.
  EXPECT_NE(test_common::error_of([&] { run(any_graph(), norm_node("Layer", 1), {x}); }).find("mode 'Layer'"),
            std::string::npos);
}

// Every mode over one axis on the float32 path (a strided axis of a few lanes, more lanes
// than one item holds, a contiguous axis with a remainder, axis 0) and on the general path
// (float64), with weight and bias, against the formula in double over each lane: data far
// from zero, one constant lane.
TEST(UxNormKernel, OneAxisAgainstTheFormulaInDouble) {
  struct Case {
    Shape shape;
    int64_t axis;
  } cases[] = {{{2, 40, 1, 37}, 1}, {{1, 6, 1, 1030}, 1}, {{5, 37}, 1}, {{3, 64}, -1}, {{50, 3}, 0}};
  for (const Case& c : cases)
    for (const char* mode : {"layer", "rms", "mean_var", "pixel"})
      for (DType dtype : {DType::float32, DType::float64}) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + mode + " " + std::string(dtype_name(dtype)));
        const int64_t rank = static_cast<int64_t>(c.shape.size()), axis = c.axis < 0 ? c.axis + rank : c.axis;
        // A lane is one run along the axis, picked by an outer and an inner index. Shape [2, 40,
        // 1, 37] with axis 1 has outer 2, inner 37 and n 40, so 74 lanes of 40 entries.
        int64_t outer = 1, inner = 1;
        for (int64_t d = 0; d < axis; ++d) outer *= c.shape[d];
        for (int64_t d = axis + 1; d < rank; ++d) inner *= c.shape[d];
        const int64_t n = c.shape[axis];
        // iota only supplies an array of the right shape; every value is overwritten below.
        Array x = iota(c.shape);
        float* xv = x.mutable_data<float>();
        // Values run from 300 to 310.08, so the mean is far larger than the spread and an
        // imprecise mean or variance would show.
        for (int64_t i = 0; i < x.size(); ++i) xv[i] = 300.0f + static_cast<float>((i * 7919) % 1009) / 100.0f;
        for (int64_t k = 0; k < n; ++k) xv[k * inner] = 2.5f;  // lane (0, 0) is constant
        // Weight and bias have shape [n, 1, ...], with one dim for the axis and one for each after
        // it, so that right-aligned broadcasting puts n on the normalised axis: [40, 1, 1] for [2,
        // 40, 1, 37].
        Shape ws(static_cast<size_t>(rank - axis), 1);
        ws[0] = n;
        Array w = iota(ws), b = iota(ws);
        for (int64_t k = 0; k < n; ++k) {
          w.mutable_data<float>()[k] = 0.5f + 0.01f * static_cast<float>(k);
          b.mutable_data<float>()[k] = -1.0f + 0.02f * static_cast<float>(k);
        }
        const auto node = norm_node(mode, 3, {attr("axes", std::vector<int64_t>{c.axis}), attr("eps", 1e-5)});
        OrderedMap<std::string, Array> inters;
        const Array y =
            extend_infer(any_graph(), node, {x.astype(dtype), w.astype(dtype), b.astype(dtype)}, inters, nullptr).at(0);
        ASSERT_EQ(y.dtype(), dtype);
        ASSERT_EQ(y.shape(), c.shape);
        const auto got = y.astype(DType::float64).to_vector<double>();
        // The reference uses eps in the precision of the tested type.
        const double eps = static_cast<double>(dtype == DType::float32 ? 1e-5f : 1e-5);
        for (int64_t o = 0; o < outer; ++o)
          for (int64_t i = 0; i < inner; ++i) {
            // Flat offset of entry k in this lane. In [2, 40, 1, 37], lane (1, 2) has entry 3 at
            // (1 * 40 + 3) * 37 + 2 = 1593.
            const auto at = [&](int64_t k) { return (o * n + k) * inner + i; };
            double s = 0, q = 0;
            for (int64_t k = 0; k < n; ++k) s += xv[at(k)];
            const double mean = s / static_cast<double>(n);
            const bool centre = centre_of(mode);
            for (int64_t k = 0; k < n; ++k) q += std::pow(xv[at(k)] - (centre ? mean : 0.0), 2);
            // "pixel" keeps the sum of squares; the other modes divide it by n.
            const double var = std::string(mode) == "pixel" ? q : q / static_cast<double>(n);
            for (int64_t k = 0; k < n; ++k) {
              const double want =
                  (xv[at(k)] - (centre ? mean : 0.0)) / std::sqrt(var + eps) * w.data<float>()[k] + b.data<float>()[k];
              // The tolerance is absolute for results up to 1 and relative above that.
              ASSERT_NEAR(got[static_cast<size_t>(at(k))], want, 2e-5 * std::max(1.0, std::fabs(want)))
                  << "lane " << o << ", " << i << ", entry " << k;
            }
          }
        if (centre_of(mode)) {
          // Exact equality holds because 2.5 and its sums are exact in float32: the centred values
          // are exactly zero and the weight drops out. The modes without centring leave 2.5 in the
          // lane, so they are not checked here.
          EXPECT_EQ(got[0], b.data<float>()[0]);  // the constant lane: its bias
        }
      }
}

TEST(UxNormKernel, LayerModeOnT3RecordsItsIntermediates) {
  IRGraphOptions o;
  o.settings.npu_target = NpuTarget::t3;
  IRGraph t3(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build(), o);
  const Array x = f32({1, 2, 3, 4, 5, 9}, {2, 3});
  const auto node = norm_node("layer", 1,
                              {attr("axes", std::vector<int64_t>{1}), attr("q_xu", "n_q_xu"),
                               attr("q_recip", "n_q_recip"), attr("q_y", "n_q_y")});
  OrderedMap<std::string, Array> inters;
  const auto y = run(t3, node, {x}, &inters);
  const auto plain = run(any_graph(), node, {x});
  // Close, not equal: this target multiplies by a recorded reciprocal, which may round differently
  // from a division.
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], plain[i], 1e-6);
  ASSERT_EQ(inters.size(), 3u);
  // The row means are 2 and 6, so the centred values are small whole numbers and can be compared
  // exactly.
  EXPECT_EQ(inters.at("n_q_xu").to_vector<float>(), (std::vector<float>{-1, 0, 1, -2, -1, 3}));
  // One reciprocal per row, with the normalised axis kept as size 1 so that it broadcasts against
  // the centred values.
  EXPECT_EQ(inters.at("n_q_recip").shape(), (Shape{2, 1}));
  // Equal to the output only because this node has neither weight nor bias.
  EXPECT_EQ(inters.at("n_q_y").to_vector<float>(), y);
  // Other targets record nothing.
  OrderedMap<std::string, Array> none;
  run(any_graph(), node, {x}, &none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vexa
