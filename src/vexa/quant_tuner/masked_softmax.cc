// Additive attention masks: scores plus a mask that puts a fill far below them into some
// positions, in front of a softmax. Left alone, the fill sets the integer range of the sum,
// and every real score falls into one or two codes; here the fill's tensors and the sum take
// a lower bound just below the scores instead.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// How far below the scores a masked position sits, in the softmax's units (e^-10 of weight).
constexpr double kGap = 10.0;
// A kept position of a mask lies at or above this, in the softmax's units.
constexpr double kKept = -1.0;
// Nodes a mask's making is searched through before it counts as computed.
constexpr int kMaskSearch = 256;

// Nodes that carry the range of their first input to their output.
bool passes_range(std::string_view op) { return in_ops(no_change_node, op) || op == "uxDtypeCast" || op == "Cast"; }

// What a mask is made of from graph inputs and constants: selects, comparisons, logic,
// arithmetic and layout nodes, none that mixes values across positions.
// clang-format off
constexpr std::string_view kMaskOps[] = {
    "Where", "Sub", "Add", "Mul", "Div", "Neg", "Cast", "uxDtypeCast",
    "Not", "And", "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
    "Unsqueeze", "Squeeze", "Expand", "Reshape", "Flatten", "Concat", "Transpose", "Tile",
    "Identity", "Slice", "Gather", "ConstantOfShape"};
// clang-format on

const onnx::NodeProto* producer(const IRGraph& ir, const std::string& tensor) {
  const auto pre = ir.pre_nodes(tensor);
  return pre.empty() ? nullptr : pre[0];
}

// The tensor is a constant or made of graph inputs and constants through kMaskOps alone.
bool made_of_inputs(const IRGraph& ir, const std::string& tensor) {
  std::vector<std::string> todo = {tensor};
  std::unordered_set<std::string> seen;
  int visited = 0;
  while (!todo.empty()) {
    const std::string t = std::move(todo.back());
    todo.pop_back();
    if (t.empty() || !seen.insert(t).second || ir.is_const(t)) continue;
    const onnx::NodeProto* p = producer(ir, t);
    if (!p) {
      if (!ir.is_graph_input(t)) return false;
      continue;
    }
    if (++visited > kMaskSearch || !in_ops(kMaskOps, p->op_type())) return false;
    for (const std::string& in : p->input()) todo.push_back(in);
  }
  return true;
}

// The positive scalar of a Mul by a constant (either input) or of a Div by a constant
// divisor; none for any other node.
std::optional<double> positive_scale(const IRGraph& ir, const onnx::NodeProto& n, std::string* data) {
  if ((n.op_type() != "Mul" && n.op_type() != "Div") || n.input_size() != 2) return std::nullopt;
  for (int c = n.op_type() == "Div" ? 1 : 0; c < 2; ++c) {
    const std::optional<Array> k = ir.const_input(n, c);
    if (!k || k->size() != 1 || ir.is_const(n.input(1 - c))) continue;
    const double v = k->astype(DType::float64).to_vector<double>()[0];
    if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
    *data = n.input(1 - c);
    return n.op_type() == "Div" ? 1.0 / v : v;
  }
  return std::nullopt;
}

// A sum of scores and a mask in front of a softmax, as the graph shows it.
struct MaskedSum {
  const onnx::NodeProto* top = nullptr;  // Add, uxMatMul or uxSDPAttention
  std::string sum;                       // scores + mask
  // (mask, scores) operands: the Add's, in either role where both are made of inputs and
  // constants; one mask and no scores tensor for the fused forms.
  std::vector<std::pair<std::string, std::string>> operands;
  // Softmax input = gain * tensor for the tensors between the sum (first) and the softmax.
  std::vector<std::pair<std::string, double>> chain;
};

std::optional<std::string> internal_name(const onnx::NodeProto& node, std::string_view attr) {
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == attr && a.type() == onnx::AttributeProto::STRING && !a.s().empty()) return a.s();
  return std::nullopt;
}

// Add(Mul(m, Sub(x, y)), y): the arithmetic select of _p_adjust_where_softmax.
bool is_select_form(const IRGraph& ir, const onnx::NodeProto& add) {
  const onnx::NodeProto* mul = producer(ir, add.input(0));
  if (!mul || mul->op_type() != "Mul" || mul->input_size() < 2) return false;
  const onnx::NodeProto* sub = producer(ir, mul->input(1));
  return sub && sub->op_type() == "Sub" && sub->input_size() >= 2 && sub->input(1) == add.input(1);
}

