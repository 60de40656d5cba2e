// Shape helpers of the normalisation variants.
#include "vexa/rules/norm/variant_shapes.h"

#include "support/error.h"

namespace vexa::rules {

Shape get_broadcast_channel_shape(const Shape& feat_shape, const Shape& const_shape) {
  // Starting at 1 makes a scalar constant, whose shape is empty, count as one element.
  int64_t n = 1;
  for (int64_t d : const_shape) n *= d;
  Shape out = {n};
  // Rank 2 keeps [n] and rank 3 gives [n, 1]; the guard stops rank 0 from wrapping the unsigned
  // subtraction and rank 1 from dropping n.
  if (feat_shape.size() >= 2) out.resize(feat_shape.size() - 1, 1);
  return out;
}

int64_t dims_product(const std::vector<int64_t>& dims) {
  if (dims.empty()) fail("dims_product: an empty list of extents has no product");
  // Reading the first extent relies on the empty check above; a zero extent makes the product 0.
  int64_t p = dims[0];
  for (size_t i = 1; i < dims.size(); ++i) p *= dims[i];
  return p;
}

}  // namespace vexa::rules
