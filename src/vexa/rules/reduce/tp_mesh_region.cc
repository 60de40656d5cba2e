// The mesh rule's analysis: the region of transpose-transparent ops around a Transpose, its
// pass-through ops, the permutation its boundary Transposes vote for, and the plan of what
// happens at each boundary tensor.
#include <fmt/ranges.h>
#include <algorithm>

#include "vexa/rules/reduce/tp_mesh.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules::mesh {

namespace {

// An op type without an entry exempts none of its positions, so a missing key is the normal case
// and not an error.
bool listed(const std::map<std::string, std::vector<int>>& m, const std::string& op, int pos) {
  const auto it = m.find(op);
  return it != m.end() && contains(it->second, pos);
}

// Callers test for no value as well as for an empty list: a tensor of unknown shape and one of
// rank 0 both have no axes to permute.
std::optional<Shape> shape(const IRGraph& ir, const std::string& name) { return recorded_shape(ir, name).sizes(); }

// The permutations equal to `perm` on a tensor of `s` (none without a shape of that rank).
std::vector<Ints> equivalents(const Ints& perm, const std::optional<Shape>& s) {
  const bool fits = s && !s->empty() && s->size() == perm.size() && is_permutation(perm);
  return fits ? get_equivalent_perm_for_tp(perm, *s) : std::vector<Ints>{};
}

// A perm that does not fit the shape has no equivalents, so the answer is then false even when
// `perm` and `most_perm` are the same list.
bool equivalent(const Ints& perm, const std::optional<Shape>& s, const Ints& most_perm) {
  return contains(equivalents(perm, s), most_perm);
}

// Actions stay in insertion order, and a key stored again takes the new action in its old place.
// The scan is linear in the number of planned tensors.
void store(std::vector<std::pair<std::string, std::string>>& actions, const std::string& key, std::string action) {
  for (auto& [k, v] : actions)
    if (k == key) {
      v = std::move(action);
      return;
    }
  actions.emplace_back(key, std::move(action));
}

// Drops the first match only. The result tells the caller whether the name was still there, which
// is how two cross Transposes on one tensor are noticed.
bool erase_first(Names& list, const std::string& name) {
  const auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// The tables are built on the first call and shared by reference afterwards, so nothing may depend
// on changing them later.
const OpTables& op_tables() {
  static const OpTables tables = [] {
    OpTables t;
    // Hardmax carries an axis like LogSoftmax: it is remapped with the others.
    t.change_param_ops = {"ArgMax", "ArgMin", "Split", "Concat", "Gather", "uxSoftmaxV13", "LogSoftmax", "Hardmax"};
    t.free_ops = {"Abs",       "Add",        "And",     "Asin", "Acos", "Atan",     "Cast",     "Ceil",
                  "Cos",       "Div",        "Dropout", "Exp",  "Erf",  "Floor",    "Greater",  "Hardmax",
                  "Identity",  "Less",       "Log",     "Mod",  "Mul",  "Neg",      "NonZero",  "Not",
                  "Or",        "Pow",        "Sigmoid", "Sign", "Sin",  "Sinh",     "Sqrt",     "Sub",
                  "Tan",       "Tanh",       "Where",   "Clip", "Celu", "Elu",      "Gelu",     "HardSigmoid",
                  "LeakyRelu", "LogSigmoid", "PRelu",   "Relu", "Selu", "Softplus", "Softsign", "ThresholdedRelu"};
    // Ops that carry an axis must also be free ops, or the region would stop at them. The test
    // keeps Hardmax, which is in both lists, from being entered twice.
    for (const std::string& op : t.change_param_ops)
      if (!contains(t.free_ops, op)) t.free_ops.push_back(op);
    t.ignore_in = {{"Split", {1}}, {"Gather", {1}}, {"Clip", {2, 3}}};
    return t;
  }();
  return tables;
}

// ---- region growth ----------------------------------------------------------------------

void classify_tensor(const IRGraph& ir, const OpTables& t, const std::string& t_name, Region& r) {
  // A tensor is settled once it is in either list. A branch point is in neither, so it can be
  // classified again, and neighbours settled in the meantime no longer count for it.
  if (contains(r.free, t_name) || contains(r.block, t_name)) return;
  // A constant joins without a look at its other readers, so the region does not spread through a
  // constant that several ops share.
  if (ir.is_const(t_name)) {
    r.free.push_back(t_name);
    return;
  }
  const auto next = ir.next_nodes(t_name);
  const auto pre = ir.pre_nodes(t_name);
  // This is only logged; the walk below still takes in each of the producers.
  if (pre.size() > 1) VEXALog::e("len(pre_nodes) > 1");

  Names surround;
  // A node of another type puts the tensor on the boundary and adds no neighbours. The remaining
  // nodes are still walked, so a boundary tensor can let the region grow on its transparent side.
  const auto collect = [&](const onnx::NodeProto& n) {
    if (!contains(t.free_ops, n.op_type())) {
      if (!contains(r.block, t_name)) r.block.push_back(t_name);
      return;
    }
    // Inputs and outputs are both taken, because permuting one tensor of such an op requires
    // permuting the others with it. A name at two positions is pushed twice and counts twice
    // below.
    const auto walk = [&](const auto& names, const std::map<std::string, std::vector<int>>& ignore) {
      for (int i = 0; i < names.size(); ++i) {
        const std::string& x = names.Get(i);
        const bool already = contains(r.free, x) || contains(r.block, x) || x == t_name;
        if (!already && !listed(ignore, n.op_type(), i)) surround.push_back(x);
      }
    };
    walk(n.input(), t.ignore_in);
    walk(n.output(), t.ignore_out);
  };
  for (const onnx::NodeProto* n : pre) collect(*n);
  for (const onnx::NodeProto* n : next) collect(*n);

  // Constants do not make a branch. If x is read only by y = Add(x, c) and has no producer, its
  // neighbours are c and y: with c constant the count is 1 and both are queued, with c computed it
  // is 2 and both are held back.
  size_t non_const = 0;
  for (const std::string& x : surround) non_const += ir.is_const(x) ? 0 : 1;
  if (non_const < 2) {
    r.candidates.insert(r.candidates.end(), surround.begin(), surround.end());
  } else {
    auto it = std::find_if(r.branches.begin(), r.branches.end(), [&](const auto& e) { return e.first == t_name; });
    if (it != r.branches.end())
      it->second = surround;
    else
      r.branches.emplace_back(t_name, surround);
  }

  // Graph inputs and outputs must keep the layout the caller sees, so they are boundary tensors
  // whatever surrounds them. This test comes before the branch test for that reason.
  if (ir.is_graph_input(t_name) || ir.is_graph_output(t_name)) {
    if (!contains(r.block, t_name)) r.block.push_back(t_name);
  } else if (non_const > 1 && !contains(r.block, t_name)) {
    if (!contains(r.branch_block, t_name)) r.branch_block.push_back(t_name);
  } else if (!contains(r.block, t_name) && !contains(r.free, t_name)) {
    r.free.push_back(t_name);
  }
}

// ---- pass-through ops -------------------------------------------------------------------

PassOps get_tp_pass_op(const IRGraph& ir, const OpTables& t, const Names& change_types, const Names& free,
                       const Names& block) {
  PassOps out;
  const auto in_region = [&](const std::string& x) { return contains(free, x) || contains(block, x); };
  const auto visit = [&](const std::string& name) {
    const auto pre = ir.pre_nodes(name);
    // Nodes are reached through the tensors they produce, so a tensor without exactly one producer
    // contributes nothing.
    if (pre.size() != 1) return;
    const onnx::NodeProto& n = *pre[0];
    if (!contains(t.free_ops, n.op_type())) return;
    // One tensor outside the region rules the node out, since the op would then mix two layouts.
    // Ignored positions may lie outside, such as input 1 of Gather.
    const auto all_in = [&](const auto& names, const std::map<std::string, std::vector<int>>& ignore) {
      for (int i = 0; i < names.size(); ++i)
        if (!listed(ignore, n.op_type(), i) && !in_region(names.Get(i))) return false;
      return true;
    };
    if (!all_in(n.input(), t.ignore_in) || !all_in(n.output(), t.ignore_out)) return;
    out.pass.push_back(n.name());
    if (contains(change_types, n.op_type())) out.param_changed.push_back(n.name());
  };
  for (const std::string& name : free) visit(name);
  for (const std::string& name : block) visit(name);
  return out;
}

// ---- vote and plan ----------------------------------------------------------------------

std::optional<Plan> compute_opt_result(const IRGraph& ir, const OpTables& t, const Names& free, Names& block,
                                       std::string& why) {
  // Every region tensor of one rank; a tensor without a shape only as a one-element constant.
  std::optional<size_t> rank;
  // This check comes first because the vote and the plan apply a single perm to every tensor. The
  // first tensor with axes sets the rank. A one-element constant without axes is exempt, as it
  // broadcasts the same under any perm.
  for (const Names* list : std::initializer_list<const Names*>{&free, &block})
    for (const std::string& name : *list) {
      const std::optional<Shape> s = shape(ir, name);
      if (!s || s->empty()) {
        const std::optional<Array> c = ir.get_const(name);
        if (c && c->size() <= 1) continue;
        why = fmt::format("'{}' has no shape and is no one-element constant, so its axes cannot be permuted", name);
        return std::nullopt;
      }
      if (!rank) rank = s->size();
      if (s->size() != *rank) {
        why = fmt::format("'{}' is of rank {}, the region of rank {}, so no one perm fits it", name, s->size(), *rank);
        return std::nullopt;
      }
    }

  // Each Transpose at the boundary votes once, when first met; met again it is a cross one.
  std::vector<std::pair<Ints, int64_t>> votes;
  Names voted;
  Plan plan;
  std::vector<const onnx::NodeProto*> cross_nodes;
  // A reader votes for its own perm, a producer for the inverse, since undoing it gives back its
  // input. A producer with [0, 2, 3, 1] votes for [0, 3, 1, 2], the same entry a reader with [0,
  // 3, 1, 2] raises, so that entry reaches 2.
  const auto vote = [&](const onnx::NodeProto& tp, bool producer, const std::optional<Shape>& s) {
    if (contains(voted, tp.name())) {
      plan.change_cross_tp.push_back(tp.name());
      cross_nodes.push_back(&tp);
      return true;
    }
    const std::optional<Ints> perm = perm_of(ir, tp);
    if (!perm || !is_permutation(*perm)) return false;
    // With unit axes several perms move the data alike, and each gets the vote, so Transposes
    // written differently can still agree.
    for (const Ints& e : equivalents(producer ? inverse_perm(*perm) : *perm, s)) {
      auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == e; });
      if (it == votes.end())
        votes.emplace_back(e, 1);
      else
        ++it->second;
    }
    voted.push_back(tp.name());
    return true;
  };
  for (const std::string& name : block) {
    const auto next = ir.next_nodes(name);
    const auto pre = ir.pre_nodes(name);
    const auto free_op = [&](const onnx::NodeProto* n) { return contains(t.free_ops, n->op_type()); };
    if (std::none_of(next.begin(), next.end(), free_op) && std::none_of(pre.begin(), pre.end(), free_op)) {
      why = fmt::format("'{}' at the boundary has no neighbour that passes a Transpose, so none can meet it", name);
      return std::nullopt;
    }
    const std::optional<Shape> s = shape(ir, name);
    // A Transpose between two boundary tensors is met as a reader of one and as the producer of
    // the other; the second meeting makes it a cross one.
    for (const auto& [side, producer] : {std::pair{&pre, true}, std::pair{&next, false}})
      for (const onnx::NodeProto* n : *side)
        if (n->op_type() == "Transpose" && !vote(*n, producer, s)) {
          why = fmt::format("the boundary Transpose '{}' has no valid perm to vote with", n->name());
          return std::nullopt;
        }
  }
  if (votes.empty()) {
    why = "no Transpose at the region's boundary votes for a perm";
    return std::nullopt;
  }
  // The most votes; the first inserted among equals.
  auto best = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it)
    if (it->second > best->second) best = it;
  plan.most_perm = best->first;
  const Ints& most = plan.most_perm;
  // This must run before the cross tensors leave `block`, or the ops beside them would no longer
  // have their tensors in the region and would drop out.
  const Names pass = get_tp_pass_op(ir, t, {}, free, block).pass;

  // Cross Transposes: conjugated in place (identity: dropped) or wrapped between two new ones.
  const Ints inv = inverse_perm(most);
  for (const onnx::NodeProto* tp : cross_nodes) {
    const std::string& a = tp->input(0);
    const std::string& b = tp->output(0);
    store(plan.actions, a, "change_cross_tp");
    // Both removals run before the test, so a failed first one does not skip the second. With the
    // tensors gone, the loop below plans no second action for them.
    const bool removed_a = erase_first(block, a);
    const bool removed_b = erase_first(block, b);
    if (!removed_a || !removed_b) plan.shared_cross_tensor = true;
    if (ir.next_nodes(a).size() > 1 || ir.next_nodes(b).size() > 1 || ir.is_graph_output(a) || ir.is_graph_output(b)) {
      plan.tp_num += 2;
      continue;
    }
    const std::optional<Ints> p = perm_of(ir, *tp);
    if (!p || p->size() != most.size()) {
      why = fmt::format("the cross Transpose '{}' has no perm of the {} axes of the vote", tp->name(), most.size());
      return std::nullopt;
    }
    bool identity = true;
    // Between two permuted tensors the Transpose becomes q[i] = inv[p[most[i]]]. With most [0, 3,
    // 1, 2], inv [0, 2, 3, 1] and p [0, 2, 3, 1], q is [0, 2, 3, 1], so it stays and the count
    // does not change.
    for (size_t i = 0; i < most.size(); ++i)
      identity = identity && inv[static_cast<size_t>((*p)[static_cast<size_t>(most[i])])] == static_cast<int64_t>(i);
    if (identity) plan.tp_num -= 1;
  }

  for (const std::string& name : block) {
    const auto next = ir.next_nodes(name);
    const auto pre = ir.pre_nodes(name);
    // A graph input is treated as having no producer, which sends it to the entering case.
    const onnx::NodeProto* producer = ir.is_graph_input(name) || pre.empty() ? nullptr : pre[0];
    const std::optional<Shape> s = shape(ir, name);
    bool need_src = ir.is_graph_output(name);
    const auto perm_equiv = [&](const onnx::NodeProto& n) {
      const std::optional<Ints> p = perm_of(ir, n);
      return p && equivalent(*p, s, most);
    };
    std::string action;
    if (producer && contains(pass, producer->name())) {
      // The tensor leaves the region.
      for (const onnx::NodeProto* c : next) {
        // A reader equal to the vote cancels, while a reader outside the region needs the old
        // layout back. With one of each the count moves by -1 and +1, so it ends where it was.
        if (c->op_type() == "Transpose") {
          if (perm_equiv(*c)) plan.tp_num -= 1;
        } else if (!contains(pass, c->name())) {
          need_src = true;
        }
      }
      action = need_src ? "insert_tp_for_next" : "unchanged";
    } else {
      // The tensor enters the region.
      std::string mountable;
      for (const onnx::NodeProto* c : next) {
        if (!contains(pass, c->name()) && c->op_type() != "Transpose") need_src = true;
        // The first equal reader already yields the permuted tensor, so the region reads its
        // output and that Transpose stays. Further equal readers are duplicates and each lowers
        // the count.
        if (c->op_type() == "Transpose" && perm_equiv(*c)) {
          if (mountable.empty())
            mountable = c->output(0);
          else
            plan.tp_num -= 1;
        }
      }
      if (!mountable.empty()) {
        action = "mount:" + mountable;
      } else if (ir.is_graph_output(name)) {
        action = "insert_tp";
      } else if (producer && producer->op_type() == "Transpose") {
        const std::optional<Ints> p = perm_of(ir, *producer);
        // The producer is undone when its inverse equals the vote: its input is then already in
        // the layout the region wants.
        const bool undone = p && is_permutation(*p) && equivalent(inverse_perm(*p), s, most);
        // Only `remove_top_tp` lowers the count. If another reader still needs the old layout, the
        // Transpose stays and the region reads past it; a producer that is not undone absorbs the
        // new perm, or gets a new Transpose after it when it must stay.
        action = undone ? (need_src ? "bypass_top_tp" : "remove_top_tp") : (need_src ? "insert_tp" : "merge_top_tp");
      } else {
        action = "insert_tp";
      }
    }
    if (action == "insert_tp" || action == "insert_tp_for_next") plan.tp_num += 1;
    if (action == "remove_top_tp") plan.tp_num -= 1;
    store(plan.actions, name, std::move(action));
  }
  return plan;
}

}  // namespace vexa::rules::mesh
