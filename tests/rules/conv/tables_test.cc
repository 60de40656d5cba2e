// The conv module's tables.
#include <algorithm>

#include "../../common/rule_kit.h"
#include "conv_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

TEST(ConvTables, RowsInTheirPlaces) {
  const RuleTableView fuse = rules::conv_rules().fuse;
  // At a Conv: BatchNormalization first, then Add, Mul and Slice.
  expect_before(fuse, "fuse_bn_into_conv", "fuse_add_into_conv");
  expect_before(fuse, "fuse_add_into_conv", "fuse_mul_into_conv");
  expect_before(fuse, "fuse_mul_into_conv", "fuse_slice_into_conv");
  // What each row matches, and which rows stay off quantised matches below level 3.
  const std::pair<std::string, Names> patterns[] = {
      {"fuse_bn_into_conv", {"Conv", "BatchNormalization"}},
      {"fuse_pre_bn_into_conv", {"BatchNormalization", "Conv"}},
      {"fuse_bn_into_deconv", {"ConvTranspose", "BatchNormalization"}},
      {"fuse_pre_bn_into_deconv", {"BatchNormalization", "ConvTranspose"}},
      {"fuse_add_into_conv", {"Conv", "Add"}},
      {"fuse_branch_add_into_conv", {"Add"}},
      {"fuse_mul_into_conv", {"Conv", "Mul"}},
      {"fuse_mul_into_conv2", {"Mul", "Conv"}},
      {"fuse_pad_into_maxpool", {"Pad", "MaxPool"}},
      {"fuse_pad_into_conv", {"Pad", "Conv"}},
      {"fuse_pad_into_avgpool", {"Pad", "AveragePool"}},
      {"fuse_slice_into_conv", {"Conv", "Slice"}},
  };
  EXPECT_EQ(fuse.size(), std::size(patterns));
  for (const auto& [key, ops] : patterns) {
    SCOPED_TRACE(key);
    const RuleRow* row = row_of(fuse, key);
    if (!row) continue;
    EXPECT_EQ(row->ops, ops);
    // The folds of a constant or a normalisation into a weight drift on quantised matches.
    const bool folds_weights = ops.size() == 2 && (rules::contains(ops, "BatchNormalization") ||
                                                   rules::contains(ops, "Add") || rules::contains(ops, "Mul"));
    EXPECT_EQ(row->q_equal, !folds_weights);
    EXPECT_TRUE(row->n_pre_nodes.empty() && !row->limit && row->excl_npu.empty());
  }
  EXPECT_TRUE(rules::conv_rules().hardware.empty());
  // The registry's fuse table holds them in the module's order.
  Names keys, merged;
  for (const auto& row : fuse) keys.push_back(row.key);
  for (const auto& row : registry_rule_groups().fuse)
    if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) merged.push_back(row.key);
  EXPECT_EQ(merged, keys);
}

}  // namespace
}  // namespace vexa
