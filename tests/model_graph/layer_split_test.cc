// The per-layer split: structure of the single-layer models and their chained run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }

// x -> Conv(w, b) -> c -> Relu -> r; Mul(r, r) -> m; Add(r, m) -> a; Reshape(a, s) -> y.
// The Add has no name.
onnx::ModelProto net() {
  return ModelBuilder()
      .input("x", {{1, 2, 4, 4}})
      .init("w", iota({3, 2, 3, 3}).astype(DType::float32))
      .init("b", iota({3}))
      .init("s", Array::from_vector(std::vector<int64_t>{1, 48}))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c"}, {"r"}, "relu")
      .node("Mul", {"r", "r"}, {"m"}, "mul")
      .node("Add", {"r", "m"}, {"a"}, "  ")
      .node("Reshape", {"a", "s"}, {"y"}, "reshape")
      .output("y", {{1, 48}})
      .build();
}

// Runs the layers in order from `feed`, dropping each layer's free list after it, and
// returns the graph outputs.
std::vector<Array> run_layers(const IRGraph& ir, const IRLayers& layers, OrderedMap<std::string, Array> values) {
  for (size_t k = 0; k < layers.ir_layers.size(); ++k) {
    const auto s = graph_session(ir, layers.ir_layers[k]);
    session::Feed feed;
    for (const auto& in : s.get_inputs()) feed.insert_or_assign(in.name, values.at(in.name));
    const auto out = s.run(feed);
    for (size_t j = 0; j < out.size(); ++j) values.insert_or_assign(s.get_outputs()[j].name, out[j]);
    for (const auto& name : layers.ir_can_frees[k]) values.erase(name);
  }
  std::vector<Array> result;
  for (const auto& name : ir.outputs) result.push_back(values.at(name));
  return result;
}

Array whole(const IRGraph& ir, const Array& x) { return graph_session(ir, ir.model).run({{"x", x}})[0]; }

TEST(LayerSplit, OneModelPerNode) {
  IRGraph ir(net(), with_store());
  ASSERT_TRUE(ir.initializer_dat->count("w"));
  const IRLayers layers = ir.create_ir_layers();
  ASSERT_EQ(layers.ir_layers.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const auto& g = layers.ir_layers[k].graph();
    ASSERT_EQ(g.node_size(), 1);
    EXPECT_EQ(g.node(0).op_type(), ir.node()[k].op_type());
    EXPECT_EQ(layers.ir_can_frees[k], ir.can_frees[k]);
    EXPECT_EQ(layers.ir_layers[k].producer_name(), "qz");
    EXPECT_EQ(layers.ir_layers[k].opset_import(0).version(), ir.opset);
  }
  // The Conv layer: its data and both constants as inputs, the constants as initializers
  // (the stored weight without data).
  const auto& conv = layers.ir_layers[0].graph();
  EXPECT_EQ(conv.name(), "conv");
  std::vector<std::string> ins, inits;
  for (const auto& i : conv.input()) ins.push_back(i.name());
  for (const auto& t : conv.initializer()) inits.push_back(t.name());
  EXPECT_EQ(ins, (std::vector<std::string>{"x", "w", "b"}));
  EXPECT_EQ(inits, (std::vector<std::string>{"w", "b"}));
  EXPECT_TRUE(conv.initializer(0).raw_data().empty());
  EXPECT_EQ(conv.output(0).name(), "c");
  // Mul reads r twice: one graph input. The unnamed Add is named after its output.
  EXPECT_EQ(layers.ir_layers[2].graph().input_size(), 1);
  EXPECT_EQ(layers.ir_layers[3].graph().name(), "a");

  const OrderedMap<std::string, std::vector<int64_t>> next{
      {"x", {0}}, {"c", {1}}, {"r", {2, 3}}, {"m", {3}}, {"a", {4}}};
  EXPECT_EQ(layers.ir_next_ids, next);
  EXPECT_EQ(layers.ir_next_ids.keys(), next.keys());

  // Chained, the layers give the whole model's output.
  const Array x = random_floats({1, 2, 4, 4}, 1);
  const auto out = run_layers(ir, layers, {{"x", x}});
  expect_close(out[0], whole(ir, x), 1e-6f);
}

