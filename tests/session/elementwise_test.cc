// Element-wise kernels at the edges ONNX and numpy define: integer division and modulo,
// powers, shifts, casts without undefined behaviour, rounding, NaN handling, float16
// through float32, legacy broadcasting.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "../common/model_builder.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

// Runs models of a single node through the evaluator and checks either the values that come out or
// the text of the error. A NodeCase describes the node, its inputs and the wanted output; run_one
// turns it into a model, feeds the arrays and returns the first output, which expect_same then
// compares. Both tests are loops over tables, so a new edge case is a new row. The rejection table
// reuses NodeCase but leaves the wanted output empty, because run_one has to throw before there is
// anything to compare. Each case builds its own model and evaluator.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tables fill this by position, so the order of the fields matters. A row that sets the opset
// but needs no attributes must pass nullptr first, as in "nullptr, 14".
struct NodeCase {
  std::string name;
  std::string op;
  std::vector<Array> inputs;
  Array want;  // compared by type, shape and exact values (NaN equal to NaN)
  std::function<void(onnx::NodeProto&)> attrs = nullptr;
  // Selects which rules of the operator apply. The same PRelu inputs give -2, -2, -3, -3 at opset
  // 6, with one slope per channel, and -2, -3, -2, -3 at opset 7, where the slope lines up with
  // the last axis.
  int opset = 17;
};

// Runs one node over the given inputs (typed and shaped as the arrays).
Array run_one(const NodeCase& c) {
  ModelBuilder b(c.opset);
  std::vector<std::string> names;
  // Every operand becomes a fed graph input, never a constant. Only the element type is declared
  // here; the shape arrives with the array in the feed.
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    names.push_back("in" + std::to_string(i));
    b.input(names.back(), c.inputs[i].dtype());
  }
  b.output("out", kUntyped);
  // The node's name is part of the error texts the rejection table expects, such as "Mod('n'):
  // ...", so renaming it breaks those rows. The input list starts empty and is filled below.
  b.node(c.op, {}, {"out"}, "n");
  // Refers to the node inside the builder, so the inputs and attributes must be added before the
  // evaluator is constructed from the model.
  onnx::NodeProto& n = b.last();
  for (const auto& name : names) n.add_input(name);
  // Calling an empty std::function throws, so rows without attributes have to skip this.
  if (c.attrs) c.attrs(n);
  const Evaluator s(b.model);
  Feed feed;
  for (size_t i = 0; i < names.size(); ++i) feed[names[i]] = c.inputs[i];
  return s.run(feed)[0];
}

// Returns void because the ASSERT macros leave the function with a plain return. That ends only
// this comparison, and the caller's loop goes on to the next case.
void expect_same(const Array& got, const Array& want) {
  ASSERT_EQ(dtype_name(got.dtype()), dtype_name(want.dtype()));
  // Equal shapes mean equal element counts, which keeps the index into the wanted values below
  // within range.
  ASSERT_EQ(shape_str(got.shape()), shape_str(want.shape()));
  const std::vector<double> g = got.to_vector<double>(), w = want.to_vector<double>();
  // NaN never compares equal to itself, so a pair of NaNs is skipped. A NaN on one side only still
  // reaches the comparison and fails.
  for (size_t i = 0; i < g.size(); ++i)
    if (!(std::isnan(g[i]) && std::isnan(w[i]))) {
      EXPECT_EQ(g[i], w[i]) << "element " << i;
    }
}

template <class T>
Array vec(std::vector<T> v, Shape s = {}) {
  // An empty shape means one dimension holding all the values, so this helper cannot make a
  // scalar; rows that need one use Array::scalar.
  if (s.empty()) s = {static_cast<int64_t>(v.size())};
  return Array::from_vector(v, s);
}

// Float16 values from 2048 to 4096 lie 2 apart, which the Add row relies on: 2048 + 1 = 2049 is a
// tie that goes to 2048, and 2048 + 3 = 2051 is a tie that goes to 2052, the even neighbour each
// time.
Array halves(const std::vector<float>& v) { return vec(v).astype(DType::float16); }

