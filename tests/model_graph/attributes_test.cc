// Node attributes: defaults by opset, completions from shapes, writes with the change
// record, removal and comparison.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Smallest graph that carries an opset: one Relu node at index 0 and a four-dimensional input. The
// default tests use it only for its opset and look up detached nodes, while the write test edits
// that Relu in place.
IRGraph graph_at(int64_t opset) {
  return IRGraph(ModelBuilder(opset).input("x", {{1, 3, 8, 8}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
}

// Each row asks for an attribute on a node that is not part of the graph and has no inputs, so no
// shape can complete the value and the answer rests on op type and opset alone. A monostate
// expectation means the attribute has no default at that opset.
TEST(AttributeDefaults, DependOnTheOpset) {
  struct Case {
    const char* op;
    int64_t opset;
    const char* attr;
    AttrValue expect;
  };
  // Several rows sit on both sides of a version boundary. Softmax "axis" is none at 10, 1 at 11
  // and 12, and -1 from 13; ReduceMean "noop_with_empty_axes" is none at 17 and 0 at 18. Keep such
  // pairs together when changing a default, since one row alone would not show where the switch
  // happens.
  const std::vector<Case> cases = {
      {"Softmax", 10, "axis", std::monostate{}},
      {"Softmax", 11, "axis", int64_t{1}},
      {"Softmax", 12, "axis", int64_t{1}},
      {"Softmax", 13, "axis", int64_t{-1}},
      {"LogSoftmax", 12, "axis", int64_t{1}},
      {"Hardmax", 17, "axis", int64_t{-1}},
      {"ReduceSum", 11, "axes", Ints{}},
      {"ReduceSum", 11, "noop_with_empty_axes", std::monostate{}},
      {"ReduceSum", 13, "noop_with_empty_axes", int64_t{0}},
      {"ReduceSum", 13, "axes", Ints{}},
      {"ReduceMean", 17, "axes", Ints{}},
      {"ReduceMean", 17, "noop_with_empty_axes", std::monostate{}},
      {"ReduceMean", 11, "keepdims", int64_t{1}},
      {"ReduceMean", 18, "axes", Ints{}},  // version 18 lacks it: version 11 answers
      {"ReduceMean", 18, "noop_with_empty_axes", int64_t{0}},
      {"Split", 11, "split", Ints{}},
      {"Split", 13, "split", Ints{}},
      {"Split", 13, "axis", int64_t{0}},
      {"Cast", 17, "saturate", std::monostate{}},
      {"Reshape", 17, "allowzero", std::monostate{}},
      {"Shape", 14, "start", std::monostate{}},
      {"Shape", 15, "start", int64_t{0}},
      {"Trilu", 14, "upper", int64_t{1}},
      {"Resize", 13, "extrapolation_value", int64_t{0}},
      {"Resize", 13, "mode", std::string("nearest")},
      {"uxSwish", 13, "gamma", int64_t{0}},
      {"uxSwish", 13, "beta", 1.0},
      {"uxSDPAttention", 13, "q_matmul", std::string("")},
      {"uxLayerNorm", 13, "eps", 9.999999747378752e-6},
      {"RNN", 14, "activations", std::vector<std::string>{"Tanh", "Tanh"}},
      {"Gemm", 13, "no_such_attribute", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + "@" + std::to_string(c.opset) + " " + c.attr);
    IRGraph ir = graph_at(c.opset);
    const auto node = make_node(c.op, {}, {"o"}, "n");
    const AttrValue v = ir.get_attr(node, c.attr);
    // The held type is checked apart from the value because attribute comparison can treat 0.0 and
    // integer 0 as equal, as the Resize row of the last test expects. Without this line a default
    // that changed from integer to float could go unnoticed.
    EXPECT_EQ(v.index(), c.expect.index()) << attr_repr(v);
    EXPECT_TRUE(attr_equal(v, c.expect)) << attr_repr(v);
    // The node carries no attributes, so with defaults switched off each row must give none, even
    // those with a default.
    EXPECT_TRUE(is_none(ir.get_attr(node, c.attr, /*ret_def_attr=*/false)));
  }
}

TEST(AttributeDefaults, OneEntryPerOpType) {
  EXPECT_EQ(def_attr().size(), 95u);
  std::vector<std::string> q_attrs;  // what the quantisation driver collects
  for (const auto& e : def_attr()) {
    // Comparing addresses also rules out duplicates: if two entries shared an op type, the lookup
    // could return only one of them and the check would fail for the other.
    EXPECT_EQ(find_def_attr(e.op_type), &e);
    // Exactly one of the two forms must be filled. An entry with both gives true against true, an
    // entry with neither gives false against false, and both fail.
    EXPECT_NE(e.flat.has_value(), !e.versions.empty()) << e.op_type;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Versioned entries are skipped because their flat set is absent and must not be dereferenced.
    if (e.op_type.rfind("ux", 0) == 0 && e.flat)
      for (const auto& [name, v] : *e.flat)
        if (name.rfind("q_", 0) == 0) q_attrs.push_back(e.op_type + "." + name);
  }
  // The comparison is ordered, so reordering the table entries or the attributes inside one also
  // fails here.
  EXPECT_EQ(q_attrs,
            (std::vector<std::string>{"uxSDPAttention.q_matmul", "uxSDPAttention.q_add", "uxSDPAttention.q_softmax"}));
  EXPECT_EQ(find_def_attr("NoSuchOp"), nullptr);
}

TEST(AttributeDefaults, ConstantOfShapeValueIsAReadOnlyZero) {
  IRGraph ir = graph_at(13);
  const auto node = make_node("ConstantOfShape", {"s"}, {"o"}, "c");
  AttrValue v = ir.get_attr(node, "value");
  // A fatal check, because the std::get below would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<Array>(v));
  const Array& a = std::get<Array>(v);
  EXPECT_TRUE(a.equals(Array::scalar<float>(0.0f)));
  EXPECT_TRUE(a.readonly());
}

// Conv "conv" has a four-dimensional input, hence two spatial axes: two strides, two dilations and
// four pads. Its kernel shape is the tail of the weight shape, {8, 3, 7, 5} giving {7, 5}.
// "conv_unknown" has a two-dimensional input, so no spatial axes and empty pads, and its weight
// "q" has no shape, so the kernel shape stays none. Transpose reverses the four axes.
TEST(AttributeDefaults, CompletedFromShapes) {
  auto m = ModelBuilder()
               .input("x", {{1, 3, 16, 16}})
               .input("v", {{2, 5}})
               .init("w", iota({8, 3, 7, 5}))
               .node("Conv", {"x", "w"}, {"c"}, "conv")
               .node("Conv", {"v", "q"}, {"d"}, "conv_unknown")
               .node("Transpose", {"x"}, {"t"}, "tp")
               .output("c")
               .output("d")
               .output("t")
               .build();
  IRGraph ir(m);
  struct Case {
    // Index into the graph's node list, which follows the order of the builder calls: 0 "conv", 1
    // "conv_unknown", 2 "tp". Inserting a node above shifts these.
    int node;
    const char* attr;
    AttrValue expect;
  };
  const std::vector<Case> cases = {
      {0, "strides", Ints{1, 1}},
      {0, "dilations", Ints{1, 1}},
      {0, "pads", Ints{0, 0, 0, 0}},
      {0, "kernel_shape", Ints{7, 5}},
      {0, "group", int64_t{1}},
      {1, "pads", Ints{}},
      {1, "kernel_shape", std::monostate{}},
      {2, "perm", Ints{3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr);
    const AttrValue v = ir.get_attr(ir.node()[c.node], c.attr);
    EXPECT_TRUE(attr_equal(v, c.expect)) << attr_repr(v);
  }
  // Without recorded shapes the seed is returned as it is.
  const auto loose = make_node("Conv", {"nowhere", "nothing"}, {"o"}, "loose");
  // The seeds have the length for a single spatial axis: one stride and two pads. Callers that
  // need the real rank must have shapes recorded first.
  EXPECT_TRUE(attr_equal(ir.get_attr(loose, "strides"), Ints{1}));
  EXPECT_TRUE(attr_equal(ir.get_attr(loose, "pads"), Ints{0, 0}));
  EXPECT_TRUE(is_none(ir.get_attr(loose, "kernel_shape")));
}

TEST(AttributeReads, PresentAttributesAndTypedReads) {
  IRGraph ir = graph_at(13);
  onnx::AttributeProto strs;
  strs.set_name("names");
  strs.set_type(onnx::AttributeProto::STRINGS);
  strs.add_strings("a");
  strs.add_strings("b");
  const auto node = make_node("MaxPool", {"x"}, {"o"}, "pool",
                              {attr("auto_pad", "NOTSET"), attr("kernel_shape", Ints{2, 2}), attr("alpha", 0.5),
                               attr("ceil_mode", int64_t{1}), strs});
  EXPECT_EQ(ir.get_attr_str(node, "auto_pad"), "NOTSET");
  EXPECT_EQ(ir.get_attr_ints(node, "kernel_shape"), (Ints{2, 2}));
  // Exact equality is fine here because 0.5 survives the narrowing to a 32-bit float unchanged.
  EXPECT_EQ(ir.get_attr_float(node, "alpha"), 0.5);
  EXPECT_EQ(ir.get_attr_int(node, "ceil_mode"), 1);
  EXPECT_EQ(std::get<std::vector<std::string>>(ir.get_attr(node, "names")), (std::vector<std::string>{"a", "b"}));
  // A present attribute is read with or without defaults.
  EXPECT_EQ(std::get<int64_t>(ir.get_attr(node, "ceil_mode", false)), 1);
}

TEST(AttributeReads, BadReadsNameNodeAndAttribute) {
  IRGraph ir = graph_at(13);
  auto bad_utf8 = attr("mode", "x");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Only the payload is replaced, so name and
  // type stay those of a string attribute.
  bad_utf8.set_s(std::string("\xff\xfe", 2));
  const auto node = make_node("MaxPool", {"x"}, {"o"}, "pool", {attr("kernel_shape", Ints{2, 2}), bad_utf8});
  const auto custom = make_node("MyOp", {"x"}, {"o"}, "mine");
  struct Case {
    const char* name;
    // Held as a callable so that the read happens inside the try block, not while the table is
    // built.
    std::function<void()> read;
    // Matched as a substring, so a row may pin the whole text or, as for 'MyOp', just the op type.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"list read as an integer", [&] { ir.get_attr_int(node, "kernel_shape"); },
       "MaxPool('pool'): the attribute 'kernel_shape' is a list of integers, expected an integer!"},
      {"missing without default", [&] { ir.get_attr_int(node, "no_such"); },
       "MaxPool('pool') has no attribute 'no_such'!"},
      {"op type without defaults", [&] { ir.get_attr(custom, "k"); }, "'MyOp'"},
      {"text that is no UTF-8", [&] { ir.get_attr(node, "mode"); },
       "MaxPool('pool'): the attribute 'mode' is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      // Reached only when the read did not throw. FAIL returns from the test, so later rows are
      // then not run.
      FAIL() << "read";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // With defaults off, an op type unknown to the default table gives none, where the same read
  // with defaults throws.
  EXPECT_TRUE(is_none(ir.get_attr(custom, "k", /*ret_def_attr=*/false)));
}

TEST(AttributeWrites, ReplaceAndDelete) {
  IRGraph ir = graph_at(13);
  onnx::NodeProto& n = ir.node()[0];
  *n.add_attribute() = attr("a", int64_t{1});
  *n.add_attribute() = attr("b", int64_t{2});
  *n.add_attribute() = attr("c", int64_t{3});
  // Replacement keeps the position and may change the type: "a" stays first but turns from an
  // integer into a list. New names are appended, and deleting a missing one does nothing, so a, b,
  // c ends as a, d, e.
  ir.set_attr(n, "a", Ints{4, 5});
  ir.set_attr(n, "d", 0.25);
  ir.set_attr(n, "b", AttrValue{});  // none deletes
  ir.set_attr(n, "c", Ints{});       // an empty list deletes
  ir.set_attr(n, "e", std::string("txt"));
  ir.set_attr(n, "missing", AttrValue{});
  std::vector<std::string> names;
  for (const auto& a : n.attribute()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(n.attribute(0).type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(n.attribute(1).type(), onnx::AttributeProto::FLOAT);
  EXPECT_EQ(n.attribute(2).type(), onnx::AttributeProto::STRING);
  ir.remove_attr(n, "a");
  ir.remove_attr(n, "zz");
  // Three attributes less "a" leaves two; removing the absent "zz" has no effect.
  EXPECT_EQ(n.attribute_size(), 2);
  // A value that cannot be an attribute leaves the node unchanged.
  EXPECT_THROW(ir.set_attr(n, "d", Array(DType::float32, Shape{2})), ValueError);
  EXPECT_EQ(n.attribute_size(), 2);
}

TEST(AttributeCompare, EffectiveAttributes) {
  auto m = ModelBuilder()
               .input("x", {{1, 3, 8, 8}})
               .input("z", std::nullopt)
               .node("MaxPool", {"x"}, {"a"}, "p0", {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{1, 1})})
               .node("MaxPool", {"x"}, {"b"}, "p1", {attr("kernel_shape", Ints{2, 2})})
               .node("MaxPool", {"z"}, {"c"}, "p2", {attr("kernel_shape", Ints{2, 2})})
               .output("a")
               .output("b")
               .output("c")
               .build();
  IRGraph ir(m);
  // "p0" spells out strides {1, 1}, and "p1" gets the same value from its default completed by the
  // shape of "x", so the two compare equal.
  EXPECT_TRUE(ir.same_attr(ir.node()[0], ir.node()[1]));
  EXPECT_FALSE(ir.same_attr(ir.node()[0], ir.node()[2]));  // [1] is not [1, 1]
  struct Case {
    const char* name;
    onnx::NodeProto a, b;
    bool same;
  };
  // These nodes are detached, so plain defaults decide. An epsilon of 1e-5 is stored as a 32-bit
  // float and reads back as about 9.99999975e-6, which differs from the double default 1e-5;
  // comparison therefore applies no tolerance at this scale.
  const std::vector<Case> cases = {
      {"float32 epsilon is not the double default",
       make_node("InstanceNormalization", {}, {}, "", {attr("epsilon", 1e-5)}),
       make_node("InstanceNormalization", {}, {}), false},
      {"0.0 equals the integer default", make_node("Resize", {}, {}, "", {attr("extrapolation_value", 0.0)}),
       make_node("Resize", {}, {}), true},
      {"different op types", make_node("Relu", {}, {}), make_node("Sigmoid", {}, {}), false},
      {"names and inputs do not count", make_node("Gemm", {"a"}, {"o"}, "g1", {attr("transB", int64_t{1})}),
       make_node("Gemm", {"b"}, {"p"}, "g2", {attr("transB", int64_t{1})}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ir.same_attr(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace vexa
