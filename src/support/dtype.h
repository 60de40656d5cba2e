// Element types of tensors: the ONNX element-type codes and their C++ storage types.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

// Codes are those of onnx::TensorProto::DataType.
enum class DType : int32_t {
  undefined = 0,
  float32 = 1,
  uint8 = 2,
  int8 = 3,
  uint16 = 4,
  int16 = 5,
  int32 = 6,
  int64 = 7,
  string = 8,  // known as a code only: arrays never hold text
  bool_ = 9,
  float16 = 10,
  float64 = 11,
  uint32 = 12,
  uint64 = 13,
  complex64 = 14,   // known as a code only
  complex128 = 15,  // known as a code only
  bfloat16 = 16,
  uint4 = 21,
  int4 = 22,
};

// IEEE half precision, stored as its bits.
struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  explicit float16_t(float f);
  explicit operator float() const;
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
  friend bool operator==(float16_t a, float16_t b) { return a.bits == b.bits; }
};

// bfloat16: the upper half of a float32, stored as its bits.
struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  explicit bfloat16_t(float f);
  explicit operator float() const;
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
  friend bool operator==(bfloat16_t a, bfloat16_t b) { return a.bits == b.bits; }
};

// 4-bit integers: one element per byte in memory (packed two per byte only in TensorProto).
struct int4_t {
  int8_t v = 0;  // -8..7
  int4_t() = default;
  explicit int4_t(int x) : v(static_cast<int8_t>(((x & 0xF) ^ 0x8) - 0x8)) {}
  explicit operator int() const { return v; }
  friend bool operator==(int4_t a, int4_t b) { return a.v == b.v; }
};
struct uint4_t {
  uint8_t v = 0;  // 0..15
  uint4_t() = default;
  explicit uint4_t(int x) : v(static_cast<uint8_t>(x & 0xF)) {}
  explicit operator int() const { return v; }
  friend bool operator==(uint4_t a, uint4_t b) { return a.v == b.v; }
};

// Round-to-nearest-even conversions; NaN and infinity are kept.
uint16_t float_to_half_bits(float f);
uint16_t double_to_half_bits(double d);  // rounds once, as numpy's float64 -> float16
float half_bits_to_float(uint16_t h);
uint16_t float_to_bfloat16_bits(float f);
float bfloat16_bits_to_float(uint16_t h);

inline float16_t::float16_t(float f) : bits(float_to_half_bits(f)) {}
inline float16_t::operator float() const { return half_bits_to_float(bits); }
inline bfloat16_t::bfloat16_t(float f) : bits(float_to_bfloat16_bits(f)) {}
inline bfloat16_t::operator float() const { return bfloat16_bits_to_float(bits); }

template <class T>
struct dtype_of;
#define VEXA_DTYPE_OF(T, D)                  \
  template <>                                \
  struct dtype_of<T> {                       \
    static constexpr DType value = DType::D; \
  };
VEXA_DTYPE_OF(float, float32)
VEXA_DTYPE_OF(double, float64)
VEXA_DTYPE_OF(float16_t, float16)
VEXA_DTYPE_OF(bfloat16_t, bfloat16)
VEXA_DTYPE_OF(int4_t, int4)
VEXA_DTYPE_OF(uint4_t, uint4)
VEXA_DTYPE_OF(int8_t, int8)
VEXA_DTYPE_OF(int16_t, int16)
VEXA_DTYPE_OF(int32_t, int32)
VEXA_DTYPE_OF(int64_t, int64)
VEXA_DTYPE_OF(uint8_t, uint8)
VEXA_DTYPE_OF(uint16_t, uint16)
VEXA_DTYPE_OF(uint32_t, uint32)
VEXA_DTYPE_OF(uint64_t, uint64)
VEXA_DTYPE_OF(bool, bool_)
#undef VEXA_DTYPE_OF
template <class T>
inline constexpr DType dtype_v = dtype_of<T>::value;

// True for the element types an Array can hold.
bool is_array_dtype(DType d);
bool is_float_dtype(DType d);    // float16, bfloat16, float32, float64
bool is_integer_dtype(DType d);  // signed and unsigned integers, int4/uint4 included (not bool)
bool is_signed_dtype(DType d);   // floats and signed integers
size_t itemsize(DType d);        // bytes per element in memory (int4/uint4: 1)
// numpy's names: "float32", "float16", "bfloat16", "int4", "uint8", "bool", ...
std::string_view dtype_name(DType d);
// Inverse of dtype_name; throws vexa::ValueError on an unknown name.
DType dtype_from_name(std::string_view name);
// Validates an ONNX element-type code; throws vexa::ValueError naming the code.
DType dtype_from_onnx(int32_t code);
inline int32_t to_onnx(DType d) { return static_cast<int32_t>(d); }

// ---- element-type masks and the one dispatcher ---------------------------------------

