// User edits of the model interface: new inputs (shapes, initial values) and outputs cut
// the model to what lies between them.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// x -> a (Relu) -> t1 -> b (Neg) -> t2 -> c (Exp) -> y; t1 also feeds d (Abs) -> y2.
onnx::ModelProto chain() {
  // The value t1 feeds both b and d, so a survives any cut that keeps either branch. Declaring y
  // before y2 gives the reordering cases something to swap.
  return ModelBuilder()
      .input("x", {{1, 4}})
      .node("Relu", {"x"}, {"t1"}, "a")
      .node("Neg", {"t1"}, {"t2"}, "b")
      .node("Exp", {"t2"}, {"y"}, "c")
      .node("Abs", {"t1"}, {"y2"}, "d")
      .output("y", {{1, 4}})
      .output("y2", {{1, 4}})
      .build();
}

// Covers fixed sizes only; a shape with a named dimension is written out as a DimList, since its
// elements mix strings and integers.
DimList dims(std::initializer_list<int64_t> d) { return DimList(d.begin(), d.end()); }

TEST(InterfaceEdits, EditsCutTheModel) {
  struct Case {
    const char* name;
    // Filled by position: input names, their shapes, their initial values, output names. An empty
    // name list keeps that side as chain() declares it, so a case without outputs still expects y
    // and y2.
    EditPar edit;
    // Compared as whole lists, so order counts as well as membership.
    std::vector<std::string> nodes, inputs, outputs;
    DimList first_input_shape;
  };
  // Nodes survive only if a kept output needs them and no new input replaces their result. With t1
  // as input and t2 as output, a is cut off above, c lies past the output and d feeds only the
  // dropped y2, which leaves b.
  const std::vector<Case> cases = {
      {"middle input and output", {{"t1"}, {dims({1, 4})}, {}, {"t2"}}, {"b"}, {"t1"}, {"t2"}, dims({1, 4})},
      {"input and output at the end", {{"t2"}, {dims({1, 4})}, {}, {"y"}}, {"c"}, {"t2"}, {"y"}, dims({1, 4})},
      {"one output dropped", {{}, {}, {}, {"y2"}}, {"a", "d"}, {"x"}, {"y2"}, dims({1, 4})},
      {"outputs reordered", {{}, {}, {}, {"y2", "y"}}, {"a", "b", "c", "d"}, {"x"}, {"y2", "y"}, dims({1, 4})},
      {"input re-listed with a new shape",
       {{"x"}, {dims({2, 4})}, {}, {}},
       {"a", "b", "c", "d"},
       {"x"},
       {"y", "y2"},
       dims({2, 4})},
      {"symbolic batch",
       {{"x"}, {DimList{std::string("N"), int64_t{4}}}, {}, {}},
       {"a", "b", "c", "d"},
       {"x"},
       {"y", "y2"},
       DimList{std::string("N"), int64_t{4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraphOptions o;
    o.edit_par = c.edit;
    IRGraph ir(chain(), o);
    EXPECT_EQ(ir.nodes.names(), c.nodes);
    EXPECT_EQ(ir.inputs, c.inputs);
    EXPECT_EQ(ir.outputs, c.outputs);
    // Indexing the first input relies on every case leaving at least one.
    EXPECT_EQ(ir.operands.at(ir.inputs[0]).shape, c.first_input_shape);
  }
}

TEST(InterfaceEdits, ReorderedOutputsKeepTheirValueInfo) {
  IRGraphOptions o;
  o.edit_par = EditPar{{}, {}, {}, {"y2", "y"}};
  IRGraph ir(chain(), o);
  EXPECT_EQ(ir.operands.at("y2").shape, dims({1, 4}));
  // Reads the graph message itself, where y2 was second before the edit, and not just the list of
  // names.
  EXPECT_EQ(ir.graph().output(0).name(), "y2");
}

TEST(InterfaceEdits, InitialValueBecomesAnInitializer) {
  IRGraphOptions o;
  // Shapes and initial values pair with the input names by index, so x gets both entries here.
  o.edit_par = EditPar{{"x"}, {dims({1, 4})}, {iota({1, 4})}, {}};
  IRGraph ir(chain(), o);
  EXPECT_EQ(ir.consts, std::vector<std::string>{"x"});
  EXPECT_TRUE(ir.get_const("x")->equals(iota({1, 4})));
  // Stored in the typed field, not as raw bytes.
  EXPECT_TRUE(ir.get_const_tensor("x")->raw_data().empty());
  EXPECT_EQ(ir.get_const_tensor("x")->float_data_size(), 4);
}

TEST(InterfaceEdits, BadEditsAreRefused) {
  struct Case {
    const char* name;
    EditPar edit;
    // Matched as a substring, so a case may give just the telling part of the message.
    const char* message;
  };
  // The last case names two inputs but gives one shape, hence "need 2 shapes".
  const std::vector<Case> cases = {
      {"unknown input", {{"zz"}, {dims({1})}, {}, {}}, "The 'zz' in inputs=['zz'] is invalid!"},
      {"input also an output",
       {{"t1"}, {dims({1, 4})}, {}, {"t1"}},
       "The 't1' in inputs=['t1'] is invalid! it is also exist in outputs=['t1']!"},
      {"unknown output", {{}, {}, {}, {"y", "nope"}}, "The 'nope' in outputs=['y', 'nope'] is invalid!"},
      {"initial value of another dtype",
       {{"x"}, {dims({1, 4})}, {iota({1, 4}, DType::int64)}, {}},
       "The dtype = 'int64' in input_initial_val[0] is invalid, expect 'float32'!"},
      {"missing shapes", {{"x", "t1"}, {dims({1, 4})}, {}, {}}, "need 2 shapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraphOptions o;
    o.edit_par = c.edit;
    try {
      IRGraph ir(chain(), o);
      // FAIL returns from the test, so the cases after an accepted edit do not run.
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vexa
