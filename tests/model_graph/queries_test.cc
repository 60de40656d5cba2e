// Producer and consumer queries, positions, quantisation annotations, constant readers.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Keeps the order it is given, so the comparisons below check the order of a query's result as
// well as its members, and a node returned twice would show up twice.
std::vector<std::string> names(const std::vector<onnx::NodeProto*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->name());
  return out;
}

// x -> P (Split) -> s0, s1; Q (Relu x) -> q; cat = Concat(s0, s1); mix = Sum(x, k, s0, q, s1);
// dbl = Mul(q, q); B reads s0 and s1, A reads s0, C reads s1.
onnx::ModelProto wiring() {
  return ModelBuilder()
      .input("x", {{2, 4}})
      .init("k", iota({2, 4}))
      .node("Split", {"x"}, {"s0", "s1"}, "P", {attr("axis", int64_t{0})})
      .node("Relu", {"x"}, {"q"}, "Q")
      .node("Concat", {"s0", "s1"}, {"cat"}, "cat", {attr("axis", int64_t{0})})
      .node("Sum", {"x", "k", "s0", "q", "s1"}, {"mix"}, "mix")
      .node("Mul", {"q", "q"}, {"dbl"}, "dbl")
      .node("Neg", {"s0"}, {"a"}, "A")
      .node("Neg", {"s1"}, {"c"}, "C")
      .output("cat")
      .output("mix")
      .output("dbl")
      .output("a")
      .output("c")
      .output("x_out")
      .build();
}

TEST(Queries, ProducersAndConsumers) {
  // wiring() declares the output x_out without a producer, so the Identity node has to be added
  // before the graph is built from m.
  auto m = wiring();
  *m.mutable_graph()->add_node() = make_node("Identity", {"x"}, {"x_out"}, "id");
  IRGraph ir(m);
  // Returns a reference to the graph's own node, not a copy. A misspelt name throws and fails the
  // test instead of querying some other node.
  auto node = [&](const char* name) -> onnx::NodeProto& {
    for (auto& n : ir.node())
      if (n.name() == name) return n;
    throw std::runtime_error(name);
  };
  struct Case {
    const char* name;
    std::vector<std::string> got, expect;
  };
  // mix reads x, k, s0, q, s1: x and k have no producer, s0 gives P, q gives Q, and s1 gives P
  // again, which is dropped, leaving P, Q. Consumers of a constant come back empty although mix
  // reads k. The last case shows that a node is followed through its output names: X is not in the
  // graph, but its output s1 leads to cat, mix and C.
  const std::vector<Case> cases = {
      {"pre of a graph input", names(ir.pre_nodes("x")), {}},
      {"pre of a constant", names(ir.pre_nodes("k")), {}},
      {"pre of an unknown name", names(ir.pre_nodes("nope")), {}},
      {"pre of a tensor", names(ir.pre_nodes("q")), {"Q"}},
      {"pre of Concat over one Split", names(ir.pre_nodes(node("cat"))), {"P"}},
      {"pre of Mul reading one tensor twice", names(ir.pre_nodes(node("dbl"))), {"Q"}},
      {"pre in first-read order", names(ir.pre_nodes(node("mix"))), {"P", "Q"}},
      {"next of a constant", names(ir.next_nodes("k")), {}},
      {"next of a tensor read twice by one node", names(ir.next_nodes("q")), {"mix", "dbl"}},
      {"next over a node's outputs", names(ir.next_nodes(node("P"))), {"cat", "mix", "A", "C"}},
      {"next of a node not in the graph", names(ir.next_nodes(make_node("X", {}, {"s1"}))), {"cat", "mix", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expect);
  }
}

TEST(Queries, DeadTensorsAndPositions) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .node("Split", {"x"}, {"a", "b"}, "split", {attr("axis", int64_t{0})})
                 .node("Relu", {"a"}, {"y"}, "relu")
                 .output("y")
                 .output("unread_out")
                 .build());
  // b has neither a reader nor a place among the graph outputs, so it is invalid. y has no reader
  // either, but being a graph output keeps it valid.
  EXPECT_FALSE(ir.is_invalid("a"));
  EXPECT_TRUE(ir.is_invalid("b"));
  EXPECT_FALSE(ir.is_invalid("y"));
  EXPECT_TRUE(ir.is_invalid("never_heard_of"));
  EXPECT_EQ(ir.index(ir.node()[0]), 0);
  EXPECT_EQ(ir.index(ir.node()[1]), 1);
  // The copy lives at another address and is still found at 1, while a node differing from it just
  // in its name gives -1: the lookup goes by what the node holds, name included.
  const onnx::NodeProto copy = ir.node()[1];
  EXPECT_EQ(ir.index(copy), 1);
  EXPECT_EQ(ir.index(make_node("Relu", {"a"}, {"y"}, "other")), -1);
}

