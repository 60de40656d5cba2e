// For each kernel over a table of shapes and attributes: the output type that the graph's
// per-node inference records through the shape function is the shape and element type of
// what the evaluator computes for the one-node graph.
#include <gmock/gmock.h>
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

// An input of the one-node graph; a case names the type only where it differs from float32.
struct Input {
  std::string name;
  Shape shape;
  DType dtype = DType::float32;
};

// The expected output is not part of a case: what the evaluator computes is the reference, so a
// new row needs only valid operands. The order of the inputs is the order in which the node
// receives them.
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
      // The mask's batch broadcasts over the scores'.
      {"uxSoftmaxMask", {{"x", {1, 1, 15, 5}}, {"m", {5, 1, 1, 5}}}, {}, {attr("mask_value", 0), attr("axis", 2)}},
      {"uxSoftmaxMask", {{"x", {2, 1, 4}, f16}, {"m", {1, 3, 4}}}, {}, {attr("mask_value", 1), attr("axis", -2)}},
      {"uxSoftmaxMask",
       {{"x", {3, 4}, DType::int32}, {"m", {1, 4}, DType::int64}},
       {},
       {attr("mask_value", 2), attr("axis", 1)}},
      {"uxMatMul", {{"a", {2, 3, 1, 4}}, {"b", {2, 3, 1, 5}}}, {}, {}},
      {"uxMatMul", {{"a", {1, 3, 1, 4}}, {"b", {3, 3, 1, 2}}}, {}, {}},
      {"uxMatMul", {{"a", {4, 3, 1, 4}, f16}, {"b", {1, 3, 1, 2}}}, {}, {}},
      // A read as [b, K, 1, N] with B's K: [1, 2, 6, 4] holds two 6 x 4 matrices.
      {"uxMatMul", {{"a", {1, 2, 6, 4}, f16}, {"b", {1, 6, 1, 3}, f16}}, {}, {}},
      {"uxMatMul", {{"a", {2, 3, 2, 4}}, {"b", {1, 6, 1, 2}}}, {}, {}},
      // B's dimension 2 multiplies its batch.
      {"uxMatMul", {{"a", {1, 3, 1, 4}}, {"b", {1, 3, 2, 2}}}, {}, {}},
      {"uxMatMul", {{"a", {2, 3, 1, 4}}, {"b", {2, 3, 1, 5}}, {"c", {5}}}, {}, {attr("c_type", "add")}},
      {"uxMatMul",
       {{"a", {1, 3, 1, 4}, f64}, {"b", {1, 3, 1, 5}, f64}, {"c", {3, 1, 4, 1, 1}, f64}},
       {},
       {attr("c_type", "mul")}},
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
    // The same operator appears in many rows, so the trace adds the first input's shape to tell
    // them apart.
    SCOPED_TRACE(c.op + " on " + shape_str(c.inputs[0].shape));
    ModelBuilder b;
    std::vector<std::string> names;
    for (const Input& in : c.inputs) {
      b.input(in.name, std::vector<int64_t>(in.shape.begin(), in.shape.end()), in.dtype);
      names.push_back(in.name);
    }
    // Constants go into the model as initializers, so their values are there while the graph is
    // being built. For uxIRfftn the node's inputs become {"p", "n"}, with "n" holding the output
    // sizes that the shape function needs: with no feed yet, it could not take them from a run.
    for (const auto& [name, value] : c.constants) {
      b.init(name, value, false);
      names.push_back(name);
    }
    // The output is declared without a type, so whatever the graph records for "y" has to come
    // from the shape function and not from the model's own declaration.
    b.node(c.op, names, {"y"}, "k", c.attrs).output("y", kUntyped);
    IRGraph ir(b.build());
    const auto recorded = ir.get_shape("y");
    // This has to be an ASSERT, because the optional is dereferenced below.
    ASSERT_TRUE(recorded.has_value());
    // The evaluator runs the same graph object, so the recorded and the computed type belong to
    // one node and one set of attributes.
    const Array y = Session(ir).run(seeded_feed(ir, 5)).at(0);
    // Recorded dimensions are optional and computed ones are plain integers, so they are converted
    // before being compared. All shapes in the table are fully known, which leaves no reason for
    // an open dimension in the result.
    EXPECT_EQ(int_dims(*recorded, "y"), y.shape());
    EXPECT_EQ(ir.get_dtype("y"), y.dtype());
  }
}

// Operands the kernel refuses: the graph's inference refuses them too, naming the node.
TEST(ShapeAgreement, OperandsTheKernelRefusesAreRefused) {
  install_op_extension_hooks();
  // Each row breaks one rule. Batches 2 and 3 are neither equal nor 1; A's [1, 5, 1, 4] holds five
  // rows, which cannot be grouped by B's K of 3; a mask of 3 rows does not broadcast over 2; a
  // mask of one axis does not match scores of two; axis 2 lies outside -2 to 1 for two axes.
  const Case cases[] = {
      {"uxMatMul", {{"a", {2, 3, 1, 4}}, {"b", {3, 3, 1, 2}}}, {}, {}},
      {"uxMatMul", {{"a", {1, 5, 1, 4}}, {"b", {1, 3, 1, 2}}}, {}, {}},
      {"uxMatMul", {{"a", {2, 3, 1, 4}}, {"b", {2, 3, 1, 5}}, {"c", {3, 1, 1}}}, {}, {attr("c_type", "add")}},
      {"uxSoftmaxMask", {{"x", {2, 4}}, {"m", {3, 4}}}, {}, {attr("mask_value", 0), attr("axis", 1)}},
      {"uxSoftmaxMask", {{"x", {2, 4}}, {"m", {4}}}, {}, {attr("mask_value", 0), attr("axis", 1)}},
      {"uxSoftmaxMask", {{"x", {2, 4}}, {"m", {2, 4}}}, {}, {attr("mask_value", 0), attr("axis", 2)}},
  };
  for (const Case& c : cases) {
    // The trace reads the second input as well, so every case in this table must have at least
    // two.
    SCOPED_TRACE(c.op + " on " + shape_str(c.inputs[0].shape) + " and " + shape_str(c.inputs[1].shape));
    ModelBuilder b;
    std::vector<std::string> names;
    for (const Input& in : c.inputs) {
      b.input(in.name, std::vector<int64_t>(in.shape.begin(), in.shape.end()), in.dtype);
      names.push_back(in.name);
    }
    b.node(c.op, names, {"y"}, "k", c.attrs).output("y", kUntyped);
    try {
      // The refusal has to come from building the graph: no evaluator is created here, so an error
      // that only the kernel raised would not be seen.
      IRGraph ir(b.build());
      // Reached only if the graph was accepted. The fallback to an empty shape keeps the message
      // printable when nothing was recorded.
      ADD_FAILURE() << "recorded " << dims_str(ir.get_shape("y").value_or(DimList{}));
    } catch (const ValueError& e) {
      // Only the operator and node name are checked, not the reason, so the wording after the
      // prefix can change freely. An exception that is not a ValueError is not caught here and
      // fails the test.
      EXPECT_THAT(e.what(), testing::HasSubstr(c.op + "('k')"));
    }
  }
}

}  // namespace
}  // namespace vexa
