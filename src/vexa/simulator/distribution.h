// Value-distribution pictures of the simulator's tensors.
#pragma once

#include <string>

#include "support/array.h"

namespace vexa {

// Draws the distribution of `data` (one constant, named `weight_name`) into the existing
// folder `output_dir`.
void _save_data_distribution(const std::string& output_dir, const Array& data, const std::string& weight_name);

}  // namespace vexa
