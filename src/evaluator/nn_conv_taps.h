// Dilated convolutions on images small against their dilation (3x3 layers of rate 12 to 36
// over 14x14) as one product per tap, over the output pixels whose input under that tap lies
// inside the image: most taps read padding alone there.
#pragma once

#include <vector>

#include "evaluator/nn_gemm.h"

namespace vexa::session::nn {

// Whether a dilated 2-D convolution's taps read the image for at most half of its pairs of
// output pixel and tap.
bool taps_suit(const Patches& a);

// y (the patches' rows x m, rows `ldy` apart) = a's patches x the weights (per tap, finite),
// with the epilogue (its rows_done not called). An output starts from the bias (and the sum
// but with sum_last), adds the products of its taps inside the image in tap order, each over
// the channels in order, then the sum with sum_last and the activation: the packed product's
// sums with the padding's zero products left out. The values do not depend on the threads.
void tap_product(const Patches& a, const std::vector<PackedMatrix>& taps, const GemmEpilogue& e, float* y, int64_t ldy);

}  // namespace vexa::session::nn
