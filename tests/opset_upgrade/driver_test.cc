// The opset conversion driver: header, imports, labels, insertion, refusal.
#include "upgrade_fixture.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

TEST(OpsetConvert, NothingToConvertStillDeclaresTheTarget) {
  ModelBuilder b(11);
  b.input("x", {{2, 3}}).node("Relu", {"x"}, {"y"}, "relu").output("y", {{2, 3}});
  auto* custom = b.model.add_opset_import();
  custom->set_domain("com.example");
  custom->set_version(1);
  IRGraph ir(b.build());
  // The address is taken before the conversion so that the end of the test can tell whether the
  // node was replaced or moved.
  const onnx::NodeProto* relu = &ir.node().Get(0);
  // The result reports changes to nodes, not to the header: it is false although the declared
  // opset goes from 11 to 13.
  EXPECT_FALSE(opset_convert(ir, 13));
  ASSERT_EQ(ir.model.opset_import_size(), 2);
  EXPECT_EQ(ir.model.opset_import(0).domain(), "");
  EXPECT_EQ(ir.model.opset_import(0).version(), 13);
  // Only the default domain's version is raised; an import of another domain keeps its place and
  // version.
  EXPECT_EQ(ir.model.opset_import(1).domain(), "com.example");
  EXPECT_EQ(ir.model.opset_import(1).version(), 1);
  EXPECT_EQ(ir.opset, 13);
  // The graph's tables still describe the live model.
  EXPECT_EQ(&ir.node().Get(0), relu);
  EXPECT_EQ(ir.pre_nodes("y").at(0), relu);
}

TEST(OpsetConvert, TargetsAboveTheLibraryAreRefused) {
  auto ir = graph_at(11, [](ModelBuilder& b) { b.input("x", {{2}}).node("Relu", {"x"}, {"y"}, "r").output("y"); });
  // The limit depends on the ONNX library in use. The number is pinned here because the message
  // below quotes it.
  EXPECT_EQ(max_onnx_opset(), 17);
  EXPECT_EQ(error_of([&] { opset_convert(*ir, 18); }),
            "The target opset 18 is above 17, the highest opset that the installed onnx knows!");
  // The refusal comes before anything is written, so the graph still has its old opset.
  EXPECT_EQ(ir->opset, 11);
}

TEST(OpsetConvert, LabelsWrapOrderAndDispatch) {
  run_upgrade_cases({
      {"an unnamed Clip's constants are named after Clip_<output>",
       [] {
         return graph_at(9, [](ModelBuilder& b) {
           b.input("x", {{4}}).node("Clip", {"x"}, {"y1"}, "", {attr("min", 0.0), attr("max", 0.5)}).output("y1");
         });
       },
       13, true,
       [](const IRGraph& ir) {
         // A node without a name is labelled by its operator and its first output, so the
         // constants still get telling names.
         EXPECT_EQ(inputs_of(ir.node().Get(0)), (Names{"x", "Clip_y1_min", "Clip_y1_max"}));
       }},
      {"two wrapped Softmax nodes: their nodes go in after the walk, the first's first",
       [] {
         return graph_at(11, [](ModelBuilder& b) {
           b.input("x", {{2, 3, 4}})
               .node("Softmax", {"x"}, {"a"}, "s1")
               .node("Relu", {"a"}, {"r"}, "relu")
               .node("Softmax", {"r"}, {"y"}, "s2")
               .output("y", {{2, 3, 4}});
         });
       },
       13, true,
       [](const IRGraph& ir) {
         // Each Softmax gets a Reshape before it, named after its input, and one after it, named
         // after its output. Opset 13 normalizes along one axis, where older versions flattened
         // the input into a matrix first.
         EXPECT_EQ(node_names(ir.node()), (Names{"x_rsI", "s1", "a_rsO", "relu", "r_rsI", "s2", "y_rsO"}));
       },
       1e-6f},
      {"a BatchNormalization of one output reports nothing",
       [] {
         return graph_at(9, [](ModelBuilder& b) {
           b.input("x", {{1, 2, 2, 2}})
               .init("s", f32({1, 1}, {2}))
               .init("b", f32({0, 0}, {2}))
               .init("m", f32({0, 0}, {2}))
               .init("v", f32({1, 1}, {2}))
               .node("BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"}, "bn")
               .output("y", {{1, 2, 2, 2}});
         });
       },
       14, false, nullptr, 1e-6f},
  });
}

TEST(OpsetConvert, OpTypesAreMatchedWhateverTheDomain) {
  auto ir = graph_at(11, [](ModelBuilder& b) {
    b.input("x", {{2, 3, 4}}).node("Softmax", {"x"}, {"y"}, "s").output("y", {{2, 3, 4}});
  });
  // The Softmax is moved to a foreign domain, which is also imported below. It is still wrapped in
  // two Reshape nodes, so the converter is chosen by the operator type alone.
  ir->node().Mutable(0)->set_domain("com.example");
  auto* custom = ir->model.add_opset_import();
  custom->set_domain("com.example");
  custom->set_version(1);
  EXPECT_TRUE(opset_convert(*ir, 13));
  EXPECT_EQ(op_types(*ir), (Names{"Reshape", "Softmax", "Reshape"}));
}

}  // namespace
}  // namespace vexa
