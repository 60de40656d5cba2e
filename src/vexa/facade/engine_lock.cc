#include "vexa/facade/engine_lock.h"

#include <string>

#include <fmt/format.h>

#include "support/interrupt.h"
#include "vexa/op_extensions/plugin_op.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

EngineLock::Held::~Held() {
  if (!lock_) return;
  lock_->running_ = {};
  lock_->owner_.store(std::thread::id(), std::memory_order_relaxed);
  lock_->mu_.unlock();
}

EngineLock::Held EngineLock::hold(std::string_view call, bool query) {
  // Only this thread stores its own id here, so the comparison cannot race.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (query) return Held(nullptr);
    refuse(call, fmt::format("{} was called on this engine from within its running {}, on the same thread (in a "
                             "user operator's function or a signal handler): it can neither wait for {} nor run "
                             "under it. Call {} once {} has returned!",
                             call, running_, running_, call, running_));
  }
  if (!mu_.try_lock()) {
    if (in_user_operator())
      refuse(call, fmt::format("{} was called from a user operator's function while this engine runs another call, "
                               "which may be the one that runs the operator: it cannot wait there. Call {} once that "
                               "call has returned!",
                               call, call));
    wait();
  }
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  running_ = call;
  return Held(this);
}

void EngineLock::refuse(std::string_view call, const std::string& message) {
  VEXALog::report(call, message);
  throw ReportedError(message, true);
}

void EngineLock::wait() {
  const InterruptScope stop;  // a Ctrl-C ends the wait as it ends a long call
  while (!mu_.try_lock_for(kPollEvery)) check_interrupt();
}

}  // namespace vexa
