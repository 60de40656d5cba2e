// uxReorg in Darknet's order, uxActivation by its `type`, uxLRN against its formula through
// the kernel library, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Runs one kernel on a node named n with generated input names x0, x1 and so on. It returns every
// output, since uxActivation can hand back several, and drops the internal tensors.
std::vector<Array> run(const std::string& op, const std::vector<Array>& inputs,
                       std::vector<onnx::AttributeProto> attrs = {}) {
  std::vector<std::string> names;
  for (size_t i = 0; i < inputs.size(); ++i) names.push_back("x" + std::to_string(i));
  OrderedMap<std::string, Array> inters;
  return extend_infer(any_graph(), make_node(op, names, {"y"}, "n", std::move(attrs)), inputs, inters, nullptr);
}

// Asks the shape function alone, with a float32 input. An extent may be left unknown, which the
// kernel path through run cannot express.
ShapeInferResult shape_of(const std::string& op, const DimList& shape, std::vector<onnx::AttributeProto> attrs) {
  return extend_shape_infer(any_graph(), make_node(op, {"x"}, {"y"}, "n", std::move(attrs)), {shape}, {DType::float32});
}

TEST(Reorg, DarknetOrder) {
  const Array x = iota({1, 4, 2, 2});
  const Array y = run("uxReorg", {x}, {attr("stride", 2)}).at(0);
  EXPECT_EQ(y.shape(), (Shape{1, 16, 1, 1}));
  EXPECT_EQ(y.dtype(), DType::float32);
  // Each value is its own flat index. Read as one 4 x 4 plane, the data is sampled at every second
  // row and column from the offsets (0, 0), (0, 1), (1, 0) and (1, 1); the first gives 0, 2, 8, 10
  // and the second 1, 3, 9, 11.
  EXPECT_EQ(y.to_vector<float>(), (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
  EXPECT_EQ(shape_of("uxReorg", {1, 4, 2, 2}, {attr("stride", 2)}).shapes, (std::vector<DimList>{{1, 16, 1, 1}}));

  // Two batch entries, each rearranged as it would be alone; the shape function agrees.
  const Array big = random_array({2, 64, 26, 26}, 1);
  const Array out = run("uxReorg", {big}, {attr("stride", 2)}).at(0);
  // Channels grow by the stride squared, 64 * 4 = 256, while height and width halve to 13.
  EXPECT_EQ(out.shape(), (Shape{2, 256, 13, 13}));
  EXPECT_EQ(shape_of("uxReorg", {2, 64, 26, 26}, {attr("stride", 2)}).shapes, (std::vector<DimList>{{2, 256, 13, 13}}));
  // The second batch entry starts halfway through the data, and halfway through the output too,
  // because the element count does not change.
  const int64_t half = big.size() / 2;
  const Array second =
      run("uxReorg",
          {Array::from_vector(std::vector<float>(big.data<float>() + half, big.data<float>() + 2 * half),
                              {1, 64, 26, 26})},
          {attr("stride", 2)})
          .at(0);
  // Running the second entry alone must give the upper half of the joint output bit for bit, so
  // any mixing between entries would show.
  EXPECT_TRUE(std::equal(second.data<float>(), second.data<float>() + half, out.data<float>() + half));
  // Stride 1 changes nothing; other element types keep theirs; unknown extents pass.
  EXPECT_TRUE(run("uxReorg", {big}, {attr("stride", 1)}).at(0).equals(big));
  const Array ints =
      Array::from_vector(std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {1, 4, 2, 2});
  const Array yi = run("uxReorg", {ints}, {attr("stride", 2)}).at(0);
  EXPECT_EQ(yi.dtype(), DType::int64);
  EXPECT_EQ(yi.to_vector<float>(), y.to_vector<float>());
  // Unknown extents stay unknown while known ones are still computed: 8 * 4 = 32 channels and a
  // width of 6 / 2 = 3.
  EXPECT_EQ(shape_of("uxReorg", {std::nullopt, 8, std::nullopt, 6}, {attr("stride", 2)}).shapes,
            (std::vector<DimList>{{std::nullopt, 32, std::nullopt, 3}}));
}

TEST(Reorg, Refusals) {
  // The three cases that do not split each break one condition: 6 channels are not divisible by 4,
  // a height of 3 and a width of 5 not by 2.
  struct Case {
    Shape shape;
    int64_t stride;
    std::string want;
  } cases[] = {
      {{1, 4, 2, 2}, 0, "uxReorg('n'): stride 0 is below 1 for the input of shape [1, 4, 2, 2]"},
      {{1, 4, 2, 2}, -2, "uxReorg('n'): stride -2 is below 1 for the input of shape [1, 4, 2, 2]"},
      {{1, 6, 4, 4},
       2,
       "uxReorg('n'): the input of shape [1, 6, 4, 4] does not split by stride 2 (channels by 4, height and width by "
       "2)"},
      {{1, 8, 3, 4},
       2,
       "uxReorg('n'): the input of shape [1, 8, 3, 4] does not split by stride 2 (channels by 4, height and width by "
       "2)"},
      {{1, 8, 4, 5},
       2,
       "uxReorg('n'): the input of shape [1, 8, 4, 5] does not split by stride 2 (channels by 4, height and width by "
       "2)"},
      {{8, 4, 4}, 2, "uxReorg('n'): the input of shape [8, 4, 4] is not 4-D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(error_of([&] { run("uxReorg", {random_array(c.shape, 2)}, {attr("stride", c.stride)}); }), c.want);
    // The shape function must refuse with the same text as the kernel, so a model fails alike in
    // either path.
    EXPECT_EQ(
        error_of([&] { shape_of("uxReorg", DimList(c.shape.begin(), c.shape.end()), {attr("stride", c.stride)}); }),
        c.want);
  }
  // The stride has no default, so leaving it out is an error and not a stride of 1.
  EXPECT_EQ(error_of([&] {
              run("uxReorg", {iota({1, 4, 2, 2})});
            }),
            "uxReorg('n'): no default for the attribute 'stride' of the op type 'uxReorg'!");
}

TEST(Activation, HardSwishHKAndPassThrough) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The inputs cover the regions of x * clip(x + 3, 0, 6) * 0.16667: the upper clip at 3 and 10,
  // the slope at 1 and 0, the lower clip at -3 and -4, and NaN.
  const Array x = floats({3, 10, 1, -3, -4, 0, nan});
  const auto y = run("uxActivation", {x}, {attr("type", "HardSwishHK")});
  // These checks stop the test, because the lines below index the first output and read seven
  // floats from it.
  ASSERT_EQ(y.size(), 1u);
  ASSERT_EQ(y[0].dtype(), DType::float32);
  const auto v = y[0].to_vector<float>();
  EXPECT_EQ(v[0], 3.0000598f);  // (3 * 6) * 0.16667, not 3
  // 10 + 3 is clipped to 6. The float factors are multiplied in the order shown so that the
  // rounding matches exactly.
  EXPECT_EQ(v[1], 10.0f * 6.0f * 0.16667f);
  EXPECT_EQ(v[2], 4.0f * 0.16667f);
  // Floating-point equality treats -0 and 0 as equal, so a negative input times a clipped 0 passes
  // with either sign.
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_EQ(v[4], 0.0f);
  EXPECT_EQ(v[5], 0.0f);
  // NaN compares unequal even to itself, so it needs its own test.
  EXPECT_TRUE(std::isnan(v[6]));
  // float64 multiplies by the double 0.16667; integers widen only at the scale.
  EXPECT_EQ(run("uxActivation", {x.astype(DType::float64)}, {attr("type", "HardSwishHK")})[0].to_vector<double>()[0],
            18 * 0.16667);
  const Array i = run("uxActivation", {Array::from_vector(std::vector<int32_t>{3})}, {attr("type", "HardSwishHK")})[0];
  // An int32 input comes back as float64, so this is one case where the output type differs from
  // the input's.
  EXPECT_EQ(i.dtype(), DType::float64);
  EXPECT_EQ(i.to_vector<double>()[0], 18 * 0.16667);
  // Any other kind, however near, returns its inputs themselves.
  const Array second = iota({2, 2});
  // The kind is matched exactly: a different case, a trailing space or a shorter name does not
  // select the formula.
  for (const char* kind : {"HardSwish", "hardswishhk", "HardSwishHK ", "ReLU"}) {
    SCOPED_TRACE(kind);
    const auto out = run("uxActivation", {x, second}, {attr("type", kind)});
    ASSERT_EQ(out.size(), 2u);
    // These compare addresses and not values: a pass-through must return the same buffers, without
    // copying. Comparing values would also trip over the NaN in x.
    EXPECT_EQ(out[0].data<float>(), x.data<float>());
    EXPECT_EQ(out[1].data<float>(), second.data<float>());
  }
  // The shape function answers without the type attribute, whereas the kernel below refuses to run
  // without it.
  EXPECT_EQ(shape_of("uxActivation", {1, std::nullopt}, {}).shapes, (std::vector<DimList>{{1, std::nullopt}}));
  EXPECT_EQ(error_of([&] { run("uxActivation", {x}); }),
            "uxActivation('n'): no default for the attribute 'type' of the op type 'uxActivation'!");
  EXPECT_EQ(error_of([&] { run("uxActivation", {}, {attr("type", "ReLU")}); }),
            "uxActivation('n'): needs input 0, 0 given");
}

// The window formula: x / (bias + alpha / size^2 * sum of squares in the size x size window
// of its plane, positions outside it zero)^beta.
Array lrn_formula(const Array& x, double alpha, double beta, double bias, int64_t size) {
  // The window begins (size - 1) / 2 before the pixel. Size 3 covers i - 1 to i + 1; size 2 has
  // pad 0 and covers i and i + 1, so an even window leans towards the end.
  const int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), pad = (size - 1) / 2;
  const auto xv = x.to_vector<double>();
  std::vector<double> y(xv.size());
  // Each channel of each entry is a plane of its own; the window spans height and width and does
  // not reach into neighbouring channels.
  for (int64_t p = 0; p < n * c; ++p)
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < w; ++j) {
        double sum = 0;
        for (int64_t a = i - pad; a < i - pad + size; ++a)
          for (int64_t b = j - pad; b < j - pad + size; ++b)
            if (a >= 0 && a < h && b >= 0 && b < w) sum += xv[(p * h + a) * w + b] * xv[(p * h + a) * w + b];
        // The divisor is the full window area even at the edges. In a corner with size 3 only four
        // squares are summed, but alpha is still divided by 9.
        y[(p * h + i) * w + j] =
            xv[(p * h + i) * w + j] / std::pow(bias + alpha / static_cast<double>(size * size) * sum, beta);
      }
  return Array::from_vector(y, x.shape());
}

