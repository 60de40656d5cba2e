// The range rules, one per operator family, and the table that orders them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "evaluator/resize_taps.h"
#include "support/error.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

const Forbid kNoForbid;

QuantRecord* find_record(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}
const QuantRecord* find_record(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

QuantRecord& record_of(QuantTab& tab, const std::string& name) {
  QuantRecord* par = find_record(tab, name);
  if (!par) fail("quant_tab has no record of '{}'", name);
  return *par;
}

const Operand& operand_of(const IRGraph& ir, const std::string& name, const onnx::NodeProto& node) {
  auto it = ir.operands.find(name);
  if (it == ir.operands.end()) fail("'{}', an input of '{}', is no tensor of the graph", name, node.name());
  return it->second;
}

// True when the tensor has a graph record listing more than one reader.
bool has_other_readers(const IRGraph& ir, const std::string& name) {
  auto it = ir.operands.find(name);
  return it != ir.operands.end() && it->second.outputs.size() > 1;
}

const std::string& input_of(const onnx::NodeProto& node, int i) {
  if (node.input_size() <= i) fail("'{}' ({}) has no input {}", node.name(), node.op_type(), i);
  return node.input(i);
}
const std::string& output_of(const onnx::NodeProto& node, int i) {
  if (node.output_size() <= i) fail("'{}' ({}) has no output {}", node.name(), node.op_type(), i);
  return node.output(i);
}

bool all_zero(const Array& a) {
  const std::vector<double> v = a.astype(DType::float64).to_vector<double>();
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// The values a constant-mode Pad writes where it pads: its constant's, or the range its
// record holds for a computed one (0 when left out); none for another mode, for pads that
// add nothing, and for a computed value without range.
std::optional<std::pair<double, double>> pad_values(const IRGraph& ir, const onnx::NodeProto& pad,
                                                    const QuantTab& tab) {
  if (pad.op_type() != "Pad") return std::nullopt;
  const AttrValue mode = ir.get_attr(pad, "mode", false);
  if (std::holds_alternative<std::string>(mode) && std::get<std::string>(mode) != "constant") return std::nullopt;
  if (pad.input_size() < 2) {  // before opset 11: attributes
    const AttrValue pads = ir.get_attr(pad, "pads", false), value = ir.get_attr(pad, "value", false);
    if (const auto* p = std::get_if<std::vector<int64_t>>(&pads))
      if (std::none_of(p->begin(), p->end(), [](int64_t n) { return n > 0; })) return std::nullopt;
    const double v = std::holds_alternative<double>(value) ? std::get<double>(value) : 0.0;
    return std::pair{v, v};
  }
  if (const std::optional<Array> pads = ir.const_input(pad, 1)) {
    const std::vector<int64_t> p = pads->astype(DType::int64).to_vector<int64_t>();
    if (std::none_of(p.begin(), p.end(), [](int64_t n) { return n > 0; })) return std::nullopt;
  }
  if (pad.input_size() < 3 || pad.input(2).empty()) return std::pair{0.0, 0.0};
  if (const std::optional<Array> c = ir.const_input(pad, 2)) {
    const std::vector<double> v = c->astype(DType::float64).to_vector<double>();
    if (v.empty() || std::any_of(v.begin(), v.end(), [](double e) { return std::isnan(e); })) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::pair{*lo, *hi};
  }
  const QuantRecord* par = find_record(tab, pad.input(2));
  if (!par) return std::nullopt;
  const std::vector<double> mn = get_reals(*par, qkey::min, pad.input(2)),
                            mx = get_reals(*par, qkey::max, pad.input(2));
  if (mn.empty() || mx.empty()) return std::nullopt;
  return std::pair{mn[0], mx[0]};
}

const onnx::NodeProto* producer_of(const IRGraph& ir, const std::string& name) {
  auto it = ir.operands.find(name);
  return it == ir.operands.end() ? nullptr : it->second.input;
}

// The range carried from `node` onto the tensor `name` of its downward walk `opers`:
// `[l_min, l_max]`, widened on the way by each Pad's values that its grid (which holds 0)
// would not hold, as the padded tensor holds them.
std::pair<std::vector<double>, std::vector<double>> carried_range(const IRGraph& ir, const QuantTab& tab,
                                                                  const onnx::NodeProto& node,
                                                                  const ConnectedOperands& opers,
                                                                  const std::string& name, std::vector<double> l_min,
                                                                  std::vector<double> l_max) {
  const std::string* cur = &name;
  // Each step moves to a producer; more steps than nodes only happen in a cycle.
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    const onnx::NodeProto* p = producer_of(ir, *cur);
    if (!p) break;
    if (const auto v = pad_values(ir, *p, tab)) {
      for (double& e : l_min)
        if (v->first < std::min(e, 0.0)) e = v->first;
      for (double& e : l_max)
        if (v->second > std::max(e, 0.0)) e = v->second;
    }
    if (p == &node) break;
    const auto walked = std::find_if(p->input().begin(), p->input().end(),
                                     [&](const std::string& i) { return !i.empty() && opers.contains(i); });
    if (walked == p->input().end()) break;
    cur = &*walked;
  }
  return {std::move(l_min), std::move(l_max)};
}

// Carries `[l_min, l_max]` from `node` onto every tensor of its downward walk `opers`
// (widened below a Pad by the values it pads with), whatever `forbid` holds, and enters each
// tensor it changed in `forbid`.
bool cover_and_forbid(const IRGraph& ir, QuantTab& tab, const onnx::NodeProto& node, const ConnectedOperands& opers,
                      const std::string& dtype, const std::vector<double>& l_min, const std::vector<double>& l_max,
                      Forbid& forbid) {
  const bool padded = std::any_of(opers.begin(), opers.end(), [&](const auto& entry) {
    const onnx::NodeProto* p = producer_of(ir, entry.first);
    return p && p->op_type() == "Pad";
  });
  bool updated = false;
  for (const auto& [k, label] : opers) {
    const auto [k_min, k_max] = padded ? carried_range(ir, tab, node, opers, k, l_min, l_max) : std::pair{l_min, l_max};
    if (_update_tab(ir, tab, k, dtype, k_min, k_max, kNoForbid)) {
      forbid.add(k);
      updated = true;
    }
  }
  return updated;
}

// ---- normalisation pass-back --------------------------------------------------------------

// The BatchNormalization that produces `node`'s first computed input when it only scales
// (constant bias and mean of zeros) and its own producer has one output; else nullptr.
const onnx::NodeProto* scaling_bn(const IRGraph& ir, const onnx::NodeProto& node) {
  const auto pre = ir.pre_nodes(node);
  if (pre.empty() || pre[0]->op_type() != "BatchNormalization") return nullptr;
  const onnx::NodeProto& bn = *pre[0];
  const auto pre_pre = ir.pre_nodes(bn);
  if (pre_pre.empty() || pre_pre[0]->output_size() != 1 || bn.input_size() < 4) return nullptr;
  for (int i : {2, 3}) {
    const std::optional<Array> c = ir.get_const(bn.input(i));
    if (!c || !all_zero(*c)) return nullptr;
  }
  return &bn;
}

// Scales the first-channel range of the normalisation's input, written as one-element lists:
// the lower end by `min_scale`, the upper end by `max_scale` when given. Once per input and
// run, never for a name in `forbid`, nor for an input without range.
bool scale_bn_input(QuantTab& tab, const onnx::NodeProto& bn, Forbid& forbid, double min_scale,
                    std::optional<double> max_scale) {
  const std::string& inp_inp = bn.input(0);
  if (forbid.contains(inp_inp) || forbid.scaled.count(inp_inp)) return false;
  QuantRecord* par = find_record(tab, inp_inp);
  if (!par) return false;
  const std::vector<double> mn = get_reals(*par, qkey::min, inp_inp);
  const std::vector<double> mx = max_scale ? get_reals(*par, qkey::max, inp_inp) : std::vector<double>{0.0};
  if (mn.empty() || mx.empty()) return false;
  set_reals(*par, qkey::min, {mn[0] * min_scale});
  if (max_scale) set_reals(*par, qkey::max, {mx[0] * *max_scale});
  forbid.scaled.insert(inp_inp);
  return true;
}

// The pass-back of an activation whose input range goes from [m, M] to [lo, hi]: the
// normalisation's input follows when one ratio is below 1. A bound of 0 gives no ratio.
bool pass_back(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid, double m, double M,
               double lo, double hi) {
  const onnx::NodeProto* bn = scaling_bn(ir, node);
  if (!bn || m == 0.0 || M == 0.0) return false;
  const double min_scale = lo / m, max_scale = hi / M;
  if (!(min_scale < 1.0 || max_scale < 1.0)) return false;
  return scale_bn_input(tab, *bn, forbid, min_scale, max_scale);
}

}  // namespace

