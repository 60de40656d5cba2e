// One unrolled LSTM time step rebuilt as an LSTM node: each of the seven rows on a step
// laid out as it matches, the evaluator's LSTM giving the step's numbers.
#include "../../common/model_builder.h"
#include "../../common/quant_record.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

using Strs = std::vector<std::string>;

constexpr int64_t kB = 2, kIn = 4, kH = 3;

Array rand_f(Shape shape, uint64_t seed) { return test_common::seeded_array(DType::float32, shape, seed); }

// A step laid out in the node order of `row` (1, 2, 3: the Concat and Gemm form, gates i, c,
// f, o, with constant states in 1 and Reshapes inside in 3; 6 to 9: the Gemm and MatMul
// forms, gates i, f, c, o, a first step from a zero hidden state in 6). The graph's sort
// (depth first from the inputs) keeps that order; the states come from nodes before the
// step, or are constants.
struct Step {
  int row = 1;
  bool gate_read = false;     // the input gate read after the step
  bool states_read = false;   // the new cell and hidden states read after the step (allowed)
  bool scrambled = false;     // the output Mul reads the cell state, not its Tanh
  bool bias_1d = false;       // the bias as [4 hidden]
  bool no_matmul = false;     // row 9: the Gemm's third input a graph input
  bool const_h_only = false;  // row 1 with a computed cell state
  bool narrow_gate = false;   // rows 1 to 3: an input gate of width 1, so 3 hidden + 1 columns
  int64_t x_batch = kB;       // row 6: a step of batch 1 that the constant cell state broadcasts
  // Another valid node order: the new cell state also read, as an output of the model, by a
  // node listed before the step goes on.
  bool cell_read_inside = false;
  // Row 6: what reads the step output after the next step's MatMul (a node that waits for a
  // late graph input), or a Relu listed after or before that MatMul.
  enum class Tail { late_input, relu_after, relu_before } tail = Tail::late_input;
};

onnx::ModelProto step(const Step& c) {
  ModelBuilder b(13);
  const bool concat = c.row <= 3, squeeze = c.row <= 7;
  if (squeeze)
    b.input("x_in", Ints{1, c.x_batch, kIn});
  else
    b.input("x", Ints{kB, kIn});
  b.init("ax0", Array::from_vector(Ints{0}), false).init("state_shape", Array::from_vector(Ints{kB, kH}), false);
  const int64_t gates = c.narrow_gate ? 3 * kH + 1 : 4 * kH;
  const Array bias = rand_f(c.bias_1d ? Shape{gates} : Shape{1, gates}, 3);
  std::string h0 = "h0", c0 = "c0";
  // The previous states.
  if (c.row == 1) {
    b.init("h0", rand_f({kB, kH}, 1), false);
    if (c.const_h_only)
      b.input("c_in", Ints{kB, kH}).node("Neg", {"c_in"}, {"c0"}, "prev_c");
    else
      b.init("c0", rand_f({kB, kH}, 2), false);
  } else if (c.row == 2 || c.row == 3) {
    b.input("h_in", Ints{kB, kH}).input("c_in", Ints{kB, kH});
    b.node("Neg", {"h_in"}, {"h0"}, "prev_h").node("Neg", {"c_in"}, {"c0"}, "prev_c");
  } else if (c.row == 6) {
    b.init("c0", rand_f({kB, kH}, 2), false);
  } else if (c.row == 7) {
    b.input("state_in", Ints{kB, 2 * kH}).init("halves", Array::from_vector(Ints{kH, kH}), false);
    b.node("Split", {"state_in", "halves"}, {"h0", "c_raw"}, "prev", {attr("axis", int64_t{1})});
  } else if (c.row == 8) {
    b.input("h0", Ints{kB, kH});
  } else {
    b.input("c_in", Ints{kB, kH}).node("Neg", {"c_in"}, {"c0"}, "prev_c");
    if (!c.no_matmul) b.input("h0", Ints{kB, kH});
  }
  std::string x = "x";
  if (concat) {
    b.init("wc", rand_f({kIn + kH, gates}, 4), false).init("bc", bias, false).init("fb", rand_f({kH}, 5), false);
    Strs split_in = {"g"};
    if (c.narrow_gate) b.init("widths", Array::from_vector(Ints{1, kH, kH, kH}), false), split_in.push_back("widths");
    b.node("Squeeze", {"x_in", "ax0"}, {"xs"}, "squeeze")
        .node("Concat", {"xs", h0}, {"cat"}, "concat", {attr("axis", int64_t{1})})
        .node("Gemm", {"cat", "wc", "bc"}, {"g"}, "gemm")
        .node("Split", split_in, {"s0", "s1", "s2", "s3"}, "split", {attr("axis", int64_t{1})})
        .node("Sigmoid", {"s0"}, {"i"}, "sig_i")
        .node("Tanh", {"s1"}, {"cc"}, "tanh_c")
        .node("Mul", {"i", "cc"}, {"it"}, "mul_it")
        .node("Add", {"s2", "fb"}, {"fp"}, "add_f")
        .node("Sigmoid", {"fp"}, {"f"}, "sig_f")
        .node("Mul", {"f", c0}, {"ft"}, "mul_ft")
        .node("Add", {"ft", "it"}, {"ct"}, "ct");
    if (c.cell_read_inside) b.node("Neg", {"ct"}, {"c_out"}, "cell_out").output("c_out");
    std::string ct = "ct";
    if (c.row == 3) b.node("Reshape", {"ct", "state_shape"}, {"ctr"}, "rs_ct"), ct = "ctr";
    b.node("Tanh", {ct}, {"tc"}, "tanh_ct")
        .node("Sigmoid", {"s3"}, {"o"}, "sig_o")
        .node("Mul", {"o", c.scrambled ? ct : "tc"}, {"h"}, "mul_h");
    std::string h = "h";
    if (c.row == 3) b.node("Reshape", {"h", "state_shape"}, {"hr"}, "rs_h"), h = "hr";
    b.node("Unsqueeze", {h, "ax0"}, {"y"}, "unsqueeze");
  } else {
    b.init("w", rand_f({kIn, 4 * kH}, 6), false).init("r", rand_f({kH, 4 * kH}, 7), false).init("b", bias, false);
    if (c.row == 7) {
      b.node("MatMul", {"h0", "r"}, {"mm"}, "matmul").node("Reshape", {"c_raw", "state_shape"}, {"c0"}, "rs_c");
    } else if (c.row == 8 || (c.row == 9 && !c.no_matmul)) {
      b.node("MatMul", {"h0", "r"}, {"mm"}, "matmul");
    } else if (c.no_matmul) {
      b.input("mm", Ints{kB, 4 * kH});
    }
    if (squeeze) b.node("Squeeze", {"x_in", "ax0"}, {"x"}, "squeeze");
    if (c.row == 6) {
      b.node("Gemm", {"x", "w", "b"}, {"gb"}, "gemm");
    } else {
      b.node("Gemm", {"x", "w", "mm"}, {"g"}, "gemm").node("Add", {"g", "b"}, {"gb"}, "add_b");
    }
    b.node("Split", {"gb"}, {"s0", "s1", "s2", "s3"}, "split", {attr("axis", int64_t{1})})
        .node("Sigmoid", {"s0"}, {"i"}, "sig_i")
        .node("Sigmoid", {"s1"}, {"f"}, "sig_f");
    if (c.row == 8) {
      b.input("c_in", Ints{kB, kH});
      b.node("Tanh", {"s2"}, {"cc"}, "tanh_c")
          .node("Mul", {"i", "cc"}, {"it"}, "mul_it")
          .node("Sigmoid", {"s3"}, {"o"}, "sig_o")
          .node("Reshape", {"c_in", "state_shape"}, {"c0"}, "rs_c")
          .node("Mul", {"f", "c0"}, {"ft"}, "mul_ft");
    } else {
      b.node("Mul", {"f", "c0"}, {"ft"}, "mul_ft")
          .node("Tanh", {"s2"}, {"cc"}, "tanh_c")
          .node("Mul", {"i", "cc"}, {"it"}, "mul_it");
    }
    b.node("Add", {"ft", "it"}, {"ct"}, "ct");
    if (c.cell_read_inside) b.node("Neg", {"ct"}, {"c_out"}, "cell_out").output("c_out");
    b.node("Tanh", {"ct"}, {"tc"}, "tanh_ct");
    if (c.row != 8) b.node("Sigmoid", {"s3"}, {"o"}, "sig_o");
    b.node("Mul", {"o", c.scrambled ? "ct" : "tc"}, {"h"}, "mul_h").node("Unsqueeze", {"h", "ax0"}, {"y"}, "unsqueeze");
  }
  // After the step: its output (in row 6 read on beside the next step's MatMul, whose chain
  // ends with that MatMul), and what the cases read.
  if (c.row == 6) {
    if (c.tail == Step::Tail::relu_before) b.node("Relu", {"y"}, {"y_out"}, "tail").output("y_out");
    b.node("MatMul", {"h", "r"}, {"next"}, "matmul").output("next");
    if (c.tail == Step::Tail::relu_after) b.node("Relu", {"y"}, {"y_out"}, "tail").output("y_out");
    b.input("late", Ints{1, kB, kH});
    if (c.tail == Step::Tail::late_input) b.node("Add", {"y", "late"}, {"y_out"}, "tail").output("y_out");
  } else {
    b.output("y");
  }
  if (c.gate_read) b.node("Add", {"i", c.row == 6 ? "late" : "y"}, {"z"}, "gate_reader").output("z");
  if (c.states_read)
    b.node("Add", {"ct", "y"}, {"z1"}, "next_c").node("Add", {"h", "y"}, {"z2"}, "next_h").output("z1").output("z2");
  return b.build();
}

