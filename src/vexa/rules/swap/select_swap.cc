// A constant-index Gather exchanged with an element-wise node, the axis permutation of a
// ScatterND's data and updates moved behind it, and a constant Add moved behind a MatMul.
#include <fmt/ranges.h>
#include <algorithm>
#include <optional>

#include "support/array_math.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/rules/swap/swap_support.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa::rules {

namespace {

bool is_one_of(const onnx::NodeProto* node, std::initializer_list<std::string_view> ops) {
  return node && std::find(ops.begin(), ops.end(), node->op_type()) != ops.end();
}

}  // namespace

namespace {

// Gather(x, constant I) -> `op`(g, k), either operand order.
Pattern gather_then(const char* op) {
  return Pattern({{"g", "Gather", {"x", Const::any().as("i")}}, {"e", op, {"g", "k"}, Order::either}});
}
// `op`(u, v) -> Gather(., constant I).
Pattern elementwise_then(const char* op) {
  return Pattern({{"e", op, {"u", "v"}}, {"g", "Gather", {"e", Const::any().as("i")}}});
}

// The shapes of the element-wise node's operands and of the Gather's data, all of one rank;
// none otherwise, with `why` the decline.
std::optional<std::vector<Shape>> pair_shapes(const IRGraph& ir, const onnx::NodeProto& g, const onnx::NodeProto& e,
                                              std::optional<RuleResult>& why) {
  std::vector<Shape> in_shapes;
  for (const std::string& name : {e.input(0), e.input(1), g.input(0)}) {
    const std::optional<Shape> s = sized_shape(ir, name);
    if (!s) {
      why = decline(Cond("shape"), "the shape of '{}' is unknown, so the Gather's axis cannot be found in it", name);
      return std::nullopt;
    }
    if (!in_shapes.empty() && s->size() != in_shapes[0].size()) {
      why = decline(Cond("rank"), "'{}' has {} and '{}' {}, so their axes do not pair along the Gather's axis", name,
                    counted(s->size(), "axis", "axes"), e.input(0), in_shapes[0].size());
      return std::nullopt;
    }
    in_shapes.push_back(*s);
  }
  return in_shapes;
}

// The Gather's index, a permutation of 0 .. N-1 within its axis (N up to the axis's extent
// in the data of shape `data`).
struct Selection {
  Ints idx;
  int64_t axis = 0;
  int64_t n = 0, extent = 0;
  bool shuffling = false;  // N is the whole axis
};
std::optional<Selection> selection(const IRGraph& ir, const onnx::NodeProto& g, const Array& index, size_t rank,
                                   const Shape& data, std::optional<RuleResult>& why) {
  if (index.ndim() != 1 || index.size() == 0) {
    why = decline(
        Cond("index"), "the index '{}' has {} and {}, not a list of one or more, so it is no permutation of the axis",
        g.input(1), counted(index.ndim(), "dimension", "dimensions"), counted(index.size(), "entry", "entries"));
    return std::nullopt;
  }
  Selection sel{.idx = index.to_vector<int64_t>()};
  const auto r = static_cast<int64_t>(rank);
  int64_t axis = int_attr(ir, g, "axis").value_or(0);
  if (axis < -r || axis >= r) {
    why =
        decline(Cond("axis"), "the axis {} of '{}' is out of range for rank {}, so the axis it picks along is unknown",
                axis, g.name(), r);
    return std::nullopt;
  }
  sel.axis = axis < 0 ? axis + r : axis;
  if (!is_permutation(sel.idx)) {
    why = decline(Cond("permutation"),
                  "the index '{}' is not a permutation of 0 .. {}, so it has no inverse to re-index by", g.input(1),
                  sel.idx.size() - 1);
    return std::nullopt;
  }
  sel.n = static_cast<int64_t>(sel.idx.size());
  sel.extent = data[static_cast<size_t>(sel.axis)];
  if (sel.n > sel.extent) {
    why = decline(Cond("extent"),
                  "the index '{}' of {} reaches beyond the axis {} of {}, so it is no selection within it", g.input(1),
                  counted(sel.n, "entry", "entries"), sel.axis, sel.extent);
    return std::nullopt;
  }
  sel.shuffling = sel.n == sel.extent;
  if (sel.shuffling && is_identity(sel.idx)) {
    why = decline(Cond("identity"), "the Gather '{}' is the identity, so there is no selection to move", g.name());
    return std::nullopt;
  }
  return sel;
}

}  // namespace

const Pattern _pat_swap_gather_add = gather_then("Add");
const Pattern _pat_swap_gather_sub = gather_then("Sub");
const Pattern _pat_swap_gather_mul = gather_then("Mul");
const Pattern _pat_swap_gather_div = gather_then("Div");
const Pattern _pat_swap_add_gather = elementwise_then("Add");
const Pattern _pat_swap_sub_gather = elementwise_then("Sub");
const Pattern _pat_swap_mul_gather = elementwise_then("Mul");
const Pattern _pat_swap_div_gather = elementwise_then("Div");

// Gather(x, I) -> g -> Add(g, k)  ->  Add(x, k') -> Gather(., I)
// I a permutation of 0 .. N-1 along the axis; a constant k varying along the axis is
// re-indexed (k' = take(k, inverse(I))) so the result stays. Also Sub, Mul and Div, either
// operand order. A Gather right below a Split or a Gather stays there.
RuleResult _p_swap_gather_elementwise(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& g = m.node("g");
  const onnx::NodeProto& e = m.node("e");
  if (m.value("k") == g.output(0))
    return decline(Cond("both_operands"),
                   "'{}' reads the Gather's output '{}' as both operands, so no other operand is left to re-index",
                   e.name(), g.output(0));
  std::optional<RuleResult> why;
  const auto in_shapes = pair_shapes(ir, g, e, why);
  if (!in_shapes) return std::move(*why);
  const auto pre = ir.pre_nodes(g);
  const onnx::NodeProto* first_pre = pre.empty() ? nullptr : pre[0];
  if (is_one_of(first_pre, {"Split", "Gather"}))
    return decline(Cond("stays"),
                   "the Gather '{}' reads the {} '{}' and stays there: a Gather moves up only to reach such a node",
                   g.name(), first_pre->op_type(), first_pre->name());
  const auto sel = selection(ir, g, m.array("i"), (*in_shapes)[0].size(), (*in_shapes)[2], why);
  if (!sel) return std::move(*why);
  const int64_t axis = sel->axis;
  const auto ax = static_cast<size_t>(axis);

  Patch p(ir);
  const int k_idx = m.index("e", "k");
  const std::string& k = m.value("k");
  const Shape& k_shape = (*in_shapes)[static_cast<size_t>(k_idx)];
  std::optional<Array> k_new;
  if (k_shape[ax] != 1) {
    if (!ir.is_const(k))
      return decline(Cond("computed"), "'{}' is computed and varies along axis {}, so it cannot be re-indexed", k,
                     axis);
    if (!sel->shuffling)
      return decline(Cond("cut"),
                     "the index picks {} of the {} entries of axis {} and '{}' varies along it, so it holds no value "
                     "for the entries left out",
                     sel->n, sel->extent, axis, k);
    if (k_shape[ax] != sel->n)
      return decline(Cond("broadcast"),
                     "'{}' has {} along axis {}, neither 1 nor the index's {}, so it does not broadcast against the "
                     "Gather's output",
                     k, counted(k_shape[ax], "entry", "entries"), axis, sel->n);
    k_new = take(*ir.get_const(k), inverse_perm(sel->idx), axis);
  }
  onnx::NodeProto e_new = e, g_new = g;
  e_new.set_input(1 - k_idx, g.input(0));
  if (k_new) e_new.set_input(k_idx, p.rewrite_const(k, *k_new, "_sw"));
  // The element-wise node now works on the whole axis.
  const std::string mid = p.name_join(g.output(0), "_sw");
  e_new.set_output(0, mid);
  Shape mid_shape((*in_shapes)[2].size());
  for (size_t d = 0; d < mid_shape.size(); ++d) mid_shape[d] = std::max(k_shape[d], (*in_shapes)[2][d]);
  if (const auto dtype = ir.get_dtype(e.output(0))) p.set_shape(mid, to_dims(mid_shape), dtype);
  g_new.set_input(0, mid);
  g_new.set_output(0, e.output(0));
  p.remove(m.nodes());
  p.add(std::move(e_new));
  p.add(std::move(g_new));
  return p;
}

