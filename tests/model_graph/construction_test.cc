// Graph construction: settings and the tables every rebuild derives.
#include <functional>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

onnx::ModelProto relu_model() {
  return ModelBuilder().input("x", {{1, 3}}).output("y", {{1, 3}}).node("Relu", {"x"}, {"y"}, "r").build();
}

TEST(IRGraphConstruction, DefaultSettings) {
  IRGraph ir(relu_model());
  EXPECT_EQ(ir.opt_level, 3);
  EXPECT_FALSE(ir.check);
  EXPECT_FALSE(ir.verbose);
  EXPECT_FALSE(ir.qat);
  EXPECT_EQ(ir.npu_target, NpuTarget::lite);
  EXPECT_EQ(ir.initializer_dat, nullptr);
  EXPECT_FALSE(ir.dynamic_shapes);
  EXPECT_FALSE(ir.op_target);
  EXPECT_FALSE(ir.share_weights);
  EXPECT_FALSE(ir.ori_model_path);
  EXPECT_TRUE(ir.weights_for_align.empty());
  EXPECT_EQ(ir.n_dynamic, 0);
  EXPECT_FALSE(ir.dynamic_idx);
  EXPECT_EQ(ir.expand_batch_size, 1);
  EXPECT_EQ(ir.unsqueeze_2d_mode, "1A1B");
  EXPECT_EQ(ir.opset, 13);
  EXPECT_EQ(&ir.graph(), &ir.model.graph());
  EXPECT_EQ(&ir.node(), &ir.model.graph().node());
}

