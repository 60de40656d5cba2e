#include "vexa/vexa_base/compiler_input.h"

#include "support/error.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {

std::string external_data_dir(const VEXABase& base) {
  if (!base.temp_dir) fail("The engine has been released!");
  return base.temp_dir->file("check_external_data");
}

ModelInfoContext model_info_context(VEXABase& base) {
  const ConfigView c = base.cfg();
  ModelInfoContext info;
  info.ori_model_path = base.ori_model_path;
  info.toolkit_version = base.toolkit_version;
  info.target_platform = c.target_platform;
  info.remove_weight = c.remove_weight;
  info.custom_string = c.custom_string;
  info.op_target = c.op_target;
  info.sparse_infer = c.sparse_infer;
  info.plugin_op = &base.plugin_op;
  if (const auto it = base.inputs_meta.find("attrs"); it != base.inputs_meta.end() && it->second.is_map())
    info.attrs = &it->second.as_map();
  info.engine_quant_tab = base.quantizer ? &base.quantizer->quant_tab() : nullptr;
  if (base.ir) info.weights_for_align = base.ir->weights_for_align;
  info.weight_dir = external_data_dir(base);
  return info;
}

DynShapeContext dynshape_context(VEXABase& base) {
  if (!base.temp_dir) fail("The engine has been released!");
  return DynShapeContext{.quant_tab = base.quantizer ? &base.quantizer->quant_tab() : nullptr,
                         .dyn_check_onnx_paths = &base.dyn_check_onnx_paths,
                         .out_dir = base.temp_dir->path()};
}

}  // namespace vexa
