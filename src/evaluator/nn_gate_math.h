// The recurrent layers' gate functions on float rows with AVX2, equal bit for bit to the C
// library's: the argument reduction, polynomial and rounding steps of its tanhf and expf done
// lane-wise in the same order (fused multiply-adds exactly where the library has them).
#pragma once

#include <cstdint>

namespace vexa::session::nn {

// v[i] = tanhf(v[i]) for i < n; AVX2 machines only (has_avx2_fma()), sixteen lanes at a time
// with AVX-512F.
void tanh_rows(float* v, int64_t n);
// v[i] = 1 / (1 + expf(-v[i])) for i < n; AVX2 machines with FMA only (has_avx2_fma()).
void sigmoid_rows(float* v, int64_t n);

}  // namespace vexa::session::nn
