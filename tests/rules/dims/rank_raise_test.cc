// The dims module's rank raising: the layout modes' mappings, the choice of the mode, nodes
// of rank 1 to 3 of every family raised to 4-D, a Reshape before an element-wise op, and
// the alignment of element-wise operands.
#include "../../common/error_of.h"
#include "../../common/log_recorder.h"
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/dims/dims_rules.h"

namespace vexa {
namespace {

using namespace test;
using rules::_new_axes;
using rules::_new_pads;
using rules::_new_perm;
using rules::_new_shape;
using rules::shape_of;

// The table is built anew at each call and returned by value, so a test can pick one row out of it
// or hand the whole of it to run_rule_cases without sharing state with another test.
RuleGroups dims_tables() { return rules::dims_rules(); }

Array ints(const Ints& v) { return Array::from_vector(v); }
Array ints(const Ints& v, Shape s) { return Array::from_vector(v, std::move(s)); }
Array rnd(Shape s, uint32_t seed = 3) { return random_array(std::move(s), seed); }
const std::string kMode = "x";  // the label the mapping tests pass

// ---- the mappings -----------------------------------------------------------------------

TEST(RankModes, Shapes) {
  // A list with fewer entries than the mode has letters is read as the trailing dimensions, as
  // broadcasting reads an operand. Under AC1B [2, 3] is B = 2 and C = 3, laid out [C, 1, B] = [3,
  // 1, 2]; under AB11 a lone 7 is B and gives [7, 1, 1]. A short operand therefore still lines up
  // with a partner of shape [A, B, 1, 1] or [A, C, 1, B].
  const struct {
    Ints shape;
    std::string mode;
    Ints want;
  } cases[] = {
      {{}, "AB1C", {}},
      {{}, "abc11", {}},
      {{5}, "AB1C", {5}},
      {{2, 3}, "AB1C", {2, 1, 3}},
      {{2, 3, 4}, "AB1C", {2, 3, 1, 4}},
      {{5}, "1ABC", {5}},
      {{2, 3}, "1ABC", {1, 1, 2, 3}},
      {{2, 3, 4}, "1ABC", {1, 2, 3, 4}},
      {{5}, "AC1B", {5, 1, 1}},
      {{2, 3}, "AC1B", {3, 1, 2}},
      {{2, 3, 4}, "AC1B", {2, 4, 1, 3}},
      {{7}, "AB11", {7, 1, 1}},
      {{7, 8}, "AB11", {7, 8, 1, 1}},
      {{7}, "1A1B", {1, 7}},
      {{7, 8}, "1A1B", {1, 7, 1, 8}},
      {{7}, "11AB", {1, 1, 7}},
      {{7, 8}, "11AB", {1, 1, 7, 8}},
      {{2, 3, 4}, "11AB", {1, 1, 2, 3, 4}},
      {{7}, "1A11", {1, 7, 1, 1}},
      {{2, 3}, "1A11", {1, 2, 3, 1, 1}},
      {{2, 3, 4}, "AbC11", {6, 4, 1, 1}},
      {{2, 3}, "AbC11", {2, 3, 1, 1}},
      {{4}, "AbC11", {4, 1, 1}},
      {{2, 3, 4}, "ABc11", {2, 12, 1, 1}},
      {{2, 3}, "ABc11", {6, 1, 1}},
      {{2, 3, 4}, "1Abc11", {1, 24, 1, 1}},
      {{2, 3}, "1Abc11", {6, 1, 1}},
  };
  // In the modes with a lower-case letter, neighbouring dimensions are multiplied together: [2, 3,
  // 4] gives 2 * 3 = 6 beside 4 under AbC11, 2 beside 3 * 4 = 12 under ABc11, and 24 under 1Abc11.
  // The trace adds the rank to the mode because several rows share a mode.
  for (const auto& c : cases) EXPECT_EQ(_new_shape(c.shape, c.mode, kMode), c.want) << c.mode << " " << c.shape.size();
  // The same mapping serves floating-point factors such as Resize scales. Merged dimensions
  // multiply their factors, here 2.0 * 0.5 = 1.0, and an inserted axis gets the factor 1, which
  // leaves its size alone.
  EXPECT_EQ(_new_shape(std::vector<double>{1.0, 2.0, 0.5}, "ABc11", kMode), (std::vector<double>{1.0, 1.0, 1, 1}));
  EXPECT_EQ(_new_shape(std::vector<double>{1.0, 2.0, 2.0}, "AB1C", kMode), (std::vector<double>{1.0, 2.0, 1, 2.0}));

  // More entries than the mode places: a warning, the shape back.
  LogRecorder log(LogRecorder::kWarnings);
  // Handing the list back means that a caller who goes on with it still holds a shape of the old
  // rank, so the warning is the sole sign that nothing was placed.
  EXPECT_EQ(_new_shape(Ints{2, 3, 4}, "AB11", kMode), (Ints{2, 3, 4}));
  EXPECT_EQ(_new_shape(Ints{2, 3, 4, 5}, "AB1C", kMode), (Ints{2, 3, 4, 5}));
  // The count in the message is the number of letters in the mode, not the rank of the result:
  // AB11 places 2 dimensions and AB1C places 3. The quoted name at the end is the label passed as
  // the third argument.
  EXPECT_TRUE(log.has("n_dims_mode = 2 is not match the shape [2, 3, 4] in 'x'!"));
  EXPECT_TRUE(log.has("n_dims_mode = 3 is not match the shape [2, 3, 4, 5] in 'x'!"));
  // The mode is rejected once there is something to place. The table above shows the other side:
  // an empty list under the same abc11 comes back empty without an error.
  EXPECT_EQ(error_of([] { _new_shape(Ints{1, 2}, "abc11", kMode); }), "Not support mode = abc11 in 'x'!");
}

TEST(RankModes, Axes) {
  // A negative axis first gets the mode's letter count added, then is moved to the place of its
  // letter. Under AB1C -1 becomes 2, which is C, at 3; under AC1B the places are {0, 3, 1}, so -1
  // becomes 2 and lands on 1. The addition happens once: -4 under AB1C becomes -1 and stays there,
  // while under AC1B the -1 reads the last entry of the places, 1.
  const struct {
    Ints axes;
    std::string mode;
    Ints want;
  } cases[] = {
      {{0, 1, 2}, "AB1C", {0, 1, 3}},     {{0, 1, 2}, "1ABC", {1, 2, 3}}, {{0, 1, 2}, "AC1B", {0, 3, 1}},
      {{2, 0}, "AC1B", {1, 0}},           {{0, 1}, "AB11", {0, 1}},       {{0, 1}, "1A1B", {1, 3}},
      {{0, 1}, "11AB", {2, 3}},           {{0, 1, 2}, "1A11", {1, 1, 1}}, {{-1}, "1A11", {1}},
      {{-1}, "AB1C", {3}},                {{-1}, "1ABC", {3}},            {{-1}, "1A1B", {3}},
      {{-1}, "11AB", {3}},                {{-1}, "AC1B", {1}},            {{-1}, "AB11", {1}},
      {{-3, -2}, "AC1B", {0, 3}},         {{3}, "AB1C", {3}},             {{2}, "AB11", {2}},
      {{3}, "1ABC", {4}},                 {{-4}, "AB1C", {-1}},           {{-4}, "1ABC", {0}},
      {{-4}, "AC1B", {1}},                {{-3}, "AB11", {-1}},           {{-3}, "1A1B", {3}},
      {{}, "AbC11", {}},
  };
  // Several rows keep values that no valid node would hold, such as axis 3 of a three-letter mode.
  // They pin down what the mapping returns at its edges, so a rewrite that clamps or rejects them
  // shows up here.
  for (const auto& c : cases) {
    const Ints given = c.axes;
    EXPECT_EQ(_new_axes(given, c.mode, kMode), c.want) << c.mode;
    EXPECT_EQ(given, c.axes);
  }
  // The calls are stored as functions so that error_of can run them and catch the message. The
  // out-of-range rows are modes whose axes are looked up by position: index 2 has no entry under
  // 1A1B or 11AB, nor has 3 under AC1B. In the table above, 3 under 1ABC gives 4 instead, as that
  // mode just adds one.
  const std::pair<std::function<void()>, std::string> errors[] = {
      {[] { _new_axes({0, 1, 2}, "1A1B", kMode); }, "n_dims_mode = 2 is not match the axes [0, 1, 2] in 'x'!"},
      {[] { _new_axes({0, 1, 2, 3}, "AB1C", kMode); }, "n_dims_mode = 3 is not match the axes [0, 1, 2, 3] in 'x'!"},
      {[] { _new_axes({1}, "AbC11", kMode); }, "Not support mode = AbC11 in 'x'!"},
      {[] { _new_axes({2}, "1A1B", kMode); }, "The axis 2 is out of range for mode = 1A1B in 'x'!"},
      {[] { _new_axes({2}, "11AB", kMode); }, "The axis 2 is out of range for mode = 11AB in 'x'!"},
      {[] { _new_axes({3}, "AC1B", kMode); }, "The axis 3 is out of range for mode = AC1B in 'x'!"},
  };
  for (const auto& [call, want] : errors) EXPECT_EQ(error_of(call), want);
}

TEST(RankModes, Permutations) {
  // The result lists the source axes in the order first, second, inserted 1, third for both AB1C
  // and AC1B. AC1B differs in where the input's dimensions lie: 0, 1, 2 sit at 0, 3, 1. So the
  // identity becomes {0, 3, 2, 1} and [0, 2, 1] becomes {0, 1, 2, 3}. The raised output is then
  // laid out with its 1 third, whichever of the two modes the input used.
  const struct {
    Ints perm;
    std::string mode;
    Ints want;
  } cases[] = {
      {{0, 1, 2}, "AB1C", {0, 1, 2, 3}}, {{0, 1, 2}, "1ABC", {0, 1, 2, 3}}, {{0, 1, 2}, "AC1B", {0, 3, 2, 1}},
      {{0, 2, 1}, "AB1C", {0, 3, 2, 1}}, {{0, 2, 1}, "1ABC", {0, 1, 3, 2}}, {{0, 2, 1}, "AC1B", {0, 1, 2, 3}},
      {{2, 0, 1}, "AB1C", {3, 0, 2, 1}}, {{2, 0, 1}, "1ABC", {0, 3, 1, 2}}, {{2, 0, 1}, "AC1B", {1, 0, 2, 3}},
      {{2, 1, 0}, "AB1C", {3, 1, 2, 0}}, {{2, 1, 0}, "1ABC", {0, 3, 2, 1}}, {{0, 1}, "AB11", {0, 1, 2, 3}},
      {{0, 1}, "1A1B", {0, 1, 2, 3}},    {{0, 1}, "11AB", {0, 1, 2, 3}},    {{1, 0}, "AB11", {1, 0, 2, 3}},
      {{1, 0}, "1A1B", {0, 3, 2, 1}},    {{1, 0}, "11AB", {0, 1, 3, 2}},    {{0}, "1A11", {0, 1, 2, 3}},
      {{5, 7}, "1A11", {0, 1, 2, 3}},
      // Negative entries: counted from the end of the AC1B table, moved arithmetically elsewhere.
      {{-3, -1, -2}, "AC1B", {0, 1, 2, 3}}, {{0, -1}, "AB11", {0, -1, 2, 3}}, {{-1, 0}, "1A1B", {0, 0, 2, 1}},
      {{-1, 0}, "11AB", {0, 1, 1, 2}},      {{-1, 0, 1}, "1ABC", {0, 0, 1, 2}},
  };
  // Under 1A11 the entries are ignored, as {5, 7} shows: a tensor of rank 1 has a single order, so
  // the 4-D permutation is the identity.
  for (const auto& c : cases) {
    const Ints given = c.perm;
    EXPECT_EQ(_new_perm(given, c.mode, kMode), c.want) << c.mode;
    EXPECT_EQ(given, c.perm);
  }
  // The label is free text that goes into the message as it is; here it has the form of a node
  // name and an attribute, so an error points at the value that could not be mapped.
  EXPECT_EQ(error_of([] { _new_perm({0, 1, 2}, "AbC11", "t attr::perm"); }),
            "Not support mode = AbC11 in 't attr::perm'!");
  // AC1B looks the entry up among three places, so 3 has none and raises an error in place of a
  // permutation with a wrong axis.
  EXPECT_EQ(error_of([] { _new_perm({0, 3, 1}, "AC1B", kMode); }),
            "The permutation entry 3 is out of range for mode = AC1B in 'x'!");
}

TEST(RankModes, Pads) {
  // Pads hold the begins of the axes followed by their ends, and each half is rearranged like the
  // shape, with 0 for an inserted axis. Under AC1B the begins 1, 2, 3 become 1, 3, 0, 2 and the
  // ends 4, 5, 6 become 4, 6, 0, 5. An entry such as -1, which crops, is moved without change.
  const struct {
    Ints pads;
    std::string mode;
    Ints want;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6}, "AB1C", {1, 2, 0, 3, 4, 5, 0, 6}},
      {{1, 2, 3, 4, 5, 6}, "1ABC", {0, 1, 2, 3, 0, 4, 5, 6}},
      {{1, 2, 3, 4, 5, 6}, "AC1B", {1, 3, 0, 2, 4, 6, 0, 5}},
      {{1, 2, 3, 4}, "AB11", {1, 2, 0, 0, 3, 4, 0, 0}},
      {{1, 2, 3, 4}, "1A1B", {0, 1, 0, 2, 0, 3, 0, 4}},
      {{1, 2, 3, 4}, "11AB", {0, 0, 1, 2, 0, 0, 3, 4}},
      {{1, 2}, "1A11", {0, 1, 0, 0, 0, 2, 0, 0}},
      {{-1, 0, 0, 2}, "1A1B", {0, -1, 0, 0, 0, 0, 0, 2}},
      // Lists of other lengths: the recipes as they stand.
      {{1, 2, 3, 4, 5, 6}, "AB11", {1, 2, 0, 0, 3, 4, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "AB1C", {1, 2, 3, 4, 0, 5, 6, 7, 0, 8}},
      {{1, 2}, "AB1C", {0, 1, 0, 2}},
      {{1, 2}, "1ABC", {0, 1, 2, 0}},
      {{1, 2}, "1A1B", {0, 0, 0, 1, 0, 2}},
      {{1, 2}, "AB11", {1, 2, 0, 0, 0, 0}},
      {{1, 2}, "11AB", {0, 0, 1, 2, 0, 0}},
  };
  // For AB1C the zeros go in at places counted from the end, before the fourth last and before the
  // last entry. Eight entries give 1 2 3 4 0 5 6 7 0 8, and two entries, having no fourth last,
  // give 0 1 0 2.
  for (const auto& c : cases) {
    const Ints given = c.pads;
    EXPECT_EQ(_new_pads(given, c.mode, kMode), c.want) << c.mode;
    EXPECT_EQ(given, c.pads);
  }
  // The pads list is not empty here, so the mode has to be one with a recipe; the merging modes,
  // where an axis may stand for two old ones, have none.
  EXPECT_EQ(error_of([] { _new_pads({1, 2}, "AbC11", "p"); }), "Not support mode = AbC11 in 'p'!");
  // AC1B swaps entries by position and needs six of them, 1A11 needs two. A shorter list is an
  // error, unlike under AB1C above, where inserting zeros works for two entries as well.
  EXPECT_EQ(error_of([] { _new_pads({1, 2, 3, 4}, "AC1B", "p"); }),
            "The pads [1, 2, 3, 4] are too short for mode = AC1B in 'p'!");
  EXPECT_EQ(error_of([] { _new_pads({1}, "1A11", "p"); }), "The pads [1] are too short for mode = 1A11 in 'p'!");
}

// ---- the choice of the mode -------------------------------------------------------------

struct ModeCase {
  // Shown in the trace of a failing row. The part after the colon, where there is one, gives the
  // reason for the expected mode.
  std::string what;
  onnx::ModelProto model;
  // Compared with the result of unsqueeze_mode as an optional, so a declined node and a wrongly
  // chosen mode both fail the same comparison.
  std::optional<std::string> mode;  // none: the node is declined
  bool gemm = false;                // the graph holds a Gemm: the engine's rank-2 mode
  // Gives the graph a set of dynamic shapes. With it Relu of [2, 1, 3] is expected to take AB1C
  // where the fixed shape takes AC1B: AC1B relies on B being 1, since just then does a plain
  // Reshape to [A, C, 1, B] keep the elements in order.
  bool dynamic = false;
};

// x [shape] -> op(x[, c]) -> y, node "n".
onnx::ModelProto single(const std::string& op, Dims x, std::vector<In> in = {},
                        std::vector<onnx::AttributeProto> attrs = {}, Elem elem = kF) {
  // Opset 13 decides how operators take their parameters, for instance the axes of ReduceSum as an
  // input and those of ReduceMean as an attribute. Cases that need another opset build their own
  // Chain.
  Chain c(std::move(x), elem, 13);
  // The checks and the trace look the node up by the name n, so a case with several nodes gives
  // that name to the one under test.
  c.op(op, std::move(in), std::move(attrs)).named("n");
  return c.build();
}

TEST(RankModes, Choice) {
  // The first input alone has a middle dimension of 1 and would suggest AC1B. The output [1, 8,
  // 16] has B = 8, and a Reshape of b to [1, 16, 1, 8] would put its elements in the wrong places,
  // so the mode has to come from the output.
  ModelBuilder pow;
  pow.input("a", Ints{1, 1, 16}).input("b", Ints{1, 8, 16}).node("Pow", {"a", "b"}, {"y"}, "n").output("y");
  ModelBuilder add_lower;
  // The first operand has rank 1 and the result rank 3. Choosing by the operand would give the
  // rank-1 mode 1A11, which does not fit b; the expected AB1C is that of the rank-3 result.
  add_lower.input("a", Ints{16}).input("b", Ints{1, 8, 16}).node("Add", {"a", "b"}, {"y"}, "n").output("y");
  ModelBuilder expand_lower;
  // The input [3, 1] has rank 2 and the output [2, 3, 4] rank 3, so one mode cannot describe both.
  // Unlike the element-wise Add above, Expand is declined in that situation.
  expand_lower.input("a", Ints{3, 1})
      .init("s", ints({2, 3, 4}))
      .node("Expand", {"a", "s"}, {"y"}, "n")
      .output("y");
  ModelBuilder gather;
  // Indices of shape [2, 2] replace one axis of the data by two: the data has rank 3 and the
  // output [2, 2, 3, 4] rank 4, so there is no common mode to raise them with.
  gather.input("a", Ints{2, 3, 4}).init("i", ints({0, 1, 2, 0}, {2, 2})).node("Gather", {"a", "i"}, {"y"}, "n");
  gather.output("y");
  // With elementwise_affine 0 the node needs no scale or bias, so the input x is enough. The input
  // stays [1, 49, 96] in the three rows using this, and just the number of normalised dimensions
  // changes the mode.
  const auto ln = [](Ints norm) {
    return single("uxLayerNorm", {1, 49, 96}, {}, {attr("normalized_shape", norm), attr("elementwise_affine", int64_t{0})});
  };
  // For Relu of rank 3 the rows read: B = 1 gives AC1B, A greater than B gives 1ABC, and B at
  // least A gives AB1C, ties included. Operators with a channel axis, such as Conv and
  // GlobalMaxPool, keep AB1C even where A is larger, as [8, 2, 5] shows: 1ABC would move the 8
  // batch entries onto the channel axis.
  const ModeCase cases[] = {
      {"Relu [1, 64, 100]", single("Relu", {1, 64, 100}), "AB1C"},
      {"Relu [5, 5, 5]: B ties", single("Relu", {5, 5, 5}), "AB1C"},
      {"Relu [100, 3, 2]", single("Relu", {100, 3, 2}), "1ABC"},
      {"Relu [8, 2, 100]: A at least 4", single("Relu", {8, 2, 100}), "1ABC"},
      {"Relu [2, 3, 100]", single("Relu", {2, 3, 100}), "AB1C"},
      {"Relu [3, 2, 100]", single("Relu", {3, 2, 100}), "1ABC"},
      {"Relu [1, 1, 100]", single("Relu", {1, 1, 100}), "AC1B"},
      {"Relu [2, 1, 3]", single("Relu", {2, 1, 3}), "AC1B"},
      {"Relu [2, 1, 3], dynamic shapes", single("Relu", {2, 1, 3}), "AB1C", false, true},
      {"Relu [1, 2, 3, 4]", single("Relu", {1, 2, 3, 4}), std::nullopt},
      {"Relu of unknown shape", single("Relu", std::nullopt), std::nullopt},
      {"Relu of a scalar", single("Relu", Dims{}), std::nullopt},
      {"Relu [4, 5]", single("Relu", {4, 5}), "1A1B"},
      {"Relu [4, 5], a Gemm in the graph", single("Relu", {4, 5}), "AB11", true},
      {"BatchNormalization [4, 5], a Gemm in the graph",
       single("BatchNormalization", {4, 5},
              {cst("s", rnd({5})), cst("b", rnd({5})), cst("m", rnd({5})), cst("v", rnd({5}, 4))}),
       "AB11", true},
      {"Relu [7]", single("Relu", {7}), "1A11"},
      {"MatMul rank 1", single("MatMul", {4}, {cst("w", rnd({4}))}), std::nullopt},
      {"MatMul rank 2", single("MatMul", {3, 4}, {cst("w", rnd({4, 5}))}), "11AB"},
      {"MatMul rank 3, dynamic shapes", single("MatMul", {2, 3, 4}, {cst("w", rnd({4, 5}))}), "1ABC", false, true},
      {"Conv [1, 4, 2]: spatial", single("Conv", {1, 4, 2}, {cst("w", rnd({1, 4, 1}))}), "AB1C"},
      {"GlobalMaxPool [8, 2, 5]: as GlobalAveragePool", single("GlobalMaxPool", {8, 2, 5}), "AB1C"},
      {"Pow [1, 1, 16] ^ [1, 8, 16]: from the output", pow.build(), "AB1C"},
      {"Add [16] + [1, 8, 16]: rank-tolerant", add_lower.build(), "AB1C"},
      {"Expand of a lower-rank computed input", expand_lower.build(), std::nullopt},
      {"Gather with [2, 2] indices", gather.build(), std::nullopt},
      {"ScatterND rank 2",
       single("ScatterND", {4, 5}, {cst("i", ints({0, 1}, {1, 2})), cst("u", rnd({1}))}), std::nullopt},
      {"ReduceMean [2, 3, 4] keepdims 0: the input's rank",
       single("ReduceMean", {2, 3, 4}, {}, {attr("axes", Ints{1}), attr("keepdims", int64_t{0})}), "AB1C"},
      {"ReduceSum of rank 4", single("ReduceSum", {1, 2, 3, 4}), std::nullopt},
      {"uxLayerNorm [96]", ln({96}), "AbC11"},
      {"uxLayerNorm [49, 96]", ln({49, 96}), "ABc11"},
      {"uxLayerNorm [1, 49, 96]", ln({1, 49, 96}), "1Abc11"},
      {"uxDtypeCast at a graph input", single("uxDtypeCast", {2, 3}, {}, {attr("to", int64_t{1})}), std::nullopt},
  };
  // The hooks go in before the first IRGraph is built, since several rows hold ux operators, which
  // ONNX itself does not define.
  install_op_extension_hooks();
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    // The field is set by hand on the graph, so the rows test what unsqueeze_mode does with it and
    // not how it comes to be set. It changes the mode of rank-2 nodes from 1A1B, [1, 4, 1, 5], to
    // AB11, [4, 5, 1, 1].
    if (c.gemm) ir.unsqueeze_2d_mode = "AB11";
    if (c.dynamic) ir.dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1}}}};
    const onnx::NodeProto* n = find_node(ir, "n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(rules::unsqueeze_mode(ir, *n), c.mode);
  }
  // The layer norm's count of normalised dimensions must be 1 to 3.
  for (const Ints& norm : {Ints{1, 1, 49, 96}, Ints{}}) {
    // The two lists hold four entries and none, the nearest counts outside the accepted range on
    // either side. The loop covers both with one message, as the count in it is norm.size().
    IRGraph ir(ln(norm));
    EXPECT_EQ(error_of([&] { rules::unsqueeze_mode(ir, *find_node(ir, "n")); }),
              fmt::format("Not support n_norm_shape = {} in 'n'!", norm.size()));
  }
}

// ---- nodes raised to 4-D ------------------------------------------------------------------

// The node `n` works on 4-D tensors and the graph output `y` comes from a Reshape.
std::function<void(const IRGraph&)> raised(std::function<void(const IRGraph&, const onnx::NodeProto&)> more = {}) {
  // The check is returned as a function and run later, once the case's graph has been rewritten,
  // so more is captured by value. Its void return type is also what lets ASSERT_NE and ASSERT_EQ
  // be used inside it.
  return [more](const IRGraph& ir) {
    const onnx::NodeProto* n = find_node(ir, "n");
    ASSERT_NE(n, nullptr);
    // Only the first input is looked at. A case whose first operand may keep its lower rank, such
    // as Sub of [16] and [1, 8, 16] without the alignment, therefore cannot use this check.
    EXPECT_EQ(shape_of(ir, n->input(0)).rank(), 4u) << n->op_type();
    // The output y must keep its name and its old shape, so the node's 4-D result goes through a
    // Reshape that writes y. Reading the producer of y shows that the name stayed with the last
    // step.
    const auto producers = ir.pre_nodes("y");
    ASSERT_EQ(producers.size(), 1u);
    EXPECT_EQ(producers[0]->op_type(), "Reshape");
    if (more) more(ir, *n);
  };
}
// Built on raised, so a case that names one attribute still has the rank of the first input and
// the producer of y checked along with it.
const auto attr_is = [](std::string name, Ints want) {
  return raised([name, want](const IRGraph& ir, const onnx::NodeProto& n) {
    EXPECT_EQ(ir.get_attr_ints(n, name), want) << name;
  });
};
const auto const_is = [](int input, Ints want, Shape shape) {
  return raised([=](const IRGraph& ir, const onnx::NodeProto& n) {
    // The constant is found through the node's input and not by the name in the model, so the
    // check holds whether the rule changed the constant or pointed the node at a new one. The
    // dereference requires that the input is still a constant.
    const Array c = *ir.get_const(n.input(input));
    EXPECT_EQ(c.shape(), shape);
    EXPECT_EQ(c.to_vector<int64_t>(), want);
  });
};

// Exact where only data moves.
constexpr double kExact = 0.0;

TEST(RankRaise, ElementwiseAndComparisons) {
  ModelBuilder pow;  // the fault: a first input [1, 1, 16] chose AC1B for an output [1, 8, 16]
  pow.input("x", Ints{1, 1, 16}).input("z", Ints{1, 8, 16});
  // Abs keeps the base of the Pow from being negative; a negative base with a fractional exponent
  // would give NaN. It also makes the first input a computed tensor and not a graph input.
  pow.node("Abs", {"x"}, {"xa"}, "abs").node("Pow", {"xa", "z"}, {"y"}, "n").output("y");
  ModelBuilder lower;  // a computed operand of lower rank broadcasts
  // The operand of rank 1 stands first, so the rank of the node cannot be read off input 0. After
  // z becomes [1, 8, 1, 16] the [16] still broadcasts along the last axis, which AB1C leaves in
  // place; that is why the case with two Reshapes is right before the alignment adds a third.
  lower.input("x", Ints{16}).input("z", Ints{1, 8, 16}).node("Sub", {"x", "z"}, {"y"}, "n").output("y");
  ModelBuilder twice;  // one Reshape serves both inputs
  // Two Reshapes are expected in all, one before the Mul and one after it. A rule that raised each
  // input by itself would add a third, which the count and the comparison of both input names
  // catch.
  twice.input("x", Ints{3, 5}).node("Mul", {"x", "x"}, {"y"}, "n").output("y");
  // Where has three inputs that need one layout: the computed condition, x and the constant k.
  // With x of [2, 3, 4] the mode is AB1C, under which a constant of [3, 4] maps to [3, 1, 4] and
  // lines up with [2, 3, 1, 4].
  ModelBuilder where;
  where.input("x", Ints{2, 3, 4}).init("zero", Array::scalar(0.0f)).init("k", rnd({3, 4}));
  where.node("Greater", {"x", "zero"}, {"c"}, "gt").node("Where", {"c", "x", "k"}, {"y"}, "n").output("y");
  const RuleCase cases[] = {
      {.name = "Add [2, 3] + [3] under 1A1B",
       .model = single("Add", {2, 3}, {cst("b", rnd({3}))}),
       .rows = {"unsqueeze_to_4d_add"},
       .op_counts = {{"Reshape", 2}, {"Add", 1}},
       .atol = kExact,
       .rtol = kExact,
       .passes = std::vector<std::string>{"unsqueeze_to_4d_add"},
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Under 1A1B [2, 3] becomes [1, 2, 1, 3] and the constant [3] becomes [1, 3]. The
         // constant is not padded up to rank 4, as broadcasting supplies the leading ones.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{1, 2, 1, 3}));
         EXPECT_EQ(ir.get_const("b")->shape(), (Shape{1, 3}));
         EXPECT_EQ(ir.get_shape(n.output(0)), (DimList{1, 2, 1, 3}));
       })},
      {.name = "Sub [5] - [5] under 1A11",
       .model = single("Sub", {5}, {cst("b", rnd({5}))}),
       .rows = {"unsqueeze_to_4d_sub"},
       .op_counts = {{"Reshape", 2}},
       .atol = kExact,
       .rtol = kExact,
       .check = raised()},
      {.name = "Div [2, 1, 3] / [1, 3] under AC1B",
       .model = single("Div", {2, 1, 3}, {cst("b", rnd({1, 3}, 9))}),
       .rows = {"unsqueeze_to_4d_div"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // B is 1, so the Reshape from [2, 1, 3] to [2, 3, 1, 1] leaves the element order alone.
         // The constant [1, 3] is read as B = 1, C = 3 and maps to [3, 1, 1], with its 3 on the
         // axis where x now has C.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{2, 3, 1, 1}));
       })},
      {.name = "Mul [3, 5] * itself",
       .model = twice.build(),
       .rows = {"unsqueeze_to_4d_mul"},
       .op_counts = {{"Reshape", 2}},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph&, const onnx::NodeProto& n) { EXPECT_EQ(n.input(0), n.input(1)); })},
      {.name = "Pow takes its layout from its output",
       .model = pow.build(),
       .rows = {"unsqueeze_to_4d_pow"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // B is 8 here, and AB1C adds its 1 between B and C, which a plain Reshape can do without
         // moving an element.
         EXPECT_EQ(ir.get_shape(n.input(1)), (DimList{1, 8, 1, 16}));
       })},
      {.name = "Sub [16] - [1, 8, 16]",
       .model = lower.build(),
       .rows = {"unsqueeze_to_4d_sub"},
       .op_counts = {{"Reshape", 2}},
       .atol = kExact,
       .rtol = kExact,
       .passes = std::vector<std::string>{"unsqueeze_to_4d_sub"}},
      {.name = "Sub [16] - [1, 8, 16], then its [16] aligned",
       .model = lower.build(),
       .rows = {"unsqueeze_to_4d_sub", "input_align_4D_sub"},
       .op_counts = {{"Reshape", 3}},
       .atol = kExact,
       .rtol = kExact},
      {.name = "Greater [2, 3, 4] > scalar, Where with a [3, 4] constant",
       .model = where.build(),
       .rows = {"unsqueeze_to_4d_greater", "unsqueeze_to_4d_where"},
       .atol = kExact,
       .rtol = kExact},
      {.name = "Equal [4, 6] == [6]",
       .model = [] {
         // A comparison returns booleans whatever its inputs are, so the type of the graph output
         // is given to build in place of the default.
         Chain c({4, 6});
         c.op("Equal", {cst("b", rnd({6}))}).named("n");
         return c.build("y", std::nullopt, kBool);
       }(),
       .rows = {"unsqueeze_to_4d_equal"},
       .check = raised()},
      {.name = "Less, GreaterOrEqual, LessOrEqual of rank 3",
       .model = [] {
         // The three comparisons read the same x and a. The first goes through the Chain, which
         // also adds the constant a; the other two are put on the underlying builder and name both
         // inputs directly.
         Chain c({2, 3, 5});
         c.op("Less", {cst("a", rnd({5}))});
         c.b.node("GreaterOrEqual", {"x", "a"}, {"ge"}, "ge").node("LessOrEqual", {"x", "a"}, {"le"}, "le");
         c.b.output("ge", std::nullopt, kBool).output("le", std::nullopt, kBool);
         return c.build("y", std::nullopt, kBool);
       }(),
       .rows = {"unsqueeze_to_4d_less", "unsqueeze_to_4d_greater_equal", "unsqueeze_to_4d_less_equal"}},
      {.name = "float16: Add [2, 3] + [3]",
       .model = as_float16(single("Add", {2, 3}, {cst("b", rnd({3}))})),
       .rows = {"unsqueeze_to_4d_add"},
       .check = raised([](const IRGraph& ir, const onnx::NodeProto&) {
         // Reshaping the constant must not change its type: a float32 constant beside float16 data
         // would make the Add invalid, since ONNX wants both operands of one type.
         EXPECT_EQ(ir.get_const("b")->dtype(), DType::float16);
       })},
      {.name = "Add of rank 4", .model = single("Add", {1, 2, 3, 4}, {cst("b", rnd({1, 1, 1, 4}))}), .fires = false,
       .rows = {"unsqueeze_to_4d_add"}, .reason = "rank 4"},
  };
  // The whole table is passed in. A case with passes names the rows it is confined to, where rows
  // acting on the result of others would blur what it shows: the two Sub cases above share a model
  // and differ in their Reshape count, 2 against 3, for that reason.
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, Activations) {
  // These operators work on one element at a time, so a Reshape before and after cannot change a
  // value. The cases made from this list can thus demand exact equality, even for Exp or Tanh.
  const std::pair<std::string, std::vector<onnx::AttributeProto>> ops[] = {
      {"Relu", {}},     {"LeakyRelu", {attr("alpha", 0.2f)}}, {"Elu", {}},   {"Sigmoid", {}}, {"Softplus", {}},
      {"Tanh", {}},     {"Atan", {}},                         {"Sin", {}},   {"Cos", {}},     {"Reciprocal", {}},
      {"Floor", {}},    {"Exp", {}},                          {"Erf", {}},   {"uxGelu", {}},  {"uxSwish", {}},
      {"uxMish", {}},   {"Cast", {attr("to", int64_t{onnx::TensorProto::DOUBLE})}},
  };
  // One shape for each rank that can be raised: [1, 64, 10] takes AB1C, [6, 4] takes 1A1B and [9]
  // takes 1A11. With 17 operators that makes 51 cases.
  const Ints shapes[] = {{1, 64, 10}, {6, 4}, {9}};
  std::vector<RuleCase> cases;
  for (const auto& [op, attrs] : ops)
    for (const Ints& s : shapes) {
      // The rows for uxSwish and uxMish are named without the prefix, while uxGelu keeps it, so
      // its row name ends in uxgelu. An operator added to the list needs a branch here if its row
      // is not simply its name in lower case.
      std::string key = op == "LeakyRelu" ? "leakyrelu" : op == "uxSwish" ? "swish" : op == "uxMish" ? "mish" : op;
      // The global tolower is a single C function; the name std::tolower can be overloaded, and
      // the algorithm could not tell which one is meant.
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      // The braces matter: with round brackets this would declare a function named c that takes a
      // Dims called s, and the next line would not compile.
      Chain c{Dims(s)};
      c.op(op, {}, attrs).named("n");
      // The Cast turns its input into doubles, so its graph output is declared as such; the other
      // operators here keep the float type of the chain.
      cases.push_back({.name = op + " of rank " + std::to_string(s.size()),
                       .model = c.build("y", std::nullopt, op == "Cast" ? Elem(onnx::TensorProto::DOUBLE) : Elem(kF)),
                       .rows = {"unsqueeze_to_4d_" + key},
                       .op_counts = {{"Reshape", 2}},
                       .atol = kExact,
                       .rtol = kExact,
                       .check = raised()});
    }
  // Log, Sqrt of positive values; Clip with scalar bounds; Not of booleans.
  Chain log_sqrt({2, 3, 4});
  // Values between 0 and 1 have a negative logarithm, so a second Abs stands between Log and Sqrt.
  // Two rows are covered by one chain, with the node name n on the Log.
  log_sqrt.op("Abs").op("Log").named("n").op("Abs").op("Sqrt");
  cases.push_back({.name = "Log and Sqrt",
                   .model = log_sqrt.build(),
                   .rows = {"unsqueeze_to_4d_log", "unsqueeze_to_4d_sqrt"},
                   .nan_equal = true});
  // ONNX wants the bounds of Clip as scalars, which broadcast to data of any rank. The check looks
  // at input 0, the data, and does not say anything about the bounds.
  cases.push_back({.name = "Clip [3, 7] in [-0.5, 0.5]",
                   .model = single("Clip", {3, 7}, {cst("lo", Array::scalar(-0.5f)), cst("hi", Array::scalar(0.5f))}),
                   .rows = {"unsqueeze_to_4d_clip"},
                   .atol = kExact,
                   .rtol = kExact,
                   .check = raised()});
  // Not accepts booleans alone, so the chain starts from a boolean input as well as ending in a
  // boolean output.
  cases.push_back({.name = "Not [4, 2]", .model = [] {
                     Chain c({4, 2}, kBool);
                     c.op("Not").named("n");
                     return c.build("y", std::nullopt, kBool);
                   }(),
                   .rows = {"unsqueeze_to_4d_not"},
                   .check = raised()});
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, SoftmaxFamily) {
  // The axis must follow its dimension. AB1C moves the last axis of [2, 5, 7] to 3, and 1ABC moves
  // axis 1 of [9, 3, 2] to 2. For uxSoftmaxV13 no axis is given, so the rule has to write one: the
  // 6 of [4, 6] lies on axis 3 of [1, 4, 1, 6].
  const RuleCase cases[] = {
      {.name = "Softmax axis -1 of rank 3",
       .model = single("Softmax", {2, 5, 7}, {}, {attr("axis", int64_t{-1})}),
       .rows = {"unsqueeze_to_4d_softmax"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 3); })},
      {.name = "LogSoftmax axis 1 of rank 3 under 1ABC",
       .model = single("LogSoftmax", {9, 3, 2}, {}, {attr("axis", int64_t{1})}),
       .rows = {"unsqueeze_to_4d_logsoftmax"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 2); })},
      {.name = "uxSoftmaxV13 of rank 2 (default axis)",
       .model = single("uxSoftmaxV13", {4, 6}),
       .rows = {"unsqueeze_to_4d_uxsoftmaxv13"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 3); })},
      {.name = "Softmax of rank 1",
       .model = single("Softmax", {8}, {}, {attr("axis", int64_t{0})}),
       .rows = {"unsqueeze_to_4d_softmax"},
       .rtol = 1e-6,
       .check = raised()},
      // Below opset 13 the Softmax normalises the 16 elements from axis 1 on; [1, 16, 1, 1]
      // would leave one from the renumbered axis on.
      {.name = "opset 12 Softmax axis 1 of [1, 1, 16]",
       .model =
           [] {
             // B is 1, so the layout would be AC1B, which is harmless for a softmax along one
             // axis. At opset 12 the operator flattens the dimensions from its axis on, and axis 1
             // would be renumbered to 3, leaving one element to normalise where there were 16.
             Chain c({1, 1, 16}, kF, 12);
             c.op("Softmax", {}, {attr("axis", int64_t{1})}).named("n");
             return c.build();
           }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_softmax"},
       .declines = "coerced-axis"},
      {.name = "opset 12 Softmax axis 1 of [2, 5, 7]",
       .model =
           [] {
             // The counterpart that may be raised: AB1C gives [2, 5, 1, 7] and keeps axis 1, so
             // the flattened part still holds 5 * 1 * 7 = 35 elements, the same as 5 * 7 before.
             Chain c({2, 5, 7}, kF, 12);
             c.op("Softmax", {}, {attr("axis", int64_t{1})}).named("n");
             return c.build();
           }(),
       .rows = {"unsqueeze_to_4d_softmax"},
       .rtol = 1e-6,
       .check = raised()},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, ConvolutionsAndPools) {
  // Six filters over four input channels with a kernel of length 3, and one bias value per filter.
  // The models that read w therefore have 4 as their second dimension.
  const Array w = rnd({6, 4, 3}, 5), b = rnd({6}, 6);
  // The ceil_mode cases turn on where the last window starts. Over 6 with kernel 1 and stride 3
  // the starts are 0, 3 and 6, and 6 is past the input, so that window is dropped and the recorded
  // length is off. Over 7 with kernel 2 and stride 3 the last start, 6, is still inside, so the
  // node is raised.
  const RuleCase cases[] = {
      {.name = "Conv 1-D with every attribute",
       .model = single("Conv", {1, 4, 11}, {cst("w", w), cst("b", b)},
                       {attr("dilations", Ints{2}), attr("kernel_shape", Ints{3}), attr("strides", Ints{2}),
                        attr("pads", Ints{1, 1})}),
       .rows = {"unsqueeze_to_4d_conv"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The inserted axis has size 1 and takes a neutral value in front of the old one:
         // dilation, kernel and stride 1 and pads 0. Pads list the begins and then the ends, so
         // [1, 1] becomes [0, 1, 0, 1] and not [0, 0, 1, 1].
         EXPECT_EQ(ir.get_attr_ints(n, "dilations"), (Ints{1, 2}));
         EXPECT_EQ(ir.get_attr_ints(n, "kernel_shape"), (Ints{1, 3}));
         EXPECT_EQ(ir.get_attr_ints(n, "strides"), (Ints{1, 2}));
         EXPECT_EQ(ir.get_attr_ints(n, "pads"), (Ints{0, 1, 0, 1}));
         // The kernel gets its 1 in the same place as the data, [6, 4, 3] to [6, 4, 1, 3]. The
         // bias belongs to the output channels and stays of rank 1, as ONNX asks.
         EXPECT_EQ(ir.get_const("w")->shape(), (Shape{6, 4, 1, 3}));
         EXPECT_EQ(ir.get_const("b")->shape(), (Shape{6}));
       })},
      {.name = "Conv 1-D without attributes and auto_pad",
       .model = single("Conv", {2, 4, 9}, {cst("w", w)}, {attr("auto_pad", std::string("SAME_UPPER"))}),
       .rows = {"unsqueeze_to_4d_conv"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The model gives no kernel_shape, so the 3 is taken from the last dimension of the
         // weights. The strides are written out with their default of 1 for both axes.
         EXPECT_EQ(ir.get_attr_ints(n, "kernel_shape"), (Ints{1, 3}));
         EXPECT_EQ(ir.get_attr_ints(n, "strides"), (Ints{1, 1}));
         // Index 0 of the attribute value means that it is absent. ONNX does not let pads stand
         // beside auto_pad, so writing zeros here would spoil the node.
         EXPECT_EQ(ir.get_attr(n, "pads", false).index(), 0u) << "no pads written";
       })},
      {.name = "float16: Conv 1-D",
       .model = as_float16(single("Conv", {1, 4, 11}, {cst("w", w), cst("b", b)}, {attr("pads", Ints{0, 2})})),
       .rows = {"unsqueeze_to_4d_conv"},
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         EXPECT_EQ(ir.get_const("w")->dtype(), DType::float16);
         // Uneven pads show the order: the 2 belongs to the end of the length axis and must come
         // last. Were it written as a begin, the output length would be the same but its values
         // shifted.
         EXPECT_EQ(ir.get_attr_ints(n, "pads"), (Ints{0, 0, 0, 2}));
       })},
      {.name = "ConvTranspose 1-D with output_padding",
       .model = single("ConvTranspose", {1, 6, 5}, {cst("w", rnd({6, 2, 3}, 7))},
                       {attr("strides", Ints{2}), attr("output_padding", Ints{1})}),
       .rows = {"unsqueeze_to_4d_deconv"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = attr_is("output_padding", {0, 1})},
      {.name = "ConvTranspose 1-D with output_shape",
       .model = single("ConvTranspose", {1, 6, 5}, {cst("w", rnd({6, 2, 3}, 7))},
                       {attr("strides", Ints{2}), attr("output_shape", Ints{12})}),
       .rows = {"unsqueeze_to_4d_deconv"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = attr_is("output_shape", {1, 12})},
      {.name = "MaxPool with kernel_shape only",
       .model = single("MaxPool", {1, 3, 8}, {}, {attr("kernel_shape", Ints{2})}),
       .rows = {"unsqueeze_to_4d_maxpool"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Without weights the kernel size comes from the attribute. The model sets neither pads
         // nor auto_pad, so here the zeros for both axes are written, in contrast to the case
         // after it.
         EXPECT_EQ(ir.get_attr_ints(n, "kernel_shape"), (Ints{1, 2}));
         EXPECT_EQ(ir.get_attr_ints(n, "pads"), (Ints{0, 0, 0, 0}));
       })},
      {.name = "MaxPool and AveragePool with auto_pad: no pads beside it",
       .model =
           [] {
             // Length 7 stays 7 after the MaxPool of stride 1 and becomes 4 after the AveragePool
             // of stride 2, as SAME padding gives the length divided by the stride, rounded up.
             Chain c({4, 4, 7});
             c.op("MaxPool", {}, {attr("kernel_shape", Ints{3}), attr("auto_pad", std::string("SAME_UPPER"))})
                 .named("n");
             c.op("AveragePool", {},
                  {attr("kernel_shape", Ints{3}), attr("strides", Ints{2}), attr("count_include_pad", int64_t{1}),
                   attr("auto_pad", std::string("SAME_LOWER"))})
                 .named("avg");
             return c.build();
           }(),
       .rows = {"unsqueeze_to_4d_maxpool", "unsqueeze_to_4d_avgpool"},
       .rtol = 1e-6,
       .check =
           [](const IRGraph& ir) {
             // Two nodes have to be looked at, while raised knows one, so this check goes through
             // both names itself.
             for (const char* name : {"n", "avg"}) {
               const onnx::NodeProto& n = node_of(ir, name);
               EXPECT_EQ(ir.get_attr(n, "pads", false).index(), 0u) << name;
               EXPECT_EQ(ir.get_attr_ints(n, "kernel_shape"), (Ints{1, 3})) << name;
             }
           }},
      {.name = "AveragePool 3 / 2 at opset 13: no dilations",
       .model = single("AveragePool", {2, 3, 9}, {}, {attr("kernel_shape", Ints{3}), attr("strides", Ints{2})}),
       .rows = {"unsqueeze_to_4d_avgpool"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // AveragePool has no dilations attribute at opset 13, so the neutral [1, 1] that suits a
         // Conv must not be written here.
         EXPECT_EQ(ir.get_attr(n, "dilations", false).index(), 0u);
         EXPECT_EQ(ir.get_attr_ints(n, "strides"), (Ints{1, 2}));
       })},
      // ONNX records these outputs otherwise than the operators give them: a SAME
      // ConvTranspose whose stride passes its kernel (recorded 25, given 4 x 8), ceil_mode
      // windows that would start past the input or run past it under VALID (recorded 3 and 2,
      // given 2 and 1).
      {.name = "ConvTranspose under SAME_LOWER, stride above the kernel",
       .model = single("ConvTranspose", {4, 8, 4}, {cst("w", rnd({8, 8, 1}, 7))},
                       {attr("auto_pad", std::string("SAME_LOWER")), attr("strides", Ints{8})}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_deconv"},
       .declines = "recorded-size"},
      {.name = "MaxPool VALID under ceil_mode",
       .model = single("MaxPool", {5, 3, 6}, {},
                       {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}),
                        attr("kernel_shape", Ints{2}), attr("strides", Ints{3})}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_maxpool"},
       .declines = "recorded-size"},
      {.name = "AveragePool under ceil_mode, the last window past the input",
       .model = single("AveragePool", {4, 2, 6}, {},
                       {attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{1}), attr("strides", Ints{3})}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_avgpool"},
       .declines = "recorded-size"},
      {.name = "AveragePool VALID under ceil_mode, a window past the input",
       .model = single("AveragePool", {8, 2, 9}, {},
                       {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}),
                        attr("kernel_shape", Ints{8}), attr("strides", Ints{8})}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_avgpool"},
       .declines = "recorded-size"},
      {.name = "Add reading a ceil_mode MaxPool recorded of another length",
       .model =
           [] {
             // Over a length of 4 with kernel 3 and stride 3 a second window would run past the
             // input, so the recorded length is 2 and the operator gives 1.
             Chain c({6, 6, 4});
             c.op("MaxPool", {},
                  {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
                   attr("strides", Ints{3})});
             // The constant [1, 6, 1] broadcasts to a length of 1 or 2 alike, so the Add runs
             // either way. Raising it would write a Reshape from the recorded sizes, which do not
             // fit the tensor that arrives; the doubt about the MaxPool must reach its readers.
             c.op("Add", {cst("c", rnd({1, 6, 1}))}).named("n");
             return c.build();
           }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_add"},
       .declines = "recorded-size"},
      // ONNX records a SAME ConvTranspose over 8 of stride 8, kernel 3 as 59 long; the
      // operator gives 64, and the BatchNormalization keeps it.
      {.name = "Add reading a BatchNormalization of a SAME ConvTranspose recorded of another length",
       .model =
           [] {
             // One channel keeps the case small: 59 is 7 * 8 + 3, and 64 is 8 * 8. The three batch
             // entries and the channel are not in question, just the length.
             Chain c({3, 1, 8});
             c.op("ConvTranspose", {cst("w", rnd({1, 1, 3}))},
                  {attr("auto_pad", std::string("SAME_UPPER")), attr("kernel_shape", Ints{3}),
                   attr("strides", Ints{8})});
             // BatchNormalization returns the shape of its input, so the wrong length passes
             // through it unchanged. The test needs this node in between to show that looking one
             // step back from the Add is not enough.
             c.op("BatchNormalization", {cst("scale", floats({2})), cst("bias", floats({0.5})),
                                         cst("mean", floats({0.1})), cst("var", floats({1}))});
             c.op("Add", {cst("c", rnd({1, 1, 1}))}).named("n");
             return c.build();
           }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_add"},
       .declines = "recorded-size"},
      {.name = "AveragePool under ceil_mode, the last window inside",
       .model = single("AveragePool", {4, 2, 7}, {},
                       {attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{2}), attr("strides", Ints{3})}),
       .rows = {"unsqueeze_to_4d_avgpool"},
       .rtol = 1e-6,
       .check = raised()},
      {.name = "GlobalAveragePool",
       .model = single("GlobalAveragePool", {2, 5, 7}),
       .rows = {"unsqueeze_to_4d_global_avgpool"},
       .rtol = 1e-6,
       .check = raised()},
      {.name = "GlobalMaxPool [8, 2, 5] keeps its channels",
       .model = single("GlobalMaxPool", {8, 2, 5}),
       .rows = {"unsqueeze_to_4d_global_maxpool"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Batch 8 and channels 2 stay on axes 0 and 1, and the pooling runs over [1, 5]. As [1,
         // 8, 2, 5] it would pool over the 2 channels too and return 8 values where 16 are due.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{8, 2, 1, 5}));
       })},
      {.name = "BatchNormalization of rank 3 and 2",
       .model =
           [] {
             Chain c({2, 5, 7});
             // Both BatchNormalization nodes read the same four constants, so raising one node
             // must not alter what the other reads. The variances are drawn between 0.5 and 1.5,
             // as the operator divides by their square root.
             const std::vector<In> p = {cst("s", rnd({5})), cst("b", rnd({5}, 2)), cst("m", rnd({5}, 3)),
                                        cst("v", random_array({5}, 4, 0.5f, 1.5f))};
             // The ReduceMax over axis 2 without keepdims turns [2, 5, 7] into [2, 5], which gives
             // the second normalisation an input of rank 2 with the same 5 channels.
             c.op("BatchNormalization", p)
                 .named("n")
                 .op("ReduceMax", {}, {attr("axes", Ints{2}), attr("keepdims", int64_t{0})});
             c.op("BatchNormalization", p).named("bn2");
             return c.build();
           }(),
       .rows = {"unsqueeze_to_4d_bn"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check =
           [](const IRGraph& ir) {
             // The 5 channels have to stay on axis 1, which 1A1B would not do: it would put the
             // batch of 2 there. The constants keep their shape [5], since the operator wants one
             // value per channel.
             EXPECT_EQ(ir.get_shape(node_of(ir, "bn2").input(0)), (DimList{2, 5, 1, 1}));
             EXPECT_EQ(ir.get_const("s")->shape(), (Shape{5}));
           }},
      {.name = "InstanceNormalization of rank 3",
       .model = single("InstanceNormalization", {2, 3, 6}, {cst("s", rnd({3})), cst("b", rnd({3}, 2))}),
       .rows = {"unsqueeze_to_4d_in"},
       .atol = 1e-6,
       .rtol = 1e-5,
       .check = raised()},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, TransposeAndAxisOps) {
  // The indices have the shape of the data, so they must be raised in the same layout. Their
  // values are positions along the gathered axis and stay as they are.
  ModelBuilder gather_elements;
  gather_elements.input("x", Ints{2, 3, 4})
      .init("i", ints({0, 2, 1, 0, 1, 2, 2, 1, 0, 1, 0, 2, 0, 1, 2, 2, 2, 1, 0, 0, 1, 1, 0, 2}, {2, 3, 4}))
      .node("GatherElements", {"x", "i"}, {"y"}, "n", {attr("axis", int64_t{2})})
      .output("y");
  // Three Reshapes are expected: one for x and one for each of the two outputs. The indices in idx
  // count along the last axis, whose size of 6 does not change, so they need no correction.
  ModelBuilder topk;
  topk.input("x", Ints{2, 3, 6}).init("k", ints({2})).node("TopK", {"x", "k"}, {"y", "idx"}, "n");
  topk.output("y").output("idx", std::nullopt, kI64);
  // From opset 13 on the sizes of the parts are an input of Split and not an attribute. They add
  // up to the length 5 of the axis.
  ModelBuilder split(13);
  split.input("x", Ints{2, 3, 5}).init("s", ints({2, 3}));
  split.node("Split", {"x", "s"}, {"y", "y1"}, "n", {attr("axis", int64_t{2})}).output("y").output("y1");
  // The AC1B case can be traced by shapes: [2, 1, 3] becomes [2, 3, 1, 1], the permutation {1, 0,
  // 2, 3} gives [3, 2, 1, 1], and the Reshape behind it gives the [3, 2, 1] that [2, 0, 1] asks
  // for. A Transpose without perm reverses the axes, so for rank 2 it is mapped like [1, 0].
  const RuleCase cases[] = {
      {.name = "Transpose [0, 2, 1] under AB1C",
       .model = single("Transpose", {1, 64, 10}, {}, {attr("perm", Ints{0, 2, 1})}),
       .rows = {"unsqueeze_to_4d_transpose"},
       .atol = kExact,
       .rtol = kExact,
       .check = attr_is("perm", {0, 3, 2, 1})},
      {.name = "Transpose [2, 0, 1] under AC1B",
       .model = single("Transpose", {2, 1, 3}, {}, {attr("perm", Ints{2, 0, 1})}),
       .rows = {"unsqueeze_to_4d_transpose"},
       .atol = kExact,
       .rtol = kExact,
       .check = attr_is("perm", {1, 0, 2, 3})},
      {.name = "Transpose [2, 1, 0] under 1ABC",
       .model = single("Transpose", {100, 3, 2}, {}, {attr("perm", Ints{2, 1, 0})}),
       .rows = {"unsqueeze_to_4d_transpose"},
       .atol = kExact,
       .rtol = kExact,
       .check = attr_is("perm", {0, 3, 2, 1})},
      {.name = "Transpose of rank 2 without perm",
       .model = single("Transpose", {3, 4}),
       .rows = {"unsqueeze_to_4d_transpose"},
       .atol = kExact,
       .rtol = kExact,
       .check = attr_is("perm", {0, 3, 2, 1})},
      {.name = "Concat of rank 3 on axis 0 under 1ABC, with a constant",
       .model = single("Concat", {9, 2, 3}, {data_in, cst("c", rnd({1, 2, 3}))}, {attr("axis", int64_t{0})}),
       .rows = {"unsqueeze_to_4d_concat"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 1); })},
      {.name = "Split of rank 3 on its last axis",
       .model = split.build(),
       .rows = {"unsqueeze_to_4d_split"},
       .op_counts = {{"Reshape", 3}},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The axis moves from 2 to 3, while the sizes 2 and 3 are lengths along that axis and
         // must stay the same.
         EXPECT_EQ(ir.get_attr_int(n, "axis"), 3);
         EXPECT_EQ(ir.get_const("s")->to_vector<int64_t>(), (Ints{2, 3}));
       })},
      {.name = "Gather axis 1 with indices [2]",
       .model = single("Gather", {2, 3, 4}, {cst("i", ints({2, 0}))}, {attr("axis", int64_t{1})}),
       .rows = {"unsqueeze_to_4d_gather"},
       .atol = kExact,
       .rtol = kExact,
       .passes = std::vector<std::string>{"unsqueeze_to_4d_gather"},  // not the Gather's Conv form
       .check = const_is(1, {2, 0}, {2})},
      {.name = "Gather of a scalar index on the last axis of rank 2",
       .model = single("Gather", {3, 5}, {cst("i", Array::scalar(int64_t{4}))}, {attr("axis", int64_t{-1})}),
       .rows = {"unsqueeze_to_4d_gather"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 3); })},
      {.name = "GatherElements on the last axis", .model = gather_elements.build(),
       .rows = {"unsqueeze_to_4d_gatherelements"}, .atol = kExact, .rtol = kExact, .check = raised()},
      {.name = "TopK of rank 3", .model = topk.build(), .rows = {"unsqueeze_to_4d_topk"}, .op_counts = {{"Reshape", 3}},
       .atol = kExact, .rtol = kExact, .check = raised()},
      {.name = "LpNormalization of rank 2",
       .model = single("LpNormalization", {3, 6}, {}, {attr("axis", int64_t{1})}),
       .rows = {"unsqueeze_to_4d_lpnormalization"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 3); })},
      {.name = "Gather with [2, 3] indices",
       .model = single("Gather", {2, 3, 4}, {cst("i", ints({0, 1, 2, 0, 1, 2}, {2, 3}))}, {attr("axis", int64_t{1})}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_gather"},
       .reason = "rank 2 or more",
       .passes = std::vector<std::string>{"unsqueeze_to_4d_gather"}},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, Reductions) {
  // Builds one reduction with its axes where the operator expects them. No axes at all means a
  // reduction over the whole tensor, a case of its own since the rule then has nothing to
  // renumber.
  const auto reduce = [](const std::string& op, Ints x, std::optional<Ints> axes, int64_t keepdims, int64_t opset = 13) {
    Chain c{Dims(x), kF, opset};
    std::vector<onnx::AttributeProto> attrs = {attr("keepdims", keepdims)};
    std::vector<In> in;
    // At opset 13 ReduceSum takes the axes as an input, while the other reductions used here take
    // an attribute. The rule must handle both forms, hence const_is for the one and attr_is for
    // the other in the cases below.
    if (axes && param_is_input(op, opset))
      in.push_back(cst("axes", ints(*axes)));
    else if (axes)
      attrs.push_back(attr("axes", *axes));
    c.op(op, in, attrs).named("n");
    return c.build();
  };
  const RuleCase cases[] = {
      {.name = "ReduceMean [2, 3, 4] axes [1] keepdims 0",
       .model = reduce("ReduceMean", {2, 3, 4}, Ints{1}, 0),
       .rows = {"unsqueeze_to_4d_reducemean"},
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // keepdims is turned on so that the node's result stays 4-D: [2, 3, 1, 4] reduces to [2,
         // 1, 1, 4]. The Reshape after it drops the ones and restores the [2, 4] of the model.
         EXPECT_EQ(ir.get_attr_int(n, "keepdims"), 1);
         EXPECT_EQ(ir.get_attr_ints(n, "axes"), (Ints{1}));
       })},
      {.name = "ReduceSum [4, 6] axes input [-1] keepdims 1",
       .model = reduce("ReduceSum", {4, 6}, Ints{-1}, 1),
       .rows = {"unsqueeze_to_4d_reducesum"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = const_is(1, {3}, {1})},
      {.name = "ReduceMax [4, 6] axes [0] keepdims 0",
       .model = reduce("ReduceMax", {4, 6}, Ints{0}, 0),
       .rows = {"unsqueeze_to_4d_reducemax"},
       .atol = kExact,
       .rtol = kExact,
       .check = attr_is("axes", {1})},
      {.name = "ReduceMin [2, 3, 5] over every axis",
       .model = reduce("ReduceMin", {2, 3, 5}, std::nullopt, 0),
       .rows = {"unsqueeze_to_4d_reducemin"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised()},
      {.name = "ReduceL2 [7] axes [0]",
       .model = reduce("ReduceL2", {7}, Ints{0}, 1),
       .rows = {"unsqueeze_to_4d_reducel2"},
       .rtol = 1e-6,
       .passes = std::vector<std::string>{"unsqueeze_to_4d_reducel2"},
       .check = attr_is("axes", {1})},
      {.name = "ReduceSum at opset 13 with its axes input absent",
       .model = reduce("ReduceSum", {2, 3, 4}, std::nullopt, 1),
       .rows = {"unsqueeze_to_4d_reducesum"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = raised()},
      {.name = "ArgMax [4, 6] axis -1 keepdims 0",
       .model = [] {
         // ArgMax returns int64 positions whatever the input type, so the graph output is declared
         // accordingly. Positions along an axis do not depend on the axis number.
         Chain c({4, 6});
         c.op("ArgMax", {}, {attr("axis", int64_t{-1}), attr("keepdims", int64_t{0})}).named("n");
         return c.build("y", std::nullopt, kI64);
       }(),
       .rows = {"unsqueeze_to_4d_argmax"},
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         EXPECT_EQ(ir.get_attr_int(n, "axis"), 3);
         EXPECT_EQ(ir.get_attr_int(n, "keepdims"), 1);
       })},
      {.name = "ArgMin [2, 3, 5] keepdims 1, axis absent",
       .model = [] {
         // With no axis given ArgMin works on axis 0. For [2, 3, 5] the mode is AB1C, where axis 0
         // stays 0, so the default still holds; under 1ABC it would have to be written as 1.
         Chain c({2, 3, 5});
         c.op("ArgMin").named("n");
         return c.build("y", std::nullopt, kI64);
       }(),
       .rows = {"unsqueeze_to_4d_argmin"},
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         EXPECT_EQ(ir.get_attr(n, "axis", false).index(), 0u) << "0 maps to 0: nothing written";
       })},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, ConstantInputs) {
  ModelBuilder expand;
  // The target shape is a constant that must be raised like a shape: [2, 3, 4] becomes [2, 3, 1,
  // 4], matching x as [1, 3, 1, 1].
  expand.input("x", Ints{1, 3, 1}).init("s", ints({2, 3, 4})).node("Expand", {"x", "s"}, {"y"}, "n").output("y");
  // Each tuple addresses one element and gets a 0 for the inserted axis: (0, 1, 4) becomes (0, 1,
  // 0, 4). The batch is raised as well, [1, 2, 2] to [1, 2, 1, 2], so that the updates, which have
  // the batch's shape, become 4-D too.
  ModelBuilder scatter;  // index tuples of three entries, batch [1, 2, 2]
  scatter.input("x", Ints{2, 3, 5})
      .init("i", ints({0, 1, 4, 1, 2, 0, 1, 0, 3, 0, 2, 2}, {1, 2, 2, 3}))
      .input("u", Ints{1, 2, 2})
      .node("ScatterND", {"x", "i", "u"}, {"y"}, "n")
      .output("y");
  // The same tuples in a flat batch. The batch [4] is kept and just the tuple length grows, so the
  // indices go from [4, 3] to [4, 4].
  ModelBuilder scatter_flat;  // tuples of three entries, batch [4]
  scatter_flat.input("x", Ints{2, 3, 5})
      .init("i", ints({0, 1, 4, 1, 2, 0, 1, 0, 3, 0, 2, 2}, {4, 3}))
      .init("u", rnd({4}))  // (computed updates of another rank than the data decline the node)
      .node("ScatterND", {"x", "i", "u"}, {"y"}, "n")
      .output("y");
  // The tuples name A and B, which AB1C leaves on axes 0 and 1, so they stay as they are. What
  // they address is now [1, 5] in place of [5].
  ModelBuilder scatter_rows;  // tuples of two entries address rows [C]
  scatter_rows.input("x", Ints{2, 3, 5})
      .init("i", ints({1, 2, 0, 0}, {2, 2}))
      .init("u", rnd({2, 5}))
      .node("ScatterND", {"x", "i", "u"}, {"y"}, "n")
      .output("y");
  // The indices have shape [2] and thus no batch dimension, so the updates are one slice of the
  // data. ONNX fixes the updates' shape from the batch and the rest of the data's axes, which
  // makes [1, 5] the required form.
  ModelBuilder scatter_row;  // one tuple of two entries: the updates [C] become [1, C]
  scatter_row.input("x", Ints{2, 3, 5})
      .init("i", ints({1, 2}, {2}))
      .init("u", rnd({5}))
      .node("ScatterND", {"x", "i", "u"}, {"y"}, "n")
      .output("y");
  // The tuples swap the two planes of A. Being computed, the updates cannot be rewritten like a
  // constant and need a Reshape in front.
  ModelBuilder scatter_planes;  // tuples of one entry: computed updates [2, 3, 5] as [2, 3, 1, 5]
  scatter_planes.input("x", Ints{2, 3, 5})
      .init("i", ints({1, 0}, {2, 1}))
      .input("u", Ints{2, 3, 5})
      .node("ScatterND", {"x", "i", "u"}, {"y"}, "n")
      .output("y");
  // Resize takes either scales or sizes; the empty roi and scales hold the places before the sizes
  // input. The sizes are mapped like a shape, [1, 2, 10] to [1, 2, 1, 10].
  ModelBuilder resize_sizes;
  resize_sizes.input("x", Ints{1, 2, 5})
      .init("roi", Array(DType::float32, {0}))
      .init("sc", Array(DType::float32, {0}))
      .init("sz", ints({1, 2, 10}))
      .node("Resize", {"x", "roi", "sc", "sz"}, {"y"}, "n", {attr("mode", std::string("linear"))})
      .output("y");
  // One entry is added on either side of B, so the output is [2, 3, 3]. Raised as AC1B the result
  // would come out in the order A, C, B, and the Reshape back would not restore A, B, C.
  ModelBuilder pad_grows;  // [2, 1, 3] padded on its middle axis: B grows, AC1B would scramble
  pad_grows.input("x", Ints{2, 1, 3}).init("p", ints({0, 1, 0, 0, 1, 0})).node("Pad", {"x", "p"}, {"y"}, "n").output("y");
  const RuleCase cases[] = {
      {.name = "Slice of rank 3 on axes [2]",
       .model = single("Slice", {2, 6, 4}, {cst("st", ints({1})), cst("en", ints({3})), cst("ax", ints({2}))}),
       .rows = {"unsqueeze_to_4d_slice"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(3, {3}, {1})},
      {.name = "Slice of rank 2 with int32 parameters on axes [-1]",
       .model = single("Slice", {4, 6},
                       {cst("st", ints({1}).astype(DType::int32)), cst("en", ints({5}).astype(DType::int32)),
                        cst("ax", ints({-1}).astype(DType::int32))}),
       .rows = {"unsqueeze_to_4d_slice"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(3, {3}, {1})},
      {.name = "Slice without axes cuts the leading axes",
       .model = single("Slice", {4, 6}, {cst("st", ints({1, 2})), cst("en", ints({3, 5}))}),
       .rows = {"unsqueeze_to_4d_slice"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(3, {1, 3}, {2})},
      {.name = "Pad of rank 3",
       .model = single("Pad", {2, 3, 4}, {cst("p", ints({0, 1, 2, 0, 2, 1}))}),
       .rows = {"unsqueeze_to_4d_pad"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {0, 1, 0, 2, 0, 2, 0, 1}, {8})},
      {.name = "Pad of rank 2, reflect, with its value",
       .model = single("Pad", {3, 5}, {cst("p", ints({1, 2, 1, 0})), cst("v", Array::scalar(1.5f))},
                       {attr("mode", std::string("reflect"))}),
       .rows = {"unsqueeze_to_4d_pad"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {0, 1, 0, 2, 0, 1, 0, 0}, {8})},
      {.name = "Pad growing the middle axis of [2, 1, 3]",
       .model = pad_grows.build(),
       .rows = {"unsqueeze_to_4d_pad"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The input's shape alone would call for AC1B, [2, 3, 1, 1]. The expected [2, 1, 1, 3] is
         // AB1C and shows that the output's shape was taken into account.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{2, 1, 1, 3}));
       })},
      {.name = "Expand [1, 3, 1] to [2, 3, 4]",
       .model = expand.build(),
       .rows = {"unsqueeze_to_4d_expand"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {2, 3, 1, 4}, {4})},
      {.name = "Resize by scales [1, 1, 2], nearest",
       .model = single("Resize", {1, 2, 5}, {cst("roi", Array(DType::float32, {0})), cst("sc", floats({1, 1, 2}))}),
       .rows = {"unsqueeze_to_4d_resize"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The scale of the inserted axis is 1. The scales are read from input 2, behind roi, and
         // stay floating-point numbers.
         EXPECT_EQ(ir.get_const(n.input(2))->to_vector<float>(), (std::vector<float>{1, 1, 1, 2}));
       })},
      {.name = "Resize to sizes [1, 2, 10], linear",
       .model = resize_sizes.build(),
       .rows = {"unsqueeze_to_4d_resize"},
       .rtol = 1e-6,
       .check = const_is(3, {1, 2, 1, 10}, {4})},
      {.name = "ScatterND of three-entry tuples, batch [1, 2, 2]",
       .model = scatter.build(),
       .rows = {"unsqueeze_to_4d_scatternd"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {0, 1, 0, 4, 1, 2, 0, 0, 1, 0, 0, 3, 0, 2, 0, 2}, {1, 2, 1, 2, 4})},
      {.name = "ScatterND of three-entry tuples, batch [4]",
       .model = scatter_flat.build(),
       .rows = {"unsqueeze_to_4d_scatternd"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {0, 1, 0, 4, 1, 2, 0, 0, 1, 0, 0, 3, 0, 2, 0, 2}, {4, 4})},
      {.name = "ScatterND of two-entry tuples",
       .model = scatter_rows.build(),
       .rows = {"unsqueeze_to_4d_scatternd"},
       .atol = kExact,
       .rtol = kExact,
       .check = const_is(1, {1, 2, 0, 0}, {2, 2})},
      {.name = "ScatterND of one two-entry tuple, updates [C]",
       .model = scatter_row.build(),
       .rows = {"unsqueeze_to_4d_scatternd"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The updates are a constant, so they can take the new shape in place and no Reshape is
         // needed for them.
         EXPECT_EQ(ir.get_const(n.input(2))->shape(), (Shape{1, 5}));
       })},
      {.name = "ScatterND of one-entry tuples, computed updates",
       .model = scatter_planes.build(),
       .rows = {"unsqueeze_to_4d_scatternd"},
       .atol = kExact,
       .rtol = kExact,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         EXPECT_EQ(ir.get_shape(n.input(2)), (DimList{2, 3, 1, 5}));
       })},
      {.name = "Slice to an empty output",
       .model = single("Slice", {2, 6, 4}, {cst("st", ints({3})), cst("en", ints({1})), cst("ax", ints({2}))}),
       .fires = false,
       .rows = {"unsqueeze_to_4d_slice"},
       .reason = "the output 'y' is empty ([2, 6, 0])"},
      {.name = "ScatterND with computed indices",
       .model =
           [] {
             // The Identity makes the indices a computed tensor although their source is a
             // constant. The added 0 of a longer tuple can be written into a constant but not into
             // values known at run time alone.
             ModelBuilder b;
             // (rank 3 throughout: a computed input of another rank declines the node before)
             b.input("x", Ints{2, 3, 5}).init("i0", ints({0, 1, 1, 2, 0, 0, 1, 0, 0, 2, 1, 1}, {2, 3, 2}));
             b.input("u", Ints{2, 3, 5})
                 .node("Identity", {"i0"}, {"i"}, "id")
                 .node("ScatterND", {"x", "i", "u"}, {"y"}, "n");
             return b.output("y").build();
           }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_scatternd"},
       .reason = "are computed, so their tuples cannot be raised to 4-D"},
      {.name = "ScatterND of rank 1",
       .model =
           [] {
             // A tensor of rank 1 would become [1, 6, 1, 1], with its axis second, so the
             // single-entry tuples would no longer address it from the front. The rule declines
             // this rank for ScatterND.
             ModelBuilder b;
             b.input("x", Ints{6}).init("i", ints({4, 1}, {2, 1})).input("u", Ints{2});
             return b.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y").build();
           }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_scatternd"},
       .reason = "rank 1"},
      {.name = "float16: Expand and Pad",
       .model = as_float16([] {
         // The Expand gives [2, 3, 4] and the Pad adds one element at the front of B and one at
         // the end of C. The name n is on the Pad, whose raised input is what the check sees.
         Chain c({1, 3, 1});
         c.op("Expand", {cst("s", ints({2, 3, 4}))}).op("Pad", {cst("p", ints({0, 0, 1, 0, 0, 1}))}).named("n");
         return c.build();
       }()),
       .rows = {"unsqueeze_to_4d_expand", "unsqueeze_to_4d_pad"},
       .check = raised()},
  };
  run_rule_cases(cases, dims_tables());
}

TEST(RankRaise, MatMulAndNormalisations) {
  // Scale and bias have the shape of the normalised dimensions. For x of [2, 7, 6] normalised over
  // [7, 6] the mode ABc11 merges them: x becomes [2, 42, 1, 1] and the normalized_shape [42, 1,
  // 1]. Over [6] alone A and B merge to 14 and the 6 stays the normalised size.
  const auto layer_norm = [](Ints x, Ints norm) {
    Shape ws(norm.begin(), norm.end());
    return single("uxLayerNorm", Dims(x), {cst("w", rnd(ws, 1)), cst("b", rnd(ws, 2))},
                  {attr("normalized_shape", norm)});
  };
  const RuleCase cases[] = {
      {.name = "MatMul [3, 4] x [4, 5] under 11AB",
       .model = single("MatMul", {3, 4}, {cst("w", rnd({4, 5}))}),
       .rows = {"unsqueeze_to_4d_matmul"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto&) {
         // The matrix keeps its two dimensions last, where MatMul reads them, and gets two leading
         // ones. AB11 would leave MatMul with a product of 1 by 1 matrices.
         EXPECT_EQ(ir.get_const("w")->shape(), (Shape{1, 1, 4, 5}));
       })},
      {.name = "MatMul [2, 3, 4] x [4, 5] under 1ABC",
       .model = single("MatMul", {2, 3, 4}, {cst("w", rnd({4, 5}))}),
       .rows = {"unsqueeze_to_4d_matmul"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = raised([](const IRGraph& ir, const onnx::NodeProto& n) {
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{1, 2, 3, 4}));
       })},
      {.name = "uxLayerNorm over [C]", .model = layer_norm({2, 7, 6}, {6}), .rows = {"unsqueeze_to_4d_uxlayernorm"},
       .atol = 1e-6, .rtol = 1e-6, .check = attr_is("normalized_shape", {6, 1, 1})},
      {.name = "uxLayerNorm over [B, C]", .model = layer_norm({2, 7, 6}, {7, 6}),
       .rows = {"unsqueeze_to_4d_uxlayernorm"}, .atol = 1e-6, .rtol = 1e-6,
       .check = attr_is("normalized_shape", {42, 1, 1})},
      {.name = "uxLayerNorm over [A, B, C]", .model = layer_norm({2, 7, 6}, {2, 7, 6}),
       .rows = {"unsqueeze_to_4d_uxlayernorm"}, .atol = 1e-6, .rtol = 1e-6,
       .check = attr_is("normalized_shape", {1, 84, 1, 1})},
      {.name = "uxLayerNorm of rank 2", .model = layer_norm({5, 8}, {8}), .rows = {"unsqueeze_to_4d_uxlayernorm"},
       .atol = 1e-6, .rtol = 1e-6, .check = attr_is("normalized_shape", {1, 8})},
      {.name = "uxMeanVarianceNormalization over the length",
       .model = single("uxMeanVarianceNormalization", {2, 3, 8}, {}, {attr("axes", Ints{2})}),
       .rows = {"unsqueeze_to_4d_uxMeanvarnorm"},
       .atol = 1e-6,
       .rtol = 1e-5,
       .check = attr_is("axes", {3})},
      {.name = "uxDtypeCast after a Relu",
       .model = [] {
         // The cast stands between two Relus, so it neither reads a graph input nor writes the
         // graph output. The check of raised does not fit here, as y comes from the second Relu.
         Chain c({2, 5});
         c.op("Relu").op("uxDtypeCast").named("n").op("Relu");
         return c.build();
       }(),
       .rows = {"unsqueeze_to_4d_uxdtypecast"},
       .atol = kExact,
       .rtol = kExact},
      {.name = "uxDtypeCast at a graph input",
       .model = [] {
         // The same operator with the graph input as its direct source, the position in which the
         // rule declines it.
         Chain c({2, 5});
         c.op("uxDtypeCast").named("n").op("Softplus");
         return c.build("y", DimList{1, 2, 3, 4});
       }(),
       .fires = false,
       .rows = {"unsqueeze_to_4d_uxdtypecast"},
       .reason = "graph input",
       .passes = std::vector<std::string>{"unsqueeze_to_4d_uxdtypecast"}},
  };
  run_rule_cases(cases, dims_tables());
}

// Errors end the conversion before anything is written: the graph stays as it was.
TEST(RankRaise, ErrorsLeaveTheGraph) {
  // Computed parameters reach the rule only at rank 1 (elsewhere their rank differs from the
  // node's, which declines it) and where the output's shape is known.
  ModelBuilder slice;
  // The starts and ends are constants and the axes are a graph input. The output's shape [2] is
  // stated in the model, as it could not be inferred from unknown axes.
  slice.input("x", Ints{6}).input("ax", Ints{1}, kI64).init("st", ints({1})).init("en", ints({3}));
  slice.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "n").output("y", Ints{2});
  ModelBuilder pad;
  pad.input("x", Ints{4}).input("p", Ints{2}, kI64).node("Pad", {"x", "p"}, {"y"}, "n").output("y", Ints{6});
  ModelBuilder expand;
  expand.input("x", Ints{1}).input("s", Ints{1}, kI64).node("Expand", {"x", "s"}, {"y"}, "n").output("y", Ints{3});
  ModelBuilder pool;  // pads of one entry: the output's shape given, as inference cannot tell it
  pool.input("x", Ints{1, 3, 8}).node("MaxPool", {"x"}, {"y"}, "n", {attr("kernel_shape", Ints{2}), attr("pads", Ints{1})});
  pool.output("y", Ints{1, 3, 8});
  // The remaining models break a limit of the rule instead of hiding a parameter: a roi that is
  // really used, indices with four batch dimensions, four normalised dimensions, and three axes
  // for a tensor of rank 2.
  const std::pair<onnx::ModelProto, std::string> cases[] = {
      {slice.build(), "Only support constant 'axes' in Slice 'n'!"},
      {pad.build(), "Only support constant 'pads' in Pad 'n'!"},
      {expand.build(), "Only support constant 'shape' in Expand 'n'!"},
      {single("Resize", {1, 2, 5}, {cst("roi", floats({0, 0, 0, 1, 1, 1})), cst("sc", floats({1, 1, 2}))},
              {attr("coordinate_transformation_mode", std::string("tf_crop_and_resize"))}),
       "Not support 'roi' in Resize 'n' !"},
      {single("ScatterND", {2, 3, 5}, {cst("i", Array(DType::int64, {1, 1, 1, 1, 3})), cst("u", rnd({1, 1, 1, 1}))}),
       "Not support len(indices.shape) > 4! in ScatterND(n)!"},
      {single("uxLayerNorm", {1, 4, 6}, {}, {attr("normalized_shape", Ints{1, 1, 4, 6})}),
       "Not support n_norm_shape = 4 in 'n'!"},
      {single("ReduceMean", {3, 4}, {}, {attr("axes", Ints{0, 1, 0})}),
       "n_dims_mode = 2 is not match the axes [0, 1, 0] in 'n attr::axes'!"},
      {pool.build(), "The pads [1] of 'n' hold no begin and end of its spatial axis!"},
  };
  // The rule is called on the node n directly and not through the table, so the message can be
  // traced to it and no other row can change the graph first.
  for (const auto& [model, want] : cases) expect_rule_fails(model, rules::_p_unsqueeze_to_4d, {"n"}, want);
}

// Shapes the graph does not have, and a single-axis node without its axis: declined, the
// graph as it was.
TEST(RankRaise, DeclinesWhatItCannotTell) {
  ModelBuilder gather;  // indices of unknown shape
  gather.input("x", Ints{2, 3, 4}).input("i", std::nullopt, kI64);
  gather.node("Gather", {"x", "i"}, {"y"}, "n", {attr("axis", int64_t{1})}).output("y");
  ModelBuilder relu;  // a computed input of unknown shape
  // The output's rank is known, but that is not enough: to write the Reshape before the Relu the
  // rule needs the shape of x itself.
  relu.input("x", std::nullopt).node("Relu", {"x"}, {"y"}, "n").output("y", Dims{2, "n"});
  const std::pair<onnx::ModelProto, std::string> unsqueeze[] = {
      {gather.build(), "the shape of the indices 'i' is unknown"},
      {relu.build(), "the shape of input 'x' is unknown"},
  };
  for (const auto& [model, why] : unsqueeze) {
    SCOPED_TRACE(why);
    expect_rule_declines(model, rules::_p_unsqueeze_to_4d, {"n"}, {.reason = why});
  }
  {  // a Concat without its axis (ONNX requires one; the loader's checker refuses the file)
    install_op_extension_hooks();
    // The graph is built with a valid axis and loses it afterwards, because a model without it
    // would not get past the checker. The rule is then called by hand, as expect_rule_declines
    // takes a model and not a changed graph.
    IRGraph ir(single("Concat", {2, 3}, {cst("c", rnd({2, 3}))}, {attr("axis", int64_t{0})}));
    onnx::NodeProto* n = nullptr;
    // The rule takes pointers to nodes that may be changed, and the attribute has to be removed
    // from the node inside the graph, so the search goes over references and keeps the address.
    for (onnx::NodeProto& node : ir.node())
      if (node.name() == "n") n = &node;
    ASSERT_NE(n, nullptr);
    n->clear_attribute();
    QuantTab tab;
    const RuleResult r = rules::_p_unsqueeze_to_4d(ir, {n}, rule_context(ir, tab));
    EXPECT_FALSE(r.fired());
    EXPECT_EQ(r.reason(), "'n' has no axis attribute, so there is no axis to renumber for the 4-D form");
  }
  ModelBuilder reshape_out;  // the Reshape's output shape unknown
  // The first dimension of x is the symbol n, so the -1 in the target stands for a size that the
  // graph cannot tell.
  reshape_out.input("x", Dims{"n", 16}).input("z", Ints{1, 4, 8, 16}).init("shape", ints({-1, 16}));
  reshape_out.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n").output("y");
  // The table is a temporary that lives until the end of this statement, so the row is used inside
  // the call and not kept in a variable.
  expect_rule_declines(reshape_out.build(),
                       *row_of(dims_tables().convert, "unsqueeze_to_4d_reshape_with_elementwise_op"), {"reshape"},
                       {.declines = "shape"});
  ModelBuilder operand;  // an operand of unknown sizes (a computed Reshape) beside a 4-D result
  // The length of s tells that x has rank 4, but its values, and so the sizes of x, are unknown.
  // The stated 4-D output keeps the case from being declined for its result.
  operand.input("a", Ints{4, 8, 16}).input("s", Ints{4}, kI64).input("z", Ints{1, 4, 8, 16});
  operand.node("Reshape", {"a", "s"}, {"x"}, "reshape").node("Mul", {"x", "z"}, {"y"}, "n");
  operand.output("y", Ints{1, 4, 8, 16});
  expect_rule_declines(operand.build(), *row_of(dims_tables().convert, "input_align_4D_add"), {"n"},
                       {.reason = "the shape of 'x' is unknown"});
}