// The walk up from `node` (a softmax or uxSDPAttention) to the sum; none where the graph
// holds no such form, or where a tensor on the way has another reader or is a graph output
// (its values would change for that reader too).
std::optional<MaskedSum> find_masked_sum(const IRGraph& ir, const onnx::NodeProto& node) {
  MaskedSum m;
  if (node.op_type() == "uxSDPAttention") {
    const std::optional<std::string> add = internal_name(node, "q_add");
    if (node.input_size() < 4 || node.input(3).empty() || !add || !made_of_inputs(ir, node.input(3)))
      return std::nullopt;
    m.top = &node;
    m.sum = *add;
    m.operands.emplace_back(node.input(3), "");
    m.chain.emplace_back(*add, 1.0);
    return m;
  }
  if (node.input_size() < 1) return std::nullopt;
  std::string t = node.input(0);
  double gain = 1.0;
  std::vector<std::pair<std::string, double>> up;  // softmax input first
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    if (ir.is_graph_output(t) || ir.next_nodes(t).size() != 1) return std::nullopt;
    up.emplace_back(t, gain);
    const onnx::NodeProto* p = producer(ir, t);
    if (!p || p->input_size() < 1) return std::nullopt;
    std::string data;
    if (passes_range(p->op_type())) {
      t = p->input(0);
      continue;
    }
    if (const std::optional<double> s = positive_scale(ir, *p, &data)) {
      gain *= *s;
      t = data;
      continue;
    }
    if (p->op_type() == "Add" && p->input_size() == 2) {
      if (is_select_form(ir, *p)) return std::nullopt;  // _p_adjust_where_softmax's
      for (int k = 0; k < 2; ++k)
        if (made_of_inputs(ir, p->input(k))) m.operands.emplace_back(p->input(k), p->input(1 - k));
    } else if (p->op_type() == "uxMatMul" && p->input_size() >= 3 && !p->input(2).empty() &&
               ir.get_attr_str(*p, "c_type") == "add") {
      if (made_of_inputs(ir, p->input(2))) m.operands.emplace_back(p->input(2), "");
    } else {
      return std::nullopt;
    }
    if (m.operands.empty()) return std::nullopt;
    m.top = p;
    m.sum = t;
    m.chain.assign(up.rbegin(), up.rend());
    return m;
  }
  return std::nullopt;
}

// First-channel (min, max) of an integer record; none for another record or no range.
std::optional<std::pair<double, double>> int_range(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end() || !is_quant_dtype(get_text(it->second, qkey::dtype, name))) return std::nullopt;
  const std::vector<double> mn = get_reals(it->second, qkey::min, name), mx = get_reals(it->second, qkey::max, name);
  if (mn.empty() || mx.empty() || std::isnan(mn[0]) || std::isnan(mx[0])) return std::nullopt;
  return std::pair(mn[0], mx[0]);
}

// The scores' range in the sum's units (`scores`: the Add's scores operand).
std::optional<std::pair<double, double>> scores_range(const IRGraph& ir, const MaskedSum& m, const std::string& scores,
                                                      const QuantTab& tab, const Forbid& forbid) {
  if (m.top->op_type() == "Add") return int_range(tab, scores);
  if (m.top->op_type() == "uxMatMul") {
    if (!forbid.product_ranges) return std::nullopt;
    auto it = forbid.product_ranges->find(m.top->output(0));
    if (it == forbid.product_ranges->end()) return std::nullopt;
    return it->second;
  }
  const std::optional<std::string> mm = internal_name(*m.top, "q_matmul");
  const auto s = mm ? int_range(tab, *mm) : std::nullopt;
  if (!s) return std::nullopt;
  const double scale = ir.get_attr_float(*m.top, "scale");
  const double a = s->first * scale, b = s->second * scale;
  return std::pair(std::min(a, b), std::max(a, b));
}

// The mask's lowest and highest value: a constant's own, else its record's.
std::optional<std::pair<double, double>> mask_values(const IRGraph& ir, const std::string& mask, const QuantTab& tab) {
  if (const std::optional<Array> c = ir.get_const(mask)) {
    if (c->size() == 0 || !is_float_dtype(c->dtype())) return std::nullopt;
    const Extremes e = min_max(*c);
    if (std::isnan(e.min)) return std::nullopt;
    return std::pair(e.min, e.max);
  }
  return int_range(tab, mask);
}

// [lo, max(own max, lo)] into the record of `t` (an integer record alone).
bool raise_floor(const IRGraph& ir, QuantTab& tab, const std::string& t, double lo, Forbid& forbid) {
  const auto r = int_range(tab, t);
  if (!r) return false;
  return _update_tab(ir, tab, t, get_text(tab.at(t), qkey::dtype, t), {lo}, {std::max(r->second, lo)}, forbid);
}

// The lowest of `lo` and the bounds asked of `t` before in this run.
double floor_of(Forbid& forbid, const std::string& t, double lo) {
  auto [it, added] = forbid.mask_floors.try_emplace(t, lo);
  if (!added) it->second = std::min(it->second, lo);
  return it->second;
}

// The recorded fill constants of the node that makes a mask of lower bound `lo`: the
// branches of a Where, or the factor of a Mul whose other operand lies in [0, h] (a keep or
// pad mask times the fill), which takes lo / h. Their own ranges would otherwise reach the
// fill itself (finfo.min: its dequantised codes overflow to -inf, and 0 * -inf is NaN).
bool lower_fill_consts(const IRGraph& ir, QuantTab& tab, const onnx::NodeProto& p, double lo, Forbid& forbid) {
  bool changed = false;
  const auto lower = [&](const std::string& c, double floor) {
    const auto v = ir.is_const(c) ? mask_values(ir, c, tab) : std::nullopt;
    if (v && v->first < floor && raise_floor(ir, tab, c, floor_of(forbid, c, floor), forbid)) changed = true;
  };
  if (p.op_type() == "Where" && p.input_size() == 3) {
    lower(p.input(1), lo);
    lower(p.input(2), lo);
  } else if (p.op_type() == "Mul" && p.input_size() == 2) {
    for (int k = 0; k < 2; ++k) {
      const auto other = int_range(tab, p.input(1 - k));
      if (other && other->first >= 0.0 && other->second > 0.0) lower(p.input(k), lo / other->second);
    }
  }
  return changed;
}