const char* row_key(int row) {
  switch (row) {
    case 1: return "replace_lstm_union";
    case 2: return "replace_lstm_union2";
    case 3: return "replace_lstm_union3";
    case 6: return "replace_lstm_union6";
    case 7: return "replace_lstm_union7";
    case 8: return "replace_lstm_union8";
    default: return "replace_lstm_union9";
  }
}

// The LSTM made: its name and hidden size, and that it writes the step's own tensors.
std::function<void(const IRGraph&)> lstm_named(std::string name) {
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& lstm = only(ir, "LSTM");
    EXPECT_EQ(lstm.name(), name);
    EXPECT_EQ(ir.get_attr_int(lstm, "hidden_size"), kH);
    EXPECT_EQ(ir.get_attr_str(lstm, "direction"), "forward");
    for (const char* t : {"y", "h", "ct"}) EXPECT_EQ(ir.pre_nodes(std::string_view(t))[0]->op_type(), "Reshape") << t;
  };
}

// The convert table would make the LSTM a uxLSTM at once: the step rows alone run here.
TEST(UnrolledLstmStep, EachRow) {
  std::vector<RuleCase> cases = {
      {.name = "row 1: Concat and Gemm, constant states",
       .model = step({.row = 1}),
       .op_counts = {{"LSTM", 1}, {"Sigmoid", 0}, {"Gemm", 0}, {"Squeeze", 0}},
       .fired = {"replace_lstm_union"},
       .check = lstm_named("concat_2lstm")},
      {.name = "row 2: computed states, read by the next step",
       .model = step({.row = 2, .states_read = true}),
       .op_counts = {{"LSTM", 1}, {"Sigmoid", 0}},
       .fired = {"replace_lstm_union2"},
       .check = lstm_named("concat_2lstm")},
      {.name = "row 3: Reshapes inside, which stay",
       .model = step({.row = 3}),
       .op_counts = {{"LSTM", 1}, {"Sigmoid", 0}},
       .fired = {"replace_lstm_union3"},
       .check =
           [](const IRGraph& ir) {
             lstm_named("concat_2lstm")(ir);
             EXPECT_NE(find_node(ir, "rs_ct"), nullptr);
             EXPECT_NE(find_node(ir, "rs_h"), nullptr);
           }},
      {.name = "row 6: a first step from a zero hidden state; the next step's MatMul stays",
       .model = step({.row = 6}),
       .op_counts = {{"LSTM", 1}, {"MatMul", 1}, {"Gemm", 0}},
       .fired = {"replace_lstm_union6"},
       .check = lstm_named("matmul_2lstm")},
      {.name = "row 7: the recurrence MatMul first, a Reshape of the cell state",
       .model = step({.row = 7}),
       .op_counts = {{"LSTM", 1}, {"MatMul", 0}, {"Gemm", 0}},
       .fired = {"replace_lstm_union7"},
       .check = lstm_named("matmul_2lstm")},
      {.name = "row 8: no Squeeze, the cell state's Reshape inside",
       .model = step({.row = 8}),
       .op_counts = {{"LSTM", 1}, {"MatMul", 0}},
       .fired = {"replace_lstm_union8"},
       .check = lstm_named("matmul_2lstm")},
      {.name = "row 9: the MatMul outside the window",
       .model = step({.row = 9, .states_read = true}),
       .op_counts = {{"LSTM", 1}, {"MatMul", 0}},
       .fired = {"replace_lstm_union9"},
       .check = lstm_named("matmul_2lstm")},
  };
  std::vector<std::string> steps;
  for (int row : {1, 2, 3, 6, 7, 8, 9}) steps.push_back(row_key(row));
  for (RuleCase& c : cases) c.passes = steps;
  run_rule_cases(cases, rules::lstm_rules());
}

