// LSTM and GRU turned into uxLSTM and uxGRU with the layout change after them absorbed;
// the evaluator's numbers before (ONNX LSTM/GRU) and after (the custom kernels) agree.
#include "../../common/error_of.h"
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// The defaults make a one-direction LSTM whose Y is [5, 1, 1, 8], so a Reshape to [5, 1, 8] only
// drops the direction axis. Each test sets just the fields that differ.
struct Rnn {
  std::string op = "LSTM";
  int64_t seq = 5, batch = 1, input = 6, hidden = 8;
  std::string direction = "forward";
  // Appended after hidden_size and direction, so a test can add a setting such as clip or
  // linear_before_reset without changing the builder.
  std::vector<onnx::AttributeProto> more = {};
};

// x [S, B, I] -> the recurrent node (outputs y, yh[, yc]); returns the builder with y's
// consumers still to add.
ModelBuilder rnn(const Rnn& r) {
  // ONNX stacks the gates along the second axis of the weights, four for an LSTM and three for a
  // GRU. A direction of "reverse" still counts as one, and only "bidirectional" doubles the first
  // axis: a bidirectional LSTM gets W [2, 32, 6], a forward GRU [1, 24, 6].
  const int64_t d = r.direction == "bidirectional" ? 2 : 1, gates = r.op == "LSTM" ? 4 : 3;
  ModelBuilder b(14);
  b.input("x", Ints{r.seq, r.batch, r.input});
  b.init("W", test_common::seeded_array(DType::float32, {d, gates * r.hidden, r.input}, 31));
  b.init("R", test_common::seeded_array(DType::float32, {d, gates * r.hidden, r.hidden}, 32));
  // ONNX joins the input bias and the recurrence bias in B, hence the factor 2: 64 values per
  // direction for the LSTM, 48 for the GRU.
  b.init("B", test_common::seeded_array(DType::float32, {d, 2 * gates * r.hidden}, 33));
  std::vector<onnx::AttributeProto> attrs = {attr("hidden_size", r.hidden), attr("direction", r.direction.c_str())};
  attrs.insert(attrs.end(), r.more.begin(), r.more.end());
  std::vector<std::string> outs = {"y", "yh"};
  // A GRU has no cell state, so it gets two outputs where the LSTM gets three.
  if (r.op == "LSTM") outs.push_back("yc");
  // The inputs end at B. By the ONNX defaults every batch element then runs the full sequence and
  // the initial states are zero.
  b.node(r.op, {"x", "W", "R", "B"}, outs, "rnn", attrs);
  return b;
}

// Puts the nodes of `chain` one after another behind y. The Ints of an entry are the perm
// attribute for a Transpose and a constant second input for other operators: the shape of a
// Reshape, the axes of a Squeeze.
onnx::ModelProto with_chain(const Rnn& r, const std::vector<std::pair<std::string, Ints>>& chain,
                            const std::string& tail = "Relu", bool read_yh = false) {
  ModelBuilder b = rnn(r);
  // Holds the tensor the next node reads. Outputs are named by position (c0, c1, ...), and
  // TheNodeWritten relies on that when it looks for c1.
  std::string cur = "y";
  for (size_t k = 0; k < chain.size(); ++k) {
    const std::string out = "c" + std::to_string(k);
    if (chain[k].first == "Transpose") {
      b.node("Transpose", {cur}, {out}, "tp" + std::to_string(k), {attr("perm", chain[k].second)});
    } else {
      b.init("s" + std::to_string(k), Array::from_vector(chain[k].second));
      b.node(chain[k].first, {cur, "s" + std::to_string(k)}, {out}, "rs" + std::to_string(k));
    }
    cur = out;
  }
  // The tail reads the end of the chain, so that tensor stays inside the graph and is not itself a
  // graph output.
  b.node(tail, {cur}, {"out"}, "tail").output("out");
  if (read_yh) b.node("Relu", {"yh"}, {"h"}, "h").output("h");
  return b.build();
}

