/*
 * Converts between float formats at the bit level and answers questions about element types. The
 * narrowing conversions split a value into sign, exponent and mantissa, rebias the exponent and
 * round to nearest even, while the widening ones are exact for finite values. The type queries are
 * switches and a name table over DType, with is_array_dtype deciding what counts as storable for
 * the name lookup and the integer test.
 */
#include "support/dtype.h"

#include <bit>

#include "support/error.h"

namespace vexa {

uint16_t float_to_half_bits(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) {  // infinity or NaN (keep NaN quiet and non-zero)
    // Setting 0x200 keeps the mantissa non-zero even when the shift drops all set bits; otherwise
    // such a NaN would turn into infinity.
    return static_cast<uint16_t>(sign | 0x7C00u | (mant ? (0x200u | (mant >> 13)) : 0u));
  }
  // Moves the exponent from bias 127 to bias 15: 1.0f has exp 127, so e = 15 and the result is
  // 0x3C00.
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to infinity
  if (e <= 0) {
    // Subnormal half (or zero): shift the mantissa with its implicit bit, round half to even.
    if (e < -10) return static_cast<uint16_t>(sign);
    // A subnormal half has no implicit bit, so the float's must become explicit before the shift.
    // For 2^-24, e = -9 and shift = 23, which leaves half = 1, the smallest subnormal. Below e =
    // -10 the value is under half of that and rounds to zero.
    mant |= 0x800000u;
    const int shift = 14 - e;  // 13 + (1 - e)
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rem = mant & 0x1FFFu;
  // 65520.0f lies midway between 65504 and 65536: half is 0x7BFF, which is odd, so it rounds up to
  // 0x7C00, infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<uint16_t>(sign | half);
}

// Going through float would round twice. 1 + 2^-11 + 2^-40 gives 0x3C01 here, but as a float it
// first loses the 2^-40, becomes a tie and ends as 0x3C00.
uint16_t double_to_half_bits(double d) {
  const uint64_t x = std::bit_cast<uint64_t>(d);
  const auto sign = static_cast<uint32_t>((x >> 48) & 0x8000u);
  const auto exp = static_cast<uint32_t>((x >> 52) & 0x7FFu);
  uint64_t mant = x & ((uint64_t{1} << 52) - 1);
  if (exp == 0x7FF) {
    return static_cast<uint16_t>(sign | 0x7C00u | (mant ? (0x200u | static_cast<uint32_t>(mant >> 42)) : 0u));
  }
  const int e = static_cast<int>(exp) - 1023 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00u);
  // Shifts right by at least one bit, rounding half to even. The result may be one bit wider than
  // the kept mantissa, so the normal case below adds it to the exponent instead of OR-ing.
  auto round_shift = [](uint64_t m, int shift) {
    uint64_t h = m >> shift;
    const uint64_t rem = m & ((uint64_t{1} << shift) - 1);
    const uint64_t mid = uint64_t{1} << (shift - 1);
    if (rem > mid || (rem == mid && (h & 1u))) ++h;
    return static_cast<uint32_t>(h);
  };
  if (e <= 0) {
    if (e < -10) return static_cast<uint16_t>(sign);
    // The shift is 42 plus the 1 - e places that a subnormal loses; with e >= -10 it is at most
    // 53.
    return static_cast<uint16_t>(sign | round_shift(mant | (uint64_t{1} << 52), 43 - e));
  }
  // The carry of the rounding may run into the exponent, up to infinity.
  return static_cast<uint16_t>(sign | ((static_cast<uint32_t>(e) << 10) + round_shift(mant, 42)));
}