// A set of element types (bit 1 << code per type) and the kHalfAsFloat flag.
using TypeMask = uint32_t;
constexpr TypeMask type_bit(DType d) { return TypeMask{1} << static_cast<int32_t>(d); }
inline constexpr TypeMask kFloatTypes =
    type_bit(DType::float32) | type_bit(DType::float64) | type_bit(DType::float16) | type_bit(DType::bfloat16);
inline constexpr TypeMask kSignedTypes =
    type_bit(DType::int8) | type_bit(DType::int16) | type_bit(DType::int32) | type_bit(DType::int64);
inline constexpr TypeMask kUnsignedTypes =
    type_bit(DType::uint8) | type_bit(DType::uint16) | type_bit(DType::uint32) | type_bit(DType::uint64);
inline constexpr TypeMask kInt4Types = type_bit(DType::int4) | type_bit(DType::uint4);
inline constexpr TypeMask kBoolType = type_bit(DType::bool_);
inline constexpr TypeMask kIndexTypes = type_bit(DType::int32) | type_bit(DType::int64);
inline constexpr TypeMask kIntTypes = kSignedTypes | kUnsignedTypes;
inline constexpr TypeMask kNumericTypes = kFloatTypes | kIntTypes;
// Every type an Array holds.
inline constexpr TypeMask kAllTypes = kNumericTypes | kBoolType | kInt4Types;
// Flag: float16 and bfloat16 dispatch as float, the type their arithmetic runs in; the
// caller converts the data (see compute_dtype).
inline constexpr TypeMask kHalfAsFloat = TypeMask{1} << 31;
// The floats, dispatched in their compute type.
inline constexpr TypeMask kFloatCompute = kFloatTypes | kHalfAsFloat;

constexpr bool in_mask(TypeMask mask, DType d) {
  const auto code = static_cast<int32_t>(d);
  return code >= 0 && code < 31 && (mask & (TypeMask{1} << code)) != 0;
}
// The type arithmetic on d runs in: float32 for float16 and bfloat16, else d.
constexpr DType compute_dtype(DType d) { return d == DType::float16 || d == DType::bfloat16 ? DType::float32 : d; }

// Fails naming the type: "element type int32 is not supported", or with `what`
// "<what>: element type int32 (6) is not supported".
[[noreturn]] void throw_unsupported_dtype(DType d, std::string_view what = {});

// Calls f.template operator()<T>() with the storage type of d (with kHalfAsFloat: float
// for float16 and bfloat16). Only the types of Mask are instantiated; any other type fails
// through throw_unsupported_dtype.
template <TypeMask Mask = kAllTypes, class F>
decltype(auto) visit_dtype(DType d, F&& f, std::string_view what = {}) {
  constexpr bool half_as_float = (Mask & kHalfAsFloat) != 0;
#define VEXA_VISIT_CASE(D, T)                                                 \
  case DType::D:                                                              \
    if constexpr (in_mask(Mask, DType::D)) return f.template operator()<T>(); \
    break;
  switch (d) {
    VEXA_VISIT_CASE(float32, float)
    VEXA_VISIT_CASE(float64, double)
    VEXA_VISIT_CASE(int8, int8_t)
    VEXA_VISIT_CASE(int16, int16_t)
    VEXA_VISIT_CASE(int32, int32_t)
    VEXA_VISIT_CASE(int64, int64_t)
    VEXA_VISIT_CASE(uint8, uint8_t)
    VEXA_VISIT_CASE(uint16, uint16_t)
    VEXA_VISIT_CASE(uint32, uint32_t)
    VEXA_VISIT_CASE(uint64, uint64_t)
    VEXA_VISIT_CASE(bool_, bool)
    VEXA_VISIT_CASE(int4, int4_t)
    VEXA_VISIT_CASE(uint4, uint4_t)
    case DType::float16:
      if constexpr (in_mask(Mask, DType::float16)) {
        if constexpr (half_as_float)
          return f.template operator()<float>();
        else
          return f.template operator()<float16_t>();
      }
      break;
    case DType::bfloat16:
      if constexpr (in_mask(Mask, DType::bfloat16)) {
        if constexpr (half_as_float)
          return f.template operator()<float>();
        else
          return f.template operator()<bfloat16_t>();
      }
      break;
    default: break;
  }
#undef VEXA_VISIT_CASE
  throw_unsupported_dtype(d, what);
}

// Calls f.template operator()<U>() with the unsigned integer type of `itemsize` bytes (1,
// 2, 4 or 8), for code that only moves elements.
template <class F>
decltype(auto) visit_itemsize(size_t itemsize, F&& f) {
  switch (itemsize) {
    case 1: return f.template operator()<uint8_t>();
    case 2: return f.template operator()<uint16_t>();
    case 4: return f.template operator()<uint32_t>();
    default: return f.template operator()<uint64_t>();
  }
}

// Value conversions between storage types (as numpy's astype with unsafe casting, but
// float-to-integer conversions of NaN or out-of-range values saturate instead of being UB).
template <class To, class From>
To cast_value(From x);

}  // namespace vexa

#include "support/dtype_inl.h"