// Add(f, c) -> Gather(., I)  ->  Gather(f, I) -> Add(., c')
//   (f of size 1 along the axis:  ->  Add(f, c') alone)
// I a permutation of 0 .. N-1 along the axis; a constant c varying along the axis is
// re-indexed (c' = take(c, I)). Also Sub, Mul and Div, either operand order. The Gather
// moves up only to reach a Split or a Gather.
RuleResult _p_swap_elementwise_gather(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& g = m.node("g");
  const onnx::NodeProto& e = m.node("e");
  std::optional<RuleResult> why;
  const auto in_shapes = pair_shapes(ir, g, e, why);
  if (!in_shapes) return std::move(*why);
  const auto pre = ir.pre_nodes(e);
  const onnx::NodeProto* first_pre = pre.empty() ? nullptr : pre[0];
  if (!is_one_of(first_pre, {"Split", "Gather"}))
    return decline(Cond("no_split"), "'{}' reads {}, not a Split or a Gather, and a Gather moves up only to reach one",
                   e.name(),
                   first_pre ? fmt::format("the {} '{}'", first_pre->op_type(), first_pre->name())
                             : std::string("graph inputs and constants alone"));
  const auto sel = selection(ir, g, m.array("i"), (*in_shapes)[0].size(), (*in_shapes)[2], why);
  if (!sel) return std::move(*why);
  const int64_t axis = sel->axis;
  const auto ax = static_cast<size_t>(axis);

  const int c_idx = ir.is_const(e.input(0)) ? 0 : ir.is_const(e.input(1)) ? 1 : -1;
  if (c_idx < 0)
    return decline(Cond("no_const"),
                   "'{}' has no constant operand, so no operand can be re-indexed in the Gather's place", e.name());
  const int f_idx = 1 - c_idx;
  const std::string& c = e.input(c_idx);
  const Shape& f_shape = (*in_shapes)[static_cast<size_t>(f_idx)];
  const Shape& c_shape = (*in_shapes)[static_cast<size_t>(c_idx)];
  if (f_shape[ax] != 1 && !sel->shuffling)
    return decline(Cond("cut"),
                   "the index picks {} of the {} entries of axis {} and the data '{}' varies along it: a Gather that "
                   "cuts moves up only onto data of size 1 there",
                   sel->n, sel->extent, axis, e.input(f_idx));
  std::optional<Array> c_new;
  if (c_shape[ax] != 1) {
    if (c_shape[ax] != sel->extent)
      return decline(Cond("broadcast"),
                     "the constant '{}' has {} along axis {}, neither 1 nor the data's {}, so it cannot be re-indexed",
                     c, counted(c_shape[ax], "entry", "entries"), axis, sel->extent);
    c_new = take(*ir.get_const(c), sel->idx, axis);
  }
  Patch p(ir);
  onnx::NodeProto e_new = e;
  if (c_new) e_new.set_input(c_idx, p.rewrite_const(c, *c_new, "_sw"));
  e_new.set_output(0, g.output(0));
  p.remove(m.nodes());
  if (f_shape[ax] == 1) {
    // The data only broadcasts along the axis: selecting from the constant is enough.
    p.add(std::move(e_new));
    return p;
  }
  onnx::NodeProto g_new = g;
  g_new.set_input(0, e.input(f_idx));
  const std::string mid = p.name_join(e.output(0), "_sw");
  g_new.set_output(0, mid);
  Shape mid_shape = f_shape;
  mid_shape[ax] = sel->n;
  if (const auto dtype = ir.get_dtype(e.input(f_idx))) p.set_shape(mid, to_dims(mid_shape), dtype);
  e_new.set_input(f_idx, mid);
  p.add(std::move(g_new));
  p.add(std::move(e_new));
  return p;
}

// ScatterND(data, I, updates) with data and updates both laid out by one permutation P (a
// Transpose, a Reshape that only moves unit axes, or for data a constant)  ->
// ScatterND(data', I', updates') -> Transpose(P): the producers' own inputs are written, the
// index tuples re-addressed (their columns and batch axes permuted) and a constant data
// re-laid by the inverse of P.
//   Reshape(D [1, 5] to [5, 1]), Transpose(U [1, 5], [1, 0]), I [5, 1, 2]
//   ScatterND(D, I' [1, 5, 2], U) -> Transpose [1, 0]
// The Reshape lays out the data or the updates; the other one is checked below.
const Pattern _pat_swap_reshape_scatternd_data = {{"r", "Reshape", {"_", "_"}, Readers::any},
                                                  {"s", "ScatterND", {"r", Const::any().as("i"), "u"}}};
const Pattern _pat_swap_reshape_scatternd_updates = {{"r", "Reshape", {"_", "_"}, Readers::any},
                                                     {"s", "ScatterND", {"d", Const::any().as("i"), "r"}}};

// Matched by hand, beyond its pattern: the other of data and updates laid out by another node or a constant.
RuleResult _p_swap_reshape_scatternd(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& rs = m.node("r");
  const onnx::NodeProto& sc = m.node("s");
  if (const auto pre = ir.pre_nodes(rs); !pre.empty() && pre[0]->op_type() == "Reshape")
    return decline(Cond("reshape_pair"),
                   "the Reshape '{}' feeds the Reshape '{}', a pair left to fuse_two_reshape first", pre[0]->name(),
                   rs.name());
  for (const std::string& name : {sc.input(0), sc.input(1), sc.input(2), rs.input(0), rs.input(1)})
    if (!sized_shape(ir, name))
      return decline(Cond("shape"), "the shape of '{}' is unknown, so the layout of the scattered data cannot be read",
                     name);
  // The Reshape or Transpose that lays out input `slot`, if any.
  const auto layout_producer = [&](int slot) -> const onnx::NodeProto* {
    const auto pre = ir.pre_nodes(sc.input(slot));
    return pre.size() == 1 && is_one_of(pre[0], {"Reshape", "Transpose"}) ? pre[0] : nullptr;
  };
  const bool data_is_const = ir.is_const(sc.input(0));
  const onnx::NodeProto* data_op = layout_producer(0);
  const onnx::NodeProto* updates_op = layout_producer(2);
  if (!data_is_const && !data_op)
    return decline(Cond("data_layout"),
                   "the data '{}' is neither a constant nor the output of one Reshape or Transpose, so there is no "
                   "layout to move behind the ScatterND",
                   sc.input(0));
  if (!updates_op)
    return decline(Cond("updates_layout"),
                   "the updates '{}' are not the output of one Reshape or Transpose, so there is no layout to move "
                   "behind the ScatterND",
                   sc.input(2));

  std::vector<Ints> perms;
  for (const onnx::NodeProto* op : {data_op, updates_op}) {
    if (!op) continue;
    if (op->op_type() == "Reshape") {
      const auto in = sized_shape(ir, op->input(0)), out = sized_shape(ir, op->output(0));
      const Ints perm = in && out ? get_equivalent_perm_for_reshape(*in, *out) : Ints{};
      if (perm.empty())
        return decline(Cond("not_permutation"),
                       "the Reshape '{}' does more than move unit axes, so it is no permutation of the scattered data",
                       op->name());
      perms.push_back(perm);
    } else {
      const std::optional<Ints> perm = perm_of(ir, *op);
      if (const auto fault = perm_fault(perm, *op))
        return decline(Cond("perm"), "{}, so the layout of the scattered data is unknown", *fault);
      perms.push_back(*perm);
    }
  }
  const Ints& perm = perms[0];
  if (!std::all_of(perms.begin(), perms.end(), [&](const Ints& q) { return q == perm; }))
    return decline(Cond("perms"),
                   "the data '{}' is laid out by {} and the updates '{}' by {}, so no one Transpose after the "
                   "ScatterND '{}' restores both",
                   sc.input(0), perm, sc.input(2), perms.back(), sc.name());
  const Ints reverse_perm = inverse_perm(perm);
  const Array indices = *ir.get_const(sc.input(1));
  if (indices.ndim() < 1)
    return decline(Cond("indices_rank"), "the indices '{}' are a scalar, with no index tuples to permute", sc.input(1));
  const int64_t k = indices.dim(-1);
  if (indices.ndim() != k + 1)
    return decline(Cond("indices_rank"),
                   "the indices '{}' have {}, not {}, so the updates differ in rank from the data and cannot share "
                   "its permutation",
                   sc.input(1), counted(indices.ndim(), "dimension", "dimensions"), k + 1);
  if (k > static_cast<int64_t>(reverse_perm.size()))
    return decline(Cond("tuple"),
                   "the index tuples of '{}' have {} entries, more than the data's {}, so they address no element",
                   sc.input(1), k, counted(reverse_perm.size(), "axis", "axes"));
  Ints lead(reverse_perm.begin(), reverse_perm.begin() + k);
  if (!is_permutation(lead))
    return decline(Cond("tuple"),
                   "the permutation {} moves the {} among the others, so the tuples of '{}' cannot address the "
                   "unpermuted data",
                   perm, counted(k, "indexed axis", "indexed axes"), sc.input(1));
  std::optional<Array> data_new;
  if (data_is_const) {
    const Array data = *ir.get_const(sc.input(0));
    if (data.ndim() != static_cast<int64_t>(perm.size()))
      return decline(Cond("data_rank"),
                     "the constant data '{}' has {}, not the {} of the permutation {}, so it cannot be re-laid",
                     sc.input(0), counted(data.ndim(), "axis", "axes"), perm.size(), perm);
    data_new = transpose(data, reverse_perm);
  }

  // Index tuples over the unpermuted data: column j reads old column lead[j], the batch axes
  // of the tuples go as the updates' leading axes go.
  Ints tuple_perm = lead;
  tuple_perm.push_back(k);
  const Array indices_new = transpose(take(indices, lead, -1), tuple_perm);

  Patch p(ir);
  onnx::NodeProto sc_new = sc;
  sc_new.set_input(1, p.rewrite_const(sc.input(1), indices_new, "_sw"));
  Shape out_shape;
  if (data_new) {
    sc_new.set_input(0, p.rewrite_const(sc.input(0), *data_new, "_sw"));
    out_shape = data_new->shape();
  } else {
    out_shape = *sized_shape(ir, data_op->input(0));
  }
  for (int slot : {0, 2}) {
    const onnx::NodeProto* op = slot == 0 ? data_op : updates_op;
    if (!op || (slot == 0 && data_is_const)) continue;
    sc_new.set_input(slot, op->input(0));
    // A producer that others read too, or whose result is a graph output, stays.
    const auto readers = ir.next_nodes(*op);
    if (readers.size() == 1 && readers[0] == &sc && !ir.is_graph_output(op->output(0))) p.remove(*op);
  }
  const std::string out = p.name_join(sc.output(0), "-tp");
  sc_new.set_output(0, out);
  if (const auto dtype = ir.get_dtype(sc.output(0))) p.set_shape(out, to_dims(out_shape), dtype);
  p.remove(sc);
  p.add(std::move(sc_new));
  p.op("Transpose", {out}, {.outputs = sc.output(0), .name = p.node_name(sc.name(), "_tp"), .attrs = {{"perm", perm}}});
  return p;
}

