// Mean-variance, RMS and pixel normalisations written out as elementary operators, as one
// uxNorm in mode "mean_var", "rms" or "pixel".
#include <algorithm>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

// The reduced axes of a ReduceMean or ReduceSum as the model writes them; empty for a
// reduction over every axis.
Ints axes_of(const IRGraph& ir, const onnx::NodeProto& reduce) { return get_reduce_axes(ir, reduce).value_or(Ints{}); }

// The static shape of the data, when it has a rank; none for a scalar or an unknown shape.
std::optional<Shape> data_shape(const IRGraph& ir, const std::string& x) {
  auto s = known_dims(ir, x);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// The replacement writes `out` with the data's shape: a scale or bias that broadcasts the
// data to another shape stays out of reach of the uxNorm.
bool keeps_data_shape(const IRGraph& ir, const Shape& x_shape, const std::string& out) {
  return known_dims(ir, out) == x_shape;
}

// A mean-variance normalisation of x over axis 1 with scale and bias, the match `m` naming
// x, "eps", "scale" and "bias"; the uxNorm is named after the first mean and writes `out`.
RuleResult mean_var_over_axis1(const IRGraph& ir, const Match& m, const onnx::NodeProto& mean,
                               const onnx::NodeProto& var, const std::string& out) {
  const std::string& x = m.value("x");
  const auto x_shape = data_shape(ir, x);
  if (!x_shape)
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the normalised axis is not known", x);
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  if (axes_of(ir, mean) != Ints{1} || axes_of(ir, var) != Ints{1})
    return decline(Cond("axes"),
                   "the means '{}' and '{}' are taken over axes {} and {}, not axis 1 alone as the mean-variance form "
                   "needs",
                   mean.name(), var.name(), axes_of(ir, mean), axes_of(ir, var));
  if (!keeps_data_shape(ir, *x_shape, out))
    return decline(Cond("broadcast"), "the scale or bias broadcasts '{}' to another shape, which the uxNorm keeps", x);
  Patch p(ir);
  if (const auto no = _make_tp_rs_uxnorm(p, p.name_join(mean.name(), "_2mvnorm"), x, out, *x_shape, {1},
                                         m.scalar("eps"), {m.value("scale"), m.value("bias")}, "mean_var"))
    return decline(Cond("uxnorm"), *no);
  p.remove(m.nodes());
  return p;
}

// The one reduced axis is the last (written -1 or rank - 1) and kept.
bool reduces_last_axis_kept(const IRGraph& ir, const onnx::NodeProto& reduce, size_t rank) {
  const Ints axes = axes_of(ir, reduce);
  const int64_t last = static_cast<int64_t>(rank) - 1;
  return axes.size() == 1 && (axes[0] == -1 || axes[0] == last) && int_attr(ir, reduce, "keepdims").value_or(1) == 1;
}

RuleResult rms_norm(const IRGraph& ir, const Match& m, const onnx::NodeProto& mean, const std::string& out,
                    std::vector<std::string> scale) {
  const std::string& x = m.value("x");
  const auto x_shape = data_shape(ir, x);
  if (!x_shape)
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so its last axis is not known", x);
  if (!reduces_last_axis_kept(ir, mean, x_shape->size()))
    return decline(Cond("axes"),
                   "the mean '{}' is taken over axes {} (keepdims {}) of rank {}, not over the last axis alone with it "
                   "kept, as the RMS form needs",
                   mean.name(), axes_of(ir, mean), int_attr(ir, mean, "keepdims").value_or(1), x_shape->size());
  if (!keeps_data_shape(ir, *x_shape, out))
    return decline(Cond("broadcast"), "the weight broadcasts '{}' to another shape, which the uxNorm keeps", x);
  Patch p(ir);
  if (const auto no = _make_tp_rs_uxnorm(p, p.name_join(mean.name(), "_2rmsn"), x, out, *x_shape,
                                         {static_cast<int64_t>(x_shape->size()) - 1}, m.scalar("eps"), scale, "rms"))
    return decline(Cond("uxnorm"), *no);
  p.remove(m.nodes());
  return p;
}

}  // namespace

const Pattern _pat_replace_mean_variance_norm = {
    {"mean", "ReduceMean", {"x", "..."}},
    {"sub", "Sub", {"x", "mean"}},
    {"pow", "Pow", {"sub", Const::scalar(2.0, 0)}},
    {"var", "ReduceMean", {"pow", "..."}},
    {"add_eps", "Add", {"var", Const::scalar().as("eps")}},
    {"sqrt", "Sqrt", {"add_eps"}},
    {"div", "Div", {"sub", "sqrt"}},
    {"mul", "Mul", {"div", Const::any().as("scale")}},
    {"add", "Add", {"mul", Const::any().as("bias")}},
};

// ReduceMean(x) [1] -> Sub(x, m) -> Pow(d, 2) -> ReduceMean [1] -> Add(eps) -> Sqrt -> Div(d, root)
//   -> Mul(scale) -> Add(bias)  ->  uxNorm "mean_var"(x, scale, bias)
// The Sub and the Div in this order: mean - x negates the result and root / d inverts it.
RuleResult _p_replace_mean_variance_norm_(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  return mean_var_over_axis1(ir, m, m.node("mean"), m.node("var"), m.value("add"));
}

