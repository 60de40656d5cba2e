/*
 * Carries the switch between the user's tensor names and the device model's names through the data
 * needed after the graph is prepared. device_view works out both directions of the renaming once,
 * and the context builders below read it together with the engine. The contexts they return hold
 * pointers into the view and the engine, so both must stay alive and in place while a context is
 * in use. The device-to-user map can also travel inside a model as a metadata entry.
 */
#include "vexa/vexa_base/compiler_input.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/literal.h"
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

// A record repeats its tensor's name inside itself, so changing the key is not enough: with a ->
// b, the record now found under b gets b as its name field too. Renamed tensors that have no
// record are skipped.
QuantTab renamed_records(const QuantTab& tab, const TensorRenames& names) {
  QuantTab out = renamed_keys(tab, names);
  for (const auto& [from, to] : names)
    if (const auto it = out.find(to); it != out.end()) set_text(it->second, qkey::name, to);
  return out;
}

// If two user names shared a device name, the later pair would win, so the inverse is complete
// only while device names are distinct.
TensorRenames user_names(const TensorRenames& names) {
  TensorRenames out;
  for (const auto& [user, device] : names) out.insert_or_assign(device, user);
  return out;
}

namespace {
constexpr std::string_view kUserNamesEntry = "user_names";
}  // namespace

// Taking the old entry first makes a second call replace it; an empty map therefore just removes
// it. A malformed old entry makes this call fail as well.
void set_user_names_entry(onnx::ModelProto& model, const TensorRenames& user_names) {
  (void)take_user_names_entry(model);
  if (user_names.empty()) return;
  Map names;
  for (const auto& [device, user] : user_names) names.insert_or_assign(device, user);
  auto* e = model.add_metadata_props();
  e->set_key(std::string(kUserNamesEntry));
  e->set_value(repr(Value(std::move(names))));
}

// An empty result means no entry or an empty one. A malformed entry fails before the deletion and
// so stays in the model.
TensorRenames take_user_names_entry(onnx::ModelProto& model) {
  TensorRenames out;
  auto& props = *model.mutable_metadata_props();
  for (int i = 0; i < props.size(); ++i) {
    if (props[i].key() != kUserNamesEntry) continue;
    const Value names = parse_literal(props[i].value());
    if (!names.is_map()) fail("The package's entry '{}' holds no map of names!", kUserNamesEntry);
    for (const auto& [device, user] : names.as_map()) {
      if (!user.is_text()) fail("The package's entry '{}' names '{}' by no text!", kUserNamesEntry, device);
      out.insert_or_assign(device, user.as_text());
    }
    // Deleting shifts the later entries down, so the loop must not go on with this index.
    props.DeleteSubrange(i, 1);
    break;
  }
  return out;
}

DeviceView device_view(const VEXABase& base, const IRGraph& graph) {
  DeviceView view;
  view.names = limit_name_map(graph);
  view.user_names = user_names(view.names);
  if (!view.names.empty()) {
    VEXALog::d("Tensor names of 128 bytes or more, as the device model names them:");
    for (const auto& [user, device] : view.names)
      VEXALog::d(fmt::format("    {} -> {}", repr(Value(user)), repr(Value(device))));
  }
  view.inputs_meta = renamed_meta(base.inputs_meta, view.names);
  // The engine's table as it is where no name changes (a model's per-channel records take as
  // much memory as its weights), else its renamed copy.
  if (base.quantizer && view.names.empty())
    view.engine_ = &base.quantizer->quant_tab();
  else if (base.quantizer)
    view.renamed_ = renamed_records(base.quantizer->quant_tab(), view.names);
  return view;
}

// compile_vexa spells this directory name itself for the compiler; the two must change together.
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
  info.engine_quant_tab = base.quantizer ? &view.quant_tab() : nullptr;
  if (!view.user_names.empty()) info.user_names = &view.user_names;
  if (base.ir) {
    // The renaming works on the context's own list, so the graph keeps the user's names.
    info.weights_for_align = base.ir->weights_for_align;
    for (std::string& w : info.weights_for_align)
      if (const auto it = view.names.find(w); it != view.names.end()) w = it->second;
  }
  info.weight_dir = external_data_dir(base);
  return info;
}

DynShapeContext dynshape_context(VEXABase& base, const DeviceView& view) {
  if (!base.temp_dir) fail("The engine has been released!");
  return DynShapeContext{.quant_tab = base.quantizer ? &view.quant_tab() : nullptr,
                         .dyn_check_onnx_paths = &base.dyn_check_onnx_paths,
                         .out_dir = base.temp_dir->path()};
}

}  // namespace vexa
