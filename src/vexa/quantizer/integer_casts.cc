// Casts that truncate a quantised tensor to integers. The integer steps of a quantised
// tensor hold whole numbers only nearly (an int8 step of 8/127 holds 2 as 1.98), and a Cast
// to an integer type truncates: the index or count it makes may be one below the float
// model's, and every value computed from it (a Gather's entry) a whole step off.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/dtype.h"
#include "support/onnx_node.h"
#include "vexa/host_package/host_package.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The most tensors a warning lists as the chain to compute in float16.
constexpr size_t kChainShown = 8;

// The place of the node that makes `tensor` in the graph's node list (0 for none).
int64_t producer_at(const IRGraph& ir, const std::string& tensor) {
  const std::vector<const onnx::NodeProto*> nodes = ir.pre_nodes(tensor);
  return nodes.empty() ? 0 : std::max<int64_t>(0, ir.index(*nodes.front()));
}

bool quantised(const QuantTab& quant_tab, const std::string& tensor) {
  const auto rec = quant_tab.find(tensor);
  return rec != quant_tab.end() && is_narrow_int_dtype(find_text(rec->second, qkey::dtype).value_or(""));
}

void in_graph_order(const IRGraph& ir, std::vector<std::string>& tensors) {
  std::sort(tensors.begin(), tensors.end(),
            [&](const std::string& a, const std::string& b) { return producer_at(ir, a) < producer_at(ir, b); });
}

// A power of two no larger than 1: a step whose grid holds every whole number in its range.
bool whole_step(double s) {
  int e = 0;
  return s > 0.0 && s <= 1.0 && std::frexp(s, &e) == 0.5;
}

// A step of 1/n for a whole n (a power of two's, or dfp's 1 / (2^e - 1)): its grid holds every
// whole number in its range.
bool whole_grid(double s) {
  if (!(s > 0.0 && s <= 1.0)) return false;
  const double n = 1.0 / s;
  return n < 0x1p52 && std::fabs(n - std::nearbyint(n)) <= 1e-9 * n;
}

// The quantised tensors computed with the integers in `ints`, through the integer tensors
// made from them.
std::vector<std::string> taken_with(const IRGraph& ir, const QuantTab& quant_tab, const std::string& ints) {
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen{ints};
  std::vector<std::string> todo{ints};
  while (!todo.empty() && taken.size() <= kChainShown) {
    const std::string t = todo.back();
    todo.pop_back();
    for (const onnx::NodeProto* n : ir.next_nodes(t))
      for (const std::string& out : n->output()) {
        if (out.empty() || !seen.insert(out).second) continue;
        if (quantised(quant_tab, out)) {
          taken.push_back(out);
          continue;
        }
        const std::optional<DType> held = ir.get_dtype(out);
        if (held && !is_float_dtype(*held)) todo.push_back(out);
      }
  }
  if (taken.size() > kChainShown) taken.clear();
  in_graph_order(ir, taken);
  return taken;
}

// The tensors to compute in `dtype` between the hybrid steps, as the warning says it.
std::string way_out(const QuantisedIntegerCast& c, std::string_view dtype, const std::vector<std::string>& layers) {
  std::string what = c.chain.empty()       ? fmt::format("'{}' and the quantised tensors it is computed from", c.tensor)
                     : c.chain.size() == 1 ? "that tensor"
                                           : "it and the tensors it is computed from";
  if (!c.taken.empty())
    what +=
        fmt::format(", and what is taken with the integers it makes ({}{}),", fmt::join(c.taken, ", "),
                    dtype == "float16" ? ", which its quantised grid rounds and clips to the calibrated range" : "");
  std::string entries;
  for (const std::string& t : layers) entries += fmt::format("{}{}: {}", entries.empty() ? "" : ", ", t, dtype);
  return fmt::format("Compute {} in {} between the hybrid steps (custom_quantize_layers: {{{}{}}})", what, dtype,
                     entries, c.chain.empty() ? ", ..." : "");
}

// On the generations that compute no layer in float16: int16, and a range whose int16 grid
// holds whole numbers exactly for the tensor the Cast reads.
std::string integer_way_out(const IRGraph& ir, const QuantTab& quant_tab, const QuantisedIntegerCast& c,
                            std::vector<std::string> layers) {
  const std::string chips = get_soc_from_npu_target_str(enum_text(ir.npu_target));
  std::erase_if(layers, [&](const std::string& t) { return text_is(quant_tab.at(t), qkey::dtype, "int16"); });
  const std::string raise = layers.empty() ? "" : way_out(c, "int16", layers);
  const QuantRecord& rec = quant_tab.at(c.tensor);
  const std::optional<std::pair<double, double>> range = whole_number_range(rec);
  if (!range)
    return fmt::format(
        "{}{}o int16 range of '{}' holds whole numbers exactly (its range is too wide for an int16 step of 1), and {} "
        "compute no layer in float16: on these chips no setting makes the integers exact",
        raise, raise.empty() ? "N" : "; but n", c.tensor, chips);
  const double codes = get_flag(rec, qkey::narrow_range) ? 65534.0 : 65535.0;
  return fmt::format(
      "{} the range of '{}' under quantize_parameters {}[{}, {}]: its int16 step 1/{:.0f} holds whole numbers exactly "
      "({} compute no layer in float16; a range edit needs quantized_algorithm='normal')",
      raise.empty() ? "Set" : raise + ", with", c.tensor, raise.empty() ? "to " : "set to ", float_repr(range->first),
      float_repr(range->second), codes / (range->second - range->first), chips);
}

}  // namespace

std::optional<std::pair<double, double>> whole_number_range(const QuantRecord& rec) {
  const std::vector<double> mins = get_reals(rec, qkey::min), maxs = get_reals(rec, qkey::max);
  if (mins.empty() || maxs.empty()) return std::nullopt;
  const double lo = std::min(mins.front(), 0.0), hi = std::max(maxs.front(), 0.0);
  const auto [d_min, d_max] = get_dtype_min_max("int16");
  const double codes = static_cast<double>(d_max - d_min - (get_flag(rec, qkey::narrow_range) ? 1 : 0));
  if (text_is(rec, qkey::qtype, qval::sym)) {
    const double half = std::floor(codes / 2), m = std::max(-lo, hi);
    const double s = m > 0.0 ? std::exp2(std::ceil(std::log2(m / half))) : 1.0;
    if (!whole_step(s)) return std::nullopt;
    return std::pair{-half * s, half * s};
  }
  if (!text_is(rec, qkey::qtype, qval::asym) || !(hi > lo)) return std::nullopt;
  for (double s = std::exp2(std::ceil(std::log2((hi - lo) / codes))); whole_step(s); s *= 2) {
    const double a = std::floor(lo / s) * s, b = a + codes * s;  // a whole zero point
    if (b >= hi) return std::pair{a, b};
  }
  return std::nullopt;
}

std::vector<QuantisedIntegerCast> quantised_integer_casts(const IRGraph& ir, const QuantTab& quant_tab) {
  std::vector<QuantisedIntegerCast> out;
  for (const onnx::NodeProto& node : ir.node()) {
    const std::optional<DType> to = cast_target(node);
    if (!to || node.input_size() == 0 || is_float_dtype(*to) || *to == DType::bool_) continue;
    const auto rec = quant_tab.find(node.input(0));
    if (rec == quant_tab.end()) continue;
    const std::optional<std::string> dtype = find_text(rec->second, qkey::dtype);
    if (!dtype || !is_narrow_int_dtype(*dtype)) continue;
    const std::optional<DType> held = ir.get_dtype(node.input(0));
    if (held && !is_float_dtype(*held)) continue;  // integer data is not quantised here
    const std::vector<double> scales = get_reals(rec->second, qkey::scale);
    if (scales.size() == 1 && whole_grid(scales.front())) continue;  // its grid holds whole numbers
    // The quantised tensors the value is computed from, back to the model's inputs (in graph
    // order), when they are few.
    std::vector<std::string> chain;
    std::unordered_set<std::string> seen{node.input(0)};
    std::vector<std::string> todo{node.input(0)};
    while (!todo.empty() && chain.size() <= kChainShown) {
      const std::string t = todo.back();
      todo.pop_back();
      chain.push_back(t);
      for (const onnx::NodeProto* f : ir.pre_nodes(t))
        for (const std::string& in : f->input()) {
          if (in.empty() || ir.is_const(in) || ir.is_graph_input(in) || !seen.insert(in).second) continue;
          if (quantised(quant_tab, in)) todo.push_back(in);
        }
    }
    if (chain.size() > kChainShown) chain.clear();
    in_graph_order(ir, chain);
    std::vector<std::string> taken;
    for (const std::string& ints : node.output()) {
      std::vector<std::string> more = taken_with(ir, quant_tab, ints);
      taken.insert(taken.end(), more.begin(), more.end());
    }
    out.push_back(
        {node.name(), node.input(0), *dtype, std::string(dtype_name(*to)), std::move(chain), std::move(taken)});
  }
  return out;
}

void warn_quantised_integer_casts(const IRGraph& ir, const QuantTab& quant_tab) {
  const bool integer_chip = integer_layers_only(ir.npu_target);
  for (const QuantisedIntegerCast& c : quantised_integer_casts(ir, quant_tab)) {
    std::vector<std::string> layers = c.chain.empty() ? std::vector<std::string>{c.tensor} : c.chain;
    layers.insert(layers.end(), c.taken.begin(), c.taken.end());
    const std::string way =
        integer_chip ? integer_way_out(ir, quant_tab, c, std::move(layers)) : way_out(c, "float16", layers);
    VEXALog::w(fmt::format(
        "The Cast '{}' truncates the {} tensor '{}' to {}: {} holds whole numbers only nearly (2 as 1.98, truncated "
        "to 1), so the integers it makes may be one below the float model's. {}.",
        c.cast, c.dtype, c.tensor, c.to, c.dtype, way));
  }
}

}  // namespace vexa
