/*
 * Turns ONNX tensor messages into arrays and back, and answers questions about the data a message
 * carries. Decoding runs from checks to allocation to filling: to_array settles the element type,
 * the element count and the exact data length before it makes an array, so the readers below it
 * index without bounds checks of their own. Encoding mirrors this through either the raw bytes or
 * the typed fields. Both directions share the two nibble helpers, and the tables in typed_field,
 * read_typed and write_typed must agree on which field carries which type. No state is kept
 * between calls.
 */
#include "support/tensor_proto.h"

#include <bit>
#include <cstring>
#include <limits>

#include "support/value.h"

namespace vexa {

static_assert(std::endian::native == std::endian::little, "tensor data is copied as little-endian bytes");

namespace {

// Puts the tensor's name before every message. Being noreturn, it lets callers go on without a
// return or an assignment on the failing path, as tensor_dtype does with d.
template <class... A>
[[noreturn]] void tensor_fail(const onnx::TensorProto& t, fmt::format_string<A...> f, A&&... a) {
  fail("tensor {}: {}", text_repr(t.name()), fmt::format(f, std::forward<A>(a)...));
}

bool is_4bit(DType d) { return d == DType::int4 || d == DType::uint4; }

DType tensor_dtype(const onnx::TensorProto& t) {
  DType d;
  try {
    d = dtype_from_onnx(t.data_type());
  } catch (const ValueError&) {
    tensor_fail(t, "unknown element type {}", t.data_type());
  }
  // Tested before the general check so that strings get a message of their own.
  if (d == DType::string) tensor_fail(t, "string tensors are not supported");
  if (!is_array_dtype(d)) tensor_fail(t, "element type {} ({}) is not supported", dtype_name(d), t.data_type());
  return d;
}

// Element i of a 4-bit array's storage as its nibble.
template <class T>
uint8_t nibble(const T* p, int64_t i) {
  // The mask drops the sign bits of a negative int4: -3 becomes 0xD.
  return static_cast<uint8_t>(p[i].v & 0xF);
}

// Packs 4-bit elements two per byte, low nibble first; an odd count leaves the last high
// nibble zero.
template <class Out>
void pack_nibbles(const Array& a, Out&& put) {
  // Types other than the two 4-bit ones compile to an empty body, so a call with one of them emits
  // nothing; callers test the type first.
  visit_dtype(a.dtype(), [&]<class T>() {
    if constexpr (std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>) {
      const T* p = a.data<T>();
      for (int64_t i = 0; i < a.size(); i += 2) {
        const uint8_t lo = nibble(p, i);
        const uint8_t hi = i + 1 < a.size() ? nibble(p, i + 1) : 0;
        // Elements 1, 2, 3 give the bytes 0x21 and 0x03.
        put(static_cast<uint8_t>(lo | (hi << 4)));
      }
    }
  });
}

// The inverse: byte(k) gives packed byte k.
template <class ByteAt>
void unpack_nibbles(Array& a, ByteAt&& byte) {
  visit_dtype(a.dtype(), [&]<class T>() {
    if constexpr (std::is_same_v<T, int4_t> || std::is_same_v<T, uint4_t>) {
      T* p = a.mutable_data<T>();
      for (int64_t i = 0; i < a.size(); ++i) {
        // Asked for twice per full byte, once for each nibble, so byte(k) must give the same
        // answer each time. Elements 4 and 5 both read byte 2.
        const uint8_t b = byte(i / 2);
        p[i] = T((i % 2 == 0) ? (b & 0xF) : (b >> 4));
      }
    }
  });
}

// Copies a typed field into the array, converting each stored value with `conv`.
template <class T, class Field, class Conv>
void fill_from(Array& a, const Field& field, Conv conv) {
  // The field must hold at least a.size() values, which to_array has checked by then.
  T* p = a.mutable_data<T>();
  for (int64_t i = 0; i < a.size(); ++i) p[i] = conv(field.Get(static_cast<int>(i)));
}

template <class T>
T from_bits16(int32_t v) {
  // The cast keeps the low 16 bits, so a pattern stored sign-extended reads the same as one stored
  // zero-extended: -1 and 65535 both give 0xFFFF.
  return T::from_bits(static_cast<uint16_t>(v));
}

// The typed field that holds `d` and the number of values it must hold for n elements.
struct TypedField {
  const char* name;
  // How many values the message has in that field; to_array compares it with the number the dims
  // call for.
  int count;
};

// Types without a case of their own share int32_data: the small integers, bool, the 16-bit floats
// and the packed 4-bit types.
TypedField typed_field(const onnx::TensorProto& t, DType d) {
  switch (d) {
    case DType::float32: return {"float_data", t.float_data_size()};
    case DType::float64: return {"double_data", t.double_data_size()};
    case DType::int64: return {"int64_data", t.int64_data_size()};
    case DType::uint32:
    case DType::uint64: return {"uint64_data", t.uint64_data_size()};
    default: return {"int32_data", t.int32_data_size()};
  }
}

// Needs the count check in to_array to have passed, since the copies take their length from the
// array and not from the field. Types as wide as their field's values are copied whole or one to
// one; the others are converted value by value.
void read_typed(const onnx::TensorProto& t, Array& a) {
  const auto& i32 = t.int32_data();
  switch (a.dtype()) {
    case DType::float32:
      // An empty field may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (a.size()) std::memcpy(a.mutable_raw(), t.float_data().data(), a.nbytes());
      break;
    case DType::float64:
      if (a.size()) std::memcpy(a.mutable_raw(), t.double_data().data(), a.nbytes());
      break;
    case DType::int64:
      if (a.size()) std::memcpy(a.mutable_raw(), t.int64_data().data(), a.nbytes());
      break;
    case DType::uint64:
      if (a.size()) std::memcpy(a.mutable_raw(), t.uint64_data().data(), a.nbytes());
      break;
    case DType::uint32:
      fill_from<uint32_t>(a, t.uint64_data(), [](uint64_t v) { return static_cast<uint32_t>(v); });
      break;
    case DType::int32: fill_from<int32_t>(a, i32, [](int32_t v) { return v; }); break;
    case DType::int16: fill_from<int16_t>(a, i32, [](int32_t v) { return static_cast<int16_t>(v); }); break;
    case DType::int8: fill_from<int8_t>(a, i32, [](int32_t v) { return static_cast<int8_t>(v); }); break;
    case DType::uint16: fill_from<uint16_t>(a, i32, [](int32_t v) { return static_cast<uint16_t>(v); }); break;
    case DType::uint8: fill_from<uint8_t>(a, i32, [](int32_t v) { return static_cast<uint8_t>(v); }); break;
    case DType::bool_: fill_from<bool>(a, i32, [](int32_t v) { return v != 0; }); break;
    case DType::float16: fill_from<float16_t>(a, i32, from_bits16<float16_t>); break;
    case DType::bfloat16: fill_from<bfloat16_t>(a, i32, from_bits16<bfloat16_t>); break;
    case DType::int4:
    case DType::uint4:
      // Each int32 value carries one packed byte, hence two elements, not one.
      unpack_nibbles(a, [&](int64_t k) { return static_cast<uint8_t>(i32.Get(static_cast<int>(k))); });
      break;
    default: throw_unsupported_dtype(a.dtype(), "tensor");
  }
}

template <class T, class Add>
void add_all(const Array& a, Add add) {
  for (T v : a.values<T>()) add(v);
}

// Appends to the fields, so the message must start with them empty. A type moved to another field
// here has to move in typed_field and read_typed too.
void write_typed(const Array& a, onnx::TensorProto& t) {
  auto add_i32 = [&](int32_t v) { t.add_int32_data(v); };
  switch (a.dtype()) {
    case DType::float32: t.mutable_float_data()->Add(a.data<float>(), a.data<float>() + a.size()); break;
    case DType::float64: t.mutable_double_data()->Add(a.data<double>(), a.data<double>() + a.size()); break;
    case DType::int64: t.mutable_int64_data()->Add(a.data<int64_t>(), a.data<int64_t>() + a.size()); break;
    case DType::uint64: t.mutable_uint64_data()->Add(a.data<uint64_t>(), a.data<uint64_t>() + a.size()); break;
    case DType::uint32: add_all<uint32_t>(a, [&](uint32_t v) { t.add_uint64_data(v); }); break;
    case DType::int32: add_all<int32_t>(a, add_i32); break;
    case DType::int16: add_all<int16_t>(a, add_i32); break;
    case DType::int8: add_all<int8_t>(a, add_i32); break;
    case DType::uint16: add_all<uint16_t>(a, add_i32); break;
    case DType::uint8: add_all<uint8_t>(a, add_i32); break;
    case DType::bool_: add_all<bool>(a, [&](bool v) { t.add_int32_data(v ? 1 : 0); }); break;
    // Stores the bit pattern as an integer, not the number it represents; from_bits16 reverses it.
    case DType::float16: add_all<float16_t>(a, [&](float16_t v) { t.add_int32_data(v.bits); }); break;
    case DType::bfloat16: add_all<bfloat16_t>(a, [&](bfloat16_t v) { t.add_int32_data(v.bits); }); break;
    case DType::int4:
    case DType::uint4: pack_nibbles(a, add_i32); break;
    default: throw_unsupported_dtype(a.dtype(), "tensor");
  }
}

}  // namespace

bool holds_data(const onnx::TensorProto& t) {
  // The location decides first: a tensor marked external counts as not holding its data even if a
  // field is filled.
  if (t.data_location() == onnx::TensorProto::EXTERNAL) return false;
  if (!t.raw_data().empty() || t.float_data_size() || t.int32_data_size() || t.int64_data_size() ||
      t.double_data_size() || t.uint64_data_size() || t.string_data_size())
    return true;
  // Dims (0, 3) describe no elements, so empty fields are complete. A scalar has no dims but one
  // element, so without data it falls through to false.
  for (int64_t d : t.dims())
    if (d == 0) return true;
  return false;
}

void drop_data(onnx::TensorProto& t) {
  // The temporary takes over the old buffer and frees it at the end of the statement.
  std::string().swap(*t.mutable_raw_data());
  google::protobuf::RepeatedField<float>().Swap(t.mutable_float_data());
  google::protobuf::RepeatedField<int32_t>().Swap(t.mutable_int32_data());
  google::protobuf::RepeatedField<int64_t>().Swap(t.mutable_int64_data());
  google::protobuf::RepeatedField<double>().Swap(t.mutable_double_data());
  google::protobuf::RepeatedField<uint64_t>().Swap(t.mutable_uint64_data());
}

size_t raw_data_size(DType dtype, int64_t count) {
  // Rounds up without forming count + 1, which could overflow: 5 elements take 3 bytes.
  if (is_4bit(dtype)) return static_cast<size_t>(count / 2 + count % 2);
  return static_cast<size_t>(count) * itemsize(dtype);
}

Array to_array(const onnx::TensorProto& t) {
  if (t.data_location() == onnx::TensorProto_DataLocation_EXTERNAL)
    tensor_fail(t, "data is held in an external file and must be loaded first");
  if (t.has_segment()) tensor_fail(t, "segmented tensor data is not supported");
  const DType d = tensor_dtype(t);

  Shape shape(t.dims().begin(), t.dims().end());
  int64_t n;
  try {
    n = shape_size(shape);
  } catch (const ValueError& e) {
    // Rethrown so that the message names the tensor.
    tensor_fail(t, "{}", e.what());
  }
  // Keeps the byte count within int64_t for elements of up to 8 bytes, so the size computations
  // below cannot wrap.
  if (n > std::numeric_limits<int64_t>::max() / 8) tensor_fail(t, "shape {} is too large", shape_str(shape));

  // Presence decides, not length: a raw field that is set but empty is still the one read, and
  // then fails the length check unless the shape has no elements.
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    const size_t want = raw_data_size(d, n);
    if (raw.size() != want)
      tensor_fail(t, "{} bytes of raw data for shape {} of {} (expected {})", raw.size(), shape_str(shape),
                  dtype_name(d), want);
    // Raw bytes of a whole-byte type fill the array: no zeros written first.
    const bool copied = !is_4bit(d) && d != DType::bool_ && n;
    // The shape is moved away here, so messages that print it must come earlier; the code below
    // uses n.
    Array a = copied ? Array::uninitialized(d, std::move(shape)) : Array(d, std::move(shape));
    if (is_4bit(d)) {
      unpack_nibbles(a, [&](int64_t k) { return static_cast<uint8_t>(raw[static_cast<size_t>(k)]); });
    } else if (d == DType::bool_) {
      bool* p = a.mutable_data<bool>();
      // Compared rather than copied, because a bool object holding a byte other than 0 or 1 is
      // undefined behaviour.
      for (int64_t i = 0; i < n; ++i) p[i] = raw[static_cast<size_t>(i)] != 0;
    } else if (n) {
      std::memcpy(a.mutable_raw(), raw.data(), raw.size());
    }
    return a;
  }

  const TypedField field = typed_field(t, d);
  // Counts stored values, not elements: 5 int4 elements need 3 values in int32_data.
  const int64_t want = is_4bit(d) ? n / 2 + n % 2 : n;
  if (field.count != want)
    tensor_fail(t, "{} values in {} for shape {} of {} (expected {})", field.count, field.name, shape_str(shape),
                dtype_name(d), want);
  Array a(d, std::move(shape));
  read_typed(t, a);
  return a;
}

onnx::TensorProto to_tensor_proto(const Array& a, const std::string& name, TensorStorage storage) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(to_onnx(a.dtype()));
  for (int64_t d : a.shape()) t.add_dims(d);
  if (storage == TensorStorage::typed) {
    write_typed(a, t);
    return t;
  }
  // Marks the raw field as present even when the array is empty, so to_array reads the result back
  // through its raw branch.
  std::string* raw = t.mutable_raw_data();
  if (is_4bit(a.dtype())) {
    raw->reserve(raw_data_size(a.dtype(), a.size()));
    pack_nibbles(a, [&](uint8_t b) { raw->push_back(static_cast<char>(b)); });
  } else {
    raw->assign(static_cast<const char*>(a.raw()), a.nbytes());
  }
  return t;
}

}  // namespace vexa
