// Table of the nn kernel family: one row per operator version whose semantics differ.
#include "evaluator/kernel.h"
#include "evaluator/nn_kernels.h"

namespace vexa::session {

namespace {

using namespace nn;

constexpr KernelEntry kNnKernels[] = {
    // Convolutions and products.
    {"Conv", 1, conv, true},
    {"ConvTranspose", 1, conv_transpose, true},
    {"ConvInteger", 10, conv_integer},
    {"QLinearConv", 10, qlinear_conv},
    {"MatMul", 1, matmul},
    {"MatMulInteger", 10, matmul_integer},
    {"QLinearMatMul", 10, qlinear_matmul},
    {"Gemm", 1, gemm_op},
    {"Einsum", 12, einsum},
    {"Det", 11, det},
    // Pooling.
    {"MaxPool", 1, max_pool, true},
    {"AveragePool", 1, average_pool, true},
    {"LpPool", 1, lp_pool},  // p is a float before version 2, an int after: read by type
    {"GlobalAveragePool", 1, global_average_pool, true},
    {"GlobalMaxPool", 1, global_max_pool, true},
    {"GlobalLpPool", 1, global_lp_pool},
    {"MaxRoiPool", 1, max_roi_pool},
    {"MaxUnpool", 9, max_unpool},
    {"RoiAlign", 10, roi_align_10},  // no half-pixel shift
    {"RoiAlign", 16, roi_align_16},  // coordinate_transformation_mode, half_pixel by default
    // Normalizations and the softmax family.
    {"BatchNormalization", 1, batch_normalization, true},        // channels-last on the fast path
    {"InstanceNormalization", 1, instance_normalization, true},  // channels-last on the fast path
    {"LayerNormalization", 17, layer_normalization},
    {"LpNormalization", 1, lp_normalization},
    {"LRN", 1, lrn},
    {"MeanVarianceNormalization", 9, mean_variance_normalization},
    {"Softmax", 1, softmax_1},    // over the flattened dimensions from axis
    {"Softmax", 13, softmax_13},  // along one axis
    {"LogSoftmax", 1, log_softmax_1},
    {"LogSoftmax", 13, log_softmax_13},
    {"Hardmax", 1, hardmax_1},
    {"Hardmax", 13, hardmax_13},
    {"Dropout", 1, dropout},
    // Recurrent layers.
    {"RNN", 1, rnn},
    {"GRU", 1, gru},
    {"LSTM", 1, lstm},
    // Quantization.
    {"QuantizeLinear", 10, quantize_linear},
    {"DequantizeLinear", 10, dequantize_linear},
    {"DynamicQuantizeLinear", 11, dynamic_quantize_linear},
    // Signal processing.
    {"DFT", 17, dft},
    {"STFT", 17, stft},
    {"HannWindow", 17, hann_window},
    {"HammingWindow", 17, hamming_window},
    {"BlackmanWindow", 17, blackman_window},
    {"MelWeightMatrix", 17, mel_weight_matrix},
    // Detection and sampling.
    {"NonMaxSuppression", 10, non_max_suppression},
    {"GridSample", 16, grid_sample},
};

}  // namespace

std::span<const KernelEntry> nn_kernels() { return kNnKernels; }

}  // namespace vexa::session
