#include "evaluator/registry.h"

#include <algorithm>
#include <map>
#include <utility>

#include "support/error.h"

namespace vexa::session {

namespace {

struct Table {
  std::vector<KernelEntry> rows;
  // op_type -> rows sorted by since.
  std::map<std::string, std::vector<KernelEntry>, std::less<>> by_op;

  Table() {
    for (auto family : {elementwise_kernels(), nn_kernels(), tensor_kernels(), loss_kernels()})
      rows.insert(rows.end(), family.begin(), family.end());
    for (const KernelEntry& e : rows) {
      if (!e.fn) fail("kernel table: {} (since {}) has no function", e.op_type, e.since);
      if (e.since < 1 || e.since > kMaxOpset)
        fail("kernel table: {} has since {} outside 1..{}", e.op_type, e.since, kMaxOpset);
      auto& list = by_op[std::string(e.op_type)];
      for (const KernelEntry& o : list)
        if (o.since == e.since) fail("kernel table: {} since {} is registered twice", e.op_type, e.since);
      list.push_back(e);
    }
    for (auto& [op, list] : by_op)
      std::sort(list.begin(), list.end(), [](const KernelEntry& a, const KernelEntry& b) { return a.since < b.since; });
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const KernelEntry> all_kernels() { return table().rows; }

const KernelEntry* find_entry(std::string_view op_type, int opset) {
  const auto& by_op = table().by_op;
  auto it = by_op.find(op_type);
  if (it == by_op.end()) return nullptr;
  const KernelEntry* found = nullptr;
  for (const KernelEntry& e : it->second)
    if (e.since <= opset) found = &e;
  return found;
}

KernelFn find_kernel(std::string_view op_type, int opset) {
  const KernelEntry* e = find_entry(op_type, opset);
  return e ? e->fn : nullptr;
}

std::vector<int> kernel_versions(std::string_view op_type) {
  std::vector<int> out;
  const auto& by_op = table().by_op;
  if (auto it = by_op.find(op_type); it != by_op.end())
    for (const KernelEntry& e : it->second) out.push_back(e.since);
  return out;
}

}  // namespace vexa::session
