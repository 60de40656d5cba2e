// The float16 op-type query the engine installs for the rules.
#include "vexa/rules/common/float16_ops.h"

#include <atomic>

namespace vexa::rules {

namespace {
std::atomic<Float16OpsQuery>& slot() {
  static std::atomic<Float16OpsQuery> query{nullptr};
  return query;
}
}  // namespace

void set_float16_ops_query(Float16OpsQuery query) { slot().store(query, std::memory_order_release); }

std::optional<Float16Ops> float16_ops(const IRGraph& ir) {
  const Float16OpsQuery query = slot().load(std::memory_order_acquire);
  if (!query) return std::nullopt;
  return query(ir);
}

}  // namespace vexa::rules
