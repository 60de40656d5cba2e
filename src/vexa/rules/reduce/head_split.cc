// The multi-head attention head split: a Split of a fused Q/K/V projection whose three
// paths each split their heads with a Reshape and a Transpose becomes one Gather that
// regroups the projection head by head, one Reshape and one Split, with the paths'
// element-wise nodes moved behind their Transposes.
#include <fmt/ranges.h>
#include <algorithm>
#include <array>

#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/pointwise_const.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

using Nodes = std::vector<const onnx::NodeProto*>;

const std::array<std::string_view, 4> kElementwise = {"Add", "Sub", "Mul", "Div"};
const std::array<std::string_view, 8> kPathOps = {"Add",    "Sub",     "Mul",       "Div",
                                                  "MatMul", "Softmax", "Transpose", "Reshape"};

bool is_elementwise(const std::string& op) { return contains(kElementwise, op); }

// One of the three paths from the Split: the Split output it starts at and the nodes the
// walk met, in walk order.
struct QkvPath {
  int id = 0;
  Nodes nodes;
};
// The three paths by role, and what the later stages of the rule find on each.
struct Qkv {
  QkvPath q, k, v;
};

// From `start`, along single readers whose op type is one of the path ops.
Nodes walk_path(const IRGraph& ir, const onnx::NodeProto* start) {
  Nodes path = {start};
  for (const onnx::NodeProto* cur = start;;) {
    const Nodes next = ir.next_nodes(*cur);
    if (next.size() != 1 || !contains(kPathOps, next[0]->op_type()) || contains(path, next[0])) break;
    cur = next[0];
    path.push_back(cur);
  }
  return path;
}

int64_t matmuls(const Nodes& path) {
  return std::count_if(path.begin(), path.end(), [](const onnx::NodeProto* n) { return n->op_type() == "MatMul"; });
}

// The value path has the fewest MatMuls (it meets only the one applying the attention); of
// the other two, the lower one is the query when it feeds its first MatMul's input 0.
Qkv assign_roles(const std::array<Nodes, 3>& paths) {
  const int64_t a = matmuls(paths[0]), b = matmuls(paths[1]), c = matmuls(paths[2]);
  const int v = a <= b && a <= c ? 0 : b <= c ? 1 : 2;
  const int tested = v == 0 ? 1 : 0;
  const int other = v == 2 ? 1 : 2;
  const Nodes& t = paths[tested];
  const onnx::NodeProto* mm =
      *std::find_if(t.begin(), t.end(), [](const onnx::NodeProto* n) { return n->op_type() == "MatMul"; });
  const bool feeds_first = std::any_of(t.begin(), t.end(), [&](const onnx::NodeProto* n) {
    return n->output_size() > 0 && mm->input_size() > 0 && n->output(0) == mm->input(0);
  });
  const int q = feeds_first ? tested : other, k = feeds_first ? other : tested;
  return {.q = {q, paths[q]}, .k = {k, paths[k]}, .v = {v, paths[v]}};
}

// The three paths from the Split's readers, when they form one attention block; else none,
// with `why` saying what is missing.
std::optional<Qkv> qkv_paths(const IRGraph& ir, const Nodes& readers, std::string& why) {
  if (readers.size() != 3) {
    why = fmt::format("the Split has {}, not one query, key and value path each",
                      counted(readers.size(), "reader", "readers"));
    return std::nullopt;
  }
  std::array<Nodes, 3> paths;
  for (size_t i = 0; i < 3; ++i) {
    paths[i] = walk_path(ir, readers[i]);
    if (matmuls(paths[i]) == 0) {
      why =
          fmt::format("the path from '{}' reaches no MatMul, so it is no query, key or value path", readers[i]->name());
      return std::nullopt;
    }
  }
  const bool meet = std::any_of(paths[0].begin(), paths[0].end(), [&](const onnx::NodeProto* n) {
    return contains(paths[1], n) && contains(paths[2], n);
  });
  if (!meet) {
    why = "the three paths from the Split's readers meet in no node, so they form no one attention";
    return std::nullopt;
  }
  return assign_roles(paths);
}

