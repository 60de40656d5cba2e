// Configuration: optimisation level, quantisation and float data types, custom_string and
// the YUV input formats.
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/config_view.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::config_steps {

namespace {

// The older names of quantised data types and the names they stand for, tried in order.
constexpr std::pair<std::string_view, QuantizedDtype> kLegacyDtypes[] = {
    {"asymmetric_quantized-8", QuantizedDtype::w8a8},
    {"asymmetric_quantized-16", QuantizedDtype::w16a16i},
    {"dynamic_fix_point_quantized-16", QuantizedDtype::w16a16i_dfp},
};

// Characters (code points) of UTF-8 text.
size_t code_points(const std::string& s) {
  size_t n = 0;
  // In UTF-8 each byte after the first of a character has the form 10xxxxxx, which the mask turns
  // into 0x80. Skipping those counts one per character: "é" is the bytes C3 A9, and only C3 is
  // counted.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Checks the quantisation settings and writes corrected values back into args, so the committed
// settings hold the level, type names and overrides that are really in force.
void quantization(ConfigArgs& args, NpuTarget npu_target) {
  Value& level = arg(args, "optimization_level");
  if (!level.is_number()) fail(logged, "Invalid optimization_level '{:s}', expect an integer in [0, 3]!", level);
  // Out-of-range levels are moved to the nearest limit with a warning instead of being refused: -1
  // becomes 0 and 5 becomes 3.
  if (level.as_number() < 0) {
    VEXALog::w(fmt::format("Invalid optimization_level '{:s}', Set it to '0'!", level));
    level = 0;
  }
  if (level.as_number() > 3) {
    VEXALog::w(fmt::format("Invalid optimization_level '{:s}', Set it to '3'!", level));
    level = 3;
  }

  parse_setting<QuantAlgorithm>(arg(args, "quantized_algorithm"), "quantized_algorithm");

  Value& dtype = arg(args, "quantized_dtype");
  // Older names must be replaced before the parse below: "asymmetric_quantized-8" is rewritten to
  // the text of w8a8, and messages from then on show the new name.
  if (dtype.is_text())
    for (const auto& [legacy, name] : kLegacyDtypes)
      if (dtype.as_text() == legacy) {
        dtype = enum_text(name);
        break;
      }
  QuantizedDtype qdtype = parse_setting<QuantizedDtype>(dtype, "quantized_dtype");
  // Overrides whatever quantized_dtype was given. Both the parsed value and its text are set, and
  // before the platform check, so the override is refused on a chip without w8a16 just like a
  // direct request.
  if (arg(args, "quantize_weight").truthy()) {
    VEXALog::w(
        "The quantize_weight function is about to be deprecated, use quantized_dtype = 'w8a16' instead of this "
        "function!");
    qdtype = QuantizedDtype::w8a16;
    dtype = enum_text(qdtype);
  }
  if (qdtype == QuantizedDtype::w8a16 && npu_target != NpuTarget::t4 && npu_target != NpuTarget::f2)
    fail(logged, "The quantized_dtype = '{:s}' not support in '{:s}'!", dtype, arg(args, "target_platform"));

  parse_setting<QuantMethod>(arg(args, "quantized_method"), "quantized_method");

  const Value& fdt = arg(args, "float_dtype");
  if (parse_setting<FloatDtype>(fdt, "float_dtype") == FloatDtype::tfloat32 && npu_target == NpuTarget::lite)
    fail(logged, "Invalid float_dtype '{:s}' in '{:s}'! {:s} runs float16 or bfloat16 layers.", fdt,
         arg(args, "target_platform"), arg(args, "target_platform"));

  const Value& custom = arg(args, "custom_string");
  if (!custom.is_none()) {
    if (!custom.is_text()) fail(logged, "The custom_string must be a string!");
    // Counted in characters, not bytes: 1023 three-byte characters pass although they take 3069
    // bytes, and 1024 of any kind are refused.
    if (code_points(custom.as_text()) >= 1024) fail(logged, "The length of custom_string must be less than 1024!");
  }

  const Value& yuv = arg(args, "inputs_yuv_fmt");
  if (!yuv.is_none()) {
    if (!yuv.is_list()) fail(logged, "The inputs_yuv_fmt must be a list!");
    // None means the setting is unused; an empty list is refused rather than read the same way.
    if (yuv.as_list().empty()) fail(logged, "The inputs_yuv_fmt is empty!");
    for (const Value& f : yuv.as_list()) yuv_fmt_entry(f);
  }
}

}  // namespace vexa::config_steps
