// The activation rule module: Min, Max and Relu chains and comparison-and-Where clamps as
// one Clip, chained Relu and Clip merged, and the framework decompositions of PRelu,
// HardSwish, Swish, GELU, Softplus and Mish as one node; decomposed and masked softmax, the
// softmax axis moved to 1, and the gated linear unit.
#pragma once

#include "vexa/rules/active/rule_decls.h"
#include "vexa/rules/common/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups active_rules();

}  // namespace vexa::rules
