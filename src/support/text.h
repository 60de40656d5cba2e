// Small helpers over text.
#pragma once

#include <algorithm>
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

// What a C library's "last error" call `get` says ("" without one): get(nullptr, 0) gives the
// text's length, get(buf, n) copies up to n bytes of it and gives the whole length. At most
// 64 KiB of it is taken.
template <class N>
std::string last_error_text(N (*get)(char*, N)) {
  if (!get) return "";
  const N n = std::min(get(nullptr, 0), N{1 << 16});
  if (n <= 0) return "";
  std::string text(static_cast<size_t>(n), '\0');
  text.resize(static_cast<size_t>(std::clamp(get(text.data(), n), N{0}, n)));
  return text;
}

}  // namespace vexa
