#include "vexa/rules/common/target_caps.h"

#include <array>

#include "support/enum_text.h"
#include "support/error.h"

namespace vexa {

namespace {

constexpr std::array<TargetCaps, 7> kCaps = {{
    {.target = NpuTarget::lite},
    {.target = NpuTarget::v2},
    {.target = NpuTarget::t3},
    {.target = NpuTarget::t4},
    {.target = NpuTarget::f2},
    {.target = NpuTarget::w1},
    {.target = NpuTarget::w2},
}};

static_assert(kCaps.size() == EnumTexts<NpuTarget>::texts.size(), "a generation without its row");

}  // namespace

const TargetCaps& target_caps(NpuTarget target) {
  const auto i = static_cast<size_t>(target);
  if (i >= kCaps.size() || kCaps[i].target != target)
    fail("No capability row for the NPU generation {}!", static_cast<int>(target));
  return kCaps[i];
}

std::span<const TargetCaps> target_caps_table() { return kCaps; }

}  // namespace vexa
