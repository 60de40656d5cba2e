// Additive attention masks: scores plus a mask that puts a fill far below them into some
// positions, in front of a softmax. Left alone, the fill sets the integer range of the sum,
// and every real score falls into one or two codes; here the fill's tensors and the sum take
// a lower bound just below the scores instead. The way from the scores to the softmax may
// hold several masks (a causal select, then an added padding mask) and a clamp far below the
// scores; every fill on it ends at the bound.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/text.h"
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
// A softmax input of 8 bits or fewer reaching below this with steps above kWideStep is one a
// mask still stretches.
constexpr double kStretched = -1000.0;
constexpr double kWideStep = 0.5;

// Nodes that carry the range of their first input to their output.
bool passes_range(std::string_view op) { return in_ops(no_change_node, op) || op == "uxDtypeCast" || op == "Cast"; }

// What a mask is made of from graph inputs and constants: selects, comparisons, logic,
// arithmetic and layout nodes, none that mixes values across positions.
// clang-format off
constexpr std::string_view kMaskOps[] = {
    "Where", "Sub", "Add", "Mul", "Div", "Neg", "Cast", "uxDtypeCast",
    "Not", "And", "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
    "Unsqueeze", "Squeeze", "Expand", "Reshape", "Flatten", "Concat", "Transpose", "Tile",
    "Identity", "Slice", "Gather", "ConstantOfShape", "ScatterND", "Max", "Min", "Clip"};
// Of those, the ones whose output holds values of their first input, and those that give 0 or 1.
constexpr std::string_view kLayoutOps[] = {
    "Cast", "uxDtypeCast", "Unsqueeze", "Squeeze", "Expand", "Reshape", "Flatten", "Transpose", "Tile",
    "Identity", "Slice", "Gather"};
constexpr std::string_view kTruthOps[] = {
    "Not", "And", "Or", "Xor", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"};
// clang-format on

using Span = std::pair<double, double>;  // lowest and highest value

const onnx::NodeProto* producer(const IRGraph& ir, const std::string& tensor) {
  const auto pre = ir.pre_nodes(tensor);
  return pre.empty() ? nullptr : pre[0];
}

// A reduction of booleans or integers (torch's all and any of a mask: a count of its
// negation compared): it mixes positions of a mask alone.
bool reduces_a_mask(const IRGraph& ir, const onnx::NodeProto& p) {
  static constexpr std::string_view kReduce[] = {"ReduceSum", "ReduceMin", "ReduceMax", "ReduceProd"};
  if (!in_ops(kReduce, p.op_type()) || p.input_size() < 1) return false;
  const std::optional<DType> d = ir.get_dtype(p.input(0));
  return d && !is_float_dtype(*d);
}

// The tensor is a constant or made of graph inputs and constants through kMaskOps and
// reductions of booleans or integers alone.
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
    if (++visited > kMaskSearch || (!in_ops(kMaskOps, p->op_type()) && !reduces_a_mask(ir, *p))) return false;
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

// A constant's lowest and highest value; none for another tensor, an empty or non-numeric
// constant or one holding a NaN.
std::optional<Span> const_values(const IRGraph& ir, const std::string& t) {
  const std::optional<Array> c = ir.get_const(t);
  if (!c || c->size() == 0 || (!is_float_dtype(c->dtype()) && !is_integer_dtype(c->dtype()))) return std::nullopt;
  const Extremes e = min_max(is_float_dtype(c->dtype()) ? *c : c->astype(DType::float64));
  if (std::isnan(e.min) || std::isnan(e.max)) return std::nullopt;
  return Span(e.min, e.max);
}

// The constant operand of Max(x, c) or the lower bound of Clip(x, c, ...); `data` takes x.
std::optional<std::string> clamp_bound(const IRGraph& ir, const onnx::NodeProto& n, std::string* data) {
  if (n.op_type() == "Max" && n.input_size() == 2) {
    for (int c = 0; c < 2; ++c)
      if (ir.is_const(n.input(c)) && !ir.is_const(n.input(1 - c))) {
        *data = n.input(1 - c);
        return n.input(c);
      }
  } else if (n.op_type() == "Clip" && n.input_size() >= 2 && ir.is_const(n.input(1)) && !ir.is_const(n.input(0))) {
    *data = n.input(0);
    return n.input(1);
  }
  return std::nullopt;
}

// The branch of Where(cond, x, y) that is no constant while the other is; `fill` takes the
// constant.
std::optional<std::string> select_scores(const IRGraph& ir, const onnx::NodeProto& n, std::string* fill) {
  if (n.op_type() != "Where" || n.input_size() != 3) return std::nullopt;
  for (int k = 1; k <= 2; ++k)
    if (ir.is_const(n.input(k)) && !ir.is_const(n.input(3 - k))) {
      *fill = n.input(k);
      return n.input(3 - k);
    }
  return std::nullopt;
}

// First-channel (min, max) of an integer record; none for another record or no range.
std::optional<Span> int_range(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end() || !is_quant_dtype(get_text(it->second, qkey::dtype, name))) return std::nullopt;
  const std::vector<double> mn = get_reals(it->second, qkey::min, name), mx = get_reals(it->second, qkey::max, name);
  if (mn.empty() || mx.empty() || std::isnan(mn[0]) || std::isnan(mx[0])) return std::nullopt;
  return Span(mn[0], mx[0]);
}

