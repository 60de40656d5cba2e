// The build pipeline: admission checks, the optimizer's stages, the quantisation step, the
// tail steps and device model generation, in one fixed order.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <fmt/ranges.h>

#include "evaluator/ir/ir_session.h"
#include "support/files.h"
#include "support/format.h"
#include "support/interrupt.h"
#include "support/memory_info.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/qat_import/preprocess_entry.h"
#include "vexa/qat_import/qat_import.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/input_record.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/float16_escape.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_compiler/vexa_compiler.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/out_of_memory.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_utils/compare.h"
#include "vexa/vexa_utils/op_attr.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {

namespace {

// The key of the placeholder shape map that makes the graph-return build behave as for a
// dynamic-shape model; it stands for no input.
constexpr std::string_view kPlaceholderShapes = "xxxxxxxxxxxx";

// The hybrid configuration the proposal starts from: every per-tensor record of the table
// with its nine keys (a missing one is an error), and no custom layers yet.
Map proposal_hybrid_cfg(const QuantTab& quant_tab) {
  static constexpr std::string_view kKeys[] = {qkey::qtype, qkey::qmethod,    qkey::dtype,   qkey::min,    qkey::max,
                                               qkey::scale, qkey::zero_point, qkey::ori_min, qkey::ori_max};
  Map params;
  for (const auto& [name, rec] : quant_tab) {
    if (!text_is(rec, qkey::qmethod, qval::layer)) continue;
    Map out;
    for (std::string_view k : kKeys) out.insert_or_assign(std::string(k), get_value(rec, k, name));
    params.insert_or_assign(name, std::move(out));
  }
  return Map{{"custom_quantize_layers", Map()}, {"quantize_parameters", std::move(params)}};
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

Map* attrs_of(Map& inputs_meta) {
  auto it = inputs_meta.find("attrs");
  return it != inputs_meta.end() && it->second.is_map() ? &it->second.as_map() : nullptr;
}

// The simulator's outputs on the reference inputs reported against the reference outputs
// under `prefix`; the report changes nothing.
void simulator_check(VEXABase& e, std::string_view prefix) {
  VEXALog::d(fmt::format("{} check ...", prefix));
  const size_t n = e.ori_inputs->size();
  InputMap inputs;
  for (const auto& [name, a] : *e.ori_inputs) inputs.insert_or_assign(name, a);
  Simulator sim(e, {.log = false, .infer_once = true});
  const std::vector<Array> outs =
      sim.inference(inputs, std::vector<std::string>(n, "nchw"), std::vector<int64_t>(n, 0));
  const std::vector<std::optional<Array>> truth(e.ori_outputs->begin(), e.ori_outputs->end());
  const std::vector<std::optional<Array>> got(outs.begin(), outs.end());
  print_check_results(prefix, e.ir->outputs, truth, got, std::nullopt, std::nullopt, 0.99);
  // An output that Concats join from tensors of very different ranges, part by part.
  const OutputJudge judge(*e.ir);
  for (size_t i = 0; i < e.ir->outputs.size() && i < outs.size() && i < e.ori_outputs->size(); ++i) {
    const std::string& name = e.ir->outputs[i];
    if ((*e.ori_outputs)[i].size() != outs[i].size()) continue;
    const std::vector<OutputFigure> parts = judge.judge({name}, {(*e.ori_outputs)[i]}, {outs[i]});
    if (parts.size() < 2) continue;
    for (const OutputFigure& f : parts) {
      const std::string line = fmt::format("    \"{}\" part '{}': cosine = {}", name, f.part, pyfloat(f.cosine()));
      if (f.cosine() < 0.99)
        VEXALog::w(line, false);
      else
        VEXALog::d(line);
    }
  }
  VEXALog::d("");
}

// Each constant that a float16 layer takes as inf, where the infinity can reach further than
// the layer's integer readers, warned of once.
void check_float16_constants(const IRGraph& ir, const QuantTab& quant_tab) {
  std::unordered_set<std::string> told;
  for (const onnx::NodeProto& node : ir.node()) {
    if (float16_infinity_clipped(ir, node)) continue;
    for (const Float16Constant& c : float16_overflowing_constants(ir, quant_tab, node)) {
      if (!told.insert(c.name).second) continue;
      const std::string out = node.output_size() > 0 ? node.output(0) : node.name();
      const std::string ways = float16_ways_out(ir, quant_tab, out, c.value);
      VEXALog::w(fmt::format(
          "The constant '{}' of the {} '{}' holds {:.6g}, beyond float16 (magnitudes up to 65504): its float16 "
          "layer takes it as {}inf.{}",
          c.name, node.op_type(), node.name(), c.value, c.value < 0 ? "-" : "", ways.empty() ? ways : " " + ways));
    }
  }
}

// The weights as the compiler's input holds them: each array of the engine's graph whose storage
// is that of an array of `written` (the weights the input was written from, by the input's
// names) that `views` holds as a view of the input's file pages becomes that view, and its own
// memory goes. The compiler reads the files, so their pages are shared, not held twice.
void share_weights_with_files(IRGraph& ir, WeightStore& written, const WeightStore& views) {
  if (views.empty() || !ir.initializer_dat) return;
  // The engine's graph names its arrays as the user does: they are found by their storage.
  using Key = std::tuple<const Buffer*, size_t, size_t>;
  const auto key = [](const Array& a) { return Key{a.buffer().get(), a.offset(), a.nbytes()}; };
  std::map<Key, Array> by_storage;
  for (auto& [name, a] : written)
    if (const auto v = views.find(name);
        v != views.end() && v->second.dtype() == a.dtype() && v->second.shape() == a.shape()) {
      by_storage.insert_or_assign(key(a), v->second);
      a = v->second;
    }
  bool shared = false;
  for (auto& [name, a] : *ir.initializer_dat)
    if (const auto it = by_storage.find(key(a));
        it != by_storage.end() && it->second.dtype() == a.dtype() && it->second.shape() == a.shape()) {
      a = it->second;
      shared = true;
    }
  // Arrays the graph's rewrites made live on the heap: what they held goes back to the system.
  if (shared) release_free_memory();
}

}  // namespace

// ---- batch size -----------------------------------------------------------------------

int64_t VEXABase::_expand_batch_size_check(std::optional<int64_t> expand_batch_size) {
  const int64_t size = expand_batch_size.value_or(1);
  if (size < 1 || size > 128) {
    VEXALog::e("The 'vexa_batch_size' is invalid! please set the correct value [1 ~ 128].", false);
    return -1;
  }
  if (size > 1) {
    if (const Map* attrs = attrs_of(inputs_meta))
      for (const auto& [name, rec] : *attrs) {
        if (!rec.is_map() || rec.as_map().at("is_output").truthy()) continue;
        const Value& shape = rec.as_map().at("shape");
        if (shape.is_list() && !shape.as_list().empty() && shape.as_list().front() != Value(int64_t{1})) {
          VEXALog::e("The 'vexa_batch_size' is conflict with model input!", false);
          return -1;
        }
      }
    const SetShapes sets = engine_sets(*this);
    for (const std::string& name : described_inputs(inputs_meta))
      if (const auto it = sets.find(name); it != sets.end())
        for (const std::optional<Shape>& shape : it->second)
          if (shape && !shape->empty() && shape->front() != 1) {
            VEXALog::e("The 'vexa_batch_size' is conflict with 'config.dynamic_input'!", false);
            return -1;
          }
  }
  if (size >= 32) VEXALog::w("Too large 'vexa_batch_size' will greatly increase the memory consumed by the model!");
  return size;
}

bool VEXABase::_expand_batch_size(int64_t expand_size) {
  TraceScope scope;
  const bool expanded = ir->expand_batch(expand_size);
  if (!expanded || !check) return expanded;
  ir->save_onnx(check_file("check6_expand_batch_size.onnx"));
  if (!input_feed || !ori_outputs) return expanded;
  for (auto& [name, a] : *input_feed) {
    Shape shape = a.shape();
    if (shape.empty()) continue;
    Array out(a.dtype(), [&] {
      Shape s = shape;
      s[0] *= expand_size;
      return s;
    }());
    auto* dst = static_cast<std::byte*>(out.mutable_raw());
    for (int64_t b = 0; b < expand_size; ++b) std::memcpy(dst + b * a.nbytes(), a.raw(), a.nbytes());
    a = std::move(out);
  }
  const Session sess(*ir);
  for (const auto& in : sess.get_inputs()) {
    auto it = input_feed->find(in.name);
    if (it == input_feed->end()) continue;
    const std::string& t = in.type;
    DType d;
    if (t == "tensor(int32)")
      d = DType::int32;
    else if (t == "tensor(int64)")
      d = DType::int64;
    else if (t == "tensor(float32)" || t == "tensor(float)")
      d = DType::float32;
    else if (t == "tensor(float64)" || t == "tensor(double)")
      d = DType::float64;
    else if (t == "tensor(bool)")
      d = DType::bool_;
    else
      fail("The input '{}' of type {} has no reference conversion!", in.name, t);
    it->second = it->second.astype(d);
  }
  const std::vector<Array> outs = sess.run(*input_feed);
  VEXALog::d("_expand_batch_size check results:");
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string& name = sess.get_outputs()[i].name;
    if (i >= ori_outputs->size()) break;
    const std::vector<float> ref = (*ori_outputs)[i].to_vector<float>();
    const std::vector<float> all = outs[i].to_vector<float>();
    double cos_min = 100000, cos_max = -100000;
    const size_t per = ref.size();
    for (int64_t b = 0; b < expand_size && per > 0 && (b + 1) * per <= all.size(); ++b) {
      const std::vector<float> slice(all.begin() + b * per, all.begin() + (b + 1) * per);
      const double cos = cosine_similarity(slice, ref);
      if (cos > cos_max) cos_max = cos;
      if (cos < cos_min) cos_min = cos;
    }
    if (cos_min == cos_max)
      VEXALog::d(fmt::format("    \"{}\": cosine = {}", name, pyfloat(cos_min)));
    else
      VEXALog::d(fmt::format("    \"{}\": cosine_min = {}  cosine_max = {}", name, pyfloat(cos_min), pyfloat(cos_max)));
  }
  VEXALog::d("");
  return expanded;
}