float half_bits_to_float(uint16_t h) {
  const uint32_t sign = (static_cast<uint32_t>(h) & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t out;
  if (exp == 0x1F) {
    out = sign | 0x7F800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      out = sign;
    } else {  // normalise a subnormal
      // Shifts until the leading one reaches the implicit bit, counting the extra places in e. For
      // h = 1 that takes ten shifts, so e = 9 and the float exponent is 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      out = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else {
    out = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(out);
}

uint16_t float_to_bfloat16_bits(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  // NaN is handled before rounding: 0x7F800001 would otherwise lose its low bits and become
  // infinity.
  if ((x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu)) {
    return static_cast<uint16_t>((x >> 16) | 0x40u);  // quiet NaN, sign kept
  }
  // Adds just under half a unit, or exactly half when the kept part is odd, so ties go to even:
  // 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82. The largest finite floats carry into
  // infinity.
  const uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

float bfloat16_bits_to_float(uint16_t h) { return std::bit_cast<float>(static_cast<uint32_t>(h) << 16); }

bool is_array_dtype(DType d) {
  switch (d) {
    case DType::float32:
    case DType::float64:
    case DType::float16:
    case DType::bfloat16:
    case DType::int4:
    case DType::uint4:
    case DType::int8:
    case DType::int16:
    case DType::int32:
    case DType::int64:
    case DType::uint8:
    case DType::uint16:
    case DType::uint32:
    case DType::uint64:
    case DType::bool_: return true;
    default: return false;
  }
}

bool is_float_dtype(DType d) {
  return d == DType::float32 || d == DType::float64 || d == DType::float16 || d == DType::bfloat16;
}

bool is_integer_dtype(DType d) { return is_array_dtype(d) && !is_float_dtype(d) && d != DType::bool_; }

bool is_signed_dtype(DType d) {
  switch (d) {
    case DType::int4:
    case DType::int8:
    case DType::int16:
    case DType::int32:
    case DType::int64: return true;
    default: return is_float_dtype(d);
  }
}

size_t itemsize(DType d) {
  switch (d) {
    case DType::float64:
    case DType::int64:
    case DType::uint64: return 8;
    case DType::float32:
    case DType::int32:
    case DType::uint32: return 4;
    case DType::float16:
    case DType::bfloat16:
    case DType::int16:
    case DType::uint16: return 2;
    // The 4-bit types take a whole byte each in memory, so sizes computed from this don't fit
    // packed data.
    case DType::int4:
    case DType::uint4:
    case DType::int8:
    case DType::uint8:
    case DType::bool_: return 1;
    default: throw_unsupported_dtype(d, "array");
  }
}

namespace {
struct NameEntry {
  DType d;
  std::string_view name;
};
// Also lists types that arrays can't hold, so that error messages can name them.
constexpr NameEntry kNames[] = {
    {DType::float32, "float32"},     {DType::float64, "float64"},     {DType::float16, "float16"},
    {DType::bfloat16, "bfloat16"},   {DType::int4, "int4"},           {DType::uint4, "uint4"},
    {DType::int8, "int8"},           {DType::int16, "int16"},         {DType::int32, "int32"},
    {DType::int64, "int64"},         {DType::uint8, "uint8"},         {DType::uint16, "uint16"},
    {DType::uint32, "uint32"},       {DType::uint64, "uint64"},       {DType::bool_, "bool"},
    {DType::string, "string"},       {DType::complex64, "complex64"}, {DType::complex128, "complex128"},
    {DType::undefined, "undefined"},
};
}  // namespace

std::string_view dtype_name(DType d) {
  for (const auto& e : kNames)
    if (e.d == d) return e.name;
  return "unknown";
}

DType dtype_from_name(std::string_view name) {
  // "string", "complex64", "complex128" and "undefined" are in the table but fail here, because
  // the result must be storable in an array.
  for (const auto& e : kNames)
    if (e.name == name && is_array_dtype(e.d)) return e.d;
  fail("unknown element type name '{}'", name);
}

DType dtype_from_onnx(int32_t code) {
  // The enumerators equal the ONNX codes, so a listed code is simply cast. Undefined, string and
  // complex codes pass too; a caller that needs array storage must still test is_array_dtype.
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 21:
    case 22: return static_cast<DType>(code);
    default: fail("unknown ONNX element type {}", code);
  }
}

void throw_unsupported_dtype(DType d, std::string_view what) {
  if (what.empty()) fail("element type {} is not supported", dtype_name(d));
  fail("{}: element type {} ({}) is not supported", what, dtype_name(d), static_cast<int>(d));
}

}  // namespace vexa