TEST(IRGraphConstruction, ShapeSetCountFromFirstEntry) {
  struct Case {
    const char* name;
    std::optional<DynamicShapes> shapes;
    int64_t n;
  };
  DimList s = {int64_t{1}, int64_t{3}};
  DynamicShapes two;
  two["x"] = ShapeSets{s, s};
  two["z"] = ShapeSets{s};
  DynamicShapes none_listed;
  none_listed["x"] = ShapeSets{};
  const std::vector<Case> cases = {
      {"first entry counts", two, 2}, {"empty map", DynamicShapes{}, 0}, {"no shape listed", none_listed, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraphOptions o;
    o.dynamic_shapes = c.shapes;
    IRGraph ir(relu_model(), o);
    EXPECT_EQ(ir.n_dynamic, c.n);
  }
}

TEST(IRGraphConstruction, ModelWithoutOpsetIsRefused) {
  auto m = relu_model();
  m.clear_opset_import();
  EXPECT_THROW(IRGraph{m}, ValueError);
}

// x -> MatMul(w) -> t -> Relu -> y, w an initializer declared as input.
TEST(IRGraphTables, DerivedTablesOfASmallGraph) {
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .init("w", iota({4, 4}))
               .node("MatMul", {"x", "w"}, {"t"}, "mm")
               .node("Relu", {"t"}, {"y"}, "relu")
               .output("y", {{1, 4}})
               .build();
  IRGraph ir(m);
  EXPECT_EQ(ir.consts, std::vector<std::string>{"w"});
  EXPECT_EQ(ir.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(ir.inputs_with_const, (std::vector<std::string>{"x", "w"}));
  EXPECT_EQ(ir.outputs, std::vector<std::string>{"y"});
  EXPECT_EQ(ir.nodes.names(), (std::vector<std::string>{"mm", "relu"}));
  EXPECT_FALSE(ir.operands.contains("w"));
  const Operand& t = ir.operands.at("t");
  EXPECT_EQ(t.input, &ir.node()[0]);
  ASSERT_EQ(t.outputs.size(), 1u);
  EXPECT_EQ(t.outputs[0], &ir.node()[1]);
  EXPECT_EQ(t.shape, (DimList{1, 4}));
  EXPECT_EQ(t.dtype, DType::float32);
  EXPECT_EQ(ir.operands.at("x").input, nullptr);
  EXPECT_EQ(ir.n_bytes, 64);
  EXPECT_EQ(ir.can_frees, (std::vector<std::vector<std::string>>{{"x"}, {"t"}}));
  EXPECT_EQ(ir.operands.at("t").used_cnt, 1);
}

TEST(IRGraphTables, FirstDescriptionOfANameWins) {
  // y is a graph output [1, 3] and has a contradicting value info entry.
  auto m = ModelBuilder()
               .input("x", {{1, 3}})
               .node("Relu", {"x"}, {"y"}, "r")
               .node("Neg", {"y"}, {"z"}, "n")
               .output("y", {{1, 3}})
               .output("z", {{1, 3}})
               .value_info("y", {{7}})
               .build();
  IRGraph ir(m);
  EXPECT_EQ(ir.operands.at("y").shape, (DimList{1, 3}));
  // y is read by n and is a graph output: freed at n all the same.
  EXPECT_EQ(ir.can_frees[1], std::vector<std::string>{"y"});
}

TEST(IRGraphTables, CleanUpDropsTheValueInfosNoNodeReads) {
  // "a" is read (kept), "gone" names no tensor of a node and "y" is a graph output (both
  // dropped; the output keeps its entry); "d" is only written: dropped, then described
  // again by the inference, behind the others. An earlier description of a name described
  // twice is not the clean-up's table entry and stays.
  struct Case {
    const char* name;
    std::vector<std::string> described, kept;
  };
  const std::vector<Case> cases = {
      {"distinct names", {"gone", "d", "a", "y"}, {"a", "d"}},
      {"a name described twice", {"gone", "a", "gone", "y"}, {"gone", "a", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {{1, 3}})
        .node("Relu", {"x"}, {"a"}, "r0")
        .node("Relu", {"a"}, {"y"}, "r1")
        .node("Neg", {"x"}, {"d"}, "r2")
        .output("y", {{1, 3}});
    for (const auto& name : c.described) b.value_info(name, {{1, 3}});
    IRGraph ir(b.build());
    std::vector<std::string> kept;
    for (const auto& vi : ir.graph().value_info()) kept.push_back(vi.name());
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(ir.graph().output_size(), 1);
    EXPECT_EQ(ir.graph().output(0).name(), "y");
  }
}

// The records outlive a rebuild: after edits they must read as those of a graph built afresh
// from the edited model (same names in the same order, same links and shapes).
void expect_records_of_a_fresh_graph(const IRGraph& ir) {
  const IRGraph fresh(ir.model);
  ASSERT_EQ(ir.operands.keys(), fresh.operands.keys());
  for (const auto& [name, want] : fresh.operands) {
    SCOPED_TRACE(name);
    const Operand& got = ir.operands.at(name);
    EXPECT_EQ(got.input ? got.input->name() : "", want.input ? want.input->name() : "");
    EXPECT_EQ(reader_names(got), reader_names(want));
    EXPECT_EQ(got.shape, want.shape);
    EXPECT_EQ(got.dtype, want.dtype);
    EXPECT_EQ(got.used_cnt, want.used_cnt);
    EXPECT_EQ(got.swap_up, want.swap_up);
  }
  EXPECT_EQ(ir.can_frees, fresh.can_frees);
}

TEST(IRGraphTables, RebuiltRecordsEqualAFreshGraphs) {
  auto m = ModelBuilder()
               .input("x", {{1, 3}})
               .init("w", iota({1, 3}))
               .node("Relu", {"x"}, {"a"}, "r")
               .node("Neg", {"a"}, {"b"}, "n0")
               .node("Neg", {"b"}, {"c"}, "n1")
               .node("Add", {"c", "w"}, {"d"}, "add")
               .node("Mul", {"d", "a"}, {"y"}, "mul")
               .output("y", {{1, 3}})
               .build();
  IRGraph ir(m);
  ASSERT_TRUE(ir.replace_value("c", "a"));
  ir.remove_nodes({&ir.node()[1], &ir.node()[2]});
  ir.insert_node(ir.index(ir.node()[1]) + 1, make_node("Sigmoid", {"d"}, {"e"}, "sig"));
  ir.node().Mutable(ir.node().size() - 1)->set_input(0, "e");
  ir.rebuild();
  expect_records_of_a_fresh_graph(ir);
  EXPECT_FALSE(ir.operands.contains("b"));
}

TEST(IRGraphTables, RebuildDropsTheOmittedOutputOfANodeRemovedFromTheModel) {
  // A GRU whose omitted Y and Y_h feed nothing, beside a Resize whose omitted roi and scales
  // read the empty name: once a pass erases the GRU from the model, no record may name it.
  auto m = ModelBuilder()
               .input("x", {{4, 1, 8}})
               .init("w", iota({1, 18, 8}))
               .init("r", iota({1, 18, 6}))
               .init("sizes", Array::from_vector<int64_t>({4, 1, 16}))
               .node("GRU", {"x", "w", "r"}, {"", "h"}, "gru", {attr("hidden_size", int64_t{6})})
               .node("Resize", {"x", "", "", "sizes"}, {"y"}, "resize")
               .output("y", {{4, 1, 16}})
               .build();
  IRGraph ir(m);
  ASSERT_EQ(ir.operands.at("").input->name(), "gru");
  ir.node().DeleteSubrange(0, 1);
  ir.rebuild();
  expect_records_of_a_fresh_graph(ir);
  EXPECT_TRUE(ir.pre_nodes("").empty());
}

TEST(IRGraphTables, InputThatIsAlsoAnOutputKeepsBothEntries) {
  auto m = ModelBuilder()
               .input("a", {{1, 3}})
               .input("b", {{1, 3}})
               .node("Add", {"a", "b"}, {"y"}, "add")
               .output("y", {{1, 3}})
               .output("b", {{1, 3}})
               .build();
  IRGraph ir(m);
  EXPECT_EQ(ir.inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ir.outputs, (std::vector<std::string>{"y", "b"}));
  ASSERT_EQ(ir.graph().output_size(), 2);
  EXPECT_EQ(ir.graph().output(1).name(), "b");
}

TEST(IRGraphTables, SequenceTypedTensorHasElementTypeAndNoShape) {
  auto m = ModelBuilder(13)
               .input("x", {{4, 2}})
               .init("i", Array::scalar<int64_t>(0))
               .node("SplitToSequence", {"x"}, {"s"}, "split")
               .node("SequenceAt", {"s", "i"}, {"y"}, "at")
               .output("y")
               .build();
  IRGraph ir(m);
  const Operand& s = ir.operands.at("s");
  EXPECT_EQ(s.dtype, DType::float32);
  EXPECT_FALSE(s.shape);  // a sequence has no tensor shape
}

TEST(IRGraphTables, UntypedValueInfoIsWarnedAndInferredAgain) {
  auto m = ModelBuilder()
               .input("x", {{2, 3}})
               .node("Relu", {"x"}, {"t"}, "a")
               .node("Neg", {"t"}, {"y"}, "b")
               .output("y", {{2, 3}})
               .build();
  auto* bad = m.mutable_graph()->add_value_info();
  bad->set_name("t");
  IRGraph ir(m);
  EXPECT_EQ(ir.operands.at("t").shape, (DimList{2, 3}));
  EXPECT_EQ(ir.operands.at("t").dtype, DType::float32);
}

// The rebuild's test of whether a type part is given answers as the serialized size does,
// at the edges: fields set to their defaults, an empty shape, only an unknown field.
TEST(IRGraphTables, TypePartIsGivenWhenItWouldSerialize) {
  std::vector<onnx::TypeProto> types(6);
  types[1].mutable_tensor_type()->set_elem_type(0);
  types[2].mutable_tensor_type()->mutable_shape();
  types[3].mutable_tensor_type()->mutable_unknown_fields()->AddVarint(99, 1);
  types[4].mutable_sequence_type()->mutable_elem_type();
  types[5].mutable_sequence_type()->mutable_unknown_fields()->AddVarint(99, 1);
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(graph_detail::holds_fields(types[i].tensor_type()), types[i].tensor_type().ByteSizeLong() > 0);
    EXPECT_EQ(graph_detail::holds_fields(types[i].sequence_type()), types[i].sequence_type().ByteSizeLong() > 0);
  }
}

TEST(IRGraphTables, NodeInputWithoutDescriptionAndOmittedOptionals) {
  // Clip with an omitted min and a max that nothing describes; Dropout with an omitted mask.
  // A symbolic batch keeps the model checker away from the dangling input.
  auto m = ModelBuilder()
               .input("x", {"N"})
               .node("Clip", {"x", "", "hi"}, {"c"}, "clip")
               .node("Dropout", {"c"}, {"y", ""}, "drop")
               .output("y")
               .build();
  IRGraph ir(m);
  EXPECT_FALSE(ir.operands.contains("") && !ir.operands.at("").outputs.empty());
  const Operand& hi = ir.operands.at("hi");
  EXPECT_EQ(hi.input, nullptr);
  EXPECT_FALSE(hi.dtype);
  ASSERT_EQ(hi.outputs.size(), 1u);
  EXPECT_EQ(hi.outputs[0]->name(), "clip");
  ASSERT_TRUE(ir.operands.contains(""));
  EXPECT_EQ(ir.operands.at("").input->name(), "drop");
}

TEST(IRGraphTables, NodeReadingATensorTwiceIsListedTwice) {
  auto m = ModelBuilder().input("x", {{2}}).node("Add", {"x", "x"}, {"y"}, "add").output("y").build();
  IRGraph ir(m);
  EXPECT_EQ(ir.operands.at("x").outputs.size(), 2u);
  EXPECT_EQ(ir.operands.at("x").used_cnt, 2);
  EXPECT_EQ(ir.can_frees[0], std::vector<std::string>{"x"});
}

TEST(IRGraphTables, QatAndRefusedOperators) {
  auto qat = ModelBuilder()
                 .input("x", {{2}})
                 .init("s", Array::scalar<float>(0.5f))
                 .init("z", Array::scalar<uint8_t>(0))
                 .node("QuantizeLinear", {"x", "s", "z"}, {"q"}, "q")
                 .node("DequantizeLinear", {"q", "s", "z"}, {"y"}, "dq")
                 .output("y")
                 .build();
  EXPECT_TRUE(IRGraph(qat).qat);

  auto seq = ModelBuilder()
                 .input("x", {{2}})
                 .node("SequenceConstruct", {"x"}, {"s"}, "sc")
                 .node("SequenceLength", {"s"}, {"y"}, "len")
                 .output("y")
                 .build();
  try {
    IRGraph ir(seq);
    FAIL() << "SequenceConstruct accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The Op of 'SequenceConstruct' is not supported yet, please remove it and try again!");
  }

  // The scan ends at the first custom operator: what follows is neither refused nor QAT.
  auto custom_first = ModelBuilder()
                          .input("x", {{2}})
                          .init("s", Array::scalar<float>(0.5f))
                          .init("z", Array::scalar<uint8_t>(0))
                          .node("Reshape_", {"x"}, {"r"}, "custom")
                          .node("QuantizeLinear", {"r", "s", "z"}, {"q"}, "q")
                          .node("SequenceConstruct", {"q"}, {"t"}, "sc")
                          .node("SequenceLength", {"t"}, {"y"}, "len")
                          .output("y")
                          .build();
  const IRGraph ir(custom_first);
  EXPECT_TRUE(ir.has_op_extensions);
  EXPECT_FALSE(ir.qat);
}

TEST(IRGraphTables, WeightByteCount) {
  auto m = ModelBuilder()
               .input("x", {{2}})
               .init("a", Array::scalar<double>(1.0))
               .init("b", iota({2}, DType::int16))
               .node("Add", {"x", "a"}, {"t"}, "add")
               .node("Add", {"b", "b"}, {"u"}, "add2")
               .output("t")
               .output("u")
               .build();
  EXPECT_EQ(IRGraph(m).n_bytes, 8 + 4);
  EXPECT_EQ(IRGraph(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}).output("y").build()).n_bytes, 0);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// A value whose type the graph does not take: the refusal keeps its words and names the node
