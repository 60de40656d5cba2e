/*
 * Implements the non-inline half of Value: truth, equality and Python-style text, along with the
 * UTF-8 coding that the text forms rest on. Printing starts at repr(Value), which hands one
 * growing string to repr_into; that switches on the kind, and containers recurse until leaves
 * reach float_repr, text_repr or the Bytes and Array overloads. Text takes two routes: ASCII bytes
 * go through ascii_escape or control_escape, other bytes through append_non_ascii, which decodes a
 * whole character first. The functions keep no mutable shared state, so nothing has to be called
 * in a set order.
 */
#include "support/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "support/utf8.h"

namespace vexa {

// The Tuple members are defined here because the header declares Tuple while Value is still an
// incomplete type; copying or comparing the vector's elements needs the full one.
Tuple::Tuple(std::vector<Value> v) : items(std::move(v)) {}
Tuple::Tuple(std::initializer_list<Value> v) : items(v) {}
bool operator==(const Tuple& a, const Tuple& b) { return a.items == b.items; }

std::string_view Value::kind_name() const {
  // Indexed by the variant's index, so the order must match both Kind and the alternatives of v_;
  // a kind added to one has to be added at the same place in all three.
  static constexpr std::string_view kNames[] = {"NoneType", "bool", "int",   "float", "str",
                                                "bytes",    "list", "tuple", "dict",  "ndarray"};
  return kNames[v_.index()];
}

void Value::wrong_kind(std::string_view want) const { fail("expected a value of type {}, got {}", want, kind_name()); }

double Value::as_number() const {
  switch (kind()) {
    case Kind::bool_: return as_bool() ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude may round here, which is why operator== does not compare
    // numbers through this function.
    case Kind::int_: return static_cast<double>(as_int());
    case Kind::float_: return as_float();
    default: fail("expected a number, got {}", kind_name());
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::none: return false;
    case Kind::bool_: return as_bool();
    case Kind::int_: return as_int() != 0;
    case Kind::float_: return as_float() != 0.0;  // NaN is true
    case Kind::text: return !as_text().empty();
    case Kind::bytes: return !as_bytes().data.empty();
    case Kind::list: return !as_list().empty();
    case Kind::tuple: return !as_tuple().empty();
    case Kind::map: return !as_map().empty();
    case Kind::array: {
      const Array& a = as_array();
      if (a.size() > 1)
        fail(
            "The truth value of an array with more than one element is ambiguous. "
            "Use a.any() or a.all()");
      // The size test comes first, so an empty array is false without reading an element; a single
      // element decides by its own value read as bool.
      return a.size() == 1 && a.at<bool>(0);
    }
  }
  return false;
}

namespace {

// Compares on the integer side, because turning i into a double could round it onto d:
// 9007199254740993 would become 9007199254740992.0 and wrongly match, while converting d to an
// integer keeps the two apart.
bool int_equals_double(int64_t i, double d) {
  // The range check must precede the cast, which is undefined for a double outside int64. The
  // upper bound is exclusive since 2^63 itself does not fit, and the negated form also turns NaN
  // away.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return std::trunc(d) == d && static_cast<int64_t>(d) == i;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Numbers are settled before the kinds are compared, since True, 1 and 1.0 are of different
  // kinds yet equal. The switch further down therefore never sees a number.
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
      const Value& f = a.is_float() ? a : b;
      const Value& i = a.is_float() ? b : a;
      return int_equals_double(i.is_bool() ? int64_t{i.as_bool()} : i.as_int(), f.as_float());
    }
    auto as_i = [](const Value& v) { return v.is_bool() ? int64_t{v.as_bool()} : v.as_int(); };
    return as_i(a) == as_i(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::none: return true;
    case K::text: return a.as_text() == b.as_text();
    case K::bytes: return a.as_bytes() == b.as_bytes();
    case K::list: return a.as_list() == b.as_list();
    case K::tuple: return a.as_tuple() == b.as_tuple();
    case K::map: return a.as_map() == b.as_map();
    case K::array: return a.as_array().equals(b.as_array());
    default: return false;
  }
}

// ---- repr -----------------------------------------------------------------

void append_utf8(std::string& out, char32_t cp) {
  // The lead byte carries the top bits and each following byte six more. U+20AC takes the
  // three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The caller must pass i < s.size(), as the first byte is read before any length check. `out` is
// written only on success, so it holds nothing usable after a 0.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  char32_t cp, min;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // `min` is the smallest code point that needs n bytes, which catches overlong forms: C1 81
  // decodes to 0x41, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

size_t utf8_prefix_len(std::string_view s, size_t max_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    // A malformed byte yields 0, raised to 1 so that the scan always advances. With "a" followed
    // by a three-byte character and max_bytes 3, the second step would reach 4, so the result is
    // 1.
    const size_t n = std::max<size_t>(decode_utf8(s, i, cp), 1);
    if (i + n > max_bytes) break;
    i += n;
  }
  return i;
}

namespace {

// Assigned code points that Python's str.isprintable() rejects (beyond ASCII).
struct Range {
  // Both ends are inclusive.
  char32_t lo, hi;
};
constexpr Range kNonPrintable[] = {
    {0x80, 0xa0},       {0xad, 0xad},         {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
    {0x70f, 0x70f},     {0x890, 0x891},       {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},
    {0x2000, 0x200f},   {0x2028, 0x202f},     {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
    {0xd800, 0xf8ff},   {0xfeff, 0xfeff},     {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x13438}, {0x1bca0, 0x1bca3},   {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
    {0xf0000, 0xffffd}, {0x100000, 0x10fffd},
};

// A code point absent from the table counts as printable. ASCII never gets here from the text
// functions, which deal with it byte by byte.
bool printable(char32_t c) {
  for (const Range& r : kNonPrintable)
    if (c >= r.lo && c <= r.hi) return false;
  return true;
}

// Double quotes are chosen only when they spare an escape: it's gives "it's", but a text holding
// both kinds stays in single quotes and ascii_escape puts a backslash before each inner single
// quote.
char pick_quote(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos;
  const bool dbl = s.find('"') != std::string_view::npos;
  return single && !dbl ? '"' : '\'';
}

// The escape of an ASCII control character; false for any other byte.
bool control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\x{:02x}", c);
    return true;
  }
  return false;
}

// Escapes shared by text and bytes; false when c is not one of them.
bool ascii_escape(std::string& out, unsigned char c, char quote) {
  if (c == '\\') {
    out += "\\\\";
    return true;
  }
  // Only the quote in use is escaped; the other kind falls through to control_escape, which
  // returns false, and the caller copies it unchanged.
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += static_cast<char>(c);
    return true;
  }
  return control_escape(out, c);
}

template <class Seq>
void join_repr(std::string& out, const Seq& items) {
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    out += repr(x);
  }
}

void repr_into(std::string& out, const Value& v);

}  // namespace

