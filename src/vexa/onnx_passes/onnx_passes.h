// The standard ONNX graph passes, under the names the ONNX optimiser gives them:
//   eliminate_deadend               nodes none of whose outputs is read
//   eliminate_nop_dropout           Dropout of ratio 0 whose mask is unused
//   eliminate_nop_monotone_argmax   Log/Exp/Sqrt (or Softmax/LogSoftmax on the same axis)
//                                   read only by an ArgMax with an explicit axis
//   eliminate_nop_pad               Pad whose pads are all zero
//   eliminate_nop_transpose         Transpose with an identity perm
//   eliminate_unused_initializer    initializers nothing reads (and their graph inputs)
//   fuse_consecutive_concats        Concat read only by a Concat on the same axis
//   fuse_consecutive_log_softmax    Log(Softmax(x)) -> LogSoftmax(x)
//   fuse_consecutive_transposes     Transpose(Transpose(x)) -> one Transpose
//   fuse_matmul_add_bias_into_gemm  Add(MatMul(A, B), C) -> Gemm for 2-D A, B, constant C
//   fuse_transpose_into_gemm        Transpose([1, 0]) feeding Gemm -> transA/transB
//   nop                             nothing
// Graph outputs keep their names: a node whose output is a graph output is removed only
// when the value replacing it can take that name. Passes run in subgraphs too (the
// initializer pass on the main graph only) and read shapes from the model's value infos.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

namespace vexa {

// The pass names above, in that order.
const std::vector<std::string>& onnx_pass_names();

// Runs the passes in the given order, the whole list repeated until a round changes
// nothing, and returns the rewritten model. An unknown pass name throws ValueError before
// anything runs.
onnx::ModelProto optimize(const onnx::ModelProto& model, const std::vector<std::string>& passes);

}  // namespace vexa
