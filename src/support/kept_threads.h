// Side work on threads that stay: a thread started for one task and ended after it leaves
// behind what libraries keep per thread until the process ends (OpenCV keeps the trace state
// of every thread that ran one of its parallel loops, 0.8 kB each), which a service that
// builds again and again would pile up. A task goes to a free kept thread, or to a new one
// while every kept thread is busy: there are as many as tasks ever ran at once, and they wait
// for work until the process ends.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexa {

namespace kept_threads_detail {
// Runs `work` (which throws nothing) on a kept thread, then, once the thread counts as free
// again, what `work` returned: the caller that waits for the work may hand the next task at
// once without a new thread for it. In a forked child, whose copy has no threads, both run on
// a thread of their own.
void post(std::function<std::function<void()>()> work);
}  // namespace kept_threads_detail

// f() on a kept thread, its result or its exception through the future. f is destroyed on
// that thread before the future is ready, so what it holds may refer to the caller's frame.
template <class F>
std::future<std::invoke_result_t<F&>> run_on_kept_thread(F f) {
  using R = std::invoke_result_t<F&>;
  struct Job {
    std::optional<F> f;
    std::promise<R> promise;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>(Job{std::move(f), {}, {}, {}});
  std::future<R> future = job->promise.get_future();
  kept_threads_detail::post([job]() -> std::function<void()> {
    try {
      if constexpr (std::is_void_v<R>)
        (*job->f)();
      else
        job->result.emplace((*job->f)());
    } catch (...) {
      job->error = std::current_exception();
    }
    job->f.reset();
    return [job] {
      if (job->error)
        job->promise.set_exception(job->error);
      else if constexpr (std::is_void_v<R>)
        job->promise.set_value();
      else
        job->promise.set_value(std::move(*job->result));
    };
  });
  return future;
}

// The threads kept so far (for tests).
int kept_thread_count();

}  // namespace vexa
