// The codes and tables of the runtime library interface, shared by the bridge and the
// library stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/vexa_api/vexa_api.h"
#include "support/ordered_map.h"

namespace vexa {

inline constexpr std::string_view PRECOMPILE_MIN_DRV_VER = "0.9.7";
inline constexpr std::string_view EVAL_MEMORY_MIN_DRV_VER = "0.9.4";
inline constexpr std::string_view NPU_LINK_RELAY = "npu_link_relay";

// Element-type name -> tensor type code, in table order ("float32" 0 ... "int4" 10).
const OrderedMap<std::string, int32_t>& vexa_input_data_type();
// Layout name -> layout code ("nchw" 0, "nhwc" 1, "nc1hwc2" 2, "undefined" 3) and back.
const OrderedMap<std::string, int32_t>& vexa_input_data_format();
const OrderedMap<int32_t, std::string>& vexa_input_data_format_str();
// Decimal text of a result -> its name ("-7" -> "VEXA_ERR_CTX_INVALID"), fifteen entries.
const OrderedMap<std::string, std::string>& vexa_runtime_api_ret_code();
// The name of a result for a message: its table name, else its decimal text.
std::string ret_code_name(int64_t code);

// The tensor name of an attribute record: its bytes up to the first NUL (at most 256).
std::string attr_name(const VEXATensorAttr& attr);


}  // namespace vexa
