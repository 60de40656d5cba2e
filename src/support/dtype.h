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

// Calls f.template operator()<T>() with the storage type of d. An element type that an
// Array cannot hold throws vexa::ValueError naming `what` and the type.
template <class F>
decltype(auto) visit_dtype(DType d, F&& f, std::string_view what = "array");

[[noreturn]] void throw_unsupported_dtype(DType d, std::string_view what);

template <class F>
decltype(auto) visit_dtype(DType d, F&& f, std::string_view what) {
  switch (d) {
    case DType::float32: return f.template operator()<float>();
    case DType::float64: return f.template operator()<double>();
    case DType::float16: return f.template operator()<float16_t>();
    case DType::bfloat16: return f.template operator()<bfloat16_t>();
    case DType::int4: return f.template operator()<int4_t>();
    case DType::uint4: return f.template operator()<uint4_t>();
    case DType::int8: return f.template operator()<int8_t>();
    case DType::int16: return f.template operator()<int16_t>();
    case DType::int32: return f.template operator()<int32_t>();
    case DType::int64: return f.template operator()<int64_t>();
    case DType::uint8: return f.template operator()<uint8_t>();
    case DType::uint16: return f.template operator()<uint16_t>();
    case DType::uint32: return f.template operator()<uint32_t>();
    case DType::uint64: return f.template operator()<uint64_t>();
    case DType::bool_: return f.template operator()<bool>();
    default: throw_unsupported_dtype(d, what);
  }
}

// Value conversions between storage types (as numpy's astype with unsafe casting, but
// float-to-integer conversions of NaN or out-of-range values saturate instead of being UB).
template <class To, class From>
To cast_value(From x);

}  // namespace vexa

#include "support/dtype_inl.h"
