// Helpers private to the utilities module.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace vexa::utils_detail {

// Reports `msg` as an error that aborts the operation in progress (logged, then ValueError).
[[noreturn]] void abort_op(const std::string& msg, std::source_location loc = std::source_location::current());

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace vexa::utils_detail
