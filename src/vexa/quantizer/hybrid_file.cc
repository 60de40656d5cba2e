// The hybrid quantisation configuration file: its writer and reader, the quantiser's save
// and load of it, and the tensors between user-named tensor pairs.
#include "vexa/quantizer/hybrid_file.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "support/base64.h"
#include "support/files.h"
#include "support/utf8.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kLayers = "custom_quantize_layers";
constexpr std::string_view kParams = "quantize_parameters";

// `cfg` with no layer listed.
Map without_layers(const Map& cfg) {
  Map out = cfg;
  out.insert_or_assign(std::string(kLayers), Map());
  return out;
}

// Whether `cfg` lists layers to raise: any "custom_quantize_layers" but none or an empty dict
// (a missing or malformed one counts, for its application to refuse).
bool lists_layers(const Map& cfg) {
  const auto it = cfg.find(std::string(kLayers));
  return it == cfg.end() || !(it->second.is_none() || (it->second.is_map() && it->second.as_map().empty()));
}

constexpr size_t kCommentColumn = 100;

// ---- scalars ------------------------------------------------------------------------------

// The number forms of plain scalars, matched by loops over the characters: a recursive
// matcher takes a frame a character, which a long run of digits or blanks overflows.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Past the characters of `s` from `i` that `pred` takes: how many.
template <class Pred>
size_t skip(std::string_view s, size_t& i, Pred pred) {
  const size_t from = i;
  while (i < s.size() && pred(s[i])) ++i;
  return i - from;
}

size_t skip_sign(std::string_view s, size_t i) { return i < s.size() && (s[i] == '-' || s[i] == '+') ? i + 1 : i; }

// [eE][-+]?[0-9]+ at `i` (moved past it); false, `i` kept, when there is none.
bool skip_exponent(std::string_view s, size_t& i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  size_t j = skip_sign(s, i + 1);
  if (!skip(s, j, is_digit)) return false;
  i = j;
  return true;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool int_form(std::string_view s) {
  size_t i = 0, digits = 0;
  if (s.starts_with("0o")) {
    i = 2;
    digits = skip(s, i, [](char c) { return c >= '0' && c <= '7'; });
  } else if (s.starts_with("0x")) {
    i = 2;
    digits = skip(s, i, is_hex_digit);
  } else {
    i = skip_sign(s, 0);
    digits = skip(s, i, is_digit);
  }
  return digits > 0 && i == s.size();
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool float_form(std::string_view s) {
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  size_t i = skip_sign(s, 0);
  if (one_of(s.substr(i), {".inf", ".Inf", ".INF"})) return true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!skip(s, i, is_digit)) return false;
  } else {
    if (!skip(s, i, is_digit)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      skip(s, i, is_digit);
    }
  }
  skip_exponent(s, i);
  return i == s.size();
}

// Numbers in the looser forms of other readers (1_000, 0b1, 1:30, +.5):
// [-+]?[0-9._:]+([eE][-+]?[0-9]+)? | [-+]?0b[01_]+
bool loose_number_form(std::string_view s) {
  size_t i = skip_sign(s, 0);
  if (s.substr(i).starts_with("0b")) {
    size_t j = i + 2;
    if (skip(s, j, [](char c) { return c == '0' || c == '1' || c == '_'; }) && j == s.size()) return true;
  }
  if (!skip(s, i, [](char c) { return is_digit(c) || c == '.' || c == '_' || c == ':'; })) return false;
  skip_exponent(s, i);
  return i == s.size();
}

// The double a decimal text stands for, as the C library reads it whatever the locale; none
// beyond the largest double. A number below the smallest is the nearest double (0 or a
// subnormal), as other readers take it.
std::optional<double> decimal_double(std::string_view s) {
  double d = 0;
  const char* b = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
  const auto r = std::from_chars(b, s.data() + s.size(), d);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!c_locale) fail(logged, "The C locale could not be made to read the number '{}'!", s.substr(0, 40));
  const std::string text(s);
  const double v = strtod_l(text.c_str(), nullptr, c_locale);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Plain texts that a YAML 1.1 reader takes for booleans (quoted for such readers too).
bool yaml11_bool(const std::string& s) {
  static const std::unordered_set<std::string> words = {"y",    "Y",    "yes",  "Yes",   "YES",   "n",    "N",   "no",
                                                        "No",   "NO",   "on",   "On",    "ON",    "off",  "Off", "OFF",
                                                        "true", "True", "TRUE", "false", "False", "FALSE"};
  return words.contains(s);
}

// A code point that a YAML text must carry as an escape: control characters (C0, DEL and
// C1, NEL included), the line and paragraph separators that YAML 1.1 readers break lines at,
// the byte-order mark and the non-characters U+FFFE and U+FFFF that they refuse.
bool escaped_in_yaml(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xfffe ||
         c == 0xffff;
}

bool has_escaped_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = decode_utf8(s, i, c);
    if (n && escaped_in_yaml(c)) return true;
    i += std::max<size_t>(n, 1);
  }
  return false;
}

bool needs_quotes(const std::string& s) {
  if (s.empty()) return true;
  const std::optional<Value> plain = yaml_plain_scalar(s);
  if (!plain || !plain->is_text() || yaml11_bool(s) || loose_number_form(s)) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.find(": ") != std::string::npos || s.find(" #") != std::string::npos ||
      s.back() == ':')
    return true;
  return has_escaped_char(s);
}

// A double-quoted YAML scalar of `s`: backslash and quote escaped, and every character of
// escaped_in_yaml as "\xNN" or "\uNNNN" (not the short forms "\N", "\_", which yaml-cpp
// reads as single bytes). Bytes that are no UTF-8 stay as they are: no escape stands for one.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = decode_utf8(s, i, c);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (escaped_in_yaml(c))
      out += c <= 0xff ? fmt::format("\\x{:02x}", static_cast<uint32_t>(c))
                       : fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

