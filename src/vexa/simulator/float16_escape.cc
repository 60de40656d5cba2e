#include "vexa/simulator/float16_escape.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/onnx_node.h"
#include "support/text.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

bool float16_record(const QuantTab& quant_tab, const std::string& name) {
  const auto it = quant_tab.find(name);
  if (it == quant_tab.end()) return false;
  const QuantRecord& par = it->second;
  const std::optional<std::string> dtype =
      find_text(par, has_key(par, qkey::qmode_dtype) ? qkey::qmode_dtype : qkey::dtype);
  return dtype == "float16";
}

// The finite value of the largest magnitude, with its sign (an infinity of its own, a mask
// fill, is no float16 rounding's); of two opposite ones the positive.
double largest_value(const Array& a) {
  const auto larger = [](double m, double v) { return std::abs(v) > std::abs(m) || (v == -m && v > 0) ? v : m; };
  if (a.dtype() == DType::float32) {
    const FloatExtremes e = float_extremes(a.data<float>(), a.size());
    if (!e.nan && std::isfinite(e.min) && std::isfinite(e.max)) return larger(double(e.min), double(e.max));
  }
  double m = 0;
  for (double v : a.to_vector<double>())
    if (std::isfinite(v)) m = larger(m, v);
  return m;
}

// The data `data` of the ScatterND `node` (its input `in`) with the elements that its constant
// indices overwrite set to zero: those never reach its output. None where the node is no
// ScatterND that overwrites (a reduction combines the data with the updates), `in` is read
// otherwise too, or the indices are not a constant that holds only valid positions.
std::optional<Array> scatter_kept(const IRGraph& ir, const onnx::NodeProto& node, const std::string& in,
                                  const Array& data) {
  if (node.op_type() != "ScatterND" || node.input_size() != 3 || node.input(0) != in || node.input(1) == in ||
      node.input(2) == in || !ir.is_const(node.input(1)))
    return std::nullopt;
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == "reduction" && a.s() != "none") return std::nullopt;
  const std::optional<Array> indices = ir.get_const(node.input(1));
  if (!indices || indices->ndim() == 0 || is_float_dtype(indices->dtype())) return std::nullopt;
  const Shape& shape = data.shape();
  const int64_t k = indices->shape().back();
  if (k < 1 || k > data.ndim()) return std::nullopt;
  int64_t slice = 1;
  for (size_t d = static_cast<size_t>(k); d < shape.size(); ++d) slice *= shape[d];
  std::vector<char> written(static_cast<size_t>(data.size()), 0);
  const std::vector<int64_t> at = indices->to_vector<int64_t>();
  for (size_t t = 0; t + static_cast<size_t>(k) <= at.size(); t += static_cast<size_t>(k)) {
    int64_t offset = 0;
    for (int64_t d = 0; d < k; ++d) {
      int64_t i = at[t + static_cast<size_t>(d)];
      if (i < 0) i += shape[static_cast<size_t>(d)];
      if (i < 0 || i >= shape[static_cast<size_t>(d)]) return std::nullopt;
      offset = offset * shape[static_cast<size_t>(d)] + i;
    }
    std::fill_n(written.begin() + offset * slice, slice, 1);
  }
  Array kept = data.astype(DType::float32).copy();
  float* p = kept.mutable_data<float>();
  for (int64_t i = 0; i < kept.size(); ++i)
    if (written[static_cast<size_t>(i)]) p[i] = 0.0f;
  return kept;
}

// The float constant inputs of `node` with a float16 record whose largest value (as
// largest_value gives it) `picked` takes, each once; of a ScatterND's data, the values its
// updates leave.
std::vector<Float16Constant> float16_constants(const IRGraph& ir, const QuantTab& quant_tab,
                                               const onnx::NodeProto& node, bool (*picked)(double)) {
  std::vector<Float16Constant> out;
  for (const std::string& in : node.input()) {
    if (in.empty() || !ir.is_const(in) || !float16_record(quant_tab, in)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Float16Constant& c) { return c.name == in; })) continue;
    std::optional<Array> value = ir.get_const(in);
    if (!value || !is_float_dtype(value->dtype()) || value->size() == 0) continue;
    if (std::optional<Array> kept = scatter_kept(ir, node, in, *value)) value = std::move(kept);
    if (const double v = largest_value(*value); picked(v)) out.push_back({in, v});
  }
  return out;
}

// bfloat16 rounds magnitudes from its largest value plus half a step up to inf.
constexpr double kBfloat16RoundsToInf = 0x1.ffp127;

std::string magnitude_text(double v) { return fmt::format("{:.6g}", v); }

bool all_finite(const std::vector<std::pair<std::string, const Array*>>& outputs) {
  return std::all_of(outputs.begin(), outputs.end(), [](const auto& out) {
    const Array* value = out.second;
    if (!value || value->dtype() != DType::float32) return true;
    const std::span<const float> v = value->values<float>();
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  });
}

// The tensors computed from `tensor`, through any path of the graph.
std::unordered_set<std::string> computed_from(const IRGraph& ir, const std::string& tensor) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> todo = {tensor};
  while (!todo.empty()) {
    const std::string cur = std::move(todo.back());
    todo.pop_back();
    for (const onnx::NodeProto* n : ir.next_nodes(cur))
      for (const std::string& out : n->output())
        if (!out.empty() && seen.insert(out).second) todo.push_back(out);
  }
  return seen;
}

// A sentence to append: `text` after a space, or nothing.
std::string with_space(const std::string& text) { return text.empty() ? text : " " + text; }

const onnx::NodeProto* producer(const IRGraph& ir, const std::string& tensor) {
  const std::vector<const onnx::NodeProto*> nodes = ir.pre_nodes(tensor);
  return nodes.empty() ? nullptr : nodes.front();
}

// "'c', the output of the Conv 'conv',": a layer output as the warnings name it.
std::string layer_text(const IRGraph& ir, const std::string& tensor) {
  const onnx::NodeProto* node = producer(ir, tensor);
  return node ? fmt::format("'{}', the output of the {} '{}',", tensor, node->op_type(), node->name())
              : fmt::format("'{}'", tensor);
}

bool integer_record(const QuantRecord& par) {
  const std::optional<std::string> dtype = find_text(par, qkey::dtype);
  return dtype && is_quant_dtype(*dtype);
}

// A quantised build's table: one with an integer record.
bool quantised_table(const QuantTab& quant_tab) {
  return std::any_of(quant_tab.begin(), quant_tab.end(),
                     [](const auto& entry) { return integer_record(entry.second); });
}

// The uxDtypeCast that converts the model input it reads into `tensor`, if one makes it:
// custom_quantize_layers passes such a conversion over.
const onnx::NodeProto* input_conversion(const IRGraph& ir, const std::string& tensor) {
  const onnx::NodeProto* node = producer(ir, tensor);
  return node && node->op_type() == "uxDtypeCast" && node->input_size() == 1 && ir.is_graph_input(node->input(0)) &&
                 !ir.is_const(node->input(0))
             ? node
             : nullptr;
}

constexpr std::string_view kWay8 = "quantized_dtype='w8a8', whose layers take the ranges the calibration measures";

// The sentence of `ways` (none: empty).
std::string ways_text(const std::vector<std::string>& ways) {
  if (ways.empty()) return {};
  std::string out = ways.size() == 1 ? "Way out: " : "Ways out: ";
  for (size_t i = 0; i < ways.size(); ++i) out += (i == 0 ? "" : ", or ") + ways[i];
  return out + ".";
}

}  // namespace

std::string float16_ways_out(const IRGraph& ir, const QuantTab& quant_tab, const std::string& tensor, double value) {
  const bool quantised = quantised_table(quant_tab);
  // A quantised build whose activations are all float16 (w8a16) measures no range of them,
  // which an integer layer needs: w8a8 quantises them with the ranges it measures. (The table
  // may keep records of tensors the graph no longer holds.)
  const bool float16_activations =
      quantised && std::none_of(quant_tab.begin(), quant_tab.end(), [&](const auto& entry) {
        return ir.operands.contains(entry.first) && !ir.is_const(entry.first) && integer_record(entry.second);
      });
  // What float16 takes as inf at a model input is the data fed: within the range, it is kept.
  if (const onnx::NodeProto* cvt = input_conversion(ir, tensor)) {
    std::vector<std::string> ways;
    if (!quantised && std::abs(value) < kBfloat16RoundsToInf) ways.emplace_back("float_dtype='bfloat16'");
    ways.push_back(fmt::format("the input '{}' fed within the float16 range (magnitudes up to 65504)", cvt->input(0)));
    if (float16_activations) ways.emplace_back(kWay8);
    return ways_text(ways);
  }
  if (quantised) {
    // The layer in int16, where hybrid step 2 takes that entry: a record, a node that the
    // entry governs, ranges of its inputs.
    const onnx::NodeProto* node = governed_node(ir, tensor);
    if (node && quant_tab.contains(tensor) && !unranged_input(*node, quant_tab))
      return fmt::format(
          "Way out: between the hybrid steps, that layer in int16 (custom_quantize_layers: {{{}: int16}}).", tensor);
    return float16_activations ? ways_text({std::string(kWay8)}) : std::string();
  }
  if (std::abs(value) >= kBfloat16RoundsToInf)
    return fmt::format(
        "Way out (bfloat16 takes it as {}inf too): between the hybrid steps, that layer in int16 "
        "(custom_quantize_layers: {{{}: int16}}).",
        value < 0 ? "-" : "", tensor);
  return fmt::format(
      "Ways out: float_dtype='bfloat16', or, between the hybrid steps, that layer in int16 (custom_quantize_layers: "
      "{{{}: int16}}).",
      tensor);
}

bool float16_infinity_clipped(const IRGraph& ir, const onnx::NodeProto& node) {
  if (!in_ops(NO_CHANGE_NODE, node.op_type())) return false;
  for (const std::string& out : node.output()) {
    if (out.empty()) continue;
    if (ir.is_graph_output(out)) return false;
    for (const onnx::NodeProto* reader : ir.next_nodes(out)) {
      const std::optional<std::string> to =
          reader->op_type() == "uxDtypeCast" ? attr_string(*reader, "o_dtype") : std::nullopt;
      if (!to || !is_quant_dtype(*to)) return false;
    }
  }
  return true;
}

std::vector<Float16Constant> float16_overflowing_constants(const IRGraph& ir, const QuantTab& quant_tab,
                                                           const onnx::NodeProto& node) {
  return float16_constants(ir, quant_tab, node, [](double v) { return std::abs(v) >= kFloat16RoundsToInf; });
}

std::optional<std::string> float16_escape_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                  const Float16Watch& watch,
                                                  const std::vector<std::pair<std::string, const Array*>>& outputs) {
  if (!watch.rounded && !watch.not_finite) return std::nullopt;
  std::vector<std::string> held;
  for (const auto& [name, value] : outputs) {
    if (!value || value->dtype() != DType::float32) continue;
    const float* p = value->data<float>();
    int64_t bad = 0;
    for (int64_t i = 0; i < value->size(); ++i) bad += !std::isfinite(p[i]);
    if (bad > 0) held.push_back(fmt::format("'{}' ({} of {} values)", name, bad, value->size()));
  }
  if (held.empty()) return std::nullopt;

  // The layer the escape names, and why its output left the range.
  const Float16Watch::Escape* escape = nullptr;
  std::string why;
  double left = 0;  // the value that left the range
  if (watch.not_finite && (!watch.rounded || watch.not_finite->position < watch.rounded->position))
    if (const onnx::NodeProto* node = producer(ir, watch.not_finite->tensor)) {
      const std::vector<Float16Constant> consts = float16_overflowing_constants(ir, quant_tab, *node);
      if (!consts.empty()) {
        escape = &*watch.not_finite;
        left = consts.front().value;
        why = fmt::format("its constant '{}' holds {}, which float16 takes as {}inf", consts.front().name,
                          magnitude_text(consts.front().value), consts.front().value < 0 ? "-" : "");
      }
    }
  if (!escape && watch.rounded) {
    escape = &*watch.rounded;
    left = escape->reached;
    why = fmt::format("it reached {}, which float16 rounds to inf", magnitude_text(escape->reached));
  }
  if (!escape) return std::nullopt;
  const std::string layer = layer_text(ir, escape->tensor);
  const std::string list = and_list(held);
  return fmt::format(
      "The output{} {} hold{} inf or NaN made by float16: {} is the first layer output to leave the float16 range "
      "(magnitudes up to 65504): {}.{}",
      held.size() == 1 ? "" : "s", list, held.size() == 1 ? "s" : "", layer, why,
      with_space(float16_ways_out(ir, quant_tab, escape->tensor, left)));
}

std::optional<std::string> float16_spread_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                  const Float16Watch& watch,
                                                  const std::vector<std::pair<std::string, const Array*>>& outputs) {
  if (!watch.rounded || watch.after_rounded.empty() || !all_finite(outputs)) return std::nullopt;
  const Float16Watch::Escape& escape = *watch.rounded;
  const std::unordered_set<std::string> later = computed_from(ir, escape.tensor);
  const auto reached = std::find_if(watch.after_rounded.begin(), watch.after_rounded.end(),
                                    [&](const Float16Watch::Escape& e) { return later.contains(e.tensor); });
  if (reached == watch.after_rounded.end()) return std::nullopt;
  // In a float build bfloat16 keeps float32's range; a layer of a quantised model in int16
  // gives up the float build (Silero VAD's legacy model stays off in w8a8 with that layer
  // in int16), so a float build offers bfloat16 alone.
  const bool quantised = quantised_table(quant_tab);
  const std::string ways = !quantised && escape.reached < kBfloat16RoundsToInf
                               ? std::string("Way out: float_dtype='bfloat16'.")
                               : float16_ways_out(ir, quant_tab, escape.tensor, escape.reached);
  return fmt::format(
      "The outputs are finite, but computed from inf or NaN that float16 made: {} is the first layer output to leave "
      "the float16 range (magnitudes up to 65504): it reached {}, which float16 rounds to inf, and {} computed from "
      "it, held inf or NaN.{}",
      layer_text(ir, escape.tensor), magnitude_text(escape.reached), layer_text(ir, reached->tensor), with_space(ways));
}

std::vector<Float16Constant> float16_flushed_constants(const IRGraph& ir, const QuantTab& quant_tab,
                                                       const onnx::NodeProto& node) {
  std::vector<Float16Constant> out = float16_constants(
      ir, quant_tab, node, [](double v) { return std::abs(v) > 0 && std::abs(v) <= kFloat16Step / 2; });
  for (Float16Constant& c : out) c.value = std::abs(c.value);
  return out;
}

std::optional<std::string> float16_fade_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                const Float16Watch& watch) {
  // The first layer output that float16 made tiny, or zero through its constants.
  const Float16Watch::Escape* e = watch.faded ? &*watch.faded : nullptr;
  std::optional<Float16Constant> flushed;
  for (const Float16Watch::Escape& z : watch.zeroed) {
    if (e && e->position < z.position) break;
    const onnx::NodeProto* node = producer(ir, z.tensor);
    if (!node) continue;
    const std::vector<Float16Constant> consts = float16_flushed_constants(ir, quant_tab, *node);
    if (consts.empty()) continue;
    e = &z;
    flushed = consts.front();
    break;
  }
  if (!e) return std::nullopt;
  const std::string layer = layer_text(ir, e->tensor);
  if (flushed)
    return fmt::format(
        "float16 flushes {} to zero, the first layer output it takes so: its constant '{}' holds magnitudes up to "
        "{:.3g}, at most half of float16's smallest step ({:.3g}), which its float16 layer takes as zeros.{}",
        layer, flushed->name, flushed->value, kFloat16Step, with_space(float16_ways_out(ir, quant_tab, e->tensor)));
  if (e->reached <= kFloat16Step / 2)
    return fmt::format(
        "float16 flushes {} to zero, the first layer output it takes so: its largest magnitude, {:.3g}, is at most "
        "half of float16's smallest step ({:.3g}), so what depends on it is computed from zeros.{}",
        layer, e->reached, kFloat16Step, with_space(float16_ways_out(ir, quant_tab, e->tensor)));
  return fmt::format(
      "float16 keeps {} with most of its digits lost, the first layer output it takes so: its largest magnitude, "
      "{:.3g}, lies below {:.3g}, where float16's smallest step ({:.3g}) leaves at most 5 of its 11 significant "
      "bits.{}",
      layer, e->reached, kFloat16FewDigits, kFloat16Step, with_space(float16_ways_out(ir, quant_tab, e->tensor)));
}

}  // namespace vexa