// The mask and its pass-through producers take `lo` (or a lower bound another sum asked of
// them in this run); a constant without record gets one, copied from `like`.
bool lower_mask(const IRGraph& ir, QuantTab& tab, const std::string& mask, double lo, const QuantRecord& like,
                Forbid& forbid) {
  bool changed = false;
  std::string t = mask;
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    const double f = floor_of(forbid, t, lo);
    if (const std::optional<Array> c = ir.get_const(t); c && !tab.contains(t)) {
      if (const auto v = mask_values(ir, t, tab)) {
        QuantRecord rec = like;
        set_text(rec, qkey::name, t);
        set_reals(rec, qkey::min, {f});
        set_reals(rec, qkey::max, {std::max(v->second, f)});
        set_reals(rec, qkey::ori_min, {std::isfinite(v->first) ? v->first : f});
        set_reals(rec, qkey::ori_max, {v->second});
        tab.insert_or_assign(t, std::move(rec));
        changed = true;
      }
    } else if (raise_floor(ir, tab, t, f, forbid)) {
      changed = true;
    }
    const onnx::NodeProto* p = producer(ir, t);
    if (!p || p->input_size() < 1) break;
    if (passes_range(p->op_type())) {
      t = p->input(0);
      continue;
    }
    if (lower_fill_consts(ir, tab, *p, f, forbid)) changed = true;
    break;
  }
  return changed;
}

}  // namespace

bool _p_adjust_additive_mask(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::optional<MaskedSum> m = find_masked_sum(ir, node);
  if (!m || !int_range(tab, m->sum)) return false;
  const double gain = m->chain.front().second;  // softmax input = gain * sum
  for (const auto& [mask_name, scores_name] : m->operands) {
    const auto scores = scores_range(ir, *m, scores_name, tab, forbid);
    const auto mask = mask_values(ir, mask_name, tab);
    if (!scores || !mask) continue;
    const double bound = std::min(0.0, gain * scores->first) - kGap;  // softmax units
    const double lo = bound / gain;                                   // the sum's units
    if (!std::isfinite(lo) || !(mask->first < lo) || !(gain * mask->second >= kKept)) continue;
    // Scores + (lo - highest score) lie at or below lo, where the sum's range then starts.
    const double mask_lo = lo - std::max(0.0, scores->second);
    bool changed = lower_mask(ir, tab, mask_name, mask_lo, QuantRecord(tab.at(m->sum)), forbid);
    for (const auto& [t, g] : m->chain)
      if (raise_floor(ir, tab, t, bound / g, forbid)) changed = true;
    return changed;
  }
  return false;
}

std::vector<const onnx::NodeProto*> masked_products(const IRGraph& ir) {
  std::vector<const onnx::NodeProto*> out;
  for (const onnx::NodeProto& n : ir.node()) {
    if (n.op_type() != "Softmax" && n.op_type() != "uxSoftmaxV13") continue;
    const std::optional<MaskedSum> m = find_masked_sum(ir, n);
    if (m && m->top->op_type() == "uxMatMul" && std::find(out.begin(), out.end(), m->top) == out.end())
      out.push_back(m->top);
  }
  return out;
}

void warn_masked_softmax_ranges(const IRGraph& ir, const QuantTab& tab) {
  for (const onnx::NodeProto& n : ir.node()) {
    std::string t;
    if (n.op_type() == "Softmax" || n.op_type() == "uxSoftmaxV13") {
      if (n.input_size() > 0) t = n.input(0);
    } else if (n.op_type() == "uxSDPAttention") {
      t = internal_name(n, "q_add").value_or("");
    }
    if (t.empty()) continue;
    const auto r = int_range(tab, t);
    if (!r) continue;
    const std::string dtype = get_text(tab.at(t), qkey::dtype, t);
    if (dtype != "int8" && dtype != "int4") continue;
    const double step = (r->second - r->first) / (dtype == "int8" ? 255.0 : 15.0);
    if (!(r->first < -1000.0) || !(step > 0.5)) continue;
    VEXALog::w(fmt::format(
        "The scores '{}' of {} '{}' range over [{:g}, {:g}]: a mask far below them sets this range, and at {} steps "
        "of {:g} the real scores fall into a few codes, which flattens the softmax. Set quantized_hybrid_level=1 in "
        "config, or give '{}' int16 (or float16) under custom_quantize_layers between hybrid_quantization_step1 "
        "and hybrid_quantization_step2.",
        t, n.op_type(), n.name(), r->first, r->second, dtype, step, t));
  }
}

}  // namespace vexa
