// The NPU generation a graph is built for, with the texts the configuration, the
// intermediate-graph package and the logs spell it with.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "support/enum_text.h"

namespace vexa {

enum class NpuTarget { lite, v2, t3, t4, f2, w1, w2 };

template <>
struct EnumTexts<NpuTarget> {
  static constexpr std::array<std::string_view, 7> texts = {"lite", "v2", "t3", "t4", "f2", "w1", "w2"};
};

// The t3 and w1 generations (qy0110, qy0120, qy0110b, qy0120b) compute their layers in int8
// and int16: no layer in float16 but the toolkit's own float16 islands.
constexpr bool integer_layers_only(NpuTarget t) { return t == NpuTarget::t3 || t == NpuTarget::w1; }

// The generation of a chip by any of its names; none for a name that is no chip. The engine's
// configuration and the board's device model take their graph's generation from it.
std::optional<NpuTarget> chip_generation(std::string_view chip);

}  // namespace vexa
