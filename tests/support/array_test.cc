#include "support/array.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/page_cache.h"

namespace vexa {
namespace {

TEST(Array, SharesBufferAndCopies) {
  Array a = Array::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  Array b = a.reshape({3, -1});
  EXPECT_TRUE(a.shares_buffer_with(b));
  EXPECT_EQ(b.shape(), (Shape{3, 2}));
  Array c = a.copy();
  c.mutable_data<float>()[0] = 9;
  EXPECT_EQ(a.at<float>(0), 1.0f);
  a.set_readonly();
  EXPECT_THROW(a.mutable_raw(), ValueError);
  EXPECT_THROW(a.data<int32_t>(), ValueError);
}

// Read-only belongs to the buffer and is one way: no handle of a shared weight writes it.
TEST(Array, ReadOnlyMarksTheBufferForEveryHolder) {
  const Array weight = Array::from_vector<float>({1, 2, 3, 4}, {2, 2});
  Array holder = weight;
  Array view = weight.reshape({4});
  Array later(DType::float32, {2}, weight.buffer(), 8);
  weight.set_readonly();
  for (Array* a : {&holder, &view, &later}) {
    EXPECT_TRUE(a->readonly());
    EXPECT_THROW(a->mutable_data<float>(), ValueError);
  }
  EXPECT_THROW(holder.buffer()->mutable_data(), ValueError);
  Array own = weight.copy();
  own.mutable_data<float>()[0] = 7;
  EXPECT_FALSE(own.readonly());
  EXPECT_EQ(weight.at<float>(0), 1.0f);
}

// In-place writes are allowed only to a writable array that no one else holds.
TEST(Array, WritableAloneOnlyForTheOneWritableHolder) {
  Array a = Array::from_vector<float>({1, 2}, {2});
  EXPECT_TRUE(a.writable_alone());
  {
    const Array view = a.reshape({1, 2});
    EXPECT_FALSE(a.writable_alone());
  }
  EXPECT_TRUE(a.writable_alone());
  a.set_readonly();
  EXPECT_FALSE(a.writable_alone());
}

// Long-lived buffers (mapped apart from the heap when large) behave as any other: zeroed,
// aligned, writable, freed with their last holder, whether made inside the scope or after it.
TEST(Array, LongLivedBuffersAreOrdinaryStorage) {
  std::vector<Array> made;
  {
    const LongLivedBuffers outer;
    {
      const LongLivedBuffers inner;
      made.emplace_back(DType::float32, Shape{100000});
    }
    made.emplace_back(DType::int8, Shape{3});
    made.push_back(Array::uninitialized(DType::float64, {70000}));
  }
  made.emplace_back(DType::float32, Shape{50000});
  for (size_t i = 0; i < made.size(); ++i) {
    Array& a = made[i];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.raw()) % 64, 0u) << i;
    const auto* bytes = static_cast<const unsigned char*>(a.raw());
    if (i != 2) {
      EXPECT_EQ(std::count(bytes, bytes + a.nbytes(), 0), static_cast<std::ptrdiff_t>(a.nbytes())) << i;
    }
    std::memset(a.mutable_raw(), 0x5a, a.nbytes());
    EXPECT_EQ(static_cast<const unsigned char*>(a.raw())[a.nbytes() - 1], 0x5a) << i;
  }
}

bool all_bytes(const Buffer& b, unsigned char v) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  return std::all_of(p, p + b.size(), [&](unsigned char x) { return x == v; });
}

// Inside a page cache's scope a large buffer given back serves the next request of its size:
// the same pages, zeroed where the buffer is asked zeroed; small buffers and buffers made
// outside the scope leave the cache as it is.
TEST(PageCache, BuffersGivenBackServeTheNextOnes) {
  constexpr size_t kBig = size_t{1} << 20;
  auto pages = std::make_shared<PageCache>();
  {
    const PageCacheScope in(pages);
    auto first = std::make_unique<Buffer>(kBig);
    EXPECT_TRUE(all_bytes(*first, 0));
    const std::byte* at = first->data();
    std::memset(first->mutable_data(), 0x5a, kBig);
    first.reset();
    EXPECT_EQ(pages->stats().cached, kBig);
    const Buffer again(kBig);
    EXPECT_EQ(again.data(), at);
    EXPECT_TRUE(all_bytes(again, 0));
    const Buffer small(1000);
    const PageCache::Stats s = pages->stats();
    EXPECT_EQ(s.fresh, 1u);
    EXPECT_EQ(s.reused, 1u);
    EXPECT_EQ(s.in_use, kBig);
  }
  const Buffer outside(kBig);
  EXPECT_EQ(pages->stats().in_use, 0u);
}