// Every row fires on every valid order of its step's nodes: the new cell state read by a node
// listed inside the step, and in row 6 the step output's reader listed before or after the
// next step's MatMul (the graph's depth-first sort puts a Relu there between the Unsqueeze
// and that MatMul either way).
TEST(UnrolledLstmStep, EachRowOnAnotherNodeOrder) {
  std::vector<RuleCase> cases;
  const auto add = [&](std::string name, Step st) {
    cases.push_back({.name = std::move(name),
                     .model = step(st),
                     .op_counts = {{"LSTM", 1}, {"Sigmoid", 0}, {"Tanh", 0}},
                     .fired = {row_key(st.row)},
                     .check = lstm_named(st.row <= 3 ? "concat_2lstm" : "matmul_2lstm")});
  };
  for (int row : {1, 2, 3, 6, 7, 8, 9})
    add("row " + std::to_string(row) + ": the cell state read inside the step", {.row = row, .cell_read_inside = true});
  add("row 6: a Relu on the step output listed after the next step's MatMul",
      {.row = 6, .tail = Step::Tail::relu_after});
  add("row 6: a Relu on the step output listed before the next step's MatMul",
      {.row = 6, .tail = Step::Tail::relu_before});
  std::vector<std::string> steps;
  for (int row : {1, 2, 3, 6, 7, 8, 9}) steps.push_back(row_key(row));
  for (RuleCase& c : cases) c.passes = steps;
  run_rule_cases(cases, rules::lstm_rules());
}

