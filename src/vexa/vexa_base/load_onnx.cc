// Loading an ONNX model: the crop request, the opset checks, IR creation and the load check.
#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "support/files.h"
#include "support/format.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/out_of_memory.h"

namespace vexa {

namespace {

// Element types a fixed input value may have.
constexpr std::string_view kInputDataTypes[] = {"float32", "float16", "int8",  "uint8", "int16", "uint16",
                                                "int32",   "uint32",  "int64", "bool",  "int4"};

bool is_dim_int(const Value& d) { return d.is_int() || d.is_bool(); }
int64_t dim_int(const Value& d) { return d.is_bool() ? int64_t{d.as_bool()} : d.as_int(); }

Shape shape_list(const Value& v) {
  Shape s;
  for (const Value& d : v.as_list()) s.push_back(dim_int(d));
  return s;
}

std::vector<std::string> names(const Value& v, std::string_view what) {
  std::vector<std::string> out;
  if (!v.truthy()) return out;
  for (const Value& n : v.as_list()) {
    if (!n.is_text()) fail(logged, "The '{:s}' in {}={:s} is invalid!", n, what, v);
    out.push_back(n.as_text());
  }
  return out;
}

// The checks of a crop request; the request is made only when inputs or outputs are set.
void check_crop_request(const Value& inputs, const Value& input_size_list, const Value& input_initial_val,
                        const Value& outputs) {
  if (inputs.truthy() && !input_size_list.truthy())
    fail(logged, "If 'inputs' set, the 'input_size_list' should be set also!");
  if (input_size_list.truthy() && !inputs.truthy())
    fail(logged, "If 'input_size_list' set, the 'inputs' should be set also!");
  if (inputs.truthy() && !inputs.is_list()) fail(logged, "The inputs={:s} is invalid, need to be a list!", inputs);
  if (outputs.truthy() && !outputs.is_list()) fail(logged, "The outputs={:s} is invalid, need to be a list!", outputs);
  const size_t n_inputs = inputs.truthy() ? inputs.as_list().size() : 0;
  if (input_size_list.truthy()) {
    if (!input_size_list.is_list())
      fail(logged, "The input_size_list={:s} is invalid! need to be a list of list!", input_size_list);
    for (const Value& shape : input_size_list.as_list()) {
      if (!shape.is_list())
        fail(logged, "The input_size_list={:s} is invalid, must be a list of list!", input_size_list);
      for (const Value& d : shape.as_list())
        if (!is_dim_int(d) || dim_int(d) <= 0)
          fail(logged, "The items of input_size_list {:s} must be integer greater than 0!", input_size_list);
    }
    if (input_size_list.as_list().size() != n_inputs)
      fail(logged, "The size of 'input_size_list' needs to be the same as 'inputs'!");
  }
  if (input_initial_val.truthy()) {
    if (!input_initial_val.is_list()) fail(logged, "The input_initial_val is invalid! need to be a list of ndarray!");
    const List& vals = input_initial_val.as_list();
    if (vals.size() != n_inputs) fail(logged, "The size of 'input_initial_val' needs to be the same as 'inputs'!");
    bool any_none = false;
    for (const Value& v : vals) any_none = any_none || v.is_none();
    if (!any_none) fail(logged, "At least one item in 'input_initial_val' must be None!");
    for (size_t i = 0; i < vals.size(); ++i) {
      const Value& v = vals[i];
      if (v.is_none()) continue;
      if (!v.is_array()) fail(logged, "Type of input_initial_val[{}] is not np.ndarray!", i);
      const std::string_view dt = dtype_name(v.as_array().dtype());
      if (std::find(std::begin(kInputDataTypes), std::end(kInputDataTypes), dt) == std::end(kInputDataTypes))
        fail(logged, "Unsupport input_initial_val[{}].dtype: {}", i, dt);
      const Shape& shape = v.as_array().shape();
      if (shape != shape_list(input_size_list.as_list()[i]))
        fail(logged, "Shape of input_initial_val[{}]={} is invalid!", i, shape);
    }
  }
}

// The number of inputs whose lists the config's mean_values or std_values hold (the larger):
// one for a flat list of numbers, 0 where neither is given.
size_t normalised_inputs(const Map* args) {
  size_t n = 0;
  for (const char* key : {"mean_values", "std_values"}) {
    const auto it = args ? args->find(key) : Map::const_iterator();
    if (!args || it == args->end() || !it->second.truthy() || !it->second.is_list()) continue;
    const Value& v = it->second;
    const List& l = v.as_list();
    n = std::max(n, std::any_of(l.begin(), l.end(), [](const Value& e) { return e.is_list(); }) ? l.size() : 1);
  }
  return n;
}

// The notes of a crop request, once the model is read: that it crops, where it changes the
// model (an input named that is none of the model's own, outputs other than the model's, an
// input given a value); and, for each input given a value, that its mean_values and
// std_values go, where the config holds lists for more inputs than the model keeps.
void crop_notes(const onnx::GraphProto& g, const Value& inputs, const Value& input_initial_val, const Value& outputs,
                const Map* args) {
  std::unordered_set<std::string> inits, own_inputs, own_outputs;
  for (const auto& t : g.initializer()) inits.insert(t.name());
  for (const auto& in : g.input())
    if (!inits.contains(in.name())) own_inputs.insert(in.name());
  for (const auto& out : g.output()) own_outputs.insert(out.name());
  const std::vector<std::string> named_in = names(inputs, "inputs"), named_out = names(outputs, "outputs");
  std::vector<std::string> valued;
  if (input_initial_val.truthy())
    for (size_t i = 0; i < input_initial_val.as_list().size() && i < named_in.size(); ++i)
      if (!input_initial_val.as_list()[i].is_none()) valued.push_back(named_in[i]);
  const auto same = [](const std::vector<std::string>& named, const std::unordered_set<std::string>& own) {
    return std::unordered_set<std::string>(named.begin(), named.end()) == own;
  };
  if ((!named_in.empty() && !same(named_in, own_inputs)) || (!named_out.empty() && !same(named_out, own_outputs)) ||
      !valued.empty())
    VEXALog::w("If you don't need to crop the model, don't set 'inputs'/'input_size_list'/'outputs'!");
  // The inputs the cropped model keeps: those named (the model's own where none are), less
  // those given a value.
  const size_t kept = (named_in.empty() ? own_inputs.size() : named_in.size()) - valued.size();
  if (normalised_inputs(args) <= kept) return;
  for (const std::string& name : valued)
    VEXALog::w(
        fmt::format("The input '{}' will be removed from the model,\n             Please don't forget to remove the "
                    "corresponding 'mean'/'std' of '{}' in vexa.config!",
                    name, name));
}

EditPar edit_par_of(const Value& inputs, const Value& input_size_list, const Value& input_initial_val,
                    const Value& outputs) {
  EditPar e;
  e.inputs = names(inputs, "inputs");
  if (input_size_list.truthy())
    for (const Value& shape : input_size_list.as_list()) e.shapes.push_back(to_dims(shape_list(shape)));
  if (input_initial_val.truthy())
    for (const Value& v : input_initial_val.as_list())
      e.values.push_back(v.is_none() ? std::nullopt : std::optional<Array>(v.as_array()));
  e.outputs = names(outputs, "outputs");
  return e;
}

// A listed 4-D input whose shape input_size_list gives in NHWC order (the shape given
// conflicts with a fixed dimension, its NCHW reading fits every one; the open dimensions of
// a dynamic batch fit anything): taken, the load would read it as NCHW and fail far from
// here (a mean_values length, a Conv's channels).
void refuse_nhwc_order(const onnx::GraphProto& g, const Value& inputs, const Value& input_size_list) {
  if (!inputs.truthy() || !input_size_list.truthy()) return;
  const List& names = inputs.as_list();
  const List& shapes = input_size_list.as_list();
  std::unordered_set<std::string> inits;
  for (const auto& t : g.initializer()) inits.insert(t.name());
  for (const auto& in : g.input()) {
    if (inits.contains(in.name()) || !in.type().has_tensor_type()) continue;
    const auto at = std::find_if(names.begin(), names.end(),
                                 [&](const Value& n) { return n.is_text() && n.as_text() == in.name(); });
    if (at == names.end()) continue;
    const size_t i = static_cast<size_t>(at - names.begin());
    const auto& dims = in.type().tensor_type().shape().dim();
    if (dims.size() != 4 || i >= shapes.size()) continue;
    DimList declared;
    for (const auto& d : dims)
      declared.push_back(d.has_dim_value() && d.dim_value() > 0 ? Dim(d.dim_value())
                         : d.has_dim_param()                    ? Dim(d.dim_param())
                                                                : Dim());
    const Shape given = shape_list(shapes[i]);
    if (given.size() != 4) continue;
    const Shape nchw{given[0], given[3], given[1], given[2]};
    const auto fits = [&](const Shape& shape) {
      for (size_t k = 0; k < 4; ++k)
        if (declared[k].has_value() && declared[k].value() != shape[k]) return false;
      return true;
    };
    if (fits(given) || !fits(nchw)) continue;
    fail(logged,
         "The input_size_list[{}] {} of the input '{}' is its {} {} in NHWC order: input_size_list gives each shape in "
         "the model's own order, NCHW, so give {}!",
         i, given, in.name(), all_values(declared) ? "fixed shape" : "shape", dims_str(declared), nchw);
  }
}

bool has_qdq_node(const onnx::GraphProto& g) {
  for (const auto& n : g.node())
    if (n.op_type() == "DequantizeLinear" || n.op_type() == "QuantizeLinear") return true;
  return false;
}

// The k-th entry of a per-file list.
Value per_file(const Value& list, int64_t k, std::string_view what) {
  if (!list.truthy()) return list;
  const List& l = list.as_list();
  if (k < 0 || static_cast<size_t>(k) >= l.size()) fail(logged, "The {} has no entry for model file {}!", what, k);
  return l[static_cast<size_t>(k)];
}

std::string absolute_path(const std::string& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec).lexically_normal();
  std::string s = a.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int VEXABase::load_onnx(const Value& model_path, const Value& inputs, const Value& input_size_list,
                        const Value& input_initial_val, const Value& outputs) {
  return error_catch([&] {
    return guarded_load(
        [&] { return load_onnx_impl(model_path, inputs, input_size_list, input_initial_val, outputs); });
  });
}

int VEXABase::load_onnx_impl(Value model_path, Value inputs, Value input_size_list, Value input_initial_val,
                             const Value& outputs) {
  TraceScope scope;
  _renew_released_for_load();
  if (model_path.is_list()) {
    if (!args) fail(logged, "Please call vexa.config first!");
    for (const Value& p : model_path.as_list())
      if (p.is_text()) add_source_file("the model file", p.as_text());
    DynamicInf inf = _get_dynamic_inf(model_path.as_list(), inputs, input_size_list, input_initial_val, outputs);
    dynamic_diff_multi_onnx = std::move(inf.dynamic_diff);
    args->insert_or_assign("dynamic_input", Value(std::move(inf.dynamic_input)));
    const int64_t k = inf.sort_idx.front();
    model_path = per_file(model_path, k, "model_path");
    input_size_list = per_file(input_size_list, k, "input_size_list");
    input_initial_val = per_file(input_initial_val, k, "input_initial_val");
  }

  std::error_code ec;
  if (!model_path.is_text() || !std::filesystem::exists(model_path.as_text(), ec))
    fail(logged, "Model file {:s} not exists!", model_path);
  const std::string path = model_path.as_text();
  if (const std::string why = file_refusal(path, "the model"); !why.empty()) fail(logged, "{}", why);
  if (!path.ends_with(".onnx"))
    fail(logged, "The extension of [{}] is not '.onnx', please check if the model is correct!", path_basename(path));

  const bool crop = inputs.truthy() || outputs.truthy();
  if (crop) check_crop_request(inputs, input_size_list, input_initial_val, outputs);

  if (_debug_convert_skip(path)) return 0;

  ori_model_path = absolute_path(path);
  // What the load takes, for the report of an out-of-memory: the model's file and its data.
  std::error_code size_ec;
  const auto file_size = std::filesystem::file_size(*ori_model_path, size_ec);
  const MemoryNeedScope need({.work = "a load", .weight_bytes = size_ec ? 0 : file_size, .times = 1.3});
  // The large weights are read into their arrays once, apart from the message.
  WeightStore apart;
  onnx::ModelProto model = read_onnx_model(*ori_model_path, &apart);
  add_source_file("the model file", *ori_model_path);
  uint64_t data_bytes = size_ec ? 0 : file_size;
  for (const std::string& data : external_data_files(model, path_dirname(*ori_model_path))) {
    add_source_file("the external data file", data);
    std::error_code ec;
    if (const auto n = std::filesystem::file_size(data, ec); !ec) data_bytes += n;
  }
  const MemoryNeedScope need_with_data({.work = "a load", .weight_bytes = data_bytes, .times = 1.3});

  if (model.opset_import_size() == 0) fail(logged, "The model {} has no opset import!", path);
  const int64_t opset = model.opset_import(0).version();
  if (opset > ir_opset) {
    if (ir_opset < 13 && has_qdq_node(model.graph())) ir_opset = 15;
    if (opset > ir_opset) {
      if (opset <= 15) {
        VEXALog::w(fmt::format(
            "Onnx opset{} is not fully supported, it may cause convert fail, it is recommended to use opset{}!", opset,
            ir_opset));
        ir_opset = 15;
      } else {
        fail(logged, "Unsupport onnx opset {}, need <= {}!", opset, ir_opset);
      }
    }
  }
  for (auto& imp : *model.mutable_opset_import()) {
    if (imp.domain() != "com.ms.internal.nhwc" || imp.version() <= 18) continue;
    VEXALog::w(fmt::format(
        "The 'com.ms.internal.nhwc' opset = {}, and onnxruntime only support to 18!\n             Try change it to 18 "
        "for successful convert! but may cause compatibility issue!",
        imp.version()));
    imp.set_version(18);
  }

  if (crop) {
    refuse_nhwc_order(model.graph(), inputs, input_size_list);
    crop_notes(model.graph(), inputs, input_initial_val, outputs, args.get());
  }
  std::optional<EditPar> edit_par;
  if (crop) {
    edit_par = edit_par_of(inputs, input_size_list, input_initial_val, outputs);
    edit_par->outside = fmt::format("'{}' with the given inputs and input_size_list", *ori_model_path);
    edit_par->graph_named = fmt::format("The model '{}'", *ori_model_path);
    edit_par->names_shown =
        "inputs and outputs name tensors of the file as it holds them, its inputs and the outputs of its nodes (an "
        "ONNX viewer shows them)";
  }
  _create_ir_and_inputs_meta(std::move(model), {}, {}, false, false, edit_par, false, std::move(apart));

  if (check) {
    // The data files of the check are the engine's own and stay in its temporary directory,
    // unless the debug conversion skip is on: the next run's skip reloads them from the check
    // folder, beside the check models.
    OnnxCheckResult r = onnx_check(*ir, inputs_meta, load_check_dir());
    input_feed = std::move(r.onnx_inputs);
    ori_outputs = std::move(r.outputs);
    ori_inputs = std::move(r.ori_inputs);
  }
  return 0;
}

std::string VEXABase::load_check_dir() const { return check_dir; }

}  // namespace vexa