// ---- Concat and Split -----------------------------------------------------------------------

// Inputs of Concat / Split within the envelope of the outputs' first-channel ranges.
bool _p_adjust_concat_split(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const QuantRecord* par = nullptr;
  for (const std::string& out : node.output())
    if ((par = find_record(tab, out))) break;
  if (!par || is_empty_list(*par, qkey::min)) return false;
  const std::string dtype = get_text(*par, qkey::dtype);

  double o_min = std::numeric_limits<double>::infinity(), o_max = -o_min;
  for (const std::string& out : node.output()) {
    const QuantRecord* rec = find_record(tab, out);
    if (!rec || is_empty_list(*rec, qkey::min, out)) continue;
    const std::vector<double> mn = get_reals(*rec, qkey::min, out), mx = get_reals(*rec, qkey::max, out);
    if (mx.empty()) fail("quant_tab['{}'] has a 'min' but an empty 'max'", out);
    if (o_min > mn[0]) o_min = mn[0];
    if (o_max < mx[0]) o_max = mx[0];
  }
  if (o_min == std::numeric_limits<double>::infinity()) return false;

  const UpdateMode mode = ir.qat ? UpdateMode::create : UpdateMode::narrow;
  bool updated = false;
  for (const std::string& inp : node.input()) {
    if (has_other_readers(ir, inp)) continue;
    const auto pre = ir.pre_nodes(inp);
    if (!pre.empty() && pre[0]->op_type() == "MaxPool" && pre[0]->output_size() > 1) continue;
    if (_update_tab(ir, tab, inp, dtype, {o_min}, {o_max}, forbid, mode)) updated = true;
  }
  return updated;
}

