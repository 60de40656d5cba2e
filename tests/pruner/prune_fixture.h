// Small convolution graphs for the pruner tests: seeded weights with chosen filters zeroed.
#pragma once

#include <string>
#include <vector>

#include "../common/model_builder.h"
#include "../common/onnx_build.h"

namespace vexa::test {

// Seeded weights of `shape` in [-1, 1) whose slices `zero` along `axis` are 0.
inline Array weights(Shape shape, uint32_t seed, const Ints& zero = {}, int64_t axis = 0) {
  Array a = random_array(shape, seed);
  if (zero.empty()) return a;
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= shape[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  const int64_t n = shape[static_cast<size_t>(axis)];
  float* p = a.mutable_data<float>();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c : zero)
      for (int64_t i = 0; i < inner; ++i) p[(o * n + c) * inner + i] = 0;
  return a;
}

// A graph under construction: x [1, 4, 6, 6] in, convolutions with seeded weights.
struct Net {
  ModelBuilder b{13};
  uint32_t seed = 1;
  explicit Net(Ints x_shape = {1, 4, 6, 6}) { b.input("x", Dims(x_shape)); }
  // Conv `name`: `in` -> `name`, weight [cout, cin / group, k, k]; filters `zero` and their bias
  // entries are 0 (no bias with `bias` false).
  std::string conv(const std::string& name, const std::string& in, int64_t cin, int64_t cout, const Ints& zero = {},
                   int64_t k = 1, int64_t group = 1, bool bias = true) {
    b.init(name + "_w", weights({cout, cin / group, k, k}, seed++, zero), false);
    Names ins{in, name + "_w"};
    if (bias) {
      b.init(name + "_b", weights({cout}, seed++, zero), false);
      ins.push_back(name + "_b");
    }
    const int64_t p = k / 2;
    b.node("Conv", ins, {name}, name, {attr("group", group), attr("pads", Ints{p, p, p, p})});
    return name;
  }
  std::string node(const std::string& op, const Names& in, const std::string& out,
                   std::vector<onnx::AttributeProto> attrs = {}) {
    b.node(op, in, {out}, out, std::move(attrs));
    return out;
  }
  std::string init(const std::string& name, const Array& a) {
    b.init(name, a, false);
    return name;
  }
  onnx::ModelProto model(const Names& outputs) {
    for (const auto& o : outputs) b.output(o);
    return b.build();
  }
};

}  // namespace vexa::test
