// The text work of the board evaluations: the frequency report, the performance table's
// CSV form and its version gate, the memory profile's figures and readable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

// The mark of the performance lines an older runtime library writes.
inline constexpr std::string_view kPerfMarker = "[VEXA_PERF]";

// The count of characters of a UTF-8 text (code points).
size_t utf8_length(std::string_view text);

// "CPU Current Frequency List:\n" and one "    - {}\n" per value ("    - Unknown\n" for an
// unread list), then the same for "npu" and "ddr".
std::string format_freq_info(const OrderedMap<std::string, FreqList>& freq_info);

// True when the runtime line of the driver version has a second word whose first two
// dot-separated parts are decimal numbers, the first at least 1 and the second at least 6.
bool perf_csv_gate(const std::optional<std::string>& drv_rt_ver);

// One CSV row: cells joined by ",", a cell quoted (quotes doubled) when it holds a comma, a
// quote, a CR or an LF; ended by CR LF.
std::string csv_row(const std::vector<std::string>& cells);
// The per-layer table of a performance text as CSV: from the first line that begins with
// "ID" (the header, whose word count is the row width) up to a line that begins with
// "Total", each line of exactly that many words one row. Nothing without a header.
std::string perf_csv(std::string_view perf_text);

// The figure of a memory profile line: its second ":"-separated field as a decimal integer.
// A line without ":" or with another field throws ValueError naming the line.
int64_t memory_figure(std::string_view line);
// (unit, value text): "Byte" below 1024, "KiB" below 1048576, "MiB" above, with two decimals.
std::pair<std::string, std::string> readable_value(int64_t value);

}  // namespace vexa
