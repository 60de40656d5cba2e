// uxMeanVarianceNormalization, uxLayerNorm and uxRMSNorm against their formulas in double:
// defaults, axes, the affine step, zero rows, element types, the refusals, and uxLayerNorm
// against the evaluator's LayerNormalization.
#include <gtest/gtest.h>

#include <cmath>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "evaluator/onednn.h"
#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;
using Ints = std::vector<int64_t>;

// The float32 nearest to 1e-5, written out as a double. It lies about 2.5e-13 below 1e-5, so the
// double reference adds the epsilon that a float32 default would hold.
constexpr double kEps = 9.999999747378752e-06;

// Runs one node directly through extend_infer, without a session. The name list is cut to the
// number of arrays, so the node declares exactly the inputs it is given; there are names for three
// at most. The node is called "n", which is the name the expected error texts below carry.
Array run1(const std::string& op, const std::vector<Array>& inputs, std::vector<onnx::AttributeProto> attrs = {}) {
  std::vector<std::string> names = {"x", "w", "b"};
  names.resize(inputs.size());
  OrderedMap<std::string, Array> inters;
  auto out = extend_infer(any_graph(), make_node(op, names, {"y"}, "n", std::move(attrs)), inputs, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  // EXPECT_EQ does not stop the function, so at() matters here: an empty result throws instead of
  // reading past the end.
  return out.at(0);
}

// x normalised over `axes` (in double): (x - mean) / sqrt(var + eps), var the biased variance;
// root mean square without the mean.
Array normalised(const Array& x, const Ints& axes, double eps, bool centre) {
  // Two passes over the data: the first gathers a total and a count per group, the second the
  // squared deviations. The second needs the finished mean, so the loops cannot be merged.
  const Shape& s = x.shape();
  const auto xv = x.to_vector<double>();
  std::vector<double> y(xv.size());
  // d counts from 0 upwards, so a negative axis would match nothing and leave every element in a
  // group of its own. Callers pass axes already made non-negative, as {0, 2} for the node's {-1,
  // -3} at rank 3.
  const auto reduced = [&](int64_t d) { return std::find(axes.begin(), axes.end(), d) != axes.end(); };
  // Elements that share a key form one group. For shape {2, 3, 4} and axes {2}, k = 17 has indices
  // (1, 1, 1); the last is dropped, leaving 1 * 4 + 1 * 12 = 16, the key of elements 16 to 19.
  const auto key = [&](int64_t k) {  // the index with the reduced axes zeroed
    int64_t out = 0, stride = 1;
    for (int64_t d = static_cast<int64_t>(s.size()) - 1; d >= 0; --d) {
      const int64_t i = k / stride % s[d];
      if (!reduced(d)) out += i * stride;
      // The stride grows for reduced axes too, because i must still be cut out of the full flat
      // index.
      stride *= s[d];
    }
    return out;
  };
  // Group key to (total, count). operator[] value-initialises a new entry to (0, 0), so no group
  // needs setting up.
  std::map<int64_t, std::pair<double, int64_t>> sum;
  for (int64_t k = 0; k < x.size(); ++k) sum[key(k)].first += xv[k], ++sum[key(k)].second;
  std::map<int64_t, double> sq;
  for (int64_t k = 0; k < x.size(); ++k) {
    // With centre false the mean is taken as 0, so the sum of squared deviations becomes the plain
    // sum of squares and the divisor the root mean square.
    const double m = centre ? sum[key(k)].first / sum[key(k)].second : 0;
    sq[key(k)] += (xv[k] - m) * (xv[k] - m);
  }
  for (int64_t k = 0; k < x.size(); ++k) {
    const double m = centre ? sum[key(k)].first / sum[key(k)].second : 0;
    // eps sits inside the root, so a constant group gives 0 / sqrt(eps) = 0 and not 0 / 0.
    y[k] = (xv[k] - m) / std::sqrt(sq[key(k)] / sum[key(k)].second + eps);
  }
  return Array::from_vector(y, s);
}

// a * w + b in double with numpy's broadcasting of w and b over a.
Array affine(const Array& a, const Array& w, const Array& b) {
  // The operands are widened before the product; multiplying first would put float32 rounding into
  // the reference.
  return add(multiply(a.astype(DType::float64), w.astype(DType::float64)), b.astype(DType::float64));
}

// Both sides are widened to float64, so a wrong element type would not show here. Tests that care
// about it compare dtype() on their own.
void expect_near(const Array& got, const Array& want, double tol) {
  expect_outputs_close(got.astype(DType::float64), want.astype(DType::float64), tol, tol);
}

// The weight {3, 1} and the bias {4} have different shapes, so each must broadcast over x by
// itself. With an empty axes list each element is its own mean: x - x = 0 and the variance is 0,
// so the expected array is all zeros, and with the affine step it is the bias alone.
TEST(MeanVarianceNorm, AgainstTheFormula) {
  const Array x = random_array({2, 3, 4}, 1, -2, 3), w = random_array({3, 1}, 2), b = random_array({4}, 3);
  struct Case {
    const char* what;
    std::vector<onnx::AttributeProto> attrs;
    bool with_affine;
    Array want;
  } cases[] = {
      {"axes alone: eps 1e-5, no affine step though the node has weight and bias",
       {attr("axes", Ints{2})},
       false,
       normalised(x, {2}, kEps, true)},
      {"negative axes", {attr("axes", Ints{-1, -3}), attr("eps", 1e-3)}, false, normalised(x, {0, 2}, 1e-3, true)},
      {"every axis: one mean", {attr("axes", Ints{0, 1, 2})}, false, normalised(x, {0, 1, 2}, kEps, true)},
      {"the affine step",
       {attr("axes", Ints{1}), attr("elementwise_affine", int64_t{1})},
       true,
       affine(normalised(x, {1}, kEps, true), w, b)},
      {"no axis: every element its own mean", {attr("axes", Ints{})}, false, Array(DType::float64, x.shape())},
      {"no axis, then the bias",
       {attr("axes", Ints{}), attr("elementwise_affine", int64_t{1})},
       true,
       affine(Array(DType::float64, x.shape()), w, b)},
  };
  // Every row is given all three inputs. Rows without elementwise_affine therefore also show that
  // the step is off by default and that a weight and bias present in the node are then ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array y = run1("uxMeanVarianceNormalization", {x, w, b}, c.attrs);
    EXPECT_EQ(y.dtype(), DType::float32);
    expect_near(y, c.want, 2e-5);
  }
  // All zeros: the divisor is sqrt(eps).
  EXPECT_EQ(
      run1("uxMeanVarianceNormalization", {Array(DType::float32, {2, 3})}, {attr("axes", Ints{1})}).to_vector<float>(),
      std::vector<float>(6, 0.0f));
  // A missing axes attribute is refused, while the empty list above is a valid request: the two
  // must not be treated alike.
  EXPECT_EQ(error_of([&] { run1("uxMeanVarianceNormalization", {x}); }),
            "uxMeanVarianceNormalization('n') has no attribute 'axes'!");
  // In "needs input 1, 1 given" the first number is a zero-based index, here the weight, and the
  // second is the count of inputs.
  EXPECT_EQ(error_of([&] {
              run1("uxMeanVarianceNormalization", {x}, {attr("axes", Ints{1}), attr("elementwise_affine", int64_t{1})});
            }),
            "uxMeanVarianceNormalization('n'): needs input 1, 1 given");
}

