// Graphs whose Slice bounds and Reshape shapes are computed inside the graph from Shape, Gather,
// Div and Mul, as PyTorch exports them: the build folds the computations to constants, float and
// quantised, and the built model gives the evaluator's outputs on the original model.
#include <gtest/gtest.h>

#include <cmath>

#include "../common/engine_fixture.h"
#include "../common/quant_fixture.h"
#include "../common/run_graph.h"
#include "evaluator/session.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {
namespace {

using namespace test;

Array i64(std::vector<int64_t> v) { return Array::from_vector(v, Shape{static_cast<int64_t>(v.size())}); }

// Shape(t)[axis] / 2 as a one-element int64, the channel split of a chunk(2).
void half_of(ModelBuilder& b, const std::string& t, int64_t axis, const std::string& out) {
  b.node("Shape", {t}, {out + "_shape"})
      .node("Gather", {out + "_shape", out + "_axis"}, {out + "_dim"}, "", {attr("axis", int64_t{0})})
      .node("Div", {out + "_dim", "two"}, {out});
  b.init(out + "_axis", i64({axis}), false);
}

// x [1, 4, 6, 6] -> Conv (8 channels) -> Slice [half, 2 * half) of the channels -> Conv
onnx::ModelProto slice_computed_bounds() {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 4, 6, 6})
      .init("w0", random_array({8, 4, 1, 1}, 1), false)
      .init("w1", random_array({3, 4, 3, 3}, 2), false)
      .init("two", i64({2}), false)
      .init("axes", i64({1}), false)
      .node("Conv", {"x", "w0"}, {"c"}, "conv0");
  half_of(b, "c", 1, "half");
  b.node("Mul", {"half", "two"}, {"end"}).node("Slice", {"c", "half", "end", "axes"}, {"s"}, "slice");
  b.node("Conv", {"s", "w1"}, {"y"}, "conv1", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})}).output("y");
  return b.build();
}

// x [1, 6, 8] -> MatMul (8 -> 24) -> Slice [0, Shape[2] / 3) of the last axis -> Reshape [1, 6, 2, 4]
// -> Transpose -> Relu: the attention's in-projection split into heads
onnx::ModelProto slice_read_by_reshape() {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 6, 8})
      .init("w", random_array({8, 24}, 3), false)
      .init("three", i64({3}), false)
      .init("zero", i64({0}), false)
      .init("axes", i64({2}), false)
      .init("heads", i64({1, 6, 2, 4}), false)
      .node("MatMul", {"x", "w"}, {"p"}, "proj")
      .node("Shape", {"p"}, {"p_shape"})
      .node("Gather", {"p_shape", "axes"}, {"p_dim"}, "", {attr("axis", int64_t{0})})
      .node("Div", {"p_dim", "three"}, {"end"})
      .node("Slice", {"p", "zero", "end", "axes"}, {"q"}, "slice")
      .node("Reshape", {"q", "heads"}, {"r"}, "reshape")
      .node("Transpose", {"r"}, {"t"}, "transpose", {attr("perm", std::vector<int64_t>{0, 2, 1, 3})})
      .node("Relu", {"t"}, {"y"}, "relu")
      .output("y");
  return b.build();
}

// x [1, 3, 4, 4] -> Conv (12 channels) -> Reshape [Shape[0], 3, Shape[1] / 3, Shape[2] * Shape[3]]
// -> Transpose [0, 1, 3, 2]: a detection head's per-anchor outputs
onnx::ModelProto reshape_computed_shape() {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 3, 4, 4})
      .init("w", random_array({12, 3, 1, 1}, 4), false)
      .init("three", i64({3}), false)
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Shape", {"c"}, {"cs"});
  for (int64_t k = 0; k < 4; ++k) {
    const std::string n = "d" + std::to_string(k);
    b.init(n + "_at", i64({k}), false).node("Gather", {"cs", n + "_at"}, {n}, "", {attr("axis", int64_t{0})});
  }
  b.node("Div", {"d1", "three"}, {"per"})
      .node("Mul", {"d2", "d3"}, {"hw"})
      .node("Concat", {"d0", "three", "per", "hw"}, {"shape"}, "", {attr("axis", int64_t{0})})
      .node("Reshape", {"c", "shape"}, {"r"}, "reshape")
      .node("Transpose", {"r"}, {"y"}, "transpose", {attr("perm", std::vector<int64_t>{0, 1, 3, 2})})
      .output("y");
  return b.build();
}

struct Form {
  const char* name;
  onnx::ModelProto (*model)();
  Shape input;
  const char* layout;
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class ComputedShapes : public ::testing::TestWithParam<Form> {
 protected:
  std::vector<Array> evaluate(const onnx::ModelProto& m, const Array& x) {
    const session::Evaluator s(m);
    return s.run({{"x", x}});
  }

  // Configures, loads and builds the form; none after a failure (reported by the asserts).
  std::vector<Array> built_run(VEXABase& e, bool quantise, const Array& x) {
    const Form& f = GetParam();
    EXPECT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
    EXPECT_EQ(e.load_onnx(save_model(dir, std::string(f.name) + ".onnx", f.model())), 0);
    std::vector<Array> cal;
    for (uint32_t s = 0; s < 8; ++s) cal.push_back(random_array(f.input, 100 + s));
    const auto built = e.build(quantise, quantise ? std::optional(npy_dataset(dir, f.name, cal)) : std::nullopt);
    EXPECT_EQ(built.code, 0);
    // Every Shape computation folded to constants: the graph keeps only tensor operators.
    for (const onnx::NodeProto& n : e.ir->node())
      EXPECT_TRUE(n.op_type() != "Shape" && n.op_type() != "Gather" && n.op_type() != "Div") << n.op_type();
    EXPECT_EQ(e.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, std::nullopt, false, "int8"), 0);
    const auto out = e.inference(List{Value(x)}, Value(f.layout));
    EXPECT_TRUE(out);
    return out ? out->outputs : std::vector<Array>{};
  }

  TempDir dir;
  LogRecorder log;
};

TEST_P(ComputedShapes, BuildsFloatAndQuantisedGivingTheEvaluatorsOutputs) {
  const Form& f = GetParam();
  const Array x = random_array(f.input, 7);
  const std::vector<Array> want = evaluate(f.model(), x);
  ASSERT_EQ(want.size(), 1u);
  for (const bool quantise : {false, true}) {
    SCOPED_TRACE(quantise ? "w8a8" : "float");
    VEXABase e("", false);
    const std::vector<Array> got = built_run(e, quantise, x);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].shape(), want[0].shape());
    const std::vector<double> a = got[0].to_vector<double>(), b = want[0].to_vector<double>();
    double peak = 0, err = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      peak = std::max(peak, std::abs(b[i]));
      err = std::max(err, std::abs(a[i] - b[i]));
    }
    // float16 in the float build; in the quantised one a few int8 steps of the output's range
    EXPECT_LE(err, (quantise ? 0.04 : 2e-3) * peak) << "largest difference " << err << " of " << peak;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ComputedShapes,
                         ::testing::Values(Form{"slice_computed_bounds", slice_computed_bounds, {1, 4, 6, 6}, "nchw"},
                                           Form{"slice_read_by_reshape", slice_read_by_reshape, {1, 6, 8}, "undefined"},
                                           Form{
                                               "reshape_computed_shape", reshape_computed_shape, {1, 3, 4, 4}, "nchw"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa
