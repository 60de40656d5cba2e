// The conv module's tables.
#include <algorithm>

#include "../../common/rule_kit.h"
#include "conv_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

// The pairwise checks name the orders that matter, and the full list below pins the exact position
// of every row. A row added to the fuse table therefore needs an entry in `patterns` at the same
// place.
TEST(ConvTables, RowsInTheirPlaces) {
  const RuleTableView fuse = rules::conv_rules().fuse;
  // At a Conv: BatchNormalization first, then Add, Mul and Slice.
  expect_before(fuse, "fuse_bn_into_conv", "fuse_add_into_conv");
  expect_before(fuse, "fuse_add_into_conv", "fuse_mul_into_conv");
  expect_before(fuse, "fuse_mul_into_conv", "fuse_slice_into_conv");
  expect_before(fuse, "fuse_align_conv_backward", "fuse_align_conv_forward");
  // The nine-node dilation chains match where the ten-node one does.
  expect_before(fuse, "replace_tf_dilation_conv", "replace_tf_dilation_conv_transpose");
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
      {"fuse_align_conv_backward", {"Conv"}},
      {"fuse_align_conv_forward", {"Conv"}},
      {"fuse_two_1x1_conv", {"Conv", "Conv"}},
      {"fuse_reshape_into_conv", {"Reshape", "Conv"}},
      {"fuse_pad_into_conv", {"Pad", "Conv"}},
      {"fuse_pad_into_avgpool", {"Pad", "AveragePool"}},
      {"fuse_slice_into_conv", {"Conv", "Slice"}},
      {"fuse_reshape_conv_reshape", {"Reshape", "Conv", "Reshape"}},
      {"replace_transpose_by_deconv", {"Reshape", "Transpose", "Reshape"}},
      {"replace_tf_dilation_conv",
       {"Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice"}},
      {"replace_tf_dilation_conv2",
       {"Pad", "Reshape", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice"}},
      {"replace_tf_dilation_conv_transpose",
       {"Pad", "Transpose", "SpaceToDepth", "Transpose", "Conv", "Transpose", "DepthToSpace", "Transpose", "Slice",
        "Transpose"}},
  };
  // A wrong length is reported without stopping the test. The next loop ends at the shorter of the
  // two lists, so neither is read past its end and the per-row checks still run.
  EXPECT_EQ(fuse.size(), std::size(patterns));
  for (size_t i = 0; i < std::min(fuse.size(), std::size(patterns)); ++i) EXPECT_EQ(fuse[i].key, patterns[i].first);
  for (const auto& [key, ops] : patterns) {
    SCOPED_TRACE(key);
    // Rows are looked up by key and not by index, so one shifted row does not make every later
    // pattern comparison fail. A key that is absent has already failed the size or the position
    // check, hence the plain `continue`.
    const RuleRow* row = row_of(fuse, key);
    if (!row) continue;
    EXPECT_EQ(row->ops, ops);
    // The folds of a constant or a normalisation into a weight drift on quantised matches.
    const bool folds_weights = ops.size() == 2 && (rules::contains(ops, "BatchNormalization") ||
                                                   rules::contains(ops, "Add") || rules::contains(ops, "Mul"));
    // The size test matters for fuse_branch_add_into_conv: its pattern is the single op Add, so
    // `folds_weights` is false and `q_equal` must be true. The pattern Conv, Add of
    // fuse_add_into_conv has two ops and must have `q_equal` false.
    EXPECT_EQ(row->q_equal, !folds_weights);
    EXPECT_TRUE(row->n_pre_nodes.empty() && !row->limit && row->excl_npu.empty());
  }
  EXPECT_TRUE(rules::conv_rules().hardware.empty());
  // The registry's tables hold them in the module's order.
  for (const auto& [mine, registry] : {std::pair{fuse, registry_rule_groups().fuse},
                                       std::pair{rules::conv_rules().convert, registry_rule_groups().convert}}) {
    // `merged` is the registry's table reduced to this module's keys, in the registry's order.
    // Rows of other modules may stand in between, but a row of this module that is lost, moved or
    // registered twice makes the two lists differ.
    Names keys, merged;
    for (const auto& row : mine) keys.push_back(row.key);
    for (const auto& row : registry)
      if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) merged.push_back(row.key);
    EXPECT_EQ(merged, keys);
  }
}

