// Single-node models and the size-bounded split.
#include <set>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "support/tensor_proto.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {
namespace {

using namespace test;

// A symbolic or unset dimension reads as 0 here, since dim_value() falls back to the protobuf
// default. A scalar gives an empty Shape.
Shape dims_of(const onnx::ValueInfoProto& vi) {
  Shape s;
  for (const auto& d : vi.type().tensor_type().shape().dim()) s.push_back(d.dim_value());
  return s;
}

// One gen_onnx call of a table.
struct GenCall {
  const char* what;
  onnx::NodeProto node;
  // Entry k belongs to node.input(k), and the checks pair the two by that index. A nullopt stands
  // for an input without a value.
  std::vector<std::optional<Array>> inputs;
  // Runs parallel to inputs. A true flag sends the array to the graph's initializers.
  std::vector<bool> is_const;
  // Shape and element type are what the checks read from these arrays, not their values.
  std::vector<Array> outputs;
  int64_t opset;
};

TEST(GenOnnx, WrapsOneNodeIntoACheckedModel) {
  struct Case {
    GenCall call;
    // A constant is expected twice, among the graph inputs and again among the initializers: Conv
    // declares x, w and bias as inputs and repeats w and bias as inits. The empty Clip input is in
    // neither list, although its slot has an array and a true flag.
    Names graph_inputs, inits, graph_outputs;
  } cases[] = {
      {{"constant operand",
        make_node("Add", {"a", "b"}, {"y"}, "add"),
        {iota({2, 3}), iota({3})},
        {false, true},
        {Array(DType::float32, {2, 3})},
        12},
       {"a", "b"},
       {"b"},
       {"y"}},
      {{"conv with weight and bias",
        make_node("Conv", {"x", "w", "bias"}, {"y"}, "conv", {attr("kernel_shape", std::vector<int64_t>{3, 3})}),
        {iota({1, 2, 5, 5}), iota({4, 2, 3, 3}), iota({4})},
        {false, true, true},
        {Array(DType::float32, {1, 4, 3, 3})},
        12},
       {"x", "w", "bias"},
       {"w", "bias"},
       {"y"}},
      {{"an empty input name declares nothing",
        make_node("Clip", {"x", "", "hi"}, {"y"}, "clip"),
        {iota({4}), iota({}), Array::scalar<float>(2)},
        {false, true, true},
        {Array(DType::float32, {4})},
        12},
       {"x", "hi"},
       {"hi"},
       {"y"}},
      {{"zero-dimensional constant",
        make_node("Mul", {"x", "s"}, {"y"}, "mul"),
        {iota({2}), Array::scalar<float>(2)},
        {false, true},
        {Array(DType::float32, {2})},
        12},
       {"x", "s"},
       {"s"},
       {"y"}},
      {{"axes input needs opset 13",
        make_node("ReduceSum", {"x", "ax"}, {"y"}, "rs", {attr("keepdims", int64_t{0})}),
        {iota({2, 3}), Array::from_vector(std::vector<int64_t>{1})},
        {false, true},
        {Array(DType::float32, {2})},
        13},
       {"x", "ax"},
       {"ax"},
       {"y"}},
      {{"int64 outputs keep their element type",
        make_node("Shape", {"x"}, {"s"}, "shape"),
        {iota({2, 3})},
        {false},
        {Array(DType::int64, {2})},
        12},
       {"x"},
       {},
       {"s"}},
  };
  for (const auto& [c, graph_inputs, inits, graph_outputs] : cases) {
    SCOPED_TRACE(c.what);
    const auto m = gen_onnx(c.node, c.inputs, c.is_const, c.outputs, "infer", c.opset);
    EXPECT_EQ(m.ir_version(), 8);
    EXPECT_EQ(m.producer_name(), "qz");
    ASSERT_EQ(m.opset_import_size(), 1);
    EXPECT_EQ(m.opset_import(0).domain(), "");
    EXPECT_EQ(m.opset_import(0).version(), c.opset);
    EXPECT_EQ(m.graph().name(), "infer");
    ASSERT_EQ(m.graph().node_size(), 1);
    // Comparing the serialized bytes covers names, attributes and the empty input slot at once, so
    // the node must arrive unchanged.
    EXPECT_EQ(m.graph().node(0).SerializeAsString(), c.node.SerializeAsString());
    EXPECT_EQ(node_names(m.graph().input()), graph_inputs);
    EXPECT_EQ(node_names(m.graph().initializer()), inits);
    EXPECT_EQ(node_names(m.graph().output()), graph_outputs);
    EXPECT_NO_THROW(run_checker(m));
    for (int i = 0; i < m.graph().input_size(); ++i) {
      const auto& vi = m.graph().input(i);
      // Inputs are looked up by name because positions shift once an empty name is left out: for
      // Clip, "hi" is graph input 1 but node input 2.
      for (size_t k = 0; k < c.inputs.size(); ++k)
        if (c.node.input(static_cast<int>(k)) == vi.name() && c.inputs[k]) {
          EXPECT_EQ(dims_of(vi), c.inputs[k]->shape()) << vi.name();
          EXPECT_EQ(vi.type().tensor_type().elem_type(), to_onnx(c.inputs[k]->dtype())) << vi.name();
        }
    }
    for (const auto& t : m.graph().initializer()) {
      // The values must sit in the typed fields, such as float_data, so raw_data has to stay
      // empty.
      EXPECT_TRUE(t.raw_data().empty()) << t.name() << " in typed fields";
      for (size_t k = 0; k < c.inputs.size(); ++k)
        if (c.node.input(static_cast<int>(k)) == t.name()) {
          // The dereference needs a value in slot k, which holds because each constant in the
          // table comes with an array.
          EXPECT_TRUE(to_array(t).equals(*c.inputs[k])) << t.name();
        }
    }
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      // Outputs pair by position: array k describes graph output k.
      EXPECT_EQ(dims_of(m.graph().output(static_cast<int>(k))), c.outputs[k].shape());
      EXPECT_EQ(m.graph().output(static_cast<int>(k)).type().tensor_type().elem_type(), to_onnx(c.outputs[k].dtype()));
    }
  }
}

