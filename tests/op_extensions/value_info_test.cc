// The value-info update of models holding custom operators, and its dynamic-shape checks.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "test_op.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;

// The value_info records are searched before the graph outputs, so a name held in both yields its
// value_info record. The pointer refers into `g`, so the graph has to outlive it and stay
// unchanged while it is used.
const onnx::ValueInfoProto* find_vi(const onnx::GraphProto& g, const std::string& name) {
  for (const auto& vi : g.value_info())
    if (vi.name() == name) return &vi;
  for (const auto& vi : g.output())
    if (vi.name() == name) return &vi;
  return nullptr;
}

// A dimension without a number reads as -1, whether it has a symbol or nothing at all: {"N", 2, 3}
// gives {-1, 2, 3}. A missing shape and a rank-0 shape both give an empty list, so tests that care
// about the difference look at the proto itself.
Ints dims(const onnx::ValueInfoProto& vi) {
  Ints d;
  for (const auto& x : vi.type().tensor_type().shape().dim()) d.push_back(x.has_dim_value() ? x.dim_value() : -1);
  return d;
}

// Runs the update on a copy of `m` with a graph built from `m`; returns the copy.
onnx::ModelProto update(const onnx::ModelProto& m, bool dynamic, bool expect_custom = true) {
  IRGraph ir(m);
  onnx::ModelProto copy = m;
  // The returned flag says whether the model held an operator that needs the update. A mismatch is
  // recorded without ending the test, so the copy still reaches the caller's own checks.
  EXPECT_EQ(update_model_value_info(ir, copy, dynamic), expect_custom);
  return copy;
}

TEST(ValueInfoUpdate, ModelWithoutCustomOpsIsLeftAlone) {
  // Its Conv could not run (kernel larger than the input), yet no check runs.
  const auto m = ModelBuilder(13)
                     .input("x", {{1, 2, 2, 2}})
                     .init("w", iota({2, 2, 3, 3}))
                     .node("Conv", {"x", "w"}, {"y"}, "conv")
                     .output("y")
                     .build();
  // Both modes must give the same result, since without a custom operator the dynamic flag has
  // nothing to act on.
  for (bool dynamic : {false, true}) {
    const auto out = update(m, dynamic, /*expect_custom=*/false);
    // Comparing the serialized bytes catches a change anywhere in the model, not only in its
    // types.
    EXPECT_EQ(out.SerializeAsString(), m.SerializeAsString());
  }
}

// The main chain is x, r0, a, u1, b, u2, p and q, sg, y, with u3 branching off x to s. Only `a`
// starts with a record that can stand: `b` has no type, `p` has a partner without one, and both
// graph outputs lack a shape.
TEST(ValueInfoUpdate, RederivesIncompleteNodesAndWritesTheirTypesBack) {
  register_test_shape_op();
  auto m = ModelBuilder(13)
               .input("x", {{1, 3}})
               .node("Relu", {"x"}, {"a"}, "r0")
               .node("uxTestShape", {"a"}, {"b"}, "u1", {attr("shape0", Ints{2, 3})})
               .node("uxTestShape", {"b"}, {"p", "q"}, "u2", {attr("shape1", Ints{6})})
               .node("Sigmoid", {"q"}, {"y"}, "sg")
               .node("uxTestShape", {"x"}, {"s"}, "u3", {attr("shape0", Ints{})})
               .value_info("a", {{1, 3}})
               .value_info("b", std::nullopt)
               .value_info("p", {{9, 9}})  // complete but q has no type: both are re-derived
               .output("y")
               .output("s", {}, onnx::TensorProto::INT32)  // rank 0 counts as no shape
               .build();
  // The Relu is put under a foreign domain to show that a standard operator comes back with an
  // empty one; the loop over the nodes below expects that of every node but u1.
  m.mutable_graph()->mutable_node(0)->set_domain("com.example");
  // A user operator keeps its domain, which the model imports.
  m.mutable_graph()->mutable_node(1)->set_domain("com.mine");
  onnx::OperatorSetIdProto& mine = *m.add_opset_import();
  mine.set_domain("com.mine");
  mine.set_version(1);
  const auto out = update(m, false);
  const auto& g = out.graph();

  for (const auto& n : g.node()) EXPECT_EQ(n.domain(), n.name() == "u1" ? "com.mine" : "") << n.name();
  // `y` and `s` are absent here because graph outputs keep their types in the output list. The
  // re-derived records follow the untouched `a` in node order.
  EXPECT_EQ(node_names(g.value_info()), (Names{"a", "b", "p", "q"}));
  EXPECT_EQ(dims(*find_vi(g, "a")), (Ints{1, 3}));
  EXPECT_EQ(dims(*find_vi(g, "b")), (Ints{2, 3}));
  // u2 sets only shape1, so its first output takes the shape of its input `b`. The recorded {9, 9}
  // must give way to {2, 3}, which shows that one incomplete output causes the whole node to be
  // derived again.
  EXPECT_EQ(dims(*find_vi(g, "p")), (Ints{2, 3}));
  EXPECT_EQ(dims(*find_vi(g, "q")), Ints{6});
  EXPECT_EQ(node_names(g.output()), (Names{"y", "s"}));  // positions kept
  // The 6 set for `q` by u2 passes through the Sigmoid, so a standard node after a custom one is
  // derived from the fresh type of its input.
  EXPECT_EQ(dims(g.output(0)), Ints{6});
  // The output was declared INT32, and the derived element type replaces it along with the shape.
  EXPECT_EQ(g.output(1).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
  // A present shape with no dimensions means rank 0, while an absent one means unknown. dims()
  // returns an empty list for both, hence the separate checks of presence and size.
  EXPECT_TRUE(g.output(1).type().tensor_type().has_shape());
  EXPECT_EQ(g.output(1).type().tensor_type().shape().dim_size(), 0);
}

TEST(ValueInfoUpdate, IntermediateTypeMovesToTheEndAndLosesSymbols) {
  register_test_shape_op();
  auto m = ModelBuilder(13)
               .input("x", {{1, 3}})
               .node("uxTestShape", {"x"}, {"t"}, "u")
               .node("Relu", {"t"}, {"y"}, "r")
               .value_info("t", {{1, 3}})
               .value_info("unrelated", {{4}})
               .output("y")
               .build();
  // In the ONNX proto a dimension holds either a number or a symbol, so setting the symbol drops
  // the number given to the builder. The dimension `d` must already exist.
  auto symbol = [&](onnx::ValueInfoProto* vi, int d, const char* name) {
    vi->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(d)->set_dim_param(name);
  };
  symbol(m.mutable_graph()->mutable_input(0), 0, "N");
  symbol(m.mutable_graph()->mutable_value_info(0), 1, "K");  // incomplete: re-derived
  const auto out = update(m, false);
  const auto& g = out.graph();
  // `t` stood first and now stands last, so its old record was removed and a new one appended. The
  // record of "unrelated", which no node reads or writes, is kept.
  ASSERT_EQ(node_names(g.value_info()), (Names{"unrelated", "t"}));
  // The input's symbol "N" reaches `t` as a dimension with neither number nor symbol. Both fields
  // are tested because dims() would give -1 for a symbol as well.
  const auto& d0 = g.value_info(1).type().tensor_type().shape().dim(0);
  EXPECT_FALSE(d0.has_dim_value());
  EXPECT_FALSE(d0.has_dim_param());
  // The symbol "K" came from the old record of `t`; the derivation from x, whose second size is 3,
  // puts the number back.
  EXPECT_EQ(g.value_info(1).type().tensor_type().shape().dim(1).dim_value(), 3);
}

// A graph output re-derived after a custom operator keeps what its record says where the
// derivation knows less: the symbol 'N' and the size 1 that the record holds.
TEST(ValueInfoUpdate, GraphOutputKeepsItsRecordedDimensions) {
  register_test_shape_op();
  auto m = ModelBuilder(13)
               .input("x", {{"N", 2, 3}})
               .input("b", {{std::nullopt, 2, 3}})
               .node("uxTestShape", {"x"}, {"t"}, "u")
               .node("Add", {"t", "b"}, {"y"}, "add")
               .output("y", {{"N", 2, 3}})
               .output("z", {{1, std::nullopt, 3}})
               .node("uxTestShape", {"b"}, {"z"}, "v")
               .build();
  const auto out = update(m, false);
  const auto& g = out.graph();
  // The outputs keep their order even though each is written by a different node and `z` is
  // produced last.
  ASSERT_EQ(node_names(g.output()), (Names{"y", "z"}));
  const auto& y = g.output(0).type().tensor_type().shape();
  ASSERT_EQ(y.dim_size(), 3);
  // dims() turns a symbol and an empty dimension alike into -1, so the name has to be checked by
  // itself.
  EXPECT_EQ(y.dim(0).dim_param(), "N");
  EXPECT_EQ(dims(g.output(0)), (Ints{-1, 2, 3}));
  // A size the derivation knows comes from it; one it leaves open keeps the record's.
  EXPECT_EQ(dims(g.output(1)), (Ints{1, 2, 3}));
}

// The nodes after a custom operator are re-derived one by one: a Constant node's tensor is
// a constant input to them as it is to ONNX's inference of the whole model.
TEST(ValueInfoUpdate, ConstantNodesAreConstantInputsOfRederivedNodes) {
  register_test_shape_op();
  const auto m = ModelBuilder(13)
                     .input("x", {{1, 2, 3, 4}})
                     .node("uxTestShape", {"x"}, {"t"}, "u")
                     .constant("shp", Array::from_vector(Ints{1, 2, 12}))
                     .node("Reshape", {"t", "shp"}, {"r"}, "rs")
                     .constant("st", Array::from_vector(Ints{2}))
                     .constant("en", Array::from_vector(Ints{7}))
                     .constant("ax", Array::from_vector(Ints{2}))
                     .node("Slice", {"r", "st", "en", "ax"}, {"y"}, "slice")
                     .output("y")
                     .build();
  const auto out = update(m, false);
  // The 24 elements of `t` only become {1, 2, 12} if the value of `shp` is known; without it, the
  // sizes of the Reshape output could not be told.
  EXPECT_EQ(dims(*find_vi(out.graph(), "r")), (Ints{1, 2, 12}));
  // The slice runs from 2 to 7 on axis 2, which leaves 7 - 2 = 5 of the 12 entries. `y` is a graph
  // output, so find_vi reaches it in its second loop.
  EXPECT_EQ(dims(*find_vi(out.graph(), "y")), (Ints{1, 2, 5}));
}

// x -> u: uxTestShape -> t -> the node under test -> y (declared with `y_dims`).
onnx::ModelProto checked(const Ints& x_dims, const std::string& op, std::vector<std::string> inputs,
                         std::vector<std::pair<std::string, Array>> consts, std::vector<onnx::AttributeProto> attrs,
                         const Ints& y_dims) {
  ModelBuilder b(13);
  // With no shape attribute uxTestShape gives `t` the shape of x, so `x_dims` is also the input
  // shape that the node under test sees. The custom operator in front is what makes the update act
  // on the model.
  b.input("x", x_dims).node("uxTestShape", {"x"}, {"t"}, "u");
  for (const auto& [name, a] : consts) b.init(name, a);
  // The node name follows from the operator, and the expected messages quote it as Conv('conv') or
  // Gemm('gemm'). Only those two operators fit this helper.
  return b.node(op, inputs, {"y"}, op == "Conv" ? "conv" : "gemm", attrs).output("y", y_dims).build();
}

// For Conv, size 2 plus a begin pad of 1 reaches the kernel's 3, while 2 without pads falls short.
// 32 channels in 2 groups match a weight depth of 16, but ungrouped they do not. For Gemm, transA
// turns A [64, 8] into [8, 64], whose 64 meets the 64 rows of B.
TEST(ValueInfoUpdate, DynamicChecksOfConvGemmAndOutputs) {
  register_test_shape_op();
  // The messages are compared whole, so the line break and the indentation are part of what is
  // expected.
  const std::string tail = "\n            The model can not be dynamic!";
  struct Case {
    const char* what;
    onnx::ModelProto model;
    std::string error;  // empty: passes
  } cases[] = {
      {"kernel larger than input and pads",
       checked({1, 2, 2, 2}, "Conv", {"t", "w"}, {{"w", iota({2, 2, 3, 3})}}, {attr("pads", Ints{0, 0, 0, 0})},
               {1, 2, 1, 1}),
       "The i_shape [1, 2, 2, 2] of Conv('conv') smaller than kernel_shape [3, 3]!" + tail},
      {"a begin pad makes room",
       checked({1, 2, 2, 2}, "Conv", {"t", "w"}, {{"w", iota({2, 2, 3, 3})}}, {attr("pads", Ints{1, 1, 0, 0})},
               {1, 2, 1, 1}),
       ""},
      {"grouped channels",
       checked({1, 32, 4, 4}, "Conv", {"t", "w"}, {{"w", iota({16, 16, 1, 1})}}, {attr("group", int64_t{2})},
               {1, 16, 4, 4}),
       ""},
      {"channels do not match",
       checked({1, 32, 4, 4}, "Conv", {"t", "w"}, {{"w", iota({16, 16, 1, 1})}}, {}, {1, 16, 4, 4}),
       "The i_shape [1, 32, 4, 4] of Conv('conv') does not match the w_shape [16, 16, 1, 1]!" + tail},
      {"Gemm with transA",
       checked({64, 8}, "Gemm", {"t", "b"}, {{"b", iota({64, 16})}}, {attr("transA", int64_t{1})}, {8, 16}), ""},
      {"Gemm unmatched", checked({64, 8}, "Gemm", {"t", "b"}, {{"b", iota({64, 16})}}, {}, {64, 16}),
       "The A [64, 8] and B [64, 16] of Gemm('gemm') is unmatched!" + tail},
      {"output of a zero dimension",
       ModelBuilder(13)
           .input("x", {{1, 3}})
           .node("uxTestShape", {"x"}, {"t"}, "u", {attr("shape0", Ints{0, 3})})
           .output("t")
           .build(),
       "The shape [None, 3] of 't' for uxTestShape('u') is invalid!\n            The model can not be dynamic! The "
       "inputs "
       "shape is [[1, 3]]"},
      {"rank-0 output",
       ModelBuilder(13)
           .input("x", {{1, 3}})
           .node("uxTestShape", {"x"}, {"t"}, "u", {attr("shape0", Ints{})})
           .output("t")
           .build(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own graph and copy, and `c.model` stays as built, so that it can serve as
    // the reference after a refused update.
    IRGraph ir(c.model);
    onnx::ModelProto m = c.model;
    if (c.error.empty()) {
      EXPECT_TRUE(update_model_value_info(ir, m, true));
      continue;
    }
    // Catching the exception by hand allows its full text to be compared. ADD_FAILURE is reached
    // only when nothing was thrown, and an exception of another type is not caught here.
    try {
      update_model_value_info(ir, m, true);
      ADD_FAILURE() << "passed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The failed update leaves the model's types as they were.
    EXPECT_EQ(m.graph().value_info_size(), c.model.graph().value_info_size());
    // The types must not be half written when a check fails: the output record has to match the
    // original byte for byte.
    EXPECT_EQ(m.graph().output(0).SerializeAsString(), c.model.graph().output(0).SerializeAsString());
  }
}

// The shape-set road: Reshape nodes carry "Reshape_", the model's input carries the set's
// shape, and the types downstream follow the rescaled Reshape output.
TEST(ValueInfoUpdate, PseudoReshapeCarriesANewInputShapeDownstream) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{1, 3, 4}})
                 .init("shp", Array::from_vector(Ints{1, 12}))
                 .node("Reshape", {"x", "shp"}, {"r"}, "rs")
                 .node("Relu", {"r"}, {"y"}, "relu")
                 .output("y")
                 .build());
  // The edits below go to this copy, while `ir` still describes the model as first built, with its
  // plain Reshape and an input of {1, 3, 4}.
  onnx::ModelProto m = ir.model;
  auto& g = *m.mutable_graph();
  g.mutable_node(0)->set_op_type("Reshape_");
  // The batch grows from 1 to 8, so x now holds 8 * 3 * 4 = 96 elements, while the constant `shp`
  // still says {1, 12}. The leading size has to be rescaled to 96 / 12 = 8.
  g.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_value(8);
  // Dropping the old records and the output's shape makes sure that the sizes checked below can
  // only come from the update.
  g.clear_value_info();
  g.mutable_output(0)->mutable_type()->mutable_tensor_type()->clear_shape();

  // The renamed Reshape counts as a custom operator, so the update reports true although the graph
  // holds no other. The test stops here on failure, as the lines below need the records it writes.
  ASSERT_TRUE(update_model_value_info(ir, m, true));
  EXPECT_EQ(dims(*find_vi(m.graph(), "r")), (Ints{8, 12}));
  EXPECT_EQ(dims(*find_vi(m.graph(), "y")), (Ints{8, 12}));
  EXPECT_EQ(m.graph().output(0).name(), "y");
}

}  // namespace
}  // namespace vexa
