// The engine: one object per conversion job, behind every engine call of the toolkit. It
// owns the configuration it accepted, the intermediate graph of the loaded model, the
// per-input and per-output description and the reference data of the load check.
//
// Engine calls (config, load_onnx, export_vexa, load_vexa, ..., release) run inside the error-catch wrapper: a failure
// is logged with its trace and reaches the caller as vexa::ValueError. Operations whose
// names begin with "_" are internal and unwrapped; their failures reach the caller as
// they were raised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/files.h"
#include "support/value.h"
#include "vexa/demo_emitter/demo_emitter.h"  // kDemoMarker
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_base/config_view.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {

class GraphOptimizer;

struct VexairPackage;
struct RuleQueries;
class PluginOp;
class Simulator;
class VEXARuntime;

// ---- module switches ------------------------------------------------------------------

inline constexpr bool DEBUG_CONVERT_SKIP = false;
inline constexpr bool DEBUG_VEXAC_VERBOSE = false;
inline constexpr bool DEBUG_SAVE_ALL_SHAPE_VEXA = false;
inline constexpr bool DEBUG_DYNSHAPE_REMOVE_WEIGHT = true;
inline constexpr bool DEBUG_FULL_RUNTIME = false;
// The highest ONNX opset the installed onnx library knows.
inline constexpr int64_t IR_OPSET = 17;

// True when GEN_MODEL held exactly "1" when the library was loaded (the compiler step is
// then skipped); later changes of the environment have no effect.
bool debug_disable_vexac();

// The addresses of the upgrade hint that _print_traceback logs; empty unless the build
// sets VEXA_DOWNLOAD_URL / VEXA_ISSUE_URL.
std::string_view upgrade_download_url();
std::string_view upgrade_issue_url();

// The queries the engine's rule runs take (GraphOptimizer::rule_queries): the quantisation
// layer's float16 op types and the compiler library's convolution layout.
RuleQueries engine_rule_queries();

// ---- configuration --------------------------------------------------------------------

// The configuration namespace: one entry per configuration key (every key present), the
// extra settings under "kwargs" (a map). Shared between the caller and the engine: config
// writes its corrections into the caller's object and keeps that very object.
using ConfigArgs = Map;

// The named configuration keys, in the order of the facade's configuration call; the
// suggestion for an unrecognised name searches them, then the extra settings.
const std::vector<std::string>& config_param_names();
// The extra settings that "kwargs" may hold, in table order.
const std::vector<std::string>& support_kwargs_names();

// ---- load check data ------------------------------------------------------------------

using ArrayMap = OrderedMap<std::string, Array>;

// ---- multi-shape model sets -----------------------------------------------------------

struct DynamicInf {
  DynamicDiff dynamic_diff;       // constants that differ between the files, per file
  List dynamic_input;             // one input-shape set per file, largest first
  std::vector<int64_t> sort_idx;  // file indices, largest total input first
};

// ---- build --------------------------------------------------------------------------

// What build hands back: 0, or -1 after a refusal or failure the engine logged (or the batch
// check's result below 1); with return_opt_ir on an ordinary graph, the engine's own graph
// after the first rule-engine pass (borrowed from the engine).
struct BuildResult {
  int64_t code = 0;
  IRGraph* opt_ir = nullptr;
};

// ---- runtime ---------------------------------------------------------------------------

// What an inference hands back: the outputs in model output order and, with get_frame_id on
// a board, the frame id of the fetched outputs and then that of the run.
struct InferenceResult {
  std::vector<Array> outputs;
  std::optional<uint64_t> outputs_frame_id, run_frame_id;
};

// Boards by link: those reached with adb (and not through the relay), then those the link
// relay reaches over PCIe or USB.
struct DeviceLists {
  std::vector<std::string> adb, ntb;
};

// A performance record of eval_perf: the text to show (absent when only the total time is
// known), the per-layer map (always empty) and the run's total time in microseconds.
struct PerfRecord {
  std::optional<std::string> string;
  Map layers;
  int64_t total_time = 0;
};

// A memory record of eval_memory, in bytes.
struct MemoryRecord {
  int64_t weight_memory = 0, internal_memory = 0, other_memory = 0, total_memory = 0;
};

// A file the engine read its model, calibration or hybrid state from: what it is (for
// messages) and its absolute path.
struct SourceFile {
  std::string what;
  std::string path;
};

// ---- the engine -----------------------------------------------------------------------

class VEXABase {
 public:
  // `root_dir` is accepted for the facade and not used: the engine's root_dir is the
  // installation root. Construction is not wrapped: its failures reach the creator as raised.
  VEXABase(const std::string& root_dir, Value verbose);
  ~VEXABase();
  VEXABase(const VEXABase&) = delete;
  VEXABase& operator=(const VEXABase&) = delete;

  // ---- engine calls -------------------------------------------------------------------

  // Validates and normalises `args` in place; on success keeps it as the engine's args.
  // Returns 0.
  int config(std::shared_ptr<ConfigArgs> args);
  // `model_path`: a path, or a list of paths of one network exported per input shape.
  // `inputs`, `outputs`: none or lists of tensor names (crop); `input_size_list`: none or
  // one shape per input; `input_initial_val`: none or one array or none per input.
  // Returns 0. A refused load leaves the engine as it was before it (the model loaded
  // before, or none); an engine that holds a built model refuses every load until release().
  int load_onnx(const Value& model_path, const Value& inputs = Value(), const Value& input_size_list = Value(),
                const Value& input_initial_val = Value(), const Value& outputs = Value());
  // A TorchScript file (".pt" or ".torchscript") with one shape (a list) per input in the
  // list `input_size_list`; converted in a PyTorch child process. Returns 0; -1 for shapes
  // that are not a list of lists and for a module PyTorch or the converter cannot handle.
  int load_pytorch(const Value& model, const Value& input_size_list);
  // A Darknet configuration (".cfg") with its weights file. Returns 0.
  int load_darknet(const Value& darknet_model, const Value& darknet_weight);
  // A Caffe description (".prototxt") with its weights (none or a missing file: random
  // weights) and the converter's input order (none, a name or a list of names). Returns 0.
  int load_caffe(const Value& caffe_model, const Value& caffe_blobs = Value(), const Value& input_name = Value());
  // A TensorFlow frozen graph (".pb") with its input and output node names (lists of
  // texts) and one shape (a list) per input in TensorFlow's layout (NHWC unless
  // `input_is_nchw`). Returns 0; -1 when TensorFlow cannot be imported or the conversion
  // region fails (with warnings and the trace).
  int load_tensorflow(const Value& tf_pb, const Value& inputs, const Value& input_size_list, const Value& outputs,
                      const Value& input_is_nchw = Value(false));
  // A TensorFlow Lite model (".tflite"). Returns 0; -1 when TensorFlow cannot be imported
  // or the Lite interpreter cannot open and inspect the model.
  int load_tflite(const Value& tflite_model, const Value& input_is_nchw = Value(false));
  // An MXNet symbol file (".json") with its params file and one shape per input (none is
  // refused). Returns 0.
  int load_mxnet(const Value& symbol, const Value& params, const Value& input_size_list);
  // Whether TensorFlow can be imported (0) or not (-1, with three warnings naming "pb" or,
  // with `tflite` true, "tflite"); warns when its release lies outside tf_ver or between
  // 2.8.2 and 2.11.1.
  int tf_ver_check(const Value& tflite = Value(false));
  // Optimises, quantises and compiles the loaded model into the device model (stages not
  // part of this build are skipped with a debug line). `dataset` is required when
  // quantising; `expand_batch_size` is the batch to build for (none: 1, at most 128).
  // A Ctrl-C (or, where the process leaves them at their default, SIGINT and SIGTERM) stops
  // it between the steps of its stages and within a long one (at each node a rule walk visits
  // or the evaluator runs, and each node or name a rule makes): vexa::Interrupted is thrown,
  // and after a signal of the process the temporary directory goes and the signal is raised
  // again.
  BuildResult build(bool do_quantization = true, std::optional<std::string> dataset = std::nullopt,
                    std::optional<int64_t> expand_batch_size = std::nullopt, bool return_opt_ir = false);
  // Deletes the temporary directory and drops the graph, the quantisation data and the
  // reference data. A config call or a load afterwards starts the engine anew
  // (_renew_after_release).
  void release();

  // ---- hybrid quantisation ------------------------------------------------------------

  // Step 1: optimises and calibrates the loaded model and writes "<name>.model" (the graph),
  // "<name>.data" (the engine state) and "<name>.quantization.cfg" (the editable
  // configuration), <name> being the source model's file name without its last extension,
  // in `output_path` (an existing folder) or the current directory, as one set (FileSet): a
  // stop or an error leaves an earlier set as it was, never a set part new and part old. `custom_hybrid`: none
  // or a list of [input tensor, output tensor] ranges to compute in a higher precision.
  // Returns 0; -1 after a logged refusal (or the batch check's result below 1).
  int hybrid_quantization_step1(const std::optional<std::string>& dataset,
                                std::optional<int64_t> expand_batch_size = std::nullopt,
                                const std::optional<std::string>& output_path = std::nullopt, bool proposal = false,
                                int64_t proposal_dataset_size = 1, const Value& custom_hybrid = Value());
  // Step 2: restores the engine from step 1's three files (the graph always from the model
  // file, so that a further call gives what a fresh engine gives), applies the edited
  // configuration and generates the device model. `dataset` is ignored (with a warning). The
  // earlier device model, with the runtimes opened on it, goes once the files are checked,
  // before the engine changes. Returns 0; -1 for a missing file or when the generation
  // produced no device model.
  int hybrid_quantization_step2(const std::string& model_input, const std::string& data_input,
                                const std::string& model_quantization_cfg, const Value& dataset = Value());

  // ---- quantisation-annotated ONNX ----------------------------------------------------

  // Imports the ONNX model `model` whose quantization_annotation list fixes its quantisation,
  // optimises it (operator correction and the rule engine, only the rules `passes_enable`
  // lists when given) and compiles it into the device model "<root of optimized_path>.vexa"
  // (`optimized_path` none or empty: `model` with ".onnx" replaced by "_optimized.onnx").
  // With the check switch or `inputs_for_dump` (a list of .npy files, one per model input by
  // input position) the quantised model is simulated before and after the optimisation and
  // the optimised run's tensors are dumped under dump_q/simulator; with the check switch the
  // optimised annotated model is also written to `optimized_path` (static shapes). Returns 0.
  int optimize_onnx(const std::string& model, const std::optional<std::string>& optimized_path,
                    const std::optional<std::vector<std::string>>& passes_enable = std::nullopt,
                    const Value& inputs_for_dump = Value());

  // ---- device model export, loading and encryption ------------------------------------

  // Copies the built device model to `path`; a path ending in "vexair" gets the
  // intermediate-graph package, and the device model goes beside it ("<stem>.vexa"; a file of
  // that name is replaced with a warning, an info line says where it went otherwise). With
  // both `inputs` and `outputs` non-empty lists, a copy of the graph cut to those tensors is
  // saved as "<stem>.edit.onnx" and compiled into "<stem>.vexa" (and packaged for a
  // "vexair" path). Returns 0; -1 when there is no device model to copy.
  int export_vexa(const std::string& path, const Value& inputs = Value(), const Value& outputs = Value());
  // Loads a device model file or ("vexair" suffix) an intermediate-graph package into a
  // fresh engine. Returns 0; -1 on a logged failure.
  int load_vexa(const std::string& path, bool load_model_in_npu = false);
  // Runs the encryption tool on `input_model`, writing `output_model`; returns the tool's
  // exit status as a signed 8-bit value, -1 when there is no tool for this host.
  int get_encrypted_vexa_model(const std::string& input_model, const std::string& output_model,
                               const Value& crypt_level);
  // Prepares a C++ demo project for the exported device model in `output_folder`.
  // Returns -1 (with an error line) before an export, for an existing folder without
  // `overwrite` and for an existing folder no earlier call made.
  int demo_emitter(const std::string& output_folder, const Value& inputs = Value(), const Value& overwrite = false);

  // ---- runtime ------------------------------------------------------------------------

  // Opens the host simulator (no target) or a runtime on a board for the device model the
  // build wrote (or load_vexa copied): 0 for the simulator, the graph build's result on a
  // board, -1 without a device model or for a simulator without a graph.
  int init_runtime(std::optional<std::string> target, std::optional<std::string> device_id, bool perf_debug,
                   bool eval_mem, bool async_mode, int64_t core_mask, std::optional<std::string> fallback_prior_device,
                   bool dump = false, const std::string& dump_type = "int8");
  // Runs the model once on the open runtime. `inputs`: a list of arrays in model input order
  // (a single array is taken as the list of it); `data_format`: none ("nhwc"), one layout for
  // all inputs, or one per input; `inputs_pass_through`: none or one flag per input. None
  // after a refusal it logged.
  std::optional<InferenceResult> inference(const Value& inputs, const Value& data_format,
                                           const Value& inputs_pass_through = Value(), bool get_frame_id = false);
  // The same run on `simulator` (one over this engine), whatever runtime is open.
  std::optional<InferenceResult> simulated_inference(Simulator& simulator, const Value& inputs,
                                                     const Value& data_format);
  // The boards connected to this host.
  DeviceLists list_devices();
  // The version report of the open board runtime.
  std::string get_sdk_version();

  // ---- evaluations on a board ---------------------------------------------------------

  // One measured run on the board: the frequency report and the performance report (colour
  // codes removed), printed when asked; with a per-layer profile from a recent runtime
  // library the table is also written to "eval_perf.csv". None for a chip the evaluation
  // does not know.
  std::optional<std::string> eval_perf(bool is_print, bool fix_freq);
  // The board's memory profile of the model (printed as a report when asked); none after a
  // logged refusal.
  std::optional<MemoryRecord> eval_memory(bool is_print);
  // Compares the simulated model layer by layer with the float model and, with `target`,
  // with the board's dumped tensors; the report files go into `output_dir` ("./snapshot"
  // when none or empty without a target). 0 after the analysis, -1 after a logged refusal.
  int accuracy_analysis(const Value& inputs, const std::optional<std::string>& output_dir,
                        std::optional<std::string> target, const std::optional<std::string>& device_id);
  // The figures of outputs computed for the model (`outputs`, one array per graph output in
  // the model's order) against reference outputs for the same inputs (`reference`): each
  // output's cosine, or each part's where Concats join it from tensors of very different
  // ranges, in the one shape set whose output sizes the arrays have (none where no one set
  // alone has them). None after a logged refusal
  // (no model built); arrays of another count or size are a ValueError.
  std::optional<std::vector<OutputFigure>> compare_outputs(const Value& outputs, const Value& reference);
  std::optional<PerfRecord> _get_run_perf_on_hardware();
  static PerfRecord _collect_hardware_perf_detail(std::string_view detail);
  std::string format_perf_detail(const PerfRecord& detail) const;
  std::optional<MemoryRecord> _get_memory_detail_on_hardware();
  static MemoryRecord _collect_memory_detail(std::string_view memory_detail_str);
  std::string format_memory_detail(const MemoryRecord& detail) const;

  // ---- on-board tensor dump -----------------------------------------------------------

  // One board inference on `target` with float dumps of every tensor, pulled into
  // <output_dir>/runtime/npy, with a text copy of each tensor in <output_dir>/runtime. A
  // board runtime open before is re-opened afterwards with its own settings. `inputs` by
  // input position; `dynamic_idx` the shape set of a dynamic model.
  void _runtime_dump(const List& inputs, const std::string& output_dir, const std::string& target,
                     const std::optional<std::string>& devices_id, std::optional<int64_t> dynamic_idx = std::nullopt);
  // The dump folder of the last run on the board; none (after an error line) when the
  // runtime gives no usable path.
  std::optional<std::string> _get_dump_path_on_devices();

  // ---- user operators -----------------------------------------------------------------

  // Registers a user operator type for every engine of the process and appends it to this
  // engine's plugin_op (which the model description names to the compiler). A standard ONNX
  // op type, "Reshape_" or a registered type is ignored with a warning. Returns 0; a null or
  // ill-formed object (no op type, functions with other parameters) and a type this engine
  // registered already are errors.
  int reg_plugin_op(std::shared_ptr<PluginOp> op);

  // ---- internal -----------------------------------------------------------------------

  // Releases the open board runtime, if any.
  void _release_vexa_runtime();
  // The engine's own temporary folder, made anew; what killed processes left beside it goes.
  void make_temp_dir();
  // Logs that the engine's temporary folder, and the built model in it, went from under the
  // engine (removed by something outside the toolkit) and answers true; false while the
  // folder is there or after release. For the calls that need the built model.
  bool report_temp_dir_gone(std::source_location loc = std::source_location::current()) const;
  // A released engine as a new one holds it, for a new job: a temporary directory of its own,
  // no model path, source files, description, device model, runtime choice or export of the
  // job before. The configuration, the logger's settings, the test switches and the
  // registered user operators stay.
  void _renew_after_release();
  // Before every load: refuses an engine that holds a built model (a build or a hybrid step
  // ran on its graph, or it holds a device model), which only release() lets go; on a
  // released engine that no config call has renewed, the engine renewed, with the
  // configuration the last config call accepted.
  void _renew_released_for_load();
  // The dynamic shape set the inputs (arrays or .npy paths, by input position) belong to;
  // none for a model without sets. `data_format`: layouts by input position, or empty.
  std::optional<int64_t> _get_dynamic_idx(const List& input_paths, const std::vector<std::string>& data_format = {});

  // Why `call` may not write one of `targets`: the first that is one of the engine's source
  // files or its loaded model (the same file by device and inode, so also through a link);
  // empty when none is.
  std::string _source_target_refusal(std::string_view call, const std::vector<std::string>& targets) const;
  // Refuses, before anything is written, a target of `call` that is a folder (saying to give
  // a file path in it, such as `example_name`), no regular file (a FIFO, a device, a socket;
  // a link to one) or a source file (_source_target_refusal); the error line names the caller.
  void _check_write_targets(std::string_view call, const std::vector<std::string>& targets,
                            std::string_view example_name,
                            std::source_location loc = std::source_location::current()) const;

  // Logs each non-empty line of `traceback_info` as an error line, then the upgrade hint.
  static void _print_traceback(std::string_view traceback_info);

  // Builds `ir` and `inputs_meta` from a loaded model under the accepted configuration.
  // `inputs`: the loader's input names (empty: none); `input_size_list`: the user's shapes
  // by input position (empty: none).
  void _create_ir_and_inputs_meta(onnx::ModelProto model, std::vector<std::string> inputs = {},
                                  std::vector<Shape> input_size_list = {}, bool input_is_nhwc = false,
                                  bool is_qat = false, const std::optional<EditPar>& edit_par = std::nullopt,
                                  bool ori_input_is_nhwc = false, WeightStore weights_apart = {});
  // After the graph's creation: the inputs that no output needs leave the graph (with the
  // nodes that read them alone), are named once in a warning and kept in `inputs_dropped`;
  // `inputs`, `input_size_list` and the configuration's per-input lists that hold one entry
  // per input of `listed` (the model's inputs by position) keep the entries of the others.
  void drop_unneeded_inputs(const std::vector<std::string>& listed, std::vector<std::string>& inputs,
                            std::vector<Shape>& input_size_list);
  // The end of a refused count of entries: which inputs were removed at load and why, when
  // `given` is one entry per input of the model as it came (`model_inputs` and the removed
  // ones); else empty.
  // The refusal of a build (or hybrid step 1) without a loaded model, logged: for a device
  // model loaded with load_vexa it says that it is not built again.
  void log_not_loaded() const;
  std::string dropped_inputs_note(size_t given, size_t model_inputs) const;

  // With debug_convert_skip on and the check files present, restores the graph and the
  // reference data of an earlier run and answers true.
  bool _debug_convert_skip(const std::string& model_path, const std::vector<Shape>& input_size_list = {});

  // Loads and prepares each file of a multi-shape set in an engine of its own.
  // Has the compiler library compile the saved check model(s) into the device model at
  // check_vexa_path: "check.onnx" in the temporary directory, or the per-set models of
  // dyn_check_onnx_paths for a graph with dynamic shape sets. Returns the compiler's
  // result code; 0 with the compiler disabled; none after a logged failure (test mode).
  // The normalisation values come from `meta` (default: the engine's inputs_meta), keyed by
  // the names of `ir`.
  std::optional<int64_t> _build_vexa(IRGraph& ir, QuantTab& quant_tab, const Map* meta = nullptr);
  // Refuses float16 data inputs of the compute operators on the t3 and w1 generations.
  void _check_target(const IRGraph& ir, const QuantTab& quant_tab);

  DynamicInf _get_dynamic_inf(const List& models_path, const Value& inputs, const Value& input_size_list,
                              const Value& input_initial_val, const Value& outputs);

  // ---- build steps ----------------------------------------------------------------------

  // The graph's model with its held-apart weights put back, as ONNX bytes.
  std::string serialized_model(const IRGraph& graph) const;

  // The calibration list's files checked against the loaded model's inputs before any
  // stage runs (build and hybrid step 1): the first fault throws, naming its line. Returns
  // the list's samples.
  std::vector<DatasetSample> _check_dataset_files(const std::string& dataset) const;
  // The batch size the build may expand to (none: 1), or -1 after a logged refusal.
  int64_t _expand_batch_size_check(std::optional<int64_t> expand_batch_size);
  // Expands the graph to `expand_size` samples; in check mode compares every batch slice of
  // the outputs with the reference outputs. The graph's own answer.
  bool _expand_batch_size(int64_t expand_size);
  // Output shapes of inputs_meta that hold named dimensions take the graph's shapes.
  void _update_meta_with_ir();
  // The quantisation settings and a new quantiser over the graph; 0. `refine` false keeps
  // the ranges of the calibrator's first pass (hybrid step 1).
  int _quantize(bool do_quant, QuantTab* qat_inf = nullptr, bool refine = true);
  // Copies of a shared constant that are still equal to it (values and records) read the
  // shared constant again.
  void _recover_const_share();
  // After the quantisation, in the build and in hybrid step 2: the operator attributes that
  // set_op_attr configures, then the YUV front ends that the input records hold (a float
  // build refuses them with an error line, under the caller's name, and keeps its inputs).
  void _attrs_and_front_ends(bool do_quantization, std::source_location loc = std::source_location::current());
  // The correction stage of `opt` over the graph; with `proposal` (a mixed-precision proposal
  // is to measure the build), the graph as it was before it where the stage changed values of
  // it (the fills optimization_level=3 makes -10000), none otherwise.
  std::unique_ptr<IRGraph> _correct_ops(GraphOptimizer& opt, bool proposal);
  // The constants per file of a model given as one file per shape set become the graph's
  // constants per set, before the generation.
  void _take_file_constants();
  // Writes the compiler input from copies of the graph and the table into the temporary
  // directory and compiles it; the compile step's result. A dynamic build then runs each of
  // its shape sets once (_run_every_shape_set).
  std::optional<int64_t> _generate_vexa();
  // Each shape set of a dynamic build run once on the simulator with inputs of zeros; the
  // first that fails refuses the build, naming the set and what failed, and the device model
  // goes.
  void _run_every_shape_set();

  // The accepted configuration as typed fields, read from `args` at the call (so it shows
  // what IR creation wrote back); before a configuration call: "Please call vexa.config first!".
  ConfigView cfg() const;

  // ---- fields -------------------------------------------------------------------------

  std::optional<TempDir> temp_dir;  // none after release
  std::shared_ptr<ConfigArgs> args;
  // The namespace as the last successful config call left it, before a loader's own edits:
  // what a later config call is held to once a model is loaded.
  Map committed_config;
  std::optional<std::string> ori_model_path;
  // The files read by the loads, the calibration and hybrid step 2 (the models with their
  // weight files, the calibration list with each file it names, step 2's three files),
  // appended as they are read, each once: export_vexa writes over none of them.
  std::vector<SourceFile> source_files;
  void add_source_file(std::string what, const std::string& path);
  void add_source_files(std::vector<SourceFile> files);
  // The calibration list `dataset` and the files of its `samples`.
  void add_dataset_sources(const std::string& dataset, const std::vector<DatasetSample>& samples);
  std::unique_ptr<IRGraph> ir;
  Map inputs_meta;
  // The inputs of the loaded model that no output needs, removed at load.
  std::vector<std::string> inputs_dropped;
  QuantTab qat_inf;
  std::unique_ptr<Quantizer> quantizer;
  std::optional<NpuTarget> npu_target;
  std::optional<std::string> check_vexa_path;
  // Set once hybrid step 2 has applied a configuration.
  bool hybrid_model_flag = false;
  bool load_model_in_npu = false;
  // The dynamic input-shape sets a loaded device model describes (none otherwise).
  Value dynamic_shapes;
  // The user's names of the tensors of a loaded device model whose names its length limit
  // changed (the device model's name -> the user's), as its description gives them.
  OrderedMap<std::string, std::string> loaded_user_names;
  std::string root_dir;
  std::string toolkit_version;
  std::optional<DynamicDiff> dynamic_diff_multi_onnx;
  Value verbose;
  int64_t ir_opset = IR_OPSET;
  int64_t expand_batch_size = 1;
  std::vector<std::string> plugin_op;
  Map init_runtime_par;
  std::optional<std::string> vexa_path_exported;
  std::optional<std::string> vexa_path_cut;  // the device model of the last cut export_vexa compiled
  std::vector<std::string> tf_ver;
  bool check = false;
  std::optional<ArrayMap> input_feed;
  std::optional<ArrayMap> ori_inputs;
  std::optional<std::vector<Array>> ori_outputs;
  bool debug_convert_skip = DEBUG_CONVERT_SKIP;
  std::vector<std::string> dyn_check_onnx_paths;
  // Folder of the check models and copies of check mode, of the load check's data files
  // (which the debug conversion skip reloads) and of the TensorFlow Lite check's dump;
  // empty: the process's current working directory.
  std::string check_dir;
  // Test switch: the folder of the PyTorch converter module "pytorch.py" the PyTorch loader
  // uses (empty: the packaged one).
  std::string torch_converter_dir;
  // Test switch: lets a build go on although weights hold random values because their
  // external data could not be read.
  bool allow_random_weights = false;
  // Weight bytes from which the compiler input keeps its weights in files beside the model
  // (tests lower it).
  int64_t max_onnx_weight = vexa::max_onnx_weight;
  // Size limits of the model file hybrid step 1 writes (tests lower them).
  SaveLimits hybrid_save_limits;
  // The runtime: "onnx" once the simulator was opened, none for a board (or before); the
  // simulator; the board runtime; the device model bytes (check_vexa_path's pages, mapped when
  // a runtime needs them, let go whenever that file is written again).
  std::optional<std::string> use_simulator;
  std::unique_ptr<Simulator> simulator;
  std::unique_ptr<VEXARuntime> vexa_runtime;
  std::optional<FileBytes> vexa_model;
  // Storage of the inputs laid out for a board, taken again by the next inference (made by
  // the first).
  std::shared_ptr<BufferSource> board_input_storage;
  // How often the tip about a missing data_format has been shown (none before the first).
  std::optional<int64_t> n_tips_data_format;

 private:
  int config_impl(std::shared_ptr<ConfigArgs> args);
  // Runs a loader's body. A load that raises or answers other than 0 leaves the engine as it
  // was before it: the graph, its description, the configuration, the opset and the
  // reference data of an earlier load (or none) are put back.
  int guarded_load(const std::function<int()>& load);
  int load_onnx_impl(Value model_path, Value inputs, Value input_size_list, Value input_initial_val,
                     const Value& outputs);
  int load_pytorch_impl(const Value& model, const Value& input_size_list);
  int load_darknet_impl(const Value& darknet_model, const Value& darknet_weight);
  int load_caffe_impl(const Value& caffe_model, const Value& caffe_blobs, const Value& input_name);
  int load_tensorflow_impl(const Value& tf_pb, const Value& inputs, const Value& input_size_list, const Value& outputs,
                           const Value& input_is_nchw);
  int load_tflite_impl(const Value& tflite_model, const Value& input_is_nchw);
  int load_mxnet_impl(const Value& symbol, const Value& params, const Value& input_size_list);
  // tf_ver_check without the error-catch wrapper; `installed` receives the release text.
  // With `import_error`, a TensorFlow that cannot be imported is not warned of: the error
  // goes there for the loader's own line.
  int tf_ver_check_impl(const Value& tflite, std::string* installed = nullptr, std::string* import_error = nullptr);
  // The folder of the load check's data files: check_dir.
  std::string load_check_dir() const;
  // The prepared graph of a per-shape engine of a multi-shape set: its build with
  // quantisation off in the graph-return mode (up to its first rule pass).
  std::unique_ptr<IRGraph> _shape_set_graph();
  std::string check_file(std::string_view name) const;
  // The compile step with its paths: `onnx_path` (static build; the per-set paths come from dyn_check_onnx_paths unless
  // `allow_dynamic` is false) compiled into `vexa_path`. The normalisation values come from `meta` (default: the
  // engine's inputs_meta).
  std::optional<int64_t> compile_vexa(IRGraph& ir, QuantTab& quant_tab, const std::string& onnx_path,
                                      const std::string& vexa_path, bool allow_dynamic = true,
                                      const Map* meta = nullptr);
  // The package of `graph` with this engine's quantiser, configuration and NPU code.
  VexairPackage package_of(const IRGraph& graph, const Map& meta, std::optional<std::string> vexa) const;
  int export_vexa_impl(const std::string& path, const Value& inputs, const Value& outputs);
  int load_vexa_impl(const std::string& path, bool load_model_in_npu);
  int load_device_model(const std::string& path, bool load_model_in_npu);
  int load_package(const std::string& path);
  int demo_emitter_impl(const std::string& output_folder, Value inputs, const Value& overwrite);
  int init_runtime_impl(std::optional<std::string> target, const std::optional<std::string>& device_id, bool perf_debug,
                        bool eval_mem, bool async_mode, int64_t core_mask,
                        const std::optional<std::string>& fallback_prior_device, bool dump,
                        const std::string& dump_type);
  int accuracy_analysis_impl(const Value& inputs, const std::optional<std::string>& output_dir,
                             std::optional<std::string> target, const std::optional<std::string>& device_id);
  std::optional<InferenceResult> inference_impl(const Value& inputs, const Value& data_format,
                                                const Value& inputs_pass_through, bool get_frame_id,
                                                Simulator* on = nullptr);
  std::optional<InferenceResult> board_inference(std::vector<Array> inputs, std::vector<std::string> data_format,
                                                 const std::vector<int64_t>& inputs_pass_through, bool get_frame_id,
                                                 std::optional<int64_t> dynamic_idx);
  // The device model bytes for a runtime that needs them: those held, else the engine's
  // device model file read again when it exists. False when there are none.
  bool ensure_vexa_model();
};

}  // namespace vexa
