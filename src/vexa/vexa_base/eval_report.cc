/*
 * Turns the raw texts and figures of the board evaluations into report parts and has no state of
 * its own. For performance, the version gate decides whether the profile text is worth a table,
 * and the table builder then splits it into words and quotes them as CSV rows. For memory, figures
 * are parsed strictly out of profile lines and later scaled for display. Malformed memory figures
 * raise an error, while unsuitable versions and table lines are just passed over.
 */
#include "vexa/vexa_base/eval_report.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

namespace {

using platform_detail::split_ws;

// An empty text is no number, and signs are refused too.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty pieces are kept: "1." gives "1" and "", and an empty text gives one empty piece, so the
// result is never empty.
std::vector<std::string> split_at(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é" adds
  // one.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string format_freq_info(const OrderedMap<std::string, FreqList>& freq_info) {
  std::string out;
  for (const auto& [key, title] : {std::pair{"cpu", "CPU"}, std::pair{"npu", "NPU"}, std::pair{"ddr", "DDR"}}) {
    out += fmt::format("{} Current Frequency List:\n", title);
    const auto it = freq_info.find(key);
    // A missing key and a key without a list both read as unknown; an empty list leaves the title
    // alone.
    if (it == freq_info.end() || !it->second) {
      out += "    - Unknown\n";
      continue;
    }
    for (const auto& v : *it->second) out += fmt::format("    - {}\n", v);
  }
  return out;
}

bool perf_csv_gate(const std::optional<std::string>& drv_rt_ver) {
  if (!drv_rt_ver || drv_rt_ver->empty()) return false;
  const std::vector<std::string> words = split_ws(*drv_rt_ver);
  if (words.size() < 2) return false;
  // The version is the second word, and only its first two parts are looked at.
  const std::vector<std::string> parts = split_at(words[1], '.');
  if (parts.size() < 2 || !all_digits(parts[0]) || !all_digits(parts[1])) return false;
  // Digit runs longer than any version compare by length first.
  auto at_least = [](const std::string& digits, int64_t v) {
    // Leading zeros are dropped, so "06" is 6. At most 18 digits reach stoll, which fit its type.
    const size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos) return v <= 0;
    if (digits.size() - nz > 18) return true;
    return std::stoll(digits.substr(nz)) >= v;
  };
  return at_least(parts[0], 1) && at_least(parts[1], 6);
}

// Quotes only cells that hold a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_row(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out + "\r\n";
}

std::string perf_csv(std::string_view perf_text) {
  std::string out;
  size_t n_tab = 0;
  for (const std::string& line : split_at(perf_text, '\n')) {
    // Everything before the "ID" line is skipped. That line sets the column count and goes on to
    // become the first row.
    if (n_tab == 0) {
      if (!line.starts_with("ID")) continue;
      n_tab = split_ws(line).size();
    }
    if (line.starts_with("Total")) break;
    const std::vector<std::string> words = split_ws(line);
    // A line with another number of words than the header is left out.
    if (words.size() == n_tab) out += csv_row(words);
  }
  return out;
}

// Reads what stands between the first and second colon: "Total Memory: 2048" gives 2048, while
// "2048 KB" is an error.
int64_t memory_figure(std::string_view line) {
  const std::vector<std::string> fields = split_at(line, ':');
  if (fields.size() < 2) fail("The memory profile line '{}' holds no ':' before its figure", line);
  std::string_view f = strip_space(fields[1]);
  const std::string_view whole = f;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no "+"; the digit test then refuses a
  // second sign.
  if (!f.empty() && (f.front() == '+' || f.front() == '-')) {
    negative = f.front() == '-';
    f.remove_prefix(1);
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || !all_digits(f) || ec != std::errc() || end != f.data() + f.size())
    fail("The memory profile line '{}' gives '{}', which is no whole number of bytes", line, whole);
  return negative ? -v : v;
}

// Steps of 1024: 1023 stays "1023" Byte, 1536 becomes "1.50" KiB. Negative values stay in bytes.
std::pair<std::string, std::string> readable_value(int64_t value) {
  if (value < 1024) return {"Byte", std::to_string(value)};
  if (value < 1048576) return {"KiB", fmt::format("{:.2f}", static_cast<double>(value) / 1024.0)};
  return {"MiB", fmt::format("{:.2f}", static_cast<double>(value) / 1048576.0)};
}

}  // namespace vexa
