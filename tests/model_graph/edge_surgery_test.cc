// Edge surgery (replace_value, bypass, single_consumer, const_input) and the name index.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>

#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;
using google::protobuf::util::MessageDifferencer;

std::vector<std::string> names_of(const std::vector<onnx::NodeProto*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->name());
  return out;
}

// The producer and consumer records the graph keeps equal those a rebuild derives.
void expect_records_as_rebuilt(IRGraph& ir) {
  std::map<std::string, std::pair<std::string, std::multiset<std::string>>> kept;
  for (const auto& [name, op] : ir.operands) {
    std::multiset<std::string> readers;
    for (const auto* c : op.outputs) readers.insert(c->name());
    if (op.input || !readers.empty()) kept[name] = {op.input ? op.input->name() : "", readers};
  }
  ir.rebuild();
  for (const auto& [name, op] : ir.operands) {
    std::multiset<std::string> readers;
    for (const auto* c : op.outputs) readers.insert(c->name());
    if (!op.input && readers.empty()) continue;
    ASSERT_TRUE(kept.count(name)) << name;
    EXPECT_EQ(kept[name].first, op.input ? op.input->name() : "") << "producer of " << name;
    EXPECT_EQ(kept[name].second, readers) << "readers of " << name;
  }
}

// x -> Relu(r) -> a -> Identity(id) -> b; b is read by Neg(n1) and Abs(n2) and is also the
// graph output "b"; the outputs of n1, n2 are "y1", "y2".
onnx::ModelProto fan_model() {
  return ModelBuilder()
      .input("x", {{2, 3}})
      .node("Relu", {"x"}, {"a"}, "r")
      .node("Identity", {"a"}, {"b"}, "id")
      .node("Neg", {"b"}, {"y1"}, "n1")
      .node("Abs", {"b"}, {"y2"}, "n2")
      .output("b", {{2, 3}})
      .output("y1", {{2, 3}})
      .output("y2", {{2, 3}})
      .build();
}

std::vector<Array> run(const IRGraph& ir, const Array& x) { return graph_session(ir, ir.model).run({{"x", x}}); }

TEST(EdgeSurgery, ReplaceValueRewiresEveryReader) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .node("Relu", {"x"}, {"a"}, "r")
                 .node("Sigmoid", {"x"}, {"s"}, "sg")
                 .node("Add", {"a", "a"}, {"y1"}, "add")
                 .node("Neg", {"a"}, {"y2"}, "neg")
                 .output("y1", {{2}})
                 .output("y2", {{2}})
                 .build());
  EXPECT_TRUE(ir.replace_value("a", "s"));
  EXPECT_EQ(find_node(ir, "add")->input(0), "s");
  EXPECT_EQ(find_node(ir, "add")->input(1), "s");
  EXPECT_EQ(find_node(ir, "neg")->input(0), "s");
  EXPECT_TRUE(ir.next_nodes("a").empty());
  EXPECT_EQ(names_of(ir.next_nodes("s")), (std::vector<std::string>{"add", "neg"}));
  EXPECT_TRUE(ir.is_invalid("a"));
  expect_records_as_rebuilt(ir);
}

// The renamed readers also read a constant that other nodes share: the index moves them from
// the old name to the new one and keeps their reads of the constant.
TEST(EdgeSurgery, ReplaceValueKeepsTheReadersOtherInputsIndexed) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .init("w", iota({2}))
                 .node("Relu", {"x"}, {"a"}, "r")
                 .node("Sigmoid", {"x"}, {"s"}, "sg")
                 .node("Tanh", {"x"}, {"t"}, "th")
                 .node("Add", {"a", "w"}, {"y1"}, "add")
                 .node("Mul", {"w", "a"}, {"y2"}, "mul")
                 .node("Sub", {"x", "w"}, {"y3"}, "sub")
                 .output("y1", {{2}})
                 .output("y2", {{2}})
                 .output("y3", {{2}})
                 .build());
  EXPECT_TRUE(ir.replace_value("a", "s"));
  EXPECT_EQ(ir.const_readers("w"), 3);
  EXPECT_TRUE(ir.replace_value("s", "t"));  // finds the renamed readers under "s"
  EXPECT_EQ(find_node(ir, "add")->input(0), "t");
  EXPECT_EQ(find_node(ir, "mul")->input(1), "t");
  ir.remove_node(*find_node(ir, "add"));
  EXPECT_EQ(ir.const_readers("w"), 2);
  expect_records_as_rebuilt(ir);
  EXPECT_EQ(ir.const_readers("w"), 2);
}

