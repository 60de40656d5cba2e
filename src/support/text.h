// Small helpers over text.
#pragma once

#include <string_view>

namespace vexa {

// `s` without the white space at its two ends (C's isspace: " \t\n\v\f\r").
constexpr std::string_view strip_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace vexa
