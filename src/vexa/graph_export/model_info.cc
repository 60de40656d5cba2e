// Model-information metadata, the graph description and the weights of the compiler's
// input model; metadata updates; shared-weight detection.
#include "vexa/graph_export/model_info.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "support/tensor_proto.h"
#include "vexa/graph_export/json_text.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

// One row ties a file extension, leading dot included, to the framework name and layout that
// framework_of returns. The views point at string literals, so they stay valid for the whole run.
struct Framework {
  std::string_view extension, name, layout;
};
// framework_of scans these rows in order by exact comparison and also lists their extensions in
// its error text, so a new row is enough to support another extension in both places.
constexpr Framework kFrameworks[] = {
    {".prototxt", "Caffe", "NCHW"}, {".cfg", "DarkNet", "NCHW"},   {".json", "MXNet", "NCHW"},
    {".onnx", "ONNX", "NCHW"},      {".pt", "PyTorch", "NCHW"},    {".torchscript", "PyTorch", "NCHW"},
    {".pb", "TensorFlow", "NHWC"},  {".tflite", "TFLite", "NHWC"},
};

// The comma goes before each name except the first: {"a", "b"} gives "a,b". An empty list gives an
// empty text, which add_fw_inf_to_ir tests to leave an entry out.
std::string join(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + names[i];
  return s;
}

bool has_dynamic_shapes(const IRGraph& ir) { return ir.dynamic_shapes && !ir.dynamic_shapes->empty(); }

// The record's dtype wins over the graph's own. The graph is asked when the tensor has no record
// or its record has no dtype, and the text "None" stands where neither knows the type.
std::string info_dtype(const IRGraph& ir, const QuantTab& quant_tab, const std::string& name) {
  if (const auto it = quant_tab.find(name); it != quant_tab.end())
    if (const Value* d = find_key(it->second, qkey::dtype)) {
      if (!d->is_text()) fail("quant_tab['{}']['dtype'] must be a text, not {}", name, *d);
      return d->as_text();
    }
  const std::optional<DType> t = ir.get_dtype(name);
  return t ? std::string(dtype_name(*t)) : std::string("None");
}

// The weight's raw bytes back into its initializer.
void restore_weight(onnx::TensorProto& t, const Array& a) {
  *t.mutable_raw_data() = std::move(*to_tensor_proto(a, t.name()).mutable_raw_data());
}

// "<tensor_file_stem(name)>.npy", or with "_1", "_2", ... before ".npy" when another weight of the
// call already took that file.
std::string weight_file(const std::string& name, std::unordered_set<std::string>& taken) {
  // Different names can lead to the same stem, and a second file of that name would overwrite the
  // first. With stem "a" three times the files are a.npy, a_1.npy and a_2.npy; a suffixed name
  // that is already taken is skipped too.
  const std::string base = tensor_file_stem(name);
  std::string file = base + ".npy";
  for (int64_t k = 1; taken.count(file); ++k) file = fmt::format("{}_{}.npy", base, k);
  taken.insert(file);
  return file;
}

