// The evaluator runs the support library's loops (broadcasting driver, element maps, array
// maths) on the support library's thread pool.
#pragma once

#include "support/thread_pool.h"

namespace vexa::session {

using vexa::kPool;

}  // namespace vexa::session
