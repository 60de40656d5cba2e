// Reference kernels of the opset-13 softmax family and hard swish.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// The node is always named k, which is the name the error messages below quote. The intermediates
// map must still be empty after the call: these kernels return their result and record nothing
// else.
Array run_kernel(const std::string& op, const Array& x, std::vector<onnx::AttributeProto> attrs = {}) {
  OrderedMap<std::string, Array> inters;
  const auto node = make_node(op, {"x"}, {"y"}, "k", std::move(attrs));
  auto out = extend_infer(any_graph(), node, {x}, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(inters.empty());
  return out.at(0);
}

// Double input, so that the values below can be held to 1e-15.
Array f64(std::vector<double> v) { return Array::from_vector(v); }

TEST(SoftmaxV13, ValuesAlongOneAxis) {
  // exp(1000) overflows a double, so the first two cases pass only if the kernel works with
  // differences: 1 / (1 + e) = 0.2689 for the smaller value. For three equal values each share is
  // 1/3, and its logarithm is -ln 3 = -1.0986.
  struct Case {
    const char* what;
    std::string op;
    Array x;
    std::vector<double> want;
  } cases[] = {
      {"no overflow", "uxSoftmaxV13", f64({1000, 1001}), {0.2689414213699951, 0.7310585786300049}},
      {"log, no overflow", "uxLogSoftmaxV13", f64({1000, 1001}), {-1.3132616875182228, -0.31326168751822286}},
      {"equal values", "uxSoftmaxV13", f64({0, 0, 0}), {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"log of equal values",
       "uxLogSoftmaxV13",
       f64({0, 0, 0}),
       {-1.0986122886681098, -1.0986122886681098, -1.0986122886681098}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Array y = run_kernel(c.op, c.x, {attr("axis", int64_t{0})});
    const auto got = y.to_vector<double>();
    // Stops before the loop, which reads want by the index of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15);
  }
  // An axis of length 1: 1 and 0.
  EXPECT_EQ(run_kernel("uxSoftmaxV13", iota({2, 1}), {attr("axis", int64_t{1})}).to_vector<float>(),
            (std::vector<float>{1, 1}));
  EXPECT_EQ(run_kernel("uxLogSoftmaxV13", iota({2, 1}), {attr("axis", int64_t{1})}).to_vector<float>(),
            (std::vector<float>{0, 0}));
}

// The kernels compute what ONNX's opset-13 operators compute, through the evaluator.
TEST(SoftmaxV13, MatchesTheOpset13OperatorsThroughTheEvaluator) {
  install_op_extension_hooks();
  // Each pair runs in one graph on one input, so the two outputs differ only by the operator. For
  // rank 3, axes -1 and 2 are the same axis and cover both spellings.
  for (const auto& [ux, std_op] : {std::pair{"uxSoftmaxV13", "Softmax"}, {"uxLogSoftmaxV13", "LogSoftmax"}})
    for (int64_t axis : {-1, 0, 1, 2}) {
      SCOPED_TRACE(std::string(ux) + " axis " + std::to_string(axis));
      IRGraph ir(ModelBuilder()
                     .input("x", {{2, 3, 4}})
                     .node(ux, {"x"}, {"a"}, "u", {attr("axis", axis)})
                     .node(std_op, {"x"}, {"b"}, "s", {attr("axis", axis)})
                     .output("a", {{2, 3, 4}})
                     .output("b", {{2, 3, 4}})
                     .build());
      EXPECT_EQ(ir.get_shape("a"), to_dims({2, 3, 4}));
      Array x(DType::float32, {2, 3, 4});
      float v = -3;
      // A ramp from -2.63 in steps of 0.37. Neighbours differ by 0.37 along axis 2, by 1.48 along
      // axis 1 and by 4.44 along axis 0, so normalising along the wrong axis would give other
      // values.
      for (float& e : x.mutable_values<float>()) e = (v += 0.37f);
      const auto out = Session(ir).run(SessionFeed{{"x", x}});
      const auto a = out[0].to_vector<float>(), b = out[1].to_vector<float>();
      for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << i;
    }
}

TEST(SoftmaxV13, DefaultsAndErrors) {
  // uxSoftmaxV13 defaults to the last axis; the output keeps the input's shape and type.
  const Array y = run_kernel("uxSoftmaxV13", iota({2, 3}));
  EXPECT_EQ(y.shape(), (Shape{2, 3}));
  EXPECT_EQ(y.dtype(), DType::float32);
  const auto v = y.to_vector<float>();
  // The first three values are the first row, and they add up to 1 only because the last axis is
  // the one normalised.
  EXPECT_NEAR(v[0] + v[1] + v[2], 1.0f, 1e-6);
  // uxLogSoftmaxV13 has no default axis.
  EXPECT_NE(error_of([&] { run_kernel("uxLogSoftmaxV13", iota({2, 3})); }).find("axis"), std::string::npos);
  // The upper limit is exclusive: for rank 2, the largest axis is 1.
  EXPECT_EQ(error_of([&] {
              run_kernel("uxSoftmaxV13", iota({2, 3}), {attr("axis", int64_t{2})});
            }),
            "uxSoftmaxV13('k'): axis 2 is out of bounds for an input of rank 2");
  // The element type alone is refused, so the array needs no values.
  EXPECT_EQ(error_of([&] { run_kernel("uxSoftmaxV13", Array(DType::int64, {2})); }),
            "uxSoftmaxV13('k'): element type int64 (7) is not supported");
}

TEST(HardSwish, Values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Array x = Array::from_vector(std::vector<float>{-4, -3, 0, 1, 3, 5, nan});
  // The function is x times x / 6 + 1/2 clamped to 0 and 1. Up to -3 the result is zero, from 3 on
  // it is x itself, and 1 gives 1 * (1/6 + 1/2) = 0.6667. The comparison treats 0 and -0 as equal,
  // so the sign of the zeros is not checked.
  const auto y = run_kernel("uxHardSwish", x).to_vector<float>();
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], 0.0f);
  EXPECT_NEAR(y[3], 0.6666667f, 1e-7);
  EXPECT_EQ(y[4], 3.0f);
  EXPECT_EQ(y[5], 5.0f);
  EXPECT_TRUE(std::isnan(y[6]));
}

// uxHardSwish and the evaluator's HardSwish (opset 14) agree on a sweep across both bends,
// the infinities and NaN, float32 and float64: within the rounding of the clamped factor
// (x / 6 there, x times the double nearest 1/6 here), a few units of 2^-24 times |x|.
TEST(HardSwish, MatchesTheEvaluatorsHardSwish) {
  install_op_extension_hooks();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> xs = {-3.0f, 3.0f, -0.0f, inf, -inf, nan, 1e30f, -1e30f};
  // Runs from -6.0015 to 6.0015. The bends at -3 and 3 fall at i = -2000 and 2000, with close
  // neighbours on both sides.
  for (int i = -4001; i <= 4001; ++i) xs.push_back(i * 1.5e-3f);
  for (const int32_t elem : {onnx::TensorProto::FLOAT, onnx::TensorProto::DOUBLE}) {
    SCOPED_TRACE(elem);
    const int64_t n = static_cast<int64_t>(xs.size());
    // HardSwish entered ONNX with opset 14, so the model has to declare it.
    IRGraph ir(ModelBuilder(14)
                   .input("x", {{n}}, elem)
                   .node("uxHardSwish", {"x"}, {"a"}, "u")
                   .node("HardSwish", {"x"}, {"b"}, "s")
                   .output("a", {{n}}, elem)
                   .output("b", {{n}}, elem)
                   .build());
    Array x = Array::from_vector(xs);
    if (elem == onnx::TensorProto::DOUBLE) x = x.astype(DType::float64);
    const auto out = Session(ir).run(SessionFeed{{"x", x}});
    const auto a = out[0].astype(DType::float64).to_vector<double>(),
               b = out[1].astype(DType::float64).to_vector<double>();
    for (size_t i = 0; i < a.size(); ++i) {
      // The evaluator's result selects the check. NaN equals nothing, not even itself, and the
      // difference of two equal infinities is NaN, so neither can go through the tolerance below.
      if (std::isnan(b[i])) {
        EXPECT_TRUE(std::isnan(a[i])) << xs[i];
      } else if (std::isinf(b[i])) {
        EXPECT_EQ(a[i], b[i]) << xs[i];
      } else {
        // The tolerance grows with |x|: 1e30 allows 2.5e23, while an input of zero allows no
        // difference at all.
        EXPECT_NEAR(a[i], b[i], 2.5e-7 * std::fabs(xs[i])) << xs[i];
      }
    }
  }
}

TEST(PassThrough, ShapesAndTypesOfTheInputs) {
  const auto node = make_node("uxHardSwish", {"x"}, {"y"}, "k");
  // The unknown extent must come back as unknown in the same place, with no value filled in for
  // it.
  const DimList s = {1, 3, std::nullopt, 8};
  const auto r = extend_shape_infer(any_graph(), node, {s}, {DType::float32});
  EXPECT_EQ(r.shapes, (std::vector<DimList>{s}));
  EXPECT_EQ(r.dtypes, (std::vector<std::optional<DType>>{DType::float32}));
}

}  // namespace
}  // namespace vexa
