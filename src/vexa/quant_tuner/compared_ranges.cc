// Tensors that comparisons read. A comparison takes its inputs as the records give them, and
// an integer step wider than the gaps between the values compared (a mask sum of 0, 1 and
// -10000 over int8 steps of 39) makes it answer otherwise than the float model. A tensor
// that comparisons alone read and that holds whole numbers (booleans, integer inputs and
// whole constants through arithmetic, selects and layout nodes, as masks are made) takes a
// range of unit steps that holds what it is compared with: every value then reaches the
// comparison as the float model gives it, and a value beyond the range keeps its side. A
// Cast to an integer type counts as such a reader, with every whole number the tensor can
// hold: its truncation makes the integer below of a whole number held only nearly.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "support/onnx_node.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kCompareOps[] = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"};
// Nodes whose output holds whole numbers where every input does.
constexpr std::string_view kWholeOps[] = {"Add", "Sub", "Mul", "Neg", "Abs", "Max", "Min", "Sum", "Relu", "Concat"};
// Nodes whose output holds whole numbers whatever their input.
constexpr std::string_view kRoundingOps[] = {"Floor", "Ceil", "Sign", "Round"};
// Nodes whose output holds values of their first input.
constexpr std::string_view kMoveOps[] = {"Cast",    "uxDtypeCast", "Unsqueeze", "Squeeze",        "Expand",
                                         "Reshape", "Flatten",     "Transpose", "Tile",           "Identity",
                                         "Slice",   "Gather",      "GatherND",  "GatherElements", "Clip"};
// Nodes a tensor's making is searched through before it counts as unknown.
constexpr int kSearch = 256;
// Constant values checked one by one before only a step of exactly one holds them all.
constexpr size_t kValuesChecked = 256;

bool is_comparison(const onnx::NodeProto& n) {
  if (in_ops(kCompareOps, n.op_type())) return true;
  const std::optional<DType> to = cast_target(n);
  return to && *to == DType::bool_;
}

// A Cast to an integer type truncates: a whole number its input holds only nearly (2 as 1.98)
// becomes the integer below, so every whole number must reach it as itself.
bool is_integer_cast(const onnx::NodeProto& n) {
  const std::optional<DType> to = cast_target(n);
  return to && !is_float_dtype(*to) && *to != DType::bool_;
}

// Every value a whole number (an infinity too), none NaN.
bool whole_values(const std::vector<double>& values) {
  return std::none_of(values.begin(), values.end(),
                      [](double v) { return std::isnan(v) || (std::isfinite(v) && v != std::nearbyint(v)); });
}

// Whether a tensor holds whole numbers alone, from what it is made of.
class WholeNumbers {
 public:
  explicit WholeNumbers(const IRGraph& ir) : ir_(ir) {}

  bool of(const std::string& t) {
    if (auto it = memo_.find(t); it != memo_.end()) return it->second;
    memo_[t] = false;  // a cycle, or the search spent, holds none
    const bool w = computed(t);
    memo_[t] = w;
    return w;
  }

 private:
  bool computed(const std::string& t) {
    if (t.empty()) return true;  // an input left out
    if (ir_.is_const(t)) {
      const std::optional<Array> c = ir_.get_const(t);
      return c && (!is_float_dtype(c->dtype()) || whole_values(c->to_vector<double>()));
    }
    const std::optional<DType> d = ir_.get_dtype(t);
    if (d && !is_float_dtype(*d)) return true;  // integers and booleans
    const auto pre = ir_.pre_nodes(t);
    if (pre.empty() || --budget_ < 0) return false;  // a float input of the model, or beyond the search
    const onnx::NodeProto& p = *pre[0];
    const std::string& op = p.op_type();
    if (p.input_size() == 0) return false;
    if (in_ops(kRoundingOps, op)) return true;
    if (in_ops(kMoveOps, op)) return op == "Clip" ? all_of(p, 0) : of(p.input(0));
    if (op == "Where") return p.input_size() == 3 && of(p.input(1)) && of(p.input(2));
    if (op == "ScatterND") return p.input_size() == 3 && of(p.input(0)) && of(p.input(2));
    return in_ops(kWholeOps, op) && all_of(p, 0);
  }

  bool all_of(const onnx::NodeProto& p, int from) {
    for (int k = from; k < p.input_size(); ++k)
      if (!of(p.input(k))) return false;
    return true;
  }

  const IRGraph& ir_;
  std::unordered_map<std::string, bool> memo_;
  int budget_ = kSearch;
};

// One input of a comparison and what it is compared with.
struct Compared {
  std::string tensor;
  std::vector<double> values;  // the distinct values of the other side
  std::string constant;        // the constant of the other side ("" for a Cast to bool)
};