std::vector<onnx::AttributeProto> lrn_attrs(double alpha, double beta, double bias, int64_t size) {
  return {attr("alpha", alpha), attr("beta", beta), attr("bias", bias), attr("size", size)};
}

TEST(Lrn, AgainstTheFormula) {
  const Array x = random_array({2, 3, 5, 7}, 3, -2, 2);
  // Size 1 reduces the window to the pixel itself, size 2 exercises the lopsided window, and 5
  // equals the whole height of a plane.
  for (int64_t size : {1, 2, 3, 5}) {
    SCOPED_TRACE(size);
    const Array y = run("uxLRN", {x}, lrn_attrs(0.5, 0.75, 2.0, size)).at(0);
    ASSERT_EQ(y.dtype(), DType::float32);
    expect_outputs_close(y.astype(DType::float64), lrn_formula(x, 0.5, 0.75, 2.0, size), 1e-6, 1e-6);
  }
  // Through the evaluator; the shape function passes the input's type through.
  install_op_extension_hooks();
  // Building the graph already infers the type and shape of y, so the hooks have to be in place by
  // then.
  IRGraph ir(ModelBuilder()
                 .input("x", std::vector<int64_t>{2, 3, 5, 7})
                 .node("uxLRN", {"x"}, {"y"}, "lrn", lrn_attrs(1e-2, 0.5, 1.0, 3))
                 .output("y")
                 .build());
  // This reads the inferred shape before anything has run.
  EXPECT_EQ(ir.get_shape("y"), to_dims({2, 3, 5, 7}));
  expect_outputs_close(Session(ir).run(SessionFeed{{"x", x}}).at(0).astype(DType::float64),
                       lrn_formula(x, 1e-2, 0.5, 1.0, 3), 1e-6, 1e-6);
  EXPECT_EQ(ir.get_dtype("y"), DType::float32);
}

