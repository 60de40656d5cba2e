// The time limit of a check in a child process of its own: processor time, which a loaded
// machine does not stretch (the child runs one thread), with the wall clock stopping only a
// child that waits instead of computing.
#pragma once

#include <sys/resource.h>

namespace vexa::fuzz {

// The wall clock's limit, in multiples of the processor time's.
inline constexpr int kWallGuard = 6;

// In the child: `cpu_s` seconds of processor time (SIGXCPU, the hard limit's SIGKILL 5 s
// later should that be caught) and `wall_s` on the wall clock (SIGALRM).
void limit_child_time(int cpu_s, int wall_s);

// Whether a child with that limit ended by it, from its wait status and resource use.
bool ended_by_a_limit(int status, const rusage& use, int cpu_s);

}  // namespace vexa::fuzz
