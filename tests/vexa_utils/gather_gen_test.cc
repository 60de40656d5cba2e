/*
 * Tests the two planners that replace a layout change by a single Gather: one moves a Split or
 * Concat across a Reshape, the other collapses a Reshape-Transpose-Reshape chain. Some tests
 * compare plans with fixed indices; others carry the plan out with the small row-major operations
 * defined here and compare the data with what the original operators give. Tensors are flat
 * vectors with the shape passed alongside, so a Reshape needs no code: the same data is simply
 * read with another shape. Inputs come from iota(), where a value is its own position, so equal
 * data proves equal element order.
 */
#include "vexa/vexa_utils/gather_gen.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "support/format.h"

namespace vexa {
namespace {

using Data = std::vector<int64_t>;

// Distinct values matter: with repeated ones, a wrong permutation could still compare equal.
Data iota(int64_t n) {
  Data d(static_cast<size_t>(n));
  std::iota(d.begin(), d.end(), int64_t{0});
  return d;
}

// Reference tensor operations on row-major data.
struct Split3 {
  // A shape seen from one axis: the product of the dimensions before it, its own extent, and the
  // product of those after it. Element (o, j, i) then lies at (o * extent + j) * inner + i.
  int64_t outer, extent, inner;
};
// The axis must be within the rank and not negative. An axis at either end leaves an empty range
// on that side, whose product has to be 1 for the loops below to run.
Split3 around(const Shape& shape, size_t axis) {
  return {dims_product(Shape(shape.begin(), shape.begin() + static_cast<ptrdiff_t>(axis))), shape[axis],
          dims_product(Shape(shape.begin() + static_cast<ptrdiff_t>(axis) + 1, shape.end()))};
}

// The index list replaces the axis, so its length becomes the new extent. For 0..5 in shape {2,
// 3}, axis 1 and index {2, 0} give {2, 0, 5, 3}.
Data gather(const Data& d, const Shape& shape, int64_t axis, const Data& index) {
  const auto [outer, extent, inner] = around(shape, static_cast<size_t>(axis));
  Data out;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j : index)
      for (int64_t i = 0; i < inner; ++i) out.push_back(d[static_cast<size_t>((o * extent + j) * inner + i)]);
  return out;
}

// Lengths are taken from the axis in order and must not add up to more than its extent, or the
// offset runs into the next outer block. {4, 6} split on axis 1 by {2, 4} gives a first piece of
// {0, 1, 6, 7, 12, 13, 18, 19}.
std::vector<Data> split(const Data& d, const Shape& shape, int64_t axis, const std::vector<int64_t>& lens) {
  const auto [outer, extent, inner] = around(shape, static_cast<size_t>(axis));
  std::vector<Data> pieces;
  int64_t begin = 0;
  for (int64_t len : lens) {
    Data p;
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t c = begin; c < begin + len; ++c)
        for (int64_t i = 0; i < inner; ++i) p.push_back(d[static_cast<size_t>((o * extent + c) * inner + i)]);
    pieces.push_back(p);
    begin += len;
  }
  return pieces;
}

// Inverse of split: pieces of `shape` with their own extents on `axis`.
Data concat(const std::vector<Data>& pieces, const Shape& shape, int64_t axis, const std::vector<int64_t>& lens) {
  const auto [outer, extent, inner] = around(shape, static_cast<size_t>(axis));
  Data out;
  for (int64_t o = 0; o < outer; ++o)
    for (size_t k = 0; k < pieces.size(); ++k) {
      // Elements that piece k contributes per outer step. They are contiguous in the piece, so
      // step o copies the range from o * run to (o + 1) * run.
      const int64_t run = lens[k] * inner;
      out.insert(out.end(), pieces[k].begin() + o * run, pieces[k].begin() + (o + 1) * run);
    }
  return out;
}

Data transpose(const Data& d, const Shape& shape, const Perm& perm) {
  // Gather one axis at a time would be slower to write; walk output positions directly.
  const size_t rank = shape.size();
  // Strides belong to the input layout: {2, 3, 4} gives {12, 4, 1}.
  std::vector<int64_t> stride(rank, 1);
  for (size_t i = rank; i-- > 1;) stride[i - 1] = stride[i] * shape[i];
  Shape out_shape;
  for (int64_t p : perm) out_shape.push_back(shape[static_cast<size_t>(p)]);
  Data out;
  std::vector<int64_t> idx(rank, 0);
  for (int64_t n = 0; n < dims_product(shape); ++n) {
    int64_t off = 0;
    // Output axis t walks input axis perm[t], so its counter is multiplied by that axis's stride.
    // Shape {2, 3} with perm {1, 0} reads positions 0, 3, 1, 4, 2, 5.
    for (size_t t = 0; t < rank; ++t) off += idx[t] * stride[static_cast<size_t>(perm[t])];
    out.push_back(d[static_cast<size_t>(off)]);
    // Counts like an odometer: the last axis moves first, and an axis that reaches its extent
    // resets to 0 and carries into the one before it.
    for (size_t t = rank; t-- > 0;) {
      if (++idx[t] < out_shape[t]) break;
      idx[t] = 0;
    }
  }
  return out;
}

