// Border clean-ups before the annotations: dtype conversions and Reshapes behind graph inputs
// and in front of graph outputs (with the cases where a removal would leave a graph output
// without a producer), and activations that quantisation makes redundant. Every result
// passes the ONNX checker and keeps a producer for every graph output.
#include <onnx/checker.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using test::ModelBuilder;
using test::node_of;
using test::op_types;
using test::Strings;
using ::testing::HasSubstr;

// Second line of each expected warning. The tests match it with its indent, 23 spaces for an input
// dtype, 22 for an output dtype and 18 for a shape, so a change to the wording or the spacing
// breaks them.
const std::string kHint = "Please take care of this change when deploy vexa model with Runtime API!";

// The model passes the ONNX checker (the system's own operators in a domain of their own,
// which the checker does not know) and every graph output has a producer.
void expect_valid(const IRGraph& ir) {
  // Work on a copy: the domains set below serve the checker alone and must not leak into the graph
  // under test.
  onnx::ModelProto m = ir.model;
  bool custom = false;
  for (auto& n : *m.mutable_graph()->mutable_node())
    if (n.op_type().starts_with("ux")) {
      n.set_domain("vexa.test");
      custom = true;
    }
  if (custom) {
    // The checker wants an opset import for each domain that nodes use, so the test domain is
    // declared as soon as one node has been moved into it.
    auto* o = m.add_opset_import();
    o->set_domain("vexa.test");
    o->set_version(1);
  }
  EXPECT_NO_THROW(onnx::checker::check_model(m));
  // Only node outputs count as producers here, so a graph output that merely shares its name with
  // a graph input or an initializer fails this check.
  for (const auto& out : m.graph().output()) {
    bool produced = false;
    for (const auto& n : m.graph().node())
      for (const auto& o : n.output()) produced |= o == out.name();
    EXPECT_TRUE(produced) << "graph output " << out.name() << " has no producer";
  }
}

Strings inputs_of(const IRGraph& ir, const std::string& name) {
  const auto& n = node_of(ir, name);
  return Strings(n.input().begin(), n.input().end());
}
Strings outputs_of(const IRGraph& ir, const std::string& name) {
  const auto& n = node_of(ir, name);
  return Strings(n.output().begin(), n.output().end());
}

// The defaults describe a tensor that qualifies for activation removal: int8, a minimum of 0 and a
// scale that equals that of any other default record. Tests vary one argument at a time to break a
// single condition. The one-element lists stand for one value for the whole tensor.
QuantRecord rec(const std::string& name, const std::string& dtype = "int8", double scale = 0.02, double min = 0.0) {
  QuantRecord r;
  set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, dtype);
  set_value(r, qkey::scale, List{scale});
  set_value(r, qkey::zero_point, List{0});
  set_value(r, qkey::min, List{min});
  set_value(r, qkey::max, List{1.0});
  return r;
}

// Warnings logged since the recorder was made.
Strings warnings(const test::LogRecorder& log) {
  Strings out;
  // The phrase is shared by the dtype and the shape warnings, so one filter counts both kinds and
  // ignores other log output.
  for (const auto& l : log.lines())
    if (l.find("in vexa model for performance!") != std::string::npos) out.push_back(l);
  return out;
}

// GoogleTest builds a new fixture for each test, so the recorder starts empty and the warning
// counts never carry over from another test. Within one test they do add up over all calls.
class Borders : public ::testing::Test {
 protected:
  void SetUp() override { install_op_extension_hooks(); }
  static void cast(ModelBuilder& b, const std::string& in, const std::string& out, const char* i_dtype,
                   const char* o_dtype, const std::string& name, std::vector<int64_t> dims = {1, 2, 4, 4}) {
    b.node("uxDtypeCast", {in}, {out}, name, {test::attr("i_dtype", i_dtype), test::attr("o_dtype", o_dtype)});
    b.value_info(out, dims);
  }
  test::LogRecorder log;
};

// ---- dtype conversions ----------------------------------------------------------------

// x -> cast(i_dtype, o_dtype) -> t -> Conv -> y
IRGraph input_cast(const char* i_dtype, const char* o_dtype = "int8") {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 2, 4, 4}).init("w", test::iota({2, 2, 1, 1}));
  b.node("uxDtypeCast", {"x"}, {"t"}, "cast", {test::attr("i_dtype", i_dtype), test::attr("o_dtype", o_dtype)});
  b.value_info("t", std::vector<int64_t>{1, 2, 4, 4});
  b.node("Conv", {"t", "w"}, {"y"}, "conv").output("y", std::vector<int64_t>{1, 2, 4, 4});
  return IRGraph(b.build());
}

