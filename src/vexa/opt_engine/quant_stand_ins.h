// The pass-through operators whose first output keeps the range of their first input, until
// the graph's own op-type list holds them.
#pragma once

#include <span>
#include <string_view>

namespace vexa::opt_detail {

// The 21 op types whose first output keeps the range of their first input.
std::span<const std::string_view> no_change_node();

}  // namespace vexa::opt_detail
