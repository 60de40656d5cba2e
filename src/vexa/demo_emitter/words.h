// Text helpers of the demo generator: a small UTF-8 tokenizer with Unicode's letter and
// number classes (the "\w" of the identifier rules), whole-word substitution, and quoting
// for C string literals and CMake arguments.
#pragma once

#include <string>
#include <string_view>

namespace vexa::demo {

// "_" and every code point Unicode counts as a letter or a number.
bool is_word_char(char32_t c);
// A code point Unicode counts as a digit (decimal digits and digits such as superscripts).
bool is_digit_char(char32_t c);

// Every maximal run of non-word characters replaced by `repl` (the substitution "\W+").
// Bytes that are no valid UTF-8 count as non-word characters.
std::string sub_non_word(std::string_view text, std::string_view repl = "_");

// Whether the first character of `text` is a digit (false for empty text).
bool starts_with_digit(std::string_view text);

// Every non-overlapping match of "\b<pattern>\b", scanned from the left, replaced by
// `replacement` inserted literally. In `pattern` a "." stands for any one character but a
// line feed; all other characters stand for themselves.
std::string sub_whole_word(std::string_view text, std::string_view pattern, std::string_view replacement);

// `text` with every `mark` replaced by `by`, scanned from the left (the inserted text is not
// scanned again).
std::string replace_all(std::string text, std::string_view mark, std::string_view by);

// The body of a C string literal that holds `text`: backslash, double quote, question mark
// and control characters escaped, bytes that are no valid UTF-8 written as octal escapes.
std::string c_string_text(std::string_view text);
// The text between the quotes of a quoted CMake argument whose value is `text` (backslash,
// double quote, "$" and control characters escaped).
std::string cmake_quoted_text(std::string_view text);

}  // namespace vexa::demo
