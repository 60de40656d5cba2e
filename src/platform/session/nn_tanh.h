// Hyperbolic tangent of float rows on AVX2, equal bit for bit to the C library's tanhf (its
// argument reduction, polynomial and rounding steps done lane-wise in the same order, without
// fused multiply-adds); the recurrent layers' fast path applies it to their gates.
#pragma once

#include <cstdint>

namespace vexa::session::nn {

// v[i] = tanhf(v[i]) for i < n; AVX2 machines only (has_avx2_fma()).
void tanh_rows(float* v, int64_t n);

}  // namespace vexa::session::nn