// TensorFlow's form: f = Reciprocal(Sqrt(ReduceMean((x - m)^2) + eps)) * scale,
//   y = x * f + (shift - m * f)  ->  uxNorm "mean_var"(x, scale, shift)
// The centring Sub only feeds the square, so either operand order holds. Two rows, which
// differ in where the shift Sub stands among the two products.
const Pattern _pat_replace_tf_mean_variance_norm = tf_mean_var({"px", "pm", "shift"});

RuleResult _p_replace_tf_mean_variance_norm_(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  return mean_var_over_axis1(ir, m, m.node("mean"), m.node("var"), m.value("out"));
}

// The same with the shift Sub between the products: m * f, shift - m * f, x * f, Add.
const Pattern _pat_replace_tf_mean_variance_norm2 = tf_mean_var({"pm", "shift", "px"});

RuleResult _p_replace_tf_mean_variance_norm2_(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  return _p_replace_tf_mean_variance_norm_(ir, nodes, cx);
}

const Pattern& rms_chain() {
  static const Pattern pat = {
      {"pow", "Pow", {"x", Const::scalar(2.0, 0)}},
      {"mean", "ReduceMean", {"pow", "..."}},
      {"add_eps", "Add", {"mean", Const::scalar().as("eps")}},
      {"sqrt", "Sqrt", {"add_eps"}},
      {"div", "Div", {Const::scalar(1.0, 0), "sqrt"}},
      {"mul_x", "Mul", {"x", "div"}},
      {"mul_w", "Mul", {"mul_x", Const::any().as("w")}},
  };
  return pat;
}

const Pattern _pat_replace_rms_norm = rms_chain();

// Mul(Mul(x, Div(1, Sqrt(ReduceMean(Pow(x, 2)) + eps))), w)  ->  uxNorm "rms"(x, w)
RuleResult _p_replace_rms_norm2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  return rms_norm(ir, m, m.node("mean"), m.value("mul_w"), {m.value("w")});
}

const Pattern _pat_replace_rms_norm2 = {
    {"sq", "Mul", {"x", "x"}},
    {"mean", "ReduceMean", {"sq", "..."}},
    {"add_eps", "Add", {"mean", Const::scalar().as("eps")}},
    {"pow", "Pow", {"add_eps", Const::scalar(-0.5, 0)}},
    {"mul", "Mul", {"x", "pow"}},
};

// Mul(x, Pow(ReduceMean(Mul(x, x)) + eps, -0.5))  ->  uxNorm "rms"(x)
RuleResult _p_replace_rms_norm3(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  return rms_norm(ir, m, m.node("mean"), m.value("mul"), {});
}

const Pattern _pat_replace_pixel_norm = {
    {"pow", "Pow", {"x", Const::scalar(2.0, 0)}},
    {"sum", "ReduceSum", {"pow", "..."}},
    {"add_eps", "Add", {"sum", Const::scalar().as("eps")}},
    {"sqrt", "Sqrt", {"add_eps"}},
    {"div", "Div", {Const::scalar(1.0, 0), "sqrt"}},
    {"reshape", "Reshape", {"div", "_"}},
    {"mul", "Mul", {"x", "reshape"}},
};

// Mul(x, Reshape(Div(1, Sqrt(ReduceSum(Pow(x, 2)) + eps))))  ->  uxNorm "pixel"(x) over the
// summed axes, the last k of x in increasing order. The Reshape must bring the sums back
// beside the data they normalise: x's shape with those axes 1 (leading 1s aside).
RuleResult _p_replace_pixel_norm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const std::string& x = m.value("x");
  const auto x_shape = data_shape(ir, x);
  if (!x_shape)
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the summed axes are not known", x);
  const Ints axes = axes_of(ir, m.node("sum"));
  if (axes.empty())
    return decline(Cond("axes"), "the sum '{}' names no axes, so the summed axes cannot be checked against the data",
                   m.node("sum").name());
  const int64_t n = static_cast<int64_t>(x_shape->size()), k = static_cast<int64_t>(axes.size());
  for (int64_t i = 0; i < k; ++i)
    if (axes[static_cast<size_t>(i)] != n - k + i)
      return decline(Cond("axes"),
                     "the sum '{}' is taken over axes {} of rank {}, not the last axes in order as the pixel form "
                     "needs",
                     m.node("sum").name(), axes, n);
  Shape kept = *x_shape;
  std::fill(kept.end() - k, kept.end(), 1);
  auto norm_shape = known_dims(ir, m.value("reshape"));
  if (!norm_shape || norm_shape->size() > kept.size())
    return decline(Cond("reshape"),
                   "the shape of '{}' is not known or above rank {}, so it cannot be checked against the sums",
                   m.value("reshape"), kept.size());
  norm_shape->insert(norm_shape->begin(), kept.size() - norm_shape->size(), 1);
  if (*norm_shape != kept)
    return decline(Cond("reshape"), "the Reshape '{}' gives {}, not {}, so the sums do not come back beside their data",
                   m.node("reshape").name(), *norm_shape, kept);
  if (!keeps_data_shape(ir, *x_shape, m.value("mul")))
    return decline(Cond("broadcast"), "the product '{}' has another shape than '{}', which the uxNorm keeps",
                   m.value("mul"), x);
  Patch p(ir);
  if (const auto no = _make_tp_rs_uxnorm(p, p.name_join(m.node("sum").name(), "_2pixeln"), x, m.value("mul"), *x_shape,
                                         axes, m.scalar("eps"), {}, "pixel"))
    return decline(Cond("uxnorm"), *no);
  p.remove(m.nodes());
  return p;
}

}  // namespace vexa::rules
