// The system's matrix-multiply operator uxMatMul: A [bA, K, 1, N] and B [bB, K, 1, M] give
// [b, N, 1, M], out[b, n, 0, m] = sum over k of A[b, k, 0, n] * B[b, k, 0, m], with an
// optional third input C added ("add") or multiplied in ("mul").
#include "evaluator/broadcast.h"
#include "evaluator/nn_common.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/intermediates.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::kernels {

using namespace op_ext_detail;

namespace {

void check_4d(const onnx::NodeProto& node, const char* what, size_t rank, const std::string& shape) {
  if (rank != 4) fail("{}('{}'): input {} of shape {} is not 4-D", node.op_type(), node.name(), what, shape);
}

// Per output batch i: Y[i] = A[ai]^T * B[bi], A held K x N, B K x M, Y N x M. BLAS reads A
// transposed in place (tiles of Y on the pool), which beats turning A around first: A is
// the largest operand.
template <class T>
Array batched_at_b(int64_t n, int64_t k, int64_t m, const Array& a, const Array& b, int64_t ba, int64_t bb,
                   int64_t batch) {
  Array out = Array::uninitialized(a.dtype(), {batch, n, 1, m});
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* py = out.mutable_data<T>();
  for (int64_t i = 0; i < batch; ++i)
    session::nn::gemm<T>(true, false, n, m, k, T(1), pa + (ba == 1 ? 0 : i) * k * n, n, pb + (bb == 1 ? 0 : i) * k * m,
                         m, T(0), py + i * n * m, m);
  return out;
}

// The batch of an operand as the kernel reads it: its size over the K x cols matrix it holds,
// which is lead x mid when `k` is its own dimension 1; none when not known.
Dim operand_batch(const onnx::NodeProto& node, const DimList& s, const Dim& k, const Dim& cols, bool own_k) {
  const auto product = [](const Dim& x, const Dim& y) -> Dim {
    if (x == Dim(1)) return y;
    if (y == Dim(1)) return x;
    if (x.has_value() && y.has_value()) return x.value() * y.value();
    return {};
  };
  if (k.has_value() && cols.has_value() && k.value() * cols.value() == 0)
    fail("{}('{}'): an operand of shape {} holds no K x {} matrix (K = {})", node.op_type(), node.name(), dims_str(s),
         cols.repr(), k.repr());
  const Dim lead = product(s[0], s[2]);
  if (own_k) return lead;
  if (!(lead.has_value() && s[1].has_value() && k.has_value())) return {};
  const int64_t held = lead.value() * s[1].value();
  if (held % k.value() != 0)
    fail("{}('{}'): A of shape {} does not hold whole K x N matrices (K = {})", node.op_type(), node.name(),
         dims_str(s), k.value());
  return held / k.value();
}

}  // namespace

// As the kernel: N from A, K and M from B, each operand's batch its size over its matrix,
// a batch of 1 used for every batch of the other; C broadcasts against the product.
ShapeInferResult uxMatMul_shape_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes) {
  if (in_shapes.size() < 2 || in_dtypes.size() < 2)
    fail("{}('{}'): needs two input shapes, {} given", node.op_type(), node.name(), in_shapes.size());
  const DimList& a = in_shapes[0];
  const DimList& b = in_shapes[1];
  check_4d(node, "A", a.size(), dims_str(a));
  check_4d(node, "B", b.size(), dims_str(b));
  const Dim& k = b[1];
  const bool one_k = a[1] == k && (k.has_value() || (k.is_symbol() && !k.symbol().empty()));
  const Dim ba = operand_batch(node, a, k, a[3], one_k);
  const Dim bb = operand_batch(node, b, k, b[3], true);
  if (ba.has_value() && bb.has_value() && ba != bb && ba != Dim(1) && bb != Dim(1))
    fail("{}('{}'): batches {} and {} of inputs {} and {} do not broadcast", node.op_type(), node.name(), ba.value(),
         bb.value(), dims_str(a), dims_str(b));
  const DimList batch = broadcast_dims(node_what(node), {ba}, {bb});
  DimList y{batch[0], a[3], 1, b[3]};
  std::optional<DType> dtype;
  if (in_dtypes[0] && in_dtypes[1]) dtype = promote_types(*in_dtypes[0], *in_dtypes[1]);
  if (in_shapes.size() > 2) {
    y = broadcast_dims(node_what(node), y, in_shapes[2]);
    if (dtype && in_dtypes.size() > 2)
      dtype = in_dtypes[2] ? std::optional(promote_types(*dtype, *in_dtypes[2])) : std::nullopt;
  }
  return ShapeInferResult{{y}, {dtype}};
}

std::vector<Array> uxMatMul_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>& inters, const QuantTab*) {
  if (inputs.size() < 2) fail("{}('{}'): needs two inputs, {} given", node.op_type(), node.name(), inputs.size());
  const Array& a = inputs[0];
  const Array& b = inputs[1];
  check_4d(node, "A", a.shape().size(), shape_str(a.shape()));
  check_4d(node, "B", b.shape().size(), shape_str(b.shape()));
  const int64_t n = a.dim(3), k = b.dim(1), m = b.dim(3);
  if (k * n == 0 || k * m == 0 || a.size() % (k * n) != 0 || b.size() % (k * m) != 0)
    fail("{}('{}'): inputs of shapes {} and {} do not hold whole K x N and K x M matrices (K = {})", node.op_type(),
         node.name(), shape_str(a.shape()), shape_str(b.shape()), k);
  const int64_t ba = a.size() / (k * n), bb = b.size() / (k * m);
  if (ba != bb && ba != 1 && bb != 1)
    fail("{}('{}'): batches {} and {} of inputs {} and {} do not broadcast", node.op_type(), node.name(), ba, bb,
         shape_str(a.shape()), shape_str(b.shape()));
  const int64_t batch = ba == 1 ? bb : ba;

  const DType dtype = promote_types(a.dtype(), b.dtype());
  const std::string what = fmt::format("{}('{}')", node.op_type(), node.name());
  Array y = visit_dtype<kUxMatMulTypes>(
      dtype,
      [&]<class T>() {
        const DType ct = compute_dtype(dtype);
        const Array ac = a.dtype() == ct ? a : a.astype(ct);
        const Array bc = b.dtype() == ct ? b : b.astype(ct);
        const Array out = batched_at_b<T>(n, k, m, ac, bc, ba, bb, batch);
        return ct == dtype ? out : out.astype(dtype);
      },
      what);

  const std::string c_type = ir.get_attr_str(node, "c_type");
  // A calibration that measures the product before C names it in "q_matmul"; the product is
  // recorded, never fake-quantised.
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == "q_matmul") quant_intermediate(ir, node, "q_matmul", y, &inters, nullptr);
  if (inputs.size() > 2) {
    if (c_type == "add") return {add(y, inputs[2], session::kPool)};
    if (c_type == "mul") return {multiply(y, inputs[2], session::kPool)};
    fail(logged, "Unsupport c_type = {}", c_type);
  }
  return {y};
}

}  // namespace vexa::kernels
