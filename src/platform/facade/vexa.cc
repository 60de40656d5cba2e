/*
 * Puts one public class in front of VEXABase, which does the work behind base_. Only two steps
 * have logic here: the constructor sets up logging before it creates the base object, and config
 * sorts the caller's keys into known settings and extras. The remaining calls pass their arguments
 * on in the same order and return the base's result as it is, so status codes and empty optionals
 * reach the caller untouched.
 */
#include "platform/facade/vexa.h"

#include "vexa/vexa_log/logger.h"

namespace vexa {

// The map serves both as the default values and as the list of names that config recognises. A key
// with an empty Value() still counts as known, since config tests for the key and not its value.
// It is built on the first call and shared by reference afterwards.
const Map& VEXA::config_defaults() {
  static const Map defaults = {
      {"target_platform", Value()},
      {"mean_values", Value()},
      {"std_values", Value()},
      {"quant_img_RGB2BGR", false},
      {"quantized_dtype", "w8a8"},
      {"quantized_algorithm", "normal"},
      {"quantized_method", "channel"},
      {"quantized_hybrid_level", 0},
      {"optimization_level", 3},
      {"float_dtype", "float16"},
      {"custom_string", Value()},
      {"compress_weight", false},
      {"inputs_yuv_fmt", Value()},
      {"single_core_mode", false},
      {"dynamic_input", Value()},
      {"pruner", false},
      {"op_target", Value()},
      {"quantize_weight", false},
      {"remove_reshape", false},
      {"sparse_infer", false},
      {"enable_flash_attention", false},
      // Passed through unchecked: the model-information metadata reads it.
      {"remove_weight", false},
  };
  return defaults;
}

VEXA::VEXA(const Value& verbose, const std::optional<std::string>& log_file) {
  // Text goes to Verbose's text constructor, whatever it says; a value of another kind counts only
  // as on or off.
  const Verbose level = verbose.is_text() ? Verbose(verbose.as_text()) : Verbose(verbose.truthy());
  // Set before VEXABase exists, so that the level and log file already apply while it is being
  // constructed.
  set_log_level_and_file_path(level, log_file);
  base_ = std::make_unique<VEXABase>("", verbose);
}

// Starts from a fresh copy of the defaults on each call, so a key left out is passed on with its
// default and not with the value of an earlier call. For example, optimization_level = 2 and foo =
// 1 give the defaults with level 2, plus kwargs holding foo = 1.
int VEXA::config(const Map& keys) {
  auto args = std::make_shared<ConfigArgs>(config_defaults());
  Map kwargs;
  for (const auto& [name, value] : keys) {
    if (args->contains(name))
      args->insert_or_assign(name, value);
    else
      kwargs.insert_or_assign(name, value);
  }
  // Added after the loop, so a caller's own key named "kwargs" is still unknown when tested and
  // lands inside this map instead of replacing it. The entry is present even when there are no
  // extras.
  args->insert_or_assign("kwargs", std::move(kwargs));
  return base_->config(std::move(args));
}

// The five parameters share one type, so the compiler would not notice two of them swapped; their
// order must match the base's.
int VEXA::load_onnx(const Value& model, const Value& inputs, const Value& input_size_list,
                    const Value& input_initial_val, const Value& outputs) {
  return base_->load_onnx(model, inputs, input_size_list, input_initial_val, outputs);
}

int VEXA::load_pytorch(const Value& model, const Value& input_size_list) {
  return base_->load_pytorch(model, input_size_list);
}

int VEXA::load_darknet(const Value& darknet_model, const Value& darknet_weight) {
  return base_->load_darknet(darknet_model, darknet_weight);
}

int VEXA::load_caffe(const Value& caffe_model, const Value& caffe_blobs, const Value& input_name) {
  return base_->load_caffe(caffe_model, caffe_blobs, input_name);
}

int VEXA::export_vexa(const std::string& path, const Value& inputs, const Value& outputs) {
  return base_->export_vexa(path, inputs, outputs);
}

int VEXA::load_vexa(const std::string& path, bool load_model_in_npu) {
  return base_->load_vexa(path, load_model_in_npu);
}

int VEXA::get_encrypted_vexa_model(const std::string& input_model, const std::string& output_model,
                                   const Value& crypt_level) {
  return base_->get_encrypted_vexa_model(input_model, output_model, crypt_level);
}

int VEXA::demo_emitter(const std::string& output_folder, const Value& inputs, const Value& overwrite) {
  return base_->demo_emitter(output_folder, inputs, overwrite);
}

BuildResult VEXA::build(bool do_quantization, const std::optional<std::string>& dataset,
                        std::optional<int64_t> expand_batch_size, bool return_opt_ir) {
  return base_->build(do_quantization, dataset, expand_batch_size, return_opt_ir);
}

// Calls the release of VEXABase, not that of the smart pointer: base_ keeps its object afterwards.
void VEXA::release() { base_->release(); }

// Neighbouring flags and optional strings convert silently into one another's places, so a change
// of order has to be made here and in the base together.
int VEXA::init_runtime(const std::optional<std::string>& target, const std::optional<std::string>& device_id,
                       bool perf_debug, bool eval_mem, bool async_mode, int64_t core_mask,
                       const std::optional<std::string>& fallback_prior_device, bool dump,
                       const std::string& dump_type) {
  return base_->init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask, fallback_prior_device,
                             dump, dump_type);
}

std::optional<InferenceResult> VEXA::inference(const Value& inputs, const Value& data_format,
                                               const Value& inputs_pass_through, bool get_frame_id) {
  return base_->inference(inputs, data_format, inputs_pass_through, get_frame_id);
}

DeviceLists VEXA::list_devices() { return base_->list_devices(); }

std::string VEXA::get_sdk_version() { return base_->get_sdk_version(); }

std::optional<std::string> VEXA::eval_perf(bool is_print, bool fix_freq) {
  return base_->eval_perf(is_print, fix_freq);
}

std::optional<MemoryRecord> VEXA::eval_memory(bool is_print) { return base_->eval_memory(is_print); }

int VEXA::accuracy_analysis(const Value& inputs, const std::optional<std::string>& output_dir,
                            const std::optional<std::string>& target, const std::optional<std::string>& device_id) {
  return base_->accuracy_analysis(inputs, output_dir, target, device_id);
}

}  // namespace vexa
