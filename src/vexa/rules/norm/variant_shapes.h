// Shape helpers of the normalisation recognisers and conversions that no table lists: the
// shape under which a per-channel constant broadcasts along axis 1, and dimension products.
#pragma once

#include <cstdint>
#include <vector>

#include "support/array.h"

namespace vexa::rules {

// [n, 1, ..., 1] with rank(feat_shape) - 1 entries ([n] below rank 2), n the element count
// of `const_shape`: aligned with a feature from its last axis, n sits on axis 1.
//   get_broadcast_channel_shape([1, 64, 56, 56], [1, 64, 1, 1]) -> [64, 1, 1]
Shape get_broadcast_channel_shape(const Shape& feat_shape, const Shape& const_shape);

// The product of a non-empty list of extents; an empty list has none (ValueError).
int64_t dims_product(const std::vector<int64_t>& dims);

}  // namespace vexa::rules
