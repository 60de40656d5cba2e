// Layout operations on arrays of any element type, as numpy does them: transpose into a new
// contiguous array, tile, and repetition along the first axis.
#pragma once

#include <cstdint>
#include <vector>

#include "support/array.h"

namespace vexa {

// numpy.ascontiguousarray(a.transpose(perm)); `perm` must be a permutation of the axes.
Array transpose_array(const Array& a, const std::vector<int64_t>& perm);

// numpy.tile(a, reps) with len(reps) == a.ndim(): dimension k repeated reps[k] times.
Array tile_array(const Array& a, const std::vector<int64_t>& reps);

// numpy.concatenate([a] * n, axis=0); `a` must have at least one dimension.
Array repeat_first_axis(const Array& a, int64_t n);

}  // namespace vexa
