// The kernels of the numeric library through the bridge.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../common/error_of.h"
#include "platform/nativeops/float_round.h"
#include "support/squared_errors.h"
#include "vexa/native_bridge/native_bridge.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test_common::error_of;

Array f32(std::vector<float> v, Shape shape) { return Array::from_vector(v, std::move(shape)); }
Array f32(std::vector<float> v) { return Array::from_vector(v); }
// Comparing bit patterns tells -0 from 0 and lets a NaN match the same NaN; == on floats does
// neither.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---- rounding -------------------------------------------------------------------------

// float32 bit patterns: every exponent and sign, with fractions at the rounding boundaries
// of the three formats (ties, just above and below), plus random ones.
std::vector<float> bit_patterns() {
  std::vector<uint32_t> fractions = {0, 1, 0x7FFFFF, 0x400000, 0x200000};
  // The formats with 10 fraction bits drop 13 of the 23, so 0x1000 is their tie, and 0x3000 is the
  // tie above an odd kept bit. bfloat16 drops 16, with ties at 0x8000 and 0x18000. A high part of
  // 0x7F fills the upper fraction bits, so rounding up must carry into the exponent.
  for (uint32_t low : {0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x3000u, 0x7FFFu, 0x8000u, 0x8001u, 0x18000u, 0xFFFFu})
    for (uint32_t high : {0u, 1u, 0x3Fu, 0x7Fu, 0x3FFu}) fractions.push_back(((high << 16) | low) & 0x7FFFFFu);
  std::mt19937 rng(7);
  for (int i = 0; i < 16; ++i) fractions.push_back(rng() & 0x7FFFFFu);
  std::vector<float> out;
  // Exponent 0 brings zeros and subnormals, 255 infinities and NaNs. With 5 + 50 + 16 = 71
  // fractions this makes 71 * 256 * 2 = 36352 values.
  for (uint32_t sign : {0u, 0x80000000u})
    for (uint32_t e = 0; e < 256; ++e)
      for (uint32_t f : fractions) out.push_back(std::bit_cast<float>(sign | (e << 23) | f));
  return out;
}

// TF32 reference: keep 10 fraction bits, round to nearest even; NaN quiet with its top bits.
uint32_t tf32_reference(uint32_t x) {
  // NaN is handled first because cutting its low bits could leave infinity: 0x7F800001 would
  // become 0x7F800000. Setting the quiet bit gives 0x7FC00000 instead.
  if ((x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu)) return (x & 0xFFFFE000u) | 0x400000u;
  const uint32_t low = x & 0x1FFFu;
  uint32_t hi = x & 0xFFFFE000u;
  // The addition may carry from the fraction into the exponent, which is the right result.
  // 0x3FFFF000 has low 0x1000 and an odd kept bit, so 0x3FFFE000 + 0x2000 gives 0x40000000, which
  // is 2.0. In the same way the largest finite float becomes infinity.
  if (low > 0x1000u || (low == 0x1000u && (hi & 0x2000u))) hi += 0x2000u;
  return hi;
}

TEST(RoundingKernels, BitForBitWithTheArrayConversions) {
  const std::vector<float> v = bit_patterns();
  const Array in = f32(v);
  const Array fp16 = nativeops2::fake_fp16(in);
  const Array bf16 = nativeops2::fake_bfp16(in);
  const Array tf32 = nativeops2::fake_tfp32(in);
  const Array ref16 = in.astype(DType::float16).astype(DType::float32);
  const Array refbf = in.astype(DType::bfloat16).astype(DType::float32);
  size_t bad = 0;
  // Stops after ten mismatches, since one wrong rounding rule could otherwise report thousands of
  // the inputs.
  for (size_t i = 0; i < v.size() && bad < 10; ++i) {
    const uint32_t x = bits(v[i]);
    const uint32_t want16 = bits(ref16.data<float>()[i]);
    const bool ok = bits(fp16.data<float>()[i]) == want16 && bits(nativeops::fp16_round(v[i])) == want16 &&
                    bits(bf16.data<float>()[i]) == bits(refbf.data<float>()[i]) &&
                    bits(tf32.data<float>()[i]) == tf32_reference(x);
    if (!ok)
      ADD_FAILURE() << std::hex << "input bits 0x" << x << " fp16 0x" << bits(fp16.data<float>()[i]) << " want 0x"
                    << want16 << " bf16 0x" << bits(bf16.data<float>()[i]) << " tf32 0x" << bits(tf32.data<float>()[i]);
    bad += !ok;
  }
  // The values include NaNs, so this and the comparisons below rely on equals accepting a NaN
  // against the same NaN.
  EXPECT_TRUE(in.equals(f32(v)));  // the input is left as it was
  // Written over the input, the same bits.
  for (auto [round, want] :
       {std::pair{&nativeops2::fake_fp16_in_place, &fp16}, std::pair{&nativeops2::fake_bfp16_in_place, &bf16},
        std::pair{&nativeops2::fake_tfp32_in_place, &tf32}}) {
    // Each kernel gets its own copy, since it overwrites what it is given and the next one needs
    // the unrounded values.
    Array y = in.copy();
    round(y);
    EXPECT_TRUE(y.equals(*want));
  }
}

TEST(RoundingKernels, Float16Values) {
  // Just above 1 the float16 step is 0.0009765625. 1.000732421875 is 0.75 of a step up and rounds
  // to one step; 1.00048828125 is half a step and goes to the even 1.0; 1.00146484375 is one and a
  // half and goes to two steps. At the top, 65520 is halfway past the largest value 65504 and
  // becomes infinite, while 65519 falls back. 1e-8 is under half the smallest subnormal, about
  // 6e-8, and becomes 0.
  const std::vector<float> in = {1.0f,     0.5f,      65504.0f,  0.1f, 1.000732421875f, 1.00048828125f, 1.00146484375f,
                                 65519.0f, 100000.0f, -65520.0f, 1e-8f};
  const std::vector<float> want = {1.0f,         0.5f,     65504.0f, 0.0999755859375f, 1.0009765625f, 1.0f,
                                   1.001953125f, 65504.0f, INFINITY, -INFINITY,        0.0f};
  EXPECT_EQ(nativeops2::fake_fp16(f32(in)).to_vector<float>(), want);
  const Array d = Array::from_vector(std::vector<double>{0.1, 1.0 + 1.0 / 4096});
  const Array r = nativeops2::fake_fp16(d);
  EXPECT_EQ(r.dtype(), DType::float64);
  EXPECT_EQ(r.to_vector<double>(), (std::vector<double>{0.0999755859375, 1.0}));  // one rounding from the double
  // Low bits of finite results.
  for (float x : nativeops2::fake_bfp16(f32(in)).to_vector<float>()) {
    if (std::isfinite(x)) {
      // A bfloat16 value is the upper half of a float32, so the 16 bits below it are zero. The
      // check for the next kernel uses 13 bits, as 10 of the 23 fraction bits remain there.
      EXPECT_EQ(bits(x) & 0xFFFFu, 0u);
    }
  }
  for (float x : nativeops2::fake_tfp32(f32(in)).to_vector<float>()) {
    if (std::isfinite(x)) {
      EXPECT_EQ(bits(x) & 0x1FFFu, 0u);
    }
  }
}

