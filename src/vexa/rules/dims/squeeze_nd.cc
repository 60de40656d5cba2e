// Rank lowering by merging dimensions: Transpose without its size-1 dimensions, element-wise
// ops by broadcast runs, BatchNormalization behind the channel, MatMul batch dimensions,
// Expand, Transpose axis groups, and softmax, ReduceSum and TopK around their axis.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <numeric>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

namespace {

// The 64-bit start value keeps the whole product in int64_t, and an empty range gives 1.
int64_t product(Shape::const_iterator b, Shape::const_iterator e) {
  return std::accumulate(b, e, int64_t{1}, std::multiplies<>());
}

// Leading 1s up to rank n.
Shape padded(Shape s, size_t n) {
  // ONNX aligns broadcast shapes from the right, so [5, 6] at rank 5 becomes [1, 1, 1, 5, 6]. A
  // shape already longer than n comes back unchanged; callers compare the size with n afterwards
  // to catch that.
  if (s.size() < n) s.insert(s.begin(), n - s.size(), 1);
  return s;
}

}  // namespace

// The rules below decline when this is empty. Some also decline on a shape with no dimensions, so
// a scalar and an unrecorded shape end the same way there.
std::optional<Shape> sizes_of(const IRGraph& ir, std::string_view name) { return recorded_shape(ir, name).sizes(); }

// Makes input i of the node read the same elements under another shape. Row-major order does not
// change, so the caller only has to pass a shape with the same element count.
void input_as(Patch& p, const onnx::NodeProto& nod, int i, const Shape& shape) {
  const std::string& inp = nod.input(i);
  // A constant gets reshaped data instead of a Reshape node, and stays as it is when the shape
  // already matches.
  if (const std::optional<Array> value = p.ir().get_const(inp)) {
    if (value->shape() != shape) p.rewrite_input(nod, i, value->reshape(shape), "_4d");
    return;
  }
  p.edit(nod).set_input(i, p.op("Reshape", {inp, shape}));
}

// Counterpart of input_as for results. The new Reshape takes over the node's old output name, so
// consumers keep reading that name with its recorded shape, while the node itself writes to the
// name that op returns.
void output_back(Patch& p, const onnx::NodeProto& nod, int i, const Shape& shape) {
  p.edit(nod).set_output(i, p.op("Reshape", {none, shape}, {.outputs = nod.output(i)}));
}

// Guard that the rules run before anything else. By default an ONNX Reshape reads a 0 in its
// target as "copy the input's extent at this index": in a target [6, 0, 4, 5] the 0 would take
// dimension 1 of whatever comes in. Returns the reason to decline, or nothing when no checked
// tensor has a 0 extent.
std::optional<std::string> empty_tensor(const IRGraph& ir, const onnx::NodeProto& nod) {
  const auto empty = [&](const std::string& t) {
    const std::optional<Shape> s = known_dims(ir, t);
    return s && std::find(s->begin(), s->end(), 0) != s->end() ? s : std::nullopt;
  };
  // Omitted optional inputs have an empty name and are skipped. Constants are skipped too, since
  // input_as reshapes their data directly and needs no Reshape node.
  for (const std::string& t : nod.input())
    if (!t.empty() && !ir.is_const(t))
      if (const auto s = empty(t))
        return fmt::format("the input '{}' is empty ({}), and a Reshape to that shape would keep other extents", t, *s);
  // An output that nobody reads does not block the rewrite.
  for (const std::string& t : nod.output())
    if (!t.empty() && is_read(ir, t))
      if (const auto s = empty(t))
        return fmt::format("the output '{}' is empty ({}), and a Reshape to that shape would keep other extents", t,
                           *s);
  return std::nullopt;
}

