// The two hybrid quantisation steps: step 1 writes the graph, the engine state and the
// editable configuration; step 2 restores them, applies the edited configuration and
// generates the device model.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "support/files.h"
#include "support/interrupt.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_base/vexair_package.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// The data file: the package layout under its own magic; the record's seven keys in order.
constexpr std::string_view kDataMagic = "VEXAHQDT";
constexpr uint32_t kDataFormat = 1;
constexpr std::string_view kDataWhat = "hybrid quantization data file";
constexpr std::string_view kDataKeys[] = {"ori_model_path", "quantizer.param", "inputs_meta", "expand_batch_size",
                                          "args",           "quant_tab",       "npu_target"};

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Whether `path` is the model file `original` (the same file, or a copy of it).
bool same_model_file(const std::string& path, const std::string& original) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (original.empty() || !fs::exists(original, ec)) return false;
  if (fs::equivalent(path, original, ec)) return true;
  if (fs::file_size(path, ec) != fs::file_size(original, ec) || ec) return false;
  return read_file(path, "the model_input file") == read_file(original, "the model step 1 started from");
}

// The data file's record, checked whole before anything uses it.
struct StepData {
  std::string ori_model_path;
  QuantParam param;
  Map inputs_meta;
  int64_t expand_batch_size = 1;
  Map args;
  QuantTab quant_tab;
  std::optional<NpuTarget> npu_target;
};

StepData read_step_data(const std::string& path) {
  const Map r = read_record_file(path, kDataMagic, kDataFormat, kDataWhat);
  auto bad = [&](std::string_view what) -> void { fail(logged, "The {} '{}' is damaged: {}!", kDataWhat, path, what); };
  if (r.size() != std::size(kDataKeys)) bad(fmt::format("it holds {} keys, not {}", r.size(), std::size(kDataKeys)));
  for (std::string_view k : kDataKeys)
    if (!r.contains(std::string(k))) bad(fmt::format("no '{}'", k));
  StepData d;
  try {
    d.ori_model_path = r.at("ori_model_path").as_text();
    d.param = quant_param_from_map(r.at("quantizer.param").as_map());
    d.inputs_meta = r.at("inputs_meta").as_map();
    d.expand_batch_size = r.at("expand_batch_size").as_int();
    d.args = r.at("args").as_map();
    for (const auto& [name, rec] : r.at("quant_tab").as_map()) d.quant_tab.insert_or_assign(name, rec.as_map());
    const Value& t = r.at("npu_target");
    if (!t.is_none()) {
      d.npu_target = parse_enum<NpuTarget>(t);
      if (!d.npu_target) bad(fmt::format("unknown npu_target '{}'", t.as_text()));
    }
  } catch (const ValueError& e) {
    if (std::string_view(e.what()).find(kDataWhat) != std::string_view::npos) throw;
    bad(e.what());
  }
  return d;
}

// act_quant_dtype from the quantized_dtype text: "a8" int8, "a16i" int16, "a16" fp16.
void set_act_quant_dtype(IRGraph& ir, const ConfigView& c) {
  ir.act_quant_dtype = std::string(dtype_parts(c.quantized_dtype).act_quant_dtype);
}

}  // namespace