// ---- Split / Concat across a Reshape --------------------------------------------------

TEST(ChangeSplitShape, DocumentedResults) {
  struct Case {
    Shape src, target;
    int64_t src_axis, new_axis;
    std::vector<int64_t> lens;
    std::string op;
    std::optional<int64_t> axis;
    Data index;
    bool before;
  };
  // Traced for {4, 6} -> {2, 12} with lengths {2, 4}: a target row holds two source rows, at 0..5
  // and 6..11. The first piece owns 0, 1 and 6, 7, so Split gathers those first and the remaining
  // eight after them. Concat needs the inverse permutation, {0, 1, 4, 5, 6, 7, 2, 3, 8, 9, 10,
  // 11}, which puts the joined pieces back in source order.
  const Case cases[] = {
      {{4, 6}, {4, 6}, 1, 1, {2, 4}, "Split", 0, {0, 1, 2, 3}, true},
      {{4, 6},
       {24},
       1,
       0,
       {2, 4},
       "Split",
       0,
       {0, 1, 6, 7, 12, 13, 18, 19, 2, 3, 4, 5, 8, 9, 10, 11, 14, 15, 16, 17, 20, 21, 22, 23},
       false},
      {{4, 6}, {2, 12}, 1, 1, {2, 4}, "Split", 1, {0, 1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11}, false},
      {{4, 6}, {2, 12}, 1, 1, {2, 4}, "split", 1, {0, 1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11}, false},
      {{4, 6}, {2, 12}, 1, 1, {2, 4}, "SPLIT", 1, {0, 1, 6, 7, 2, 3, 4, 5, 8, 9, 10, 11}, false},
      {{4, 6}, {2, 12}, 1, 1, {2, 4}, "Concat", 1, {0, 1, 4, 5, 6, 7, 2, 3, 8, 9, 10, 11}, true},
      // Not possible: 8 is no multiple of cop_sum 3; unit shapes [6, 4] / [4, 6] share no refinement.
      {{4, 6}, {3, 8}, 1, 1, {2, 4}, "Split", std::nullopt, {}, false},
      {{6, 8}, {4, 12}, 1, 1, {4, 4}, "Split", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} {} {} {}", c.src, c.target, c.src_axis, c.new_axis, c.op));
    const GatherPlan g = gen_gather_for_change_split_shape(c.src, c.target, c.src_axis, c.new_axis, c.lens, c.op);
    EXPECT_EQ(g.gather_axis, c.axis);
    // Without a plan the axis and the index are absent together; the before flag is not checked in
    // that case.
    if (!c.axis) {
      EXPECT_FALSE(g.gather_index.has_value());
      continue;
    }
    EXPECT_EQ(*g.gather_index, c.index);
    EXPECT_EQ(g.gather_before, c.before);
  }
}

