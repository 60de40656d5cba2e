// The joined kernel table of the evaluator: every family's rows, checked once for rows
// that repeat an (op_type, since) pair or break a family's version order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evaluator/kernel.h"

namespace vexa::session {

// Every row of every family, by op_type then since (fails on a duplicate row).
std::span<const KernelEntry* const> all_kernels();

// The kernel serving op_type (default domain) at `opset`: the row with the largest
// `since` not above it; nullptr when there is none.
KernelFn find_kernel(std::string_view op_type, int opset);

// The registry row serving op_type at `opset`; nullptr when there is none.
const KernelEntry* find_entry(std::string_view op_type, int opset);

// The `since` versions registered for op_type, ascending (empty: unknown operator).
std::vector<int> kernel_versions(std::string_view op_type);

// Highest default-domain opset the evaluator serves.
inline constexpr int kMaxOpset = 17;

}  // namespace vexa::session
