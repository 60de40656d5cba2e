// What the softmax, mask and GLU tests share: the graph options of a target and level, and a
// fuse stage run for the messages it logs.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <onnx/onnx_pb.h>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/common/rule.h"

namespace vexa::test {

inline IRGraphOptions on(const char* target, int64_t opt_level = 3) {
  IRGraphOptions o;
  o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(target));
  o.settings.opt_level = opt_level;
  return o;
}

// The fuse stage of `groups` over `model`, the system's operators known (as in a build).
inline void run_fuse(const onnx::ModelProto& model, const RuleGroups& groups) {
  install_op_extension_hooks();
  IRGraph ir(model);
  GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
  opt.rule_groups = groups;
  opt.fuse_ops();
}

// The recorded dimensions of graph output `k`: "1,n,4" (sizes, names, "?" where open).
inline std::string output_dims(const IRGraph& ir, int k) {
  std::string text;
  for (const auto& d : ir.model.graph().output(k).type().tensor_type().shape().dim())
    text += (text.empty() ? "" : ",") + (d.has_dim_value()   ? std::to_string(d.dim_value())
                                         : d.has_dim_param() ? d.dim_param()
                                                             : "?");
  return text;
}

// The module's row of `key`, for a direct call (its pattern matched first, as the engine does).
inline const RuleRow& active_row(const std::string& key) {
  static const RuleGroups tables = rules::active_rules();
  for (RuleTableView t : {tables.fuse, tables.convert})
    for (const RuleRow& r : t)
      if (r.key == key) return r;
  throw std::invalid_argument("no row '" + key + "' in the active tables");
}

}  // namespace vexa::test
