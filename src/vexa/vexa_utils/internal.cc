#include "vexa/vexa_utils/internal.h"

#include "support/error.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::utils_detail {

void abort_op(const std::string& msg, std::source_location loc) {
  VEXALog::e(msg, true, loc);
  throw ValueError(msg);  // not reached: the aborting error call throws
}

}  // namespace vexa::utils_detail
