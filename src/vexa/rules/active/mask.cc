// Attention masks before a softmax: a Where with a minus-infinity constant as one masked
// softmax, its boolean mask taken off the Cast, and a mask offset built by a convolution
// as such a Where.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

// A one-element constant below this counts as minus infinity in a mask.
constexpr double value_treat_as_minusinf = -10;

constexpr const char* kLevel2Hint =
    "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'";

// Below opset 13 a Softmax normalises over every dimension from its axis on; it is a
// softmax along the axis alone when only 1s follow the axis.
bool single_axis_softmax(const IRGraph& ir, const onnx::NodeProto& softmax, const Shape& shape) {
  if (softmax.op_type() != "Softmax" || ir.opset >= 13) return true;
  const int64_t rank = static_cast<int64_t>(shape.size());
  int64_t axis = int_attr(ir, softmax, "axis").value_or(1);
  if (axis < -rank || axis >= rank) return false;
  if (axis < 0) axis += rank;
  for (int64_t i = axis + 1; i < rank; ++i)
    if (shape[static_cast<size_t>(i)] != 1) return false;
  return true;
}

// The ancestors of `node`, each once: whether every one is of `through`, and the graph
// inputs (user inputs) read by the ancestors without producers, in order of first reach.
struct Ancestry {
  bool only_through = true;
  std::vector<std::string> inputs;
};
Ancestry ancestry(const IRGraph& ir, const onnx::NodeProto& node, std::initializer_list<std::string_view> through) {
  Ancestry a;
  std::unordered_set<const onnx::NodeProto*> seen;
  std::vector<const onnx::NodeProto*> stack = {&node};
  // Depth first in input order: the producers of the node on top, the first one next.
  while (!stack.empty()) {
    const onnx::NodeProto* n = stack.back();
    stack.pop_back();
    const auto pre = ir.pre_nodes(*n);
    if (pre.empty()) {
      for (const std::string& in : n->input())
        if (contains(ir.inputs, in) && !contains(a.inputs, in)) a.inputs.push_back(in);
      continue;
    }
    for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
      if (!seen.insert(*it).second) continue;
      if (!contains(through, (*it)->op_type())) a.only_through = false;
      stack.push_back(*it);
    }
  }
  return a;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", '" : "'") + names[i] + "'";
  return s + "]";
}

}  // namespace

// Where(m, c, s) -> Softmax / uxSoftmaxV13   ->  uxSoftmaxMask(s, m; mask_value 1)
// Where(m, s, c) -> ...                      ->  uxSoftmaxMask(s, m; mask_value 0)
// with c a one-element constant below -10 and a 4-D mask that varies along the axis only.
const Pattern _pat_fuse_where_softmax_to_uxsoftmaxmask = {{"where", "Where", {"mask", "a", "b"}},
                                                          {"softmax", "Softmax", {"where"}}};
const Pattern _pat_fuse_where_softmax_v13_to_uxsoftmaxmask = {{"where", "Where", {"mask", "a", "b"}},
                                                              {"softmax", "uxSoftmaxV13", {"where"}}};

