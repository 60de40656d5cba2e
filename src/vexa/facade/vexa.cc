/*
 * Holds the table of configuration keys and forwards the public calls to the engine. The table in
 * config_keys yields the map in config_defaults, and config lays the caller's keys over a copy of
 * that map, so a row added to the table reaches all three. Both tables are built once, on first
 * use, and shared by all engines of the process. Each forwarding method wraps one engine call in a
 * lambda for exclusive, which waits for the engine's lock, runs the lambda on the engine and lets
 * the lock go when it returns or throws. The constructor sets the logger up before it makes the
 * engine those calls need.
 */
#include "vexa/facade/vexa.h"

#include <functional>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The values of a closed key as its documentation lists them, each with its note when it
// has one: "a, b (note) or c".
template <TextEnum E>
std::string one_of(const std::function<std::string_view(E)>& note = {}) {
  std::string out;
  for_each_enum<E>([&](auto e) {
    // The last value is told by its number, so the enumerators must count up from 0 without gaps.
    // With three values, number 0 finds `out` empty and gets no separator, number 1 gets ", " (1 +
    // 1 is not 3) and number 2 gets " or " (2 + 1 is 3).
    if (!out.empty()) out += static_cast<size_t>(e.value) + 1 == enum_count<E> ? " or " : ", ";
    out += enum_text(e.value);
    // An empty std::function throws when called, so `note` is tested first; one_of<FloatDtype>()
    // passes none. A note of "" adds no parentheses, which lets a note function speak for some
    // values only.
    if (const std::string_view n = note ? note(e.value) : std::string_view(); !n.empty())
      out += fmt::format(" ({})", n);
  });
  return out;
}

// The empty text for the other types is what one_of reads as "no note". The view points at a
// literal, so it stays valid after the return.
std::string_view w8a16_note(QuantizedDtype d) { return d == QuantizedDtype::w8a16 ? "qz0210 and qz0300 only" : ""; }
// Every method but `layer` gets the second text, so a further enumerator would be listed as one
// range per output channel until it has a case here.
std::string_view method_note(QuantMethod m) {
  return m == QuantMethod::layer ? "one range per layer" : "one range per output channel";
}
// The algorithm's line is its calibrator's.
std::string_view algorithm_note(QuantAlgorithm a) { return calibrator_entry(a).help; }

// The default of a closed key: the text of the enumerator the typed view defaults to.
template <TextEnum E>
Value default_of(E e) {
  // The default is stored as text, the form in which the caller names a value, and not as the
  // enumerator's number. The std::string owns its characters, so the Value does not depend on the
  // enum's table.
  return Value(std::string(enum_text(e)));
}

}  // namespace

