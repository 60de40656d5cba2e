// LSTM fusions: a chain of one-step LSTMs becomes one sequence LSTM, and a forward LSTM with
// one over the reversed sequence becomes one bidirectional LSTM; the evaluator's numbers
// before and after agree.
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;

// Given as .passes to keep a case to the two fusions. With the whole table, the fused LSTM and its
// Reshape can go on to become a uxLSTM, as the case "then converted to uxLSTM" shows, and a count
// of one LSTM would not hold.
const std::vector<std::string> kFusions = {"fuse_lstm_union", "fuse_forward_backward_bilstm"};

// The two sizes differ, so W [1, 24, 5] and R [1, 24, 6] cannot be exchanged without a shape
// mismatch.
constexpr int64_t kIn = 5, kHidden = 6;

// One direction's weights, bias and initial states under `p` ("W" + p, ...).
void lstm_consts(ModelBuilder& b, const std::string& p, int64_t batch, uint64_t seed) {
  // Each constant gets its own seed, from seed to seed + 4. chain() depends on this numbering when
  // it rebuilds B from seed 42.
  b.init("W" + p, test_common::seeded_array(DType::float32, {1, 4 * kHidden, kIn}, seed));
  b.init("R" + p, test_common::seeded_array(DType::float32, {1, 4 * kHidden, kHidden}, seed + 1));
  b.init("B" + p, test_common::seeded_array(DType::float32, {1, 8 * kHidden}, seed + 2));
  b.init("h" + p, test_common::seeded_array(DType::float32, {1, batch, kHidden}, seed + 3));
  b.init("c" + p, test_common::seeded_array(DType::float32, {1, batch, kHidden}, seed + 4));
}

// The defaults describe a chain that fuses. A test sets one or two fields to reach a variant or a
// refusal.
struct Chain {
  int steps = 3;
  int64_t batch = 1;
  bool reversed = false;           // step k reads slice steps-1-k
  bool bias_differs = false;       // step 1's B differs in one element
  bool yh_read = false;            // the last step's Y_h is read as well
  bool concat_swapped = false;     // the Concat takes the first two steps' outputs swapped
  bool split_read = false;         // a further node reads a slice
  bool states_from_input = false;  // the last step's initial states are graph inputs
  bool clip = false;
  // Each step's Y is [1, 1, B, H]. With three steps at batch 1, axis 0 gives [3, 1, 1, 6] and axis
  // 1 gives [1, 3, 1, 6], with the values in the same order.
  int64_t concat_axis = 0;
};

// x [steps, B, I] -> Split -> step k: LSTM(slice, W, R, B, [1]*B, states of step k-1)
//   -> Concat(Y_0 ...) -> Relu
onnx::ModelProto chain(const Chain& c) {
  ModelBuilder b(14);
  b.input("x", Ints{c.steps, c.batch, kIn});
  lstm_consts(b, "", c.batch, 40);
  // ONNX wants sequence_lens as int32 with one entry per batch element. Each slice is one time
  // step long, so each entry is 1.
  b.init("lens", Array::from_vector(std::vector<int32_t>(c.batch, 1)));
  std::vector<std::string> slices;
  for (int k = 0; k < c.steps; ++k) slices.push_back("x" + std::to_string(k));
  // With one output per step, the Split cuts x into equal slices [1, B, 5].
  b.node("Split", {"x"}, slices, "split", {attr("axis", int64_t{0})});
  if (c.bias_differs) {
    // Seed 42 is the one lstm_consts used for B (40 + 2), so B1 equals B except for element 3. The
    // copy is what gets edited in place.
    Array bias = test_common::seeded_array(DType::float32, {1, 8 * kHidden}, 42).copy();
    bias.mutable_values<float>()[3] += 0.5f;
    b.init("B1", bias);
  }
  if (c.states_from_input) b.input("h_in", Ints{1, c.batch, kHidden}).input("c_in", Ints{1, c.batch, kHidden});
  std::vector<std::string> ys;
  for (int k = 0; k < c.steps; ++k) {
    const std::string s = std::to_string(k), p = std::to_string(k - 1);
    // Step 0 starts from the constants h and c, and later steps read the two state outputs of the
    // step before. This link is what makes the steps one sequence.
    std::string h = k == 0 ? "h" : "yh" + p, cc = k == 0 ? "c" : "yc" + p;
    // Cuts the link for the last step: its states now come from graph inputs, which leaves the
    // Split as the only node that feeds it.
    if (c.states_from_input && k == c.steps - 1) h = "h_in", cc = "c_in";
    std::vector<onnx::AttributeProto> attrs = {attr("hidden_size", kHidden)};
    if (c.clip) attrs.push_back(attr("clip", 0.5));
    // With three steps and `reversed`, step 0 reads x2, step 1 reads x1 and step 2 reads x0. Only
    // the slices change order; the states still run from step 0 upward.
    b.node("LSTM",
           {slices[c.reversed ? c.steps - 1 - k : k], "W", "R", c.bias_differs && k == 1 ? "B1" : "B", "lens", h, cc},
           {"y" + s, "yh" + s, "yc" + s}, "step" + s, attrs);
    ys.push_back("y" + s);
  }
  // Needs at least two steps, as it exchanges entries 0 and 1.
  if (c.concat_swapped) std::swap(ys[0], ys[1]);
  b.node("Concat", ys, {"cat"}, "concat", {attr("axis", c.concat_axis)});
  b.node("Relu", {"cat"}, {"out"}, "tail").output("out");
  if (c.yh_read) b.node("Neg", {"yh" + std::to_string(c.steps - 1)}, {"h_out"}, "h_reader").output("h_out");
  // Gives the first slice a second reader, so the Split is still needed once the steps are fused.
  if (c.split_read) b.node("Neg", {slices[0]}, {"s_out"}, "s_reader").output("s_out");
  return b.build();
}

