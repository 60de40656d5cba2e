// The matmul rule module: MatMul and Gemm to uxMatMul, Transposes folded into matrix
// products, and uxMatMul lowered to Mul or a 1x1 Conv.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexa/rule_table/rule.h"
#include "vexa/rules/matmul/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups matmul_rules();

}  // namespace vexa::rules
