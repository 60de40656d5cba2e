// The grouping search of parallel Slices: which Slices of one tensor share a Split.
#include <algorithm>

#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

int64_t slice_sort_key(const SliceCandidate& entry) { return entry.start; }

void sort_slice_candidates(std::vector<SliceCandidate>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SliceCandidate& a, const SliceCandidate& b) {
    return slice_sort_key(a) < slice_sort_key(b);
  });
}

// The longest chain from entry i on depends only on i's end, so each entry's best chain is
// found once, from the last entry back: longest[i] counts the chain that begins at i and
// next[i] is its second member, the earliest of the longest tails. Taking the earliest first
// member of greatest length, then each earliest next member, is the lexicographically
// smallest of the longest chains, as a search that branches at every tie finds it.
std::vector<int64_t> find_max_length_gourp(std::span<const SliceCandidate> candidate, int64_t start,
                                           bool allow_discontinuity) {
  const auto follows = [&](const SliceCandidate& next, int64_t bound) {
    return allow_discontinuity ? next.start >= bound : next.start == bound;
  };
  const size_t n = candidate.size();
  std::vector<int64_t> longest(n, 1), next(n, -1);
  for (size_t i = n; i-- > 0;)
    for (size_t j = i + 1; j < n; ++j)
      if (follows(candidate[j], candidate[i].end) && longest[j] + 1 > longest[i]) {
        longest[i] = longest[j] + 1;
        next[i] = static_cast<int64_t>(j);
      }
  int64_t first = -1;
  for (size_t i = 0; i < n; ++i)
    if (follows(candidate[i], start) && (first < 0 || longest[i] > longest[static_cast<size_t>(first)]))
      first = static_cast<int64_t>(i);
  std::vector<int64_t> chain;
  for (int64_t i = first; i >= 0; i = next[static_cast<size_t>(i)]) chain.push_back(i);
  return chain;
}

}  // namespace vexa::rules
