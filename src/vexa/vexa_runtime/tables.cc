// The codes and tables of the runtime library interface.
#include <cstring>

#include "vexa/vexa_runtime/tables.h"

namespace vexa {

const OrderedMap<std::string, int32_t>& vexa_input_data_type() {
  static const OrderedMap<std::string, int32_t> table = {
      {"float32", VEXA_TENSOR_FLOAT32}, {"float16", VEXA_TENSOR_FLOAT16}, {"int8", VEXA_TENSOR_INT8},
      {"uint8", VEXA_TENSOR_UINT8},     {"int16", VEXA_TENSOR_INT16},     {"uint16", VEXA_TENSOR_UINT16},
      {"int32", VEXA_TENSOR_INT32},     {"uint32", VEXA_TENSOR_UINT32},   {"int64", VEXA_TENSOR_INT64},
      {"bool", VEXA_TENSOR_BOOL},       {"int4", VEXA_TENSOR_INT4},
  };
  return table;
}

const OrderedMap<std::string, int32_t>& vexa_input_data_format() {
  static const OrderedMap<std::string, int32_t> table = {
      {"nchw", VEXA_TENSOR_NCHW},
      {"nhwc", VEXA_TENSOR_NHWC},
      {"nc1hwc2", VEXA_TENSOR_NC1HWC2},
      {"undefined", VEXA_TENSOR_UNDEFINED},
  };
  return table;
}

const OrderedMap<int32_t, std::string>& vexa_input_data_format_str() {
  static const OrderedMap<int32_t, std::string> table = [] {
    OrderedMap<int32_t, std::string> t;
    for (const auto& [name, code] : vexa_input_data_format()) t.insert_or_assign(code, name);
    return t;
  }();
  return table;
}

const OrderedMap<std::string, std::string>& vexa_runtime_api_ret_code() {
  static const OrderedMap<std::string, std::string> table = {
      {"0", "VEXA_SUCC"},
      {"-1", "VEXA_ERR_FAIL"},
      {"-2", "VEXA_ERR_TIMEOUT"},
      {"-3", "VEXA_ERR_DEVICE_UNAVAILABLE"},
      {"-4", "VEXA_ERR_MALLOC_FAIL"},
      {"-5", "VEXA_ERR_PARAM_INVALID"},
      {"-6", "VEXA_ERR_MODEL_INVALID"},
      {"-7", "VEXA_ERR_CTX_INVALID"},
      {"-8", "VEXA_ERR_INPUT_INVALID"},
      {"-9", "VEXA_ERR_OUTPUT_INVALID"},
      {"-10", "VEXA_ERR_DEVICE_UNMATCH"},
      {"-11", "VEXA_ERR_INCOMPATILE_PRE_COMPILE_MODEL"},
      {"-12", "VEXA_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION"},
      {"-13", "VEXA_ERR_TARGET_PLATFORM_UNMATCH"},
      {"-100", "VEXA_ERR_RUNTIME_ABORT"},
  };
  return table;
}

std::string ret_code_name(int64_t code) {
  const std::string text = std::to_string(code);
  const auto it = vexa_runtime_api_ret_code().find(text);
  return it == vexa_runtime_api_ret_code().end() ? text : it->second;
}

std::string attr_name(const VEXATensorAttr& attr) {
  return std::string(attr.name, ::strnlen(attr.name, sizeof(attr.name)));
}

}  // namespace vexa