TEST(Elementwise, EdgeValues) {
  // Dividing this by -1 gives 2^31, which int32 cannot hold. The rows expect the quotient to wrap
  // back to the lowest value and the remainder to be 0.
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  // The magnitude of -128 is 128, one more than int8 holds, so Abs and Neg are expected to return
  // -128 unchanged.
  constexpr int8_t kMin8 = std::numeric_limits<int8_t>::min();
  // Switches Mod from the divisor's sign to the dividend's: -7 mod 3 is 2 without it and -1 with
  // it.
  auto fmod1 = [](onnx::NodeProto& n) { *n.add_attribute() = attr("fmod", 1); };
  // The type is captured by value because the inner function runs later, inside run_one, after
  // this call has returned.
  auto to = [](int64_t t) { return [t](onnx::NodeProto& n) { *n.add_attribute() = attr("to", t); }; };
  // Captures only the pointer, so the argument must outlive the table; string literals do.
  auto shift = [](const char* d) { return [d](onnx::NodeProto& n) { *n.add_attribute() = attr("direction", d); }; };
  // Some results worked out: -7 / 2 = -3.5 truncates to -3; 2 to the power -1 is 0.5 and becomes
  // 0, while -1 to the power -3 stays -1; Clip with min 2 and max 1 raises to 2 first and then
  // lowers to 1. With the legacy axis 0, {10, 20} lines up with the rows, adding 10 to 1, 2, 3 and
  // 20 to 4, 5, 6.
  const std::vector<NodeCase> cases =
      {
          {"div truncates, zero divisor gives 0, lowest / -1 wraps",
           "Div",
           {vec<int32_t>({-7, 7, -7, 5, kMin32}), vec<int32_t>({2, -2, -2, 0, -1})},
           vec<int32_t>({-3, -3, 3, 0, kMin32})},
          {"div uint8", "Div", {vec<uint8_t>({200, 7}), vec<uint8_t>({3, 0})}, vec<uint8_t>({66, 0})},
          {"mod takes the divisor's sign",
           "Mod",
           {vec<int32_t>({-7, 7, 5, kMin32}), vec<int32_t>({3, -3, 0, -1})},
           vec<int32_t>({2, -2, 0, 0})},
          {"fmod takes the dividend's sign",
           "Mod",
           {vec<int32_t>({-7, 7}), vec<int32_t>({3, -3})},
           vec<int32_t>({-1, 1}),
           fmod1},
          {"fmod of floats", "Mod", {vec<float>({-4.5f, 4.5f}), vec<float>({2, -2})}, vec<float>({-0.5f, 0.5f}), fmod1},
          {"integer power, negative exponents truncate",
           "Pow",
           {vec<int64_t>({2, -1, 1, 3, 2}), vec<int64_t>({-1, -3, -5, 3, 62})},
           vec<int64_t>({0, -1, 1, 27, int64_t{1} << 62})},
          {"float base, integer exponent",
           "Pow",
           {vec<float>({2, -2, 4}), vec<int32_t>({3, 3, -1})},
           vec<float>({8, -8, 0.25f})},
          {"integer base, float exponent truncates",
           "Pow",
           {vec<int32_t>({2, 9}), vec<float>({0.5f, 0.5f})},
           vec<int32_t>({1, 3})},
          {"shift by the width gives 0",
           "BitShift",
           {vec<uint8_t>({1, 255, 1}), vec<uint8_t>({7, 1, 8})},
           vec<uint8_t>({128, 254, 0}),
           shift("LEFT")},
          {"right shift",
           "BitShift",
           {vec<uint64_t>({~uint64_t{0}, 8}), vec<uint64_t>({63, 64})},
           vec<uint64_t>({1, 0}),
           shift("RIGHT")},
          {"float to int truncates, saturates beyond int64, NaN gives 0",
           "Cast",
           {vec<float>({kNaN, 1e30f, -1e30f, 2.7f, -2.7f})},
           vec<int64_t>({0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 2, -2}),
           to(onnx::TensorProto::INT64)},
          {"float to bool",
           "Cast",
           {vec<float>({0, -0.0f, 0.1f, kNaN})},
           vec<bool>({false, false, true, true}),
           to(onnx::TensorProto::BOOL)},
          // 1 + 2^-11 + 2^-40 lies above the half-way point 1 + 2^-11 between two float16s:
          // rounding through float32 first would land on the tie and round down to 1.
          {"double to float16 rounds once",
           "Cast",
           {vec<double>({1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)})},
           halves({1.0f + std::ldexp(1.0f, -10)}),
           to(onnx::TensorProto::FLOAT16)},
          {"opset 1 names the type",
           "Cast",
           {vec<int64_t>({3})},
           vec<double>({3}),
           [](onnx::NodeProto& n) { *n.add_attribute() = attr("to", "DOUBLE"); },
           1},
          {"float16 adds in float32 and rounds to even",
           "Add",
           {halves({2048, 2048}), halves({1, 3})},
           halves({2048, 2052})},
          {"round half to even",
           "Round",
           {vec<float>({0.5f, 1.5f, 2.5f, -0.5f, -2.5f})},
           vec<float>({0, 2, 2, -0.0f, -2})},
          {"max and min keep NaN", "Max", {vec<float>({kNaN, 1}), vec<float>({1, kNaN})}, vec<float>({kNaN, kNaN})},
          {"min of three, broadcast",
           "Min",
           {vec<int8_t>({5, -1}), vec<int8_t>({3}), vec<int8_t>({4, 0}, {2, 1})},
           vec<int8_t>({3, -1, 0, -1}, {2, 2})},
          {"mean", "Mean", {vec<float>({1, 2}), vec<float>({3, 6})}, vec<float>({2, 4})},
          {"abs and neg of the lowest value wrap", "Abs", {vec<int8_t>({kMin8, -3})}, vec<int8_t>({kMin8, 3})},
          {"neg", "Neg", {vec<int8_t>({kMin8, -3})}, vec<int8_t>({kMin8, 3})},
          {"sign keeps NaN", "Sign", {vec<float>({-2, 0, 3, kNaN})}, vec<float>({-1, 0, 1, kNaN})},
          {"clip with min above max gives max",
           "Clip",
           {vec<float>({-5, 0, 5}), Array::scalar<float>(2), Array::scalar<float>(1)},
           vec<float>({1, 1, 1})},
          {"clip of integers, open upper bound",
           "Clip",
           {vec<int8_t>({-100, 0, 100}), Array::scalar<int8_t>(-10)},
           vec<int8_t>({-10, 0, 100})},
          {"clip attributes before 11",
           "Clip",
           {vec<float>({-5, 0, 5})},
           vec<float>({-1, 0, 2}),
           [](onnx::NodeProto& n) {
             *n.add_attribute() = attr("min", -1.0);
             *n.add_attribute() = attr("max", 2.0);
           },
           6},
          {"relu of integers from 14", "Relu", {vec<int32_t>({-3, 4})}, vec<int32_t>({0, 4}), nullptr, 14},
          {"is_inf positive only",
           "IsInf",
           {vec<float>({INFINITY, -INFINITY, 1})},
           vec<bool>({true, false, false}),
           [](onnx::NodeProto& n) { *n.add_attribute() = attr("detect_negative", 0); }},
          {"erf of integers", "Erf", {vec<int32_t>({-3, 0, 2})}, vec<int32_t>({0, 0, 0})},
          {"shrink",
           "Shrink",
           {vec<float>({-2, -0.5f, 0, 0.5f, 2})},
           vec<float>({-1, 0, 0, 0, 1}),
           [](onnx::NodeProto& n) {
             *n.add_attribute() = attr("lambd", 1.0);
             *n.add_attribute() = attr("bias", 1.0);
           }},
          {"where broadcasts its three inputs",
           "Where",
           {vec<bool>({true, false}, {2, 1}), vec<int64_t>({1, 2}), Array::scalar<int64_t>(9)},
           vec<int64_t>({1, 2, 9, 9}, {2, 2})},
          {"legacy broadcast at an axis",
           "Add",
           {vec<float>({1, 2, 3, 4, 5, 6}, {2, 3}), vec<float>({10, 20}, {2})},
           vec<float>({11, 12, 13, 24, 25, 26}, {2, 3}),
           [](onnx::NodeProto& n) {
             *n.add_attribute() = attr("broadcast", 1);
             *n.add_attribute() = attr("axis", 0);
           },
           6},
          {"legacy one-dimensional slope is per channel",
           "PRelu",
           {vec<float>({-1, -1, -1, -1}, {1, 2, 2}), vec<float>({2, 3}, {2})},
           vec<float>({-2, -2, -3, -3}, {1, 2, 2}),
           nullptr,
           6},
          {"slope broadcasts numpy-style from 7",
           "PRelu",
           {vec<float>({-1, -1, -1, -1}, {1, 2, 2}), vec<float>({2, 3}, {2})},
           vec<float>({-2, -3, -2, -3}, {1, 2, 2}),
           nullptr,
           7},
      };
  // Nothing catches an exception here, so a row that throws ends the test and the rows after it do
  // not run.
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(run_one(c), c.want);
  }
}