TEST(LayerSplit, FusedPairs) {
  struct Case {
    const char* name;
    bool fuse_op;
    bool fake_convert;  // a simulated conversion at the Relu's input keeps the pair apart
    size_t n_layers;
  };
  for (const Case c : {Case{"fused", true, false, 4}, Case{"kept apart", true, true, 5}, Case{"off", false, true, 5}}) {
    SCOPED_TRACE(c.name);
    IRGraph ir(net(), with_store());
    QuantTab tab;
    for (const char* t : {"x", "c", "r", "m", "a"}) tab[t];
    if (c.fake_convert) tab["c"]["fake_convert"] = Value();
    const IRLayers layers = ir.create_ir_layers({.fuse_op = c.fuse_op, .quant_tab = &tab});
    ASSERT_EQ(layers.ir_layers.size(), c.n_layers);
    const auto& first = layers.ir_layers[0].graph();
    if (c.n_layers == 4) {
      ASSERT_EQ(first.node_size(), 2);
      EXPECT_EQ(first.node(1).op_type(), "Relu");
      ASSERT_EQ(first.output_size(), 1);
      EXPECT_EQ(first.output(0).name(), "r");
      std::vector<std::string> frees = ir.can_frees[0];
      frees.insert(frees.end(), ir.can_frees[1].begin(), ir.can_frees[1].end());
      EXPECT_EQ(layers.ir_can_frees[0], frees);
      EXPECT_EQ(layers.ir_next_ids.at("r"), (std::vector<int64_t>{1, 2}));
      EXPECT_FALSE(layers.ir_next_ids.contains("c"));
    } else {
      EXPECT_EQ(first.node_size(), 1);
    }
    const Array x = random_floats({1, 2, 4, 4}, 2);
    expect_close(run_layers(ir, layers, {{"x", x}})[0], whole(ir, x), 1e-6f);
  }
}

// relu(x) flattened to [1, n] times `k`.
Array expected_z(const Array& x, float k) {
  Array z = x.copy().reshape({1, x.size()});
  for (float& v : z.mutable_values<float>()) v = std::max(v, 0.0f) * k;
  return z;
}

TEST(LayerSplit, ShapeSetWithPerSetConstants) {
  DynamicDiff diff;
  diff["s"] =
      ArraySets{Array::from_vector(std::vector<int64_t>{1, 48}), Array::from_vector(std::vector<int64_t>{1, 192})};
  diff["k"] = ArraySets{Array::from_vector(std::vector<float>{2.0f}), Array::from_vector(std::vector<float>{3.0f})};
  auto holder = two_set_graph(diff);
  IRGraph& ir = *holder;
  ir.update_dynamic_shapes();
  const onnx::ModelProto before = ir.model;

  const IRLayers layers = ir.create_ir_layers({.log = false, .dynamic_idx = 1});
  const auto& reshape = layers.ir_layers[1].graph();
  EXPECT_EQ(inf_shape(reshape.input(0)), d({1, 3, 8, 8}));
  EXPECT_EQ(inf_shape(reshape.output(0)), d({1, 192}));
  const Array x = random_floats({1, 3, 8, 8}, 3);
  expect_close(run_layers(ir, layers, {{"x", x}})[0], expected_z(x, 3.0f), 0.0f);

  // The graph keeps set 0's constants.
  EXPECT_EQ(ir.model.SerializeAsString(), before.SerializeAsString());
  EXPECT_TRUE(ir.get_const("k")->equals(Array::from_vector(std::vector<float>{2.0f})));

  // Without a set the layers carry the graph's own shapes.
  const IRLayers static_layers = ir.create_ir_layers({.log = false});
  EXPECT_EQ(inf_shape(static_layers.ir_layers[1].graph().output(0)), d({1, 48}));
}

TEST(LayerSplit, ShapeSetRewritesReshapeTargets) {
  auto holder = two_set_graph(DynamicDiff{});
  IRGraph& ir = *holder;
  // The per-set shapes as a rewrite would have left them.
  ir.dynamic_shapes->insert_or_assign("t", ShapeSets{d({1, 3, 4, 4}), d({1, 3, 8, 8})});
  for (const char* t : {"y", "z"}) ir.dynamic_shapes->insert_or_assign(t, ShapeSets{d({1, 48}), d({1, 192})});
  const IRLayers layers = ir.create_ir_layers({.log = false, .dynamic_idx = 1});
  const auto& reshape = layers.ir_layers[1].graph();
  ASSERT_EQ(reshape.initializer_size(), 1);
  EXPECT_TRUE(to_array(reshape.initializer(0)).equals(Array::from_vector(std::vector<int64_t>{1, 192})));
  EXPECT_TRUE(ir.get_const("s")->equals(Array::from_vector(std::vector<int64_t>{1, 48})));
  const Array x = random_floats({1, 3, 8, 8}, 4);
  expect_close(run_layers(ir, layers, {{"x", x}})[0], expected_z(x, 2.0f), 0.0f);

  EXPECT_THROW(ir.create_ir_layers({.log = false, .dynamic_idx = 2}), ValueError);
}

TEST(LayerSplit, Errors) {
  struct Case {
    const char* name;
    onnx::ModelProto model;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"read before written",  // the node order is reversed below
       ModelBuilder()
           .input("x", {{1, 4}})
           .node("Relu", {"x"}, {"t"}, "early")
           .node("Relu", {"t"}, {"y"}, "late")
           .output("y", {{1, 4}})
           .build(),
       "Can not find tensor value info for 't'!"},
      {"output without a value info", untyped_model(), "Should didnot run into this for 'u' ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model, with_store());
    if (ir.node()[0].name() == "early") ir.node().SwapElements(0, 1);
    try {
      ir.create_ir_layers();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vexa