TEST(EdgeSurgery, BypassKeepsTheGraphOutputName) {
  IRGraph ir(fan_model());
  const Array x = random_floats({2, 3}, 7);
  const auto before = run(ir, x);

  onnx::NodeProto* id = find_node(ir, "id");
  ASSERT_TRUE(ir.bypass(*id));
  // The Relu now writes the output name, and every reader of the Identity follows.
  EXPECT_EQ(find_node(ir, "r")->output(0), "b");
  EXPECT_EQ(find_node(ir, "n1")->input(0), "b");
  EXPECT_EQ(ir.pre_nodes("b").front()->name(), "r");
  ir.remove_node(*find_node(ir, "id"));
  EXPECT_EQ(ir.outputs, (std::vector<std::string>{"b", "y1", "y2"}));
  ir.rebuild();
  EXPECT_EQ(ir.node().size(), 3);
  const auto after = run(ir, x);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) expect_close(after[i], before[i], 0);
}

TEST(EdgeSurgery, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    onnx::ModelProto model;
    std::string node;
  };
  const std::vector<Case> cases = {
      // The value to take the output name is a graph input: nothing could write it.
      {"graph input to graph output",
       ModelBuilder().input("x", {{2}}).node("Identity", {"x"}, {"y"}, "id").output("y", {{2}}).build(), "id"},
      // Both names are graph outputs.
      {"both graph outputs",
       ModelBuilder()
           .input("x", {{2}})
           .node("Relu", {"x"}, {"a"}, "r")
           .node("Identity", {"a"}, {"y"}, "id")
           .output("a", {{2}})
           .output("y", {{2}})
           .build(),
       "id"},
      // Dropout whose mask is still read.
      {"second output read",
       ModelBuilder(12)
           .input("x", {{2}})
           .node("Relu", {"x"}, {"a"}, "r")
           .node("Dropout", {"a"}, {"d", "m"}, "id")
           .node("Not", {"m"}, {"nm"}, "not")
           .output("d", {{2}})
           .output("nm", {{2}}, onnx::TensorProto::BOOL)
           .build(),
       "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model);
    const onnx::ModelProto before = ir.model;
    EXPECT_FALSE(ir.bypass(*find_node(ir, c.node)));
    EXPECT_TRUE(MessageDifferencer::Equals(ir.model, before));
  }
}

