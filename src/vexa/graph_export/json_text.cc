/*
 * Serialises a Value tree to JSON text in one recursive walk. json_dumps starts an empty string,
 * put appends to it by kind and calls itself for the items of lists, tuples and maps, and put_text
 * writes texts and map keys. Texts come out as plain ASCII, with other characters escaped. Invalid
 * UTF-8 or an unsupported kind fails, so no partial text is returned.
 */
#include "vexa/graph_export/json_text.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "support/error.h"

namespace vexa {

namespace {

[[noreturn]] void not_utf8(const std::string& s) { fail("The text {} is not valid UTF-8!", text_repr(s)); }

// The code point of UTF-8 text `s` at byte `i`; `i` moves past it.
uint32_t next_code_point(const std::string& s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    not_utf8(s);
  }
  // The last byte needed sits at `i` + `extra`. A three-byte lead in the second-to-last place
  // would need index size(), one too far, and fails here before the loop reads it.
  if (i + static_cast<size_t>(extra) >= s.size()) not_utf8(s);
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) not_utf8(s);
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Rejects code points in a longer form than needed, surrogates, and values past the Unicode
  // range. The bytes C0 AF decode to 0x2F, below the 0x80 that two bytes must reach.
  if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) not_utf8(s);
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void put_text(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
          out += fmt::format("\\u{:04x}", cp);
        } else if (cp >= 0x10000) {
          const uint32_t v = cp - 0x10000;
          // JSON escapes hold 16 bits, so larger code points become a surrogate pair. For 0x1F600,
          // `v` is 0xF600, which gives d83d and de00.
          out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

void put(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: out += "null"; return;
    case Value::Kind::bool_: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::int_: out += std::to_string(v.as_int()); return;
    case Value::Kind::float_: {
      const double d = v.as_float();
      // NaN and the infinities have no form in standard JSON, so a strict parser refuses these
      // words.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += float_repr(d);
      return;
    }
    case Value::Kind::text: put_text(out, v.as_text()); return;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      const auto& items = v.is_list() ? v.as_list() : v.as_tuple();
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        put(out, items[i]);
      }
      out += ']';
      return;
    }
    case Value::Kind::map: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        put_text(out, k);
        out += ": ";
        put(out, x);
      }
      out += '}';
      return;
    }
    default: fail("Object of type {} is not JSON serializable", v.kind_name());
  }
}

}  // namespace

std::string json_dumps(const Value& v) {
  std::string out;
  put(out, v);
  return out;
}

}  // namespace vexa
