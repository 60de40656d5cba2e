// The zero-channel lists' set algebra, the table's writer, the op classes, broadcast
// analysis, the debug tracing and the report lines.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "prune_fixture.h"
#include "vexa/pruner/pruner.h"
#include "vexa/pruner/zero_chs.h"

namespace vexa {
namespace {

using namespace test;

// Checks the building blocks of the pruner one at a time: operations on zero-channel lists, the
// table writer, the op classes, the broadcast analysis, the debug output, the report and the
// deletion of channels from arrays. Most tests are tables of cases run through one function. An
// entry has two empty forms that must not be mixed up: `none` holds no list, while L({}) is a list
// with no channels. Several cases differ in nothing but that.
const ZeroEntry none = std::nullopt;
ZeroEntry L(Ints v) { return v; }

TEST(ZeroChsAlgebra, IntersectionUnionAndComparison) {
  // The result comes back sorted whatever the order of the operands: {3, 1, 2} and {2, 3, 5} share
  // {2, 3}. With `none` on either side the result is `none`, even against an empty list.
  EXPECT_EQ(_list_same(L({3, 1, 2}), L({2, 3, 5})), L({2, 3}));
  EXPECT_EQ(_list_same(L({}), L({1})), L({}));
  EXPECT_EQ(_list_same(none, L({})), none);
  EXPECT_EQ(_list_same(L({1}), none), none);
  EXPECT_EQ(_list_merge(L({2, 1}), L({1, 4})), (Ints{1, 2, 4}));
  // Merging, unlike intersecting, treats `none` as adding nothing, and it returns a plain list,
  // sorted and without duplicates.
  EXPECT_EQ(_list_merge(none, L({2, 1})), (Ints{1, 2}));
  EXPECT_EQ(_list_merge(none, none), Ints{});
  EXPECT_EQ(_list_merge(L({1, 1}), L({})), Ints{1});
  // True needs the first list to hold the whole second one and more. Length is not enough: {1, 3,
  // 4} is longer than {2} but lacks 2. Any list, even an empty one, counts as larger than `none`,
  // and never the other way round.
  struct {
    ZeroEntry l1, l2;
    bool large;
  } large[] = {{none, none, false},          {none, L({}), false},       {L({}), none, true},
               {L({1, 2}), L({1}), true},    {L({1}), L({1, 2}), false}, {L({1}), L({1}), false},
               {L({}), L({}), false},        {L({}), L({4}), false},     {L({1, 3}), L({1, 2}), false},
               {L({1, 3, 4}), L({2}), false}};
  for (const auto& c : large) EXPECT_EQ(_list_large(c.l1, c.l2), c.large) << entry_str(c.l1) << entry_str(c.l2);
}

// The result is an optional around an entry, so it has two levels: no value means there is nothing
// to narrow, while a value holding `none` means narrow to `none`. The cast on the second check
// keeps the comparison on the inner level.
TEST(ZeroChsAlgebra, NarrowingOfListsThatAreNotNested) {
  EXPECT_EQ(_list_narrow(L({1, 2}), L({1})), L({1}));
  EXPECT_EQ(_list_narrow(L({1, 2}), none), std::optional<ZeroEntry>(none));
  EXPECT_EQ(_list_narrow(L({1, 3}), L({1, 2})), L({1}));  // neither holds the other: the common channels
  EXPECT_FALSE(_list_narrow(L({1}), L({1, 2})).has_value());
  EXPECT_FALSE(_list_narrow(none, L({})).has_value());
  EXPECT_FALSE(_list_narrow(L({1}), L({1})).has_value());
}

// Weight [8, 4, 3, 3] with group 2 makes groups of 4 channels. In the first case group 0 is listed
// whole on both sides and stays, while channel 6 alone is one of four in group 1 and is dropped.
// In the second the common channels 0 to 2 fill no group, so nothing is left.
TEST(ZeroChsAlgebra, GroupReconciliation) {
  using P = std::pair<ZeroEntry, ZeroEntry>;
  EXPECT_EQ(_list_same_group(L({0, 1, 2, 3, 6}), L({0, 1, 2, 3, 4, 5, 6, 7}), 2, {8, 4, 3, 3}),
            P(L({0, 1, 2, 3}), L({0, 1, 2, 3})));
  EXPECT_EQ(_list_same_group(L({0, 1, 2, 3, 6}), L({0, 1, 2}), 2, {8, 4, 3, 3}), P(L({}), L({})));
  EXPECT_EQ(_list_same_group(L({4, 5, 6, 7}), L({4, 5, 6, 7}), 2, {8, 4, 3, 3}, false),
            P(L({4, 5, 6, 7}), L({4, 5, 6, 7})));
  EXPECT_EQ(_list_same_group(none, L({0}), 2, {8, 4, 3, 3}), P(none, none));
  // A group count of 0 must give empty lists, not a division by zero.
  EXPECT_EQ(_list_same_group(L({0}), L({0}), 0, {8, 4, 3, 3}), P(L({}), L({})));
}

TEST(ZeroChsAlgebra, WriterKeepsNoneFinal) {
  struct {
    // std::nullopt leaves the table without an entry, whereas the constant `none` becomes a
    // present entry holding no list. Writing `none` is a change in the first state and no change
    // in the second.
    std::optional<ZeroEntry> stored;  // none: no entry
    ZeroEntry written;
    ZeroEntry after;
    bool changed;
  } cases[] = {{std::nullopt, L({1}), L({1}), true},
               {std::nullopt, none, none, true},
               {L({1}), L({1, 2}), L({1, 2}), true},
               {L({1, 2}), L({1, 2}), L({1, 2}), false},
               {L({1, 2}), L({2, 1}), L({2, 1}), true},
               {L({1}), none, none, true},
               {none, L({1}), none, false},
               {none, none, none, false}};
  // The preset goes in past the writer, so the writer's own rules can't alter the starting state.
  // Lists are compared in order: {2, 1} over {1, 2} counts as a change and is stored as given.
  for (const auto& c : cases) {
    ZeroChs z;
    if (c.stored) z.insert_or_assign("t", *c.stored);
    EXPECT_EQ(_set_zero_chs(z, "t", c.written), c.changed);
    EXPECT_EQ(z.at("t"), c.after);
  }
}

// The sizes are pinned, so adding an op to a list fails here until its count is raised. One op of
// each list is then classified, and Conv stands for an op of no list.
TEST(OpClasses, ListsAreTheirSizesAndDisjoint) {
  EXPECT_EQ(broadcast_op().size(), 48u);
  EXPECT_EQ(broadcast_op_back().size(), 12u);
  EXPECT_EQ(broadcast_op_limit().size(), 19u);
  EXPECT_EQ(pointwise_op().size(), 15u);
  EXPECT_EQ(op_class("Clip"), OpClass::broadcast);
  EXPECT_EQ(op_class("Sigmoid"), OpClass::broadcast_back);
  EXPECT_EQ(op_class("Transpose"), OpClass::broadcast_limit);
  EXPECT_EQ(op_class("Pow"), OpClass::pointwise);
  EXPECT_EQ(op_class("Conv"), OpClass::other);
}

// 1 or 2 names the operand stretched along the channel axis, 0 neither. Shapes align from the
// right: {64, 1, 1} meets the 64 of {1, 64, 8, 8} and gives 0, while {8, 8} reaches the last two
// axes alone and gives 2. Two different sizes, 32 and 64, give 0 as well.
TEST(BroadcastAnalysis, WhichOperandIsBroadcast) {
  struct {
    DimList a, b;
    int which;
  } cases[] = {{{1, 64, 8, 8}, {64, 1, 1}, 0},
               {{1, 64, 8, 8}, {1, 1, 1}, 2},
               {{1, 1, 1}, {1, 64, 8, 8}, 1},
               {{1, 64, 8, 8}, {8, 8}, 2},
               {{1, 64, 8, 8}, {}, 2},
               {{64}, {1, 64}, 0},
               {{1, 64, 8, 8}, {1, 64, 8, 8}, 0},
               {{1, 1, 8, 8}, {1, 64, 8, 8}, 1},
               {{1, 64, 8, 8}, {1, 1, 8, 8}, 2},
               {{1, 32, 8, 8}, {1, 64, 8, 8}, 0},
               {{64}, {1}, 0},
               {{1, "C", 8}, {1, 1, 8}, 2}};
  for (const auto& c : cases) EXPECT_EQ(_which_broadcast(c.a, c.b), c.which) << dims_str(c.a) << dims_str(c.b);
}

TEST(BroadcastAnalysis, LimitedOpsKeepTheChannelAxis) {
  const auto axes = [](Ints v) { return attr("axes", v); };
  struct {
    std::string op;
    Ints in, out;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<Array> consts;  // further inputs
    // Whether axis 1 still carries the input's channels. A Transpose without perm reverses the
    // axes, so {2, 64, 8} keeps 64 in the middle while {1, 64, 8, 8} moves it to axis 2.
    bool keeps;
  } cases[] = {
      {"Relu", {1}, {1}, {}, {}, true},
      {"Transpose", {1, 64, 8, 8}, {1, 64, 8, 8}, {attr("perm", Ints{0, 1, 3, 2})}, {}, true},
      {"Transpose", {1, 64, 8, 8}, {1, 8, 8, 64}, {attr("perm", Ints{0, 2, 3, 1})}, {}, false},
      {"Transpose", {2, 64, 8}, {8, 64, 2}, {}, {}, true},
      {"Transpose", {1, 64, 8, 8}, {8, 8, 64, 1}, {}, {}, false},
      {"Reshape", {1, 64, 8, 8}, {1, 64, 64}, {}, {int64s({1, 64, 64})}, true},
      {"Reshape", {1, 64, 8, 8}, {1, 4096}, {}, {int64s({1, 4096})}, false},
      {"Unsqueeze", {1, 64}, {1, 1, 64}, {}, {int64s({1})}, false},
      {"ReduceMean", {1, 64, 8, 8}, {1, 64, 1, 1}, {axes({2, 3})}, {}, true},
      {"ReduceMean", {1, 64, 8, 8}, {1, 64}, {axes({2, 3}), attr("keepdims", int64_t{0})}, {}, false},
      {"ReduceMean", {1, 64, 8, 8}, {1, 1, 8, 8}, {axes({1})}, {}, false},
      {"Slice", {1, 64, 8, 8}, {1, 64, 4, 8}, {}, {int64s({0}), int64s({4}), int64s({2})}, true},
      {"Slice", {1, 64, 8, 8}, {1, 32, 8, 8}, {}, {int64s({0}), int64s({32}), int64s({1})}, false},
      {"Gather", {2, 64, 8}, {64, 8}, {}, {Array::scalar<int64_t>(0)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " to " + dims_str(to_dims(c.out)));
    ModelBuilder b;
    b.input("x", Dims(c.in)).output("y");
    Names ins{"x"};
    for (size_t k = 0; k < c.consts.size(); ++k) {
      ins.push_back("k" + std::to_string(k));
      b.init(ins.back(), c.consts[k], false);
    }
    b.node(c.op, ins, {"y"}, "n", c.attrs);
    IRGraph ir(b.build());
    // The verdict is meaningful only for the shape the case assumes, so a different inferred shape
    // ends the test before the check.
    ASSERT_EQ(ir.get_shape("y"), to_dims(c.out));
    EXPECT_EQ(_can_broadcast(ir, ir.node()[0]), c.keeps);
  }
}

// Four entries result because the empty name of the left-out input gets one too. The second call
// finds them all `none` already and reports no change.
TEST(BroadcastAnalysis, SetNoneMarksEveryName) {
  ZeroChs z;
  z.insert_or_assign("x", L({1}));
  const onnx::NodeProto n = make_node("Resize", {"x", "w", ""}, {"y"}, "n");
  EXPECT_TRUE(_set_none(n, z));
  EXPECT_EQ(z.size(), 4u);
  for (const auto& [name, e] : z) EXPECT_EQ(e, none) << name;
  EXPECT_FALSE(_set_none(n, z));
}

// Runs `f` with the debug switches set and returns what it printed.
template <class F>
std::string traced(bool chs_change, Names show, F f) {
  // The switches are global, so they are reset here to keep later tests quiet. This happens after
  // `f` returns, which is why the throwing write below is made without this helper.
  pruner_debug() = {chs_change, std::move(show)};
  testing::internal::CaptureStdout();
  f();
  pruner_debug() = {};
  return testing::internal::GetCapturedStdout();
}

TEST(PrunerDebugTrace, ChangeLinesAndWatchList) {
  ZeroChs z;
  EXPECT_EQ(traced(false, {}, [&] { _set_zero_chs(z, "x", L({1, 2})); }), "");
  // A line reads old count, channels added, new count: 2 + [5] = 3. A missing entry and `none`
  // both count as 0, and storing an empty list in a new entry prints nothing.
  EXPECT_EQ(traced(true, {}, [&] { _set_zero_chs(z, "x", L({1, 2, 5})); }), "x: 2 + [5] = 3\n");
  EXPECT_EQ(traced(true, {}, [&] { _set_zero_chs(z, "y", L({0, 3})); }), "y: 0 + [0, 3] = 2\n");
  EXPECT_EQ(traced(true, {}, [&] { _set_zero_chs(z, "e", L({})); }), "");
  EXPECT_EQ(traced(true, {}, [&] { _set_zero_chs(z, "y", none); }), "y: 2 - [0, 3] = 0\n");
  z.insert_or_assign("a", L({1, 7}));
  z.insert_or_assign("n", none);
  EXPECT_EQ(traced(false, {"a", "b", "n", "e"}, [&] { _debug_show_oper_chs("2", z); }),
            "2  a[2]: [1, 7]\n2  b not in zero_chs!\n2  n[0]: None\n2  e[0]: []\n");
  // A change that adds and removes channels at once is an error naming the tensor.
  pruner_debug() = {true, {}};
  EXPECT_THROW(_set_zero_chs(z, "a", L({2, 3})), ValueError);
  pruner_debug() = {};
  // The refused write must leave the stored list as it was.
  EXPECT_EQ(z.at("a"), L({1, 7}));
}

TEST(PrunerReport, LinesAndPercentages) {
  // The weight goes from 10 to 7.5, a loss of 2.5 or 25%. The second pair is printed a thousand
  // times larger: 0.003 - 0.004 shows as -1.00000.
  EXPECT_EQ(pruner_report(10.0, 0.004, 7.5, 0.003),
            (Strings{"pruner results:", "    Weight: -2.50000 MB (-25.0%)", "    GFLOPs: -1.00000    (-25.0%)"}));
  // A zero starting value has no percentage, so n/a is printed instead of dividing by it.
  EXPECT_EQ(pruner_report(0.0, 0.0, 0.0, 0.0),
            (Strings{"pruner results:", "    Weight: 0.00000 MB (n/a)", "    GFLOPs: 0.00000    (n/a)"}));
}

TEST(ChannelDeletion, KeepsOrderAndChecksIndices) {
  const Array a = iota({2, 4, 1});
  // The array holds 0 to 7 as rows 0..3 and 4..7; without columns 1 and 3, the values 0, 2, 4, 6
  // remain.
  const Array d = delete_channels(a, {1, 3}, 1, "w");
  EXPECT_EQ(d.shape(), (Shape{2, 2, 1}));
  EXPECT_EQ(d.to_vector<float>(), (Floats{0, 2, 4, 6}));
  EXPECT_TRUE(delete_channels(a, {}, 0, "w").equals(a));
  // Axis 1 has indices 0 to 3, so 4 is out of range and the error must quote the array's name.
  EXPECT_NE(error_of([&] { delete_channels(a, {4}, 1, "conv_w"); }).find("'conv_w'"), std::string::npos);
  EXPECT_THROW(delete_channels(a, {0}, 3, "w"), ValueError);
}

// Cuts of two axes in one copy equal the cuts one after the other, whatever the runs of
// kept channels (all, a run, scattered); an axis cut twice is refused.
TEST(ChannelDeletion, TwoAxesInOneCopyEqualTwoCuts) {
  const Array w = iota({6, 5, 3, 2});
  // First the channels cut on axis 0, then those cut on axis 1.
  const std::vector<std::pair<ChannelList, ChannelList>> cases = {
      {{0, 1}, {}}, {{}, {4}}, {{1, 2, 3}, {0, 4}}, {{0, 2, 4}, {1, 3}}, {{5}, {0, 1, 2, 3}}};
  for (const auto& [out_chs, in_chs] : cases) {
    SCOPED_TRACE(::testing::PrintToString(out_chs) + " " + ::testing::PrintToString(in_chs));
    const Array twice = delete_channels(delete_channels(w, in_chs, 1, "w"), out_chs, 0, "w");
    EXPECT_TRUE(delete_channels(w, {ChannelCut{1, in_chs}, ChannelCut{0, out_chs}}, "w").equals(twice));
    // Repeats the cut with 8-byte elements and with the two axes given in the other order; neither
    // may matter.
    EXPECT_TRUE(delete_channels(w.astype(DType::float64), {{0, out_chs}, {1, in_chs}}, "w").equals(
        twice.astype(DType::float64)));
  }
  EXPECT_THROW(delete_channels(w, {{0, {1}}, {0, {2}}}, "w"), ValueError);
}

}  // namespace
}  // namespace vexa
