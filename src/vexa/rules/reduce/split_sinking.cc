// Layout changes taken out of the way of a Split: Transposes that cancel across a
// Split-activation-arithmetic gate, and a Split of a Reshape (behind a Transpose or not)
// moved to an axis where the Reshape leaves the data in order.
#include <fmt/ranges.h>
#include <algorithm>
#include <numeric>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/gather_gen.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

using Names = std::vector<std::string>;

// The first `n` nodes met breadth-first along consumers from `node` (itself first).
std::vector<const onnx::NodeProto*> walk_consumers(const IRGraph& ir, const onnx::NodeProto& node, size_t n) {
  std::vector<const onnx::NodeProto*> out, waiting = {&node};
  while (out.size() < n && !waiting.empty()) {
    const onnx::NodeProto* cur = waiting.front();
    waiting.erase(waiting.begin());
    out.push_back(cur);
    for (const onnx::NodeProto* c : ir.next_nodes(*cur))
      if (!contains(out, c) && !contains(waiting, c)) waiting.push_back(c);
  }
  return out;
}

int64_t normal_axis(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// The working values of one gate rewrite.
struct Gate {
  const IRGraph& ir;
  const onnx::NodeProto& split;
  std::vector<const onnx::NodeProto*> sub;  // the gate's nodes, the Split first
  const onnx::NodeProto* last = nullptr;    // the one node the gate is left from
  Names inner;                              // tensors passed between the gate's own nodes
  size_t rank = 0;
  std::vector<const onnx::NodeProto*> prev, next;  // the border: before the Split, after the exit
  int64_t non_tp_num = 0;                          // border connections that are no Transpose
  Ints in_perm, out_perm;
  int64_t removed = 0, added = 0;  // Transposes the rewrite takes and adds
};

bool is_tp(const onnx::NodeProto* n) { return n->op_type() == "Transpose"; }

// The gate opened by the Split: its nodes, its one exit and its inner tensors.
std::optional<RuleResult> match_gate(Gate& g) {
  const IRGraph& ir = g.ir;
  const onnx::NodeProto& split = g.split;
  if (split.op_type() != "Split")
    return decline("the matched node is a {}, not the Split that opens a gate", split.op_type());
  g.sub = walk_consumers(ir, split, 3);
  const auto& sub = g.sub;
  if (sub.size() < 3)
    return decline("{} the Split, fewer than the three of a gate (Split, activation, arithmetic)",
                   counted(sub.size(), "node follows", "nodes follow"));
  const auto act = [](const onnx::NodeProto* n) { return in_ops(ACTIVATION_OPS, n->op_type()); };
  const auto alu = [](const onnx::NodeProto* n) { return in_ops(ELEMENTWISE_ALU_OPS, n->op_type()); };
  if (!((act(sub[1]) && alu(sub[2])) || (alu(sub[1]) && act(sub[2]))))
    return decline(
        "the Split is followed by a {} and a {}, not an activation and an arithmetic op, so it opens no gate",
        sub[1]->op_type(), sub[2]->op_type());
  int64_t out_degree = 0, in_degree = 0;
  for (const onnx::NodeProto* n : sub) {
    out_degree += n->output_size();
    for (const std::string& in : n->input()) in_degree += ir.is_const(in) ? 0 : 1;
  }
  if (in_degree != out_degree)
    return decline("the gate's {} do not balance its {}, so it reads or feeds outside itself",
                   counted(in_degree, "input", "inputs"), counted(out_degree, "output", "outputs"));
  Names names;
  for (const onnx::NodeProto* n : sub) names.push_back(n->name());
  std::vector<const onnx::NodeProto*> last_nodes;
  for (const onnx::NodeProto* n : sub)
    for (const onnx::NodeProto* c : ir.next_nodes(*n))
      if (!contains(names, c->name())) {
        last_nodes.push_back(n);
        break;
      }
  if (last_nodes.size() != 1)
    return decline("the gate has {} exit nodes, not exactly one for the Transpose after it", last_nodes.size());
  g.last = last_nodes[0];
  // Renamed inner tensors must be passed between the gate's own nodes.
  if (g.last == &split) return decline("the exit node is the Split, so the gate has no inner tensors to pass");
  g.inner.assign(split.output().begin(), split.output().end());
  for (const onnx::NodeProto* n : sub)
    if (n != &split && n != g.last) g.inner.insert(g.inner.end(), n->output().begin(), n->output().end());
  for (const onnx::NodeProto* n : sub) {
    if (n == &split) continue;
    for (const std::string& in : n->input())
      if (!contains(g.inner, in)) return decline("'{}' reads '{}' from outside the gate", n->name(), in);
  }
  for (const std::string& t : g.inner)
    if (ir.is_graph_output(t)) return decline("the inner tensor '{}' is a graph output", t);
  return std::nullopt;
}

// The one rank of the Split's data and pieces, which the moved perm must fit.
std::optional<RuleResult> split_rank(Gate& g) {
  const onnx::NodeProto& split = g.split;
  std::optional<size_t> rank;
  for (int i = 0; i < split.input_size() + split.output_size(); ++i) {
    if (i == 1) continue;
    const std::string& t = i < split.input_size() ? split.input(i) : split.output(i - split.input_size());
    const std::optional<size_t> r = rank_of(g.ir, t);
    if (!r) return decline("'{}' has no known rank, so the split axis cannot be placed in it", t);
    if (rank && *rank != *r)
      return decline("'{}' is of rank {} and another tensor of the Split of rank {}, so no one perm fits them", t, *r,
                     *rank);
    rank = r;
  }
  g.rank = *rank;
  return std::nullopt;
}

// Border: the Transposes must outnumber every other connection.
std::optional<RuleResult> count_border(Gate& g) {
  const IRGraph& ir = g.ir;
  const onnx::NodeProto& split = g.split;
  g.prev = ir.pre_nodes(split);
  g.next = ir.next_nodes(*g.last);
  const auto tp_in = std::count_if(g.prev.begin(), g.prev.end(), is_tp);
  const auto tp_out = std::count_if(g.next.begin(), g.next.end(), is_tp);
  int64_t feature_num = static_cast<int64_t>(g.prev.size() + g.next.size());
  if (split.input_size() > 1 && !ir.is_const(split.input(1))) --feature_num;
  int64_t model_io = 0;
  for (const std::string& in : split.input()) model_io += contains(ir.inputs, in) ? 1 : 0;
  for (const std::string& out : split.output()) model_io += ir.is_graph_output(out) ? 1 : 0;
  g.non_tp_num = feature_num - tp_in - tp_out + model_io;
  if (tp_in + tp_out <= g.non_tp_num)
    return decline(
        "the {} border Transposes do not outnumber the {} other border connections, so removing them would add more "
        "Transposes than it takes",
        tp_in + tp_out, g.non_tp_num);
  return std::nullopt;
}

// The perm to move: the one the border Transposes vote for most, each vote counting its
// equivalent perms over unit dims.
std::optional<RuleResult> vote_perm(Gate& g) {
  const IRGraph& ir = g.ir;
  std::vector<std::pair<Ints, std::optional<Shape>>> voters;
  for (const onnx::NodeProto* n : g.prev) {
    if (!is_tp(n)) continue;
    const auto before = ir.pre_nodes(*n);
    if (before.size() == 1 && is_tp(before[0]))
      return decline(
          "'{}' before the Split is read from another Transpose '{}', a pair left to fuse_two_transpose first",
          n->name(), before[0]->name());
    const std::optional<Ints> p = perm_of(ir, *n);
    if (const auto fault = perm_fault(p, *n)) return decline("{}, so its vote for the layout is unknown", *fault);
    voters.emplace_back(inverse_perm(*p), known_dims(ir, n->output(0)));
  }
  for (const onnx::NodeProto* n : g.next) {
    if (!is_tp(n)) continue;
    const auto after = ir.next_nodes(*n);
    if (after.size() == 1 && is_tp(after[0]))
      return decline("'{}' after the gate feeds another Transpose '{}', a pair left to fuse_two_transpose first",
                     n->name(), after[0]->name());
    const std::optional<Ints> p = perm_of(ir, *n);
    if (const auto fault = perm_fault(p, *n)) return decline("{}, so its vote for the layout is unknown", *fault);
    voters.emplace_back(*p, known_dims(ir, n->input(0)));
  }
  std::vector<std::pair<Ints, int64_t>> votes;
  const auto add_vote = [&](const Ints& p) {
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == p; });
    if (it == votes.end())
      votes.emplace_back(p, 1);
    else
      ++it->second;
  };
  for (const auto& [p, s] : voters) {
    if (!s || s->size() != p.size())
      return decline(
          "a border Transpose's tensor has no known shape of the rank {} of its perm, so its vote cannot be weighed",
          p.size());
    if (std::count(s->begin(), s->end(), 1) <= 1)
      add_vote(p);
    else
      for (const Ints& e : get_equivalent_perm_for_tp(p, *s)) add_vote(e);
  }
  auto best = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it)
    if (it->second > best->second) best = it;
  if (best->second <= g.non_tp_num)
    return decline(
        "the most voted perm {} has {} votes, not more than the {} other border connections, so moving it would add "
        "Transposes",
        best->first, best->second, g.non_tp_num);
  g.in_perm = best->first;
  g.out_perm = inverse_perm(g.in_perm);
  if (g.in_perm.size() != g.rank)
    return decline("the perm {} does not fit the Split's rank {}, so it cannot be moved across", g.in_perm, g.rank);
  return std::nullopt;
}

// A bypassed Transpose after the gate that writes a graph output must be the first one
// bypassed at its output, else the readers rewired before would read nothing.
std::optional<RuleResult> check_bypassed_outputs(const Gate& g) {
  const IRGraph& ir = g.ir;
  for (const std::string& out : g.last->output()) {
    int bypassed = 0;
    for (const onnx::NodeProto* tp : ir.next_nodes(out)) {
      if (!is_tp(tp) || perm_of(ir, *tp) != g.in_perm) continue;
      if (bypassed++ > 0 && ir.is_graph_output(tp->output(0)))
        return decline(
            "the bypassed Transpose '{}' writes the graph output '{}' after another one at '{}', so the readers "
            "rewired before would read nothing",
            tp->name(), tp->output(0), out);
    }
  }
  return std::nullopt;
}

// A new Transpose beside one of another perm that it alone feeds, or that alone feeds it,
// fuses with that one and is not counted.
bool fuses_with(const IRGraph& ir, const onnx::NodeProto* tp) {
  return tp && is_tp(tp) && !ir.is_graph_output(tp->output(0)) && ir.next_nodes(*tp).size() == 1;
}

// The Split reads its data in the outer layout: a Transpose before it taken away, a constant
// transposed, else a Transpose to it added.
void move_perm_into_split(Gate& g, Patch& p, onnx::NodeProto& s) {
  const IRGraph& ir = g.ir;
  const onnx::NodeProto& split = g.split;
  std::vector<std::pair<std::string, std::string>> fixed;
  for (int idx = 0; idx < split.input_size(); ++idx) {
    const std::string in = split.input(idx);
    const auto done = std::find_if(fixed.begin(), fixed.end(), [&](const auto& f) { return f.first == in; });
    if (done != fixed.end()) {
      s.set_input(idx, done->second);
      continue;
    }
    if (idx == 1) continue;
    std::string new_in;
    if (ir.is_const(in)) {
      new_in = p.add_const(in, "_tp4", vexa::transpose(*ir.get_const(in), g.in_perm));
    } else {
      const auto pre = ir.pre_nodes(in);
      if (pre.size() == 1 && is_tp(pre[0]) && perm_of(ir, *pre[0]) == g.out_perm) {
        new_in = pre[0]->input(0);
        if (ir.next_nodes(*pre[0]).size() == 1 && !ir.is_graph_output(pre[0]->output(0))) {
          p.remove(*pre[0]);
          ++g.removed;
        }
      } else {
        new_in = p.op("Transpose", {in}, {.attrs = {{"perm", g.in_perm}}});
        if (!(pre.size() == 1 && fuses_with(ir, pre[0]))) ++g.added;
      }
    }
    s.set_input(idx, new_in);
    fixed.emplace_back(in, new_in);
  }
}

