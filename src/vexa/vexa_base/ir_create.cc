// IR creation: the graph of a loaded model and the per-input and per-output description.
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/ranges.h>

#include "support/format.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/ir_create_steps.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// A dimension that holds no integer never matches, so a shape with a named or unknown dimension
// differs from any size list that has an entry there. With [N, 3] against [1, 3] the first
// comparison already returns false.
bool shape_equals(const DimList& dims, const Shape& shape) {
  if (dims.size() != shape.size()) return false;
  for (size_t i = 0; i < dims.size(); ++i) {
    const auto* v = std::get_if<int64_t>(&dims[i]);
    if (!v || *v != shape[i]) return false;
  }
  return true;
}

// Zero and negative extents count as open, like dimensions that hold no integer. An empty list
// gives false, so a scalar is not dynamic; the caller has to treat an undeclared shape separately.
bool has_open_dim(const DimList& dims) {
  for (const Dim& d : dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v || *v <= 0) return true;
  }
  return false;
}

// Both forms still arrive here after match_shape_sets: it replaces the arrays of an input with
// open dimensions by their shapes, but leaves the arrays of an input with a fixed shape in place.
// Booleans count as 0 or 1.
DimList dims_of_entry(const Value& entry) {
  DimList dims;
  if (entry.is_array()) {
    for (int64_t d : entry.as_array().shape()) dims.emplace_back(d);
  } else {
    for (const Value& d : entry.as_list()) dims.emplace_back(d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
  }
  return dims;
}

// How a model with open input dimensions loads with fixed ones: the load_onnx call that
// lists every input with its declared shape, an open first dimension set to 1.
std::string fixed_shape_example(const IRGraph& ir) {
  std::vector<std::string> names, shapes;
  bool batch_open = false, other_open = false;
  for (const std::string& name : ir.inputs) {
    names.push_back(fmt::format("'{}'", name));
    const std::optional<DimList> declared = ir.get_shape(name);
    DimList dims = declared.value_or(DimList{});
    for (size_t i = 0; i < dims.size(); ++i) {
      // Dimensions without an integer fall back to 0 and so count as open together with zero and
      // negative ones, as in has_open_dim. For [N, 3, H, 224] dimension 0 becomes 1, H stays as
      // declared, and both flags are set.
      if (dims[i].value_or(0) > 0) continue;
      if (i == 0) {
        dims[i] = int64_t{1};
        batch_open = true;
      } else {
        other_open = true;
      }
    }
    // An undeclared shape has no dimensions to walk, so it sets neither flag. If no other input
    // sets one, the general wording further down is used.
    shapes.push_back(declared ? dims_str(dims) : std::string("[...]"));
  }
  std::string how = batch_open ? "with a batch of 1" : "";
  if (other_open) how += std::string(how.empty() ? "" : " and ") + "the other open dimensions replaced by their sizes";
  if (how.empty()) how = "with the shapes filled in";
  return fmt::format(
      "For example: vexa.load_onnx(model=..., inputs=[{}], input_size_list=[{}]), {}; every model input is listed "
      "with its shape.",
      fmt::join(names, ", "), fmt::join(shapes, ", "), how);
}

// The model's inputs in the order the per-input lists take them: the new inputs of a crop
// request (those given a value become constants), else the graph inputs that are no
// initializers.
std::vector<std::string> listed_inputs(const onnx::ModelProto& model, const std::optional<EditPar>& edit_par) {
  std::vector<std::string> out;
  if (edit_par && !edit_par->inputs.empty()) {
    // The values may be fewer than the inputs; an input past their end counts as one without a
    // value. Inputs [a, b, c] with values [none, 5] list a and c.
    for (size_t i = 0; i < edit_par->inputs.size(); ++i)
      if (i >= edit_par->values.size() || !edit_par->values[i]) out.push_back(edit_par->inputs[i]);
    return out;
  }
  // ONNX allows initializers to appear among the graph inputs as well. Counting them would shift
  // the positions of the per-input lists.
  std::unordered_set<std::string> inits;
  for (const auto& t : model.graph().initializer()) inits.insert(t.name());
  for (const auto& in : model.graph().input())
    if (!inits.count(in.name())) out.push_back(in.name());
  return out;
}

// A list with one entry per listed input keeps those of the kept inputs.
template <class List_>
void keep_entries(List_& list, const std::vector<char>& kept) {
  // A list of another length has no known mapping to the inputs, so it stays as it is; this also
  // covers lists that were not given and are empty. With kept {1, 0, 1}, [x, y, z] becomes [x, z],
  // while a list of two entries is unchanged.
  if (list.size() != kept.size()) return;
  List_ out;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) out.push_back(std::move(list[i]));
  list = std::move(out);
}

}  // namespace

