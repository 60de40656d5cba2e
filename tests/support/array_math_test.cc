// Array maths where numpy defines the result: type promotion, true and floor division,
// NaN, clipping and the two roundings, reductions, layout edge cases and errors. Expected
// values are numpy 1.24's.
#include "support/array_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/format.h"
#include "support/scalar_ops.h"
#include "support/thread_pool.h"

namespace vexa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
Array arr(std::vector<T> v, Shape s = {}) {
  if (s.empty()) s = {static_cast<int64_t>(v.size())};
  return Array::from_vector(v, s);
}
Array f32(std::vector<double> v, Shape s = {}) { return arr(std::move(v), std::move(s)).astype(DType::float32); }

// Same element type and shape, values equal (NaN equal to NaN, -0.0 apart from 0.0).
void expect_values(const Array& got, DType dtype, const Shape& shape, const std::vector<double>& want) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(dtype));
  ASSERT_EQ(shape_str(got.shape()), shape_str(shape));
  const std::vector<double> g = got.to_vector<double>();
  ASSERT_EQ(g.size(), want.size());
  for (size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(g[i])) << "element " << i;
    } else {
      EXPECT_EQ(g[i], want[i]) << "element " << i;
      EXPECT_EQ(std::signbit(g[i]), std::signbit(want[i])) << "sign of element " << i;
    }
  }
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ArrayMath, PromoteTypesAsNumpy) {
  using D = DType;
  struct Case {
    D a, b, want;
  };
  const Case cases[] = {
      {D::int8, D::float16, D::float16},    {D::int16, D::float16, D::float32},    {D::int32, D::float32, D::float64},
      {D::uint8, D::int8, D::int16},        {D::uint64, D::int64, D::float64},     {D::int64, D::float32, D::float64},
      {D::uint16, D::int16, D::int32},      {D::bool_, D::int8, D::int8},          {D::uint8, D::int32, D::int32},
      {D::float16, D::float32, D::float32}, {D::float16, D::bfloat16, D::float32}, {D::bfloat16, D::int8, D::bfloat16},
      {D::uint32, D::int8, D::int64},       {D::float64, D::int64, D::float64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    EXPECT_EQ(promote_types(c.a, c.b), c.want);
    EXPECT_EQ(promote_types(c.b, c.a), c.want);
  }
  EXPECT_NE(error_of([] { promote_types(DType::int4, DType::int8); }).find("no common element type"),
            std::string::npos);
}

TEST(ArrayMath, BroadcastArithmeticAndDivision) {
  // Mixed types meet in the promoted type; shapes broadcast.
  expect_values(add(arr<int8_t>({100, -100}), arr<int16_t>({100}, {1, 1})), DType::int16, {1, 2}, {200, 0});
  expect_values(add(arr<int8_t>({100, -100}), arr<int8_t>({100})), DType::int8, {2}, {-56, 0});  // wraps
  expect_values(multiply(arr<bool>({true, false}), arr<bool>({true, true})), DType::bool_, {2}, {1, 0});
  expect_values(add(f32({0.5f}).astype(DType::float16), f32({1.0f, 2.0f}).astype(DType::float16)), DType::float16, {2},
                {1.5, 2.5});
  // True division: integers give float64.
  expect_values(divide(arr<int32_t>({7, -7, 1}), arr<int32_t>({2, 2, 0})), DType::float64, {3}, {3.5, -3.5, kInf});
  // Floor division: floored, integer zero divisors give 0, float remainders as numpy's.
  expect_values(floor_divide(arr<int32_t>({-7, 7, 7, -8, 5}), arr<int32_t>({2, -2, 0, -1, 5})), DType::int32, {5},
                {-4, -4, 0, 8, 1});
  expect_values(floor_divide(arr<double>({1, -1, 5, -0.0}), arr<double>({0.1, 0.1, 0, 3})), DType::float64, {4},
                {9, -10, kInf, -0.0});
  expect_values(floor_divide(arr<uint8_t>({250, 7}), arr<uint8_t>({7, 0})), DType::uint8, {2}, {35, 0});
  // NaN wins in maximum and minimum.
  expect_values(maximum(arr<double>({kNaN, 1, 2}), arr<double>({0, kNaN, 1})), DType::float64, {3}, {kNaN, kNaN, 2});
  expect_values(minimum(arr<double>({kNaN, 1, 2}), arr<double>({0, kNaN, 1})), DType::float64, {3}, {kNaN, kNaN, 1});

  EXPECT_EQ(error_of([] {
              add(f32({1, 2, 3}), f32({1, 2}));
            }),
            "operands could not be broadcast together with shapes (3,) (2,)");
  EXPECT_EQ(error_of([] { subtract(arr<bool>({true}), arr<bool>({true})); }),
            "subtract: element type bool is not supported");
}

TEST(ArrayMath, ClipAndRounding) {
  const Array x = f32({kNaN, -5, 0.5f, 5});
  expect_values(clip(x, 0.0, 3.0), DType::float32, {4}, {kNaN, 0, 0.5, 3});
  expect_values(clip(x, std::nullopt, 1.0), DType::float32, {4}, {kNaN, -5, 0.5, 1});
  expect_values(clip(f32({-kInf, kInf}), std::nullopt, std::nullopt), DType::float32, {2},
                {-kInf, kInf});                                            // open sides stay open
  expect_values(clip(x, 3.0, 1.0), DType::float32, {4}, {kNaN, 1, 1, 1});  // lo above hi: hi
  // Bounds convert to the array's type, saturating.
  expect_values(clip(arr<int8_t>({-100, 0, 100}), -1000.0, 50.0), DType::int8, {3}, {-100, 0, 50});
  // float16: the bound rounds to float16 first (0.1 -> 0.0999755859375).
  expect_values(clip(f32({0.5f}).astype(DType::float16), std::nullopt, 0.1), DType::float16, {1}, {0.0999755859375});

  const Array halves = arr<double>({0.5, 1.5, 2.5, -0.5, -2.5, 2.4});
  expect_values(round_half_even(halves), DType::float64, {6}, {0, 2, 2, -0.0, -2, 2});
  expect_values(round_half_away(halves), DType::float64, {6}, {1, 2, 3, -1, -3, 2});
  expect_values(round_half_even(f32({2.5f, 3.5f}).astype(DType::bfloat16)), DType::bfloat16, {2}, {2, 4});
  expect_values(round_half_even(arr<int32_t>({7})), DType::int32, {1}, {7});
}

TEST(ArrayMath, ReductionsOverAxes) {
  const Array x = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  expect_values(reduce_sum(x), DType::float32, {}, {21});
  expect_values(reduce_sum(x, {0}), DType::float32, {3}, {5, 7, 9});
  expect_values(reduce_max(x, {-1}, true), DType::float32, {2, 1}, {3, 6});
  expect_values(reduce_mean(x, {0, 1}), DType::float32, {}, {3.5});
  expect_values(reduce_min(f32({1, kNaN, 0})), DType::float32, {}, {kNaN});
  // Integers keep their type: a mean truncates toward zero, a sum wraps.
  expect_values(reduce_mean(arr<int32_t>({-3, -4})), DType::int32, {}, {-3});
  expect_values(reduce_sum(arr<int8_t>({100, 100})), DType::int8, {}, {-56});
  // Empty extents: the identity of the operation.
  expect_values(reduce_sum(f32({}, {0, 2}), {0}), DType::float32, {2}, {0, 0});
  expect_values(reduce_max(f32({}, {0})), DType::float32, {}, {-kInf});

  EXPECT_EQ(error_of([&] { reduce_sum(x, {2}); }), "axis 2 is out of bounds for array of dimension 2");
  EXPECT_EQ(error_of([&] { reduce_sum(x, {1, -1}); }), "duplicate value in 'axis': -1");
  EXPECT_EQ(error_of([] { reduce_sum(arr<bool>({true})); }), "reduction: element type bool (9) is not supported");
}

// min_max against numpy's a.min() and a.max() taken one element after another: a NaN anywhere
// makes both NaN, and of equal values the first counts, so a zero extreme has the sign of the
// first zero; on one thread and on the pool, over arrays of several chunks.
TEST(ArrayMath, MinMaxKeepsTheFirstOfEqualValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto reference = [](const std::vector<float>& v) {
    double lo = v[0], hi = v[0];
    bool nan = false;
    for (float x : v) {
      nan |= std::isnan(x);
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
    return nan ? Extremes{kNaN, kNaN} : Extremes{lo, hi};
  };
  std::vector<float> ramp(300001);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -1.0f - static_cast<float>(i % 977) * 0.25f;
  struct Case {
    std::string name;
    std::vector<float> values;
  };
  std::vector<Case> cases = {
      {"one value", {-0.0f}},
      {"NaN first", {nan, 1, 2}},
      {"NaN in the tail", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, nan}},
      {"+0 then -0, all zeros", {0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f}},
      {"-0 in a later lane first", {3, 2, 1, 5, 6, 7, 8, -0.0f, 9, 1, 0.0f, 4}},
      {"negatives, +0 then -0", ramp},
      {"negatives, -0 then +0", ramp},
      {"a NaN far in", ramp},
  };
  cases[5].values[100] = 0.0f, cases[5].values[250000] = -0.0f;
  cases[6].values[70000] = -0.0f, cases[6].values[200000] = 0.0f;
  cases[7].values[299990] = nan;
  for (const Case& c : cases)
    for (LoopRunner runner : {kSerial, kPool}) {
      SCOPED_TRACE(c.name);
      const Extremes got = min_max(Array::from_vector(c.values), runner), want = reference(c.values);
      for (auto [g, w] : {std::pair{got.min, want.min}, std::pair{got.max, want.max}}) {
        if (std::isnan(w)) {
          EXPECT_TRUE(std::isnan(g));
          continue;
        }
        EXPECT_EQ(g, w);
        EXPECT_EQ(std::signbit(g), std::signbit(w));
      }
    }
}

// clip_extremes clips in place as clip_value and gives the extremes before and after as
// float_extremes does, over the eight-lane body and the tail, a NaN flagged on both sides.
TEST(ArrayMath, ClipExtremesClipsAndReducesInOnePass) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> ramp(37);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -3.0f + static_cast<float>((i * 7) % 37) * 0.25f;
  std::vector<float> with_nan = ramp;
  with_nan[20] = nan;
  const std::vector<std::vector<float>> cases = {{5.0f}, {-0.0f, 0.0f, 9.0f}, ramp, with_nan};
  for (const std::vector<float>& c : cases) {
    SCOPED_TRACE(c.size());
    std::vector<float> got = c, want = c;
    for (float& v : want) v = clip_value(v, -1.0f, 2.5f);
    FloatExtremes before;
    const FloatExtremes after = clip_extremes(got.data(), static_cast<int64_t>(got.size()), -1.0f, 2.5f, before);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    for (const auto& [e, v] : {std::pair{before, c}, std::pair{after, want}}) {
      const FloatExtremes ref = float_extremes(v.data(), static_cast<int64_t>(v.size()));
      EXPECT_EQ(e.nan, ref.nan);
      if (!ref.nan) {
        EXPECT_EQ(std::pair(e.min, e.max), std::pair(ref.min, ref.max));
      }
    }
  }
}