// Whether the weights went back into the model (or, with leave_in_table, stay in the table
// for the model's save to write them there).
bool write_weights(IRGraph& ir, const ModelInfoContext& base, const ModelInfoOptions& options,
                   OrderedMap<std::string, std::string>& info) {
  // The caller has checked that the table exists and releases it only after this method returns,
  // so the reference holds throughout.
  const WeightStore& store = *ir.initializer_dat;
  auto& inits = *ir.graph().mutable_initializer();
  // The limit itself is excluded: a model of exactly max_onnx_weight bytes goes to files unless
  // restore_initializer is set.
  if (ir.n_bytes < options.max_onnx_weight || options.restore_initializer) {
    if (options.leave_in_table) return true;
    for (auto& t : inits)
      if (const auto it = store.find(t.name()); it != store.end()) restore_weight(t, it->second);
    return true;
  }
  // The folder is required only from here on; a model whose weights go back inside never needs
  // one.
  if (base.weight_dir.empty()) fail("No folder is given for the weight files of the model!");
  std::error_code ec;
  std::filesystem::create_directories(base.weight_dir, ec);
  const bool per_set = ir.dynamic_diff && !ir.dynamic_diff->empty();
  int64_t held = 0;
  // Counting the initializers that the table holds gives the bar the same total as the number of
  // updates below, since the others are skipped.
  for (const auto& t : inits) held += store.count(t.name()) ? 1 : 0;
  ProgressBar bar("I Saving ", held, 100);
  Map files;
  std::unordered_set<std::string> taken;
  for (auto& t : inits) {
    const auto it = store.find(t.name());
    if (it == store.end()) continue;
    // A constant that differs between the dynamic-shape sets stays inside the model. It therefore
    // appears neither in external_data nor in file_views.
    if (per_set && ir.dynamic_diff->contains(t.name())) {
      restore_weight(t, it->second);
    } else {
      const std::string file = weight_file(t.name(), taken);
      const std::string path = path_join(base.weight_dir, file);
      save_npy(path, it->second);
      // The view maps the file just written, so this must follow save_npy.
      if (options.file_views) options.file_views->insert_or_assign(t.name(), map_npy(path));
      files.insert_or_assign(t.name(), file);
    }
    bar.update();
  }
  // The entry maps each weight's graph name to its bare file name, without the folder. It is
  // written on this path even if no weight went to a file.
  info.insert_or_assign("external_data", json_dumps(Value(std::move(files))));
  return false;
}

}  // namespace

// Only the last path component is split, so "net.v2/model.onnx" gives ".onnx" and the pair ONNX,
// NCHW.
std::pair<std::string, std::string> framework_of(const std::string& model_path) {
  const std::string ext = path_splitext(path_basename(model_path)).second;
  for (const Framework& f : kFrameworks)
    if (f.extension == ext) return {std::string(f.name), std::string(f.layout)};
  fail("The framework of the model '{}' is unknown: its extension {} is none of {}!", model_path, text_repr(ext), [] {
    std::vector<std::string> all;
    for (const Framework& f : kFrameworks) all.emplace_back(f.extension);
    return all;
  }());
}

