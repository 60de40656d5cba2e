// Writes that a file-size limit refuses, for tests of the errors of full disks: a write past
// the limit fails with EFBIG (SIGXFSZ ignored) instead of ending the process.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <string>

#include "error_of.h"

namespace vexa::test {

// error_of(f) while files stop at `bytes`; the limit of before is restored after. For a
// death test's child: the limit and the ignored signal are the process's.
template <class E = ValueError, class F>
std::string error_under_file_size_limit(rlim_t bytes, F&& f) {
  rlimit was{};
  ::getrlimit(RLIMIT_FSIZE, &was);
  rlimit small = was;
  small.rlim_cur = bytes;
  ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string got = error_of<E>(f);
  ::setrlimit(RLIMIT_FSIZE, &was);
  return got;
}

}  // namespace vexa::test
