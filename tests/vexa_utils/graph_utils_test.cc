// Graph-side utilities: op types around a node, alignment unit, user-set attributes, the
// quantisation table read back from an annotated model, the constant of a pointwise node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_utils/vexa_utils.h"

namespace vexa {
namespace {

using test::ModelBuilder;
using test::node_of;

using test::error_of;

// ---- neighbourhood and alignment ------------------------------------------------------

TEST(GraphQueries, OpTypesAroundNode) {
  // r1, r2 (Reshape) -> add -> t (Transpose); the Add also reads r1 twice.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{6}).input("y", std::vector<int64_t>{6});
  b.init("s", Array::from_vector<int64_t>({2, 3}));
  b.node("Reshape", {"x", "s"}, {"a"}, "r1").node("Reshape", {"y", "s"}, {"b"}, "r2");
  // The Reshape behind "a" feeds this node twice, which separates counting nodes from counting
  // input slots.
  b.node("Sum", {"a", "b", "a"}, {"c"}, "add").node("Transpose", {"c"}, {"d"}, "t");
  b.node("Relu", {"x"}, {"e"}, "lonely");
  b.output("d").output("e");
  IRGraph ir(b.build());

  const auto around = get_op_type_around_node(ir, node_of(ir, "add"));
  EXPECT_EQ(around.keys(), (std::vector<std::string>{"Reshape", "Transpose"}));
  // Two and not three: a producer counts once however many inputs it feeds. Producer types are
  // also listed ahead of consumer types.
  EXPECT_EQ(around.at("Reshape"), 2);
  EXPECT_EQ(around.at("Transpose"), 1);
  // Its neighbours are a graph input and a graph output, which are not nodes, so the result is
  // empty.
  EXPECT_TRUE(get_op_type_around_node(ir, node_of(ir, "lonely")).empty());
  // A type among producers and consumers counts both.
  const auto t = get_op_type_around_node(ir, node_of(ir, "r1"));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"Sum"}));
}

TEST(GraphQueries, AlignmentUnit) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1}).node("Relu", {"x"}, {"y"}, "r").output("y");
  IRGraph ir(b.build());
  struct Case {
    std::string target;
    std::optional<std::string> dtype;
    int64_t align;
  };
  // With no data type set, lite aligns to 8 and t3 to 16. On lite, int16 halves the unit to 4
  // while int8 leaves it at 8.
  const Case cases[] = {{"lite", std::nullopt, 8}, {"t3", std::nullopt, 16}, {"lite", "int16", 4},
                        {"t4", "fp16", 8},         {"lite", "int8", 8},      {"v2", "int8", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.dtype.value_or("none"));
    // One graph serves all cases, so both fields are assigned on each pass; otherwise the type
    // from an earlier case would carry over.
    ir.npu_target = *parse_enum<NpuTarget>(std::string_view(c.target));
    ir.quantize_dtype = c.dtype;
    EXPECT_EQ(align_sub_c(ir), c.align);
  }
}

// ---- user-set attributes --------------------------------------------------------------

IRGraph norm_graph() {
  // A chain uxNorm -> Conv -> uxLayerNorm with the outputs n, c and l. The first and last accept
  // pre_norm and the Conv accepts no attribute. The tensors x and w exist but no node produces
  // them.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 4});
  b.init("w", Array::from_vector<float>({1, 1, 1, 1}));
  b.node("uxNorm", {"x", "w"}, {"n"}, "norm").node("Conv", {"n", "w"}, {"c"}, "conv");
  b.node("uxLayerNorm", {"c"}, {"l"}, "ln");
  b.output("l");
  return IRGraph(b.build());
}

// Outer keys are output tensor names, not node names: "n" addresses the node called "norm". The
// values are maps from attribute name to value.
Map settings(std::initializer_list<std::pair<const std::string, Value>> entries) { return Map(entries); }

TEST(SetOpAttr, WritesBooleansAsIntegers) {
  IRGraph ir = norm_graph();
  // The graph is changed in place and returned by reference, which the address comparison proves.
  EXPECT_EQ(&setting_op_attr(ir, settings({{"n", Map{{"pre_norm", true}}}, {"l", Map{{"pre_norm", false}}}})), &ir);
  // ONNX has no boolean attribute type, so true and false are stored as the integers 1 and 0.
  EXPECT_EQ(attr_int(node_of(ir, "norm"), "pre_norm"), 1);
  EXPECT_EQ(attr_int(node_of(ir, "ln"), "pre_norm"), 0);
  // A second call replaces the attribute.
  setting_op_attr(ir, settings({{"n", Map{{"pre_norm", false}}}}));
  EXPECT_EQ(attr_int(node_of(ir, "norm"), "pre_norm"), 0);
  int count = 0;
  // Reading the value can't tell a replaced attribute from a second one with the same name, so the
  // entries are counted.
  for (const auto& a : node_of(ir, "norm").attribute()) count += a.name() == "pre_norm";
  EXPECT_EQ(count, 1);
  // An empty attribute map changes nothing.
  setting_op_attr(ir, settings({{"n", Map{}}}));
  EXPECT_EQ(attr_int(node_of(ir, "norm"), "pre_norm"), 0);
}

TEST(SetOpAttr, Refusals) {
  struct Case {
    Map attrs;
    std::string message;
  };
  // The messages fix the order of the checks. A graph input or an initializer counts as not found
  // because no node outputs it. The operator type comes next, so Conv is refused with an empty map
  // and even with a value that is no map. Then follow the map type, the attribute name and the
  // value type, where the integer 1 is not accepted as a bool.
  const Case cases[] = {
      {settings({{"x", Map{{"pre_norm", true}}}}), "Can not find node with output name [x] in graph"},
      {settings({{"w", Map{{"pre_norm", true}}}}), "Can not find node with output name [w] in graph"},
      {settings({{"nope", Map{{"pre_norm", true}}}}), "Can not find node with output name [nope] in graph"},
      {settings({{"c", Map{}}}), "Op [Conv] not support set attr"},
      {settings({{"c", Value(true)}}), "Op [Conv] not support set attr"},
      {settings({{"n", Value(true)}}), "Type error, value [True] should be dict, but got bool"},
      {settings({{"n", Map{{"eps", 1e-5}}}}), "Op [uxNorm] not support set attr [eps]"},
      {settings({{"n", Map{{"pre_norm", 1}}}}), "Attr [pre_norm] type error, expect [bool], but got [int]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Built anew for each case, because a refused call may already have changed its graph.
    IRGraph ir = norm_graph();
    EXPECT_EQ(error_of([&] { setting_op_attr(ir, c.attrs); }), c.message);
  }
  // Nothing is undone: the first pair stays written when the second is refused.
  IRGraph ir = norm_graph();
  // This depends on pairs being handled in the order given. Sorted by key, "c" would come before
  // "n" and throw before anything was written.
  EXPECT_THROW(setting_op_attr(ir, settings({{"n", Map{{"pre_norm", true}}}, {"c", Map{}}})), ValueError);
  EXPECT_EQ(attr_int(node_of(ir, "norm"), "pre_norm"), 1);
}

// ---- quantisation table read-back -----------------------------------------------------

void annotate(ModelBuilder& b, const std::string& tensor, std::vector<std::pair<std::string, std::string>> keys) {
  // The graph owns the new entry; the pointer is just used to fill it. Annotations carry text such
  // as dtype and qmethod, while the numbers sit in initializers written by quant_params().
  auto* ann = b.graph().add_quantization_annotation();
  ann->set_tensor_name(tensor);
  for (auto& [k, v] : keys) {
    auto* kv = ann->add_quant_parameter_tensor_names();
    kv->set_key(k);
    kv->set_value(v);
  }
}

void quant_params(ModelBuilder& b, const std::string& t, std::vector<float> lo, std::vector<float> hi,
                  std::vector<float> scale, std::vector<int32_t> zp) {
  // The suffixes are a contract with the reader, which finds the numbers by tensor name: w is read
  // back in full although its annotation mentions no scale. Vectors hold one entry for a whole
  // tensor or one per channel.
  b.init(t + "_quant_min", Array::from_vector(lo)).init(t + "_quant_max", Array::from_vector(hi));
  b.init(t + "_quant_scale", Array::from_vector(scale)).init(t + "_quant_zero_point", Array::from_vector(zp));
}

// x -> Conv(w) -> y -> Reshape(shape) -> z -> Clip(lo, hi) -> out
ModelBuilder annotated_model() {
  // Gaps are deliberate. y has no qmethod, z and out have no annotation at all, and shape, lo and
  // hi have no parameters, so a reader that visited those three would fail.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2, 2, 2});
  b.init("w", test::iota({2, 2, 1, 1}));
  b.init("shape", Array::from_vector<int64_t>({1, 8}));
  b.init("lo", Array::scalar<float>(0)).init("hi", Array::scalar<float>(6));
  b.node("Conv", {"x", "w"}, {"y"}, "conv").node("Reshape", {"y", "shape"}, {"z"}, "rs");
  b.node("Clip", {"z", "lo", "hi"}, {"out"}, "clip").output("out");
  annotate(b, "x", {{"dtype", "int8"}, {"qmethod", "layer"}, {"scale", "x_quant_scale"}});
  annotate(b, "w", {{"dtype", "int8"}, {"qmethod", "channel"}});
  annotate(b, "y", {{"dtype", "int16"}});
  quant_params(b, "x", {-1.5f}, {2.5f}, {0.1f}, {-3});
  quant_params(b, "w", {0, 0}, {1, 3}, {0.25f, 0.5f}, {0, 0});
  quant_params(b, "y", {-2}, {2}, {0.5f}, {0});
  quant_params(b, "z", {-2}, {2}, {0.5f}, {0});
  quant_params(b, "out", {0}, {6}, {0.03125f}, {-128});
  return b;
}

TEST(QuantTabReadBack, RecordsPerVisitedTensor) {
  IRGraph ir(annotated_model().build());
  // The keys follow the walk through the nodes, inputs before outputs, and a tensor shared by two
  // nodes, such as y, appears once.
  const QuantTab tab = _parse_onnx_quant_tab(ir, QuantizedDtype::w8a8);
  // Reshape's shape and Clip's bounds get no record; the output does.
  EXPECT_EQ(tab.keys(), (std::vector<std::string>{"x", "w", "y", "z", "out"}));

  const QuantRecord& x = tab.at("x");
  EXPECT_EQ(x.keys(),
            (std::vector<std::string>{"name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point"}));
  // The scale 0.1f prints as 0.10000000149011612 because the float is widened to a double before
  // it is printed.
  EXPECT_EQ(repr(Value(x)),
            "{'name': 'x', 'dtype': 'int8', 'qmethod': 'layer', 'qtype': 'asym', "
            "'min': [-1.5], 'max': [2.5], 'scale': [0.10000000149011612], 'zero_point': [-3]}");
  EXPECT_EQ(repr(tab.at("w").at("scale")), "[0.25, 0.5]");
  EXPECT_EQ(tab.at("w").at("qmethod"), Value("channel"));
  // Text that is missing from an annotation, or a missing annotation, reads as an empty string and
  // is no error. Missing numbers do raise one, as the next test shows.
  EXPECT_EQ(tab.at("y").at("qmethod"), Value(""));
  EXPECT_EQ(tab.at("z").at("dtype"), Value(""));
  EXPECT_EQ(repr(tab.at("out").at("zero_point")), "[-128]");
  // Zero points must stay integers, unlike min, max and scale.
  EXPECT_TRUE(tab.at("out").at("zero_point").as_list()[0].is_int());

  // The qtype follows from the dtype argument and not from the model: one graph gives "asym" here
  // and "dfp" for all tensors below.
  for (QuantizedDtype dtype : {QuantizedDtype::w8a16, QuantizedDtype::w16a16i})
    EXPECT_EQ(_parse_onnx_quant_tab(ir, dtype).at("y").at("qtype"), Value("asym")) << enum_text(dtype);
  for (const auto& [name, rec] : _parse_onnx_quant_tab(ir, QuantizedDtype::w16a16i_dfp))
    EXPECT_EQ(rec.at("qtype"), Value("dfp"));
}

TEST(QuantTabReadBack, MissingParameterTensor) {
  ModelBuilder b = annotated_model();
  // A Pad reads its constant value (position 2), which then needs parameters too.
  b.init("pads", Array::from_vector<int64_t>({0, 0, 0, 0, 0, 0, 0, 0}));
  b.init("pv", Array::scalar<float>(0));
  // The pads input has no parameters either, yet the error names pv, so position 1 is passed over
  // and position 2 is read.
  b.node("Pad", {"out", "pads", "pv"}, {"p"}, "pad").output("p");
  IRGraph ir(b.build());
  EXPECT_THAT(error_of([&] { _parse_onnx_quant_tab(ir, QuantizedDtype::w8a8); }), ::testing::HasSubstr("pv_quant_min"));
}

// ---- constant operand of a pointwise node ---------------------------------------------

TEST(PointwiseConst, FindsTheConstantInput) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{3}).init("c0", test::iota({3})).init("c1", test::iota({3}));
  b.node("Add", {"c0", "c1"}, {"a"}, "both").node("Mul", {"a", "c1"}, {"m"}, "second");
  b.node("Sub", {"m", "x"}, {"s"}, "none").node("Relu", {"s"}, {"r"}, "one_input").output("r");
  IRGraph ir(b.build());
  struct Case {
    std::string node;
    std::optional<PointwiseConst> expect;
  };
  // If both inputs are constant, the first is taken. In "second", a is computed from constants
  // alone but still counts as the other operand, because a node produces it. In "none", m comes
  // from a node and x is a plain graph input, so there is no constant.
  const Case cases[] = {
      {"both", PointwiseConst{"c0", 0, "c1", 1}}, {"second", PointwiseConst{"c1", 1, "a", 0}}, {"none", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const auto got = get_pointwise_const(ir, node_of(ir, c.node));
    // Stops the test on a mismatch, since the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    EXPECT_EQ(got->const_name, c.expect->const_name);
    EXPECT_EQ(got->const_idx, c.expect->const_idx);
    EXPECT_EQ(got->other_name, c.expect->other_name);
    EXPECT_EQ(got->other_idx, c.expect->other_idx);
  }
  // A node with a single input is a misuse and throws; having two inputs and no constant is a
  // normal result and returns nullopt.
  EXPECT_THROW(get_pointwise_const(ir, node_of(ir, "one_input")), ValueError);
}

}  // namespace
}  // namespace vexa
