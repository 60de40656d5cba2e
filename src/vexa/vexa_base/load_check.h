// The load check of an ONNX model: check inputs for every model input, the graph's own
// outputs on them as reference data, and the check data files that the debug conversion
// skip reloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/array.h"
#include "support/value.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {

// Check data files, by name in the check folder.
inline constexpr std::string_view kCheckOnnxInputs = "check_onnx_inputs.vxval";
inline constexpr std::string_view kCheckOriOutputs = "check_ori_outputs.vxval";
inline constexpr std::string_view kCheckOriInputs = "check_ori_inputs.vxval";
inline constexpr std::string_view kCheckQatInf = "check_qat_inf.vxval";
inline constexpr std::string_view kCheckBaseOptimize = "check0_base_optimize.onnx";

struct OnnxCheckResult {
  ArrayMap onnx_inputs;
  std::vector<Array> outputs;
  ArrayMap ori_inputs;
};

// Runs the graph once on generated inputs and writes the check data files into `dir`
// (empty: the current working directory).
OnnxCheckResult onnx_check(IRGraph& ir, const Map& inputs_meta, const std::string& dir = "");

// The check data files: the feed and the outputs always, the raw inputs and the QAT
// information when not empty.
void _save_inputs_and_outputs(const ArrayMap& onnx_inputs, const std::vector<Array>& ori_outputs,
                              const ArrayMap& ori_inputs = {}, const QuantTab& qat_inf = {},
                              const std::string& dir = "");

// Between the maps of arrays and the Values the data files hold.
Value to_value(const ArrayMap& m);
Value to_value(const std::vector<Array>& l);
ArrayMap array_map_of(const Value& v, std::string_view what);
std::vector<Array> array_list_of(const Value& v, std::string_view what);

}  // namespace vexa
