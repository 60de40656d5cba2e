// The calibration tests' small CNNs, plain or extended with Concat, MaxPool, Reshape, Sigmoid
// and AveragePool, and how close a quantised table simulates them to their float outputs.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "evaluator/ir/ir_session.h"
#include "quantizer_kit.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/simulator/simulator.h"

namespace vexa::test {

// Weights scaled by the fan-in, so that activations keep their magnitude through the layers.
inline Array he(Shape shape, uint32_t seed) {
  int64_t fan_in = 1;
  for (size_t d = 1; d < shape.size(); ++d) fan_in *= shape[d];
  const auto a = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fan_in)));
  return random_array(std::move(shape), seed, -a, a);
}

inline std::vector<int64_t> ints(std::initializer_list<int64_t> l) { return l; }

// Conv, MaxPool, depthwise Conv, a residual Add, global pooling and Gemm (output [1, 10]).
// Extended: the residual sum goes through MaxPool and AveragePool side by side, Concat, a
// 1x1 Conv and Sigmoid before the pooling, and Reshape takes Flatten's place.
inline onnx::ModelProto residual_cnn(bool extended = false) {
  const auto k3 =
      std::vector<onnx::AttributeProto>{attr("kernel_shape", ints({3, 3})), attr("pads", ints({1, 1, 1, 1}))};
  ModelBuilder b(13);
  b.input("x", ints({1, 3, 16, 16}))
      .init("w1", he({8, 3, 3, 3}, 1))
      .init("b1", random_array({8}, 2, -0.1f, 0.1f))
      .init("w2", he({8, 1, 3, 3}, 3))
      .init("b2", random_array({8}, 4, -0.1f, 0.1f))
      .init("w3", he({8, 8, 1, 1}, 5))
      .init("b3", random_array({8}, 6, -0.1f, 0.1f))
      .init("wg", he({10, 8}, 7))
      .init("bg", random_array({10}, 8, -0.1f, 0.1f))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("MaxPool", {"r1"}, {"p1"}, "pool", {attr("kernel_shape", ints({2, 2})), attr("strides", ints({2, 2}))})
      .node("Conv", {"p1", "w2", "b2"}, {"c2"}, "dw", {attr("pads", ints({1, 1, 1, 1})), attr("group", int64_t{8})})
      .node("Relu", {"c2"}, {"r2"}, "relu2")
      .node("Conv", {"r2", "w3", "b3"}, {"c3"}, "pw")
      .node("Add", {"c3", "p1"}, {"a"}, "add")
      .node("Relu", {"a"}, {"r3"}, "relu3");
  std::string pooled = "r3";
  if (extended) {
    b.init("w4", he({8, 16, 1, 1}, 9))
        .node("MaxPool", {"r3"}, {"m"}, "max3", k3)
        .node("AveragePool", {"r3"}, {"av"}, "avg3", k3)
        .node("Concat", {"m", "av"}, {"cat"}, "concat", {attr("axis", int64_t{1})})
        .node("Conv", {"cat", "w4"}, {"c4"}, "mix")
        .node("Sigmoid", {"c4"}, {"s"}, "gate");
    pooled = "s";
  }
  b.node("GlobalAveragePool", {pooled}, {"g"}, "gap");
  if (extended)
    b.init("flat", Array::from_vector(std::vector<int64_t>{1, 8}), false)
        .node("Reshape", {"g", "flat"}, {"f"}, "flatten");
  else
    b.node("Flatten", {"g"}, {"f"}, "flatten");
  return b.node("Gemm", {"f", "wg", "bg"}, {"out"}, "fc", {attr("transB", int64_t{1})})
      .output("out", ints({1, 10}))
      .build();
}

// A strided stem, two branches joined by Concat, a 1x1 Conv, global pooling and Gemm (output
// [1, 5]). Extended: MaxPool after the Concat, Sigmoid after the 1x1 Conv, AveragePool and
// Reshape in place of the global pooling and Flatten.
inline onnx::ModelProto branch_cnn(bool extended = false) {
  const auto k2 = std::vector<onnx::AttributeProto>{attr("kernel_shape", ints({2, 2})), attr("strides", ints({2, 2}))};
  ModelBuilder b(13);
  b.input("x", ints({1, 3, 16, 16}))
      .init("w1", he({8, 3, 3, 3}, 11))
      .init("b1", random_array({8}, 12, -0.1f, 0.1f))
      .init("wa", he({6, 8, 1, 1}, 13))
      .init("wb", he({6, 8, 3, 3}, 14))
      .init("bb", random_array({6}, 15, -0.1f, 0.1f))
      .init("wc", he({8, 12, 1, 1}, 16))
      .init("wg", extended ? he({5, 32}, 18) : he({5, 8}, 17))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "stem",
            {attr("pads", ints({1, 1, 1, 1})), attr("strides", ints({2, 2}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "wa"}, {"ca"}, "branch_a")
      .node("Relu", {"ca"}, {"ra"}, "relu_a")
      .node("Conv", {"r1", "wb", "bb"}, {"cb"}, "branch_b", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"cb"}, {"rb"}, "relu_b")
      .node("Concat", {"ra", "rb"}, {"cat"}, "concat", {attr("axis", int64_t{1})});
  if (extended)
    b.node("MaxPool", {"cat"}, {"mp"}, "pool", k2)
        .node("Conv", {"mp", "wc"}, {"cc"}, "mix")
        .node("Sigmoid", {"cc"}, {"sg"}, "gate")
        .node("AveragePool", {"sg"}, {"g"}, "avg", k2)
        .init("flat", Array::from_vector(std::vector<int64_t>{1, 32}), false)
        .node("Reshape", {"g", "flat"}, {"f"}, "flatten");
  else
    b.node("Conv", {"cat", "wc"}, {"cc"}, "mix")
        .node("GlobalAveragePool", {"cc"}, {"g"}, "gap")
        .node("Flatten", {"g"}, {"f"}, "flatten");
  return b.node("Gemm", {"f", "wg"}, {"out"}, "fc", {attr("transB", int64_t{1})}).output("out", ints({1, 5})).build();
}

// The per-input and output description of either CNN (input x normalised by 127.5 and 64).
inline Map cnn_meta(const std::string& dataset, int64_t outputs) {
  const Map out_rec{
      {"is_output", true}, {"idx", 0}, {"shape", List{1, outputs}}, {"dtype", "float32"}, {"layout", "nchw"}};
  return inputs_meta(dataset, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}, {"out", out_rec}});
}

inline double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

// The cosine between the graph simulated with `tab` and its float run, over the pictures of
// the dataset `pictures` (normalised as cnn_meta says); with `reference`, against that graph's
// float run.
inline double simulated_cosine(IRGraph& ir, Map& meta, QuantTab& tab, const std::string& pictures,
                               IRGraph* reference = nullptr) {
  Simulator sim(ir, meta, tab, {.log = false});
  const Session ref(reference ? *reference : ir);
  std::vector<double> simulated, expected;
  for (const DatasetSample& s : get_input_paths(pictures)) {
    for (double x : sim.inference(InputList{s[0]}, {"nchw"}, {0}).at(0).to_vector<double>()) simulated.push_back(x);
    SessionFeed feed;
    feed.insert_or_assign("x",
                          preprocess_input(get_input_img(Value(s[0]), "nchw", {1, 3, 16, 16}, "nchw", false), "nchw",
                                           std::vector<double>(3, 127.5), std::vector<double>(3, 64.0), "float32"));
    for (double x : ref.run(feed).at(0).to_vector<double>()) expected.push_back(x);
  }
  return cosine(simulated, expected);
}

}  // namespace vexa::test