// Traced: x -> cast -> t -> Conv becomes x -> Conv. The input keeps its name because callers feed
// it by that name, so it is the inner name t that disappears from the node and from the table.
TEST_F(Borders, AnInputConversionGoesAndItsRecordMovesToTheInput) {
  IRGraph ir = input_cast("float32");
  QuantTab tab;
  tab.insert_or_assign("t", rec("t"));
  tab.insert_or_assign("y", rec("y"));
  _remove_dtypecast(ir, tab);
  EXPECT_EQ(op_types(ir), Strings{"Conv"});
  EXPECT_EQ(inputs_of(ir, "conv"), (Strings{"x", "w"}));
  // The moved record is entered anew under x, behind y, which is why the order changes from t, y
  // to y, x.
  EXPECT_EQ(tab.keys(), (Strings{"y", "x"}));
  // The name stored inside the record has to follow its key, or the two would disagree after the
  // move.
  EXPECT_EQ(tab.at("x").at("name"), Value("x"));
  EXPECT_EQ(ir.operands.at("x").outputs.size(), 1u);  // rebuilt
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_THAT(warnings(log)[0],
              HasSubstr("The default input dtype of 'x' is changed from 'float32' to 'int8' in vexa model for "
                        "performance!\n" +
                        std::string(23, ' ') + kHint));
  expect_valid(ir);
}

// The input dtype decides: int8 and int16 stay, while uint8 and float32 go, even when the output
// is float16 instead of an integer type.
TEST_F(Borders, InputConversionsThatStay) {
  for (const char* i_dtype : {"int8", "int16"}) {
    IRGraph ir = input_cast(i_dtype);
    QuantTab tab;
    // The record for t is present, so a missing record cannot be the reason why the conversion
    // stays.
    tab.insert_or_assign("t", rec("t"));
    _remove_dtypecast(ir, tab);
    EXPECT_EQ(op_types(ir), (Strings{"uxDtypeCast", "Conv"})) << i_dtype;
    EXPECT_TRUE(tab.contains("t"));
  }
  EXPECT_TRUE(warnings(log).empty());
  for (const auto& [i_dtype, o_dtype] : {std::pair{"uint8", "int8"}, std::pair{"float32", "float16"}}) {
    IRGraph ir = input_cast(i_dtype, o_dtype);
    _remove_dtypecast(ir);  // the default empty table: removed, no record made
    EXPECT_EQ(op_types(ir), Strings{"Conv"}) << i_dtype;
    expect_valid(ir);
  }
  // The log holds the warnings of both removals above, so the last entry belongs to the float32 to
  // float16 pair.
  EXPECT_THAT(warnings(log).back(), HasSubstr("from 'float32' to 'float16'"));

  // Read by one more node; written to a graph output; a table without the record to move.
  {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "x", "t", "float32", "int8", "cast");
    // The first Relu reads x directly. Changing the input's dtype would change what that node
    // receives, so a second reader of x blocks the removal.
    b.node("Relu", {"x"}, {"r"}, "relu").node("Relu", {"t"}, {"y"}, "relu2");
    b.output("r", std::vector<int64_t>{1, 2, 4, 4}).output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir).size(), 3u);
  }
  {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "x", "t", "float32", "int8", "cast");
    // Here t is a graph output written by the conversion itself; without that node nothing would
    // produce t.
    b.node("Relu", {"t"}, {"y"}, "relu").output("t", std::vector<int64_t>{1, 2, 4, 4});
    b.output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir).size(), 2u);
  }
  {
    IRGraph ir = input_cast("float32");
    QuantTab tab;
    // The table is in use but has no entry for t, so the input would end up without a record. That
    // blocks the removal, whereas a wholly empty table does not.
    tab.insert_or_assign("y", rec("y"));
    _remove_dtypecast(ir, tab);
    EXPECT_EQ(op_types(ir), (Strings{"uxDtypeCast", "Conv"}));
    EXPECT_EQ(tab.keys(), Strings{"y"});
  }
}

