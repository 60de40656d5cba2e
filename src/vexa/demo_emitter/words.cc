/*
 * Text is rewritten here for use in names, C string literals and quoted CMake arguments. Most
 * functions first split the text into tokens, each a code point with its byte position and length,
 * so that unchanged characters are copied from the original bytes. Word and digit tests look the
 * code point up in range tables, and a byte that is not valid UTF-8 counts as neither. The CMake
 * escaping and the plain replacement work on bytes directly.
 */
#include "vexa/demo_emitter/words.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "support/utf8.h"

namespace vexa::demo {

namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t lo, hi;
};

#include "vexa/demo_emitter/unicode_words.inc"

// The ranges must be sorted and must not overlap. The search finds the first range that starts
// above c, so only the one before it can hold c: with 48-57 and 65-90, 60 is tested against 57 and
// fails.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  const auto it =
      std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != ranges.begin() && c <= std::prev(it)->hi;
}

// A byte that starts no valid UTF-8 sequence stands for itself as one non-word character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Token {
  char32_t cp;
  size_t at, len;  // bytes of the text
};

// One character at `at`; a byte that is no valid UTF-8 is one character of its own.
Token decode(std::string_view s, size_t at) {
  char32_t cp = 0;
  const size_t n = decode_utf8(s, at, cp);
  return n == 0 ? Token{kInvalid, at, 1} : Token{cp, at, n};
}

// Each token is at least one byte long, so the loop ends, and the tokens cover the text without
// gaps.
std::vector<Token> tokens(std::string_view s) {
  std::vector<Token> out;
  for (size_t at = 0; at < s.size();) {
    out.push_back(decode(s, at));
    at += out.back().len;
  }
  return out;
}

// A position past the end counts as no word character, which lets a word at the end of the text
// have a boundary after it.
bool word_at(const std::vector<Token>& t, size_t i) { return i < t.size() && is_word_char(t[i].cp); }

// "\b" before token i: a word character on exactly one side.
bool boundary(const std::vector<Token>& t, size_t i) { return (i > 0 && word_at(t, i - 1)) != word_at(t, i); }

// All three digits are written, so a digit that follows in the text can not join the escape. Byte
// 233 becomes \351.
void octal(std::string& out, unsigned char b) {
  out += '\\';
  out += static_cast<char>('0' + ((b >> 6) & 7));
  out += static_cast<char>('0' + ((b >> 3) & 7));
  out += static_cast<char>('0' + (b & 7));
}

}  // namespace

bool is_word_char(char32_t c) { return c != kInvalid && in_ranges(kWordRanges, c); }
bool is_digit_char(char32_t c) { return c != kInvalid && in_ranges(kDigitRanges, c); }

// A whole run of non-word characters gives one repl, also at either end: with "_", "-a--b" becomes
// "_a_b".
std::string sub_non_word(std::string_view text, std::string_view repl) {
  std::string out;
  bool in_run = false;
  for (const Token& t : tokens(text)) {
    if (is_word_char(t.cp)) {
      out.append(text.substr(t.at, t.len));
      in_run = false;
    } else if (!in_run) {
      out.append(repl);
      in_run = true;
    }
  }
  return out;
}

bool starts_with_digit(std::string_view text) { return !text.empty() && is_digit_char(decode(text, 0).cp); }

// In the pattern "." matches one character other than a newline; the rest is literal. Boundaries
// are judged on the original text, so replacing "in" in "in main" changes only the first word.
std::string sub_whole_word(std::string_view text, std::string_view pattern, std::string_view replacement) {
  const std::vector<Token> t = tokens(text), p = tokens(pattern);
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    // The length test comes before the loop that reads t[i + k], and match stays false for an
    // empty pattern.
    bool match = !p.empty() && i + p.size() <= t.size() && boundary(t, i) && boundary(t, i + p.size());
    for (size_t k = 0; match && k < p.size(); ++k)
      match = p[k].cp == U'.' ? t[i + k].cp != U'\n' : t[i + k].cp == p[k].cp;
    if (match) {
      out.append(replacement);
      i += p.size();
    } else {
      out.append(text.substr(t[i].at, t[i].len));
      ++i;
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view mark, std::string_view by) {
  if (mark.empty()) return text;
  // The search resumes after the inserted text, so a replacement that contains the mark does not
  // loop: "a" by "aa" turns "aa" into "aaaa".
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::string c_string_text(std::string_view text) {
  std::string out;
  for (const Token& t : tokens(text)) {
    // The token's code point does not hold the invalid byte, so it is taken from the text.
    if (t.cp == kInvalid) {
      octal(out, static_cast<unsigned char>(text[t.at]));
      continue;
    }
    switch (t.cp) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'?': out += "\\?"; break;  // no trigraph can form
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (t.cp < 0x20 || t.cp == 0x7F)
          octal(out, static_cast<unsigned char>(t.cp));
        else
          out.append(text.substr(t.at, t.len));
    }
  }
  return out;
}

// Bytes suffice here, since the escaped characters are ASCII and never occur inside a multi-byte
// UTF-8 sequence. Escaping "$" keeps CMake from expanding a variable reference.
std::string cmake_quoted_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vexa::demo
