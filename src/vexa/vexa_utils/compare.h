// The comparison report of computed outputs against reference outputs: one log line per
// output with the cosine similarity and the Euclidean distance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/array.h"

namespace vexa {

// A per-tensor quantised tensor as the source framework keeps it: stored integers, scale
// and zero point; it dequantises to (int_repr - zero_point) * scale.
struct QuantizedTensor {
  Array int_repr;
  double scale = 1.0;
  int64_t zero_point = 0;
};

// Logs "<prefix> check results:" and, for each position j of `outs_truth`, a line
//     "<name>": cosine = <c>,  euclidean = <e>[tips]
// at debug level, or as a warning when the cosine is below `cos_threshold` or infinities
// or NaN were found (then euclidean is "nan" and the tips name them). A uint8 reference
// with `torch_outputs` or `quant_params` given is compared on its raw values and, as
// cosine_f / euclidean_f, dequantised. Positions without arrays are skipped, empty arrays
// get a warning. NaN in an output whose reference has none ends the report with a warning
// and false; otherwise true. Missing list entries and vectors of different lengths throw
// ValueError.
bool print_check_results(std::string_view prefix, const std::vector<std::string>& names,
                         const std::vector<std::optional<Array>>& outs_truth,
                         const std::vector<std::optional<Array>>& outs,
                         const std::optional<std::vector<QuantizedTensor>>& torch_outputs = std::nullopt,
                         const std::optional<std::vector<std::pair<double, int64_t>>>& quant_params = std::nullopt,
                         double cos_threshold = 0.9999);

// 1 - cosine distance of u and v (the distance clipped to [0, 2]; NaN when one is all
// zeros), and their Euclidean distance, both in double precision.
double cosine_similarity(const std::vector<float>& u, const std::vector<float>& v);
double euclidean_distance(const std::vector<float>& u, const std::vector<float>& v);

}  // namespace vexa