RuleResult _p_fuse_where_softmax_to_uxsoftmaxmask(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  if (!cx.caps.masked_softmax)
    return decline(Cond("target"), "the target {} has no masked softmax, so there is nothing to fuse the Where into",
                   enum_text(cx.caps.target));
  const Match& m = cx.match();
  const onnx::NodeProto& softmax = m.node("softmax");
  const int64_t axis = int_attr(ir, softmax, "axis").value_or(-1);
  const std::string& mask = m.value("mask");
  const auto mask_shape = known_dims(ir, mask);
  if (!mask_shape || mask_shape->size() != 4)
    return decline(Cond("mask_rank"), "the mask '{}' is not known to be 4-D, which the masked softmax takes", mask);
  for (int64_t i = 0; i < 4; ++i)
    if (i != axis && (*mask_shape)[static_cast<size_t>(i)] != 1)
      return decline(
          Cond("mask_axis"),
          "the mask '{}' varies along axis {}, not the softmax axis {} alone, which the masked softmax takes", mask, i,
          axis);
  const std::string &a = m.value("a"), &b = m.value("b");
  const auto minus_inf = [&](const std::string& c, const std::string& other) {
    const auto v = scalar_value(ir, c);
    return v && *v < value_treat_as_minusinf && !ir.is_const(other);
  };
  std::string feature;
  int64_t mask_value = 0;
  if (minus_inf(a, b)) {
    feature = b;
    mask_value = 1;
  } else if (minus_inf(b, a)) {
    feature = a;
  } else {
    return decline(Cond("fill"),
                   "neither value of '{}' is a one-element constant below -10 beside computed scores, so no input is "
                   "the masked-out fill",
                   m.node("where").name());
  }
  // The masked softmax has its scores' shape: a Where that broadcasts them would change it.
  const auto feature_shape = known_dims(ir, feature);
  if (!feature_shape || feature_shape != known_dims(ir, softmax.output(0)) || feature_shape->size() != 4)
    return decline(Cond("broadcast"),
                   "the Where broadcasts the scores '{}' (or they are not known to be 4-D), and the masked softmax "
                   "keeps their shape",
                   feature);
  if (!single_axis_softmax(ir, softmax, *feature_shape))
    return decline(
        Cond("opset"),
        "below opset 13 (here {}) '{}' normalises over more than its axis, and the masked softmax along it alone",
        ir.opset, softmax.name());
  Patch p(ir);
  p.op("uxSoftmaxMask", {feature, mask},
       {.outputs = softmax.output(), .name = softmax.name(), .attrs = {{"axis", axis}, {"mask_value", mask_value}}});
  p.remove(m.nodes());
  return p;
}

// uxSoftmaxMask(x, Cast(t, BOOL))  ->  below level 3: uxSoftmaxMask(x, Cast(Cast(t, BOOL), T));
// at level 3: uxSoftmaxMask(x, t), the Cast removed (with a warning) when t comes unchanged
// from model inputs. Every masked softmax reading the Cast is rewritten at once. At level 3
// a Cast that stays must read booleans, a float t must be of x's type, and a t that is not
// boolean must feed softmaxes masking at 0 or 1 alone.
// The mask comes from a Cast to BOOL, which other masked softmaxes may read too, and only they.
const Pattern _pat_fuse_bool_op_to_uxsoftmaxmask = {
    {"sm", "uxSoftmaxMask", {"s", "cast", "..."}},
    {"cast",
     "Cast",
     {"t"},
     {Attr::is("to", int64_t{onnx::TensorProto::BOOL}, 0, onnx::TensorProto::FLOAT),
      Down::readers_are("uxSoftmaxMask")},
     Readers::any}};

