// Split and Concat pairs: nested Splits and Concats merged, consecutive Split outputs a
// Concat rejoins produced as one, parallel Slices of one tensor turned into Splits.
#include <limits>

#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// An end this large stands for "up to the end" in a Slice, since ONNX clamps an end past the
// extent.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

onnx::AttributeProto axis(int64_t a) { return attr("axis", a); }

// The node named `name`, its inputs and outputs.
void expect_io(const IRGraph& ir, const std::string& name, const Names& in, const Names& out) {
  const onnx::NodeProto* n = find_node(ir, name);
  // On failure this returns from expect_io alone, before `n` is dereferenced; the calling check
  // carries on with its next line.
  ASSERT_TRUE(n) << name;
  // The order counts as well as the names, since a Concat or a Split with reordered tensors
  // computes something else.
  EXPECT_EQ(inputs_of(*n), in) << name;
  EXPECT_EQ(Names(n->output().begin(), n->output().end()), out) << name;
}
// The sizes a Split reads at input 1.
Ints sizes_of(const IRGraph& ir, const std::string& split) {
  const onnx::NodeProto* n = find_node(ir, split);
  // A missing node, or a Split without a sizes input, gives an empty list. The comparison in the
  // caller then fails instead of crashing.
  if (!n || n->input_size() < 2) return {};
  return ir.get_const(n->input(1))->to_vector<int64_t>();
}

TEST(SplitConcat, TwoConcats) {
  const std::vector<std::string> row = {"fuse_two_concat"};
  // x, y -> Concat "c1" -> t; `second` lists the inputs of Concat "C" (t among them) -> z.
  const auto two = [](const Names& second, int64_t a1 = 1, int64_t a2 = 1, const Names& first = {"x", "y"}) {
    ModelBuilder b;
    // The inputs differ on axis 1 alone (2, 2, 1 and 3), so any selection of them can be joined
    // there. A case that leaves some of them unread still declares them.
    b.input("x", {1, 2, 3}).input("y", {1, 2, 3}).input("p", {1, 1, 3}).input("q", {1, 3, 3});
    // The tensor t is no graph output and C is its one consumer, so "c1" can go once C takes the
    // inputs of "c1" directly.
    b.node("Concat", first, {"t"}, "c1", {axis(a1)}).node("Concat", second, {"z"}, "C", {axis(a2)}).output("z");
    return b.build();
  };
  // On rank 3 the axis -2 is 1 as well (-2 + 3 = 1), so the last case joins along one axis twice.
  // It still must stay, because the rule is expected to compare the axes as written.
  const RuleCase cases[] = {
      {.name = "p, t, q: p, x, y, q",
       .model = two({"p", "t", "q"}),
       .rows = row,
       .op_counts = {{"Concat", 1}},
       .check =
           [](const IRGraph& ir) {
             // The inputs x and y take the place of t between p and q. Putting them anywhere else
             // would reorder the data of z.
             expect_io(ir, "C", {"p", "x", "y", "q"}, {"z"});
           }},
      {.name = "t read twice: every place takes x, y",
       .model = two({"t", "p", "t"}),
       .rows = row,
       .op_counts = {{"Concat", 1}},
       .check =
           [](const IRGraph& ir) {
             // Each of the two reads of t is expanded where it stands, so three inputs become five
             // and x and y are both read twice.
             expect_io(ir, "C", {"x", "y", "p", "x", "y"}, {"z"});
           }},
      {.name = "a first Concat of one input",
       .model = two({"p", "t"}, 1, 1, {"x"}),
       .rows = row,
       .op_counts = {{"Concat", 1}},
       .check =
           [](const IRGraph& ir) {
             expect_io(ir, "C", {"p", "x"}, {"z"});
           }},
      {.name = "axes 1 and -2 differ as stored",
       .model = two({"p", "t"}, 1, -2),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// x [1, 12, 2] -> Split "S" on axis 1 with `sizes` -> o0, o1, ...; then `tail` and outputs.
ModelBuilder split_of(const Ints& sizes, int64_t ax = 1, int64_t opset = 13, bool with_axis = true) {
  // The builder is returned unfinished, and the caller adds readers and outputs before build().
  // The entries of `sizes` have to add up to the 12 of axis 1, as 2 + 6 + 4 and 2 + 3 + 4 + 3 do.
  ModelBuilder b(opset);
  b.input("x", {1, 12, 2});
  Names outs;
  for (size_t i = 0; i < sizes.size(); ++i) outs.push_back("o" + std::to_string(i));
  std::vector<onnx::AttributeProto> attrs;
  if (with_axis) attrs.push_back(axis(ax));
  // From opset 13 on the lengths are an input, before that the attribute `split`. The initializer
  // is named "sizes" so that a test can hand it to a second Split.
  if (opset >= 13) {
    b.init("sizes", int64s(sizes), false).node("Split", {"x", "sizes"}, outs, "S", attrs);
  } else {
    attrs.push_back(attr("split", sizes));
    b.node("Split", {"x"}, outs, "S", attrs);
  }
  return b;
}

TEST(SplitConcat, SplitOfASplit) {
  const std::vector<std::string> row = {"fuse_split_split"};
  // S: [2, 6, 4] -> o0, o1, o2; an inner Split "T" of o`k` with [3, 3] or [1, 1] on `ax`.
  const auto nested = [](int k, int64_t ax = 1, bool outer_axis = true, bool shared_sizes = false, bool side = false) {
    ModelBuilder b = split_of({2, 6, 4}, 1, 13, outer_axis);
    const std::string in = "o" + std::to_string(k);
    // The inner lengths have to add up to the extent being cut: 2 for o0, 6 for o1, 4 for o2, and
    // 2 for axis 2, whichever output is taken.
    const Ints inner = ax == 2 ? Ints{1, 1} : k == 1 ? Ints{3, 3} : k == 0 ? Ints{1, 1} : Ints{2, 2};
    b.init("inner", int64s(inner), false).node("Split", {in, "inner"}, {"i0", "i1"}, "T", {axis(ax)});
    // The outputs that T does not cut get a Relu each, with its result as a graph output, so they
    // stay in use after the merge.
    for (int j = 0; j < 3; ++j)
      if (j != k) b.node("Relu", {"o" + std::to_string(j)}, {"r" + std::to_string(j)}).output("r" + std::to_string(j));
    b.output("i0").output("i1");
    // "U" reads the same initializer as "S" but has three outputs. If the merge changed that
    // initializer in place, U would be handed four lengths.
    if (shared_sizes) b.node("Split", {"x", "sizes"}, {"u0", "u1", "u2"}, "U", {axis(1)}).output("u1");
    // A second reader of the cut output: merging would remove a tensor that the Neg still needs.
    if (side) b.node("Neg", {in}, {"n"}, "side").output("n");
    return b.build();
  };
  // The Relus on the other outputs would merge first.
  const RuleCase cases[] = {
      {.name = "[2, 6, 4] with [3, 3] on the middle output: [2, 3, 3, 4]",
       .model = nested(1),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // The outputs of T take the place of o1 among those of S, because the position of an
             // output decides which stretch of x it gets.
             expect_io(ir, "S", {"x", "sizes"}, {"o0", "i0", "i1", "o2"});
             // The 6 of o1 is replaced by 3 and 3, and the sum stays 12.
             EXPECT_EQ(sizes_of(ir, "S"), (Ints{2, 3, 3, 4}));
           }},
      {.name = "on the first output",
       .model = nested(0),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // The 2 of o0 is replaced by 1 and 1 at the front of the list.
             EXPECT_EQ(sizes_of(ir, "S"), (Ints{1, 1, 6, 4}));
           }},
      {.name = "on the last output, past a Relu",
       .model = nested(2),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // The 4 of o2 is replaced by 2 and 2 at the end of the list.
             EXPECT_EQ(sizes_of(ir, "S"), (Ints{2, 6, 2, 2}));
           }},
      {.name = "the sizes read by another Split too: that one keeps its sizes",
       .model = nested(1, 1, true, true),
       .rows = row,
       .op_counts = {{"Split", 2}},
       .passes = row,
       .check =
           [](const IRGraph& ir) {
             // S now needs four lengths while U keeps the three it was built with, so the two can
             // no longer share one initializer.
             EXPECT_EQ(sizes_of(ir, "U"), (Ints{2, 6, 4}));
           }},
      // Must not fire.
      {.name = "inner on axis 2", .model = nested(1, 2), .fires = false, .rows = row, .passes = row},
      {.name = "the split output read elsewhere",
       .model = nested(1, 1, true, false, true),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "sizes as the attribute (opset 12)",
       .model =
           [] {
             // Both Splits carry their lengths as attributes here, so neither has a sizes input
             // for the rule to read.
             ModelBuilder b = split_of({2, 6, 4}, 1, 12);
             b.node("Split", {"o1"}, {"i0", "i1"}, "T", {axis(1), attr("split", Ints{3, 3})});
             b.output("o0").output("i0").output("i1").output("o2");
             return b.build();
           }(),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Without an axis the outer Split reads 0 like the inner one's explicit 0.
TEST(SplitConcat, SplitOfASplitWithoutAnAxis) {
  // ONNX takes axis 0 when a Split has no axis attribute. The outer lengths 4 + 2 cover the 6 rows
  // of x, and the inner 1 + 3 cover the 4 rows of o0.
  ModelBuilder b(13);
  b.input("x", {6, 2});
  b.init("sizes", int64s({4, 2}), false).node("Split", {"x", "sizes"}, {"o0", "o1"}, "S");
  b.init("inner", int64s({1, 3}), false).node("Split", {"o0", "inner"}, {"i0", "i1"}, "T", {axis(0)});
  b.output("i0").output("i1").output("o1");
  const RuleCase cases[] = {
      {.name = "merged, still without an axis",
       .model = b.build(),
       .rows = {"fuse_split_split"},
       .op_counts = {{"Split", 1}},
       .check =
           [](const IRGraph& ir) {
             // The 4 of o0 becomes 1 and 3, and the 2 of o1 follows unchanged.
             EXPECT_EQ(sizes_of(ir, "S"), (Ints{1, 3, 2}));
             // The merged Split keeps the attributes of the outer one as they were: the default is
             // not written out as an explicit axis.
             EXPECT_EQ(find_node(ir, "S")->attribute_size(), 0);
           }},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(SplitConcat, RegroupedSplitOutputs) {
  const std::vector<std::string> row = {"fuse_split_concat"};
  // S: [2, 3, 4, 3] -> o0..o3; Concat "C" of `in` (o's and a graph input y [1, 2, 2]) -> z,
  // read by a Relu -> r unless z is the output; other outputs of S are graph outputs.
  const auto regroup = [](const Names& in, bool z_out = false) {
    // The cuts lie at 0, 2, 5 and 9 on axis 1, with 12 as the end. Joining neighbours such as o1
    // and o2 gives the stretch 2..9 of x.
    ModelBuilder b = split_of({2, 3, 4, 3});
    b.input("y", {1, 2, 2});
    b.node("Concat", in, {"z"}, "C", {axis(1)});
    // A graph output has to keep its name z. With a Relu behind it, the reader can be pointed at
    // another tensor; without one, some node still has to produce z.
    if (z_out) {
      b.output("z");
    } else {
      b.node("Relu", {"z"}, {"r"}, "relu").output("r");
    }
    // The pieces that the Concat does not take are graph outputs, so a rewrite has to leave their
    // names and contents alone.
    for (int k = 0; k < 4; ++k)
      if (std::find(in.begin(), in.end(), "o" + std::to_string(k)) == in.end()) b.output("o" + std::to_string(k));
    return b.build();
  };
  // A run can be cut as one when its pieces are neighbours in Split order, each taken once and
  // read nowhere else. A reversed pair, a gap or a repeated piece is no contiguous stretch of x.
  // In o0, o1, y, o0 the first piece is still needed alone after the run.
  const RuleCase cases[] = {
      {.name = "y, o1, o2: the stretch cut as one",
       .model = regroup({"y", "o1", "o2"}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Concat", 1}},
       .check =
           [](const IRGraph& ir) {
             // The new output stands where o1 and o2 were, between o0 and o3.
             expect_io(ir, "S", {"x", "sizes"}, {"o0", "S_mr_concat", "o3"});
             // The lengths 3 and 4 of o1 and o2 add up to 7, and 2 + 7 + 3 is still 12.
             EXPECT_EQ(sizes_of(ir, "S"), (Ints{2, 7, 3}));
             // The run is replaced by one input at its own place, after y.
             expect_io(ir, "C", {"y", "S_mr_concat"}, {"z"});
           }},
      {.name = "every output in order: both go, the Relu reads x",
       .model = regroup({"o0", "o1", "o2", "o3"}),
       .rows = row,
       .op_counts = {{"Split", 0}, {"Concat", 0}},
       .passes = row,  // a Reshape row before it takes the whole pair otherwise
       .check = [](const IRGraph& ir) { expect_io(ir, "relu", {"x"}, {"r"}); }},
      {.name = "every output, the Concat's output a graph output: an Identity",
       .model = regroup({"o0", "o1", "o2", "o3"}, true),
       .rows = row,
       .op_counts = {{"Split", 0}, {"Concat", 0}, {"Identity", 1}},
       .passes = row},
      {.name = "o0, o1 alone: the Concat goes",
       .model = regroup({"o0", "o1"}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Concat", 0}},
       .check = [](const IRGraph& ir) { expect_io(ir, "relu", {"S_mr_concat"}, {"r"}); }},
      {.name = "y and every output: the Split goes",
       .model = regroup({"y", "o0", "o1", "o2", "o3"}),
       .rows = row,
       .op_counts = {{"Split", 0}, {"Concat", 1}},
       .check =
           [](const IRGraph& ir) {
             // The run covers the whole Split, so joined it is x itself and needs no cut.
             expect_io(ir, "C", {"y", "x"}, {"z"});
           }},
      {.name = "o0, o1, y, o2, o3: two runs, two firings",
       .model = regroup({"o0", "o1", "y", "o2", "o3"}),
       .op_counts = {{"Split", 1}, {"Concat", 1}},
       .fired = {"fuse_split_concat", "fuse_split_concat"},
       .passes = row},
      // Must not fire.
      {.name = "reversed: o1, o0", .model = regroup({"o1", "o0"}), .fires = false, .rows = row, .passes = row},
      {.name = "a gap: o0, o1, o3", .model = regroup({"o0", "o1", "o3"}), .fires = false, .rows = row, .passes = row},
      {.name = "one output twice: o1, o1", .model = regroup({"o1", "o1"}), .fires = false, .rows = row, .passes = row},
      {.name = "a run member read again outside the run: o0, o1, y, o0",
       .model = regroup({"o0", "o1", "y", "o0"}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(SplitConcat, RegroupingAsAReshape) {
  const std::vector<std::string> row = {"replace_split_concat_by_reshape"};
  // x of `in` -> Split "S" on `sa` into `n` parts (sizes given or equal) -> Concat on `ca`
  // of the outputs in `order` -> y.
  const auto pair = [](Shape in, int64_t sa, int n, int64_t ca, std::vector<int> order = {}) {
    // The Split has no sizes input, so it cuts equal parts, one for each output. The extent on
    // `sa` therefore has to be a multiple of `n`: 6 in 3 parts gives pieces of 2.
    ModelBuilder b(13);
    b.input("x", in);
    Names outs, cat;
    for (int i = 0; i < n; ++i) outs.push_back("o" + std::to_string(i));
    // An empty order means all outputs as they come. The parameter is a copy, so filling it here
    // leaves the caller's list alone.
    if (order.empty())
      for (int i = 0; i < n; ++i) order.push_back(i);
    for (int i : order) cat.push_back(outs[static_cast<size_t>(i)]);
    b.node("Split", {"x"}, outs, "S", {axis(sa)}).node("Concat", cat, {"y"}, "C", {axis(ca)}).output("y");
    return b.build();
  };
  const auto reshape_to = [](Ints shape) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& r = only(ir, "Reshape");
      // The new node is named after the Split, and it writes y directly, so the graph output keeps
      // its name.
      EXPECT_EQ(r.name(), "S_2rs");
      EXPECT_EQ(r.output(0), "y");
      // The target shape is compared number by number, because several shapes hold the same number
      // of elements and just one is the shape the Concat gave.
      EXPECT_EQ(ir.get_const(r.input(1))->to_vector<int64_t>(), shape);
    };
  };
  // Shared by the cases that fire: the pair is gone and a single Reshape is left.
  const std::map<std::string, int64_t> one = {{"Reshape", 1}, {"Split", 0}, {"Concat", 0}};
  // A Reshape is enough when the elements keep their order. (1, 6, 4) gives three parts [1, 2, 4]
  // that follow one another, joined as [3, 2, 4]. With (2, 6, 4) the second block of the result
  // starts at element 24 of x, where a Reshape would put element 8. With (1, 4, 5) in parts 2
  // thick, the first row of the result joins rows 0 and 2 of x.
  const RuleCase cases[] = {
      {.name = "(1, 6, 4) on axis 1 joined on 0",
       .model = pair({1, 6, 4}, 1, 3, 0),
       .rows = row,
       .op_counts = one,
       .check = reshape_to({3, 2, 4})},
      {.name = "(1, 1, 6, 4) on axis 2 joined on 0",
       .model = pair({1, 1, 6, 4}, 2, 3, 0),
       .rows = row,
       .op_counts = one,
       .check = reshape_to({3, 1, 2, 4})},
      {.name = "(1, 3, 1, 5) in slices of 1 joined on axis 3",
       .model = pair({1, 3, 1, 5}, 1, 3, 3),
       .rows = row,
       .op_counts = one,
       .check = reshape_to({1, 1, 1, 15})},
      {.name = "(4, 3, 5) in slices of 1 joined on the next axis",
       .model = pair({4, 3, 5}, 1, 3, 2),
       .rows = row,
       .op_counts = one,
       .check = reshape_to({4, 1, 15})},
      {.name = "rank 1, the same axis", .model = pair({6}, 0, 2, 0), .rows = row, .op_counts = one},
      // Must not fire.
      {.name = "(2, 6, 4): the axis before has extent 2",
       .model = pair({2, 6, 4}, 1, 3, 0),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "(1, 3, 2, 5): an axis between of extent 2",
       .model = pair({1, 3, 2, 5}, 1, 3, 3),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "(1, 4, 5): parts 2 thick",
       .model = pair({1, 4, 5}, 1, 2, 2),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "another order",
       .model = pair({1, 6, 4}, 1, 3, 0, {1, 0, 2}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(SplitConcat, SplitOrSliceUndoingAConcat) {
  // a [1, 2, 3], b [1, 3, 3] (and c [1, 4, 3]) -> Concat "C" on axis `ca` -> t; then `tail`.
  const auto joined = [](int64_t ca, const std::function<void(ModelBuilder&)>& tail, bool three = false) {
    // Along axis 1 the joined tensor holds a at 0..2, b at 2..5 and, with `three`, c at 5..9. The
    // Split and Slice cases below are chosen against these borders.
    ModelBuilder b(13);
    b.input("a", {1, 2, 3}).input("b", {1, 3, 3});
    Names in = {"a", "b"};
    if (three) b.input("c", {1, 4, 3}), in.push_back("c");
    b.node("Concat", in, {"t"}, "C", {axis(ca)});
    // Every input stays read once the Concat goes.
    for (const std::string& i : in) b.node("Neg", {i}, {"n" + i}, "neg_" + i).output("n" + i);
    // The tail adds the nodes that read t and their outputs, so it has to run after the Concat
    // exists and before build().
    tail(b);
    return b.build();
  };
  // t -> Split "S" on axis `sa` into `sizes` -> Relus -> outputs.
  const auto split = [](int64_t sa, Ints sizes) {
    // The inner lambda runs later, inside joined(), and so copies the axis and the sizes.
    return [=](ModelBuilder& b) {
      b.init("sizes", int64s(sizes), false).node("Split", {"t", "sizes"}, {"p0", "p1"}, "S", {axis(sa)});
      // The Add reads p1 at both inputs, so the check sees whether each read is replaced and not
      // just the first.
      b.node("Relu", {"p0"}, {"r0"}, "r0").node("Add", {"p1", "p1"}, {"r1"}, "r1");
      b.output("r0").output("r1");
    };
  };
  // t -> Slice on axis `sa` from `s` to `e` (step `st`) -> Add(q, q) -> y.
  const auto slice = [](int64_t sa, int64_t s, int64_t e, int64_t st = 1, bool data_at_0 = true) {
    return [=](ModelBuilder& b) {
      b.init("st", int64s({s}), false).init("en", int64s({e}), false).init("ax", int64s({sa}), false);
      b.init("sp", int64s({st}), false);
      if (!data_at_0) b.init("zero", int64s({1}), false);
      // The Slice takes data, starts, ends, axes and steps in this order. Its result feeds both
      // inputs of the Add, which lets the check see that both are redirected.
      b.node("Slice", {"t", "st", "en", "ax", "sp"}, {"q"}, "L").node("Add", {"q", "q"}, {"y"}, "add").output("y");
    };
  };
  // A reader may take an input of the Concat directly when its range is exactly that input.
  // Lengths [3, 2] cut inside b, and 0..5 covers a and b together. The axis -2 is the same axis as
  // 1, and 5 up to the largest int64 selects the same elements as 5..9, yet both are expected to
  // stay because they are written differently.
  const RuleCase cases[] = {
      {.name = "Split [2, 3] of a (2) and b (3)",
       .model = joined(1, split(1, {2, 3})),
       .rows = {"remove_concat_split"},
       .op_counts = {{"Concat", 0}, {"Split", 0}},
       .check =
           [](const IRGraph& ir) {
             // The first length, 2, is the extent of a, so p0 was a and the Relu reads it
             // directly.
             expect_io(ir, "r0", {"a"}, {"r0"});
             // The second piece was b, with 3 rows starting at 2.
             expect_io(ir, "r1", {"b", "b"}, {"r1"});
           }},
      {.name = "Split [3, 2]: not the joined pieces",
       .model = joined(1, split(1, {3, 2})),
       .fires = false,
       .rows = {"remove_concat_split"},
       .passes = {{"remove_concat_split"}}},
      {.name = "the Split on -2 against the Concat on 1",
       .model = joined(1, split(-2, {2, 3})),
       .fires = false,
       .rows = {"remove_concat_split"},
       .passes = {{"remove_concat_split"}}},
      {.name = "Slice 2..5 takes b",
       .model = joined(1, slice(1, 2, 5), true),
       .rows = {"remove_concat_slice"},
       .op_counts = {{"Concat", 0}, {"Slice", 0}},
       .check =
           [](const IRGraph& ir) {
             // The input b starts at 2, after the two rows of a, and ends at 2 + 3 = 5, which is
             // the range of the Slice.
             expect_io(ir, "add", {"b", "b"}, {"y"});
           }},
      {.name = "Slice 5..9 takes c",
       .model = joined(1, slice(1, 5, 9), true),
       .rows = {"remove_concat_slice"},
       .op_counts = {{"Concat", 0}},
       .check =
           [](const IRGraph& ir) {
             // The input c starts at 2 + 3 = 5 and ends at 5 + 4 = 9.
             expect_io(ir, "add", {"c", "c"}, {"y"});
           }},
      {.name = "Slice 0..5 spans two inputs",
       .model = joined(1, slice(1, 0, 5), true),
       .fires = false,
       .rows = {"remove_concat_slice"},
       .passes = {{"remove_concat_slice"}}},
      {.name = "Slice 5 to the largest int64",
       .model = joined(1, slice(1, 5, kEnd), true),
       .fires = false,
       .rows = {"remove_concat_slice"},
       .passes = {{"remove_concat_slice"}}},
      {.name = "Slice 2..5 with step 2",
       .model = joined(1, slice(1, 2, 5, 2), true),
       .fires = false,
       .rows = {"remove_concat_slice"},
       .passes = {{"remove_concat_slice"}}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The Concat feeds a Slice at its starts, not its data: nothing to take back.
TEST(SplitConcat, ConcatReadAsSliceBounds) {
  ModelBuilder b(13);
  b.input("x", {2, 8}).init("s0", int64s({1}), false).init("s1", int64s({2}), false);
  b.init("en", int64s({6}), false).init("ax", int64s({1}), false);
  // The tensor t goes in as the starts, at input 1, while the data at input 0 is the graph input
  // x.
  b.node("Concat", {"s0"}, {"t"}, "C", {axis(0)}).node("Slice", {"x", "t", "en", "ax"}, {"y"}, "L").output("y");
  IRGraph ir(b.build());
  QuantTab tab;
  // The row is called directly on a chosen pair of nodes, Concat first and Slice second. This puts
  // the question to the row itself, and the result with its reason and condition can be read.
  const RuleResult r = call_rule_row(*row_of(rules::reduce_rules().fuse, "remove_concat_slice"), ir,
                                     {find_node(ir, "C"), find_node(ir, "L")}, rule_context(ir, tab));
  EXPECT_FALSE(r.fired());
  // The reason names what the Slice really reads as data, which tells this refusal from one about
  // bounds or steps.
  EXPECT_EQ(r.reason(), "Slice 'L' reads 'x' at input 0 (a graph input), not the output of Concat 'C'");
  EXPECT_EQ(r.condition(), "tie:c");
}

// x [2, `extent`] -> Slices "A", "B", ... on axis 1 with these (start, end) and step 1 ->
// graph outputs a, b, ...
onnx::ModelProto slices(int64_t extent, const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t opset = 13,
                        std::vector<int64_t> axes = {}, int64_t step = 1) {
  ModelBuilder b(opset);
  b.input("x", {2, extent});
  // One step initializer serves all the Slices, while starts, ends and axes get their own for each
  // Slice.
  b.init("step", int64s({step}), false);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Slice i gets a lower case letter for its output and the upper case one for its node: the
    // first is "A" with the output a. The expected Split names such as "A_2sp" are built on these.
    const std::string k(1, static_cast<char>('a' + i)), n(1, static_cast<char>('A' + i));
    // An empty list means axis 1 for all; otherwise there has to be one entry for each range.
    const int64_t ax = axes.empty() ? 1 : axes[i];
    b.init(k + "_s", int64s({ranges[i].first}), false).init(k + "_e", int64s({ranges[i].second}), false);
    b.init(k + "_ax", int64s({ax}), false);
    // The results are graph outputs, so a Split that replaces the Slices has to produce tensors
    // with the same names.
    b.node("Slice", {"x", k + "_s", k + "_e", k + "_ax", "step"}, {k}, n).output(k);
  }
  return b.build();
}

TEST(SplitConcat, ParallelSlices) {
  const std::vector<std::string> row = {"replace_parallel_slice_by_split"};
  // Makes a check for one Split by name: its outputs in order, the name of its sizes initializer
  // and the lengths in it.
  const auto split = [](const std::string& name, Ints sizes, Names outputs) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto* s = find_node(ir, name);
      // Leaves the lambda when the Split was not made, so the lines below do not read through a
      // null pointer.
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(Names(s->output().begin(), s->output().end()), outputs);
      EXPECT_EQ(s->input(1), name + "_split");
      EXPECT_EQ(sizes_of(ir, name), sizes);
    };
  };
  // A Split has to cover the whole extent, so gaps become filler outputs numbered by their
  // position. The ranges 1..2 and 3..4 of 6 leave 0..1, 2..3 and 4..6 open, which gives the
  // lengths 1, 1, 1, 1, 2. Bounds are brought into range first: of 4, the start -4 is 0 and the
  // end -2 is 2. A range that overlaps the chosen ones, such as 0..4, cannot be an output of the
  // same Split and stays a Slice.
  const RuleCase cases[] = {
      {.name = "0..2 and 2..4 of 4",
       .model = slices(4, {{0, 2}, {2, 4}}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Slice", 0}},
       .check = split("A_2sp", {2, 2}, {"a", "b"})},
      {.name = "1..2 and 3..4 of 6: fillers at 0, 2 and 4",
       .model = slices(6, {{1, 2}, {3, 4}}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Slice", 0}},
       .check = split("A_2sp", {1, 1, 1, 1, 2}, {"A_2sp_invalid0", "a", "A_2sp_invalid2", "b", "A_2sp_invalid4"})},
      {.name = "an end past the extent: lowered, no trailing filler",
       .model = slices(5, {{0, 3}, {3, kEnd}}),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .check = split("A_2sp", {3, 2}, {"a", "b"})},
      {.name = "0..2, 0..4, 2..4: the wide one stays",
       .model = slices(4, {{0, 2}, {0, 4}, {2, 4}}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Slice", 1}},
       .check = split("A_2sp", {2, 2}, {"a", "c"})},
      {.name = "the matched Slice the wide one: the Split still takes its name",
       .model = slices(4, {{0, 4}, {0, 2}, {2, 4}}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Slice", 1}},
       .check = split("A_2sp", {2, 2}, {"b", "c"})},
      {.name = "two interleaved pairs: two Splits",
       .model = slices(5, {{0, 2}, {2, 4}, {1, 3}, {3, 5}}),
       .rows = row,
       .op_counts = {{"Split", 2}, {"Slice", 0}},
       .check =
           [&](const IRGraph& ir) {
             // The ranges 0..2 and 2..4 fit together and leave 4..5 open, hence a filler of length
             // 1 at the end.
             split("A_2sp", {2, 2, 1}, {"a", "b", "A_2sp_invalid2"})(ir);
             // The ranges 1..3 and 3..5 overlap the first pair and need a Split of their own, with
             // a filler for 0..1. Its name gets a number because "A_2sp" is taken.
             split("A_2sp1", {1, 2, 2}, {"A_2sp1_invalid0", "c", "d"})(ir);
           }},
      {.name = "negative bounds counted from the end",
       .model = slices(4, {{-4, -2}, {-2, kEnd}}),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .check = split("A_2sp", {2, 2}, {"a", "b"})},
      {.name = "an inverted Slice is left out",
       .model = slices(6, {{0, 3}, {5, 2}, {3, 6}}),
       .rows = row,
       .op_counts = {{"Split", 1}, {"Slice", 1}}},
      {.name = "opset 12: the sizes as the attribute",
       .model = slices(4, {{0, 2}, {2, 4}}, 12),
       .rows = row,
       .op_counts = {{"Split", 1}},
       .check =
           [](const IRGraph& ir) {
             const onnx::NodeProto& s = only(ir, "Split");
             // Before opset 13 a Split has the data as its one input, so the lengths have to be
             // looked up as an attribute.
             EXPECT_EQ(s.input_size(), 1);
             EXPECT_EQ(ir.get_attr_ints(s, "split"), (Ints{2, 2}));
           }},
      // Must not fire.
      {.name = "one Slice",
       .model = slices(4, {{0, 2}}),
       .fires = false,
       .rows = row,
       .reason = "fewer than two Slices",
       .passes = row},
      {.name = "the same range twice",
       .model = slices(4, {{0, 2}, {0, 2}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "step 2",
       .model = slices(4, {{0, 2}, {2, 4}}, 13, {}, 2),
       .fires = false,
       .rows = row,
       .reason = "with the step 2, not the step 1",
       .passes = row},
      {.name = "axes -1 and 1 differ as stored",
       .model = slices(4, {{0, 2}, {2, 4}}, 13, {-1, 1}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa
