// The evaluator runs the support library's loops (broadcasting driver, element maps, array
// maths) on its thread pool.
#pragma once

#include "platform/session/parallel.h"
#include "support/loops.h"

namespace vexa::session {

inline constexpr LoopRunner kPool{&parallel_for};

}  // namespace vexa::session
