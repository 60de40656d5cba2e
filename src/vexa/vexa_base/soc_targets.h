// Target platforms and the NPU generation each one carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

// Chip name -> NPU generation code, in table order (error messages list the names in it).
const std::vector<std::pair<std::string, std::string>>& support_soc_npu_target();

// The generation code of a chip name of the table; none for any other name.
std::optional<std::string> soc_npu_target(std::string_view soc);

// The chip names of one generation, in table order.
std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target);

}  // namespace vexa