TEST(Lrn, Refusals) {
  const Array x = random_array({1, 2, 3, 3}, 4);
  // The attributes are read in order, before the kernel library is called.
  EXPECT_EQ(error_of([&] {
              // Beta is missing while alpha is present, so reading gets past alpha and stops at
              // beta.
              run("uxLRN", {x}, {attr("alpha", 1.0), attr("bias", 1.0), attr("size", int64_t{3})});
            }),
            "uxLRN('n'): no default for the attribute 'beta' of the op type 'uxLRN'!");
  // Lacking the batch axis, the input is refused by rank with all four attributes valid.
  EXPECT_EQ(error_of([&] {
              run("uxLRN", {random_array({2, 3, 3}, 5)}, lrn_attrs(1, 1, 1, 3));
            }),
            "uxLRN('n'): the input of shape (2, 3, 3) is not 4-D");
  // A size beyond int32 and an input the library refuses: errors naming the node, no output.
  EXPECT_EQ(error_of([&] { run("uxLRN", {x}, lrn_attrs(1, 1, 1, int64_t{1} << 33)); }),
            "uxLRN('n'): uxLRN: local_size = 8589934592 does not fit a 32-bit integer");
  // The int32 input has a valid shape, 1 * 2 * 3 * 3 = 18 values, so its element type is what gets
  // refused.
  const std::string refused = error_of([&] {
    run("uxLRN", {Array::from_vector(std::vector<int32_t>(18, 1), {1, 2, 3, 3})}, lrn_attrs(1, 1, 1, 3));
  });
  // The text after this prefix depends on the library, so only the start and the mention of a
  // failed status are compared.
  EXPECT_EQ(refused.rfind("uxLRN('n'): The kernel 'uxLRN' of '", 0), 0u) << refused;
  EXPECT_NE(refused.find("failed with status"), std::string::npos) << refused;
  // A size of 0 fits in 32 bits and passes the range check; the refusal comes from the kernel
  // library, as the form of the message shows.
  EXPECT_NE(error_of([&] { run("uxLRN", {x}, lrn_attrs(1, 1, 1, 0)); }).find("uxLRN('n'): The kernel 'uxLRN'"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa
