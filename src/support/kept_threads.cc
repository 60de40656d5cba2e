#include "support/kept_threads.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vexa {

namespace {

// Each queued task has a free thread on its way to it: a post that finds more tasks than free
// threads starts one, counted free from its start. A thread is free again once its work has
// ended, before it tells the waiting caller so.
class KeptThreads {
 public:
  // Never destroyed: the free threads wait until the process ends.
  static KeptThreads& get() {
    static KeptThreads* kept = new KeptThreads;
    return *kept;
  }

  void post(std::function<std::function<void()>()> task) {
    if (getpid() != owner_pid_) {
      std::thread([task = std::move(task)] { task()(); }).detach();
      return;
    }
    const std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= free_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
    ++free_;
    ++threads_;
  }

  int threads() {
    const std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  KeptThreads() : owner_pid_(getpid()) {}

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      std::function<std::function<void()>()> task = std::move(tasks_.front());
      tasks_.pop_front();
      --free_;
      lock.unlock();
      std::function<void()> then = task();
      task = nullptr;
      lock.lock();
      ++free_;
      lock.unlock();
      then();
      then = nullptr;
      lock.lock();
    }
  }

  const pid_t owner_pid_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<std::function<void()>()>> tasks_;
  size_t free_ = 0;
  int threads_ = 0;
};

}  // namespace

namespace kept_threads_detail {
void post(std::function<std::function<void()>()> work) { KeptThreads::get().post(std::move(work)); }
}  // namespace kept_threads_detail

int kept_thread_count() { return KeptThreads::get().threads(); }

}  // namespace vexa