RuleResult _p_fuse_bool_op_to_uxsoftmaxmask(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& sm = m.node("sm");
  const onnx::NodeProto& cast = m.node("cast");
  const auto parallel = ir.next_nodes(cast);
  const Ancestry from = ancestry(ir, cast, {"Cast", "Reshape", "Unsqueeze", "Squeeze", "Transpose"});
  const bool removeable = from.only_through && !from.inputs.empty() && !ir.is_graph_output(cast.output(0));

  if (ir.opt_level >= 3) {
    // The masks read the Cast's input itself: no boolean values lost unless it is one, and
    // the model's inputs fed as 0 and 1 once the Cast goes (the warning below).
    const auto t_dtype = ir.get_dtype(cast.input(0)), s_dtype = ir.get_dtype(sm.input(0));
    if (!t_dtype || (!removeable && *t_dtype != DType::bool_))
      return decline(
          Cond("mask_type"),
          "the Cast '{}' stays (its input is computed or its output read), and its input '{}' is of type {}, not "
          "BOOL, so the masks would compare values that are not 0 or 1",
          cast.name(), cast.input(0), t_dtype ? dtype_name(*t_dtype) : std::string_view("unknown"));
    if (is_float_dtype(*t_dtype) && t_dtype != s_dtype)
      return decline(Cond("float_types"),
                     "the mask '{}' is {} and the scores '{}' {}, and the masked softmax takes one float type",
                     cast.input(0), dtype_name(*t_dtype), sm.input(0),
                     s_dtype ? dtype_name(*s_dtype) : std::string_view("unknown"));
    // Through the Cast a mask holds 0 and 1 alone, which a softmax masking at another value
    // never meets; read unconverted, the input's values equal to it would mask.
    if (*t_dtype != DType::bool_)
      for (const onnx::NodeProto* n : parallel)
        if (const int64_t v = ir.get_attr_int(*n, "mask_value"); v != 0 && v != 1)
          return decline(Cond("mask_value"),
                         "the masked softmax '{}' masks at {}, which the booleans of the Cast '{}' never equal, "
                         "where the {} values of '{}' may",
                         n->name(), v, cast.name(), dtype_name(*t_dtype), cast.input(0));
  }

  Patch p(ir);
  std::string new_mask = cast.input(0);
  if (ir.opt_level < 3) {
    const auto dtype = ir.get_dtype(sm.output(0));
    if (!dtype)
      return decline(Cond("dtype"), "the element type of '{}' is not known, so the mask cannot be cast to it",
                     sm.output(0));
    new_mask = p.op("Cast", {cast.output(0)}, {.attrs = {{"to", int64_t{to_onnx(*dtype)}}}});
  } else if (removeable) {
    // The mask read as it is masks the positions its booleans mask where the softmax masks
    // at 0 (every value but 0 keeps) or the input is boolean; at 1, a value other than 0 and 1
    // counts as kept once the Cast goes, where the model masks it.
    const bool masks_at_one = std::any_of(parallel.begin(), parallel.end(), [&](const onnx::NodeProto* n) {
      return ir.get_attr_int(*n, "mask_value") == 1;
    });
    if (masks_at_one && ir.get_dtype(cast.input(0)) != DType::bool_)
      VEXALog::w(fmt::format("Cast op [{}] input value is unchange from model source input. ", cast.name()) +
                 fmt::format("This op will be removed for inference speedup, but the input {} should be feed as [0., "
                             "0., 1. ...], instead of float value not equal to 0/1.",
                             quoted_list(from.inputs)) +
                 "\n" + kLevel2Hint);
    p.remove(cast);
  }
  for (const onnx::NodeProto* n : parallel) p.edit(*n).set_input(1, new_mask);
  return p;
}

