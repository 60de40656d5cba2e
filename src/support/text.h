// Small helpers over text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vexa {

// `s` without the white space at its two ends (C's isspace: " \t\n\v\f\r").
constexpr std::string_view strip_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The items as prose lists them: "a", "a and b", "a, b and c".
inline std::string and_list(std::span<const std::string> items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

}  // namespace vexa
