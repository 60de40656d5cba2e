// The lstm rule module: its tables and the conversion of LSTM and GRU, with the layout
// change after them, into the system's recurrent operators.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// LSTM / GRU (forward or bidirectional, default activations, batch second) -> uxLSTM /
// uxGRU writing [S, B, D x H], absorbing the Transpose and Reshape chain that reaches it.
RuleResult _p_fuse_rnn_transpose_reshape(IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
