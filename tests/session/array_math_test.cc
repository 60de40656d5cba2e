// The support library's array maths against the evaluator's kernels: broadcast shapes and
// every element type each operator takes; results must be identical bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "../common/model_builder.h"
#include "evaluator/session.h"
#include "support/array_math.h"
#include "support/format.h"

namespace vexa::test {
using namespace session;
namespace {

const std::vector<DType> kFloats = {DType::float32, DType::float64, DType::float16, DType::bfloat16};
const std::vector<DType> kInts = {DType::int8,  DType::int16,  DType::int32,  DType::int64,
                                  DType::uint8, DType::uint16, DType::uint32, DType::uint64};

// Appends to a copy of kFloats, so the shared constant stays unchanged; gives twelve types, floats
// first.
std::vector<DType> numeric() {
  std::vector<DType> all = kFloats;
  all.insert(all.end(), kInts.begin(), kInts.end());
  return all;
}

// Seeded values of `dtype`: floats in [-8, 8] with halves among them, integers over the
// whole range of small types (so sums wrap) and small for wide ones; no zeros when asked.
Array random_array(DType dtype, const Shape& shape, uint32_t seed, bool nonzero = false) {
  std::mt19937 gen(seed);
  const int64_t n = shape_size(shape);
  std::vector<double> v(static_cast<size_t>(n));
  const bool is_float = in_mask(kFloatTypes, dtype);
  std::uniform_int_distribution<int> pick(-16, 16);
  std::uniform_int_distribution<int> wide(-300, 300);
  for (double& x : v) {
    // Halves are exact in every float type here and give Round its ties. For one- and two-byte
    // integers 300 exceeds the 8-bit range and wraps, for example to 44 in int8. Wider types get
    // multiples of 1000003 up to 16000048, which fit in int32 but whose products can overflow it.
    x = is_float ? pick(gen) / 2.0 : (itemsize(dtype) <= 2 ? wide(gen) : pick(gen) * 1000003.0);
    if (nonzero && x == 0) x = 3;
  }
  // Wrapped into the type (integers) as numpy's astype does.
  return Array::from_vector(v, shape).astype(dtype);
}

// Builds a one-node model around `op`, feeds it the arrays and returns its first output. The node
// starts with no inputs and gains one per array, and the same name (in0, in1, ...) goes into the
// graph, the node and the feed, so argument order is operator input order. `attrs` edits the node
// before the Evaluator is built from the model.
Array run(const std::string& op, const std::vector<Array>& inputs, int opset,
          const std::function<void(onnx::NodeProto&)>& attrs = nullptr) {
  ModelBuilder b(opset);
  b.node(op, {}, {"out"}, "n");
  onnx::NodeProto& n = b.last();
  Feed feed;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "in" + std::to_string(i);
    b.input(name, inputs[i].dtype());
    n.add_input(name);
    feed[name] = inputs[i];
  }
  b.output("out", kUntyped);
  if (attrs) attrs(n);
  return Evaluator(b.model).run(feed)[0];
}

// Compares raw bytes, so -0.0 differs from 0.0 and NaNs match only with the same bits. Type and
// shape are checked first because equal bytes could hide a difference in either, and the size
// check keeps memcmp within both buffers. A failed ASSERT leaves this helper only; the calling
// test goes on to its next combination.
void expect_identical(const Array& got, const Array& want) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype()));
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape()));
  ASSERT_EQ(got.nbytes(), want.nbytes());
  EXPECT_EQ(std::memcmp(got.raw(), want.raw(), got.nbytes()), 0);
}

// Shapes align from the right: {2, 1, 4} with {3, 1} gives {2, 3, 4}, {} is a scalar, and {0, 3}
// with {1, 3} gives an empty {0, 3}. Both operand orders appear because either side may be the one
// that is stretched.
const std::vector<std::pair<Shape, Shape>> kBroadcasts = {
    {{2, 3}, {2, 3}}, {{2, 3}, {3}},    {{3}, {2, 3}}, {{2, 1, 4}, {3, 1}}, {{}, {2, 2}},
    {{2, 2}, {}},     {{4, 1}, {1, 4}}, {{1}, {5}},    {{0, 3}, {1, 3}},    {{2, 3, 4, 5}, {3, 1, 5}},
};

