// The conv rule module: its tables, the rules that fold BatchNormalization, constant and
// residual Adds, constant Muls, Pads and Slices into the convolution or pooling node next
// to them, and the conversions of convolutions into forms the compiler takes.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/conv/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups conv_rules();

}  // namespace vexa::rules
