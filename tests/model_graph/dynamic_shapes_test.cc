// Dynamic shape sets: recording per set, commit and discard, registration and re-inference.
#include <gtest/gtest.h>

#include "../common/graph_fixtures.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

DimList d(std::initializer_list<int64_t> v) { return DimList(v.begin(), v.end()); }
Array i64(std::vector<int64_t> v) { return Array::from_vector(v); }

TEST(DynamicSets, RegisteringSetsInfersNothing) {
  auto holder = two_set_graph();
  IRGraph& ir = *holder;
  EXPECT_EQ(ir.n_dynamic, 2);
  EXPECT_EQ(ir.dynamic_shapes->size(), 1u);
  // A graph without sets is left alone by a refresh.
  auto m = ModelBuilder().input("x", {{1}}).node("Relu", {"x"}, {"y"}, "r").output("y", {{1}}).build();
  IRGraph plain(m);
  plain.update_dynamic_shapes();
  EXPECT_FALSE(plain.dynamic_shapes);
}

TEST(DynamicSets, RecordingsAreDiscardedOrKept) {
  auto holder = two_set_graph();
  IRGraph& ir = *holder;
  const onnx::ModelProto before = ir.model;
  ir.set_dynamic_idx(0);
  ir.set_const("s", i64({1, 48}));
  ir.set_shape("y", d({48}));
  ir.set_dynamic_idx(1);  // switching keeps the recordings and writes slot 1
  ir.set_const("s", i64({1, 192}));
  EXPECT_TRUE(ir.dynamic_diff_set.at("s")[0]->equals(i64({1, 48})));
  EXPECT_TRUE(ir.get_const("s")->equals(i64({1, 192})));
  EXPECT_TRUE(ir.get_const("s", {.from_set = false})->equals(i64({1, 48})));  // the model's

  ir.set_dynamic_idx(std::nullopt);
  EXPECT_TRUE(ir.dynamic_diff_set.empty());
  EXPECT_TRUE(ir.dynamic_shapes_set.empty());
  EXPECT_TRUE(ir.dynamic_dtypes_set.empty());
  EXPECT_TRUE(ir.dynamic_diff->empty());
  EXPECT_EQ(ir.model.SerializeAsString(), before.SerializeAsString());
}