// Runs a load as a transaction over the members saved below: an exception or a nonzero return puts
// them back, and 0 keeps what the load made. Any further member that a load changes has to be
// saved and restored here too, or a failed load would leave old and new state mixed.
int VEXABase::guarded_load(const std::function<int()>& load) {
  // What a load replaces, taken out or copied before it starts.
  std::optional<ConfigArgs> args_before;
  // A copy is needed because creating the IR edits the configuration in place: entries of dropped
  // inputs are removed and the shape sets are reordered. Without it, a retry after a failure would
  // start from the altered lists.
  if (args) args_before = *args;
  // Moved rather than copied, so the load starts with no graph in place. The previous graph stays
  // alive until this function returns, and is destroyed then if the load succeeded.
  std::unique_ptr<IRGraph> ir_before = std::move(ir);
  Map meta_before = inputs_meta;
  std::vector<std::string> dropped_before = inputs_dropped;
  QuantTab qat_before = qat_inf;
  const std::optional<std::string> path_before = ori_model_path;
  // The length alone is saved, which relies on a load appending to source_files and leaving the
  // earlier entries untouched.
  const size_t sources_before = source_files.size();
  const int64_t opset_before = ir_opset;
  std::optional<DynamicDiff> diff_before = dynamic_diff_multi_onnx;
  std::optional<ArrayMap> feed_before = input_feed, inputs_before = ori_inputs;
  std::optional<std::vector<Array>> outputs_before = ori_outputs;
  // Moves out of the saved copies, so it can run just once. The two calls exclude each other,
  // because the catch block rethrows.
  const auto restore = [&] {
    if (args && args_before) *args = std::move(*args_before);
    ir = std::move(ir_before);
    inputs_meta = std::move(meta_before);
    inputs_dropped = std::move(dropped_before);
    qat_inf = std::move(qat_before);
    ori_model_path = path_before;
    source_files.resize(sources_before);
    ir_opset = opset_before;
    dynamic_diff_multi_onnx = std::move(diff_before);
    input_feed = std::move(feed_before);
    ori_inputs = std::move(inputs_before);
    ori_outputs = std::move(outputs_before);
  };
  int ret = 0;
  try {
    ret = load();
  } catch (...) {
    restore();
    throw;
  }
  if (ret != 0) restore();
  return ret;
}