// ---- description refresh --------------------------------------------------------------

void VEXABase::_update_meta_with_ir() {
  if (dynamic_diff_multi_onnx) return;
  Map* attrs = attrs_of(inputs_meta);
  if (!attrs) return;
  for (auto& [name, rec] : *attrs) {
    if (!rec.is_map()) continue;
    Map& r = rec.as_map();
    if (!r.contains("is_output") || !r.at("is_output").truthy()) continue;
    Value& shape = r["shape"];
    if (!shape.is_list()) continue;
    const bool named =
        std::any_of(shape.as_list().begin(), shape.as_list().end(), [](const Value& d) { return d.is_text(); });
    if (!named) continue;
    const std::optional<DimList> now = ir->get_shape(name);
    List dims;
    if (now)
      for (const Dim& d : *now) {
        if (const auto* v = std::get_if<int64_t>(&d))
          dims.emplace_back(*v);
        else if (const auto* s = std::get_if<std::string>(&d))
          dims.emplace_back(*s);
        else
          dims.emplace_back();
      }
    VEXALog::d(
        fmt::format("Output[{}] shape with str value may cause error, replace {} with {}.", name, shape, Value(dims)));
    shape = std::move(dims);
  }
}

// ---- quantisation step ----------------------------------------------------------------

int VEXABase::_quantize(bool do_quant, QuantTab* qat_inf_arg, bool refine) {
  TraceScope scope;
  const ConfigView c = cfg();
  if (c.op_target)
    for (const auto& [key, target] : *c.op_target) {
      const bool is_input = std::find(ir->inputs.begin(), ir->inputs.end(), key) != ir->inputs.end();
      if (!ir->operands.contains(key) || is_input) fail(logged, "Invalid key of '{}' in 'op_target'!", key);
    }
  QuantParam param;
  if (do_quant) {
    const QuantizedDtypeParts parts = dtype_parts(c.quantized_dtype);
    param.dtype_w = parts.weight;
    param.dtype_a = parts.activation;
    param.qtype = parts.qtype;
    param.qmethod = c.quantized_method;
    param.qalgorithm = c.quantized_algorithm;
    param.qnbins = 1024;
  } else if (ir->qat) {
    param.dtype_w = param.dtype_a = QDtype::int8;
    param.qtype = QType::asym;
    param.qmethod = QuantMethod::layer;
  } else {
    param.dtype_w = param.dtype_a = as_qdtype(c.float_dtype);
  }
  param.inputs_meta = inputs_meta;
  param.sparse_infer = c.sparse_infer;
  quantizer = std::make_unique<Quantizer>(ir.get(), std::move(param), do_quant && c.quantized_hybrid_level == 0);
  quantizer->set_compiler(compiler_queries());
  if (temp_dir) quantizer->set_temp_folder(temp_dir->path());
  if (do_quant || !ir->qat) {
    quantizer->run(inputs_meta, {.refine = refine});
  } else {
    quantizer->load_qat_inf(qat_inf_arg ? *qat_inf_arg : qat_inf, inputs_meta);
    if (check && ori_inputs && ori_outputs) simulator_check(*this, "qat_inf_loader");
  }
  return 0;
}