// The plan must really make the moved operator produce the same pieces.
TEST(ChangeSplitShape, PlansReproduceTheOperator) {
  struct Case {
    Shape src, target;
    int64_t src_axis, new_axis;
    std::vector<int64_t> lens;
  };
  const Case cases[] = {
      {{4, 6}, {24}, 1, 0, {2, 4}},       {{4, 6}, {2, 12}, 1, 1, {2, 4}},          {{4, 6}, {2, 12}, 1, 1, {3, 3}},
      {{2, 6, 5}, {12, 5}, 1, 0, {2, 4}}, {{3, 4, 2}, {3, 8}, 1, 1, {1, 3}},        {{8, 3}, {2, 12}, 0, 1, {2, 6}},
      {{1, 4, 6}, {1, 24}, 2, 1, {4, 2}}, {{4, 6, 1}, {2, 12, 1}, 1, 1, {2, 2, 2}}, {{6, 4}, {24}, 0, 0, {4, 2}},
      {{2, 9}, {6, 3}, 1, 0, {3, 6}},
  };
  // Counts the plans carried out, since a case without a plan is skipped and would otherwise pass
  // unnoticed.
  int found = 0;
  for (const auto& c : cases) {
    for (std::string op : {"Split", "Concat"}) {
      SCOPED_TRACE(fmt::format("{} -> {} axes {} {} lens {} {}", c.src, c.target, c.src_axis, c.new_axis, c.lens, op));
      const GatherPlan g = gen_gather_for_change_split_shape(c.src, c.target, c.src_axis, c.new_axis, c.lens, op);
      if (!g.found()) continue;
      ++found;
      // For {4, 6} -> {24} with lengths {2, 4}: gcd 2 makes 1 + 2 = 3 units, 24 / 3 = 8 elements
      // per unit, so the target lengths are {8, 16}. This comes after the found() check because
      // the division must be exact; an extent such as 8 with 3 units has no plan.
      const int64_t n = dims_product(c.src);
      // Piece k spans lens[k] / gcd units of the target axis.
      const int64_t gcd = find_gcd(c.lens);
      const int64_t units = std::accumulate(c.lens.begin(), c.lens.end(), int64_t{0}) / gcd;
      const int64_t unit = c.target[static_cast<size_t>(c.new_axis)] / units;
      std::vector<int64_t> target_lens;
      for (int64_t len : c.lens) target_lens.push_back(len / gcd * unit);
      const auto source_pieces = split(iota(n), c.src, c.src_axis, c.lens);
      // A sorted permutation is the identity, so no gather is run and the target split must
      // already give the source pieces. One comparison serves both operators because Concat is the
      // inverse of Split.
      if (std::is_sorted(g.gather_index->begin(), g.gather_index->end())) {
        // Identity: the operator moves as it is.
        EXPECT_EQ(split(iota(n), c.target, c.new_axis, target_lens), source_pieces);
      } else if (op == "Split") {
        // For Split, "before" means ahead of the Reshape, where the data still has the source
        // shape; otherwise the gather works on the target shape.
        Data moved = g.gather_before ? gather(iota(n), c.src, *g.gather_axis, *g.gather_index)
                                     : gather(iota(n), c.target, *g.gather_axis, *g.gather_index);
        EXPECT_EQ(split(moved, c.target, c.new_axis, target_lens), source_pieces);
      } else {
        // Concatenate the target-shaped pieces, gather, and read back in source shape.
        std::vector<Data> pieces = source_pieces;
        Data joined = concat(pieces, c.target, c.new_axis, target_lens);
        // For Concat the shapes swap: the joined data starts in target shape, so "before" gathers
        // there and "after" gathers once it is read back in source shape.
        Data result = g.gather_before ? gather(joined, c.target, *g.gather_axis, *g.gather_index)
                                      : gather(joined, c.src, *g.gather_axis, *g.gather_index);
        // Joining the pieces of iota(n) on the source axis would restore iota(n), so the moved
        // operator has to as well.
        EXPECT_EQ(result, iota(n));
      }
    }
  }
  // Ten cases with two operators give 20 attempts, of which at least 12 must yield a plan.
  EXPECT_GE(found, 12);
}

TEST(ChangeSplitShape, Refusals) {
  // Rejected in turn: no lengths, a zero length, a source axis beyond the rank, a negative target
  // axis (it is not counted from the end), and an operator other than Split or Concat.
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 1, 0, {}), ValueError);
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 1, 0, {2, 0}), ValueError);
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 2, 0, {2, 4}), ValueError);
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 1, -1, {2, 4}), ValueError);
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 1, 0, {2, 4}, "Slice"), ValueError);
  // Lengths that do not sum to the axis extent make the unit shapes differ in size.
  EXPECT_THROW(gen_gather_for_change_split_shape({4, 6}, {24}, 1, 0, {2, 2}), ValueError);
  // ... also where the unit shapes agree: no identity plan sized by the wrong extent.
  EXPECT_THROW(gen_gather_for_change_split_shape({1LL << 40, 6}, {2, 6}, 0, 0, {2}), ValueError);
  // Unknown (-1) or empty extents give no plan.
  EXPECT_FALSE(gen_gather_for_change_split_shape({-1, -1, 1}, {12, 2, 4}, 2, 0, {1}).found());
  // An extent of 0 ends in "no plan" and not in an exception, even though the element counts 24
  // and 0 differ.
  EXPECT_FALSE(gen_gather_for_change_split_shape({4, 6}, {0, 24}, 1, 1, {2, 4}).found());
}

// ---- Reshape-Transpose-Reshape chains -------------------------------------------------

