// The internal tensors of uxSDPAttention and of uxNorm in layer mode on "t3" under a
// quantisation table: each recorded before its fake quantisation and replaced by the
// fake-quantised copy before the next step reads it; the hook that must be installed for
// it; uxNorm's "mean_var" on data whose one-pass variance comes out below zero.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/run_graph.h"
#include "support/array_math.h"
#include "vexa/op_extensions/kernels.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// A stand-in quantiser: the value rounded to multiples of its record's "step", in the value's
// own type (the kernel then continues in float32).
Array step_fake(const Array& value, const QuantRecord& record) {
  const Array step = Array::scalar(record.at("step").as_number()).astype(value.dtype());
  return multiply(round_half_even(divide(value, step)), step);
}

QuantRecord step_record(double step) { return QuantRecord{{"step", Value(step)}}; }

// Installs step_fake for a test's lifetime; this library links no quantiser of its own.
struct StepFake {
  StepFake() { kernels::set_intermediate_fake(&step_fake); }
  ~StepFake() { kernels::set_intermediate_fake(nullptr); }
};

double stepped(double v, double step) { return step > 0 ? std::nearbyint(v / step) * step : v; }

// ---- uxSDPAttention ------------------------------------------------------------------

struct Steps {
  double matmul = 0, add = 0, softmax = 0;  // 0: no record
};

// What the operator computes in double, each internal tensor stepped where a record is:
// [ab, c, n], with the three tensors [ab, m, n] as they are before their stepping.
struct AttentionRef {
  Array out, product, masked, weights;
};
AttentionRef attention_ref(const std::vector<Array>& in, double scale, const Steps& st) {
  const int64_t ab = in[0].dim(0), dk = in[0].dim(1), c = in[2].dim(1);
  const int64_t n = in[0].size() / (ab * dk), m = in[1].size() / (ab * dk);
  const auto q = in[0].to_vector<double>(), k = in[1].to_vector<double>(), v = in[2].to_vector<double>();
  const bool masked = in.size() == 4;
  const auto mask = masked ? in[3].to_vector<double>() : std::vector<double>();
  const int64_t m1 = masked ? in[3].dim(1) : 1, m3 = masked ? in[3].dim(3) : 1;
  std::vector<double> out(static_cast<size_t>(ab * c * n)), prod(static_cast<size_t>(ab * m * n)), add(prod.size()),
      weights(prod.size());
  for (int64_t a = 0; a < ab; ++a)
    for (int64_t i = 0; i < n; ++i) {
      std::vector<double> x(static_cast<size_t>(m));
      double top = -INFINITY, sum = 0;
      for (int64_t j = 0; j < m; ++j) {
        const size_t at = static_cast<size_t>((a * m + j) * n + i);
        double s = 0;
        for (int64_t d = 0; d < dk; ++d) s += k[(a * dk + d) * m + j] * q[(a * dk + d) * n + i];
        prod[at] = s;
        x[j] = stepped(s, st.matmul) * scale;
        if (masked) {
          x[j] += mask[((m1 == 1 ? 0 : j) * m3) + (m3 == 1 ? 0 : i)];
          add[at] = x[j];
          x[j] = stepped(x[j], st.add);
        }
        top = std::max(top, x[j]);
      }
      for (double& e : x) sum += (e = std::exp(e - top));
      for (int64_t j = 0; j < m; ++j) {
        weights[static_cast<size_t>((a * m + j) * n + i)] = x[j] / sum;
        x[j] = stepped(x[j] / sum, st.softmax);
      }
      for (int64_t ch = 0; ch < c; ++ch) {
        double o = 0;
        for (int64_t j = 0; j < m; ++j) o += v[(a * c + ch) * m + j] * x[j];
        out[(a * c + ch) * n + i] = o;
      }
    }
  const Shape s = {ab, m, n};
  return {Array::from_vector(out, {ab, c, n}), Array::from_vector(prod, s), Array::from_vector(add, s),
          Array::from_vector(weights, s)};
}

