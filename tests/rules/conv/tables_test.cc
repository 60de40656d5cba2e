// The conv module's tables, and the contracts of the rule support operations its rules use.
#include <algorithm>

#include "conv_fixture.h"
#include "platform/rules_utils/rules_utils.h"

namespace vexa {
namespace {

using namespace test;

TEST(ConvTables, RowsInTheirPlaces) {
  struct Row {
    std::string key;
    Names ops;
    bool q_equal;
  };
  const std::vector<Row> want = {
      {"fuse_bn_into_conv", {"Conv", "BatchNormalization"}, false},
      {"fuse_pre_bn_into_conv", {"BatchNormalization", "Conv"}, false},
      {"fuse_bn_into_deconv", {"ConvTranspose", "BatchNormalization"}, false},
      {"fuse_pre_bn_into_deconv", {"BatchNormalization", "ConvTranspose"}, false},
      {"fuse_add_into_conv", {"Conv", "Add"}, false},
      {"fuse_branch_add_into_conv", {"Add"}, true},
      {"fuse_mul_into_conv", {"Conv", "Mul"}, false},
      {"fuse_mul_into_conv2", {"Mul", "Conv"}, false},
      {"fuse_pad_into_maxpool", {"Pad", "MaxPool"}, true},
      {"fuse_pad_into_conv", {"Pad", "Conv"}, true},
      {"fuse_pad_into_avgpool", {"Pad", "AveragePool"}, true},
      {"fuse_slice_into_conv", {"Conv", "Slice"}, true},
  };
  const auto rows = rules::conv_rules().fuse;
  ASSERT_EQ(rows.size(), want.size());
  Names keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(rows[i].key, want[i].key);
    EXPECT_EQ(rows[i].ops, want[i].ops);
    EXPECT_EQ(rows[i].q_equal, want[i].q_equal);
    EXPECT_TRUE(rows[i].n_pre_nodes.empty() && !rows[i].limit && rows[i].excl_npu.empty());
    keys.push_back(rows[i].key);
  }
  EXPECT_TRUE(rules::conv_rules().convert.empty());
  // The registry's fuse table holds them in the same order.
  Names merged;
  for (const auto& row : registry_rule_groups().fuse)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) merged.push_back(row.key);
  EXPECT_EQ(merged, keys);
}

TEST(RuleSupport, Contracts) {
  ModelBuilder b;
  b.input("x", {{1, 2}})
      .init("w", Array::from_vector(std::vector<float>{1, 2}))
      .init("w_new", Array::from_vector(std::vector<float>{1, 2}))
      .node("Add", {"x", "w"}, {"w_new_1"}, "w_new_2")
      .node("Add", {"w_new_1", "w_new"}, {"y"}, "add")
      .output("y");
  IRGraph ir(b.build());
  // A name new against every tensor and node name.
  const std::string name = rules::oper_name_join(ir, "w", "_new");
  EXPECT_FALSE(rules::name_in_graph(ir, name));
  EXPECT_EQ(name.rfind("w_new", 0), 0u);
  EXPECT_EQ(rules::oper_name_join(ir, "v", "_new"), "v_new");

  // clean_min_max: the range of the named record only; nothing else changes.
  QuantTab tab;
  tab.insert_or_assign("w", QuantRecord{{"min", Value(List{Value(-1.0)})}, {"max", Value(List{Value(1.0)})}});
  tab.insert_or_assign("x", QuantRecord{{"min", Value(List{Value(-2.0)})}});
  const QuantTab before = tab;
  QuantTab empty;
  rules::clean_min_max(empty, "w");
  EXPECT_TRUE(empty.empty());
  rules::clean_min_max(tab, "unknown");
  rules::clean_min_max(tab, std::nullopt);
  EXPECT_EQ(tab, before);
  rules::clean_min_max(tab, "w");
  EXPECT_EQ(tab.at("w").at("min"), Value(List{}));
  EXPECT_EQ(tab.at("w").at("max"), Value(List{}));
  EXPECT_EQ(tab.at("x"), before.at("x"));

  // remove_slice_invalid_param: axes kept whole go, the four lists stay aligned.
  Ints starts = {0, 1, 2}, ends = {4, 9, 5}, axes = {1, 2, 3}, steps = {1, 1, 1};
  rules::remove_slice_invalid_param(&starts, &ends, axes, &steps, DimList{1, 4, 10, 10}, DimList{1, 4, 8, 3});
  EXPECT_EQ(axes, (Ints{2, 3}));
  EXPECT_EQ(starts, (Ints{1, 2}));
  EXPECT_EQ(ends, (Ints{9, 5}));
  EXPECT_EQ(steps, (Ints{1, 1}));
}

}  // namespace
}  // namespace vexa
