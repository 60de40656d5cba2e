#include "evaluator/blas.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include <cblas.h>

#include "support/error.h"
#include "support/thread_pool.h"

namespace vexa::session::blas {

namespace {

constexpr const char* kLibrary = "libopenblas.so.0";

// What OpenBLAS maps for each call that runs beside the ones it has buffers for: a buffer of
// 128 MiB and a page in Debian's builds, kept for later calls. Where no such mapping fits, its
// allocator retries for ever; a call that needs one first checks for room for two (the buffer,
// and as much for what other threads map meanwhile or a build with a larger buffer).
constexpr size_t kBufferBytes = (size_t{128} << 20) + 4096;
constexpr size_t kRoomBytes = 2 * kBufferBytes;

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

// The library's calls from this copy of the evaluator in flight, and the buffers OpenBLAS holds
// for them that were made room for (it maps one when more run at once than it has buffers for,
// and keeps it; those it mapped for others are not counted, so that a call may check for room
// it did not need).
std::mutex g_mu;
int g_inside = 0;
int g_buffers = 0;
int g_waiting = 0;
std::condition_variable g_freed;

// Room in the address space for a buffer of the library: a mapping of its kind, made and let go.
bool room_for_buffer() {
  void* p = ::mmap(nullptr, kRoomBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, kRoomBytes);
  return true;
}

// A call of the library: it takes a buffer the library holds where one is free, else room for
// a new one; where there is none, it waits for another call to leave its buffer, and where no
// call runs it fails as an allocation does.
class Call {
 public:
  Call() {
    std::unique_lock lock(g_mu);
    while (g_inside >= g_buffers) {
      if (room_for_buffer()) {
        ++g_buffers;
      } else if (g_inside == 0) {
        throw std::bad_alloc();
      } else {
        ++g_waiting;
        g_freed.wait_for(lock, std::chrono::milliseconds(10));
        --g_waiting;
      }
    }
    ++g_inside;
  }
  ~Call() {
    const std::lock_guard lock(g_mu);
    --g_inside;
    if (g_waiting > 0) g_freed.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// The library opened with the calling thread on one core: its start then counts one core and
// starts no threads of its own (nor maps their buffers). Where another part of the process
// (numpy) opened it first, it is that one.
void* open_library() {
  if (void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return h;
  cpu_set_t was, one;
  bool narrowed = false;
  if (sched_getaffinity(0, sizeof was, &was) == 0) {
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &was))
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &was);) ++cpu;
    if (cpu < CPU_SETSIZE) {
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (narrowed) sched_setaffinity(0, sizeof was, &was);
  return h;
}

// OpenBLAS's threaded builds start a worker per core when another part of the process opens
// them (numpy): those are ended (they would compete with the pool's workers and hold their
// stacks), and every call runs on its caller's thread. The buffers they mapped stay with the
// library, which hands them to later calls (its own release of them would unmap them again at
// exit, whatever lies there by then). Done once: a library on one thread is left as it is.
void quiet(void* handle) {
  auto* threads = reinterpret_cast<int (*)()>(dlsym(handle, "openblas_get_num_threads"));
  if (threads && threads() <= 1) return;
  symbol<void (*)(int)>(handle, "openblas_set_num_threads")(1);
  if (void* shutdown = dlsym(handle, "blas_thread_shutdown_")) reinterpret_cast<int (*)()>(shutdown)();
}

// Loaded once, kept for the process.
const Library& library() {
  static const Library lib = [] {
    void* handle = open_library();
    if (!handle) {
      const char* why = dlerror();
      fail("cannot load the BLAS library {}: {}", kLibrary, why ? why : "unknown error");
    }
    quiet(handle);
    return Library{symbol<decltype(&cblas_sgemm)>(handle, "cblas_sgemm"),
                   symbol<decltype(&cblas_dgemm)>(handle, "cblas_dgemm")};
  }();
  return lib;
}

// Before the pool starts its workers, the library's own threads (where another part of the
// process opened it) end, as library() ends them.
[[maybe_unused]] const bool g_quiet_at_pool_start = (at_pool_start([] {
                                                       if (void* h = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD)) {
                                                         quiet(h);
                                                         dlclose(h);
                                                       }
                                                     }),
                                                     true);

CBLAS_TRANSPOSE op(bool t) { return t ? CblasTrans : CblasNoTrans; }

}  // namespace

void gemm(bool ta, bool tb, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc) {
  const Library& lib = library();
  const Call call;
  lib.sgemm(CblasRowMajor, op(ta), op(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(bool ta, bool tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
          double beta, double* c, int ldc) {
  const Library& lib = library();
  const Call call;
  lib.dgemm(CblasRowMajor, op(ta), op(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace vexa::session::blas
