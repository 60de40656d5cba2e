// Shape operators that move no data become Reshapes (Squeeze, Unsqueeze, Flatten, Dropout,
// Identity, Expand, a Gather of a whole axis, a Transpose of unit axes), a Gather of a run
// of indices a Slice and a Reshape, and a 4-D Reshape of unit axes a Transpose.
#include <fmt/ranges.h>
#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_internal.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

using namespace reduce_detail;

namespace {

const Dim kUnit{int64_t{1}};

DimList non_unit(const DimList& dims) {
  DimList out;
  for (const Dim& d : dims)
    if (d != kUnit) out.push_back(d);
  return out;
}

// A Reshape of `data` to `shape` writing `outputs`, named "<name>_2rs".
void reshape_to(Patch& p, const std::string& data, const Shape& shape, const Outputs& outputs,
                const std::string& name) {
  p.op("Reshape", {data, std::vector<int64_t>(shape)}, {.outputs = outputs, .name = p.fresh(name + "_2rs")});
}

// The Gather's data, its constant indices, its normalised axis with the axis length, and
// the output shape.
struct GatherParts {
  std::string data;
  Array indices;
  size_t rank = 0;
  int64_t axis = 0, length = 0;
  Shape out;
};
// Declines when the indices are computed, the axis is out of range or of unknown length, or
// the output shape is unknown or a scalar; `why` then holds the decline.
std::optional<GatherParts> gather_parts(const IRGraph& ir, const Match& m, std::optional<RuleResult>& why) {
  const auto fail = [&](RuleResult r) -> std::optional<GatherParts> {
    why.emplace(std::move(r));
    return std::nullopt;
  };
  const std::optional<DimList> in = shape_of(ir, m.value("x")).dims();
  if (!in || in->empty())
    return fail(decline(Cond("data_shape"),
                        "the shape of the data '{}' is unknown or a scalar, so the elements gathered are unknown",
                        m.value("x")));
  const int64_t rank = static_cast<int64_t>(in->size());
  int64_t axis = int_attr(ir, m.node("g"), "axis").value_or(0);
  if (axis < -rank || axis >= rank)
    return fail(decline(Cond("axis"), "axis {} of '{}' is out of range for rank {}, so there is no axis it gathers on",
                        axis, m.node("g").name(), rank));
  if (axis < 0) axis += rank;
  const Dim& length = (*in)[static_cast<size_t>(axis)];
  if (!length.has_value())
    return fail(decline(Cond("axis_length"),
                        "the length of axis {} of '{}' is unknown, so the indices cannot be placed on it", axis,
                        m.value("x")));
  const auto out = known_dims(ir, m.node("g").output(0));
  if (!out || out->empty())
    return fail(
        decline(Cond("output_shape"),
                "the output shape of '{}' is unknown, not fixed or a scalar, so no Reshape target can be written",
                m.node("g").name()));
  return GatherParts{m.value("x"), m.array("indices"), in->size(), axis, length.value(), *out};
}

}  // namespace

// A Gather of constant indices (the rows of both Gather rules).
const Pattern _pat_convert_gather_to_reshape = {{"g", "Gather", {"x", Const::any().as("indices")}}};
const Pattern _pat_convert_gather_to_slice_reshape = _pat_convert_gather_to_reshape;

