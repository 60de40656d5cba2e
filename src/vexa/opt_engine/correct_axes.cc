// Bias shapes of Gemm, and axes, indices, split sizes, slopes and permutations made
// explicit and non-negative.
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/opt_engine/correct_internal.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa::correct_detail {

namespace {

std::optional<int64_t> rank_of(const IRGraph& ir, const onnx::NodeProto& node) {
  return rules::recorded_shape(ir, input_or_empty(node, 0)).rank();
}

// A negative `axis` attribute plus the rank of input 0; nothing when it stays (axis not
// negative, or the rank is unknown).
void fix_neg_axis(const Step& s, Correction& c, int64_t lowest_kept) {
  const int64_t axis = s.ir.get_attr_int(c.now(s.node), "axis");
  if (axis >= lowest_kept) return;
  const auto rank = rank_of(s.ir, s.node);
  if (!rank) return;
  rules::set_attr(c.edit(s.node), "axis", axis + static_cast<int64_t>(*rank));
  c.log(s.node, "correct neg axis param");
}

}  // namespace

// Gemm(a, b, [N])  ->  Gemm(a, b, [1, N]); a bias of one column, [M, 1], is repeated to
// one column per output channel, [M, out_ch].
Correction correct_gemm_bias(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  if (node.input_size() < 3) return c;
  const std::string& c_name = node.input(2);
  const auto c_known = known_sizes(ir, c_name);
  if (!c_known) return c;
  Shape c_shape = c_known->empty() ? Shape{1} : *c_known;
  bool reshaped = false;
  if (c_shape.size() == 1) {
    c_shape.insert(c_shape.begin(), 1);
    reshaped = true;
    c.log(node, "correct bias shape");
  }
  // The value infos take the rank-2 shape; a bias repeated below takes its own.
  const auto finish = [&] {
    if (reshaped) c.patch.set_shape(c_name, to_dims(c_shape));
    return std::move(c);
  };
  if (c_shape.size() < 2 || c_shape[1] != 1) return finish();
  const auto b_shape = known_sizes(ir, node.input(1));
  if (!b_shape || b_shape->size() < 2) return finish();
  const int64_t out_ch = ir.get_attr_int(node, "transB") ? (*b_shape)[0] : (*b_shape)[1];
  if (out_ch == 1) return finish();
  const auto c_const = ir.get_const(c_name);
  if (!c_const) return finish();  // a computed bias keeps its values
  c.patch.set_const(c_name, tile_array(c_const->reshape(c_shape), {1, out_ch}));
  c.log(node, "correct bias shape");
  return c;
}

// Concat / Softmax / uxSoftmaxV13 with axis -k  ->  axis rank - k.
Correction correct_neg_axis(const Step& s) {
  Correction c(s.ir);
  fix_neg_axis(s, c, 0);
  return c;
}

// Gather: an axis below -1 made non-negative; negative constant indices plus the extent
// of the gathered axis where every shape set gives it one length (logged with the axis only).
Correction correct_gather(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  fix_neg_axis(s, c, -1);
  const std::string& ind_name = input_or_empty(node, 1);
  const auto indices = ir.get_const(ind_name);
  if (!indices) return c;
  const auto ind = indices->to_vector<int64_t>();
  if (std::none_of(ind.begin(), ind.end(), [](int64_t v) { return v < 0; })) return c;
  const auto data = known_sizes(ir, input_or_empty(node, 0));
  if (!data) return c;
  int64_t axis = ir.get_attr_int(c.now(node), "axis");
  if (axis < 0) axis += static_cast<int64_t>(data->size());
  if (axis < 0 || axis >= static_cast<int64_t>(data->size())) return c;
  const int64_t size = (*data)[static_cast<size_t>(axis)];
  // An axis whose length differs between the shape sets keeps its indices counted from the
  // end: one length would make them name other elements, or none, in the other sets.
  if (ir.dynamic_shapes)
    if (const auto it = ir.dynamic_shapes->find(input_or_empty(node, 0)); it != ir.dynamic_shapes->end())
      for (const std::optional<DimList>& dims : it->second)
        if (!dims || dims->size() != data->size() || (*dims)[static_cast<size_t>(axis)] != Dim(size)) return c;
  std::vector<int64_t> fixed = ind;
  for (int64_t& v : fixed)
    if (v < 0) v += size;
  c.patch.set_const(ind_name, Array::from_vector(fixed, indices->shape()).astype(indices->dtype()));
  return c;
}

// Split: a negative axis made non-negative; in a model without shape sets, missing part
// sizes become equal parts (floor division) in the opset's form.
Correction correct_split(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  fix_neg_axis(s, c, 0);
  if (ir.dynamic_shapes) return c;
  const auto split = get_split_split(ir, c.now(node));
  if (split && !split->empty()) return c;
  const auto shape = known_sizes(ir, input_or_empty(node, 0));
  int64_t axis = ir.get_attr_int(c.now(node), "axis");
  if (!shape || node.output_size() == 0) return c;
  if (axis < 0) axis += static_cast<int64_t>(shape->size());
  if (axis < 0 || axis >= static_cast<int64_t>(shape->size())) return c;
  const int64_t n = node.output_size();
  rules::write_split(c.patch, node,
                     std::vector<int64_t>(static_cast<size_t>(n), (*shape)[static_cast<size_t>(axis)] / n));
  c.log(node, "correct split param");
  return c;
}

// PRelu(x, slope[1, C, h, w])  ->  PRelu(x, slope'[C, h, w]) under "<slope>_<i_n>".
Correction correct_prelu(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const std::string& ori_inp1 = input_or_empty(node, 1);
  const auto slope = ir.get_const(ori_inp1);
  if (!slope || slope->ndim() != 4 || slope->dim(0) != 1) return c;
  const std::string name = c.patch.node_name(ori_inp1, fmt::format("_{}", s.i_n));
  c.edit(node).set_input(1, name);
  c.patch.set_const(name, slope->copy().reshape(Shape(slope->shape().begin() + 1, slope->shape().end())));
  if (s.qat_inf) c.patch.duplicate_record(name, ori_inp1);
  c.log(node, "correct slope param");
  return c;
}

// Reduce axes [-1]  ->  [rank - 1], written back in the form they were read.
Correction correct_reduce_axes(const Step& s) {
  Correction c(s.ir);
  auto axes = get_reduce_axes(s.ir, s.node);
  if (!axes || std::none_of(axes->begin(), axes->end(), [](int64_t a) { return a < 0; })) return c;
  const auto rank = rank_of(s.ir, s.node);
  if (!rank) return c;
  for (int64_t& a : *axes)
    if (a < 0) a += static_cast<int64_t>(*rank);
  rules::write_reduce_axes(c.patch, s.node, *axes);
  c.log(s.node, "correct neg axes param");
  return c;
}

Correction correct_arg_axis(const Step& s) { return correct_neg_axis(s); }

// Transpose without perm  ->  perm [rank - 1, ..., 0].
Correction correct_transpose(const Step& s) {
  Correction c(s.ir);
  if (!is_none(s.ir.get_attr(s.node, "perm", false))) return c;
  const auto rank = rank_of(s.ir, s.node);
  if (!rank) return c;
  std::vector<int64_t> perm;
  for (int64_t k = static_cast<int64_t>(*rank) - 1; k >= 0; --k) perm.push_back(k);
  rules::set_attr(c.edit(s.node), "perm", perm);
  c.log(s.node, "correct perm param");
  return c;
}

}  // namespace vexa::correct_detail