TEST(ArrayMath, BinaryArithmeticMatchesTheKernels) {
  struct Op {
    const char* onnx;
    Array (*fn)(const Array&, const Array&, LoopRunner);
    std::vector<DType> types;
    bool nonzero_divisor = false;
  };
  const std::vector<Op> ops = {
      {"Add", add, numeric()},
      {"Sub", subtract, numeric()},
      {"Mul", multiply, numeric()},
      {"Max", maximum, numeric()},
      {"Min", minimum, numeric()},
      {"Div", divide, kFloats, true},  // integers: ONNX truncates where numpy's true division gives floats
  };
  uint32_t seed = 1;
  for (const Op& op : ops) {
    for (DType t : op.types) {
      for (const auto& [sa, sb] : kBroadcasts) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", op.onnx, dtype_name(t), shape_str(sa), shape_str(sb)));
        // Each operand takes its own seed, a before b, so the two differ and a run can be
        // repeated. Adding an operator, type or shape shifts the seeds of all combinations after
        // it.
        const Array a = random_array(t, sa, ++seed), b = random_array(t, sb, ++seed, op.nonzero_divisor);
        // Opset 14 is the first where Add, Sub, Mul and Div accept 8- and 16-bit integers, so a
        // lower number would not cover numeric().
        expect_identical(op.fn(a, b, kSerial), run(op.onnx, {a, b}, 14));
      }
    }
  }
}

TEST(ArrayMath, ClipAndRoundMatchTheKernels) {
  uint32_t seed = 100;
  for (DType t : numeric()) {
    SCOPED_TRACE(dtype_name(t));
    const Array x = random_array(t, {3, 7}, ++seed);
    // The bounds must have the element type of x, as Clip requires. In unsigned types -2 wraps, to
    // 254 in uint8, so the lower bound lies above the upper bound of 9 and both sides must also
    // agree on that case.
    const Array lo = Array::scalar<double>(-2).astype(t),
                hi = Array::scalar<double>(in_mask(kFloatTypes, t) ? 2.5 : 9).astype(t);
    // The library call reads its bounds back from the converted arrays, so it sees the same
    // wrapped values as the kernel.
    expect_identical(clip(x, lo.at<double>(0), hi.at<double>(0)), run("Clip", {x, lo, hi}, 13));
    if (in_mask(kFloatTypes, t)) expect_identical(round_half_even(x), run("Round", {x}, 11));
  }
}

TEST(ArrayMath, ReductionsMatchTheKernels) {
  struct Op {
    const char* onnx;
    ReduceOp op;
  };
  const Op ops[] = {{"ReduceMax", ReduceOp::max},
                    {"ReduceMin", ReduceOp::min},
                    {"ReduceMean", ReduceOp::mean},
                    {"ReduceProd", ReduceOp::prod},
                    {"ReduceL1", ReduceOp::l1},
                    {"ReduceL2", ReduceOp::l2},
                    {"ReduceSumSquare", ReduceOp::sum_square}};
  // On the {2, 3, 4} input, {0, 2} leaves {3}, or {1, 3, 1} with keepdims; -1 means axis 2, and
  // the empty set reduces over all axes.
  const std::vector<std::vector<int64_t>> axes_sets = {{}, {1}, {0, 2}, {-1}};
  uint32_t seed = 200;
  for (const Op& op : ops) {
    for (DType t : numeric()) {
      for (const auto& axes : axes_sets) {
        for (const bool keep : {false, true}) {
          SCOPED_TRACE(fmt::format("{} {} axes {} keepdims {}", op.onnx, dtype_name(t), axes, keep));
          const Array x = random_array(t, {2, 3, 4}, ++seed);
          // These operators take axes as an attribute until opset 18, where it becomes an input,
          // so this form depends on the opset staying below that.
          const Array want = run(op.onnx, {x}, 13, [&](onnx::NodeProto& n) {
            // An absent attribute is ONNX's way to ask for all axes, matching the empty list
            // passed to reduce().
            if (!axes.empty()) *n.add_attribute() = test::attr("axes", axes);
            *n.add_attribute() = attr("keepdims", keep);
          });
          expect_identical(reduce(x, op.op, axes, keep), want);
        }
      }
    }
  }
  // ReduceSum takes its axes as an input from opset 13.
  const Array x = random_array(DType::float32, {2, 3, 4}, 300);
  expect_identical(reduce_sum(x, {1}, true), run("ReduceSum", {x, Array::from_vector<int64_t>({1})}, 13));
}

