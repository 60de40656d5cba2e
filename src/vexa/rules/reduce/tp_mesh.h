// The transpose elimination over regions of transpose-transparent ops (the mesh rule): the
// region growth, the pass-through op selection, the permutation vote and the boundary plan,
// which the rule function in tp_mesh.cc drives and rewrites by.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::mesh {

using Names = std::vector<std::string>;

// The op types a transpose passes, those of them that carry an axis to remap, and the input
// and output positions that take no part in a region (split sizes, Gather indices, Clip's
// positions 2 and 3).
struct OpTables {
  Names free_ops;
  Names change_param_ops;
  std::map<std::string, std::vector<int>> ignore_in, ignore_out;
};
const OpTables& op_tables();

// The region as it grows: tensors inside it, on its boundary, still to classify (front
// first), branch points, and the neighbours held back at each branch point (in insertion
// order; a key stored again keeps its place).
struct Region {
  Names free, block;
  std::deque<std::string> candidates;
  Names branch_block;
  std::vector<std::pair<std::string, Names>> branches;
};

// Classifies `t_name` into the region and queues or holds back the tensors around it.
void classify_tensor(const IRGraph& ir, const OpTables& t, const std::string& t_name, Region& r);

// The region's pass-through nodes (by name, once per region tensor they produce) and those of
// them whose type is in `change_types`.
struct PassOps {
  Names pass, param_changed;
};
PassOps get_tp_pass_op(const IRGraph& ir, const OpTables& t, const Names& change_types, const Names& free,
                       const Names& block);

// The plan: the voted permutation, the predicted change of the Transpose count, the cross
// Transposes, and each planned tensor's action in key order.
struct Plan {
  Ints most_perm;
  int64_t tp_num = 0;
  Names change_cross_tp;
  std::vector<std::pair<std::string, std::string>> actions;
  // Two cross Transposes share a boundary tensor: a removal from the boundary list found
  // nothing to remove.
  bool shared_cross_tensor = false;

  // A cross Transpose at key `t` stays as it is, wrapped between two new Transposes: `t` or
  // its output has another reader or is a graph output.
  static bool directly_insert(const IRGraph& ir, const std::string& t);
};

// The vote and the boundary plan over a region; none when the region has no plan (a tensor
// without a usable shape, mixed ranks, a boundary tensor without a transpose-free
// neighbour, no vote), with `why` saying which. Removes the tensors of the cross Transposes
// from `block`.
std::optional<Plan> compute_opt_result(const IRGraph& ir, const OpTables& t, const Names& free, Names& block,
                                       std::string& why);

}  // namespace vexa::rules::mesh
