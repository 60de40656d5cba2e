// export_vexa: the built device model to the user's path, beside an intermediate-graph
// package when asked, or cut to chosen inputs and outputs and compiled anew.
#include <algorithm>
#include <filesystem>
#include <source_location>
#include <unordered_set>

#include "support/files.h"
#include "support/format.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/ir_create_steps.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_base/vexair_package.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

bool is_package_path(std::string_view path) { return path.ends_with("vexair"); }

std::string stem_of(const std::string& path) { return path_splitext(path).first; }

std::vector<std::string> names_of(const List& list, std::string_view what) {
  std::vector<std::string> out;
  for (const Value& v : list) {
    if (!v.is_text()) fail(logged, "The {} must be a list of tensor names, {} is not a name!", what, v);
    out.push_back(v.as_text());
  }
  return out;
}

// The inputs a cut keeps, in the user's order: a cut at outputs alone may need fewer of the
// model's own inputs than it has (its records are numbered among those it keeps).
std::vector<std::string> kept_inputs(const IRGraph& cut, const std::vector<std::string>& user_inputs) {
  std::vector<std::string> kept;
  for (const std::string& name : user_inputs)
    if (std::find(cut.inputs.begin(), cut.inputs.end(), name) != cut.inputs.end()) kept.push_back(name);
  return kept;
}

// The per-input description of a cut graph: its input records (numbered in the order of
// `kept`, kept_inputs) and its output records.
Map setup_input_meta(const IRGraph& cut, const IRGraph& engine_ir, const std::vector<std::string>& kept) {
  Map attrs;
  for (const std::string& name : cut.inputs) {
    const auto pos = std::find(kept.begin(), kept.end(), name);
    const DimList shape = engine_ir.get_shape(name).value_or(DimList{});
    int64_t channels = 1;
    if (shape.size() >= 2)
      if (const auto* c = std::get_if<int64_t>(&shape[1])) channels = *c;
    const std::optional<DType> dt = cut.get_dtype(name);
    Map rec;
    rec.insert_or_assign("idx", pos == kept.end() ? int64_t{-1} : int64_t(pos - kept.begin()));
    rec.insert_or_assign("shape", dims_list(shape));
    rec.insert_or_assign("layout", "nchw");
    rec.insert_or_assign("is_output", false);
    rec.insert_or_assign("range", List{0, 1});
    rec.insert_or_assign("dtype", dt ? Value(std::string(dtype_name(*dt))) : Value());
    rec.insert_or_assign("mean", List(static_cast<size_t>(channels), Value(0)));
    rec.insert_or_assign("std", List(static_cast<size_t>(channels), Value(1)));
    rec.insert_or_assign("rgb2bgr", false);
    attrs.insert_or_assign(name, std::move(rec));
  }
  for (size_t i = 0; i < cut.outputs.size(); ++i) {
    const std::string& name = cut.outputs[i];
    const std::optional<DimList> shape = cut.get_shape(name);
    const std::optional<DType> dt = cut.get_dtype(name);
    Map rec;
    rec.insert_or_assign("is_output", true);
    rec.insert_or_assign("idx", static_cast<int64_t>(i));
    rec.insert_or_assign("shape", shape ? Value(dims_list(*shape)) : Value());
    rec.insert_or_assign("dtype", dt ? Value(std::string(dtype_name(*dt))) : Value());
    rec.insert_or_assign("layout", "nchw");
    attrs.erase(name);  // a name that is both keeps only its output record
    attrs.insert_or_assign(name, std::move(rec));
  }
  Map meta;
  meta.insert_or_assign("attrs", std::move(attrs));
  return meta;
}

// The tensors that nodes of `cut` read but that no node makes and that are no graph input
// or constant, each with the first node that reads it, in node order.
std::vector<std::pair<std::string, std::string>> unfed_reads(const IRGraph& cut) {
  std::unordered_set<std::string> made;
  for (const onnx::NodeProto& n : cut.node())
    for (const std::string& o : n.output()) made.insert(o);
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> seen;
  for (const onnx::NodeProto& n : cut.node())
    for (const std::string& in : n.input())
      if (!in.empty() && !made.contains(in) && !cut.is_graph_input(in) && seen.insert(in).second)
        out.emplace_back(in, n.name());
  return out;
}

// Why no board runs `graph`, naming its first node of a user operator (none: it has none):
// the operator's compute is the user's, in this process, where the simulator runs it.
std::optional<std::string> user_operator_node(const IRGraph& graph) {
  for (const onnx::NodeProto& n : graph.node()) {
    if (!is_user_op(n.op_type())) continue;
    std::string domain;
    if (!n.domain().empty()) {
      domain = fmt::format(" of the domain '{}'", n.domain());
      for (const onnx::OperatorSetIdProto& imp : graph.model.opset_import())
        if (imp.domain() == n.domain()) domain += fmt::format(", version {}", imp.version());
    }
    return fmt::format(
        "The node '{}' runs the user operator '{}'{}, which reg_plugin_op registered in this process: the simulator "
        "runs its compute, a board cannot, so no device model of it is exported!",
        n.name(), n.op_type(), domain);
  }
  return std::nullopt;
}

// The device model that goes beside the file the user named (`path`): said, and a file it
// replaces named with its size.
void warn_sibling(const std::string& path, const std::string& sibling,
                  std::source_location loc = std::source_location::current()) {
  std::error_code ec;
  const bool replaced = std::filesystem::is_regular_file(sibling, ec);
  const uintmax_t size = replaced ? std::filesystem::file_size(sibling, ec) : 0;
  if (!replaced) {
    VEXALog::i(fmt::format("export_vexa: '{}' gets the device model beside it as '{}'.", path, sibling));
    return;
  }
  VEXALog::w(fmt::format("'{}' gets the device model beside it as '{}', which replaces the file of {} bytes there!",
                         path, sibling, size),
             true, false, loc);
}

}  // namespace

VexairPackage VEXABase::package_of(const IRGraph& graph, const Map& meta, std::optional<std::string> vexa) const {
  if (!quantizer) fail(logged, "The ir model is None, please load model first !");
  VexairPackage pkg;
  pkg.model = graph.model;
  pkg.qat = graph.qat;
  pkg.initializer_dat = graph.initializer_dat;
  pkg.vexa = std::move(vexa);
  pkg.quantizer_param = quantizer->param() ? Value(quant_param_map(*quantizer->param())) : Value();
  pkg.inputs_meta = meta;
  pkg.expand_batch_size = graph.expand_batch_size;
  pkg.args = args ? Value(Map(*args)) : Value();
  pkg.quant_tab = quantizer->quant_tab();
  pkg.npu_target = npu_target ? Value(std::string(enum_text(*npu_target))) : Value();
  pkg.dynamic_shapes = graph.dynamic_shapes;
  pkg.dynamic_diff = graph.dynamic_diff;
  return pkg;
}

int VEXABase::export_vexa(const std::string& path, const Value& inputs, const Value& outputs) {
  return error_catch([&] { return export_vexa_impl(path, inputs, outputs); });
}

int VEXABase::export_vexa_impl(const std::string& path, const Value& inputs, const Value& outputs) {
  TraceScope scope;
  if (!check_vexa_path || !temp_dir) fail(logged, "The engine has been released!");
  const std::string stem = stem_of(path);
  const std::string sibling = stem + ".vexa";
  const std::string edit_path = stem + ".edit.onnx";
  const bool cut_asked = inputs.truthy() || outputs.truthy();
  std::vector<std::string> targets{path};
  if (is_package_path(path) || cut_asked) targets.push_back(sibling);
  if (cut_asked) targets.insert(targets.end(), {edit_path, edit_path + ".data"});
  // Every file the call writes is checked before the first is: nothing is half exported.
  _check_write_targets("export_vexa", targets, "model.vexa");
  // Temporary files that killed processes left beside the targets go.
  const std::string folder = path_dirname(path);
  remove_dead_leftovers_now_and_then(folder.empty() ? "." : folder);
  if ((is_package_path(path) || cut_asked) && sibling != path) warn_sibling(path, sibling);

  if (report_temp_dir_gone()) return -1;

  // A cut names its inputs, its outputs or both; a side not named keeps the model's own.
  if (!cut_asked) {
    if (const std::optional<std::string> why = ir ? user_operator_node(*ir) : std::nullopt) fail(logged, "{}", *why);
    std::string dest = path;
    if (is_package_path(path)) {
      if (!ir) fail(logged, "The ir model is None, please load model first !");
      write_vexair(path, package_of(*ir, inputs_meta, read_file(*check_vexa_path)));
      dest = sibling;
    }
    if (!std::filesystem::exists(*check_vexa_path)) {
      VEXALog::e("VEXA model does not exist, please load & build model first!", false);
      return -1;
    }
    write_file_atomic(dest, read_file(*check_vexa_path));
    vexa_path_exported = dest;
    return 0;
  }

  if (!ir || !quantizer) fail(logged, "The ir model is None, please load model first !");
  if (inputs.truthy() && !inputs.is_list()) fail(logged, "The inputs must be a list, please check your inputs list !");
  if (outputs.truthy() && !outputs.is_list())
    fail(logged, "The outputs must be a list, please check your outputs list !");
  EditPar edit_par{.graph_named = "The built model",
                   .names_shown =
                       "a cut names tensors of the optimised model, which the build's rules may rename or "
                       "remove: the rows of accuracy_analysis name them, as does the model "
                       "hybrid_quantization_step1 writes (<name>.model)"};
  std::vector<std::string> user_inputs = inputs.truthy() ? names_of(inputs.as_list(), "inputs") : ir->inputs;
  const auto add_input = [&](const std::string& name) {
    std::optional<DimList> shape = ir->get_shape(name);
    if (!shape) fail(logged, "The input name {} can not be found in ir model, please check your input name !", name);
    edit_par.inputs.push_back(name);
    edit_par.shapes.push_back(std::move(*shape));
  };
  if (inputs.truthy())
    for (const std::string& name : user_inputs) add_input(name);
  if (outputs.truthy()) edit_par.outputs = names_of(outputs.as_list(), "outputs");

  VEXALog::d("crop ir ...");
  std::unique_ptr<IRGraph> cut = ir->deepcopy({.edit_par = edit_par});
  if (const std::optional<std::string> why = user_operator_node(*cut)) fail(logged, "{}", *why);
  std::vector<std::pair<std::string, std::string>> unfed = unfed_reads(*cut);
  // Inputs named alone: the model's own inputs that the cut still reads stay inputs.
  if (inputs.truthy() && !outputs.truthy() && !unfed.empty()) {
    for (const std::string& name : ir->inputs)
      if (std::any_of(unfed.begin(), unfed.end(), [&](const auto& u) { return u.first == name; })) {
        user_inputs.push_back(name);
        add_input(name);
      }
    cut = ir->deepcopy({.edit_par = edit_par});
    unfed = unfed_reads(*cut);
  }
  if (!unfed.empty())
    fail(logged,
         "The cut at the inputs {} leaves '{}' without a value (node '{}' reads it): name it among the inputs, or "
         "choose outputs that do not need it!",
         user_inputs, unfed.front().first, unfed.front().second);
  // The cut's description, which its device model is compiled with and its package holds: the
  // model inputs it keeps take their own records (normalisation, layout, type), numbered at
  // their places in the cut; a tensor that becomes an input or an output a plain one.
  Map cut_meta = setup_input_meta(*cut, *ir, kept_inputs(*cut, user_inputs));
  Map& cut_attrs = cut_meta.at("attrs").as_map();
  if (const auto it = inputs_meta.find("attrs"); it != inputs_meta.end())
    for (const std::string& name : cut->inputs)
      if (const auto rec = it->second.as_map().find(name); rec != it->second.as_map().end() && rec->second.is_map()) {
        Map kept = rec->second.as_map();
        kept.insert_or_assign("idx", cut_attrs.at(name).as_map().at("idx"));
        cut_attrs.insert_or_assign(name, std::move(kept));
      }
  // The cut takes the device model's names from here on, its package too.
  const DeviceView view = device_view(*this, *cut);
  QuantTab tab = view.quant_tab();
  rename_tensors(*cut, tab, view.names);
  cut_meta = renamed_meta(cut_meta, view.names);
  add_quant_to_ir(*cut, tab);
  ModelInfoContext info = model_info_context(*this, view);
  // The device model describes the model inputs it keeps at their places in the cut.
  Map described;
  if (info.attrs) {
    described = *info.attrs;
    for (const auto& [name, rec] : cut_meta.at("attrs").as_map())
      if (const auto it = described.find(name);
          it != described.end() && it->second.is_map() && !rec.as_map().at("is_output").truthy())
        it->second.as_map().insert_or_assign("idx", rec.as_map().at("idx"));
    info.attrs = &described;
  }
  add_fw_inf_to_ir(info, *cut, tab, {.max_onnx_weight = max_onnx_weight});
  VEXALog::d("crop ir success.");
  VEXALog::d(fmt::format("save {}.edit.onnx", stem));
  cut->save_onnx(edit_path, true);
  if (compile_vexa(*cut, tab, edit_path, sibling, /*allow_dynamic=*/false, &cut_meta)) vexa_path_cut = sibling;
  if (is_package_path(path)) {
    VexairPackage pkg = package_of(*cut, cut_meta, {});
    // The records as the annotation left them for the cut's graph (a border conversion's moved
    // onto the input it converted), by the user's names.
    pkg.quant_tab = renamed_records(tab, view.user_names);
    set_user_names_entry(pkg.model, view.user_names);
    write_vexair(path, pkg);
  }
  return 0;
}

}  // namespace vexa
