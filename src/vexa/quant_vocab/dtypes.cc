/*
 * Answers questions about dtype names by linear search in small constant tables, and turns scales
 * and zero points back into real ranges. Short names are expanded first where integer limits are
 * looked up, and the scale conversion builds on those limits; the byte sizes and the two type
 * predicates compare the name as given. Unknown names are handled differently by each lookup:
 * expansion passes them through, the byte size warns and falls back, and the limits fail. A
 * separate pair of lookups finds a node's conversion sub-record inside a quantisation record.
 */
#include "vexa/quant_vocab/dtypes.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "support/error.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

struct Alias {
  std::string_view key, full;
};
// A bare number means the signed type, so "8" and "i8" both give "int8"; unsigned types need the
// "u".
constexpr std::array<Alias, 15> kAliases{{{"u4", "uint4"},
                                          {"i4", "int4"},
                                          {"4", "int4"},
                                          {"u8", "uint8"},
                                          {"i8", "int8"},
                                          {"8", "int8"},
                                          {"u16", "uint16"},
                                          {"i16", "int16"},
                                          {"16", "int16"},
                                          {"u32", "uint32"},
                                          {"i32", "int32"},
                                          {"32", "int32"},
                                          {"u64", "uint64"},
                                          {"i64", "int64"},
                                          {"64", "int64"}}};

struct Size {
  std::string_view name;
  int64_t bytes;
};
// "float32" is 2 and half precision is spelled "fp16": the tiling rule relies on these.
constexpr std::array<Size, 4> kBytes{{{"int8", 1}, {"int16", 2}, {"fp16", 2}, {"float32", 2}}};

struct Range {
  std::string_view name;
  int64_t lo, hi;
};
// Limits are held as int64_t, which is why "uint64" has no row and gets its own error in
// get_dtype_min_max.
constexpr std::array<Range, 8> kRanges{{{"int4", -8, 7},
                                        {"int8", INT8_MIN, INT8_MAX},
                                        {"uint8", 0, UINT8_MAX},
                                        {"int16", INT16_MIN, INT16_MAX},
                                        {"uint16", 0, UINT16_MAX},
                                        {"int32", INT32_MIN, INT32_MAX},
                                        {"uint32", 0, UINT32_MAX},
                                        {"int64", INT64_MIN, INT64_MAX}}};

}  // namespace

std::string get_dtype(std::string_view dtype) {
  for (const Alias& a : kAliases)
    if (a.key == dtype) return std::string(a.full);
  return std::string(dtype);
}

Value get_dtype(const Value& dtype) {
  // The string_view selects the text overload above instead of calling this one again.
  return dtype.is_text() ? Value(get_dtype(std::string_view(dtype.as_text()))) : dtype;
}

// Short names are not expanded here: "int8" gives 1, but "i8" misses the table and takes the
// warning and the default of 2.
int64_t get_dtype_bytes(std::string_view dtype) {
  for (const Size& s : kBytes)
    if (s.name == dtype) return s.bytes;
  VEXALog::w(fmt::format("Get dtype bytes error for {}, use default 2", dtype));
  return 2;
}

std::pair<int64_t, int64_t> get_dtype_min_max(std::string_view dtype) {
  // Expansion lets "u8" find the row of "uint8" and give (0, 255). "u4" becomes "uint4", which has
  // no row, and ends in the last failure.
  const std::string n = get_dtype(dtype);
  for (const Range& r : kRanges)
    if (r.name == n) return {r.lo, r.hi};
  if (n == "uint64") fail("The range of 'uint64' does not fit in 64-bit signed integers");
  fail("Invalid integer data type '{}'.", n);
}

int64_t _get_bit_width(std::string_view dtype) {
  if (dtype.empty()) fail("Can not get the bit width of an empty dtype");
  std::string_view digits = dtype;
  // Only one leading letter is dropped, so "i16" leaves "16", while "int8" leaves "nt8" and fails
  // below.
  if (const char c = dtype[0]; c == 'i' || c == 'u' || c == 'I' || c == 'U') digits.remove_prefix(1);
  int64_t bits = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer must be checked too; without that "8x" would pass as 8.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    fail("invalid literal for int() with base 10: '{}'", digits);
  return bits;
}

QuantRecord* _get_fake_cvt(QuantRecord* par, std::string_view name) {
  if (!par || par->empty()) return nullptr;
  // The key is looked up first, so a record without conversions returns nullptr before get_map is
  // asked for the map.
  Value* cvt = find_key(*par, qkey::fake_convert);
  if (!cvt) return nullptr;
  Map& subs = get_map(*par, qkey::fake_convert);
  auto it = subs.find(std::string(name));
  if (it == subs.end()) return nullptr;
  // An unknown node is an ordinary nullptr, but an entry that exists and is not a map is an error
  // naming the record and the node.
  if (!it->second.is_map()) fail("quant_tab['{}']['fake_convert']['{}'] must be a dict", record_label(*par), name);
  return &it->second.as_map();
}

const QuantRecord* _get_fake_cvt(const QuantRecord* par, std::string_view name) {
  // Shares the lookup above; the const return type keeps callers from writing through the result.
  return _get_fake_cvt(const_cast<QuantRecord*>(par), name);
}

std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(const std::vector<double>& scale,
                                                                              const std::vector<int64_t>& zp,
                                                                              std::string_view dtype,
                                                                              std::optional<std::string_view> qtype) {
  auto [qmin, qmax] = get_dtype_min_max(dtype);
  // Symmetric types drop the extra negative value: for "int8" qmin goes from -128 to -127, so a
  // zero point of 0 gives bounds of equal size.
  if (qtype && *qtype == qval::sym) qmin = -qmax;
  if (scale.size() != zp.size()) fail(logged, "Meet error, len(scale) {} != len(zp) {}", scale.size(), zp.size());
  std::vector<double> lo, hi;
  lo.reserve(scale.size());
  hi.reserve(scale.size());
  for (size_t i = 0; i < scale.size(); ++i) {
    // Integer differences are exact (as Python's); only the product rounds.
    int64_t dlo = 0, dhi = 0;
    // Large zero points can leave the 64-bit range, as "int64" with zero point 1 does at qmin - 1;
    // signed overflow is undefined in C++, hence the checked subtraction.
    if (__builtin_sub_overflow(qmin, zp[i], &dlo) || __builtin_sub_overflow(qmax, zp[i], &dhi))
      fail("The zero point {} does not fit the range of '{}'", zp[i], dtype);
    // For "int8" with scale 0.5 and zero point 10, lo is (-128 - 10) * 0.5 = -69 and hi is (127 -
    // 10) * 0.5 = 58.5.
    lo.push_back(static_cast<double>(dlo) * scale[i]);
    hi.push_back(static_cast<double>(dhi) * scale[i]);
  }
  return {std::move(lo), std::move(hi)};
}

// Full names only: a short name such as "i8" gives false unless the caller expands it with
// get_dtype first.
bool is_quant_dtype(std::string_view dtype) {
  return dtype == "int4" || dtype == "int8" || dtype == "int16" || dtype == "int32";
}

bool is_narrow_int_dtype(std::string_view dtype) { return dtype == "int4" || dtype == "int8" || dtype == "int16"; }

}  // namespace vexa