// float_extremes by blocks on the pool gives the serial scan's NaN flag and extremes, with a
// NaN, an infinity or the extremes in any block (the sign of a zero extreme aside).
TEST(ArrayMath, FloatExtremesByBlocksOnThePool) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  constexpr size_t kLen = 100003;
  struct Case {
    std::vector<std::pair<size_t, float>> set;  // over a ramp within [-1, 1]
  };
  const std::vector<Case> cases = {
      {{}}, {{{kLen - 1, nan}}}, {{{50000, -inf}}}, {{{7, 3.0f}, {kLen - 2, -4.0f}}}, {{{99000, inf}, {3, nan}}},
  };
  for (size_t c = 0; c < cases.size(); ++c)
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c) + ", threads " + std::to_string(threads));
      std::vector<float> v(kLen);
      for (size_t i = 0; i < kLen; ++i) v[i] = static_cast<float>((i * 7919) % 2001) / 1000.0f - 1.0f;
      for (const auto& [at, x] : cases[c].set) v[at] = x;
      const FloatExtremes want = float_extremes(v.data(), static_cast<int64_t>(kLen));
      parallel_set_threads(threads);
      const FloatExtremes got = float_extremes(v.data(), static_cast<int64_t>(kLen), kPool);
      parallel_set_threads(1 << 20);
      EXPECT_EQ(got.nan, want.nan);
      if (!want.nan) {
        EXPECT_EQ(std::pair(got.min, got.max), std::pair(want.min, want.max));
      }
    }
}

