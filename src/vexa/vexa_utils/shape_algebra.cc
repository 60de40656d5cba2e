/*
 * Works out from sizes alone how the axes of one shape correspond to those of another across a
 * Reshape, a Transpose or a broadcast. The reshape grouping cuts both shapes into consecutive runs
 * of equal product; the shape map, the merge or split test and the common refinement are all read
 * off those groups. Size-1 axes are handled apart, since moving them does not change the order of
 * the elements. No state is kept between calls.
 */
#include "vexa/vexa_utils/shape_algebra.h"

#include <cstdlib>
#include <numeric>

#include "support/format.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

bool is_one(int64_t d) { return d == 1; }

// Product of shape[begin, end).
int64_t range_product(const Shape& shape, size_t begin, size_t end) {
  // An empty range gives 1, so a 0-dimensional shape counts one element and the product before a
  // first axis, or after a last one, is 1.
  int64_t p = 1;
  for (size_t i = begin; i < end; ++i)
    if (__builtin_mul_overflow(p, shape[i], &p)) fail("the product of the shape {} overflows", shape);
  return p;
}

AxisList iota_axes(int64_t begin, int64_t end) {
  AxisList out;
  for (int64_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

__extension__ typedef __int128 i128;

// Exact non-negative fraction n/d, d > 0, kept reduced.
struct Frac {
  // The default value is 1, the neutral start for both the running ratio and the running product
  // in get_least_common_shape.
  i128 n = 1;
  i128 d = 1;
};

// Euclid's algorithm on 128-bit values. The gcd of 0 and d is d, so make_frac turns a zero into
// 0/1.
i128 gcd128(i128 a, i128 b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    i128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

Frac make_frac(i128 n, i128 d) {
  // Callers test for a whole number with d == 1, which holds only because the fraction is reduced:
  // 12/4 becomes 3/1.
  const i128 g = gcd128(n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
  return {n, d};
}

Frac mul(Frac a, i128 k) { return make_frac(a.n * k, a.d); }
Frac div(Frac a, i128 k) { return make_frac(a.n, a.d * k); }
bool less_one(Frac a) { return a.n < a.d; }
bool greater_one(Frac a) { return a.n > a.d; }

}  // namespace

int64_t dims_product(const Shape& shape) { return range_product(shape, 0, shape.size()); }

// ---- size-1 dimensions ----------------------------------------------------------------

bool squeeze_same(const Shape& shape1, const Shape& shape2) {
  return get_non_1_shape(shape1).non_1_shape == get_non_1_shape(shape2).non_1_shape;
}

// count_1[k] is the number of 1s directly before the k-th kept size, and a last entry counts the
// trailing ones, so count_1 is one longer than non_1_shape. {1, 3, 1, 1, 5} gives sizes {3, 5} and
// counts {1, 2, 0}.
Non1Shape get_non_1_shape(const Shape& shape) {
  Non1Shape out;
  int64_t ones = 0;
  for (int64_t d : shape) {
    if (is_one(d)) {
      ++ones;
    } else {
      out.non_1_shape.push_back(d);
      out.count_1.push_back(ones);
      ones = 0;
    }
  }
  out.count_1.push_back(ones);
  return out;
}

// Drops the size-1 axes from a permutation of `shape` and renumbers the rest by their position
// among the axes kept. Shape {2, 1, 3} with perm {2, 1, 0} keeps {2, 0}, which becomes {1, 0}.
Perm get_non_1_tp(const Shape& shape, const Perm& perm) {
  const auto rank = static_cast<int64_t>(shape.size());
  Perm kept;
  for (int64_t p : perm) {
    if (p < 0 || p >= rank) fail("get_non_1_tp: perm {} does not fit the shape {}", perm, shape);
    if (!is_one(shape[static_cast<size_t>(p)])) kept.push_back(p);
  }
  Perm sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t& p : kept) p = std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin();
  return kept;
}

// ---- equivalent permutations ----------------------------------------------------------

Perm get_equivalent_perm_for_reshape(const Shape& in_shape, const Shape& out_shape) {
  const bool shape_exist = !in_shape.empty() && !out_shape.empty();
  const bool is_same_len = in_shape.size() == out_shape.size();
  const bool is_squeeze_same = squeeze_same(in_shape, out_shape);
  const bool contain_1 =
      std::count(in_shape.begin(), in_shape.end(), 1) > 0 || std::count(out_shape.begin(), out_shape.end(), 1) > 0;
  const bool shape_changed = in_shape != out_shape;
  // An empty result means that no transpose is offered for this reshape. The conditions together
  // admit only a reshape that moves size-1 axes and leaves the other sizes in their order.
  if (!(shape_exist && is_same_len && is_squeeze_same && contain_1 && shape_changed)) return {};

  std::vector<bool> used(in_shape.size(), false);
  Perm out;
  for (int64_t d : out_shape) {
    // Taking the first unused axis of a matching size keeps axes of equal size in their order,
    // which is what leaves the elements in place: {1, 3, 3} to {3, 1, 3} gives {1, 0, 2}.
    for (size_t i = 0; i < in_shape.size(); ++i) {
      if (!used[i] && in_shape[i] == d) {
        used[i] = true;
        out.push_back(static_cast<int64_t>(i));
        break;
      }
    }
  }
  return out;
}

namespace {

// The input shape `perm` applies to (derived from `out_shape` when `in_shape` is absent or
// empty), checked against `perm`; none when neither shape is given.
std::optional<Shape> tp_input_shape(const Perm& perm, const std::optional<Shape>& in_shape,
                                    const std::optional<Shape>& out_shape) {
  const bool have_in = in_shape && !in_shape->empty();
  if (!have_in && !out_shape) return std::nullopt;
  const auto rank = static_cast<int64_t>(perm.size());
  std::vector<bool> seen(perm.size(), false);
  // Range and duplicates are checked first, so that the scatter below writes each input axis
  // exactly once.
  for (int64_t p : perm) {
    if (p < 0 || p >= rank || seen[static_cast<size_t>(p)])
      fail("get_equivalent_perm_for_tp: {} is not a permutation", perm);
    seen[static_cast<size_t>(p)] = true;
  }

  Shape shape;
  if (have_in) {
    shape = *in_shape;
  } else {
    if (out_shape->size() != perm.size())
      fail("get_equivalent_perm_for_tp: perm {} does not fit the output shape {}", perm, *out_shape);
    shape.resize(perm.size());
    // Output axis k is input axis perm[k], so the sizes are scattered back rather than gathered:
    // perm {2, 0, 1} with output {5, 1, 3} gives input {1, 3, 5}.
    for (size_t k = 0; k < perm.size(); ++k) shape[static_cast<size_t>(perm[k])] = (*out_shape)[k];
  }
  if (shape.size() != perm.size())
    fail("get_equivalent_perm_for_tp: perm {} does not fit the input shape {}", perm, shape);
  return shape;
}

// Marks with -1 the positions that a size-1 axis fills, where one such axis can stand for another.
// Perm {2, 0, 1} on the input shape {1, 3, 5} gives {2, -1, 1}.
Perm pattern_on(const Perm& perm, const Shape& shape) {
  Perm pattern(perm.size());
  for (size_t k = 0; k < perm.size(); ++k) pattern[k] = is_one(shape[static_cast<size_t>(perm[k])]) ? -1 : perm[k];
  return pattern;
}

}  // namespace

std::optional<Perm> equivalent_perm_pattern(const Perm& perm, const std::optional<Shape>& in_shape,
                                            const std::optional<Shape>& out_shape) {
  const std::optional<Shape> shape = tp_input_shape(perm, in_shape, out_shape);
  if (!shape) return std::nullopt;
  return pattern_on(perm, *shape);
}

std::vector<Perm> get_equivalent_perm_for_tp(const Perm& perm, const std::optional<Shape>& in_shape,
                                             const std::optional<Shape>& out_shape) {
  const std::optional<Shape> shape = tp_input_shape(perm, in_shape, out_shape);
  if (!shape) return {};
  const Perm pattern = pattern_on(perm, *shape);
  AxisList swapable_idx;
  for (size_t i = 0; i < shape->size(); ++i)
    if (is_one((*shape)[i])) swapable_idx.push_back(static_cast<int64_t>(i));
  // The loop below yields one permutation per ordering, n! for n size-1 axes, so the count is
  // bounded before the enumeration starts.
  if (static_cast<int64_t>(swapable_idx.size()) > kMaxSwappableAxes)
    fail("get_equivalent_perm_for_tp: {} size-1 axes in {} exceed the limit of {}", swapable_idx.size(), *shape,
         kMaxSwappableAxes);

  // Orderings in lexicographic order; the free entries take an ordering's elements from its end.
  std::vector<Perm> out;
  AxisList ordering = swapable_idx;
  // next_permutation reaches every ordering only from a sorted start, which swapable_idx is by
  // construction. For perm {0, 1, 2} on {1, 1, 4} the orderings {0, 1} and {1, 0} give {1, 0, 2}
  // and then {0, 1, 2}. Without size-1 axes the body runs once and gives perm itself.
  do {
    Perm p;
    p.reserve(perm.size());
    size_t take = ordering.size();
    for (int64_t v : pattern) p.push_back(v >= 0 ? v : ordering[--take]);
    out.push_back(std::move(p));
  } while (std::next_permutation(ordering.begin(), ordering.end()));
  return out;
}

// ---- reshape dimension groups ---------------------------------------------------------

ShapeMap seperate_independent_part_for_reshape(const Shape& in, const Shape& out) {
  const std::string refused = fmt::format("Can not reshape from {} to {}", in, out);
  if (dims_product(in) != dims_product(out) || in.empty()) fail(logged, "{}", refused);

  const size_t n_in = in.size();
  const size_t n_out = out.size();
  ShapeMap parts;
  size_t i = 0;
  size_t j = 0;
  // Greedy matching: the input run grows by one axis at a time until some output run starting at j
  // has the same product, which yields the shortest groups. For {2, 3, 4} to {6, 4}, 2 matches
  // nothing, 2 * 3 matches 6 and 4 matches 4, so the groups are {0, 1} with {0} and {2} with {1}.
  while (i < n_in) {
    bool formed = false;
    for (size_t k = 1; k <= n_in - i && !formed; ++k) {
      const int64_t p = range_product(in, i, i + k);
      // A size-1 input axis joins the group before it instead of opening its own. A leading one
      // has no group to join and is matched like other axes: {1, 6} to {6} forms the single group
      // {0, 1} with {0}.
      if (p == 1 && !parts.empty()) {
        parts.back().in_axes.push_back(static_cast<int64_t>(i + k - 1));
        i += k;
        formed = true;
        break;
      }
      for (size_t m = 1; m <= n_out - j; ++m) {
        if (range_product(out, j, j + m) == p) {
          parts.push_back({iota_axes(static_cast<int64_t>(i), static_cast<int64_t>(i + k)),
                           iota_axes(static_cast<int64_t>(j), static_cast<int64_t>(j + m))});
          i += k;
          j += m;
          formed = true;
          break;
        }
      }
    }
    // Only reachable with zero extents or an all-ones input against an empty output.
    if (!formed) fail(logged, "{}", refused);
  }
  // With positive sizes and equal products, the output axes left over here all have size 1. They
  // go to the last group, so each output axis belongs to one: {6} to {6, 1} gives {0} with {0, 1}.
  for (; j < n_out; ++j) parts.back().out_axes.push_back(static_cast<int64_t>(j));
  return parts;
}

// An axis counts as unchanged when an output axis has its size and the products before and after
// it agree as well, so an index along it selects the same elements. For {2, 3, 4} to {2, 3, 2, 2},
// axis 1 has 2 before it and 4 after it on both sides, and the answer is 1. A negative axis_in
// counts from the end; the first matching output axis is returned.
std::pair<bool, std::optional<int64_t>> reshape_unchanged_on_axis(const Shape& in, const Shape& out, int64_t axis_in) {
  const auto rank = static_cast<int64_t>(in.size());
  if (axis_in < -rank || axis_in >= rank)
    fail("reshape_unchanged_on_axis: axis {} out of range for the shape {}", axis_in, in);
  const auto axis = static_cast<size_t>(axis_in < 0 ? axis_in + rank : axis_in);
  const int64_t size = in[axis];
  const int64_t before = range_product(in, 0, axis);
  const int64_t after = range_product(in, axis + 1, in.size());
  for (size_t t = 0; t < out.size(); ++t) {
    if (out[t] != size) continue;
    if (range_product(out, 0, t) == before && range_product(out, t + 1, out.size()) == after)
      return {true, static_cast<int64_t>(t)};
  }
  return {false, std::nullopt};
}

Shape get_least_common_shape(const Shape& src_shape, const Shape& target_shape) {
  const int64_t total = dims_product(src_shape);
  // Answered before the grouping, which refuses the empty shape of a 0-dimensional source.
  if (total == 1) return {1};
  const ShapeMap parts = seperate_independent_part_for_reshape(src_shape, target_shape);
  // Outside the contract (zero or negative extents): no refinement.
  for (int64_t d : src_shape)
    if (d <= 0) return {};
  for (int64_t d : target_shape)
    if (d <= 0) return {};

  // Lays the source and target sizes of a group along one line and cuts at the boundaries of both.
  // For {4, 6} to {8, 3}, 4 is taken whole, 2 completes the 8 and 3 remains, giving {4, 2, 3}.
  std::vector<Frac> pieces;
  for (const IndependentPart& part : parts) {
    Frac r;  // source sizes taken so far / target sizes taken so far
    size_t q = 0;
    for (int64_t ax : part.in_axes) {
      const int64_t d = src_shape[static_cast<size_t>(ax)];
      const Frac n = mul(r, d);
      // A ratio below 1 means the last target size is still partly open. The source size either
      // overshoots it, and only the missing factor 1/r is cut off, or fits inside and is taken
      // whole.
      if (less_one(r)) pieces.push_back(greater_one(n) ? Frac{r.d, r.n} : Frac{d, 1});
      r = n;
      while (greater_one(r)) {
        if (q == part.out_axes.size()) return {};
        const int64_t v = target_shape[static_cast<size_t>(part.out_axes[q++])];
        const Frac z = div(r, v);
        // A target size larger than the source factor still left takes that whole factor and stays
        // open for the next source axis; otherwise the target size is cut off in full.
        pieces.push_back(less_one(z) ? r : Frac{v, 1});
        r = z;
      }
    }
  }

  // The pieces multiply back to the element count exactly when every one is whole.
  Frac prod;
  for (const Frac& f : pieces) {
    prod = make_frac(prod.n * f.n, prod.d * f.d);
    if (prod.n > (static_cast<i128>(1) << 100) || prod.d > (static_cast<i128>(1) << 100)) return {};
  }
  if (prod.d != 1 || prod.n != total) return {};
  Shape out;
  out.reserve(pieces.size());
  for (const Frac& f : pieces) {
    // Needed besides the product test: {2, 3} to {3, 2} gives the pieces 2, 3/2 and 2, whose
    // product is 6 although one is not whole. No common refinement exists there, and the result is
    // empty.
    if (f.d != 1) return {};
    out.push_back(static_cast<int64_t>(f.n));
  }
  return out;
}

ShapeMap calc_shape_map(const Shape& shape1, const Shape& shape2, bool ignore_one) {
  ShapeMap map = seperate_independent_part_for_reshape(shape1, shape2);
  // The axes are removed only after grouping, so a group made of 1s alone stays in the map with
  // empty lists: {1, 2} to {1, 2} still has two groups.
  if (ignore_one) {
    for (IndependentPart& part : map) {
      std::erase_if(part.in_axes, [&](int64_t a) { return is_one(shape1[static_cast<size_t>(a)]); });
      std::erase_if(part.out_axes, [&](int64_t a) { return is_one(shape2[static_cast<size_t>(a)]); });
    }
  }
  return map;
}

MergeSplit merge_split_dim_in_reshape(const Shape& in, const Shape& out, int64_t axis_in) {
  ShapeMap map = seperate_independent_part_for_reshape(in, out);
  auto it = std::find_if(map.begin(), map.end(), [&](const IndependentPart& p) {
    return std::find(p.in_axes.begin(), p.in_axes.end(), axis_in) != p.in_axes.end();
  });
  // An axis found in no group selects the last one. map.back() exists because the grouping refuses
  // an empty input shape.
  IndependentPart& part = it == map.end() ? map.back() : *it;
  auto non_1 = [](const Shape& shape, const AxisList& axes) {
    return std::count_if(axes.begin(), axes.end(), [&](int64_t a) { return !is_one(shape[static_cast<size_t>(a)]); });
  };
  // Two or more real sizes on both sides are neither a plain merge nor a plain split: {2, 6} to
  // {3, 4} is one group and gives false. {2, 3, 4} to {6, 4} with axis 0 gives true with {0, 1}
  // and {0}.
  if (non_1(in, part.in_axes) >= 2 && non_1(out, part.out_axes) >= 2) return {false, {}, {}};
  return {true, std::move(part.in_axes), std::move(part.out_axes)};
}

// ---- broadcasting ---------------------------------------------------------------------

bool can_broadcast_to(const Shape& from_shape, const Shape& to_shape) {
  if (from_shape.empty() || to_shape.empty()) return false;
  if (to_shape.size() < from_shape.size()) return false;
  for (size_t k = 0; k < from_shape.size(); ++k) {
    // Sizes are compared from the last axis back, and only from_shape may stretch: {3} to {1} is
    // false, {1} to {3} is true.
    const int64_t f = from_shape[from_shape.size() - 1 - k];
    if (f != 1 && f != to_shape[to_shape.size() - 1 - k]) return false;
  }
  return true;
}

std::pair<Shape, Shape> squeeze_broadcast_dims(const Shape& shape_1, const Shape& shape_2) {
  if (shape_1.size() != shape_2.size())
    fail("squeeze_broadcast_dims: the shapes {} and {} differ in rank", shape_1, shape_2);
  for (size_t k = 0; k < shape_1.size(); ++k) {
    const int64_t s1 = shape_1[k];
    const int64_t s2 = shape_2[k];
    if (s1 != s2 && s1 != 1 && s2 != 1)
      fail(logged, "The two input shape {} and {} can not be broadcast!", shape_1, shape_2);
  }

  // Dim types: 0 equal (not 1), 1 shape_2 broadcast, 2 shape_1 broadcast, 3 both 1 / none yet.
  Shape squeezed_1;
  Shape squeezed_2;
  Shape cache_1;
  Shape cache_2;
  // Neighbouring axes of one dim type collapse into their product on each side: {2, 3, 1, 1} with
  // {2, 3, 4, 5} becomes {6, 1} with {6, 20}.
  auto close_group = [&] {
    squeezed_1.push_back(dims_product(cache_1));
    squeezed_2.push_back(dims_product(cache_2));
    cache_1.clear();
    cache_2.clear();
  };
  int last_dim_type = 3;
  for (size_t k = 0; k < shape_1.size(); ++k) {
    const int64_t d1 = shape_1[k];
    const int64_t d2 = shape_2[k];
    int current = (d1 == 1 && d2 == 1) ? 3 : d1 == d2 ? 0 : d1 > d2 ? 1 : 2;
    // A pair of 1s takes the type of the open group and so never splits it. Leading pairs leave
    // the type at 3 until the first other axis sets it, so they merge into that axis's group.
    if (current == 3) current = last_dim_type;
    if (last_dim_type == 3) last_dim_type = current;
    if (current != last_dim_type) close_group();
    cache_1.push_back(d1);
    cache_2.push_back(d2);
    // No change of type follows the last axis, so its group has to be closed here.
    if (k + 1 == shape_1.size()) close_group();
    last_dim_type = current;
  }
  return {squeezed_1, squeezed_2};
}

// ---- small helpers --------------------------------------------------------------------

int64_t find_gcd(const std::vector<int64_t>& list) {
  if (list.empty()) fail("find_gcd: empty list");
  int64_t g = list.front();
  // std::gcd(0, x) is the absolute value of x, so a zero leaves the divisor of the others: {0, 4,
  // 6} gives 2.
  for (size_t i = 1; i < list.size(); ++i) g = std::gcd(g, list[i]);
  return g;
}

}  // namespace vexa