// The exit's outputs leave in the outer layout: the Transposes of the moved perm after it are
// bypassed, and one of the inverse perm is added for any other reader or graph output.
void move_perm_out_of_exit(Gate& g, Patch& p) {
  const IRGraph& ir = g.ir;
  const onnx::NodeProto& last = *g.last;
  onnx::NodeProto& l = p.edit(last);
  for (int idx = 0; idx < last.output_size(); ++idx) {
    const std::string out = last.output(idx);
    std::string new_out = p.name_join(out, "_tp4");
    bool need_tp = ir.is_graph_output(out);
    std::vector<const onnx::NodeProto*> kept;  // the readers of the new Transpose
    for (const onnx::NodeProto* tp : ir.next_nodes(out)) {
      if (!is_tp(tp) || perm_of(ir, *tp) != g.in_perm) {
        need_tp = true;
        kept.push_back(tp);
        continue;
      }
      ++g.removed;
      if (ir.is_graph_output(tp->output(0))) new_out = tp->output(0);
      for (const onnx::NodeProto* reader : ir.next_nodes(*tp)) {
        onnx::NodeProto& e = p.edit(*reader);
        for (int i = 0; i < e.input_size(); ++i)
          if (e.input(i) == tp->output(0)) e.set_input(i, new_out);
      }
      p.remove(*tp);
    }
    if (need_tp) {
      p.op("Transpose", {new_out}, {.outputs = out, .attrs = {{"perm", g.out_perm}}});
      if (ir.is_graph_output(out) || kept.size() != 1 || !is_tp(kept[0])) ++g.added;
    }
    l.set_output(idx, new_out);
  }
}

