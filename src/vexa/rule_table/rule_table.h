// The rule registry: the nine rule modules' tables merged into the three tables the rule
// engine walks, once, on first use, and read-only afterwards.
//
//   rule_table()      fuse stage:     fuse_lstm, fuse_reduce, fuse_pointwise, fuse_active,
//                                     fuse_conv, fuse_matmul, fuse_norm, fuse_swap, fuse_dims
//   convert_rules()   convert stage:  the cvt_ tables in the same module order
//   hardware_rules()  hardware stage: hw_matmul, hw_dims
//
// A key met again keeps its first position and takes the later row.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa {

const RuleTable& rule_table();
const RuleTable& convert_rules();
const RuleTable& hardware_rules();

}  // namespace vexa
