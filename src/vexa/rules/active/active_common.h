// What the activation rules share: the one new node that replaces a matched chain.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::active {

// The chain from `x` to `out` keeps x's shape (a constant of higher rank would raise it).
inline bool keeps_shape(const IRGraph& ir, const std::string& x, const std::string& out) {
  const StaticShape a = shape_of(ir, x), b = shape_of(ir, out);
  return !a.ranked() || !b.ranked() || a.dims() == b.dims();
}

// The matched chain `nodes` as one `op_type` node reading `x` and writing `out`, named
// name_base + name_post (grown until free).
inline RuleResult replace_chain(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes,
                                std::string_view op_type, const std::string& x, const std::string& out,
                                std::string_view name_base, std::string_view name_post, Attrs attrs = {}) {
  if (!keeps_shape(ir, x, out))
    return decline(Cond("broadcast"), "the constants broadcast '{}' to another shape, which a {} of it cannot give", x,
                   op_type);
  Patch p(ir);
  p.op(op_type, {x}, {.outputs = out, .name = p.node_name(name_base, name_post), .attrs = std::move(attrs)});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules::active
