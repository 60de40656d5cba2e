#include "evaluator/node_work.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/loops.h"
#include "support/onnx_node.h"

namespace vexa::session {

namespace {

// Ops whose output has the elements of their inputs broadcast together, each made from a
// few reads.
bool broadcasting(std::string_view op) {
  static const std::unordered_set<std::string_view> ops = {
      "Add", "And", "Div", "Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual",
      "Mul", "Or",  "Pow", "PRelu", "Sub",     "Where",          "Xor",  "BitShift"};
  return ops.contains(op);
}

// Ops whose output holds no more elements than their first input, each made from a few reads
// (a normalisation or a reduction: a few passes).
bool bounded_by_first(std::string_view op) {
  static const std::unordered_set<std::string_view> ops = {
      // maps
      "Abs", "Cast", "Ceil", "Cos", "Erf", "Exp", "Floor", "Log", "Neg", "Not", "Reciprocal", "Round", "Sign", "Sin",
      "Sqrt",
      // activations
      "Celu", "Clip", "Elu", "Gelu", "HardSigmoid", "HardSwish", "LeakyRelu", "Mish", "Relu", "Selu", "Sigmoid",
      "Softplus", "Softsign", "Tanh", "ThresholdedRelu",
      // normalisations and reductions
      "BatchNormalization", "InstanceNormalization", "LayerNormalization", "ReduceL2", "ReduceMax", "ReduceMean",
      "ReduceMin", "ReduceSum",
      // moves
      "Dropout", "Flatten", "Identity", "Reshape", "Shape", "Slice", "Split", "Squeeze", "Transpose", "Unsqueeze"};
  return ops.contains(op);
}

// Units of a softmax's element: three passes over the row and an exponential. On fifteen
// AVX2 threads the ViT's attention Softmax over 3x197x197 values took 115-130 us on the
// caller alone and 39 us on the pool.
constexpr int64_t kSoftmaxUnits = 16;

// Units of a global pooling's element: the one read of each is from the caches of the threads
// that made the input. On fifteen AVX2 threads MobileNetV2's 1280x7x7 average took 34-38 us on
// the caller alone and 23 us on the pool.
constexpr int64_t kGlobalPoolUnits = 4;

// Units of a Concat's element, read from the caches of the threads that made its inputs and
// written once. On fifteen AVX2 threads SqueezeNet's 13x13 Concats of 2x192 and 2x256
// channels took 34-48 us on the caller alone and 19-26 us on the pool (on one thread,
// with the inputs in its own caches, 9-22 us).
constexpr int64_t kConcatUnits = 4;

// Units of a Slice's input element: the same reads as a Concat's. On fifteen AVX2 threads
// ShuffleNetV2's 26 channel Slices of inputs of 22.7 to 91 thousand channels-last values took 300-520 us
// in all on the caller alone, 270-285 us on the pool.
constexpr int64_t kSliceUnits = kConcatUnits;

// Ops whose output holds at most the elements of all their inputs together.
bool gathering(std::string_view op) {
  return op == "Concat" || op == "Sum" || op == "Mean" || op == "Max" || op == "Min";
}

// a b and a + b held at the largest int64: the estimate ranks work against a threshold, and
// the shapes and attributes of a crafted model may hold any extent.
int64_t times(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}
int64_t plus(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

int64_t product(const std::optional<std::vector<int64_t>>& v) {
  int64_t p = 1;
  if (v)
    for (int64_t d : *v) p = times(p, std::max<int64_t>(d, 1));
  return p;
}

// Elements of the shapes broadcast together; none when they do not broadcast.
std::optional<int64_t> broadcast_size(std::span<const Shape* const> inputs) {
  std::vector<const Shape*> given;
  for (const Shape* s : inputs)
    if (s) given.push_back(s);
  const std::optional<Shape> out = broadcast_shapes(given);
  if (!out) return std::nullopt;
  return shape_size(*out);
}

}  // namespace

std::optional<int64_t> node_work(const onnx::NodeProto& node, std::span<const Shape* const> inputs) {
  if (!is_default_domain(node.domain()) || inputs.empty() || !inputs[0]) return std::nullopt;
  const std::string_view op = node.op_type();
  const int64_t x = shape_size(*inputs[0]);
  if (op == "Conv") {
    // Output elements times the products of each: X's elements / C per image position,
    // times M / strides, times C / group * kernel taps.
    if (inputs.size() < 2 || !inputs[1] || inputs[1]->size() < 3) return std::nullopt;
    const Shape& w = *inputs[1];
    const int64_t taps = shape_size(Shape(w.begin() + 2, w.end()));
    const int64_t group = std::max<int64_t>(attr_int(node, "group").value_or(1), 1);
    return times(times(x, w[0]), taps) / times(group, product(attr_ints(node, "strides")));
  }
  if (op == "MatMul" || op == "Gemm") {
    if (inputs.size() < 2 || !inputs[1] || inputs[1]->empty()) return std::nullopt;
    const Shape& b = *inputs[1];
    const bool trans_b = op == "Gemm" && attr_int(node, "transB").value_or(0) != 0;
    const int64_t n = b.size() == 1 ? 1 : trans_b ? b[b.size() - 2] : b.back();
    return times(x, n);
  }
  if (op == "MaxPool" || op == "AveragePool")
    return times(x, product(attr_ints(node, "kernel_shape"))) / product(attr_ints(node, "strides"));
  if (op == "Softmax" || op == "LogSoftmax") return times(x, kSoftmaxUnits);
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool") return times(x, kGlobalPoolUnits);
  const int64_t units = op == "Concat" ? kConcatUnits : 1;
  if (op == "Slice") return times(kSliceUnits, x);
  if (bounded_by_first(op)) return x;
  if (broadcasting(op)) return broadcast_size(inputs);
  if (gathering(op)) {
    int64_t total = 0;
    for (const Shape* s : inputs)
      if (s) total = plus(total, shape_size(*s));
    return times(units, std::max(total, broadcast_size(inputs).value_or(total)));
  }
  return std::nullopt;
}

}  // namespace vexa::session