// Entries are collected in `info` and reach the model in the last loop, in insertion order. The
// old list is cleared first, so anything set through update_fw_inf_to_ir has to be set after this
// call to survive. ir.share_weights is read here, so add_share_weight_inf_to_ir has to run earlier
// for its list to be written.
void add_fw_inf_to_ir(ModelInfoContext& base, IRGraph& ir, const QuantTab& quant_tab, const ModelInfoOptions& options) {
  ir.model.clear_metadata_props();
  if (!base.ori_model_path) fail("The source model's path is not known: load a model first!");
  const auto [framework_name, framework_layout] = framework_of(*base.ori_model_path);

  OrderedMap<std::string, std::string> info;
  info.insert_or_assign("framework_name", framework_name);
  info.insert_or_assign("framework_layout", framework_layout);
  info.insert_or_assign("toolkit_version", base.toolkit_version);
  info.insert_or_assign("target_platform", base.target_platform);
  if (base.remove_weight) info.insert_or_assign("remove_weight", "true");

  Map input_info, output_info;
  for (const std::string& name : ir.inputs) {
    const auto shape = ir.get_shape(name);
    Map desc;
    desc.insert_or_assign("dtype", info_dtype(ir, quant_tab, name));
    // Only a known shape of rank four is given NHWC, whatever the framework. Outputs below take
    // the source framework's layout with no look at their rank.
    desc.insert_or_assign("layout", shape && shape->size() == 4 ? "NHWC" : "UNDEFINED");
    input_info.insert_or_assign(name, std::move(desc));
  }
  for (const std::string& name : ir.outputs) {
    Map desc;
    desc.insert_or_assign("dtype", info_dtype(ir, quant_tab, name));
    desc.insert_or_assign("layout", framework_layout);
    output_info.insert_or_assign(name, std::move(desc));
  }
  info.insert_or_assign("input_info", json_dumps(Value(std::move(input_info))));
  info.insert_or_assign("output_info", json_dumps(Value(std::move(output_info))));
  // Sizes up to one are written as "0", so a reader sees a number above one only for a real
  // expansion, such as "4".
  info.insert_or_assign("batch_size", ir.expand_batch_size > 1 ? std::to_string(ir.expand_batch_size) : "0");

  if (base.custom_string && !base.custom_string->empty()) info.insert_or_assign("custom_string", *base.custom_string);
  if (base.op_target && !base.op_target->empty()) {
    Map targets;
    for (const auto& [name, target] : *base.op_target) targets.insert_or_assign(name, target);
    info.insert_or_assign("op_target", json_dumps(Value(std::move(targets))));
  }
  if (base.sparse_infer) {
    // Every record in the table is considered, not only the graph's inputs and outputs. Records
    // whose ratio is zero or not a number are left out, and the entry is written even when none
    // remain.
    Map sparse;
    for (const auto& [name, rec] : quant_tab)
      if (const Value* s = find_key(rec, qkey::sparse); s && s->is_number() && s->as_number() > 0)
        sparse.insert_or_assign(name, *s);
    info.insert_or_assign("sparse_infer", json_dumps(Value(std::move(sparse))));
  }

  // Without an engine list the reference binds to this local, so the code below can read and
  // append without a null test; what it appends is then dropped at return. It must be declared
  // before the reference that may bind to it.
  std::vector<std::string> none;
  std::vector<std::string>& plugin_op = base.plugin_op ? *base.plugin_op : none;
  std::unordered_set<std::string> present;
  for (const onnx::NodeProto& n : ir.node()) present.insert(n.op_type());
  const std::vector<std::string> flow = vexac_no_lower_ops_list();
  // A matching type is appended once, in node order, to the engine's own list, so the caller sees
  // the additions after the call.
  for (const onnx::NodeProto& n : ir.node()) {
    if (std::find(flow.begin(), flow.end(), n.op_type()) != flow.end() &&
        std::find(plugin_op.begin(), plugin_op.end(), n.op_type()) == plugin_op.end())
      plugin_op.push_back(n.op_type());
  }
  // The compiler is told of the graph's user operators that another engine of the process
  // registered too (this engine's list stays as it is).
  std::vector<std::string> named = plugin_op;
  for (const onnx::NodeProto& n : ir.node())
    if (is_user_op(n.op_type()) && std::find(named.begin(), named.end(), n.op_type()) == named.end())
      named.push_back(n.op_type());
  // The loop covers the engine's list alone, because the types added to `named` come from nodes
  // and so are present. The warning does not remove a type: the metadata entry still names it.
  for (const std::string& op : plugin_op)
    if (!present.count(op))
      VEXALog::w(
          fmt::format("The Custom OP '{}' does not exist in the final VEXA model (may have been deleted by "
                      "optimization),\n{:20}and the Custom OP will be ignored!",
                      op, ""));
  if (!named.empty()) info.insert_or_assign("plugin_op", join(named));

  // The graph description: the engine's records of the graph's inputs and outputs, and the
  // user's names of those the length limit changed.
  Map attrs, records, shapes, users;
  std::vector<std::string> io = ir.inputs;
  io.insert(io.end(), ir.outputs.begin(), ir.outputs.end());
  // A name that is both input and output is visited twice, and the second visit just replaces the
  // same entries. The records come from the engine's own table, whereas the dtypes written above
  // come from the quant_tab argument.
  for (const std::string& name : io) {
    if (base.user_names)
      if (const auto it = base.user_names->find(name); it != base.user_names->end())
        users.insert_or_assign(name, it->second);
    if (base.engine_quant_tab)
      if (const auto it = base.engine_quant_tab->find(name); it != base.engine_quant_tab->end())
        records.insert_or_assign(name, Value(Map(it->second)));
    if (base.attrs)
      if (const auto it = base.attrs->find(name); it != base.attrs->end())
        attrs.insert_or_assign(name, device_record(it->second));
    if (has_dynamic_shapes(ir))
      if (const auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end()) {
        List sets;
        // A set without a shape keeps its place as an empty Value, so a position in the list still
        // identifies the set.
        for (const auto& s : it->second) sets.push_back(s ? Value(dims_list(*s)) : Value());
        shapes.insert_or_assign(name, std::move(sets));
      }
  }
  Map description{
      {"attrs", std::move(attrs)}, {"quant_tab", std::move(records)}, {"dynamic_shapes", std::move(shapes)}};
  // The other three keys are present even when their maps are empty; this one appears only when it
  // has content.
  if (!users.empty()) description.insert_or_assign("user_names", std::move(users));
  ir.graph().set_doc_string(repr(Value(std::move(description))));

  if (base.remove_weight || has_dynamic_shapes(ir))
    if (const std::string w = join(base.weights_for_align); !w.empty()) info.insert_or_assign("weights_for_align", w);
  if (has_dynamic_shapes(ir) && ir.share_weights)
    if (const std::string w = join(*ir.share_weights); !w.empty()) info.insert_or_assign("share_weights", w);

  // The table survives only when the weights did not go to files and leave_in_table is set. In the
  // other cases the model or the files hold the data already. This must precede the loop below,
  // because write_weights may still add external_data to `info`.
  if (ir.initializer_dat && !(write_weights(ir, base, options, info) && options.leave_in_table))
    ir.initializer_dat = nullptr;

  for (const auto& [key, value] : info) {
    auto* e = ir.model.add_metadata_props();
    e->set_key(key);
    e->set_value(value);
  }
}

