// IR creation: the graph of a loaded model and the per-input and per-output description.
#include <algorithm>
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/ir_create_steps.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

bool shape_equals(const DimList& dims, const Shape& shape) {
  if (dims.size() != shape.size()) return false;
  for (size_t i = 0; i < dims.size(); ++i) {
    const auto* v = std::get_if<int64_t>(&dims[i]);
    if (!v || *v != shape[i]) return false;
  }
  return true;
}

bool has_open_dim(const DimList& dims) {
  for (const Dim& d : dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v || *v <= 0) return true;
  }
  return false;
}

DimList dims_of_entry(const Value& entry) {
  DimList dims;
  if (entry.is_array()) {
    for (int64_t d : entry.as_array().shape()) dims.emplace_back(d);
  } else {
    for (const Value& d : entry.as_list()) dims.emplace_back(d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
  }
  return dims;
}

}  // namespace

void VEXABase::_create_ir_and_inputs_meta(onnx::ModelProto model, const std::vector<std::string>& inputs,
                                          const std::vector<Shape>& input_size_list, bool input_is_nhwc, bool is_qat,
                                          const std::optional<EditPar>& edit_par, bool ori_input_is_nhwc) {
  TraceScope scope;
  if (!args) fail(logged, "Please call vexa.config first!");
  ConfigArgs& cfg = *args;
  const ConfigView view = config_view(cfg);

  IRGraphOptions options{.settings = {.opt_level = view.optimization_level,
                                      .check = check,
                                      .verbose = verbose.truthy(),
                                      .qat = is_qat,
                                      .npu_target = npu_target.value_or(NpuTarget::lite),
                                      .ori_model_path = ori_model_path,
                                      .op_target = view.op_target},
                         .initializer_dat = std::make_shared<WeightStore>(),
                         .edit_par = edit_par};
  ir = std::make_unique<IRGraph>(std::move(model), std::move(options));

  if (ir->convert_to_fp32())
    VEXALog::w("Please note that some float16/float64 data types in the model have been modified to float32!");

  Value& sets = cfg.at("dynamic_input");
  const size_t n_dynamic = sets.is_list() ? sets.as_list().size() : 0;
  if (n_dynamic > 0) {
    const List& list = sets.as_list();
    for (size_t i = 0; i < n_dynamic; ++i) {
      const size_t n = list[i].as_list().size();
      if (n != ir->inputs.size())
        fail(logged, "The len of config.dynamic_input[{}] is {}, expect {}!", i, n, ir->inputs.size());
    }
    std::vector<int64_t> sizes;
    for (const Value& set : list) sizes.push_back(config_steps::shape_set_size(set.as_list()));
    List reordered;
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
      if (!shape_equals(shape, want))
        fail(logged, "Invalid shape = {} for input '{}', it's conflict with input_size_list = {}!", dims_str(shape),
             name, want);
    }
    // An input without a declared shape is open in every dimension, not rank 0.
    const bool origin_dynamic = !declared || (!shape.empty() && has_open_dim(shape));
    rec.insert_or_assign("origin_dynamic", origin_dynamic);

    const ir_create::InputContext in{
        name, idx, origin_dynamic, input_is_nhwc, ori_input_is_nhwc, ori_model_path, ir->inputs.size()};
    if (n_dynamic > 0) {
      ir_create::match_shape_sets(cfg, rec, in);
    } else if (origin_dynamic) {
      fail(logged,
           "The input shape {} of '{}' is not support!\n                              Please set the 'inputs' / "
           "'input_size_list' parameters of 'vexa.load_onnx', or set the 'dyanmic_input' parameter of 'vexa.config' "
           "to fix the input shape!",
           declared ? dims_str(shape) : std::string("None"), name);
    }
    ir_create::type_layout_and_normalisation(cfg, *ir, rec, in);
    ir_create::colour_yuv_and_check_data(cfg, rec, in);
  }

  if (n_dynamic > 0) {
    DynamicShapes dynamic_shapes;
    for (const auto& [name, rec] : attrs) {
      const size_t idx = static_cast<size_t>(rec.as_map().at("idx").as_int());
      ShapeSets per_set;
      for (const Value& set : sets.as_list()) per_set.emplace_back(dims_of_entry(set.as_list().at(idx)));
      dynamic_shapes.insert_or_assign(name, std::move(per_set));
    }
    ir->update_dynamic_shapes(dynamic_shapes);
  }

  for (size_t i = 0; i < ir->outputs.size(); ++i) {
    const std::string& name = ir->outputs[i];
    Map rec;
    rec.insert_or_assign("is_output", true);
    rec.insert_or_assign("idx", static_cast<int64_t>(i));
    const std::optional<DimList> shape = ir->get_shape(name);
    rec.insert_or_assign("shape", shape ? Value(dims_list(*shape)) : Value());
    const std::optional<DType> dt = ir->get_dtype(name);
    rec.insert_or_assign("dtype", dt ? Value(std::string(dtype_name(*dt))) : Value());
    rec.insert_or_assign("layout", input_is_nhwc ? "nhwc" : "nchw");
    attrs.insert_or_assign(name, std::move(rec));
  }
  inputs_meta.insert_or_assign("attrs", std::move(attrs));
}

}  // namespace vexa
