// A typed, read-only view of an accepted configuration: what the build, the quantiser, the
// compiler call and the runtime read, as fields instead of Value lookups by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/enum_text.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

// The closed sets of the configuration besides those of the quantisation settings
// (QuantAlgorithm, QuantMethod), in the order the configuration's messages list them.

// Weight and activation types of a quantised build.
enum class QuantizedDtype { w8a8, w8a16, w16a16i, w16a16i_dfp };
template <>
struct EnumTexts<QuantizedDtype> {
  static constexpr std::array<std::string_view, 4> texts = {"w8a8", "w8a16", "w16a16i", "w16a16i_dfp"};
};

// What a quantised data type means for the quantiser and the graph: the weight and
// activation types of the settings, their qtype, and the graph's activation type.
struct QuantizedDtypeParts {
  QDtype weight;
  QDtype activation;
  QType qtype;
  std::string_view act_quant_dtype;
};
constexpr QuantizedDtypeParts dtype_parts(QuantizedDtype d) {
  switch (d) {
    case QuantizedDtype::w8a8: return {QDtype::int8, QDtype::int8, QType::asym, "int8"};
    case QuantizedDtype::w8a16: return {QDtype::int8, QDtype::float16, QType::asym, "fp16"};
    case QuantizedDtype::w16a16i: return {QDtype::int16, QDtype::int16, QType::asym, "int16"};
    case QuantizedDtype::w16a16i_dfp: return {QDtype::int16, QDtype::int16, QType::dfp, "int16"};
  }
  return {};
}

// The element type of an unquantised build.
enum class FloatDtype { float16, bfloat16, tfloat32 };
template <>
struct EnumTexts<FloatDtype> {
  static constexpr std::array<std::string_view, 3> texts = {"float16", "bfloat16", "tfloat32"};
};
constexpr QDtype as_qdtype(FloatDtype d) {
  switch (d) {
    case FloatDtype::float16: return QDtype::float16;
    case FloatDtype::bfloat16: return QDtype::bfloat16;
    case FloatDtype::tfloat32: return QDtype::tfloat32;
  }
  return QDtype::float16;
}

// The YUV format of one input (an input without one has none).
enum class YuvFmt { nv12, nv21 };
template <>
struct EnumTexts<YuvFmt> {
  static constexpr std::array<std::string_view, 2> texts = {"nv12", "nv21"};
};

// The value of a configuration key as the enumerator it names; any other value fails with
// "Invalid <key> '<value>', expect in [<texts>]!".
template <TextEnum E>
E config_enum(const Value& v, std::string_view key);

struct ConfigView {
  std::string target_platform;  // lower case chip name
  // Per input position, the per-channel values; empty when not configured.
  std::vector<std::vector<double>> mean_values;
  std::vector<std::vector<double>> std_values;
  // Per input position: the entry is the boolean true; empty when not configured.
  std::vector<bool> quant_img_RGB2BGR;
  QuantizedDtype quantized_dtype = QuantizedDtype::w8a8;
  QuantAlgorithm quantized_algorithm = QuantAlgorithm::normal;
  QuantMethod quantized_method = QuantMethod::channel;
  // 0: no mixed-precision proposal; any level above 0 asks for one (no upper bound).
  int64_t quantized_hybrid_level = 0;
  int64_t optimization_level = 3;
  FloatDtype float_dtype = FloatDtype::float16;
  std::optional<std::string> custom_string;
  // Per input position: its format, none for an input without YUV input; empty when not configured.
  std::vector<std::optional<YuvFmt>> inputs_yuv_fmt;
  // Shape sets, each one shape per model input (an array entry gives its dimensions);
  // empty when not configured. After IR creation the largest set comes first.
  std::vector<std::vector<Shape>> dynamic_input;
  std::optional<OrderedMap<std::string, std::string>> op_target;  // tensor name -> lower-case placement
  // Switches, each the truth of its key.
  bool compress_weight = false;
  bool single_core_mode = false;
  bool pruner = false;
  bool quantize_weight = false;
  bool remove_reshape = false;
  bool sparse_infer = false;
  bool enable_flash_attention = false;
  // Not checked by config; absent counts as false.
  bool remove_weight = false;
  // Extra settings of "kwargs", with their defaults when absent.
  bool output_optimize = true;
  bool sram_prefer = false;
  Map set_op_attr;
  std::optional<List> check_data;
};

// The view of a configuration that config accepted (its keys checked and normalised).
ConfigView config_view(const Map& args);

}  // namespace vexa
