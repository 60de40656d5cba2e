// Operators on the branches of Splits: one constant arithmetic op per branch between a
// Split and a Concat, and one element-wise op on the paired branches of two equal Splits,
// become one op on the whole tensor.
#include <algorithm>
#include <set>

#include "support/format.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"

namespace vexa::rules {

using reduce_detail::split_sizes_fault;
using reduce_detail::split_sizes_input;

namespace {

constexpr std::string_view kArith[] = {"Add", "Mul", "Sub", "Div"};

int64_t axis_of(const IRGraph& ir, const onnx::NodeProto& node) { return int_attr(ir, node, "axis").value_or(0); }

bool has_graph_output(const IRGraph& ir, const onnx::NodeProto& node) {
  return std::any_of(node.output().begin(), node.output().end(),
                     [&](const std::string& o) { return ir.is_graph_output(o); });
}

int position_in(const onnx::NodeProto& node, const std::string& name) {
  const auto at = std::find(node.input().begin(), node.input().end(), name);
  return at == node.input().end() ? -1 : static_cast<int>(at - node.input().begin());
}

}  // namespace

// Split(x) -> s0, s1; Concat(s0, Add(s1, 3)) on the Split's axis
//   ->  Add(x, [0, .., 0, 3, .., 3] along the axis): each piece's constant repeated over its
//   length, 0 (Add, Sub) or 1 (Mul, Div) for a straight piece. Pieces that reach the Concat
//   in another order are put back in that order by a copy of the Split and a new Concat.
// Matched by hand: each piece reaches the Concat straight or through one arithmetic op, a mix no repeated node says.
RuleResult _p_merge_inner_math_op_in_split_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  const int64_t axis = axis_of(ir, split);
  const std::optional<size_t> rank = rank_of(ir, split.input(0));
  if (!rank || *rank == 0)
    return decline("the shape of '{}' is not known, so the constant along the axis cannot be shaped", split.input(0));
  const std::optional<Ints> sizes = split_sizes_input(ir, split);
  if (!sizes) return decline(split_sizes_fault(split));
  if (sizes->size() != static_cast<size_t>(split.output_size()))
    return decline("'{}' gives {} for {}, so the piece lengths are not known", split.name(),
                   counted(sizes->size(), "size", "sizes"), counted(split.output_size(), "output", "outputs"));
  const int64_t r = static_cast<int64_t>(*rank);
  if (axis < -r || axis >= r)
    return decline("the axis {} of '{}' lies outside rank {}, so the constant has no axis to vary along", axis,
                   split.name(), r);