int VEXABase::hybrid_quantization_step1(const std::optional<std::string>& dataset,
                                        std::optional<int64_t> expand_batch_size,
                                        const std::optional<std::string>& output_path, bool proposal,
                                        int64_t proposal_dataset_size, const Value& custom_hybrid) {
  const InterruptScope stop([this] { temp_dir.reset(); });  // as in build
  return error_catch([&]() -> int {
    TraceScope scope;
    if (!ir) {
      VEXALog::e("The model has not been loaded, please load it first!", false);
      return -1;
    }
    if (!dataset) {
      VEXALog::e("The dataset file need be provided. But it`s value is None!", false);
      return -1;
    }
    if (!exists(*dataset)) {
      VEXALog::e(fmt::format("The dataset file {} not found!", *dataset), false);
      return -1;
    }
    if (const std::string why = file_refusal(*dataset, "the dataset list"); !why.empty()) {
      VEXALog::e(why, false);
      return -1;
    }
    const bool out_dir = output_path && !output_path->empty();
    if (out_dir && !exists(*output_path)) {
      VEXALog::e(fmt::format("The output_path '{}' not found!", *output_path), false);
      return -1;
    }
    // Said before the work, not by the first write after it.
    if (const FileKind kind = out_dir ? file_kind(*output_path) : FileKind::directory;
        kind != FileKind::directory && kind != FileKind::unknown)
      fail(logged, "The output_path '{}' {}: give the folder that the three files of step 1 go into!", *output_path,
           not_folder_text(kind));
    if (ir->qat) {
      VEXALog::e("Not support QAT model!", false);
      return -1;
    }
    const int64_t batch = _expand_batch_size_check(expand_batch_size);
    if (batch < 1) return static_cast<int>(batch);
    ir->expand_batch_size = batch;
    const ConfigView c = cfg();
    if (proposal && proposal_dataset_size < 1) {
      VEXALog::e("The proposal_dataset_size must >= 1!", false);
      return -1;
    }
    if (check_vexa_path && exists(*check_vexa_path)) {
      VEXALog::e("Repeat call the 'vexa.build' or 'vexa.hybrid_quantization_step1' is not allow!", false);
      return -1;
    }
    List pairs;
    if (custom_hybrid.truthy()) {
      bool ok = custom_hybrid.is_list();
      if (ok)
        for (const Value& e : custom_hybrid.as_list()) ok = ok && e.is_list();
      if (!ok) {
        VEXALog::e(fmt::format("The custom_hybrid {} must be a list of list!", repr(custom_hybrid)), false);
        return -1;
      }
      pairs = custom_hybrid.as_list();
    }

    set_act_quant_dtype(*ir, c);
    _check_dataset_files(*dataset);
    add_source_file("the calibration list", *dataset);
    inputs_meta.insert_or_assign("dataset", *dataset);

    GraphOptimizer opt(*ir, &inputs_meta, input_feed ? &*input_feed : nullptr, ori_outputs ? &*ori_outputs : nullptr);
    opt.check_dir = check_dir;
    opt.rule_queries = engine_rule_queries();
    // Between the stages (and between the steps within them) a stop asked for is honoured.
    opt.base_optimize(ir_opset);
    check_interrupt();
    opt.fold_constant(&qat_inf);
    check_interrupt();
    opt.correct_ops(&qat_inf);
    check_interrupt();
    opt.fuse_ops();
    check_interrupt();
    opt.sparsifier();
    if (c.pruner) opt.pruner();
    check_interrupt();

    // The ranges of the calibrator's first pass; one that refines them does so in step 2,
    // on the edited table.
    _quantize(true, nullptr, false);
    check_interrupt();

    std::string name = path_basename(ori_model_path.value_or("model"));
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    const std::string base = out_dir ? std::filesystem::absolute(*output_path).string() + "/" + name : name;

    // The three files are one set, the configuration put in place last: a stop or an error
    // before the commit leaves the files of an earlier step as they were, and a set on disk
    // is never part new and part old (an older model's external weights go with it).
    FileSet files({base + ".model.data"});
    ir->save_onnx(files, base + ".model", true);
    check_interrupt();
    Map data;
    data.insert_or_assign("ori_model_path", ori_model_path ? Value(*ori_model_path) : Value());
    data.insert_or_assign("quantizer.param", quant_param_map(*quantizer->param()));
    data.insert_or_assign("inputs_meta", inputs_meta);
    data.insert_or_assign("expand_batch_size", ir->expand_batch_size);
    data.insert_or_assign("args", args ? Value(Map(*args)) : Value());
    Map tab;
    for (const auto& [n, rec] : quantizer->quant_tab()) tab.insert_or_assign(n, Map(rec));
    data.insert_or_assign("quant_tab", std::move(tab));
    data.insert_or_assign("npu_target", npu_target ? Value(std::string(enum_text(*npu_target))) : Value());
    write_record_file(files.add(base + ".data"), kDataMagic, kDataFormat, data);
    check_interrupt();
    const std::string cfg_path = base + ".quantization.cfg";
    const std::string cfg_text = quantizer->hybrid_cfg_file(cfg_path, proposal, proposal_dataset_size, pairs).second;
    files.add(cfg_path).write(cfg_text);
    check_interrupt();
    files.commit();
    return 0;
  });
}

