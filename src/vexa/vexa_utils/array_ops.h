// Layout operations on arrays of any element type, as numpy does them: tile and repetition
// along the first axis (transpose, concat and slice are support/array_math.h's).
#pragma once

#include <cstdint>
#include <vector>

#include "support/array.h"

namespace vexa {

// numpy.tile(a, reps) with len(reps) == a.ndim(): dimension k repeated reps[k] times.
Array tile_array(const Array& a, const std::vector<int64_t>& reps);

// numpy.concatenate([a] * n, axis=0); `a` must have at least one dimension.
Array repeat_first_axis(const Array& a, int64_t n);

}  // namespace vexa
