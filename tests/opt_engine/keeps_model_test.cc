// The rule engine keeps the model: after every patch the node list stays in data-flow order
// and the producer and reader records match it, whatever order a rule lists its nodes in;
// and a patch that would change the graph's interface (an output's writer, element type or
// shape; an input that nothing would read) or leave a read of a tensor nothing writes is
// refused as a decline of its rule, naming the tensor.
#include <gtest/gtest.h>

#include "../common/graph_validity.h"
#include "../common/rule_kit.h"
#include "../common/rule_runner.h"
#include "opt_fixtures.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::test {
namespace {

using rules::Patch;

const Ints kToNhwc = {0, 2, 3, 1}, kToNchw = {0, 3, 1, 2};

// True when every node reads only graph inputs, constants and what an earlier node wrote.
bool in_data_flow_order(const IRGraph& ir) {
  std::set<std::string> known(ir.inputs_with_const.begin(), ir.inputs_with_const.end());
  known.insert(ir.consts.begin(), ir.consts.end());
  for (const onnx::NodeProto& n : ir.node()) {
    for (const std::string& in : n.input())
      if (!in.empty() && !known.contains(in)) return false;
    known.insert(n.output().begin(), n.output().end());
  }
  return true;
}

// The names of the nodes, sorted.
template <class P>
std::vector<std::string> names_of(const std::vector<P>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->name());
  std::sort(out.begin(), out.end());
  return out;
}

// A table of one row, tried in the fuse table.
RuleGroups one_row(RuleRow row) {
  static std::vector<std::unique_ptr<RuleRow[]>> keep;
  keep.emplace_back(new RuleRow[1]{std::move(row)});
  return {RuleTableView(keep.back().get(), 1), {}, {}};
}

// ---- node order and records ------------------------------------------------------------

// x -> Neg -> n -> Relu -> y: the Relu becomes Identity(n) -> i -> Relu(i) -> y, the rule
// listing the Relu (the reader, with no producer placed yet and no reader) before the
// Identity it reads.
TEST(KeepsModel, NewNodesLandAfterWhatTheyReadWhateverOrderTheRuleGives) {
  const onnx::ModelProto m = ModelBuilder()
                                 .input("x", Ints{1, 4})
                                 .node("Neg", {"x"}, {"n"}, "neg")
                                 .node("Relu", {"n"}, {"y"}, "relu")
                                 .output("y", Ints{1, 4})
                                 .build();
  const RuleRow row{
      .key = "split_relu", .ops = {"Relu"}, .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
        if (n[0]->name() != "relu") return RuleResult(decline("split already"));
        Patch p(ir);
        p.op("Relu", {"i"}, {.outputs = n[0]->output(), .name = "relu2"});
        p.op("Identity", {n[0]->input(0)}, {.outputs = "i", .name = "pass"});
        p.remove(n);
        return RuleResult(std::move(p));
      }};
  const RuleCase cases[] = {
      {.name = "reader listed first", .model = m, .op_counts = {{"Identity", 1}}, .fired = {"split_relu"}}};
  run_rule_cases(cases, one_row(row));

  // Straight through apply_patch: the list is in order before any rebuild sorts it, and
  // the records know the new producer and reader.
  install_op_extension_hooks();
  IRGraph ir(m);
  QuantTab tab;
  ASSERT_TRUE(apply_rule(ir, row.proc, {"relu"}, tab));
  EXPECT_TRUE(in_data_flow_order(ir)) << ::testing::PrintToString(node_names(ir.node()));
  EXPECT_EQ(names_of(ir.pre_nodes(std::string_view("i"))), Names{"pass"});
  EXPECT_EQ(names_of(ir.next_nodes(std::string_view("i"))), Names{"relu2"});
}