TEST_F(Borders, EveryReadingPositionAndChainsOfConversions) {
  {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "x", "t", "float32", "int8", "cast");
    // One node reads t in two positions. Both have to be renamed, since a leftover t would name a
    // tensor that no node writes.
    b.node("Add", {"t", "t"}, {"y"}, "add").output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(inputs_of(ir, "add"), (Strings{"x", "x"}));
    expect_valid(ir);
  }
  {
    // x -> A -> B -> Relu: each graph input is looked at once, so B stays.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "x", "t", "float32", "int8", "a");
    // Once A is gone, B is itself a float32 conversion behind a graph input and would qualify in a
    // further call; one call does not start over for it.
    cast(b, "t", "u", "float32", "int8", "b");
    b.node("Relu", {"u"}, {"y"}, "relu").output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir), (Strings{"uxDtypeCast", "Relu"}));
    EXPECT_EQ(inputs_of(ir, "b"), Strings{"x"});
    expect_valid(ir);
  }
  {
    // x -> A -> B -> y: A goes; B then reads the graph input and stays.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "x", "t", "float32", "int8", "a");
    // Seen from the output side, int8 to float32 would qualify. But after A has gone its data is
    // x, which no node writes, so removing it would leave y without a producer.
    b.node("uxDtypeCast", {"t"}, {"y"}, "b", {test::attr("i_dtype", "int8"), test::attr("o_dtype", "float32")});
    b.output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir), Strings{"uxDtypeCast"});
    EXPECT_EQ(inputs_of(ir, "b"), Strings{"x"});
    expect_valid(ir);
  }
}

// Conv -> s; s -> cast(int8 -> o_dtype) -> y; s -> MaxPool -> p
IRGraph output_cast(const char* o_dtype, bool y_read = false) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 2, 4, 4}).init("w", test::iota({2, 2, 1, 1}));
  b.node("Conv", {"x", "w"}, {"s"}, "conv");
  b.node("uxDtypeCast", {"s"}, {"y"}, "cast", {test::attr("i_dtype", "int8"), test::attr("o_dtype", o_dtype)});
  // The pool gives s a second reader, so a removal that renames s has to update this node as well
  // as the Conv.
  b.node("MaxPool", {"s"}, {"p"}, "pool", {test::attr("kernel_shape", std::vector<int64_t>{1, 1})});
  b.value_info("y", std::vector<int64_t>{1, 2, 4, 4});
  b.output("y", std::vector<int64_t>{1, 2, 4, 4}).output("p", std::vector<int64_t>{1, 2, 4, 4});
  if (y_read) b.node("Relu", {"y"}, {"r"}, "relu").output("r", std::vector<int64_t>{1, 2, 4, 4});
  return IRGraph(b.build());
}

// Traced: Conv -> s -> cast -> y becomes Conv -> y. On this side the output name y is the one that
// must survive, so the Conv's output and the pool's input are both renamed from s to y.
TEST_F(Borders, AnOutputConversionGoesAndItsProducerWritesTheOutput) {
  IRGraph ir = output_cast("float32");
  QuantTab tab;
  tab.insert_or_assign("s", rec("s"));
  tab.insert_or_assign("y", rec("y", "float32"));
  _remove_dtypecast(ir, tab);
  EXPECT_EQ(op_types(ir), (Strings{"Conv", "MaxPool"}));
  EXPECT_EQ(outputs_of(ir, "conv"), Strings{"y"});
  EXPECT_EQ(inputs_of(ir, "pool"), Strings{"y"});
  EXPECT_EQ(tab.keys(), Strings{"y"});
  // The surviving record is the one of s under its new name: its int8 replaces the float32 that y
  // had before, which matches what the Conv now writes.
  EXPECT_EQ(tab.at("y").at("dtype"), Value("int8"));
  EXPECT_EQ(tab.at("y").at("name"), Value("y"));
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_THAT(warnings(log)[0],
              HasSubstr("The default output dtype of 'y' is changed from 'float32' to 'int8' in vexa model for "
                        "performance!\n" +
                        std::string(22, ' ') + kHint));
  expect_valid(ir);

  // On the output side it is the conversion's output dtype that decides; int8 and int16 keep the
  // node, the same pair as for inputs.
  for (const char* o_dtype : {"int8", "int16"}) {
    IRGraph kept = output_cast(o_dtype);
    _remove_dtypecast(kept);
    EXPECT_EQ(op_types(kept).size(), 3u) << o_dtype;
  }
  // The extra Relu reads y inside the graph and would receive int8 data in place of float32, so
  // all four nodes remain.
  IRGraph read = output_cast("float32", true);
  _remove_dtypecast(read);
  EXPECT_EQ(op_types(read).size(), 4u);
}