TEST(ConvertRnn, Cases) {
  const Rnn bi4 = {.batch = 4, .direction = "bidirectional"};
  const Rnn gru_bi4 = {.op = "GRU", .batch = 4, .direction = "bidirectional"};
  // The refusals turn on the order of the data. Two directions at batch 4 give Y [5, 2, 4, 8]; the
  // Transpose makes it [5, 4, 2, 8], and the Reshape to [5, 4, 16] then joins both directions of
  // one batch element. At batch 1 the swapped axis has size 1 and a plain Reshape gives the same
  // result. At batch 2 a plain Reshape would join two batch elements of one direction instead.
  const RuleCase cases[] = {
      {.name = "forward LSTM, Reshape to [5, 1, 8]",
       .model = with_chain({}, {{"Reshape", {5, 1, 8}}}),
       .op_counts = {{"uxLSTM", 1}, {"LSTM", 0}, {"Reshape", 0}},
       .fired = {"fuse_lstm_transpose_reshape"}},
      {.name = "bidirectional LSTM, batch 4: Transpose [0, 2, 1, 3] and Reshape",
       .model = with_chain(bi4, {{"Transpose", {0, 2, 1, 3}}, {"Reshape", {5, 4, 16}}}),
       .rows = {"fuse_lstm_transpose_reshape"},
       .op_counts = {{"uxLSTM", 1}, {"Transpose", 0}, {"Reshape", 0}}},
      {.name = "bidirectional LSTM, batch 1: a plain Reshape",
       .model = with_chain({.direction = "bidirectional"}, {{"Reshape", {5, 1, 16}}}),
       .rows = {"fuse_lstm_transpose_reshape"},
       .op_counts = {{"uxLSTM", 1}, {"Reshape", 0}}},
      {.name = "Y_h read as well",
       .model = with_chain({}, {{"Reshape", {5, 1, 8}}}, "Relu", true),
       .rows = {"fuse_lstm_transpose_reshape"},
       .op_counts = {{"uxLSTM", 1}}},
      {.name = "bidirectional GRU, batch 4: the Transpose becomes a Reshape",
       .model = with_chain(gru_bi4, {{"Transpose", {0, 2, 1, 3}}}, "Neg"),
       .op_counts = {{"uxGRU", 1}, {"Transpose", 0}, {"Reshape", 1}},
       .fired = {"fuse_gru_transpose_reshape"}},
      {.name = "GRU with linear_before_reset",
       .model = with_chain({.op = "GRU", .more = {attr("linear_before_reset", int64_t{1})}}, {{"Reshape", {5, 1, 8}}}),
       .rows = {"fuse_gru_transpose_reshape"},
       .op_counts = {{"uxGRU", 1}}},
      {.name = "a Squeeze after Y",
       .model = with_chain({}, {{"Squeeze", {1}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .reason = "is a Squeeze, not a Reshape or Transpose"},
      {.name = "batch 2, two directions: a plain Reshape moves the data otherwise",
       .model = with_chain({.batch = 2, .direction = "bidirectional"}, {{"Reshape", {5, 2, 16}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .reason = "without the Transpose [0, 2, 1, 3] of Y"},
      {.name = "a Transpose of another permutation reaching the shape",
       .model = with_chain({.batch = 2, .direction = "bidirectional"},
                           {{"Transpose", {0, 2, 3, 1}}, {"Reshape", {5, 2, 16}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .reason = "by [0, 2, 3, 1], which is not the snc order"},
      {.name = "Transpose and Y_h read: two consumers",
       .model = with_chain(bi4, {{"Transpose", {0, 2, 1, 3}}}, "Neg", true),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"}},
      {.name = "reverse",
       .model = with_chain({.direction = "reverse"}, {{"Reshape", {5, 1, 8}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .declines = "direction"},
      {.name = "a clip given",
       .model = with_chain({.more = {attr("clip", 5.0)}}, {{"Reshape", {5, 1, 8}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .declines = "setting"},
      {.name = "input_forget 1",
       .model = with_chain({.more = {attr("input_forget", int64_t{1})}}, {{"Reshape", {5, 1, 8}}}),
       .fires = false,
       .rows = {"fuse_lstm_transpose_reshape"},
       .declines = "setting"},
  };
  run_rule_cases(cases, rules::lstm_rules());
}

// The uxLSTM and uxGRU on float16 data: their weights and states keep it.
TEST(ConvertRnn, Float16) {
  const RuleCase cases[] = {
      {.name = "bidirectional LSTM, batch 4",
       .model = as_float16(with_chain({.batch = 4, .direction = "bidirectional"},
                                      {{"Transpose", {0, 2, 1, 3}}, {"Reshape", {5, 4, 16}}})),
       .fired = {"fuse_lstm_transpose_reshape"}},
      {.name = "bidirectional GRU, batch 4",
       .model = as_float16(
           with_chain({.op = "GRU", .batch = 4, .direction = "bidirectional"}, {{"Transpose", {0, 2, 1, 3}}}, "Neg")),
       .fired = {"fuse_gru_transpose_reshape"}},
  };
  run_rule_cases(cases, rules::lstm_rules());
}

// Drives the optimizer by hand so that the fused node itself can be read: name, outputs, attribute
// order and recorded shape.
TEST(ConvertRnn, TheNodeWritten) {
  op_extensions();
  IRGraph ir(
      with_chain({.batch = 4, .direction = "bidirectional"}, {{"Transpose", {0, 2, 1, 3}}, {"Reshape", {5, 4, 16}}}));
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = rules::lstm_rules();
  opt.fuse_ops();
  // rnn() adds the recurrent node before the chain, and the fused node is expected in that same
  // first place.
  const onnx::NodeProto& n = ir.node().Get(0);
  EXPECT_EQ(n.op_type(), "uxLSTM");
  EXPECT_EQ(n.name(), "rnn");
  // The fused node takes over the output name of the last absorbed node: c0 was the Transpose's
  // and c1 the Reshape's. The tail can therefore go on reading c1.
  EXPECT_EQ(n.output(0), "c1");
  EXPECT_EQ(n.output(1), "yh");
  Names attrs;
  for (const auto& a : n.attribute()) attrs.push_back(a.name());
  // The comparison includes the order: the attributes the conversion adds come first, then
  // hidden_size and direction in the order rnn() gave them.
  EXPECT_EQ(attrs, (Names{"batch_size", "has_dropout", "input_layout", "output_layout", "sequence_size", "hidden_size",
                          "direction"}));
  EXPECT_EQ(ir.get_attr_int(n, "batch_size"), 4);
  EXPECT_EQ(ir.get_attr_int(n, "sequence_size"), 5);
  EXPECT_EQ(ir.get_attr_str(n, "output_layout"), "snc");
  EXPECT_TRUE(ir.has_op_extensions);
  EXPECT_EQ(int_dims(*ir.get_shape("c1"), "c1"), (Ints{5, 4, 16}));
}

TEST(RecurrentKernels, OtherLayoutsAreErrors) {
  op_extensions();
  IRGraph ir(with_chain({}, {{"Reshape", {5, 1, 8}}}));
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = rules::lstm_rules();
  opt.fuse_ops();
  onnx::NodeProto& n = *ir.node().Mutable(0);
  // The layout is changed only after the fusion, so the rest of the node is as the rule wrote it
  // and the run has to fail on this attribute.
  ir.set_attr(n, "output_layout", std::string("sbnc"));
  const SessionFeed feed = test_common::seeded_feed(ir, 1);
  EXPECT_NE(test_common::error_of([&] { Session(ir).run(feed); }).find("output_layout 'sbnc' is not supported"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa
