// demo_emitter: the preconditions of the C++ demo project generator, and the engine as the
// generator sees it.
#include <filesystem>

#include "support/files.h"
#include "support/format.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/core_helpers/engine_access.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/compiler_input.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Number of model inputs: the graph's, or, for a loaded device model, the input records
// of the per-input description.
size_t model_input_count(const IRGraph* ir, const Map& inputs_meta) {
  if (ir) return ir->inputs.size();
  size_t n = 0;
  if (const auto it = inputs_meta.find("attrs"); it != inputs_meta.end() && it->second.is_map())
    for (const auto& [name, rec] : it->second.as_map())
      if (rec.is_map() && rec.as_map().contains("is_output") && !rec.as_map().at("is_output").truthy()) ++n;
  return n;
}

// The engine's description, configuration and runtime calls for the generator.
class EngineForDemo final : public DemoEngine {
 public:
  explicit EngineForDemo(VEXABase& e) : e_(e) {}
  const Map& inputs_meta() const override { return e_.inputs_meta; }
  // The shape sets of the inputs as the engine carries them (the graph's, or a loaded device
  // model's): per set, each input's shape in input order.
  std::vector<std::vector<Shape>> dynamic_input() const override {
    const SetShapes sets = engine_sets(e_);
    std::vector<std::vector<Shape>> out;
    for (const std::string& name : described_inputs(e_.inputs_meta)) {
      const auto it = sets.find(name);
      if (it == sets.end()) continue;
      if (out.empty()) out.resize(it->second.size());
      for (size_t k = 0; k < it->second.size() && k < out.size(); ++k) {
        if (!it->second[k]) fail(logged, "The shape set {} of the input '{}' holds no fixed shape!", k, name);
        out[k].push_back(*it->second[k]);
      }
    }
    return out;
  }
  std::optional<QuantizedDtype> quantized_dtype() const override {
    return e_.args ? std::optional(e_.cfg().quantized_dtype) : std::nullopt;
  }
  std::optional<bool> do_quantization() const override {
    return e_.ir ? e_.ir->do_quantization : std::optional<bool>();
  }
  bool has_board_runtime() const override { return e_.vexa_runtime != nullptr; }
  int init_runtime() override { return e_.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, "cpu"); }
  std::optional<std::vector<Array>> inference(const std::vector<Array>& inputs) override {
    List in;
    for (const Array& a : inputs) in.emplace_back(a);
    const Value layouts = List(inputs.size(), Value("nhwc"));  // the loader's arrays are channels-last
    std::optional<InferenceResult> r;
    if (e_.vexa_runtime && e_.ir) {
      // The board runtime stays open; the golden outputs are the simulator's all the same.
      Simulator simulator(e_);
      r = e_.simulated_inference(simulator, in, layouts);
    } else {
      if (e_.vexa_runtime)
        VEXALog::w(
            "The golden outputs of the demo are the board's: a model loaded by 'load_vexa' does not run on the "
            "simulator!");
      r = e_.inference(in, layouts);
    }
    if (!r) return std::nullopt;
    return std::move(r->outputs);
  }
  OrderedMap<std::string, std::string> user_names() const override {
    return e_.ir ? vexa::user_names(limit_name_map(*e_.ir)) : e_.loaded_user_names;
  }
  std::string chip() const override { return e_.args ? e_.cfg().target_platform : std::string(); }
  int64_t batch_size() const override { return vexa::batch_size(e_); }
  // The shapes inference gives the outputs: each output record's at the model's batch (the
  // runtime's own for a model of shape sets, whose set the program's inputs choose).
  std::vector<std::optional<Shape>> output_shapes() const override {
    const MetaInfo meta = _get_meta_info(e_.inputs_meta);
    std::vector<std::optional<Shape>> out(meta.outputs.size());
    if (!engine_sets(e_).empty()) return out;
    const Map& attrs = e_.inputs_meta.at("attrs").as_map();
    for (size_t k = 0; k < meta.outputs.size(); ++k) {
      const Map& rec = attrs.at(meta.outputs[k]).as_map();
      const auto s = rec.find("shape");
      const std::optional<Shape> shape = s == rec.end() ? std::nullopt : whole_extents(s->second);
      // The program's table holds 16 dimensions (VEXA_MAX_DIMS).
      if (shape && shape->size() <= 16) out[k] = batched_output_shape(*shape, batch_size());
    }
    return out;
  }

 private:
  VEXABase& e_;
};

}  // namespace