// ---- the steps after the quantisation --------------------------------------------------

void VEXABase::_attrs_and_front_ends(bool do_quantization, std::source_location loc) {
  if (const ConfigView c = cfg(); !c.set_op_attr.empty()) setting_op_attr(*ir, c.set_op_attr);
  // A float build goes on without the YUV block: its inputs stay RGB.
  if (has_yuv_input(inputs_meta) && !do_quantization)
    VEXALog::e("    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in", false, loc);
  else
    insert_yuv_preprocess(*ir, quantizer->quant_tab(), inputs_meta);
}

// ---- shared constants -----------------------------------------------------------------

std::unique_ptr<IRGraph> VEXABase::_correct_ops(GraphOptimizer& opt, bool proposal) {
  // Only optimization_level 3 corrects values.
  std::unique_ptr<IRGraph> before = proposal && ir->opt_level >= 3 ? ir->deepcopy() : nullptr;
  opt.correct_ops(&qat_inf);
  if (opt.values_corrected.empty()) before.reset();
  return before;
}

void VEXABase::_recover_const_share() {
  if (ir->const_share_tab.empty()) return;
  VEXALog::d("recover_const_share ...");
  OrderedMap<std::string, std::vector<std::string>> same_tab;
  for (const auto& [k, copies] : ir->const_share_tab) {
    const std::optional<Array> k_np = ir->get_const(k);
    if (!k_np) continue;
    const std::vector<double> kv = k_np->to_vector<double>();
    for (const std::string& c : copies) {
      const std::optional<Array> c_np = ir->get_const(c);
      if (!c_np || c_np->shape() != k_np->shape()) continue;
      const std::vector<double> cv = c_np->to_vector<double>();
      bool close = true;
      for (size_t i = 0; i < cv.size() && close; ++i) close = std::abs(cv[i] - kv[i]) <= 1e-8 + 1e-5 * std::abs(kv[i]);
      if (close) same_tab[k].push_back(c);
    }
  }
  static const QuantTab kEmpty;
  const QuantTab& tab = quantizer ? quantizer->quant_tab() : kEmpty;
  for (auto& [k, cands] : same_tab) {
    const QuantRecord* k_par = tab.contains(k) ? &tab.at(k) : nullptr;
    std::vector<std::string> v_rm;
    for (const std::string& c : cands) {
      const QuantRecord* c_par = tab.contains(c) ? &tab.at(c) : nullptr;
      if (!k_par && !c_par) continue;
      if (k_par && c_par && Value(*k_par) == Value(*c_par)) continue;
      if (k_par && c_par && !k_par->empty() && !c_par->empty()) {
        bool same = true;
        for (std::string_view key : {qkey::dtype, qkey::min, qkey::max, qkey::scale, qkey::zero_point}) {
          const Value *a = find_key(*k_par, key), *b = find_key(*c_par, key);
          if (!a || !b || !(*a == *b)) {
            same = false;
            break;
          }
        }
        if (same) continue;
      }
      v_rm.push_back(c);
    }
    for (const std::string& c : v_rm) {
      auto it = std::find(cands.begin(), cands.end(), c);
      if (it != cands.end()) cands.erase(it);
    }
  }
  if (!same_tab.empty()) {
    for (auto& nod : ir->node())
      for (int i = 0; i < nod.input_size(); ++i) {
        if (nod.op_type() == "Conv" && i == 2) continue;
        for (const auto& [k, cands] : same_tab)
          if (std::find(cands.begin(), cands.end(), nod.input(i)) != cands.end()) {
            nod.set_input(i, k);
            break;
          }
      }
    ir->rebuild();
  }
  VEXALog::d("recover_const_share done.");
  VEXALog::d("");
}