// Transpose(x) with size-1 output dimensions above rank 4  ->  Reshape(Transpose(Reshape(x,
// x without the axes feeding them)), y's shape): the leftmost size-1 output positions go,
// until four are left.
RuleResult _p_squeeze_1_in_nd(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  const std::optional<Shape> in_shape = sizes_of(ir, nod.input(0)), out_shape = sizes_of(ir, nod.output(0));
  if (!in_shape || !out_shape || in_shape->empty() || out_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is unknown, so its size-1 axes cannot be found",
                   !in_shape || in_shape->empty() ? nod.input(0) : nod.output(0));
  if (out_shape->size() <= 4)
    return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", nod.output(0),
                   out_shape->size());
  if (std::find(out_shape->begin(), out_shape->end(), 1) == out_shape->end())
    return decline(Cond("no_unit"), "no output dimension of {} has size 1, so there is none to drop", *out_shape);
  // Holds output positions, not input axes; the perm translates them below. If there are too few
  // size-1 dimensions, the loop ends with more than four left, and the rewrite still goes ahead
  // with the lower rank.
  std::vector<size_t> exclude_index;
  for (size_t index = 0; index < out_shape->size(); ++index) {
    if (out_shape->size() - exclude_index.size() == 4) break;
    if ((*out_shape)[index] == 1) exclude_index.push_back(index);
  }
  // perm_fault has to come back empty before perm is dereferenced, because the optional itself may
  // be empty.
  const std::optional<Ints> perm = perm_of(ir, nod);
  if (const auto fault = perm_fault(perm, nod, in_shape->size()))
    return decline(Cond("perm"), "{}, so the axes it keeps are unknown", *fault);
  // The input axes that survive, sorted so that an axis's place in this list is its index in the
  // reduced input. Example: x [2, 3, 1, 4, 5] with perm [2, 4, 0, 1, 3] gives y [1, 5, 2, 3, 4].
  // Output position 0 goes, which removes input axis 2 and leaves [0, 1, 3, 4].
  Ints perm_remain;
  for (size_t i = 0; i < perm->size(); ++i)
    if (!contains(exclude_index, i)) perm_remain.push_back((*perm)[i]);
  std::sort(perm_remain.begin(), perm_remain.end());
  Ints new_perm;
  Shape new_shape;
  // Walks the old perm in output order and renumbers what is left. In the example axis 2 is
  // skipped and 4, 0, 1, 3 become [3, 0, 1, 2]; the reduced input is [2, 3, 4, 5] and its
  // transpose [5, 2, 3, 4], which is y without its leading 1.
  for (int64_t a : *perm)
    if (auto it = std::find(perm_remain.begin(), perm_remain.end(), a); it != perm_remain.end())
      new_perm.push_back(it - perm_remain.begin());
  for (int64_t a : perm_remain) new_shape.push_back((*in_shape)[static_cast<size_t>(a)]);

  Patch p(ir);
  set_attr(p.edit(nod), "perm", new_perm);
  input_as(p, nod, 0, new_shape);
  output_back(p, nod, 0, *out_shape);
  return p;
}

