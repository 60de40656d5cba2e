// The Reshape swap engine: a Reshape and its neighbour change places when the pair computes
// the same in the other order; the pair rewiring the swap rules share.
#include <fmt/ranges.h>
#include <algorithm>

#include "support/error.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/swap/swap_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

constexpr std::string_view kArithmetic[] = {"Add", "Sub", "Mul", "Div"};

// The recorded shape when every dimension is a known positive size; none otherwise (no
// shape, a scalar, a symbolic or zero dimension).
std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> dims = known_dims(ir, name);
  if (!dims || dims->empty() || std::any_of(dims->begin(), dims->end(), [](int64_t d) { return d <= 0; }))
    return std::nullopt;
  return dims;
}

Array shape_array(const Shape& shape) { return Array::from_vector(std::vector<int64_t>(shape)); }

}  // namespace

void write_swap_consts(Patch& p, onnx::NodeProto& op_new, const ConstsNew& consts_new) {
  for (const auto& [name, value] : consts_new) {
    if (!reads(op_new, name)) {
      p.set_const(name, value);
      continue;
    }
    const std::string target = p.rewrite_const(name, value, "_sw");
    for (int i = 0; i < op_new.input_size(); ++i)
      if (op_new.input(i) == name) op_new.set_input(i, target);
  }
}

std::string _link_swap_nodes(Patch& p, std::vector<onnx::NodeProto>& nodes, const std::string& inp,
                             const std::string& mid, const std::string& out) {
  // The input reading `name`, at whatever position it stands (a Concat's may be any).
  const auto position = [](const onnx::NodeProto& n, const std::string& name) {
    const auto it = std::find(n.input().begin(), n.input().end(), name);
    return it == n.input().end() ? 0 : static_cast<int>(it - n.input().begin());
  };
  onnx::NodeProto& first = nodes[0];
  onnx::NodeProto& second = nodes[1];
  first.set_input(position(first, mid), inp);
  const std::string mid_new = p.name_join(mid, "_sw");
  first.set_output(0, mid_new);
  second.set_input(position(second, inp), mid_new);
  second.set_output(0, out);
  return mid_new;
}

// Reshape -> op  ->  op -> Reshape (and the mirror), the neighbour adapted by its handler;
// a second Reshape right behind the neighbour is merged into the moved one.
// Matched by hand: the data input is the first computed one, of any of 29 op types; a pattern binds inputs by position.
RuleResult _p_swap_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  return swap_reshape_with(ir, nodes, cx, reshape_swap_handler);
}

