// Duplicate parallel consumers: siblings of one op type on one tensor that compute the
// same thing hand their readers to the matched node and go.
#include <algorithm>

#include "vexa/quant_vocab/record.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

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
RuleResult _p_remove_parallel_node(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab) {
  const onnx::NodeProto& cur = *nodes[0];
  if (cur.input_size() == 0 || cur.output_size() == 0) return decline("no input or output");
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
  if (dups.size() < 2) return decline("fewer than two siblings of '{}' compute the same", tracked);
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
  if (p.removed().empty()) return decline("no sibling's output is read");
  return p;
}

}  // namespace vexa::rules
