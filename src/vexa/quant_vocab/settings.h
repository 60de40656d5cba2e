// The closed sets of the quantisation settings: algorithm, weight and activation types,
// qtype and method, as enums with the texts the configuration, the intermediate-graph
// package and the records spell them with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/enum_text.h"

namespace vexa {

// The range algorithm of the calibration (configuration order: the messages show it).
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

// The text of an optional setting: empty when unset (the settings of the float path).
template <TextEnum E>
std::string setting_text(const std::optional<E>& e) {
  return e ? std::string(enum_text(*e)) : std::string();
}

}  // namespace vexa
