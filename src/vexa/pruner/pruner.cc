// The pruner's entry and report, and the zero-channel analysis driver.
#include "vexa/pruner/pruner.h"

#include <fmt/format.h>

#include "vexa/vexa_log/logger.h"

namespace vexa {

// Drives the pruner: measure the graph, find the zero channels, settle the grouped convolutions,
// cut, then measure again and log the difference. The analysis first protects the graph's inputs
// and outputs with entries that are none, collects candidates in one expand sweep each way, and
// then narrows them until a full round changes nothing. The lists must be stable before the cut,
// because neighbouring nodes have to lose the same channels.
ZeroChs _create_zero_chs(const IRGraph& ir) {
  ZeroChs zero_chs;
  for (const std::string& io : ir.inputs) zero_chs.try_emplace(io, std::nullopt);
  for (const std::string& io : ir.outputs) zero_chs.try_emplace(io, std::nullopt);
  _debug_line("--------------- _create_zero_chs -> _forwards expand --------------- ");
  bool updated = _forwards(ir, zero_chs, PassMode::expand);
  _debug_line("--------------- _create_zero_chs -> _backwards expand --------------- ");
  if (_backwards(ir, zero_chs, PassMode::expand)) updated = true;
  _debug_show_oper_chs("1", zero_chs);
  bool has_vals = false;
  for (const auto& [name, chs] : zero_chs)
    if (chs && !chs->empty()) {
      has_vals = true;
      break;
    }
  // Without a single listed channel there is nothing to narrow, so the loop is skipped.
  if (!has_vals) updated = false;
  while (updated) {
    _debug_line("--------------- _create_zero_chs -> _forwards narrow --------------- ");
    updated = _forwards(ir, zero_chs);
    _debug_line("--------------- _create_zero_chs -> _backwards narrow --------------- ");
    if (_backwards(ir, zero_chs)) updated = true;
  }
  _debug_show_oper_chs("2", zero_chs);
  return zero_chs;
}

// Changes are after minus before, so a reduction prints as negative: 10 MB down to 7.5 MB gives
// -2.50000 MB (-25.0%).
std::vector<std::string> pruner_report(double params, double tflops, double params_2, double tflops_2) {
  const double pruned_params = params_2 - params, pruned_tflops = tflops_2 - tflops;
  // The share of a before-value of 0 has no value.
  auto percent = [](double change, double before) {
    return before == 0 ? std::string("n/a") : fmt::format("{:.1f}%", change * 100 / before);
  };
  return {"pruner results:", fmt::format("    Weight: {:.5f} MB ({})", pruned_params, percent(pruned_params, params)),
          fmt::format("    GFLOPs: {:.5f}    ({})", pruned_tflops * 1000, percent(pruned_tflops, tflops))};
}

bool pruner(IRGraph& ir) {
  // Taken before any change, since the steps below rewrite the graph in place.
  const auto [params, tflops] = ir.calc_params_tflops();
  ZeroChs zero_chs = _create_zero_chs(ir);
  _group_conv(ir, zero_chs);
  if (pruner_debug().chs_change) {
    _debug_line("--------------- final zero_chs --------------- ");
    for (const auto& [name, chs] : zero_chs)
      if (chs && !chs->empty()) _debug_line(fmt::format("{}: {} = {}", name, entry_str(chs), chs->size()));
  }
  if (!_pruning(ir, zero_chs)) return false;
  const auto [params_2, tflops_2] = ir.calc_params_tflops();
  for (const std::string& line : pruner_report(params, tflops, params_2, tflops_2)) VEXALog::d(line);
  return true;
}

}  // namespace vexa
