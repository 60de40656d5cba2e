// Loosely typed value: the records, attribute values and literals whose fields are not
// fixed. Kinds follow Python's: None, bool, int, float, str, bytes, list, tuple, dict and
// ndarray; repr() prints them as Python does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"

namespace vexa {

class Value;

// Byte string (Python bytes), distinct from text.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using List = std::vector<Value>;
using Map = OrderedMap<std::string, Value>;

// Fixed sequence (Python tuple), distinct from a list.
struct Tuple {
  std::vector<Value> items;
  Tuple() = default;
  explicit Tuple(std::vector<Value> v);
  Tuple(std::initializer_list<Value> v);
  friend bool operator==(const Tuple& a, const Tuple& b);
};

namespace detail {
// A value of its own on the heap, copied deeply: a Value holds its texts, lists, maps and
// arrays through one of these, so that it takes two words whatever its kind (the numbers of
// a per-channel record's lists are Values). A moved-from box reads as an empty T.
template <class T>
class Boxed {
 public:
  explicit Boxed(T v) : p_(new T(std::move(v))) {}
  Boxed(const Boxed& o) : p_(new T(o.get())) {}
  Boxed(Boxed&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) {
      T* p = new T(o.get());
      delete p_;
      p_ = p;
    }
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Boxed() { delete p_; }

  const T& get() const {
    static const T empty{};
    return p_ ? *p_ : empty;
  }
  T& get() {
    if (!p_) p_ = new T();
    return *p_;
  }

 private:
  T* p_;
};
}  // namespace detail

class Value {
 public:
  enum class Kind { none, bool_, int_, float_, text, bytes, list, tuple, map, array };

  Value() = default;  // None
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  Value(I i) : v_(checked_int(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(Boxed<std::string>(std::string(s))) {}
  Value(std::string s) : v_(Boxed<std::string>(std::move(s))) {}
  Value(std::string_view s) : v_(Boxed<std::string>(std::string(s))) {}
  Value(Bytes b) : v_(Boxed<Bytes>(std::move(b))) {}
  Value(List l) : v_(Boxed<List>(std::move(l))) {}
  Value(Tuple t) : v_(Boxed<Tuple>(std::move(t))) {}
  Value(Map m) : v_(Boxed<Map>(std::move(m))) {}
  Value(Array a) : v_(Boxed<Array>(std::move(a))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Python's type name of the held kind: "NoneType", "int", "str", "dict", "ndarray", ...
  std::string_view kind_name() const;

  bool is_none() const { return kind() == Kind::none; }
  bool is_bool() const { return kind() == Kind::bool_; }
  bool is_int() const { return kind() == Kind::int_; }
  bool is_float() const { return kind() == Kind::float_; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_bytes() const { return kind() == Kind::bytes; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_tuple() const { return kind() == Kind::tuple; }
  bool is_map() const { return kind() == Kind::map; }
  bool is_array() const { return kind() == Kind::array; }
  // bool, int or float (Python's numbers).
  bool is_number() const { return is_bool() || is_int() || is_float(); }

  // Exact kind only; another kind throws ValueError naming both.
  bool as_bool() const { return get<bool>("bool"); }
  int64_t as_int() const { return get<int64_t>("int"); }
  double as_float() const { return get<double>("float"); }
  const std::string& as_text() const { return get<std::string>("str"); }
  std::string& as_text() { return get<std::string>("str"); }
  const Bytes& as_bytes() const { return get<Bytes>("bytes"); }
  Bytes& as_bytes() { return get<Bytes>("bytes"); }
  const List& as_list() const { return get<List>("list"); }
  List& as_list() { return get<List>("list"); }
  const std::vector<Value>& as_tuple() const { return get<Tuple>("tuple").items; }
  std::vector<Value>& as_tuple() { return get<Tuple>("tuple").items; }
  const Map& as_map() const { return get<Map>("dict"); }
  Map& as_map() { return get<Map>("dict"); }
  const Array& as_array() const { return get<Array>("ndarray"); }
  Array& as_array() { return get<Array>("ndarray"); }
  // A bool, int or float as double (Python's float(x) of a number).
  double as_number() const;

  // Python's truth value; an array of more than one element throws ValueError as numpy does.
  bool truthy() const;

  // Python's ==: numbers compare by value across bool, int and float (1 == 1.0 == True,
  // NaN unequal to itself); list and tuple never equal; dicts ignore order; arrays are
  // equal when dtype, shape and bytes are.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class I>
  static int64_t checked_int(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<I>(INT64_MAX)) fail("integer {} does not fit in 64 bits", i);
    }
    return static_cast<int64_t>(i);
  }
  template <class T>
  using Boxed = detail::Boxed<T>;
  // Numbers are held as they are, every other kind in a box.
  template <class T>
  static constexpr bool kInline = std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>;
  template <class T>
  const T& get(std::string_view want) const {
    if constexpr (kInline<T>) {
      if (auto p = std::get_if<T>(&v_)) return *p;
    } else {
      if (auto p = std::get_if<Boxed<T>>(&v_)) return p->get();
    }
    wrong_kind(want);
  }
  template <class T>
  T& get(std::string_view want) {
    if constexpr (kInline<T>) {
      if (auto p = std::get_if<T>(&v_)) return *p;
    } else {
      if (auto p = std::get_if<Boxed<T>>(&v_)) return p->get();
    }
    wrong_kind(want);
  }
  [[noreturn]] void wrong_kind(std::string_view want) const;

  std::variant<std::monostate, bool, int64_t, double, Boxed<std::string>, Boxed<Bytes>, Boxed<List>, Boxed<Tuple>,
               Boxed<Map>, Boxed<Array>>
      v_;
};

// Python's repr().
std::string repr(const Value& v);
// Python's str(): as repr, except that text prints bare.
std::string str(const Value& v);
std::string repr(const Bytes& b);  // b'\x00a'
// Named apart from repr() so that integers and strings never pick the wrong overload.
std::string float_repr(double d);           // 1.0, 0.1, 1e-05, 1e+16, inf, nan, -0.0
std::string float32_repr(float f);          // the same layout of the float's own shortest digits (0.1)
std::string text_repr(std::string_view s);  // 'a', "it's", 'a\nb'
// The text as one line of a report: the characters that text_repr escapes for not being
// printable (control characters, line and paragraph separators, bytes that are no UTF-8)
// escaped as it does, every other character (backslashes and quotes too) as it is.
std::string shown_text(std::string_view s);
std::string repr(const std::vector<int64_t>& v);      // [1, 2] (also a Shape as a list)
std::string repr(const std::vector<std::string>& v);  // ['a', 'b']
std::string repr(const std::vector<double>& v);       // [0.5, 1.0]
// "array(shape=(2, 3), dtype=float32)"
std::string repr(const Array& a);

}  // namespace vexa
