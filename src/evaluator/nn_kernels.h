// The nn kernels, gathered by nn_registry.cc into the family table.
#pragma once

#include "evaluator/kernel.h"

namespace vexa::session::nn {

// nn_conv.cc
void conv(KernelContext& ctx);
void conv_transpose(KernelContext& ctx);
void conv_integer(KernelContext& ctx);
void qlinear_conv(KernelContext& ctx);

// nn_matmul.cc
void matmul(KernelContext& ctx);
// Inputs 2 and 3 are the zero points of inputs 0 and 1; the sums of the centred products go out as
// int32, unscaled.
void matmul_integer(KernelContext& ctx);
// Forms the same int32 sums as matmul_integer, then multiplies them by a_scale * b_scale / y_scale
// and adds y's zero point. The inputs run value, scale, zero point for a and then for b, followed
// by y's scale and zero point.
void qlinear_matmul(KernelContext& ctx);
// The plain path takes matrices only, without batch dimensions.
void gemm_op(KernelContext& ctx);
// The labels are worked out and checked before either path runs, so a malformed equation fails the
// same way on both.
void einsum(KernelContext& ctx);
// Eliminates in double and converts back to the input's float type; the output drops the last two
// axes.
void det(KernelContext& ctx);

// nn_pool.cc
void max_pool(KernelContext& ctx);
void average_pool(KernelContext& ctx);
void lp_pool(KernelContext& ctx);
void global_average_pool(KernelContext& ctx);
void global_max_pool(KernelContext& ctx);
void global_lp_pool(KernelContext& ctx);
void max_roi_pool(KernelContext& ctx);
void max_unpool(KernelContext& ctx);
void roi_align_10(KernelContext& ctx);
void roi_align_16(KernelContext& ctx);

// nn_norm.cc
void batch_normalization(KernelContext& ctx);
void instance_normalization(KernelContext& ctx);
void lp_normalization(KernelContext& ctx);
void layer_normalization(KernelContext& ctx);
void lrn(KernelContext& ctx);
void mean_variance_normalization(KernelContext& ctx);
void softmax_1(KernelContext& ctx);
void softmax_13(KernelContext& ctx);
void log_softmax_1(KernelContext& ctx);
void log_softmax_13(KernelContext& ctx);
void hardmax_1(KernelContext& ctx);
void hardmax_13(KernelContext& ctx);
void dropout(KernelContext& ctx);

// nn_rnn.cc
void rnn(KernelContext& ctx);
void gru(KernelContext& ctx);
void lstm(KernelContext& ctx);

// nn_quant.cc
void quantize_linear(KernelContext& ctx);
void dequantize_linear(KernelContext& ctx);
void dynamic_quantize_linear(KernelContext& ctx);

// nn_signal.cc
void dft(KernelContext& ctx);
void stft(KernelContext& ctx);
void hann_window(KernelContext& ctx);
void hamming_window(KernelContext& ctx);
void blackman_window(KernelContext& ctx);
void mel_weight_matrix(KernelContext& ctx);

// nn_vision.cc
void non_max_suppression(KernelContext& ctx);
void grid_sample(KernelContext& ctx);

}  // namespace vexa::session::nn