TEST(QuantIntermediates, AttentionFakesEachTensorBeforeTheNextStep) {
  StepFake installed;
  const Array q = random_floats({2, 4, 1, 3}, 1), k = random_floats({2, 4, 1, 5}, 2),
              v = random_floats({2, 6, 1, 5}, 3), mask = random_floats({1, 5, 1, 3}, 4);
  const std::vector<onnx::AttributeProto> names = {attr("q_matmul", "a_mm"), attr("q_add", "a_add"),
                                                   attr("q_softmax", "a_sm"), attr("scale", 0.5)};
  struct Case {
    const char* what;
    bool masked;
    QuantTab tab;
    Steps steps;
    bool named = true;
  } cases[] = {
      {"an empty table: plain floats", true, {}, {}},
      {"the product, before the scale multiplies it", false, {{"a_mm", step_record(0.25)}}, {.matmul = 0.25}},
      {"the product with a mask", true, {{"a_mm", step_record(0.25)}}, {.matmul = 0.25}},
      {"the masked scores", true, {{"a_add", step_record(0.25)}}, {.add = 0.25}},
      {"a record of the masked scores without a mask: no effect", false, {{"a_add", step_record(0.25)}}, {}},
      {"the weights", false, {{"a_sm", step_record(0.125)}}, {.softmax = 0.125}},
      {"all three",
       true,
       {{"a_mm", step_record(0.25)}, {"a_add", step_record(0.5)}, {"a_sm", step_record(0.125)}},
       {0.25, 0.5, 0.125}},
      {"no name attributes: the empty name's record fakes every step",
       true,
       {{"", step_record(0.25)}},
       {0.25, 0.25, 0.25},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Array> in = {q, k, v};
    if (c.masked) in.push_back(mask);
    std::vector<std::string> in_names = {"q", "k", "v", "mask"};
    in_names.resize(in.size());
    const auto node = make_node("uxSDPAttention", in_names, {"y"}, "attn",
                                c.named ? names : std::vector<onnx::AttributeProto>{attr("scale", 0.5)});
    OrderedMap<std::string, Array> inters;
    const Array y = extend_infer(any_graph(), node, in, inters, &c.tab).at(0);
    const AttentionRef ref = attention_ref(in, 0.5, c.steps);
    EXPECT_EQ(y.dtype(), DType::float32);
    EXPECT_EQ(y.shape(), (Shape{2, 6, 1, 3}));
    expect_outputs_close(y.astype(DType::float64).reshape({2, 6, 3}), ref.out, 1e-6, 1e-5);
    // The values before fake quantisation, in the order they arise.
    std::vector<std::string> keys;
    for (const auto& [name, value] : inters) keys.push_back(name);
    if (!c.named) {
      EXPECT_EQ(keys, std::vector<std::string>{""});
      expect_outputs_close(inters.at("").astype(DType::float64), ref.weights, 1e-6, 1e-5);
      continue;
    }
    EXPECT_EQ(keys, c.masked ? (std::vector<std::string>{"a_mm", "a_add", "a_sm"})
                             : (std::vector<std::string>{"a_mm", "a_sm"}));
    expect_outputs_close(inters.at("a_mm").astype(DType::float64), ref.product, 1e-6, 1e-5);
    if (c.masked) expect_outputs_close(inters.at("a_add").astype(DType::float64), ref.masked, 1e-6, 1e-5);
    expect_outputs_close(inters.at("a_sm").astype(DType::float64), ref.weights, 1e-6, 1e-5);
  }
}

// ---- uxNorm in layer mode on "t3" -------------------------------------------------------

IRGraph& t3_graph() {
  static IRGraph ir = [] {
    IRGraphOptions o;
    o.settings.npu_target = NpuTarget::t3;
    return IRGraph(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build(), o);
  }();
  return ir;
}

// x [rows, n] normalised over axis 1 in double, then times w plus b; with the three
// intermediates.
struct NormRef {
  std::vector<double> out, xu, recip, y;
};
NormRef norm_ref(const std::vector<float>& x, int64_t n, const std::vector<float>& w, const std::vector<float>& b) {
  const double eps = static_cast<double>(static_cast<float>(1e-5));
  NormRef r;
  for (size_t row = 0; row * n < x.size(); ++row) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[row * n + i];
    mean /= static_cast<double>(n);
    std::vector<double> xu(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      xu[i] = x[row * n + i] - mean;
      r.xu.push_back(xu[i]);
      var += xu[i] * xu[i];
    }
    const double recip = 1.0 / std::sqrt(var / static_cast<double>(n) + eps);
    r.recip.push_back(recip);
    for (int64_t i = 0; i < n; ++i) {
      r.y.push_back(xu[i] * recip);
      r.out.push_back(xu[i] * recip * w[i] + b[i]);
    }
  }
  return r;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

// On "t3" the three intermediates are recorded for calibration, and records under their names
// change nothing: a range calibrated on the dataset would clip them for other data.
TEST(QuantIntermediates, NormOnT3RecordsEachIntermediateAndFakesNone) {
  StepFake installed;
  const std::vector<float> xv = {0.3f, -1.2f, 2.5f, 0.9f, 4.0f, 3.1f, -0.4f, 1.7f}, wv = {0.5f, 2.0f, -1.0f, 1.5f},
                           bv = {0.1f, -0.2f, 0.3f, 0.0f};
  const Array x = Array::from_vector(xv, {2, 4}), w = Array::from_vector(wv, {4}), b = Array::from_vector(bv, {4});
  const std::vector<onnx::AttributeProto> named = {attr("mode", "layer"), attr("axes", std::vector<int64_t>{1}),
                                                   attr("q_xu", "n_xu"), attr("q_recip", "n_recip"),
                                                   attr("q_y", "n_y")};
  struct Case {
    const char* what;
    QuantTab tab;
  } cases[] = {
      {"an empty table", {}},
      {"the centred input's record", {{"n_xu", step_record(0.25)}}},
      {"the reciprocal deviation's record", {{"n_recip", step_record(0.125)}}},
      {"the normalised value's record", {{"n_y", step_record(0.5)}}},
      {"all three", {{"n_xu", step_record(0.25)}, {"n_recip", step_record(0.125)}, {"n_y", step_record(0.5)}}},
  };
  const auto node = make_node("uxNorm", {"x", "w", "b"}, {"y"}, "norm", named);
  OrderedMap<std::string, Array> none;
  const Array plain = extend_infer(t3_graph(), node, {x, w, b}, none, nullptr).at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderedMap<std::string, Array> inters;
    const Array y = extend_infer(t3_graph(), node, {x, w, b}, inters, &c.tab).at(0);
    ASSERT_EQ(y.dtype(), DType::float32);
    expect_close(y, plain, 0);
    const NormRef ref = norm_ref(xv, 4, wv, bv);
    expect_near_all(y.astype(DType::float64).to_vector<double>(), ref.out, 1e-5);
    std::vector<std::string> keys;
    for (const auto& [name, value] : inters) keys.push_back(name);
    ASSERT_EQ(keys, (std::vector<std::string>{"n_xu", "n_recip", "n_y"}));
    expect_near_all(inters.at("n_xu").astype(DType::float64).to_vector<double>(), ref.xu, 1e-6);
    expect_near_all(inters.at("n_recip").astype(DType::float64).to_vector<double>(), ref.recip, 1e-5);
    expect_near_all(inters.at("n_y").astype(DType::float64).to_vector<double>(), ref.y, 1e-5);
  }
  // The other targets' layer output, up to rounding (reciprocal and product instead of division).
  OrderedMap<std::string, Array> other;
  expect_close(plain, extend_infer(any_graph(), node, {x, w, b}, other, nullptr).at(0), 1e-5f);
  EXPECT_TRUE(other.empty());
}

