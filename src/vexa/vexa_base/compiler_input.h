// What the writers of the compiler's input model read of the engine.
#pragma once

#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/model_info.h"

namespace vexa {

class VEXABase;

// The engine's facts for add_fw_inf_to_ir; the weight files go under the engine's
// temporary directory ("check_external_data").
ModelInfoContext model_info_context(VEXABase& base);
// The engine's quantiser table and per-set path list for save_dynamic_shape_onnx; the
// models go into the engine's temporary directory.
DynShapeContext dynshape_context(VEXABase& base);
// The folder of the weight files: "<temporary directory>/check_external_data".
std::string external_data_dir(const VEXABase& base);

}  // namespace vexa
