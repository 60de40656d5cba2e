// The lstm rule module: its tables, the fusions of step chains and of forward/reversed
// pairs, and the conversion of LSTM and GRU, with the layout change after them, into the
// system's recurrent operators.
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

// The module's tables.
RuleGroups lstm_rules();

// Split -> one-step LSTMs passing their states on -> Concat  ->  one sequence LSTM.
RuleResult _p_fuse_lstm_union(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// A forward LSTM and one over the reversed sequence, joined by a Concat  ->  one
// bidirectional LSTM.
RuleResult _p_fuse_forward_backward_bilstm(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// One unrolled LSTM time step  ->  one LSTM node: the Concat and Gemm form (gates i, c, f,
// o; also with Reshapes inside) and the Gemm and MatMul forms (gates i, f, c, o; also with
// the MatMul outside the window).
RuleResult _p_replace_lstm_union(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union_with_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union2(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_lstm_union2_without_matmul(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);
// LSTM / GRU (forward or bidirectional, default activations, batch second) -> uxLSTM /
// uxGRU writing [S, B, D x H], absorbing the Transpose and Reshape chain that reaches it.
RuleResult _p_fuse_rnn_transpose_reshape(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab);

}  // namespace vexa::rules