// ---- pass-through operators -------------------------------------------------------------------

// A Resize that interpolates (linear, cubic) averages its input's values: its output's range
// is narrower (a shrink by 0.5 averages the extremes away), and given back it would clip them.
static bool interpolates(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.op_type() != "Resize") return false;
  const AttrValue mode = ir.get_attr(node, "mode");
  return !std::holds_alternative<std::string>(mode) || std::get<std::string>(mode) != "nearest";
}

// How far past its input's range a cubic Resize's output reaches, as a share of that range
// on either side: the weights of an output add up to 1 and some are negative, so it lies
// within (S - 1) / 2 of the range beyond its nearer end, S the product over the axes of the
// largest sum of weight magnitudes that an output takes there. 0 for the other modes.
static double cubic_reach(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.op_type() != "Resize" || node.input_size() < 3) return 0.0;  // no cubic mode before opset 11
  const AttrValue mode = ir.get_attr(node, "mode", false);
  if (!std::holds_alternative<std::string>(mode) || std::get<std::string>(mode) != "cubic") return 0.0;
  session::tensor::ResizeParams p;
  p.mode = "cubic";
  p.coord = ir.get_attr_str(node, "coordinate_transformation_mode");
  p.cubic_a = ir.get_attr_float(node, "cubic_coeff_a");
  p.exclude_outside = ir.get_attr_int(node, "exclude_outside") != 0;
  const std::optional<DimList> in = ir.get_shape(node.input(0)), out = ir.get_shape(node.output(0));
  const auto values = [&](int i) {
    const std::optional<Array> c =
        node.input_size() > i && !node.input(i).empty() ? ir.get_const(node.input(i)) : std::nullopt;
    return c ? c->astype(DType::float64).to_vector<double>() : std::vector<double>{};
  };
  const std::vector<double> roi = values(1), scales = values(2);
  const size_t rank = in && !in->empty() ? in->size() : scales.size();
  if (rank == 0) return 0.0;
  double gain = 1.0;
  for (size_t d = 0; d < rank; ++d) {
    const std::optional<int64_t> n_in = in && in->size() == rank ? (*in)[d].as_int() : std::nullopt;
    const std::optional<int64_t> n_out = out && out->size() == rank ? (*out)[d].as_int() : std::nullopt;
    std::optional<double> scale;
    if (scales.size() == rank)
      scale = scales[d];
    else if (n_in && n_out && *n_in > 0)
      scale = static_cast<double>(*n_out) / static_cast<double>(*n_in);
    const bool has_roi = roi.size() == 2 * rank;
    gain *= n_in && n_out && scale ? session::tensor::resize_axis_gain(p, *n_in, *n_out, *scale, has_roi ? roi[d] : 0.0,
                                                                       has_roi ? roi[d + rank] : 1.0)
                                   : session::tensor::resize_gain_bound(p);
  }
  return (gain - 1.0) / 2.0;
}

// A scatter's output holds its updates beside its data: the data's range [l_min, l_max]
// widened, channel by channel, to the updates' first-channel range where they have one.
static void hold_updates(const QuantTab& tab, const std::string& updates, std::vector<double>& l_min,
                         std::vector<double>& l_max) {
  const auto it = tab.find(updates);
  if (it == tab.end()) return;
  const std::vector<double> u_min = get_reals(it->second, qkey::min, updates);
  const std::vector<double> u_max = get_reals(it->second, qkey::max, updates);
  if (u_min.empty() || u_max.empty()) return;
  for (double& v : l_min) v = std::min(v, u_min[0]);
  for (double& v : l_max) v = std::max(v, u_max[0]);
}

