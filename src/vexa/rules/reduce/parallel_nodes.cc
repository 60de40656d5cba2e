// Duplicate parallel consumers: siblings of one op type on one tensor that compute the
// same thing hand their readers to the matched node and go; a constant Add followed by one
// Transpose on every branch of a fan-out becomes one Transpose in front of the Adds.
#include <fmt/ranges.h>
#include <algorithm>

#include "support/array_math.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace reduce_detail {

// Equal shapes and equal values, element by element (NaN equals nothing).
bool same_array(const std::optional<Array>& a, const std::optional<Array>& b) {
  if (!a || !b || a->shape() != b->shape()) return false;
  for (int64_t i = 0; i < a->size(); ++i)
    if (!(a->at<double>(i) == b->at<double>(i))) return false;
  return true;
}

// Input i of both nodes stands for one value: the same tensor, or constants of equal
// shape and values.
bool same_input(const IRGraph& ir, const onnx::NodeProto& a, const onnx::NodeProto& b, int i) {
  if (a.input(i) == b.input(i)) return true;
  return ir.is_const(a.input(i)) && ir.is_const(b.input(i)) &&
         same_array(ir.get_const(a.input(i)), ir.get_const(b.input(i)));
}

}  // namespace reduce_detail

using reduce_detail::same_array;
using reduce_detail::same_input;

namespace {

std::optional<Shape> sizes_of(const IRGraph& ir, const std::string& name) { return known_dims(ir, name); }

// The test of a candidate's own kind; true when it may compute what `cur` computes.
bool same_kind(const IRGraph& ir, const onnx::NodeProto& cur, const onnx::NodeProto& nod, const QuantTab& tab) {
  const std::string& op = cur.op_type();
  if (op == "Reshape") {
    // A computed target shape never counts, even a shared one.
    return cur.input_size() > 1 && nod.input_size() > 1 &&
           same_array(ir.get_const(cur.input(1)), ir.get_const(nod.input(1)));
  }
  if (op == "Slice") {
    // Constant parameters, left-out ones as their defaults, equal list by list.
    std::string why;
    const std::optional<reduce_detail::SliceParams> a = reduce_detail::slice_params(ir, cur, why),
                                                    b = reduce_detail::slice_params(ir, nod, why);
    return a && b && a->starts == b->starts && a->ends == b->ends && a->axes == b->axes && a->steps == b->steps;
  }
  if (op == "Gather") return cur.input_size() > 1 && nod.input_size() > 1 && cur.input(1) == nod.input(1);
  if (op == "Conv") {
    // 1x1 Convs without bias on small constant weights.
    if (attr<Ints>(ir, cur, "kernel_shape") != Ints{1, 1} || cur.input_size() != 2 || nod.input_size() != 2)
      return false;
    const std::optional<Array> w = ir.get_const(cur.input(1));
    return w && w->size() <= 1024 && ir.is_const(nod.input(1)) && same_array(w, ir.get_const(nod.input(1)));
  }
  if (op == "uxDtypeCast") {
    // Conversions whose two sides are quantised alike.
    const auto range = [&](const std::string& name, std::string_view key) {
      const auto it = tab.find(name);
      return get_value(it->second, key, name);
    };
    for (const std::string* t : {&cur.input(0), &cur.output(0), &nod.input(0), &nod.output(0)})
      if (tab.find(*t) == tab.end()) return false;
    return range(cur.input(0), qkey::min) == range(nod.input(0), qkey::min) &&
           range(cur.input(0), qkey::max) == range(nod.input(0), qkey::max) &&
           range(cur.output(0), qkey::min) == range(nod.output(0), qkey::min) &&
           range(cur.output(0), qkey::max) == range(nod.output(0), qkey::max);
  }
  if (op == "Transpose") {
    // Perms that differ only in where size-1 axes go, to the same output shape.
    const std::optional<Ints> perm = perm_of(ir, cur), other = perm_of(ir, nod);
    const std::optional<Shape> out = sizes_of(ir, cur.output(0));
    if (!perm || !other || !out || out != sizes_of(ir, nod.output(0))) return false;
    return contains(get_equivalent_perm_for_tp(*perm, sizes_of(ir, cur.input(0)), out), *other);
  }
  return true;
}

}  // namespace

// Siblings X -> op, op, op of the matched node that compute what it computes  ->  their
// readers read the matched node's outputs. At least two duplicates beside the matched node.
// Matched by hand: siblings count by a kind's own equality (constants, Slice defaults, ranges, perms), not op type.
RuleResult _p_remove_parallel_node(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const onnx::NodeProto& cur = *nodes[0];
  if (cur.input_size() == 0 || cur.output_size() == 0)
    return decline("'{}' has no input or no output, so it has no siblings to compare", cur.name());
  // The tracked input: the first one that is no constant.
  std::string tracked = cur.input(0);
  for (const std::string& in : cur.input())
    if (!in.empty() && !ir.is_const(in)) {
      tracked = in;
      break;
    }
  const bool own_attrs = cur.op_type() != "Transpose";  // the Transpose test compares perms itself
  std::vector<const onnx::NodeProto*> dups;
  for (const onnx::NodeProto* nod : ir.next_nodes(tracked)) {
    if (nod == &cur || nod->op_type() != cur.op_type() || nod->output_size() != cur.output_size()) continue;
    if (std::any_of(nod->output().begin(), nod->output().end(),
                    [&](const std::string& o) { return ir.is_graph_output(o); }))
      continue;
    // Every input the same tensor or an equal constant, beside the kind's own test (a
    // Slice's left-out parameters are its defaults there).
    const bool slice = cur.op_type() == "Slice";
    if (!slice && nod->input_size() != cur.input_size()) continue;
    bool same = true;
    for (int i = 0; i < (slice ? 1 : cur.input_size()) && same; ++i) same = same_input(ir, cur, *nod, i);
    if (!same || !same_kind(ir, cur, *nod, quant_tab) || (own_attrs && !ir.same_attr(cur, *nod))) continue;
    dups.push_back(nod);
  }
  if (dups.size() < 2)
    return decline("{} siblings of '{}' compute the same, fewer than the two this merge needs", dups.size(), tracked);
  Patch p(ir);
  for (const onnx::NodeProto* d : dups) {
    // A sibling nothing reads has nothing to hand over: it is left alone.
    if (std::none_of(d->output().begin(), d->output().end(),
                     [&](const std::string& o) { return !o.empty() && is_read(ir, o); }))
      continue;
    for (int k = 0; k < d->output_size(); ++k)
      if (!d->output(k).empty()) p.replace_value(d->output(k), cur.output(k));
    p.remove(*d);
  }
  if (p.removed().empty()) return decline("no sibling's output is read, so there is no reader to hand over");
  return p;
}

