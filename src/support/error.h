// The one error type the system raises for bad input and aborted operations, and the one
// call that raises it.
//
//   fail("cannot reshape array of size {} into shape {}", n, shape_str(s));
//
// formats the message ("{}" fields, checked at compile time), records where it was called
// and throws ValueError. Code above the logger writes fail(logged, ...) for the errors the
// user is shown as the system's own error line (see vexa/vexa_log/logger.h).
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vexa {

// Reaches Python as ValueError.
class ValueError : public std::runtime_error {
 public:
  explicit ValueError(const std::string& msg, std::source_location where = std::source_location::current())
      : std::runtime_error(msg), where_(where) {}
  explicit ValueError(const char* msg, std::source_location where = std::source_location::current())
      : std::runtime_error(msg), where_(where) {}
  // The call that raised it.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// An allocation that failed, with where it failed ("Node 'conv1' (Conv): out of memory"): a
// std::bad_alloc, so that every handler of one takes it.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string detail) : detail_(std::move(detail)) {}
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  std::string detail_;
};

// A compile-time checked format string together with the location of the call that wrote it.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : str(s), loc(l) {}

  fmt::format_string<Args...> str;
  std::source_location loc;
};

// Throws ValueError(msg) raised at `loc`.
[[noreturn]] inline void raise_at(const std::string& msg, const std::source_location& loc) {
  throw ValueError(msg, loc);
}

// The error call: formats the message and throws ValueError carrying the caller's location.
template <class... Args>
[[noreturn]] void fail(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  raise_at(fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}

}  // namespace vexa
