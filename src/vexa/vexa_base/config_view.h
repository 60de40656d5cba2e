// A typed, read-only view of an accepted configuration: what the build, the quantiser, the
// compiler call and the runtime read, as fields instead of Value lookups by key. What is done
// to an input (mean_values, std_values, quant_img_RGB2BGR, inputs_yuv_fmt, dynamic_input) the
// paths read from its record in inputs_meta, which the load makes from these keys. The closed
// keys are read with parse_setting (quant_vocab/settings.h), which names the key and the
// valid values when it refuses one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/enum_text.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

struct ConfigView {
  std::string target_platform;  // lower case chip name
  // Per input position, the per-channel values; empty when not configured.
  std::vector<std::vector<double>> mean_values;
  std::vector<std::vector<double>> std_values;
  // Per input position: the truth of the entry; empty when not configured.
  std::vector<bool> quant_img_RGB2BGR;
  QuantizedDtype quantized_dtype = QuantizedDtype::w8a8;
  QuantAlgorithm quantized_algorithm = QuantAlgorithm::normal;
  QuantMethod quantized_method = QuantMethod::channel;
  // 0: no mixed-precision proposal; any level above 0 asks for one (no upper bound).
  int64_t quantized_hybrid_level = 0;
  int64_t optimization_level = 3;
  FloatDtype float_dtype = FloatDtype::float16;
  std::optional<std::string> custom_string;
  // Per input position: its format, none for an input without YUV input; empty when not configured.
  std::vector<std::optional<YuvFmt>> inputs_yuv_fmt;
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

// One entry of inputs_yuv_fmt: its format, none for None and False (0 too, as Python
// compares); any other value fails with "The '<value>' in inputs_yuv_fmt is invalid! expect
// in ['nv12', 'nv21', None, False]!".
std::optional<YuvFmt> yuv_fmt_entry(const Value& f);

// The view of a configuration that config accepted (its keys checked and normalised).
ConfigView config_view(const Map& args);

}  // namespace vexa
