// uxSoftmaxMask: softmax with masked positions at 0, by mask type and value, along an axis,
// a slice wholly masked beside unmasked ones, broadcasting, the refusals, and agreement with
// the Where and Softmax graph the operator replaces.
#include <gtest/gtest.h>

#include <cmath>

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

// An empty optional leaves the attribute off the node altogether, which lets the refusal tests
// drop mask_value and axis one at a time. The node name "sm" returns in the expected messages.
onnx::NodeProto mask_node(std::optional<int64_t> mask_value, std::optional<int64_t> axis) {
  std::vector<onnx::AttributeProto> a;
  if (mask_value) a.push_back(attr("mask_value", *mask_value));
  if (axis) a.push_back(attr("axis", *axis));
  return make_node("uxSoftmaxMask", {"x", "m"}, {"y"}, "sm", a);
}

// Sets both attributes every time; a test that needs one missing has to call extend_infer itself.
Array run_mask(const Array& x, const Array& m, int64_t mask_value, int64_t axis) {
  OrderedMap<std::string, Array> inters;
  auto out = extend_infer(any_graph(), mask_node(mask_value, axis), {x, m}, inters, nullptr);
  EXPECT_EQ(out.size(), 1u);
  return out.at(0);
}

// a = 1 / (1 + e) and b = e / (1 + e), the softmax of two scores 1 apart. Softmax depends on
// differences only, so {1, 2}, {2, 3} and {5, 6} all give {a, b}.
TEST(SoftmaxMask, Values) {
  const double a = 0.2689414213699951, b = 0.7310585786300049;
  const auto e = [](double v) { return std::exp(v); };
  // mask_value says which mask entries are dropped. With the mask {0, 0, 1}, the value 1 drops the
  // third score and leaves {1, 2}, giving {a, b, 0}; the value 0 drops the first two and leaves a
  // single score, whose softmax is 1. The match is by equality: in the integer row 7 masks and 0
  // does not. A slice with nothing left is uniform, 1 / n each, not 0 or NaN.
  struct Case {
    const char* what;
    Array x, mask;
    int64_t mask_value, axis;
    std::vector<double> want;
  } cases[] = {
      {"the set entries masked", floats({1, 2, 3}), floats({0, 0, 1}), 1, -1, {a, b, 0}},
      {"the clear entries masked", floats({1, 2, 3}), floats({0, 0, 1}), 0, -1, {0, 0, 1}},
      {"a boolean mask", floats({1, 2, 3}), Array::from_vector(std::vector<bool>{true, false, false}), 1, 0, {0, a, b}},
      {"an integer mask", floats({1, 2, 3}), Array::from_vector(std::vector<int32_t>{7, 0, 7}), 7, 0, {0, 1, 0}},
      {"nothing masked",
       floats({0, 1, 2}),
       floats({0, 0, 0}),
       1,
       -1,
       {1 / (1 + e(1) + e(2)), e(1) / (1 + e(1) + e(2)), e(2) / (1 + e(1) + e(2))}},
      {"everything masked", floats({1, 2, 3, 4}), floats({1, 1, 1, 1}), 1, -1, {0.25, 0.25, 0.25, 0.25}},
      // The first slice wholly masked, the second not: uniform there, as Where and Softmax give.
      {"one slice wholly masked", floats({0, 0, 5, 6}, {2, 2}), floats({1, 1, 0, 0}, {2, 2}), 1, -1, {0.5, 0.5, a, b}},
      {"along axis 0, one column masked",
       floats({1, 5, 2, 6}, {2, 2}),
       floats({0, 1, 0, 1}, {2, 2}),
       1,
       0,
       {a, 0.5, b, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array y = run_mask(c.x, c.mask, c.mask_value, c.axis);
    EXPECT_EQ(y.dtype(), DType::float32);
    EXPECT_EQ(y.shape(), c.x.shape());
    const auto got = y.to_vector<float>();
    // ASSERT, because the loop below indexes c.want by the length of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << i;
  }
  // float64 scores stay float64.
  EXPECT_EQ(run_mask(floats({1, 2}).astype(DType::float64), floats({0, 1}), 1, 0).dtype(), DType::float64);
}

TEST(SoftmaxMask, ShapesAndRefusals) {
  // A [1, 1, 1, L] mask broadcasts against [B, H, L, L] scores; the shape rule reports the scores.
  const Array y = run_mask(random_array({2, 3, 4, 4}, 1), floats({0, 1, 0, 0}, {1, 1, 1, 4}), 1, -1);
  EXPECT_EQ(y.shape(), (Shape{2, 3, 4, 4}));
  // The shape function passes the scores' dimensions through, the unknown one included, and takes
  // the element type from the scores, not from the boolean mask.
  const auto s = extend_shape_infer(any_graph(), mask_node(1, -1), {{2, 3, std::nullopt, 4}, {1, 1, 1, 4}},
                                    {DType::float16, DType::bool_});
  EXPECT_EQ(s.shapes, (std::vector<DimList>{{2, 3, std::nullopt, 4}}));
  EXPECT_EQ(s.dtypes, (std::vector<std::optional<DType>>{DType::float16}));

  const Array x = random_array({1, 2, 4, 4}, 2);
  // numpy's rules would broadcast (4, 4) here, but the operator wants equal ranks, so leading 1s
  // must be written out.
  EXPECT_EQ(error_of([&] {
              run_mask(x, random_array({4, 4}, 3), 1, -1);
            }),
            "uxSoftmaxMask('sm'): the scores of shape (1, 2, 4, 4) and the mask of shape (4, 4) differ in rank");
  // The mask has 3 where the scores have 2; only an equal extent or 1 would do.
  EXPECT_EQ(error_of([&] {
              run_mask(x, random_array({1, 3, 4, 4}, 3), 1, -1);
            }),
            "uxSoftmaxMask('sm'): the mask of shape (1, 3, 4, 4) does not broadcast against the scores of shape (1, "
            "2, 4, 4)");
  // Axis 4 is the first index past the last axis, 3.
  EXPECT_EQ(error_of([&] { run_mask(x, x, 1, 4); }),
            "uxSoftmaxMask('sm'): axis 4 is out of range for scores of rank 4");
  OrderedMap<std::string, Array> inters;
  // Neither attribute has a default: each is left out in turn while the other is given, and the
  // message names the missing one.
  EXPECT_EQ(error_of([&] {
              extend_infer(any_graph(), mask_node(std::nullopt, -1), {x, x}, inters, nullptr);
            }),
            "uxSoftmaxMask('sm'): no default for the attribute 'mask_value' of the op type 'uxSoftmaxMask'!");
  EXPECT_EQ(error_of([&] {
              extend_infer(any_graph(), mask_node(1, std::nullopt), {x, x}, inters, nullptr);
            }),
            "uxSoftmaxMask('sm'): no default for the attribute 'axis' of the op type 'uxSoftmaxMask'!");
  // The node still lists both x and m; "1 given" counts the arrays passed, not the names in the
  // node.
  EXPECT_EQ(error_of([&] { extend_infer(any_graph(), mask_node(1, -1), {x}, inters, nullptr); }),
            "uxSoftmaxMask('sm'): needs input 1, 1 given");
}

// uxSoftmaxMask(x, mask) equals Softmax(Where(mask == value, -65536, x)) through the
// evaluator, rows wholly masked included.
TEST(SoftmaxMask, EqualsTheWhereAndSoftmaxItReplaces) {
  install_op_extension_hooks();
  // For rank 4, axis 3 is the same as -1, so the first two pairs differ in mask value and in how
  // the axis is written; the third normalises down the columns.
  for (const auto& [mask_value, axis] : {std::pair<int64_t, int64_t>{1, -1}, {0, 3}, {1, 2}}) {
    SCOPED_TRACE(std::to_string(mask_value) + " axis " + std::to_string(axis));
    const Shape xs = {2, 3, 5, 5}, ms = {2, 1, 5, 5};
    Array mask(DType::float32, ms);
    float* pm = mask.mutable_data<float>();
    // i * 7 % 5 is below 2 for i % 5 equal to 0 or 3, so columns 0 and 3 of each row are masked.
    // The comparison with mask_value == 1 flips the stored numbers, so both mask values mask the
    // same positions. Along axis 2 those two columns are wholly masked slices.
    for (int64_t i = 0; i < mask.size(); ++i) pm[i] = (i * 7 % 5 < 2) == (mask_value == 1) ? 1.0f : 0.0f;
    // This is the first row of batch 0 only; the mask's extent of 1 on axis 1 repeats it over the
    // three score blocks.
    for (int64_t k = 0; k < 5; ++k) pm[k] = static_cast<float>(mask_value);  // the first row wholly masked
    // Both routes sit in one graph and read the same feeds. Beside scores of a few units, exp of
    // about -65536 underflows to 0, so masked entries vanish exactly; where a whole slice is
    // -65536 the equal scores give the uniform result.
    IRGraph ir(ModelBuilder()
                   .input("x", std::vector<int64_t>(xs.begin(), xs.end()))
                   .input("m", std::vector<int64_t>(ms.begin(), ms.end()))
                   .init("v", Array::scalar(static_cast<float>(mask_value)), false)
                   .init("low", Array::scalar(-65536.0f), false)
                   .node("uxSoftmaxMask", {"x", "m"}, {"a"}, "sm", {attr("mask_value", mask_value), attr("axis", axis)})
                   .node("Equal", {"m", "v"}, {"eq"}, "eq")
                   .node("Where", {"eq", "low", "x"}, {"w"}, "where")
                   .node("Softmax", {"w"}, {"b"}, "softmax", {attr("axis", axis)})
                   .output("a")
                   .output("b")
                   .build());
    const auto out = Session(ir).run(SessionFeed{{"x", random_array(xs, 4, -3, 3)}, {"m", mask}});
    expect_outputs_close(out.at(0), out.at(1), 1e-6, 1e-6);
  }
}

}  // namespace
}  // namespace vexa