// x -> Identity "pass" -> i -> Relu -> r; x -> Relu "side" -> s, the side Relu listed first.
// The rule removes "pass" and adds a node of the same name, and edits the side Relu (kept,
// before it in the list) to read i: the new "pass" lands before it, and a later firing of
// the same walk finds both readers of i in the records.
TEST(KeepsModel, ANameRemovedAndAddedAgainAndAKeptReaderStayInOrderAndInTheRecords) {
  const onnx::ModelProto m = ModelBuilder()
                                 .input("x", Ints{1, 3, 2, 2})
                                 .node("Relu", {"x"}, {"s"}, "side")
                                 .node("Identity", {"x"}, {"i"}, "pass")
                                 .node("Relu", {"i"}, {"r"}, "relu")
                                 .output("s", Ints{1, 3, 2, 2})
                                 .output("r", Ints{1, 3, 2, 2})
                                 .build();
  const RuleProc remount = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
    const onnx::NodeProto* side = find_node(ir, "side");
    if (side->input(0) == "i") return decline("mounted already");
    Patch p(ir);
    p.remove(*n[0]);
    p.add(*n[0]);
    p.edit(*side).set_input(0, "i");
    return p;
  };
  install_op_extension_hooks();
  {
    IRGraph ir(m);
    QuantTab tab;
    ASSERT_TRUE(apply_rule(ir, remount, {"pass"}, tab));
    EXPECT_TRUE(in_data_flow_order(ir)) << ::testing::PrintToString(node_names(ir.node()));
    EXPECT_EQ(names_of(ir.pre_nodes(std::string_view("i"))), Names{"pass"});
    EXPECT_EQ(names_of(ir.next_nodes(std::string_view("i"))), (Names{"relu", "side"}));
    EXPECT_TRUE(ir.next_nodes(std::string_view("x")).size() == 1);
  }
  // Through the engine: the probe at the Relu after the rewrite sees the Identity's readers.
  std::vector<size_t> readers_seen;
  std::vector<RuleRow> rows = {
      {.key = "remount", .ops = {"Identity"}, .proc = remount},
      {.key = "probe", .ops = {"Relu"}, .proc = [&](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
         if (n[0]->name() == "relu") readers_seen.push_back(ir.next_nodes(std::string_view("i")).size());
         return decline("a probe");
       }}};
  IRGraph ir(m);
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = {rows, {}, {}};
  opt.fuse_ops();
  ASSERT_FALSE(readers_seen.empty());
  EXPECT_EQ(readers_seen.front(), 2u);
  EXPECT_TRUE(graph_faults(ir).empty());
}

// R0(x) -> r0 -> Sigmoid; R1(x) -> r1, a graph output, after it in the list: the rule hands
// r0's readers to r1 and removes R0, so the Sigmoid must move behind R1.
TEST(KeepsModel, ARewiredReaderMovesBehindItsNewProducer) {
  const onnx::ModelProto m = ModelBuilder()
                                 .input("x", Ints{1, 4})
                                 .node("Relu", {"x"}, {"r0"}, "R0")
                                 .node("Sigmoid", {"r0"}, {"s"}, "sig")
                                 .node("Relu", {"x"}, {"r1"}, "R1")
                                 .output("s", Ints{1, 4})
                                 .output("r1", Ints{1, 4})
                                 .build();
  const RuleRow row{
      .key = "hand_over", .ops = {"Relu"}, .proc = [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) {
        if (n[0]->name() != "R0") return RuleResult(decline("not R0"));
        Patch p(ir);
        if (!p.replace_value("r0", "r1")) return RuleResult(decline("refused"));
        p.remove(*n[0]);
        return RuleResult(std::move(p));
      }};
  install_op_extension_hooks();
  IRGraph ir(m);
  QuantTab tab;
  ASSERT_TRUE(apply_rule(ir, row.proc, {"R0"}, tab));
  EXPECT_EQ(node_names(ir.node()), (Names{"R1", "sig"}));
  const RuleCase cases[] = {
      {.name = "through the engine", .model = m, .op_counts = {{"Relu", 1}}, .fired = {"hand_over"}}};
  run_rule_cases(cases, one_row(row));
}

// ---- the rules of the tables on models in other valid orders ---------------------------

