// Edge cases of the tensor kernels that ONNX's node cases leave out: rank-0 and empty
// tensors, negative axes, extreme integers, out-of-range model data, version forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "../common/graph_runner.h"
#include "../common/node_builder.h"
#include "evaluator/kernel.h"

namespace vexa::test {
using namespace session;
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One table row, filled by position. An empty `error` means the run must succeed and match `want`;
// otherwise `want` is ignored. Rows for older operator forms write `{}` for the error just to
// reach `opset`, so a field inserted in the middle would shift the existing rows.
struct Case {
  std::string name;
  Node node;
  std::vector<Array> inputs;
  std::vector<Array> want;  // expected outputs, or
  std::string error = {};   // a fragment of the expected error
  int opset = 17;
};

std::vector<Array> run(const Case& c) { return run_node(c.node.proto(), c.opset, c.inputs); }

// Type and shape come first: a mismatch returns at once, which keeps the element loop from
// indexing past the shorter vector.
void expect_array(const Array& got, const Array& want) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype()));
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape()));
  if (!is_float_dtype(want.dtype())) {
    // Compared as int64, not double, because kMax and kMax - 1 round to the same double.
    EXPECT_EQ(got.to_vector<int64_t>(), want.to_vector<int64_t>());
    return;
  }
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  for (size_t i = 0; i < g.size(); ++i) {
    // NaN differs from itself and inf - inf is NaN, so both need their own test ahead of the
    // tolerance. For a wanted 1000 that tolerance is about 0.001.
    if (std::isnan(w[i]))
      EXPECT_TRUE(std::isnan(g[i])) << "element " << i;
    else if (std::isinf(w[i]))
      EXPECT_EQ(g[i], w[i]) << "element " << i;
    else
      EXPECT_NEAR(g[i], w[i], 1e-6 * std::fabs(w[i]) + 1e-7) << "element " << i;
  }
}

// Runs the rows in order and names the row in its failures. A row that raises an unexpected
// ValueError, or misses its expected one, is reported and the loop goes on; an exception of
// another type leaves the function and ends the whole test.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      try {
        run(c);
        ADD_FAILURE() << "no error, expected one with '" << c.error << "'";
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
      }
      continue;
    }
    std::vector<Array> got;
    try {
      got = run(c);
    } catch (const ValueError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // `want` may list just the leading outputs. A failed ASSERT returns from check, so the
    // remaining rows do not run.
    ASSERT_GE(got.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE("output " + std::to_string(i));
      expect_array(got[i], c.want[i]);
    }
  }
}

// Element values equal their flat positions, so an expected output reads as a list of source
// positions: arange(6, {2, 3}) has rows 0 1 2 and 3 4 5. n must be the product of the shape, and
// floats hold such integers exactly up to 2^24.
Array arange(int64_t n, Shape s) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
  return F(v, std::move(s));
}

Array I32(std::vector<int32_t> v) { return Array::from_vector(v); }

// Reshape rows on {2, 3, 4}: a 0 copies the input dimension at the same index and -1 takes what is
// left, so {0, -1} gives {2, 12} and {4, 0, -1} gives {4, 3, 2}. With allowzero a 0 is a real
// length: {0, 3} becomes {3, 0}, where copying would give {3, 3}, nine elements from none.
TEST(TensorKernels, ShapeOps) {
  // Unsqueeze counts axes in the output's rank. Two elements with axes {-1, 0} give rank 3, so -1
  // is axis 2 and the shape is {1, 2, 1}; axes {0, -3} name one axis twice and must fail. Shape
  // with start -1 yields {4} here, while start 5 is clipped to the rank and yields nothing.
  const Array x = arange(24, {2, 3, 4});
  // Expand broadcasts in both directions: {3, 1} against {2, 1, 2} gives {2, 3, 2}. The absurd
  // rows must end in an error, not a wrapped size: 2^20 x 2^20 floats are 2^42 bytes, kMax repeats
  // of two elements pass int64, and a blocksize of 2^40 squares to 2^80 although its input is
  // empty. DepthToSpace with blocksize 2 needs channels in multiples of 4, which 6 is not.
  check({
      {"reshape 0 copies the dimension", Node("Reshape", 2), {x, I({0, -1})}, {x.reshape({2, 12})}},
      {"reshape allowzero keeps 0", Node("Reshape", 2).i("allowzero", 1), {F({}, {0, 3}), I({3, 0})}, {F({}, {3, 0})}},
      {"reshape two -1", Node("Reshape", 2), {x, I({-1, -1})}, {}, "more than one -1"},
      {"reshape 0 beyond rank", Node("Reshape", 2), {x, I({2, 3, 4, 0})}, {}, "is 0 but the input has rank"},
      {"reshape size mismatch", Node("Reshape", 2), {x, I({5, -1})}, {}, "cannot reshape"},
      {"reshape allowzero 0 and -1",
       Node("Reshape", 2).i("allowzero", 1),
       {F({}, {0, 3}), I({0, -1})},
       {},
       "both 0 and -1"},
      {"reshape attribute form", Node("Reshape", 1).ints("shape", {4, 0, -1}), {x}, {x.reshape({4, 3, 2})}, {}, 4},
      {"squeeze of a non-unit axis", Node("Squeeze", 2), {x, I({1})}, {}, "cannot squeeze axis 1 of size 3"},
      {"squeeze negative axis attribute",
       Node("Squeeze", 1).ints("axes", {-1}),
       {F({1, 2, 3}, {3, 1})},
       {F({1, 2, 3})},
       {},
       11},
      {"squeeze all unit axes", Node("Squeeze", 1), {F({7}, {1, 1})}, {Array::scalar<float>(7)}},
      {"unsqueeze negative axes", Node("Unsqueeze", 2), {F({1, 2}), I({-1, 0})}, {F({1, 2}, {1, 2, 1})}},
      {"unsqueeze repeated axis", Node("Unsqueeze", 2), {F({1, 2}), I({0, -3})}, {}, "repeated"},
      {"unsqueeze of a scalar", Node("Unsqueeze", 1).ints("axes", {0}), {Array::scalar<float>(5)}, {F({5})}, {}, 11},
      {"flatten axis 0", Node("Flatten", 1).i("axis", 0), {x}, {x.reshape({1, 24})}},
      {"flatten of a scalar", Node("Flatten", 1).i("axis", 0), {Array::scalar<float>(5)}, {F({5}, {1, 1})}},
      {"transpose perm",
       Node("Transpose", 1).ints("perm", {2, 0, 1}),
       {x},
       {F({0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}, {4, 2, 3})}},
      {"transpose bad perm", Node("Transpose", 1).ints("perm", {0, 0, 1}), {x}, {}, "not a permutation"},
      {"transpose of a scalar", Node("Transpose", 1), {Array::scalar<float>(2)}, {Array::scalar<float>(2)}},
      {"expand both ways",
       Node("Expand", 2),
       {F({1, 2, 3}, {3, 1}), I({2, 1, 2})},
       {F({1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}, {2, 3, 2})}},
      {"expand incompatible", Node("Expand", 2), {F({1, 2, 3}), I({2})}, {}, "cannot be broadcast"},
      {"expand negative", Node("Expand", 2), {F({1}), I({-2})}, {}, "negative dimension"},
      {"expand absurd", Node("Expand", 2), {F({1}), I({1 << 20, 1 << 20})}, {}, "exceeds 4294967296 bytes"},
      {"tile", Node("Tile", 2), {F({1, 2}, {1, 2}), I({2, 2})}, {F({1, 2, 1, 2, 1, 2, 1, 2}, {2, 4})}},
      {"tile zero", Node("Tile", 2), {F({1, 2}, {1, 2}), I({3, 0})}, {F({}, {3, 0})}},
      {"tile negative", Node("Tile", 2), {F({1, 2}), I({-1})}, {}, "negative"},
      {"tile wrong count", Node("Tile", 2), {F({1, 2}), I({1, 1})}, {}, "2 repeats for an input of rank 1"},
      {"tile absurd", Node("Tile", 2), {F({1, 2}), I({kMax})}, {}, "too large"},
      {"tile first form", Node("Tile", 3), {F({1, 2}, {1, 2}), I({2}), I({0})}, {F({1, 2, 1, 2}, {2, 2})}, {}, 5},
      {"depth to space channels",
       Node("DepthToSpace", 1).i("blocksize", 2),
       {arange(6, {1, 6, 1, 1})},
       {},
       "not a multiple"},
      {"space to depth rank", Node("SpaceToDepth", 1).i("blocksize", 2), {arange(4, {4})}, {}, "rank 4"},
      {"space to depth absurd blocksize",
       Node("SpaceToDepth", 1).i("blocksize", int64_t{1} << 40),
       {F({}, {1, 1, 0, 0})},
       {},
       "blocksize 1099511627776 is too large"},
      {"shape start from the end", Node("Shape", 1).i("start", -1), {x}, {I({4})}},
      {"shape clipped to empty", Node("Shape", 1).i("start", 5), {x}, {I({})}},
      {"shape of a scalar", Node("Shape", 1), {Array::scalar<float>(1)}, {I({})}},
      {"size of an empty tensor", Node("Size", 1), {F({}, {0, 3})}, {Array::scalar<int64_t>(0)}},
  });
}

