// The rule engine: walks the fuse, convert and hardware tables over the node list to a
// fixed point, matching each row's op pattern at each node and applying the patch of the
// first rule that fires. Patches are applied here and nowhere else.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "support/error.h"
#include "support/format.h"
#include "support/interrupt.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/rules/common/patch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_log/rule_log.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

using rules::Patch;

namespace {

// The one rule key still allowed on nodes of the graph's stop list.
constexpr std::string_view kStopListAllowed = "broadcost_before_parallel_math_op";
// A rule under the loop guard fires at most this often on the same node names.
constexpr int64_t kLoopLimit = 10;
// A walk to a fixed point fires a few rules per node (the zoo's models fewer than 3): past
// this many per node the graph started with, and a margin for small graphs, rules undo each
// other's rewrites, which the loop guard misses where they give the nodes new names.
constexpr int64_t kFiringsPerNode = 100;
constexpr int64_t kFiringsMargin = 10000;
// The firings whose rules the error names.
constexpr size_t kFiringsNamed = 64;

using rules::contains;

bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return &a == &b || google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool is_weighted_op(std::string_view op) {
  return op == "Conv" || op == "ConvTranspose" || op == "MatMul" || op == "uxMatMul" || op == "Gemm";
}

bool has_subgraph_attr(const onnx::NodeProto& n) {
  return std::any_of(n.attribute().begin(), n.attribute().end(), [](const onnx::AttributeProto& a) {
    return a.type() == onnx::AttributeProto::GRAPH || a.type() == onnx::AttributeProto::GRAPHS;
  });
}

// The graph's own node behind a patch's handle: the engine owns the graph the rule read.
onnx::NodeProto& live(const onnx::NodeProto* n) { return *const_cast<onnx::NodeProto*>(n); }

// A kept node takes its new message: names through the graph (so the records and the name
// index follow), the rest as it stands. Outputs may go from the end when nothing reads them.
void apply_edit(IRGraph& ir, onnx::NodeProto& node, const onnx::NodeProto& want, std::string_view rule) {
  bool outputs_kept = want.output_size() <= node.output_size();
  for (int i = want.output_size(); outputs_kept && i < node.output_size(); ++i)
    outputs_kept = node.output(i).empty() || ir.is_invalid(node.output(i));
  if (!outputs_kept)
    fail("The rule '{}' edits '{}' into another output count: a new node must stand in for it!", rule, node.name());
  if (has_subgraph_attr(node) || has_subgraph_attr(want)) {
    const bool same = node.attribute_size() == want.attribute_size() &&
                      std::equal(node.attribute().begin(), node.attribute().end(), want.attribute().begin(),
                                 [](const auto& a, const auto& b) { return same_message(a, b); });
    if (!same) fail("The rule '{}' edits the sub-graph of '{}': a new node must stand in for it!", rule, node.name());
  }
  // The inputs at once: a Concat of thousands of inputs is re-indexed once, not per input.
  if (!std::equal(node.input().begin(), node.input().end(), want.input().begin(), want.input().end()))
    ir.set_inputs(node, want.input());
  for (int i = node.output_size() - 1; i >= want.output_size(); --i) {
    if (!node.output(i).empty()) ir.set_output(node, i, "");
    node.mutable_output()->RemoveLast();
  }
  for (int i = 0; i < want.output_size(); ++i)
    if (node.output(i) != want.output(i)) ir.set_output(node, i, want.output(i));
  if (node.name() != want.name()) ir.set_name(node, want.name());
  if (node.op_type() != want.op_type()) node.set_op_type(want.op_type());
  if (node.domain() != want.domain()) node.set_domain(want.domain());
  if (node.doc_string() != want.doc_string()) node.set_doc_string(want.doc_string());
  *node.mutable_attribute() = want.attribute();
}

// A shape of fixed sizes goes into the value info; one with a symbolic dimension, which the
// model's records cannot hold, into the tensor's record alone, its value info dropped for
// the next rebuild to infer.
void write_shape(IRGraph& ir, const Patch::ShapeWrite& s) {
  if (all_values(s.shape)) {
    ir.set_shape(s.name, s.shape, {.dtype = s.dtype});
    return;
  }
  auto& infos = *ir.graph().mutable_value_info();
  for (int k = infos.size() - 1; k >= 0; --k)
    if (infos.Get(k).name() == s.name) infos.DeleteSubrange(k, 1);
  if (auto it = ir.operands.find(s.name); it != ir.operands.end()) it->second.shape = s.shape;
}

// The node of the graph as the patch leaves it that quantises the constant `c` (a float32
// value of more than one element at an input the quantiser quantises), as "the <op> '<name>'";
// none when no node does.
std::optional<std::string> quantised_reader(const IRGraph& ir, const Patch& p, const Patch::ConstWrite& c) {
  const std::optional<DimList> dims = to_dims(c.value.shape());
  const auto quantises = [&](const onnx::NodeProto& n) {
    for (int i = 0; i < n.input_size(); ++i)
      if (n.input(i) == c.name && !skip_no_quant(n.op_type(), i, c.value.dtype(), dims)) return true;
    return false;
  };
  const auto named = [](const onnx::NodeProto& n) { return fmt::format("the {} '{}'", n.op_type(), n.name()); };
  for (const onnx::NodeProto& n : p.added())
    if (quantises(n)) return named(n);
  for (const Patch::Edit& e : p.edits())
    if (!p.removes(*e.node) && quantises(e.message)) return named(e.message);
  // (A constant has no reader records: the node list is read.)
  for (const onnx::NodeProto& n : ir.node())
    if (!p.removes(n) && rules::reads(n, c.name) && quantises(p.current(n))) return named(p.current(n));
  return std::nullopt;
}

// The names in first-seen order, each once, without the empty name.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& n : names)
    if (!n.empty() && seen.insert(n).second) out.push_back(n);
  return out;
}

