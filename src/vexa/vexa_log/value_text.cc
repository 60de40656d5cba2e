/*
 * Renders values as short text, with arrays laid out the way numpy prints them. numpy_str_1d picks
 * a formatter by element type, then joins the words and wraps the lines. Floats go through
 * shortest(), which yields decimal digits, then positional() or scientific(), which round and
 * split them into Parts. format_floats chooses one notation for the whole array and pads the parts
 * to common widths, so it must see every element before it writes the first.
 */
#include "vexa/vexa_log/value_text.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace vexa {
namespace value_text_detail {

std::string cap(std::string s) {
  // An overlong text is replaced whole, not cut; one of exactly kMaxText characters still passes.
  if (s.size() > kMaxText) return "...";
  return s;
}

std::string array_text(const Array& a) {
  std::string s = "shape - " + shape_str(a.shape());
  if (a.size() <= 10) s += " value - " + numpy_str_1d(a);
  return s;
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
  // mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

}  // namespace value_text_detail

namespace {

// A finite decimal 0.d1d2...dn * 10^point with no leading or trailing zero digits
// (zero: empty digits).
struct Decimal {
  bool neg = false;
  std::string digits;
  // Places the decimal point relative to the first digit: 12.5 is "125" with point 2, and 0.00125
  // is "125" with point -2.
  int point = 0;
};

// Shortest round-trip decimal of x in its own element type.
template <class T>
Decimal shortest(T x) {
  // Expects a finite x: the parser below would take the letters of "nan" or "inf" for digits.
  std::string s;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    s = fmt::format("{}", x);
  } else {
    // float16 / bfloat16: fewest significant digits that read back as the same value.
    const float f = static_cast<float>(x);
    // Tries one to nine significant digits; nine are enough to tell any two floats apart, so the
    // loop ends with a usable text.
    for (int p = 0; p < 9; ++p) {
      s = fmt::format("{:.{}e}", f, p);
      if (T(std::strtof(s.c_str(), nullptr)) == x) break;
    }
  }
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  }
  int int_len = 0;
  bool in_frac = false;
  int exp10 = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      in_frac = true;
    } else if (c == 'e' || c == 'E') {
      // fmt may choose exponent form for large or small values, so both notations are parsed; atoi
      // accepts the sign.
      exp10 = std::atoi(s.c_str() + i + 1);
      break;
    } else {
      d.digits += c;
      if (!in_frac) ++int_len;
    }
  }
  // For "1.5e-05" one integer digit and exponent -5 give point -4, that is 0.15 * 10^-4.
  d.point = int_len + exp10;
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  // Each leading zero dropped moves the point left: "0.00125" collects "000125" with point 1,
  // loses three zeros and ends at -2.
  d.point -= static_cast<int>(lead);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
  return d;
}

// Rounds to `keep` significant digits (half away from zero on the decimal digits).
void round_digits(Decimal& d, int keep) {
  if (keep >= static_cast<int>(d.digits.size())) return;
  // The first digit lies more than one place below the last one kept, so the value rounds to zero.
  if (keep < 0) {
    d.digits.clear();
    d.point = 0;
    return;
  }
  const bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    // Carries through trailing nines. 9.996 kept to three digits becomes "000" with a carry left
    // over, so a '1' goes in front and the point moves from 1 to 2, giving 10. With `keep` 0 the
    // loop is skipped and the '1' is the whole result.
    int i = keep - 1;
    while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') d.digits[static_cast<size_t>(i--)] = '0';
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.point;
    } else {
      ++d.digits[static_cast<size_t>(i)];
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
}

constexpr int kPrecision = 8;  // numpy's default print precision

struct Parts {
  std::string int_part;  // sign included
  std::string frac;
  std::string exp;  // scientific only: exponent digits without sign
  bool exp_neg = false;
};

Parts positional(Decimal d) {
  // Counts from the first digit, so adding the point leaves at most eight digits after the decimal
  // point, whatever the size of the value.
  round_digits(d, d.point + kPrecision);
  Parts p;
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    p.int_part = "0";
    // Zero has no digits and keeps an empty fraction, so it prints as "0."; a negative zero still
    // gets its sign below.
    if (n) p.frac = std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  } else if (d.point >= n) {
    p.int_part = d.digits + std::string(static_cast<size_t>(d.point - n), '0');
  } else {
    p.int_part = d.digits.substr(0, static_cast<size_t>(d.point));
    p.frac = d.digits.substr(static_cast<size_t>(d.point));
  }
  if (d.neg) p.int_part.insert(0, "-");
  return p;
}

Parts scientific(Decimal d) {
  round_digits(d, kPrecision + 1);
  Parts p;
  if (d.digits.empty()) d.digits = "0", d.point = 1;
  p.int_part = (d.neg ? "-" : "") + d.digits.substr(0, 1);
  p.frac = d.digits.substr(1);
  // Decimal puts the point before the first digit and scientific notation after it, hence one
  // less: 12.5 has point 2 and exponent 1.
  const int e = d.point - 1;
  p.exp_neg = e < 0;
  p.exp = std::to_string(std::abs(e));
  return p;
}

