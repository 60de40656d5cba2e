// What the matmul rules share.
#include "platform/rules_utils/rules_utils.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules::matmul_detail {

// Gives an empty list when the attribute holds anything other than a list of 64-bit integers, so
// check before indexing.
std::vector<int64_t> perm_of(const IRGraph& ir, const onnx::NodeProto& node) {
  const AttrValue v = ir.get_attr(node, "perm");
  if (const auto* p = std::get_if<std::vector<int64_t>>(&v)) return *p;
  return {};
}

}  // namespace vexa::rules::matmul_detail