// Aligns all per-input data with the inputs that are left in the graph. It has to run before
// lengths are checked and positions are looked up, since both refer to the reduced set.
void VEXABase::drop_unneeded_inputs(const std::vector<std::string>& listed, std::vector<std::string>& inputs,
                                    std::vector<Shape>& input_size_list) {
  // Inputs read only by nodes that no output needs go as unread ones went in the clean-up.
  if (!ir->unneeded_inputs().empty()) ir->rebuild({.clean_node = true});
  // Cleared before the early return, so that names dropped by a previous load do not show up in
  // dropped_inputs_note.
  inputs_dropped.clear();
  // Per-input lists follow the caller's order when inputs are named, otherwise the model's order.
  // This may be a reference to inputs itself, so the kept flags must be complete before inputs is
  // trimmed below.
  const std::vector<std::string>& positions = inputs.empty() ? listed : inputs;
  std::vector<char> kept;
  for (const std::string& name : positions)
    kept.push_back(std::find(ir->inputs.begin(), ir->inputs.end(), name) != ir->inputs.end());
  for (const std::string& name : listed)
    if (std::find(ir->inputs.begin(), ir->inputs.end(), name) == ir->inputs.end()) inputs_dropped.push_back(name);
  if (inputs_dropped.empty()) return;
  VEXALog::w(fmt::format(
      "No output of the model needs the input(s) {}: they are removed at load. inference, accuracy_analysis, the "
      "dataset file and the device model take the other input(s) {}, one array or file each.",
      inputs_dropped, ir->inputs));

  // Per-input lists given for every input the model names keep the entries of the kept ones.
  keep_entries(inputs, kept);
  keep_entries(input_size_list, kept);
  const auto keep = [&](Map& keys, const char* key) {
    if (const auto it = keys.find(key); it != keys.end() && it->second.is_list())
      keep_entries(it->second.as_list(), kept);
  };
  // These edits go into the stored configuration, so the later steps that index it by position see
  // the shortened lists. With inputs [a, b, c] and b dropped, three mean lists become those of a
  // and c.
  for (const char* key : {"mean_values", "std_values", "quant_img_RGB2BGR", "inputs_yuv_fmt"}) keep(*args, key);
  if (const auto it = args->find("kwargs"); it != args->end() && it->second.is_map())
    keep(it->second.as_map(), "check_data");
  // Here the outer list runs over shape sets and the inner one over inputs, so the trimming
  // happens inside the sets and their number stays the same.
  if (const auto it = args->find("dynamic_input"); it != args->end() && it->second.is_list())
    for (Value& set : it->second.as_list())
      if (set.is_list()) keep_entries(set.as_list(), kept);
}

// Speaks up only when the surplus is exactly the dropped inputs, which suggests data was given for
// the model's original inputs. With two inputs left and one dropped, 3 given arrays yield the
// note, while 4 yield an empty string.
std::string VEXABase::dropped_inputs_note(size_t given, size_t model_inputs) const {
  if (inputs_dropped.empty() || given != model_inputs + inputs_dropped.size()) return "";
  return fmt::format(" The input(s) {} were removed at load: no output of the model needs them.", inputs_dropped);
}