// The new nodes of a patch, each after the new nodes whose outputs it reads, in the rule's
// order wherever that holds (a cycle among them keeps the rule's order for the rest).
void in_data_flow_order(std::vector<onnx::NodeProto>& nodes) {
  if (nodes.size() < 2) return;
  std::unordered_map<std::string_view, size_t> writer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& out : nodes[i].output())
      if (!out.empty()) writer.try_emplace(out, i);
  const auto reads_later = [&](size_t i, const std::vector<bool>& placed) {
    for (const std::string& in : nodes[i].input())
      if (auto it = writer.find(in); it != writer.end() && it->second != i && !placed[it->second]) return true;
    return false;
  };
  std::vector<bool> placed(nodes.size(), false);
  bool in_order = true;
  for (size_t i = 0; i < nodes.size() && in_order; ++i) {
    in_order = !reads_later(i, placed);
    placed[i] = true;
  }
  if (in_order) return;
  std::vector<size_t> order;
  std::fill(placed.begin(), placed.end(), false);
  while (order.size() < nodes.size()) {
    size_t pick = nodes.size();
    for (size_t i = 0; i < nodes.size() && pick == nodes.size(); ++i)
      if (!placed[i] && !reads_later(i, placed)) pick = i;
    if (pick == nodes.size())  // a cycle: the rest as the rule gave it
      for (size_t i = 0; i < nodes.size() && pick == nodes.size(); ++i)
        if (!placed[i]) pick = i;
    placed[pick] = true;
    order.push_back(pick);
  }
  std::vector<onnx::NodeProto> sorted;
  sorted.reserve(nodes.size());
  for (size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

// True when a reader of one of `names` stands before the name's producer.
bool out_of_order(const IRGraph& ir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::vector<const onnx::NodeProto*> producer = ir.pre_nodes(std::string_view(name));
    if (producer.empty()) continue;
    const int64_t at = ir.index(*producer.front());
    if (at < 0) continue;
    for (const onnx::NodeProto* reader : ir.next_nodes(std::string_view(name))) {
      const int64_t r = ir.index(*reader);
      if (r >= 0 && r < at) return true;
    }
  }
  return false;
}

// A pass list naming a rule no table holds is a fault of its caller (a typo, or a rule not
// built yet) where faults are looked for (strict_passes); the shipped build warns and skips it.
void check_pass_list(const RuleGroups& groups, const std::vector<std::string>& passes) {
  for (const std::string& key : passes) {
    if (key == "correct_ops" || holds_rule(groups, key)) continue;
    const std::string msg = fmt::format("The pass list names the rule '{}', which no rule table holds!", key);
    if (strict_passes()) fail(logged, "{}", msg);
    VEXALog::w(msg + " It is skipped.");
  }
}

}  // namespace

