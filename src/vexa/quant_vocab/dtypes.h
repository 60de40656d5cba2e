// The dtype vocabulary of quantisation records: short names, element sizes, integer
// ranges, bit widths, conversion sub-records and the range that scales and zero points
// stand for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

// "8" -> "int8", "i16" -> "int16", "u4" -> "uint4" (the fifteen short names of 4 to 64
// bits); any other name is returned unchanged.
std::string get_dtype(std::string_view dtype);
inline std::string get_dtype(const char* dtype) { return get_dtype(std::string_view(dtype)); }
// The same for a loose value: text is expanded, any other value comes back as it is.
Value get_dtype(const Value& dtype);

// Bytes per element for tiling: "int8" 1; "int16", "fp16" and "float32" 2 (so the table
// reads); any other name warns "Get dtype bytes error for {}, use default 2" and gives 2.
int64_t get_dtype_bytes(std::string_view dtype);

// (lowest, highest) integer of the type, after get_dtype: "int4" (-8, 7), the signed and
// unsigned integer types of 8 to 64 bits their limits. Any other name (float types,
// "uint4") throws ValueError; so does "uint64", whose top does not fit the result.
std::pair<int64_t, int64_t> get_dtype_min_max(std::string_view dtype);

// The bit count written in a short name: "i8" 8, "u16" 16, "16" 16; throws ValueError for
// a text that is not a number after an optional leading i/u ("int8", "").
int64_t _get_bit_width(std::string_view dtype);

// The conversion sub-record of `par` for node `name` (the stored map, not a copy), or
// nullptr for no record, an empty one, no `fake_convert` or an unknown node name.
QuantRecord* _get_fake_cvt(QuantRecord* par, std::string_view name);
const QuantRecord* _get_fake_cvt(const QuantRecord* par, std::string_view name);

// Per channel, ((qmin - zp) * scale, (qmax - zp) * scale) with (qmin, qmax) the range of
// `dtype` and qmin = -qmax for qtype "sym". Lists of different length abort with
// "Meet error, len(scale) {} != len(zp) {}".
std::pair<std::vector<double>, std::vector<double>> get_min_max_from_scale_zp(
    const std::vector<double>& scale, const std::vector<int64_t>& zp, std::string_view dtype,
    std::optional<std::string_view> qtype = std::nullopt);

// True for "int4", "int8", "int16" and "int32": the types that get a scale from a range.
bool is_quant_dtype(std::string_view dtype);
// True for "int4", "int8" and "int16" (the integer records of dtype legalisation).
bool is_narrow_int_dtype(std::string_view dtype);

}  // namespace vexa
