#include "support/thread_pool.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/array.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_POOL_ASAN 1
#endif
#endif

namespace vexa {

namespace {

thread_local bool t_in_chunk = false;
thread_local bool t_caller_only = false;

// The pool of the library that loaded this one, where it handed it over (take_pool).
std::atomic<const PoolHooks*> g_taken{nullptr};

// The cores the process may run on.
int64_t usable_cores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    cores = static_cast<unsigned>(CPU_COUNT(&set));
  return cores;
}

// The C library gives each thread that allocates an arena of its own, up to eight a core, each
// a reservation of 64 MiB of address space that it keeps: a process whose libraries start threads
// of their own (numpy's BLAS, torch's) reserved gigabytes it never used. The arenas are capped
// at the pool's threads and two more (a kept thread's, and the process's first thread's where
// another calls), which keeps one for each thread of a loop (fewer slowed MobileNetV2 at 15
// threads from 2.0 to 4.5 ms with 8, 13 ms with 1); a cap the process sets itself
// (MALLOC_ARENA_MAX, GLIBC_TUNABLES) stays.
void cap_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
  mallopt(M_ARENA_MAX, static_cast<int>(default_threads(std::getenv("OMP_NUM_THREADS"), usable_cores()) + 2));
}
[[maybe_unused]] const bool g_arenas_capped = (cap_malloc_arenas(), true);

// What runs before the pool starts its first worker (at_pool_start), and whether it has.
struct StartHooks {
  std::mutex mu;
  std::vector<void (*)()> fns;
  bool started = false;
};
StartHooks& start_hooks() {
  static StartHooks* hooks = new StartHooks;  // never destroyed: registered from static initialisers
  return *hooks;
}

// Chunk i of a loop: a plain call, so that posting a loop allocates nothing.
struct Task {
  void (*call)(const void* context, int64_t i);
  const void* context;
  void operator()(int64_t i) const { call(context, i); }
};

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() holds or `budget` has passed; true when done() holds. Past `busy` the
// spinning thread offers its core between checks (sched_yield), so that on a loaded host a
// spinning worker does not keep a ready thread of the same run (the caller between two nodes)
// or of another process off it; on an idle core the call returns at once.
template <class Done>
bool spin_until(Done&& done, std::chrono::microseconds budget,
                std::chrono::microseconds busy = std::chrono::microseconds::max()) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + budget, yield_from = busy < budget ? start + busy : until;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      pause();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    if (now >= yield_from) sched_yield();
  }
}

// One loop at a time. Each chunk has a claim flag; a thread takes the chunks of its own share
// first (the caller the first share, worker k the k-th), so that loops over the same rows
// give each thread the same rows from node to node (their data stays in its caches), then
// whatever chunks are left. Flags past the loop's chunks stay claimed, so a worker that wakes
// after its loop ended finds nothing to take and never touches the caller's function. The
// caller waits only for chunks already claimed.
class Pool {
 public:
  // Never destroyed: the workers sleep until the process ends (a fork child's copy has no
  // threads to join).
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  int64_t threads() const { return std::min<int64_t>(limit_.load(std::memory_order_relaxed), cores_); }
  void set_limit(int64_t n) { limit_.store(std::clamp<int64_t>(n, 1, cores_), std::memory_order_relaxed); }

  // False when the pool is busy with another caller's loop or the process is a fork child;
  // the caller then runs the loop itself.
  bool run(int64_t chunks, const Task& task) {
    if (getpid() != owner_pid_) return false;
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    start_workers(threads() - 1);
    error_ = nullptr;
    failed_at_.store(chunks, std::memory_order_relaxed);
    task_.store(&task, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    chunks_.store(chunks, std::memory_order_relaxed);
    shares_.store(workers_ + 1, std::memory_order_relaxed);
    // Released with the flags: a claim that reads a cleared flag sees the loop above.
    for (int64_t i = 0; i < chunks; ++i) claimed_[static_cast<size_t>(i)].store(0, std::memory_order_release);
    const uint32_t signal = signal_.load(std::memory_order_relaxed) + 1;
    signal_.store(signal, std::memory_order_seq_cst);
    const int sleeping = sleepers_.load(std::memory_order_seq_cst);
    const int wanted = static_cast<int>(std::min<int64_t>(chunks - 1, workers_));
    if (sleeping > 0 && wanted > 0) futex_wake(signal_, std::min(sleeping, wanted));

    work(0);
    const uint32_t all = static_cast<uint32_t>(chunks);
    if (!spin_until([&] { return done_.load(std::memory_order_acquire) == all; }, kCallerSpin)) {
      waiting_.store(1, std::memory_order_seq_cst);
      for (uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != all;) futex_wait(done_, d);
      waiting_.store(0, std::memory_order_relaxed);
    }
    if (error_) std::rethrow_exception(error_);
    return true;
  }

  // The largest chunk count a loop may use.
  int64_t max_chunks() const { return 4 * cores_; }

 private:
  // A worker spins this long for the next loop before it sleeps: kernels post loops back
  // to back, and a sleeping worker costs the poster a wake-up call. The gap between two
  // nodes' loops (the serial steps of the evaluator between them) often exceeds 50 us; at
  // 500 us a run of small nodes keeps its workers awake (MobileNetV2 on 15 cores: 7.5-8.0 ms
  // at 50 us, 4.4-5.3 ms at 500 us).
  static constexpr std::chrono::microseconds kWorkerSpin{500};
  // Of which it spins this long on the core alone, then yields the core between checks: on a
  // loaded host a worker that holds its core while it waits keeps the caller (whose serial
  // steps and own chunks every loop waits for) and the other workers from running (15 cores,
  // load 15-19, whole runs: MobileNetV2 9.2 -> 4.3-4.5 ms, SqueezeNet 6.2-7.0 -> 3.1-3.3,
  // ResNet-18 19.0 -> 10.2, GoogLeNet 18.8 -> 10.8; 10 or 50 us here, or a 2 ms spin in all,
  // within noise of each other).
  static constexpr std::chrono::microseconds kWorkerBusySpin{10};
  // The caller spins this long for claimed chunks to end before it sleeps.
  static constexpr std::chrono::microseconds kCallerSpin{200};

  Pool() : owner_pid_(getpid()), cores_(usable_cores()) {
    limit_.store(default_threads(std::getenv("OMP_NUM_THREADS"), cores_));
    claimed_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(max_chunks()));
    for (int64_t i = 0; i < max_chunks(); ++i) claimed_[static_cast<size_t>(i)].store(1, std::memory_order_relaxed);
  }