TEST(ArrayMath, LayoutEdges) {
  const Array x = f32({0, 1, 2, 3, 4, 5}, {2, 3});
  expect_values(transpose(x), DType::float32, {3, 2}, {0, 3, 1, 4, 2, 5});
  EXPECT_EQ(error_of([&] { transpose(x, {0, 0}); }), "transpose: axes [0, 0] do not match an array of shape (2, 3)");

  expect_values(concat({x, f32({9, 9}, {2, 1})}, -1), DType::float32, {2, 4}, {0, 1, 2, 9, 3, 4, 5, 9});
  EXPECT_EQ(error_of([&] {
              concat({x, f32({9}, {1, 1})}, 1);
            }),
            "concatenate: array 1 of shape (1, 1) does not match array 0 of shape (2, 3) outside axis 1");
  EXPECT_EQ(error_of([&] {
              concat({x, arr<int32_t>({1, 2}, {2, 1})}, 1);
            }),
            "concatenate: array 1 is int32 but array 0 is float32");
  EXPECT_EQ(error_of([] { concat({}, 0); }), "need at least one array to concatenate");

  // Python slices: negative positions, clamping, negative steps, empty results.
  const Array r = arr<int64_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Cut {
    int64_t start, end, step;
    std::vector<double> want;
  };
  const Cut cuts[] = {
      {-3, 100, 1, {7, 8, 9}},
      {8, -100, -3, {8, 5, 2}},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -4, {9, 5, 1}},
      {5, 2, 1, {}},
      {0, 10, 4, {0, 4, 8}},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(fmt::format("{}:{}:{}", c.start, c.end, c.step));
    expect_values(slice(r, {c.start}, {c.end}, {}, {c.step}), DType::int64, {static_cast<int64_t>(c.want.size())},
                  c.want);
  }
  expect_values(slice(x, {1, 0}, {2, 3}, {0, 1}, {1, 2}), DType::float32, {1, 2}, {3, 5});
  EXPECT_EQ(error_of([&] { slice(x, {0}, {1}, {0}, {0}); }), "slice: the step of axis 0 is 0");
  EXPECT_EQ(error_of([&] { slice(x, {0, 0}, {1, 1}, {1, -1}); }), "slice: axis 1 is given twice");

  // The strided copy reads backwards and broadcasts with zero strides.
  Array out(DType::float32, {2, 3});
  strided_copy(x, 5, {0, -1}, out);
  expect_values(out, DType::float32, {2, 3}, {5, 4, 3, 5, 4, 3});
}

