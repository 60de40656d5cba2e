// Normalisations written out as elementary operators, recognised for tables that list them:
// layer normalisation as uxLayerNorm, mean-variance normalisation (two TensorFlow forms
// among them) as uxMeanVarianceNormalization, RMS normalisation as uxRMSNorm and
// TensorFlow's channels-last group normalisation as InstanceNormalization.
#include <algorithm>
#include <array>

#include "support/array_math.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/graph_tools/graph_tools.h"  // get_reduce_axes, positional_match_closed
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/rules/norm/variant_shapes.h"
#include "vexa/vexa_utils/pointwise_const.h"  // const_shape_fillup

namespace vexa::rules {

namespace {

// ReduceMean(x), x - mean, [Cast,] the square by Pow 2, its mean, + eps, Sqrt, d / root.
// The Sub and the Div in this order: mean - x negates the result and root / d inverts it.
std::vector<Pattern::Node> moments(bool cast) {
  std::vector<Pattern::Node> n = {{"mean", "ReduceMean", {"x", "..."}}, {"sub", "Sub", {"x", "mean"}}};
  if (cast) n.push_back({"cast", "Cast", {"sub"}});
  n.push_back({"pow", "Pow", {cast ? "cast" : "sub", Const::scalar(2.0, 0)}});
  n.push_back({"var", "ReduceMean", {"pow", "..."}});
  n.push_back({"add_eps", "Add", {"var", Const::scalar().as("eps")}});
  n.push_back({"sqrt", "Sqrt", {"add_eps"}});
  n.push_back({"div", "Div", {"sub", "sqrt"}});
  return n;
}

std::vector<Pattern::Node> with_affine(std::vector<Pattern::Node> n) {
  n.push_back({"mul", "Mul", {"div", Const::any().as("scale")}});
  n.push_back({"out", "Add", {"mul", Const::any().as("bias")}});
  return n;
}

// A Cast inside the chain may change the precision only: an integer target truncates the
// deviations the variance is taken of. None when it does, else why not.
std::optional<std::string> cast_refusal(const IRGraph& ir, const Match& m) {
  const onnx::NodeProto& cast = m.node("cast");
  const int64_t to = attr_int(cast, "to").value_or(0);
  if (!contains(std::array<int64_t, 4>{onnx::TensorProto::FLOAT, onnx::TensorProto::FLOAT16, onnx::TensorProto::DOUBLE,
                                       onnx::TensorProto::BFLOAT16},
                to))
    return fmt::format("the Cast '{}' is to type {}, not a floating one, which truncates the deviations", cast.name(),
                       to);
  if (ir.get_dtype(m.value("x")) != ir.get_dtype(m.value("cast")))
    return fmt::format("the Cast '{}' changes the element type of '{}', which the normalisation keeps", cast.name(),
                       m.value("x"));
  return std::nullopt;
}

// The reduced axes as the node writes them; none when it writes none (every axis reduced).
std::optional<Ints> written_axes(const IRGraph& ir, const onnx::NodeProto& reduce) {
  auto axes = get_reduce_axes(ir, reduce);
  if (!axes || axes->empty()) return std::nullopt;
  return axes;
}

// The fixed shape of x, when it has a rank.
std::optional<Shape> data_shape(const IRGraph& ir, const std::string& x) {
  auto s = known_dims(ir, x);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// `ori` broadcasts, one way, to `expect`: aligned from the last axis, every extent equal or 1.
bool can_broadcast(const Shape& expect, Shape ori) {
  if (ori.size() > expect.size()) return false;
  ori.insert(ori.begin(), expect.size() - ori.size(), 1);
  for (size_t i = 0; i < ori.size(); ++i)
    if (ori[i] != expect[i] && ori[i] != 1) return false;
  return true;
}

int64_t count_of(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// A constant broadcast against a feature of rank `rank` varies along axis 1 alone, if at
// all: only then does the channel-broadcast shape keep its meaning.
bool along_axis1(const Shape& c, size_t rank) {
  if (c.size() > rank) return false;
  const size_t lead = rank - c.size();
  for (size_t i = 0; i < c.size(); ++i)
    if (lead + i != 1 && c[i] != 1) return false;
  return true;
}

struct ChannelConst {
  std::string name;     // the constant
  std::string partner;  // the operand it is combined with
};

// One uxMeanVarianceNormalization of x over `axes` writing `out`, named after `mean`, the
// scale and bias laid out to broadcast along axis 1.
RuleResult mean_var_norm(const IRGraph& ir, const Match& m, const Ints& axes, const std::array<ChannelConst, 2>& sb,
                         const std::string& out) {
  std::array<Array, 2> values;
  for (size_t k = 0; k < 2; ++k) {
    const auto partner = known_dims(ir, sb[k].partner);
    if (!partner)
      return decline(Cond("shape"), "the shape of '{}' is not known, so '{}' cannot be laid out", sb[k].partner,
                     sb[k].name);
    const Array c = *ir.get_const(sb[k].name);
    if (!along_axis1(c.shape(), partner->size()))
      return decline(Cond("axes"),
                     "'{}' of shape {} does not vary along axis 1 alone, so it is no per-channel parameter", sb[k].name,
                     c.shape());
    values[k] = c.reshape(get_broadcast_channel_shape(*partner, c.shape()));
  }
  Patch p(ir);
  p.need_op_extensions();
  const std::string scale = p.rewrite_const(sb[0].name, values[0], "_mvn");
  const std::string bias = p.rewrite_const(sb[1].name, values[1], "_mvn");
  p.op("uxMeanVarianceNormalization", {m.value("x"), scale, bias},
       {.outputs = out,
        .name = p.node_name(m.node("mean").name(), "_2mean_var_norm"),
        .attrs = {{"axes", axes}, {"eps", m.scalar("eps")}, {"elementwise_affine", 1}}});
  p.remove(m.nodes());
  return p;
}

// Why the matched form's result is of another rank than its data (constants of a higher rank
// broadcast it), which the normalisation node would not give; none otherwise.
std::optional<std::string> widened_output(const IRGraph& ir, const Match& m) {
  const std::string& x = m.value("x");
  const std::string& out = m.nodes().back()->output(0);
  const std::optional<DimList> in = shape_of(ir, x).dims(), res = shape_of(ir, out).dims();
  if (in && res && in->size() != res->size())
    return fmt::format(
        "'{}' is of rank {}, but the constants broadcast the result '{}' to rank {}, which the "
        "normalisation would not give",
        x, in->size(), out, res->size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dropped_axes(const IRGraph& ir, const Match& m) {
  for (const char* k : {"mean", "var"})
    if (int_attr(ir, m.node(k), "keepdims").value_or(1) != 1)
      return fmt::format("'{}' drops its axes, so it does not broadcast back over '{}'", m.node(k).name(),
                         m.value("x"));
  return std::nullopt;
}

// ReduceMean, Sub, [Cast,] Pow 2, ReduceMean, Add eps, Sqrt, Div [, Mul scale, Add shift]
//   ->  [Transpose,] uxLayerNorm(x [, scale, shift]) [, Transpose]
// The normalised axes that are not the trailing ones in order are moved there by the first
// Transpose and back by the second. A single Mul and Add after the Div with constants
// of the normalised shape (scale not all ones, shift not all zeros) become the weight and
// bias.
RuleResult _p_replace_torch_layernorm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern plain(moments(false)), cast(moments(true));
  const Match m = match_any(ir, nodes, {&plain, &cast});
  if (!m) return m.decline();
  if (const auto no = nodes.size() == 8 ? cast_refusal(ir, m) : std::nullopt) return decline(Cond("cast"), *no);
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  if (const auto no = widened_output(ir, m)) return decline(Cond("widened"), *no);
  const std::string& x = m.value("x");
  const auto i_shape = data_shape(ir, x);
  if (!i_shape)
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the normalised axes are not known", x);
  const int64_t r = static_cast<int64_t>(i_shape->size());
  // The reduced axes made non-negative; no axes written reduce every axis.
  const auto axes_of = [&](const onnx::NodeProto& reduce) -> std::optional<Ints> {
    Ints axes = written_axes(ir, reduce).value_or(Ints{});
    if (axes.empty())
      for (int64_t a = 0; a < r; ++a) axes.push_back(a);
    for (int64_t& a : axes) {
      if (a < -r || a >= r) return std::nullopt;
      if (a < 0) a += r;
    }
    return axes;
  };
  const auto axes_0 = axes_of(m.node("mean")), axes_3 = axes_of(m.node("var"));
  if (!axes_0 || !axes_3)
    return decline(Cond("axis"),
                   "the axes {} of '{}' are out of range for rank {}, so the moments are over no known axes",
                   written_axes(ir, m.node(!axes_0 ? "mean" : "var")).value_or(Ints{}),
                   m.node(!axes_0 ? "mean" : "var").name(), r);
  if (*axes_0 != *axes_3)
    return decline(Cond("axes"),
                   "the two means reduce axes {} and {}, not the same ones, so the chain is no layer norm", *axes_0,
                   *axes_3);
  if (*axes_0 == Ints{1}) return decline(Cond("axes"), "a mean over axis 1 alone is left to the mean-variance form");
  Ints sorted = *axes_0;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return decline(Cond("axes"), "the means reduce an axis twice ({}), which no normalized_shape can say", *axes_0);

  const int64_t k = static_cast<int64_t>(axes_0->size());
  Ints expect(static_cast<size_t>(k));
  for (int64_t i = 0; i < k; ++i) expect[static_cast<size_t>(i)] = r - k + i;
  const bool insert_transpose = *axes_0 != expect;
  Ints perm_input;
  for (int64_t a = 0; a < r; ++a)
    if (!contains(*axes_0, a)) perm_input.push_back(a);
  perm_input.insert(perm_input.end(), axes_0->begin(), axes_0->end());
  Shape normalized_shape, mul_expect_shape(static_cast<size_t>(r), 1);
  for (int64_t a : *axes_3) {
    normalized_shape.push_back((*i_shape)[static_cast<size_t>(a)]);
    mul_expect_shape[static_cast<size_t>(a)] = (*i_shape)[static_cast<size_t>(a)];
  }

  // The scale and the shift, when a single Mul and a single Add with constants follow.
  MatchedNodes rm = nodes;
  std::string out = m.value("div");
  std::vector<Array> gamma_beta;
  std::array<std::string, 2> names;
  const onnx::NodeProto* mul = single_reader(ir, m.node("div"));
  const onnx::NodeProto* add = mul && mul->op_type() == "Mul" ? single_reader(ir, *mul) : nullptr;
  if (add && add->op_type() == "Add") {
    const auto scale = const_operand(ir, *mul), shift = const_operand(ir, *add);
    if (scale && shift && scale->other_name == out && shift->other_name == mul->output(0)) {
      const Shape& s = scale->value.shape();
      const bool shape_ok =
          s == shift->value.shape() &&
          (insert_transpose ? can_broadcast(mul_expect_shape, s) && count_of(s) == count_of(normalized_shape)
                            : s == normalized_shape);
      if (shape_ok && !all_equal(scale->value, 1.0) && !all_equal(shift->value, 0.0)) {
        for (const ConstOperand* c : {&*scale, &*shift}) {
          // Laid out as the transposed data: the normalised axes last, in the order reduced.
          gamma_beta.push_back(insert_transpose
                                   ? transpose(const_shape_fillup(c->value, r), perm_input).reshape(normalized_shape)
                                   : c->value);
        }
        names = {scale->const_name, shift->const_name};
        rm.push_back(mul);
        rm.push_back(add);
        out = add->output(0);
      }
    }
  }

  Patch p(ir);
  p.need_op_extensions();
  const std::string& mean = m.node("mean").name();
  std::vector<Input> inputs = {x};
  for (size_t i = 0; i < gamma_beta.size(); ++i)
    inputs.emplace_back(insert_transpose ? p.rewrite_const(names[i], gamma_beta[i], "_ln") : names[i]);
  if (insert_transpose) {
    const std::string tp1 = p.node_name(mean, "_2layer_norm_transpose1");
    inputs[0] =
        p.op("Transpose", {x}, {.outputs = p.name_join(tp1, "_output"), .name = tp1, .attrs = {{"perm", perm_input}}});
  }
  const std::string ln = p.node_name(mean, "_2layer_norm");
  const std::string ln_out = insert_transpose ? p.name_join(ln, "_output") : out;
  p.op("uxLayerNorm", std::move(inputs),
       {.outputs = ln_out,
        .name = ln,
        .attrs = {{"eps", m.scalar("eps")},
                  {"normalized_shape", normalized_shape},
                  {"elementwise_affine", gamma_beta.empty() ? 0 : 1}}});
  if (insert_transpose)
    p.op("Transpose", {ln_out},
         {.outputs = out,
          .name = p.node_name(mean, "_2layer_norm_transpose2"),
          .attrs = {{"perm", inverse_perm(perm_input)}}});
  p.remove(rm);
  return p;
}

// ReduceMean [1], Sub, [Cast,] Pow 2, ReduceMean [1], Add eps, Sqrt, Div, Mul scale, Add bias
//   ->  uxMeanVarianceNormalization(x, scale, bias; axes [1])
RuleResult _p_replace_mean_variance_norm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern plain(with_affine(moments(false))), cast(with_affine(moments(true)));
  const Match m = match_any(ir, nodes, {&plain, &cast});
  if (!m) return m.decline();
  if (const auto no = nodes.size() == 10 ? cast_refusal(ir, m) : std::nullopt) return decline(Cond("cast"), *no);
  if (get_reduce_axes(ir, m.node("mean")) != Ints{1} || get_reduce_axes(ir, m.node("var")) != Ints{1})
    return decline(
        Cond("axes"), "the means are taken over axes {} and {}, not axis 1 alone as the mean-variance form needs",
        get_reduce_axes(ir, m.node("mean")).value_or(Ints{}), get_reduce_axes(ir, m.node("var")).value_or(Ints{}));
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  if (const auto no = widened_output(ir, m)) return decline(Cond("widened"), *no);
  if (!data_shape(ir, m.value("x")))
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the scale and bias cannot be laid out",
                   m.value("x"));
  return mean_var_norm(ir, m, {1}, {{{m.value("scale"), m.value("div")}, {m.value("bias"), m.value("mul")}}},
                       m.value("out"));
}

// TensorFlow's form: f = Reciprocal(Sqrt(ReduceMean((x - m)^2) + eps)) * gamma,
// y = x * f + (beta - m * f). `tail` orders the two products "px" (x * f) and "pm" (m * f),
// the offset "shift" and the sum "out" as the row lists them.
Pattern tf_mean_var(std::initializer_list<const char*> tail) {
  std::vector<Pattern::Node> n = {
      {"mean", "ReduceMean", {"x", "..."}},
      // Read by the square alone: either order.
      {"sub", "Sub", {"x", "mean"}, Order::either},
      {"sq", "Mul", {"sub", "sub"}},
      {"var", "ReduceMean", {"sq", "..."}},
      {"add_eps", "Add", {"var", Const::scalar().as("eps")}},
      {"sqrt", "Sqrt", {"add_eps"}},
      {"rec", "Reciprocal", {"sqrt"}},
      {"f", "Mul", {"rec", Const::any().as("scale")}},
  };
  for (std::string_view t : tail) {
    if (t == "px") n.push_back({"px", "Mul", {"x", "f"}});
    if (t == "pm") n.push_back({"pm", "Mul", {"mean", "f"}});
    if (t == "shift") n.push_back({"shift", "Sub", {Const::any().as("bias"), "pm"}});
  }
  n.push_back({"out", "Add", {"px", "shift"}});
  return Pattern(n);
}

namespace {

RuleResult tf_mean_variance_norm(const IRGraph& ir, const Match& m) {
  if (!m) return m.decline();
  const auto axes_0 = written_axes(ir, m.node("mean")), axes_3 = written_axes(ir, m.node("var"));
  if (!axes_0 || !axes_3)
    return decline(Cond("axes"), "'{}' names no axes, so the normalised axes cannot be written out",
                   m.node(!axes_0 ? "mean" : "var").name());
  if (*axes_0 != *axes_3)
    return decline(Cond("axes"),
                   "the two means reduce axes {} and {}, not the same ones, so the chain is no normalisation", *axes_0,
                   *axes_3);
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  if (const auto no = widened_output(ir, m)) return decline(Cond("widened"), *no);
  if (!data_shape(ir, m.value("x")))
    return decline(Cond("shape"), "'{}' has no known shape of rank 1 or more, so the scale and bias cannot be laid out",
                   m.value("x"));
  return mean_var_norm(ir, m, *axes_0, {{{m.value("scale"), m.value("rec")}, {m.value("bias"), m.value("pm")}}},
                       m.value("out"));
}

}  // namespace

// ReduceMean, Sub, Mul, ReduceMean, Add eps, Sqrt, Reciprocal, Mul gamma, Mul, Mul, Sub beta, Add
//   ->  uxMeanVarianceNormalization(x, gamma, beta; the means' axes)
// The two products come in either order before the offset.
RuleResult _p_replace_tf_mean_variance_norm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern x_first = tf_mean_var({"px", "pm", "shift"}), m_first = tf_mean_var({"pm", "px", "shift"});
  return tf_mean_variance_norm(ir, match_any(ir, nodes, {&x_first, &m_first}));
}

// The same with the offset between the products: m * f, beta - m * f, x * f, Add.
RuleResult _p_replace_tf_mean_variance_norm2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = tf_mean_var({"pm", "shift", "px"});
  return tf_mean_variance_norm(ir, pat.match(ir, nodes));
}

// Pow(x, 2), ReduceMean (last axis, kept), Add eps, Sqrt, Div(1, root), Mul(x, recip), Mul(w)
//   ->  uxRMSNorm(x, w; eps)
RuleResult _p_replace_rms_norm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const Match m = rms_chain().match(ir, nodes);
  if (!m) return m.decline();
  const std::string& x = m.value("x");
  const std::optional<size_t> rank = rank_of(ir, x);
  const auto axes = get_reduce_axes(ir, m.node("mean"));
  if (!axes || axes->size() != 1)
    return decline(Cond("axes"), "the mean is taken over axes {}, not one axis, so it is no RMS norm",
                   axes.value_or(Ints{}));
  const int64_t axis = (*axes)[0];
  if (axis != -1 && (!rank || axis != static_cast<int64_t>(*rank) - 1))
    return decline(Cond("axes"),
                   "the mean is taken over axis {}, not the last one of '{}' (rank {}), as uxRMSNorm needs", axis, x,
                   rank ? fmt::to_string(*rank) : "unknown");
  if (int_attr(ir, m.node("mean"), "keepdims") != 1)
    return decline(Cond("broadcast"), "the mean drops its axis, so it does not broadcast back over '{}'", x);
  // uxRMSNorm keeps the data's shape: a weight that widens it stays out.
  const auto x_shape = known_dims(ir, x), y_shape = known_dims(ir, m.value("mul_w"));
  if (x_shape && y_shape && *x_shape != *y_shape)
    return decline(Cond("broadcast"), "the weight broadcasts '{}' {} to another shape {}, which uxRMSNorm keeps", x,
                   *x_shape, *y_shape);
  Patch p(ir);
  p.need_op_extensions();
  p.op("uxRMSNorm", {x, m.value("w")},
       {.outputs = m.node("mul_w").output(),
        .name = p.node_name(m.node("mul_x").name(), "_2rms_norm"),
        .attrs = {{"eps", m.scalar("eps")}}});
  p.remove(m.nodes());
  return p;
}

// Reshape x [N, H, W, C] to [N, H, W, G, C/G], ReduceMean [1, 2, 4], Sub, Pow 2, ReduceMean,
// Add eps, Sqrt, Div, Reshape back  ->  Transpose to NCHW, [Reshape to [N, G, C/G H, W],]
//   InstanceNormalization, [Reshape to [N, C, H, W],] Transpose to NHWC
// With one channel per group a single Mul and Add of [C] constants that follow become the
// scale and bias; otherwise scale and bias are ones and zeros.
RuleResult _p_replace_tf_group_norm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {
      {"rs0", "Reshape", {"x", "_"}},        {"mean", "ReduceMean", {"rs0", "..."}},
      {"sub", "Sub", {"rs0", "mean"}},       {"pow", "Pow", {"sub", Const::scalar(2.0, 0)}},
      {"var", "ReduceMean", {"pow", "..."}}, {"add_eps", "Add", {"var", Const::scalar().as("eps")}},
      {"sqrt", "Sqrt", {"add_eps"}},         {"div", "Div", {"sub", "sqrt"}},
      {"rs1", "Reshape", {"div", "_"}},
  };
  if (nodes.size() != 9 ||
      !positional_match_closed(ir, nodes,
                               {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {2, 7}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}))
    return decline(Cond("form"),
                   "the nine nodes are not linked as one group norm chain, so they are no one piece to replace");
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  if (get_reduce_axes(ir, m.node("mean")) != Ints{1, 2, 4} || get_reduce_axes(ir, m.node("var")) != Ints{1, 2, 4})
    return decline(Cond("axes"), "the means are taken over axes {} and {}, not [1, 2, 4] of the grouped layout",
                   get_reduce_axes(ir, m.node("mean")).value_or(Ints{}),
                   get_reduce_axes(ir, m.node("var")).value_or(Ints{}));
  if (const auto no = dropped_axes(ir, m)) return decline(Cond("keepdims"), *no);
  if (const auto no = widened_output(ir, m)) return decline(Cond("widened"), *no);
  const std::string& x = m.value("x");
  const auto i_shape = known_dims(ir, x), m_shape = known_dims(ir, m.value("rs0")),
             o_shape = known_dims(ir, m.value("rs1"));
  if (!i_shape || !m_shape || !o_shape)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the grouping cannot be checked",
                   !i_shape   ? x
                   : !m_shape ? m.value("rs0")
                              : m.value("rs1"));
  if (i_shape->size() != 4 || m_shape->size() != 5 ||
      !std::equal(i_shape->begin(), i_shape->begin() + 3, m_shape->begin()))
    return decline(Cond("rank"),
                   "the first Reshape makes {} of {}, not a split of the channels of a 4-D input into groups", *m_shape,
                   *i_shape);
  if (*o_shape != *i_shape)
    return decline(Cond("shape"), "the last Reshape gives {}, not the input's shape {}, so the chain is no group norm",
                   *o_shape, *i_shape);
  const int64_t C = (*i_shape)[3], G = (*m_shape)[3];
  const bool need_reshape = C != G;
  const DType dtype = ir.get_dtype(x).value_or(DType::float32);

  // One channel per group: a per-channel scale and shift that follow fold in.
  std::optional<std::array<std::string, 2>> gamma_beta;
  const onnx::NodeProto* mul = need_reshape ? nullptr : single_reader(ir, m.node("rs1"));
  const onnx::NodeProto* add = mul && mul->op_type() == "Mul" ? single_reader(ir, *mul) : nullptr;
  if (add && add->op_type() == "Add") {
    const auto scale = const_operand(ir, *mul), shift = const_operand(ir, *add);
    if (scale && shift && scale->other_name == m.value("rs1") && shift->other_name == mul->output(0) &&
        scale->value.shape() == Shape{G} && shift->value.shape() == Shape{G})
      gamma_beta = {scale->const_name, shift->const_name};
  }
  const std::string out = gamma_beta ? add->output(0) : m.value("rs1");
  const std::string& R = m.node("rs0").name();

  Patch p(ir);
  Graph g(p);
  // Each new node bears the name of its output.
  const std::string tp0 = p.fresh(x + "_tp0_" + R);
  std::string cur = g.op("Transpose", {x}, {.outputs = tp0, .name = tp0, .attrs = {{"perm", Ints{0, 3, 1, 2}}}}).name;
  if (need_reshape) {
    const std::string rs0 = p.fresh(x + "_rs0_" + R);
    cur = g.op("Reshape", {cur, p.add_const(rs0, "_shape", Array::from_vector(Ints{0, G, -1, 0}))},
               {.outputs = rs0, .name = rs0})
              .name;
  }
  const std::string in_name = p.fresh(x + "_in_" + R);
  const std::array<std::string, 2> sb =
      gamma_beta ? *gamma_beta
                 : std::array<std::string, 2>{p.add_const(in_name, "_scale", filled(dtype, {G}, 1.0)),
                                              p.add_const(in_name, "_B", filled(dtype, {G}, 0.0))};
  cur = g.op("InstanceNormalization", {cur, sb[0], sb[1]},
             {.outputs = in_name, .name = in_name, .attrs = {{"epsilon", m.scalar("eps")}}})
            .name;
  if (need_reshape) {
    const std::string rs1 = p.fresh(x + "_rs1_" + R);
    cur = g.op("Reshape",
               {cur,
                p.add_const(rs1, "_shape", Array::from_vector(Ints{(*i_shape)[0], C, (*i_shape)[1], (*i_shape)[2]}))},
               {.outputs = rs1, .name = rs1})
              .name;
  }
  g.op("Transpose", {cur}, {.outputs = out, .name = p.node_name(out, ""), .attrs = {{"perm", Ints{0, 2, 3, 1}}}});
  MatchedNodes rm = nodes;
  if (gamma_beta) rm.insert(rm.end(), {mul, add});
  p.remove(rm);
  return p;
}

}  // namespace vexa::rules