// Lanes of a large mean and a small spread, the spread and its square exact in float16: the
// variance keeps its digits where E[x^2] - E[x]^2 rounds them away (float32 at a mean of
// 1000: 0.25 for 0.21875). uxNorm "mean_var" over two axes, off its float32 path over one axis.
TEST(MeanVarianceNorm, LargeMeanSmallSpread) {
  // The eight values sum to 0 and their squares to 1.75, so the lane's mean is exactly c.mean and
  // its variance 1.75 / 8 = 0.21875.
  const std::vector<double> spread = {-0.5, -0.25, 0, 0.25, 0.5, 0.75, -0.75, 0};
  const Ints axes = {1, 2};
  struct Case {
    DType dtype;
    double mean, tol;
  } cases[] = {{DType::float32, 1000, 1e-5}, {DType::float16, 16, 2e-3}};
  for (const Case& c : cases) {
    std::vector<double> v;
    for (double s : spread) v.push_back(c.mean + s);
    // The second lane has mean -c.mean and twice the spread, so its variance is 4 * 0.21875 =
    // 0.875. Statistics shared between the lanes, or a lost sign, would give visibly wrong values.
    for (double s : spread) v.push_back(2 * s - c.mean);
    // Each lane fills one 4 by 2 block, which is why axes 1 and 2 together reduce exactly one
    // lane. The cast loses nothing: between 16 and 32 float16 still has steps of 1/64, and the
    // values are multiples of 1/4.
    const Array x = Array::from_vector(v, {2, 4, 2}).astype(c.dtype);
    const Array want = normalised(x, axes, kEps, true);
    for (const char* op : {"uxMeanVarianceNormalization", "uxNorm"}) {
      SCOPED_TRACE(std::string(op) + " " + std::string(dtype_name(c.dtype)));
      std::vector<onnx::AttributeProto> attrs = {attr("axes", axes)};
      // Only uxNorm is given a mode; for the other operator the axes alone settle the computation,
      // and both are held to the same expected array.
      if (std::string(op) == "uxNorm") attrs.push_back(attr("mode", "mean_var"));
      const Array y = run1(op, {x}, attrs);
      EXPECT_EQ(y.dtype(), c.dtype);
      expect_near(y, want, c.tol);
    }
  }
}

// The operator takes the sizes of the trailing dimensions, the reference takes axis indices:
// normalized_shape {3, 4} on a {2, 3, 4} input corresponds to axes {1, 2}.
TEST(LayerNormKernel, AgainstTheFormula) {
  const Array x = random_array({2, 3, 4}, 4, -1, 2);
  const Array w = random_array({4}, 5), b = random_array({4}, 6);
  const Array w_rows = random_array({3, 1}, 7);  // broadcasts over x, not one value per element
  // Where a row calls random_array in both inputs and want, the shape and seed must stay equal in
  // the two calls, or the reference would be scaled by a different weight than the kernel.
  struct Case {
    const char* what;
    std::vector<Array> inputs;
    std::vector<onnx::AttributeProto> attrs;
    Array want;
  } cases[] = {
      {"the affine step by default",
       {x, w, b},
       {attr("normalized_shape", Ints{4})},
       affine(normalised(x, {2}, kEps, true), w, b)},
      {"no affine step: one input",
       {x},
       {attr("normalized_shape", Ints{4}), attr("elementwise_affine", int64_t{0})},
       normalised(x, {2}, kEps, true)},
      {"the whole shape",
       {x},
       {attr("normalized_shape", Ints{2, 3, 4}), attr("elementwise_affine", int64_t{0})},
       normalised(x, {0, 1, 2}, kEps, true)},
      {"two trailing axes, eps given",
       {x, random_array({3, 4}, 8), b},
       {attr("normalized_shape", Ints{3, 4}), attr("eps", 1e-2)},
       affine(normalised(x, {1, 2}, 1e-2, true), random_array({3, 4}, 8), b)},
      {"a scale of another shape, broadcast afterwards",
       {x, w_rows, b},
       {attr("normalized_shape", Ints{4})},
       affine(normalised(x, {2}, kEps, true), w_rows, b)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array y = run1("uxLayerNorm", c.inputs, c.attrs);
    EXPECT_EQ(y.dtype(), DType::float32);
    expect_near(y, c.want, 3e-6);
  }
  // float64 keeps double precision; a zero row gives the bias.
  const Array x64 = x.astype(DType::float64);
  // 1e-12 is far below float32 resolution, so a kernel that passed through float32 on the way
  // would fail here.
  expect_near(run1("uxLayerNorm", {x64}, {attr("normalized_shape", Ints{4}), attr("elementwise_affine", int64_t{0})}),
              normalised(x64, {2}, kEps, true), 1e-12);
  // Exact equality is possible because the normalised row is exactly 0, so 0 * w + b is b without
  // rounding.
  EXPECT_EQ(run1("uxLayerNorm", {Array(DType::float32, {2, 4}), w, b}, {attr("normalized_shape", Ints{4})})
                .to_vector<float>(),
            add(multiply(Array(DType::float32, {2, 4}), w), b).to_vector<float>());

  // No normalized_shape is given, and the message shows that the absent attribute is treated as an
  // empty list.
  EXPECT_EQ(error_of([&] {
              run1("uxLayerNorm", {x, w, b});
            }),
            "uxLayerNorm('n'): normalized_shape is empty; at least one dimension is normalised");
  // The input ends in 4, not 3. The message prints the array's shape in parentheses and the
  // attribute's list in brackets.
  EXPECT_EQ(error_of([&] {
              run1("uxLayerNorm", {x, w, b}, {attr("normalized_shape", Ints{3})});
            }),
            "uxLayerNorm('n'): the input of shape (2, 3, 4) does not end in normalized_shape [3]");
  // The affine step is on by default here, unlike in uxMeanVarianceNormalization, so a single
  // input is refused unless elementwise_affine is 0.
  EXPECT_EQ(error_of([&] { run1("uxLayerNorm", {x}, {attr("normalized_shape", Ints{4})}); }),
            "uxLayerNorm('n'): needs input 1, 1 given");
  // A weight of 5 cannot broadcast over a last axis of 4. Only the node prefix is compared, which
  // leaves the rest of the message free to change.
  EXPECT_NE(error_of([&] {
              run1("uxLayerNorm", {x, random_array({5}, 1), b}, {attr("normalized_shape", Ints{4})});
            }).find("uxLayerNorm('n'): "),
            std::string::npos);
}

// uxLayerNorm with a scale and shift of the normalised block's size computes what the
// evaluator's LayerNormalization computes, its fast path on and off.
TEST(LayerNormKernel, EqualsTheEvaluatorsLayerNormalization) {
  // Here uxLayerNorm is a node inside a session's graph and not a direct extend_infer call, so the
  // hooks are installed before the graph is built.
  install_op_extension_hooks();
  for (bool fast_on : {true, false}) {
    // The switch is not tied to a session, so it stays as set until changed and must be flipped
    // before each run.
    session::fast::set_enabled(fast_on);
    SCOPED_TRACE(fast_on ? "fast" : "reference");
    // ONNX has LayerNormalization from operator set 17 on, the number given to the builder.
    // Neither node sets an epsilon: the ONNX default is 1e-5, the same as uxLayerNorm's. Axis -1
    // and normalized_shape {96} name the same block.
    IRGraph ir(ModelBuilder(17)
                   .input("x", std::vector<int64_t>{4, 9, 96})
                   .input("w", std::vector<int64_t>{96})
                   .input("b", std::vector<int64_t>{96})
                   .node("uxLayerNorm", {"x", "w", "b"}, {"u"}, "ux", {attr("normalized_shape", Ints{96})})
                   .node("LayerNormalization", {"x", "w", "b"}, {"l"}, "ln", {attr("axis", int64_t{-1})})
                   .output("u")
                   .output("l")
                   .build());
    const auto out = Session(ir).run(SessionFeed{
        {"x", random_array({4, 9, 96}, 9, -4, 6)}, {"w", random_array({96}, 10)}, {"b", random_array({96}, 11)}});
    // The fast path may differ in rounding and gets a tolerance. With it off the two outputs must
    // be equal outright, so changing the order of float operations in just one of the two kernels
    // can break this test.
    if (fast_on)
      expect_outputs_close(out.at(0), out.at(1), 1e-5, 1e-5);
    else
      EXPECT_TRUE(out.at(0).equals(out.at(1)));
  }
  // Switched back on so that later tests in the same process do not run on the reference path.
  session::fast::set_enabled(true);
}

TEST(RmsNormKernel, AgainstTheFormula) {
  const Array x = random_array({2, 3, 8}, 12, -3, 3), w = random_array({8}, 13);
  // The reciprocal first, then the two products, in float32.
  const Array y = run1("uxRMSNorm", {x, w});
  // ASSERT, not EXPECT: the exact float comparison below means nothing for another element type.
  ASSERT_EQ(y.dtype(), DType::float32);
  const auto xv = x.to_vector<float>(), wv = w.to_vector<float>(), yv = y.to_vector<float>();
  for (int64_t r = 0; r < 6; ++r) {
    double ms = 0;
    // The squares are summed in double, and only the finished mean is rounded to float32, before
    // eps is added in float32. Summing in float32 could change the last bit and fail the exact
    // comparison.
    for (int64_t i = 0; i < 8; ++i) ms += double(xv[r * 8 + i]) * xv[r * 8 + i];
    const float recip = 1.0f / std::sqrt(static_cast<float>(ms / 8) + static_cast<float>(kEps));
    // The product groups as (x * recip) * w. Dividing by the root, or forming recip * w first, can
    // round differently, so the kernel has to keep this order.
    for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(yv[r * 8 + i], xv[r * 8 + i] * recip * wv[i]) << r << ", " << i;
  }
  // The tolerance belongs to the row because the float64 one is held to 1e-12. The operator has no
  // bias, so the affine helper gets a scalar 0 for it.
  struct Case {
    const char* what;
    std::vector<Array> inputs;
    std::vector<onnx::AttributeProto> attrs;
    Array want;
    double tol;
  } cases[] = {
      {"a weight of ones: the plain normalisation",
       {x, Array::from_vector(std::vector<float>(8, 1.0f))},
       {},
       normalised(x, {2}, kEps, false),
       2e-6},
      {"eps given", {x, w}, {attr("eps", 0.5)}, affine(normalised(x, {2}, 0.5, false), w, Array::scalar(0.0)), 2e-6},
      {"a weight broadcast over the rows",
       {x, random_array({3, 1}, 15)},
       {},
       affine(normalised(x, {2}, kEps, false), random_array({3, 1}, 15), Array::scalar(0.0)),
       2e-6},
      {"float64",
       {x.astype(DType::float64), w.astype(DType::float64)},
       {},
       affine(normalised(x.astype(DType::float64), {2}, kEps, false), w, Array::scalar(0.0)),
       1e-12},
  };
  // The output takes the element type of x, input 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array got = run1("uxRMSNorm", c.inputs, c.attrs);
    EXPECT_EQ(got.dtype(), c.inputs[0].dtype());
    expect_near(got, c.want, c.tol);
  }
  // A rank-1 input is one vector.
  const Array v = random_array({5}, 14), w5 = random_array({5}, 16);
  // The only axis, 0, is also the last one, so all five elements share one divisor.
  expect_near(run1("uxRMSNorm", {v, w5}), affine(normalised(v, {0}, kEps, false), w5, Array::scalar(0.0)), 2e-6);
  // The mean square is 0 and the reciprocal about 316 (1 / sqrt(1e-5)), so the result stays finite
  // and 0. A negative weight gives -0, which compares equal to 0.
  EXPECT_EQ(run1("uxRMSNorm", {Array(DType::float32, {2, 4}), random_array({4}, 1)}).to_vector<float>(),
            std::vector<float>(8, 0.0f));
  // The weight is required: leaving it out is refused, not read as a weight of ones.
  EXPECT_EQ(error_of([&] { run1("uxRMSNorm", {x}); }), "uxRMSNorm('n'): needs input 1, 1 given");
  EXPECT_EQ(error_of([&] {
              run1("uxRMSNorm", {Array::scalar(1.0f), w});
            }),
            "uxRMSNorm('n'): a scalar input has no last axis to normalise");
}

}  // namespace
}  // namespace vexa