// ---- device model generation ----------------------------------------------------------

void VEXABase::_take_file_constants() {
  if (dynamic_diff_multi_onnx && !dynamic_diff_multi_onnx->empty()) ir->dynamic_diff = *dynamic_diff_multi_onnx;
}

std::optional<int64_t> VEXABase::_generate_vexa() {
  TraceScope scope;
  // Each generation compiles the per-set inputs it writes itself, never those of an earlier one.
  dyn_check_onnx_paths.clear();
  if (quantizer) {
    check_float16_constants(*ir, quantizer->quant_tab());
    warn_quantised_integer_casts(*ir, quantizer->quant_tab());
    warn_joined_ranges(*ir, quantizer->quant_tab(), quantizer->param());
  }
  // The compiler's copy takes the device model's names; the engine keeps the user's.
  const DeviceView view = device_view(*this, *ir);
  std::unique_ptr<IRGraph> work = ir->deepcopy();
  QuantTab tab = view.quant_tab();
  rename_tensors(*work, tab, view.names);
  // Between the steps a stop asked for is honoured, until the compile.
  check_interrupt();
  const bool dynamic = ir->dynamic_shapes && !ir->dynamic_shapes->empty();
  if (dynamic) {
    ir->update_dynamic_shapes(std::nullopt, true);
    work->update_dynamic_shapes(renamed_keys(*ir->dynamic_shapes, view.names));
    add_share_weight_inf_to_ir(*work);
  }
  add_quant_to_ir(*work, tab, {.rm_reshape = cfg().remove_reshape});
  check_interrupt();  // before the compiler's inputs are written
  ModelInfoContext info = model_info_context(*this, view);
  // A static model's weights go from the graph's table into the compiler's input as it is saved;
  // those of a large model into weight files, whose pages the engine's arrays then are.
  WeightStore file_views;
  std::shared_ptr<WeightStore> written = work->initializer_dat;
  add_fw_inf_to_ir(info, *work, tab,
                   {.max_onnx_weight = max_onnx_weight, .leave_in_table = !dynamic, .file_views = &file_views});
  if (written) share_weights_with_files(*ir, *written, file_views);
  file_views.clear();
  written.reset();
  if (dynamic) {
    DynShapeContext dyn = dynshape_context(*this, view);
    // The sets' rules read the records of the graph they rewrite: the working table, whose
    // border records the conversions' removal moved onto the border tensors.
    dyn.quant_tab = &tab;
    save_dynamic_shape_onnx(dyn, *work, DEBUG_DYNSHAPE_REMOVE_WEIGHT);
    if (check)
      for (const std::string& path : dyn_check_onnx_paths)
        write_file_atomic(check_file(path_basename(path)), read_file(path));
  } else {
    const std::string onnx_path = temp_dir->file("check.onnx");
    // The weights begin at their types' alignment in the compiler's input, whose pages the
    // engine's arrays then are; the check file is the model as it serialises.
    work->save_onnx(onnx_path, false, {.weight_align = 8});
    if (check) work->save_onnx(check_file("check.onnx"));
    if (work->initializer_dat)
      share_weights_with_files(*ir, *work->initializer_dat, file_weight_views(onnx_path, *work->initializer_dat));
    check_interrupt();  // the compiler's one input stays for the next generation to replace
  }
  const std::optional<int64_t> ret = _build_vexa(*work, tab, &view.inputs_meta);
  // The compiler's inputs beside the model live in the temporary directory; outside check
  // mode they go once the compiler has read them.
  if (!check) {
    std::error_code ec;
    std::filesystem::remove_all(info.weight_dir, ec);
    for (const std::string& path : dyn_check_onnx_paths) std::filesystem::remove(path, ec);
  }
  if (dynamic && ret && *ret == 0) _run_every_shape_set();
  return ret;
}

