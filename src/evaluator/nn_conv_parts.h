// Convolutions over few output pixels with long patches (ResNet's 3x3 layers with 7x7
// outputs) as the product of their patches and the packed weights, shared out by output
// panels and parts of the inner dimension.
#pragma once

#include "evaluator/nn_gemm.h"

namespace vexa::session::nn {

// Whether the product of `a`'s patches and `b` has rows too few to share out by rows and
// panels alone and inner blocks enough to cut into parts (undilated kernels only).
bool parts_suit(const Patches& a, const PackedMatrix& b);

// y (rows x b.n, rows `ldy` apart) = a's patches x b with the epilogue (its rows_done is not
// called). Each job takes one panel of 16 columns and one part of the inner blocks over every
// row, into a buffer of the part's own; the job that ends a panel's last part adds the parts
// in order, with the bias, the sum and the activation. The parts follow from the shape alone,
// so the values do not depend on the thread count.
void parts_product(const Patches& a, const PackedMatrix& b, const GemmEpilogue& e, float* y, int64_t ldy);

}  // namespace vexa::session::nn
