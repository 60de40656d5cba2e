// The float16 op-type query, as the rules ask it.
#include "vexa/rules/common/float16_ops.h"

namespace vexa::rules {

std::optional<Float16Ops> float16_ops(Float16OpsQuery query, const IRGraph& ir) {
  if (!query) return std::nullopt;
  return query(ir);
}

}  // namespace vexa::rules
