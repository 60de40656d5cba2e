// A typed, read-only view of an accepted configuration: what the build, the quantiser, the
// compiler call and the runtime read, as fields instead of Value lookups by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"

namespace vexa {

struct ConfigView {
  std::string target_platform;  // lower case chip name
  // Per input position, the per-channel values; empty when not configured.
  std::vector<std::vector<double>> mean_values;
  std::vector<std::vector<double>> std_values;
  // Per input position: the entry is the boolean true; empty when not configured.
  std::vector<bool> quant_img_RGB2BGR;
  std::string quantized_dtype;      // "w8a8", "w8a16", "w16a16i", "w16a16i_dfp", "w4a8" or "w4a16"
  std::string quantized_algorithm;  // "normal", "mmse" or "kl_divergence"
  std::string quantized_method;     // "layer" or "channel"
  int64_t quantized_hybrid_level = 0;
  int64_t optimization_level = 3;
  std::string float_dtype;  // "float16", "bfloat16" or "tfloat32"
  std::optional<std::string> custom_string;
  // Per input position: "nv12", "nv21", or "" for an input without YUV input; empty when not configured.
  std::vector<std::string> inputs_yuv_fmt;
  // Shape sets, each one shape per model input (an array entry gives its dimensions);
  // empty when not configured. After IR creation the largest set comes first.
  std::vector<std::vector<Shape>> dynamic_input;
  std::optional<OrderedMap<std::string, std::string>> op_target;  // tensor name -> lower-case placement
  // Switches, each the truth of its key.
  bool compress_weight = false;
  bool single_core_mode = false;
  bool pruner = false;
  bool quantize_weight = false;
  bool remove_reshape = false;
  bool sparse_infer = false;
  bool enable_flash_attention = false;
  // Not checked by config; absent counts as false.
  bool remove_weight = false;
  // Extra settings of "kwargs", with their defaults when absent.
  bool output_optimize = true;
  bool sram_prefer = false;
  Map set_op_attr;
  std::optional<List> check_data;
};

// The view of a configuration that config accepted (its keys checked and normalised).
ConfigView config_view(const Map& args);

}  // namespace vexa