TEST(ArrayMath, LayoutMatchesTheKernels) {
  uint32_t seed = 400;
  std::vector<DType> types = numeric();
  types.push_back(DType::bool_);
  for (DType t : types) {
    SCOPED_TRACE(dtype_name(t));
    const Array x = t == DType::bool_ ? random_array(DType::int8, {2, 3, 4, 5}, ++seed).astype(t)
                                      : random_array(t, {2, 3, 4, 5}, ++seed);
    for (const std::vector<int64_t>& perm :
         std::vector<std::vector<int64_t>>{{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 2, 3, 1}}) {
      expect_identical(transpose(x, perm), run("Transpose", {x}, 13, [&](onnx::NodeProto& n) {
                         *n.add_attribute() = test::attr("perm", perm);
                       }));
    }
    // Unit axes moved alone (the input's buffer reshaped), and with other axes swapped.
    const Array u = t == DType::bool_ ? random_array(DType::int8, {1, 3, 1, 5}, ++seed).astype(t)
                                      : random_array(t, {1, 3, 1, 5}, ++seed);
    // The first two orders keep 3 before 5, so no element moves: {1, 0, 3, 2} gives {3, 1, 5, 1}.
    // The last gives {5, 3, 1, 1} and does reorder the data.
    for (const std::vector<int64_t>& perm : std::vector<std::vector<int64_t>>{{1, 0, 3, 2}, {2, 1, 0, 3}, {3, 1, 2, 0}})
      expect_identical(transpose(u, perm), run("Transpose", {u}, 13, [&](onnx::NodeProto& n) {
                         *n.add_attribute() = test::attr("perm", perm);
                       }));
    const Array y = t == DType::bool_ ? random_array(DType::int8, {2, 1, 4, 5}, ++seed).astype(t)
                                      : random_array(t, {2, 1, 4, 5}, ++seed);
    // Only the joined axis may differ in length: 3 + 1 + 3 gives {2, 7, 4, 5}. Passing x twice
    // covers a repeated input.
    expect_identical(concat({x, y, x}, 1),
                     run("Concat", {x, y, x}, 13, [](onnx::NodeProto& n) { *n.add_attribute() = attr("axis", 1); }));
    struct Cut {
      std::vector<int64_t> starts, ends, axes, steps;
    };
    // In the second cut, -1 to -100 by -1 reverses axis 2, as the end clamps to just before index
    // 0, and axis 3 keeps 0, 2, 4. In the third, start 10 clamps to 4 on the last axis, which
    // yields 4, 2, 0.
    const Cut cuts[] = {
        {{1}, {3}, {1}, {1}},
        {{-1, 0}, {-100, 5}, {2, 3}, {-1, 2}},
        {{0, 10}, {1, -10}, {0, -1}, {1, -2}},
        {{2}, {2}, {1}, {1}},  // empty
    };
    for (const Cut& c : cuts) {
      const auto ints = [](const std::vector<int64_t>& v) { return Array::from_vector(v); };
      expect_identical(slice(x, c.starts, c.ends, c.axes, c.steps),
                       run("Slice", {x, ints(c.starts), ints(c.ends), ints(c.axes), ints(c.steps)}, 13));
    }
  }
}

}  // namespace
}  // namespace vexa::test