// These operators change just the shape, so their output must point at the input's memory. The
// table holds copies of x, so the test also relies on a copied Array keeping its buffer.
TEST(TensorKernels, ViewsShareTheInputBuffer) {
  const Array x = arange(6, {1, 2, 3});
  const std::vector<std::pair<Node, std::vector<Array>>> cases = {
      {Node("Reshape", 2), {x, I({3, 2})}},
      {Node("Squeeze", 2), {x, I({0})}},
      {Node("Unsqueeze", 2), {x, I({0})}},
      {Node("Flatten", 1), {x}},
  };
  for (const auto& [node, inputs] : cases) {
    SCOPED_TRACE(node.proto().op_type());
    std::vector<const Array*> ins;
    for (const Array& a : inputs) ins.push_back(&a);
    EXPECT_TRUE(call_kernel(node.proto(), 17, ins).at(0).shares_buffer_with(x));
  }
}

// Slice rows on five elements. Walking backwards, the end is clamped to one before the first
// element, so start -1 (element 4), end kMin and step -1 yield 4 3 2 1 0; start 10 is clamped to
// 4, and step -2 yields 4 2 0. With step kMin or kMax one element fits; negating kMin to count the
// steps would overflow int64.
TEST(TensorKernels, ConcatSplitSlice) {
  const Array x = arange(5, {5});
  const Array m = arange(6, {2, 3});
  // The split sizes {4, -1} sum to 3, the length of the axis, so a check of the sum alone would
  // accept them; the row demands a range check as well. Sizes {1, 2} on the last axis of m give
  // the column 0 3 and the block 1 2 4 5. Slice axes 1 and -1 are the same axis on rank 2 and
  // count as repeated.
  check({
      {"concat with an empty input",
       Node("Concat", 2).i("axis", 0),
       {F({}, {0, 2}), F({1, 2}, {1, 2})},
       {F({1, 2}, {1, 2})}},
      {"concat negative axis",
       Node("Concat", 2).i("axis", -1),
       {m, m},
       {F({0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}, {2, 6})}},
      {"concat shape mismatch", Node("Concat", 2).i("axis", 0), {m, arange(4, {2, 2})}, {}, "does not match"},
      {"concat without an axis", Node("Concat", 2), {m, m}, {}, "needs the axis attribute"},
      {"concat of scalars",
       Node("Concat", 2).i("axis", 0),
       {Array::scalar<float>(1), Array::scalar<float>(2)},
       {},
       "rank-0"},
      {"split uneven", Node("Split", 1, 2).i("axis", 1), {m}, {}, "cannot be split into 2 equal parts"},
      {"split bad sum", Node("Split", 2, 2).i("axis", 1), {m, I({1, 1})}, {}, "does not sum"},
      {"split negative entry", Node("Split", 2, 2).i("axis", 1), {m, I({4, -1})}, {}, "out of range"},
      {"split attribute form",
       Node("Split", 1, 2).i("axis", -1).ints("split", {1, 2}),
       {m},
       {F({0, 3}, {2, 1}), F({1, 2, 4, 5}, {2, 2})},
       {},
       11},
      {"split first form input", Node("Split", 2, 2), {x, I({2, 3})}, {F({0, 1}), F({2, 3, 4})}, {}, 1},
      {"slice full reverse", Node("Slice", 5), {x, I({-1}), I({kMin}), I({0}), I({-1})}, {F({4, 3, 2, 1, 0})}},
      {"slice reverse with steps", Node("Slice", 5), {x, I({10}), I({-10}), I({0}), I({-2})}, {F({4, 2, 0})}},
      {"slice most negative step", Node("Slice", 5), {x, I({4}), I({kMin}), I({0}), I({kMin})}, {F({4})}},
      {"slice huge step", Node("Slice", 5), {x, I({0}), I({kMax}), I({0}), I({kMax})}, {F({0})}},
      {"slice start after end", Node("Slice", 3), {x, I({3}), I({1})}, {F({})}},
      {"slice empty axis backwards", Node("Slice", 5), {F({}), I({-1}), I({-10}), I({0}), I({-1})}, {F({})}},
      {"slice zero step", Node("Slice", 5), {x, I({0}), I({5}), I({0}), I({0})}, {}, "step of axis 0 is 0"},
      {"slice repeated axes", Node("Slice", 4), {m, I({0, 0}), I({1, 1}), I({1, -1})}, {}, "repeated"},
      {"slice axis out of range", Node("Slice", 4), {m, I({0}), I({1}), I({2})}, {}, "out of range"},
      {"slice lengths differ", Node("Slice", 3), {m, I({0, 0}), I({1})}, {}, "starts has 2 entries but ends has 1"},
      {"slice int32 inputs", Node("Slice", 4), {m, I32({1}), I32({-1}), I32({-1})}, {F({1, 4}, {2, 1})}},
      {"slice attribute form",
       Node("Slice", 1).ints("starts", {1}).ints("ends", {1000}).ints("axes", {1}),
       {m},
       {F({1, 2, 4, 5}, {2, 2})},
       {},
       9},
  });
}