// The order of the rows matters: named keys first, then the extra settings, as the header promises
// to readers of the table. The reference stays valid until the statics are destroyed at the end of
// the process, so callers may keep it while they run.
const std::vector<ConfigKey>& VEXA::config_keys() {
  // Supplies the defaults of the four closed keys quantized_dtype, quantized_algorithm,
  // quantized_method and float_dtype. The other defaults, such as 3 for optimization_level, are
  // written out in their rows.
  static const ConfigView defaults;
  // A row is name, type, default and meaning, and a closing `true` marks an extra setting. A row
  // without it is a named key and enters config_defaults, where Value() stands for None. Names and
  // types are views and must be literals or otherwise outlive the table; meanings are owned
  // strings, since some are put together here from the enums, so that a new enumerator shows up in
  // the text by itself.
  static const std::vector<ConfigKey> keys = {
      {"target_platform", "str | None", Value(),
       "Target chip, in any letter case: qz0100, qz0210, qz0220, qz0230, qz0300, qz0400 (or qz0400s), qy0110, "
       "qy0110b, qy0120, qy0120b. Must be set."},
      {"mean_values", "list[list[float]] | None", Value(),
       "Per input, the mean subtracted from it: one value per channel, the input's dimension 1 (3 for an image "
       "[1, 3, H, W]), e.g. [[0, 0, 0]] (a flat list for one input); one list per model input, of finite numbers. "
       "Only 4-D float inputs are normalised: an input of another rank takes zeros (the load refuses other "
       "values, naming it; normalise its data before it is fed). None: zeros."},
      {"std_values", "list[list[float]] | None", Value(),
       "Per input, the value it is divided by after the mean, one per channel as mean_values, e.g. "
       "[[255, 255, 255]]; one list per model input; finite numbers, no 0. Only 4-D float inputs are normalised: "
       "an input of another rank takes ones. None: ones."},
      {"quant_img_RGB2BGR", "bool | list[bool]", false,
       "Per input, whether pictures are turned from RGB to BGR when loaded: by the calibration, accuracy_analysis "
       "and the demo, and in the YUV front end (images only; .npy files and arrays are taken as they are). True or "
       "False; 1 and 0 count as True and False. A list holds one flag per input, by position; one flag alone, "
       "True or 1, is the list [True]: input 0 alone, as its warning says (\"The quant_img_RGB2BGR of input 0 is "
       "set to True\"), so a picture in the second input takes [False, True]. With mean_values given the list is "
       "as long as it (a flag alone is refused for two inputs); without, inputs past its end take False."},
      {"quantized_dtype", "str", default_of(defaults.quantized_dtype),
       "Weight and activation types of the quantised model: " + one_of<QuantizedDtype>(w8a16_note) + "."},
      {"quantized_algorithm", "str", default_of(defaults.quantized_algorithm),
       "How activation ranges are found from the calibration data: " + one_of<QuantAlgorithm>(algorithm_note) +
           ". With each, a softmax's probabilities keep the largest value calibration saw."},
      {"quantized_method", "str", default_of(defaults.quantized_method),
       "Weight quantisation: " + one_of<QuantMethod>(method_note) + "."},
      {"quantized_hybrid_level", "int", 0,
       "Above 0: the build also runs the automatic mixed-precision proposal, which computes in float16 the "
       "fewest layers that bring the quantised model's cosine to the float model above 0.999765 on the first "
       "calibration sample (every value above 0 does the same); 0: none. It stops at the latest once it has "
       "raised more than 10 layers and more than a third of its candidates (one per number of layers raised, 0 "
       "to all), and then warns with the cosine it reached. It needs a w8a8 build: a float build and the "
       "quantized_dtype w8a16, w16a16i and w16a16i_dfp are refused (ValueError), as are qy0110, qy0110b, qy0120 "
       "and qy0120b."},
      {"optimization_level", "int", 3,
       "0 to 3. At 3 the optimizer also applies rewrites that can shift results slightly (it warns when it does), "
       "among them mask fills of -inf (or, with float_dtype float16, below -65504) in Add, Mul and Where "
       "constants, which become -10000; 2 leaves them out, and a float build then refuses a finite fill that its "
       "float_dtype holds as -inf (below -65504 in float16; finfo(float32).min in bfloat16)."},
      {"float_dtype", "str", default_of(defaults.float_dtype),
       "Type of the layers that stay unquantised: " + one_of<FloatDtype>() +
           "; on qz0220 and qz0230 config refuses tfloat32 (ValueError): they compute float16 or bfloat16."},
      {"custom_string", "str | None", Value(),
       "Text of at most 1023 characters stored in the device model's description."},
      {"compress_weight", "bool", false,
       "Stores the device model's networks (their graph and weights) zlib-compressed; the board and load_vexa read "
       "them back bit for bit, with the same outputs."},
      {"inputs_yuv_fmt", "list[str | None] | None", Value(),
       "Per input, " + one_of<YuvFmt>() +
           " to add a YUV-to-RGB conversion in front of it (4-D inputs of 3 channels whose height and width divide "
           "by 4), or None for none. A quantised build replaces the input [1, 3, H, W] by two, the luma plane "
           "<input>_y_channel [1, 1, H, W] and the interleaved chroma pairs <input>_uv_channel [1, 1, H/2, W], "
           "which inference, inputs_meta and the device model take in its place; a float build ignores the key "
           "(saying so in an error line) and keeps the RGB input."},
      {"single_core_mode", "bool", false,
       "Compiler option of the multi-core chips qz0300 and qz0400: the single-core model mode."},
      {"dynamic_input", "list[list[list[int]]] | None", Value(),
       "Input-shape sets of a model with dynamic shapes: a list of sets, each with one shape per model input; "
       "the calibration samples take the shapes of the largest set."},
      {"pruner", "bool", false,
       "Removes filters that are zero whatever the input, with the channels they feed, during the build."},
      {"op_target", "dict[str, str] | None", Value(),
       "Per tensor name, the device its operator runs on: npu, cpu, gpu or auto."},
      {"quantize_weight", "bool", false,
       fmt::format("Deprecated: quantized_dtype='{}' does the same.", enum_text(QuantizedDtype::w8a16))},
      {"remove_reshape", "bool", false,
       "Removes Reshape nodes at the model's inputs and outputs; inputs and outputs then keep their own shapes."},
      {"sparse_infer", "bool", false,
       "Sparse inference (qz0100, qz0300, qy0110b and qy0120b only; ignored elsewhere)."},
      {"enable_flash_attention", "bool", false, "Asks the compiler for its flash-attention form of attention blocks."},
      {"remove_weight", "bool", false,
       "For dynamic-shape models, the models of the second and later shape sets refer to the first one's weights."},
      {"output_optimize", "bool", Value(), "Compiler option output_optimize; on unless set to False.", true},
      {"set_op_attr", "dict", Value(),
       "Per tensor of the optimised graph (its names, as accuracy_analysis and the hybrid steps show them, may differ "
       "from the model's own), attributes to set at the end of the build on the node that makes it: only pre_norm "
       "(True or False) on the norm operators uxNorm, uxLayerNorm and uxMeanVarianceNormalization; any other "
       "operator or attribute is refused.",
       true},
      {"sram_prefer", "bool", Value(), "Compiler option: pipeline fusion (pipeline_fuse) when True.", true},
      {"check_data", "list", Value(), "Per input, the input data of the load check (instead of generated data).", true},
  };
  return keys;
}

const Map& VEXA::config_defaults() {
  // The lambda fills a local map and the static is const from then on, so threads can read it
  // without a lock. A change for one engine has to be made on a copy, as config does.
  static const Map defaults = [] {
    Map m;
    // Extra settings are left out for two reasons: config tells a named key by its presence in
    // this map, and an extra setting has to stay absent unless given. Were sram_prefer entered
    // here with its Value(), every configuration would carry it as None and it would no longer
    // travel in "kwargs".
    for (const ConfigKey& k : config_keys())
      if (!k.extra) m.insert_or_assign(std::string(k.name), k.default_value);
    return m;
  }();
  return defaults;
}

// The steps run in a fixed order: check `verbose`, set the logger up, make the engine. base_ is
// null until the last of them, and exclusive and query dereference it without a test.
VEXA::VEXA(const Value& verbose, const std::optional<std::string>& log_file) {
  // Another text would switch part of the verbose mode on (check models without a log file).
  const bool flag =
      verbose.is_bool() || verbose.is_none() || (verbose.is_int() && (verbose.as_int() == 0 || verbose.as_int() == 1));
  // Accepted are True, False, None, 0, 1 and the text "debug". The number 2 fails because it is an
  // int but neither 0 nor 1, and "info" fails because it is text other than "debug". The kind is
  // tested before as_int or as_text reads the value.
  if (!flag && !(verbose.is_text() && verbose.as_text() == "debug"))
    fail("VEXA: verbose {} is not valid; expected True, False or 'debug'!", repr(verbose));
  // The only text that gets this far is "debug". Of the rest, True and 1 give the truthy level,
  // while False, 0 and None give the other.
  const Verbose level = verbose.is_text() ? Verbose(verbose.as_text()) : Verbose(verbose.truthy());
  // Comes before the engine is made, so that whatever its constructor logs already meets the
  // chosen level and file.
  set_log_level_and_file_path(level, log_file);
  base_ = std::make_unique<VEXABase>("", verbose);
}

// Starts from a fresh copy of the defaults, so a key given in an earlier call and left out now is
// passed at its default again. For example, {target_platform: "qz0300", sram_prefer: True}
// replaces the None of target_platform and puts sram_prefer into "kwargs". A misspelt name takes
// the same way as sram_prefer, and it is left to the engine to tell them apart. All this touches
// locals only and so runs before the lock is taken.
int VEXA::config(const Map& keys) {
  auto args = std::make_shared<ConfigArgs>(config_defaults());
  Map kwargs;
  for (const auto& [name, value] : keys) {
    if (args->contains(name))
      args->insert_or_assign(name, value);
    else
      kwargs.insert_or_assign(name, value);
  }
  // Must follow the loop. With "kwargs" already in the map, a caller's key of that name would
  // count as a named key and overwrite the collected settings; this way it lands among them like
  // any other unknown name. The entry is there even when no extra setting was given, as an empty
  // map.
  args->insert_or_assign("kwargs", std::move(kwargs));
  // `args` is moved from, so the lambda may run once only, which is what exclusive does. If the
  // lock is refused, the lambda does not run and the engine sees nothing of the new configuration.
  return exclusive("config", [&](VEXABase& e) { return e.config(std::move(args)); });
}

