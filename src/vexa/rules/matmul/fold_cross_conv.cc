// A one-value Mul behind a MatMul carried across the MatMul into the weight and bias of a
// Conv that computes one of its operands, across activations and layout nodes.
#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules {

namespace {

// The crossed nodes commute with a factor s >= 0 (Relu(s x) = s Relu(x), the same for
// LeakyRelu and PRelu); Transpose and Reshape with any s. A Clip does only for s = 1.
const std::vector<std::string> kCrossable = {"Relu", "Clip", "LeakyRelu", "PRelu", "Transpose", "Reshape"};
const std::vector<std::string> kLayout = {"Transpose", "Reshape"};

struct Walk {
  std::vector<std::string> tensors;  // from the start tensor to the target's input (forward) or output
  std::vector<const onnx::NodeProto*> crossed;
  const onnx::NodeProto* target = nullptr;
};

// From `tensor` through nodes of `crossable` types, each the one reader (forward) or
// writer (backward) of the tensor before it with one producer and one consumer, to a node
// of type `target`. No tensor on the way may be a graph output (its values would change),
// nor a graph input on the way back. None when the walk stops short, with `why` saying where.
std::optional<Walk> cross_layers(const IRGraph& ir, std::string tensor, const std::vector<std::string>& crossable,
                                 const std::string& target, bool forward, std::string& why) {
  Walk w;
  const auto stop = [&](std::string_view what) {
    why = fmt::format("the way to a {} stops at '{}': {}, so the factor cannot be carried across", target, tensor,
                      what);
    return std::nullopt;
  };
  while (true) {
    if (ir.is_graph_output(tensor)) return stop("a graph output, whose values would change");
    if (!forward && contains(ir.inputs, tensor)) return stop("a graph input, which no Conv writes");
    const auto next = forward ? ir.next_nodes(tensor) : ir.pre_nodes(tensor);
    if (next.size() != 1)
      return stop(fmt::format("it has {} {}, not one", next.size(), forward ? "readers" : "writers"));
    const onnx::NodeProto& node = *next[0];
    if (ir.pre_nodes(node).size() != 1 || ir.next_nodes(node).size() != 1)
      return stop(fmt::format("'{}' has other producers or readers, which would see the factor moved", node.name()));
    w.tensors.push_back(tensor);
    if (node.op_type() == target) {
      w.target = &node;
      return w;
    }
    if (!contains(crossable, node.op_type()))
      return stop(fmt::format("the {} '{}' is not one the factor crosses", node.op_type(), node.name()));
    // The path runs through the crossed node's data input.
    if (forward ? node.input(0) != tensor : node.output(0) != tensor)
      return stop(fmt::format("it is not the data of '{}', whose other inputs the factor does not cross", node.name()));
    w.crossed.push_back(&node);
    tensor = forward ? node.output(0) : node.input(0);
  }
}

bool crosses(const Walk& w, const std::string& op_type) {
  for (const onnx::NodeProto* n : w.crossed)
    if (n->op_type() == op_type) return true;
  return false;
}

}  // namespace

// Mul(..MatMul(..Conv(x, W, b).., y).., s)  ->  ..MatMul(..Conv(x, W s, b s).., y)..
// s one value; with s < 0 only Transposes and Reshapes may stand on either way, and a
// Clip only with s = 1.
// Matched by hand: walks of any length to the Mul and up to a Conv; repeated nodes stand side by side, not in a row.
RuleResult _p_cross_matmul_fuse_const_mul_into_prev_conv(const IRGraph& ir, const MatchedNodes& nodes,
                                                         const RuleContext&) {
  const onnx::NodeProto& mm = *nodes[0];
  std::string why;
  const auto fwd = cross_layers(ir, mm.output(0), kCrossable, "Mul", true, why);
  if (!fwd) return decline(Cond("walk"), why);
  const onnx::NodeProto& mul = *fwd->target;
  if (ir.is_graph_output(mul.output(0)))
    return decline(Cond("graph_output"), "the output of '{}' is a graph output, which would lose its writer",
                   mul.name());
  std::optional<Array> factor;
  for (const std::string& in : mul.input()) {
    factor = ir.get_const(in);
    if (factor && factor->size() == 1) break;
    factor.reset();
  }
  if (!factor)
    return decline(Cond("constant"), "'{}' has no one-value constant, so there is no factor to move into the Conv",
                   mul.name());
  *factor = factor->reshape({1});
  const std::optional<double> s = factor->at<double>(0);
  if (*s < 0 &&
      (crosses(*fwd, "Relu") || crosses(*fwd, "Clip") || crosses(*fwd, "LeakyRelu") || crosses(*fwd, "PRelu")))
    return decline(Cond("sign"), "the factor {} is negative, and it does not cross an activation on the way", *s);
  if (*s != 1.0 && crosses(*fwd, "Clip"))
    return decline(Cond("scale"), "the factor {} does not cross a Clip on the way, whose bounds it would scale", *s);
  const std::vector<std::string>& back_ops = *s < 0 ? kLayout : kCrossable;

  const onnx::NodeProto* conv = nullptr;
  std::optional<Walk> back;
  for (int i = 0; i < mm.input_size() && !conv; ++i) {
    back = cross_layers(ir, mm.input(i), back_ops, "Conv", false, why);
    if (!back || (*s != 1.0 && crosses(*back, "Clip"))) continue;
    const onnx::NodeProto& c = *back->target;
    if (!ir.is_const(c.input(1)) || (has_input(c, 2) && !ir.is_const(c.input(2)))) continue;
    // One Conv behind both operands would take the factor twice.
    std::string other_why;
    const auto other = cross_layers(ir, mm.input(1 - i), back_ops, "Conv", false, other_why);
    if (other && other->target == &c)
      return decline(Cond("twice"), "'{}' reaches both inputs of '{}', so it would take the factor twice", c.name(),
                     mm.name());
    conv = &c;
  }
  if (!conv)
    return decline(Cond("constant"),
                   "no operand of '{}' comes from a Conv with constant weight and bias across crossable nodes, so the "
                   "factor has nowhere to go",
                   mm.name());

  Patch p(ir);
  onnx::NodeProto& e = p.edit(*conv);
  e.set_input(1, p.add_const(conv->input(1), "_mul", multiply(*ir.get_const(conv->input(1)), *factor)));
  if (has_input(*conv, 2))
    e.set_input(2, p.add_const(conv->input(2), "_mul", multiply(*ir.get_const(conv->input(2)), *factor)));
  const int path_idx = mul.input(0) == fwd->tensors.back() ? 0 : 1;
  if (!p.bypass(mul, path_idx)) return decline(Cond("readers"), "the Mul's readers cannot read its input");
  p.remove(mul);
  return p;
}

}  // namespace vexa::rules
