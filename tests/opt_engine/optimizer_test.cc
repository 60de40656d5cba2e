// The base optimisation stage and the stage check.
#include <gtest/gtest.h>

#include <filesystem>

#include "../common/error_of.h"
#include "../common/run_graph.h"
#include "evaluator/ir/ir_session.h"
#include "opt_fixtures.h"
#include "support/files.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace vexa::test {
namespace {

// x -> Transpose(perm 0, 1) -> Relu -> y: the transpose is a no-op.
onnx::ModelProto with_nop(int64_t opset) {
  ModelBuilder b(opset);
  b.input("x", {{1, 4}})
      .node("Transpose", {"x"}, {"d"}, "tp", {attr("perm", std::vector<int64_t>{0, 1})})
      .node("Relu", {"d"}, {"y"}, "relu")
      .output("y", {{1, 4}});
  // Node 1 is the Relu, which outlives the passes; a note on the Transpose would go away with its
  // node and show nothing about stripping.
  b.graph().mutable_node(1)->set_doc_string("a note");
  b.model.set_doc_string("model note");
  return b.build();
}

TEST(BaseOptimize, RunsTheStandardPassesStripsDocStringsAndRebuilds) {
  // The two opsets lie on either side of the bound of 9 tested at the end of the loop: 7 has to be
  // raised, 13 is above it already.
  for (int64_t opset : {7, 13}) {
    SCOPED_TRACE(opset);
    install_op_extension_hooks();
    IRGraph ir(with_nop(opset));
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    LogRecorder log;
    opt.base_optimize(13);
    EXPECT_EQ(op_types(ir), std::vector<std::string>{"Relu"});
    EXPECT_TRUE(ir.node().Get(0).doc_string().empty());
    EXPECT_TRUE(ir.model.doc_string().empty());
    EXPECT_TRUE(log.has("D base_optimize ..."));
    EXPECT_TRUE(log.has("D base_optimize done."));
    if (opset < 9) {
      EXPECT_GE(ir.model.opset_import(0).version(), 9);
    }
  }
}

// The legacy upgrade converts the model to opset 9 but the opset conversion still starts from
// the opset the graph had on entry: an opset-7 Dropout with its mask is upgraded, not refused
// as an opset-9 one.
TEST(BaseOptimize, TheOpsetConversionStartsFromTheEntryOpset) {
  install_op_extension_hooks();
  ModelBuilder b(7);
  b.input("x", {{1, 4}})
      .node("Dropout", {"x"}, {"d", "mask"}, "drop", {attr("ratio", 0.25f)})
      .node("Relu", {"d"}, {"y"}, "relu")
      .output("y", {{1, 4}});
  IRGraph ir(b.build());
  // The case rests on this entry opset, so the test stops here if the graph does not start at 7.
  ASSERT_EQ(ir.opset, 7);
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  // An exception would put its message in place of "<no error>", so a refused Dropout shows its
  // reason in the failure.
  EXPECT_EQ(error_of([&] { opt.base_optimize(13); }), "<no error>");
  // The graph keeps its opset beside the model's own import, and both have to arrive at 13.
  EXPECT_EQ(ir.opset, 13);
  EXPECT_EQ(ir.model.opset_import(0).version(), 13);
}

TEST(BaseOptimize, CheckModeSavesTheCheckModelAndComparesWithTheReference) {
  install_op_extension_hooks();
  TempDir dir("opt-");
  IRGraphOptions o;
  o.settings.check = true;
  IRGraph ir(with_nop(13), o);
  const Array x = random_floats({1, 4}, 7);
  ArrayMap feed{{"x", x}};
  // The reference outputs are computed before base_optimize, which rewrites this same graph in
  // place; taken later, they would compare the result with itself.
  std::vector<Array> truth = Session(ir).run(feed);
  GraphOptimizer opt(ir, nullptr, &feed, &truth);
  // Set before the stage runs, so that the check model lands in the temporary directory searched
  // below.
  opt.check_dir = dir.path();
  LogRecorder log;
  opt.base_optimize(13);
  EXPECT_TRUE(std::filesystem::exists(dir.file("check0_base_optimize.onnx")));
  EXPECT_TRUE(log.has("D base_optimize check ..."));
  EXPECT_TRUE(log.has("D base_optimize check results:"));
}

TEST(StageCheck, NothingWithoutReferenceDataAndAnErrorForMoreReferencesThanOutputs) {
  auto ir = chain({"Relu"});
  {
    LogRecorder log;
    GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
    // Without feed and reference the comparison returns without logging a line.
    opt._calc_cosine("stage");
    EXPECT_TRUE(log.lines().empty());
  }
  ArrayMap feed{{"x", random_floats({1, 4}, 1)}};
  // Two references against the single output y of the chain: the count alone brings the error,
  // whatever the arrays hold.
  std::vector<Array> truth(2, Array(DType::float32, {1, 4}));
  GraphOptimizer opt(*ir, nullptr, &feed, &truth);
  EXPECT_EQ(test_common::error_of([&] { opt._calc_cosine("stage"); }),
            "The graph has 1 outputs, fewer than the 2 reference outputs!");
}

}  // namespace
}  // namespace vexa::test
