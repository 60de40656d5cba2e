#include "vexa/vexa_utils/internal.h"

#include "support/error.h"

namespace vexa::utils_detail {

void abort_op(const std::string& msg, std::source_location) { throw ValueError(msg); }

}  // namespace vexa::utils_detail
