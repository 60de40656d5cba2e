// The conv rule module: its tables and the rules that fold BatchNormalization, constant
// and residual Adds, constant Muls, Pads and Slices into the convolution or pooling node
// next to them.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/conv/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups conv_rules();

}  // namespace vexa::rules