// Add(Conv(m; w, b), s) [-> Transpose] -> softmax, with one-element w and b, |w| = |b| and
// w > 10  ->  Where(Cast(m, BOOL), s, -w) [each through the Transpose] -> softmax
// Along the softmax axis the offset w m + b equals -w (1 - m) up to a constant shift, so
// masked positions get -w in place of s - w: close, not equal, hence level 3 only.
namespace {

// Add(_, _) [-> Transpose] -> `softmax`.
Pattern add_softmax(const char* softmax, bool transposed) {
  if (!transposed) return Pattern({{"add", "Add", {"_", "_"}}, {"softmax", softmax, {"add"}}});
  return Pattern({{"add", "Add", {"_", "_"}}, {"tp", "Transpose", {"add"}}, {"softmax", softmax, {"tp"}}});
}

RuleResult conv_add_to_where(const IRGraph& ir, const onnx::NodeProto& add, const onnx::NodeProto* transpose,
                             const onnx::NodeProto& softmax) {
  if (softmax.op_type() == "Softmax" && ir.opset < 13) {
    const auto in_shape = known_dims(ir, softmax.input(0));
    if (!in_shape)
      return decline(
          Cond("shape"),
          "the shape of '{}' is not known, so a softmax below opset 13 may normalise over more than its axis",
          softmax.input(0));
    if (!single_axis_softmax(ir, softmax, *in_shape))
      return decline(
          Cond("after_axis"),
          "a dimension after the axis of '{}' is not 1, so below opset 13 it normalises over more than its axis",
          softmax.name());
  }
  const onnx::NodeProto* conv = nullptr;
  std::optional<double> weight;
  for (const onnx::NodeProto* n : ir.pre_nodes(add)) {
    if (n->op_type() != "Conv" || n->input_size() < 3) continue;
    const auto w = scalar_value(ir, n->input(1)), b = scalar_value(ir, n->input(2));
    if (!w || !b || std::abs(*w) != std::abs(*b) || !(-*w < value_treat_as_minusinf)) continue;
    conv = n;
    weight = w;
    break;
  }
  if (!conv)
    return decline(Cond("conv"),
                   "no one-element convolution with |weight| = |bias| > 10 feeds '{}', so no input of it is a mask",
                   add.name());
  // The mask stands in for the convolution's output, so the two must have one shape.
  const auto mask_shape = known_dims(ir, conv->input(0));
  if (!mask_shape || mask_shape != known_dims(ir, conv->output(0)))
    return decline(Cond("mask_shape"),
                   "'{}' changes the shape of the mask '{}' (or it is not known), so the mask cannot stand in for it",
                   conv->name(), conv->input(0));
  if (ir.opt_level < 3)
    return decline(Cond("level"), "optimisation level {} is below 3, and the Where only approximates the offset",
                   ir.opt_level);
  const std::string& x = add.input(0) == conv->output(0) ? add.input(1) : add.input(0);
  const auto x_dtype = ir.get_dtype(x);
  if (!is_float(x_dtype))
    return decline(Cond("dtype"), "the scores '{}' are not of a floating type, which the masked softmax takes", x);
  VEXALog::w(fmt::format("Conv op [{}] is used to suppress softmax output. ", conv->name()) +
             "Convert it to uxsoftmaxmask op for inference speedup.\n" + kLevel2Hint);

  Patch p(ir);
  if (ir.single_consumer(*conv)) p.remove(*conv);
  p.remove(add);
  if (transpose) p.remove(*transpose);
  std::string cond = p.op("Cast", {conv->input(0)}, {.attrs = {{"to", int64_t{onnx::TensorProto::BOOL}}}});
  std::string scores = x;
  // The constant takes the scores' element type, which the Where binds to its own.
  const Array w_value = *ir.get_const(conv->input(1));
  const std::string y = p.add_const(add.name(), "_inf_in", filled(*x_dtype, w_value.shape(), -*weight));
  if (transpose) {
    for (std::string* t : {&cond, &scores}) {
      onnx::NodeProto copy = *transpose;
      const std::string out = p.name_join(t == &cond ? cond : transpose->output(0), "_tp");
      copy.set_input(0, *t);
      copy.set_output(0, out);
      copy.set_name(out);
      p.add(std::move(copy));
      *t = out;
    }
  }
  const std::string where = p.op("Where", {cond, scores, y}, {.outputs_ref = add.output(0)});
  p.edit(softmax).set_input(0, where);
  return p;
}

}  // namespace

const Pattern _pat_fuse_conv_add_to_where_for_softmax = add_softmax("Softmax", false);
const Pattern _pat_fuse_conv_add_to_where_for_uxsoftmaxv13 = add_softmax("uxSoftmaxV13", false);
const Pattern _pat_fuse_conv_add_to_where_for_transpose_softmax = add_softmax("Softmax", true);
const Pattern _pat_fuse_conv_add_to_where_for_transpose_uxsoftmaxv13 = add_softmax("uxSoftmaxV13", true);

// Matched by hand: each Conv feeding the Add is tried for a weight and bias of one magnitude (two constants related).
RuleResult _p_fuse_conv_add_to_where_for_softmax(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  return conv_add_to_where(ir, m.node("add"), nullptr, m.node("softmax"));
}

RuleResult _p_fuse_conv_add_to_where_for_transpose_softmax(const IRGraph& ir, const MatchedNodes&,
                                                           const RuleContext& cx) {
  const Match& m = cx.match();
  return conv_add_to_where(ir, m.node("add"), &m.node("tp"), m.node("softmax"));
}

}  // namespace vexa::rules
