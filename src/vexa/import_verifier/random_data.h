// Check inputs of the load check and of constant folding: one array per model input, from
// the input's fixed values, its check data or a seeded generator.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "support/array.h"
#include "support/value.h"

namespace vexa {

// (feed value, raw value) of one input record of inputs_meta["attrs"]: the record's fixed
// "values" (entry `it`) when it has them, else data of `shape_new` (empty: the record's
// shape) from its "check_data" or from a generator seeded with 0. For float32 inputs the
// feed value is normalised by "mean" and "std" and the raw value is the data as uint8. Data
// beyond the 4 GiB of one tensor are refused before any is made, naming the input `name`.
std::pair<Array, Array> create_random_data(const Map& attr, const Shape& shape_new = {}, int64_t it = 0,
                                           std::string_view name = {});

}  // namespace vexa