// The first node of `path` of type `first` that one reader of type `second` reads (beside
// readers of other types, in whatever order the node list holds them), with that reader.
std::optional<std::pair<const onnx::NodeProto*, const onnx::NodeProto*>> pair_on(const IRGraph& ir, const Nodes& path,
                                                                                 std::string_view first,
                                                                                 std::string_view second) {
  for (const onnx::NodeProto* n : path) {
    if (n->op_type() != first) continue;
    const Nodes next = ir.next_nodes(*n);
    const auto of_type = [&](const onnx::NodeProto* r) { return r->op_type() == second; };
    const auto it = std::find_if(next.begin(), next.end(), of_type);
    if (it != next.end() && std::count_if(next.begin(), next.end(), of_type) == 1) return std::make_pair(n, *it);
  }
  return std::nullopt;
}

// One path's head split as the rewrite needs it.
struct HeadSplit {
  const onnx::NodeProto* reshape = nullptr;
  const onnx::NodeProto* transpose = nullptr;
  Shape in_shape, out_shape;
  Nodes elementwise;  // before the Reshape, in path order
};

// The head split of `path` (the `role` one): its first Reshape, read by the Transpose
// alone, with only element-wise nodes before it; else why not.
std::optional<std::string> head_split_of(const IRGraph& ir, const QkvPath& path, std::string_view role, HeadSplit& hs) {
  const auto pr = pair_on(ir, path.nodes, "Reshape", "Transpose");
  if (!pr) return fmt::format("the {} path has no Reshape read by a Transpose, so it has no head split to move", role);
  hs.reshape = pr->first;
  hs.transpose = pr->second;
  for (const onnx::NodeProto* n : path.nodes) {
    if (n->op_type() == "Reshape") break;
    if (!is_elementwise(n->op_type()))
      return fmt::format(
          "'{}' ({}) before the head split of the {} path is not element-wise, so it cannot follow the "
          "heads behind the Transpose",
          n->name(), n->op_type(), role);
    hs.elementwise.push_back(n);
  }
  if (hs.elementwise.size() >= path.nodes.size() || path.nodes[hs.elementwise.size()] != hs.reshape)
    return fmt::format("the head split '{}' is not the first Reshape of the {} path, so the heads it cuts are unknown",
                       hs.reshape->name(), role);
  if (single_reader(ir, *hs.reshape) != hs.transpose)
    return fmt::format("the head split '{}' of the {} path has other readers than '{}', which need its output",
                       hs.reshape->name(), role, hs.transpose->name());
  const auto in = known_dims(ir, hs.reshape->input(0)), out = known_dims(ir, hs.reshape->output(0));
  if (!in || !out || in->empty() || out->empty())
    return fmt::format("the shapes of the head split '{}' of the {} path are not recorded, so its heads are unknown",
                       hs.reshape->name(), role);
  hs.in_shape = *in;
  hs.out_shape = *out;
  return std::nullopt;
}

// The element of `s` at `axis`, a negative axis counted from the end; none outside.
std::optional<int64_t> dim_at(const Shape& s, int64_t axis) {
  const auto r = static_cast<int64_t>(s.size());
  if (axis < -r || axis >= r) return std::nullopt;
  return s[static_cast<size_t>(axis < 0 ? axis + r : axis)];
}

// The Split is fed by a Gemm or a MatMul with a constant operand, directly or through Reshapes.
bool fed_by_projection(const IRGraph& ir, const onnx::NodeProto& split) {
  Nodes prev = ir.pre_nodes(split);
  while (prev.size() == 1) {
    const onnx::NodeProto& n = *prev[0];
    if (n.op_type() == "Gemm") return true;
    if (n.op_type() == "MatMul") return ir.is_const(n.input(0)) || ir.is_const(n.input(1));
    if (n.op_type() != "Reshape") return false;
    prev = ir.pre_nodes(n);
  }
  return false;
}

// The constant operand of a moved element-wise node holds one element and broadcasts into
// the rank behind the Transpose.
// Why not when it does not.
std::optional<std::string> movable(const IRGraph& ir, const onnx::NodeProto& n, size_t rank) {
  const std::optional<PointwiseConst> pc = n.input_size() == 2 ? get_pointwise_const(ir, n) : std::nullopt;
  if (!pc)
    return fmt::format(
        "'{}' before the head split has no constant operand, so it cannot follow the heads behind the "
        "Transpose",
        n.name());
  const Array c = *ir.get_const(pc->const_name);
  if (c.size() > 1)
    return fmt::format("the constant '{}' of '{}' holds {} elements, which the reordered heads would mismatch",
                       pc->const_name, n.name(), c.size());
  if (static_cast<size_t>(c.ndim()) > rank)
    return fmt::format("the constant '{}' of '{}' has {} dimensions, more than the {} behind the Transpose",
                       pc->const_name, n.name(), c.ndim(), rank);
  return std::nullopt;
}

