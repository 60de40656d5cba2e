// The checks of a read model file on the kinds of value ONNX's checker and inference trust:
// each refusal with its message, at the top and in a sub-graph; the odd forms a valid model
// takes still pass; the crafted files of the library's sweep are refused.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {
namespace {

using namespace test;

// The message check_inference_input refuses `m` with ("" when it passes).
std::string refusal(const onnx::ModelProto& m) {
  // Just ValueError counts as a refusal. Another exception type passes through and fails the test,
  // so a crash-like error cannot be mistaken for an expected message.
  try {
    check_inference_input(m);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// `m` with its nodes, initializers and value infos moved into both branches of an If (the
// graph 'b') that reads the graph inputs from outside.
onnx::ModelProto in_branch(const onnx::ModelProto& m) {
  // Works on a copy, so a case's model can be used at the top first and in a branch afterwards.
  onnx::ModelProto out = m;
  onnx::GraphProto& g = *out.mutable_graph();
  onnx::GraphProto body;
  // The expected messages rely on this name: their placeholder {g} becomes 'b' for a model moved
  // by this function.
  body.set_name("b");
  *body.mutable_node() = g.node();
  *body.mutable_initializer() = g.initializer();
  *body.mutable_sparse_initializer() = g.sparse_initializer();
  *body.mutable_value_info() = g.value_info();
  *body.mutable_output() = g.output();
  // The moved parts must leave the outer graph, or the same fault would be found there first and
  // reported under 'g'. The graph inputs stay, so a fault in an input's declaration is still
  // reported for 'g'.
  g.clear_node();
  g.clear_initializer();
  g.clear_sparse_initializer();
  g.clear_value_info();
  g.clear_output();
  *g.add_input() = vinfo("cond", std::vector<int64_t>{}, kBool);
  std::vector<std::string> outs;
  // The prefix keeps the If's outputs apart from the names inside the branches: y in the body
  // becomes if_y outside.
  for (const auto& o : body.output()) outs.push_back("if_" + o.name());
  *g.add_node() = make_node("If", {"cond"}, outs, "if", {attr("then_branch", body), attr("else_branch", body)});
  // The outer outputs carry no shape, which leaves the branch as the one place where an output's
  // declared shape is stated.
  for (const auto& o : outs) *g.add_output() = vinfo(o, std::nullopt);
  return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing the searched text is
  // not replaced again. The searched text must not be empty: it would match at each position and
  // the loop would not end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Sets name, type and dimensions but no data. Callers add the data themselves, in a matching or a
// mismatching amount, or leave it out on purpose.
onnx::TensorProto tensor(const std::string& name, int32_t type, std::vector<int64_t> dims) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(type);
  for (int64_t d : dims) t.add_dims(d);
  return t;
}

ModelBuilder relu(Dims x = {{1, 3}}) {
  // Hands back the builder and not the model, so a case can append a node or a value info before
  // calling build. The move takes the contents out of the temporary before it is destroyed.
  return std::move(ModelBuilder().input("x", x).node("Relu", {"x"}, {"y"}, "r").output("y"));
}

// A model of the node `n` of the ai.onnx.ml domain on an int64 input x.
onnx::ModelProto ml_node(onnx::NodeProto n) {
  n.set_domain("ai.onnx.ml");
  auto m = ModelBuilder(13).input("x", {{2}}, kI64).node(n).output("y").build();
  // A node of a second domain needs that domain among the model's opset imports, beside the
  // default one the builder was given.
  auto* ml = m.add_opset_import();
  ml->set_domain("ai.onnx.ml");
  ml->set_version(2);
  return m;
}

// Each case holds one fault and the exact text it must produce. The builders below keep the rest
// of the model ordinary, so that the message can be traced to that fault.
TEST(ReadChecks, RefusesTheKindsOfValueTheLibraryTrusts) {
  // The tensor is added to the finished model, which lets a malformed one in exactly as it was
  // made. Its name is read for the Add node before the tensor is moved from.
  auto with_init = [](onnx::TensorProto t) {
    auto m = ModelBuilder().input("x", {{4}}).node("Add", {"x", t.name()}, {"y"}, "add").output("y").build();
    *m.mutable_graph()->add_initializer() = std::move(t);
    return m;
  };
  // The byte count is chosen apart from the dimensions, which is how the cases get too few or too
  // many bytes: one FLOAT element needs 4 and is given 8.
  auto raw = [](onnx::TensorProto t, size_t bytes) {
    t.set_raw_data(std::string(bytes, '\0'));
    return t;
  };
  // Makes a one-node model on a 1x1x8x8 input in which the given attributes are the part that
  // varies. Conv gets a 3x3 weight as its second input; the pooling operators read x alone.
  auto window = [](const char* op, std::vector<onnx::AttributeProto> attrs) {
    auto b = ModelBuilder().input("x", {{1, 1, 8, 8}});
    // The conversion to std::string makes this compare the text; two char pointers would be
    // compared by address.
    if (std::string(op) == "Conv")
      b.init("w", iota({1, 1, 3, 3}), false).node(op, {"x", "w"}, {"y"}, "n", std::move(attrs));
    else
      b.node(op, {"x"}, {"y"}, "n", std::move(attrs));
    return b.output("y").build();
  };
  const auto k3 = attr("kernel_shape", std::vector<int64_t>{3, 3});
  // Wraps the tensor as the value attribute of a Constant node, so the data check is met through
  // an attribute and not through an initializer.
  auto constant = [](onnx::TensorProto t) {
    onnx::AttributeProto a;
    a.set_name("value");
    a.set_type(onnx::AttributeProto::TENSOR);
    *a.mutable_t() = std::move(t);
    onnx::NodeProto c = make_node("Constant", {}, {"k"}, "c");
    *c.add_attribute() = std::move(a);
    return ModelBuilder().input("x", {{2}}).node(c).node("Add", {"x", "k"}, {"y"}, "add").output("y").build();
  };
  // Two elements are declared and one is stored, in the typed field instead of raw data. The
  // message therefore counts values, 1 against 2, and not bytes.
  onnx::TensorProto typed = tensor("k", kI64, {2});
  typed.add_int64_data(1);
  onnx::TensorProto complex = tensor("k", onnx::TensorProto::COMPLEX64, {2});
  // A complex element takes two consecutive floats, real and imaginary, so shape (2,) needs 4.
  // Three floats are more than the element count of 2, and a check against that count alone would
  // miss the shortfall.
  for (float v : {1.0f, 2.0f, 3.0f}) complex.add_float_data(v);
  onnx::SparseTensorProto sparse;
  *sparse.mutable_values() = tensor("k", kF, {2});
  // One value is stored where the values tensor declares two. The two indices, 0 and 3, fit the
  // dense size 4, so the values are what gets refused. A sparse initializer has no name field of
  // its own and goes by that of its values tensor, here k.
  sparse.mutable_values()->add_float_data(1);
  *sparse.mutable_indices() = tensor("", kI64, {2});
  for (int64_t i : {0, 3}) sparse.mutable_indices()->add_int64_data(i);
  sparse.add_dims(4);
  auto sparse_model = ModelBuilder().input("x", {{4}}).node("Add", {"x", "k"}, {"y"}, "add").output("y").build();
  *sparse_model.mutable_graph()->add_sparse_initializer() = sparse;
  // The operand s is a graph input without data, so its declared length is what matters: a
  // one-dimensional s of length 65 asks for a result of rank 65, whatever values it would hold at
  // run time.
  auto shape_operand = [](const char* op, Dims shape) {
    auto b = ModelBuilder(13).input("s", shape, kI64);
    if (std::string(op) == "Expand")
      b.input("x", {{1}}).node(op, {"x", "s"}, {"y"}, "n");
    else
      b.node(op, {"s"}, {"y"}, "n");
    return b.output("y").build();
  };
  // Parentheses matter here: they give 65 dimensions of size 1, where braces would give the two
  // dimensions 65 and 1. The element count is 1, so the rank bound is the one exceeded.
  const std::vector<int64_t> rank65(65, 1);
  // The builder writes into this graph through the pointer, so the body is complete before the
  // Scan cases below take it as an attribute.
  onnx::GraphProto scan_body;
  GraphBuilder(&scan_body, "s").input("a", std::vector<int64_t>{}).node("Neg", {"a"}, {"t"}, "neg").output("t");
  struct Case {
    const char* name;
    onnx::ModelProto model;
    std::string refusal;  // {g}: the graph's name, 'g' at the top and 'b' in the branch
  };
  // Values sit just past a bound where possible. 1 << 31 is 2147483648, one above the largest
  // dimension. Three dimensions of 1 << 30 each pass that bound, but their product, 2^90, exceeds
  // the element limit of 2^60 - 1. Axis 2 is one past the end of a rank 2 input, and the default
  // axis -1 has nothing to point at in a scalar. A 0 in strides-like attributes has its own
  // wording, apart from the range message.
  const std::vector<Case> cases = {
      {"a negative declared dimension", relu({{1, -3}}).build(),
       "The value 'x' the graph 'g' declares has the dimension -3 at axis 1; a dimension cannot be negative!"},
      {"a negative dimension of a value info", relu().value_info("y", {{1, -1}}).build(),
       "The value 'y' the graph '{g}' declares has the dimension -1 at axis 1; a dimension cannot be negative!"},
      {"a dimension beyond the bound", relu({{1, int64_t{1} << 31}}).build(),
       "The value 'x' the graph 'g' declares has the dimension 2147483648 at axis 1, more than the 2147483647 the "
       "toolkit takes!"},
      {"an element count beyond the bound", relu({{1 << 30, 1 << 30, 1 << 30}}).build(),
       "The value 'x' the graph 'g' declares has more than the 1152921504606846975 elements the toolkit takes!"},
      {"a rank beyond the bound", relu(rank65).build(),
       "The value 'x' the graph 'g' declares has rank 65, more than the 64 the toolkit takes!"},
      {"a negative initializer dimension", with_init(tensor("k", kF, {-1})),
       "The initializer 'k' of the graph '{g}' has the dimension -1 at axis 0; a dimension cannot be negative!"},
      {"raw data short of the dims", with_init(raw(tensor("k", kI64, {1}), 0)),
       "The initializer 'k' of the graph '{g}' holds 0 bytes of raw data; its shape (1,) of element type INT64 "
       "needs 8!"},
      {"raw data beyond the dims", with_init(raw(tensor("k", kF, {1}), 8)),
       "The initializer 'k' of the graph '{g}' holds 8 bytes of raw data; its shape (1,) of element type FLOAT "
       "needs 4!"},
      {"one byte per bool", with_init(raw(tensor("k", kBool, {3}), 2)),
       "The initializer 'k' of the graph '{g}' holds 2 bytes of raw data; its shape (3,) of element type BOOL "
       "needs 3!"},
      {"typed data short of the dims", with_init(typed),
       "The initializer 'k' of the graph '{g}' holds 1 values in int64_data; its shape (2,) of element type INT64 "
       "needs 2!"},
      {"two floats per complex element", with_init(complex),
       "The initializer 'k' of the graph '{g}' holds 3 values in float_data; its shape (2,) of element type "
       "COMPLEX64 needs 4!"},
      {"a Constant's value without data", constant(tensor("", kF, {2})),
       "The tensor of the attribute 'value' of Constant('c') in the graph '{g}' holds no data; its shape (2,) "
       "needs 2 elements!"},
      {"a sparse initializer's values", sparse_model,
       "The sparse initializer 'k' of the graph '{g}' (its values) holds 1 values in float_data; its shape (2,) of "
       "element type FLOAT needs 2!"},
      {"an undeclared input", relu().node("Add", {"y", "nowhere"}, {"z"}, "add").build(),
       "The input 'nowhere' of Add('add') in the graph '{g}' is declared nowhere: no graph input, initializer or "
       "node output of that graph or one around it has that name!"},
      {"an absent ml input", ml_node(make_node("LabelEncoder", {""}, {"y"}, "le")),
       "The input 0 ('X') of LabelEncoder('le') is empty; the operator requires it!"},
      {"a stride of -1", window("Conv", {attr("strides", std::vector<int64_t>{1, -1})}),
       "The attribute 'strides' of Conv('n') holds -1; the operator takes values from 1 to 2147483647!"},
      {"a stride of INT64_MIN",
       window("MaxPool", {k3, attr("strides", std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 1})}),
       "The attribute 'strides' of MaxPool('n') holds -9223372036854775808; the operator takes values from 1 to "
       "2147483647!"},
      {"a dilation of 0", window("Conv", {attr("dilations", std::vector<int64_t>{0, 1})}),
       "The attribute 'dilations' of Conv('n') holds a 0!"},
      {"a kernel of -2", window("AveragePool", {attr("kernel_shape", std::vector<int64_t>{-2, 2})}),
       "The attribute 'kernel_shape' of AveragePool('n') holds -2; the operator takes values from 1 to 2147483647!"},
      {"a negative pad", window("LpPool", {k3, attr("pads", std::vector<int64_t>{0, 0, -1, 0})}),
       "The attribute 'pads' of LpPool('n') holds -1; the operator takes values from 0 to 2147483647!"},
      {"a huge pad", window("Conv", {attr("pads", std::vector<int64_t>{0, 0, int64_t{1} << 40, 0})}),
       "The attribute 'pads' of Conv('n') holds 1099511627776; the operator takes values from 0 to 2147483647!"},
      {"a group of 0", window("Conv", {attr("group", int64_t{0})}), "The attribute 'group' of Conv('n') holds a 0!"},
      {"a block size of 2^32",
       relu({{1, 4, 2, 2}}).node("DepthToSpace", {"y"}, {"z"}, "d2s", {attr("blocksize", int64_t{1} << 32)}).build(),
       "The attribute 'blocksize' of DepthToSpace('d2s') holds 4294967296; the operator takes values from 1 to "
       "2147483647!"},
      {"an axis outside its input",
       ModelBuilder(17)
           .input("x", {{2, 3}})
           .node("LayerNormalization", {"x", "x"}, {"y"}, "ln", {attr("axis", int64_t{2})})
           .output("y")
           .build(),
       "The attribute 'axis' of LayerNormalization('ln') is 2, outside the 2 dimensions of its input 'x'!"},
      {"the default axis of a scalar",
       ModelBuilder(17)
           .input("x", std::vector<int64_t>{})
           .node("LayerNormalization", {"x", "x"}, {"y"}, "ln")
           .output("y")
           .build(),
       "The attribute 'axis' of LayerNormalization('ln') is -1 (its default), outside the 0 dimensions of its input "
       "'x'!"},
      {"a GatherND batch_dims below 0",
       ModelBuilder(13)
           .input("x", {{2, 3}})
           .input("i", {{2, 1}}, kI64)
           .node("GatherND", {"x", "i"}, {"y"}, "g", {attr("batch_dims", int64_t{-1})})
           .output("y")
           .build(),
       "The attribute 'batch_dims' of GatherND('g') holds -1; the operator takes values from 0 to 64!"},
      {"a required attribute absent", relu().node("Cast", {"y"}, {"z"}, "cast").build(),
       "Cast('cast') has no attribute 'to'; the operator requires it!"},
      {"Scan without num_scan_inputs",
       ModelBuilder(11)
           .input("x", {{2}})
           .node("Scan", {"x"}, {"y"}, "scan", {attr("body", scan_body)})
           .output("y")
           .build(),
       "Scan('scan') has no attribute 'num_scan_inputs'; the operator requires it!"},
      {"Scan scanning more inputs than it has",
       ModelBuilder(11)
           .input("x", {{2}})
           .node("Scan", {"x"}, {"y"}, "scan", {attr("body", scan_body), attr("num_scan_inputs", int64_t{2})})
           .output("y")
           .build(),
       "The attribute 'num_scan_inputs' of Scan('scan') is 2; the node has 1 inputs to scan!"},
      {"a split size of 0",
       ModelBuilder(13)
           .input("x", {{4}})
           .init("s", Array::from_vector(std::vector<int64_t>{0}, {}), false)
           .node("SplitToSequence", {"x", "s"}, {"y"}, "split")
           .output("y")
           .build(),
       "The input 's' of SplitToSequence('split') holds the size 0; the operator takes sizes of at least 1!"},
      {"a shape operand too long", shape_operand("ConstantOfShape", {{100000000}}),
       "The input 's' of ConstantOfShape('n') gives a shape of 100000000 dimensions, more than the 64 the toolkit "
       "takes!"},
      {"an Expand's shape too long", shape_operand("Expand", {{65}}),
       "The input 's' of Expand('n') gives a shape of 65 dimensions, more than the 64 the toolkit takes!"},
  };
  for (const auto& c : cases) {
    // The second pass shows that the checks descend into sub-graphs. It also has them look
    // outward: in the Expand and LayerNormalization cases the node sits in the branch while the
    // input whose shape decides the refusal is declared in the graph around it.
    for (const bool branch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (branch ? " (in a branch)" : ""));
      // The case is const, so the placeholder is filled in on a copy. Messages that spell out 'g',
      // or name just the node, have no placeholder and must read the same at both depths.
      std::string want = c.refusal;
      replace_all(want, "{g}", branch ? "b" : "g");
      EXPECT_EQ(refusal(branch ? in_branch(c.model) : c.model), want);
    }
  }
}

// What a valid model may hold passes the checks, reads, and builds its graph.
TEST(ReadChecks, ValidOddModelsPass) {
  onnx::GraphProto outer_reader;  // a branch reading the outer 'x'
  GraphBuilder(&outer_reader, "b").node("Neg", {"x"}, {"t"}, "neg").output("t");
  auto external = ModelBuilder().input("x", {{1, 4}}).node("MatMul", {"x", "w"}, {"y"}, "mm").output("y").build();
  {
    onnx::TensorProto& w = *external.mutable_graph()->add_initializer();
    // This assignment replaces the whole tensor, so the external location has to be set after it.
    w = tensor("w", kF, {4, 4});
    w.set_data_location(onnx::TensorProto::EXTERNAL);
    auto* e = w.add_external_data();
    e->set_key("location");
    e->set_value("missing.bin");  // refused at load beside the model, stood in for without a model path
  }
  // The callable decides which typed field is filled and is applied once per stored value. The
  // count is in stored values, not elements: complex64 with shape (2,) takes 4 calls, and the
  // uint32 scalar with no dimensions takes 1.
  auto typed = [](int32_t type, int values, std::vector<int64_t> dims, auto add) {
    onnx::TensorProto t = tensor("k", type, std::move(dims));
    for (int i = 0; i < values; ++i) add(t);
    // k is the tensor under test and feeds the output directly; x is declared but read by no node.
    auto m = ModelBuilder().input("x", {{2}}).node("Identity", {"k"}, {"y"}, "id").output("y").build();
    *m.mutable_graph()->add_initializer() = t;
    return m;
  };
  auto i32 = [](onnx::TensorProto& t) { t.add_int32_data(1); };
  auto u64 = [](onnx::TensorProto& t) { t.add_uint64_data(1); };
  auto str = [](onnx::TensorProto& t) { t.add_string_data("a"); };
  auto f32 = [](onnx::TensorProto& t) { t.add_float_data(1); };
  // Shape (2, 0) has no elements and needs 0 bytes, so an empty raw data field is the right size.
  // The case before it in the table covers the same shape with no data at all.
  onnx::TensorProto empty_raw = tensor("e", kF, {2, 0});
  empty_raw.set_raw_data("");
  // The sizes are consistent, so nothing but the attributes is tried. Two input channels in 2
  // groups leave 1 channel per filter. A kernel of 3 with dilation 2 spans 5, so Conv gives (9 + 2
  // - 5) / 2 + 1 = 4 per side, and the pool with stride 2 gives 2.
  auto window = ModelBuilder()
                    .input("x", {{1, 2, 9, 9}})
                    .init("w", iota({2, 1, 3, 3}), false)
                    .node("Conv", {"x", "w"}, {"c"}, "conv",
                          {attr("strides", std::vector<int64_t>{2, 2}), attr("dilations", std::vector<int64_t>{2, 2}),
                           attr("pads", std::vector<int64_t>{1, 1, 1, 1}), attr("group", int64_t{2})})
                    .node("MaxPool", {"c"}, {"y"}, "pool",
                          {attr("kernel_shape", std::vector<int64_t>{2, 2}),
                           attr("auto_pad", std::string("SAME_UPPER")), attr("strides", std::vector<int64_t>{2, 2})})
                    .output("y")
                    .build();
  struct Case {
    const char* name;
    onnx::ModelProto model;
    bool builds = true;  // false: passes the checks, and another part of the toolkit refuses it
  };
  const std::vector<Case> cases = {
      {"symbolic dimensions", relu({{"N", 3}}).build()},
      {"nodes in reverse order", ModelBuilder()
                                     .input("x", {{2}})
                                     .node("Neg", {"a"}, {"y"}, "neg")
                                     .node("Relu", {"x"}, {"a"}, "relu")
                                     .output("y")
                                     .build()},
      {"a branch reading an outer value",
       ModelBuilder()
           .input("x", {{2}})
           .input("c", std::vector<int64_t>{}, kBool)
           .node("If", {"c"}, {"y"}, "if", {attr("then_branch", outer_reader), attr("else_branch", outer_reader)})
           .output("y")
           .build()},
      {"an initializer that is also a graph input",
       ModelBuilder().input("x", {{2}}).init("k", iota({2})).node("Add", {"x", "k"}, {"y"}, "add").output("y").build()},
      {"a zero-size tensor without data", ModelBuilder()
                                              .input("x", {{2, 3}})
                                              .init_held_apart("e", DType::float32, {2, 0})
                                              .node("Concat", {"x", "e"}, {"y"}, "cat", {attr("axis", int64_t{1})})
                                              .output("y")
                                              .build()},
      {"a zero-size tensor of empty raw data",
       [&] {
         // A lambda called on the spot, because the tensor must be added after build and the table
         // needs a finished model.
         auto m = ModelBuilder()
                      .input("x", {{2, 3}})
                      .node("Concat", {"x", "e"}, {"y"}, "cat", {attr("axis", int64_t{1})})
                      .output("y")
                      .build();
         *m.mutable_graph()->add_initializer() = empty_raw;
         return m;
       }()},
      {"a weight held apart",
       ModelBuilder()
           .input("x", {{1, 4}})
           .init_held_apart("w", DType::float32, {4, 4})
           .node("MatMul", {"x", "w"}, {"y"}, "mm")
           .output("y")
           .build(),
       false},  // in a file, without its store: the checker's
      {"a weight in a missing external file", external, false},
      {"float16 in int32_data", typed(onnx::TensorProto::FLOAT16, 2, {2}, i32)},
      {"bool in int32_data", typed(kBool, 3, {3}, i32)},
      {"uint32 in uint64_data", typed(onnx::TensorProto::UINT32, 1, {}, u64)},
      {"strings", typed(onnx::TensorProto::STRING, 2, {1, 2}, str)},
      {"complex64, two floats an element", typed(onnx::TensorProto::COMPLEX64, 4, {2}, f32), false},
      {"window attributes in range", window},
      {"an ml node with its input", ml_node(make_node("LabelEncoder", {"x"}, {"y"}, "le",
                                                      {attr("keys_int64s", std::vector<int64_t>{1}),
                                                       attr("values_int64s", std::vector<int64_t>{2})}))},
      {"LayerNormalization's default axis", ModelBuilder(17)
                                                .input("x", {{2, 3}})
                                                .input("s", {{3}})
                                                .node("LayerNormalization", {"x", "s"}, {"y"}, "ln")
                                                .output("y")
                                                .build()},
  };
  // One directory serves the whole test; each case overwrites the same m.onnx before reading it
  // back.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.model), "");
    EXPECT_EQ(refusal(in_branch(c.model)), "");
    const std::string path = dir.file("m.onnx");
    // Going through a file puts the model through the reader as well, not just through the check
    // called directly above.
    write_file_atomic(path, c.model.SerializeAsString());
    // Declared outside the macro, whose statement has its own scope, because the graph is built
    // from it further down.
    onnx::ModelProto read;
    ASSERT_NO_THROW(read = read_onnx_model(path));
    if (!c.builds) continue;
    IRGraphOptions options;
    options.settings.ori_model_path = path;
    // The store starts empty, so a case that builds has to bring the data of its tensors in the
    // model itself.
    options.initializer_dat = std::make_shared<WeightStore>();
    // Turning the exception into a recorded failure lets the loop go on to the remaining cases and
    // keeps the case name in the report.
    try {
      IRGraph ir(read, options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // The stand-in for the missing external weight, without a model path.
  const std::string path = dir.file("ext.onnx");
  write_file_atomic(path, external.SerializeAsString());
  IRGraphOptions options;
  options.initializer_dat = std::make_shared<WeightStore>();
  IRGraph ir(read_onnx_model(path), options);
  EXPECT_EQ(ir.weights_missing, std::vector<std::string>{"w"});
  EXPECT_EQ(ir.get_shape("y"), (DimList{int64_t{1}, int64_t{4}}));
}

// A tensor without its data (held apart, or stood in for) reaches the library's inference as a
// value of its type: an inference that reads data (TopK's K, Range's bounds) passes over it
// instead of reading past what it parsed, and the rest is inferred.
TEST(ReadChecks, TheInferenceTakesTensorsWithoutTheirData) {
  // k declares one int64 element but holds none, and TopK needs that value to size its outputs.
  // The outputs are left untyped so that inference has to work them out. Relu does not depend on k
  // and shows whether the rest of the graph is still reached.
  const auto topk = ModelBuilder(11)
                        .input("x", {{4}})
                        .init_held_apart("k", DType::int64, {1})
                        .node("TopK", {"x", "k"}, {"v", "i"}, "topk")
                        .node("Relu", {"x"}, {"r"}, "relu")
                        .output("v", std::nullopt, kUntyped)
                        .output("i", std::nullopt, kUntyped)
                        .output("r", std::nullopt, kUntyped)
                        .build();
  EXPECT_EQ(refusal(topk), "");
  // Inference writes its results into the model it is given, so it gets a copy and topk stays as
  // built for the graph below.
  onnx::ModelProto inferred = topk;
  std::string error;
  EXPECT_TRUE(onnx_infer_shapes(inferred, &error)) << error;
  // Here the data is supplied from outside the model: K is 2, kept under the initializer's name.
  auto store = std::make_shared<WeightStore>();
  store->emplace("k", int64s({2}));
  IRGraph ir(topk, IRGraphOptions{.initializer_dat = store});
  EXPECT_EQ(ir.get_shape("r"), (DimList{int64_t{4}}));
  // Range's three operands are scalars without data, so the length of y cannot be computed. What
  // is asserted is that inference still succeeds, not a shape.
  const auto range = ModelBuilder(11)
                         .init_held_apart("a", DType::int64, {})
                         .init_held_apart("b", DType::int64, {})
                         .init_held_apart("d", DType::int64, {})
                         .node("Range", {"a", "b", "d"}, {"y"}, "range")
                         .output("y", std::nullopt, kUntyped)
                         .build();
  EXPECT_EQ(refusal(range), "");
  inferred = range;
  EXPECT_TRUE(onnx_infer_shapes(inferred, &error)) << error;
}

// The guards wrap the inference functions: an operator without one of its own, inferred
// through its function body (GreaterOrEqual-12), is inferred as before.
TEST(ReadChecks, AnOperatorInferredThroughItsFunctionBodyStillIs) {
  // k has shape (1,) and broadcasts against x of shape (2,), so the result must have 2 elements.
  // The output is declared without type or shape, hence what is read below was put there by
  // inference.
  auto m = ModelBuilder(12)
               .input("x", {{2}})
               .init("k", floats({0.5f}), false)
               .node("GreaterOrEqual", {"x", "k"}, {"y"}, "ge")
               .output("y", std::nullopt, kUntyped)
               .build();
  std::string error;
  // Assertions and not expectations, as the lines after them read fields that are meaningful only
  // if inference has filled them in.
  ASSERT_TRUE(onnx_infer_shapes(m, &error)) << error;
  ASSERT_EQ(m.graph().output(0).type().tensor_type().elem_type(), kBool);
  EXPECT_EQ(m.graph().output(0).type().tensor_type().shape().dim(0).dim_value(), 2);
}

// The crafted files of the library's sweep (tests/fuzz/cases/onnx/sweep-*), each refused
// with its message when read.
TEST(ReadChecks, TheSweepFilesAreRefusedWithTheirMessages) {
  // The dimension is 2^62, far above the per-dimension bound. Several operators share this text
  // because the refusal concerns the declared input, whichever node reads it.
  const std::string big =
      "The value 'x0' the graph 'g' declares has the dimension 4611686018427387904 at axis 2, more than the "
      "2147483647 the toolkit takes!";
  // Names the graph 'scanL0', since these nodes sit in a nested graph. The quotes after the
  // operator are empty because the nodes have no name.
  auto undeclared = [](const char* op) {
    return fmt::format(
        "The input 'undeclared0' of {}('') in the graph 'scanL0' is declared nowhere: no graph input, initializer or "
        "node output of that graph or one around it has that name!",
        op);
  };
  auto absent = [](const char* op) {
    return fmt::format("The input 0 ('X') of {}('') is empty; the operator requires it!", op);
  };
  // This message and the two after it name a node but no graph, so one text serves both the -sub
  // and the -top file of an operator.
  const std::string block =
      "The attribute 'blocksize' of DepthToSpace('') holds 4294967296; the operator takes values from 1 to 2147483647!";
  const std::string rank0 =
      "The attribute 'axis' of LayerNormalization('') is -1 (its default), outside the 0 dimensions of its input 'x0'!";
  const std::string split =
      "The input 'x1' of SplitToSequence('') holds the size 0; the operator takes sizes of at least 1!";
  // An initializer's message does name its graph, so the text is built for 'scanL0' in the nested
  // file and for 'g' in the top one.
  auto topk = [](const char* g) {
    return fmt::format(
        "The initializer 'x1' of the graph '{}' holds 0 bytes of raw data; its shape (1,) of element type INT64 "
        "needs 8!",
        g);
  };
  // Keys are file names without their sweep- prefix. The key tells which operator a file was made
  // for, not which check refuses it: the gathernd files are stopped by a negative dimension before
  // GatherND's own attributes matter.
  const std::map<std::string, std::string> cases = {
      {"averagepool-hang-top", big},
      {"categorymapper-segv-sub", undeclared("CategoryMapper")},
      {"categorymapper-segv-top", absent("CategoryMapper")},
      {"conv-hang-top", big},
      {"convinteger-hang-top", big},
      // A LayerNormalization axis in a Scan body (its name aside, it holds no second import).
      {"default-domain-second-import-segv-sub",
       "The attribute 'axis' of LayerNormalization('') is -1000, outside the 4 dimensions of its input 'x'!"},
      {"depthtospace-fpe-sub", block},
      {"depthtospace-fpe-top", block},
      {"dictvectorizer-segv-sub", undeclared("DictVectorizer")},
      {"dictvectorizer-segv-top", absent("DictVectorizer")},
      {"gathernd-segv-sub",
       "The value 'x0' the graph 'outer' declares has the dimension -1 at axis 0; a dimension cannot be negative!"},
      {"gathernd-segv-top",
       "The initializer 'x1' of the graph 'g' has the dimension -1 at axis 0; a dimension cannot be negative!"},
      {"labelencoder-segv-sub", undeclared("LabelEncoder")},
      {"labelencoder-segv-top", absent("LabelEncoder")},
      {"layernormalization-segv-sub", rank0},
      {"layernormalization-segv-top", rank0},
      {"lppool-hang-top", big},
      {"maxpool-hang-top", big},
      {"qlinearconv-hang-top", big},
      // Range's bounds hold no data: the inference passes over them; the checker refuses them.
      {"range-segv-top",
       "The ONNX checker rejects the model: TensorProto (tensor name: x0) should contain one and only one value "
       "field."},
      {"reshape-13-fpe-top",
       "The value 'x0' the graph 'g' declares has the dimension -9223372036854775808 at axis 0; a dimension cannot "
       "be negative!"},
      {"reshape-14-fpe-top",
       "The value 'x0' the graph 'g' declares has the dimension -9223372036854775808 at axis 0; a dimension cannot "
       "be negative!"},
      {"reshape-5-fpe-top",
       "The value 'x0' the graph 'g' declares has the dimension -1 at axis 0; a dimension cannot be negative!"},
      {"splittosequence-fpe-sub", split},
      {"splittosequence-fpe-top", split},
      {"topk-segv-sub", topk("scanL0")},
      {"topk-segv-top", topk("g")},
  };
  const std::filesystem::path folder = std::filesystem::path(VEXA_SOURCE_DIR) / "tests/fuzz/cases/onnx";
  size_t seen = 0;
  // The iteration order of a directory is unspecified, so files are matched by name and not by
  // position.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The folder may hold other files too; those are passed over and not counted.
    if (!name.starts_with("sweep-")) continue;
    ++seen;
    SCOPED_TRACE(name);
    // Six characters are the length of the prefix: sweep-topk-segv-top is looked up as
    // topk-segv-top.
    const auto it = cases.find(name.substr(6));
    // A sweep file without an entry ends the test here, before the iterator is dereferenced.
    // Adding such a file therefore calls for adding its message to the table.
    ASSERT_NE(it, cases.end());
    try {
      IRGraphOptions options;
      options.settings.ori_model_path = e.path().string();
      options.initializer_dat = std::make_shared<WeightStore>();
      // Reading and building share one try block, so a refusal from either is compared with the
      // table. Reaching the next line means that neither threw.
      IRGraph ir(read_onnx_model(e.path().string()), options);
      ADD_FAILURE() << "read";
    } catch (const ValueError& err) {
      EXPECT_EQ(std::string(err.what()), it->second);
    }
  }
  // The lookup above proves that each file has an entry; equal counts prove the reverse, that no
  // entry has lost its file. It also keeps the test from passing on a folder without sweep files.
  EXPECT_EQ(seen, cases.size());
}

}  // namespace
}  // namespace vexa
