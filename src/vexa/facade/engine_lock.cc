#include "vexa/facade/engine_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>

#include "support/interrupt.h"
#include "vexa/op_extensions/plugin_op.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// How often a waiting call asks whether a Ctrl-C came.
constexpr std::chrono::milliseconds kPollEvery{20};

// Never destroyed: an engine may outlive the statics of this file at the end of the process.
struct LockState {
  std::mutex mu;
  std::condition_variable freed;  // a lock was let go
};

LockState& state() {
  static LockState* s = [] {
    auto* made = new LockState;
    // The child has none of the parent's waiters: its condition starts anew.
    ::pthread_atfork([] { state().mu.lock(); }, [] { state().mu.unlock(); },
                     [] {
                       new (&state().freed) std::condition_variable;
                       state().mu.unlock();
                     });
    return made;
  }();
  return *s;
}

}  // namespace

EngineLock::Held::~Held() {
  if (!lock_) return;
  LockState& s = state();
  {
    const std::lock_guard lock(s.mu);
    lock_->held_ = false;
    lock_->holder_ = 0;
    lock_->owner_ = std::thread::id();
    lock_->running_ = {};
  }
  s.freed.notify_all();
}

EngineLock::Held EngineLock::hold(std::string_view call, bool query) {
  LockState& s = state();
  std::unique_lock lock(s.mu);
  if (held_) {
    std::string message;
    if (owner_ == std::this_thread::get_id()) {
      if (query) return Held(nullptr);
      message = fmt::format(
          "{} was called on this engine from within its running {}, on the same thread (in a user "
          "operator's function or a signal handler): it can neither wait for {} nor run under it. "
          "Call {} once {} has returned!",
          call, running_, running_, call, running_);
    } else if (holder_ != ::getpid()) {
      message = fmt::format(
          "{} was called on an engine whose {} was running on another thread when this process "
          "was forked from process {}: that {} never ends in this process, so the engine cannot be "
          "used here. Make a new engine in this process, or fork while no call runs on the engine!",
          call, running_, holder_, running_);
    } else if (in_user_operator()) {
      message = fmt::format(
          "{} was called from a user operator's function while this engine runs another call, "
          "which may be the one that runs the operator: it cannot wait there. Call {} once that "
          "call has returned!",
          call, call);
    }
    if (!message.empty()) {
      lock.unlock();
      refuse(call, message);
    }
    // A Ctrl-C ends the wait as it ends a long call; the poll runs without the state's lock.
    lock.unlock();
    const InterruptScope stop;
    lock.lock();
    while (held_) {
      if (s.freed.wait_for(lock, kPollEvery, [&] { return !held_; })) break;
      lock.unlock();
      check_interrupt();
      lock.lock();
    }
  }
  held_ = true;
  holder_ = ::getpid();
  owner_ = std::this_thread::get_id();
  running_ = call;
  return Held(this);
}

void EngineLock::refuse(std::string_view call, const std::string& message) {
  VEXALog::report(call, message);
  throw ReportedError(message, true);
}

}  // namespace vexa
