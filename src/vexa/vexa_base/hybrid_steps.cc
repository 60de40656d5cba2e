// The two hybrid quantisation steps: step 1 writes the graph, the engine state and the
// editable configuration; step 2 restores them, applies the edited configuration and
// generates the device model.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include <openssl/evp.h>

#include "support/files.h"
#include "support/interrupt.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_base/config_view.h"
#include "vexa/vexa_base/ir_create_steps.h"
#include "vexa/vexa_base/loaders.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_base/vexair_package.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// The data file: the package layout under its own magic; the record's seven keys in order
// (the shape sets after them, for a graph that has sets), and beside it a seal of the
// SHA-256 digests of the record and of the model file step 1 wrote with it.
constexpr std::string_view kDataMagic = "VEXAHQDT";
constexpr uint32_t kDataFormat = 2;
constexpr std::string_view kDataWhat = "hybrid quantization data file";
constexpr std::string_view kDataKeys[] = {"ori_model_path", "quantizer.param", "inputs_meta", "expand_batch_size",
                                          "args",           "quant_tab",       "npu_target"};
// After them, in the file of a graph with shape sets only: the sets of every tensor, the
// graph's constants per set, and those of a model given as one file per set.
constexpr std::string_view kShapeSets = "dynamic_shapes";
constexpr std::string_view kSetConstants = "dynamic_diff";
constexpr std::string_view kFileConstants = "dynamic_diff_multi_onnx";
constexpr std::string_view kModelDigest = "model_sha256";
constexpr std::string_view kWeightsDigest = "weights_sha256";  // of a model too large for one file
constexpr std::string_view kRecordDigest = "record_sha256";
constexpr std::string_view kOnlyCfg = "only the .quantization.cfg is for editing";

// SHA-256 of bytes given piece by piece.
class Sha256 {
 public:
  Sha256() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      fail(logged, "The SHA-256 digest could not be started!");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
      fail(logged, "The SHA-256 digest of {} bytes could not be computed!", bytes.size());
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) fail(logged, "The SHA-256 digest could not be computed!");
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// The digest of the regular file at `path`, read in pieces (it may hold gigabytes).
std::string file_sha256(const std::string& path, std::string_view what) {
  const InputFile f(path, what);
  Sha256 h;
  f.read_in_pieces(size_t{1} << 22, [&](std::string_view piece) { h.update(piece); });  // shorter: the digest tells
  return h.hex();
}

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
  std::optional<DynamicShapes> dynamic_shapes;  // none: a fixed-shape graph
  std::optional<DynamicDiff> dynamic_diff;
  std::optional<DynamicDiff> dynamic_diff_multi_onnx;
  std::string model_sha256;                   // of the model file step 1 wrote with it
  std::optional<std::string> weights_sha256;  // of its weight file, when it has one
};

// A message's text without its closing "!" (it goes inside another message).
std::string_view inner(std::string_view message) {
  while (!message.empty() && (message.back() == '!' || message.back() == '.')) message.remove_suffix(1);
  return message;
}

// The input records of a file that step 1 wrote before they held the inputs' YUV front ends
// take them from its configuration, as the load makes them.
void complete_front_ends(Map& inputs_meta, const Map& args) {
  const auto yuv = args.find("inputs_yuv_fmt");
  const auto attrs = inputs_meta.find("attrs");
  if (yuv_configured(inputs_meta) || yuv == args.end() || !yuv->second.is_list() || yuv->second.as_list().empty() ||
      attrs == inputs_meta.end() || !attrs->second.is_map())
    return;
  for (auto& [name, rec] : attrs->second.as_map()) {
    if (!rec.is_map()) continue;
    Map& r = rec.as_map();
    const auto is_output = r.find("is_output"), idx = r.find("idx");
    if (is_output == r.end() || is_output->second.truthy() || idx == r.end() || !idx->second.is_int()) continue;
    r.insert_or_assign(std::string(kYuvKey), ir_create::front_end_entry(args, idx->second.as_int()));
  }
}