int VEXABase::hybrid_quantization_step2(const std::string& model_input, const std::string& data_input,
                                        const std::string& model_quantization_cfg, const Value& dataset) {
  const InterruptScope stop([this] { temp_dir.reset(); });  // as in build
  return error_catch([&]() -> int {
    TraceScope scope;
    for (const auto& [path, what] : {std::pair{&model_input, "model_input"}, std::pair{&data_input, "data_input"},
                                     std::pair{&model_quantization_cfg, "model_quantization_cfg"}}) {
      if (!exists(*path)) {
        VEXALog::e(fmt::format("The {} file {} not found!", what, *path), false);
        return -1;
      }
      if (const std::string why = file_refusal(*path, fmt::format("the {} file", what)); !why.empty()) {
        VEXALog::e(why, false);
        return -1;
      }
    }
    if (!dataset.is_none()) VEXALog::w("The dataset is not required in hybrid_quantization_step2!");
    // The whole record and the model are read and checked before any engine field changes.
    StepData d = read_step_data(data_input);
    if (same_model_file(model_input, d.ori_model_path)) {
      const std::string base = data_input.ends_with(".data") ? data_input.substr(0, data_input.size() - 5) : "<name>";
      fail(logged,
           "The model_input file {} is the model hybrid_quantization_step1 started from: step 2 reads the three "
           "files that step 1 wrote, model_input='{}.model', data_input='{}.data' and "
           "model_quantization_cfg='{}.quantization.cfg'!",
           model_input, base, base, base);
    }
    if (args && !(Value(Map(*args)) == Value(d.args)))
      fail(logged,
           "The config of 'step2' is inconsistent with 'step1', it is better not to call the 'vexa.config' in step2!");
    // The graph always comes from the model file, as on a fresh engine: a graph this engine
    // holds may carry an earlier step 2's edits (its casts, its float16 layers).
    onnx::ModelProto model;
    if (!model.ParseFromString(read_file(model_input, "the model_input file")))
      fail(logged, "The model_input file {} is no ONNX model!", model_input);
    guarded_onnx_check_file(model_input, &model);
    // Only the device model generated here counts: an earlier one goes before the engine
    // changes, so that a stop or an error on the way leaves none to stand for this one.
    // The runtimes opened on it close with it (the simulator borrows the graph and the table
    // replaced below).
    std::error_code ec;
    if (check_vexa_path) std::filesystem::remove(*check_vexa_path, ec);
    vexa_model.reset();
    _release_vexa_runtime();
    simulator.reset();
    use_simulator.reset();
    ori_model_path = d.ori_model_path;
    inputs_meta = d.inputs_meta;
    add_source_file("the model file", d.ori_model_path);
    if (const auto it = inputs_meta.find("dataset"); it != inputs_meta.end() && it->second.is_text())
      add_source_file("the calibration list", it->second.as_text());
    add_source_file("the model_input file", model_input);
    add_source_file("the data_input file", data_input);
    add_source_file("the model_quantization_cfg file", model_quantization_cfg);
    args = std::make_shared<ConfigArgs>(std::move(d.args));
    npu_target = d.npu_target;
    const ConfigView c = cfg();
    IRGraphOptions options;
    options.settings.opt_level = c.optimization_level;
    options.settings.check = check;
    options.settings.verbose = verbose.truthy();
    options.settings.npu_target = npu_target.value_or(NpuTarget::lite);
    options.settings.op_target = c.op_target;
    options.initializer_dat = std::make_shared<WeightStore>();
    options.settings.ori_model_path = ori_model_path;
    quantizer.reset();  // over the graph replaced here
    ir = std::make_unique<IRGraph>(std::move(model), std::move(options));
    ir->expand_batch_size = d.expand_batch_size;
    set_act_quant_dtype(*ir, c);
    quantizer = std::make_unique<Quantizer>(ir.get(), std::move(d.param));
    quantizer->set_compiler(compiler_queries());
    quantizer->set_quant_tab(std::move(d.quant_tab));
    quantizer->load_hybrid_cfg(Value(model_quantization_cfg));
    _recover_const_share();
    if (check) ir->save_onnx(check_file("check6_dtype_cast.onnx"));
    hybrid_model_flag = true;
    const std::optional<int64_t> ret = _generate_vexa();
    if (!ret || *ret != 0 || !check_vexa_path || !exists(*check_vexa_path)) return -1;
    return 0;
  });
}

}  // namespace vexa
