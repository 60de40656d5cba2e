// Closed sets of settings as enum classes, each with the texts that files, messages and
// the configuration spell it with. An enum opts in by specialising EnumTexts with its
// texts in enumerator order:
//
//   enum class Colour { red, green };
//   template <> struct EnumTexts<Colour> {
//     static constexpr std::array<std::string_view, 2> texts = {"red", "green"};
//   };
//
// Texts are compared exactly (case-sensitive); parsing is the only place a text is
// compared, every later test is on the enumerator.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/value.h"

namespace vexa {

template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::texts;
};

// The number of enumerators.
template <TextEnum E>
inline constexpr size_t enum_count = EnumTexts<E>::texts.size();

// The enumerator's text.
template <TextEnum E>
constexpr std::string_view enum_text(E e) {
  return EnumTexts<E>::texts[static_cast<size_t>(e)];
}

// The enumerator spelled `text`; none for any other text.
template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  for (size_t i = 0; i < enum_count<E>; ++i)
    if (EnumTexts<E>::texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// The enumerator a loose value names: a text equal to one of the texts; none for any other
// value (a number, none, a list never names one).
template <TextEnum E>
std::optional<E> parse_enum(const Value& v) {
  return v.is_text() ? parse_enum<E>(std::string_view(v.as_text())) : std::nullopt;
}

// Every enumerator's text, in order, as a list (the valid values that messages show).
template <TextEnum E>
List enum_texts() {
  List l;
  l.reserve(enum_count<E>);
  for (std::string_view t : EnumTexts<E>::texts) l.emplace_back(t);
  return l;
}

// Calls fn(std::integral_constant<E, e>) for every enumerator in order (a table of
// per-enumerator templates filled at compile time).
template <TextEnum E, class Fn>
constexpr void for_each_enum(Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) { (fn(std::integral_constant<E, static_cast<E>(I)>{}), ...); }
  (std::make_index_sequence<enum_count<E>>{});
}

}  // namespace vexa
