// When a Reshape acts as a Transpose, a Transpose as a Reshape, and the layout bypass of a
// 4-D Reshape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "../../common/lists.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {
namespace {

using test::Ints;

// The two shapes must have equal rank and the same sizes other than 1 in the same order. [1, 3, 1,
// 5] and [3, 1, 5, 1] both reduce to 3, 5; [1, 3, 5] fails on rank, and [2, 3] on order.
TEST(ReduceEquivalence, ReshapeToTransposeAndBack) {
  EXPECT_TRUE(reshape_to_transpose({1, 3, 1, 5}, {3, 1, 5, 1}));
  EXPECT_FALSE(reshape_to_transpose({1, 3, 5}, {3, 5}));
  EXPECT_FALSE(reshape_to_transpose({2, 3}, {3, 2}));
  EXPECT_TRUE(reshape_to_transpose({}, {}));

  // The arguments are the permutation, then the input shape. Moving axes of size 1 leaves the data
  // order alone: [1, 3, 1, 5] becomes [1, 1, 3, 5]. Swapping 4 and 5 in the next line does not.
  EXPECT_TRUE(transpose_to_reshape({0, 2, 1, 3}, {1, 3, 1, 5}));
  EXPECT_FALSE(transpose_to_reshape({0, 1, 3, 2}, {1, 3, 4, 5}));
  EXPECT_TRUE(transpose_to_reshape({1, 0, 2, 3}, {1, 3, 4, 5}));
  EXPECT_TRUE(transpose_to_reshape({3, 1, 2, 0}, {1, 1, 1, 1}));

  EXPECT_EQ(_list_pop_1({1, 3, 1, 224, 224}), (Ints{3, 224, 224}));
  // A shape of ones alone gives an empty list, not a single 1.
  EXPECT_EQ(_list_pop_1({1, 1}), Ints{});
  const Ints no_ones = {2, 3};
  EXPECT_EQ(_list_pop_1(no_ones), no_ones);
}

TEST(ReduceEquivalence, BypassReshapePerm2) {
  struct Case {
    Ints i_shape, o_shape;
    int64_t align;
    // The result's axes in the order batch, channels, two spatial. For [1, 8, 4, 4] -> [1, 1, 8,
    // 16] the 8 channels sit on axis 2, and axes 1 and 3 hold the 1 * 16 spatial positions, hence
    // {0, 2, 1, 3}. Empty means that no permutation exists.
    Ints want;
    std::string why = {};  // for no perm: which role finds no axis
  } cases[] = {
      {{1, 8, 4, 4}, {1, 8, 1, 16}, 16, {0, 1, 2, 3}},
      {{1, 8, 4, 4}, {1, 8, 16, 1}, 16, {0, 1, 3, 2}},
      {{1, 32, 2, 3}, {32, 1, 2, 3}, 16, {1, 0, 2, 3}},
      {{1, 8, 4, 4}, {1, 1, 8, 16}, 16, {0, 2, 1, 3}},
      {{1, 8, 4, 4}, {1, 2, 4, 16}, 16, {}, "axis 2 of size 4 holds neither the 8 channels"},
      {{1, 1, 4, 4}, {2, 2, 2, 2}, 16, {}, "4 trailing axes of other sizes than 1 fit in the spatial size 16"},
      {{1, 24, 2, 2}, {1, 48, 4, 1}, 16, {}, "axis 1 of size 48 holds neither the 24 channels (in units of 16)"},
      {{1, 24, 2, 2}, {1, 48, 4, 1}, 8, {0, 1, 3, 2}},
      {{1, 16, 8, 8}, {1, 16, 64}, 16, {}, "the shapes are of rank 4 and 3, not both 4"},
      {{1, 8, 4, 4}, {2, 4, 2, 16}, 16, {}, "only 1 axis of the result can take the two spatial roles"},
      {{1, 8, 4, 4}, {1, 1, 4, 4}, 16, {}, "no axis of the result holds the 8 channels"},
      // A product equal to the spatial size keeps scanning: 4 * 4 = 16 takes both axes.
      {{1, 3, 4, 4}, {1, 3, 4, 4}, 8, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.i_shape) + " -> " + ::testing::PrintToString(c.o_shape));
    // A fresh string for each case keeps the reason of an earlier refusal from satisfying a later
    // one.
    std::string why;
    EXPECT_EQ(bypass_reshape_perm2(c.i_shape, c.o_shape, c.align, why), c.want);
    // The reason is checked only for a refusal; rows with a permutation leave `why` at its
    // default.
    if (c.want.empty()) {
      EXPECT_THAT(why, ::testing::HasSubstr(c.why));
    }
  }
}

}  // namespace
}  // namespace vexa::rules
