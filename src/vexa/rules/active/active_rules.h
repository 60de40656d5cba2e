// The activation rule module: Min, Max and Relu chains and comparison-and-Where clamps as
// one Clip, chained Relu and Clip merged, and the framework decompositions of PRelu,
// HardSwish, Swish, GELU, Softplus and Mish as one node.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/active/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups active_rules();

}  // namespace vexa::rules
