// Configuration: the form of the dynamic input-shape sets.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/format.h"
#include "vexa/vexa_base/config_steps.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::config_steps {

namespace {

// The dimensions of a shape entry: an array's own shape, else the list itself.
List entry_dims(const Value& entry) {
  // An array stands for an input through its shape and its contents are not read: an array of
  // shape (1, 3, 224, 224) gives the dimensions 1, 3, 224, 224.
  if (entry.is_array()) {
    List dims;
    for (int64_t d : entry.as_array().shape()) dims.emplace_back(d);
    return dims;
  }
  return entry.as_list();
}

// Signed overflow is undefined in C++, so the builtin detects it and the call is refused.
// Dimensions are checked only to be positive, so three of 2^31 would reach 2^93, far beyond int64.
int64_t checked_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fail(logged, "The size of a dynamic_input set is too large!");
  return r;
}

int64_t checked_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) fail(logged, "The size of a dynamic_input set is too large!");
  return r;
}

}  // namespace

// The number of elements in a set: the product of each input's dimensions, summed over the inputs.
// [[1, 3, 224, 224], [1, 10]] gives 150528 + 10 = 150538. An entry without dimensions counts as 1.
// Entries must be arrays or lists of integers, which dynamic_input checks before it calls this.
int64_t shape_set_size(const List& set) {
  int64_t total = 0;
  for (const Value& entry : set) {
    int64_t n = 1;
    if (entry.is_array()) {
      for (int64_t d : entry.as_array().shape()) n = checked_mul(n, d);
    } else {
      // dynamic_input accepts True as a dimension, so a boolean is converted here to 1 or 0.
      for (const Value& d : entry.as_list()) n = checked_mul(n, d.is_bool() ? int64_t{d.as_bool()} : d.as_int());
    }
    total = checked_add(total, n);
  }
  return total;
}

// Returns positions, not sizes: [10, 40, 40] gives [1, 2, 0]. The sort is stable, so among equal
// sizes the earlier set comes first.
std::vector<int64_t> sort_by_size_desc(const std::vector<int64_t>& sizes) {
  std::vector<int64_t> idx(sizes.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return sizes[a] > sizes[b]; });
  return idx;
}

// Compares two settings maps, ignoring the order of the dynamic_input sets. With equal sizes,
// finding each key of a in b is enough to show that the keys are the same.
bool same_settings(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Each set of one list taken by an equal set of the other, once.
  const auto same_sets = [](const List& x, const List& y) {
    if (x.size() != y.size()) return false;
    // Marks sets of y already matched, so duplicates must occur equally often: for [A, A, B]
    // against [A, B, B] the second A finds no free partner and the lists differ.
    std::vector<bool> taken(y.size(), false);
    for (const Value& set : x) {
      size_t j = 0;
      while (j < y.size() && (taken[j] || !(y[j] == set))) ++j;
      if (j == y.size()) return false;
      taken[j] = true;
    }
    return true;
  };
  for (const auto& [key, value] : a) {
    const auto it = b.find(key);
    if (it == b.end()) return false;
    // The order-free comparison needs lists on both sides; none against a list falls through to
    // plain equality.
    const bool sets = key == "dynamic_input" && value.is_list() && it->second.is_list();
    if (sets ? !same_sets(value.as_list(), it->second.as_list()) : !(value == it->second)) return false;
  }
  return true;
}

// Checks the form of every set before any size is computed, because shape_set_size relies on it,
// then reports the largest set.
void dynamic_input(ConfigArgs& args) {
  const Value& sets = arg(args, "dynamic_input");
  if (sets.is_none()) return;
  VEXALog::w("Please make sure the model can be dynamic when enable 'config.dynamic_input'!");
  if (!sets.is_list()) fail(logged, "The dynamic_input={:s} is invalid! need to be a list of list!", sets);
  const List& list = sets.as_list();
  size_t n_inputs = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& set = list[i];
    if (!set.is_list()) fail(logged, "The dynamic_input[{}]={:s} must be a list of list!", i, set);
    // The first set fixes the number of inputs that the others must match.
    if (i == 0) n_inputs = set.as_list().size();
    if (set.as_list().size() != n_inputs)
      fail(logged, "The len(dynamic_input[{}])={} is inconsistent with len(dynamic_input[0])={}!", i,
           set.as_list().size(), n_inputs);
    const List& entries = set.as_list();
    for (size_t j = 0; j < entries.size(); ++j) {
      if (!entries[j].is_array() && !entries[j].is_list())
        fail(logged, "The dynamic_input[{}][{}]={:s} must be a list!", i, j, entries[j]);
      const List dims = entry_dims(entries[j]);
      for (const Value& d : dims) {
        // True passes as 1; False, 0, negative numbers and floats are refused.
        const bool positive = (d.is_int() && d.as_int() > 0) || (d.is_bool() && d.as_bool());
        if (!positive)
          fail(logged, "The items of dynamic_input[{}][{}]={:s} must be integer greater than 0!", i, j, Value(dims));
      }
    }
  }
  if (list.empty()) return;  // no set to name; IR creation treats it as no sets
  std::vector<int64_t> sizes;
  for (const Value& set : list) sizes.push_back(shape_set_size(set.as_list()));
  // front() is valid because an empty list has returned above. When several sets share the largest
  // size, the first of them is named.
  const int64_t max_idx = sort_by_size_desc(sizes).front();
  VEXALog::i(fmt::format(
      "The 'dynamic_input' function has been enabled, the MaxShape is dynamic_input[{}] = {:s}!\n          The "
      "following functions are subject to the MaxShape:\n            1. The quantified dataset needs to be configured "
      "according to MaxShape\n            2. The eval_perf or eval_memory return the results of MaxShape",
      max_idx, list[static_cast<size_t>(max_idx)]));
}

}  // namespace vexa::config_steps
