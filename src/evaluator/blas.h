// The BLAS products the reference kernels call, from OpenBLAS loaded on first use. Loaded
// with the program, the library would put its thread-local storage (60 KB) into every thread
// the process starts, the pool's workers included, whether or not they ever call it; loaded
// later, only threads that call into it get that storage. It runs on one thread: the pool
// splits the products.
#pragma once

namespace vexa::session::blas {

// Row-major C = alpha * op(A) op(B) + beta * C, as cblas_sgemm and cblas_dgemm.
void gemm(bool ta, bool tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc);
void gemm(bool ta, bool tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc);

}  // namespace vexa::session::blas
