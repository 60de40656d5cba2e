// The mesh rule: at a rank-4 Transpose, the region of transpose-transparent ops reached
// from it takes the layout its boundary Transposes vote for, so that those Transposes go;
// Transposes are inserted only where a neighbour still needs the old layout.
#include <fmt/ranges.h>
#include <algorithm>

#include "support/array_math.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/tp_mesh.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

using namespace mesh;

namespace {

constexpr int64_t kMaxGrowth = 5000;

Shape permuted(const Shape& s, const Ints& perm) {
  Shape out;
  for (int64_t a : perm) out.push_back(s[static_cast<size_t>(a)]);
  return out;
}

DimList dims(const Shape& s) { return DimList(s.begin(), s.end()); }

// The rewrite of an accepted plan over the patch: node messages change through the patch's
// edits (read back as they now stand), producer and consumer lists stay those of the graph
// the rule was entered with, and shapes written are seen by later reads.
class Rewrite {
 public:
  Rewrite(const IRGraph& ir, Patch& p, Ints most, PassOps ops)
      : ir_(ir), p_(p), most_(std::move(most)), for_next_(inverse_perm(most_)), ops_(std::move(ops)) {}

  void run(const Plan& plan, const Names& free, const Names& block);

 private:
  const onnx::NodeProto& cur(const onnx::NodeProto* n) const { return p_.current(*n); }
  bool in_pass(const onnx::NodeProto* n) const { return contains(ops_.pass, n->name()); }
  std::optional<Shape> shape(const std::string& name) const {
    if (auto it = shapes_.find(name); it != shapes_.end()) return it->second;
    return recorded_shape(ir_, name).sizes();
  }
  void set_shape(const std::string& name, const Shape& s) {
    shapes_[name] = s;
    p_.set_shape(name, dims(s));
  }
  std::optional<Ints> perm(const onnx::NodeProto* n) const { return perm_of(ir_, cur(n)); }
  void set_perm(const onnx::NodeProto* n, const Ints& perm) { set_attr(p_.edit(*n), "perm", perm); }
  // Every input of `n` that reads `from` reads `to`.
  void rewire(const onnx::NodeProto* n, const std::string& from, const std::string& to) {
    for (int i = 0; i < cur(n).input_size(); ++i)
      if (cur(n).input(i) == from) p_.edit(*n).set_input(i, to);
  }
  void rewire_output(const onnx::NodeProto* n, const std::string& from, const std::string& to) {
    for (int i = 0; i < cur(n).output_size(); ++i)
      if (cur(n).output(i) == from) p_.edit(*n).set_output(i, to);
  }
  void remove(const onnx::NodeProto* n) {
    if (contains(rm_, n->name())) return;
    rm_.push_back(n->name());
    p_.remove(*n);
  }
  std::string transpose(const std::string& in, const Ints& perm) {
    return p_.op("Transpose", {in}, {.attrs = {{"perm", perm}}});
  }
  // The consumers of the Transpose `tp` read `new_in`.
  void pass_tp(const onnx::NodeProto* tp, const std::string& new_in) {
    for (const onnx::NodeProto* n : ir_.next_nodes(*tp)) rewire(n, tp->output(0), new_in);
  }
  // A consumer Transpose with nothing left to do goes; a graph output it wrote copies `r`.
  void drop(const onnx::NodeProto* tp, const std::string& r, const std::string& target) {
    remove(tp);
    if (ir_.is_graph_output(tp->output(0))) p_.op("Identity", {r}, {.outputs = tp->output()});
    pass_tp(tp, target);
  }
  bool equivalent(const onnx::NodeProto* tp, const std::optional<Shape>& s) const {
    const std::optional<Ints> p = perm(tp);
    if (!p || !s || s->size() != p->size() || !is_permutation(*p)) return false;
    return contains(get_equivalent_perm_for_tp(*p, *s), most_);
  }
  // A consumer Transpose that now reads the region layout keeps its output.
  void compose(const onnx::NodeProto* tp) {
    const Ints p = *perm(tp);
    Ints out;
    for (int64_t a : p) out.push_back(for_next_[static_cast<size_t>(a)]);
    set_perm(tp, out);
  }

