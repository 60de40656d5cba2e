/*
 * Pins down the shape arithmetic used to reason about Reshape, Transpose and broadcasting. The
 * tests are mostly tables of shapes with the expected answer, run in a loop that names the failing
 * case. They start with questions about size-1 dimensions, go on to permutations that move the
 * same elements, then to the groups of axes a Reshape keeps independent, and end with
 * broadcasting. The groups are the central idea: they pair consecutive input axes with the
 * consecutive output axes that hold the same number of elements. Many rows are there for the
 * placing of 1s, which could go to more than one group.
 */
#include "vexa/vexa_utils/shape_algebra.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/format.h"

namespace vexa {
namespace {

using ::testing::HasSubstr;

ShapeMap parts(std::initializer_list<std::pair<AxisList, AxisList>> ps) {
  ShapeMap m;
  for (const auto& [i, o] : ps) m.push_back({i, o});
  return m;
}

// Maps are compared as text, so a mismatch prints the axes, and the order of the groups and of the
// axes in them counts too.
std::string map_text(const ShapeMap& m) {
  std::string s;
  for (const auto& p : m) s += fmt::format("[{}, {}]", p.in_axes, p.out_axes);
  return s;
}

using test::error_of;

// ---- size-1 queries -------------------------------------------------------------------

TEST(SizeOneQueries, SqueezeSame) {
  struct Case {
    Shape a, b;
    bool same;
  };
  // Only the order of the non-1 sizes matters. 0 and -1 are compared like other sizes, and a shape
  // of 1s alone equals the empty shape.
  const Case cases[] = {
      {{1, 3, 1, 4}, {3, 4, 1}, true}, {{3, 4}, {4, 3}, false}, {{}, {1, 1}, true}, {{0}, {0, 1}, true},
      {{-1, 1}, {-1}, true},           {{2}, {}, false},        {{1}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    EXPECT_EQ(squeeze_same(c.a, c.b), c.same);
  }
}

TEST(SizeOneQueries, Non1Shape) {
  struct Case {
    Shape shape, non_1;
    std::vector<int64_t> count_1;
  };
  // count_1 has one entry more than non_1: the 1s before each kept size, then those after the
  // last. {1, 3, 1, 1, 4, 1} has one before the 3, two between 3 and 4 and one at the end. With no
  // kept size, the single entry counts all the 1s.
  const Case cases[] = {
      {{1, 3, 1, 1, 4, 1}, {3, 4}, {1, 2, 1}},
      {{}, {}, {0}},
      {{1, 1}, {}, {2}},
      {{5}, {5}, {0, 0}},
      {{0, 1}, {0}, {0, 1}},
      {{-1}, {-1}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.shape));
    const Non1Shape r = get_non_1_shape(c.shape);
    EXPECT_EQ(r.non_1_shape, c.non_1);
    EXPECT_EQ(r.count_1, c.count_1);
  }
}

TEST(SizeOneQueries, Non1Transpose) {
  struct Case {
    Shape shape;
    Perm perm, expect;
  };
  // The kept axes are renumbered after the 1s go. In {1, 3, 1, 4}, axes 1 and 3 become 0 and 1;
  // the permutation {2, 3, 0, 1} visits 3 before 1, which gives {1, 0}.
  const Case cases[] = {
      {{1, 3, 1, 4}, {2, 3, 0, 1}, {1, 0}}, {{2, 1, 3}, {2, 1, 0}, {1, 0}},    {{2, 1, 3}, {2, 0, 1}, {1, 0}},
      {{1, 1, 1}, {2, 0, 1}, {}},           {{2, 3, 4}, {1, 2, 0}, {1, 2, 0}}, {{}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.shape, c.perm));
    EXPECT_EQ(get_non_1_tp(c.shape, c.perm), c.expect);
  }
  EXPECT_THROW(get_non_1_tp({2, 3}, {0, 2}), ValueError);
  EXPECT_THROW(get_non_1_tp({2, 3}, {-1, 0}), ValueError);
}

// ---- equivalent permutations ----------------------------------------------------------

TEST(EquivalentPerm, ForReshape) {
  struct Case {
    Shape in, out;
    Perm expect;
  };
  // An output 1 takes the next unused input 1. For {2, 1, 1, 3} to {1, 2, 3, 1} the output draws
  // on input axes 1, 0, 3 and 2 in turn. An empty answer covers both a shape that does not change
  // and one that no such permutation reaches, so a caller can't tell the two apart by it.
  const Case cases[] = {
      {{3, 1}, {1, 3}, {1, 0}},
      {{1, 1, 3}, {1, 3, 1}, {0, 2, 1}},
      {{2, 1, 1, 3}, {1, 2, 3, 1}, {1, 0, 3, 2}},
      // Equal non-1 sizes keep their order.
      {{2, 1, 2}, {1, 2, 2}, {1, 0, 2}},
      {{1, 3}, {1, 3}, {}},        // unchanged
      {{1, 3}, {3}, {}},           // rank changes
      {{1, 3, 4}, {1, 4, 3}, {}},  // non-1 order changes
      {{2, 3}, {3, 2}, {}},        // no 1 at all
      {{}, {}, {}},
      {{1}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.in, c.out));
    EXPECT_EQ(get_equivalent_perm_for_reshape(c.in, c.out), c.expect);
  }
}

