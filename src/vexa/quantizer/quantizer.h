// The quantiser: holds the graph it calibrates, its settings and the quantisation table it
// produces. (The calibration itself comes with the calibration driver; until then the
// object only carries its settings and table, as a loaded package or device model needs.)
#pragma once

#include <optional>

#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/quant_tab.h"

namespace vexa {

class Quantizer {
 public:
  // Stores `ir` (borrowed; none accepted) and `param` (none accepted); the table starts empty.
  explicit Quantizer(IRGraph* ir, std::optional<Map> param = std::nullopt, bool cal_entropy = false)
      : ir(ir), param(std::move(param)), cal_entropy(cal_entropy) {}

  IRGraph* ir;
  // dtype_w, dtype_a, qtype, qmethod, qalgorithm, qnbins, inputs_meta, sparse_infer.
  std::optional<Map> param;
  bool cal_entropy;
  QuantTab quant_tab;
};

}  // namespace vexa
