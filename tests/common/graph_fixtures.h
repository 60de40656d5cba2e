// Graph options and small models shared by the graph tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

// Options with an empty weight store (the engine's way), and the source model's path.
inline IRGraphOptions with_store(std::optional<std::string> path = std::nullopt) {
  IRGraphOptions o;
  o.initializer_dat = std::make_shared<WeightStore>();
  o.settings.ori_model_path = std::move(path);
  return o;
}

// x [1, 2, 4, 4] -> Conv(w, b) -> c -> Add(k) -> y; w and b go to a weight store.
inline onnx::ModelProto conv_model() {
  return ModelBuilder()
      .input("x", {{1, 2, 4, 4}})
      .init("w", iota({3, 2, 1, 1}))
      .init("b", iota({3}))
      .init("k", iota({1}))
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv")
      .node("Add", {"c", "k"}, {"y"}, "add")
      .output("y", {{1, 3, 4, 4}})
      .build();
}

// x [1, 4] -> uxUnknown -> u -> Relu -> y: no operator infers u (the output has no shape,
// so the model is not checked).
inline onnx::ModelProto untyped_model() {
  return ModelBuilder()
      .input("x", {{1, 4}})
      .node("uxUnknown", {"x"}, {"u"}, "custom")
      .node("Relu", {"u"}, {"y"}, "relu")
      .output("y")
      .build();
}

// x [1, 3, 4, 4] -> Relu -> t -> Reshape(t, s) -> y [1, 48] -> Mul(y, k) -> z, with two
// registered input-shape sets, the second of 8 x 8 pictures.
inline std::unique_ptr<IRGraph> two_set_graph(std::optional<DynamicDiff> diff = DynamicDiff{}) {
  auto m = ModelBuilder()
               .input("x", {{1, 3, 4, 4}})
               .init("s", Array::from_vector(std::vector<int64_t>{1, 48}))
               .init("k", Array::from_vector(std::vector<float>{2.0f}))
               .node("Relu", {"x"}, {"t"}, "relu")
               .node("Reshape", {"t", "s"}, {"y"}, "reshape")
               .node("Mul", {"y", "k"}, {"z"}, "mul")
               .output("z", {{1, 48}})
               .build();
  IRGraphOptions o;
  o.dynamic_diff = std::move(diff);
  auto ir = std::make_unique<IRGraph>(m, o);
  DynamicShapes sets;
  sets["x"] = ShapeSets{DimList{1, 3, 4, 4}, DimList{1, 3, 8, 8}};
  ir->update_dynamic_shapes(sets);
  return ir;
}

}  // namespace vexa::test
