// Short texts of context values for failure reports, as Python's str() would print them.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/array.h"
#include "support/value.h"

namespace vexa {

namespace value_text_detail {

inline constexpr size_t kMaxText = 200;

std::string cap(std::string s);  // longer than kMaxText -> "..."
std::string array_text(const Array& a);
std::string type_name(const std::type_info& t);

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class U>
struct is_smart_ptr<std::shared_ptr<U>> : std::true_type {};
template <class U, class D>
struct is_smart_ptr<std::unique_ptr<U, D>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Range = requires(const T& r) {
  std::begin(r);
  std::end(r);
};
template <class T>
concept HasDebugString = requires(const T& v) {
  { v.DebugString() } -> std::convertible_to<std::string>;
};

template <class T>
std::string text(const T& v);

// An item inside a container: texts are quoted as Python's repr() quotes them.
template <class T>
std::string item(const T& v) {
  if constexpr (StringLike<T>)
    return text_repr(std::string_view(v));
  else
    return text(v);
}

template <class Tup, size_t... I>
std::string tuple_text(const Tup& t, std::index_sequence<I...>) {
  std::string s = "(";
  ((s += (I ? ", " : ""), s += item(std::get<I>(t))), ...);
  if (sizeof...(I) == 1) s += ",";
  return s + ")";
}

template <class T>
std::string text(const T& v) {
  if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>)
      if (!v) return "None";
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "True" : "False";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>)
      return float32_repr(v);  // numpy's float32 scalar: the float's own shortest digits
    else
      return float_repr(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                       std::is_same_v<T, std::monostate>) {
    return "None";
  } else if constexpr (std::is_same_v<T, Array>) {
    return array_text(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_array() ? array_text(v.as_array()) : str(v);  // Python's str()
  } else if constexpr (is_optional<T>::value) {
    return v ? text(*v) : std::string("None");
  } else if constexpr (std::is_pointer_v<T> || is_smart_ptr<T>::value) {
    return v ? text(*v) : std::string("None");
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    return tuple_text(v, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (HasDebugString<T>) {
    return v.DebugString();  // protobuf messages: their text format
  } else if constexpr (Range<T>) {
    using Elem = std::decay_t<decltype(*std::begin(v))>;
    const bool is_map = is_pair<Elem>::value;
    std::string s = is_map ? "{" : "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s += ", ";
      first = false;
      if constexpr (is_pair<Elem>::value)
        s += item(e.first) + ": " + item(e.second);
      else
        s += item(e);
    }
    return s + (is_map ? "}" : "]");
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return "<" + type_name(typeid(T)) + " object>";
  }
}

// Functions, function pointers, std::function and classes with one call operator.
template <class T>
inline constexpr bool is_callable_v =
    std::is_function_v<std::remove_pointer_t<T>> || std::is_member_function_pointer_v<T> || requires {
  &T::operator();
};

}  // namespace value_text_detail

// "[callable object]" for callables; "shape - (2, 3)" for an array of more than 10 elements,
// "shape - (3,) value - [1 2 3]" for one of at most 10; otherwise the value's text. A text
// longer than 200 characters is replaced by "...".
template <class T>
std::string _value_to_strings(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (value_text_detail::is_callable_v<D>)
    return "[callable object]";
  else
    return value_text_detail::cap(value_text_detail::text(v));
}

// numpy's str() of an array flattened to one dimension ("[1 2 3]", "[1.  2.5]").
std::string numpy_str_1d(const Array& a);

}  // namespace vexa