// Add(a, b) of rank 6 or more  ->  Reshape(Add(Reshape(a, 4-D), Reshape(b, 4-D)), y's shape):
// leading dimensions kept, the trailing ones merged where both operands broadcast alike.
RuleResult _p_squeeze_nd_elementwise_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  if (nod.input_size() != 2)
    return decline(Cond("inputs"), "'{}' has {} inputs, not 2, so there are no two operands to merge to 4-D",
                   nod.name(), nod.input_size());
  const std::optional<Shape> s0 = sizes_of(ir, nod.input(0)), s1 = sizes_of(ir, nod.input(1));
  const std::optional<Shape> output_shape = sizes_of(ir, nod.output(0));
  if (!s0 || !s1 || !output_shape) {
    const std::string& t = !s0 ? nod.input(0) : !s1 ? nod.input(1) : nod.output(0);
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the operands cannot be merged to 4-D", t);
  }
  const size_t n = output_shape->size();
  if (n < 6) return decline(Cond("rank"), "'{}' is of rank {}, below the rank 6 this lowering takes", nod.output(0), n);
  // Both operands need the output's rank so that the same index means the same dimension in each;
  // the tail slices below rely on it.
  const Shape in_0 = padded(*s0, n), in_1 = padded(*s1, n);
  if (in_0.size() != n || in_1.size() != n)
    return decline(Cond("operand_rank"),
                   "the operand '{}' is of a higher rank than the output's {}, so the shapes are inconsistent",
                   in_0.size() != n ? nod.input(0) : nod.input(1), n);
  // Tries the split that leaves the most leading dimensions alone first. With i = 0 three are kept
  // and the tail must merge into one; with i = 3 none are kept and everything must merge into
  // four. In each case 3 - i kept plus i + 1 merged makes four.
  for (size_t i = 0; i < 4; ++i) {
    const size_t from = 3 - i;
    auto [m0, m1] =
        squeeze_broadcast_dims(Shape(in_0.begin() + from, in_0.end()), Shape(in_1.begin() + from, in_1.end()));
    // Example: [2, 3, 4, 5, 6, 7] with [2, 3, 4, 5, 1, 1]. The tail from index 3 needs two runs, 5
    // and 6*7, so i = 0 fails. From index 2 it merges to [20, 42] and [20, 1], and the operands
    // become [2, 3, 20, 42] and [2, 3, 20, 1].
    if (m0.size() != i + 1) continue;
    Shape new_0(in_0.begin(), in_0.begin() + from), new_1(in_1.begin(), in_1.begin() + from);
    new_0.insert(new_0.end(), m0.begin(), m0.end());
    new_1.insert(new_1.end(), m1.begin(), m1.end());
    Patch p(ir);
    // Two readings of one computed tensor get a Reshape each.
    for (int k = 0; k < 2; ++k) input_as(p, nod, k, k == 0 ? new_0 : new_1);
    output_back(p, nod, 0, *output_shape);
    return p;
  }
  return decline(Cond("broadcast"),
                 "the broadcast pattern of {} and {} does not fall into four groups, so no 4-D form keeps it", in_0,
                 in_1);
}

// BatchNormalization(x [N, C, D...]) of rank 6 or more  ->  Reshape(BatchNormalization(Reshape(
// x, [N, C, 1, prod D])), y's shape): the channel stays at axis 1.
RuleResult _p_squeeze_nd_channelwise_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  const std::optional<Shape> in_shape = sizes_of(ir, nod.input(0)), out_shape = sizes_of(ir, nod.output(0));
  if (!in_shape || !out_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the spatial axes cannot be merged",
                   !in_shape ? nod.input(0) : nod.output(0));
  if (in_shape->size() <= 5)
    return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", nod.input(0), in_shape->size());
  // The scale, bias, mean and variance inputs are per channel, so they fit unchanged as long as C
  // stays at axis 1. Example: [8, 16, 2, 3, 4, 5] becomes [8, 16, 1, 120].
  const Shape view = {(*in_shape)[0], (*in_shape)[1], 1, product(in_shape->begin() + 2, in_shape->end())};
  Patch p(ir);
  input_as(p, nod, 0, view);
  output_back(p, nod, 0, *out_shape);
  return p;
}

// MatMul(a, b) of rank 5 or more  ->  Reshape(MatMul(Reshape(a, 4-D), Reshape(b, 4-D)), y's
// shape): the batch dimensions merged in the same runs for both operands.
RuleResult _p_squeeze_nd_matmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& matmul = *nodes[0];
  if (const auto why = empty_tensor(ir, matmul)) return decline(Cond("empty"), *why);
  const std::optional<Shape> out_shape = sizes_of(ir, matmul.output(0));
  if (!out_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the batch dimensions cannot be merged",
                   matmul.output(0));
  if (out_shape->size() < 5)
    return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", matmul.output(0),
                   out_shape->size());
  const std::optional<Shape> s0 = sizes_of(ir, matmul.input(0)), s1 = sizes_of(ir, matmul.input(1));
  // A computed operand with no dimensions is treated as unknown. A constant scalar passes here and
  // is declined by the rank test below instead.
  if (!s0 || (s0->empty() && !ir.is_const(matmul.input(0))))
    return decline(Cond("shape"), "the shape of '{}' is unknown, so its batch dimensions cannot be merged",
                   matmul.input(0));
  if (!s1 || (s1->empty() && !ir.is_const(matmul.input(1))))
    return decline(Cond("shape"), "the shape of '{}' is unknown, so its batch dimensions cannot be merged",
                   matmul.input(1));
  // A one-dimensional operand drops a matrix dimension of the output: the positions would
  // not line up.
  if (s0->size() < 2 || s1->size() < 2)
    return decline(Cond("vector"),
                   "'{}' is of rank {}, with fewer than two dimensions, so it drops a matrix dimension of the output",
                   s0->size() < 2 ? matmul.input(0) : matmul.input(1), std::min(s0->size(), s1->size()));
  const size_t n = out_shape->size();
  const Shape in_0 = padded(*s0, n), in_1 = padded(*s1, n);
  if (in_0.size() != n || in_1.size() != n)
    return decline(Cond("operand_rank"),
                   "the operand '{}' is of a higher rank than the output's {}, so the shapes are inconsistent",
                   in_0.size() != n ? matmul.input(0) : matmul.input(1), n);
  // At least two dimensions are kept, so the matrix dimensions are never merged. Keeping three
  // leaves one batch dimension untouched and needs the others to form a single run; keeping two
  // allows two runs over all the batch dimensions.
  for (size_t dims_keep : {3, 2}) {
    const size_t cut = n - dims_keep;
    auto [m0, m1] =
        squeeze_broadcast_dims(Shape(in_0.begin(), in_0.begin() + cut), Shape(in_1.begin(), in_1.begin() + cut));
    // Example: [2, 3, 4, 5, 6] times [2, 3, 4, 6, 7] merges [2, 3] to [6], giving [6, 4, 5, 6]
    // times [6, 4, 6, 7]. If the second operand starts with 1 instead of 2, that needs two runs,
    // so the next pass merges [2, 3, 4] and [1, 3, 4] to [2, 12] and [1, 12].
    if (m0.size() != 4 - dims_keep) continue;
    Shape new_0 = m0, new_1 = m1;
    new_0.insert(new_0.end(), in_0.begin() + cut, in_0.end());
    new_1.insert(new_1.end(), in_1.begin() + cut, in_1.end());
    Patch p(ir);
    input_as(p, matmul, 0, new_0);
    input_as(p, matmul, 1, new_1);
    output_back(p, matmul, 0, *out_shape);
    return p;
  }
  return decline(Cond("batch"),
                 "the batch dimensions of {} and {} do not merge into four dimensions, so no 4-D product keeps them",
                 in_0, in_1);
}