// Pieces split and grown: the cache and the buffers in use never hold more than the most the
// buffers held at once; a buffer goes back from any thread; after close() nothing is cached.
TEST(PageCache, CachedAndInUseStayWithinTheMostInUse) {
  constexpr size_t kMiB = size_t{1} << 20, kQuarter = kMiB / 4;
  auto pages = std::make_shared<PageCache>();
  const PageCacheScope in(pages);
  auto a = std::make_unique<Buffer>(kMiB, false), b = std::make_unique<Buffer>(kMiB, false);
  a.reset();
  b.reset();
  auto expect = [&](size_t cached, size_t in_use, size_t most) {
    const PageCache::Stats s = pages->stats();
    EXPECT_EQ(s.cached, cached);
    EXPECT_EQ(s.in_use, in_use);
    EXPECT_EQ(s.most_in_use, most);
  };
  expect(2 * kMiB, 0, 2 * kMiB);
  auto c = std::make_unique<Buffer>(kQuarter, false);  // a piece's head, its tail cached
  expect(2 * kMiB - kQuarter, kQuarter, 2 * kMiB);
  auto d = std::make_unique<Buffer>(3 * kMiB);  // the largest piece grown, the tail evicted
  EXPECT_TRUE(all_bytes(*d, 0));
  std::memset(d->mutable_data(), 1, d->size());
  expect(0, 3 * kMiB + kQuarter, 3 * kMiB + kQuarter);
  std::thread([&] { d.reset(); }).join();
  expect(3 * kMiB, kQuarter, 3 * kMiB + kQuarter);
  pages->close();
  c.reset();
  expect(0, 0, 3 * kMiB + kQuarter);
  EXPECT_EQ(pages->stats().reused, 2u);
}

TEST(Array, BadShapesAndViewsAreErrors) {
  const Array a = Array::from_vector<float>({1, 2, 3, 4, 5, 6});
  const int64_t big = int64_t{1} << 40;
  const std::vector<Shape> bad = {{4, -1}, {-1, -1}, {2, -3}, {big, big, -1}, {big, big, 0}, {7}};
  for (const Shape& s : bad) EXPECT_THROW(a.reshape(s), ValueError) << shape_str(s);
  // A view whose element count times the item size wraps around must not pass the size check.
  EXPECT_THROW(Buffer(std::numeric_limits<size_t>::max() - 8), std::bad_alloc);  // no rounded-up wrap
  auto buf = std::make_shared<Buffer>(64);
  EXPECT_THROW(Array(DType::float64, {int64_t{1} << 61}, buf), ValueError);  // 2^64 bytes
  EXPECT_THROW(Array(DType::float32, {16}, buf, 4), ValueError);
  EXPECT_EQ(Array(DType::float32, {15}, buf, 4).size(), 15);
}

TEST(Array, AstypeSaturatesInsteadOfUndefinedBehaviour) {
  Array a = Array::from_vector<float>({1e20f, -1e20f, NAN, 2.5f});
  std::vector<int32_t> v = a.astype(DType::int32).to_vector<int32_t>();
  EXPECT_EQ(v, (std::vector<int32_t>{-1, 0, 0, 2}));  // int64-saturated then wrapped, as numpy
}

