/*
 * Gathers pointers to the rows of four kernel families into one list, checked and sorted once, on
 * first use. Lookups then binary-search that list for an operator's rows and choose among them by
 * `since`. Nothing changes the list after it is built, so lookups take no lock.
 */
#include "evaluator/registry.h"

#include <algorithm>
#include <utility>

#include "support/error.h"

namespace vexa::session {

namespace {

// One sorted list of the families' own rows serves the lookups: a copy of the rows held the
// table again (7.5 kB of heap in every process that builds a session, against 2 kB).
struct Table {
  std::vector<const KernelEntry*> rows;  // by op_type, then since

  Table() {
    size_t n = 0;
    const auto families = {elementwise_kernels(), nn_kernels(), tensor_kernels(), loss_kernels()};
    for (auto family : families) n += family.size();
    rows.reserve(n);
    for (auto family : families)
      for (const KernelEntry& e : family) rows.push_back(&e);
    // Refusing a null function here lets a null from find_kernel mean only that no row matches.
    for (const KernelEntry* e : rows) {
      if (!e->fn) fail("kernel table: {} (since {}) has no function", e->op_type, e->since);
      if (e->since < 1 || e->since > kMaxOpset)
        fail("kernel table: {} has since {} outside 1..{}", e->op_type, e->since, kMaxOpset);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const KernelEntry* a, const KernelEntry* b) {
      return a->op_type != b->op_type ? a->op_type < b->op_type : a->since < b->since;
    });
    // Sorting has put equal (op_type, since) pairs side by side, so comparing neighbours finds
    // each duplicate.
    for (size_t i = 1; i < rows.size(); ++i)
      if (rows[i]->op_type == rows[i - 1]->op_type && rows[i]->since == rows[i - 1]->since)
        fail("kernel table: {} since {} is registered twice", rows[i]->op_type, rows[i]->since);
  }

  // The rows of op_type, by since.
  std::span<const KernelEntry* const> of(std::string_view op_type) const {
    const auto lo = std::lower_bound(rows.begin(), rows.end(), op_type,
                                     [](const KernelEntry* e, std::string_view op) { return e->op_type < op; });
    // For an unknown operator both bounds meet at the same place, and the span is empty.
    const auto hi = std::upper_bound(lo, rows.end(), op_type,
                                     [](std::string_view op, const KernelEntry* e) { return op < e->op_type; });
    return {lo, hi};
  }
};

// If the constructor throws, the static stays unmade and the next call builds and checks again.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const KernelEntry* const> all_kernels() { return table().rows; }

const KernelEntry* find_entry(std::string_view op_type, int opset) {
  const KernelEntry* found = nullptr;
  // Rows ascend by `since`, so the last match wins: with rows 1, 7 and 13, opset 11 gives 7.
  for (const KernelEntry* e : table().of(op_type))
    if (e->since <= opset) found = e;
  return found;
}

KernelFn find_kernel(std::string_view op_type, int opset) {
  const KernelEntry* e = find_entry(op_type, opset);
  return e ? e->fn : nullptr;
}

std::vector<int> kernel_versions(std::string_view op_type) {
  std::vector<int> out;
  for (const KernelEntry* e : table().of(op_type)) out.push_back(e->since);
  return out;
}

}  // namespace vexa::session