RuleCase row_fires(std::string name, std::vector<std::string> rows, onnx::ModelProto m,
                   std::optional<std::vector<std::string>> passes) {
  return {.name = std::move(name), .model = std::move(m), .rows = std::move(rows), .passes = std::move(passes)};
}

onnx::ModelProto maxpool(int64_t kernel) {
  const int64_t out = 20 + 14 - kernel + 1;
  return ModelBuilder()
      .input("x", Ints{1, 4, 20, 20})
      .node("MaxPool", {"x"}, {"y"}, "pool",
            {attr("kernel_shape", Ints{kernel, kernel}), attr("pads", Ints{7, 7, 7, 7}), attr("strides", Ints{1, 1})})
      .output("y", Ints{1, 4, out, out})
      .build();
}

// Three equal nodes of x: the first read by a Sigmoid, the second a graph output, the third
// read by a Tanh, in that order.
onnx::ModelProto three_siblings(const std::string& op, const std::vector<Array>& consts = {}) {
  ModelBuilder b;
  b.input("x", Ints{1, 4, 5, 5});
  std::vector<std::vector<std::string>> ins(3, {"x"});
  for (size_t i = 0; i < consts.size(); ++i) {
    b.init("c" + std::to_string(i), consts[i], false);
    ins[i].push_back("c" + std::to_string(i));
  }
  b.node(op, ins[0], {"r0"}, "R0").node("Sigmoid", {"r0"}, {"s"}, "sig");
  b.node(op, ins[1], {"r1"}, "R1");
  b.node(op, ins[2], {"r2"}, "R2").node("Tanh", {"r2"}, {"t"}, "tanh");
  return b.output("s").output("r1").output("t").build_inferred();
}

// x -> Transpose -> m -> Relu -> r; x -> Relu -> s -> Transpose -> y2 (the reduce module's
// "top Transpose mounted"), the second branch listed first; `t1`: a fifth node, a Transpose
// of x to NCHW writing the graph output t1.
onnx::ModelProto mounted(bool t1) {
  ModelBuilder b;
  b.input("x", t1 ? Ints{2, 3, 4, 5} : Ints{1, 3, 4, 5});
  b.node("Relu", {"x"}, {"s"}, "Relu_s")
      .node("Transpose", {"x"}, {"m"}, "T_m", {attr("perm", kToNhwc)})
      .node("Relu", {"m"}, {"r"}, "Relu_r")
      .node("Transpose", {"s"}, {"y2"}, "T_y2", {attr("perm", kToNhwc)});
  if (t1) b.node("Transpose", {"x"}, {"t1"}, "T_t1", {attr("perm", kToNchw)}).output("t1");
  return b.output("r").output("y2").build();
}

// Small random models (x [1, 4, 2, 6]) on which the swaps and the Split-Concat fusion met
// stale records or listed nodes before what they read.
onnx::ModelProto transpose_relu_road() {
  return ModelBuilder()
      .input("x", Ints{1, 4, 2, 6})
      .node("Transpose", {"x"}, {"t0"}, "n0", {attr("perm", Ints{0, 1, 3, 2})})
      .node("Relu", {"t0"}, {"t0r"}, "n1")
      .node("Transpose", {"t0r"}, {"t1"}, "n2", {attr("perm", Ints{0, 2, 1, 3})})
      .node("Relu", {"t1"}, {"t1r"}, "n3")
      .node("Transpose", {"t1"}, {"t3"}, "n5", {attr("perm", Ints{0, 1, 3, 2})})
      .node("Relu", {"t3"}, {"t3r"}, "n6")
      .node("Transpose", {"t3r"}, {"t7"}, "n12", {attr("perm", Ints{0, 2, 1, 3})})
      .node("Transpose", {"t1r"}, {"t4"}, "n7", {attr("perm", Ints{0, 1, 3, 2})})
      .output("t4")
      .output("t7")
      .build_inferred();
}
onnx::ModelProto transpose_relu_fan() {
  return ModelBuilder()
      .input("x", Ints{1, 4, 2, 6})
      .node("Transpose", {"x"}, {"t1"}, "n1", {attr("perm", kToNhwc)})
      .node("Relu", {"t1"}, {"t3"}, "n4")
      .node("Transpose", {"t1"}, {"t4"}, "n5", {attr("perm", kToNchw)})
      .node("Relu", {"t4"}, {"t4r"}, "n6")
      .node("Transpose", {"t1"}, {"t2"}, "n2", {attr("perm", kToNchw)})
      .node("Relu", {"t2"}, {"t2r"}, "n3")
      .node("Transpose", {"t2r"}, {"t7"}, "n10", {attr("perm", Ints{0, 1, 3, 2})})
      .output("t3")
      .output("t4r")
      .output("t7")
      .build_inferred();
}
onnx::ModelProto parallel_splits_concat() {
  return ModelBuilder()
      .input("x", Ints{1, 4, 2, 6})
      .init("s3", int64s({3, 3}), false)
      .init("s1", int64s({1, 1}), false)
      .node("Relu", {"x"}, {"t0"}, "n0")
      .node("Split", {"t0", "s3"}, {"t1_a", "t1_b"}, "n1", {attr("axis", int64_t{3})})
      .node("Split", {"t1_b", "s1"}, {"t10_a", "t10_b"}, "n12", {attr("axis", int64_t{2})})
      .node("Split", {"t0", "s3"}, {"t5_a", "t5_b"}, "n7", {attr("axis", int64_t{3})})
      .node("Tanh", {"t1_a"}, {"t2"}, "n3")
      .node("Split", {"t0", "s3"}, {"t11_a", "t11_b"}, "n13", {attr("axis", int64_t{3})})
      .node("Concat", {"t11_a", "t11_b", "t0"}, {"t11c"}, "n14", {attr("axis", int64_t{3})})
      .output("t5_a")
      .output("t5_b")
      .output("t10_a")
      .output("t10_b")
      .output("t11c")
      .output("t2")
      .build_inferred();
}

TEST(KeepsModel, TableRulesOnModelsInOtherValidOrders) {
  const std::string mesh_fwd = "reduce_tp_in_mesh_forward", mesh_bwd = "reduce_tp_in_mesh_backward";
  const std::vector<std::string> mesh = {mesh_fwd, mesh_bwd};
  const RuleCase cases[] = {
      row_fires("MaxPool kernel 15, pads 7", {"tiling_maxpool"}, maxpool(15), Names{"tiling_maxpool"}),
      row_fires("MaxPool kernel 16, pads 7", {"tiling_maxpool"}, maxpool(16), Names{"tiling_maxpool"}),
      row_fires("three equal Relus", {"remove_parallel_relu"}, three_siblings("Relu"), Names{"remove_parallel_relu"}),
      row_fires("three Muls made equal by the constant shrink", {"shrink_mul_const", "remove_parallel_mul"},
                three_siblings("Mul", {Array::from_vector(std::vector<float>{2.0f}, {1, 1, 1, 1}),
                                       Array::from_vector(std::vector<float>(4, 2.0f), {1, 4, 1, 1}),
                                       Array::from_vector(std::vector<float>(4, 2.0f), {1, 4, 1, 1})}),
                Names{"shrink_mul_const", "remove_parallel_mul"}),
      row_fires("top Transpose mounted, the other branch first", {mesh_bwd}, mounted(false), Names{mesh_bwd}),
      row_fires("top Transpose mounted, with a Transpose of x to NCHW", {mesh_bwd}, mounted(true), mesh),
      row_fires("Transpose-Relu road", {"swap_relu_transpose", mesh_fwd}, transpose_relu_road(),
                Names{"swap_transpose_relu", "swap_relu_transpose", mesh_fwd}),
      row_fires("Transpose fan with Relus", {"swap_transpose_relu"}, transpose_relu_fan(), std::nullopt),
      row_fires("parallel Splits and a Concat rejoining one", {"remove_parallel_split"}, parallel_splits_concat(),
                Names{"remove_parallel_split", "fuse_split_concat"}),
  };
  for (const RuleCase& c : cases) EXPECT_NO_THROW(run_rule_cases(std::span(&c, 1), registry_rule_groups())) << c.name;
}

