// Layout operations on arrays of any element type, as numpy does them: tile, repetition
// along the first axis and take (transpose, concat and slice are support/array_math.h's);
// and the product of two constant matrices.
#pragma once

#include <cstdint>
#include <vector>

#include "support/array.h"

namespace vexa {

// numpy.tile(a, reps) with len(reps) == a.ndim(): dimension k repeated reps[k] times.
Array tile_array(const Array& a, const std::vector<int64_t>& reps);

// numpy.concatenate([a] * n, axis=0); `a` must have at least one dimension.
Array repeat_first_axis(const Array& a, int64_t n);

// numpy.matmul(a, b) of two floating arrays of one element type, summed in double: the last
// two dimensions multiply, the leading ones broadcast; a 1-D `a` is a row and a 1-D `b` a
// column, their unit dimension dropped from the result. Shapes that do not fit fail.
Array matmul_array(const Array& a, const Array& b);

}  // namespace vexa