// Gather rows on d, whose rows are 0 1, 2 3 and 4 5. Indices run from -3 to 2 on axis 0, so -4 and
// 3 fail. A scalar index -1 drops the axis and gives 4 5; indices of shape {1, 2} on axis 1 put
// that shape in its place, {3, 1, 2}. GatherND's tuple {-1, -2} means row 2, column 0, the value
// 4.
TEST(TensorKernels, GatherScatter) {
  // Scatter rows with repeated indices: at opset 11, -1 and 1 both name element 1 of two, and the
  // later update 3 stays. With add both updates land, 2 + 3 = 5. The int32 product 2^30 * 4 is
  // 2^32, which wraps to 0, and the following factor 1 keeps it there.
  const Array d = arange(6, {3, 2});
  // OneHot with depth 3 reads -1 as position 2 at opset 17, while at 10 it lies outside and the
  // row stays off, as 5 does. Unique treats the two NaNs as one value sorted last, so {2, NaN, 1,
  // 2, NaN} gives counts 1 2 2; unsorted {3, 1, 3, 2} keeps the order of first appearance, 3 1 2.
  // Compress accepts a condition longer than the axis if the surplus entries are false.
  check({
      {"gather index past the end",
       Node("Gather", 2),
       {d, I({3})},
       {},
       "index 3 is out of range for an axis of size 3"},
      {"gather index before the start", Node("Gather", 2), {d, I({-4})}, {}, "index -4 is out of range"},
      {"gather scalar index", Node("Gather", 2), {d, Array::scalar<int64_t>(-1)}, {F({4, 5})}},
      {"gather int32 indices axis 1",
       Node("Gather", 2).i("axis", 1),
       {d, Array::from_vector<int32_t>({1, 0}, {1, 2})},
       {F({1, 0, 3, 2, 5, 4}, {3, 1, 2})}},
      {"gather no indices", Node("Gather", 2), {d, I({})}, {F({}, {0, 2})}},
      {"gather from a scalar", Node("Gather", 2), {Array::scalar<float>(1), I({0})}, {}, "out of range for rank 0"},
      {"gather float indices", Node("Gather", 2), {d, F({0})}, {}, "integer tensor"},
      {"gather elements out of range",
       Node("GatherElements", 2).i("axis", 1),
       {d, I({0, 2}, {1, 2})},
       {},
       "index 2 is out of range"},
      {"gather elements larger indices", Node("GatherElements", 2), {d, I({0, 0, 0}, {1, 3})}, {}, "exceeds"},
      {"gather nd out of range", Node("GatherND", 2), {d, I({1, 2}, {1, 2})}, {}, "index 2 is out of range"},
      {"gather nd negative", Node("GatherND", 2), {d, I({-1, -2}, {1, 2})}, {F({4})}},
      {"gather nd batch dims too many",
       Node("GatherND", 2).i("batch_dims", 2),
       {d, I({0, 0}, {1, 2})},
       {},
       "batch_dims 2 is out of range"},
      {"gather nd tuple too long", Node("GatherND", 2), {d, I({0, 0, 0}, {1, 3})}, {}, "last axis 3 is out of range"},
      {"scatter elements out of range",
       Node("ScatterElements", 3),
       {d, I({3}, {1, 1}), F({9}, {1, 1})},
       {},
       "index 3 is out of range"},
      {"scatter elements int32 product wraps",
       Node("ScatterElements", 3).s("reduction", "mul"),
       {I32({1 << 30}), I({0, 0}), I32({4, 1})},
       {I32({0})}},
      {"scatter elements unknown reduction",
       Node("ScatterElements", 3).s("reduction", "max"),
       {d, I({0}, {1, 1}), F({1}, {1, 1})},
       {},
       "unknown reduction 'max'"},
      {"scatter elements before reductions",
       Node("ScatterElements", 3),
       {F({0, 0}), I({-1, 1}), F({2, 3})},
       {F({0, 3})},
       {},
       11},
      {"deprecated scatter",
       Node("Scatter", 3).i("axis", 1),
       {d, I({1}, {1, 1}), F({9}, {1, 1})},
       {F({0, 9, 2, 3, 4, 5}, {3, 2})},
       {},
       10},
      {"scatter nd out of range",
       Node("ScatterND", 3),
       {d, I({-4}, {1, 1}), F({1, 1}, {1, 2})},
       {},
       "index -4 is out of range"},
      {"scatter nd bad updates", Node("ScatterND", 3), {d, I({0}, {1, 1}), F({1}, {1, 1})}, {}, "should be (1, 2)"},
      {"scatter nd adds duplicates",
       Node("ScatterND", 3).s("reduction", "add"),
       {F({0, 0, 0}), I({1, 1}, {2, 1}), F({2, 3})},
       {F({0, 5, 0})}},
      {"onehot depth 0", Node("OneHot", 3), {I({0}), Array::scalar<int64_t>(0), F({0, 1})}, {}, "depth 0"},
      {"onehot outside is all off",
       Node("OneHot", 3),
       {I({5, -1}), Array::scalar<float>(3), F({0, 1})},
       {F({0, 0, 0, 0, 0, 1}, {2, 3})}},
      {"onehot negative before 11",
       Node("OneHot", 3),
       {I({-1}), Array::scalar<float>(3), F({0, 1})},
       {F({0, 0, 0}, {1, 3})},
       {},
       10},
      {"onehot axis 0 of a scalar",
       Node("OneHot", 3).i("axis", 0),
       {Array::scalar<int64_t>(1), I({2}), I({-1, 7})},
       {I({-1, 7})}},
      {"onehot absurd depth", Node("OneHot", 3), {I({0}), Array::scalar<float>(1e30f), F({0, 1})}, {}, "out of range"},
      {"nonzero of a scalar", Node("NonZero", 1), {Array::scalar<float>(5)}, {I({0}, {1, 1})}},
      {"nonzero of zero scalar", Node("NonZero", 1), {Array::scalar<float>(0)}, {I({}, {1, 0})}},
      {"compress false beyond the axis", Node("Compress", 2), {F({1, 2, 3}), B({true, false, false, false})}, {F({1})}},
      {"compress true beyond the axis",
       Node("Compress", 2),
       {F({1, 2, 3}), B({false, false, false, true})},
       {},
       "beyond the axis size 3"},
      {"unique with NaNs",
       Node("Unique", 1, 4),
       {F({2, kNaN, 1, 2, kNaN})},
       {F({1, 2, kNaN}), I({2, 0, 1}), I({1, 2, 0, 1, 2}), I({1, 2, 2})}},
      {"unique unsorted",
       Node("Unique", 1, 4).i("sorted", 0),
       {I({3, 1, 3, 2})},
       {I({3, 1, 2}), I({0, 1, 3}), I({0, 1, 0, 2}), I({2, 1, 1})}},
      {"unique of nothing", Node("Unique", 1, 4), {F({})}, {F({}), I({}), I({}), I({})}},
      {"reverse sequence too long", Node("ReverseSequence", 2), {d, I({4, 1})}, {}, "out of range [0, 3]"},
      {"reverse sequence batch count", Node("ReverseSequence", 2), {d, I({1})}, {}, "1 entries for a batch of 2"},
  });
}

// Pads list the starts of the axes, then the ends, and negative entries crop: {-1, -2} on five
// elements leaves 2 3, and {-4, 2} keeps the 5 and appends two fills. {-3, -3} would leave length
// -1 and must fail. Two kMax pads must be refused without relying on their sum, which does not fit
// in int64.
TEST(TensorKernels, Pad) {
  // Reflection is periodic when a pad is longer than the input. Three elements repeat every 2 * (3
  // - 1) = 4 positions, so position -4 reads element 0 and -1 reads element 1, giving 1 2 3 2
  // before the input. One element would have period 0, so it is a case of its own: the element is
  // repeated.
  const Array x = F({1, 2, 3, 4, 5});
  // An empty axis has no edge element to copy, so edge mode fails there while constant mode fills.
  // In the row that widens an empty output, the crop leaves 0 rows but the other axis grows to 2 +
  // 2^31 columns, more than 8 GB of floats in one row; the size limit must apply although the
  // product is 0.
  check({
      {"negative pads crop", Node("Pad", 2), {x, I({-1, -2})}, {F({2, 3})}},
      {"crop and pad", Node("Pad", 3), {x, I({-4, 2}), F({9})}, {F({5, 9, 9})}},
      {"reflect past the size",
       Node("Pad", 2).s("mode", "reflect"),
       {F({1, 2, 3}), I({4, 4})},
       {F({1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3})}},
      {"reflect of one element", Node("Pad", 2).s("mode", "reflect"), {F({7}), I({2, 1})}, {F({7, 7, 7, 7})}},
      {"edge in two axes",
       Node("Pad", 2).s("mode", "edge"),
       {F({1, 2, 3, 4}, {2, 2}), I({1, 0, 0, 2})},
       {F({1, 2, 2, 2, 1, 2, 2, 2, 3, 4, 4, 4}, {3, 4})}},
      {"edge of an empty axis", Node("Pad", 2).s("mode", "edge"), {F({}), I({1, 1})}, {}, "empty axis"},
      {"constant of an empty axis", Node("Pad", 3), {F({}), I({1, 1}), F({4})}, {F({4, 4})}},
      {"pads below the size", Node("Pad", 2), {x, I({-3, -3})}, {}, "out of range"},
      {"pads absurd", Node("Pad", 2), {x, I({kMax, kMax})}, {}, "out of range"},
      {"pads widen an empty output",
       Node("Pad", 2),
       {F({1, 2}, {1, 2}), I({-1, 0, 0, int64_t{1} << 31})},
       {},
       "exceeds 4294967296 bytes"},
      {"pads count", Node("Pad", 2), {x, I({1})}, {}, "pads has 1 entries for an input of rank 1"},
      {"unknown mode", Node("Pad", 2).s("mode", "wrap"), {x, I({1, 1})}, {}, "unknown mode 'wrap'"},
      {"pad of a scalar", Node("Pad", 2), {Array::scalar<float>(3), I({})}, {Array::scalar<float>(3)}},
      {"attribute form on integers",
       Node("Pad", 1).ints("pads", {1, 0}).f("value", 7),
       {I32({1, 2})},
       {I32({7, 1, 2})},
       {},
       10},
      {"first form", Node("Pad", 1).ints("paddings", {0, 1}), {F({1})}, {F({1, 0})}, {}, 1},
  });
}

