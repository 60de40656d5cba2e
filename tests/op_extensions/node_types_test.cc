// Output types of one node: standard operators by the model's own opset, custom operators
// through the registry, and the pseudo-reshape rule.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "support/tensor_proto.h"
#include "test_op.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using namespace test;

// The name passed to vinfo is empty because only the type is taken from the value info.
onnx::TypeProto ttype(const Ints& dims, int32_t elem = kF) { return vinfo("", dims, elem).type(); }

// Element type and dims of a tensor type; -1 for a dim without value.
std::pair<int32_t, Ints> read(const onnx::TypeProto& t) {
  // A dim without a value becomes -1 here, so a type with an unknown dim can still be compared as
  // a plain list.
  Ints dims;
  for (const auto& d : t.tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return {t.tensor_type().elem_type(), dims};
}

// A graph for the calls that need one (its opset is not the one under test).
IRGraph& any_graph() {
  // Built on the first call and then shared, so one graph serves every test here that asks for it;
  // a test that changed it would change the context of later ones. Tests that need recorded shapes
  // build their own graph instead.
  static IRGraph ir(ModelBuilder(13).input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
  return ir;
}

// Unsqueeze, Split and ReduceSum take their axes or sizes as an attribute up to opset 12 and as an
// input from 13. Each such pair of cases expects the same result, so a node read under the wrong
// opset shows up as a missing or wrong type. For Conv without pads or strides, 5 - 3 + 1 = 3 gives
// each spatial dim and the 4 kernels give the channels.
TEST(NodeTypes, StandardOpsByTheModelsOpset) {
  struct Case {
    const char* what;
    int64_t opset;
    onnx::NodeProto node;
    std::vector<std::pair<std::string, onnx::TypeProto>> inputs;
    // Values of inputs that decide the output shape. A type alone is not enough: the type of "ax"
    // says there is one axis, not which one.
    std::vector<std::pair<std::string, Array>> consts;
    std::vector<std::pair<std::string, std::pair<int32_t, Ints>>> expected;
  } cases[] = {
      {"Unsqueeze axes attribute",
       11,
       make_node("Unsqueeze", {"x"}, {"y"}, "u", {attr("axes", Ints{0})}),
       {{"x", ttype({2, 3})}},
       {},
       {{"y", {kF, {1, 2, 3}}}}},
      {"Unsqueeze axes input",
       13,
       make_node("Unsqueeze", {"x", "ax"}, {"y"}, "u"),
       {{"x", ttype({2, 3})}, {"ax", ttype({1}, kI64)}},
       {{"ax", Array::from_vector(Ints{0})}},
       {{"y", {kF, {1, 2, 3}}}}},
      {"Split sizes attribute",
       11,
       make_node("Split", {"x"}, {"a", "b"}, "s", {attr("split", Ints{2, 3})}),
       {{"x", ttype({5, 4})}},
       {},
       {{"a", {kF, {2, 4}}}, {"b", {kF, {3, 4}}}}},
      {"Split sizes input",
       13,
       make_node("Split", {"x", "sp"}, {"a", "b"}, "s"),
       {{"x", ttype({5, 4})}, {"sp", ttype({2}, kI64)}},
       {{"sp", Array::from_vector(Ints{2, 3})}},
       {{"a", {kF, {2, 4}}}, {"b", {kF, {3, 4}}}}},
      {"ReduceSum axes attribute",
       12,
       make_node("ReduceSum", {"x"}, {"y"}, "r", {attr("axes", Ints{1}), attr("keepdims", int64_t{0})}),
       {{"x", ttype({2, 3})}},
       {},
       {{"y", {kF, {2}}}}},
      {"ReduceSum axes input",
       13,
       make_node("ReduceSum", {"x", "ax"}, {"y"}, "r", {attr("keepdims", int64_t{0})}),
       {{"x", ttype({2, 3})}, {"ax", ttype({1}, kI64)}},
       {{"ax", Array::from_vector(Ints{1})}},
       {{"y", {kF, {2}}}}},
      {"Cast",
       13,
       make_node("Cast", {"x"}, {"y"}, "c", {attr("to", int64_t{kI64})}),
       {{"x", ttype({2})}},
       {},
       {{"y", {kI64, {2}}}}},
      {"Conv",
       11,
       make_node("Conv", {"x", "w"}, {"y"}, "conv"),
       {{"x", ttype({1, 2, 5, 5})}, {"w", ttype({4, 2, 3, 3})}},
       {},
       {{"y", {kF, {1, 4, 3, 3}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The model holds no node: the types come from the node-level inference alone.
    const onnx::ModelProto context = ModelBuilder(c.opset).build();
    TypeMap types(c.inputs.begin(), c.inputs.end());
    std::vector<onnx::TensorProto> tensors;
    for (const auto& [name, a] : c.consts) tensors.push_back(to_tensor_proto(a, name));
    // The map holds pointers into the vector, so tensors must be complete before the first address
    // is taken; a later push_back could reallocate and leave them dangling.
    DataMap datas;
    for (const auto& t : tensors) datas[t.name()] = &t;
    const auto out = _infer_shape_via_type_proto(any_graph(), context, c.node, types, datas);
    // The count is checked as well as the names, so an extra output fails too.
    ASSERT_EQ(out.size(), c.expected.size());
    for (const auto& [name, type] : c.expected) {
      ASSERT_TRUE(out.contains(name)) << name;
      EXPECT_EQ(read(out.at(name)), type) << name;
    }
  }
}

TEST(NodeTypes, WholeModelFallbackSearchesValueInfosOnly) {
  // The chain is x, r1, t, r2, y, odd, z. Only t is neither a graph input nor a graph output, so
  // whole-model inference can list only t among the value infos. The call on the unknown op is
  // given the type of its input y, so its empty result cannot be blamed on a missing input type.
  const auto model = ModelBuilder(13)
                         .input("x", {{2, 3}})
                         .node("Relu", {"x"}, {"t"}, "r1")
                         .node("Relu", {"t"}, {"y"}, "r2")
                         .node("Frobnicate", {"y"}, {"z"}, "odd")
                         .output("y")
                         .output("z")
                         .build();
  const auto& g = model.graph();
  // No input types: the node alone gives nothing, the whole model types t as a value info.
  auto out = _infer_shape_via_type_proto(any_graph(), model, g.node(0), {}, {});
  ASSERT_TRUE(out.contains("t"));
  EXPECT_EQ(read(out.at("t")), (std::pair<int32_t, Ints>{kF, {2, 3}}));
  // y is a graph output: not found.
  EXPECT_EQ(_infer_shape_via_type_proto(any_graph(), model, g.node(1), {}, {}).size(), 0u);
  // An op type ONNX does not know.
  EXPECT_EQ(_infer_shape_via_type_proto(any_graph(), model, g.node(2), {{"y", ttype({2, 3})}}, {}).size(), 0u);
}

TEST(NodeTypes, CustomNodesThroughTheirShapeFunction) {
  // Has to come before the first inference below, which finds the operator through the registry.
  register_test_shape_op();
  const onnx::ModelProto context = ModelBuilder(13).build();
  const TypeMap types{{"a", ttype({1, 2})}, {"b", ttype({3}, kI64)}};

  // An empty name in the middle of the inputs stands for an omitted optional input.
  const auto gap = make_node("uxTestShape", {"a", "", "b"}, {"y"}, "t");
  const auto out = _infer_shape_via_type_proto(any_graph(), context, gap, types, {});
  // The shape function receives two shapes, not three: the omitted input is left out without a
  // placeholder, so b moves up to second place.
  EXPECT_EQ(seen_shapes(), (std::vector<DimList>{{1, 2}, {3}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read(out.at("y")), (std::pair<int32_t, Ints>{kF, {1, 2}}));

  // Here an output is unnamed. It still gets an entry, under the empty name, and the attribute
  // shape1 sets the shape of the second output to [4].
  const auto unnamed = make_node("uxTestShape", {"a"}, {"", "o"}, "t", {attr("shape1", Ints{4})});
  const auto two = _infer_shape_via_type_proto(any_graph(), context, unnamed, types, {});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two.begin()->first, "");
  EXPECT_EQ(read(two.at("o")).second, Ints{4});

  // The input q has no entry in types. For a custom node this is an error, unlike the standard
  // nodes above, which give an empty result.
  EXPECT_THROW(_infer_shape_via_type_proto(any_graph(), context, make_node("uxTestShape", {"q"}, {"y"}), types, {}),
               ValueError);
}

// Axes are grouped from the left until the products of both sides agree, and each input axis of a
// group maps to the output axes of that group. For [2, 12] to [2, 3, 4] the groups are 2 = 2 and
// 12 = 3 * 4, so axis 1 maps to {1, 2}. For [2, 3] to [3, 2] the products meet only at 6, so both
// axes map to both. Axes of size 1 may stay unmapped, as in [4, 1] to [4], and totals that differ
// give an empty map.
TEST(ReshapeMapping, GroupsOfEqualProducts) {
  using Map = std::map<int64_t, Ints>;
  struct Case {
    Ints in, out;
    // Key: an input axis. Value: the output axes it feeds.
    Map expected;
  } cases[] = {
      {{1, 3, 224, 224}, {1, 3, 50176}, {{0, {0}}, {1, {1}}, {2, {2}}, {3, {2}}}},
      {{2, 12}, {2, 3, 4}, {{0, {0}}, {1, {1, 2}}}},
      {{2, 3}, {3, 2}, {{0, {0, 1}}, {1, {0, 1}}}},
      {{6}, {1, 6}, {{0, {1}}}},
      {{1, 6}, {6, 1}, {{0, {0}}, {1, {0}}}},
      {{1, 1}, {1, 1}, {{0, {0}}, {1, {1}}}},
      {{1, 2, 1, 3}, {2, 3}, {{0, {0}}, {1, {0}}, {2, {1}}, {3, {1}}}},
      {{4, 1}, {4}, {{0, {0}}}},
      {{2, 3}, {4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " -> " + testing::PrintToString(c.out));
    EXPECT_EQ(get_reshape_mapping(c.in, c.out), c.expected);
  }
  // An empty input shape is refused, whereas unequal totals above only give an empty map.
  EXPECT_THROW(get_reshape_mapping({}, {1}), ValueError);
}

// The graph records the original input and output shapes, and the call brings the current input
// shape. The changed axes are carried through the reshape mapping: with 224 * 224 = 50176
// recorded, a current 320 * 224 gives 71680 on output axis 2. A changed axis that feeds several
// output axes is refused: when 12 was split into 3 * 4, a new 24 could be 6 * 4 or 3 * 8.
TEST(ReshapeMapping, PseudoReshapeFollowsTheSetsInputShape) {
  struct Case {
    Ints i_ori, o_ori, i_now;
    Ints expected;      // when no error
    std::string error;  // else the message
  } cases[] = {
      {{1, 3, 224, 224}, {1, 3, 50176}, {1, 3, 320, 224}, {1, 3, 71680}, ""},
      {{1, 3, 224, 224}, {1, 3, 50176}, {1, 3, 224, 320}, {1, 3, 71680}, ""},
      {{1, 3, 4}, {1, 12}, {8, 3, 4}, {8, 12}, ""},
      {{1, 3, 4}, {1, 12}, {1, 5, 4}, {1, 20}, ""},
      {{1, 3, 4, 4}, {1, 48}, {2, 3, 4, 4}, {2, 48}, ""},
      {{2, 3}, {6}, {4, 5}, {20}, ""},  // two changed axes feeding one output axis
      {{1, 12},
       {1, 3, 4},
       {1, 24},
       {},
       "The Reshape of 'rs' can't be dynamic! (i_axis 1, i_shape_ori [1, 12], i_shape = [1, 24], o_shape_ori [1, 3, "
       "4])"},
      {{1, 6},
       {1, 2, 3},
       {1, 12},
       {},
       "The Reshape of 'rs' can't be dynamic! (i_axis 1, i_shape_ori [1, 6], i_shape = [1, 12], o_shape_ori [1, 2, "
       "3])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.i_now));
    // The shape of y is left open and the element type is INT32, so a result that fell back to
    // float would fail.
    IRGraph ir(ModelBuilder(13)
                   .input("x", c.i_ori, onnx::TensorProto::INT32)
                   .init("shp", Array::from_vector(c.o_ori))
                   .node("Reshape", {"x", "shp"}, {"y"}, "rs")
                   .output("y", std::nullopt, onnx::TensorProto::INT32)
                   .build());
    // This is a copy: renaming it below leaves the graph's own node a Reshape.
    auto node = ir.node()[0];
    // ONNX has no operator of this name, so standard inference, which would read the target shape
    // from shp, does not apply.
    node.set_op_type("Reshape_");
    const TypeMap types{{"x", ttype(c.i_now, onnx::TensorProto::INT32)},
                        {"shp", ttype({int64_t(c.o_ori.size())}, kI64)}};
    if (!c.error.empty()) {
      // The message is compared in full, since it must name the node, the axis and the three
      // shapes; EXPECT_THROW would check the type alone.
      try {
        _infer_shape_via_type_proto(ir, ir.model, node, types, {});
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const auto out = _infer_shape_via_type_proto(ir, ir.model, node, types, {});
    EXPECT_EQ(read(out.at("y")), (std::pair<int32_t, Ints>{onnx::TensorProto::INT32, c.expected}));
  }
}

// With no changed axis there is nothing to carry over, so the recorded [1, 12] is returned with
// one warning.
TEST(ReshapeMapping, UnchangedInputWarnsAndKeepsTheRecordedShape) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{1, 3, 4}})
                 .init("shp", Array::from_vector(Ints{1, 12}))
                 .node("Reshape", {"x", "shp"}, {"y"}, "rs")
                 .output("y")
                 .build());
  auto node = ir.node()[0];
  node.set_op_type("Reshape_");
  // The counter belongs to the logger, not to this graph, so only the difference across the call
  // is meaningful.
  const int64_t warnings = VEXALog::n_warn();
  const TypeMap same{{"x", ttype({1, 3, 4})}, {"shp", ttype({2}, kI64)}};
  const auto out = _infer_shape_via_type_proto(ir, ir.model, node, same, {});
  EXPECT_EQ(VEXALog::n_warn(), warnings + 1);
  EXPECT_EQ(read(out.at("y")), (std::pair<int32_t, Ints>{kF, {1, 12}}));
  // A current shape of fewer dimensions, or without a value on a changed axis, is refused.
  TypeMap shorter = same;
  shorter["x"] = ttype({1, 3});
  EXPECT_THROW(_infer_shape_via_type_proto(ir, ir.model, node, shorter, {}), ValueError);
  TypeMap unknown = same;
  // Axis 1 loses its 3 but the rank stays, so this reaches the missing value and not the rank
  // check above.
  unknown["x"].mutable_tensor_type()->mutable_shape()->mutable_dim(1)->clear_dim_value();
  EXPECT_THROW(_infer_shape_via_type_proto(ir, ir.model, node, unknown, {}), ValueError);
}

}  // namespace
}  // namespace vexa
