// Nodes fused into the kernel of the node before them, so that the values between them are
// never written out: a convolution with the Add and the activation that follow it (SiLU as
// Sigmoid and Mul, GELU as exporters write it included), a matrix
// product with its bias Add and its activation (GELU as exporters write it included), the
// layer normalisation exporters decompose into nodes after its first ReduceMean, a
// BatchNormalization with the Relu after it, an InstanceNormalization with GroupNorm's
// Reshape back into channels, the per-channel Mul and Add and the Relu or SiLU after it.
//
// The evaluator asks fusion_group() once per node when it compiles a graph; a run uses a
// group only when none of its inner values is requested. The head's kernel reads the steps
// with chain_post_ops() and, when it cannot compute them, leaves them to the evaluator.
// After a convolution the activation may also be a HardSigmoid. After a Concat, the MaxPool
// that reads it alone or the channel shuffle (Reshape, Transpose, Reshape) after it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "evaluator/kernel.h"

namespace vexa::session {

// What the matcher sees of a graph.
struct FusionGraph {
  std::vector<const onnx::NodeProto*> nodes;                    // topological order
  std::function<std::vector<int>(const std::string&)> readers;  // nodes reading a value
  std::function<bool(const std::string&)> escapes;              // a graph output or read by a sub-graph
};

// The nodes (indices, in order) fused after `head`; empty when none. Every value between
// the head and the last member is read by members only.
std::vector<int> fusion_group(const FusionGraph& g, int head);

// The fused steps of a kernel as oneDNN post-operations on the head's output: an optional
// sum of the operand at inputs[operand] of step `add_step` (same shape as the output), then
// optional element-wise operations in order.
struct ChainPostOps {
  struct Eltwise {
    dnnl::algorithm alg;
    float alpha = 0.0f, beta = 0.0f;
    // HardSigmoid, max(0, min(1, alpha x + beta)) (`alg` undef): oneDNN has no such
    // post-operation, so that only our own kernels apply it.
    bool hard_sigmoid = false;
  };
  std::optional<size_t> add_step;
  size_t add_operand = 0;
  std::vector<Eltwise> eltwise;
  // A bias Add read as the product's per-column bias (matrix products only).
  std::optional<size_t> bias_step;
  size_t bias_operand = 0;
};

// The steps read as post-operations, or none when some step does not fit (a broadcast
// operand, a non-constant activation bound, an unknown pattern). `head_output` is the
// head's output name; `out_shape` the head's output shape; `bias_allowed` lets an Add of a
// (N,) operand become the bias of a matrix product with N columns.
std::optional<ChainPostOps> chain_post_ops(const std::vector<FusedStep>& steps, const std::string& head_output,
                                           const Shape& out_shape, bool bias_allowed);

// A layer normalisation over the last axis as exporters decompose it, its ReduceMean the
// head: y = (x - mean) / sqrt(mean((x - mean)^2) + eps), times `scale` and plus `bias` when
// the chain goes on to them (each of `cols` values).
struct DecomposedLayerNorm {
  float eps = 0.0f;
  const Array* scale = nullptr;
  const Array* bias = nullptr;
};

// The steps after `head` read as that normalisation of an input of rank `rank` whose last
// axis holds `cols` values; none when some step does not fit (another exponent or axis, a
// non-scalar epsilon, a scale or bias of another shape).
std::optional<DecomposedLayerNorm> decomposed_layer_norm(const onnx::NodeProto& head,
                                                         const std::vector<FusedStep>& steps, int64_t rank,
                                                         int64_t cols);

dnnl::post_ops to_post_ops(const ChainPostOps& chain, bool with_sum);

}  // namespace vexa::session