  struct Branch {
    const onnx::NodeProto* op = nullptr;  // none: straight into the Concat
    double value = 0;
    int position = 0;
  };
  std::vector<Branch> branches;
  const onnx::NodeProto* concat = nullptr;
  std::optional<DType> dtype;
  for (const std::string& out : split.output()) {
    const auto readers = ir.next_nodes(out);
    if (ir.is_graph_output(out) || readers.size() != 1)
      return decline("the piece '{}' is {}, so it is not one branch that the whole-tensor op can replace", out,
                     ir.is_graph_output(out) ? "a graph output" : fmt::format("read by {} nodes", readers.size()));
    const onnx::NodeProto* n = readers[0];
    Branch b;
    const onnx::NodeProto* joined = n;
    if (n->op_type() != "Concat") {
      if (!contains(kArith, n->op_type()))
        return decline("the piece '{}' goes to the {} '{}', no Add, Mul, Sub or Div with a constant to spread", out,
                       n->op_type(), n->name());
      joined = ir.single_consumer(*n);
      if (!joined || has_graph_output(ir, *n))
        return decline("the output of '{}' is {}, so it is not one branch that the whole-tensor op can replace",
                       n->name(), joined ? "a graph output" : "not read by one node alone");
      if (n->input_size() != 2 || (n->input(0) == out) == (n->input(1) == out))
        return decline("'{}' takes the piece '{}' as both operands or not once, so it has no constant to spread",
                       n->name(), out);
      const int k = n->input(1) == out ? 0 : 1;
      // c - x and c / x are no x - c and x / c.
      if (k == 0 && (n->op_type() == "Sub" || n->op_type() == "Div"))
        return decline("'{}' takes the piece as its second operand, and c {} x is no x {} c", n->name(),
                       n->op_type() == "Sub" ? "-" : "/", n->op_type() == "Sub" ? "-" : "/");
      const std::optional<Array> c = ir.get_const(n->input(k));
      if (!c || c->size() != 1)
        return decline("the other operand '{}' of '{}' is {}, so there is no one value to spread over the piece",
                       n->input(k), n->name(), c ? fmt::format("a constant of {} elements", c->size()) : "computed");
      // One value of a higher rank broadcasts the piece to that rank: the Concat then joins
      // pieces of another shape along an axis that is no longer the Split's.
      if (c->ndim() > r)
        return decline(
            "the constant '{}' of shape {} widens the piece '{}' of rank {} to rank {}, so the Concat does "
            "not join the Split's pieces",
            n->input(k), c->shape(), out, r, c->ndim());
      if (!dtype) dtype = c->dtype();
      b.op = n;
      b.value = c->at<double>(0);
    }
    if (joined->op_type() != "Concat" || axis_of(ir, *joined) != axis || (concat && concat != joined))
      return decline(
          "the piece '{}' reaches the {} '{}', not one Concat on the Split's axis {}, so the branches do "
          "not rejoin",
          out, joined->op_type(), joined->name(), axis);
    concat = joined;
    b.position = position_in(*concat, b.op ? b.op->output(0) : out);
    branches.push_back(b);
  }
  // The Concat takes the branches alone, each once.
  if (concat->input_size() != static_cast<int>(branches.size()))
    return decline("'{}' takes {} for {}, so it joins more than the Split's branches", concat->name(),
                   counted(concat->input_size(), "input", "inputs"), counted(branches.size(), "piece", "pieces"));
  for (const Branch& b : branches)
    if (std::count(concat->input().begin(), concat->input().end(), concat->input(b.position)) != 1)
      return decline("'{}' takes '{}' twice, so its output is no longer the Split's input in size", concat->name(),
                     concat->input(b.position));
  std::set<std::string> types;
  for (const Branch& b : branches)
    if (b.op) types.insert(b.op->op_type());
  if (types.size() != 1)
    return decline("the branches hold {} kinds of arithmetic, not one, so no one op on the whole tensor does them",
                   types.size());
  const std::string op = *types.begin();
  const double blank = op == "Add" || op == "Sub" ? 0.0 : 1.0;

  std::vector<double> values;
  for (size_t i = 0; i < branches.size(); ++i)
    values.insert(values.end(), static_cast<size_t>((*sizes)[i]), branches[i].op ? branches[i].value : blank);
  Shape shape(*rank, 1);
  shape[static_cast<size_t>(axis < 0 ? axis + r : axis)] = static_cast<int64_t>(values.size());
  const Array vec = Array::from_vector(values, shape).astype(*dtype);

  Patch p(ir);
  p.remove(split);
  for (const Branch& b : branches)
    if (b.op) p.remove(*b.op);
  p.remove(*concat);
  const bool in_order = std::is_sorted(branches.begin(), branches.end(),
                                       [](const Branch& a, const Branch& b) { return a.position < b.position; });
  if (in_order) {
    p.op(op, {split.input(0), vec}, {.outputs = concat->output(0)});
    return p;
  }
  const OpResult whole = p.op(op, {split.input(0), vec});
  onnx::NodeProto copy = split;
  copy.set_input(0, whole.name);
  p.add(std::move(copy));
  std::vector<int> order(branches.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return branches[a].position < branches[b].position; });
  std::vector<Input> pieces;
  for (int i : order) pieces.emplace_back(split.output(i));
  p.op("Concat", std::move(pieces), {.outputs = concat->output(0), .attrs = {{"axis", axis}}});
  return p;
}

