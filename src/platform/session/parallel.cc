#include "platform/session/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::session {

namespace {

thread_local bool t_in_chunk = false;

// Workers sleep until a job is posted, then take chunk numbers from a shared counter; the
// posting thread takes chunks too and waits until every chunk has ended.
class Pool {
 public:
  static Pool& get() {
    static Pool pool;
    return pool;
  }

  int64_t threads() const { return std::min<int64_t>(limit_.load(), static_cast<int64_t>(workers_.size()) + 1); }
  void set_limit(int64_t n) { limit_.store(std::max<int64_t>(n, 1)); }

  // False when the pool is busy with another caller's job or the process is a fork child
  // (whose copy of the pool has no threads); the caller then runs the loop itself.
  bool run(int64_t chunks, const std::function<void(int64_t)>& task) {
    if (getpid() != owner_pid_) return false;
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    Job job{&task, chunks};
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &job;
      ++generation_;
      posted_.store(generation_, std::memory_order_release);
    }
    cv_.notify_all();
    work(job);
    auto finished = [&] { return job.done.load() == job.chunks && active_.load() == 0; };
    for (int spin = 0; spin < kSpins && !finished(); ++spin) pause();
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, finished);
    job_ = nullptr;
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
    return true;
  }

 private:
  struct Job {
    const std::function<void(int64_t)>* task;
    int64_t chunks;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex error_mu;
    std::exception_ptr error;
  };

  // One thread per core the process may run on.
  Pool() : owner_pid_(getpid()) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      cores = static_cast<unsigned>(CPU_COUNT(&set));
    for (unsigned i = 1; i < cores; ++i) workers_.emplace_back([this] { loop(); });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  static void work(Job& job) {
    t_in_chunk = true;
    for (int64_t i; (i = job.next.fetch_add(1)) < job.chunks;) {
      try {
        (*job.task)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mu);
        if (!job.error) job.error = std::current_exception();
      }
      job.done.fetch_add(1);
    }
    t_in_chunk = false;
  }

  // Between jobs a worker spins a little before it sleeps: kernels post loops back to back.
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      for (int spin = 0; spin < kSpins && posted_.load(std::memory_order_acquire) == seen; ++spin) pause();
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
        if (stop_) return;
        seen = generation_;
        job = job_;
        active_.fetch_add(1);
      }
      work(*job);
      {
        std::lock_guard<std::mutex> lock(mu_);
        active_.fetch_sub(1);
      }
      done_cv_.notify_all();
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // About 50 microseconds of spinning.
  static constexpr int kSpins = 2000;

  const pid_t owner_pid_;
  std::vector<std::thread> workers_;
  std::mutex busy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> posted_{0};  // generation_, readable without the lock
  std::atomic<int> active_{0};       // workers inside a job
  bool stop_ = false;
  std::atomic<int64_t> limit_{INT64_MAX};
};

}  // namespace

int64_t parallel_threads() { return Pool::get().threads(); }
void parallel_set_threads(int64_t n) { Pool::get().set_limit(n); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  if (t_in_chunk || n <= grain) {
    fn(0, n);
    return;
  }
  Pool& pool = Pool::get();
  const int64_t chunks = std::min(pool.threads(), n / grain);
  if (chunks <= 1) {
    fn(0, n);
    return;
  }
  const std::function<void(int64_t)> task = [&](int64_t i) { fn(n * i / chunks, n * (i + 1) / chunks); };
  if (!pool.run(chunks, task)) fn(0, n);
}

}  // namespace vexa::session