TEST(RoundingKernels, RefusedTypesAreErrors) {
  // With position 0, rfind can match just at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(error_of([] { nativeops2::fake_fp16(Array(DType::int32, {3})); }).rfind("The kernel 'fake_fp16' of '", 0),
            0u);
  EXPECT_NE(error_of([] { nativeops2::fake_fp16(Array(DType::int32, {3})); }).find("an element type is not supported"),
            std::string::npos);
}

// ---- fake quantisation ----------------------------------------------------------------

TEST(FakeKernel, Cases) {
  struct Case {
    const char* what;
    std::vector<float> x;
    float s, z;
    // The bounds are applied as floats. INT32_MAX has no float32 of its own and becomes
    // 2147483648, which is why 3e9 comes back as that value.
    int64_t lo, hi;
    // The result is round(x / s) + z, clipped to lo..hi, then minus z and times s. In the int4
    // case 10 / 0.5 + 3 = 23 clips to 7 and gives (7 - 3) * 0.5 = 2. Rounding comes before z is
    // added: with s 0.5 and z 1, 0.25 gives 0.5, which rounds to 0 and returns 0, whereas rounding
    // 0.5 + 1 = 1.5 to 2 would return 0.5.
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"ties and clip", {2.5f, 3.5f, -2.5f, 300.0f, -300.0f}, 1.0f, 0.0f, -128, 127, {2, 4, -2, 127, -128}},
      {"int4", {0.0f, 1.0f, 10.0f, -10.0f}, 0.5f, 3.0f, -8, 7, {0.0f, 1.0f, 2.0f, -5.5f}},
      {"tie on the quotient", {0.25f, 0.75f, 100.0f, -100.0f}, 0.5f, 1.0f, -128, 127, {0.0f, 1.0f, 63.0f, -64.5f}},
      {"int32 bounds", {3e9f, -3e9f}, 1.0f, 0.0f, INT32_MIN, INT32_MAX, {2147483648.0f, -2147483648.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Array x = f32(c.x);
    // The form with parameter arrays is held to the expected values; the form with plain numbers
    // and the one in place are then held to its result.
    const Array r = nativeops2::fake(x, f32({c.s}), f32({c.z}), c.lo, c.hi);
    EXPECT_EQ(r.to_vector<float>(), c.want);
    EXPECT_TRUE(x.equals(f32(c.x)));
    EXPECT_TRUE(nativeops2::fake(x, c.s, c.z, c.lo, c.hi).equals(r));  // the two numbers as they are
    Array over = x.copy();
    nativeops2::fake_in_place(over, c.s, c.z, c.lo, c.hi);
    EXPECT_TRUE(over.equals(r));
  }
  const Array odd = nativeops2::fake(f32({NAN, INFINITY, -INFINITY, -0.3f}), f32({1.0f}), f32({0.0f}), -128, 127);
  EXPECT_TRUE(std::isnan(odd.data<float>()[0]));
  EXPECT_EQ(odd.data<float>()[1], 127.0f);
  EXPECT_EQ(odd.data<float>()[2], -128.0f);
  // -0.3 rounds to -0, and adding the zero point +0 turns that into +0. The bits are compared
  // because == would accept -0 as well.
  EXPECT_EQ(bits(odd.data<float>()[3]), bits(0.0f));
}

// Each element against the formula, with parameters broadcast by index.
void expect_fake(const Array& x, const Array& s, const Array& z, int64_t lo, int64_t hi) {
  const Array r = nativeops2::fake(x, s, z, lo, hi);
  Array over = x.copy();  // the same written over the input
  nativeops2::fake_in_place(over, s, z, lo, hi);
  // A failed assertion returns from this helper alone; the calling test goes on with its next
  // layout.
  ASSERT_TRUE(over.equals(r));
  const Shape& ts = x.shape();
  // Finds the parameter element that belongs to a flat index of x. The index is split into
  // coordinates from the last axis backwards, then rebuilt over the parameter's own axes, where an
  // extent of 1 adds nothing. For x of {4, 3, 5} and a parameter of {4, 1, 1}, index 37 has
  // coordinates (2, 1, 2) and gives element 2.
  auto param_index = [&](const Array& p, int64_t flat) {
    int64_t idx = 0, stride = 1, rem = flat;
    std::vector<int64_t> coord(ts.size());
    for (size_t i = ts.size(); i-- > 0;) {
      coord[i] = rem % ts[i];
      rem /= ts[i];
    }
    // Shapes are aligned at their last axes, so a parameter of shape {1} against four axes skips
    // three. The parameter must not have more axes than x, or this unsigned difference wraps
    // around.
    const size_t lead = ts.size() - p.shape().size();
    for (size_t i = p.shape().size(); i-- > 0;) {
      const int64_t e = p.shape()[i];
      idx += (e == 1 ? 0 : coord[i + lead]) * stride;
      stride *= e;
    }
    return idx;
  };
  for (int64_t i = 0; i < x.size(); ++i) {
    const float sv = s.data<float>()[param_index(s, i)], zv = z.data<float>()[param_index(z, i)];
    float q = std::nearbyint(x.data<float>()[i] / sv) + zv;
    // q has to be the first argument of both calls. Each returns its first argument when the
    // comparison is false, as it is for NaN, so a NaN passes through the clip; with the arguments
    // of max swapped it would become lo.
    q = std::min(std::max(q, static_cast<float>(lo)), static_cast<float>(hi));
    ASSERT_EQ(bits(r.data<float>()[i]), bits((q - zv) * sv)) << i;
  }
}

TEST(FakeKernel, BroadcastLayouts) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 3.0f);
  auto randn = [&](Shape shape) {
    Array a(DType::float32, shape);
    for (float& v : a.mutable_values<float>()) v = n(rng);
    return a;
  };
  auto positive = [&](Shape shape) {
    Array a = randn(shape);
    // At least 0.01, so the scales never divide by zero, whatever the generator yields.
    for (float& v : a.mutable_values<float>()) v = 0.01f + std::fabs(v) / 16;
    return a;
  };
  auto zeros_points = [&](Shape shape) {
    Array a(DType::float32, shape);
    int k = 0;
    // Cycles through -2, -1, 0, 1, 2, so neighbouring elements have different zero points and an
    // index that is off by one changes the result.
    for (float& v : a.mutable_values<float>()) v = static_cast<float>(k++ % 5 - 2);
    return a;
  };
  struct Case {
    const char* what;
    Shape x, s, z;
  };
  // The shapes vary which axes a parameter spans, and in the mixed case the scale follows the rows
  // while the zero point follows the columns. The long ones leave a tail after whole groups of
  // eight: 37 = 4 * 8 + 5 and 1003 = 125 * 8 + 3.
  for (const Case& c :
       {Case{"per layer", {2, 3, 4, 5}, {1}, {1}}, Case{"(C,1,1,1)", {4, 3, 2, 2}, {4, 1, 1, 1}, {4, 1, 1, 1}},
        Case{"(C,1,1)", {4, 3, 5}, {4, 1, 1}, {4, 1, 1}}, Case{"row", {3, 6}, {1, 6}, {1, 6}},
        Case{"column", {6, 3}, {6, 1}, {6, 1}}, Case{"full", {2, 3}, {2, 3}, {2, 3}},
        Case{"group rows", {2, 3, 2, 2}, {2, 3, 1, 1}, {2, 3, 1, 1}}, Case{"mixed", {4, 3}, {4, 1}, {1, 3}},
        Case{"leading ones", {3, 4}, {1, 1, 4}, {1}}, Case{"long rows", {3, 37}, {1, 37}, {1, 37}},
        Case{"long per layer", {1, 1003}, {1}, {1}}}) {
    SCOPED_TRACE(c.what);
    expect_fake(randn(c.x), positive(c.s), zeros_points(c.z), -8, 7);
  }
  // Special values and ties in the eight-lane body as in the tail.
  std::vector<float> odd;
  // Nine values repeated against eight lanes start one lane further each time, so a special value
  // does not stay in the same lane. The 45 elements are five groups of eight and a tail of five.
  for (int k = 0; k < 5; ++k)
    for (float v : {NAN, INFINITY, -INFINITY, -0.3f, 2.5f, 3.5f, -2.5f, 1e30f, -0.0f}) odd.push_back(v);
  expect_fake(Array::from_vector(odd), positive({1}), zeros_points({1}), -128, 127);
  // Now one scale and one zero point for each element, in place of a single pair for the whole
  // tensor.
  expect_fake(Array::from_vector(odd), Array::from_vector(std::vector<float>(odd.size(), 0.5f)),
              Array::from_vector(std::vector<float>(odd.size(), 3.0f)), 0, 255);
  EXPECT_NE(error_of([&] {
              nativeops2::fake(randn({2, 3}), positive({4}), zeros_points({1}), -8, 7);
            }).find("the array shapes do not fit together"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              nativeops2::fake(Array(DType::float64, {2}), positive({1}), zeros_points({1}), -8, 7);
            }).find("'fake'"),
            std::string::npos);
  // The bounds arrive as int64 but must fit 32 bits. Narrowed silently, 2^32 would become 0 and
  // collapse the range 0..2^32 to a single code.
  EXPECT_EQ(error_of([&] { nativeops2::fake(randn({2}), positive({1}), zeros_points({1}), 0, int64_t{1} << 32); }),
            "fake: d_max = 4294967296 does not fit a 32-bit integer");
}

