/*
 * Works out numpy-style broadcasting: the common shape of several arrays, and the strides for
 * walking each one over it.
 */
#include "vexa/qmath/broadcast.h"

#include <algorithm>

#include "support/error.h"

namespace vexa::qmath_detail {

Shape broadcast_shape(std::initializer_list<const Shape*> shapes) {
  size_t rank = 0;
  for (const Shape* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (const Shape* s : shapes) {
    // Shapes align at their last axis, so a shorter one starts further right.
    const size_t off = rank - s->size();
    for (size_t i = 0; i < s->size(); ++i) {
      const int64_t d = (*s)[i];
      int64_t& o = out[off + i];
      if (d == o || d == 1) continue;
      if (o != 1) {
        std::string all;
        for (const Shape* t : shapes) all += (all.empty() ? "" : " ") + shape_str(*t);
        fail("operands could not be broadcast together with shapes {}", all);
      }
      o = d;
    }
  }
  return out;
}

std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out) {
  std::vector<int64_t> st(out.size(), 0);
  const size_t off = out.size() - s.size();
  int64_t stride = 1;
  for (size_t i = s.size(); i-- > 0;) {
    // Stride 0 repeats the single element: {3, 1} broadcast to {2, 3, 4} gets strides {0, 1, 0}.
    st[off + i] = s[i] == 1 ? 0 : stride;
    stride *= s[i];
  }
  return st;
}

}  // namespace vexa::qmath_detail