// The pattern of the calls below: the lambda captures by reference, which holds because exclusive
// runs it on this thread before returning. Kept for later, it would refer to dead arguments. The
// call's name has to be a literal, since the lock keeps a view of it and shows it in the messages
// of calls it refuses.
int VEXA::load_onnx(const Value& model, const Value& inputs, const Value& input_size_list,
                    const Value& input_initial_val, const Value& outputs) {
  return exclusive("load_onnx", [&](VEXABase& e) {
    return e.load_onnx(model, inputs, input_size_list, input_initial_val, outputs);
  });
}

int VEXA::load_pytorch(const Value& model, const Value& input_size_list) {
  return exclusive("load_pytorch", [&](VEXABase& e) { return e.load_pytorch(model, input_size_list); });
}

// input_is_nchw is a Value and not a bool, so the engine receives just what the caller gave, and
// nothing is converted or checked here.
int VEXA::load_tensorflow(const Value& tf_pb, const Value& inputs, const Value& input_size_list, const Value& outputs,
                          const Value& input_is_nchw) {
  return exclusive("load_tensorflow", [&](VEXABase& e) {
    return e.load_tensorflow(tf_pb, inputs, input_size_list, outputs, input_is_nchw);
  });
}

int VEXA::load_tflite(const Value& tflite_model, const Value& input_is_nchw) {
  return exclusive("load_tflite", [&](VEXABase& e) { return e.load_tflite(tflite_model, input_is_nchw); });
}

int VEXA::load_mxnet(const Value& symbol, const Value& params, const Value& input_size_list) {
  return exclusive("load_mxnet", [&](VEXABase& e) { return e.load_mxnet(symbol, params, input_size_list); });
}

// Takes the lock like the other calls, so it waits while a load or build runs on this engine.
int VEXA::tf_ver_check(const Value& tflite) {
  return exclusive("tf_ver_check", [&](VEXABase& e) { return e.tf_ver_check(tflite); });
}

int VEXA::load_darknet(const Value& darknet_model, const Value& darknet_weight) {
  return exclusive("load_darknet", [&](VEXABase& e) { return e.load_darknet(darknet_model, darknet_weight); });
}

int VEXA::load_caffe(const Value& caffe_model, const Value& caffe_blobs, const Value& input_name) {
  return exclusive("load_caffe", [&](VEXABase& e) { return e.load_caffe(caffe_model, caffe_blobs, input_name); });
}

// The lock is held until the export has returned, so a release on another thread cannot take the
// model away halfway. It orders calls on this engine only: two engines that export to the same
// path do not wait for each other.
int VEXA::export_vexa(const std::string& path, const Value& inputs, const Value& outputs) {
  return exclusive("export_vexa", [&](VEXABase& e) { return e.export_vexa(path, inputs, outputs); });
}

int VEXA::load_vexa(const std::string& path, bool load_model_in_npu) {
  return exclusive("load_vexa", [&](VEXABase& e) { return e.load_vexa(path, load_model_in_npu); });
}

int VEXA::get_encrypted_vexa_model(const std::string& input_model, const std::string& output_model,
                                   const Value& crypt_level) {
  return exclusive("get_encrypted_vexa_model",
                   [&](VEXABase& e) { return e.get_encrypted_vexa_model(input_model, output_model, crypt_level); });
}

int VEXA::demo_emitter(const std::string& output_folder, const Value& inputs, const Value& overwrite) {
  return exclusive("demo_emitter", [&](VEXABase& e) { return e.demo_emitter(output_folder, inputs, overwrite); });
}

// The lock is let go before the caller sees the result. A caller that reads the graph lent with
// return_opt_ir while other threads use the engine should do both within one exclusive, calling
// build on the engine handed to its function: calling this method there would ask for the lock a
// second time on the same thread and be refused.
BuildResult VEXA::build(bool do_quantization, const std::optional<std::string>& dataset,
                        std::optional<int64_t> expand_batch_size, bool return_opt_ir) {
  return exclusive("build",
                   [&](VEXABase& e) { return e.build(do_quantization, dataset, expand_batch_size, return_opt_ir); });
}

int VEXA::hybrid_quantization_step1(const std::optional<std::string>& dataset, std::optional<int64_t> expand_batch_size,
                                    const std::optional<std::string>& output_path, bool proposal,
                                    int64_t proposal_dataset_size, const Value& custom_hybrid) {
  return exclusive("hybrid_quantization_step1", [&](VEXABase& e) {
    return e.hybrid_quantization_step1(dataset, expand_batch_size, output_path, proposal, proposal_dataset_size,
                                       custom_hybrid);
  });
}

