// Reshape and Transpose insertion: the nodes and constants of both reshape paths, the chain of
// one record at an input and an output, and the transform log texts.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/lists.h"
#include "../common/log_recorder.h"
#include "patcher_kit.h"

namespace vexa::onnx_patcher {
namespace {

using test::error_of;
using test::Names;

// A model whose graph input `in` (dims) feeds an Identity; the tests insert in front of it.
onnx::ModelProto boundary_model(const test::Dims& dims) {
  // The result z is declared without a shape, so the insertions can be tested without a second
  // shape to keep in step.
  return test::ModelBuilder(13).input("x", dims).node("Identity", {"x"}, {"z"}, "id").output("z").build();
}

TEST(InsertReshape, ConstantShape) {
  struct Case {
    ShapeList shape;
    std::vector<int64_t> values;
  };
  // With numbers throughout, no mapping is needed. An empty list is a valid target, the shape of a
  // scalar, and a -1 is stored as it stands for Reshape to resolve.
  const Case cases[] = {{{1, 3, 224, 224}, {1, 3, 224, 224}}, {{}, {}}, {{2, -1}, {2, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(detail::list_text(c.shape));
    onnx::ModelProto m = boundary_model({1, 3, 224, 224});
    *m.mutable_graph()->add_initializer() = onnx::TensorProto();  // an initializer already there
    // The entry with this name shows where a new constant goes relative to one already in the
    // model.
    m.mutable_graph()->mutable_initializer(0)->set_name("old");
    // Position 1 lies behind the Identity, and the return value is the number of nodes inserted,
    // which is 1 for a constant shape.
    EXPECT_EQ(insert_reshape(m, "x", "B", c.shape, {}, 1), 1);
    EXPECT_EQ(test::node_list(m), (Names{"Identity:id>z", "Reshape:>B"}));
    EXPECT_EQ(test::initializer_names(m), (Names{"B_shape", "old"}));
    // Index 0 is right because new constants are put in front of the existing ones, as the list
    // just checked shows.
    const onnx::TensorProto& t = m.graph().initializer(0);
    EXPECT_EQ(t.data_type(), onnx::TensorProto::INT64);
    // The constant has one axis whose length is the number of target axes, so the empty shape
    // gives dims [0] rather than no dims.
    EXPECT_EQ(std::vector<int64_t>(t.dims().begin(), t.dims().end()), std::vector<int64_t>{int64_t(c.values.size())});
    EXPECT_EQ(std::vector<int64_t>(t.int64_data().begin(), t.int64_data().end()), c.values);
    EXPECT_EQ(m.graph().node(1).input(1), "B_shape");
  }
}

TEST(InsertReshape, RunTimeShapeNodesAndConstants) {
  struct Case {
    std::string name;
    ShapeList shape;
    ShapeMapping mapping;
    int64_t order_index;
    // Written as type, name and first output, so both the order of the nodes and the names they
    // derive from x and y are fixed by the test.
    Names nodes;         // the inserted nodes, in model order
    // Newest first, since each constant goes to the front; the list therefore reads backwards
    // against the nodes that use them.
    Names initializers;  // the model's initializers afterwards
  };
  // In the first case position 0 is the product of axes 0 and 1. Their sizes are gathered from
  // Shape, multiplied, cast to int64 and made one-dimensional, then joined by Concat with the
  // constant for position 1, which makes eight nodes with the final Reshape. A split uses Div by a
  // constant instead. Mul and Div share one counter, so the Div after two Muls is number 2. In the
  // last case axis 0 is needed for both positions but gathered once.
  const std::vector<Case> cases = {
      {"merge with a dynamic first axis",
       {"B3", 4},
       {{"0,1", "0"}, {"2", "1"}},
       0,
       {"Shape:x_shape>x_shape", "Gather:x_shape_dim_0>x_shape_dim_0", "Gather:x_shape_dim_1>x_shape_dim_1",
        "Mul:x_dyn_mul_0>x_dyn_mul_0", "Cast:x_dyn_mul_0_to_int64>x_dyn_mul_0_to_int64", "Reshape:y_dim_0>y_dim_0",
        "Concat:y_shape>y_shape", "Reshape:y>y"},
       {"y_dim_1", "y_dim_0_1D", "x_shape_dim_1_gather_indices", "x_shape_dim_0_gather_indices"}},
      {"split",
       {"M", 2, 3, 4},
       {{"0", "0,1,2"}, {"1", "3"}},
       0,
       {"Shape:x_shape>x_shape", "Gather:x_shape_dim_0>x_shape_dim_0", "Div:x_dyn_div_0>x_dyn_div_0",
        "Cast:x_dyn_div_0_to_int64>x_dyn_div_0_to_int64", "Reshape:y_dim_0>y_dim_0", "Concat:y_shape>y_shape",
        "Reshape:y>y"},
       {"y_dim_3", "y_dim_2", "y_dim_1", "y_dim_0_1D", "x_dyn_div_0_const", "x_shape_dim_0_gather_indices"}},
      {"three axes merged, a second dynamic axis numbered on",
       {"P", "Q", 2},
       {{"0,1,2", "0"}, {"3", "1,2"}},
       0,
       {"Shape:x_shape>x_shape", "Gather:x_shape_dim_0>x_shape_dim_0", "Gather:x_shape_dim_1>x_shape_dim_1",
        "Gather:x_shape_dim_2>x_shape_dim_2", "Mul:x_dyn_mul_0>x_dyn_mul_0", "Mul:x_dyn_mul_1>x_dyn_mul_1",
        "Cast:x_dyn_mul_1_to_int64>x_dyn_mul_1_to_int64", "Reshape:y_dim_0>y_dim_0",
        "Gather:x_shape_dim_3>x_shape_dim_3", "Div:x_dyn_div_2>x_dyn_div_2",
        "Cast:x_dyn_div_2_to_int64>x_dyn_div_2_to_int64", "Reshape:y_dim_1>y_dim_1", "Concat:y_shape>y_shape",
        "Reshape:y>y"},
       {"y_dim_2", "y_dim_1_1D", "x_dyn_div_2_const", "x_shape_dim_3_gather_indices", "y_dim_0_1D",
        "x_shape_dim_2_gather_indices", "x_shape_dim_1_gather_indices", "x_shape_dim_0_gather_indices"}},
      {"one source axis to one position, a gather shared",
       {"N", "N2"},
       {{"0", "0"}, {"0,1", "1"}},
       1,
       {"Shape:x_shape>x_shape", "Gather:x_shape_dim_0>x_shape_dim_0",
        "Cast:x_shape_dim_0_to_int64>x_shape_dim_0_to_int64", "Reshape:y_dim_0>y_dim_0",
        "Gather:x_shape_dim_1>x_shape_dim_1", "Mul:x_dyn_mul_0>x_dyn_mul_0",
        "Cast:x_dyn_mul_0_to_int64>x_dyn_mul_0_to_int64", "Reshape:y_dim_1>y_dim_1", "Concat:y_shape>y_shape",
        "Reshape:y>y"},
       {"y_dim_1_1D", "x_shape_dim_1_gather_indices", "y_dim_0_1D", "x_shape_dim_0_gather_indices"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four axes, because the mappings refer to axes up to 3. The model is not run, so the target
    // shapes need not fit its sizes.
    onnx::ModelProto m = boundary_model({"B", 3, 4, 5});
    const int64_t n = insert_reshape(m, "x", "y", c.shape, c.mapping, c.order_index);
    EXPECT_EQ(n, static_cast<int64_t>(c.nodes.size()));
    Names got = test::node_list(m);
    // Stops the test before the next line could index past the end of a shorter list.
    ASSERT_EQ(got.size(), c.nodes.size() + 1);
    // Inserting at 0 pushes the Identity behind the new nodes, while inserting at 1 leaves it
    // first. It is checked and then removed, so the remainder can be compared as one list.
    EXPECT_EQ(got[c.order_index == 0 ? c.nodes.size() : 0], "Identity:id>z");
    got.erase(got.begin() + (c.order_index == 0 ? static_cast<int64_t>(c.nodes.size()) : 0));
    EXPECT_EQ(got, c.nodes);
    EXPECT_EQ(test::initializer_names(m), c.initializers);
  }
}

TEST(InsertReshape, NodesGoContiguouslyFromTheirPosition) {
  onnx::ModelProto m = boundary_model({"B", 3, 4});
  // The Identity is node 0, so n0 to n5 are nodes 1 to 6 and position 5 is the place of n4.
  for (int i = 0; i < 6; ++i) m.mutable_graph()->add_node()->set_name("n" + std::to_string(i));
  EXPECT_EQ(insert_reshape(m, "x", "y", {"B3", 4}, {{"0,1", "0"}, {"2", "1"}}, 5), 8);
  const Names got = test::node_list(m);
  // Eight nodes inserted at 5 fill 5 to 12: n3 stays at 4 and n4 moves to 13.
  EXPECT_EQ(got[4], ":n3>");
  EXPECT_EQ(got[5], "Shape:x_shape>x_shape");
  EXPECT_EQ(got[12], "Reshape:y>y");
  EXPECT_EQ(got[13], ":n4>");
  // A position equal to the node count appends. The tensor names q and r need not exist in the
  // graph, as the call adds a node by name.
  EXPECT_EQ(insert_tp(m, "q", "r", {1, 0}, m.graph().node_size()), 1);
  EXPECT_EQ(test::node_list(m).back(), "Transpose:>r");
}

TEST(InsertReshape, RefusesBeforeAnyChange) {
  struct Case {
    ShapeList shape;
    ShapeMapping mapping;
    std::string error;
  };
  // A size given as a name has to be computed, so the mapping must say which axes make it, with
  // keys that are axis numbers and positions that lie within the shape. Splitting axis 0 into N
  // and M leaves two unknowns from one number and is refused. A fully numeric shape needs no
  // mapping but still must not reuse a tensor name.
  const Case cases[] = {
      {{"N", 4}, {}, "The reshape of 'x' to ['N', 4] computes sizes when the model runs and needs a shape mapping."},
      {{"N", 4}, {{"0", "1"}}, "No entry of the shape mapping makes position 0 of ['N', 4]."},
      {{"N", 4}, {{"0,a", "0"}}, "The key '0,a' of the shape mapping is no list of axis numbers like '1,2'."},
      {{"N", 4}, {{"0", "0,5"}}, "The shape mapping names position 5, beyond ['N', 4]."},
      {{"N", "M"},
       {{"0", "0,1"}},
       "Positions 0 and 1 of ['N', 'M'] are made from the same axes and both have no fixed size."},
      // A name the model already holds.
      {{2, 3}, {}, "The name 'z' that the edit of 'x' makes already exists in the model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    onnx::ModelProto m = boundary_model({"B", 3});
    const std::string before = m.SerializeAsString();
    // The name clash needs an output called z, which the Identity already writes; the other cases
    // use the free name y.
    const std::string out = c.error.find("'z'") != std::string::npos ? "z" : "y";
    EXPECT_EQ(error_of([&] { insert_reshape(m, "x", out, c.shape, c.mapping); }), c.error);
    // Comparing the serialized bytes also catches a constant or node added before the refusal.
    EXPECT_EQ(m.SerializeAsString(), before);
  }
}

// Positions are found by number.
TEST(InsertReshape, FindsAGroupByItsPositionNumbers) {
  // Searching the mapping's texts for a digit would be wrong with many axes, as '1' also occurs
  // inside '10'.
  const test::WideMapping w;
  onnx::ModelProto m = test::ModelBuilder(13).input("x", DimList(w.shape)).output("y", std::nullopt).build();
  insert_reshape(m, "x", "y", w.shape, w.mapping);
  // The target has the same sizes as the input, so the right result is the input itself, and a
  // position made from the wrong axis changes the shape.
  const Array x = test::iota(w.sizes);
  EXPECT_TRUE(test::run_model(m, {{"x", x}})[0].equals(x));
}

TEST(InsertOpsForInputOutput, InputAndOutputChains) {
  // x [1, 3, 224, 224] -> Relu r -> Identity y, r also read by a second node.
  onnx::ModelProto m = test::ModelBuilder(13)
                           .input("x", {1, 3, 224, 224})
                           .node("Relu", {"x"}, {"r"}, "relu")
                           .node("Identity", {"r"}, {"y"}, "id")
                           .node("Neg", {"y"}, {"q"}, "neg")
                           .output("y", {1, 3, 224, 224})
                           .output("q", {1, 3, 224, 224})
                           .build();
  // Both edits go into the same model, so the second one works on a graph whose nodes have already
  // shifted.
  for (const char* t : {"x", "y"}) {
    const ParsedTransform p = parse_transform("n,c,h,w->n,h,w,c");
    CharAssign ca = p.char_assign_dict;
    // Fills `ca` with the sizes of the letters, which both parameter calls below need.
    check_symbol_with_shape(p.src_symbol_list, {1, 3, 224, 224}, ca);
    // `fwd` leads from the old layout to the new one and `bwd` back. An input arrives in the new
    // layout and needs `bwd`; an output leaves the graph in the old layout and needs `fwd`.
    const auto fwd = get_transfrom_op_params(p.src_symbol_list, p.target_symbol_list, ca);
    const auto bwd = get_transfrom_op_params(p.target_symbol_list, p.src_symbol_list, ca);
    // The record takes `bwd` before `fwd`. Both have the same type, so swapping them would compile
    // and give each end the wrong permutation.
    insert_ops_for_input_output(m, {t, "n,c,h,w->n,h,w,c", p.src_symbol_list, p.target_symbol_list, ca, bwd, fwd});
  }
  // The outer names stay with the graph's interface: the input keeps x and its reader moves to
  // x_oxedit, while the Identity now writes y_oxedit and the new Transpose writes y.
  EXPECT_EQ(test::node_list(m),
            (Names{"Transpose:>x_oxedit", "Relu:relu>r", "Identity:id>y_oxedit", "Transpose:>y", "Neg:neg>q"}));
  EXPECT_EQ(m.graph().node(0).input(0), "x");
  EXPECT_EQ(m.graph().node(1).input(0), "x_oxedit");
  EXPECT_EQ(m.graph().node(4).input(0), "y_oxedit");  // other readers keep the old layout
  // The input goes from n,h,w,c back to n,c,h,w, which is {0, 3, 1, 2}; the output goes the other
  // way with {0, 2, 3, 1}.
  EXPECT_EQ(*attr_ints(m.graph().node(0), "perm"), (std::vector<int64_t>{0, 3, 1, 2}));
  EXPECT_EQ(*attr_ints(m.graph().node(3), "perm"), (std::vector<int64_t>{0, 2, 3, 1}));
  EXPECT_EQ(m.graph().input(0).name(), "x");
  EXPECT_EQ(m.graph().input(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
  EXPECT_EQ(test::declared(m.graph().input(0)), (DimList{1, 224, 224, 3}));
  EXPECT_EQ(m.graph().output(0).name(), "y");
  EXPECT_EQ(test::declared(m.graph().output(0)), (DimList{1, 224, 224, 3}));
}

TEST(InsertOpsForInputOutput, ThreeStepChainAndRecordsWithoutOps) {
  onnx::ModelProto m = boundary_model({2, 4, 15});
  const ParsedTransform p = parse_transform("a,b,cd[c=3]->ac,b,d");
  CharAssign ca = p.char_assign_dict;
  check_symbol_with_shape(p.src_symbol_list, {2, 4, 15}, ca);
  const auto fwd = get_transfrom_op_params(p.src_symbol_list, p.target_symbol_list, ca);
  const auto bwd = get_transfrom_op_params(p.target_symbol_list, p.src_symbol_list, ca);
  insert_ops_for_input_output(m, {"x", "a,b,cd[c=3]->ac,b,d", p.src_symbol_list, p.target_symbol_list, ca, bwd, fwd});
  // The last node of the chain writes x_oxedit whatever the chain's length, and the steps before
  // it get names with their kind and number. With c=3 the 15 splits into 3 and 5, so the new input
  // is [6, 4, 5].
  EXPECT_EQ(test::node_list(m), (Names{"Reshape:>x_oxedit_ins_reshape_1", "Transpose:>x_oxedit_ins_tp_1",
                                       "Reshape:>x_oxedit", "Identity:id>z"}));
  EXPECT_EQ(test::declared(m.graph().input(0)), (DimList{6, 4, 5}));

  // A record that needs no operator warns and leaves the model as it is.
  test::LogRecorder log(test::LogRecorder::kWarnings);
  onnx::ModelProto plain = boundary_model({2, 3});
  const std::string before = plain.SerializeAsString();
  // Both directions have no steps; the second holds nothing but its final shape.
  const Transform_info_tuple none{"x", "a,b->a,b", {"a", "b"}, {"a", "b"}, {}, {}, {{}, {}, {}, {}, {}, {2, 3}}};
  insert_ops_for_input_output(plain, none);
  onnx::ModelProto out_model = test::ModelBuilder(13).input("x", {2}).node("Neg", {"x"}, {"z"}).output("z").build();
  insert_ops_for_input_output(out_model, {"z", "a->a", {"a"}, {"a"}, {}, {}, {}});
  // A name that is neither an input nor an output changes nothing and, as the two expected
  // messages show, gives no warning.
  insert_ops_for_input_output(plain, {"nothere", "a->a", {"a"}, {"a"}, {}, {}, {}});
  EXPECT_EQ(plain.SerializeAsString(), before);
  EXPECT_EQ(log.messages(), (test::Strings{"No need to insert ops for input tensor 'x' - equantion 'a,b->a,b'.",
                                           "No need to insert ops for output tensor 'z'."}));
}

TEST(TransformLog, TextsOfInputsAndOutputs) {
  struct Case {
    onnx::ModelProto model;
    std::string tensor, equation;
    // The sizes as the editor reads them from the model, with an empty text for an axis that has
    // neither number nor name.
    ShapeList shape;
    std::string text;
  };
  // For an input the steps are told from the new layout to the old, and for an output from the old
  // to the new. The heading shows the model's own sizes, such as ['N', ''], while the steps use
  // the letters of the equation. The output line ends in a space before its line break and the
  // input line does not; the comparison is exact, so that difference counts.
  const std::vector<Case> cases = {
      {boundary_model({1, 3, 224, 224}),
       "x",
       "a,b,c,d->a,d,b,c",
       {1, 3, 224, 224},
       "For 'x':'a,b,c,d->a,d,b,c'\n"
       "  Input:'x' was reset as shape-[1, 224, 3, 224].(Origin shape is [1, 3, 224, 224])\n"
       "  Insert ops to transform [1, 224, 3, 224] to [1, 3, 224, 224]:\n"
       "  - Insert transpose op. [1, 224, 3, 224] transpose(0, 2, 3, 1) to [1, 3, 224, 224]."},
      {test::ModelBuilder(13)
           .input("x", {1, 80, 100})
           .node("Neg", {"x"}, {"scores"})
           .output("scores", {1, 80, 100})
           .build(),
       "scores",
       "a,b,c->a,b,1,c",
       {1, 80, 100},
       "For 'scores':'a,b,c->a,b,1,c'\n"
       "  Output:'scores' was reset as shape-[1, 80, 1, 100].(Origin shape is [1, 80, 100]) \n"
       "  Insert ops to transform [1, 80, 100] to [1, 80, 1, 100]:\n"
       "  - Insert reshape op. [1, 80, 100] reshape to [1, 80, 1, 100]."},
      {boundary_model({2, 4, 15}),
       "x",
       "a,b,cd[c=3]->ac,b,d",
       {2, 4, 15},
       "For 'x':'a,b,cd[c=3]->ac,b,d'\n"
       "  Input:'x' was reset as shape-[6, 4, 5].(Origin shape is [2, 4, 15])\n"
       "  Insert ops to transform [6, 4, 5] to [2, 4, 15]:\n"
       "  - Insert reshape op. [6, 4, 5] reshape to [2, 3, 4, 5].\n"
       "  - Insert transpose op. [2, 3, 4, 5] transpose(0, 2, 1, 3) to [2, 4, 3, 5].\n"
       "  - Insert reshape op. [2, 4, 3, 5] reshape to [2, 4, 15]."},
      {boundary_model({"N", std::nullopt}),
       "x",
       "a,b->b,a",
       {"N", ""},
       "For 'x':'a,b->b,a'\n"
       "  Input:'x' was reset as shape-['b', 'a'].(Origin shape is ['N', ''])\n"
       "  Insert ops to transform ['b', 'a'] to ['N', '']:\n"
       "  - Insert transpose op. ['b', 'a'] transpose(1, 0) to ['a', 'b']."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    const ParsedTransform p = parse_transform(c.equation);
    CharAssign ca = p.char_assign_dict;
    check_symbol_with_shape(p.src_symbol_list, c.shape, ca);
    // The flag is passed on as the permission for several run-time sizes in one split, which is
    // given for outputs and not for inputs.
    const bool out = c.tensor == "scores";
    const auto fwd = get_transfrom_op_params(p.src_symbol_list, p.target_symbol_list, ca, out);
    const auto bwd = get_transfrom_op_params(p.target_symbol_list, p.src_symbol_list, ca, out);
    const Transform_info_tuple rec{c.tensor, c.equation, p.src_symbol_list, p.target_symbol_list, ca, bwd, fwd};
    // Created after the shape check, so warnings from that step cannot mix with the transform log.
    test::LogRecorder log;
    show_transform_log(rec, c.model);
    // The whole text is one log entry despite its line breaks.
    EXPECT_EQ(log.lines(), (test::Strings{"I " + c.text}));
  }
  // No step at all, and a name the model does not hold.
  const Transform_info_tuple none{"x", "a->a", {"a"}, {"a"}, {}, {}, {{}, {}, {}, {}, {}, {3}}};
  EXPECT_EQ(transform_log_text(none, boundary_model({3})),
            "For 'x':'a->a'\n  Input:'x' was reset as shape-[3].(Origin shape is [3])\n"
            "  Insert ops to transform [3] to [3]:");
  // A name found among neither inputs nor outputs leaves just the first line, as there is no shape
  // to report.
  EXPECT_EQ(transform_log_text({"w", "a->a", {}, {}, {}, {}, {}}, boundary_model({3})), "For 'w':'a->a'");
}

}  // namespace
}  // namespace vexa::onnx_patcher