// What the rewrite works from: the three paths from the Split, each one's head split, and
// how the heads lie along the Split's axis.
struct HeadPlan {
  std::optional<Qkv> qkv;
  HeadSplit hs[3];  // q, k, v
  const QkvPath* paths[3] = {};
  int64_t split_axis = 0, width = 0, per_path = 0, heads = 0, S = 0;
};

// The match: a Split of three outputs whose readers start the query, key and value paths,
// each through a head split to a Transpose, of equal head splits seen by the attention, the
// Split fed by a projection. None when it holds, else the decline.
// Matched by hand: walks each reader of the Split down its path to a Transpose and the attention: no node binds below.
std::optional<RuleResult> match_heads(const IRGraph& ir, const onnx::NodeProto& split, HeadPlan& plan) {
  HeadSplit* hs = plan.hs;
  if (split.op_type() != "Split")
    return decline("the matched node is a {}, not the Split that cuts query, key and value", split.op_type());
  if (split.output_size() != 3)
    return decline("the Split has {}, not 3 for query, key and value",
                   counted(split.output_size(), "output", "outputs"));
  // The readers by the output each reads: path i starts at output i, in whatever order the
  // node list holds them.
  Nodes readers;
  for (const std::string& out : split.output()) {
    const Nodes r = ir.next_nodes(std::string_view(out));
    if (r.size() != 1 || contains(readers, r[0]))
      return decline("the Split's output '{}' has {}, not the one start of a query, key or value path of its own", out,
                     counted(r.size(), "reader", "readers"));
    readers.push_back(r[0]);
  }
  std::string why;
  const std::optional<Qkv> qkv = qkv_paths(ir, readers, why);
  if (!qkv) return decline(why);
  plan.qkv = *qkv;
  plan.paths[0] = &plan.qkv->q;
  plan.paths[1] = &plan.qkv->k;
  plan.paths[2] = &plan.qkv->v;
  static const char* const roles[3] = {"query", "key", "value"};
  for (int i = 0; i < 3; ++i)
    if (const auto why = head_split_of(ir, *plan.paths[i], roles[i], hs[i])) return decline(*why);
  const auto atten = pair_on(ir, plan.qkv->q.nodes, "Transpose", "Reshape");
  if (!atten)
    return decline(
        "the query path has no Transpose read by a Reshape, so the attention output that merges the heads is unknown");

  // Acceptance: equal head splits seen by the attention, the heads cut from the Split's axis.
  const auto q_shape = known_dims(ir, hs[0].transpose->input(0)), k_shape = known_dims(ir, hs[1].transpose->input(0)),
             v_shape = known_dims(ir, hs[2].transpose->input(0));
  if (!q_shape || !k_shape || !v_shape || q_shape->empty())
    return decline("a shape behind the head splits is not recorded, so the heads are not known to match");
  if (*q_shape != *k_shape || *q_shape != *v_shape)
    return decline("the head splits {}, {} and {} differ, so one Gather cannot order them", *q_shape, *k_shape,
                   *v_shape);
  const auto atten_shape = known_dims(ir, atten->second->input(0));
  if (!atten_shape || atten_shape->empty() || atten_shape->back() != q_shape->back())
    return decline(
        "the attention output's width differs from the heads' {}, so the heads are not merged back as they were cut",
        q_shape->back());
  const int64_t split_axis = int_attr(ir, split, "axis").value_or(0);
  const std::optional<Shape> split_in = known_dims(ir, split.input(0));
  if (!split_in)
    return decline("the shape of the Split's input '{}' is not recorded, so its thirds are unknown", split.input(0));
  for (const HeadSplit& h : plan.hs)
    if (h.in_shape != hs[0].in_shape || h.out_shape != hs[0].out_shape)
      return decline("the head-split Reshapes differ, so one Gather cannot order them");
  const auto d_in = dim_at(hs[0].in_shape, split_axis), d_out = dim_at(hs[0].out_shape, split_axis);
  if (!d_in || !d_out) return decline("the Split's axis {} lies outside a head split", split_axis);
  if (*d_out >= *d_in)
    return decline("the head split keeps the Split's axis {} at {} (to {}), so it cuts no heads from it", split_axis,
                   *d_in, *d_out);
  if (!fed_by_projection(ir, split))
    return decline(
        "the Split is not fed by a Gemm or a constant MatMul, so its thirds are not known to be the query, key and "
        "value projections");
  return std::nullopt;
}

