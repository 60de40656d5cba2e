#include "gil.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/files.h"

namespace pyb = pybind11;

namespace vexa::py {

namespace {

std::atomic<bool> g_ending{false};
std::atomic<std::thread::id> g_ending_thread{};
// Threads between the check of g_ending and holding the interpreter's lock.
std::atomic<int> g_entering{0};
// Calls of the library running with the interpreter's lock let go.
std::atomic<int> g_native{0};

void at_process_exit(int status, void* /*unused*/) {
  remove_own_temporaries();
  if (g_native.load() == 0) return;
  std::fflush(nullptr);
  ::_exit(status);
}

// The atexit callback, with the interpreter's lock held.
void interpreter_ending() {
  // At the interpreter's end the threading module has marked the main thread stopped; a
  // caller that runs the callbacks itself (atexit._run_exitfuncs) goes on running.
  const pyb::object threading = pyb::module_::import("sys").attr("modules").attr("get")("threading");
  if (!threading.is_none() && threading.attr("main_thread")().attr("is_alive")().cast<bool>()) return;
  g_ending_thread.store(std::this_thread::get_id());
  g_ending.store(true);
  {
    // A thread that passed the check before it takes the lock once more, then finds the mark.
    const pyb::gil_scoped_release nogil;
    while (g_entering.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static const int registered = ::on_exit(at_process_exit, nullptr);
  (void)registered;
}

}  // namespace

namespace detail {

bool may_enter_python() {
  g_entering.fetch_add(1);
  if (!g_ending.load() || g_ending_thread.load() == std::this_thread::get_id()) return true;
  g_entering.fetch_sub(1);
  return false;
}

void entered_python() { g_entering.fetch_sub(1); }

void native_work(int change) { g_native.fetch_add(change); }

void sleep_for_good() {
  for (;;) ::pause();
}

}  // namespace detail

void init_process_end() {
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function(&interpreter_ending));
  // A forked child has only the forking thread, which runs no call.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    g_entering.store(0);
    g_native.store(0);
  });
  (void)registered;
}

}  // namespace vexa::py