void VEXABase::_run_every_shape_set() {
  TraceScope scope;
  const SetShapes sets = engine_sets(*this);
  if (sets.empty() || debug_disable_vexac()) return;
  const std::vector<std::string> names = described_inputs(inputs_meta);
  const Map& attrs = inputs_meta.at("attrs").as_map();
  const size_t n_sets = sets.begin()->second.size();
  VEXALog::i("vexa running every shape set ...");
  Simulator sim(*this, {.log = false, .infer_once = true});
  for (size_t s = 0; s < n_sets; ++s) {
    check_interrupt();
    List feed;
    std::vector<std::string> shown;
    for (const std::string& name : names) {
      const auto at = sets.find(name);
      if (at == sets.end() || s >= at->second.size() || !at->second[s])
        fail("The input '{}' has no shape in dynamic shape set {}!", name, s);
      const Value& dtype = attrs.at(name).as_map().at("dtype");
      feed.emplace_back(Array(dtype.is_text() ? dtype_from_name(dtype.as_text()) : DType::float32, *at->second[s]));
      shown.push_back(fmt::format("{}", *at->second[s]));
    }
    try {
      inference_impl(Value(std::move(feed)), Value("nchw"), Value(), false, &sim);
    } catch (const ValueError& err) {
      // No device model stands for a build that cannot run one of its sets.
      std::error_code ec;
      if (check_vexa_path) std::filesystem::remove(*check_vexa_path, ec);
      vexa_model.reset();
      fail(logged, "The build is refused: its model fails at the shape set [{}] of dynamic_input: {}",
           fmt::join(shown, ", "), err.what());
    }
  }
  VEXALog::i("vexa running every shape set done.");
}

