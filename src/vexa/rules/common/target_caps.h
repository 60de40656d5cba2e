// What an NPU generation can do, as the rules need it: one row per generation, so that a
// rule asks the capability and never compares generations, and adding a generation is
// adding its row.
#pragma once

#include <span>
#include <string_view>

#include "vexa/model_graph/npu_target.h"

namespace vexa {

struct TargetCaps {
  NpuTarget target = NpuTarget::lite;
};

// The row of `target`.
const TargetCaps& target_caps(NpuTarget target);
// Every row, in the order of NpuTarget.
std::span<const TargetCaps> target_caps_table();

}  // namespace vexa
