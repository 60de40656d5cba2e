// The dims module's window fusion (the shape analysis, the three modes with channels first
// and last, the declines), Split and Concat above rank 4 on a 4-D view, the channel Gather as
// a one-hot Conv, and the table-less channel rules at alignment units 8 and 16.
#include "../../common/error_of.h"
#include "../../common/model_builder.h"
#include "../../common/quant_record.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/dims/dims_rules.h"

namespace vexa {
namespace {

using namespace test;

// Builds small ONNX models around one pattern at a time, runs a rule of the dims module on them
// and looks at the rewritten graph. Most tests are tables of RuleCase entries: a firing case may
// add a check on the new nodes, a declining one names the reason it expects. The rewrites under
// test regroup, pad, pick or trim elements without doing arithmetic that rounds, so the tolerance
// for the values is zero and a single misplaced element is enough to fail a case.
constexpr double kExact = 0.0;

// Builds the 1-D int64 tensors that serve as Reshape targets, Split sizes and Gather indices.
Array ints(const Ints& v) { return Array::from_vector(v); }
// The seed is fixed by default, so a constant has the same values in each run and a failure can be
// repeated.
Array rnd(Shape s, uint32_t seed = 3) { return random_array(std::move(s), seed); }

// Sets both tolerances to zero on the cases that fire and leave atol unset. A case that sets atol
// keeps both of its own values; one that sets only rtol would have it overwritten. Declining cases
// pass through unchanged.
std::vector<RuleCase> exact(std::vector<RuleCase> cases) {
  for (RuleCase& c : cases)
    if (c.fires && !c.atol) c.atol = c.rtol = kExact;
  return cases;
}

// Channels from `from` on hold zeros ([1, C, H, W]).
bool all_zero(const Array& a, int64_t from) {
  // Works on the flat row-major data, where channel c starts at c * H * W. That holds for a batch
  // of 1 only. With from = 3 and a 4 x 4 plane the scan starts at element 48 and runs to the end.
  const std::vector<float> v = a.to_vector<float>();
  const int64_t plane = a.dim(2) * a.dim(3);
  for (int64_t i = from * plane; i < a.size(); ++i)
    if (v[static_cast<size_t>(i)] != 0.0f) return false;
  return true;
}

// The cast to a signed count lets callers compare with int64_t expectations without a signedness
// mismatch.
int64_t count_of(const IRGraph& ir, const std::string& op) { return static_cast<int64_t>(nodes_of(ir, op).size()); }

// ---- window shape analysis --------------------------------------------------------------------

TEST(Window, ShapeAnalysis) {
  using rules::_find_shape_position;
  using rules::_get_window_and_pos;
  using P = std::optional<std::pair<std::string, int64_t>>;
  // The shapes are those of the Transpose's output, not its input. A partition ends as [.., 8, 8,
  // 7, 7, ..], window counts before window sizes, and a reverse as [.., 8, 7, 8, 7, ..]. With 7
  // windows of size 7 both readings fit and partition is expected. Counts of 8 and 4 are not
  // square and give nothing, and neither does a rank-4 shape with no axis around the block.
  const struct {
    Shape shape;
    Ints perm;
    P want;
  } windows[] = {
      {{1, 8, 8, 7, 7, 96}, {0, 1, 3, 2, 4, 5}, P{{"partition", 1}}},
      {{1, 8, 7, 8, 7, 96}, {0, 1, 3, 2, 4, 5}, P{{"reverse", 1}}},
      {{1, 8, 4, 7, 7, 96}, {0, 1, 3, 2, 4, 5}, std::nullopt},
      {{1, 8, 8, 7, 7, 96}, {0, 2, 4, 1, 3, 5}, P{{"partition_num_first", 1}}},
      {{1, 7, 7, 7, 7, 96}, {0, 1, 3, 2, 4, 5}, P{{"partition", 1}}},
      {{8, 8, 7, 7}, {0, 2, 1, 3}, std::nullopt},
  };
  for (const auto& c : windows) EXPECT_EQ(_get_window_and_pos(c.shape, c.perm), c.want);
  using R = std::optional<std::pair<int64_t, int64_t>>;
  // The expected pair is the first and last axis of the run, both inclusive: [8, 7, 8, 7] in [1,
  // 8, 7, 8, 7, 96] is found at 1 to 4. Order matters as well as the element count, so [2, 3] does
  // not match [3, 2]. The end can equal the rank, as in 0 to 5 on a 5-D shape, so a caller has to
  // check the pair before indexing with it.
  const struct {
    Shape input, target;
    R want;
  } runs[] = {
      {{1, 8, 7, 8, 7, 96}, {8, 7, 8, 7}, R{{1, 4}}},
      {{8, 8, 7, 8, 7, 96}, {8, 7, 8, 7}, R{{0, 4}}},  // the first start wins, overshooting
      {{2, 3}, {3, 2}, std::nullopt},
      {{1, 56, 56, 96}, {8, 7, 8, 7}, std::nullopt},
      {{2, 3}, {4, 2}, std::nullopt},
      {{4, 6}, {4, 5}, std::nullopt},
      {{2, 2, 7, 2, 7}, {2, 7, 2, 7}, R{{0, 5}}},  // one past the last axis
      {{}, {1}, std::nullopt},
  };
  for (const auto& c : runs) EXPECT_EQ(_find_shape_position(c.input, c.target), c.want);
}

// ---- window fusion -------------------------------------------------------------------------------

// x [in] -> Reshape [split] -> Transpose perm -> Reshape [out] -> y.
onnx::ModelProto window_chain(Ints in, Ints split, Ints perm, Ints out) {
  // The names r1, tp and r2 are relied on elsewhere: the checks look for tp_2win and r2, and the
  // extent-0 case hands the three nodes to the rule by name.
  ModelBuilder b;
  b.input("x", in).init("s1", ints(split)).init("s2", ints(out));
  b.node("Reshape", {"x", "s1"}, {"a"}, "r1").node("Transpose", {"a"}, {"t"}, "tp", {attr("perm", perm)});
  b.node("Reshape", {"t", "s2"}, {"y"}, "r2").output("y");
  return b.build();
}

// Returns a check for a fused chain. The expected number of Transposes depends on the layout: 2 in
// the channels-last cases, 0 in the channels-first ones, where the original Transpose has become
// the window operator and nothing needs reordering around it.
std::function<void(const IRGraph&)> windowed(const std::string& mode, Ints ws, Ints nw, int64_t transposes) {
  // Captures by value because the check runs after this function has returned and its parameters
  // are gone.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& w = only(ir, "uxWindow");
    EXPECT_EQ(w.name(), "tp_2win");
    EXPECT_EQ(ir.get_attr_str(w, "mode"), mode);
    EXPECT_EQ(ir.get_attr_ints(w, "window_sizes"), ws);
    EXPECT_EQ(ir.get_attr_ints(w, "num_windows"), nw);
    EXPECT_EQ(count_of(ir, "Transpose"), transposes);
    // Two Reshapes have to remain, one of them still named r2. The count alone would also accept a
    // graph in which the last Reshape had been replaced by a new one.
    const auto reshapes = nodes_of(ir, "Reshape");
    EXPECT_EQ(reshapes.size(), 2u);
    EXPECT_TRUE(std::any_of(reshapes.begin(), reshapes.end(), [](const auto* r) { return r->name() == "r2"; }))
        << "the last Reshape is kept";
  };
}

TEST(Window, FusedIntoTheWindowOperator) {
  // Only the fuse group is filled in, so the other dims rules cannot alter the graph before the
  // check counts its Transposes and Reshapes.
  const RuleGroups fuse = {.fuse = rules::dims_rules().fuse};
  // In the first case a 6 x 6 plane splits into 2 x 2 windows of 3 x 3, so [1, 6, 6, 4] becomes
  // [4, 3, 3, 4]. With leading axes 3 and 5 the batch is 15 and the result has 15 * 4 = 60
  // windows. In the case with a 0 in the last target, the Transpose's output is [2, 4, 2, 4, 4],
  // so [0, 4, -1, 16] means [2, 4, 2, 16]; read against a batch of 1 it would give [1, 4, 4, 16].
  const std::vector<RuleCase> cases = exact({
      {.name = "channels-last partition",
       .model = window_chain({1, 6, 6, 4}, {1, 2, 3, 2, 3, 4}, {0, 1, 3, 2, 4, 5}, {4, 3, 3, 4}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("partition", {3, 3}, {2, 2}, 2)},
      {.name = "fed by tokens [1, 36, 4]",
       .model = window_chain({1, 36, 4}, {1, 2, 3, 2, 3, 4}, {0, 1, 3, 2, 4, 5}, {4, 3, 3, 4}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("partition", {3, 3}, {2, 2}, 2)},
      {.name = "channels-last reverse",
       .model = window_chain({4, 3, 3, 4}, {1, 2, 2, 3, 3, 4}, {0, 1, 3, 2, 4, 5}, {1, 6, 6, 4}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("reverse", {3, 3}, {2, 2}, 2)},
      {.name = "windows of every n-th element",
       .model = window_chain({1, 6, 6, 4}, {1, 3, 2, 3, 2, 4}, {0, 2, 4, 1, 3, 5}, {4, 3, 3, 4}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("partition_num_first", {3, 3}, {2, 2}, 2)},
      {.name = "channels first: no Transposes",
       .model = window_chain({1, 4, 6, 6}, {1, 4, 2, 3, 2, 3}, {0, 1, 2, 4, 3, 5}, {1, 4, 4, 9}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("partition", {3, 3}, {2, 2}, 0)},
      {.name = "channels first, reverse",
       .model = window_chain({1, 4, 4, 9}, {1, 4, 2, 2, 3, 3}, {0, 1, 2, 4, 3, 5}, {1, 4, 6, 6}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("reverse", {3, 3}, {2, 2}, 0)},
      {.name = "leading axes merged",
       .model = window_chain({15, 8, 8, 5}, {3, 5, 2, 4, 2, 4, 5}, {0, 1, 2, 4, 3, 5, 6}, {60, 4, 4, 5}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("partition", {4, 4}, {2, 2}, 2)},
      // The 0 copies axis 0 of the Transpose's output (2), not that of the window's (1).
      {.name = "the last target copies an axis by a 0",
       .model = window_chain({2, 2, 4, 4, 4}, {2, 2, 4, 4, 4}, {0, 2, 1, 3, 4}, {0, 4, -1, 16}),
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .check = windowed("reverse", {4, 4}, {2, 2}, 2)},
      {.name = "windows of 3 x 2: not square",
       .model = window_chain({1, 6, 4, 4}, {1, 2, 3, 2, 2, 4}, {0, 1, 3, 2, 4, 5}, {4, 3, 2, 4}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "no window transpose is recognised: the perm [0, 1, 3, 2, 4, 5] on [1, 2, 2, 3, 2, 4]"},
      {.name = "a Transpose of rank 4",
       .model = window_chain({2, 2, 3, 3}, {2, 2, 3, 3}, {0, 2, 1, 3}, {2, 6, 3}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "of rank 4, too low for a batch"},
      {.name = "the block found at a leading run that overshoots: another element count",
       .model = window_chain({2, 3, 3, 16}, {2, 2, 3, 2, 3, 4}, {0, 1, 3, 2, 4, 5}, {8, 3, 3, 4}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "away from the window axes"},
      // The leading [2, 3] equals the block's first extents: a run there has the block's
      // size, but the windows are at axes 2 to 5.
      {.name = "a leading run of the block's size away from the window axes",
       .model = window_chain({6, 6, 6, 4}, {2, 3, 2, 3, 2, 3, 4}, {0, 1, 2, 4, 3, 5, 6}, {24, 3, 3, 4}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "away from the window axes"},
      // The block [1, 4] holds a partition, but the first and last axes trade places too.
      {.name = "a perm that also swaps the axes around the window block",
       .model = window_chain({4, 6, 6, 4}, {4, 2, 3, 2, 3, 4}, {5, 1, 3, 2, 4, 0}, {16, 3, 3, 4}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "also moves axis 5 outside the window axes 1 to 4"},
      {.name = "channels first, batch and channels swapped",
       .model = window_chain({3, 4, 6, 6}, {3, 4, 2, 3, 2, 3}, {1, 0, 2, 4, 3, 5}, {4, 3, 4, 9}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "also moves axis 1 outside the window axes 2 to 5"},
      {.name = "a run ending one past the last axis",
       .model = window_chain({2, 28, 7}, {2, 2, 7, 2, 7}, {0, 1, 3, 2, 4}, {8, 7, 7}),
       .fires = false,
       .rows = {"fuse_reshape_tp_reshape_to_uxWindow"},
       .reason = "past the end"},
  });
  // A declining case passes only if the decline matches its reason text, so rewording a message in
  // the rule means editing this table too.
  run_rule_cases(cases, fuse);
  // Extents of 0: no division by them.
  onnx::ModelProto zero = window_chain({1, 0, 0, 3}, {1, 0, 0, 0, 0, 3}, {0, 1, 3, 2, 4, 5}, {0, 0, 0, 3});
  *zero.mutable_graph()->add_value_info() = vinfo("a", Ints{1, 0, 0, 0, 0, 3});
  *zero.mutable_graph()->add_value_info() = vinfo("t", Ints{1, 0, 0, 0, 0, 3});
  // The shapes of a and t are written into the model as value_info because they cannot be inferred
  // here: by default a 0 in a Reshape target copies the input axis at the same position, and the
  // split target has zeros at positions 3 and 4, where the input has an extent of 3 and no axis at
  // all.
  expect_rule_declines(zero, *row_of(rules::dims_rules().fuse, "fuse_reshape_tp_reshape_to_uxWindow"),
                       {"r1", "tp", "r2"}, {.reason = "extent below 1"});
}

// ---- Split and Concat on a 4-D view ---------------------------------------------------------------

onnx::ModelProto split_nd(Ints x, int64_t axis, Ints sizes) {
  // The sizes are an initializer, so the rule can read them as constants. Each piece is a graph
  // output, which keeps all of them in use and lets their values be compared.
  ModelBuilder b;
  b.input("x", x).init("s", ints(sizes));
  std::vector<std::string> outs;
  for (size_t k = 0; k < sizes.size(); ++k) outs.push_back("y" + std::to_string(k));
  b.node("Split", {"x", "s"}, outs, "n", {attr("axis", axis)});
  for (const auto& o : outs) b.output(o);
  return b.build();
}
onnx::ModelProto concat_nd(std::vector<Ints> xs, int64_t axis) {
  ModelBuilder b;
  std::vector<std::string> ins;
  // Inputs are named by position, x0, x1 and so on, and may differ in extent along the joined axis
  // only.
  for (size_t k = 0; k < xs.size(); ++k) {
    ins.push_back("x" + std::to_string(k));
    b.input(ins.back(), xs[k]);
  }
  b.node("Concat", ins, {"y"}, "n", {attr("axis", axis)}).output("y");
  return b.build();
}

// Checks the rewritten node, which has to be named n_to4D. An empty `gather` means that no Gather
// may appear; otherwise exactly one is expected, with these indices in this order.
std::function<void(const IRGraph&)> on_4d(const std::string& op, int64_t axis, std::optional<Ints> gather) {
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& n = only(ir, op);
    EXPECT_EQ(n.name(), "n_to4D");
    EXPECT_EQ(ir.get_attr_int(n, "axis"), axis);
    // The rank is read where the whole tensor is: at a Split's input and at a Concat's output.
    EXPECT_EQ(ir.get_shape(op == "Split" ? n.input(0) : n.output(0))->size(), 4u);
    const auto gathers = nodes_of(ir, "Gather");
    EXPECT_EQ(gathers.size(), gather ? 1u : 0u);
    // EXPECT_EQ does not stop the check, so the list is tested for emptiness before its first
    // entry is used.
    if (gather && !gathers.empty()) {
      EXPECT_EQ(ir.get_const(gathers[0]->input(1))->to_vector<int64_t>(), *gather);
    }
  };
}

TEST(SplitConcatNd, MergedWindowWithAndWithoutReordering) {
  // Merging the last two axes of [2, 3, 4, 5, 6] gives 30 positions, 6 * row + column. The first
  // piece owns columns 0 and 1 of the five rows, which are 0, 1, 6, 7, 12 and so on and are not
  // adjacent. The Gather brings these 10 to the front and the other 20 behind them, so a Split
  // into 10 and 20 yields the two pieces.
  const Ints split_gather = {0, 1,  6,  7,  12, 13, 18, 19, 24, 25, 2,  3,  4,  5,  8,
                             9, 10, 11, 14, 15, 16, 17, 20, 21, 22, 23, 26, 27, 28, 29};
  // The inverse permutation of split_gather. After the 4-D Concat, positions 0 to 9 come from the
  // first input and 10 to 29 from the second. Row 0 of the result takes 0, 1 and then 10 to 13,
  // row 1 takes 2, 3 and then 14 to 17.
  const Ints concat_gather = {0,  1,  10, 11, 12, 13, 2,  3,  14, 15, 16, 17, 4,  5,  18,
                              19, 20, 21, 6,  7,  22, 23, 24, 25, 8,  9,  26, 27, 28, 29};
  ModelBuilder twice;  // one tensor at two positions: one Reshape
  twice.input("a", Ints{2, 3, 4, 5, 2}).node("Concat", {"a", "a"}, {"y"}, "n", {attr("axis", int64_t{4})}).output("y");
  ModelBuilder computed_sizes;
  // The sizes are a graph input here, so their values are unknown when the rule runs. The output
  // shapes cannot be inferred either and are declared by hand.
  computed_sizes.input("x", Ints{2, 3, 4, 5, 6}).input("s", Ints{2}, kI64);
  computed_sizes.node("Split", {"x", "s"}, {"y0", "y1"}, "n", {attr("axis", int64_t{4})});
  computed_sizes.output("y0", Ints{2, 3, 4, 5, 2}).output("y1", Ints{2, 3, 4, 5, 4});
  // Reshape counts are one for each distinct input and one for each output: 1 + 2 for the Split, 2
  // + 1 for the Concat, and 1 + 1 where both Concat inputs are the same tensor. The 6-D Split
  // merges 2 * 3 * 4 = 24 positions; its first piece takes every fourth one, from 0 to 20.
  const std::vector<RuleCase> cases = exact({
      {.name = "Split on axis 2: the window at the axis",
       .model = split_nd({2, 3, 4, 5, 6}, 2, {1, 3}),
       .rows = {"merge_dims_and_convert_ND_to_4D_split"},
       .op_counts = {{"Reshape", 3}},
       .check = on_4d("Split", 2, std::nullopt)},
      {.name = "Split on axis 4: a Gather after the Reshape",
       .model = split_nd({2, 3, 4, 5, 6}, 4, {2, 4}),
       .rows = {"merge_dims_and_convert_ND_to_4D_split"},
       .check = on_4d("Split", 3, split_gather)},
      {.name = "6-D Split on axis 5",
       .model = split_nd({2, 3, 4, 2, 3, 4}, 5, {1, 3}),
       .rows = {"merge_dims_and_convert_ND_to_4D_split"},
       .check = on_4d("Split", 3,
                      Ints{0, 4, 8, 12, 16, 20, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22, 23})},
      {.name = "Concat on axis 4: a Gather before the last Reshape",
       .model = concat_nd({{2, 3, 4, 5, 2}, {2, 3, 4, 5, 4}}, 4),
       .rows = {"merge_dims_and_convert_ND_to_4D_concat"},
       .op_counts = {{"Reshape", 3}},
       .check = on_4d("Concat", 3, concat_gather)},
      {.name = "Concat on axis 1",
       .model = concat_nd({{2, 3, 4, 5, 2}, {2, 1, 4, 5, 2}}, 1),
       .rows = {"merge_dims_and_convert_ND_to_4D_concat"},
       .check = on_4d("Concat", 1, std::nullopt)},
      {.name = "one tensor at two positions",
       .model = twice.build(),
       .rows = {"merge_dims_and_convert_ND_to_4D_concat"},
       .op_counts = {{"Reshape", 2}}},
      {.name = "axis -1",
       .model = split_nd({2, 3, 4, 5, 6}, -1, {2, 4}),
       .fires = false,
       .rows = {"merge_dims_and_convert_ND_to_4D_split"},
       .reason = "axis -1"},
      {.name = "a 4-D Concat",
       .model = concat_nd({{2, 3, 4, 5}, {2, 3, 4, 5}}, 3),
       .fires = false,
       .rows = {"merge_dims_and_convert_ND_to_4D_concat"},
       .reason = "above rank 4"},
  });
  // This table runs with all the dims rules, not with one group as the window cases do.
  run_rule_cases(cases, rules::dims_rules());
  expect_rule_declines(computed_sizes.build(), rules::_p_merge_dims_and_convert_ND_to_4D, {"n"},
                       {.reason = "no constant sizes"});
}

// ---- Gather as a one-hot Conv ---------------------------------------------------------------------

onnx::ModelProto gather(Ints x, Array indices, std::optional<int64_t> axis, Elem elem = kF) {
  // The axis is optional so that a case can leave the attribute out. ONNX then takes axis 0, which
  // is not the channel axis, and the rule has to decline.
  ModelBuilder b;
  b.input("x", x, elem).init("i", indices);
  std::vector<onnx::AttributeProto> attrs;
  if (axis) attrs.push_back(attr("axis", *axis));
  b.node("Gather", {"x", "i"}, {"y"}, "g", attrs).output("y", std::nullopt, elem);
  return b.build();
}

// n channel positions of 2048, from the last down (past the first, round again).
std::vector<int64_t> reversed_positions(int64_t n) {
  std::vector<int64_t> v;
  // The modulo keeps each position in range: i = 0 gives 2047, i = 2047 gives 0 and i = 2048 gives
  // 2047 again. The 2049-entry case therefore has valid indices and can be declined for its size
  // alone.
  for (int64_t i = 0; i < n; ++i) v.push_back(2047 - i % 2048);
  return v;
}

TEST(GatherToConv, OneHotWeights) {
  const RuleGroups hw = {.hardware = rules::dims_rules().hardware};
  // `ones` lists pairs of output channel and input channel. A Conv weight is laid out as [out, in,
  // 1, 1], so a pair lies at out * C + in: indices [5, 0, 5] on 8 channels put ones at 0 + 5, 8 +
  // 0 and 16 + 5.
  const auto weight_is = [](Shape shape, std::vector<std::array<int64_t, 2>> ones) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& conv = only(ir, "Conv");
      EXPECT_EQ(conv.name(), "g_2conv");
      // The weight is expected under the name of the old index tensor, so `i` has to hold float
      // data after the rewrite instead of int64 indices.
      EXPECT_EQ(conv.input(1), "i");
      const Array w = *ir.get_const("i");
      // An ASSERT, because the positions written below are computed from the expected shape while
      // the buffer is sized from the actual one. Going on with another shape could write past its
      // end.
      ASSERT_EQ(w.shape(), shape);
      EXPECT_EQ(w.dtype(), DType::float32);
      std::vector<float> want(static_cast<size_t>(w.size()), 0.0f);
      for (const auto& [r, c] : ones) want[static_cast<size_t>(r * shape[1] + c)] = 1.0f;
      // Compares the entire weight, so a stray non-zero entry fails as surely as a missing one.
      EXPECT_EQ(w.to_vector<float>(), want);
    };
  };
  // With the indices fed at run time there are no values to build a weight from.
  ModelBuilder computed;
  computed.input("x", Ints{1, 8, 4, 4})
      .input("i", Ints{2}, kI64)
      .node("Gather", {"x", "i"}, {"y"}, "g", {attr("axis", int64_t{1})});
  computed.output("y");
  // A negative index counts from the end: -1 on 8 channels selects channel 7. The rule accepts the
  // axis only when it is written as 1, so -3 declines although it names the same axis on 4-D data.
  // The largest accepted weight, 2048 x 2048 floats, takes 16 MiB.
  const std::vector<RuleCase> cases = exact({
      {.name = "indices [5, 0, 5]",
       .model = gather({1, 8, 16, 16}, ints({5, 0, 5}), 1),
       .rows = {"gather_to_conv"},
       .op_counts = {{"Gather", 0}, {"Conv", 1}},
       .check = weight_is({3, 8, 1, 1}, {{0, 5}, {1, 0}, {2, 5}})},
      {.name = "index -1",
       .model = gather({2, 8, 3, 3}, ints({-1}), 1),
       .rows = {"gather_to_conv"},
       .check = weight_is({1, 8, 1, 1}, {{0, 7}})},
      {.name = "float16 data",
       .model = as_float16(gather({1, 8, 4, 4}, ints({5, 0}), 1)),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "not float32"},
      {.name = "integer data",
       .model = gather({1, 8, 4, 4}, ints({5, 0}), 1, kI64),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "not float32"},
      {.name = "computed indices",
       .model = computed.build(),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "computed",
       .feed_shapes = {{"i", {2}}}},
      {.name = "scalar indices",
       .model = gather({1, 8, 4, 4}, Array::scalar(int64_t{2}), 1),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "rank 0"},
      {.name = "2-D indices",
       .model = gather({1, 8, 4, 4}, Array::from_vector(Ints{1, 2}, {1, 2}), 1),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "rank 2"},
      {.name = "axis -3",
       .model = gather({1, 8, 4, 4}, ints({1}), -3),
       .fires = false,
       .rows = {"gather_to_conv"},
       .declines = "attr:g.axis"},
      {.name = "axis 2",
       .model = gather({1, 8, 4, 4}, ints({1}), 2),
       .fires = false,
       .rows = {"gather_to_conv"},
       .declines = "attr:g.axis"},
      {.name = "no axis",
       .model = gather({1, 8, 4, 4}, ints({0}), std::nullopt),
       .fires = false,
       .rows = {"gather_to_conv"},
       .declines = "attr:g.axis"},
      {.name = "3-D data",
       .model = gather({8, 4, 4}, ints({1}), 1),
       .fires = false,
       .rows = {"gather_to_conv"},
       .declines = "shape"},
      // The weight grows with the square of the channels: a reorder of a flattened tensor
      // (524,288 elements of a mean over every axis) asked for a terabyte.
      {.name = "2048 of 2048 channels: the largest one-hot weight",
       .model = gather({1, 2048, 1, 1}, ints(reversed_positions(2048)), 1),
       .rows = {"gather_to_conv"},
       .op_counts = {{"Gather", 0}, {"Conv", 1}}},
      {.name = "2049 of 2048 channels: above the largest one-hot weight",
       .model = gather({1, 2048, 1, 1}, ints(reversed_positions(2049)), 1),
       .fires = false,
       .rows = {"gather_to_conv"},
       .reason = "2049 x 2048 elements"},
  });
  run_rule_cases(cases, hw);
  // An index outside the channels: no weight entry written outside the weight.
  expect_rule_declines(gather({1, 8, 4, 4}, ints({8}), 1), *row_of(rules::dims_rules().hardware, "gather_to_conv"),
                       {"g"}, {.reason = "outside the 8"});
  // The lower bound: for 8 channels the valid indices run from -8 to 7, and -9 stays negative even
  // after 8 is added.
  expect_rule_declines(gather({1, 8, 4, 4}, ints({-9}), 1), *row_of(rules::dims_rules().hardware, "gather_to_conv"),
                       {"g"}, {.reason = "outside the 8"});
}

// ---- the table-less channel rules -------------------------------------------------------------------

IRGraphOptions on_target(NpuTarget t) {
  // Changes the target only. The channel tests use t3 for an alignment unit of 16 and the default
  // options for a unit of 8.
  IRGraphOptions o;
  o.settings.npu_target = t;
  return o;
}

TEST(ChannelRules, ConcatMovedOffTheChannelAxis) {
  // Puts the one rule in a group of its own, which the cases address by the row name under_test.
  const RuleGroups rule = alone("Concat", rules::_p_swap_concat_axis_avoid_channel_concat);
  // Reshape before each input, a Transpose after the output.
  const auto between = [](Ints a, Ints b, Ints out, bool conv_producer = false, bool const_input = false) {
    ModelBuilder m;
    // The graph inputs are flat, [N, C * H * W], so the Reshapes that feed the Concat do real work
    // and are not identities.
    m.input("x0", Ints{a[0], a[1] * a[2] * a[3]}).input("x1", Ints{b[0], b[1] * b[2] * b[3]});
    m.init("s0", ints(a)).init("s1", ints(b));
    m.node("Reshape", {"x0", "s0"}, {"a"}, "r0");
    if (conv_producer) {
      // A 1 x 1 Conv with as many outputs as inputs leaves the shape of b unchanged. The only
      // difference from the firing case is then the kind of node that produces it.
      m.init("w", rnd({b[1], b[1], 1, 1}));
      m.node("Reshape", {"x1", "s1"}, {"b0"}, "r1").node("Conv", {"b0", "w"}, {"b"}, "conv");
    } else {
      m.node("Reshape", {"x1", "s1"}, {"b"}, "r1");
    }
    std::vector<std::string> ins = {"a", "b"};
    if (const_input) {
      // A third, constant input of 4 channels with the batch, height and width of the first one.
      m.init("k", rnd({a[0], 4, a[2], a[3]}));
      ins.push_back("k");
    }
    m.node("Concat", ins, {"c"}, "n", {attr("axis", int64_t{1})});
    m.node("Transpose", {"c"}, {"y"}, "tp", {attr("perm", Ints{0, 2, 3, 1})}).output("y");
    return m.build();
  };
  // A unit axis lets the channels move without a Transpose: [1, 8, 1, 20] and [1, 1, 8, 20] hold
  // the same elements in the same order, so joining on axis 2 of the second equals joining on axis
  // 1 of the first.
  const auto moved = [](int64_t reshapes) {
    return [reshapes](const IRGraph& ir) {
      const onnx::NodeProto& n = only(ir, "Concat");
      EXPECT_EQ(ir.get_attr_int(n, "axis"), 2);
      EXPECT_EQ(count_of(ir, "Reshape"), reshapes);
    };
  };
  // The count 2 + 3 is the two Reshapes of the model plus one for each computed input and one
  // after the Concat. It stays the same with a constant input, whose data is reshaped directly and
  // needs no node.
  const std::vector<RuleCase> cases = exact({
      {.name = "unit height",
       .model = between({1, 8, 1, 20}, {1, 24, 1, 20}, {1, 32, 1, 20}),
       .rows = {"under_test"},
       .check = moved(2 + 3)},
      {.name = "unit width",
       .model = between({2, 8, 5, 1}, {2, 8, 5, 1}, {2, 16, 5, 1}),
       .rows = {"under_test"},
       .check = moved(2 + 3)},
      {.name = "a constant input: reshaped in place",
       .model = between({1, 8, 1, 20}, {1, 24, 1, 20}, {}, false, true),
       .rows = {"under_test"},
       .check = moved(2 + 3)},
      {.name = "no unit height or width",
       .model = between({1, 8, 4, 4}, {1, 8, 4, 4}, {}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "neither height nor width"},
      {.name = "a Conv producer",
       .model = between({1, 8, 1, 20}, {1, 8, 1, 20}, {}, true),
       .fires = false,
       .rows = {"under_test"},
       .reason = "no Reshape or Transpose"},
  });
  run_rule_cases(cases, rule);
}

// x [1, sum, 4, 4] -> Split(axis 1, sizes) -> each piece through a Relu to a graph output.
onnx::ModelProto split_4d(Ints sizes, std::vector<bool> read = {}, Elem elem = kF) {
  // `read` marks the pieces that have a reader. Positions beyond its end count as read, so the
  // empty default means all of them. An unread piece gets neither a Relu nor a graph output.
  ModelBuilder b;
  // The channel count of x is the sum of the sizes, as Split requires.
  int64_t c = 0;
  for (int64_t s : sizes) c += s;
  b.input("x", Ints{1, c, 4, 4}, elem).init("s", ints(sizes));
  std::vector<std::string> outs;
  for (size_t k = 0; k < sizes.size(); ++k) outs.push_back("p" + std::to_string(k));
  b.node("Split", {"x", "s"}, outs, "n", {attr("axis", int64_t{1})});
  for (size_t k = 0; k < outs.size(); ++k) {
    if (k < read.size() && !read[k]) continue;
    b.node("Relu", {outs[k]}, {"y" + std::to_string(k)}, "relu" + std::to_string(k))
        .output("y" + std::to_string(k), std::nullopt, elem);
  }
  return b.build();
}

TEST(ChannelRules, SplitOfUnalignedChannels) {
  const RuleGroups rule = alone("Split", rules::_p_convert_split_to_conv_split);
  // Expects the new Split sizes and the number of Convs: one that spreads the channels ahead of
  // the Split, and one for each padded piece that is read, trimming it to its old size. No weight
  // may be registered for alignment, unlike in the Concat rule below.
  const auto spread = [](Ints sizes, int64_t convs) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& n = only(ir, "Split");
      EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), sizes);
      EXPECT_EQ(count_of(ir, "Conv"), convs);
      EXPECT_TRUE(ir.weights_for_align.empty());
    };
  };
  const IRGraphOptions unit16 = on_target(NpuTarget::t3);
  // Every piece but the last is rounded up to the unit: 20 and 12 become 32 and 16 at unit 16, 24
  // and 16 at unit 8. Nothing follows the last piece, so its 10 channels stay. For sizes 6, 5, 3
  // with the first unread there are 2 Convs, the spreading one and the trim from 8 to 5. In [16,
  // 10] only the last is unaligned, which leaves nothing to do.
  const std::vector<RuleCase> cases = exact({
      {.name = "unit 16: 20, 12, 10 as 32, 16, 10",
       .model = split_4d({20, 12, 10}),
       .rows = {"under_test"},
       .options = unit16,
       .check = spread({32, 16, 10}, 3)},
      {.name = "unit 8 (lite): 20, 12, 10 as 24, 16, 10",
       .model = split_4d({20, 12, 10}),
       .rows = {"under_test"},
       .check = spread({24, 16, 10}, 3)},
      {.name = "an unread piece padded, not trimmed",
       .model = split_4d({6, 5, 3}, {false, true, true}),
       .rows = {"under_test"},
       .check = spread({8, 8, 3}, 2)},
      {.name = "only the last unaligned",
       .model = split_4d({16, 10}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "no read piece",
       .options = unit16},
      {.name = "float16 data",
       .model = as_float16(split_4d({6, 5})),
       .fires = false,
       .rows = {"under_test"},
       .reason = "not float32"},
      {.name = "2049 channels",
       .model = split_4d({2041, 8}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "exceed 2048"},
  });
  run_rule_cases(cases, rule);
  // The carried records: the spread data and each trimmed piece's new input.
  QuantTab tab;
  // Records exist for the data and for the first piece only. After the rewrite the Split reads and
  // writes new tensors, and these have to have records as well.
  tab.insert_or_assign("x", quant_record("x"));
  tab.insert_or_assign("p0", quant_record("p0"));
  install_op_extension_hooks();
  IRGraph ir(split_4d({6, 5, 3}));
  // An ASSERT, since the lines below look at the rewritten Split and mean nothing if the rule did
  // not apply.
  ASSERT_TRUE(apply_rule(ir, rules::_p_convert_split_to_conv_split, {"n"}, tab));
  const onnx::NodeProto& n = only(ir, "Split");
  EXPECT_TRUE(tab.contains(n.input(0)) && tab.contains(n.output(0)));
}

TEST(ChannelRules, ConcatOfUnalignedChannels) {
  const RuleGroups rule = alone("Concat", rules::_p_convert_concat_to_conv_concat);
  // Each input through a Relu, then the channel Concat.
  const auto concat = [](Ints chs, std::vector<int> same = {}, bool const_first = false) {
    // Entries of `same` repeat an earlier input ahead of the last one, because the last position
    // is never padded. Channels 3, 8, 5 with `same` = {0} join r0, r1, r0, r2.
    ModelBuilder b;
    std::vector<std::string> ins;
    for (size_t k = 0; k < chs.size(); ++k) {
      const std::string x = "x" + std::to_string(k), r = "r" + std::to_string(k);
      if (k == 0 && const_first) {
        // The constant goes straight into the Concat with no Relu, so its padding can be done on
        // the data.
        b.init("k0", rnd({1, chs[k], 4, 4}));
        ins.push_back("k0");
        continue;
      }
      b.input(x, Ints{1, chs[k], 4, 4}).node("Relu", {x}, {r}, "relu" + std::to_string(k));
      ins.push_back(r);
    }
    // Further readings of earlier inputs stand before the last input.
    for (int k : same) ins.insert(ins.end() - 1, ins[static_cast<size_t>(k)]);
    b.node("Concat", ins, {"y"}, "n", {attr("axis", int64_t{1})}).output("y");
    return b.build();
  };
  // `pads` counts the padding Convs, one for each distinct computed input that is padded; the
  // extra one packs the joined channels back to the original number. `joined` is the channel count
  // of the Concat with the padding included.
  const auto packed = [](int64_t pads, int64_t joined, int64_t aligned_weights) {
    return [=](const IRGraph& ir) {
      EXPECT_EQ(count_of(ir, "Conv"), pads + 1);
      const onnx::NodeProto& n = only(ir, "Concat");
      EXPECT_EQ((*ir.get_shape(n.output(0)))[1].value(), joined);
      EXPECT_EQ(static_cast<int64_t>(ir.weights_for_align.size()), aligned_weights);
    };
  };
  const IRGraphOptions unit16 = on_target(NpuTarget::t3);
  // At unit 16 the inputs 10, 20, 6 take 16 + 32 + 6 = 54 channels, at unit 8 they take 16 + 24 +
  // 6 = 46. The number of weights registered for alignment equals the number of Convs in each of
  // these cases.
  const std::vector<RuleCase> cases = exact({
      {.name = "unit 16: 10, 20, 6 in 54 channels",
       .model = concat({10, 20, 6}),
       .rows = {"under_test"},
       .options = unit16,
       .check = packed(2, 54, 3)},
      {.name = "unit 8: 10, 20, 6 in 46 channels",
       .model = concat({10, 20, 6}),
       .rows = {"under_test"},
       .check = packed(2, 46, 3)},
      {.name = "one tensor at two padded positions: one padding Conv",
       .model = concat({3, 8, 5}, {0}),
       .rows = {"under_test"},
       .check = packed(1, 8 + 8 + 8 + 5, 2)},
      {.name = "a constant of 3 channels padded to 8",
       .model = concat({3, 5}, {}, true),
       .rows = {"under_test"},
       .check =
           [packed](const IRGraph& ir) {
             // No padding Conv is expected, only the packing one: the constant grows from 3 to 8
             // channels in its own data, and 8 + 5 gives 13.
             packed(0, 13, 1)(ir);
             const Array padded = *ir.get_const(only(ir, "Concat").input(0));
             EXPECT_EQ(padded.shape(), (Shape{1, 8, 4, 4}));
             // The added channels 3 to 7 have to be zeros.
             EXPECT_TRUE(all_zero(padded, 3));
           }},
      {.name = "all aligned but the last",
       .model = concat({16, 3}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "no input but the last",
       .options = unit16},
  });
  run_rule_cases(cases, rule);
  // Only softmax producers.
  ModelBuilder softmax;
  // Three channels in front of the last input are unaligned at either unit, so the channel counts
  // alone would let the rule fire. The decline has to come from the producers.
  softmax.input("a", Ints{1, 3, 4, 4}).input("b", Ints{1, 5, 4, 4});
  softmax.node("Softmax", {"a"}, {"sa"}, "s0", {attr("axis", int64_t{1})})
      .node("Softmax", {"b"}, {"sb"}, "s1", {attr("axis", int64_t{1})});
  softmax.node("Concat", {"sa", "sb"}, {"y"}, "n", {attr("axis", int64_t{1})}).output("y");
  expect_rule_declines(softmax.build(), rules::_p_convert_concat_to_conv_concat, {"n"}, {.reason = "softmax"});
}

}  // namespace
}  // namespace vexa
