// LayerNormalization and InstanceNormalization with constant scale and bias as uxNorm.
#include "support/onnx_node.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

using Ints = std::vector<int64_t>;

// The constant scale and, when given, bias of a normalisation node; none when either is
// computed (an empty bias name counts as computed, as no constant bears it), with `why`
// saying which.
std::optional<std::vector<std::string>> const_scale_bias(const IRGraph& ir, const onnx::NodeProto& node,
                                                         std::string& why) {
  for (int k = 1; k < std::max(node.input_size(), 2); ++k)
    if (k >= node.input_size() || !ir.is_const(node.input(k))) {
      const char* what = k == 1 ? "scale" : "bias";
      why = k >= node.input_size() || node.input(k).empty()
                ? fmt::format("'{}' is given no {}, and the uxNorm takes constant parameters", node.name(), what)
                : fmt::format("the {} '{}' of '{}' is computed, and the uxNorm takes constant parameters", what,
                              node.input(k), node.name());
      return std::nullopt;
    }
  std::vector<std::string> out = {node.input(1)};
  if (node.input_size() > 2) out.push_back(node.input(2));
  return out;
}

bool extra_outputs_read(const IRGraph& ir, const onnx::NodeProto& node) {
  for (int k = 1; k < node.output_size(); ++k) {
    const std::string& out = node.output(k);
    if (!out.empty() && (ir.is_graph_output(out) || !ir.next_nodes(out).empty())) return true;
  }
  return false;
}

}  // namespace

// LayerNormalization(x, scale, bias; axis)  ->  uxNorm "layer" over axis .. rank-1
RuleResult _p_convert_layernorm_to_uxnorm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& ln = *nodes[0];
  std::string why;
  const auto scale_bias = const_scale_bias(ir, ln, why);
  if (!scale_bias) return decline(Cond("scale_bias"), why);
  const auto i_shape = known_dims(ir, ln.input(0));
  if (!i_shape || i_shape->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the normalised axes are not known",
                   ln.input(0));
  if (extra_outputs_read(ir, ln))
    return decline(Cond("readers"), "the mean or inverse deviation of '{}' is read, and the uxNorm does not give them",
                   ln.name());
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  int64_t axis = attr_int(ln, "axis").value_or(-1);
  if (axis < -rank || axis >= rank)
    return decline(Cond("axis"), "the axis {} is out of range for rank {}, so it names no axis to normalise from", axis,
                   rank);
  if (axis < 0) axis += rank;
  const double eps = attr_float(ln, "epsilon").value_or(1e-05f);
  Ints axes;
  for (int64_t d = axis; d < rank; ++d) axes.push_back(d);
  Patch p(ir);
  if (const auto no =
          _make_tp_rs_uxnorm(p, ln.name(), ln.input(0), ln.output(0), *i_shape, axes, eps, *scale_bias, "layer", cx.caps.names_norm_intermediates))
    return decline(Cond("uxnorm"), *no);
  p.remove(ln);
  return p;
}

// InstanceNormalization(x, scale [C], bias [C])  ->  uxNorm "layer" over axes 2 .. rank-1,
// scale and bias given trailing unit axes so that they broadcast per channel.
RuleResult _p_convert_in_to_uxnorm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const onnx::NodeProto& in = *nodes[0];
  std::string why;
  auto scale_bias = const_scale_bias(ir, in, why);
  if (!scale_bias) return decline(Cond("scale_bias"), why);
  const auto i_shape = known_dims(ir, in.input(0));
  if (!i_shape || i_shape->empty())
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the normalised axes are not known",
                   in.input(0));
  const double eps = attr_float(in, "epsilon").value_or(1e-05f);
  Ints axes;
  for (int64_t d = 2; d < static_cast<int64_t>(i_shape->size()); ++d) axes.push_back(d);
  Patch p(ir);
  for (size_t k = 0; k < scale_bias->size(); ++k) {
    const std::string name = (*scale_bias)[k];
    const Array c = *ir.get_const(name);
    // Per channel whatever its rank, as InstanceNormalization reads it.
    Shape shape = {c.size()};
    shape.insert(shape.end(), axes.size(), 1);
    // A constant that others read too keeps its shape: the uxNorm gets a reshaped copy.
    (*scale_bias)[k] = p.rewrite_const(name, c.reshape(shape), "_norm", name);
  }
  if (const auto no =
          _make_tp_rs_uxnorm(p, in.name(), in.input(0), in.output(0), *i_shape, axes, eps, *scale_bias, "layer", cx.caps.names_norm_intermediates))
    return decline(Cond("uxnorm"), *no);
  p.remove(in);
  return p;
}

}  // namespace vexa::rules
