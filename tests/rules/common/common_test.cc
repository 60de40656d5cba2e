// The rules-common library: the node builder writing into a patch, the patch's names and
// constants, and the shared helpers.
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <unordered_set>

#include "../../common/model_builder.h"
#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/rules/common/rule.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules {
namespace {

using namespace vexa::test;
using AP = onnx::AttributeProto;

// x [1, 4, 8, 8] -> Conv(w) -> c -> Relu -> y, weights listed as graph inputs as the
// intermediate graph keeps them.
onnx::ModelProto conv_relu(int64_t opset = 13) {
  // The 3x3 kernel with a pad of 1 on each side keeps the extent, 8 + 1 + 1 - 3 + 1 = 8, so x, c
  // and y all have the shape [1, 4, 8, 8]. Tests take the nodes by position, the Conv as 0 and the
  // Relu as 1, so a new node belongs after these two.
  return ModelBuilder(opset)
      .input("x", {1, 4, 8, 8})
      .output("y")
      .init("w", Array(DType::float32, {4, 4, 3, 3}), true)
      .node("Conv", {"x", "w"}, {"c"}, "Conv_c",
            {vexa::test::attr("kernel_shape", {3, 3}), vexa::test::attr("pads", {1, 1, 1, 1})})
      .node("Relu", {"c"}, {"y"}, "Relu_y")
      .build_inferred();
}

// The pointer reaches into n and lives only as long as that node is neither changed nor destroyed.
// Null means the attribute is absent, which keeps a dropped attribute apart from one that is there
// but empty.
const onnx::AttributeProto* attr_of(const onnx::NodeProto& n, const std::string& name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

std::vector<std::string> outs(const onnx::NodeProto& n) { return {n.output().begin(), n.output().end()}; }

// The graph with the patch's constants and nodes added and `outputs` made graph outputs
// passes strict shape inference and the ONNX checker.
void expect_valid(const IRGraph& ir, const Patch& p, const std::vector<std::string>& outputs) {
  // The patch is applied to a copy, so the caller's graph stays as it was and can be compared or
  // patched again.
  onnx::ModelProto m = ir.model;
  // Each constant goes in twice, as an initializer and as a graph input of the same name, shape
  // and type, the way conv_relu lists its weight.
  for (const auto& c : p.consts()) {
    *m.mutable_graph()->add_initializer() = to_tensor_proto(c.value, c.name);
    *m.mutable_graph()->add_input() = vinfo(c.name, c.value.shape(), c.value.dtype());
  }
  // Nodes are appended after the graph's own, in the order they were built. The checker wants
  // every tensor written before it is read, so a patch passes only if its builder calls were made
  // in data order.
  for (const auto& n : p.added()) *m.mutable_graph()->add_node() = n;
  // The outputs get an element type but no shape, which leaves the shape to inference. All of them
  // get the same type, so callers can pass only tensors of that type.
  for (const auto& o : outputs) *m.mutable_graph()->add_output() = vinfo(o, std::nullopt, kF);
  // Type checking and strict mode are both on, so a node that breaks its operator's rules throws
  // instead of being left without a shape. Inference writes its results into m, and the checker
  // below then sees the completed model.
  EXPECT_NO_THROW(
      onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions(true, 1)));
  EXPECT_NO_THROW(onnx::checker::check_model(m));
}

TEST(RulesGraph, InputForms) {
  IRGraph ir(conv_relu());
  Patch g(ir);
  auto first = g.op("Relu", {"x"});
  struct Case {
    const char* name;
    Input input;
    // Receives the name the builder gave the second input of the Add, and what the call returned.
    std::function<void(const std::string& in, const OpResult& r)> check;
  };
  // Each case is one kind of value a rule may pass as an input. The lambdas capture the graph, the
  // patch and the earlier result by reference, so they can be run only inside this test.
  const std::vector<Case> cases = {
      {"tensor name", "c", [](const std::string& in, const OpResult&) { EXPECT_EQ(in, "c"); }},
      {"an earlier result", first, [&](const std::string& in, const OpResult&) { EXPECT_EQ(in, first.name); }},
      {"left-out optional input", "", [](const std::string& in, const OpResult&) { EXPECT_EQ(in, ""); }},
      {"open input", nullptr,
       [&](const std::string& in, const OpResult& r) {
         EXPECT_EQ(r.name, in);  // the call returns the open input's name
         // The open input's name is made up: the graph does not use it, and no constant of the
         // patch stands behind it.
         EXPECT_FALSE(name_in_graph(ir, in));
         EXPECT_FALSE(g.get_const(in));
       }},
      {"array", Array::from_vector(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}),
       [&](const std::string& in, const OpResult&) {
         auto c = g.get_const(in);
         EXPECT_FALSE(ir.get_const(in));  // in the patch, not yet in the graph
         ASSERT_TRUE(c);
         // An array keeps its own element type and shape; nothing is widened to int64 on the way
         // into the patch.
         EXPECT_EQ(c->dtype(), DType::int32);
         EXPECT_EQ(c->shape(), (Shape{2, 3}));
         EXPECT_EQ(c->to_vector<int64_t>(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
       }},
      {"integer list", Input{1, -1},
       [&](const std::string& in, const OpResult&) {
         auto c = g.get_const(in);
         EXPECT_FALSE(ir.get_const(in));  // in the patch, not yet in the graph
         ASSERT_TRUE(c);
         // A bare integer list becomes a one-dimensional int64 constant, the type ONNX uses for
         // shapes and axes.
         EXPECT_EQ(c->dtype(), DType::int64);
         EXPECT_EQ(c->to_vector<int64_t>(), (std::vector<int64_t>{1, -1}));
       }},
      {"number", 2.5,
       [&](const std::string& in, const OpResult&) {
         auto c = g.get_const(in);
         EXPECT_FALSE(ir.get_const(in));  // in the patch, not yet in the graph
         ASSERT_TRUE(c);
         // A C++ double turns into a float32 constant of rank 0. The value 2.5 has an exact
         // float32 form, so comparing it for equality after the round trip is sound.
         EXPECT_EQ(c->dtype(), DType::float32);
         EXPECT_EQ(c->shape(), Shape{});
         EXPECT_EQ(c->at<double>(0), 2.5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = g.added().size();
    OpResult r = g.op("Add", {"x", c.input});
    // Exactly one node is added whatever the input kind: an array, list or number becomes a
    // constant of the patch, not a node of its own. All cases share one patch, hence the count
    // relative to the previous size.
    ASSERT_EQ(g.added().size(), before + 1);
    const auto& node = g.added().back();
    ASSERT_EQ(node.input_size(), 2);
    EXPECT_EQ(node.input(0), "x");
    // With an open input, name is that input instead of the first output, which the case's own
    // check covers.
    if (c.input.kind() != Input::Kind::open) {
      EXPECT_EQ(r.name, node.output(0));
    }
    c.check(node.input(1), r);
  }
}

TEST(RulesGraph, OutputForms) {
  IRGraph ir(conv_relu());
  // A copy of the node, whose output field is handed to the builder as it stands in one of the
  // cases below.
  onnx::NodeProto relu = ir.node()[1];  // writes y
  struct Case {
    const char* name;
    OpArgs args;
    std::vector<std::string> fixed;  // outputs that must come out as given ("" = made)
  };
  const std::vector<Case> cases = {
      {"left out", {}, {""}},
      {"one name", {.outputs = "y"}, {"y"}},
      {"a list", {.outputs = {"p", "q"}}, {"p", "q"}},
      {"a list with none", {.outputs = {nullptr, "h"}}, {"", "h"}},
      {"an existing node's outputs", {.outputs = relu.output()}, {"y"}},
      {"a count", {.outputs = Outputs::count(3)}, {"", "", ""}},
      {"a reference", {.outputs_ref = "y"}, {""}},
      {"references", {.outputs_ref = {"c", "y"}}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new patch for each case, because several of them write y and a name taken by one case must
    // not change what the next one gets.
    Patch g(ir);
    OpResult r = g.op("Split", {"x"}, c.args);
    const auto& node = g.added().back();
    // The result lists the node's outputs in the same order, so a rule can wire from the result
    // without looking at the node.
    ASSERT_EQ(outs(node), r.outputs);
    ASSERT_EQ(r.outputs.size(), c.fixed.size());
    EXPECT_EQ(r.name, r.outputs[0]);
    // Names must differ within one node: a count of 3 has to give three distinct names, and a made
    // name may not repeat one given beside it, as in the list of none and h.
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < c.fixed.size(); ++i) {
      const std::string& o = r.outputs[i];
      EXPECT_TRUE(seen.insert(o).second) << o;
      if (!c.fixed[i].empty()) {
        EXPECT_EQ(o, c.fixed[i]);
      } else {
        EXPECT_FALSE(name_in_graph(ir, o)) << o;  // new, also apart from a reference
      }
    }
  }
  Patch g(ir);
  // The first input is open and the second a list, so this call has both a made input name and a
  // given output. The returned name can be only one of them; the outputs remain available in
  // outputs.
  OpResult r = g.op("Reshape", {nullptr, {1, 4, 64}}, {.outputs = "y"});
  EXPECT_EQ(r.name, g.added().back().input(0));  // the open input wins over the output
  EXPECT_EQ(r.outputs, std::vector<std::string>{"y"});
  // Giving outputs fixes the names, while outputs_ref only refers to a tensor and leaves the names
  // to be made, so passing both is refused. A count of zero is refused as well, since name needs a
  // first output to stand for.
  EXPECT_THROW(g.op("Relu", {"x"}, {.outputs = "z", .outputs_ref = "y"}), ValueError);
  EXPECT_THROW(Outputs::count(0), ValueError);
}

TEST(RulesGraph, AttributeTypes) {
  IRGraph ir(conv_relu());
  onnx::TensorProto tensor;
  tensor.set_name("t");
  tensor.set_data_type(onnx::TensorProto::FLOAT);
  tensor.add_float_data(1.f);
  onnx::GraphProto sub;
  sub.set_name("sub");
  struct Case {
    const char* name;
    AttrArg value;
    int type;  // -1: dropped
    // Left null where the attribute's type says enough; the loop then skips the value check.
    std::function<void(const onnx::AttributeProto&)> check = nullptr;
  };
  // The ONNX type follows from the value given. An empty list keeps its element type and is still
  // written, while none in any of its forms, be it nullptr, an empty Value or an empty optional,
  // drops the attribute. One fraction turns a whole list into floats: 1 and 2.5 become 1.0 and
  // 2.5.
  const std::vector<Case> cases = {
      {"int", 3, AP::INT, [](auto& a) { EXPECT_EQ(a.i(), 3); }},
      {"bool", true, AP::INT, [](auto& a) { EXPECT_EQ(a.i(), 1); }},
      {"float", 0.5, AP::FLOAT, [](auto& a) { EXPECT_EQ(a.f(), 0.5f); }},
      {"text", "NOTSET", AP::STRING, [](auto& a) { EXPECT_EQ(a.s(), "NOTSET"); }},
      {"int list", {1, 2}, AP::INTS, [](auto& a) { EXPECT_EQ(a.ints_size(), 2); }},
      {"empty int list", std::vector<int64_t>{}, AP::INTS},
      {"float list", std::vector<double>{0.5, 1}, AP::FLOATS},
      {"text list", std::vector<std::string>{"a", "b"}, AP::STRINGS},
      {"tensor", tensor, AP::TENSOR, [](auto& a) { EXPECT_EQ(a.t().float_data(0), 1.f); }},
      {"graph", sub, AP::GRAPH, [](auto& a) { EXPECT_EQ(a.g().name(), "sub"); }},
      {"int array", Array::from_vector(std::vector<int32_t>{0, 2, 1}), AP::INTS,
       [](auto& a) { EXPECT_EQ(a.ints(2), 1); }},
      {"float array scalar", Array::scalar(1.5f), AP::FLOAT},
      {"Value ints", Value(List{1, 2}), AP::INTS},
      {"Value mixed numbers", Value(List{1, 2.5}), AP::FLOATS, [](auto& a) { EXPECT_EQ(a.floats(0), 1.f); }},
      {"Value text", Value("edge"), AP::STRING},
      {"graph attribute value", ir.get_attr(ir.node()[0], "kernel_shape"), AP::INTS},
      {"absent graph attribute value", AttrValue{}, -1},
      {"none", nullptr, -1},
      {"Value none", Value(), -1},
      {"empty optional", std::optional<int64_t>{}, -1},
      {"set optional", std::optional<int64_t>{4}, AP::INT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch g(ir);
    // The tested attribute stands between two others, so both its position and its clean removal
    // show: kept, it has index 1; dropped, just first and last remain.
    g.op("Relu", {"x"}, {.attrs = {{"first", 0}, {"a", c.value}, {"last", 1}}});
    const auto& node = g.added().back();
    const auto* a = attr_of(node, "a");
    if (c.type < 0) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(node.attribute_size(), 2);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type(), c.type);
    EXPECT_EQ(node.attribute(1).name(), "a");  // keyword order kept
    if (c.check) c.check(*a);
  }
  Patch g(ir);
  // A repeated attribute name is refused by the builder. The two below fail earlier, when the
  // argument itself is made: a map has no attribute form, and neither has a list mixing numbers
  // with text.
  EXPECT_THROW(g.op("Relu", {"x"}, {.attrs = {{"a", 1}, {"a", 2}}}), ValueError);
  EXPECT_THROW((void)AttrArg(Value(Map{{"k", Value(1)}})), ValueError);
  EXPECT_THROW((void)AttrArg(Value(List{Value(1), Value("a")})), ValueError);
}

TEST(RulesGraph, MadeNamesAreNewAndDeterministic) {
  // The graph holds the node name, tensor name and constant name the builder tries first.
  IRGraph ir(ModelBuilder()
                 .input("x", {2, 3})
                 .output("y")
                 .output("k")
                 .init("x_Relu_1_in1", Array(DType::float32, {1}), true)
                 .node("Neg", {"x_Relu_1_in1"}, {"k"}, "Neg_k")
                 .node("Relu", {"x"}, {"x_Relu_1_out"}, "Relu_x_Relu_1_out")
                 .node(make_node("Neg", {"x_Relu_1_out"}, {"y"}, "x_Relu", {}))
                 .build_inferred());
  Patch g(ir);
  // The names build on one another. The input and the op type give x_Relu, which becomes x_Relu_1
  // for the node, and that name with _in1 or _out added is the first choice for the constant and
  // the output. The number 1.0 is passed only so that a constant has to be named; this node is not
  // meant to be a valid Relu.
  g.op("Relu", {"x", 1.0});
  const auto& n = g.added().back();
  EXPECT_EQ(n.name(), "x_Relu_1");           // "x_Relu" names a node
  EXPECT_EQ(n.input(1), "x_Relu_1_in1_1");   // an initializer has the first choice
  EXPECT_EQ(n.output(0), "x_Relu_1_out_1");  // and a tensor the next
  EXPECT_TRUE(g.get_const(n.input(1)));

  // Names are new among each other too, and depend only on the graph and the calls.
  auto build = [&] {
    // Two identical calls with an open input, then two with the same reference, so each pair would
    // collide if the patch did not remember the names it has already handed out.
    Patch b(ir);
    b.op("Relu", {"x", nullptr});
    b.op("Relu", {"x", nullptr});
    b.op("Relu", {"x"}, {.outputs_ref = "y"});
    b.op("Relu", {"x"}, {.outputs_ref = "y"});
    return b.added();
  };
  // Two patches over the same graph with the same calls must match byte for byte. Any counter kept
  // outside the patch would make the second run differ.
  auto nodes = build(), again = build();
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].SerializeAsString(), again[i].SerializeAsString());
    std::vector<std::string> made = {nodes[i].name(), nodes[i].output(0)};
    // Only the nodes built with an open input have a second one. That makes three names for each
    // of the first two nodes and two for each of the others, ten in all, every one distinct.
    if (nodes[i].input_size() > 1) made.push_back(nodes[i].input(1));
    for (const auto& m : made) {
      EXPECT_TRUE(seen.insert(m).second) << m;
      EXPECT_FALSE(name_in_graph(ir, m)) << m;
    }
  }
}

TEST(RulesGraph, BuildersOverOnePatchShareItsNames) {
  IRGraph ir(conv_relu());
  Patch p(ir);
  // The two builders hold no names of their own; they write into one patch, and that patch decides
  // what is taken. The same call through both must therefore give different node and output names.
  Graph g1(p), g2(p);
  g1.op("Relu", {"x"});
  g2.op("Relu", {"x"});
  // Joining a taken name with nothing asks for exactly that name, so the answer shows whether the
  // patch counts its own nodes as taken.
  const std::string own = p.name_join(p.added()[0].name(), "");
  EXPECT_NE(p.added()[0].name(), p.added()[1].name());
  EXPECT_NE(p.added()[0].output(0), p.added()[1].output(0));
  EXPECT_NE(own, p.added()[0].name());  // a made name avoids the patch's nodes too
  // A node the rule adds by hand reserves its names as well.
  onnx::NodeProto n = make_node("Neg", {"x"}, {"by_hand"}, "Neg_by_hand");
  // The suffix depends on the function: name_join adds _1 to a taken name, while node_name adds a
  // plus sign. Here Neg_by_ and hand join to Neg_by_hand, the name of the node just added.
  p.add(n);
  EXPECT_EQ(p.name_join("by_hand", ""), "by_hand_1");
  EXPECT_EQ(p.node_name("Neg_by_", "hand"), "Neg_by_hand+");
}

TEST(RulesGraph, OpsetForms) {
  struct Case {
    const char* name;
    int64_t opset;
    std::string op;
    std::vector<Input> inputs;
    Attrs attrs;
    std::string param;
    // True when the parameter must end up as the second input, false when it must end up as an
    // attribute.
    bool as_input;  // the expected form
    int n_out = 1;
  };
  // ONNX moved these parameters from attribute to input at different opsets: Pad at 11, ReduceSum,
  // Squeeze, Unsqueeze and Split at 13, ReduceMean at 18. A rule may write either form, and the
  // builder has to produce the one the graph's opset takes. The cases stand on both sides of these
  // limits.
  const std::vector<Case> cases = {
      {"ReduceSum axes attribute at 13", 13, "ReduceSum", {"x"}, {{"axes", {1}}}, "axes", true},
      {"ReduceSum axes input at 13", 13, "ReduceSum", {"x", Input{1}}, {}, "axes", true},
      {"ReduceSum axes input at 12", 12, "ReduceSum", {"x", Input{1}}, {{"keepdims", 0}}, "axes", false},
      {"ReduceSum axes from a graph constant at 12", 12, "ReduceSum", {"x", "axes1"}, {}, "axes", false},
      {"ReduceMean axes input at 17", 17, "ReduceMean", {"x", Input{2, 3}}, {}, "axes", false},
      {"Squeeze axes input at 11", 11, "Squeeze", {"x", Input{0}}, {}, "axes", false},
      {"Unsqueeze axes attribute at 13", 13, "Unsqueeze", {"x"}, {{"axes", {0}}}, "axes", true},
      {"Split sizes attribute at 13", 13, "Split", {"x"}, {{"axis", 1}, {"split", {1, 3}}}, "split", true, 2},
      {"Split sizes input at 11", 11, "Split", {"x", Input{1, 3}}, {{"axis", 1}}, "split", false, 2},
      {"Pad pads input at 10", 10, "Pad", {"x", Input{0, 0, 1, 1, 0, 0, 1, 1}}, {}, "pads", false},
      {"Pad pads attribute at 11", 11, "Pad", {"x"}, {{"pads", {0, 0, 1, 1, 0, 0, 1, 1}}}, "pads", true},
      {"axes none at 13", 13, "ReduceSum", {"x"}, {{"axes", nullptr}}, "axes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(c.opset);
    // The tensor axes1 is a constant of the graph, not of the patch, so the case that names it
    // shows that the builder also reads values from the graph. The Identity nodes give x and axes1
    // a reader and the model its outputs.
    b.input("x", {1, 4, 8, 8}).output("x1").output("a1", kI64).init("axes1", int64s({1}), true);
    b.node("Identity", {"x"}, {"x1"}, "Identity_x1").node("Identity", {"axes1"}, {"a1"}, "Identity_a1");
    IRGraph ir(b.build_inferred());
    Patch g(ir);
    OpResult r = g.op(c.op, c.inputs, {.outputs = Outputs::count(c.n_out), .attrs = c.attrs});
    const auto& node = g.added().back();
    // An axes attribute given as none must simply be left out. Neither branch below applies then,
    // and the case rests on the validity check alone: a ReduceSum without axes reduces over all of
    // them.
    bool none = c.attrs.size() == 1 && !c.attrs[0].second.present();
    if (c.as_input && !none) {
      ASSERT_EQ(node.input_size(), 2);
      EXPECT_EQ(attr_of(node, c.param), nullptr);
      EXPECT_TRUE(g.get_const(node.input(1)));
    } else if (!c.as_input) {
      // When the value moves into the attribute, the input slot has to go too; a leftover second
      // input would be invalid at that opset.
      EXPECT_EQ(node.input_size(), 1);
      ASSERT_NE(attr_of(node, c.param), nullptr);
      EXPECT_EQ(attr_of(node, c.param)->type(), AP::INTS);
    }
    // This catches a form the opset does not know, such as an axes attribute on ReduceSum at 13,
    // which the checker refuses.
    expect_valid(ir, g, r.outputs);
  }
  IRGraph ir(conv_relu(12));
  Patch g(ir);
  // The tensor c is computed by the Conv, so it has no value that could be written into the
  // attribute opset 12 asks for. Giving the axes in both forms at once is refused too, as neither
  // has precedence.
  EXPECT_THROW(g.op("ReduceSum", {"x", "c"}), ValueError);  // computed axes at 12
  EXPECT_THROW(g.op("ReduceSum", {"x", Input{1}}, {.attrs = {{"axes", {1}}}}), ValueError);
}

TEST(RulesGraph, BuiltRewriteIsAValidModel) {
  // A rule-sized rewrite: Transpose, Reshape to a list, Conv with array weights and an
  // absent bias, writing an existing output.
  IRGraph ir(conv_relu(17));
  Patch g(ir);
  // The shapes can be followed by hand. The Transpose swaps the two extents of 8, the Reshape
  // turns the 256 elements into [1, 4, 64, 1], the Conv with two 1x1 filters gives [1, 2, 64, 1],
  // and the ReduceSum over axis 1 gives [1, 1, 64, 1].
  auto t = g.op("Transpose", {"y"}, {.attrs = {{"perm", {0, 1, 3, 2}}}});
  auto rs = g.op("Reshape", {t, {1, 4, 64, 1}});
  // The empty string holds the place of the bias, so the node keeps three inputs with an empty
  // third. The pads given as none leave no attribute behind, and ONNX then takes them as zero.
  auto conv = g.op("Conv", {rs, Array(DType::float32, {2, 4, 1, 1}), ""},
                   {.name = "Conv_2conv",
                    .attrs = {{"auto_pad", "NOTSET"}, {"kernel_shape", {1, 1}}, {"pads", nullptr}, {"group", 1}}});
  auto sum = g.op("ReduceSum", {conv, Input{1}}, {.outputs = "z", .attrs = {{"keepdims", 1}}});
  ASSERT_EQ(g.added().size(), 4u);
  EXPECT_EQ(g.added()[2].name(), "Conv_2conv");
  EXPECT_EQ(g.added()[2].input(2), "");
  EXPECT_EQ(sum.name, "z");
  expect_valid(ir, g, {"z"});
}

TEST(Patch, NameJoin) {
  IRGraph ir(conv_relu());
  Patch p(ir);
  // Asking for a name also reserves it, so a rule should call name_join once and keep the result:
  // a second call with the same arguments returns another name.
  EXPECT_EQ(p.name_join("w", "_new"), "w_new");
  EXPECT_EQ(p.name_join("w", "_new"), "w_new_1");    // the first is the patch's now
  EXPECT_EQ(p.name_join("c", ""), "c_1");            // a tensor
  EXPECT_EQ(p.name_join("Relu_", "y"), "Relu_y_1");  // a node name
  // Setting a constant takes its name without any call to name_join, and a later request has to
  // step around it.
  p.set_const("k_new", Array::scalar(1.f));
  EXPECT_EQ(p.name_join("k", "_new"), "k_new_1");   // a constant the patch writes
  EXPECT_EQ(p.node_name("Relu", "_y"), "Relu_y+");  // node_name_join's form, "+" grown
  // Each further collision adds another plus sign, where name_join counts upwards instead.
  EXPECT_EQ(p.node_name("Relu", "_y"), "Relu_y++");
}

// A changed constant goes under its own name only when the rewritten node is its one reader
// and it is no graph output; else the others keep the old value under the old name.
TEST(Patch, RewriteConstKeepsWhatOthersRead) {
  struct Case {
    const char* what;
    bool second_reader, graph_output;
    std::string base, want;
  };
  // With an empty base the new name starts from the constant's own, giving k_new; a given base
  // replaces it, giving Mul_m_new. The suffix is used only when the constant cannot keep its name.
  const std::vector<Case> cases = {
      {"sole reader", false, false, "", "k"},
      {"another node reads it", true, false, "", "k_new"},
      {"a graph output", false, true, "", "k_new"},
      {"named after a base", true, false, "Mul_m", "Mul_m_new"},
  };
  for (const Case& c : cases) {
    for (bool by_node : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_node ? ", node input" : ", by name"));
      ModelBuilder b;
      b.input("x", {2}).init("k", floats({1, 2}), false).node("Mul", {"x", "k"}, {"y"}, "m").output("y", {2});
      if (c.second_reader) b.node("Add", {"x", "k"}, {"z"}, "a").output("z", {2});
      if (c.graph_output) b.output("k", {2});
      IRGraph ir(b.build());
      const onnx::NodeProto& mul = ir.node()[0];
      const Array value = floats({5, 6});
      Patch p(ir);
      // Both calls choose the name in the same way. rewrite_input also redirects input 1 of the
      // node to it, while rewrite_const only writes the constant and leaves the wiring to the
      // caller.
      const std::string got =
          by_node ? p.rewrite_input(mul, 1, value, "_new", c.base) : p.rewrite_const("k", value, "_new", c.base);
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(p.get_const(got)->equals(value));
      // The patch shows the node as it will be once its edits apply. After the call by name it
      // still reads k, even if the new value went under k_new.
      EXPECT_EQ(p.current(mul).input(1), by_node ? c.want : "k");
      EXPECT_TRUE(ir.get_const("k")->equals(floats({1, 2})));  // nothing reached the graph
      // An edit of the node is recorded only if its input name really changes. A sole reader keeps
      // reading k, so the new constant alone is enough.
      EXPECT_EQ(p.edits().size(), by_node && got != "k" ? 1u : 0u);
    }
  }
}

TEST(RulesUtils, CalcMapFuse) {
  struct Case {
    Shape merged, split;
    std::optional<AxisMap> map;
  };
  // Entry i of the map lists the split axes whose product is merged axis i. For {4, 6, 1} and {4,
  // 2, 3}, 4 is axis 0, 6 is axes 1 and 2 (2 * 3), and the last 1 has no axis left and gets an
  // empty list. An extra 1 in the split joins the group before it: {2, 3, 1, 4} against {6, 4}
  // gives {0, 1, 2} and {3}.
  const std::vector<Case> cases = {
      {{4, 6, 1}, {4, 2, 3}, AxisMap{{0}, {1, 2}, {}}},
      {{6, 1}, {2, 3}, AxisMap{{0, 1}, {}}},
      {{1, 6, 4}, {1, 2, 3, 4}, AxisMap{{0}, {1, 2}, {3}}},
      {{2, 3}, {2, 3}, AxisMap{{0}, {1}}},
      {{6}, {1, 2, 3}, AxisMap{{0, 1, 2}}},
      {{6, 4}, {2, 3, 1, 4}, AxisMap{{0, 1, 2}, {3}}},
      {{6, 1}, {6, 1, 1}, AxisMap{{0}, {1, 2}}},
      {{2, 3}, {3, 2}, std::nullopt},  // would split an axis
      {{2, 6}, {2, 3}, std::nullopt},  // element counts differ
      {{4, 6}, {24}, std::nullopt},    // a split, not a merge
      {{}, {}, std::nullopt},
      {{0, 2}, {0, 2}, std::nullopt},
      {{INT64_MAX, 2}, {3, INT64_MAX / 2}, std::nullopt},  // no overflow on huge extents
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.merged) + " " + ::testing::PrintToString(c.split));
    EXPECT_EQ(calc_map_fuse(c.merged, c.split), c.map);
  }
  // A symbolic extent gives no map, even where both lists are the same, unlike the comparison made
  // by reshape_is_bypass.
  EXPECT_EQ(calc_map_fuse(DimList{4, std::string("N")}, DimList{4, std::string("N")}), std::nullopt);
}

TEST(RulesUtils, RemoveSliceInvalidParam) {
  struct Case {
    const char* name;
    std::vector<int64_t> axes, steps;
    std::optional<DimList> i_shape, o_shape;
    std::vector<int64_t> axes_after;
  };
  auto dims = [](Shape s) { return std::optional<DimList>(to_dims(s)); };
  // An axis is dropped when its extent is known, the same before and after, and its step does not
  // reverse it. For axes 1, 2 and 3 going from [1, 3, 8, 8] to [1, 3, 4, 8], only axis 2 changes.
  // A step of -1 keeps the extent but turns the order round, so it stays. A symbolic N proves
  // nothing and stays too. If nothing is cut, one entry survives so that the lists do not end up
  // empty.
  const std::vector<Case> cases = {
      {"uncut axis dropped", {1, 2, 3}, {1, 1, 1}, dims({1, 3, 8, 8}), dims({1, 3, 4, 8}), {2}},
      {"negative axis", {-1, 2}, {1, 1}, dims({1, 3, 8, 8}), dims({1, 3, 4, 8}), {2}},
      {"reversal kept", {2, 3}, {1, -1}, dims({1, 3, 4, 8}), dims({1, 3, 2, 8}), {2, 3}},
      {"nothing cut: first kept", {2, 3}, {1, 1}, dims({1, 3, 8, 8}), dims({1, 3, 8, 8}), {2}},
      {"unknown shape", {2, 3}, {1, 1}, std::nullopt, dims({1, 3, 8, 8}), {2, 3}},
      {"symbolic extent", {0, 2}, {1, 1}, DimList{std::string("N"), 3, 8}, DimList{std::string("N"), 3, 4}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> starts(c.axes.size(), 0), ends(c.axes.size(), 100), axes = c.axes, steps = c.steps;
    // Each start carries the index of its entry plus 10, which later tells which of the entries a
    // surviving start came from.
    for (size_t k = 0; k < c.axes.size(); ++k) starts[k] = static_cast<int64_t>(k) + 10;
    remove_slice_invalid_param(&starts, &ends, axes, &steps, c.i_shape, c.o_shape);
    EXPECT_EQ(axes, c.axes_after);
    ASSERT_EQ(starts.size(), axes.size());
    ASSERT_EQ(steps.size(), axes.size());
    for (size_t k = 0; k < axes.size(); ++k) {  // entries stay aligned
      // The position of the surviving axis in the input lists. The lookup needs distinct axes in
      // each case, and a negative axis that survived would have to keep its sign to be found.
      auto pos = std::find(c.axes.begin(), c.axes.end(), axes[k]) - c.axes.begin();
      EXPECT_EQ(starts[k], pos + 10);
      EXPECT_EQ(steps[k], c.steps[static_cast<size_t>(pos)]);
    }
  }
  std::vector<int64_t> axes = {1, 2}, steps = {1, 1}, short_list = {0};
  remove_slice_invalid_param(nullptr, nullptr, axes, &steps, dims({1, 3, 8}), dims({1, 3, 4}));
  EXPECT_EQ(axes, std::vector<int64_t>{2});  // starts and ends none
  // The call before has cut axes down to one entry, so it is set again. Two axes against a single
  // start cannot be paired up, and that throws instead of trimming the wrong entry.
  axes = {1, 2};
  EXPECT_THROW(remove_slice_invalid_param(&short_list, nullptr, axes, nullptr, dims({1, 3, 8}), dims({1, 3, 4})),
               ValueError);
}

TEST(RulesUtils, ReshapeIsBypass) {
  IRGraph ir(conv_relu());
  struct Case {
    Shape in, out;
    bool bypass;
  };
  // A reshape counts as a bypass when the extents other than 1 are the same and in the same order.
  // [1, 6, 1, 8] and [1, 1, 6, 8] both reduce to 6, 8; [2, 3] and [3, 2] have equal element counts
  // but another order, and [1, 64, 1024] merges two axes.
  const std::vector<Case> cases = {
      {{1, 64, 32, 32}, {1, 64, 32, 32}, true},
      {{1, 64, 32, 32}, {64, 32, 32}, true},
      {{1, 6, 1, 8}, {1, 1, 6, 8}, true},
      {{2, 3}, {2, 1, 3, 1}, true},
      {{1, 64, 32, 32}, {1, 64, 1024}, false},
      {{1, 6, 8}, {1, 8, 6}, false},
      {{2, 3}, {3, 2}, false},
      {{2, 3}, {2, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " -> " + ::testing::PrintToString(c.out));
    EXPECT_EQ(reshape_is_bypass(ir, c.in, c.out), c.bypass);
  }
  // Here a symbolic extent does match itself: both sides reduce to N, 4.
  EXPECT_TRUE(reshape_is_bypass(ir, DimList{std::string("N"), 1, 4}, DimList{std::string("N"), 4}));
}

TEST(RulesUtils, CopyPar) {
  QuantTab tab;
  // The target name comes before the source name. A source without a record leaves the table as it
  // is and creates no entry for the target.
  copy_par(tab, "new", "old");  // empty table: nothing
  EXPECT_TRUE(tab.empty());
  tab["old"] = QuantRecord{{"name", Value("old")},
                           {"dtype", Value("int8")},
                           {"scale", Value(List{0.5})},
                           {"zero_point", Value(Array::from_vector(std::vector<int32_t>{3}))}};
  copy_par(tab, "new", "missing");
  EXPECT_FALSE(tab.contains("new"));
  copy_par(tab, "new", "old");
  ASSERT_TRUE(tab.contains("new"));
  QuantRecord& rec = tab.at("new");
  // Everything is copied except the name field, which is set to the key the copy is stored under.
  EXPECT_EQ(rec.at("name"), Value("new"));
  EXPECT_EQ(rec.at("dtype"), Value("int8"));
  // The copy is changed in place, inside its list and its array, and the source must not follow.
  // Storage shared between the two records would show up as 2.0 and 7 in the old one.
  rec.at("scale").as_list()[0] = Value(2.0);
  rec.at("zero_point").as_array().mutable_data<int32_t>()[0] = 7;
  EXPECT_EQ(tab.at("old").at("scale"), Value(List{0.5}));
  EXPECT_EQ(tab.at("old").at("zero_point").as_array().at<int64_t>(0), 3);
  EXPECT_EQ(tab.at("old").at("name"), Value("old"));
}

TEST(RulesUtils, CleanMinMax) {
  QuantTab tab;
  clean_min_max(tab, "w");
  EXPECT_TRUE(tab.empty());
  tab["w"] = QuantRecord{{"min", Value(List{-1.0})}, {"max", Value(List{1.0})}, {"scale", Value(List{0.1})}};
  QuantTab before = tab;
  // A name without a record must not gain an empty one, which a plain lookup by index would
  // insert.
  clean_min_max(tab, "b");
  EXPECT_EQ(tab, before);
  clean_min_max(tab, "w");
  // The ranges become empty lists while their keys stay, so code that reads min or max still finds
  // an entry. Other fields, such as the scale, are untouched.
  EXPECT_EQ(tab.at("w").at("min"), Value(List{}));
  EXPECT_EQ(tab.at("w").at("max"), Value(List{}));
  EXPECT_EQ(tab.at("w").at("scale"), Value(List{0.1}));
}

TEST(RulesHelpers, TheShapeReaderKeepsNoShapeSymbolicDimsAndScalarsApart) {
  ModelBuilder b;
  b.input("x", {std::string("N"), 3}).input("s", {}).input("f", {2, 3}).init("k", Array::scalar(1.f), false);
  b.node("Relu", {"x"}, {"u"}, "r").node("Neg", {"f"}, {"g"}, "n").node("Neg", {"s"}, {"h"}, "m");
  b.node("Add", {"f", "k"}, {"fk"}, "a").output("u").output("g").output("h").output("fk");
  IRGraph ir(b.build());
  struct Case {
    std::string name;
    // Ranked means the number of dimensions is known, and fixed means that every extent is known
    // as well. A symbolic dimension leaves a tensor ranked but not fixed.
    bool ranked, fixed, scalar;
    std::optional<size_t> rank;
    std::optional<Shape> sizes;
  };
  // An empty shape and an absent one must not be mixed up: a scalar has rank 0 and an empty list
  // of sizes, an unknown tensor has no rank and no sizes at all.
  const Case cases[] = {
      {"x", true, false, false, 2, std::nullopt},                    // a symbolic dimension
      {"s", true, true, true, 0, Shape{}},                           // rank 0
      {"f", true, true, false, 2, Shape{2, 3}},                      // fixed
      {"k", true, true, true, 0, Shape{}},                           // a scalar constant
      {"nothing", false, false, false, std::nullopt, std::nullopt},  // no record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StaticShape s = shape_of(ir, c.name);
    EXPECT_EQ(s.ranked(), c.ranked);
    EXPECT_EQ(s.fixed(), c.fixed);
    EXPECT_EQ(s.scalar(), c.scalar);
    EXPECT_EQ(s.rank(), c.rank);
    EXPECT_EQ(s.sizes(), c.sizes);
    // The two shortcuts have to agree with the full reader. known_dims gives sizes only if all of
    // them are fixed, while rank_of still answers 2 for x with its symbolic dimension.
    EXPECT_EQ(known_dims(ir, c.name), c.sizes);
    EXPECT_EQ(rank_of(ir, c.name), c.rank);
  }
}

TEST(RulesHelpers, CommuteTriesTheSecondOrderForCommutativeOpsOnly) {
  const auto add = make_node("Add", {"a", "k"}, {"y"}, "add");
  const auto sub = make_node("Sub", {"a", "k"}, {"y"}, "sub");
  std::vector<std::pair<int, int>> tried;
  // Takes the two operand indices, notes the attempt and accepts only if the constant sits at
  // index 1. The notes show which orders were tried and in what sequence.
  auto want_k_first = [&](int c, int x) {
    tried.emplace_back(c, x);
    return c == 1;
  };
  EXPECT_TRUE(commute(add, want_k_first));
  EXPECT_EQ(tried, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  tried.clear();
  // Swapping the operands of a Sub would change its result, so after (0, 1) is declined there is
  // no second attempt.
  EXPECT_FALSE(commute(sub, want_k_first));
  EXPECT_EQ(tried, (std::vector<std::pair<int, int>>{{0, 1}}));
  tried.clear();
  EXPECT_TRUE(either_order(want_k_first));  // both orders whatever the op type
  EXPECT_EQ(tried, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  // A result with empty() counts as declined when empty.
  auto as_list = [](int c, int) { return c == 1 ? std::vector<int>{c} : std::vector<int>{}; };
  // The callback's own result type is handed back. The first order yields an empty vector, which
  // counts as declined, and the second yields {1}.
  EXPECT_EQ(commute(add, as_list), std::vector<int>{1});
}

TEST(RulesHelpers, CountedTextsReadRightForOne) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0 axes"}, {1, "1 axis"}, {2, "2 axes"}, {-1, "-1 axes"}};
  // Only exactly 1 takes the singular; zero and negative counts read as plural.
  for (const auto& c : cases) EXPECT_EQ(counted(c.n, "axis", "axes"), c.text) << c.n;
  EXPECT_EQ(counted(size_t{1}, "input", "inputs"), "1 input");
  EXPECT_EQ(counted(3, "input", "inputs"), "3 inputs");
}

TEST(RulesHelpers, ConstOperandsBindInEitherOrderOfACommutativeNode) {
  ModelBuilder b;
  b.input("x", {2}).init("k", floats({1, 2}), false);
  // Makes four nodes, Add and Sub with the constant on either side, named after the op and the
  // operand order, for instance Sub_kx for k - x.
  for (const char* op : {"Add", "Sub"}) {
    b.node(op, {"x", "k"}, {std::string(op) + "_xk"}, std::string(op) + "_xk");
    b.node(op, {"k", "x"}, {std::string(op) + "_kx"}, std::string(op) + "_kx");
    b.output(std::string(op) + "_xk").output(std::string(op) + "_kx");
  }
  b.node("Mul", {"x", "x"}, {"xx"}, "xx").output("xx");
  IRGraph ir(b.build());
  struct Case {
    std::string node;
    Operands order;
    std::optional<int> const_idx;
  };
  // With commuted, the constant of a Sub is accepted only at index 1, where x - k has it. With
  // either, index 0 is accepted for any op, and the rule must then treat k - x differently from x
  // - k. The node xx has no constant operand and binds nothing.
  const Case cases[] = {
      {"Add_xk", Operands::commuted, 1},      {"Add_kx", Operands::commuted, 0},
      {"Sub_xk", Operands::commuted, 1},      {"Sub_kx", Operands::commuted, std::nullopt},  // a Sub does not commute
      {"Sub_kx", Operands::either, 0},  // unless the rule handles the mirror
      {"xx", Operands::either, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const auto bound = const_operand(ir, *find_node(ir, c.node), c.order);
    // This has to stop the test on a mismatch, as the lines below read both optionals.
    ASSERT_EQ(bound.has_value(), c.const_idx.has_value());
    if (!bound) continue;
    EXPECT_EQ(bound->const_idx, *c.const_idx);
    EXPECT_EQ(bound->other_idx, 1 - *c.const_idx);
    EXPECT_EQ(bound->const_name, "k");
    EXPECT_EQ(bound->other_name, "x");
    EXPECT_TRUE(bound->value.equals(floats({1, 2})));
  }
}

TEST(RulesHelpers, AttributesReadAsOptionalsWithTheirDefaults) {
  IRGraph ir(conv_relu());
  const onnx::NodeProto& conv = ir.node()[0];
  EXPECT_EQ(attr<Ints>(ir, conv, "pads"), (Ints{1, 1, 1, 1}));
  // The model sets no group, so the value comes from the operator's schema. Passing false turns
  // such defaults off and makes an unset attribute read as absent.
  EXPECT_EQ(int_attr(ir, conv, "group"), 1);                         // the default
  EXPECT_EQ(attr<int64_t>(ir, conv, "group", false), std::nullopt);  // absent without defaults
  EXPECT_EQ(attr<std::string>(ir, conv, "auto_pad"), "NOTSET");
  EXPECT_EQ(attr<double>(ir, conv, "group"), 1.0);                // a double reads an integer
  EXPECT_EQ(attr<std::string>(ir, conv, "group"), std::nullopt);  // another type
  // This Transpose is not part of the graph; its perm is read from the message passed in. The
  // qualified attr builds an attribute, whereas attr with a type argument reads one.
  onnx::NodeProto tp = make_node("Transpose", {"x"}, {"t"}, "tp", {vexa::test::attr("perm", {0, 2, 3, 1})});
  EXPECT_EQ(perm_of(ir, tp), (Ints{0, 2, 3, 1}));
  EXPECT_TRUE(is_permutation({0, 2, 3, 1}));
  // Axis 2 appears twice and axis 3 is missing, although every entry is in range.
  EXPECT_FALSE(is_permutation({0, 2, 2, 1}));
  // Edits of a message: a set attribute moves to the end; none or an empty list removes it.
  onnx::NodeProto n = conv;
  // The edits go to a copy of the Conv, so the graph keeps its attributes. As a replaced attribute
  // changes place, pointers and indices into the attribute list should not be kept across a call.
  set_attr(n, "kernel_shape", Ints{1, 1});
  EXPECT_EQ(n.attribute(n.attribute_size() - 1).name(), "kernel_shape");
  set_attr(n, "pads", Ints{});
  set_attr(n, "kernel_shape", nullptr);
  for (const auto& a : n.attribute()) EXPECT_TRUE(a.name() != "pads" && a.name() != "kernel_shape");
}

TEST(RulesHelpers, PermFaultNamesTheTransposeAndTheValues) {
  const onnx::NodeProto tp = make_node("Transpose", {"x"}, {"t"}, "tp");
  struct Case {
    std::optional<Ints> perm;
    std::optional<size_t> rank;
    std::optional<std::string> fault;  // none: usable
  };
  // Without a rank, only the values themselves are judged: {0, 1, 3} fails because 2 is missing.
  // With a rank the length must fit too, so {1, 0} is refused for 3 axes although it is a
  // permutation of two, and the text then names the rank.
  const std::vector<Case> cases = {
      {Ints{0, 2, 3, 1}, std::nullopt, std::nullopt},
      {Ints{0, 2, 3, 1}, 4, std::nullopt},
      {std::nullopt, 4, "the perm of 'tp' is not known"},
      {Ints{0, 2, 2, 1}, std::nullopt, "the perm [0, 2, 2, 1] of 'tp' is no permutation"},
      {Ints{0, 2, 2, 1}, 4, "the perm [0, 2, 2, 1] of 'tp' is no permutation of 4 axes"},
      {Ints{1, 0}, 3, "the perm [1, 0] of 'tp' is no permutation of 3 axes"},
      {Ints{0, 1, 3}, std::nullopt, "the perm [0, 1, 3] of 'tp' is no permutation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm ? ::testing::PrintToString(*c.perm) : "none");
    EXPECT_EQ(perm_fault(c.perm, tp, c.rank), c.fault);
  }
}

// ---- a rule cannot write the graph -----------------------------------------------------

// Through the arguments of the rule form (const IRGraph&, const MatchedNodes&) no edit of the
// graph or of a matched node compiles; through a graph of its own (the engine's) it does.
template <class G>
concept edits_graph = requires(G& g, onnx::NodeProto& n, const Array& a) {
  // These expressions are only checked for whether they compile and are never run. Constness of G
  // carries over to g, so the same list serves both for the graph that may be edited and for the
  // one a rule receives.
  g.set_attr(n, "a", AttrValue{});
  g.set_input(n, 0, "t");
  g.set_const("c", a);
  g.replace_value("a", "b");
  g.remove_node(n);
  g.rebuild();
};
template <class G>
concept hands_out_nodes = requires(G& g) {
  g.node().Mutable(0);
};
template <class G>
concept hands_out_readers = requires(G& g) {
  // Reaches for a write through the nodes that the graph returns as readers, which a const method
  // could hand out as mutable even if the graph itself were const.
  g.next_nodes("t").front()->set_name("x");
};
template <class N>
concept edits_node = requires(N n) {
  n->set_name("x");
};
// The positive half gives the negative half its meaning. If a member were renamed, its expression
// would no longer compile for any graph and the negated checks would pass for the wrong reason;
// this line fails first.
static_assert(edits_graph<IRGraph> && hands_out_nodes<IRGraph> && hands_out_readers<IRGraph>);
static_assert(!edits_graph<const IRGraph> && !hands_out_nodes<const IRGraph> && !hands_out_readers<const IRGraph>);
static_assert(!edits_node<MatchedNodes::value_type> && edits_node<onnx::NodeProto*>);
// A rule function has to be callable with the const graph, the matched nodes and the context, and
// its result must convert to a RuleResult.
static_assert(std::is_invocable_r_v<RuleResult, RuleProc::Fn, const IRGraph&, const MatchedNodes&, const RuleContext&>);

// No rule body casts the graph or a node back to something it can write.
TEST(RuleSources, NoRuleCastsConstAway) {
  const std::filesystem::path root = std::filesystem::path(VEXA_SOURCE_DIR) / "src" / "vexa" / "rules";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    // Whole lines are searched, comments included, so even a comment in a rule file may not spell
    // the word. The counter n serves only to give the place in the message.
    for (int n = 1; std::getline(in, line); ++n)
      EXPECT_EQ(line.find("const_cast"), std::string::npos) << entry.path().string() << ":" << n << ": " << line;
  }
  // A wrong directory or filter would find no lines to object to and pass; the lower bound on the
  // files read rules that out.
  EXPECT_GT(files, 30u);
}

// Every decline of a rule function says why. A result without a reason cannot be built (no
// default RuleResult) and is an error where faults are looked for when it arises at run time
// (an empty patch, an empty reason: the kit's check); what can be seen in the text is refused
// here: a bare `return {};`, a result or a patch made on the spot in a function returning a
// RuleResult (helpers returning other types may), and a decline with an empty text anywhere
// in the rules or the engine.
TEST(RuleSources, EveryDeclineGivesAReason) {
  const std::filesystem::path src = std::filesystem::path(VEXA_SOURCE_DIR) / "src" / "vexa";
  // These forms are looked for only inside functions whose return type is listed in refusing.
  // Elsewhere a return of an empty value is ordinary code.
  const char* const in_rules[] = {"return {};",     "return RuleResult{", "return RuleResult(", "return Patch(",
                                  "return Patch{",  "return rules::Patch(", "return rules::Patch{",
                                  "RuleResult::declined("};
  const char* const anywhere[] = {"decline(\"\")",           "decline({})",        "decline(std::string())",
                                  "decline(std::string{})", "decline(\"{}\", \"\")", "declined(\"\")",
                                  "declined({})",           "declined(std::string())",
                                  // the modules' own refusals and the reasons they carry
                                  "refuse(\"\")", "refuse({})", "swap_refused()", "swap_refused(\"\")",
                                  "swap_refused({})", "why = {}", "why = \"\"", "reason = {}"};
  // Functions returning a module's own refusal type or a reason (none when it passes): their
  // successes are named, so `return {};` there reads as a decline without a reason.
  const char* const refusing[] = {"RuleResult ", "Verdict ", "SwapShape ", "Carrier ", "Refusal ", "Chain ",
                                  "Removal ",    "Choice ",  "Phase<",     "std::optional<std::string> "};
  size_t rules = 0;
  for (const char* dir : {"rules", "opt_engine"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src / dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      // The rule kit's result.h and result.cc make the results.
      const bool rule_file = std::string_view(dir) == "rules" && entry.path().stem() != "result";
      std::ifstream in(entry.path());
      std::string line;
      bool in_rule = false;  // inside a function of the file's top level that returns a result or a refusal
      for (int n = 1; std::getline(in, line); ++n) {
        // A function head is taken to be a line that starts with a letter in the first column and
        // has an opening parenthesis. Indented lines leave in_rule as it is, so the state set at
        // the head holds for the whole body until the next such line.
        if (rule_file && !line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) &&
            line.find('(') != std::string::npos && !line.starts_with("namespace")) {
          // The view points into line, so it must not be used after the line is shortened below;
          // its scope ends before that. The 7 is the length of the word inline with its space.
          const std::string_view head = line.starts_with("inline ") ? std::string_view(line).substr(7) : line;
          in_rule = std::any_of(std::begin(refusing), std::end(refusing),
                                [&](const char* t) { return head.starts_with(t); });
          // Adds one for each head that returns a RuleResult, declarations in headers included.
          rules += head.starts_with("RuleResult ");
        }
        // Comments are cut off so that they may quote the forbidden forms. This comes before the
        // searches, and it also drops the rest of a line after two slashes inside a string.
        if (line.find("//") != std::string::npos) line.erase(line.find("//"));
        // Outside such a function the list is an empty span, so nothing is compared; the explicit
        // type lets both branches share one span type.
        for (const char* form : in_rule ? std::span(in_rules) : std::span<const char* const>())
          EXPECT_EQ(line.find(form), std::string::npos) << entry.path().string() << ":" << n << ": " << line;
        for (const char* form : anywhere)
          EXPECT_EQ(line.find(form), std::string::npos) << entry.path().string() << ":" << n << ": " << line;
      }
    }
  }
  // Guards the scan itself: if the heads were no longer recognised, for instance after a change of
  // layout, no form would be looked for and the test would pass without checking anything.
  EXPECT_GT(rules, 250u);
}

}  // namespace
}  // namespace vexa::rules