std::optional<std::vector<onnx::NodeProto*>> match_chain(IRGraph& ir, const RuleRow& row, int64_t index) {
  if (index < 0 || index >= ir.node().size()) return std::nullopt;
  std::vector<onnx::NodeProto*> matched;
  matched.reserve(row.ops.size());
  onnx::NodeProto* n = ir.node().Mutable(static_cast<int>(index));
  const size_t last = row.ops.size() - 1;
  if (!row.n_pre_nodes.empty() && row.pattern && last > 0) {
    // A window: the nodes the pattern links to the walk's node, in any order of the list;
    // else the nodes at the following places of the list, on which the pattern then declines
    // (a near miss, whose links break somewhere, is told why).
    const auto fits = [&](size_t i, const onnx::NodeProto& node) {
      if (node.op_type() != row.ops[i]) return false;
      if (i == last) return true;
      for (const auto& out : node.output())
        if (ir.is_graph_output(out)) return false;
      int64_t count = static_cast<int64_t>(ir.pre_nodes(node).size());
      for (const auto& in : node.input()) count += ir.is_graph_input(in) && !ir.is_const(in) ? 1 : 0;
      return count == row.n_pre_nodes[i];
    };
    if (const auto found = row.pattern->find_chain(ir, *n, row.ops.size(), fits)) {
      // The graph's own nodes, found through its read-only links.
      for (const onnx::NodeProto* f : *found) matched.push_back(const_cast<onnx::NodeProto*>(f));
      return matched;
    }
  }
  for (size_t i = 0; i <= last; ++i) {
    if (!n || n->op_type() != row.ops[i]) return std::nullopt;
    matched.push_back(n);
    if (i == last) break;
    for (const auto& out : n->output())
      if (ir.is_graph_output(out)) return std::nullopt;
    if (!row.n_pre_nodes.empty()) {
      int64_t count = static_cast<int64_t>(ir.pre_nodes(*n).size());
      for (const auto& in : n->input()) count += ir.is_graph_input(in) && !ir.is_const(in) ? 1 : 0;
      if (count != row.n_pre_nodes[i]) return std::nullopt;
      const int64_t idx = index + static_cast<int64_t>(i) + 1;
      n = idx < ir.node().size() ? ir.node().Mutable(static_cast<int>(idx)) : nullptr;
    } else {
      n = ir.single_consumer(*n);  // none: no reader or several, the pattern fails
    }
  }
  return matched;
}

bool holds_rule(const RuleGroups& groups, std::string_view key) {
  for (const RuleTableView table : {groups.fuse, groups.convert, groups.hardware})
    for (const RuleRow& row : table)
      if (row.key == key) return true;
  return false;
}

bool values_differ(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return true;
  if (a.dtype() == b.dtype() && a.equals(b) && !is_float_dtype(a.dtype())) return false;
  const std::vector<double> x = a.to_vector<double>(), y = b.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return true;
  return false;
}

PatchApplied apply_patch(IRGraph& ir, Patch& p, const PatchOptions& o) {
  if (&p.ir() != &ir) fail("The patch of the rule '{}' was made for another graph!", o.rule);
  if (o.values) {
    for (const Patch::ConstWrite& c : p.consts()) ir.set_const(c.name, c.value);
    for (const Patch::ShapeWrite& s : p.shapes()) write_shape(ir, s);
  }
  if (!p.const_sets().empty() && !ir.dynamic_diff) ir.dynamic_diff.emplace();
  for (const Patch::ConstSets& c : p.const_sets()) ir.dynamic_diff->insert_or_assign(c.name, c.values);
  // The names whose producer or readers the patch changes: their records are brought in
  // line with the edits, and the node order is checked around them at the end.
  std::vector<std::string> touched;
  const auto touch = [&](const onnx::NodeProto& n) {
    touched.insert(touched.end(), n.input().begin(), n.input().end());
    touched.insert(touched.end(), n.output().begin(), n.output().end());
  };
  for (const Patch::Edit& e : p.edits()) {
    touch(*e.node);
    apply_edit(ir, live(e.node), e.message, o.rule);
    touch(*e.node);
  }
  if (!p.edits().empty()) ir.relink(distinct(touched));
  if (!p.rewires().empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(p.rewires().size());
    for (const Patch::Rewire& r : p.rewires()) {
      pairs.emplace_back(r.from, r.to);
      touched.insert(touched.end(), {r.from, r.to});
    }
    if (const int64_t refused = ir.replace_values(pairs); refused >= 0) {
      const Patch::Rewire& r = p.rewires()[static_cast<size_t>(refused)];
      fail("The rule '{}' rewires the readers of '{}' to '{}', which the graph refuses!", o.rule, r.from, r.to);
    }
  }
  if (o.quant_tab)
    for (const Patch::Carry& c : p.carries()) {
      switch (c.kind) {
        case Patch::Carry::Kind::copy: rules::copy_par(*o.quant_tab, c.to, c.from); break;
        case Patch::Carry::Kind::duplicate: rules::duplicate_par(*o.quant_tab, c.to, c.from); break;
        case Patch::Carry::Kind::clear_range: rules::clean_min_max(*o.quant_tab, c.to); break;
        case Patch::Carry::Kind::relay_channels:
          rules::relay_channel_records(*o.quant_tab, c.to, c.channel_map, c.channels);
          break;
        case Patch::Carry::Kind::scaled: rules::scale_par(*o.quant_tab, c.to, c.from, c.factor); break;
      }
    }
  for (const std::string& name : p.stops())
    if (!contains(ir.op_convert_stop, name)) ir.op_convert_stop.push_back(name);
  for (const Patch::Share& s : p.shares()) ir.const_share_tab[s.shared].push_back(s.copy);
  for (const Patch::Conversion& c : p.conversions()) ir.op_convert_history.insert_or_assign(c.node, c.record);
  for (const std::string& name : p.aligned()) ir.weights_for_align.push_back(name);
  if (p.op_extensions()) ir.has_op_extensions = true;
  if (o.quant_tab && !o.quant_tab->empty() && o.matched)
    _broadcast_quant_tab(ir, *o.quant_tab, *o.matched, p.removed(), p.added(), o.rule);

  PatchApplied out;
  for (const onnx::NodeProto* n : p.removed()) out.names_rm.push_back(n->name());
  for (const onnx::NodeProto& n : p.added()) {
    out.names_add.push_back(n.name());
    touch(n);
  }
  std::vector<onnx::NodeProto*> rm;
  rm.reserve(p.removed().size());
  for (const onnx::NodeProto* n : p.removed()) rm.push_back(&live(n));
  int64_t next = ir.remove_nodes(rm);
  onnx::NodeProto* anchor = next > -1 && next < ir.node().size() ? ir.node().Mutable(static_cast<int>(next)) : nullptr;
  // Each new node after the new nodes it reads, so that each is placed after its producers.
  in_data_flow_order(p.added());
  int64_t max_idx = ir.insert_nodes(p.added());
  // The records as the node list has them now (a removal clears the producer of what the
  // removed node wrote, also where a kept node writes it now); then a rewired reader or a
  // kept node that still stands before what it reads moves.
  touched = distinct(touched);
  ir.relink(touched);
  if (out_of_order(ir, touched) && ir.order_by_data_flow()) {
    max_idx = -1;
    for (const onnx::NodeProto& n : p.added()) max_idx = std::max(max_idx, ir.index(n));
  }
  if (anchor) next = ir.index(*anchor);
  out.next_idx = std::max(next, max_idx);
  return out;
}

namespace {

// The state of one fuse_ops call.
class Run {
 public:
  Run(GraphOptimizer& opt, const FuseOptions& o)
      : opt_(opt),
        ir_(opt.ir),
        o_(o),
        start_nodes_(ir_.node().size()),
        log_declines_(VEXALog::logger().enabled_for(level::DEBUG)) {}

  void walk_tables();
  int64_t rule_cnt() const { return rule_cnt_; }
  const std::vector<std::string>& passes_run() const { return passes_run_; }

 private:
  struct Pending {
    std::string rule;
    std::vector<std::string> names;
  };
  // A rule's result ready for applying; `values_written`: its constants and shapes went in
  // per shape set already.
  struct Outcome {
    RuleResult result;
    bool values_written = false;
  };

  void refresh_tables();
  bool walk(RuleTableView rules);
  bool try_row(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx, int64_t& next_idx);
  std::optional<std::vector<onnx::NodeProto*>> match(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx) const;
  RuleResult call(const RuleRow& row, const MatchedNodes& matched);
  Outcome run_over_sets(const RuleRow& row, const MatchedNodes& matched);
  bool sets_need_runs(const RuleRow& row, const MatchedNodes& matched, const Patch& p) const;
  // Whether another shape set gives `name` another shape than set 0.
  bool shape_varies(const std::string& name) const;
  // The per-set shapes of `name`, none when the sets record it in no set.
  const ShapeSets* set_shapes(const std::string& name) const;
  void apply(const RuleRow& row, const MatchedNodes& matched, const std::string& nods_name, Outcome& out,
             int64_t cur_idx, int64_t& next_idx);
  void finish_firing(const RuleRow& row, const std::string& nods_name, std::vector<std::string> names_rm,
                     const std::vector<std::string>& names_add, int64_t cur_idx);
  void note_decline(const RuleRow& row, const onnx::NodeProto& node, const std::string& why,
                    const std::string& condition = {});
  void write_pending();
  void show_progress(int64_t value);

