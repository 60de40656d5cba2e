// What the quantiser tests share: small graphs, generated calibration datasets (PNG and
// .npy files with their list file) and the per-input description a build would give.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "error_of.h"
#include "log_recorder.h"
#include "model_builder.h"
#include "onnx_build.h"
#include "picture.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/quantizer/quantizer.h"

namespace vexa::test {

// Writes `n` PNG pictures (and, when `npy_shape` is given, one .npy array per sample) into
// `dir` with the list file "<name>.txt" naming them relative to it; returns the list path.
inline std::string write_dataset(const TempDir& dir, const std::string& name, int n, int h, int w,
                                 std::optional<Shape> npy_shape = std::nullopt, uint32_t seed = 1) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    const std::string png = fmt::format("{}_{}.png", name, i);
    if (!cv::imwrite(dir.file(png), picture(h, w, seed + static_cast<uint32_t>(i))))
      throw std::runtime_error("cannot write " + png);
    lines += png;
    if (npy_shape) {
      const std::string npy = fmt::format("{}_{}.npy", name, i);
      save_npy(dir.file(npy), random_array(*npy_shape, seed * 1000 + static_cast<uint32_t>(i), -2.0f, 3.0f));
      lines += " " + npy;
    }
    lines += "\n";
  }
  const std::string list = dir.file(name + ".txt");
  write_file_atomic(list, lines);
  return list;
}

// The per-input record a build makes: nchw, float32, mean and std per channel.
inline Map input_record(int64_t idx, const std::vector<int64_t>& shape, double mean, double std) {
  List dims, means, stds;
  for (int64_t d : shape) dims.emplace_back(d);
  const int64_t ch = shape.size() > 1 ? shape[1] : 1;
  for (int64_t c = 0; c < ch; ++c) {
    means.emplace_back(mean);
    stds.emplace_back(std);
  }
  return Map{{"idx", idx},    {"shape", dims}, {"layout", "nchw"},  {"rgb2bgr", false},
             {"mean", means}, {"std", stds},   {"dtype", "float32"}};
}

inline Map inputs_meta(const std::string& dataset, Map attrs) {
  return Map{{"dataset", dataset}, {"attrs", std::move(attrs)}};
}

// The enumerator a test names by its text (an unknown text is the test's own fault).
template <TextEnum E>
E setting(std::string_view text) {
  const std::optional<E> e = parse_enum<E>(text);
  if (!e) throw std::invalid_argument("no such setting: " + std::string(text));
  return *e;
}

inline QuantParam int8_param(Map meta, std::string_view qmethod = "layer", std::string_view alg = "normal") {
  return QuantParam{.dtype_w = QDtype::int8,
                    .dtype_a = QDtype::int8,
                    .qtype = QType::asym,
                    .qmethod = setting<QuantMethod>(qmethod),
                    .qalgorithm = setting<QuantAlgorithm>(alg),
                    .qnbins = 1024,
                    .inputs_meta = std::move(meta),
                    .sparse_infer = false};
}

inline QuantParam float_param(std::string_view dtype_a, std::string_view dtype_w, Map meta = {}) {
  return QuantParam{
      .dtype_w = setting<QDtype>(dtype_w), .dtype_a = setting<QDtype>(dtype_a), .inputs_meta = std::move(meta)};
}

inline std::unique_ptr<IRGraph> graph_of(const onnx::ModelProto& m, IRGraphOptions o = {}) {
  return std::make_unique<IRGraph>(m, std::move(o));
}

inline std::vector<double> reals(const QuantRecord& r, std::string_view key) { return get_reals(r, key); }

}  // namespace vexa::test
