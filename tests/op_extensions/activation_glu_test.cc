// Reference kernels of uxDtypeCast, uxGelu, uxSwish, uxMish and uxGlu, against the formulas
// they compute.
#include <cmath>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "kernel_kit.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

std::vector<Array> run(const std::string& op, const std::vector<Array>& in,
                       std::vector<onnx::AttributeProto> attrs = {}, IRGraph& ir = any_graph(),
                       OrderedMap<std::string, Array>* inters = nullptr) {
  OrderedMap<std::string, Array> own;
  const auto node = make_node(op, {"x", "w", "b"}, {"y"}, "k", std::move(attrs));
  return extend_infer(ir, node, in, inters ? *inters : own, nullptr);
}
Array f64(std::vector<double> v, Shape s = {}) {
  if (s.empty()) s = {static_cast<int64_t>(v.size())};
  return Array::from_vector(v, s);
}
Array f32(std::vector<float> v) { return Array::from_vector(v); }
double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

TEST(ElementwiseKernels, GeluSwishMish) {
  // uxGelu divides by the float32 value of sqrt(2), also for doubles.
  const auto g = run("uxGelu", {f64({1.0, 0.0, 40.0, -40.0})})[0].to_vector<double>();
  EXPECT_DOUBLE_EQ(g[0], 0.5 * (1 + std::erf(1 / 1.4142135381698608)));
  EXPECT_NEAR(g[0], 0.84134475021, 1e-11);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 40.0);
  EXPECT_EQ(g[3], 0.0);
  EXPECT_TRUE(std::signbit(g[3]));

  const Array x = f64({-2.0, 0.5, 3.0});
  struct Swish {
    std::vector<onnx::AttributeProto> attrs;
    double beta, gamma;
  } swish[] = {{{}, 1.0, 0.0}, {{attr("beta", 2.0)}, 2.0, 0.0}, {{attr("gamma", 1.0)}, 1.0, 1.0}};
  for (const Swish& s : swish) {
    const auto y = run("uxSwish", {x}, s.attrs)[0].to_vector<double>();
    const auto xs = x.to_vector<double>();
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_DOUBLE_EQ(y[i], xs[i] * sigmoid(s.beta * xs[i] + s.gamma));
  }
  EXPECT_EQ(run("uxSwish", {f32({1.0f})})[0].dtype(), DType::float32);

  const auto m = run("uxMish", {f32({89.0f, -20.0f, 1.0f})})[0].to_vector<float>();
  EXPECT_EQ(m[0], 89.0f);  // exp overflows: tanh(inf) is 1
  EXPECT_EQ(m[1], 0.0f);
  EXPECT_NEAR(m[2], 0.86509836f, 1e-6);
}

TEST(ElementwiseKernels, DtypeCastIsTheIdentity) {
  const std::vector<Array> in = {f32({1.5f, -2.0f}), f32({3.0f})};
  const auto out = run("uxDtypeCast", in, {attr("i_dtype", "float32"), attr("o_dtype", "int8")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to_vector<float>(), in[0].to_vector<float>());
  EXPECT_EQ(out[1].to_vector<float>(), in[1].to_vector<float>());
  const auto node = make_node("uxDtypeCast", {"x"}, {"y"}, "k", {attr("i_dtype", "float32"), attr("o_dtype", "int8")});
  const auto r = extend_shape_infer(any_graph(), node, {{1, 3}}, {DType::float32});
  EXPECT_EQ(r.shapes[0], to_dims({1, 3}));
  EXPECT_EQ(r.dtypes[0], DType::float32);
}

TEST(GluKernel, ShapesAndValues) {
  struct Case {
    Shape in;
    std::optional<int64_t> axis;
    Shape out;
  } cases[] = {{{1, 8, 4, 4}, 1, {1, 4, 4, 4}}, {{4, 3}, std::nullopt, {2, 3}}, {{2, 10}, -1, {2, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<onnx::AttributeProto> attrs;
    if (c.axis) attrs.push_back(attr("axis", *c.axis));
    const auto node = make_node("uxGlu", {"x"}, {"y"}, "k", attrs);
    const auto r = extend_shape_infer(any_graph(), node, {to_dims(c.in)}, {DType::float32});
    EXPECT_EQ(r.shapes.at(0), to_dims(c.out));
    const Array x = iota(c.in);
    const Array y = run("uxGlu", {x}, attrs)[0];
    EXPECT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.dtype(), DType::float32);
  }
  // Rows 0 and 1 times sigmoid of rows 2 and 3.
  const auto y = run("uxGlu", {f64({1, 2, 0, 0, 5, 6, 7, 8}, {4, 2})})[0].to_vector<double>();
  EXPECT_EQ(y, (std::vector<double>{1 * sigmoid(5), 2 * sigmoid(6), 0, 0}));
  EXPECT_EQ(run("uxGlu", {f64({1.0, 2.0, 0.0, 0.0})})[0].to_vector<double>(), (std::vector<double>{0.5, 1.0}));
  const auto odd = make_node("uxGlu", {"x"}, {"y"}, "k", {attr("axis", int64_t{1})});
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), odd, {to_dims({1, 7, 2, 2})}, {DType::float32});
            }),
            "uxGlu_shape_infer: input shape error, the axis shape must be even, but got 7");
}

}  // namespace
}  // namespace vexa