// x -> Reshape/Transpose/... -> y: x takes y's range (backward), or y and everything below
// it take x's range (forward: y without range, MaxPool with indices, an interpolating
// Resize, x read elsewhere too; a cubic Resize's widened to what calibration saw it reach,
// at most what its taps reach past it). A ScatterND's output carried forward keeps its own
// range with its updates': the data's range reaches it only where the updates leave the
// data, which its own range measured.
bool _p_adjust_no_change_node(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::string& inp = input_of(node, 0);
  const std::string& out = output_of(node, 0);
  const QuantRecord* o_par = find_record(tab, out);
  if (!o_par) return false;
  const std::string o_dtype = get_text(*o_par, qkey::dtype, out);
  const std::vector<double> o_min = get_reals(*o_par, qkey::min, out), o_max = get_reals(*o_par, qkey::max, out);

  bool forward_broadcast = o_min.empty() || o_max.empty();
  if (node.op_type() == "MaxPool" && node.output_size() >= 2) forward_broadcast = true;
  if (interpolates(ir, node)) forward_broadcast = true;
  if (ir.next_nodes(inp).size() > 1 || forward_broadcast) {
    const QuantRecord* i_par = find_record(tab, inp);
    if (!i_par) return false;
    std::string dtype = get_text(*i_par, qkey::dtype, inp);
    std::vector<double> l_min = get_reals(*i_par, qkey::min, inp), l_max = get_reals(*i_par, qkey::max, inp);
    if (node.op_type() == "ScatterND" && node.input_size() == 3) {
      if (!o_min.empty() && !o_max.empty()) {
        dtype = o_dtype;
        l_min = o_min;
        l_max = o_max;
      }
      hold_updates(tab, node.input(2), l_min, l_max);
    }
    if (const double reach = cubic_reach(ir, node); reach > 0.0)
      for (size_t c = 0; c < std::min(l_min.size(), l_max.size()); ++c) {
        const double span = l_max[c] - l_min[c];
        double lo = l_min[c] - reach * span, hi = l_max[c] + reach * span;
        // What calibration saw it reach, within that bound: the taps' worst case alone
        // coarsens every step for an overshoot the data hardly make.
        if (!o_min.empty() && !o_max.empty()) {
          lo = std::max(lo, std::min(l_min[c], o_min[c < o_min.size() ? c : 0]));
          hi = std::min(hi, std::max(l_max[c], o_max[c < o_max.size() ? c : 0]));
        }
        l_min[c] = lo;
        l_max[c] = hi;
      }
    return cover_and_forbid(ir, tab, node, get_connected_operands(ir, node, {}, WalkDir::down), dtype, l_min, l_max,
                            forbid);
  }
  return _update_tab(ir, tab, inp, o_dtype, o_min, o_max, forbid);
}

// ---- Relu and Clip ----------------------------------------------------------------------------

// x -> Relu/Clip -> y, x read by this node alone: x takes y's range.
bool _p_adjust_relu(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::string& inp = input_of(node, 0);
  if (operand_of(ir, inp, node).outputs.size() > 1) return false;
  const std::string& out = output_of(node, 0);
  const QuantRecord* par = find_record(tab, out);
  if (!par) return false;
  return _update_tab(ir, tab, inp, get_text(*par, qkey::dtype, out), get_reals(*par, qkey::min, out),
                     get_reals(*par, qkey::max, out), forbid);
}

// ---- masked softmax -----------------------------------------------------------------------------

