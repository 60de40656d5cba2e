#include "vexa/simulator/distribution.h"

#include <fmt/format.h>

#include "vexa/vexa_log/logger.h"

namespace vexa {

void _save_data_distribution(const std::string& output_dir, const Array& /*data*/, const std::string& weight_name) {
  VEXALog::d(fmt::format("The distribution picture of '{}' in '{}' skipped: not available in this build.", weight_name,
                         output_dir));
}

}  // namespace vexa
