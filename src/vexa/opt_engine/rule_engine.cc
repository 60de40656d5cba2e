// The rule engine: walks the fuse, convert and hardware tables over the node list to a
// fixed point, matching each row's op pattern at each node and applying the first rule
// that fires.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_log/rule_log.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

namespace {

// The one rule key still allowed on nodes of the graph's stop list.
constexpr std::string_view kStopListAllowed = "broadcost_before_parallel_math_op";
// A rule under the loop guard fires at most this often on the same node names.
constexpr int64_t kLoopLimit = 10;

bool nodes_equal(const onnx::NodeProto& a, const onnx::NodeProto& b) {
  return &a == &b || google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool lists_equal(const std::vector<onnx::NodeProto>& a, const std::vector<onnx::NodeProto>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!nodes_equal(a[i], b[i])) return false;
  return true;
}

std::vector<onnx::NodeProto> values_of(const std::vector<onnx::NodeProto*>& nodes) {
  std::vector<onnx::NodeProto> out;
  out.reserve(nodes.size());
  for (const onnx::NodeProto* n : nodes) out.push_back(*n);
  return out;
}

template <class T>
bool contains(const std::vector<T>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// Shape differs, or an element differs in value (element types aside; NaN differs).
bool values_differ(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return true;
  if (a.dtype() == b.dtype() && a.equals(b) && !is_float_dtype(a.dtype())) return false;
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return true;
  return false;
}

bool is_weighted_op(std::string_view op) {
  return op == "Conv" || op == "ConvTranspose" || op == "MatMul" || op == "uxMatMul" || op == "Gemm";
}

using NodeChanges = OrderedMap<std::string, std::pair<onnx::NodeProto, onnx::NodeProto*>>;

void merge_changes(NodeChanges& into, const IRGraph& ir) {
  if (!ir.nodes_chg) return;
  for (const auto& [name, entry] : *ir.nodes_chg)
    if (!into.contains(name)) into.insert_or_assign(name, entry);
}

// The state of one fuse_ops call.
class Run {
 public:
  Run(GraphOptimizer& opt, const FuseOptions& o) : opt_(opt), ir_(opt.ir), o_(o) {}

  void walk_tables();
  int64_t rule_cnt() const { return rule_cnt_; }
  const std::vector<std::string>& passes_run() const { return passes_run_; }

 private:
  struct Pending {
    std::string rule;
    std::vector<std::string> names;
  };

  void refresh_tables();
  bool walk(RuleTableView rules);
  bool try_row(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx, int64_t& next_idx);
  std::optional<MatchedNodes> match(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx) const;
  std::optional<RuleResult> run_plain(const RuleRow& row, const MatchedNodes& matched);
  std::optional<RuleResult> run_over_sets(const RuleRow& row, const MatchedNodes& matched);
  bool sets_need_runs(const RuleRow& row, const RuleResult& r) const;
  void apply(const RuleRow& row, const MatchedNodes& matched, const std::string& nods_name, RuleResult r,
             int64_t cur_idx, int64_t& next_idx);
  void note_decline(const RuleRow& row, const onnx::NodeProto& node);
  void write_pending();
  void show_progress(int64_t value);

  GraphOptimizer& opt_;
  IRGraph& ir_;
  const FuseOptions& o_;
  std::vector<std::string> passes_run_;
  // Loop guard: rule key -> joined node names -> firings.
  OrderedMap<std::string, OrderedMap<std::string, int64_t>> rules_limit_;
  int64_t rule_cnt_ = 0;
  Pending pending_;
  std::unique_ptr<ProgressBar> pbar_;
};

void Run::refresh_tables() {
  ir_.rebuild({.sort_nodes = o_.sort_nodes});
  if (ir_.dynamic_diff) ir_.update_dynamic_shapes();
  ir_.update_swap_up(SWAP_OPS);
}

// The bar is always drawn at its value here: the same value is not drawn again.
void Run::show_progress(int64_t value) {
  if (ir_.verbose || !pbar_ || pbar_->n == value) return;
  pbar_->n = value;
  pbar_->refresh();
}

void Run::walk_tables() {
  if (o_.passes_ops_corrected) passes_run_.push_back("correct_ops");
  for (const auto& n : ir_.node())
    if (n.op_type() == "Gemm") {
      ir_.unsqueeze_2d_mode = "AB11";
      break;
    }
  if (!ir_.verbose) pbar_ = std::make_unique<ProgressBar>("I OpFusing 0", 100);

  const RuleTableView groups[] = {opt_.rule_groups.fuse, opt_.rule_groups.convert, opt_.rule_groups.hardware};
  const size_t n_groups = std::size(groups);
  size_t group_idx = 0;
  while (group_idx < n_groups) {
    const int64_t rule_cnt_last = rule_cnt_;
    while (walk(groups[group_idx])) refresh_tables();
    group_idx = group_idx != 0 && rule_cnt_ > rule_cnt_last ? 0 : group_idx + 1;
    if (!ir_.verbose && pbar_) {
      show_progress(100);
      if (group_idx < n_groups) {
        pbar_->close();
        pbar_->n = 0;
        pbar_->set_description(fmt::format("I OpFusing {} ", group_idx));
      }
    }
  }
}

// One walk from the first node; true when it changed the graph.
bool Run::walk(RuleTableView rules) {
  bool dirty = false;
  pending_ = {};
  onnx::NodeProto* node = ir_.node().empty() ? nullptr : ir_.node().Mutable(0);
  while (node) {
    const int64_t cur_idx = ir_.index(*node);
    if (cur_idx < 0) {
      dirty = true;
      break;
    }
    int64_t next_idx = cur_idx + 1;
    for (const RuleRow& row : rules) {
      if (try_row(row, node, cur_idx, next_idx)) {
        dirty = true;
        break;
      }
    }
    node = next_idx < ir_.node().size() ? ir_.node().Mutable(static_cast<int>(next_idx)) : nullptr;
  }
  write_pending();
  return dirty;
}

void Run::write_pending() {
  if (pending_.names.empty()) return;
  VEXALog::d(fmt::format("    {}{}: remove node = {}", "", pending_.rule, pending_.names));
  pending_ = {};
}

std::optional<MatchedNodes> Run::match(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx) const {
  if (node->op_type() != row.ops.front()) return std::nullopt;
  MatchedNodes matched;
  matched.reserve(row.ops.size());
  onnx::NodeProto* n = node;
  const size_t last = row.ops.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    if (!n || n->op_type() != row.ops[i]) return std::nullopt;
    matched.push_back(n);
    if (i == last) break;
    for (const auto& out : n->output())
      if (ir_.is_graph_output(out)) return std::nullopt;
    if (!row.n_pre_nodes.empty()) {
      int64_t count = static_cast<int64_t>(ir_.pre_nodes(*n).size());
      for (const auto& in : n->input()) count += ir_.is_graph_input(in) && !ir_.is_const(in) ? 1 : 0;
      if (count != row.n_pre_nodes[i]) return std::nullopt;
      const int64_t idx = cur_idx + static_cast<int64_t>(i) + 1;
      n = idx < ir_.node().size() ? ir_.node().Mutable(static_cast<int>(idx)) : nullptr;
    } else {
      const std::vector<onnx::NodeProto*> next = ir_.next_nodes(*n);
      if (next.size() > 1) return std::nullopt;
      n = next.empty() ? nullptr : next.front();
    }
  }
  return matched;
}

bool Run::try_row(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx, int64_t& next_idx) {
  if (o_.passes && !contains(*o_.passes, row.key)) return false;
  if (contains(row.excl_npu, ir_.npu_target)) return false;
  std::optional<MatchedNodes> matched = match(row, node, cur_idx);
  if (!matched) return false;
  if (!row.q_equal && ir_.opt_level < 3 && _matched_is_quant(*opt_.quant_tab, *matched)) return false;

  std::string nods_name;
  if (row.limit) {
    for (const onnx::NodeProto* n : *matched) nods_name += n->name();
    int64_t& count = rules_limit_[row.key][nods_name];
    if (count > kLoopLimit) {
      VEXALog::e(fmt::format("The '{}' rule on the '{}' node may fall into an infinite loop!\n"
                             "            Please report this problem, Thank you!",
                             row.key, matched->front()->name()),
                 false);
      return false;
    }
  }
  if (row.key != kStopListAllowed)
    for (const onnx::NodeProto* n : *matched)
      if (contains(ir_.op_convert_stop, n->name())) return false;

  std::optional<RuleResult> r = ir_.dynamic_diff ? run_over_sets(row, *matched) : run_plain(row, *matched);
  if (!r) {
    note_decline(row, *node);
    return false;
  }
  apply(row, *matched, nods_name, std::move(*r), cur_idx, next_idx);
  return true;
}

void Run::note_decline(const RuleRow& row, const onnx::NodeProto& node) {
  if (std::optional<std::string> why = take_rule_decline())
    opt_.rule_declines.push_back({row.key, node.name(), std::move(*why)});
}

std::optional<RuleResult> Run::run_plain(const RuleRow& row, const MatchedNodes& matched) {
  set_op_fuse_log_cache(prepare_subgraph_log(ir_, matched, row.key));
  ir_.nodes_chg.reset();
  take_rule_decline();
  RuleResult r = row.proc(ir_, matched, *opt_.quant_tab);
  if (!r.fired()) return std::nullopt;
  return r;
}

// Whether a rule that fired on shape set 0 must run on the other sets too.
bool Run::sets_need_runs(const RuleRow& row, const RuleResult& r) const {
  for (const auto& [name, slots] : ir_.dynamic_diff_set) {
    const std::optional<Array> value = ir_.get_const(name, {.from_set = false});
    if (!value || slots.empty() || !slots[0] || values_differ(*slots[0], *value)) return true;
  }
  bool shapes_written = false;
  for (const auto& [name, slots] : ir_.dynamic_shapes_set) {
    const std::optional<DimList> shape = ir_.get_shape(name, false);
    if (!shape || slots.empty() || !slots[0] || *slots[0] != *shape) shapes_written = true;
  }
  if (shapes_written) return true;
  for (const onnx::NodeProto& n : r.nodes_add) {
    if (n.op_type() != "Transpose" || n.input_size() == 0) continue;
    const std::optional<DimList> shape = ir_.get_shape(n.input(0));
    if (!shape || shape->empty()) continue;
    int64_t ones = 0;
    for (const Dim& d : *shape)
      if (const auto* v = std::get_if<int64_t>(&d); v && *v == 1) ++ones;
    if (ones >= 2) return true;
  }
  if (contains(row.ops, "Reshape")) return true;
  for (const onnx::NodeProto* n : r.nodes_rm)
    for (const auto& in : n->input())
      if (ir_.dynamic_diff->contains(in)) return true;
  return false;
}

// Runs the rule once per shape set from the same starting state and accepts set 0's result
// only when every set gives the same one; otherwise every changed node is put back.
std::optional<RuleResult> Run::run_over_sets(const RuleRow& row, const MatchedNodes& matched) {
  const std::vector<onnx::NodeProto> backup = values_of(matched);
  NodeChanges changes;
  for (size_t i = 0; i < matched.size(); ++i)
    if (!changes.contains(matched[i]->name()))
      changes.insert_or_assign(matched[i]->name(), std::make_pair(backup[i], matched[i]));

  ir_.set_dynamic_idx(0);
  ir_.nodes_chg.emplace();
  take_rule_decline();
  RuleResult r = row.proc(ir_, matched, *opt_.quant_tab);
  merge_changes(changes, ir_);
  if (!r.fired()) {
    ir_.set_dynamic_idx(std::nullopt);
    return std::nullopt;
  }
  if (!sets_need_runs(row, r)) {
    // Every value set 0 wrote equals the graph's own: nothing to commit.
    ir_.set_dynamic_idx(std::nullopt);
    return r;
  }

  std::vector<onnx::NodeProto*> perm_nodes;
  for (auto& n : r.nodes_add) perm_nodes.push_back(&n);
  perm_nodes.insert(perm_nodes.end(), matched.begin(), matched.end());
  _make_perm_consistent_for_tp(ir_, 0, perm_nodes);

  const std::vector<onnx::NodeProto> removed0 = values_of(r.nodes_rm);
  bool consistent = true;
  for (int64_t i = 1; i < ir_.n_dynamic && consistent; ++i) {
    ir_.set_dynamic_idx(i);
    std::vector<onnx::NodeProto> copies = backup;
    MatchedNodes matched_i;
    for (auto& c : copies) matched_i.push_back(&c);
    for (auto& [name, entry] : changes) {
      const bool is_matched = std::any_of(backup.begin(), backup.end(),
                                          [&](const onnx::NodeProto& b) { return nodes_equal(b, entry.first); });
      if (!is_matched && !nodes_equal(*entry.second, entry.first)) entry.second->CopyFrom(entry.first);
    }
    ir_.nodes_chg.emplace();
    RuleResult ri = row.proc(ir_, matched_i, *opt_.quant_tab);
    merge_changes(changes, ir_);

    std::vector<onnx::NodeProto*> perm_i;
    for (auto& n : ri.nodes_add) perm_i.push_back(&n);
    perm_i.insert(perm_i.end(), matched_i.begin(), matched_i.end());
    _make_perm_consistent_for_tp(ir_, i, perm_i);

    if (!lists_equal(values_of(ri.nodes_rm), removed0) || !lists_equal(ri.nodes_add, r.nodes_add) ||
        !lists_equal(copies, values_of(matched))) {
      consistent = false;
      break;
    }
    const auto complete = [&](const auto& table) {
      for (const auto& [name, slots] : table)
        for (int64_t s = 0; s <= i; ++s)
          if (s >= static_cast<int64_t>(slots.size()) || !slots[static_cast<size_t>(s)]) return false;
      return true;
    };
    if (!complete(ir_.dynamic_diff_set) || !complete(ir_.dynamic_shapes_set)) consistent = false;
  }

  if (consistent) {
    std::vector<const onnx::NodeProto*> weighted;
    for (const auto& n : backup)
      if (is_weighted_op(n.op_type())) weighted.push_back(&n);
    for (const auto& n : r.nodes_add)
      if (is_weighted_op(n.op_type())) weighted.push_back(&n);
    for (const auto& [name, slots] : ir_.dynamic_diff_set) {
      bool varies = false;
      for (size_t s = 1; s < slots.size() && !varies; ++s) varies = slots[s] && values_differ(*slots[s], *slots[0]);
      if (!varies) continue;
      const bool feeds_weighted = std::any_of(weighted.begin(), weighted.end(), [&](const onnx::NodeProto* n) {
        return std::find(n->input().begin(), n->input().end(), name) != n->input().end();
      });
      if (feeds_weighted) {
        consistent = false;
        break;
      }
    }
  }

  ir_.set_dynamic_idx(std::nullopt, consistent);
  if (consistent) return r;
  for (auto& [name, entry] : changes)
    if (!nodes_equal(*entry.second, entry.first)) entry.second->CopyFrom(entry.first);
  return std::nullopt;
}

void Run::apply(const RuleRow& row, const MatchedNodes& matched, const std::string& nods_name, RuleResult r,
                int64_t cur_idx, int64_t& next_idx) {
  if (!nods_name.empty()) rules_limit_[row.key][nods_name] += 1;
  if (!opt_.quant_tab->empty()) _broadcast_quant_tab(ir_, *opt_.quant_tab, matched, r.nodes_rm, r.nodes_add, row.key);

  std::vector<std::string> names_rm;
  for (const onnx::NodeProto* n : r.nodes_rm) names_rm.push_back(n->name());
  int64_t next_nod_idx = ir_.remove_nodes(r.nodes_rm);
  onnx::NodeProto* anchor = next_nod_idx > -1 && next_nod_idx < ir_.node().size()
                                ? ir_.node().Mutable(static_cast<int>(next_nod_idx))
                                : nullptr;
  const int64_t max_idx = ir_.insert_nodes(r.nodes_add);
  if (anchor) next_nod_idx = ir_.index(*anchor);
  next_nod_idx = std::max(next_nod_idx, max_idx);
  // Matched nodes the rule removed are gone (their handles with them): only the kept ones
  // are looked up.
  for (auto it = matched.rbegin(); it != matched.rend(); ++it) {
    if (std::find(r.nodes_rm.begin(), r.nodes_rm.end(), *it) != r.nodes_rm.end()) continue;
    const int64_t idx = ir_.index(**it);
    if (idx > -1) {
      next_nod_idx = std::max(next_nod_idx, idx);
      break;
    }
  }
  next_idx = next_nod_idx + 1;
  const int64_t n_nods = ir_.node().size();

  if (rule_cnt_ == 0) VEXALog::d(fmt::format("fuse_ops{} results:", o_.passes ? " with passes" : ""));
  if (!pending_.names.empty() && row.key != pending_.rule) write_pending();
  std::vector<std::string> names_add;
  for (const onnx::NodeProto& n : r.nodes_add) names_add.push_back(n.name());
  if (!names_add.empty()) {
    VEXALog::d(fmt::format("    {}{}: remove node = {}, add node = {}", "", row.key, names_rm, names_add));
  } else {
    pending_.rule = row.key;
    pending_.names.insert(pending_.names.end(), std::make_move_iterator(names_rm.begin()),
                          std::make_move_iterator(names_rm.end()));
  }
  ++rule_cnt_;
  show_progress(n_nods > 0 ? cur_idx * 100 / n_nods : 100);
  if (o_.passes_print) passes_run_.push_back(row.key);
  opt_.rules_fired.push_back(row.key);
}

}  // namespace

void GraphOptimizer::fuse_ops(const FuseOptions& options) {
  own_tab_.clear();
  fuse_ops(own_tab_, options);
}

void GraphOptimizer::fuse_ops(QuantTab& tab, const FuseOptions& o) {
  TraceScope scope;
  VEXALog::d("fuse_ops ...");
  quant_tab = &tab;
  rule_declines.clear();
  rules_fired.clear();
  Run run(*this, o);
  ir.rebuild({.sort_nodes = o.sort_nodes});
  if (ir.dynamic_diff) ir.update_dynamic_shapes();
  ir.update_swap_up(SWAP_OPS);
  set_op_fuse_log_cache("");
  run.walk_tables();
  clear_op_fuse_log_cache();

  // Finishing the run.
  if (run.rule_cnt() > 0) {
    if (inputs_meta && !inputs_meta->empty() && !ir.qat && !ir.dynamic_diff) fold_constant(nullptr, true, false);
    VEXALog::d("fuse_ops done.");
    if (ir.check && !o.check_disable) {
      save_check_model("check3_fuse_ops.onnx");
      if (quant_tab->empty()) _calc_cosine("fuse_ops");
    } else if (ir.verbose && !o.check_disable) {
      save_check_model("check3_fuse_ops.onnx");
    }
  } else {
    VEXALog::d("fuse_ops done.");
  }
  VEXALog::d("");
  if (o.passes_print && !o.passes && !run.passes_run().empty()) {
    std::vector<std::string> keys;
    for (const std::string& k : run.passes_run())
      if (!contains(keys, k)) keys.push_back(k);
    std::string text =
        "You can pass the following list as the parameter of optimize_onnx, and then modify the list to achieve pass "
        "control!\npasses_enable = [\n";
    for (const std::string& k : keys) text += fmt::format("    '{}',\n", k);
    text += "]\n";
    VEXALog::i(text);
  }
  _clean_quant_tab(ir, *quant_tab);
  _limit_model_names(ir, *quant_tab);
}

}  // namespace vexa