TEST_F(Borders, OutputConversionsThatWouldLeaveAnOutputWithoutProducerStay) {
  // Returns the builder by value, so each case below extends its own x -> Relu -> s start.
  auto base = [] {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4});
    b.node("Relu", {"x"}, {"s"}, "relu");
    return b;
  };
  {
    // The conversion's input is a graph output itself.
    ModelBuilder b = base();
    // Removal would rename s to y, yet s is promised to the caller under its own name. The Relu
    // has one output and cannot write both.
    cast(b, "s", "y", "int8", "float32", "cast");
    b.output("s", std::vector<int64_t>{1, 2, 4, 4}).output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir), (Strings{"Relu", "uxDtypeCast"}));
    expect_valid(ir);
  }
  {
    // Two conversions of one tensor: the first goes, the second then reads the first's
    // graph output and stays.
    ModelBuilder b = base();
    cast(b, "s", "y1", "int8", "float32", "cast1");
    cast(b, "s", "y2", "int8", "float32", "cast2");
    b.output("y1", std::vector<int64_t>{1, 2, 4, 4}).output("y2", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    QuantTab tab;
    tab.insert_or_assign("s", rec("s"));
    _remove_dtypecast(ir, tab);
    EXPECT_EQ(op_types(ir), (Strings{"Relu", "uxDtypeCast"}));
    // After the first removal s is called y1 everywhere. For cast2 this is the situation of the
    // case above: its data is a graph output, which must keep its name.
    EXPECT_EQ(outputs_of(ir, "relu"), Strings{"y1"});
    EXPECT_EQ(inputs_of(ir, "cast2"), Strings{"y1"});
    // The record of s moved along with the rename, and y2 gets none because its conversion is
    // still there.
    EXPECT_EQ(tab.keys(), Strings{"y1"});
    EXPECT_EQ(warnings(log).size(), 1u);
    expect_valid(ir);
  }
  {
    // Fed by a constant: no producer to write the output.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 4, 4}).init("k", test::iota({1, 2, 4, 4}));
    b.node("Relu", {"x"}, {"r"}, "relu").output("r", std::vector<int64_t>{1, 2, 4, 4});
    cast(b, "k", "y", "int8", "float32", "cast");
    b.output("y", std::vector<int64_t>{1, 2, 4, 4});
    IRGraph ir(b.build());
    _remove_dtypecast(ir);
    EXPECT_EQ(op_types(ir), (Strings{"Relu", "uxDtypeCast"}));
    expect_valid(ir);
  }
  {
    // A non-empty table without the record to move.
    IRGraph ir = output_cast("float32");
    QuantTab tab;
    // The record for p makes the table non-empty, while s, whose record would have to become that
    // of y, has none. Conv, conversion and pool all stay.
    tab.insert_or_assign("p", rec("p"));
    _remove_dtypecast(ir, tab);
    EXPECT_EQ(op_types(ir).size(), 3u);
  }
}

TEST_F(Borders, SeveralBordersWarnInputsFirstAndNothingQualifyingChangesNothing) {
  ModelBuilder b(13);
  b.input("a", std::vector<int64_t>{1, 2, 4, 4}).input("c", std::vector<int64_t>{1, 2, 4, 4});
  cast(b, "a", "ta", "float32", "int8", "ca");
  // The second input starts from float16, so the two input removals differ in dtype and in name,
  // and each warning can be matched to its input.
  cast(b, "c", "tc", "float16", "int8", "cc");
  b.node("Add", {"ta", "tc"}, {"s"}, "add");
  cast(b, "s", "y", "int8", "float32", "cy");
  b.output("y", std::vector<int64_t>{1, 2, 4, 4});
  IRGraph ir(b.build());
  _remove_dtypecast(ir);
  EXPECT_EQ(op_types(ir), Strings{"Add"});
  EXPECT_EQ(inputs_of(ir, "add"), (Strings{"a", "c"}));
  EXPECT_EQ(outputs_of(ir, "add"), Strings{"y"});
  // Both inputs come first, in graph order, and then the output, although all three conversions go
  // in a single call.
  const Strings w = warnings(log);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_THAT(w[0], HasSubstr("input dtype of 'a'"));
  EXPECT_THAT(w[1], HasSubstr("input dtype of 'c'"));
  EXPECT_THAT(w[2], HasSubstr("output dtype of 'y'"));
  expect_valid(ir);

  IRGraph plain = input_cast("int8");
  // The serialised bytes are compared because equal op types would not reveal a rewritten name,
  // shape or node order.
  const std::string before = plain.model.SerializeAsString();
  _remove_dtypecast(plain);
  EXPECT_EQ(plain.model.SerializeAsString(), before);
  // Still the three warnings from the first graph: a call that removes nothing logs nothing.
  EXPECT_EQ(warnings(log).size(), 3u);
}

// ---- Reshapes -------------------------------------------------------------------------