std::string VEXABase::serialized_model(const IRGraph& graph) const {
  const std::string path = temp_dir->file("opt_ir.onnx");
  graph.save_onnx(path, true);
  std::string bytes = read_file(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return bytes;
}

// ---- the build call -------------------------------------------------------------------

void VEXABase::log_not_loaded() const {
  std::string note;
  std::error_code ec;
  if (check_vexa_path && std::filesystem::exists(*check_vexa_path, ec))
    note =
        " The engine holds the device model that load_vexa loaded, which is built already and is not built again: "
        "init_runtime(target=...) runs it, and a model to build is loaded with load_onnx (or another load_ call) in "
        "a new VEXA().";
  VEXALog::e("The model has not been loaded, please load it first!" + note, false);
}

BuildResult VEXABase::build(bool do_quantization, std::optional<std::string> dataset,
                            std::optional<int64_t> expand_batch_size, bool return_opt_ir) {
  // Ctrl-C stops the build between the steps of its stages; a SIGTERM too, and the process
  // then ends without its temporary folder.
  const InterruptScope stop([this] { temp_dir.reset(); });
  return error_catch([&]() -> BuildResult {
    TraceScope scope;
    if (!ir) {
      log_not_loaded();
      return {-1};
    }
    const ConfigView c = cfg();
    if (do_quantization) {
      if (!dataset) {
        VEXALog::e("If set do_quantization = True, dataset file need be provided. But it`s value is None!", false);
        return {-1};
      }
      std::error_code ec;
      if (!std::filesystem::exists(*dataset, ec)) {
        VEXALog::e(fmt::format("Dataset file {} not found!", *dataset), false);
        return {-1};
      }
      if (const std::string why = file_refusal(*dataset, "the dataset list"); !why.empty()) {
        VEXALog::e(why, false);
        return {-1};
      }
    } else {
      if (!ir->qat && npu_target && integer_layers_only(*npu_target)) {
        VEXALog::e(fmt::format("Current target_platform({}) not support do_quantization = False!", c.target_platform),
                   false);
        return {-1};
      }
      if (dataset) {
        VEXALog::w(fmt::format("The dataset='{}' is ignored because do_quantization = False!", *dataset));
        dataset.reset();
      }
    }
    if (ir->qat && do_quantization) {
      VEXALog::e("If a quantized model has been import, please set do_quantization = False.", false);
      return {-1};
    }
    // The proposal raises layers of a quantised model: a float build has none to raise.
    if (!do_quantization && !ir->qat && c.quantized_hybrid_level > 0)
      fail(logged,
           "The quantized_hybrid_level = {} needs a quantised build: its proposal raises to float16 the fewest layers "
           "of the quantised model that bring it near the float model, and a float build (do_quantization = False) "
           "quantises none, every layer computes in {}. Build with do_quantization=True and a dataset, or leave "
           "quantized_hybrid_level at 0 for a float build!",
           c.quantized_hybrid_level, enum_text(c.float_dtype));
    // What the build takes, for the report of an out-of-memory.
    const MemoryNeedScope need({.work = do_quantization ? fmt::format("a {} build", enum_text(c.quantized_dtype))
                                                        : std::string("a float build"),
                                .weight_bytes = static_cast<uint64_t>(std::max<int64_t>(ir->n_bytes, 0)),
                                .times = do_quantization ? 3.0 : 2.5,
                                .calibrates = do_quantization,
                                .weights_held = true});
    if (!ir->weights_missing.empty() && !allow_random_weights) {
      VEXALog::e(fmt::format("The weights {} could not be read from their external data and hold random values: the "
                             "model can not be built!",
                             ir->weights_missing),
                 false);
      return {-1};
    }
    const int64_t batch = _expand_batch_size_check(expand_batch_size);
    if (batch < 1) return {batch};
    ir->expand_batch_size = batch;
    std::error_code ec;
    if (check_vexa_path && std::filesystem::exists(*check_vexa_path, ec)) {
      VEXALog::e("Repeat call the 'vexa.build' or 'vexa.hybrid_quantization_step1' is not allow!", false);
      return {-1};
    }

    if (dataset) {
      add_dataset_sources(*dataset, _check_dataset_files(*dataset));
    }
    inputs_meta.insert_or_assign("dataset", dataset ? Value(*dataset) : Value());
    ir->do_quantization = do_quantization;
    ir->float_dtype = std::string(enum_text(c.float_dtype));
    if (!do_quantization)
      ir->act_quant_dtype = "fp16";
    else
      ir->act_quant_dtype = std::string(dtype_parts(c.quantized_dtype).act_quant_dtype);

    GraphOptimizer opt(*ir, &inputs_meta, input_feed ? &*input_feed : nullptr, ori_outputs ? &*ori_outputs : nullptr);
    opt.check_dir = check_dir;
    opt.rule_queries = engine_rule_queries();
    // Between the stages (and between the steps within them) a stop asked for is honoured.
    // Between the stages the heap gives back what a stage's temporaries held.
    opt.base_optimize(ir_opset);
    check_interrupt();
    opt.fold_constant(&qat_inf);
    release_free_memory();
    check_interrupt();
    _update_meta_with_ir();
    const std::unique_ptr<IRGraph> loaded =
        _correct_ops(opt, !ir->qat && do_quantization && c.quantized_hybrid_level > 0);
    check_interrupt();

    if (!ir->qat) {
      if (return_opt_ir) ir->dynamic_shapes = DynamicShapes{{std::string(kPlaceholderShapes), ShapeSets{}}};
      opt.fuse_ops();
      if (return_opt_ir) return {0, ir.get()};
      release_free_memory();
      check_interrupt();
      opt.sparsifier(do_quantization);
      if (c.pruner) opt.pruner();
      release_free_memory();
      check_interrupt();
      _quantize(do_quantization);
      release_free_memory();
      check_interrupt();
      if (c.quantized_hybrid_level > 0) {
        Map hybrid_cfg = proposal_hybrid_cfg(quantizer->quant_tab());
        HybridProposal planner(*quantizer->ir(), *quantizer->param(), quantizer->quant_tab(), hybrid_cfg);
        planner.model_maker = quantizer->proposal_model(/*as_step_two=*/false);
        planner.loaded = loaded.get();
        ProposalResult proposed = planner.proposal(1);
        hybrid_cfg.insert_or_assign("custom_quantize_layers", std::move(proposed.layers));
        // The table holds a refining calibrator's search already: the layers alone are raised.
        quantizer->load_hybrid_cfg(hybrid_cfg, /*searched=*/true);
      }
    } else {
      elimate_quant_node2(*ir, qat_inf, check ? check_file("check2.5_elimate_quant.onnx") : std::string());
      _quantize(false, &qat_inf);
      opt.fuse_ops(quantizer->quant_tab());
      compute_param(*ir, quantizer->quant_tab(), *quantizer->param());
      if (check && ori_inputs && ori_outputs) simulator_check(*this, "fuse_ops");
    }

    _recover_const_share();
    if (check) ir->save_onnx(check_file("check6_dtype_cast.onnx"));
    _attrs_and_front_ends(do_quantization);
    _take_file_constants();
    check_interrupt();
    const std::optional<int64_t> ret = _generate_vexa();
    if (!ret || *ret != 0) return {-1};
    if (env_is("FULL_MODEL_TEST", "1")) {
      const auto [params, tflops] = ir->calc_params_tflops();
      write_file_atomic("./optimized_onnx_infor.txt",
                        fmt::format("PARAMS={}MB, TFLOPS={}T\n", pyfloat(params), pyfloat(tflops)));
    }
    return {0};
  });
}

}  // namespace vexa
