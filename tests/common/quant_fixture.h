// A small quantised model for the simulator and the board: Conv -> Relu -> MaxPool ->
// Flatten -> Gemm, calibrated by the quantiser on a dataset of raw inputs; hand-set and
// measured records for the tests whose figures need exact ranges.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model_builder.h"
#include "onnx_build.h"
#include "quant_record.h"
#include "support/array.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/simulator/layer_run.h"

namespace vexa::test {

// x [1, 3, 8, 8] -> Conv 3x3 (4) -> Relu r -> MaxPool 2x2 -> Flatten -> Gemm (5) -> y [1, 5].
// Graph outputs y and r. With `reshape_input` the input is x [1, 192] reshaped to
// [1, 3, 8, 8] first (a border Reshape).
inline onnx::ModelProto small_net(bool reshape_input = false) {
  using test_common::attr;
  ModelBuilder b;
  if (reshape_input) {
    b.input("x", std::vector<int64_t>{1, 192})
        .init("x_shape", Array::from_vector(std::vector<int64_t>{1, 3, 8, 8}), false)
        .node("Reshape", {"x", "x_shape"}, {"x4"}, "reshape_in");
  } else {
    b.input("x", std::vector<int64_t>{1, 3, 8, 8});
  }
  const std::string conv_in = reshape_input ? "x4" : "x";
  b.init("w1", random_array({4, 3, 3, 3}, 1, -0.5f, 0.5f), false)
      .init("b1", random_array({4}, 2, -0.1f, 0.1f), false)
      .init("w2", random_array({5, 64}, 3, -0.3f, 0.3f), false)
      .init("b2", random_array({5}, 4, -0.1f, 0.1f), false)
      .node("Conv", {conv_in, "w1", "b1"}, {"c1"}, "conv1", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node("Relu", {"c1"}, {"r"}, "relu1")
      .node("MaxPool", {"r"}, {"p"}, "pool1",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Flatten", {"p"}, {"f"}, "flatten1")
      .node("Gemm", {"f", "w2", "b2"}, {"y"}, "gemm1", {attr("transB", int64_t{1})})
      .output("y", std::vector<int64_t>{1, 5})
      .output("r", std::vector<int64_t>{1, 4, 8, 8});
  return b.build();
}

// An int8 record with its range and empty parameters, as calibration leaves it.
inline QuantRecord make_record(const std::string& name, Doubles mn, Doubles mx, const char* qmethod = "layer") {
  return quant_record(
      name, {.qmethod = qmethod, .min = std::move(mn), .max = std::move(mx), .scale = Doubles{}, .zero_point = Ints{}});
}

// Raw graph inputs (one array a sample) written as .npy files with their list file into
// `dir`; returns the list's path.
inline std::string npy_dataset(const TempDir& dir, const std::string& name, const std::vector<Array>& raws) {
  std::string lines;
  for (size_t i = 0; i < raws.size(); ++i) {
    const std::string file = name + "_" + std::to_string(i) + ".npy";
    save_npy(dir.file(file), raws[i]);
    lines += file + "\n";
  }
  const std::string list = dir.file(name + ".txt");
  write_file_atomic(list, lines);
  return list;
}

// The settings of an int8 calibration (asymmetric, per-channel weights, the normal
// algorithm) over the samples `inputs_meta` describes.
inline QuantParam int8_settings(Map inputs_meta) {
  return QuantParam{.dtype_w = QDtype::int8,
                    .dtype_a = QDtype::int8,
                    .qtype = QType::asym,
                    .qmethod = QuantMethod::channel,
                    .qalgorithm = QuantAlgorithm::normal,
                    .qnbins = 1024,
                    .inputs_meta = std::move(inputs_meta)};
}

// The table of a graph calibrated by the quantiser (int8_settings) on the dataset `list`,
// whose samples `inputs_meta` describes.
inline QuantTab quantise(IRGraph& ir, Map inputs_meta, const std::string& list) {
  inputs_meta.insert_or_assign("dataset", list);
  Quantizer q(&ir, int8_settings(inputs_meta));
  q.run(inputs_meta);
  return q.quant_tab();
}

// Per-channel ranges of a weight along axis 0.
inline std::pair<std::vector<double>, std::vector<double>> rows_range(const Array& w) {
  const int64_t rows = w.shape()[0], inner = w.size() / rows;
  std::vector<double> mn(static_cast<size_t>(rows), 1e30), mx(static_cast<size_t>(rows), -1e30);
  const std::vector<double> v = w.to_vector<double>();
  for (int64_t i = 0; i < w.size(); ++i) {
    const auto r = static_cast<size_t>(i / inner);
    mn[r] = std::min(mn[r], v[static_cast<size_t>(i)]);
    mx[r] = std::max(mx[r], v[static_cast<size_t>(i)]);
  }
  return {mn, mx};
}

// Measured records for tests whose figures need the plain ranges (no range optimisation):
// every tensor's range over `feeds` (graph input name -> normalised value), weights of Conv
// and Gemm (transB) per output channel, biases by value; then qmath's compute_param with the
// input descriptions of `inputs_meta`.
inline QuantTab calibrate(IRGraph& ir, const Map& inputs_meta, const std::vector<FeatureMap>& feeds) {
  OrderedMap<std::string, std::pair<double, double>> ranges;
  auto widen = [&](const std::string& name, const Array& a) {
    if (a.dtype() != DType::float32 && a.dtype() != DType::float64) return;
    auto& r = ranges.try_emplace(name, std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest())
                  .first->second;
    for (double v : a.to_vector<double>()) {
      r.first = std::min(r.first, v);
      r.second = std::max(r.second, v);
    }
  };
  SessionList sessions = build_layer_sessions(ir, {}, {.log = false, .fake = false});
  for (const FeatureMap& feed : feeds) {
    FeatureMap fm = feed;
    for (const auto& [name, a] : fm) widen(name, a);
    LayerRunHooks hooks;
    hooks.after_layer = [&](size_t, const Session& sess, const LayerValues& values) {
      for (const auto& o : sess.get_outputs())
        if (const Array* v = values.find(o.name)) widen(o.name, *v);
    };
    run_layers(ir, sessions, {}, fm, hooks, {.fake = false});
  }
  QuantTab tab;
  for (const auto& [name, r] : ranges) tab.insert_or_assign(name, make_record(name, {r.first}, {r.second}));
  for (const onnx::NodeProto& n : ir.node()) {
    if (n.op_type() != "Conv" && n.op_type() != "Gemm") continue;
    const Array w = *ir.get_const(n.input(1));
    auto [mn, mx] = rows_range(w);
    tab.insert_or_assign(n.input(1), make_record(n.input(1), mn, mx, "channel"));
    if (n.input_size() > 2) {
      const std::vector<double> b = ir.get_const(n.input(2))->to_vector<double>();
      tab.insert_or_assign(n.input(2), make_record(n.input(2), b, b, "channel"));
    }
  }
  QuantParam param;
  param.dtype_w = QDtype::int8;
  param.dtype_a = QDtype::int8;
  param.qtype = QType::asym;
  param.qmethod = QuantMethod::channel;
  param.qalgorithm = QuantAlgorithm::normal;
  param.inputs_meta = inputs_meta;
  compute_param(ir, tab, param);
  return tab;
}

// Cosine similarity of two arrays read as float64.
inline double cosine(const Array& a, const Array& b) {
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    xy += x[i] * y[i];
    xx += x[i] * x[i];
    yy += y[i] * y[i];
  }
  return xy / std::sqrt(xx * yy);
}

}  // namespace vexa::test
