// What the kernel tests share: a graph to hand the kernels (they read only the node).
#pragma once

#include "model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

inline IRGraph& any_graph() {
  static IRGraph ir(ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y").build());
  return ir;
}

}  // namespace vexa::test