// ---- the graph's interface ---------------------------------------------------------------

// A model through ModelBuilder with shape inference run, as the optimiser receives models.
onnx::ModelProto inferred(ModelBuilder& b) { return b.build_inferred(); }

// x [1, 3, 4, 5] -> Relu -> y.
onnx::ModelProto relu_model() {
  ModelBuilder b;
  b.input("x", Ints{1, 3, 4, 5}).node("Relu", {"x"}, {"y"}, "relu").output("y", Ints{1, 3, 4, 5});
  return inferred(b);
}

// A rule under the key "breaks" matching `op`, firing once per node it is given.
RuleGroups breaking(const std::string& op, RuleProc proc) {
  return one_row({.key = "breaks", .ops = {op}, .proc = std::move(proc)});
}

RuleCase refused(std::string name, onnx::ModelProto m, std::string reason) {
  return {
      .name = std::move(name), .model = std::move(m), .fires = false, .rows = {"breaks"}, .reason = std::move(reason)};
}

TEST(KeepsModel, APatchChangingTheInterfaceIsDeclinedNamingTheTensor) {
  struct Case {
    RuleCase c;
    std::string op;
    RuleProc proc;
  };
  // x [1, 4, 2] -> Split -> a (a graph output), b -> Relu -> y: the Split is replaced by one
  // writing names of its own, b's reader following, a left without a writer (the attention
  // head split's fault).
  ModelBuilder split;
  split.input("x", Ints{1, 4, 2})
      .init("sizes", int64s({2, 2}), false)
      .node("Split", {"x", "sizes"}, {"a", "b"}, "split", {attr("axis", int64_t{1})})
      .node("Relu", {"b"}, {"y"}, "relu")
      .output("a")
      .output("y");
  // x -> Relu -> r -> Sigmoid -> y; x -> Transpose -> t, a graph output: the Sigmoid's input
  // rewired to t gives y another shape.
  ModelBuilder rewired;
  rewired.input("x", Ints{1, 3, 4, 5})
      .node("Relu", {"x"}, {"r"}, "relu")
      .node("Transpose", {"x"}, {"t"}, "tp", {attr("perm", kToNhwc)})
      .node("Sigmoid", {"r"}, {"y"}, "sig")
      .output("t")
      .output("y");
  // y = Add(a, b); and a -> Relu -> Concat(ra, b) -> Slice (b's part) -> y (remove_concat_slice).
  ModelBuilder add;
  add.input("a", Ints{1, 4}).input("b", Ints{1, 4}).node("Add", {"a", "b"}, {"y"}, "add").output("y");
  ModelBuilder concat;
  concat.input("a", Ints{1, 2, 4})
      .input("b", Ints{1, 3, 4})
      .init("starts", int64s({2}), false)
      .init("ends", int64s({5}), false)
      .init("axes", int64s({1}), false)
      .node("Relu", {"a"}, {"ra"}, "relu")
      .node("Concat", {"ra", "b"}, {"c"}, "concat", {attr("axis", int64_t{1})})
      .node("Slice", {"c", "starts", "ends", "axes"}, {"y"}, "slice")
      .output("y");
  // x -> Neg -> n -> Relu -> y.
  ModelBuilder chain;
  chain.input("x", Ints{1, 4}).node("Neg", {"x"}, {"n"}, "neg").node("Relu", {"n"}, {"y"}, "relu").output("y");

  const auto replace = [](const std::string& op, rules::Attrs attrs) -> RuleProc {
    return [=](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
      Patch p(ir);
      p.op(op, {n[0]->input(0)}, {.outputs = n[0]->output(), .name = n[0]->name() + "_2", .attrs = attrs});
      p.remove(n);
      return p;
    };
  };
  const Case cases[] = {
      {refused("a graph output loses its writer", inferred(split), "the graph output 'a' would no longer be written"),
       "Split",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.op("Split", {n[0]->input(0), n[0]->input(1)},
              {.outputs = {"a2", "b2"}, .name = "split_2", .attrs = {{"axis", int64_t{1}}}});
         if (!p.replace_value("b", "b2")) return decline("refused");
         p.remove(n);
         return p;
       }},
      {refused("a graph output written with another shape", relu_model(),
               "the graph output 'y' would change from float32 [1, 3, 4, 5] to float32 [1, 4, 5, 3]"),
       "Relu", replace("Transpose", {{"perm", kToNhwc}})},
      {refused("a graph output written with another element type", relu_model(),
               "the graph output 'y' would change from float32 [1, 3, 4, 5] to float16 [1, 3, 4, 5]"),
       "Relu", replace("Cast", {{"to", int64_t{onnx::TensorProto::FLOAT16}}})},
      {refused("a graph output's recorded shape written over", relu_model(),
               "the graph output 'y' would change from float32 [1, 3, 4, 5] to float32 [1, 60]"),
       "Relu",
       [](const IRGraph& ir, const MatchedNodes&, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.set_shape("y", {1, 60});
         return p;
       }},
      {refused("a graph input's recorded shape written over", relu_model(),
               "the graph input 'x' would change from [1, 3, 4, 5] to [1, 5, 4, 3]"),
       "Relu",
       [](const IRGraph& ir, const MatchedNodes&, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.set_shape("x", {1, 5, 4, 3});
         return p;
       }},
      {refused("a kept writer of a graph output reading a tensor of another shape", inferred(rewired),
               "the graph output 'y' would change from float32 [1, 3, 4, 5] to float32 [1, 4, 5, 3]"),
       "Relu",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         if (!p.replace_value(n[0]->output(0), "t")) return decline("refused");
         p.remove(n);
         return p;
       }},
      {refused("a graph input nothing reads any more", inferred(add),
               "the graph input 'a' would be read by no node whose result is used, and the model would lose it"),
       "Add",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.op("Identity", {n[0]->input(1)}, {.outputs = n[0]->output(), .name = "pass"});
         p.remove(n);
         return p;
       }},
      {refused("a graph input left feeding a node whose result nothing reads", inferred(concat),
               "the graph input 'a' would be read by no node whose result is used"),
       "Concat",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.op("Identity", {n[0]->input(1)}, {.outputs = "y", .name = "pass"});
         p.remove(*n[0]);
         p.remove(*find_node(ir, "slice"));
         return p;
       }},
      {refused("a node writing a graph input", inferred(add), "'neg_b' would write the graph input 'b'"), "Add",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.op("Neg", {n[0]->input(0)}, {.outputs = "b", .name = "neg_b"});
         return p;
       }},
      {refused("a read of what a removed node wrote", inferred(chain),
               "'relu' would read 'n', which no node writes once 'neg' is gone"),
       "Neg",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.remove(n);
         return p;
       }},
      {refused("a new node reading what nothing writes", inferred(chain),
               "'relu_2' would read 'ghost', which no node writes"),
       "Relu",
       [](const IRGraph& ir, const MatchedNodes& n, const RuleContext&) -> RuleResult {
         Patch p(ir);
         p.op("Relu", {"ghost"}, {.outputs = n[0]->output(), .name = "relu_2"});
         p.remove(n);
         return p;
       }},
  };
  for (const Case& c : cases) run_rule_cases(std::span(&c.c, 1), breaking(c.op, c.proc));

  // The rules of the tables whose rewrite would lose a graph input.
  ModelBuilder concat_slice;
  concat_slice.input("a", Ints{1, 2, 4})
      .input("b", Ints{1, 3, 4})
      .init("starts", int64s({2}), false)
      .init("ends", int64s({5}), false)
      .init("axes", int64s({1}), false)
      .node("Concat", {"a", "b"}, {"c"}, "concat", {attr("axis", int64_t{1})})
      .node("Slice", {"c", "starts", "ends", "axes"}, {"s"}, "slice")
      .node("Relu", {"s"}, {"y"}, "relu")
      .output("y");
  const RuleCase rows[] = {
      {.name = "remove_concat_slice on a graph input",
       .model = inferred(concat_slice),
       .fires = false,
       .rows = {"remove_concat_slice"},
       .reason = "the graph input 'a' would be read by no node",
       .passes = Names{"remove_concat_slice"}},
      {.name = "remove_concat_split on a graph input",
       .model =
           [] {
             ModelBuilder b;
             b.input("a", Ints{1, 2, 4})
                 .input("b", Ints{1, 3, 4})
                 .init("sizes", int64s({2, 3}), false)
                 .node("Concat", {"a", "b"}, {"c"}, "concat", {attr("axis", int64_t{1})})
                 .node("Split", {"c", "sizes"}, {"y0", "y1"}, "split", {attr("axis", int64_t{1})})
                 .node("Relu", {"y1"}, {"z"}, "relu")
                 .output("z");
             return b.build_inferred();
           }(),
       .fires = false,
       .rows = {"remove_concat_split"},
       .reason = "the graph input 'a' would be read by no node",
       .passes = Names{"remove_concat_split"}},
  };
  run_rule_cases(rows, registry_rule_groups());
}

