// What `hold()` returns, held on a thread of its own from construction (which returns once it
// is held) until destruction: a test forks or calls while another thread is inside a call.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace vexa::test {

class HeldOnThread {
 public:
  template <class Hold>
  explicit HeldOnThread(Hold hold)
      : thread_([this, hold] {
          const auto held = hold();
          holding_ = true;
          while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {
    while (!holding_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HeldOnThread() {
    done_ = true;
    thread_.join();
  }
  HeldOnThread(const HeldOnThread&) = delete;
  HeldOnThread& operator=(const HeldOnThread&) = delete;

 private:
  std::atomic<bool> holding_{false}, done_{false};
  std::thread thread_;
};

}  // namespace vexa::test