// How the heads lie: the part of the head split holding the Split's axis turns it into
// (heads, width) with the width at the Split's axis, so that a head's three slices can stand
// side by side there; the Split cuts three equal thirds.
std::optional<RuleResult> head_layout(const IRGraph& ir, const onnx::NodeProto& split, HeadPlan& plan) {
  const HeadSplit* hs = plan.hs;
  const int64_t split_axis = int_attr(ir, split, "axis").value_or(0);
  const std::optional<Shape> split_in = known_dims(ir, split.input(0));
  if (split_axis < 0)
    return decline("the Split axis {} is negative, so the head split's axes cannot be matched to it", split_axis);
  const ShapeMap parts = seperate_independent_part_for_reshape(hs[0].in_shape, hs[0].out_shape);
  const IndependentPart* part = nullptr;
  for (const IndependentPart& pt : parts)
    if (contains(pt.in_axes, split_axis)) part = &pt;
  if (!part || part->out_axes.size() != 2)
    return decline(
        "the head split does not cut the Split's axis {} into heads and width, so there are no heads to order",
        split_axis);
  if (part->in_axes.back() != split_axis || part->out_axes.back() != split_axis)
    return decline("the head count stands at the Split's axis, so an equal Split would mix the paths");
  const int64_t width = hs[0].out_shape[static_cast<size_t>(split_axis)];
  const int64_t per_path = hs[0].in_shape[static_cast<size_t>(split_axis)];
  if (static_cast<size_t>(split_axis) >= split_in->size())
    return decline("the Split's axis {} lies outside its input of rank {}", split_axis, split_in->size());
  const int64_t S = (*split_in)[static_cast<size_t>(split_axis)];
  if (width < 1 || per_path % width != 0 || S != 3 * per_path)
    return decline(
        "the heads of width {} do not tile the Split's axis of {} in three thirds of {}, so no Gather orders them",
        width, S, per_path);
  const int64_t heads = per_path / width;
  Shape rest_in = *split_in, rest_q = hs[0].in_shape;
  rest_in[static_cast<size_t>(split_axis)] = rest_q[static_cast<size_t>(split_axis)] = 0;
  if (rest_in != rest_q)
    return decline("the head split's input {} is no third of the Split's {}, so the paths are not its parts",
                   hs[0].in_shape, *split_in);
  Ints sizes;
  if (default_opset(ir) < 13) {
    sizes = attr<Ints>(ir, split, "split").value_or(Ints{});
  } else if (has_input(split, 1) && ir.is_const(split.input(1))) {
    sizes = ir.get_const(split.input(1))->to_vector<int64_t>();
  }
  if (sizes != Ints{per_path, per_path, per_path})
    return decline(
        "the Split has no constant sizes of three equal thirds of {} (sizes [{}]), so one Gather cannot "
        "order the heads",
        per_path, fmt::join(sizes, ", "));
  plan.split_axis = split_axis;
  plan.width = width;
  plan.per_path = per_path;
  plan.heads = heads;
  plan.S = S;
  return std::nullopt;
}

// The new Split writes tensors of its own and the moved nodes write the heads' layout: a
// graph output among the old tensors would lose its producer or change its shape. Every
// element-wise node moved behind its Transpose is checked before any edit.
std::optional<RuleResult> check_moves(const IRGraph& ir, const onnx::NodeProto& split, const HeadPlan& plan) {
  for (const std::string& out : split.output())
    if (ir.is_graph_output(out))
      return decline("the Split's output '{}' is a graph output, which the new Split would no longer write", out);
  for (const HeadSplit& h : plan.hs)
    for (const onnx::NodeProto* n : h.elementwise)
      if (ir.is_graph_output(n->output(0)))
        return decline("'{}' writes the graph output '{}', which behind the Transpose would take the heads' shape",
                       n->name(), n->output(0));

  for (const HeadSplit& h : plan.hs) {
    const auto tp_rank = rank_of(ir, h.transpose->output(0));
    if (!h.elementwise.empty() && (!tp_rank || ir.is_graph_output(h.transpose->output(0))))
      return decline("'{}' writes no known tensor for the element-wise nodes to follow", h.transpose->name());
    for (const onnx::NodeProto* n : h.elementwise)
      if (const auto why = movable(ir, *n, *tp_rank)) return decline(*why);
  }
  return std::nullopt;
}

// Gather(P, head-by-head order) -> Reshape -> the Split of three equal parts, in place of the
// old Split: the new Split, its outputs named afresh.
onnx::NodeProto gather_heads(Patch& p, const IRGraph& ir, const onnx::NodeProto& split, const HeadPlan& plan) {
  const int64_t split_axis = plan.split_axis, width = plan.width, per_path = plan.per_path, heads = plan.heads,
                S = plan.S;
  // Position (h * 3 + t) * w + j holds t * S/3 + h * w + j: head by head, its slices of the
  // three thirds side by side.
  Ints index;
  index.reserve(static_cast<size_t>(S));
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t t = 0; t < 3; ++t)
      for (int64_t j = 0; j < width; ++j) index.push_back(t * per_path + h * width + j);
  Shape merge = plan.hs[0].out_shape;
  merge[static_cast<size_t>(split_axis)] *= 3;

  const Nodes from = ir.pre_nodes(split);
  const OpResult gathered = p.op("Gather", {split.input(0), index},
                                 {.name = p.node_name(from[0]->name(), "_2gather"), .attrs = {{"axis", split_axis}}});
  const OpResult merged = p.op("Reshape", {gathered, Ints(merge)});

  onnx::NodeProto new_split = split;
  new_split.set_input(0, merged.name);
  const Ints thirds(3, width);
  if (default_opset(ir) < 13)
    set_attr(new_split, "split", thirds);
  else
    new_split.set_input(1, p.rewrite_const(split.input(1), Array::from_vector(thirds), "_split", split.name()));
  for (int i = 0; i < 3; ++i) new_split.set_output(i, p.node_name(split.name(), fmt::format("output{}", i)));
  p.remove(split);
  return new_split;
}

// Each Transpose reads its part of the new Split, its head split gone; the element-wise nodes
// before it follow it, writing the Transpose's shape.
void move_elementwise(Patch& p, const IRGraph& ir, const HeadPlan& plan, const onnx::NodeProto& new_split) {
  for (int i = 0; i < 3; ++i) {
    const HeadSplit& h = plan.hs[i];
    const std::string& tp_out = h.transpose->output(0);
    p.edit(*h.transpose).set_input(0, new_split.output(plan.paths[i]->id));
    p.remove(*h.reshape);
    if (h.elementwise.empty()) continue;
    std::vector<onnx::NodeProto> copies;
    for (const onnx::NodeProto* n : h.elementwise) {
      copies.push_back(*n);
      p.remove(*n);
    }
    const PointwiseConst first = *get_pointwise_const(ir, *h.elementwise.front());
    copies.front().set_input(static_cast<int>(first.other_idx), tp_out);
    const std::string moved = p.node_name(copies.back().name(), "output0");
    copies.back().set_output(0, moved);
    p.replace_value(tp_out, moved);
    // Behind the Transpose each copy writes the Transpose's shape (its constant is one element).
    const std::optional<DimList> dims = shape_of(ir, tp_out).dims();
    for (const onnx::NodeProto& c : copies) p.set_shape(c.output(0), *dims, ir.get_dtype(tp_out));
    for (onnx::NodeProto& c : copies) p.add(std::move(c));
  }
}

}  // namespace

// Split(P) -> q, k, v; each: [element-wise ->] Reshape (heads) -> Transpose -> attention
//   ->  Gather(P, head-by-head order) -> Reshape -> Split -> Transposes -> element-wise -> attention
RuleResult _p_fuse_multihead_attention_reshape_to_gather_split(const IRGraph& ir, const MatchedNodes& nodes,
                                                               const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  HeadPlan plan;
  if (auto no = match_heads(ir, split, plan)) return std::move(*no);
  if (auto no = head_layout(ir, split, plan)) return std::move(*no);
  if (auto no = check_moves(ir, split, plan)) return std::move(*no);
  Patch p(ir);
  onnx::NodeProto new_split = gather_heads(p, ir, split, plan);
  move_elementwise(p, ir, plan, new_split);
  p.add(std::move(new_split));
  return p;
}

}  // namespace vexa::rules