// Transposes that move the contiguous axis, of 4-byte elements (whole 8x8 blocks with edges
// on either side) and others, serial and on the pool: every element where the permutation
// puts it, bit for bit (NaN payloads too).
TEST(ArrayMath, TransposeMovesEveryElement) {
  struct Case {
    Shape shape;
    std::vector<int64_t> perm;
    DType dtype;
  };
  const Case cases[] = {
      {{197, 3, 64}, {1, 2, 0}, DType::float32}, {{1, 192, 196}, {0, 2, 1}, DType::float32},
      {{19, 21}, {1, 0}, DType::int32},          {{2, 8, 16, 3}, {0, 3, 1, 2}, DType::float32},
      {{3, 40, 9}, {2, 1, 0}, DType::float32},   {{33, 17}, {1, 0}, DType::float64},
      {{13, 70}, {1, 0}, DType::int16},
  };
  for (const Case& c : cases)
    for (const LoopRunner runner : {kSerial, kPool}) {
      SCOPED_TRACE(fmt::format("{} perm {} {}", shape_str(c.shape), c.perm, dtype_name(c.dtype)));
      Array x = Array::uninitialized(c.dtype, c.shape);
      // Element i holds i in its low bytes, a 4-byte one as the payload of a NaN.
      auto* bytes = static_cast<uint8_t*>(x.mutable_raw());
      const int64_t item = static_cast<int64_t>(x.itemsize());
      for (int64_t i = 0; i < x.size(); ++i) {
        const uint64_t v = item == 4 ? 0x7f800001u + static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        std::memcpy(bytes + i * item, &v, static_cast<size_t>(item));
      }
      const Array y = transpose(x, c.perm, runner);
      const std::vector<int64_t> xs = strides_of(c.shape);
      const std::vector<int64_t> ys = strides_of(y.shape());
      const auto* got = static_cast<const uint8_t*>(y.raw());
      int64_t wrong = 0;
      for (int64_t i = 0; i < x.size(); ++i) {
        int64_t at = 0;
        for (size_t d = 0; d < c.perm.size(); ++d) at += i / xs[static_cast<size_t>(c.perm[d])] %
                                                          c.shape[static_cast<size_t>(c.perm[d])] * ys[d];
        wrong += std::memcmp(got + at * item, bytes + i * item, static_cast<size_t>(item)) != 0;
      }
      EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
}  // namespace vexa