// The first-channel extremes the calibration measured for `name` (its range where the record
// holds none).
std::optional<Span> measured(const QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) return std::nullopt;
  for (const auto& [lo_key, hi_key] : {std::pair(qkey::ori_min, qkey::ori_max), std::pair(qkey::min, qkey::max)}) {
    const Value* lo = find_key(it->second, lo_key);
    const Value* hi = find_key(it->second, hi_key);
    if (!lo || !hi || !lo->is_list() || !hi->is_list() || lo->as_list().empty() || hi->as_list().empty()) continue;
    const std::vector<double> mn = get_reals(it->second, lo_key, name), mx = get_reals(it->second, hi_key, name);
    if (std::isnan(mn[0]) || std::isnan(mx[0])) return std::nullopt;
    return Span(mn[0], mx[0]);
  }
  return std::nullopt;
}

// ---- the values a mask's making can take --------------------------------------------------

// `v` rounded to float32, as the model computes it (beyond its range: an infinity).
double as_float32(double v) {
  if (std::fabs(v) >= 0x1.ffffffp127) return std::copysign(std::numeric_limits<double>::infinity(), v);
  return static_cast<double>(static_cast<float>(v));
}

// The span of the corners that are numbers (0 * inf is left out), in float32.
std::optional<Span> span_of(std::initializer_list<double> corners) {
  std::optional<Span> s;
  for (double c : corners) {
    if (std::isnan(c)) continue;
    c = as_float32(c);
    s = s ? Span(std::min(s->first, c), std::max(s->second, c)) : Span(c, c);
  }
  return s;
}

std::optional<Span> join(const std::optional<Span>& a, const std::optional<Span>& b) {
  if (!a || !b) return std::nullopt;
  return Span(std::min(a->first, b->first), std::max(a->second, b->second));
}

// What the tensors of a mask's making can hold: constants their values, booleans and truth
// tests 0 or 1, the arithmetic and layout nodes what their inputs give (joined with what the
// calibration measured of the tensor); a tensor it cannot follow (a graph input of numbers, a
// node of another kind, the search spent) what the calibration measured and 0, which every
// integer range holds; none without either. So a padding mask that no calibration sample
// filled still shows its fill.
class Making {
 public:
  Making(const IRGraph& ir, const QuantTab& tab) : ir_(ir), tab_(tab) {}

  std::optional<Span> values(const std::string& t) {
    if (auto it = memo_.find(t); it != memo_.end()) return it->second;
    memo_.emplace(t, std::nullopt);  // a cycle meets none
    order_.push_back(t);
    std::optional<Span> v;
    if (ir_.is_const(t)) {
      v = const_values(ir_, t);
    } else {
      v = computed(t);
      const std::optional<Span> rec = measured(tab_, t);
      if (v && rec)
        v = join(v, rec);
      else if (rec)
        v = Span(std::min(rec->first, 0.0), std::max(rec->second, 0.0));
    }
    memo_[t] = v;
    return v;
  }