std::string text_scalar(const std::string& s) {
  if (!needs_quotes(s)) return s;
  if (!has_escaped_char(s)) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  return double_quoted(s);
}

// Whether `s` is UTF-8 throughout.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = decode_utf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The tag of YAML's binary scalars: base64 text that stands for bytes.
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// A tensor name as a key: always quoted, so that no name reads as a comment ("#x"), a
// number ("1e3"), a boolean or a null, and a name the user adds in the same form reads as
// written. A name that is no UTF-8, which no YAML text can hold, is a binary scalar of its
// bytes.
std::string name_key(const std::string& name) {
  if (!valid_utf8(name)) return "!!binary \"" + base64_encode(name) + "\"";
  return double_quoted(name);
}

constexpr std::string_view kHeader =
    "# Tensor names are quoted as YAML double-quoted texts (\\\\ for a backslash, \\\" for a quote); quote a name\n"
    "# you add the same way, for example \"conv1/out:0\": float16, so that a name such as #x or 1e3\n"
    "# is not read as a comment or a number.\n";
constexpr std::string_view kBinaryHeader =
    "# A name that is no UTF-8 text is written as !!binary and its bytes in base64, for example\n"
    "# !!binary \"WlH//g==\" for the bytes ZQ\\xff\\xfe; write such a name the same way.\n";

// YAML bounds an implicit key to 1024 characters (PyYAML counts characters, yaml-cpp bytes).
constexpr size_t kImplicitKeyLimit = 1024;

// "key: value" at `indent`, without the line break; a key beyond the bound in the explicit
// form, "? key" and ": value" on the next line. An empty `value` stands for a block below.
std::string entry_line(std::string_view indent, const std::string& key, std::string_view value) {
  const std::string sep = value.empty() ? ":" : ": ";
  if (key.size() <= kImplicitKeyLimit) return fmt::format("{}{}{}{}", indent, key, sep, value);
  return fmt::format("{}? {}\n{}{}{}", indent, key, indent, sep, value);
}

std::string float_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  if (s.find('.') == std::string::npos) s.insert(e == std::string::npos ? s.size() : e, ".0");
  return s;
}

std::string scalar(const Value& v, const std::string& where) {
  switch (v.kind()) {
    case Value::Kind::none: return "null";
    case Value::Kind::bool_: return v.as_bool() ? "true" : "false";
    case Value::Kind::int_: return std::to_string(v.as_int());
    case Value::Kind::float_: return float_scalar(v.as_float());
    case Value::Kind::text: return text_scalar(v.as_text());
    default: fail(logged, "The {} holds {}, which the hybrid config can't carry!", where, repr(v));
  }
}

// ---- the reader -----------------------------------------------------------------------------

bool is_number(const std::optional<Value>& v) { return v && v->is_number(); }

// A text for a message: a long one as its first 40 characters and its length.
std::string abridged(std::string_view s) {
  if (s.size() <= 60) return std::string(s);
  return fmt::format("{}... ({} characters)", s.substr(0, 40), s.size());
}

// ---- quoted scalars over lines --------------------------------------------------------------

bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_white(char c) { return c == ' ' || c == '\t'; }

// Past the line break at `i` ("\r\n" is one).
size_t past_break(std::string_view s, size_t i) {
  return s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? i + 2 : i + 1;
}

// From `i`, past white space and line breaks: the breaks met.
size_t breaks_from(std::string_view s, size_t& i) {
  size_t n = 0;
  while (i < s.size() && (is_white(s[i]) || is_break(s[i]))) {
    if (is_break(s[i])) {
      i = past_break(s, i);
      ++n;
    } else {
      ++i;
    }
  }
  return n;
}

// The escape of a double-quoted scalar after its backslash at `i` (moved past it); false for
// one YAML does not know.
bool read_escape(std::string_view s, size_t& i, std::string& out) {
  static constexpr std::string_view kSimple = "0abt\tnvfre \"/\\";
  static constexpr std::string_view kMeans = std::string_view("\0\a\b\t\t\n\v\f\r\x1b \"/\\", 14);
  if (i >= s.size()) return false;
  const char e = s[i++];
  if (const size_t k = kSimple.find(e); k != std::string_view::npos) {
    out += kMeans[k];
    return true;
  }
  char32_t c = 0;
  size_t digits = 0;
  switch (e) {
    case 'N': c = 0x85; break;
    case '_': c = 0xa0; break;
    case 'L': c = 0x2028; break;
    case 'P': c = 0x2029; break;
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default: return false;
  }
  for (size_t d = 0; d < digits; ++d, ++i) {
    if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    c = c * 16 +
        static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10);
  }
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
  append_utf8(out, c);
  return true;
}

