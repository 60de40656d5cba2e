// The pointwise rule module: division, negation, subtraction and sums as Mul and Add, a
// constant Mul and Add as BatchNormalization, and channel or spatial broadcasts of Sub and
// Div operands made explicit.
#pragma once

#include "vexa/rule_table/rule.h"
#include "vexa/rules/pointwise/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups pointwise_rules();

}  // namespace vexa::rules
