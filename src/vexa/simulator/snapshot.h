// The per-tensor snapshot files of the accuracy analysis and the file stems that every file
// naming a tensor shares.
#pragma once

#include <string>
#include <vector>

#include "vexa/simulator/layer_run.h"
#include "vexa/vexa_utils/small_utils.h"  // TensorFileNames: one table of stems per analysis

namespace vexa {

// The snapshots, the feature charts, the board's text copies and the name map of the
// report of one analysis all ask the same TensorFileNames.

// Writes tensor `name` of the float map as golden/<stem>.txt and golden/npy/<stem>.npy and
// of the simulated map as simulator/<stem>.txt and simulator/npy/<stem>.npy under
// `output_dir` (an empty map writes nothing of its side and makes no folder). The text holds
// the values as float32 in stored order, or in NHWC order when SNAP_NHWC is "1" (4-D
// tensors only); the array file keeps the tensor as it is. Appends "<stem>.txt" to
// `dump_order_list` first, whatever is written. Each file goes through a temporary file
// and a rename; a bad tensor fails before any file of the call is written.
void _snapshot_tensor(const std::string& output_dir, const std::string& name, const FeatureMap& f_feature_map,
                      const FeatureMap& fake_feature_map, std::vector<std::string>& dump_order_list,
                      TensorFileNames& names);

}  // namespace vexa