  GraphOptimizer& opt_;
  IRGraph& ir_;
  const FuseOptions& o_;
  std::vector<std::string> passes_run_;
  // Loop guard: rule key -> joined node names -> firings.
  OrderedMap<std::string, OrderedMap<std::string, int64_t>> rules_limit_;
  int64_t rule_cnt_ = 0;
  const int64_t start_nodes_;
  Pending pending_;
  std::unique_ptr<ProgressBar> pbar_;
  // Declines go to the debug log only when a sink takes debug lines (asked once per run: the
  // walk is hot); each rule, node and reason once per run, as every walk tries them again.
  const bool log_declines_;
  std::unordered_set<std::string> declines_logged_;
};

void Run::refresh_tables() {
  ir_.rebuild({.sort_nodes = o_.sort_nodes});
  if (ir_.dynamic_diff) ir_.update_dynamic_shapes();
  ir_.update_swap_up(SWAP_OPS);
}

// The bar shows how far the walks of a table's visit have come through the graph, and never
// goes back: a smaller value (a rewrite changed the node count, or a new walk began at the
// top) leaves it as it is, and the same value is not drawn again.
void Run::show_progress(int64_t value) {
  if (ir_.verbose || !pbar_ || value <= pbar_->n) return;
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

  RuleTableView groups[] = {opt_.rule_groups.fuse, opt_.rule_groups.convert, opt_.rule_groups.hardware};
  const size_t n_groups = std::size(groups);
  // With a pass list the walks try only its rows (in table order), not every row at each node.
  std::vector<RuleRow> listed[std::size(groups)];
  if (o_.passes)
    for (size_t g = 0; g < n_groups; ++g) {
      for (const RuleRow& row : groups[g])
        if (contains(*o_.passes, row.key)) listed[g].push_back(row);
      groups[g] = listed[g];
    }
  size_t group_idx = 0;
  while (group_idx < n_groups) {
    const int64_t rule_cnt_last = rule_cnt_;
    // A stop asked for is honoured between walks, where the graph is whole.
    check_interrupt();
    while (walk(groups[group_idx])) {
      refresh_tables();
      check_interrupt();
    }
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
    // A walk over a large graph may decline at thousands of nodes without a firing.
    check_interrupt_often();
    const int64_t cur_idx = ir_.index(*node);
    if (cur_idx < 0) {
      dirty = true;
      break;
    }
    int64_t next_idx = cur_idx + 1;
    for (const RuleRow& row : rules) {
      if (try_row(row, node, cur_idx, next_idx)) {
        dirty = true;
        // A patch is applied whole: a stop asked for is honoured here too, as a walk over a
        // large graph may fire thousands of times.
        check_interrupt();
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

std::optional<std::vector<onnx::NodeProto*>> Run::match(const RuleRow& row, onnx::NodeProto* node,
                                                        int64_t cur_idx) const {
  if (node->op_type() != row.ops.front()) return std::nullopt;
  return match_chain(ir_, row, cur_idx);
}

bool Run::try_row(const RuleRow& row, onnx::NodeProto* node, int64_t cur_idx, int64_t& next_idx) {
  if (o_.passes && !contains(*o_.passes, row.key)) return false;
  if (contains(row.excl_npu, ir_.npu_target)) return false;
  std::optional<std::vector<onnx::NodeProto*>> found = match(row, node, cur_idx);
  if (!found) return false;
  const MatchedNodes matched(found->begin(), found->end());
  if (!row.q_equal && ir_.opt_level < 3 && _matched_is_quant(*opt_.quant_tab, matched)) {
    note_decline(row, *node,
                 "the match is quantised, and the row keeps quantised nodes as they are below optimisation level 3");
    return false;
  }

  std::string nods_name;
  if (row.limit) {
    for (const onnx::NodeProto* n : matched) nods_name += n->name();
    int64_t& count = rules_limit_[row.key][nods_name];
    if (count > kLoopLimit) {
      VEXALog::e(fmt::format("The '{}' rule on the '{}' node may fall into an infinite loop!\n"
                             "            Please report this problem, Thank you!",
                             row.key, matched.front()->name()),
                 false);
      note_decline(row, *node, fmt::format("the loop guard stops it after {} firings on these nodes", kLoopLimit + 1));
      return false;
    }
  }
  if (row.key != kStopListAllowed)
    for (const onnx::NodeProto* n : matched)
      if (contains(ir_.op_convert_stop, n->name())) {
        note_decline(row, *node, fmt::format("'{}' is on the list of nodes not to convert", n->name()));
        return false;
      }

  Outcome out = ir_.dynamic_diff ? run_over_sets(row, matched) : Outcome{call(row, matched)};
  if (!out.result.swap_up.empty()) ir_.set_swap_up(out.result.swap_up);
  if (!out.result.fired()) {
    note_decline(row, *node, out.result.reason(), out.result.condition());
    return false;
  }
  // A patch whose values went in per shape set was looked at before that.
  if (!out.values_written)
    if (const std::optional<std::string> why = patch_refusal(ir_, out.result.patch(), o_.keep_interface)) {
      note_decline(row, *node, *why);
      return false;
    }
  apply(row, matched, nods_name, out, cur_idx, next_idx);
  return true;
}

// The rule's call. The text of the match is made only when the call fails, for the report.
// A result without a reason (an error only where faults are looked for) names the rule and
// the node.
RuleResult Run::call(const RuleRow& row, const MatchedNodes& matched) {
  try {
    return call_rule_row(row, ir_, matched, rule_context(ir_, *opt_.quant_tab, opt_.rule_queries));
  } catch (const DeclineWithoutReason& e) {
    set_op_fuse_log_cache(prepare_subgraph_log(ir_, matched, row.key));
    fail(logged, "The rule '{}' declined at the '{}' node without giving a reason: {}!", row.key,
         matched.front()->name(), e.detail());
  } catch (const Interrupted&) {
    throw;  // a stop: no report
  } catch (...) {
    set_op_fuse_log_cache(prepare_subgraph_log(ir_, matched, row.key));
    throw;
  }
}

// Every decline is kept with its reason (RuleResult has none without one): that the row's
// chain matched there is itself worth knowing.
void Run::note_decline(const RuleRow& row, const onnx::NodeProto& node, const std::string& why,
                       const std::string& condition) {
  if (log_declines_ && declines_logged_.insert(fmt::format("{}\n{}\n{}", row.key, node.name(), why)).second)
    VEXALog::d(condition.empty()
                   ? fmt::format("    {} declined at '{}': {}", row.key, node.name(), why)
                   : fmt::format("    {} declined at '{}' [{}]: {}", row.key, node.name(), condition, why));
  opt_.rule_declines.push_back({row.key, node.name(), why, condition});
}

// Whether a rule that fired on shape set 0 must run on the other sets too: it writes values
// that differ from the graph's own, writes the shape of a tensor whose shape differs between
// the sets (a permutation that leaves set 0's [1, 32, 1, 32] as it was changes another set's
// [1, 16, 1, 32]), moves unit axes with a new Transpose, works on a Reshape, removes a node
// reading a constant that differs between the sets, or matched, removes or changes a node at
// a tensor whose shape differs between the sets.
bool Run::sets_need_runs(const RuleRow& row, const MatchedNodes& matched, const Patch& p) const {
  for (const Patch::ConstWrite& c : p.consts()) {
    const std::optional<Array> value = ir_.get_const(c.name, {.from_set = false});
    if (!value || values_differ(c.value, *value)) return true;
  }
  for (const Patch::ShapeWrite& s : p.shapes()) {
    const std::optional<DimList> shape = ir_.get_shape(s.name, false);
    if (!shape || *shape != s.shape || shape_varies(s.name)) return true;
  }
  for (const onnx::NodeProto& n : p.added()) {
    if (n.op_type() != "Transpose" || n.input_size() == 0) continue;
    const std::optional<DimList> shape = ir_.get_shape(n.input(0));
    if (!shape || shape->empty()) continue;
    if (std::count(shape->begin(), shape->end(), Dim(int64_t{1})) >= 2) return true;
  }
  if (contains(row.ops, "Reshape")) return true;
  for (const onnx::NodeProto* n : p.removed())
    for (const auto& in : n->input())
      if (ir_.dynamic_diff->contains(in)) return true;
  // A shape of set 0 that another set does not share (a unit axis beside a filled one, a
  // length the rule read into an attribute or a constant) may be what made the rule fire as
  // it did: its check and its patch must hold in every set.
  const auto reads_a_set_shape = [&](const onnx::NodeProto& n) {
    for (const auto* names : {&n.input(), &n.output()})
      for (const std::string& name : *names)
        if (shape_varies(name)) return true;
    return false;
  };
  for (const onnx::NodeProto* n : matched)
    if (reads_a_set_shape(*n)) return true;
  for (const onnx::NodeProto* n : p.removed())
    if (reads_a_set_shape(*n)) return true;
  for (const Patch::Edit& e : p.edits())
    if (reads_a_set_shape(*e.node)) return true;
  return false;
}

const ShapeSets* Run::set_shapes(const std::string& name) const {
  if (!ir_.dynamic_shapes) return nullptr;
  const auto it = ir_.dynamic_shapes->find(name);
  if (it == ir_.dynamic_shapes->end() || it->second.empty() || !it->second[0]) return nullptr;
  return &it->second;
}

bool Run::shape_varies(const std::string& name) const {
  const ShapeSets* sets = set_shapes(name);
  if (!sets) return false;
  for (size_t i = 1; i < sets->size(); ++i)
    if (!(*sets)[i] || *(*sets)[i] != *(*sets)[0]) return true;
  return false;
}

// Runs the rule once per shape set and accepts set 0's patch only when every set's patch
// has the same form (its constants and shapes may differ); the per-set values then go into
// the graph's set tables. A constant that differs between the sets may not feed a weighted
// node.
Run::Outcome Run::run_over_sets(const RuleRow& row, const MatchedNodes& matched) {
  struct Deselect {
    IRGraph& ir;
    ~Deselect() {
      if (ir.dynamic_idx) ir.set_dynamic_idx(std::nullopt);
    }
  } deselect{ir_};
  ir_.set_dynamic_idx(0);
  Outcome first{call(row, matched)};
  if (!first.result.fired()) return first;
  Patch& p0 = first.result.patch();
  if (!sets_need_runs(row, matched, p0)) return first;  // the values it writes are the graph's own

  // The Transposes the patch adds or leaves, at the same positions in every set's patch.
  const auto tp_nodes = [&](const Patch& p) {
    std::vector<const onnx::NodeProto*> out;
    for (const onnx::NodeProto& n : p.added()) out.push_back(&n);
    for (const onnx::NodeProto* m : matched) out.push_back(&p.current(*m));
    return out;
  };
  const auto tp_edit = [&](Patch& p, size_t j) -> onnx::NodeProto& {
    return j < p.added().size() ? p.added()[j] : p.edit(*matched[j - p.added().size()]);
  };
  PermChoices perms;
  perms.start(ir_, p0, tp_nodes(p0));

  std::vector<RuleResult> others;
  for (int64_t i = 1; i < ir_.n_dynamic; ++i) {
    ir_.set_dynamic_idx(i);
    RuleResult ri = call(row, matched);
    if (!ri.fired()) return {std::move(ri)};
    Patch& pi = ri.patch();
    for (const auto& [j, perm] : perms.narrow(ir_, pi, tp_nodes(pi)))
      for (Patch* p : {&p0, &pi}) rules::set_attr(tp_edit(*p, j), "perm", perm);
    if (!pi.same_form(p0)) return {decline("the patches of shape sets 0 and {} differ", i)};
    others.push_back(std::move(ri));
  }
  std::vector<const onnx::NodeProto*> weighted;
  for (const onnx::NodeProto* n : matched) {
    if (is_weighted_op(n->op_type())) weighted.push_back(n);
    if (is_weighted_op(p0.current(*n).op_type())) weighted.push_back(&p0.current(*n));
  }
  for (const onnx::NodeProto& n : p0.added())
    if (is_weighted_op(n.op_type())) weighted.push_back(&n);
  // A constant that differs between the sets already, which the patch hands on as it is to a
  // weighted node it adds or edits.
  const auto hands_on = [&](const onnx::NodeProto& n) -> std::optional<RuleResult> {
    if (!is_weighted_op(n.op_type())) return std::nullopt;
    for (const std::string& in : n.input())
      if (ir_.dynamic_diff->contains(in))
        return decline("'{}' differs between the shape sets and feeds the {} '{}'", in, n.op_type(), n.name());
    return std::nullopt;
  };
  for (const onnx::NodeProto& n : p0.added())
    if (std::optional<RuleResult> r = hands_on(n)) return {std::move(*r)};
  for (const Patch::Edit& e : p0.edits())
    if (std::optional<RuleResult> r = hands_on(e.message)) return {std::move(*r)};
  // A quantised graph holds one record per tensor for every set: a value that differs
  // between them (computed from a dimension that does) would be quantised at set 0's range.
  // One that comes of a float constant of the match that differs already (folded per set)
  // has a record the quantiser makes of every set's values.
  const bool quantised = builds_quantised(ir_) || ir_.qat;
  const bool reads_set_values = std::any_of(matched.begin(), matched.end(), [&](const onnx::NodeProto* n) {
    return std::any_of(n->input().begin(), n->input().end(), [&](const std::string& in) {
      const auto it = ir_.dynamic_diff->find(in);
      return it != ir_.dynamic_diff->end() && !it->second.empty() && it->second[0] &&
             is_float_dtype(it->second[0]->dtype());
    });
  });
  for (size_t k = 0; k < p0.consts().size(); ++k) {
    const Patch::ConstWrite& c = p0.consts()[k];
    const bool varies = std::any_of(others.begin(), others.end(), [&](const RuleResult& o) {
      return values_differ(o.patch().consts()[k].value, c.value);
    });
    if (!varies) continue;
    for (const onnx::NodeProto* n : weighted)
      if (rules::reads(*n, c.name))
        return {decline("'{}' differs between the shape sets and feeds the {} '{}'", c.name, n->op_type(), n->name())};
    // A fill of one value in every set (the ones of a sum) takes the same record in each.
    const bool one_fill = c.value.size() > 0 && rules::all_equal(c.value, c.value.to_vector<double>()[0]) &&
                          std::all_of(others.begin(), others.end(), [&](const RuleResult& o) {
                            return rules::all_equal(o.patch().consts()[k].value, c.value.to_vector<double>()[0]);
                          });
    if (!quantised || one_fill || reads_set_values) continue;
    if (const std::optional<std::string> reader = quantised_reader(ir_, p0, c))
      return {decline(Cond("shape_sets"),
                      "'{}' differs between the shape sets (a value of one set's dimensions), and {} quantises it "
                      "with one record for every set",
                      c.name, *reader)};
  }

  ir_.set_dynamic_idx(std::nullopt);
  if (const std::optional<std::string> why = patch_refusal(ir_, p0, o_.keep_interface)) return {decline("{}", *why)};
  // Each set's values into the set tables, then committed: the model takes set 0's.
  for (int64_t i = 0; i < ir_.n_dynamic; ++i) {
    ir_.set_dynamic_idx(i);
    const Patch& p = i == 0 ? p0 : others[static_cast<size_t>(i - 1)].patch();
    for (const Patch::ConstWrite& c : p.consts()) ir_.set_const(c.name, c.value);
    for (const Patch::ShapeWrite& s : p.shapes()) ir_.set_shape(s.name, s.shape, {.dtype = s.dtype});
  }
  ir_.set_dynamic_idx(std::nullopt, true);
  first.values_written = true;
  return first;
}

void Run::apply(const RuleRow& row, const MatchedNodes& matched, const std::string& nods_name, Outcome& out,
                int64_t cur_idx, int64_t& next_idx) {
  if (!nods_name.empty()) rules_limit_[row.key][nods_name] += 1;
  PatchApplied done;
  try {
    done =
        apply_patch(ir_, out.result.patch(),
                    {.quant_tab = opt_.quant_tab, .matched = &matched, .rule = row.key, .values = !out.values_written});
  } catch (...) {
    // The matched nodes may be gone: the report names the rule alone.
    set_op_fuse_log_cache(fmt::format("Show op fuse match nodes:\nRuler: {}\n", row.key));
    throw;
  }
  int64_t next_nod_idx = done.next_idx;
  // Matched nodes the patch removed are gone (their handles with them): only the kept ones
  // are looked up.
  const Patch& p = out.result.patch();
  for (auto it = matched.rbegin(); it != matched.rend(); ++it) {
    if (p.removes(**it)) continue;
    const int64_t idx = ir_.index(**it);
    if (idx > -1) {
      next_nod_idx = std::max(next_nod_idx, idx);
      break;
    }
  }
  next_idx = next_nod_idx + 1;
  finish_firing(row, nods_name, std::move(done.names_rm), done.names_add, cur_idx);
}

void Run::finish_firing(const RuleRow& row, const std::string&, std::vector<std::string> names_rm,
                        const std::vector<std::string>& names_add, int64_t cur_idx) {
  const int64_t n_nods = ir_.node().size();
  if (rule_cnt_ == 0) VEXALog::d(fmt::format("fuse_ops{} results:", o_.passes ? " with passes" : ""));
  if (!pending_.names.empty() && row.key != pending_.rule) write_pending();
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
  if (!contains(opt_.rules_since_check, row.key)) opt_.rules_since_check.push_back(row.key);
  if (rule_cnt_ > kFiringsPerNode * start_nodes_ + kFiringsMargin) {
    const size_t n = opt_.rules_fired.size();
    const std::vector<std::string> last = distinct(
        {opt_.rules_fired.end() - static_cast<std::ptrdiff_t>(std::min(n, kFiringsNamed)), opt_.rules_fired.end()});
    fail(logged,
         "The rules fired {} times on a graph that started with {} without reaching a fixed point: the last {} "
         "were of '{}', which may undo each other's rewrites. Please report this problem!",
         rule_cnt_, rules::counted(start_nodes_, "node", "nodes"),
         rules::counted(std::min(n, kFiringsNamed), "firing", "firings"), fmt::join(last, "', '"));
  }
}

}  // namespace

void GraphOptimizer::fuse_ops(const FuseOptions& options) {
  own_tab_.clear();
  fuse_ops(own_tab_, options);
}

void GraphOptimizer::fuse_ops(QuantTab& tab, const FuseOptions& o) {
  TraceScope scope;
  VEXALog::d("fuse_ops ...");
  if (o.passes) check_pass_list(rule_groups, *o.passes);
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
}

}  // namespace vexa
