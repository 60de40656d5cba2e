// Message formatting over libfmt ("{}" placeholders as in Python's str.format) with the
// project's types printed as Python prints them:
//   Value          "{}" repr ('a', 1.0, [1, 2], {'k': None}); "{:s}" str (text bare)
//   Shape and std::vector<int64_t>   "[1, 2]"   (shape_str() gives the tuple form "(1, 2)")
//   std::vector<std::string>         "['a', 'b']"
//   std::vector<double>              "[0.5, 1.0]"
//   Array          "array(shape=(2, 3), dtype=float32)"
//   DType          "float32"
//   Bytes          b'..'
// Include this header instead of fmt/ranges.h wherever such values reach a message.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/value.h"

namespace vexa {

// Python's str(float) / repr(float) in a message: fmt's "{}" of 1.0 would print "1".
struct PyFloat {
  double v;
};
inline PyFloat pyfloat(double v) { return {v}; }

namespace detail {
// Formatter base for types printed through a to-text function; accepts an empty spec only.
struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format specifier");
    return it;
  }
  template <class Ctx>
  auto put(const std::string& s, Ctx& ctx) const {
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
}  // namespace detail

}  // namespace vexa

template <>
struct fmt::formatter<vexa::Value> {
  bool as_str = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == 's') {
      as_str = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format specifier for Value");
    return it;
  }
  template <class Ctx>
  auto format(const vexa::Value& v, Ctx& ctx) const {
    const std::string s = as_str ? vexa::str(v) : vexa::repr(v);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

#define VEXA_REPR_FORMATTER(T, EXPR)                        \
  template <>                                               \
  struct fmt::formatter<T> : vexa::detail::PlainFormatter { \
    template <class Ctx>                                    \
    auto format(const T& x, Ctx& ctx) const {               \
      return put(EXPR, ctx);                                \
    }                                                       \
  };
VEXA_REPR_FORMATTER(std::vector<int64_t>, vexa::repr(x))
VEXA_REPR_FORMATTER(std::vector<std::string>, vexa::repr(x))
VEXA_REPR_FORMATTER(std::vector<double>, vexa::repr(x))
VEXA_REPR_FORMATTER(vexa::Array, vexa::repr(x))
VEXA_REPR_FORMATTER(vexa::Bytes, vexa::repr(x))
VEXA_REPR_FORMATTER(vexa::PyFloat, vexa::float_repr(x.v))
VEXA_REPR_FORMATTER(vexa::DType, std::string(vexa::dtype_name(x)))
#undef VEXA_REPR_FORMATTER