// One scale for the whole tensor: every value near a half of the quotient (where a product
// with the rounded reciprocal may round to the other integer), special values, subnormals and
// large quotients give the quotient's bits, for scales whose reciprocal is a normal float and
// for ones whose reciprocal is not, and for zero points and code ranges of either kind.
TEST(FakeKernel, OneScaleNearHalvesOfTheQuotient) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  // 1e38 is the scale whose reciprocal, 1e-38, falls below the smallest normal float, about
  // 1.18e-38. 1e-38 and 3e-39 are subnormal themselves, yet their reciprocals are still finite.
  // 0.0078125 is 2^-7 and has the exact reciprocal 128, and -0.37 reverses the signs.
  std::vector<float> scales = {1.0f, 0.1f, 3.0f, 0.0078125f, 1e-3f, 7.3e-5f, 1e6f, -0.37f, 1e-38f, 1e38f, 3e-39f};
  for (int i = 0; i < 24; ++i) scales.push_back(std::ldexp(mantissa(rng), static_cast<int>(rng() % 24) - 16));
  std::vector<float> special = bit_patterns();
  // Cut to a multiple of eight, so that the values appended for each scale start on an
  // eight-element boundary.
  special.resize(special.size() / 8 * 8);
  int64_t product_differs = 0;  // values where x * (1 / s) rounds to another integer than x / s
  for (const float s : scales) {
    SCOPED_TRACE(s);
    std::vector<float> x = special;
    for (int k = -300; k <= 300; ++k) {
      const float half = (static_cast<float>(k) + 0.5f) * s;
      float below = half, above = half;
      x.push_back(half);
      // The product for half is itself rounded, so the true midpoint may lie beside it. Three
      // floats on either side cover the neighbourhood; with the 601 midpoints from -300.5 to 300.5
      // that makes 4207 values for a scale.
      for (int u = 0; u < 3; ++u) {
        below = std::nextafter(below, -INFINITY);
        above = std::nextafter(above, INFINITY);
        x.push_back(below);
        x.push_back(above);
      }
    }
    // The factor lies in [-0.5, 0.5) and is scaled by up to 2^19, so quotients reach about 262144
    // in size. The 8-bit ranges clip the large ones, while the int32 range lets them through.
    for (int i = 0; i < 4000; ++i) x.push_back(std::ldexp(mantissa(rng) - 1.5f, static_cast<int>(rng() % 20)) * s);
    const float inv = 1.0f / s;
    for (float v : x) product_differs += std::isfinite(v) && std::nearbyint(v * inv) != std::nearbyint(v / s);
    struct Codes {
      int64_t lo, hi;
      float z;
    };
    // A zero point of 0.5 puts the codes between integers, so rounding after the addition instead
    // of before it would show. With the int32 range the clip has hardly any effect, and the
    // rounding of large quotients is compared itself.
    for (const Codes c :
         {Codes{-128, 127, 3.0f}, Codes{0, 255, -128.0f}, Codes{-128, 127, 0.5f}, Codes{INT32_MIN, INT32_MAX, 3.0f}}) {
      const Array in = Array::from_vector(x);
      const Array r = nativeops2::fake(in, s, c.z, c.lo, c.hi);
      for (size_t i = 0; i < x.size(); ++i) {
        // The reference divides and never multiplies by inv, because the quotient's bits are the
        // ones the kernel must reproduce.
        float q = std::nearbyint(x[i] / s) + c.z;
        q = std::min(std::max(q, static_cast<float>(c.lo)), static_cast<float>(c.hi));
        ASSERT_EQ(bits(r.data<float>()[i]), bits((q - c.z) * s))
            << "x " << x[i] << " codes " << c.lo << ".." << c.hi << " zero " << c.z;
      }
    }
  }
  // Guards the test itself: unless the inputs include values where the product and the quotient
  // round apart, a kernel that just multiplied would pass unnoticed.
  EXPECT_GT(product_differs, 100);
}

