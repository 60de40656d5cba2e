// The steps of the configuration call, in the order config runs them. Each reads and
// corrects the namespace in place and aborts through the error call at its first failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/value.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa::config_steps {

inline std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The extra settings "kwargs" may hold and the kind each takes (named as Python names the
// type), in table order.
struct KwargKind {
  std::string_view name;
  Value::Kind kind;
  std::string_view type_name;
};
inline constexpr KwargKind kKwargKinds[] = {
    {"output_optimize", Value::Kind::bool_, "bool"},
    {"set_op_attr", Value::Kind::map, "dict"},
    {"sram_prefer", Value::Kind::bool_, "bool"},
    {"check_data", Value::Kind::list, "list"},
};

// The entry of a key; a missing key fails naming it.
inline Value& arg(ConfigArgs& args, std::string_view key) { return args.at(std::string(key)); }

// The names in "kwargs" that are no setting at all, answered with the nearest valid name;
// checked first, so that a misspelt key is named before the checks of the keys it missed.
void unknown_names(ConfigArgs& args);
// Target overrides from the environment, the target platform and its NPU generation.
NpuTarget target_platform(ConfigArgs& args);
// Mean and standard-deviation values, their range warning, the colour-order flags.
void normalisation_values(ConfigArgs& args);
// The on/off keys: each must hold True or False (a text such as "False" would count as on).
inline constexpr std::string_view kFlagKeys[] = {
    "compress_weight", "single_core_mode",       "pruner",        "quantize_weight", "remove_reshape",
    "sparse_infer",    "enable_flash_attention", "remove_weight",
};
void flags(ConfigArgs& args);
// Optimisation level, quantisation algorithm, data type and method, float data type,
// custom_string and inputs_yuv_fmt.
void quantization(ConfigArgs& args, NpuTarget npu_target);
// The form of the dynamic input-shape sets and the note naming the largest.
void dynamic_input(ConfigArgs& args);
// Operator placement, sparse inference, hybrid level and the extra settings.
void extra_settings(ConfigArgs& args, NpuTarget npu_target);
// Every check above, in that order (they normalise `args`); `target` takes the NPU generation
// of the target as soon as the target passes, so a later refusal leaves it set.
void check_settings(ConfigArgs& args, std::optional<NpuTarget>& target);

// Keys read when a model is loaded (IR creation and the per-input description): once a
// model is loaded they keep the values it was loaded with.
inline constexpr std::string_view kLoadTimeKeys[] = {
    "target_platform",    "mean_values",    "std_values",    "quant_img_RGB2BGR",
    "optimization_level", "inputs_yuv_fmt", "dynamic_input", "op_target",
};
// A config call on an engine that holds a model: the keys of `args` that differ from
// `committed` (the namespace of the config call the model was loaded with) and that can no
// longer change (the load-time keys and the extra setting check_data; every key once the
// device model is built) are refused, all of them named with both values.
void unchanged_after_load(const ConfigArgs& args, const Map& committed, bool built);

// Total element count of one shape set (an array entry counts its own dimensions, an
// entry without dimensions counts 1); the entries must be shapes or arrays.
int64_t shape_set_size(const List& set);
// Set positions by size, largest first; equal sizes keep their order.
std::vector<int64_t> sort_by_size_desc(const std::vector<int64_t>& sizes);
// Whether two configuration namespaces hold the same settings: every key equal, the sets of
// dynamic_input in any order (a load keeps them largest first).
bool same_settings(const Map& a, const Map& b);

}  // namespace vexa::config_steps