// The input of `node` that a constant is compared with (0 for a Cast to bool, nothing for a
// Cast to an integer type); none when both inputs are tensors, or the constant holds no
// numbers.
std::optional<Compared> compared_input(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.op_type() == "Cast") {
    if (node.input_size() < 1 || ir.is_const(node.input(0))) return std::nullopt;
    return Compared{node.input(0), is_integer_cast(node) ? std::vector<double>{} : std::vector<double>{0.0}, ""};
  }
  if (node.input_size() != 2) return std::nullopt;
  for (int k = 0; k < 2; ++k) {
    if (ir.is_const(node.input(k)) || !ir.is_const(node.input(1 - k))) continue;
    const std::optional<Array> c = ir.get_const(node.input(1 - k));
    if (!c || c->size() == 0) return std::nullopt;
    std::vector<double> v = c->to_vector<double>();
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (std::any_of(v.begin(), v.end(), [](double x) { return !std::isfinite(x); })) return std::nullopt;
    return Compared{node.input(k), std::move(v), node.input(1 - k)};
  }
  return std::nullopt;
}

// A per-layer record of 4 to 16 bits with a range; none otherwise.
struct IntRecord {
  std::string dtype, qtype;
  bool narrow = false;
  double min = 0, max = 0;
};

std::optional<IntRecord> int_record(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  if (it == tab.end()) return std::nullopt;
  const QuantRecord& par = it->second;
  const std::optional<std::string> dtype = find_text(par, qkey::dtype);
  if (!dtype || !is_narrow_int_dtype(*dtype) || text_is(par, qkey::qmethod, qval::channel)) return std::nullopt;
  const std::vector<double> mn = get_reals(par, qkey::min, name), mx = get_reals(par, qkey::max, name);
  if (mn.size() != 1 || mx.size() != 1 || !std::isfinite(mn[0]) || !std::isfinite(mx[0])) return std::nullopt;
  return IntRecord{*dtype, find_text(par, qkey::qtype).value_or(std::string(qval::asym)),
                   get_flag(par, qkey::narrow_range), mn[0], mx[0]};
}

// The record's step and whether every value in `values` comes back from its codes as itself
// and lies inside its range, or beyond it only where `span` (what the tensor can hold) does
// not reach: then no whole number other than a compared one takes its code.
struct Hold {
  double step = 0;
  bool exact = false;
};

Hold holds(const IntRecord& r, const std::vector<double>& values,
           const std::optional<std::pair<double, double>>& span) {
  Hold h;
  ScaleZp sz;
  try {
    sz = _cal_scale_zp_min_max(r.min, r.max, r.dtype, r.qtype, r.narrow);
  } catch (const ValueError&) {
    return h;
  }
  h.step = sz.scale;
  if (!(sz.scale <= 1.0) || values.size() > kValuesChecked) return h;
  auto [d_min, d_max] = get_dtype_min_max(r.dtype);
  if (r.narrow || r.qtype == qval::sym) d_min = -d_max;
  const float s = static_cast<float>(sz.scale);
  for (double v : values) {
    const float q = std::clamp(std::nearbyint(static_cast<float>(v) / s) + static_cast<float>(sz.zero_point),
                               static_cast<float>(d_min), static_cast<float>(d_max));
    if (static_cast<double>((q - static_cast<float>(sz.zero_point)) * s) != v) return h;
    if (v <= sz.min && !(span && span->first >= sz.min)) return h;
    if (v >= sz.max && !(span && span->second <= sz.max)) return h;
  }
  h.exact = true;
  return h;
}

// A range of `r`'s dtype and qtype whose step is exactly one, holding [lo - 1, hi + 1]
// (lo, hi: the compared values) and, where it fits, all of `span`; else centred on them.
std::optional<std::pair<double, double>> unit_window(const IntRecord& r, double lo, double hi,
                                                     const std::optional<std::pair<double, double>>& span) {
  auto [d_min, d_max] = get_dtype_min_max(r.dtype);
  if (r.narrow) ++d_min;
  const double width = static_cast<double>(d_max - d_min);
  // The parameters hold 0 in every range.
  const double need_lo = std::min(0.0, lo - 1.0), need_hi = std::max(0.0, hi + 1.0);
  if (r.qtype == qval::asym) {
    if (need_hi - need_lo > width) return std::nullopt;
    double start;
    if (span && std::isfinite(span->first) && std::isfinite(span->second) && span->second - span->first <= width)
      start = std::floor(span->first);
    else
      start = std::floor((lo + hi) / 2) - std::floor(width / 2);
    start = std::clamp(start, need_hi - width, need_lo);
    return std::pair(start, start + width);
  }
  // Symmetric: a magnitude of half the codes; dynamic fixed point: of 2^13, the shift whose
  // divisor is one.
  const double m = r.qtype == qval::sym ? std::floor(width / 2) : 8192.0;
  const double reach = std::min(m, static_cast<double>(d_max));
  if (need_lo < -reach || need_hi > reach) return std::nullopt;
  return std::pair(-m, m);
}

// What every reader of `t` compares it with, where `t` is no graph output, every reader is a
// comparison with a constant of whole numbers (on either side) or a Cast to an integer type
// and `t` holds whole numbers alone: the distinct values, ascending (for a Cast to an integer,
// every whole number of `span`, what `t` can hold); none otherwise.
std::optional<std::vector<double>> compared_whole_values(const IRGraph& ir, const std::string& t,
                                                         const std::optional<std::pair<double, double>>& span) {
  if (ir.is_graph_output(t)) return std::nullopt;
  const auto readers = ir.next_nodes(t);
  if (readers.empty()) return std::nullopt;
  std::vector<double> values;
  bool truncated = false;
  for (const onnx::NodeProto* n : readers) {
    const std::optional<Compared> c = is_comparison(*n) || is_integer_cast(*n) ? compared_input(ir, *n) : std::nullopt;
    if (!c || c->tensor != t || !whole_values(c->values)) return std::nullopt;
    values.insert(values.end(), c->values.begin(), c->values.end());
    truncated = truncated || is_integer_cast(*n);
  }
  if (!WholeNumbers(ir).of(t)) return std::nullopt;
  if (truncated) {
    if (!span || !std::isfinite(span->first) || !std::isfinite(span->second)) return std::nullopt;
    const double lo = std::floor(span->first), hi = std::ceil(span->second);
    if (hi - lo >= static_cast<double>(kValuesChecked)) return std::nullopt;  // more than eight bits hold at unit steps
    for (double v = lo; v <= hi; ++v) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

bool compared_on_unit_steps(const IRGraph& ir, const std::string& tensor) {
  return compared_whole_values(ir, tensor, std::nullopt).has_value();
}

bool _p_adjust_compared(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  if (!is_comparison(node) && !is_integer_cast(node)) return false;
  const std::optional<Compared> c = compared_input(ir, node);
  if (!c) return false;
  const auto span = mask_values(ir, tab, c->tensor);
  const std::optional<std::vector<double>> values = compared_whole_values(ir, c->tensor, span);
  const std::optional<IntRecord> r = values && !values->empty() ? int_record(tab, c->tensor) : std::nullopt;
  if (!r) return false;
  const std::optional<IntRecord> k = c->constant.empty() ? std::nullopt : int_record(tab, c->constant);
  const bool k_holds = !k || holds(*k, c->values, std::pair(c->values.front(), c->values.back())).exact;
  if (holds(*r, *values, span).exact && k_holds) return false;
  const auto w = unit_window(*r, values->front(), values->back(), span);
  if (!w) return false;
  bool changed = _update_tab(ir, tab, c->tensor, r->dtype, {w->first}, {w->second}, forbid);
  // The constant on the same steps, so that it too is held as itself.
  if (!k_holds && _update_tab(ir, tab, c->constant, k->dtype, {w->first}, {w->second}, forbid)) changed = true;
  return changed;
}

void warn_compared_ranges(const IRGraph& ir, const QuantTab& tab) {
  for (const onnx::NodeProto& node : ir.node()) {
    if (!is_comparison(node)) continue;
    const std::optional<Compared> c = compared_input(ir, node);
    if (!c || !made_of_mask_ops(ir, c->tensor)) continue;
    const std::optional<IntRecord> r = int_record(tab, c->tensor);
    if (!r) continue;
    const Hold h = holds(*r, c->values, mask_values(ir, tab, c->tensor));
    if (h.exact || !(h.step > 1.0)) continue;
    std::string shown = float_repr(c->values.front());
    if (c->values.size() > 1) shown = fmt::format("values from {} to {}", shown, float_repr(c->values.back()));
    VEXALog::w(fmt::format(
        "The tensor '{}' that the {} '{}' compares with {} is quantised to {} over [{:g}, {:g}] in steps of {:g}: "
        "values that the float model tells apart share a code there, and the comparison answers otherwise than in "
        "the float model. Give '{}' float16 under custom_quantize_layers between hybrid_quantization_step1 and "
        "hybrid_quantization_step2.",
        c->tensor, node.op_type(), node.name(), shown, r->dtype, r->min, r->max, h.step, c->tensor));
  }
}

}  // namespace vexa
