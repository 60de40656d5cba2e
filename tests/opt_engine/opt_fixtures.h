// Small graphs and helpers of the optimizer tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa::test {

// x [1, 4] -> ops[0] -> t0 -> ops[1] -> ... -> y, nodes named n0, n1, ...
inline std::unique_ptr<IRGraph> chain(const std::vector<std::string>& ops, IRGraphOptions o = {}) {
  install_op_extension_hooks();
  ModelBuilder b;
  b.input("x", {{1, 4}});
  std::string prev = "x";
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string out = i + 1 == ops.size() ? "y" : "t" + std::to_string(i);
    b.node(ops[i], {prev}, {out}, "n" + std::to_string(i));
    prev = out;
  }
  b.output("y", {{1, 4}});
  return std::make_unique<IRGraph>(b.build(), std::move(o));
}

}  // namespace vexa::test