int VEXABase::demo_emitter(const std::string& output_folder, const Value& inputs, const Value& overwrite) {
  return error_catch([&] { return demo_emitter_impl(output_folder, inputs, overwrite); });
}

int VEXABase::demo_emitter_impl(const std::string& output_folder, Value inputs, const Value& overwrite) {
  TraceScope scope;
  namespace fs = std::filesystem;
  if (!vexa_path_exported) {
    if (report_temp_dir_gone()) return -1;  // export_vexa cannot write it
    if (vexa_path_cut) {
      // A cut is no model this engine runs: its golden outputs would be another model's.
      VEXALog::e(
          fmt::format("Please call 'export_vexa' first! skip demo_emitter! The cut model '{}' that export_vexa "
                      "wrote is not the model this engine runs: export_vexa(path) without inputs and outputs "
                      "exports that one for its demo; for the cut's own, export the cut as a package "
                      "('<stem>.vexair') and, in a new engine, load_vexa it, export_vexa and demo_emitter there.",
                      *vexa_path_cut),
          false);
      return -1;
    }
    VEXALog::e("Please call 'export_vexa' first! skip demo_emitter!", false);
    return -1;
  }
  std::error_code ec;
  bool replace = false;
  if (fs::exists(fs::symlink_status(output_folder, ec))) {
    // Any false value (False, None, 0) keeps the folder.
    if (!overwrite.truthy()) {
      VEXALog::e(fmt::format("The output_folder '{}' already exists, please set 'overwrite=True', skip demo_emitter!",
                             output_folder),
                 false);
      return -1;
    }
    // Only a folder this call made earlier is removed, never anything else.
    if (fs::is_symlink(fs::symlink_status(output_folder, ec)) || !fs::is_directory(output_folder, ec) ||
        !fs::exists(path_join(output_folder, kDemoMarker), ec)) {
      VEXALog::e(
          fmt::format("The output_folder '{}' already exists and is not a demo project made by demo_emitter, it is not "
                      "removed, skip demo_emitter!",
                      output_folder),
          false);
      return -1;
    }
    VEXALog::w(
        fmt::format("The output_folder '{}' already exists, overwrite is set True, remove folder and re-create files.",
                    output_folder));
    replace = true;  // the generator swaps the new project in once it is complete
  }

  if (!inputs.is_none()) {
    if (inputs.is_text()) inputs = List{inputs};
    const std::vector<Value> entries = inputs.is_tuple() ? inputs.as_tuple() : inputs.as_list();
    const size_t want = model_input_count(ir.get(), inputs_meta);
    if (entries.size() != want)
      fail(logged, "Feed {} inputs, but the model has {} inputs!{}", entries.size(), want,
           dropped_inputs_note(entries.size(), want));
    for (const Value& e : entries) {
      if (e.is_array())
        fail(logged,
             "The input file '{:s}' not found! demo_emitter takes the path of a file per input (an image, or a .npy "
             "file holding the input in the model's own layout), not an array: save it first, numpy.save('input.npy', "
             "array), and pass that path!",
             e);
      if (!e.is_text() || !fs::exists(e.as_text(), ec)) fail(logged, "The input file '{:s}' not found!", e);
      if (const std::string why = file_refusal(e.as_text(), "the input file"); !why.empty()) fail(logged, "{}", why);
    }
    inputs = List(entries);
  }

  CppGenCfg cpp_gen_cfg{
      .output_folder = output_folder, .vexa_name = path_basename(*vexa_path_exported), .replace = replace};
  if (!inputs.is_none()) {
    cpp_gen_cfg.inputs.emplace();
    for (const Value& e : inputs.as_list()) cpp_gen_cfg.inputs->push_back(e.as_text());
  }
  EngineForDemo engine(*this);
  return gen_cpp(cpp_gen_cfg, engine);
}

}  // namespace vexa