// The single- or double-quoted scalar that begins at `at` of `s`, when it spans lines, as
// YAML reads it: white space around a line break taken off, one break read as a blank and n
// breaks as n - 1 line feeds, an escaped break (double quotes) as nothing. None for a scalar
// on one line or one this reader cannot take, which yaml-cpp's reading then stands for
// (yaml-cpp drops the line feeds that end a folded scalar: '\n\n    ' reads as '').
std::optional<std::string> folded_quoted_scalar(std::string_view s, size_t at) {
  if (at >= s.size() || (s[at] != '\'' && s[at] != '"')) return std::nullopt;
  const char q = s[at];
  std::string out;
  bool folded = false;
  for (size_t i = at + 1; i < s.size();) {
    const char c = s[i];
    if (c == q) {
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      return folded ? std::optional(std::move(out)) : std::nullopt;
    }
    if (q == '"' && c == '\\') {
      if (i + 1 < s.size() && is_break(s[i + 1])) {
        folded = true;
        i = past_break(s, i + 1);
        out.append(breaks_from(s, i), '\n');
        continue;
      }
      ++i;
      if (!read_escape(s, i, out)) return std::nullopt;
      continue;
    }
    if (is_white(c) || is_break(c)) {
      size_t j = i;
      while (j < s.size() && is_white(s[j])) ++j;
      if (j < s.size() && is_break(s[j])) {
        folded = true;
        const size_t n = breaks_from(s, j);
        out += n == 1 ? std::string(" ") : std::string(n - 1, '\n');
      } else {
        out.append(s.substr(i, j - i));
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

// Where a value stands ("quantize_parameters['b']['min'][0]"), as a chain of the callers'
// frames: the text is made only for a message, so that deep files cost no long texts.
struct Where {
  const Where* up = nullptr;
  std::string_view text;        // the root's text, or a key
  std::optional<size_t> index;  // a list element
  bool key_of = false;          // " key": the key of the map at `up`

  std::string str() const {
    std::string out = up ? up->str() : std::string();
    if (key_of) return out + " key";
    if (index) return out + fmt::format("[{}]", *index);
    if (!up) return std::string(text);
    return out + fmt::format("['{}']", text);
  }
};

struct YamlReader {
  const std::string& path;
  std::string_view source;  // the file's text
  // yaml-cpp reads the escapes "\N" and "\_" (which PyYAML writes for U+0085 and U+00A0)
  // as the single bytes 0x85 and 0xA0. In a file that is UTF-8 throughout such a byte can
  // only come from them, and is put back as the character.
  bool utf8 = true;
  // Aliases share one node, which a read expands at every use: the values made in all are
  // bounded by two a byte of the file and kSpareValues more (an alias-free file makes at most
  // one a byte), so that nested aliases cannot expand a small file into billions of values.
  static constexpr size_t kSpareValues = 1024;
  size_t bytes = 0;
  mutable size_t values = 0;
  // The collections being read, from the document down, by their place in the text: an
  // alias to one of them is a cycle.
  mutable std::unordered_multimap<size_t, YAML::Node> open;

  // The bytes of a binary scalar (its base64 text, line breaks and blanks aside).
  std::string binary(const YAML::Node& n, const Where& where) const {
    std::string text;
    for (char c : n.Scalar())
      if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    try {
      return base64_decode(text);
    } catch (const ValueError&) {
      bad(n, fmt::format("{} has the !!binary key '{}', which is no base64 text", where.str(), n.Scalar()));
    }
  }

  [[noreturn]] void bad(const YAML::Node& n, const std::string& what) const {
    if (n.Mark().is_null()) fail(logged, "The hybrid config '{}' is invalid: {}!", path, what);
    fail(logged, "The hybrid config '{}' is invalid at line {}: {}!", path, n.Mark().line + 1, what);
  }

  void count(const YAML::Node& n) const {
    if (++values > 2 * bytes + kSpareValues)
      bad(n, fmt::format("its aliases expand it to more than {} values (two a byte of its {} bytes, and {} more), "
                         "which no hybrid config needs",
                         2 * bytes + kSpareValues, bytes, kSpareValues));
  }

  // Enters collection `n` for the life of the guard; an alias to an enclosing one is refused.
  class Enter {
   public:
    Enter(const YamlReader& rd, const YAML::Node& n, const Where& where) : rd_(rd) {
      const auto pos = static_cast<size_t>(n.Mark().pos);
      for (auto [it, end] = rd_.open.equal_range(pos); it != end; ++it)
        if (it->second.is(n))
          rd_.bad(n, fmt::format("{} is an alias of a collection that holds it (an alias cycle), which has no end",
                                 where.str()));
      at_ = rd_.open.emplace(pos, n);
    }
    ~Enter() { rd_.open.erase(at_); }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    const YamlReader& rd_;
    std::unordered_multimap<size_t, YAML::Node>::iterator at_;
  };

  std::string text(const YAML::Node& n) const {
    if (n.Tag() == "!")
      if (std::optional<std::string> folded = folded_quoted_scalar(source, static_cast<size_t>(n.Mark().pos)))
        return *std::move(folded);
    const std::string& raw = n.Scalar();
    if (!utf8 || valid_utf8(raw)) return raw;
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      char32_t c;
      const size_t k = decode_utf8(raw, i, c);
      const auto b = static_cast<unsigned char>(raw[i]);
      if (k == 0 && (b == 0x85 || b == 0xa0)) {
        out += '\xc2';
        out += raw[i++];
        continue;
      }
      const size_t len = std::max<size_t>(k, 1);
      out.append(raw, i, len);
      i += len;
    }
    return out;
  }

  // A plain scalar's value; a number that no 64-bit value holds is refused.
  Value plain(const YAML::Node& n, const Where& where) const {
    const std::string s = text(n);
    if (std::optional<Value> v = yaml_plain_scalar(s)) return *std::move(v);
    bad(n, fmt::format("{} is the number {}, which does not fit a 64-bit {}", where.str(), abridged(s),
                       s.starts_with("0x") || s.starts_with("0o") ? "integer" : "float"));
  }

  Value value(const YAML::Node& n, const Where& where) const {
    count(n);
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return Value();
      case YAML::NodeType::Scalar:
        // A quoted scalar (non-specific tag "!") is text; a plain one is resolved.
        if (n.Tag() == "!") return text(n);
        if (n.Tag() != "?" && !n.Tag().empty())
          bad(n, fmt::format("{} has the unsupported tag '{}'", where.str(), n.Tag()));
        return plain(n, where);
      case YAML::NodeType::Sequence: {
        const Enter in(*this, n, where);
        List out;
        for (size_t i = 0; i < n.size(); ++i) out.push_back(value(n[i], Where{.up = &where, .index = i}));
        return out;
      }
      case YAML::NodeType::Map: return map(n, where);
    }
    return Value();
  }

  // A key of a map of tensor names: the name as written, quoted or not (a plain 1e3 or true
  // is the tensor "1e3" or "true", as the earlier files wrote names that read as text plain).
  std::string name(const YAML::Node& k, const Where& where) const {
    if (!k.IsScalar())
      bad(k, fmt::format("{} has a key that is no tensor name ({})", where.str(),
                         k.IsNull() ? "an empty or null key: quote the name" : "a collection"));
    if (k.Tag() == kBinaryTag) return binary(k, where);
    if (k.Tag() != "!" && k.Tag() != "?" && !k.Tag().empty())
      bad(k, fmt::format("{} has the key '{}' with the unsupported tag '{}'", where.str(), text(k), k.Tag()));
    return text(k);
  }

  // A map; with `names`, its keys are tensor names.
  Map map(const YAML::Node& n, const Where& where, bool names = false) const {
    if (names) count(n);
    const Enter in(*this, n, where);
    Map out;
    for (const auto& kv : n) {
      std::string key;
      if (names) {
        count(kv.first);
        key = name(kv.first, where);
      } else {
        const Value k = value(kv.first, Where{.up = &where, .key_of = true});
        if (!k.is_text()) bad(kv.first, fmt::format("{} has the key {}, which is no text", where.str(), repr(k)));
        key = k.as_text();
      }
      if (out.contains(key)) bad(kv.first, fmt::format("{}['{}'] is given twice", where.str(), key));
      out.insert_or_assign(key, value(kv.second, Where{.up = &where, .text = key}));
    }
    return out;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The name and dtype of a comment line "  #<name> : <dtype>  " (the name up to the blanks before
// its last colon); none for another line.
std::optional<std::pair<std::string_view, std::string_view>> commented_entry(std::string_view line) {
  size_t i = 0;
  skip(line, i, is_space);
  if (i >= line.size() || line[i] != '#') return std::nullopt;
  const size_t colon = line.rfind(':');
  if (colon == std::string_view::npos || colon < i) return std::nullopt;
  size_t at = colon + 1;
  skip(line, at, is_space);
  size_t end = line.size();
  while (end > at && is_space(line[end - 1])) --end;
  const std::string_view dtype = line.substr(at, end - at);
  if (!one_of(dtype, {"int8", "int16", "float16"})) return std::nullopt;
  size_t name_end = colon;
  while (name_end > i + 1 && is_space(line[name_end - 1])) --name_end;
  return std::pair{line.substr(i, name_end - i), dtype};
}

// Comment lines of the custom_quantize_layers block that read "#<name>: <dtype>" for a
// tensor whose name begins with "#": an edit written without quotes, which YAML drops.
void warn_commented_names(std::string_view text, const Map& params, const std::string& path) {
  bool in_layers = false;
  size_t line_no = 0;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    ++line_no;
    at = end + 1;
    if (!line.empty() && line.front() != ' ' && line.front() != '#') in_layers = line.starts_with(kLayers);
    if (!in_layers) continue;
    const auto entry = commented_entry(line);
    if (entry && params.contains(std::string(entry->first)))
      VEXALog::w(fmt::format(
          "The hybrid config '{}' line {}: '{}' is a YAML comment and changes nothing: a name that begins with '#' is "
          "written in quotes, \"{}\": {}",
          path, line_no, line, entry->first, entry->second));
  }
}

// The indent of a line "<indent>? !!binary |" (or ">", with "-" or "+", blanks and a "\r" at the
// end): the head of a binary key in block form; none for another line.
std::optional<size_t> binary_key_head(std::string_view line) {
  size_t i = 0;
  const size_t indent = skip(line, i, [](char c) { return c == ' '; });
  if (i >= line.size() || line[i++] != '?') return std::nullopt;
  if (!skip(line, i, [](char c) { return c == ' '; })) return std::nullopt;
  if (!line.substr(i).starts_with("!!binary")) return std::nullopt;
  i += 8;
  if (!skip(line, i, [](char c) { return c == ' '; })) return std::nullopt;
  if (i >= line.size() || (line[i] != '|' && line[i] != '>')) return std::nullopt;
  ++i;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
  skip(line, i, [](char c) { return c == ' ' || c == '\t'; });
  if (i < line.size() && line[i] == '\r') ++i;
  if (i != line.size()) return std::nullopt;
  return indent;
}

// PyYAML writes a binary key as a block scalar, "? !!binary |" with its base64 text on the
// lines below, which yaml-cpp does not read as a key. Each such key is put on its line in
// the flow form, !!binary "<base64>", its text's lines left blank (the line numbers stay).
std::string binary_keys_in_flow(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  bool changed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<size_t> head = binary_key_head(lines[i]);
    if (!head) continue;
    const size_t indent = *head;
    std::string base64;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const std::string& l = lines[j];
      const size_t first = l.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;  // a blank line of the text
      if (first <= indent) break;
      base64 += l.substr(first, l.find_last_not_of(" \t\r") + 1 - first);
      lines[j].clear();
    }
    lines[i] = std::string(indent, ' ') + "? !!binary \"" + base64 + "\"";
    changed = true;
    i = j - 1;
  }
  if (!changed) return std::string(text);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// ---- the walks between tensor pairs ---------------------------------------------------------

using ConstNodes = std::vector<const onnx::NodeProto*>;

struct Visit {
  ConstNodes order;
  std::unordered_set<const onnx::NodeProto*> seen;
  bool add(const onnx::NodeProto* n) {
    if (!seen.insert(n).second) return false;
    order.push_back(n);
    return true;
  }
};

// Depth first from `moving` towards `fixed` along producers (`reverse`) or consumers: a
// node is listed when first met and walked before its next sibling; `fixed` is listed but
// not walked beyond. An explicit stack keeps long chains off the call stack.
void walk(const IRGraph& ir, const onnx::NodeProto* fixed, const onnx::NodeProto* moving, bool reverse, Visit& visit) {
  if (!fixed || !moving || fixed == moving) return;
  auto neighbours = [&](const onnx::NodeProto* n) { return reverse ? ir.pre_nodes(*n) : ir.next_nodes(*n); };
  struct Frame {
    ConstNodes next;
    size_t i = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({neighbours(moving)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.next.size()) {
      stack.pop_back();
      continue;
    }
    const onnx::NodeProto* n = f.next[f.i++];
    if (!visit.add(n) || n == fixed) continue;
    stack.push_back({neighbours(n)});
  }
}

std::string name_text(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace

std::optional<Value> yaml_plain_scalar(std::string_view s) {
  if (s.empty() || one_of(s, {"~", "null", "Null", "NULL"})) return Value();
  if (one_of(s, {"true", "True", "TRUE"})) return Value(true);
  if (one_of(s, {"false", "False", "FALSE"})) return Value(false);
  if (int_form(s)) {
    int64_t v = 0;
    const bool hex = s.starts_with("0x"), oct = s.starts_with("0o");
    const char* b = s.data() + (hex || oct ? 2 : (s.front() == '+' ? 1 : 0));
    const auto r = std::from_chars(b, s.data() + s.size(), v, hex ? 16 : oct ? 8 : 10);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Value(v);
    if (hex || oct) return std::nullopt;
    // Beyond 64 bits: as a float.
    if (const std::optional<double> d = decimal_double(s)) return Value(*d);
    return std::nullopt;
  }
  if (float_form(s)) {
    if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos)
      return Value(std::nan(""));
    if (s.find("inf") != std::string::npos || s.find("Inf") != std::string::npos || s.find("INF") != std::string::npos)
      return Value(s.front() == '-' ? -INFINITY : INFINITY);
    if (const std::optional<double> d = decimal_double(s)) return Value(*d);
    return std::nullopt;
  }
  return Value(std::string(s));
}

std::string hybrid_cfg_text(const Map& hybrid_cfg, const OrderedMap<std::string, std::string>& comments,
                            const std::optional<std::string>& map_comment) {
  std::string out(kHeader);
  auto comment_at_column = [](std::string& line, const std::string& comment) {
    line += line.size() < kCommentColumn ? std::string(kCommentColumn - line.size(), ' ') : std::string(" ");
    line += "# " + comment;
  };
  auto section = [&](std::string_view key) -> const Map& {
    const auto it = hybrid_cfg.find(std::string(key));
    if (it == hybrid_cfg.end() || !it->second.is_map()) fail(logged, "The hybrid config has no map '{}'!", key);
    return it->second.as_map();
  };
  const Map& layers = section(kLayers);
  const Map& params = section(kParams);
  const auto binary = [](const Map& m) {
    return std::any_of(m.begin(), m.end(), [](const auto& kv) { return !valid_utf8(kv.first); });
  };
  if (binary(layers) || binary(params)) out += kBinaryHeader;
  std::string head = fmt::format("{}:{}", kLayers, layers.empty() ? " {}" : "");
  if (map_comment) comment_at_column(head, *map_comment);
  out += head + "\n";
  for (const auto& [name, dtype] : layers) {
    std::string line = entry_line("    ", name_key(name), scalar(dtype, fmt::format("{}['{}']", kLayers, name)));
    if (const auto c = comments.find(name); c != comments.end()) comment_at_column(line, c->second);
    out += line + "\n";
  }
  out += fmt::format("{}:{}\n", kParams, params.empty() ? " {}" : "");
  for (const auto& [name, rec] : params) {
    if (!rec.is_map()) fail(logged, "The {}['{}'] must be a dict, not {}!", kParams, name, repr(rec));
    out += entry_line("    ", name_key(name), "") + "\n";
    for (const auto& [field, v] : rec.as_map()) {
      const std::string where = fmt::format("{}['{}']['{}']", kParams, name, field);
      if (!v.is_list()) {
        out += entry_line("        ", text_scalar(field), scalar(v, where)) + "\n";
        continue;
      }
      if (v.as_list().empty()) {
        out += entry_line("        ", text_scalar(field), "[]") + "\n";
        continue;
      }
      out += entry_line("        ", text_scalar(field), "") + "\n";
      for (const Value& x : v.as_list()) out += fmt::format("        -   {}\n", scalar(x, where));
    }
  }
  return out;
}

namespace {

std::string lines_key(std::string_view section, std::string_view tensor, std::string_view field) {
  return fmt::format("{}:{}:{}:{}", section, tensor.size(), tensor, field);
}

}  // namespace

void HybridCfgLines::set(std::string_view section, std::string_view tensor, std::string_view field, size_t line) {
  lines_.insert_or_assign(lines_key(section, tensor, field), line);
}

std::optional<size_t> HybridCfgLines::line(std::string_view section, std::string_view tensor,
                                           std::string_view field) const {
  for (std::string_view f : {field, std::string_view()})
    if (const auto it = lines_.find(lines_key(section, tensor, f)); it != lines_.end()) return it->second;
  return std::nullopt;
}

Map parse_hybrid_cfg(std::string_view file_text, const std::string& path, HybridCfgLines* lines) {
  // yaml-cpp ends the text at a NUL byte, which no YAML text holds.
  if (const size_t nul = file_text.find('\0'); nul != std::string_view::npos)
    fail(logged,
         "The hybrid config '{}' is invalid at line {}: it holds a NUL byte (byte {}), which no YAML text holds!", path,
         std::count(file_text.begin(), file_text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1, nul);
  const std::string flow = binary_keys_in_flow(file_text);
  const std::string_view text = flow;
  YAML::Node doc;
  try {
    doc = YAML::Load(flow);
  } catch (const YAML::Exception& e) {
    // The two escapes of a UTF-16 surrogate pair, as JSON writes a character past U+FFFF, are
    // no YAML escape of one.
    unsigned code = 0;
    if (std::sscanf(e.msg.c_str(), "invalid unicode: %u", &code) == 1 && code >= 0xd800 && code <= 0xdfff)
      fail(logged,
           "The hybrid config '{}' is no valid YAML at line {}: the escape \\u{:04x} is one half of a UTF-16 "
           "surrogate pair, which a YAML text does not take: write the character itself or its escape of eight "
           "digits, \\U0001f600 for U+1F600!",
           path, e.mark.line + 1, code);
    if (e.mark.is_null()) fail(logged, "The hybrid config '{}' is no valid YAML: {}!", path, e.msg);
    fail(logged, "The hybrid config '{}' is no valid YAML at line {}: {}!", path, e.mark.line + 1, e.msg);
  }
  if (doc.IsNull() && doc.Mark().is_null())
    fail(logged,
         "The hybrid config '{}' holds no YAML document (it is empty or only comments): it must be a map of "
         "'custom_quantize_layers' and 'quantize_parameters'!",
         path);
  const YamlReader rd{path, text, valid_utf8(text), text.size()};
  if (!doc.IsMap()) rd.bad(doc, "the document must be a map of 'custom_quantize_layers' and 'quantize_parameters'");
  Map cfg;
  for (const auto& kv : doc) {
    const Value k = rd.value(kv.first, Where{.text = "hybrid config key"});
    if (!k.is_text()) rd.bad(kv.first, fmt::format("hybrid config has the key {}, which is no text", repr(k)));
    const std::string& key = k.as_text();
    if (cfg.contains(key)) rd.bad(kv.first, fmt::format("hybrid config['{}'] is given twice", key));
    // The two maps of tensor names take their keys as written.
    const bool names = (key == kLayers || key == kParams) && kv.second.IsMap();
    const Where top{.text = "hybrid config"};
    cfg.insert_or_assign(key, names ? Value(rd.map(kv.second, Where{.text = key}, true))
                                    : rd.value(kv.second, Where{.up = &top, .text = key}));
  }
  for (std::string_view key : {kLayers, kParams})
    if (!cfg.contains(std::string(key))) fail(logged, "The hybrid config '{}' has no '{}'!", path, key);
  const YAML::Node layers = doc[std::string(kLayers)];
  Value& lv = cfg.at(std::string(kLayers));
  if (lv.is_none()) lv = Map();
  if (!lv.is_map()) rd.bad(layers, fmt::format("'{}' must be a map of tensor names to dtypes", kLayers));
  for (const auto& kv : layers) {
    const std::string name = rd.name(kv.first, Where{.text = kLayers});
    if (lines) lines->set(kLayers, name, "", static_cast<size_t>(kv.first.Mark().line + 1));
    if (!cfg.at(std::string(kLayers)).as_map().at(name).is_text())
      rd.bad(kv.second, fmt::format("{}['{}'] must be a dtype text", kLayers, name));
  }
  const YAML::Node params = doc[std::string(kParams)];
  Value& pv = cfg.at(std::string(kParams));
  if (pv.is_none()) pv = Map();
  if (!pv.is_map()) rd.bad(params, fmt::format("'{}' must be a map of tensor names to records", kParams));
  for (const auto& kv : params) {
    const std::string name = rd.name(kv.first, Where{.text = kParams});
    if (lines) lines->set(kParams, name, "", static_cast<size_t>(kv.first.Mark().line + 1));
    if (!kv.second.IsMap()) rd.bad(kv.second, fmt::format("{}['{}'] must be a map", kParams, name));
    for (const auto& f : kv.second) {
      const std::string field = f.first.Scalar();
      if (lines) lines->set(kParams, name, field, static_cast<size_t>(f.first.Mark().line + 1));
      if ((field == qkey::min || field == qkey::max || field == qkey::scale || field == qkey::zero_point) &&
          !f.second.IsSequence())
        rd.bad(f.second, fmt::format("{}['{}']['{}'] must be a list", kParams, name, field));
      if (f.second.IsSequence())
        for (const auto& x : f.second)
          if (!x.IsScalar() || x.Tag() == "!" || !is_number(yaml_plain_scalar(x.Scalar())))
            rd.bad(x, fmt::format("{}['{}']['{}'] must hold numbers, not '{}'", kParams, name, field,
                                  x.IsScalar() ? x.Scalar() : std::string("a collection")));
    }
  }
  warn_commented_names(text, pv.as_map(), path);
  return cfg;
}

// ---- the quantiser's calls --------------------------------------------------------------------

Map Quantizer::_hybrid_custom(const std::string& path, const List& custom_hybrid) const {
  const IRGraph& g = graph();
  const std::string model_file = path.substr(0, path.find('.')) + ".model";
  std::vector<std::string> hybrid;
  std::unordered_set<std::string> in_hybrid;
  for (const Value& entry : custom_hybrid) {
    const bool pair =
        (entry.is_list() && entry.as_list().size() == 2) || (entry.is_tuple() && entry.as_tuple().size() == 2);
    if (!pair)
      fail(logged,
           "Custom hybrid quantization only supports single input name and singel output name, rewirte custom_hybrid");
    const Value& in = entry.is_list() ? entry.as_list()[0] : entry.as_tuple()[0];
    const Value& out = entry.is_list() ? entry.as_list()[1] : entry.as_tuple()[1];
    if (in.truthy() && !in.is_text()) fail(logged, "The input name {} must be a str", repr(in));
    if (out.truthy() && !out.is_text()) fail(logged, "The output name {} must be a str", repr(out));
    const std::string input_name = name_text(in), output_name = name_text(out);
    if (!in.is_text() || !g.operands.contains(input_name))
      fail(logged, "The input name {} is not exists. Please open the '{}' using netron to view the input name",
           input_name, model_file);
    if (!out.is_text() || !g.operands.contains(output_name))
      fail(logged, "The output name {} is not exists. Please open the '{}' using netron to view the output name",
           output_name, model_file);
    const ConstNodes consumers = g.next_nodes(input_name);
    if (consumers.empty())
      fail(logged, "The input name {} is read by no node, it can't start a custom_hybrid range!", input_name);
    const ConstNodes producers = g.pre_nodes(output_name);
    if (producers.empty())
      fail(logged, "The output name {} is made by no node, it can't end a custom_hybrid range!", output_name);
    const onnx::NodeProto* input_node = consumers.front();
    const onnx::NodeProto* output_node = producers.front();
    Visit backward, forward;
    backward.add(output_node);
    walk(g, input_node, output_node, /*reverse=*/true, backward);
    forward.add(input_node);
    walk(g, output_node, input_node, /*reverse=*/false, forward);
    ConstNodes nodes;
    for (const onnx::NodeProto* n : forward.order)
      if (backward.seen.contains(n)) nodes.push_back(n);
    if (nodes.empty()) {
      VEXALog::w(
          fmt::format("Cannot find the quantization layer corresponding to the ['{}', '{}'] in the "
                      "custom_hybrid, custom_quantize_layers in the {} is empty",
                      input_name, output_name, path));
      continue;
    }
    for (const onnx::NodeProto* n : nodes)
      for (const std::string& t : n->output())
        if (!in_hybrid.contains(t) && quant_tab_.contains(t)) {
          in_hybrid.insert(t);
          hybrid.push_back(t);
        }
  }
  const std::string dtype = integer_layers_only(g.npu_target) ? "int16" : "float16";
  Map result;
  for (const std::string& t : hybrid) result.insert_or_assign(t, dtype);
  return result;
}

Map Quantizer::save_hybrid_cfg(const std::string& path, bool proposal, int64_t proposal_dataset_size,
                               const List& custom_hybrid) {
  auto [cfg, text] = hybrid_cfg_file(path, proposal, proposal_dataset_size, custom_hybrid);
  write_file_atomic(path, text);
  return std::move(cfg);
}

std::pair<Map, std::string> Quantizer::hybrid_cfg_file(const std::string& path, bool proposal,
                                                       int64_t proposal_dataset_size, const List& custom_hybrid,
                                                       IRGraph* loaded) {
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path, ec)) VEXALog::w(fmt::format("The {} exists, rewrite it!", path));
  Map cfg;
  cfg.insert_or_assign(std::string(kLayers), Map());
  Map params;
  static constexpr std::string_view kFields[] = {qkey::qtype, qkey::qmethod, qkey::dtype,     qkey::min,
                                                 qkey::max,   qkey::scale,   qkey::zero_point};
  for (const auto& [name, rec] : quant_tab_) {
    if (text_is(rec, qkey::qmethod, qval::channel)) continue;
    Map out;
    for (std::string_view f : kFields) out.insert_or_assign(std::string(f), get_value(rec, f, name));
    for (std::string_view f : {qkey::ori_min, qkey::ori_max})
      if (const Value* v = find_key(rec, f)) out.insert_or_assign(std::string(f), *v);
    params.insert_or_assign(name, std::move(out));
  }
  cfg.insert_or_assign(std::string(kParams), std::move(params));
  // A proposal takes precedence over the user's tensor pairs; its similarities become comments.
  ProposalResult proposed;
  if (proposal) {
    // With a calibrator that refines, the proposal starts from the table its search makes of
    // this one, as step 2 makes it (on copies: the file holds the first pass's ranges).
    std::unique_ptr<IRGraph> searched_ir;
    QuantTab searched_tab;
    if (refines_ranges()) {
      searched_ir = graph().deepcopy();
      searched_tab = quant_tab_;
      searched_model(*searched_ir, searched_tab, cfg, hybrid_options(), nullptr, false);
    }
    HybridProposal planner(searched_ir ? *searched_ir : graph(), settings(), searched_ir ? searched_tab : quant_tab_,
                           cfg);
    planner.model_maker = proposal_model(/*as_step_two=*/true);
    planner.loaded = loaded;
    proposed = planner.proposal(proposal_dataset_size);
    cfg.at(std::string(kLayers)) = proposed.layers;
  } else if (!custom_hybrid.empty()) {
    cfg.at(std::string(kLayers)) = _hybrid_custom(path, custom_hybrid);
  }
  std::string text = hybrid_cfg_text(cfg, proposed.comments, proposed.map_comment);
  return {std::move(cfg), std::move(text)};
}

namespace {

// edit_notes over the graph `g` and the swept table `tab`.
EditNotes edit_notes_of(const IRGraph& g, const QuantTab& tab, const QuantTab& edited, const ProductRanges* products) {
  QuantOptimizer optimizer(g);
  optimizer.product_ranges = products;
  EditNotes notes;
  for (const auto& [name, rec] : tab) {
    const Value* cv = find_key(rec, qkey::custom);
    if (!cv || !cv->is_map()) continue;
    const Map& custom = cv->as_map();
    const std::vector<double> want_min = get_reals(custom, qkey::min_to, name);
    const std::vector<double> want_max = get_reals(custom, qkey::max_to, name);
    const std::vector<double> mn = get_reals(rec, qkey::min, name), mx = get_reals(rec, qkey::max, name);
    if (want_min.empty() || want_max.empty() || mn.empty() || mx.empty() ||
        (mn.front() == want_min.front() && mx.front() == want_max.front()))
      continue;
    if (const std::optional<std::string> source = range_follows(optimizer, edited, name))
      notes.emplace(name, fmt::format("    its range follows '{}' (the tensors of one quantised chain share a range): "
                                      "edit '{}'",
                                      *source, *source));
  }
  return notes;
}

}  // namespace

EditNotes Quantizer::edit_notes(const QuantTab& edited) const {
  return edit_notes_of(graph(), quant_tab_, edited, &product_ranges_);
}

void Quantizer::hybrid_model(IRGraph& g, QuantTab& tab, const Map& cfg, const HybridCfgOptions& options,
                             const ProductRanges* products, bool log) const {
  apply_hybrid_cfg(g, tab, cfg, options);
  // The table as edited, to tell for an edit that the sweeps override which tensor it follows.
  std::optional<QuantTab> edited;
  for (const auto& [name, rec] : tab)
    if (has_key(rec, qkey::custom)) {
      edited = tab;
      break;
    }
  quantizer_detail::optimize_table(g, tab, products, log);
  const EditNotes notes = edited ? edit_notes_of(g, tab, *edited, products) : EditNotes();
  compute_param(g, tab, settings(), &notes);
}

bool Quantizer::refines_ranges() { return (calibrator_ || settings().qalgorithm) && calibrator().refines(); }

HybridCfgOptions Quantizer::hybrid_options() {
  const QuantParam& p = settings();
  const bool keeps = (calibrator_ || p.qalgorithm) && calibrator().keeps_user_ranges();
  return {.update_range = true, .keep_range_edits = keeps, .quant_alg = p.qalgorithm, .repeat_tip = false};
}

void Quantizer::searched_model(IRGraph& g, QuantTab& tab, const Map& cfg, const HybridCfgOptions& options,
                               const ProductRanges* products, bool log) {
  hybrid_model(g, tab, without_layers(cfg), options, products, log);
  VEXALog::d(fmt::format("quantized_algorithm is {}, start re-quantization ...",
                         settings().qalgorithm ? enum_text(*settings().qalgorithm) : std::string_view("None")));
  if (calibrator().refine(g, settings(), tab)) {
    quantizer_detail::optimize_table(g, tab, products, log);
    compute_param(g, tab, settings());
  }
}

std::function<void(IRGraph&, QuantTab&, const Map&)> Quantizer::proposal_model(bool as_step_two) {
  HybridCfgOptions options = hybrid_options();
  // A searched table keeps the search's ranges: the layers alone are raised on it.
  options.update_range = !refines_ranges();
  // A proposal's configuration lists the layers it measured (no float16 fill is refused for
  // it) and each producer once.
  return [this, as_step_two, options](IRGraph& g, QuantTab& tab, const Map& cfg) {
    hybrid_model(g, tab, cfg, options, as_step_two ? nullptr : &product_ranges_, false);
  };
}

void Quantizer::load_hybrid_cfg(const Value& cfg, bool searched) {
  Value parsed;
  const Value* use = &cfg;
  HybridCfgLines lines;
  HybridCfgOptions::Where where;
  if (cfg.is_text()) {
    const std::string& path = cfg.as_text();
    parsed = parse_hybrid_cfg(read_file(path, "the hybrid quantization config", kTextFileLimit), path, &lines);
    use = &parsed;
    where = [&lines, path](std::string_view section, const std::string& tensor, std::string_view field) {
      if (const std::optional<size_t> line = lines.line(section, tensor, field))
        return fmt::format("The hybrid config '{}' line {}", path, *line);
      return fmt::format("The hybrid config '{}' at {}['{}']", path, section, tensor);
    };
  } else if (!cfg.is_map()) {
    fail(logged, "Meet unexpected error");
  }
  const QuantParam& p = settings();
  // The calibrator in force answers for the algorithm; settings without one keep no range
  // edit and are refused once the configuration is applied.
  const Calibrator* cal = calibrator_ || p.qalgorithm ? &calibrator() : nullptr;
  const std::string_view alg = p.qalgorithm ? enum_text(*p.qalgorithm) : std::string_view("None");
  const Map& whole = use->as_map();
  HybridCfgOptions options{.update_range = true,
                           .keep_range_edits = cal && cal->keeps_user_ranges(),
                           .quant_alg = p.qalgorithm,
                           .refuse_float16_fills = cfg.is_text(),  // the user's file (a proposal measured its own)
                           .where = std::move(where)};
  if (!cal || !cal->refines()) {
    hybrid_model(graph(), quant_tab_, whole, options, &product_ranges_);
    if (!cal) fail(logged, "Unsupport quantized_algorithm {}", alg);
    VEXALog::d(fmt::format("quantized_algorithm is {}, skip re-quantization!", alg));
    return;
  }
  // The search runs on the configuration with no layer raised; its layers are then raised on
  // the searched table, as the proposal measures them.
  const bool raises = lists_layers(whole);
  if (!searched) {
    if (raises) check_hybrid_cfg(whole, options);  // what the layers refuse, before the search
    searched_model(graph(), quant_tab_, whole, options, &product_ranges_, true);
  }
  if (!raises) return;
  options.update_range = false;
  hybrid_model(graph(), quant_tab_, whole, options, &product_ranges_);
}

void Quantizer::check_hybrid_cfg(const Map& cfg, HybridCfgOptions options) const {
  const std::unique_ptr<IRGraph> g = graph().deepcopy();
  g->verbose = true;  // the conversions' rule run draws no bars
  QuantTab tab = quant_tab_;
  options.repeat_tip = false;  // said when the layers are raised
  apply_hybrid_cfg(*g, tab, cfg, options);
}

}  // namespace vexa
