/*
 * Copies a configuration map, key by key, into the typed fields of a ConfigView. config_view
 * drives the work: small readers fetch a key and check its kind, and helpers unpack the per-input
 * lists, the shape sets and the YUV formats. A missing key fails by name, except remove_weight and
 * the entries of kwargs, which keep the field's default when absent. Nothing is written back to
 * the map, and the first value that is refused ends the call, so a caller gets a complete view or
 * none.
 */
#include "vexa/vexa_base/config_view.h"

#include <limits>

#include "support/error.h"
#include "support/format.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The result refers into `args`, so it is valid only while that map lives and keeps the entry.
const Value& key(const Map& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end()) fail("The configuration has no key '{}'!", name);
  return it->second;
}

std::string text(const Map& args, const char* name) {
  const Value& v = key(args, name);
  if (!v.is_text()) fail("The configuration key '{}' holds {:s}, expected a string!", name, v);
  return v.as_text();
}

// A number that is not an integer is cut toward zero by the cast: 2.7 reads as 2.
int64_t integer(const Map& args, const char* name) {
  const Value& v = key(args, name);
  if (!v.is_number()) fail("The configuration key '{}' holds {:s}, expected an integer!", name, v);
  return v.is_int() ? v.as_int() : static_cast<int64_t>(v.as_number());
}

// The outer list keeps one entry per input, so positions still match the inputs: [[127.5, 'x'],
// None] gives {{127.5, NaN}, {}}.
std::vector<std::vector<double>> per_input_values(const Value& v) {
  std::vector<std::vector<double>> out;
  if (!v.truthy()) return out;
  for (const Value& entry : v.as_list()) {
    std::vector<double>& values = out.emplace_back();
    if (!entry.is_list()) continue;
    // IR creation refuses an input's entry that holds no numbers; unread entries may.
    for (const Value& x : entry.as_list())
      values.push_back(x.is_number() ? x.as_number() : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

// A list entry is read dimension by dimension, with a bool taken as 0 or 1: [1, True, 224] gives
// {1, 1, 224}.
Shape shape_of(const Value& entry) {
  if (entry.is_array()) return entry.as_array().shape();
  Shape s;
  for (const Value& d : entry.as_list()) s.push_back(d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
  return s;
}

// The formats, then none and false for an input without one.
const List& valid_fmt() {
  static const List l = [] {
    List v = enum_texts<YuvFmt>();
    v.emplace_back();
    v.emplace_back(false);
    return v;
  }();
  return l;
}

}  // namespace

std::optional<YuvFmt> yuv_fmt_entry(const Value& f) {
  if (auto fmt = parse_enum<YuvFmt>(f)) return fmt;
  // Python's `value in list`: a text equals only the same text, 0 equals False.
  for (const Value& e : valid_fmt())
    if (f == e) return std::nullopt;
  fail(logged, "The '{:s}' in inputs_yuv_fmt is invalid! expect in {:s}!", f, Value(valid_fmt()));
}

ConfigView config_view(const Map& args) {
  ConfigView c;
  c.target_platform = text(args, "target_platform");
  c.mean_values = per_input_values(key(args, "mean_values"));
  c.std_values = per_input_values(key(args, "std_values"));
  // A value that is no list leaves the field empty, which readers take as not configured.
  if (const Value& rgb = key(args, "quant_img_RGB2BGR"); rgb.is_list())
    for (const Value& f : rgb.as_list()) c.quant_img_RGB2BGR.push_back(f.truthy());
  c.quantized_dtype = parse_setting<QuantizedDtype>(key(args, "quantized_dtype"), "quantized_dtype");
  c.quantized_algorithm = parse_setting<QuantAlgorithm>(key(args, "quantized_algorithm"), "quantized_algorithm");
  c.quantized_method = parse_setting<QuantMethod>(key(args, "quantized_method"), "quantized_method");
  c.quantized_hybrid_level = integer(args, "quantized_hybrid_level");
  c.optimization_level = integer(args, "optimization_level");
  c.float_dtype = parse_setting<FloatDtype>(key(args, "float_dtype"), "float_dtype");
  if (const Value& s = key(args, "custom_string"); s.is_text()) c.custom_string = s.as_text();
  if (const Value& yuv = key(args, "inputs_yuv_fmt"); yuv.is_list())
    for (const Value& f : yuv.as_list()) c.inputs_yuv_fmt.push_back(yuv_fmt_entry(f));
  // The outer level is the set, the inner one the input: [[[1, 3, 224, 224]], [[1, 3, 112, 112]]]
  // becomes two sets of one shape each.
  if (const Value& sets = key(args, "dynamic_input"); sets.is_list()) {
    for (const Value& set : sets.as_list()) {
      std::vector<Shape>& shapes = c.dynamic_input.emplace_back();
      for (const Value& entry : set.as_list()) shapes.push_back(shape_of(entry));
    }
  }
  // The emplace comes before the loop, so an empty map yields a present but empty op_target,
  // distinct from the absent one of a value that is no map.
  if (const Value& t = key(args, "op_target"); t.is_map()) {
    c.op_target.emplace();
    for (const auto& [name, place] : t.as_map()) c.op_target->insert_or_assign(name, place.as_text());
  }
  c.compress_weight = key(args, "compress_weight").truthy();
  c.single_core_mode = key(args, "single_core_mode").truthy();
  c.pruner = key(args, "pruner").truthy();
  c.quantize_weight = key(args, "quantize_weight").truthy();
  c.remove_reshape = key(args, "remove_reshape").truthy();
  c.sparse_infer = key(args, "sparse_infer").truthy();
  c.enable_flash_attention = key(args, "enable_flash_attention").truthy();
  if (const auto it = args.find("remove_weight"); it != args.end()) c.remove_weight = it->second.truthy();
  const Map& kwargs = key(args, "kwargs").as_map();
  if (auto it = kwargs.find("output_optimize"); it != kwargs.end()) c.output_optimize = it->second.truthy();
  if (auto it = kwargs.find("sram_prefer"); it != kwargs.end()) c.sram_prefer = it->second.truthy();
  // A value of another kind is passed over here, not refused; the field then stays an empty map.
  if (auto it = kwargs.find("set_op_attr"); it != kwargs.end() && it->second.is_map())
    c.set_op_attr = it->second.as_map();
  if (auto it = kwargs.find("check_data"); it != kwargs.end() && it->second.is_list())
    c.check_data = it->second.as_list();
  return c;
}

}  // namespace vexa
