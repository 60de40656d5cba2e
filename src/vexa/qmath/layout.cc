// Per-channel scales and zero points laid out to broadcast against an operator's tensor.
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

using qmath_detail::int_attr;
using qmath_detail::is_recurrent_op;
using qmath_detail::n_directions;

// The tensor and the graph are optional arguments of _adjust_scale_zp, so a layout asks for them
// here only once it really depends on a shape or an attribute. A null pointer then ends in an
// error that names the operand instead of being dereferenced.
const Array& need_tensor(const Array* tensor, std::string_view name) {
  if (!tensor) fail("The layout of the parameters of '{}' needs the tensor", name);
  return *tensor;
}
const IRGraph& need_ir(const IRGraph* ir, std::string_view name) {
  if (!ir) fail("The layout of the parameters of '{}' needs the graph", name);
  return *ir;
}

// ConvTranspose weight [C_in, C_out/group, k...] with `group` strictly between 1 and C_in:
// the entries (group by group, one per position of axis 1) repeated over the C_in/group
// rows of their group, as [C_in, C_out/group, 1...].
Array expand_groups(const Array& v, int64_t group, const Shape& w) {
  // For a weight [4, 3, k, k] with group 2, per is 2 and v holds 6 entries: rows 0 and 1 both read
  // entries 0 to 2, rows 2 and 3 read entries 3 to 5.
  const int64_t rows = w[0], cols = w[1], per = rows / group;
  // The product catches a group that does not divide the rows. Together with the size check it
  // keeps the index (r / per) * cols + c inside v.
  if (per * group != rows || v.size() != group * cols)
    fail("cannot lay {} entries out over the {} groups of a weight of shape {}", v.size(), group, shape_str(w));
  Shape shape(w.size(), 1);
  shape[0] = rows;
  shape[1] = cols;
  Array out(v.dtype(), shape);
  visit_dtype(v.dtype(), [&]<class T>() {
    const T* src = v.data<T>();
    T* dst = out.mutable_data<T>();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < cols; ++c) dst[r * cols + c] = src[(r / per) * cols + c];
  });
  return out;
}

}  // namespace

ScaleZpLayout _adjust_scale_zp(const Array& scale, const Array& zp, const QuantRecord& par, std::string_view name,
                               const Array* tensor, const onnx::NodeProto* node, const IRGraph* ir) {
  // The flat arrays are the default answer: every early return below hands them back unshaped, for
  // an input that is not one the operator's layout covers.
  ScaleZpLayout out{scale, zp, true};
  auto shaped = [&](const Shape& s) {
    out.scale = scale.reshape(s);
    out.zp = zp.reshape(s);
  };
  auto input_is = [&](int i) { return node->input_size() > i && node->input(i) == name; };

  if (get_text(par, qkey::qmethod, name) == qval::channel) {
    if (!node) fail("The per-channel parameters of '{}' need the node that uses it", name);
    const std::string& op = node->op_type();
    if (op == "Conv" || op == "ConvTranspose") {
      if (!input_is(1)) return out;
      const Array& t = need_tensor(tensor, name);
      const int64_t rank = t.ndim();
      if (rank != 4 && rank != 3) fail(logged, "Not support dims = {} in {}({})!", rank, op, node->name());
      int64_t group = -1;
      // Axis 0 of this weight runs over input channels and axis 1 over the outputs of one group.
      // With group strictly between 1 and C_in, an axis of length group cannot broadcast against
      // C_in rows, so the entries are repeated. The two ends need only a reshape: group 1 gives
      // [1, -1, 1, 1], and group 8 on an [8, 1, k, k] weight gives [8, 1, 1, 1].
      if (op == "ConvTranspose") {
        group = int_attr(need_ir(ir, name), *node, "group");
        if (group > 1 && group < t.shape()[0]) {
          out.scale = expand_groups(scale, group, t.shape());
          out.zp = expand_groups(zp, group, t.shape());
          return out;
        }
      }
      Shape s(static_cast<size_t>(rank), 1);
      if (op == "Conv") {
        s[0] = -1;
      } else {
        s[0] = group;
        s[1] = -1;
      }
      shaped(s);
    } else if (op == "Gemm") {
      const bool b_const = input_is(1);
      if (!b_const && !input_is(0)) return out;
      const int64_t trans = int_attr(need_ir(ir, name), *node, b_const ? "transB" : "transA");
      // The output channels of B lie on axis 0 when it is transposed and on axis 1 otherwise. For
      // A the parameters follow its rows, which are axis 0 when it is not transposed.
      const bool column = b_const ? trans == 1 : trans == 0;
      shaped(column ? Shape{-1, 1} : Shape{1, -1});
    } else if (op == "MatMul") {
      // Input 1 is tested first, so a tensor that feeds both operands is laid out as B.
      const bool b_input = input_is(1);
      if (!b_input && !input_is(0)) return out;
      const Array& t = need_tensor(tensor, name);
      // A takes its parameters on the second axis from the end, so a tensor with one axis would
      // put the index below before the start of the shape.
      if (!b_input && t.ndim() < 2) fail("MatMul('{}'): the input A '{}' has fewer than 2 axes", node->name(), name);
      Shape s(static_cast<size_t>(t.ndim()), 1);
      if (s.empty()) fail("MatMul('{}'): the input '{}' has no axes", node->name(), name);
      // A tensor [2, 5, 7] gets [1, 1, 7] as B, one entry per column, and [1, 5, 1] as A, one
      // entry per row.
      s[s.size() - (b_input ? 1 : 2)] = -1;
      shaped(s);
      out.use_nativeops = false;
    } else if (is_recurrent_op(op)) {
      const int64_t n_dir = n_directions(need_ir(ir, name), *node);
      const int n_in = node->input_size();
      if (input_is(1) || input_is(2)) {
        // Entries are stored direction after direction: 16 entries with two directions become [2,
        // 8, 1]. Parameters then vary along two axes, so use_nativeops holds for a single
        // direction only.
        shaped({n_dir, -1, 1});
        out.use_nativeops = n_dir == 1;
      } else if (n_in > 3 && input_is(3)) {
        shaped({n_dir, -1});
        out.use_nativeops = n_dir == 1;
      } else if (n_in > 7 && input_is(7)) {
        // A bidirectional peephole [2, 3H] takes one row per direction, as the bias does.
        shaped({n_dir, -1});
        out.use_nativeops = n_dir == 1;
      }
    } else {
      fail(logged, "Unsupport op_type {} for channel for '{}'", op, node->name());
    }
    return out;
  }

  // Per layer: the two parameters of a recurrent bias spread over its row (Wb, then Rb).
  if (node && is_recurrent_op(node->op_type()) && node->input_size() > 3 && node->input(3) == name) {
    const Array& t = need_tensor(tensor, name);
    if (t.ndim() < 2) fail("The recurrent bias '{}' has fewer than 2 axes", name);
    if (scale.size() < 2 || zp.size() < 2)
      fail("The per-layer parameters of the recurrent bias '{}' need two entries", name);
    // With a row of 8, positions 0 to 3 take entry 0 and positions 4 to 7 take entry 1. The
    // leading axis of 1 lets both directions share that row.
    const int64_t shape1 = t.shape()[1], half = shape1 / 2;
    // The spread arrays, zero points included, take the tensor's own float type, or float32 when
    // the tensor holds integers.
    const DType dt = is_float_dtype(t.dtype()) ? t.dtype() : DType::float32;
    auto spread = [&](const Array& v) {
      const std::vector<double> e = v.to_vector<double>();
      Array d(DType::float64, {1, shape1});
      for (int64_t i = 0; i < shape1; ++i) d.mutable_data<double>()[i] = e[i < half ? 0 : 1];
      return d.astype(dt);
    };
    out.scale = spread(scale);
    out.zp = spread(zp);
  }
  return out;
}

}  // namespace vexa
