// The table-less layout rules around Concat and Split: Reshapes before and after a Concat,
// Reshapes and Transposes after a Split.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// The static table is built on the first call and kept, so the returned reference stays valid for
// the whole run.
const RuleGroups& before_concat() {
  static const RuleGroups g =
      alone({"Concat"}, rules::_p_remove_reshape_before_concat, &rules::_pat_remove_reshape_before_concat);
  return g;
}
// The match here is a Concat followed by a Reshape, given as a pair of ops with no pattern
// function.
const RuleGroups& after_concat() {
  static const RuleGroups g = alone(Names{"Concat", "Reshape"}, rules::_p_remove_reshape_after_concat);
  return g;
}
const RuleGroups& after_split() {
  static const RuleGroups g = alone("Split", rules::_p_remove_reshape_after_split);
  return g;
}
const RuleGroups& tp_after_split() {
  static const RuleGroups g =
      alone({"Split"}, rules::_p_remove_transpose_after_split, &rules::_pat_remove_transpose_after_split);
  return g;
}

// Both tolerances are zero because these rules only move data: the outputs have to be equal to the
// bit, and any difference means elements were reordered.
RuleCase fires(std::string name, onnx::ModelProto m, std::map<std::string, int64_t> counts,
               std::function<void(const IRGraph&)> check = {}, IRGraphSettings settings = {}) {
  return {.name = std::move(name),
          .model = std::move(m),
          .rows = {"under_test"},
          .op_counts = std::move(counts),
          .options = {.settings = settings},
          .atol = 0.0,
          .rtol = 0.0,
          .check = std::move(check)};
}
// `reason` is a fragment of the message the rule gives when it declines, so a case cannot pass by
// declining for some other cause.
RuleCase declines(std::string name, onnx::ModelProto m, std::string reason, IRGraphSettings settings = {}) {
  return {.name = std::move(name),
          .model = std::move(m),
          .fires = false,
          .rows = {"under_test"},
          .reason = std::move(reason),
          .options = {.settings = settings}};
}
// The same, declining with the condition `id`.
RuleCase declines(std::string name, onnx::ModelProto m, Cond id) {
  // The condition's id is compared here in place of a message text, for declines that come from a
  // named condition.
  RuleCase c = declines(std::move(name), std::move(m), "");
  c.declines = std::move(id.id);
  return c;
}

// Graph inputs x<k> of shapes `in`, each reshaped to `to` ("rs<k>"), joined by Concat
// "concat" on `axis` -> Relu -> y. A `graph_input` joins the Concat unreshaped.
onnx::ModelProto reshapes_into_concat(const std::vector<std::pair<Shape, Shape>>& in, int64_t axis,
                                      const std::optional<Shape>& graph_input = std::nullopt) {
  ModelBuilder b;
  Names joined;
  for (size_t k = 0; k < in.size(); ++k) {
    const std::string n = std::to_string(k);
    b.input("x" + n, in[k].first).init("s" + n, Array::from_vector(in[k].second));
    b.node("Reshape", {"x" + n, "s" + n}, {"r" + n}, "rs" + n);
    joined.push_back("r" + n);
  }
  // This input comes last and has no Reshape in front, so its shape must already fit the reshaped
  // ones.
  if (graph_input) {
    b.input("g", *graph_input);
    joined.push_back("g");
  }
  // The Relu keeps the Concat's output an inner tensor, which leaves the rule free to put a node
  // behind it.
  b.node("Concat", joined, {"o"}, "concat", {attr("axis", axis)}).node("Relu", {"o"}, {"y"}, "relu").output("y");
  return b.build();
}

TEST(ConcatSplitLayout, ReshapesBeforeAConcat) {
  const IRGraphSettings v2{.npu_target = NpuTarget::v2};
  // The axis has to be traced back through each Reshape. [1, 3, 8] to [3, 8] joined on 1 is source
  // axis 2, and -1 means the same there. In the "by products" case the first input has the axis at
  // 1 and the second, [1, 3, 5], at 0, so no single Concat axis serves both. On v2 one unaligned
  // input of two declines, one of three fires and two of three decline.
  const RuleCase cases[] = {
      fires("channels joined in 4-D, one Reshape behind",
            reshapes_into_concat({{{1, 8, 4, 4}, {1, 8, 16}}, {{1, 16, 4, 4}, {1, 16, 16}}}, 1), {{"Reshape", 1}},
            [](const IRGraph& ir) {
              const onnx::NodeProto* rs = find_node(ir, "concat_reshape");
              ASSERT_TRUE(rs);
              EXPECT_EQ(rs->input(1), "concat_reshape_shape");
              // The sources join to [1, 24, 4, 4], with 24 = 8 + 16 channels, and the one Reshape
              // behind folds 4 * 4 into 16.
              EXPECT_EQ(ir.get_const(rs->input(1))->to_vector<int64_t>(), (Ints{1, 24, 16}));
              EXPECT_EQ(ir.get_attr_int(*find_node(ir, "concat"), "axis"), 1);
            }),
      declines("the same on v2: 8 channels of two inputs are off the alignment",
               reshapes_into_concat({{{1, 8, 4, 4}, {1, 8, 16}}, {{1, 16, 4, 4}, {1, 16, 16}}}, 1), "alignment 16", v2),
      fires("v2: one unaligned input of three",
            reshapes_into_concat({{{1, 16, 2, 2}, {1, 16, 4}}, {{1, 16, 2, 2}, {1, 16, 4}}, {{1, 8, 2, 2}, {1, 8, 4}}},
                                 1),
            {{"Reshape", 1}}, {}, v2),
      declines(
          "v2: two unaligned inputs of three",
          reshapes_into_concat({{{1, 8, 2, 2}, {1, 8, 4}}, {{1, 8, 2, 2}, {1, 8, 4}}, {{1, 16, 2, 2}, {1, 16, 4}}}, 1),
          "2 of 3", v2),
      fires("the axis moves to 2", reshapes_into_concat({{{1, 3, 8}, {3, 8}}, {{1, 3, 6}, {3, 6}}}, 1),
            {{"Reshape", 1}},
            [](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_int(*find_node(ir, "concat"), "axis"), 2); }),
      fires("size-1 moves become one Transpose",
            reshapes_into_concat({{{1, 3, 5}, {3, 1, 5}}, {{1, 3, 5}, {3, 1, 5}}}, 1),
            {{"Reshape", 0}, {"Transpose", 1}},
            [](const IRGraph& ir) {
              const onnx::NodeProto* tp = find_node(ir, "concat_tp");
              ASSERT_TRUE(tp);
              // The sources [1, 3, 5] join on their size-1 axis 0 to [2, 3, 5], and {1, 0, 2} then
              // gives the wanted [3, 2, 5]. A Reshape to that shape would leave the elements in
              // the wrong order, so a Transpose is required.
              EXPECT_EQ(ir.get_attr_ints(*tp, "perm"), (Ints{1, 0, 2}));
              EXPECT_EQ(ir.get_attr_int(*find_node(ir, "concat"), "axis"), 0);
            }),
      fires("a negative axis", reshapes_into_concat({{{1, 3, 8}, {3, 8}}, {{1, 3, 6}, {3, 6}}}, -1), {{"Reshape", 1}}),
      declines("one by products, one as a Transpose",
               reshapes_into_concat({{{3, 1, 5}, {3, 1, 5}}, {{1, 3, 5}, {3, 1, 5}}}, 1),
               "carries the axis by products"),
      declines("3-D lifted to 4-D", reshapes_into_concat({{{2, 3, 4}, {1, 2, 3, 4}}, {{2, 5, 4}, {1, 2, 5, 4}}}, 2),
               "lifts"),
      declines("the extents behind the axis differ",
               reshapes_into_concat({{{1, 8, 4, 4}, {1, 8, 16}}, {{1, 8, 2, 8}, {1, 8, 16}}}, 1), "extents around"),
      declines("a graph input among the inputs", reshapes_into_concat({{{1, 8, 4, 4}, {1, 8, 16}}}, 1, Shape{1, 8, 16}),
               Cond("each:rs")),
      declines("one Reshape alone", reshapes_into_concat({{{1, 8, 4, 4}, {1, 8, 16}}}, 1), Cond("count")),
  };
  run_rule_cases(cases, before_concat());
}

struct AfterConcat {
  // `graph_input` and `producer_output` need at least one entry here: the first copies the shape
  // of entry 0, the second exposes "r0".
  std::vector<Shape> reshaped;  // producer Reshape outputs (from flat inputs)
  // The constant joins the Concat after the Reshape outputs, so with two producers it is input 2.
  std::optional<Shape> constant = std::nullopt;
  int64_t axis = 1;
  Shape to;
  bool shared_const = false;  // another node reads the constant
  bool producer_output = false;
  bool graph_input = false;
};

// Flat inputs x<k> reshaped to `reshaped[k]` ("rs<k>"), a constant c, Concat "concat" on
// `axis` -> Reshape(to) "tail" -> Relu -> y.
onnx::ModelProto concat_then_reshape(const AfterConcat& o) {
  ModelBuilder b;
  Names joined;
  for (size_t k = 0; k < o.reshaped.size(); ++k) {
    const std::string n = std::to_string(k);
    // A flat input can be reshaped to anything of its size, so the rule may give the producer a
    // new target without touching the input. [1, 2, 4, 4] starts as 32 elements.
    b.input("x" + n, {shape_size(o.reshaped[k])}).init("s" + n, Array::from_vector(o.reshaped[k]));
    b.node("Reshape", {"x" + n, "s" + n}, {"r" + n}, "rs" + n);
    joined.push_back("r" + n);
  }
  if (o.constant) {
    b.init("c", iota(*o.constant));
    joined.push_back("c");
    // The Neg is a second reader that still expects the constant in its old shape.
    if (o.shared_const) b.node("Neg", {"c"}, {"nc"}, "neg").output("nc");
  }
  if (o.graph_input) {
    b.input("g", o.reshaped[0]);
    joined.push_back("g");
  }
  b.init("st", Array::from_vector(o.to)).node("Concat", joined, {"m"}, "concat", {attr("axis", o.axis)});
  b.node("Reshape", {"m", "st"}, {"t"}, "tail").node("Relu", {"t"}, {"y"}, "relu").output("y");
  // As a graph output "r0" has a shape visible from outside, so its producer cannot take another
  // layout.
  if (o.producer_output) b.output("r0");
  return b.build();
}

TEST(ConcatSplitLayout, ReshapeAfterAConcat) {
  // The returned check owns copies of the expected shapes and axis, because it runs after this
  // lambda's arguments are gone.
  const auto shapes = [](std::vector<std::pair<std::string, Shape>> want, int64_t axis) {
    return [want, axis](const IRGraph& ir) {
      for (const auto& [name, shape] : want) EXPECT_EQ(ir.get_shape(name), to_dims(shape)) << name;
      EXPECT_EQ(ir.get_attr_int(*find_node(ir, "concat"), "axis"), axis);
      // The Concat takes over the name the tail Reshape wrote, so the Relu reads the same tensor
      // name as before.
      EXPECT_EQ(find_node(ir, "concat")->output(0), "t");
    };
  };
  // The joined shape is [1, 6, 4, 4] with 6 = 2 + 3 + 1, and the tail folds 4 * 4 to 16. Three
  // Reshapes go in and two stay, the producers with new targets.
  const AfterConcat channels{
      .reshaped = {{1, 2, 4, 4}, {1, 3, 4, 4}}, .constant = Shape{1, 1, 4, 4}, .to = {1, 6, 16, 1}};
  AfterConcat shared = channels;
  shared.shared_const = true;
  // The rule looks for the joined extent in the target with the same product in front. [1, 8, 5,
  // 5] to [8, 5, 5, 1] has 8 elements before the axis on both sides, so axis 2 becomes 1. [1, 6,
  // 4, 4] to [1, 3, 2, 16] has no 6 left. [2, 3, 4, 5] to [3, 4, 2, 5] keeps the 4, but with 3 in
  // front instead of 6.
  const RuleCase cases[] = {
      fires("channels: the producers and the constant take the final layout", concat_then_reshape(channels),
            {{"Reshape", 2}}, shapes({{"r0", {1, 2, 16, 1}}, {"r1", {1, 3, 16, 1}}, {"c", {1, 1, 16, 1}}}, 1)),
      fires("the float16 twin", as_float16(concat_then_reshape(channels)), {{"Reshape", 2}}),
      fires("a shared constant is written anew", concat_then_reshape(shared), {{"Reshape", 2}},
            [](const IRGraph& ir) {
              // The original stays in its old shape for the Neg, while the Concat reads a new
              // tensor in the final layout.
              EXPECT_EQ(ir.get_shape("c"), to_dims({1, 1, 4, 4}));
              EXPECT_EQ(ir.get_shape(find_node(ir, "concat")->input(2)), to_dims({1, 1, 16, 1}));
            }),
      fires("axis 2 moves to 1",
            concat_then_reshape({.reshaped = {{1, 8, 2, 5}, {1, 8, 3, 5}}, .axis = 2, .to = {8, 5, 5, 1}}),
            {{"Reshape", 2}}, shapes({{"r0", {8, 2, 5, 1}}, {"r1", {8, 3, 5, 1}}}, 1)),
      fires("axis 0", concat_then_reshape({.reshaped = {{1, 3, 2, 2}, {3, 3, 2, 2}}, .axis = 0, .to = {4, 12, 1, 1}}),
            {{"Reshape", 2}}, shapes({{"r0", {1, 12, 1, 1}}, {"r1", {3, 12, 1, 1}}}, 0)),
      fires("axis -3 is axis 1",
            concat_then_reshape({.reshaped = {{1, 2, 4, 4}, {1, 3, 4, 4}}, .axis = -3, .to = {1, 5, 16, 1}}),
            {{"Reshape", 2}}, shapes({}, 1)),
      declines("the concatenated extent splits",
               concat_then_reshape({.reshaped = {{1, 2, 4, 4}, {1, 4, 4, 4}}, .to = {1, 3, 2, 16}}), "no dimension"),
      declines("the dimensions in front of the axis regrouped",
               concat_then_reshape({.reshaped = {{2, 3, 1, 5}, {2, 3, 3, 5}}, .axis = 2, .to = {3, 4, 2, 5}}),
               "in front of the axis"),
      declines("a graph input among the inputs",
               concat_then_reshape({.reshaped = {{1, 2, 4, 4}}, .to = {1, 4, 16, 1}, .graph_input = true}),
               "graph input"),
      declines(
          "a producer writing a graph output",
          concat_then_reshape({.reshaped = {{1, 2, 4, 4}, {1, 3, 4, 4}}, .to = {1, 5, 16, 1}, .producer_output = true}),
          "graph output"),
      declines("only constants",
               concat_then_reshape({.reshaped = {}, .constant = Shape{1, 2, 4, 4}, .to = {1, 2, 16, 1}}),
               "not Reshape outputs"),
  };
  run_rule_cases(cases, after_concat());
}

struct AfterSplit {
  Shape x;
  int64_t axis;
  Ints lens;
  // The number of entries sets the number of Split outputs, so it has to match `lens`.
  std::vector<std::optional<Shape>> to;  // per output: its Reshape's target, none: unread
  bool output_is_graph_output = false;
  // Entry 0 of `to` must still hold a shape in this case, although it is not used: an empty entry
  // is skipped before this flag is looked at.
  bool non_reshape = false;  // the first output read by a Relu
  bool two_readers = false;
};

// x -> Split "split" -> o<k> -> Reshape(to[k]) "rs<k>" -> Relu -> y<k>.
onnx::ModelProto split_then_reshapes(const AfterSplit& o) {
  ModelBuilder b;
  b.input("x", o.x).init("lens", int64s(o.lens));
  Names outs;
  for (size_t k = 0; k < o.to.size(); ++k) outs.push_back("o" + std::to_string(k));
  b.node("Split", {"x", "lens"}, outs, "split", {attr("axis", o.axis)});
  for (size_t k = 0; k < o.to.size(); ++k) {
    const std::string n = std::to_string(k);
    // The output stays declared on the Split and simply gets no reader.
    if (!o.to[k]) continue;
    if (k == 0 && o.non_reshape) {
      b.node("Relu", {"o0"}, {"y0"}, "relu0").output("y0");
      continue;
    }
    b.init("s" + n, Array::from_vector(*o.to[k])).node("Reshape", {"o" + n, "s" + n}, {"r" + n}, "rs" + n);
    b.node("Relu", {"r" + n}, {"y" + n}, "relu" + n).output("y" + n);
  }
  // "o0" becomes a graph output in addition to being read by its Reshape.
  if (o.output_is_graph_output) b.output("o0");
  if (o.two_readers) b.node("Neg", {"o0"}, {"n0"}, "neg").output("n0");
  return b.build();
}

TEST(ConcatSplitLayout, ReshapesAfterASplit) {
  // The Split can move behind one Reshape only if the split extent lands at the same position for
  // all outputs. With targets [8, 3] and [2, 4, 3, 1] it lands at 1 and at 2, so that case
  // declines.
  const RuleCase cases[] = {
      fires("[2, 4, 6] split on 2, reshaped to [8, 3]",
            split_then_reshapes({.x = {2, 4, 6}, .axis = 2, .lens = {3, 3}, .to = {Shape{8, 3}, Shape{8, 3}}}),
            {{"Reshape", 1}},
            [](const IRGraph& ir) {
              const onnx::NodeProto* rs = find_node(ir, "split_reshape2");
              ASSERT_TRUE(rs);
              // The front Reshape works on the whole tensor: 8 = 2 * 4, and 6 is the full extent
              // before it is split into 3 and 3. The split axis 2 becomes 1.
              EXPECT_EQ(ir.get_const(rs->input(1))->to_vector<int64_t>(), (Ints{8, 6}));
              EXPECT_EQ(ir.get_attr_int(*find_node(ir, "split"), "axis"), 1);
            }),
      fires("size-1 moves become one Transpose",
            split_then_reshapes({.x = {2, 4, 3},
                                 .axis = 1,
                                 .lens = {1, 1, 1, 1},
                                 .to = {Shape{1, 2, 3}, Shape{1, 2, 3}, Shape{1, 2, 3}, Shape{1, 2, 3}}}),
            {{"Reshape", 0}, {"Transpose", 1}},
            [](const IRGraph& ir) {
              const onnx::NodeProto* tp = find_node(ir, "split_tp3");
              ASSERT_TRUE(tp);
              // Each part is [2, 1, 3] and is reshaped to [1, 2, 3], which moves the split axis to
              // the front. On the whole tensor that is [2, 4, 3] to [4, 2, 3], where a plain
              // Reshape would mix the elements.
              EXPECT_EQ(ir.get_attr_ints(*tp, "perm"), (Ints{1, 0, 2}));
            }),
      fires("an unread output keeps its place and takes the layout",
            split_then_reshapes({.x = {2, 4, 9}, .axis = 2, .lens = {3, 3, 3}, .to = {Shape{8, 3}, std::nullopt, Shape{8, 3}}}),
            {{"Reshape", 1}},
            [](const IRGraph& ir) {
              // Split outputs are matched to `lens` by position, so dropping the unread one would
              // shift "o2" onto the wrong slice. Its shape changes with the others because the
              // Split now cuts [8, 9].
              EXPECT_EQ(find_node(ir, "split")->output(1), "o1");
              EXPECT_EQ(ir.get_shape("o1"), to_dims({8, 3}));
            }),
      declines("a Split output that is a graph output",
               split_then_reshapes({.x = {2, 4, 6}, .axis = 2, .lens = {3, 3}, .to = {Shape{8, 3}, Shape{8, 3}}, .output_is_graph_output = true}),
               "graph output"),
      declines("a reader that is no Reshape",
               split_then_reshapes({.x = {2, 4, 6}, .axis = 2, .lens = {3, 3}, .to = {Shape{8, 3}, Shape{8, 3}}, .non_reshape = true}),
               "no Reshape"),
      declines("two readers", split_then_reshapes({.x = {2, 4, 6}, .axis = 2, .lens = {3, 3}, .to = {Shape{8, 3}, Shape{8, 3}}, .two_readers = true}),
               "several readers"),
      declines("the split extent lands at different positions",
               split_then_reshapes({.x = {2, 4, 6}, .axis = 2, .lens = {3, 3}, .to = {Shape{8, 3}, Shape{2, 4, 3, 1}}}),
               "the axis lands at position 1"),
      declines("4-D to 3-D",
               split_then_reshapes({.x = {1, 2, 4, 6}, .axis = 3, .lens = {3, 3}, .to = {Shape{8, 3, 1}, Shape{8, 3, 1}}}),
               "leaves 4-D"),
  };
  run_rule_cases(cases, after_split());
}

struct TpAfterSplit {
  Shape x;
  int64_t axis;
  Ints lens;
  std::vector<Ints> perms;
  // The list may be shorter than `perms`; missing entries count as false.
  std::vector<bool> tp_output = {};  // per Transpose: it writes a graph output directly
  bool split_output = false;
  bool two_readers = false;
};

// x -> Split "split" -> o<k> -> Transpose(perms[k]) "tp<k>" -> Relu -> y<k>.
onnx::ModelProto split_then_transposes(const TpAfterSplit& o) {
  ModelBuilder b;
  b.input("x", o.x).init("lens", int64s(o.lens));
  Names outs;
  for (size_t k = 0; k < o.perms.size(); ++k) outs.push_back("o" + std::to_string(k));
  b.node("Split", {"x", "lens"}, outs, "split", {attr("axis", o.axis)});
  for (size_t k = 0; k < o.perms.size(); ++k) {
    const std::string n = std::to_string(k);
    b.node("Transpose", {"o" + n}, {"t" + n}, "tp" + n, {attr("perm", o.perms[k])});
    // The Transpose's own tensor is the graph output here, so its name has to survive the rewrite.
    if (k < o.tp_output.size() && o.tp_output[k])
      b.output("t" + n);
    else
      b.node("Relu", {"t" + n}, {"y" + n}, "relu" + n).output("y" + n);
  }
  if (o.split_output) b.output("o0");
  if (o.two_readers) b.node("Neg", {"o0"}, {"n0"}, "neg").output("n0");
  return b.build();
}

TEST(ConcatSplitLayout, TransposesAfterASplit) {
  // The two perms undo each other: `a` moves axis 1 to the end and `c` moves the last axis to
  // position 1.
  const Ints a = {0, 2, 3, 1}, c = {0, 3, 1, 2};
  const auto tp_perm = [](Ints want, int64_t axis) {
    return [want, axis](const IRGraph& ir) {
      // The expected name ends in the rank, so a 4-D perm looks for "split_tp4" and a 3-D one for
      // "split_tp3".
      const onnx::NodeProto* tp = find_node(ir, "split_tp" + std::to_string(want.size()));
      ASSERT_TRUE(tp);
      EXPECT_EQ(ir.get_attr_ints(*tp, "perm"), want);
      // The Split now runs behind the Transpose, so its axis is the place where the perm puts the
      // old one: {0, 2, 3, 1} has axis 1 at position 3.
      EXPECT_EQ(ir.get_attr_int(*find_node(ir, "split"), "axis"), axis);
    };
  };
  // The counts are the front Transpose plus the branches whose perm differs from it. For {a, a, c}
  // that is 1 + 1, and the `c` branch then needs {0, 2, 3, 1} on top of `a` to reach its old
  // order. For {a, c, c, a} it is 1 + 2, with `a` chosen because it comes first. With a Transpose
  // that writes a graph output, that node stays beside the front one, which also makes 2.
  const RuleCase cases[] = {
      fires("two alike", split_then_transposes({.x = {1, 6, 4, 5}, .axis = 1, .lens = {3, 3}, .perms = {a, a}}),
            {{"Transpose", 1}}, tp_perm(a, 3)),
      fires("the common perm of three",
            split_then_transposes({.x = {1, 9, 4, 5}, .axis = 1, .lens = {3, 3, 3}, .perms = {a, a, c}}),
            {{"Transpose", 2}}, tp_perm(a, 3)),
      fires("a tie: the first met",
            split_then_transposes({.x = {1, 8, 4, 5}, .axis = 1, .lens = {2, 2, 2, 2}, .perms = {a, c, c, a}}),
            {{"Transpose", 3}}, tp_perm(a, 3)),
      fires("3-D, all distinct",
            split_then_transposes(
                {.x = {2, 6, 5}, .axis = 2, .lens = {1, 2, 2}, .perms = {{1, 0, 2}, {2, 1, 0}, {0, 2, 1}}}),
            {{"Transpose", 3}}, tp_perm({1, 0, 2}, 2)),
      fires("a Transpose writing a graph output stays",
            split_then_transposes(
                {.x = {1, 6, 4, 5}, .axis = 1, .lens = {3, 3}, .perms = {a, a}, .tp_output = {true, false}}),
            {{"Transpose", 2}}, tp_perm(a, 3)),
      fires("a negative axis", split_then_transposes({.x = {1, 6, 4, 5}, .axis = -3, .lens = {3, 3}, .perms = {a, a}}),
            {{"Transpose", 1}}, tp_perm(a, 3)),
      declines(
          "a Split output that is a graph output",
          split_then_transposes({.x = {1, 6, 4, 5}, .axis = 1, .lens = {3, 3}, .perms = {a, a}, .split_output = true}),
          "graph output"),
      declines(
          "two readers",
          split_then_transposes({.x = {1, 6, 4, 5}, .axis = 1, .lens = {3, 3}, .perms = {a, a}, .two_readers = true}),
          "read by 2 nodes, not by one Transpose"),
  };
  run_rule_cases(cases, tp_after_split());
}

}  // namespace
}  // namespace vexa
