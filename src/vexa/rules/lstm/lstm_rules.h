// The lstm rule module: its tables, unrolled time steps rebuilt as LSTM nodes, the fusions of
// step chains and of forward/reversed pairs, and the conversion of LSTM and GRU, with the
// layout change after them, into the system's recurrent operators.
#pragma once

#include "vexa/rules/common/rule.h"
#include "vexa/rules/lstm/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups lstm_rules();

}  // namespace vexa::rules