// A step of a model with a float16 record for every tensor: what the LSTM reads and writes
// has records too (its weights, its initial states, the Reshapes around it), in both node
// orders, so that the quantisation parameters can be computed.
TEST(UnrolledLstmStep, AnnotatedEveryNewTensorHasARecord) {
  install_op_extension_hooks();
  for (int row : {1, 2, 3, 6, 7, 8, 9})
    for (bool cell_read_inside : {false, true}) {
      SCOPED_TRACE("row " + std::to_string(row) + (cell_read_inside ? ", the cell state read inside" : ""));
      IRGraph ir(step({.row = row, .cell_read_inside = cell_read_inside}));
      QuantTab tab;
      const auto annotate = [&](const std::string& name) {
        if (!name.empty() && ir.get_dtype(name) == DType::float32 && !tab.contains(name))
          tab.insert_or_assign(name, quant_record(name, {.dtype = "float16", .min = Doubles{-1}, .max = Doubles{1}}));
      };
      for (const auto& n : ir.node()) {
        for (const auto& t : n.input()) annotate(t);
        for (const auto& t : n.output()) annotate(t);
      }
      GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
      opt.rule_groups = rules::lstm_rules();
      opt.fuse_ops(tab, {.passes = Strs{row_key(row)}});
      EXPECT_EQ(opt.rules_fired, Strs{row_key(row)});
      for (const auto& n : ir.node()) {
        for (int i = 0; i < n.input_size(); ++i) {
          if (!n.input(i).empty() && ir.get_dtype(n.input(i)) == DType::float32 && !skip_no_quant(ir, n, i)) {
            EXPECT_TRUE(tab.contains(n.input(i))) << "input " << i << " '" << n.input(i) << "' of " << n.name();
          }
        }
        for (const auto& t : n.output()) {
          if (ir.get_dtype(t) == DType::float32) {
            EXPECT_TRUE(tab.contains(t)) << "output '" << t << "' of " << n.name();
          }
        }
      }
    }
}

// In the tables as they stand the LSTM goes on to the recurrent custom operator.
TEST(UnrolledLstmStep, OnToUxLstm) {
  const RuleCase c[] = {{.name = "row 1",
                         .model = step({.row = 1}),
                         .op_counts = {{"uxLSTM", 1}, {"LSTM", 0}},
                         .fired = {"replace_lstm_union", "fuse_lstm_transpose_reshape"}}};
  run_rule_cases(c, rules::lstm_rules());
}

TEST(UnrolledLstmStep, Declines) {
  std::vector<RuleCase> cases;
  for (int row : {1, 2, 3, 6, 7, 8, 9}) {
    const std::string r = std::to_string(row);
    cases.push_back({.name = "row " + r + ": the input gate read outside",
                     .model = step({.row = row, .gate_read = true}),
                     .fires = false,
                     .rows = {row_key(row)},
                     .reason = "outside"});
    cases.push_back({.name = "row " + r + ": the output Mul reads the cell state",
                     .model = step({.row = row, .scrambled = true}),
                     .fires = false,
                     .rows = {row_key(row)}});
  }
  cases.push_back({.name = "a bias of [4 hidden]",
                   .model = step({.row = 7, .bias_1d = true}),
                   .fires = false,
                   .rows = {row_key(7)},
                   .declines = "sizes"});
  // The input gate broadcasts against the candidate: the gates are no four equal blocks.
  cases.push_back({.name = "3 hidden + 1 gate columns",
                   .model = step({.row = 2, .narrow_gate = true}),
                   .fires = false,
                   .rows = {row_key(2)},
                   .declines = "sizes"});
  cases.push_back({.name = "row 6: a step of batch 1 broadcast by a constant cell state of batch 2",
                   .model = step({.row = 6, .x_batch = 1}),
                   .fires = false,
                   .rows = {row_key(6)},
                   .declines = "sizes"});
  cases.push_back({.name = "row 9 without a MatMul into the Gemm",
                   .model = step({.row = 9, .no_matmul = true}),
                   .fires = false,
                   .rows = {row_key(9)}});
  run_rule_cases(cases, rules::lstm_rules());
  // A constant hidden state with a computed cell state: no row's window fits, so the rule
  // is called on the step directly.
  expect_rule_declines(step({.row = 1, .const_h_only = true}), rules::_p_replace_lstm_union,
                       {"squeeze", "concat", "gemm", "split", "sig_i", "tanh_c", "mul_it", "add_f", "sig_f", "mul_ft",
                        "ct", "tanh_ct", "sig_o", "mul_h", "unsqueeze"},
                       {.declines = "states"});
}

}  // namespace
}  // namespace vexa