// Runs of any offsets and lengths (against the kernel's blocks of 32 and 8) get the whole
// tensor's bits there, and the elements between them stay as they were.
TEST(FakeKernel, ByRunsTheWholeTensorsBits) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  std::vector<float> x(1000);
  for (float& v : x) v = u(rng);
  // Every seventh element up to index 693 is put near a half of the quotient for the scale 0.37
  // used below, so that such values fall at varying places within the blocks.
  for (int k = 0; k < 100; ++k) x[static_cast<size_t>(k) * 7] = (static_cast<float>(k - 50) + 0.5f) * 0.37f;
  const Array in = Array::from_vector(x);
  // Half-open ranges in ascending order. {41, 41} is empty, {3, 40} is one block of 32 and five
  // more, {45, 300} is 255 = 7 * 32 + 3 * 8 + 7, and {301, 333} is exactly one block. Elements 1,
  // 2, 40 to 44, 300 and 333 to 339 lie in no run.
  const std::vector<std::pair<int64_t, int64_t>> runs{{0, 1}, {3, 40}, {41, 41}, {45, 300}, {301, 333}, {340, 1000}};
  for (const float z : {0.0f, 3.0f, 0.5f}) {
    SCOPED_TRACE(z);
    const Array whole = nativeops2::fake(in, 0.37f, z, -128, 127);
    // 7.25 is not a whole multiple of 0.37 and so can not be an unclipped result here; an element
    // that still holds it was not written.
    Array out = Array::from_vector(std::vector<float>(x.size(), 7.25f));
    nativeops2::fake_runs_into(in, 0.37f, z, -128, 127, out, runs);
    std::vector<bool> in_run(x.size(), false);
    for (const auto& [b, e] : runs)
      for (int64_t i = b; i < e; ++i) in_run[static_cast<size_t>(i)] = true;
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(bits(out.data<float>()[i]), bits(in_run[i] ? whole.data<float>()[i] : 7.25f)) << i;
  }
  Array out(DType::float32, {1000});
  // The end is exclusive, so 1001 reaches just one element past the last index, 999.
  const std::vector<std::pair<int64_t, int64_t>> past{{990, 1001}};
  EXPECT_EQ(error_of([&] { nativeops2::fake_runs_into(in, 0.37f, 0.0f, -128, 127, out, past); }),
            "fake: the run [990, 1001) is not within the 1000 elements");
  Array other(DType::float32, {999});
  EXPECT_NE(error_of([&] { nativeops2::fake_runs_into(in, 0.37f, 0.0f, -128, 127, other, runs); }).find("its shape"),
            std::string::npos);
  // Unlike fake_in_place, the form with runs refuses a result in the tensor's own storage, even
  // when both start at the same place.
  Array over = in.copy();
  EXPECT_EQ(error_of([&] { nativeops2::fake_runs_into(over, 0.37f, 0.0f, -128, 127, over, runs); }),
            "fake: the runs' result shares storage with the tensor");
}

