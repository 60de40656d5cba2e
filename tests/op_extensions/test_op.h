// uxTestShape: a configurable custom operator for the registry's tests. Output i has the
// shape of the INTS attribute "shape<i>" when the node has it, else input 0's; every output
// has input 0's element type. It records the input shapes it was called with.
#pragma once

#include <gtest/gtest.h>

#include "vexa/op_extensions/op_extensions.h"

namespace vexa::test {

inline std::vector<DimList>& seen_shapes() {
  static std::vector<DimList> seen;
  return seen;
}

inline void register_test_shape_op() {
  static const bool once = [] {
    OpExtension e;
    e.infer = [](IRGraph&, const onnx::NodeProto&, const std::vector<Array>& in, OrderedMap<std::string, Array>&,
                 const QuantTab*) { return in; };
    e.shape_infer = [](IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& shapes,
                       const std::vector<std::optional<DType>>& dtypes) {
      seen_shapes() = shapes;
      ShapeInferResult r;
      for (int i = 0; i < node.output_size(); ++i) {
        DimList s = shapes.at(0);
        for (const auto& a : node.attribute())
          if (a.name() == "shape" + std::to_string(i)) s.assign(a.ints().begin(), a.ints().end());
        r.shapes.push_back(s);
        r.dtypes.push_back(dtypes.at(0));
      }
      return r;
    };
    return register_op_extension("uxTestShape", e);
  }();
  ASSERT_TRUE(op_extensions().contains("uxTestShape")) << once;
}

}  // namespace vexa::test