// Split(a) -> a0, a1; Split(b) -> b0, b1 alike; Add(a0, b0), Add(a1, b1)
//   ->  Split(Add(a, b)) into the same pieces, writing the Adds' outputs.
// Matched by hand: element-wise readers pair the pieces of two Splits; a repeated node reads no other pattern node.
RuleResult _p_fuse_split_split_elements_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& s1 = *nodes[0];
  // The readers of a Split: all of one kind of the four, no graph output among its outputs.
  const auto elements_next = [&](const onnx::NodeProto& s) {
    std::set<std::string> types;
    for (const onnx::NodeProto* n : ir.next_nodes(s)) types.insert(n->op_type());
    return types.size() == 1 && contains(kArith, *types.begin()) && !has_graph_output(ir, s);
  };
  if (!elements_next(s1))
    return decline(
        "the outputs of '{}' are not all read by one kind of Add, Mul, Sub or Div, or one is a graph "
        "output, so there is no one op to move before the Split",
        s1.name());
  const auto readers = ir.next_nodes(s1);
  const onnx::NodeProto& base = *readers[0];
  const auto para = ir.pre_nodes(base);
  if (para.size() < 2)
    return decline("'{}' has {} producer, so it takes no second Split's piece to pair with", base.name(), para.size());
  const onnx::NodeProto& s2 = para[1] == &s1 ? *para[0] : *para[1];
  if (s2.op_type() != "Split")
    return decline("'{}' takes its other operand from the {} '{}', not a second Split, so there are no pieces to pair",
                   base.name(), s2.op_type(), s2.name());
  if (!elements_next(s2))
    return decline(
        "the outputs of '{}' are not all read by one kind of op, or one is a graph output, so its pieces "
        "do not pair",
        s2.name());
  const std::optional<Ints> sizes1 = split_sizes_input(ir, s1), sizes2 = split_sizes_input(ir, s2);
  if (!sizes1 || !sizes2) return decline(split_sizes_fault(sizes1 ? s2 : s1));
  const std::optional<Shape> shape1 = known_dims(ir, s1.input(0)), shape2 = known_dims(ir, s2.input(0));
  if (!shape1 || !shape2)
    return decline("the shape of '{}' is not known, so the two Splits are not known to cut alike",
                   shape1 ? s2.input(0) : s1.input(0));
  if (shape1 != shape2)
    return decline("the Splits cut '{}' of {} and '{}' of {}, so the op on the whole tensors would broadcast",
                   s1.input(0), *shape1, s2.input(0), *shape2);
  if (axis_of(ir, s1) != axis_of(ir, s2) || *sizes1 != *sizes2 || s1.output_size() != s2.output_size())
    return decline("'{}' cuts {} on axis {} and '{}' {} on axis {}, other pieces, so they do not pair", s1.name(),
                   *sizes1, axis_of(ir, s1), s2.name(), *sizes2, axis_of(ir, s2));
  const bool first_from_s1 = std::find(s1.output().begin(), s1.output().end(), base.input(0)) != s1.output().end();
  if (readers.size() != static_cast<size_t>(s1.output_size()))
    return decline("'{}' has {} readers for its {} pieces, so not every piece is read once", s1.name(), readers.size(),
                   s1.output_size());
  for (int i = 0; i < s1.output_size(); ++i) {
    const auto r1 = ir.next_nodes(s1.output(i)), r2 = ir.next_nodes(s2.output(i));
    if (r1.size() != 1 || r2.size() != 1 || r1[0] != r2[0] || r1[0] != readers[static_cast<size_t>(i)])
      return decline("the pieces '{}' and '{}' are not combined by one node alone, so they do not pair", s1.output(i),
                     s2.output(i));
    const onnx::NodeProto& n = *r1[0];
    if (n.input_size() != 2 || position_in(n, s1.output(i)) < 0 || position_in(n, s2.output(i)) < 0)
      return decline("'{}' does not combine just the two pieces '{}' and '{}', so they do not pair", n.name(),
                     s1.output(i), s2.output(i));
    if ((n.op_type() == "Sub" || n.op_type() == "Div") && (n.input(0) == s1.output(i)) != first_from_s1)
      return decline("'{}' takes its operands in the other order than '{}', and a {} is not commutative", n.name(),
                     base.name(), n.op_type());
  }
  Patch p(ir);
  p.remove(s1);
  p.remove(s2);
  std::vector<std::string> outs;
  for (const onnx::NodeProto* n : readers) {
    p.remove(*n);
    outs.push_back(n->output(0));
  }
  const std::string a = first_from_s1 ? s1.input(0) : s2.input(0), b = first_from_s1 ? s2.input(0) : s1.input(0);
  const OpResult whole = p.op(base.op_type(), {a, b}, {.name = base.name()});
  p.op("Split", {whole, *sizes1}, {.outputs = outs, .name = s1.name(), .attrs = {{"axis", axis_of(ir, s1)}}});
  return p;
}

}  // namespace vexa::rules