// Resize rows either must be refused, such as scales of 0, NaN or 1e30, or hinge on rounding. By
// fractional scales the output length is the floor, so width 4 by 0.6 is 2.4 and gives 2 elements;
// aligned corners then read positions 0 and 3. Length 4 by 0.8 gives 3 elements, at 0, 1.5 and 3.
TEST(TensorKernels, Resize) {
  const Array img = arange(8, {1, 1, 2, 4});
  // 2^60 + 1 needs 61 significant bits, more than a double's 53, so a kernel that passed integers
  // through floating point would return 2^60 here.
  const Array big = I({(int64_t{1} << 60) + 1, 3}, {1, 2});
  const Node r11("Resize", {"x0", "x1", "x2"}, {"y0"});
  // An empty name marks an absent input but keeps its place, so x3 stays at index 3; the rows put
  // `{}` there to keep the arrays lined up.
  const Node r11s("Resize", {"x0", "", "", "x3"}, {"y0"});
  // The opset 10 row rounds the source position up: 1 / 0.6 = 1.67 becomes 2, so it reads 0 2.
  // Linear upsampling of {1, 3} by 2 reads positions 0, 0.5, 1 and 1.5; the last has no right
  // neighbour and repeats the edge, giving 1 2 3 3.
  check({
      {"zero scale", r11, {img, F({}), F({1, 1, 0, 1})}, {}, "scale 0 of axis 2 is out of range"},
      {"NaN scale", r11, {img, F({}), F({1, 1, kNaN, 1})}, {}, "out of range"},
      {"absurd scale", r11, {img, F({}), F({1, 1, 1, 1e30f})}, {}, "out of range"},
      {"scale count", r11, {img, F({}), F({2, 2})}, {}, "scales has 2 entries"},
      {"scales and sizes", Node("Resize", 4), {img, F({}), F({1, 1, 1, 1}), I({1, 1, 2, 4})}, {}, "not both"},
      {"negative size", r11s, {img, {}, {}, I({1, 1, -2, 4})}, {}, "negative"},
      {"unknown coordinate mode",
       Node("Resize", 3).s("coordinate_transformation_mode", "x"),
       {img, F({}), F({1, 1, 1, 1})},
       {},
       "unknown coordinate_transformation_mode"},
      {"nearest on int64 is exact",
       Node("Resize", 3),
       {big, F({}), F({1, 2})},
       {I({(int64_t{1} << 60) + 1, (int64_t{1} << 60) + 1, 3, 3}, {1, 4})}},
      // ONNX's stored data for these two align the corners to 2.4 and 3.2 elements.
      {"align_corners by fractional scales aligns the output's corners",
       Node("Resize", 3).s("mode", "linear").s("coordinate_transformation_mode", "align_corners"),
       {arange(8, {1, 1, 2, 4}), F({}), F({1, 1, 0.6f, 0.6f})},
       {F({0, 3}, {1, 1, 1, 2})}},
      {"cubic align_corners by fractional scales aligns the output's corners",
       Node("Resize", 3).s("mode", "cubic").s("coordinate_transformation_mode", "align_corners"),
       {arange(16, {1, 1, 4, 4}), F({}), F({1, 1, 0.8f, 0.8f})},
       {F({0, 1.5f, 3, 6, 7.5f, 9, 12, 13.5f, 15}, {1, 1, 3, 3})}},
      // In float32, as ONNX Runtime computes it, output 6 reads (6 + 0.5) / 1.3f - 0.5 = 4.5
      // exactly: the tie goes to 4 (in double it lies above 4.5 and took 5).
      {"nearest by 1.3 decides a float32 tie by its nearest mode",
       Node("Resize", 3),
       {arange(7, {1, 1, 1, 7}), F({}), F({1, 1, 1, 1.3f})},
       {F({0, 1, 1, 2, 3, 4, 4, 5, 6}, {1, 1, 1, 9})}},
      // A float32 coordinate within 1e-6 of k + 0.5, its rounding error where the exact one is
      // the tie, goes as the nearest mode decides; ONNX Runtime's outputs.
      {"nearest asymmetric by sizes 7 to 2: 1 / (2 / 7.0f) = 3.4999998 is the tie, ceil takes 4",
       Node("Resize", {"x0", "", "", "x3"}, {"y0"})
           .s("coordinate_transformation_mode", "asymmetric")
           .s("nearest_mode", "round_prefer_ceil"),
       {arange(7, {1, 7}), {}, {}, I({1, 2})},
       {F({0, 4}, {1, 2})}},
      {"nearest pytorch_half_pixel by sizes 22 to 13: 6.5 / (13 / 22.0f) - 0.5 = 10.500001 is the tie, floor "
       "takes 10",
       Node("Resize", {"x0", "", "", "x3"}, {"y0"}).s("coordinate_transformation_mode", "pytorch_half_pixel"),
       {arange(22, {1, 22}), {}, {}, I({1, 13})},
       {F({0, 2, 4, 5, 7, 9, 10, 12, 14, 16, 17, 19, 21}, {1, 13})}},
      {"nearest asymmetric: 1 ulp below 15.5 is the tie, ceil takes 16",
       Node("Resize", 3).s("coordinate_transformation_mode", "asymmetric").s("nearest_mode", "round_prefer_ceil"),
       {arange(32, {1, 32}), F({}), F({1, 0.06451613456010818f})},
       {F({0, 16}, {1, 2})}},
      {"nearest asymmetric: 2 ulps above 15.5 (1.9e-6) is no tie, floor mode rounds to 16",
       Node("Resize", 3).s("coordinate_transformation_mode", "asymmetric"),
       {arange(32, {1, 32}), F({}), F({1, 0.06451611965894699f})},
       {F({0, 16}, {1, 2})}},
      {"first form shrinks with ceil",
       Node("Resize", 2),
       {img, F({1, 1, 0.6f, 0.6f})},
       {F({0, 2}, {1, 1, 1, 2})},
       {},
       10},
      {"upsample below 1", Node("Upsample", 2), {img, F({1, 1, 0.5f, 1})}, {}, "below 1"},
      {"upsample attribute form linear",
       Node("Upsample", 1).s("mode", "linear").floats("scales", {1, 2}),
       {F({1, 3}, {1, 2})},
       {F({1, 2, 3, 3}, {1, 4})},
       {},
       8},
      {"upsample first form scales height and width",
       Node("Upsample", 1).f("height_scale", 2).f("width_scale", 2),
       {F({1, 2}, {1, 1, 1, 2})},
       {F({1, 1, 2, 2, 1, 1, 2, 2}, {1, 1, 2, 4})},
       {},
       1},
      {"upsample first form needs both scales", Node("Upsample", 1).f("height_scale", 2), {img}, {}, "width_scale", 1},
  });
}

// Integer reductions must stay exact in their type. The int32 sum of imax and 1 wraps to the
// minimum, kMax and kMax - 1 are told apart although they are equal as doubles, and the mean of 1
// and 2 is 3 / 2 = 1. An empty input gives the neutral element, 0 for a sum and -inf for a float
// maximum, while ArgMin has no index to return and fails.
TEST(TensorKernels, Reductions) {
  const Array m = F({1, 5, 3, 2, 4, 6}, {2, 3});
  const int32_t imax = std::numeric_limits<int32_t>::max();
  // Ties go to the lower index: TopK 2 of {3, 1, 3, 2} returns indices 0 and 2, and ArgMax returns
  // 1 for {1, 3, 3, 2} unless select_last_index asks for 2. NaN counts as the largest value.
  // exp(1000) overflows, so ReduceLogSumExp has to work relative to the maximum: 1000 + log 2. The
  // exclusive reverse CumSum adds what lies to the right, so 1 2 3 gives 5 3 0.
  check({
      {"int32 sum wraps",
       Node("ReduceSum", 1),
       {I32({imax, 1})},
       {Array::from_vector<int32_t>({std::numeric_limits<int32_t>::min()}, {1})}},
      {"sum of an empty axis", Node("ReduceSum", 2).i("keepdims", 0), {F({}, {0, 3}), I({0})}, {F({0, 0, 0})}},
      {"sum axes input negative", Node("ReduceSum", 2), {m, I({-1})}, {F({9, 12}, {2, 1})}},
      {"sum repeated axes", Node("ReduceSum", 2), {m, I({1, -1})}, {}, "repeated"},
      {"sum axes attribute before 13",
       Node("ReduceSum", 1).ints("axes", {0}).i("keepdims", 0),
       {m},
       {F({3, 9, 9})},
       {},
       11},
      {"sum of bools", Node("ReduceSum", 1), {B({true})}, {}, "bool"},
      {"max of nothing", Node("ReduceMax", 1).i("keepdims", 0), {F({}, {0})}, {Array::scalar<float>(-kInf)}},
      {"max keeps NaN", Node("ReduceMax", 1).ints("axes", {1}), {F({1, kNaN, 2, 3}, {2, 2})}, {F({kNaN, 3}, {2, 1})}},
      {"min int64 exact", Node("ReduceMin", 1), {I({kMax, kMax - 1})}, {I({kMax - 1}, {1})}},
      {"mean of integers truncates", Node("ReduceMean", 1), {I32({1, 2})}, {Array::from_vector<int32_t>({1}, {1})}},
      {"prod to a scalar", Node("ReduceProd", 1).i("keepdims", 0), {m}, {Array::scalar<float>(720)}},
      {"log sum exp of large values",
       Node("ReduceLogSumExp", 1).i("keepdims", 0),
       {F({1000, 1000})},
       {Array::scalar<float>(1000 + std::log(2.0f))}},
      {"l2 on a negative axis", Node("ReduceL2", 1).ints("axes", {-2}), {F({3, 4}, {2, 1})}, {F({5}, {1, 1})}},
      {"argmax last tie", Node("ArgMax", 1).i("select_last_index", 1), {F({1, 3, 3, 2})}, {I({2})}},
      {"argmax first tie", Node("ArgMax", 1).i("keepdims", 0), {F({1, 3, 3, 2})}, {Array::scalar<int64_t>(1)}},
      {"argmin of an empty axis", Node("ArgMin", 1), {F({}, {0})}, {}, "empty axis"},
      {"topk ties by index", Node("TopK", 2, 2), {F({3, 1, 3, 2}), I({2})}, {F({3, 3}), I({0, 2})}},
      {"topk smallest", Node("TopK", 2, 2).i("largest", 0), {F({3, 1, 3, 2}), I({2})}, {F({1, 2}), I({1, 3})}},
      {"topk NaN first", Node("TopK", 2, 2), {F({1, kNaN, 3}), I({2})}, {F({kNaN, 3}), I({1, 2})}},
      {"topk zero", Node("TopK", 2, 2), {F({1, 2}), I({0})}, {F({}), I({})}},
      {"topk too many", Node("TopK", 2, 2), {F({1, 2}), I({3})}, {}, "k 3 is out of range"},
      {"topk negative", Node("TopK", 2, 2), {F({1, 2}), I({-1})}, {}, "k -1 is out of range"},
      {"topk attribute form",
       Node("TopK", 1, 2).i("k", 1).i("axis", 0),
       {m},
       {F({2, 5, 6}, {1, 3}), I({1, 0, 1}, {1, 3})},
       {},
       9},
      {"cumsum exclusive reverse",
       Node("CumSum", 2).i("exclusive", 1).i("reverse", 1),
       {F({1, 2, 3, 4, 5, 6}, {2, 3}), I({1})},
       {F({5, 3, 0, 11, 6, 0}, {2, 3})}},
      {"cumsum int32 wraps",
       Node("CumSum", 2),
       {I32({imax, 1}), Array::scalar<int32_t>(0)},
       {I32({imax, std::numeric_limits<int32_t>::min()})}},
  });
}

