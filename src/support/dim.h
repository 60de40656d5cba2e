// The one dimension type of declared shapes: a fixed size, a symbolic name, or none.
//
//   DimList shape{1, 3, "N", std::nullopt};   // integers, names and none as literals
//   if (shape[0] == 1 && shape[2].is_symbol()) ...
//   int64_t c = shape[1].value();            // ValueError unless it is a size
//
// Dim is also the std::variant<std::monostate, int64_t, std::string> it derives from, so
// std::get_if<int64_t>(&d), std::holds_alternative and std::visit work on it. Concrete
// array shapes stay `Shape` (support/dtype.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa {

class Dim : public std::variant<std::monostate, int64_t, std::string> {
 public:
  using Base = std::variant<std::monostate, int64_t, std::string>;

  Dim() noexcept = default;  // none
  Dim(std::nullopt_t) noexcept {}
  Dim(std::monostate) noexcept {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Dim(I v) : Base(std::in_place_index<1>, static_cast<int64_t>(v)) {}
  Dim(std::optional<int64_t> v) {
    if (v) emplace<1>(*v);
  }
  Dim(std::string name) : Base(std::in_place_index<2>, std::move(name)) {}
  Dim(std::string_view name) : Base(std::in_place_index<2>, std::string(name)) {}
  Dim(const char* name) : Base(std::in_place_index<2>, std::string(name)) {}

  // A fixed size.
  bool has_value() const noexcept { return index() == 1; }
  // A symbolic name ("" when the model names none).
  bool is_symbol() const noexcept { return index() == 2; }
  bool is_none() const noexcept { return index() == 0; }

  // The size; ValueError naming the dimension when it is none or symbolic.
  int64_t value() const;
  int64_t value_or(int64_t fallback) const noexcept { return has_value() ? std::get<1>(*this) : fallback; }
  std::optional<int64_t> as_int() const noexcept {
    return has_value() ? std::optional<int64_t>(std::get<1>(*this)) : std::nullopt;
  }
  // The name; ValueError unless symbolic.
  const std::string& symbol() const;

  // Python's repr: 3, 'N', None.
  std::string repr() const;

  friend bool operator==(const Dim& a, const Dim& b) noexcept {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using DimList = std::vector<Dim>;

// "[1, 3, 'N', None]", as the messages print shapes.
std::string dims_str(const DimList& dims);
// Every dimension a fixed size.
bool all_values(const DimList& dims) noexcept;

}  // namespace vexa
