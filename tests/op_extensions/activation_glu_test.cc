// Reference kernels of uxDtypeCast, uxGelu, uxSwish, uxMish and uxGlu, against the formulas
// they compute.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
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

// The formulas in double, in their stable forms: GELU through erfc of z = |x| / sqrt(2)
// (1 + erf cancels for large negative x), softplus through log1p.
double gelu_of(double x, double z) { return x * (x <= 0 ? 0.5 * std::erfc(z) : 1 - 0.5 * std::erfc(z)); }
double swish_of(double x, double beta, double gamma) { return x / (1 + std::exp(-(beta * x + gamma))); }
double mish_of(double x) { return x * std::tanh(std::log1p(std::exp(x))); }

struct Formula {
  std::string op;
  std::vector<onnx::AttributeProto> attrs;
  std::function<double(double, bool)> f;  // (x, computed in float32: z rounded as float32 rounds it)
};
std::vector<Formula> formulas() {
  const auto gelu = [](double x, bool f32) {
    const double z = f32 ? static_cast<float>(x) / 1.4142135381698608f : x / 1.4142135381698608;
    return gelu_of(x, z < 0 ? -z : z);
  };
  return {{"uxGelu", {}, gelu},
          {"uxSwish", {}, [](double x, bool) { return swish_of(x, 1.0, 0.0); }},
          {"uxSwish", {attr("beta", 2.0), attr("gamma", 1.0)}, [](double x, bool) { return swish_of(x, 2.0, 1.0); }},
          {"uxMish", {}, [](double x, bool) { return mish_of(x); }}};
}

// Within a few units in the last place of the formula; values below the normal range only
// within that range's bottom (the kernels may flush them to a zero of the same sign).
template <class T>
void expect_formula(T got, double want, double x) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << "x " << x;
    return;
  }
  if (std::isinf(want)) {
    EXPECT_EQ(got, want) << "x " << x;
    return;
  }
  const double rel = sizeof(T) == 4 ? 5e-7 : 1e-14, tiny = sizeof(T) == 4 ? 1.2e-38 : 0.0;
  EXPECT_NEAR(got, want, rel * std::fabs(want) + tiny) << "x " << x;
  if (want == 0 || std::fabs(want) < tiny) {
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << "x " << x;
  }
}

// Large |x|, negative values, zeros, infinities and NaN in float32 and float64, then a dense
// sweep (an odd count, so the last values take the partial-lane path).
TEST(ElementwiseKernels, FormulasAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> edges = {0.0,  -0.0,  1.0,  -1.0,   3.0,   -3.0,    -5.0,   -9.0, -20.0, 20.0,
                               40.0, -40.0, 89.0, -100.0, 100.0, -1000.0, 1000.0, inf,  nan};
  std::vector<double> sweep;
  for (int i = -150000; i <= 150000; ++i) sweep.push_back(i * 2e-4);
  for (const Formula& k : formulas())
    for (const std::vector<double>* xs : {&edges, &sweep}) {
      SCOPED_TRACE(k.op + (k.attrs.empty() ? "" : " with beta and gamma"));
      const auto y32 = run(k.op, {Array::from_vector(std::vector<float>(xs->begin(), xs->end()))}, k.attrs)[0];
      const auto y64 = run(k.op, {f64(*xs)}, k.attrs)[0];
      ASSERT_EQ(y32.dtype(), DType::float32);
      ASSERT_EQ(y64.dtype(), DType::float64);
      const auto v32 = y32.to_vector<float>();
      const auto v64 = y64.to_vector<double>();
      for (size_t i = 0; i < xs->size(); ++i) {
        const double x = (*xs)[i];
        expect_formula(v32[i], k.f(static_cast<float>(x), true), x);
        expect_formula(v64[i], k.f(x, false), x);
      }
    }
}

TEST(ElementwiseKernels, GeluSwishMishValues) {
  // uxGelu divides by the float32 value of sqrt(2), also for doubles.
  const auto g = run("uxGelu", {f64({1.0, 0.0, 40.0, -40.0})})[0].to_vector<double>();
  EXPECT_DOUBLE_EQ(g[0], 0.5 * (1 + std::erf(1 / 1.4142135381698608)));
  EXPECT_NEAR(g[0], 0.84134475021, 1e-11);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 40.0);
  EXPECT_EQ(g[3], 0.0);
  EXPECT_TRUE(std::signbit(g[3]));
  const auto g32 = run("uxGelu", {f32({-40.0f, -0.0f, 40.0f})})[0].to_vector<float>();
  EXPECT_EQ(g32, (std::vector<float>{-0.0f, -0.0f, 40.0f}));
  EXPECT_TRUE(std::signbit(g32[0]) && std::signbit(g32[1]));
  EXPECT_EQ(run("uxGelu", {f32({-1.0f})})[0].to_vector<float>()[0], -0.15865526f);  // both halves of the
  EXPECT_EQ(run("uxGelu", {f32({1.0f})})[0].to_vector<float>()[0], 0.8413447f);     // GELU identity

  EXPECT_EQ(run("uxSwish", {f32({1.0f})})[0].dtype(), DType::float32);
  EXPECT_EQ(run("uxSwish", {f32({100.0f, -100.0f})})[0].to_vector<float>()[0], 100.0f);

  const auto m = run("uxMish", {f32({89.0f, 15.5f, -20.0f, 1.0f})})[0].to_vector<float>();
  EXPECT_EQ(m[0], 89.0f);  // the ratio rounds to 1
  EXPECT_EQ(m[1], 15.5f);
  EXPECT_NEAR(m[2], -4.1223072e-8f, 1e-14);  // the small softplus kept: x e^x, not 0
  EXPECT_NEAR(m[3], 0.86509836f, 1e-6);

  // float16 computes through float32 and comes back as float16.
  const Array h = run("uxGelu", {f32({1.0f, -1.0f}).astype(DType::float16)})[0];
  ASSERT_EQ(h.dtype(), DType::float16);
  const auto hv = h.astype(DType::float32).to_vector<float>();
  EXPECT_NEAR(hv[0], 0.8413f, 1e-3);
  EXPECT_NEAR(hv[1], -0.1587f, 1e-3);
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
