/*
 * Checks how a pointwise operation's constant is carried from the output side of a Reshape to its
 * input side, along with the small array operations next to it. The mapping tests build a
 * constant, take the axis groups from calc_shape_map and hand both to pointwise_const_map, which
 * answers with a new constant or with nothing when no change is needed. One test pins the
 * resulting shapes and another compares values element by element, since a right shape can still
 * hold misplaced values. Constants come mostly from one counting helper, so a moved element shows
 * up.
 */
#include "vexa/vexa_utils/pointwise_const.h"

#include <gtest/gtest.h>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa {
namespace {

// Each element's value is its own row-major position, so a comparison of values is also a
// comparison of positions.
Array iota_f(Shape shape) {
  Array a(DType::float32, shape);
  float v = 0;
  for (float& x : a.mutable_values<float>()) x = v++;
  return a;
}

TEST(ConstFillup, PrependsOnes) {
  EXPECT_EQ(const_shape_fillup(iota_f({3}), 4).shape(), (Shape{1, 1, 1, 3}));
  EXPECT_EQ(const_shape_fillup(Array::scalar<float>(2), 3).shape(), (Shape{1, 1, 1}));
  const Array big = iota_f({2, 3, 4});
  // The rank is already above the one asked for, so nothing is prepended and the result shares the
  // input's buffer instead of copying it.
  const Array same = const_shape_fillup(big, 2);
  EXPECT_EQ(same.shape(), big.shape());
  EXPECT_TRUE(same.shares_buffer_with(big));
  EXPECT_EQ(const_shape_fillup(big, 3).shape(), big.shape());
}

TEST(PointwiseConstMap, CarriesTheConstantAcrossTheReshape) {
  struct Case {
    Shape c, i, o;
    std::optional<Shape> expect;  // none: no change
  };
  // The constant is 1 on the axes a group merges, or it has to be spread over them. {3, 1, 1}
  // varies only along the 3, so 4 and 5 merging into 20 leave it {1, 3, 1}. {1, 1, 5} varies along
  // the 5, so it is repeated 4 times to fill the 20.
  const Case cases[] = {
      {{3, 1, 1}, {1, 3, 20}, {1, 3, 4, 5}, Shape{1, 3, 1}},
      {{1, 1, 5}, {1, 3, 20}, {1, 3, 4, 5}, Shape{1, 1, 20}},
      {{6}, {2, 3}, {6}, Shape{2, 3}},
      {{3}, {6}, {2, 3}, Shape{6}},
      {{1}, {6}, {2, 3}, std::nullopt},
      {{}, {6}, {2, 3}, std::nullopt},
      {{1, 3, 1, 1}, {1, 3, 16}, {1, 3, 4, 4}, Shape{1, 3, 1}},
      {{4, 1}, {8}, {2, 4, 1}, Shape{8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.c, c.i, c.o));
    const Array k = c.c.empty() ? Array::scalar<float>(7) : iota_f(c.c);
    const auto got = pointwise_const_map(k, calc_shape_map(c.i, c.o), c.i, c.o);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_EQ(got->shape(), *c.expect);
    }
  }
}

// Broadcasting the mapped constant against the Reshape's input must give, element by
// element, what broadcasting the original against its output gives.
TEST(PointwiseConstMap, ValuesFollowTheElements) {
  struct Case {
    Shape c, i, o;
  };
  const Case cases[] = {
      {{1, 1, 5}, {1, 3, 20}, {1, 3, 4, 5}},
      {{3, 1, 1}, {1, 3, 20}, {1, 3, 4, 5}},
      {{3}, {6}, {2, 3}},
      {{2, 1}, {6}, {2, 3}},
      {{2, 1}, {4, 6}, {4, 2, 3}},
      {{6}, {2, 3}, {6}},
  };
  // The remainders are taken from the last axis backwards because that one varies fastest in
  // row-major order.
  auto broadcast_at = [](const Array& k, const Shape& full, int64_t flat) {
    // Value of `k` (right-aligned broadcast) at row-major position `flat` of `full`.
    const auto kr = static_cast<size_t>(k.ndim());
    std::vector<int64_t> idx(full.size());
    for (size_t d = full.size(); d-- > 0;) {
      idx[d] = flat % full[d];
      flat /= full[d];
    }
    int64_t off = 0;
    for (size_t d = 0; d < kr; ++d) {
      const int64_t kd = k.shape()[d];
      // A size-1 axis adds nothing, which is what broadcasting means. For k {3, 1, 1} at index [0,
      // 2, 1, 3] of {1, 3, 4, 5}, the offset goes 2, 2, 2, so the third value is read.
      off = off * kd + (kd == 1 ? 0 : idx[full.size() - kr + d]);
    }
    return k.at<float>(off);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.c, c.i, c.o));
    const Array k = iota_f(c.c);
    const auto mapped = pointwise_const_map(k, calc_shape_map(c.i, c.o), c.i, c.o);
    // An empty result means the constant fits the input as it stands, so the original is compared.
    const Array m = mapped ? *mapped : k;
    // A Reshape keeps row-major order, so the same n names the same element on both sides. With k
    // {2, 1} and {6} to {2, 3}, n = 4 is output index (1, 1) and reads 1 either way.
    for (int64_t n = 0; n < dims_product(c.o); ++n) ASSERT_EQ(broadcast_at(m, c.i, n), broadcast_at(k, c.o, n)) << n;
  }
}

TEST(PointwiseConstMap, Refusals) {
  // Does not broadcast to the output shape.
  EXPECT_THROW(pointwise_const_map(iota_f({4}), calc_shape_map({6}, {2, 3}), {6}, {2, 3}), ValueError);
  // Higher rank than the output.
  EXPECT_THROW(pointwise_const_map(iota_f({1, 1, 3}), calc_shape_map({6}, {2, 3}), {6}, {2, 3}), ValueError);
  // A map that does not belong to the shapes.
  EXPECT_THROW(pointwise_const_map(iota_f({3}), calc_shape_map({2, 3, 4}, {6, 4}), {6}, {2, 3}), ValueError);
}

TEST(ArrayOps, TransposeTileRepeat) {
  const Array a = iota_f({2, 3});
  const Array t = transpose(a, {1, 0});
  EXPECT_EQ(t.shape(), (Shape{3, 2}));
  EXPECT_EQ(t.to_vector<float>(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // A repeated axis is no permutation.
  EXPECT_THROW(transpose(a, {0, 0}), ValueError);
  const Array tiled = tile_array(iota_f({1, 2}), {2, 2});
  EXPECT_EQ(tiled.to_vector<float>(), (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
  const Array r = repeat_first_axis(iota_f({1, 2}), 3);
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  EXPECT_EQ(r.to_vector<float>(), (std::vector<float>{0, 1, 0, 1, 0, 1}));
  // A scalar has no first axis to repeat.
  EXPECT_THROW(repeat_first_axis(Array::scalar<float>(1), 2), ValueError);
}

}  // namespace
}  // namespace vexa