TEST(RsTpRs, DocumentedResults) {
  struct Case {
    // An empty source shape means there is no leading Reshape, and an empty output shape means
    // there is no trailing one.
    Shape src, rs;
    Perm perm;
    Shape out;
    std::optional<int64_t> axis;
    Data index;
    bool before;
  };
  // In the first case every run of 6 is read as 2x3 and transposed, giving {0, 3, 1, 4, 2, 5}. The
  // gather goes after the chain if one output axis covers the swapped dimensions. In the third
  // case it can't: the permuted shape {2, 3, 2, 5} becomes {2, 3, 10}, which leaves the 3 apart
  // from the 2, so the gather runs on the 6 of the source shape instead.
  const Case cases[] = {
      {{2, 6}, {2, 2, 3}, {0, 2, 1}, {1, 2, 6}, 2, {0, 3, 1, 4, 2, 5}, false},
      {{2, 6}, {2, 2, 3}, {0, 2, 1}, {2, 6}, 1, {0, 3, 1, 4, 2, 5}, false},
      {{2, 6, 5}, {2, 2, 3, 5}, {0, 2, 1, 3}, {2, 3, 10}, 1, {0, 3, 1, 4, 2, 5}, true},
      {{6}, {2, 3}, {1, 0}, {6}, 0, {0, 3, 1, 4, 2, 5}, false},  // both forms possible: after wins
      {{}, {2, 1, 3}, {1, 0, 2}, {6}, std::nullopt, {}, false},  // only a size-1 axis moves
      {{}, {1, 1}, {1, 0}, {}, std::nullopt, {}, false},
      {{}, {2, 3}, {1, 0}, {}, std::nullopt, {}, false},  // no Reshape to exploit
      {{2, 3, 4}, {2, 3, 4}, {2, 1, 0}, {4, 3, 2}, std::nullopt, {}, false},
      {{}, {2, 3}, {1, 0}, {1, 6, 1}, 1, {0, 3, 1, 4, 2, 5}, false},
      {{1, 6}, {2, 3}, {1, 0}, {}, 1, {0, 3, 1, 4, 2, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.src, c.rs, c.perm, c.out));
    const GatherPlan g = gen_gather_for_rs_tp_rs(c.src, c.rs, c.perm, c.out);
    EXPECT_EQ(g.gather_axis, c.axis);
    EXPECT_EQ(g.gather_before, c.before);
    if (c.axis)
      EXPECT_EQ(*g.gather_index, c.index);
    else
      EXPECT_FALSE(g.gather_index.has_value());
  }
  // The permutation must be free of repeats and match the rank, and the source must hold as many
  // elements as the middle shape (5 against 6 throws).
  EXPECT_THROW(gen_gather_for_rs_tp_rs({}, {2, 3}, {0, 0}, {6}), ValueError);
  EXPECT_THROW(gen_gather_for_rs_tp_rs({}, {2, 3}, {1, 0, 2}, {6}), ValueError);
  EXPECT_THROW(gen_gather_for_rs_tp_rs({5}, {2, 3}, {1, 0}, {}), ValueError);
}

TEST(RsTpRs, PlansReproduceTheChain) {
  struct Case {
    Shape src, rs;
    Perm perm;
    Shape out;
  };
  const Case cases[] = {
      {{2, 6}, {2, 2, 3}, {0, 2, 1}, {1, 2, 6}}, {{2, 6, 5}, {2, 2, 3, 5}, {0, 2, 1, 3}, {2, 3, 10}},
      {{24}, {2, 3, 4}, {2, 0, 1}, {24}},        {{4, 30}, {4, 2, 3, 5}, {0, 3, 1, 2}, {4, 30}},
      {{}, {2, 3, 4, 5}, {3, 1, 2, 0}, {120}},   {{1, 12, 1}, {1, 3, 4, 1}, {0, 2, 1, 3}, {}},
      {{6, 7}, {2, 3, 7}, {1, 0, 2}, {}},        {{}, {5, 2, 3}, {0, 2, 1}, {1, 5, 1, 6}},
  };
  int found = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.src, c.rs, c.perm, c.out));
    const GatherPlan g = gen_gather_for_rs_tp_rs(c.src, c.rs, c.perm, c.out);
    if (!g.found()) continue;
    ++found;
    // The reference result needs just the transpose, since the Reshapes on either side leave the
    // flat order alone.
    const Data chain = transpose(iota(dims_product(c.rs)), c.rs, c.perm);
    // Fill in the shapes that an empty entry stands for, because the gather needs real extents:
    // the middle shape for the source, the permuted middle shape for the output.
    const Shape source = c.src.empty() ? c.rs : c.src;
    Shape final_shape = c.out;
    if (final_shape.empty())
      for (int64_t p : c.perm) final_shape.push_back(c.rs[static_cast<size_t>(p)]);
    const Data data = iota(dims_product(source));
    const Data got = g.gather_before ? gather(data, source, *g.gather_axis, *g.gather_index)
                                     : gather(data, final_shape, *g.gather_axis, *g.gather_index);
    EXPECT_EQ(got, chain);
  }
  // All eight cases must produce a plan, so the skip above can't hide a planner that gives up.
  EXPECT_EQ(found, 8);
}

}  // namespace
}  // namespace vexa