RuleResult swap_reshape_with(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx,
                             const SwapHandler& handler) {
  // The pair frame.
  const int rs_idx = nodes[0]->op_type() == "Reshape" ? 0 : 1;
  const int op_idx = 1 - rs_idx;
  const onnx::NodeProto& rs = *nodes[static_cast<size_t>(rs_idx)];
  const onnx::NodeProto& op = *nodes[static_cast<size_t>(op_idx)];
  if (rs.input_size() < 2 || !ir.is_const(rs.input(1)))
    return decline(Cond("computed_shape"), "the Reshape '{}' has no constant shape", rs.name());
  const int inp_idx = ir.is_const(nodes[0]->input(0)) ? 1 : 0;
  if (nodes[0]->input_size() <= inp_idx || op.input_size() == 0 || op.output_size() == 0)
    return decline(Cond("arity"), "'{}' or '{}' has no data input or no output", nodes[0]->name(), op.name());
  const std::string inp = nodes[0]->input(inp_idx);
  const std::string mid = nodes[0]->output(0);
  const std::string out = nodes[1]->output(0);

  // The neighbour works on the Reshape's data: as input 0, and not on a constant.
  if (!in_ops(kArithmetic, op.op_type())) {
    if (rs_idx == 0 ? nodes[1]->input(0) != mid : ir.is_const(inp))
      return decline(Cond("data_input"), "the Reshape '{}' is not on the data input of the {} '{}'", rs.name(),
                     op.op_type(), op.name());
  }
  const auto inp_shape = known_shape(ir, inp), mid_shape = known_shape(ir, mid), out_shape = known_shape(ir, out);
  if (!inp_shape || !mid_shape || !out_shape)
    return decline(Cond("shape"),
                   "the shape of '{}' is unknown or not in positive sizes, so the Reshape's new shapes cannot be known",
                   !inp_shape   ? inp
                   : !mid_shape ? mid
                                : out);
  SwapFrame f{.rs_idx = rs_idx,
              .i_shape = rs_idx == 0 ? *inp_shape : *out_shape,
              .m_shape = *mid_shape,
              .o_shape = rs_idx == 0 ? *out_shape : *inp_shape};
  // A four-dimensional middle needs a four-dimensional other side; an at most
  // four-dimensional one admits no larger rank.
  if (f.i_shape.size() > 4 && f.m_shape.size() <= 4)
    return decline(Cond("rank"),
                   "the {} would move from {} onto {}, a rank above 4, and an op moves onto at most 4 axes",
                   op.op_type(), f.m_shape, f.i_shape);
  if (f.i_shape.size() != 4 && f.m_shape.size() == 4)
    return decline(Cond("rank_4d"),
                   "the {} would leave its 4-D tensor {} for {}, and an op on 4-D data is not moved off it",
                   op.op_type(), f.m_shape, f.i_shape);
  if (!cx.quant_tab.empty() && ir.opt_level < 3) {
    const auto pre = ir.pre_nodes(inp);
    if (!pre.empty() && ir.can_fuse(*pre[0], op))
      return decline(Cond("producer_fusion"), "the compiler fuses {} '{}' with its producer", op.op_type(), op.name());
  }
  const auto chain = rs_idx == 1 ? ir.next_nodes(*nodes[1]) : ir.pre_nodes(*nodes[0]);
  if (!chain.empty() && std::all_of(chain.begin(), chain.end(), [](auto* n) { return n->op_type() == "Reshape"; }))
    return decline(Cond("reshape_pair"), "the Reshape '{}' meets another Reshape, a chain left to the Reshape fusion",
                   rs.name());

  // The direction: the graph marks the Reshapes that travel towards the inputs.
  const Shape& rs_in = rs_idx == 0 ? *inp_shape : *mid_shape;
  const Shape& rs_out = rs_idx == 0 ? *mid_shape : *out_shape;
  const bool bypass_before = reshape_is_bypass(ir, rs_in, rs_out);
  const bool listed = std::find(ir.node_swap_up.begin(), ir.node_swap_up.end(), rs.name()) != ir.node_swap_up.end();
  const bool swap_dir_same = listed == (rs_idx == 1);
  if (bypass_before && !swap_dir_same)
    return decline(
        Cond("direction"),
        "the Reshape '{}' only inserts or drops unit axes, and such a Reshape moves only in its marked direction",
        rs.name());

  // A Reshape right behind the neighbour merges into the moved one.
  const onnx::NodeProto* rs_neighbor = nullptr;
  std::optional<Shape> neighbor_shape;  // the partner's output shape, the target when it follows
  const std::string io_name = rs_idx == 0 ? op.output(0) : op.input(0);
  const auto nods = rs_idx == 0 ? ir.next_nodes(io_name) : ir.pre_nodes(io_name);
  if (nods.size() == 1 && nods[0]->op_type() == "Reshape" && !ir.is_graph_output(io_name)) {
    if (rs_idx == 0 ? nods[0]->input(0) == io_name && (neighbor_shape = known_shape(ir, nods[0]->output(0)))
                    : ir.next_nodes(io_name).size() == 1)
      rs_neighbor = nods[0];
  }
  std::optional<bool> swap;
  if (rs_neighbor) swap = true;

  std::vector<onnx::NodeProto> nodes_new = {*nodes[1], *nodes[0]};
  onnx::NodeProto& op_new = nodes_new[static_cast<size_t>(rs_idx)];
  onnx::NodeProto& rs_new = nodes_new[static_cast<size_t>(op_idx)];
  Patch p(ir);
  ConstsNew consts_new;
  const SwapShape ret = handler(p, op_new, f, consts_new);
  if (!ret.ok) {
    if (ret.why.empty()) fail(logged, "The {} handler refused without a reason", op.op_type());
    return decline(Cond("partner"), "the {} '{}' cannot take the Reshape across: {}", op.op_type(), op.name(), ret.why);
  }
  const Shape& m_shape = ret.m_shape;
  if (rs_idx == 1 && m_shape.empty())
    fail(logged, "Need return valid m_shape on swap reshape {} and {}!", nodes[0]->op_type(), nodes[1]->op_type());
  if (!swap) {
    // The moved Reshape's shapes, the new middle first.
    if (reshape_is_bypass(ir, m_shape, rs_idx == 1 ? *inp_shape : *out_shape))
      swap = true;
    else
      swap = !bypass_before && swap_dir_same;
  }
  if (!*swap) return decline(Cond("direction"), "the Reshape '{}' would move against its marked direction", rs.name());

  // Decided: the patch takes the exchange.
  write_swap_consts(p, op_new, consts_new);
  const Shape& shape = rs_idx == 1 ? m_shape : *out_shape;
  const std::string shape_name = p.rewrite_const(rs_new.input(1), shape_array(shape), "_sw");
  rs_new.set_input(1, shape_name);
  const std::string mid_new = _link_swap_nodes(p, nodes_new, inp, mid, out);
  if (!m_shape.empty()) {
    // The moved Reshape keeps the element type of its other end.
    if (const auto dtype = ir.get_dtype(rs_idx == 0 ? out : inp)) p.set_shape(mid_new, to_dims(m_shape), dtype);
  }
  p.remove(nodes);
  if (rs_neighbor) {
    p.remove(*rs_neighbor);
    if (rs_idx == 0) {
      rs_new.set_output(0, rs_neighbor->output(0));
      p.set_const(shape_name, shape_array(*neighbor_shape));
    } else {
      rs_new.set_input(0, rs_neighbor->input(0));
    }
  }
  for (onnx::NodeProto& n : nodes_new) p.add(std::move(n));
  return p;
}

}  // namespace vexa::rules
