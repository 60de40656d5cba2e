// The matmul rule module: MatMul, Gemm and Einsum to uxMatMul, accumulations as Einsums,
// Transposes folded into matrix products, attention blocks fused into uxSDPAttention, and
// uxMatMul lowered to Mul or a 1x1 Conv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/rules/common/rule.h"
#include "vexa/rules/matmul/rule_decls.h"

namespace vexa::rules {

// True when some input term of the Einsum equation holds a subscript more than once.
bool has_repeat_symbol(std::string_view einsum_equation);

// The module's tables.
RuleGroups matmul_rules();

}  // namespace vexa::rules