// Softmax(pass-through*(Where(cond, x, y)))  or  Softmax(pass-through*(Mul(m, Sub(x, y)) + y)),
// one of x, y a fill constant: a fill far below the scores v is raised to min(0, v_min) - 10
// in the ranges of the select's path.
static bool adjust_select_softmax(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  static constexpr std::string_view kAlsoPassing[] = {"AveragePool", "GlobalAveragePool", "Relu",
                                                      "Clip",        "uxDtypeCast",       "Cast"};
  const onnx::NodeProto* cur = &node;
  const onnx::NodeProto* where = nullptr;
  std::vector<std::string> other_out;
  // Each step moves to a producer; more steps than nodes only happen in a cycle.
  for (int steps = 0;; ++steps) {
    const auto pre = ir.pre_nodes(*cur);
    if (pre.empty() || steps > ir.node().size()) return false;
    cur = pre[0];
    if (cur->op_type() == "Where") {
      where = cur;
      break;
    }
    if (cur->op_type() == "Add") break;
    if (!in_ops(no_change_node, cur->op_type()) && !in_ops(kAlsoPassing, cur->op_type())) return false;
    other_out.push_back(output_of(*cur, 0));
  }

  std::string x, y, add_out, mul_out, sub_out;
  if (where) {
    if (where->input_size() < 3) return false;
    x = where->input(1);
    y = where->input(2);
    add_out = output_of(*where, 0);
  } else {
    const onnx::NodeProto& add = *cur;
    if (add.input_size() < 2) return false;
    y = add.input(1);
    add_out = output_of(add, 0);
    mul_out = add.input(0);
    const auto mul = ir.pre_nodes(mul_out);
    if (mul.empty() || mul[0]->op_type() != "Mul" || mul[0]->input_size() < 2) return false;
    sub_out = mul[0]->input(1);
    const auto sub = ir.pre_nodes(sub_out);
    if (sub.empty() || sub[0]->op_type() != "Sub" || sub[0]->input_size() < 2) return false;
    if (sub[0]->input(1) != y) return false;
    x = sub[0]->input(0);
  }

  std::string c, v;
  if (ir.is_const(x)) {
    c = x;
    v = y;
  } else if (ir.is_const(y)) {
    c = y;
    v = x;
  } else {
    return false;
  }
  const std::optional<Array> c_arr = ir.get_const(c);
  if (!c_arr || c_arr->size() == 0) return false;
  const std::vector<double> c_val = c_arr->astype(DType::float64).to_vector<double>();
  double c_lo = c_val[0], c_hi = c_val[0];
  for (double e : c_val) {
    if (std::isnan(e)) return false;  // numpy's min is NaN then: below no bound
    c_lo = std::min(c_lo, e);
    c_hi = std::max(c_hi, e);
  }
  const QuantRecord* v_par = find_record(tab, v);
  if (!v_par) return false;
  const std::vector<double> v_mins = get_reals(*v_par, qkey::min, v), v_maxs = get_reals(*v_par, qkey::max, v);
  if (v_mins.empty() || v_maxs.empty()) return false;
  const double v_min = v_mins[0], v_max = v_maxs[0];
  const double m0 = v_min < 0.0 ? v_min : 0.0;
  if (!(c_lo < m0 - 10)) return false;
  const double c_val_min_new = m0 - 10;

  if (!tab.contains(c)) {
    QuantRecord rec = *v_par;  // dtype, method, type and every other field of the scores
    set_text(rec, qkey::name, c);
    set_reals(rec, qkey::min, {c_val_min_new});
    set_reals(rec, qkey::max, {std::max(c_hi, c_val_min_new)});
    set_reals(rec, qkey::ori_min, {c_lo});
    set_reals(rec, qkey::ori_max, {c_hi});
    tab.insert_or_assign(c, std::move(rec));
  }

  std::vector<std::string> update =
      where ? std::vector<std::string>{add_out} : std::vector<std::string>{sub_out, mul_out, add_out};
  update.insert(update.end(), other_out.begin(), other_out.end());
  bool updated = false;
  for (const std::string& t : update) {
    const QuantRecord* par = find_record(tab, t);
    if (!par) continue;
    double val_min, val_max;
    if (!where && (t == sub_out || t == mul_out)) {
      if (c == x) {  // fill - scores
        val_min = c_val_min_new - v_max;
        val_max = c_val_min_new - v_min;
      } else {  // scores - fill
        val_min = v_min - c_val_min_new;
        val_max = v_max - c_val_min_new;
      }
      if (t == mul_out) {  // the mask's zeros
        if (val_max < 0.0) val_max = 0.0;
        if (val_min > 0.0) val_min = 0.0;
      }
    } else {
      const std::vector<double> t_max = get_reals(*par, qkey::max, t);
      if (t_max.empty()) continue;
      val_min = c_val_min_new;
      val_max = std::max(t_max[0], c_val_min_new);
    }
    if (_update_tab(ir, tab, t, get_text(*par, qkey::dtype, t), {val_min}, {val_max}, forbid)) updated = true;
  }
  return updated;
}

bool _p_adjust_where_softmax(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  // uxSDPAttention holds its scores, mask and softmax within: only the additive form.
  const bool select = node.op_type() != "uxSDPAttention" && adjust_select_softmax(ir, node, tab, forbid);
  const bool additive = _p_adjust_additive_mask(ir, node, tab, forbid);
  return select || additive;
}

// ---- HardSwish ----------------------------------------------------------------------------------

// HardSwish(x) is 0 for x <= -3: x's lower bound is raised to -3.
bool _p_adjust_hardswish(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::string& inp = input_of(node, 0);
  if (has_other_readers(ir, inp)) return false;
  const QuantRecord* i_par = find_record(tab, inp);
  if (!i_par) return false;
  const std::vector<double> mn = get_reals(*i_par, qkey::min, inp), mx = get_reals(*i_par, qkey::max, inp);
  if (mn.empty() || mx.empty()) return false;
  const double in_min = -3.0 < mn[0] ? mn[0] : -3.0, in_max = mx[0];
  const std::string dtype = get_text(*i_par, qkey::dtype, inp);

  bool updated = false;
  if (const onnx::NodeProto* bn = scaling_bn(ir, node); bn && mn[0] != 0.0) {
    const double in_min_scale = in_min / mn[0];
    if (in_min_scale < 1.0) updated = scale_bn_input(tab, *bn, forbid, in_min_scale, std::nullopt);
  }
  const bool changed = _update_tab(ir, tab, inp, dtype, {in_min}, {in_max}, forbid);
  return changed || updated;
}