// x -> Add(x, c_i) -> Transpose(perm) on every branch of x  ->  Transpose(x, perm) ->
// Add(., transpose(c_i, perm)) per branch. In no table: call it with [Add, Transpose].
// Matched by hand: the branches are the readers of a value no matched node writes, and a pattern binds no reader.
RuleResult _p_temp_fuse_parallel_branch_const_add_transpose(const IRGraph& ir, const MatchedNodes& nodes,
                                                            const RuleContext&) {
  const onnx::NodeProto& add1 = *nodes[0];
  const onnx::NodeProto& tp1 = *nodes[1];
  if (tp1.op_type() != "Transpose")
    return decline("the second op '{}' is a {}, no Transpose to move in front of the branches", tp1.name(),
                   tp1.op_type());
  if (add1.input_size() != 2)
    return decline("'{}' has {}, not a feature and a constant", add1.name(),
                   counted(add1.input_size(), "input", "inputs"));
  // Which input is the constant and which the feature, by position.
  const auto split_operands = [&](const onnx::NodeProto& n) -> std::optional<std::pair<int, int>> {
    if (n.input_size() != 2) return std::nullopt;
    const int c = ir.is_const(n.input(0)) ? 0 : 1;
    if (!ir.is_const(n.input(c))) return std::nullopt;
    return std::pair{c, 1 - c};
  };
  const auto operands = split_operands(add1);
  if (!operands) return decline("'{}' has no constant input to transpose", add1.name());
  const std::string feature = add1.input(operands->second);
  const std::optional<Shape> f_shape = known_dims(ir, feature), c_shape = known_dims(ir, add1.input(operands->first)),
                             o_shape = known_dims(ir, add1.output(0));
  if (!f_shape || f_shape->empty() || !c_shape || c_shape->empty() || !o_shape || o_shape->empty())
    return decline("a shape of '{}' is not known, so the constant cannot be transposed", add1.name());
  if (c_shape->size() != o_shape->size() || f_shape != o_shape)
    return decline("the constant or the feature has another shape than the output");
  const std::optional<Ints> perm = perm_of(ir, tp1);
  if (!perm) return decline("the perm of '{}' is not known", tp1.name());
  const auto readers = ir.next_nodes(feature);
  if (readers.size() < 2) return decline("'{}' feeds one branch, so there are no parallel branches to merge", feature);
  struct Branch {
    const onnx::NodeProto* add;
    const onnx::NodeProto* tp;
    int const_idx;
  };
  std::vector<Branch> branches;
  for (const onnx::NodeProto* n : readers) {
    const auto ops = split_operands(*n);
    if (n->op_type() != add1.op_type() || !ops || n->input(ops->second) != feature || ir.is_graph_output(n->output(0)))
      return decline("'{}' is no branch like '{}', so the Transpose cannot move in front of every branch", n->name(),
                     add1.name());
    if (known_dims(ir, n->input(ops->first)) != c_shape || known_dims(ir, n->output(0)) != o_shape)
      return decline("'{}' has other shapes than '{}', so its constant does not transpose alike", n->name(),
                     add1.name());
    const auto next = ir.next_nodes(*n);
    if (next.size() != 1 || next[0]->op_type() != "Transpose" || ir.is_graph_output(next[0]->output(0)))
      return decline("'{}' is not read by one Transpose alone", n->name());
    if (perm_of(ir, *next[0]) != perm)
      return decline("'{}' has the perm {}, not the {} of the first branch", next[0]->name(),
                     perm_of(ir, *next[0]).value_or(Ints{}), *perm);
    const auto third = ir.next_nodes(*next[0]);
    if (third.size() == 1 && third[0]->op_type() == "Transpose")
      return decline("'{}' feeds a Transpose alone, which the Transpose fusion takes first", next[0]->name());
    branches.push_back({n, next[0], ops->first});
  }
  Patch p(ir);
  const std::string fused = p.fresh(feature + "_fuseb_Transpose");
  p.op("Transpose", {feature}, {.outputs = fused, .name = fused, .attrs = {{"perm", *perm}}});
  for (const Branch& b : branches) {
    onnx::NodeProto copy = *b.add;
    const std::string out = p.fresh(b.add->output(0) + "_fuseb_Transpose");
    copy.set_output(0, out);
    copy.set_input(1 - b.const_idx, fused);
    copy.set_input(b.const_idx, p.add_const(b.add->input(b.const_idx), "_fuseb_Transpose",
                                            transpose(*ir.get_const(b.add->input(b.const_idx)), *perm)));
    p.replace_value(b.tp->output(0), out);
    p.remove(*b.add);
    p.remove(*b.tp);
    p.add(std::move(copy));
  }
  return p;
}

}  // namespace vexa::rules
