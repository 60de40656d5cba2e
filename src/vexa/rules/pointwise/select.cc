// Where(b, x, y) as arithmetic on the condition cast to the value type.
#include <cmath>

#include "support/array_math.h"
#include "support/loops.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/pointwise/pointwise_rules.h"

namespace vexa::rules {

namespace {

// The sum c · (x - y) + y rounds what it takes from x to the spacing of y: a constant y of
// this magnitude or more costs values of unit size three bits or more.
constexpr double kSwampingFill = 8;

}  // namespace

// Where(b, x, y)  ->  Add(Mul(Cast(b), Sub(x, y)), y); with x a constant of zeros that widens
// no dimension of the output, Mul(Sub(1, Cast(b)), y). Only before quantisation, on a target that does not run Where.
RuleResult _p_convert_where_to_sub_mul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  if (!quant_tab.empty())
    return decline(Cond("quantised"), "the model is quantised, and the Where is rewritten before quantisation only");
  if (cx.caps.runs_where)
    return decline(Cond("target"), "the target {} runs the Where as it is", enum_text(cx.caps.target));
  const onnx::NodeProto& nod = *nodes[0];
  if (nod.input_size() != 3)
    return decline(Cond("arity"), "'{}' has {}, not a condition and two values, so there is nothing to select between",
                   nod.name(), counted(nod.input_size(), "input", "inputs"));
  const std::string B = nod.input(0), X = nod.input(1), Y = nod.input(2), out = nod.output(0);
  const std::optional<DimList> o_shape = shape_of(ir, out).dims();
  if (!o_shape) return decline(Cond("shape"), "the shape of '{}' is unknown, so its rank cannot be checked", out);
  const size_t rank = o_shape->size();
  if (rank == 2 || rank == 3 || (rank > 4 && (*o_shape)[0] == 1))
    return decline(Cond("rank"), "the output '{}' is of rank {}{}, a form the arithmetic does not take", out, rank,
                   rank > 4 ? " with a batch of 1" : "");
  // The Cast needs the value type.
  const auto x_dtype = ir.get_dtype(X);
  if (!x_dtype)
    return decline(Cond("dtype"), "the element type of '{}' is unknown, so the condition has no type to be cast to", X);
  // A branch of infinities or NaN gives NaN on the other side: inf - inf, 0 · inf.
  for (const std::string& branch : {X, Y})
    if (const auto c = ir.get_const(branch);
        c && is_float_dtype(c->dtype()) &&
        !std::ranges::all_of(c->to_vector<double>(), [](double v) { return std::isfinite(v); }))
      return decline(Cond("non_finite"),
                     "the branch '{}' holds an infinity or a NaN, which the arithmetic would spread to the elements "
                     "the other branch gives",
                     branch);
  const auto const_x = ir.get_const(X);
  const bool x_zeros = const_x && std::ranges::all_of(const_x->to_vector<double>(), [](double v) { return v == 0.0; });
  // With x zeros both forms are exact: -y + y and 0 · -y + y.
  if (const auto c = ir.get_const(Y); c && !x_zeros && is_float_dtype(c->dtype())) {
    const Extremes e = c->size() > 0 ? min_max(*c) : Extremes{};
    const double largest = std::max(std::abs(e.min), std::abs(e.max));
    if (largest >= kSwampingFill)
      return decline(Cond("swamping"),
                     "the value '{}' taken elsewhere reaches {} in magnitude, which swamps what '{}' gives: c · (x - "
                     "y) + y keeps it only to the rounding of such a fill",
                     Y, largest, X);
  }
  const std::string& name = nod.name();
  Patch p(ir);
  const std::string b_fp = p.name_join(B, "_float_" + name);
  p.remove(nodes);
  p.op("Cast", {B},
       {.outputs = b_fp, .name = p.name_join(name, "_cast"), .attrs = {{"to", int64_t{to_tensor_type(*x_dtype)}}}});
  const std::string sub_out = p.name_join(out, "_sub");
  // The zeros may be dropped only where they widen nothing: the condition and y alone
  // broadcast to the output.
  const auto shape_without_x = [&]() -> std::optional<Shape> {
    const std::optional<Shape> b = known_dims(ir, B), y = known_dims(ir, Y);
    if (!b || !y) return std::nullopt;
    const Shape* both[] = {&*b, &*y};
    return broadcast_shapes(both);
  };
  const std::optional<Shape> without_x = shape_without_x();
  if (x_zeros && without_x && without_x == known_dims(ir, out)) {
    const std::string one =
        p.add_const(name, "_sub_const", Array::from_vector(std::vector<double>{1.0}).astype(*x_dtype));
    p.op("Sub", {one, b_fp}, {.outputs = sub_out, .name = p.name_join(name, "_sub")});
    p.op("Mul", {sub_out, Y}, {.outputs = out, .name = p.name_join(name, "_mul")});
    return p;
  }
  const std::string mul_out = p.name_join(out, "_mul");
  p.op("Sub", {X, Y}, {.outputs = sub_out, .name = p.name_join(name, "_sub")});
  p.op("Mul", {b_fp, sub_out}, {.outputs = mul_out, .name = p.name_join(name, "_mul")});
  p.op("Add", {mul_out, Y}, {.outputs = out, .name = p.name_join(name, "_add")});
  // Behind a softmax the arithmetic stays as it is: no later rule may fold it.
  if (get_connected_node(ir, nod, {"Softmax", "uxSoftmaxV13"}).node)
    for (size_t k = 1; k < p.added().size(); ++k) p.stop_convert(p.added()[k].name());
  return p;
}

}  // namespace vexa::rules
