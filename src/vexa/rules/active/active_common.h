// What the activation rules share: reading one-element constants, and the one new node
// that replaces a matched chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::active {

// The one value of a one-element constant; none for a computed tensor or another size.
inline std::optional<double> scalar_const(const IRGraph& ir, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto c = ir.get_const(name);
  if (!c || c->size() != 1) return std::nullopt;
  return c->to_vector<double>()[0];
}

// A one-element constant equal to `ref`, taken in the constant's element type when that is
// a floating type (a float32 reference accepts the float32 value, not a float64 one).
inline bool const_is(const IRGraph& ir, std::string_view name, double ref) {
  if (name.empty()) return false;
  const auto c = ir.get_const(name);
  if (!c || c->size() != 1) return false;
  const double want = is_float_dtype(c->dtype()) ? Array::scalar(ref).astype(c->dtype()).to_vector<double>()[0] : ref;
  return c->to_vector<double>()[0] == want;
}

// The chain from `x` to `out` keeps x's shape (a constant of higher rank would raise it).
inline bool keeps_shape(const IRGraph& ir, const std::string& x, const std::string& out) {
  const auto a = ir.get_shape(x), b = ir.get_shape(out);
  return !a || !b || *a == *b;
}

// The matched chain `nodes` as one `op_type` node reading `x` and writing `out`, named
// name_base + name_post (grown until free).
inline RuleResult replace_chain(const IRGraph& ir, const MatchedNodes& nodes, std::string_view op_type,
                                const std::string& x, const std::string& out, std::string_view name_base,
                                std::string_view name_post, Attrs attrs = {}) {
  if (!keeps_shape(ir, x, out)) return decline("the constants broadcast the data to another shape");
  Patch p(ir);
  p.op(op_type, {x}, {.outputs = out, .name = p.node_name(name_base, name_post), .attrs = std::move(attrs)});
  p.remove(nodes);
  return p;
}

// The Mul reads exactly `a` and `b`, in either order (two distinct tensors).
inline bool reads_pair(const onnx::NodeProto& mul, const std::string& a, const std::string& b) {
  return a != b && mul.input_size() == 2 &&
         ((mul.input(0) == a && mul.input(1) == b) || (mul.input(0) == b && mul.input(1) == a));
}

}  // namespace vexa::rules::active
