// Configuration: optimisation level, quantisation and float data types, custom_string and
// the YUV input formats.
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::config_steps {

namespace {

const List& valid_alg() {
  static const List l = {"normal", "mmse", "kl_divergence"};
  return l;
}
const List& valid_dtype() {
  static const List l = {"w8a8", "w8a16", "w16a16i", "w16a16i_dfp"};
  return l;
}
const List& valid_method() {
  static const List l = {"layer", "channel"};
  return l;
}
const List& valid_float_dtype() {
  static const List l = {"float16", "bfloat16", "tfloat32"};
  return l;
}
const List& valid_fmt() {
  static const List l = {"nv12", "nv21", Value(), false};
  return l;
}

// Python's `value in list`: equality by value (a text equals only the same text; 0 equals
// False).
bool in_list(const Value& v, const List& list) {
  for (const Value& e : list)
    if (v == e) return true;
  return false;
}

bool is_text(const Value& v, std::string_view s) { return v.is_text() && v.as_text() == s; }

// Characters (code points) of UTF-8 text.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

void quantization(ConfigArgs& args, const std::string& npu_target) {
  Value& level = arg(args, "optimization_level");
  if (!level.is_number()) fail(logged, "Invalid optimization_level '{:s}', expect an integer in [0, 3]!", level);
  if (level.as_number() < 0) {
    VEXALog::w(fmt::format("Invalid optimization_level '{:s}', Set it to '0'!", level));
    level = 0;
  }
  if (level.as_number() > 3) {
    VEXALog::w(fmt::format("Invalid optimization_level '{:s}', Set it to '3'!", level));
    level = 3;
  }

  const Value& alg = arg(args, "quantized_algorithm");
  if (!in_list(alg, valid_alg()))
    fail(logged, "Invalid quantized_algorithm '{:s}', expect in {:s}!", alg, Value(valid_alg()));

  Value& dtype = arg(args, "quantized_dtype");
  if (is_text(dtype, "asymmetric_quantized-8"))
    dtype = "w8a8";
  else if (is_text(dtype, "asymmetric_quantized-16"))
    dtype = "w16a16i";
  else if (is_text(dtype, "dynamic_fix_point_quantized-16"))
    dtype = "w16a16i_dfp";
  if (!in_list(dtype, valid_dtype()))
    fail(logged, "Invalid quantized_dtype '{:s}', expect in {:s}!", dtype, Value(valid_dtype()));
  if (arg(args, "quantize_weight").truthy()) {
    VEXALog::w(
        "The quantize_weight function is about to be deprecated, use quantized_dtype = 'w8a16' instead of this "
        "function!");
    dtype = "w8a16";
  }
  if (is_text(dtype, "w8a16") && npu_target != "t4" && npu_target != "f2")
    fail(logged, "The quantized_dtype = '{:s}' not support in '{:s}'!", dtype, arg(args, "target_platform"));

  const Value& method = arg(args, "quantized_method");
  if (!in_list(method, valid_method()))
    fail(logged, "Invalid quantized_method '{:s}', expect in {:s}!", method, Value(valid_method()));

  const Value& fdt = arg(args, "float_dtype");
  if (!in_list(fdt, valid_float_dtype()))
    fail(logged, "Invalid float_dtype '{:s}', expect in {:s}!", fdt, Value(valid_float_dtype()));
  if (is_text(fdt, "tfloat32") && npu_target == "lite")
    fail(logged, "Invalid float_dtype '{:s}' in '{:s}'!", fdt, arg(args, "target_platform"));

  const Value& custom = arg(args, "custom_string");
  if (!custom.is_none()) {
    if (!custom.is_text()) fail(logged, "The custom_string must be a string!");
    if (code_points(custom.as_text()) >= 1024) fail(logged, "The length of custom_string must be less than 1024!");
  }

  const Value& yuv = arg(args, "inputs_yuv_fmt");
  if (!yuv.is_none()) {
    if (!yuv.is_list()) fail(logged, "The inputs_yuv_fmt must be a list!");
    if (yuv.as_list().empty()) fail(logged, "The inputs_yuv_fmt is empty!");
    for (const Value& f : yuv.as_list())
      if (!in_list(f, valid_fmt()))
        fail(logged, "The '{:s}' in inputs_yuv_fmt is invalid! expect in {:s}!", f, Value(valid_fmt()));
  }
}

}  // namespace vexa::config_steps
