// The array descriptor: layout and what _c_arr writes for arrays of every kind.
#include <gtest/gtest.h>

#include <cstddef>

#include "../common/error_of.h"
#include "vexa/native_bridge/native_bridge.h"

namespace vexa {
namespace {

using test_common::error_of;

// The numbers follow from 20 slots of 4 bytes in shape and in strides: 4 + 80 = 84 for size, and
// 92 + 80 = 172 for the end of strides. Four bytes of padding then bring the 8-byte pointer to
// 176.
TEST(ArrayC, Layout) {
  EXPECT_EQ(offsetof(ArrayC, ndim), 0u);
  EXPECT_EQ(offsetof(ArrayC, shape), 4u);
  EXPECT_EQ(offsetof(ArrayC, size), 84u);
  EXPECT_EQ(offsetof(ArrayC, dtype), 88u);
  EXPECT_EQ(offsetof(ArrayC, strides), 92u);
  EXPECT_EQ(offsetof(ArrayC, ptr), 176u);
  EXPECT_EQ(sizeof(ArrayC), 184u);
}

TEST(ArrayC, DescribesInPlace) {
  struct Case {
    const char* what;
    DType dtype;
    Shape shape;
    int32_t code;
    // Steps in bytes, row-major: 2x3 float32 gives 3 * 4 = 12, then 4. An extent of 0 counts as 1
    // here, so {2, 0, 3} gives 12, 12, 4 rather than a leading 0.
    std::vector<int32_t> strides;
    int32_t size;
  };
  const std::vector<Case> cases = {
      {"0-d", DType::float32, {}, 11, {}, 1},
      {"2x3 float32", DType::float32, {2, 3}, 11, {12, 4}, 6},
      {"float64", DType::float64, {2, 3}, 12, {24, 8}, 6},
      {"int64", DType::int64, {4}, 7, {8}, 4},
      {"float16", DType::float16, {3, 2}, 23, {4, 2}, 6},
      {"int8", DType::int8, {2, 2}, 1, {2, 1}, 4},
      {"bool", DType::bool_, {2}, 0, {1}, 2},
      {"extent 0", DType::float32, {2, 0, 3}, 11, {12, 12, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array a(c.dtype, c.shape);
    const auto d = _c_arr(a);
    EXPECT_EQ(d->ndim, static_cast<int32_t>(c.shape.size()));
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->dtype, c.code);
    EXPECT_EQ(d->ptr, a.raw());
    for (int i = 0; i < ARRAYC_MAX_DIMS; ++i) {
      const bool in = i < static_cast<int>(c.shape.size());
      // Slots past the last axis must read 0, so no stale value is left in the fixed arrays.
      EXPECT_EQ(d->shape[i], in ? c.shape[static_cast<size_t>(i)] : 0) << i;
      EXPECT_EQ(d->strides[i], in ? c.strides[static_cast<size_t>(i)] : 0) << i;
    }
  }
}

TEST(ArrayC, AxisAndSizeLimits) {
  const Array twenty(DType::float32, Shape(20, 1));
  const auto d = _c_arr(twenty);
  EXPECT_EQ(d->ndim, 20);
  EXPECT_EQ(d->shape[19], 1);
  EXPECT_EQ(d->strides[0], 4);
  EXPECT_EQ(error_of([] { _c_arr(Array(DType::float32, Shape(21, 1))); }),
            "An array of 21 axes can not be described: at most 20 axes");
  // 2^31 elements: refused before anything is described (the array itself is never filled).
  const Array big = Array::uninitialized(DType::int8, {int64_t{1} << 31});
  EXPECT_EQ(error_of([&] { _c_arr(big); }), "An array of 2147483648 elements can not be described: at most 2147483647");
  // The extent 0 makes this an array of no elements, so the limit on the element count can not
  // catch it; the refusal has to come from the extent, which does not fit an int32.
  EXPECT_NE(error_of([] { _c_arr(Array(DType::float32, {0, int64_t{1} << 31})); }), "<no error>");
}

}  // namespace
}  // namespace vexa