TEST_F(Borders, AnInputReshapeGoesAndTheInputTakesItsShape) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 3, 4, 4});
  b.init("shape", Array::from_vector<int64_t>({1, 48})).init("w", test::iota({48, 10}));
  // Gemm takes matrices, so dropping the Reshape is valid only if x itself becomes [1, 48]; the
  // element count is unchanged, 1 * 3 * 4 * 4 = 48.
  b.node("Reshape", {"x", "shape"}, {"t"}, "rs").node("Gemm", {"t", "w"}, {"y"}, "gemm");
  b.output("y", std::vector<int64_t>{1, 10});
  IRGraph ir(b.build());
  QuantTab tab;
  // The two scales differ so that the check below can tell which record survived.
  tab.insert_or_assign("x", rec("x", "int8", 0.1));
  tab.insert_or_assign("t", rec("t", "int8", 0.2));
  _remove_reshape(ir, tab);
  EXPECT_EQ(op_types(ir), Strings{"Gemm"});
  EXPECT_EQ(inputs_of(ir, "gemm"), (Strings{"x", "w"}));
  EXPECT_EQ(ir.get_shape("x"), to_dims({1, 48}));
  EXPECT_EQ(tab.keys(), Strings{"x"});
  // The scale 0.2 shows that the record of t won: it describes the tensor the Gemm was reading,
  // and now sits under the name x in place of the old 0.1.
  EXPECT_EQ(tab.at("x").at("scale"), Value(List{0.2}));
  EXPECT_EQ(tab.at("x").at("name"), Value("x"));
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_THAT(warnings(log)[0],
              HasSubstr("The input shape of 'x' is changed from [1, 3, 4, 4] to [1, 48] in vexa model for "
                        "performance!\n" +
                        std::string(18, ' ') + kHint));
  expect_valid(ir);
}

TEST_F(Borders, AnOutputReshapeGoesAndTheOutputTakesTheDataShape) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 3, 1, 1}).init("w", test::iota({10, 3, 1, 1}));
  b.init("shape", Array::from_vector<int64_t>({1, 10}));
  // The Relu is a second reader of s and must follow the rename to y. It expects the four-axis
  // shape, which holds because y takes the shape of s.
  b.node("Conv", {"x", "w"}, {"s"}, "conv").node("Relu", {"s"}, {"r"}, "relu");
  b.node("Reshape", {"s", "shape"}, {"y"}, "rs");
  b.output("y", std::vector<int64_t>{1, 10}).output("r", std::vector<int64_t>{1, 10, 1, 1});
  IRGraph ir(b.build());
  QuantTab tab;
  // Different scales again mark the origin of the surviving record. Here it is that of s, the
  // tensor the Conv computes, so 0.1 is expected under y.
  tab.insert_or_assign("s", rec("s", "int8", 0.1));
  tab.insert_or_assign("y", rec("y", "int8", 0.2));
  _remove_reshape(ir, tab);
  EXPECT_EQ(op_types(ir), (Strings{"Conv", "Relu"}));
  EXPECT_EQ(outputs_of(ir, "conv"), Strings{"y"});
  EXPECT_EQ(inputs_of(ir, "relu"), Strings{"y"});
  // The declared output shape has to change with the producer; leaving [1, 10] would contradict
  // the [1, 10, 1, 1] that the Conv writes.
  EXPECT_EQ(ir.get_shape("y"), to_dims({1, 10, 1, 1}));
  EXPECT_EQ(tab.keys(), Strings{"y"});
  EXPECT_EQ(tab.at("y").at("scale"), Value(List{0.1}));
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_THAT(warnings(log)[0],
              HasSubstr("The output shape of 'y' is changed from [1, 10] to [1, 10, 1, 1] in vexa model for "
                        "performance!\n" +
                        std::string(18, ' ') + kHint));
  expect_valid(ir);
}