StepData read_step_data(const std::string& path) {
  Map seal;
  const Map r = read_record_file(path, kDataMagic, kDataFormat, kDataWhat, &seal);
  auto bad = [&](std::string_view what) -> void { fail(logged, "The {} '{}' is damaged: {}!", kDataWhat, path, what); };
  auto digest = [&](std::string_view key) {
    const auto it = seal.find(std::string(key));
    if (it == seal.end() || !it->second.is_text()) bad(fmt::format("its seal has no text '{}'", key));
    return it->second.as_text();
  };
  if (sha256_hex(record_bytes(r)) != digest(kRecordDigest))
    fail(logged, "The data_input file '{}' was changed after step 1: {}!", path, kOnlyCfg);
  const auto has = [&](std::string_view key) { return r.contains(std::string(key)); };
  std::vector<std::string_view> keys(std::begin(kDataKeys), std::end(kDataKeys));
  if (has(kShapeSets)) keys.insert(keys.end(), {kShapeSets, kSetConstants});
  if (has(kShapeSets) && has(kFileConstants)) keys.push_back(kFileConstants);
  for (std::string_view k : keys)
    if (!has(k)) bad(fmt::format("no '{}'", k));
  if (r.size() != keys.size()) bad(fmt::format("it holds {} keys, not {}", r.size(), keys.size()));
  const auto want = [&](std::string_view key, bool ok, std::string_view kind) -> const Value& {
    const Value& v = r.at(std::string(key));
    if (!ok) bad(fmt::format("its '{}' is a {}, not a {}", key, v.kind_name(), kind));
    return v;
  };
  const auto is = [&](std::string_view key, Value::Kind kind) { return r.at(std::string(key)).kind() == kind; };
  StepData d;
  d.model_sha256 = digest(kModelDigest);
  if (seal.contains(std::string(kWeightsDigest))) d.weights_sha256 = digest(kWeightsDigest);
  d.ori_model_path = want("ori_model_path", is("ori_model_path", Value::Kind::text), "text").as_text();
  const Map& param = want("quantizer.param", is("quantizer.param", Value::Kind::map), "dict").as_map();
  d.inputs_meta = want("inputs_meta", is("inputs_meta", Value::Kind::map), "dict").as_map();
  d.expand_batch_size = want("expand_batch_size", is("expand_batch_size", Value::Kind::int_), "int").as_int();
  if (d.expand_batch_size < 1 || d.expand_batch_size > 128)
    bad(fmt::format("its 'expand_batch_size' is {}, not one of 1 to 128", d.expand_batch_size));
  d.args = want("args", is("args", Value::Kind::map), "dict").as_map();
  for (const auto& [name, rec] : want("quant_tab", is("quant_tab", Value::Kind::map), "dict").as_map()) {
    if (!rec.is_map()) bad(fmt::format("its 'quant_tab'['{}'] is a {}, not a dict", name, rec.kind_name()));
    d.quant_tab.insert_or_assign(name, rec.as_map());
  }
  const Value& t =
      want("npu_target", is("npu_target", Value::Kind::text) || is("npu_target", Value::Kind::none), "text");
  if (!t.is_none()) {
    d.npu_target = parse_enum<NpuTarget>(t);
    if (!d.npu_target) bad(fmt::format("its 'npu_target' '{}' is no NPU generation", t.as_text()));
  }
  if (has(kShapeSets)) {
    try {
      d.dynamic_shapes = dynamic_shapes_from(r.at(std::string(kShapeSets)));
      const Value& diff = r.at(std::string(kSetConstants));
      if (!diff.is_none()) d.dynamic_diff = dynamic_diff_from(diff);
      if (has(kFileConstants)) d.dynamic_diff_multi_onnx = dynamic_diff_from(r.at(std::string(kFileConstants)));
    } catch (const ValueError& e) {
      bad(fmt::format("its shape sets do not read: {}", inner(e.what())));
    }
    const size_t n_sets = d.dynamic_shapes->empty() ? 0 : d.dynamic_shapes->begin()->second.size();
    for (const auto& [name, sets] : *d.dynamic_shapes)
      if (n_sets == 0 || sets.size() != n_sets)
        bad(fmt::format("its '{}' holds {} shape set(s) of '{}', not {}", kShapeSets, sets.size(), name,
                        std::max<size_t>(n_sets, 1)));
  }
  // The settings pass the configuration's own checks, on a copy (the checks normalise).
  ConfigArgs checked = d.args;
  std::optional<NpuTarget> target;
  QuantAlgorithm algorithm = QuantAlgorithm::normal;
  try {
    config_steps::check_settings(checked, target);
    algorithm = config_view(checked).quantized_algorithm;
    d.param = quant_param_from_map(param);
  } catch (const ValueError& e) {
    bad(fmt::format("its settings fail the configuration's checks: {}", inner(e.what())));
  }
  if (d.npu_target != target)
    bad(fmt::format("its 'npu_target' {} is not the NPU generation {} of its target_platform {}", repr(t),
                    enum_text(*target), repr(d.args.at("target_platform"))));
  try {
    complete_front_ends(d.inputs_meta, d.args);
  } catch (const ValueError& e) {
    bad(fmt::format("its inputs' YUV formats do not read: {}", inner(e.what())));
  }
  if (d.param.qalgorithm != algorithm)
    bad(fmt::format("its 'quantizer.param' names the algorithm {}, its 'args' the quantized_algorithm '{}'",
                    d.param.qalgorithm ? fmt::format("'{}'", enum_text(*d.param.qalgorithm)) : std::string("None"),
                    enum_text(algorithm)));
  return d;
}

// act_quant_dtype from the quantized_dtype text: "a8" int8, "a16i" int16, "a16" fp16.
// The float type of the unquantised layers goes with it.
void set_act_quant_dtype(IRGraph& ir, const ConfigView& c) {
  ir.act_quant_dtype = std::string(dtype_parts(c.quantized_dtype).act_quant_dtype);
  ir.float_dtype = std::string(enum_text(c.float_dtype));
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
      log_not_loaded();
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
    add_dataset_sources(*dataset, _check_dataset_files(*dataset));
    inputs_meta.insert_or_assign("dataset", *dataset);

    GraphOptimizer opt(*ir, &inputs_meta, input_feed ? &*input_feed : nullptr, ori_outputs ? &*ori_outputs : nullptr);
    opt.check_dir = check_dir;
    opt.rule_queries = engine_rule_queries();
    // Between the stages (and between the steps within them) a stop asked for is honoured.
    opt.base_optimize(ir_opset);
    check_interrupt();
    opt.fold_constant(&qat_inf);
    check_interrupt();
    const std::unique_ptr<IRGraph> loaded = _correct_ops(opt, proposal);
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
    // The digests of the model file and of its weight file (a model too large for one file).
    std::map<std::string, Sha256> digests;
    ir->save_onnx(files, base + ".model", true, hybrid_save_limits,
                  [&](const std::string& file, std::string_view bytes) { digests[file].update(bytes); });
    std::string model_sha256;
    std::optional<std::string> weights_sha256;
    for (auto& [file, h] : digests) (file == base + ".model" ? model_sha256 : weights_sha256.emplace()) = h.hex();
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
    if (ir->dynamic_shapes && !ir->dynamic_shapes->empty()) {
      data.insert_or_assign(std::string(kShapeSets), dynamic_shapes_value(*ir->dynamic_shapes));
      data.insert_or_assign(std::string(kSetConstants),
                            ir->dynamic_diff ? dynamic_diff_value(*ir->dynamic_diff) : Value());
      if (dynamic_diff_multi_onnx)
        data.insert_or_assign(std::string(kFileConstants), dynamic_diff_value(*dynamic_diff_multi_onnx));
    }
    Map seal{{std::string(kModelDigest), model_sha256}, {std::string(kRecordDigest), sha256_hex(record_bytes(data))}};
    if (weights_sha256) seal.insert_or_assign(std::string(kWeightsDigest), *weights_sha256);
    write_record_file(files.add(base + ".data"), kDataMagic, kDataFormat, data, seal);
    check_interrupt();
    const std::string cfg_path = base + ".quantization.cfg";
    const std::string cfg_text =
        quantizer->hybrid_cfg_file(cfg_path, proposal, proposal_dataset_size, pairs, loaded.get()).second;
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
    // Between the steps (and while ONNX's checks run) a stop asked for is honoured; one after
    // the engine changed leaves it without a device model, as an error there does.
    StepData d = read_step_data(data_input);
    check_interrupt();
    if (same_model_file(model_input, d.ori_model_path)) {
      const std::string base = data_input.ends_with(".data") ? data_input.substr(0, data_input.size() - 5) : "<name>";
      fail(logged,
           "The model_input file {} is the model hybrid_quantization_step1 started from: step 2 reads the three "
           "files that step 1 wrote, model_input='{}.model', data_input='{}.data' and "
           "model_quantization_cfg='{}.quantization.cfg'!",
           model_input, base, base, base);
    }
    if (args && !config_steps::same_settings(*args, d.args))
      fail(logged,
           "The config of 'step2' is inconsistent with 'step1', it is better not to call the 'vexa.config' in step2!");
    // The graph always comes from the model file, as on a fresh engine: a graph this engine
    // holds may carry an earlier step 2's edits (its casts, its float16 layers).
    const std::string model_bytes = read_file(model_input, "the model_input file");
    // The model and the configuration given for each other: nothing was changed.
    if (file_sha256(model_quantization_cfg, "the model_quantization_cfg file") == d.model_sha256)
      fail(logged,
           "The model_input file '{}' and the model_quantization_cfg file '{}' are given for each other: '{}' is the "
           "model step 1 wrote with '{}', for model_input, and '{}' the quantization configuration (YAML), for "
           "model_quantization_cfg!",
           model_input, model_quantization_cfg, model_quantization_cfg, data_input, model_input);
    if (sha256_hex(model_bytes) != d.model_sha256)
      fail(logged, "The model_input file '{}' was changed after step 1 (it is not the model written with '{}'): {}!",
           model_input, data_input, kOnlyCfg);
    check_interrupt();
    onnx::ModelProto model;
    if (!model.ParseFromString(model_bytes)) fail(logged, "The model_input file {} is no ONNX model!", model_input);
    // The weight file beside a model too large for one file is under the seal as well.
    const std::vector<std::string> weights = external_data_files(model, path_dirname(model_input));
    if (!weights.empty() && (!d.weights_sha256 || weights.size() != 1 ||
                             file_sha256(weights.front(), "the model_input's weight file") != *d.weights_sha256))
      fail(logged, "The weight file '{}' of the model_input file '{}' was changed after step 1: {}!", weights.front(),
           model_input, kOnlyCfg);
    check_interrupt();
    guarded_onnx_check_file(model_input, &model);
    if (d.dynamic_shapes)
      for (const onnx::ValueInfoProto& in : model.graph().input())
        if (!d.dynamic_shapes->contains(in.name()) &&
            std::none_of(model.graph().initializer().begin(), model.graph().initializer().end(),
                         [&](const onnx::TensorProto& t) { return t.name() == in.name(); }))
          fail(logged, "The {} '{}' is damaged: its '{}' holds no shape sets of the model's input '{}'!", kDataWhat,
               data_input, kShapeSets, in.name());
    check_interrupt();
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
    if (const auto it = inputs_meta.find("dataset"); it != inputs_meta.end() && it->second.is_text()) {
      // The files it names as far as it still reads.
      std::vector<DatasetSample> samples;
      try {
        samples = get_input_paths(it->second.as_text());
      } catch (const ValueError&) {
      }
      add_dataset_sources(it->second.as_text(), samples);
    }
    add_source_file("the model_input file", model_input);
    for (const std::string& w : weights) add_source_file("the model_input's weight file", w);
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
    // The graph's weights held beside its model file are read from the model_input's folder.
    options.settings.ori_model_path = absolute_normal_path(model_input);
    options.dynamic_shapes = std::move(d.dynamic_shapes);
    options.dynamic_diff = std::move(d.dynamic_diff);
    dynamic_diff_multi_onnx = std::move(d.dynamic_diff_multi_onnx);
    quantizer.reset();  // over the graph replaced here
    ir = std::make_unique<IRGraph>(std::move(model), std::move(options));
    check_interrupt();
    ir->expand_batch_size = d.expand_batch_size;
    set_act_quant_dtype(*ir, c);
    quantizer = std::make_unique<Quantizer>(ir.get(), std::move(d.param));
    quantizer->set_compiler(compiler_queries());
    quantizer->set_quant_tab(std::move(d.quant_tab));
    quantizer->load_hybrid_cfg(Value(model_quantization_cfg));
    check_interrupt();
    _recover_const_share();
    if (check) ir->save_onnx(check_file("check6_dtype_cast.onnx"));
    _attrs_and_front_ends(true);
    check_interrupt();
    hybrid_model_flag = true;
    _take_file_constants();
    const std::optional<int64_t> ret = _generate_vexa();
    if (!ret || *ret != 0 || !check_vexa_path || !exists(*check_vexa_path)) return -1;
    return 0;
  });
}

}  // namespace vexa
