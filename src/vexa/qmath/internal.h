// Helpers private to the quantisation arithmetic.
#pragma once

#include <source_location>
#include <string>

namespace vexa::qmath_detail {

// Reports `msg` as an error that aborts the operation in progress (logged, then ValueError).
[[noreturn]] void abort_op(const std::string& msg, std::source_location loc = std::source_location::current());

}  // namespace vexa::qmath_detail
