/*
 * Sets a child's limits and afterwards tells from its wait status whether they ended it; SIGKILL
 * counts only once `cpu_s` seconds of user and system time were used.
 */
#include "child_time.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa::fuzz {

void limit_child_time(int cpu_s, int wall_s) {
  const rlimit cpu{static_cast<rlim_t>(cpu_s), static_cast<rlim_t>(cpu_s) + 5};
  setrlimit(RLIMIT_CPU, &cpu);
  alarm(static_cast<unsigned>(wall_s));
}

bool ended_by_a_limit(int status, const rusage& use, int cpu_s) {
  if (!WIFSIGNALED(status)) return false;
  const int sig = WTERMSIG(status);
  if (sig == SIGALRM || sig == SIGXCPU) return true;
  return sig == SIGKILL && use.ru_utime.tv_sec + use.ru_stime.tv_sec >= cpu_s;
}

}  // namespace vexa::fuzz