// Unlike the fuse test, this one compares row by row at equal indices, so one row inserted early
// in the table shows up as a failure at every later index. The traced key tells which expected row
// was being compared.
TEST(ConvTables, ConvertRowsInTheirPlaces) {
  const RuleTableView convert = rules::conv_rules().convert;
  // The convert table's rows in order, what each matches, which stay off quantised matches
  // below level 3 and which need the producer of their input.
  const struct {
    const char* key;
    Names ops;
    bool q_equal;
    // Empty for every row but convert_unaligned_channel_slice_2_conv.
    std::vector<int> n_pre_nodes;
  } rows[] = {
      {"convert_resize_to_deconv", {"Resize"}, false, {}},
      {"convert_reverse_by_conv", {"ReverseSequence"}, true, {}},
      {"convert_global_avgpool_to_conv", {"GlobalAveragePool"}, false, {}},
      {"convert_avgpool_to_global", {"AveragePool"}, true, {}},
      {"convert_avgpool_to_conv", {"AveragePool"}, true, {}},
      {"convert_conv_to_pad_conv", {"Conv"}, true, {}},
      {"seperate_large_kernel_conv", {"Conv"}, true, {}},
      {"convert_deconv_to_uxconvtransposepad_conv", {"ConvTranspose"}, true, {}},
      {"convert_3d_avgpool_to_3d_conv", {"AveragePool"}, true, {}},
      {"convert_3dconv_to_2dconv", {"Conv"}, true, {}},
      {"convert_3d_global_avgpool_to_2d_global_avgpool", {"GlobalAveragePool"}, true, {}},
      {"convert_group_conv2d_to_conv2d", {"Conv"}, true, {}},
      {"convert_depth2space_to_deconv2d", {"DepthToSpace"}, true, {}},
      {"convert_pad_to_conv", {"Pad"}, true, {}},
      {"convert_maxpool_to_global_maxpool", {"MaxPool"}, true, {}},
      {"tiling_global_maxpool", {"GlobalMaxPool"}, true, {}},
      {"tiling_depthwise_conv", {"Conv"}, true, {}},
      {"tiling_group_conv_act", {"Conv", "uxSwish", "Conv"}, true, {}},
      {"tiling_maxpool", {"MaxPool"}, true, {}},
      {"convert_maxpool_to_maxpool_conv", {"MaxPool"}, true, {}},
      {"convert_maxpool_to_maxpool_tile", {"MaxPool"}, true, {}},
      {"tiling_conv_channelin", {"Conv"}, false, {}},
      {"tiling_deconv_channelin", {"ConvTranspose"}, false, {}},
      {"convert_unaligned_channel_slice_2_conv", {"Slice"}, false, {1}},
      {"minimize_conv_stride", {"Conv"}, true, {}},
      {"convert_large_stride_conv_to_two_conv", {"Conv"}, true, {}},
      {"convert_dynamic_weight_conv_to_static_weight", {"Conv"}, true, {}},
  };
  // This has to stop the test: the loop indexes `convert` by the length of `rows`, so a shorter
  // table would be read past its end.
  ASSERT_EQ(convert.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(convert[i].key, rows[i].key);
    EXPECT_EQ(convert[i].ops, rows[i].ops);
    EXPECT_EQ(convert[i].q_equal, rows[i].q_equal);
    EXPECT_EQ(convert[i].n_pre_nodes, rows[i].n_pre_nodes);
    // No convert row of this module may carry a limit or an NPU exclusion. A row that gains one
    // needs a column in the struct above.
    EXPECT_TRUE(!convert[i].limit && convert[i].excl_npu.empty());
  }
}

}  // namespace
}  // namespace vexa
