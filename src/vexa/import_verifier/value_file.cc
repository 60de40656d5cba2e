/*
 * Turns a Value into a flat byte string and back. Writing recurses through put, which emits a tag
 * byte and then the payload, and save_value_file hands the finished string to an atomic write.
 * Reading goes through a Reader, a cursor over the whole file in memory: the magic first, then one
 * value, then a test that nothing is left over. All reads past the magic pass through one
 * bounds-checked method, so a short file ends in an error naming the path. The writer and the
 * reader must agree tag by tag.
 */
#include "vexa/import_verifier/value_file.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "support/error.h"
#include "support/files.h"

namespace vexa {

namespace {

constexpr std::string_view kMagic{"VEXAVAL\x01", 8};
// Bounds the recursion of Reader::value, and with it the stack a file can use. The outermost value
// has depth 0, so a value at depth 64 is read and one at depth 65 is refused.
constexpr int kMaxDepth = 64;

// The enumerators' numbers are the bytes in the file, from t_none as 0 to t_array as 9. Reordering
// them or inserting one in the middle would make existing files read as other types.
enum Tag : uint8_t { t_none, t_bool, t_int, t_float, t_text, t_bytes, t_list, t_tuple, t_map, t_array };

// Shifts fix the byte order whatever the host's: 258 is written as 02 01 and six zero bytes.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

void put(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: out.push_back(t_none); break;
    case Value::Kind::bool_:
      out.push_back(t_bool);
      out.push_back(v.as_bool() ? 1 : 0);
      break;
    case Value::Kind::int_:
      out.push_back(t_int);
      put_u64(out, static_cast<uint64_t>(v.as_int()));
      break;
    case Value::Kind::float_:
      out.push_back(t_float);
      // The bit pattern is stored instead of decimal text, so negative zero, infinities and NaN
      // payloads survive.
      put_u64(out, std::bit_cast<uint64_t>(v.as_float()));
      break;
    case Value::Kind::text:
      out.push_back(t_text);
      put_text(out, v.as_text());
      break;
    case Value::Kind::bytes:
      out.push_back(t_bytes);
      put_text(out, v.as_bytes().data);
      break;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      const auto& items = v.is_list() ? v.as_list() : v.as_tuple();
      out.push_back(v.is_list() ? t_list : t_tuple);
      put_u64(out, items.size());
      for (const Value& x : items) put(out, x);
      break;
    }
    case Value::Kind::map:
      out.push_back(t_map);
      put_u64(out, v.as_map().size());
      for (const auto& [k, x] : v.as_map()) {
        put_text(out, k);
        put(out, x);
      }
      break;
    case Value::Kind::array: {
      const Array& a = v.as_array();
      out.push_back(t_array);
      // The element type is stored by name, which keeps the file independent of the numbering of
      // DType.
      put_text(out, dtype_name(a.dtype()));
      put_u64(out, a.shape().size());
      for (int64_t d : a.shape()) put_u64(out, static_cast<uint64_t>(d));
      out.append(static_cast<const char*>(a.raw()), a.nbytes());
      break;
    }
  }
}

class Reader {
 public:
  Reader(std::string_view data, const std::string& path) : data_(data), path_(path) {}

  Value value(int depth) {
    if (depth > kMaxDepth) bad("nested too deeply");
    switch (u8()) {
      case t_none: return Value();
      case t_bool: return Value(u8() != 0);
      case t_int: return Value(static_cast<int64_t>(u64()));
      case t_float: return Value(std::bit_cast<double>(u64()));
      case t_text: return Value(std::string(bytes(u64())));
      case t_bytes: return Value(Bytes(std::string(bytes(u64()))));
      case t_list:
      case t_tuple: {
        // u8() has already moved past the tag, so the tag is the byte just before pos_.
        const bool is_list = data_[pos_ - 1] == t_list;
        const uint64_t n = count();
        std::vector<Value> items;
        items.reserve(n);
        for (uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
        return is_list ? Value(std::move(items)) : Value(Tuple(std::move(items)));
      }
      case t_map: {
        const uint64_t n = count();
        Map m;
        for (uint64_t i = 0; i < n; ++i) {
          std::string key(bytes(u64()));
          // A key that occurs twice keeps its last value.
          m.insert_or_assign(std::move(key), value(depth + 1));
        }
        return m;
      }
      case t_array: {
        const DType dt = dtype_from_name(bytes(u64()));
        if (!is_array_dtype(dt)) bad("holds an array of an unsupported element type");
        const uint64_t rank = count();
        Shape shape;
        for (uint64_t i = 0; i < rank; ++i) {
          const int64_t d = static_cast<int64_t>(u64());
          if (d < 0) bad("holds a negative dimension");
          shape.push_back(d);
        }
        const int64_t n = shape_size(shape);
        const uint64_t nbytes = static_cast<uint64_t>(n) * itemsize(dt);
        // Dividing back exposes a product that wrapped: with 8-byte elements and n = 2^61, nbytes
        // becomes 0, and 0 / 8 differs from n. The first test avoids a division by zero.
        if (itemsize(dt) && nbytes / itemsize(dt) != static_cast<uint64_t>(n)) bad("holds an oversized array");
        const std::string_view raw = bytes(nbytes);
        return Array::from_bytes(dt, std::move(shape), raw.data(), raw.size());
      }
      default: bad("holds an unknown tag");
    }
  }

  void magic() {
    // substr shortens its result at the end of the data, so a file of under eight bytes simply
    // fails the comparison.
    if (data_.substr(0, kMagic.size()) != kMagic) bad("is not a vexa data file");
    pos_ = kMagic.size();
  }
  void end() const {
    if (pos_ != data_.size()) bad("has trailing bytes");
  }

 private:
  [[noreturn]] void bad(std::string_view what) const { fail("The data file '{}' {}!", path_, what); }
  uint8_t u8() { return static_cast<uint8_t>(bytes(1)[0]); }
  uint64_t u64() {
    const std::string_view b = bytes(8);
    uint64_t v = 0;
    // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise extend
    // its sign into the higher bytes of v.
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
  // An item count: every item takes at least one byte.
  uint64_t count() {
    const uint64_t n = u64();
    // Refusing here, before the caller reserves or loops, ties the number of items to the bytes
    // left in the file.
    if (n > data_.size() - pos_) bad("is truncated");
    return n;
  }
  std::string_view bytes(uint64_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n; pos_ never exceeds the
    // size, so the subtraction cannot. The returned view points into data_.
    if (n > data_.size() - pos_) bad("is truncated");
    const std::string_view b = data_.substr(pos_, n);
    pos_ += n;
    return b;
  }

  // The reader owns neither the data nor the path; both must outlive it, as they do in
  // load_value_file.
  std::string_view data_;
  const std::string& path_;
  size_t pos_ = 0;
};

}  // namespace

void save_value_file(const std::string& path, const Value& value) {
  std::string out(kMagic);
  put(out, value);
  write_file_atomic(path, out);
}

Value load_value_file(const std::string& path) {
  const std::string data = read_file(path);
  Reader r(data, path);
  r.magic();
  Value v = r.value(0);
  r.end();
  return v;
}

}  // namespace vexa
