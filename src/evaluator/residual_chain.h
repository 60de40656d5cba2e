// A Conv's residual chain in a stepped run: the Conv's output step, the residual added as the
// Add node adds it, the Add's step, then a Relu as its kernel computes it and the Relu's step,
// each applied element by element to a run of the Conv's output in that order, while the run
// is in cache.
#pragma once

#include <cstdint>

#include "evaluator/session.h"
#include "support/array.h"

namespace vexa::session {

struct ResidualChain {
  ValueSteps::RunStep conv_step, add_step, relu_step;  // empty: the values stay as they are
  bool relu = false;

  // Values [begin, begin + n) of `y`, `residual` the Add's other operand in the same form.
  void apply(const Array& y, const float* residual, int64_t begin, int64_t n) const;
  // Every value of `y`, its blocks shared by the pool.
  void apply_all(const Array& y, const float* residual) const;
};

}  // namespace vexa::session
