// A one-value factor on the query or the key of an attention node folded into its scale.
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

const Pattern _pat_fuse_mul_into_sdpa = {{"mul", "Mul", {"x", Const::scalar().as("c")}, Readers::single}};

// Mul(x, c) [Reshape | Transpose]... -> uxSDPAttention(query or key, scale s)
//   ->  x [Reshape | Transpose]... -> uxSDPAttention(scale s c)
// The operator multiplies the product of query and key by its scale, so a factor on one of
// them moves into it; on both (one tensor feeding each), on the value or on the mask it would
// not.
// Matched by hand: a run of Reshapes and Transposes of any length; repeated nodes stand side by side, not in a row.
RuleResult _p_fuse_mul_into_sdpa(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& mul = m.node("mul");
  const ConnectedNode found = get_connected_node(ir, mul, {"uxSDPAttention"}, "", {}, {"Reshape", "Transpose"});
  if (!found.node)
    return decline(Cond("unreached"), "'{}' reaches no uxSDPAttention through Reshape and Transpose alone", mul.name());
  // Every tensor on the way changes: none may be a graph output.
  std::string tensor = mul.output(0);
  const onnx::NodeProto* cur = &mul;
  for (size_t i = 0; i + 1 < found.names.size(); ++i) {
    cur = ir.next_nodes(*cur).front();
    tensor = cur->output(0);
    if (ir.is_graph_output(tensor))
      return decline(Cond("graph_output"), "'{}' on the way to the attention node is a graph output", tensor);
  }
  const onnx::NodeProto& sdpa = *found.node;
  std::vector<int> at;
  for (int i = 0; i < sdpa.input_size(); ++i)
    if (sdpa.input(i) == tensor) at.push_back(i);
  if (at != std::vector<int>{0} && at != std::vector<int>{1})
    return decline(Cond("entry"), "'{}' enters '{}' otherwise than as the query or the key alone", tensor, sdpa.name());

  Patch p(ir);
  const double scale = attr<double>(ir, sdpa, "scale").value_or(1.0) * m.scalar("c");
  set_attr(p.edit(sdpa), "scale", scale);
  if (!p.bypass(mul, m.index("mul", "x")))
    return decline(Cond("bypass"), "the readers of '{}' cannot read its other input", mul.name());
  p.remove(mul);
  return p;
}

}  // namespace vexa::rules
