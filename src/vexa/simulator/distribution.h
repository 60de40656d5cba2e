// Value-distribution pictures of the simulator's tensors.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "support/array.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class TensorFileNames;

// Which tensors of a map are drawn: a non-empty list names them; an empty list or true
// (the type of DEBUG_SAVE_DISTRIBUTE) selects every tensor.
using DistributeSelection = std::variant<std::vector<std::string>, bool>;

// Weight mode: the chart of `data` flattened, named `weight_name`, into the existing folder
// `output_dir`, as "<stem>.jpg" (tensor_file_stem(weight_name) when `stem` is empty).
void _save_data_distribution(const std::string& output_dir, const Array& data, const std::string& weight_name,
                             int64_t num_bin = 50, const std::string& stem = {});

// Activation mode: the chart of every selected tensor of `data`, in map order, into the
// existing folder `output_dir`; file stems from `names` (file_name when null). The first
// tensor that cannot be drawn stops the walk with its error.
void _save_data_distribution(const std::string& output_dir, const FeatureMap& data, const DistributeSelection& act_name,
                             TensorFileNames* names = nullptr, int64_t num_bin = 50);

}  // namespace vexa
