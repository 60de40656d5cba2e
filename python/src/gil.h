// The interpreter's lock around the library's work, for a process whose interpreter may end
// while another thread is inside a call (a daemon thread at sys.exit). Once the interpreter
// begins to end (its atexit callbacks), a thread other than the one that ends it never takes
// the lock again: CPython would end that thread by a forced unwind through the library's
// frames, which the C++ runtime answers with std::terminate. Such a thread sleeps instead
// until the process ends, which then ends without running the library's static destructors
// while a call still computes (init_process_end).
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

namespace vexa::py {

namespace detail {
bool may_enter_python();
void entered_python();
void native_work(int change);
[[noreturn]] void sleep_for_good();
}  // namespace detail

// Runs `take`, which takes the interpreter's lock, unless the interpreter is ending on
// another thread; false then, the lock not taken.
template <class F>
bool take_gil(F&& take) {
  if (!detail::may_enter_python()) return false;
  take();
  detail::entered_python();
  return true;
}

// pybind11::gil_scoped_release for the library's calls: the interpreter's lock is let go for
// the call and taken again after it, unless the interpreter is ending on another thread.
class ReleaseGil {
 public:
  ReleaseGil() {
    released_.emplace();
    detail::native_work(1);
  }
  ~ReleaseGil() {
    detail::native_work(-1);
    if (!take_gil([&] { released_.reset(); })) detail::sleep_for_good();
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> released_;
};

// pybind11::gil_scoped_acquire for a callback into Python from the library's work (a user
// operator's function, the poll for a Ctrl-C), under the same rule.
class AcquireGil {
 public:
  AcquireGil() {
    if (!take_gil([&] { acquired_.emplace(); })) detail::sleep_for_good();
  }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  std::optional<pybind11::gil_scoped_acquire> acquired_;
};

// Registers the module's atexit callback, which marks the interpreter's end, and the end of
// the process that follows it: this process's temporary files are removed, and while a call
// still computes on another thread the process ends there (its C streams flushed, with the
// status the interpreter gave) instead of destroying the library's state under that call.
void init_process_end();

}  // namespace vexa::py