// The span from kMin to kMax does not fit in int64, so Range cannot find its length by plain
// subtraction: the values are kMin, kMin + kMax = -1 and kMax - 1, and one more step would pass
// kMax. Enormous lengths, a NaN limit, a zero delta and mixed types are errors, while a limit on
// the wrong side of the start gives an empty result.
TEST(TensorKernels, Generators) {
  // Sparse constants address a {2, 2} result by flat position or by coordinates: positions {3, 0}
  // with values {5, 6} give 6 0 0 5, and coordinate {1, 0} is position 2. EyeLike with k -1 on {3,
  // 2} sets (1, 0) and (2, 1). Trilu must not overflow when k is kMax or kMin; both rows clear the
  // whole matrix. Bernoulli with probabilities 0 and 1 has a fixed outcome, so it can be compared
  // by value.
  check({
      {"range at the int64 extremes",
       Node("Range", 3),
       {Array::scalar<int64_t>(kMin), Array::scalar<int64_t>(kMax), Array::scalar<int64_t>(kMax)},
       {I({kMin, -1, kMax - 1})}},
      {"range absurd",
       Node("Range", 3),
       {Array::scalar<int64_t>(0), Array::scalar<int64_t>(kMax), Array::scalar<int64_t>(1)},
       {},
       "too large"},
      {"range float absurd",
       Node("Range", 3),
       {Array::scalar<float>(0), Array::scalar<float>(1e30f), Array::scalar<float>(1)},
       {},
       "too large"},
      {"range zero delta",
       Node("Range", 3),
       {Array::scalar<int64_t>(0), Array::scalar<int64_t>(2), Array::scalar<int64_t>(0)},
       {},
       "delta is 0"},
      {"range NaN",
       Node("Range", 3),
       {Array::scalar<float>(0), Array::scalar<float>(kNaN), Array::scalar<float>(1)},
       {},
       "no finite range"},
      {"range empty",
       Node("Range", 3),
       {Array::scalar<int32_t>(5), Array::scalar<int32_t>(1), Array::scalar<int32_t>(1)},
       {I32({})}},
      {"range mixed types",
       Node("Range", 3),
       {Array::scalar<int32_t>(0), Array::scalar<int64_t>(1), Array::scalar<int32_t>(1)},
       {},
       "differ in type"},
      {"constant of shape scalar",
       Node("ConstantOfShape", 1).t("value", I32({3})),
       {I({})},
       {Array::scalar<int32_t>(3)}},
      {"constant of shape negative", Node("ConstantOfShape", 1), {I({2, -1})}, {}, "negative dimension"},
      {"constant of shape absurd", Node("ConstantOfShape", 1), {I({kMax, 2})}, {}, "too large"},
      {"eye like past the corner", Node("EyeLike", 1).i("k", 5), {F({0, 0, 0, 0}, {2, 2})}, {F({0, 0, 0, 0}, {2, 2})}},
      {"eye like with dtype",
       Node("EyeLike", 1).i("k", -1).i("dtype", 7),
       {F({0, 0, 0, 0, 0, 0}, {3, 2})},
       {I({0, 0, 1, 0, 0, 1}, {3, 2})}},
      {"trilu huge k upper",
       Node("Trilu", 2),
       {F({1, 2, 3, 4}, {2, 2}), Array::scalar<int64_t>(kMax)},
       {F({0, 0, 0, 0}, {2, 2})}},
      {"trilu most negative k lower",
       Node("Trilu", 2).i("upper", 0),
       {F({1, 2, 3, 4}, {2, 2}), Array::scalar<int64_t>(kMin)},
       {F({0, 0, 0, 0}, {2, 2})}},
      {"trilu of a vector", Node("Trilu", 1), {F({1})}, {}, "rank >= 2"},
      {"constant ints", Node("Constant", 0).ints("value_ints", {1, 2}), {}, {I({1, 2})}},
      {"constant float", Node("Constant", 0).f("value_float", 2.5f), {}, {Array::scalar<float>(2.5f)}},
      {"constant flat sparse",
       Node("Constant", 0).sparse("sparse_value", F({5, 6}), I({3, 0}), {2, 2}),
       {},
       {F({6, 0, 0, 5}, {2, 2})}},
      {"constant coordinate sparse",
       Node("Constant", 0).sparse("sparse_value", F({5}), I({1, 0}, {1, 2}), {2, 2}),
       {},
       {F({0, 0, 5, 0}, {2, 2})}},
      {"constant sparse out of range",
       Node("Constant", 0).sparse("sparse_value", F({5}), I({4}), {2, 2}),
       {},
       {},
       "out of range"},
      {"constant two values", Node("Constant", 0).i("value_int", 1).f("value_float", 1), {}, {}, "exactly one"},
      {"constant string", Node("Constant", 0).s("value_string", "a"), {}, {}, "string"},
      {"bernoulli at the extremes",
       Node("Bernoulli", 1).i("dtype", 9),
       {F({0, 1, 0, 1})},
       {B({false, true, false, true})}},
      {"bernoulli bad probability", Node("Bernoulli", 1), {F({2})}, {}, "outside [0, 1]"},
      {"random absurd shape", Node("RandomNormal", 0).ints("shape", {kMax}), {}, {}, "exceeds 4294967296 bytes"},
  });
}

