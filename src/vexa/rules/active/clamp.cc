// Clamps: Min, Max and Relu chains and comparison-and-Where selections as one Clip, and
// chained Relu and Clip nodes merged.
#include <cmath>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/active/active_common.h"
#include "vexa/rules/active/active_rules.h"

namespace vexa::rules {

using namespace active;

namespace {

// A bound for a Clip reading `x`: `value` in x's element type (float32 when unknown), so
// the Clip's inputs share one type. Integer types saturate, float16 overflows to infinity.
Array bound_for(const IRGraph& ir, const std::string& x, const Array& value) {
  return value.astype(ir.get_dtype(x).value_or(DType::float32));
}

RuleResult build_clip(const IRGraph& ir, const std::string& x, const Array& lo, const Array& hi, const std::string& out,
                      const std::string& name, const MatchedNodes& rm) {
  if (!keeps_shape(ir, x, out)) return decline("the bounds broadcast the data to another shape");
  Patch p(ir);
  p.op("Clip", {x, bound_for(ir, x, lo), bound_for(ir, x, hi)}, {.outputs = out, .name = name});
  p.remove(rm);
  return p;
}

}  // namespace

// Min(x, c) with Relu, either order  ->  Clip(x, 0, c)
RuleResult convert_min_relu_to_clip(const IRGraph& ir, const onnx::NodeProto& min, const onnx::NodeProto& relu) {
  if (min.input_size() != 2) return {};
  const bool relu_first = min.input(0) == relu.output(0) || min.input(1) == relu.output(0);
  // The bound is the one-element constant input, the data the other one.
  const auto bound_op = const_operand(ir, min);
  if (!bound_op || ir.is_const(bound_op->other_name)) return decline("not one constant and one computed input");
  const Array& bound = bound_op->value;
  if (bound.size() != 1) return decline("the bound holds {} elements", bound.size());
  const double c = bound.to_vector<double>()[0];
  // Relu(Min(x, c)) is 0 everywhere for c < 0, which no Clip(x, 0, c) gives.
  if (!relu_first && !(c >= 0)) return decline("a negative bound before the Relu");
  const std::string& x = relu_first ? relu.input(0) : bound_op->other_name;
  if (relu_first && bound_op->other_name != relu.output(0)) return {};
  const onnx::NodeProto& last = relu_first ? min : relu;
  return build_clip(ir, x, Array::from_vector(std::vector<float>{0.0f}), bound.reshape({1}).astype(DType::float32),
                    last.output(0), relu.name(), {&min, &relu});
}

// Min(x, hi) with Max(·, lo), either order  ->  Clip(x, lo, hi)
RuleResult convert_min_max_to_clip(const IRGraph& ir, const onnx::NodeProto& min, const onnx::NodeProto& max) {
  if (min.input_size() != 2 || max.input_size() != 2) return {};
  const auto up = ir.get_const(min.input(1)), down = ir.get_const(max.input(1));
  if (!up || !down) return {};
  if (up->size() != 1 || down->size() != 1) return decline("a bound of more than one element");
  const double hi = up->to_vector<double>()[0], lo = down->to_vector<double>()[0];
  if (!(lo >= 0)) return decline("a negative lower bound");
  if (!(lo <= hi)) return decline("the bounds cross");
  const bool max_first = min.input(0) == max.output(0);
  if (!max_first && max.input(0) != min.output(0)) return {};
  const onnx::NodeProto& first = max_first ? max : min;
  const onnx::NodeProto& last = max_first ? min : max;
  return build_clip(ir, first.input(0), down->astype(DType::float32), up->astype(DType::float32), last.output(0),
                    min.name() + "_2clip", {&min, &max});
}

RuleResult _p_replace_min_relu_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  return convert_min_relu_to_clip(ir, *nodes[0], *nodes[1]);
}
RuleResult _p_replace_relu_min_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  return convert_min_relu_to_clip(ir, *nodes[1], *nodes[0]);
}
RuleResult _p_replace_max_min_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  return convert_min_max_to_clip(ir, *nodes[1], *nodes[0]);
}
RuleResult _p_replace_min_max_by_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  return convert_min_max_to_clip(ir, *nodes[0], *nodes[1]);
}

