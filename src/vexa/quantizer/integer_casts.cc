// Casts that truncate a quantised tensor to integers. The integer steps of a quantised
// tensor hold whole numbers only nearly (an int8 step of 8/127 holds 2 as 1.98), and a Cast
// to an integer type truncates: the index or count it makes may be one below the float
// model's, and every value computed from it (a Gather's entry) a whole step off.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "support/dtype.h"
#include "support/onnx_node.h"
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

}  // namespace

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
          const auto up = quant_tab.find(in);
          if (up != quant_tab.end() && is_narrow_int_dtype(find_text(up->second, qkey::dtype).value_or("")))
            todo.push_back(in);
        }
    }
    if (chain.size() > kChainShown) chain.clear();
    std::sort(chain.begin(), chain.end(),
              [&](const std::string& a, const std::string& b) { return producer_at(ir, a) < producer_at(ir, b); });
    out.push_back({node.name(), node.input(0), *dtype, std::string(dtype_name(*to)), std::move(chain)});
  }
  return out;
}

void warn_quantised_integer_casts(const IRGraph& ir, const QuantTab& quant_tab) {
  for (const QuantisedIntegerCast& c : quantised_integer_casts(ir, quant_tab)) {
    std::string way;
    if (c.chain.empty()) {
      way = fmt::format(
          "'{}' and the quantised tensors it is computed from in float16 between the hybrid steps "
          "(custom_quantize_layers: {{{}: float16, ...}})",
          c.tensor, c.tensor);
    } else {
      std::string layers;
      for (const std::string& t : c.chain) layers += (layers.empty() ? "" : ", ") + t + ": float16";
      way = fmt::format("{} in float16 between the hybrid steps (custom_quantize_layers: {{{}}})",
                        c.chain.size() == 1 ? "that tensor" : "it and the tensors it is computed from", layers);
    }
    VEXALog::w(fmt::format(
        "The Cast '{}' truncates the {} tensor '{}' to {}: {} holds whole numbers only nearly (2 as 1.98, truncated "
        "to 1), so the integers it makes may be one below the float model's. Compute {}.",
        c.cast, c.dtype, c.tensor, c.to, c.dtype, way));
  }
}

}  // namespace vexa
