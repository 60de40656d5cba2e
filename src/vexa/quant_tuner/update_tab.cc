// The one place where a range rule writes a proposed range into a quantisation record.
#include <algorithm>
#include <cmath>

#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

// A proposal is checked before the record is touched: a forbidden or unknown key, an empty list or
// a NaN anywhere returns false, and no record is ever created here.
bool _update_tab(const IRGraph& ir, QuantTab& tab, const std::string& key, std::string_view dtype,
                 const std::vector<double>& l_min, const std::vector<double>& l_max, const Forbid& forbid,
                 UpdateMode mode) {
  if (forbid.contains(key)) return false;
  auto it = tab.find(key);
  if (it == tab.end()) return false;
  if (l_min.empty() || l_max.empty()) return false;
  auto is_nan = [](double v) { return std::isnan(v); };
  if (std::any_of(l_min.begin(), l_min.end(), is_nan) || std::any_of(l_max.begin(), l_max.end(), is_nan)) return false;

  QuantRecord& par = it->second;
  // The dtype is filled in only when missing, and this happens before the range is decided, so the
  // record can gain a dtype even when the result is false.
  if (get_text(par, qkey::dtype, key).empty()) set_text(par, qkey::dtype, dtype);
  const std::vector<double> r_min = get_reals(par, qkey::min, key);
  const std::vector<double> r_max = get_reals(par, qkey::max, key);
  if (!r_min.empty() && !r_max.empty()) {
    if (ir.qat && ir.opt_level < 3) return false;
  } else {
    // With either bound missing the mode becomes cover, so narrow and expand below never index an
    // empty stored list.
    mode = UpdateMode::cover;
  }

  bool changed = false;
  if (mode == UpdateMode::narrow || mode == UpdateMode::expand) {
    const bool narrow = mode == UpdateMode::narrow;
    // Each bound is judged alone, by its first element. Narrowing [-1, 2] with [-0.5, 3] gives
    // [-0.5, 2]; expanding gives [-1, 3].
    if (narrow ? l_min[0] > r_min[0] : l_min[0] < r_min[0]) {
      set_reals(par, qkey::min, l_min);
      changed = true;
    }
    if (narrow ? l_max[0] < r_max[0] : l_max[0] > r_max[0]) {
      set_reals(par, qkey::max, l_max);
      changed = true;
    }
  } else if (mode == UpdateMode::cover) {
    if (r_min == l_min && r_max == l_max) return false;
    set_reals(par, qkey::min, l_min);
    set_reals(par, qkey::max, l_max);
    changed = true;
  }
  return changed;  // create on a record that has a range
}

}  // namespace vexa
