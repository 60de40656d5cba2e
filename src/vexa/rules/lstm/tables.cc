// The lstm module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa::rules {

namespace {

RuleTableView fuse_lstm() {
  static const RuleRow rows[] = {
      {.key = "fuse_lstm_union", .ops = {"LSTM"}, .proc = _p_fuse_lstm_union, .q_equal = false},
      {.key = "fuse_forward_backward_bilstm",
       .ops = {"ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"},
       .proc = _p_fuse_forward_backward_bilstm,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 2},
       .q_equal = false},
  };
  return rows;
}

RuleTableView cvt_lstm() {
  static const RuleRow rows[] = {
      {.key = "fuse_lstm_transpose_reshape", .ops = {"LSTM"}, .proc = _p_fuse_rnn_transpose_reshape},
      {.key = "fuse_gru_transpose_reshape", .ops = {"GRU"}, .proc = _p_fuse_rnn_transpose_reshape},
  };
  return rows;
}

}  // namespace

RuleGroups lstm_rules() { return {.fuse = fuse_lstm(), .convert = cvt_lstm()}; }

}  // namespace vexa::rules
