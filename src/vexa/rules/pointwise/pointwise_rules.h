// The pointwise rule module: division, negation, subtraction and sums as Mul and Add, a
// constant Mul and Add as BatchNormalization, and channel or spatial broadcasts of Sub and
// Div operands made explicit.
#pragma once

#include <optional>
#include <string>

#include "vexa/rules/common/rule.h"
#include "vexa/rules/pointwise/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups pointwise_rules();

// Why a Mul cannot take element type `t` in the graph's opset (bool never; 8- and 16-bit
// integers from opset 14 on); none when it can.
std::optional<std::string> mul_refuses(const IRGraph& ir, DType t);

}  // namespace vexa::rules
