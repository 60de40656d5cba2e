/*
 * Answers lookups in both directions between chip names and generation codes by scanning one fixed
 * table in order.
 */
#include "vexa/vexa_base/soc_targets.h"

namespace vexa {

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::pair<std::string, std::string>>& support_soc_npu_target() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"qz0220", "lite"}, {"qz0230", "lite"}, {"qz0400", "v2"},  {"qy0110", "t3"},  {"qy0120", "t3"},
      {"qz0210", "t4"},   {"qz0300", "f2"},   {"qy0110b", "w1"}, {"qy0120b", "w1"}, {"qz0100", "w2"},
  };
  return table;
}

std::optional<std::string> soc_npu_target(std::string_view soc) {
  for (const auto& [name, code] : support_soc_npu_target())
    if (name == soc) return code;
  return std::nullopt;
}

// Several chips may share a code: "t3" gives "qy0110" and "qy0120". An unknown code gives an empty
// list.
std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target) {
  std::vector<std::string> out;
  for (const auto& [name, code] : support_soc_npu_target())
    if (code == npu_target) out.push_back(name);
  return out;
}

}  // namespace vexa