TEST(Elementwise, RejectsWhatONNXRejects) {
  struct Case {
    NodeCase node;
    // Compared as a whole string, so any rewording of an evaluator message has to be repeated
    // here.
    std::string error;
  };
  // Several rows sit just across a boundary from accepted ones: integer Relu fails at 13 but works
  // at 14, and shapes (2,) and (1,) need the broadcast flag at opset 6. In the last row two inputs
  // of 2^17 floats would make 2^34 elements of 4 bytes, 2^36 bytes against a limit of 2^32.
  const std::vector<Case> cases = {
      {{"mod of floats needs fmod", "Mod", {vec<float>({1}), vec<float>({2})}, {}},
       "Mod('n'): fmod must be 1 for floating-point inputs"},
      {{"integer relu before 14", "Relu", {vec<int32_t>({1})}, {}, nullptr, 13},
       "Relu('n'): element type int32 is not supported"},
      {{"mixed input types", "Add", {vec<float>({1}), vec<double>({1})}, {}},
       "Add('n'): input 1 is float64 but input 0 is float32"},
      {{"legacy shapes without the broadcast flag", "Add", {vec<float>({1, 2}), vec<float>({1})}, {}, nullptr, 6},
       "Add('n'): shapes (2,) and (1,) differ and broadcast is not set"},
      {{"bad shift direction",
        "BitShift",
        {vec<uint8_t>({1}), vec<uint8_t>({1})},
        {},
        [](onnx::NodeProto& n) { *n.add_attribute() = attr("direction", "UP"); }},
       "BitShift('n'): direction must be \"LEFT\" or \"RIGHT\", not \"UP\""},
      {{"clip bound of two values", "Clip", {vec<float>({1}), vec<float>({1, 2})}, {}},
       "Clip('n'): input 1 must hold one value, not shape (2,)"},
      {{"where condition not bool", "Where", {vec<int32_t>({1}), vec<float>({1}), vec<float>({1})}, {}},
       "Where('n'): condition must be bool, not int32"},
      {{"loss target outside the classes",
        "NegativeLogLikelihoodLoss",
        {vec<float>({0.5f, 0.5f}, {1, 2}), vec<int64_t>({5})},
        {}},
       "NegativeLogLikelihoodLoss('n'): target 5 is outside the 2 classes"},
      // A broadcast of two small inputs to 2^34 float elements is refused, not allocated.
      {{"broadcast too large", "Add", {Array(DType::float32, {131072, 1}), Array(DType::float32, {1, 131072})}, {}},
       "Add('n'): output of shape (131072, 131072) exceeds 4294967296 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.name);
    try {
      // The result is dropped because only the throw matters. Building the evaluator and running
      // it both happen inside this call, so an error from either is caught.
      run_one(c.node);
      // Reached only when nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // Only ValueError gets here; an exception of an unrelated type escapes the loop and fails
      // the test.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace vexa::test