  void cross(const std::string& t, const Names& cross_names);
  void insert_for_next(const std::string& t);
  void unchanged(const std::string& t);
  void mount(const std::string& t, const std::string& mount_tp);
  void remove_top(const std::string& t);
  void bypass_top(const std::string& t);
  void merge_top(const std::string& t);
  void insert(const std::string& t);

  const IRGraph& ir_;
  Patch& p_;
  const Ints most_, for_next_;
  const PassOps ops_;
  Names rm_;
  std::map<std::string, Shape> shapes_;
};

void Rewrite::run(const Plan& plan, const Names& free, const Names& block) {
  for (const auto& [t, action] : plan.actions) {
    if (action == "change_cross_tp")
      cross(t, plan.change_cross_tp);
    else if (action == "insert_tp_for_next")
      insert_for_next(t);
    else if (action == "unchanged")
      unchanged(t);
    else if (action.starts_with("mount:"))
      mount(t, action.substr(6));
    else if (action == "remove_top_tp")
      remove_top(t);
    else if (action == "bypass_top_tp")
      bypass_top(t);
    else if (action == "merge_top_tp")
      merge_top(t);
    else if (action == "insert_tp")
      insert(t);
  }

  // The region's constants in the new layout (under their own name only when the region
  // alone reads them), its other tensors' shapes permuted.
  // The region's pass-through nodes (a constant's readers there).
  std::vector<const onnx::NodeProto*> pass_nodes;
  for (const Names* list : std::initializer_list<const Names*>{&free, &block})
    for (const std::string& t : *list)
      for (const onnx::NodeProto* n : ir_.pre_nodes(t))
        if (in_pass(n) && !contains(pass_nodes, n)) pass_nodes.push_back(n);
  for (const std::string& t : free) {
    if (ir_.is_const(t)) {
      const std::optional<Array> data = ir_.get_const(t);
      if (!data || data->size() <= 1) continue;
      Array moved = vexa::transpose(*data, most_);
      int64_t inside = 0;
      for (const onnx::NodeProto* n : pass_nodes) inside += std::count(n->input().begin(), n->input().end(), t);
      if (!ir_.is_graph_output(t) && ir_.const_readers(t) == inside) {
        p_.set_const(t, std::move(moved));
        continue;
      }
      const std::string name = p_.add_const(t, "_tp4", std::move(moved));
      for (const onnx::NodeProto* n : pass_nodes) rewire(n, t, name);
      continue;
    }
    if (const std::optional<Shape> s = shape(t)) set_shape(t, permuted(*s, most_));
  }

  // Axis attributes follow the dimension they name.
  if (ops_.param_changed.empty()) return;
  static const Names kAxisOps = {"Split",   "Concat", "Softmax", "uxSoftmaxV13", "LogSoftmax",
                                 "Hardmax", "ArgMax", "ArgMin",  "Gather"};
  const auto rank = static_cast<int64_t>(most_.size());
  // Each node once (a Split is listed once per output in the region).
  for (const onnx::NodeProto* n : pass_nodes) {
    if (!contains(ops_.param_changed, n->name()) || !contains(kAxisOps, n->op_type())) continue;
    int64_t axis = int_attr(ir_, cur(n), "axis").value_or(0);
    if (axis < 0) axis += rank;
    const auto it = std::find(most_.begin(), most_.end(), axis);
    set_attr(p_.edit(*n), "axis", static_cast<int64_t>(it - most_.begin()));
  }
}

// A Transpose between two boundary tensors: given its perm as seen through the region layout
// (dropped when that is the identity), or, when its tensors have other readers, left as it
// is between a Transpose back to the old layout and one into the new.
void Rewrite::cross(const std::string& t, const Names& cross_names) {
  const auto pre = ir_.pre_nodes(t);
  const auto next = ir_.next_nodes(t);
  if (Plan::directly_insert(ir_, t)) {
    const std::string prev_new_out = p_.op("Transpose", {none}, {.outputs = t, .attrs = {{"perm", for_next_}}});
    rewire_output(pre[0], t, prev_new_out);
    for (const onnx::NodeProto* n : next) {
      if (in_pass(n)) rewire(n, t, prev_new_out);
      if (n->op_type() != "Transpose" || !contains(cross_names, n->name())) continue;
      const std::string next_new_in = transpose(n->output(0), most_);
      for (const onnx::NodeProto* c : ir_.next_nodes(*n))
        if (in_pass(c)) rewire(c, n->output(0), next_new_in);
    }
    return;
  }
  const onnx::NodeProto* tp = next[0];
  const Shape new_shape = permuted(*shape(t), most_);
  set_shape(t, new_shape);
  const Ints p = *perm(tp);
  Ints new_perm;
  for (int64_t k : most_) new_perm.push_back(for_next_[static_cast<size_t>(p[static_cast<size_t>(k)])]);
  remove(tp);
  if (!std::is_sorted(new_perm.begin(), new_perm.end())) {
    p_.op("Transpose", {t}, {.outputs = tp->output(), .attrs = {{"perm", new_perm}}});
    set_shape(tp->output(0), permuted(new_shape, new_perm));
    return;
  }
  for (const onnx::NodeProto* n : ir_.next_nodes(*tp)) rewire(n, tp->output(0), t);
}

void Rewrite::insert_for_next(const std::string& t) {
  const std::optional<Shape> s = shape(t);
  const std::string new_tp = p_.op("Transpose", {none}, {.outputs = t, .attrs = {{"perm", for_next_}}});
  rewire_output(ir_.pre_nodes(t)[0], t, new_tp);
  for (const onnx::NodeProto* n : ir_.next_nodes(t)) {
    if (in_pass(n)) rewire(n, t, new_tp);
    if (n->op_type() == "Transpose" && equivalent(n, s)) drop(n, new_tp, new_tp);
  }
}

void Rewrite::unchanged(const std::string& t) {
  const std::optional<Shape> s = shape(t);
  for (const onnx::NodeProto* n : ir_.next_nodes(t)) {
    if (n->op_type() != "Transpose") continue;
    if (equivalent(n, s))
      drop(n, t, t);
    else
      compose(n);
  }
  set_shape(t, permuted(*s, most_));
}

void Rewrite::mount(const std::string& t, const std::string& mount_tp) {
  const onnx::NodeProto* from = ir_.pre_nodes(mount_tp)[0];
  remove(from);
  p_.add(cur(from));
  const std::string& from_in = from->input(0);
  const std::optional<Ints> from_perm = perm(from);
  const std::optional<Shape> from_shape = shape(from_in);
  for (const onnx::NodeProto* n : ir_.next_nodes(from_in)) {
    if (n->op_type() != "Transpose" || n->name() == from->name()) continue;
    const std::optional<Ints> p = perm(n);
    if (!p || !from_perm || !from_shape || from_shape->size() != from_perm->size()) continue;
    if (contains(get_equivalent_perm_for_tp(*from_perm, *from_shape), *p)) drop(n, mount_tp, from->output(0));
  }
  for (const onnx::NodeProto* n : ir_.next_nodes(t))
    if (in_pass(n)) rewire(n, t, mount_tp);
}

void Rewrite::remove_top(const std::string& t) {
  const onnx::NodeProto* top = ir_.pre_nodes(t)[0];
  const std::string x = top->input(0);
  const std::optional<Shape> s = shape(t);
  remove(top);
  for (const onnx::NodeProto* n : ir_.next_nodes(t)) {
    rewire(n, t, x);
    if (n->op_type() != "Transpose") continue;
    if (equivalent(n, s)) VEXALog::e("rduce op in mesh: remove_top_tp error");
    compose(n);
  }
}

void Rewrite::bypass_top(const std::string& t) {
  const std::string x = ir_.pre_nodes(t)[0]->input(0);
  for (const onnx::NodeProto* n : ir_.next_nodes(t))
    if (in_pass(n)) rewire(n, t, x);
}

void Rewrite::merge_top(const std::string& t) {
  const onnx::NodeProto* top = ir_.pre_nodes(t)[0];
  const Ints p = *perm(top);
  Ints merged;
  for (int64_t k : most_) merged.push_back(p[static_cast<size_t>(k)]);
  set_perm(top, merged);
  const std::optional<Shape> s = shape(t);
  set_shape(t, permuted(*s, most_));
  for (const onnx::NodeProto* n : ir_.next_nodes(t)) {
    if (n->op_type() != "Transpose") continue;
    if (equivalent(n, s))
      drop(n, t, t);
    else
      compose(n);
  }
}

void Rewrite::insert(const std::string& t) {
  const std::string tp = transpose(t, most_);
  for (const onnx::NodeProto* n : ir_.next_nodes(t))
    if (in_pass(n)) rewire(n, t, tp);
}

bool has_repeats(const Names& list) {
  Names sorted = list;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Classifies the queued tensors until only held branch points are left; false past the growth
// bound, which `steps` counts towards.
bool settle(const IRGraph& ir, const OpTables& t, Region& r, int64_t& steps) {
  while (!r.candidates.empty()) {
    if (steps > kMaxGrowth) return false;
    ++steps;
    const std::string name = r.candidates.front();
    r.candidates.pop_front();
    classify_tensor(ir, t, name, r);
  }
  return true;
}

// The change of the Transpose count when the region stops at its held branch points, if that
// lowers it and the plan covers every tensor the region stops at.
std::optional<int64_t> stop_gain(const IRGraph& ir, const OpTables& t, const Region& r) {
  Names bounded = r.block;
  bounded.insert(bounded.end(), r.branch_block.begin(), r.branch_block.end());
  const size_t n_bounded = bounded.size();
  std::string why;
  const std::optional<Plan> plan = compute_opt_result(ir, t, r.free, bounded, why);
  if (!plan || plan->tp_num >= 0 || plan->actions.size() - plan->change_cross_tp.size() != n_bounded)
    return std::nullopt;
  return plan->tp_num;
}

// The held branch point `i` joins the region and its neighbours are queued.
void expand(Region& r, size_t i) {
  auto [name, held] = std::move(r.branches[i]);
  r.branches.erase(r.branches.begin() + static_cast<std::ptrdiff_t>(i));
  r.candidates.insert(r.candidates.end(), held.begin(), held.end());
  if (!contains(r.free, name) && !contains(r.block, name)) r.free.push_back(name);
}

// The branch point to expand next: the first held one, unless the region would not stop after
// it and would after another; then, of the first few others, the one after which the stop gains
// most (the first by name among equals). Which branch the graph happens to list first thus
// does not decide whether the region stops where a plan gains.
size_t next_branch(const IRGraph& ir, const OpTables& t, const Region& r, int64_t steps) {
  constexpr size_t kLookahead = 8;
  if (r.branches.size() < 2) return 0;
  const auto gain_after = [&](size_t i) -> std::optional<int64_t> {
    Region grown = r;
    expand(grown, i);
    int64_t s = steps;
    if (!settle(ir, t, grown, s)) return std::nullopt;
    return stop_gain(ir, t, grown);
  };
  if (gain_after(0)) return 0;
  size_t best = 0;
  std::optional<int64_t> best_gain;
  for (size_t i = 1; i < std::min(r.branches.size(), kLookahead + 1); ++i) {
    const std::optional<int64_t> gain = gain_after(i);
    if (!gain) continue;
    const bool better =
        !best_gain || *gain < *best_gain || (*gain == *best_gain && r.branches[i].first < r.branches[best].first);
    if (better) {
      best = i;
      best_gain = gain;
    }
  }
  return best;
}

}  // namespace

namespace mesh {

bool Plan::directly_insert(const IRGraph& ir, const std::string& t) {
  const auto next = ir.next_nodes(t);
  return next.size() != 1 || ir.is_graph_output(t) || ir.next_nodes(*next[0]).size() != 1 ||
         ir.is_graph_output(next[0]->output(0));
}

}  // namespace mesh

// The region grown from the matched Transpose (from its output forwards, else from its
// input), planned, and rewritten when the plan lowers the Transpose count.
//   x -> Transpose[0,2,3,1] -> Relu -> Transpose[0,3,1,2] -> y   ->   x -> Relu -> y
// Matched by hand: the region grown from the Transpose has any size and shape, and the plan decides what goes.
RuleResult _p_reduce_tp_in_mesh(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&,
                                std::string_view direction) {
  const OpTables& t = op_tables();
  const onnx::NodeProto& matched = *nodes[0];
  const std::optional<Shape> out_shape = recorded_shape(ir, matched.output(0)).sizes();
  if (!out_shape) return decline("the Transpose's output has no shape, so the region's rank is unknown");
  if (out_shape->size() != 4)
    return decline("the Transpose's output is of rank {}, not the rank 4 the region rewrite works in",
                   out_shape->size());

  Region r;
  const auto& start = direction == "forward" ? matched.output() : matched.input();
  r.candidates.assign(start.begin(), start.end());
  int64_t steps = 0;
  const auto too_long = [] {
    VEXALog::w("reduce tp in mesh loop_count > 5000");
    return decline("the region grows past 5000 steps");
  };
  while (true) {
    if (!settle(ir, t, r, steps)) return too_long();
    if (r.branches.empty()) break;
    if (steps > kMaxGrowth) return too_long();
    ++steps;
    // Only branches pending: the region stopped at its branch points may already do.
    if (stop_gain(ir, t, r)) {
      r.block.insert(r.block.end(), r.branch_block.begin(), r.branch_block.end());
      break;
    }
    expand(r, next_branch(ir, t, r, steps));
  }
  std::erase_if(r.free, [&](const std::string& x) { return contains(r.block, x); });
  if (has_repeats(r.free) || has_repeats(r.block))
    return decline("a tensor is listed twice in the region, so its part in the plan is not one");

  std::string why;
  const std::optional<Plan> plan = compute_opt_result(ir, t, r.free, r.block, why);
  if (!plan) return decline("the region has no plan: {}", why);
  if (plan->tp_num >= 0)
    return decline("the plan does not lower the Transpose count (it changes it by {})", plan->tp_num);
  if (plan->actions.size() - plan->change_cross_tp.size() != r.block.size())
    return decline("the plan covers {} of the {} boundary tensors, so some would keep the old layout",
                   plan->actions.size() - plan->change_cross_tp.size(), r.block.size());
  if (plan->shared_cross_tensor)
    return decline("two cross Transposes share a tensor, which the plan cannot rewrite twice");

  PassOps ops = get_tp_pass_op(ir, t, t.change_param_ops, r.free, r.block);
  // Before opset 13 these flatten their input at the axis: a new axis order changes the rows.
  if (ir.opset < 13)
    for (const auto& n : ir.node())
      if ((n.op_type() == "LogSoftmax" || n.op_type() == "Hardmax") && contains(ops.param_changed, n.name()))
        return decline("'{}' flattens at its axis before opset 13, so a permuted axis would change what it flattens",
                       n.name());
  // A cross Transpose's input must come from inside the region; rewritten in place, its
  // tensors need shapes and its output's reader must lie inside.
  for (const auto& [name, action] : plan->actions) {
    if (action != "change_cross_tp") continue;
    const auto pre = ir.pre_nodes(name);
    if (pre.empty() || !contains(ops.pass, pre[0]->name()))
      return decline("a cross Transpose's input comes from outside the region, whose layout the plan does not change");
    if (Plan::directly_insert(ir, name)) continue;
    const onnx::NodeProto* tp = ir.next_nodes(name)[0];
    const onnx::NodeProto* reader = ir.next_nodes(*tp)[0];
    if (!recorded_shape(ir, name).sizes())
      return decline("the cross Transpose's input '{}' has no shape to give the new Transposes", name);
    if (!contains(ops.pass, reader->name()))
      return decline("a cross Transpose's output leaves the region, whose readers would see another layout");
  }

  Patch p(ir);
  Rewrite(ir, p, plan->most_perm, std::move(ops)).run(*plan, r.free, r.block);
  if (p.empty()) return decline("the plan leaves the region as it is");
  return p;
}

RuleResult _p_reduce_tp_in_mesh_forward(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  return _p_reduce_tp_in_mesh(ir, nodes, cx, "forward");
}

RuleResult _p_reduce_tp_in_mesh_backward(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  return _p_reduce_tp_in_mesh(ir, nodes, cx, "backward");
}

}  // namespace vexa::rules