// x -> Relu -> a; If(cond) whose then branch reads a from outside (Neg(a)) and whose else
// branch reads x (Abs(Sigmoid(x))); y = the If's output.
onnx::ModelProto if_model() {
  onnx::GraphProto then_g, else_g;
  then_g.set_name("then");
  *then_g.add_node() = make_node("Neg", {"a"}, {"t"}, "then_neg");
  *then_g.add_output() = vinfo("t", std::vector<int64_t>{2});
  else_g.set_name("else");
  *else_g.add_node() = make_node("Sigmoid", {"x"}, {"s"}, "else_sig");
  *else_g.add_node() = make_node("Abs", {"s"}, {"e"}, "else_abs");
  *else_g.add_output() = vinfo("e", std::vector<int64_t>{2});
  return ModelBuilder()
      .input("x", {{2}})
      .input("cond", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
      .node("Relu", {"x"}, {"a"}, "r")
      .node("Exp", {"x"}, {"e2"}, "exp")
      .node("If", {"cond"}, {"y"}, "if", {attr("then_branch", then_g), attr("else_branch", else_g)})
      .output("y", {{2}})
      .output("e2", {{2}})
      .build();
}

TEST(EdgeSurgery, ReplaceValueReachesIntoSubGraphs) {
  IRGraph ir(if_model());
  ASSERT_TRUE(ir.replace_value("a", "e2"));
  const auto& if_node = *find_node(ir, "if");
  EXPECT_EQ(if_node.attribute(0).g().node(0).input(0), "e2");
  EXPECT_TRUE(ir.next_nodes("a").empty());
  EXPECT_EQ(names_of(ir.next_nodes("e2")), std::vector<std::string>{"then_neg"});
  expect_records_as_rebuilt(ir);
}

TEST(EdgeSurgery, RenamedReadsStopWhereASubGraphDefinesTheName) {
  onnx::GraphProto g;
  *g.add_node() = make_node("Neg", {"a"}, {"t"}, "outer_read");
  onnx::GraphProto inner;
  *inner.add_input() = vinfo("a", std::vector<int64_t>{2});
  *inner.add_node() = make_node("Abs", {"a"}, {"u"}, "inner_read");
  *g.add_node() = make_node("Loop", {}, {"l"}, "loop", {attr("body", inner)});
  *g.add_output() = vinfo("a", std::vector<int64_t>{2});
  onnx::NodeProto n = make_node("If", {"c"}, {"y"}, "if", {attr("then_branch", g)});
  std::vector<std::string> changed;
  rename_reads(n, "a", "b", [&](onnx::NodeProto& m) { changed.push_back(m.name()); });
  const auto& then_g = n.attribute(0).g();
  EXPECT_EQ(then_g.node(0).input(0), "b");
  EXPECT_EQ(then_g.output(0).name(), "b");
  EXPECT_EQ(then_g.node(1).attribute(0).g().node(0).input(0), "a");  // the body's own a
  EXPECT_EQ(changed, std::vector<std::string>{"outer_read"});
  EXPECT_EQ(outer_reads(n), (std::vector<std::string>{"b"}));
}

TEST(EdgeSurgery, RemovingANodeWithSubGraphsDropsTheLinksOfItsInnerNodes) {
  IRGraph ir(if_model());
  ASSERT_EQ(ir.next_nodes("a").size(), 1u);  // then_neg
  ir.remove_node(*find_node(ir, "if"));
  std::unordered_set<const onnx::NodeProto*> live;
  for (auto& n : ir.node()) live.insert(&n);
  for (const auto& [name, op] : ir.operands) {
    if (op.input) {
      EXPECT_TRUE(live.count(op.input)) << "producer of " << name;
    }
    for (const auto* c : op.outputs) EXPECT_TRUE(live.count(c)) << "reader of " << name;
  }
}

// x -> Relu(r) -> a -> Identity(id) -> b; Neg(n) reads a, Exp(e) reads b; an If(cond) reads
// `branch_reads` from outside in both branches; `b_out`: b is a graph output.
onnx::ModelProto branch_model(const std::string& branch_reads, bool b_out) {
  auto branch = [&](const char* name, const char* op) {
    onnx::GraphProto g;
    g.set_name(name);
    *g.add_node() = make_node(op, {branch_reads}, {std::string(name) + "_y"}, std::string(name) + "_node");
    *g.add_output() = vinfo(std::string(name) + "_y", std::vector<int64_t>{2});
    return g;
  };
  ModelBuilder m;
  m.input("x", {{2}})
      .input("cond", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
      .node("Relu", {"x"}, {"a"}, "r")
      .node("Identity", {"a"}, {"b"}, "id")
      .node("Neg", {"a"}, {"n_y"}, "n")
      .node("Exp", {"b"}, {"e_y"}, "e")
      .node("If", {"cond"}, {"if_y"}, "if",
            {attr("then_branch", branch("then", "Abs")), attr("else_branch", branch("else", "Sin"))});
  if (b_out) m.output("b", {{2}});
  return m.output("n_y", {{2}}).output("e_y", {{2}}).output("if_y", {{2}}).build();
}

// Bypassing the Identity where its output or its input is a graph output, has several
// readers and is read inside sub-graphs: the output names stay, every reader (the branches'
// included) follows, the records match a rebuild's, and the graph computes what it did.
TEST(EdgeSurgery, BypassWithGraphOutputsSeveralReadersAndSubGraphReads) {
  struct Case {
    const char* name;
    std::string branch_reads;
    bool b_out;
    std::string producer_writes;  // what the Relu writes afterwards
  };
  const Case cases[] = {
      {"output b, input read by a node and both branches", "a", true, "b"},
      {"output b, itself read by both branches", "b", true, "b"},
      {"b not an output, read by a node and both branches", "b", false, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(branch_model(c.branch_reads, c.b_out));
    const Array x = random_floats({2}, 3);
    auto outputs = [&](bool cond) {
      return graph_session(ir, ir.model).run({{"x", x}, {"cond", Array::scalar<bool>(cond)}});
    };
    const auto before_then = outputs(true), before_else = outputs(false);
    const std::vector<std::string> names = ir.outputs;

    ASSERT_TRUE(ir.bypass(*find_node(ir, "id")));
    ir.remove_node(*find_node(ir, "id"));
    EXPECT_EQ(find_node(ir, "r")->output(0), c.producer_writes);
    for (const char* reader : {"n", "e"}) EXPECT_EQ(find_node(ir, reader)->input(0), c.producer_writes) << reader;
    const onnx::NodeProto& if_node = *find_node(ir, "if");
    for (int k = 0; k < 2; ++k) EXPECT_EQ(if_node.attribute(k).g().node(0).input(0), c.producer_writes);
    EXPECT_EQ(outer_reads(if_node), std::vector<std::string>{c.producer_writes});
    EXPECT_EQ(ir.outputs, names);
    expect_records_as_rebuilt(ir);

    const auto after_then = outputs(true), after_else = outputs(false);
    ASSERT_EQ(after_then.size(), before_then.size());
    for (size_t i = 0; i < after_then.size(); ++i) {
      expect_close(after_then[i], before_then[i], 0);
      expect_close(after_else[i], before_else[i], 0);
    }
  }
}

TEST(EdgeSurgery, SingleConsumerAndConstantInputs) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .init("k", Array::from_vector(std::vector<float>{1, 2}))
                 .node("Mul", {"x", "k"}, {"m"}, "mul")
                 .node("Relu", {"m"}, {"r"}, "relu")
                 .node("Neg", {"r"}, {"n1"}, "neg")
                 .node("Abs", {"r"}, {"n2"}, "abs")
                 .node("Add", {"n1", "n1"}, {"y"}, "add")
                 .output("y", {{2}})
                 .output("n2", {{2}})
                 .build());
  EXPECT_EQ(ir.single_consumer("m"), find_node(ir, "relu"));
  EXPECT_EQ(ir.single_consumer(*find_node(ir, "mul")), find_node(ir, "relu"));
  EXPECT_EQ(ir.single_consumer("r"), nullptr);                // two readers
  EXPECT_EQ(ir.single_consumer("n1"), find_node(ir, "add"));  // one node reading it twice
  EXPECT_EQ(ir.single_consumer("n2"), nullptr);               // a graph output
  EXPECT_EQ(ir.single_consumer("y"), nullptr);
  const IRGraph& view = ir;
  const onnx::NodeProto* c = view.single_consumer("m");
  EXPECT_EQ(c, find_node(ir, "relu"));

  const auto& mul = *find_node(ir, "mul");
  ASSERT_TRUE(ir.const_input(mul, 1));
  EXPECT_TRUE(ir.const_input(mul, 1)->equals(Array::from_vector(std::vector<float>{1, 2})));
  EXPECT_FALSE(ir.const_input(mul, 0));  // computed
  EXPECT_FALSE(ir.const_input(mul, 2));  // no such input
}

// n_i = Relu(t_{i-1}) -> t_i from x; the last t is the output.
onnx::ModelProto relu_chain(int length) {
  ModelBuilder b;
  b.input("x", {{2}});
  for (int i = 0; i < length; ++i)
    b.node("Relu", {i ? "t" + std::to_string(i - 1) : "x"}, {"t" + std::to_string(i)}, "n" + std::to_string(i));
  return b.output("t" + std::to_string(length - 1), {{2}}).build();
}

// Positions, names and constants of the index agree with a scan after random edits, some
// of them appends made to the list directly (behind the edit calls); the Operand records
// name only listed nodes throughout.
TEST(NameIndex, AgreesWithTheNodeListAcrossEdits) {
  IRGraph ir(relu_chain(40));
  std::mt19937 rng(5);
  int fresh = 0;
  for (int step = 0; step < 200; ++step) {
    const int size = ir.node().size();
    const int at = static_cast<int>(rng() % static_cast<unsigned>(size));
    if (rng() % 2 && size > 5) {
      ir.remove_node(ir.node()[at]);
    } else if (step % 7 == 0) {
      const std::string name = "direct" + std::to_string(step);
      *ir.node().Add() = make_node("Relu", {"x"}, {name + "_out"}, name);
    } else {
      const std::string name = "new" + std::to_string(fresh++);
      onnx::NodeProto* added = ir.insert_node(at, make_node("Relu", {"x"}, {name + "_out"}, name));
      if (fresh % 2) ir.set_input(*added, 0, "t0");  // the records learn of it at its removal
      ir.set_const(name + "_k", Array::from_vector(std::vector<float>{1}));
    }
    for (int i = 0; i < ir.node().size(); ++i) ASSERT_EQ(ir.index(ir.node()[i]), i) << "step " << step;
    const onnx::NodeProto copy = ir.node()[0];
    ASSERT_EQ(ir.index(copy), 0);
    ASSERT_TRUE(ir.has_node_name(ir.node()[ir.node().size() - 1].name()));
    std::set<const onnx::NodeProto*> listed;
    for (const auto& n : ir.node()) listed.insert(&n);
    for (const auto& [name, op] : ir.operands) {
      ASSERT_TRUE(!op.input || listed.count(op.input)) << name << " at step " << step;
      for (const auto* r : op.outputs) ASSERT_TRUE(listed.count(r)) << name << " at step " << step;
    }
  }
  EXPECT_TRUE(ir.is_const("new0_k"));
  EXPECT_TRUE(ir.is_graph_input("new0_k"));
  EXPECT_FALSE(ir.has_node_name("gone"));
  EXPECT_TRUE(ir.is_graph_output("t39"));
  EXPECT_FALSE(ir.is_graph_output("t38"));
}

// Right after a rebuild positions are found in any lookup order: far from the last one,
// backwards, strided, and a node that is no longer listed is not found.
TEST(NameIndex, PositionsAfterARebuildInAnyLookupOrder) {
  IRGraph ir(relu_chain(60));
  const onnx::NodeProto gone = ir.node()[30];
  std::vector<int> order;
  for (int i = 59; i >= 0; --i) order.push_back(i);
  for (int i = 0; i < 60; ++i) order.push_back((i * 37) % 60);
  for (int round = 0; round < 2; ++round) {
    for (int i : order) ASSERT_EQ(ir.index(ir.node()[i]), i) << "round " << round;
    ir.rebuild();
  }
  ASSERT_TRUE(ir.bypass(*ir.node().Mutable(30)));
  ir.remove_node(ir.node()[30]);
  ir.rebuild();
  EXPECT_EQ(ir.index(gone), -1);
  EXPECT_EQ(ir.index(ir.node()[58]), 58);
  EXPECT_EQ(ir.index(ir.node()[0]), 0);
}

}  // namespace
}  // namespace vexa