TEST(Dtype, HalfRoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {5.9604645e-8f, 0x0001},
      {2.9802322e-8f, 0x0000},
      {8.940697e-8f, 0x0002},
      {1.0f + 1.0f / 2048, 0x3C00},
      {1.0f + 3.0f / 2048, 0x3C02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(float_to_half_bits(c.in), c.bits);
  }
  EXPECT_TRUE(std::isnan(half_bits_to_float(float_to_half_bits(NAN))));
  EXPECT_EQ(half_bits_to_float(0x0001), 5.9604645e-8f);
  EXPECT_EQ(float_to_bfloat16_bits(1.0f + 1.0f / 256), 0x3F80);
  EXPECT_EQ(float_to_bfloat16_bits(1.0f + 3.0f / 256), 0x3F82);
  EXPECT_TRUE(std::isnan(bfloat16_bits_to_float(float_to_bfloat16_bits(NAN))));
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Expected bits as numpy computes them (float32 -> float16 cast, round half to even).
TEST(Dtype, HalfEdgeCases) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {6.1035156e-05f, 0x0400},        // smallest normal
      {6.097555e-05f, 0x03FF},         // largest subnormal
      {1023.5f * 0x1p-24f, 0x0400},    // tie between them goes to the even normal
      {1.5f * 0x1p-24f, 0x0002},       // subnormal ties to even: up
      {2.5f * 0x1p-24f, 0x0002},       // and down
      {from_bits(855638018), 0x0001},  // just above half the smallest subnormal
      {1e-10f, 0x0000},                // underflow to zero
      {65519.0f, 0x7BFF},
      {-65504.0f, 0xFBFF},
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},  // above the tie: up
      {from_bits(0x7FC00000), 0x7E00},       // NaN stays a quiet NaN
      {from_bits(0xFF800001), 0xFE00},       // signalling, negative: quiet, sign kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(float_to_half_bits(c.in), c.bits);
  }
  // half -> float is exact, NaN payloads included.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_bits_to_float(0x7C01)), 0x7F802000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(half_bits_to_float(0x83FF)), std::bit_cast<uint32_t>(-6.097555e-05f));
  for (uint32_t h = 0; h < 0x10000; ++h) {  // every non-NaN half survives float and back
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;
    ASSERT_EQ(float_to_half_bits(half_bits_to_float(static_cast<uint16_t>(h))), h);
  }
}

// float64 -> float16 rounds once, straight from the double (numpy's astype), not via float32.
TEST(Dtype, HalfFromDoubleRoundsOnce) {
  struct Case {
    double in;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0 + 0x1p-11 + 0x1p-40, 0x3C01},  // through float32 this would be a tie, rounded down
      {0x1p-25 + 0x1p-60, 0x0001},        // just above half the smallest subnormal
      {0x1p-25, 0x0000},                  // the tie itself goes to even
      {3 * 0x1p-25, 0x0002},
      {65519.99999, 0x7BFF},  // below the overflow tie
      {65520.0, 0x7C00},
      {1e300, 0x7C00},
      {-1e-300, 0x8000},
      {-(1.0 + 0x1p-11), 0xBC00},
      {std::numeric_limits<double>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<double>::infinity(), 0xFC00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(double_to_half_bits(c.in), c.bits);
    EXPECT_EQ(Array::from_vector<double>({c.in}).astype(DType::float16).data<float16_t>()[0].bits, c.bits);
  }
  for (uint32_t h = 0; h < 0x10000; ++h) {  // every non-NaN half survives double and back
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;
    ASSERT_EQ(double_to_half_bits(half_bits_to_float(static_cast<uint16_t>(h))), h);
  }
}

TEST(Dtype, BFloat16EdgeCases) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {-0.0f, 0x8000},
      {1.0f + 0x1p-7f + 0x1p-8f, 0x3F82},  // tie, odd below: up to even
      {3.4028235e38f, 0x7F80},             // FLT_MAX rounds to infinity
      {-INFINITY, 0xFF80},
      {from_bits(0x000116C2), 0x0001},  // float subnormal
      {from_bits(0x7F800001), 0x7FC0},  // signalling NaN must not become infinity
      {from_bits(0xFF800001), 0xFFC0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(float_to_bfloat16_bits(c.in), c.bits);
  }
  EXPECT_EQ(bfloat16_bits_to_float(0x3F82), 1.015625f);
}

}  // namespace
}  // namespace vexa