  // Meets every tensor `t` is made of through kMaskOps (conditions of selects too).
  void meet_all(const std::string& t) {
    std::vector<std::string> todo = {t};
    std::unordered_set<std::string> seen;
    for (int visited = 0; !todo.empty() && visited <= kMaskSearch; ++visited) {
      const std::string u = std::move(todo.back());
      todo.pop_back();
      if (u.empty() || !seen.insert(u).second) continue;
      values(u);
      const onnx::NodeProto* p = ir_.is_const(u) ? nullptr : producer(ir_, u);
      if (p && in_ops(kMaskOps, p->op_type()))
        for (const std::string& in : p->input()) todo.push_back(in);
    }
  }

  // The tensors met, in the order first met.
  const std::vector<std::string>& tensors() const { return order_; }

 private:
  std::optional<Span> computed(const std::string& t) {
    if (ir_.get_dtype(t) == DType::bool_) return Span(0.0, 1.0);
    const onnx::NodeProto* p = producer(ir_, t);
    if (!p || --budget_ < 0 || !in_ops(kMaskOps, p->op_type()) || p->input_size() < 1) return std::nullopt;
    const std::string& op = p->op_type();
    if (in_ops(kTruthOps, op)) return Span(0.0, 1.0);
    if (in_ops(kLayoutOps, op)) return values(p->input(0));
    if (op == "Concat") {
      std::optional<Span> s = values(p->input(0));
      for (int k = 1; k < p->input_size(); ++k) s = join(s, values(p->input(k)));
      return s;
    }
    if (op == "Where") return p->input_size() == 3 ? join(values(p->input(1)), values(p->input(2))) : std::nullopt;
    if (op == "ScatterND") return p->input_size() == 3 ? join(values(p->input(0)), values(p->input(2))) : std::nullopt;
    if (op == "Clip") return clipped(*p);
    if (op == "Neg") {
      const auto a = values(p->input(0));
      return a ? span_of({-a->second, -a->first}) : std::nullopt;
    }
    if (p->input_size() != 2) return std::nullopt;
    const auto a = values(p->input(0)), b = values(p->input(1));
    if (!a || !b) return std::nullopt;
    const auto [a0, a1] = *a;
    const auto [b0, b1] = *b;
    if (op == "Add") return span_of({a0 + b0, a1 + b1});
    if (op == "Sub") return span_of({a0 - b1, a1 - b0});
    if (op == "Mul") return span_of({a0 * b0, a0 * b1, a1 * b0, a1 * b1});
    if (op == "Div" && (b0 > 0.0 || b1 < 0.0)) return span_of({a0 / b0, a0 / b1, a1 / b0, a1 / b1});
    if (op == "Max") return Span(std::max(a0, b0), std::max(a1, b1));
    if (op == "Min") return Span(std::min(a0, b0), std::min(a1, b1));
    return std::nullopt;
  }

  // Clip(x, lo, hi) of constant bounds (either left out).
  std::optional<Span> clipped(const onnx::NodeProto& p) {
    std::optional<Span> s = values(p.input(0));
    for (int k = 1; s && k < p.input_size() && k < 3; ++k) {
      if (p.input(k).empty()) continue;
      const std::optional<Span> b = ir_.is_const(p.input(k)) ? const_values(ir_, p.input(k)) : std::nullopt;
      if (!b) return std::nullopt;
      const double v = k == 1 ? b->first : b->second;
      s = k == 1 ? Span(std::max(s->first, v), std::max(s->second, v))
                 : Span(std::min(s->first, v), std::min(s->second, v));
    }
    return s;
  }

  const IRGraph& ir_;
  const QuantTab& tab_;
  std::unordered_map<std::string, std::optional<Span>> memo_;
  std::vector<std::string> order_;
  int budget_ = kMaskSearch;
};

// ---- the way from the scores to the softmax -----------------------------------------------

// One node on the way: it writes `out` (softmax input = gain * out) from the scores operand
// `in`; a sum adds the mask `fill`, a select puts the constant `fill` into some positions, a
// clamp raises its input to the constant `fill`.
struct Link {
  enum class Kind { pass, clamp, sum, select } kind;
  std::string out, in, fill;
  double gain = 1.0;     // of `out`
  double in_gain = 1.0;  // of `in`
};