// that makes the value, the type found and why it is not taken.
TEST(IRGraphConstruction, ValueTypesNotTakenNameTheValuesMaker) {
  struct Case {
    std::string name;
    std::function<void(onnx::TypeProto&)> type;  // of the output y of the Relu "r"
    std::string error;
  };
  const std::string unknown = "Unknow elem_type for y! It is the output of node 'r' (Relu), and its value info holds ";
  const std::string taken = "; the toolkit takes values of tensor and sequence types only.";
  const std::vector<Case> cases = {
      {"map", [](onnx::TypeProto& t) { t.mutable_map_type()->set_key_type(onnx::TensorProto::INT64); },
       unknown + "a map type" + taken},
      {"optional", [](onnx::TypeProto& t) { t.mutable_optional_type()->mutable_elem_type()->mutable_tensor_type(); },
       unknown + "an optional type" + taken},
      {"sparse", [](onnx::TypeProto& t) { t.mutable_sparse_tensor_type()->set_elem_type(1); },
       unknown + "a sparse tensor type" + taken},
      {"opaque", [](onnx::TypeProto& t) { t.mutable_opaque_type()->set_name("o"); },
       unknown + "an opaque type" + taken},
      {"none", [](onnx::TypeProto&) {},
       "Unknow elem_type for y! It is the output of node 'r' (F of the domain 'local'), and its value info holds no "
       "type: ONNX's inference gave it none (the operator of a model-local function or of another domain, or "
       "attributes its inference does not take)" +
           taken},
      {"float8", [](onnx::TypeProto& t) { t.mutable_tensor_type()->set_elem_type(17); },
       "ONNX element type 17 has no array element type: the value 'y', the output of node 'r' (Relu), is of the "
       "element type 17 (FLOAT8E4M3FN), which the toolkit does not take (it takes the types of ONNX 1.12 and int4, "
       "uint4)."},
      {"no such code", [](onnx::TypeProto& t) { t.mutable_tensor_type()->set_elem_type(99); },
       "ONNX element type 99 has no array element type: the value 'y', the output of node 'r' (Relu), is of the "
       "element type 99 (no ONNX version names it), which the toolkit does not take (it takes the types of ONNX 1.12 "
       "and int4, uint4)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = relu_model();
    onnx::ValueInfoProto& y = *m.mutable_graph()->mutable_output(0);
    y.clear_type();
    c.type(*y.mutable_type());
    if (c.name == "none") {  // an operator whose inference ONNX does not know
      m.mutable_graph()->mutable_node(0)->set_op_type("F");
      m.mutable_graph()->mutable_node(0)->set_domain("local");
      auto* op = m.add_opset_import();
      op->set_domain("local");
      op->set_version(1);
    }
    std::string error;
    try {
      IRGraph ir(m);
    } catch (const ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace vexa