namespace {

// A template so that to_chars sees the original type: 0.1f gives the digits "1" as a float, but
// widened to double it would give 0.10000000149011612.
template <class F>
std::string python_float_text(F d) {
  // NaN and infinities leave first because their text has no exponent for the parsing below.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's layout: positional for exponents -5 < e < 16.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  const int ndig = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (ndig > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent has at least two digits, as in 1e-05.
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0.";
    // digits holds no point, so the zeros are rebuilt from the exponent: 0.00015 has digits "15"
    // and exp -4, hence three zeros after "0.".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= ndig) {
    out += digits;
    // Whole numbers are padded up to the units place: 1200 has digits "12" and exp 3, so 3 + 1 - 2
    // = 2 zeros, then ".0".
    out.append(static_cast<size_t>(exp + 1 - ndig), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has "125" and exp 1, so two digits go before it.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace

std::string float_repr(double d) { return python_float_text(d); }
std::string float32_repr(float f) { return python_float_text(f); }

namespace {

// The characters of `s` from s[i] that are no ASCII: one character (or malformed byte)
// appended to `out`, escaped when not printable; the bytes it took.
size_t append_non_ascii(std::string& out, std::string_view s, size_t i) {
  char32_t cp;
  const size_t n = decode_utf8(s, i, cp);
  if (n == 0) {  // not UTF-8: show the byte
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    return 1;
  }
  if (printable(cp)) {
    out.append(s.substr(i, n));
    return n;
  }
  const auto u = static_cast<uint32_t>(cp);
  if (u <= 0xff)
    out += fmt::format("\\x{:02x}", u);
  else if (u <= 0xffff)
    out += fmt::format("\\u{:04x}", u);
  else
    out += fmt::format("\\U{:08x}", u);
  return n;
}

}  // namespace

std::string text_repr(std::string_view s) {
  const char q = pick_quote(s);
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A byte below 0x80 is a whole character in UTF-8, so it can be escaped without decoding.
    if (c < 0x80) {
      if (!ascii_escape(out, c, q)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    i += append_non_ascii(out, s, i);
  }
  out += q;
  return out;
}

// Backslashes stay as they are, so a real newline and a typed backslash followed by n come out
// alike: the result is for reading, not for parsing back.
std::string shown_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += append_non_ascii(out, s, i);
      continue;
    }
    if (!control_escape(out, c)) out += static_cast<char>(c);
    ++i;
  }
  return out;
}

namespace detail {
std::string quoted_key(std::string_view key) { return text_repr(key); }
}  // namespace detail

std::string repr(const Bytes& b) {
  const char q = pick_quote(b.data);
  std::string out = "b";
  out += q;
  for (char ch : b.data) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_escape(out, c, q)) continue;
    // Bytes are never decoded, so even valid UTF-8 is shown in hex: C3 A9 prints as b'\xc3\xa9'.
    if (c >= 0x80)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  out += q;
  return out;
}

std::string repr(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

std::string repr(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += text_repr(v[i]);
  }
  return out + "]";
}

std::string repr(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += float_repr(v[i]);
  }
  return out + "]";
}

std::string repr(const Array& a) {
  // Elements are left out, so arrays with different contents can print alike; equal text does not
  // mean equal arrays.
  return fmt::format("array(shape={}, dtype={})", shape_str(a.shape()), dtype_name(a.dtype()));
}

namespace {

void repr_into(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::none: out += "None"; break;
    case K::bool_: out += v.as_bool() ? "True" : "False"; break;
    case K::int_: out += std::to_string(v.as_int()); break;
    case K::float_: out += float_repr(v.as_float()); break;
    case K::text: out += text_repr(v.as_text()); break;
    case K::bytes: out += repr(v.as_bytes()); break;
    case K::list:
      out += '[';
      join_repr(out, v.as_list());
      out += ']';
      break;
    case K::tuple: {
      const auto& t = v.as_tuple();
      out += '(';
      join_repr(out, t);
      // The trailing comma tells a one-element tuple, (1,), from a parenthesised value.
      if (t.size() == 1) out += ',';
      out += ')';
      break;
    }
    case K::map: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += text_repr(k);
        out += ": ";
        // Appends straight into the same string, whereas join_repr builds a separate string for
        // each element.
        repr_into(out, x);
      }
      out += '}';
      break;
    }
    case K::array: out += repr(v.as_array()); break;
  }
}

}  // namespace

std::string repr(const Value& v) {
  std::string out;
  repr_into(out, v);
  return out;
}

// Only text at the top level prints bare; inside a container it goes through repr_into and keeps
// its quotes, so a list holding a prints as ['a'].
std::string str(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace vexa