// numpy's FloatingFormat with its defaults (maxprec, precision 8, sign '-').
template <class T>
std::vector<std::string> format_floats(std::span<const T> vals) {
  std::vector<double> wide;
  // The widened copies serve only for classification and range; digits come from the original
  // elements, so that a float is not printed with a double's digits.
  for (T v : vals) wide.push_back(static_cast<double>(cast_value<double>(v)));
  double max_abs = 0, min_abs = 0;
  bool any_nonzero = false;
  for (double v : wide) {
    // Zeros and non-finite values have no say in the notation; a zero would also make the ratio
    // below divide by zero.
    if (!std::isfinite(v) || v == 0) continue;
    const double a = std::fabs(v);
    if (!any_nonzero) max_abs = min_abs = a, any_nonzero = true;
    max_abs = std::max(max_abs, a);
    min_abs = std::min(min_abs, a);
  }
  // The ratio must exceed 1000: [1, 1000] stays positional, while [0.5, 1000] has a ratio of 2000
  // and goes scientific.
  const bool exp_format = any_nonzero && (max_abs >= 1e8 || min_abs < 0.0001 || max_abs / min_abs > 1000);

  std::vector<std::optional<Parts>> parts;
  size_t pad_left = 0, pad_right = 0, precision = 0, exp_size = 2;
  bool any_finite = false;
  for (size_t i = 0; i < vals.size(); ++i) {
    if (!std::isfinite(wide[i])) {
      // An empty entry marks a non-finite value and keeps `parts` aligned with `vals` by index.
      parts.emplace_back();
      continue;
    }
    any_finite = true;
    Parts p = exp_format ? scientific(shortest(vals[i])) : positional(shortest(vals[i]));
    pad_left = std::max(pad_left, p.int_part.size());
    pad_right = std::max(pad_right, p.frac.size());
    exp_size = std::max(exp_size, p.exp.size());
    parts.push_back(std::move(p));
  }
  if (exp_format) {
    precision = pad_right;
    // From here on pad_right covers everything after the point: the fraction, "e", the sign and
    // the exponent digits.
    pad_right = exp_size + 2 + precision;
  }
  if (!any_finite) pad_left = pad_right = 0;
  bool neg_inf = false, all_finite = true;
  for (double v : wide) {
    all_finite = all_finite && std::isfinite(v);
    neg_inf = neg_inf || (std::isinf(v) && v < 0);
  }
  if (!all_finite) {
    // Non-finite values widen the field when needed ("nan", "inf", "-inf").
    const size_t offset = pad_right + 1;
    // The field already has pad_left, the point and pad_right. For an array of nothing but nan the
    // offset is 1, so pad_left becomes 2 and the width 3.
    const size_t need = neg_inf ? 4 : 3;
    if (need > offset) pad_left = std::max(pad_left, need - offset);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < vals.size(); ++i) {
    std::string s;
    if (!parts[i]) {
      const double v = wide[i];
      s = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
      const size_t width = pad_left + pad_right + 1;
      if (s.size() < width) s.insert(0, width - s.size(), ' ');
    } else {
      const Parts& p = *parts[i];
      s = std::string(pad_left - p.int_part.size(), ' ') + p.int_part + ".";
      if (exp_format) {
        // Fractions are filled with zeros here but with blanks in positional form: [1e8, 1.5]
        // gives "1.0e+08" and "1.5e+00", while [1.5, 2.25] gives "1.5 " and "2.25".
        s += p.frac + std::string(precision - p.frac.size(), '0');
        s += p.exp_neg ? "e-" : "e+";
        s += std::string(exp_size - p.exp.size(), '0') + p.exp;
      } else {
        s += p.frac + std::string(pad_right - p.frac.size(), ' ');
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string numpy_str_1d(const Array& a) {
  std::vector<std::string> words;
  visit_dtype(a.dtype(), [&]<class T>() {
    const std::span<const T> vals = a.values<T>();
    if constexpr (std::is_same_v<T, bool>) {
      // The blank makes both words five characters wide, so that columns line up.
      for (bool b : vals) words.push_back(b ? " True" : "False");
    } else if constexpr (detail::is_half_like_v<T> || std::is_floating_point_v<T>) {
      words = format_floats(vals);
    } else {
      size_t width = 0;
      for (T v : vals) {
        words.push_back(fmt::format("{}", detail::widen(v)));
        width = std::max(width, words.back().size());
      }
      // Right-aligns integers to the widest, which is known only once all are formatted.
      for (auto& w : words) w.insert(0, width - w.size(), ' ');
    }
  });
  // numpy wraps at 75 columns, continuing after one blank.
  constexpr size_t kWidth = 75 - 1;
  const std::string indent = " ";
  std::string s, line = indent;
  for (size_t i = 0; i < words.size(); ++i) {
    // The second condition keeps a word wider than the line from leaving an empty line before it.
    const bool wrap = line.size() + words[i].size() > kWidth && line.size() > indent.size();
    if (wrap) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      s += line + "\n";
      line = indent;
    }
    line += words[i];
    if (i + 1 < words.size()) line += " ";
  }
  s += line;
  // The opening bracket takes the place of the first line's indent, so continuation lines align
  // under the first element; an empty array gives "[]".
  return "[" + s.substr(indent.size()) + "]";
}

}  // namespace vexa
