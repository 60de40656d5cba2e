// The ONNX optimisation call: a model whose quantisation annotations fix its quantisation is
// imported, optimised (operator correction and the rule engine), compared before and after
// on the simulator when asked, annotated again and compiled into a device model beside the
// given path.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "support/text.h"
#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/qmath/qmath.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/annotation_import.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa {

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A settings dtype from a record's dtype text; "uint8" stands for int8 (the quantiser's import
// shifts its zero points). Texts that name no settings dtype (int32, float32) give none.
std::optional<QDtype> settings_dtype(const std::string& dtype) {
  if (dtype == "uint8") return QDtype::int8;
  return parse_enum<QDtype>(std::string_view(dtype));
}

// Moves `from` to `to`, copying through a temporary file beside `to` when the two lie on
// different file systems. A link at `to` is replaced (what it names stays); anything else
// that is no regular file is refused and left, also when put there while the call ran.
void move_file(const std::string& from, const std::string& to) {
  if (const std::string why = write_refusal(to); !why.empty()) fail(logged, "{}", why);
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link)
    fail(logged, "Cannot move the device model '{}' to '{}': {}!", from, to, ec.message());
  write_file_atomic(to, read_file(from));
  std::filesystem::remove(from, ec);
}

// One input's dump file, checked against its description.
Array dump_input(const List& files, const std::string& name, const Map& rec, ArrayMap& input_feed,
                 ArrayMap& ori_inputs) {
  const int64_t idx = rec.at("idx").as_int();
  if (idx < 0 || static_cast<size_t>(idx) >= files.size())
    fail(logged, "Missing input {} '{}' in 'inputs_for_dump'", idx, name);
  const std::string path(strip_space(files[static_cast<size_t>(idx)].as_text()));
  if (lower(path_splitext(path_basename(path)).second) != ".npy")
    fail(logged, "The input {} in 'inputs_for_dump' is not a npy file", idx);
  if (!exists(path)) fail(logged, "The '{}' not found!", path);
  if (const std::string why = file_refusal(path, "the input file"); !why.empty()) fail(logged, "{}", why);
  Array a = load_npy(path);
  input_feed.insert_or_assign(name, a);
  ori_inputs.insert_or_assign(name, a);
  const std::string& want = rec.at("dtype").as_text();
  if (dtype_name(a.dtype()) != want)
    fail(logged, "The dtype of '{}' is {}, expect {}!", path, dtype_name(a.dtype()), want);
  List shape;
  for (int64_t d : a.shape()) shape.emplace_back(d);
  if (!(Value(shape) == rec.at("shape")))
    fail(logged, "The shape of '{}' is {}, expect {}!", path, Value(shape), rec.at("shape"));
  return a;
}

}  // namespace

