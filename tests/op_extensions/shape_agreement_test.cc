// For each kernel over a table of shapes and attributes: the output type that the graph's
// per-node inference records through the shape function is the shape and element type of
// what the evaluator computes for the one-node graph.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using Ints = std::vector<int64_t>;

struct Input {
  std::string name;
  Shape shape;
  DType dtype = DType::float32;
};

struct Case {
  std::string op;
  std::vector<Input> inputs;
  std::vector<std::pair<std::string, Array>> constants;  // node inputs after the graph inputs
  std::vector<onnx::AttributeProto> attrs;
};

TEST(ShapeAgreement, RecordedTypeIsTheComputedOne) {
  install_op_extension_hooks();
  const DType f64 = DType::float64, f16 = DType::float16;
  const Case cases[] = {
      {"uxSoftmaxMask", {{"x", {2, 3, 4, 4}}, {"m", {1, 1, 1, 4}}}, {}, {attr("mask_value", 1), attr("axis", -1)}},
      {"uxSoftmaxMask",
       {{"x", {2, 4}, f64}, {"m", {2, 4}, DType::bool_}},
       {},
       {attr("mask_value", 0), attr("axis", 0)}},
      {"uxMeanVarianceNormalization", {{"x", {2, 3, 4}}}, {}, {attr("axes", Ints{1, 2})}},
      {"uxMeanVarianceNormalization",
       {{"x", {2, 3, 4}, f64}, {"w", {3, 1}, f64}, {"b", {4}, f64}},
       {},
       {attr("axes", Ints{0}), attr("elementwise_affine", 1)}},
      {"uxLayerNorm", {{"x", {2, 5, 8}}, {"w", {8}}, {"b", {8}}}, {}, {attr("normalized_shape", Ints{8})}},
      {"uxLayerNorm",
       {{"x", {3, 4, 2}, f64}},
       {},
       {attr("normalized_shape", Ints{4, 2}), attr("elementwise_affine", 0)}},
      {"uxRMSNorm", {{"x", {2, 7}}, {"w", {7}}}, {}, {}},
      {"uxRMSNorm", {{"x", {3, 6}, f16}, {"w", {6}, f16}}, {}, {attr("eps", 1e-3)}},
      {"uxRfftn", {{"x", {1, 2, 4, 6}}}, {}, {}},
      {"uxRfftn", {{"x", {3, 5}}}, {}, {attr("s", Ints{4, 8}), attr("norm", "backward")}},
      {"uxRfftn", {{"x", {2, 3, 7}, f64}}, {}, {attr("dim", Ints{0, 2})}},
      {"uxIRfftn", {{"p", {2, 1, 2, 4, 4}}}, {{"n", Array::from_vector(Ints{1, 2, 4, 6})}}, {}},
      {"uxIRfftn", {{"p", {2, 1, 1, 1, 3}}}, {{"n", Array::from_vector(Ints{1, 1, 1, 5})}}, {}},
      {"uxIRfftn", {{"p", {2, 3, 5}, f64}}, {{"n", Array::from_vector(Ints{4})}}, {attr("dim", Ints{0})}},
      {"uxActivation", {{"x", {2, 3}}}, {}, {attr("type", "HardSwishHK")}},
      {"uxActivation", {{"x", {4}, f64}}, {}, {attr("type", "ReLU")}},
      {"uxReorg", {{"x", {2, 8, 4, 6}}}, {}, {attr("stride", 2)}},
      {"uxReorg", {{"x", {1, 3, 2, 2}}}, {}, {attr("stride", 1)}},
      {"uxLRN",
       {{"x", {1, 2, 5, 5}}},
       {},
       {attr("alpha", 1e-3), attr("beta", 0.75), attr("bias", 1.0), attr("size", 3)}},
      {"uxDtypeCast", {{"x", {2, 2}}}, {}, {attr("i_dtype", "int8"), attr("o_dtype", "int16")}},
      {"uxSoftmaxV13", {{"x", {2, 3}}}, {}, {attr("axis", 1)}},
      {"uxHardSwish", {{"x", {3, 4}, f64}}, {}, {}},
      {"uxGelu", {{"x", {5}}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " on " + shape_str(c.inputs[0].shape));
    ModelBuilder b;
    std::vector<std::string> names;
    for (const Input& in : c.inputs) {
      b.input(in.name, std::vector<int64_t>(in.shape.begin(), in.shape.end()), in.dtype);
      names.push_back(in.name);
    }
    for (const auto& [name, value] : c.constants) {
      b.init(name, value, false);
      names.push_back(name);
    }
    b.node(c.op, names, {"y"}, "k", c.attrs).output("y", kUntyped);
    IRGraph ir(b.build());
    const auto recorded = ir.get_shape("y");
    ASSERT_TRUE(recorded.has_value());
    const Array y = Session(ir).run(seeded_feed(ir, 5)).at(0);
    EXPECT_EQ(int_dims(*recorded, "y"), y.shape());
    EXPECT_EQ(ir.get_dtype("y"), y.dtype());
  }
}

}  // namespace
}  // namespace vexa
