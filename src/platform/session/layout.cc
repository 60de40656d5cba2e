#include "platform/session/layout.h"

#include "platform/session/tensor_util.h"

namespace vexa::session {

namespace {

std::vector<int64_t> identity_perm(size_t r) {
  std::vector<int64_t> p(r);
  for (size_t i = 0; i < r; ++i) p[i] = static_cast<int64_t>(i);
  return p;
}

void check_rank(const Array& a, const char* what) {
  if (a.ndim() < 3) fail("{}: a channels-last value needs rank 3 or more, got shape {}", what, shape_str(a.shape()));
}

}  // namespace

Array to_channels_last(const Array& plain) {
  check_rank(plain, "to_channels_last");
  std::vector<int64_t> perm = identity_perm(plain.shape().size());
  perm.erase(perm.begin() + 1);
  perm.push_back(1);
  return tensor::transpose(plain, perm);
}

Array from_channels_last(const Array& cl) {
  check_rank(cl, "from_channels_last");
  std::vector<int64_t> perm = identity_perm(cl.shape().size());
  perm.pop_back();
  perm.insert(perm.begin() + 1, cl.ndim() - 1);
  return tensor::transpose(cl, perm);
}

Shape plain_shape_of_cl(const Shape& cl) {
  Shape s = cl;
  s.pop_back();
  s.insert(s.begin() + 1, cl.back());
  return s;
}

}  // namespace vexa::session
