// Small graphs, ranges and per-input descriptions for the sparsifier tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../common/model_builder.h"
#include "../common/onnx_build.h"
#include "../common/run_graph.h"
#include "support/files.h"
#include "vexa/sparsifier/sparsifier.h"

namespace vexa::test {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline ChannelRange R(const Floats& lo, const Floats& hi) { return make_range(RangeSide(lo), RangeSide(hi)); }

// Value by value, NaN equal to NaN.
inline void expect_values(const std::vector<float>& got, const Floats& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " " << i;
    else
      EXPECT_FLOAT_EQ(got[i], want[i]) << what << " " << i;
}

// Seeded float32 values in [lo, hi).
inline Array seeded(Shape shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  return random_array(std::move(shape), seed, lo, hi);
}
// `a` with the slices `idx` along `axis` set to `v`.
inline Array with_slices(Array a, const Ints& idx, float v, int64_t axis = 0) {
  const Shape& s = a.shape();
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= s[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < s.size(); ++d) inner *= s[d];
  const int64_t n = s[static_cast<size_t>(axis)];
  float* p = a.mutable_data<float>();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c : idx)
      for (int64_t i = 0; i < inner; ++i) p[(o * n + c) * inner + i] = v;
  return a;
}
// `a` with element `i` (flat) set to `v`.
inline Array with_value(Array a, int64_t i, float v) {
  a.mutable_data<float>()[i] = v;
  return a;
}

// The slices along `axis` of the graph's constant `name` that are all zero.
inline Ints zero_slices(const IRGraph& ir, const std::string& name, int64_t axis = 0) {
  const Array a = ir.get_const(name).value().astype(DType::float32);
  const Shape& s = a.shape();
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= s[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < s.size(); ++d) inner *= s[d];
  const int64_t n = s[static_cast<size_t>(axis)];
  const float* p = a.data<float>();
  Ints out;
  for (int64_t c = 0; c < n; ++c) {
    bool zero = true;
    for (int64_t o = 0; o < outer && zero; ++o)
      for (int64_t i = 0; i < inner && zero; ++i) zero = p[(o * n + c) * inner + i] == 0.0f;
    if (zero) out.push_back(c);
  }
  return out;
}

// A graph under construction: `x` in, nodes named after their first output.
struct SNet {
  ModelBuilder b{13};
  explicit SNet(Ints x_shape = {1, 3, 8, 8}) { b.input("x", Dims(x_shape)); }
  std::string init(const std::string& name, const Array& a) {
    b.init(name, a, false);
    return name;
  }
  std::string node(const std::string& op, const Names& in, const std::string& out,
                   std::vector<onnx::AttributeProto> attrs = {}) {
    b.node(op, in, {out}, out, std::move(attrs));
    return out;
  }
  // Conv `name` over `in` with weight `w` (`name`_w) and, when given, bias `bias` (`name`_b).
  std::string conv(const std::string& name, const std::string& in, const Array& w, const std::optional<Array>& bias,
                   int64_t pad = 0, int64_t group = 1) {
    Names ins{in, init(name + "_w", w)};
    if (bias) ins.push_back(init(name + "_b", *bias));
    std::vector<onnx::AttributeProto> attrs{attr("group", group)};
    if (pad) attrs.push_back(attr("pads", Ints{pad, pad, pad, pad}));
    b.node("Conv", ins, {name}, name, std::move(attrs));
    return name;
  }
  onnx::ModelProto model(const Names& outputs) {
    for (const auto& o : outputs) b.output(o);
    return b.build();
  }
};

// One record per graph input with `mean` and `std`; a dataset list naming one picture per
// input, written into `dir` (the pictures themselves need not exist).
inline Map image_meta(const IRGraph& ir, const std::string& dir, const Floats& mean, const Floats& std) {
  std::string line;
  Map attrs;
  for (const std::string& in : ir.inputs) {
    line += (line.empty() ? "" : " ") + in + ".jpg";
    List m(mean.begin(), mean.end()), s(std.begin(), std.end());
    attrs.insert_or_assign(in, Map{{"mean", Value(m)}, {"std", Value(s)}});
  }
  const std::string list = path_join(dir, "dataset.txt");
  write_file_atomic(list, line + "\n");
  return Map{{"dataset", Value(list)}, {"attrs", Value(attrs)}};
}

// Pixel values in [0, 255] per graph input, normalised by `mean` and `std` channel by
// channel (dimension 1).
inline SessionFeed image_feed(const IRGraph& ir, const Floats& mean, const Floats& std, uint32_t seed) {
  SessionFeed feed;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  for (const std::string& in : ir.inputs) {
    const Shape shape = int_dims(*ir.get_shape(in), in);
    Array a(DType::float32, shape);
    const int64_t ch = shape.size() > 1 ? shape[1] : 1;
    int64_t inner = 1;
    for (size_t d = 2; d < shape.size(); ++d) inner *= shape[d];
    float* p = a.mutable_data<float>();
    for (int64_t k = 0; k < a.size(); ++k) {
      const size_t c = static_cast<size_t>((k / inner) % ch);
      // The ends of the range come up often.
      const float r = u(gen), v = r < 25.0f ? 0.0f : r > 230.0f ? 255.0f : r;
      p[k] = (v - mean[mean.size() == 1 ? 0 : c]) / std[std.size() == 1 ? 0 : c];
    }
    feed.insert_or_assign(in, a);
  }
  return feed;
}

}  // namespace vexa::test