TEST_F(Borders, ReshapesThatStayAndThoseThatGo) {
  struct Case {
    const char* name;
    ModelBuilder model;
    Strings after;  // op types afterwards
  };
  auto start = [] {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("shape", Array::from_vector<int64_t>({1, 8}));
    return b;
  };
  std::vector<Case> cases;
  {
    ModelBuilder b = start();
    b.node("Reshape", {"x", "shape"}, {"t"}, "rs").node("Relu", {"t"}, {"y"}, "relu");
    // This second reader needs x in its original shape [1, 2, 2, 2], so the input cannot take over
    // [1, 8].
    b.node("Relu", {"x"}, {"r"}, "relu2");
    b.output("y", std::vector<int64_t>{1, 8}).output("r", std::vector<int64_t>{1, 2, 2, 2});
    cases.push_back({"input read by two nodes", b, {"Reshape", "Relu", "Relu"}});
  }
  {
    ModelBuilder b = start();
    // The Reshape is the sole node between a graph input and a graph output. Neither name may
    // change, and without the node y would have no producer.
    b.node("Reshape", {"x", "shape"}, {"y"}, "rs").output("y", std::vector<int64_t>{1, 8});
    cases.push_back({"input straight to an output", b, {"Reshape"}});
  }
  {
    ModelBuilder b = start();
    b.init("shape2", Array::from_vector<int64_t>({8}));
    // The first Reshape goes and x becomes [1, 8]; rs2 then reads x and still turns it into [8].
    // As with dtype conversions, an input is handled once per call.
    b.node("Reshape", {"x", "shape"}, {"t"}, "rs").node("Reshape", {"t", "shape2"}, {"u"}, "rs2");
    b.node("Relu", {"u"}, {"y"}, "relu").output("y", std::vector<int64_t>{8});
    cases.push_back({"two in a row: the first goes", b, {"Reshape", "Relu"}});
  }
  {
    ModelBuilder b = start();
    b.node("Relu", {"x"}, {"s"}, "relu").node("Reshape", {"s", "shape"}, {"y"}, "rs");
    // Because relu2 reads y inside the graph, a change of the output's shape would reach that node
    // too, so the Reshape stays.
    b.node("Relu", {"y"}, {"z"}, "relu2");
    b.output("y", std::vector<int64_t>{1, 8}).output("z", std::vector<int64_t>{1, 8});
    cases.push_back({"output read inside the graph", b, {"Relu", "Reshape", "Relu"}});
  }
  {
    ModelBuilder b = start();
    b.init("same", Array::from_vector<int64_t>({1, 2, 2, 2}));
    // Two reading positions in one Add do not block the removal, and both end up on x.
    b.node("Reshape", {"x", "same"}, {"t"}, "rs").node("Add", {"t", "t"}, {"y"}, "add");
    b.output("y", std::vector<int64_t>{1, 2, 2, 2});
    cases.push_back({"a reshape to the same shape, read twice", b, {"Add"}});
  }
  // Faults of the border rules: the shape input, a constant, a data tensor that must keep
  // its name.
  {
    ModelBuilder b(13);
    // The graph input feeds the Reshape's second position. Just the data position makes a border
    // Reshape; replacing t by this two-element int64 tensor would feed the Relu the wrong data.
    b.input("shape", std::vector<int64_t>{2}, test::kI64).init("k", test::iota({2, 4}));
    b.node("Reshape", {"k", "shape"}, {"t"}, "rs").node("Relu", {"t"}, {"y"}, "relu");
    b.output("y", std::vector<int64_t>{2, 4});
    cases.push_back({"the input is the shape", b, {"Reshape", "Relu"}});
  }
  {
    ModelBuilder b = start();
    b.init("k", test::iota({2, 4}));
    // No node writes the constant k, so there is none that could write y instead.
    b.node("Relu", {"x"}, {"r"}, "relu").node("Reshape", {"k", "shape"}, {"y"}, "rs");
    b.output("r", std::vector<int64_t>{1, 2, 2, 2}).output("y", std::vector<int64_t>{1, 8});
    cases.push_back({"an output reshape of a constant", b, {"Relu", "Reshape"}});
  }
  {
    ModelBuilder b = start();
    // Renaming s to y would take away the graph output s.
    b.node("Relu", {"x"}, {"s"}, "relu").node("Reshape", {"s", "shape"}, {"y"}, "rs");
    b.output("s", std::vector<int64_t>{1, 2, 2, 2}).output("y", std::vector<int64_t>{1, 8});
    cases.push_back({"the data is a graph output", b, {"Relu", "Reshape"}});
  }
  {
    ModelBuilder b = start();
    b.init("shape2", Array::from_vector<int64_t>({8}));
    b.node("Relu", {"x"}, {"s"}, "relu").node("Reshape", {"s", "shape"}, {"y1"}, "rs1");
    // After rs1 has gone the Relu writes y1, and rs2 reads y1. That is now a graph output whose
    // name is fixed, so rs2 stays and still gives y2 its shape [8].
    b.node("Reshape", {"s", "shape2"}, {"y2"}, "rs2");
    b.output("y1", std::vector<int64_t>{1, 8}).output("y2", std::vector<int64_t>{8});
    cases.push_back({"the data feeds two output reshapes: the first goes", b, {"Relu", "Reshape"}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(c.model.build());
    _remove_reshape(ir);
    EXPECT_EQ(op_types(ir), c.after);
    expect_valid(ir);
  }
}

// Both Reshapes go, so x and y each end as [1, 8], the shape in which the Relu worked all along.
TEST_F(Borders, BothSidesInOneCallAndOnlyMatchingRecordsMove) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("flat", Array::from_vector<int64_t>({1, 8}));
  b.init("back", Array::from_vector<int64_t>({1, 2, 2, 2}));
  b.node("Reshape", {"x", "flat"}, {"t"}, "rs_in").node("Relu", {"t"}, {"s"}, "relu");
  b.node("Reshape", {"s", "back"}, {"y"}, "rs_out").output("y", std::vector<int64_t>{1, 2, 2, 2});
  IRGraph ir(b.build());
  QuantTab tab;
  // A missing partner record does not stop a Reshape from going, unlike a missing record for a
  // dtype conversion in a non-empty table. The record simply stays where it was.
  tab.insert_or_assign("t", rec("t"));  // x has none: the table keeps t
  _remove_reshape(ir, tab);
  EXPECT_EQ(op_types(ir), Strings{"Relu"});
  EXPECT_EQ(inputs_of(ir, "relu"), Strings{"x"});
  EXPECT_EQ(outputs_of(ir, "relu"), Strings{"y"});
  EXPECT_EQ(ir.get_shape("x"), to_dims({1, 8}));
  EXPECT_EQ(ir.get_shape("y"), to_dims({1, 8}));
  EXPECT_EQ(tab.keys(), Strings{"t"});
  EXPECT_EQ(warnings(log).size(), 2u);
  expect_valid(ir);
}

// ---- redundant activations ------------------------------------------------------------

TEST_F(Borders, RedundantActivationsGoWithTheirRecords) {
  // Conv -> t1 -> Relu -> t2, read by two Relus; t1 also read by a third node.
  auto model = [](const char* act = "Relu") {
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("w", test::iota({2, 2, 1, 1}));
    b.node("Conv", {"x", "w"}, {"t1"}, "conv").node(act, {"t1"}, {"t2"}, "act");
    // No records are made for a, b and c, so the Relus behind t2 cannot qualify and the outcome
    // depends on the middle activation alone.
    b.node("Relu", {"t2"}, {"a"}, "ra").node("Relu", {"t2"}, {"b"}, "rb").node("Sigmoid", {"t1"}, {"c"}, "rc");
    for (const char* o : {"a", "b", "c"}) b.output(o, std::vector<int64_t>{1, 2, 2, 2});
    return IRGraph(b.build());
  };
  auto table = [](const std::string& dtype, double in_min, double out_scale = 0.02) {
    QuantTab t;
    t.insert_or_assign("t1", rec("t1", dtype, 0.02, in_min));
    t.insert_or_assign("t2", rec("t2", dtype, out_scale, 0.0));
    return t;
  };
  // The activation changes nothing when its input has a signed integer dtype, a minimum of 0 and
  // the same scale as its output. The Conv then writes t2 directly, the Sigmoid switches from t1
  // to t2, and the record of t1 goes with its name.
  for (const char* act : {"Relu", "Clip"}) {
    SCOPED_TRACE(act);
    IRGraph ir = model(act);
    QuantTab tab = table("int16", 0.0);
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir), (Strings{"Conv", "Relu", "Relu", "Sigmoid"}));
    EXPECT_EQ(outputs_of(ir, "conv"), Strings{"t2"});
    EXPECT_EQ(inputs_of(ir, "rc"), Strings{"t2"});
    EXPECT_EQ(tab.keys(), Strings{"t2"});
    expect_valid(ir);
  }
  struct Kept {
    const char* name;
    QuantTab tab;
  };
  QuantTab per_channel_differs = table("int8", 0.0);
  // The first entries agree at 0.02 and the input has a single scale, so a comparison of first
  // entries alone would wrongly call these two lists equal.
  set_value(per_channel_differs.at("t2"), qkey::scale, List{0.02, 0.03});
  // Each entry breaks one condition and leaves the others met. With a minimum of -0.5, for
  // instance, the Relu really does cut values off and has to stay.
  const Kept kept[] = {{"negative minimum", table("int8", -0.5)},
                       {"uint8", table("uint8", 0.0)},
                       {"float16", table("float16", 0.0)},
                       {"scales differ", table("int8", 0.0, 0.03)},
                       {"lists of other lengths", per_channel_differs}};
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.name);
    IRGraph ir = model();
    // The pass edits the table it is given, so it works on a copy of the constant case.
    QuantTab tab = k.tab;
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir).size(), 5u);
    EXPECT_EQ(tab.size(), 2u);
  }
  QuantTab first_only = table("int8", 0.0);
  // The first minimum is 0 and the second is -1. The activation still goes, which pins that the
  // first entry of the list decides.
  set_value(first_only.at("t1"), qkey::min, List{0.0, -1.0});
  IRGraph ir = model();
  _remove_invalid_node(ir, first_only);
  EXPECT_EQ(op_types(ir).size(), 4u);
}

