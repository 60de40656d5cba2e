// The Transpose swap engine: a Transpose and its neighbour change places, the neighbour's
// axes and constants carried through the permutation; and Expand exchanged with Cast.
#include <algorithm>

#include <fmt/ranges.h>

#include "vexa/model_graph/op_types.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/swap/swap_rules.h"

namespace vexa::rules {

namespace {

// Ops whose computed input may stand at any position (the others read it as input 0).
constexpr std::string_view kAnyInput[] = {"Add", "Sub", "Mul", "Div", "uxMatMul", "Concat"};

// The recorded shape when it is not empty and every dimension is a known size.
std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> dims = known_dims(ir, name);
  if (!dims || dims->empty()) return std::nullopt;
  return dims;
}

}  // namespace

// [Transpose, X]:  inp -> T -> mid -> X -> out   becomes   inp -> X' -> m -> T' -> out
// [X, Transpose]:  inp -> X -> mid -> T -> out   becomes   inp -> T' -> m -> X' -> out
// X' works on the other layout: constant c becomes transpose(c, op_perm), axis a its
// position in op_perm. A Transpose right beyond X is merged into T' (perm composed).
// Matched by hand: the one computed input may stand at any input among constants; a pattern binds inputs by position.
RuleResult _p_swap_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const int tp_idx = nodes[0]->op_type() == "Transpose" ? 0 : 1;
  const int op_idx = 1 - tp_idx;
  const onnx::NodeProto& tp = *nodes[static_cast<size_t>(tp_idx)];
  const onnx::NodeProto& op = *nodes[static_cast<size_t>(op_idx)];

  // The neighbour's one computed input.
  std::vector<int> idxs;
  for (int i = 0; i < op.input_size(); ++i)
    if (!op.input(i).empty() && !ir.is_const(op.input(i))) idxs.push_back(i);
  if (idxs.size() > 1)
    return decline(Cond("computed_inputs"), "the {} '{}' has more than one computed input", op.op_type(), op.name());
  if (idxs.empty())
    return decline(Cond("computed_inputs"), "the {} '{}' has no computed input", op.op_type(), op.name());
  const int op_inp_idx = idxs[0];
  if (tp.input_size() == 0 || op.output_size() == 0)
    return decline(Cond("arity"), "'{}' or '{}' lacks its tensors", tp.name(), op.name());
  const std::string inp = tp_idx == 1 ? nodes[0]->input(op_inp_idx) : nodes[0]->input(0);
  const std::string mid = nodes[0]->output(0);
  const std::string out = nodes[1]->output(0);

  if (!in_ops(kAnyInput, op.op_type())) {
    if (tp_idx == 0 ? nodes[1]->input(0) != mid : ir.is_const(nodes[0]->input(0)))
      return decline(Cond("data_input"), "the Transpose '{}' is not on the data input of the {} '{}'", tp.name(),
                     op.op_type(), op.name());
  }
  const auto inp_shape = known_shape(ir, inp), mid_shape = known_shape(ir, mid), out_shape = known_shape(ir, out);
  if (!inp_shape || !mid_shape || !out_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the neighbour's new layout cannot be known",
                   !inp_shape   ? inp
                   : !mid_shape ? mid
                                : out);
  const Shape& i_shape = tp_idx == 1 ? *out_shape : *inp_shape;
  const Shape& o_shape = tp_idx == 1 ? *inp_shape : *out_shape;
  if (i_shape.size() > 4 && mid_shape->size() <= 4)
    return decline(Cond("rank"),
                   "the {} would move from {} onto {}, a rank above 4, and an op moves onto at most 4 axes",
                   op.op_type(), *mid_shape, i_shape);
  if (!quant_tab.empty() && ir.opt_level < 3) {
    const auto pre = ir.pre_nodes(inp);
    if (!pre.empty() && ir.can_fuse(*pre[0], op))
      return decline(Cond("producer_fusion"), "the compiler fuses {} '{}' with its producer", op.op_type(), op.name());
  }
  const auto chain = tp_idx == 1 ? ir.next_nodes(tp) : ir.pre_nodes(tp);
  if (!chain.empty() && std::all_of(chain.begin(), chain.end(), [](auto* n) { return n->op_type() == "Transpose"; }))
    return decline(Cond("transpose_pair"),
                   "the Transpose '{}' is in a Transpose chain: left to fuse_two_transpose first", tp.name());

  const std::optional<Ints> perm = perm_of(ir, tp);
  if (const auto fault = perm_fault(perm, tp, mid_shape->size()))
    return decline(Cond("perm"), "{}, so the neighbour's axes cannot be renumbered for it", *fault);

  // A Transpose on the neighbour's far side that only the neighbour touches is absorbed.
  const std::string io_name = tp_idx == 1 ? inp : op.output(0);
  const auto tp_neighbor = tp_idx == 1 ? ir.pre_nodes(io_name) : ir.next_nodes(io_name);
  const onnx::NodeProto* swap = nullptr;
  std::optional<Ints> perm_neighbor;
  if (tp_neighbor.size() == 1 && tp_neighbor[0]->op_type() == "Transpose" && !ir.is_graph_output(io_name) &&
      (tp_idx == 0 || ir.next_nodes(io_name).size() == 1)) {
    perm_neighbor = perm_of(ir, *tp_neighbor[0]);
    if (perm_neighbor && is_permutation(*perm_neighbor) && perm_neighbor->size() == perm->size()) swap = tp_neighbor[0];
  }
  if (!swap) {
    // The direction: the graph marks the Transposes that travel towards the inputs.
    const bool up = contains(ir.node_swap_up, tp.name());
    if (up != (tp_idx == 1))
      return decline(Cond("direction"), "the Transpose '{}' would move against its marked direction", tp.name());
  }

  std::vector<onnx::NodeProto> nodes_new = {*nodes[1], *nodes[0]};
  onnx::NodeProto& op_new = nodes_new[static_cast<size_t>(tp_idx)];
  onnx::NodeProto& tp_new = nodes_new[static_cast<size_t>(op_idx)];
  TransposeFrame f{.tp_idx = tp_idx,
                   .op_inp_idx = op_inp_idx,
                   .op_perm = tp_idx == 0 ? inverse_perm(*perm) : *perm,
                   .mid = mid,
                   .mid_shape = *mid_shape,
                   .o_shape = o_shape};
  Patch p(ir);
  ConstsNew consts_new;
  if (const Verdict v = transpose_swap_adjust(p, op_new, tp_new, f, consts_new); !v)
    return decline(Cond("partner"), "the {} '{}' cannot take the Transpose '{}' (perm {}) across: {}", op.op_type(),
                   op.name(), tp.name(), *perm, v.why);
  // A constant that widens the data: the Transpose would land on a tensor of another rank.
  if (o_shape.size() != f.op_perm.size())
    return decline(Cond("rank_change"),
                   "the {} '{}' changes the rank of its data ({} to {}), so the moved Transpose's perm would not fit",
                   op.op_type(), op.name(), counted(f.op_perm.size(), "axis", "axes"), o_shape.size());

  // Decided: the patch takes the exchange.
  write_swap_consts(p, op_new, consts_new);
  const std::string mid_new = _link_swap_nodes(p, nodes_new, inp, mid, out);
  Shape m_shape(f.op_perm.size());
  for (size_t j = 0; j < m_shape.size(); ++j) m_shape[j] = o_shape[static_cast<size_t>(f.op_perm[j])];
  p.set_shape(mid_new, to_dims(m_shape), ir.get_dtype(tp_idx == 1 ? inp : out));
  p.remove(nodes);
  if (swap) {
    p.remove(*swap);
    // The moved Transpose's perm (the uxMatMul adjustment may have changed it) composed
    // with the neighbour's, in the order the data meets them.
    const Ints perm_new = perm_of(ir, tp_new).value_or(*perm);
    Ints perm_fuse(perm_new.size());
    for (size_t i = 0; i < perm_fuse.size(); ++i)
      perm_fuse[i] = tp_idx == 1 ? (*perm_neighbor)[static_cast<size_t>(perm_new[i])]
                                 : perm_new[static_cast<size_t>((*perm_neighbor)[i])];
    if (tp_idx == 1)
      tp_new.set_input(0, swap->input(0));
    else
      tp_new.set_output(0, swap->output(0));
    set_attr(tp_new, "perm", perm_fuse);
  }
  for (onnx::NodeProto& n : nodes_new) p.add(std::move(n));
  return p;
}

