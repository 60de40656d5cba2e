#include "evaluator/blas.h"

#include <dlfcn.h>

#include <cblas.h>

#include "support/error.h"

namespace vexa::session::blas {

namespace {

constexpr const char* kLibrary = "libopenblas.so.0";

struct Library {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&cblas_dgemm) dgemm = nullptr;
};

template <class F>
F symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (!p) fail("the BLAS library {} has no {}", kLibrary, name);
  return reinterpret_cast<F>(p);
}

// Loaded once, kept for the process. OpenBLAS's threaded builds start a worker per core when
// they load; those are ended at once (they would spin and hold their stacks), and the
// library runs every call on its caller's thread.
const Library& library() {
  static const Library lib = [] {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      fail("cannot load the BLAS library {}: {}", kLibrary, why ? why : "unknown error");
    }
    symbol<void (*)(int)>(handle, "openblas_set_num_threads")(1);
    if (void* shutdown = dlsym(handle, "blas_thread_shutdown_")) reinterpret_cast<int (*)()>(shutdown)();
    return Library{symbol<decltype(&cblas_sgemm)>(handle, "cblas_sgemm"),
                   symbol<decltype(&cblas_dgemm)>(handle, "cblas_dgemm")};
  }();
  return lib;
}

CBLAS_TRANSPOSE op(bool t) { return t ? CblasTrans : CblasNoTrans; }

}  // namespace

void gemm(bool ta, bool tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc) {
  library().sgemm(CblasRowMajor, op(ta), op(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(bool ta, bool tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc) {
  library().dgemm(CblasRowMajor, op(ta), op(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace vexa::session::blas
