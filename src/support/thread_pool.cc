#include "support/thread_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "support/array.h"

namespace vexa {

namespace {

thread_local bool t_in_chunk = false;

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

// Spins until done() holds or `budget` has passed; true when done() holds.
template <class Done>
bool spin_until(Done&& done, std::chrono::microseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      pause();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// One loop at a time. The loop's state is one word: its chunk count and the next unclaimed
// chunk. A thread claims a chunk by advancing the word; a claim
// succeeds only while the current loop has chunks left, so a worker that wakes after its
// loop ended finds nothing to take and never touches the caller's function. The caller
// waits only for chunks already claimed.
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
    failed_.store(false, std::memory_order_relaxed);
    task_.store(&task, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    state_.store(static_cast<uint64_t>(chunks) << kChunkBits, std::memory_order_release);
    const uint32_t signal = signal_.load(std::memory_order_relaxed) + 1;
    signal_.store(signal, std::memory_order_seq_cst);
    const int sleeping = sleepers_.load(std::memory_order_seq_cst);
    const int wanted = static_cast<int>(std::min<int64_t>(chunks - 1, workers_));
    if (sleeping > 0 && wanted > 0) futex_wake(signal_, std::min(sleeping, wanted));

    work();
    const uint32_t all = static_cast<uint32_t>(chunks);
    if (!spin_until([&] { return done_.load(std::memory_order_acquire) == all; }, kCallerSpin)) {
      waiting_.store(1, std::memory_order_seq_cst);
      for (uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != all;) futex_wait(done_, d);
      waiting_.store(0, std::memory_order_relaxed);
    }
    if (error_) std::rethrow_exception(error_);
    return true;
  }

 private:
  static constexpr int kChunkBits = 20;

 public:
  // The largest chunk count a loop may use.
  static constexpr int64_t kMaxChunks = (int64_t{1} << kChunkBits) - 1;

 private:
  static constexpr uint64_t kChunkMask = (uint64_t{1} << kChunkBits) - 1;
  // A worker spins this long for the next loop before it sleeps: kernels post loops back
  // to back, and a sleeping worker costs the poster a wake-up call. The gap between two
  // nodes' loops (the serial steps of the evaluator between them) often exceeds 50 us; at
  // 500 us a run of small nodes keeps its workers awake (MobileNetV2 on 15 cores: 7.5-8.0 ms
  // at 50 us, 4.4-5.3 ms at 500 us).
  static constexpr std::chrono::microseconds kWorkerSpin{500};
  // The caller spins this long for claimed chunks to end before it sleeps.
  static constexpr std::chrono::microseconds kCallerSpin{200};

  Pool() : owner_pid_(getpid()) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      cores = static_cast<unsigned>(CPU_COUNT(&set));
    cores_ = std::min<int64_t>(cores, kMaxChunks / 4);
    limit_.store(cores_);
  }

  // Workers start on the first loop that wants them and stay until the process ends.
  void start_workers(int64_t n) {
    for (; workers_ < n; ++workers_) std::thread([this] { loop(); }).detach();
  }

  // Claims and runs chunks of the current loop until none is left. A claim is one
  // fetch_add on the loop's word, so that claims never retry; a claim that lands on a later
  // loop than the one the thread was woken for takes that loop's chunk (its function is
  // published before the word), and one past the last chunk takes nothing. The chunks a
  // thread ran are counted once, when it leaves.
  void work() {
    t_in_chunk = true;
    uint32_t ran = 0;
    uint64_t chunks = 0;
    for (;;) {
      // A look first: a loop with nothing left is not written to.
      const uint64_t seen = state_.load(std::memory_order_acquire);
      if ((seen & kChunkMask) >= ((seen >> kChunkBits) & kChunkMask)) break;
      const uint64_t s = state_.fetch_add(1, std::memory_order_acq_rel);
      chunks = (s >> kChunkBits) & kChunkMask;
      const uint64_t next = s & kChunkMask;
      if (next >= chunks) break;
      // Claimed: the caller waits for this chunk, so its function is alive.
      if (!failed_.load(std::memory_order_relaxed)) {
        try {
          (*task_.load(std::memory_order_relaxed))(static_cast<int64_t>(next));
        } catch (...) {
          std::lock_guard<std::mutex> lock(error_mu_);
          if (!error_) error_ = std::current_exception();
          failed_.store(true, std::memory_order_relaxed);
        }
      }
      ++ran;
    }
    if (ran > 0 && done_.fetch_add(ran, std::memory_order_seq_cst) + ran == chunks &&
        waiting_.load(std::memory_order_seq_cst))
      futex_wake(done_, 1);
    t_in_chunk = false;
  }

  void loop() {
    uint32_t seen = signal_.load(std::memory_order_acquire);
    for (;;) {
      auto posted = [&] { return signal_.load(std::memory_order_acquire) != seen; };
      if (!spin_until(posted, kWorkerSpin)) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!posted()) futex_wait(signal_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      seen = signal_.load(std::memory_order_acquire);
      work();
    }
  }

  const pid_t owner_pid_;
  int64_t cores_ = 1;
  std::atomic<int64_t> limit_{1};
  int64_t workers_ = 0;  // started workers, counted under busy_
  std::mutex busy_;      // held by the thread whose loop runs

  std::atomic<uint64_t> state_{0};  // chunk count, next chunk
  std::atomic<const Task*> task_{nullptr};
  std::atomic<uint32_t> done_{0};     // chunks ended
  std::atomic<uint32_t> waiting_{0};  // the caller sleeps on done_
  std::atomic<uint32_t> signal_{0};   // bumped per loop; workers sleep on it
  std::atomic<int> sleepers_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mu_;
  std::exception_ptr error_;
};

}  // namespace

int64_t parallel_threads() { return Pool::get().threads(); }
void parallel_set_threads(int64_t n) { Pool::get().set_limit(n); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (t_in_chunk || n < 2 * grain) {
    fn(0, n);
    return;
  }
  Pool& pool = Pool::get();
  const int64_t chunks = std::min({n / grain, 4 * pool.threads(), Pool::kMaxChunks});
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

}  // namespace vexa