// Step 1 and step 2 hold the lock separately, so a call from another thread can run between them.
int VEXA::hybrid_quantization_step2(const std::string& model_input, const std::string& data_input,
                                    const std::string& model_quantization_cfg, const Value& dataset) {
  return exclusive("hybrid_quantization_step2", [&](VEXABase& e) {
    return e.hybrid_quantization_step2(model_input, data_input, model_quantization_cfg, dataset);
  });
}

int VEXA::optimize_onnx(const std::string& model, const std::optional<std::string>& optimized_path,
                        const std::optional<std::vector<std::string>>& passes_enable, const Value& inputs_for_dump) {
  return exclusive("optimize_onnx",
                   [&](VEXABase& e) { return e.optimize_onnx(model, optimized_path, passes_enable, inputs_for_dump); });
}

// Releases what the engine holds but keeps the engine object: base_ stays set, so a later call
// still reaches an engine and not a null pointer.
void VEXA::release() {
  exclusive("release", [](VEXABase& e) { e.release(); });
}

// The arguments are passed on by position, and bool and int64_t convert into each other silently.
// Swapping perf_debug and eval_mem, or async_mode and core_mask, would still compile, so keep this
// order in step with VEXABase.
int VEXA::init_runtime(const std::optional<std::string>& target, const std::optional<std::string>& device_id,
                       bool perf_debug, bool eval_mem, bool async_mode, int64_t core_mask,
                       const std::optional<std::string>& fallback_prior_device, bool dump,
                       const std::string& dump_type) {
  return exclusive("init_runtime", [&](VEXABase& e) {
    return e.init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask, fallback_prior_device, dump,
                          dump_type);
  });
}

// Calls from several threads on one object run one after another. Each VEXA has a lock of its own,
// so runs on separate objects do not wait for each other here.
std::optional<InferenceResult> VEXA::inference(const Value& inputs, const Value& data_format,
                                               const Value& inputs_pass_through, bool get_frame_id) {
  return exclusive("inference",
                   [&](VEXABase& e) { return e.inference(inputs, data_format, inputs_pass_through, get_frame_id); });
}

// Goes through exclusive and not query, so within a callback of a running call on the same thread
// it is refused instead of answered at once.
DeviceLists VEXA::list_devices() {
  return exclusive("list_devices", [&](VEXABase& e) { return e.list_devices(); });
}

// A lambda without a stated return type returns by value, so the string is complete before the
// lock is let go, and no reference into the engine leaves the call.
std::string VEXA::get_sdk_version() {
  return exclusive("get_sdk_version", [&](VEXABase& e) { return e.get_sdk_version(); });
}

std::optional<std::string> VEXA::eval_perf(bool is_print, bool fix_freq) {
  return exclusive("eval_perf", [&](VEXABase& e) { return e.eval_perf(is_print, fix_freq); });
}

std::optional<MemoryRecord> VEXA::eval_memory(bool is_print) {
  return exclusive("eval_memory", [&](VEXABase& e) { return e.eval_memory(is_print); });
}

// Holds the lock for the whole analysis. A call from another thread waits meanwhile, looking for a
// Ctrl-C every 20 ms, unless it comes from a user operator's function, which is refused at once.
int VEXA::accuracy_analysis(const Value& inputs, const std::optional<std::string>& output_dir,
                            const std::optional<std::string>& target, const std::optional<std::string>& device_id) {
  return exclusive("accuracy_analysis",
                   [&](VEXABase& e) { return e.accuracy_analysis(inputs, output_dir, target, device_id); });
}

// Needs the lock although the caller supplies both sets of outputs, because they are judged for
// the built model, which a load or build on another thread could otherwise replace meanwhile.
std::optional<std::vector<OutputFigure>> VEXA::compare_outputs(const Value& outputs, const Value& reference) {
  return exclusive("compare_outputs", [&](VEXABase& e) { return e.compare_outputs(outputs, reference); });
}

// The pointer is moved on to the engine, so plugin_op is empty once the lambda has run and must
// not be used after it. A caller that passed a copy keeps its own share of the operator.
int VEXA::reg_plugin_op(std::shared_ptr<PluginOp> plugin_op) {
  return exclusive("reg_plugin_op", [&](VEXABase& e) { return e.reg_plugin_op(std::move(plugin_op)); });
}

}  // namespace vexa
