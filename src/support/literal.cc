/*
 * Turns the text of one Python literal into a Value by recursive descent, in a single pass with
 * one cursor, pos_. value() looks at the next character and hands over to the reader for dicts,
 * sequences, quoted texts or numbers; dicts and sequences call value() again one level deeper.
 * Errors throw with the cursor's current position, which is why number() moves it back to the
 * start of the number before failing.
 */
#include "support/literal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "support/error.h"
#include "support/utf8.h"

namespace vexa {

namespace {

constexpr int kMaxDepth = 256;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value parse_all() {
    Value v = value(0);
    skip_blanks();
    if (pos_ != s_.size()) error("unexpected text");
    return v;
  }

 private:
  [[noreturn]] void error(std::string_view what) const { fail("malformed literal: {} at position {}", what, pos_); }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool peek(char c) {
    skip_blanks();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // On a mismatch the cursor moves past blanks at most, so value() can try one word after another
  // and still go on to number(). The word must also end there: 'Trueish' and 'None_' match
  // nothing, because a letter or underscore follows.
  bool take_word(std::string_view w) {
    skip_blanks();
    if (s_.substr(pos_, w.size()) != w) return false;
    const size_t end = pos_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    pos_ = end;
    return true;
  }

  Value value(int depth) {
    // Bounds the recursion through dict() and sequence(), so that deeply nested input ends in an
    // error and not in an exhausted stack.
    if (depth > kMaxDepth) error("nesting too deep");
    skip_blanks();
    if (pos_ >= s_.size()) error("missing value");
    const char c = s_[pos_];
    if (c == '{') return dict(depth);
    if (c == '[') return sequence(depth, ']', false);
    if (c == '(') return sequence(depth, ')', true);
    if (c == '\'' || c == '"') return text(false);
    if ((c == 'b' || c == 'B') && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"')) {
      ++pos_;
      return text(true);
    }
    if (take_word("True")) return true;
    if (take_word("False")) return false;
    if (take_word("None")) return Value();
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
    error("unexpected character");
  }

  Value dict(int depth) {
    ++pos_;
    Map m;
    while (!take('}')) {
      Value k = value(depth + 1);
      if (!k.is_text()) error("dict key that is not a text");
      if (!take(':')) error("missing ':'");
      Value v = value(depth + 1);
      // A repeated key keeps its last value: {'a': 1, 'a': 2} gives 2 for 'a'.
      m.insert_or_assign(k.as_text(), std::move(v));
      if (!take(',')) {
        if (!take('}')) error("missing ',' or '}'");
        break;
      }
    }
    return m;
  }

  Value sequence(int depth, char close, bool tuple) {
    ++pos_;
    std::vector<Value> items;
    bool comma = false;
    while (!take(close)) {
      items.push_back(value(depth + 1));
      // Remembers whether a comma followed the latest item, which is what tells (5,) from (5) once
      // the loop has ended.
      comma = take(',');
      if (!comma) {
        if (!take(close)) error(close == ']' ? "missing ',' or ']'" : "missing ',' or ')'");
        break;
      }
    }
    if (!tuple) return List(std::move(items));
    // (x) is x itself; (x,) and () are tuples.
    if (items.size() == 1 && !comma) return std::move(items[0]);
    return Tuple(std::move(items));
  }

  // Reads exactly n digits, most significant first: '41' gives 4, then 4 * 16 + 1 = 65. The length
  // is checked up front so the loop can index freely, and eight digits, the longest escape, still
  // fit in 32 bits.
  uint32_t hex_digits(size_t n) {
    if (pos_ + n > s_.size()) error("truncated escape");
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_++];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) error("bad escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  // One quoted text; adjacent quoted texts of the same kind join, as in Python.
  Value text(bool bytes) {
    std::string out;
    do {
      const char quote = s_[pos_++];
      for (;;) {
        if (pos_ >= s_.size() || s_[pos_] == '\n') error("unterminated text");
        const char c = s_[pos_++];
        if (c == quote) break;
        if (c != '\\') {
          out += c;
          continue;
        }
        if (pos_ >= s_.size()) error("unterminated text");
        const char e = s_[pos_++];
        switch (e) {
          case '\\': out += '\\'; break;
          case '\'': out += '\''; break;
          case '"': out += '"'; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'v': out += '\v'; break;
          case '\n': break;
          case 'x': {
            const uint32_t v = hex_digits(2);
            // In bytes \xe9 is the single byte 0xE9; in a text it is the character U+00E9, which
            // takes two bytes in UTF-8.
            if (bytes)
              out += static_cast<char>(v);
            else
              append_utf8(out, v);
            break;
          }
          case 'u':
          case 'U': {
            if (bytes) error("\\u escape in bytes");
            const uint32_t v = hex_digits(e == 'u' ? 4 : 8);
            if (v > 0x10FFFF) error("escape out of range");
            append_utf8(out, v);
            break;
          }
          default:
            // One to three octal digits: \101 goes 1, 8, 65 and gives 'A'. Three digits can reach
            // 511, so bytes keep the low eight bits while a text takes the value as a code point.
            if (e >= '0' && e <= '7') {
              uint32_t v = static_cast<uint32_t>(e - '0');
              for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
                v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
              if (bytes)
                out += static_cast<char>(v & 0xff);
              else
                append_utf8(out, v);
            } else {
              out += '\\';  // an unknown escape stays as written
              out += e;
            }
        }
      }
      // Bytes go on only with a further b prefix, skipped so that the loop restarts on the quote;
      // a text goes on only with a bare quote. A mix such as 'a' b'c' stops here, and the caller
      // fails on the leftover.
      skip_blanks();
      if (bytes && pos_ + 1 < s_.size() && (s_[pos_] == 'b' || s_[pos_] == 'B') &&
          (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"'))
        ++pos_;
      else if (bytes || pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"'))
        break;
    } while (true);
    if (bytes) return Bytes(std::move(out));
    return out;
  }

  Value number() {
    const size_t start = pos_;
    bool negative = false;
    while (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
      if (s_[pos_] == '-') negative = !negative;
      ++pos_;
      skip_blanks();
    }
    const size_t digits = pos_;
    bool is_float = false;
    // Gathers characters loosely and leaves the strict check to the conversion: '1.2.3' is taken
    // whole here, then refused because strtod stops at the second dot.
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        if ((c == 'e' || c == 'E') && pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      } else {
        break;
      }
    }
    std::string lit;
    for (size_t i = digits; i < pos_; ++i)
      if (s_[i] != '_') lit += s_[i];
    if (lit.empty() || lit == ".") {
      pos_ = start;
      error("malformed number");
    }
    if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      pos_ = start;
      error("malformed number");
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good integer look out of range.
    errno = 0;
    if (is_float) {
      const double d = std::strtod(lit.c_str(), &end);
      if (end != lit.c_str() + lit.size()) {
        pos_ = start;
        error("malformed number");
      }
      return negative ? -d : d;
    }
    if (lit.size() > 1 && lit[0] == '0' && lit.find_first_not_of('0') != std::string::npos) {
      pos_ = start;
      error("integer with a leading zero");
    }
    const long long v = std::strtoll(lit.c_str(), &end, 10);
    if (errno == ERANGE || end != lit.c_str() + lit.size()) {
      pos_ = start;
      error("integer out of range");
    }
    // The sign was kept out of lit, so v lies between 0 and the largest int64 and negating it
    // cannot overflow.
    return static_cast<int64_t>(negative ? -v : v);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Value parse_literal(std::string_view text) { return Parser(text).parse_all(); }

}  // namespace vexa