// An empty list leaves an existing entry as it was, while an empty text overwrites it.
void update_fw_inf_to_ir(IRGraph& ir, const OrderedMap<std::string, MetaValue>& attr) {
  for (const auto& [key, value] : attr) {
    std::string text;
    if (const auto* names = std::get_if<std::vector<std::string>>(&value)) {
      if (names->empty()) continue;
      text = join(*names);
    } else {
      text = std::get<std::string>(value);
    }
    auto& props = *ir.model.mutable_metadata_props();
    const auto it = std::find_if(props.begin(), props.end(), [&](const auto& e) { return e.key() == key; });
    if (it != props.end()) {
      it->set_value(text);
    } else {
      auto* e = props.Add();
      e->set_key(key);
      e->set_value(text);
    }
  }
}

void add_share_weight_inf_to_ir(IRGraph& ir) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name) {
    // insert reports false for a repeat, so a weight read by several nodes is listed once, at its
    // first use. Inputs that are not constants are ignored.
    if (ir.is_const(name) && seen.insert(name).second) names.push_back(name);
  };
  for (const onnx::NodeProto& n : ir.node()) {
    const std::string& op = n.op_type();
    if (op == "Conv" || op == "ConvTranspose") {
      if (n.input_size() > 1) add(n.input(1));
      // The bias counts only in a QAT model, and only when its constant value can be read.
      if (n.input_size() > 2 && ir.qat && ir.get_const(n.input(2))) add(n.input(2));
    } else if (op == "uxLSTM" || op == "LSTM") {
      for (int i = 0; i < n.input_size(); ++i)
        if (i != 0 && i != 4 && i != 7) add(n.input(i));
    } else {
      for (const std::string& in : n.input())
        if (const auto v = ir.get_const(in); v && v->nbytes() > 64) add(in);
    }
  }
  std::unordered_set<std::string> dropped(ir.weights_for_align.begin(), ir.weights_for_align.end());
  if (ir.dynamic_diff)
    for (const auto& [name, sets] : *ir.dynamic_diff) dropped.insert(name);
  // Removal comes after the scan, so it applies to names found through any of the branches. The
  // result is stored even if empty, which marks the detection as done.
  std::erase_if(names, [&](const std::string& n) { return dropped.count(n) > 0; });
  ir.share_weights = std::move(names);
}

}  // namespace vexa