TEST(EquivalentPerm, ForTranspose) {
  // Axes 0 and 2 have size 1, so they can trade places without moving data, while 1 and 3 stay
  // put. Two such axes give 2! = 2 results.
  EXPECT_EQ(get_equivalent_perm_for_tp({2, 0, 1, 3}, Shape{1, 3, 1, 4}),
            (std::vector<Perm>{{2, 0, 1, 3}, {0, 2, 1, 3}}));
  // Same result with the output shape only.
  EXPECT_EQ(get_equivalent_perm_for_tp({2, 0, 1, 3}, std::nullopt, Shape{1, 1, 3, 4}),
            (std::vector<Perm>{{2, 0, 1, 3}, {0, 2, 1, 3}}));
  // An empty input shape counts as not given here, and the output shape decides.
  EXPECT_EQ(get_equivalent_perm_for_tp({2, 0, 1, 3}, Shape{}, Shape{1, 1, 3, 4}).size(), 2u);
  EXPECT_EQ(get_equivalent_perm_for_tp({1, 0}, Shape{3, 4}), (std::vector<Perm>{{1, 0}}));
  // With neither shape the size-1 axes are unknown, so the answer is empty and does not even hold
  // the permutation itself.
  EXPECT_TRUE(get_equivalent_perm_for_tp({1, 0}).empty());

  const auto six = get_equivalent_perm_for_tp({0, 1, 2}, Shape{1, 1, 1});
  ASSERT_EQ(six.size(), 6u);
  // The order of the results is part of what is checked: from the highest permutation down to the
  // lowest.
  EXPECT_EQ(six.front(), (Perm{2, 1, 0}));
  EXPECT_EQ(six.back(), (Perm{0, 1, 2}));
  EXPECT_EQ(std::set<Perm>(six.begin(), six.end()).size(), 6u);

  // Every result moves the same elements: the non-1 axes stay where perm puts them.
  const Shape in{1, 5, 1, 1, 7};
  const Perm perm{3, 1, 0, 4, 2};
  const auto all = get_equivalent_perm_for_tp(perm, in);
  // Axes 0, 2 and 3 have size 1 and fill positions 0, 2 and 4, which gives 3! = 6 results.
  EXPECT_EQ(all.size(), 6u);
  EXPECT_NE(std::find(all.begin(), all.end(), perm), all.end());
  for (const Perm& p : all) {
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[3], 4);
  }

  EXPECT_THROW(get_equivalent_perm_for_tp({0, 0}, Shape{1, 1}), ValueError);
  EXPECT_THROW(get_equivalent_perm_for_tp({0, 1}, Shape{1, 1, 1}), ValueError);
  // This is a valid permutation, but ten size-1 axes could be ordered in 10! = 3628800 ways, and
  // the call throws instead of listing them.
  EXPECT_THROW(get_equivalent_perm_for_tp({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Shape(10, 1)), ValueError);
}

// ---- independent parts ----------------------------------------------------------------

