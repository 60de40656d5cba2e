// UTF-8 decoding, one character at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa {

// Decodes the UTF-8 sequence at s[i] into `out`; its length, 0 when the bytes are no valid
// UTF-8 (overlong forms and surrogates included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& out);

// Appends the UTF-8 sequence of the code point `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t c);

// The length of the longest prefix of `s` of at most `max_bytes` bytes that ends between
// two characters: a multi-byte character is never cut (a byte that is no valid UTF-8 counts
// as one character of its own).
size_t utf8_prefix_len(std::string_view s, size_t max_bytes);

}  // namespace vexa