TEST(Queries, QuantAnnotations) {
  auto m = ModelBuilder().input("x", {{2}}).node("Relu", {"x"}, {"y"}, "r").output("y").build();
  // Appends a fresh annotation per call, so the two calls for x leave two entries for one tensor.
  auto annotate = [&](const char* tensor, std::vector<std::pair<const char*, const char*>> kv) {
    auto* ann = m.mutable_graph()->add_quantization_annotation();
    ann->set_tensor_name(tensor);
    for (auto [k, v] : kv) {
      auto* e = ann->add_quant_parameter_tensor_names();
      e->set_key(k);
      e->set_value(v);
    }
  };
  annotate("y", {{"SCALE_TENSOR", "y_scale"}, {"SCALE_TENSOR", "second"}});
  annotate("x", {{"ZERO_POINT_TENSOR", "x_zp"}});
  annotate("x", {{"SCALE_TENSOR", "x_scale"}});
  IRGraph ir(m);
  // For a repeated key the first value wins. The scale of x sits in its second annotation, so the
  // search must go on past an entry that lacks the key.
  EXPECT_EQ(ir.get_quant_ann("y", "SCALE_TENSOR"), "y_scale");
  EXPECT_EQ(ir.get_quant_ann("x", "SCALE_TENSOR"), "x_scale");
  EXPECT_EQ(ir.get_quant_ann("x", "NOPE"), "");
  EXPECT_EQ(ir.get_quant_ann("z", "SCALE_TENSOR"), "");
}

TEST(Queries, ConstantReaders) {
  // This branch reads k from the enclosing graph and declares no input or initializer of its own.
  onnx::GraphProto then_g;
  then_g.set_name("then");
  *then_g.add_node() = make_node("Add", {"k", "k"}, {"t"}, "inner");
  *then_g.add_output() = vinfo("t", std::nullopt);
  onnx::GraphProto else_g;
  else_g.set_name("else");
  *else_g.add_node() = make_node("Identity", {"x"}, {"e"}, "inner2");
  *else_g.add_output() = vinfo("e", std::nullopt);
  IRGraph ir(ModelBuilder()
                 .input("x", {{2}})
                 .input("c", {std::vector<int64_t>{}}, onnx::TensorProto::BOOL)
                 .init("k", iota({2}))
                 .init("j", iota({2}))
                 .node("Mul", {"x", "k"}, {"m"}, "mul")
                 .node("If", {"c"}, {"y"}, "if", {attr("then_branch", then_g), attr("else_branch", else_g)})
                 .node("Add", {"m", "j"}, {"z"}, "add")
                 .output("y")
                 .output("z")
                 .build());
  // The count is of input slots, nested graphs included: one read by mul and two by the Add inside
  // the then branch make 3.
  EXPECT_EQ(ir.const_readers("k"), 3);
  EXPECT_EQ(ir.const_readers("j"), 1);
  EXPECT_EQ(ir.const_readers("nope"), 0);
}

}  // namespace
}  // namespace vexa
