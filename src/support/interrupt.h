// Stops of long work at the user's request: a Ctrl-C, or a SIGTERM while a guarded call
// runs (outside one a SIGTERM ends the process once its temporary files are removed). Long stages call
// check_interrupt() between their steps (every progress bar step does); a stop then unwinds the call as an error would,
// without an error report.
#pragma once

#include <functional>

namespace vexa {

// What a stop throws. It is no std::exception, so that the error reports let it pass.
struct Interrupted {
  int signal = 0;  // SIGINT or SIGTERM
};

// Installs `poll`, which answers true when the host of the library (the Python interpreter)
// holds a pending Ctrl-C; it is called on a guarded thread only. None removes it.
void set_interrupt_poll(bool (*poll)());

// Called when a process first has temporary files (support/files.h). A SIGTERM that the
// process leaves at its default action then ends it as before, by the signal, once this
// process's temporary files are removed (remove_own_temporaries); within a guarded call it
// stops the call as before (InterruptScope). A handler the process installed stays its own.
void install_sigterm_cleanup();

// Throws Interrupted when a stop is pending and the calling thread runs a guarded call (or
// work that one hands to another thread, run_on_thread); nothing otherwise.
void check_interrupt();
// The same for the loop points inside one long step, cheap enough for every element: a
// signal noted is seen at once, the host is asked at most every few milliseconds.
void check_interrupt_often();

// Runs `work` on a kept thread (support/kept_threads.h) and waits for it; what `work` throws is
// thrown here.
// Called within a guarded call, the work is guarded too: the caller polls for a stop while it
// waits (the host answers its poll on the guarded thread only), check_interrupt() in the work
// then throws, and once the work has unwound the stop is thrown here.
void run_on_thread(const std::function<void()>& work);

// The span of one long call on this thread. SIGINT and SIGTERM that the process leaves at
// their default action are noted while it lasts instead of ending the process at once, and
// stop the call at its next check. When the scope ends the dispositions of before are back;
// a signal noted meanwhile then runs `on_end` (which removes what the process would leave
// behind) and is raised again, so the process ends as the signal asks. Scopes nest; the
// outermost of a thread decides.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> on_end = {});
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> on_end_;
  bool outer_ = false;
};

}  // namespace vexa
