// The user-facing object: one engine per conversion job, the defaults of every
// configuration key and of the optional arguments of the engine calls. It owns the engine's
// life: every call holds the engine's lock while it runs (EngineLock), so calls on one engine
// from several threads run one after another and release waits for a running call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/value.h"
#include "vexa/facade/engine_lock.h"
#include "vexa/op_extensions/plugin_op.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {

// One configuration key as the documentation shows it: its Python type, its default (none
// for the extra settings, which are absent unless given) and what it sets.
struct ConfigKey {
  std::string_view name;
  std::string_view type;
  Value default_value;
  std::string meaning;
  bool extra = false;  // an extra setting: passed on in "kwargs", absent unless given
};

class VEXA {
 public:
  // Sets the logger up (level by `verbose`, optional log file), then creates the engine.
  explicit VEXA(const Value& verbose = false, const std::optional<std::string>& log_file = std::nullopt);

  // Configuration by keyword: every named key starts at its default and takes the given
  // value; a name that is not a named key becomes an extra setting of "kwargs", which the
  // engine checks (and answers with the nearest valid name). Returns 0.
  int config(const Map& keys = {});

  int load_onnx(const Value& model, const Value& inputs = Value(), const Value& input_size_list = Value(),
                const Value& input_initial_val = Value(), const Value& outputs = Value());
  // A TorchScript file with one shape per input; a Darknet configuration with its weights;
  // a Caffe description with its weights (none: random ones) and the input order.
  int load_pytorch(const Value& model, const Value& input_size_list);
  int load_darknet(const Value& darknet_model, const Value& darknet_weight);
  int load_caffe(const Value& caffe_model, const Value& caffe_blobs = Value(), const Value& input_name = Value());
  // A TensorFlow frozen graph with its input and output node names and shapes; a Lite
  // model; an MXNet symbol file with its params and shapes; whether TensorFlow imports.
  int load_tensorflow(const Value& tf_pb, const Value& inputs, const Value& input_size_list, const Value& outputs,
                      const Value& input_is_nchw = Value(false));
  int load_tflite(const Value& tflite_model, const Value& input_is_nchw = Value(false));
  int load_mxnet(const Value& symbol, const Value& params, const Value& input_size_list);
  int tf_ver_check(const Value& tflite = Value(false));

  // The device model (or, for a path ending in "vexair", the intermediate-graph package, the
  // device model going beside it as "<stem>.vexa") to `path`; with `inputs` and `outputs`, a
  // cut model compiled anew.
  int export_vexa(const std::string& path, const Value& inputs = Value(), const Value& outputs = Value());
  int load_vexa(const std::string& path, bool load_model_in_npu = false);
  int get_encrypted_vexa_model(const std::string& input_model, const std::string& output_model,
                               const Value& crypt_level);
  int demo_emitter(const std::string& output_folder, const Value& inputs = Value(), const Value& overwrite = false);
  // Optimises, quantises (with `dataset`) and compiles the loaded model: 0, -1 after a
  // logged refusal, or with return_opt_ir the optimised graph.
  BuildResult build(bool do_quantization = true, const std::optional<std::string>& dataset = std::nullopt,
                    std::optional<int64_t> expand_batch_size = std::nullopt, bool return_opt_ir = false);
  // The two hybrid quantisation steps (see VEXABase).
  int hybrid_quantization_step1(const std::optional<std::string>& dataset,
                                std::optional<int64_t> expand_batch_size = std::nullopt,
                                const std::optional<std::string>& output_path = std::nullopt, bool proposal = false,
                                int64_t proposal_dataset_size = 1, const Value& custom_hybrid = Value());
  int hybrid_quantization_step2(const std::string& model_input, const std::string& data_input,
                                const std::string& model_quantization_cfg, const Value& dataset = Value());
  // A quantisation-annotated ONNX model optimised and compiled (see VEXABase).
  int optimize_onnx(const std::string& model, const std::optional<std::string>& optimized_path,
                    const std::optional<std::vector<std::string>>& passes_enable = std::nullopt,
                    const Value& inputs_for_dump = Value());

  // Waits for a call running on another thread, then releases everything the engine holds;
  // from a callback of a running call on its own thread it is refused (ValueError).
  void release();

  // Opens the host simulator (no target) or a runtime on the board `target`: 0, the board
  // graph build's result, or -1 without a device model.
  int init_runtime(const std::optional<std::string>& target = std::nullopt,
                   const std::optional<std::string>& device_id = std::nullopt, bool perf_debug = false,
                   bool eval_mem = false, bool async_mode = false, int64_t core_mask = 0,
                   const std::optional<std::string>& fallback_prior_device = std::nullopt, bool dump = false,
                   const std::string& dump_type = "int8");
  // Runs the model once: the outputs (and the frame ids with get_frame_id), or none after a
  // logged refusal.
  std::optional<InferenceResult> inference(const Value& inputs, const Value& data_format = Value(),
                                           const Value& inputs_pass_through = Value(), bool get_frame_id = false);
  DeviceLists list_devices();
  std::string get_sdk_version();
  // The board's speed and memory reports of the model (none after a logged refusal).
  std::optional<std::string> eval_perf(bool is_print = true, bool fix_freq = true);
  std::optional<MemoryRecord> eval_memory(bool is_print = true);
  // The per-layer accuracy analysis of the built model on the simulator (and, with `target`,
  // against the board's tensors): 0, or -1 after a logged refusal.
  int accuracy_analysis(const Value& inputs, const std::optional<std::string>& output_dir = std::nullopt,
                        const std::optional<std::string>& target = std::nullopt,
                        const std::optional<std::string>& device_id = std::nullopt);
  // Outputs computed for the built model judged against reference outputs of the same inputs,
  // as every accuracy figure of the toolkit judges them (see VEXABase); none after a logged
  // refusal.
  std::optional<std::vector<OutputFigure>> compare_outputs(const Value& outputs, const Value& reference);

  // Registers a user operator type for the whole process (see VEXABase).
  int reg_plugin_op(std::shared_ptr<PluginOp> plugin_op);

  // The defaults of the named configuration keys, in declaration order.
  static const Map& config_defaults();
  // Every configuration key, named ones in declaration order and then the extra settings:
  // the one source of the defaults and of the key table of the documentation.
  static const std::vector<ConfigKey>& config_keys();

  // f(engine) under the engine's lock, as the call `call` (a literal): for a caller that needs
  // several steps with no other call between them, such as reading the graph that build
  // lends. What f returns is handed back.
  template <class F>
  decltype(auto) exclusive(std::string_view call, F&& f) {
    const EngineLock::Held held = lock_.hold(call);
    return std::forward<F>(f)(*base_);
  }
  // The same for a read of the engine's state (the binding's properties): it waits for a
  // running call, and within a callback of that call on its own thread it reads at once.
  template <class F>
  decltype(auto) query(std::string_view what, F&& f) const {
    const EngineLock::Held held = lock_.hold(what, /*query=*/true);
    return std::forward<F>(f)(std::as_const(*base_));
  }

  // The engine itself, without the lock: for one thread (tests, benchmarks).
  VEXABase& base() { return *base_; }
  const VEXABase& base() const { return *base_; }

 private:
  std::unique_ptr<VEXABase> base_;
  mutable EngineLock lock_;
};

}  // namespace vexa
