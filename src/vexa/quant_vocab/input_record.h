// What an input record of inputs_meta (the per-input description the load makes, one record
// per model input) holds beyond the device model's description of the input: the YUV front
// end that the build puts before the input, made once at load from inputs_yuv_fmt,
// mean_values and std_values. Every path reads it from the record, none from the
// configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

// The record's key of the front end: absent when no inputs_yuv_fmt was configured, none on
// an input without a format, else a map {"fmt": "nv12" | "nv21", "mean": the configured
// means of the input or none, "std": the configured deviations or none}. The front end swaps
// the colours where the record's "rgb2bgr" is true.
inline constexpr std::string_view kYuvKey = "yuv";

struct YuvFront {
  YuvFmt fmt = YuvFmt::nv12;
  // The configured values (none: the key was not configured, and the block applies none).
  std::optional<std::vector<double>> mean, std;
};

// The record's entry for `front` (none: an input without a format).
Value yuv_entry(const std::optional<YuvFront>& front);
// The front end of input `name`'s record: none for an input without one; an entry that does
// not read fails naming the input.
std::optional<YuvFront> yuv_front(const Map& record, std::string_view name);
// Whether any input record of inputs_meta ("attrs") holds the key, and whether any holds a
// front end.
bool yuv_configured(const Map& inputs_meta);
bool has_yuv_input(const Map& inputs_meta);

// The record as the device model describes the input: without the engine's own keys.
Value device_record(const Value& record);

}  // namespace vexa
