// The evaluator's kernels split their loops on the support library's thread pool.
#pragma once

#include "support/thread_pool.h"

namespace vexa::session {

using vexa::CallerOnly;
using vexa::grain_for;
using vexa::parallel_for;
using vexa::parallel_set_threads;
using vexa::parallel_threads;

}  // namespace vexa::session
