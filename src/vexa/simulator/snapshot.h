// The per-tensor snapshot files of the accuracy analysis and the file stems that every file
// naming a tensor shares.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vexa/simulator/layer_run.h"

namespace vexa {

// The file stems of one analysis. A tensor's stem is file_name(name); a later tensor whose
// stem is taken already (a.b after a/b) gets the first free "<stem>_1", "<stem>_2", ... so
// that no two tensors share a file. The snapshots, the feature charts and the name map of
// the report all ask the same table.
class TensorFileNames {
 public:
  const std::string& stem(const std::string& name);

 private:
  std::unordered_map<std::string, std::string> by_name_;
  std::unordered_set<std::string> taken_;
};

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