// ---- Tanh, Sigmoid and HardSigmoid --------------------------------------------------------------

namespace {

constexpr double SIGMOID_MAX_IN = 7.0;
constexpr double TANH_MAX_IN = 3.2;

// The range [lo, hi] of a Tanh's output with its ends -1 (`low`) and 1 (`high`) set, so that
// the grid of the record's format holds them as levels beside 0, as the grid of a Sigmoid's
// [0, 1] holds its ends: an asymmetric integer grid takes a step of 1 / m for a whole m (127
// over eight bits: tanh(3.2) = 0.99668 rounds to 1), its other end pushed out to its last
// level; a symmetric or fixed-point grid holds +-1 over a range of magnitude 1.
std::pair<double, double> tanh_levels(const QuantRecord& par, const std::string& name, double lo, double hi, bool low,
                                      bool high) {
  if (low) lo = -1.0;
  if (high) hi = 1.0;
  const std::string dtype = get_text(par, qkey::dtype, name);
  if (!is_narrow_int_dtype(dtype) || find_text(par, qkey::qtype).value_or(std::string(qval::asym)) != qval::asym)
    return {lo, hi};
  auto [d_min, d_max] = get_dtype_min_max(dtype);
  if (get_flag(par, qkey::narrow_range)) ++d_min;
  const double width = static_cast<double>(d_max - d_min);
  // Taken again from a range it gave, the step stays: the quotient is m up to a rounding.
  constexpr double kWhole = 1e-9;
  if (high && lo < 0.0) {
    const double m = std::floor(width / (1.0 - lo) + kWhole);
    return {1.0 - width / m, 1.0};
  }
  if (low && hi > 0.0) {
    const double m = std::floor(width / (1.0 + hi) + kWhole);
    return {-1.0, width / m - 1.0};
  }
  return {lo, hi};
}

// The step of the grid of eight bits or fewer that the record takes over [lo, hi]; none for
// wider formats and those without a grid.
std::optional<double> narrow_grid_step(const QuantRecord& par, const std::string& name, double lo, double hi) {
  const std::string dtype = get_text(par, qkey::dtype, name);
  if (!is_narrow_int_dtype(dtype)) return std::nullopt;
  const auto [d_min, d_max] = get_dtype_min_max(dtype);
  const std::string qtype = find_text(par, qkey::qtype).value_or(std::string(qval::asym));
  if (d_max - d_min > 255 || (qtype != qval::asym && qtype != qval::sym)) return std::nullopt;
  return _cal_scale_zp_min_max(lo, hi, dtype, qtype, get_flag(par, qkey::narrow_range)).scale;
}

// The ends of a Tanh's window: -TANH_MAX_IN and TANH_MAX_IN, where tanh rounds to -1 and 1 on
// steps of 1 / 127. An end that the input's range [mn, mx] reaches past, on an output grid of
// eight bits or fewer whose steps are too fine for that (tanh_levels gives the output's range;
// an output of one sign takes steps of 1 / 255), moves out to where tanh lies as near its end,
// in half steps of that grid, as tanh(TANH_MAX_IN) on steps of 1 / 127: the saturated input
// then gives -1 or 1, as in the float model.
std::pair<double, double> tanh_window(const QuantTab& tab, const std::string& out, double mn, double mx) {
  const double end = TANH_MAX_IN;
  const bool low = mn <= -end, high = mx >= end;
  const QuantRecord* o_par = find_record(tab, out);
  if ((!low && !high) || !o_par) return {-end, end};
  const std::vector<double> o_min = get_reals(*o_par, qkey::min, out), o_max = get_reals(*o_par, qkey::max, out);
  if (o_min.empty() || o_max.empty()) return {-end, end};
  const auto [lo, hi] = tanh_levels(*o_par, out, o_min[0], o_max[0], low, high);
  const std::optional<double> step = narrow_grid_step(*o_par, out, lo, hi);
  const double gap = 1.0 - std::tanh(end);  // 0.84 of half a step of 1 / 127
  if (!step || gap < *step / 2) return {-end, end};
  const double wide = std::atanh(1.0 - gap * 127.0 * *step);
  return {low ? -wide : -end, high ? wide : end};
}

// A Sigmoid whose input reaches SIGMOID_MAX_IN saturates: its output range ([o_min, max(0.5,
// o_max)], or up to 1.0) is carried onto the output and the pass-through tensors below it. A
// Tanh whose input reaches -TANH_MAX_IN or TANH_MAX_IN (where tanh is within half an
// eight-bit step of -1 or 1) saturates there: its output range, that end at -1 or 1 on a grid
// that holds it (tanh_levels), is carried likewise.
bool try_forward_broadcast(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::string& inp = input_of(node, 0);
  const std::string& out = output_of(node, 0);
  const std::vector<double> i_max = get_reals(record_of(tab, inp), qkey::max, inp);
  const std::vector<double> i_min = get_reals(record_of(tab, inp), qkey::min, inp);
  const QuantRecord& o_par = record_of(tab, out);
  if (node.op_type() != "Sigmoid" && node.op_type() != "Tanh") return false;
  const std::vector<double> o_min = get_reals(o_par, qkey::min, out), o_max = get_reals(o_par, qkey::max, out);
  if (i_min.empty() || i_max.empty() || o_min.empty() || o_max.empty()) return false;
  double new_min = o_min[0], new_max;
  if (node.op_type() == "Tanh") {
    const bool low = i_min[0] <= -TANH_MAX_IN, high = i_max[0] >= TANH_MAX_IN;
    if (!low && !high) return false;
    std::tie(new_min, new_max) = tanh_levels(o_par, out, o_min[0], o_max[0], low, high);
  } else {
    new_max = o_max[0] < 0.5 ? 0.5 : o_max[0];
    if (i_max[0] >= SIGMOID_MAX_IN) new_max = 1.0;
  }
  const std::string dtype = get_text(o_par, qkey::dtype, out);
  return cover_and_forbid(ir, tab, node, get_connected_operands(ir, node, {}, WalkDir::down), dtype, {new_min},
                          {new_max}, forbid);
}

}  // namespace