// Without name attributes the intermediates are recorded under the empty name, the last one
// remaining, and are never fake-quantised: a missing name has no record.
TEST(QuantIntermediates, NormWithoutNamesIsNeverFaked) {
  StepFake installed;
  const Array x = random_floats({3, 5}, 7);
  const auto node = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "layer")});
  const QuantTab tab = {{"", step_record(0.5)}};
  OrderedMap<std::string, Array> inters;
  const Array y = extend_infer(t3_graph(), node, {x}, inters, &tab).at(0);
  OrderedMap<std::string, Array> plain;
  expect_close(y, extend_infer(t3_graph(), node, {x}, plain, nullptr).at(0), 0);
  ASSERT_EQ(inters.size(), 1u);
  expect_close(inters.at(""), y, 0);
}

// A fake-quantised value continues as float32: the attention's weights after a faked
// product. The norm fakes nothing, so float64 data stays float64 through it.
TEST(QuantIntermediates, FakedValuesContinueAsFloat32) {
  StepFake installed;
  const Array x = random_floats({2, 4}, 3).astype(DType::float64);
  const auto norm = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "layer"), attr("q_xu", "n_xu")});
  OrderedMap<std::string, Array> inters;
  const QuantTab tab = {{"n_xu", step_record(0.25)}};
  EXPECT_EQ(extend_infer(t3_graph(), norm, {x}, inters, &tab).at(0).dtype(), DType::float64);
  EXPECT_EQ(inters.at("n_xu").dtype(), DType::float64);

  const auto f64 = [](uint64_t seed, Shape s) { return random_floats(s, seed).astype(DType::float64); };
  const std::vector<Array> in = {f64(1, {1, 4, 1, 3}), f64(2, {1, 4, 1, 5}), f64(3, {1, 2, 1, 5})};
  const auto attn = make_node("uxSDPAttention", {"q", "k", "v"}, {"y"}, "attn", {attr("q_matmul", "a_mm")});
  const QuantTab mm = {{"a_mm", step_record(0.25)}};
  OrderedMap<std::string, Array> recorded;
  EXPECT_EQ(extend_infer(any_graph(), attn, in, recorded, &mm).at(0).dtype(), DType::float64);  // V is float64
  EXPECT_EQ(recorded.at("a_mm").dtype(), DType::float64);
  EXPECT_EQ(recorded.at("").dtype(), DType::float32);  // the weights, from the faked product
}

// Without a map nothing is recorded and the output is the same.
TEST(QuantIntermediates, AbsentIntersRecordNothing) {
  StepFake installed;
  const QuantTab tab = {{"a_mm", step_record(0.25)}, {"n_y", step_record(0.5)}};
  const std::vector<Array> in = {random_floats({1, 4, 1, 3}, 1), random_floats({1, 4, 1, 5}, 2),
                                 random_floats({1, 2, 1, 5}, 3)};
  const auto attn = make_node("uxSDPAttention", {"q", "k", "v"}, {"y"}, "attn", {attr("q_matmul", "a_mm")});
  OrderedMap<std::string, Array> inters;
  expect_close(kernels::uxSDPAttention_infer(any_graph(), attn, in, nullptr, &tab).at(0),
               kernels::uxSDPAttention_infer(any_graph(), attn, in, &inters, &tab).at(0), 0);
  EXPECT_EQ(inters.size(), 2u);
  const auto norm = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "layer"), attr("q_y", "n_y")});
  const Array x = random_floats({2, 6}, 4);
  OrderedMap<std::string, Array> norm_inters;
  expect_close(kernels::uxNorm_infer(t3_graph(), norm, {x}, nullptr, &tab).at(0),
               kernels::uxNorm_infer(t3_graph(), norm, {x}, &norm_inters, &tab).at(0), 0);
  EXPECT_EQ(norm_inters.keys(), (std::vector<std::string>{"", "n_y"}));  // q_xu and q_recip share the empty name
}

// A record of an internal tensor while no quantiser is installed fails naming the kernel,
// never computing plain floats; with no record nothing is needed.
TEST(QuantIntermediates, ARecordWithoutAnInstalledQuantiserIsAnError) {
  kernels::set_intermediate_fake(nullptr);
  const std::vector<Array> in = {random_floats({1, 4, 1, 3}, 1), random_floats({1, 4, 1, 5}, 2),
                                 random_floats({1, 2, 1, 5}, 3), random_floats({1, 5, 1, 3}, 4)};
  const auto attn = make_node("uxSDPAttention", {"q", "k", "v", "m"}, {"y"}, "attn", {attr("q_add", "a_add")});
  const auto norm = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "layer"), attr("q_recip", "n_recip")});
  const Array x = random_floats({2, 6}, 4);
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string error;
  } cases[] = {
      {"attention",
       [&] {
         OrderedMap<std::string, Array> inters;
         const QuantTab tab = {{"a_add", step_record(0.25)}};
         extend_infer(any_graph(), attn, in, inters, &tab);
       },
       "uxSDPAttention('attn'): the quantisation table holds a record of its internal tensor 'a_add', but no fake "
       "quantiser is installed"},
      {"a name attribute that is no text",
       [&] {
         OrderedMap<std::string, Array> inters;
         const auto bad = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "layer"), attr("q_xu", int64_t{3})});
         extend_infer(t3_graph(), bad, {x}, inters, nullptr);
       },
       "uxNorm('norm'): the attribute 'q_xu' names an internal tensor and must be a text, not 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.run), c.error);
  }
  OrderedMap<std::string, Array> inters;
  const QuantTab other = {{"y", step_record(0.25)}};
  EXPECT_EQ(extend_infer(any_graph(), attn, in, inters, &other).size(), 1u);
  EXPECT_EQ(extend_infer(t3_graph(), norm, {x}, inters, &other).size(), 1u);
  const QuantTab recip = {{"n_recip", step_record(0.25)}};  // the norm's records are never applied
  EXPECT_EQ(extend_infer(t3_graph(), norm, {x}, inters, &recip).size(), 1u);
}

// ---- uxNorm "mean_var" ------------------------------------------------------------------

// Data of mean 1000 and a spread of a few thousandths, normalised over two axes (the general
// path): E[x^2] - E[x]^2 in float32 comes out below zero; the variance of the centred values
// does not.
TEST(QuantIntermediates, MeanVarOfALargeMeanAndTinySpreadIsNoNaN) {
  const Array x = Array::from_vector(
      std::vector<float>{1000.002f, 1000.002f, 1000.002f, 1000.003f, 1000.001f, 1000.003f, 1000.002f, 1000.0f},
      {1, 2, 4});
  const std::vector<int64_t> axes = {1, 2};
  const Array m = reduce_mean(x, axes, true);
  const Array one_pass = subtract(reduce_mean(multiply(x, x), axes, true), multiply(m, m));
  ASSERT_LT(one_pass.to_vector<float>().at(0), 0.0f);  // the fixture shows the fault
  OrderedMap<std::string, Array> inters;
  const auto node = make_node("uxNorm", {"x"}, {"y"}, "norm", {attr("mode", "mean_var"), attr("axes", axes)});
  const Array y = extend_infer(any_graph(), node, {x}, inters, nullptr).at(0);
  const double eps = 1e-5f;
  const auto got = y.to_vector<float>(), xv = x.to_vector<float>();
  const double mean = m.to_vector<float>().at(0);
  double var = 0;
  for (float v : xv) var += (v - mean) * (v - mean) / 8.0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(std::isfinite(got[i])) << i;
    EXPECT_NEAR(got[i], (xv[i] - mean) / std::sqrt(var + eps), 1e-3) << i;
  }
}

}  // namespace
}  // namespace vexa