// The tensors inside the gate now hold the outer layout: new names, no old records.
void rename_inner(const Gate& g, Patch& p) {
  for (const std::string& t : g.inner) {
    const std::string renamed = p.name_join(t, "_rewrite_graph");
    for (const onnx::NodeProto* n : g.sub) {
      onnx::NodeProto& e = p.edit(*n);
      for (int i = 0; i < e.input_size(); ++i)
        if (n != &g.split && e.input(i) == t) e.set_input(i, renamed);
      for (int i = 0; i < e.output_size(); ++i)
        if (n != g.last && e.output(i) == t) e.set_output(i, renamed);
    }
  }
}

}  // namespace

// Transposes around Split -> activation -> Add/Sub/Mul/Div that cancel across it go; the gate
// works in the outer layout, its Split axis remapped.
//   Transpose(p) -> Split -> Sigmoid, Mul -> Transpose(inverse of p)   ->   Split -> Sigmoid, Mul
// Matched by hand: it walks the gate's sub-graph of any size breadth first, checking degrees and Transposes around it.
RuleResult _p_reduce_transpose_op_around_sub_graph(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  Gate g{.ir = ir, .split = *nodes[0]};
  if (auto d = match_gate(g)) return std::move(*d);
  if (auto d = split_rank(g)) return std::move(*d);
  if (auto d = count_border(g)) return std::move(*d);
  if (auto d = vote_perm(g)) return std::move(*d);
  if (auto d = check_bypassed_outputs(g)) return std::move(*d);

  // The rewrite must leave fewer Transposes than it found, else the mesh rules move them back
  // and the two never settle.
  Patch p(ir);
  onnx::NodeProto& s = p.edit(g.split);
  move_perm_into_split(g, p, s);
  move_perm_out_of_exit(g, p);
  if (g.removed <= g.added)
    return decline(
        "moving the perm {} across the gate removes {} and adds {}, so the Transposes would not "
        "become fewer",
        g.in_perm, counted(g.removed, "Transpose", "Transposes"), counted(g.added, "Transpose", "Transposes"));
  rename_inner(g, p);
  const int64_t axis = normal_axis(int_attr(ir, g.split, "axis").value_or(0), g.rank);
  set_attr(s, "axis", g.out_perm[static_cast<size_t>(axis)]);
  return p;
}

