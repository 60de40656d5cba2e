// Group convolution reconciliation and the removal branches on preset tables.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "prune_fixture.h"
#include "vexa/pruner/pruner.h"

namespace vexa {
namespace {

using namespace test;

// Runs the group convolution step and the removal step on tiny generated graphs, with the
// zero-channel table written by hand instead of being found from the weights. A test builds a
// graph, presets entries under tensor names, calls one step on graph and table, and reads back the
// table, an attribute, constant shapes or the error text. The last test presets nothing and runs
// the whole pruner.
const ZeroEntry none = std::nullopt;
ZeroEntry L(Ints v) { return v; }
Ints range(int64_t from, int64_t n) {
  Ints out;
  for (int64_t c = from; c < from + n; ++c) out.push_back(c);
  return out;
}

// x [1, cin, 6, 6] -> Conv(group) -> y [1, cout, 6, 6].
std::unique_ptr<IRGraph> grouped(int64_t cin, int64_t cout, int64_t group, int64_t k) {
  Net n({1, cin, 6, 6});
  n.conv("y", "x", cin, cout, {}, k, group, false);
  return std::make_unique<IRGraph>(n.model({"y"}));
}

// Row 4 shows narrowing: channels 0 to 127 are listed for x and 0 to 63 for y, so both end at 0 to
// 63 and the group count stays. In row 2 the empty input list empties the output list too.
TEST(GroupConv, ConversionTable) {
  struct {
    int64_t cin, cout, group, k;
    Ints in, out;
    bool converted;
    ZeroEntry in_after, out_after;
  } cases[] = {
      {64, 64, 2, 1, range(0, 16), range(0, 16), true, L(range(0, 16)), L(range(0, 16))},
      {32, 32, 4, 3, {}, range(0, 8), false, L({}), L({})},
      {16, 16, 16, 3, range(0, 8), {}, true, L(range(0, 8)), L({})},
      {256, 256, 256, 3, range(0, 128), range(0, 64), false, L(range(0, 64)), L(range(0, 64))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto ir = grouped(c.cin, c.cout, c.group, c.k);
    ZeroChs z;
    z.insert_or_assign("x", L(c.in));
    z.insert_or_assign("y", L(c.out));
    _group_conv(*ir, z);
    EXPECT_EQ(ir->get_attr_int(ir->node()[0], "group"), c.converted ? 1 : c.group);
    EXPECT_EQ(z.at("x"), c.in_after);
    EXPECT_EQ(z.at("y"), c.out_after);
  }
}

// The weight [8, 2, 1, 1] with group 2 gives 4 inputs but 2 outputs per group. Both lists cover
// the whole first group, yet both entries must become none.
TEST(GroupConv, UnequalTransposedGroupsKeepTheirChannels) {
  Net n({1, 8, 4, 4});
  n.init("w", weights({8, 2, 1, 1}, 3));
  n.b.node("ConvTranspose", {"x", "w"}, {"y"}, "t", {attr("group", int64_t{2})});
  IRGraph ir(n.model({"y"}));
  ZeroChs z;
  z.insert_or_assign("x", L({0, 1, 2, 3}));
  z.insert_or_assign("y", L({0, 1}));
  _group_conv(ir, z);
  EXPECT_EQ(z.at("x"), none);
  EXPECT_EQ(z.at("y"), none);
}

// No convolution is present, so the true result can come from the four constants alone: 8 entries
// less channels 0 and 5 leave 6.
TEST(Removal, BatchNormEditAloneRebuilds) {
  ModelBuilder b;
  b.input("x", {{1, 8, 2, 2}}).output("y");
  for (const char* p : {"s", "bb", "m", "v"}) b.init(p, floats(Floats(8, 1.0f)), false);
  b.node("BatchNormalization", {"x", "s", "bb", "m", "v"}, {"y"}, "bn");
  IRGraph ir(b.build());
  ZeroChs z;
  z.insert_or_assign("x", none);
  z.insert_or_assign("y", L({0, 5}));
  EXPECT_TRUE(_pruning(ir, z));
  for (const char* p : {"s", "bb", "m", "v"}) EXPECT_EQ(ir.get_const(p)->shape(), Shape{6}) << p;
}

// The table lists both of c1's two channels, which would leave its bias with no entry.
TEST(Removal, EmptiedConstantIsRefused) {
  Net n;
  n.conv("y", n.conv("c1", "x", 4, 2), 2, 3);
  IRGraph ir(n.model({"y"}));
  ZeroChs z;
  z.insert_or_assign("x", none);
  z.insert_or_assign("c1", L({0, 1}));
  z.insert_or_assign("y", none);
  EXPECT_EQ(error_of([&] { _pruning(ir, z); }),
            "The new const shape (0,) of 'c1_b' is invalid!\n                   Please confirm the correctness of the "
            "model, or turn off the pruner function!");
}

// No filter is zeroed here, so there is nothing to remove.
TEST(Removal, ReportsThroughThePruningStageOnlyWhenPruned) {
  Net n;
  n.conv("y", n.conv("c1", "x", 4, 8), 8, 3);
  IRGraph ir(n.model({"y"}));
  EXPECT_FALSE(pruner(ir));
}

}  // namespace
}  // namespace vexa