// Relu(Clip(x, lo, hi))  ->  Clip(x, max(lo, 0), hi), the Clip writing the Relu's output
RuleResult _p_fuse_relu_into_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& clip = *nodes[0];
  const onnx::NodeProto& relu = *nodes[1];
  const auto hi = ir.get_const_optional(clip, 2), lo = ir.get_const_optional(clip, 1);
  if (!hi || !lo || hi->size() != 1 || lo->size() != 1) return decline("a bound of more than one element");
  if (hi->to_vector<double>()[0] < 0) return decline("the upper bound is negative");
  Patch p(ir);
  if (lo->to_vector<double>()[0] < 0) {
    const Array zero = Array::scalar(0.0).astype(ir.get_dtype(clip.input(0)).value_or(DType::float32));
    if (has_input(clip, 1) && ir.get_const(clip.input(1))) {
      // Under its own name when the Clip is its only reader.
      p.rewrite_input(clip, 1, zero, "_relu");
    } else {
      // Missing or computed: a new constant, never one under a computed tensor's name.
      const std::string name = p.add_const(clip.name(), "_min", zero);
      onnx::NodeProto& e = p.edit(clip);
      if (e.input_size() > 1)
        e.set_input(1, name);
      else
        e.add_input(name);
    }
  }
  p.edit(clip).set_output(0, relu.output(0));
  p.remove(relu);
  return p;
}

// Relu(Relu(x))  ->  Relu(x)
RuleResult _p_fuse_two_relu(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  Patch p(ir);
  p.op("Relu", {nodes[0]->input(0)}, {.outputs = nodes[1]->output(0), .name = nodes[0]->name()});
  p.remove(nodes);
  return p;
}

// Clip(Clip(x, a, b), c, d)  ->  Clip(x, max(a, c), min(b, d)), reading the chosen bounds
RuleResult _p_fuse_two_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& c0 = *nodes[0];
  const onnx::NodeProto& c1 = *nodes[1];
  if (c0.input_size() < 3 || c1.input_size() < 3) return {};
  if (c0.output(0) != c1.input(0) || ir.next_nodes(c0).size() != 1) return {};
  const auto min0 = scalar_const(ir, c0.input(1)), max0 = scalar_const(ir, c0.input(2));
  const auto min1 = scalar_const(ir, c1.input(1)), max1 = scalar_const(ir, c1.input(2));
  if (!min0 || !max0 || !min1 || !max1) return decline("a bound that is no one-element constant");
  const bool first_min = *min0 > *min1, first_max = *max0 < *max1;
  const double lo = first_min ? *min0 : *min1, hi = first_max ? *max0 : *max1;
  if (!(lo <= hi)) return decline("the two ranges do not overlap");
  Patch p(ir);
  p.op("Clip", {c0.input(0), first_min ? c0.input(1) : c1.input(1), first_max ? c0.input(2) : c1.input(2)},
       {.outputs = c1.output(0), .name = c1.name()});
  p.remove(nodes);
  return p;
}

// Where(x > c, c, x)  ->  Clip(x, -65536, c); Where(x < c, c, x)  ->  Clip(x, c, 65536)
RuleResult _p_fuse_logic_where_to_clip(const IRGraph& ir, const MatchedNodes& nodes, QuantTab&) {
  const onnx::NodeProto& logic = *nodes[0];
  const onnx::NodeProto& where = *nodes[1];
  if (logic.input_size() != 2 || where.input_size() != 3) return {};
  if (logic.input(0) != where.input(2) || ir.next_nodes(logic).size() != 1) return {};
  const auto compared = ir.get_const(logic.input(1)), selected = ir.get_const(where.input(1));
  if (!compared || !selected) return {};
  if (compared->size() != 1 || selected->size() != 1) return decline("a constant of more than one element");
  if (compared->to_vector<double>()[0] != selected->to_vector<double>()[0])
    return decline("the selected constant is not the compared one");
  const std::string& op = logic.op_type();
  const bool greater = op == "Greater" || op == "GreaterOrEqual";
  if (!greater && op != "Less" && op != "LessOrEqual") return {};
  const std::string& x = logic.input(0);
  if (!keeps_shape(ir, x, where.output(0))) return decline("the constant broadcasts the data to another shape");
  const Array far = Array::scalar(greater ? -65536.0 : 65536.0).astype(compared->dtype());
  Patch p(ir);
  if (greater)
    p.op("Clip", {x, far, logic.input(1)}, {.outputs = where.output(0), .name = logic.name() + "_2clip"});
  else
    p.op("Clip", {x, logic.input(1), far}, {.outputs = where.output(0), .name = logic.name() + "_2clip"});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules
