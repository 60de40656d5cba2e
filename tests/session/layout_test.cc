// Channels-last conversions against a plain index walk: thin images (a side shorter than
// eight, split along the long side), square blocks, every element size, batches.
#include <gtest/gtest.h>

#include <cstring>

#include "evaluator/layout.h"

namespace vexa::test {
namespace {

// (N, C, S...) -> (N, S..., C) element by element.
Array naive_channels_last(const Array& a) {
  const Shape& p = a.shape();
  const int64_t n = p[0], c = p[1], s = shape_size(a.shape()) / std::max<int64_t>(n * c, 1);
  Shape q(p.begin(), p.end());
  q.erase(q.begin() + 1);
  q.push_back(c);
  Array out(a.dtype(), q);
  const size_t item = a.itemsize();
  const auto* in = static_cast<const std::byte*>(a.raw());
  auto* o = static_cast<std::byte*>(out.mutable_raw());
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < c; ++k)
      for (int64_t i = 0; i < s; ++i)
        std::memcpy(o + ((b * s + i) * c + k) * item, in + ((b * c + k) * s + i) * item, item);
  return out;
}

Array counting(DType dtype, const Shape& shape) {
  Array a(dtype, shape);
  auto* p = static_cast<std::byte*>(a.mutable_raw());
  for (size_t i = 0; i < a.nbytes(); ++i) p[i] = static_cast<std::byte>((i * 37 + i / 251) & 0xff);
  return a;
}

bool same_bytes(const Array& a, const Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

TEST(Layout, ChannelsLastBothWaysMatchTheIndexWalk) {
  const std::vector<Shape> shapes = {{1, 3, 32, 32},    // three channels: thin one way, thin columns back
                                     {2, 3, 5, 7},      // batch, odd sizes
                                     {1, 1, 2100},      // one channel over two pieces of the long side
                                     {1, 7, 1030},      // seven channels, a piece boundary
                                     {1, 3, 1027},      // three channels in registers, a piece boundary
                                     {1, 64, 2, 2},     // four pixels: thin the other way
                                     {2, 16, 1, 3},     // three pixels, batch
                                     {1, 5, 3},         // both sides short
                                     {2, 3, 1, 6},      // both sides short, the rows longer
                                     {1, 8, 9},         // square blocks with edges
                                     {3, 9, 4, 2},      // blocks and edges, batch 3
                                     {1, 5, 2, 3, 4},   // rank 5
                                     {1, 12, 40, 40}};  // blocks only
  for (const DType dtype : {DType::uint8, DType::float16, DType::float32, DType::int64}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(fmt::format("{} {}", dtype_name(dtype), shape_str(shape)));
      const Array a = counting(dtype, shape);
      const Array cl = session::to_channels_last(a);
      EXPECT_TRUE(same_bytes(cl, naive_channels_last(a)));
      EXPECT_TRUE(same_bytes(session::from_channels_last(cl), a));
      // Into given storage: the same bytes, whatever the storage held.
      Array into = counting(dtype, cl.shape());
      session::to_channels_last(a, into);
      EXPECT_TRUE(same_bytes(into, cl));
      Array back = counting(dtype, shape);
      std::memset(back.mutable_raw(), 0xff, back.nbytes());
      session::from_channels_last(cl, back);
      EXPECT_TRUE(same_bytes(back, a));
    }
  }
}

// Storage that cannot hold the result is refused before anything is written.
TEST(Layout, ChannelsLastIntoStorageOfTheResultsSizeAndTypeAlone) {
  const Array a = counting(DType::float32, {1, 3, 4, 4});
  struct Case {
    const char* what;
    Array out;
  };
  const std::vector<Case> cases{{"too few elements", Array(DType::float32, {1, 4, 4, 2})},
                                {"another type", Array(DType::int32, {1, 4, 4, 3})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Array out = c.out;
    const Array before = out.copy();
    try {
      session::to_channels_last(a, out);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("cannot hold the values of shape (1, 3, 4, 4)"), std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(same_bytes(out, before));
  }
  Array rank2(DType::float32, {3, 16});
  EXPECT_ANY_THROW(session::from_channels_last(a.reshape({3, 16}), rank2));
}

}  // namespace
}  // namespace vexa::test
