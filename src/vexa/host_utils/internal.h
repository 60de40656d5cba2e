// Helpers private to the host utilities module.
#pragma once

#include <string>
#include <string_view>

namespace vexa::host_utils_detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace vexa::host_utils_detail
