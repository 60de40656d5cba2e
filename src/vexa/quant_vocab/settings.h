// The closed sets of the settings as enums, with the texts the configuration, the hybrid
// file, the intermediate-graph package and the records spell them with. A setting's text is
// parsed once, where it arrives (the configuration, the package's settings, the data file
// of the hybrid steps, the binding); below that only the enumerators travel, and the texts
// are compared nowhere else.
//
// Element-type names stay text where they are data of the records written to files: a
// quantisation record's `dtype`, `qtype` and `qmethod` (record.h, the qval constants), the
// `i_dtype` and `o_dtype` attributes of uxDtypeCast nodes, the dtypes of the hybrid file's
// `custom_quantize_layers`, and the graph's `act_quant_dtype` ("int8", "int16", "fp16").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/enum_text.h"
#include "support/value.h"

namespace vexa {

// ---- the quantiser's settings ---------------------------------------------------------

// The range algorithm of the calibration (configuration order: the messages show it). What
// an algorithm does is asked of its calibrator (quantizer/calibrator.h), never of its name.
enum class QuantAlgorithm { normal, mmse, kl_divergence };
template <>
struct EnumTexts<QuantAlgorithm> {
  static constexpr std::array<std::string_view, 3> texts = {"normal", "mmse", "kl_divergence"};
};

// Per-layer or per-channel ranges of the weights.
enum class QuantMethod { layer, channel };
template <>
struct EnumTexts<QuantMethod> {
  static constexpr std::array<std::string_view, 2> texts = {"layer", "channel"};
};

// How a range becomes a scale and zero point.
enum class QType { asym, sym, dfp };
template <>
struct EnumTexts<QType> {
  static constexpr std::array<std::string_view, 3> texts = {"asym", "sym", "dfp"};
};

// Weight and activation element types of the settings.
enum class QDtype { int4, int8, int16, float16, bfloat16, tfloat32 };
template <>
struct EnumTexts<QDtype> {
  static constexpr std::array<std::string_view, 6> texts = {"int4", "int8", "int16", "float16", "bfloat16", "tfloat32"};
};

// True for the float types (the float table's settings).
constexpr bool is_float(QDtype d) { return d == QDtype::float16 || d == QDtype::bfloat16 || d == QDtype::tfloat32; }

// ---- the configuration's closed keys --------------------------------------------------

// Weight and activation types of a quantised build (`quantized_dtype`).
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

// The element type of an unquantised build (`float_dtype`).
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

// The YUV format of one input (`inputs_yuv_fmt`; an input without one has none).
enum class YuvFmt { nv12, nv21 };
template <>
struct EnumTexts<YuvFmt> {
  static constexpr std::array<std::string_view, 2> texts = {"nv12", "nv21"};
};

// ---- the walks over joined tensors ------------------------------------------------------

// The direction of a walk (the range optimiser's connected operands, the records shared in
// a quantisation-aware-trained model): up through the producers, down through the
// consumers; none walks both.
enum class WalkDir { up, down };
template <>
struct EnumTexts<WalkDir> {
  static constexpr std::array<std::string_view, 2> texts = {"up", "down"};
};

// ---- parsing and printing ---------------------------------------------------------------

// Fails with "Invalid <what> '<value>', expect in <valid>!" (logged as the system's error).
[[noreturn]] void refuse_setting(const Value& value, std::string_view what, const List& valid);

// The enumerator `value` names; any other value (another text, a number, none) is refused
// naming `what`, the value and every valid text.
template <TextEnum E>
E parse_setting(const Value& value, std::string_view what) {
  if (auto e = parse_enum<E>(value)) return *e;
  refuse_setting(value, what, enum_texts<E>());
}

// The text of an optional setting: empty when unset (the settings of the float path).
template <TextEnum E>
std::string setting_text(const std::optional<E>& e) {
  return e ? std::string(enum_text(*e)) : std::string();
}

}  // namespace vexa
