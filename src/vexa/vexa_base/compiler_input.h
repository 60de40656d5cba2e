// What the writers of the compiler's input model read of the engine, under the device
// model's tensor names.
#pragma once

#include <optional>

#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/opt_engine/opt_support.h"

namespace vexa {

class IRGraph;
class VEXABase;

// The engine keeps the user's tensor names; the device model takes names within its length
// limit (limit_name_map). The view holds the renames of one graph and the engine's
// per-input description and quantisation records under the device names.
struct DeviceView {
  TensorRenames names;       // the user's name -> the device model's, for the names that change
  TensorRenames user_names;  // the inverse: the device model's name -> the user's
  Map inputs_meta;           // the engine's inputs_meta, its "attrs" keyed by the device names

  // The engine's quantisation records under the device names (empty without a quantiser):
  // its own table where no name changes, else a renamed copy.
  const QuantTab& quant_tab() const { return renamed_ ? *renamed_ : engine_ ? *engine_ : empty_; }

 private:
  friend DeviceView device_view(const VEXABase& base, const IRGraph& graph);
  const QuantTab* engine_ = nullptr;
  std::optional<QuantTab> renamed_;
  QuantTab empty_;
};

// The view of `graph` (the engine's graph, or a cut copy of it) with the engine's records.
DeviceView device_view(const VEXABase& base, const IRGraph& graph);
// The per-input description `meta` with its "attrs" keys renamed by `names`.
Map renamed_meta(const Map& meta, const TensorRenames& names);
// The quantisation records `tab` with their keys and "name" entries renamed by `names`.
QuantTab renamed_records(const QuantTab& tab, const TensorRenames& names);
// The user's name of each device model name that differs from it (the inverse of the renames).
TensorRenames user_names(const TensorRenames& names);

// The package of a cut graph holds the graph under the device model's names, as its load
// compiles it again; the model's metadata entry "user_names" (a literal map) gives the
// user's name of each device name that differs, which the loaded engine takes back.
void set_user_names_entry(onnx::ModelProto& model, const TensorRenames& user_names);
// The map of the entry, which is taken off the model (empty without the entry).
TensorRenames take_user_names_entry(onnx::ModelProto& model);

// The engine's facts for add_fw_inf_to_ir under the device names of `view`; the weight
// files go under the engine's temporary directory ("check_external_data").
ModelInfoContext model_info_context(VEXABase& base, const DeviceView& view);
// The records of `view` and the engine's per-set path list for save_dynamic_shape_onnx; the
// models go into the engine's temporary directory.
DynShapeContext dynshape_context(VEXABase& base, const DeviceView& view);
// The folder of the weight files: "<temporary directory>/check_external_data".
std::string external_data_dir(const VEXABase& base);

}  // namespace vexa
