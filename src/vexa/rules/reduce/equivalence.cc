// When a Reshape acts as a Transpose, a Transpose as a Reshape, and which axes of a 4-D
// Reshape's result take the channel and spatial roles of its input.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::rules {

// The rank test is needed because a Transpose keeps the rank, while a Reshape may change it.
bool reshape_to_transpose(const std::vector<int64_t>& i_shape, const std::vector<int64_t>& o_shape) {
  return i_shape.size() == o_shape.size() && squeeze_same(i_shape, o_shape);
}

// Moving axes of size 1 leaves the element order alone, so only the others must stay ascending.
// With i_shape {1,1,5,7}, perm {0,2,3,1} leaves 2, 3 and passes; with {1,3,5,7} it leaves 2, 3, 1
// and fails.
bool transpose_to_reshape(const std::vector<int64_t>& perm, const std::vector<int64_t>& i_shape) {
  std::vector<int64_t> perm_not_1;
  for (int64_t p : perm)
    if (i_shape.at(static_cast<size_t>(p)) != 1) perm_not_1.push_back(p);
  return std::is_sorted(perm_not_1.begin(), perm_not_1.end());
}

// The returned perm lists axes of o_shape as batch, channel, then two spatial. On failure it is
// empty and why holds the reason; on success why is untouched. For {1,8,4,4} to {1,8,16,1}, axis 2
// takes the spatial 16, unit axis 3 goes before it, and the result is {0,1,3,2}.
std::vector<int64_t> bypass_reshape_perm2(const std::vector<int64_t>& i_shape, const std::vector<int64_t>& o_shape,
                                          int64_t align, std::string& why) {
  const auto none = [&](std::string reason) {
    why = std::move(reason);
    return std::vector<int64_t>{};
  };
  if (o_shape.size() != 4 || i_shape.size() != 4)
    return none(fmt::format("the shapes are of rank {} and {}, not both 4", i_shape.size(), o_shape.size()));
  std::vector<int64_t> perm = {0, 1, 2, 3}, perm_;
  const int64_t hw = i_shape[2] * i_shape[3];
  // Trailing non-unit axes whose product stays within the spatial size.
  int64_t prod = 1;
  for (int64_t i = 3; i >= 0; --i) {
    const int64_t s = o_shape[static_cast<size_t>(i)];
    prod *= s;
    if (prod > hw) break;
    if (s != 1) {
      std::erase(perm, i);
      perm_.insert(perm_.begin(), i);
    }
  }
  if (perm_.size() > 2)
    return none(fmt::format("{} trailing axes of other sizes than 1 fit in the spatial size {}, more than its two",
                            perm_.size(), hw));
  // Unit axes fill the spatial part from the back.
  for (int64_t j = static_cast<int64_t>(perm.size()) - 1; j >= 0 && perm_.size() < 2; --j) {
    const int64_t axis = perm[static_cast<size_t>(j)];
    if (o_shape[static_cast<size_t>(axis)] == 1) {
      perm.erase(perm.begin() + j);
      perm_.insert(perm_.begin(), axis);
    }
  }
  if (perm_.size() != 2)
    return none(fmt::format("only {} axis of the result can take the two spatial roles", perm_.size()));
  const int64_t c = i_shape[1];
  bool found = false;
  // Two axes remain here. The later one is tried as channel first; if it is 1 and no match, the
  // earlier one is tried and swapped in. For {1,8,4,4} to {8,1,4,4} with align 8, this gives
  // {1,0,2,3}.
  for (int i : {1, 0}) {
    const int64_t c_ = o_shape[static_cast<size_t>(perm[static_cast<size_t>(i)])];
    // A nonzero align is required once the sizes differ.
    if (c_ == c || (c_ % align == 0 && c % align == 0)) {
      if (i == 0) std::swap(perm[0], perm[1]);
      found = true;
      break;
    }
    if (c_ != 1)
      return none(fmt::format("axis {} of size {} holds neither the {} channels (in units of {}) nor a batch of 1",
                              perm[static_cast<size_t>(i)], c_, c, align));
  }
  if (!found) return none(fmt::format("no axis of the result holds the {} channels", c));
  perm.insert(perm.end(), perm_.begin(), perm_.end());
  return perm;
}

// Drops every 1, not just the first, so a list of ones becomes empty.
std::vector<int64_t> _list_pop_1(const std::vector<int64_t>& l) {
  std::vector<int64_t> out = l;
  std::erase(out, 1);
  return out;
}

}  // namespace vexa::rules