// A sum of scores and a mask in front of a softmax, as the graph shows it.
struct MaskedSum {
  const onnx::NodeProto* top = nullptr;  // Add, uxMatMul or uxSDPAttention
  std::string sum;                       // scores + mask
  // (mask, scores) operands: the Add's, in either role where both are made of inputs and
  // constants; one mask and no scores tensor for the fused forms.
  std::vector<std::pair<std::string, std::string>> operands;
  // The nodes between the sum and the softmax, the softmax's input first; the sum last.
  std::vector<Link> links;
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

// The node making `t` as a link that passes its scores on (a pass-through node, a scale by a
// positive constant, a clamp by a constant); none for another node.
std::optional<Link> passing_link(const IRGraph& ir, const std::string& t, double gain) {
  const onnx::NodeProto* p = producer(ir, t);
  if (!p || p->input_size() < 1) return std::nullopt;
  Link l{Link::Kind::pass, t, "", "", gain, gain};
  if (passes_range(p->op_type())) {
    l.in = p->input(0);
  } else if (const std::optional<double> s = positive_scale(ir, *p, &l.in)) {
    l.in_gain = gain * *s;
  } else if (const std::optional<std::string> c = clamp_bound(ir, *p, &l.in)) {
    l.kind = Link::Kind::clamp;
    l.fill = *c;
  } else {
    return std::nullopt;
  }
  return l;
}

// A tensor the rule may change: one reader, no graph output (its values would change for
// another reader too).
bool own_tensor(const IRGraph& ir, const std::string& t) {
  return !ir.is_graph_output(t) && ir.next_nodes(t).size() == 1;
}

// The walk up from `node` (a softmax or uxSDPAttention) to the sum; none where the graph
// holds no such form, or where a tensor on the way has another reader or is a graph output.
std::optional<MaskedSum> find_masked_sum(const IRGraph& ir, const onnx::NodeProto& node) {
  MaskedSum m;
  if (node.op_type() == "uxSDPAttention") {
    const std::optional<std::string> add = internal_name(node, "q_add");
    if (node.input_size() < 4 || node.input(3).empty() || !add || !made_of_inputs(ir, node.input(3)))
      return std::nullopt;
    m.top = &node;
    m.sum = *add;
    m.operands.emplace_back(node.input(3), "");
    m.links.push_back({Link::Kind::sum, *add, "", node.input(3)});
    return m;
  }
  if (node.input_size() < 1) return std::nullopt;
  std::string t = node.input(0);
  double gain = 1.0;
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    if (!own_tensor(ir, t)) return std::nullopt;
    if (std::optional<Link> l = passing_link(ir, t, gain)) {
      t = l->in;
      gain = l->in_gain;
      m.links.push_back(std::move(*l));
      continue;
    }
    const onnx::NodeProto* p = producer(ir, t);
    if (!p) return std::nullopt;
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
    m.links.push_back({Link::Kind::sum, t, "", "", gain, gain});
    return m;
  }
  return std::nullopt;
}

// The links above the scores operand `s` of an Add sum (gain `gain`), nearest the sum first:
// pass-through nodes, scales and clamps, further sums with a mask made of inputs and selects
// with a constant fill, while their tensors are the rule's to change. The caller takes a
// prefix that ends at a sum or select.
std::vector<Link> deeper_links(const IRGraph& ir, std::string s, double gain) {
  std::vector<Link> out;
  for (int steps = 0; steps <= ir.node().size() && own_tensor(ir, s); ++steps) {
    std::optional<Link> l = passing_link(ir, s, gain);
    if (!l) {
      const onnx::NodeProto* p = producer(ir, s);
      if (!p) break;
      Link k{Link::Kind::sum, s, "", "", gain, gain};
      if (p->op_type() == "Add" && p->input_size() == 2 && !is_select_form(ir, *p)) {
        const bool a = made_of_inputs(ir, p->input(0)), b = made_of_inputs(ir, p->input(1));
        if (a == b) break;
        k.fill = p->input(a ? 0 : 1);
        k.in = p->input(a ? 1 : 0);
      } else if (const std::optional<std::string> scores = select_scores(ir, *p, &k.fill)) {
        k.kind = Link::Kind::select;
        k.in = *scores;
      } else {
        break;
      }
      l = std::move(k);
    }
    s = l->in;
    gain = l->in_gain;
    out.push_back(std::move(*l));
  }
  return out;
}

