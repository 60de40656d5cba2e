// The optimiser's sweeps: every rule over the node list, last node first, until the table
// settles.
#include <fmt/format.h>

#include "support/value.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr int kMaxSweeps = 4;

// A node's name in the run log: its name, else its first output.
std::string node_label(const onnx::NodeProto& node) {
  if (!node.name().empty() || node.output_size() == 0) return node.name();
  return node.output(0);
}

}  // namespace

QuantTab& QuantOptimizer::run(QuantTab& quant_tab, bool enable_log) const {
  if (enable_log) VEXALog::d("quant_tuner ...");
  _adjust_npu_dtype(ir, quant_tab, /*only_adjust_feature=*/true);

  Forbid forbid;
  forbid.product_ranges = product_ranges;
  bool dirty = true;
  for (int n_loop = 0; dirty;) {
    dirty = false;
    OrderedMap<std::string, std::vector<std::string>> sweep_log;  // rule key -> changed nodes
    const NodeList& nodes = ir.node();
    for (int i = nodes.size() - 1; i >= 0; --i) {
      const onnx::NodeProto& node = nodes[i];
      for (const RulerEntry& entry : ruler) {
        if (!in_ops(entry.ops, node.op_type()) || !entry.proc(ir, node, quant_tab, forbid)) continue;
        dirty = true;
        sweep_log[std::string(entry.key)].push_back(node_label(node));
      }
    }
    if (enable_log && !sweep_log.empty()) {
      VEXALog::d("quant_tuner results:");
      for (const auto& [key, labels] : sweep_log) VEXALog::d(fmt::format("    {}: {}", key, repr(labels)));
    }
    // The limit counts only a last sweep that still changed a record: a run that settles in
    // its fourth sweep is a good run.
    if (++n_loop >= kMaxSweeps && dirty) {
      static constexpr std::string_view kMsg = "Exceed the max loop number, vexa model may be invalid!";
      if (!VEXALog::release()) fail(logged, "{}", kMsg);
      VEXALog::w(kMsg);
      break;
    }
  }
  if (enable_log) {
    warn_masked_softmax_ranges(ir, quant_tab);
    VEXALog::d("quant_tuner done.");
    VEXALog::d("");
  }
  return quant_tab;
}

}  // namespace vexa