// Squeeze / Unsqueeze / Flatten / Dropout / Identity / Expand(x)  ->  Reshape(x, output
// shape); where the shape stays and x is an inner tensor that a node writes, the node goes
// and its readers read x. An Expand must keep the element count, a Dropout run in
// inference with its mask unread.
RuleResult _p_convert_node_to_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& node = *nodes[0];
  if (node.input_size() == 0 || node.output_size() == 0)
    return decline(Cond("io"), "'{}' has no input or no output, so there is nothing to reshape", node.name());
  const auto out_shape = named_dims(ir, node.output(0));
  if (!out_shape)
    return decline(Cond("output_shape"),
                   "the output shape of '{}' is unknown or a scalar, so there is no target to reshape to", node.name());
  const auto in_shape = named_dims(ir, node.input(0));
  if (!in_shape)
    return decline(Cond("input_shape"),
                   "the input shape of '{}' is unknown or a scalar, so the Reshape is not known to keep the data",
                   node.name());
  // The Reshape's target is the record: a window's record the operator does not give is
  // no shape of the data.
  if (const auto why = record_disagrees(ir, node.input(0))) return decline(Cond("recorded-size"), *why);
  const std::string& op = node.op_type();
  if (op == "Expand" && *in_shape != *out_shape) {
    const auto in = known_dims(ir, node.input(0)), out = known_dims(ir, node.output(0));
    const auto count = [](const Shape& s) {
      return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>());
    };
    if (!in || !out)
      return decline(Cond("counts"), "the element counts of '{}' are unknown, so the Expand is not known to keep them",
                     node.name());
    if (count(*in) != count(*out))
      return decline(Cond("broadcasts"), "'{}' broadcasts {} to {}, which makes new elements no Reshape can",
                     node.name(), *in, *out);
  } else if (op == "Dropout") {
    const std::optional<Array> training = ir.get_const_optional(node, 2);
    if (training && training->size() == 1 && training->to_vector<double>()[0] != 0)
      return decline(Cond("training"), "'{}' runs in training mode, so it drops elements and is no Reshape",
                     node.name());
    if (node.output_size() > 1 && !node.output(1).empty() && is_read(ir, node.output(1)))
      return decline(Cond("mask"), "the mask '{}' of '{}' is read, which a Reshape does not write", node.output(1),
                     node.name());
  }
  const std::string& in_tensor = node.input(0);
  Patch p(ir);
  // Without a producer (a constant) the tensor has no node to take the output's name.
  const bool inner =
      !ir.is_graph_output(in_tensor) && !ir.is_graph_input(in_tensor) && !ir.pre_nodes(in_tensor).empty();
  if (inner && *in_shape == *out_shape && p.bypass(node)) {
    p.remove(node);
    return p;
  }
  const auto sizes = known_dims(ir, node.output(0));
  if (!sizes)
    return decline(Cond("output_sizes"), "the shape of '{}' is not fixed, so no target shape can be written",
                   node.output(0));
  // A fixed target on data of unknown sizes holds only while the data fits it.
  if (!known_dims(ir, in_tensor))
    return decline(Cond("input_sizes"), "the shape of '{}' is not fixed, so a Reshape to {} may not fit its data",
                   in_tensor, *sizes);
  reshape_to(p, in_tensor, *sizes, node.output(0), node.name());
  p.remove(node);
  return p;
}

// Gather(x, [0, 1, .., n-1] on an axis of length n, or the scalar 0 on an axis of length 1)
//   ->  Reshape(x, output shape): the elements keep their order.
RuleResult _p_convert_gather_to_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  std::optional<RuleResult> why;
  const auto g = gather_parts(ir, m, why);
  if (!g) return std::move(*why);
  const std::vector<int64_t> idx = g->indices.to_vector<int64_t>();
  std::vector<int64_t> whole(static_cast<size_t>(g->length));
  std::iota(whole.begin(), whole.end(), int64_t{0});
  const bool takes_all =
      g->indices.ndim() == 0 ? g->length == 1 && idx[0] == 0 : g->indices.ndim() == 1 && idx == whole;
  if (!takes_all)
    return decline(
        Cond("whole_axis"),
        "the indices {} of '{}' do not take the whole axis {} of length {} in order, so they select or reorder", idx,
        m.node("g").name(), g->axis, g->length);
  Patch p(ir);
  reshape_to(p, g->data, g->out, m.node("g").output(0), m.node("g").name());
  p.remove(m.nodes());
  return p;
}

// Gather(x, [i, i+1, .., j] or the scalar i) on data of rank 2 or more
//   ->  Reshape(Slice(x, [i], [j + 1], [axis]), output shape)
// Negative indices count from the end of the axis first.
RuleResult _p_convert_gather_to_slice_reshape(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  std::optional<RuleResult> why;
  const auto g = gather_parts(ir, m, why);
  if (!g) return std::move(*why);
  const onnx::NodeProto& gather = m.node("g");
  if (g->rank < 2)
    return decline(Cond("rank"), "the data '{}' is of rank 1, which the Slice and Reshape leave to the Gather",
                   g->data);
  if (g->indices.ndim() > 1)
    return decline(Cond("indices_rank"), "the indices '{}' are of rank {}, so the output is no cut of the data",
                   m.value("indices"), g->indices.ndim());
  std::vector<int64_t> idx = g->indices.to_vector<int64_t>();
  if (idx.empty()) return decline(Cond("no_indices"), "'{}' has no indices, so there is nothing to cut", gather.name());
  for (int64_t& i : idx) {
    if (i < -g->length || i >= g->length)
      return decline(Cond("index_range"),
                     "index {} of '{}' is out of range for length {}, so it names no element to cut", i, gather.name(),
                     g->length);
    if (i < 0) i += g->length;
  }
  for (size_t k = 1; k < idx.size(); ++k)
    if (idx[k] - idx[k - 1] != 1)
      return decline(Cond("run"),
                     "the indices {} of '{}' are no run of consecutive positions, so no one Slice cuts them", idx,
                     gather.name());
  Patch p(ir);
  const OpResult slice = p.op("Slice", {g->data, Ints{idx.front()}, Ints{idx.back() + 1}, Ints{g->axis}},
                              {.name = p.fresh(gather.name() + "_2sl")});
  p.op("Reshape", {slice, std::vector<int64_t>(g->out)}, {.outputs = gather.output(0)});
  p.remove(m.nodes());
  return p;
}

// Reshape(x) of rank 4 that only moves unit axes  ->  Transpose(x, perm), named as the
// Reshape. The k-th occurrence of a size in the output takes its k-th occurrence in x, so
// the other axes keep their order.
RuleResult _p_convert_reshape_to_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reshape = *nodes[0];
  const auto i_shape = named_dims(ir, reshape.input(0)), o_shape = named_dims(ir, reshape.output(0));
  if (!i_shape || !o_shape)
    return decline(Cond("shape"), "the shapes of '{}' are unknown or scalars, so no perm can be read off them",
                   reshape.name());
  if (i_shape->size() != o_shape->size())
    return decline(Cond("rank_change"), "'{}' changes the rank from {} to {}, which no Transpose does", reshape.name(),
                   i_shape->size(), o_shape->size());
  if (i_shape->size() != 4) return decline(Cond("rank"), "'{}' is of rank {}, not 4", reshape.name(), i_shape->size());
  if (non_unit(*i_shape) != non_unit(*o_shape))
    return decline(Cond("moves"),
                   "'{}' changes or reorders axes of other sizes than 1, so no Transpose of unit axes does it",
                   reshape.name());
  // A Reshape to its own shape that reaches this stage is a copy the fuse rules could not
  // take out (between two graph outputs, say); as an identity Transpose the mesh rule would
  // drop it for an Identity, which turns into this Reshape again.
  if (*i_shape == *o_shape)
    return decline(Cond("same_shape"), "'{}' gives '{}' its own shape, so it moves no unit axis and stays a copy",
                   reshape.name(), reshape.input(0));
  std::vector<bool> taken(i_shape->size(), false);
  Ints perm;
  for (const Dim& s : *o_shape)
    for (size_t k = 0; k < i_shape->size(); ++k)
      if (!taken[k] && (*i_shape)[k] == s) {
        taken[k] = true;
        perm.push_back(static_cast<int64_t>(k));
        break;
      }
  Patch p(ir);
  p.op("Transpose", {reshape.input(0)},
       {.outputs = reshape.output(0), .name = reshape.name(), .attrs = {{"perm", perm}}});
  p.remove(reshape);
  return p;
}

// Transpose(x, perm) keeping the order of the axes of other sizes than 1  ->  Reshape(x,
// output shape). A Transpose named "..._2rs" came from a Reshape (see
// _p_convert_reshape_to_transpose) and stays.
RuleResult _p_convert_transpose_to_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& transpose = *nodes[0];
  const auto in_shape = named_dims(ir, transpose.input(0));
  if (!in_shape)
    return decline(Cond("input_shape"), "the input shape of '{}' is unknown or a scalar", transpose.name());
  const auto out = known_dims(ir, transpose.output(0));
  if (!out || out->empty())
    return decline(Cond("output_shape"), "the output shape of '{}' is unknown, not fixed or a scalar",
                   transpose.name());
  const auto perm = perm_of(ir, transpose);
  if (!perm || perm->size() != in_shape->size() || !is_permutation(*perm))
    return decline(Cond("perm"), "{}, so it is not known to move unit axes only",
                   *perm_fault(perm, transpose, in_shape->size()));
  Ints kept;
  for (int64_t q : *perm)
    if ((*in_shape)[static_cast<size_t>(q)] != kUnit) kept.push_back(q);
  if (!std::is_sorted(kept.begin(), kept.end()))
    return decline(Cond("moves"), "the perm {} of '{}' reorders axes of other sizes than 1, which moves the data",
                   *perm, transpose.name());
  if (transpose.name().ends_with("_2rs"))
    return decline(Cond("from_reshape"), "'{}' was a Reshape turned into this Transpose, so it stays one",
                   transpose.name());
  Patch p(ir);
  reshape_to(p, transpose.input(0), *out, transpose.output(), transpose.name());
  p.remove(transpose);
  return p;
}

}  // namespace vexa::rules
