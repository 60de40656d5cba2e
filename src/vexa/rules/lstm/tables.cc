// The lstm module's rule tables, in the order the rule engine tries them at a node.
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa::rules {

namespace {

// The rows go from a lone LSTM, through two LSTMs joined by a Concat, to the unrolled steps. Where
// a row has n_pre_nodes, that list runs parallel to ops with one count per operator, so a change
// to one list needs the same change in the other. The proc has to suit the window too:
// replace_lstm_union9 has no MatMul in its ops and goes to _p_replace_lstm_union2_without_matmul,
// while 6, 7 and 8 share _p_replace_lstm_union2.
RuleTableView fuse_lstm() {
  // Besides their keys, replace_lstm_union and replace_lstm_union2 differ only in n_pre_nodes: 1
  // against 2 for the Concat, and 1 against 2 for the Mul after the second Sigmoid. Merging them
  // would lose one of the two forms.
  static const RuleRow rows[] = {
      {.key = "fuse_lstm_union", .ops = {"LSTM"}, .proc = _p_fuse_lstm_union, .q_equal = false},
      {.key = "fuse_forward_backward_bilstm",
       .ops = {"ReverseSequence", "LSTM", "Reshape", "ReverseSequence", "LSTM", "Reshape", "Concat"},
       .proc = _p_fuse_forward_backward_bilstm,
       .pattern = &_pat_fuse_forward_backward_bilstm,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 2},
       .q_equal = false},
      // One unrolled time step each: the window of its nodes, found through the row's pattern.
      {.key = "replace_lstm_union",
       .ops = {"Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add", "Tanh",
               "Sigmoid", "Mul", "Unsqueeze"},
       .proc = _p_replace_lstm_union,
       .pattern = &_pat_replace_lstm_union,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_lstm_union2",
       .ops = {"Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add", "Tanh",
               "Sigmoid", "Mul", "Unsqueeze"},
       .proc = _p_replace_lstm_union,
       .pattern = &_pat_replace_lstm_union,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_lstm_union3",
       .ops = {"Squeeze", "Concat", "Gemm", "Split", "Sigmoid", "Tanh", "Mul", "Add", "Sigmoid", "Mul", "Add",
               "Reshape", "Tanh", "Sigmoid", "Mul", "Reshape", "Unsqueeze"},
       .proc = _p_replace_lstm_union_with_reshape,
       .pattern = &_pat_replace_lstm_union3,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 1, 1, 2, 1, 1},
       .q_equal = false},
      {.key = "replace_lstm_union6",
       .ops = {"Squeeze", "Gemm", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid", "Mul",
               "Unsqueeze", "MatMul"},
       .proc = _p_replace_lstm_union2,
       .pattern = &_pat_replace_lstm_union6,
       .n_pre_nodes = {1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 1},
       .q_equal = false},
      {.key = "replace_lstm_union7",
       .ops = {"MatMul", "Reshape", "Squeeze", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul",
               "Add", "Tanh", "Sigmoid", "Mul", "Unsqueeze"},
       .proc = _p_replace_lstm_union2,
       .pattern = &_pat_replace_lstm_union7,
       .n_pre_nodes = {1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_lstm_union8",
       .ops = {"MatMul", "Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Tanh", "Mul", "Sigmoid", "Reshape", "Mul",
               "Add", "Tanh", "Mul", "Unsqueeze"},
       .proc = _p_replace_lstm_union2,
       .pattern = &_pat_replace_lstm_union8,
       .n_pre_nodes = {1, 2, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 1, 2, 1},
       .q_equal = false},
      {.key = "replace_lstm_union9",
       .ops = {"Gemm", "Add", "Split", "Sigmoid", "Sigmoid", "Mul", "Tanh", "Mul", "Add", "Tanh", "Sigmoid", "Mul",
               "Unsqueeze"},
       .proc = _p_replace_lstm_union2_without_matmul,
       .pattern = &_pat_replace_lstm_union9,
       .n_pre_nodes = {2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1},
       .q_equal = false},
  };
  // The array is static, so the rows outlive this call and a view of them stays valid.
  return rows;
}

// Both rows name one proc, so a change made there for LSTM nodes also reaches GRU nodes. Unlike
// the fuse rows, these leave q_equal at its default.
RuleTableView cvt_lstm() {
  static const RuleRow rows[] = {
      {.key = "fuse_lstm_transpose_reshape", .ops = {"LSTM"}, .proc = _p_fuse_rnn_transpose_reshape},
      {.key = "fuse_gru_transpose_reshape", .ops = {"GRU"}, .proc = _p_fuse_rnn_transpose_reshape},
  };
  return rows;
}

}  // namespace

// Each table is built on the first call and shared by later ones.
RuleGroups lstm_rules() { return {.fuse = fuse_lstm(), .convert = cvt_lstm()}; }

}  // namespace vexa::rules
