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
  o.ori_model_path = std::move(path);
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

}  // namespace vexa::test
