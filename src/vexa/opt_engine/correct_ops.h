// The operator parameter correction pass: run once before rule fusion, it gives every
// constant input slot its own constant, then brings each node's parameters into one
// explicit form (integer widths, optional outputs, names, shapes, batch-norm statistics,
// bias shapes, axes, slices, split sizes, slopes, permutations, Einsum equations, window
// attributes, Clip bounds, infinite constants, comparison constants). The graph is edited
// in place; every change is logged as one line of the change list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

struct CorrectOpsOptions {
  // Print the change list at debug level when anything changed.
  bool result_print = false;
  // No check model and no reference comparison.
  bool check_disable = false;
  // The optimizer's comparison with reference outputs, run after the check model is saved
  // in check mode (nullptr: none).
  std::function<void(std::string_view prefix)> calc_cosine;
  // Folder of "check2_correct_ops.onnx" (empty: the working directory).
  std::string check_dir;
  // Receives the names of the constants whose values a correction changed (the fills made
  // -10000), where given.
  std::vector<std::string>* values_changed = nullptr;
};

// The two switches of the optimizer's correction entry.
struct CorrectOpsFlags {
  bool result_print = false;
  bool check_disable = false;
};

// Corrects `ir` in place; true when the change list is not empty. `qat_inf` (may be
// nullptr) receives copies of the records of constants the pass duplicates or renames.
// An error of a step ends the pass with the edits made so far kept.
bool correct_ops(IRGraph& ir, QuantTab* qat_inf, const CorrectOpsOptions& options = {});

}  // namespace vexa
