// The lock of one engine: every public call of the facade holds it while it runs, so that
// calls on one engine from several threads run one after another and a call that would pull
// the engine from under a running one (release, init_runtime, a load) waits for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <thread>

namespace vexa {

class EngineLock {
 public:
  // What a call holds until it returns (nothing for a query on the holding thread).
  class Held {
   public:
    explicit Held(EngineLock* lock) : lock_(lock) {}
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    EngineLock* lock_;
  };

  // Waits until no other call holds the engine and holds it for `call` (a name that outlives
  // the hold: a literal). A Ctrl-C stops the wait (vexa::Interrupted). A call on the thread
  // that holds the engine comes from a callback of the running call (a user operator's
  // function, a signal handler): waiting there would never end and running would change the
  // engine under that call, so it is refused (ValueError naming both), unless it is a `query`
  // that only reads. A call from a user operator's function on another thread finds the
  // engine held is refused too: the holder may be waiting for that function. In a process
  // forked while a call of another thread held the engine, that call never ends: every call
  // there is refused at once, naming it.
  [[nodiscard]] Held hold(std::string_view call, bool query = false);

 private:
  [[noreturn]] static void refuse(std::string_view call, const std::string& message);

  // The state of every engine's lock is kept under one process-wide mutex, which a fork
  // holds across, so that a forked child finds each lock whole: held by a call of the parent
  // (holder_ another process) or free.
  bool held_ = false;
  pid_t holder_ = 0;          // the process of the holding call
  std::thread::id owner_{};   // and its thread
  std::string_view running_;  // the holder's call
};

}  // namespace vexa
