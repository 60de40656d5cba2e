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

// A uxMatMul whose operands exchanged would record another batch for its product (an A of
// batch 1 takes B's, so a known batch of one operand and an unknown one of the other give
// the product a known batch one way only): why, else none.
std::optional<std::string> exchange_batch_fault(const IRGraph& ir, const onnx::NodeProto& mm);

}  // namespace vexa::rules