// The sequence LSTM reads `steps` as every batch element's length.
std::function<void(const IRGraph&)> union_node(const std::string& name, int steps, int64_t batch) {
  // Captures by value, because the check runs after the arguments of union_node are gone.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto* n = find_node(ir, name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(ir.get_attr_str(*n, "direction"), "forward");
    EXPECT_EQ(ir.get_attr_int(*n, "hidden_size"), kHidden);
    const auto lens = ir.get_const(n->input(4));
    ASSERT_TRUE(lens);
    EXPECT_EQ(lens->dtype(), DType::int32);
    // One length per batch element, each the number of steps: three steps at batch 2 give [3, 3].
    EXPECT_EQ(lens->to_vector<int64_t>(), Ints(batch, steps));
    // The sequence LSTM must begin from the initial state of step 0, not from the state of a later
    // step.
    EXPECT_EQ(n->input(5), "h");
  };
}

TEST(FuseLstmUnion, Cases) {
  const RuleCase cases[] = {
      {.name = "three steps forward",
       .model = chain({}),
       .op_counts = {{"LSTM", 1}, {"Split", 0}, {"Concat", 0}, {"ReverseSequence", 0}, {"Reshape", 1}},
       .fired = {"fuse_lstm_union"},
       .passes = kFusions,
       .check = union_node("step2_fuse", 3, 1)},
      {.name = "three steps over the slices reversed",
       .model = chain({.reversed = true}),
       .rows = {"fuse_lstm_union"},
       .op_counts = {{"LSTM", 1}, {"Split", 0}, {"ReverseSequence", 1}},
       .passes = kFusions,
       .check = union_node("step2_fuse", 3, 1)},
      {.name = "batch 2: one length per batch element",
       .model = chain({.batch = 2, .reversed = true}),
       .rows = {"fuse_lstm_union"},
       .op_counts = {{"LSTM", 1}, {"ReverseSequence", 1}},
       .passes = kFusions,
       .check = union_node("step2_fuse", 3, 2)},
      {.name = "Concat along axis 1 of [1, 1, B, H] stacks the same way",
       .model = chain({.concat_axis = 1}),
       .rows = {"fuse_lstm_union"},
       .op_counts = {{"LSTM", 1}},
       .passes = kFusions},
      {.name = "one step",
       .model = chain({.steps = 1}),
       .rows = {"fuse_lstm_union"},
       .op_counts = {{"LSTM", 1}},
       .passes = kFusions},
      {.name = "a slice read elsewhere: the Split stays",
       .model = chain({.split_read = true}),
       .rows = {"fuse_lstm_union"},
       .op_counts = {{"LSTM", 1}, {"Split", 1}},
       .passes = kFusions},
      {.name = "a step's bias differs",
       .model = chain({.bias_differs = true}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
      {.name = "the last step's Y_h read",
       .model = chain({.yh_read = true}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
      {.name = "Concat out of step order",
       .model = chain({.concat_swapped = true}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
      {.name = "Concat along the batch of batch 2",
       .model = chain({.batch = 2, .concat_axis = 3}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
      {.name = "a step without a second producer",
       .model = chain({.states_from_input = true}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
      {.name = "steps with clip",
       .model = chain({.clip = true}),
       .fires = false,
       .rows = {"fuse_lstm_union"},
       .passes = kFusions},
  };
  run_rule_cases(cases, rules::lstm_rules());
}

// With lengths [1, 0] the second batch element runs no step at all, while a fused length of 3
// would run all three for it and change the numbers.
TEST(FuseLstmUnion, DeclinesABatchElementOfLengthZero) {
  // Every length is written as the number of steps, so every one must be 1.
  onnx::ModelProto m = chain({.batch = 2});
  // chain() writes only ones, so the constant is replaced in the finished model. It keeps the name
  // "lens", by which the steps refer to it.
  for (auto& t : *m.mutable_graph()->mutable_initializer())
    if (t.name() == "lens") t = to_tensor_proto(Array::from_vector(std::vector<int32_t>{1, 0}), "lens");
  const RuleCase c[] = {
      {.name = "lengths [1, 0]", .model = m, .fires = false, .rows = {"fuse_lstm_union"}, .passes = kFusions}};
  run_rule_cases(c, rules::lstm_rules());
}

// The defaults describe a pair that fuses; each field moves the model away from that in one
// respect.
struct Pair {
  int64_t batch = 1, seq = 4;
  bool states = true;           // both halves carry initial states
  // Takes effect only while `states` is true, since without states neither half has any.
  bool b_without_c = false;     // the backward half has no initial_c
  bool concat_swapped = false;  // backward result first
  int64_t concat_axis = 2;
  int64_t b_hidden = kHidden;  // the backward half's hidden size
  int64_t reverse_len = 0;     // 0: the whole sequence
  bool yh_read = false;        // the forward Y_h is read as well
  bool split_read = false;     // a Split of x (read elsewhere) beside the pair
  bool split_unread = false;   // a Split of x that nothing reads
};

// x -> ReverseSequence -> LSTM -> Reshape [S, B, H] -> ReverseSequence ┐
// x -> LSTM -> Reshape [S, B, H] ──────────────────────────────────────┴ Concat -> Relu
onnx::ModelProto pair(const Pair& p) {
  ModelBuilder b(14);
  b.input("x_in", Ints{p.seq, p.batch, kIn});
  b.node("Relu", {"x_in"}, {"x"}, "pre");
  // Cuts the sequence of 4 into two halves of 2. Only the first is read, which is enough to keep
  // the Split in the graph.
  if (p.split_read) {
    b.node("Split", {"x"}, {"xs0", "xs1"}, "x_split", {attr("axis", int64_t{0})});
    b.node("Neg", {"xs0"}, {"s_out"}, "s_reader").output("s_out");
  }
  if (p.split_unread) b.node("Split", {"x"}, {"xu0", "xu1"}, "x_split_unread", {attr("axis", int64_t{0})});
  lstm_consts(b, "f", p.batch, 60);
  // Written out rather than made by lstm_consts, which fixes the hidden size at kHidden, while
  // this half may use another.
  b.init("Wb", test_common::seeded_array(DType::float32, {1, 4 * p.b_hidden, kIn}, 70));
  b.init("Rb", test_common::seeded_array(DType::float32, {1, 4 * p.b_hidden, p.b_hidden}, 71));
  b.init("Bb", test_common::seeded_array(DType::float32, {1, 8 * p.b_hidden}, 72));
  b.init("hb", test_common::seeded_array(DType::float32, {1, p.batch, p.b_hidden}, 73));
  b.init("cb", test_common::seeded_array(DType::float32, {1, p.batch, p.b_hidden}, 74));
  // One length per batch element. With reverse_len 2 and four steps the order becomes 1, 0, 2, 3,
  // which is not the whole reversal that a backward LSTM performs.
  b.init("rlens", Array::from_vector(Ints(p.batch, p.reverse_len ? p.reverse_len : p.seq)));
  b.init("shape_f", Array::from_vector(Ints{p.seq, p.batch, kHidden}));
  b.init("shape_b", Array::from_vector(Ints{p.seq, p.batch, p.b_hidden}));
  // Gives the inputs that follow B. The first entry fills the place of sequence_lens, so that
  // initial_h and initial_c land at inputs 5 and 6.
  const auto states = [&](const std::string& d) {
    if (!p.states) return std::vector<std::string>{};
    if (d == "b" && p.b_without_c) return std::vector<std::string>{"", "hb"};
    return std::vector<std::string>{"", "h" + d, "c" + d};
  };
  const auto inputs = [&](const std::string& x, const std::string& d) {
    std::vector<std::string> in = {x, "W" + d, "R" + d, "B" + d};
    for (const auto& s : states(d)) in.push_back(s);
    return in;
  };
  // The axes written here equal the ONNX defaults, which rev_out leaves unwritten, so the fusion
  // meets both spellings in one model.
  b.node("ReverseSequence", {"x", "rlens"}, {"xr"}, "rev_in",
         {attr("batch_axis", int64_t{1}), attr("time_axis", int64_t{0})});
  b.node("LSTM", inputs("xr", "b"), {"yb", "yhb", "ycb"}, "bwd", {attr("hidden_size", p.b_hidden)});
  // Drops the direction axis, [4, 1, B, H] to [4, B, H], so that time and batch are axes 0 and 1
  // for the ReverseSequence that follows.
  b.node("Reshape", {"yb", "shape_b"}, {"yb3"}, "rs_b");
  b.node("ReverseSequence", {"yb3", "rlens"}, {"yb_back"}, "rev_out");
  b.node("LSTM", inputs("x", "f"), {"yf", "yhf", "ycf"}, "fwd", {attr("hidden_size", kHidden)});
  b.node("Reshape", {"yf", "shape_f"}, {"yf3"}, "rs_f");
  // A bidirectional ONNX LSTM puts the forward direction first, so only this order matches its
  // output; the swapped one is a refusal case.
  std::vector<std::string> cat = {"yf3", "yb_back"};
  if (p.concat_swapped) std::swap(cat[0], cat[1]);
  b.node("Concat", cat, {"cat"}, "concat", {attr("axis", p.concat_axis)});
  b.node("Relu", {"cat"}, {"out"}, "tail").output("out");
  if (p.yh_read) b.node("Neg", {"yhf"}, {"h_out"}, "h_reader").output("h_out");
  return b.build();
}

// The fused node keeps the name of the forward half. A first dimension of 2 in W shows that the
// weights of both halves were stacked.
std::function<void(const IRGraph&)> bilstm_node() {
  return [](const IRGraph& ir) {
    const onnx::NodeProto* n = find_node(ir, "fwd");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->op_type(), "LSTM");
    EXPECT_EQ(ir.get_attr_str(*n, "direction"), "bidirectional");
    const auto w = ir.get_const(n->input(1));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->shape(), (Shape{2, 4 * kHidden, kIn}));
  };
}

TEST(FuseBidirectionalLstm, Cases) {
  // `transposes` depends on the batch. At batch 2 the fused Y is [4, 2, 2, 6], and the directions
  // must move behind the batch before the Reshape to [4, 2, 12]. At batch 1 there is nothing to
  // move, so 0 is expected.
  const auto fused = [](const char* name, const Pair& p, int64_t transposes) {
    return RuleCase{.name = name,
                    .model = pair(p),
                    .op_counts = {{"LSTM", 1}, {"ReverseSequence", 0}, {"Transpose", transposes}, {"Reshape", 1}},
                    .fired = {"fuse_forward_backward_bilstm"},
                    .passes = kFusions,
                    .check = bilstm_node()};
  };
  const auto declined = [](const char* name, const Pair& p) {
    return RuleCase{
        .name = name, .model = pair(p), .fires = false, .rows = {"fuse_forward_backward_bilstm"}, .passes = kFusions};
  };
  // A single LSTM has one hidden_size, so halves of 6 and 4 cannot share a node: their W are [1,
  // 24, 5] and [1, 16, 5]. The conversion case leaves out .passes, so the fused LSTM goes on to
  // become a uxLSTM in the same run.
  const RuleCase cases[] = {
      fused("batch 1", {}, 0),
      fused("batch 2: a Transpose before the Reshape", {.batch = 2}, 1),
      fused("no initial states in either half", {.batch = 2, .states = false}, 1),
      fused("a Split of x read elsewhere stays", {.split_read = true}, 0),
      {.name = "a Split of x that nothing reads goes",
       .model = pair({.split_unread = true}),
       .rows = {"fuse_forward_backward_bilstm"},
       .op_counts = {{"LSTM", 1}, {"Split", 0}},
       .passes = kFusions},
      {.name = "then converted to uxLSTM",
       .model = pair({.batch = 2}),
       .rows = {"fuse_forward_backward_bilstm", "fuse_lstm_transpose_reshape"},
       .op_counts = {{"LSTM", 0}, {"uxLSTM", 1}}},
      declined("backward result first", {.concat_swapped = true}),
      declined("Concat along time", {.concat_axis = 0}),
      declined("halves of other hidden sizes", {.b_hidden = 4}),
      declined("initial_c in one half only", {.b_without_c = true}),
      declined("a partial reversal", {.reverse_len = 2}),
      declined("the forward Y_h read", {.yh_read = true}),
  };
  run_rule_cases(cases, rules::lstm_rules());
}

// The fused LSTMs on float16 data: the concatenated weights, biases and states keep it.
TEST(FuseLstm, Float16) {
  // Batch 2 is used for the pair, so the float16 run also covers the form with a Transpose.
  const RuleCase cases[] = {
      {.name = "three steps forward", .model = as_float16(chain({})), .fired = {"fuse_lstm_union"}, .passes = kFusions},
      {.name = "forward and backward halves, batch 2",
       .model = as_float16(pair({.batch = 2})),
       .fired = {"fuse_forward_backward_bilstm"},
       .passes = kFusions},
  };
  run_rule_cases(cases, rules::lstm_rules());
}

}  // namespace
}  // namespace vexa
