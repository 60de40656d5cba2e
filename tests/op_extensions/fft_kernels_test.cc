// uxRfftn and uxIRfftn: the packed spectrum against the transform's sum written out, signal
// sizes that pad and trim, axes, norms, the inverse giving the signal back, the shapes the
// shape functions record, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "../common/error_of.h"
#include "../common/kernel_kit.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;
using Complex = std::complex<double>;
using Ints = std::vector<int64_t>;

// An absent optional or a null norm leaves the attribute out altogether, while an empty list is
// written as an empty attribute. The tests need both forms.
std::vector<onnx::AttributeProto> fft_attrs(const std::optional<Ints>& s, const std::optional<Ints>& dim,
                                            const char* norm) {
  std::vector<onnx::AttributeProto> a;
  if (s) a.push_back(attr("s", *s));
  if (dim) a.push_back(attr("dim", *dim));
  if (norm) a.push_back(attr("norm", norm));
  return a;
}

Array run1(const onnx::NodeProto& node, const std::vector<Array>& inputs) {
  OrderedMap<std::string, Array> inters;
  // Calls the kernel directly through the dispatch. The shared graph is only an argument here, so
  // no shape recorded for the node plays a part.
  auto out = extend_infer(any_graph(), node, inputs, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

DimList dims_of(const Shape& s) { return DimList(s.begin(), s.end()); }

// Turns a flat row-major position into one index per axis, taking the last axis first because it
// varies fastest. For shape {2, 3, 4}, 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so {1, 1, 1}.
Shape unravel(int64_t k, const Shape& shape) {
  Shape idx(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    idx[d] = k % shape[d];
    k /= shape[d];
  }
  return idx;
}

// The real FFT by its sum: X[k] = sum over the input j (j_d < size_d on the transformed axes,
// j_d = k_d elsewhere) of x[j] e^(-2 pi i sum_d j_d k_d / size_d), the last axis one-sided.
std::vector<Complex> rfftn_sum(const Array& x, const Ints& dims, const Ints& sizes, const std::string& norm,
                               Shape* out_shape) {
  // Axes that are not transformed keep their extent. Sizes {4, 5} on axes {1, 2} of {2, 6, 7} give
  // {2, 4, 3}, the last being 5 / 2 + 1.
  Shape os = x.shape();
  for (size_t i = 0; i < dims.size(); ++i) os[dims[i]] = i + 1 == dims.size() ? sizes[i] / 2 + 1 : sizes[i];
  *out_shape = os;
  // The norm depends on the signal sizes, after padding or trimming, and not on the extents of the
  // input.
  double n_total = 1;
  for (int64_t s : sizes) n_total *= static_cast<double>(s);
  const double scale = norm == "backward" ? 1 : norm == "ortho" ? 1 / std::sqrt(n_total) : 1 / n_total;
  const auto xv = x.to_vector<double>();
  int64_t count = 1;
  for (int64_t d : os) count *= d;
  std::vector<Complex> out(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    const Shape ki = unravel(k, os);
    Complex acc = 0;
    // Each output visits the whole input, so the cost is the product of both sizes and the test
    // arrays have to stay small.
    for (int64_t j = 0; j < x.size(); ++j) {
      const Shape ji = unravel(j, x.shape());
      bool in = true;
      double phase = 0;
      for (size_t d = 0; d < ji.size() && in; ++d) {
        // The position of the axis in dims also selects its size, so axes may be listed in any
        // order.
        const auto at = std::find(dims.begin(), dims.end(), static_cast<int64_t>(d));
        if (at == dims.end()) {
          in = ji[d] == ki[d];
        } else {
          // Padding needs no code: points beyond the input are zeros and add nothing to the sum.
          // Trimming is the test below, which drops indices at or past the size. The phase is
          // divided by the signal size in both cases.
          const int64_t size = sizes[static_cast<size_t>(at - dims.begin())];
          in = ji[d] < size;
          phase += static_cast<double>(ji[d] * ki[d]) / static_cast<double>(size);
        }
      }
      if (in) acc += xv[static_cast<size_t>(j)] * std::polar(1.0, -2 * std::numbers::pi * phase);
    }
    out[static_cast<size_t>(k)] = acc * scale;
  }
  return out;
}

// The packed layout puts an axis of 2 in front: all real parts first, then all imaginary parts. A
// spectrum of {1, 2, 4, 4} has 32 values, so the imaginary part of value k is at 32 + k. The shape
// is asserted first because the loop indexes by it.
void expect_packed(const Array& got, const std::vector<Complex>& want, const Shape& want_shape, double tol) {
  Shape packed = {2};
  packed.insert(packed.end(), want_shape.begin(), want_shape.end());
  ASSERT_EQ(got.shape(), packed);
  const auto g = got.to_vector<double>();
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(g[k], want[k].real(), tol) << "real part " << k;
    EXPECT_NEAR(g[want.size() + k], want[k].imag(), tol) << "imaginary part " << k;
  }
}

TEST(Rfftn, DefaultsOnTheFourAxes) {
  const Array x = random_array({1, 2, 4, 6}, 3);
  double sum = 0;
  for (float v : x.to_vector<float>()) sum += v;
  // Leaving out s, dim and norm must mean the same as two empty lists with ortho, so both forms
  // share one set of expectations.
  for (const auto& attrs : {fft_attrs(std::nullopt, std::nullopt, nullptr), fft_attrs(Ints{}, Ints{}, "ortho")}) {
    SCOPED_TRACE(attrs.size());
    const auto node = make_node("uxRfftn", {"x"}, {"y"}, "fft", attrs);
    const Array y = run1(node, {x});
    EXPECT_EQ(y.dtype(), DType::float32);
    const auto s = extend_shape_infer(any_graph(), node, {dims_of(x.shape())}, {DType::float32});
    // The last axis of 6 keeps 6 / 2 + 1 = 4 values, and the leading 2 is the packing axis.
    EXPECT_EQ(s.shapes, (std::vector<DimList>{{2, 1, 2, 4, 4}}));
    EXPECT_EQ(s.dtypes, (std::vector<std::optional<DType>>{DType::float32}));
    // At index 0 each phase is zero, so the first value is the plain sum of the input times the
    // ortho scale, with 1 * 2 * 4 * 6 = 48 points.
    EXPECT_NEAR(y.to_vector<float>()[0], sum / std::sqrt(48.0), 1e-6);
    EXPECT_EQ(y.to_vector<float>()[y.size() / 2], 0.0f);  // the imaginary part of the constant term
    Shape want_shape;
    const auto want = rfftn_sum(x, {0, 1, 2, 3}, {1, 2, 4, 6}, "ortho", &want_shape);
    expect_packed(y, want, want_shape, 2e-6);
  }
}

TEST(Rfftn, SizesAxesAndNormsAgainstTheSum) {
  // In s and dim, an empty {} means that the attribute is absent. The expected axes are already
  // resolved: no negative numbers, and one size for each axis. For {3, 4, 5} with sizes {4, 3} on
  // axes {2, 0}, axis 2 is trimmed to 4 and axis 0 becomes 3 / 2 + 1 = 2, which gives a spectrum
  // of {2, 4, 4}.
  struct Case {
    const char* what;
    Shape shape;
    std::optional<Ints> s, dim;
    const char* norm;
    Ints want_dims, want_sizes;  // as the transform reads them
    DType dtype = DType::float32;
  } cases[] = {
      {"an odd last extent", {1, 1, 1, 5}, {}, {}, nullptr, {0, 1, 2, 3}, {1, 1, 1, 5}},
      {"sizes alone: the last axes, padded", {3, 5}, Ints{4, 8}, {}, "backward", {0, 1}, {4, 8}},
      {"sizes alone: trimmed", {2, 6, 7}, Ints{4, 5}, {}, "forward", {1, 2}, {4, 5}},
      {"axes alone, one negative", {3, 4, 5}, {}, Ints{0, -1}, "ortho", {0, 2}, {3, 5}},
      {"one axis in the middle", {2, 6, 3}, {}, Ints{1}, "backward", {1}, {6}},
      {"the one-sided axis is the last listed", {3, 4, 5}, Ints{4, 3}, Ints{2, 0}, "ortho", {2, 0}, {4, 3}},
      {"-1 keeps an extent", {3, 6}, Ints{-1, 9}, {}, "ortho", {0, 1}, {3, 9}},
      {"float64", {2, 3, 7}, {}, {}, "forward", {0, 1, 2}, {2, 3, 7}, DType::float64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array x = random_array(c.shape, 5).astype(c.dtype);
    const auto node = make_node("uxRfftn", {"x"}, {"y"}, "fft", fft_attrs(c.s, c.dim, c.norm));
    const Array y = run1(node, {x});
    EXPECT_EQ(y.dtype(), c.dtype);
    Shape want_shape;
    // A case without a norm is compared with ortho, which is the default.
    const auto want = rfftn_sum(x, c.want_dims, c.want_sizes, c.norm ? c.norm : "ortho", &want_shape);
    expect_packed(y, want, want_shape, c.dtype == DType::float64 ? 1e-12 : 4e-6);
    // The inferred shape is compared with the shape the kernel really produced, so the two cannot
    // drift apart unnoticed.
    const auto s = extend_shape_infer(any_graph(), node, {dims_of(x.shape())}, {c.dtype});
    EXPECT_EQ(s.shapes, (std::vector<DimList>{dims_of(y.shape())}));
  }
  // Unknown extents stay unknown unless a size is given.
  const auto node = make_node("uxRfftn", {"x"}, {"y"}, "fft", fft_attrs(Ints{8}, Ints{2}, nullptr));
  // The size 8 fixes the last axis at 8 / 2 + 1 = 5 although its extent is unknown. Axis 0 has no
  // size given and stays unknown.
  EXPECT_EQ(extend_shape_infer(any_graph(), node, {{std::nullopt, 3, std::nullopt}}, {DType::float32}).shapes,
            (std::vector<DimList>{{2, std::nullopt, 3, 5}}));
  EXPECT_EQ(
      extend_shape_infer(any_graph(), make_node("uxRfftn", {"x"}, {"y"}, "fft"), {{2, std::nullopt}}, {DType::float32})
          .shapes,
      (std::vector<DimList>{{2, 2, std::nullopt}}));
}

// uxIRfftn(uxRfftn(x)) with the sizes of x and the same norm gives x back.
TEST(Irfftn, InvertsRfftn) {
  struct Case {
    Shape shape;
    std::optional<Ints> dim;
  } cases[] = {{{1, 2, 4, 6}, {}}, {{1, 1, 3, 5}, {}}, {{2, 3, 7}, Ints{0, 2}}, {{4, 6}, Ints{1}}, {{5, 9}, Ints{-1}}};
  for (const Case& c : cases)
    for (const char* norm : {"backward", "ortho", "forward"})
      for (DType dtype : {DType::float32, DType::float64}) {
        SCOPED_TRACE(shape_str(c.shape) + " " + norm + " " + std::string(dtype_name(dtype)));
        const Array x = random_array(c.shape, 9).astype(dtype);
        const Array p = run1(make_node("uxRfftn", {"x"}, {"p"}, "fft", fft_attrs({}, c.dim, norm)), {x});
        // The inverse needs the original sizes because halving loses the parity: lengths 4 and 5
        // both leave 3 values.
        Ints sizes;
        // Negative axes count from the end: for {5, 9}, -1 becomes -1 + 2 = 1 and the size is 9.
        if (c.dim)
          for (int64_t d : *c.dim) sizes.push_back(c.shape[static_cast<size_t>(d < 0 ? d + c.shape.size() : d)]);
        else
          sizes = Ints(c.shape.begin(), c.shape.end());
        // The same dim serves both directions, since the inverse counts axes without the leading
        // packing axis.
        const Array back = run1(make_node("uxIRfftn", {"p", "n"}, {"y"}, "ifft", fft_attrs({}, c.dim, norm)),
                                {p, Array::from_vector(sizes)});
        const double tol = dtype == DType::float64 ? 1e-13 : 2e-6;
        expect_outputs_close(back, x, tol, 0.0);
      }
}

// The recorded shape is the computed one: from the sizes when the graph holds them as a
// constant, else the default inverse length of the last axis.
TEST(Irfftn, RecordsTheComputedShape) {
  install_op_extension_hooks();
  // Three values on the last axis fit a signal of 4 as well as one of 5, so only the sizes input
  // can tell the first two cases apart. The third gives two sizes for the last two axes, and both
  // need more values than the input holds.
  const Array p = random_array({2, 1, 1, 1, 3}, 11);
  for (const auto& [sizes, want] :
       {std::pair{Ints{1, 1, 1, 5}, Shape{1, 1, 1, 5}}, {Ints{1, 1, 1, 4}, {1, 1, 1, 4}}, {Ints{2, 6}, {1, 1, 2, 6}}}) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    IRGraph ir(ModelBuilder()
                   .input("p", std::vector<int64_t>{2, 1, 1, 1, 3})
                   .init("n", Array::from_vector(sizes), false)
                   .node("uxIRfftn", {"p", "n"}, {"y"}, "ifft")
                   .output("y")
                   .build());
    // Checks the shape recorded while the graph was built, before the session computes the same
    // one.
    EXPECT_EQ(ir.get_shape("y"), to_dims(want));
    EXPECT_EQ(Session(ir).run(SessionFeed{{"p", p}}).at(0).shape(), want);
  }
  // Sizes computed in the graph: the default inverse length 2 * (4 - 1).
  const auto node = make_node("uxIRfftn", {"p", "n"}, {"y"}, "ifft");
  EXPECT_EQ(extend_shape_infer(any_graph(), node, {{2, 1, 2, 4, 4}, {4}}, {DType::float32, DType::int64}).shapes,
            (std::vector<DimList>{{1, 2, 4, 6}}));
  const auto on_axis = make_node("uxIRfftn", {"p", "n"}, {"y"}, "ifft", {attr("dim", Ints{1})});
  // Dropping the packing axis leaves {3, 5, 7}, and axis 1 becomes 2 * (5 - 1) = 8. The last axis
  // is not transformed here and keeps its 7.
  EXPECT_EQ(extend_shape_infer(any_graph(), on_axis, {{2, 3, 5, 7}, {1}}, {DType::float64, DType::int64}).shapes,
            (std::vector<DimList>{{3, 8, 7}}));
}

TEST(Fft, Refusals) {
  const Array x = random_array({2, 3, 4}, 1);
  // Messages are compared in full, so their wording, the node name and the printed lists are all
  // part of what is tested.
  const auto rfftn = [&](std::vector<onnx::AttributeProto> attrs, const Array& in) {
    return error_of([&] { run1(make_node("uxRfftn", {"x"}, {"y"}, "fft", attrs), {in}); });
  };
  EXPECT_EQ(rfftn({attr("dim", Ints{3})}, x), "uxRfftn('fft'): axis 3 is out of range for an input of rank 3");
  // For rank 3, -2 is axis 1. The message prints the axes as given but names the repeated one in
  // its resolved form.
  EXPECT_EQ(rfftn({attr("dim", Ints{1, -2})}, x), "uxRfftn('fft'): the axes [1, -2] name axis 1 twice");
  EXPECT_EQ(rfftn({attr("dim", Ints{1, 2}), attr("s", Ints{4})}, x),
            "uxRfftn('fft'): 1 signal sizes [4] for 2 axes [1, 2]");
  EXPECT_EQ(rfftn({attr("s", Ints{1, 2, 3, 4})}, x),
            "uxRfftn('fft'): 4 signal sizes [1, 2, 3, 4] for an input of rank 3");
  // With no dim, a single size belongs to the last axis, here 2. Zero is refused, although -1 is
  // accepted as "keep the extent".
  EXPECT_EQ(rfftn({attr("s", Ints{0})}, x), "uxRfftn('fft'): the signal size 0 of axis 2 is not positive");
  // 33554432 is 2^25, twice the limit of 2^24. The size is refused before a signal of that length
  // is needed.
  EXPECT_EQ(rfftn({attr("s", Ints{int64_t{1} << 25})}, x),
            "uxRfftn('fft'): the signal size 33554432 of axis 2 exceeds the transform's 16777216 points");
  EXPECT_EQ(rfftn({attr("norm", "Ortho")}, x), "uxRfftn('fft'): norm 'Ortho' is none of backward, ortho and forward");
  EXPECT_EQ(rfftn({}, Array::from_vector(Ints{1, 2})),
            "uxRfftn('fft'): the input of element type int64 is not a float array");
  EXPECT_EQ(rfftn({}, Array::scalar(1.0f)), "uxRfftn('fft'): an input of rank 0 has no axis to transform");
  // The shape function refuses alike.
  EXPECT_EQ(error_of([&] {
              extend_shape_infer(any_graph(), make_node("uxRfftn", {"x"}, {"y"}, "fft", {attr("dim", Ints{3})}),
                                 {{2, 3, 4}}, {DType::float32});
            }),
            "uxRfftn('fft'): axis 3 is out of range for an input of rank 3");

  const auto irfftn = [&](const std::vector<Array>& in) {
    return error_of([&] { run1(make_node("uxIRfftn", {"p", "n"}, {"y"}, "ifft"), in); });
  };
  // Without the packing axis this is a spectrum of rank 2, which is the rank that the last message
  // reports.
  const Array p = random_array({2, 3, 4}, 2);
  EXPECT_EQ(irfftn({p}), "uxIRfftn('ifft'): needs input 1, 1 given");
  EXPECT_EQ(irfftn({random_array({1, 3, 4}, 2), Array::from_vector(Ints{3, 6})}),
            "uxIRfftn('ifft'): the packed input of shape (1, 3, 4) does not hold real and imaginary parts along a "
            "first axis of 2");
  EXPECT_EQ(irfftn({p, Array::from_vector(std::vector<float>{3, 6})}),
            "uxIRfftn('ifft'): the signal sizes must be a list of integers, not a float32 array of shape (2,)");
  EXPECT_EQ(irfftn({p, Array::from_vector(Ints{3, 6, 2})}),
            "uxIRfftn('ifft'): 3 signal sizes [3, 6, 2] for an input of rank 2");
}

}  // namespace
}  // namespace vexa