// Builds the graph, trims the per-input data, orders the shape sets, and then fills one record per
// input before adding those of the outputs. It changes ir, inputs_meta and the stored
// configuration as it goes and undoes nothing itself when a check fails; guarded_load provides the
// rollback for loads run through it.
void VEXABase::_create_ir_and_inputs_meta(onnx::ModelProto model, std::vector<std::string> inputs,
                                          std::vector<Shape> input_size_list, bool input_is_nhwc, bool is_qat,
                                          const std::optional<EditPar>& edit_par, bool ori_input_is_nhwc,
                                          WeightStore weights_apart) {
  TraceScope scope;
  if (!args) fail(logged, "Please call vexa.config first!");
  ConfigArgs& cfg = *args;
  const ConfigView view = config_view(cfg);
  // Has to be read here, because the model is moved into the graph below.
  const std::vector<std::string> listed = listed_inputs(model, edit_par);

  IRGraphOptions options{.settings = {.opt_level = view.optimization_level,
                                      .check = check,
                                      .verbose = verbose.truthy(),
                                      .qat = is_qat,
                                      .npu_target = npu_target.value_or(NpuTarget::lite),
                                      .ori_model_path = ori_model_path,
                                      .op_target = view.op_target},
                         .initializer_dat = std::make_shared<WeightStore>(),
                         .edit_par = edit_par,
                         .copy_input_outputs = true,
                         .weights_apart = std::move(weights_apart)};
  ir = std::make_unique<IRGraph>(std::move(model), std::move(options));
  drop_unneeded_inputs(listed, inputs, input_size_list);

  // Comes before the records are made, so the element types they take from the graph are those
  // after the conversion.
  if (ir->convert_to_fp32())
    VEXALog::w("Please note that some float16/float64 data types in the model have been modified to float32!");

  Value& sets = cfg.at("dynamic_input");
  const size_t n_dynamic = sets.is_list() ? sets.as_list().size() : 0;
  if (n_dynamic > 0) {
    const List& list = sets.as_list();
    for (size_t i = 0; i < n_dynamic; ++i) {
      // Compared with the inputs left after dropping; sets given for all original inputs were
      // already trimmed to that number.
      const size_t n = list[i].as_list().size();
      if (n != ir->inputs.size())
        fail(logged, "The len of config.dynamic_input[{}] is {}, expect {}!", i, n, ir->inputs.size());
    }
    std::vector<int64_t> sizes;
    for (const Value& set : list) sizes.push_back(config_steps::shape_set_size(set.as_list()));
    List reordered;
    // The sort yields indices into the original order: sizes [100, 400, 200] give 1, 2, 0. Set 0
    // matters afterwards, because match_shape_sets takes the recorded shape of an open input from
    // it. Messages from here on number the sets in the new order.
    for (int64_t i : config_steps::sort_by_size_desc(sizes)) reordered.push_back(list[static_cast<size_t>(i)]);
    sets = std::move(reordered);
  }

  if (ir->qat && view.optimization_level == 3)
    VEXALog::w(
        "The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization passes "
        "will affect the accuracy.\n                              If you need more consistent accuracy, you can try "
        "changing config.optimization_level to 2.");

  inputs_meta = Map();
  inputs_meta.insert_or_assign("attrs", Map());

  // Values for more inputs than the model has would be dropped without a word.
  for (const char* key : {"mean_values", "std_values"}) {
    // Too many lists are refused, but too few are accepted: per_channel_values fills in means of 0
    // and deviations of 1 for the inputs past the end. With two inputs, three lists fail and one
    // list leaves position 1 with the defaults.
    const Value& per_input = cfg.at(key);
    if (per_input.is_list() && per_input.as_list().size() > ir->inputs.size())
      fail(logged, "The config {} {:s} holds values for {} inputs, but the model has {} input(s) {}!", key, per_input,
           per_input.as_list().size(), ir->inputs.size(), ir->inputs);
  }

  Map attrs;
  for (const std::string& name : ir->inputs) {
    Map rec;
    rec.insert_or_assign("idx", -1);
    rec.insert_or_assign("shape", Value());
    rec.insert_or_assign("layout", "nchw");
    rec.insert_or_assign("layout_ori", "nchw");
    rec.insert_or_assign("is_output", false);
    rec.insert_or_assign("range", List{0, 1});
    attrs.insert_or_assign(name, std::move(rec));
  }

  for (auto& [name, rec_value] : attrs) {
    Map& rec = rec_value.as_map();
    int64_t idx = -1;
    if (!inputs.empty()) {
      auto it = std::find(inputs.begin(), inputs.end(), name);
      if (it == inputs.end()) fail(logged, "The input '{}' is not in inputs={}!", name, inputs);
      // The position is the one in the caller's list, since the configured lists are indexed by
      // it. With inputs [b, a] and graph order [a, b], input a gets 1.
      idx = it - inputs.begin();
    } else {
      idx = std::find(ir->inputs.begin(), ir->inputs.end(), name) - ir->inputs.begin();
    }
    rec.insert_or_assign("idx", idx);
    const std::optional<DimList> declared = ir->get_shape(name);
    const DimList shape = declared.value_or(DimList{});
    rec.insert_or_assign("shape", dims_list(shape));
    if (!input_size_list.empty()) {
      if (static_cast<size_t>(idx) >= input_size_list.size())
        fail(logged, "The input_size_list has no entry for input '{}' (position {})!", name, idx);
      const Shape& want = input_size_list[static_cast<size_t>(idx)];
      // The graph's shape must already equal the requested one at this point; the sizes are
      // compared here, not applied.
      if (!shape_equals(shape, want))
        fail(logged, "Invalid shape = {} for input '{}', it's conflict with input_size_list = {}!", dims_str(shape),
             name, want);
    }
    // An input without a declared shape is open in every dimension, not rank 0.
    const bool origin_dynamic = !declared || (!shape.empty() && has_open_dim(shape));
    rec.insert_or_assign("origin_dynamic", origin_dynamic);

    // The fields are initialised by position, so this order has to follow the declaration of
    // InputContext.
    const ir_create::InputContext in{
        name, idx, origin_dynamic, input_is_nhwc, ori_input_is_nhwc, ori_model_path, ir->inputs.size()};
    // With shape sets, an open input is not an error: its recorded shape is replaced by that of
    // set 0 before the next steps read it.
    if (n_dynamic > 0) {
      ir_create::match_shape_sets(cfg, rec, in);
    } else if (origin_dynamic && declared && !shape.empty() &&
               std::any_of(shape.begin(), shape.end(), [](const Dim& d) { return d == Dim(int64_t{0}); })) {
      // A fixed extent of 0: no other shape fixes it.
      fail(logged,
           "The input shape {} of '{}' is not support! Its dimension of size 0 holds no values: a model input takes "
           "at least one value in every dimension; export the model with sizes of 1 or more.",
           dims_str(shape), name);
    } else if (origin_dynamic) {
      fail(logged,
           "The input shape {} of '{}' is not support!\n                              Please set the 'inputs' / "
           "'input_size_list' parameters of 'vexa.load_onnx', or set the 'dynamic_input' parameter of 'vexa.config' "
           "to fix the input shape!\n                              {}",
           declared ? dims_str(shape) : std::string("None"), name, fixed_shape_example(*ir));
    }
    // Needs the final shape in the record, because the number of mean and std values comes from
    // dimension 1. An open dimension there would be refused as not being a size.
    ir_create::type_layout_and_normalisation(cfg, *ir, rec, in);
    ir_create::colour_yuv_and_check_data(cfg, rec, in);
  }

  if (n_dynamic > 0) {
    DynamicShapes dynamic_shapes;
    for (const auto& [name, rec] : attrs) {
      // The sets are indexed by the recorded position, not by the iteration order of attrs. At
      // this point attrs holds input records alone; the output records must be added later, as
      // their idx counts outputs and would pick wrong entries here.
      const size_t idx = static_cast<size_t>(rec.as_map().at("idx").as_int());
      ShapeSets per_set;
      for (const Value& set : sets.as_list()) per_set.emplace_back(dims_of_entry(set.as_list().at(idx)));
      dynamic_shapes.insert_or_assign(name, std::move(per_set));
    }
    ir->update_dynamic_shapes(dynamic_shapes);
    // The build infers the model with each set's shapes: ONNX's checks take those models in
    // a child first.
    const std::vector<onnx::ModelProto> set_models = ir->shape_set_models();
    // Holds pointers into set_models, which therefore must stay alive and unchanged until the
    // check returns.
    std::vector<GuardedModel> guarded;
    const std::string model_name = fmt::format("'{}'", ori_model_path.value_or(""));
    for (size_t i = 0; i < set_models.size() && i < sets.as_list().size(); ++i)
      guarded.push_back(
          {.model = &set_models[i],
           .what = fmt::format("{} with the input shapes {:s} of dynamic_input", model_name, sets.as_list()[i])});
    guarded_onnx_check(guarded);
  }

  for (size_t i = 0; i < ir->outputs.size(); ++i) {
    const std::string& name = ir->outputs[i];
    Map rec;
    rec.insert_or_assign("is_output", true);
    // Numbered from 0 separately from the inputs, so an idx is meaningful only together with
    // is_output.
    rec.insert_or_assign("idx", static_cast<int64_t>(i));
    const std::optional<DimList> shape = ir->get_shape(name);
    // An output whose shape or type is not known gets an empty value instead of a failure, unlike
    // an input, so readers of these records must handle that.
    rec.insert_or_assign("shape", shape ? Value(dims_list(*shape)) : Value());
    const std::optional<DType> dt = ir->get_dtype(name);
    rec.insert_or_assign("dtype", dt ? Value(std::string(dtype_name(*dt))) : Value());
    rec.insert_or_assign("layout", input_is_nhwc ? "nhwc" : "nchw");
    attrs.insert_or_assign(name, std::move(rec));
  }
  // Stored once all records are complete; until then inputs_meta carries an empty attrs map.
  inputs_meta.insert_or_assign("attrs", std::move(attrs));
}

}  // namespace vexa
