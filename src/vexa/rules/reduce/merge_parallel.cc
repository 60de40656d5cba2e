// Operators of one type side by side on the branches of a Split (each reading the Split's
// outputs) or of a Concat (each writing one of its inputs): each group of them that computes
// the same thing on different branch tensors becomes one operator on those tensors joined
// along the stack axis, followed by a Split that writes the branch operators' outputs.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"
#include "vexa/vexa_utils/graph_queries.h"

namespace vexa::rules {

using reduce_detail::add_split;
using reduce_detail::same_array;
using reduce_detail::same_input;

namespace {

enum class Family { elementwise, activation, reduction, norm, gather, other };

Family family_of(const std::string& op) {
  if (in_ops(ELEMENTWISE_ALU_OPS, op) || op == "Pow") return Family::elementwise;
  if (in_ops(ACTIVATION_OPS, op) || op == "Sqrt") return Family::activation;
  if (in_ops(REDUCE_OPS, op)) return Family::reduction;
  if (op == "uxNorm") return Family::norm;
  if (op == "Gather") return Family::gather;
  return Family::other;
}

// One group as the construction takes it.
struct Group {
  std::vector<const onnx::NodeProto*> members;  // graph order
  int sp_in_idx = 0;                            // the input that differs from branch to branch
  int64_t axis = 0;                             // the stack axis in 0 .. rank-1
  bool reduce_sum_to_einsum = false;
  bool stack_on_gather_axis = false;
};

// `node` may join the group that `first` opened: the same attributes and input count, and
// (but for a Gather, whose data and indices may both differ) at most one input that is
// another tensor.
bool joins(const IRGraph& ir, const onnx::NodeProto& first, const onnx::NodeProto& node) {
  if (first.input_size() != node.input_size() || !ir.same_attr(first, node)) return false;
  if (node.op_type() == "Gather") return true;
  int differ = 0;
  for (int i = 0; i < node.input_size(); ++i) differ += same_input(ir, first, node, i) ? 0 : 1;
  return differ <= 1;
}

// A tensor read alike by every branch broadcasts over the stack axis: extent 1 there (or no
// such axis) once it is aligned with a tensor of rank `rank` from the right.
bool flat_on_axis(const IRGraph& ir, const std::string& name, int64_t rank, int64_t axis, std::string& why) {
  if (name.empty()) return true;
  const std::optional<Shape> s = known_dims(ir, name);
  if (!s) {
    why = fmt::format("the shape of '{}' is not known, so it is not known to broadcast over the stack axis", name);
    return false;
  }
  const int64_t at = axis - (rank - static_cast<int64_t>(s->size()));
  if (static_cast<int64_t>(s->size()) > rank || (at >= 0 && (*s)[static_cast<size_t>(at)] != 1)) {
    why = fmt::format("'{}' of shape {} is read by every branch and spans the stack axis", name, shape_str(*s));
    return false;
  }
  return true;
}

// Some node that `tensor` is computed from is one of `nodes`.
bool computed_from(const IRGraph& ir, const std::string& tensor, const std::vector<const onnx::NodeProto*>& nodes) {
  std::vector<std::string> todo = {tensor};
  std::set<const onnx::NodeProto*> seen;
  while (!todo.empty()) {
    const std::string t = std::move(todo.back());
    todo.pop_back();
    for (const onnx::NodeProto* n : ir.pre_nodes(t)) {
      if (contains(nodes, n)) return true;
      if (!seen.insert(n).second) continue;
      for (const std::string& in : n->input())
        if (!in.empty()) todo.push_back(in);
    }
  }
  return false;
}

// The tests of the group's operator family, the stack axis brought into 0 .. r-1.
bool family_tests(const IRGraph& ir, const onnx::NodeProto& stack_op, Group& g, int64_t r, std::string& why) {
  const onnx::NodeProto& first = *g.members[0];
  const std::string& op = first.op_type();
  const std::string& data = first.input(g.sp_in_idx);
  switch (family_of(op)) {
    case Family::elementwise: {
      const std::string& shared = first.input(1 - g.sp_in_idx);
      if (rank_of(ir, shared) != rank_of(ir, data)) {
        why = fmt::format(
            "the shared operand '{}' and the branch tensor '{}' differ in rank, so its broadcast over the "
            "stacked tensor is unknown",
            shared, data);
        return false;
      }
      return flat_on_axis(ir, shared, r, g.axis, why);
    }
    case Family::activation: {
      if (stack_op.op_type() == "Concat" && in_ops(ACTIVATION_OPS, op))
        for (const onnx::NodeProto* m : g.members)
          if (get_op_type_around_node(ir, *m).contains("Conv")) {
            why = fmt::format(
                "'{}' stands next to a Conv, which the compiler fuses it with, and the stacked op would part "
                "them",
                m->name());
            return false;
          }
      for (int i = 1; i < first.input_size(); ++i)
        if (!flat_on_axis(ir, first.input(i), r, g.axis, why)) return false;
      return true;
    }
    case Family::reduction: {
      for (const onnx::NodeProto* m : g.members)
        if (ir.get_attr_int(*m, "keepdims") == 0) {
          why = fmt::format(
              "'{}' drops its reduced axes (keepdims 0), so the stacked result would lose the stack "
              "axis's place",
              m->name());
          return false;
        }
      if (has_input(first, 1) && !ir.is_const(first.input(1))) {
        why = fmt::format("the axes '{}' of '{}' are computed, so they are not known to spare the stack axis",
                          first.input(1), first.name());
        return false;
      }
      const std::optional<Ints> axes = get_reduce_axes(ir, first);
      if (!axes || axes->size() != 1) {
        why = axes ? fmt::format("'{}' reduces {} axes, not one, the only reduction that is merged", first.name(),
                                 axes->size())
                   : fmt::format("the axes of '{}' are unknown, so they are not known to spare the stack axis",
                                 first.name());
        return false;
      }
      const int64_t a = (*axes)[0] < 0 ? (*axes)[0] + r : (*axes)[0];
      if (a == g.axis) {
        if (op != "ReduceSum") {
          why = fmt::format("'{}' is a {} over the stack axis, which would mix the branches", first.name(), op);
          return false;
        }
        g.reduce_sum_to_einsum = true;
      }
      return true;
    }
    case Family::norm: {
      if (g.axis == 1) {
        why =
            fmt::format("'{}' is a uxNorm stacked on axis 1, its channels, which it normalises together", first.name());
        return false;
      }
      for (int64_t a : ir.get_attr_ints(first, "axes"))
        if ((a < 0 ? a + r : a) == g.axis) {
          why =
              fmt::format("'{}' normalises over the stack axis {}, which would mix the branches", first.name(), g.axis);
          return false;
        }
      for (int i = 1; i < first.input_size(); ++i)
        if (!flat_on_axis(ir, first.input(i), r, g.axis, why)) return false;
      return true;
    }
    case Family::gather: {
      const int64_t stored = ir.get_attr_int(first, "axis");
      const int64_t gather_axis = stored < 0 ? stored + r : stored;
      std::vector<Array> indices;
      for (const onnx::NodeProto* m : g.members) {
        if (!known_dims(ir, m->input(0))) {
          why = fmt::format("the shape of '{}' is not known, so the axis it is gathered on is unknown", m->input(0));
          return false;
        }
        std::optional<Array> idx = m->input_size() > 1 ? ir.get_const(m->input(1)) : std::nullopt;
        // One-dimensional indices keep the data's axes where they are.
        if (!idx || idx->ndim() != 1) {
          why = fmt::format("the indices of '{}' are no one-dimensional constant, so they may move the data's axes",
                            m->name());
          return false;
        }
        indices.push_back(std::move(*idx));
      }
      if (gather_axis == g.axis) {
        g.stack_on_gather_axis = true;
        for (size_t k = 0; k < indices.size(); ++k) {
          const int64_t extent = (*known_dims(ir, g.members[k]->input(0)))[static_cast<size_t>(g.axis)];
          for (int64_t i = 0; i < indices[k].size(); ++i)
            if (indices[k].at<int64_t>(i) < 0 || indices[k].at<int64_t>(i) >= extent) {
              why = fmt::format(
                  "the index {} of '{}' is negative or past the axis extent {}, so it cannot be "
                  "offset into the stacked axis",
                  indices[k].at<int64_t>(i), g.members[k]->name(), extent);
              return false;
            }
        }
        return true;
      }
      for (const Array& idx : indices)
        if (!same_array(idx, indices[0])) {
          why = fmt::format("'{}' and '{}' gather other indices, so one Gather cannot serve both", g.members[0]->name(),
                            g.members[&idx - indices.data()]->name());
          return false;
        }
      return true;
    }
    case Family::other: break;
  }
  why = fmt::format("'{}' is a {}, an operator that is not merged across branches", first.name(), op);
  return false;
}

// The tests of a group of two or more; false (with `why`) drops it.
bool eligible(const IRGraph& ir, const onnx::NodeProto& stack_op, Group& g, std::string& why) {
  const onnx::NodeProto& first = *g.members[0];
  const std::string& op = first.op_type();
  const int64_t stored_axis = int_attr(ir, stack_op, "axis").value_or(0);
  const Family family = family_of(op);
  if (family == Family::other) {
    why = fmt::format("'{}' is a {}, an operator that is not merged across branches", first.name(), op);
    return false;
  }
  if (family == Family::elementwise) {
    if (first.input_size() != 2) {
      why = fmt::format("'{}' has {}, not two, so there is no shared and branch operand", first.name(),
                        counted(first.input_size(), "input", "inputs"));
      return false;
    }
    const onnx::NodeProto& second = *g.members[1];
    int equal = 0, differ = -1;
    for (int i = 0; i < 2; ++i) {
      if (first.input(i) == second.input(i))
        ++equal;
      else if (differ < 0)
        differ = i;
    }
    if (equal == 1) {
      g.sp_in_idx = differ;
    } else {
      // The shared operand: equal constants at one position.
      int found = -1;
      for (int i = 0; i < 2; ++i)
        if (ir.is_const(first.input(i)) && ir.is_const(second.input(i)) &&
            same_array(ir.get_const(first.input(i)), ir.get_const(second.input(i))))
          found = 1 - i;
      if (found < 0) {
        why =
            fmt::format("'{}' and '{}' share no operand, so one node cannot compute both", first.name(), second.name());
        return false;
      }
      g.sp_in_idx = found;
    }
  }
  // Every member differs from the first at the differing input alone.
  if (family != Family::gather)
    for (const onnx::NodeProto* m : g.members)
      for (int i = 0; i < first.input_size(); ++i)
        if (i != g.sp_in_idx && !same_input(ir, first, *m, i)) {
          why = fmt::format("'{}' and '{}' differ at input {} too, so one node cannot compute both", first.name(),
                            m->name(), i);
          return false;
        }
  const std::string& data = first.input(g.sp_in_idx);
  const std::optional<size_t> rank = rank_of(ir, data);
  if (!rank || *rank == 0) {
    why = fmt::format("the shape of '{}' is not known, so the stack axis cannot be placed in it", data);
    return false;
  }
  const int64_t r = static_cast<int64_t>(*rank);
  g.axis = stored_axis < 0 ? stored_axis + r : stored_axis;
  if (g.axis < 0 || g.axis >= r) {
    why = fmt::format("the stack axis {} lies outside the rank {} of the branch tensor '{}'", stored_axis, r, data);
    return false;
  }
  if (!family_tests(ir, stack_op, g, r, why)) return false;
  for (const onnx::NodeProto* m : g.members)
    if (rank_of(ir, m->output(0)) != rank) {
      why = fmt::format("'{}' changes the rank, so the stack axis of its output is not that of its input", m->name());
      return false;
    }
  return true;
}

// The replacement of one eligible group, built into `p`; false (with `why`) drops it before
// anything is built.
bool build(const IRGraph& ir, Patch& p, const Group& g, std::string& why) {
  const onnx::NodeProto& first = *g.members[0];
  const size_t k = g.members.size();
  std::vector<std::string> concat_in, outputs;
  std::vector<Shape> in_shp;
  for (const onnx::NodeProto* m : g.members) {
    concat_in.push_back(m->input(g.sp_in_idx));
    outputs.push_back(m->output(0));
    const std::optional<Shape> s = known_dims(ir, concat_in.back());
    if (!s) {
      why = fmt::format("the shape of '{}' is not known, so the branches cannot be stacked", concat_in.back());
      return false;
    }
    in_shp.push_back(*s);
  }
  const size_t axis = static_cast<size_t>(g.axis);
  for (const Shape& s : in_shp) {
    Shape a = s, b = in_shp[0];
    if (a.size() != b.size()) {
      why = fmt::format("the branch tensors '{}' and '{}' differ in rank, so they cannot be stacked", concat_in[0],
                        concat_in[static_cast<size_t>(&s - in_shp.data())]);
      return false;
    }
    a[axis] = b[axis] = 0;
    if (a != b) {
      why = fmt::format(
          "the branch tensors '{}' {} and '{}' {} differ beside the stack axis {}, so they cannot be "
          "stacked",
          concat_in[0], in_shp[0], concat_in[static_cast<size_t>(&s - in_shp.data())], s, axis);
      return false;
    }
  }
  for (const std::string& t : concat_in)
    if (computed_from(ir, t, g.members)) {
      why = fmt::format("'{}' is computed from a member of the group", t);
      return false;
    }
  Ints length;
  for (const Shape& s : in_shp) length.push_back(s[axis]);

  std::vector<std::optional<Array>> consts;
  for (const std::string& t : concat_in) consts.push_back(ir.is_const(t) ? ir.get_const(t) : std::nullopt);
  const bool all_const = std::all_of(consts.begin(), consts.end(), [](const auto& c) { return c.has_value(); });
  std::string concat_out;
  if (all_const) {
    if (std::all_of(consts.begin(), consts.end(), [&](const auto& c) { return same_array(c, consts[0]); })) {
      why = fmt::format(
          "every branch uses the same constant '{}', so the members compute the same and there is nothing to stack",
          concat_in[0]);
      return false;
    }
    std::vector<Array> parts;
    for (const auto& c : consts) {
      if (c->dtype() != consts[0]->dtype()) {
        why = fmt::format("the branch constants '{}' and '{}' differ in element type, so they cannot be joined",
                          concat_in[0], concat_in[static_cast<size_t>(&c - consts.data())]);
        return false;
      }
      parts.push_back(*c);
    }
    std::string joined = concat_in[0];
    for (size_t i = 1; i < k; ++i) joined += "_cat" + concat_in[i];
    concat_out = p.fresh(joined);
    p.set_const(concat_out, concat(parts, g.axis));
  } else {
    std::vector<Input> ins(concat_in.begin(), concat_in.end());
    concat_out = p.op("Concat", std::move(ins), {.attrs = {{"axis", g.axis}}}).name;
  }

  const std::string split_in = p.fresh(first.output(0) + "_mr");
  const std::string split_name = p.node_name(first.name(), "_Split");
  if (g.reduce_sum_to_einsum) {
    // Each branch's rows of the joined tensor summed into one position per branch.
    int64_t total = 0;
    for (int64_t l : length) total += l;
    const std::optional<DType> dtype = ir.get_dtype(first.input(0));
    Array weight(DType::float64, Shape{total, static_cast<int64_t>(k)});
    double* w = weight.mutable_data<double>();
    int64_t start = 0;
    for (size_t i = 0; i < k; ++i) {
      for (int64_t row = start; row < start + length[i]; ++row)
        w[row * static_cast<int64_t>(k) + static_cast<int64_t>(i)] = 1;
      start += length[i];
    }
    const size_t rank = in_shp[0].size();
    std::string l1, r;
    for (size_t d = 0; d < rank; ++d) l1 += static_cast<char>('a' + d);
    const char extra = static_cast<char>('a' + rank);
    r = l1;
    r[axis] = extra;
    const std::string equation = l1 + "," + l1[axis] + extra + "->" + r;
    p.op("Einsum", {concat_out, weight.astype(dtype.value_or(DType::float32))},
         {.outputs = split_in, .name = first.name(), .attrs = {{"equation", equation}}});
    Shape mid = in_shp[0];
    mid[axis] = static_cast<int64_t>(k);
    p.set_shape(split_in, to_dims(mid), dtype);
    add_split(p, split_in, outputs, g.axis, Ints(k, 1), split_name);
  } else {
    onnx::NodeProto merged = first;
    merged.set_output(0, split_in);
    merged.set_input(g.sp_in_idx, concat_out);
    if (g.stack_on_gather_axis) {
      // Each branch's indices moved to where its data begins in the joined tensor.
      std::vector<int64_t> idx;
      length.clear();
      int64_t offset = 0;
      for (size_t i = 0; i < k; ++i) {
        const Array branch = *ir.get_const(g.members[i]->input(1));
        for (int64_t j = 0; j < branch.size(); ++j) idx.push_back(branch.at<int64_t>(j) + offset);
        offset += in_shp[i][axis];
        length.push_back(branch.size());
      }
      const Array stored = *ir.get_const(first.input(1));
      merged.set_input(
          1, p.rewrite_const(first.input(1), Array::from_vector(idx).astype(stored.dtype()), "_mr", first.name()));
    }
    p.add(std::move(merged));
    add_split(p, split_in, outputs, g.axis, length, split_name);
  }
  for (const onnx::NodeProto* m : g.members) p.remove(*m);
  return true;
}

}  // namespace

namespace reduce_detail {

int _merge_para_nodes(const IRGraph& ir, const onnx::NodeProto& stack_op, const std::vector<std::string>& op_names,
                      Patch& p, std::string& why) {
  const std::unordered_set<std::string_view> named(op_names.begin(), op_names.end());
  std::vector<const onnx::NodeProto*> nodes;
  for (const onnx::NodeProto& n : ir.node())
    if (named.contains(n.name()) && !p.removes(n)) nodes.push_back(&n);
  std::vector<std::vector<const onnx::NodeProto*>> groups;
  for (const onnx::NodeProto* n : nodes) {
    auto at = std::find_if(groups.begin(), groups.end(), [&](const auto& grp) { return joins(ir, *grp[0], *n); });
    if (at == groups.end())
      groups.push_back({n});
    else
      at->push_back(n);
  }
  int merged = 0;
  for (auto& members : groups) {
    if (members.size() < 2) {
      if (why.empty()) why = fmt::format("'{}' has no look-alike on another branch", members[0]->name());
      continue;
    }
    Group g{.members = std::move(members)};
    std::string reason;
    if (eligible(ir, stack_op, g, reason) && build(ir, p, g, reason))
      ++merged;
    else if (why.empty())
      why = std::move(reason);
  }
  return merged;
}

}  // namespace reduce_detail

// Split(x) -> s0, s1; Relu(s0), Relu(s1)  ->  Split(Relu(Concat(s0, s1))) into the Relus'
// outputs; the same for the producers of a Concat's inputs that feed the Concat alone. One
// layer next to the stack op per firing.
// Matched by hand: the layer next to the Split or Concat is found by op type at run time, one layer per firing.
RuleResult _p_merge_parallel_op_around_split_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& stack_op = *nodes[0];
  const bool after_split = stack_op.op_type() == "Split";
  const auto& para_tensors = after_split ? stack_op.output() : stack_op.input();
  std::vector<std::pair<std::string, std::vector<std::string>>> para_ops;
  // Whether a producer's results go anywhere besides this Concat, asked once per producer: a
  // Concat may read one tensor many times, and each time lists every reader of it.
  std::unordered_map<const onnx::NodeProto*, bool> read_elsewhere;
  for (const std::string& t : para_tensors) {
    if (t.empty()) continue;
    for (const onnx::NodeProto* n : after_split ? ir.next_nodes(t) : ir.pre_nodes(t)) {
      auto at = std::find_if(para_ops.begin(), para_ops.end(), [&](const auto& e) { return e.first == n->op_type(); });
      if (at == para_ops.end()) at = para_ops.insert(para_ops.end(), {n->op_type(), {}});
      // A producer whose results go anywhere besides this Concat stays.
      if (!after_split) {
        auto [known, first] = read_elsewhere.try_emplace(n, false);
        if (first) known->second = ir.next_nodes(*n).size() > 1;
        if (known->second) continue;
      }
      at->second.push_back(n->name());
    }
  }
  if (std::none_of(para_ops.begin(), para_ops.end(), [](const auto& e) { return e.second.size() >= 2; }))
    return decline("no two operators of one type on the branches");
  Patch p(ir);
  std::string why;
  int merged = 0;
  // One patch for every call: the names made by one call are taken for the next.
  for (const auto& [op_type, names] : para_ops)
    if (names.size() >= 2) merged += reduce_detail::_merge_para_nodes(ir, stack_op, names, p, why);
  if (merged == 0) return decline(why.empty() ? std::string("no group of operators to merge") : why);
  return p;
}

}  // namespace vexa::rules