// Reshape -> Split into unit slices, the Reshape no bypass: the slices move to another axis
// of a bypass Reshape, a Gather restoring their order where needed.
// Matched by hand: the bypass Reshape is searched over the shapes, and the slices' sizes and order computed from them.
RuleResult _p_relocate_rs_split_axis(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& rs = *nodes[0];
  const onnx::NodeProto& split = *nodes[1];
  const std::optional<Shape> in_shape = known_dims(ir, rs.input(0));
  const std::optional<Shape> out_shape = known_dims(ir, rs.output(0));
  if (!in_shape || in_shape->empty() || !out_shape || out_shape->empty())
    return decline("a shape of '{}' is unknown, so no bypass Reshape can be found for it", rs.name());
  if (in_shape->size() != 4 || out_shape->size() != 4)
    return decline("'{}' reshapes rank {} to rank {}, not 4-D to 4-D, the only layout the slices are moved in",
                   rs.name(), in_shape->size(), out_shape->size());
  if (ir.is_graph_output(rs.output(0)))
    return decline("the output '{}' of '{}' is a graph output, which must keep its shape", rs.output(0), rs.name());
  const auto readers = ir.next_nodes(rs);
  if (readers.size() != 1 || readers[0] != &split)
    return decline("'{}' has {} readers, not the Split alone, and they need its shape", rs.name(), readers.size());
  const std::optional<Array> sizes = ir.get_const_optional(split, 1);
  const Ints split_len = sizes ? sizes->to_vector<int64_t>() : Ints{};
  if (reshape_is_bypass(ir, *in_shape, *out_shape))
    return decline("'{}' is a bypass already, so there is nothing to relocate", rs.name());
  if (split_len.empty())
    return decline("the Split '{}' has no constant sizes, so its pieces are unknown", split.name());
  if (std::any_of(split_len.begin(), split_len.end(), [](int64_t v) { return v != 1; }))
    return decline("the Split sizes {} are not all of extent 1, so the slices cannot move to another axis", split_len);
  const auto n = static_cast<int64_t>(split_len.size());
  const int64_t split_axis = normal_axis(int_attr(ir, split, "axis").value_or(0), 4);
  if (split_axis < 0 || split_axis > 3)
    return decline("the Split's axis {} is out of range for rank 4, so it names no axis to move", split_axis);
  Shape piece = *out_shape;
  piece[static_cast<size_t>(split_axis)] = 1;
  for (int64_t new_axis = 0; new_axis < 4; ++new_axis) {
    if (new_axis == split_axis) continue;
    Shape target = piece;
    target[static_cast<size_t>(new_axis)] *= n;
    if (!reshape_is_bypass(ir, *in_shape, target)) continue;
    const GatherPlan g = gen_gather_for_change_split_shape(*out_shape, target, split_axis, new_axis, split_len);
    if (!g.found() || g.gather_before) continue;
    Patch p(ir);
    std::string cur = p.op("Reshape", {rs.input(0), Ints(target)}, {.outputs = rs.output()});
    p.set_shape(rs.output(0), DimList(target.begin(), target.end()));
    if (!std::is_sorted(g.gather_index->begin(), g.gather_index->end()))
      cur = p.op("Gather", {cur, *g.gather_index},
                 {.outputs = p.fresh(rs.output(0) + "_gather"), .attrs = {{"axis", *g.gather_axis}}});
    p.op("Split", {cur, Ints(static_cast<size_t>(n), (*out_shape)[static_cast<size_t>(new_axis)])},
         {.outputs = split.output(), .attrs = {{"axis", new_axis}}});
    p.remove(nodes);
    return p;
  }
  return decline(
      "no other axis of a bypass Reshape of {} holds the {} slices in an order a Gather before them can avoid, so they "
      "stay",
      *in_shape, n);
}

