// The optimizer's correction entry and the opset upgrade in its base optimisation.
#include <filesystem>

#include "../common/correct_fixture.h"
#include "support/files.h"
#include "vexa/opt_engine/graph_optimizer.h"

namespace vexa {
namespace {

using namespace test;

// Two Adds share the constant w (a duplicate is made) and a Transpose lacks its perm.
std::unique_ptr<IRGraph> shared_weight_graph(IRGraphOptions o = {}) {
  // The second Add is the further reader of w, so the pass gives it w_1; the perm it fills in
  // turns [2, 3] into [3, 2].
  return graph_of(ModelBuilder()
                      .input("x", {{2, 3}})
                      .init("w", f32({1, 2, 3}, {3}))
                      .node("Add", {"x", "w"}, {"a"}, "A")
                      .node("Add", {"a", "w"}, {"b"}, "B")
                      .node("Transpose", {"b"}, {"y"}, "tp")
                      .output("y", {{3, 2}}),
                  o);
}

TEST(CorrectEntry, DefaultsFlagsAndTheCopiedRecord) {
  struct Case {
    const char* what;
    std::optional<CorrectOpsFlags> flags;  // none: the defaults
    bool printed, saved;
  } cases[] = {
      {"defaults: no list, check model in check mode", std::nullopt, false, true},
      {"result_print", CorrectOpsFlags{.result_print = true}, true, true},
      {"check_disable alone leaves result_print false", CorrectOpsFlags{.check_disable = true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("correct-");
    // Check mode is on in all three cases, so a missing check model can come from check_disable
    // alone.
    auto ir = shared_weight_graph(IRGraphOptions{.settings = {.check = true}});
    GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
    opt.check_dir = dir.path();
    QuantTab qat;
    qat["w"] = QuantRecord{{"scale", Value(List{Value(0.5)})}};
    LogRecorder log;
    // Leaving the argument out tests the default flags themselves; passing a default-made
    // CorrectOpsFlags would not notice if the two differed.
    EXPECT_TRUE(c.flags ? opt.correct_ops(&qat, *c.flags) : opt.correct_ops(&qat));
    EXPECT_EQ(log.has("D correct_ops results:"), c.printed);
    EXPECT_EQ(std::filesystem::exists(dir.file("check2_correct_ops.onnx")), c.saved);
    // The duplicate of w carries an equal but separate record.
    ASSERT_TRUE(qat.contains("w_1"));
    EXPECT_EQ(qat.size(), 2u);
    // Writes through the copy's list: a record sharing its list with w would show 0.25 there as
    // well.
    qat.at("w_1").at("scale").as_list()[0] = Value(0.25);
    EXPECT_EQ(qat.at("w").at("scale").as_list()[0].as_float(), 0.5);
  }
  // Nothing to correct: false, nothing listed or saved whatever the flags.
  TempDir dir("correct-");
  IRGraph ir(ModelBuilder().input("x", {{2}}).node("Relu", {"x"}, {"y"}, "r").output("y", {{2}}).build(),
             IRGraphOptions{.settings = {.check = true}});
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.check_dir = dir.path();
  LogRecorder log;
  EXPECT_FALSE(opt.correct_ops(nullptr, {.result_print = true}));
  EXPECT_FALSE(log.has("D correct_ops results:"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("check2_correct_ops.onnx")));
}

TEST(BaseOptimize, UpgradesOlderOpsetsAndComparesInCheckMode) {
  // In opset 11, Softmax with axis 1 normalises over all 12 values of the last two dimensions;
  // from opset 13 it normalises along axis 1 alone. Raising the number by itself would change the
  // output, so the upgrade has to preserve the older meaning.
  auto ir = graph_of(ModelBuilder(11)
                         .input("x", {{2, 3, 4}})
                         .node("Softmax", {"x"}, {"s"}, "sm", {attr("axis", int64_t{1})})
                         .node("Clip", {"s"}, {"y"}, "clip")
                         .output("y", {{2, 3, 4}}),
                     IRGraphOptions{.settings = {.check = true}});
  TempDir dir("correct-");
  SessionFeed feed{{"x", random_floats({2, 3, 4}, 5)}};
  // Has to be computed while the graph is still at opset 11, as base_optimize edits it in place
  // and the comparison needs the earlier results.
  std::vector<Array> truth = run_graph(*ir, feed);
  GraphOptimizer opt(*ir, nullptr, &feed, &truth);
  opt.check_dir = dir.path();
  LogRecorder log;
  opt.base_optimize(17);
  EXPECT_EQ(ir->opset, 17);
  EXPECT_TRUE(log.has("D opset_convert check results:"));
  EXPECT_TRUE(log.has("cosine = 1.0"));
  // Cosine similarity ignores a common scale factor, so the values themselves are compared too.
  expect_close(run_graph(*ir, feed)[0], truth[0], 1e-6f);
}

}  // namespace
}  // namespace vexa