  // Workers start on the first loop that wants them and stay until the process ends. A
  // thread the system refuses (no room for its stack under an address-space limit) is not
  // asked for again: the loops run on the threads there are, which give the same values.
  void start_workers(int64_t n) {
    if (workers_ < n && workers_ == 0 && !refused_) {
      StartHooks& hooks = start_hooks();
      std::vector<void (*)()> fns;
      {
        const std::lock_guard lock(hooks.mu);
        if (!hooks.started) fns = hooks.fns;
        hooks.started = true;
      }
      for (void (*fn)() : fns) fn();
    }
    while (workers_ < n && !refused_) {
      if (start_worker(workers_ + 1))
        ++workers_;
      else
        refused_ = true;
    }
  }

  // A detached thread running loop(self) on a stack of kWorkerStack.
  bool start_worker(int64_t self) {
    struct Start {
      Pool* pool;
      int64_t self;
    };
    auto* start = new (std::nothrow) Start{this, self};
    if (!start) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      delete start;
      return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
#ifndef VEXA_POOL_ASAN
    pthread_attr_setstacksize(&attr, kWorkerStack);  // sanitised frames take several times more
#endif
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          const Start s = *static_cast<Start*>(arg);
          delete static_cast<Start*>(arg);
          s.pool->loop(s.self);
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attr);
    if (made != 0) delete start;
    return made == 0;
  }

  // Claims and runs chunks of the current loop until none is left: those of thread `self`'s
  // share, then any other. A claim that lands on a later loop than the one the thread was
  // woken for takes that loop's chunk (its function is published before the flags are
  // cleared). The chunks a thread ran are counted once, when it leaves.
  void work(int64_t self) {
    t_in_chunk = true;
    uint32_t ran = 0;
    const int64_t chunks = chunks_.load(std::memory_order_relaxed);
    const int64_t shares = std::max<int64_t>(shares_.load(std::memory_order_relaxed), self + 1);
    auto take = [&](int64_t i) {
      std::atomic<uint8_t>& f = claimed_[static_cast<size_t>(i)];
      if (f.load(std::memory_order_relaxed) != 0 || f.exchange(1, std::memory_order_acq_rel) != 0) return;
      // Claimed: the caller waits for this chunk, so its function is alive. A chunk after
      // one that failed is skipped; one before it still runs, and its error wins.
      if (failed_at_.load(std::memory_order_relaxed) > i) {
        try {
          (*task_.load(std::memory_order_relaxed))(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(error_mu_);
          if (i < failed_at_.load(std::memory_order_relaxed)) {
            error_ = std::current_exception();
            failed_at_.store(i, std::memory_order_relaxed);
          }
        }
      }
      ++ran;
    };
    const int64_t own0 = self * chunks / shares, own1 = (self + 1) * chunks / shares;
    for (int64_t i = own0; i < own1; ++i) take(i);
    for (int64_t i = own1; i < chunks; ++i) take(i);
    for (int64_t i = 0; i < own0; ++i) take(i);
    if (ran > 0 && done_.fetch_add(ran, std::memory_order_seq_cst) + ran == chunks_.load(std::memory_order_relaxed) &&
        waiting_.load(std::memory_order_seq_cst))
      futex_wake(done_, 1);
    t_in_chunk = false;
  }

  void loop(int64_t self) {
    uint32_t seen = signal_.load(std::memory_order_acquire);
    for (;;) {
      auto posted = [&] { return signal_.load(std::memory_order_acquire) != seen; };
      if (!spin_until(posted, kWorkerSpin, kWorkerBusySpin)) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!posted()) futex_wait(signal_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      seen = signal_.load(std::memory_order_acquire);
      work(self);
    }
  }

  const pid_t owner_pid_;
  const int64_t cores_;
  std::atomic<int64_t> limit_{1};
  int64_t workers_ = 0;   // started workers, counted under busy_
  bool refused_ = false;  // the system refused a worker's thread (under busy_)
  std::mutex busy_;       // held by the thread whose loop runs

  std::unique_ptr<std::atomic<uint8_t>[]> claimed_;  // per chunk: taken (or past the loop)
  std::atomic<int64_t> chunks_{0};                   // of the current loop
  std::atomic<int64_t> shares_{1};                   // threads the chunks are shared among
  std::atomic<const Task*> task_{nullptr};
  std::atomic<uint32_t> done_{0};     // chunks ended
  std::atomic<uint32_t> waiting_{0};  // the caller sleeps on done_
  std::atomic<uint32_t> signal_{0};   // bumped per loop; workers sleep on it
  std::atomic<int> sleepers_{0};
  std::atomic<int64_t> failed_at_{0};  // the first chunk that failed (`chunks`: none)
  std::mutex error_mu_;
  std::exception_ptr error_;  // that chunk's
};

}  // namespace

void at_pool_start(void (*fn)()) {
  StartHooks& hooks = start_hooks();
  {
    const std::lock_guard lock(hooks.mu);
    if (!hooks.started) {
      hooks.fns.push_back(fn);
      return;
    }
  }
  fn();
}

int64_t default_threads(const char* omp, int64_t cores) {
  if (omp) {
    const char* end = omp + std::strcspn(omp, ",");
    while (omp < end && (*omp == ' ' || *omp == '\t')) ++omp;
    int64_t n = 0;
    const auto [at, error] = std::from_chars(omp, end, n);
    if (error == std::errc() && n >= 1 && std::all_of(at, end, [](char c) { return c == ' ' || c == '\t'; }))
      return std::min(n, cores);
  }
  return cores;
}

int64_t parallel_threads() {
  if (t_caller_only) return 1;
  if (const PoolHooks* other = g_taken.load(std::memory_order_acquire)) return other->threads();
  return Pool::get().threads();
}

void parallel_set_threads(int64_t n) {
  if (const PoolHooks* other = g_taken.load(std::memory_order_acquire))
    other->set_threads(n);
  else
    Pool::get().set_limit(n);
}

CallerOnly::CallerOnly() : was_(t_caller_only) { t_caller_only = true; }
CallerOnly::~CallerOnly() { t_caller_only = was_; }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (t_in_chunk || t_caller_only || n < 2 * grain) {
    fn(0, n);
    return;
  }
  if (const PoolHooks* other = g_taken.load(std::memory_order_acquire)) {
    const BufferSourceScope apart(nullptr);  // as below, for this copy's buffers
    other->run(
        n, grain,
        [](const void* context, int64_t begin, int64_t end) {
          (*static_cast<const std::function<void(int64_t, int64_t)>*>(context))(begin, end);
        },
        &fn);
    return;
  }
  Pool& pool = Pool::get();
  const int64_t chunks = std::min({n / grain, 4 * pool.threads(), pool.max_chunks()});
  if (chunks <= 1 || pool.threads() <= 1) {
    fn(0, n);
    return;
  }
  struct Loop {
    const std::function<void(int64_t, int64_t)>& fn;
    int64_t n, chunks;
  } loop{fn, n, chunks};
  const Task task{[](const void* context, int64_t i) {
                    const Loop& l = *static_cast<const Loop*>(context);
                    l.fn(l.n * i / l.chunks, l.n * (i + 1) / l.chunks);
                  },
                  &loop};
  // Which chunks the caller takes varies from loop to loop: the buffers they make come from
  // the heap, so that an evaluator run makes the same sequence of buffers each time.
  const BufferSourceScope apart(nullptr);
  if (!pool.run(chunks, task)) fn(0, n);
}

const PoolHooks& pool_hooks() {
  static const PoolHooks hooks{
      sizeof(PoolHooks), &parallel_threads, &parallel_set_threads,
      [](int64_t n, int64_t grain, void (*fn)(const void*, int64_t, int64_t), const void* context) {
        parallel_for(n, grain, [fn, context](int64_t begin, int64_t end) { fn(context, begin, end); });
      }};
  return hooks;
}

void take_pool(const PoolHooks* other) {
  if (other == &pool_hooks()) return;
  if (other && other->size != sizeof(PoolHooks)) return;
  g_taken.store(other, std::memory_order_release);
}

void share_pool_with(void* handle) {
  if (auto* take = reinterpret_cast<TakePoolFn*>(dlsym(handle, kTakePoolEntry))) take(&pool_hooks());
  dlerror();
}

}  // namespace vexa

void vexa_take_thread_pool(const vexa::PoolHooks* hooks) { vexa::take_pool(hooks); }