// The scores' range in the units of the sum `m.sum` (`scores`: the Add's scores operand, or
// the innermost tensor of a longer way).
std::optional<Span> scores_range(const IRGraph& ir, const MaskedSum& m, const std::string& scores, const QuantTab& tab,
                                 const Forbid& forbid) {
  if (m.top->op_type() == "Add" || !scores.empty()) return int_range(tab, scores);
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
  return Span(std::min(a, b), std::max(a, b));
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

// A record for the constant `c` (values `v`) from `like`, starting at `lo`.
void add_const_record(QuantTab& tab, const std::string& c, const Span& v, double lo, const QuantRecord& like) {
  QuantRecord rec = like;
  set_text(rec, qkey::name, c);
  set_reals(rec, qkey::min, {lo});
  set_reals(rec, qkey::max, {std::max(v.second, lo)});
  set_reals(rec, qkey::ori_min, {std::isfinite(v.first) ? v.first : lo});
  set_reals(rec, qkey::ori_max, {v.second});
  tab.insert_or_assign(c, std::move(rec));
}

// The floors of a mask's making, from the mask down: a tensor whose values reach below its
// floor takes it, and so do the tensors its fill comes from (both branches of a Where, the
// operands of an Add less what the other adds, the factor of a Mul by a tensor in [0, h]
// divided by h, the input of a layout node).
void fill_floors(const IRGraph& ir, Making& mk, const std::string& t, double lo, Forbid& forbid,
                 std::map<std::string, double>& floors, int& budget) {
  const std::optional<Span> v = mk.values(t);
  if (!v || !(v->first < lo) || !std::isfinite(lo) || --budget < 0) return;
  const double f = floor_of(forbid, t, lo);
  auto [it, added] = floors.try_emplace(t, f);
  if (!added) {
    if (it->second <= f) return;
    it->second = f;
  }
  const onnx::NodeProto* p = ir.is_const(t) ? nullptr : producer(ir, t);
  if (!p || p->input_size() < 1) return;
  const std::string& op = p->op_type();
  if ((op == "Where" || op == "ScatterND") && p->input_size() == 3) {
    // A select's two branches; a scatter's data and updates.
    fill_floors(ir, mk, p->input(op == "Where" ? 1 : 0), f, forbid, floors, budget);
    fill_floors(ir, mk, p->input(2), f, forbid, floors, budget);
  } else if (in_ops(kLayoutOps, op) || passes_range(op)) {
    fill_floors(ir, mk, p->input(0), f, forbid, floors, budget);
  } else if (op == "Concat" || op == "Max" || op == "Min" || op == "Clip") {
    // A clamp below the floor holds what its input holds above it: the input and the bound
    // take the floor alike.
    for (const std::string& in : p->input())
      if (!in.empty()) fill_floors(ir, mk, in, f, forbid, floors, budget);
  } else if ((op == "Add" || op == "Mul") && p->input_size() == 2) {
    for (int k = 0; k < 2; ++k) {
      const std::optional<Span> other = mk.values(p->input(1 - k));
      if (!other) continue;
      if (op == "Add")
        fill_floors(ir, mk, p->input(k), f - std::max(0.0, other->second), forbid, floors, budget);
      else if (other->first >= 0.0 && other->second > 0.0)
        fill_floors(ir, mk, p->input(k), f / other->second, forbid, floors, budget);
    }
  }
}

// The mask `mask` starts at `lo` (or a lower bound another sum asked of it in this run), and
// so do the fills it is made of; every other integer record of its making takes the values it
// can hold (a pad mask that the calibration never saw masking keeps its fill). A constant
// mask without record gets one, copied from `like`.
bool lower_mask(const IRGraph& ir, QuantTab& tab, const std::string& mask, double lo, const QuantRecord& like,
                Forbid& forbid) {
  Making mk(ir, tab);
  std::map<std::string, double> floors;
  int budget = kMaskSearch;
  fill_floors(ir, mk, mask, lo, forbid, floors, budget);
  mk.meet_all(mask);
  bool changed = false;
  for (const std::string& t : std::vector<std::string>(mk.tensors())) {
    const std::optional<Span> v = mk.values(t);
    if (!v) continue;
    // The lowest floor a sum of this run asked of it, where its values reach below.
    const auto mf = forbid.mask_floors.find(t);
    const bool floored = mf != forbid.mask_floors.end() && v->first < mf->second;
    if (ir.is_const(t)) {
      if (!floored) continue;
      if (!tab.contains(t)) {
        if (t != mask) continue;
        add_const_record(tab, t, *v, mf->second, like);
        changed = true;
      } else if (raise_floor(ir, tab, t, mf->second, forbid)) {
        changed = true;
      }
      continue;
    }
    const std::optional<Span> r = int_range(tab, t);
    // A tensor that comparisons of whole numbers alone read (a select's condition is made of
    // it) holds no value of the mask: its range is theirs (_p_adjust_compared).
    if (!r || compared_on_unit_steps(ir, t)) continue;
    // Widened to what it can hold, never narrowed but for the floor.
    const double new_lo = floored ? mf->second : std::min(r->first, v->first);
    const double new_hi = std::max({r->second, v->second, new_lo});
    if ((new_lo != r->first || new_hi != r->second) &&
        _update_tab(ir, tab, t, get_text(tab.at(t), qkey::dtype, t), {new_lo}, {new_hi}, forbid))
      changed = true;
  }
  return changed;
}

// The bound a masked way asks, or none where it holds no mask that reaches below it.
struct Plan {
  double bound = 0.0;              // softmax units
  std::vector<const Link*> links;  // softmax input first, the innermost link last
};

// The links [shallow..., sum, deep[0..k)] checked against the bound that the scores under the
// last one give; none where a mask or fill does not reach below it or a clamp lies above.
std::optional<Plan> plan_of(const IRGraph& ir, const QuantTab& tab, const Forbid& forbid, Making& mk,
                            const MaskedSum& m, const std::string& mask, const std::string& scores,
                            const std::vector<Link>& deep, size_t k) {
  Plan plan;
  for (const Link& l : m.links) plan.links.push_back(&l);
  for (size_t i = 0; i < k; ++i) plan.links.push_back(&deep[i]);
  const std::string innermost = k == 0 ? scores : deep[k - 1].in;
  const double gain = k == 0 ? m.links.back().gain : deep[k - 1].in_gain;
  const auto s = scores_range(ir, m, innermost, tab, forbid);
  if (!s) return std::nullopt;
  plan.bound = std::min(0.0, gain * s->first) - kGap;
  if (!std::isfinite(plan.bound)) return std::nullopt;
  for (const Link* l : plan.links) {
    const double lo = plan.bound / l->gain;
    if (l->kind == Link::Kind::sum) {
      const std::optional<Span> v = mk.values(l == &m.links.back() ? mask : l->fill);
      if (!v || !(v->first < lo) || !(l->gain * v->second >= kKept)) return std::nullopt;
    } else if (l->kind == Link::Kind::select) {
      const std::optional<Span> v = const_values(ir, l->fill);
      if (!v || !(v->first < lo)) return std::nullopt;
    } else if (l->kind == Link::Kind::clamp) {
      const std::optional<Span> v = const_values(ir, l->fill);
      if (!v || !(v->second <= lo)) return std::nullopt;
    }
  }
  return plan;
}

// Every tensor of the way from the bound, each mask and fill below it.
bool apply_plan(const IRGraph& ir, QuantTab& tab, Forbid& forbid, const MaskedSum& m, const std::string& mask,
                const std::string& scores, const Plan& plan) {
  bool changed = false;
  for (const Link* l : plan.links)
    if (raise_floor(ir, tab, l->out, plan.bound / l->gain, forbid)) changed = true;
  // A clamp below the bound passes its input through: the input takes its range, as a Clip's does.
  for (size_t i = 0; i + 1 < plan.links.size(); ++i) {
    if (plan.links[i]->kind != Link::Kind::clamp) continue;
    const std::string& in = plan.links[i + 1]->out;
    const auto r = int_range(tab, plan.links[i]->out);
    if (r && int_range(tab, in) &&
        _update_tab(ir, tab, in, get_text(tab.at(in), qkey::dtype, in), {r->first}, {r->second}, forbid))
      changed = true;
  }
  for (const Link* link : plan.links) {
    const Link& l = *link;
    const double lo = plan.bound / l.gain;
    if (l.kind == Link::Kind::sum) {
      const bool top = &l == &m.links.back();
      // Scores + (lo - highest score) lie at or below lo, where the sum's range then starts.
      const std::string& operand = top ? scores : l.in;
      const auto s = operand.empty() ? scores_range(ir, m, "", tab, forbid) : int_range(tab, operand);
      if (!s) continue;
      const auto like = tab.find(l.out);
      if (like != tab.end() &&
          lower_mask(ir, tab, top ? mask : l.fill, lo - std::max(0.0, s->second), QuantRecord(like->second), forbid))
        changed = true;
    } else if (l.kind == Link::Kind::select || l.kind == Link::Kind::clamp) {
      const std::optional<Span> v = const_values(ir, l.fill);
      const double f = floor_of(forbid, l.fill, lo);
      if (tab.contains(l.fill)) {
        if (v && v->first < f && raise_floor(ir, tab, l.fill, f, forbid)) changed = true;
      } else if (v && l.kind == Link::Kind::select && tab.contains(l.in)) {
        add_const_record(tab, l.fill, *v, f, QuantRecord(tab.at(l.in)));
        changed = true;
      }
    }
  }
  return changed;
}

// The integer tensors that a mask stretches on the way up from the softmax input `t` (first)
// to the scores: through pass-through nodes, scales and clamps, the scores' side of a sum
// and of a select.
std::vector<std::string> stretched_way(const IRGraph& ir, const QuantTab& tab, std::string t) {
  std::vector<std::string> out;
  double gain = 1.0;
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    const auto r = int_range(tab, t);
    if (!r || !(gain * r->first < kStretched) || std::find(out.begin(), out.end(), t) != out.end()) break;
    out.push_back(t);
    if (const std::optional<Link> l = passing_link(ir, t, gain)) {
      t = l->in;
      gain = l->in_gain;
      continue;
    }
    const onnx::NodeProto* p = producer(ir, t);
    std::string fill;
    if (p && p->op_type() == "Add" && p->input_size() == 2) {
      // The scores' side: no mask made of inputs; of two such, the one reaching higher (a
      // mask keeps its positions at 0).
      const auto reach = [&](int k) {
        const auto v = made_of_inputs(ir, p->input(k)) ? std::nullopt : int_range(tab, p->input(k));
        return v ? v->second : -std::numeric_limits<double>::infinity();
      };
      const double a = reach(0), b = reach(1);
      if (std::isinf(a) && std::isinf(b)) break;
      t = p->input(a >= b ? 0 : 1);
    } else if (const std::optional<std::string> scores = p ? select_scores(ir, *p, &fill) : std::nullopt) {
      t = *scores;
    } else {
      break;
    }
  }
  return out;
}

// The masks in front of `node` whose making holds a fill far below the scores that their
// values do not reach: no calibration sample filled them, and their making does not show what
// they hold (an integer input made into a mask before it becomes float, for example). Once
// per mask (`warned`).
void warn_unfilled_masks(const IRGraph& ir, const QuantTab& tab, const onnx::NodeProto& node,
                         std::unordered_set<std::string>& warned) {
  const std::optional<MaskedSum> m = find_masked_sum(ir, node);
  if (!m) return;
  const double gain = m->links.back().gain;
  for (const auto& [mask, scores] : m->operands) {
    const std::optional<Span> rec = int_range(tab, mask);
    const std::optional<Span> s = scores_range(ir, *m, scores, tab, Forbid());
    if (!rec || !s || warned.contains(mask)) continue;
    const double lo = (std::min(0.0, gain * s->first) - kGap) / gain;
    Making mk(ir, tab);
    const std::optional<Span> v = mk.values(mask);
    if (!v || v->first < lo) continue;
    mk.meet_all(mask);
    for (const std::string& c : mk.tensors()) {
      const std::optional<Span> cv = ir.is_const(c) ? const_values(ir, c) : std::nullopt;
      if (!cv || !(cv->first < lo)) continue;
      VEXALog::w(fmt::format(
          "The mask '{}' added to the scores of {} '{}' is made with a fill of {} (the constant '{}'), but no "
          "calibration sample fills it: its range [{:g}, {:g}] holds no masked position, so at inference the fill is "
          "cut into that range and the masked positions count almost as kept. Calibrate with samples that mask "
          "some positions (padded ones, for example).",
          mask, node.op_type(), node.name(), float_repr(cv->first), c, rec->first, rec->second));
      warned.insert(mask);
      break;
    }
  }
}

}  // namespace

bool made_of_mask_ops(const IRGraph& ir, const std::string& tensor) { return made_of_inputs(ir, tensor); }

std::optional<std::pair<double, double>> mask_values(const IRGraph& ir, const QuantTab& tab,
                                                     const std::string& tensor) {
  Making mk(ir, tab);
  return mk.values(tensor);
}

bool _p_adjust_additive_mask(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  const std::optional<MaskedSum> m = find_masked_sum(ir, node);
  if (!m || !int_range(tab, m->sum)) return false;
  for (const auto& [mask_name, scores_name] : m->operands) {
    Making mk(ir, tab);
    const std::vector<Link> deep =
        m->top->op_type() == "Add" ? deeper_links(ir, scores_name, m->links.back().gain) : std::vector<Link>{};
    // The longest way that ends at a mask or select and holds, else the sum alone.
    for (size_t k = deep.size() + 1; k-- > 0;) {
      if (k > 0 && deep[k - 1].kind != Link::Kind::sum && deep[k - 1].kind != Link::Kind::select) continue;
      const std::optional<Plan> plan = plan_of(ir, tab, forbid, mk, *m, mask_name, scores_name, deep, k);
      if (plan) return apply_plan(ir, tab, forbid, *m, mask_name, scores_name, *plan);
    }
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
  std::unordered_set<std::string> unfilled;
  for (const onnx::NodeProto& n : ir.node()) {
    std::string t;
    if (n.op_type() == "Softmax" || n.op_type() == "uxSoftmaxV13") {
      if (n.input_size() > 0) t = n.input(0);
    } else if (n.op_type() == "uxSDPAttention") {
      t = internal_name(n, "q_add").value_or("");
    }
    if (t.empty()) continue;
    warn_unfilled_masks(ir, tab, n, unfilled);
    const auto r = int_range(tab, t);
    if (!r) continue;
    const std::string dtype = get_text(tab.at(t), qkey::dtype, t);
    if (dtype != "int8" && dtype != "int4") continue;
    const double step = (r->second - r->first) / (dtype == "int8" ? 255.0 : 15.0);
    // An infinite range stops the build with an error of its own.
    if (!(r->first < kStretched) || !(step > kWideStep) || !std::isfinite(step)) continue;
    // What the user sets: the tensors the mask stretches and the softmax's output, so that
    // the layers between them compute in 16 bits (uxSDPAttention: its output, for its
    // scores within).
    std::vector<std::string> names;
    if (n.op_type() != "uxSDPAttention") names = stretched_way(ir, tab, t);
    if (n.output_size() > 0) names.push_back(n.output(0));
    for (std::string& name : names) name = fmt::format("'{}'", name);
    const std::string listed = and_list(names);
    VEXALog::w(fmt::format(
        "The scores '{}' of {} '{}' range over [{:g}, {:g}]: a mask far below them sets this range, and at {} steps "
        "of {:g} the real scores fall into a few codes, which flattens the softmax. Set quantized_hybrid_level=1 in "
        "config, or give {} int16 (or float16) under custom_quantize_layers between hybrid_quantization_step1 and "
        "hybrid_quantization_step2.",
        t, n.op_type(), n.name(), r->first, r->second, dtype, step, listed));
  }
}

}  // namespace vexa