// (x + c) W  ->  x W + (c W), W a constant at either input of the MatMul; c W is folded
// now (c first widened along a unit axis that it only broadcasts over the contraction).
//   Add(x, c [M, 1]) -> MatMul(., W [K, N])  ->  MatMul(x, W) -> Add(., tile(c, [1, K]) W)
RuleResult _p_swap_add_matmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {{"a", "Add", {"_", "_"}},
                              {"mm", "MatMul", {"a", "w"}, Readers::not_output, Order::either}};
  const Match m = pat.match(ir, nodes);
  if (!m) return m.decline();
  const onnx::NodeProto& add = m.node("a");
  const onnx::NodeProto& mm = m.node("mm");
  for (const onnx::NodeProto* n : ir.next_nodes(mm))
    if (n->op_type() == "Mul")
      return decline(Cond("mul_reader"),
                     "the Mul '{}' reads the MatMul '{}', which fuse_mul_into_matmul folds it into, and an Add moved "
                     "between them would stop it",
                     n->name(), mm.name());
  const int add_const_idx = ir.is_const(add.input(0)) ? 0 : 1;
  const int mm_const_idx = ir.is_const(mm.input(0)) ? 0 : 1;
  if (!ir.is_const(add.input(add_const_idx)))
    return decline(Cond("no_const"), "the Add '{}' has no constant operand, so there is no c W to fold", add.name());
  if (!ir.is_const(mm.input(mm_const_idx)))
    return decline(Cond("no_const"), "the MatMul '{}' has no constant operand, so c W would not fold to a constant",
                   mm.name());
  // x W stands for (x + c) W only when the Add gives x's own shape: a c that widens x
  // leaves a product of other sizes, or none.
  const std::string& x = add.input(1 - add_const_idx);
  const StaticShape x_shape = shape_of(ir, x), sum_shape = shape_of(ir, add.output(0));
  if (!x_shape.fixed() || !sum_shape.fixed())
    return decline(Cond("shape"), "the shape of '{}' is not known, so x W is not known to stand for (x + c) W",
                   x_shape.fixed() ? add.output(0) : x);
  if (x_shape.sizes() != sum_shape.sizes())
    return decline(Cond("broadcast"),
                   "'{}' of shape {} is widened by the Add to {}, so x W does not stand for (x + c) W", x,
                   *x_shape.sizes(), *sum_shape.sizes());
  Array c = *ir.get_const(add.input(add_const_idx));
  const Array w = *ir.get_const(mm.input(mm_const_idx));
  if (c.dtype() != w.dtype() || !is_float_dtype(c.dtype()))
    return decline(Cond("dtype"),
                   "the constants '{}' ({}) and '{}' ({}) are not of one floating type, so c W is not folded",
                   add.input(add_const_idx), dtype_name(c.dtype()), mm.input(mm_const_idx), dtype_name(w.dtype()));

  // y W contracts over W's dimension -2 (c's last), W y over W's last (c's dimension -2).
  const bool w_second = mm_const_idx == 1;
  const int64_t c_axis = w_second ? -1 : -2;
  if (c.ndim() < (w_second ? 1 : 2) || w.ndim() < (w_second ? 2 : 1))
    return decline(Cond("rank"), "'{}' has {} and '{}' {}, too few for the product, so c W cannot be formed",
                   add.input(add_const_idx), counted(c.ndim(), "axis", "axes"), mm.input(mm_const_idx), w.ndim());
  const int64_t contraction = w.dim(w_second ? -2 : -1);
  // A one-axis c is a row of x; against a batched W it keeps its row axis in c W, so that the
  // fold broadcasts over x W as c over x.
  if (w_second && c.ndim() == 1 && w.ndim() > 2 && x_shape.sizes()->size() >= 2) c = c.reshape({1, c.dim(0)});
  if (c.dim(c_axis) == 1 && contraction != 1) {
    Ints reps(static_cast<size_t>(c.ndim()), 1);
    reps[static_cast<size_t>(c.ndim() + c_axis)] = contraction;
    c = tile_array(c, reps);
  }
  if (c.dim(c_axis) != contraction)
    return decline(Cond("contraction"),
                   "the Add's constant '{}' has {} along axis {}, not the contraction's {}, so c W cannot be formed",
                   add.input(add_const_idx), counted(c.dim(c_axis), "entry", "entries"), c_axis, contraction);
  const Array folded = w_second ? matmul_array(c, w) : matmul_array(w, c);

  Patch p(ir);
  onnx::NodeProto add_new = add, mm_new = mm;
  mm_new.set_input(1 - mm_const_idx, add.input(1 - add_const_idx));
  const std::string mid = p.name_join(add.output(0), "_swap_matmul");
  mm_new.set_output(0, mid);
  add_new.set_input(add_const_idx, p.add_const(add.input(add_const_idx), "_matmul_fuse", folded));
  add_new.set_input(1 - add_const_idx, mid);
  add_new.set_output(0, mm.output(0));
  p.remove(nodes);
  p.add(std::move(mm_new));
  p.add(std::move(add_new));
  return p;
}

}  // namespace vexa::rules
