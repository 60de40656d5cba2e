#include "support/array.h"

#include <gtest/gtest.h>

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

TEST(Array, AstypeSaturatesInsteadOfUndefinedBehaviour) {
  Array a = Array::from_vector<float>({1e20f, -1e20f, NAN, 2.5f});
  std::vector<int32_t> v = a.astype(DType::int32).to_vector<int32_t>();
  EXPECT_EQ(v, (std::vector<int32_t>{-1, 0, 0, 2}));  // int64-saturated then wrapped, as numpy
}

TEST(Dtype, HalfRoundsToNearestEven) {
  struct Case { float in; uint16_t bits; };
  const Case cases[] = {
      {1.0f, 0x3C00}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00}, {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000},
      {8.940697e-8f, 0x0002}, {1.0f + 1.0f / 2048, 0x3C00}, {1.0f + 3.0f / 2048, 0x3C02},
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
