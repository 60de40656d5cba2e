// The system's matrix-multiply operator uxMatMul: A [bA, K, 1, N] and B [bB, K, 1, M] give
// [b, N, 1, M], out[b, n, 0, m] = sum over k of A[b, k, 0, n] * B[b, k, 0, m], with an
// optional third input C added ("add") or multiplied in ("mul").
#include "evaluator/broadcast.h"
#include "evaluator/nn_common.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/kernels.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::kernels {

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

}  // namespace

ShapeInferResult uxMatMul_shape_infer(IRGraph&, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<std::optional<DType>>& in_dtypes) {
  if (in_shapes.size() < 2 || in_dtypes.empty())
    fail("{}('{}'): needs two input shapes, {} given", node.op_type(), node.name(), in_shapes.size());
  const DimList& a = in_shapes[0];
  const DimList& b = in_shapes[1];
  check_4d(node, "A", a.size(), dims_str(a));
  check_4d(node, "B", b.size(), dims_str(b));
  // An A of batch 1 is used for every batch of B.
  const Dim batch = a[0] == 1 ? b[0] : a[0];
  return ShapeInferResult{{{batch, a[3], 1, b[3]}}, {in_dtypes[0]}};
}

std::vector<Array> uxMatMul_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                  OrderedMap<std::string, Array>&, const QuantTab*) {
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
  if (inputs.size() > 2) {
    if (c_type == "add") return {add(y, inputs[2], session::kPool)};
    if (c_type == "mul") return {multiply(y, inputs[2], session::kPool)};
    fail(logged, "Unsupport c_type = {}", c_type);
  }
  return {y};
}

}  // namespace vexa::kernels
