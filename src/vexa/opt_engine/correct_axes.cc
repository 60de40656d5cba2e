// Bias shapes of Gemm, and axes, indices, split sizes, slopes and permutations made
// explicit and non-negative.
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/opt_engine/correct_internal.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa::correct_detail {

namespace {

std::optional<int64_t> rank_of(const IRGraph& ir, const onnx::NodeProto& node) {
  const auto dims = recorded_dims(ir, input_or_empty(node, 0));
  if (!dims) return std::nullopt;
  return static_cast<int64_t>(dims->size());
}

// A negative `axis` attribute plus the rank of input 0; false when it stays (axis not
// negative, or the rank is unknown).
bool fix_neg_axis(Pass& p, onnx::NodeProto& node, int64_t lowest_kept) {
  const int64_t axis = p.ir.get_attr_int(node, "axis");
  if (axis >= lowest_kept) return false;
  const auto rank = rank_of(p.ir, node);
  if (!rank) return false;
  p.ir.set_attr(node, "axis", axis + *rank);
  p.log(node, "correct neg axis param");
  return true;
}

}  // namespace

// Gemm(a, b, [N])  ->  Gemm(a, b, [1, N]); a bias of one column, [M, 1], is repeated to
// one column per output channel, [M, out_ch].
void correct_gemm_bias(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
  if (node.input_size() < 3) return;
  const std::string& c_name = node.input(2);
  const auto c_known = known_shape(ir, c_name);
  if (!c_known) return;
  Shape c_shape = c_known->empty() ? Shape{1} : *c_known;
  if (c_shape.size() == 1) {
    c_shape.insert(c_shape.begin(), 1);
    ir.set_shape(c_name, to_dims(c_shape));
    p.log(node, "correct bias shape");
  }
  if (c_shape.size() < 2 || c_shape[1] != 1) return;
  const auto b_shape = known_shape(ir, node.input(1));
  if (!b_shape || b_shape->size() < 2) return;
  const int64_t out_ch = ir.get_attr_int(node, "transB") ? (*b_shape)[0] : (*b_shape)[1];
  if (out_ch == 1) return;
  const auto c_const = ir.get_const(c_name);
  if (!c_const) return;  // a computed bias keeps its values
  ir.set_const(c_name, tile_array(c_const->reshape(c_shape), {1, out_ch}));
  p.log(node, "correct bias shape");
}

// Concat / Softmax / uxSoftmaxV13 with axis -k  ->  axis rank - k.
void correct_neg_axis(Pass& p, onnx::NodeProto& node) { fix_neg_axis(p, node, 0); }

// Gather: an axis below -1 made non-negative; negative constant indices plus the extent
// of the gathered axis (logged with the axis only).
void correct_gather(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
  fix_neg_axis(p, node, -1);
  const std::string& ind_name = input_or_empty(node, 1);
  const auto indices = ir.get_const(ind_name);
  if (!indices) return;
  const auto ind = indices->to_vector<int64_t>();
  if (std::none_of(ind.begin(), ind.end(), [](int64_t v) { return v < 0; })) return;
  const auto data = known_shape(ir, input_or_empty(node, 0));
  if (!data) return;
  int64_t axis = ir.get_attr_int(node, "axis");
  if (axis < 0) axis += static_cast<int64_t>(data->size());
  if (axis < 0 || axis >= static_cast<int64_t>(data->size())) return;
  const int64_t size = (*data)[static_cast<size_t>(axis)];
  std::vector<int64_t> fixed = ind;
  for (int64_t& v : fixed)
    if (v < 0) v += size;
  ir.set_const(ind_name, Array::from_vector(fixed, indices->shape()).astype(indices->dtype()));
}

// Split: a negative axis made non-negative; in a model without shape sets, missing part
// sizes become equal parts (floor division) in the opset's form.
void correct_split(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
  fix_neg_axis(p, node, 0);
  if (ir.dynamic_shapes) return;
  const auto split = get_split_split(ir, node);
  if (split && !split->empty()) return;
  const auto shape = known_shape(ir, input_or_empty(node, 0));
  int64_t axis = ir.get_attr_int(node, "axis");
  if (!shape || node.output_size() == 0) return;
  if (axis < 0) axis += static_cast<int64_t>(shape->size());
  if (axis < 0 || axis >= static_cast<int64_t>(shape->size())) return;
  const int64_t n = node.output_size();
  set_split_split(ir, node, std::vector<int64_t>(static_cast<size_t>(n), (*shape)[static_cast<size_t>(axis)] / n));
  p.log(node, "correct split param");
}

// PRelu(x, slope[1, C, h, w])  ->  PRelu(x, slope'[C, h, w]) under "<slope>_<i_n>".
void correct_prelu(Pass& p, onnx::NodeProto& node) {
  IRGraph& ir = p.ir;
  const std::string ori_inp1 = input_or_empty(node, 1);
  const auto slope = ir.get_const(ori_inp1);
  if (!slope || slope->ndim() != 4 || slope->dim(0) != 1) return;
  const std::string name = fresh_name(ir, ori_inp1, fmt::format("_{}", p.i_n));
  ir.set_input(node, 1, name);
  ir.set_const(name, slope->reshape(Shape(slope->shape().begin() + 1, slope->shape().end())), false);
  p.copy_qat_record(ori_inp1, name);
  p.log(node, "correct slope param");
}

// Reduce axes [-1]  ->  [rank - 1], written back in the form they were read.
void correct_reduce_axes(Pass& p, onnx::NodeProto& node) {
  auto axes = get_reduce_axes(p.ir, node);
  if (!axes || std::none_of(axes->begin(), axes->end(), [](int64_t a) { return a < 0; })) return;
  const auto rank = rank_of(p.ir, node);
  if (!rank) return;
  for (int64_t& a : *axes)
    if (a < 0) a += *rank;
  set_reduce_axes(p.ir, node, *axes);
  p.log(node, "correct neg axes param");
}

void correct_arg_axis(Pass& p, onnx::NodeProto& node) { fix_neg_axis(p, node, 0); }

// Transpose without perm  ->  perm [rank - 1, ..., 0].
void correct_transpose(Pass& p, onnx::NodeProto& node) {
  if (!is_none(p.ir.get_attr(node, "perm", false))) return;
  const auto rank = rank_of(p.ir, node);
  if (!rank) return;
  std::vector<int64_t> perm;
  for (int64_t k = *rank - 1; k >= 0; --k) perm.push_back(k);
  p.ir.set_attr(node, "perm", perm);
  p.log(node, "correct perm param");
}

}  // namespace vexa::correct_detail
