// The per-layer accuracy analysis of the simulator: every layer of the graph run as a float
// session and as a fake-quantised session side by side, the fake-quantised one fed three
// ways (the chained simulation, the float values of its inputs, and with a board the
// board's own tensors), each new tensor measured, optionally snapshot and drawn, and the
// report written at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vexa/simulator/distribution.h"
#include "vexa/simulator/error_measures.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

// Replacements of what the analysis hands each new tensor and each layer's maps to, besides
// the measures of the simulator against the float model. An empty member keeps the
// module's own function (_snapshot_tensor, _calc_err_runtime, _save_data_distribution),
// which take the file stems of the analysis' one name table.
struct AnalysisHooks {
  // Writes the float and simulated snapshot files of `name` under `output_dir` and appends
  // the base name of its text file to `dump_order_list`.
  std::function<void(const std::string& output_dir, const std::string& name, const FeatureMap& f_feature_map,
                     const FeatureMap& fake_feature_map, std::vector<std::string>& dump_order_list)>
      snapshot_tensor;
  // Compares `name` with the first fitting board dump of `rt_float_npys` (in `rt_npy_path`):
  // sets its "runtime" measures, replaces its board-fed value by the board's tensor and
  // drops the used file name.
  std::function<void(const std::string& name, std::vector<std::string>& rt_float_npys, const std::string& rt_npy_path,
                     const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                     FeatureMap& fake_feature_map_rt_in, ErrDict& err_dict, bool check_shape)>
      calc_err_runtime;
  // Draws one distribution picture per selected tensor of `data` into the folder.
  std::function<void(const std::string& folder, const FeatureMap& data, const DistributeSelection& act_name)>
      save_data_distribution;
  // Called once per layer while its constants are fake-quantised, after its sessions exist
  // (nothing by default).
  std::function<void(size_t layer)> on_layer;

  // What the run does beside its rows: print and save the report, write the tensors'
  // snapshots, and, for a model of several shape sets, add the rows of the graph outputs in
  // each other set (the inputs cut to its shapes).
  bool report = true;
  bool snapshots = true;
  bool other_sets = true;
  // The file stems of the analysis, when the caller keeps them across runs (the run's own
  // otherwise).
  TensorFileNames* names = nullptr;
};

}  // namespace vexa
