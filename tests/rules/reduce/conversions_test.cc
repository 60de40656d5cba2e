// Conversions of the reduce module: shape operators, Gathers and unit-axis Transposes to
// Reshape, 4-D unit-axis Reshapes to Transpose, Tile and Resize to Concat, a Cast into the
// Equal after it, and the merge of two chained uxDtypeCasts.
#include "../../common/error_of.h"
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// x -> Relu -> op(t0, inputs) -> Neg -> y (Relu and Neg left out where asked).
onnx::ModelProto node_model(Dims x, const std::string& op, std::vector<In> inputs = {},
                            std::vector<onnx::AttributeProto> attrs = {}, Elem elem = kF, bool relu = true,
                            bool neg = true) {
  // With both Relu and Neg in place the tested operator is node n1, reads t0 and writes t1, and
  // the checks below rely on these names. Without the Relu it reads x itself and writes t0.
  Chain c(std::move(x), elem);
  // The Relu keeps the operator's data from being a graph input. This changes results: an inner
  // Identity is dropped, while one that reads x directly becomes a Reshape to its own shape.
  if (relu) c.op("Relu");
  c.op(op, std::move(inputs), std::move(attrs));
  // Without the Neg the operator writes the graph output y itself, so a rule that drops the node
  // has to let the producer write y instead.
  if (neg) c.op("Neg");
  // The output is declared with the input's element type, so this helper suits only operators that
  // keep the type. Tests ending in a bool build their chain themselves.
  return c.build("y", std::nullopt, elem);
}

// The one node of type `op` reads `inputs` (constants by value) and writes `output`.
std::function<void(const IRGraph&)> reads(const std::string& op, std::string data, std::vector<Ints> consts,
                                          std::string output, std::string name = {}) {
  // The capture is by value because the check runs only after this function has returned, when
  // references to its parameters would dangle.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& n = only(ir, op);
    // The extra one is the data input. This must be an ASSERT, since the loop below indexes the
    // inputs by the size of consts and would run past the end on a node with fewer.
    ASSERT_EQ(n.input_size(), static_cast<int>(consts.size()) + 1);
    EXPECT_EQ(n.input(0), data);
    // The constants are listed in the operator's own input order, starting at input 1. A Reshape
    // has one entry, its shape; a Slice has starts, ends and axes, so {{2}, {5}, {1}} means from 2
    // up to 5 on axis 1.
    for (size_t k = 0; k < consts.size(); ++k)
      EXPECT_EQ(ir.get_const(n.input(static_cast<int>(k) + 1))->to_vector<int64_t>(), consts[k]) << "input " << k + 1;
    EXPECT_EQ(n.output(0), output);
    // An empty name means that the caller does not care about it. A node that really must have no
    // name cannot be checked this way.
    if (!name.empty()) {
      EXPECT_EQ(n.name(), name);
    }
  };
}

// x [6, 6, 4] -> MaxPool -> `mid` -> Identity -> Neg -> y, the tensor `mid` ends on a graph
// output. The MaxPool (VALID, ceil_mode, kernel 3, stride 3) gives 1 on the last axis, which
// ONNX records as 2.
onnx::ModelProto pooled_output(const std::function<void(Chain&)>& mid) {
  Chain c({6, 6, 4});
  // The kernel has one entry, so only the last axis, 4 long, is pooled. The VALID formula gives
  // ceil((4 - 3 + 1) / 3) = 1, the ceil_mode formula gives ceil((4 - 3) / 3) + 1 = 2. The tensor
  // so holds 6 * 6 * 1 = 36 elements against a record of 72.
  c.op("MaxPool", {},
       {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
        attr("strides", Ints{3})});
  mid(c);
  // As a graph output the tensor has a recorded shape of its own, and the Identity after it would
  // turn into a Reshape to that shape instead of vanishing. This is where a wrong length would end
  // up in the graph.
  c.output_here().op("Identity").op("Neg");
  return c.build();
}

TEST(ConversionRules, ShapeOperatorsToReshape) {
  // A conversion has two good outcomes, told apart by the expected Reshape count: 1 where the node
  // becomes a Reshape, 0 where it disappears and its readers take its input. The second is
  // expected where the output has the shape of the input and no graph input or output stands in
  // the way.
  const RuleCase cases[] = {
      row_fires("Squeeze to a Reshape", "convert_squeeze_to_reshape",
            node_model({1, 3, 1, 5}, "Squeeze", {cst("ax", int64s({0, 2}))}), {{"Squeeze", 0}, {"Reshape", 1}},
            reads("Reshape", "t0", {{3, 5}}, "t1", "n1_2rs")),
      row_fires("Squeeze of float16 data", "convert_squeeze_to_reshape",
            node_model({1, 3, 1, 5}, "Squeeze", {cst("ax", int64s({0, 2}))}, {}, DType::float16),
            {{"Squeeze", 0}, {"Reshape", 1}}),
      row_fires("Unsqueeze to a Reshape", "convert_unsqueeze_to_reshape",
            node_model({3, 5}, "Unsqueeze", {cst("ax", int64s({0}))}), {{"Unsqueeze", 0}, {"Reshape", 1}},
            reads("Reshape", "t0", {{1, 3, 5}}, "t1")),
      row_fires("Flatten to a Reshape", "convert_flatten_to_reshape", node_model({2, 3, 4}, "Flatten"),
            {{"Flatten", 0}, {"Reshape", 1}}, reads("Reshape", "t0", {{2, 12}}, "t1")),
      row_declines("Squeeze to a scalar", "convert_squeeze_to_reshape", node_model({1}, "Squeeze")),
      row_declines("Unsqueeze of a scalar", "convert_unsqueeze_to_reshape",
            node_model({}, "Unsqueeze", {cst("ax", int64s({0}))})),
      row_fires("Expand keeping the count", "convert_expand_to_reshape",
            node_model({1, 3}, "Expand", {cst("s", int64s({1, 1, 3}))}), {{"Expand", 0}, {"Reshape", 1}},
            reads("Reshape", "t0", {{1, 1, 3}}, "t1")),
      row_declines("Expand that broadcasts", "convert_expand_to_reshape",
            node_model({1, 3}, "Expand", {cst("s", int64s({4, 3}))})),
      row_fires("Expand to its own shape: gone", "convert_expand_to_reshape",
            node_model({2, 3}, "Expand", {cst("s", int64s({2, 3}))}), {{"Expand", 0}, {"Reshape", 0}}),
      row_fires("Dropout of training mode false", "convert_dropout_to_reshape",
            node_model({2, 3}, "Dropout", {tensor(""), cst("train", Array::scalar(false))}, {}, kF),
            {{"Dropout", 0}, {"Reshape", 0}}),
      row_declines("Dropout of training mode true", "convert_dropout_to_reshape",
            node_model({2, 3}, "Dropout", {cst("ratio", Array::scalar(0.0f)), cst("train", Array::scalar(true))})),
      // ONNX records a VALID ceil_mode MaxPool over 4 with kernel 3, stride 3 as 2 long; the
      // operator gives 1: no Reshape to that record can be written.
      row_declines("Identity of a MaxPool recorded of another length", "convert_identity_to_reshape", [] {
        Chain c({6, 6, 4});
        c.op("MaxPool", {},
             {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
              attr("strides", Ints{3})});
        // No graph output is involved here. An inner Identity elsewhere in this table is simply
        // removed, so the refusal comes from the MaxPool's length alone.
        c.op("Identity").op("Neg");
        return c.build();
      }(), Cond("recorded-size")),
      row_declines("Identity after a Relu of a MaxPool recorded of another length", "convert_identity_to_reshape", [] {
        Chain c({6, 6, 4});
        c.op("MaxPool", {},
             {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
              attr("strides", Ints{3})});
        // The Relu passes on the length it gets, so the doubt about the MaxPool must reach the
        // Identity through the node between them. Looking at the direct producer only would miss
        // it.
        c.op("Relu").op("Identity").op("Neg");
        return c.build();
      }(), Cond("recorded-size")),
      // The same record on the Relu's output alone (a graph output), the MaxPool's output
      // recorded of an unknown batch.
      {.name = "Identity of a graph output recorded of another length than its MaxPool gives",
       .model = [] {
         // The symbolic batch leaves the MaxPool's own output without a full set of fixed sizes,
         // so comparing element counts on that tensor cannot settle the case. The feed below sets
         // the batch to 6 for the run.
         Chain c({"n", 6, 4});
         c.op("MaxPool", {},
              {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
               attr("strides", Ints{3})});
         c.op("Relu");
         // The builder is used directly because the recorded shape has to be given by hand. It
         // promises 72 elements, but with a batch of 6 the Relu delivers 36, so a Reshape to [6,
         // 6, 2] would fail when run.
         c.b.output(c.cur, Dims{6, 6, 2});
         c.op("Identity").op("Neg");
         return c.build();
       }(),
       .fires = false,
       .rows = {"convert_identity_to_reshape"},
       .declines = "recorded-size",
       .feed_shapes = {{"x", {6, 6, 4}}},
       .passes = std::vector<std::string>{"convert_identity_to_reshape"}},
      row_declines("Identity of a graph output of a scalar added to a MaxPool recorded of another length",
                   "convert_identity_to_reshape",
                   pooled_output([](Chain& c) { c.op("Add", {cst("one", Array::scalar(1.0f))}); }),
                   Cond("recorded-size")),
      row_declines(
          "Identity of a graph output of a MaxPool recorded of another length, a constant adding an axis",
          "convert_identity_to_reshape", pooled_output([](Chain& c) {
            // Broadcasting aligns shapes from the last axis, so [6, 6, n] plus [1, 1, 1, 1] gives
            // [1, 6, 6, n] and the pooled axis moves from index 2 to index 3. Tracing it by its
            // index from the front would look at the wrong size.
            c.op("Add", {cst("one", Array::from_vector(std::vector<float>{1}, {1, 1, 1, 1}))});
          }),
          Cond("recorded-size")),
      row_declines("Identity of a graph output transposed from a MaxPool recorded of another length",
                   "convert_identity_to_reshape",
                   pooled_output([](Chain& c) { c.op("Sin").op("Transpose", {}, {attr("perm", Ints{0, 2, 1})}); }),
                   Cond("recorded-size")),
      // A constant spanning the pooled axis broadcasts it to the recorded length.
      row_fires("Identity of a graph output that a constant widens to the MaxPool's record",
                "convert_identity_to_reshape",
                pooled_output([](Chain& c) { c.op("Add", {cst("wide", Array(DType::float32, {6, 6, 2}))}); }),
                {{"Identity", 0}, {"Reshape", 1}}),
      row_declines("Dropout whose mask is read", "convert_dropout_to_reshape", [] {
        Chain c({2, 3});
        // The Dropout is asked for two outputs, t1 with the data and t1_1 with the mask. A Reshape
        // has one output and could not supply the mask.
        c.op("Relu").op("Dropout", {}, {}, 2);
        // This reader is what makes the mask count. The Cast turns the bool mask into a float
        // tensor, which is then a graph output.
        c.b.node("Cast", {"t1_1"}, {"mask"}, "mask_cast", {attr("to", kF)}).output("mask");
        c.op("Neg");
        return c.build();
      }(), Cond("mask")),
      row_fires("Identity of a tensor with another reader: gone", "convert_identity_to_reshape",
            [] {
              Chain c({2, 3});
              // The side Neg reads t0 next to the Identity. Removing the Identity must move only
              // the Identity's own reader, n2, over to t0 and leave side_c as it was.
              c.op("Relu").side("Neg", "c").op("Identity").op("Neg");
              return c.build();
            }(),
            {{"Identity", 0}, {"Reshape", 0}},
            [](const IRGraph& ir) {
              EXPECT_EQ(node_of(ir, "side_c").input(0), "t0");
              EXPECT_EQ(node_of(ir, "n2").input(0), "t0");
            }),
      row_fires("Identity writing a graph output: the producer writes it", "convert_identity_to_reshape",
            node_model({2, 3}, "Identity", {}, {}, kF, true, false), {{"Identity", 0}, {"Reshape", 0}},
            [](const IRGraph& ir) { EXPECT_EQ(node_of(ir, "n0").output(0), "y"); }),
      row_fires("Identity of a graph input", "convert_identity_to_reshape",
            node_model({2, 3}, "Identity", {}, {}, kF, false), {{"Identity", 0}, {"Reshape", 1}},
            reads("Reshape", "x", {{2, 3}}, "t0")),
      row_fires("Identity of a graph output", "convert_identity_to_reshape",
            [] {
              Chain c({2, 3});
              c.op("Relu").output_here().op("Identity").op("Neg");
              return c.build();
            }(),
            {{"Identity", 0}, {"Reshape", 1}}, reads("Reshape", "t0", {{2, 3}}, "t1")),
      row_fires("Identity of a constant", "convert_identity_to_reshape",
            [] {
              Chain c({2, 3});
              c.constant("k", Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}));
              // The Identity sits beside the main chain, between the constant and the second input
              // of the Add, so it is written through the builder with names of its own. Its
              // Reshape keeps the output name ki, and the Add needs no change.
              c.b.node("Identity", {"k"}, {"ki"}, "id_k");
              c.op("Add", {tensor("ki")});
              return c.build();
            }(),
            {{"Identity", 0}, {"Reshape", 1}}, reads("Reshape", "k", {{2, 3}}, "ki", "id_k_2rs")),
      row_fires("Identity of a Split's second output", "convert_identity_to_reshape",
            [] {
              Chain c({2, 4});
              // The Split cuts [2, 4] into two tensors of [2, 2], named t0 and t0_1.
              c.op("Split", {}, {attr("axis", 1)}, 2);
              c.b.node("Neg", {"t0"}, {"first"}, "neg_first").output("first");
              // The call to node names its input outright, where op would continue from the
              // chain's current tensor. The Identity must read the second output for this case, so
              // dropping it has to connect the Neg to t0_1 and not to t0.
              c.node("Identity", {"t0_1"}).op("Neg");
              return c.build();
            }(),
            {{"Identity", 0}, {"Reshape", 0}}),
      // The output's recorded sizes need not hold for every size of the data.
      row_declines("Identity of data of an unknown size, its output of fixed sizes", "convert_identity_to_reshape",
                   [] {
                     ModelBuilder b(13);
                     // With n = 5 the data has 15 elements, while a Reshape to the recorded [2, 3]
                     // takes exactly 6. The record fits n = 2 alone, so it cannot serve as the
                     // target shape.
                     b.input("x", Dims{"n", 3}).node("Identity", {"x"}, {"y"}, "id").output("y", Dims{2, 3});
                     return b.build();
                   }(),
                   "may not fit its data"),
      row_fires("A Reshape of a node without name", "convert_squeeze_to_reshape", [] {
        Chain c({1, 3});
        // The new name is the old one plus the suffix _2rs, so an empty name leaves the bare
        // suffix.
        c.op("Relu").op("Squeeze", {cst("ax", int64s({0}))}).named("").op("Neg");
        return c.build();
      }(),
            {{"Squeeze", 0}}, [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Reshape").name(), "_2rs"); }),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

onnx::ModelProto gather(Dims data, const Array& indices, std::optional<int64_t> axis, Elem elem = kF) {
  std::vector<onnx::AttributeProto> attrs;
  // With no axis given the attribute is left out altogether, which makes the rules apply the ONNX
  // default of 0. Writing 0 here would not test that.
  if (axis) attrs.push_back(attr("axis", *axis));
  return node_model(std::move(data), "Gather", {cst("idx", indices)}, attrs, elem);
}
// A rank 0 index removes the gathered axis, while a list of one keeps it: on [2, 1, 5] with axis
// 1, the scalar 0 gives [2, 5] and [0] gives [2, 1, 5].
Array scalar_index(int64_t i) { return Array::scalar(i); }
onnx::ModelProto computed_indices() {
  Chain c({2, 8});
  c.constant("k", int64s({1, 2}));
  // The indices are known in principle, but they reach the Gather as a node's output and not as a
  // constant. Both Gather rules have to decline such input.
  c.b.node("Identity", {"k"}, {"idx"}, "id_k");
  c.op("Gather", {tensor("idx")}, {attr("axis", 1)});
  return c.build();
}

TEST(ConversionRules, GathersToReshapeOrSlice) {
  // The two rules share the work. Indices that cover the axis in order move no data and need only
  // a Reshape; a shorter ascending run needs a Slice first. The last row offers both rules a whole
  // axis and expects only the first to fire.
  const std::string whole = "convert_gather_to_reshape", run = "convert_gather_to_slice_reshape";
  // Count and order both matter for the whole axis: [0, 2, 1] has the right length but moves data,
  // and [1, 2] is in order but short. Negative indices are counted from the end before a run is
  // looked for. On an axis of 8, [-3, -2, -1] is 5 to 7, a Slice from 5 to 8, while [-1, 0] is 7
  // then 0 and no run.
  const RuleCase cases[] = {
      row_fires("a whole axis in order", whole, gather({1, 3, 4}, int64s({0, 1, 2}), 1), {{"Gather", 0}},
            reads("Reshape", "t0", {{1, 3, 4}}, "t1", "n1_2rs")),
      row_fires("a scalar 0 on a unit axis", whole, gather({2, 1, 5}, scalar_index(0), 1), {{"Gather", 0}},
            reads("Reshape", "t0", {{2, 5}}, "t1")),
      row_fires("[0] on a unit axis", whole, gather({2, 1, 5}, int64s({0}), 1), {{"Gather", 0}},
            reads("Reshape", "t0", {{2, 1, 5}}, "t1")),
      row_fires("no axis: axis 0", whole, gather({3, 2}, int64s({0, 1, 2}), std::nullopt), {{"Gather", 0}}),
      row_fires("float16 data", whole, gather({2, 3}, int64s({0, 1, 2}), -1, DType::float16), {{"Gather", 0}}),
      row_declines("a scalar 0 on data [1]: a scalar output", whole, gather({1}, scalar_index(0), 0)),
      row_declines("[0, 2, 1]", whole, gather({1, 3, 4}, int64s({0, 2, 1}), 1)),
      row_declines("[1, 2] of three", whole, gather({1, 3, 4}, int64s({1, 2}), 1)),
      row_declines("[0, 0]", whole, gather({1, 3, 4}, int64s({0, 0}), 1)),
      row_declines("[[0, 1, 2]]", whole, gather({1, 3, 4}, Array::from_vector(Ints{0, 1, 2}, {1, 3}), 1)),
      row_fires("a run: a Slice and a Reshape", run, gather({1, 8, 16}, int64s({2, 3, 4}), 1),
            {{"Gather", 0}, {"Slice", 1}, {"Reshape", 1}},
            [](const IRGraph& ir) {
              // The end is one past the last index: [2, 3, 4] gives start 2 and end 5. The tensor
              // between the two nodes gets its name from the rule, so it is read from the graph
              // and used to prove that the Reshape follows the Slice.
              reads("Slice", "t0", {{2}, {5}, {1}}, only(ir, "Slice").output(0), "n1_2sl")(ir);
              reads("Reshape", only(ir, "Slice").output(0), {{1, 3, 16}}, "t1")(ir);
            }),
      row_fires("a scalar index", run, gather({1, 4, 8}, scalar_index(5), 2), {{"Gather", 0}, {"Slice", 1}},
            [](const IRGraph& ir) {
              // Index 5 becomes the range 5 to 6, which leaves [1, 4, 1]. The Reshape then drops
              // the unit axis, as a Gather with a scalar index does.
              reads("Slice", "t0", {{5}, {6}, {2}}, only(ir, "Slice").output(0))(ir);
              reads("Reshape", only(ir, "Slice").output(0), {{1, 4}}, "t1")(ir);
            }),
      row_fires("[3] on axis 0, no axis given", run, gather({6, 2}, int64s({3}), std::nullopt),
            {{"Gather", 0}, {"Slice", 1}},
            [](const IRGraph& ir) { reads("Slice", "t0", {{3}, {4}, {0}}, only(ir, "Slice").output(0))(ir); }),
      row_fires("negative indices from the end", run, gather({2, 8}, int64s({-3, -2, -1}), 1), {{"Gather", 0}},
            [](const IRGraph& ir) { reads("Slice", "t0", {{5}, {8}, {1}}, only(ir, "Slice").output(0))(ir); }),
      row_fires("float16 data, a run", run, gather({2, 8}, int64s({1, 2}), 1, DType::float16), {{"Gather", 0}}),
      row_declines("a run from -1 to 0", run, gather({2, 8}, int64s({-1, 0}), 1), "no run"),
      row_declines("data of rank 1", run, gather({8}, int64s({1, 2}), 0)),
      row_declines("[2, 4]", run, gather({2, 8}, int64s({2, 4}), 1)),
      row_declines("[4, 3]", run, gather({2, 8}, int64s({4, 3}), 1)),
      row_declines("[2, 2]", run, gather({2, 8}, int64s({2, 2}), 1)),
      row_declines("[[1, 2]]", run, gather({2, 8}, Array::from_vector(Ints{1, 2}, {1, 2}), 1)),
      row_declines("computed indices", whole, computed_indices(), "the computed 'idx'"),
      row_declines("computed indices", run, computed_indices(), "the computed 'idx'"),
      {.name = "the whole axis: the Reshape row takes it",
       .model = gather({2, 3}, int64s({0, 1, 2}), 1),
       .op_counts = {{"Gather", 0}, {"Slice", 0}},
       .fired = {whole},
       .atol = 0.0,
       .rtol = 0.0,
       .passes = std::vector<std::string>{whole, run}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Indices the evaluator cannot run: outside the axis, or none.
TEST(ConversionRules, GathersOfIndicesThatAreNoRun) {
  const RuleRow& row = *row_of(rules::reduce_rules().convert, "convert_gather_to_slice_reshape");
  // The indices are consecutive, but an axis of 8 ends at index 7. A Slice from 7 to 9 would be
  // clamped and give one element without an error, so the range has to be checked before the run
  // is accepted.
  expect_rule_declines(gather({2, 8}, int64s({7, 8}), 1), row, {"n1"}, {.declines = "index_range"});
  // An empty list has no first or last index to take a start and an end from.
  expect_rule_declines(gather({2, 8}, Array(DType::int64, {0}), 1), row, {"n1"}, {.declines = "no_indices"});
}

onnx::ModelProto reshape(Dims in, const Ints& to) {
  return node_model(std::move(in), "Reshape", {cst("s", int64s(to))});
}

TEST(ConversionRules, ReshapesOfUnitAxesToTranspose) {
  const std::string key = "convert_reshape_to_transpose";
  const auto perm = [](Ints want) {
    return [want](const IRGraph& ir) {
      const onnx::NodeProto& t = only(ir, "Transpose");
      // The Transpose takes over the node's name without a suffix and reads t0 alone; the shape
      // constant is no longer an input.
      EXPECT_EQ(ir.get_attr_ints(t, "perm"), want);
      EXPECT_EQ(t.name(), "n1");
      EXPECT_EQ(inputs_of(t), Names{"t0"});
    };
  };
  // Output axis i takes input axis perm[i], so [2, 1, 1, 3] under [1, 0, 3, 2] gives [1, 2, 3, 1].
  // Axes longer than 1 must keep their order, or elements would move. In [3, 1, 3, 1] the two 3s
  // are equal, and swapping them would give the right shape with the wrong data, so they are
  // matched from the left.
  const RuleCase cases[] = {
      row_fires("[1, 64, 1, 32] to [1, 1, 64, 32]", key, reshape({1, 64, 1, 32}, {1, 1, 64, 32}), {{"Reshape", 0}},
                perm({0, 2, 1, 3})),
      row_fires("[2, 1, 1, 3] to [1, 2, 3, 1]", key, reshape({2, 1, 1, 3}, {1, 2, 3, 1}), {{"Reshape", 0}},
                perm({1, 0, 3, 2})),
      row_fires("[3, 1, 3, 1] to [3, 3, 1, 1]", key, reshape({3, 1, 3, 1}, {3, 3, 1, 1}), {{"Reshape", 0}},
                perm({0, 2, 1, 3})),
      // A copy between a graph input and a graph output, which no Transpose would take out.
      row_declines("equal shapes", key, reshape({1, 3, 1, 5}, {1, 3, 1, 5}), Cond("same_shape")),
      row_declines("other sizes", key, reshape({1, 2, 3, 4}, {1, 6, 4, 1})),
      row_declines("sizes reordered", key, reshape({1, 3, 1, 5}, {1, 5, 1, 3})),
      row_declines("a change of rank", key, reshape({1, 3, 5}, {1, 1, 3, 5})),
      row_declines("rank 3", key, reshape({3, 1, 5}, {1, 3, 5})),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Relu's output 't1' is a graph output, and so is its copy 'y': no bypass keeps both names.
onnx::ModelProto copy_of_an_output() {
  return ModelBuilder(13)
      .input("x", {1, 4, 7, 7})
      .node("Relu", {"x"}, {"t1"}, "relu")
      .node("Identity", {"t1"}, {"y"}, "copy")
      .output("y", {1, 4, 7, 7})
      .output("t1", {1, 4, 7, 7})
      .build();
}

// The whole tables reach their fixed point: the copy becomes a Reshape to its own shape and
// stays one (as an identity Transpose the mesh rule would make it an Identity again).
TEST(ConversionRules, ACopyOfAGraphOutputStaysAReshape) {
  const RuleCase cases[] = {
      {.name = "an Identity between two graph outputs",
       .model = copy_of_an_output(),
       .op_counts = {{"Reshape", 1}, {"Identity", 0}, {"Transpose", 0}},
       .fired = {"convert_identity_to_reshape"},
       .atol = 0.0,
       .rtol = 0.0},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

onnx::ModelProto transpose(Dims in, std::optional<Ints> perm, const std::string& name = "tp") {
  Chain c(std::move(in));
  // A missing perm stays missing, so that the rule has to apply the ONNX default, which reverses
  // the axes: [1, 5] becomes [5, 1].
  c.op("Relu").op("Transpose", {}, perm ? std::vector{attr("perm", *perm)} : std::vector<onnx::AttributeProto>{});
  // The name goes to the node added last, so this must come before the Neg is appended.
  c.named(name).op("Neg");
  return c.build();
}

TEST(ConversionRules, TransposesOfUnitAxesToReshapeInNoTable) {
  // The rule is in none of the tables, as the key list in TableRows shows for the convert table.
  // It therefore runs in a group of its own, where its key is under_test.
  const RuleGroups alone_t = alone("Transpose", rules::_p_convert_transpose_to_reshape);
  const auto to = [](Ints shape) { return reads("Reshape", "t0", {shape}, "t1"); };
  // A Transpose is a Reshape when the axes longer than 1 keep their order: [1, 8, 1, 4] by [1, 0,
  // 3, 2] gives [8, 1, 4, 1], with 8 still before 4. [2, 3] by [1, 0] swaps two such axes and
  // declines. A name that ends in _2rs also stops the rule, while the same letters inside a name
  // do not.
  const RuleCase cases[] = {
      row_fires("[1, 3, 1, 5] by [2, 1, 0, 3]", "under_test", transpose({1, 3, 1, 5}, Ints{2, 1, 0, 3}),
                {{"Transpose", 0}}, reads("Reshape", "t0", {{1, 3, 1, 5}}, "t1", "tp_2rs")),
      row_fires("[1, 8, 1, 4] by [1, 0, 3, 2]", "under_test", transpose({1, 8, 1, 4}, Ints{1, 0, 3, 2}),
                {{"Transpose", 0}}, to({8, 1, 4, 1})),
      row_fires("[1, 5] by the default perm", "under_test", transpose({1, 5}, std::nullopt), {{"Transpose", 0}},
                to({5, 1})),
      row_fires("an identity perm of rank 3", "under_test", transpose({2, 3, 4}, Ints{0, 1, 2}), {{"Transpose", 0}},
                to({2, 3, 4})),
      row_fires("only unit axes", "under_test", transpose({1, 1, 1}, Ints{2, 0, 1}), {{"Transpose", 0}}, to({1, 1, 1})),
      row_fires("a name holding _2rs inside", "under_test", transpose({1, 5}, Ints{1, 0}, "a_2rs_b"),
                {{"Transpose", 0}}),
      {.name = "[2, 3] by [1, 0]", .model = transpose({2, 3}, Ints{1, 0}), .fires = false, .rows = {"under_test"}},
      {.name = "a name ending in _2rs",
       .model = transpose({1, 5}, Ints{1, 0}, "a_2rs"),
       .fires = false,
       .rows = {"under_test"}},
  };
  run_rule_cases(cases, alone_t);
}

onnx::ModelProto tile(Dims in, const Ints& repeats) {
  return node_model(std::move(in), "Tile", {cst("r", int64s(repeats))});
}

TEST(ConversionRules, TilesAndResizesToConcatInNoTable) {
  const RuleGroups alone_tile = alone("Tile", rules::_p_convert_tile_to_concat);
  const RuleGroups alone_resize = alone("Resize", rules::_p_convert_resize_to_concat);
  const auto concat = [](size_t n, int64_t axis) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& c = only(ir, "Concat");
      // The Concat reads the same tensor n times, once for each repeat: a factor of 3 on axis 2
      // gives three inputs t0 joined on axis 2.
      EXPECT_EQ(inputs_of(c), Names(n, "t0"));
      EXPECT_EQ(ir.get_attr_int(c, "axis"), axis);
      EXPECT_EQ(c.output(0), "t1");
    };
  };
  // One Concat joins along one axis, so exactly one factor may differ from 1. [2, 1, 2, 1] has
  // two, [1, 1, 1, 1] has none, and a factor of 0 would leave a Concat without inputs.
  const RuleCase tiles[] = {
      {.name = "[1, 1, 3, 1]",
       .model = tile({1, 2, 2, 2}, {1, 1, 3, 1}),
       .rows = {"under_test"},
       .op_counts = {{"Tile", 0}, {"Concat", 1}},
       .atol = 0.0,
       .rtol = 0.0,
       .check = concat(3, 2)},
      {.name = "[2] of rank 1",
       .model = tile({3}, {2}),
       .rows = {"under_test"},
       .atol = 0.0,
       .rtol = 0.0,
       .check = concat(2, 0)},
      {.name = "[1, 1, 1, 32]",
       .model = tile({1, 2, 2, 2}, {1, 1, 1, 32}),
       .rows = {"under_test"},
       .atol = 0.0,
       .rtol = 0.0,
       .check = concat(32, 3)},
      {.name = "[1, 1, 1, 1]", .model = tile({1, 2, 2, 2}, {1, 1, 1, 1}), .fires = false, .rows = {"under_test"}},
      {.name = "[2, 1, 2, 1]", .model = tile({1, 2, 2, 2}, {2, 1, 2, 1}), .fires = false, .rows = {"under_test"}},
      {.name = "[1, 0]: nothing to join",
       .model = tile({2, 2}, {1, 0}),
       .fires = false,
       .rows = {"under_test"},
       .declines = "count"},
      {.name = "a Tile of a scalar", .model = tile({}, {}), .fires = false, .rows = {"under_test"}},
  };
  run_rule_cases(tiles, alone_tile);

  const auto resize = [](Dims in, Ints sizes, const std::string& name = "r") {
    Chain c(std::move(in));
    // The sizes are the fourth input of a Resize. The two empty names hold the places of roi and
    // scales, without which the constant would be taken for one of them.
    c.op("Relu").op("Resize", {tensor(""), tensor(""), cst("sz", int64s(sizes))}).named(name).op("Neg");
    return c.build();
  };
  // With a 1 x 1 image each output pixel is the one input pixel, so copies give the exact result.
  // An input of 2 x 1 has values to choose between and declines. Height and width may each go up
  // to 32, and batch and channels must stay as they are, since only the last two axes are joined.
  const RuleCase resizes[] = {
      {.name = "[1, 16, 1, 1] to [1, 16, 7, 5]",
       .model = resize({1, 16, 1, 1}, {1, 16, 7, 5}),
       .rows = {"under_test"},
       .op_counts = {{"Resize", 0}, {"Concat", 2}},
       .atol = 0.0,
       .rtol = 0.0,
       .check =
           [](const IRGraph& ir) {
             // The width comes first: five copies of [1, 16, 1, 1] on axis 3 make [1, 16, 1, 5],
             // and seven copies of that on axis 2 make [1, 16, 7, 5]. The tensor between them is
             // named after the input and the width, t0_5, and the last Concat keeps the output
             // name t1.
             const onnx::NodeProto &cx = node_of(ir, "r_1"), &cy = node_of(ir, "r_2");
             EXPECT_EQ(inputs_of(cx), Names(5, "t0"));
             EXPECT_EQ(cx.output(0), "t0_5");
             EXPECT_EQ(ir.get_attr_int(cx, "axis"), 3);
             EXPECT_EQ(inputs_of(cy), Names(7, "t0_5"));
             EXPECT_EQ(cy.output(0), "t1");
             EXPECT_EQ(ir.get_attr_int(cy, "axis"), 2);
           }},
      {.name = "32 x 32",
       .model = resize({1, 2, 1, 1}, {1, 2, 32, 32}),
       .rows = {"under_test"},
       .atol = 0.0,
       .rtol = 0.0},
      {.name = "to 1 x 1",
       .model = resize({1, 2, 1, 1}, {1, 2, 1, 1}),
       .rows = {"under_test"},
       .atol = 0.0,
       .rtol = 0.0},
      {.name = "a Resize without name",
       .model = resize({1, 2, 1, 1}, {1, 2, 2, 2}, ""),
       .rows = {"under_test"},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(node_names(ir.node()), (Names{"n0", "_1", "_2", "n2"}));
           }},
      {.name = "33 high", .model = resize({1, 2, 1, 1}, {1, 2, 33, 4}), .fires = false, .rows = {"under_test"}},
      {.name = "33 wide", .model = resize({1, 2, 1, 1}, {1, 2, 4, 33}), .fires = false, .rows = {"under_test"}},
      {.name = "an input 2 x 1", .model = resize({1, 2, 2, 1}, {1, 2, 4, 4}), .fires = false, .rows = {"under_test"}},
      {.name = "rank 3", .model = resize({2, 1, 1}, {2, 3, 3}), .fires = false, .rows = {"under_test"}},
      {.name = "another batch and channels",
       .model = resize({1, 2, 1, 1}, {2, 4, 3, 3}),
       .fires = false,
       .rows = {"under_test"},
       .declines = "channels"},
  };
  run_rule_cases(resizes, alone_resize);

  // Two Resizes of one tensor to the same width write intermediate tensors of their own.
  Chain c({1, 2, 1, 1});
  c.op("Relu").constant("sz", int64s({1, 2, 3, 4}));
  c.b.node("Resize", {"t0", "", "", "sz"}, {"a"}, "ra").node("Resize", {"t0", "", "", "sz"}, {"b"}, "rb");
  c.b.output("a").output("b");
  IRGraph ir(c.b.build());
  QuantTab tab;
  // Both calls work on the same graph, so the second meets the tensor that the first has added.
  ASSERT_TRUE(apply_rule(ir, rules::_p_convert_resize_to_concat, {"ra"}, tab));
  ASSERT_TRUE(apply_rule(ir, rules::_p_convert_resize_to_concat, {"rb"}, tab));
  EXPECT_EQ(node_of(ir, "ra_1").output(0), "t0_4");
  // Both Resizes are 4 wide and would name their middle tensor t0_4. An ONNX tensor may have only
  // one writer, so the second gets a further suffix.
  EXPECT_EQ(node_of(ir, "rb_1").output(0), "t0_4_1");
}

// x -> Cast -> Equal(cast, k) -> y, the constant at input `k_at`.
onnx::ModelProto cast_equal(Elem x_elem, Elem to, const Array& k, int k_at = 1, Dims x = {2}) {
  Chain c(std::move(x), x_elem);
  c.op("Cast", {}, {attr("to", to.code)});
  // The rule must find the constant on either side of the Equal. In the other branch, data_in
  // marks the place of the Cast's output, which otherwise comes first.
  if (k_at == 1)
    c.op("Equal", {cst("k", k)});
  else
    c.op("Equal", {cst("k", k), data_in});
  // Equal gives bool whatever it compares, so the output type is fixed here and does not follow
  // x_elem.
  return c.build("y", std::nullopt, kBool);
}
Array bools(std::vector<float> v) { return Array::from_vector(v).astype(DType::bool_); }

TEST(ConversionRules, CastsFoldedIntoEqual) {
  // The fold drops the Cast and compares x with the constant expressed in x's own type, which is
  // right only if one value of x answers to each constant. An int64 casts to false only when it is
  // 0, so false becomes 0. It casts to true for 1, 2 and many more, so true has no counterpart and
  // the rule declines.
  const std::string key = "fuse_cast_into_equal";
  const auto k_is = [](DType dtype, std::vector<double> values, int k_at = 1) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& eq = only(ir, "Equal");
      EXPECT_EQ(eq.input(1 - k_at), "x");
      const Array k = *ir.get_const(eq.input(k_at));
      // Equal needs both inputs of one type. Since x is now read without the Cast, the constant
      // must have x's type and not the Cast's target type.
      EXPECT_EQ(k.dtype(), dtype);
      EXPECT_EQ(k.to_vector<double>(), values);
    };
  };
  // From bool, the constants 0 and 1 go back to false and true, but no bool casts to 2, so that
  // row declines. A Cast from float32 to int64 has no bool on either side and cuts off fractions,
  // so that 0.25 and 0.5 both give 0 and no single float stands for it.
  const RuleCase cases[] = {
      row_fires("int64 to bool against false", key, cast_equal(kI64, kBool, bools({0, 0})), {{"Cast", 0}},
                k_is(DType::int64, {0, 0})),
      row_fires("bool to int32 against 0 and 1", key, cast_equal(kBool, kI32, int64s({0, 1}).astype(DType::int32)),
                {{"Cast", 0}}, k_is(DType::bool_, {0, 1})),
      row_fires("bool to bool", key, cast_equal(kBool, kBool, bools({1, 0})), {{"Cast", 0}},
                k_is(DType::bool_, {1, 0})),
      row_fires("the constant first", key, cast_equal(kBool, kI32, int64s({1, 0}).astype(DType::int32), 0),
                {{"Cast", 0}}, k_is(DType::bool_, {1, 0}, 0)),
      row_fires("float16 to bool against false", key, cast_equal(DType::float16, kBool, bools({0})), {{"Cast", 0}},
                k_is(DType::float16, {0})),
      row_declines("int64 to bool against true", key, cast_equal(kI64, kBool, bools({1, 0})), Cond("values")),
      row_declines("bool to int32 against 2", key, cast_equal(kBool, kI32, int64s({0, 2}).astype(DType::int32)),
                   Cond("values")),
      row_declines("float32 to int64", key, cast_equal(kF, kI64, int64s({0, 1})), Cond("no_bool")),
      row_declines("both inputs the Cast's", key,
                   [] {
                     Chain c({2}, kBool);
                     c.op("Cast", {}, {attr("to", kI32)}).op("Equal", {data_in, data_in});
                     return c.build("y", std::nullopt, kBool);
                   }()),
      row_declines("the other operand computed", key,
                   [] {
                     Chain c({2}, kBool);
                     c.b.input("z", {2}, kI32);
                     // z is a graph input, so its values are unknown while the rules run and
                     // cannot be converted in advance.
                     c.op("Cast", {}, {attr("to", kI32)}).op("Equal", {tensor("z")});
                     return c.build("y", std::nullopt, kBool);
                   }()),
      {.name = "a constant another node reads too",
       .model =
           [] {
             Chain c({2}, kBool);
             c.b.input("z", {2}, kI32);
             c.constant("k", int64s({0, 1}).astype(DType::int32));
             // This second Equal compares k with an int32 input. Changing k itself to bool would
             // break it, so the folded Equal needs a constant of its own and k must stay int32.
             c.b.node("Equal", {"z", "k"}, {"other"}, "other").output("other", std::nullopt, kBool);
             c.op("Cast", {}, {attr("to", kI32)}).op("Equal", {tensor("k")});
             return c.build("y", std::nullopt, kBool);
           }(),
       .op_counts = {{"Cast", 0}},
       .fired = {key},
       .passes = std::vector<std::string>{key},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(ir.get_const("k")->dtype(), DType::int32);
             EXPECT_EQ(node_of(ir, "other").input(1), "k");
             EXPECT_EQ(ir.get_const(node_of(ir, "n1").input(1))->dtype(), DType::bool_);
           }},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

onnx::NodeProto dtype_cast(const std::string& in, const std::string& out, const std::string& name,
                           std::optional<std::string> i, std::optional<std::string> o) {
  // An absent dtype gives no attribute at all, which differs from an attribute with an empty
  // value. The cases below depend on the difference.
  std::vector<onnx::AttributeProto> attrs;
  if (i) attrs.push_back(attr("i_dtype", *i));
  if (o) attrs.push_back(attr("o_dtype", *o));
  return make_node("uxDtypeCast", {in}, {out}, name, attrs);
}
onnx::ModelProto two_casts(std::optional<std::string> i0, std::optional<std::string> o0, std::optional<std::string> i1,
                           std::optional<std::string> o1) {
  ModelBuilder b;
  b.input("x", {1, 4}).node("Relu", {"x"}, {"r"}, "relu");
  // The tensor m lies between the casts, so o0 and i1 describe the same data. The merge has to
  // compare these two and keep only i0 and o1.
  b.node(dtype_cast("r", "m", "c0", i0, o0)).node(dtype_cast("m", "c", "c1", i1, o1)).node("Neg", {"c"}, {"y"}, "neg");
  return b.output("y", {1, 4}).build();
}

TEST(ConversionRules, TwoChainedDtypeCasts) {
  const std::string key = "fuse_two_dtypecast";
  const auto merged = [](std::vector<std::pair<std::string, std::string>> want) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& n = only(ir, "uxDtypeCast");
      // The merged node keeps the first cast's name and input and the second cast's output, so the
      // Neg that reads c needs no change.
      EXPECT_EQ(n.name(), "c0");
      EXPECT_EQ(inputs_of(n), Names{"r"});
      EXPECT_EQ(n.output(0), "c");
      std::vector<std::pair<std::string, std::string>> got;
      // The attributes are compared as an ordered list, i_dtype before o_dtype. Outer dtypes that
      // were absent must stay absent, so that case expects an empty list.
      for (const auto& a : n.attribute()) got.emplace_back(a.name(), a.s());
      EXPECT_EQ(got, want);
    };
  };
  IRGraphOptions qat;
  // With this setting the middle dtype decides: float16 between the casts still merges, int16 does
  // not.
  qat.settings.qat = true;
  const RuleCase cases[] = {
      row_fires("int8 to float32 to int16", key, two_casts("int8", "float32", "float32", "int16"), {{"uxDtypeCast", 1}},
                merged({{"i_dtype", "int8"}, {"o_dtype", "int16"}})),
      row_fires("no middle dtypes", key, two_casts("int8", std::nullopt, std::nullopt, "int16"), {{"uxDtypeCast", 1}},
                merged({{"i_dtype", "int8"}, {"o_dtype", "int16"}})),
      row_fires("no outer dtypes", key, two_casts(std::nullopt, "float16", "float16", std::nullopt),
                {{"uxDtypeCast", 1}}, merged({})),
      {.name = "a trained graph, float16 in the middle",
       .model = two_casts("float32", "float16", "float16", "float32"),
       .op_counts = {{"uxDtypeCast", 1}},
       .fired = {key},
       .options = qat,
       .passes = std::vector<std::string>{key}},
      {.name = "a trained graph, int16 in the middle",
       .model = two_casts("float32", "int16", "int16", "int8"),
       .fires = false,
       .rows = {key},
       .options = qat,
       .passes = std::vector<std::string>{key}},
  };
  run_rule_cases(cases, rules::reduce_rules());
  // Middle dtypes that do not meet abort, naming both and the first node.
  IRGraph ir(two_casts("int8", std::nullopt, "int16", "int8"));
  QuantTab tab;
  // The row is called directly with its two nodes in chain order, so that the error reaches
  // error_of. A middle dtype missing on both sides is accepted in the table above, but one missing
  // on one side only counts as a mismatch and is printed as None.
  EXPECT_EQ(error_of([&] {
              call_rule_row(*row_of(rules::reduce_rules().fuse, "fuse_two_dtypecast"), ir,
                            {&node_of(ir, "c0"), &node_of(ir, "c1")}, rule_context(ir, tab));
            }),
            "o_dtype_0 'None' != i_dtype_1 'int16' in 'c0'");
}

TEST(ConversionRules, TableRows) {
  const RuleGroups t = rules::reduce_rules();
  for (const char* key :
       {"convert_reshape_to_transpose", "convert_gather_to_reshape", "convert_gather_to_slice_reshape"})
    if (const RuleRow* r = row_of(t.convert, key)) {
      // A key without a row is passed over here, but the comparison of the whole key list below
      // would report it.
      EXPECT_TRUE(r->limit) << key;
    }
  Names convert;
  // The keys are collected in table order and compared as a list, so a row that is added, removed
  // or moved in the convert table needs the same change here.
  for (const RuleRow& r : t.convert) convert.push_back(r.key);
  EXPECT_EQ(convert,
            (Names{"convert_reshape_to_transpose", "convert_squeeze_to_reshape", "convert_unsqueeze_to_reshape",
                   "convert_flatten_to_reshape", "convert_dropout_to_reshape", "convert_identity_to_reshape",
                   "convert_expand_to_reshape", "convert_gather_to_reshape", "convert_gather_to_slice_reshape"}));
  // In the fuse table: chained casts merge before equal-dtype casts go, and a float island's
  // casts are merged before the island is undone.
  expect_before(t.fuse, "fuse_two_dtypecast", "fuse_cast_into_equal");
  expect_before(t.fuse, "fuse_cast_into_equal", "remove_invalid_reshape");
  expect_before(t.fuse, "remove_invalid_bn", "remove_invalid_maxpool");
  expect_before(t.fuse, "remove_invalid_avgpool", "remove_dtypecast_for_q_op");
  // This row must leave the flag unset, unlike the three convert rows checked at the top of the
  // test.
  EXPECT_FALSE(row_of(t.fuse, "remove_dtypecast_for_q_op")->limit);
}

}  // namespace
}  // namespace vexa
