#include "vexa/model_graph/npu_target.h"

#include <string>

#include "vexa/host_package/host_package.h"

namespace vexa {

std::optional<NpuTarget> chip_generation(std::string_view chip) {
  const std::optional<std::string> code = soc_npu_target(canonical_soc(chip));
  return code ? parse_enum<NpuTarget>(std::string_view(*code)) : std::nullopt;
}

}  // namespace vexa