// x -> Tanh / Sigmoid / HardSigmoid: x is cut to the window where the activation still moves
// ([-3.2, 3.2], [-7, 7], where alpha * x + beta runs from 0 to 1).
bool _p_adjust_tanh_sigmoid(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::string& inp = input_of(node, 0);
  if (operand_of(ir, inp, node).outputs.size() > 1) return try_forward_broadcast(ir, node, tab, forbid);

  double in_min, in_max;
  if (node.op_type() == "Tanh") {
    in_min = -TANH_MAX_IN;
    in_max = TANH_MAX_IN;
  } else if (node.op_type() == "Sigmoid") {
    in_min = -SIGMOID_MAX_IN;
    in_max = SIGMOID_MAX_IN;
  } else {
    const double alpha = ir.get_attr_float(node, "alpha"), beta = ir.get_attr_float(node, "beta");
    if (alpha == 0.0) return false;  // a constant: no window
    in_min = (0.0 - beta) / alpha;
    in_max = (1.0 - beta) / alpha;
  }

  const QuantRecord& i_par = record_of(tab, inp);
  const std::vector<double> mn = get_reals(i_par, qkey::min, inp), mx = get_reals(i_par, qkey::max, inp);
  const std::string dtype = get_text(i_par, qkey::dtype, inp);
  if (!mn.empty() && !mx.empty()) {
    if (node.op_type() == "Tanh") std::tie(in_min, in_max) = tanh_window(tab, output_of(node, 0), mn[0], mx[0]);
    auto clamp = [&](double e) {
      if (e < in_min) e = in_min;
      if (e > in_max) e = in_max;
      return e;
    };
    const double lo = clamp(mn[0]), hi = clamp(mx[0]);
    in_min = lo;
    in_max = hi;
  }

  bool updated = false;
  if (!mn.empty() && !mx.empty()) updated = pass_back(ir, node, tab, forbid, mn[0], mx[0], in_min, in_max);
  if (_update_tab(ir, tab, inp, dtype, {in_min}, {in_max}, forbid)) updated = true;
  return try_forward_broadcast(ir, node, tab, forbid) || updated;
}

// ---- LSTM -----------------------------------------------------------------------------------------

// LSTM / uxLSTM: initial_h (input 5) cut to [-1, 1]; initial_c (input 6) wholly outside
// [-2, 2] is reported. An omitted input or one without record counts as absent.
bool _p_adjust_lstm(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  if (node.input_size() > 6) {
    const std::string& inp = node.input(6);
    if (const QuantRecord* c_par = inp.empty() ? nullptr : find_record(tab, inp)) {
      const std::vector<double> mn = get_reals(*c_par, qkey::min, inp), mx = get_reals(*c_par, qkey::max, inp);
      if (!mn.empty() && !mx.empty() && (mn[0] > 2.0 || mx[0] < -2.0))
        VEXALog::w(fmt::format("{} min = {}, max = {} overflow, need range under [-2.0,2.0]", inp, float_repr(mn[0]),
                               float_repr(mx[0])));
    }
  }

  if (node.input_size() <= 5) return false;
  const std::string& inp = node.input(5);
  if (inp.empty() || has_other_readers(ir, inp)) return false;
  const QuantRecord* i_par = find_record(tab, inp);
  if (!i_par) return false;
  const std::vector<double> mn = get_reals(*i_par, qkey::min, inp), mx = get_reals(*i_par, qkey::max, inp);
  if (mn.empty() || mx.empty()) return false;
  const std::string dtype = get_text(*i_par, qkey::dtype, inp);
  const double m = mn[0], M = mx[0];
  double in_min = -1.0, in_max = 1.0;
  if (-1.0 < m) in_min = m;
  if (in_min > in_max) in_min = in_max;
  if (in_max > M) in_max = M;
  if (in_max < in_min) {  // wholly below -1: the recorded range stays
    in_min = m;
    in_max = M;
  }

  bool updated = pass_back(ir, node, tab, forbid, m, M, in_min, in_max);
  if (_update_tab(ir, tab, inp, dtype, {in_min}, {in_max}, forbid)) updated = true;
  return updated;
}