// A result over its input is taken only when it starts where the input does; a read-only
// tensor is not written.
TEST(FakeKernel, ResultOverlappingItsInput) {
  // The exported functions are called directly with descriptors, so that their status codes can be
  // checked and the input and output can be placed freely.
  void* lib = dlopen(native_so_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  const auto fake = reinterpret_cast<nb_fake_fn>(dlsym(lib, "fake"));
  const auto fp16 = reinterpret_cast<nb_fake_fp16_fn>(dlsym(lib, "fake_fp16"));
  ASSERT_TRUE(fake && fp16);
  Array buf = f32({1.2f, 2.6f, 3.1f, 4.9f, 5.5f, 6.5f, 7.0f, 8.4f, 9.9f});
  const Array before = buf.copy();
  // Both views lie on buf. The offset is in bytes: 4 is one float, and eight floats from there end
  // with the ninth. Writing element i of tail thus overwrites element i + 1 of head, which may not
  // have been read yet.
  const Array head(DType::float32, {8}, buf.buffer(), 0), tail(DType::float32, {8}, buf.buffer(), 4);
  const Array s = f32({1.0f}), z = f32({0.0f});
  const auto in = _c_arr(head), out = _c_arr(tail), sd = _c_arr(s), zd = _c_arr(z);
  EXPECT_EQ(fake(in.get(), sd.get(), zd.get(), -128, 127, out.get()), NB_BAD_ARGUMENT);
  // The opposite direction: here the output starts one element before the input, and this is
  // refused too.
  EXPECT_EQ(fp16(out.get(), in.get()), NB_BAD_ARGUMENT);
  EXPECT_TRUE(buf.equals(before));  // nothing written
  // With the same descriptor as input and output each element is written where it was read, so the
  // call is accepted.
  EXPECT_EQ(fake(in.get(), sd.get(), zd.get(), -128, 127, in.get()), NB_OK);
  // The two ties go to the even integer: 5.5 and 6.5 both become 6.
  EXPECT_EQ(head.to_vector<float>(), (std::vector<float>{1, 3, 3, 5, 6, 6, 7, 8}));
  // The function pointers end with the library, so it is closed after their last call.
  dlclose(lib);

  Array fixed = f32({0.3f, 0.6f});
  fixed.set_readonly();
  EXPECT_NE(error_of([&] { nativeops2::fake_in_place(fixed, f32({0.5f}), f32({0.0f}), -8, 7); }).find("read-only"),
            std::string::npos);
  EXPECT_TRUE(fixed.equals(f32({0.3f, 0.6f})));
}

// ---- distances, sums, channel errors ------------------------------------------------

TEST(DistanceKernels, Values) {
  const Array u = f32({1, 2, 3});
  EXPECT_DOUBLE_EQ(nativeops2::mean_squared_error(u, u), 0.0);
  EXPECT_DOUBLE_EQ(nativeops2::mean_squared_error(u, f32({1, 2, 5})), 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(nativeops2::cosine(u, u), 1.0);
  EXPECT_DOUBLE_EQ(nativeops2::cosine(u, f32({-1, -2, -3})), -1.0);
  EXPECT_DOUBLE_EQ(nativeops2::cosine(f32({1, 0}), f32({0, 2})), 0.0);
  // The two tensors may have different float types, and scaling one of them by 2 leaves the cosine
  // at 1.
  EXPECT_DOUBLE_EQ(nativeops2::cosine(u, Array::from_vector(std::vector<double>{2, 4, 6})), 1.0);
  EXPECT_EQ(error_of([&] { nativeops2::cosine(u, f32({1, 2})); }), "cosine: u and v have 3 and 2 elements");
  EXPECT_EQ(error_of([&] { nativeops2::mean_squared_error(u, Array(DType::int64, {3})); }),
            "mean_squared_error: v must be float32 or float64, not int64");
}

TEST(DistanceKernels, ChannelErrorsAndSignSums) {
  Array u(DType::float32, {2, 3, 4, 4});
  Array v = u.copy();
  EXPECT_EQ(nativeops2::mean_squared_error_channel(u, v).to_vector<double>(), (std::vector<double>{0, 0, 0}));
  // Adds 1 to channel 1 of both samples. A plane has 4 * 4 = 16 values, so the writes cover 16..31
  // and 64..79. That channel's 32 squared differences of 1, divided by 32, give the expected mean
  // of 1.
  float* pv = v.mutable_data<float>();
  for (int n = 0; n < 2; ++n)
    for (int i = 0; i < 16; ++i) pv[(n * 3 + 1) * 16 + i] += 1.0f;
  const Array r = nativeops2::mean_squared_error_channel(u, v);
  EXPECT_EQ(r.dtype(), DType::float64);
  EXPECT_EQ(r.to_vector<double>(), (std::vector<double>{0, 1, 0}));
  // With four axes the channels are axis 1; with two or three they are axis 0, hence 5 results
  // here and 3 in the next check.
  EXPECT_EQ(nativeops2::mean_squared_error_channel(Array(DType::float32, {5, 7}), Array(DType::float32, {5, 7})).size(),
            5);
  EXPECT_EQ(
      nativeops2::mean_squared_error_channel(Array(DType::float32, {3, 2, 2}), Array(DType::float32, {3, 2, 2})).size(),
      3);
  EXPECT_EQ(error_of([] { nativeops2::mean_squared_error_channel(f32({1}, {}), f32({1}, {})); }),
            "mean_squared_error_channel: u has no axes");

  // The first result is the sum of the positive values, 1 + 3 = 4, the second the sum of the
  // negative ones. The shape plays no part.
  EXPECT_EQ(nativeops2::sum_p_n(f32({1, -2, 3, 0}, {2, 2})).to_vector<float>(), (std::vector<float>{4, -2}));
  EXPECT_EQ(nativeops2::sum_p_n(f32({1, 2})).to_vector<float>(), (std::vector<float>{3, 0}));
  EXPECT_EQ(nativeops2::sum_p_n(f32({0, 0})).to_vector<float>(), (std::vector<float>{0, 0}));
  // Past the four-value lanes, in both float types: NaN and -0 add to neither side.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Eleven values are two groups of four and a tail of three. The positive side is 1 + 4 + 0.5 +
  // 16 + 2 = 23.5 and the negative side -2 - 8 - 1 = -11.
  const std::vector<float> mixed{1, -2, nan, 4, -0.0f, 0.5f, -8, 16, nan, -1, 2};
  EXPECT_EQ(nativeops2::sum_p_n(f32(mixed)).to_vector<float>(), (std::vector<float>{23.5f, -11}));
  EXPECT_EQ(nativeops2::sum_p_n(f32(mixed).astype(DType::float64)).to_vector<float>(),
            (std::vector<float>{23.5f, -11}));
}

// The errors' sums in their fixed order: a value's squared errors summed by runs from any
// position (the samples of a stacked value, the planes of a channel) are the bits of the
// library's sum over the whole, and whole groups of float32 pairs add as one pair at a time
// would. Values of widely spread magnitudes, so that another order of the sums rounds apart.
TEST(DistanceKernels, ErrorSumsByRunsAreTheWholeValuesBits) {
  std::mt19937 rng(3);
  std::lognormal_distribution<float> spread(0.0f, 4.0f);
  const auto values = [&](int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = (rng() % 2 ? 1.0f : -1.0f) * spread(rng);
    return v;
  };
  struct Case {
    int64_t n;
    std::vector<int64_t> cuts;  // where the runs start, after 0
  };
  for (const Case& c : std::vector<Case>{{1, {}},
                                         {15, {7}},
                                         {16, {}},
                                         {17, {1, 16}},
                                         {100, {3, 19, 64}},
                                         {1001, {1, 2, 500, 517}},
                                         {4096, {1024, 2048, 3072}}}) {
    SCOPED_TRACE(c.n);
    const std::vector<float> u = values(c.n), v = values(c.n);
    // The lanes must start at zero because add accumulates into them, which is what lets one sum
    // be built from several runs.
    squared_errors::Lanes runs{}, single{};
    std::vector<int64_t> starts{0};
    starts.insert(starts.end(), c.cuts.begin(), c.cuts.end());
    starts.push_back(c.n);
    squared_errors::add_one_by_one(u.data(), v.data(), c.n, 0, single);
    // At every register width (those this machine lacks fall back to narrower ones).
    for (const auto width : {squared_errors::Width::sse2, squared_errors::Width::avx2, squared_errors::Width::avx512}) {
      SCOPED_TRACE(static_cast<int>(width));
      squared_errors::Lanes wide{};
      // The fourth argument is the position of the run's first pair in the whole sequence, and it
      // decides the lane: position modulo 16. For 17 values cut at 1 and 16, the last run starts
      // at 16 and goes on in lane 0. Passing 0 for each run would put values in the wrong lanes
      // and change the rounding.
      for (size_t k = 0; k + 1 < starts.size(); ++k)
        squared_errors::add(u.data() + starts[k], v.data() + starts[k], starts[k + 1] - starts[k], starts[k], wide,
                            width);
      for (size_t l = 0; l < wide.size(); ++l)
        EXPECT_EQ(std::bit_cast<uint64_t>(wide[l]), std::bit_cast<uint64_t>(single[l])) << "lane " << l;
      runs = wide;
    }
    const double whole = nativeops2::mean_squared_error(f32(u), f32(v));
    EXPECT_EQ(std::bit_cast<uint64_t>(whole),
              std::bit_cast<uint64_t>(squared_errors::total(runs) / static_cast<double>(c.n)));
    // A channel's planes, each a run of its sequence: (2 outer, 3 channels, n inner).
    std::vector<float> a, b;
    // Six blocks of n values in memory order, two outer indices by three channels, so channel ch
    // of outer index o is block o * 3 + ch.
    for (int k = 0; k < 6; ++k) {
      const std::vector<float> x = values(c.n), y = values(c.n);
      a.insert(a.end(), x.begin(), x.end());
      b.insert(b.end(), y.begin(), y.end());
    }
    const std::vector<double> e =
        nativeops2::mean_squared_error_channel(f32(a, {2, 3, c.n, 1}), f32(b, {2, 3, c.n, 1})).to_vector<double>();
    for (int64_t ch = 0; ch < 3; ++ch) {
      // A channel's planes form one sequence although they are apart in memory: the second starts
      // at position n, not at 0. With n = 17 its first pair therefore belongs to lane 1. The mean
      // is over both planes, 2 * n values.
      squared_errors::Lanes lanes{};
      for (int64_t o = 0; o < 2; ++o)
        squared_errors::add_one_by_one(a.data() + (o * 3 + ch) * c.n, b.data() + (o * 3 + ch) * c.n, c.n, o * c.n,
                                       lanes);
      EXPECT_EQ(std::bit_cast<uint64_t>(e[static_cast<size_t>(ch)]),
                std::bit_cast<uint64_t>(squared_errors::total(lanes) / static_cast<double>(2 * c.n)))
          << ch;
    }
  }
  // One element of each of n sequences (a channels-last pixel's channels) at every width: each
  // sum its own rounding steps, as one element at a time.
  for (const int64_t n : {1, 3, 4, 7, 8, 9, 16, 257}) {
    const std::vector<float> x = values(n), y = values(n);
    // The sums start from nonzero values, so an add_across that overwrote them instead of adding
    // would be seen.
    std::vector<double> start(static_cast<size_t>(n));
    for (double& a : start) a = static_cast<double>(spread(rng));
    std::vector<double> want = start;
    for (int64_t k = 0; k < n; ++k) {
      // Both values are widened before the subtraction; a float32 difference would already be
      // rounded and give other bits.
      const double d = static_cast<double>(x[static_cast<size_t>(k)]) - static_cast<double>(y[static_cast<size_t>(k)]);
      want[static_cast<size_t>(k)] += d * d;
    }
    for (const auto width : {squared_errors::Width::sse2, squared_errors::Width::avx2, squared_errors::Width::avx512}) {
      std::vector<double> got = start;
      squared_errors::add_across(x.data(), y.data(), n, got.data(), width);
      for (size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want[k])) << n << " " << k;
    }
  }
  // NaN and infinity as before: NaN wins, an infinite difference gives infinity.
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> u(40, 1.0f), v(40, 2.0f);
  // With 16 lanes index 33 falls in lane 1 and index 18 in lane 2. Lane 0 receives indices 0, 16
  // and 32, each with a squared difference of 1, hence 3. A special value must stay in its own
  // lane until the total is formed.
  u[33] = inf;
  u[18] = std::numeric_limits<float>::quiet_NaN();
  for (const auto width : {squared_errors::Width::sse2, squared_errors::Width::avx2, squared_errors::Width::avx512}) {
    squared_errors::Lanes lanes{};
    squared_errors::add(u.data(), v.data(), 40, 0, lanes, width);
    EXPECT_TRUE(std::isnan(lanes[2]));
    EXPECT_EQ(lanes[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(lanes[0], 3.0);
  }
  // Takes the NaN away so that infinity alone reaches the mean; the NaN set at index 5 below must
  // then win over it.
  u[18] = 1.0f;
  EXPECT_EQ(nativeops2::mean_squared_error(f32(u), f32(v)), std::numeric_limits<double>::infinity());
  u[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(nativeops2::mean_squared_error(f32(u), f32(v))));
}

// ---- KL search ------------------------------------------------------------------------

TEST(KlKernel, CountsInTheFirstBins) {
  Array hist(DType::float32, {2047});  // 2048 bins, the first dropped
  std::mt19937 rng(5);
  for (int i = 0; i < 100; ++i) hist.mutable_data<float>()[i] = static_cast<float>(1 + rng() % 50);
  // The smallest candidate keeps 128 bins in 128 groups of one, so the grouped distribution equals
  // the kept one and the divergence is exactly 0. The id is the last bin kept, 128 - 1 = 127.
  const nativeops2::KlSearch r = nativeops2::calc_kl(hist, 128);
  EXPECT_EQ(r.min_kl, 0.0);
  EXPECT_EQ(r.min_id, 127);
  // A spread histogram clips somewhere with a positive divergence.
  for (int i = 0; i < 2047; ++i) hist.mutable_data<float>()[i] = static_cast<float>(2047 - i);
  const nativeops2::KlSearch spread = nativeops2::calc_kl(hist, 128);
  EXPECT_GT(spread.min_kl, 0.0);
  EXPECT_GE(spread.min_id, 127);
  // At most 2046 of the 2047 bins are kept, so the last possible id is 2045.
  EXPECT_LT(spread.min_id, 2046);
  // No candidate count of bins: no threshold is accepted.
  EXPECT_TRUE(std::isinf(nativeops2::calc_kl(Array(DType::float32, {100}), 128).min_kl));
  EXPECT_NE(error_of([] { nativeops2::calc_kl(Array(DType::float64, {300}), 128); }), "<no error>");
}

// The search as defined: every candidate's divergence computed directly.
nativeops2::KlSearch direct_kl(const std::vector<float>& d, int64_t target) {
  // Replaces zeros by eps so that the logarithm below has no zero to divide by, and takes the same
  // total from the nonzero entries in equal parts. With one zero among four entries, the other
  // three lose 0.0001 / 3 each. When every entry is zero nothing is taken, and the result is
  // uniform.
  const auto smooth = [](std::vector<double>& p) {
    const double eps = 0.0001;
    size_t zeros = 0;
    for (double x : p) zeros += x == 0;
    const size_t nz = p.size() - zeros;
    const double take = nz ? eps * static_cast<double>(zeros) / static_cast<double>(nz) : 0.0;
    double sum = 0;
    for (double& x : p) sum += (x = x == 0 ? eps : x - take);
    for (double& x : p) x /= sum;
  };
  const auto len = static_cast<int64_t>(d.size());
  double best = INFINITY;
  int64_t best_id = 0;
  for (int64_t i = target; i < len; ++i) {
    std::vector<double> p(d.begin(), d.begin() + i), q(static_cast<size_t>(i), 0.0);
    // The counts beyond the kept bins are folded into the last bin of p. q is built from d below
    // and does not receive them, so cutting off a heavy tail raises the divergence.
    for (int64_t k = i; k < len; ++k) p.back() += d[static_cast<size_t>(k)];
    // Rounded down, so the last group takes the remainder: 300 bins in 128 groups have a width of
    // 2, and the last group runs from 254 to 300, which is 46 bins.
    const int64_t w = i / target;
    for (int64_t g = 0; g < target; ++g) {
      const int64_t start = g * w, stop = g == target - 1 ? i : start + w;
      double total = 0;
      // Counted in p, not in d, so a last bin that holds nothing but the folded tail still counts
      // as nonzero.
      int64_t nonzero = 0;
      for (int64_t k = start; k < stop; ++k)
        total += d[static_cast<size_t>(k)], nonzero += p[static_cast<size_t>(k)] != 0;
      if (nonzero == 0) continue;
      // The last group does not fill its final bin, i - 1; that bin stays 0 in q until the
      // smoothing gives it eps.
      for (int64_t k = start; k < (g == target - 1 ? stop - 1 : stop); ++k)
        q[static_cast<size_t>(k)] = total / static_cast<double>(nonzero);
    }
    smooth(p);
    smooth(q);
    double kl = 0;
    for (size_t k = 0; k < p.size(); ++k) kl += p[k] * std::log(p[k] / q[k]);
    // The strict comparison keeps the first of equal minima. It is also false for NaN, so a NaN
    // divergence is never taken; if no candidate is, the result stays at infinity with id 0.
    if (kl < best) best = kl, best_id = i - 1;
  }
  return {best, best_id};
}

TEST(KlKernel, AnswersAsTheDirectSearch) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  // Draws samples of a half-normal shape; those that fall beyond the last bin are dropped, not
  // gathered in it.
  const auto gaussian = [&](size_t bins, double spread, int samples) {
    std::vector<float> d(bins, 0.0f);
    for (int s = 0; s < samples; ++s)
      if (const auto b = static_cast<size_t>(std::fabs(normal(rng)) * spread); b < bins) d[b] += 1;
    return d;
  };
  struct Case {
    const char* what;
    std::vector<float> hist;
    int32_t target;
  };
  std::vector<Case> cases;
  for (double spread : {20.0, 60.0, 150.0, 400.0}) {
    std::vector<float> d = gaussian(1023, spread, 200000);
    d[1022] += 2;  // far outliers
    d[700] += 1;
    cases.push_back({"counts with outliers", d, 128});
  }
  std::vector<float> holes = gaussian(1023, 300.0, 100000);
  for (size_t k = 0; k < holes.size(); k += 1 + rng() % 4) holes[k] = 0;
  cases.push_back({"counts with zero bins", holes, 128});
  std::vector<float> first(600, 0.0f);
  // With at most 255 bins kept the groups are one bin wide, and these counts all lie in the first
  // 90, so many candidates tie at exactly 0. The kernel must return the first of them, id 127.
  for (size_t k = 0; k < 90; ++k) first[k] = static_cast<float>(1 + rng() % 50);
  cases.push_back({"equal divergences of 0", first, 128});
  cases.push_back({"a small target", gaussian(500, 50.0, 50000), 16});
  std::vector<float> probs = gaussian(1023, 100.0, 100000);
  // One sample now weighs 0.00001, less than the 0.0001 a zero bin receives, so smoothing can push
  // a small bin below zero. Both searches must agree there as well.
  for (float& x : probs) x /= 100000.0f;
  cases.push_back({"probabilities", probs, 128});
  std::vector<float> signs = gaussian(400, 80.0, 20000);
  signs[10] = -3;
  cases.push_back({"a negative count", signs, 128});
  std::vector<float> nan = gaussian(400, 80.0, 20000);
  // Every candidate has bin 300 in p, either as a kept bin or in the folded tail, so all
  // divergences are NaN and the search ends at infinity.
  nan[300] = NAN;
  cases.push_back({"a NaN", nan, 128});
  std::vector<float> flat(300, 0.0f);
  cases.push_back({"no counts", flat, 128});
  // A candidate keeps at most 299 of the 300 bins, so bin 299 enters p just through the folded
  // tail and q never sees it.
  flat[299] = 5;
  cases.push_back({"only outliers", flat, 128});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nativeops2::KlSearch want = direct_kl(c.hist, c.target);
    const nativeops2::KlSearch got = nativeops2::calc_kl(Array::from_vector(c.hist), c.target);
    EXPECT_EQ(got.min_id, want.min_id);
    // The divergence comes back in double, not rounded to float32 (a relative 6e-8 off).
    if (std::isnan(want.min_kl))
      EXPECT_TRUE(std::isnan(got.min_kl));
    else if (std::isinf(want.min_kl) || want.min_kl == 0)
      EXPECT_EQ(got.min_kl, want.min_kl);
    else
      EXPECT_NEAR(got.min_kl, want.min_kl, 1e-12 * want.min_kl);
  }
}

// ---- LRN ------------------------------------------------------------------------------

TEST(LrnKernel, WithinChannelFormula) {
  const int64_t N = 1, C = 2, H = 3, W = 5;
  Array x(DType::float32, {N, C, H, W});
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2, 2);
  for (float& v : x.mutable_values<float>()) v = u(rng);
  const Array keep = x.copy();
  for (int64_t size : {3, 2, 1}) {
    SCOPED_TRACE(size);
    const double alpha = 0.5, beta = 0.75, bias = 2.0;
    const Array r = nativeops2::uxLRN(x, W, H, C, N, alpha, beta, bias, size);
    ASSERT_EQ(r.shape(), x.shape());
    const float* px = x.data<float>();
    // The window starts pad before the position and is size long. Size 3 covers one neighbour on
    // either side, while size 2 has pad 0 and covers the position and the one after it.
    const int64_t pad = (size - 1) / 2;
    for (int64_t c = 0; c < C; ++c)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) {
          double sum = 0;
          for (int64_t i = h - pad; i < h - pad + size; ++i)
            for (int64_t j = w - pad; j < w - pad + size; ++j)
              if (i >= 0 && i < H && j >= 0 && j < W) sum += double(px[(c * H + i) * W + j]) * px[(c * H + i) * W + j];
          // The division is by the full window even at the borders: with size 3 a corner sums four
          // squares but still divides by 9.
          const double want =
              px[(c * H + h) * W + w] /
              std::pow(double(float(bias)) + double(float(alpha)) / double(size * size) * sum, double(float(beta)));
          // The absolute 1e-7 keeps the tolerance from vanishing where the expected value is close
          // to 0.
          EXPECT_NEAR(r.data<float>()[(c * H + h) * W + w], want, 1e-6 * std::fabs(want) + 1e-7);
        }
  }
  EXPECT_TRUE(x.equals(keep));
  // The extents are passed as width, height, channels, batch. With the first two swapped they no
  // longer match the shape {1, 2, 3, 5}, although the element count is the same.
  EXPECT_NE(error_of([&] { nativeops2::uxLRN(x, H, W, C, N, 1, 1, 1, 3); }).find("'uxLRN'"), std::string::npos);
}

// ---- text dump ------------------------------------------------------------------------

TEST(SavetxtKernel, OneValueALine) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("nb_txt_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "t\xc3\xa9.txt").string();  // reaches the kernel as UTF-8 bytes
  nativeops2::savetxt(path, f32({0.5f, -3.0f, 0.1f, 1e-5f}, {2, 2}));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The values come in memory order and the 2x2 shape leaves no trace. 0.1f is written as 0.1,
  // without the further digits of its exact value.
  EXPECT_EQ(ss.str(), "0.5\n-3\n0.1\n1e-05\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  fs::remove_all(dir);
}

// A text that cannot be written says the system's reason; what is no regular file where it
// goes is refused and left (the kernel would rename its file over it). 0 when each case
// gives its message.
int savetxt_failures(const fs::path& dir) {
  const std::string missing = (dir / "missing" / "x.txt").string(), fifo = (dir / "fifo.txt").string(),
                    big = (dir / "big.txt").string();
  // 100 marks a failed setup, well apart from the small counts of wrong cases returned at the end.
  if (::mkfifo(fifo.c_str(), 0600) != 0) return 100;
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  // Just the soft limit is lowered, so it can be raised again without privileges. SIGXFSZ would by
  // default end the process at the first write past the limit; ignored, it lets the write fail
  // with the error expected below.
  small.rlim_cur = 100;  // as a full disk, for this process's files while the case runs
  ::signal(SIGXFSZ, SIG_IGN);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "The kernel 'savetxt' could not write '" + missing + "': No such file or directory"},
      {fifo, "The output file '" + fifo + "' is a FIFO (named pipe), not a file, and is left as it is!"},
      {big, "The kernel 'savetxt' could not write '" + big + "': File too large"},
  };
  int wrong = 0;
  for (const auto& [path, want] : cases) {
    // The limit holds for this one case and is put back right after the call, before anything is
    // printed, since stderr may itself be a file under the same limit.
    if (path == big) ::setrlimit(RLIMIT_FSIZE, &small);
    // A hundred lines of "0.125" are 600 bytes, well past the 100 allowed.
    const std::string got = error_of([&] { nativeops2::savetxt(path, f32(std::vector<float>(100, 0.125f))); });
    ::setrlimit(RLIMIT_FSIZE, &was);
    if (got != want) {
      std::fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
      ++wrong;
    }
  }
  // The refused pipe must still be a pipe, and the failed write must not leave a partial file
  // under the final name.
  if (!fs::is_fifo(fifo) || fs::exists(big)) ++wrong;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))  // no temporary left
    if (e.path() != fifo) ++wrong;
  return wrong;
}

TEST(SavetxtKernel, AFailedWriteSaysTheSystemsReason) {
  // In this style the death test runs in a newly started copy of the program, so the changed limit
  // and the ignored signal do not reach the other tests. The copy runs this body from the top
  // under its own process id, so the directory has to be made before the EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("nb_txt_fail_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_EXIT(std::exit(savetxt_failures(dir)), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa
