// Reduction axes and Split sizes in the form each opset demands.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// The result is a one-dimensional int64 constant, the type ONNX demands for axes and split sizes.
// Tests read it back with to_vector<int64_t>.
Array ints(const Ints& v) { return Array::from_vector(v); }

// Tests use this to prove an attribute is absent, which a lookup of its value would not show
// directly.
bool has_attr(const onnx::NodeProto& n, const std::string& name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return true;
  return false;
}

// x [1, 3, 4, 4] -> op -> y, with the axes [-1] in the form of `input_form` (or none).
onnx::ModelProto reduce_model(const std::string& op, int64_t opset, std::optional<bool> input_form,
                              std::vector<onnx::AttributeProto> attrs = {}) {
  ModelBuilder b(opset);
  b.input("x", {{1, 3, 4, 4}});
  std::vector<std::string> in{"x"};
  // `input_form` has three states. True gives the axes as a second input, false gives them as an
  // attribute, and nullopt gives a node with no axes. The branch below tests only for presence,
  // since a value of true has already been taken here.
  if (input_form && *input_form) {
    // The name "ax" differs on purpose from "r1_axes", the name the setter derives from the node,
    // so a test can tell a constant of the model from one the setter made.
    b.init("ax", ints({-1}));
    in.push_back("ax");
  } else if (input_form) {
    attrs.push_back(attr("axes", Ints{-1}));
  }
  // The node name "r1" matters: set_reduce_axes builds the name of a new constant from it, and
  // later tests look up "r1_axes".
  return b.node(op, in, {"y"}, "r1", attrs).output("y").build();
}

// ReduceSum takes its axes as an input from opset 13, while the other reductions keep the
// attribute until 18. So at the same opset 13 ReduceSum and ReduceMean must end up in different
// forms, and the rule can't depend on the opset alone.
TEST(ReduceAxes, FormFollowsOpset) {
  struct Case {
    const char* op;
    int64_t opset;
    bool input_form;
  } cases[] = {{"ReduceSum", 12, false},
               {"ReduceSum", 13, true},
               {"ReduceMean", 13, false},
               {"ReduceMean", 17, false},
               {"ReduceMax", 17, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " opset " + std::to_string(c.opset));
    IRGraph ir(reduce_model(c.op, c.opset, c.input_form));
    // A reference into the graph, not a copy, so the checks after set_reduce_axes see the edited
    // node.
    auto& n = ir.node()[0];
    EXPECT_EQ(get_reduce_axes(ir, n), Ints{-1});
    // The new list is longer than the old [-1], so a setter that kept the old length or only
    // replaced the first value would fail.
    set_reduce_axes(ir, n, {1, 2});
    EXPECT_EQ(get_reduce_axes(ir, n), (Ints{1, 2}));
    if (c.input_form) {
      EXPECT_EQ(n.input_size(), 2);
      // The constant is found through the node's input, so this check holds whether the setter
      // reuses "ax" or stores a new name.
      EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{1, 2}));
      // Only one form may remain. An attribute left beside the input would not be valid at this
      // opset.
      EXPECT_FALSE(has_attr(n, "axes"));
    } else {
      EXPECT_EQ(n.input_size(), 1);
      EXPECT_EQ(std::get<Ints>(ir.get_attr(n, "axes")), (Ints{1, 2}));
    }
  }
}

// With no axes on the node there are three different answers: all axes of the rank 4 input, an
// empty list, or no value. ReduceSum gives each of these in turn at opsets 13, 11 and 10.
TEST(ReduceAxes, DefaultsWhenNoneAreGiven) {
  struct Case {
    const char* op;
    int64_t opset;
    std::vector<onnx::AttributeProto> attrs;
    // An empty list and nullopt are separate results here, so the optional must not be collapsed
    // to a plain list.
    std::optional<Ints> expected;
  } cases[] = {
      {"ReduceMean", 18, {}, Ints{0, 1, 2, 3}}, {"ReduceMean", 18, {attr("noop_with_empty_axes", int64_t{1})}, Ints{}},
      {"ReduceSum", 13, {}, Ints{0, 1, 2, 3}},  {"ReduceSum", 11, {}, Ints{}},
      {"ReduceSum", 10, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " opset " + std::to_string(c.opset));
    IRGraph ir(reduce_model(c.op, c.opset, std::nullopt));
    // Added after construction: the installed checker knows opsets up to 17 only.
    for (const auto& a : c.attrs) *ir.node()[0].add_attribute() = a;
    // Comparing optionals keeps the cases apart: `Ints{}` does not equal nullopt, so opset 11 and
    // opset 10 can't pass with each other's answer.
    EXPECT_EQ(get_reduce_axes(ir, ir.node()[0]), c.expected);
  }
}

// The first call has to add an input, the second has to change the one already there. A setter
// that always appended would leave three inputs after the second call.
TEST(ReduceAxes, InputFormCreatesThenReplacesTheNodesConstant) {
  IRGraph ir(reduce_model("ReduceMean", 18, std::nullopt));
  auto& n = ir.node()[0];
  // The node has a single input at this point, so the setter creates the constant under the node's
  // name plus "_axes" and appends it as input 1.
  set_reduce_axes(ir, n, {-1});
  ASSERT_EQ(n.input_size(), 2);
  EXPECT_EQ(n.input(1), "r1_axes");
  EXPECT_EQ(ir.get_const("r1_axes")->to_vector<int64_t>(), Ints{-1});
  // ONNX accepts only int64 axes in the input form, so the type is checked as well as the values.
  EXPECT_EQ(ir.get_const("r1_axes")->dtype(), DType::int64);
  // No other node reads "r1_axes", so the same name now carries the new values and the input list
  // keeps its length.
  set_reduce_axes(ir, n, {2, 3});
  ASSERT_EQ(n.input_size(), 2);
  EXPECT_EQ(n.input(1), "r1_axes");
  EXPECT_EQ(ir.get_const("r1_axes")->to_vector<int64_t>(), (Ints{2, 3}));
  EXPECT_EQ(get_reduce_axes(ir, n), (Ints{2, 3}));
}

// Both nodes read the one initializer "ax". Writing new axes into it for r1 would silently change
// what r0 reduces.
TEST(ReduceAxes, ConstantSharedWithAnotherNodeIsNotOverwritten) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{1, 3, 4, 4}})
                 .init("ax", ints({-1}))
                 .node("ReduceSum", {"x", "ax"}, {"y0"}, "r0")
                 .node("ReduceSum", {"x", "ax"}, {"y1"}, "r1")
                 .output("y0")
                 .output("y1")
                 .build());
  // Only the second node is changed. It must move to a constant of its own, "r1_axes", while r0
  // goes on reading [-1] from "ax".
  set_reduce_axes(ir, ir.node()[1], {1});
  EXPECT_EQ(get_reduce_axes(ir, ir.node()[0]), Ints{-1});
  EXPECT_EQ(get_reduce_axes(ir, ir.node()[1]), Ints{1});
  EXPECT_EQ(ir.node()[1].input(1), "r1_axes");
}

TEST(ReduceAndSplit, WrongOpTypeFailsBeforeAnyChange) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{2, 3}})
                 .node("Relu", {"x"}, {"a"}, "relu")
                 .node("Concat", {"a", "a"}, {"y"}, "cat", {attr("axis", int64_t{0})})
                 .output("y")
                 .build());
  auto& relu = ir.node()[0];
  auto& cat = ir.node()[1];
  // A copy by value, because `cat` is a reference into the graph and would show the same edit on
  // both sides of the comparison.
  const onnx::NodeProto before = cat;
  // The whole message is compared, not just the type. ADD_FAILURE records a failure without
  // throwing, so a call that is wrongly accepted doesn't land in the catch below.
  auto expect_error = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  expect_error([&] { get_reduce_axes(ir, relu); }, "Relu not in REDUCE_OPS!");
  expect_error([&] { set_reduce_axes(ir, relu, {0}); }, "Relu not in REDUCE_OPS!");
  expect_error([&] { set_split_split(ir, cat, {1, 1}); }, "Concat != Split!");
  expect_error([&] { get_split_split(ir, cat); }, "Concat != Split!");
  // The builder checks the operator as the setter does, even though it makes a new node and has no
  // existing one to protect.
  expect_error([&] { make_node_reduce(ir, "Relu", {"x"}, {"z"}, {0}, 1, "m"); }, "Relu not in REDUCE_OPS!");
  // Concat has two inputs, so a setter that wrote its sizes before checking the operator would
  // change input 1 or add an attribute. The serialized bytes show either.
  EXPECT_EQ(cat.SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(relu.input_size(), 1);
}

// x [5] split into two outputs, sizes [2, 3] in the opset's form.
onnx::ModelProto split_model(int64_t opset, bool with_sizes, std::vector<onnx::AttributeProto> attrs = {}) {
  ModelBuilder b(opset);
  b.input("x", {{5}});
  std::vector<std::string> in{"x"};
  // The sizes 2 and 3 add up to the dimension 5, as Split requires. From opset 13 they travel as
  // an input, before that as an attribute. Without sizes the node has neither.
  if (with_sizes && opset >= 13) {
    b.init("sp", ints({2, 3}));
    in.push_back("sp");
  } else if (with_sizes) {
    attrs.push_back(attr("split", Ints{2, 3}));
  }
  // The axis is added in both forms, after whatever attributes the caller passed, such as
  // num_outputs.
  attrs.push_back(attr("axis", int64_t{0}));
  return b.node("Split", in, {"a", "b"}, "s1", attrs).output("a").output("b").build();
}

TEST(SplitSizes, FormFollowsOpset) {
  // The opsets lie on both sides of 13, where the sizes become an input, and reach 18, where
  // num_outputs appears.
  for (int64_t opset : {11, 12, 13, 17, 18}) {
    SCOPED_TRACE(opset);
    std::vector<onnx::AttributeProto> attrs;
    // From opset 18 ONNX wants either the sizes or num_outputs, not both, so this model starts
    // with num_outputs and no sizes.
    if (opset >= 18) attrs.push_back(attr("num_outputs", int64_t{2}));
    IRGraph ir(split_model(opset, /*with_sizes=*/opset < 18, attrs));
    auto& n = ir.node()[0];
    if (opset < 18) {
      EXPECT_EQ(get_split_split(ir, n), (Ints{2, 3}));
      // With the third argument true the getter works out equal sizes when the node has none.
      // Given sizes must win over that, so the answer stays [2, 3].
      EXPECT_EQ(get_split_split(ir, n, true), (Ints{2, 3}));
    }
    set_split_split(ir, n, {4, 1});
    EXPECT_EQ(get_split_split(ir, n), (Ints{4, 1}));
    if (opset >= 13) {
      ASSERT_EQ(n.input_size(), 2);
      EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{4, 1}));
      EXPECT_FALSE(has_attr(n, "split"));
      // The setter has to remove num_outputs when it adds the sizes, or the opset 18 node would
      // carry both.
      EXPECT_FALSE(has_attr(n, "num_outputs"));
    } else {
      EXPECT_EQ(n.input_size(), 1);
      EXPECT_EQ(std::get<Ints>(ir.get_attr(n, "split")), (Ints{4, 1}));
    }
  }
}

// Empty sizes are stored, not treated as "no sizes": the node still gains its second input, with a
// constant of shape [0].
TEST(SplitSizes, EmptySizesAtInputFormStoreAnEmptyInt64Constant) {
  IRGraph ir(split_model(13, false));
  auto& n = ir.node()[0];
  set_split_split(ir, n, {});
  ASSERT_EQ(n.input_size(), 2);
  const auto c = ir.get_const(n.input(1));
  // Asserted first, since the next lines read through the result.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dtype(), DType::int64);
  EXPECT_EQ(c->shape(), (Shape{0}));
}

// The part size is the dimension divided by the outputs and rounded up, and the last parts take
// what is left. For 10 over 3 it is 4, giving 4, 4, 2. For 2 over 3 it is 1, giving 1, 1, 0, so a
// part may be empty.
TEST(SplitSizes, EqualDivision) {
  struct Case {
    int64_t dim, n;
    std::vector<onnx::AttributeProto> attrs;
    Ints expected;
  } cases[] = {
      {10, 3, {attr("axis", int64_t{1})}, {4, 4, 2}},
      {12, 3, {attr("axis", int64_t{-1})}, {4, 4, 4}},
      {2, 3, {attr("axis", int64_t{1})}, {1, 1, 0}},
      {4, 2, {}, {1, 1}},  // no axis attribute: ONNX's axis 0, of size 2
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dim);
    std::vector<std::string> outs;
    // The number of outputs is what sets the number of parts, as an opset 13 node has no
    // num_outputs.
    for (int64_t i = 0; i < c.n; ++i) outs.push_back("o" + std::to_string(i));
    ModelBuilder b(13);
    b.input("x", {{2, c.dim}}).node("Split", {"x"}, outs, "s", c.attrs);
    for (const auto& o : outs) b.output(o);
    IRGraph ir(b.build());
    EXPECT_EQ(get_split_split(ir, ir.node()[0], true), c.expected);
    // Without the flag the getter reports that no sizes are given, as an empty list, and computes
    // nothing.
    EXPECT_EQ(get_split_split(ir, ir.node()[0]), Ints{});
  }
}

// Axis 5 doesn't exist on a rank 2 input, so there is no dimension to divide. The getter has to
// throw when asked for equal sizes.
TEST(SplitSizes, EqualDivisionNeedsAKnownDimension) {
  IRGraph ir(ModelBuilder(13)
                 .input("x", {{2, 6}})
                 .node("Split", {"x"}, {"a", "b"}, "s", {attr("axis", int64_t{5})})
                 .output("a")
                 .output("b")
                 .build());
  EXPECT_THROW(get_split_split(ir, ir.node()[0], true), ValueError);
}

TEST(NodeBuilders, ReduceAndSplitInTheGraphsForm) {
  struct Case {
    int64_t opset;
    bool input_form;
  } cases[] = {{12, false}, {13, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opset);
    IRGraph ir(ModelBuilder(c.opset).input("x", {{2, 6}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
    const auto red = make_node_reduce(ir, "ReduceSum", {"y"}, {"z"}, {1}, 0, "rs");
    const auto spl = make_node_split(ir, {"y"}, {"p", "q"}, 1, Ints{2, 4}, "s");
    EXPECT_EQ(red.name(), "rs");
    EXPECT_EQ(spl.op_type(), "Split");
    EXPECT_EQ(red.output(0), "z");
    // The nodes are not added to the graph, yet in the input form their constants already are, as
    // the lookups below show. A caller still has to insert the node that reads them.
    EXPECT_EQ(ir.node().size(), 1);  // only returned
    if (c.input_form) {
      ASSERT_EQ(red.input_size(), 2);
      EXPECT_EQ(red.input(1), "rs_axes");
      EXPECT_EQ(ir.get_const("rs_axes")->to_vector<int64_t>(), Ints{1});
      ASSERT_EQ(spl.input_size(), 2);
      EXPECT_EQ(spl.input(1), "s_split");
      EXPECT_EQ(ir.get_const("s_split")->to_vector<int64_t>(), (Ints{2, 4}));
      EXPECT_FALSE(has_attr(red, "axes"));
      EXPECT_FALSE(has_attr(spl, "split"));
    } else {
      EXPECT_EQ(red.input_size(), 1);
      EXPECT_EQ(spl.input_size(), 1);
      EXPECT_TRUE(has_attr(red, "axes"));
      EXPECT_TRUE(has_attr(spl, "split"));
    }
    // These two attributes are independent of the form, so both opsets must carry them.
    EXPECT_TRUE(has_attr(red, "keepdims"));
    EXPECT_TRUE(has_attr(spl, "axis"));
  }
  // An empty name and a nullopt keepdims leave the fields unset, which differs from setting them
  // to "" or a default. Opset 12 keeps the axes in an attribute, so no constant needs a name
  // derived from the empty one.
  IRGraph ir(ModelBuilder(12).input("x", {{2}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
  const auto bare = make_node_reduce(ir, "ReduceMax", {"y"}, {"z"}, {0}, std::nullopt, "");
  EXPECT_FALSE(bare.has_name());
  EXPECT_FALSE(has_attr(bare, "keepdims"));
}

}  // namespace
}  // namespace vexa
