#include "vexa/vexa_base/compiler_input.h"

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

Map renamed_meta(const Map& meta, const TensorRenames& names) {
  Map out = meta;
  if (names.empty()) return out;
  if (const auto it = out.find("attrs"); it != out.end() && it->second.is_map())
    it->second = renamed_keys(it->second.as_map(), names);
  return out;
}

TensorRenames user_names(const TensorRenames& names) {
  TensorRenames out;
  for (const auto& [user, device] : names) out.insert_or_assign(device, user);
  return out;
}

DeviceView device_view(const VEXABase& base, const IRGraph& graph) {
  DeviceView view;
  view.names = limit_name_map(graph);
  if (!view.names.empty()) {
    VEXALog::d("Tensor names of 128 bytes or more, as the device model names them:");
    for (const auto& [user, device] : view.names)
      VEXALog::d(fmt::format("    {} -> {}", repr(Value(user)), repr(Value(device))));
  }
  view.inputs_meta = renamed_meta(base.inputs_meta, view.names);
  if (base.quantizer) {
    view.quant_tab = renamed_keys(base.quantizer->quant_tab(), view.names);
    for (const auto& [user, device] : view.names)
      if (const auto it = view.quant_tab.find(device); it != view.quant_tab.end())
        set_text(it->second, qkey::name, device);
  }
  return view;
}

std::string external_data_dir(const VEXABase& base) {
  if (!base.temp_dir) fail("The engine has been released!");
  return base.temp_dir->file("check_external_data");
}

ModelInfoContext model_info_context(VEXABase& base, const DeviceView& view) {
  const ConfigView c = base.cfg();
  ModelInfoContext info;
  info.ori_model_path = base.ori_model_path;
  info.toolkit_version = base.toolkit_version;
  info.target_platform = c.target_platform;
  info.remove_weight = c.remove_weight;
  info.custom_string = c.custom_string;
  if (c.op_target) info.op_target = renamed_keys(*c.op_target, view.names);
  info.sparse_infer = c.sparse_infer;
  info.plugin_op = &base.plugin_op;
  if (const auto it = view.inputs_meta.find("attrs"); it != view.inputs_meta.end() && it->second.is_map())
    info.attrs = &it->second.as_map();
  info.engine_quant_tab = base.quantizer ? &view.quant_tab : nullptr;
  if (base.ir) {
    info.weights_for_align = base.ir->weights_for_align;
    for (std::string& w : info.weights_for_align)
      if (const auto it = view.names.find(w); it != view.names.end()) w = it->second;
  }
  info.weight_dir = external_data_dir(base);
  return info;
}

DynShapeContext dynshape_context(VEXABase& base, const DeviceView& view) {
  if (!base.temp_dir) fail("The engine has been released!");
  return DynShapeContext{.quant_tab = base.quantizer ? &view.quant_tab : nullptr,
                         .dyn_check_onnx_paths = &base.dyn_check_onnx_paths,
                         .out_dir = base.temp_dir->path()};
}

}  // namespace vexa