TEST_F(Borders, ActivationsAtTheBordersChainsAndConstants) {
  // Both records qualify, and the cases below take copies, so what happens to the activation
  // depends on where it sits in the graph.
  QuantTab xy;
  xy.insert_or_assign("x", rec("x"));
  xy.insert_or_assign("y", rec("y"));
  {
    // Graph input -> Relu -> Conv: the Conv reads the input.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("w", test::iota({2, 2, 1, 1}));
    // The input x has no producing node that could write y, so the rename runs the other way: the
    // Conv reads x, and it is the record of y that is dropped.
    b.node("Relu", {"x"}, {"y"}, "relu").node("Conv", {"y", "w"}, {"z"}, "conv");
    b.output("z", std::vector<int64_t>{1, 2, 2, 2});
    IRGraph ir(b.build());
    QuantTab tab = xy;
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir), Strings{"Conv"});
    EXPECT_EQ(inputs_of(ir, "conv"), (Strings{"x", "w"}));
    EXPECT_EQ(tab.keys(), Strings{"x"});
    expect_valid(ir);
  }
  {
    // Graph input -> Relu -> graph output; and a Relu whose input is a graph output.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2});
    // Both names belong to the graph's interface here. Without the Relu nothing would write y, so
    // it stays although its records qualify.
    b.node("Relu", {"x"}, {"y"}, "relu").output("y", std::vector<int64_t>{1, 2, 2, 2});
    IRGraph ir(b.build());
    QuantTab tab = xy;
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir), Strings{"Relu"});
    ModelBuilder c(13);
    c.input("x", std::vector<int64_t>{1, 2, 2, 2}).node("Sigmoid", {"x"}, {"t1"}, "sig");
    // The Sigmoid cannot write t1 and y at once, so the Relu between two graph outputs stays too.
    c.node("Relu", {"t1"}, {"y"}, "relu");
    c.output("t1", std::vector<int64_t>{1, 2, 2, 2}).output("y", std::vector<int64_t>{1, 2, 2, 2});
    IRGraph ir2(c.build());
    QuantTab tab2;
    tab2.insert_or_assign("t1", rec("t1"));
    tab2.insert_or_assign("y", rec("y"));
    _remove_invalid_node(ir2, tab2);
    EXPECT_EQ(op_types(ir2).size(), 2u);
  }
  {
    // Conv -> Relu -> Clip -> graph output y: both go and the Conv writes y.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("w", test::iota({2, 2, 1, 1}));
    // Unlike the border passes, one call clears a chain: the Conv takes over t2 and then y, and of
    // the three records the one for y is left.
    b.node("Conv", {"x", "w"}, {"t1"}, "conv").node("Relu", {"t1"}, {"t2"}, "relu");
    b.node("Clip", {"t2"}, {"y"}, "clip").output("y", std::vector<int64_t>{1, 2, 2, 2});
    IRGraph ir(b.build());
    QuantTab tab;
    for (const char* t : {"t1", "t2", "y"}) tab.insert_or_assign(t, rec(t));
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir), Strings{"Conv"});
    EXPECT_EQ(outputs_of(ir, "conv"), Strings{"y"});
    EXPECT_EQ(tab.keys(), Strings{"y"});
    expect_valid(ir);
  }
  {
    // A Relu of a constant stays, and so does the graph.
    ModelBuilder b(13);
    b.input("x", std::vector<int64_t>{1, 2, 2, 2}).init("k", test::iota({1, 2, 2, 2}));
    b.node("Relu", {"k"}, {"r"}, "relu").node("Add", {"x", "r"}, {"y"}, "add");
    b.output("y", std::vector<int64_t>{1, 2, 2, 2});
    IRGraph ir(b.build());
    QuantTab tab;
    // The records of k and r meet all the conditions, so it is the missing producer that keeps the
    // Relu.
    tab.insert_or_assign("k", rec("k"));
    tab.insert_or_assign("r", rec("r"));
    _remove_invalid_node(ir, tab);
    EXPECT_EQ(op_types(ir), (Strings{"Relu", "Add"}));
    EXPECT_EQ(tab.size(), 2u);
  }
  IRGraph none(ModelBuilder(13)
                   .input("x", std::vector<int64_t>{1, 2})
                   .node("Relu", {"x"}, {"y"}, "relu")
                   .node("Relu", {"y"}, {"z"}, "relu2")
                   .output("z", std::vector<int64_t>{1, 2})
                   .build());
  // Without records there is nothing to show that an activation is redundant, so an empty table
  // removes none. For dtype conversions an empty table does not stand in the way.
  _remove_invalid_node(none);
  EXPECT_EQ(op_types(none).size(), 2u);
}

}  // namespace
}  // namespace vexa