TEST(TensorKernels, RandomValuesFollowTheirSeedAndRange) {
  const Node n = Node("RandomUniform", 0).ints("shape", {1000}).f("low", 2).f("high", 3).f("seed", 7).i("dtype", 11);
  // Two runs of one seeded node must give equal arrays, so the result cannot depend on generator
  // state left by an earlier call.
  const Array a = run_node(n.proto(), 17, {}).at(0), b = run_node(n.proto(), 17, {}).at(0);
  ASSERT_EQ(a.dtype(), DType::float64);
  EXPECT_TRUE(a.equals(b));
  for (double v : a.to_vector<double>()) ASSERT_TRUE(v >= 2 && v < 3) << v;
  // The node has no dtype or shape attribute, so both must come from the input a.
  const Array c = run_node(Node("RandomNormalLike", 1).proto(), 17, {a}).at(0);
  EXPECT_EQ(shape_str(c.shape()), "(1000,)");
  EXPECT_EQ(c.dtype(), DType::float64);

  // Multinomial draws class indices: a class of probability ~1 always, a seed repeats the draw.
  const Node m = Node("Multinomial", 1).i("sample_size", 500).f("seed", 3).i("dtype", 7);
  // Row 0 has equal logits, so its classes share the draws evenly. In row 1 the first two classes
  // have a probability of about e^-40, near 4e-18, so 500 draws of class 2 are certain in
  // practice.
  const Array logits = F({0, 0, 0, 0, 0, 40}, {2, 3});
  const Array d = run_node(m.proto(), 17, {logits}).at(0);
  ASSERT_EQ(d.dtype(), DType::int64);
  EXPECT_EQ(shape_str(d.shape()), "(2, 500)");
  EXPECT_TRUE(d.equals(run_node(m.proto(), 17, {logits}).at(0)));
  const std::vector<int64_t> drawn = d.to_vector<int64_t>();
  std::vector<int> counts(3, 0);
  // The first 500 entries belong to row 0. About 167 draws per class are expected with a standard
  // deviation of about 10.5, so the bound of 100 leaves ample room for another generator.
  for (size_t i = 0; i < 500; ++i) ++counts[static_cast<size_t>(drawn[i])];
  for (int k : counts) EXPECT_GT(k, 100);  // uniform row: each class about a third
  for (size_t i = 500; i < 1000; ++i) ASSERT_EQ(drawn[i], 2);
  EXPECT_THROW(run_node(Node("Multinomial", 1).proto(), 17, {F({1, 2})}), std::exception);
}

// Loop bodies: (i, cond_in, c) -> (cond_out, c ++ [i], i); cond_out is flags[i] when the
// body reads `flags`, else cond_in.
onnx::GraphProto loop_body(std::vector<bool> flags) {
  // Both the carried c and the scan output record which iterations ran: c gains the number i by
  // Concat, which needs i unsqueezed to {1}, and scan emits i itself. Three iterations from an
  // empty c leave 0 1 2 in both.
  std::vector<Node> nodes = {
      Node("Constant", {}, {"ax"}).ints("value_ints", {0}),
      Node("Unsqueeze", {"i", "ax"}, {"i1"}),
      Node("Concat", {"c", "i1"}, {"c_out"}).i("axis", 0),
      Node("Identity", {"i"}, {"scan"}),
  };
  if (flags.empty()) {
    nodes.push_back(Node("Identity", {"cond_in"}, {"cond_out"}));
  } else {
    nodes.push_back(Node("Constant", {}, {"flags"}).t("value", B(flags)));
    // Gather with the scalar i yields a scalar flag. The iteration number must stay below the
    // number of flags, or Gather fails.
    nodes.push_back(Node("Gather", {"flags", "i"}, {"cond_out"}));
  }
  onnx::GraphProto g = graph({"i", "cond_in", "c"}, {"cond_out", "c_out", "scan"}, nodes);
  // Declares the scan output as a scalar int64. A loop with no iterations has no value to take a
  // type from, yet the zero-trip rows expect an empty int64 tensor.
  type_output(g, 2, DType::int64, {});
  return g;
}

TEST(TensorKernels, ControlFlow) {
  const onnx::GraphProto then_g = graph({}, {"t"}, {Node("Constant", {}, {"t"}).ints("value_ints", {1})});
  const onnx::GraphProto else_g = graph({}, {"e"}, {Node("Constant", {}, {"e"}).ints("value_ints", {2, 2})});
  // The branches return one and two elements, so the shape alone tells which one ran.
  const Node if_node = Node("If", 1).g("then_branch", then_g).g("else_branch", else_g);
  const Array none = I({});
  const Array yes = Array::scalar<bool>(true), no = Array::scalar<bool>(false);
  // No condition input: the trip count alone decides and the body's false flags must be ignored,
  // so 3 trips give 0 1 2.
  const Node loop_m = Node("Loop", {"x0", "", "x2"}, {"y0", "y1"}).g("body", loop_body({false, false, false}));
  // No trip count: the flag read in iteration 2 is false, which ends the loop. The iteration that
  // yields false still counts, so 0 1 2 are recorded.
  const Node loop_c = Node("Loop", {"", "x1", "x2"}, {"y0", "y1"}).g("body", loop_body({true, true, false}));
  // Both limits apply and the earlier one wins: with count 5 the false flag of iteration 1 ends
  // the loop at 0 1, with count 1 the count ends it at 0. The true flag after the false one must
  // not be reached.
  const Node loop_mc = Node("Loop", 3, 2).g("body", loop_body({true, false, true}));

  // Scan body (s, x) -> (x, x, x): the last slice seen and two scan outputs.
  const onnx::GraphProto scan_g =
      graph({"s", "x"}, {"s_out", "y1", "y2"},
            {Node("Identity", {"x"}, {"s_out"}), Node("Identity", {"x"}, {"y1"}), Node("Identity", {"x"}, {"y2"})});
  // The input is walked from its end, rows 5 6, 3 4, 1 2, so the final state is 1 2. y1 stacks the
  // slices along axis 1 in that order, giving 5 3 1 over 6 4 2; y2 stacks them along axis 0 in
  // reverse, which restores the original rows.
  const Node scan9 = Node("Scan", 2, 3)
                         .g("body", scan_g)
                         .i("num_scan_inputs", 1)
                         .ints("scan_input_directions", {1})
                         .ints("scan_output_axes", {1, 0})
                         .ints("scan_output_directions", {0, 1});
  const Array rows = F({1, 2, 3, 4, 5, 6}, {3, 2});
  // The opset 8 form has a batch axis and a length per batch entry. With lengths 3 and 2 the
  // second entry stops after 3 4, its state is 4, and the unused third place of its outputs is 0
  // rather than the 5 stored there.
  const Node scan8 = Node("Scan", 3, 3).g("body", scan_g).i("num_scan_inputs", 1);
  // A Loop with neither count nor condition, whose body hands cond_in straight back, must be
  // refused rather than run forever. The Scan body without nodes just names its inputs as outputs;
  // its row is about the lengths 2 and 3.
  check({
      {"if then", if_node, {yes}, {I({1})}},
      {"if else", if_node, {no}, {I({2, 2})}},
      {"if of two values", if_node, {B({true, false})}, {}, "cond must hold one value"},
      {"loop trip count ignores the body condition",
       loop_m,
       {Array::scalar<int64_t>(3), {}, none},
       {I({0, 1, 2}), I({0, 1, 2})}},
      {"loop zero trips", loop_m, {Array::scalar<int64_t>(0), {}, none}, {none, I({})}},
      {"loop while", loop_c, {{}, yes, none}, {I({0, 1, 2}), I({0, 1, 2})}},
      {"loop while false at once", loop_c, {{}, no, none}, {none, I({})}},
      {"loop trip count and condition", loop_mc, {Array::scalar<int64_t>(5), yes, none}, {I({0, 1}), I({0, 1})}},
      {"loop trip count first", loop_mc, {Array::scalar<int64_t>(1), yes, none}, {I({0}), I({0})}},
      {"loop without end",
       Node("Loop", {"", "", "x2"}, {"y0", "y1"}).g("body", loop_body({})),
       {{}, {}, none},
       {},
       "never end"},
      {"scan axes and directions",
       scan9,
       {F({0, 0}), rows},
       {F({1, 2}), F({5, 3, 1, 6, 4, 2}, {2, 3}), F({1, 2, 3, 4, 5, 6}, {3, 2})}},
      {"scan inputs of different lengths",
       Node("Scan", 3, 3).g("body", graph({"s", "x", "z"}, {"s", "x", "z"}, {})).i("num_scan_inputs", 2),
       {F({0}), F({1, 2}), F({1, 2, 3})},
       {},
       "differ in length"},
      {"scan with a batch and lengths",
       scan8,
       {I({3, 2}), F({0, 0}, {2, 1}), arange(6, {2, 3, 1})},
       {F({2, 4}, {2, 1}), F({0, 1, 2, 3, 4, 0}, {2, 3, 1}), F({0, 1, 2, 3, 4, 0}, {2, 3, 1})},
       {},
       8},
      {"scan length past the sequence",
       scan8,
       {I({4, 2}), F({0, 0}, {2, 1}), arange(6, {2, 3, 1})},
       {},
       "out of range [0, 3]",
       8},
  });
}