TEST(DynamicSets, CommitOfConstants) {
  struct Case {
    const char* name;
    Array set0, set1;
    bool per_set;  // stays in dynamic_diff
  };
  const std::vector<Case> cases = {
      {"same", i64({1, 48}), i64({1, 48}), false},
      {"one set differs", i64({1, 48}), i64({1, 192}), true},
      {"other dims", i64({1, 48}), i64({1, 1, 48}), true},
      {"same values, other type", i64({1, 48}), Array::from_vector(std::vector<int32_t>{1, 48}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicDiff diff;
    diff["s"] = ArraySets{i64({9}), i64({9})};  // an earlier entry, replaced or removed
    auto holder = two_set_graph(diff);
    IRGraph& ir = *holder;
    ir.set_dynamic_idx(0);
    ir.set_const("s", c.set0);
    ir.set_dynamic_idx(1);
    ir.set_const("s", c.set1);
    ir.set_dynamic_idx(std::nullopt, /*update_set=*/true);
    EXPECT_TRUE(ir.get_const("s")->equals(c.set0));
    ASSERT_EQ(ir.dynamic_diff->contains("s"), c.per_set);
    if (c.per_set) {
      EXPECT_TRUE(ir.dynamic_diff->at("s")[1]->equals(c.set1));
    }
    EXPECT_TRUE(ir.dynamic_diff_set.empty());
  }
  // NaN never counts as equal.
  auto holder = two_set_graph();
  IRGraph& ir = *holder;
  const Array nan = Array::from_vector(std::vector<float>{std::nanf("")});
  ir.set_dynamic_idx(0);
  ir.set_const("k", nan);
  ir.set_dynamic_idx(1);
  ir.set_const("k", nan);
  ir.set_dynamic_idx(std::nullopt, true);
  EXPECT_TRUE(ir.dynamic_diff->contains("k"));
}

TEST(DynamicSets, CommitOfShapes) {
  auto holder = two_set_graph();
  IRGraph& ir = *holder;
  ir.set_dynamic_idx(0);
  ir.set_shape("y", d({48}));
  // A constant's shape is reshaped in the set's own copy.
  ir.set_shape("s", d({2, 1}));
  ir.set_dynamic_idx(1);
  ir.set_shape("y", d({192}), {.dtype = DType::float32});
  EXPECT_EQ(ir.get_shape("y"), d({192}));
  ir.set_shape("s", d({1, 2}));
  EXPECT_EQ(ir.get_shape("s"), d({1, 2}));
  EXPECT_EQ(ir.get_shape("s", false), d({2}));
  ir.set_dynamic_idx(std::nullopt, true);

  EXPECT_EQ(ir.get_shape("y"), d({48}));
  EXPECT_EQ(ir.dynamic_shapes->at("y"), (ShapeSets{d({48}), d({192})}));
  EXPECT_EQ(ir.get_shape("s"), d({2, 1}));
  EXPECT_EQ(ir.dynamic_diff->at("s")[1]->shape(), (Shape{1, 2}));
}

TEST(DynamicSets, FailedCommitKeepsTheRecordings) {
  auto holder = two_set_graph();
  IRGraph& ir = *holder;
  ir.set_dynamic_idx(0);
  ir.set_const("k", Array::from_vector(std::vector<float>{3.0f}));  // nothing for set 1
  EXPECT_THROW(ir.set_dynamic_idx(std::nullopt, true), ValueError);
  EXPECT_FALSE(ir.dynamic_idx);
  EXPECT_EQ(ir.dynamic_diff_set.size(), 1u);
  ir.set_dynamic_idx(std::nullopt);
  EXPECT_TRUE(ir.dynamic_diff_set.empty());

  // A shape of another element count fails the size check.
  ir.set_dynamic_idx(0);
  ir.set_shape("y", d({50}));
  ir.set_dynamic_idx(1);
  ir.set_shape("y", d({192}));
  EXPECT_THROW(ir.set_dynamic_idx(std::nullopt, true), ValueError);
}

TEST(DynamicSets, RefreshInfersEveryTensorPerSet) {
  DynamicDiff diff;
  diff["s"] = ArraySets{i64({1, 48}), i64({1, 192})};
  auto holder = two_set_graph(diff);
  IRGraph& ir = *holder;
  LogRecorder log;
  ir.update_dynamic_shapes(std::nullopt, /*log=*/true);
  const auto& ds = *ir.dynamic_shapes;
  EXPECT_EQ(ds.at("x"), (ShapeSets{d({1, 3, 4, 4}), d({1, 3, 8, 8})}));
  EXPECT_EQ(ds.at("t"), (ShapeSets{d({1, 3, 4, 4}), d({1, 3, 8, 8})}));
  EXPECT_EQ(ds.at("y"), (ShapeSets{d({1, 48}), d({1, 192})}));
  EXPECT_EQ(ds.at("z"), (ShapeSets{d({1, 48}), d({1, 192})}));  // a graph output
  // The graph's own model keeps its values and its Reshape.
  EXPECT_TRUE(ir.get_const("s")->equals(i64({1, 48})));
  EXPECT_EQ(ir.get_shape("z"), d({1, 48}));
  EXPECT_EQ(ir.node()[1].op_type(), "Reshape");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u + 2u);
  EXPECT_NE(lines[1].find("  infer shape for [[1, 3, 4, 4]] ..."), std::string::npos);
  EXPECT_NE(lines[2].find("  infer shape for [[1, 3, 8, 8]] ..."), std::string::npos);
  EXPECT_NE(lines[3].find("update dynamic_shapes done."), std::string::npos);

  // The shapes answer per selected set.
  ir.set_dynamic_idx(1);
  EXPECT_EQ(ir.get_shape("t"), d({1, 3, 8, 8}));
  ir.set_dynamic_idx(std::nullopt);

  // Quiet by default; an empty map refreshes like none.
  LogRecorder quiet;
  ir.update_dynamic_shapes(DynamicShapes{});
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(ir.dynamic_shapes->at("z")[1], d({1, 192}));
}

TEST(DynamicSets, RefreshOutsidePerSetModeKeepsReshapes) {
  // Not in per-set mode: Reshapes are relabelled in the working model only.
  auto holder = two_set_graph(std::nullopt);
  IRGraph& ir = *holder;
  ir.update_dynamic_shapes();
  EXPECT_EQ(ir.node()[1].op_type(), "Reshape");
  EXPECT_EQ(ir.dynamic_shapes->at("t")[1], d({1, 3, 8, 8}));
  // An input without sets makes the refresh fail and keeps the table.
  ir.dynamic_shapes->erase("x");
  const DynamicShapes kept = *ir.dynamic_shapes;
  EXPECT_THROW(ir.update_dynamic_shapes(), ValueError);
  EXPECT_EQ(*ir.dynamic_shapes, kept);
}

}  // namespace
}  // namespace vexa