// Each row breaks one rule. The ReduceSum row is well formed apart from its opset: axes became an
// input in opset 13, and with keepdims left at its default of 1, reducing axis 1 of [2, 3] does
// give the [2, 1] listed.
TEST(GenOnnx, RefusesWhatDoesNotFitTheNode) {
  const auto add = make_node("Add", {"a", "b"}, {"y"}, "add");
  const std::vector<Array> out{Array(DType::float32, {3})};
  const GenCall cases[] = {
      {"input beyond the node's inputs", add, {iota({3}), iota({3}), iota({3})}, {false, false, false}, out, 12},
      {"missing constant flag", add, {iota({3}), iota({3})}, {false}, out, 12},
      {"output beyond the node's outputs",
       add,
       {iota({3}), iota({3})},
       {false, false},
       {Array(DType::float32, {3}), Array(DType::float32, {3})},
       12},
      {"none leaves a named input undeclared", add, {iota({3}), std::nullopt}, {false, true}, out, 12},
      {"axes input at opset 12",
       make_node("ReduceSum", {"x", "ax"}, {"y"}, "rs"),
       {iota({2, 3}), Array::from_vector(std::vector<int64_t>{1})},
       {false, true},
       {Array(DType::float32, {2, 1})},
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(gen_onnx(c.node, c.inputs, c.is_const, c.outputs, "g", c.opset), ValueError);
  }
}

// x [n] -> n0: Add(x, W) -> a -> n1: Relu -> b -> n2: Add(b, W) -> c -> n3: Add(a, c) -> d
// -> n5: Add(d, e) -> y, with n4: Relu(x) -> e, and d a graph output. W holds `w_elems` floats.
onnx::ModelProto split_model(int64_t w_elems) {
  // W is as long as x, so the Adds need no broadcasting, and its size in bytes is four times
  // w_elems.
  Array w(DType::float32, {w_elems});
  return ModelBuilder(13)
      .input("x", {{w_elems}})
      .init("W", w)
      .node("Add", {"x", "W"}, {"a"}, "n0")
      .node("Relu", {"a"}, {"b"}, "n1")
      .node("Add", {"b", "W"}, {"c"}, "n2")
      .node("Add", {"a", "c"}, {"d"}, "n3")
      .node("Relu", {"x"}, {"e"}, "n4")
      .node("Add", {"d", "e"}, {"y"}, "n5")
      .output("y")
      .output("d")
      .build();
}

// W alone exceeds the bound, so a part closes right after a node that reads it. That happens at
// n0, then again at n2, because the new part is charged for W afresh. The nodes n3 to n5 read no
// weights and form the third part.
TEST(SplitIr, PartsHoldEveryNodeOnceWithTheirBoundaries) {
  IRGraphOptions opts;
  opts.initializer_dat = std::make_shared<WeightStore>();  // weights held apart
  const int64_t elems = kSplitBytes / 4 + 1;               // four bytes over the bound
  IRGraph ir(split_model(elems), opts);
  const auto parts = spilt_ir(ir);
  // This has to be an ASSERT, because the loop indexes expect by part number and a fourth part
  // would run past its end.
  ASSERT_EQ(parts.size(), 3u);

  struct Expect {
    // The lists are compared in order, with inputs in the order the part's nodes first read them:
    // n3 reads a and c, then n4 reads x. A tensor made in one part and read in a later one, like a
    // or c, is an output of the first and an input of the later. One that stays inside a part,
    // like b, goes to value_info.
    Names nodes, inputs, inits, outputs, value_infos;
  } expect[] = {
      {{"n0"}, {"x", "W"}, {"W"}, {"a"}, {}},
      {{"n1", "n2"}, {"a", "W"}, {"W"}, {"c"}, {"b"}},
      {{"n3", "n4", "n5"}, {"a", "c", "x"}, {}, {"y"}, {"d", "e"}},
  };
  Names all_nodes;
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& g = parts[k].graph();
    EXPECT_EQ(g.name(), "g_" + std::to_string(k));
    EXPECT_EQ(parts[k].ir_version(), 8);
    EXPECT_EQ(parts[k].producer_name(), "qz");
    ASSERT_EQ(parts[k].opset_import_size(), 1);
    EXPECT_EQ(parts[k].opset_import(0).version(), 13);  // the graph's own
    EXPECT_EQ(node_names(g.node()), expect[k].nodes);
    EXPECT_EQ(node_names(g.input()), expect[k].inputs);
    EXPECT_EQ(node_names(g.initializer()), expect[k].inits);
    EXPECT_EQ(node_names(g.output()), expect[k].outputs);
    EXPECT_EQ(node_names(g.value_info()), expect[k].value_infos);
    for (const auto& t : g.initializer()) EXPECT_EQ(to_array(t).size(), elems);  // data carried along
    // Names are gathered across parts so that the final comparison catches a lost, repeated or
    // reordered node.
    for (const auto& n : g.node()) all_nodes.push_back(n.name());
    EXPECT_NO_THROW(run_checker(parts[k]));
  }
  EXPECT_EQ(all_nodes, node_names(ir.node()));
}

// With W exactly at the bound, charging it at both n0 and n2 would reach twice the bound and split
// the graph, so the first row also guards the single charge.
TEST(SplitIr, NoSplitWithinTheBound) {
  struct Case {
    const char* what;
    int64_t elems;
  } cases[] = {
      {"exactly at the bound", kSplitBytes / 4},
      {"small", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // W, read by n0 and n2, is charged once; a part closes only past the bound.
    IRGraph ir(split_model(c.elems));
    // A graph that needs no split comes back as an empty vector, not as one part holding
    // everything.
    EXPECT_TRUE(spilt_ir(ir).empty());
  }
  // The Relu reads no weight, so the total passes the bound at the Add. No node is left for a
  // second part, so the result is again empty.
  IRGraph last(ModelBuilder(13)
                   .input("x", {{kSplitBytes / 4 + 1}})
                   .node("Relu", {"x"}, {"a"}, "r")
                   .init("W", Array(DType::float32, {kSplitBytes / 4 + 1}))
                   .node("Add", {"a", "W"}, {"y"}, "add")
                   .output("y")
                   .build());
  EXPECT_TRUE(spilt_ir(last).empty()) << "the bound crossed at the last node";
}

}  // namespace
}  // namespace vexa
