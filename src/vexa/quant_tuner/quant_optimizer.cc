// The optimiser's sweeps: every rule over the node list, last node first, until the table
// settles.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "support/value.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The clean sweep that proves the table settled counts too: changes in sweeps one to three and
// none in the fourth succeed, while a change in the fourth fails.
constexpr int kMaxSweeps = 4;

// A node's name in the run log: its name, else its first output.
std::string node_label(const onnx::NodeProto& node) {
  if (!node.name().empty() || node.output_size() == 0) return node.name();
  return node.output(0);
}

}  // namespace

QuantTab& QuantOptimizer::run(QuantTab& quant_tab, bool enable_log) const {
  if (enable_log) VEXALog::d("quant_tuner ...");
  // The sweeps have already written to the table when they fail, so a release build goes on with
  // the ranges the last sweep left.
  if (!sweep(quant_tab, enable_log)) {
    static constexpr std::string_view kMsg = "Exceed the max loop number, vexa model may be invalid!";
    if (!VEXALog::release()) fail(logged, "{}", kMsg);
    VEXALog::w(kMsg);
  }
  if (enable_log) {
    warn_masked_softmax_ranges(ir, quant_tab);
    warn_compared_ranges(ir, quant_tab);
    VEXALog::d("quant_tuner done.");
    VEXALog::d("");
  }
  return quant_tab;
}

bool QuantOptimizer::settle(QuantTab& quant_tab) const { return sweep(quant_tab, false); }

bool QuantOptimizer::sweep(QuantTab& quant_tab, bool enable_log) const {
  // Runs once per call, before any rule, so the rules see dtypes already legalised; settle() gets
  // the same start as run().
  _adjust_npu_dtype(ir, quant_tab, /*only_adjust_feature=*/true);

  // Declared outside the loop because the names, scalings and mask floors must outlast a single
  // sweep. Each call starts with a fresh one, so nothing carries over between probes.
  Forbid forbid;
  forbid.product_ranges = product_ranges;
  bool dirty = true;
  for (int n_loop = 0; dirty;) {
    dirty = false;
    OrderedMap<std::string, std::vector<std::string>> sweep_log;  // rule key -> changed nodes
    const NodeList& nodes = ir.node();
    // Where producers stand before their consumers in the list, a range passed back to a node's
    // input reaches the producer within the same sweep. Rules write to the table at once, so later
    // nodes see the change.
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
    if (++n_loop >= kMaxSweeps && dirty) return false;
  }
  return true;
}

// Works by trial: it gathers candidates breadth first, then settles a copy of the table for each,
// so one call can cost up to 32 table copies and settle runs.
std::optional<std::string> range_follows(const QuantOptimizer& optimizer, const QuantTab& edited,
                                         const std::string& name) {
  const IRGraph& ir = optimizer.ir;
  const auto rec = edited.find(name);
  if (rec == edited.end()) return std::nullopt;
  const Value* cv = find_key(rec->second, qkey::custom);
  if (!cv || !cv->is_map()) return std::nullopt;
  const Map& custom = cv->as_map();
  // A missing key reads as an empty list, which the check below turns into "no answer".
  auto reals = [&](std::string_view key) {
    const auto it = custom.find(std::string(key));
    return it == custom.end() ? std::vector<double>() : get_reals(custom, key, name);
  };
  const std::vector<double> want_min = reals(qkey::min_to), want_max = reals(qkey::max_to);
  if (want_min.empty() || want_max.empty() || reals(qkey::min_from).empty() || reals(qkey::max_from).empty())
    return std::nullopt;
  auto ruled = [&](std::string_view op) {
    return std::any_of(optimizer.ruler.begin(), optimizer.ruler.end(),
                       [&](const RulerEntry& e) { return in_ops(e.ops, op); });
  };
  // Also guards the probes below, which write to the first element of both lists. Per-channel
  // records are left out.
  auto has_range = [&](const std::string& t) {
    const auto it = edited.find(t);
    if (it == edited.end() || text_is(it->second, qkey::qmethod, qval::channel)) return false;
    const Value* mn = find_key(it->second, qkey::min);
    const Value* mx = find_key(it->second, qkey::max);
    return mn && mx && mn->is_list() && mx->is_list() && !mn->as_list().empty() && !mx->as_list().empty();
  };
  // The tensors joined to `name` through the rules' operators, nearest first.
  constexpr size_t kMostTried = 32;
  std::vector<std::string> near;
  // Seeding the set with `name` keeps it from becoming its own candidate.
  std::unordered_set<std::string> seen{name};
  std::deque<std::string> queue{name};
  while (!queue.empty() && near.size() < kMostTried) {
    const std::string t = std::move(queue.front());
    queue.pop_front();
    std::vector<const onnx::NodeProto*> nodes = ir.pre_nodes(t);
    for (const onnx::NodeProto* n : ir.next_nodes(t)) nodes.push_back(n);
    for (const onnx::NodeProto* n : nodes) {
      if (!ruled(n->op_type())) continue;
      // Taking both sides of a node also reaches siblings, such as the other inputs of a Concat.
      for (const auto* names : {&n->input(), &n->output()})
        for (const std::string& u : *names) {
          if (u.empty() || ir.is_const(u) || !seen.insert(u).second) continue;
          // Queued even without a range, so the walk can pass through such a tensor to those
          // behind it.
          queue.push_back(u);
          // The limit is tested again here because one node with many tensors could overshoot it.
          if (has_range(u) && near.size() < kMostTried) near.push_back(u);
        }
    }
  }
  // The first of them whose edit, in place of `name`'s, gives `name` the range asked for.
  for (const std::string& x : near) {
    QuantTab probe = edited;
    QuantRecord& own = probe.at(name);
    // With the old range restored, `name` can reach the requested one only through the sweeps. Say
    // it went from [-4, 4] to [-2, 2]: the probe starts it at [-4, 4], sets x to [-2, 2], and x is
    // the answer if `name` ends at [-2, 2].
    set_reals(own, qkey::min, reals(qkey::min_from));
    set_reals(own, qkey::max, reals(qkey::max_from));
    QuantRecord& other = probe.at(x);
    get_value(other, qkey::min, x).as_list().front() = want_min.front();
    get_value(other, qkey::max, x).as_list().front() = want_max.front();
    try {
      if (!optimizer.settle(probe)) continue;
    } catch (const ValueError&) {
      continue;  // a probe only advises
    }
    const std::vector<double> mn = get_reals(probe.at(name), qkey::min, name);
    const std::vector<double> mx = get_reals(probe.at(name), qkey::max, name);
    // The comparison is exact and covers first elements only; a range that matches at one end,
    // such as [-2, 4] in that example, moves on to the next candidate.
    if (!mn.empty() && !mx.empty() && mn.front() == want_min.front() && mx.front() == want_max.front()) return x;
  }
  return std::nullopt;
}

}  // namespace vexa