const Pattern _pat_swap_expand_cast = {{"e", "Expand", {"x", "s"}}, {"c", "Cast", {"e"}}};
const Pattern _pat_swap_cast_expand = {{"c", "Cast", {"x"}}, {"e", "Expand", {"c", "s"}}};

// Expand(x, s) -> Cast  <->  Cast(x) -> Expand(., s): the Cast guard decides as for a
// Transpose crossing the Cast.
RuleResult _p_swap_expand_cast(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto &first = *m.nodes()[0], &second = *m.nodes()[1];
  const int ep_idx = &first == &m.node("e") ? 0 : 1;
  std::vector<onnx::NodeProto> nodes_new = {second, first};
  if (const Verdict v = _swap_transpose_cast(ir, m.node("c"), ep_idx); !v)
    return decline(Cond("cast"), "the Cast '{}' cannot take the Expand across: {}", m.node("c").name(), v.why);
  const std::string& inp = m.value("x");
  const std::string& mid = first.output(0);
  const std::string& out = second.output(0);
  Patch p(ir);
  const std::string mid_new = _link_swap_nodes(p, nodes_new, inp, mid, out);
  // The new middle tensor: x cast, or x expanded.
  const StaticShape shape = shape_of(ir, ep_idx == 0 ? inp : out);
  const std::optional<DType> dtype = ep_idx == 0 ? ir.get_dtype(out) : ir.get_dtype(inp);
  if (shape.dims() && dtype) p.set_shape(mid_new, *shape.dims(), dtype);
  p.remove(m.nodes());
  for (onnx::NodeProto& n : nodes_new) p.add(std::move(n));
  return p;
}

}  // namespace vexa::rules
