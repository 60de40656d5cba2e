// The standard passes, each run once over a graph and its subgraphs; each returns the
// number of rewrites it made.
#pragma once

#include "vexa/onnx_passes/pass_graph.h"

namespace vexa::onnx_passes {

// A rewrite tried at node slot `n`; true when it changed the graph.
using NodeRewrite = bool (*)(PassGraph& g, int n);

// Visits the nodes in order, each node's subgraphs first, trying `rewrite` at every node;
// compacts the graph at the end.
int walk(PassGraph& g, NodeRewrite rewrite);

int eliminate_deadend(PassGraph& g);
int eliminate_nop_dropout(PassGraph& g);
int eliminate_nop_monotone_argmax(PassGraph& g);
int eliminate_nop_pad(PassGraph& g);
int eliminate_nop_transpose(PassGraph& g);
int eliminate_unused_initializer(PassGraph& g);
int fuse_consecutive_concats(PassGraph& g);
int fuse_consecutive_log_softmax(PassGraph& g);
int fuse_consecutive_transposes(PassGraph& g);
int fuse_matmul_add_bias_into_gemm(PassGraph& g);
int fuse_transpose_into_gemm(PassGraph& g);

}  // namespace vexa::onnx_passes