// Large enough to split across threads and to take the tiled transposing copy.
TEST(TensorKernels, LargeCopiesMatchIndexArithmetic) {
  // Three different lengths, so a swapped axis or stride shows in the shape or the order. The
  // 12950 values stay below 2^24 and are exact as floats.
  const Shape shape{5, 37, 70};
  const Array x = arange(5 * 37 * 70, shape);
  // Strides of x in elements. Under perm {2, 1, 0}, y[1, 2, 3] is x[3, 2, 1] = 3 * 2590 + 2 * 70 +
  // 1 = 7911.
  const std::vector<int64_t> st = {37 * 70, 70, 1};
  for (const std::vector<int64_t>& perm :
       std::vector<std::vector<int64_t>>{{0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
    SCOPED_TRACE(shape_str(perm));
    const Array y = run_node(Node("Transpose", 1).ints("perm", perm).proto(), 17, {x}).at(0);
    ASSERT_EQ(shape_str(y.shape()), shape_str({shape[perm[0]], shape[perm[1]], shape[perm[2]]}));
    const float* p = y.data<float>();
    int64_t at = 0, bad = 0;
    for (int64_t i = 0; i < y.shape()[0]; ++i)
      for (int64_t j = 0; j < y.shape()[1]; ++j)
        for (int64_t k = 0; k < y.shape()[2]; ++k, ++at)
          bad += p[at] != static_cast<float>(i * st[perm[0]] + j * st[perm[1]] + k * st[perm[2]]);
    EXPECT_EQ(bad, 0);
  }
  // Sum over the last axis: sum of the arithmetic run starting at 70 * row.
  const Array sums = run_node(Node("ReduceSum", 2).i("keepdims", 0).proto(), 17, {x, I({-1})}).at(0);
  ASSERT_EQ(shape_str(sums.shape()), "(5, 37)");
  // Row 1 holds 70 to 139: 4900 + 2415 = 7315. The largest sum, 904015, is below 2^24, so float
  // addition in any order is exact and equality can be demanded.
  for (int64_t row = 0; row < 5 * 37; ++row) ASSERT_EQ(sums.at<double>(row), 70.0 * 70 * row + 69 * 70 / 2) << row;
}

// ---- Resize as the operator defines it ----------------------------------------------------
// Written from the operator's text, apart from the kernel: one axis after the other, each
// output position's source coordinate (the resized length being the output's), then the input
// positions and weights of the interpolation; indices past an edge read the edge element.

struct ResizeMode {
  std::string mode, nearest = "round_prefer_floor";
  float cubic_a = -0.75f;
  bool exclude_outside = false;
};

// Source coordinate of output position x on one axis, unclamped, so it may be negative or pass in
// - 1: half_pixel at scale 2 puts x = 0 at 0.5 / 2 - 0.5 = -0.25. `out` is passed beside `scale`
// because the length is floored: 7 elements by 1.5 give 10, and the modes that divide by out - 1
// would differ with 10.5.
double ref_source(const std::string& coord, int64_t x, double scale, int64_t in, int64_t out, double start,
                  double end) {
  const double span = static_cast<double>(in - 1), xr = static_cast<double>(x);
  if (coord == "half_pixel") return (xr + 0.5) / scale - 0.5;
  if (coord == "pytorch_half_pixel") return out > 1 ? (xr + 0.5) / scale - 0.5 : 0;
  // With 4 elements resized to 2, position 1 reads 1 * 3 / 1 = 3, the last element. An output of
  // one element would divide by 0, so it reads 0.
  if (coord == "align_corners") return out > 1 ? xr * span / static_cast<double>(out - 1) : 0;
  if (coord == "asymmetric") return xr / scale;
  EXPECT_EQ(coord, "tf_crop_and_resize");
  // start and end are fractions of the span: 0.125 and 0.875 on 19 elements run from 2.25 to
  // 15.75. A single output element takes the midpoint.
  return out > 1 ? start * span + xr * (end - start) * span / static_cast<double>(out - 1) : 0.5 * (start + end) * span;
}

// Input positions (unclamped) and weights for source coordinate xs on an axis of n elements.
std::vector<std::pair<int64_t, double>> ref_weights(const ResizeMode& m, double xs, int64_t n) {
  // floor, not a cast, since xs can be negative: -0.25 gives i0 = -1, and linear then weights
  // position -1 by 0.25 and 0 by 0.75.
  const double f = std::floor(xs);
  const auto i0 = static_cast<int64_t>(f);
  if (m.mode == "nearest") {
    if (m.nearest == "floor") return {{i0, 1}};
    if (m.nearest == "ceil") return {{static_cast<int64_t>(std::ceil(xs)), 1}};
    // Ties are decided here, 2.5 going to 2 or 3 by mode, so std::round below sees no tie and its
    // own tie rule does not matter.
    if (xs - f == 0.5) return {{m.nearest == "round_prefer_ceil" ? i0 + 1 : i0, 1}};
    return {{static_cast<int64_t>(std::round(xs)), 1}};
  }
  if (m.mode == "linear") return {{i0, 1 - (xs - f)}, {i0 + 1, xs - f}};
  // Keys' cubic convolution kernel of coefficient A over the four nearest positions.
  const double a = m.cubic_a;
  // Maps a distance to a weight, continuous at 1 and 2, where both sides give 0. With A = -0.75 a
  // point halfway between elements has the weights -0.09375, 0.59375, 0.59375 and -0.09375, which
  // sum to 1.
  auto keys = [a](double t) {
    t = std::fabs(t);
    if (t <= 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2) return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    return 0.0;
  };
  std::vector<std::pair<int64_t, double>> w;
  double sum = 0;
  for (int64_t i = i0 - 1; i <= i0 + 2; ++i) {
    const bool outside = i < 0 || i >= n;
    w.emplace_back(i, m.exclude_outside && outside ? 0.0 : keys(xs - static_cast<double>(i)));
    sum += w.back().second;
  }
  // Dropping outside positions changes the sum, so the rest is scaled back to 1. For A = -0.5 and
  // xs = 0.5 on three or more elements, index -1 loses its -0.0625 and the others sum to 1.0625.
  if (m.exclude_outside)
    for (auto& [i, v] : w) v /= sum;
  return w;
}

// `x` resized to `out` with per-axis scales; tf_crop_and_resize reads `roi` (starts, then ends)
// and gives `extrapolation` where a source coordinate leaves the input.
std::vector<double> ref_resize(const Array& x, const Shape& out, const std::vector<double>& scales, const ResizeMode& m,
                               const std::string& coord, const std::vector<float>& roi, double extrapolation) {
  // Each pass resizes one axis and feeds the next, in double, which works because the
  // interpolation is separable.
  std::vector<double> v = x.to_vector<double>();
  Shape shape = x.shape();
  const size_t r = shape.size();
  for (size_t d = 0; d < r; ++d) {
    const int64_t n = shape[d], o = out[d];
    // outer counts positions in the axes already resized, inner those in the axes still at input
    // length; element i of this axis sits at (a * n + i) * inner + b. For an input {1, 2, 7, 5} at
    // d = 2 with the first two axes kept, outer is 2 and inner 5.
    int64_t outer = 1, inner = 1;
    for (size_t k = 0; k < d; ++k) outer *= shape[k];
    for (size_t k = d + 1; k < r; ++k) inner *= shape[k];
    std::vector<double> next(static_cast<size_t>(outer * o * inner));
    for (int64_t k = 0; k < o; ++k) {
      const double xs = ref_source(coord, k, scales[d], n, o, roi.empty() ? 0 : roi[d], roi.empty() ? 1 : roi[d + r]);
      // Once one axis gives the extrapolation value, later axes blend equal values with weights
      // that sum to 1 and so keep it.
      const bool outside = coord == "tf_crop_and_resize" && (xs < 0 || xs > static_cast<double>(n - 1));
      const auto taps = ref_weights(m, xs, n);
      for (int64_t a = 0; a < outer; ++a)
        for (int64_t b = 0; b < inner; ++b) {
          double acc = 0;
          for (const auto& [i, w] : taps)
            acc += w * v[static_cast<size_t>((a * n + std::clamp<int64_t>(i, 0, n - 1)) * inner + b)];
          next[static_cast<size_t>((a * o + k) * inner + b)] = outside ? extrapolation : acc;
        }
    }
    v = std::move(next);
    // Must follow the pass: n came from the old length, and `outer` of the next axis needs the new
    // one.
    shape[d] = o;
  }
  return v;
}

// Every interpolation and coordinate mode, by scales and by sizes, at opsets 11 and 13: the
// source coordinates take the output's length where the input's length times the scale is no
// whole number (align_corners, pytorch_half_pixel and tf_crop_and_resize read it).
TEST(TensorKernels, ResizeFollowsTheOperatorsDefinition) {
  const std::vector<ResizeMode> modes = {{"nearest", "round_prefer_floor"},
                                         {"nearest", "round_prefer_ceil"},
                                         {"nearest", "floor"},
                                         {"nearest", "ceil"},
                                         {"linear"},
                                         {"cubic"},
                                         {"cubic", "", -0.5f, true}};
  const std::vector<std::string> coords = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric",
                                           "tf_crop_and_resize"};
  struct Sizing {
    std::string name;
    Shape in;
    std::vector<float> scales;
  };
  // Apart from the first, the products for height and width are not whole: 19 * 0.5 = 9.5 becomes
  // 9 and 16 * 0.33 = 5.28 becomes 5. The last sizing shrinks both axes to 1, where several
  // coordinate modes switch to their single-element formula.
  const std::vector<Sizing> sizings = {
      {"8 x 6 by 1.5 x 0.5, whole products", {1, 2, 8, 6}, {1, 1, 1.5f, 0.5f}},
      {"19 x 16 by 0.5 x 0.33", {1, 1, 19, 16}, {1, 1, 0.5f, 0.33f}},
      {"7 x 5 by 1.5 x 1.7", {1, 2, 7, 5}, {1, 1, 1.5f, 1.7f}},
      {"3 x 5 by 0.5 x 0.33, one element each", {1, 1, 3, 5}, {1, 1, 0.5f, 0.33f}},
  };
  // Starts of the four axes, then their ends. Height is cropped to 0.125 to 0.875; width runs from
  // -0.25 to 1.125, past both edges, so the extrapolation value comes into play.
  const std::vector<float> roi = {0, 0, 0.125f, -0.25f, 1, 1, 0.875f, 1.125f};
  constexpr float kExtrapolation = 5;
  for (int opset : {11, 13})
    for (const std::string& coord : coords)
      for (const ResizeMode& m : modes)
        for (const Sizing& z : sizings)
          for (bool by_sizes : {false, true}) {
            SCOPED_TRACE(fmt::format(
                "opset {}, {}, {}{}{}, {} by {}", opset, coord, m.mode, m.mode == "nearest" ? " " + m.nearest : "",
                m.exclude_outside ? " A -0.5 excluding outside" : "", z.name, by_sizes ? "sizes" : "scales"));
            std::vector<float> v(static_cast<size_t>(shape_size(z.in)));
            for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(2 * std::sin(1.3 * static_cast<double>(i)));
            const Array x = F(v, z.in);
            Shape out;
            std::vector<int64_t> sizes;
            std::vector<double> scales;
            for (size_t d = 0; d < z.in.size(); ++d) {
              out.push_back(static_cast<int64_t>(std::floor(static_cast<double>(z.in[d]) * z.scales[d])));
              sizes.push_back(out.back());
              // By sizes the scale is the ratio of the lengths, for 7 to 10 elements 1.4286
              // instead of 1.5, so the two ways give different coordinates for the same output
              // shape.
              scales.push_back(by_sizes ? static_cast<double>(out[d]) / static_cast<double>(z.in[d]) : z.scales[d]);
            }
            // Opset 11 requires the scales input, so sizing by sizes names it and passes an empty
            // tensor; at 13 the name may be left empty.
            Node node("Resize", {"x0", "x1", by_sizes && opset >= 13 ? "" : "x2", by_sizes ? "x3" : ""}, {"y0"});
            node.s("mode", m.mode).s("coordinate_transformation_mode", coord).f("extrapolation_value", kExtrapolation);
            if (m.mode == "nearest") node.s("nearest_mode", m.nearest);
            if (m.mode == "cubic") node.f("cubic_coeff_a", m.cubic_a).i("exclude_outside", m.exclude_outside);
            const std::vector<float> r = coord == "tf_crop_and_resize" ? roi : std::vector<float>{};
            const Array y =
                run_node(node.proto(), opset, {x, F(r), by_sizes ? F({}) : F(z.scales), by_sizes ? I(sizes) : Array()})
                    .at(0);
            ASSERT_EQ(shape_str(y.shape()), shape_str(out));
            const std::vector<double> want = ref_resize(x, out, scales, m, coord, r, kExtrapolation);
            const std::vector<double> got = y.to_vector<double>();
            double worst = 0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
            EXPECT_LE(worst, 1e-5);
          }
}

// Linear interpolation with aligned corners reproduces a linear ramp exactly.
TEST(TensorKernels, LinearResizeKeepsRamps) {
  // Rows advance by 39 / 78 = 0.5 source rows and columns by 49 / 96, so both simple and uneven
  // weights occur.
  const int64_t h = 40, w = 50, oh = 79, ow = 97;
  std::vector<float> v;
  for (int64_t n = 0; n < 6; ++n)
    for (int64_t i = 0; i < h; ++i)
      for (int64_t j = 0; j < w; ++j) v.push_back(static_cast<float>(n + 2 * i + 3 * j));
  const Node resize = Node("Resize", {"x0", "", "", "x3"}, {"y0"})
                          .s("mode", "linear")
                          .s("coordinate_transformation_mode", "align_corners");
  const Array y = run_node(resize.proto(), 17, {F(v, {2, 3, h, w}), {}, {}, I({2, 3, oh, ow})}).at(0);
  ASSERT_EQ(shape_str(y.shape()), "(2, 3, 79, 97)");
  const float* p = y.data<float>();
  for (int64_t n = 0; n < 6; ++n)
    for (int64_t i = 0; i < oh; ++i)
      for (int64_t j = 0; j < ow; ++j) {
        // The ramp taken at the source position: for n = 0, i = 1, j = 0 the source row is 0.5,
        // giving 2 * 0.5 = 1. The last row and column of that plane give 2 * 39 + 3 * 49 = 225.
        const double want = n + 2.0 * i * (h - 1) / (oh - 1) + 3.0 * j * (w - 1) / (ow - 1);
        ASSERT_NEAR(p[(n * oh + i) * ow + j], want, 1e-4) << n << " " << i << " " << j;
      }
}

// Nearest resizing (asymmetric coordinates, floor) takes input element floor(k * in / out) on
// every axis: whole-factor repeats of the last axis (2 and 3, an odd width), a last axis kept,
// shrunk or grown by no whole factor, rows taken twice in a row.
TEST(TensorKernels, NearestResizeTakesTheFlooredElements) {
  const Shape x_shape{2, 3, 5, 7};
  std::vector<float> v(static_cast<size_t>(shape_size(x_shape)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  const Array x = F(v, x_shape);
  const Node resize = Node("Resize", {"x0", "", "", "x3"}, {"y0"})
                          .s("mode", "nearest")
                          .s("coordinate_transformation_mode", "asymmetric")
                          .s("nearest_mode", "floor");
  for (const Shape& out : std::vector<Shape>{
           {2, 3, 10, 14}, {2, 3, 15, 21}, {2, 3, 10, 13}, {2, 3, 10, 7}, {2, 3, 3, 4}, {2, 6, 7, 11}, {1, 3, 5, 20}}) {
    SCOPED_TRACE(shape_str(out));
    const Array y = run_node(resize.proto(), 17, {x, {}, {}, I(out)}).at(0);
    // The loops below take their bounds from `out`, so the shape must match before p is read.
    ASSERT_EQ(y.shape(), out);
    const float* p = y.data<float>();
    int64_t at = 0, bad = 0;
    for (int64_t n = 0; n < out[0]; ++n)
      for (int64_t c = 0; c < out[1]; ++c)
        for (int64_t i = 0; i < out[2]; ++i)
          for (int64_t j = 0; j < out[3]; ++j, ++at) {
            // Integer division floors: with 7 elements resized to 13, j = 2 reads 14 / 13 = 1 and
            // j = 12 reads 84 / 13 = 6. The expectation is thus free of floating-point rounding.
            const int64_t src[4] = {n * x_shape[0] / out[0], c * x_shape[1] / out[1], i * x_shape[2] / out[2],
                                    j * x_shape[3] / out[3]};
            const int64_t want = ((src[0] * x_shape[1] + src[1]) * x_shape[2] + src[2]) * x_shape[3] + src[3];
            bad += p[at] != static_cast<float>(want);
          }
    EXPECT_EQ(bad, 0);
  }
}

TEST(TensorKernels, RegistryRowsAreUniqueAndOrdered) {
  std::set<std::pair<std::string, int>> seen;
  for (const KernelEntry& e : tensor_kernels()) {
    // insert reports false for a pair seen before. Two rows with the same operator and version
    // would leave the choice of kernel to the order of the lookup.
    EXPECT_TRUE(seen.insert({std::string(e.op_type), e.since}).second) << e.op_type << " " << e.since;
    EXPECT_NE(e.fn, nullptr) << e.op_type;
    EXPECT_TRUE(e.since >= 1 && e.since <= 17) << e.op_type;
  }
}

}  // namespace
}  // namespace vexa::test