int VEXABase::optimize_onnx(const std::string& model, const std::optional<std::string>& optimized_path_arg,
                            const std::optional<std::vector<std::string>>& passes_enable,
                            const Value& inputs_for_dump) {
  return error_catch([&]() -> int {
    TraceScope scope;
    if (!exists(model)) fail(logged, "Model file {} not found!", model);
    if (const std::string why = file_refusal(model, "the model"); !why.empty()) fail(logged, "{}", why);
    if (!model.ends_with(".onnx"))
      fail(logged, "The extension of [{}] is not '.onnx', please check if the model is correct!", path_basename(model));
    const bool dump_given = !inputs_for_dump.is_none();
    if (dump_given) {
      bool ok = inputs_for_dump.is_list() && !inputs_for_dump.as_list().empty();
      if (ok)
        for (const Value& e : inputs_for_dump.as_list()) ok = ok && e.is_text();
      if (!ok) fail(logged, "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!");
    }
    std::string optimized_path = optimized_path_arg.value_or("");
    if (optimized_path.empty()) {
      optimized_path = replace_all(model, ".onnx", "_optimized.onnx");
      VEXALog::i(fmt::format("Default optimized_path is '{}'", optimized_path));
    }

    // ---- import ----
    add_source_file("the model file", model);
    std::vector<std::string> targets{path_splitext(optimized_path).first + ".vexa"};
    if (check) targets.push_back(optimized_path);
    _check_write_targets("optimize_onnx", targets, "model_optimized.onnx");
    ori_model_path = model;
    onnx::ModelProto onnx_model = read_onnx_model(*ori_model_path);
    for (const std::string& data : external_data_files(onnx_model, path_dirname(model)))
      add_source_file("the external data file", data);
    _create_ir_and_inputs_meta(std::move(onnx_model));
    QuantParam param{.dtype_w = QDtype::float16, .dtype_a = QDtype::float16, .qtype = QType::asym};
    param.inputs_meta = inputs_meta;
    qat_inf = QuantTab();
    AnnotationImport imported = import_quant_annotations(*ir);
    qat_inf = std::move(imported.qat_inf);
    const bool is_qcoeff = imported.is_qcoeff;
    const auto [dtype_w, dtype_a] = weight_activation_dtypes(*ir, qat_inf);
    for (const auto& [text, setting] : {std::pair{&dtype_w, &param.dtype_w}, std::pair{&dtype_a, &param.dtype_a}}) {
      if (!*text) continue;
      if (const std::optional<QDtype> d = settings_dtype(**text))
        *setting = *d;
      else
        VEXALog::d(fmt::format("The dtype '{}' names no quantisation setting, 'float16' is kept.", **text));
    }
    quantizer = std::make_unique<Quantizer>(ir.get(), param);
    quantizer->set_compiler(compiler_queries());
    quantizer->load_qat_inf(qat_inf, inputs_meta);
    QuantTab& quant_tab = quantizer->quant_tab();

    // ---- border dtypes ----
    Map& attrs = inputs_meta.at("attrs").as_map();
    std::vector<std::string> border = ir->inputs;
    border.insert(border.end(), ir->outputs.begin(), ir->outputs.end());
    for (const std::string& name : border) {
      const auto q = quant_tab.find(name);
      const auto a = attrs.find(name);
      if (q == quant_tab.end() || a == attrs.end()) continue;
      a->second.as_map().insert_or_assign("dtype", get_text(q->second, qkey::dtype, name));
    }

    // ---- reference inputs and run ----
    const bool checks = check || dump_given;
    // `dump`: the dump switch of the run (none: DUMP_Q as the user set it).
    auto simulate = [&](std::optional<bool> dump) {
      const size_t n_input = ori_inputs->size();
      InputMap inputs;
      for (const auto& [name, a] : *ori_inputs) inputs.insert_or_assign(name, a);
      Simulator sim(*this, {.log = false, .infer_once = true, .dump = dump});
      return sim.inference(inputs, std::vector<std::string>(n_input, "nchw"), std::vector<int64_t>(n_input, 0));
    };
    if (checks) {
      ori_inputs.emplace();
      input_feed.emplace();
      for (const auto& [name, rec_value] : attrs) {
        const Map& rec = rec_value.as_map();
        if (rec.at("is_output").truthy()) continue;
        if (dump_given) {
          dump_input(inputs_for_dump.as_list(), name, rec, *input_feed, *ori_inputs);
        } else {
          auto [feed, raw] = create_random_data(rec, {}, 0, name);
          input_feed->insert_or_assign(name, std::move(feed));
          ori_inputs->insert_or_assign(name, std::move(raw));
        }
      }
      ori_outputs = simulate(std::nullopt);
    }

    // ---- optimisation ----
    GraphOptimizer opt(*ir, &inputs_meta, input_feed ? &*input_feed : nullptr, ori_outputs ? &*ori_outputs : nullptr);
    opt.check_dir = check_dir;
    opt.rule_queries = engine_rule_queries();
    bool ops_corrected = false;
    if (!passes_enable ||
        std::find(passes_enable->begin(), passes_enable->end(), "correct_ops") != passes_enable->end())
      ops_corrected = opt.correct_ops(&quant_tab, {.result_print = true, .check_disable = true});
    opt.fuse_ops(
        quant_tab,
        {.passes = passes_enable, .passes_print = true, .passes_ops_corrected = ops_corrected, .check_disable = true});
    // The settings read the description as it is now (its border dtypes).
    param.inputs_meta = inputs_meta;
    compute_param(*ir, quant_tab, param);

    // ---- dump run and comparison ----
    if (checks) {
      VEXALog::d("optimize_onnx check ...");
      // The dumps are asked of this run alone: DUMP_Q stays as the user set it.
      const std::vector<Array> outs = simulate(true);
      const std::vector<std::optional<Array>> truth(ori_outputs->begin(), ori_outputs->end());
      const std::vector<std::optional<Array>> got(outs.begin(), outs.end());
      print_check_results("optimize_onnx", ir->outputs, truth, got);
      VEXALog::d("");
      if (dump_given) {
        VEXALog::i("Tensors already dumped into the './dump_q/simulator' directory!");
        VEXALog::i("");
      }
    }

    // ---- annotated model and device model ----
    // The engine's graph becomes the compiler's input: it takes the device model's names.
    const DeviceView view = device_view(*this, *ir);
    rename_tensors(*ir, quant_tab, view.names);
    inputs_meta = view.inputs_meta;
    const bool dynamic = ir->dynamic_shapes && !ir->dynamic_shapes->empty();
    if (dynamic) {
      ir->update_dynamic_shapes();
      add_share_weight_inf_to_ir(*ir);
    }
    add_quant_to_ir(*ir, quant_tab, {.rm_dtypecast = false, .is_qcoeff = is_qcoeff});
    ModelInfoContext info = model_info_context(*this, view);
    info.engine_quant_tab = &quant_tab;  // the records as the annotations were written
    add_fw_inf_to_ir(info, *ir, quant_tab, {.restore_initializer = true, .max_onnx_weight = max_onnx_weight});
    if (!temp_dir || !check_vexa_path) fail("The engine has been released!");
    const std::string onnx_path = temp_dir->file("check.onnx");
    if (dynamic) {
      dyn_check_onnx_paths.clear();
      DynShapeContext dyn = dynshape_context(*this, view);
      dyn.quant_tab = &quant_tab;
      save_dynamic_shape_onnx(dyn, *ir, DEBUG_DYNSHAPE_REMOVE_WEIGHT);
    } else {
      ir->save_onnx(onnx_path);
      if (check) write_file_atomic(optimized_path, read_file(onnx_path));
    }
    const std::string vexa_path = path_splitext(optimized_path).first + ".vexa";
    const std::optional<int64_t> ret = _build_vexa(*ir, quant_tab);
    if (!ret || *ret != 0 || !exists(*check_vexa_path))
      fail(logged, "The compiler failed to build the device model from '{}': '{}' is not written!",
           dynamic ? fmt::format("{}", dyn_check_onnx_paths) : onnx_path, vexa_path);
    move_file(*check_vexa_path, vexa_path);
    return 0;
  });
}

}  // namespace vexa