TEST(IndependentParts, Groups) {
  struct Case {
    Shape in, out;
    ShapeMap expect;
  };
  // A group closes as soon as both sides have the same product. For {2, 3, 4} to {6, 4}, 2 * 3
  // meets 6 and then 4 meets 4; for {4, 6} to {6, 4} the products meet only at 24, so all axes
  // form one group. Between groups, an input 1 joins the group before it and an output 1 the group
  // after it, so even {2, 1, 3} to itself does not pair its 1s.
  const Case cases[] = {
      {{2, 3, 4}, {6, 4}, parts({{{0, 1}, {0}}, {{2}, {1}}})},
      {{2, 3, 4}, {2, 12}, parts({{{0}, {0}}, {{1, 2}, {1}}})},
      {{6}, {2, 3}, parts({{{0}, {0, 1}}})},
      {{4, 6}, {6, 4}, parts({{{0, 1}, {0, 1}}})},
      {{2, 3, 4}, {2, 3, 4}, parts({{{0}, {0}}, {{1}, {1}}, {{2}, {2}}})},
      {{2, 1, 3}, {2, 1, 3}, parts({{{0, 1}, {0}}, {{2}, {1, 2}}})},
      {{1, 2, 3}, {1, 6}, parts({{{0}, {0}}, {{1, 2}, {1}}})},
      {{1, 6}, {6}, parts({{{0, 1}, {0}}})},
      {{6, 1}, {6}, parts({{{0, 1}, {0}}})},
      {{2, 3}, {6, 1}, parts({{{0, 1}, {0, 1}}})},
      {{3, 1, 1, 4}, {12}, parts({{{0, 1, 2, 3}, {0}}})},
      {{1}, {1}, parts({{{0}, {0}}})},
      {{1, 1}, {1}, parts({{{0, 1}, {0}}})},
      {{2, 1, 3}, {2, 3}, parts({{{0, 1}, {0}}, {{2}, {1}}})},
      {{1, 6}, {2, 3}, parts({{{0, 1}, {0, 1}}})},
      {{1, 2}, {1, 2}, parts({{{0}, {0}}, {{1}, {1}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.in, c.out));
    EXPECT_EQ(map_text(seperate_independent_part_for_reshape(c.in, c.out)), map_text(c.expect));
  }
}

TEST(IndependentParts, Refusals) {
  EXPECT_EQ(error_of([] {
              seperate_independent_part_for_reshape({2, 3}, {4, 2});
            }),
            "Can not reshape from [2, 3] to [4, 2]");
  // Cases whose walk would never end, or that have no part at all.
  for (auto [in, out] : std::vector<std::pair<Shape, Shape>>{{{}, {1}}, {{1}, {}}, {{0, 2}, {0, 3}}, {{0, 3}, {0}}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", in, out));
    EXPECT_THAT(error_of([&] { seperate_independent_part_for_reshape(in, out); }), HasSubstr("Can not reshape from"));
  }
  // A zero size is accepted where the two sides pair it off directly.
  EXPECT_EQ(map_text(seperate_independent_part_for_reshape({0, 3}, {0, 3})), map_text(parts({{{0}, {0}}, {{1}, {1}}})));
}

TEST(IndependentParts, UnchangedOnAxis) {
  struct Case {
    Shape in, out;
    int64_t axis;
    std::optional<int64_t> expect;
  };
  // An axis survives if its size alone makes up its group on both sides, leaving out 1s. In {7} to
  // {1, 7, 1} the 7 is found at output axis 1. Negative axes count from the end, and the position
  // returned is an output axis.
  const Case cases[] = {
      {{2, 3, 4}, {6, 4}, 2, 1},
      {{2, 3, 4}, {6, 4}, -1, 1},
      {{2, 3, 4}, {6, 4}, 0, std::nullopt},
      {{2, 3, 4}, {2, 12}, 0, 0},
      {{2, 3, 4}, {2, 12}, 1, std::nullopt},
      {{4, 6}, {6, 4}, 0, std::nullopt},
      {{1, 5}, {1, 1, 5}, 0, 0},
      {{1, 5}, {1, 1, 5}, 1, 2},
      {{7}, {1, 7, 1}, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} axis {}", c.in, c.out, c.axis));
    const auto [ok, pos] = reshape_unchanged_on_axis(c.in, c.out, c.axis);
    EXPECT_EQ(ok, c.expect.has_value());
    EXPECT_EQ(pos, c.expect);
  }
  // A rank of 2 allows axes -2 to 1, and both neighbours of that range are refused.
  EXPECT_THROW(reshape_unchanged_on_axis({2, 3}, {6}, 2), ValueError);
  EXPECT_THROW(reshape_unchanged_on_axis({2, 3}, {6}, -3), ValueError);
}

TEST(IndependentParts, LeastCommonShape) {
  struct Case {
    Shape src, target, expect;
  };
  // The result cuts the elements wherever either shape does. {2, 6} has running products 2 and 12,
  // {4, 3} has 4 and 12; together 2, 4, 12 gives the factors 2, 2, 3. {4, 6} and {6, 4} would need
  // a step from 4 to 6, which is no whole factor, so the answer is empty. The 1s follow src or
  // target depending on the case, and a src without sizes above 1 gives {1}.
  const Case cases[] = {
      {{6, 4}, {2, 12}, {2, 3, 4}},
      {{2, 6}, {4, 3}, {2, 2, 3}},
      {{4, 6}, {8, 3}, {4, 2, 3}},
      {{2, 3}, {6}, {2, 3}},
      {{6}, {2, 3}, {2, 3}},
      {{4, 6}, {6, 4}, {}},
      {{6, 10}, {4, 15}, {}},
      {{1, 6}, {6}, {6}},
      {{6}, {1, 6}, {1, 6}},
      {{6}, {6, 1}, {6}},
      {{1, 2, 3}, {1, 6}, {2, 3}},
      {{2, 1, 3}, {2, 1, 3}, {2, 1, 3}},
      {{3, 1, 1, 4}, {12}, {3, 1, 1, 4}},
      {{1}, {5}, {1}},
      {{1, 1}, {7}, {1}},
      {{}, {3}, {1}},
      // Exact arithmetic where doubles would stray.
      {{3, 11, 7}, {231}, {3, 11, 7}},
      {{7, 2208, 1127}, {7, 96, 1127, 23}, {7, 96, 23, 49, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.src, c.target));
    EXPECT_EQ(get_least_common_shape(c.src, c.target), c.expect);
  }
  // Different element counts throw, whereas equal counts with no common cut give the empty shape.
  EXPECT_THROW(get_least_common_shape({2, 3}, {5}), ValueError);
}

TEST(IndependentParts, ShapeMapDroppingOnes) {
  struct Case {
    Shape a, b;
    ShapeMap kept, dropped;
  };
  // Dropping takes the 1s out of the groups but keeps the groups themselves. In {1, 2} to {1, 2}
  // the first group ends up empty on both sides, so the entries still line up with those of the
  // full map.
  const Case cases[] = {
      {{2, 3, 4}, {6, 4}, parts({{{0, 1}, {0}}, {{2}, {1}}}), parts({{{0, 1}, {0}}, {{2}, {1}}})},
      {{2, 1, 3}, {2, 3}, parts({{{0, 1}, {0}}, {{2}, {1}}}), parts({{{0}, {0}}, {{2}, {1}}})},
      {{2, 3}, {2, 1, 3}, parts({{{0}, {0}}, {{1}, {1, 2}}}), parts({{{0}, {0}}, {{1}, {2}}})},
      {{1, 2}, {1, 2}, parts({{{0}, {0}}, {{1}, {1}}}), parts({{{}, {}}, {{1}, {1}}})},
      {{1, 6}, {2, 3}, parts({{{0, 1}, {0, 1}}}), parts({{{1}, {0, 1}}})},
      {{6}, {6, 1}, parts({{{0}, {0, 1}}}), parts({{{0}, {0}}})},
      {{2, 3}, {3, 2}, parts({{{0, 1}, {0, 1}}}), parts({{{0, 1}, {0, 1}}})},
      {{3, 4}, {3, 4}, parts({{{0}, {0}}, {{1}, {1}}}), parts({{{0}, {0}}, {{1}, {1}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.a, c.b));
    EXPECT_EQ(map_text(calc_shape_map(c.a, c.b)), map_text(c.kept));
    EXPECT_EQ(map_text(calc_shape_map(c.a, c.b, true)), map_text(c.dropped));
  }
}

TEST(IndependentParts, MergeSplit) {
  struct Case {
    Shape in, out;
    int64_t axis;
    MergeSplit expect;
  };
  // The group holding the input axis is returned if it is a pure merge or a pure split. 1s do not
  // count against that: {1, 6} to {2, 3} is a split of the 6. {2, 3} to {3, 2} has two real axes
  // on both sides, so ok is false and both lists are empty.
  const Case cases[] = {
      {{2, 3, 4}, {6, 4}, 0, {true, {0, 1}, {0}}}, {{2, 3, 4}, {6, 4}, 1, {true, {0, 1}, {0}}},
      {{2, 3, 4}, {6, 4}, 2, {true, {2}, {1}}},    {{6, 4}, {2, 3, 4}, 0, {true, {0}, {0, 1}}},
      {{1, 6}, {2, 3}, 1, {true, {0, 1}, {0, 1}}}, {{2, 3}, {3, 2}, 0, {false, {}, {}}},
      {{2, 3, 4}, {6, 4}, -1, {true, {2}, {1}}},  // no part holds -1: the last one answers
      {{2, 3, 4}, {6, 4}, 7, {true, {2}, {1}}},    {{1, 1}, {1}, 0, {true, {0, 1}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} axis {}", c.in, c.out, c.axis));
    const MergeSplit r = merge_split_dim_in_reshape(c.in, c.out, c.axis);
    EXPECT_EQ(r.ok, c.expect.ok);
    EXPECT_EQ(r.in_axes, c.expect.in_axes);
    EXPECT_EQ(r.out_axes, c.expect.out_axes);
  }
}

// ---- broadcasting ---------------------------------------------------------------------

TEST(Broadcast, CanBroadcastTo) {
  struct Case {
    Shape from, to;
    bool ok;
  };
  // Shapes are aligned at the right, so {3} meets the last 4 of {1, 3, 4, 4} and fails, while {3,
  // 1, 1} puts its 3 on axis 1. A longer source fails even if it is all 1s, and so does an empty
  // shape on either side.
  const Case cases[] = {
      {{3, 1, 1}, {1, 3, 4, 4}, true},
      {{3}, {1, 3, 4, 4}, false},
      {{2, 1}, {1, 2, 5}, true},
      {{1, 1, 1, 1, 1}, {1, 3, 1, 1}, false},
      {{}, {1, 3}, false},
      {{1, 3}, {}, false},
      {{4}, {4}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    EXPECT_EQ(can_broadcast_to(c.from, c.to), c.ok);
  }
}

TEST(Broadcast, SqueezeBroadcastDims) {
  struct Case {
    Shape a, b, ea, eb;
  };
  // Neighbouring axes merge when they broadcast the same way. In {1, 3, 4, 5} with {1, 1, 1, 5}
  // the leading pair of 1s drops out, 3 and 4 both face a 1 and become 12, and the equal 5s stay
  // apart from them. A 4 facing 1 and a 1 facing 5 stretch opposite sides, so they are not merged.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{2, 3, 4}, {2, 3, 4}, {24}, {24}},
      {{1, 1, 1}, {1, 1, 1}, {1}, {1}},
      {{1, 3, 4, 5}, {1, 1, 1, 5}, {12, 5}, {1, 5}},
      {{2, 3, 4, 5}, {2, 3, 1, 1}, {6, 20}, {6, 1}},
      {{4, 1, 1, 6}, {1, 1, 5, 6}, {4, 1, 6}, {1, 5, 6}},
      {{2, 1, 3}, {2, 4, 3}, {2, 1, 3}, {2, 4, 3}},
      {{1, 1, 3, 4}, {1, 1, 3, 4}, {12}, {12}},
      {{0, 3}, {1, 3}, {0, 3}, {1, 3}},
      {{5}, {1}, {5}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    const auto [sa, sb] = squeeze_broadcast_dims(c.a, c.b);
    EXPECT_EQ(sa, c.ea);
    EXPECT_EQ(sb, c.eb);
    // Merging may regroup the axes but must not change how many elements either side holds.
    EXPECT_EQ(dims_product(sa), dims_product(c.a));
    EXPECT_EQ(dims_product(sb), dims_product(c.b));
  }
  EXPECT_EQ(error_of([] {
              squeeze_broadcast_dims({2, 3}, {2, 4});
            }),
            "The two input shape [2, 3] and [2, 4] can not be broadcast!");
  // The ranks must be equal: {3} would broadcast when aligned at the right, but it has to be
  // padded with 1s before this call.
  EXPECT_THROW(squeeze_broadcast_dims({2, 3}, {3}), ValueError);
}

TEST(SmallHelpers, GcdAndSubset) {
  EXPECT_EQ(find_gcd({6}), 6);
  EXPECT_EQ(find_gcd({4, 6, 10}), 2);
  EXPECT_EQ(find_gcd({3, 3, 3}), 3);
  EXPECT_THROW(find_gcd({}), ValueError);
  // The first list is the one that contains, the second the one contained. Repeats are ignored, so
  // {4} contains {4, 4}.
  EXPECT_TRUE(is_subset(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}));
  EXPECT_FALSE(is_subset(std::vector<int>{1, 2}, std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(is_subset(std::vector<int>{}, std::vector<int>{}));
  EXPECT_TRUE(is_subset(std::vector<int>{4}, std::vector<int>{4, 4}));
  // The product would be 2^80, beyond int64_t, and must throw instead of wrapping to a wrong
  // count.
  EXPECT_THROW(dims_product({1LL << 40, 1LL << 40}), ValueError);
}

}  // namespace
}  // namespace vexa