// ---- element-wise operands of a 4-D node ------------------------------------------------

// x [in] -> Reshape(target) -> op(., z [4-D]) -> y; `reshape_first`: the Reshape is input 0.
onnx::ModelProto reshape_then(const std::string& op, Ints in, Ints target, Ints z, bool reshape_first = true) {
  ModelBuilder b;
  b.input("x", in).input("z", z).init("shape", ints(target));
  b.node("Reshape", {"x", "shape"}, {"r"}, "reshape");
  // Names is spelled out on both sides because a bare brace list cannot be an operand of the
  // conditional operator. The order matters for Sub, where the operands cannot be swapped.
  b.node(op, reshape_first ? Names{"r", "z"} : Names{"z", "r"}, {"y"}, "n");
  return b.output("y").build();
}

TEST(RankRaise, ReshapeBeforeElementwise) {
  // One Reshape has two readers, and it is the first operand of one and the second of the other.
  // Both have a 4-D partner, so the target [64] may become [1, 1, 1, 64] for the two at once.
  ModelBuilder two;  // a Mul with the 4-D operand second, a Div with it first
  two.input("x", Ints{8, 8}).input("z", Ints{1, 2, 1, 64}).init("shape", ints({64}));
  two.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Mul", {"r", "z"}, {"y"}, "m");
  two.node("Div", {"z", "r"}, {"y2"}, "d").output("y").output("y2");
  // For the Add a leading [1, 1] makes no difference, but the Relu hands its input's shape on: y2
  // would turn from [8, 16] into [1, 1, 8, 16].
  ModelBuilder mixed;  // Add and Relu read it
  mixed.input("x", Ints{16, 8}).input("z", Ints{1, 4, 8, 16}).init("shape", ints({8, 16}));
  mixed.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n");
  mixed.node("Relu", {"r"}, {"y2"}, "relu").output("y").output("y2");
  // The second Reshape must still produce [8, 16], so the rule cannot overwrite the constant. The
  // matching case checks that the constant and y2 are unchanged and that the first Reshape reads
  // [1, 1, 8, 16].
  ModelBuilder shared;  // the shape constant is read by a second Reshape
  shared.input("x", Ints{16, 8}).input("x2", Ints{128}).input("z", Ints{1, 4, 8, 16}).init("shape", ints({8, 16}));
  shared.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n");
  shared.node("Reshape", {"x2", "shape"}, {"y2"}, "reshape2").output("y").output("y2");
  // Here r itself is a graph output. Its shape is part of what the model promises to its user, so
  // it may not gain dimensions.
  ModelBuilder as_output;
  as_output.input("x", Ints{16, 8}).input("z", Ints{1, 4, 8, 16}).init("shape", ints({8, 16}));
  as_output.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n");
  as_output.output("y").output("r");
  const auto only_this = std::vector<std::string>{"unsqueeze_to_4d_reshape_with_elementwise_op"};
  // Checks the constant and the recorded shape of the output together: if one were updated without
  // the other, later rules would work from a shape the Reshape does not produce.
  const auto target_is = [](Ints want) {
    return [want](const IRGraph& ir) {
      const onnx::NodeProto& r = node_of(ir, "reshape");
      EXPECT_EQ(ir.get_const(r.input(1))->to_vector<int64_t>(), want);
      EXPECT_EQ(ir.get_shape(r.output(0)), DimList(want.begin(), want.end()));
    };
  };
  // The new target is the old one with ones in front, the way broadcasting fills up a shorter
  // operand: [2, 3, 5] becomes [1, 2, 3, 5]. The existing Reshape is changed and none is added, so
  // the first case still counts one. Running this row alone keeps the general raising rows from
  // changing the graph first.
  const RuleCase cases[] = {
      {.name = "Reshape to [8, 16] before an Add of [1, 4, 8, 16]",
       .model = reshape_then("Add", {16, 8}, {8, 16}, {1, 4, 8, 16}),
       .rows = only_this,
       .op_counts = {{"Reshape", 1}},
       .atol = kExact,
       .rtol = kExact,
       .passes = only_this,
       .check = target_is({1, 1, 8, 16})},
      {.name = "Reshape to [64] before a Mul and a Div", .model = two.build(), .rows = only_this, .atol = kExact,
       .rtol = kExact, .passes = only_this, .check = target_is({1, 1, 1, 64})},
      {.name = "Reshape to [2, 3, 5] before a Sub, second input",
       .model = reshape_then("Sub", {30}, {2, 3, 5}, {4, 2, 3, 5}, false), .rows = only_this, .atol = kExact,
       .rtol = kExact, .passes = only_this, .check = target_is({1, 2, 3, 5})},
      {.name = "a shape constant another Reshape reads",
       .model = shared.build(),
       .rows = only_this,
       .atol = kExact,
       .rtol = kExact,
       .passes = only_this,
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(ir.get_const("shape")->to_vector<int64_t>(), (Ints{8, 16}));
             EXPECT_EQ(ir.get_shape("y2"), (DimList{8, 16}));
             EXPECT_EQ(ir.get_const(node_of(ir, "reshape").input(1))->to_vector<int64_t>(), (Ints{1, 1, 8, 16}));
           }},
      {.name = "float16 data", .model = as_float16(reshape_then("Mul", {16, 8}, {8, 16}, {1, 4, 8, 16})),
       .rows = only_this, .passes = only_this, .check = target_is({1, 1, 8, 16})},
      {.name = "an Add and a Relu read it", .model = mixed.build(), .fires = false, .rows = only_this,
       .declines = "readers:reshape", .passes = only_this},
      {.name = "the other operand of rank 5", .model = reshape_then("Mul", {16, 8}, {8, 16}, {1, 1, 4, 8, 16}),
       .fires = false, .rows = only_this, .reason = "not 4-D", .passes = only_this},
      {.name = "the Reshape's output is 4-D", .model = reshape_then("Mul", {16, 8}, {1, 1, 8, 16}, {1, 4, 8, 16}),
       .fires = false, .rows = only_this, .reason = "rank 4"},
      {.name = "the Reshape writes a graph output", .model = as_output.build(), .fires = false, .rows = only_this,
       .reason = "graph output", .passes = only_this},
  };
  run_rule_cases(cases, dims_tables());
  // A computed shape, or readers whose operand has no shape: declined before anything.
  ModelBuilder computed;
  // The target shape is a graph input, so there is no constant to put the leading ones into.
  computed.input("x", Ints{16, 8}).input("shape", Ints{2}, kI64).input("z", Ints{1, 4, 8, 16});
  computed.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n").output("y");
  expect_rule_declines(computed.build(), *row_of(dims_tables().convert, "unsqueeze_to_4d_reshape_with_elementwise_op"),
                       {"reshape"}, {.declines = "const:shape"});
  ModelBuilder unknown;
  // With the shape of z unknown it cannot be said that the result of the Add is 4-D, and the ones
  // might then change the rank of y.
  unknown.input("x", Ints{16, 8}).input("z", std::nullopt).init("shape", ints({8, 16}));
  unknown.node("Reshape", {"x", "shape"}, {"r"}, "reshape").node("Add", {"r", "z"}, {"y"}, "n").output("y");
  expect_rule_declines(unknown.build(), *row_of(dims_tables().convert, "unsqueeze_to_4d_reshape_with_elementwise_op"),
                       {"reshape"}, {.reason = "the shape of 'z' is unknown"});
}

TEST(RankRaise, ElementwiseOperandAlignment) {
  // A computed operand cannot be rewritten in place, so it gets a Reshape to [1, 8, 1, 1]. This is
  // the one Reshape the case counts, since the result is 4-D already and needs none behind it.
  ModelBuilder computed;  // Add(a [8, 1, 1], z [1, 8, 4, 4])
  computed.input("x", Ints{8, 1, 1}).input("z", Ints{1, 8, 4, 4});
  computed.node("Add", {"x", "z"}, {"y"}, "n").output("y");
  // The Sub works on [4, 4]. If c itself became [1, 1, 4, 4], y2 would be 4-D too, so the Mul
  // needs a constant of its own.
  ModelBuilder shared;  // the constant has a second reader
  shared.input("x", Ints{1, 8, 4, 4}).init("c", rnd({4, 4})).input("x2", Ints{4, 4});
  shared.node("Mul", {"x", "c"}, {"y"}, "n").node("Sub", {"x2", "c"}, {"y2"}, "s").output("y").output("y2");
  // The Add accepts either length, as 1 broadcasts to the 2 of z. A Reshape to the recorded [1, 6,
  // 6, 2] would fail on a tensor of 36 elements.
  ModelBuilder pooled;  // Add(MaxPool(x) recorded [6, 6, 2], given [6, 6, 1]; z [1, 6, 6, 2])
  pooled.input("x", Ints{6, 6, 4}).input("z", Ints{1, 6, 6, 2});
  pooled.node("MaxPool", {"x"}, {"t"}, "pool",
              {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
               attr("strides", Ints{3})});
  pooled.node("Add", {"t", "z"}, {"y"}, "n").output("y");
  // The doubt must hold without a fixed input length: the recorded 2 cannot be confirmed for an
  // unknown n. The case feeds a length of 4, at which the pool gives 1.
  ModelBuilder unsized;  // the same MaxPool over a length not fixed, recorded [6, 6, 2] all the same
  unsized.input("x", Dims{6, 6, "n"}).input("z", Ints{1, 6, 6, 2}).value_info("t", Ints{6, 6, 2});
  unsized.node("MaxPool", {"x"}, {"t"}, "pool",
               {attr("auto_pad", std::string("VALID")), attr("ceil_mode", int64_t{1}), attr("kernel_shape", Ints{3}),
                attr("strides", Ints{3})});
  unsized.node("Add", {"t", "z"}, {"y"}, "n").output("y");
  const auto only = [](const char* op) { return std::vector<std::string>{std::string("input_align_4D_") + op}; };
  // The index and the wanted shape are captured by value, because the check runs after this helper
  // has returned.
  const auto input_shape = [](int idx, DimList want) {
    return [=](const IRGraph& ir) { EXPECT_EQ(ir.get_shape(node_of(ir, "n").input(idx)), want); };
  };
  // A constant is padded with leading ones up to rank 4, so a scalar becomes [1, 1, 1, 1] and [3,
  // 4] becomes [1, 1, 3, 4]. The row acts where the result is 4-D and an operand is not; with both
  // operands 4-D there is nothing to do, and with a result of rank 5 it declines.
  const RuleCase cases[] = {
      {.name = "Mul [1, 8, 4, 4] by a constant [4, 4]",
       .model = single("Mul", {1, 8, 4, 4}, {cst("c", rnd({4, 4}))}),
       .rows = only("mul"),
       .atol = kExact,
       .rtol = kExact,
       .check = input_shape(1, {1, 1, 4, 4})},
      {.name = "Add of a computed [8, 1, 1] first",
       .model = computed.build(),
       .rows = only("add"),
       .op_counts = {{"Reshape", 1}},
       .atol = kExact,
       .rtol = kExact,
       .passes = only("add"),
       .check = input_shape(0, {1, 8, 1, 1})},
      {.name = "Div by a scalar constant",
       .model = single("Div", {1, 2, 3, 4}, {cst("c", Array::scalar(4.0f))}),
       .rows = only("div"),
       .atol = kExact,
       .rtol = kExact,
       .check = input_shape(1, {1, 1, 1, 1})},
      {.name = "Sub of a [3, 4] constant, float16",
       .model = as_float16(single("Sub", {1, 2, 3, 4}, {cst("c", rnd({3, 4}))})),
       .rows = only("sub"),
       .check =
           [](const IRGraph& ir) {
             const Array c = *ir.get_const(node_of(ir, "n").input(1));
             EXPECT_EQ(c.shape(), (Shape{1, 1, 3, 4}));
             EXPECT_EQ(c.dtype(), DType::float16);
           }},
      {.name = "a constant with a second reader gets a copy",
       .model = shared.build(),
       .rows = only("mul"),
       .atol = kExact,
       .rtol = kExact,
       .passes = only("mul"),
       .check =
           [](const IRGraph& ir) {
             // The old constant keeps its shape for the Sub, while the Mul now reads one of shape
             // [1, 1, 4, 4]. Looking at both tells a copy from a change in place.
             EXPECT_EQ(ir.get_const("c")->shape(), (Shape{4, 4}));
             EXPECT_EQ(ir.get_shape(node_of(ir, "n").input(1)), (DimList{1, 1, 4, 4}));
           }},
      {.name = "both operands 4-D",
       .model = single("Mul", {1, 8, 4, 4}, {cst("c", rnd({1, 8, 1, 1}))}),
       .fires = false,
       .rows = only("mul"),
       .declines = "aligned"},
      {.name = "a result of rank 5",
       .model = single("Add", {1, 1, 8, 4, 4}, {cst("c", rnd({4}))}),
       .fires = false,
       .rows = only("add"),
       .reason = "not 4-D",
       .passes = only("add")},
      {.name = "a pooled operand recorded of another length",
       .model = pooled.build(),
       .fires = false,
       .rows = only("add"),
       .declines = "recorded-size"},
      {.name = "a pooled operand recorded fixed over a length not fixed",
       .model = unsized.build(),
       .fires = false,
       .rows = only("add"),
       .declines = "recorded-size",
       .feed_shapes = {{"x", {6, 6, 4}}}},
  };
  run_rule_cases(cases, dims_tables());
}

// The whole table on a graph of mixed ranks: every node ends 4-D and a second run fires
// nothing (the kit checks both).
TEST(RankRaise, MixedRanksReachAFixedPoint) {
  // The Reshape takes 2 * 8 * 16 = 256 elements to [16, 16]. Up to there the ranks are 3 and 2; z
  // brings in rank 4, and the Sub and Mul then meet constants of rank 1 and 2.
  ModelBuilder b;
  b.input("x", Ints{2, 8, 16}).input("z", Ints{1, 1, 16, 16});
  b.init("shape", ints({16, 16})).init("c", rnd({16})).init("k", rnd({16, 16}, 8));
  b.node("Relu", {"x"}, {"a"}, "relu")
      .node("Reshape", {"a", "shape"}, {"r"}, "reshape")
      .node("Add", {"r", "z"}, {"s"}, "add")
      .node("Sub", {"s", "c"}, {"t"}, "sub")
      .node("Mul", {"t", "k"}, {"u"}, "mul")
      .node("Softmax", {"u"}, {"y"}, "softmax", {attr("axis", int64_t{-1})})
      .output("y");
  // The rows work on each other's results. Once the Reshape writes [1, 1, 16, 16] the Add has two
  // 4-D operands, and c and k are aligned to [1, 1, 1, 16] and [1, 1, 16, 16]. The Softmax finds a
  // 4-D input, so its axis -1 needs no change.
  const RuleCase cases[] = {
      {.name = "Relu, Reshape, Add, Sub, Mul, Softmax",
       .model = b.build(),
       .rows = {"unsqueeze_to_4d_relu", "unsqueeze_to_4d_reshape_with_elementwise_op", "input_align_4D_sub",
                "input_align_4D_mul"},
       .rtol = 1e-6,
       .check =
           [](const IRGraph& ir) {
             // Reshape nodes are left out because one of them may still write a tensor of the old
             // rank between a raised node and the next.
             for (const auto& n : ir.node())
               if (n.op_type() != "Reshape") {
                 EXPECT_EQ(shape_of(ir, n.output(0)).rank(), 4u) << n.name();
               }
           }},
  };
  run_rule_cases(cases, dims_tables());
}

}  // namespace
}  // namespace vexa