// ---- average pooling ------------------------------------------------------------------------------

// A graph of shape sets keeps its GlobalAveragePools (their Conv cascade needs a fixed map),
// and each set's model makes them the cascade that a build of fixed shapes makes at once.
static bool global_pools_become_convs(const IRGraph& ir) { return ir.dynamic_shapes && !ir.dynamic_shapes->empty(); }

// x -> AveragePool -> y (-> pass-through / pooling)*: y and the tensors below take x's range;
// an x without range takes y's. A GlobalAveragePool of a graph of shape sets counts as the
// Conv it becomes: no range crosses it.
bool _p_adjust_avgpool(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const bool global_is_conv = global_pools_become_convs(ir);
  if (global_is_conv && node.op_type() == "GlobalAveragePool") return false;
  if (node.op_type() == "Conv") {  // a convolution made from a pooling counts as that pooling
    auto h = ir.op_convert_history.find(node.name());
    if (h == ir.op_convert_history.end() ||
        (h->second.from_op != "GlobalAveragePool" && h->second.from_op != "AveragePool"))
      return false;
  }
  const std::string& inp = input_of(node, 0);
  const std::string& out = output_of(node, 0);
  const QuantRecord* i_par = find_record(tab, inp);
  std::vector<double> i_min, i_max;
  if (i_par) {
    i_min = get_reals(*i_par, qkey::min, inp);
    i_max = get_reals(*i_par, qkey::max, inp);
  }
  if (i_min.empty() || i_max.empty()) {
    const QuantRecord* o_par = find_record(tab, out);
    if (!o_par) return false;
    return _update_tab(ir, tab, inp, get_text(*o_par, qkey::dtype, out), get_reals(*o_par, qkey::min, out),
                       get_reals(*o_par, qkey::max, out), forbid);
  }
  static const std::vector<std::string_view> kPooling = {"AveragePool", "GlobalAveragePool"};
  static const std::vector<std::string_view> kLocalPooling = {"AveragePool"};
  return cover_and_forbid(ir, tab, node,
                          get_connected_operands(ir, node, global_is_conv ? kLocalPooling : kPooling, WalkDir::down),
                          get_text(*i_par, qkey::dtype, inp), i_min, i_max, forbid);
}

// ---- the table ------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kConcatSplit[] = {"Concat", "Split"};
constexpr std::string_view kRelu[] = {"Relu", "Clip"};
constexpr std::string_view kTanhSigmoid[] = {"Tanh", "Sigmoid", "HardSigmoid"};
constexpr std::string_view kAvgPool[] = {"AveragePool", "GlobalAveragePool"};
constexpr std::string_view kHardSwish[] = {"HardSwish", "uxHardSwish"};
constexpr std::string_view kLstm[] = {"LSTM", "uxLSTM"};
constexpr std::string_view kSoftmax[] = {"Softmax", "uxSoftmaxV13", "uxSDPAttention"};
constexpr std::string_view kCompared[] = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "Cast"};
}  // namespace

// The order in which the rules are tried on a node; the op-type lists are disjoint.
const std::vector<RulerEntry>& default_ruler() {
  static const std::vector<RulerEntry> ruler = {
      {"adjust_concat_split", kConcatSplit, _p_adjust_concat_split},
      {"adjust_no_change_node", no_change_node, _p_adjust_no_change_node},
      {"adjust_relu", kRelu, _p_adjust_relu},
      {"adjust_tanh_sigmoid", kTanhSigmoid, _p_adjust_tanh_sigmoid},
      {"adjust_avgpool", kAvgPool, _p_adjust_avgpool},
      {"adjust_hardswish", kHardSwish, _p_adjust_hardswish},
      {"adjust_lstm", kLstm, _p_adjust_lstm},
      {"adjust_where_softmax", kSoftmax, _p_adjust_where_softmax},
      {"adjust_compared", kCompared, _p_adjust_compared},
  };
  return ruler;
}

}  // namespace vexa