// Expand(x, shape) on data of rank 5 or more  ->  Reshape(Expand(Reshape(x, 4-D), 4-D shape),
// y's shape): leading dimensions merged where input and output agree or the input is 1.
RuleResult _p_squeeze_nd_expand(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& expand = *nodes[0];
  if (const auto why = empty_tensor(ir, expand)) return decline(Cond("empty"), *why);
  const std::optional<Shape> in_shape = sizes_of(ir, expand.input(0)), out_shape = sizes_of(ir, expand.output(0));
  if (!in_shape || !out_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the leading axes cannot be merged",
                   !in_shape ? expand.input(0) : expand.output(0));
  if (in_shape->size() <= 4)
    return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", expand.input(0),
                   in_shape->size());
  if (ir.is_const(expand.input(0)))
    return decline(Cond("const_data"), "the data '{}' is a constant, so the Expand is left to the constant folding",
                   expand.input(0));
  // Broadcasting aligns the shapes from the right: leading new dimensions would pair wrongly.
  if (out_shape->size() != in_shape->size())
    return decline(Cond("leading"),
                   "the Expand adds leading dimensions ({} to {}), which a merged form would pair wrongly", *in_shape,
                   *out_shape);
  if (!ir.is_const(expand.input(1)))
    return decline(Cond("shape_computed"),
                   "the shape operand '{}' is computed, so it cannot be rewritten for the 4-D form", expand.input(1));
  const size_t n = in_shape->size();
  // Keeps as many trailing dimensions as possible and merges the front into the 4 - dims_keep
  // places left. Example: [2, 3, 1, 5, 6] expanded to [2, 3, 4, 5, 6] matches at once, with [2, 3]
  // merged to [6]: the data becomes [6, 1, 5, 6] and the target [6, 4, 5, 6].
  for (size_t dims_keep : {3, 2, 1, 0}) {
    const size_t dims_merge = n - dims_keep;
    auto [m_in, m_out] = squeeze_broadcast_dims(Shape(in_shape->begin(), in_shape->begin() + dims_merge),
                                                Shape(out_shape->begin(), out_shape->begin() + dims_merge));
    if (m_in.size() != 4 - dims_keep) continue;
    Shape new_in = m_in, new_out = m_out;
    new_in.insert(new_in.end(), in_shape->begin() + dims_merge, in_shape->end());
    new_out.insert(new_out.end(), out_shape->begin() + dims_merge, out_shape->end());
    Patch p(ir);
    input_as(p, expand, 0, new_in);
    // The new target comes from the recorded output shape, not from the old operand's values:
    // Expand lets that operand hold a 1 where the data is larger, so it need not equal the output
    // shape.
    p.rewrite_input(expand, 1, Array::from_vector(new_out), "_4d");
    output_back(p, expand, 0, *out_shape);
    return p;
  }
  return decline(Cond("no_merge"),
                 "the dimensions of {} expanded to {} do not merge into four, so no 4-D Expand does it", *in_shape,
                 *out_shape);
}

// Transpose(x) of rank 5 or more  ->  Reshape(Transpose(Reshape(x, 4-D), 4-D perm), y's shape):
// neighbouring axes that the permutation keeps together, in order, merge into one.
RuleResult _p_squeeze_nd_transpose(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& transpose = *nodes[0];
  if (const auto why = empty_tensor(ir, transpose)) return decline(Cond("empty"), *why);
  const std::optional<Shape> in_shape = sizes_of(ir, transpose.input(0));
  const std::optional<Shape> out_shape = sizes_of(ir, transpose.output(0));
  if (!in_shape || !out_shape || in_shape->empty() || out_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is unknown, so the axes kept together cannot be found",
                   !in_shape || in_shape->empty() ? transpose.input(0) : transpose.output(0));
  const size_t input_ndim = in_shape->size();
  if (input_ndim < 5)
    return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", transpose.input(0), input_ndim);
  const std::optional<Ints> perm = perm_of(ir, transpose);
  if (const auto fault = perm_fault(perm, transpose, input_ndim))
    return decline(Cond("perm"), "{}, so the axes it moves together are unknown", *fault);
  // Indexed by input axis: true at a means that a comes right after a - 1 in the perm, so it can
  // fold into its left neighbour. Axis 0 has no such neighbour and stays false. Example: perm [0,
  // 3, 4, 1, 2] marks axes 2 and 4.
  std::vector<bool> squeezeable(input_ndim, false);
  for (size_t i = 1; i < input_ndim; ++i)
    if ((*perm)[i] == (*perm)[i - 1] + 1) squeezeable[static_cast<size_t>((*perm)[i])] = true;
  // Each false entry starts a group, so this counts the groups among the first input axes; the
  // example has three over all five.
  const auto independent_in = [&](size_t first_n) {
    return static_cast<size_t>(std::count(squeezeable.begin(), squeezeable.begin() + first_n, false));
  };
  const size_t minimum_dims = independent_in(input_ndim);
  if (minimum_dims == input_ndim)
    return decline(Cond("no_group"), "no two axes move together under the perm {}, so none merge", *perm);
  if (minimum_dims > 4)
    return decline(Cond("groups"), "{} axis groups remain under the perm {}, more than a 4-D Transpose holds",
                   minimum_dims, *perm);
  // With fewer than four groups, trailing axes are left unmerged until the rank is exactly four.
  // Each further kept axis raises the total by 0 or 1, from below 4 up to input_ndim, which is at
  // least 5, so the loop always meets 4 and breaks. In the example, keeping axis 4 leaves three
  // groups in front: 3 + 1 = 4.
  size_t dims_keep = 0;
  if (minimum_dims < 4)
    for (dims_keep = 1; dims_keep + 1 < input_ndim; ++dims_keep)
      if (independent_in(input_ndim - dims_keep) + dims_keep == 4) break;
  const size_t dims_merge = input_ndim - dims_keep;
  Shape new_input_shape;
  // Running extent of the open group; an axis that starts a new group pushes it out. For x [2, 3,
  // 4, 5, 6] in the example this gives 2, 3*4 and 5, then the kept 6: [2, 12, 5, 6].
  int64_t dims_cache = (*in_shape)[0];
  for (size_t k = 1; k < dims_merge; ++k) {
    if (squeezeable[k]) {
      dims_cache *= (*in_shape)[k];
    } else {
      new_input_shape.push_back(dims_cache);
      dims_cache = (*in_shape)[k];
    }
  }
  new_input_shape.push_back(dims_cache);
  new_input_shape.insert(new_input_shape.end(), in_shape->begin() + dims_merge, in_shape->end());
  // Each group is represented by its first axis, and kept trailing axes stand for themselves even
  // when marked. The example keeps [0, 3, 4, 1].
  Ints kept;
  for (int64_t a : *perm)
    if (!(static_cast<size_t>(a) < dims_merge && squeezeable[static_cast<size_t>(a)])) kept.push_back(a);
  // An axis's rank among the survivors is its index in the merged input. Sorted [0, 1, 3, 4] turns
  // the example into perm [0, 2, 3, 1], with result [2, 5, 6, 12], which reshapes to y [2, 5, 6,
  // 3, 4].
  Ints sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  Ints new_perm;
  for (int64_t a : kept) new_perm.push_back(std::find(sorted.begin(), sorted.end(), a) - sorted.begin());

  Patch p(ir);
  input_as(p, transpose, 0, new_input_shape);
  set_attr(p.edit(transpose), "perm", new_perm);
  output_back(p, transpose, 0, *out_shape);
  return p;
}

// uxSoftmaxV13 / ReduceSum / TopK on rank 5 or more  ->  the node on a 4-D view between
// Reshapes: size-1 dimensions dropped from the back, the dimensions before and after the
// axis merged; the axis keeps a dimension of its own.
RuleResult _p_squeeze_nd_axis_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  const std::string& op = nod.op_type();
  const std::optional<Shape> i_shape = sizes_of(ir, nod.input(0));
  if (!i_shape)
    return decline(Cond("shape"), "the shape of '{}' is unknown, so no 4-D view can be chosen", nod.input(0));
  const int64_t rank = static_cast<int64_t>(i_shape->size());
  if (rank <= 4) return decline(Cond("rank"), "'{}' is of rank {}, so it needs no lowering to 4-D", nod.input(0), rank);
  // Exactly one axis can be kept apart in the view. ReduceSum's axes are read through a helper
  // because ONNX moved them from an attribute to an input at opset 13; the other operators carry a
  // single attribute.
  int64_t axis = 0;
  if (op == "ReduceSum") {
    const std::optional<Ints> axes = get_reduce_axes(ir, nod);
    if (!axes || axes->size() != 1)
      return decline(Cond("axes"), "the ReduceSum '{}' {}, not exactly one axis, which the 4-D view keeps apart",
                     nod.name(), axes ? fmt::format("runs over the axes {}", *axes) : std::string("has computed axes"));
    axis = (*axes)[0];
  } else {
    const std::optional<int64_t> a = int_attr(ir, nod, "axis");
    if (!a)
      return decline(Cond("axis_absent"),
                     "the {} '{}' has no axis attribute, so the axis to keep in the 4-D form is not known", op,
                     nod.name());
    axis = *a;
  }
  // A negative axis (TopK's default -1) counts from the end.
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank)
    return decline(Cond("axis_range"), "the axis {} of '{}' is out of range for rank {}, so there is no axis to keep",
                   axis, nod.name(), rank);
  // One entry per output that may need its shape back: values and indices for TopK, the first
  // output otherwise. Omitted or unread outputs get an empty entry, so that positions here still
  // equal output indices.
  std::vector<std::optional<Shape>> o_shapes;
  for (int i = 0; i < nod.output_size() && i < (op == "TopK" ? 2 : 1); ++i) {
    const std::string& outp = nod.output(i);
    if (outp.empty() || !is_read(ir, outp)) {
      o_shapes.emplace_back();
      continue;
    }
    o_shapes.push_back(sizes_of(ir, outp));
    if (!o_shapes.back())
      return decline(Cond("output_shape"),
                     "the shape of the output '{}' is unknown, so it cannot be restored after the 4-D view", outp);
  }

  Shape shape_new = *i_shape;
  // Going from the back means an erase moves only positions already visited, so k stays valid.
  // Erasing in front of the axis shifts it by one: [2, 1, 3, 1, 5] with axis 4 becomes [2, 1, 3,
  // 5] with axis 3.
  int64_t axis_new = axis;
  // The axis's own dimension stays even when its extent is 1.
  for (int64_t k = rank - 1; k >= 0 && shape_new.size() > 4; --k) {
    if (shape_new[static_cast<size_t>(k)] != 1 || k == axis_new) continue;
    shape_new.erase(shape_new.begin() + k);
    if (k < axis_new) --axis_new;
  }
  // Too few size-1 dimensions were found, so neighbours are multiplied together on either side of
  // the axis, never across it.
  if (shape_new.size() >= 5) {
    Shape shape_a(shape_new.begin(), shape_new.begin() + axis_new),
        shape_b(shape_new.begin() + axis_new + 1, shape_new.end());
    // Three places remain beside the axis. The side behind it shrinks first, down to one
    // dimension; after that the front must hold at least three, so s.back() after the pop always
    // exists. Example: [2, 3, 4, 5, 6, 7] with axis 2 merges [5, 6, 7] to [5, 42], then [210],
    // giving [2, 3, 4, 210].
    while (shape_a.size() + shape_b.size() > 3) {
      Shape& s = shape_b.size() >= 2 ? shape_b : shape_a;
      const int64_t last = s.back();
      s.pop_back();
      s.back() *= last;
    }
    const int64_t d = shape_new[static_cast<size_t>(axis_new)];
    shape_new = shape_a;
    shape_new.push_back(d);
    shape_new.insert(shape_new.end(), shape_b.begin(), shape_b.end());
    // Recomputed from the front part, since merging there moves the axis: in the same shape with
    // axis 5, the front merges to [2, 3, 120], the view is [2, 3, 120, 7] and the axis becomes 3.
    axis_new = static_cast<int64_t>(shape_a.size());
  }

  Patch p(ir);
  input_as(p, nod, 0, shape_new);
  // The recorded shape is restored whether or not ReduceSum keeps the reduced dimension, since
  // only the 1 differs. TopK's indices count along the axis, whose extent the view preserves, so
  // their values need no change.
  for (size_t i = 0; i < o_shapes.size(); ++i)
    if (o_shapes[i]) output_back(p, nod, static_cast<int>(i), *o_shapes[i]);
  if (op == "ReduceSum")
    write_reduce_axes(p, nod, {axis_new});
  else
    set_attr(p.edit(nod), "axis", axis_new);
  return p;
}

}  // namespace vexa::rules