// A step that changes the interface on purpose says so (keep_interface false), and the
// patch goes through.
TEST(KeepsModel, AStepThatChangesTheInterfaceOnPurposeIsLetThrough) {
  install_op_extension_hooks();
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    IRGraph ir(relu_model());
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    opt.rule_groups = breaking("Relu", [](const IRGraph& g, const MatchedNodes& n, const RuleContext&) -> RuleResult {
      Patch p(g);
      p.op("Cast", {n[0]->input(0)},
           {.outputs = n[0]->output(), .name = "cast", .attrs = {{"to", int64_t{onnx::TensorProto::FLOAT16}}}});
      p.remove(n);
      return p;
    });
    opt.fuse_ops({.keep_interface = keep});
    EXPECT_EQ(opt.rules_fired.size(), keep ? 0u : 1u);
    EXPECT_EQ(op_types(ir), Names{keep ? "Relu" : "Cast"});
  }
}

// ---- check mode says where -----------------------------------------------------------------

TEST(KeepsModel, AStageCheckBelowTheBarNamesTheOutputTheStageAndTheRulesFired) {
  install_op_extension_hooks();
  ModelBuilder b;
  b.input("x", Ints{1, 4})
      .node("Relu", {"x"}, {"y"}, "relu")
      .node("Sigmoid", {"x"}, {"z"}, "sig")
      .output("y", Ints{1, 4})
      .output("z", Ints{1, 4});
  IRGraph ir(b.build());
  ArrayMap feed;
  feed["x"] = Array::from_vector(std::vector<float>{-2.0f, -1.0f, 0.5f, 3.0f}, {1, 4});
  std::vector<Array> truth = Session(ir).run(feed);
  GraphOptimizer opt(ir, nullptr, &feed, &truth);
  // A Relu that becomes a Neg: the values of y change, z keeps its own.
  opt.rule_groups = breaking("Relu", [](const IRGraph& g, const MatchedNodes& n, const RuleContext&) -> RuleResult {
    Patch p(g);
    p.op("Neg", {n[0]->input(0)}, {.outputs = n[0]->output(), .name = "neg"});
    p.remove(n);
    return p;
  });
  LogRecorder log;
  opt.fuse_ops({.check_disable = true});
  opt._calc_cosine("fuse_ops");
  std::vector<std::string> named;
  for (const std::string& w : log.messages())
    if (w.find("stage changed the output") != std::string::npos) named.push_back(w);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].substr(0, 40), "The fuse_ops stage changed the output 'y");
  EXPECT_NE(named[0].find("rules fired since the last check: ['breaks']"), std::string::npos) << named[0];
  // The next check has no rule to name.
  opt._calc_cosine("sparsifier");
  named.clear();
  for (const std::string& w : log.messages())
    if (w.find("The sparsifier stage changed the output 'y'") != std::string::npos) named.push_back(w);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].find("rules fired since the last check: none"), std::string::npos) << named[0];
}

}  // namespace
}  // namespace vexa::test