// Transpose -> Reshape -> Split whose axis the Reshape merges: the Reshape moves in front of
// the Transpose and the Split cuts an axis the new Reshape forms.
// Matched by hand: a relation between the perm, the Reshape's target and the split axis, computed from shapes.
RuleResult _p_relocate_tp_rs_split_axis(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& tp = *nodes[0];
  const onnx::NodeProto& rs = *nodes[1];
  const onnx::NodeProto& split = *nodes[2];
  const std::optional<Ints> perm = perm_of(ir, tp);
  const std::optional<Shape> shape_0 = known_dims(ir, tp.input(0)), shape_1 = known_dims(ir, tp.output(0)),
                             shape_2 = known_dims(ir, rs.output(0));
  if (!shape_0 || shape_0->empty() || !shape_1 || shape_1->empty() || !shape_2 || shape_2->empty())
    return decline("a shape of the chain '{}', '{}' is unknown, so the Reshape cannot be placed before the Transpose",
                   tp.name(), rs.name());
  if (!perm || !is_permutation(*perm) || perm->size() != shape_0->size())
    return decline("{}, so the axes it moves are unknown", *perm_fault(perm, tp, shape_0->size()));
  if (ir.is_graph_output(tp.output(0)) || ir.is_graph_output(rs.output(0)))
    return decline("an inner tensor of the chain '{}', '{}' is a graph output, which the moved Reshape would not write",
                   tp.name(), rs.name());
  if (ir.next_nodes(tp).size() != 1 || ir.next_nodes(rs).size() != 1)
    return decline(
        "an inner tensor of the chain '{}', '{}' has more readers, which the moved Reshape would leave unwritten",
        tp.name(), rs.name());
  const int64_t split_axis = int_attr(ir, split, "axis").value_or(0);
  const std::optional<Array> sizes = ir.get_const_optional(split, 1);
  const Ints split_len = sizes ? sizes->to_vector<int64_t>() : Ints{};
  if (split_len.empty())
    return decline("the Split '{}' has no constant sizes, so its pieces are unknown", split.name());
  const int64_t gcd = find_gcd(split_len);
  Ints min_len;
  for (int64_t v : split_len) min_len.push_back(v / gcd);
  // Units of more than one gcd would cut the new axis into other pieces.
  if (std::any_of(min_len.begin(), min_len.end(), [](int64_t v) { return v != 1; }))
    return decline("the Split sizes {} are not equal, so pieces of more than one unit would cut the new axis otherwise",
                   split_len);
  const ShapeMap parts = seperate_independent_part_for_reshape(*shape_1, *shape_2);
  const auto group =
      std::find_if(parts.begin(), parts.end(), [&](const auto& pt) { return pt.out_axes == Ints{split_axis}; });
  if (group == parts.end())
    return decline("the Split's axis {} is no merged group of '{}', so no axis before it holds the pieces", split_axis,
                   rs.name());
  const Ints& in_axes = group->in_axes;
  const int64_t units = std::accumulate(min_len.begin(), min_len.end(), int64_t{0});
  size_t sp_ndim = 0;
  int64_t prod = 1;
  for (size_t i = 1; i <= in_axes.size(); ++i) {
    prod *= (*shape_1)[i - 1];
    if (prod == units) sp_ndim = i;
  }
  if (sp_ndim == 0)
    return decline(
        "no leading dimensions of the group hold the Split's {} units, so the pieces do not form an axis of their own",
        units);
  const Ints sp_axes(in_axes.begin(), in_axes.begin() + static_cast<long>(sp_ndim));
  Ints before;
  for (int64_t a : sp_axes) before.push_back((*perm)[static_cast<size_t>(a)]);
  const int64_t m = *std::min_element(before.begin(), before.end());
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != m + static_cast<int64_t>(i)) return decline("the split dimensions are not consecutive");
  const int64_t mr_before = before.back() + 1;
  if (mr_before >= static_cast<int64_t>(perm->size())) return decline("no dimension follows the split ones");
  const int64_t mr_axis = std::find(perm->begin(), perm->end(), mr_before) - perm->begin();
  for (const auto& pt : parts)
    if (contains(pt.in_axes, mr_axis) && (pt.in_axes.size() != 1 || pt.out_axes.size() != 1))
      return decline("the following dimension does not pass the Reshape whole");
  const int64_t start = before.front(), end = mr_before;
  Shape new_rs;
  for (int64_t i = 0; i < start; ++i) new_rs.push_back((*shape_0)[static_cast<size_t>(i)]);
  int64_t merged = 1;
  for (int64_t i = start; i <= end; ++i) merged *= (*shape_0)[static_cast<size_t>(i)];
  new_rs.push_back(merged);
  for (size_t i = static_cast<size_t>(end) + 1; i < shape_0->size(); ++i) new_rs.push_back((*shape_0)[i]);
  Ints new_perm = *perm;
  Ints desc = sp_axes;
  std::sort(desc.rbegin(), desc.rend());
  for (int64_t a : desc) new_perm.erase(new_perm.begin() + a);
  const int64_t new_split_axis = std::find(new_perm.begin(), new_perm.end(), mr_before) - new_perm.begin();
  Ints sorted = new_perm;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t& v : new_perm) v = std::find(sorted.begin(), sorted.end(), v) - sorted.begin();
  Shape final_shape;
  for (int64_t a : new_perm) final_shape.push_back(new_rs[static_cast<size_t>(a)]);
  Shape s2 = *shape_2, fs = final_shape;
  s2[static_cast<size_t>(split_axis)] /= units;
  fs[static_cast<size_t>(new_split_axis)] /= units;
  if (s2 != fs) return decline("the new Split's pieces would differ");
  Ints new_sp_len;
  for (int64_t l : min_len) new_sp_len.push_back(l * fs[static_cast<size_t>(new_split_axis)]);

  Patch p(ir);
  const std::string r = p.op("Reshape", {tp.input(0), Ints(new_rs)}, {.outputs = p.fresh(rs.output(0) + "_swap")});
  const std::string t =
      p.op("Transpose", {r}, {.outputs = p.fresh(tp.output(0) + "_swap"), .attrs = {{"perm", new_perm}}});
  p.op("Split", {t, new_sp_len}, {.outputs = split.output(), .attrs = {{"axis", new_split_axis}}});
  p.remove(nodes);
  return p;
}

}  // namespace vexa::rules
