// What the matmul rules share: known shapes, constants rewritten in place or anew, perms.
#include "platform/rules_utils/rules_utils.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules::matmul_detail {

std::optional<std::vector<int64_t>> known_dims(const IRGraph& ir, const std::string& name) {
  const auto dims = ir.get_shape(name);
  if (!dims || !all_values(*dims)) return std::nullopt;
  std::vector<int64_t> out;
  for (const Dim& d : *dims) out.push_back(d.value());
  return out;
}

std::string own_const(IRGraph& ir, const std::string& name, const Array& value, const char* suffix) {
  const std::string target = ir.const_readers(name) <= 1 ? name : oper_name_join(ir, name, suffix);
  ir.set_const(target, value);
  return target;
}

std::vector<int64_t> perm_of(const IRGraph& ir, const onnx::NodeProto& node) {
  const AttrValue v = ir.get_attr(node, "perm");
  if (const auto* p = std::get_if<std::vector<int64_t>>(&v)) return *p;
  return {};
}

}  // namespace vexa::rules::matmul_detail
